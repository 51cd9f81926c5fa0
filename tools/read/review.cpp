/*
 * Turns the messages of a recording into series over time: message counts per kind, rates per
 * second, and the lowest and highest value of a field in each bucket. GridOver or GridFromStart
 * lays out the buckets first; CountOnGrid then fills them and may lengthen a grid that grows, so
 * its counts and the same grid go on to RatesOnGrid. Field values take a path of their own: both
 * TrackField forms hand Track a function from stamp to bucket, and the tracks it returns are
 * labelled by FieldTrack::Name and explained by NotDrawnText. NaN marks a bucket with nothing to
 * draw.
 */
#include "read/review.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <numeric>

namespace drtool {

namespace {
constexpr int64_t kDayMs = 86400000;
}  // namespace

// Stamps outside the grid are counted at its ends, not dropped. The grid needs at least one
// bucket, since nBuckets - 1 wraps around at zero.
size_t TimeGrid::Of(int64_t nAt) const {
    if (nAt < nFrom) return 0;
    return std::min(nBuckets - 1, static_cast<size_t>((nAt - nFrom) / nBucketMs));
}

// The milliseconds of bucket b that lie within the data. nTo is itself part of the data, hence the
// + 1: with nFrom 0, buckets of 1000, nDataFrom 400 and nTo 2000, bucket 0 covers 600 ms and
// bucket 2 covers 1 ms.
int64_t TimeGrid::Covered(size_t b) const {
    const int64_t nStart = std::max(nFrom + static_cast<int64_t>(b) * nBucketMs, nDataFrom);
    const int64_t nEnd = std::min(nFrom + static_cast<int64_t>(b + 1) * nBucketMs, nTo + 1);
    return std::max<int64_t>(nEnd - nStart, 0);
}

std::vector<double> RatesOnGrid(const std::vector<int64_t>& vecCounts, const TimeGrid& grid) {
    const size_t n = vecCounts.size();
    std::vector<double> vec(n, std::numeric_limits<double>::quiet_NaN());
    auto rate = [](int64_t nCount, int64_t nMs) {
        return static_cast<double>(nCount) * 1000.0 / static_cast<double>(nMs);
    };
    for (size_t b = 0; b < n; ++b) {
        const int64_t nCovered = grid.Covered(b);
        if (nCovered == 0) continue;  // outside the data: no rate
        vec[b] = rate(vecCounts[b], nCovered);
        if (nCovered * 10 >= grid.nBucketMs) continue;
        // A bucket at an end of the data that it covers for less than a tenth: together with
        // its neighbour inside the data, so that a message or two in a few ms is no spike.
        for (const size_t nNext : {b + 1, b - 1}) {
            // For b = 0, b - 1 wraps to the largest size_t, which the test against n rejects.
            if (nNext >= n || grid.Covered(nNext) == 0) continue;
            // Two messages in 5 ms alone would read as 400 a second; with a full neighbour of 1000
            // ms and 8 messages they give 10 in 1005 ms, about 9.95.
            vec[b] = rate(vecCounts[b] + vecCounts[nNext], nCovered + grid.Covered(nNext));
            break;
        }
    }
    return vec;
}

TimeGrid GridOver(int64_t nFrom, int64_t nTo, size_t nMax) {
    nTo = std::max(nTo, nFrom);
    nMax = std::max<size_t>(nMax, 1);
    TimeGrid grid;
    auto fits = [&](int64_t nWidth) {
        // The start is rounded down to a multiple of the width, before zero as well, where % alone
        // gives a negative remainder: -1500 at width 1000 becomes -2000, not -1000.
        const int64_t nFirst = nFrom - (nFrom % nWidth + nWidth) % nWidth;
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
    grid.nFrom = nFrom - (nFrom % nWidth + nWidth) % nWidth;
    grid.nBuckets = static_cast<size_t>((nTo - grid.nFrom) / nWidth) + 1;
    // The grid may start before the data does; keeping the true start lets Covered leave out the
    // empty stretch of the first bucket.
    grid.nDataFrom = nFrom;
    grid.nTo = nTo;
    return grid;
}

// A grid that begins exactly at the training's start, not at a round clock time. A width of 0 asks
// for one to be chosen; an end before the start gives a single bucket.
TimeGrid GridFromStart(Recording& rec, int64_t nBucketMs) {
    const TrainingRow& row = rec.Training();
    if (nBucketMs == 0) {
        // One second, or the first clock-friendly width that keeps about 1200 points a line.
        const int64_t nSpan = std::max<int64_t>(row.End() - row.Start(), 0);
        nBucketMs = 1000;
        for (int64_t n : {1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000,
                          900000, 1800000, 3600000}) {
            // Set before the test, so that an hour stays when even that gives more than 1200
            // points. A span of two hours gives 7200, 3600 and 1440 points at the first three
            // widths, then 720 at 10000 ms, which is taken.
            nBucketMs = n;
            if (nSpan / n <= 1200) break;
        }
    }
    // This must come before the division by the width below.
    if (nBucketMs <= 0 || kDayMs % nBucketMs != 0) {
        throw Error("bucket of " + std::to_string(nBucketMs) + " ms: it must divide a day");
    }
    TimeGrid grid;
    grid.nFrom = grid.nDataFrom = row.Start();
    grid.nTo = std::max(row.End(), row.Start());
    grid.nBucketMs = nBucketMs;
    grid.nBuckets =
        static_cast<size_t>(std::max<int64_t>(0, (row.End() - row.Start()) / nBucketMs)) + 1;
    grid.bGrows = true;
    return grid;
}

// Returns one series per kind, at index code - 1, each grid.nBuckets long. Counts are gathered in
// maps first, because the length of a growing grid is known only after the last message.
std::array<std::vector<int64_t>, 5> CountOnGrid(Recording& rec, TimeGrid& grid) {
    // The bucket of a point, before the last is applied: a grid that grows has no last yet.
    auto index = [&](int64_t nAt) -> int64_t {
        return nAt < grid.nFrom ? 0 : (nAt - grid.nFrom) / grid.nBucketMs;
    };
    // Groups as wide as both the bucket and a day allow, at the grid's phase within them: each
    // group lies within one bucket.
    const int64_t nGroupMs = std::gcd(grid.nBucketMs, kDayMs);
    const int64_t nPhase = (grid.nFrom % nGroupMs + nGroupMs) % nGroupMs;
    std::array<std::map<int64_t, int64_t>, 5> arrCounts;
    bool bPlain = true;
    for (const KindInfo& kind : Kinds()) {
        auto& mapCounts = arrCounts[static_cast<size_t>(kind.nCode - 1)];
        bPlain = rec.CountGroups(kind.nCode, nGroupMs, nPhase, [&](int64_t nAt, int64_t nCount) {
            // Added, not assigned: a bucket of several days receives more than one group.
            mapCounts[index(nAt)] += nCount;
        });
        if (!bPlain) break;
    }
    if (!bPlain) {
        // Kinds counted before CountGroups returned false are already in the maps, and the pass
        // over the messages counts them again.
        for (auto& mapCounts : arrCounts) mapCounts.clear();
        rec.ForEach(
            {},
            [&](const Message& msg) {
                ++arrCounts[static_cast<size_t>(msg.nKind - 1)][index(msg.At())];
            },
            false);
    }
    if (grid.bGrows) {
        for (const auto& mapCounts : arrCounts) {
            if (!mapCounts.empty()) {
                // The maps are ordered, so the last key is the highest bucket in use.
                grid.nBuckets =
                    std::max(grid.nBuckets, static_cast<size_t>(mapCounts.rbegin()->first) + 1);
            }
        }
        // Checked before the series are allocated, so that one stamp far off ends in an error and
        // not in five huge vectors.
        if (grid.nBuckets > kMostGrownBuckets) {
            throw Error(rec.Path() + ": the recording spans " + std::to_string(grid.nBuckets - 1) +
                        " buckets; choose a wider bucket");
        }
    }
    std::array<std::vector<int64_t>, 5> arrSeries;
    for (size_t k = 0; k < 5; ++k) {
        arrSeries[k].assign(grid.nBuckets, 0);
        for (const auto& [nIndex, nCount] : arrCounts[k]) {
            // In a grid that does not grow, what lies past the end goes into the last bucket, as
            // in TimeGrid::Of.
            arrSeries[k][std::min(static_cast<size_t>(nIndex), grid.nBuckets - 1)] += nCount;
        }
    }
    return arrSeries;
}

// Needs nSpan above 0 and at least one column. With a span of 1000 and 100 columns, 250 falls in
// column 25; the very end computes to 100 and is held at 99.
size_t Columns::Of(int64_t nAt) const {
    const int64_t nIn = std::clamp<int64_t>(nAt - nFrom, 0, nSpan);
    return std::min(nColumns - 1,
                    static_cast<size_t>(static_cast<double>(nIn) / static_cast<double>(nSpan) *
                                        static_cast<double>(nColumns)));
}

// The first unit found speaks for all the tracks, even if a later one has another.
std::string FieldTracks::Unit() const {
    for (const FieldTrack& track : vecTracks) {
        if (!track.strUnit.empty()) return track.strUnit;
    }
    return {};
}

namespace {

// Makes one track per message name and value of strBy, in one pass over the messages. Resolved
// fields are looked up by the address of a layout, so they hold only for this same cat.
FieldTracks Track(Recording& rec, const Catalogue& cat, const std::string& strField,
                  size_t nBuckets, const std::function<size_t(int64_t)>& fnBucket,
                  const std::set<int>& setKinds, const std::string& strBy) {
    const ResolvedField resolved = ResolveField(cat, strField, true);
    const ResolvedField by = strBy.empty() ? ResolvedField() : ResolveField(cat, strBy, true);
    // The value that splits a message's track, or none: its layout lacks the field, the message
    // is too short for it, or it is not finite.
    auto byValue = [&](const Layout* pLayout, const Message& msg) -> std::optional<double> {
        const auto it = by.find(pLayout);
        if (it == by.end() || !Present(*pLayout, *it->second.pField, msg)) return std::nullopt;
        const double d = NumberOf(*it->second.pField, msg.strPayload, it->second.nIndex);
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    };
    Filter filter;
    filter.setKinds = setKinds;
    for (const Catalogue::Entry& entry : cat.Entries()) {
        if (resolved.count(&entry.layout) != 0) filter.setCommands.insert(entry.nCommand);
    }
    const double dNone = std::numeric_limits<double>::quiet_NaN();
    FieldTracks tracks;
    // The key's order becomes the order of the tracks: by name, then the track without a split
    // value, then rising values. A NaN in the key would break that order, which is why byValue
    // returns finite values only.
    std::map<std::pair<std::string, std::optional<double>>, FieldTrack> mapTracks;
    rec.ForEach(filter, [&](const Message& msg) {
        const Layout* pLayout = cat.Find(msg);
        const auto it = resolved.find(pLayout);
        if (it == resolved.end() || !Present(*pLayout, *it->second.pField, msg)) return;
        const double d = NumberOf(*it->second.pField, msg.strPayload, it->second.nIndex);
        // Counted before the test for finite, so that NotDrawnText can set nNotFinite against all
        // values; a track's own nValues counts only the finite ones.
        ++tracks.nValues;
        if (!std::isfinite(d)) {
            ++tracks.nNotFinite;
            tracks.nNaN += std::isnan(d) ? 1 : 0;
            return;
        }
        const std::optional<double> split = strBy.empty() ? std::nullopt : byValue(pLayout, msg);
        const auto key = std::make_pair(pLayout->strName, split);
        // Only a new key can exceed the limit; values for tracks already begun still pass when the
        // map is full.
        if (mapTracks.count(key) == 0 && mapTracks.size() == kMostTracks) {
            throw BadValue("the field " + strBy + " takes more than " +
                           std::to_string(kMostTracks) +
                           " values in these messages: too many lines to tell apart");
        }
        FieldTrack& track = mapTracks[key];
        // Empty vectors mark a track just created, which relies on nBuckets being above 0.
        if (track.vecLow.empty()) {
            track.strMessage = pLayout->strName;
            track.by = split;
            track.strUnit = it->second.pField->strUnit;
            track.vecLow.assign(nBuckets, dNone);
            track.vecHigh.assign(nBuckets, dNone);
        }
        const size_t b = fnBucket(msg.At());
        // NaN compares false: the first value of a bucket takes both ends.
        if (!(track.vecLow[b] <= d)) track.vecLow[b] = d;
        // Not an else of the line before: a first value of 3 must set both ends, after which 1 and
        // 5 leave the bucket at 1 to 5.
        if (!(track.vecHigh[b] >= d)) track.vecHigh[b] = d;
        ++track.nValues;
        // First and last follow the order in which ForEach delivers the messages; the stamps are
        // not compared.
        if (!track.first) track.first.emplace(msg.At(), d);
        track.last.emplace(msg.At(), d);
    });
    for (auto& entry : mapTracks) tracks.vecTracks.push_back(std::move(entry.second));
    return tracks;
}

}  // namespace

FieldTracks TrackField(Recording& rec, const Catalogue& cat, const std::string& strField,
                       const TimeGrid& grid, const std::set<int>& setKinds,
                       const std::string& strBy) {
    return Track(
        rec, cat, strField, grid.nBuckets, [&](int64_t nAt) { return grid.Of(nAt); }, setKinds,
        strBy);
}

FieldTracks TrackField(Recording& rec, const Catalogue& cat, const std::string& strField,
                       const Columns& columns, const std::set<int>& setKinds,
                       const std::string& strBy) {
    return Track(
        rec, cat, strField, columns.nColumns, [&](int64_t nAt) { return columns.Of(nAt); },
        setKinds, strBy);
}

std::string FieldTrack::Name(const std::string& strBy) const {
    if (strBy.empty()) return strMessage;
    // "OwnshipState.head.nSender" of OwnshipState is its head.nSender.
    const std::string strOwn = strMessage + ".";
    const std::string strName =
        strBy.compare(0, strOwn.size(), strOwn) == 0 ? strBy.substr(strOwn.size()) : strBy;
    if (!by) return strMessage + " (no " + strName + ")";
    // %g keeps six significant digits, so 1234567 is shown as 1.23457e+06 and two close values can
    // get the same label.
    char sz[32];
    std::snprintf(sz, sizeof sz, "%g", *by);
    return strMessage + " " + strName + "=" + sz;
}

std::string NotDrawnText(const FieldTracks& tracks, const std::string& strField) {
    if (tracks.nNotFinite == 0) return {};
    const std::string strOf = std::to_string(tracks.nValues);
    // Three NaN of three values read "are NaN"; two NaN and an infinity read "are not finite".
    if (tracks.nNotFinite == tracks.nValues) {
        return (tracks.nValues == 1 ? "the one value of " : "all " + strOf + " values of ") +
               strField +
               (tracks.nNaN == tracks.nValues
                    ? (tracks.nValues == 1 ? " is NaN" : " are NaN")
                    : (tracks.nValues == 1 ? " is not finite" : " are not finite")) +
               ": nothing is drawn";
    }
    return std::to_string(tracks.nNotFinite) + " of " + strOf +
           (tracks.nNotFinite == 1 ? " values is not finite and is not drawn"
                                   : " values are not finite and are not drawn");
}

}  // namespace drtool
