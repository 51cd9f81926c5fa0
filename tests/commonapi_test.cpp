// The common utilities: clock encodings, formatting, folders and debug output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "CommonAPI.h"
#include "test_support.h"

namespace {

TEST(CommonClock, DateIsTodayAsYYYYMMDD) {
    const std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    const int nExpected = (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
    const int nDate = Get_Number_Date_2();
    // The date may have turned over between the two readings.
    EXPECT_TRUE(nDate == nExpected || nDate == nExpected + 1 || nDate / 100 != nExpected / 100)
        << nDate << " vs " << nExpected;
    EXPECT_GE(nDate % 100, 1);
    EXPECT_LE(nDate % 100, 31);
}

TEST(CommonClock, MillisecondsAreLocalTimeOfDay) {
    const std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    const int nExpectedS = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
    const int nMs = GetNumTime_MillSec_2();
    ASSERT_GE(nMs, 0);
    ASSERT_LT(nMs, 86400000);
    const int nDiff = nMs / 1000 - nExpectedS;
    EXPECT_TRUE(nDiff >= 0 && nDiff <= 2) << nMs << " vs " << nExpectedS;
}

// Capture stamps records with the combined reading; it must encode exactly as the separate
// readings do, also in a zone whose offset is not a whole number of hours. Each thread keeps
// its own cached conversion, so the readings are taken on a thread that starts in that zone.
TEST(CommonClock, DateAndMillisecondsOfOneReadingMatchTheSeparateReadings) {
    const char* szOld = std::getenv("TZ");
    const std::string strOld = szOld == nullptr ? "" : szOld;
    for (const char* szZone : {"UTC0", "<+0545>-05:45", "<-0930>09:30"}) {
        setenv("TZ", szZone, 1);
        tzset();
        std::thread([szZone] {
            const std::time_t t = std::time(nullptr);
            std::tm lt{};
            localtime_r(&t, &lt);
            const int nExpectedS = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
            const int nMsBefore = GetNumTime_MillSec_2();
            int nDate = 0, nMs = -1;
            GetNumDateTime_MillSec_2(&nDate, &nMs);
            const int nMsAfter = GetNumTime_MillSec_2();
            const int nDateAfter = Get_Number_Date_2();
            if (nMsAfter < nMsBefore) return;  // midnight came in between: nothing to compare
            EXPECT_EQ(nDate, nDateAfter) << szZone;
            EXPECT_GE(nMs, nMsBefore) << szZone;
            EXPECT_LE(nMs, nMsAfter) << szZone;
            const int nDiff = nMs / 1000 - nExpectedS;
            EXPECT_TRUE(nDiff >= 0 && nDiff <= 2) << szZone << ": " << nMs << " vs " << nExpectedS;
        }).join();
    }
    if (szOld == nullptr) {
        unsetenv("TZ");
    } else {
        setenv("TZ", strOld.c_str(), 1);
    }
    tzset();
}

TEST(CommonClock, SecondCountGrowsAcrossDaysAndStaysPositiveForDecades) {
    const int nSecond = GetNumTime_Second_2();
    const long long nUnix = static_cast<long long>(std::time(nullptr));
    EXPECT_GT(nSecond, 0);
    EXPECT_NEAR(static_cast<double>(nSecond), static_cast<double>(nUnix - 1577836800LL), 2.0);
    // 2080-01-01 is still inside a signed 32-bit count.
    EXPECT_LT(3471292800LL - 1577836800LL, 2147483647LL);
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
