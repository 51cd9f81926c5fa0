// check and recover read a file's trees and tables on threads of their own, beside SQLite's own
// check: the verdicts and the rows they keep are those that SQLite's map of the pages gives.
// This is also the test that ThreadSanitizer runs on drtool's reading.
#include <gtest/gtest.h>

#include <filesystem>

#include "damaged_fixture.h"
#include "read/check.h"
#include "write/recovered_file.h"

namespace {

namespace fs = std::filesystem;
using drtest::Rows;

TEST(ReadingThreads, CheckAndRecoverKeepWhatThePagesHoldWhileTheyReadTablesAtOnce) {
    const drtest::Recorded& rec = drtest::BigRecording();
    const Rows all = drtest::ReadRows(rec.File());
    const auto vecPages = drtest::PageMap(rec.File());
    const int64_t nPageSize = drtest::PageSize(rec.File());
    testsupport::TempDir dir("threads");

    const std::string strSound = dir.file("sound.db");
    fs::copy_file(rec.File(), strSound);
    const drtool::Verdict sound = drtool::CheckRecording(strSound);
    EXPECT_TRUE(sound.Sound()) << sound.vecFindings.front().strText;
    const drtool::Recovery whole = drtool::RecoverRecording(strSound, dir.file("whole.db"));
    EXPECT_FALSE(whole.Lost());
    EXPECT_EQ(drtest::ReadRows(dir.file("whole.db")), all);

    // Garbage over a leaf in the middle of two tables, so that two tables' readings both meet
    // damage while the others and SQLite's check go on.
    const std::string strBad = dir.file("bad.db");
    fs::copy_file(rec.File(), strBad);
    std::map<std::string, std::set<int64_t>> mapBad;
    for (const char* szTable : {testsupport::kTables[1], testsupport::kTables[3]}) {
        const drtest::TablePage leaf = drtest::MiddleLeaf(vecPages, szTable);
        drtest::Garbage(strBad, (leaf.nPage - 1) * nPageSize, nPageSize);
        mapBad[szTable].insert(leaf.nPage);
    }
    EXPECT_FALSE(drtool::CheckRecording(strBad).Sound());
    const drtool::Recovery part = drtool::RecoverRecording(strBad, dir.file("part.db"));
    EXPECT_TRUE(part.Lost());
    const Rows got = drtest::ReadRows(dir.file("part.db"));
    for (const char* szTable : testsupport::kTables) {
        std::map<int64_t, std::string> mapWant;
        for (const int64_t nRowid : drtest::Reachable(vecPages, szTable, mapBad[szTable]))
            mapWant[nRowid] = all.at(szTable).at(nRowid);
        EXPECT_EQ(got.at(szTable), mapWant) << szTable;
    }
}

}  // namespace
