// drtool replay on trainings that the recorder itself records.
#include "read/replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "exported_fixture.h"
#include "written_fixture.h"

using namespace drtest;

namespace {

// Waits before each datagram until the receiver has every one before it: the test sees the
// schedule and order without depending on how fast anything runs.
class LockstepPacer : public drtool::Pacer {
  public:
    explicit LockstepPacer(drtest::UdpReceiver& rx) : m_rx(rx) {}
    void WaitUntil(std::chrono::nanoseconds offset) override {
        EXPECT_TRUE(m_rx.WaitFor(m_vecOffsets.size()));
        m_vecOffsets.push_back(offset);
    }
    std::vector<std::chrono::nanoseconds> m_vecOffsets;

  private:
    drtest::UdpReceiver& m_rx;
};

TEST(Replay, SendsThePayloadsOfTheChosenKindsInOrderWithTheirSpacing) {
    const Recorded training(Mixed(60), 1);
    drtool::Recording rec(training.File());
    std::vector<const Sent*> vecWanted;
    for (const Sent& sent : training.SentMessages()) {
        if (sent.nKind == 2 || sent.nKind == 4 || sent.nKind == 5) vecWanted.push_back(&sent);
    }
    const std::vector<Row> vecRows = Expected(training, vecWanted);

    const struct {
        double dSpeed;
        std::optional<double> dMaxGapS;
    } cases[] = {{1.0, std::nullopt}, {4.0, std::nullopt}, {0.0, std::nullopt}, {1.0, 0.001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dSpeed);
        drtest::UdpReceiver rx;
        drtool::UdpSink sink(rx.Address());
        LockstepPacer pacer(rx);
        drtool::ReplayOptions options;
        options.filter.setKinds = {2, 4, 5};
        options.dSpeed = c.dSpeed;
        options.dMaxGapS = c.dMaxGapS;
        drtool::ReplayProgress last;
        const int64_t nSent =
            drtool::Replay(rec, options, sink, pacer, [&](const drtool::ReplayProgress& p) {
                last = p;
            }).nSent;
        ASSERT_EQ(nSent, static_cast<int64_t>(vecWanted.size()));
        ASSERT_TRUE(rx.WaitFor(vecWanted.size()));
        const auto vecDatagrams = rx.Datagrams();
        ASSERT_EQ(vecDatagrams.size(), vecWanted.size());
        for (size_t i = 0; i < vecWanted.size(); ++i) {
            EXPECT_EQ(vecDatagrams[i], vecWanted[i]->Host()) << "datagram " << i;
        }
        EXPECT_EQ(last.nSent, last.nTotal);
        EXPECT_EQ(last.nTotalMs,
                  drtool::LocalMs(vecRows.back().nDate, vecRows.back().nTimeMs) -
                      drtool::LocalMs(vecRows.front().nDate, vecRows.front().nTimeMs));
        // Each datagram is due the recorded gap after the one before, divided by the speed.
        ASSERT_EQ(pacer.m_vecOffsets.size(), vecWanted.size());
        for (size_t i = 1; i < vecRows.size(); ++i) {
            double dGapMs =
                static_cast<double>(drtool::LocalMs(vecRows[i].nDate, vecRows[i].nTimeMs) -
                                    drtool::LocalMs(vecRows[i - 1].nDate, vecRows[i - 1].nTimeMs));
            if (c.dMaxGapS) dGapMs = std::min(dGapMs, *c.dMaxGapS * 1000.0);
            const double dWant = c.dSpeed > 0 ? dGapMs / c.dSpeed : 0.0;
            const double dGot = std::chrono::duration<double, std::milli>(pacer.m_vecOffsets[i] -
                                                                          pacer.m_vecOffsets[i - 1])
                                    .count();
            EXPECT_NEAR(dGot, dWant, 1e-3) << "gap before datagram " << i;
        }
    }
}

// The real pacer, made well before a replay that starts late (as behind the reading of a large
// file): the datagrams still keep their recorded spacing from the first one, none early.
TEST(Replay, KeepsTheScheduleFromTheFirstDatagramOnTheLoopbackAddress) {
    // Every 20 ms over 580 ms.
    const RetimedTraining timed(30, {20261222, 61457000, 20261222, 61458000, 61457100, 20});
    drtool::Recording rec(timed.strFile);
    drtest::UdpReceiver rx;
    drtool::UdpSink sink(rx.Address());
    drtool::SteadyPacer pacer;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    const drtool::ReplayResult result = drtool::Replay(rec, {}, sink, pacer, {});
    ASSERT_EQ(result.nSent, 30);
    ASSERT_TRUE(rx.WaitFor(30));
    const auto vecArrivals = rx.Arrivals();
    ASSERT_EQ(vecArrivals.size(), 30u);
    // The schedule starts at the first send, after `start`, and a datagram arrives after it
    // leaves: none can arrive before its due time counted from `start`, however busy the
    // machine. "Late" has a generous margin for a busy machine.
    for (size_t k = 0; k < vecArrivals.size(); ++k) {
        const double dGotMs =
            std::chrono::duration<double, std::milli>(vecArrivals[k] - start).count();
        const double dDueMs = 20.0 * static_cast<double>(k);
        EXPECT_GT(dGotMs, dDueMs - 1.0) << "datagram " << k << " early";
        EXPECT_LT(dGotMs, dDueMs + 500.0) << "datagram " << k << " late";
    }
}

// A damaged stamp two centuries on, and a row larger than a datagram: the replay neither
// waits for ages nor ends; it cuts the wait, says so, skips the row and counts it.
TEST(Replay, CutsAnEndlessWaitAndSkipsARowTooLargeForADatagram) {
    std::vector<Planned> vecPlanned(6, Planned{2, 0x2001, 20});
    const Recorded training(vecPlanned, 0);
    testsupport::TempDir dir("drtool-hostile-replay");
    const std::string strFile = dir.file("gap.db");
    std::filesystem::copy_file(training.File(), strFile);
    {
        testsupport::ReadBack rw(strFile, SQLITE_OPEN_READWRITE);
        rw.exec("update 记录_UDP输入 set 记录日期 = 记录日期 + 2000000 where rowid >= 4");
        rw.exec("update 记录_UDP输入 set 结构体数据 = zeroblob(70000) where rowid = 2");
    }
    drtool::Recording rec(strFile);
    drtest::UdpReceiver rx;
    drtool::UdpSink sink(rx.Address());
    // Only notes the schedule: a skipped row never arrives for a lockstep to wait on.
    struct : drtool::Pacer {
        void WaitUntil(std::chrono::nanoseconds offset) override { m_vecOffsets.push_back(offset); }
        std::vector<std::chrono::nanoseconds> m_vecOffsets;
    } pacer;
    drtool::ReplayOptions options;
    options.dSpeed = 1000;
    std::vector<drtool::ReplayProgress> vecWaits;
    const drtool::ReplayResult result =
        drtool::Replay(rec, options, sink, pacer, [&](const drtool::ReplayProgress& p) {
            if (p.dWaitS > 0) vecWaits.push_back(p);
        });
    EXPECT_EQ(result.nSent, 5);
    EXPECT_EQ(result.nSkipped, 1);
    EXPECT_EQ(result.nLargest, 70000u);
    ASSERT_TRUE(rx.WaitFor(5));
    std::vector<std::string> vecWant;
    for (size_t i = 0; i < 6; ++i) {
        if (i != 1) vecWant.push_back(training.SentMessages()[i].Host());
    }
    EXPECT_EQ(rx.Datagrams(), vecWant);
    // The two centuries become the default longest wait, told before it begins.
    ASSERT_EQ(vecWaits.size(), 1u);
    EXPECT_EQ(vecWaits[0].dWaitS, drtool::kDefaultMaxWaitS);
    EXPECT_TRUE(vecWaits[0].bCut);
    EXPECT_GT(vecWaits[0].dSilenceS, 199.0 * 365 * 86400);
    ASSERT_EQ(pacer.m_vecOffsets.size(), 6u);
    const auto nCut = pacer.m_vecOffsets[3] - pacer.m_vecOffsets[2];
    EXPECT_GE(nCut, std::chrono::seconds(60));
    EXPECT_LT(nCut, std::chrono::milliseconds(60100));
}

TEST(Replay, RefusesABadDestinationOrSpeed) {
    const Recorded training(Mixed(3), 0);
    drtool::Recording rec(training.File());
    for (const char* szBad :
         {"127.0.0.1", "127.0.0.1:", ":9000", "[::1]9000", "no-such-host.invalid:9000"}) {
        EXPECT_THROW(drtool::UdpSink sink(szBad), drtool::Error) << szBad;
    }
    for (const char* szMisuse : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:-1", "[::1]:x"}) {
        EXPECT_THROW(drtool::UdpSink sink(szMisuse), drtool::BadValue) << szMisuse;
    }
    drtest::UdpReceiver rx;
    drtool::UdpSink sink(rx.Address());
    drtool::SteadyPacer pacer;
    drtool::ReplayOptions options;
    options.dSpeed = -1;
    EXPECT_THROW(drtool::Replay(rec, options, sink, pacer, {}), drtool::Error);
    EXPECT_EQ(rx.Count(), 0u);
    // An infinite speed is refused by the option's own bound, naming it.
    const ToolRun run =
        RunTool({"replay", training.File(), "--to", rx.Address(), "--speed", "inf"});
    EXPECT_EQ(run.nExit, 2);
    EXPECT_EQ(run.strErr,
              "drtool: replay: --speed: must be 0 or more, not 'inf' (drtool replay --help)\n");
    EXPECT_EQ(rx.Count(), 0u);
}

// Ctrl-C during a replay: it ends at once, even in a long wait, with the count of what went
// out (what the receiver got), and the exit status of an interrupt.
TEST(Replay, AnInterruptEndsItWithTheCountOfWhatWasSent) {
    testsupport::TempDir dir("replay-interrupt");
    const std::string strRec = dir.file("rec.db");
    {
        // Twenty messages a second apart: a replay at its pace takes 19 s.
        WrittenRecording rec(strRec, 7, 1, 20261222, 0, 60000);
        for (int i = 0; i < 20; ++i)
            rec.Add(2, 1000 + 1000 * i,
                    std::string("\x01\x20", 2) + std::string(40, static_cast<char>('a' + i)));
    }
    drtest::UdpReceiver rx;
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = RunTool({"replay", strRec, "--to", rx.Address()}, 30, 1500);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(run.nExit, 130) << run.strErr;
    const std::vector<std::string> vecLines = Lines(run.strErr);
    ASSERT_FALSE(vecLines.empty());
    const std::string strEnd = " datagrams sent to " + rx.Address() + ", stopped by an interrupt";
    const std::string& strLast = vecLines.back();
    ASSERT_GT(strLast.size(), strEnd.size()) << run.strErr;
    EXPECT_EQ(strLast.substr(strLast.size() - strEnd.size()), strEnd) << run.strErr;
    const long nSent = std::stol(strLast);
    EXPECT_GE(nSent, 1);
    EXPECT_LT(nSent, 20);
    EXPECT_TRUE(rx.WaitFor(static_cast<size_t>(nSent)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rx.Count(), static_cast<size_t>(nSent));
}

}  // namespace
