// The batch writer, the start and the stop of a training beside raw sqlite3 on the same kind
// of file, and the memory of a recorder fed just below what its writer takes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "bench.h"
#include "bench_support.h"
// recorder_probe.h takes these from its includer.
#include <unistd.h>

#include <cstring>

#include "recorder_probe.h"
#include "test_support.h"

namespace benchsupport {

namespace {

void SetRowCounters(benchmark::State& state, int64_t nRowsPerIteration, int nPayload) {
    state.SetItemsProcessed(state.iterations() * nRowsPerIteration);
    state.SetBytesProcessed(state.iterations() * nRowsPerIteration * nPayload);
}

bool FileHolds(benchmark::State& state, int nTrain, int64_t nRows) {
    const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
    const bool bOk = vecFiles.size() == 1 && CountMessageRows(vecFiles[0]) == nRows;
    testsupport::RemoveTrainingFiles(nTrain, kCourse);
    if (!bOk) state.SkipWithError("the file does not hold the rows");
    return bOk;
}

void Writer(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    const std::vector<RECORD_DATA> vecRows = MakeRows(kBatchRows, nPayload);
    CqoData_Record rec;
    for (auto _ : state) {
        const int nTrain = testsupport::UniqueTrainNo();
        state.SetIterationTime(TimeOneBatch(rec, vecRows, nTrain));
        if (!FileHolds(state, nTrain, kBatchRows)) break;
    }
    SetRowCounters(state, kBatchRows, nPayload);
}

// The raw loop on a file with the recorder's page size and page cache (with SQLite's defaults
// the recorder's larger pages alone would make it look faster than raw), its rows put in place
// just before as the recorder's are.
void Writer_Baseline(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    const std::vector<RECORD_DATA> vecRows = MakeRows(kBatchRows, nPayload);
    std::vector<RECORD_DATA> vecPlace;
    for (auto _ : state) {
        const BatchTimes times = TimeRawBatch(vecRows, vecPlace, Rows::kInMemory);
        state.SetIterationTime(times.dWholeS);
        if (times.nRows != kBatchRows) {
            state.SkipWithError("the file does not hold the rows");
            break;
        }
    }
    SetRowCounters(state, kBatchRows, nPayload);
}

// The batch writer and the raw loop in turns, each batch on a fresh file with the same page
// size and page cache, the side that goes first changing every iteration. Both are timed to
// the end of the commit (it waits for the disk) and to its start: the insert loop alone, the
// recorder's own work per row. Ratios are raw time / recorder time, above 1 when the recorder
// is faster.
void WriterInTurns(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    const Rows rows = state.range(1) == 0 ? Rows::kInMemory : Rows::kJustPut;
    const std::vector<RECORD_DATA> vecRows = MakeRows(kBatchRows, nPayload);
    std::vector<RECORD_DATA> vecPlace;
    WatchCommits();
    CqoData_Record rec;
    double dOwnS = 0, dOwnLoopS = 0, dRawS = 0, dRawLoopS = 0;
    bool bRawFirst = false;
    for (auto _ : state) {
        const int nTrain = testsupport::UniqueTrainNo();
        BatchTimes ownOne, rawOne;
        if (bRawFirst) rawOne = TimeRawBatch(vecRows, vecPlace, rows);
        ownOne = TimeRecorderBatch(rec, vecRows, nTrain, rows);
        if (!bRawFirst) rawOne = TimeRawBatch(vecRows, vecPlace, rows);
        bRawFirst = !bRawFirst;
        if (!FileHolds(state, nTrain, kBatchRows)) break;
        if (rawOne.nRows != kBatchRows || ownOne.dLoopS < 0 || rawOne.dLoopS < 0) {
            state.SkipWithError("the raw file does not hold the rows, or a commit went unseen");
            break;
        }
        state.SetIterationTime(ownOne.dWholeS);
        dOwnS += ownOne.dWholeS;
        dOwnLoopS += ownOne.dLoopS;
        dRawS += rawOne.dWholeS;
        dRawLoopS += rawOne.dLoopS;
    }
    SetRowCounters(state, kBatchRows, nPayload);
    const double dRows = static_cast<double>(state.iterations()) * kBatchRows;
    state.counters["rows_per_s"] = dRows / dOwnS;
    state.counters["raw_rows_per_s"] = dRows / dRawS;
    state.counters["per_raw_ratio"] = dRawS / dOwnS;
    state.counters["loop_rows_per_s"] = dRows / dOwnLoopS;
    state.counters["raw_loop_rows_per_s"] = dRows / dRawLoopS;
    state.counters["loop_per_raw_ratio"] = dRawLoopS / dOwnLoopS;
}

// ---- the writer fed through capture ----

constexpr int kSenders = 2;
constexpr int kSentRows = 4 * kBatchRows;

// kSenders host threads that hand over kSentRows messages between them as fast as capture
// takes them, record kinds 1 to 5 in turn.
template <typename F>
void SendAll(F& fnCapture, int nPayload) {
    const std::vector<unsigned char> vecMsg = MessageBytes(7);
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kSenders; ++t) {
        vecThreads.emplace_back([&fnCapture, &vecMsg, nPayload, t] {
            int nKind = RT_TCP_IN + t % 5;
            for (int i = 0; i < kSentRows / kSenders; ++i) {
                fnCapture(vecMsg.data(), HostLength(nPayload), nKind);
                nKind = nKind == RT_UDP_VIEW ? RT_TCP_IN : nKind + 1;
            }
        });
    }
    for (std::thread& th : vecThreads) th.join();
}

// The raw side's two capture buffers of the recorder's kind: storage in blocks, kept when a
// buffer is emptied.
struct RawBuffers {
    CRecordBuffer vec[2] = {CRecordBuffer(CqoData_Record::kReserveRecords),
                            CRecordBuffer(CqoData_Record::kReserveRecords)};
};

// Raw sqlite3 fed as the recorder is: two capture buffers, each record built in place under
// one lock (header, payload, the last record's longer tail cleared), and a thread that takes
// the receiving buffer once more than a batch waits in it and writes it as prepared inserts in
// one transaction, on a file with the recorder's page size, page cache and durability.
class RawThroughCapture {
  public:
    explicit RawThroughCapture(RawBuffers& buffers) : m_vec(buffers.vec) {
        m_file.Create(CppSQLite3DB::kNewFilePageSize, CppSQLite3DB::kCacheKiB);
        m_thread = std::thread([this] { Write(); });
    }
    ~RawThroughCapture() {
        if (m_thread.joinable()) Finish();
    }
    RawThroughCapture(const RawThroughCapture&) = delete;
    RawThroughCapture& operator=(const RawThroughCapture&) = delete;

    void Capture(const unsigned char* pData, int nLength, int nRecordType) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (nRecordType < RT_TCP_IN || nRecordType > RT_UDP_VIEW || nLength < -32) return;
        const int nDataLen = nLength > 1024 - 32 ? 1024 : nLength + 32;
        const size_t nCopy = static_cast<size_t>(nDataLen);
        m_vec[m_nReceive].emplace_back(nullptr, [&](RECORD_DATA& rec) {
            const size_t nOld = static_cast<size_t>(rec.nDataLen);
            m_stamp(rec, nRecordType, nDataLen);
            if (nCopy > 0) std::memcpy(rec.byData, pData, nCopy);
            if (nOld > nCopy) std::memset(rec.byData + nCopy, 0, nOld - nCopy);
        });
    }
    // Once every captured record is committed: the end time, as the recorder's stop writes it;
    // then the file's rows, read back.
    int64_t Finish() {
        m_bDone = true;
        m_thread.join();
        m_file.End();
        return m_file.CountRows();
    }

  private:
    void Write() {
        for (;;) {
            size_t nSave = 0;
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                const size_t nWaiting = m_vec[m_nReceive].size();
                const bool bDone = m_bDone.load();
                if (bDone && nWaiting == 0) return;
                if (nWaiting > static_cast<size_t>(CqoData_Record::kSwitchCount) ||
                    (bDone && nWaiting > 0)) {
                    nSave = m_nReceive;
                    m_nReceive = 1 - m_nReceive;
                } else {
                    nSave = 2;
                }
            }
            if (nSave == 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            m_file.Insert(m_vec[nSave]);
            m_vec[nSave].clear();
        }
    }

    RawFile m_file;
    std::recursive_mutex m_mutex;
    CRecordBuffer (&m_vec)[2];
    size_t m_nReceive = 0;
    std::atomic<bool> m_bDone{false};
    const LocalStamp m_stamp;
    std::thread m_thread;
};

// The recorder and the raw loop in turns, each fed kSentRows messages by the same sender
// threads, timed from the first message to the end of the training's last commit (the
// recorder's Stop_Record, the raw side's last batch and end time); the side that goes first
// changes every iteration. The ratio is raw time / recorder time, above 1 when the recorder is
// faster.
//   kept:0  each iteration a new recorder and new raw capture buffers: a host's first training,
//           every block mapped and its pages faulted in or populated during the flood.
//   kept:1  one recorder for the repetition, as a host keeps it from Start_Work on, and the raw
//           side's capture buffers kept likewise, both after one untimed training each: the
//           trainings that follow, with the storage the last one took.
void WriterThroughCapture(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    const bool bKept = state.range(1) != 0;
    std::unique_ptr<CqoData_Record> pKeptRec;
    std::unique_ptr<RawBuffers> pKeptRaw;
    double dOwnS = 0, dRawS = 0;
    bool bRawFirst = false;
    // One training on each side: its time, and false when its file misses a row.
    const auto RunRaw = [&](double& dSeconds) {
        std::unique_ptr<RawBuffers> pFresh;
        RawBuffers& buffers = bKept ? *pKeptRaw : *(pFresh = std::make_unique<RawBuffers>());
        RawThroughCapture raw(buffers);
        auto fnCapture = [&raw](const unsigned char* p, int n, int k) { raw.Capture(p, n, k); };
        const Clock::time_point t0 = Clock::now();
        SendAll(fnCapture, nPayload);
        const int64_t nRows = raw.Finish();
        dSeconds = static_cast<double>(NsSince(t0)) * 1e-9;
        return nRows == kSentRows;
    };
    const auto RunOwn = [&](double& dSeconds) {
        std::unique_ptr<CqoData_Record> pFresh;
        CqoData_Record& rec = bKept ? *pKeptRec : *(pFresh = std::make_unique<CqoData_Record>());
        const int nTrain = testsupport::UniqueTrainNo();
        rec.Start_Record(nTrain, kCourse, 0);
        auto fnCapture = [&rec](const unsigned char* p, int n, int k) { rec.Record_Data(p, n, k); };
        const Clock::time_point t0 = Clock::now();
        SendAll(fnCapture, nPayload);
        rec.Stop_Record(nTrain, 0, 0);
        dSeconds = static_cast<double>(NsSince(t0)) * 1e-9;
        return FileHolds(state, nTrain, kSentRows);
    };
    if (bKept) {
        pKeptRec = std::make_unique<CqoData_Record>();
        pKeptRaw = std::make_unique<RawBuffers>();
        double dUntimed = 0;
        if (!RunOwn(dUntimed) || !RunRaw(dUntimed)) {
            state.SkipWithError("the untimed first training lost rows");
            return;
        }
    }
    for (auto _ : state) {
        double dOwnOne = 0, dRawOne = 0;
        bool bOwnOk = true, bRawOk = true;
        if (bRawFirst) bRawOk = RunRaw(dRawOne);
        bOwnOk = RunOwn(dOwnOne);
        if (!bRawFirst) bRawOk = RunRaw(dRawOne);
        bRawFirst = !bRawFirst;
        if (!bOwnOk) break;
        if (!bRawOk) {
            state.SkipWithError("the raw file does not hold the rows");
            break;
        }
        state.SetIterationTime(dOwnOne);
        dOwnS += dOwnOne;
        dRawS += dRawOne;
    }
    SetRowCounters(state, kSentRows, nPayload);
    const double dRows = static_cast<double>(state.iterations()) * kSentRows;
    state.counters["rows_per_s"] = dRows / dOwnS;
    state.counters["raw_rows_per_s"] = dRows / dRawS;
    state.counters["per_raw_ratio"] = dRawS / dOwnS;
}

// Start_Record: a new file with its tables and its training row.
void StartRecord(benchmark::State& state) {
    CqoData_Record rec;
    for (auto _ : state) {
        const int nTrain = testsupport::UniqueTrainNo();
        const Clock::time_point t0 = Clock::now();
        rec.Start_Record(nTrain, kCourse, 0);
        state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        rec.Stop_Record(nTrain, 0, 0);
        if (!FileHolds(state, nTrain, 0)) break;
    }
}

// The same file made raw, with the recorder's page size and page cache. Between two timed
// starts each side does the same untimed work (the end time committed, the file read back and
// removed): a start right after the commits and removals of a stop waits longer for the disk
// than one after a close alone, by a third here.
void StartRecord_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        RawFile file;
        const Clock::time_point t0 = Clock::now();
        file.Create(CppSQLite3DB::kNewFilePageSize, CppSQLite3DB::kCacheKiB);
        state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        file.End();
        if (file.CountRows() != 0) {
            state.SkipWithError("the file does not hold its tables");
            break;
        }
    }
}

// Stop_Record with both buffers full: a batch waiting in the saving buffer and another in the
// receiving one.
void StopRecord(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    const std::vector<RECORD_DATA> vecSaving = MakeRows(kBatchRows, nPayload, 0);
    const std::vector<RECORD_DATA> vecReceiving = MakeRows(kBatchRows, nPayload, 1);
    CqoData_Record rec;
    CqoData_RecordProbe probe(rec);
    for (auto _ : state) {
        const int nTrain = testsupport::UniqueTrainNo();
        {
            std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
            rec.Start_Record(nTrain, kCourse, 0);
            for (const RECORD_DATA& r : vecSaving)
                rec.GetSaveRD_Vec()->push_back(r, &probe.Budget());
            for (const RECORD_DATA& r : vecReceiving)
                rec.GetTempRD_Vec()->push_back(r, &probe.Budget());
            const Clock::time_point t0 = Clock::now();
            rec.Stop_Record(nTrain, 0, 0);
            state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        }
        if (!FileHolds(state, nTrain, 2 * kBatchRows)) break;
    }
    SetRowCounters(state, 2 * kBatchRows, nPayload);
}

// The raw loop for the same rows, in one transaction, with the recorder's page size and page
// cache.
void StopRecord_Baseline(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    const std::vector<RECORD_DATA> vecRows[2] = {MakeRows(kBatchRows, nPayload, 0),
                                                 MakeRows(kBatchRows, nPayload, 1)};
    for (auto _ : state) {
        RawFile file;
        file.Create(CppSQLite3DB::kNewFilePageSize, CppSQLite3DB::kCacheKiB);
        const Clock::time_point t0 = Clock::now();
        file.Insert(vecRows, 2);
        state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        if (file.CountRows() != 2 * kBatchRows) {
            state.SkipWithError("the file does not hold the rows");
            break;
        }
    }
    SetRowCounters(state, 2 * kBatchRows, nPayload);
}

// Peak memory of a recorder fed at a fraction of what its writer takes. The writer's rate is
// measured here, the feed runs in a process of its own so that its peak is the recorder's.
void PeakMemory(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    const double dFraction = static_cast<double>(state.range(1)) / 100.0;
    constexpr int kSeconds = 5;
    for (auto _ : state) {
        double dWriterRate = 0;
        {
            const std::vector<RECORD_DATA> vecRows = MakeRows(kBatchRows, nPayload);
            CqoData_Record rec;
            const int nTrain = testsupport::UniqueTrainNo();
            dWriterRate = kBatchRows / TimeOneBatch(rec, vecRows, nTrain);
            testsupport::RemoveTrainingFiles(nTrain, kCourse);
        }
        const Clock::time_point t0 = Clock::now();
        ChildProcess child({"--memory-run", std::to_string(nPayload),
                            std::to_string(dWriterRate * dFraction), std::to_string(kSeconds),
                            "0"});
        std::map<std::string, double> values;
        for (std::string strLine = child.ReadLine(); !strLine.empty(); strLine = child.ReadLine()) {
            const size_t nEq = strLine.find('=');
            if (nEq != std::string::npos)
                values[strLine.substr(0, nEq)] = std::atof(strLine.c_str() + nEq + 1);
        }
        if (child.Wait() != 0 || values.count("hwm_kb") == 0) {
            state.SkipWithError("the feeding process failed");
            break;
        }
        state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        if (values["sent"] != values["written"]) {
            state.SkipWithError("the file does not hold every message");
            break;
        }
        const double dPeakMB = (values["hwm_kb"] - values["rss_start_kb"]) / 1024.0;
        // The storage the two buffers reserve for a switch interval: the bound of steady
        // recording.
        const double dReserveMB =
            2.0 *
            static_cast<double>(CRecordBuffer(CqoData_Record::kSwitchCount + 1).capacity() *
                                sizeof(RECORD_DATA)) /
            (1024.0 * 1024.0);
        state.counters["writer_rows_per_s"] = dWriterRate;
        state.counters["feed_msgs_per_s"] = values["feed_rate"];
        state.counters["peak_MiB"] = dPeakMB;
        state.counters["reserve_MiB"] = dReserveMB;
        state.counters["peak_per_reserve"] = dPeakMB / dReserveMB;
        state.counters["backlog_max"] = values["backlog_max"];
        state.counters["buffer_records"] = values["buffer_records"];
    }
}

}  // namespace

void RegisterWriterBenchmarks() {
    using benchmark::RegisterBenchmark;
    for (int nPayload : kPayloads) {
        RegisterBenchmark("Writer", Writer)
            ->ArgName("payload")
            ->Arg(nPayload)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        RegisterBenchmark("Writer_Baseline", Writer_Baseline)
            ->ArgName("payload")
            ->Arg(nPayload)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // The stored payloads of a host's empty message, of 200 bytes and of the largest.
    for (int nPayload : {32, 232, 1024}) {
        // Rows in memory only (0) and just put in place (1).
        RegisterBenchmark("WriterInTurns", WriterInTurns)
            ->ArgNames({"payload", "just_put"})
            ->Args({nPayload, 0})
            ->Args({nPayload, 1})
            ->Iterations(12)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int nPayload : {32, 232, 1024}) {
        RegisterBenchmark("WriterThroughCapture", WriterThroughCapture)
            ->ArgNames({"payload", "kept"})
            ->Args({nPayload, 0})
            ->Args({nPayload, 1})
            ->Iterations(4)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    RegisterBenchmark("StartRecord", StartRecord)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark("StartRecord_Baseline", StartRecord_Baseline)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (int nPayload : kPayloads) {
        RegisterBenchmark("StopRecord", StopRecord)
            ->ArgName("payload")
            ->Arg(nPayload)
            ->Iterations(2)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        RegisterBenchmark("StopRecord_Baseline", StopRecord_Baseline)
            ->ArgName("payload")
            ->Arg(nPayload)
            ->Iterations(2)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int nPayload : {200, 1024}) {
        for (int nPercent : {50, 65, 80}) {
            RegisterBenchmark("PeakMemory", PeakMemory)
                ->ArgNames({"payload", "feed_pct"})
                ->Args({nPayload, nPercent})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace benchsupport
