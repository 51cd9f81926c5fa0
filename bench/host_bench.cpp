// Capture as a simulator's application makes it: the recorder loaded with dlopen from the
// library folder and called through its exported static interface, while its save thread
// writes what is captured. Beside it, in turns, the floor of any capture (read the clock,
// build the record in its place under a recursive mutex) in this program and in a library
// loaded the same way, with its records in memory or in the cache, and pieces of the floor.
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

#include "capture_floor.h"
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

// The sides of one run: the recorder and the floors, each timed in blocks of 1024 calls.
struct Side {
    const char* szName;
    void (*pfn)(void*, const unsigned char*, int, int);
    void* pCtx;
    bool bRatio;  // a floor the recorder's ratio is given against
    std::vector<int64_t> vecBlocks;
};

// A floor library, loaded as the recorder is.
FloorCaptureFn LoadFloorLibrary(const char* szName) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path lib = self.parent_path().parent_path() / "lib" / szName;
    void* pLib = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr) throw std::runtime_error(dlerror());
    auto pfn = reinterpret_cast<FloorCaptureFn>(dlsym(pLib, "Floor_Capture"));
    if (pfn == nullptr) throw std::runtime_error("missing symbol Floor_Capture");
    return pfn;
}

// Blocks of 1024 calls into the recorder and into each floor in turns, the order rotating
// every round. Counters: nanoseconds per call from the median block of each side; the
// recorder's ratio to each floor; the ratio of the totals against the floor in memory.
//
// The floors tell where their own time goes: "cached" writes its records into 16 slots that
// stay in the nearest cache, "memory" into as many as a buffer's reserve, which miss it, as
// any recorder's must; "memory_huge" is that storage on huge pages (the share of TLB misses);
// "clock" and "lock" are the clock reading and the locked section alone; "lib_" is the same
// floor in a library loaded with dlopen and called through a function pointer;
// "memory_prefetch" is the floor in memory fetching its storage ahead as the recorder does;
// "_libc" is the floor in a library built as the recorder is, whose copies go through the C
// library's memcpy; "memory_alone" is the floor in memory timed before the recorder starts.
void CaptureThroughDlopen(benchmark::State& state) {
    static Recorder s_recorder;
    static const FloorCaptureFn s_pfnLibFloor = LoadFloorLibrary("libdata_record_floor.so");
    static const FloorCaptureFn s_pfnLibcFloor = LoadFloorLibrary("libdata_record_floor_libc.so");
    const int nPayload = static_cast<int>(state.range(0));
    const int nLength = nPayload - 32;  // the host's length: capture keeps 32 bytes more
    std::vector<unsigned char> vecMsg(1024);
    for (size_t i = 0; i < vecMsg.size(); ++i) vecMsg[i] = static_cast<unsigned char>(i * 7 + 3);
    const int nTrainNo =
        static_cast<int>(getpid() % 20000) * 100000 + 90000 + static_cast<int>(state.range(0));
    using benchfloor::Floor;
    Floor memory(benchfloor::kMemoryRecords, false);
    Floor huge(benchfloor::kMemoryRecords, true);
    Floor cached(benchfloor::kCachedRecords, false);
    Floor prefetch(benchfloor::kMemoryRecords, false, true);
    auto fnRecorder = [](void*, const unsigned char* p, int n, int k) {
        s_recorder.pfnRecordData(p, n, k);
    };
    auto fnFloor = [](void* pCtx, const unsigned char* p, int n, int k) {
        static_cast<Floor*>(pCtx)->Capture(p, n, k);
    };
    auto fnClock = [](void* pCtx, const unsigned char* p, int n, int k) {
        static_cast<Floor*>(pCtx)->ClockOnly(p, n, k);
    };
    auto fnLock = [](void* pCtx, const unsigned char* p, int n, int k) {
        static_cast<Floor*>(pCtx)->LockOnly(p, n, k);
    };
    auto fnLibMemory = [](void*, const unsigned char* p, int n, int k) {
        s_pfnLibFloor(0, p, n, k);
    };
    auto fnLibCached = [](void*, const unsigned char* p, int n, int k) {
        s_pfnLibFloor(1, p, n, k);
    };
    auto fnLibcCached = [](void*, const unsigned char* p, int n, int k) {
        s_pfnLibcFloor(1, p, n, k);
    };
    for (auto _ : state) {
        std::vector<Side> vecSides = {
            {"recorder", fnRecorder, nullptr, false, {}},
            {"memory", fnFloor, &memory, true, {}},
            {"lib_memory", fnLibMemory, nullptr, true, {}},
            {"memory_huge", fnFloor, &huge, true, {}},
            {"memory_prefetch", fnFloor, &prefetch, true, {}},
            {"cached", fnFloor, &cached, true, {}},
            {"lib_cached", fnLibCached, nullptr, true, {}},
            {"lib_cached_libc", fnLibcCached, nullptr, true, {}},
            {"clock", fnClock, &cached, false, {}},
            {"lock", fnLock, &cached, false, {}},
        };
        // The floor in memory before the recorder's save thread exists: what the work of that
        // thread in the same process adds to the floor's own.
        std::vector<int64_t> vecAlone;
        for (int r = 0; r < kRounds / 4; ++r) {
            vecAlone.push_back(TimeBlock(fnFloor, &memory, vecMsg.data(), nLength));
            std::this_thread::sleep_for(kRoundPause);
        }
        s_recorder.Start(nTrainNo);
        // Both record buffers once through their reserve, so that their pages are in use, and
        // each floor once through its storage; then the writer catches up.
        for (int i = 0; i < 64 * kBlockCalls; ++i) fnRecorder(nullptr, vecMsg.data(), nLength, 1);
        for (int i = 0; i < 32 * kBlockCalls; ++i) fnLibMemory(nullptr, vecMsg.data(), nLength, 1);
        for (int i = 0; i < 32 * kBlockCalls; ++i) fnFloor(&prefetch, vecMsg.data(), nLength, 1);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const size_t nSides = vecSides.size();
        for (int r = 0; r < kRounds; ++r) {
            for (size_t n = 0; n < nSides; ++n) {
                Side& side = vecSides[(static_cast<size_t>(r) + n) % nSides];
                side.vecBlocks.push_back(TimeBlock(side.pfn, side.pCtx, vecMsg.data(), nLength));
            }
            // About 100000 messages/s into the recorder on average: below what the writer
            // takes, so that the receiving buffer stays within the storage it has, as in steady
            // recording.
            std::this_thread::sleep_for(kRoundPause);
        }
        s_recorder.Stop(nTrainNo);
        int64_t nOwnAll = 0, nFloorAll = 0;
        for (int64_t n : vecSides[0].vecBlocks) nOwnAll += n;
        for (int64_t n : vecSides[1].vecBlocks) nFloorAll += n;
        state.SetIterationTime(static_cast<double>(nOwnAll) * 1e-9);
        const double dOwn = Median(vecSides[0].vecBlocks) / kBlockCalls;
        state.counters["ns_per_call"] = dOwn;
        for (size_t n = 1; n < nSides; ++n) {
            const double dSide = Median(vecSides[n].vecBlocks) / kBlockCalls;
            state.counters[std::string(vecSides[n].szName) + "_ns"] = dSide;
            if (vecSides[n].bRatio)
                state.counters[std::string("ratio_") + vecSides[n].szName] = dOwn / dSide;
        }
        state.counters["memory_alone_ns"] = Median(vecAlone) / kBlockCalls;
        state.counters["total_ratio_memory"] =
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
