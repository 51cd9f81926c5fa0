// What a review page of a training sums up, computed once for any output: counts and bytes per
// command, messages per kind on a time grid shared by several hosts, and a decoded field over
// that grid. Memory stays the same for any size of recording: a grid has a bounded number of
// buckets, and each bucket keeps only its counts or its least and greatest value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "read/decode.h"
#include "read/recording.h"

namespace drtool {

// Buckets of one width over local time (LocalMs), the first starting at nFrom. Every chart of
// messages over time counts on one: the page's on round clock times (GridOver), plot's from the
// training's start (GridFromStart).
struct TimeGrid {
    int64_t nFrom = 0, nBucketMs = 1000;
    size_t nBuckets = 1;
    // Where the data begins and ends: the first and the last bucket may cover less than their
    // width.
    int64_t nDataFrom = 0, nTo = 0;
    // Points before the first bucket count in it. Points past the last count in it too, unless
    // the grid grows: then it gains buckets to hold them (a clock that stepped back leaves the
    // latest messages before the last row), up to kMostGrownBuckets.
    bool bGrows = false;
    // The bucket of a point; points outside go to the first or the last.
    size_t Of(int64_t nAt) const;
    // How much of bucket b lies within the data, in ms: 0 for a bucket outside it.
    int64_t Covered(size_t b) const;
};
inline constexpr size_t kMostGrownBuckets = 1000000;
// The widths a clock is read in, up to half a day: buckets of a grid and steps of a time axis.
inline constexpr int64_t kClockSteps[] = {
    100,    200,    500,    1000,   2000,    5000,    10000,   15000,    30000,    60000,
    120000, 300000, 600000, 900000, 1800000, 3600000, 7200000, 10800000, 21600000, 43200000};

// A grid over [nFrom, nTo] of at most nMax buckets, each 0.1, 0.2 or 0.5 s, 1, 2, 5, 10, 15 or
// 30 s, 1, 2, 5, 10, 15 or 30 min, 1, 2, 3, 6 or 12 h or whole days: the narrowest that fits.
// The first bucket starts at a whole number of widths, so every bucket starts at a round
// clock time.
TimeGrid GridOver(int64_t nFrom, int64_t nTo, size_t nMax);
// A growing grid from the training's start to its stored end, of buckets nBucketMs wide (it
// must divide a day; Error else), or with 0 one second, widened to the first clock width that
// keeps about 1200 buckets.
TimeGrid GridFromStart(Recording& rec, int64_t nBucketMs);

// Messages of each kind per bucket; index k - 1 is kind k. Reads the stamps only, counted by
// SQLite in groups that each lie within one bucket; a file whose rows hold what the recorder
// never stores is read row by row, so that the refusal names the row. A growing grid takes its
// final size; one that would grow past kMostGrownBuckets is refused (Error).
std::array<std::vector<int64_t>, 5> CountOnGrid(Recording& rec, TimeGrid& grid);

// Messages per second of each bucket, over the part of it that lies in the data (nDataFrom to
// nTo): a bucket the data covers in part shows the rate it had there. NaN for a bucket wholly
// outside the data. A bucket at an end that the
// data covers for less than a tenth of its width has the rate of it and its neighbour inside
// the data together: a message or two over a few ms would draw a spike, not a rate.
std::vector<double> RatesOnGrid(const std::vector<int64_t>& vecCounts, const TimeGrid& grid);

// nColumns equal columns over [nFrom, nFrom + nSpan]: the places of a drawing as many points
// wide. Points outside go to the first or the last.
struct Columns {
    int64_t nFrom = 0, nSpan = 1;
    size_t nColumns = 1;
    size_t Of(int64_t nAt) const;
};

// One field of one message (a layout) over a grid or columns: the least and greatest value in
// each bucket (NaN where none fell), and the first and last value of the recording.
struct FieldTrack {
    std::string strMessage, strUnit;
    // The value of the field that splits the tracks, when they are split: none for the messages
    // that lack it.
    std::optional<double> by;
    // How a legend names the track: "OwnshipState", or split by strBy, "OwnshipState
    // hdr.nSender=3" and "OwnshipState (no hdr.nSender)".
    std::string Name(const std::string& strBy) const;
    std::vector<double> vecLow, vecHigh;
    int64_t nValues = 0;                                    // values on the track: finite ones
    std::optional<std::pair<int64_t, double>> first, last;  // (LocalMs, value)
};
// The tracks of a field, one per message name in the order of the names. Values that are not
// finite (NaN, infinities) have no place on an axis: they are counted, and on no track.
struct FieldTracks {
    std::vector<FieldTrack> vecTracks;
    int64_t nValues = 0;     // messages that hold the field
    int64_t nNotFinite = 0;  // of them, values on no track
    int64_t nNaN = 0;        // of those, NaN
    // The first track's unit that is not empty, or empty.
    std::string Unit() const;
};
// The field (as ResolveField takes it) of every message of setKinds (empty: all) that holds
// it, a track per message name, or with strBy, a track per message name and value of that field
// (a sender's id, say), in the order of the names and then of the values. Memory stays the same
// for any recording: each bucket keeps its least and greatest value, and there are at most
// kMostTracks tracks. Throws BadValue when no layout has either field, or when the tracks would
// be more.
inline constexpr size_t kMostTracks = 20;
FieldTracks TrackField(Recording& rec, const Catalogue& cat, const std::string& strField,
                       const TimeGrid& grid, const std::set<int>& setKinds = {},
                       const std::string& strBy = "");
FieldTracks TrackField(Recording& rec, const Catalogue& cat, const std::string& strField,
                       const Columns& columns, const std::set<int>& setKinds = {},
                       const std::string& strBy = "");
// The sentence that a drawing leaving values out says, or empty when it leaves none out.
std::string NotDrawnText(const FieldTracks& tracks, const std::string& strField);

}  // namespace drtool
