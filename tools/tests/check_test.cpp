// drtool check on recordings the recorder made and then changed as damage changes them: each
// fault comes out as one line naming its table and row, and a sound file as sound.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "damaged_fixture.h"
#include "read/check.h"
#include "read/sqlite_file.h"
#include "written_fixture.h"

namespace {

namespace fs = std::filesystem;
using drtest::RunTool;

std::vector<drtest::Planned> SomeTraffic() {
    std::vector<drtest::Planned> vec;
    for (int i = 0; i < 300; ++i) vec.push_back({1 + i % 5, 0x2000 + i % 3, (i * 11) % 500});
    return vec;
}

// A message row's stamp moved by nMs.
std::string MovedBy(int64_t nMs) {
    return drtest::SetStampTo("记录日期", "存储时间", "记录日期", "存储时间", nMs);
}

// A copy of a recording, changed by SQL, in a folder of its own.
std::string Changed(const testsupport::TempDir& dir, const std::string& strFrom,
                    const std::string& strSQL) {
    const std::string strFile = dir.file(fs::path(strFrom).filename().string());
    fs::copy_file(strFrom, strFile, fs::copy_options::overwrite_existing);
    if (!strSQL.empty()) {
        testsupport::ReadBack rb(strFile, SQLITE_OPEN_READWRITE);
        rb.exec(strSQL);
    }
    return strFile;
}

TEST(CheckTest, ARecordingAsTheRecorderLeftItIsSound) {
    const drtest::Recorded rec(SomeTraffic(), 0);
    testsupport::TempDir dir("check");
    const std::string strFile = Changed(dir, rec.File(), "");
    const auto before = drtest::Sums(dir.path());
    const drtest::ToolRun run = RunTool({"check", strFile});
    EXPECT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    EXPECT_EQ(run.strOut, strFile + ": sound\n");
    EXPECT_EQ(drtest::Sums(dir.path()), before) << "check changed the folder";
}

// A header that claims 2^27 pages more than the file holds, written as with the last change
// so that it looks trustworthy: check and recover keep every row and say the file is cut,
// without taking memory for the pages that are not there (the walk's marks would be 1.2 GB).
TEST(CheckTest, AHeaderClaimingPagesThatAreNotThereTakesNoMemoryForThem) {
    const drtest::Recorded rec(SomeTraffic(), 0);
    testsupport::TempDir dir("check-claim");
    const std::string strFile = Changed(dir, rec.File(), "");
    const uint32_t nPages = drtest::Be32At(strFile, 28);
    drtest::WriteAt(strFile, 28, drtest::Be32(nPages + (1u << 27)));
    drtest::WriteAt(strFile, 92, drtest::ReadAt(strFile, 24, 4));
    const drtest::ToolRun check = RunTool({"check", strFile});
    EXPECT_EQ(check.nExit, 1) << check.strOut << check.strErr;
    const drtest::ToolRun recover = RunTool({"recover", strFile, "-o", dir.file("out.db")});
    EXPECT_NE(recover.nExit, drtest::kTimedOut) << recover.strErr;
    testsupport::ReadBack got(dir.file("out.db"));
    EXPECT_EQ(got.scalar("select count(*) from 记录_UDP输入"),
              testsupport::ReadBack(rec.File()).scalar("select count(*) from 记录_UDP输入"));
    // The largest of this test's children, drtool's runs: far below the marks' 1.2 GB.
    struct rusage usage {};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 400L * 1024) << "KiB at the most";
}

// One fault each, as a crash, a bad disk or another program leaves it: check names the table
// and, where there is one, the row.
TEST(CheckTest, EachFaultIsOneLineNamingItsTableAndRow) {
    const drtest::Recorded rec(SomeTraffic(), 0);
    const struct {
        const char* szWhat;
        std::string strSQL;
        std::string strLine;  // what the finding's line begins with
        std::string strAlso;  // and what it says
    } kCases[] = {
        {"a stored length above 1024",
         "update 记录_UDP输入 set 结构体数据 = zeroblob(1100) where rowid = 5",
         "记录_UDP输入 row 5: stored length 1100, not 0 to 1024", ""},
        {"a stamp that goes back",
         "update 记录_TCP输入 set " + MovedBy(-5000) + " where rowid = 30",
         "记录_TCP输入 row 30: stamp ", " goes back 0:00:0"},
        {"a stamp long after the end",
         "update 记录_TCP输出 set " + MovedBy(600000) +
             " where rowid = (select max(rowid) from 记录_TCP输出)",
         "记录_TCP输出 row 60: stamp ", "lies outside the training (0:10:00"},
        {"a start after the end",
         "update 记录_训练数据 set " +
             drtest::SetStampTo("开始日期", "开始时间", "结束日期", "结束时间", 1000),
         "记录_训练数据 row 1: start ", " lies after end "},
        {"two training rows", "insert into 记录_训练数据 select * from 记录_训练数据",
         "记录_训练数据: 2 training rows; a recording holds exactly one", ""},
        {"no training row", "delete from 记录_训练数据", "记录_训练数据: no training row",
         "recover builds one"},
        {"a table text of another program",
         "pragma writable_schema = 1; update sqlite_master set sql = replace(sql, "
         "'varchar(1024)', 'blob') where name = '记录_UDP输出'",
         "记录_UDP输出: the table text differs from the recorder's", "blob"},
        {"a stamp that is no time of day",
         "update 记录_UDP视景 set 存储时间 = 90000000 where rowid = 2", "记录_UDP视景 row 2: date ",
         "are not a date and a time of day"},
    };
    testsupport::TempDir dir("check");
    for (const auto& fault : kCases) {
        SCOPED_TRACE(fault.szWhat);
        const std::string strFile = Changed(dir, rec.File(), fault.strSQL);
        const drtest::ToolRun run = RunTool({"check", strFile});
        EXPECT_EQ(run.nExit, 1) << run.strOut;
        EXPECT_NE(run.strOut.find(strFile + ": " + fault.strLine), std::string::npos) << run.strOut;
        EXPECT_NE(run.strOut.find(fault.strAlso), std::string::npos) << run.strOut;
    }
}

// The end moves at each switch, before the batch is written: stamps a little after it are
// what the recorder leaves, and not a finding.
TEST(CheckTest, StampsWithinASwitchPeriodAfterTheEndAreSound) {
    const drtest::Recorded rec(SomeTraffic(), 0);
    testsupport::TempDir dir("check");
    const std::string strFile =
        Changed(dir, rec.File(),
                "update 记录_UDP视景 set " +
                    drtest::SetStampTo("记录日期", "存储时间", "select 结束日期 from 记录_训练数据",
                                       "select 结束时间 from 记录_训练数据", 45000) +
                    " where rowid = (select max(rowid) from 记录_UDP视景)");
    const drtest::ToolRun run = RunTool({"check", strFile});
    EXPECT_EQ(run.nExit, 0) << run.strOut;
}

TEST(CheckTest, SeveralFilesGetAVerdictEachAndTheJsonNamesTablesAndRows) {
    const drtest::Recorded rec(SomeTraffic(), 0);
    testsupport::TempDir dirGood("check-good"), dirBad("check-bad");
    const std::string strGood = Changed(dirGood, rec.File(), "");
    const std::string strBad = Changed(
        dirBad, rec.File(), "update 记录_UDP输出 set 结构体数据 = zeroblob(2000) where rowid = 7");
    const drtest::ToolRun text = RunTool({"check", strGood, strBad});
    EXPECT_EQ(text.nExit, 1);
    EXPECT_NE(text.strOut.find(strGood + ": sound\n"), std::string::npos) << text.strOut;
    EXPECT_NE(text.strOut.find(strBad + ": 1 finding; drtool recover " + strBad + " -o OUT"),
              std::string::npos)
        << text.strOut;

    const drtest::ToolRun json = RunTool({"check", "--json", strGood, strBad});
    EXPECT_EQ(json.nExit, 1);
    const auto doc = nlohmann::json::parse(json.strOut);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["sound"], true);
    EXPECT_EQ(doc[1]["sound"], false);
    ASSERT_EQ(doc[1]["findings"].size(), 1u);
    EXPECT_EQ(doc[1]["findings"][0]["table"], "记录_UDP输出");
    EXPECT_EQ(doc[1]["findings"][0]["row"], 7);
}

// What is no recording at all, damaged or not, is said once, as info says it, and no recover
// is offered: there is nothing to save. A recording whose header was overwritten is not such.
TEST(CheckTest, APathThatHoldsNoRecordingIsSaidSoOnceWithoutRecover) {
    const drtest::Recorded rec(SomeTraffic(), 0);
    testsupport::TempDir dir("check-none");
    std::ofstream(dir.file("XD.log")) << "recording training 101, course 3\n";
    std::ofstream(dir.file("big.txt")) << std::string(100000, 'x');
    std::ofstream(dir.file("empty.db")).flush();
    testsupport::ReadBack(dir.file("other.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
        .exec("create table people (name text); insert into people values ('a')");
    const std::string strNoHeader = Changed(dir, rec.File(), "");
    drtest::Garbage(strNoHeader, 0, 100);
    const struct {
        std::string strPath;
        const char* szWhy;  // nullptr: a recording to check
    } cases[] = {
        {dir.file("nothere.db"), "no such file"},
        {dir.path().string(), "a folder, not a recording (list shows the recordings in it)"},
        {dir.file("XD.log"), "not an SQLite database, so not a recording"},
        {dir.file("big.txt"), "not an SQLite database, so not a recording"},
        {dir.file("empty.db"), "empty file, not a recording"},
        {dir.file("other.db"), "not a recording: an SQLite database without the recorder's tables"},
        {strNoHeader, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strPath);
        const drtest::ToolRun run = RunTool({"check", c.strPath});
        EXPECT_EQ(run.nExit, 1);
        if (c.szWhy == nullptr) {
            EXPECT_NE(run.strOut.find("drtool recover " + c.strPath), std::string::npos)
                << run.strOut;
            continue;
        }
        EXPECT_EQ(run.strErr, "drtool: " + c.strPath + ": " + c.szWhy + "\n");
        EXPECT_EQ(run.strOut, "");
        const drtest::ToolRun json = RunTool({"check", "--json", c.strPath});
        EXPECT_EQ(json.nExit, 1);
        const auto doc = nlohmann::json::parse(json.strOut);
        ASSERT_EQ(doc.size(), 1u);
        EXPECT_EQ(doc[0]["sound"], false);
        ASSERT_EQ(doc[0]["findings"].size(), 1u);
        EXPECT_EQ(doc[0]["findings"][0]["text"], c.szWhy);
    }
    // Among recordings, each such path is said once and the others are checked.
    const drtest::ToolRun both =
        RunTool({"check", dir.file("nothere.db"), Changed(dir, rec.File(), "")});
    EXPECT_EQ(both.nExit, 1);
    EXPECT_NE(both.strOut.find(": sound\n"), std::string::npos) << both.strOut;
    EXPECT_EQ(both.strErr, "drtool: " + dir.file("nothere.db") + ": no such file\n");
}

// A damaged file: list and info say that check and recover are there for it.
TEST(CheckTest, ListAndInfoPointAtCheckAndRecoverForADamagedFile) {
    const drtest::Recorded& rec = drtest::BigRecording();
    testsupport::TempDir dir("check");
    const std::string strFile = Changed(dir, rec.File(), "");
    drtest::Garbage(strFile, 0, 100);
    const drtest::ToolRun info = RunTool({"info", strFile});
    EXPECT_EQ(info.nExit, 1);
    EXPECT_NE(info.strErr.find("drtool check"), std::string::npos) << info.strErr;
    EXPECT_NE(info.strErr.find("drtool recover"), std::string::npos) << info.strErr;
    const drtest::ToolRun list = RunTool({"list", dir.path().string()});
    EXPECT_EQ(list.nExit, 1);
    EXPECT_NE(list.strOut.find("drtool recover"), std::string::npos) << list.strOut;
    const drtest::ToolRun check = RunTool({"check", strFile});
    EXPECT_EQ(check.nExit, 1);
    EXPECT_NE(check.strOut.find("the first page (header and list of tables) is damaged"),
              std::string::npos)
        << check.strOut;
}

}  // namespace

namespace {

// check's margins, each a millisecond either side, on a training that crosses midnight: from
// 20261222 23:59:30.000 to 20261223 00:00:30.000. In ms from the first day's midnight the
// start is 86370000 and the end 86430000; a stamp of the second day is 86400000 later than
// its time of day. The margins: a clock stepped back by less than 1000 ms, and the last batch
// up to a switch period (60000) and its writing (30000) after the end, 90000 in all.
TEST(CheckTest, MarginsOfAClockStepAndTheLastBatchToTheMillisecondAcrossMidnight) {
    constexpr int64_t kDay = 86400000, kStart = 86370000, kEnd = 86430000;
    const struct {
        const char* szWhat;
        std::vector<int64_t> vecAt;  // stamps of one table in row order, from the first midnight
        const char* szFinding;       // nullptr: sound
    } kCases[] = {
        {"999 ms before the start", {kStart - 999}, nullptr},
        {"1001 ms before the start", {kStart - 1001}, "lies outside the training"},
        {"back 999 ms over midnight", {kDay + 200, kDay - 799}, nullptr},
        {"back 1001 ms over midnight", {kDay + 200, kDay - 801}, "goes back"},
        {"89999 ms after the end", {kEnd + 89999}, nullptr},
        {"90001 ms after the end", {kEnd + 90001}, "lies outside the training"},
    };
    testsupport::TempDir dir("check-margins");
    int nCase = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string strFile = dir.file("m" + std::to_string(nCase++) + ".db");
        {
            drtest::WrittenRecording rec(strFile, 7, 1, 20261222, kStart, kEnd - kDay);
            for (const int64_t nAt : c.vecAt) rec.Add(2, nAt % kDay, drtest::Stored("margin"));
        }
        testsupport::ReadBack rb(strFile, SQLITE_OPEN_READWRITE);
        rb.exec(std::string("update ") + drtool::kTrainingTable + " set 结束日期 = 20261223");
        // The rows of the second day, written with the first day's date: all of them in its
        // first minutes, those of the first day in its last.
        rb.exec(std::string("update ") + drtool::Kind(2).szTable +
                " set 记录日期 = 20261223 where 存储时间 < 43200000");
        const drtool::Verdict verdict = drtool::CheckRecording(strFile);
        if (c.szFinding == nullptr) {
            EXPECT_TRUE(verdict.Sound()) << verdict.vecFindings.at(0).strText;
        } else {
            ASSERT_EQ(verdict.vecFindings.size(), 1u);
            EXPECT_NE(verdict.vecFindings[0].strText.find(c.szFinding), std::string::npos)
                << verdict.vecFindings[0].strText;
        }
    }
}

}  // namespace

namespace {

// A process that may open no more files is told so; the file itself is not called damaged.
TEST(CheckTest, TooManyOpenFilesIsSaidAsSuchNeverAsDamage) {
    const std::string& strFile = drtest::BigRecording().File();
    const pid_t pid = fork();
    if (pid == 0) {
        // Every descriptor this process may have is taken.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> vecTaken;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) vecTaken.push_back(fd);
        std::string strWhy;
        try {
            (void)drtool::FindCut(strFile);
        } catch (const drtool::Error& e) {
            // Given back before the message is read: a sanitizer's check of the call needs a
            // descriptor of its own.
            for (const int fd : vecTaken) close(fd);
            strWhy = e.what();
        }
        _exit(strWhy == strFile + ": cannot be opened: Too many open files" ? 0 : 1);
    }
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "status " << nStatus;
}

}  // namespace
