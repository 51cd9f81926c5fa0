// drtool export: the messages of a recording, in capture order, as CSV, JSON Lines or a pcap
// capture.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cli.h"
#include "write/rows.h"

namespace drtool {

// Returns the number of messages written.
int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out,
                    const IsoClock& clock = IsoClock(), const Decoding* pDecoding = nullptr);

// The same messages as a capture (write/pcap.h). Returns the number written; pnLeftOut, when
// given, receives the number of wanted messages whose stamp a capture cannot hold.
int64_t WriteExportPcap(Recording& rec, const Filter& filter, std::ostream& out,
                        const Decoding* pDecoding = nullptr, int64_t* pnLeftOut = nullptr);

void AddExportVerb(Program& program);

}  // namespace drtool
