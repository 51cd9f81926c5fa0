// The recorder in a child process that runs out of file space, or that is killed in the
// middle of heavy traffic: the host must survive the first, and the file must stay a valid
// database holding whole batches after both.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "recorder_probe.h"
#include "test_support.h"

using testsupport::Lines;
using testsupport::Message;
using testsupport::MessageSQL;
using testsupport::ReadBack;
using testsupport::Row;
using testsupport::RunChild;
using testsupport::TagSeq;

namespace {

constexpr int kCourse = 6;

class ProcessTest : public ::testing::Test {
  protected:
    void TearDown() override { testsupport::RemoveTrainingFiles(m_nTrain, kCourse); }
    std::string OnlyFile() {
        const auto vecFiles = testsupport::TrainingFiles(m_nTrain, kCourse);
        EXPECT_EQ(vecFiles.size(), 1u);
        return vecFiles.empty() ? std::string() : vecFiles[0];
    }
    const int m_nTrain = testsupport::UniqueTrainNo();
};

// Writes beyond the file size limit fail (SIGXFSZ ignored, as a host that cares would), so
// the database file fills up after a few batches and stays full. Each batch is handed over
// alone, by the clock moving past the switch period. The batch that does not fit is kept and
// tried again, the later ones wait behind it, and the stop drops them all after its wait:
// every message sent is in the file or in a count.
TEST_F(ProcessTest, DiskThatStaysFullCountsEveryMessageNotInTheFile) {
    constexpr int kBatches = 12, kPerBatch = 100;
    constexpr rlim_t kFileLimit = 1 << 20;  // about seven batches of 1 KiB messages
    const int nTrain = m_nTrain;
    const auto [nStatus, strErr] = RunChild([nTrain] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kFileLimit, kFileLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        testsupport::TestClock clock(1000.0);
        CqoData_Record rec;
        CqoData_RecordProbe probe(rec);
        probe.Limits().dRetryPauseS = 0.02;
        probe.Limits().dStopWaitS = 0.3;
        rec.Start_Record(nTrain, kCourse, 0);
        for (int b = 0; b < kBatches; ++b) {
            for (int i = 0; i < kPerBatch; ++i) {
                const auto vecMsg = Message(b, b, i, 992);
                rec.Record_Data(vecMsg.data(), 992, 1 + i % 5);
            }
            clock.Set(testsupport::TestClock::Now() + 61.0);
            // Written, or kept: then nothing more is written until the stop.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (;;) {
                {
                    std::lock_guard<std::recursive_mutex> lock(probe.MutexDB());
                    if (probe.FailedTries() > 0) break;
                }
                if (rec.Get_TempRD_Cnt() == 0 && rec.GetSaveRD_Vec()->empty()) break;
                if (std::chrono::steady_clock::now() > deadline) return 2;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        rec.Stop_Record(nTrain, 0, 0);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(nStatus)) << "the child died of signal " << WTERMSIG(nStatus);
    ASSERT_EQ(WEXITSTATUS(nStatus), 0);

    ReadBack rb(OnlyFile());
    EXPECT_EQ(rb.text("pragma integrity_check"), "ok");
    std::map<int, int> found;
    size_t nInFile = 0;
    for (int nKind = 1; nKind <= 5; ++nKind) {
        for (const Row& row : rb.rows(MessageSQL(nKind))) {
            ++found[TagSeq(row[3].strBytes).first];
            ++nInFile;
        }
    }
    int nWritten = 0;
    for (int b = 0; b < kBatches; ++b) {
        EXPECT_TRUE(found[b] == 0 || found[b] == kPerBatch) << "batch " << b << ": " << found[b];
        EXPECT_TRUE(found[b] == 0 || b == nWritten) << "batch " << b << " after a lost one";
        nWritten += found[b] == kPerBatch;
    }
    EXPECT_GT(nWritten, 0) << "no batch fitted";
    EXPECT_LT(nWritten, kBatches) << "the limit was never reached";
    EXPECT_EQ(rb.scalar("select count(*) from 记录_训练数据"), 1);
    const std::vector<std::string> vecLines = Lines(strErr);
    EXPECT_EQ(testsupport::CountedIn(vecLines, nTrain, "), dropped"),
              size_t(kBatches * kPerBatch) - nInFile)
        << strErr;
    EXPECT_EQ(testsupport::CountedIn(vecLines, nTrain, "), kept for retry"), size_t(kPerBatch))
        << strErr;
    for (const std::string& strLine : vecLines) {
        // The counts, the training row's updates that met the full disk, and the end-time
        // update of a switch after the stop, which finds no file open: all the recorder's own.
        EXPECT_EQ(strLine.rfind("Data_Record: training ", 0), 0u) << strLine;
    }
    std::cout << "full disk: " << nWritten << " of " << kBatches << " batches fitted, "
              << vecLines.size() << " debug lines\n";
}

// What the capture side of the killed child knows, in memory that the parent can read after
// the child is gone: how many messages went into each buffer generation. A generation is the
// time between two buffer switches, so one generation is one batch.
struct CrashShared {
    static constexpr int kMaxGenerations = 4096;
    std::atomic<int> nGeneration;
    int nLastIndex;
    int nCaptured[kMaxGenerations];
};

TEST_F(ProcessTest, KilledDuringHeavyTrafficLeavesOnlyWholeBatches) {
    constexpr int kThreads = 4;
    auto* pShared = static_cast<CrashShared*>(mmap(
        nullptr, sizeof(CrashShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pShared, MAP_FAILED);
    std::unique_ptr<CrashShared, void (*)(CrashShared*)> shared(
        new (pShared) CrashShared{}, [](CrashShared* p) { munmap(p, sizeof(CrashShared)); });

    const std::random_device::result_type nSeed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(nSeed));
    std::mt19937 random(nSeed);
    const int nKillAfterMs = std::uniform_int_distribution<int>(0, 400)(random);
    const int nTrain = m_nTrain;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CqoData_Record rec;
        CqoData_RecordProbe probe(rec);
        rec.Start_Record(nTrain, kCourse, 0);
        pShared->nLastIndex = probe.Index();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
                    // Keeps the buffers to what two batch-writer runs can take.
                    while (rec.Get_TempRD_Cnt() > 2 * CqoData_Record::kSwitchCount) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    const int nLength = i % 200;
                    std::vector<unsigned char> vecMsg = Message(t, t, i, nLength);
                    // Under the record lock no switch can come between reading the index and
                    // the append, so the generation is the batch the message goes into.
                    std::lock_guard<std::recursive_mutex> lock(probe.MutexRecord());
                    if (probe.Index() != pShared->nLastIndex) {
                        pShared->nLastIndex = probe.Index();
                        if (pShared->nGeneration + 1 >= CrashShared::kMaxGenerations) _exit(2);
                        ++pShared->nGeneration;
                    }
                    const int nGeneration = pShared->nGeneration;
                    std::memcpy(&vecMsg[10], &nGeneration, 4);
                    rec.Record_Data(vecMsg.data(), nLength, 1 + i % 5);
                    ++pShared->nCaptured[nGeneration];
                }
            });
        }
        for (auto& th : threads) th.join();
        _exit(1);  // the parent never killed it
    }

    // Two switches after the first mean two batches committed; then kill at a random moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int nStatus = 0;
    bool bEnded = false;
    while (pShared->nGeneration < 3 && std::chrono::steady_clock::now() < deadline && !bEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bEnded = waitpid(pid, &nStatus, WNOHANG) == pid;
    }
    const int nGenerationAtKill = pShared->nGeneration;
    if (!bEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(nKillAfterMs));
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    }
    ASSERT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL) << "status " << nStatus;
    ASSERT_GE(nGenerationAtKill, 3) << "too few switches before the kill";

    // Read-write: the first connection rolls back what the killed transaction left behind.
    ReadBack rb(OnlyFile(), SQLITE_OPEN_READWRITE);
    EXPECT_EQ(rb.text("pragma integrity_check"), "ok");
    std::map<int, int> found;
    for (int nKind = 1; nKind <= 5; ++nKind) {
        for (const Row& row : rb.rows(MessageSQL(nKind))) {
            int nGeneration = -1;
            std::memcpy(&nGeneration, row[3].strBytes.data() + 10, 4);
            ASSERT_TRUE(nGeneration >= 0 && nGeneration <= pShared->nGeneration);
            ++found[nGeneration];
        }
    }
    // Batches are committed in order: whole ones first, then none.
    int nWhole = 0;
    while (nWhole <= pShared->nGeneration && found[nWhole] == pShared->nCaptured[nWhole] &&
           found[nWhole] > 0) {
        ++nWhole;
    }
    for (int g = nWhole; g <= pShared->nGeneration; ++g) {
        EXPECT_EQ(found[g], 0) << "batch " << g << " of " << pShared->nCaptured[g] << " messages";
    }
    EXPECT_GE(nWhole, 2) << "batches committed before the kill are missing";
    EXPECT_EQ(rb.scalar("select count(*) from 记录_训练数据"), 1);
    std::cout << "killed after " << nKillAfterMs << " ms: " << nWhole << " whole batches, "
              << pShared->nGeneration + 1 << " generations captured\n";
}

}  // namespace
