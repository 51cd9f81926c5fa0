// drtool as a user runs it: exit codes, messages, files it writes, and the recording it reads
// left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "export.h"
#include "recorded.h"

namespace fs = std::filesystem;
using drtest::Planned;
using drtest::Recorded;
using drtest::RunTool;
using drtest::Slurp;

namespace {

std::vector<Planned> Traffic(int nCount, int nLength) {
    std::vector<Planned> vec;
    for (int i = 0; i < nCount; ++i) vec.push_back({i % 5 + 1, 0x0100 + i % 5, nLength});
    return vec;
}

// A copy of a real recording, changed by a test through a read-write connection.
std::string Changed(const testsupport::TempDir& dir, const std::string& strName,
                    const std::string& strFrom, const std::string& strSQL) {
    const std::string strPath = dir.file(strName);
    fs::copy_file(strFrom, strPath);
    testsupport::ReadBack rw(strPath, SQLITE_OPEN_READWRITE);
    rw.exec(strSQL);
    return strPath;
}

std::string Truncated(const testsupport::TempDir& dir, const std::string& strName,
                      const std::string& strFrom, uintmax_t nBytes) {
    const std::string strPath = dir.file(strName);
    fs::copy_file(strFrom, strPath);
    fs::resize_file(strPath, nBytes);
    return strPath;
}

TEST(BadInput, EveryVerbRefusesItWithAClearMessageAndAFailingExit) {
    // Enough data for a file of many pages, so that a cut loses messages.
    const Recorded training(Traffic(400, 600), 0);
    const uintmax_t nSize = fs::file_size(training.File());
    ASSERT_GT(nSize, 200000u);
    testsupport::TempDir dir("drtool-bad");
    std::ofstream(dir.file("notes.db")) << std::string(4000, 'x');
    std::ofstream(dir.file("empty.db")).flush();
    {
        testsupport::ReadBack other(dir.file("other.db"),
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        other.exec("create table people (name text); insert into people values ('a');");
        testsupport::ReadBack bare(dir.file("bare.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        bare.exec("create table t (x); drop table t;");
    }

    const struct {
        const char* szCase;
        std::string strPath;
        const char* szMessage;
    } cases[] = {
        {"missing file", dir.file("missing.db"), "no such file"},
        {"folder", dir.path().string(), "a folder, not a recording"},
        {"empty file", dir.file("empty.db"), "empty file"},
        {"text file", dir.file("notes.db"), "not an SQLite database"},
        {"other database", dir.file("other.db"), "without the tables 记录_训练数据, 记录_TCP输入"},
        {"database without tables", dir.file("bare.db"), "without any table"},
        {"one table missing",
         Changed(dir, "no-view.db", training.File(), "drop table 记录_UDP视景"),
         "without the tables 记录_UDP视景"},
        {"column missing",
         Changed(dir, "no-blob.db", training.File(),
                 "drop table 记录_TCP输出; create table 记录_TCP输出 (存储时间, 命令号, 记录日期)"),
         "table 记录_TCP输出 has no column 结构体数据"},
        {"no training row", Changed(dir, "no-row.db", training.File(), "delete from 记录_训练数据"),
         "no training row"},
        {"cut in half", Truncated(dir, "half.db", training.File(), nSize / 2), "truncated"},
        {"cut off one byte", Truncated(dir, "short.db", training.File(), nSize - 1), "truncated"},
        {"only the header left", Truncated(dir, "header.db", training.File(), 60), "truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        try {
            drtool::Recording rec(c.strPath);
            // A damaged page may only show when it is read.
            std::ostringstream out;
            drtool::WriteExport(rec, {}, drtool::ExportFormat::Csv, out);
            ADD_FAILURE() << "no error";
        } catch (const drtool::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.szMessage), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.strPath, 0), 0u)
                << "names the file: " << e.what();
        }
        const std::vector<std::vector<std::string>> vecRuns = {
            {"info", c.strPath},
            {"info", "--json", c.strPath},
            {"export", c.strPath},
            {"plot", c.strPath, "-o", dir.file("rate.svg")},
            {"replay", c.strPath, "--to", "127.0.0.1:9", "--speed", "0", "-q"},
        };
        for (const auto& vecArgs : vecRuns) {
            const drtest::ToolRun run = RunTool(vecArgs);
            EXPECT_EQ(run.nExit, 1) << vecArgs[0] << ": " << run.strErr;
            EXPECT_EQ(run.strErr.rfind("drtool: " + c.strPath, 0), 0u)
                << vecArgs[0] << ": " << run.strErr;
            EXPECT_NE(run.strErr.find(c.szMessage), std::string::npos)
                << vecArgs[0] << ": " << run.strErr;
        }
    }
    // Usage mistakes are told too.
    const std::vector<std::vector<std::string>> vecMistakes = {
        {},
        {"frobnicate"},
        {"info"},
        {"export", training.File(), "--kinds", "tcp"},
        {"export", training.File(), "--command", "0x10000"},
        {"export", training.File(), "--from", "25:00"},
        {"export", training.File(), "--format", "xml"},
        {"replay", training.File()},
        {"replay", training.File(), "--to", "localhost"},
        {"plot", training.File()},
        {"plot", training.File(), "-o", dir.file("r.svg"), "--bucket", "7"},
        {"list", dir.file("missing")},
    };
    for (const auto& vecArgs : vecMistakes) {
        const drtest::ToolRun run = RunTool(vecArgs);
        EXPECT_NE(run.nExit, 0) << testing::PrintToString(vecArgs);
        EXPECT_FALSE(run.strErr.empty() && run.strOut.empty()) << testing::PrintToString(vecArgs);
    }
}

TEST(ReadOnly, NoVerbChangesTheRecordingItReads) {
    const Recorded training(Traffic(200, 100), 1);
    // In a folder of its own, so that list reads nothing but this recording.
    testsupport::TempDir dir("drtool-ro");
    fs::create_directory(dir.path() / "Record_Data");
    const std::string strFile =
        (dir.path() / "Record_Data" / fs::path(training.File()).filename()).string();
    fs::copy_file(training.File(), strFile);
    const std::string strBefore = Slurp(strFile);
    const auto timeBefore = fs::last_write_time(strFile);
    drtest::UdpReceiver rx;
    const std::vector<std::vector<std::string>> vecRuns = {
        {"list", fs::path(strFile).parent_path().string()},
        {"info", strFile},
        {"info", "--json", strFile},
        {"export", strFile, "--format", "jsonl"},
        {"export", strFile, "-o", dir.file("all.csv")},
        {"plot", strFile, "-o", dir.file("rate.svg")},
        {"replay", strFile, "--to", rx.Address(), "--speed", "0", "-q"},
    };
    for (const auto& vecArgs : vecRuns) {
        const drtest::ToolRun run = RunTool(vecArgs);
        EXPECT_EQ(run.nExit, 0) << vecArgs[0] << ": " << run.strErr;
    }
    EXPECT_TRUE(Slurp(strFile) == strBefore) << "the recording changed";
    EXPECT_EQ(fs::last_write_time(strFile), timeBefore);
    const auto vecLeft =
        std::distance(fs::directory_iterator(dir.path() / "Record_Data"), fs::directory_iterator());
    EXPECT_EQ(vecLeft, 1) << "a journal or other file was left beside the recording";
}

TEST(Cli, ExportToAFileIsWhatStandardOutputGets) {
    const Recorded training(Traffic(50, 30), 0);
    testsupport::TempDir dir("drtool-out");
    for (const char* szFormat : {"csv", "jsonl"}) {
        const drtest::ToolRun toStdout = RunTool({"export", training.File(), "--format", szFormat});
        ASSERT_EQ(toStdout.nExit, 0) << toStdout.strErr;
        const drtest::ToolRun toFile =
            RunTool({"export", training.File(), "--format", szFormat, "-o", dir.file("out")});
        ASSERT_EQ(toFile.nExit, 0) << toFile.strErr;
        EXPECT_EQ(Slurp(dir.file("out")), toStdout.strOut);
        EXPECT_NE(toFile.strErr.find("50 messages written"), std::string::npos) << toFile.strErr;
    }
    const drtest::ToolRun info = RunTool({"info", "--json", training.File()});
    ASSERT_EQ(info.nExit, 0);
    EXPECT_EQ(nlohmann::json::parse(info.strOut)["messages"], 50);
}

TEST(Cli, ReplaySendsTheChosenKindsToTheReceiver) {
    const Recorded training(Traffic(40, 20), 1);
    drtest::UdpReceiver rx;
    const drtest::ToolRun run = RunTool(
        {"replay", training.File(), "--to", rx.Address(), "--speed", "50", "--kinds", "udp-in,5"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    std::vector<std::string> vecWant;
    for (const drtest::Sent& sent : training.SentMessages()) {
        if (sent.nKind == 2 || sent.nKind == 5) vecWant.push_back(sent.strStored);
    }
    ASSERT_TRUE(rx.WaitFor(vecWant.size()));
    EXPECT_EQ(rx.Datagrams(), vecWant);
    EXPECT_NE(run.strErr.find("16/16 datagrams"), std::string::npos) << run.strErr;
    EXPECT_NE(run.strErr.find("16 datagrams sent to " + rx.Address()), std::string::npos)
        << run.strErr;
}

}  // namespace
