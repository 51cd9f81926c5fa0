// drtool replay on trainings that the recorder itself records.
#include "replay.h"

#include <gtest/gtest.h>

#include "exported.h"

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
            EXPECT_EQ(vecDatagrams[i], vecWanted[i]->strStored) << "datagram " << i;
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

TEST(Replay, RefusesABadDestinationOrSpeed) {
    const Recorded training(Mixed(3), 0);
    drtool::Recording rec(training.File());
    for (const char* szBad :
         {"127.0.0.1", "127.0.0.1:", ":9000", "[::1]9000", "no-such-host.invalid:9000"}) {
        EXPECT_THROW(drtool::UdpSink sink(szBad), drtool::Error) << szBad;
    }
    drtest::UdpReceiver rx;
    drtool::UdpSink sink(rx.Address());
    drtool::SteadyPacer pacer;
    drtool::ReplayOptions options;
    options.dSpeed = -1;
    EXPECT_THROW(drtool::Replay(rec, options, sink, pacer, {}), drtool::Error);
    EXPECT_EQ(rx.Count(), 0u);
}

}  // namespace
