// drtool export on trainings that the recorder itself records.
#include "export.h"

#include <gtest/gtest.h>

#include "exported.h"

using namespace drtest;

namespace {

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

}  // namespace
