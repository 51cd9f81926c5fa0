// Every chart drtool draws, each fed by the reading library: messages per second on a time
// grid (plot), a field's track (plot --field), delivery over time (delivery --plot), and the
// charts and lanes a page holds (report). The shapes they share are write/svg.h's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "read/decode.h"
#include "read/delivery.h"
#include "read/recording.h"
#include "read/review.h"

namespace drtool {

// Messages per second over the training, one polyline per kind that has messages, from counts
// on a grid that starts at the training's start.
struct RatePlot {
    TrainingRow row;
    TimeGrid grid;
    std::array<std::vector<int64_t>, 5> arrCounts;  // CountOnGrid of the grid
    int64_t nDataEnd = 0;                           // where the data ends: Recording::Span
    std::set<int> setKinds;                         // empty: all kinds
};
// Returns the number of lines drawn.
size_t WriteRatePlot(const RatePlot& plot, std::ostream& out);

struct PlotOptions {
    int64_t nBucketMs = 0;   // 0: one second, widened so that a long training stays readable
    std::set<int> setKinds;  // empty: all kinds
};
// The rate plot of a recording: its grid from the start, the counts on it, the drawing.
struct PlotDrawn {
    size_t nLines = 0;
    int64_t nBucketMs = 0;  // the width of a bucket, as chosen when options left it 0
};
PlotDrawn WritePlot(Recording& rec, const PlotOptions& options, std::ostream& out);

// The field (as ResolveField takes it) of every message of setKinds that holds it, one line
// per message name, on as many columns as the plot is wide: each column draws the least and the
// greatest value in it, so that no peak is lost. The plot says how many values it leaves out
// (NotDrawnText); the tracks it drew are returned.
// With strBy, a line per message name and value of that field (TrackField).
FieldTracks WriteFieldPlot(Recording& rec, const Catalogue& cat, const std::string& strField,
                           const std::set<int>& setKinds, std::ostream& out,
                           const std::string& strBy = "");

// Latency over time and losses per second, each direction a line, in seconds after nStartA
// (A's training start).
void WriteDeliveryPlot(const DeliveryReport& report, int64_t nStartA, std::ostream& out);

// Charts drawn into a page (no XML prolog) over a training's local time: the time axis gives
// clock times of day. Each drawing carries its values in data- attributes (data-from,
// data-bucket, data-left, data-width, data-n on the svg; data-name and data-values on each
// line) so that a page's script can tell the time and value under the pointer.
struct TimeSeries {
    std::string strName;
    const char* szColour = "#1f77b4";
    std::vector<double> vecValues;  // one a bucket; NaN where there is none
    std::vector<double> vecLow;     // empty, or the least value of each bucket, drawn dashed
    // Where the line's data begins and ends (LocalMs, the end excluded): a bucket it covers in
    // part has its point at the middle of that part.
    int64_t nDataFromMs = std::numeric_limits<int64_t>::min();
    int64_t nDataToMs = std::numeric_limits<int64_t>::max();
};
// A moment marked across a chart over the training's time: a bookmark, with its text.
struct ChartMark {
    int64_t nAtMs = 0;  // LocalMs
    std::string strText;
};
struct TimeChart {
    std::string strTitle, strUnit;
    int64_t nFromMs = 0, nToMs = 0;  // LocalMs: the first bucket's start, the end of the data
    int64_t nBucketMs = 1000;
    bool bFromZero = false;  // the value axis starts at zero, as rates do
    std::vector<TimeSeries> vecSeries;
    // Drawn as lines across the chart; those outside its time are left out.
    std::vector<ChartMark> vecMarks;
};
void WriteTimeChart(std::ostream& svg, const TimeChart& chart);

// When each host recorded: a bar a host from its start to its end on one time axis.
struct Lane {
    std::string strName;
    int64_t nFromMs = 0, nToMs = 0;  // LocalMs
};
void WriteLanes(std::ostream& svg, const std::vector<Lane>& vecLanes, int64_t nFromMs,
                int64_t nToMs, const std::vector<ChartMark>& vecMarks = {});

// A value as a chart tells it: six significant digits, "-" for NaN.
std::string ChartValue(double d);

}  // namespace drtool
