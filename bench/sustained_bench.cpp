// Sustained recording (scripts/bench --long), each figure beside the raw sqlite3 loop of the
// same rows on a file with SQLite's default page size, measured in the same run:
//   SustainedRate    the highest rate that a recorder holds for a minute with its memory flat
//   StallRecovery    memory a minute after the file was locked for 3 s, at half the raw rate
//   CaptureAtRate    capture latency at 0.8 times the raw rate, with the writer working
// and, in the default run, the batch writer with synchronous=OFF (measured, not taken).
// The recorder runs in a process of its own (--sustain-run), so that its memory is its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench.h"
#include "bench_support.h"
#include "capture_target.h"
#include "test_support.h"

namespace benchsupport {

namespace {

int g_nHoldSeconds = 60;  // the hold of SustainedRate and the time after a stall

constexpr int kWarmMs = 5000;        // both buffers have been through their reserve by then
constexpr double kFlatMiB = 8.0;     // growth of memory that still counts as flat
constexpr double kHeldShare = 0.97;  // the traffic must reach this share of the asked rate
constexpr int kStallMs = 3000;       // how long another process locks the file
constexpr int kLatencySeconds = 15;  // per side
constexpr double kMiB = 1024.0 * 1024.0;

// Raw sqlite3 rows/s on a new file with the default page size: the median of three batches.
double RawRate(int nPayload) {
    const std::vector<RECORD_DATA> vecRows = MakeRows(kBatchRows, nPayload);
    std::vector<double> vecRates;
    for (int i = 0; i < 3; ++i) {
        RawFile file;
        file.Create();
        const Clock::time_point t0 = Clock::now();
        file.Insert(&vecRows, 1);
        vecRates.push_back(kBatchRows / (static_cast<double>(NsSince(t0)) * 1e-9));
    }
    std::sort(vecRates.begin(), vecRates.end());
    return vecRates[1];
}

// What one --sustain-run child reports, key=value per line.
struct RunResult {
    std::map<std::string, double> values;
    bool bOk = false;
    double operator[](const std::string& strKey) const {
        const auto it = values.find(strKey);
        return it == values.end() ? 0.0 : it->second;
    }
};

struct RunPlan {
    int nPayload = 0;
    double dRate = 0;
    int nSeconds = 0;        // traffic in all
    int nStallAtMs = -1;     // when another process locks the file; -1: never
    bool bTimed = false;     // every call timed (then memory is not a figure: samples take it)
    bool bBaseline = false;  // into the baseline sink instead of a recorder
};

RunResult Run(const RunPlan& plan) {
    ChildProcess child({"--sustain-run", std::to_string(plan.nPayload), std::to_string(plan.dRate),
                        std::to_string(plan.nSeconds), std::to_string(plan.nStallAtMs),
                        plan.bTimed ? "1" : "0", plan.bBaseline ? "1" : "0"});
    RunResult result;
    for (std::string strLine = child.ReadLine(); !strLine.empty(); strLine = child.ReadLine()) {
        const size_t nEq = strLine.find('=');
        if (nEq != std::string::npos) {
            result.values[strLine.substr(0, nEq)] = std::atof(strLine.c_str() + nEq + 1);
        }
    }
    result.bOk = child.Wait() == 0 && result.values.count("sent") != 0 &&
                 result[plan.bBaseline ? "sent" : "written"] == result["sent"];
    return result;
}

// The storage of the two record buffers' reserve.
double ReserveMiB() {
    return 2.0 *
           static_cast<double>(CRecordBuffer(CqoData_Record::kSwitchCount + 1).capacity() *
                               sizeof(RECORD_DATA)) /
           kMiB;
}

// Held: the traffic reached the rate, every message is in the file, and memory at the end
// was within kFlatMiB of what it was once both buffers had filled once (medians of two
// seconds each). A slow commit on the way may grow the buffers for a while; the peak above
// the reserve is reported beside the rate.
bool Held(const RunResult& r, double dRate) {
    return r.bOk && r["feed_rate"] >= kHeldShare * dRate &&
           (r["rss_end_kb"] - r["rss_warm_kb"]) / 1024.0 <= kFlatMiB;
}

// Rates tried, as shares of the raw loop's rate, from the highest down: a short run screens
// each, and the first that passes is held for the full time; when that fails, the next.
constexpr double kShares[] = {1.6, 1.4, 1.25, 1.1, 1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4};
constexpr int kScreenSeconds = 8;

void SustainedRate(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const double dRaw = RawRate(nPayload);
        double dHeld = 0, dShare = 0;
        RunResult held;
        for (double dTry : kShares) {
            const double dRate = dRaw * dTry;
            if (!Held(Run({nPayload, dRate, kScreenSeconds, -1, false, false}), dRate)) continue;
            held = Run({nPayload, dRate, g_nHoldSeconds, -1, false, false});
            if (Held(held, dRate)) {
                dHeld = held["feed_rate"];
                dShare = dTry;
                break;
            }
        }
        state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        state.counters["raw_rows_per_s"] = dRaw;
        state.counters["held_msgs_per_s"] = dHeld;
        state.counters["held_share_tried"] = dShare;
        state.counters["held_per_raw_ratio"] = dHeld / dRaw;
        state.counters["rss_above_start_MiB"] =
            (held["rss_max_kb"] - held["rss_start_kb"]) / 1024.0;
        state.counters["reserve_MiB"] = ReserveMiB();
        state.counters["rss_growth_MiB"] = (held["rss_end_kb"] - held["rss_warm_kb"]) / 1024.0;
        state.counters["backlog_max"] = held["backlog_max"];
    }
}

void StallRecovery(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const double dRaw = RawRate(nPayload);
        const RunResult r =
            Run({nPayload, dRaw * 0.5, kWarmMs / 1000 + kStallMs / 1000 + g_nHoldSeconds, kWarmMs,
                 false, false});
        state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        if (!r.bOk) {
            state.SkipWithError("the feeding process failed or lost messages");
            break;
        }
        state.counters["raw_rows_per_s"] = dRaw;
        state.counters["feed_msgs_per_s"] = r["feed_rate"];
        state.counters["held_ms"] = r["held_ms"];
        state.counters["rss_before_MiB"] = r["rss_warm_kb"] / 1024.0;
        state.counters["rss_peak_MiB"] = r["rss_max_kb"] / 1024.0;
        state.counters["rss_after_MiB"] = r["rss_end_kb"] / 1024.0;
        state.counters["after_per_before_ratio"] = r["rss_end_kb"] / r["rss_warm_kb"];
        state.counters["backlog_max"] = r["backlog_max"];
    }
}

void CaptureAtRate(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const double dRate = RawRate(nPayload) * 0.8;
        const RunResult own = Run({nPayload, dRate, kLatencySeconds, -1, true, false});
        const RunResult base = Run({nPayload, dRate, kLatencySeconds, -1, true, true});
        state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        if (!own.bOk || !base.bOk) {
            state.SkipWithError("the feeding process failed or lost messages");
            break;
        }
        state.counters["feed_msgs_per_s"] = own["feed_rate"];
        for (const char* szKey : {"p50_ns", "p99_ns", "p999_ns", "max_ns"}) {
            state.counters[szKey] = own[szKey];
            state.counters[std::string("base_") + szKey] = base[szKey];
        }
        state.counters["p999_ratio"] = own["p999_ns"] / base["p999_ns"];
        state.counters["max_ratio"] = own["max_ns"] / base["max_ns"];
        state.counters["backlog_max"] = own["backlog_max"];
    }
}

// The batch writer's rows/s on one batch into a fresh file: the median of three.
double WriterRate(int nPayload) {
    const std::vector<RECORD_DATA> vecRows = MakeRows(kBatchRows, nPayload);
    CqoData_Record rec;
    std::vector<double> vecRates;
    for (int i = 0; i < 3; ++i) {
        const int nTrain = testsupport::UniqueTrainNo();
        vecRates.push_back(kBatchRows / TimeOneBatch(rec, vecRows, nTrain));
        testsupport::RemoveTrainingFiles(nTrain, kCourse);
    }
    std::sort(vecRates.begin(), vecRates.end());
    return vecRates[1];
}

// A recorder fed at 1.1 times what its writer takes (measured just before, in this run) for
// the hold, in a process of its own with DATA_RECORD_MEMORY_MB set to the bound: the backlog
// grows until the bound, and what finds no room is dropped. Its memory above what the process
// held before the recorder existed: the peak (VmHWM) and the end of the feed, beside the
// bound; then, the training going on without traffic, how long the writer takes to catch up
// and give the backlog's storage back, and the memory after.
void MemoryOverRate(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    const int nBoundMiB = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const double dWriter = WriterRate(nPayload);
        setenv(MemoryBound::kEnvName, std::to_string(nBoundMiB).c_str(), 1);
        ChildProcess child({"--memory-run", std::to_string(nPayload), std::to_string(1.1 * dWriter),
                            std::to_string(g_nHoldSeconds), "1"});
        unsetenv(MemoryBound::kEnvName);
        RunResult r;
        for (std::string strLine = child.ReadLine(); !strLine.empty(); strLine = child.ReadLine()) {
            const size_t nEq = strLine.find('=');
            if (nEq != std::string::npos)
                r.values[strLine.substr(0, nEq)] = std::atof(strLine.c_str() + nEq + 1);
        }
        state.SetIterationTime(static_cast<double>(NsSince(t0)) * 1e-9);
        if (child.Wait() != 0 || r.values.count("drain_ms") == 0 || r["bound_mib"] != nBoundMiB) {
            state.SkipWithError("the feeding process failed or did not take the bound");
            break;
        }
        const double dStartKb = r["rss_start_kb"];
        state.counters["writer_rows_per_s"] = dWriter;
        state.counters["feed_msgs_per_s"] = r["feed_rate"];
        state.counters["feed_per_writer_ratio"] = r["feed_rate"] / dWriter;
        state.counters["bound_MiB"] = nBoundMiB;
        state.counters["peak_MiB"] = (r["hwm_feed_kb"] - dStartKb) / 1024.0;
        state.counters["end_MiB"] = (r["rss_feed_end_kb"] - dStartKb) / 1024.0;
        state.counters["peak_per_bound_ratio"] = (r["hwm_feed_kb"] - dStartKb) / 1024.0 / nBoundMiB;
        state.counters["end_per_bound_ratio"] =
            (r["rss_feed_end_kb"] - dStartKb) / 1024.0 / nBoundMiB;
        state.counters["lost_share"] = 1.0 - r["written"] / r["sent"];
        // 1e6 s: the storage did not go back within two minutes.
        state.counters["drain_s"] = r["drain_ms"] < 0 ? 1e6 : r["drain_ms"] / 1000.0;
        state.counters["drained_MiB"] = (r["rss_drained_kb"] - dStartKb) / 1024.0;
    }
}

// The batch writer with synchronous=OFF on its connection: what a recording that need not
// survive a power loss would gain. In turns with the raw loop on a file with the default
// page size, as in Writer; the ratio is the recorder's rows/s over the raw loop's.
void WriterSyncOff(benchmark::State& state) {
    const int nPayload = static_cast<int>(state.range(0));
    const std::vector<RECORD_DATA> vecRows = MakeRows(kBatchRows, nPayload);
    CqoData_Record rec;
    CqoData_RecordProbe probe(rec);
    int64_t nOwnNs = 0, nRawNs = 0;
    for (auto _ : state) {
        {
            RawFile file;
            file.Create();
            const Clock::time_point t0 = Clock::now();
            file.Insert(&vecRows, 1);
            nRawNs += NsSince(t0);
        }
        const int nTrain = testsupport::UniqueTrainNo();
        int64_t nNs = 0;
        {
            std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
            rec.Start_Record(nTrain, kCourse, 0);
            probe.DataBase().execDML("PRAGMA synchronous=OFF;");
            for (const RECORD_DATA& r : vecRows) rec.GetSaveRD_Vec()->push_back(r, &probe.Budget());
            const Clock::time_point t0 = Clock::now();
            rec.Save_Data();
            nNs = NsSince(t0);
            rec.Stop_Record(nTrain, 0, 0);
        }
        nOwnNs += nNs;
        state.SetIterationTime(static_cast<double>(nNs) * 1e-9);
        const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
        const bool bOk = vecFiles.size() == 1 && CountMessageRows(vecFiles[0]) == kBatchRows;
        testsupport::RemoveTrainingFiles(nTrain, kCourse);
        if (!bOk) {
            state.SkipWithError("the file does not hold the rows");
            break;
        }
    }
    const double dRows = static_cast<double>(state.iterations()) * kBatchRows;
    state.counters["rows_per_s"] = dRows / (static_cast<double>(nOwnNs) * 1e-9);
    state.counters["raw_rows_per_s"] = dRows / (static_cast<double>(nRawNs) * 1e-9);
    state.counters["per_raw_ratio"] =
        static_cast<double>(nRawNs) / static_cast<double>(std::max<int64_t>(1, nOwnNs));
}

}  // namespace

void RegisterSustainedBenchmarks(int nLongSeconds) {
    using benchmark::RegisterBenchmark;
    for (int nPayload : {232, 1024}) {
        RegisterBenchmark("WriterSyncOff", WriterSyncOff)
            ->ArgName("payload")
            ->Arg(nPayload)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    if (nLongSeconds <= 0) return;
    g_nHoldSeconds = nLongSeconds;
    RegisterBenchmark("MemoryOverRate", MemoryOverRate)
        ->ArgNames({"payload", "bound_MiB"})
        ->Args({232, 1024})
        ->Repetitions(5)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    for (auto [szName, fn] :
         {std::pair{"SustainedRate", &SustainedRate}, std::pair{"StallRecovery", &StallRecovery},
          std::pair{"CaptureAtRate", &CaptureAtRate}}) {
        RegisterBenchmark(szName, fn)
            ->ArgName("payload")
            ->Arg(232)
            ->Arg(1024)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
}

// ---- the child ----

int SustainRunMain(int nPayload, double dRate, int nSeconds, int nStallAtMs, bool bTimed,
                   bool bBaseline) {
    const long nRssStart = StatusKb("VmRSS");
    const int nTrain = testsupport::UniqueTrainNo();
    CaptureTarget target(bBaseline, nTrain);
    std::unique_ptr<CqoData_Record>& pRec = target.pRec;
    CqoData_RecordProbe* pProbe = target.pProbe.get();
    // Threads enough that none is busy more than a fifth of its time.
    const int nThreads = std::max(2, static_cast<int>(std::ceil(dRate / 250000.0)));
    const int nPerMs = std::max(1, static_cast<int>(std::lround(dRate / 1000.0 / nThreads)));
    Traffic traffic(target.fnCapture, nThreads, nPerMs, nPayload, bTimed);
    long nRssMax = 0;
    std::vector<std::pair<int64_t, long>> vecRss;  // (ms since the start, VmRSS in KiB)
    size_t nBacklogMax = 0;
    double dHeldMs = 0;
    std::unique_ptr<ChildProcess> pHolder;
    Clock::time_point tLocked;
    const Clock::time_point t0 = Clock::now();
    traffic.Start();
    const Clock::time_point tEnd = t0 + std::chrono::seconds(nSeconds);
    while (Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t nMs = NsSince(t0) / 1000000;
        const long nRss = StatusKb("VmRSS");
        if (pProbe)
            nBacklogMax = std::max(nBacklogMax, pProbe->Vec1().size() + pProbe->Vec2().size());
        nRssMax = std::max(nRssMax, nRss);
        vecRss.emplace_back(nMs, nRss);
        if (pRec && nStallAtMs >= 0 && nMs >= nStallAtMs && !pHolder) {
            const std::string strFile = testsupport::TrainingFiles(nTrain, kCourse).at(0);
            pHolder = std::make_unique<ChildProcess>(
                std::vector<std::string>{"--hold-lock", strFile, std::to_string(kStallMs)});
            if (pHolder->ReadLine() != "locked") return 2;
            tLocked = Clock::now();
        }
        if (pHolder && dHeldMs == 0 && NsSince(tLocked) > 1000000LL * kStallMs) {
            pHolder->Wait();
            dHeldMs = static_cast<double>(NsSince(tLocked)) * 1e-6;
        }
    }
    std::vector<int64_t> vecNs = traffic.Stop();
    // Memory once both buffers have filled (the two seconds before kWarmMs, which is also when
    // a stall begins) and at the end (the last two seconds), each the median of its readings,
    // so that one batch in flight does not decide it.
    auto medianRss = [&vecRss](int64_t nFromMs, int64_t nToMs) {
        std::vector<long> vec;
        for (const auto& [nMs, nKb] : vecRss) {
            if (nMs >= nFromMs && nMs < nToMs) vec.push_back(nKb);
        }
        if (vec.empty()) return -1L;
        std::sort(vec.begin(), vec.end());
        return vec[vec.size() / 2];
    };
    const long nRssWarm = medianRss(kWarmMs - 2000, kWarmMs);
    const int64_t nLastMs = vecRss.empty() ? 0 : vecRss.back().first;
    const long nRssEnd = medianRss(nLastMs - 2000, nLastMs + 1);
    size_t nBlocksEnd = 0, nBacklogEnd = 0;
    if (pProbe) {
        std::lock_guard<std::recursive_mutex> lock(pProbe->MutexRecord());
        nBlocksEnd =
            (pProbe->Vec1().capacity() + pProbe->Vec2().capacity()) / CRecordBuffer::kBlockRecords;
        nBacklogEnd = pProbe->Vec1().size() + pProbe->Vec2().size();
    }
    const Percentiles p = Summarise(vecNs);
    int64_t nWritten = 0;
    if (pRec) {
        pRec->Stop_Record(nTrain, 0, 0);
        pRec.reset();
        const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
        if (vecFiles.size() == 1) nWritten = CountMessageRows(vecFiles[0]);
        testsupport::RemoveTrainingFiles(nTrain, kCourse);
    }
    std::printf(
        "feed_rate=%.0f\nsent=%lld\nwritten=%lld\nrss_start_kb=%ld\nrss_warm_kb=%ld\n"
        "rss_max_kb=%ld\n"
        "rss_end_kb=%ld\nbacklog_max=%zu\nheld_ms=%.0f\np50_ns=%.0f\np99_ns=%.0f\n"
        "p999_ns=%.0f\nmax_ns=%.0f\nblocks_end=%zu\nbacklog_end=%zu\n",
        traffic.AchievedRate(), static_cast<long long>(traffic.Sent()),
        static_cast<long long>(nWritten), nRssStart, nRssWarm, nRssMax, nRssEnd, nBacklogMax,
        dHeldMs, p.dP50, p.dP99, p.dP999, p.dMax, nBlocksEnd, nBacklogEnd);
    return 0;
}

}  // namespace benchsupport
