// One training's recordings from several hosts, merged in time order. The merge reads each
// file a chunk at a time, never whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "read/error.h"
#include "read/hosts.h"

namespace drtool {

// Where a host's clock steps back among the wanted messages in capture order.
struct ClockSteps {
    std::vector<std::pair<int64_t, int64_t>> vecFirst;  // the first few: (point after, ms back)
    int64_t nCount = 0;
    int64_t nMaxDropMs = 0;  // the most that a message lies before one captured earlier
};
ClockSteps FindClockSteps(Recording& rec, const Filter& filter);
// "XD's clock steps back 1.495 s at 2026-12-22 10:00:03.005 ..."; empty without a step.
std::string ClockStepWarning(const std::string& strHost, const ClockSteps& steps);

// How each host's messages are taken: vecDropMs[i] is host i's ClockSteps::nMaxDropMs, and its
// messages come in time order; empty: each host's in its file's order. A message is held only
// until one more than that later has been read, within a bound of memory (Error past it).
using HostOrder = std::vector<int64_t>;

// A host whose clock steps back so far that putting its messages in time order would hold more
// of them than the bound allows.
class TooMuchHeld : public Error {
  public:
    using Error::Error;
};

// The merge itself: each wanted message of all hosts in time order, with the index of its host;
// messages of one millisecond in the order of the hosts, each host's own in its capture order.
// Throws TooMuchHeld when the messages held for reordering, of all hosts together, would take
// more than nMaxHeldBytes.
constexpr size_t kMaxHeldBytes = 256u << 20;
void ForEachInTime(std::vector<HostRecording>& vecHosts, const Filter& filter,
                   const std::function<void(const Message&, size_t)>& fnVisit,
                   const HostOrder& order = {}, size_t nMaxHeldBytes = kMaxHeldBytes);

}  // namespace drtool
