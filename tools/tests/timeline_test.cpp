// drtool timeline over the recordings of one training on three hosts.
#include "read/timeline.h"
#include "cli.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "exported_fixture.h"
#include "hosts_fixture.h"
#include "written_fixture.h"

using json = nlohmann::json;
using namespace drtest;

namespace {

class Timeline : public hoststest::ThreeHosts {
  protected:
    static std::map<std::string, std::string> Files() {
        return {{"hostA", s_pTraining->strFileA},
                {"hostB", s_pTraining->strFileB},
                {"hostC", s_pTraining->strFileC}};
    }
};

// One message as a test compares it: host, kind, date, time, command, stored bytes in hex.
using Key = std::tuple<std::string, int, int64_t, int64_t, int64_t, std::string>;

TEST_F(Timeline, GivesEveryMessageOfEveryHostOnceInTimeOrder) {
    const auto mapFiles = Files();
    // What the three files hold, read with SQLite itself.
    std::multiset<Key> setWant;
    for (const auto& [strHost, strFile] : mapFiles) {
        testsupport::ReadBack rb(strFile);
        for (const drtool::KindInfo& kind : drtool::Kinds()) {
            for (const auto& row :
                 rb.rows(std::string("select 记录日期, 存储时间, 命令号, 结构体数据 "
                                     "from ") +
                         kind.szTable)) {
                setWant.insert({strHost, kind.nCode, row[0].nInt, row[1].nInt, row[2].nInt,
                                Hex(row[3].strBytes)});
            }
        }
    }
    ASSERT_GT(setWant.size(), 1000u);
    // Named after the folders above Record_Data.
    const ToolRun run = RunTool({"timeline", mapFiles.at("hostA"), mapFiles.at("hostB"),
                                 mapFiles.at("hostC"), "--format", "jsonl"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    std::multiset<Key> setGot;
    std::map<std::string, std::vector<std::string>> mapOrder;  // each host's rows in order
    int64_t nLastAt = 0;
    for (const std::string& strLine : Lines(run.strOut)) {
        const auto line = nlohmann::ordered_json::parse(strLine);
        ASSERT_EQ(line.begin().key(), "host");  // the column in front
        const int64_t nAt = drtool::LocalMs(line.at("date"), line.at("time_ms"));
        EXPECT_GE(nAt, nLastAt) << strLine;
        nLastAt = nAt;
        const auto strHost = line.at("host").get<std::string>();
        const auto strHex = line.at("payload").get<std::string>();
        setGot.insert({strHost, line.at("kind").get<int>(), line.at("date").get<int64_t>(),
                       line.at("time_ms").get<int64_t>(), line.at("command").get<int64_t>(),
                       strHex});
        mapOrder[strHost].push_back(strHex);
    }
    EXPECT_EQ(setGot.size(), setWant.size());
    EXPECT_TRUE(setGot == setWant);
    // Each host's messages keep the order of that host's own export.
    for (const auto& [strHost, strFile] : mapFiles) {
        drtool::Recording rec(strFile);
        std::vector<std::string> vecExport;
        for (const Row& row : ExportRows(rec, {}, drtool::ExportFormat::JsonLines)) {
            vecExport.push_back(row.strHex);
        }
        EXPECT_EQ(mapOrder[strHost], vecExport) << strHost;
    }
}

TEST_F(Timeline, TakesExportsFiltersAndCsvWithAHostColumn) {
    const auto mapFiles = Files();
    const ToolRun run =
        RunTool({"timeline", "XD=" + mapFiles.at("hostA"), "DD=" + mapFiles.at("hostB"), "--kinds",
                 "udp-in", "--command", "0x4002"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const std::vector<std::string> vecLines = Lines(run.strOut);
    ASSERT_FALSE(vecLines.empty());
    EXPECT_EQ(vecLines[0],
              "host,date,time,time_ms,kind,kind_name,command,length,payload,command_hex,iso_time");
    std::map<std::string, int> mapCount;
    for (size_t i = 1; i < vecLines.size(); ++i) {
        const auto vecCells = Split(vecLines[i], ',');
        ASSERT_EQ(vecCells.size(), 11u) << vecLines[i];
        EXPECT_EQ(vecCells[5], "udp-in");
        EXPECT_EQ(vecCells[6], std::to_string(peertest::kHeartbeat));
        EXPECT_EQ(vecCells[9], "0x4002");
        // The time as ISO 8601 on the stored date and clock time, whatever the zone's offset.
        EXPECT_EQ(vecCells[10].substr(0, 23),
                  drtool::FormatDate(std::stoll(vecCells[1])) + "T" + vecCells[2]);
        ++mapCount[vecCells[0]];
    }
    // Every heartbeat went through the relays: B's 12 to A, C's 4 to A, A's 12 to B.
    EXPECT_EQ(mapCount, (std::map<std::string, int>{{"XD", 16}, {"DD", 12}}));
}

TEST_F(Timeline, RefusesRecordingsOfOtherTrainingsOrSpansUnlessForced) {
    const auto mapFiles = Files();
    const Recorded other(Mixed(5), 0);
    // C's recording as if made two hours apart from the others.
    const int64_t nStart =
        testsupport::ReadBack(mapFiles.at("hostC")).scalar("select 开始时间 from 记录_训练数据");
    const std::string strLater =
        ShiftedCopy(mapFiles.at("hostC"), nStart > 43200000 ? -7200000 : 7200000);
    hoststest::ExpectRuns(
        "timeline",
        {
            {"another training",
             {"A=" + mapFiles.at("hostA"), "O=" + other.File()},
             1,
             "drtool: not one training: A recorded training " + std::to_string(s_nTrainNo) +
                 " of course 6, O training " + std::to_string(other.TrainNo()) + " of course 4"},
            {"spans apart", {mapFiles.at("hostA"), "C=" + strLater}, 1, "do not overlap in time"},
            {"forced", {mapFiles.at("hostA"), "C=" + strLater, "--force"}, 0, "drtool: warning:"},
            {"a host named twice",
             {"A=" + mapFiles.at("hostA"), "A=" + mapFiles.at("hostB")},
             2,
             "host A is named twice"},
            {"no name", {"=" + mapFiles.at("hostA")}, 2, "the host name before '=' is empty"},
        });
}

// More hosts than the process may have files open: timeline and report say so, and call no
// file damaged; with the descriptors to spare, the same files merge.
TEST_F(Timeline, TooManyOpenFilesIsSaidAsSuchNeverAsDamage) {
    const testsupport::TempDir dir("timeline-descriptors");
    std::vector<std::string> vecHosts;
    for (int i = 1; i <= 40; ++i) {
        const std::string strFile = dir.file("host" + std::to_string(i) + ".db");
        std::filesystem::copy_file(s_pTraining->strFileA, strFile);
        vecHosts.push_back("host" + std::to_string(i) + "=" + strFile);
    }
    // The shell lowers the limit for drtool alone.
    const auto run = [&](const std::string& strLimit, std::vector<std::string> vecArgs) {
        vecArgs.insert(vecArgs.end(), vecHosts.begin(), vecHosts.end());
        vecArgs.insert(vecArgs.begin(),
                       {"-c", "ulimit -n " + strLimit + " && exec \"$0\" \"$@\"", DRTOOL_PATH});
        return RunProgram("sh", vecArgs);
    };
    for (const std::vector<std::string>& vecVerb :
         {std::vector<std::string>{"timeline", "-o", dir.file("merged.csv")},
          std::vector<std::string>{"report", "-o", dir.file("review.html")}}) {
        SCOPED_TRACE(vecVerb[0]);
        const ToolRun out = run("24", vecVerb);
        EXPECT_EQ(out.nExit, 1) << out.strErr;
        EXPECT_NE(out.strErr.find(": cannot be opened: Too many open files"), std::string::npos)
            << out.strErr;
        for (const char* szDamage : {"truncated", "header", "damage", "not a"}) {
            EXPECT_EQ(out.strErr.find(szDamage), std::string::npos) << out.strErr;
        }
    }
    const ToolRun whole = run("256", {"timeline", "-o", dir.file("merged.csv")});
    EXPECT_EQ(whole.nExit, 0) << whole.strErr;
}

TEST(TimelineNames, ComeFromTheCommandLineOrTheFolderAboveRecordData) {
    const struct {
        const char* szArg;
        const char* szHost;
        const char* szPath;
    } cases[] = {
        {"XD=a/b.db", "XD", "a/b.db"},
        {"sim/XD-01/Record_Data/101-3-5.db", "XD-01", "sim/XD-01/Record_Data/101-3-5.db"},
        {"/data/DD/Record_Data/101-3-5.db", "DD", "/data/DD/Record_Data/101-3-5.db"},
        {"copies/101-3-5.db", "101-3-5", "copies/101-3-5.db"},
        {"./odd=name.db", "odd=name", "./odd=name.db"},
        {"HD=x=y.db", "HD", "x=y.db"},
    };
    for (const auto& c : cases) {
        const drtool::HostFile file = drtool::ParseHostFile(c.szArg);
        EXPECT_EQ(file.strHost, c.szHost) << c.szArg;
        EXPECT_EQ(file.strPath, c.szPath) << c.szArg;
    }
}

}  // namespace

namespace {

TEST_F(Timeline, DecodesWithACatalogue) {
    const auto mapFiles = Files();
    const std::string strCat = s_pDir->file("cat.json");
    std::ofstream(strCat) << R"({"messages": [{"command": "0x4002", "name": "Heartbeat",
        "size": 12, "fields": [{"name": "nCommand", "offset": 0, "type": "u16"},
        {"name": "nHost", "offset": 2, "type": "u8"}, {"name": "nNumber", "offset": 4,
        "type": "i32"}]}]})";
    const ToolRun run = RunTool({"timeline", "A=" + mapFiles.at("hostA"),
                                 "B=" + mapFiles.at("hostB"), "--catalogue", strCat, "--command",
                                 "0x4002", "--where", "nHost = 2", "--format", "jsonl"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    std::map<std::pair<std::string, std::string>, int> mapCount;  // (host, kind) -> messages
    for (const std::string& strLine : Lines(run.strOut)) {
        const json line = json::parse(strLine);
        EXPECT_EQ(line.at("message"), "Heartbeat");
        EXPECT_EQ(line.at("fields").at("nHost"), 2);
        EXPECT_EQ(line.at("fields").at("nNumber"), 0);
        ++mapCount[{line.at("host"), line.at("kind_name")}];
    }
    // B's twelve heartbeats, as B sent them and as A received them.
    EXPECT_EQ(mapCount, (std::map<std::pair<std::string, std::string>, int>{
                            {{"A", "udp-in"}, 12}, {{"B", "udp-out"}, 12}}));
    // A CSV has the host in front and the layout's fields after the other columns.
    const ToolRun csv = RunTool(
        {"timeline", "A=" + mapFiles.at("hostA"), "--catalogue", strCat, "--command", "0x4002"});
    ASSERT_EQ(csv.nExit, 0) << csv.strErr;
    EXPECT_EQ(Lines(csv.strOut).at(0),
              "host,date,time,time_ms,kind,kind_name,command,length,payload,command_hex,"
              "iso_time,nCommand,nHost,nNumber");
}

}  // namespace

namespace {

// Ties worked out by hand. Three hosts, named A, B, C in that order, each written with its own
// stamps; C's file is dated the next day, so its 00:00:00.000 follows A's 23:59:59.999.
//   A (20261222): 1000 "a1" kind 2, 1000 "a2" kind 4, 86399999 "a3" kind 2
//   B (20261222):  999 "b0" kind 1, 1000 "b1" kind 2
//   C (20261223):    0 "c1" kind 2
// In time, ties by host order (A before B), each host's own in its order:
//   b0 (999), a1, a2 (1000, A first), b1 (1000, B after A), a3 (23:59:59.999), c1 (midnight).
TEST(TimelineOrder, TiesGoToTheHostNamedFirstAndMidnightToTheNextDay) {
    testsupport::TempDir dir("timeline-ties");
    const std::string strA = dir.file("a.db"), strB = dir.file("b.db"), strC = dir.file("c.db");
    {
        drtest::WrittenRecording a(strA, 7, 1, 20261222, 900, 86399999);
        a.Add(2, 1000, drtest::Stored("a1"));
        a.Add(4, 1000, drtest::Stored("a2"));
        a.Add(2, 86399999, drtest::Stored("a3"));
        drtest::WrittenRecording b(strB, 7, 1, 20261222, 900, 60000);
        b.Add(1, 999, drtest::Stored("b0"));
        b.Add(2, 1000, drtest::Stored("b1"));
        drtest::WrittenRecording c(strC, 7, 1, 20261223, 0, 1000);
        c.Add(2, 0, drtest::Stored("c1"));
    }
    std::vector<drtool::HostRecording> vecHosts;
    for (const auto& [strName, strPath] :
         std::vector<std::pair<std::string, std::string>>{{"A", strA}, {"B", strB}, {"C", strC}}) {
        vecHosts.push_back({strName, std::make_unique<drtool::Recording>(strPath)});
    }
    std::vector<std::string> vecOrder;
    drtool::ForEachInTime(vecHosts, drtool::Filter{}, [&](const drtool::Message& msg, size_t n) {
        vecOrder.push_back(vecHosts[n].strHost + ":" + msg.strPayload.substr(2));
    });
    EXPECT_EQ(vecOrder, (std::vector<std::string>{"B:b0", "A:a1", "A:a2", "B:b1", "A:a3", "C:c1"}));
}

// A's clock steps back twice by 2 ms; put in time order, the messages of one millisecond stay
// in the order A captured them, and B's of that millisecond follow A's:
//   A, captured in this order: 1000 "a1", 1005 "a2", 1003 "a3", 1005 "a4", 1003 "a5"
//   B: 1003 "b1", 1005 "b2"
TEST(TimelineOrder, InOneMillisecondAHostWhoseClockStepsBackKeepsItsCaptureOrder) {
    testsupport::TempDir dir("timeline-step");
    const std::string strA = dir.file("a.db"), strB = dir.file("b.db");
    {
        drtest::WrittenRecording a(strA, 7, 1, 20261222, 900, 60000);
        for (const auto& [nAt, szText] : std::vector<std::pair<int64_t, const char*>>{
                 {1000, "a1"}, {1005, "a2"}, {1003, "a3"}, {1005, "a4"}, {1003, "a5"}}) {
            a.Add(2, nAt, drtest::Stored(szText));
        }
        drtest::WrittenRecording b(strB, 7, 1, 20261222, 900, 60000);
        b.Add(2, 1003, drtest::Stored("b1"));
        b.Add(2, 1005, drtest::Stored("b2"));
    }
    std::vector<drtool::HostRecording> vecHosts;
    vecHosts.push_back({"A", std::make_unique<drtool::Recording>(strA)});
    vecHosts.push_back({"B", std::make_unique<drtool::Recording>(strB)});
    const drtool::ClockSteps steps = drtool::FindClockSteps(*vecHosts[0].pRec, drtool::Filter{});
    EXPECT_EQ(steps.nCount, 2);
    EXPECT_EQ(steps.nMaxDropMs, 2);
    const struct {
        const char* szCase;
        drtool::HostOrder order;
        std::vector<std::string> vecWant;
    } cases[] = {
        {"in time",
         {steps.nMaxDropMs, 0},
         {"A:a1", "A:a3", "A:a5", "B:b1", "A:a2", "A:a4", "B:b2"}},
        // Each host as its file holds it, merged by the head of each.
        {"in each file's order", {}, {"A:a1", "B:b1", "A:a2", "A:a3", "A:a4", "A:a5", "B:b2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        std::vector<std::string> vecOrder;
        drtool::ForEachInTime(
            vecHosts, drtool::Filter{},
            [&](const drtool::Message& msg, size_t n) {
                vecOrder.push_back(vecHosts[n].strHost + ":" + msg.strPayload.substr(2));
            },
            c.order);
        EXPECT_EQ(vecOrder, c.vecWant);
    }
}

}  // namespace
