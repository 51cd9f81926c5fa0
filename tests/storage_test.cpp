// The record buffers' storage with the save thread at work: prepared ahead of capture, its
// pages in memory, also while the writer waits for a file that another connection holds; and
// given back once the writer has caught up with what a stall left behind.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "recorder_probe.h"
#include "test_support.h"
#include "trainings.h"

using testsupport::Message;
using testsupport::ReadBack;

namespace {

constexpr int kCourse = 6;
constexpr size_t kBlock = CRecordBuffer::kBlockRecords;

long ThreadPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_pRec = std::make_unique<CqoData_Record>();
        // Longer than any wait here: the held file stalls the writer, it fails nothing.
        P().Limits().nBusyTimeoutMs = 120000;
    }
    void TearDown() override { m_pRec.reset(); }
    CqoData_RecordProbe P() { return CqoData_RecordProbe(*m_pRec); }
    // Read by every run of the save thread: set under the lock it holds.
    void SpareHold(double dSeconds) {
        std::lock_guard<std::recursive_mutex> lockDB(P().MutexDB());
        P().Limits().dSpareHoldS = dSeconds;
    }
    void Capture(size_t nCount) {
        const auto vecMsg = Message(0x42, 1, 7, 200);
        for (size_t i = 0; i < nCount; ++i) m_pRec->Record_Data(vecMsg.data(), 200, RT_UDP_IN);
    }
    // Blocks of both buffers and the spares, read under the record lock while a stall holds
    // the writer in its write: the saving buffer is the writer's, and its storage changes only
    // in the writer's passes (parked after a catch-up, emptied after a batch).
    size_t Blocks() {
        std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
        return (P().Vec1().capacity() + P().Vec2().capacity()) / kBlock + P().Budget().Spares();
    }
    // The same, and the records both hold, between the writer's passes.
    std::pair<size_t, size_t> BlocksAndRecordsBetweenPasses() {
        std::lock_guard<std::recursive_mutex> lockDB(P().MutexDB());
        std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
        return {Blocks(), P().Vec1().size() + P().Vec2().size()};
    }
    // Waits until the receiving buffer has nRecords of room past its records with its pages in
    // memory; false when that does not come within a generous time.
    bool WaitForRoom(size_t nRecords) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < tEnd) {
            {
                std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
                const int nIndex = P().Index();
                const CRecordBuffer& vec = nIndex == 1 ? P().Vec1() : P().Vec2();
                if (P().TouchedBlocks(nIndex) * kBlock >= vec.size() + nRecords &&
                    vec.capacity() >= vec.size() + nRecords) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    std::unique_ptr<CqoData_Record> m_pRec;
    testsupport::TestTrainings m_trainings{kCourse};
};

// Pages of [p, p + nBytes) that are in memory, as the system tells.
size_t ResidentPages(const void* p, size_t nBytes) {
    const size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t nFrom = reinterpret_cast<uintptr_t>(p) & ~(nPage - 1);
    const size_t nPages = (reinterpret_cast<uintptr_t>(p) + nBytes - nFrom + nPage - 1) / nPage;
    std::vector<unsigned char> vecIn(nPages);
    if (mincore(reinterpret_cast<void*>(nFrom), nPages * nPage, vecIn.data()) != 0) return 0;
    return static_cast<size_t>(
        std::count_if(vecIn.begin(), vecIn.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// The storage ahead of capture and both buffers' reserve are in memory as soon as the recorder
// exists, so the first training's start does not wait for their pages, and a first flood of a
// whole batch, sent at once, takes no page fault.
TEST_F(StorageTest, ANewRecorderHasItsStorageAheadInMemoryBeforeItsFirstStart) {
    const size_t nReserveBlocks = (CqoData_Record::kReserveRecords + kBlock - 1) / kBlock;
    {
        std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
        const size_t nBytes = kBlock * sizeof(RECORD_DATA);
        const size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        for (const CRecordBuffer* pVec : {&P().Vec1(), &P().Vec2()}) {
            const size_t nWant = std::max<size_t>(
                nReserveBlocks, pVec == &P().Vec1() ? CqoData_Record::kAheadBlocks : 0);
            ASSERT_GE(pVec->capacity() / kBlock, nWant);
            for (size_t b = 0; b < nWant; ++b) {
                EXPECT_EQ(ResidentPages(pVec->BlockAt(b), nBytes), (nBytes + nPage - 1) / nPage)
                    << "block " << b << " of buffer " << (pVec == &P().Vec1() ? 1 : 2)
                    << " is not in memory";
            }
        }
    }
    const int nTrain = m_trainings.New();
    m_pRec->Start_Record(nTrain, kCourse, 0);
    const long nBefore = ThreadPageFaults();
    Capture(CqoData_Record::kReserveRecords);
    const long nFaults = ThreadPageFaults() - nBefore;
    m_pRec->Stop_Record(nTrain, 0, 0);
    // Unprepared, each block takes a fault for each of its 260 pages.
    if (!testsupport::kShadowMemory) {
        EXPECT_LT(nFaults, 26) << "page faults in capture";
    }
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    EXPECT_EQ(rb.scalar("select count(*) from 记录_UDP输入"),
              static_cast<int64_t>(CqoData_Record::kReserveRecords));
}

// Capture at a pace that the save thread follows: through the reserve of both buffers and far
// past it while a reader keeps the writer's commit waiting, every block of records finds its
// storage there and in memory, so capture allocates nothing and takes no page fault.
TEST_F(StorageTest, CaptureFindsItsStoragePreparedAheadAlsoWhileTheWriterWaits) {
    const int nTrain = m_trainings.New();
    m_pRec->Start_Record(nTrain, kCourse, 0);
    const std::string strFile = m_trainings.OnlyFile(nTrain);
    constexpr size_t kSteps = 80;  // blocks: the reserve of both buffers is 2 x 30
    long nFaults = 0;
    {
        ReadBack reader(strFile);
        reader.exec("begin; select count(*) from 记录_UDP输入;");  // the commit must wait
        for (size_t i = 0; i < kSteps; ++i) {
            ASSERT_TRUE(WaitForRoom(kBlock)) << "no storage prepared ahead at block " << i;
            const long nBefore = ThreadPageFaults();
            Capture(kBlock);
            nFaults += ThreadPageFaults() - nBefore;
        }
        EXPECT_GT(Blocks(), 2 * 30u) << "the stall kept the records in memory";
        reader.exec("commit;");
    }
    m_pRec->Stop_Record(nTrain, 0, 0);
    ReadBack rb(strFile);
    EXPECT_EQ(rb.scalar("select count(*) from 记录_UDP输入"),
              static_cast<int64_t>(kSteps * kBlock));
    // Unprepared, each block of records takes a fault for each of its 260 pages.
    if (!testsupport::kShadowMemory) {
        EXPECT_LT(nFaults, static_cast<long>(kSteps)) << "page faults in capture";
    }
}

// A stall leaves the buffers holding its backlog. Once the writer has written it and the
// receiving buffer holds no more than a batch of steady recording, the storage above the
// starting reserve goes back while the training goes on, and nothing is lost.
TEST_F(StorageTest, StorageThatAStallTookGoesBackOnceTheWriterHasCaughtUp) {
    SpareHold(0.05);
    const size_t nSteadyBlocks =
        BlocksAndRecordsBetweenPasses().first + 2 * CqoData_Record::kAheadBlocks;
    const int nTrain = m_trainings.New();
    m_pRec->Start_Record(nTrain, kCourse, 0);
    const std::string strFile = m_trainings.OnlyFile(nTrain);
    {
        ReadBack reader(strFile);
        reader.exec("begin; select count(*) from 记录_UDP输入;");
        Capture(150000);
        EXPECT_GT(Blocks(), nSteadyBlocks + 60) << "the stall kept the records in memory";
        reader.exec("commit;");
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t nBlocks = 0, nRecords = 0;
    std::tie(nBlocks, nRecords) = BlocksAndRecordsBetweenPasses();
    while (nBlocks > nSteadyBlocks && std::chrono::steady_clock::now() < tEnd) {
        Capture(10);  // the training goes on
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::tie(nBlocks, nRecords) = BlocksAndRecordsBetweenPasses();
    }
    EXPECT_LE(nBlocks, nSteadyBlocks) << "the storage of the backlog was not given back";
    EXPECT_LE(nRecords, static_cast<size_t>(CqoData_Record::kReserveRecords));
    m_pRec->Stop_Record(nTrain, 0, 0);
    ReadBack rb(strFile);
    EXPECT_GE(rb.scalar("select count(*) from 记录_UDP输入"), 150000);
    EXPECT_EQ(rb.rows("pragma integrity_check")[0][0].strBytes, "ok");
}

// The storage of a stall's backlog waits among the spares once the writer has caught up, the
// next stall's backlog takes those blocks again, and the bound's count holds every block. How
// few pages that stall then faults hangs on how far the save thread's preparation got on a
// loaded machine: the benchmark of capture while the writer is behind counts them.
TEST_F(StorageTest, TheNextStallTakesTheSparesOfTheLastAndCountsEveryBlock) {
    SpareHold(600.0);  // the spares wait for the second stall
    const int nTrain = m_trainings.New();
    m_pRec->Start_Record(nTrain, kCourse, 0);
    const std::string strFile = m_trainings.OnlyFile(nTrain);
    constexpr size_t kBacklog = 100000;
    const auto Stall = [&] {
        ReadBack reader(strFile);
        reader.exec("begin; select count(*) from 记录_UDP输入;");
        Capture(kBacklog);
        reader.exec("commit;");
    };
    const auto Parked = [&] {
        size_t nLastSpares = 0;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < tEnd) {
            Capture(10);  // the training goes on
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::recursive_mutex> lockDB(P().MutexDB());
            std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
            // Parked once the writer has taken the whole backlog and no more blocks come back:
            // a loaded machine gives them back over several runs of the save thread.
            const size_t nSpares = P().Budget().Spares();
            const bool bDrained = P().Vec1().size() + P().Vec2().size() <= kBacklog / 100;
            if (bDrained && nSpares == nLastSpares && nSpares * kBlock >= kBacklog / 4) {
                return nSpares;
            }
            nLastSpares = nSpares;
        }
        return size_t{0};
    };
    Stall();
    const size_t nSpares = Parked();
    ASSERT_GT(nSpares, 0u) << "the backlog's storage was not kept for reuse";
    size_t nTakesBefore = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
        nTakesBefore = P().Budget().SpareTakes();
    }
    Stall();
    {
        std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
        EXPECT_GE(P().Budget().SpareTakes() - nTakesBefore, nSpares / 2) << "spares not taken";
        EXPECT_EQ((P().Vec1().capacity() + P().Vec2().capacity()) / kBlock + P().Budget().Spares(),
                  P().Budget().Live())
            << "a block outside the count";
    }
    // Drained again, the storage waits among the spares once more, and the training's end
    // keeps it there for the next training, whose flood grows into it; once a hold passes
    // with no growth taking any, it goes back with the rest.
    const size_t nParked = Parked();
    ASSERT_GT(nParked, 0u);
    m_pRec->Stop_Record(nTrain, 0, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
        EXPECT_GE(P().Budget().Spares(), nParked) << "the end of the training gave spares back";
        EXPECT_EQ((P().Vec1().capacity() + P().Vec2().capacity()) / kBlock + P().Budget().Spares(),
                  P().Budget().Live())
            << "a block outside the count";
        nTakesBefore = P().Budget().SpareTakes();
    }
    ReadBack rb(strFile);
    EXPECT_GE(rb.scalar("select count(*) from 记录_UDP输入"), static_cast<int64_t>(2 * kBacklog));

    const int nNext = m_trainings.New();
    m_pRec->Start_Record(nNext, kCourse, 0);
    constexpr size_t kFlood = 40 * kBlock;  // ten blocks past the receiving buffer's reserve
    {
        std::lock_guard<std::recursive_mutex> lockDB(P().MutexDB());  // the writer behind
        Capture(kFlood);
        std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
        EXPECT_GE(P().Budget().SpareTakes() - nTakesBefore, 9u) << "the flood took no spares";
    }
    SpareHold(0.05);
    m_pRec->Stop_Record(nNext, 0, 0);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lockDB(P().MutexDB());
            std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
            if (P().Budget().Spares() == 0) {
                EXPECT_EQ((P().Vec1().capacity() + P().Vec2().capacity()) / kBlock,
                          P().Budget().Live());
                break;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), tEnd) << "the spares were not given back";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ReadBack rbNext(m_trainings.OnlyFile(nNext));
    EXPECT_EQ(rbNext.scalar("select count(*) from 记录_UDP输入"), static_cast<int64_t>(kFlood));
}

}  // namespace
