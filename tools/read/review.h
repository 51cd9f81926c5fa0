// What a review page of a training sums up, computed once for any output: counts and bytes per
// command, messages per kind on a time grid shared by several hosts, and a decoded field over
// that grid. Memory stays the same for any size of recording: a grid has a bounded number of
// buckets, and each bucket keeps only its counts or its least and greatest value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "read/decode.h"
#include "read/recording.h"

namespace drtool {

// Buckets of one width over local time (LocalMs), the first starting at nFrom, which is a
// whole number of widths: every bucket starts at a clock time that is a round multiple.
struct TimeGrid {
    int64_t nFrom = 0, nBucketMs = 1000;
    size_t nBuckets = 1;
    // Where the data begins and ends: the first and the last bucket may cover less than their
    // width.
    int64_t nDataFrom = 0, nTo = 0;
    // The bucket of a point; points outside go to the first or the last.
    size_t Of(int64_t nAt) const;
    // How much of bucket b lies within the data, in ms (at least 1).
    int64_t Covered(size_t b) const;
};
// The widths a clock is read in, up to half a day: buckets of a grid and steps of a time axis.
inline constexpr int64_t kClockSteps[] = {
    100,    200,    500,    1000,   2000,    5000,    10000,   15000,    30000,    60000,
    120000, 300000, 600000, 900000, 1800000, 3600000, 7200000, 10800000, 21600000, 43200000};

// A grid over [nFrom, nTo] of at most nMax buckets, each 0.1, 0.2 or 0.5 s, 1, 2, 5, 10, 15 or
// 30 s, 1, 2, 5, 10,
// 15 or 30 min, 1, 2, 3, 6 or 12 h or whole days: the narrowest that fits.
TimeGrid GridOver(int64_t nFrom, int64_t nTo, size_t nMax);

// Messages of each kind per bucket; index k - 1 is kind k. Reads the stamps only.
std::array<std::vector<int64_t>, 5> CountOnGrid(Recording& rec, const TimeGrid& grid);

// One field of one message (a layout) over the grid: the least and greatest value in each
// bucket (NaN where none fell), and the first and last value of the recording.
struct FieldTrack {
    std::string strMessage, strUnit;
    std::vector<double> vecLow, vecHigh;
    int64_t nValues = 0;
    std::optional<std::pair<int64_t, double>> first, last;  // (LocalMs, value)
};
// The field (as ResolveField takes it) of every message that holds it, a track per message
// name in the order of the names. Throws BadValue when no layout has the field.
std::vector<FieldTrack> TrackField(Recording& rec, const Catalogue& cat,
                                   const std::string& strField, const TimeGrid& grid);

}  // namespace drtool
