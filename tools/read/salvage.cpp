#include "read/salvage.h"

#include "read/journal.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <system_error>

namespace drtool {

namespace fs = std::filesystem;

namespace {

// The first 100 bytes of a file: the database header.
struct Header {
    unsigned char by[100] = {};
    bool bWhole = false;
    std::string strFile;
    explicit Header(const std::string& strPath) : strFile(strPath) {
        std::ifstream in(strPath, std::ios::binary);
        in.read(reinterpret_cast<char*>(by), sizeof by);
        bWhole = in.gcount() == static_cast<std::streamsize>(sizeof by);
    }
    uint32_t Be32(int n) const {
        return (uint32_t{by[n]} << 24) | (uint32_t{by[n + 1]} << 16) | (uint32_t{by[n + 2]} << 8) |
               uint32_t{by[n + 3]};
    }
    // The page size it gives; when it gives none, the size at which the file's pages 2 to 7
    // (the recorder's six tables) each begin as a table b-tree page.
    uint32_t PageSize() const {
        uint32_t n = (uint32_t{by[16]} << 8) | by[17];
        if (n == 1) n = 65536;
        const bool bMagic = std::string(reinterpret_cast<const char*>(by), 16) ==
                            std::string("SQLite format 3\0", 16);
        if (bMagic && n >= 512 && (n & (n - 1)) == 0) return n;
        std::ifstream in(strFile, std::ios::binary);
        for (uint32_t nTry = 65536; nTry >= 512; nTry /= 2) {
            bool bTables = true;
            for (uint32_t nPage = 2; nPage <= 7 && bTables; ++nPage) {
                char c = 0;
                in.clear();
                in.seekg(static_cast<std::streamoff>(nTry) * (nPage - 1));
                bTables = in.get(c) && (c == 0x0D || c == 0x05);  // leaf or interior
            }
            if (bTables) return nTry;
        }
        return 65536;  // what the recorder creates its files with
    }
    // The page count is the header's word only while it was written with the last change.
    std::optional<uint32_t> Pages() const {
        if (!bWhole || Be32(24) != Be32(92) || Be32(28) == 0) return std::nullopt;
        return Be32(28);
    }
};

}  // namespace

std::string JournalPath(const std::string& strPath) {
    return strPath + "-journal";
}

std::string SQLiteError(sqlite3* pDB, int nRet) {
    std::string str =
        pDB != nullptr && sqlite3_errcode(pDB) == nRet ? sqlite3_errmsg(pDB) : sqlite3_errstr(nRet);
    return str + " (SQLite code " + std::to_string(nRet) + ")";
}

Connection::Connection(const std::string& strPath, int nFlags) {
    const int nRet = sqlite3_open_v2(strPath.c_str(), &m_pDB, nFlags, nullptr);
    if (nRet != SQLITE_OK) {
        const std::string strError = SQLiteError(m_pDB, nRet);
        sqlite3_close(m_pDB);
        m_pDB = nullptr;
        throw Error(strPath + ": " + strError);
    }
    sqlite3_extended_result_codes(m_pDB, 1);
    sqlite3_busy_timeout(m_pDB, 10000);
}

Connection::~Connection() {
    sqlite3_close(m_pDB);
}

void Connection::Exec(const std::string& strSQL) {
    char* szError = nullptr;
    if (sqlite3_exec(m_pDB, strSQL.c_str(), nullptr, nullptr, &szError) != SQLITE_OK) {
        const std::string strError = szError != nullptr ? szError : "failed";
        sqlite3_free(szError);
        throw Error(strError);
    }
}

// ---- the source ----

Source::Source(const std::string& strPath) : m_strPath(strPath) {
    std::error_code ec;
    RequireRegularFile(strPath);
    if (fs::file_size(strPath, ec) == 0) throw Error(strPath + ": empty file, nothing to read");
    if (access(strPath.c_str(), R_OK) != 0) throw Error(strPath + ": cannot be read");

    if (InWalMode(strPath) || fs::exists(strPath + "-wal", ec)) {
        // Read from the copy with its -wal: SQLite would create files beside the file, a -shm
        // even for a file not in WAL mode when a -wal lies beside it.
        OpenCopy(strPath);
    } else {
        m_pConn = std::make_unique<Connection>(strPath, SQLITE_OPEN_READONLY);
        ReadPastTheEnd();
    }
    std::optional<std::string> strSchemaError = ReadSchema();
    // SQLite leaves a hot journal alone on a read-only connection and says so.
    m_bHotJournal =
        strSchemaError && sqlite3_extended_errcode(Handle()) == SQLITE_READONLY_ROLLBACK;
    const uint32_t nPageSize = Header(strPath).PageSize();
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
    m_pConn.reset();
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

// A hot journal is played back onto the copy only when it belongs to the file: its header and
// every record sound, its first page the file's own before the write (see Journal), and the
// pages it restores in their places in the trees it leaves. Else the copy is made afresh and
// the file's own pages are read.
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
    m_vecTreeOf.assign(Tables().size(), std::nullopt);
    m_vecTrees.assign(1, TreeRoot{"the list of tables", 1, ""});
    sqlite3_stmt* pStmt = nullptr;
    int nRet = sqlite3_prepare_v2(Handle(),
                                  "select name, sql, type, rootpage from sqlite_master "
                                  "where rootpage > 0",
                                  -1, &pStmt, nullptr);
    if (nRet != SQLITE_OK) return SQLiteError(Handle(), nRet);
    std::map<std::string, std::pair<std::string, uint32_t>> mapTables;
    while ((nRet = sqlite3_step(pStmt)) == SQLITE_ROW) {
        const auto* szName = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0));
        const auto* szSQL = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 1));
        const auto* szType = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 2));
        const int64_t nRoot = sqlite3_column_int64(pStmt, 3);
        if (szName == nullptr || nRoot > 0xFFFFFFFF) continue;
        if (szType != nullptr && std::string(szType) == "table") {
            mapTables[szName] = {szSQL != nullptr ? szSQL : "", static_cast<uint32_t>(nRoot)};
        } else {
            // An index or a table that is not the recorder's: its pages are its own.
            m_vecTrees.push_back({szName, static_cast<uint32_t>(nRoot), ""});
        }
    }
    std::optional<std::string> strError;
    if (nRet != SQLITE_DONE) strError = SQLiteError(Handle(), nRet);
    sqlite3_finalize(pStmt);
    if (strError) return strError;
    // A first page cut off or zeroed reads as a list without any table.
    if (mapTables.empty()) return std::string("the list of tables is empty");
    for (const auto& [strTableName, table] : mapTables) {
        const std::string& strName = strTableName;  // a lambda cannot capture a binding
        const auto it = std::find_if(Tables().begin(), Tables().end(),
                                     [&](const TableFormat& t) { return strName == t.szName; });
        std::string strColumns;
        if (it != Tables().end()) {
            const auto nTable = static_cast<size_t>(it - Tables().begin());
            m_vecTableSQL[nTable] = table.first;
            m_vecTreeOf[nTable] = m_vecTrees.size();
            // The training table: six numbers and five texts; a message table: three
            // numbers and the stored bytes.
            strColumns = nTable == 0 ? "iiiiiittttt" : "iiit";
        }
        m_vecTrees.push_back({strName, table.second, strColumns});
    }
    return std::nullopt;
}

// The recorder creates its six tables in one transaction in a new file, so they are the
// first six b-trees after the list of tables: pages 2 to 7. A first page made by SQLite
// itself for the same six tables therefore finds them again; only the page size and the
// page count have to be those of the file.
void Source::ReplaceFirstPage() {
    m_pConn.reset();
    const uint32_t nPageSize = Header(m_strCopy).PageSize();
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

std::optional<int64_t> Scan::LostRowids() const {
    int64_t nLost = 0;
    for (const Gap& gap : vecGaps) {
        if (!gap.nTo) return std::nullopt;
        nLost = AddRowids(nLost, RowidsIn(gap.nFrom, *gap.nTo));
    }
    return nLost;
}

const PageWalk& Source::Pages() const {
    if (!m_pPages) m_pPages = std::make_unique<PageWalk>(DiskPath(), m_vecTrees);
    return *m_pPages;
}

std::optional<size_t> Source::TreeOf(size_t nTable) const {
    return nTable < m_vecTreeOf.size() ? m_vecTreeOf[nTable] : std::nullopt;
}

Scan ReadTable(const Source& src, size_t nTable, const PageWalk::RowFn& fnRow) {
    Scan scan;
    const auto nTree = src.TreeOf(nTable);
    if (!nTree) {
        scan.vecGaps.push_back({1, std::nullopt, "the file has no such table"});
        return scan;
    }
    const TableRows rows = src.Pages().Read(*nTree, fnRow);
    scan.nRows = rows.nKept;
    scan.nRepeated = rows.nRepeated;
    for (const Damage& damage : rows.vecDamage) {
        scan.vecGaps.push_back({damage.nFrom, damage.nTo, damage.strWhy, damage.bHole});
    }
    return scan;
}

std::optional<std::string> CutShort(const std::string& strPath) {
    const Header header(strPath);
    std::error_code ec;
    const uintmax_t nSize = fs::file_size(strPath, ec);
    const auto nPages = header.Pages();
    if (ec || !nPages || nSize >= uintmax_t{header.PageSize()} * *nPages) return std::nullopt;
    return "the file is cut short: " + std::to_string(nSize) + " bytes of the " +
           std::to_string(uintmax_t{header.PageSize()} * *nPages) + " its header gives";
}

std::optional<std::pair<int64_t, int64_t>> NamedTraining(const std::string& strPath) {
    static const std::regex kName("(-?[0-9]{1,10})-(-?[0-9]{1,10})-(-?[0-9]{1,10})");
    const std::string strStem = fs::path(strPath).stem().string();
    std::smatch match;
    if (fs::path(strPath).extension() != ".db" || !std::regex_match(strStem, match, kName)) {
        return std::nullopt;
    }
    int64_t nTrain = 0, nCourse = 0;
    if (!ParseInt64(match[1].str(), nTrain) || !ParseInt64(match[2].str(), nCourse)) {
        return std::nullopt;
    }
    if (nTrain < INT_MIN || nTrain > INT_MAX || nCourse < INT_MIN || nCourse > INT_MAX) {
        return std::nullopt;
    }
    return std::make_pair(nTrain, nCourse);
}

}  // namespace drtool
