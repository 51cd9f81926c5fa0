// What drtool's SVG drawings share: the start of a document, the colours of the lines, and
// the round steps of an axis with the grid drawn at them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace drtool {

std::string XmlEscape(const std::string& str);
// The opening of drtool's SVG drawings: the document, a white ground and the title at dLeft.
void SvgStart(std::ostream& svg, double dWidth, double dHeight, double dLeft,
              const std::string& strTitle);

// The colours of drawn lines, in the order the series of a drawing take them.
inline constexpr const char* kLineColours[6] = {"#1f77b4", "#d62728", "#2ca02c",
                                                "#ff7f0e", "#9467bd", "#8c564b"};
// The n-th series' colour, six in turn.
inline const char* SeriesColour(size_t n) {
    return kLineColours[n % 6];
}
// A kind's colour in the rate plot: tcp-in blue, udp-in orange, tcp-out green, udp-out red,
// udp-view purple. nKind 1 to 5.
const char* KindColour(int nKind);

// A round step for an axis that has to cover dSpan in about nTicks steps: 1, 2 or 5 times a
// power of ten.
double NiceStep(double dSpan, int nTicks);
// The ticks from dFrom to dTo at dStep, the last one within half a step past dTo; a tick
// within a rounding error of zero is zero.
std::vector<double> TicksFrom(double dFrom, double dTo, double dStep);
// An axis over [dLow, dHigh] in about nTicks round steps, widened to whole steps so that the
// lowest and highest values lie on the grid.
struct Axis {
    double dLow = 0, dHigh = 0, dStep = 0;
    std::vector<double> vecTicks;
};
Axis RoundAxis(double dLow, double dHigh, int nTicks);

// Grid lines at the ticks, given where each lies in the drawing: rows from dLeft to dRight,
// columns from dTop to dBottom. Coordinates are written to a tenth.
void GridRows(std::ostream& svg, const std::vector<double>& vecY, double dLeft, double dRight);
void GridColumns(std::ostream& svg, const std::vector<double>& vecX, double dTop, double dBottom);
// A coordinate to a tenth: "123.4".
std::string Tenth(double d);

// Charts drawn into a page (no XML prolog) over a training's local time: the time axis gives
// clock times of day. Each drawing carries its values in data- attributes (data-from,
// data-bucket, data-left, data-width, data-n on the svg; data-name and data-values on each
// line) so that a page's script can tell the time and value under the pointer.
struct TimeSeries {
    std::string strName;
    const char* szColour = "#1f77b4";
    std::vector<double> vecValues;  // one a bucket; NaN where there is none
    std::vector<double> vecLow;     // empty, or the least value of each bucket, drawn dashed
};
struct TimeChart {
    std::string strTitle, strUnit;
    int64_t nFromMs = 0, nToMs = 0;  // LocalMs: the first bucket's start, the end of the data
    int64_t nBucketMs = 1000;
    bool bFromZero = false;  // the value axis starts at zero, as rates do
    std::vector<TimeSeries> vecSeries;
};
void WriteTimeChart(std::ostream& svg, const TimeChart& chart);

// When each host recorded: a bar a host from its start to its end on one time axis.
struct Lane {
    std::string strName;
    int64_t nFromMs = 0, nToMs = 0;  // LocalMs
};
void WriteLanes(std::ostream& svg, const std::vector<Lane>& vecLanes, int64_t nFromMs,
                int64_t nToMs);

// A value as a chart tells it: six significant digits, "-" for NaN.
std::string ChartValue(double d);

}  // namespace drtool
