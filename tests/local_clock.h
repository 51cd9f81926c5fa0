// An independent reading of the local clock, to check the dates and millisecond times that the
// product stores: the system clock read directly and converted by the C library on every call,
// with none of the product's own arithmetic or caching in between.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// A date as YYYYMMDD and milliseconds since local midnight.
struct LocalStamp {
    int nDate = 0;
    int nMs = 0;
    long nOffsetS = 0;  // the zone's offset east of UTC at that moment
};

inline LocalStamp LocalNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm lt{};
    localtime_r(&ts.tv_sec, &lt);
    LocalStamp stamp;
    stamp.nDate = (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
    stamp.nMs = ((lt.tm_hour * 60 + lt.tm_min) * 60 + lt.tm_sec) * 1000 +
                static_cast<int>(ts.tv_nsec / 1000000);
    stamp.nOffsetS = lt.tm_gmtoff;
    return stamp;
}

// Readings taken before and after an event: a date and time stored during the event lies
// between them, also when midnight falls in between.
struct ClockBracket {
    LocalStamp before, after;

    static int64_t Key(int nDate, int nMs) { return int64_t(nDate) * 100000000 + nMs; }
    bool Holds(int64_t nDate, int64_t nMs) const {
        const int64_t nKey = Key(int(nDate), int(nMs));
        return nMs >= 0 && nMs < 86400000 && Key(before.nDate, before.nMs) <= nKey &&
               nKey <= Key(after.nDate, after.nMs);
    }
    bool HoldsDate(int64_t nDate) const { return before.nDate <= nDate && nDate <= after.nDate; }
    bool HoldsMs(int64_t nMs) const {
        if (before.nDate == after.nDate) return before.nMs <= nMs && nMs <= after.nMs;
        return nMs >= before.nMs || nMs <= after.nMs;  // midnight came in between
    }
    std::string Text() const {
        return "[" + std::to_string(before.nDate) + " " + std::to_string(before.nMs) + ", " +
               std::to_string(after.nDate) + " " + std::to_string(after.nMs) + "]";
    }
};

template <typename Fn>
ClockBracket Around(Fn&& fn) {
    ClockBracket bracket;
    bracket.before = LocalNow();
    fn();
    bracket.after = LocalNow();
    return bracket;
}

// Zones given as POSIX TZ texts, so that no time-zone database is needed: UTC, one whose
// offset is not a whole hour, one west of UTC, and the two ends of the range, where the local
// date differs from the UTC date for half of every day.
struct FixedZone {
    const char* szTZ;
    long nOffsetS;  // east of UTC
};
inline constexpr FixedZone kZones[] = {
    {"UTC0", 0},
    {"<+0545>-05:45", 5 * 3600 + 45 * 60},
    {"<-0330>03:30", -(3 * 3600 + 30 * 60)},
    {"<+14>-14", 14 * 3600},
    {"<-12>12", -12 * 3600},
};

// Runs fn with TZ set to the zone, on a thread that starts in it (the product keeps its zone
// conversion per thread), and puts TZ back afterwards.
inline void InZone(const FixedZone& zone, const std::function<void()>& fn) {
    const char* szOld = std::getenv("TZ");
    const std::string strOld = szOld == nullptr ? "" : szOld;
    setenv("TZ", zone.szTZ, 1);
    tzset();
    std::thread([&] {
        ASSERT_EQ(LocalNow().nOffsetS, zone.nOffsetS) << zone.szTZ;
        fn();
    }).join();
    if (szOld == nullptr) {
        unsetenv("TZ");
    } else {
        setenv("TZ", strOld.c_str(), 1);
    }
    tzset();
}

}  // namespace testsupport
