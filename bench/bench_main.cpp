// The recorder's benchmarks. Every figure has a baseline in the same run: either measured in
// turns with it inside one benchmark (its counters then include the ratios, "*_ratio"), or as
// a family "X" beside a family "X_Baseline". The run ends with all ratios, from the medians
// when the benchmarks repeat.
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

#include "bench.h"
#include "bench_support.h"

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(OutputOptions opts) : ConsoleReporter(opts) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred) continue;
            const std::string strName = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") m_medians[strName] = run;
            } else {
                m_singles[strName] = run;
            }
        }
    }

    void Finalize() override {
        std::map<std::string, Run> runs = m_singles;
        for (const auto& [strName, run] : m_medians) runs[strName] = run;
        std::FILE* out = stdout;
        GetOutputStream().flush();
        std::fprintf(out, "\nRatios recorder / baseline (%s)\n",
                     m_medians.empty() ? "one run each" : "medians of the repetitions");
        const std::string strSuffix = "_Baseline", strRatio = "_ratio";
        auto endsWith = [](const std::string& str, const std::string& strEnd) {
            return str.size() > strEnd.size() &&
                   str.compare(str.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
        };
        for (const auto& [strName, run] : runs) {
            // Measured in turns within one run: the ratios are counters of their own.
            bool bFirst = true;
            for (const auto& [strCounter, counter] : run.counters) {
                if (!endsWith(strCounter, strRatio)) continue;
                if (bFirst) std::fprintf(out, "%-50s", strName.c_str());
                bFirst = false;
                std::fprintf(out, " %s=%.3f", strCounter.c_str(), counter.value);
            }
            if (!bFirst) std::fprintf(out, "\n");

            // Measured as a family beside its _Baseline family.
            const std::string& strFamily = run.run_name.function_name;
            if (!endsWith(strFamily, strSuffix)) continue;
            std::string strOwn = strName;
            strOwn.erase(strFamily.size() - strSuffix.size(), strSuffix.size());
            const auto it = runs.find(strOwn);
            if (it == runs.end()) continue;
            const Run& own = it->second;
            std::fprintf(out, "%-50s time=%.3f", strOwn.c_str(),
                         own.GetAdjustedRealTime() / run.GetAdjustedRealTime());
            for (const auto& [strCounter, counter] : own.counters) {
                const auto itBase = run.counters.find(strCounter);
                if (itBase == run.counters.end() || itBase->second.value == 0) continue;
                std::fprintf(out, " %s=%.3f", strCounter.c_str(),
                             counter.value / itBase->second.value);
            }
            std::fprintf(out, "\n");
        }
        std::fflush(out);
    }

  private:
    std::map<std::string, Run> m_medians;
    std::map<std::string, Run> m_singles;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--hold-lock") == 0) {
        return benchsupport::HoldLockMain(argv[2], std::atoi(argv[3]));
    }
    if (argc == 5 && std::strcmp(argv[1], "--memory-run") == 0) {
        return benchsupport::MemoryRunMain(std::atoi(argv[2]), std::atof(argv[3]),
                                           std::atoi(argv[4]));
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
