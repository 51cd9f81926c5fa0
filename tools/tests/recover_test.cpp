// drtool recover on recordings the recorder made and a crash or a bad disk then damaged: every
// row that SQLite can still reach comes back, nothing else does, and the damaged file and its
// folder stay exactly as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "damaged_fixture.h"
#include "read/salvage.h"
#include "recorder_probe.h"

namespace {

namespace fs = std::filesystem;
using drtest::ReadRows;
using drtest::Rows;
using drtest::RunTool;
using drtest::Sums;

// A damaged copy of a recording in a folder of its own, recovered into another folder.
struct Case {
    testsupport::TempDir dirIn{"recover-in"}, dirOut{"recover-out"};
    std::string strFile, strOut;
    explicit Case(const std::string& strFrom) {
        strFile = dirIn.file(fs::path(strFrom).filename().string());
        fs::copy_file(strFrom, strFile);
        std::error_code ec;
        if (fs::exists(strFrom + "-journal", ec)) {
            fs::copy_file(strFrom + "-journal", strFile + "-journal");
        }
        strOut = dirOut.file("recovered.db");
    }
    // Runs recover and checks that nothing in the input's folder changed or appeared.
    drtest::ToolRun Recover(const std::vector<std::string>& vecMore = {}) {
        const auto before = Sums(dirIn.path());
        std::vector<std::string> vecArgs = {"recover", strFile, "-o", strOut};
        vecArgs.insert(vecArgs.end(), vecMore.begin(), vecMore.end());
        const drtest::ToolRun run = RunTool(vecArgs);
        EXPECT_EQ(Sums(dirIn.path()), before) << "recover changed the input's folder";
        // The new file alone: no temporary file or journal is left beside it.
        std::vector<std::string> vecOut;
        for (const auto& entry : fs::directory_iterator(dirOut.path())) {
            vecOut.push_back(entry.path().filename().string());
        }
        if (run.strErr.empty()) {
            EXPECT_EQ(vecOut, std::vector<std::string>{"recovered.db"});
        } else {
            EXPECT_EQ(vecOut, std::vector<std::string>{}) << "a failed recover leaves nothing";
        }
        return run;
    }
};

// The table texts the recorder writes, read from one of its files.
std::vector<std::string> SchemaOf(const std::string& strFile) {
    testsupport::ReadBack rb(strFile);
    std::vector<std::string> vec;
    for (const auto& row : rb.rows("select name, sql from sqlite_master order by rowid")) {
        vec.push_back(row[0].strBytes + ": " + row[1].strBytes);
    }
    return vec;
}

// The rows of `rows` in table strTable whose rowids are in setKeep; all of the other tables.
Rows Only(const Rows& rows, const std::string& strTable, const std::set<int64_t>& setKeep) {
    Rows result = rows;
    auto& mapTable = result[strTable];
    for (auto it = mapTable.begin(); it != mapTable.end();) {
        it = setKeep.count(it->first) != 0 ? std::next(it) : mapTable.erase(it);
    }
    return result;
}

TEST(RecoverTest, ASoundRecordingComesBackWholeInTheRecordersFormat) {
    const drtest::Recorded& rec = drtest::BigRecording();
    Case c(rec.File());
    const drtest::ToolRun run = c.Recover({"--json"});
    ASSERT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    EXPECT_EQ(ReadRows(c.strOut), ReadRows(rec.File()));
    EXPECT_EQ(SchemaOf(c.strOut), SchemaOf(rec.File()));
    const auto doc = nlohmann::json::parse(run.strOut);
    EXPECT_EQ(doc["lost"], false);
    EXPECT_EQ(doc["tables"][2]["kept"], ReadRows(rec.File())["记录_UDP输入"].size());
}

// Garbage over one page of each table: a leaf in the middle, an interior page below the root
// of the biggest table, the roots. Every row whose leaf and the pages above it are intact is
// kept, byte for byte, and the report says what was lost.
TEST(RecoverTest, GarbageOverAPageCostsTheRowsBelowThatPageAndNoOthers) {
    const drtest::Recorded& rec = drtest::BigRecording();
    // 64 KiB pages would need a table of hundreds of MB for an interior page below the root.
    const std::string& strFile = drtest::BigRecordingSmallPages();
    const auto vecPages = drtest::PageMap(strFile);
    const int64_t nPageSize = drtest::PageSize(strFile);
    const Rows all = ReadRows(strFile);

    struct Target {
        std::string strTable;
        const char* szWhat;
        drtest::TablePage page;
    };
    std::vector<Target> vecTargets;
    for (const char* szTable : testsupport::kTables) {
        std::vector<drtest::TablePage> vecLeaves, vecInner;
        for (const auto& page : vecPages) {
            if (page.strTable != szTable) continue;
            (page.bLeaf ? vecLeaves : vecInner).push_back(page);
        }
        ASSERT_FALSE(vecLeaves.empty()) << szTable;
        vecTargets.push_back({szTable, "a leaf in the middle", vecLeaves[vecLeaves.size() / 2]});
        for (const auto& page : vecInner) {
            if (page.strPath != "/" &&
                vecTargets.back().szWhat != std::string("an interior page")) {
                vecTargets.push_back({szTable, "an interior page", page});
            }
        }
    }
    vecTargets.push_back({testsupport::kTables[1], "the root", [&] {
                              for (const auto& page : vecPages) {
                                  if (page.strTable == testsupport::kTables[1] &&
                                      page.strPath == "/")
                                      return page;
                              }
                              return drtest::TablePage{};
                          }()});
    size_t nInterior = 0;
    for (const Target& target : vecTargets) {
        SCOPED_TRACE(target.strTable + ", " + target.szWhat + ": page " +
                     std::to_string(target.page.nPage));
        nInterior += target.szWhat == std::string("an interior page");
        Case c(strFile);
        drtest::Garbage(c.strFile, (target.page.nPage - 1) * nPageSize, nPageSize);

        const drtest::ToolRun check = RunTool({"check", c.strFile});
        EXPECT_EQ(check.nExit, 1);
        EXPECT_NE(check.strOut.find(target.strTable + " row "), std::string::npos) << check.strOut;

        const drtest::ToolRun run = c.Recover();
        EXPECT_EQ(run.nExit, 1) << run.strOut << run.strErr;
        const std::set<int64_t> setKept =
            drtest::Reachable(vecPages, target.strTable, {target.page.nPage});
        Rows expected = Only(all, target.strTable, setKept);
        Rows got = ReadRows(c.strOut);
        if (target.strTable == testsupport::kTables[0]) {
            // The training row stood alone on that page: recover built one instead.
            ASSERT_EQ(got[target.strTable].size(), 1u);
            testsupport::ReadBack rb(c.strOut);
            EXPECT_EQ(rb.scalar("select 训练号 from 记录_训练数据"), rec.TrainNo());
            EXPECT_EQ(rb.scalar("select 课程号 from 记录_训练数据"), drtest::Recorded::kCourse);
            EXPECT_NE(run.strOut.find("no training row"), std::string::npos) << run.strOut;
            got.erase(target.strTable);
            expected.erase(target.strTable);
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(SchemaOf(c.strOut), SchemaOf(strFile));
        // Below a damaged root no rowid can be found, so how many were lost is not known.
        const std::string strLost =
            target.page.strPath == "/"
                ? std::string("unknown")
                : std::to_string(all.at(target.strTable).size() - setKept.size());
        EXPECT_NE(run.strOut.find(" " + strLost + "  ("), std::string::npos)
            << "the report names " << strLost << " lost rows: " << run.strOut;
        // What recover writes is a sound recording.
        EXPECT_EQ(RunTool({"check", c.strOut}).nExit, 0);
    }
    EXPECT_GT(nInterior, 0u) << "no table grew interior pages below its root";
}

// The header and the list of tables are on the first page; recover reads the six tables where
// the recorder puts them and loses nothing.
TEST(RecoverTest, ADamagedHeaderOrFirstPageLosesNoRow) {
    const drtest::Recorded& rec = drtest::BigRecording();
    const int64_t nPageSize = drtest::PageSize(rec.File());
    const struct {
        const char* szWhat;
        int64_t nOffset, nLength;
    } kCases[] = {
        {"the header", 0, 100},
        {"the list of tables", 100, nPageSize - 100},
        {"the whole first page", 0, nPageSize},
    };
    for (const auto& damage : kCases) {
        SCOPED_TRACE(damage.szWhat);
        Case c(rec.File());
        drtest::Garbage(c.strFile, damage.nOffset, damage.nLength);
        const drtest::ToolRun check = RunTool({"check", c.strFile});
        EXPECT_EQ(check.nExit, 1);
        EXPECT_NE(check.strOut.find("first page"), std::string::npos) << check.strOut;
        const drtest::ToolRun run = c.Recover();
        EXPECT_EQ(run.nExit, 0) << run.strOut << run.strErr;
        EXPECT_EQ(ReadRows(c.strOut), ReadRows(rec.File()));
        EXPECT_EQ(SchemaOf(c.strOut), SchemaOf(rec.File()));
    }
}

// A file cut short keeps the rows on the whole pages that are left, as far as the pages above
// them are left too; a page cut in two may give some of its rows, and nothing that is not
// the recorder's.
TEST(RecoverTest, AFileCutShortKeepsTheRowsOnThePagesThatAreLeft) {
    const drtest::Recorded& rec = drtest::BigRecording();
    const auto vecPages = drtest::PageMap(rec.File());
    const int64_t nPageSize = drtest::PageSize(rec.File());
    const int64_t nSize = static_cast<int64_t>(fs::file_size(rec.File()));
    const Rows all = ReadRows(rec.File());
    for (const int64_t nLength : {int64_t{1000}, nSize / 4 / nPageSize * nPageSize,
                                  nSize / 2 + 1000, nSize - nPageSize, nSize - 10}) {
        SCOPED_TRACE("cut to " + std::to_string(nLength) + " of " + std::to_string(nSize));
        Case c(rec.File());
        fs::resize_file(c.strFile, static_cast<uintmax_t>(nLength));
        const drtest::ToolRun check = RunTool({"check", c.strFile});
        EXPECT_EQ(check.nExit, 1);
        EXPECT_NE(check.strOut.find("cut short"), std::string::npos) << check.strOut;
        const drtest::ToolRun run = c.Recover();
        EXPECT_EQ(run.nExit, 1) << run.strOut << run.strErr;
        if (nLength < nPageSize) {
            // Not even the first page: nothing tells that this was a recording.
            EXPECT_NE(run.strErr.find("nothing of a recording can be read"), std::string::npos)
                << run.strErr;
            continue;
        }
        std::set<int64_t> setBad;  // pages not wholly in the file
        for (const auto& page : vecPages) {
            if (page.nPage * nPageSize > nLength) setBad.insert(page.nPage);
        }
        const Rows got = ReadRows(c.strOut);
        for (const char* szTable : testsupport::kTables) {
            SCOPED_TRACE(szTable);
            const auto& mapGot = got.at(szTable);
            for (const int64_t nRowid : drtest::Reachable(vecPages, szTable, setBad)) {
                ASSERT_EQ(mapGot.count(nRowid), 1u) << "row " << nRowid << " on an intact page";
            }
            for (const auto& [nRowid, strRow] : mapGot) {
                ASSERT_EQ(all.at(szTable).count(nRowid), 1u) << "row " << nRowid;
                EXPECT_EQ(strRow, all.at(szTable).at(nRowid)) << "row " << nRowid;
            }
        }
    }
}

// Files that are no recording give no output, and say why.
TEST(RecoverTest, WritesNothingForAFileThatIsNoRecording) {
    testsupport::TempDir dir("recover-other");
    const std::string strOther = dir.file("other.db"), strText = dir.file("notes.db");
    {
        testsupport::ReadBack rb(strOther, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        rb.exec("create table t(x); insert into t values (1)");
    }
    std::ofstream(strText) << std::string(20000, 'x');
    for (const auto& [strFile, strWhy] :
         {std::pair<std::string, std::string>{strOther, "not a recording"},
          {strText, "nothing of a recording can be read"}}) {
        Case c(strFile);
        const drtest::ToolRun run = c.Recover();
        EXPECT_EQ(run.nExit, 1) << strFile;
        EXPECT_NE(run.strErr.find(strWhy), std::string::npos) << run.strErr;
    }
}

TEST(RecoverTest, RefusesToWriteOverItsInput) {
    const drtest::Recorded& rec = drtest::BigRecording();
    Case c(rec.File());
    const auto before = Sums(c.dirIn.path());
    for (const std::string& strOut : {c.strFile, c.strFile + "-journal"}) {
        const drtest::ToolRun run = RunTool({"recover", c.strFile, "-o", strOut});
        EXPECT_EQ(run.nExit, 2) << strOut;
        EXPECT_EQ(run.strErr.rfind("drtool: ", 0), 0u) << run.strErr;
    }
    EXPECT_EQ(Sums(c.dirIn.path()), before);
}

// ---- the recorder killed in the middle of heavy traffic ----

constexpr int kKillCourse = 12;

// Starts a recorder in a child process that records from four threads as fast as it can, and
// kills it nKillAfterMs after its first batch is committed. Returns the file it left behind.
std::string RecordAndKill(int nTrain, int nKillAfterMs) {
    const pid_t pid = fork();
    if (pid == 0) {
        CqoData_Record rec;
        rec.Start_Record(nTrain, kKillCourse, 0);
        {
            // A page cache that a batch outgrows, as a stall's backlog does: its pages reach the
            // file before its commit, so that kills also fall where a hot journal lies beside it.
            CqoData_RecordProbe probe(rec);
            std::lock_guard<std::recursive_mutex> lock(probe.MutexDB());
            probe.DataBase().execDML("PRAGMA cache_size=-2000;");
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0;; ++i) {
                    while (rec.Get_TempRD_Cnt() > 2 * CqoData_Record::kSwitchCount) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    const auto vecMsg = testsupport::Message(t, t, i, i % 300);
                    rec.Record_Data(vecMsg.data(), i % 300, 1 + i % 5);
                }
            });
        }
        for (auto& th : threads) th.join();
        _exit(1);
    }
    // Once a batch is committed, so that there is something to get back, wait the random
    // time and kill.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool bCommitted = false; !bCommitted && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto vecFiles = testsupport::TrainingFiles(nTrain, kKillCourse);
        if (vecFiles.size() != 1) continue;
        try {
            testsupport::ReadBack rb(vecFiles[0]);
            bCommitted = rb.scalar("select count(*) from 记录_UDP输入") > 0;
        } catch (const std::exception&) {
            // Tables not there yet, or a hot journal of a batch cut off: look again.
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(nKillAfterMs));
    kill(pid, SIGKILL);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    EXPECT_TRUE(WIFSIGNALED(nStatus)) << "status " << nStatus;
    const auto vecFiles = testsupport::TrainingFiles(nTrain, kKillCourse);
    EXPECT_EQ(vecFiles.size(), 1u);
    return vecFiles.empty() ? std::string() : vecFiles[0];
}

TEST(RecoverTest, AfterAKillDuringHeavyTrafficEveryCommittedBatchComesBackAndNothingElse) {
    const std::random_device::result_type nSeed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(nSeed));
    std::mt19937 random(nSeed);
    int nHot = 0, nRuns = 0;
    // Kills at random moments until two have cut a batch off in the middle, or enough tries.
    while (nRuns < 8 && (nHot < 2 || nRuns < 3)) {
        ++nRuns;
        const int nTrain = testsupport::UniqueTrainNo();
        const int nKillAfterMs = std::uniform_int_distribution<int>(0, 800)(random);
        SCOPED_TRACE("run " + std::to_string(nRuns) + ", killed after " +
                     std::to_string(nKillAfterMs) + " ms");
        const std::string strFile = RecordAndKill(nTrain, nKillAfterMs);
        ASSERT_FALSE(strFile.empty());
        Case c(strFile);
        testsupport::RemoveTrainingFiles(nTrain, kKillCourse);
        const bool bJournal = fs::exists(c.strFile + "-journal");

        // What SQLite itself makes of the file: a read-write connection rolls the journal
        // back. On a copy of its own, so that recover sees the file as the kill left it.
        testsupport::TempDir dirOracle("recover-oracle");
        const std::string strOracle = dirOracle.file(fs::path(c.strFile).filename().string());
        fs::copy_file(c.strFile, strOracle);
        if (bJournal) fs::copy_file(c.strFile + "-journal", strOracle + "-journal");
        const Rows committed = ReadRows(strOracle, SQLITE_OPEN_READWRITE);
        ASSERT_GT(committed.at(testsupport::kTables[2]).size(), 0u) << "no batch was committed";

        const drtest::ToolRun check = RunTool({"check", c.strFile});
        // The kill may also fall between making the journal and writing its header: SQLite
        // ignores such a journal, and check still names it.
        if (bJournal) {
            EXPECT_EQ(check.nExit, 1);
            EXPECT_NE(check.strOut.find("journal lies beside the file"), std::string::npos)
                << check.strOut;
        }
        nHot += check.strOut.find("a hot journal") != std::string::npos;
        const drtest::ToolRun run = c.Recover();
        EXPECT_EQ(run.nExit, 0) << run.strOut << run.strErr;
        EXPECT_EQ(ReadRows(c.strOut), committed);
        EXPECT_EQ(RunTool({"check", c.strOut}).nExit, 0);
    }
    std::cout << nRuns << " kills, " << nHot << " in the middle of a batch\n";
    EXPECT_GE(nHot, 1) << "no kill fell into a batch";
}

// A recorder stopped after making the file but before its training row.
TEST(RecoverTest, WithoutATrainingRowOneIsBuiltFromTheFileNameAndTheStamps) {
    const int nTrain = testsupport::UniqueTrainNo();
    {
        CqoData_Record rec;
        CqoData_RecordProbe probe(rec);
        rec.Open_DataBase(nTrain, kKillCourse, 4321);
        probe.TrainNo() = nTrain;
        probe.Recording() = true;
        for (int i = 0; i < 200; ++i) {
            const auto vecMsg = testsupport::Message(7, 1, i, 40);
            rec.Record_Data(vecMsg.data(), 40, 1 + i % 5);
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        {
            // The save thread's next run switches and hands the records over.
            std::lock_guard<std::recursive_mutex> lock(probe.MutexDB());
            probe.LastSwitchTime() = -1e9;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((rec.Get_TempRD_Cnt() != 0 || !rec.GetSaveRD_Vec()->empty()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        rec.Close_DataBase();
    }
    const auto vecFiles = testsupport::TrainingFiles(nTrain, kKillCourse);
    ASSERT_EQ(vecFiles.size(), 1u);
    Case c(vecFiles[0]);
    testsupport::RemoveTrainingFiles(nTrain, kKillCourse);
    const Rows before = ReadRows(c.strFile);
    ASSERT_EQ(before.at(testsupport::kTables[0]).size(), 0u);

    const drtest::ToolRun check = RunTool({"check", c.strFile});
    EXPECT_EQ(check.nExit, 1);
    EXPECT_NE(check.strOut.find("记录_训练数据: no training row"), std::string::npos)
        << check.strOut;

    const drtest::ToolRun run = c.Recover();
    EXPECT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    EXPECT_NE(
        run.strOut.find("no training row; one was built from the file name (training " +
                        std::to_string(nTrain) + ", course " + std::to_string(kKillCourse) + ")"),
        std::string::npos)
        << run.strOut;
    testsupport::ReadBack rb(c.strOut);
    const auto vecRow = rb.rows(
        "select 训练号, 课程号, 开始日期, 开始时间, 结束日期, 结束时间, XDSysID from "
        "记录_训练数据");
    ASSERT_EQ(vecRow.size(), 1u);
    EXPECT_EQ(vecRow[0][0].nInt, nTrain);
    EXPECT_EQ(vecRow[0][1].nInt, kKillCourse);
    // Start and end: the first and the last stamp of all messages.
    const auto first = rb.rows(
        "select 记录日期, 存储时间 from (select 记录日期, 存储时间 from 记录_TCP输入 union all "
        "select 记录日期, 存储时间 from 记录_UDP输入 union all select 记录日期, 存储时间 from "
        "记录_TCP输出 union all select 记录日期, 存储时间 from 记录_UDP输出 union all select "
        "记录日期, 存储时间 from 记录_UDP视景) order by 1, 2");
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(vecRow[0][2].nInt, first.front()[0].nInt);
    EXPECT_EQ(vecRow[0][3].nInt, first.front()[1].nInt);
    EXPECT_EQ(vecRow[0][4].nInt, first.back()[0].nInt);
    EXPECT_EQ(vecRow[0][5].nInt, first.back()[1].nInt);
    EXPECT_EQ(vecRow[0][6].nType, SQLITE_TEXT);
    Rows after = ReadRows(c.strOut);
    after.erase(testsupport::kTables[0]);
    Rows expected = before;
    expected.erase(testsupport::kTables[0]);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(RunTool({"check", c.strOut}).nExit, 0);
}

// The numbers a rebuilt training row takes from the file's name: the recorder's
// TRAIN-COURSE-SECOND.db, each number an optional minus and 1 to 10 digits, and nothing else.
TEST(RecoverTest, TheFileNameGivesTrainingAndCourseOnlyInTheRecordersForm) {
    using Named = std::optional<std::pair<int64_t, int64_t>>;
    const struct {
        const char* szPath;
        Named expected;
    } kCases[] = {
        {"Record_Data/101-3-220116892.db", std::make_pair(101, 3)},
        {"101-3-220116892.db", std::make_pair(101, 3)},
        {"-7--2--5.db", std::make_pair(-7, -2)},
        {"1--2-3.db", std::make_pair(1, -2)},
        {"2147483647--2147483648-0.db", std::make_pair(2147483647, -2147483648LL)},
        {"a=b/0-0-0.db", std::make_pair(0, 0)},
        {"2147483648-3-0.db", std::nullopt},   // no int
        {"12345678901-3-0.db", std::nullopt},  // 11 digits
        {"00000000001-3-0.db", std::nullopt},  // 11 digits, though 1 is an int
        {"1-3-12345678901.db", std::nullopt},  // a second of 11 digits
        {"1-3--0000000001.db", std::make_pair(1, 3)},
        {"101-3-220116892.sqlite", std::nullopt},  // not a .db
        {"101-3-220116892.db.db", std::nullopt},   // its stem is not the form
        {"101-3.db", std::nullopt},
        {"101-3-4-5.db", std::nullopt},
        {"101-3-.db", std::nullopt},
        {"-101-3.db", std::nullopt},
        {"101--.db", std::nullopt},
        {"1---2-3.db", std::nullopt},
        {"x101-3-4.db", std::nullopt},
        {"101-3-4x.db", std::nullopt},
        {"101-+3-4.db", std::nullopt},
        {"101- 3-4.db", std::nullopt},
        {".db", std::nullopt},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(drtool::NamedTraining(c.szPath), c.expected) << c.szPath;
    }
}

}  // namespace
