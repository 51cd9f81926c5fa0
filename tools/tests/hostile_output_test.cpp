// drtool's outputs against what an attacker or a careless neighbour puts in their way: an
// output named as one of the command's inputs, messages longer than a capture's packet,
// numbers past what the verbs' arithmetic holds, and the memory a merge of hosts may take.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exported_fixture.h"
#include "read/replay.h"
#include "read/timeline.h"
#include "write/svg.h"
#include "written_fixture.h"

namespace fs = std::filesystem;
using drtest::RunProgram;
using drtest::RunTool;
using drtest::Slurp;
using drtest::ToolRun;

namespace {

constexpr int64_t kDate = 20261222;
constexpr int kTimeLimitS = 60;  // a hang, not a slow sanitizer build

// A stored message of command 0x0101: its number, then the text of a char[16], zero-padded,
// and the 32 bytes the recorder keeps from behind the host's message.
std::string Stored(const std::string& strText, size_t nSize = 16) {
    std::string str("\x01\x01", 2);
    std::string strField = strText.substr(0, nSize);
    strField.resize(nSize, '\0');
    return str + strField + std::string(32, '\xEE');
}

constexpr const char* kCatalogue =
    R"({"messages": [{"command": "0x0101", "name": "Said", "size": 18,
        "fields": [{"name": "szText", "offset": 2, "type": "char[16]"},
                   {"name": "nFirst", "offset": 2, "type": "u16"}]}]})";

// Two hosts' recordings of one training in Record_Data folders, a catalogue beside the first,
// another elsewhere, a header, the header it includes and a bind file.
struct Inputs {
    testsupport::TempDir dir{"drtool-inputs"};
    std::string strA, strB, strBeside, strCat, strHeader, strIncluded, strBind;
    Inputs() {
        fs::create_directories(dir.file("XD/Record_Data"));
        fs::create_directories(dir.file("DD/Record_Data"));
        strA = dir.file("XD/Record_Data/41-7-1.db");
        strB = dir.file("DD/Record_Data/41-7-2.db");
        strBeside = dir.file("XD/Record_Data/catalogue.json");
        strCat = dir.file("cat.json");
        strHeader = dir.file("msgs.h");
        strIncluded = dir.file("types.h");
        strBind = dir.file("bind.txt");
        {
            drtest::WrittenRecording a(strA, 41, 7, kDate, 36000000, 36600000);
            drtest::WrittenRecording b(strB, 41, 7, kDate, 36000000, 36600000);
            for (int i = 0; i < 10; ++i) {
                a.Add(4, 36000000 + 100 * i, Stored(std::to_string(i)));
                b.Add(2, 36000010 + 100 * i, Stored(std::to_string(i)));
            }
        }
        std::ofstream(strBeside) << kCatalogue;
        std::ofstream(strCat) << kCatalogue;
        std::ofstream(strHeader) << "#include \"types.h\"\n"
                                 << "struct Said { said_cmd nCmd; char szText[16]; };\n";
        std::ofstream(strIncluded) << "typedef unsigned short said_cmd;\n";
        std::ofstream(strBind) << "0x0101=Said\n";
    }
};

// Each verb that writes a file, with -o onto each kind of its inputs under each spelling: the
// run is refused as a wrong command line, naming the input, and every input stays as it was.
TEST(HostileOutputs, AnOutputOntoAnyInputIsRefusedNamingIt) {
    const Inputs in;
    const std::string strA = in.strA, strCat = in.strCat;
    fs::create_symlink(strCat, in.dir.file("cat-link.json"));
    fs::create_hard_link(strCat, in.dir.file("cat-hard.json"));
    fs::create_hard_link(in.strBind, in.dir.file("bind-hard.txt"));
    fs::create_symlink(strA, in.dir.file("a-link.db"));
    const std::string strDotted = in.dir.file("XD") + "/./Record_Data/../Record_Data/41-7-1.db";
    const std::string strEnv = "DRTOOL_CATALOGUE=" + strCat;
    const struct {
        const char* szCase;
        std::vector<std::string> vecArgs;  // run through env: a variable first, or none
        const char* szInput;               // what the refusal names
    } kCases[] = {
        {"report onto --catalogue",
         {"report", strA, "--catalogue", strCat, "-o", strCat},
         "the catalogue (--catalogue)"},
        {"pcap onto --catalogue",
         {"export", strA, "--format", "pcap", "--catalogue", strCat, "-o", strCat},
         "the catalogue (--catalogue)"},
        {"plot --field onto a link to --catalogue",
         {"plot", strA, "--field", "Said.nFirst", "--catalogue", strCat, "-o",
          in.dir.file("cat-link.json")},
         "the catalogue (--catalogue)"},
        {"csv onto DRTOOL_CATALOGUE",
         {strEnv, "export", strA, "-o", strCat},
         "the catalogue (DRTOOL_CATALOGUE)"},
        {"jsonl onto a hard link of DRTOOL_CATALOGUE",
         {strEnv, "export", strA, "--format", "jsonl", "-o", in.dir.file("cat-hard.json")},
         "the catalogue (DRTOOL_CATALOGUE)"},
        {"csv onto the catalogue beside",
         {"export", strA, "-o", in.strBeside},
         "the catalogue (beside the recording)"},
        {"timeline onto the catalogue beside",
         {"timeline", strA, in.strB, "-o", in.strBeside},
         "the catalogue (beside the recording)"},
        {"dissector onto --catalogue",
         {"dissector", "--catalogue", strCat, "-o", strCat},
         "the catalogue (--catalogue)"},
        {"catalogue onto its header",
         {"catalogue", in.strHeader, "--bind", "0x0101=Said", "-o", in.strHeader},
         "a header"},
        {"catalogue onto the header its header includes",
         {"catalogue", in.strHeader, "--bind", "0x0101=Said", "-o", in.strIncluded},
         "a file the headers include"},
        {"catalogue onto a hard link of its bind file",
         {"catalogue", in.strHeader, "--bind-file", in.strBind, "-o", in.dir.file("bind-hard.txt")},
         "a bind file"},
        {"export onto a link to the recording",
         {"export", strA, "-o", in.dir.file("a-link.db")},
         "the recording"},
        {"plot onto ./ and ../ of the recording", {"plot", strA, "-o", strDotted}, "the recording"},
        {"delivery onto a recording", {"delivery", strA, in.strB, "-o", in.strB}, "the recording"},
        {"delivery --plot onto a recording",
         {"delivery", strA, in.strB, "--plot", strA},
         "the recording"},
        {"report onto the second host", {"report", strA, in.strB, "-o", in.strB}, "the recording"},
        {"recover onto a link to the recording",
         {"recover", strA, "-o", in.dir.file("a-link.db")},
         "the recording"},
        {"recover onto the journal of the recording",
         {"recover", in.dir.file("a-link.db"), "-o", strDotted + "-journal"},
         "where SQLite keeps a file of the recording"},
        {"export onto the WAL of a recording",
         {"export", strA, "-o", strA + "-wal"},
         "where SQLite keeps a file of the recording"},
    };
    const std::vector<std::string> vecFiles = {strA,         in.strB,        in.strBeside, strCat,
                                               in.strHeader, in.strIncluded, in.strBind};
    std::vector<std::string> vecBefore;
    for (const std::string& str : vecFiles) vecBefore.push_back(Slurp(str));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szCase);
        std::vector<std::string> vecArgs = c.vecArgs;
        const bool bEnv = vecArgs[0].find('=') != std::string::npos;
        vecArgs.insert(vecArgs.begin() + (bEnv ? 1 : 0), DRTOOL_PATH);
        const ToolRun run = RunProgram("env", vecArgs, kTimeLimitS);
        EXPECT_EQ(run.nExit, 2) << run.strErr;
        EXPECT_EQ(run.strErr.rfind("drtool: ", 0), 0u) << run.strErr;
        EXPECT_NE(run.strErr.find(std::string("is ") + c.szInput), std::string::npos) << run.strErr;
        EXPECT_NE(run.strErr.find("; choose another output"), std::string::npos) << run.strErr;
        for (size_t i = 0; i < vecFiles.size(); ++i) {
            EXPECT_TRUE(Slurp(vecFiles[i]) == vecBefore[i]) << vecFiles[i] << " changed";
        }
    }
    // An input spelt otherwise than the output is named as it was given.
    const ToolRun hard = RunTool({"export", strA, "--catalogue", strCat, "--format", "jsonl", "-o",
                                  in.dir.file("cat-hard.json")});
    EXPECT_NE(hard.strErr.find("cat-hard.json: is the catalogue (--catalogue) being read (" +
                               strCat + "); choose another output"),
              std::string::npos)
        << hard.strErr;
    // An output beside the inputs, named as none of them, is written.
    const ToolRun good =
        RunTool({"export", strA, "--catalogue", strCat, "-o", in.dir.file("new.csv")});
    EXPECT_EQ(good.nExit, 0) << good.strErr;
    EXPECT_EQ(drtest::Lines(Slurp(in.dir.file("new.csv"))).size(), 11u);
}

// A stored blob longer than a packet's payload: the capture cuts it and says so once, for the
// whole command, with the longest length; the JSONL export holds it whole.
TEST(HostileOutputs, APcapExportSaysWhatItCut) {
    testsupport::TempDir dir("drtool-cut");
    const std::string strDb = dir.file("41-7-3.db");
    {
        drtest::WrittenRecording rec(strDb, 41, 7, kDate, 36000000, 36600000);
        rec.Add(2, 36000001, Stored("short"));
        rec.Add(2, 36000002, Stored("blob", 70000 - 2 - 32));
        rec.Add(2, 36000003, Stored("blob", 5000 - 2 - 32));
        rec.Add(2, 36000004, Stored("exactly a record", 1024 - 2 - 32));  // not cut: 1024 bytes
    }
    const struct {
        const char* szCase;
        std::vector<std::string> vecArgs;
        const char* szWarning;  // empty: none
    } kCases[] = {
        {"export",
         {"export", strDb, "--format", "pcap"},
         "drtool: warning: 2 messages longer than a packet's 1024 bytes of payload, cut to them "
         "(the longest holds 70000 bytes"},
        {"timeline",
         {"timeline", "A=" + strDb, "--format", "pcap"},
         "drtool: warning: 2 messages longer than a packet's 1024 bytes of payload"},
        {"one cut",
         {"export", strDb, "--format", "pcap", "--from", "+0.003"},
         "drtool: warning: 1 message longer than a packet's 1024 bytes of payload, cut to them "
         "(the longest holds 5000 bytes"},
        {"none cut", {"export", strDb, "--format", "pcap", "--from", "+0.004"}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szCase);
        const ToolRun run = RunTool(c.vecArgs, kTimeLimitS);
        EXPECT_EQ(run.nExit, 0) << run.strErr;
        const std::string strWarning = c.szWarning;
        if (strWarning.empty()) {
            EXPECT_EQ(run.strErr.find("longer than a packet"), std::string::npos) << run.strErr;
            continue;
        }
        const size_t nAt = run.strErr.find(strWarning);
        EXPECT_NE(nAt, std::string::npos) << run.strErr;
        EXPECT_EQ(run.strErr.find("longer than a packet", nAt + strWarning.size()),
                  std::string::npos)
            << "warned more than once: " << run.strErr;
    }
    const ToolRun lines = RunTool({"export", strDb, "--format", "jsonl"});
    ASSERT_EQ(lines.nExit, 0) << lines.strErr;
    EXPECT_NE(lines.strOut.find("\"length\":70000"), std::string::npos) << lines.strOut;
}

// Numbers past the verbs' arithmetic: refused as a wrong command line, naming the option; at
// the bounds the run works. Under UBSan no conversion may overflow: a gap of centuries between
// two stamps, replayed with the longest wait and the slowest speed.
TEST(HostileNumbers, ReplayBoundsItsWaitsAndNoConversionOverflows) {
    testsupport::TempDir dir("drtool-centuries");
    const std::string strDb = dir.file("41-7-4.db");
    {
        drtest::WrittenRecording rec(strDb, 41, 7, kDate, 0, 36600000);
        rec.Add(2, 0, Stored("first"));
        rec.Add(2, 1, Stored("late"));
    }
    {
        // Three centuries later, by the date of the second.
        sqlite3* pDB = nullptr;
        ASSERT_EQ(sqlite3_open(strDb.c_str(), &pDB), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(pDB,
                               "update 记录_UDP输入 set 记录日期 = 记录日期 + 3000000 where "
                               "rowid = 2",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(pDB);
    }
    const struct {
        std::vector<std::string> vecArgs;
        const char* szMessage;
    } kRefused[] = {
        {{"--max-wait", "inf"}, "--max-wait: must be from 0 to 86400, not 'inf'"},
        {{"--max-wait", "1e308"}, "--max-wait: must be from 0 to 86400, not '1e308'"},
        {{"--max-wait", "86400.5"}, "must be from 0 to 86400"},
        {{"--max-wait", "nan"}, "must be from 0 to 86400"},
        {{"--speed", "inf"}, "--speed: must be 0 or more, not 'inf'"},
        {{"--speed", "-1e-300"}, "--speed: must be 0 or more"},
        {{"--max-gap", "inf"}, "--max-gap: must be 0 or more, not 'inf'"},
        {{"--max-gap", "nan"}, "--max-gap: must be 0 or more"},
    };
    for (const auto& c : kRefused) {
        std::vector<std::string> vec = {"replay", strDb, "--to", "127.0.0.1:9", "-q"};
        vec.insert(vec.end(), c.vecArgs.begin(), c.vecArgs.end());
        const ToolRun run = RunTool(vec, kTimeLimitS);
        EXPECT_EQ(run.nExit, 2) << c.vecArgs[1] << run.strErr;
        EXPECT_NE(run.strErr.find(c.szMessage), std::string::npos) << c.vecArgs[1] << run.strErr;
    }
    // The library itself, at and past the verb's bounds: a wait of centuries is cut to the
    // longest wait, and one past what nanoseconds in int64 count is held at about 95 years.
    drtool::Recording rec(strDb);
    struct : drtool::DatagramSink {
        bool Send(const std::string&) override { return ++nSent > 0; }
        int nSent = 0;
    } sink;
    struct : drtool::Pacer {
        void WaitUntil(std::chrono::nanoseconds offset) override { vecOffsets.push_back(offset); }
        std::vector<std::chrono::nanoseconds> vecOffsets;
    } pacer;
    for (const double dMaxWaitS : {drtool::kLongestMaxWaitS, 1e308, HUGE_VAL}) {
        for (const double dSpeed : {1.0, 1e-300}) {
            SCOPED_TRACE(std::to_string(dMaxWaitS) + " " + std::to_string(dSpeed));
            pacer.vecOffsets.clear();
            sink.nSent = 0;
            drtool::ReplayOptions options;
            options.dMaxWaitS = dMaxWaitS;
            options.dSpeed = dSpeed;
            drtool::Replay(rec, options, sink, pacer, nullptr);
            EXPECT_EQ(sink.nSent, 2);
            ASSERT_EQ(pacer.vecOffsets.size(), 2u);
            EXPECT_EQ(pacer.vecOffsets[0].count(), 0);
            // A day, or about 95 years when the wait is not bounded.
            const int64_t nWant =
                dMaxWaitS == drtool::kLongestMaxWaitS ? 86400000000000 : 3000000000000000000;
            EXPECT_EQ(pacer.vecOffsets[1].count(), nWant);
        }
    }
}

// Hosts whose clocks step back, merged in time order: each host's held messages fit the bound
// alone, both hosts' together do not, so the merge stops, naming the bound over all hosts.
TEST(HostileClocks, TimelineHoldsOneBoundOfMemoryOverAllHosts) {
    testsupport::TempDir dir("drtool-held");
    std::vector<std::string> vecPaths = {dir.file("a.db"), dir.file("b.db")};
    // Ten messages of 10,000 bytes, then one 1,009 ms earlier: each host holds all eleven.
    for (const std::string& strPath : vecPaths) {
        drtest::WrittenRecording rec(strPath, 41, 7, kDate, 36000000, 36600000);
        for (int i = 0; i < 10; ++i) rec.Add(2, 36001000 + i, Stored("m", 10000));
        rec.Add(2, 36000000, Stored("back"));
    }
    auto merge = [&](size_t nHosts, size_t nBound) {
        std::vector<drtool::HostRecording> vecHosts;
        drtool::HostOrder order;
        for (size_t i = 0; i < nHosts; ++i) {
            vecHosts.push_back({std::string(1, static_cast<char>('A' + i)),
                                std::make_unique<drtool::Recording>(vecPaths[i])});
            order.push_back(drtool::FindClockSteps(*vecHosts.back().pRec, {}).nMaxDropMs);
        }
        EXPECT_EQ(order.front(), 1009);
        size_t nSeen = 0;
        drtool::ForEachInTime(
            vecHosts, {}, [&](const drtool::Message&, size_t) { ++nSeen; }, order, nBound);
        return nSeen;
    };
    // 11 × 10,050 bytes and the bookkeeping of each: within 160,000 for one host, past it for
    // two.
    EXPECT_EQ(merge(1, 160000), 11u);
    try {
        merge(2, 160000);
        ADD_FAILURE() << "two hosts held more than the bound";
    } catch (const drtool::TooMuchHeld& e) {
        EXPECT_NE(std::string(e.what()).find("B's clock steps back by 1009 ms: more than"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("of the hosts' messages"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(merge(2, 400000), 22u);
}

// Text with a screen-clearing escape and a line break that starts a fake line, from each place
// text comes from: a host's name, the folder above Record_Data, -o paths, input paths and a
// file's own schema. Whatever the verb and its exit, no ESC byte reaches the terminal and no
// line of its own starts with the fake text; JSON keeps the text exact.
TEST(HostileText, NoTextFromAFileANameOrAPathReachesTheTerminalRaw) {
    const std::string kText = "\x1b[2J\nFAKE: sound";
    const Inputs in;
    const std::string strNamed = in.dir.file("X" + kText);  // a folder, and a name prefix
    fs::create_directories(strNamed + "/Record_Data");
    const std::string strAbove = strNamed + "/Record_Data/41-7-5.db";
    fs::copy_file(in.strA, strAbove);
    const std::string strOdd = in.dir.file("odd" + kText + ".db");
    fs::copy_file(in.strA, strOdd);
    // A table whose text holds the escape in a comment: check quotes what differs.
    const std::string strSchema = in.dir.file("schema.db");
    fs::copy_file(in.strA, strSchema);
    {
        sqlite3* pDB = nullptr;
        ASSERT_EQ(sqlite3_open(strSchema.c_str(), &pDB), SQLITE_OK);
        const std::string strSql =
            "pragma writable_schema = on; update sqlite_master set sql = substr(sql, 1, "
            "length(sql) - 1) || '/* " +
            kText + " */)' where name = '记录_UDP输入'";
        EXPECT_EQ(sqlite3_exec(pDB, strSql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(pDB);
    }
    const std::string strOut = in.dir.file("out" + kText);
    const struct {
        const char* szCase;
        std::vector<std::string> vecArgs;
        bool bShown = true;  // the text is shown, escaped; else only named
    } kCases[] = {
        {"NAME=FILE in delivery", {"delivery", "X" + kText + "=" + in.strA, in.strB}},
        {"the folder above Record_Data", {"delivery", strAbove, in.strB}},
        {"NAME=FILE named twice",
         {"timeline", "X" + kText + "=" + in.strA, "X" + kText + "=" + in.strB}},
        {"export -o", {"export", in.strA, "-o", strOut + ".csv"}},
        {"pcap -o", {"export", in.strA, "--format", "pcap", "-o", strOut + ".pcap"}},
        {"timeline -o", {"timeline", in.strA, in.strB, "-o", strOut + ".tl.csv"}},
        {"dissector -o", {"dissector", "--catalogue", in.strCat, "-o", strOut + ".lua"}},
        {"catalogue -o",
         {"catalogue", in.strHeader, "--bind", "0x0101=Said", "-o", strOut + ".json"}},
        {"recover -o", {"recover", in.strA, "-o", strOut + ".db"}},
        {"recover onto a folder", {"recover", in.strA, "-o", strNamed}},
        {"check of a path", {"check", strOdd}},
        {"recover of a path", {"recover", strOdd, "-o", in.dir.file("r2.db")}},
        {"info of a missing path", {"info", strOdd + ".missing"}},
        {"check of a schema", {"check", strSchema}},
        {"info of a schema", {"info", strSchema}, false},
        {"replay to a host", {"replay", in.strA, "--to", kText + ":9", "-q"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szCase);
        const ToolRun run = RunTool(c.vecArgs, kTimeLimitS);
        EXPECT_NE(run.nExit, drtest::kTimedOut);
        for (const std::string* pText : {&run.strOut, &run.strErr}) {
            EXPECT_EQ(pText->find('\x1b'), std::string::npos) << *pText;
            EXPECT_EQ(pText->find("\nFAKE"), std::string::npos) << *pText;
        }
        if (!c.bShown) continue;
        EXPECT_NE((run.strOut + run.strErr).find("\\x1b[2J\\x0aFAKE"), std::string::npos)
            << run.strOut << run.strErr;
    }
    // The output named is written under its own name, and JSON gives the name exact.
    EXPECT_TRUE(fs::exists(strOut + ".csv"));
    const ToolRun json = RunTool({"check", "--json", strOdd});
    EXPECT_EQ(json.nExit, 0) << json.strErr;
    EXPECT_EQ(nlohmann::json::parse(json.strOut).at(0)["file"], strOdd) << json.strOut;
}

// The points of every polyline of an SVG text, as numbers; false when one is not a number.
bool PolylinePoints(const std::string& strSvg, std::vector<double>& vecCoordinates) {
    for (size_t nAt = strSvg.find("<polyline"); nAt != std::string::npos;
         nAt = strSvg.find("<polyline", nAt + 1)) {
        const size_t nFrom = strSvg.find(" points=\"", nAt) + 9;
        const std::string strPoints = strSvg.substr(nFrom, strSvg.find('"', nFrom) - nFrom);
        for (const std::string& strPair : drtest::Split(strPoints, ' ')) {
            for (const std::string& str : drtest::Split(strPair, ',')) {
                if (str.empty()) continue;
                char* pEnd = nullptr;
                const double d = std::strtod(str.c_str(), &pEnd);
                if (*pEnd != '\0' || !std::isfinite(d)) return false;
                vecCoordinates.push_back(d);
            }
        }
    }
    return true;
}

// Pages and charts from files that hold what XML forbids and values whose differences no
// double holds: xmllint and rsvg-convert read each, every point is a finite number within the
// picture, and the extremes are drawn.
TEST(HostilePictures, EveryPageIsXmlAndEveryChartDrawsWhatItCan) {
    // What XML forbids becomes U+FFFD, one for each character or stray byte.
    const std::pair<std::string, std::string> kTexts[] = {
        {"a\xEF\xBF\xBE"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},
        {"\x01\x1f<&\t\n\r", "\xEF\xBF\xBD\xEF\xBF\xBD&lt;&amp;\t\n\r"},
        {"\xEF\xBF\xBD\xEF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBF\xBC", "\xEF\xBF\xBC"},  // U+FFFC is a character XML takes
        {"\xC2\x85", "\xC2\x85"},          // as is a C1 control
    };
    for (const auto& [strIn, strWant] : kTexts) EXPECT_EQ(drtool::XmlEscape(strIn), strWant);
    testsupport::TempDir dir("drtool-pictures");
    const std::string strDb = dir.file("41-7-6.db"), strCat = dir.file("cat.json");
    {
        drtest::WrittenRecording rec(strDb, 41, 7, kDate, 36000000, 36060000);
        for (int i = 0; i < 40; ++i) {
            const double d = i % 2 == 0 ? -1e308 : 1e308;
            std::string str("\x02\x02", 2);
            str.append(reinterpret_cast<const char*>(&d), sizeof d);
            rec.Add(2, 36000000 + 1000 * i, str + std::string(32, '\xEE'));
        }
    }
    {
        // A system's identifier list that holds U+FFFE and a C0 control.
        sqlite3* pDB = nullptr;
        ASSERT_EQ(sqlite3_open(strDb.c_str(), &pDB), SQLITE_OK);
        sqlite3_stmt* pName = nullptr;
        const std::string strInfo = std::string("select name from pragma_table_info('") +
                                    drtool::kTrainingTable + "') where cid = 6";
        ASSERT_EQ(sqlite3_prepare_v2(pDB, strInfo.c_str(), -1, &pName, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(pName), SQLITE_ROW);
        const std::string strColumn = reinterpret_cast<const char*>(sqlite3_column_text(pName, 0));
        sqlite3_finalize(pName);
        const std::string strSql = std::string("update ") + drtool::kTrainingTable + " set " +
                                   strColumn + " = '1,\xEF\xBF\xBE\x01,2'";
        EXPECT_EQ(sqlite3_exec(pDB, strSql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(pDB);
    }
    // A message name and a unit holding U+FFFF.
    std::ofstream(strCat) << "{\"messages\": [{\"command\": \"0x0202\", \"name\": \"Wide\", "
                             "\"size\": 10, \"fields\": [{\"name\": \"dValue\", \"offset\": 2, "
                             "\"type\": \"f64\", \"unit\": \"m\xEF\xBF\xBF\"}]}]}";
    const std::string strField = "Wide.dValue";
    const struct {
        const char* szCase;
        std::vector<std::string> vecArgs;
        std::string strOut;
        bool bSvg;
    } kCases[] = {
        {"plot of a field of +-1e308",
         {"plot", strDb, "--catalogue", strCat, "--field", strField, "-o", dir.file("field.svg")},
         dir.file("field.svg"),
         true},
        {"plot of the rates",
         {"plot", strDb, "-o", dir.file("rates.svg")},
         dir.file("rates.svg"),
         true},
        {"report of a field of +-1e308",
         {"report", strDb, "--catalogue", strCat, "--field", strField, "-o", dir.file("r.html")},
         dir.file("r.html"),
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szCase);
        const ToolRun run = RunTool(c.vecArgs, kTimeLimitS);
        ASSERT_EQ(run.nExit, 0) << run.strErr;
        const std::string strText = Slurp(c.strOut);
        EXPECT_EQ(strText.find("\xEF\xBF\xBE"), std::string::npos);
        EXPECT_EQ(strText.find("\xEF\xBF\xBF"), std::string::npos);
        EXPECT_EQ(strText.find("nan"), std::string::npos);
        EXPECT_EQ(strText.find("inf"), std::string::npos);
        const ToolRun xml = RunProgram("xmllint", {"--noout", c.strOut});
        EXPECT_EQ(xml.nExit, 0) << xml.strErr;
        if (c.bSvg) {
            const ToolRun png = RunProgram("rsvg-convert", {"-o", dir.file("out.png"), c.strOut});
            EXPECT_EQ(png.nExit, 0) << png.strErr;
        }
        std::vector<double> vecCoordinates;
        EXPECT_TRUE(PolylinePoints(strText, vecCoordinates));
        for (double d : vecCoordinates) {
            EXPECT_GE(d, 0.0);
            EXPECT_LE(d, 1000.0);
        }
        if (std::string(c.szCase).find("1e308") != std::string::npos) {
            // Both extremes are drawn: points at two heights at least 100 apart.
            double dLow = 1e9, dHigh = -1e9;
            for (size_t i = 1; i < vecCoordinates.size(); i += 2) {
                dLow = std::min(dLow, vecCoordinates[i]);
                dHigh = std::max(dHigh, vecCoordinates[i]);
            }
            EXPECT_GT(dHigh - dLow, 100.0) << strText;
        }
    }
}

}  // namespace
