// drtool export: the messages of a recording, in capture order, as CSV or JSON Lines.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cli.h"

namespace drtool {

enum class ExportFormat { Csv, JsonLines };
ExportFormat ParseExportFormat(const std::string& strText);  // "csv", "jsonl"; UsageError
// Returns the number of messages written. Each time is given as stored and as ISO 8601 by
// the clock; the command as stored and in hex.
int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out,
                    const IsoClock& clock = IsoClock());

Verb AddExportVerb(CLI::App& app);

}  // namespace drtool
