// The common utilities: clock encodings, formatting, folders and debug output.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "CommonAPI.h"
#include "local_clock.h"
#include "test_support.h"

namespace {

using testsupport::Around;
using testsupport::ClockBracket;

// Each reading against the local clock read around it, in the machine's zone and in zones of
// every kind of offset: a wrong year, month, day or hour falls outside the bracket.
TEST(CommonClock, DateAndMillisecondsAreTheLocalClockInEveryZone) {
    auto check = [](const std::string& strZone) {
        int nDate = 0, nMs = -1, nPairDate = 0, nPairMs = -1;
        const ClockBracket dateRead = Around([&] { nDate = Get_Number_Date_2(); });
        EXPECT_TRUE(dateRead.HoldsDate(nDate))
            << strZone << ": " << nDate << " " << dateRead.Text();
        const ClockBracket msRead = Around([&] { nMs = GetNumTime_MillSec_2(); });
        EXPECT_TRUE(msRead.HoldsMs(nMs)) << strZone << ": " << nMs << " " << msRead.Text();
        const ClockBracket pairRead =
            Around([&] { GetNumDateTime_MillSec_2(&nPairDate, &nPairMs); });
        EXPECT_TRUE(pairRead.Holds(nPairDate, nPairMs))
            << strZone << ": " << nPairDate << " " << nPairMs << " " << pairRead.Text();
    };
    check("the machine's zone");
    for (const testsupport::FixedZone& zone : testsupport::kZones) {
        testsupport::InZone(zone, [&] { check(zone.szTZ); });
    }
}

// The system clock in whole seconds. time() is not used: it reads a coarser clock that can
// still show the second before while the system clock has passed it.
long long UnixNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec);
}

TEST(CommonClock, SecondCountIsUnixSecondsSince2020) {
    const long long nUnixBefore = UnixNow();
    const int nSecond = GetNumTime_Second_2();
    const long long nUnixAfter = UnixNow();
    // 2020-01-01 00:00:00 UTC; the count is the same in every zone.
    EXPECT_GE(nSecond, nUnixBefore - 1577836800LL);
    EXPECT_LE(nSecond, nUnixAfter - 1577836800LL);
    testsupport::InZone(testsupport::kZones[3], [&] {
        const int nZoned = GetNumTime_Second_2();
        EXPECT_GE(nZoned, nSecond);
        EXPECT_LE(nZoned, UnixNow() - 1577836800LL);
    });
}

double FixedNow() {
    return 12345.5;
}

TEST(CommonClock, NowTimeFollowsTheTestSourceAndReturnsToTheWallClock) {
    const double dWall = GetNowTime(0);
    EXPECT_GT(dWall, 1.6e9);
    SetNowTimeSource_ForTest(&FixedNow);
    EXPECT_EQ(GetNowTime(0), 12345.5);
    SetNowTimeSource_ForTest(nullptr);
    EXPECT_GE(GetNowTime(0), dWall);
}

TEST(CommonFormat, StrFormatHandlesNegativesAndLongTexts) {
    EXPECT_EQ(Str_Format("%d-%d-%d.tmp", 7, -3, 812), "7--3-812.tmp");
    const std::string strLong(5000, 'x');
    EXPECT_EQ(Str_Format("[%s]", strLong.c_str()), "[" + strLong + "]");
    EXPECT_EQ(Str_Format("%d", -2147483647 - 1), "-2147483648");
}

TEST(CommonFormat, ReplaceAllReplacesEveryMatchOnce) {
    struct Case {
        std::string strIn, strPattern, strWith, strOut;
    } cases[] = {
        {"a.tmp/b.tmp", ".tmp", ".db", "a.db/b.db"},
        {"abc", ".tmp", ".db", "abc"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"abc", "", "x", "abc"},
    };
    for (const Case& c : cases) {
        std::string str = c.strIn;
        String_ReplaceAll(str, c.strPattern, c.strWith);
        EXPECT_EQ(str, c.strOut) << c.strIn;
    }
}

TEST(CommonFolders, ModuleFolderIsTheCallersFolderWithASlash) {
    const std::string strFolder = GetFolder_Module_2();
    ASSERT_FALSE(strFolder.empty());
    EXPECT_EQ(strFolder.back(), '/');
    const auto exe = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(strFolder, exe.parent_path().string() + "/");
}

TEST(CommonFolders, CreateDirectoryMakesParentsAndAcceptsExisting) {
    testsupport::TempDir dir("commonapi");
    const std::string strPath = dir.file("a/b/c/");
    EXPECT_TRUE(CreateESDirectory(strPath));
    EXPECT_TRUE(std::filesystem::is_directory(strPath));
    EXPECT_TRUE(CreateESDirectory(strPath));
    // A file where the folder should be cannot become a folder.
    const std::string strFile = dir.file("plain");
    fclose(fopen(strFile.c_str(), "w"));
    EXPECT_FALSE(CreateESDirectory(strFile + "/sub"));
}

TEST(CommonDebug, OutDebugStringWritesOneLine) {
    testing::internal::CaptureStderr();
    OutDebugString("%s", "database is locked\n");
    OutDebugString("%s", "no line feed");
    OutDebugString("%s", "%s%n");  // text, never a format
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "database is locked\nno line feed\n%s%n\n");
}

}  // namespace
