// Capture on host threads: latency per call and aggregate rate beside the baseline, and the
// worst call under paced traffic while the writer runs, stalls on a locked file, or for a
// minute.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bench.h"
#include "bench_support.h"
#include "capture_target.h"
// recorder_probe.h takes these from its includer.
#include <unistd.h>

#include <cstring>

#include "recorder_probe.h"

namespace benchsupport {

namespace {

// Records per run of a capture benchmark, spread over its threads: 128 blocks.
constexpr size_t kRunRecords = 128 * CRecordBuffer::kBlockRecords;

// One recorder recording a training, and the two baseline sinks, all in steady state: their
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
    // Side 1: built in place, as the recorder does; side 2: the plain way.
    BaselineSink& Sink(int nSide) { return nSide == 1 ? m_sinkInPlace : m_sinkPlain; }
    const unsigned char* Message() const { return m_vecMsg.data(); }
    void BeginRun() {
        m_lockDB = std::unique_lock<std::recursive_mutex>(m_probe.MutexDB());
        Drop();
        // The save thread, held off, cannot prepare the run's storage, and between runs it gave
        // back what a run took beyond the reserve: put it in place as the save thread would.
        std::lock_guard<std::recursive_mutex> lock(m_probe.MutexRecord());
        for (CRecordBuffer* pVec : {&m_probe.Vec1(), &m_probe.Vec2()}) {
            while (pVec->capacity() < kRunRecords)
                pVec->AppendBlock(CRecordBuffer::NewTouchedBlock(&m_probe.Budget()));
        }
    }
    // Records appended in the run by each side.
    std::array<size_t, 3> EndRun() {
        const std::array<size_t, 3> counts{m_probe.Vec1().size() + m_probe.Vec2().size(),
                                           m_sinkInPlace.size(), m_sinkPlain.size()};
        Drop();
        m_lockDB.unlock();
        return counts;
    }

  private:
    CaptureBench()
        : m_probe(m_rec),
          m_sinkInPlace(kRunRecords, BaselineSink::Build::kInPlace),
          m_sinkPlain(kRunRecords, BaselineSink::Build::kPlain),
          m_vecMsg(MessageBytes(0x0102)) {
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
        m_sinkInPlace.Clear();
        m_sinkPlain.Clear();
    }
    void End() {
        m_rec.Stop_Record(m_nTrain, 0, 0);
        testsupport::RemoveTrainingFiles(m_nTrain, kCourse);
    }

    static inline bool s_bCreated = false;
    CqoData_Record m_rec;
    CqoData_RecordProbe m_probe;
    BaselineSink m_sinkInPlace;
    BaselineSink m_sinkPlain;
    std::vector<unsigned char> m_vecMsg;
    std::unique_lock<std::recursive_mutex> m_lockDB;
    int m_nTrain = 0;
};

// A barrier for the capture threads and the thread that runs the benchmark.
class Barrier {
  public:
    explicit Barrier(int nThreads) : m_nThreads(nThreads) {}
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        const int64_t nGeneration = m_nGeneration;
        if (++m_nIn == m_nThreads) {
            m_nIn = 0;
            ++m_nGeneration;
            m_cv.notify_all();
            return;
        }
        m_cv.wait(lock, [&] { return m_nGeneration != nGeneration; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const int m_nThreads;
    int m_nIn = 0;
    int64_t m_nGeneration = 0;
};

// The recorder and the two baselines measured in turns: in every round each host thread makes
// a block of calls into each side in turn (the order rotates every round), so that a slow
// moment of the machine falls on every side. Per side: every call's latency when
// timed, and the aggregate rate, from the wall time of its blocks.
struct PairedRun {
    static constexpr int kBlockCalls = 1024;  // calls per thread and block

    struct Side {
        std::vector<std::vector<int64_t>> vecNs;  // per thread
        int64_t nWallNs = 0;
        int64_t nCalls = 0;
    };
    static constexpr int kSides = 3;
    Side sides[kSides];  // 0: recorder, 1: baseline built in place, 2: baseline the plain way

    void Run(CaptureBench& bench, int nThreads, int nPayload, bool bTimed) {
        const int nRounds = static_cast<int>(kRunRecords) / (kBlockCalls * nThreads);
        const int nLength = HostLength(nPayload);
        const unsigned char* pMsg = bench.Message();
        for (Side& each : sides) {
            each.vecNs.assign(static_cast<size_t>(nThreads), std::vector<int64_t>());
            for (auto& vec : each.vecNs) {
                vec.resize(bTimed ? static_cast<size_t>(nRounds) * kBlockCalls : 0);
                vec.clear();
            }
        }
        std::vector<Clock::time_point> vecStart(static_cast<size_t>(nThreads));
        std::vector<Clock::time_point> vecEnd(static_cast<size_t>(nThreads));
        Barrier barrier(nThreads + 1);
        auto side = [](int nRound, int n) { return (nRound + n) % kSides; };

        std::vector<std::thread> vecThreads;
        for (int t = 0; t < nThreads; ++t) {
            vecThreads.emplace_back([&, t] {
                const int nKind = RT_TCP_IN + t % 5;
                for (int r = 0; r < nRounds; ++r) {
                    for (int n = 0; n < kSides; ++n) {
                        const int nSide = side(r, n);
                        std::vector<int64_t>& vecNs = sides[nSide].vecNs[static_cast<size_t>(t)];
                        barrier.Wait();
                        vecStart[static_cast<size_t>(t)] = Clock::now();
                        for (int i = 0; i < kBlockCalls; ++i) {
                            const Clock::time_point t0 =
                                bTimed ? Clock::now() : Clock::time_point();
                            if (nSide == 0) {
                                bench.Rec().Record_Data(pMsg, nLength, nKind);
                            } else {
                                bench.Sink(nSide).Capture(pMsg, nLength, nKind);
                            }
                            if (bTimed) vecNs.push_back(NsSince(t0));
                        }
                        vecEnd[static_cast<size_t>(t)] = Clock::now();
                        barrier.Wait();
                    }
                }
            });
        }
        for (int r = 0; r < nRounds; ++r) {
            for (int n = 0; n < kSides; ++n) {
                Side& thisSide = sides[side(r, n)];
                barrier.Wait();
                barrier.Wait();
                const auto tStart = *std::min_element(vecStart.begin(), vecStart.end());
                const auto tEnd = *std::max_element(vecEnd.begin(), vecEnd.end());
                thisSide.nWallNs +=
                    std::chrono::duration_cast<std::chrono::nanoseconds>(tEnd - tStart).count();
                thisSide.nCalls += static_cast<int64_t>(kBlockCalls) * nThreads;
            }
        }
        for (auto& th : vecThreads) th.join();
    }

    Percentiles Summary(int nSide) {
        std::vector<int64_t> vecAll;
        for (const auto& vec : sides[nSide].vecNs)
            vecAll.insert(vecAll.end(), vec.begin(), vec.end());
        return Summarise(vecAll);
    }
    double Rate(int nSide) const {
        return static_cast<double>(sides[nSide].nCalls) * 1e9 /
               static_cast<double>(sides[nSide].nWallNs);
    }
};

// One paired run per repetition; the figures of every side and the recorder's ratios are
// counters: "_ratio" against the baseline built in place, "_plain_ratio" against the plain one.
void Capture(benchmark::State& state, bool bTimed) {
    CaptureBench& bench = CaptureBench::Get();
    const int nPayload = static_cast<int>(state.range(0));
    const int nThreads = static_cast<int>(state.range(1));
    for (auto _ : state) {
        PairedRun run;
        bench.BeginRun();
        run.Run(bench, nThreads, nPayload, bTimed);
        const std::array<size_t, 3> counts = bench.EndRun();
        bool bAll = true;
        for (int n = 0; n < PairedRun::kSides; ++n) {
            bAll = bAll && static_cast<int64_t>(counts[size_t(n)]) == run.sides[n].nCalls;
        }
        if (!bAll) {
            state.SkipWithError("not every message was captured");
            break;
        }
        state.SetIterationTime(static_cast<double>(run.sides[0].nWallNs) * 1e-9);
        if (bTimed) {
            const Percentiles own = run.Summary(0), base = run.Summary(1), plain = run.Summary(2);
            const std::pair<const char*, double Percentiles::*> fields[] = {
                {"p50", &Percentiles::dP50},
                {"p99", &Percentiles::dP99},
                {"p999", &Percentiles::dP999},
                {"max", &Percentiles::dMax}};
            for (const auto& [szName, pField] : fields) {
                const std::string strName = szName;
                state.counters[strName + "_ns"] = own.*pField;
                state.counters[strName + "_base_ns"] = base.*pField;
                state.counters[strName + "_plain_ns"] = plain.*pField;
                state.counters[strName + "_ratio"] = own.*pField / base.*pField;
                state.counters[strName + "_plain_ratio"] = own.*pField / plain.*pField;
            }
        } else {
            state.counters["msgs_per_s"] = run.Rate(0);
            state.counters["msgs_per_s_base"] = run.Rate(1);
            state.counters["msgs_per_s_plain"] = run.Rate(2);
            state.counters["rate_ratio"] = run.Rate(0) / run.Rate(1);
            state.counters["rate_plain_ratio"] = run.Rate(0) / run.Rate(2);
        }
    }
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
        CaptureTarget target(kBaseline, nTrain);
        std::unique_ptr<CqoData_Record>& pRec = target.pRec;
        std::unique_ptr<CqoData_RecordProbe>& pProbe = target.pProbe;
        const Traffic::CaptureFn& fnCapture = target.fnCapture;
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

double Median(std::vector<double> vec) {
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

// A run beside the floor, from its iterations: ns a call on each side and their ratio.
void SetFloorCounters(benchmark::State& state, const std::vector<double>& vecNs,
                      const std::vector<double>& vecFloorNs, const std::vector<double>& vecRatios) {
    state.counters["ns_per_call"] = Median(vecNs);
    state.counters["floor_ns_per_call"] = Median(vecFloorNs);
    state.counters["floor_ratio"] = Median(vecRatios);
}

// A recorder recording a training within a bound of nMiB, and beside it the floor, its
// storage for nRecords touched; the message both capture. The stop's loss line counts what
// a run dropped.
struct BesideTheFloor {
    BesideTheFloor(size_t nMiB, size_t nRecords)
        : rec(MemoryBound{nMiB}),
          probe(rec),
          sink(nRecords, BaselineSink::Build::kNeeded),
          vecMsg(MessageBytes(0x0102)),
          nTrain(testsupport::UniqueTrainNo()) {
        rec.Start_Record(nTrain, kCourse, 0);
        for (size_t i = 0; i < nRecords; ++i) sink.Capture(vecMsg.data(), 200, RT_UDP_IN);
    }
    ~BesideTheFloor() {
        rec.Stop_Record(nTrain, 0, 0);
        testsupport::RemoveTrainingFiles(nTrain, kCourse);
    }
    BesideTheFloor(const BesideTheFloor&) = delete;
    BesideTheFloor& operator=(const BesideTheFloor&) = delete;

    CqoData_Record rec;
    CqoData_RecordProbe probe;
    BaselineSink sink;
    const std::vector<unsigned char> vecMsg;
    const int nTrain;
};

// Capture while the writer is behind: the save thread held off, so that nothing prepares
// storage and capture grows the receiving buffer itself, 64 blocks past its reserve. With
// spares:1 the blocks of the run before wait among the budget's spares, as the writer leaves
// them once it has caught up after a stall; with spares:0 they went back to the system, as
// after a training's end (and, before the spares, after every stall). In turns with the
// baseline that does only a capture's work, in storage touched beforehand: the floor.
void CaptureBehindTheWriter(benchmark::State& state) {
    const bool bSpares = state.range(0) != 0;
    constexpr size_t kRun = (64 + 30) * CRecordBuffer::kBlockRecords;
    BesideTheFloor beside(1024, kRun);
    CqoData_Record& rec = beside.rec;
    CqoData_RecordProbe& probe = beside.probe;
    BaselineSink& sink = beside.sink;
    const std::vector<unsigned char>& vecMsg = beside.vecMsg;
    const auto Run = [&](const auto& fnCapture) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kRun; ++i) fnCapture(vecMsg.data(), 200, RT_UDP_IN);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> vecRatios, vecNs, vecFloorNs, vecFaults;
    {
        std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
        for (auto _ : state) {
            {
                std::lock_guard<std::recursive_mutex> lock(probe.MutexRecord());
                probe.Vec1().clear();
                probe.Vec2().clear();
            }
            if (bSpares) {
                probe.ParkStorage();
            } else {
                probe.GiveBackStorage();
            }
            rusage before{}, after{};
            getrusage(RUSAGE_THREAD, &before);
            const double dRec =
                Run([&](const unsigned char* p, int n, int k) { rec.Record_Data(p, n, k); });
            getrusage(RUSAGE_THREAD, &after);
            sink.Clear();
            const double dFloor =
                Run([&](const unsigned char* p, int n, int k) { sink.Capture(p, n, k); });
            state.SetIterationTime(dRec);
            vecNs.push_back(dRec * 1e9 / kRun);
            vecFloorNs.push_back(dFloor * 1e9 / kRun);
            vecRatios.push_back(dRec / dFloor);
            vecFaults.push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
        }
        std::lock_guard<std::recursive_mutex> lock(probe.MutexRecord());
        probe.Vec1().clear();
        probe.Vec2().clear();
    }
    SetFloorCounters(state, vecNs, vecFloorNs, vecRatios);
    state.counters["page_faults"] = Median(vecFaults);
}

// The first flood of a training with the writer behind (the save thread held off), in turns
// with the same floor as above.
//   training:0  a new recorder's first training, the flood one batch (kReserveRecords): the
//               storage the recorder prepared when it was made.
//   training:1  each training after one whose flood took 94 blocks: the storage that training
//               kept among the spares at its end, the flood as long.
void CaptureFirstFlood(benchmark::State& state) {
    const bool bAfterOne = state.range(0) != 0;
    const size_t nRun = bAfterOne ? (64 + 30) * CRecordBuffer::kBlockRecords
                                  : static_cast<size_t>(CqoData_Record::kReserveRecords);
    const std::vector<unsigned char> vecMsg = MessageBytes(0x0102);
    BaselineSink sink(nRun, BaselineSink::Build::kNeeded);
    for (size_t i = 0; i < nRun; ++i) sink.Capture(vecMsg.data(), 200, RT_UDP_IN);
    std::unique_ptr<CqoData_Record> pKept;
    // One training's flood; its records are dropped before the stop, which then keeps the
    // storage. Returns the seconds and the capturing thread's page faults.
    const auto Flood = [&](CqoData_Record& rec, long& nFaults) {
        CqoData_RecordProbe probe(rec);
        const int nTrain = testsupport::UniqueTrainNo();
        rec.Start_Record(nTrain, kCourse, 0);
        double dSeconds = 0;
        {
            std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
            rusage before{}, after{};
            getrusage(RUSAGE_THREAD, &before);
            const auto t0 = std::chrono::steady_clock::now();
            for (size_t i = 0; i < nRun; ++i) rec.Record_Data(vecMsg.data(), 200, RT_UDP_IN);
            dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            getrusage(RUSAGE_THREAD, &after);
            nFaults = after.ru_minflt - before.ru_minflt;
            std::lock_guard<std::recursive_mutex> lock(probe.MutexRecord());
            probe.Vec1().clear();
            probe.Vec2().clear();
        }
        rec.Stop_Record(nTrain, 0, 0);
        testsupport::RemoveTrainingFiles(nTrain, kCourse);
        return dSeconds;
    };
    long nFaults = 0;
    if (bAfterOne) {
        pKept = std::make_unique<CqoData_Record>(MemoryBound{1024});
        Flood(*pKept, nFaults);
    }
    std::vector<double> vecRatios, vecNs, vecFloorNs, vecFaults;
    for (auto _ : state) {
        std::unique_ptr<CqoData_Record> pFresh;
        if (!bAfterOne) pFresh = std::make_unique<CqoData_Record>(MemoryBound{1024});
        const double dRec = Flood(bAfterOne ? *pKept : *pFresh, nFaults);
        sink.Clear();
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < nRun; ++i) sink.Capture(vecMsg.data(), 200, RT_UDP_IN);
        const double dFloor =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(dRec);
        vecNs.push_back(dRec * 1e9 / static_cast<double>(nRun));
        vecFloorNs.push_back(dFloor * 1e9 / static_cast<double>(nRun));
        vecRatios.push_back(dRec / dFloor);
        vecFaults.push_back(static_cast<double>(nFaults));
    }
    SetFloorCounters(state, vecNs, vecFloorNs, vecRatios);
    state.counters["page_faults"] = Median(vecFaults);
}

// Capture past the memory bound: the save thread held off and the bound's blocks all filled,
// so that every message of the run is dropped and counted. In turns with the same baseline as
// above: a counted drop against a capture's floor.
void CaptureAtTheBound(benchmark::State& state) {
    constexpr size_t kRun = 64 * CRecordBuffer::kBlockRecords;
    BesideTheFloor beside(48, kRun);
    CqoData_Record& rec = beside.rec;
    CqoData_RecordProbe& probe = beside.probe;
    BaselineSink& sink = beside.sink;
    const std::vector<unsigned char>& vecMsg = beside.vecMsg;
    std::vector<double> vecRatios, vecNs, vecFloorNs;
    size_t nUncounted = 0;
    {
        std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
        const auto Drops = [&] {
            std::lock_guard<std::recursive_mutex> lock(probe.MutexRecord());
            return probe.BoundDrops();
        };
        while (Drops() == 0) rec.Record_Data(vecMsg.data(), 200, RT_UDP_IN);  // the bound full
        for (auto _ : state) {
            const size_t nBefore = Drops();
            const auto t0 = std::chrono::steady_clock::now();
            for (size_t i = 0; i < kRun; ++i) rec.Record_Data(vecMsg.data(), 200, RT_UDP_IN);
            const double dRec =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            nUncounted += kRun - (Drops() - nBefore);
            sink.Clear();
            const auto t1 = std::chrono::steady_clock::now();
            for (size_t i = 0; i < kRun; ++i) sink.Capture(vecMsg.data(), 200, RT_UDP_IN);
            const double dFloor =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
            state.SetIterationTime(dRec);
            vecNs.push_back(dRec * 1e9 / kRun);
            vecFloorNs.push_back(dFloor * 1e9 / kRun);
            vecRatios.push_back(dRec / dFloor);
        }
        std::lock_guard<std::recursive_mutex> lock(probe.MutexRecord());
        probe.Vec1().clear();
        probe.Vec2().clear();
    }
    if (nUncounted != 0) state.SkipWithError("a message past the bound was not counted");
    SetFloorCounters(state, vecNs, vecFloorNs, vecRatios);
}

}  // namespace

void RegisterCaptureBenchmarks(bool bLong) {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("TimerOverhead", TimerOverhead)->Iterations(1 << 17);
    for (int nSpares : {0, 1}) {
        RegisterBenchmark("CaptureBehindTheWriter", CaptureBehindTheWriter)
            ->ArgNames({"spares"})
            ->Args({nSpares})
            ->Iterations(5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int nTraining : {0, 1}) {
        RegisterBenchmark("CaptureFirstFlood", CaptureFirstFlood)
            ->ArgNames({"training"})
            ->Args({nTraining})
            ->Iterations(5)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    RegisterBenchmark("CaptureAtTheBound", CaptureAtTheBound)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (int nThreads : {1, 4, 8}) {
        for (int nPayload : kPayloads) {
            RegisterBenchmark("CaptureLatency", [](benchmark::State& s) { Capture(s, true); })
                ->ArgNames({"payload", "threads"})
                ->Args({nPayload, nThreads})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            RegisterBenchmark("CaptureRate", [](benchmark::State& s) { Capture(s, false); })
                ->ArgNames({"payload", "threads"})
                ->Args({nPayload, nThreads})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }

    // Heavy traffic: four threads at 25 messages per millisecond each, 1024 payload bytes;
    // another process holds the file's write lock for two seconds in the middle.
    static const TrafficRun kLocked{4, 25, 1024, 1000, 2000, 2000};
    RegisterBenchmark("CaptureWhileFileLocked",
                      [](benchmark::State& s) { RunTraffic<false>(s, kLocked); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark("CaptureWhileFileLocked_Baseline",
                      [](benchmark::State& s) { RunTraffic<true>(s, kLocked); })
        ->Iterations(1)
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
