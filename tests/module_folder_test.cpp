// Where a host's recordings land: beside the library it loaded, whatever name it loaded it by,
// whatever folder it moves to afterwards, and however long the library's folder path is. Each
// case loads a copy of the recorder in a child process of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "library_copy.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::ReadBack;

namespace {

constexpr int kTrain = 31, kCourse = 2, kMessages = 40;

void CopyLibraries(const fs::path& folder) {
    testsupport::CopyLibraries(DATA_RECORD_LIB_DIR, folder);
}

// In the child: loads the library by szName, moves to szMoveTo when given, records one
// training of kMessages messages through the exported interface. The exit status says
// which step failed.
int RecordOneTraining(const char* szName, const char* szMoveTo) {
    void* pLib = dlopen(szName, RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 10;
    }
    if (szMoveTo != nullptr && chdir(szMoveTo) != 0) return 11;
    auto Start_Work = reinterpret_cast<void (*)()>(dlsym(pLib, "_ZN12CData_Record10Start_WorkEv"));
    auto Stop_Work = reinterpret_cast<void (*)()>(dlsym(pLib, "_ZN12CData_Record9Stop_WorkEv"));
    auto Switch =
        reinterpret_cast<void (*)(bool)>(dlsym(pLib, "_ZN12CData_Record21Set_DataRecord_SwitchEb"));
    auto Start = reinterpret_cast<void (*)(int, int, int)>(
        dlsym(pLib, "_ZN12CData_Record12Start_RecordEiii"));
    auto Stop = reinterpret_cast<void (*)(int, int, int)>(
        dlsym(pLib, "_ZN12CData_Record11Stop_RecordEiii"));
    auto Record = reinterpret_cast<void (*)(const unsigned char*, int, int)>(
        dlsym(pLib, "_ZN12CData_Record11Record_DataEPKhii"));
    if (!Start_Work || !Stop_Work || !Switch || !Start || !Stop || !Record) return 12;
    Start_Work();
    Switch(true);
    Start(kTrain, kCourse, 0);
    for (int i = 0; i < kMessages; ++i) {
        unsigned char byMsg[64] = {0x01, 0x20};
        std::memcpy(byMsg + 2, &i, sizeof i);
        Record(byMsg, 16, 2);
    }
    Stop(kTrain, 0, 0);
    Stop_Work();
    return 0;
}

std::vector<fs::path> TrainingFilesIn(const fs::path& folder) {
    std::vector<fs::path> vec;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / "Record_Data", ec)) {
        const std::string strName = entry.path().filename().string();
        if (strName.rfind(std::to_string(kTrain) + "-", 0) == 0 &&
            entry.path().extension() == ".db")
            vec.push_back(entry.path());
    }
    return vec;
}

// Messages in the training's one file in folder/Record_Data/, read from a copy under a short
// name: SQLite itself takes no path longer than 512 bytes.
int64_t MessagesIn(const fs::path& folder, const testsupport::TempDir& dir) {
    const auto vecFiles = TrainingFilesIn(folder);
    EXPECT_EQ(vecFiles.size(), 1u) << folder;
    if (vecFiles.size() != 1) return -1;
    const std::string strCopy = dir.file("read.db");
    fs::copy_file(vecFiles[0], strCopy, fs::copy_options::overwrite_existing);
    ReadBack rb(strCopy);
    EXPECT_EQ(rb.scalar("select 训练号 from 记录_训练数据"), kTrain);
    return rb.scalar("select count(*) from 记录_UDP输入");
}

fs::path ExecutableFolder() {
    return fs::canonical("/proc/self/exe").parent_path();
}

// A relative name, then a move to another folder: one without the library, and one that
// holds another copy of it under the same relative name.
TEST(ModuleFolder, RelativeLoadThenFolderChangeRecordsBesideTheLibrary) {
    for (const bool bOtherCopy : {false, true}) {
        SCOPED_TRACE(bOtherCopy ? "moved to a folder with another copy" : "moved elsewhere");
        testsupport::TempDir dir("module");
        const fs::path host = dir.path() / "host", other = dir.path() / "other";
        CopyLibraries(host / "lib");
        fs::create_directories(other);
        if (bOtherCopy) CopyLibraries(other / "lib");
        const auto [nStatus, strErr] = testsupport::RunChild([&] {
            if (chdir(host.c_str()) != 0) return 13;
            return RecordOneTraining("lib/libData_Record.so", other.c_str());
        });
        ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << strErr;
        EXPECT_EQ(MessagesIn(host / "lib", dir), kMessages);
        EXPECT_TRUE(TrainingFilesIn(other).empty());
        EXPECT_TRUE(TrainingFilesIn(other / "lib").empty());
        EXPECT_TRUE(TrainingFilesIn(ExecutableFolder()).empty()) << "the executable's folder";
        for (const fs::path& file : TrainingFilesIn(ExecutableFolder())) fs::remove(file);
    }
}

TEST(ModuleFolder, FolderPathLongerThanSQLiteTakesStillRecords) {
    testsupport::TempDir dir("module");
    fs::path deep = dir.path();
    while (deep.string().size() < 700) deep /= std::string(120, 'd');
    CopyLibraries(deep);
    ASSERT_GT((deep / "Record_Data/31-2-220000000.db").string().size(), 700u);
    const auto [nStatus, strErr] = testsupport::RunChild(
        [&] { return RecordOneTraining((deep / "libData_Record.so").c_str(), nullptr); });
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << strErr;
    EXPECT_EQ(MessagesIn(deep, dir), kMessages);
    EXPECT_TRUE(testsupport::Lines(strErr).empty()) << strErr;
}

// A folder of symlinks to the libraries: the recordings go beside their real files.
TEST(ModuleFolder, LibraryReachedThroughASymlinkRecordsBesideItsRealFile) {
    testsupport::TempDir dir("module");
    const fs::path real = dir.path() / "real", links = dir.path() / "links";
    CopyLibraries(real);
    fs::create_directories(links);
    for (const auto& entry : fs::directory_iterator(real)) {
        fs::create_symlink(entry.path(), links / entry.path().filename());
    }
    const auto [nStatus, strErr] = testsupport::RunChild(
        [&] { return RecordOneTraining((links / "libData_Record.so").c_str(), nullptr); });
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << strErr;
    EXPECT_EQ(MessagesIn(real, dir), kMessages);
    EXPECT_FALSE(fs::exists(links / "Record_Data"));
}

// A file where the folder of recordings should be: the folder cannot be made, and every
// message of the training is counted as lost, with the reason.
TEST(ModuleFolder, FolderThatCannotBeMadeCountsEveryMessage) {
    testsupport::TempDir dir("module");
    CopyLibraries(dir.path());
    {
        std::FILE* pFile = std::fopen(dir.file("Record_Data").c_str(), "w");
        std::fclose(pFile);
    }
    const auto [nStatus, strErr] = testsupport::RunChild(
        [&] { return RecordOneTraining(dir.file("libData_Record.so").c_str(), nullptr); });
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << strErr;
    const auto vecLines = testsupport::Lines(strErr);
    const std::string strCause =
        "not written (folder " + dir.path().string() + "/Record_Data/ cannot be made), dropped";
    EXPECT_EQ(testsupport::CountedIn(vecLines, kTrain, strCause), size_t(kMessages)) << strErr;
    EXPECT_TRUE(fs::is_regular_file(dir.file("Record_Data")));
}

}  // namespace
