// The recorder under load: many host threads capturing through many buffer switches while
// other threads store identifier lists, and another connection reading and locking the live
// file. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "local_clock.h"
#include "recorder_probe.h"
#include "test_support.h"
#include "trainings.h"

using testsupport::kTables;
using testsupport::Message;
using testsupport::MessageSQL;
using testsupport::ReadBack;
using testsupport::Row;
using testsupport::TagSeq;

namespace {

constexpr int kCourse = 5;

int KindOf(int nThread, int nSeq) {
    return 1 + (nThread + nSeq) % 5;
}
int LengthOf(int nSeq) {
    return nSeq % 97 - 20;
}  // -20 to 76: 12 to 108 bytes stored

// The identifier list that round nRound of an identifier thread stores for a system kind.
std::vector<int> IdList(int nSysType, int nRound) {
    std::vector<int> vec(static_cast<size_t>(nRound % 6));
    for (size_t i = 0; i < vec.size(); ++i) vec[i] = nSysType * 1000 + nRound * 10 + int(i);
    return vec;
}

std::string ListText(const std::vector<int>& vec) {
    std::string str;
    for (size_t i = 0; i < vec.size(); ++i) str += (i ? "," : "") + std::to_string(vec[i]);
    return str;
}

// Messages found per thread, each checked against what its thread captured: the kind's
// table, the command number, the stored length, once only and in the thread's order.
std::vector<size_t> CheckMessages(ReadBack& rb, int nThreads, int nPerThread) {
    std::vector<std::vector<bool>> seen(size_t(nThreads),
                                        std::vector<bool>(size_t(nPerThread), false));
    std::vector<size_t> vecFound(size_t(nThreads), 0);
    for (int nKind = 1; nKind <= 5; ++nKind) {
        std::vector<int> vecLast(size_t(nThreads), -1);
        for (const Row& row : rb.rows(MessageSQL(nKind))) {
            const auto [nTag, nSeq] = TagSeq(row[3].strBytes);
            if (nTag < 0 || nTag >= nThreads || nSeq < 0 || nSeq >= nPerThread) {
                ADD_FAILURE() << "foreign message in " << kTables[nKind];
                continue;
            }
            const size_t t = size_t(nTag);
            EXPECT_EQ(KindOf(nTag, nSeq), nKind) << nTag << "/" << nSeq;
            EXPECT_EQ(row[1].nInt, 0x200 + nTag);
            EXPECT_EQ(row[3].strBytes.size(), size_t(LengthOf(nSeq) + 32));
            EXPECT_FALSE(seen[t][size_t(nSeq)]) << "written twice: " << nTag << "/" << nSeq;
            EXPECT_GT(nSeq, vecLast[t]) << "out of order: " << nTag << "/" << nSeq;
            seen[t][size_t(nSeq)] = true;
            vecLast[t] = nSeq;
            ++vecFound[t];
        }
    }
    return vecFound;
}

class LoadTest : public ::testing::Test {
  protected:
    void TearDown() override { m_pRec.reset(); }
    void Capture(int nThread, int nSeq) {
        const int nLength = LengthOf(nSeq);
        const auto vecMsg = Message(0x200 + nThread, nThread, nSeq, nLength);
        m_pRec->Record_Data(vecMsg.data(), nLength, KindOf(nThread, nSeq));
    }

    testsupport::TestTrainings m_trainings{kCourse};
    std::unique_ptr<CqoData_Record> m_pRec;
};

// Eight capture threads, 100000 messages a training, four trainings on one recorder. The
// clock stands still, so every switch during capture is a count switch. Capture pauses while
// the receiving buffer holds more than kHigh records, so it never holds more than
// kHigh + kThreads * kStep, and 100000 messages need at least two count switches a training;
// a switch that never came would leave the pause to time out.
TEST_F(LoadTest, EveryMessageOnceInItsThreadsOrderThroughManyCountSwitches) {
    constexpr int kThreads = 8, kPerThread = 12500, kTrainings = 4;
    constexpr int kStep = 500, kHigh = CqoData_Record::kSwitchCount + 4000;
    constexpr int kSysTypes[] = {ST_XD, ST_DD, ST_HD, ST_VIEW, ST_TEACH};
    testsupport::TestClock clock(5000.0);
    m_pRec = std::make_unique<CqoData_Record>();
    CqoData_RecordProbe probe(*m_pRec);
    size_t nCaptured = 0, nFound = 0;
    int nSwitches = 0;

    for (int nTraining = 0; nTraining < kTrainings; ++nTraining) {
        const int nTrain = m_trainings.New();
        const testsupport::LocalStamp before = testsupport::LocalNow();
        m_pRec->Start_Record(nTrain, kCourse, 0);

        std::atomic<int> nRunning{kThreads};
        std::atomic<bool> bStalled{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    if (i % kStep == 0) {
                        const auto deadline =
                            std::chrono::steady_clock::now() + std::chrono::seconds(120);
                        while (m_pRec->Get_TempRD_Cnt() > kHigh && !bStalled) {
                            if (std::chrono::steady_clock::now() > deadline) bStalled = true;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                    }
                    Capture(t, i);
                }
                --nRunning;
            });
        }
        // Two host threads store identifier lists meanwhile, each for its own system kinds;
        // the last list of each kind is what the row must hold.
        std::vector<std::vector<int>> vecLastList(5);
        for (int h = 0; h < 2; ++h) {
            threads.emplace_back([&, h] {
                for (int nRound = 0; nRunning > 0 || nRound < 3; ++nRound) {
                    for (int k = h; k < 5; k += 2) {
                        std::vector<int> vecIds = IdList(kSysTypes[k], nRound);
                        m_pRec->Record_Training_SysID(nTrain, vecIds.data(), int(vecIds.size()),
                                                      kSysTypes[k]);
                        vecLastList[size_t(k)] = std::move(vecIds);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }
        // Watches the receiving-buffer index to count the switches (a lower bound, for the log).
        std::atomic<bool> bWatch{true};
        std::thread watcher([&] {
            int nIndex = probe.Index();
            while (bWatch) {
                if (probe.Index() != nIndex) {
                    nIndex = probe.Index();
                    ++nSwitches;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        for (auto& th : threads) th.join();
        bWatch = false;
        watcher.join();
        ASSERT_FALSE(bStalled) << "no count switch came";
        m_pRec->Stop_Record(nTrain, 0, 0);
        const testsupport::ClockBracket training{before, testsupport::LocalNow()};
        nCaptured += size_t(kThreads) * kPerThread;

        ReadBack rb(m_trainings.OnlyFile(nTrain));
        EXPECT_EQ(rb.text("pragma integrity_check"), "ok");
        const std::vector<size_t> vecFound = CheckMessages(rb, kThreads, kPerThread);
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(vecFound[size_t(t)], size_t(kPerThread)) << "thread " << t;
            nFound += vecFound[size_t(t)];
        }
        const auto vecRows = rb.rows("select * from 记录_训练数据");
        ASSERT_EQ(vecRows.size(), 1u);
        const Row& row = vecRows[0];
        EXPECT_EQ(row[0].nInt, nTrain);
        EXPECT_EQ(row[1].nInt, kCourse);
        EXPECT_TRUE(training.HoldsDate(row[2].nInt)) << row[2].nInt;
        EXPECT_TRUE(training.HoldsDate(row[3].nInt)) << row[3].nInt;
        EXPECT_TRUE(training.HoldsMs(row[4].nInt)) << row[4].nInt;
        EXPECT_TRUE(training.HoldsMs(row[5].nInt)) << row[5].nInt;
        if (row[3].nInt == row[2].nInt) {
            EXPECT_GE(row[5].nInt, row[4].nInt);
        }
        for (size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(row[6 + k].strBytes, ListText(vecLastList[k])) << kSysTypes[k];
        }
    }
    EXPECT_EQ(nFound, nCaptured);
    std::cout << "load: " << nCaptured << " messages captured, " << nFound << " found, "
              << nSwitches << " buffer switches seen\n";
}

// Traffic does not stop for the end of a training. After each stop nothing may wait in the
// buffers (it would go into the next training's file), and each file holds, for every thread,
// one unbroken run of its messages, later than the runs in the files before.
TEST_F(LoadTest, StopAndStartDuringTrafficStrandNothingAndLoseNothingInside) {
    constexpr int kThreads = 4, kTrainings = 20, kPerTraining = 2000;
    m_pRec = std::make_unique<CqoData_Record>();
    CqoData_RecordProbe probe(*m_pRec);
    std::atomic<bool> bRun{true};
    std::atomic<int> nCalls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; bRun; ++i) {
                Capture(t, i);
                if (++nCalls % 64 == 0) std::this_thread::yield();
            }
        });
    }
    std::vector<int> vecTrainNos;
    for (int n = 0; n < kTrainings; ++n) {
        vecTrainNos.push_back(m_trainings.New());
        m_pRec->Start_Record(vecTrainNos.back(), kCourse, 0);
        const int nUntil = nCalls + kPerTraining;
        while (nCalls < nUntil) std::this_thread::yield();
        m_pRec->Stop_Record(vecTrainNos.back(), 0, 0);
        EXPECT_EQ(m_pRec->Get_TempRD_Cnt(), 0) << "left behind by stop " << n;
        EXPECT_TRUE(m_pRec->GetSaveRD_Vec()->empty()) << "left behind by stop " << n;
    }
    bRun = false;
    for (auto& th : threads) th.join();

    std::vector<int> vecLastSeq(kThreads, -1);
    for (int nTrain : vecTrainNos) {
        ReadBack rb(m_trainings.OnlyFile(nTrain));
        std::vector<std::vector<int>> vecSeqs(kThreads);
        for (int nKind = 1; nKind <= 5; ++nKind) {
            for (const Row& row : rb.rows(MessageSQL(nKind))) {
                const auto [nTag, nSeq] = TagSeq(row[3].strBytes);
                ASSERT_TRUE(nTag >= 0 && nTag < kThreads);
                vecSeqs[size_t(nTag)].push_back(nSeq);
            }
        }
        size_t nFound = 0;
        for (size_t t = 0; t < size_t(kThreads); ++t) {
            std::vector<int>& vec = vecSeqs[t];
            std::sort(vec.begin(), vec.end());
            nFound += vec.size();
            if (vec.empty()) continue;
            EXPECT_GT(vec.front(), vecLastSeq[t]) << "training " << nTrain << " thread " << t;
            EXPECT_EQ(vec.back() - vec.front() + 1, int(vec.size()))
                << "a hole in training " << nTrain << " thread " << t;
            vecLastSeq[t] = vec.back();
        }
        // Every call made while the training recorded, but for those already under way at
        // its start, one a thread.
        EXPECT_GE(nFound, size_t(kPerTraining - kThreads)) << "training " << nTrain;
    }
}

// Another connection reads the live file all along, and once holds its write lock for two
// seconds: capture goes on meanwhile, the batch writer waits (the connection's busy timeout is
// longer than that) and no message is lost.
TEST_F(LoadTest, ReaderAndWriteLockOnTheLiveFileLoseNoBatchAndNeverHoldCapture) {
    constexpr int kThreads = 2;
    testsupport::TestClock clock(5000.0);
    m_pRec = std::make_unique<CqoData_Record>();
    const int nTrain = m_trainings.New();
    m_pRec->Start_Record(nTrain, kCourse, 0);
    const std::string strFile = m_trainings.OnlyFile(nTrain);

    std::atomic<bool> bRun{true};
    std::atomic<int> nCaptured{0};
    std::vector<int> vecCaptured(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            int i = 0;
            while (bRun) {  // about 5000 messages a second
                for (int n = 0; n < 5; ++n) Capture(t, i++);
                nCaptured += 5;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            vecCaptured[size_t(t)] = i;
        });
    }
    // A batch every 50 ms: the clock moves past the switch period.
    threads.emplace_back([&] {
        while (bRun) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            clock.Set(testsupport::TestClock::Now() + 61.0);
        }
    });
    std::atomic<int64_t> nRead{0};
    std::atomic<int> nReads{0};
    std::atomic<bool> bShrank{false}, bReadFailed{false};
    threads.emplace_back([&] {
        try {
            ReadBack reader(strFile);
            while (bRun) {
                int64_t n = 0;
                for (int nKind = 1; nKind <= 5; ++nKind) {
                    n += reader.scalar(std::string("select count(*) from ") + kTables[nKind]);
                }
                if (n < nRead) bShrank = true;
                nRead = n;
                ++nReads;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "reader: " << e.what();
            bReadFailed = true;
        }
    });
    // Waits until the reader sees more rows than nRows; false when none come.
    auto waitForRows = [&](int64_t nRows) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (nRead <= nRows && !bReadFailed && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nRead > nRows;
    };

    // Wait until the reader has seen batches land, then lock the file.
    EXPECT_TRUE(waitForRows(0));
    int nDuringLock = 0;
    {
        ReadBack locker(strFile, SQLITE_OPEN_READWRITE);
        locker.exec("begin exclusive;");
        const int nBefore = nCaptured;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        nDuringLock = nCaptured - nBefore;
        locker.exec("commit;");
    }
    // Batches land after the lock as well.
    EXPECT_TRUE(waitForRows(nRead));
    bRun = false;
    for (auto& th : threads) th.join();
    m_pRec->Stop_Record(nTrain, 0, 0);

    EXPECT_GT(nDuringLock, 0) << "capture stood still while the file was locked";
    EXPECT_FALSE(bShrank) << "the reader saw the file lose rows";
    ReadBack rb(strFile);
    EXPECT_EQ(rb.text("pragma integrity_check"), "ok");
    int nMaxCaptured = 0;
    for (int n : vecCaptured) nMaxCaptured = std::max(nMaxCaptured, n);
    const std::vector<size_t> vecFound = CheckMessages(rb, kThreads, nMaxCaptured);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(vecFound[size_t(t)], size_t(vecCaptured[size_t(t)])) << "thread " << t;
    }
    std::cout << "live file: " << nCaptured << " messages captured, " << nDuringLock
              << " of them while the file was locked, " << nReads << " reads\n";
}

}  // namespace
