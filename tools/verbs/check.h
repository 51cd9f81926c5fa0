// drtool check: whether recordings came through a crash or damage sound, one finding a line.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"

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
    bool Sound() const { return vecFindings.empty(); }
};

// Reads the whole file: SQLite's integrity check, the six tables, the training row, and the
// stamps and lengths of every message. Never changes the file or anything beside it.
Verdict CheckRecording(const std::string& strPath);

void WriteVerdict(const Verdict& verdict, std::ostream& out);
void WriteVerdictsJson(const std::vector<Verdict>& vecVerdicts, std::ostream& out);

void AddCheckVerb(Program& program);

}  // namespace drtool
