// What delivery writes of a delivery report: the table for people and the JSON for programs
// (docs/schema/delivery.schema.json). The report comes from AnalyseDelivery (read/delivery.h).
#pragma once

#include <ostream>

#include "read/delivery.h"

namespace drtool {

void WriteDeliveryTable(const DeliveryReport& report, std::ostream& out);
void WriteDeliveryJson(const DeliveryReport& report, std::ostream& out);

}  // namespace drtool
