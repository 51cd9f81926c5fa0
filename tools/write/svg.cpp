/*
 * Helpers that charts are drawn with: XML escaping, the start of the SVG page, round axes, grid
 * lines, labels, legend entries and estimates of text width. RoundAxis takes its step from
 * NiceStep and its marks from TicksFrom, and Axis::Share then turns a value into its relative
 * place on that axis. The drawing functions write straight to the stream, so the order of calls is
 * the order of painting. SvgStart comes first, and closing the svg element is left to the caller.
 */
#include "write/svg.h"

#include "read/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace drtool {

// Double quotes are escaped but apostrophes are not, so the result fits element text and
// attributes in double quotes only.
std::string XmlEscape(const std::string& str) {
    std::string strOut;
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    for (size_t i = 0; i < str.size(); ++i) {
        const char c = str[i];
        // What XML takes no character for: bytes that are not UTF-8, controls other than tab
        // and line ends, and U+FFFE and U+FFFF (EF BF BE, EF BF BF).
        const size_t n = Utf8Length(p + i, str.size() - i);
        const bool bControl = n == 1 && p[i] < 0x20 && c != '\t' && c != '\n' && c != '\r';
        const bool bNonCharacter = n == 3 && p[i] == 0xEF && p[i + 1] == 0xBF && p[i + 2] >= 0xBE;
        if (n == 0 || bControl || bNonCharacter) {
            strOut += "\xEF\xBF\xBD";
            // A bad byte is replaced on its own and the loop goes on with the next, so two bad
            // bytes give two marks. A forbidden character of three bytes gives one mark and its
            // other two bytes are skipped.
            i += n == 0 ? 0 : n - 1;
            continue;
        }
        if (n > 1) {
            strOut.append(str, i, n);
            i += n - 1;
            continue;
        }
        switch (c) {
            case '&':
                strOut += "&amp;";
                break;
            case '<':
                strOut += "&lt;";
                break;
            case '>':
                strOut += "&gt;";
                break;
            case '"':
                strOut += "&quot;";
                break;
            default:
                strOut += c;
        }
    }
    return strOut;
}

// The viewBox equals the width and height, so later coordinates are in the page's own units. The
// white rectangle must come before all other shapes, since SVG paints in document order and it
// would cover them.
void SvgStart(std::ostream& svg, double dWidth, double dHeight, double dLeft,
              const std::string& strTitle) {
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << dWidth << "\" height=\""
        << dHeight << "\" viewBox=\"0 0 " << dWidth << " " << dHeight
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << dLeft << "\" y=\"24\" font-size=\"15\">" << XmlEscape(strTitle)
        << "</text>\n";
}

// nKind must be 1 to 5, as it is used as an index unchecked. Kind 2, for example, reads entry 1 of
// the table, which is 3, and so gets kLineColours[3].
const char* KindColour(int nKind) {
    static const size_t kOfKind[5] = {0, 3, 2, 1, 4};
    return kLineColours[kOfKind[nKind - 1]];
}

// Rounds the raw step up to 1, 2, 5 or 10 times a power of ten. A span of 130 in 5 ticks gives 26;
// the power is 10, 10 and 20 are too small, so the step is 50. The span must be above zero, as its
// logarithm is taken.
double NiceStep(double dSpan, int nTicks) {
    const double dRaw = dSpan / nTicks;
    const double dMag = std::pow(10.0, std::floor(std::log10(dRaw)));
    for (double d : {1.0, 2.0, 5.0, 10.0}) {
        if (d * dMag >= dRaw) return d * dMag;
    }
    return 10.0 * dMag;
}

std::vector<double> TicksFrom(double dFrom, double dTo, double dStep) {
    std::vector<double> vec;
    // Counted, not summed to the end: near the largest doubles the end plus half a step is
    // infinite, and a sum never passes it.
    const double dSteps = std::floor(dTo / dStep - dFrom / dStep + 0.5);
    for (double k = 0; k <= dSteps && std::isfinite(dFrom + k * dStep); ++k) {
        const double d = dFrom + k * dStep;
        // A tick meant to be zero can come out as a tiny remainder, as -0.3 + 3 * 0.1 does, and
        // would get an odd label; it is set to exactly 0.
        vec.push_back(std::fabs(d) < dStep * 1e-9 ? 0.0 : d);
    }
    return vec;
}

// Widens the range outward to whole steps. 3 to 38 with 5 ticks has a raw step of 7, rounded to
// 10, so the axis runs from 0 to 40 with ticks at 0, 10, 20, 30 and 40. The number of ticks may
// differ from nTicks. dHigh must be above dLow, or there is no step to divide by.
Axis RoundAxis(double dLow, double dHigh, int nTicks) {
    Axis axis;
    // In halves when the span is more than a double holds.
    const double dSpan = dHigh - dLow;
    axis.dStep =
        std::isfinite(dSpan) ? NiceStep(dSpan, nTicks) : 2 * NiceStep(dHigh / 2 - dLow / 2, nTicks);
    constexpr double kMax = std::numeric_limits<double>::max();
    // Rounding outward near the largest doubles can give infinity; the limits bring the ends back
    // to finite values.
    axis.dLow = std::max(std::floor(dLow / axis.dStep) * axis.dStep, -kMax);
    axis.dHigh = std::min(std::ceil(dHigh / axis.dStep) * axis.dStep, kMax);
    axis.vecTicks = TicksFrom(axis.dLow, axis.dHigh, axis.dStep);
    return axis;
}

// Gives 0 at dLow and 1 at dHigh: on an axis from 0 to 40, 10 gives 0.25. Values outside the axis
// are not clamped. When the span overflows, both differences are taken in halves, which leaves the
// quotient the same.
double Axis::Share(double d) const {
    const double dSpan = dHigh - dLow;
    if (std::isfinite(dSpan)) return (d - dLow) / dSpan;
    return (d / 2 - dLow / 2) / (dHigh / 2 - dLow / 2);
}

// Meant for coordinates: the buffer holds 31 characters and snprintf cuts off a longer number.
std::string Tenth(double d) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", d);
    return sz;
}

// The lines carry no stroke of their own, and SVG draws none by default, so they must be written
// inside an element that sets one. The same holds for GridColumns.
void GridRows(std::ostream& svg, const std::vector<double>& vecY, double dLeft, double dRight) {
    for (double dY : vecY) {
        svg << "<line x1=\"" << dLeft << "\" y1=\"" << Tenth(dY) << "\" x2=\"" << dRight
            << "\" y2=\"" << Tenth(dY) << "\"/>\n";
    }
}

// Labels pair with heights by index, and the longer list's surplus is ignored. They are written
// unescaped, so they must already be fit for XML. The text ends at dX, and the 4 added to y lowers
// its baseline so that it sits level with the grid line.
void ValueLabels(std::ostream& svg, const std::vector<double>& vecY,
                 const std::vector<std::string>& vecLabels, double dX) {
    for (size_t i = 0; i < vecY.size() && i < vecLabels.size(); ++i) {
        svg << "<text x=\"" << dX << "\" y=\"" << Tenth(vecY[i] + 4) << "\" text-anchor=\"end\">"
            << vecLabels[i] << "</text>\n";
    }
}

void GridColumns(std::ostream& svg, const std::vector<double>& vecX, double dTop, double dBottom) {
    for (double dX : vecX) {
        svg << "<line x1=\"" << Tenth(dX) << "\" y1=\"" << dTop << "\" x2=\"" << Tenth(dX)
            << "\" y2=\"" << dBottom << "\"/>\n";
    }
}

// An estimate by classes of characters, as no font is measured here. "Max" at size 12 is 0.85 +
// 0.6 + 0.6 = 2.05 ems, so 24.6.
double TextWidth(const std::string& str, double dSize) {
    double dEms = 0;
    for (unsigned char c : str) {
        if ((c & 0xC0) == 0x80) continue;  // a UTF-8 continuation byte: its character counts once
        if (c >= 0x80) {
            dEms += 1.0;
        } else if ((c >= 'A' && c <= 'Z') || c == 'm' || c == 'w' || c == '%' || c == '@') {
            dEms += 0.85;
        } else {
            dEms += 0.6;
        }
    }
    return dEms * dSize;
}

// An empty list gives 0.
double WidestText(const std::vector<std::string>& vecTexts, double dSize) {
    double dWidest = 0;
    for (const std::string& str : vecTexts) dWidest = std::max(dWidest, TextWidth(str, dSize));
    return dWidest;
}

// With dX 10, dLength 20 and dGap 5, the sample line runs from 10 to 30 and the name starts at 35.
// The name is escaped here, so it must be passed in plain.
void LegendEntry(std::ostream& svg, double dX, double dLength, double dGap, double dY,
                 const char* szColour, const std::string& strName) {
    svg << "<line x1=\"" << dX << "\" y1=\"" << dY << "\" x2=\"" << dX + dLength << "\" y2=\"" << dY
        << "\" stroke=\"" << szColour << "\" stroke-width=\"3\"/>\n"
        << "<text x=\"" << dX + dLength + dGap << "\" y=\"" << dY + 4 << "\">" << XmlEscape(strName)
        << "</text>\n";
}

}  // namespace drtool
