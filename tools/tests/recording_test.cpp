// drtool's reading of recordings, checked against trainings that the recorder itself records.
#include "recording.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "recorded.h"

using drtest::Planned;
using drtest::Recorded;
using drtest::Sent;
using json = nlohmann::json;

namespace {

std::vector<std::string> Lines(const std::string& strText) {
    std::vector<std::string> vec;
    std::stringstream ss(strText);
    for (std::string str; std::getline(ss, str);) vec.push_back(str);
    return vec;
}

std::vector<std::string> Split(const std::string& str, char c) {
    std::vector<std::string> vec;
    std::stringstream ss(str);
    for (std::string strItem; std::getline(ss, strItem, c);) vec.push_back(strItem);
    return vec;
}

std::string Hex(const std::string& strBytes) {
    std::string strOut;
    char sz[3];
    for (unsigned char c : strBytes) {
        std::snprintf(sz, sizeof sz, "%02x", c);
        strOut += sz;
    }
    return strOut;
}

// What an export line says, whatever its format.
struct Row {
    int64_t nDate = 0, nTimeMs = 0;
    int nKind = 0;
    int64_t nCommand = 0, nLength = 0;
    std::string strHex;
    bool operator==(const Row& o) const {
        return nDate == o.nDate && nTimeMs == o.nTimeMs && nKind == o.nKind &&
               nCommand == o.nCommand && nLength == o.nLength && strHex == o.strHex;
    }
};

std::vector<Row> ExportRows(drtool::Recording& rec, const drtool::Filter& filter,
                            drtool::ExportFormat format) {
    std::ostringstream out;
    const int64_t nWritten = drtool::WriteExport(rec, filter, format, out);
    std::vector<std::string> vecLines = Lines(out.str());
    std::vector<Row> vecRows;
    if (format == drtool::ExportFormat::Csv) {
        EXPECT_EQ(vecLines.at(0), "date,time,time_ms,kind,kind_name,command,length,payload");
        vecLines.erase(vecLines.begin());
        for (const std::string& strLine : vecLines) {
            const auto vecCells = Split(strLine, ',');
            EXPECT_EQ(vecCells.size(), 8u) << strLine;
            if (vecCells.size() != 8) continue;
            Row row{std::stoll(vecCells[0]), std::stoll(vecCells[2]), std::stoi(vecCells[3]),
                    std::stoll(vecCells[5]), std::stoll(vecCells[6]), vecCells[7]};
            EXPECT_EQ(vecCells[1], drtool::FormatTime(row.nTimeMs));
            EXPECT_EQ(vecCells[4], drtool::Kind(row.nKind).szName);
            vecRows.push_back(row);
        }
    } else {
        for (const std::string& strLine : vecLines) {
            const json line = json::parse(strLine);  // throws on a line that is not JSON
            vecRows.push_back({line.at("date"), line.at("time_ms"), line.at("kind"),
                               line.at("command"), line.at("length"), line.at("payload")});
            EXPECT_EQ(line.at("kind_name"), drtool::Kind(vecRows.back().nKind).szName);
        }
    }
    EXPECT_EQ(static_cast<size_t>(nWritten), vecRows.size());
    return vecRows;
}

// The rows an export must give for these messages, in this order.
std::vector<Row> Expected(const Recorded& training, const std::vector<const Sent*>& vecSent) {
    std::map<int, std::vector<std::pair<int64_t, int64_t>>> mapTimes;
    std::map<int, size_t> mapNext;
    std::map<const Sent*, Row> mapRows;
    // The times come from the file; everything else from what was sent.
    for (const Sent& sent : training.SentMessages()) {
        if (mapTimes.count(sent.nKind) == 0) mapTimes[sent.nKind] = training.Times(sent.nKind);
        const auto& time = mapTimes[sent.nKind].at(mapNext[sent.nKind]++);
        mapRows[&sent] = {time.first,
                          time.second,
                          sent.nKind,
                          static_cast<int16_t>(static_cast<uint16_t>(sent.nCommand)),
                          static_cast<int64_t>(sent.strStored.size()),
                          Hex(sent.strStored)};
    }
    std::vector<Row> vecRows;
    for (const Sent* pSent : vecSent) vecRows.push_back(mapRows.at(pSent));
    return vecRows;
}

std::vector<const Sent*> All(const Recorded& training) {
    std::vector<const Sent*> vec;
    for (const Sent& sent : training.SentMessages()) vec.push_back(&sent);
    return vec;
}

// A training of all five kinds whose messages lie at least a millisecond apart, so that the
// capture order can be told from the file.
std::vector<Planned> Mixed(int nCount) {
    static const Planned kPattern[] = {
        {1, 0x1001, 10},   {2, 0x2001, 100}, {2, 0x2002, 0},   {3, 0x3001, 991}, {4, 0x8000, 992},
        {5, 0x5001, 2000}, {1, 0x1002, 40},  {5, 0xFFFF, 300}, {4, 0x4001, 200}, {2, 0x2001, 160}};
    std::vector<Planned> vec;
    for (int i = 0; i < nCount; ++i) vec.push_back(kPattern[i % 10]);
    return vec;
}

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

TEST(Info, TellsTheTrainingRowAndWhatEachKindHolds) {
    std::vector<Planned> vecPlanned;
    for (int i = 0; i < 5; ++i) vecPlanned.push_back({1, 0x1001, 10});
    vecPlanned.push_back({1, 0x1002, 10});
    vecPlanned.push_back({1, 0x1002, 10});
    for (int i = 0; i < 3; ++i) vecPlanned.push_back({2, 0x2001, 100});
    vecPlanned.push_back({4, 0x8000, 991});
    vecPlanned.push_back({5, 0x7FFF, 2000});
    vecPlanned.push_back({5, 0x7FFE, 0});
    const Recorded training(
        vecPlanned, 0, {{ST_XD, {3, 12, -4}}, {ST_DD, {5}}, {ST_VIEW, {31, 32}}, {ST_TEACH, {41}}});
    drtool::Recording rec(training.File());

    const drtool::TrainingRow& row = rec.Training();
    EXPECT_TRUE(rec.ExactSchema());
    EXPECT_EQ(row.nTrainNo, training.TrainNo());
    EXPECT_EQ(row.nCourseNo, Recorded::kCourse);
    EXPECT_GE(row.nStartDate, training.DateBefore());
    EXPECT_LE(row.nEndDate, training.DateAfter());
    EXPECT_GE(row.End(), row.Start());
    EXPECT_EQ(row.arrSystemIDs, (std::array<std::string, 5>{"3,12,-4", "5", "", "31,32", "41"}));

    const struct {
        int nKind;
        int64_t nCount, nBytes;
        std::vector<std::pair<int64_t, int64_t>> vecTop;
        int64_t nFirstCommand, nLastCommand;
    } expected[] = {
        {1, 7, 7 * 42, {{0x1001, 5}, {0x1002, 2}}, 0x1001, 0x1002},
        {2, 3, 3 * 132, {{0x2001, 3}}, 0x2001, 0x2001},
        {3, 0, 0, {}, 0, 0},
        {4, 1, 1023, {{-32768, 1}}, -32768, -32768},
        {5, 2, 1024 + 32, {{0x7FFE, 1}, {0x7FFF, 1}}, 0x7FFF, 0x7FFE},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.nKind);
        const drtool::KindStats stats = rec.Stats(e.nKind, 3);
        EXPECT_EQ(stats.nCount, e.nCount);
        EXPECT_EQ(stats.nBytes, e.nBytes);
        EXPECT_EQ(stats.vecTopCommands, e.vecTop);
        ASSERT_EQ(stats.first.has_value(), e.nCount > 0);
        if (e.nCount == 0) continue;
        EXPECT_EQ(stats.first->nCommand, e.nFirstCommand);
        EXPECT_EQ(stats.last->nCommand, e.nLastCommand);
        const auto times = training.Times(e.nKind);
        EXPECT_EQ(stats.first->At(), drtool::LocalMs(times.front().first, times.front().second));
        EXPECT_EQ(stats.last->At(), drtool::LocalMs(times.back().first, times.back().second));
        EXPECT_GE(stats.first->At(), row.Start());
        EXPECT_LE(stats.last->At(), row.End());
    }
    EXPECT_EQ(rec.Stats(1, 1).vecTopCommands.size(), 1u);

    // The same for programs.
    std::ostringstream out;
    drtool::WriteInfoJson(rec, out, 3);
    const json doc = json::parse(out.str());
    EXPECT_EQ(doc["training"]["training_no"], training.TrainNo());
    EXPECT_EQ(doc["training"]["start"]["time_ms"], row.nStartMs);
    EXPECT_EQ(doc["training"]["systems"]["XDSysID"], json({3, 12, -4}));
    EXPECT_EQ(doc["training"]["systems"]["HDSysID"], json::array());
    EXPECT_EQ(doc["messages"], 13);
    EXPECT_EQ(doc["bytes"], 7 * 42 + 3 * 132 + 1023 + 1056);
    ASSERT_EQ(doc["kinds"].size(), 5u);
    EXPECT_EQ(doc["kinds"][3]["table"], "记录_UDP输出");
    EXPECT_EQ(doc["kinds"][3]["top_commands"][0]["hex"], "0x8000");
    EXPECT_EQ(doc["kinds"][3]["top_commands"][0]["command"], -32768);
    EXPECT_TRUE(doc["kinds"][2]["first"].is_null());

    // And for people.
    std::ostringstream text;
    drtool::WriteInfo(rec, text, 3);
    EXPECT_NE(text.str().find("0x1001 (5)  0x1002 (2)"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("XD [3,12,-4]"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("as the recorder creates them"), std::string::npos);
}

TEST(Export, GivesEveryMessageOnceInCaptureOrderInBothFormats) {
    const Recorded training(Mixed(40), 2);
    drtool::Recording rec(training.File());
    const std::vector<Row> vecExpected = Expected(training, All(training));
    for (auto format : {drtool::ExportFormat::Csv, drtool::ExportFormat::JsonLines}) {
        const std::vector<Row> vecRows = ExportRows(rec, {}, format);
        ASSERT_EQ(vecRows.size(), vecExpected.size());
        for (size_t i = 0; i < vecRows.size(); ++i) {
            EXPECT_TRUE(vecRows[i] == vecExpected[i]) << "message " << i;
        }
    }
}

TEST(Export, ChunkedReadsKeepEachKindInOrderAcrossChunkBorders) {
    // More rows of one kind than a chunk holds, interleaved with another kind.
    std::vector<Planned> vecPlanned;
    for (int i = 0; i < 5000; ++i) vecPlanned.push_back({i % 3 == 0 ? 5 : 2, 0x0100 + i % 7, 20});
    const Recorded training(vecPlanned, 0);
    drtool::Recording rec(training.File());
    std::map<int, std::vector<int>> mapSeqs;
    int64_t nLastAt = 0;
    rec.ForEach({}, [&](const drtool::Message& msg) {
        int nSeq = 0;
        std::memcpy(&nSeq, msg.strPayload.data() + 6, 4);
        mapSeqs[msg.nKind].push_back(nSeq);
        EXPECT_GE(msg.At(), nLastAt);
        nLastAt = msg.At();
    });
    for (int nKind : {2, 5}) {
        std::vector<int> vecWant;
        for (const Sent& sent : training.SentMessages()) {
            if (sent.nKind == nKind) vecWant.push_back(sent.nSeq);
        }
        EXPECT_EQ(mapSeqs[nKind], vecWant) << "kind " << nKind;
    }
}

TEST(Export, FiltersByKindCommandAndTime) {
    const Recorded training(Mixed(30), 2);
    drtool::Recording rec(training.File());
    const std::vector<const Sent*> vecAll = All(training);
    const std::vector<Row> vecAllRows = Expected(training, vecAll);
    // Times of messages 10 and 20 as a person would type them.
    const Row& r10 = vecAllRows[10];
    const Row& r20 = vecAllRows[20];
    const int64_t nStart = rec.Training().Start();
    char szPlus[32];
    std::snprintf(szPlus, sizeof szPlus, "+%.3f",
                  static_cast<double>(drtool::LocalMs(r20.nDate, r20.nTimeMs) - nStart) / 1000.0);

    const struct {
        const char* szName;
        std::vector<std::string> vecKinds, vecCommands;
        std::string strFrom, strUntil;
        std::function<bool(size_t, const Row&)> fnWant;
    } cases[] = {
        {"one kind", {"udp-in"}, {}, "", "", [](size_t, const Row& r) { return r.nKind == 2; }},
        {"two kinds",
         {"1", "udp-view"},
         {},
         "",
         "",
         [](size_t, const Row& r) { return r.nKind == 1 || r.nKind == 5; }},
        {"negative command as hex",
         {},
         {"0x8000"},
         "",
         "",
         [](size_t, const Row& r) { return r.nCommand == -32768; }},
        {"commands and a kind",
         {"2"},
         {"0x2001", "8194", "0x1001"},
         "",
         "",
         [](size_t, const Row& r) { return r.nKind == 2; }},
        {"clock time and offset",
         {},
         {},
         drtool::FormatTime(r10.nTimeMs),
         szPlus,
         [](size_t i, const Row&) { return i >= 10 && i <= 20; }},
        {"until only",
         {"tcp-in"},
         {},
         "",
         drtool::FormatTime(r10.nTimeMs),
         [](size_t i, const Row& r) { return i <= 10 && r.nKind == 1; }},
        {"nothing", {"tcp-out"}, {"0x1001"}, "", "", [](size_t, const Row&) { return false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        drtool::Filter filter;
        filter.setKinds = drtool::ParseKinds(c.vecKinds);
        for (const std::string& str : c.vecCommands)
            filter.setCommands.insert(drtool::ParseCommand(str));
        if (!c.strFrom.empty()) filter.nFrom = rec.ParseTimePoint(c.strFrom);
        if (!c.strUntil.empty()) filter.nUntil = rec.ParseTimePoint(c.strUntil);
        std::vector<Row> vecWant;
        for (size_t i = 0; i < vecAllRows.size(); ++i) {
            if (c.fnWant(i, vecAllRows[i])) vecWant.push_back(vecAllRows[i]);
        }
        const std::vector<Row> vecRows = ExportRows(rec, filter, drtool::ExportFormat::Csv);
        ASSERT_EQ(vecRows.size(), vecWant.size());
        for (size_t i = 0; i < vecRows.size(); ++i) EXPECT_TRUE(vecRows[i] == vecWant[i]) << i;
    }
    for (const char* szBad : {"25:00", "12:61", "+", "+-1", "noon", "12:00:00.1234"}) {
        EXPECT_THROW(rec.ParseTimePoint(szBad), drtool::Error) << szBad;
    }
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
        const int64_t nSent = drtool::Replay(rec, options, sink, pacer,
                                             [&](const drtool::ReplayProgress& p) { last = p; });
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

// The elements of an SVG document, as an XML parser sees them.
struct Svg {
    bool bWellFormed = false;
    std::string strError, strRoot, strNamespace;
    std::vector<std::map<std::string, std::string>> vecPolylines;
};
Svg ParseSvg(const std::string& strText) {
    Svg svg;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &svg);
    XML_SetStartElementHandler(parser,
                               [](void* pData, const XML_Char* szName, const XML_Char** ppAttrs) {
                                   Svg& s = *static_cast<Svg*>(pData);
                                   std::map<std::string, std::string> mapAttrs;
                                   for (int i = 0; ppAttrs[i] != nullptr; i += 2)
                                       mapAttrs[ppAttrs[i]] = ppAttrs[i + 1];
                                   if (s.strRoot.empty()) {
                                       s.strRoot = szName;
                                       s.strNamespace = mapAttrs["xmlns"];
                                   }
                                   if (std::string(szName) == "polyline")
                                       s.vecPolylines.push_back(mapAttrs);
                               });
    svg.bWellFormed =
        XML_Parse(parser, strText.data(), static_cast<int>(strText.size()), 1) == XML_STATUS_OK;
    if (!svg.bWellFormed) svg.strError = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return svg;
}

TEST(Plot, DrawsOneLinePerKindPresentWithOnePointPerSecond) {
    // Three kinds over about two seconds; no TCP output and no UDP output.
    std::vector<Planned> vecPlanned;
    for (int i = 0; i < 30; ++i) vecPlanned.push_back({i % 2 == 0 ? 2 : 5, 0x2001, 50});
    vecPlanned.push_back({1, 0x1001, 8});
    const Recorded training(vecPlanned, 70);
    drtool::Recording rec(training.File());

    const auto arrBuckets = rec.Buckets(1000);
    const int64_t nSpanMs = rec.Training().End() - rec.Training().Start();
    EXPECT_GE(arrBuckets[0].size(), static_cast<size_t>(nSpanMs / 1000 + 1));
    // Every message counted in the second after the start that holds it.
    for (int k = 1; k <= 5; ++k) {
        std::vector<int64_t> vecWant(arrBuckets[0].size(), 0);
        for (const auto& [nDate, nTimeMs] : training.Times(k)) {
            ++vecWant.at(static_cast<size_t>(
                (drtool::LocalMs(nDate, nTimeMs) - rec.Training().Start()) / 1000));
        }
        EXPECT_EQ(arrBuckets[static_cast<size_t>(k - 1)], vecWant) << "kind " << k;
    }
    EXPECT_THROW(rec.Buckets(7000), drtool::Error);  // does not divide a day

    const struct {
        std::set<int> setKinds;
        std::set<std::string> setLines;
    } cases[] = {{{}, {"tcp-in", "udp-in", "udp-view"}}, {{2, 3}, {"udp-in"}}, {{3, 4}, {}}};
    for (const auto& c : cases) {
        std::ostringstream out;
        drtool::PlotOptions options;
        options.setKinds = c.setKinds;
        drtool::WritePlot(rec, options, out);
        const Svg svg = ParseSvg(out.str());
        ASSERT_TRUE(svg.bWellFormed) << svg.strError;
        EXPECT_EQ(svg.strRoot, "svg");
        EXPECT_EQ(svg.strNamespace, "http://www.w3.org/2000/svg");
        std::set<std::string> setLines;
        for (const auto& attrs : svg.vecPolylines) {
            setLines.insert(attrs.at("data-kind"));
            const int nKind = drtool::ParseKind(attrs.at("data-kind"));
            // One point per second, every one inside the drawing.
            const auto vecPoints = Split(attrs.at("points"), ' ');
            EXPECT_EQ(vecPoints.size(), arrBuckets[static_cast<size_t>(nKind - 1)].size());
            for (const std::string& strPoint : vecPoints) {
                const auto xy = Split(strPoint, ',');
                ASSERT_EQ(xy.size(), 2u) << strPoint;
                EXPECT_GE(std::stod(xy[0]), 0.0);
                EXPECT_LE(std::stod(xy[0]), 960.0);
                EXPECT_GE(std::stod(xy[1]), 0.0);
                EXPECT_LE(std::stod(xy[1]), 480.0);
            }
        }
        EXPECT_EQ(setLines, c.setLines);
        EXPECT_EQ(svg.vecPolylines.size(), c.setLines.size());
    }
}

TEST(List, ShowsEveryRecordingOfAFolderAndWhichCannotBeRead) {
    const Recorded first(Mixed(12), 0);
    const Recorded second(Mixed(5), 0);
    testsupport::TempDir dir("drtool-list");
    std::filesystem::copy_file(second.File(),
                               dir.path() / std::filesystem::path(second.File()).filename());
    std::filesystem::copy_file(first.File(),
                               dir.path() / std::filesystem::path(first.File()).filename());
    std::ofstream(dir.file("broken.db")) << "not a database\n";
    std::ofstream(dir.file("notes.txt")) << "ignored\n";

    std::ostringstream out;
    EXPECT_EQ(drtool::WriteList(dir.path().string(), out), 1);
    const auto vecLines = Lines(out.str());
    ASSERT_EQ(vecLines.size(), 4u) << out.str();
    EXPECT_EQ(vecLines[0].rfind("FILE", 0), 0u);
    // In the order of their start; each with its numbers and message count.
    for (const auto& [nLine, pTraining] : {std::pair{1, &first}, std::pair{2, &second}}) {
        const auto vecCells = [&] {
            std::vector<std::string> vec;
            std::stringstream ss(vecLines[static_cast<size_t>(nLine)]);
            for (std::string str; ss >> str;) vec.push_back(str);
            return vec;
        }();
        ASSERT_EQ(vecCells.size(), 14u) << vecLines[static_cast<size_t>(nLine)];
        EXPECT_EQ(vecCells[0], std::filesystem::path(pTraining->File()).filename().string());
        EXPECT_EQ(vecCells[1], std::to_string(pTraining->TrainNo()));
        EXPECT_EQ(vecCells[2], std::to_string(Recorded::kCourse));
        EXPECT_EQ(vecCells[8], std::to_string(pTraining->SentMessages().size()));
    }
    EXPECT_NE(vecLines[3].find("broken.db"), std::string::npos);
    EXPECT_NE(vecLines[3].find("not an SQLite database"), std::string::npos) << vecLines[3];

    testsupport::TempDir empty("drtool-empty");
    std::ostringstream none;
    EXPECT_EQ(drtool::WriteList(empty.path().string(), none), 0);
    EXPECT_NE(none.str().find("no recordings"), std::string::npos);
    EXPECT_THROW(drtool::WriteList(empty.file("missing"), none), drtool::Error);
}

}  // namespace
