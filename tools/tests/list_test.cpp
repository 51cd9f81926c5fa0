// drtool list on folders of recordings that the recorder itself records.
#include "write/list.h"
#include "read/listing.h"

#include <gtest/gtest.h>

#include "exported_fixture.h"

using namespace drtest;

namespace {

TEST(List, ShowsEveryRecordingOfAFolderAndWhichCannotBeRead) {
    const Recorded first(Mixed(12), 0);
    const Recorded second(Mixed(5), 0);
    testsupport::TempDir dir("drtool-list");
    std::filesystem::copy_file(second.File(),
                               dir.path() / std::filesystem::path(second.File()).filename());
    std::filesystem::copy_file(first.File(),
                               dir.path() / std::filesystem::path(first.File()).filename());
    std::ofstream(dir.file("broken.db")) << "not a database\n";
    std::ofstream(dir.file("notes.txt")) << "ignored\n";

    const std::vector<drtool::ListedFile> vecFiles = drtool::ListFolder(dir.path().string());
    std::ostringstream out;
    EXPECT_EQ(drtool::WriteList(vecFiles, dir.path().string(), {}, out, false), 1);
    const auto vecLines = Lines(out.str());
    ASSERT_EQ(vecLines.size(), 4u) << out.str();
    EXPECT_EQ(vecLines[0].rfind("FILE", 0), 0u);
    // In the order of their start; each with its numbers and message count.
    for (const auto& [nLine, pTraining] : {std::pair{1, &first}, std::pair{2, &second}}) {
        const std::string& strLine = vecLines[static_cast<size_t>(nLine)];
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

    testsupport::TempDir empty("drtool-empty");
    std::ostringstream none;
    EXPECT_EQ(drtool::WriteList(drtool::ListFolder(empty.path().string()), empty.path().string(),
                                {}, none, false),
              0);
    EXPECT_NE(none.str().find("no recordings"), std::string::npos);
    EXPECT_THROW(drtool::ListFolder(empty.file("missing")), drtool::Error);
}

}  // namespace
