// Capture on host threads: latency per call and aggregate rate beside the baseline, and the
// worst call under paced traffic while the writer runs, stalls on a locked file, or for a
// minute.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench.h"
#include "bench_support.h"
// recorder_probe.h takes these from its includer.
#include <unistd.h>

#include <cstring>

#include "recorder_probe.h"

namespace benchsupport {

namespace {

// Records per run of a capture benchmark, spread over its threads: 128 blocks.
constexpr size_t kRunRecords = 128 * CRecordBuffer::kBlockRecords;

// One recorder recording a training, and one baseline sink, both in steady state: their
// storage for a run is allocated and its pages are in use. During a run the save thread is held
// off (it waits for the database lock) so that the run measures capture alone; the records of
// a run are dropped afterwards. The writer has benchmarks of its own.
class CaptureBench {
  public:
    static CaptureBench& Get() {
        static CaptureBench s_bench;
        return s_bench;
    }
    static void Shutdown() {
        if (s_bCreated) Get().End();
    }

    CqoData_Record& Rec() { return m_rec; }
    BaselineSink& Sink() { return m_sink; }
    const unsigned char* Message() const { return m_vecMsg.data(); }
    SampleStore& Samples() { return m_samples; }

    void BeginRun(int nThreads) {
        m_lockDB = std::unique_lock<std::recursive_mutex>(m_probe.MutexDB());
        Drop();
        m_samples.Reset(nThreads);
    }
    // Records appended in the run, by the recorder and by the baseline.
    std::pair<size_t, size_t> EndRun() {
        const std::pair<size_t, size_t> counts{m_probe.Vec1().size() + m_probe.Vec2().size(),
                                               m_sink.size()};
        Drop();
        m_lockDB.unlock();
        return counts;
    }

  private:
    CaptureBench() : m_probe(m_rec), m_sink(kRunRecords), m_vecMsg(MessageBytes(0x0102)) {
        s_bCreated = true;
        m_nTrain = testsupport::UniqueTrainNo();
        m_rec.Start_Record(m_nTrain, kCourse, 0);
        // Both buffers once filled to a run's size, so that their blocks exist and are touched.
        std::lock_guard<std::recursive_mutex> lockDB(m_probe.MutexDB());
        const RECORD_DATA rec;
        for (int nBuffer = 0; nBuffer < 2; ++nBuffer) {
            for (size_t i = 0; i < kRunRecords; ++i) m_rec.Add_Record_Data(rec);
            m_rec.Change_CurTempRD_Index();
        }
        Drop();
    }
    void Drop() {
        std::lock_guard<std::recursive_mutex> lock(m_probe.MutexRecord());
        m_probe.Vec1().clear();
        m_probe.Vec2().clear();
        m_sink.Clear();
    }
    void End() {
        m_rec.Stop_Record(m_nTrain, 0, 0);
        testsupport::RemoveTrainingFiles(m_nTrain, kCourse);
    }

    static inline bool s_bCreated = false;
    CqoData_Record m_rec;
    CqoData_RecordProbe m_probe;
    BaselineSink m_sink;
    std::vector<unsigned char> m_vecMsg;
    std::unique_lock<std::recursive_mutex> m_lockDB;
    SampleStore m_samples;
    int m_nTrain = 0;
};

template <bool kBaseline>
inline void CaptureOne(CaptureBench& bench, const unsigned char* pMsg, int nLength, int nKind) {
    if constexpr (kBaseline) {
        bench.Sink().Capture(pMsg, nLength, nKind);
    } else {
        bench.Rec().Record_Data(pMsg, nLength, nKind);
    }
}

bool CheckRun(benchmark::State& state, CaptureBench& bench, bool bBaseline) {
    const auto [nRec, nSink] = bench.EndRun();
    const size_t nExpected = static_cast<size_t>(state.iterations()) * state.threads();
    if ((bBaseline ? nSink : nRec) != nExpected) {
        state.SkipWithError("not every message was captured");
        return false;
    }
    return true;
}

// Latency of each call, taken with the steady clock around the call.
template <bool kBaseline>
void CaptureLatency(benchmark::State& state) {
    CaptureBench& bench = CaptureBench::Get();
    const int nLength = HostLength(static_cast<int>(state.range(0)));
    const int nKind = RT_TCP_IN + state.thread_index() % 5;
    const unsigned char* pMsg = bench.Message();
    std::vector<int64_t> vecNs(static_cast<size_t>(state.max_iterations));
    if (state.thread_index() == 0) bench.BeginRun(state.threads());
    size_t i = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        CaptureOne<kBaseline>(bench, pMsg, nLength, nKind);
        vecNs[i++] = NsSince(t0);
    }
    if (state.thread_index() == 0 && !CheckRun(state, bench, kBaseline)) return;
    Percentiles p;
    if (bench.Samples().Deposit(vecNs, &p)) {
        state.counters["p50_ns"] = p.dP50;
        state.counters["p99_ns"] = p.dP99;
        state.counters["p999_ns"] = p.dP999;
        state.counters["max_ns"] = p.dMax;
    }
}

// Messages per second of all threads together, nothing else in the loop.
template <bool kBaseline>
void CaptureRate(benchmark::State& state) {
    CaptureBench& bench = CaptureBench::Get();
    const int nLength = HostLength(static_cast<int>(state.range(0)));
    const int nKind = RT_TCP_IN + state.thread_index() % 5;
    const unsigned char* pMsg = bench.Message();
    if (state.thread_index() == 0) bench.BeginRun(state.threads());
    for (auto _ : state) CaptureOne<kBaseline>(bench, pMsg, nLength, nKind);
    if (state.thread_index() == 0 && !CheckRun(state, bench, kBaseline)) return;
    state.SetItemsProcessed(state.iterations());
}

// The cost of the clock reading that frames every timed call, for reading the latencies.
void TimerOverhead(benchmark::State& state) {
    std::vector<int64_t> vecNs(static_cast<size_t>(state.max_iterations));
    size_t i = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        benchmark::ClobberMemory();
        vecNs[i++] = NsSince(t0);
    }
    const Percentiles p = Summarise(vecNs);
    state.counters["p50_ns"] = p.dP50;
    state.counters["p99_ns"] = p.dP99;
}

// ---- paced traffic into a recorder that writes as it goes ----

void SetLatencyCounters(benchmark::State& state, std::vector<int64_t>& vecNs, double dRate) {
    const Percentiles p = Summarise(vecNs);
    state.counters["p50_ns"] = p.dP50;
    state.counters["p99_ns"] = p.dP99;
    state.counters["p999_ns"] = p.dP999;
    state.counters["max_ns"] = p.dMax;
    state.counters["msgs_per_s"] = dRate;
}

// Host threads at a fixed rate for a while; the recorder switches and writes as in a training.
// With a lock holder, another process holds the file's write lock for two seconds of it.
struct TrafficRun {
    int nThreads, nPerMs, nPayload;
    int nBeforeMs, nHoldMs, nAfterMs;  // nHoldMs 0: nobody locks the file
};

template <bool kBaseline>
void RunTraffic(benchmark::State& state, const TrafficRun& run) {
    for (auto _ : state) {
        const int nTrain = testsupport::UniqueTrainNo();
        std::unique_ptr<CqoData_Record> pRec;
        std::unique_ptr<CqoData_RecordProbe> pProbe;
        std::unique_ptr<BaselineSink> pSink;
        Traffic::CaptureFn fnCapture;
        if constexpr (kBaseline) {
            pSink = std::make_unique<BaselineSink>(CqoData_Record::kSwitchCount + 1);
            fnCapture = [&](const unsigned char* p, int n, int k) { pSink->Capture(p, n, k); };
        } else {
            pRec = std::make_unique<CqoData_Record>();
            pProbe = std::make_unique<CqoData_RecordProbe>(*pRec);
            pRec->Start_Record(nTrain, kCourse, 0);
            fnCapture = [&](const unsigned char* p, int n, int k) { pRec->Record_Data(p, n, k); };
        }
        size_t nBacklogMax = 0;
        auto wait = [&](int nMs) {
            const Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(nMs);
            while (Clock::now() < tEnd) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (pProbe) {
                    nBacklogMax =
                        std::max(nBacklogMax, pProbe->Vec1().size() + pProbe->Vec2().size());
                }
            }
        };

        Traffic traffic(fnCapture, run.nThreads, run.nPerMs, run.nPayload);
        const Clock::time_point t0 = Clock::now();
        traffic.Start();
        wait(run.nBeforeMs);
        double dHeldMs = 0;
        if (run.nHoldMs > 0) {
            // The baseline has no file; it runs through the same traffic for as long.
            if constexpr (kBaseline) {
                wait(run.nHoldMs);
            } else {
                const std::string strFile = testsupport::TrainingFiles(nTrain, kCourse).at(0);
                ChildProcess holder({"--hold-lock", strFile, std::to_string(run.nHoldMs)});
                if (holder.ReadLine() != "locked") {
                    state.SkipWithError("the lock holder did not get the lock");
                    break;
                }
                const Clock::time_point tLocked = Clock::now();
                wait(run.nHoldMs);
                holder.Wait();
                dHeldMs = static_cast<double>(NsSince(tLocked)) * 1e-6;
            }
        }
        wait(run.nAfterMs);
        std::vector<int64_t> vecNs = traffic.Stop();
        state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        SetLatencyCounters(state, vecNs, traffic.AchievedRate());
        if (pRec) {
            state.counters["backlog_max"] = static_cast<double>(nBacklogMax);
            if (run.nHoldMs > 0) state.counters["held_ms"] = dHeldMs;
            pRec->Stop_Record(nTrain, 0, 0);
            const std::string strFile = testsupport::TrainingFiles(nTrain, kCourse).at(0);
            if (CountMessageRows(strFile) != traffic.Sent()) {
                state.SkipWithError("the file does not hold every message");
            }
            pRec.reset();
            testsupport::RemoveTrainingFiles(nTrain, kCourse);
        }
    }
}

}  // namespace

void RegisterCaptureBenchmarks(bool bLong) {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("TimerOverhead", TimerOverhead)->Iterations(1 << 17);
    for (int nThreads : {1, 4, 8}) {
        const int64_t nPerThread = static_cast<int64_t>(kRunRecords) / nThreads;
        for (int nPayload : kPayloads) {
            RegisterBenchmark("CaptureLatency", CaptureLatency<false>)
                ->ArgName("payload")
                ->Arg(nPayload)
                ->Threads(nThreads)
                ->Iterations(nPerThread)
                ->UseRealTime();
            RegisterBenchmark("CaptureLatency_Baseline", CaptureLatency<true>)
                ->ArgName("payload")
                ->Arg(nPayload)
                ->Threads(nThreads)
                ->Iterations(nPerThread)
                ->UseRealTime();
        }
        for (int nPayload : kPayloads) {
            RegisterBenchmark("CaptureRate", CaptureRate<false>)
                ->ArgName("payload")
                ->Arg(nPayload)
                ->Threads(nThreads)
                ->Iterations(nPerThread)
                ->UseRealTime();
            RegisterBenchmark("CaptureRate_Baseline", CaptureRate<true>)
                ->ArgName("payload")
                ->Arg(nPayload)
                ->Threads(nThreads)
                ->Iterations(nPerThread)
                ->UseRealTime();
        }
    }

    // Heavy traffic: four threads at 25 messages per millisecond each, 1024 payload bytes;
    // another process holds the file's write lock for two seconds in the middle.
    static const TrafficRun kLocked{4, 25, 1024, 1000, 2000, 2000};
    RegisterBenchmark("CaptureWhileFileLocked",
                      [](benchmark::State& s) { RunTraffic<false>(s, kLocked); })
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark("CaptureWhileFileLocked_Baseline",
                      [](benchmark::State& s) { RunTraffic<true>(s, kLocked); })
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    if (bLong) {
        // A minute of steady traffic: four threads at 10 messages per millisecond each.
        static const TrafficRun kMinute{4, 10, 200, 60000, 0, 0};
        RegisterBenchmark("CaptureMinute",
                          [](benchmark::State& s) { RunTraffic<false>(s, kMinute); })
            ->Iterations(1)
            ->Repetitions(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        RegisterBenchmark("CaptureMinute_Baseline",
                          [](benchmark::State& s) { RunTraffic<true>(s, kMinute); })
            ->Iterations(1)
            ->Repetitions(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void ShutdownCaptureBenchmarks() {
    CaptureBench::Shutdown();
}

}  // namespace benchsupport
