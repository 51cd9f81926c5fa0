// drtool on inputs an attacker chooses: catalogues, headers, bind files and numbers on the
// command line. Each is refused with a message, or made harmless, and never hangs the run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalogue/from_headers.h"
#include "exported_fixture.h"
#include "read/format.h"
#include "written_fixture.h"

namespace fs = std::filesystem;
using drtest::RunTool;
using drtest::ToolRun;

namespace {

constexpr int64_t kDate = 20261222;
constexpr int kTimeLimitS = 60;  // a hang, not a slow sanitizer build

// A stored message: the command number's two bytes, then the text of a char[16], zero-padded,
// and the 32 bytes the recorder keeps from behind the host's message.
std::string Stored(uint16_t nCommand, const std::string& strText = std::string()) {
    std::string str(18, '\0');
    std::memcpy(&str[0], &nCommand, 2);
    str.replace(2, std::min<size_t>(strText.size(), 16), strText.substr(0, 16));
    return str + std::string(32, '\xEE');
}

void ExpectRefused(const ToolRun& run, int nExit, const std::string& strMessage,
                   const std::string& strCase) {
    EXPECT_EQ(run.nExit, nExit) << strCase << "\n" << run.strErr;
    EXPECT_EQ(run.strErr.rfind("drtool: ", 0), 0u) << strCase << "\n" << run.strErr;
    EXPECT_NE(run.strErr.find(strMessage), std::string::npos) << strCase << "\n" << run.strErr;
}

TEST(HostileText, CsvCellsASpreadsheetWouldRunGetAnApostrophe) {
    const std::pair<const char*, const char*> cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+1", "'+1+1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"-2+3", "'-2+3"},
        {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
        {"a\tb", "'a\tb"},
        {"a\rb", "\"'a\rb\""},
        {"-", "'-"},
        {"+", "'+"},
        {"-e5", "'-e5"},
        // Numbers and the arrays of numbers that drtool writes stay numbers.
        {"-2", "-2"},
        {"+1.5e-3", "+1.5e-3"},
        {"-.5", "-.5"},
        {"-inf", "-inf"},
        {"-1 2 -3", "-1 2 -3"},
        {"-1 2 =3", "'-1 2 =3"},
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const auto& [szText, szCell] : cases) {
        EXPECT_EQ(drtool::CsvCell(szText), szCell) << szText;
    }
}

// A text field of a message holding a formula, exported with the catalogue: the cell is
// neutralised, the JSON form keeps the text as it is.
TEST(HostileText, ARecordedFormulaIsNoFormulaInTheCsv) {
    testsupport::TempDir dir("drtool-formula");
    const std::string strDb = dir.file("41-7-3.db"), strCat = dir.file("cat.json");
    {
        drtest::WrittenRecording rec(strDb, 41, 7, kDate, 36000000, 36600000);
        rec.Add(2, 36000001, Stored(0x0101, "=cmd|' /C calc'!"));
        rec.Add(2, 36000002, Stored(0x0101, "-12"));
    }
    std::ofstream(strCat) << R"({"messages": [{"command": "0x0101", "name": "Said", "size": 18,
        "fields": [{"name": "szText", "offset": 2, "type": "char[16]", "encoding": "utf-8"}]}]})";
    const ToolRun csv = RunTool({"export", strDb, "--catalogue", strCat});
    ASSERT_EQ(csv.nExit, 0) << csv.strErr;
    const std::vector<std::string> vecLines = drtest::Lines(csv.strOut);
    ASSERT_EQ(vecLines.size(), 3u) << csv.strOut;
    EXPECT_NE(vecLines[0].find(",szText"), std::string::npos) << vecLines[0];
    EXPECT_EQ(drtest::Split(vecLines[1], ',').back(), "'=cmd|' /C calc'!") << vecLines[1];
    EXPECT_EQ(drtest::Split(vecLines[2], ',').back(), "-12") << vecLines[2];
    const ToolRun lines = RunTool({"export", strDb, "--catalogue", strCat, "--format", "jsonl"});
    ASSERT_EQ(lines.nExit, 0) << lines.strErr;
    EXPECT_EQ(nlohmann::json::parse(drtest::Lines(lines.strOut).at(0))["fields"]["szText"],
              "=cmd|' /C calc'!");
}

// Two recordings of one training, for delivery and timeline.
struct TwoHosts {
    testsupport::TempDir dir{"drtool-hosts"};
    std::string strA = dir.file("A.db"), strB = dir.file("B.db");
    TwoHosts() {
        drtest::WrittenRecording a(strA, 41, 7, kDate, 36000000, 36600000);
        drtest::WrittenRecording b(strB, 41, 7, kDate, 36000000, 36600000);
        for (int i = 0; i < 10; ++i) {
            a.Add(4, 36000000 + 100 * i, Stored(0x0200, std::to_string(i)));
            b.Add(2, 36000010 + 100 * i, Stored(0x0200, std::to_string(i)));
        }
    }
};

TEST(HostileNumbers, DeliveryRefusesWindowsAndOffsetsOutsideTheirBounds) {
    const TwoHosts hosts;
    const std::string strA = "A=" + hosts.strA, strB = "B=" + hosts.strB;
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--window", "1e16"}, "--window must be more than 0 and at most 86400 seconds"},
        {{"--window", "1e18"}, "at most 86400 seconds"},
        {{"--window", "1e300"}, "at most 86400 seconds"},
        {{"--window", "9.3e15"}, "at most 86400 seconds"},
        {{"--window", "86400.001"}, "at most 86400 seconds"},
        {{"--window", "0"}, "more than 0"},
        {{"--window", "-1"}, "more than 0"},
        {{"--offset", "9223372036854775807"}, "--offset must be a number of ms from"},
        {{"--offset", "-9223372036854775808"}, "--offset must be a number of ms from"},
        {{"--offset", "1e300"}, "(ten years)"},
        {{"--offset", "-1e300"}, "(ten years)"},
        // Ten years of 366 days: 316,224,000,000 ms.
        {{"--offset", "316224000001"}, "from -316224000000 to 316224000000"},
    };
    for (const auto& [vecArgs, szMessage] : cases) {
        std::vector<std::string> vec = {"delivery", strA, strB};
        vec.insert(vec.end(), vecArgs.begin(), vecArgs.end());
        ExpectRefused(RunTool(vec), 2, szMessage, vecArgs[0] + " " + vecArgs[1]);
    }
    // At the bounds the run works. A's 10 messages reach B 10 ms later: within a day's window,
    // and within 1 ms once the offset of 10 ms is given; ten years off, none is matched.
    const std::pair<std::vector<std::string>, int> atBounds[] = {
        {{"--window", "86400"}, 10},
        {{"--window", "0.001", "--offset", "10"}, 10},
        {{"--offset", "-316224000000"}, 0},
        {{"--offset", "316224000000"}, 0},
    };
    for (const auto& [vecArgs, nDelivered] : atBounds) {
        std::vector<std::string> vec = {"delivery", strA, strB, "--json"};
        vec.insert(vec.end(), vecArgs.begin(), vecArgs.end());
        const ToolRun run = RunTool(vec);
        ASSERT_EQ(run.nExit, 0) << vecArgs[1] << run.strErr;
        int64_t nGot = 0;
        const nlohmann::json doc = nlohmann::json::parse(run.strOut);
        for (const auto& dir : doc["directions"]) {
            nGot += dir["total"]["delivered"].get<int64_t>();
        }
        EXPECT_EQ(nGot, nDelivered) << vecArgs[1];
    }
}

TEST(HostileFiles, OneFileUnderTwoNamesIsRefused) {
    const TwoHosts hosts;
    const std::string strLink = hosts.dir.file("link.db");
    fs::create_symlink(hosts.strA, strLink);
    fs::create_directory(hosts.dir.file("sub"));
    const std::string strDotted = hosts.dir.file("sub") + "/../A.db";
    for (const std::string& strOther : {hosts.strA, strLink, strDotted}) {
        ExpectRefused(RunTool({"delivery", "A=" + hosts.strA, "A2=" + strOther}), 2,
                      "hosts A and A2 name one file", strOther);
        ExpectRefused(RunTool({"timeline", "A=" + hosts.strA, "B=" + hosts.strB, "A2=" + strOther}),
                      2, "hosts A and A2 name one file", strOther);
    }
}

// Host A's clock steps back 1,495 ms after its fifth message, B's by 1 ms after its second. In
// ms after 10:00:
//   A: a0 10000, a1 10300, a2 10600, a3 10900, a4 11200, a5 9705, a6 10005, a7 10305
//   B: b0 10100, b1 10700, b2 10699
// In time order: a5 a0 a6 b0 a1 a7 a2 b2 b1 a3 a4. In each file's order, merged by the heads:
// a0 (10000 < b0) b0 (10100 < a1) a1 a2 (10600 < b1) b1 b2 (10699 < a3) a3 a4 a5 a6 a7.
TEST(HostileClocks, TimelineNamesAClockThatStepsBackAndPutsItsRowsInTimeOrder) {
    testsupport::TempDir dir("drtool-steps");
    const std::string strA = dir.file("A.db"), strB = dir.file("B.db");
    {
        drtest::WrittenRecording a(strA, 41, 7, kDate, 36000000, 36600000);
        drtest::WrittenRecording b(strB, 41, 7, kDate, 36000000, 36600000);
        int n = 0;
        for (int nMs : {10000, 10300, 10600, 10900, 11200, 9705, 10005, 10305}) {
            a.Add(2, 36000000 + nMs, Stored(0x0300, "a" + std::to_string(n++)));
        }
        b.Add(2, 36010100, Stored(0x0300, "b0"));
        b.Add(2, 36010700, Stored(0x0300, "b1"));
        b.Add(2, 36010699, Stored(0x0300, "b2"));
    }
    const std::string strCat = dir.file("cat.json");
    std::ofstream(strCat) << R"({"messages": [{"command": "0x0300", "name": "Tag", "size": 18,
        "fields": [{"name": "szTag", "offset": 2, "type": "char[16]"}]}]})";
    auto order = [&](const std::vector<std::string>& vecMore) {
        std::vector<std::string> vec = {"timeline", "A=" + strA, "B=" + strB, "--catalogue",
                                        strCat};
        vec.insert(vec.end(), vecMore.begin(), vecMore.end());
        const ToolRun run = RunTool(vec);
        EXPECT_EQ(run.nExit, 0) << run.strErr;
        // One warning: the host, where its clock stepped back and by how much.
        EXPECT_NE(run.strErr.find("drtool: warning: A's clock steps back 1.495 s at 2026-12-22 "
                                  "10:00:09.705"),
                  std::string::npos)
            << run.strErr;
        EXPECT_NE(run.strErr.find("drtool: warning: B's clock steps back 0.001 s at 2026-12-22 "
                                  "10:00:10.699:"),
                  std::string::npos)
            << run.strErr;
        std::string strOrder;
        for (const std::string& strLine : drtest::Lines(run.strOut)) {
            strOrder += drtest::Split(strLine, ',').back() + " ";
        }
        return strOrder;
    };
    EXPECT_EQ(order({}), "szTag a5 a0 a6 b0 a1 a7 a2 b2 b1 a3 a4 ");
    EXPECT_EQ(order({"--file-order"}), "szTag a0 b0 a1 a2 b1 b2 a3 a4 a5 a6 a7 ");
}

// Files that never end or never open: a FIFO with no writer, /dev/zero.
TEST(HostileFiles, FifosAndDevicesAreRefusedNamingTheFile) {
    testsupport::TempDir dir("drtool-fifo");
    const std::string strFifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    const std::string strHeader = dir.file("ok.h");
    std::ofstream(strHeader) << "struct S { int n; };\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"catalogue", strHeader, "--bind-file", strFifo}, strFifo + ": a FIFO"},
        {{"catalogue", strHeader, "--bind-file", "/dev/zero"}, "/dev/zero: a character device"},
        {{"catalogue", strFifo, "--bind", "1=S"}, strFifo + ": a FIFO"},
        {{"catalogue", "/dev/zero", "--bind", "1=S"}, "/dev/zero: a character device"},
        {{"info", "--catalogue", strFifo, dir.file("none.db")}, strFifo + ": a FIFO"},
    };
    for (const auto& [vecArgs, strMessage] : cases) {
        ExpectRefused(RunTool(vecArgs, kTimeLimitS), 1, strMessage, vecArgs[1] + vecArgs[2]);
    }
}

// Headers that include what no header is: each is refused before libclang opens anything,
// naming the header, the include and the file it found.
TEST(HostileHeaders, IncludesOfFifosAndDevicesAreRefusedBeforeTheParse) {
    testsupport::TempDir dir("drtool-includes");
    ASSERT_EQ(::mkfifo(dir.file("fifo.h").c_str(), 0600), 0);
    fs::create_directory(dir.file("inc"));
    ASSERT_EQ(::mkfifo(dir.file("inc/deep.h").c_str(), 0600), 0);
    fs::create_directory(dir.file("next"));
    std::ofstream(dir.file("next/ok.h")) << "#include \"fifo.h\"\n";
    ASSERT_EQ(::mkfifo(dir.file("next/own.h").c_str(), 0600), 0);
    std::ofstream(dir.file("next/mine.h")) << "#include \"own.h\"\n";
    struct Case {
        std::string strText;  // of the header given
        std::vector<std::string> vecMore;
        std::string strMessage;
    };
    const Case cases[] = {
        {"#include \"fifo.h\"\nstruct S { int n; };\n",
         {},
         "includes fifo.h: " + dir.file("fifo.h") + " is a FIFO"},
        {"#include \"/dev/zero\"\nstruct S { int n; };\n",
         {},
         "includes /dev/zero: /dev/zero is a character device"},
        {"#  include <deep.h>\nstruct S { int n; };\n",
         {"-I", dir.file("inc")},
         "includes deep.h: " + dir.file("inc") + "/deep.h is a FIFO"},
        {"#include \"deep.h\"\nstruct S { int n; };\n",
         {"--compiler-arg=-iquote" + dir.file("inc")},
         "is a FIFO"},
        // Through another header, and inside a condition.
        {"#include \"next/ok.h\"\nstruct S { int n; };\n",
         {},
         "next/ok.h includes fifo.h: " + dir.file("fifo.h") + " is a FIFO"},
        {"#include \"next/mine.h\"\nstruct S { int n; };\n",
         {},
         "next/mine.h includes own.h: " + dir.file("next") + "/own.h is a FIFO"},
        {"const char* sz = \"/*\";\n#include \"fifo.h\"\n// */\nstruct S { int n; };\n",
         {},
         "is a FIFO"},
        {"#if __has_include(\"fifo.h\")\n#endif\nstruct S { int n; };\n", {}, "is a FIFO"},
        {"#include \\\n  \"fifo.h\"\nstruct S { int n; };\n", {}, "is a FIFO"},
        {"#define F \"fifo.h\"\n#include F\nstruct S { int n; };\n",
         {},
         "an #include of a name that a macro gives"},
        // Names the catalogue would not take.
        {"struct S { int a$b; };\n", {}, "cannot lay out S: member a$b is named with more than"},
        {"enum E { E$1 = 1 };\nstruct S { enum E e; };\n",
         {"--language", "c"},
         "of an enum whose name E$1"},
    };
    for (const Case& c : cases) {
        const std::string strHeader = dir.file("h.h");
        std::ofstream(strHeader) << c.strText;
        std::vector<std::string> vec = {"catalogue", strHeader, "--bind", "1=S"};
        vec.insert(vec.end(), c.vecMore.begin(), c.vecMore.end());
        ExpectRefused(RunTool(vec, kTimeLimitS), 1, c.strMessage, c.strText);
    }
    // Included only in a comment or a dead text, the FIFO is never looked for.
    std::ofstream(dir.file("h.h")) << "// #include \"fifo.h\"\n/* #include \"fifo.h\" */\n"
                                      "const char* sz = \"#include \\\"fifo.h\\\"\";\n"
                                      "struct S { int n; };\n";
    const ToolRun run = RunTool({"catalogue", dir.file("h.h"), "--bind", "1=S"}, kTimeLimitS);
    EXPECT_EQ(run.nExit, 0) << run.strErr;
}

// A header path may hold anything a file name can: it never becomes source text.
TEST(HostileHeaders, APathWithALineBreakOrAQuoteIsAPathOnly) {
    testsupport::TempDir dir("drtool-header-name");
    for (const std::string strName : {"a\n#include \"zero\"\nb.h", "q\"uote.h", "back\\slash.h"}) {
        const std::string strHeader = dir.file(strName);
        std::ofstream(strHeader) << "#pragma once\nstruct S { int n; short k; };\n";
        const ToolRun run = RunTool({"catalogue", strHeader, "--bind", "1=S"}, kTimeLimitS);
        ASSERT_EQ(run.nExit, 0) << strName << run.strErr;
        const auto cat = nlohmann::json::parse(run.strOut);
        EXPECT_EQ(cat["made_from"]["headers"][0]["name"], strHeader);
        EXPECT_EQ(cat["messages"][0]["size"], 8) << run.strOut;
    }
    // A fault is shown at the header's own name, and the private links are gone.
    const std::string strBad = dir.file("bad\nname.h");
    std::ofstream(strBad) << "struct S { int n }\n";
    const ToolRun bad = RunTool({"catalogue", strBad, "--bind", "1=S"}, kTimeLimitS);
    EXPECT_EQ(bad.nExit, 1);
    EXPECT_NE(bad.strErr.find("bad\\x0aname.h:1:17: error"), std::string::npos) << bad.strErr;
}

TEST(HostileHeaders, BindingsNameStructsOnly) {
    for (const char* sz : {"1=S;rm", "1=a b", "1=\x1b[2J", "1=sim:S"}) {
        EXPECT_THROW(drtool::ParseBinding(sz), drtool::BadValue) << sz;
    }
    EXPECT_EQ(drtool::ParseBinding("udp-in:0x10=sim::S").strStruct, "sim::S");
}

}  // namespace
