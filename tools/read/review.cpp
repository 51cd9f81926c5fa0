/*
 * Lays a clock-aligned grid over a span of time and sorts the messages of a recording into it. The
 * grid comes first, from GridOver; CountOnGrid and TrackField then each stream the recording
 * through a callback and let TimeGrid::Of choose the bucket from msg.At(). They keep running
 * totals and extremes per bucket instead of the messages.
 */
#include "read/review.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace drtool {

namespace {
constexpr int64_t kDayMs = 86400000;
}  // namespace

size_t TimeGrid::Of(int64_t nAt) const {
    // Without this, a point a width or more too early gives a negative quotient, which as size_t
    // is huge and lands in the last bucket.
    if (nAt < nFrom) return 0;
    return std::min(nBuckets - 1, static_cast<size_t>((nAt - nFrom) / nBucketMs));
}

int64_t TimeGrid::Covered(size_t b) const {
    const int64_t nStart = std::max(nFrom + static_cast<int64_t>(b) * nBucketMs, nDataFrom);
    // nTo is itself a data point, hence the + 1: with width 1000 and data from 300 to 2500, bucket
    // 0 covers 700 ms and bucket 2 covers 501.
    const int64_t nEnd = std::min(nFrom + static_cast<int64_t>(b + 1) * nBucketMs, nTo + 1);
    return std::max<int64_t>(nEnd - nStart, 1);
}

TimeGrid GridOver(int64_t nFrom, int64_t nTo, size_t nMax) {
    nTo = std::max(nTo, nFrom);
    nMax = std::max<size_t>(nMax, 1);
    TimeGrid grid;
    auto fits = [&](int64_t nWidth) {
        const int64_t nFirst = nFrom - (nFrom % nWidth + nWidth) % nWidth;
        // Counted from the aligned start: 900 to 1100 spans 200 ms but needs two buckets of 1000.
        return static_cast<size_t>((nTo - nFirst) / nWidth) + 1 <= nMax;
    };
    int64_t nWidth = 0;
    for (int64_t n : kClockSteps) {
        if (fits(n)) {
            nWidth = n;
            break;
        }
    }
    // Past half a day, whole days: a span that long needs that many of them.
    if (nWidth == 0) {
        nWidth = kDayMs;
        while (!fits(nWidth)) nWidth += kDayMs;
    }
    grid.nBucketMs = nWidth;
    // Rounds down below zero too: -300 with width 1000 gives -1000, where a plain remainder would
    // give 0, after the data begins.
    grid.nFrom = nFrom - (nFrom % nWidth + nWidth) % nWidth;
    grid.nBuckets = static_cast<size_t>((nTo - grid.nFrom) / nWidth) + 1;
    grid.nDataFrom = nFrom;
    grid.nTo = nTo;
    return grid;
}

std::array<std::vector<int64_t>, 5> CountOnGrid(Recording& rec, const TimeGrid& grid) {
    std::array<std::vector<int64_t>, 5> arrCounts;
    for (auto& vec : arrCounts) vec.assign(grid.nBuckets, 0);
    rec.ForEach(
        {},
        [&](const Message& msg) {
            ++arrCounts[static_cast<size_t>(msg.nKind - 1)][grid.Of(msg.At())];
        },
        false);
    return arrCounts;
}

std::vector<FieldTrack> TrackField(Recording& rec, const Catalogue& cat,
                                   const std::string& strField, const TimeGrid& grid) {
    const ResolvedField resolved = ResolveField(cat, strField, true);
    Filter filter;
    for (const Catalogue::Entry& entry : cat.Entries()) {
        // The filter holds command numbers without their kind, so the callback looks the layout up
        // again by both.
        if (resolved.count(&entry.layout) != 0) filter.setCommands.insert(entry.nCommand);
    }
    const double dNone = std::numeric_limits<double>::quiet_NaN();
    std::map<std::string, FieldTrack> mapTracks;
    rec.ForEach(filter, [&](const Message& msg) {
        const Layout* pLayout = cat.Find(msg.nKind, msg.nCommand);
        const auto it = resolved.find(pLayout);
        if (it == resolved.end() || !Holds(*it->second.pField, msg)) return;
        const double d = NumberOf(*it->second.pField, msg.strPayload, it->second.nIndex);
        // NaN marks an empty bucket, and a NaN value would overwrite both ends below.
        if (!std::isfinite(d)) return;
        FieldTrack& track = mapTracks[pLayout->strName];
        // Layouts of the same name share a track, with the unit of whichever came first.
        if (track.vecLow.empty()) {
            track.strMessage = pLayout->strName;
            track.strUnit = it->second.pField->strUnit;
            track.vecLow.assign(grid.nBuckets, dNone);
            track.vecHigh.assign(grid.nBuckets, dNone);
        }
        const size_t b = grid.Of(msg.At());
        // NaN compares false: the first value of a bucket takes both ends.
        if (!(track.vecLow[b] <= d)) track.vecLow[b] = d;
        if (!(track.vecHigh[b] >= d)) track.vecHigh[b] = d;
        ++track.nValues;
        // First and last follow reading order, not a comparison of times.
        if (!track.first) track.first.emplace(msg.At(), d);
        track.last.emplace(msg.At(), d);
    });
    std::vector<FieldTrack> vecTracks;
    for (auto& entry : mapTracks) vecTracks.push_back(std::move(entry.second));
    return vecTracks;
}

}  // namespace drtool
