// drtool's reading of recordings, checked against trainings that the recorder itself records.
#include "recording.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "exported.h"

using namespace drtest;

namespace {

TEST(KindsAndTimes, OptionsAndStoredValuesAreReadAsTheRecorderMeansThem) {
    EXPECT_EQ(drtool::ParseKind("udp-in"), 2);
    EXPECT_EQ(drtool::ParseKind(" 5 "), 5);
    EXPECT_EQ(drtool::ParseKind("VIEW"), 5);
    for (const char* szBad : {"0", "6", "udp", ""})
        EXPECT_THROW(drtool::ParseKind(szBad), drtool::Error);
    // The stored command number is the signed 16-bit value of the first two payload bytes.
    const struct {
        const char* szText;
        int nStored;
    } commands[] = {
        {"0x1234", 4660}, {"0xFFFF", -1}, {"0x8000", -32768}, {"-1", -1}, {"32767", 32767}};
    for (const auto& c : commands) EXPECT_EQ(drtool::ParseCommand(c.szText), c.nStored) << c.szText;
    for (const char* szBad : {"32768", "0x10000", "0x", "12a", ""}) {
        EXPECT_THROW(drtool::ParseCommand(szBad), drtool::Error) << szBad;
    }
    EXPECT_EQ(drtool::FormatCommand(-32768), "0x8000");
    // One axis across midnight and month and year ends.
    EXPECT_EQ(drtool::LocalMs(20261231, 86399999) + 1, drtool::LocalMs(20270101, 0));
    EXPECT_EQ(drtool::LocalMs(20280229, 0) - drtool::LocalMs(20280228, 0), 86400000);
    EXPECT_EQ(drtool::FormatTime(52200123), "14:30:00.123");
    EXPECT_EQ(drtool::FormatDate(20261222), "2026-12-22");
    EXPECT_EQ(drtool::FormatDuration(3723456), "1:02:03.456");
    EXPECT_EQ(drtool::ParseIdList("3,12,-4"), (std::vector<int64_t>{3, 12, -4}));
    EXPECT_EQ(drtool::ParseIdList(""), std::vector<int64_t>{});
    EXPECT_FALSE(drtool::ParseIdList("3,,4"));
    EXPECT_FALSE(drtool::ParseIdList("3,"));
}

// The save thread writes a batch once its period has passed; the test moves that clock, so
// batches land while the host's threads keep sending and the tool reads the same file.
TEST(LiveRecording, ReadsWhileSeveralThreadsRecordAndLosesNothingOfTheRecorder) {
    testsupport::TestClock clock(5000.0);
    const int nTrainNo = testsupport::UniqueTrainNo();
    constexpr int kThreads = 4;
    constexpr int kCourse = 9;
    CqoData_Record recorder;
    recorder.Start_Record(nTrainNo, kCourse, 0);
    const std::string strFile = testsupport::TrainingFiles(nTrainNo, kCourse).at(0);

    std::atomic<bool> bStop{false};
    std::array<std::atomic<int>, kThreads> arrSent{};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            // Paced, so that traffic goes on through every round of the test.
            for (int nSeq = 0; !bStop && nSeq < 200000; ++nSeq) {
                const int nKind = nSeq % 5 + 1;
                const auto vecMsg = testsupport::Message(0x0100 * nKind, t, nSeq, 40);
                recorder.Record_Data(vecMsg.data(), 40, nKind);
                arrSent[static_cast<size_t>(t)] = nSeq + 1;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // What the file holds of each thread must be a gapless start of what it sent.
    auto check = [&](const std::string& strWhen) {
        drtool::Recording rec(strFile);
        std::array<std::set<int>, kThreads> arrSeen;
        std::map<std::pair<int, int>, int> mapLastSeq;  // (thread, kind) -> last sequence
        int64_t nCount = 0;
        rec.ForEach({}, [&](const drtool::Message& msg) {
            int nTag = 0, nSeq = 0;
            std::memcpy(&nTag, msg.strPayload.data() + 2, 4);
            std::memcpy(&nSeq, msg.strPayload.data() + 6, 4);
            EXPECT_EQ(msg.nKind, nSeq % 5 + 1);
            auto it = mapLastSeq.find({nTag, msg.nKind});
            if (it != mapLastSeq.end()) {
                EXPECT_GT(nSeq, it->second) << strWhen;
            }
            mapLastSeq[{nTag, msg.nKind}] = nSeq;
            arrSeen.at(static_cast<size_t>(nTag)).insert(nSeq);
            ++nCount;
        });
        for (int t = 0; t < kThreads; ++t) {
            const auto& seen = arrSeen[static_cast<size_t>(t)];
            EXPECT_TRUE(seen.empty() ||
                        (*seen.begin() == 0 && *seen.rbegin() == static_cast<int>(seen.size()) - 1))
                << strWhen << ": thread " << t;
        }
        int64_t nInfoCount = 0;
        for (int k = 1; k <= 5; ++k) nInfoCount += rec.Stats(k, 3).nCount;
        EXPECT_EQ(nInfoCount, nCount) << strWhen;  // one view, whatever lands meanwhile
        return nCount;
    };
    int64_t nBefore = check("before the first batch");
    for (int nRound = 1; nRound <= 4; ++nRound) {
        clock.Set(5000.0 + 61.0 * nRound);
        // Poll as a person would, until the batch of this round is in the file.
        int64_t nNow = nBefore;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (nNow <= nBefore && std::chrono::steady_clock::now() < deadline) {
            nNow = check("round " + std::to_string(nRound));
        }
        EXPECT_GT(nNow, nBefore) << "round " << nRound;
        nBefore = nNow;
    }
    bStop = true;
    for (std::thread& th : vecThreads) th.join();
    recorder.Stop_Record(nTrainNo, 0, 0);

    drtool::Recording rec(strFile);
    std::array<int, kThreads> arrCounts{};
    rec.ForEach({}, [&](const drtool::Message& msg) {
        int nTag = 0;
        std::memcpy(&nTag, msg.strPayload.data() + 2, 4);
        ++arrCounts.at(static_cast<size_t>(nTag));
    });
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(arrCounts[static_cast<size_t>(t)], arrSent[static_cast<size_t>(t)]) << t;
    check("after the stop");
    testsupport::RemoveTrainingFiles(nTrainNo, kCourse);
}

}  // namespace
