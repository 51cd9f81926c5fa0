// The stored date and millisecond time in time zones whose offsets are not whole quarter
// hours, across local midnight, and after the zone is changed while the program runs. The
// readings go through the per-thread cache in time order, as capture takes them.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "CommonAPI.h"

namespace {

// Sets TZ for one test and puts the previous one back.
class ZoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* sz = std::getenv("TZ")) m_strSaved = sz;
    }
    void TearDown() override {
        if (m_strSaved) {
            setenv("TZ", m_strSaved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static void SetZone(const char* szZone) {
        setenv("TZ", szZone, 1);
        tzset();
    }
    // What the date and time must be, from the C library's own conversion of the instant.
    static std::pair<int, int> Expected(int64_t nUnixMs) {
        const time_t t =
            static_cast<time_t>(nUnixMs >= 0 ? nUnixMs / 1000 : (nUnixMs - 999) / 1000);
        tm lt{};
        localtime_r(&t, &lt);
        const int nDate = (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
        const int64_t nMs = nUnixMs - static_cast<int64_t>(t) * 1000;
        return {nDate, (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) * 1000 + int(nMs)};
    }
    // The instant of local midnight at the start of that day, in the zone set.
    static int64_t LocalMidnightMs(int nYear, int nMonth, int nDay) {
        tm lt{};
        lt.tm_year = nYear - 1900;
        lt.tm_mon = nMonth - 1;
        lt.tm_mday = nDay;
        lt.tm_isdst = -1;
        return static_cast<int64_t>(mktime(&lt)) * 1000;
    }

  private:
    std::optional<std::string> m_strSaved;
};

TEST_F(ZoneTest, EveryOffsetGivesTheRightDateAndTimeAcrossLocalMidnight) {
    const char* const kZones[] = {
        "ABC-6:39:25",  // the reported case: 00:00:01 on 23 December stored as the 22nd
        "XYZ+3:17:41",  // west of Greenwich, odd minutes and seconds
        "NPT-5:45",
        "IST-5:30",
        "UTC0",
        "LMT-0:19:32",  // as old Amsterdam time
        "EST5EDT,M3.2.0,M11.1.0",
    };
    for (const char* szZone : kZones) {
        SCOPED_TRACE(szZone);
        SetZone(szZone);
        const int64_t nMidnight = LocalMidnightMs(2026, 12, 23);
        int nWrong = 0;
        // From 20 minutes before to 20 minutes after, each second and at its edges.
        for (int64_t nMs = nMidnight - 20 * 60 * 1000; nMs <= nMidnight + 20 * 60 * 1000;
             nMs += 1000) {
            for (int64_t nAt : {nMs, nMs + 1, nMs + 999}) {
                int nDate = 0, nMillSec = 0;
                GetNumDateTime_MillSec_At(nAt, &nDate, &nMillSec);
                const auto expected = Expected(nAt);
                if (nDate != expected.first || nMillSec != expected.second) {
                    if (++nWrong <= 3) {
                        ADD_FAILURE() << "at " << (nAt - nMidnight)
                                      << " ms from midnight: " << nDate << " " << nMillSec
                                      << ", expected " << expected.first << " " << expected.second;
                    }
                }
            }
        }
        EXPECT_EQ(nWrong, 0);
        int nDate = 0, nMillSec = 0;
        GetNumDateTime_MillSec_At(nMidnight + 1000, &nDate, &nMillSec);
        EXPECT_EQ(nDate, 20261223);
        EXPECT_EQ(nMillSec, 1000);
    }
}

TEST_F(ZoneTest, ZoneChangedWhileRunningTakesEffectWithinAMinute) {
    SetZone("ABC-6:39:25");
    const int64_t nNoon = LocalMidnightMs(2026, 12, 23) + 12 * 3600 * 1000;
    int nDate = 0, nMillSec = 0;
    GetNumDateTime_MillSec_At(nNoon, &nDate, &nMillSec);
    EXPECT_EQ(nMillSec, 12 * 3600 * 1000);

    SetZone("XYZ+3:17:41");
    GetNumDateTime_MillSec_At(nNoon + 60 * 1000, &nDate, &nMillSec);
    const auto expected = Expected(nNoon + 60 * 1000);
    EXPECT_EQ(nDate, expected.first);
    EXPECT_EQ(nMillSec, expected.second);
    EXPECT_NE(nMillSec, 12 * 3600 * 1000 + 60 * 1000) << "still the earlier zone";
}

}  // namespace
