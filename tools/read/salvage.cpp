#include "read/salvage.h"

#include "read/journal.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

namespace drtool {

namespace fs = std::filesystem;

std::string JournalPath(const std::string& strPath) {
    return strPath + "-journal";
}

// ---- the source ----

Source::Source(const std::string& strPath) : m_strPath(strPath) {
    // A constructor that throws runs no destructor: the private copy goes here then.
    try {
        Open(strPath);
    } catch (...) {
        RemoveCopy();
        throw;
    }
}

void Source::Open(const std::string& strPath) {
    std::error_code ec;
    RequireRegularFile(strPath);
    if (fs::file_size(strPath, ec) == 0) throw Error(strPath + ": empty file, nothing to read");
    if (access(strPath.c_str(), R_OK) != 0) throw Error(strPath + ": cannot be read");

    if (InWalMode(strPath) || fs::exists(strPath + "-wal", ec)) {
        // Read from the copy with its -wal: SQLite would create files beside the file, a -shm
        // even for a file not in WAL mode when a -wal lies beside it.
        OpenCopy(strPath);
    } else {
        const char* szVfs = nullptr;
        const std::string strOpen = SqliteName(strPath, m_nDirFd, szVfs);
        m_pConn = std::make_unique<Connection>(strOpen, SQLITE_OPEN_READONLY, Failure{}, szVfs);
        ReadPastTheEnd();
    }
    TruePageSize(strPath);
    std::optional<std::string> strSchemaError = ReadSchema();
    // SQLite leaves a hot journal alone on a read-only connection and says so.
    m_bHotJournal =
        strSchemaError && sqlite3_extended_errcode(Handle()) == SQLITE_READONLY_ROLLBACK;
    const uint32_t nPageSize = PageSizeOf(DiskPath(), FileHeader::Read(DiskPath()));
    if (m_bHotJournal || fs::file_size(strPath, ec) % nPageSize != 0) {
        if (m_strCopy.empty()) OpenCopy(strPath);
        if (m_bHotJournal) TakeJournal(strPath);
        // SQLite fills the missing part of a page cut in two with zeros, and the rows there
        // would come out as zeros: the page goes as a whole.
        const uintmax_t nSize = fs::file_size(m_strCopy, ec);
        if (nSize % nPageSize != 0) {
            m_pConn.reset();
            fs::resize_file(m_strCopy, nSize / nPageSize * nPageSize, ec);
            if (ec) throw Error("cannot cut the private copy of " + strPath + ": " + ec.message());
            m_pConn = std::make_unique<Connection>(m_strCopy, SQLITE_OPEN_READONLY);
            ReadPastTheEnd();
        }
        strSchemaError = ReadSchema();
    }
    if (strSchemaError) {
        m_strFirstPage = *strSchemaError;
        if (m_strCopy.empty()) OpenCopy(strPath);
        ReplaceFirstPage();
        if (const auto strStill = ReadSchema()) {
            throw Error(strPath +
                        ": the list of tables cannot be read even in the recorder's "
                        "layout: " +
                        *strStill);
        }
    }
}

Source::~Source() {
    RemoveCopy();
}

void Source::RemoveCopy() {
    m_pPages.reset();
    m_pConn.reset();
    if (m_nDirFd >= 0) ::close(m_nDirFd);
    m_nDirFd = -1;
    if (!m_strTempDir.empty()) {
        std::error_code ec;
        fs::remove_all(m_strTempDir, ec);
    }
}

void Source::OpenCopy(const std::string& strPath) {
    m_pConn.reset();
    std::error_code ec;
    if (!m_strTempDir.empty()) fs::remove_all(m_strTempDir, ec);
    m_strTempDir.clear();
    std::string strTemplate = (fs::temp_directory_path() / "drtool-recover-XXXXXX").string();
    if (mkdtemp(strTemplate.data()) == nullptr) {
        throw Error("cannot make a private folder in " + fs::temp_directory_path().string());
    }
    m_strTempDir = strTemplate;
    m_strCopy = m_strTempDir + "/recording.db";
    fs::copy_file(strPath, m_strCopy, ec);
    std::error_code ecWal;
    if (!ec && fs::is_regular_file(strPath + "-wal", ecWal)) {
        fs::copy_file(strPath + "-wal", m_strCopy + "-wal", ec);
    }
    if (ec) throw Error("cannot copy " + strPath + " to a private folder: " + ec.message());
    // Read-write on the copy, which no journal lies beside: SQLite may keep its -shm there.
    m_pConn = std::make_unique<Connection>(m_strCopy, SQLITE_OPEN_READWRITE);
    ReadPastTheEnd();
}

// A header whose page size is a valid one but not the file's (its first page's cells stand
// where pages of another size put them) would have SQLite read every page at the wrong place:
// the private copy is given the true size.
void Source::TruePageSize(const std::string& strPath) {
    const uint32_t nHeader = FileHeader::Read(strPath).PageSize();
    const uint32_t nTrue = FirstPageSize(strPath);
    if (nHeader == 0 || nTrue == 0 || nTrue == nHeader) return;
    if (m_strCopy.empty()) OpenCopy(strPath);
    m_pConn.reset();
    const unsigned char bySize[2] = {static_cast<unsigned char>(nTrue == 65536 ? 0 : nTrue >> 8),
                                     static_cast<unsigned char>(nTrue == 65536 ? 1 : nTrue & 0xFF)};
    std::fstream file(m_strCopy, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(16);
    file.write(reinterpret_cast<const char*>(bySize), sizeof bySize);
    file.close();
    if (!file) throw Error("cannot write the private copy of " + m_strPath);
    m_pConn = std::make_unique<Connection>(m_strCopy, SQLITE_OPEN_READWRITE);
    ReadPastTheEnd();
    m_strPageSize = "the header gives pages of " + std::to_string(nHeader) +
                    " bytes, but the first page's cells fill one of " + std::to_string(nTrue) +
                    " bytes";
}

// A hot journal is played back onto the copy only when it belongs to the file: its header and
// every record sound, its first page (when it holds it) the file's own before the write (see
// Journal), and the pages it restores in their places in the trees it leaves. Else the copy is made
// afresh and the file's own pages are read.
void Source::TakeJournal(const std::string& strPath) {
    const Journal journal(m_strCopy, JournalPath(strPath));
    std::string strWhy = journal.Why();
    if (strWhy.empty()) {
        m_pConn.reset();
        journal.PlayBack(m_strCopy);
        m_pConn = std::make_unique<Connection>(m_strCopy, SQLITE_OPEN_READONLY);
        ReadPastTheEnd();
        if (const auto strSchema = ReadSchema()) {
            strWhy = "the list of tables cannot be read once it is played back: " + *strSchema;
        } else {
            strWhy = Misfit(journal.Restored());
        }
        if (!strWhy.empty()) OpenCopy(strPath);
    }
    if (!strWhy.empty()) m_strJournalSetAside = strWhy;
}

std::string Source::Misfit(const std::vector<uint32_t>& vecRestored) const {
    std::set<uint32_t> setFaults;
    for (size_t i = 0; i < Tables().size(); ++i) {
        const auto nTree = TreeOf(i);
        if (!nTree) continue;
        const TableRows rows = Pages().Read(*nTree, [](int64_t, const std::vector<Value>&) {});
        setFaults.insert(rows.vecFaultPages.begin(), rows.vecFaultPages.end());
    }
    for (const uint32_t nPage : vecRestored) {
        if (!Pages().Placed(nPage) || setFaults.count(nPage) != 0) {
            return "page " + std::to_string(nPage) +
                   " as it restores it has no sound place in the file's trees";
        }
    }
    return "";
}

std::optional<std::string> Source::ReadSchema() {
    m_pPages.reset();
    m_vecTableSQL.assign(Tables().size(), std::nullopt);
    m_vecNameDamage.clear();
    m_vecTreeOf.assign(Tables().size(), std::nullopt);
    m_vecTrees.assign(1, TreeRoot{"the list of tables", 1, ""});
    Statement stmt(Handle(),
                   "select name, sql, type, rootpage from sqlite_master where rootpage > 0",
                   std::nothrow);
    if (!stmt.Prepared()) return SQLiteError(Handle(), stmt.Code());
    std::map<std::string, std::pair<std::string, uint32_t>> mapTables;
    int nRet;
    while ((nRet = stmt.StepCode()) == SQLITE_ROW) {
        const int64_t nRoot = stmt.Int(3);
        if (stmt.Null(0) || nRoot > 0xFFFFFFFF) continue;
        if (stmt.Text(2) == "table") {
            mapTables[stmt.Text(0)] = {stmt.Text(1), static_cast<uint32_t>(nRoot)};
        } else {
            // An index or a table that is not the recorder's: its pages are its own.
            m_vecTrees.push_back({stmt.Text(0), static_cast<uint32_t>(nRoot), ""});
        }
    }
    if (nRet != SQLITE_DONE) return SQLiteError(Handle(), nRet);
    // A first page cut off or zeroed reads as a list without any table.
    if (mapTables.empty()) return std::string("the list of tables is empty");
    for (const auto& [strTableName, table] : mapTables) {
        const std::string& strName = strTableName;  // a lambda cannot capture a binding
        auto it = std::find_if(Tables().begin(), Tables().end(),
                               [&](const TableFormat& t) { return strName == t.szName; });
        // A name damaged in the list of tables: the table is still told by its text, which
        // names it, when no other entry has the name.
        if (it == Tables().end()) {
            const std::string& strSQL = table.first;
            it = std::find_if(Tables().begin(), Tables().end(), [&](const TableFormat& t) {
                return strSQL == t.szSQL && mapTables.count(t.szName) == 0;
            });
        }
        std::string strColumns;
        if (it != Tables().end()) {
            const auto nTable = static_cast<size_t>(it - Tables().begin());
            m_vecTableSQL[nTable] = table.first;
            m_vecTreeOf[nTable] = m_vecTrees.size();
            // The training table: six numbers and five texts; a message table: three
            // numbers and the stored bytes.
            strColumns = nTable == 0 ? "iiiiiittttt" : "iiit";
            if (strName != it->szName) {
                m_vecNameDamage.push_back(std::string(it->szName) +
                                          ": the list of tables names it " + strName);
            }
        }
        m_vecTrees.push_back(
            {it != Tables().end() ? std::string(it->szName) : strName, table.second, strColumns});
    }
    return std::nullopt;
}

// The recorder creates its six tables in one transaction in a new file, so they are the
// first six b-trees after the list of tables: pages 2 to 7. A first page made by SQLite
// itself for the same six tables therefore finds them again; only the page size and the
// page count have to be those of the file.
void Source::ReplaceFirstPage() {
    m_pConn.reset();
    const uint32_t nPageSize = PageSizeOf(m_strCopy, FileHeader::Read(m_strCopy));
    const std::string strFresh = m_strTempDir + "/first-page.db";
    {
        Connection fresh(strFresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        fresh.Exec("pragma page_size = " + std::to_string(nPageSize));
        std::string strCreate = "begin;";
        for (const TableFormat& table : Tables()) strCreate += std::string(table.szSQL) + ";";
        fresh.Exec(strCreate + "commit;");
    }
    std::string strPage(nPageSize, '\0');
    {
        std::ifstream in(strFresh, std::ios::binary);
        in.read(strPage.data(), static_cast<std::streamsize>(nPageSize));
    }
    std::error_code ec;
    const uintmax_t nSize = fs::file_size(m_strCopy, ec);
    const uintmax_t nPages = std::max<uintmax_t>(1, (nSize + nPageSize - 1) / nPageSize);
    for (int i = 0; i < 4; ++i) {
        strPage[static_cast<size_t>(28 + i)] = static_cast<char>((nPages >> (8 * (3 - i))) & 0xFF);
    }
    std::fstream file(m_strCopy, std::ios::in | std::ios::out | std::ios::binary);
    file.write(strPage.data(), static_cast<std::streamsize>(strPage.size()));
    file.close();
    if (!file) throw Error("cannot write the private copy of " + m_strPath);
    m_pConn = std::make_unique<Connection>(m_strCopy, SQLITE_OPEN_READONLY);
    ReadPastTheEnd();
}

// SQLite refuses a file shorter than its header says; with the list of tables taken as
// writable it reads the pages that are there instead. Nothing is written: the connection
// runs no statement that changes anything.
void Source::ReadPastTheEnd() {
    // And the size of every cell is checked before it is read: a damaged one must not send
    // SQLite's reads off the page.
    m_pConn->Exec("pragma writable_schema = 1; pragma cell_size_check = 1");
}

// ---- reading past damage ----

const PageWalk& Source::Pages() const {
    if (!m_pPages) m_pPages = std::make_unique<PageWalk>(DiskPath(), m_vecTrees);
    return *m_pPages;
}

std::optional<size_t> Source::TreeOf(size_t nTable) const {
    return nTable < m_vecTreeOf.size() ? m_vecTreeOf[nTable] : std::nullopt;
}

TableRows ReadTable(const Source& src, size_t nTable, const PageWalk::RowFn& fnRow) {
    const auto nTree = src.TreeOf(nTable);
    if (!nTree) {
        TableRows rows;
        rows.strTable = Tables()[nTable].szName;
        rows.vecDamage.push_back({1, std::nullopt, "the file has no such table"});
        return rows;
    }
    return src.Pages().Read(*nTree, fnRow);
}

void EachTableAtOnce(const Source& src, const std::vector<size_t>& vecTables,
                     const std::function<void(size_t)>& fnTable) {
    src.Pages();  // mapped once, before any thread reads it
    std::vector<std::exception_ptr> vecFailures(vecTables.size());
    const auto run = [&](size_t k) {
        try {
            fnTable(vecTables[k]);
        } catch (...) {
            vecFailures[k] = std::current_exception();
        }
    };
    AtOnce(vecTables.size(), run);
    for (const std::exception_ptr& pFailure : vecFailures) {
        if (pFailure) std::rethrow_exception(pFailure);
    }
}

namespace {

// One number of a training file's name at str[nAt]: an optional minus and 1 to 10 digits.
bool NameNumber(const std::string& str, size_t& nAt, int64_t& nValue) {
    const size_t nBegin = nAt;
    if (nAt < str.size() && str[nAt] == '-') ++nAt;
    const size_t nDigits = nAt;
    while (nAt < str.size() && nAt - nDigits < 11 && str[nAt] >= '0' && str[nAt] <= '9') ++nAt;
    if (nAt == nDigits || nAt - nDigits > 10) return false;
    return ParseInt64(str.substr(nBegin, nAt - nBegin), nValue);
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> NamedTraining(const std::string& strPath) {
    // TRAIN-COURSE-SECOND.db, each an optional minus and 1 to 10 digits.
    if (fs::path(strPath).extension() != ".db") return std::nullopt;
    const std::string strStem = fs::path(strPath).stem().string();
    int64_t nTrain = 0, nCourse = 0, nSecond = 0;
    size_t nAt = 0;
    if (!NameNumber(strStem, nAt, nTrain) || nAt >= strStem.size() || strStem[nAt++] != '-' ||
        !NameNumber(strStem, nAt, nCourse) || nAt >= strStem.size() || strStem[nAt++] != '-' ||
        !NameNumber(strStem, nAt, nSecond) || nAt != strStem.size()) {
        return std::nullopt;
    }
    if (nTrain < INT_MIN || nTrain > INT_MAX || nCourse < INT_MIN || nCourse > INT_MAX) {
        return std::nullopt;
    }
    return std::make_pair(nTrain, nCourse);
}

}  // namespace drtool
