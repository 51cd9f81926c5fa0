// drtool recover on recordings the recorder made and a crash or a bad disk then damaged: every
// row that SQLite can still reach comes back, nothing else does, and the damaged file and its
// folder stay exactly as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "damaged_fixture.h"
#include "page_mutants.h"
#include "read/check.h"
#include "read/salvage.h"
#include "recorder_probe.h"
#include "write/atomic_file.h"
#include "write/recovered_file.h"
#include "write/salvage_report.h"
#include "written_fixture.h"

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

// A fault that SQLite's check finds and the page walk does not (the header counts free pages
// that the file has not): the file is not sound, so it is rebuilt row by row rather than
// copied, every row kept, and the new file passes SQLite's check.
TEST(RecoverTest, DamageOnlySQLitesCheckFindsIsRebuiltNotCopied) {
    const drtest::Recorded& rec = drtest::BigRecording();
    Case c(rec.File());
    drtest::WriteAt(c.strFile, 36, drtest::Be32(3));
    const drtest::ToolRun check = RunTool({"check", c.strFile});
    EXPECT_EQ(check.nExit, 1);
    EXPECT_NE(
        check.strOut.find("SQLite's integrity check: Main freelist: size is 0 but should be 3"),
        std::string::npos)
        << check.strOut;
    const drtest::ToolRun run = c.Recover();
    ASSERT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    EXPECT_EQ(run.strOut.find("copied whole"), std::string::npos) << run.strOut;
    EXPECT_EQ(ReadRows(c.strOut), ReadRows(rec.File()));
    EXPECT_EQ(testsupport::ReadBack(c.strOut).text("pragma integrity_check"), "ok");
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

// ---- damage that puts rows where they do not belong ----

// A second recording with the same 64 KiB pages, for journals that are not its own.
const drtest::Recorded& OtherRecording() {
    static const drtest::Recorded s_recorded(
        [] {
            std::vector<drtest::Planned> vecPlanned = drtest::BigTraffic();
            vecPlanned.resize(5000);
            return vecPlanned;
        }(),
        0);
    return s_recorded;
}

int64_t AllocatedBytes(const std::string& strFile) {
    struct stat st {};
    EXPECT_EQ(stat(strFile.c_str(), &st), 0) << strFile;
    return static_cast<int64_t>(st.st_blocks) * 512;
}

// What recover kept, held against the original table by table: each row kept in a table is
// that table's row, byte for byte; where the report gives a count of lost rows, the rows kept
// and the rows lost make the table; "nothing lost" only when every row is there. With
// bBytesChanged the damage may have changed bytes inside a row, which no reader can tell:
// a row kept then needs only a rowid of its table and none of another table's rows.
void ExpectTruthful(const Rows& all, const Rows& got, const nlohmann::json& doc, int nExit,
                    bool bBytesChanged = false) {
    const bool bBuilt = doc["notes"].dump().find("no training row") != std::string::npos;
    for (size_t i = 0; i < std::size(testsupport::kTables); ++i) {
        const std::string strTable = testsupport::kTables[i];
        SCOPED_TRACE(strTable);
        if (i == 0 && bBuilt) continue;
        const auto& mapAll = all.at(strTable);
        for (const auto& [nRowid, strRow] : got.at(strTable)) {
            const auto it = mapAll.find(nRowid);
            ASSERT_TRUE(it != mapAll.end()) << "rowid " << nRowid << " is no row of the table";
            if (!bBytesChanged) {
                ASSERT_EQ(strRow, it->second) << "rowid " << nRowid << " holds another row";
                continue;
            }
            for (const auto& [strOther, mapOther] : all) {
                const auto itOther = mapOther.find(nRowid);
                ASSERT_TRUE(strOther == strTable || itOther == mapOther.end() ||
                            itOther->second != strRow)
                    << "rowid " << nRowid << " holds the row of " << strOther;
            }
        }
        const auto& table = doc["tables"][i];
        EXPECT_EQ(table["kept"], got.at(strTable).size());
        if (table["lost"].is_number()) {
            EXPECT_EQ(table["kept"].get<int64_t>() + table["lost"].get<int64_t>(),
                      static_cast<int64_t>(mapAll.size()))
                << "kept and lost do not make the table: " << table.dump();
        }
        if (nExit == 0 && !bBuilt) {
            std::set<int64_t> setAll, setGot;
            for (const auto& [nRowid, strRow] : mapAll) setAll.insert(nRowid);
            for (const auto& [nRowid, strRow] : got.at(strTable)) setGot.insert(nRowid);
            EXPECT_EQ(setGot, setAll) << "\"nothing lost\", yet rows are missing";
        }
    }
    if (nExit == 0) {
        EXPECT_EQ(doc["lost"], false);
        if (!bBuilt && !bBytesChanged) {
            EXPECT_EQ(got, all);
        }
    }
}

TEST(RecoverTest, EachDamageKeepsOnlyRowsOfTheirOwnTablesAndCountsTheRest) {
    const std::string& strSmall = drtest::BigRecordingSmallPages();
    const std::string& strBig = drtest::BigRecording().File();
    const std::string& strOther = OtherRecording().File();
    const auto vecPages = drtest::PageMap(strSmall);
    const int64_t nSmall = drtest::PageSize(strSmall);
    const std::string strTcp = testsupport::kTables[1], strUdp = testsupport::kTables[2];
    const drtest::TablePage udpRoot = drtest::PageAt(vecPages, strUdp, "/");
    const drtest::TablePage tcpRoot = drtest::PageAt(vecPages, strTcp, "/");
    const drtest::TablePage tcpLeaf = drtest::MiddleLeaf(vecPages, strTcp);
    const drtest::TablePage udpLeaf = drtest::MiddleLeaf(vecPages, strUdp);
    ASSERT_FALSE(udpRoot.bLeaf) << "the UDP input table has no interior root";
    const auto offset = [&](const drtest::TablePage& page) { return (page.nPage - 1) * nSmall; };
    // The first child of the UDP input root: its first cell holds the pointer.
    const int64_t nFirstCell =
        offset(udpRoot) + (drtest::Be32At(strSmall, offset(udpRoot) + 12) >> 16);
    const uint32_t nFirstChild = drtest::Be32At(strSmall, nFirstCell);
    const auto rowidsOn = [](const drtest::TablePage& page) {
        std::set<int64_t> set;
        for (int64_t n = page.nFirstRowid; n <= page.nLastRowid; ++n) set.insert(n);
        return set;
    };
    const std::set<int64_t> setLeaf = rowidsOn(udpLeaf);  // the middle UDP input leaf's
    const auto minus = [](std::set<int64_t> set, const std::set<int64_t>& setOut) {
        for (const int64_t n : setOut) set.erase(n);
        return set;
    };
    const auto allOf = [&](const std::string& strTable) {
        return drtest::Reachable(vecPages, strTable, {});
    };
    const std::string strView = testsupport::kTables[5];
    const drtest::TablePage viewRoot = drtest::PageAt(vecPages, strView, "/");
    // The last leaf of a message table that holds three rows or more.
    const drtest::TablePage lastLeaf = [&] {
        std::map<std::string, drtest::TablePage> mapLast;
        for (const auto& page : vecPages) {
            if (page.bLeaf && page.strTable != testsupport::kTables[0])
                mapLast[page.strTable] = page;
        }
        for (const auto& [strTable, page] : mapLast) {
            if (page.nLastRowid - page.nFirstRowid >= 2) return page;
        }
        ADD_FAILURE() << "no table ends in a leaf of three rows";
        return drtest::TablePage{};
    }();
    // The second interior page below the root of 记录_UDP输入, and the first leaf below it.
    const drtest::TablePage udpInner = drtest::PageAt(vecPages, strUdp, "/001/");
    const drtest::TablePage udpInnerLeaf = drtest::PageAt(vecPages, strUdp, "/001/000/");
    const auto swap = [&](const std::string& f, const drtest::TablePage& a,
                          const drtest::TablePage& b) {
        const std::string strA = drtest::ReadAt(f, offset(a), nSmall);
        drtest::WriteAt(f, offset(a), drtest::ReadAt(f, offset(b), nSmall));
        drtest::WriteAt(f, offset(b), strA);
    };
    const drtest::TablePage udpOther = [&] {
        for (const auto& page : vecPages) {
            if (page.strTable == strUdp && page.bLeaf && page.nPage != udpLeaf.nPage) return page;
        }
        return drtest::TablePage{};
    }();
    const drtest::TablePage tcpOther = [&] {
        for (const auto& page : vecPages) {
            if (page.strTable == strTcp && page.bLeaf && page.nPage != tcpLeaf.nPage) return page;
        }
        return drtest::TablePage{};
    }();
    const auto both = [](std::set<int64_t> set, const std::set<int64_t>& setMore) {
        set.insert(setMore.begin(), setMore.end());
        return set;
    };
    // The last leaf of one message table and a leaf of another at the same depth whose rowids
    // all come after that leaf's first: pointed at from the first leaf's place, the other leaf
    // lies within the key range there, and only its being reached by two trees tells it.
    const auto depthOf = [](const drtest::TablePage& page) {
        return std::count(page.strPath.begin(), page.strPath.end(), '/');
    };
    const auto leaves = [&] {
        std::map<std::string, drtest::TablePage> mapLast;
        for (const auto& page : vecPages) {
            if (page.bLeaf && page.strTable != testsupport::kTables[0] && page.strPath != "/") {
                mapLast[page.strTable] = page;
            }
        }
        for (const auto& [strTable, last] : mapLast) {
            for (const auto& page : vecPages) {
                if (page.bLeaf && page.strTable != strTable &&
                    page.strTable != testsupport::kTables[0] &&
                    page.nFirstRowid >= last.nFirstRowid && page.nLastRowid >= page.nFirstRowid &&
                    depthOf(page) == depthOf(last)) {
                    return std::make_pair(last, page);
                }
            }
        }
        ADD_FAILURE() << "no leaf of one table fits after the last leaf of another";
        return std::make_pair(drtest::TablePage{}, drtest::TablePage{});
    }();
    // (Named apart: a lambda cannot capture a structured binding.)
    const drtest::TablePage& lastOfOne = leaves.first;
    const drtest::TablePage& leafOfOther = leaves.second;
    // A page's parent; that of the last leaf names it in its right-most child pointer (at byte
    // 8 of the page).
    const auto parentOf = [&](const drtest::TablePage& page) {
        return drtest::PageAt(
            vecPages, page.strTable,
            page.strPath.substr(0, page.strPath.rfind('/', page.strPath.size() - 2) + 1));
    };
    const drtest::TablePage lastParent = parentOf(lastOfOne);

    struct DamageCase {
        const char* szWhat;
        std::string strCheckSays;  // in check's report
        std::string strFrom;
        std::function<void(const std::string&)> fnDamage;
        int nCheck, nExit;
        // The rows of strFrom that must be kept (with the tables not named whole); exact: those
        // and no others.
        std::map<std::string, std::set<int64_t>> mapKept;
        bool bExact;
    };
    const DamageCase kCases[] = {
        {"the root page of 记录_UDP输入 overwritten by a leaf page of 记录_TCP输入",
         "pages that no table reaches are not empty",
         strSmall,
         [&](const std::string& f) {
             drtest::WriteAt(f, offset(udpRoot), drtest::ReadAt(f, offset(tcpLeaf), nSmall));
         },
         1,
         1,
         {{strUdp, {}}},
         true},
        {"a child pointer of 记录_UDP输入 pointing at the root of 记录_TCP输入",
         "the root of 记录_TCP输入",
         strSmall,
         [&](const std::string& f) {
             drtest::WriteAt(f, nFirstCell, drtest::Be32(static_cast<uint32_t>(tcpRoot.nPage)));
         },
         1,
         1,
         {{strUdp, drtest::Reachable(vecPages, strUdp, {nFirstChild})}},
         true},
        // Each original sits where its parent's keys say it should and keeps its rows; each
        // copy holds rows its place does not give, and is not kept.
        {"two leaves of 记录_TCP输入 copied over two leaves of 记录_UDP输入",
         "holds the same bytes as page " + std::to_string(tcpOther.nPage),
         strSmall,
         [&](const std::string& f) {
             drtest::WriteAt(f, offset(udpLeaf), drtest::ReadAt(f, offset(tcpLeaf), nSmall));
             drtest::WriteAt(f, offset(udpOther), drtest::ReadAt(f, offset(tcpOther), nSmall));
         },
         1,
         1,
         {{strUdp, minus(allOf(strUdp), both(setLeaf, rowidsOn(udpOther)))}},
         true},
        // Only SQLite's check sees it: the file is rebuilt, with every row.
        {"the header's count of free pages one too many",
         "SQLite's integrity check: ",
         strSmall,
         [&](const std::string& f) {
             drtest::WriteAt(f, 36, drtest::Be32(drtest::Be32At(f, 36) + 1));
         },
         1,
         0,
         {},
         true},
        {"the last child pointer of a table pointing at a leaf of another table that fits there",
         "page " + std::to_string(leafOfOther.nPage) + " (a child of page " +
             std::to_string(lastParent.nPage) +
             ") is reached from another place as well, and its rows are not those its "
             "parent's keys give this place",
         strSmall,
         [&](const std::string& f) {
             drtest::WriteAt(f, offset(lastParent) + 8,
                             drtest::Be32(static_cast<uint32_t>(leafOfOther.nPage)));
         },
         1,
         1,
         {{lastOfOne.strTable, minus(allOf(lastOfOne.strTable), rowidsOn(lastOfOne))},
          {leafOfOther.strTable, allOf(leafOfOther.strTable)}},
         true},
        // Each is read in the other's place, where its rows go: every row is kept.
        {"two leaves of 记录_UDP输入 swapped, each outside the key range its parent gives",
         "out of order",
         strSmall,
         [&](const std::string& f) { swap(f, udpLeaf, udpOther); },
         1,
         0,
         {{strUdp, allOf(strUdp)}},
         true},
        {"the root page of 记录_UDP视景 swapped with a leaf page of 记录_UDP输入",
         "which fill the place of page " + std::to_string(udpLeaf.nPage) + " in " + strUdp +
             ", a page that does not fit there: the two were swapped",
         strSmall,
         [&](const std::string& f) { swap(f, viewRoot, udpLeaf); },
         1,
         1,
         {{strView, {}}, {strUdp, minus(allOf(strUdp), setLeaf)}},
         true},
        {"an interior page of 记录_UDP输入 swapped with a leaf below it",
         "whose leaves lie at depth",
         strSmall,
         [&](const std::string& f) { swap(f, udpInner, udpInnerLeaf); },
         1,
         1,
         {{strUdp, drtest::Reachable(vecPages, strUdp, {udpInner.nPage})}},
         true},
        {"one byte changed in a cell pointer of a leaf of 记录_UDP输入",
         "记录_UDP输入 row",
         strSmall,
         [&](const std::string& f) {
             const int64_t nAt = offset(udpLeaf) + 8 + 2 * 3 + 1;
             drtest::WriteAt(
                 f, nAt, std::string(1, static_cast<char>(drtest::ReadAt(f, nAt, 1)[0] ^ 0x05)));
         },
         1,
         1,
         {{strUdp, minus(allOf(strUdp), setLeaf)}},
         false},
        {"two cell pointers of a leaf of 记录_UDP输入 at one cell",
         "rows repeat the rowid",
         strSmall,
         [&](const std::string& f) {
             drtest::WriteAt(f, offset(udpLeaf) + 8 + 2 * 4,
                             drtest::ReadAt(f, offset(udpLeaf) + 8 + 2 * 3, 2));
         },
         1,
         1,
         {{strUdp, minus(allOf(strUdp), {udpLeaf.nFirstRowid + 4})}},
         true},
        {"a header that lies about the page size",
         "first page",
         strBig,
         [&](const std::string& f) { drtest::WriteAt(f, 16, std::string("\x7f\xf3", 2)); },
         1,
         0,
         {},
         true},
        {"its own hot journal of rows changed in place, without the first page",
         "a batch was being written",
         strSmall,
         [&](const std::string& f) { drtest::CutOffUpdate(f); },
         1,
         0,
         {},
         true},
        {"a sound file beside a journal of another recording's rows changed in place",
         "does not belong to it",
         strBig,
         [&](const std::string& f) {
             testsupport::TempDir dir("recover-foreign-update");
             const std::string strCut = dir.file("cut.db");
             fs::copy_file(strOther, strCut);
             drtest::CutOffUpdate(strCut);
             fs::copy_file(strCut + "-journal", f + "-journal");
         },
         1,
         0,
         {},
         true},
        {"the header's page size changed to 512",
         "the first page's cells fill one of 65536 bytes",
         strBig,
         [&](const std::string& f) { drtest::WriteAt(f, 16, std::string("\x02\x00", 2)); },
         1,
         0,
         {},
         true},
        {"the header's page size changed to 4096",
         "the first page's cells fill one of 65536 bytes",
         strBig,
         [&](const std::string& f) { drtest::WriteAt(f, 16, std::string("\x10\x00", 2)); },
         1,
         0,
         {},
         true},
        {"the header's page size changed to 32768",
         "the first page's cells fill one of 65536 bytes",
         strBig,
         [&](const std::string& f) { drtest::WriteAt(f, 16, std::string("\x80\x00", 2)); },
         1,
         0,
         {},
         true},
        {"one byte of a table's name in the list of tables",
         "the list of tables names it 记录_XCP输入",
         strSmall,
         [&](const std::string& f) {
             const size_t nAt = drtest::ReadAt(f, 0, nSmall).find("table" + strTcp);
             ASSERT_NE(nAt, std::string::npos);
             drtest::WriteAt(f, static_cast<int64_t>(nAt + 5 + std::string("记录_").size()), "X");
         },
         1,
         0,
         {},
         true},
        {"a sound file beside a hot journal made on another recording",
         "does not belong to it",
         strOther,
         [&](const std::string& f) {
             testsupport::TempDir dir("recover-foreign");
             const std::string strCut = dir.file("cut.db");
             fs::copy_file(strBig, strCut);
             drtest::CutOffWrite(strCut);
             fs::copy_file(strCut + "-journal", f + "-journal");
         },
         1,
         0,
         {},
         true},
        {"a sound file beside a journal with a valid header and garbage pages",
         "fails its checksum",
         strOther,
         [&](const std::string& f) {
             testsupport::TempDir dir("recover-garbage");
             const std::string strCut = dir.file("cut.db");
             fs::copy_file(strOther, strCut);
             drtest::CutOffWrite(strCut);
             fs::copy_file(strCut + "-journal", f + "-journal");
             const int64_t nSector = drtest::Be32At(f + "-journal", 20);
             drtest::Garbage(f + "-journal", nSector,
                             static_cast<int64_t>(fs::file_size(f + "-journal")) - nSector);
         },
         1,
         0,
         {},
         true},
        {"a journal of the file whose records pass their checksums but restore garbage",
         "has no sound place in the file's trees",
         strOther,
         [&](const std::string& f) {
             testsupport::TempDir dir("recover-misfit");
             const std::string strCut = dir.file("cut.db");
             fs::copy_file(strOther, strCut);
             drtest::CutOffWrite(strCut);
             const std::string strJournal = f + "-journal";
             fs::copy_file(strCut + "-journal", strJournal);
             // The first record of a page other than the first within the old size: garbage
             // for its bytes, and the checksum SQLite computes for them (the nonce and every
             // 200th byte from the end).
             const int64_t nSector = drtest::Be32At(strJournal, 20);
             const int64_t nPage = drtest::Be32At(strJournal, 24);
             const uint32_t nPages = drtest::Be32At(strJournal, 16);
             for (int64_t nAt = nSector;; nAt += nPage + 8) {
                 const uint32_t nNumber = drtest::Be32At(strJournal, nAt);
                 if (nNumber == 1 || nNumber > nPages) continue;
                 drtest::Garbage(strJournal, nAt + 4, nPage);
                 const std::string strData = drtest::ReadAt(strJournal, nAt + 4, nPage);
                 uint32_t nSum = drtest::Be32At(strJournal, 12);
                 for (int64_t i = nPage - 200; i > 0; i -= 200) {
                     nSum += static_cast<unsigned char>(strData[static_cast<size_t>(i)]);
                 }
                 drtest::WriteAt(strJournal, nAt + 4 + nPage, drtest::Be32(nSum));
                 break;
             }
         },
         1,
         0,
         {},
         true},
        {"the cell count of the last leaf of a table lowered by two",
         "do not fill it",
         strSmall,
         [&](const std::string& f) {
             const int64_t nAt = offset(lastLeaf) + 3;
             const uint32_t nCells = drtest::Be32At(f, nAt) >> 16;
             drtest::WriteAt(f, nAt, drtest::Be32(nCells - 2).substr(2));
         },
         1,
         1,
         {{lastLeaf.strTable,
           minus(allOf(lastLeaf.strTable), {lastLeaf.nLastRowid - 1, lastLeaf.nLastRowid})}},
         true},
        {"its own hot journal of a write cut off",
         "a batch was being written",
         strBig,
         [&](const std::string& f) { drtest::CutOffWrite(f); },
         1,
         0,
         {},
         true},
        {"a sparse file of 2 GB",
         ": sound",
         strBig,
         [&](const std::string& f) { fs::resize_file(f, uintmax_t{2} << 30); },
         0,
         0,
         {},
         true},
        {"a sparse file of 2 GB with a leaf of 记录_UDP输入 damaged",
         "记录_UDP输入 row",
         strSmall,
         [&](const std::string& f) {
             drtest::Garbage(f, offset(udpLeaf), nSmall);
             fs::resize_file(f, uintmax_t{2} << 30);
         },
         1,
         1,
         {{strUdp, minus(allOf(strUdp), setLeaf)}},
         true},
    };
    for (const DamageCase& damage : kCases) {
        SCOPED_TRACE(damage.szWhat);
        const Rows all = ReadRows(damage.strFrom);
        Case c(damage.strFrom);
        damage.fnDamage(c.strFile);
        const drtest::ToolRun check = RunTool({"check", c.strFile}, 60);
        EXPECT_EQ(check.nExit, damage.nCheck) << check.strOut << check.strErr;
        EXPECT_NE(check.strOut.find(damage.strCheckSays), std::string::npos) << check.strOut;
        const drtest::ToolRun run = c.Recover({"--json"});
        ASSERT_EQ(run.nExit, damage.nExit) << run.strOut << run.strErr;
        const auto doc = nlohmann::json::parse(run.strOut);
        const Rows got = ReadRows(c.strOut);
        ExpectTruthful(all, got, doc, run.nExit);
        Rows expected = all;
        for (const auto& [strTable, setKept] : damage.mapKept) {
            expected = Only(expected, strTable, setKept);
        }
        if (damage.bExact) {
            EXPECT_EQ(got, expected);
        } else {
            for (const auto& [strTable, mapRows] : expected) {
                for (const auto& [nRowid, strRow] : mapRows) {
                    ASSERT_EQ(got.at(strTable).count(nRowid), 1u)
                        << strTable << " rowid " << nRowid << " stands on an intact page";
                }
            }
        }
        // Holes stay holes, or the new file is compact.
        EXPECT_LE(AllocatedBytes(c.strOut), 2 * AllocatedBytes(damage.strFrom) + (1 << 20));
        EXPECT_EQ(RunTool({"check", c.strOut}).nExit, 0) << RunTool({"check", c.strOut}).strOut;
    }
}

// A relay records each message it forwards twice, as it comes in and as it goes out, in the
// same millisecond: two tables with the same rows, whose leaves hold the same bytes. SQLite
// calls it sound, and so must check; recover keeps every row of both tables.
TEST(RecoverTest, ARelaysRecordingWithTheSamePagesInTwoTablesIsSound) {
    Case c(drtest::BigRecordingSmallPages());
    {
        testsupport::ReadBack rw(c.strFile, SQLITE_OPEN_READWRITE);
        rw.exec(
            "delete from 记录_UDP输出; insert into 记录_UDP输出 (rowid, 存储时间, 命令号, "
            "记录日期, "
            "结构体数据) select rowid, * from 记录_UDP输入; vacuum;");
        ASSERT_EQ(rw.rows("pragma integrity_check")[0][0].strBytes, "ok");
    }
    // Pages with the same bytes, as many as the leaves of the table repeated.
    const std::string strBytes = drtest::FileBytes(c.strFile);
    const size_t nPage = static_cast<size_t>(drtest::PageSize(c.strFile));
    std::map<std::string, int> mapPages;
    for (size_t nAt = nPage; nAt + nPage <= strBytes.size(); nAt += nPage) {
        ++mapPages[strBytes.substr(nAt, nPage)];
    }
    const auto nTwins = std::count_if(mapPages.begin(), mapPages.end(),
                                      [](const auto& page) { return page.second == 2; });
    ASSERT_GE(nTwins, 10) << "too few pages with the same bytes to show anything";
    const drtest::ToolRun check = RunTool({"check", c.strFile});
    EXPECT_EQ(check.nExit, 0) << check.strOut;
    EXPECT_EQ(check.strOut, c.strFile + ": sound\n");
    const drtest::ToolRun run = c.Recover({"--json"});
    ASSERT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    EXPECT_EQ(ReadRows(c.strOut), ReadRows(c.strFile));
}

// Damage the page walk meets seldom, each in a small crafted file: what check finds, what
// recover keeps of 记录_UDP输入 (every row of the other tables) and how it counts the rest.
TEST(RecoverTest, RareDamageIsFoundAndEveryLostRowCounted) {
    const std::string& strSmall = drtest::BigRecordingSmallPages();
    const std::string strUdp = testsupport::kTables[2];
    const auto vecPages = drtest::PageMap(strSmall);
    const int64_t nPage = drtest::PageSize(strSmall);
    const drtest::TablePage udpLeaf = [&] {
        for (const auto& page : vecPages) {
            if (page.strTable == strUdp && page.bLeaf && page.nFirstRowid > 1 &&
                page.nLastRowid > page.nFirstRowid + 5) {
                return page;
            }
        }
        return drtest::TablePage{};
    }();
    ASSERT_GT(udpLeaf.nLastRowid, udpLeaf.nFirstRowid + 5);
    const int64_t nLeafAt = (udpLeaf.nPage - 1) * nPage;
    const int64_t nPages = static_cast<int64_t>(fs::file_size(strSmall)) / nPage;
    // A file made anew by SQLite with a table of its own at page 2 before the six, whose entry
    // in the list of tables is then taken out: page 2 is reached by nothing, and holds a row.
    const auto orphanAtPage2 = [&](const std::string& f) {
        fs::remove(f);
        testsupport::ReadBack rw(f, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        rw.exec("pragma page_size = 4096; create table t(x); insert into t values ('a row');");
        rw.exec("attach '" + strSmall + "' as src");
        for (const auto& row : rw.rows("select name, sql from src.sqlite_master order by rowid")) {
            rw.exec(row[1].strBytes);
            // In rowid order, so that each row gets its own rowid again.
            rw.exec("insert into main.\"" + row[0].strBytes + "\" select * from src.\"" +
                    row[0].strBytes + "\" order by rowid");
        }
        rw.exec(
            "detach src; pragma writable_schema = 1; delete from sqlite_master where name = 't'");
        ASSERT_EQ(rw.rows("select cast(rootpage as text) from sqlite_master order by rowid")[0][0]
                      .strBytes,
                  "3");
    };
    // Leaves of 记录_UDP输入 apart from each other, and the rowids on the first n of them: garbage
    // over each is a damaged range of its own.
    std::vector<drtest::TablePage> vecApart;
    for (const auto& page : vecPages) {
        if (page.strTable == strUdp && page.bLeaf &&
            (vecApart.empty() || page.nFirstRowid > vecApart.back().nLastRowid + 100)) {
            vecApart.push_back(page);
        }
    }
    ASSERT_GE(vecApart.size(), 3u);
    const auto garbageOver = [&](size_t n) {
        return [&, n](const std::string& f) {
            for (size_t i = 0; i < n; ++i)
                drtest::Garbage(f, (vecApart[i].nPage - 1) * nPage, nPage);
        };
    };
    const auto rowidsOf = [&](size_t n) {
        std::set<int64_t> set;
        for (size_t i = 0; i < n; ++i) {
            for (int64_t r = vecApart[i].nFirstRowid; r <= vecApart[i].nLastRowid; ++r)
                set.insert(r);
        }
        return set;
    };
    const struct {
        const char* szWhat;
        std::function<void(const std::string&)> fnDamage;
        std::string strCheckSays, strRecoverSays;
        std::set<int64_t> setLost;  // rowids of 记录_UDP输入 not kept
        int nCheck, nExit;
    } kCases[] = {
        {"two leaves apart overwritten: the line gives the first range and one more",
         garbageOver(2), strUdp + " row " + std::to_string(vecApart[1].nFirstRowid) + ": rows ",
         "; 1 more damaged range)", rowidsOf(2), 1, 1},
        {"three leaves apart overwritten: the first range and two more", garbageOver(3),
         strUdp + " row " + std::to_string(vecApart[2].nFirstRowid) + ": rows ",
         "; 2 more damaged ranges)", rowidsOf(3), 1, 1},
        {"two cell pointers of a leaf swapped: a rowid out of order inside the leaf",
         [&](const std::string& f) {
             const std::string strA = drtest::ReadAt(f, nLeafAt + 8 + 2 * 3, 2);
             const std::string strB = drtest::ReadAt(f, nLeafAt + 8 + 2 * 4, 2);
             drtest::WriteAt(f, nLeafAt + 8 + 2 * 3, strB);
             drtest::WriteAt(f, nLeafAt + 8 + 2 * 4, strA);
         },
         "rowid " + std::to_string(udpLeaf.nFirstRowid + 3) + " is out of order",
         "rowid " + std::to_string(udpLeaf.nFirstRowid + 3) +
             ": rowids missing between two rows kept",
         {udpLeaf.nFirstRowid + 3},
         1,
         1},
        {"a single rowid missing between two kept rows",
         [&](const std::string& f) {
             testsupport::ReadBack(f, SQLITE_OPEN_READWRITE)
                 .exec("delete from 记录_UDP输入 where rowid = " +
                       std::to_string(udpLeaf.nFirstRowid + 2));
         },
         ": sound",
         "         1  (rowid " + std::to_string(udpLeaf.nFirstRowid + 2) +
             ": rowids missing between two rows kept)",
         {udpLeaf.nFirstRowid + 2},
         0,
         1},
        {"an orphan page at page 2",
         orphanAtPage2,
         "1 pages that no table reaches are not empty; they hold 1 rows",
         "1 pages that no table reaches hold 1 rows",
         {},
         1,
         1},
        {"an orphan page right after a hole in a sparse file",
         [&](const std::string& f) {
             // 16 pages of hole, then a page of bytes that no tree reaches.
             drtest::WriteAt(f, (nPages + 16) * nPage,
                             std::string(static_cast<size_t>(nPage), '\x5a'));
             drtest::WriteAt(f, 28, drtest::Be32(static_cast<uint32_t>(nPages + 17)));
         },
         "1 pages that no table reaches are not empty; they hold 0 rows",
         "1 pages that no table reaches hold 0 rows",
         {},
         1,
         1},
        {"pages of 512 bytes, over which the longer rows go on to overflow pages",
         [&](const std::string& f) {
             testsupport::ReadBack(f, SQLITE_OPEN_READWRITE).exec("pragma page_size = 512; vacuum");
         },
         ": sound",
         "nothing lost",
         {},
         0,
         0},
    };
    const Rows all = ReadRows(strSmall);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        Case run(strSmall);
        c.fnDamage(run.strFile);
        const drtest::ToolRun check = RunTool({"check", run.strFile});
        EXPECT_EQ(check.nExit, c.nCheck) << check.strOut;
        EXPECT_NE(check.strOut.find(c.strCheckSays), std::string::npos) << check.strOut;
        const drtest::ToolRun recovered = run.Recover();
        EXPECT_EQ(recovered.nExit, c.nExit) << recovered.strOut << recovered.strErr;
        EXPECT_NE(recovered.strOut.find(c.strRecoverSays), std::string::npos) << recovered.strOut;
        Rows expected = all;
        for (const int64_t nRowid : c.setLost) expected[strUdp].erase(nRowid);
        EXPECT_EQ(ReadRows(run.strOut), expected);
    }
}

// The damages SQLite's own recovery was tried on: recover keeps at least the true rows it
// keeps, table by table, and no row of another table or another place.
TEST(RecoverTest, NeverFewerTrueRowsThanSQLitesOwnRecover) {
    const std::string& strSmall = drtest::BigRecordingSmallPages();
    const std::string& strBig = drtest::BigRecording().File();
    const auto vecPages = drtest::PageMap(strSmall);
    const int64_t nSmall = drtest::PageSize(strSmall);
    const std::string strTcp = testsupport::kTables[1], strUdp = testsupport::kTables[2];
    const drtest::TablePage udpRoot = drtest::PageAt(vecPages, strUdp, "/");
    const drtest::TablePage tcpLeaf = drtest::MiddleLeaf(vecPages, strTcp);
    const drtest::TablePage udpLeaf = drtest::MiddleLeaf(vecPages, strUdp);
    const drtest::TablePage tcpLast = [&] {
        drtest::TablePage last;
        for (const auto& page : vecPages) {
            if (page.strTable == strTcp && page.bLeaf) last = page;
        }
        return last;
    }();
    const drtest::TablePage udpOther = [&] {
        for (const auto& page : vecPages) {
            if (page.strTable == strUdp && page.bLeaf && page.nPage != udpLeaf.nPage) return page;
        }
        return drtest::TablePage{};
    }();
    // The same rows on pages of 512 bytes, where the longer ones go on over overflow pages.
    const testsupport::TempDir dirTiny("recover-tiny-pages");
    const std::string strTiny = dirTiny.file(fs::path(strSmall).filename().string());
    fs::copy_file(strSmall, strTiny);
    testsupport::ReadBack(strTiny, SQLITE_OPEN_READWRITE).exec("pragma page_size = 512; vacuum");
    const auto vecTiny = drtest::PageMap(strTiny);
    const drtest::TablePage tcpTinyRoot = drtest::PageAt(vecTiny, strTcp, "/");
    const drtest::TablePage udpOverflow = [&] {
        for (const auto& page : vecTiny) {
            if (page.strTable == strUdp && page.strPath.find('+') != std::string::npos) return page;
        }
        return drtest::TablePage{};
    }();
    ASSERT_NE(udpOverflow.nPage, 0) << "no overflow page of 记录_UDP输入";
    const auto offset = [&](int64_t nPage) { return (nPage - 1) * nSmall; };
    // The first cell of a page, which holds the pointer to its first child.
    const auto firstCell = [&](int64_t nPage) {
        return offset(nPage) + (drtest::Be32At(strSmall, offset(nPage) + 12) >> 16);
    };
    const uint32_t nFirstChild = drtest::Be32At(strSmall, firstCell(udpRoot.nPage));
    ASSERT_EQ(drtest::ReadAt(strSmall, offset(nFirstChild), 1), "\x05")
        << "the first child of the UDP input root is no interior page";
    const auto copy = [&](const std::string& f, int64_t nFrom, int64_t nTo) {
        drtest::WriteAt(f, offset(nTo), drtest::ReadAt(f, offset(nFrom), nSmall));
    };
    // A leaf below that first child, past its first: its rows begin after a gap in the child's
    // place. And the first leaf of the other table, whose rows from 1 lie in that place too.
    const auto nBelow = static_cast<int64_t>(drtest::Be32At(
        strSmall,
        offset(nFirstChild) + (drtest::Be32At(strSmall, offset(nFirstChild) + 14) >> 16)));
    ASSERT_EQ(drtest::ReadAt(strSmall, offset(nBelow), 1), "\x0d")
        << "the second child of page " << nFirstChild << " is no leaf";
    // The same one level over: the root's second child, and a leaf below it past its first,
    // whose rows begin after a gap in that child's place, which has a key before it.
    const auto child = [&](int64_t nPage, uint32_t i) {
        const int64_t nAt =
            i < (drtest::Be32At(strSmall, offset(nPage) + 1) & 0xFFFF)
                ? offset(nPage) + (drtest::Be32At(strSmall, offset(nPage) + 12 + 2 * i) >> 16)
                : offset(nPage) + 8;
        return static_cast<int64_t>(drtest::Be32At(strSmall, nAt));
    };
    const int64_t nSecondChild = child(udpRoot.nPage, 1), nSecondBelow = child(nSecondChild, 1);
    ASSERT_EQ(drtest::ReadAt(strSmall, offset(nSecondChild), 1), "\x05");
    ASSERT_EQ(drtest::ReadAt(strSmall, offset(nSecondBelow), 1), "\x0d");
    const drtest::TablePage tcpFirst = [&] {
        for (const auto& page : vecPages) {
            if (page.strTable == strTcp && page.bLeaf && page.nFirstRowid == 1) return page;
        }
        return drtest::TablePage{};
    }();
    ASSERT_NE(tcpFirst.nPage, 0) << "no first leaf of " << strTcp;
    const struct {
        const char* szWhat;
        std::string strFrom;
        std::function<void(const std::string&)> fnDamage;
    } kCases[] = {
        {"a table's root points to itself", strSmall,
         [&](const std::string& f) {
             drtest::WriteAt(f, firstCell(udpRoot.nPage),
                             drtest::Be32(static_cast<uint32_t>(udpRoot.nPage)));
         }},
        {"a root's first child points back to the root", strSmall,
         [&](const std::string& f) {
             drtest::WriteAt(f, firstCell(nFirstChild),
                             drtest::Be32(static_cast<uint32_t>(udpRoot.nPage)));
         }},
        {"one leaf copied over another leaf of the same table", strSmall,
         [&](const std::string& f) { copy(f, udpLeaf.nPage, udpOther.nPage); }},
        {"a leaf of another table copied over one leaf", strSmall,
         [&](const std::string& f) { copy(f, tcpLeaf.nPage, udpLeaf.nPage); }},
        {"a live leaf also listed on the free list", strSmall,
         [&](const std::string& f) {
             drtest::ListAsFree(f, {static_cast<uint32_t>(udpLeaf.nPage)});
         }},
        {"a table's root overwritten by another table's leaf", strSmall,
         [&](const std::string& f) { copy(f, tcpLeaf.nPage, udpRoot.nPage); }},
        // The list of tables names the root: the free list is wrong.
        {"a table's interior root also listed on the free list", strSmall,
         [&](const std::string& f) {
             drtest::ListAsFree(f, {static_cast<uint32_t>(udpRoot.nPage)});
         }},
        // Its rows begin after a gap in the last place of the other table: no row of it is kept
        // there.
        {"a table's last leaf swapped with another table's leaf of higher rowids", strSmall,
         [&](const std::string& f) {
             const std::string strLast = drtest::ReadAt(f, offset(tcpLast.nPage), nSmall);
             copy(f, udpLeaf.nPage, tcpLast.nPage);
             drtest::WriteAt(f, offset(udpLeaf.nPage), strLast);
         }},
        // Its pages below are then reached from the other table too, whose keys they do not fit.
        {"a root of three levels copied over another table's leaf", strSmall,
         [&](const std::string& f) { copy(f, udpRoot.nPage, tcpLeaf.nPage); }},
        // The copy, a leaf one level up, holds rows of its place; its original no tree reaches.
        {"a leaf copied over the interior page above it", strSmall,
         [&](const std::string& f) { copy(f, nBelow, nFirstChild); }},
        {"a leaf copied over the interior page above it, past the root's first child", strSmall,
         [&](const std::string& f) { copy(f, nSecondBelow, nSecondChild); }},
        // A copy whose original is gone, or still in the other table's tree: no row of it is
        // kept, though a page no tree reaches holds its bytes in the second.
        {"another table's leaf copied over an interior page, its original zeroed", strSmall,
         [&](const std::string& f) {
             copy(f, tcpFirst.nPage, nFirstChild);
             drtest::WriteAt(f, offset(tcpFirst.nPage),
                             std::string(static_cast<size_t>(nSmall), '\0'));
         }},
        {"another table's leaf copied over an interior page and over a leaf below it", strSmall,
         [&](const std::string& f) {
             copy(f, tcpFirst.nPage, nFirstChild);
             copy(f, tcpFirst.nPage, nBelow);
         }},
        // A b-tree page is not found there; the row whose payload goes on there is whole.
        {"a child pointer at another table's overflow page", strTiny,
         [&](const std::string& f) {
             drtest::WriteAt(f, (tcpTinyRoot.nPage - 1) * 512 + 8,
                             drtest::Be32(static_cast<uint32_t>(udpOverflow.nPage)));
         }},
        {"the header's page size changed", strBig,
         [&](const std::string& f) { drtest::WriteAt(f, 16, std::string("\x10\x00", 2)); }},
        {"a hot journal of rows changed in place, without the first page", strSmall,
         [&](const std::string& f) { drtest::CutOffUpdate(f); }},
        {"one byte of a table's name in the list of tables", strSmall,
         [&](const std::string& f) {
             const size_t nAt = drtest::ReadAt(f, 0, nSmall).find("table" + strTcp);
             ASSERT_NE(nAt, std::string::npos);
             drtest::WriteAt(f, static_cast<int64_t>(nAt + 5 + std::string("记录_").size()), "X");
         }},
    };
    for (const auto& damage : kCases) {
        SCOPED_TRACE(damage.szWhat);
        const Rows all = ReadRows(damage.strFrom);
        Case c(damage.strFrom);
        damage.fnDamage(c.strFile);
        const drtest::ToolRun run = c.Recover();
        ASSERT_TRUE(run.strErr.empty()) << run.strErr;
        const auto ours = drtest::TrueAndForeign(all, ReadRows(c.strOut));
        // The shell plays a hot journal back onto the file it opens: it runs last.
        const auto theirs = drtest::TrueAndForeign(
            all, drtest::SqliteRecover(c.strFile, c.dirOut.file("sqlite.db")));
        for (const auto& [strTable, counts] : ours) {
            SCOPED_TRACE(strTable);
            EXPECT_GE(counts.first, theirs.at(strTable).first) << run.strOut;
            EXPECT_EQ(counts.second, 0) << "rows kept that the table never held";
        }
    }
}

// A header whose page size is not the file's, larger or smaller: check names that alone (the
// file is not cut short, whatever the header's size makes of its page count), and recover
// reads every row with the size the first page's cells give.
TEST(RecoverTest, AHeaderPageSizeOtherThanTheFilesIsFoundLargerOrSmaller) {
    const std::string& strSmall = drtest::BigRecordingSmallPages();
    const Rows all = ReadRows(strSmall);
    for (const uint32_t nSize : {8192u, 65536u, 1024u, 512u}) {
        SCOPED_TRACE(nSize);
        Case c(strSmall);
        drtest::WriteAt(c.strFile, 16,
                        nSize == 65536 ? std::string("\x00\x01", 2)
                                       : std::string{static_cast<char>(nSize >> 8), '\0'});
        const drtool::Verdict verdict = drtool::CheckRecording(c.strFile);
        ASSERT_EQ(verdict.vecFindings.size(), 1u) << verdict.vecFindings.back().strText;
        EXPECT_EQ(verdict.vecFindings[0].strText,
                  "the header gives pages of " + std::to_string(nSize) +
                      " bytes, but the first page's cells fill one of 4096 bytes; the file is "
                      "read with pages of that size");
        const drtest::ToolRun run = c.Recover();
        EXPECT_EQ(run.nExit, 0) << run.strOut << run.strErr;
        EXPECT_EQ(ReadRows(c.strOut), all);
    }
}

// A sound recording at a path longer than SQLite's limit: opened as the rest of drtool opens
// such a file.
TEST(RecoverTest, ASoundRecordingAtALongPathIsSoundAndComesBackWhole) {
    const testsupport::TempDir dir("recover-long");
    fs::path deep = dir.path();
    for (int i = 0; i < 6; ++i) deep /= std::string(100, static_cast<char>('a' + i));
    fs::create_directories(deep);
    const std::string strFile =
        (deep / fs::path(drtest::BigRecording().File()).filename()).string();
    ASSERT_GT(strFile.size(), 600u);
    fs::copy_file(drtest::BigRecording().File(), strFile);
    const drtest::ToolRun check = RunTool({"check", strFile});
    EXPECT_EQ(check.nExit, 0) << check.strOut;
    EXPECT_EQ(check.strOut, strFile + ": sound\n");
    const std::string strOut = dir.file("whole.db");
    const drtest::ToolRun run = RunTool({"recover", strFile, "-o", strOut});
    EXPECT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    EXPECT_EQ(ReadRows(strOut), ReadRows(drtest::BigRecording().File()));
}

// Random page-level mutants of a recording, one to three changes each, as the fuzz target
// makes them (fixed seeds): check and recover end, and what recover keeps and counts is true
// against the original, table by table. What longer runs of it found is in the table of
// damage above (a root swapped with another table's leaf, an interior page with its leaf).
TEST(RecoverTest, RandomPageMutantsKeepOnlyTheirTablesRowsAndCountTheRest) {
    const std::string& strFrom = drtest::BigRecordingSmallPages();
    const Rows all = ReadRows(strFrom);
    const std::string strOriginal = drtest::FileBytes(strFrom);
    testsupport::TempDir dir("recover-mutants");
    int nLost = 0, nWhole = 0;
    for (unsigned nSeed = 1; nSeed <= 40; ++nSeed) {
        SCOPED_TRACE("seed " + std::to_string(nSeed));
        std::minstd_rand random(nSeed);
        std::string strBytes = strOriginal;
        auto* pData = reinterpret_cast<uint8_t*>(strBytes.data());
        size_t nSize = strBytes.size();
        for (unsigned i = 0, n = 1 + nSeed % 3; i < n; ++i) {
            nSize = pagemutants::Mutate(pData, nSize, random, [&](uint8_t* p, size_t nBytes) {
                p[random() % nBytes] ^= static_cast<uint8_t>(1 + random() % 255);
            });
        }
        strBytes.resize(nSize);
        const std::string strFile = dir.file(fs::path(strFrom).filename().string());
        const std::string strOut = dir.file("recovered.db");
        std::ofstream(strFile, std::ios::binary | std::ios::trunc) << strBytes;
        (void)drtool::CheckRecording(strFile);
        try {
            const drtool::Recovery recovery = drtool::RecoverRecording(strFile, strOut);
            std::ostringstream json;
            drtool::WriteRecoveryJson(recovery, json);
            const int nExit = recovery.Lost() ? 1 : 0;
            ExpectTruthful(all, ReadRows(strOut), nlohmann::json::parse(json.str()), nExit, true);
            (nExit == 0 ? nWhole : nLost) += 1;
        } catch (const drtool::Error& e) {
            // Refused with its reason: nothing of a recording could be read.
            EXPECT_FALSE(fs::exists(strOut)) << e.what();
        }
        fs::remove(strOut);
    }
    std::cout << nWhole << " mutants lost nothing, " << nLost << " lost rows\n";
}

// The input and the files SQLite keeps beside it, however OUT names them: absolute, bare from
// the input's folder, relative, through a link to the folder; and an input named through a
// link, whose files SQLite keeps beside the file it points at.
TEST(RecoverTest, RefusesToWriteOverItsInputOrBesideIt) {
    const drtest::Recorded& rec = drtest::BigRecording();
    Case c(rec.File());
    const std::string strName = fs::path(c.strFile).filename().string();
    testsupport::TempDir dirLinks("recover-links");
    fs::create_directory_symlink(c.dirIn.path(), dirLinks.file("folder"));
    fs::create_symlink(c.strFile, dirLinks.file("link.db"));
    const auto before = Sums(c.dirIn.path());
    const fs::path cwd = fs::current_path();
    fs::current_path(c.dirIn.path());
    const struct {
        std::string strIn, strOut;
    } kCases[] = {
        {c.strFile, c.strFile},
        {c.strFile, c.strFile + "-journal"},
        {strName, strName + "-journal"},
        {strName, "./" + strName + "-wal"},
        {strName, "../" + c.dirIn.path().filename().string() + "/" + strName + "-shm"},
        {c.strFile, dirLinks.file("folder") + "/" + strName + "-journal"},
        {dirLinks.file("link.db"), c.strFile + "-journal"},
        {dirLinks.file("link.db"), dirLinks.file("link.db")},
    };
    for (const auto& [strIn, strOut] : kCases) {
        const drtest::ToolRun run = RunTool({"recover", strIn, "-o", strOut});
        EXPECT_EQ(run.nExit, 2) << strIn << " -o " << strOut << ": " << run.strOut;
        EXPECT_EQ(run.strErr.rfind("drtool: ", 0), 0u) << run.strErr;
    }
    fs::current_path(cwd);
    EXPECT_EQ(Sums(c.dirIn.path()), before);
    // A journal beside the input (empty, so not hot), named by a hard link elsewhere.
    std::ofstream(c.strFile + "-journal").flush();
    fs::create_hard_link(c.strFile + "-journal", dirLinks.file("other-name"));
    const drtest::ToolRun hard = RunTool({"recover", c.strFile, "-o", dirLinks.file("other-name")});
    EXPECT_EQ(hard.nExit, 2) << hard.strOut;
    EXPECT_EQ(fs::file_size(c.strFile + "-journal"), 0u);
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

// What recover says of the training row it built, for each way the numbers and the times are
// found: one sentence, each part with what it came from.
TEST(RecoverTest, SaysHowItBuiltAMissingTrainingRow) {
    const struct {
        const char* szName;
        bool bMessages;
        const char* szNote;
    } cases[] = {
        {"7-3-220000000.db", true,
         "the file holds no training row; one was built from the file name (training 7, course "
         "3), its start and end from the first and last message stamps (2026-12-22 00:00:01.000 "
         "and 2026-12-22 00:00:02.500)"},
        {"copy.db", true,
         "the file holds no training row; one was built with training and course 0 (the file "
         "name is not the recorder's), its start and end from the first and last message stamps "
         "(2026-12-22 00:00:01.000 and 2026-12-22 00:00:02.500)"},
        {"copy-empty.db", false,
         "the file holds no training row; one was built with training and course 0 (the file "
         "name is not the recorder's); the file holds no message either, so its start and end "
         "are the time the file was last written"},
    };
    testsupport::TempDir dir("recover-built");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string strFile = dir.file(c.szName);
        {
            drtest::WrittenRecording rec(strFile, 7, 3, 20261222, 0, 60000);
            if (c.bMessages) {
                rec.Add(2, 1000, std::string("\x01\x20", 2) + std::string(40, 'a'));
                rec.Add(4, 2500, std::string("\x02\x40", 2) + std::string(40, 'b'));
            }
        }
        testsupport::ReadBack(strFile, SQLITE_OPEN_READWRITE).exec("delete from 记录_训练数据");
        Case rc(strFile);
        const drtest::ToolRun run = rc.Recover({"--json"});
        EXPECT_EQ(run.nExit, 0) << run.strErr;
        const nlohmann::json doc = nlohmann::json::parse(run.strOut);
        EXPECT_EQ(doc["notes"], nlohmann::json::array({c.szNote})) << run.strOut;
    }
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

namespace {

// A training row rebuilt for a file whose messages cross midnight. Its stamps, worked out by
// hand: the first is 20261222 86395000 (23:59:55.000), the last 20261223 20000
// (00:00:20.000), though the first day's 86399999 is the largest time of day. The row takes
// the training and course from the name "7-3-86370.db" and each end's own date.
TEST(RecoverTest, ARebuiltTrainingRowOverMidnightTakesEachEndsDate) {
    testsupport::TempDir dirIn("recover-in"), dirOut("recover-out");
    const std::string strFile = dirIn.file("7-3-86370.db"), strOut = dirOut.file("rebuilt.db");
    {
        drtest::WrittenRecording rec(strFile, 7, 3, 20261222, 86370000, 20000);
        rec.Add(1, 86395000, drtest::Stored("before"));
        rec.Add(3, 86399999, drtest::Stored("last of the day"));
        rec.Add(2, 1, drtest::Stored("after"));
        rec.Add(5, 20000, drtest::Stored("last"));
    }
    {
        testsupport::ReadBack rb(strFile, SQLITE_OPEN_READWRITE);
        rb.exec("delete from 记录_训练数据");
        for (const char* szTable : {"记录_UDP输入", "记录_UDP视景"}) {
            rb.exec(std::string("update ") + szTable + " set 记录日期 = 20261223");
        }
    }
    const drtest::ToolRun run = RunTool({"recover", strFile, "-o", strOut});
    ASSERT_EQ(run.nExit, 0) << run.strOut << run.strErr;
    testsupport::ReadBack rb(strOut);
    const auto vecRow =
        rb.rows("select 训练号, 课程号, 开始日期, 开始时间, 结束日期, 结束时间 from 记录_训练数据");
    ASSERT_EQ(vecRow.size(), 1u);
    const int64_t arrWant[] = {7, 3, 20261222, 86395000, 20261223, 20000};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(vecRow[0][i].nInt, arrWant[i]) << "column " << i;
    EXPECT_EQ(RunTool({"check", strOut}).nExit, 0);
}

}  // namespace

namespace {

// The one atomic output: the target has its old bytes or all the new ones, never a part, and
// the mode of what it replaces (the umask's for a new file); nothing else is left beside it.
TEST(AtomicFile, IsSeenWholeOrNotAtAllWithTheModeOfWhatItReplaces) {
    const testsupport::TempDir dir("drtool-atomic");
    const mode_t nMask = umask(022);
    struct Restore {
        mode_t nMask;
        ~Restore() { umask(nMask); }
    } restore{nMask};
    const auto entries = [&] {
        std::vector<std::string> vec;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            vec.push_back(entry.path().filename().string());
        }
        return vec;
    };
    const auto mode = [](const std::string& str) {
        return static_cast<int>(fs::status(str).permissions() & fs::perms::mask);
    };
    const struct {
        const char* szCase;
        int nOldMode;  // 0: no file there before
        bool bCommit;
        int nMode;
        const char* szAfter;
    } cases[] = {
        {"a new file", 0, true, 0644, "new"},
        {"a file replaced", 0640, true, 0640, "new"},
        {"a file replaced, read-only", 0444, true, 0444, "new"},
        {"abandoned over a file", 0600, false, 0600, "old"},
        {"abandoned, nothing there", 0, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        const std::string strTarget = dir.file("out.db");
        fs::remove(strTarget);
        if (c.nOldMode != 0) {
            std::ofstream(strTarget) << "old";
            fs::permissions(strTarget, static_cast<fs::perms>(c.nOldMode));
        }
        {
            drtool::AtomicFile file(strTarget);
            EXPECT_EQ(fs::path(file.Path()).parent_path(), dir.path());
            std::ofstream(file.Path()) << "new";
            // Until it is committed the target is as it was.
            EXPECT_TRUE(c.nOldMode == 0 ? !fs::exists(strTarget)
                                        : drtest::Slurp(strTarget) == "old");
            if (c.bCommit) file.Commit();
        }
        if (c.szAfter == nullptr) {
            EXPECT_TRUE(entries().empty());
            continue;
        }
        EXPECT_EQ(entries(), std::vector<std::string>{"out.db"});
        EXPECT_EQ(drtest::Slurp(strTarget), c.szAfter);
        EXPECT_EQ(mode(strTarget), c.nMode);
    }
    // A folder that is not there: nothing is made, and the reason is given.
    const std::string strNowhere = dir.file("none/out.db");
    try {
        drtool::AtomicFile file(strNowhere);
        ADD_FAILURE() << "made beside a missing folder";
    } catch (const drtool::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot write " + strNowhere + ": No such file or directory");
    }
}

}  // namespace
