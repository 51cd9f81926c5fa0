// Recovery: everything that can be read of a recording a crash or damage left behind, handed
// to a new recording. The rules are here: when a file is sound enough to be copied whole, which
// rows of a damaged one are kept, the training row built when it is lost, and what is said
// about each. The file itself and everything beside it stay as they are; the new recording is
// written by the caller's RecoveryOutput.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "read/page_walk.h"
#include "read/recording.h"

namespace drtool {

// Where a recovery puts what it reads: a new recording, in the order of the calls below.
class RecoveryOutput {
  public:
    virtual ~RecoveryOutput() = default;
    // Before anything is written; throws Error when the output cannot be made.
    virtual void Open() = 0;
    // The sound file at strPath, copied as it is; false with ec set when it cannot be.
    virtual bool CopyWhole(const std::string& strPath, std::error_code& ec) = 0;
    // Whether SQLite reads the output back whole as it stands (see ReadsBack): empty when it
    // does, else what fails.
    virtual std::string ReadBack() = 0;
    // A new recording with the six tables in their exact texts, in place of whatever a copy
    // that was not kept left.
    virtual void Begin() = 0;
    // The rows of table that follow, each its rowid and the values of the table's columns.
    virtual void Table(const TableFormat& table) = 0;
    virtual void Row(int64_t nRowid, const std::vector<Value>& vecValues) = 0;
    // A training row made anew (its rowid SQLite's next).
    virtual void Training(const TrainingRow& row) = 0;
    // The recording is whole.
    virtual void Finish() = 0;
};

struct Recovery {
    std::string strFrom, strTo;
    std::vector<std::string> vecNotes;  // what was done to get the rows back, a sentence each
    std::vector<TableRows> vecTables;   // the six tables, in the order of Tables()
    // Pages that no table's tree reaches and that are not empty, and the rows the table
    // leaves among them hold: not kept, since whose rows they are cannot be told.
    int64_t nOrphanPages = 0, nOrphanRows = 0;
    // The output was read back by ReadBack after its last byte was written, and passed.
    bool bReadBack = false;
    bool Lost() const;
};

// Whether SQLite reads the recording at strPath back whole: it opens, its list of tables
// holds the six tables in the recorder's texts, and its integrity check passes. Empty when
// it does; else what fails.
std::string ReadsBack(const std::string& strPath);

// Reads strFrom and gives every row that can be read to out; strTo is the output's name, for
// what is said. Throws Error when strFrom cannot be read at all or out cannot be written.
Recovery Recover(const std::string& strFrom, const std::string& strTo, RecoveryOutput& out);

}  // namespace drtool
