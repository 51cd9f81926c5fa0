// drtool timeline: one training's recordings from several hosts, merged into one export in time
// order with a host column. The merge reads each file a chunk at a time, never whole.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "read/hosts.h"
#include "write/rows.h"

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

// The wanted messages of all hosts in time order; messages of one millisecond in the order of
// the hosts, each host's own in its capture order. Rows as export's, decoded with a decoding.
// Returns the number written.
int64_t WriteTimeline(std::vector<HostRecording>& vecHosts, const Filter& filter,
                      ExportFormat format, std::ostream& out, const IsoClock& clock = IsoClock(),
                      const Decoding* pDecoding = nullptr, const HostOrder& order = {});

// The same messages as a capture (write/pcap.h), each from 127.0.0.N for the Nth host (past
// 255 hosts the count goes on into the third byte). pnLeftOut as for WriteExportPcap.
int64_t WriteTimelinePcap(std::vector<HostRecording>& vecHosts, const Filter& filter,
                          std::ostream& out, const Decoding* pDecoding = nullptr,
                          int64_t* pnLeftOut = nullptr, const HostOrder& order = {});

// The merge itself: each wanted message in timeline order, with the index of its host.
void ForEachInTime(std::vector<HostRecording>& vecHosts, const Filter& filter,
                   const std::function<void(const Message&, size_t)>& fnVisit,
                   const HostOrder& order = {});

void AddTimelineVerb(Program& program);

}  // namespace drtool
