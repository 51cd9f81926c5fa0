// drtool list on folders of recordings that the recorder itself records.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "exported_fixture.h"
#include "read/listing.h"
#include "write/list.h"

using namespace drtest;

namespace {

// Two recordings, a broken database and a text file go into one folder. A single listing of it is
// written as a table and as JSON, then the folder is listed again with date limits; an empty and a
// missing folder come last.
TEST(List, ShowsEveryRecordingOfAFolderAndWhichCannotBeRead) {
    const Recorded first(Mixed(12), 0);
    const Recorded second(Mixed(5), 0);
    testsupport::TempDir dir("drtool-list");
    // The later recording is copied in first, so the order expected below is not the order of
    // copying.
    std::filesystem::copy_file(second.File(),
                               dir.path() / std::filesystem::path(second.File()).filename());
    std::filesystem::copy_file(first.File(),
                               dir.path() / std::filesystem::path(first.File()).filename());
    // The unnamed stream closes at the end of its statement, so the bytes are in the file before
    // the folder is listed.
    std::ofstream(dir.file("broken.db")) << "not a database\n";
    std::ofstream(dir.file("notes.txt")) << "ignored\n";

    const std::vector<drtool::ListedFile> vecFiles = drtool::ListFolder(dir.path().string());
    std::ostringstream out;
    // One unreadable file makes the result 1, yet the rows of the readable ones are still written.
    EXPECT_EQ(drtool::WriteList(vecFiles, dir.path().string(), {}, out, false), 1);
    const auto vecLines = Lines(out.str());
    // A heading, two recordings and the broken file make four; notes.txt gets no line. The test
    // must stop here on another count, as the lines are indexed below.
    ASSERT_EQ(vecLines.size(), 4u) << out.str();
    EXPECT_EQ(vecLines[0].rfind("FILE", 0), 0u);
    // In the order of their start; each with its numbers and message count.
    for (const auto& [nLine, pTraining] : {std::pair{1, &first}, std::pair{2, &second}}) {
        const std::string& strLine = vecLines[static_cast<size_t>(nLine)];
        // Splitting at runs of whitespace makes the padding of columns irrelevant, but a cell with
        // a space in it would count as two.
        const auto vecCells = [&] {
            std::vector<std::string> vec;
            std::stringstream ss(strLine);
            for (std::string str; ss >> str;) vec.push_back(str);
            return vec;
        }();
        ASSERT_EQ(vecCells.size(), 14u) << vecLines[static_cast<size_t>(nLine)];
        EXPECT_EQ(vecCells[0], std::filesystem::path(pTraining->File()).filename().string());
        EXPECT_EQ(vecCells[1], std::to_string(pTraining->TrainNo()));
        EXPECT_EQ(vecCells[2], std::to_string(Recorded::kCourse));
        EXPECT_EQ(vecCells[8], std::to_string(pTraining->SentMessages().size()));
    }
    EXPECT_NE(vecLines[3].find("broken.db"), std::string::npos);
    EXPECT_NE(vecLines[3].find("not an SQLite database"), std::string::npos) << vecLines[3];

    // The same as JSON: a finished training has its end stored and no writer.
    std::ostringstream json;
    EXPECT_EQ(drtool::WriteList(vecFiles, dir.path().string(), {}, json, true), 1);
    const nlohmann::json doc = nlohmann::json::parse(json.str());
    // JSON has no heading, so each entry's index is one less than its line in the table: the
    // broken file is 2 here, 3 there.
    ASSERT_EQ(doc.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(doc[i]["end_stored"], true) << doc[i];
        EXPECT_EQ(doc[i]["being_written"], false) << doc[i];
        EXPECT_EQ(doc[i]["exact_schema"], true) << doc[i];
    }
    EXPECT_EQ(doc[2]["file"], "broken.db");

    // --since takes the trainings that started on its date or later.
    const drtool::ListedFile& later = vecFiles[1];
    drtool::ListFilter since;
    since.nSinceDate = later.row.nStartDate;
    const std::vector<drtool::ListedFile> vecSince = drtool::ListFolder(dir.path().string(), since);
    // Looked up by name, not by count: the first recording stays in the list too if both started
    // on the same date.
    EXPECT_TRUE(std::any_of(vecSince.begin(), vecSince.end(), [&](const drtool::ListedFile& file) {
        return file.strName == later.strName;
    }));
    // The second entry has the latest start, so a limit one above its date shuts out both
    // recordings.
    since.nSinceDate = later.row.nStartDate + 1;
    const std::vector<drtool::ListedFile> vecAfter = drtool::ListFolder(dir.path().string(), since);
    ASSERT_EQ(vecAfter.size(), 1u);  // the broken file, which no filter leaves out
    EXPECT_EQ(vecAfter[0].strName, "broken.db");

    testsupport::TempDir empty("drtool-empty");
    std::ostringstream none;
    // Finding nothing is no failure and gives 0, whereas a folder that does not exist throws.
    EXPECT_EQ(drtool::WriteList(drtool::ListFolder(empty.path().string()), empty.path().string(),
                                {}, none, false),
              0);
    EXPECT_NE(none.str().find("no recordings"), std::string::npos);
    EXPECT_THROW(drtool::ListFolder(empty.file("missing")), drtool::Error);
}

}  // namespace
