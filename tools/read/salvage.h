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

#include "read/page_walk.h"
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

    // A hot journal lay beside the file: a write was cut off. When it belongs to the file the
    // copy was rolled back with it, so the batches committed before it are read and the
    // cut-off one is not; when not, it was set aside (why, here) and the file's own pages
    // are read.
    bool HotJournal() const { return m_bHotJournal; }
    const std::optional<std::string>& JournalSetAside() const { return m_strJournalSetAside; }
    // The first page (header and list of tables) could not be read; the copy was given the
    // first page a recorder writes, which names the six tables where the recorder puts them.
    std::optional<std::string> FirstPageDamage() const { return m_strFirstPage; }
    // The header's page size was not the file's: the copy is read with the size its first
    // page's cells give (why, here).
    const std::optional<std::string>& PageSizeRepaired() const { return m_strPageSize; }
    // Tables told by their texts, their names in the list of tables being damaged: a line each.
    const std::vector<std::string>& NameDamage() const { return m_vecNameDamage; }
    // The text of each of the six tables, in the order of Tables(), as the file holds it;
    // nullopt when the file has no such table.
    const std::vector<std::optional<std::string>>& TableSQL() const { return m_vecTableSQL; }
    // The file's pages as its trees reach them, mapped the first time they are asked for.
    const PageWalk& Pages() const;
    // Where table nTable of Tables() stands among the trees of Pages(); nullopt without it.
    std::optional<size_t> TreeOf(size_t nTable) const;

  private:
    void Open(const std::string& strPath);
    void RemoveCopy();
    void TruePageSize(const std::string& strPath);
    void OpenCopy(const std::string& strPath);
    void TakeJournal(const std::string& strPath);
    std::string Misfit(const std::vector<uint32_t>& vecRestored) const;
    std::optional<std::string> ReadSchema();
    void ReplaceFirstPage();
    void ReadPastTheEnd();

    std::string m_strPath, m_strTempDir, m_strCopy;
    int m_nDirFd = -1;  // the folder of a file with a long path
    std::unique_ptr<Connection> m_pConn;
    bool m_bHotJournal = false;
    std::optional<std::string> m_strJournalSetAside;
    std::optional<std::string> m_strFirstPage, m_strPageSize;
    std::vector<std::optional<std::string>> m_vecTableSQL;
    std::vector<std::string> m_vecNameDamage;
    std::vector<TreeRoot> m_vecTrees;
    std::vector<std::optional<size_t>> m_vecTreeOf;
    mutable std::unique_ptr<PageWalk> m_pPages;
};

// Reads the rows of table nTable of Tables() in rowid order, page by page (see PageWalk): a
// row is kept only from a page whose place in the table's tree is sound. fnRow gets the
// rowid and the columns of each row.
TableRows ReadTable(const Source& src, size_t nTable, const PageWalk::RowFn& fnRow);

// Runs fnTable(i) for each table i of vecTables at the same time, on threads of their own (see
// AtOnce), once the pages are mapped; returns when all are done, throwing what the first that
// failed threw. The tables' trees share no page,
// so their reads need nothing from each other; what each gathers it gathers apart.
void EachTableAtOnce(const Source& src, const std::vector<size_t>& vecTables,
                     const std::function<void(size_t)>& fnTable);

// The training and course numbers of a file name the recorder gave: "7-3-812.db".
std::optional<std::pair<int64_t, int64_t>> NamedTraining(const std::string& strPath);

}  // namespace drtool
