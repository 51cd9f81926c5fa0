// drtool info on trainings that the recorder itself records.
#include "write/info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "exported_fixture.h"

using namespace drtest;

namespace {

// Records one small training whose counts, sizes and commands are chosen in advance, then checks
// the same figures three ways: through the values Recording returns, through the JSON of
// WriteInfoJson and through the text of WriteInfo. A change to how figures are worked out shows in
// the first part, a change to how they are written only in the later ones.
TEST(Info, TellsTheTrainingRowAndWhatEachKindHolds) {
    std::vector<Planned> vecPlanned;
    for (int i = 0; i < 5; ++i) vecPlanned.push_back({1, 0x1001, 10});
    vecPlanned.push_back({1, 0x1002, 10});
    vecPlanned.push_back({1, 0x1002, 10});
    for (int i = 0; i < 3; ++i) vecPlanned.push_back({2, 0x2001, 100});
    vecPlanned.push_back({4, 0x8000, 991});
    // The sizes of the last three entries probe limits: 991 ends one byte below the 1024 that a
    // message can count for, 2000 goes far beyond it, and 0 leaves a message without data.
    vecPlanned.push_back({5, 0x7FFF, 2000});
    vecPlanned.push_back({5, 0x7FFE, 0});
    // No IDs are given for HD, so the JSON part below can check that such a system comes out as an
    // empty array.
    const Recorded training(
        vecPlanned, 0, {{ST_XD, {3, 12, -4}}, {ST_DD, {5}}, {ST_VIEW, {31, 32}}, {ST_TEACH, {41}}});
    drtool::Recording rec(training.File());

    const drtool::TrainingRow& row = rec.Training();
    EXPECT_TRUE(rec.ExactSchema());
    EXPECT_EQ(row.nTrainNo, training.TrainNo());
    EXPECT_EQ(row.nCourseNo, Recorded::kCourse);
    // The dates are held between bounds taken around the recording instead of compared with one
    // day, so a run that crosses midnight still passes.
    EXPECT_GE(row.nStartDate, training.DateBefore());
    EXPECT_LE(row.nEndDate, training.DateAfter());
    EXPECT_GE(row.End(), row.Start());
    EXPECT_EQ(row.arrSystemIDs, (std::array<std::string, 5>{"3,12,-4", "5", "", "31,32", "41"}));

    // A message counts for 32 bytes more than its planned size, up to 1024: 10 gives 42, 991 gives
    // 1023, 2000 gives 1024 and 0 gives 32. Commands are read as signed 16-bit numbers, so 0x8000
    // becomes -32768 while 0x7FFF stays positive. For kind 5 both commands occur once and the
    // lower one leads the top list, yet the first message is 0x7FFF, because first and last follow
    // the order of recording.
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
        // This has to be an ASSERT: the lines below dereference the optional, which must be empty
        // exactly when the kind has no messages.
        ASSERT_EQ(stats.first.has_value(), e.nCount > 0);
        // Kind 3 ends here, since it has no first or last time to compare.
        if (e.nCount == 0) continue;
        EXPECT_EQ(stats.first->nCommand, e.nFirstCommand);
        EXPECT_EQ(stats.last->nCommand, e.nLastCommand);
        const auto times = training.Times(e.nKind);
        // The times of the first and last message must match the ends of the fixture's own list
        // for this kind, and must also lie within the start and end of the training row.
        EXPECT_EQ(stats.first->At(), drtool::LocalMs(times.front().first, times.front().second));
        EXPECT_EQ(stats.last->At(), drtool::LocalMs(times.back().first, times.back().second));
        EXPECT_GE(stats.first->At(), row.Start());
        EXPECT_LE(stats.last->At(), row.End());
    }
    // Kind 1 holds two different commands, so a limit of 1 has to cut the list.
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
    // The sum over all kinds: 294 + 396 + 0 + 1023 + 1056 = 2769 bytes, for 7 + 3 + 0 + 1 + 2 = 13
    // messages.
    EXPECT_EQ(doc["bytes"], 7 * 42 + 3 * 132 + 1023 + 1056);
    ASSERT_EQ(doc["kinds"].size(), 5u);
    // The array counts from 0, so index 3 is kind 4 and index 2, further down, is the empty kind
    // 3.
    EXPECT_EQ(doc["kinds"][3]["table"], "记录_UDP输出");
    // The hex form shows the 16 bits without a sign, next to the signed number in "command".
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

// What the file alone makes certain of a recorder that still writes it: an end not stored
// yet, and a write lock held as drtool reads. Each is shown only while it holds.
TEST(Info, SaysOfARecordingBeingWrittenOnlyWhatTheFileMakesCertain) {
    const int nTrainNo = testsupport::UniqueTrainNo();
    constexpr int kCourse = 6;
    std::string strFile;
    {
        // A training in its first minute: no buffer switch has stored an end yet.
        CqoData_Record recorder;
        recorder.Start_Record(nTrainNo, kCourse, 0);
        strFile = testsupport::TrainingFiles(nTrainNo, kCourse).at(0);
        // The tool has to run before Stop_Record, while the training still has no stored end.
        const ToolRun first = RunTool({"info", strFile});
        EXPECT_EQ(first.nExit, 0) << first.strErr;
        EXPECT_NE(first.strOut.find("end        none stored yet"), std::string::npos)
            << first.strOut;
        const ToolRun firstJson = RunTool({"info", "--json", strFile});
        EXPECT_EQ(json::parse(firstJson.strOut)["end_stored"], false);
        recorder.Stop_Record(nTrainNo, 0, 0);
    }
    const ToolRun stopped = RunTool({"info", strFile});
    EXPECT_EQ(stopped.strOut.find("none stored"), std::string::npos) << stopped.strOut;
    EXPECT_EQ(stopped.strOut.find("being written"), std::string::npos) << stopped.strOut;

    // A write transaction held open by another process. Only a holder with the recorder's
    // library loaded (this test links it, as a host does) makes the file "being written"; a
    // sqlite3 shell's transaction is only another connection's lock.
    const std::string strName = std::filesystem::path(strFile).filename().string();
    const struct {
        const char* szHolder;
        bool bRecorder;
        const char* szText;
        const char* szListText;
    } holders[] = {
        {"this test, with the recorder loaded", true, "state      being written: the recorder",
         "  being written"},
        {"a sqlite3 shell", false, "state      another connection holds a write lock (process ",
         "  write-locked by another connection"},
    };
    for (const auto& h : holders) {
        SCOPED_TRACE(h.szHolder);
        std::unique_ptr<testsupport::ReadBack> pWriter;
        FILE* pShell = nullptr;
        // An immediate transaction takes the write lock at its start. The inserted row never
        // stays, because both holders roll back, so the second round finds the same recording as
        // the first.
        const char* szBegin = "begin immediate; insert into 记录_UDP输入 values (1, 2, 3, x'00');";
        if (h.bRecorder) {
            // The pointer lives outside this branch so that the connection, and with it the lock,
            // lasts through the tool runs below.
            pWriter = std::make_unique<testsupport::ReadBack>(strFile, SQLITE_OPEN_READWRITE);
            pWriter->exec(szBegin);
        } else {
            pShell = popen(("sqlite3 '" + strFile + "'").c_str(), "w");
            ASSERT_NE(pShell, nullptr);
            std::fprintf(pShell, "%s\n", szBegin);
            // Without the flush the line would stay in this process's buffer and the shell would
            // not take its lock while the loop below waits.
            std::fflush(pShell);
        }
        // The shell takes its lock a moment after its line arrives.
        ToolRun writing;
        // Up to 100 tries with pauses of 50 ms, about 5 seconds plus the runs themselves. If no
        // state line appears, the last output is kept and the checks below fail with it.
        for (int i = 0; i < 100; ++i) {
            writing = RunTool({"info", strFile});
            if (writing.strOut.find("state      ") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(writing.nExit, 0) << writing.strErr;
        EXPECT_NE(writing.strOut.find(h.szText), std::string::npos) << writing.strOut;
        // Checked in both directions: the words must appear for the recorder and must be missing
        // for the shell.
        EXPECT_EQ(writing.strOut.find("being written") != std::string::npos, h.bRecorder)
            << writing.strOut;
        const json doc = json::parse(RunTool({"info", "--json", strFile}).strOut);
        EXPECT_EQ(doc["being_written"], h.bRecorder);
        // The lock is reported for both holders; only being_written tells them apart.
        EXPECT_EQ(doc["write_locked"], true);
        const ToolRun list = RunTool({"list", std::filesystem::path(strFile).parent_path().string(),
                                      "--training", std::to_string(nTrainNo)});
        std::string strLine;
        // Leaves the list's line for this file in strLine, so a state shown for another file
        // cannot satisfy the check.
        for (std::istringstream lines(list.strOut); std::getline(lines, strLine);) {
            if (strLine.find(strName) != std::string::npos) break;
        }
        EXPECT_NE(strLine.find(h.szListText), std::string::npos) << list.strOut;
        if (pShell != nullptr) {
            std::fprintf(pShell, "rollback;\n.quit\n");
            // pclose waits for the shell to exit, so its lock is gone before the tool runs again.
            EXPECT_EQ(pclose(pShell), 0);
        } else {
            pWriter->exec("rollback");
        }
    }
    // The recorder's library is still loaded in this process, but without a held lock that must
    // not count as being written.
    const ToolRun after = RunTool({"info", "--json", strFile});
    EXPECT_EQ(json::parse(after.strOut)["being_written"], false);
    EXPECT_EQ(json::parse(after.strOut)["write_locked"], false);
    EXPECT_EQ(json::parse(after.strOut)["end_stored"], true);
    testsupport::RemoveTrainingFiles(nTrainNo, kCourse);
}

// The way on that info and list name for a file they cannot read: recover only where there may
// be a recording to save.
TEST(Info, NamesRecoverOnlyForAFileThatMayHoldARecording) {
    // Each case is a file with a different kind of damage or content. For each, info must fail
    // with a single line that gives the reason, and that line mentions recover exactly when the
    // case expects advice.
    testsupport::TempDir dir("info-advice");
    const Recorded training(Mixed(40), 0);
    const std::string strText = dir.file("notes.db"), strOther = dir.file("other.db"),
                      strCut = dir.file("cut.db"), strNoHeader = dir.file("no-header.db");
    std::ofstream(strText) << std::string(5000, 'x');
    // A recording whose first page was overwritten: its tables' pages are still in place.
    std::filesystem::copy_file(training.File(), strNoHeader);
    // Opening for both reading and writing keeps the rest of the file. Only the 100 bytes of the
    // SQLite header are replaced, which is what separates this file from the plain text one.
    std::fstream(strNoHeader, std::ios::in | std::ios::out | std::ios::binary)
        << std::string(100, 'x');
    // The temporary connection closes at the end of the statement, leaving a valid database that
    // has none of a recording's tables.
    testsupport::ReadBack(strOther, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
        .exec("create table t(x); insert into t values (1)");
    std::filesystem::copy_file(training.File(), strCut);
    // Half the file keeps the header intact, so it still opens as SQLite but holds fewer pages
    // than its header states.
    std::filesystem::resize_file(strCut, std::filesystem::file_size(strCut) / 2);
    const struct {
        std::string strFile;
        const char* szWhy;
        const char* szAdvice;  // nullptr: none
    } cases[] = {
        {strText, "not an SQLite database, so not a recording", nullptr},
        {strNoHeader, "not an SQLite database, so not a recording",
         "; if it was a recording, drtool check names what is wrong and drtool recover FILE -o OUT "
         "saves what is left of it"},
        {strOther, "not a recording: an SQLite database without the tables", nullptr},
        {strCut, "truncated: ",
         "; drtool check names what is wrong, drtool recover FILE -o OUT saves what can be read"},
        {dir.file("missing.db"), "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strFile);
        const ToolRun run = RunTool({"info", c.strFile});
        EXPECT_EQ(run.nExit, 1);
        const std::vector<std::string> vecLines = Lines(run.strErr);
        ASSERT_EQ(vecLines.size(), 1u) << run.strErr;
        EXPECT_NE(vecLines[0].find(c.szWhy), std::string::npos) << vecLines[0];
        EXPECT_EQ(vecLines[0].find("recover") != std::string::npos, c.szAdvice != nullptr)
            << vecLines[0];
        if (c.szAdvice != nullptr) {
            const std::string strAdvice = c.szAdvice;
            // Guards the subtraction below, which would wrap around if the line were shorter than
            // the advice. It also requires some text before the advice.
            ASSERT_GT(vecLines[0].size(), strAdvice.size());
            EXPECT_EQ(vecLines[0].substr(vecLines[0].size() - strAdvice.size()), strAdvice);
        }
        // list says the same of the file in its folder.
        if (c.strFile == strText || c.strFile == strOther || c.strFile == strNoHeader) {
            const ToolRun list = RunTool({"list", dir.path().string()});
            // The folder holds files that cannot be read as recordings, so list exits with 1
            // although it still prints a line for them.
            EXPECT_EQ(list.nExit, 1) << list.strErr;
            std::string strLine;
            for (const std::string& str : Lines(list.strOut)) {
                // A match at position 0 means that the line starts with the file's name; a name
                // found further along does not count.
                if (str.find(std::filesystem::path(c.strFile).filename().string()) == 0)
                    strLine = str;
            }
            EXPECT_EQ(strLine.find("recover") != std::string::npos, c.szAdvice != nullptr)
                << list.strOut;
        }
    }
}

}  // namespace
