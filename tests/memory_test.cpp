// The one bound on the recorder's memory: read from DATA_RECORD_MEMORY_MB when the recorder is
// made, honoured while the writer is stalled, every message past it dropped and counted, and
// the storage of a backlog given back to the system once the writer has caught up.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "recorder_probe.h"
#include "test_support.h"
#include "trainings.h"

using testsupport::CountedIn;
using testsupport::Lines;
using testsupport::Message;
using testsupport::ReadBack;

namespace {

constexpr int kCourse = 8;
constexpr size_t kBlock = CRecordBuffer::kBlockRecords;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kBlockBytes = kBlock * sizeof(RECORD_DATA);  // 1064960, 260 pages of 4 KiB

// Resident memory of this process in MiB.
double RssMiB() {
    std::ifstream in("/proc/self/status");
    for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.rfind("VmRSS:", 0) == 0) return std::stod(strLine.substr(6)) / 1024.0;
    }
    return -1.0;
}

// The variable as set, and what the recorder makes of it on a machine of 24000 MiB (0: a
// machine that does not say).
struct BoundCase {
    const char* szValue;  // nullptr: not set
    size_t nPhysicalMiB;
    size_t nExpectedMiB;
    bool bReported;
};

// The default is the smaller of 10240 MiB and an eighth of the machine: 24000 / 8 = 3000.
// Anything but a whole number of digits from 32 to the machine's size is reported.
const BoundCase kBoundCases[] = {
    {nullptr, 24000, 3000, false},
    {"64", 24000, 64, false},
    {"32", 24000, 32, false},
    {"0064", 24000, 64, false},
    {"24000", 24000, 24000, false},
    {"24001", 24000, 3000, true},
    {"31", 24000, 3000, true},
    {"0", 24000, 3000, true},
    {"", 24000, 3000, true},
    {"-64", 24000, 3000, true},
    {"+64", 24000, 3000, true},
    {" 64", 24000, 3000, true},
    {"64 ", 24000, 3000, true},
    {"64MB", 24000, 3000, true},
    {"6.4", 24000, 3000, true},
    {"1e3", 24000, 3000, true},
    {"99999999999999999999999999", 24000, 3000, true},
    {nullptr, 0, 10240, false},
    {"100000", 0, 100000, false},
    {nullptr, 200000, 10240, false},
    {nullptr, 100, 32, false},
};

TEST(MemoryBoundTest, TheVariableIsAWholeNumberOfMiBWithinTheMachineElseTheDefault) {
    for (const BoundCase& c : kBoundCases) {
        const std::string strCase =
            c.szValue == nullptr ? "(not set)" : '"' + std::string(c.szValue) + '"';
        std::string strProblem;
        const MemoryBound bound = MemoryBound::Parse(c.szValue, c.nPhysicalMiB, strProblem);
        EXPECT_EQ(bound.nMiB, c.nExpectedMiB) << strCase << " on " << c.nPhysicalMiB;
        EXPECT_EQ(!strProblem.empty(), c.bReported) << strCase << ": " << strProblem;
    }
    // The line names the variable, shows the value safely and says what is taken instead.
    std::string strProblem;
    MemoryBound::Parse("6\n4\"", 24000, strProblem);
    EXPECT_EQ(strProblem,
              "Data_Record: DATA_RECORD_MEMORY_MB=\"6?4?\" is not a whole number of MiB from 32 "
              "to 24000; the memory bound is the default, 3000 MiB\n");
}

// What a bound holds, worked out by hand. A block is 1024 records of 1040 bytes, 1064960
// bytes; the page cache (16 MiB) and 4 MiB for the recorder's other memory come out of the
// bound first. A batch is what each of two buffers holds beside 8 blocks of storage ahead of
// capture: (blocks - 8) / 2, whole.
//   32 MiB: 12 MiB / 1064960 = 11.8 -> 11 blocks; batch 1 block: switch at 1023, keep 1024
//   48 MiB: 28 MiB / 1064960 = 27.6 -> 27; batch 9: switch at 9215, keep 9216
//   89 MiB: 69 MiB / 1064960 = 67.9 -> 67; batch 29: switch at 29695, keep 29696
//   90 MiB: 70 MiB / 1064960 = 68.9 -> 68; batch 30 = 30720 records: switch at the usual
//           30000, keep max(30001, 30720) = 30720
//   3000 MiB: 2980 MiB / 1064960 = 2934.2 -> 2934; batch 1463: switch at 30000, keep
//           1463 * 1024 = 1498112
TEST(MemoryBoundTest, BlocksBatchAndKeptRecordsFollowFromTheBound) {
    struct Derived {
        size_t nMiB, nBlocks, nSwitch, nKeep;
    };
    const Derived kCases[] = {
        {32, 11, 1023, 1024},   {48, 27, 9215, 9216},         {89, 67, 29695, 29696},
        {90, 68, 30000, 30720}, {3000, 2934, 30000, 1498112},
    };
    for (const Derived& d : kCases) {
        MemoryBound bound;
        bound.nMiB = d.nMiB;
        EXPECT_EQ(bound.Blocks(), d.nBlocks) << d.nMiB;
        EXPECT_EQ(bound.SwitchCount(CqoData_Record::kSwitchCount), d.nSwitch) << d.nMiB;
        EXPECT_EQ(bound.KeepRecords(CqoData_Record::kSwitchCount), d.nKeep) << d.nMiB;
    }
}

// A control group's memory limit, in a cgroup tree and a list of the process's groups that
// the test makes: the least limit of the group and those above it counts, in version 2
// (memory.max) and version 1 (memory.limit_in_bytes), and "max", version 1's number for no
// limit, text and missing files count as none. Figures in MiB, worked out by hand.
TEST(MemoryBoundTest, TheControlGroupsLimitIsTheLeastOfItsGroupAndThoseAbove) {
    const std::string strRoot = testing::TempDir() + "cgroup-" + std::to_string(getpid());
    const auto Put = [&](const std::string& strFile, const std::string& strText) {
        std::filesystem::create_directories(std::filesystem::path(strRoot + strFile).parent_path());
        std::ofstream(strRoot + strFile) << strText;
    };
    const struct {
        const char* szWhat;
        const char* szSelf;
        std::vector<std::pair<const char*, const char*>> files;
        size_t nExpectedMiB;
    } cases[] = {
        {"v2, the group's own",
         "0::/app/rec\n",
         {{"/fs/app/rec/memory.max", "2147483648\n"}},
         2048},
        {"v2, the parent's under max",
         "0::/app/rec\n",
         {{"/fs/app/rec/memory.max", "max\n"}, {"/fs/app/memory.max", "1073741824\n"}},
         1024},
        {"v2, the least of two levels",
         "0::/app/rec\n",
         {{"/fs/app/rec/memory.max", "536870912\n"}, {"/fs/app/memory.max", "1073741824\n"}},
         512},
        {"v2, none set", "0::/app/rec\n", {{"/fs/app/rec/memory.max", "max\n"}}, 0},
        {"v1, none beside a parent's",
         "12:pids:/x\n4:memory:/docker/abc\n0::/\n",
         {{"/fs/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/fs/memory/docker/memory.limit_in_bytes", "805306368\n"}},
         768},
        {"v1, memory among other controllers",
         "5:cpu,memory:/job\n",
         {{"/fs/memory/job/memory.limit_in_bytes", "3221225472\n"}},
         3072},
        {"v1, the limit at the mount's root (a group namespace)",
         "4:memory:/not/here\n",
         {{"/fs/memory/memory.limit_in_bytes", "268435456\n"}},
         256},
        {"text and files that are not there",
         "0::/app\n4:memory:/a\n",
         {{"/fs/app/memory.max", "2G\n"}},
         0},
        {"no list of groups", nullptr, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove_all(strRoot);
        std::filesystem::create_directories(strRoot + "/fs");
        if (c.szSelf != nullptr) Put("/self", c.szSelf);
        for (const auto& [szFile, szText] : c.files) Put(szFile, szText);
        EXPECT_EQ(MemoryBound::CgroupMiB((strRoot + "/self").c_str(), (strRoot + "/fs").c_str()),
                  c.nExpectedMiB);
    }
    std::filesystem::remove_all(strRoot);
    // The machine's memory is the lower of the two figures that are known.
    const struct {
        size_t nPhysicalMiB, nCgroupMiB, nMachineMiB;
    } machines[] = {
        {24000, 2048, 2048}, {24000, 0, 24000}, {2048, 24000, 2048}, {0, 2048, 2048}, {0, 0, 0},
    };
    for (const auto& m : machines) {
        EXPECT_EQ(MemoryBound::MachineMiB(m.nPhysicalMiB, m.nCgroupMiB), m.nMachineMiB)
            << m.nPhysicalMiB << " and " << m.nCgroupMiB;
    }
    EXPECT_EQ(
        MemoryBound::MachineMiB(),
        MemoryBound::MachineMiB(MemoryBound::PhysicalMiB(),
                                MemoryBound::CgroupMiB("/proc/self/cgroup", "/sys/fs/cgroup")));
}

// The default bound as the recorder takes it, through the environment function itself: in a
// child with a mount namespace of its own, where a cgroup tree the test makes stands at
// /sys/fs/cgroup with a limit on each of the process's own groups (as /proc/self/cgroup lists
// them, version 2 and version 1 alike). The machine's memory is then the limit: the default
// is an eighth of it, or the least bound, and a value past the limit is reported and the
// default taken. Figures in MiB, worked out by hand; the machine has more than 1 GiB.
TEST(MemoryBoundTest, TheDefaultFromTheEnvironmentFitsTheControlGroupsLimit) {
    ASSERT_GT(MemoryBound::PhysicalMiB(), 1024u);
    const std::string strTree = testing::TempDir() + "cgroup-tree-" + std::to_string(getpid());
    const struct {
        const char* szWhat;
        uint64_t nLimitBytes;
        const char* szValue;  // DATA_RECORD_MEMORY_MB, or not set
        size_t nMiB;
        bool bReported;
    } cases[] = {
        {"1 GiB: an eighth of it", uint64_t(1) << 30, nullptr, 128, false},
        {"100 MiB: the least bound", uint64_t(100) << 20, nullptr, MemoryBound::kMinMiB, false},
        {"a value within the limit", uint64_t(1) << 30, "1024", 1024, false},
        {"a value past the limit", uint64_t(1) << 30, "1025", 128, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove_all(strTree);
        std::ifstream self("/proc/self/cgroup");
        for (std::string strLine; std::getline(self, strLine);) {
            const size_t nColon1 = strLine.find(':'), nColon2 = strLine.find(':', nColon1 + 1);
            const std::string strControllers = strLine.substr(nColon1 + 1, nColon2 - nColon1 - 1);
            std::string strFile;
            if (strLine.compare(0, 2, "0:") == 0 && strControllers.empty()) {
                strFile = strTree + strLine.substr(nColon2 + 1) + "/memory.max";
            } else if (("," + strControllers + ",").find(",memory,") != std::string::npos) {
                strFile =
                    strTree + "/memory" + strLine.substr(nColon2 + 1) + "/memory.limit_in_bytes";
            } else {
                continue;
            }
            std::filesystem::create_directories(std::filesystem::path(strFile).parent_path());
            std::ofstream(strFile) << c.nLimitBytes << "\n";
        }
        const auto [nStatus, strErr] = testsupport::RunChild([&] {
            // A namespace of its own, as root or as a user who may make one.
            if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 3;
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(strTree.c_str(), "/sys/fs/cgroup", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                return 4;
            }
            if (c.szValue != nullptr) {
                setenv(MemoryBound::kEnvName, c.szValue, 1);
            } else {
                unsetenv(MemoryBound::kEnvName);
            }
            const MemoryBound bound = MemoryBound::FromEnvironment();
            std::fprintf(stderr, "bound %zu\n", bound.nMiB);
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
            << "the child could not make its namespace: " << nStatus;
        const std::vector<std::string> vecLines = Lines(strErr);
        ASSERT_EQ(vecLines.size(), c.bReported ? 2u : 1u) << strErr;
        EXPECT_EQ(vecLines.back(), "bound " + std::to_string(c.nMiB));
        if (c.bReported) {
            EXPECT_NE(vecLines[0].find("=\"1025\" is not a whole number of MiB from 32 to 1024"),
                      std::string::npos)
                << vecLines[0];
        }
    }
    std::filesystem::remove_all(strTree);
}

TEST(MemoryBoundTest, TheEnvironmentIsReadAndABadValueReportedInOneLine) {
    const size_t nDefault = MemoryBound::DefaultMiB(MemoryBound::MachineMiB());
    setenv(MemoryBound::kEnvName, "64", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MemoryBound::FromEnvironment().nMiB, 64u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    setenv(MemoryBound::kEnvName, "lots", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MemoryBound::FromEnvironment().nMiB, nDefault);
    const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(vecLines.size(), 1u);
    EXPECT_EQ(vecLines[0].rfind("Data_Record: DATA_RECORD_MEMORY_MB=\"lots\" is not a whole", 0),
              0u)
        << vecLines[0];
    unsetenv(MemoryBound::kEnvName);
}

// Through the interface a host calls: a bound of 48 MiB set in the environment before
// Start_Work, a reader holding the file so that no batch can be committed, and 100000 messages
// (about 99 MiB of records) from four threads. The recorder holds at most 27 blocks (27648
// records, see above), so at least 100000 - 27648 = 72352 are dropped, as long as the capture
// ends within the writer's busy timeout (5 s; it takes well under one); each drop is in a loss
// line, and what was not dropped is in the file once the reader lets go.
TEST(MemoryBoundTest, AStalledWriterStaysWithinTheBoundAndEveryDropIsCounted) {
    constexpr int kThreads = 4, kPerThread = 25000, kSent = kThreads * kPerThread;
    constexpr int64_t kMostHeld = 27 * 1024;
    testsupport::TestTrainings trainings(kCourse);
    const int nTrain = trainings.New();
    setenv(MemoryBound::kEnvName, "48", 1);
    const double dRssBefore = RssMiB();
    CData_Record::Start_Work();
    unsetenv(MemoryBound::kEnvName);
    CData_Record::Set_DataRecord_Switch(true);
    testsupport::StderrFile err;
    CData_Record::Start_Record(nTrain, kCourse, 0);
    const std::string strFile = trainings.OnlyFile(nTrain);
    double dRssStalled = 0;
    {
        ReadBack reader(strFile);
        reader.exec("begin; select count(*) from 记录_UDP输入;");  // every commit must wait
        std::vector<std::thread> vecThreads;
        for (int t = 0; t < kThreads; ++t) {
            vecThreads.emplace_back([t] {
                const auto vecMsg = Message(0x42, t, 7, 600);
                for (int i = 0; i < kPerThread; ++i)
                    CData_Record::Record_Data(vecMsg.data(), 600, RT_UDP_IN);
            });
        }
        for (std::thread& th : vecThreads) th.join();
        dRssStalled = RssMiB();
        reader.exec("commit;");
    }
    // The writer reports the drops while the training goes on, not only at its end.
    std::string strErr;
    const std::string strBoundLine = "(no memory left within the bound of 48 MiB), dropped";
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (strErr.find(strBoundLine) == std::string::npos &&
           std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        strErr = err.Text();
    }
    EXPECT_NE(strErr.find(strBoundLine), std::string::npos) << "no loss line during the training";
    CData_Record::Stop_Record(nTrain, 0, 0);
    CData_Record::Stop_Work();
    const std::vector<std::string> vecLines = Lines(err.Text());

    if (!testsupport::kShadowMemory) {
        EXPECT_LE(dRssStalled - dRssBefore, 48.0) << "the recorder grew past its bound";
    }
    ReadBack rb(strFile);
    const int64_t nRows = rb.scalar("select count(*) from 记录_UDP输入");
    EXPECT_EQ(static_cast<int64_t>(CountedIn(vecLines, nTrain, "), dropped")) + nRows, kSent)
        << testing::PrintToString(vecLines);
    EXPECT_LE(nRows, kMostHeld);
    EXPECT_GE(CountedIn(vecLines, nTrain, strBoundLine), static_cast<size_t>(kSent - kMostHeld));
}

// Drops just before the stop are counted in the stop's own line, for the training they belong
// to. The save thread is held off (the test holds the database lock), so the count is exact:
// a 32 MiB bound holds 11 blocks, the saving buffer keeps its reserve of one (1024 records),
// so the receiving one takes 10 blocks, 10240 of the 20000 messages, and 9760 are dropped.
TEST(MemoryBoundTest, TheStopCountsWhatCaptureDroppedJustBeforeIt) {
    testsupport::TestTrainings trainings(kCourse);
    CqoData_Record rec(MemoryBound{32});
    CqoData_RecordProbe probe(rec);
    const int nTrain = trainings.New();
    testing::internal::CaptureStderr();
    {
        std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
        rec.Start_Record(nTrain, kCourse, 0);
        const auto vecMsg = Message(0x42, 1, 7, 100);
        for (int i = 0; i < 20000; ++i) rec.Record_Data(vecMsg.data(), 100, RT_TCP_OUT);
        rec.Stop_Record(nTrain, 0, 0);
    }
    const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());
    const std::string strPrefix = "Data_Record: training " + std::to_string(nTrain) + ": ";
    EXPECT_EQ(vecLines,
              std::vector<std::string>{strPrefix + "9760 messages not written (no memory left "
                                                   "within the bound of 32 MiB), dropped"});
    ReadBack rb(trainings.OnlyFile(nTrain));
    EXPECT_EQ(rb.scalar("select count(*) from 记录_TCP输出"), 10240);
}

// A stall leaves 300000 records (297.5 MiB) in the buffers. Once the writer has written them
// and the training goes on at a trickle, the storage above steady recording goes back, and it
// leaves the process: what is resident then is the blocks still held, the page cache and a
// little more, not the backlog's peak.
TEST(MemoryBoundTest, TheStorageOfADrainedBacklogLeavesTheProcess) {
    constexpr size_t kBacklog = 300000;
    testsupport::TestTrainings trainings(kCourse);
    const double dRssBefore = RssMiB();
    auto pRec = std::make_unique<CqoData_Record>(MemoryBound{1024});
    CqoData_RecordProbe probe(*pRec);
    probe.Limits().nBusyTimeoutMs = 120000;  // the held file stalls the writer, it fails nothing
    {
        // Read by every run of the save thread: set under the lock it holds.
        std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
        probe.Limits().dSpareHoldS = 0.05;  // the trickle takes no spares: they go soon
    }
    // Steady recording: both buffers' reserve and the storage ahead of capture in each.
    const size_t nSteadyBlocks = 2 * ((CqoData_Record::kReserveRecords + kBlock - 1) / kBlock +
                                      CqoData_Record::kAheadBlocks);
    auto blocksBetweenPasses = [&probe] {
        std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
        std::lock_guard<std::recursive_mutex> lock(probe.MutexRecord());
        const size_t nBlocks =
            (probe.Vec1().capacity() + probe.Vec2().capacity()) / kBlock + probe.Budget().Spares();
        EXPECT_EQ(nBlocks, probe.Budget().Live()) << "a block outside the bound";
        return nBlocks;
    };
    const int nTrain = trainings.New();
    pRec->Start_Record(nTrain, kCourse, 0);
    const std::string strFile = trainings.OnlyFile(nTrain);
    const auto vecMsg = Message(0x42, 1, 7, 200);
    size_t nSent = 0;
    auto capture = [&](size_t nCount) {
        for (size_t i = 0; i < nCount; ++i, ++nSent)
            pRec->Record_Data(vecMsg.data(), 200, RT_UDP_IN);
    };
    double dRssPeak = 0;
    {
        ReadBack reader(strFile);
        reader.exec("begin; select count(*) from 记录_UDP输入;");
        capture(kBacklog);
        dRssPeak = RssMiB();
        reader.exec("commit;");
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t nBlocks = blocksBetweenPasses();
    while (nBlocks > nSteadyBlocks && std::chrono::steady_clock::now() < tEnd) {
        capture(10);  // the training goes on
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        nBlocks = blocksBetweenPasses();
    }
    ASSERT_LE(nBlocks, nSteadyBlocks) << "the storage of the backlog was not given back";
    const double dRssAfter = RssMiB();
    if (!testsupport::kShadowMemory) {
        EXPECT_GE(dRssPeak - dRssBefore, kBacklog * sizeof(RECORD_DATA) / kMiB)
            << "the backlog was not in memory";
        // The page cache (16 MiB) fills as the backlog is written; 8 MiB for the rest.
        EXPECT_LE(dRssAfter - dRssBefore,
                  static_cast<double>(nBlocks * kBlockBytes) / kMiB + 16.0 + 8.0)
            << "peak " << dRssPeak - dRssBefore << " MiB above the start";
    }
    pRec->Stop_Record(nTrain, 0, 0);
    pRec.reset();
    ReadBack rb(strFile);
    EXPECT_EQ(rb.scalar("select count(*) from 记录_UDP输入"), static_cast<int64_t>(nSent));
}

}  // namespace
