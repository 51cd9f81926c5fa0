// Pieces the benchmarks share: the baselines that the recorder is measured against, rows and
// messages, latency samples, paced traffic, helper processes and memory readings.
#pragma once

#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qoData_Record.h"

namespace benchsupport {

using Clock = std::chrono::steady_clock;

constexpr int kCourse = 9;         // course number of every training the benchmarks record
constexpr int kBatchRows = 30000;  // one batch: the records of one count switch
constexpr int kPayloads[] = {0, 200, 1024};

inline int64_t NsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

// The host's message length that makes a record carry nPayload stored bytes: capture keeps
// the length plus 32, at most 1024.
inline int HostLength(int nPayload) {
    return nPayload - 32;
}

// A message of 1024 bytes with a command number and a pattern.
std::vector<unsigned char> MessageBytes(int nCommand);

// Records as capture leaves them: kinds 1 to 5 in turn, nPayload stored bytes each.
std::vector<RECORD_DATA> MakeRows(size_t nRows, int nPayload, int nSeed = 0);

// ---- the capture baselines ----

// The same 1040-byte record appended under a recursive mutex to storage reserved beforehand:
// the date and the time zone are taken once, each record costs one clock reading. Build and
// append both happen under the lock, as in the recorder, so the order of the records is the
// order of the stamps. The storage starts over when it is full, so it never reallocates.
//   kInPlace  built in its place in the storage, as the recorder builds it: header, payload,
//             zeros after the payload; each byte written once.
//   kPlain    a zeroed record on the stack, filled, then pushed onto a std::vector: about
//             three times the bytes written.
//   kNeeded   in place, with only the work a capture needs: header and payload written, and of
//             the slot's last record only the payload bytes beyond the new one cleared (the
//             storage holds zeros after every payload); the slot four captures ahead fetched.
// A record's kind, date, time of day and length, stamped as capture stamps them: the local date
// and the zone's offset taken once, the clock read per record.
class LocalStamp {
  public:
    LocalStamp();
    void operator()(RECORD_DATA& rec, int nRecordType, int nDataLen) const;

  private:
    int64_t m_nOffsetMs = 0;
    int m_nDate = 0;
};

class BaselineSink {
  public:
    enum class Build { kInPlace, kPlain, kNeeded };
    BaselineSink(size_t nReserve, Build build);
    void Capture(const unsigned char* pData, int nLength, int nRecordType);
    void Clear();
    size_t size();

  private:
    const Build m_build;
    const LocalStamp m_stamp;
    std::recursive_mutex m_mutex;
    std::vector<RECORD_DATA> m_vec;
    size_t m_nInPlace = 0;  // records built in place (kInPlace: m_vec keeps its size)
};

// ---- the writer baseline: raw sqlite3 on the same kind of file ----

// The table texts of a training file exactly as the recorder writes them (read from a file the
// recorder made), as one "begin; ...;" text, and the five insert texts by kind - 1.
struct Schema {
    std::string strCreate;
    std::string strInsert[5];
};
const Schema& RecorderSchema();

// A fresh file in the recorder's folder (same file system), holding the training tables.
class RawFile {
  public:
    RawFile();
    ~RawFile();
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    sqlite3* db() { return m_pDB; }
    // Open and create the tables, as the recorder's start does, with the training row, both in
    // one transaction: the cheapest creation of the file, one commit; with the page size and
    // the page cache (KiB) given, else SQLite's defaults.
    void Create(int nPageSize = 0, int nCacheKiB = 0);
    // The rows as prepared inserts in one transaction: five statements, begin, bind (without
    // copies), step, reset, finalize, commit.
    void Insert(const std::vector<RECORD_DATA>* pRows, size_t nSets);
    // The same for the records of a capture buffer.
    void Insert(const CRecordBuffer& rows);
    // The end of the training, as the recorder's stop writes it: the end time in the row.
    void End();
    int64_t CountRows();

  private:
    template <typename F>
    void InsertEach(F&& fnEach);
    void Exec(const char* szSQL);
    std::string m_strPath;
    sqlite3* m_pDB = nullptr;
};

// Rows in the five message tables of a file, read with a connection of its own.
int64_t CountMessageRows(const std::string& strPath);

// One batch written by Save_Data into a fresh training file, in seconds. The save thread is
// held off (it waits for the database lock) while the batch is put in place, so the timed run
// is the batch.
double TimeOneBatch(CqoData_Record& rec, const std::vector<RECORD_DATA>& vecRows, int nTrain);

// ---- the insert loop before the commit ----

// Every connection this process opens from the first call on, the recorder's included, notes
// on the committing thread when its commit begins, before SQLite writes the journal and the
// file: a batch's time up to then is the insert loop alone.
void WatchCommits();
// The start of the first commit on this thread since the last call (which it forgets); the
// time point's epoch when none began.
Clock::time_point TakeCommitStart();

// A batch's time, in seconds, whole and up to the start of its commit.
struct BatchTimes {
    double dWholeS = 0;
    double dLoopS = -1;  // -1: no commit began
    int64_t nRows = -1;  // the raw file's message rows, read back once it is closed
};
// Where a batch's rows are when it begins, the same on both sides:
//   kInMemory  in memory only, the caches filled with other data since: the records of a batch
//              that capture wrote up to a minute before;
//   kJustPut   as copying them in one at a time left them, the last ones in the caches: a
//              batch filled at a high rate.
enum class Rows { kInMemory, kJustPut };
// One batch as TimeOneBatch writes it (which takes kInMemory); the file stays for the caller to
// read and remove.
BatchTimes TimeRecorderBatch(CqoData_Record& rec, const std::vector<RECORD_DATA>& vecRows,
                             int nTrain, Rows rows);
// The same rows by the raw loop on a fresh file with the recorder's page size and page cache,
// copied just before into vecPlace (storage kept from batch to batch, as the recorder's
// buffers are), as the recorder's are put into its saving buffer.
BatchTimes TimeRawBatch(const std::vector<RECORD_DATA>& vecRows, std::vector<RECORD_DATA>& vecPlace,
                        Rows rows);

// ---- latency samples ----

struct Percentiles {
    double dP50 = 0, dP99 = 0, dP999 = 0, dMax = 0;
};
Percentiles Summarise(std::vector<int64_t>& vecNs);  // sorts the samples

// ---- paced traffic ----

// nThreads host threads, each handing over nPerMs messages per millisecond of the given payload
// (record kinds 1 to 5 in turn), every call timed unless told otherwise. Late threads catch up,
// so the average rate holds whenever the machine can give it.
class Traffic {
  public:
    using CaptureFn = std::function<void(const unsigned char*, int, int)>;
    Traffic(CaptureFn fnCapture, int nThreads, int nPerMs, int nPayload, bool bTimed = true);
    ~Traffic();
    void Start();
    // Stops the threads; returns the samples of all of them (none when untimed).
    std::vector<int64_t> Stop();
    int64_t Sent() const { return m_nSentAll; }
    double AchievedRate() const { return m_dRate; }  // messages per second over the run

  private:
    void Run(int nThread);
    CaptureFn m_fnCapture;
    int m_nThreads, m_nPerMs, m_nPayload;
    bool m_bTimed;
    std::vector<unsigned char> m_vecMsg;
    std::vector<std::vector<int64_t>> m_vecSamples;
    std::vector<int64_t> m_vecSent;
    int64_t m_nSentAll = 0;
    std::vector<std::thread> m_vecThreads;
    std::atomic<bool> m_bStop{false};
    Clock::time_point m_tStart;
    double m_dRate = 0;
};

// ---- helper processes: this program started again in another mode ----

class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& vecArgs);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // One line of the child's standard output, without its line feed; empty at its end.
    std::string ReadLine();
    int Wait();  // exit status

  private:
    int m_nPid = -1;
    int m_fdOut = -1;
    std::string m_strPending;
};

// Child modes, dispatched by main before the benchmark library sees the arguments.
// Holds the write lock of a database file for nMs milliseconds; prints "locked" once it has it.
int HoldLockMain(const char* szPath, int nMs);
// Feeds a recorder at dRate messages per second for nSeconds, then prints its memory figures;
// with bDrain also those once its writer has caught up and its storage has gone back.
int MemoryRunMain(int nPayload, double dRate, int nSeconds, bool bDrain);

// ---- process memory ----

// A field of /proc/self/status in KiB (VmRSS, VmHWM), -1 when missing.
long StatusKb(const char* szKey);

}  // namespace benchsupport
