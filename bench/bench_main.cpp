// The recorder's benchmarks. Every figure has a baseline in the same run: either measured in
// turns with it inside one benchmark (its counters then include the ratios, "*_ratio"), or as
// a family "X" beside a family "X_Baseline". The run ends with every ratio as the median and
// the spread (lowest, highest) of the repetitions, and a verdict on each target from them.
//
//   data_record_bench [--long] [Google Benchmark flags]
//
// --long adds a minute of steady traffic and the sustained runs (--long=SECONDS: holds of
// that length instead of a minute). The program also serves as its own helper process
// (--hold-lock, --memory-run), started by the benchmarks that need one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_support.h"

namespace {

// A figure of one benchmark, one value per repetition: its own counters and its time in
// seconds ("time_s"), and, for a family beside its "_Baseline" family, each of those divided
// by the baseline's of the same repetition ("_ratio"). Runs measured in turns with their
// baseline carry their ratios as counters of their own, also named "_ratio".
struct Figure {
    std::vector<double> vecValues;  // one per repetition
    double Median() const {
        std::vector<double> vec = vecValues;
        std::sort(vec.begin(), vec.end());
        const size_t n = vec.size();
        return n % 2 == 1 ? vec[n / 2] : (vec[n / 2 - 1] + vec[n / 2]) / 2;
    }
    double Min() const { return *std::min_element(vecValues.begin(), vecValues.end()); }
    double Max() const { return *std::max_element(vecValues.begin(), vecValues.end()); }
};

// The targets the recorder is held to. Met only when every repetition is on the right side,
// not met when every one is on the wrong side, within noise otherwise.
struct Target {
    const char* szRun;     // the start of the run's name
    const char* szFigure;  // as Figures() names it
    bool bAtMost;
    double dLimit;
};
constexpr Target kTargets[] = {
    {"CaptureLatency/payload:0/threads:1/", "p50_ratio", true, 1.3},
    {"CaptureLatency/payload:200/threads:1/", "p50_ratio", true, 1.3},
    {"CaptureLatency/payload:1024/threads:1/", "p50_ratio", true, 1.3},
    {"CaptureBehindTheWriter/spares:1/", "floor_ratio", true, 2.0},
    {"CaptureFirstFlood/training:0/", "floor_ratio", true, 2.0},
    {"CaptureFirstFlood/training:1/", "floor_ratio", true, 2.0},
    {"CaptureAtTheBound/", "floor_ratio", true, 1.0},
    {"CaptureRate/payload:0/threads:8/", "rate_ratio", false, 0.8},
    {"CaptureRate/payload:200/threads:8/", "rate_ratio", false, 0.8},
    {"CaptureRate/payload:1024/threads:8/", "rate_ratio", false, 0.8},
    {"CaptureLatency/payload:0/threads:1/", "p999_ns", true, 20000},
    {"CaptureLatency/payload:200/threads:1/", "p999_ns", true, 20000},
    {"CaptureLatency/payload:1024/threads:1/", "p999_ns", true, 20000},
    {"CaptureMinute/", "max_ns", true, 1e6},
    {"CaptureMinute/", "p999_ns", true, 20000},
    {"CaptureWhileFileLocked/", "max_ns", true, 5e6},
    {"CaptureWhileFileLocked/", "p999_ns", true, 20000},
    // Against raw SQLite on a file with the same page size and page cache.
    {"Writer/payload:0/", "items_per_second_ratio", false, 0.97},
    {"Writer/payload:200/", "items_per_second_ratio", false, 0.97},
    {"Writer/payload:1024/", "items_per_second_ratio", false, 0.97},
    {"RecordingRate/", "per_spdlog_ratio", false, 1.5},
    {"WriterThroughCapture/payload:32/kept:0/", "per_raw_ratio", false, 0.95},
    {"WriterThroughCapture/payload:232/kept:0/", "per_raw_ratio", false, 0.95},
    {"WriterThroughCapture/payload:1024/kept:0/", "per_raw_ratio", false, 0.95},
    {"WriterThroughCapture/payload:32/kept:1/", "per_raw_ratio", false, 0.95},
    {"WriterThroughCapture/payload:232/kept:1/", "per_raw_ratio", false, 0.95},
    {"WriterThroughCapture/payload:1024/kept:1/", "per_raw_ratio", false, 0.95},
    {"WriterInTurns/payload:32/just_put:0/", "per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:232/just_put:0/", "per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:1024/just_put:0/", "per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:32/just_put:0/", "loop_per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:232/just_put:0/", "loop_per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:1024/just_put:0/", "loop_per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:32/just_put:1/", "per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:232/just_put:1/", "per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:1024/just_put:1/", "per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:32/just_put:1/", "loop_per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:232/just_put:1/", "loop_per_raw_ratio", false, 0.97},
    {"WriterInTurns/payload:1024/just_put:1/", "loop_per_raw_ratio", false, 0.97},
    // Against the same file made raw in one commit, the cheapest way.
    {"StartRecord/", "time_ratio", true, 1.2},
    {"StopRecord/payload:0/", "time_ratio", true, 1.5},
    {"StopRecord/payload:200/", "time_ratio", true, 1.5},
    {"StopRecord/payload:1024/", "time_ratio", true, 1.5},
    {"MemoryOverRate/", "peak_per_bound_ratio", true, 1.0},
    {"MemoryOverRate/", "end_per_bound_ratio", true, 1.0},
    {"MemoryOverRate/", "drain_s", true, 60.0},
    // check and recover end in a time proportional to the file, whatever its damage: a few
    // copies' worth, and each page read at most three times by the page walk.
    {"Check/damaged:2/", "time_ratio", true, 10},
    {"Recover/damaged:2/", "time_ratio", true, 10},
    {"PageWalk/damaged:2/", "reads_per_page", true, 3},
    // recover of a sound file within 1.2 x cp and an fsync of the copy, at every size.
    {"Recover/damaged:0/", "time_ratio", true, 1.2},
    {"RecoverLarge/", "time_ratio", true, 1.2},
    {"RecoverSmall/", "time_ratio", true, 1.2},
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(OutputOptions opts) : ConsoleReporter(opts) {}

    // Shows the aggregates only when there are some, and keeps every repetition for the
    // spreads.
    void ReportRuns(const std::vector<Run>& reports) override {
        std::vector<Run> vecShown;
        bool bAggregates = false;
        for (const Run& run : reports)
            bAggregates = bAggregates || run.run_type == Run::RT_Aggregate;
        for (const Run& run : reports) {
            if (!bAggregates || run.run_type == Run::RT_Aggregate) vecShown.push_back(run);
            if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
            m_reps[run.run_name.str()].push_back(run);
        }
        if (!vecShown.empty()) ConsoleReporter::ReportRuns(vecShown);
    }

    void Finalize() override {
        std::FILE* out = stdout;
        GetOutputStream().flush();
        std::fprintf(out, "\nFigures: median [lowest, highest] of the repetitions\n");
        for (const auto& [strName, vecReps] : m_reps) {
            std::fprintf(out, "%s (%zu)\n", strName.c_str(), vecReps.size());
            for (const auto& [strFigure, figure] : Figures(strName)) {
                std::fprintf(out, "    %-24s %.4g [%.4g, %.4g]\n", strFigure.c_str(),
                             figure.Median(), figure.Min(), figure.Max());
            }
        }
        std::fprintf(out, "\nTargets: median [lowest, highest] of the repetitions\n");
        for (const Target& target : kTargets) {
            for (const auto& [strName, vecReps] : m_reps) {
                if (strName.rfind(target.szRun, 0) != 0) continue;
                const auto figures = Figures(strName);
                const auto it = figures.find(target.szFigure);
                if (it == figures.end()) continue;
                const Figure& figure = it->second;
                const bool bAllGood =
                    target.bAtMost ? figure.Max() <= target.dLimit : figure.Min() >= target.dLimit;
                const bool bAllBad =
                    target.bAtMost ? figure.Min() > target.dLimit : figure.Max() < target.dLimit;
                std::fprintf(out, "%-45s %-22s %s %-8g %.4g [%.4g, %.4g] of %zu: %s\n",
                             strName.c_str(), target.szFigure,
                             target.bAtMost ? "<=" : ">=", target.dLimit, figure.Median(),
                             figure.Min(), figure.Max(), figure.vecValues.size(),
                             bAllGood  ? "met"
                             : bAllBad ? "not met"
                                       : "within noise");
            }
        }
        std::fflush(out);
    }

  private:
    std::map<std::string, Figure> Figures(const std::string& strName) {
        std::map<std::string, Figure> figures;
        const std::vector<Run>& vecOwn = m_reps.at(strName);
        for (const Run& run : vecOwn) {
            figures["time_s"].vecValues.push_back(run.GetAdjustedRealTime() /
                                                  benchmark::GetTimeUnitMultiplier(run.time_unit));
            for (const auto& [strCounter, counter] : run.counters) {
                figures[strCounter].vecValues.push_back(counter.value);
            }
        }
        // A family beside its baseline: own / baseline, repetition by repetition.
        const std::string& strFamily = vecOwn.front().run_name.function_name;
        std::string strBase = strName;
        strBase.insert(strFamily.size(), "_Baseline");
        const auto itBase = m_reps.find(strBase);
        if (itBase == m_reps.end()) return figures;
        const std::vector<Run>& vecBase = itBase->second;
        for (size_t i = 0; i < std::min(vecOwn.size(), vecBase.size()); ++i) {
            figures["time_ratio"].vecValues.push_back(vecOwn[i].GetAdjustedRealTime() /
                                                      vecBase[i].GetAdjustedRealTime());
            for (const auto& [strCounter, counter] : vecOwn[i].counters) {
                const auto it = vecBase[i].counters.find(strCounter);
                if (it == vecBase[i].counters.end() || it->second.value == 0) continue;
                figures[strCounter + "_ratio"].vecValues.push_back(counter.value /
                                                                   it->second.value);
            }
        }
        return figures;
    }

    std::map<std::string, std::vector<Run>> m_reps;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--hold-lock") == 0) {
        return benchsupport::HoldLockMain(argv[2], std::atoi(argv[3]));
    }
    if (argc == 6 && std::strcmp(argv[1], "--memory-run") == 0) {
        return benchsupport::MemoryRunMain(std::atoi(argv[2]), std::atof(argv[3]),
                                           std::atoi(argv[4]), std::atoi(argv[5]) != 0);
    }
    if (argc == 8 && std::strcmp(argv[1], "--sustain-run") == 0) {
        return benchsupport::SustainRunMain(std::atoi(argv[2]), std::atof(argv[3]),
                                            std::atoi(argv[4]), std::atoi(argv[5]),
                                            std::atoi(argv[6]) != 0, std::atoi(argv[7]) != 0);
    }
    bool bLong = false;
    int nLongSeconds = 0;
    int nKept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            bLong = true;
            nLongSeconds = 60;
        } else if (std::strncmp(argv[i], "--long=", 7) == 0) {
            // A shorter or longer hold than the minute, for trying the long runs out.
            bLong = true;
            nLongSeconds = std::max(1, std::atoi(argv[i] + 7));
        } else {
            argv[nKept++] = argv[i];
        }
    }
    argc = nKept;

    benchsupport::RegisterCaptureBenchmarks(bLong);
    benchsupport::RegisterWriterBenchmarks();
    benchsupport::RegisterRecoverBenchmarks();
    benchsupport::RegisterPeerBenchmarks();
    benchsupport::RegisterSustainedBenchmarks(nLongSeconds);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchsupport::ShutdownCaptureBenchmarks();
    benchmark::Shutdown();
    return 0;
}
