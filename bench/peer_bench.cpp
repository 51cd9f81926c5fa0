// The recording rate beside a peer: spdlog's asynchronous logger writing the same messages'
// bytes into a file, each side until its file is durable.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench.h"
#include "bench_support.h"
#include "recorder_probe.h"
#include "test_support.h"

namespace benchsupport {

namespace {

constexpr int kSenders = 2;
constexpr int kMessages = 120000;
// Stored payloads, in turn: a mid-size message and the largest.
constexpr int kMixedPayloads[2] = {232, 1024};
// spdlog's own default for its queue of messages.
constexpr size_t kQueueSlots = 8192;

// kSenders host threads that hand over kMessages messages between them as fast as they are
// taken, record kinds 1 to 5 and the two payloads in turn.
template <typename F>
void SendMixed(const F& fnSend) {
    const std::vector<unsigned char> vecMsg = MessageBytes(7);
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kSenders; ++t) {
        vecThreads.emplace_back([&fnSend, &vecMsg, t] {
            int nKind = RT_TCP_IN + t % 5;
            for (int i = 0; i < kMessages / kSenders; ++i) {
                fnSend(vecMsg.data(), kMixedPayloads[i % 2], nKind);
                nKind = nKind == RT_UDP_VIEW ? RT_TCP_IN : nKind + 1;
            }
        });
    }
    for (std::thread& th : vecThreads) th.join();
}

void SyncPath(const std::string& strPath, int nFlags) {
    const int nFd = ::open(strPath.c_str(), nFlags | O_CLOEXEC);
    if (nFd < 0) return;
    ::fsync(nFd);
    ::close(nFd);
}

// The file's length, -1 when it cannot be read.
long long FileBytes(const std::string& strPath) {
    struct stat st {};
    return ::stat(strPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Each message is one line of the logger's own stamp (date and time to the millisecond, as the
// recorder stamps its records), the record kind and the stored payload's bytes as they are.
// Made untimed, as Start_Record's file is; timed from the first message until the queue is
// written out, the file closed and it and its folder synced: durable, as the recorder's last
// commit. Returns the seconds, -1 when the file does not hold every byte.
double SpdlogRun(const std::string& strPath) {
    auto pPool = std::make_shared<spdlog::details::thread_pool>(kQueueSlots, 1);
    std::string strFile;
    double dSeconds = -1;
    {
        auto pSink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(strPath, true);
        auto pLogger = std::make_shared<spdlog::async_logger>("peer", pSink, pPool,
                                                              spdlog::async_overflow_policy::block);
        pLogger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] %v");
        const Clock::time_point t0 = Clock::now();
        SendMixed([&pLogger](const unsigned char* p, int nStored, int nKind) {
            pLogger->info(
                "{} {}", nKind,
                std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(nStored)));
        });
        pLogger->flush();
        // The pool's thread writes every message queued before it ends.
        pPool.reset();
        pLogger.reset();
        pSink.reset();
        SyncPath(strPath, O_RDONLY);
        SyncPath(strPath.substr(0, strPath.rfind('/') + 1), O_RDONLY | O_DIRECTORY);
        dSeconds = static_cast<double>(NsSince(t0)) * 1e-9;
    }
    // "[YYYY-MM-DD HH:MM:SS.mmm] " 26 bytes, the kind and a space, the payload, the line end.
    long long nWant = 0;
    for (int i = 0; i < kMessages / kSenders; ++i) nWant += 26 + 2 + kMixedPayloads[i % 2] + 1;
    nWant *= kSenders;
    const bool bWhole = FileBytes(strPath) == nWant;
    std::remove(strPath.c_str());
    return bWhole ? dSeconds : -1;
}

// The recorder's side: a training of the same messages, timed from the first to the end of
// Stop_Record (the last commit, synced). One recorder for the repetition, as a host keeps it,
// after an untimed training; -1 when the file does not hold every message.
double RecorderRun(CqoData_Record& rec) {
    const int nTrain = testsupport::UniqueTrainNo();
    rec.Start_Record(nTrain, kCourse, 0);
    const Clock::time_point t0 = Clock::now();
    SendMixed([&rec](const unsigned char* p, int nStored, int nKind) {
        rec.Record_Data(p, HostLength(nStored), nKind);
    });
    rec.Stop_Record(nTrain, 0, 0);
    const double dSeconds = static_cast<double>(NsSince(t0)) * 1e-9;
    const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
    const bool bWhole = vecFiles.size() == 1 && CountMessageRows(vecFiles[0]) == kMessages;
    testsupport::RemoveTrainingFiles(nTrain, kCourse);
    return bWhole ? dSeconds : -1;
}

// Both sides in turns, the one that goes first changing every iteration. The ratio is spdlog's
// time / the recorder's, above 1 when the recorder records faster.
void RecordingRate(benchmark::State& state) {
    const std::string strPath =
        testsupport::RecordFolder() + "spdlog-" + std::to_string(getpid()) + ".log";
    CqoData_Record rec;
    if (RecorderRun(rec) < 0 || SpdlogRun(strPath) < 0) {
        state.SkipWithError("the untimed first run lost messages");
        return;
    }
    double dOwnS = 0, dPeerS = 0;
    bool bPeerFirst = false;
    for (auto _ : state) {
        double dPeer = bPeerFirst ? SpdlogRun(strPath) : 0;
        const double dOwn = RecorderRun(rec);
        if (!bPeerFirst) dPeer = SpdlogRun(strPath);
        bPeerFirst = !bPeerFirst;
        if (dOwn < 0 || dPeer < 0) {
            state.SkipWithError("a file does not hold every message");
            break;
        }
        state.SetIterationTime(dOwn);
        dOwnS += dOwn;
        dPeerS += dPeer;
    }
    const double dMessages = static_cast<double>(state.iterations()) * kMessages;
    state.counters["msgs_per_s"] = dMessages / dOwnS;
    state.counters["spdlog_msgs_per_s"] = dMessages / dPeerS;
    state.counters["per_spdlog_ratio"] = dPeerS / dOwnS;
}

}  // namespace

void RegisterPeerBenchmarks() {
    benchmark::RegisterBenchmark("RecordingRate", RecordingRate)
        ->Iterations(4)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace benchsupport
