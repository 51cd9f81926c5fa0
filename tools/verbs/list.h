// drtool list: every recording of a Record_Data folder, one line each.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cli.h"

namespace drtool {

// Which recordings a list shows; unset fields choose all.
struct ListFilter {
    std::optional<int64_t> nTrainNo, nCourseNo;
    std::optional<int64_t> nSinceDate;  // YYYYMMDD: trainings that started on it or later
    bool bLenient = false;              // also files whose table texts differ (see OpenOptions)
};
// "2026-12-01" or "20261201" as YYYYMMDD; throws UsageError.
int64_t ParseDate(const std::string& strText);

// One line per recording of the folder, in the order of their start; a file that cannot be
// read gets a line saying why (such files are listed whatever the filter, as they cannot be
// told apart). Returns the number of such files. With bJson, one JSON array.
int WriteList(const std::string& strFolder, std::ostream& out, const ListFilter& filter = {},
              bool bJson = false);

void AddListVerb(Program& program);

}  // namespace drtool
