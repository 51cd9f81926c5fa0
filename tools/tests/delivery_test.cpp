// drtool delivery and timeline on one training recorded by three host processes, each with its
// own copy of the recorder, that exchanged UDP messages through relays in the test.
#include "write/delivery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "exported_fixture.h"
#include "hosts_fixture.h"
#include "recorded_fixture.h"
#include "written_fixture.h"

using json = nlohmann::json;

namespace {

using hoststest::ThreeHosts;

class Hosts : public ThreeHosts {};

// The median latency of a relayed direction is the relay's delay, or a little more where the
// relay woke late.
void ExpectRelayDelay(double dMs) {
    EXPECT_GE(dMs, hoststest::Training::kDelayMs - 2.0);
    EXPECT_LE(dMs, hoststest::Training::kDelayMs + hoststest::Training::kLateWakeMs);
}

// What a relay's plan makes of a host's messages: the counts delivery must find.
struct Want {
    int64_t nSent, nLost, nDuplicated, nReordered;
};
Want Wanted(const hoststest::RelayPlan& plan) {
    return {hoststest::Training::kCount, static_cast<int64_t>(plan.setDrop.size()),
            static_cast<int64_t>(plan.setDuplicate.size()),
            static_cast<int64_t>(plan.setSwap.size())};
}
// ... and for each command, from the messages the plan names.
std::map<int64_t, Want> WantedByCommand(const hoststest::RelayPlan& plan) {
    std::map<int64_t, Want> map;
    for (int i = 0; i < hoststest::Training::kCount; ++i) {
        Want& want = map[static_cast<int16_t>(peertest::Command(i))];
        ++want.nSent;
        want.nLost += plan.setDrop.count(i);
        want.nDuplicated += plan.setDuplicate.count(i);
        want.nReordered += plan.setSwap.count(i);
    }
    return map;
}

void ExpectCounts(const drtool::DeliveryCounts& counts, const Want& want, const std::string& str) {
    EXPECT_EQ(counts.nSent, want.nSent) << str;
    EXPECT_EQ(counts.nLost, want.nLost) << str;
    EXPECT_EQ(counts.nDelivered, want.nSent - want.nLost) << str;
    EXPECT_EQ(counts.nDuplicated, want.nDuplicated) << str;
    EXPECT_EQ(counts.nReordered, want.nReordered) << str;
}

const drtool::DeliveryDirection& Udp(const drtool::DeliveryReport& report, int nSign) {
    for (const auto& dir : report.vecDirections) {
        if (dir.nOutKind == 4 && dir.nSign == nSign) return dir;
    }
    throw std::runtime_error("no UDP direction");
}

TEST_F(Hosts, DeliveryFindsTheRelaysDropsDuplicatesAndSwapsAndItsDelay) {
    const hoststest::Training& training = *s_pTraining;
    // The same training with B's clock as it was, and running ahead of A's by a known amount.
    ASSERT_LT(
        testsupport::ReadBack(training.strFileB).scalar("select max(存储时间) from 记录_UDP输入"),
        86400000 - 5000);
    const struct {
        const char* szCase;
        std::string strFileB;
        double dOffset;  // what the recordings' clocks differ by, at most a millisecond apart
    } cases[] = {{"one clock", training.strFileB, 0.0},
                 {"B's clock 3.7 s ahead", ShiftedCopyOfB(3700), 3700.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        drtool::Recording recA(training.strFileA), recB(c.strFileB);
        const drtool::DeliveryReport report = drtool::AnalyseDelivery(recA, "A", recB, "B", {});
        ASSERT_TRUE(report.dOffsetMs.has_value());
        EXPECT_NEAR(*report.dOffsetMs, c.dOffset, 2.0);
        // The estimate bounds itself by half the least round trip: the relays' delay.
        ASSERT_TRUE(report.dUncertaintyMs.has_value());
        EXPECT_GE(*report.dUncertaintyMs, hoststest::Training::kDelayMs);
        EXPECT_LE(*report.dUncertaintyMs, hoststest::Training::kDelayMs + 5);

        for (int nSign : {1, -1}) {
            const drtool::DeliveryDirection& dir = Udp(report, nSign);
            const hoststest::RelayPlan& plan = nSign > 0 ? training.planAB : training.planBA;
            ExpectCounts(dir.total, Wanted(plan), dir.strFrom + " to " + dir.strTo);
            const auto mapWant = WantedByCommand(plan);
            ASSERT_EQ(dir.mapCommands.size(), mapWant.size());
            for (const auto& [nCommand, want] : mapWant) {
                ExpectCounts(dir.mapCommands.at(nCommand), want, drtool::FormatCommand(nCommand));
            }
            // A receives C's messages too; B receives only A's.
            EXPECT_EQ(dir.total.nUnknown, nSign > 0 ? 0 : hoststest::Training::kCount / 3);
            const double dP50 = report.Latency(dir, *dir.total.Delay(0.5));
            ExpectRelayDelay(dP50);
            // A swapped message waited for the next one: more than the delay, never less.
            EXPECT_GE(report.Latency(dir, *dir.total.Delay(1.0)),
                      hoststest::Training::kDelayMs + 2.0);
            EXPECT_GE(report.Latency(dir, dir.total.mapDelayMs.begin()->first),
                      hoststest::Training::kDelayMs - 2.0);
        }
        // The TCP pair is reported, empty: no host used TCP.
        for (const auto& dir : report.vecDirections) {
            if (dir.nOutKind == 3) {
                EXPECT_EQ(dir.total.nSent + dir.total.nUnknown, 0);
            }
        }
        EXPECT_TRUE(report.vecWarnings.empty());
    }
}

TEST_F(Hosts, DeliveryJsonHasTheDocumentedShape) {
    const hoststest::Training& training = *s_pTraining;
    const std::string strPlot = s_pDir->file("delivery.svg");
    const drtest::ToolRun run = drtest::RunTool(
        {"delivery", "A=" + training.strFileA, training.strFileB, "--json", "--plot", strPlot});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const json doc = json::parse(run.strOut);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_NEAR(doc.at("offset_ms").at("value").get<double>(), 0.0, 2.0);
    EXPECT_TRUE(doc.at("offset_ms").at("uncertainty").is_number());
    const std::vector<std::string> vecSummary = {
        "sent", "delivered", "lost", "unmatched", "duplicated", "reordered", "latency_ms"};
    auto expectSummary = [&](const json& s, size_t nExtra) {
        ASSERT_EQ(s.size(), vecSummary.size() + nExtra) << s.dump();
        for (const std::string& strKey : vecSummary) EXPECT_TRUE(s.contains(strKey)) << strKey;
        for (const char* szKey : {"p50", "p95", "max"}) {
            EXPECT_TRUE(s.at("latency_ms").contains(szKey)) << szKey;
        }
    };
    ASSERT_EQ(doc.at("directions").size(), 4u);
    for (const json& dir : doc.at("directions")) {
        ASSERT_EQ(dir.size(), 5u);
        expectSummary(dir.at("total"), 0);
        for (const json& command : dir.at("commands")) expectSummary(command, 1);
        if (dir.at("pair") != "udp-out:udp-in") continue;
        // The host named on the command line, and the one named after its folder.
        const bool bAB = dir.at("from") == "A";
        EXPECT_EQ(dir.at("to"), bAB ? "hostB" : "A");
        const Want want = Wanted(bAB ? training.planAB : training.planBA);
        EXPECT_EQ(dir.at("total").at("lost"), want.nLost);
        EXPECT_EQ(dir.at("total").at("duplicated"), want.nDuplicated);
        EXPECT_EQ(dir.at("total").at("reordered"), want.nReordered);
        ExpectRelayDelay(dir.at("total").at("latency_ms").at("p50").get<double>());
        std::set<std::string> setCommands;
        for (const json& command : dir.at("commands")) setCommands.insert(command.at("command"));
        EXPECT_EQ(setCommands, (std::set<std::string>{"0x4001", "0x4002", "0x4003"}));
    }
    const std::string strSvg = drtest::Slurp(strPlot);
    EXPECT_NE(strSvg.find("latency, ms"), std::string::npos);
    EXPECT_NE(strSvg.find("lost messages per second"), std::string::npos);
    EXPECT_EQ(strSvg.substr(strSvg.size() - 7), "</svg>\n");
}

TEST_F(Hosts, DeliveryRefusesMisuseAndOtherTrainings) {
    const hoststest::Training& training = *s_pTraining;
    const drtest::Recorded other(drtest::Mixed(5), 0);
    const std::string strA = "A=" + training.strFileA;
    hoststest::ExpectRuns(
        "delivery",
        {
            {"a pair without a colon",
             {strA, training.strFileB, "--pair", "udp-out"},
             2,
             "bad pair 'udp-out'"},
            {"an unknown kind",
             {strA, training.strFileB, "--pair", "udp-out:radio"},
             2,
             "unknown kind 'radio'"},
            {"no window", {strA, training.strFileB, "--window", "0"}, 2, "--window must be more"},
            {"one host twice", {strA, "A=" + training.strFileB}, 2, "host A is named twice"},
            {"another training", {strA, "O=" + other.File()}, 1, "not one training"},
            {"another training, forced",
             {strA, "O=" + other.File(), "--force"},
             0,
             "drtool: warning: not one training"},
        });
}

TEST_F(Hosts, DeliveryWithTrafficOneWayReportsRawDelaysAndSaysSo) {
    const hoststest::Training& training = *s_pTraining;
    const std::string strShifted = ShiftedCopyOfB(900);
    // C only sends to A: one way.
    const drtest::ToolRun oneWay =
        drtest::RunTool({"delivery", "C=" + training.strFileC, "A=" + training.strFileA, "--pair",
                         "udp-out:udp-in"});
    ASSERT_EQ(oneWay.nExit, 0) << oneWay.strErr;
    EXPECT_NE(oneWay.strErr.find("drtool: warning: traffic flows one way only (C to A)"),
              std::string::npos)
        << oneWay.strErr;
    EXPECT_NE(oneWay.strOut.find("clock offset: unknown"), std::string::npos) << oneWay.strOut;
    EXPECT_NE(oneWay.strOut.find("latencies in ms"), std::string::npos);
    // delivery names the option that acts on a warning; report has neither option, and its page
    // says the fact alone.
    EXPECT_NE(oneWay.strErr.find("latencies are raw delays that include it; --offset MS sets it "
                                 "by hand\n"),
              std::string::npos)
        << oneWay.strErr;
    const drtest::ToolRun small =
        drtest::RunTool({"delivery", "A=" + training.strFileA, "B=" + training.strFileB, "--pair",
                         "udp-out:udp-in", "--window", "0.001"});
    ASSERT_EQ(small.nExit, 0) << small.strErr;
    EXPECT_NE(small.strErr.find("messages that take longer count as lost; try --window "),
              std::string::npos)
        << small.strErr;
    const std::string strPage = s_pDir->file("one-way.html");
    const drtest::ToolRun page = drtest::RunTool(
        {"report", "C=" + training.strFileC, "A=" + training.strFileA, "-o", strPage});
    ASSERT_EQ(page.nExit, 0) << page.strErr;
    std::ifstream in(strPage);
    const std::string strHtml((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_NE(strHtml.find("latencies are raw delays that include it</p>"), std::string::npos);
    EXPECT_EQ(strHtml.find("--offset"), std::string::npos);
    // With the offset given by hand, the shifted copy gives the relays' delay again.
    drtool::Recording recA(training.strFileA), recB(strShifted);
    drtool::DeliveryOptions options;
    options.dOffsetMs = 900.0;
    options.vecPairs = {{4, 2}};
    const drtool::DeliveryReport report = drtool::AnalyseDelivery(recA, "A", recB, "B", options);
    EXPECT_TRUE(report.bOffsetGiven);
    EXPECT_FALSE(report.dUncertaintyMs.has_value());
    ASSERT_EQ(report.vecDirections.size(), 2u);
    for (const auto& dir : report.vecDirections) {
        ExpectRelayDelay(report.Latency(dir, *dir.total.Delay(0.5)));
    }
    // Raw delays of one direction include the offset.
    drtool::DeliveryOptions oneWayOptions;
    oneWayOptions.vecPairs = {{4, 2}};
    drtool::Recording recC(training.strFileC);
    const drtool::DeliveryReport raw = drtool::AnalyseDelivery(recC, "C", recA, "A", oneWayOptions);
    EXPECT_FALSE(raw.dOffsetMs.has_value());
    EXPECT_EQ(raw.vecDirections.at(0).total.nDelivered, hoststest::Training::kCount / 3);
    EXPECT_EQ(raw.vecDirections.at(0).total.nLost, 0);
}

}  // namespace

namespace {

// Bytes as a host hands them over, and as the recorder keeps them with 32 bytes more.
std::string Msg(int nSeq) {
    std::string str = "\x01\x40" + std::string(1, static_cast<char>(nSeq)) + "-message";
    // Past a byte's values the number itself keeps the bytes apart.
    if (nSeq > 255) str += std::to_string(nSeq);
    return str;
}
std::string Kept(const std::string& strMsg, char cAfter) {
    return strMsg + std::string(32, cAfter);
}

struct Event {
    int nKind;
    int64_t nAt;
    int nSeq;
};

// Two files written with chosen stamps: A sends to B, B sends one message back at the start
// so that traffic flows both ways; both clocks agree, B records from 900 ms on.
struct Scripted {
    testsupport::TempDir dir{"delivery-rules"};
    std::string strA = dir.file("a.db"), strB = dir.file("b.db");
    Scripted(const std::vector<Event>& vecA, const std::vector<Event>& vecB) {
        drtest::WrittenRecording a(strA, 7, 1, 20261222, 0, 60000);
        drtest::WrittenRecording b(strB, 7, 1, 20261222, 900, 60000);
        a.Add(2, 1002, Kept(Msg(99), 'a'));
        b.Add(4, 1000, Kept(Msg(99), 'b'));
        for (const Event& e : vecA) a.Add(e.nKind, e.nAt, Kept(Msg(e.nSeq), 'a'));
        for (const Event& e : vecB) b.Add(e.nKind, e.nAt, Kept(Msg(e.nSeq), 'b'));
    }
};

// A sending each ms from 1000 on, nCount of them, each received 3 ms later but every
// nLostEvery-th: some two thousand pending at once in a window of 2 s.
std::pair<std::vector<Event>, std::vector<Event>> Steady(int nCount, int nLostEvery) {
    std::pair<std::vector<Event>, std::vector<Event>> events;
    for (int i = 0; i < nCount; ++i) {
        events.first.push_back({4, 1000 + i, 1000 + i});
        if (i % nLostEvery != 0) events.second.push_back({2, 1003 + i, 1000 + i});
    }
    return events;
}

TEST(DeliveryRules, WindowRepeatsAndTheReceiversSpan) {
    const auto steady = Steady(6000, 7);
    const struct {
        const char* szCase;
        std::vector<Event> vecA, vecB;  // A's sendings (kind 4), B's receptions (kind 2)
        int64_t nWindowMs;
        drtool::DeliveryCounts want;  // sent, delivered, lost, duplicated, reordered, unknown
        int64_t nMaxDelay, nOutside;
    } cases[] = {
        {"in time",
         {{4, 1000, 1}, {4, 1100, 2}},
         {{2, 1002, 1}, {2, 1102, 2}},
         2000,
         {2, 2, 0, 0, 0, 0, {}},
         2,
         0},
        {"later than the window: lost, and an unknown reception",
         {{4, 1000, 1}, {4, 1100, 2}},
         {{2, 1002, 1}, {2, 3200, 2}},
         2000,
         {2, 1, 1, 0, 0, 1, {}},
         2,
         0},
        {"a wider window takes it",
         {{4, 1000, 1}, {4, 1100, 2}},
         {{2, 1002, 1}, {2, 3200, 2}},
         5000,
         {2, 2, 0, 0, 0, 0, {}},
         2100,
         0},
        {"the same bytes again are matched in order; a third copy is a duplicate",
         {{4, 1000, 1}, {4, 1500, 1}},
         {{2, 1003, 1}, {2, 1503, 1}, {2, 1504, 1}},
         2000,
         {2, 2, 0, 1, 0, 0, {}},
         3,
         0},
        {"the same bytes pending thrice: the oldest still in the window is matched first",
         {{4, 1000, 1}, {4, 2500, 1}, {4, 4000, 1}},
         {{2, 1003, 1}, {2, 4003, 1}},
         2000,
         {3, 2, 1, 0, 0, 0, {}},
         1503,
         0},
        // 0, 7, ..., 5999 lost: 858 of 6000.
        {"thousands pending at once, every seventh lost",
         steady.first,
         steady.second,
         2000,
         {6000, 5142, 858, 0, 0, 0, {}},
         3,
         0},
        {"the second before the first: one reordered",
         {{4, 1000, 1}, {4, 1001, 2}, {4, 1002, 3}},
         {{2, 1005, 2}, {2, 1006, 1}, {2, 1007, 3}},
         2000,
         {3, 3, 0, 0, 1, 0, {}},
         6,
         0},
        {"sent before B recorded: not counted",
         {{4, 500, 1}, {4, 1000, 2}},
         {{2, 1002, 2}},
         2000,
         {1, 1, 0, 0, 0, 0, {}},
         2,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        const Scripted files(c.vecA, c.vecB);
        drtool::Recording recA(files.strA), recB(files.strB);
        drtool::DeliveryOptions options;
        options.nWindowMs = c.nWindowMs;
        options.vecPairs = {{4, 2}};
        const drtool::DeliveryReport report =
            drtool::AnalyseDelivery(recA, "A", recB, "B", options);
        const drtool::DeliveryCounts& got = Udp(report, 1).total;
        EXPECT_EQ(got.nSent, c.want.nSent);
        EXPECT_EQ(got.nDelivered, c.want.nDelivered);
        EXPECT_EQ(got.nLost, c.want.nLost);
        EXPECT_EQ(got.nDuplicated, c.want.nDuplicated);
        EXPECT_EQ(got.nReordered, c.want.nReordered);
        EXPECT_EQ(got.nUnknown, c.want.nUnknown);
        EXPECT_EQ(got.Delay(1.0).value_or(-1), c.nMaxDelay);
        EXPECT_EQ(Udp(report, 1).nOutside, c.nOutside);
        EXPECT_EQ(report.vecWarnings.size(), c.nOutside > 0 ? 1u : 0u);
    }
}

}  // namespace

namespace {

TEST(DeliveryRules, BytesThatAnotherHostSentFirstDoNotMisleadTheClocks) {
    // B receives message 200 from some other host at 1.0 s; A sends the same bytes only at
    // 6.0 s. Forty messages of A reach B in 2 ms, and one of B reaches A.
    testsupport::TempDir dir("delivery-rules");
    const std::string strA = dir.file("a.db"), strB = dir.file("b.db");
    {
        drtest::WrittenRecording a(strA, 7, 1, 20261222, 0, 60000);
        drtest::WrittenRecording b(strB, 7, 1, 20261222, 0, 60000);
        b.Add(2, 1000, Kept(Msg(200), 'b'));
        for (int i = 0; i < 40; ++i) {
            a.Add(4, 1000 + 10 * i, Kept(Msg(i), 'a'));
            b.Add(2, 1002 + 10 * i, Kept(Msg(i), 'b'));
        }
        a.Add(4, 6000, Kept(Msg(200), 'a'));
        b.Add(4, 1500, Kept(Msg(99), 'b'));
        a.Add(2, 1502, Kept(Msg(99), 'a'));
    }
    drtool::Recording recA(strA), recB(strB);
    drtool::DeliveryOptions options;
    options.vecPairs = {{4, 2}};
    const drtool::DeliveryReport report = drtool::AnalyseDelivery(recA, "A", recB, "B", options);
    const drtool::DeliveryCounts& got = Udp(report, 1).total;
    EXPECT_EQ(got.nSent, 41);
    EXPECT_EQ(got.nDelivered, 40);
    EXPECT_EQ(got.nLost, 1);
    EXPECT_EQ(got.nUnknown, 1);
    ASSERT_TRUE(report.dOffsetMs.has_value());
    EXPECT_EQ(*report.dOffsetMs, 0.0);
}

}  // namespace

namespace {

// The figures of one direction worked out by hand. B's clock runs 250 ms ahead of A's. A sends
// six messages 10 ms apart; message 4 overtakes 2 and 3, which come in late and unevenly:
//   seq  sent(A)  received(B)  delay (B less A)
//   1    1000     1253         253
//   2    1010     1287         277
//   3    1020     1289         269
//   4    1030     1285         255
//   5    1040     1298         258
//   6    1050     1304         254
// Reception order 1, 4, 2, 3, 5, 6: 2 and 3 each arrive after 4, sent later: 2 reordered.
// Delays sorted: 253 254 255 258 269 277. Nearest rank of 6: p50 is the 3rd (255), p95 the 6th
// (277), the max 277. B sends one message back at B 1300, which A receives at A 1052: a delay of
// -248 (true 2 ms). Offset = (253 - -248) / 2 = 250.5 ms, within (253 + -248) / 2 + 1 = 3.5 ms;
// latencies are the delays less 250.5: p50 4.5, p95 26.5, max 26.5.
TEST(DeliveryRules, CountsPercentilesAndTheClockOffsetWorkedOutByHand) {
    testsupport::TempDir dir("delivery-rules");
    const std::string strA = dir.file("a.db"), strB = dir.file("b.db");
    {
        drtest::WrittenRecording a(strA, 7, 1, 20261222, 0, 60000);
        drtest::WrittenRecording b(strB, 7, 1, 20261222, 250, 60250);
        const int64_t arrReceived[] = {1253, 1287, 1289, 1285, 1298, 1304};
        for (int i = 0; i < 6; ++i) a.Add(4, 1000 + 10 * i, Kept(Msg(i + 1), 'a'));
        for (int i : {0, 3, 1, 2, 4, 5}) b.Add(2, arrReceived[i], Kept(Msg(i + 1), 'b'));
        b.Add(4, 1300, Kept(Msg(99), 'b'));
        a.Add(2, 1052, Kept(Msg(99), 'a'));
    }
    drtool::Recording recA(strA), recB(strB);
    drtool::DeliveryOptions options;
    options.vecPairs = {{4, 2}};
    const drtool::DeliveryReport report = drtool::AnalyseDelivery(recA, "A", recB, "B", options);
    const drtool::DeliveryDirection& ab = Udp(report, 1);
    EXPECT_EQ(ab.total.nSent, 6);
    EXPECT_EQ(ab.total.nDelivered, 6);
    EXPECT_EQ(ab.total.nLost, 0);
    EXPECT_EQ(ab.total.nReordered, 2);
    EXPECT_EQ(ab.total.Delay(0.5).value_or(-1), 255);
    EXPECT_EQ(ab.total.Delay(0.95).value_or(-1), 277);
    EXPECT_EQ(ab.total.Delay(1.0).value_or(-1), 277);
    ASSERT_TRUE(report.dOffsetMs.has_value());
    EXPECT_EQ(*report.dOffsetMs, 250.5);
    EXPECT_EQ(report.dUncertaintyMs.value_or(-1), 3.5);
    // As the table prints them: the total line of A to B, and the offset line.
    std::ostringstream table;
    drtool::WriteDeliveryTable(report, table);
    EXPECT_NE(table.str().find("250.5 ms, within +-3.5 ms"), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("  total            6         6        0         0          0"
                               "         2       4.5      26.5      26.5\n"),
              std::string::npos)
        << table.str();
}

// Twenty messages of A reach B in 6 ms and one of B reaches A in 6 ms, on clocks that agree:
// a window below that finds nothing delivered and must say why and what to try.
TEST(DeliveryRules, AWindowTooSmallForTheLatenciesSaysSoAndNamesOne) {
    testsupport::TempDir dir("delivery-window");
    const std::string strA = dir.file("a.db"), strB = dir.file("b.db");
    {
        drtest::WrittenRecording a(strA, 7, 1, 20261222, 0, 60000);
        drtest::WrittenRecording b(strB, 7, 1, 20261222, 0, 60000);
        for (int i = 0; i < 20; ++i) {
            a.Add(4, 1000 + 10 * i, Kept(Msg(i), 'a'));
            b.Add(2, 1006 + 10 * i, Kept(Msg(i), 'b'));
        }
        b.Add(4, 1500, Kept(Msg(99), 'b'));
        a.Add(2, 1506, Kept(Msg(99), 'a'));
    }
    const struct {
        const char* szCase;
        int64_t nWindowMs;
        std::optional<double> dOffsetMs;
        int64_t nDelivered;
        const char* szAdvice;  // nullptr: no advice
        int64_t nAdvisedMs;    // the window it names
    } cases[] = {
        // Latency (6 + 6) / 2 = 6 ms, uncertainty 6 + 1 = 7 ms (no delivery to refine it):
        // twice their sum is 26 ms, up to 50 ms.
        {"estimated offset", 4, std::nullopt, 0,
         "the window (4 ms) is small beside the latencies seen (about 6 ms) and the clock "
         "offset's uncertainty (+-7.0 ms): messages that take longer count as lost",
         50},
        // Set by hand: the latency alone, 6 ms; twice it is 12 ms, up to 20 ms.
        {"offset set by hand", 4, 0.0, 0,
         "the window (4 ms) is small beside the latencies seen (about 6 ms): messages that take "
         "longer count as lost",
         20},
        // All delivered, yet below twice the 6 + 7 ms that must fit in: an offset error of
        // its uncertainty would lose them.
        {"below twice what must fit", 20, std::nullopt, 20,
         "the window (20 ms) is small beside the latencies seen (about 6 ms) and the clock "
         "offset's uncertainty (+-7.0 ms): messages that take longer count as lost",
         50},
        {"the window named above", 50, std::nullopt, 20, nullptr, 0},
        {"the default window", 2000, std::nullopt, 20, nullptr, 0},
        {"by hand, the window named above", 20, 0.0, 20, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        drtool::Recording recA(strA), recB(strB);
        drtool::DeliveryOptions options;
        options.vecPairs = {{4, 2}};
        options.nWindowMs = c.nWindowMs;
        options.dOffsetMs = c.dOffsetMs;
        const drtool::DeliveryReport report =
            drtool::AnalyseDelivery(recA, "A", recB, "B", options);
        EXPECT_EQ(Udp(report, 1).total.nDelivered, c.nDelivered);
        // The library tells the fact and the window that would hold it; delivery names its
        // option (the command-line test).
        std::vector<std::string> vecAdvice;
        for (const drtool::DeliveryWarning& warning : report.vecWarnings) {
            if (warning.cause == drtool::DeliveryWarning::Cause::kWindowSmall) {
                EXPECT_EQ(warning.nWindowMs, c.nAdvisedMs);
                vecAdvice.push_back(warning.strText);
            }
        }
        if (c.szAdvice == nullptr) {
            EXPECT_TRUE(vecAdvice.empty()) << testing::PrintToString(vecAdvice);
        } else {
            EXPECT_EQ(vecAdvice, std::vector<std::string>{c.szAdvice});
        }
    }
    // delivery names the window in seconds as --window takes it.
    const drtest::ToolRun run = drtest::RunTool(
        {"delivery", "A=" + strA, "B=" + strB, "--pair", "udp-out:udp-in", "--window", "0.004"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_NE(run.strErr.find("count as lost; try --window 0.05\n"), std::string::npos)
        << run.strErr;
}

}  // namespace

namespace {

// Without --pair the pairs are a guess: a command of which B got nothing is not matched, and
// not lost; pairs chosen by hand count it lost. A sends 0x4001 three times (one lost on the
// way) and 0x4002 twice, which B never gets; B sends one 0x4001 back.
TEST(DeliveryRules, ACommandThatMatchesNothingIsUnmatchedUnlessPairsAreChosen) {
    testsupport::TempDir tmp("delivery-unmatched");
    const std::string strA = tmp.file("a.db"), strB = tmp.file("b.db");
    auto other = [](int nSeq) {
        return Kept("\x02\x40" + std::string(1, static_cast<char>(nSeq)) + "-other", 'a');
    };
    {
        drtest::WrittenRecording a(strA, 7, 1, 20261222, 0, 60000);
        drtest::WrittenRecording b(strB, 7, 1, 20261222, 0, 60000);
        for (int i = 0; i < 3; ++i) a.Add(4, 1000 + 100 * i, Kept(Msg(i), 'a'));
        for (int i = 0; i < 2; ++i) a.Add(4, 1050 + 100 * i, other(i));
        for (int i = 0; i < 2; ++i) b.Add(2, 1002 + 100 * i, Kept(Msg(i), 'b'));
        b.Add(4, 1500, Kept(Msg(99), 'b'));
        a.Add(2, 1502, Kept(Msg(99), 'a'));
    }
    const struct {
        const char* szCase;
        std::vector<std::pair<int, int>> vecPairs;
        int64_t nLost, nUnmatched, nLostInSecond1;
        size_t nUnmatchedWarnings;
    } cases[] = {
        {"the default pairs", {}, 1, 2, 1, 1},
        {"pairs chosen", {{4, 2}}, 3, 0, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        drtool::Recording recA(strA), recB(strB);
        drtool::DeliveryOptions options;
        options.vecPairs = c.vecPairs;
        const drtool::DeliveryReport report =
            drtool::AnalyseDelivery(recA, "A", recB, "B", options, true);
        const drtool::DeliveryDirection& dir = Udp(report, 1);
        EXPECT_EQ(dir.total.nSent, 5);
        EXPECT_EQ(dir.total.nDelivered, 2);
        EXPECT_EQ(dir.total.nLost, c.nLost);
        EXPECT_EQ(dir.total.nUnmatched, c.nUnmatched);
        EXPECT_EQ(dir.mapCommands.at(0x4001).nLost, 1);
        EXPECT_EQ(dir.mapCommands.at(0x4001).nUnmatched, 0);
        EXPECT_EQ(dir.mapCommands.at(0x4002).nUnmatched, c.nUnmatched);
        EXPECT_EQ(dir.mapSeconds.at(1).nLost, c.nLostInSecond1);
        EXPECT_EQ(Udp(report, -1).total.nUnmatched, 0);
        std::vector<std::string> vecUnmatched;
        for (const drtool::DeliveryWarning& warning : report.vecWarnings) {
            if (warning.cause == drtool::DeliveryWarning::Cause::kUnmatched)
                vecUnmatched.push_back(warning.strText);
        }
        ASSERT_EQ(vecUnmatched.size(), c.nUnmatchedWarnings);
        if (!vecUnmatched.empty()) {
            EXPECT_EQ(vecUnmatched[0],
                      "2 udp-out messages of A (command 0x4002) match no udp-in message of B: not "
                      "matched, and not counted as lost");
        }
    }
    // delivery names the option that counts them lost; the page has the column and the note.
    const drtest::ToolRun run = drtest::RunTool({"delivery", "A=" + strA, "B=" + strB});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_NE(run.strErr.find("not counted as lost; --pair chooses the kinds and counts every "
                              "message not received as lost\n"),
              std::string::npos)
        << run.strErr;
    EXPECT_NE(run.strOut.find("  0x4002           2         0        0         2"),
              std::string::npos)
        << run.strOut;
    const std::string strPage = tmp.file("page.html");
    const drtest::ToolRun page =
        drtest::RunTool({"report", "A=" + strA, "B=" + strB, "-o", strPage});
    ASSERT_EQ(page.nExit, 0) << page.strErr;
    std::ifstream in(strPage);
    const std::string strHtml((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_NE(strHtml.find("<td class=\"n\" data-what=\"unmatched\">2</td>"), std::string::npos);
    EXPECT_NE(strHtml.find("not counted as lost</p>"), std::string::npos);
    const drtest::ToolRun paired = drtest::RunTool(
        {"report", "A=" + strA, "B=" + strB, "--pair", "udp-out:udp-in", "-o", strPage});
    ASSERT_EQ(paired.nExit, 0) << paired.strErr;
    std::ifstream pairedIn(strPage);
    const std::string strPaired((std::istreambuf_iterator<char>(pairedIn)),
                                std::istreambuf_iterator<char>());
    EXPECT_NE(strPaired.find("<td class=\"n\" data-what=\"lost\">3</td>"), std::string::npos);
}

}  // namespace

namespace {

// Each bound of the matching exactly at its edge and a millisecond past it, on clocks that agree
// (the offset set to 0, so that no estimate moves the edges): a reception up to 50 ms before its
// sending by the stamps, one at the window's end, and sendings at the first and the last instant
// the receiver recorded (B records from 900 ms to 60 s).
TEST(DeliveryRules, EachBoundHoldsAtItsEdgeAndNotAMillisecondPast) {
    const struct {
        const char* szCase;
        std::vector<Event> vecA, vecB;  // A's sendings (kind 4), B's receptions (kind 2)
        int64_t nDelivered, nLost, nUnknown, nOutside;
    } cases[] = {
        {"received 50 ms before it was sent", {{4, 1000, 1}}, {{2, 950, 1}}, 1, 0, 0, 0},
        {"51 ms before", {{4, 1000, 1}}, {{2, 949, 1}}, 0, 1, 1, 0},
        {"at the window's end", {{4, 1000, 1}}, {{2, 3000, 1}}, 1, 0, 0, 0},
        {"1 ms past it", {{4, 1000, 1}}, {{2, 3001, 1}}, 0, 1, 1, 0},
        {"sent at the receiver's start", {{4, 900, 1}}, {{2, 905, 1}}, 1, 0, 0, 0},
        {"1 ms before it", {{4, 899, 1}}, {}, 0, 0, 0, 1},
        {"sent at the receiver's last instant", {{4, 60000, 1}}, {}, 0, 1, 0, 0},
        {"1 ms after it", {{4, 60001, 1}}, {}, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        const Scripted files(c.vecA, c.vecB);
        drtool::Recording recA(files.strA), recB(files.strB);
        drtool::DeliveryOptions options;
        options.nWindowMs = 2000;
        options.dOffsetMs = 0.0;
        options.vecPairs = {{4, 2}};
        const drtool::DeliveryReport report =
            drtool::AnalyseDelivery(recA, "A", recB, "B", options);
        const drtool::DeliveryDirection& dir = Udp(report, 1);
        EXPECT_EQ(dir.total.nDelivered, c.nDelivered);
        EXPECT_EQ(dir.total.nLost, c.nLost);
        EXPECT_EQ(dir.total.nUnknown, c.nUnknown);
        EXPECT_EQ(dir.nOutside, c.nOutside);
        EXPECT_EQ(dir.total.nSent, c.nDelivered + c.nLost);
    }
}

}  // namespace
