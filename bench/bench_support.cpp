/*
 * Supplies what the recorder's benchmarks measure with: generated messages and rows, cheaper
 * stand-alone counterparts of the recorder's two halves, paced traffic and helper processes.
 * BaselineSink stores messages in memory under one lock, and RawFile writes rows with bare SQLite
 * statements into tables copied from a file the recorder made. TimeRecorderBatch and TimeRawBatch
 * send the same rows through the recorder and through a RawFile, and split the time at the start
 * of the commit. That split rests on a mark kept for each thread by a commit hook, so WatchCommits
 * has to run before the connections are opened. ChildProcess starts this same program again in a
 * helper role and reads the lines it prints.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

// recorder_probe.h takes these from its includer.
#include <unistd.h>

#include <cstring>

#include "recorder_probe.h"
#include "test_support.h"

extern char** environ;

namespace benchsupport {

namespace {

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;

// The first two bytes, low byte first, as a signed 16-bit number: 0x34 0x92 is 0x9234, which gives
// -28108. They are read whatever nDataLen says.
int CommandOf(const RECORD_DATA& rec) {
    return static_cast<int16_t>(static_cast<uint16_t>(rec.byData[0] | (rec.byData[1] << 8)));
}

// SQLITE_DONE and SQLITE_ROW pass as well, so that the result of a step can be checked like that
// of any other call.
void Check(int nRet, sqlite3* pDB, const char* szWhat) {
    if (nRet != SQLITE_OK && nRet != SQLITE_DONE && nRet != SQLITE_ROW) {
        throw std::runtime_error(std::string(szWhat) + ": " + sqlite3_errmsg(pDB));
    }
}

std::string SelfPath() {
    char szPath[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", szPath, sizeof szPath - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program");
    return std::string(szPath, static_cast<size_t>(n));
}

}  // namespace

// A fixed pattern with the command in the first two bytes, low byte first, where CommandOf looks
// for it: 0x0102 gives 0x02, 0x01.
std::vector<unsigned char> MessageBytes(int nCommand) {
    std::vector<unsigned char> vec(1024);
    for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<unsigned char>(i * 7 + 3);
    vec[0] = static_cast<unsigned char>(nCommand & 0xFF);
    vec[1] = static_cast<unsigned char>((nCommand >> 8) & 0xFF);
    return vec;
}

// The kinds go round the five message tables row by row, and the contents depend only on row,
// position and nSeed, so equal arguments give equal bytes. nPayload must not exceed the size of
// byData, as it is not checked here.
std::vector<RECORD_DATA> MakeRows(size_t nRows, int nPayload, int nSeed) {
    std::vector<RECORD_DATA> vec(nRows);
    const int nDate = Get_Number_Date_2();
    for (size_t i = 0; i < nRows; ++i) {
        RECORD_DATA& rec = vec[i];
        rec.nRecordType = RT_TCP_IN + static_cast<int>(i % 5);
        rec.nRecordDate = nDate;
        rec.nSaveTime = static_cast<int>(i % static_cast<size_t>(kDayMs));
        rec.nDataLen = nPayload;
        for (int j = 0; j < nPayload; ++j) {
            rec.byData[j] = static_cast<unsigned char>(static_cast<int>(i) * 31 + j * 7 + nSeed);
        }
        // The row number's low 15 bits serve as the command, so it is never negative: row 40000
        // (0x9C40) gets 0x1C40, 7232. Shorter payloads have no room for one.
        if (nPayload >= 2) {
            rec.byData[0] = static_cast<unsigned char>(i & 0xFF);
            rec.byData[1] = static_cast<unsigned char>((i >> 8) & 0x7F);
        }
    }
    return vec;
}

// ---- BaselineSink ----

BaselineSink::BaselineSink(size_t nReserve, Build build) : m_build(build) {
    // Reserved and touched once, as the recorder's buffers are in steady recording.
    m_vec.resize(nReserve);
    // Clearing keeps the capacity, so the plain build appends into storage already touched. The
    // other builds write by index and need the elements to stay.
    if (m_build == Build::kPlain) m_vec.clear();
}

// Date and offset from UTC are worked out once here, so that stamping a record costs a clock read
// and no call to localtime_r. Both stay as they were at construction for the life of the object.
LocalStamp::LocalStamp() {
    const time_t tNow = time(nullptr);
    tm lt{};
    localtime_r(&tNow, &lt);
    m_nOffsetMs = static_cast<int64_t>(lt.tm_gmtoff) * 1000;
    m_nDate = (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
}

// At 20:00 UTC with an offset of eight hours, 72000000 + 28800000 ms modulo a day is 14400000, so
// the record is stamped 04:00.
void LocalStamp::operator()(RECORD_DATA& rec, int nRecordType, int nDataLen) const {
    rec.nRecordType = nRecordType;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t nLocalMs =
        static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + m_nOffsetMs;
    rec.nRecordDate = m_nDate;
    rec.nSaveTime = static_cast<int>(nLocalMs % kDayMs);
    rec.nDataLen = nDataLen;
}

// Takes the lock, checks the arguments, then stores the message in the way m_build selects. When
// the storage is full every build starts again at its beginning, so capture goes on without
// growing it.
void BaselineSink::Capture(const unsigned char* pData, int nLength, int nRecordType) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (nRecordType < RT_TCP_IN || nRecordType > RT_UDP_VIEW || nLength < -32) return;
    // The stored length is nLength + 32, at most 1024: 168 gives 200, 2000 gives 1024, and -32
    // gives an empty record. pData must therefore hold up to 32 bytes more than nLength says.
    const int nDataLen = nLength > 1024 - 32 ? 1024 : nLength + 32;
    const size_t nCopy = static_cast<size_t>(nDataLen);
    if (m_build == Build::kNeeded) {
        if (m_nInPlace == m_vec.size()) m_nInPlace = 0;
        RECORD_DATA& rec = m_vec[m_nInPlace++];
        // m_nInPlace has already moved on, so this is the record four places after the one being
        // written. The modulo carries it over the end of the storage.
        CRecordBuffer::PrefetchRecord(m_vec[(m_nInPlace + 3) % m_vec.size()]);
        // Must be read before m_stamp, which overwrites nDataLen with the new length.
        const size_t nOld = static_cast<size_t>(rec.nDataLen);
        m_stamp(rec, nRecordType, nDataLen);
        if (nCopy > 0) std::memcpy(rec.byData, pData, nCopy);
        // Only what the earlier message left beyond the new one is cleared: 824 bytes when 200
        // follow 1024, and none when the new message is as long or longer.
        if (nOld > nCopy) std::memset(rec.byData + nCopy, 0, nOld - nCopy);
        return;
    }
    if (m_build == Build::kInPlace) {
        if (m_nInPlace == m_vec.size()) m_nInPlace = 0;
        RECORD_DATA& rec = m_vec[m_nInPlace++];
        m_stamp(rec, nRecordType, nDataLen);
        if (nCopy > 0) std::memcpy(rec.byData, pData, nCopy);
        // Clears the whole tail every time, 824 bytes for a message of 200, whatever was there
        // before. This is the work the needed build saves.
        std::memset(rec.byData + nCopy, 0, sizeof rec.byData - nCopy);
        return;
    }
    RECORD_DATA rec;
    m_stamp(rec, nRecordType, nDataLen);
    if (nCopy > 0) std::memcpy(rec.byData, pData, nCopy);
    // Emptied before it would have to grow, so that push_back does not reallocate and move the
    // records in the middle of a measurement.
    if (m_vec.size() == m_vec.capacity()) m_vec.clear();
    m_vec.push_back(rec);
}

void BaselineSink::Clear() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_build == Build::kPlain) m_vec.clear();
    // The records of the in-place builds keep their contents and nDataLen, which the needed build
    // still reads to know how much to clear.
    m_nInPlace = 0;
}

// For the in-place builds this is the write position, so after a wrap it counts from the start of
// the storage again and is not the number of messages captured.
size_t BaselineSink::size() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_build == Build::kPlain ? m_vec.size() : m_nInPlace;
}

// ---- the raw file ----

const Schema& RecorderSchema() {
    // An empty training is recorded once and its table definitions are read back, so the raw file
    // follows the recorder's schema without a copy of it here. The inner blocks matter: the
    // recorder is gone before its file is read, and the reader is gone before the file is removed.
    static const Schema s_schema = [] {
        Schema schema;
        const int nTrain = testsupport::UniqueTrainNo();
        {
            CqoData_Record rec;
            rec.Start_Record(nTrain, kCourse, 0);
            rec.Stop_Record(nTrain, 0, 0);
        }
        const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
        if (vecFiles.size() != 1) throw std::runtime_error("the recorder made no training file");
        {
            testsupport::ReadBack rb(vecFiles[0]);
            // Rows of sqlite_master in rowid order come in the order of creation. The inserts
            // below depend on it, as they find their tables by position.
            const auto vecRows = rb.rows("select name, sql from sqlite_master order by rowid");
            if (vecRows.size() != 6) throw std::runtime_error("a training file has six tables");
            // The transaction opened here is not closed in this text. RawFile::Create adds the
            // training row and commits, so that tables and row go to disk together.
            schema.strCreate = "begin;\n";
            for (const auto& row : vecRows) schema.strCreate += row[1].strBytes + ";\n";
            // The training table comes first, then the message tables in the order of kinds.
            for (int k = 0; k < 5; ++k) {
                schema.strInsert[k] = "insert into " +
                                      vecRows[static_cast<size_t>(k) + 1][0].strBytes +
                                      " VALUES (?,?,?,?)";
            }
        }
        testsupport::RemoveTrainingFiles(nTrain, kCourse);
        return schema;
    }();
    return s_schema;
}

// Process id and counter keep names apart between processes and within one. A file left by an
// earlier process with the same id is removed, as Create must begin with an empty one.
RawFile::RawFile() {
    static std::atomic<int> s_nNext{0};
    m_strPath = testsupport::RecordFolder() + "raw-" + std::to_string(getpid()) + "-" +
                std::to_string(s_nNext++) + ".db";
    std::remove(m_strPath.c_str());
}

RawFile::~RawFile() {
    // Closing comes before removing. After CountRows the handle is null, which sqlite3_close
    // accepts and ignores.
    sqlite3_close(m_pDB);
    std::remove(m_strPath.c_str());
    std::remove((m_strPath + "-journal").c_str());
}

void RawFile::Exec(const char* szSQL) {
    Check(sqlite3_exec(m_pDB, szSQL, nullptr, nullptr, nullptr), m_pDB, szSQL);
}

// Opens the file and commits the tables and one training row in a single transaction. A page or
// cache size of 0 leaves SQLite's default.
void RawFile::Create(int nPageSize, int nCacheKiB) {
    const Schema& schema = RecorderSchema();
    // One thread at a time uses the connection, as the recorder's own lock keeps its own: no
    // lock of SQLite's in every call (SQLITE_OPEN_NOMUTEX), as the recorder opens its file.
    Check(
        sqlite3_open_v2(m_strPath.c_str(), &m_pDB,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        m_pDB, "open");
    // Has to come before the first table: SQLite fixes the page size when it first writes the
    // database.
    if (nPageSize > 0) Exec(("PRAGMA page_size=" + std::to_string(nPageSize) + ";").c_str());
    // A negative cache_size counts KiB; a positive one would count pages.
    if (nCacheKiB > 0) Exec(("PRAGMA cache_size=-" + std::to_string(nCacheKiB) + ";").c_str());
    Exec(schema.strCreate.c_str());
    sqlite3_stmt* pStmt = nullptr;
    Check(sqlite3_prepare_v2(m_pDB, "insert into 记录_训练数据 VALUES (?,?,?,?,?,?,?,?,?,?,?)", -1,
                             &pStmt, nullptr),
          m_pDB, "prepare");
    const int nDate = Get_Number_Date_2();
    const int nTime = GetNumTime_MillSec_2();
    const int nValues[6] = {1, kCourse, nDate, nDate, nTime, nTime};
    // Parameters count from 1. The first six are numbers, the other five empty texts, together the
    // eleven of the statement.
    for (int i = 0; i < 6; ++i) sqlite3_bind_int(pStmt, i + 1, nValues[i]);
    for (int i = 7; i <= 11; ++i) sqlite3_bind_text(pStmt, i, "", 0, SQLITE_STATIC);
    Check(sqlite3_step(pStmt), m_pDB, "training row");
    sqlite3_finalize(pStmt);
    Exec("commit;");
}

// The rows that fnEach(fnRow) hands to fnRow, as prepared inserts in one transaction.
template <typename F>
void RawFile::InsertEach(F&& fnEach) {
    const Schema& schema = RecorderSchema();
    sqlite3_stmt* pStmts[5] = {};
    for (int k = 0; k < 5; ++k) {
        Check(sqlite3_prepare_v2(m_pDB, schema.strInsert[k].c_str(), -1, &pStmts[k], nullptr),
              m_pDB, "prepare");
    }
    Exec("begin;");
    fnEach([this, &pStmts](const RECORD_DATA& rec) {
        // A record of another kind is left out without an error, so the count of rows afterwards
        // can be lower than the number handed in.
        if (rec.nRecordType < RT_TCP_IN || rec.nRecordType > RT_UDP_VIEW) return;
        // The kinds are numbered from 1 and the statements from 0, in the order RecorderSchema
        // gave them.
        sqlite3_stmt* pStmt = pStmts[rec.nRecordType - 1];
        sqlite3_bind_int(pStmt, 1, rec.nSaveTime);
        sqlite3_bind_int(pStmt, 2, CommandOf(rec));
        sqlite3_bind_int(pStmt, 3, rec.nRecordDate);
        // SQLITE_STATIC makes no copy of the bytes, so rec must stay unchanged until the step
        // below is done. The next record of the same kind binds its own in their place.
        sqlite3_bind_blob(pStmt, 4, rec.byData, rec.nDataLen, SQLITE_STATIC);
        Check(sqlite3_step(pStmt), m_pDB, "insert");
        sqlite3_reset(pStmt);
    });
    for (sqlite3_stmt* pStmt : pStmts) sqlite3_finalize(pStmt);
    Exec("commit;");
}

// pRows points to nSets vectors one after another, all written in one transaction.
void RawFile::Insert(const std::vector<RECORD_DATA>* pRows, size_t nSets) {
    InsertEach([pRows, nSets](const auto& fnRow) {
        for (size_t s = 0; s < nSets; ++s) {
            for (const RECORD_DATA& rec : pRows[s]) fnRow(rec);
        }
    });
}

void RawFile::Insert(const CRecordBuffer& rows) {
    InsertEach([&rows](const auto& fnRow) {
        for (size_t i = 0, n = rows.size(); i < n; ++i) fnRow(rows[i]);
    });
}

// Run outside a transaction, so this update is a commit of its own. The 1 is the number Create
// gave the training row.
void RawFile::End() {
    const int nDate = Get_Number_Date_2();
    const int nTime = GetNumTime_MillSec_2();
    Exec(("update 记录_训练数据 set 结束时间 = " + std::to_string(nTime) +
          ",结束日期 = " + std::to_string(nDate) + " where 训练号 = 1")
             .c_str());
}

// Closes the connection so that the count reads the finished file through one of its own. Nothing
// can be inserted afterwards.
int64_t RawFile::CountRows() {
    sqlite3_close(m_pDB);
    m_pDB = nullptr;
    return CountMessageRows(m_strPath);
}

int64_t CountMessageRows(const std::string& strPath) {
    testsupport::ReadBack rb(strPath);
    const Schema& schema = RecorderSchema();
    int64_t nRows = 0;
    for (const std::string& strInsert : schema.strInsert) {
        // "insert into <table> VALUES ..."
        const size_t nFrom = std::strlen("insert into ");
        // The table name runs from the end of the fixed prefix to the next space, so this depends
        // on the form in which RecorderSchema builds its inserts.
        const std::string strTable = strInsert.substr(nFrom, strInsert.find(' ', nFrom) - nFrom);
        nRows += rb.scalar("select count(*) from " + strTable);
    }
    return nRows;
}

// ---- samples ----

Percentiles Summarise(std::vector<int64_t>& vecNs) {
    Percentiles out;
    if (vecNs.empty()) return out;
    // Sorts the caller's vector in place; the order in which the samples were taken is lost.
    std::sort(vecNs.begin(), vecNs.end());
    const size_t n = vecNs.size();
    auto at = [&](double dQ) {
        // Nearest rank, always a value that was measured: of 10 samples the median is the 5th, and
        // 0.99 gives 9.9, rounded up to the 10th. With few samples the high percentiles are
        // therefore the maximum.
        const size_t nRank = static_cast<size_t>(std::ceil(dQ * static_cast<double>(n)));
        return static_cast<double>(vecNs[std::min(n - 1, nRank == 0 ? 0 : nRank - 1)]);
    };
    out.dP50 = at(0.50);
    out.dP99 = at(0.99);
    out.dP999 = at(0.999);
    out.dMax = static_cast<double>(vecNs.back());
    return out;
}

// ---- traffic ----

Traffic::Traffic(CaptureFn fnCapture, int nThreads, int nPerMs, int nPayload, bool bTimed)
    : m_fnCapture(std::move(fnCapture)),
      m_nThreads(nThreads),
      m_nPerMs(nPerMs),
      m_nPayload(nPayload),
      m_bTimed(bTimed),
      m_vecMsg(MessageBytes(0x0102)),
      m_vecSamples(static_cast<size_t>(nThreads)),
      m_vecSent(static_cast<size_t>(nThreads), 0) {}

// A std::thread destroyed while still joinable ends the program, so running threads are stopped
// and joined here, for instance when an exception passes.
Traffic::~Traffic() {
    if (!m_vecThreads.empty()) Stop();
}

void Traffic::Start() {
    m_bStop = false;
    for (auto& vec : m_vecSamples) {
        if (!m_bTimed) break;
        // Room for a minute at the given rate, touched now so that keeping a sample costs no
        // page fault during the run.
        vec.resize(static_cast<size_t>(m_nPerMs) * 61000);
        vec.clear();
    }
    // Set after the sample storage is ready and before the first thread exists: the threads reckon
    // their ticks from it, and the rate is taken over the time since it.
    m_tStart = Clock::now();
    for (int t = 0; t < m_nThreads; ++t) m_vecThreads.emplace_back(&Traffic::Run, this, t);
}

// The threads' counts and samples are read only after the joins, so they need no lock. The samples
// come thread by thread and not in order of time.
std::vector<int64_t> Traffic::Stop() {
    m_bStop = true;
    for (auto& th : m_vecThreads) th.join();
    m_vecThreads.clear();
    const double dSeconds = static_cast<double>(NsSince(m_tStart)) * 1e-9;
    std::vector<int64_t> vecAll;
    for (auto& vec : m_vecSamples) vecAll.insert(vecAll.end(), vec.begin(), vec.end());
    m_nSentAll = 0;
    for (int64_t n : m_vecSent) m_nSentAll += n;
    m_dRate = static_cast<double>(m_nSentAll) / dSeconds;
    return vecAll;
}

void Traffic::Run(int nThread) {
    std::vector<int64_t>& vecNs = m_vecSamples[static_cast<size_t>(nThread)];
    const int nLength = HostLength(m_nPayload);
    const unsigned char* pMsg = m_vecMsg.data();
    // Threads start at different kinds, so they do not all feed the same one at the same moment.
    int nKind = RT_TCP_IN + nThread % 5;
    int64_t nSent = 0;
    // Independent sources: each thread's millisecond ticks are shifted by its share of one, so
    // the threads' bursts do not all start at the same instant.
    const Clock::time_point tFirst =
        m_tStart + std::chrono::nanoseconds(1000000LL * nThread / m_nThreads);
    std::this_thread::sleep_until(tFirst);
    while (!m_bStop.load(std::memory_order_relaxed)) {
        const int64_t nMs = NsSince(tFirst) / 1000000;
        // The total due by the end of this millisecond, so a thread that was held up makes good
        // what it missed. At 10 a millisecond, one that wakes in millisecond 7 with 50 sent owes
        // 80 and sends 30 at once.
        const int64_t nDue = (nMs + 1) * m_nPerMs;
        // The stop flag is checked for each message too, so that a large arrears does not delay
        // Stop.
        while (nSent < nDue && !m_bStop.load(std::memory_order_relaxed)) {
            if (m_bTimed) {
                const Clock::time_point t0 = Clock::now();
                m_fnCapture(pMsg, nLength, nKind);
                vecNs.push_back(NsSince(t0));
            } else {
                m_fnCapture(pMsg, nLength, nKind);
            }
            nKind = nKind == RT_UDP_VIEW ? RT_TCP_IN : nKind + 1;
            ++nSent;
        }
        // Sleeps to a point on the clock and not for a length of time, so lateness does not add
        // up. A point already past returns at once.
        std::this_thread::sleep_until(tFirst + std::chrono::milliseconds(nMs + 1));
    }
    m_vecSent[static_cast<size_t>(nThread)] = nSent;
}

// ---- child processes ----

ChildProcess::ChildProcess(const std::vector<std::string>& vecArgs) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard output does not inherit O_CLOEXEC, so it is the only end of the pipe
    // the child keeps after the exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string strSelf = SelfPath();
    std::vector<std::string> vecAll{strSelf};
    vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
    std::vector<char*> vecArgv;
    // vecAll must be complete by now: these pointers lead into its strings, and adding one more
    // could move them.
    for (std::string& s : vecAll) vecArgv.push_back(s.data());
    vecArgv.push_back(nullptr);
    pid_t nPid = -1;
    const int nRet =
        posix_spawn(&nPid, strSelf.c_str(), &actions, nullptr, vecArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the writing end, ReadLine would never see the end of the child's
    // output.
    close(fds[1]);
    if (nRet != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start a helper process");
    }
    m_nPid = nPid;
    m_fdOut = fds[0];
}

ChildProcess::~ChildProcess() {
    // The reading end is closed before the wait, so that a child still writing gets an error and
    // does not block on a full pipe that nobody empties.
    if (m_fdOut >= 0) close(m_fdOut);
    if (m_nPid > 0) Wait();
}

// One read may bring several lines or part of one; what follows the newline stays in m_strPending
// for the next call. At the end of the output the unfinished rest is returned, and after that
// empty strings, which look the same as blank lines.
std::string ChildProcess::ReadLine() {
    for (;;) {
        const size_t nEnd = m_strPending.find('\n');
        if (nEnd != std::string::npos) {
            std::string strLine = m_strPending.substr(0, nEnd);
            m_strPending.erase(0, nEnd + 1);
            return strLine;
        }
        char szBuf[256];
        const ssize_t n = read(m_fdOut, szBuf, sizeof szBuf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string strLine;
            strLine.swap(m_strPending);
            return strLine;
        }
        m_strPending.append(szBuf, static_cast<size_t>(n));
    }
}

int ChildProcess::Wait() {
    int nStatus = 0;
    while (waitpid(m_nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as collected, so the destructor does not wait for it again.
    m_nPid = -1;
    // A child ended by a signal has no exit code and is reported as 128.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128;
}

// Tells its parent by the line "locked" that the lock is held, then keeps it for nMs. Exit code 2
// means the file did not open, 3 that the lock was not obtained within the 10 seconds of the busy
// timeout.
int HoldLockMain(const char* szPath, int nMs) {
    sqlite3* pDB = nullptr;
    if (sqlite3_open_v2(szPath, &pDB, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 2;
    sqlite3_busy_timeout(pDB, 10000);
    // A writer that waits for this file waits at least nMs from here.
    if (sqlite3_exec(pDB, "begin exclusive;", nullptr, nullptr, nullptr) != SQLITE_OK) return 3;
    std::printf("locked\n");
    // Standard output is a pipe here and so fully buffered; without the flush the parent would see
    // the line only when the lock is gone.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
    sqlite3_exec(pDB, "commit;", nullptr, nullptr, nullptr);
    sqlite3_close(pDB);
    return 0;
}

double TimeOneBatch(CqoData_Record& rec, const std::vector<RECORD_DATA>& vecRows, int nTrain) {
    return TimeRecorderBatch(rec, vecRows, nTrain, Rows::kInMemory).dWholeS;
}

namespace {

// One for each thread, as the hook runs on the thread that commits. The mark must be taken on that
// same thread. The default time point means that no commit has begun.
thread_local Clock::time_point t_tCommitStart;

// SQLite calls a commit hook as a commit begins, before the journal is synced and the pages
// are written; 0 lets the commit go on.
int NoteCommitStart(void*) {
    // Keeps the first commit since the mark was last taken; later ones do not move it.
    if (t_tCommitStart == Clock::time_point()) t_tCommitStart = Clock::now();
    return 0;
}

int HookCommits(sqlite3* pDB, char**, const sqlite3_api_routines*) {
    sqlite3_commit_hook(pDB, &NoteCommitStart, nullptr);
    return SQLITE_OK;
}

double SecondsBetween(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double>(t1 - t0).count();
}

// Up to the commit's start, or -1 when no commit began.
double LoopSeconds(Clock::time_point t0) {
    // Takes the mark, so a second call for the same batch would give -1.
    const Clock::time_point tCommit = TakeCommitStart();
    return tCommit == Clock::time_point() ? -1.0 : SecondsBetween(t0, tCommit);
}

// Twice the last-level cache of the machines measured (32 MiB), read once: rows put in place
// before it are in memory only, as the records of a batch are that capture wrote up to a
// minute before.
void LeaveCaches() {
    static std::vector<unsigned char> s_vecSpace(64u << 20, 1);
    unsigned nSum = 0;
    // One read for each 64 bytes, about a million in all, is enough to bring every cache line of
    // the space in and push the rows out.
    for (size_t i = 0; i < s_vecSpace.size(); i += 64) nSum += s_vecSpace[i];
    // Kept, so that the reads are not left out.
    static std::atomic<unsigned> s_nSink{0};
    s_nSink.fetch_add(nSum, std::memory_order_relaxed);
}

}  // namespace

// Connections opened before the first call have no hook, and their batches give -1 for the loop
// time.
void WatchCommits() {
    static std::once_flag s_once;
    // An automatic extension runs for every connection opened after it is registered.
    std::call_once(s_once, [] {
        if (sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&HookCommits)) != SQLITE_OK)
            throw std::runtime_error("cannot watch commits");
    });
}

Clock::time_point TakeCommitStart() {
    return std::exchange(t_tCommitStart, Clock::time_point());
}

BatchTimes TimeRecorderBatch(CqoData_Record& rec, const std::vector<RECORD_DATA>& vecRows,
                             int nTrain, Rows rows) {
    BatchTimes times;
    CqoData_RecordProbe probe(rec);
    // Held from before the start to after the stop, so that another thread needing this lock
    // cannot save the batch first. Save_Data then runs on this thread, where the commit mark is
    // read.
    std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
    rec.Start_Record(nTrain, kCourse, 0);
    CRecordBuffer* pSave = rec.GetSaveRD_Vec();
    for (const RECORD_DATA& r : vecRows) pSave->push_back(r, &probe.Budget());
    if (rows == Rows::kInMemory) LeaveCaches();
    // Drops the mark a commit of Start_Record may have left on this thread; otherwise the loop
    // time would be taken to a point before t0.
    TakeCommitStart();
    const Clock::time_point t0 = Clock::now();
    rec.Save_Data();
    times.dWholeS = SecondsBetween(t0, Clock::now());
    times.dLoopS = LoopSeconds(t0);
    rec.Stop_Record(nTrain, 0, 0);
    return times;
}

// The counterpart of TimeRecorderBatch. vecPlace belongs to the caller, so from the second batch
// of the same size on its storage is reused and already touched.
BatchTimes TimeRawBatch(const std::vector<RECORD_DATA>& vecRows, std::vector<RECORD_DATA>& vecPlace,
                        Rows rows) {
    BatchTimes times;
    RawFile file;
    file.Create(CppSQLite3DB::kNewFilePageSize, CppSQLite3DB::kCacheKiB);
    // One record at a time, as the recorder's buffer takes them: one copy of the whole would
    // write past the caches.
    vecPlace.resize(vecRows.size());
    for (size_t i = 0; i < vecRows.size(); ++i) {
        std::memcpy(static_cast<void*>(&vecPlace[i]), &vecRows[i], sizeof(RECORD_DATA));
        asm volatile("" ::: "memory");  // not merged into one copy
    }
    if (rows == Rows::kInMemory) LeaveCaches();
    // Create has committed on this thread, and its mark must not count as the batch's.
    TakeCommitStart();
    const Clock::time_point t0 = Clock::now();
    file.Insert(&vecPlace, 1);
    times.dWholeS = SecondsBetween(t0, Clock::now());
    times.dLoopS = LoopSeconds(t0);
    // Counted after both times are taken, as it closes the connection and reads the whole file.
    times.nRows = file.CountRows();
    return times;
}

// Feeds a recorder at dRate for nSeconds, optionally waits for its buffers to shrink, and prints
// the figures as key=value lines. Run as a process of its own, because the peak memory it reports
// covers everything the process has done.
int MemoryRunMain(int nPayload, double dRate, int nSeconds, bool bDrain) {
    constexpr size_t kBlock = CRecordBuffer::kBlockRecords;
    const long nRssStart = StatusKb("VmRSS");
    const int nTrain = testsupport::UniqueTrainNo();
    long nBacklogMax = 0, nRssFeedEnd = 0, nHwmFeed = 0, nRssDrained = -1;
    double dAchieved = 0, dDrainMs = -1;
    size_t nCapacity = 0, nBoundMiB = 0;
    int64_t nRows = 0, nSent = 0;
    {
        CqoData_Record rec;
        CqoData_RecordProbe probe(rec);
        nBoundMiB = probe.Bound().nMiB;
        rec.Start_Record(nTrain, kCourse, 0);
        const int nThreads = 2;
        // Whole messages per millisecond and thread: 50000 a second over two threads is 25. The
        // least is 1, so a rate below 2000 still sends 2000, and feed_rate prints what was
        // reached.
        const int nPerMs = std::max(1, static_cast<int>(std::lround(dRate / 1000.0 / nThreads)));
        Traffic traffic([&rec](const unsigned char* p, int n, int k) { rec.Record_Data(p, n, k); },
                        nThreads, nPerMs, nPayload, false);
        traffic.Start();
        const Clock::time_point tEnd = Clock::now() + std::chrono::seconds(nSeconds);
        while (Clock::now() < tEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            nBacklogMax =
                std::max(nBacklogMax, static_cast<long>(probe.Vec1().size() + probe.Vec2().size()));
        }
        traffic.Stop();
        nSent = traffic.Sent();
        dAchieved = traffic.AchievedRate();
        // Read once the traffic has ended and before any draining, so the memory of the feeding
        // can be told from that of the wait and the stop.
        nRssFeedEnd = StatusKb("VmRSS");
        nHwmFeed = StatusKb("VmHWM");
        if (bDrain) {
            // The training goes on without traffic until the writer has caught up and the
            // buffers are back to steady recording's storage: their batches and the storage
            // ahead of capture. Read between the writer's passes.
            const size_t nSteadyBlocks =
                2 * ((probe.Bound().SwitchCount(CqoData_Record::kSwitchCount) + kBlock) / kBlock +
                     CqoData_Record::kAheadBlocks);
            const Clock::time_point tStop = Clock::now();
            // Gives up after 120 seconds; dDrainMs then stays at -1, as it does when no drain was
            // asked for.
            while (NsSince(tStop) < 120 * 1000000000LL) {
                size_t nBlocks = 0;
                {
                    std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
                    std::lock_guard<std::recursive_mutex> lock(probe.MutexRecord());
                    nBlocks = (probe.Vec1().capacity() + probe.Vec2().capacity()) / kBlock;
                }
                if (nBlocks <= nSteadyBlocks) {
                    dDrainMs = static_cast<double>(NsSince(tStop)) * 1e-6;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            nRssDrained = StatusKb("VmRSS");
        }
        {
            std::lock_guard<std::recursive_mutex> lock(probe.MutexRecord());
            // Taken before Stop_Record, while the buffers are still those of the running training.
            nCapacity = probe.Vec1().capacity() + probe.Vec2().capacity();
        }
        rec.Stop_Record(nTrain, 0, 0);
    }
    const long nHwm = StatusKb("VmHWM");
    const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
    // Unless there is exactly one training file the count stays 0, which shows against the number
    // sent.
    if (vecFiles.size() == 1) nRows = CountMessageRows(vecFiles[0]);
    testsupport::RemoveTrainingFiles(nTrain, kCourse);
    std::printf(
        "feed_rate=%.0f\nrss_start_kb=%ld\nhwm_kb=%ld\nbacklog_max=%ld\n"
        "buffer_records=%zu\nsent=%lld\nwritten=%lld\nbound_mib=%zu\nrss_feed_end_kb=%ld\n"
        "hwm_feed_kb=%ld\nrss_drained_kb=%ld\ndrain_ms=%.0f\n",
        dAchieved, nRssStart, nHwm, nBacklogMax, nCapacity, static_cast<long long>(nSent),
        static_cast<long long>(nRows), nBoundMiB, nRssFeedEnd, nHwmFeed, nRssDrained, dDrainMs);
    return 0;
}

// The colon belongs to the key, so a longer name with the same start does not match. strtol skips
// the blanks before the number and stops at the unit; a missing key gives -1.
long StatusKb(const char* szKey) {
    std::ifstream in("/proc/self/status");
    std::string strLine;
    const std::string strKey = std::string(szKey) + ":";
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, strKey.size(), strKey) == 0) {
            return std::strtol(strLine.c_str() + strKey.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace benchsupport
