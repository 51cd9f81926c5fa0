// drtool delivery: what became of the messages between two hosts of one training. A's outputs
// are paired with B's inputs and B's outputs with A's; a message is known by the bytes its host
// handed over, so both ends of each message are found in the two recordings.
#pragma once

#include <string>

#include "cli.h"
#include "read/delivery.h"

namespace drtool {

// A warning of the analysis as delivery says it: with the option that acts on it, if any.
std::string WarningText(const DeliveryWarning& warning);

void AddDeliveryVerb(Program& program);

}  // namespace drtool
