// drtool export: the messages of a recording, in capture order, as CSV or JSON Lines.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cli.h"
#include "out/rows.h"

namespace drtool {

// Returns the number of messages written.
int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out,
                    const IsoClock& clock = IsoClock(), const Decoding* pDecoding = nullptr);

void AddExportVerb(Program& program);

}  // namespace drtool
