// drtool delivery between two recordings of a million messages each, beside a plain read of
// both files in the same run, and its peak memory for several matching windows: the memory
// follows the window, not the files.
//
//   drtool_bench --benchmark_filter=Delivery [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "big_recording.h"
#include "read/delivery.h"
#include "read/recording.h"
#include "test_support.h"
#include "written_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// In each file, half sent and half received: a million, or DRTOOL_BENCH_MESSAGES, so that the
// memory can be compared at several lengths of the files.
const int64_t kMessages = benchsupport::Messages();
constexpr int64_t kPerSecond = 10000;  // each way
constexpr int64_t kDelayMs = 3, kOffsetMs = 250;

// A field of /proc/self/status in KiB.
long StatusKb(const char* szKey) {
    std::ifstream in("/proc/self/status");
    for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.rfind(std::string(szKey) + ":", 0) == 0) {
            return std::atol(strLine.c_str() + std::strlen(szKey) + 1);
        }
    }
    return -1;
}
// Starts the peak of the resident set again from its current size.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Message nSeq from host nHost as stored: 40 bytes handed over and the 32 after them.
std::string Stored(int nHost, int64_t nSeq) {
    std::string str(72, '\0');
    const uint16_t nCommand = static_cast<uint16_t>(0x4001 + nSeq % 4);
    std::memcpy(&str[0], &nCommand, 2);
    str[2] = static_cast<char>(nHost);
    std::memcpy(&str[4], &nSeq, 8);
    for (size_t i = 12; i < 40; ++i) str[i] = static_cast<char>(i * 7 + nHost);
    return str;
}

// Two hosts' files of one training: each sends kMessages / 2 over UDP to the other at
// kPerSecond, one in a thousand lost and one in a thousand duplicated; B's clock runs
// kOffsetMs ahead.
void WritePair(const std::string& strA, const std::string& strB) {
    const int64_t nDate = 20261222, nStart = 36000000;  // 10:00
    const int64_t nHalf = kMessages / 2;
    const int64_t nEnd = nStart + nHalf * 1000 / kPerSecond + 1000;
    for (int nHost : {1, 2}) {
        const int64_t nShift = nHost == 2 ? kOffsetMs : 0;
        drtest::WrittenRecording file(nHost == 1 ? strA : strB, 101, 3, nDate, nStart + nShift,
                                      nEnd + nShift);
        for (int64_t i = 0; i < nHalf; ++i) {
            const int64_t nAt = nStart + 500 + i * 1000 / kPerSecond;
            // Its own sending, and the other host's message received kDelayMs later.
            file.Add(4, nAt + nShift, Stored(nHost, i));
            if (i % 1000 == 17) continue;
            const int nCopies = i % 1000 == 500 ? 2 : 1;
            for (int c = 0; c < nCopies; ++c) {
                file.Add(2, nAt + kDelayMs + nShift, Stored(3 - nHost, i));
            }
        }
    }
}

struct Files {
    testsupport::TempDir dir{"delivery-bench"};
    std::string strA = dir.file("a.db"), strB = dir.file("b.db");
    Files() { WritePair(strA, strB); }
};
const Files& TheFiles() {
    static const Files s_files;
    return s_files;
}

size_t s_nTurn = 0;  // which side runs first in this repetition

double Seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The baseline: every message of both files read with its stamp and bytes in rowid order,
// straight through SQLite, nothing else done.
int64_t PlainRead(const Files& files) {
    int64_t nSum = 0;
    for (const std::string& strPath : {files.strA, files.strB}) {
        sqlite3* pDB = nullptr;
        if (sqlite3_open_v2(strPath.c_str(), &pDB, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + strPath);
        }
        for (const drtool::KindInfo& kind : drtool::Kinds()) {
            sqlite3_stmt* p = nullptr;
            sqlite3_prepare_v2(pDB,
                               (std::string("select 存储时间, 命令号, 记录日期, 结构体数据 from ") +
                                kind.szTable + " order by rowid")
                                   .c_str(),
                               -1, &p, nullptr);
            while (sqlite3_step(p) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_blob(p, 3));
                nSum += sqlite3_column_int64(p, 0) + sqlite3_column_int64(p, 1) +
                        sqlite3_column_int64(p, 2) + sqlite3_column_bytes(p, 3);
            }
            sqlite3_finalize(p);
        }
        sqlite3_close(pDB);
    }
    return nSum;
}

// Delivery and the plain read in turns; the time is delivery's, the ratio is to the read.
void BM_Delivery(benchmark::State& state) {
    const Files& files = TheFiles();
    drtool::DeliveryOptions options;
    options.nWindowMs = state.range(0);
    double dRead = 0, dDelivery = 0;
    long nPeakGrowthKb = 0;
    size_t nPending = 0;
    int64_t nLost = 0;
    for (auto _ : state) {
        const auto read = [&] {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(PlainRead(files));
            dRead += Seconds(t0);
        };
        // Each repetition starts with another side, so that none always runs first.
        const bool bReadFirst = s_nTurn++ % 2 == 0;
        if (bReadFirst) read();
        // As the verb does it: both files opened, each with its quick_check on a thread of
        // its own beside the matching, and both checks' verdicts awaited.
        const long nBefore = StatusKb("VmRSS");
        ResetPeak();
        const auto t0 = Clock::now();
        drtool::OpenOptions open;
        open.bCheckBeside = true;
        drtool::Recording recA(files.strA, open), recB(files.strB, open);
        const drtool::DeliveryReport report =
            drtool::AnalyseDelivery(recA, "A", recB, "B", options);
        recA.AwaitCheck();
        recB.AwaitCheck();
        const double d = Seconds(t0);
        nPeakGrowthKb = std::max(nPeakGrowthKb, StatusKb("VmHWM") - nBefore);
        dDelivery += d;
        state.SetIterationTime(d);
        nLost = 0;
        for (const auto& dir : report.vecDirections) {
            nPending = std::max(nPending, dir.nPeakPending);
            nLost += dir.total.nLost;
        }
        if (std::abs(report.dOffsetMs.value_or(0) - kOffsetMs) > 1) {
            state.SkipWithError("the offset estimate is off");
        }
        if (!bReadFirst) read();
    }
    state.counters["read_s"] = dRead / static_cast<double>(state.iterations());
    state.counters["delivery_s"] = dDelivery / static_cast<double>(state.iterations());
    state.counters["delivery_read_ratio"] = dDelivery / dRead;
    state.counters["peak_growth_MiB"] = static_cast<double>(nPeakGrowthKb) / 1024.0;
    state.counters["pending_peak"] = static_cast<double>(nPending);
    state.counters["lost"] = static_cast<double>(nLost);
    state.counters["messages"] = static_cast<double>(2 * kMessages);
}
BENCHMARK(BM_Delivery)
    ->ArgName("window_ms")
    ->Arg(500)
    ->Arg(2000)
    ->Arg(8000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace
