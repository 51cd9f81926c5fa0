// drtool export: the messages of a recording, in capture order, as CSV, JSON Lines or a pcap
// capture.
#pragma once

#include "cli.h"

namespace drtool {

void AddExportVerb(Program& program);

}  // namespace drtool
