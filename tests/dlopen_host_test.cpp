// A host's view: a copy of the recorder loaded with dlopen from a folder of its own, as the
// simulator's applications load it, driven only through the exported static interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "host_interface.h"
#include "library_copy.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::ReadBack;

namespace {

using Interface = testsupport::HostInterface;

const char* const kFolderName = "sim.tmp-\xC3\xA9\xE8\xAE\xAD\xE7\xBB\x83";  // sim.tmp-é训练

size_t ThreadCount() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

class HostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // ThreadSanitizer starts a helper thread of its own with the first thread of the
        // process; start one here so that the thread counts below see only the save thread.
        std::thread([] {}).join();
        s_pDir = new testsupport::TempDir("host");
        // A module folder whose name holds ".tmp" and characters that are not ASCII: the
        // recorder must still write beside it.
        s_folder = s_pDir->path() / kFolderName;
        testsupport::CopyLibraries(DATA_RECORD_LIB_DIR, s_folder);
        s_pLib = dlopen((s_folder / "libData_Record.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_pLib, nullptr) << dlerror();
        s_api = testsupport::ResolveHostInterface(s_pLib);
    }
    static void TearDownTestSuite() {
        // The library stays loaded: its save thread is gone, but unloading is the host's call.
        delete s_pDir;
    }
    void TearDown() override {
        s_api.Stop_Work();
        s_api.Set_DataRecord_Switch(false);
    }

    static std::vector<fs::path> Files(int nTrainNo) {
        std::vector<fs::path> vec;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(s_folder / "Record_Data", ec)) {
            if (entry.path().filename().string().rfind(std::to_string(nTrainNo) + "-", 0) == 0) {
                vec.push_back(entry.path());
            }
        }
        return vec;
    }
    static void Send(int nKind, int nSeq) {
        unsigned char byMsg[64] = {0x10, 0x00};
        std::memcpy(byMsg + 2, &nSeq, 4);
        s_api.Record_Data(byMsg, 32, nKind);
    }

    static testsupport::TempDir* s_pDir;
    static fs::path s_folder;
    static void* s_pLib;
    static Interface s_api;
};
testsupport::TempDir* HostTest::s_pDir = nullptr;
fs::path HostTest::s_folder;
void* HostTest::s_pLib = nullptr;
Interface HostTest::s_api{};

TEST_F(HostTest, WithoutARecorderEveryCallIsDropped) {
    s_api.Stop_Work();  // no recorder: nothing happens
    s_api.Set_DataRecord_Switch(true);
    int ids[] = {1};
    s_api.Start_Record(11, 1, 0);
    Send(1, 0);
    s_api.Add_Record_Sys(11, 100, ids, 1);
    s_api.Stop_Record(11, 0, 0);
    EXPECT_TRUE(Files(11).empty());
}

TEST_F(HostTest, SwitchOffDropsTheRecordingCallsButNotWork) {
    const size_t nThreads = ThreadCount();
    s_api.Start_Work();
    EXPECT_EQ(ThreadCount(), nThreads + 1);  // the save thread
    s_api.Start_Record(12, 1, 0);
    Send(1, 0);
    s_api.Stop_Record(12, 0, 0);
    EXPECT_TRUE(Files(12).empty());
    s_api.Stop_Work();
    EXPECT_EQ(ThreadCount(), nThreads);
}

TEST_F(HostTest, SwitchSetBeforeStartWorkIsRemembered) {
    s_api.Set_DataRecord_Switch(true);
    s_api.Start_Work();
    s_api.Start_Record(13, 1, 0);
    Send(2, 0);
    s_api.Stop_Record(13, 0, 0);
    const auto vecFiles = Files(13);
    ASSERT_EQ(vecFiles.size(), 1u);
    EXPECT_EQ(vecFiles[0].parent_path().parent_path().filename(), kFolderName);
    ReadBack rb(vecFiles[0].string());
    EXPECT_EQ(rb.scalar("select count(*) from 记录_UDP输入"), 1);
}

TEST_F(HostTest, SecondStartWorkMakesNoSecondRecorder) {
    const size_t nThreads = ThreadCount();
    s_api.Start_Work();
    s_api.Start_Work();
    EXPECT_EQ(ThreadCount(), nThreads + 1);
    for (int i = 0; i < 3; ++i) {  // work can be stopped and started again
        s_api.Stop_Work();
        EXPECT_EQ(ThreadCount(), nThreads);
        s_api.Start_Work();
        EXPECT_EQ(ThreadCount(), nThreads + 1);
    }
}

TEST_F(HostTest, SwitchingOffDuringATrainingDropsTheStopUntilItIsOnAgain) {
    s_api.Start_Work();
    s_api.Set_DataRecord_Switch(true);
    s_api.Start_Record(14, 1, 0);
    Send(1, 1);
    s_api.Set_DataRecord_Switch(false);
    s_api.Stop_Record(14, 0, 0);  // dropped: the training goes on
    Send(1, 2);                   // dropped too
    s_api.Set_DataRecord_Switch(true);
    Send(1, 3);
    s_api.Stop_Record(14, 0, 0);
    const auto vecFiles = Files(14);
    ASSERT_EQ(vecFiles.size(), 1u);
    ReadBack rb(vecFiles[0].string());
    EXPECT_EQ(rb.scalar("select count(*) from 记录_TCP输入"), 2);
}

TEST_F(HostTest, AddRecordSysMovesTheSystemKindToTheRecorder) {
    s_api.Start_Work();
    s_api.Set_DataRecord_Switch(true);
    s_api.Start_Record(15, 1, 0);
    int ids[] = {3, 12, -4};
    s_api.Add_Record_Sys(15, 100, ids, 3);
    s_api.Add_Record_Sys(15, 600, ids + 2, 1);
    s_api.Stop_Record(15, 0, 0);
    ReadBack rb(Files(15).at(0).string());
    EXPECT_EQ(rb.text("select XDSysID from 记录_训练数据"), "3,12,-4");
    EXPECT_EQ(rb.text("select TeachSysID from 记录_训练数据"), "-4");
}

TEST_F(HostTest, SeveralHostThreadsRecordThroughTheInterface) {
    s_api.Start_Work();
    s_api.Set_DataRecord_Switch(true);
    s_api.Start_Record(16, 1, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) Send(1 + t, i);
        });
    }
    for (auto& th : threads) th.join();
    s_api.Stop_Record(16, 0, 0);
    ReadBack rb(Files(16).at(0).string());
    for (const char* szTable : {"记录_TCP输入", "记录_UDP输入", "记录_TCP输出", "记录_UDP输出"}) {
        EXPECT_EQ(rb.scalar(std::string("select count(*) from ") + szTable), 2000) << szTable;
    }
}

}  // namespace
