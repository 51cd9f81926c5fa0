// drtool as a user runs it: exit codes, messages, files it writes, and the recording it reads
// left as it was.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "cli.h"
#include "exported_fixture.h"
#include "read/loaded_library.h"
#include "recorded_fixture.h"
#include "write/rows.h"
#include "written_fixture.h"

namespace fs = std::filesystem;
using drtest::Lines;
using drtest::Planned;
using drtest::Recorded;
using drtest::Retimed;
using drtest::RunTool;
using drtest::Slurp;

namespace {

// Kinds 1 to 5 and commands 0x0100 to 0x0104 turn in step, so a kind always has the same command:
// kind 2 goes with 0x0101. A count that is a multiple of 5 gives each kind an equal share, 400
// making 80 of each; tests below count on that.
std::vector<Planned> Traffic(int nCount, int nLength) {
    std::vector<Planned> vec;
    for (int i = 0; i < nCount; ++i) vec.push_back({i % 5 + 1, 0x0100 + i % 5, nLength});
    return vec;
}

// A copy of a real recording, changed by a test through a read-write connection.
std::string Changed(const testsupport::TempDir& dir, const std::string& strName,
                    const std::string& strFrom, const std::string& strSQL) {
    // copy_file without an overwrite option throws when the target exists, so each strName can be
    // used only once in a folder. The recording itself stays untouched and can serve many cases.
    const std::string strPath = dir.file(strName);
    fs::copy_file(strFrom, strPath);
    testsupport::ReadBack rw(strPath, SQLITE_OPEN_READWRITE);
    rw.exec(strSQL);
    return strPath;
}

// Cuts bytes off the end of a copy. SQLite's header stands at the front and survives the cut, so
// its page count still speaks of the whole file; cut to 60 bytes, even the 100-byte header is
// incomplete.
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
    // The size is the base for the cuts below: half of it, and one byte less than it. The
    // assertion on it makes sure that the half cut really takes away pages with messages.
    const uintmax_t nSize = fs::file_size(training.File());
    ASSERT_GT(nSize, 200000u);
    testsupport::TempDir dir("drtool-bad");
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // anything reads it. The same holds for the empty file on the next line.
    std::ofstream(dir.file("notes.db")) << std::string(4000, 'x');
    std::ofstream(dir.file("empty.db")).flush();
    {
        // Both connections live only in this block and are closed before drtool opens the files.
        testsupport::ReadBack other(dir.file("other.db"),
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        other.exec("create table people (name text); insert into people values ('a');");
        testsupport::ReadBack bare(dir.file("bare.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // Creating and dropping a table makes SQLite write a real header and an empty list of
        // tables. Without a write the file would stay at zero bytes and be the "empty file" case
        // once more.
        bare.exec("create table t (x); drop table t;");
    }

    // The changed and cut copies are made while this array is built, before the first case runs.
    // In the missing column case the table is created again with its other three columns, so it
    // passes the search for missing tables and only the column is at fault.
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
    // Each case goes through twice: first through the library, where the exception's text is
    // checked, then through the program with five command lines, where exit code and standard
    // error are.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        try {
            drtool::Recording rec(c.strPath);
            // A damaged page may only show when it is read.
            std::ostringstream out;
            // The error may come from the constructor or from here, so both stand in the same try
            // block. If neither throws, the next line records the failure and the runs of the
            // program still follow.
            drtool::WriteExport(rec, {}, drtool::ExportFormat::Csv, out);
            ADD_FAILURE() << "no error";
        } catch (const drtool::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.szMessage), std::string::npos) << e.what();
            // rfind with position 0 can match only at the very start, so this tests for a prefix:
            // the message has to open with the path, not merely contain it.
            EXPECT_EQ(std::string(e.what()).rfind(c.strPath, 0), 0u)
                << "names the file: " << e.what();
        }
        // The plot goes into the test's own folder and the replay to this machine, so a verb that
        // wrongly accepted the file would leave nothing elsewhere.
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
            // The program puts "drtool: " before the library's text, which itself starts with the
            // path; the two prefixes together are what is looked for here.
            EXPECT_EQ(run.strErr.rfind("drtool: " + c.strPath, 0), 0u)
                << vecArgs[0] << ": " << run.strErr;
            EXPECT_NE(run.strErr.find(c.szMessage), std::string::npos)
                << vecArgs[0] << ": " << run.strErr;
        }
    }
}

// Exit 0 when it works, 1 for a bad file or bad data, 2 for a wrong command line; every
// message starts with "drtool:" and names the word that is wrong.
TEST(Cli, ExitCodesTellMisuseFromBadDataAndNameTheBadWord) {
    const Recorded training(Traffic(20, 30), 0);
    testsupport::TempDir dir("drtool-exit");
    const std::string strFile = training.File();
    const std::string strOld =
        Retimed(dir, "old.db", strFile, {20261222, 61457139, 20261222, 61532000, 61462139, 1000});
    const struct {
        std::vector<std::string> vecArgs;
        int nExit;
        const char* szErr;  // in standard error; empty: nothing there
    } cases[] = {
        {{}, 2, "drtool: a subcommand is required"},
        {{"frobnicate"}, 2, "drtool: unknown subcommand 'frobnicate'"},
        {{"info"}, 2, "drtool: info: missing FILE"},
        {{"export", strFile, "--frob"}, 2, "drtool: export: unknown option '--frob'"},
        // An unknown option is named even where CLI11 meets another fault first: the value
        // it was given, a missing FILE, or no verb at all.
        {{"export", strFile, "--bogus", "3"}, 2, "drtool: export: unknown option '--bogus'"},
        {{"export", "--bogus"}, 2, "drtool: export: unknown option '--bogus'"},
        {{"export", strFile, "--bogus=3"}, 2, "drtool: export: unknown option '--bogus'"},
        {{"info", strFile, "-x"}, 2, "drtool: info: unknown option '-x'"},
        {{"--bogus"}, 2, "drtool: unknown option '--bogus'"},
        {{"export", strFile, "3"}, 2, "drtool: export: unexpected argument '3'"},
        {{"export", strFile, "--kinds", "tcp"}, 2, "drtool: unknown kind 'tcp'"},
        {{"export", strFile, "--command", "0x10000"}, 2, "drtool: command number '0x10000'"},
        {{"export", strFile, "--from", "25:00"}, 2, "drtool: bad time '25:00'"},
        {{"export", strFile, "--from"}, 2, "drtool: export: --from"},
        {{"export", strFile, "--format", "xml"}, 2, "drtool: unknown format 'xml'"},
        {{"export", strFile, "--tz", "Mars/Olympus"},
         2,
         "drtool: unknown time zone 'Mars/Olympus'"},
        {{"replay", strFile}, 2, "drtool: replay: missing --to"},
        {{"replay", strFile, "--to", "localhost"}, 2, "drtool: bad destination 'localhost'"},
        {{"replay", strFile, "--to", "127.0.0.1:0"}, 2, "drtool: port '0'"},
        {{"replay", strFile, "--to", "127.0.0.1:65536"}, 2, "drtool: port '65536'"},
        {{"replay", strFile, "--to", "127.0.0.1:9", "--max-gap", "-1"},
         2,
         "drtool: replay: --max-gap: must be 0 or more, not '-1'"},
        {{"replay", strFile, "--to", "127.0.0.1:9", "--speed", "fast"},
         2,
         "drtool: replay: --speed: must be 0 or more, not 'fast'"},
        {{"plot", strFile}, 2, "drtool: plot: missing --output"},
        {{"plot", strFile, "-o", dir.file("r.svg"), "--bucket", "7"}, 2, "it must divide a day"},
        {{"list", dir.path().string(), "--since", "December"}, 2, "drtool: bad date 'December'"},
        {{"list", dir.file("missing")}, 1, "drtool: "},
        {{"info", dir.file("missing.db")}, 1, "drtool: "},
        {{"export", strOld, "--from", "18:00"}, 1, "the window lies after the training"},
        {{"replay", strFile, "--to", "127.0.0.1:9", "--kinds", "udp-in", "--command", "7", "-q"},
         0,
         "drtool: 0 datagrams sent to 127.0.0.1:9: no message of the chosen kinds has a chosen "
         "command"},
        {{"replay", strOld, "--to", "127.0.0.1:9", "--from", "17:04:40.5", "--until", "17:04:40.9",
          "-q"},
         0,
         "drtool: 0 datagrams sent to 127.0.0.1:9: no chosen message lies in the window"},
        {{"export", strFile, "--kinds", "tcp-in", "--command", "0x0999"},
         0,
         "drtool: note: 0 messages: no message of the chosen kinds has a chosen command"},
        {{"--version"}, 0, ""},
        {{"export", strFile}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.vecArgs));
        const drtest::ToolRun run = RunTool(c.vecArgs);
        EXPECT_EQ(run.nExit, c.nExit) << run.strErr;
        if (*c.szErr == '\0') {
            EXPECT_EQ(run.strErr, "");
        } else {
            EXPECT_NE(run.strErr.find(c.szErr), std::string::npos) << run.strErr;
            EXPECT_EQ(run.strErr.rfind("drtool", 0), 0u) << run.strErr;
            EXPECT_EQ(std::count(run.strErr.begin(), run.strErr.end(), '\n'), 1) << run.strErr;
        }
    }
    const drtest::ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.strOut, std::string("drtool ") + DRTOOL_VERSION + "\n");
    // Every verb's help ends with examples of it.
    for (const char* szVerb : {"list", "info", "export", "replay", "plot"}) {
        const drtest::ToolRun help = RunTool({szVerb, "--help"});
        EXPECT_EQ(help.nExit, 0) << szVerb;
        const size_t nAt = help.strOut.rfind("Examples:\n  drtool " + std::string(szVerb) + " ");
        ASSERT_NE(nAt, std::string::npos) << help.strOut;
        for (const std::string& strLine : Lines(help.strOut.substr(nAt)))
            EXPECT_TRUE(strLine.empty() || strLine == "Examples:" ||
                        strLine.rfind("  drtool ", 0) == 0)
                << strLine;
    }
}

// Several files to info, as capinfos takes them; list's filters and JSON; times for machines.
TEST(Cli, InfoOfSeveralFilesListFiltersAndIsoTimes) {
    // Ten messages, two of each kind; both copies below keep all ten, which is the count list has
    // to report for each of them.
    const Recorded training(Traffic(10, 30), 0);
    testsupport::TempDir dir("drtool-iso");
    // The two copies have the same times of day and differ in the date, one in December and one in
    // July. Berlin is at +01:00 on the first and at +02:00 on the second, so an offset taken once
    // for all files would show.
    const std::string strWinter = Retimed(dir, "101-4-1.db", training.File(),
                                          {20261222, 61457139, 20261222, 61532000, 61462139, 1000});
    const std::string strSummer = Retimed(dir, "102-4-2.db", training.File(),
                                          {20260701, 61457139, 20260701, 61532000, 61462139, 1000});
    // The connection is a temporary and closes at the end of the statement, before drtool reads
    // the file.
    testsupport::ReadBack(strWinter, SQLITE_OPEN_READWRITE)
        .exec("update 记录_训练数据 set 训练号 = 101");
    // The course becomes 5 while the file name still says 4. The filter --course 5 below has to
    // find this file, which shows that list goes by the training row and not by the name.
    testsupport::ReadBack(strSummer, SQLITE_OPEN_READWRITE)
        .exec("update 记录_训练数据 set 训练号 = 102, 课程号 = 5");
    // The missing file stands between two good ones: info has to go on to the third, report the
    // second in one line, and still end with exit 1.
    const drtest::ToolRun info = RunTool({"info", strWinter, dir.file("missing.db"), strSummer});
    EXPECT_EQ(info.nExit, 1);
    EXPECT_NE(info.strOut.find("file       " + strWinter), std::string::npos);
    EXPECT_NE(info.strOut.find("file       " + strSummer), std::string::npos);
    EXPECT_EQ(info.strErr, "drtool: " + dir.file("missing.db") + ": no such file\n");
    const drtest::ToolRun infoJson =
        RunTool({"info", "--json", "--tz", "Europe/Berlin", strWinter, strSummer});
    // An assertion and not an expectation, because parsing the output of a failed run would throw
    // and hide the message in standard error.
    ASSERT_EQ(infoJson.nExit, 0) << infoJson.strErr;
    const auto docs = nlohmann::json::parse(infoJson.strOut);
    // One element for each file, in the order of the arguments; the indices below rely on it.
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]["training"]["start"]["iso"], "2026-12-22T17:04:17.139+01:00");
    EXPECT_EQ(docs[1]["training"]["start"]["iso"], "2026-07-01T17:04:17.139+02:00");
    EXPECT_EQ(docs[0]["being_written"], false);
    EXPECT_EQ(docs[0]["end_stored"], true);

    // The zone says what the stored clock time means, so it changes the offset and not the time of
    // day: 17:04:22.139 stays as it is. With --utc the time is converted too: Kolkata is 5:30
    // ahead, and 17:04:22.139 becomes 11:34:22.139Z. The zone UTC alone is written +00:00, not Z.
    const struct {
        std::vector<std::string> vecZone;
        const char* szFirst;
    } zones[] = {
        {{"--tz", "Europe/Berlin"}, "2026-12-22T17:04:22.139+01:00"},
        {{"--tz", "America/New_York"}, "2026-12-22T17:04:22.139-05:00"},
        {{"--tz", "Asia/Kolkata", "--utc"}, "2026-12-22T11:34:22.139Z"},
        {{"--tz", "UTC"}, "2026-12-22T17:04:22.139+00:00"},
    };
    for (const auto& z : zones) {
        std::vector<std::string> vecArgs = {"export", strWinter, "--format", "jsonl"};
        vecArgs.insert(vecArgs.end(), z.vecZone.begin(), z.vecZone.end());
        const drtest::ToolRun run = RunTool(vecArgs);
        ASSERT_EQ(run.nExit, 0) << run.strErr;
        // The first line is the first message, 5 s after the start (61462139 - 61457139 = 5000
        // ms). at() throws on an empty export, where an index would be undefined.
        const auto line = nlohmann::json::parse(Lines(run.strOut).at(0));
        EXPECT_EQ(line["iso_time"], z.szFirst) << z.vecZone[1];
        EXPECT_EQ(line["time_ms"], 61462139);  // the stored integers as they are
        EXPECT_EQ(line["date"], 20261222);
    }

    // The order counts, as the vectors are compared whole: the July file comes before the December
    // one although its name sorts after it. In the case with two filters, the course alone has to
    // drop the July file. A filter that matches nothing gives an empty array and exit 0.
    const struct {
        std::vector<std::string> vecFilter;
        std::vector<std::string> vecFiles;
    } lists[] = {
        {{}, {"102-4-2.db", "101-4-1.db"}},
        {{"--training", "101"}, {"101-4-1.db"}},
        {{"--course", "5"}, {"102-4-2.db"}},
        {{"--since", "2026-12-01"}, {"101-4-1.db"}},
        {{"--since", "20260701", "--course", "4"}, {"101-4-1.db"}},
        {{"--training", "7"}, {}},
    };
    for (const auto& l : lists) {
        std::vector<std::string> vecArgs = {"list", dir.path().string(), "--json"};
        vecArgs.insert(vecArgs.end(), l.vecFilter.begin(), l.vecFilter.end());
        const drtest::ToolRun run = RunTool(vecArgs);
        ASSERT_EQ(run.nExit, 0) << run.strErr;
        std::vector<std::string> vecGot;
        for (const auto& entry : nlohmann::json::parse(run.strOut)) {
            vecGot.push_back(entry["file"]);
            EXPECT_EQ(entry["messages"], 10);
        }
        EXPECT_EQ(vecGot, l.vecFiles) << testing::PrintToString(l.vecFilter);
    }
}

// Each of the two size checks alone: a cut at a page border, which only the header's page
// count reveals, and a cut inside a page of a file whose header count is out of date (SQLite
// then goes by the file's size), which only the page size reveals. Without its check each
// would be called "damaged".
TEST(BadInput, EachTruncationCheckNamesTheCutThatOnlyItSees) {
    // The file has to be many pages long, so that half of them can go and the header, on the first
    // page, is still there.
    const Recorded training(Traffic(4000, 600), 0);
    const std::string strWhole = Slurp(training.File());
    // SQLite stores the page size as two bytes, high byte first, at offset 16. 65536 does not fit
    // into them and is written as 1: bytes 00 01 mean 65536, bytes 10 00 mean 4096. The casts to
    // uint8_t keep a byte above 127 from becoming negative where char is signed.
    size_t nPageSize = (size_t(uint8_t(strWhole[16])) << 8) | uint8_t(strWhole[17]);
    if (nPageSize == 1) nPageSize = 65536;
    ASSERT_EQ(nPageSize, 65536u);
    // Exact, since a whole database file is a multiple of its page size.
    const size_t nPages = strWhole.size() / nPageSize;
    ASSERT_GT(nPages, 10u);
    testsupport::TempDir dir("drtool-cut");

    const std::string strBorder = dir.file("border.db");
    // The division comes first and drops the remainder, so the product is a page border: 41 pages
    // give 20 * 65536 = 1310720 bytes. Multiplying first could end in the middle of a page.
    const size_t nBorder = nPages / 2 * nPageSize;
    std::ofstream(strBorder, std::ios::binary) << strWhole.substr(0, nBorder);

    // The header's count is valid only while bytes 92-95 match the change counter (24-27).
    std::string strStale = strWhole;
    // Both fields are stored high byte first, so 95 and 27 are their lowest bytes. One more than
    // byte 27 differs from it even when 255 wraps to 0, so the two fields cannot match and the
    // page count no longer holds.
    strStale[95] = static_cast<char>(strStale[27] + 1);
    const std::string strInside = dir.file("inside.db");
    // 1000 bytes past the border, less than a page, so the size leaves a remainder when divided by
    // the page size.
    const size_t nInside = nPages / 2 * nPageSize + 1000;
    std::ofstream(strInside, std::ios::binary) << strStale.substr(0, nInside);

    // The whole messages are compared, so that neither check can stand in for the other: the
    // border case gives the size the header claims and SQLite's own error, the other case only the
    // page size.
    const struct {
        std::string strPath, strMessage;
    } cases[] = {
        {strBorder, strBorder + ": truncated: " + std::to_string(nBorder) + " bytes of the " +
                        std::to_string(strWhole.size()) +
                        " its header gives (SQLite: database disk image is malformed)"},
        {strInside, strInside + ": truncated: " + std::to_string(nInside) +
                        " bytes, not a whole number of " + std::to_string(nPageSize) +
                        "-byte pages"},
    };
    for (const auto& c : cases) {
        // Stays empty when nothing is thrown, and the comparison below then fails.
        std::string strError;
        try {
            drtool::Recording rec(c.strPath);
            std::ostringstream out;
            drtool::WriteExport(rec, {}, drtool::ExportFormat::Csv, out);
        } catch (const drtool::Error& e) {
            strError = e.what();
        }
        EXPECT_EQ(strError, c.strMessage);
        const drtest::ToolRun run = RunTool({"export", c.strPath});
        EXPECT_EQ(run.nExit, 1);
        EXPECT_EQ(run.strErr, "drtool: " + c.strMessage + "\n");
    }
}

// A file beside a hot journal holds a write that never finished. Only a writer may roll it
// back; drtool says so and leaves file and journal as they are.
TEST(BadInput, AnUnfinishedWriteIsRefusedAndLeftAsItIs) {
    // Enough rows that one table spans more pages than the writer's cache below holds.
    const Recorded training(Traffic(4000, 600), 0);
    testsupport::TempDir dir("drtool-hot");
    // One file is written to, the other is the copy that drtool gets; the open transaction never
    // touches the second.
    const std::string strWriting = dir.file("writing.db"), strHot = dir.file("hot.db");
    fs::copy_file(training.File(), strWriting);
    {
        // A transaction too large for its cache writes its journal and some pages; the copy
        // taken meanwhile is what a writer killed at that moment leaves.
        testsupport::ReadBack writer(strWriting, SQLITE_OPEN_READWRITE);
        // The update changes each row of the table, and with room for only two pages SQLite has to
        // write changed pages to the file before any commit. It saves their old contents in the
        // journal first. There is no commit, so the transaction is still open when the copies are
        // made.
        writer.exec("pragma cache_size = 2; begin; update 记录_TCP输入 set 命令号 = 命令号 + 1;");
        // Without a journal there would be nothing to copy and no unfinished write to find, so the
        // test stops here.
        ASSERT_TRUE(fs::exists(strWriting + "-journal"));
        // Both copies have to be made inside this block: closing the connection rolls the
        // transaction back and removes the journal. The journal's copy takes the new file's name
        // plus "-journal", because that is the name under which SQLite looks for it.
        fs::copy_file(strWriting, strHot);
        fs::copy_file(strWriting + "-journal", strHot + "-journal");
    }
    // Read before drtool runs for the first time, so that the comparison at the end covers the
    // library call and both runs of the program.
    const std::string strFile = Slurp(strHot), strJournal = Slurp(strHot + "-journal");
    const std::string strMessage =
        strHot +
        ": holds an unfinished write (a hot journal beside it); a read-only reader cannot roll "
        "it back";
    std::string strError;
    try {
        drtool::Recording rec(strHot);
    } catch (const drtool::Error& e) {
        strError = e.what();
    }
    EXPECT_EQ(strError, strMessage);
    const drtest::ToolRun exported = RunTool({"export", strHot});
    EXPECT_EQ(exported.nExit, 1);
    EXPECT_EQ(exported.strErr, "drtool: " + strMessage + "\n");
    // info adds how to go on.
    const drtest::ToolRun info = RunTool({"info", strHot});
    EXPECT_EQ(info.nExit, 1);
    // Only the beginning is compared here, unlike for export, because info's line goes on after
    // the shared message.
    EXPECT_EQ(info.strErr.rfind("drtool: " + strMessage + "; drtool check", 0), 0u) << info.strErr;
    // Compared inside EXPECT_TRUE, so that a difference does not print two whole binary files.
    EXPECT_TRUE(Slurp(strHot) == strFile);
    EXPECT_TRUE(Slurp(strHot + "-journal") == strJournal);
}

// SQLite's own word on the connection drtool reads through: every connection opened on the
// recording is read-only, so no statement of drtool could change it.
TEST(ReadOnly, EveryConnectionOnTheRecordingIsReadOnly) {
    // Collects the connections SQLite opens in this process. A local class cannot have static data
    // members, so the mutex and the list are static variables inside functions, made at their
    // first use.
    struct Opened {
        // Has the form of an SQLite extension's entry point, which SQLite calls with each new
        // connection. Any result but SQLITE_OK would make the opening fail.
        static int Note(sqlite3* pDB, const char**, const sqlite3_api_routines*) {
            std::lock_guard<std::mutex> lock(Mutex());
            List().push_back(pDB);
            return SQLITE_OK;
        }
        static std::mutex& Mutex() {
            static std::mutex s_mutex;
            return s_mutex;
        }
        static std::vector<sqlite3*>& List() {
            static std::vector<sqlite3*> s_vec;
            return s_vec;
        }
    };
    const Recorded training(Traffic(50, 30), 0);
    // Registered only after the recording is made, so the connections that wrote it are not in the
    // list. The cast is needed because SQLite takes the entry point as a function without
    // parameters.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Opened::Note));
    {
        // The recording has to stay open until the loop below is done: the list holds bare
        // pointers, valid only as long as their connections are.
        drtool::Recording rec(training.File());
        std::ostringstream out;
        EXPECT_EQ(drtool::WriteExport(rec, {}, drtool::ExportFormat::Csv, out), 50);
        std::lock_guard<std::mutex> lock(Opened::Mutex());
        // With an empty list the loop would check nothing and the test would pass.
        ASSERT_FALSE(Opened::List().empty());
        for (sqlite3* pDB : Opened::List()) {
            // SQLite gives an absolute path, so the expected one is made canonical before the two
            // are compared.
            EXPECT_EQ(fs::path(sqlite3_db_filename(pDB, "main")), fs::canonical(training.File()));
            // 1 means read-only; 0 would be writable, and -1 no database of that name.
            EXPECT_EQ(sqlite3_db_readonly(pDB, "main"), 1);
        }
    }
    // Takes the callback away again, so that connections opened by later tests are not added to
    // the list.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Opened::Note));
}

TEST(ReadOnly, NoVerbChangesTheRecordingItReads) {
    const Recorded training(Traffic(200, 100), 1);
    // In a folder of its own, so that list reads nothing but this recording.
    testsupport::TempDir dir("drtool-ro");
    fs::create_directory(dir.path() / "Record_Data");
    const std::string strFile =
        (dir.path() / "Record_Data" / fs::path(training.File()).filename()).string();
    fs::copy_file(training.File(), strFile);
    // Contents and time are taken from the copy, before the first verb runs.
    const std::string strBefore = Slurp(strFile);
    const auto timeBefore = fs::last_write_time(strFile);
    // Made before the runs, so that the replay has an address where something listens.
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
    // The outputs go into the folder above Record_Data, so they do not count among the files left
    // beside the recording. Exit 0 is required, as a verb that gave up early would prove nothing.
    for (const auto& vecArgs : vecRuns) {
        const drtest::ToolRun run = RunTool(vecArgs);
        EXPECT_EQ(run.nExit, 0) << vecArgs[0] << ": " << run.strErr;
    }
    EXPECT_TRUE(Slurp(strFile) == strBefore) << "the recording changed";
    // Shows a write that put the same bytes back, which the comparison of the contents cannot see.
    EXPECT_EQ(fs::last_write_time(strFile), timeBefore);
    // Counts the folder's entries; a default-made directory_iterator is the end. One entry means
    // the recording alone.
    const auto vecLeft =
        std::distance(fs::directory_iterator(dir.path() / "Record_Data"), fs::directory_iterator());
    EXPECT_EQ(vecLeft, 1) << "a journal or other file was left beside the recording";
}

TEST(Cli, ExportToAFileIsWhatStandardOutputGets) {
    const Recorded training(Traffic(50, 30), 0);
    testsupport::TempDir dir("drtool-out");
    // Both formats write to the same file "out", so the second run also shows that an existing
    // output is replaced: with CSV left in it, the comparison would fail.
    for (const char* szFormat : {"csv", "jsonl"}) {
        const drtest::ToolRun toStdout = RunTool({"export", training.File(), "--format", szFormat});
        ASSERT_EQ(toStdout.nExit, 0) << toStdout.strErr;
        const drtest::ToolRun toFile =
            RunTool({"export", training.File(), "--format", szFormat, "-o", dir.file("out")});
        ASSERT_EQ(toFile.nExit, 0) << toFile.strErr;
        EXPECT_EQ(Slurp(dir.file("out")), toStdout.strOut);
        // The count goes to standard error, so that standard output carries nothing but the data.
        EXPECT_NE(toFile.strErr.find("50 messages written"), std::string::npos) << toFile.strErr;
    }
    const drtest::ToolRun info = RunTool({"info", "--json", training.File()});
    ASSERT_EQ(info.nExit, 0);
    EXPECT_EQ(nlohmann::json::parse(info.strOut)["messages"], 50);
}

TEST(Cli, ReplaySendsTheChosenKindsToTheReceiver) {
    // 40 messages are 8 of each kind, so the two chosen kinds make the 16 datagrams expected
    // below. --kinds takes names and numbers mixed: udp-in is kind 2.
    const Recorded training(Traffic(40, 20), 1);
    drtest::UdpReceiver rx;
    const drtest::ToolRun run = RunTool(
        {"replay", training.File(), "--to", rx.Address(), "--speed", "50", "--kinds", "udp-in,5"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    std::vector<std::string> vecWant;
    // Built in the order of sending, with the two kinds taking turns. The comparison with what
    // arrived therefore checks the order as well as the contents.
    for (const drtest::Sent& sent : training.SentMessages()) {
        if (sent.nKind == 2 || sent.nKind == 5) vecWant.push_back(sent.Host());
    }
    // Waits for the full number before the datagrams are read, as the sender's exit does not say
    // that the receiver has taken them all in.
    ASSERT_TRUE(rx.WaitFor(vecWant.size()));
    EXPECT_EQ(rx.Datagrams(), vecWant);
    EXPECT_NE(run.strErr.find("16/16 datagrams"), std::string::npos) << run.strErr;
    EXPECT_NE(run.strErr.find("16 datagrams sent to " + rx.Address()), std::string::npos)
        << run.strErr;
}

}  // namespace

// The manual gives each verb's --help as drtool prints it, so that the two never drift apart.
TEST(Manual, EachVerbsSectionGivesItsHelpAsDrtoolPrintsIt) {
    const std::string strManual = Slurp(DRTOOL_MANUAL);
    ASSERT_FALSE(strManual.empty());
    for (const char* szVerb :
         {"list", "info", "export", "replay", "plot", "check", "recover", "catalogue", "timeline",
          "delivery", "dissector", "report", "archive"}) {
        const drtest::ToolRun run = RunTool({szVerb, "--help"});
        EXPECT_EQ(run.nExit, 0) << szVerb;
        const std::string strBlock =
            "```text\n$ drtool " + std::string(szVerb) + " --help\n" + run.strOut + "```\n";
        EXPECT_NE(strManual.find(strBlock), std::string::npos)
            << "docs/DRTOOL.md does not give drtool " << szVerb << " --help as:\n"
            << strBlock;
    }
}

namespace {

// --from and --until as points of a training, worked out by hand. The day training starts at
// 17:04:17.139, 61457139 ms after midnight; the night one at 23:59:30.000 (86370000) and runs
// to 00:00:30.000 of the next day, where 00:00:10.5 is 40.5 s after its start, not a time
// before it on its first day.
TEST(Cli, TimesOfDayWithOneToThreeFractionDigitsAndOverMidnight) {
    testsupport::TempDir dir("cli-times");
    const std::string strDay = dir.file("day.db"), strNight = dir.file("night.db");
    { drtest::WrittenRecording day(strDay, 7, 1, 20261222, 61457139, 61517139); }
    { drtest::WrittenRecording night(strNight, 7, 1, 20261222, 86370000, 30000); }
    {
        // The recording is written with a single date. Until the end gets the next day's date, its
        // 30000 ms would lie before the start at 86370000 ms of the same day.
        testsupport::ReadBack rb(strNight, SQLITE_OPEN_READWRITE);
        rb.exec("update 记录_训练数据 set 结束日期 = 20261223");
    }
    drtool::Recording day(strDay), night(strNight);
    // The digits after the point are a decimal fraction, not a count of milliseconds: .5 is 500
    // ms, .05 is 50 and .005 is 5. A leading + counts seconds from the start of the training
    // instead of naming a time of day.
    const struct {
        drtool::Recording* pRec;
        const char* szText;
        int64_t nAfterStart;  // ms
    } kCases[] = {
        {&day, "17:04:40.5", 23361},    // 40.500 - 17.139
        {&day, "17:04:40.05", 22911},   // 40.050 - 17.139
        {&day, "17:04:40.005", 22866},  // 40.005 - 17.139
        {&day, "17:04:40", 22861},
        {&day, "17:05", 42861},  // 60.000 - 17.139
        {&day, "+12.5", 12500},
        {&night, "00:00:10.5", 40500},  // 30 s to midnight and 10.5 after
        {&night, "23:59:31.25", 1250},
    };
    for (const auto& c : kCases) {
        // The start is taken off, so the table can hold small numbers that do not depend on the
        // date.
        EXPECT_EQ(drtool::ParseTimePoint(*c.pRec, c.szText) - c.pRec->Training().Start(),
                  c.nAfterStart)
            << c.szText;
    }
    // One past each field's last value, and a fourth fraction digit.
    for (const char* sz : {"24:00", "17:60", "17:04:60", "17:04:40.0005"}) {
        // UsageError is the type expected for a time that cannot be read.
        EXPECT_THROW(drtool::ParseTimePoint(day, sz), drtool::UsageError) << sz;
    }
}

}  // namespace

namespace {

// An output that is the recording being read would grow or replace it while it is read:
// "drtool export F >> F" through the shell, and "-o F". Both are refused and the file stays.
TEST(Cli, AnOutputThatIsTheInputIsRefusedAndTheRecordingStays) {
    testsupport::TempDir dir("cli-self");
    const std::string strFile = dir.file("7-1-61457.db");
    {
        drtest::WrittenRecording rec(strFile, 7, 1, 20261222, 61457139, 61517139);
        // Four rows of each kind, a millisecond apart from 61457200 on, all after the start and
        // before the end of the training.
        for (int i = 0; i < 20; ++i) rec.Add(1 + i % 5, 61457200 + i, drtest::Stored("row"));
    }
    const std::string strBefore = Slurp(strFile);
    // ">>" opens the file without emptying it, so the recording is still whole when drtool starts;
    // ">" would have cut it to nothing before drtool could look. exec puts drtool in the shell's
    // place, so the exit code is its own.
    const struct {
        const char* szWhat;
        std::vector<std::string> vecArgs;  // run by sh: $0 is drtool, $1 the recording
        const char* szError;
    } kCases[] = {
        {">> F",
         {"-c", R"(exec "$0" export "$1" >> "$1")"},
         "drtool: standard output is the recording being read; choose another output"},
        {"-o F",
         {"-c", R"(exec "$0" export "$1" -o "$1")"},
         ": is the recording being read; choose another output"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::vector<std::string> vecArgs = c.vecArgs;
        // After the script given with -c, sh takes the next argument as $0 and the one after it as
        // $1, so the program has to come before the recording. As quoted parameters, the paths
        // need no escaping inside the script.
        vecArgs.insert(vecArgs.end(), {DRTOOL_PATH, strFile});
        const drtest::ToolRun run = drtest::RunProgram("/bin/sh", vecArgs);
        EXPECT_EQ(run.nExit, 2) << run.strErr;  // a wrong command line
        EXPECT_NE(run.strErr.find(c.szError), std::string::npos) << run.strErr;
        // Checked after each case, as both use the same file and a change by the first would spoil
        // the second.
        EXPECT_TRUE(Slurp(strFile) == strBefore) << "the recording changed";
    }
}

// A library that only one verb needs is loaded by that verb (catalogue from headers: libclang
// and LLVM; an archive in PostgreSQL: libpq; a pcap capture: libpcap), not linked, which every
// other run would pay for at its start. What the program links is read by readelf, as the dynamic
// loader reads it.
TEST(Cli, TheProgramLinksNoLibraryThatOnlyOneVerbNeeds) {
    const drtest::ToolRun run = drtest::RunProgram("readelf", {"--dynamic", DRTOOL_PATH});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    // The libraries that every verb's reading needs are there: the list is the program's.
    for (const char* szLinked : {"[libsqlite3.so", "[libboost_locale"}) {
        EXPECT_NE(run.strOut.find(szLinked), std::string::npos) << szLinked << "\n" << run.strOut;
    }
    for (const char* szLoaded : {"[libclang", "[libLLVM", "[libpq.", "[libpcap."}) {
        EXPECT_EQ(run.strOut.find(szLoaded), std::string::npos) << szLoaded << "\n" << run.strOut;
    }
}

// What loads those libraries: a library that is not there and a function that a library lacks
// are errors that name them (the verb's message, exit 1); a function found is the library's own,
// here SQLite's, which the program links as well.
TEST(Cli, ALibraryLoadedWhenNeededIsNamedWhenItOrItsFunctionIsMissing) {
    try {
        drtool::LoadLibrary("libdrtool-none.so.0", "a test");
        ADD_FAILURE() << "a missing library was loaded";
    } catch (const drtool::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("a test needs libdrtool-none.so.0, which cannot be "
                                              "loaded: ",
                                              0),
                  0u)
            << e.what();
    }
    void* pSqlite = drtool::LoadLibrary("libsqlite3.so.0", "a test");
    ASSERT_NE(pSqlite, nullptr);
    try {
        drtool::LibraryFunction(pSqlite, "libsqlite3.so.0", "sqlite3_no_such_function");
        ADD_FAILURE() << "a missing function was found";
    } catch (const drtool::Error& e) {
        EXPECT_EQ(std::string(e.what()), "libsqlite3.so.0 has no sqlite3_no_such_function");
    }
    const auto fnVersion = reinterpret_cast<decltype(&sqlite3_libversion)>(
        drtool::LibraryFunction(pSqlite, "libsqlite3.so.0", "sqlite3_libversion"));
    ASSERT_NE(fnVersion, nullptr);
    EXPECT_STREQ(fnVersion(), sqlite3_libversion());
}

}  // namespace
