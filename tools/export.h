// drtool export: the messages of a recording, in capture order, as CSV or JSON Lines.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cli.h"

namespace drtool {

enum class ExportFormat { Csv, JsonLines };
ExportFormat ParseExportFormat(const std::string& strText);  // "csv", "jsonl"; throws Error
// Returns the number of messages written.
int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out);

Verb AddExportVerb(CLI::App& app);

}  // namespace drtool
