// Reading a recording that a crash or damage left behind: what check and recover share. The
// file named by the user is only ever opened read-only; whatever needs writing (rolling back
// a hot journal, standing in for an unreadable first page) is done on a private copy in a
// temporary folder of its own, never beside the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "read/recording.h"
#include "read/sqlite_file.h"

namespace drtool {

// The journal SQLite keeps beside a database during a write: "<file>-journal".
std::string JournalPath(const std::string& strPath);

// A recording opened for salvage: the file itself read-only when that can be done, or else a
// private copy prepared so that SQLite can read it.
class Source {
  public:
    // Throws Error when the file cannot be read at all (missing, a folder, empty, unreadable).
    explicit Source(const std::string& strPath);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    sqlite3* Handle() const { return m_pConn->Handle(); }
    // The file the connection reads: the file itself, or the private copy.
    const std::string& DiskPath() const { return m_strCopy.empty() ? m_strPath : m_strCopy; }

    // A hot journal lay beside the file: a write was cut off. The copy was rolled back,
    // so the batches committed before it are read and the cut-off one is not.
    bool HotJournal() const { return m_bHotJournal; }
    std::string RollbackError() const { return m_strRollbackError; }  // empty: rolled back
    // The first page (header and list of tables) could not be read; the copy was given the
    // first page a recorder writes, which names the six tables where the recorder puts them.
    std::optional<std::string> FirstPageDamage() const { return m_strFirstPage; }
    // The text of each of the six tables, in the order of Tables(), as the file holds it;
    // nullopt when the file has no such table.
    const std::vector<std::optional<std::string>>& TableSQL() const { return m_vecTableSQL; }

  private:
    void OpenCopy(const std::string& strPath);
    std::optional<std::string> ReadSchema();
    void ReplaceFirstPage();
    void ReadPastTheEnd();

    std::string m_strPath, m_strTempDir, m_strCopy;
    std::unique_ptr<Connection> m_pConn;
    bool m_bHotJournal = false;
    std::string m_strRollbackError;
    std::optional<std::string> m_strFirstPage;
    std::vector<std::optional<std::string>> m_vecTableSQL;
};

// Rowids that could not be read: from nFrom to nTo, both included; nTo is nullopt when the
// end of the table could not be found either.
struct Gap {
    int64_t nFrom = 0;
    std::optional<int64_t> nTo;
    std::string strError;
};

struct Scan {
    int64_t nRows = 0;  // rows read
    std::vector<Gap> vecGaps;
    // Rowids in the gaps; rowids of a recording run from 1 without holes, so this is how
    // many rows were lost, when the gaps have ends.
    std::optional<int64_t> LostRowids() const;
};

// Reads the columns of a table in rowid order. Where a read fails, the next readable rowid is
// looked for, and the reading goes on from there: rows on intact leaf pages are all read as
// long as the pages above them are intact. fnRow gets the statement positioned on a row:
// column 0 is the rowid, the columns asked for follow.
Scan ScanTable(sqlite3* pDB, const std::string& strTable, const std::string& strColumns,
               const std::function<void(sqlite3_stmt*)>& fnRow);

// The training and course numbers of a file name the recorder gave: "7-3-812.db".
std::optional<std::pair<int64_t, int64_t>> NamedTraining(const std::string& strPath);

}  // namespace drtool
