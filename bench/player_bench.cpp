// The replay console's player on the big recording of read_bench.cpp, each figure beside a
// plain read of the same messages in the same repetition, the page cache warm:
//   opening   the stamps of every message read once, beside Recording::ForEach without the
//             payloads (the read that counts a replay's messages today);
//   seek back a seek to the middle after the end, and the message there read, beside a cursor
//             that reads the first half with its payloads: the read a seek back does again.
//
//   drtool_bench --benchmark_filter=Player [Google Benchmark flags]
//   DRTOOL_BENCH_MESSAGES=4000000 for a recording of about 1.2 GB (default 1000000, 300 MB)
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "big_recording.h"
#include "read/player.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchsupport::TheFile;

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PlayerOpen(benchmark::State& state) {
    drtool::Recording rec(TheFile().strPath);
    double dPlain = 0, dOpen = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int64_t nCount = 0;
        rec.ForEach(
            {}, [&](const drtool::Message&) { ++nCount; }, false);
        dPlain += Since(t0);
        t0 = Clock::now();
        const drtool::RecordingTape tape(rec, {});
        const double d = Since(t0);
        dOpen += d;
        state.SetIterationTime(d);
        if (static_cast<int64_t>(tape.Size()) != nCount) state.SkipWithError("counts differ");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["plain_s"] = dPlain / n;
    state.counters["open_s"] = dOpen / n;
    state.counters["open_plain_ratio"] = dOpen / dPlain;
    state.counters["messages"] = static_cast<double>(TheFile().nMessages);
}
BENCHMARK(BM_PlayerOpen)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(5);

void BM_PlayerSeekBack(benchmark::State& state) {
    drtool::Recording rec(TheFile().strPath);
    drtool::RecordingTape tape(rec, {});
    const size_t nMiddle = tape.Size() / 2;
    double dPlain = 0, dSeek = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        drtool::Recording::Cursor cursor(rec, {});
        size_t nBytes = 0;
        for (size_t i = 0; i <= nMiddle; ++i) nBytes += cursor.Next()->strPayload.size();
        benchmark::DoNotOptimize(nBytes);
        dPlain += Since(t0);
        tape.Read(tape.Size() - 1);
        drtool::Player player(tape, {}, Clock::now());
        t0 = Clock::now();
        player.SeekTo(tape.At(nMiddle), Clock::now());
        player.Pause(Clock::now());
        const drtool::Message* pMsg = player.Step(Clock::now());
        const double d = Since(t0);
        dSeek += d;
        state.SetIterationTime(d);
        if (pMsg == nullptr || pMsg->At() != tape.At(nMiddle)) state.SkipWithError("wrong message");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["plain_s"] = dPlain / n;
    state.counters["seek_s"] = dSeek / n;
    state.counters["seek_plain_ratio"] = dSeek / dPlain;
    state.counters["messages"] = static_cast<double>(TheFile().nMessages);
}
BENCHMARK(BM_PlayerSeekBack)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace
