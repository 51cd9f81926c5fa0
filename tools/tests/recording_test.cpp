// drtool's reading of recordings, checked against trainings that the recorder itself records.
#include "read/recording.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "cli.h"
#include "exported_fixture.h"

using namespace drtest;

namespace {

// The axis counts days as timegm does, for every month of years across the leap rules, with a
// day past a month's end running on into the next month.
TEST(KindsAndTimes, TheTimeAxisCountsDaysAsTheCalendarDoes) {
    // By hand: 1970 to 2000 is 30 * 365 + 7 leap days = 10957 days; January and the 29 days of
    // February 2000 add 60.
    EXPECT_EQ(drtool::LocalMs(19700101, 7), 7);
    EXPECT_EQ(drtool::LocalMs(20000301, 0), (10957 + 60) * 86400000LL);
    EXPECT_EQ(drtool::LocalMs(19691231, 0), -86400000LL);
    for (const int64_t nYear : {1, 4, 100, 399, 400, 1600, 1900, 1969, 2000, 2026, 2100, 9999}) {
        for (int64_t nMonth = 1; nMonth <= 12; ++nMonth) {
            for (int64_t nDay : {1, 28, 29, 30, 31}) {
                tm day{};
                day.tm_year = static_cast<int>(nYear - 1900);
                day.tm_mon = static_cast<int>(nMonth - 1);
                day.tm_mday = static_cast<int>(nDay);
                const int64_t nDate = nYear * 10000 + nMonth * 100 + nDay;
                EXPECT_EQ(drtool::LocalMs(nDate, 12345), timegm(&day) * 1000LL + 12345) << nDate;
            }
        }
    }
}

// ISO times of rows that change date and zone offset from one row to the next, as a merge of
// recordings gives them, and at the ends of the years that a stored date can hold.
TEST(KindsAndTimes, IsoTimesFollowEachRowsDateAndOffset) {
    const char* szTz = std::getenv("TZ");
    const std::string strTz = szTz != nullptr ? szTz : "";
    {
        const drtool::IsoClock berlin("Europe/Berlin", false);
        const struct {
            int64_t nDate, nTimeMs;
            const char* szIso;
        } rows[] = {
            {20261222, 61457139, "2026-12-22T17:04:17.139+01:00"},
            {20260701, 61457139, "2026-07-01T17:04:17.139+02:00"},
            {20261222, 61457140, "2026-12-22T17:04:17.140+01:00"},
            {20260231, 0, ""},  // no such day
            {20261222, 86400000, ""},
            {20260329, 3600000, "2026-03-29T01:00:00.000+01:00"},
            {20260329, 10800000, "2026-03-29T03:00:00.000+02:00"},  // summer time from 02:00
        };
        for (const auto& r : rows) EXPECT_EQ(berlin.Format(r.nDate, r.nTimeMs), r.szIso);
        // Etc/GMT-9 is 9 hours east of UTC: the first day of year 1 begins in year 0 there.
        EXPECT_EQ(drtool::IsoClock("Etc/GMT-9", true).Format(10101, 0), "0000-12-31T15:00:00.000Z");
        EXPECT_EQ(drtool::IsoClock("Etc/GMT+5", true).Format(99991231, 86399999),
                  "10000-01-01T04:59:59.999Z");
        EXPECT_EQ(drtool::IsoClock("Etc/GMT+5", false).Format(99991231, 86399999),
                  "9999-12-31T23:59:59.999-05:00");
    }
    if (szTz != nullptr) {
        setenv("TZ", strTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(KindsAndTimes, OptionsAndStoredValuesAreReadAsTheRecorderMeansThem) {
    EXPECT_EQ(drtool::KindFromText("udp-in"), 2);
    EXPECT_EQ(drtool::KindFromText(" 5 "), 5);
    EXPECT_EQ(drtool::KindFromText("VIEW"), 5);
    for (const char* szBad : {"0", "6", "udp", ""})
        EXPECT_THROW(drtool::KindFromText(szBad), drtool::Error);
    // The stored command number is the signed 16-bit value of the first two payload bytes.
    const struct {
        const char* szText;
        int nStored;
    } commands[] = {
        {"0x1234", 4660}, {"0xFFFF", -1}, {"0x8000", -32768}, {"-1", -1}, {"32767", 32767}};
    for (const auto& c : commands)
        EXPECT_EQ(drtool::CommandFromText(c.szText), c.nStored) << c.szText;
    for (const char* szBad : {"32768", "0x10000", "0x", "12a", ""}) {
        EXPECT_THROW(drtool::CommandFromText(szBad), drtool::Error) << szBad;
    }
    EXPECT_EQ(drtool::FormatCommand(-32768), "0x8000");
    // One axis across midnight and month and year ends.
    EXPECT_EQ(drtool::LocalMs(20261231, 86399999) + 1, drtool::LocalMs(20270101, 0));
    EXPECT_EQ(drtool::LocalMs(20280229, 0) - drtool::LocalMs(20280228, 0), 86400000);
    EXPECT_EQ(drtool::FormatTime(52200123), "14:30:00.123");
    // Hours as they come, at least two digits; a negative time as midnight.
    EXPECT_EQ(drtool::FormatTime(360000001), "100:00:00.001");
    EXPECT_EQ(drtool::FormatTime(-5), "00:00:00.000");
    EXPECT_EQ(drtool::FormatCommand(257), "0x0101");
    EXPECT_EQ(drtool::FormatCommand(-1), "0xFFFF");
    EXPECT_EQ(drtool::FormatCommand(32768), "32768");
    EXPECT_EQ(drtool::Hex(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
    // Every byte value, against printf's %02x.
    std::string strAll, strHex;
    for (int n = 0; n < 256; ++n) {
        strAll += static_cast<char>(n);
        char sz[3];
        std::snprintf(sz, sizeof sz, "%02x", n);
        strHex += sz;
    }
    EXPECT_EQ(drtool::Hex(strAll), strHex);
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

namespace {

// Clock-time windows on two trainings made from a real recording: one of an afternoon, and
// one that runs across midnight. Each holds twelve udp-in messages.
TEST(Windows, ClockTimesAreReadAsTheTrainingRunsAndAWindowOutsideItIsRefused) {
    std::vector<Planned> vecPlanned(12, Planned{2, 0x2001, 20});
    const Recorded training(vecPlanned, 0);
    testsupport::TempDir dir("drtool-window");
    // 17:04:17.139 to 17:05:32.000; messages every 5 s from 17:04:22.139.
    const std::string strAfternoon =
        Retimed(dir, "afternoon.db", training.File(),
                {20261222, 61457139, 20261222, 61532000, 61462139, 5000});
    // 23:59:00 to 00:01:00 of the next day; messages every 10 s from 23:59:10.
    const std::string strMidnight = Retimed(dir, "midnight.db", training.File(),
                                            {20261222, 86340000, 20261223, 60000, 86350000, 10000});

    const struct {
        const char* szCase;
        const std::string& strFile;
        std::string strFrom, strUntil;
        int nFirst, nLast;      // the rows (1 to 12) the window holds; 0, 0 for none
        const char* szRefused;  // or the reason it is refused
    } cases[] = {
        {"opens a minute before the start", strAfternoon, "17:03:17", "", 1, 12, nullptr},
        {"minutes around the start", strAfternoon, "17:04", "17:05", 1, 8, nullptr},
        {"both ends included", strAfternoon, "17:04:27.139", "17:04:37.139", 2, 4, nullptr},
        {"offsets", strAfternoon, "+10", "+20.000", 2, 4, nullptr},
        {"empty but inside", strAfternoon, "17:04:23", "17:04:26", 0, 0, nullptr},
        {"after the end", strAfternoon, "18:00", "", 0, 0, "lies after the training"},
        {"offset after the end", strAfternoon, "+100", "", 0, 0, "lies after the training"},
        {"before the start", strAfternoon, "", "17:00", 0, 0, "lies before the training"},
        {"a millisecond before the start", strAfternoon, "", "17:04:17.138", 0, 0,
         "lies before the training"},
        {"the early morning is not the next day", strAfternoon, "", "03:00", 0, 0,
         "lies before the training"},
        {"ends before it begins", strAfternoon, "17:05", "17:04:30", 0, 0, "ends before it begins"},
        {"across midnight", strMidnight, "23:59:50", "00:00:10", 5, 7, nullptr},
        {"after midnight", strMidnight, "00:00", "", 6, 12, nullptr},
        {"opens before a start late in the day", strMidnight, "23:58", "00:00:00", 1, 6, nullptr},
        {"before midnight only", strMidnight, "", "23:59:30", 1, 3, nullptr},
        {"next day after the end", strMidnight, "00:02", "", 0, 0, "lies after the training"},
        {"evening before the start", strMidnight, "", "23:58", 0, 0, "lies before the training"},
        {"next day's reading ends before the start day's", strMidnight, "00:00:30", "23:59:30", 0,
         0, "ends before it begins"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        drtool::Recording rec(c.strFile);
        if (c.szRefused != nullptr) {
            try {
                drtool::ParseWindow(rec, c.strFrom, c.strUntil);
                ADD_FAILURE() << "not refused";
            } catch (const drtool::UsageError& e) {
                ADD_FAILURE() << "refused as misuse: " << e.what();
            } catch (const drtool::Error& e) {
                const std::string strWhat = e.what();
                EXPECT_NE(strWhat.find(c.szRefused), std::string::npos) << strWhat;
                // The message gives the training's span.
                const std::string strSpan =
                    &c.strFile == &strAfternoon
                        ? "from 2026-12-22 17:04:17.139 to 2026-12-22 17:05:32.000"
                        : "from 2026-12-22 23:59:00.000 to 2026-12-23 00:01:00.000";
                EXPECT_NE(strWhat.find(strSpan), std::string::npos) << strWhat;
            }
            continue;
        }
        drtool::Filter filter;
        std::tie(filter.nFrom, filter.nUntil) = drtool::ParseWindow(rec, c.strFrom, c.strUntil);
        if (!c.strFrom.empty()) {
            EXPECT_GE(*filter.nFrom, rec.Training().Start());
        }
        std::vector<int64_t> vecGot, vecWant;
        int nRow = 0;
        rec.ForEach(
            {},
            [&](const drtool::Message& msg) {
                ++nRow;
                if (filter.Wants(msg)) vecGot.push_back(nRow);
            },
            false);
        ASSERT_EQ(nRow, 12);
        for (int r = c.nFirst; r != 0 && r <= c.nLast; ++r) vecWant.push_back(r);
        EXPECT_EQ(vecGot, vecWant);
    }

    // As a user sees it: a refusal is a data error with the span, an empty window a note.
    const ToolRun outside = RunTool({"export", strAfternoon, "--from", "18:00"});
    EXPECT_EQ(outside.nExit, 1) << outside.strErr;
    EXPECT_NE(outside.strErr.find("drtool: " + strAfternoon + ": the window lies after"),
              std::string::npos)
        << outside.strErr;
    const ToolRun empty =
        RunTool({"export", strAfternoon, "--from", "17:04:23", "--until", "17:04:26"});
    EXPECT_EQ(empty.nExit, 0) << empty.strErr;
    EXPECT_EQ(Lines(empty.strOut).size(), 1u) << empty.strOut;  // the header only
    EXPECT_EQ(empty.strErr,
              "drtool: note: 0 messages: no chosen message lies in the window from 2026-12-22 "
              "17:04:23.000 to 2026-12-22 17:04:26.000\n");
    const ToolRun before = RunTool({"export", strAfternoon, "--from", "17:03:17"});
    EXPECT_EQ(before.nExit, 0) << before.strErr;
    EXPECT_EQ(Lines(before.strOut).size(), 13u);
    drtest::UdpReceiver rx;
    const ToolRun replay = RunTool({"replay", strMidnight, "--to", rx.Address(), "--speed", "0",
                                    "-q", "--from", "00:00:30", "--until", "23:59:30"});
    EXPECT_EQ(replay.nExit, 1) << replay.strErr;
    EXPECT_NE(replay.strErr.find("ends before it begins"), std::string::npos) << replay.strErr;
}

}  // namespace
