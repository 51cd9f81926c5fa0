// What drtool's SVG drawings share: the start of a document, the colours of the lines, the
// round steps of an axis with the grid drawn at them, and a legend's entries. The drawings
// themselves are write/chart.h.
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
// Any finite dLow and dHigh: an axis from -1e308 to 1e308, whose span no double holds, is
// reckoned in halves and kept within the doubles.
struct Axis {
    double dLow = 0, dHigh = 0, dStep = 0;
    std::vector<double> vecTicks;
    // Where d lies on the axis: 0 at dLow, 1 at dHigh; finite for every finite d.
    double Share(double d) const;
};
Axis RoundAxis(double dLow, double dHigh, int nTicks);

// Grid lines at the ticks, given where each lies in the drawing: rows from dLeft to dRight,
// columns from dTop to dBottom. Coordinates are written to a tenth.
void GridRows(std::ostream& svg, const std::vector<double>& vecY, double dLeft, double dRight);
void GridColumns(std::ostream& svg, const std::vector<double>& vecX, double dTop, double dBottom);
// The labels of a value axis, right-aligned at dX, each a little below its grid row's height.
void ValueLabels(std::ostream& svg, const std::vector<double>& vecY,
                 const std::vector<std::string>& vecLabels, double dX);
// A coordinate to a tenth: "123.4".
std::string Tenth(double d);

// How wide a text of drtool's drawings is at most, in px at dSize (sans-serif): an estimate from
// above, so that a drawing sized by it cuts no text. A character outside ASCII counts as wide
// as the font is high, as CJK characters are.
double TextWidth(const std::string& str, double dSize = 12);
// The widest of these texts.
double WidestText(const std::vector<std::string>& vecTexts, double dSize = 12);

// An entry of a legend: a short thick line from dX, nLength long, in the series' colour, and
// its name (escaped here) nGap after it; dY is the line's height, the text sits 4 lower.
void LegendEntry(std::ostream& svg, double dX, double dLength, double dGap, double dY,
                 const char* szColour, const std::string& strName);

}  // namespace drtool
