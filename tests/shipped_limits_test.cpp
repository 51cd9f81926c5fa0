// The recorder's shipped limits, met through its public interface with the limits it ships:
// the pause before a kept batch is tried again and the time a stop gives a locked file. The
// other tests make these small through the probe so that they run in milliseconds; here they
// are the real ones, so this file takes their time (about 7 s in all: the stop's 5 s and three
// tries 0.5 s apart), and each is met once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fault_vfs.h"
#include "recorder_probe.h"
#include "test_support.h"
#include "trainings.h"

using testsupport::CountedIn;
using testsupport::FaultVfs;
using testsupport::Lines;
using testsupport::Message;
using testsupport::ReadBack;

namespace {

constexpr int kCourse = 5;
// As docs/RECORDER.md promises them, not read from the recorder: a kept batch is tried again every
// 0.5 s, and Stop_Record gives the file at most 5 s.
constexpr double kRetryPauseS = 0.5, kStopWaitS = 5.0;
// More than the 30000 records that make the receiving buffer a batch.
constexpr int kBatch = 30001;
using SteadyClock = std::chrono::steady_clock;

double SecondsBetween(SteadyClock::time_point tFrom, SteadyClock::time_point tTo) {
    return std::chrono::duration<double>(tTo - tFrom).count();
}

// Records enough small messages to make the receiving buffer a batch at the next run.
void CaptureACountSwitch(CqoData_Record& rec) {
    const auto vecMsg = Message(0x31, 1, 0, 24);
    for (int i = 0; i < kBatch; ++i) rec.Record_Data(vecMsg.data(), 24, 2);
}

// A batch that meets an I/O error on its write lock is kept and tried again once the pause
// has passed. The fault is met first by the switch's end-time update, then by the batch's
// first try and by each try after it: the last two of four meetings are two retries, each the
// pause (0.5 s) after the try before, and at most one save-thread run later (10 ms). The test
// sees each meeting when its polling next looks, a few ms late under a sanitizer's load: 0.05 s
// are allowed below, 0.4 s above. Once the fault is gone, the next try writes the batch.
TEST(ShippedLimits, AKeptBatchIsTriedAgainAfterTheRetryPause) {
    FaultVfs& vfs = FaultVfs::Install();
    testsupport::TestTrainings trainings(kCourse);
    auto pRec = std::make_unique<CqoData_Record>();
    const int nTrain = trainings.New();
    pRec->Start_Record(nTrain, kCourse, 0);
    const std::string strFile = trainings.OnlyFile(nTrain);
    const int nFiredBefore = vfs.Fired();
    vfs.Arm({FaultVfs::Op::Lock, FaultVfs::File::Db, 1, SQLITE_IOERR_LOCK, 0, SQLITE_LOCK_RESERVED,
             true});
    testing::internal::CaptureStderr();
    CaptureACountSwitch(*pRec);
    std::vector<SteadyClock::time_point> vecMet;
    const auto tGiveUp = SteadyClock::now() + std::chrono::seconds(30);
    for (int nSeen = nFiredBefore; vecMet.size() < 4 && SteadyClock::now() < tGiveUp;) {
        const int nFired = vfs.Fired();
        if (nFired != nSeen) {
            vecMet.push_back(SteadyClock::now());
            nSeen = nFired;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    vfs.Disarm();
    pRec->Stop_Record(nTrain, 0, 0);
    pRec.reset();
    const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(vecMet.size(), 4u) << "the batch was not tried three times";
    for (size_t i = 2; i < 4; ++i) {
        const double dPause = SecondsBetween(vecMet[i - 1], vecMet[i]);
        EXPECT_GE(dPause, kRetryPauseS - 0.05) << "retry " << i - 1;
        EXPECT_LE(dPause, kRetryPauseS + 0.4) << "retry " << i - 1;
    }
    EXPECT_EQ(CountedIn(vecLines, nTrain, "kept for retry"), static_cast<size_t>(kBatch))
        << testing::PrintToString(vecLines);
    ReadBack rb(strFile);
    EXPECT_EQ(rb.scalar("select count(*) from 记录_UDP输入"), kBatch);
}

// A stop on a file that another connection keeps locked, as a sqlite3 shell left in a
// transaction does: it gives the file its 5 s, counted from its call, and no more, then
// counts what it could not write. Allowed 2.5 s beyond for a loaded machine.
TEST(ShippedLimits, AStopGivesAFileThatStaysLockedItsFiveSeconds) {
    testsupport::TestTrainings trainings(kCourse);
    auto pRec = std::make_unique<CqoData_Record>();
    const int nTrain = trainings.New();
    pRec->Start_Record(nTrain, kCourse, 0);
    const std::string strFile = trainings.OnlyFile(nTrain);
    const auto vecMsg = Message(0x32, 1, 0, 24);
    for (int i = 0; i < 100; ++i) pRec->Record_Data(vecMsg.data(), 24, 4);
    ReadBack holder(strFile, SQLITE_OPEN_READWRITE);
    holder.exec("begin immediate");
    testing::internal::CaptureStderr();
    const auto tCall = SteadyClock::now();
    pRec->Stop_Record(nTrain, 0, 0);
    const double dStop = SecondsBetween(tCall, SteadyClock::now());
    holder.exec("commit");
    pRec.reset();
    const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());
    EXPECT_GE(dStop, kStopWaitS - 0.01);
    EXPECT_LE(dStop, kStopWaitS + 2.5);
    EXPECT_EQ(CountedIn(vecLines, nTrain, "not written (database is locked), dropped"), 100u)
        << testing::PrintToString(vecLines);
    EXPECT_EQ(holder.scalar("select count(*) from 记录_UDP输出"), 0);
}

}  // namespace
