#include "read/recording.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

#include "record_tables.h"

namespace drtool {

namespace fs = std::filesystem;

namespace {

namespace rt = record_tables;

constexpr int64_t kDayMs = 86400000;

// The columns of a message's stamp, in the order the readers take them.
const std::string kStamp =
    std::string(rt::kTime) + ", " + rt::kCommand + ", " + rt::kDate;  // 存储时间, 命令号, 记录日期

// A table's columns, as a select names them.
std::string ColumnList(const TableFormat& table) {
    std::string str;
    for (const char* szColumn : table.vecColumns)
        str += (str.empty() ? "" : ", ") + std::string(szColumn);
    return str;
}

const std::array<KindInfo, 5> kKinds = {{
    {1, "tcp-in", "TCP input", record_tables::kMessages[0]},
    {2, "udp-in", "UDP input", record_tables::kMessages[1]},
    {3, "tcp-out", "TCP output", record_tables::kMessages[2]},
    {4, "udp-out", "UDP output", record_tables::kMessages[3]},
    {5, "udp-view", "UDP visual", record_tables::kMessages[4]},
}};

const std::array<SystemInfo, 5> kSystems = {{
    {100, "XD", "XDSysID"},
    {110, "DD", "DDSysID"},
    {120, "HD", "HDSysID"},
    {500, "view", "ViewSysID"},
    {600, "instructor", "TeachSysID"},
}};

}  // namespace

const char* const kTrainingTable = record_tables::kTraining;

const std::vector<TableFormat>& Tables() {
    static const std::vector<TableFormat> s_vecFormat = [] {
        std::vector<TableFormat> vec = {{rt::kTraining,
                                         {rt::kTrainNo, rt::kCourseNo, rt::kStartDate, rt::kEndDate,
                                          rt::kStartTime, rt::kEndTime},
                                         rt::kCreateSQL[0]}};
        for (const SystemInfo& sys : kSystems) vec[0].vecColumns.push_back(sys.szColumn);
        for (size_t i = 0; i < 5; ++i) {
            vec.push_back({rt::kMessages[i],
                           {rt::kTime, rt::kCommand, rt::kDate, rt::kPayload},
                           rt::kCreateSQL[i + 1]});
        }
        return vec;
    }();
    return s_vecFormat;
}

std::string Quoted(const std::string& strName) {
    return "\"" + strName + "\"";
}

namespace {

// How the file falls short of what its header gives, in words; nullopt when it does not.
std::optional<std::string> Truncation(const std::string& strPath) {
    const auto cut = FindCut(strPath);
    if (!cut) return std::nullopt;
    return "truncated: " + cut->Text();
}

// A failure of SQLite on this file, told in the terms of a recording.
[[noreturn]] void Fail(const std::string& strPath, sqlite3* pDB, int nRet) {
    const std::string strSQLite = pDB != nullptr ? sqlite3_errmsg(pDB) : sqlite3_errstr(nRet);
    switch (nRet & 0xFF) {
        case SQLITE_NOTADB:
            throw NotSQLite(strPath + ": not an SQLite database, so not a recording");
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

// Every failure of SQLite on the recording goes through Fail.
Failure OnFile(const std::string& strPath) {
    return [strPath](sqlite3* pDB, int nRet) { Fail(strPath, pDB, nRet); };
}

// A stored integer of the file: an integer from nLow to nHigh, or the file is refused.
int64_t Stored(Statement& stmt, const std::string& strPath, int nCol, const std::string& strWhere,
               int64_t nLow, int64_t nHigh) {
    const int nType = stmt.Type(nCol);
    const int64_t n = stmt.Int(nCol);
    if (nType == SQLITE_INTEGER && n >= nLow && n <= nHigh) return n;
    const char* szName = stmt.ColumnName(nCol);
    const std::string strValue = nType == SQLITE_INTEGER ? std::to_string(n)
                                 : nType == SQLITE_NULL  ? std::string("no value")
                                                         : std::string("a non-integer");
    throw Error(strPath + ": " + strWhere + ": " + (szName != nullptr ? szName : "?") + " holds " +
                strValue + ", outside " + std::to_string(nLow) + " to " + std::to_string(nHigh));
}

// The ranges of what the recorder stores: dates YYYYMMDD, times in milliseconds since midnight
// (a leap second included). Values outside them would overflow the time axis.
constexpr int64_t kFirstDate = 10101, kLastDate = 99991231;
constexpr int64_t kLastTimeMs = kDayMs + 999;

// A date as the recorder stores it, YYYYMMDD: what the quick reads take without a second look.
bool PlainDate(int64_t nDate) {
    const int64_t nMonth = nDate / 100 % 100, nDay = nDate % 100;
    return nDate >= kFirstDate && nDate <= kLastDate && nMonth >= 1 && nMonth <= 12 && nDay >= 1 &&
           nDay <= 31;
}

int64_t StoredDate(Statement& stmt, const std::string& strPath, int nCol,
                   const std::string& strWhere) {
    const int64_t nDate = Stored(stmt, strPath, nCol, strWhere, kFirstDate, kLastDate);
    if (nDate / 100 % 100 < 1 || nDate / 100 % 100 > 12 || nDate % 100 < 1 || nDate % 100 > 31) {
        throw Error(strPath + ": " + strWhere + ": " + std::to_string(nDate) +
                    " is not a date (YYYYMMDD)");
    }
    return nDate;
}

// The row of a message table that a message came from, for messages about it.
std::string RowOf(int nKind, int64_t nRowid) {
    return std::string("table ") + kKinds[static_cast<size_t>(nKind - 1)].szTable + " row " +
           std::to_string(nRowid);
}

std::string Errno(const std::string& strPath, int nErrno) {
    switch (nErrno) {
        case ENOENT:
        case ENOTDIR:
            return strPath + ": no such file";
        case ELOOP:
            return strPath + ": a loop of symbolic links, not a recording";
        case ENAMETOOLONG:
            return strPath + ": the path is too long to open";
        default:
            return strPath + ": cannot be read: " + std::strerror(nErrno);
    }
}

const char* FileType(mode_t nMode) {
    if (S_ISFIFO(nMode)) return "a FIFO";
    if (S_ISCHR(nMode)) return "a character device";
    if (S_ISBLK(nMode)) return "a block device";
    if (S_ISSOCK(nMode)) return "a socket";
    return "not a regular file";
}

// Copies what nFd holds, from its start, into a new file of the private folder.
void CopyInto(int nFd, const std::string& strPath, const std::string& strTo) {
    const int nOut = ::open(strTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (nOut < 0) throw Error(strPath + ": cannot make a private copy: " + std::strerror(errno));
    std::vector<char> vecBuffer(1 << 16);
    off_t nAt = 0;
    for (;;) {
        const ssize_t n = ::pread(nFd, vecBuffer.data(), vecBuffer.size(), nAt);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && ::write(nOut, vecBuffer.data(), static_cast<size_t>(n)) != n)) {
            const int nErrno = errno;
            ::close(nOut);
            throw Error(strPath + ": cannot make a private copy: " + std::strerror(nErrno));
        }
        if (n == 0) break;
        nAt += n;
    }
    ::close(nOut);
}

// Paths from this length on go past SQLite's limit (512 bytes, with "-journal" added).
constexpr size_t kLongPath = 400;

// The default VFS, but taking a path as it is given: a long path is opened as
// /proc/self/fd/N/name, which the default VFS would resolve back into the long path.
const char* ShortNameVfs() {
    static const char* const s_szName = [] {
        static sqlite3_vfs s_vfs = *sqlite3_vfs_find(nullptr);
        s_vfs.zName = "drtool-short-name";
        s_vfs.pNext = nullptr;
        s_vfs.xFullPathname = [](sqlite3_vfs*, const char* szName, int nOut, char* szOut) {
            const size_t n = std::strlen(szName);
            if (szName[0] != '/' || n + 1 > static_cast<size_t>(nOut)) return SQLITE_CANTOPEN;
            std::memcpy(szOut, szName, n + 1);
            return SQLITE_OK;
        };
        sqlite3_vfs_register(&s_vfs, 0);
        return s_vfs.zName;
    }();
    return s_szName;
}

}  // namespace

std::string SqliteName(const std::string& strPath, int& nDirFd, const char*& szVfs) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(strPath, ec);
    if (ec || absolute.string().size() < kLongPath) return strPath;
    // Beyond SQLite's path limit: reach the file through a short name for its folder.
    char* szReal = ::realpath(strPath.c_str(), nullptr);
    if (szReal == nullptr) throw Error(Errno(strPath, errno));
    const fs::path real(szReal);
    std::free(szReal);
    nDirFd = ::open(real.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (nDirFd < 0) throw Error(Errno(strPath, errno));
    szVfs = ShortNameVfs();
    return "/proc/self/fd/" + std::to_string(nDirFd) + "/" + real.filename().string();
}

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

int KindFromText(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    for (const KindInfo& kind : kKinds) {
        if (str == kind.szName || str == std::to_string(kind.nCode)) return kind.nCode;
    }
    if (str == "view") return 5;
    throw BadValue("unknown kind '" + strText +
                   "': use 1 to 5 or tcp-in, udp-in, tcp-out, udp-out, udp-view");
}

int CommandFromText(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    int64_t n = 0;
    const bool bHex = str.rfind("0x", 0) == 0;
    if (bHex ? !ParseInt64(str.substr(2), n, 16) || str.size() == 2 : !ParseInt64(str, n)) {
        throw BadValue("bad command number '" + strText + "': use decimal or 0x hex");
    }
    if (bHex && n >= 0 && n <= 0xFFFF) return static_cast<int16_t>(static_cast<uint16_t>(n));
    if (!bHex && n >= -32768 && n <= 32767) return static_cast<int>(n);
    throw BadValue("command number '" + strText +
                   "' out of range: -32768 to 32767, or 0x0000 to 0xFFFF");
}

int64_t LocalMs(int64_t nDate, int64_t nTimeMs) {
    const int64_t nMonth = nDate / 100 % 100, nDay = nDate % 100;
    if (nDate >= 10000 && nMonth >= 1 && nMonth <= 12 && nDay >= 1 && nDay <= 31) {
        // Days since 1970-01-01 of the proleptic Gregorian calendar, counted in eras of 400
        // years from 1 March, so that a leap day ends its year: the count timegm gives,
        // without its cost on every message of a merge. Linear in the day, as timegm is for a
        // day past the month's end (31 February is 3 March).
        const int64_t nYear = nDate / 10000 - (nMonth <= 2 ? 1 : 0);
        const int64_t nEra = nYear / 400;  // a year from 0: never negative
        const int64_t nOfEra = nYear - nEra * 400;
        const int64_t nOfYear = (153 * (nMonth > 2 ? nMonth - 3 : nMonth + 9) + 2) / 5 + nDay - 1;
        const int64_t nOfEraDays = nOfEra * 365 + nOfEra / 4 - nOfEra / 100 + nOfYear;
        return (nEra * 146097 + nOfEraDays - 719468) * kDayMs + nTimeMs;
    }
    tm day{};
    day.tm_year = static_cast<int>(nDate / 10000) - 1900;
    day.tm_mon = static_cast<int>(nDate / 100 % 100) - 1;
    day.tm_mday = static_cast<int>(nDate % 100);
    // timegm reads the fields as they are, with no time zone: a plain count of days.
    return static_cast<int64_t>(timegm(&day)) * 1000 + nTimeMs;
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

bool Filter::Wants(const Message& msg, int64_t nAt) const {
    if (!setKinds.empty() && setKinds.count(msg.nKind) == 0) return false;
    if (!setCommands.empty() && setCommands.count(msg.nCommand) == 0) return false;
    if (nFrom && nAt < *nFrom) return false;
    if (nUntil && nAt > *nUntil) return false;
    return true;
}

// ---- the recording ----

Recording::Recording(const std::string& strPath, const OpenOptions& options) : m_strPath(strPath) {
    try {
        Open(options);
    } catch (...) {
        Close();
        throw;
    }
}

Recording::~Recording() {
    Close();
}

void Recording::Close() {
    // The check beside reads the file, and perhaps the private copy removed below.
    if (m_check.valid()) m_check.wait();
    m_pConn.reset();
    if (m_nDirFd >= 0) ::close(m_nDirFd);
    m_nDirFd = -1;
    if (!m_strPrivateDir.empty()) {
        std::error_code ec;
        fs::remove_all(m_strPrivateDir, ec);
        m_strPrivateDir.clear();
    }
}

void Recording::Warn(const OpenOptions& options, Warning warning) {
    if (options.fnWarn) options.fnWarn(warning);
    m_vecWarnings.push_back(std::move(warning));
}

void RequireRegularFile(const std::string& strPath) {
    // Only a regular file is opened: a FIFO or a device would block open(2) or never end.
    struct stat st {};
    if (::stat(strPath.c_str(), &st) != 0) throw Error(Errno(strPath, errno));
    if (S_ISDIR(st.st_mode)) {
        throw Error(strPath + ": a folder, not a recording (list shows the recordings in it)");
    }
    if (!S_ISREG(st.st_mode)) {
        throw Error(strPath + ": " + FileType(st.st_mode) +
                    ", not a recording (only regular files are read)");
    }
    // SQLite opens a journal beside the file to see whether it is hot: it must be a file too.
    for (const char* szBeside : {"-journal", "-wal"}) {
        struct stat stBeside {};
        if (::stat((strPath + szBeside).c_str(), &stBeside) == 0 && !S_ISREG(stBeside.st_mode)) {
            throw Error(strPath + ": beside it, " + FileType(stBeside.st_mode) + " named " +
                        fs::path(strPath + szBeside).filename().string() +
                        " stands where SQLite looks for its journal");
        }
    }
}

std::string ReadBoundedFile(const std::string& strPath, const char* szWhat, size_t nMaxBytes) {
    // Opened without blocking, so that a FIFO cannot stall the open before fstat sees it.
    const int nFd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFd < 0)
        throw Error("cannot read the " + std::string(szWhat) + " " + Errno(strPath, errno));
    struct Closer {
        int nFd;
        ~Closer() { ::close(nFd); }
    } closer{nFd};
    struct stat st {};
    if (::fstat(nFd, &st) != 0) {
        throw Error("cannot read the " + std::string(szWhat) + " " + Errno(strPath, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw Error("cannot read the " + std::string(szWhat) + " " + strPath + ": " +
                    FileType(st.st_mode) + ", not a regular file");
    }
    auto tooLarge = [&] {
        return Error("cannot read the " + std::string(szWhat) + " " + strPath + ": larger than " +
                     std::to_string(nMaxBytes >> 20) + " MiB");
    };
    if (static_cast<uint64_t>(st.st_size) > nMaxBytes) throw tooLarge();
    std::string strText;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(nFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw Error("cannot read the " + std::string(szWhat) + " " + Errno(strPath, errno));
        if (n == 0) break;
        // The file may grow while it is read: the bound holds for what is read, too.
        if (strText.size() + static_cast<size_t>(n) > nMaxBytes) throw tooLarge();
        strText.append(buf, static_cast<size_t>(n));
    }
    return strText;
}

bool InWalMode(const std::string& strPath) {
    return FileHeader::Read(strPath).Wal();
}

void Recording::Open(const OpenOptions& options) {
    const std::string& strPath = m_strPath;
    RequireRegularFile(strPath);
    struct stat st {};
    // Without blocking, should the name have become a FIFO since.
    const int nFd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFd < 0) throw Error(Errno(strPath, errno));
    std::string strOpen = strPath;
    const char* szVfs = nullptr;
    try {
        if (::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
            throw Error(strPath + ": " + FileType(st.st_mode) +
                        ", not a recording (only regular files are read)");
        }
        m_id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        if (st.st_size == 0) throw Error(strPath + ": empty file, not a recording");
        const FileHeader header = FileHeader::Read(nFd);
        const bool bHeader = header.Whole() && header.Magic();
        if (bHeader) {
            const uint32_t nEncoding = header.TextEncoding();
            if (nEncoding == 2 || nEncoding == 3) {
                throw Error(strPath + ": an SQLite database in " +
                            (nEncoding == 2 ? "UTF-16le" : "UTF-16be") +
                            " text encoding; a recording is UTF-8, as the recorder writes it");
            }
        }
        const bool bWalMode = bHeader && header.Wal();
        struct stat stBeside {};
        const bool bWalBeside = ::stat((strPath + "-wal").c_str(), &stBeside) == 0;
        if (bWalMode || (bHeader && bWalBeside)) {
            // WAL mode, which the recorder never uses: SQLite would create -wal and -shm files
            // beside it even to read; and a -wal beside a file in rollback mode makes SQLite
            // open it, with a -shm beside it. Read a private copy of the file and of its -wal.
            std::string strTemplate = (fs::temp_directory_path() / "drtool-XXXXXX").string();
            if (::mkdtemp(strTemplate.data()) == nullptr) {
                throw Error(strPath + ": in WAL mode, and a private copy cannot be made: " +
                            std::strerror(errno));
            }
            m_strPrivateDir = strTemplate;
            strOpen = m_strPrivateDir + "/recording.db";
            CopyInto(nFd, strPath, strOpen);
            const int nWal =
                ::open((strPath + "-wal").c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (nWal >= 0) {
                struct stat stWal {};
                try {
                    if (::fstat(nWal, &stWal) == 0 && S_ISREG(stWal.st_mode)) {
                        CopyInto(nWal, strPath, strOpen + "-wal");
                    }
                } catch (...) {
                    ::close(nWal);
                    throw;
                }
                ::close(nWal);
            }
            Warn(options, {strPath +
                           (bWalMode ? ": in WAL mode (not the recorder's)"
                                     : ": a -wal lies beside it (not the recorder's)") +
                           ", read from a private copy"});
        } else {
            strOpen = SqliteName(strPath, m_nDirFd, szVfs);
        }
    } catch (...) {
        ::close(nFd);
        throw;
    }
    ::close(nFd);

    // A recording is read by one thread at a time: SQLite need not lock the connection on
    // every call, which each column of each row would otherwise pay.
    m_pConn = std::make_unique<Connection>(strOpen, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                           OnFile(strPath), szVfs);
    // One read transaction: no writer changes the file while it is checked.
    if (sqlite3_exec(DB(), "begin", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(strPath, DB(), sqlite3_errcode(DB()));
    }
    m_strOpened = strOpen;
    Check(options);
    if (options.bCheckBeside) StartCheckBeside(strOpen, szVfs);
    try {
        ReadTraining();
    } catch (const Error&) {
        // The open that waits for the check tells damage before what the training row shows.
        AwaitCheck();
        throw;
    }
    sqlite3_exec(DB(), "commit", nullptr, nullptr, nullptr);
}

namespace {

// What SQLite's quick_check finds wrong, the first three findings; empty when it finds none.
std::string QuickCheckProblems(const Connection& conn) {
    Statement check(conn, "pragma quick_check(3)");
    std::string strProblems;
    while (check.Step()) {
        const std::string strLine = check.Text(0);
        if (strLine != "ok") strProblems += (strProblems.empty() ? "" : "; ") + strLine;
    }
    return strProblems;
}

std::string Damaged(const std::string& strPath, const std::string& strProblems) {
    return strPath + ": damaged: SQLite's quick_check finds " + strProblems;
}

}  // namespace

void Recording::StartCheckBeside(const std::string& strOpen, const char* szVfs) {
    // A connection of its own: a connection is used by one thread at a time.
    m_check = std::async(std::launch::async, [strOpen, strPath = m_strPath, szVfs] {
        const Connection conn(strOpen, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, OnFile(strPath),
                              szVfs);
        return QuickCheckProblems(conn);
    });
}

void Recording::AwaitCheck() {
    if (m_check.valid()) {
        try {
            const std::string strProblems = m_check.get();
            if (!strProblems.empty()) m_strCheckError = Damaged(m_strPath, strProblems);
        } catch (const std::exception& e) {
            m_strCheckError = e.what();
        }
    }
    if (!m_strCheckError.empty()) throw Error(m_strCheckError);
}

void Recording::Check(const OpenOptions& options) {
    std::map<std::string, std::string> mapTables;  // name -> table text
    std::map<std::string, std::string> mapExtras;  // index or trigger -> its table
    {
        Statement stmt(*m_pConn, "select type, name, tbl_name, sql from sqlite_master");
        while (stmt.Step()) {
            const std::string strType = stmt.Text(0);
            if (strType == "table") {
                mapTables[stmt.Text(1)] = stmt.Text(3);
            } else if (strType == "index" || strType == "trigger") {
                mapExtras[strType + " " + stmt.Text(1)] = stmt.Text(2);
            }
        }
    }
    // The read lock is held now: the file's size is not moving.
    if (const auto strCut = Truncation(m_strOpened)) throw Error(m_strPath + ": " + *strCut);
    std::string strMissing;
    for (const TableFormat& table : Tables()) {
        if (mapTables.count(table.szName) == 0) {
            strMissing += std::string(strMissing.empty() ? "" : ", ") + table.szName;
        }
    }
    if (mapTables.empty()) {
        throw OtherDatabase(m_strPath + ": not a recording: an SQLite database without any table");
    }
    if (!strMissing.empty()) {
        throw OtherDatabase(
            m_strPath + ": not a recording: an SQLite database without the tables " + strMissing);
    }
    m_bExactSchema = true;
    for (const TableFormat& table : Tables()) {
        std::set<std::string> setColumns;  // lower case: SQLite's names ignore ASCII case
        Statement stmt(*m_pConn, "select name from pragma_table_info(?)");
        stmt.Bind(1, std::string(table.szName));
        while (stmt.Step()) setColumns.insert(Lower(stmt.Text(0)));
        for (const char* szColumn : table.vecColumns) {
            if (setColumns.count(Lower(szColumn)) == 0) {
                throw Error(m_strPath + ": not a recording: table " + table.szName +
                            " has no column " + szColumn);
            }
        }
        if (mapTables[table.szName] != table.szSQL) {
            if (!options.bLenient) {
                throw NotAsRecorded(m_strPath +
                                    ": not as the recorder writes it: the text of table " +
                                    table.szName + " differs");
            }
            Warn(options, {m_strPath + ": the text of table " + table.szName +
                               " differs from the recorder's",
                           "read"});
            m_bExactSchema = false;
        }
        // Rows are read by their rowid, under a name that no column of the table has.
        if (table.szName == std::string(kTrainingTable)) continue;
        std::string& strRowid = m_arrRowidName[&table - &Tables()[1]];
        for (const char* szName : {"rowid", "_rowid_", "oid"}) {
            if (setColumns.count(szName) == 0) {
                strRowid = szName;
                break;
            }
        }
        if (strRowid.empty() ||
            !Statement(DB(), "select " + strRowid + " from " + Quoted(table.szName), std::nothrow)
                 .Prepared()) {
            throw Error(m_strPath + ": not a recording: table " + table.szName +
                        " has no rowid to read its rows by in order");
        }
    }
    for (const auto& [strExtra, strTable] : mapExtras) {
        const std::string strOn = Lower(strTable);
        const bool bOurs = std::any_of(Tables().begin(), Tables().end(), [&](const TableFormat& t) {
            return strOn == Lower(t.szName);
        });
        if (!bOurs) continue;
        if (!options.bLenient) {
            throw NotAsRecorded(m_strPath + ": not as the recorder writes it: " + strExtra +
                                " on " + strTable);
        }
        // Reads name no index and triggers do not run on reads: the rows are still the table's.
        Warn(options, {m_strPath + ": " + strExtra + " on " + strTable + " is not the recorder's",
                       "ignored"});
        m_bExactSchema = false;
    }
    // A damaged page can hide rows from one way of reading and not from another: only an
    // undamaged file gives the counts that SQLite gives.
    if (options.bCheckBeside) return;
    const std::string strProblems = QuickCheckProblems(*m_pConn);
    if (!strProblems.empty()) throw Error(Damaged(m_strPath, strProblems));
}

void Recording::ReadTraining() {
    Statement stmt(*m_pConn, "select " + ColumnList(Tables()[0]) + " from " +
                                 Quoted(kTrainingTable) + " limit 1");
    if (!stmt.Step()) throw Error(m_strPath + ": the recording has no training row");
    const std::string strWhere = std::string("the training row of ") + kTrainingTable;
    m_training.nTrainNo = Stored(stmt, m_strPath, 0, strWhere, INT64_MIN, INT64_MAX);
    m_training.nCourseNo = Stored(stmt, m_strPath, 1, strWhere, INT64_MIN, INT64_MAX);
    m_training.nStartDate = StoredDate(stmt, m_strPath, 2, strWhere);
    m_training.nEndDate = StoredDate(stmt, m_strPath, 3, strWhere);
    m_training.nStartMs = Stored(stmt, m_strPath, 4, strWhere, 0, kLastTimeMs);
    m_training.nEndMs = Stored(stmt, m_strPath, 5, strWhere, 0, kLastTimeMs);
    for (int i = 0; i < 5; ++i) m_training.arrSystemIDs[static_cast<size_t>(i)] = stmt.Bytes(6 + i);
    // The recorder only appends, so the last rowids of this moment bound one consistent view.
    for (const KindInfo& kind : kKinds) {
        Statement last(*m_pConn,
                       "select max(" + RowidName(kind.nCode) + ") from " + Quoted(kind.szTable));
        last.Step();
        auto& nLast = m_arrLastRowid[static_cast<size_t>(kind.nCode - 1)];
        nLast = last.Null(0) ? std::nullopt : std::optional<int64_t>(last.Int(0));
    }
}

std::string Recording::WhereSeenAtOpen(int nKind) const {
    const auto& nLast = m_arrLastRowid[static_cast<size_t>(nKind - 1)];
    return nLast ? " where " + RowidName(nKind) + " <= " + std::to_string(*nLast) : " where 0";
}

int64_t Recording::Count(int nKind) {
    Statement stmt(*m_pConn,
                   "select count(*) from " + Quoted(Kind(nKind).szTable) + WhereSeenAtOpen(nKind));
    stmt.Step();
    return stmt.Int(0);
}

KindStats Recording::Stats(int nKind, size_t nTopCommands) {
    const std::string strTable = Quoted(Kind(nKind).szTable);
    KindStats stats;
    stats.nKind = nKind;
    for (const char* szOrder : {"", " desc"}) {
        Statement stmt(*m_pConn, "select " + RowidName(nKind) + ", " + kStamp + " from " +
                                     strTable + WhereSeenAtOpen(nKind) + " order by " +
                                     RowidName(nKind) + szOrder + " limit 1");
        if (!stmt.Step()) continue;
        const std::string strRow = RowOf(nKind, stmt.Int(0));
        Message msg;
        msg.nKind = nKind;
        msg.nTimeMs = Stored(stmt, m_strPath, 1, strRow, 0, kLastTimeMs);
        msg.nCommand = Stored(stmt, m_strPath, 2, strRow, INT64_MIN, INT64_MAX);
        msg.nDate = StoredDate(stmt, m_strPath, 3, strRow);
        (*szOrder == '\0' ? stats.first : stats.last) = msg;
    }
    // One pass over the table gives the counts of every command, and from them the count and
    // the bytes of the kind: the totals are summed over the groups before the limit applies,
    // and each row carries them, so at least one row is read whenever there are any.
    Statement stmt(*m_pConn,
                   "select c, n, sum(n) over (), coalesce(sum(b) over (), 0) from "
                   "(select " +
                       std::string(rt::kCommand) + " as c, count(*) as n, sum(length(" +
                       rt::kPayload + ")) as b from " + strTable + WhereSeenAtOpen(nKind) +
                       " group by 1) order by n desc, 1 limit max(?, 1)");
    stmt.Bind(1, static_cast<int64_t>(std::min<size_t>(nTopCommands, INT64_MAX)));
    const std::string strWhere = std::string("table ") + Kind(nKind).szTable;
    while (stmt.Step()) {
        stats.nCount = stmt.Int(2);
        stats.nBytes = stmt.Int(3);
        if (stats.vecTopCommands.size() == nTopCommands) break;
        stats.vecTopCommands.emplace_back(
            Stored(stmt, m_strPath, 0, strWhere, INT64_MIN, INT64_MAX), stmt.Int(1));
    }
    return stats;
}

std::vector<Recording::CommandTotal> Recording::CommandTotals(int nKind) {
    Statement stmt(*m_pConn, "select " + std::string(rt::kCommand) + ", count(*) as n, " +
                                 "coalesce(sum(length(" + rt::kPayload + ")), 0) from " +
                                 Quoted(Kind(nKind).szTable) + WhereSeenAtOpen(nKind) +
                                 " group by 1 order by n desc, 1");
    const std::string strWhere = std::string("table ") + Kind(nKind).szTable;
    std::vector<CommandTotal> vec;
    while (stmt.Step()) {
        vec.push_back(
            {Stored(stmt, m_strPath, 0, strWhere, INT64_MIN, INT64_MAX), stmt.Int(1), stmt.Int(2)});
    }
    return vec;
}

// Reads one kind's rows in rowid order, a chunk at a time.
class KindCursor {
  public:
    static constexpr int64_t kChunkRows = 2048;

    // Rows with a rowid up to nLastRowid; none when there is none.
    KindCursor(const Connection& conn, const std::string& strPath, int nKind, bool bPayload,
               const std::string& strRowid, std::optional<int64_t> nLastRowid)
        : m_nKind(nKind),
          m_strPath(strPath),
          m_stmt(conn, "select " + strRowid + ", " + kStamp +
                           (bPayload ? std::string(", ") + rt::kPayload : std::string()) +
                           " from " + Quoted(Kind(nKind).szTable) + " where " + strRowid +
                           " >= ? and " + strRowid + " <= ? order by " + strRowid + " limit ?"),
          m_bPayload(bPayload),
          m_nEndRowid(nLastRowid.value_or(0)),
          m_bDone(!nLastRowid) {}

    // The next message, or nullptr at the end.
    Message* Head() {
        if (m_nHead == m_nRows && !m_bDone) Fill();
        return m_nHead == m_nRows ? nullptr : &m_vecRows[m_nHead];
    }
    void Pop() { ++m_nHead; }
    // The head's point on the time axis, worked out once as its row was read.
    int64_t HeadAt() const { return m_vecAt[m_nHead]; }

  private:
    // The stamp of the current row when every column holds what the recorder stores; false
    // leaves the row to the checks that tell what is wrong.
    bool ReadStamp(Message& msg) {
        sqlite3_stmt* p = m_stmt.Handle();
        if (sqlite3_column_type(p, 1) != SQLITE_INTEGER ||
            sqlite3_column_type(p, 2) != SQLITE_INTEGER ||
            sqlite3_column_type(p, 3) != SQLITE_INTEGER) {
            return false;
        }
        msg.nTimeMs = sqlite3_column_int64(p, 1);
        msg.nCommand = sqlite3_column_int64(p, 2);
        msg.nDate = sqlite3_column_int64(p, 3);
        return msg.nTimeMs >= 0 && msg.nTimeMs <= kLastTimeMs && PlainDate(msg.nDate);
    }

    void Fill() {
        m_stmt.Bind(1, m_nNextRowid);
        m_stmt.Bind(2, m_nEndRowid);
        m_stmt.Bind(3, kChunkRows);
        // The chunk's messages are kept from one chunk to the next, payload buffers and all, so
        // that reading a row allocates nothing once the buffers have grown.
        if (m_vecRows.size() < static_cast<size_t>(kChunkRows)) {
            m_vecRows.resize(static_cast<size_t>(kChunkRows));
            m_vecAt.resize(static_cast<size_t>(kChunkRows));
        }
        m_nHead = m_nRows = 0;
        int64_t nRowid = m_nNextRowid;
        while (m_stmt.Step()) {
            Message& msg = m_vecRows[m_nRows];
            msg.nKind = m_nKind;
            nRowid = m_stmt.Int(0);
            if (!ReadStamp(msg)) {
                const std::string strRow = RowOf(m_nKind, nRowid);
                msg.nTimeMs = Stored(m_stmt, m_strPath, 1, strRow, 0, kLastTimeMs);
                msg.nCommand = Stored(m_stmt, m_strPath, 2, strRow, INT64_MIN, INT64_MAX);
                msg.nDate = StoredDate(m_stmt, m_strPath, 3, strRow);
            }
            if (m_bPayload) {
                const auto* pBytes =
                    static_cast<const char*>(sqlite3_column_blob(m_stmt.Handle(), 4));
                const auto nBytes = static_cast<size_t>(sqlite3_column_bytes(m_stmt.Handle(), 4));
                msg.strPayload.assign(pBytes == nullptr ? "" : pBytes, nBytes);
            }
            m_vecAt[m_nRows] = msg.At();
            ++m_nRows;
        }
        m_stmt.Reset();
        // Rowids may be anything from the least int64 to the greatest.
        if (m_nRows < static_cast<size_t>(kChunkRows) || nRowid >= m_nEndRowid) {
            m_bDone = true;
        } else {
            m_nNextRowid = nRowid + 1;
        }
    }

    int m_nKind;
    const std::string& m_strPath;
    Statement m_stmt;
    bool m_bPayload;
    int64_t m_nEndRowid;
    int64_t m_nNextRowid = INT64_MIN;
    bool m_bDone;
    std::vector<Message> m_vecRows;  // the chunk: rows m_nHead to m_nRows are still to come
    std::vector<int64_t> m_vecAt;    // At() of each of them
    size_t m_nHead = 0, m_nRows = 0;
};

void Recording::ForEach(const Filter& filter, const std::function<void(const Message&)>& fnVisit,
                        bool bPayload) {
    Cursor cursor(*this, filter, bPayload);
    while (const Message* pMsg = cursor.Next()) fnVisit(*pMsg);
}

Recording::Cursor::Cursor(Recording& rec, const Filter& filter, bool bPayload) : m_filter(filter) {
    for (const KindInfo& kind : kKinds) {
        if (filter.setKinds.empty() || filter.setKinds.count(kind.nCode) != 0) {
            m_vecKinds.push_back(std::make_unique<KindCursor>(
                *rec.m_pConn, rec.m_strPath, kind.nCode, bPayload, rec.RowidName(kind.nCode),
                rec.m_arrLastRowid[static_cast<size_t>(kind.nCode - 1)]));
        }
    }
}

Recording::Cursor::~Cursor() = default;
Recording::Cursor::Cursor(Cursor&&) noexcept = default;

const Message* Recording::Cursor::Next() {
    for (;;) {
        if (m_pLast != nullptr) m_pLast->Pop();
        m_pLast = nullptr;
        int64_t nNextAt = 0;
        for (auto& pKind : m_vecKinds) {
            if (pKind->Head() == nullptr) continue;
            // Strictly earlier only: cursors go by kind, so ties go to the lower kind.
            const int64_t nAt = pKind->HeadAt();
            if (m_pLast == nullptr || nAt < nNextAt) {
                m_pLast = pKind.get();
                nNextAt = nAt;
            }
        }
        if (m_pLast == nullptr) return nullptr;
        const Message* pMsg = m_pLast->Head();
        if (m_filter.Wants(*pMsg, nNextAt)) {
            m_nLastAt = nNextAt;
            return pMsg;
        }
    }
}

bool Recording::CountGroups(int nKind, int64_t nGroupMs, int64_t nPhase,
                            const std::function<void(int64_t, int64_t)>& fnGroup) {
    if (nGroupMs <= 0 || kDayMs % nGroupMs != 0 || nPhase < 0 || nPhase >= nGroupMs) {
        throw Error("groups of " + std::to_string(nGroupMs) + " ms from " + std::to_string(nPhase) +
                    ": they must divide a day");
    }
    // A day is added before the division, so that it never meets a negative number. Rows that
    // hold what the recorder never stores are counted apart: the caller reads those one by one.
    Statement stmt(*m_pConn, "select " + std::string(rt::kDate) + ", (" + rt::kTime +
                                 " - ? + 86400000) / ?, count(*), sum(typeof(" + rt::kTime +
                                 ") != 'integer' or " + rt::kTime +
                                 " not between 0 and ? or typeof(" + rt::kCommand +
                                 ") != 'integer' or typeof(" + rt::kDate + ") != 'integer') from " +
                                 Quoted(Kind(nKind).szTable) + WhereSeenAtOpen(nKind) +
                                 " group by 1, 2");
    stmt.Bind(1, nPhase);
    stmt.Bind(2, nGroupMs);
    stmt.Bind(3, kLastTimeMs);
    std::vector<std::pair<int64_t, int64_t>> vecGroups;
    while (stmt.Step()) {
        if (stmt.Int(3) != 0 || !PlainDate(stmt.Int(0))) return false;
        vecGroups.emplace_back(LocalMs(stmt.Int(0), stmt.Int(1) * nGroupMs - kDayMs + nPhase),
                               stmt.Int(2));
    }
    for (const auto& [nAt, nCount] : vecGroups) fnGroup(nAt, nCount);
    return true;
}

int64_t Recording::ClockPoint(int64_t nClockMs) {
    const int64_t nOnStartDate = LocalMs(m_training.nStartDate, nClockMs);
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
        if (nDistance < nBestDistance) {
            nBest = nAt;
            nBestDistance = nDistance;
        }
    }
    return nBest;
}

std::pair<int64_t, int64_t> Recording::Span() {
    if (m_span) return *m_span;
    int64_t nEnd = std::max(m_training.Start(), m_training.End());
    for (const KindInfo& kind : kKinds) {
        // Rows are appended in capture order, so the last row holds the kind's latest time.
        const auto& nLast = m_arrLastRowid[static_cast<size_t>(kind.nCode - 1)];
        if (!nLast) continue;
        Statement stmt(*m_pConn, "select " + std::string(rt::kDate) + ", " + rt::kTime + " from " +
                                     Quoted(kind.szTable) + " where " + RowidName(kind.nCode) +
                                     " = ?");
        stmt.Bind(1, *nLast);
        if (!stmt.Step()) continue;
        const std::string strRow = RowOf(kind.nCode, *nLast);
        nEnd = std::max(nEnd, LocalMs(StoredDate(stmt, m_strPath, 0, strRow),
                                      Stored(stmt, m_strPath, 1, strRow, 0, kLastTimeMs)));
    }
    m_span = std::make_pair(m_training.Start(), nEnd);
    return *m_span;
}

namespace {

// Whether a process has the recorder's library mapped, by the names of its mapped files. False
// when its maps cannot be read (another user's process, one that has ended).
bool HasRecorderLoaded(int nPid, std::string& strName) {
    std::ifstream comm("/proc/" + std::to_string(nPid) + "/comm");
    if (!std::getline(comm, strName)) strName.clear();
    std::ifstream maps("/proc/" + std::to_string(nPid) + "/maps");
    for (std::string strLine; std::getline(maps, strLine);) {
        const size_t nSlash = strLine.rfind('/');
        if (nSlash != std::string::npos &&
            strLine.compare(nSlash + 1, 17, "libData_Record.so") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

WriterState ReadWriterState(const Recording& rec) {
    WriterState state;
    const TrainingRow& row = rec.Training();
    state.bNoEnd = row.nEndDate == row.nStartDate && row.nEndMs == row.nStartMs;
    // SQLite's writer takes the lock of this byte for every write transaction and holds it to
    // the commit; asking about it changes nothing. (Locks of this process are not seen, and
    // this reader holds none between its reads.)
    constexpr off_t kReservedByte = 0x40000001;
    const int nFd = open(rec.Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (nFd >= 0) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kReservedByte;
        lock.l_len = 1;
        state.bLocked = fcntl(nFd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        close(nFd);
        if (state.bLocked && lock.l_pid > 0) {
            state.nHolderPid = lock.l_pid;
            state.bWriting = HasRecorderLoaded(lock.l_pid, state.strHolderName);
        }
    }
    return state;
}

std::string FormatPoint(int64_t nLocalMs) {
    const int64_t nDays = (nLocalMs >= 0 ? nLocalMs : nLocalMs - kDayMs + 1) / kDayMs;
    const auto nSeconds = static_cast<time_t>(nDays * 86400);
    tm day{};
    gmtime_r(&nSeconds, &day);
    const int64_t nDate = (day.tm_year + 1900) * 10000LL + (day.tm_mon + 1) * 100 + day.tm_mday;
    return DateTime(nDate, nLocalMs - nDays * kDayMs);
}

Filter KindsHeld(const std::vector<Recording*>& vecRecs, Filter filter) {
    std::set<int> setHeld;
    for (const KindInfo& kind : Kinds()) {
        if (!filter.setKinds.empty() && filter.setKinds.count(kind.nCode) == 0) continue;
        for (Recording* pRec : vecRecs) {
            if (pRec->Count(kind.nCode) > 0) {
                setHeld.insert(kind.nCode);
                break;
            }
        }
    }
    if (!setHeld.empty()) filter.setKinds = std::move(setHeld);
    return filter;
}

}  // namespace drtool
