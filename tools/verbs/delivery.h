// drtool delivery: what became of the messages between two hosts of one training. A's outputs
// are paired with B's inputs and B's outputs with A's; a message is known by the bytes its host
// handed over, so both ends of each message are found in the two recordings.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "cli.h"
#include "read/delivery.h"

namespace drtool {

// "udp-out:udp-in", "4:2": an output kind and an input kind. Throws Error.
std::pair<int, int> ParsePair(const std::string& strText);

void WriteDeliveryTable(const DeliveryReport& report, std::ostream& out);
void WriteDeliveryJson(const DeliveryReport& report, std::ostream& out);
// Latency over time and losses per second, each direction a line, in seconds after nStartA
// (A's training start).
void WriteDeliveryPlot(const DeliveryReport& report, int64_t nStartA, std::ostream& out);

void AddDeliveryVerb(Program& program);

}  // namespace drtool
