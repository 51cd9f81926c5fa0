// The recordings of a Record_Data folder: what each one's training row and tables hold, or why
// it cannot be read.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "read/recording.h"

namespace drtool {

// Which recordings a list shows; unset fields choose all.
struct ListFilter {
    std::optional<int64_t> nTrainNo, nCourseNo;
    std::optional<int64_t> nSinceDate;  // YYYYMMDD: trainings that started on it or later
    bool bLenient = false;              // also files whose table texts differ (see OpenOptions)
    // True when it leaves out some trainings.
    bool Narrows() const { return nTrainNo || nCourseNo || nSinceDate; }
};

// One *.db file of the folder.
struct ListedFile {
    std::string strName;  // its name in the folder
    std::string strPath;  // the folder's path and its name
    // Of a file that can be read:
    TrainingRow row;
    WriterState state;
    std::array<int64_t, 5> arrCounts{};  // messages of each kind, by kind code - 1
    int64_t nTotal = 0;
    bool bExactSchema = false;
    // Of one that cannot: the Error that says why.
    std::exception_ptr pError;
    bool Bad() const { return pError != nullptr; }
};

// The folder's *.db files that the filter chooses, in the order of their start (then of their
// names), and after them those that cannot be read, by name: such files are listed whatever the
// filter, as they cannot be told apart. Throws Error when the folder is missing or is a file.
std::vector<ListedFile> ListFolder(const std::string& strFolder, const ListFilter& filter = {});

}  // namespace drtool
