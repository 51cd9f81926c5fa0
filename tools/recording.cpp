/*
 * Opens a recording read-only, refuses a file that is cut short or lacks the expected tables and
 * columns, and gives its rows as messages merged by time, as counts and as time series. The
 * constructor runs Check and then ReadTraining, which also notes the last rowid of each kind's
 * table; later queries stop at those rowids, so rows appended afterwards do not show. LocalMs
 * turns a date and a time of day into milliseconds of local clock time, the scale on which buckets
 * and windows are worked out. SQLite failures met by a Statement go through Fail, which words them
 * for a recording.
 */
#include "recording.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace drtool {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 86400000;

// Kind() takes entry code - 1, and the last rowids and bucket counts are indexed the same way, so
// the codes must stay 1 to 5 in this order. ForEach also goes by this order when messages of two
// kinds have the same time.
const std::array<KindInfo, 5> kKinds = {{
    {1, "tcp-in", "TCP input", "记录_TCP输入"},
    {2, "udp-in", "UDP input", "记录_UDP输入"},
    {3, "tcp-out", "TCP output", "记录_TCP输出"},
    {4, "udp-out", "UDP output", "记录_UDP输出"},
    {5, "udp-view", "UDP visual", "记录_UDP视景"},
}};

// The order is that of the five ID columns in ReadTraining's select, which go to arrSystemIDs 0 to
// 4, so one index fits both.
const std::array<SystemInfo, 5> kSystems = {{
    {100, "XD", "XDSysID"},
    {110, "DD", "DDSysID"},
    {120, "HD", "HDSysID"},
    {500, "view", "ViewSysID"},
    {600, "instructor", "TeachSysID"},
}};

}  // namespace

const char* const kTrainingTable = "记录_训练数据";

// The column names are what Check demands of each table. The create text is compared with
// sqlite_master character by character, spaces included, but a difference there only clears
// m_bExactSchema and does not refuse the file.
const std::vector<TableFormat>& Tables() {
    static const std::vector<TableFormat> s_vecFormat = {
        {kTrainingTable,
         {"训练号", "课程号", "开始日期", "结束日期", "开始时间", "结束时间", "XDSysID", "DDSysID",
          "HDSysID", "ViewSysID", "TeachSysID"},
         "CREATE TABLE 记录_训练数据 ( [训练号]  integer,[课程号] integer,[开始日期] integer,"
         "[结束日期] integer,[开始时间] integer, [结束时间] integer,[XDSysID] varchar(1024),"
         "[DDSysID] varchar(1024),[HDSysID] varchar(1024),[ViewSysID] varchar(500),"
         "[TeachSysID] varchar(500))"},
        {"记录_TCP输入",
         {"存储时间", "命令号", "记录日期", "结构体数据"},
         "CREATE TABLE 记录_TCP输入 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
         "[结构体数据] varchar(1024))"},
        {"记录_UDP输入",
         {"存储时间", "命令号", "记录日期", "结构体数据"},
         "CREATE TABLE 记录_UDP输入 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
         "[结构体数据] varchar(1024))"},
        {"记录_TCP输出",
         {"存储时间", "命令号", "记录日期", "结构体数据"},
         "CREATE TABLE 记录_TCP输出 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
         "[结构体数据] varchar(1024))"},
        {"记录_UDP输出",
         {"存储时间", "命令号", "记录日期", "结构体数据"},
         "CREATE TABLE 记录_UDP输出 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
         "[结构体数据] varchar(1024))"},
        {"记录_UDP视景",
         {"存储时间", "命令号", "记录日期", "结构体数据"},
         "CREATE TABLE 记录_UDP视景 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
         "[结构体数据] varchar(1024))"},
    };
    return s_vecFormat;
}

namespace {

// does not see every such cut (a last page that is partly there reads as zeros).
std::optional<std::string> Truncation(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    unsigned char byHeader[100] = {};
    in.read(reinterpret_cast<char*>(byHeader), sizeof byHeader);
    std::error_code ec;
    const uintmax_t nSize = fs::file_size(strPath, ec);
    if (ec) return std::nullopt;
    // This comes before any field is used, since bytes that the file did not give are zeros in the
    // array.
    if (in.gcount() < static_cast<std::streamsize>(sizeof byHeader)) {
        return "truncated: " + std::to_string(nSize) + " bytes, not even a database header";
    }
    auto be32 = [&](int n) {
        return (uint32_t{byHeader[n]} << 24) | (uint32_t{byHeader[n + 1]} << 16) |
               (uint32_t{byHeader[n + 2]} << 8) | uint32_t{byHeader[n + 3]};
    };
    uint32_t nPageSize = (uint32_t{byHeader[16]} << 8) | byHeader[17];
    // The format writes 65536 as 1, because the field has only two bytes.
    if (nPageSize == 1) nPageSize = 65536;
    const uint32_t nPages = be32(28);
    // The page count in the header is valid only while it was written with the last change.
    if (nPages != 0 && be32(24) == be32(92)) {
        // Widened before the multiplication: 65536 pages of 65536 bytes make 4294967296, which
        // would wrap to 0 in 32 bits.
        const uintmax_t nExpected = uintmax_t{nPageSize} * nPages;
        if (nSize < nExpected) {
            return "truncated: " + std::to_string(nSize) + " bytes of the " +
                   std::to_string(nExpected) + " its header gives";
        }
    }
    // The size is tested first, so a page size of 0 does not reach the division.
    if (nPageSize >= 512 && nSize % nPageSize != 0) {
        return "truncated: " + std::to_string(nSize) + " bytes, not a whole number of " +
               std::to_string(nPageSize) + "-byte pages";
    }
    return std::nullopt;
}

// A failure of SQLite on this file, told in the terms of a recording.
[[noreturn]] void Fail(const std::string& strPath, sqlite3* pDB, int nRet) {
    // The open can fail without giving a handle, and then only the code is left to describe the
    // failure.
    const std::string strSQLite = pDB != nullptr ? sqlite3_errmsg(pDB) : sqlite3_errstr(nRet);
    // The low byte of an extended code is its primary code. SQLITE_READONLY_ROLLBACK is 776, or 3
    // * 256 + 8, and so lands in the case of SQLITE_READONLY, 8, where the whole code is compared
    // again.
    switch (nRet & 0xFF) {
        case SQLITE_NOTADB:
            throw Error(strPath + ": not an SQLite database, so not a recording");
        case SQLITE_CORRUPT:
            // A size that falls short explains the corruption better than SQLite's message does;
            // when the size shows nothing, the file is just called damaged.
            throw Error(strPath + ": " + Truncation(strPath).value_or("damaged") +
                        " (SQLite: " + strSQLite + ")");
        case SQLITE_BUSY:
            throw Error(strPath + ": locked by another program for too long (SQLite: " + strSQLite +
                        ")");
        case SQLITE_READONLY:
            if (nRet == SQLITE_READONLY_ROLLBACK) {
                throw Error(strPath +
                            ": holds an unfinished write (a hot journal beside it); a read-only "
                            "reader cannot roll it back");
            }
            break;
        default:
            break;
    }
    throw Error(strPath + ": " + strSQLite);
}

// A prepared statement on the recording; every failure goes through Fail.
class Statement {
  public:
    Statement(sqlite3* pDB, const std::string& strPath, const std::string& strSQL)
        : m_pDB(pDB), m_strPath(strPath) {
        const int nRet = sqlite3_prepare_v2(pDB, strSQL.c_str(), -1, &m_pStmt, nullptr);
        // A failed prepare leaves m_pStmt null, so nothing is lost when the throw skips the
        // destructor.
        if (nRet != SQLITE_OK) Fail(m_strPath, m_pDB, nRet);
    }
    ~Statement() { sqlite3_finalize(m_pStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Bind(int nParam, int64_t nValue) { sqlite3_bind_int64(m_pStmt, nParam, nValue); }
    void Bind(int nParam, const std::string& str) {
        // SQLITE_TRANSIENT has SQLite copy the text at once, so a temporary such as the table name
        // bound in Check may go before Step.
        sqlite3_bind_text(m_pStmt, nParam, str.c_str(), static_cast<int>(str.size()),
                          SQLITE_TRANSIENT);
    }
    // True while there is a row.
    bool Step() {
        const int nRet = sqlite3_step(m_pStmt);
        if (nRet == SQLITE_ROW) return true;
        if (nRet == SQLITE_DONE) return false;
        Fail(m_strPath, m_pDB, nRet);
    }
    // Ends the read, so that this reader holds no lock on the file.
    void Reset() { sqlite3_reset(m_pStmt); }
    int64_t Int(int nCol) { return sqlite3_column_int64(m_pStmt, nCol); }
    std::string Bytes(int nCol) {
        // The pointer is fetched before the length, as SQLite advises. NULL and zero-length values
        // give a null pointer, which std::string must not be given even with length 0.
        const auto* p = static_cast<const char*>(sqlite3_column_blob(m_pStmt, nCol));
        return std::string(p == nullptr ? "" : p,
                           static_cast<size_t>(sqlite3_column_bytes(m_pStmt, nCol)));
    }

  private:
    sqlite3* m_pDB;
    // A reference, so the path must outlive the statement. The callers here pass the recording's
    // own m_strPath.
    const std::string& m_strPath;
    sqlite3_stmt* m_pStmt = nullptr;
};

// A quote inside the name is not doubled; the callers pass only the fixed table names above.
std::string Quoted(const char* szName) {
    return std::string("\"") + szName + "\"";
}

}  // namespace

// ---- kinds, commands, times ----

const std::array<KindInfo, 5>& Kinds() {
    return kKinds;
}
const KindInfo& Kind(int nCode) {
    // Code 1 is entry 0. at() throws std::out_of_range for any other code than 1 to 5; for 0 the
    // index becomes a huge size_t, which it refuses as well.
    return kKinds.at(static_cast<size_t>(nCode - 1));
}
const std::array<SystemInfo, 5>& Systems() {
    return kSystems;
}

int ParseKind(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    for (const KindInfo& kind : kKinds) {
        if (str == kind.szName || str == std::to_string(kind.nCode)) return kind.nCode;
    }
    // A second name for udp-view, which is code 5.
    if (str == "view") return 5;
    throw UsageError("unknown kind '" + strText +
                     "': use 1 to 5 or tcp-in, udp-in, tcp-out, udp-out, udp-view");
}

std::set<int> ParseKinds(const std::vector<std::string>& vecText) {
    // Repeated kinds fall together. An empty list gives an empty set, which Filter takes as no
    // limit on the kind.
    std::set<int> setKinds;
    for (const std::string& str : vecText) setKinds.insert(ParseKind(str));
    return setKinds;
}

int ParseCommand(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    int64_t n = 0;
    const bool bHex = str.rfind("0x", 0) == 0;
    // A bare "0x" has no digits after the prefix; the size test refuses it whatever ParseInt64
    // makes of an empty string.
    if (bHex ? !ParseInt64(str.substr(2), n, 16) || str.size() == 2 : !ParseInt64(str, n)) {
        throw UsageError("bad command number '" + strText + "': use decimal or 0x hex");
    }
    // Hex is the 16-bit pattern of a signed number: 0x7FFF is 32767, 0x8000 is -32768 and 0xFFFF
    // is -1. Decimal has to lie in the signed range itself, so 65535 is refused while 0xFFFF is
    // not.
    if (bHex && n >= 0 && n <= 0xFFFF) return static_cast<int16_t>(static_cast<uint16_t>(n));
    if (!bHex && n >= -32768 && n <= 32767) return static_cast<int>(n);
    throw UsageError("command number '" + strText +
                     "' out of range: -32768 to 32767, or 0x0000 to 0xFFFF");
}

// nDate is YYYYMMDD as one number: 20240315 splits into 2024, 3 and 15, and tm wants the year from
// 1900 and the month from 0. nTimeMs is simply added, so a negative value or one past a day's end
// runs into the neighbouring day; Buckets relies on this.
int64_t LocalMs(int64_t nDate, int64_t nTimeMs) {
    tm day{};
    day.tm_year = static_cast<int>(nDate / 10000) - 1900;
    day.tm_mon = static_cast<int>(nDate / 100 % 100) - 1;
    day.tm_mday = static_cast<int>(nDate % 100);
    // timegm reads the fields as they are, with no time zone: a plain count of days.
    return static_cast<int64_t>(timegm(&day)) * 1000 + nTimeMs;
}

std::optional<std::vector<int64_t>> ParseIdList(const std::string& strList) {
    std::vector<int64_t> vecIDs;
    // An empty text is a valid list without IDs, unlike nullopt, which stands for a malformed one.
    if (strList.empty()) return vecIDs;
    std::stringstream ss(strList);
    std::string strItem;
    while (std::getline(ss, strItem, ',')) {
        int64_t n = 0;
        if (!ParseInt64(strItem, n)) return std::nullopt;
        vecIDs.push_back(n);
    }
    // getline gives no empty item after a trailing comma, so "1,2," would pass as two IDs without
    // this test.
    if (strList.back() == ',') return std::nullopt;
    return vecIDs;
}

bool Filter::Wants(const Message& msg) const {
    // An empty set or an unset bound puts no limit on its field, and both time bounds belong to
    // the window.
    if (!setKinds.empty() && setKinds.count(msg.nKind) == 0) return false;
    if (!setCommands.empty() && setCommands.count(msg.nCommand) == 0) return false;
    const int64_t nAt = msg.At();
    if (nFrom && nAt < *nFrom) return false;
    if (nUntil && nAt > *nUntil) return false;
    return true;
}

// ---- the recording ----

Recording::Recording(const std::string& strPath) : m_strPath(strPath) {
    std::error_code ec;
    const fs::file_status status = fs::status(strPath, ec);
    if (!fs::exists(status)) throw Error(strPath + ": no such file");
    if (fs::is_directory(status)) {
        throw Error(strPath + ": a folder, not a recording (list shows the recordings in it)");
    }
    // SQLite opens a file of zero bytes as a valid database without tables, so the case is caught
    // here to get a plainer message.
    if (fs::is_regular_file(status) && fs::file_size(strPath, ec) == 0) {
        throw Error(strPath + ": empty file, not a recording");
    }
    const int nRet = sqlite3_open_v2(strPath.c_str(), &m_pDB, SQLITE_OPEN_READONLY, nullptr);
    // The destructor does not run for a constructor that throws, so the catch block closes the
    // handle. Statements of Check and ReadTraining are gone by then, as sqlite3_close refuses
    // while one is still there.
    try {
        if (nRet != SQLITE_OK) Fail(strPath, m_pDB, nRet);
        sqlite3_extended_result_codes(m_pDB, 1);
        // A recorder commits a batch within moments; wait for it rather than fail.
        sqlite3_busy_timeout(m_pDB, 10000);
        // One read transaction: no writer changes the file while it is checked.
        if (sqlite3_exec(m_pDB, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) {
            Fail(strPath, m_pDB, sqlite3_errcode(m_pDB));
        }
        // begin takes no lock by itself; the first select in Check does. Check goes first because
        // ReadTraining names tables and columns that may not exist until Check has found them.
        Check();
        ReadTraining();
        // Left open, the transaction would last as long as the object and could hold up a
        // recorder's commits.
        sqlite3_exec(m_pDB, "commit", nullptr, nullptr, nullptr);
    } catch (...) {
        sqlite3_close(m_pDB);
        throw;
    }
}

Recording::~Recording() {
    sqlite3_close(m_pDB);
}

void Recording::Check() {
    std::map<std::string, std::string> mapTables;  // name -> table text
    {
        Statement stmt(m_pDB, m_strPath,
                       "select name, sql from sqlite_master where type = 'table'");
        while (stmt.Step()) mapTables[stmt.Bytes(0)] = stmt.Bytes(1);
    }
    // The read lock is held now: the file's size is not moving.
    if (const auto strCut = Truncation(m_strPath)) throw Error(m_strPath + ": " + *strCut);
    // Missing names are gathered rather than thrown at the first, so that the message lists them
    // together.
    std::string strMissing;
    for (const TableFormat& table : Tables()) {
        if (mapTables.count(table.szName) == 0) {
            strMissing += std::string(strMissing.empty() ? "" : ", ") + table.szName;
        }
    }
    // Told apart first, since a database without tables would otherwise be reported with all six
    // names as missing.
    if (mapTables.empty()) {
        throw Error(m_strPath + ": not a recording: an SQLite database without any table");
    }
    if (!strMissing.empty()) {
        throw Error(m_strPath + ": not a recording: an SQLite database without the tables " +
                    strMissing);
    }
    m_bExactSchema = true;
    for (const TableFormat& table : Tables()) {
        std::set<std::string> setColumns;
        Statement stmt(m_pDB, m_strPath, "select name from pragma_table_info(?)");
        stmt.Bind(1, std::string(table.szName));
        while (stmt.Step()) setColumns.insert(stmt.Bytes(0));
        // Columns beyond the listed ones are let pass; only a missing one refuses the file.
        for (const char* szColumn : table.vecColumns) {
            if (setColumns.count(szColumn) == 0) {
                throw Error(m_strPath + ": not a recording: table " + table.szName +
                            " has no column " + szColumn);
            }
        }
        // Every listed table was found above, so this lookup inserts nothing.
        if (mapTables[table.szName] != table.szSQL) m_bExactSchema = false;
    }
}

void Recording::ReadTraining() {
    // Columns are read by position, so the list and the indexes below must change together: 0 to 5
    // are the numbers and times, 6 to 10 the system IDs.
    Statement stmt(m_pDB, m_strPath,
                   "select 训练号, 课程号, 开始日期, 结束日期, 开始时间, 结束时间, XDSysID, "
                   "DDSysID, HDSysID, ViewSysID, TeachSysID from " +
                       Quoted(kTrainingTable) + " limit 1");
    if (!stmt.Step()) throw Error(m_strPath + ": the recording has no training row");
    m_training.nTrainNo = stmt.Int(0);
    m_training.nCourseNo = stmt.Int(1);
    m_training.nStartDate = stmt.Int(2);
    m_training.nEndDate = stmt.Int(3);
    m_training.nStartMs = stmt.Int(4);
    m_training.nEndMs = stmt.Int(5);
    for (int i = 0; i < 5; ++i) m_training.arrSystemIDs[static_cast<size_t>(i)] = stmt.Bytes(6 + i);
    // The recorder only appends, so the last rowids of this moment bound one consistent view.
    for (const KindInfo& kind : kKinds) {
        Statement last(m_pDB, m_strPath, "select max(rowid) from " + Quoted(kind.szTable));
        // max() gives one row even for an empty table, holding NULL, which Int reads as 0. Rowids
        // that SQLite assigns to appended rows start at 1, so a bound of 0 lets no row through.
        last.Step();
        m_arrLastRowid[static_cast<size_t>(kind.nCode - 1)] = last.Int(0);
    }
}

int64_t Recording::Count(int nKind) {
    Statement stmt(m_pDB, m_strPath,
                   "select count(*) from " + Quoted(Kind(nKind).szTable) + " where rowid <= ?");
    stmt.Bind(1, LastRowid(nKind));
    // An aggregate without group by gives exactly one row, so the result needs no test.
    stmt.Step();
    return stmt.Int(0);
}

KindStats Recording::Stats(int nKind, size_t nTopCommands) {
    const std::string strTable = Quoted(Kind(nKind).szTable);
    KindStats stats;
    stats.nKind = nKind;
    {
        // sum over no rows is NULL; coalesce turns it into 0, so an empty kind gives zero twice.
        Statement stmt(m_pDB, m_strPath,
                       "select count(*), coalesce(sum(length(结构体数据)), 0) from " + strTable +
                           " where rowid <= ?");
        stmt.Bind(1, LastRowid(nKind));
        stmt.Step();
        stats.nCount = stmt.Int(0);
        stats.nBytes = stmt.Int(1);
    }
    // One query, run upwards for the first row and downwards for the last. Each starts at one end
    // of the rowid order and stops after a row, without scanning the table. An empty kind leaves
    // both first and last unset.
    for (const char* szOrder : {"", " desc"}) {
        Statement stmt(m_pDB, m_strPath,
                       "select 存储时间, 命令号, 记录日期 from " + strTable +
                           " where rowid <= ? order by rowid" + szOrder + " limit 1");
        stmt.Bind(1, LastRowid(nKind));
        if (!stmt.Step()) continue;
        Message msg;
        msg.nKind = nKind;
        msg.nTimeMs = stmt.Int(0);
        msg.nCommand = stmt.Int(1);
        msg.nDate = stmt.Int(2);
        (*szOrder == '\0' ? stats.first : stats.last) = msg;
    }
    // Equal counts are ordered by command number, so the list and its cut-off at the limit come
    // out the same on each run.
    Statement stmt(m_pDB, m_strPath,
                   "select 命令号, count(*) as n from " + strTable +
                       " where rowid <= ? group by 命令号 order by n desc, 命令号 limit ?");
    stmt.Bind(1, LastRowid(nKind));
    stmt.Bind(2, static_cast<int64_t>(nTopCommands));
    while (stmt.Step()) stats.vecTopCommands.emplace_back(stmt.Int(0), stmt.Int(1));
    return stats;
}

namespace {

// Reads one kind's rows in rowid order, a chunk at a time.
class KindCursor {
  public:
    // The most rows a cursor holds, as Fill runs only on an empty queue. The read ends after each
    // chunk, so a smaller number lets a writer in more often but takes more queries.
    static constexpr int64_t kChunkRows = 2048;

    // Each chunk goes on after the last rowid seen instead of using an offset, which would walk
    // over the earlier rows again. Without bPayload the payload column is not selected and
    // strPayload stays empty.
    KindCursor(sqlite3* pDB, const std::string& strPath, int nKind, bool bPayload,
               int64_t nLastRowid)
        : m_nKind(nKind),
          m_stmt(pDB, strPath,
                 std::string("select rowid, 存储时间, 命令号, 记录日期") +
                     (bPayload ? ", 结构体数据" : "") + " from " + Quoted(Kind(nKind).szTable) +
                     " where rowid > ? and rowid <= ? order by rowid limit ?"),
          m_bPayload(bPayload),
          m_nEndRowid(nLastRowid) {}

    // The next message, or nullptr at the end.
    Message* Head() {
        // Calling this again without Pop gives the same message, and ForEach counts on that. The
        // pointer is good until Pop.
        if (m_deqRows.empty() && !m_bDone) Fill();
        return m_deqRows.empty() ? nullptr : &m_deqRows.front();
    }
    // Needs a message in the queue, so call it only after Head gave one.
    void Pop() { m_deqRows.pop_front(); }

  private:
    void Fill() {
        m_stmt.Bind(1, m_nLastRowid);
        m_stmt.Bind(2, m_nEndRowid);
        m_stmt.Bind(3, kChunkRows);
        int64_t nRows = 0;
        while (m_stmt.Step()) {
            Message msg;
            msg.nKind = m_nKind;
            m_nLastRowid = m_stmt.Int(0);
            msg.nTimeMs = m_stmt.Int(1);
            msg.nCommand = m_stmt.Int(2);
            msg.nDate = m_stmt.Int(3);
            if (m_bPayload) msg.strPayload = m_stmt.Bytes(4);
            m_deqRows.push_back(std::move(msg));
            ++nRows;
        }
        // The next Fill depends on this too: SQLite refuses to bind a statement that was stepped
        // and not reset.
        m_stmt.Reset();
        // A short chunk means that no rows are left. The rowid test saves an empty query when the
        // last chunk is full: with rowids 1 to 4096, the second chunk has 2048 rows and ends at
        // the end rowid.
        if (nRows < kChunkRows || m_nLastRowid >= m_nEndRowid) m_bDone = true;
    }

    int m_nKind;
    Statement m_stmt;
    bool m_bPayload;
    int64_t m_nEndRowid;
    int64_t m_nLastRowid = 0;
    bool m_bDone = false;
    std::deque<Message> m_deqRows;
};

}  // namespace

void Recording::ForEach(const Filter& filter, const std::function<void(const Message&)>& fnVisit,
                        bool bPayload) {
    std::vector<std::unique_ptr<KindCursor>> vecCursors;
    for (const KindInfo& kind : kKinds) {
        // A kind left out by the filter gets no cursor, so its table is not read. Commands and
        // times are tested row by row, after the read.
        if (filter.setKinds.empty() || filter.setKinds.count(kind.nCode) != 0) {
            vecCursors.push_back(std::make_unique<KindCursor>(m_pDB, m_strPath, kind.nCode,
                                                              bPayload, LastRowid(kind.nCode)));
        }
    }
    // A merge: each round takes the earliest of the cursors' heads. Rows of one kind keep their
    // rowid order, so the whole is in time order as far as each table is.
    for (;;) {
        KindCursor* pNext = nullptr;
        int64_t nNextAt = 0;
        for (auto& pCursor : vecCursors) {
            const Message* pHead = pCursor->Head();
            // Strictly earlier only: cursors go by kind, so ties go to the lower kind.
            if (pHead != nullptr && (pNext == nullptr || pHead->At() < nNextAt)) {
                pNext = pCursor.get();
                nNextAt = pHead->At();
            }
        }
        if (pNext == nullptr) return;
        // The reference points into the cursor's queue and ends with the Pop below, so fnVisit has
        // to copy what it keeps.
        const Message& msg = *pNext->Head();
        if (filter.Wants(msg)) fnVisit(msg);
        pNext->Pop();
    }
}

std::array<std::vector<int64_t>, 5> Recording::Buckets(int64_t nBucketMs) {
    // Zero is refused before the division. 60000 divides a day into 1440 buckets and passes; 7000
    // leaves a rest and is refused.
    if (nBucketMs <= 0 || kDayMs % nBucketMs != 0) {
        throw Error("bucket of " + std::to_string(nBucketMs) + " ms: it must divide a day");
    }
    // Buckets start at the training's start. A bucket divides a day, so each day's buckets
    // fall at the same clock times: the offset of the start within a bucket, in every bucket.
    const int64_t nOrigin = m_training.Start();
    // % keeps the sign of its left side, so the addition brings a start before 1970 into 0 to
    // nBucketMs - 1 as well. A start at 08:00:25 with buckets of 60000 gives a phase of 25000.
    const int64_t nPhase = ((nOrigin % nBucketMs) + nBucketMs) % nBucketMs;
    std::array<std::map<int64_t, int64_t>, 5> arrCounts;
    // An end at or before the start gives 0, so the series has at least one bucket.
    int64_t nLastIndex = std::max<int64_t>(0, (m_training.End() - nOrigin) / nBucketMs);
    for (const KindInfo& kind : kKinds) {
        // A day is added before the division, so that it never meets a negative number.
        Statement stmt(m_pDB, m_strPath,
                       "select 记录日期, (存储时间 - ? + 86400000) / ?, count(*) from " +
                           Quoted(kind.szTable) + " where rowid <= ? group by 1, 2");
        stmt.Bind(1, nPhase);
        stmt.Bind(2, nBucketMs);
        stmt.Bind(3, LastRowid(kind.nCode));
        while (stmt.Step()) {
            // Turns the bucket number back into the time the bucket starts. With phase 25000 and
            // buckets of 60000, a row at 08:01:30 (28890000) gets number 1921, which gives
            // 28885000, or 08:01:25; after a start at 08:00:25 that is index 1.
            const int64_t nAt = LocalMs(stmt.Int(0), stmt.Int(1) * nBucketMs - kDayMs + nPhase);
            // Rows from before the start are counted in the first bucket.
            const int64_t nIndex = std::max<int64_t>(0, (nAt - nOrigin) / nBucketMs);
            // Added, not set: a bucket that runs over midnight comes as two groups, one for each
            // date, and early rows share index 0.
            arrCounts[static_cast<size_t>(kind.nCode - 1)][nIndex] += stmt.Int(2);
            nLastIndex = std::max(nLastIndex, nIndex);
        }
    }
    // Tested before the five series are allocated, since one row with a damaged date could make
    // them enormous.
    if (nLastIndex >= 1000000) {
        throw Error(m_strPath + ": the recording spans " + std::to_string(nLastIndex) +
                    " buckets; choose a wider bucket");
    }
    std::array<std::vector<int64_t>, 5> arrSeries;
    for (size_t k = 0; k < 5; ++k) {
        // The series get one length, with 0 where a kind has no rows, so an index means the same
        // time in all five.
        arrSeries[k].assign(static_cast<size_t>(nLastIndex + 1), 0);
        for (const auto& [nIndex, nCount] : arrCounts[k])
            arrSeries[k][static_cast<size_t>(nIndex)] = nCount;
    }
    return arrSeries;
}

int64_t Recording::ParseTimePoint(const std::string& strText) {
    const std::string str = Trim(strText);
    if (!str.empty() && str[0] == '+') {
        char* pEnd = nullptr;
        const double dSeconds = std::strtod(str.c_str() + 1, &pEnd);
        // pEnd still at the start means no number was read, and a character left at pEnd means
        // text after it. strtod also accepts "inf" and "nan", which isfinite refuses.
        if (pEnd == str.c_str() + 1 || *pEnd != '\0' || !std::isfinite(dSeconds) || dSeconds < 0) {
            throw UsageError("bad time '" + strText + "': +SECONDS after the start, e.g. +12.5");
        }
        // Past any training: a longer offset only means "after the end".
        const double dMs = std::min(dSeconds * 1000.0, 1e15);
        return m_training.Start() + static_cast<int64_t>(std::llround(dMs));
    }
    int nH = 0, nM = 0, nS = 0, nMs = 0, nUsed = 0;
    char szFrac[8] = {};
    // %n stores how many characters were read and is not counted in the result. "09:05:07.25"
    // gives two fields and leaves ":07.25" for the next step.
    const int nFields = std::sscanf(str.c_str(), "%2d:%2d%n", &nH, &nM, &nUsed);
    bool bOk = nFields == 2;
    std::string strRest = bOk ? str.substr(static_cast<size_t>(nUsed)) : std::string();
    if (bOk && !strRest.empty()) {
        nUsed = 0;
        bOk = std::sscanf(strRest.c_str(), ":%2d%n", &nS, &nUsed) == 1;
        strRest = bOk ? strRest.substr(static_cast<size_t>(nUsed)) : std::string();
        if (bOk && !strRest.empty()) {
            // One to three digits must make up the whole rest. For ".5x" the scan stops after "5",
            // one character instead of two, and the length test refuses it.
            bOk = strRest[0] == '.' && strRest.size() >= 2 && strRest.size() <= 4 &&
                  std::sscanf(strRest.c_str() + 1, "%3[0-9]", szFrac) == 1 &&
                  std::strlen(szFrac) == strRest.size() - 1;
            if (bOk) {
                std::string strFrac(szFrac);
                // Padded on the right, as these are decimals: ".5" becomes 500 ms and ".25"
                // becomes 250.
                strFrac.resize(3, '0');
                nMs = std::stoi(strFrac);
            }
        }
    }
    if (!bOk || nH > 23 || nM > 59 || nS > 59) {
        throw UsageError("bad time '" + strText +
                         "': HH:MM[:SS[.mmm]] or +SECONDS after the start");
    }
    // 09:05:07.25 gives 32707 seconds and 250 ms, so 32707250.
    const int64_t nClock = ((nH * 60 + nM) * 60 + nS) * 1000LL + nMs;
    const int64_t nOnStartDate = LocalMs(m_training.nStartDate, nClock);
    const auto [nStart, nEnd] = Span();
    // Only a training that runs past midnight gives a clock time more than one reading: the
    // one inside the training, else the one nearest to it. The cap keeps a damaged end date
    // from making this a long loop.
    const int64_t nAfterEndDate = nEnd - ((nEnd % kDayMs) + kDayMs) % kDayMs + kDayMs;
    int64_t nBest = nOnStartDate;
    int64_t nBestDistance = std::numeric_limits<int64_t>::max();
    for (int64_t nAt = nOnStartDate; nAt < nAfterEndDate && nAt - nOnStartDate <= 400 * kDayMs;
         nAt += kDayMs) {
        const int64_t nDistance = nAt < nStart ? nStart - nAt : nAt > nEnd ? nAt - nEnd : 0;
        // For a training from 22:00 to 01:30, 00:30 on the start date lies 21.5 hours before the
        // start, while 00:30 a day later lies inside, at distance 0, and wins. Strictly less, so
        // the earlier day wins a tie.
        if (nDistance < nBestDistance) {
            nBest = nAt;
            nBestDistance = nDistance;
        }
    }
    return nBest;
}

std::pair<int64_t, int64_t> Recording::Span() {
    // Worked out once and kept, so later calls cost no query.
    if (m_span) return *m_span;
    // The training row's end may be no later than its start; the last rows of the kinds then carry
    // the end further.
    int64_t nEnd = std::max(m_training.Start(), m_training.End());
    for (const KindInfo& kind : kKinds) {
        // Rows are appended in capture order, so the last row holds the kind's latest time.
        Statement stmt(
            m_pDB, m_strPath,
            "select 记录日期, 存储时间 from " + Quoted(kind.szTable) + " where rowid = ?");
        stmt.Bind(1, LastRowid(kind.nCode));
        // An empty kind has last rowid 0, matches no row and leaves the end as it is.
        if (stmt.Step()) nEnd = std::max(nEnd, LocalMs(stmt.Int(0), stmt.Int(1)));
    }
    m_span = std::make_pair(m_training.Start(), nEnd);
    return *m_span;
}

std::pair<std::optional<int64_t>, std::optional<int64_t>> Recording::ParseWindow(
    const std::string& strFrom, const std::string& strUntil) {
    std::optional<int64_t> nFrom, nUntil;
    if (!strFrom.empty()) nFrom = ParseTimePoint(strFrom);
    if (!strUntil.empty()) nUntil = ParseTimePoint(strUntil);
    // Without bounds there is nothing to check, and Span with its queries is spared.
    if (!nFrom && !nUntil) return {nFrom, nUntil};
    const auto [nStart, nEnd] = Span();
    const std::string strSpan =
        "; the training runs from " + FormatPoint(nStart) + " to " + FormatPoint(nEnd);
    // Reads nAt without a test, so it may be called only for a bound that was given.
    auto text = [](const std::string& strOption, const std::string& strValue,
                   std::optional<int64_t> nAt) {
        return strOption + " " + strValue + " (" + FormatPoint(*nAt) + ")";
    };
    if (nFrom && nUntil && *nUntil < *nFrom) {
        throw Error(m_strPath +
                    ": the window ends before it begins: " + text("--until", strUntil, nUntil) +
                    " is before " + text("--from", strFrom, nFrom) + strSpan);
    }
    if (nFrom && *nFrom > nEnd) {
        throw Error(m_strPath + ": the window lies after the training: " +
                    text("--from", strFrom, nFrom) + strSpan);
    }
    if (nUntil && *nUntil < nStart) {
        throw Error(m_strPath + ": the window lies before the training: " +
                    text("--until", strUntil, nUntil) + strSpan);
    }
    // Only an early beginning is moved. An nUntil past the end is left as it is, since it cuts
    // nothing off.
    if (nFrom && *nFrom < nStart) nFrom = nStart;
    return {nFrom, nUntil};
}

WriterState ReadWriterState(const Recording& rec) {
    WriterState state;
    const TrainingRow& row = rec.Training();
    // A training row whose end equals its start in both date and time is taken as one without an
    // end.
    state.bNoEnd = row.nEndDate == row.nStartDate && row.nEndMs == row.nStartMs;
    // SQLite's writer takes the lock of this byte for every write transaction and holds it to
    // the commit; asking about it changes nothing. (Locks of this process are not seen, and
    // this reader holds none between its reads.)
    constexpr off_t kReservedByte = 0x40000001;
    const int nFd = open(rec.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (nFd >= 0) {
        struct flock lock {};
        // F_GETLK places no lock: it asks whether this one could be placed and overwrites the
        // struct with a lock in the way, or sets l_type to F_UNLCK when there is none. A write
        // lock is asked about because it conflicts with both read and write locks.
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kReservedByte;
        lock.l_len = 1;
        state.bWriting = fcntl(nFd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        // Closing a descriptor drops the POSIX locks this process has on the file, so call this
        // only between reads of the recording.
        close(nFd);
    }
    return state;
}

std::string FormatPoint(int64_t nLocalMs) {
    // Rounds down for times before 1970, where plain division would round towards zero: -1 gives
    // day -1, and the rest is 86399999 ms, the last millisecond of that day.
    const int64_t nDays = (nLocalMs >= 0 ? nLocalMs : nLocalMs - kDayMs + 1) / kDayMs;
    const auto nSeconds = static_cast<time_t>(nDays * 86400);
    tm day{};
    // The counterpart of timegm in LocalMs: neither applies a time zone, so the date comes back as
    // it went in.
    gmtime_r(&nSeconds, &day);
    const int64_t nDate = (day.tm_year + 1900) * 10000LL + (day.tm_mon + 1) * 100 + day.tm_mday;
    return DateTime(nDate, nLocalMs - nDays * kDayMs);
}

}  // namespace drtool
