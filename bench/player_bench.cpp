// The replay console's player on a recording of an hour's traffic, each figure beside a plain
// read of the same messages in the same repetition, the page cache warm:
//   opening   the stamps of every message read once, beside Recording::ForEach without the
//             payloads (the read that counts a replay's messages today);
//   seek back a seek to the middle after the end, and the message there read, beside a cursor
//             that reads the first half with its payloads: the read a seek back does again.
//
//   drtool_bench --benchmark_filter=Player [Google Benchmark flags]
//   DRTOOL_BENCH_MESSAGES=4000000 for a larger recording (default 1000000)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "read/player.h"
#include "test_support.h"
#include "written_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t Messages() {
    const char* sz = std::getenv("DRTOOL_BENCH_MESSAGES");
    return sz != nullptr ? std::atoll(sz) : 1000000;
}

// An hour's traffic over the five kinds, one message a few milliseconds apart in turn,
// payloads of 40 to 480 bytes.
struct PlayedFile {
    testsupport::TempDir dir{"player-bench"};
    std::string strPath = dir.file("1-2-3.db");
    int64_t nMessages = Messages();
    PlayedFile() {
        const int64_t nDate = 20261222, nStart = 36000000;
        const int64_t nStepMs = std::max<int64_t>(1, 3600000 / nMessages);
        drtest::WrittenRecording file(strPath, 1, 2, nDate, nStart, nStart + nMessages * nStepMs);
        std::string str(512, '\0');
        for (size_t i = 0; i < str.size(); ++i) str[i] = static_cast<char>(i * 131 + 7);
        for (int64_t i = 0; i < nMessages; ++i) {
            const auto nCommand = static_cast<uint16_t>(0x2001 + i % 13);
            std::memcpy(&str[0], &nCommand, 2);
            file.Add(static_cast<int>(1 + i % 5), nStart + i * nStepMs,
                     str.substr(0, 40 + static_cast<size_t>(i * 37 % 440)));
        }
    }
};
const PlayedFile& TheFile() {
    static const PlayedFile s_file;
    return s_file;
}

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
