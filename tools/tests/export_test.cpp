// drtool export on trainings that the recorder itself records.
#include "cli.h"
#include "write/rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "exported_fixture.h"
#include "test_support.h"
#include "written_fixture.h"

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

// Rows go out in blocks; an export that stops at a row it refuses still gives every row it had
// read before, as one written row by row would, in both formats. Rows are read 2048 a chunk:
// the refused row 3000 lies in the second chunk, so the 2048 rows of the first are written.
TEST(Export, RowsBeforeARefusedRowReachTheOutput) {
    testsupport::TempDir dir("export-stop");
    const std::string strFile = dir.file("1-2-3.db");
    constexpr int64_t kGood = 3000, kWritten = 2048, kStart = 36000000;
    {
        drtest::WrittenRecording file(strFile, 1, 2, 20261222, kStart, kStart + 1000);
        for (int64_t i = 0; i < kGood; ++i) file.Add(2, kStart + i, std::string(40, 'x'));
        file.Add(2, 86401000, std::string(40, 'x'));  // past the day and its leap second
        file.Add(2, kStart + kGood, std::string(40, 'x'));
    }
    drtool::Recording rec(strFile);
    const drtool::IsoClock clock;
    for (auto format : {drtool::ExportFormat::Csv, drtool::ExportFormat::JsonLines}) {
        std::ostringstream out;
        EXPECT_THROW(drtool::WriteExport(rec, {}, format, out, clock), drtool::Error);
        const std::string str = out.str();
        const bool bCsv = format == drtool::ExportFormat::Csv;
        EXPECT_EQ(std::count(str.begin(), str.end(), '\n'), kWritten + (bCsv ? 1 : 0));
        // The last row is the first chunk's last, whole: 36000000 + 2047.
        const std::string strLast = "36002047";
        EXPECT_NE(str.rfind(bCsv ? "," + strLast + "," : "\"time_ms\":" + strLast + ","),
                  std::string::npos);
        ASSERT_FALSE(str.empty());
        EXPECT_EQ(str.back(), '\n');
    }
}

// A stored date that is no day of the calendar (31 February) has no ISO time: null in JSON
// Lines, an empty cell in CSV; the stored date and time are given as they are.
TEST(Export, ADateThatIsNoDayHasNoIsoTime) {
    testsupport::TempDir dir("export-no-day");
    const std::string strFile = dir.file("1-2-3.db");
    { drtest::WrittenRecording(strFile, 1, 2, 20261222, 36000000, 36001000).Add(2, 36000000, "x"); }
    testsupport::ReadBack(strFile, SQLITE_OPEN_READWRITE)
        .exec("update 记录_UDP输入 set 记录日期 = 20260231");
    drtool::Recording rec(strFile);
    const drtool::IsoClock clock;
    std::ostringstream jsonl, csv;
    drtool::WriteExport(rec, {}, drtool::ExportFormat::JsonLines, jsonl, clock);
    const auto line = nlohmann::json::parse(jsonl.str());
    EXPECT_TRUE(line.at("iso_time").is_null()) << jsonl.str();
    EXPECT_EQ(line.at("date"), 20260231);
    drtool::WriteExport(rec, {}, drtool::ExportFormat::Csv, csv, clock);
    EXPECT_NE(csv.str().find("\n20260231,10:00:00.000,36000000,2,udp-in,"), std::string::npos);
    EXPECT_EQ(csv.str().substr(csv.str().size() - 9), ",0x0078,\n") << csv.str();
}

// Across midnight the merge goes by date and time: the evening's messages of one kind come
// before the next morning's of another, whose times of day are smaller.
TEST(Export, MergesKindsByDateAndTimeAcrossMidnight) {
    testsupport::TempDir dir("export-midnight");
    const std::string strFile = dir.file("1-2-3.db");
    {
        drtest::WrittenRecording file(strFile, 1, 2, 20261231, 86399000, 1000);
        for (int64_t i = 0; i < 5; ++i) {
            file.Add(1, 86399995 + i, std::string(40, 'e'));  // 23:59:59.995 to .999
            file.Add(2, i, std::string(40, 'm'));             // 00:00:00.000 to .004, next day
        }
    }
    testsupport::ReadBack(strFile, SQLITE_OPEN_READWRITE)
        .exec("update 记录_UDP输入 set 记录日期 = 20270101");
    drtool::Recording rec(strFile);
    std::vector<std::pair<int64_t, int64_t>> vecOrder;
    rec.ForEach({},
                [&](const drtool::Message& msg) { vecOrder.emplace_back(msg.nDate, msg.nTimeMs); });
    const std::vector<std::pair<int64_t, int64_t>> vecExpected = {
        {20261231, 86399995}, {20261231, 86399996}, {20261231, 86399997}, {20261231, 86399998},
        {20261231, 86399999}, {20270101, 0},        {20270101, 1},        {20270101, 2},
        {20270101, 3},        {20270101, 4}};
    EXPECT_EQ(vecOrder, vecExpected);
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

// drtool's order of one file's messages, read by the library and by the command line: by
// stamp, within one millisecond by kind, within a kind in capture order (by rowid).
// Each message as (kind, time of day in ms, (tag, sequence number)).
using Ordered = std::tuple<int, int64_t, std::pair<int, int>>;
void ExpectExportOrder(const std::string& strFile, const std::vector<Ordered>& vecWant) {
    drtool::Recording rec(strFile);
    std::vector<Ordered> vecGot;
    rec.ForEach({}, [&](const drtool::Message& msg) {
        vecGot.push_back({msg.nKind, msg.nTimeMs, testsupport::TagSeq(msg.strPayload)});
    });
    ASSERT_EQ(vecGot.size(), vecWant.size());
    for (size_t i = 0; i < vecGot.size(); ++i) {
        ASSERT_EQ(vecGot[i], vecWant[i]) << "message " << i;
    }
    // The command line gives the same order.
    const ToolRun run = RunTool({"export", strFile, "--format", "jsonl"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const std::vector<std::string> vecLines = Lines(run.strOut);
    ASSERT_EQ(vecLines.size(), vecWant.size());
    for (size_t i = 0; i < vecLines.size(); ++i) {
        const json line = json::parse(vecLines[i]);
        ASSERT_EQ(line.at("kind"), std::get<0>(vecWant[i])) << "line " << i;
        ASSERT_EQ(line.at("time_ms"), std::get<1>(vecWant[i])) << "line " << i;
    }
}

// Messages of one millisecond come by kind, and within a kind in capture order. First on a
// file written with chosen stamps, so that the case is there on any machine: two host threads
// (tags 0 and 1) whose messages of several kinds share a millisecond, captured in the reverse
// of the promised order, and a stamp a millisecond back (a clock step) captured last:
//   capture order (tag, seq, kind, ms): (0,0,5,1000) (1,0,5,1000) (0,1,3,1000) (1,1,1,1000)
//                                       (0,2,1,1000) (1,2,5,1001) (0,3,2,1001) (1,3,2,1001)
//                                       (0,4,4,999)
//   promised order: 999 kind 4 (0,4); 1000 kind 1 (1,1) (0,2), kind 3 (0,1), kind 5 (0,0)
//                   (1,0); 1001 kind 2 (0,3) (1,3), kind 5 (1,2).
// Then on a training that the recorder captured from several threads sending every kind as
// fast as they can, from the highest kind down, so that most milliseconds hold several kinds
// in the reverse of the promised order.
TEST(Export, MessagesOfOneMillisecondComeByKindThenInCaptureOrder) {
    {
        testsupport::TempDir dir("export-order");
        const std::string strFile = dir.file("7-1-1.db");
        {
            WrittenRecording written(strFile, 7, 1, 20261222, 900, 60000);
            const int arrCaptured[][4] = {{0, 0, 5, 1000}, {1, 0, 5, 1000}, {0, 1, 3, 1000},
                                          {1, 1, 1, 1000}, {0, 2, 1, 1000}, {1, 2, 5, 1001},
                                          {0, 3, 2, 1001}, {1, 3, 2, 1001}, {0, 4, 4, 999}};
            for (const auto& c : arrCaptured) {
                const auto vecMsg = testsupport::Message(c[2], c[0], c[1], 8);
                written.Add(c[2], c[3], std::string(vecMsg.begin(), vecMsg.end()));
            }
        }
        ExpectExportOrder(strFile, {{4, 999, {0, 4}},
                                    {1, 1000, {1, 1}},
                                    {1, 1000, {0, 2}},
                                    {3, 1000, {0, 1}},
                                    {5, 1000, {0, 0}},
                                    {5, 1000, {1, 0}},
                                    {2, 1001, {0, 3}},
                                    {2, 1001, {1, 3}},
                                    {5, 1001, {1, 2}}});
    }
    constexpr int kThreads = 4, kPerThread = 10000;
    const int nTrainNo = testsupport::UniqueTrainNo();
    struct Files {
        int nTrainNo;
        ~Files() { testsupport::RemoveTrainingFiles(nTrainNo, Recorded::kCourse); }
    } files{nTrainNo};
    {
        CqoData_Record recorder;
        recorder.Start_Record(nTrainNo, Recorded::kCourse, 0);
        std::vector<std::thread> vecThreads;
        // The threads send at once, for a few milliseconds: one alone sent 2500 messages in less
        // time than it took to start the next.
        std::atomic<int> nReady{0};
        for (int t = 0; t < kThreads; ++t) {
            vecThreads.emplace_back([&recorder, &nReady, t] {
                ++nReady;
                while (nReady.load() < kThreads) std::this_thread::yield();
                for (int i = 0; i < kPerThread; ++i) {
                    const int nKind = 5 - i % 5;
                    const auto vecMsg = testsupport::Message(nKind, t, i, 8);
                    recorder.Record_Data(vecMsg.data(), 8, nKind);
                }
            });
        }
        for (std::thread& th : vecThreads) th.join();
        recorder.Stop_Record(nTrainNo, 0, 0);
    }
    const std::string strFile = testsupport::TrainingFiles(nTrainNo, Recorded::kCourse).at(0);

    // The promised order, from the rows as SQLite gives them: (date, time), kind, rowid. How
    // many milliseconds hold several threads depends on the machine's load: the written file
    // above holds the case for certain.
    struct Key {
        int64_t nDate, nTimeMs;
        int nKind;
        int64_t nRowid;
        std::pair<int, int> tagSeq;
    };
    std::vector<Key> vecKeys;
    {
        testsupport::ReadBack rb(strFile);
        for (int k = 1; k <= 5; ++k) {
            for (const auto& row :
                 rb.rows(std::string("select 记录日期, 存储时间, rowid, 结构体数据 from ") +
                         testsupport::kTables[k])) {
                vecKeys.push_back({row[0].nInt, row[1].nInt, k, row[2].nInt,
                                   testsupport::TagSeq(row[3].strBytes)});
            }
        }
    }
    ASSERT_EQ(vecKeys.size(), size_t(kThreads * kPerThread));
    std::sort(vecKeys.begin(), vecKeys.end(), [](const Key& a, const Key& b) {
        return std::tie(a.nDate, a.nTimeMs, a.nKind, a.nRowid) <
               std::tie(b.nDate, b.nTimeMs, b.nKind, b.nRowid);
    });
    std::vector<Ordered> vecWant;
    for (const Key& key : vecKeys) vecWant.push_back({key.nKind, key.nTimeMs, key.tagSeq});
    ExpectExportOrder(strFile, vecWant);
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
         ClockText(r10.nTimeMs),
         szPlus,
         [](size_t i, const Row&) { return i >= 10 && i <= 20; }},
        {"until only",
         {"tcp-in"},
         {},
         "",
         ClockText(r10.nTimeMs),
         [](size_t i, const Row& r) { return i <= 10 && r.nKind == 1; }},
        {"nothing", {"tcp-out"}, {"0x1001"}, "", "", [](size_t, const Row&) { return false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        drtool::Filter filter;
        filter.setKinds = drtool::ParseKinds(c.vecKinds);
        for (const std::string& str : c.vecCommands)
            filter.setCommands.insert(drtool::CommandFromText(str));
        if (!c.strFrom.empty()) filter.nFrom = drtool::ParseTimePoint(rec, c.strFrom);
        if (!c.strUntil.empty()) filter.nUntil = drtool::ParseTimePoint(rec, c.strUntil);
        std::vector<Row> vecWant;
        for (size_t i = 0; i < vecAllRows.size(); ++i) {
            if (c.fnWant(i, vecAllRows[i])) vecWant.push_back(vecAllRows[i]);
        }
        const std::vector<Row> vecRows = ExportRows(rec, filter, drtool::ExportFormat::Csv);
        ASSERT_EQ(vecRows.size(), vecWant.size());
        for (size_t i = 0; i < vecRows.size(); ++i) EXPECT_TRUE(vecRows[i] == vecWant[i]) << i;
    }
    for (const char* szBad : {"25:00", "12:61", "+", "+-1", "noon", "12:00:00.1234"}) {
        EXPECT_THROW(drtool::ParseTimePoint(rec, szBad), drtool::Error) << szBad;
    }
}

}  // namespace
