// Whether a recording came through a crash or damage sound: what is wrong with it, if anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "read/recording.h"

namespace drtool {

// One thing wrong with a file: in a table (empty: the file as a whole), at a row (its rowid)
// when there is one.
struct Finding {
    std::string strTable;
    std::optional<int64_t> nRow;
    std::string strText;
};

struct Verdict {
    std::string strPath;
    std::vector<Finding> vecFindings;
    // "PATH: no such file", "PATH: not an SQLite database, so not a recording", and the like:
    // the path names no recording, damaged or not (missing, a folder, empty, not SQLite with
    // no table page where the recorder puts them, another program's database), so there is
    // nothing to recover. Its one finding says the same.
    std::optional<std::string> strNotARecording;
    bool Sound() const { return vecFindings.empty(); }
};

// Reads the whole file: SQLite's integrity check, the six tables, the training row, and the
// stamps and lengths of every message. Never changes the file or anything beside it.
Verdict CheckRecording(const std::string& strPath);

}  // namespace drtool
