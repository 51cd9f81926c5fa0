#include "recording.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace drtool {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 86400000;

const std::array<KindInfo, 5> kKinds = {{
    {1, "tcp-in", "TCP input", "记录_TCP输入"},
    {2, "udp-in", "UDP input", "记录_UDP输入"},
    {3, "tcp-out", "TCP output", "记录_TCP输出"},
    {4, "udp-out", "UDP output", "记录_UDP输出"},
    {5, "udp-view", "UDP visual", "记录_UDP视景"},
}};

const std::array<SystemInfo, 5> kSystems = {{
    {100, "XD", "XDSysID"},
    {110, "DD", "DDSysID"},
    {120, "HD", "HDSysID"},
    {500, "view", "ViewSysID"},
    {600, "instructor", "TeachSysID"},
}};

constexpr const char kTrainingTable[] = "记录_训练数据";

// The tables of a recording with their columns, and the table texts the recorder writes.
struct TableFormat {
    const char* szName;
    std::vector<const char*> vecColumns;
    const char* szSQL;
};
const std::vector<TableFormat>& Format() {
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

std::string Lower(std::string str) {
    for (char& c : str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return str;
}

std::string Trim(const std::string& str) {
    const size_t nBegin = str.find_first_not_of(" \t");
    if (nBegin == std::string::npos) return std::string();
    return str.substr(nBegin, str.find_last_not_of(" \t") - nBegin + 1);
}

bool ParseInt64(const std::string& strText, int64_t& nValue, int nBase = 10) {
    if (strText.empty()) return false;
    errno = 0;
    char* pEnd = nullptr;
    const long long n = std::strtoll(strText.c_str(), &pEnd, nBase);
    if (errno != 0 || pEnd == nullptr || *pEnd != '\0') return false;
    nValue = n;
    return true;
}

// A file cut short: shorter than its header says, or not a whole number of pages. SQLite
// does not see every such cut (a last page that is partly there reads as zeros).
std::optional<std::string> Truncation(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    unsigned char byHeader[100] = {};
    in.read(reinterpret_cast<char*>(byHeader), sizeof byHeader);
    std::error_code ec;
    const uintmax_t nSize = fs::file_size(strPath, ec);
    if (ec) return std::nullopt;
    if (in.gcount() < static_cast<std::streamsize>(sizeof byHeader)) {
        return "truncated: " + std::to_string(nSize) + " bytes, not even a database header";
    }
    auto be32 = [&](int n) {
        return (uint32_t{byHeader[n]} << 24) | (uint32_t{byHeader[n + 1]} << 16) |
               (uint32_t{byHeader[n + 2]} << 8) | uint32_t{byHeader[n + 3]};
    };
    uint32_t nPageSize = (uint32_t{byHeader[16]} << 8) | byHeader[17];
    if (nPageSize == 1) nPageSize = 65536;
    const uint32_t nPages = be32(28);
    // The page count in the header is valid only while it was written with the last change.
    if (nPages != 0 && be32(24) == be32(92)) {
        const uintmax_t nExpected = uintmax_t{nPageSize} * nPages;
        if (nSize < nExpected) {
            return "truncated: " + std::to_string(nSize) + " bytes of the " +
                   std::to_string(nExpected) + " its header gives";
        }
    }
    if (nPageSize >= 512 && nSize % nPageSize != 0) {
        return "truncated: " + std::to_string(nSize) + " bytes, not a whole number of " +
               std::to_string(nPageSize) + "-byte pages";
    }
    return std::nullopt;
}

// A failure of SQLite on this file, told in the terms of a recording.
[[noreturn]] void Fail(const std::string& strPath, sqlite3* pDB, int nRet) {
    const std::string strSQLite = pDB != nullptr ? sqlite3_errmsg(pDB) : sqlite3_errstr(nRet);
    switch (nRet & 0xFF) {
        case SQLITE_NOTADB:
            throw Error(strPath + ": not an SQLite database, so not a recording");
        case SQLITE_CORRUPT:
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
        if (nRet != SQLITE_OK) Fail(m_strPath, m_pDB, nRet);
    }
    ~Statement() { sqlite3_finalize(m_pStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Bind(int nParam, int64_t nValue) { sqlite3_bind_int64(m_pStmt, nParam, nValue); }
    void Bind(int nParam, const std::string& str) {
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
        const auto* p = static_cast<const char*>(sqlite3_column_blob(m_pStmt, nCol));
        return std::string(p == nullptr ? "" : p,
                           static_cast<size_t>(sqlite3_column_bytes(m_pStmt, nCol)));
    }

  private:
    sqlite3* m_pDB;
    const std::string& m_strPath;
    sqlite3_stmt* m_pStmt = nullptr;
};

std::string Quoted(const char* szName) {
    return std::string("\"") + szName + "\"";
}

std::string Hex(const std::string& strBytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string strOut(strBytes.size() * 2, '0');
    for (size_t i = 0; i < strBytes.size(); ++i) {
        const auto by = static_cast<unsigned char>(strBytes[i]);
        strOut[2 * i] = kDigits[by >> 4];
        strOut[2 * i + 1] = kDigits[by & 0xF];
    }
    return strOut;
}

std::string XmlEscape(const std::string& str) {
    std::string strOut;
    for (char c : str) {
        switch (c) {
            case '&':
                strOut += "&amp;";
                break;
            case '<':
                strOut += "&lt;";
                break;
            case '>':
                strOut += "&gt;";
                break;
            case '"':
                strOut += "&quot;";
                break;
            default:
                strOut += c;
        }
    }
    return strOut;
}

std::string DateTime(int64_t nDate, int64_t nTimeMs) {
    return FormatDate(nDate) + " " + FormatTime(nTimeMs);
}

// A time of a message: the clock time, with the date in front when it is not the start date.
std::string TimeOn(const Message& msg, int64_t nStartDate) {
    return msg.nDate == nStartDate ? FormatTime(msg.nTimeMs) : DateTime(msg.nDate, msg.nTimeMs);
}

void CheckStream(std::ostream& out) {
    if (!out) throw Error("writing the output failed");
}

}  // namespace

// ---- kinds, commands, times ----

const std::array<KindInfo, 5>& Kinds() {
    return kKinds;
}
const KindInfo& Kind(int nCode) {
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
    if (str == "view") return 5;
    throw Error("unknown kind '" + strText +
                "': use 1 to 5 or tcp-in, udp-in, tcp-out, udp-out, udp-view");
}

std::set<int> ParseKinds(const std::vector<std::string>& vecText) {
    std::set<int> setKinds;
    for (const std::string& str : vecText) setKinds.insert(ParseKind(str));
    return setKinds;
}

int ParseCommand(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    int64_t n = 0;
    const bool bHex = str.rfind("0x", 0) == 0;
    if (bHex ? !ParseInt64(str.substr(2), n, 16) || str.size() == 2 : !ParseInt64(str, n)) {
        throw Error("bad command number '" + strText + "': use decimal or 0x hex");
    }
    if (bHex && n >= 0 && n <= 0xFFFF) return static_cast<int16_t>(static_cast<uint16_t>(n));
    if (!bHex && n >= -32768 && n <= 32767) return static_cast<int>(n);
    throw Error("command number '" + strText +
                "' out of range: -32768 to 32767, or 0x0000 to 0xFFFF");
}

int64_t LocalMs(int64_t nDate, int64_t nTimeMs) {
    tm day{};
    day.tm_year = static_cast<int>(nDate / 10000) - 1900;
    day.tm_mon = static_cast<int>(nDate / 100 % 100) - 1;
    day.tm_mday = static_cast<int>(nDate % 100);
    // timegm reads the fields as they are, with no time zone: a plain count of days.
    return static_cast<int64_t>(timegm(&day)) * 1000 + nTimeMs;
}

std::string FormatDate(int64_t nDate) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%04lld-%02lld-%02lld", static_cast<long long>(nDate / 10000),
                  static_cast<long long>(nDate / 100 % 100), static_cast<long long>(nDate % 100));
    return sz;
}

std::string FormatTime(int64_t nTimeMs) {
    const long long n = nTimeMs < 0 ? 0 : nTimeMs;
    char sz[32];
    std::snprintf(sz, sizeof sz, "%02lld:%02lld:%02lld.%03lld", n / 3600000, n / 60000 % 60,
                  n / 1000 % 60, n % 1000);
    return sz;
}

std::string FormatDuration(int64_t nMs) {
    const char* szSign = nMs < 0 ? "-" : "";
    const long long n = nMs < 0 ? -nMs : nMs;
    char sz[40];
    std::snprintf(sz, sizeof sz, "%s%lld:%02lld:%02lld.%03lld", szSign, n / 3600000, n / 60000 % 60,
                  n / 1000 % 60, n % 1000);
    return sz;
}

std::string FormatCommand(int64_t nCommand) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%04X", static_cast<unsigned>(nCommand) & 0xFFFFu);
    return sz;
}

std::optional<std::vector<int64_t>> ParseIdList(const std::string& strList) {
    std::vector<int64_t> vecIDs;
    if (strList.empty()) return vecIDs;
    std::stringstream ss(strList);
    std::string strItem;
    while (std::getline(ss, strItem, ',')) {
        int64_t n = 0;
        if (!ParseInt64(strItem, n)) return std::nullopt;
        vecIDs.push_back(n);
    }
    if (strList.back() == ',') return std::nullopt;
    return vecIDs;
}

bool Filter::Wants(const Message& msg) const {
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
    if (fs::is_regular_file(status) && fs::file_size(strPath, ec) == 0) {
        throw Error(strPath + ": empty file, not a recording");
    }
    const int nRet = sqlite3_open_v2(strPath.c_str(), &m_pDB, SQLITE_OPEN_READONLY, nullptr);
    try {
        if (nRet != SQLITE_OK) Fail(strPath, m_pDB, nRet);
        sqlite3_extended_result_codes(m_pDB, 1);
        // A recorder commits a batch within moments; wait for it rather than fail.
        sqlite3_busy_timeout(m_pDB, 10000);
        // One read transaction: no writer changes the file while it is checked.
        if (sqlite3_exec(m_pDB, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) {
            Fail(strPath, m_pDB, sqlite3_errcode(m_pDB));
        }
        Check();
        ReadTraining();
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
    std::string strMissing;
    for (const TableFormat& table : Format()) {
        if (mapTables.count(table.szName) == 0) {
            strMissing += std::string(strMissing.empty() ? "" : ", ") + table.szName;
        }
    }
    if (mapTables.empty()) {
        throw Error(m_strPath + ": not a recording: an SQLite database without any table");
    }
    if (!strMissing.empty()) {
        throw Error(m_strPath + ": not a recording: an SQLite database without the tables " +
                    strMissing);
    }
    m_bExactSchema = true;
    for (const TableFormat& table : Format()) {
        std::set<std::string> setColumns;
        Statement stmt(m_pDB, m_strPath, "select name from pragma_table_info(?)");
        stmt.Bind(1, std::string(table.szName));
        while (stmt.Step()) setColumns.insert(stmt.Bytes(0));
        for (const char* szColumn : table.vecColumns) {
            if (setColumns.count(szColumn) == 0) {
                throw Error(m_strPath + ": not a recording: table " + table.szName +
                            " has no column " + szColumn);
            }
        }
        if (mapTables[table.szName] != table.szSQL) m_bExactSchema = false;
    }
}

void Recording::ReadTraining() {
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
        last.Step();
        m_arrLastRowid[static_cast<size_t>(kind.nCode - 1)] = last.Int(0);
    }
}

int64_t Recording::Count(int nKind) {
    Statement stmt(m_pDB, m_strPath,
                   "select count(*) from " + Quoted(Kind(nKind).szTable) + " where rowid <= ?");
    stmt.Bind(1, LastRowid(nKind));
    stmt.Step();
    return stmt.Int(0);
}

KindStats Recording::Stats(int nKind, size_t nTopCommands) {
    const std::string strTable = Quoted(Kind(nKind).szTable);
    KindStats stats;
    stats.nKind = nKind;
    {
        Statement stmt(m_pDB, m_strPath,
                       "select count(*), coalesce(sum(length(结构体数据)), 0) from " + strTable +
                           " where rowid <= ?");
        stmt.Bind(1, LastRowid(nKind));
        stmt.Step();
        stats.nCount = stmt.Int(0);
        stats.nBytes = stmt.Int(1);
    }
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
    static constexpr int64_t kChunkRows = 2048;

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
        if (m_deqRows.empty() && !m_bDone) Fill();
        return m_deqRows.empty() ? nullptr : &m_deqRows.front();
    }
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
        m_stmt.Reset();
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
        if (filter.setKinds.empty() || filter.setKinds.count(kind.nCode) != 0) {
            vecCursors.push_back(std::make_unique<KindCursor>(m_pDB, m_strPath, kind.nCode,
                                                              bPayload, LastRowid(kind.nCode)));
        }
    }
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
        const Message& msg = *pNext->Head();
        if (filter.Wants(msg)) fnVisit(msg);
        pNext->Pop();
    }
}

std::array<std::vector<int64_t>, 5> Recording::Buckets(int64_t nBucketMs) {
    if (nBucketMs <= 0 || kDayMs % nBucketMs != 0) {
        throw Error("bucket of " + std::to_string(nBucketMs) + " ms: it must divide a day");
    }
    // Buckets start at the training's start. A bucket divides a day, so each day's buckets
    // fall at the same clock times: the offset of the start within a bucket, in every bucket.
    const int64_t nOrigin = m_training.Start();
    const int64_t nPhase = ((nOrigin % nBucketMs) + nBucketMs) % nBucketMs;
    std::array<std::map<int64_t, int64_t>, 5> arrCounts;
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
            const int64_t nAt = LocalMs(stmt.Int(0), stmt.Int(1) * nBucketMs - kDayMs + nPhase);
            const int64_t nIndex = std::max<int64_t>(0, (nAt - nOrigin) / nBucketMs);
            arrCounts[static_cast<size_t>(kind.nCode - 1)][nIndex] += stmt.Int(2);
            nLastIndex = std::max(nLastIndex, nIndex);
        }
    }
    if (nLastIndex >= 1000000) {
        throw Error(m_strPath + ": the recording spans " + std::to_string(nLastIndex) +
                    " buckets; choose a wider bucket");
    }
    std::array<std::vector<int64_t>, 5> arrSeries;
    for (size_t k = 0; k < 5; ++k) {
        arrSeries[k].assign(static_cast<size_t>(nLastIndex + 1), 0);
        for (const auto& [nIndex, nCount] : arrCounts[k])
            arrSeries[k][static_cast<size_t>(nIndex)] = nCount;
    }
    return arrSeries;
}

int64_t Recording::ParseTimePoint(const std::string& strText) const {
    const std::string str = Trim(strText);
    if (!str.empty() && str[0] == '+') {
        char* pEnd = nullptr;
        const double dSeconds = std::strtod(str.c_str() + 1, &pEnd);
        if (pEnd == str.c_str() + 1 || *pEnd != '\0' || !std::isfinite(dSeconds) || dSeconds < 0) {
            throw Error("bad time '" + strText + "': +SECONDS after the start, e.g. +12.5");
        }
        return m_training.Start() + static_cast<int64_t>(std::llround(dSeconds * 1000.0));
    }
    int nH = 0, nM = 0, nS = 0, nMs = 0, nUsed = 0;
    char szFrac[8] = {};
    const int nFields = std::sscanf(str.c_str(), "%2d:%2d%n", &nH, &nM, &nUsed);
    bool bOk = nFields == 2;
    std::string strRest = bOk ? str.substr(static_cast<size_t>(nUsed)) : std::string();
    if (bOk && !strRest.empty()) {
        nUsed = 0;
        bOk = std::sscanf(strRest.c_str(), ":%2d%n", &nS, &nUsed) == 1;
        strRest = bOk ? strRest.substr(static_cast<size_t>(nUsed)) : std::string();
        if (bOk && !strRest.empty()) {
            bOk = strRest[0] == '.' && strRest.size() >= 2 && strRest.size() <= 4 &&
                  std::sscanf(strRest.c_str() + 1, "%3[0-9]", szFrac) == 1 &&
                  std::strlen(szFrac) == strRest.size() - 1;
            if (bOk) {
                std::string strFrac(szFrac);
                strFrac.resize(3, '0');
                nMs = std::stoi(strFrac);
            }
        }
    }
    if (!bOk || nH > 23 || nM > 59 || nS > 59) {
        throw Error("bad time '" + strText + "': HH:MM[:SS[.mmm]] or +SECONDS after the start");
    }
    const int64_t nClock = ((nH * 60 + nM) * 60 + nS) * 1000LL + nMs;
    int64_t nAt = LocalMs(m_training.nStartDate, nClock);
    // A clock time before the start means the next day: the training went past midnight.
    if (nAt < m_training.Start()) nAt += kDayMs;
    return nAt;
}

// ---- list ----

int WriteList(const std::string& strFolder, std::ostream& out) {
    std::error_code ec;
    if (!fs::is_directory(strFolder, ec)) {
        throw Error(strFolder +
                    (fs::exists(strFolder, ec) ? ": not a folder" : ": no such folder"));
    }
    struct Line {
        std::string strName;
        int64_t nStart = 0;
        std::string strText;
        bool bBad = false;
    };
    std::vector<Line> vecLines;
    for (const auto& entry : fs::directory_iterator(strFolder, ec)) {
        if (entry.path().extension() != ".db" || !entry.is_regular_file(ec)) continue;
        Line line;
        line.strName = entry.path().filename().string();
        try {
            Recording rec(entry.path().string());
            const TrainingRow& row = rec.Training();
            std::array<int64_t, 5> arrCounts{};
            int64_t nTotal = 0;
            for (const KindInfo& kind : kKinds) {
                arrCounts[static_cast<size_t>(kind.nCode - 1)] = rec.Count(kind.nCode);
                nTotal += arrCounts[static_cast<size_t>(kind.nCode - 1)];
            }
            char sz[512];
            std::snprintf(
                sz, sizeof sz,
                "%-24s %8lld %6lld  %s  %s  %12s %9lld %8lld %8lld %8lld %8lld %8lld",
                line.strName.c_str(), static_cast<long long>(row.nTrainNo),
                static_cast<long long>(row.nCourseNo),
                DateTime(row.nStartDate, row.nStartMs).c_str(),
                DateTime(row.nEndDate, row.nEndMs).c_str(),
                FormatDuration(row.End() - row.Start()).c_str(), static_cast<long long>(nTotal),
                static_cast<long long>(arrCounts[0]), static_cast<long long>(arrCounts[1]),
                static_cast<long long>(arrCounts[2]), static_cast<long long>(arrCounts[3]),
                static_cast<long long>(arrCounts[4]));
            line.strText = sz;
            line.nStart = row.Start();
        } catch (const Error& e) {
            // The message begins with the path; the list names the file once.
            std::string strWhy = e.what();
            const std::string strPrefix = entry.path().string() + ": ";
            if (strWhy.rfind(strPrefix, 0) == 0) strWhy = strWhy.substr(strPrefix.size());
            char sz[64];
            std::snprintf(sz, sizeof sz, "%-24s ", line.strName.c_str());
            line.strText = sz + ("cannot be read: " + strWhy);
            line.bBad = true;
        }
        vecLines.push_back(std::move(line));
    }
    if (vecLines.empty()) {
        out << "no recordings (*.db) in " << strFolder << "\n";
        CheckStream(out);
        return 0;
    }
    std::sort(vecLines.begin(), vecLines.end(), [](const Line& a, const Line& b) {
        if (a.bBad != b.bBad) return !a.bBad;
        if (a.nStart != b.nStart) return a.nStart < b.nStart;
        return a.strName < b.strName;
    });
    char szHeader[512];
    std::snprintf(szHeader, sizeof szHeader,
                  "%-24s %8s %6s  %-23s  %-23s  %12s %9s %8s %8s %8s %8s %8s", "FILE", "TRAINING",
                  "COURSE", "START", "END", "DURATION", "MESSAGES", "TCP-IN", "UDP-IN", "TCP-OUT",
                  "UDP-OUT", "UDP-VIEW");
    out << szHeader << "\n";
    int nBad = 0;
    for (const Line& line : vecLines) {
        out << line.strText << "\n";
        nBad += line.bBad ? 1 : 0;
    }
    CheckStream(out);
    return nBad;
}

// ---- info ----

void WriteInfo(Recording& rec, std::ostream& out, size_t nTopCommands) {
    const TrainingRow& row = rec.Training();
    out << "file       " << rec.Path() << "\n";
    out << "format     the six tables of a recording"
        << (rec.ExactSchema() ? ", as the recorder creates them"
                              : " (table texts differ from the recorder's)")
        << "\n";
    out << "training   " << row.nTrainNo << ", course " << row.nCourseNo << "\n";
    out << "start      " << DateTime(row.nStartDate, row.nStartMs) << "\n";
    out << "end        " << DateTime(row.nEndDate, row.nEndMs) << "  (duration "
        << FormatDuration(row.End() - row.Start()) << ")\n";
    out << "systems   ";
    for (size_t i = 0; i < kSystems.size(); ++i) {
        const std::string& strIDs = row.arrSystemIDs[i];
        out << " " << kSystems[i].szName << " [" << strIDs << "]";
    }
    out << "\n\n";
    char sz[512];
    std::snprintf(sz, sizeof sz, "%-10s %10s %12s  %-12s  %-12s  %s", "KIND", "MESSAGES", "BYTES",
                  "FIRST", "LAST", "TOP COMMANDS (count)");
    out << sz << "\n";
    int64_t nMessages = 0, nBytes = 0;
    for (const KindInfo& kind : kKinds) {
        const KindStats stats = rec.Stats(kind.nCode, nTopCommands);
        nMessages += stats.nCount;
        nBytes += stats.nBytes;
        std::string strTop;
        for (const auto& [nCommand, nCount] : stats.vecTopCommands) {
            strTop += (strTop.empty() ? "" : "  ") + FormatCommand(nCommand) + " (" +
                      std::to_string(nCount) + ")";
        }
        std::snprintf(sz, sizeof sz, "%-10s %10lld %12lld  %-12s  %-12s  %s", kind.szName,
                      static_cast<long long>(stats.nCount), static_cast<long long>(stats.nBytes),
                      stats.first ? TimeOn(*stats.first, row.nStartDate).c_str() : "-",
                      stats.last ? TimeOn(*stats.last, row.nStartDate).c_str() : "-",
                      strTop.c_str());
        out << sz << "\n";
    }
    std::snprintf(sz, sizeof sz, "%-10s %10lld %12lld", "total", static_cast<long long>(nMessages),
                  static_cast<long long>(nBytes));
    out << sz << "\n";
    CheckStream(out);
}

void WriteInfoJson(Recording& rec, std::ostream& out, size_t nTopCommands) {
    using json = nlohmann::ordered_json;
    const TrainingRow& row = rec.Training();
    auto point = [](int64_t nDate, int64_t nTimeMs) {
        return json{{"date", nDate}, {"time_ms", nTimeMs}, {"text", DateTime(nDate, nTimeMs)}};
    };
    json systems = json::object();
    for (size_t i = 0; i < kSystems.size(); ++i) {
        const auto ids = ParseIdList(row.arrSystemIDs[i]);
        systems[kSystems[i].szColumn] = ids ? json(*ids) : json(row.arrSystemIDs[i]);
    }
    json kinds = json::array();
    int64_t nMessages = 0, nBytes = 0;
    for (const KindInfo& kind : kKinds) {
        const KindStats stats = rec.Stats(kind.nCode, nTopCommands);
        nMessages += stats.nCount;
        nBytes += stats.nBytes;
        json top = json::array();
        for (const auto& [nCommand, nCount] : stats.vecTopCommands) {
            top.push_back(
                {{"command", nCommand}, {"hex", FormatCommand(nCommand)}, {"count", nCount}});
        }
        kinds.push_back(
            {{"kind", kind.nCode},
             {"name", kind.szName},
             {"table", kind.szTable},
             {"messages", stats.nCount},
             {"bytes", stats.nBytes},
             {"first", stats.first ? point(stats.first->nDate, stats.first->nTimeMs) : json()},
             {"last", stats.last ? point(stats.last->nDate, stats.last->nTimeMs) : json()},
             {"top_commands", top}});
    }
    json doc = {{"file", rec.Path()},
                {"exact_schema", rec.ExactSchema()},
                {"training",
                 {{"training_no", row.nTrainNo},
                  {"course_no", row.nCourseNo},
                  {"start", point(row.nStartDate, row.nStartMs)},
                  {"end", point(row.nEndDate, row.nEndMs)},
                  {"duration_ms", row.End() - row.Start()},
                  {"systems", systems}}},
                {"kinds", kinds},
                {"messages", nMessages},
                {"bytes", nBytes}};
    out << doc.dump(2) << "\n";
    CheckStream(out);
}

// ---- export ----

ExportFormat ParseExportFormat(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    if (str == "csv") return ExportFormat::Csv;
    if (str == "jsonl" || str == "json" || str == "ndjson") return ExportFormat::JsonLines;
    throw Error("unknown format '" + strText + "': csv or jsonl");
}

int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out) {
    if (format == ExportFormat::Csv)
        out << "date,time,time_ms,kind,kind_name,command,length,payload\n";
    int64_t nWritten = 0;
    std::string strLine;
    rec.ForEach(filter, [&](const Message& msg) {
        const std::string strHex = Hex(msg.strPayload);
        if (format == ExportFormat::Csv) {
            strLine = std::to_string(msg.nDate) + "," + FormatTime(msg.nTimeMs) + "," +
                      std::to_string(msg.nTimeMs) + "," + std::to_string(msg.nKind) + "," +
                      Kind(msg.nKind).szName + "," + std::to_string(msg.nCommand) + "," +
                      std::to_string(msg.strPayload.size()) + "," + strHex + "\n";
        } else {
            nlohmann::ordered_json line = {{"date", msg.nDate},
                                           {"time", FormatTime(msg.nTimeMs)},
                                           {"time_ms", msg.nTimeMs},
                                           {"kind", msg.nKind},
                                           {"kind_name", Kind(msg.nKind).szName},
                                           {"command", msg.nCommand},
                                           {"length", msg.strPayload.size()},
                                           {"payload", strHex}};
            strLine = line.dump() + "\n";
        }
        out << strLine;
        if (!out) throw Error("writing the export failed");
        ++nWritten;
    });
    out.flush();
    CheckStream(out);
    return nWritten;
}

// ---- plot ----

namespace {

const char* const kColours[5] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};

// A round step for an axis that has to cover nSpan in about nTicks steps.
double NiceStep(double dSpan, int nTicks) {
    const double dRaw = dSpan / nTicks;
    const double dMag = std::pow(10.0, std::floor(std::log10(dRaw)));
    for (double d : {1.0, 2.0, 5.0, 10.0}) {
        if (d * dMag >= dRaw) return d * dMag;
    }
    return 10.0 * dMag;
}

std::string Num(double d) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", d);
    return sz;
}

}  // namespace

void WritePlot(Recording& rec, const PlotOptions& options, std::ostream& out) {
    const TrainingRow& row = rec.Training();
    int64_t nBucketMs = options.nBucketMs;
    if (nBucketMs == 0) {
        // One second, or the first clock-friendly width that keeps about 1200 points a line.
        const int64_t nSpan = std::max<int64_t>(row.End() - row.Start(), 0);
        nBucketMs = 1000;
        for (int64_t n : {1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000,
                          900000, 1800000, 3600000}) {
            nBucketMs = n;
            if (nSpan / n <= 1200) break;
        }
    }
    const auto arrSeries = rec.Buckets(nBucketMs);
    const size_t nBuckets = arrSeries[0].size();
    const double dPerSecond = 1000.0 / static_cast<double>(nBucketMs);
    std::vector<int> vecKinds;
    double dMaxRate = 0.0;
    for (const KindInfo& kind : kKinds) {
        if (!options.setKinds.empty() && options.setKinds.count(kind.nCode) == 0) continue;
        const auto& vec = arrSeries[static_cast<size_t>(kind.nCode - 1)];
        const int64_t nMax = *std::max_element(vec.begin(), vec.end());
        if (nMax == 0) continue;  // no messages of this kind: no line
        vecKinds.push_back(kind.nCode);
        dMaxRate = std::max(dMaxRate, static_cast<double>(nMax) * dPerSecond);
    }

    const double dWidth = 960, dHeight = 480, dLeft = 80, dRight = 150, dTop = 50, dBottom = 60;
    const double dPlotW = dWidth - dLeft - dRight, dPlotH = dHeight - dTop - dBottom;
    const double dYStep = NiceStep(std::max(dMaxRate, 1.0), 5);
    const double dYMax = std::ceil(std::max(dMaxRate, 1.0) / dYStep) * dYStep;
    const double dXMaxS = static_cast<double>(std::max<size_t>(nBuckets, 2) - 1) *
                          static_cast<double>(nBucketMs) / 1000.0;
    auto x = [&](double dSeconds) { return dLeft + dPlotW * dSeconds / dXMaxS; };
    auto y = [&](double dRate) { return dTop + dPlotH * (1.0 - dRate / dYMax); };

    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << dWidth << "\" height=\""
        << dHeight << "\" viewBox=\"0 0 " << dWidth << " " << dHeight
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg << "<text x=\"" << dLeft << "\" y=\"24\" font-size=\"15\">"
        << XmlEscape("Training " + std::to_string(row.nTrainNo) + ", course " +
                     std::to_string(row.nCourseNo) + ": messages per second, from " +
                     DateTime(row.nStartDate, row.nStartMs))
        << "</text>\n";
    if (nBucketMs != 1000) {
        svg << "<text x=\"" << dLeft << "\" y=\"40\" fill=\"#555\">"
            << "averaged over " << nBucketMs / 1000 << " s</text>\n";
    }
    // Axes with their grid.
    svg << "<g class=\"axes\" stroke=\"#ccc\">\n";
    for (double d = 0; d <= dYMax + dYStep / 2; d += dYStep) {
        svg << "<line x1=\"" << dLeft << "\" y1=\"" << Num(y(d)) << "\" x2=\"" << dLeft + dPlotW
            << "\" y2=\"" << Num(y(d)) << "\"/>\n";
    }
    const double dXStep = std::max(1.0, NiceStep(dXMaxS, 8));  // labels in whole seconds
    for (double d = 0; d <= dXMaxS + dXStep / 2; d += dXStep) {
        svg << "<line x1=\"" << Num(x(d)) << "\" y1=\"" << dTop << "\" x2=\"" << Num(x(d))
            << "\" y2=\"" << dTop + dPlotH << "\"/>\n";
    }
    svg << "</g>\n<g class=\"labels\" fill=\"#333\">\n";
    for (double d = 0; d <= dYMax + dYStep / 2; d += dYStep) {
        svg << "<text x=\"" << dLeft - 8 << "\" y=\"" << Num(y(d) + 4) << "\" text-anchor=\"end\">"
            << (dYStep >= 1 ? std::to_string(std::llround(d)) : Num(d)) << "</text>\n";
    }
    for (double d = 0; d <= dXMaxS + dXStep / 2; d += dXStep) {
        const auto nMs = static_cast<int64_t>(std::llround(d * 1000));
        std::string strLabel = FormatDuration(nMs);
        strLabel = strLabel.substr(0, strLabel.size() - 4);  // whole seconds
        svg << "<text x=\"" << Num(x(d)) << "\" y=\"" << dTop + dPlotH + 18
            << "\" text-anchor=\"middle\">" << strLabel << "</text>\n";
    }
    svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dHeight - 14
        << "\" text-anchor=\"middle\">time since the start (h:mm:ss)</text>\n"
        << "<text transform=\"translate(20 " << dTop + dPlotH / 2
        << ") rotate(-90)\" text-anchor=\"middle\">messages per second</text>\n</g>\n";
    // One line per kind, and its legend entry.
    for (size_t i = 0; i < vecKinds.size(); ++i) {
        const KindInfo& kind = Kind(vecKinds[i]);
        const auto& vec = arrSeries[static_cast<size_t>(kind.nCode - 1)];
        svg << "<polyline class=\"rate\" data-kind=\"" << kind.szName
            << "\" fill=\"none\" stroke=\"" << kColours[kind.nCode - 1]
            << "\" stroke-width=\"1.5\" points=\"";
        for (size_t b = 0; b < vec.size(); ++b) {
            const double dSeconds =
                static_cast<double>(b) * static_cast<double>(nBucketMs) / 1000.0;
            svg << (b == 0 ? "" : " ") << Num(x(dSeconds)) << ","
                << Num(y(static_cast<double>(vec[b]) * dPerSecond));
        }
        if (vec.size() == 1)
            svg << " " << Num(x(dXMaxS)) << "," << Num(y(static_cast<double>(vec[0]) * dPerSecond));
        svg << "\"/>\n";
        const double dLegendY = dTop + 10 + 22.0 * static_cast<double>(i);
        svg << "<line x1=\"" << dLeft + dPlotW + 16 << "\" y1=\"" << dLegendY << "\" x2=\""
            << dLeft + dPlotW + 40 << "\" y2=\"" << dLegendY << "\" stroke=\""
            << kColours[kind.nCode - 1] << "\" stroke-width=\"3\"/>\n"
            << "<text x=\"" << dLeft + dPlotW + 46 << "\" y=\"" << dLegendY + 4 << "\">"
            << kind.szLabel << "</text>\n";
    }
    if (vecKinds.empty()) {
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dTop + dPlotH / 2
            << "\" text-anchor=\"middle\">no messages</text>\n";
    }
    svg << "</svg>\n";
    out << svg.str();
    CheckStream(out);
}

}  // namespace drtool
