// drtool recover and check on a large recording made by the recorder, beside cp of the same
// file in the same run: a sound file (copied whole while SQLite's quick check and the page
// walk run), one with a damaged page (every row read and written again), and one shredded:
// garbage over every 16th page and a copy of another page over every 16th page after those.
// recover puts its file on the disk before it renames it, so its baseline is cp followed by
// an fsync of the copy, both timed; check writes nothing, and its baseline is cp alone. The
// page walk alone, beside one plain read of every page, counts its reads per page: its bound
// is three (two to map the trees and hold copied leaves against each other, one to read the
// rows), and a run that needs more fails.
//
// recover's memory: the peak resident size of this process while recover runs, above what it
// was before (the peak is reset first), on the file above and on a sound one four times its
// size (RecoverLarge): a recover that maps the file, or holds its pages, grows with it. A sound
// file of about 9 MB (RecoverSmall) beside cp + fsync of it gives the time at a small size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench.h"
#include "bench_support.h"
#include "read/check.h"
#include "read/salvage.h"
#include "recorder_probe.h"
#include "write/recovered_file.h"

extern char** environ;

namespace benchsupport {

namespace {

namespace fs = std::filesystem;

// Messages of 1 KiB each, about 360 MB of file: big enough that the file, not the start of a
// program, is what is measured, small enough that the family runs in well under a minute.
// Times grow with the size (the MB counter): scale them by 1000 / MB for a 1 GB recording.
constexpr int64_t kMessages = 256 * 1024;

// The recording and a copy of it with garbage over one page in the middle, removed at exit.
struct LargeRecording {
    std::string strSound, strDamaged, strShredded, strOut;
    // With bDamaged false, the sound file alone, of nMessages.
    explicit LargeRecording(int64_t nMessages = kMessages, bool bDamaged = true,
                            int nTrainAdd = 0) {
        const int nTrain = 900000 + static_cast<int>(getpid() % 90000) + nTrainAdd;
        {
            CqoData_Record rec;
            rec.Start_Record(nTrain, kCourse, 0);
            // A command of its own for each kind: with one message for all, the five tables
            // held the same rows, their leaves the same bytes, which check and recover take
            // for pages copied over others, and the sound file was not sound to them.
            std::vector<std::vector<unsigned char>> vecMsgs;
            for (int nKind = 1; nKind <= 5; ++nKind)
                vecMsgs.push_back(MessageBytes(0x1230 + nKind));
            for (int64_t i = 0; i < nMessages; ++i) {
                while (rec.Get_TempRD_Cnt() > 2 * CqoData_Record::kSwitchCount) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                rec.Record_Data(vecMsgs[static_cast<size_t>(i % 5)].data(), HostLength(1024),
                                1 + static_cast<int>(i % 5));
            }
            rec.Stop_Record(nTrain, 0, 0);
        }
        const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
        if (vecFiles.size() != 1) throw std::runtime_error("no recording for the benchmark");
        strSound = vecFiles[0];
        strOut = strSound + ".recovered.db";
        if (!bDamaged) return;
        strDamaged = strSound + ".damaged.db";
        fs::copy_file(strSound, strDamaged, fs::copy_options::overwrite_existing);
        const uintmax_t nMiddle = fs::file_size(strDamaged) / 2 / 4096 * 4096;
        std::fstream file(strDamaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(nMiddle));
        for (int i = 0; i < 4096; ++i) file.put(static_cast<char>(0xA7 ^ (i & 0x3F)));
        file.close();
        strShredded = strSound + ".shredded.db";
        fs::copy_file(strSound, strShredded, fs::copy_options::overwrite_existing);
        Shred(strShredded);
    }
    // Pages from the 20th on: garbage over every 16th, another page's copy over every 16th
    // eight pages later, so that leaves have twins and subtrees are cut off.
    static void Shred(const std::string& strFile) {
        const int64_t nPage = 65536;  // the recorder's page size
        const auto nPages = static_cast<int64_t>(fs::file_size(strFile)) / nPage;
        std::fstream file(strFile, std::ios::in | std::ios::out | std::ios::binary);
        std::string strPage(static_cast<size_t>(nPage), '\0');
        for (int64_t n = 20; n + 11 < nPages; n += 16) {
            for (size_t i = 0; i < strPage.size(); ++i)
                strPage[i] = static_cast<char>(0xA7 ^ (i & 0x3F));
            file.seekp((n - 1) * nPage);
            file.write(strPage.data(), nPage);
            file.seekg((n + 10) * nPage);
            file.read(strPage.data(), nPage);
            file.seekp((n + 7) * nPage);
            file.write(strPage.data(), nPage);
        }
    }
    ~LargeRecording() {
        std::error_code ec;
        for (const std::string& str : {strSound, strDamaged, strShredded, strOut}) {
            if (!str.empty()) fs::remove(str, ec);
        }
    }
    // 0 sound, 1 a damaged page, 2 shredded.
    const std::string& File(int64_t nDamage) const {
        return nDamage == 0 ? strSound : nDamage == 1 ? strDamaged : strShredded;
    }
};

const LargeRecording& Recording() {
    static const LargeRecording s_recording;
    return s_recording;
}
const LargeRecording& FourTimesAsLarge() {
    static const LargeRecording s_recording(4 * kMessages, false, 1);
    return s_recording;
}
// A sound file of about 9 MB: recover's time at every size, where the fsync and the opens
// weigh more.
const LargeRecording& Small() {
    static const LargeRecording s_recording(kMessages / 32, false, 2);
    return s_recording;
}

// Resident memory from /proc/self/status, in MB.
double StatusMb(const char* szKey) {
    return static_cast<double>(StatusKb(szKey)) * 1024 / 1e6;
}
// Resets the peak resident size of this process (VmHWM) to what is resident now.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void Counters(benchmark::State& state, const std::string& strFile) {
    const double dBytes = static_cast<double>(fs::file_size(strFile));
    state.counters["MB"] = dBytes / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(dBytes) * state.iterations());
}

void RecoverFile(benchmark::State& state, const LargeRecording& rec, const std::string& strFile) {
    double dGrowth = 0;
    for (auto _ : state) {
        ResetPeak();
        const double dBefore = StatusMb("VmRSS");
        const auto t0 = Clock::now();
        const drtool::Recovery recovery = drtool::RecoverRecording(strFile, rec.strOut);
        state.SetIterationTime(static_cast<double>(NsSince(t0)) / 1e9);
        dGrowth = std::max(dGrowth, StatusMb("VmHWM") - dBefore);
        const bool bCopied =
            std::find(recovery.vecNotes.begin(), recovery.vecNotes.end(),
                      "the file is sound: copied whole") != recovery.vecNotes.end();
        if (bCopied != (strFile == rec.strSound)) {
            state.SkipWithError("recover took the sound file for damaged, or the reverse");
        }
        benchmark::DoNotOptimize(recovery.vecTables.size());
        fs::remove(rec.strOut);
    }
    state.counters["peak_rss_growth_MB"] = dGrowth;
    Counters(state, strFile);
}
void Recover(benchmark::State& state) {
    RecoverFile(state, Recording(), Recording().File(state.range(0)));
}
void RecoverLarge(benchmark::State& state) {
    RecoverFile(state, FourTimesAsLarge(), FourTimesAsLarge().strSound);
}
void RecoverSmall(benchmark::State& state) {
    RecoverFile(state, Small(), Small().strSound);
}

void Check(benchmark::State& state) {
    const std::string& strFile = Recording().File(state.range(0));
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const drtool::Verdict verdict = drtool::CheckRecording(strFile);
        state.SetIterationTime(static_cast<double>(NsSince(t0)) / 1e9);
        if (state.range(0) == 0 && !verdict.Sound()) state.SkipWithError("the sound file is not");
        benchmark::DoNotOptimize(verdict.vecFindings.size());
    }
    Counters(state, strFile);
}

// The walk over the pages and the rows of the six tables, as check and recover make it.
void PageWalk(benchmark::State& state) {
    const std::string& strFile = Recording().File(state.range(0));
    double dReadsPerPage = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const drtool::Source src(strFile);
        int64_t nRows = 0;
        for (size_t i = 0; i < drtool::Tables().size(); ++i) {
            nRows +=
                drtool::ReadTable(src, i, [](int64_t, const std::vector<drtool::Value>&) {}).nKept;
        }
        state.SetIterationTime(static_cast<double>(NsSince(t0)) / 1e9);
        benchmark::DoNotOptimize(nRows);
        dReadsPerPage = static_cast<double>(src.Pages().PageReads()) / src.Pages().Pages();
    }
    state.counters["reads_per_page"] = dReadsPerPage;
    if (dReadsPerPage > 3) state.SkipWithError("the page walk read a page more than three times");
    Counters(state, strFile);
}

// Every page of the file read once, with the same reads of a page each.
void PageWalk_Baseline(benchmark::State& state) {
    const std::string& strFile = Recording().File(state.range(0));
    std::vector<char> vecPage(65536);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int nFd = open(strFile.c_str(), O_RDONLY);
        int64_t nSum = 0;
        for (off_t nAt = 0; pread(nFd, vecPage.data(), vecPage.size(), nAt) > 0;
             nAt += static_cast<off_t>(vecPage.size())) {
            nSum += vecPage[0];
        }
        close(nFd);
        state.SetIterationTime(static_cast<double>(NsSince(t0)) / 1e9);
        benchmark::DoNotOptimize(nSum);
    }
    Counters(state, strFile);
}

// cp of the same file to the same place, with bSync an fsync of the copy after it, timed too.
void Cp(benchmark::State& state, const LargeRecording& rec, const std::string& strFile,
        bool bSync) {
    for (auto _ : state) {
        std::string strCp = "cp", strFrom = strFile, strTo = rec.strOut;
        char* argv[] = {strCp.data(), strFrom.data(), strTo.data(), nullptr};
        const auto t0 = Clock::now();
        pid_t pid = 0;
        int nStatus = -1;
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) == 0) {
            waitpid(pid, &nStatus, 0);
        }
        bool bSynced = true;
        if (bSync) {
            const int nFd = open(rec.strOut.c_str(), O_RDONLY);
            bSynced = nFd >= 0 && fsync(nFd) == 0;
            if (nFd >= 0) close(nFd);
        }
        state.SetIterationTime(static_cast<double>(NsSince(t0)) / 1e9);
        if (nStatus != 0 || !bSynced) state.SkipWithError("cp failed");
        fs::remove(rec.strOut);
    }
    Counters(state, strFile);
}
void Recover_Baseline(benchmark::State& state) {
    Cp(state, Recording(), Recording().File(state.range(0)), true);
}
void RecoverLarge_Baseline(benchmark::State& state) {
    Cp(state, FourTimesAsLarge(), FourTimesAsLarge().strSound, true);
}
void RecoverSmall_Baseline(benchmark::State& state) {
    Cp(state, Small(), Small().strSound, true);
}
void Check_Baseline(benchmark::State& state) {
    Cp(state, Recording(), Recording().File(state.range(0)), false);
}

}  // namespace

void RegisterRecoverBenchmarks() {
    // check's baseline is cp alone: one read of the file and one write.
    for (const auto& [szName, fn] :
         {std::make_pair("Recover", &Recover),
          std::make_pair("Recover_Baseline", &Recover_Baseline), std::make_pair("Check", &Check),
          std::make_pair("Check_Baseline", &Check_Baseline), std::make_pair("PageWalk", &PageWalk),
          std::make_pair("PageWalk_Baseline", &PageWalk_Baseline)}) {
        benchmark::RegisterBenchmark(szName, fn)
            ->ArgName("damaged")
            ->Arg(0)
            ->Arg(1)
            ->Arg(2)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // Only the sound file four times as large, to show that recover's memory stays the same.
    for (const auto& [szName, fn] :
         {std::make_pair("RecoverLarge", &RecoverLarge),
          std::make_pair("RecoverLarge_Baseline", &RecoverLarge_Baseline)}) {
        benchmark::RegisterBenchmark(szName, fn)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // The small sound file, ten turns a repetition: its times are a few tens of ms.
    for (const auto& [szName, fn] :
         {std::make_pair("RecoverSmall", &RecoverSmall),
          std::make_pair("RecoverSmall_Baseline", &RecoverSmall_Baseline)}) {
        benchmark::RegisterBenchmark(szName, fn)
            ->Iterations(10)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace benchsupport
