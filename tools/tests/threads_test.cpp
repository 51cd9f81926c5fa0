// check and recover read a file's trees and tables on threads of their own, beside SQLite's own
// check: the verdicts and the rows they keep are those that SQLite's map of the pages gives.
// This is also the test that ThreadSanitizer runs on drtool's reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "damaged_fixture.h"
#include "read/check.h"
#include "write/recovered_file.h"
#include "write/rows.h"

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

// An export reads the rows while SQLite's quick_check of the open goes on beside it, on a
// connection of its own: the rows are those of an open that waits for the check, and on a
// damaged file the verdict is the same error, whatever the reading met first.
TEST(ReadingThreads, AnExportBesideTheOpensCheckWritesWhatItWouldAndTheCheckHasTheLastWord) {
    const drtest::Recorded& rec = drtest::BigRecording();
    const auto vecPages = drtest::PageMap(rec.File());
    const int64_t nPageSize = drtest::PageSize(rec.File());
    testsupport::TempDir dir("threads-beside");
    const std::string strBad = dir.file("bad.db");
    fs::copy_file(rec.File(), strBad);
    const drtest::TablePage leaf = drtest::MiddleLeaf(vecPages, testsupport::kTables[2]);
    drtest::Garbage(strBad, (leaf.nPage - 1) * nPageSize, nPageSize);

    drtool::OpenOptions beside;
    beside.bCheckBeside = true;
    // What an export gives: its text, or the error that ends it.
    const auto exported = [](const std::string& strPath, const drtool::OpenOptions& options) {
        try {
            drtool::Recording recording(strPath, options);
            std::ostringstream out;
            try {
                drtool::WriteExport(recording, {}, drtool::ExportFormat::JsonLines, out);
            } catch (const drtool::Error&) {
                recording.AwaitCheck();
                throw;
            }
            recording.AwaitCheck();
            return out.str();
        } catch (const drtool::Error& e) {
            return "error: " + std::string(e.what());
        }
    };
    const std::string strSound = exported(rec.File(), {});
    EXPECT_EQ(static_cast<size_t>(std::count(strSound.begin(), strSound.end(), '\n')),
              rec.SentMessages().size());
    EXPECT_EQ(exported(rec.File(), beside), strSound);
    const std::string strDamaged = exported(strBad, {});
    EXPECT_EQ(strDamaged.rfind("error: " + strBad + ": damaged", 0), 0u) << strDamaged;
    EXPECT_EQ(exported(strBad, beside), strDamaged);
    // Asked again, the check says the same.
    drtool::Recording again(strBad, beside);
    EXPECT_THROW(again.AwaitCheck(), drtool::Error);
    EXPECT_THROW(again.AwaitCheck(), drtool::Error);
}

}  // namespace
