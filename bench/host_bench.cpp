// Capture as a simulator's application makes it: the recorder loaded with dlopen from the
// library folder and called through its exported static interface, while its save thread
// writes what is captured. Beside it, in turns, the floor of any capture: read the clock,
// build the record in its place under a recursive mutex, in this program.
//
//   data_record_host_bench [Google Benchmark flags]
//
// The program does not link the recorder: its libraries, and their thread-local storage, are
// loaded as a host loads them.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qoData_Record.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBlockCalls = 1024;  // calls per timed block
constexpr int kRounds = 200;       // per run: this many blocks on each side
constexpr int kCourse = 9;
constexpr std::chrono::milliseconds kRoundPause{10};

// The exported interface, found by name as a host finds it.
class Recorder {
  public:
    Recorder() {
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path lib = self.parent_path().parent_path() / "lib" / "libData_Record.so";
        m_pLib = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_pLib == nullptr) throw std::runtime_error(dlerror());
        Resolve("_ZN12CData_Record10Start_WorkEv", m_pfnStartWork);
        Resolve("_ZN12CData_Record9Stop_WorkEv", m_pfnStopWork);
        Resolve("_ZN12CData_Record21Set_DataRecord_SwitchEb", m_pfnSwitch);
        Resolve("_ZN12CData_Record12Start_RecordEiii", m_pfnStartRecord);
        Resolve("_ZN12CData_Record11Stop_RecordEiii", m_pfnStopRecord);
        Resolve("_ZN12CData_Record11Record_DataEPKhii", pfnRecordData);
        m_strFolder = lib.parent_path().string() + "/Record_Data/";
    }
    ~Recorder() { m_pfnStopWork(); }  // the library stays loaded, as in a host

    void Start(int nTrainNo) {
        m_pfnStartWork();
        m_pfnSwitch(true);
        m_pfnStartRecord(nTrainNo, kCourse, 0);
    }
    void Stop(int nTrainNo) {
        m_pfnStopRecord(nTrainNo, 0, 0);
        const std::string strPrefix = std::to_string(nTrainNo) + "-" + std::to_string(kCourse);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_strFolder, ec)) {
            if (entry.path().filename().string().rfind(strPrefix + "-", 0) == 0) {
                fs::remove(entry.path(), ec);
            }
        }
    }

    void (*pfnRecordData)(const unsigned char*, int, int) = nullptr;

  private:
    template <typename F>
    void Resolve(const char* szName, F& pfn) {
        pfn = reinterpret_cast<F>(dlsym(m_pLib, szName));
        if (pfn == nullptr) throw std::runtime_error(std::string("missing symbol ") + szName);
    }
    void* m_pLib = nullptr;
    void (*m_pfnStartWork)() = nullptr;
    void (*m_pfnStopWork)() = nullptr;
    void (*m_pfnSwitch)(bool) = nullptr;
    void (*m_pfnStartRecord)(int, int, int) = nullptr;
    void (*m_pfnStopRecord)(int, int, int) = nullptr;
    std::string m_strFolder;
};

// The floor: one clock reading, the record built in its place (stamped, payload copied, the
// rest zeroed: each of its bytes written once) under a recursive mutex, in storage reserved
// and touched beforehand that is used round and round. The storage is as large as one record
// buffer's reserve, so that the records go to memory as the recorder's do, not to a cache.
class Floor {
  public:
    Floor() : m_vec(CqoData_Record::kSwitchCount + 1) {
        const time_t tNow = time(nullptr);
        tm lt{};
        localtime_r(&tNow, &lt);
        m_nOffsetMs = static_cast<int64_t>(lt.tm_gmtoff) * 1000;
        m_nDate = (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
    }
    void Capture(const unsigned char* pData, int nLength, int nRecordType) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (nRecordType < RT_TCP_IN || nRecordType > RT_UDP_VIEW || nLength < -32) return;
        const int nDataLen = nLength > 1024 - 32 ? 1024 : nLength + 32;
        const size_t nCopy = static_cast<size_t>(nDataLen);
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        const int64_t nMs =
            static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + m_nOffsetMs;
        RECORD_DATA& rec = m_vec[m_nNext];
        m_nNext = m_nNext + 1 == m_vec.size() ? 0 : m_nNext + 1;
        rec.nRecordType = nRecordType;
        rec.nRecordDate = m_nDate;
        rec.nSaveTime = static_cast<int>(nMs % (24 * 60 * 60 * 1000));
        rec.nDataLen = nDataLen;
        if (nCopy > 0) std::memcpy(rec.byData, pData, nCopy);
        std::memset(rec.byData + nCopy, 0, sizeof rec.byData - nCopy);
    }

  private:
    std::recursive_mutex m_mutex;
    std::vector<RECORD_DATA> m_vec;
    size_t m_nNext = 0;
    int64_t m_nOffsetMs = 0;
    int m_nDate = 0;
};

int64_t TimeBlock(void (*pfn)(void*, const unsigned char*, int, int), void* pCtx,
                  const unsigned char* pMsg, int nLength) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBlockCalls; ++i) pfn(pCtx, pMsg, nLength, RT_TCP_IN + i % 5);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

double Median(std::vector<int64_t>& vec) {
    std::sort(vec.begin(), vec.end());
    return static_cast<double>(vec[vec.size() / 2]);
}

// Blocks of 1024 calls into the recorder and into the floor in turns, the order changing
// every round. Counters: nanoseconds per call from the median block of each side, and their
// ratio; the ratio of the totals as well.
void CaptureThroughDlopen(benchmark::State& state) {
    static Recorder s_recorder;
    const int nPayload = static_cast<int>(state.range(0));
    const int nLength = nPayload - 32;  // the host's length: capture keeps 32 bytes more
    std::vector<unsigned char> vecMsg(1024);
    for (size_t i = 0; i < vecMsg.size(); ++i) vecMsg[i] = static_cast<unsigned char>(i * 7 + 3);
    const int nTrainNo =
        static_cast<int>(getpid() % 20000) * 100000 + 90000 + static_cast<int>(state.range(0));
    Floor floor;
    auto fnRecorder = [](void*, const unsigned char* p, int n, int k) {
        s_recorder.pfnRecordData(p, n, k);
    };
    auto fnFloor = [](void* pCtx, const unsigned char* p, int n, int k) {
        static_cast<Floor*>(pCtx)->Capture(p, n, k);
    };
    for (auto _ : state) {
        s_recorder.Start(nTrainNo);
        // Both record buffers once through their reserve, so that their pages are in use; then
        // the writer catches up.
        for (int i = 0; i < 64 * kBlockCalls; ++i) fnRecorder(nullptr, vecMsg.data(), nLength, 1);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<int64_t> vecOwn, vecFloor;
        for (int r = 0; r < kRounds; ++r) {
            for (int n = 0; n < 2; ++n) {
                if ((r + n) % 2 == 0) {
                    vecOwn.push_back(TimeBlock(fnRecorder, nullptr, vecMsg.data(), nLength));
                } else {
                    vecFloor.push_back(TimeBlock(fnFloor, &floor, vecMsg.data(), nLength));
                }
            }
            // About 100000 messages/s on average: below what the writer takes, so that the
            // receiving buffer stays within the storage it has, as in steady recording.
            std::this_thread::sleep_for(kRoundPause);
        }
        s_recorder.Stop(nTrainNo);
        int64_t nOwnAll = 0, nFloorAll = 0;
        for (int64_t n : vecOwn) nOwnAll += n;
        for (int64_t n : vecFloor) nFloorAll += n;
        state.SetIterationTime(static_cast<double>(nOwnAll) * 1e-9);
        const double dOwn = Median(vecOwn) / kBlockCalls;
        const double dFloor = Median(vecFloor) / kBlockCalls;
        state.counters["ns_per_call"] = dOwn;
        state.counters["floor_ns_per_call"] = dFloor;
        state.counters["block_ratio"] = dOwn / dFloor;
        state.counters["total_ratio"] =
            static_cast<double>(nOwnAll) / static_cast<double>(nFloorAll);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("CaptureThroughDlopen", CaptureThroughDlopen)
        ->ArgName("payload")
        ->Arg(232)
        ->Arg(1024)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
