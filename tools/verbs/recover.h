// drtool recover: a new recording holding everything that can be read of one a crash or
// damage left behind. The file itself and everything beside it stay as they are.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "read/salvage.h"

namespace drtool {

struct TableOutcome {
    std::string strTable;
    int64_t nKept = 0;
    std::vector<Gap> vecGaps;  // the rowids that could not be read
    int64_t nRepeated = 0;     // rows whose rowid a row kept before has: not kept
    bool Lost() const { return !vecGaps.empty() || nRepeated > 0; }
};

struct Recovery {
    std::string strFrom, strTo;
    std::vector<std::string> vecNotes;    // what was done to get the rows back, a sentence each
    std::vector<TableOutcome> vecTables;  // the six tables, in the order of Tables()
    // Pages that no table's tree reaches and that are not empty, and the rows the table
    // leaves among them hold: not kept, since whose rows they are cannot be told.
    int64_t nOrphanPages = 0, nOrphanRows = 0;
    bool Lost() const;
};

// Reads strFrom and writes every row that can be read into strTo, a recording with the six
// tables in their exact texts; strTo is written under another name and renamed when whole.
// Throws Error when strFrom cannot be read at all or strTo cannot be written.
Recovery RecoverRecording(const std::string& strFrom, const std::string& strTo);

void WriteRecovery(const Recovery& recovery, std::ostream& out);
void WriteRecoveryJson(const Recovery& recovery, std::ostream& out);

void AddRecoverVerb(Program& program);

}  // namespace drtool
