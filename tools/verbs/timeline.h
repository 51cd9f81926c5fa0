// drtool timeline: one training's recordings from several hosts, merged into one export in time
// order with a host column. The merge reads each file a chunk at a time, never whole.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "out/rows.h"
#include "read/hosts.h"

namespace drtool {

// The wanted messages of all hosts in time order; messages of one millisecond in the order of
// the hosts, each host's own in its capture order. Rows as export's, decoded with a decoding.
// Returns the number written.
int64_t WriteTimeline(std::vector<HostRecording>& vecHosts, const Filter& filter,
                      ExportFormat format, std::ostream& out, const IsoClock& clock = IsoClock(),
                      const Decoding* pDecoding = nullptr);

// The same messages as a capture (out/pcap.h), each from 127.0.0.N for the Nth host (past
// 254 hosts the count goes on into the third byte). pnLeftOut as for WriteExportPcap.
int64_t WriteTimelinePcap(std::vector<HostRecording>& vecHosts, const Filter& filter,
                          std::ostream& out, const Decoding* pDecoding = nullptr,
                          int64_t* pnLeftOut = nullptr);

// The merge itself: each wanted message in timeline order, with the index of its host.
void ForEachInTime(std::vector<HostRecording>& vecHosts, const Filter& filter,
                   const std::function<void(const Message&, size_t)>& fnVisit);

void AddTimelineVerb(Program& program);

}  // namespace drtool
