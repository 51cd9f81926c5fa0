#include "write/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "read/format.h"
#include "read/review.h"

namespace drtool {

std::string XmlEscape(const std::string& str) {
    std::string strOut;
    for (char c : str) {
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

const char* KindColour(int nKind) {
    static const size_t kOfKind[5] = {0, 3, 2, 1, 4};
    return kLineColours[kOfKind[nKind - 1]];
}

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
    for (double d = dFrom; d <= dTo + dStep / 2; d += dStep) {
        vec.push_back(std::fabs(d) < dStep * 1e-9 ? 0.0 : d);
    }
    return vec;
}

Axis RoundAxis(double dLow, double dHigh, int nTicks) {
    Axis axis;
    axis.dStep = NiceStep(dHigh - dLow, nTicks);
    axis.dLow = std::floor(dLow / axis.dStep) * axis.dStep;
    axis.dHigh = std::ceil(dHigh / axis.dStep) * axis.dStep;
    axis.vecTicks = TicksFrom(axis.dLow, axis.dHigh, axis.dStep);
    return axis;
}

std::string Tenth(double d) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", d);
    return sz;
}

void GridRows(std::ostream& svg, const std::vector<double>& vecY, double dLeft, double dRight) {
    for (double dY : vecY) {
        svg << "<line x1=\"" << dLeft << "\" y1=\"" << Tenth(dY) << "\" x2=\"" << dRight
            << "\" y2=\"" << Tenth(dY) << "\"/>\n";
    }
}

void GridColumns(std::ostream& svg, const std::vector<double>& vecX, double dTop, double dBottom) {
    for (double dX : vecX) {
        svg << "<line x1=\"" << Tenth(dX) << "\" y1=\"" << dTop << "\" x2=\"" << Tenth(dX)
            << "\" y2=\"" << dBottom << "\"/>\n";
    }
}

}  // namespace drtool

namespace drtool {

namespace {

constexpr int64_t kDayMs = 86400000;

// Ticks of a clock-time axis at a round step of the clock, about eight over the span.
std::vector<int64_t> ClockTicks(int64_t nFrom, int64_t nTo) {
    int64_t nStep = kDayMs;
    for (int64_t n : kClockSteps) {
        if ((nTo - nFrom) / n <= 8) {
            nStep = n;
            break;
        }
    }
    while ((nTo - nFrom) / nStep > 8) nStep += kDayMs;
    std::vector<int64_t> vec;
    for (int64_t n = (nFrom + nStep - 1) / nStep * nStep; n <= nTo; n += nStep) vec.push_back(n);
    return vec;
}

// "14:30:05" of a point of LocalMs, the day left out; "14:30:05.2" off a whole second.
std::string ClockLabel(int64_t nLocalMs) {
    const std::string str = FormatTime((nLocalMs % kDayMs + kDayMs) % kDayMs);
    return nLocalMs % 1000 == 0 ? str.substr(0, 8) : str.substr(0, 10);
}

struct Frame {
    double dWidth = 900, dHeight = 300, dLeft = 70, dRight = 150, dTop = 34, dBottom = 40;
    double PlotW() const { return dWidth - dLeft - dRight; }
    double PlotH() const { return dHeight - dTop - dBottom; }
};

void OpenChart(std::ostream& svg, const Frame& f) {
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << f.dWidth << "\" height=\""
        << f.dHeight << "\" viewBox=\"0 0 " << f.dWidth << " " << f.dHeight
        << "\" font-family=\"sans-serif\" font-size=\"12\"";
}

// The time axis under a drawing: grid columns and clock labels.
void TimeAxis(std::ostream& svg, const Frame& f, int64_t nFrom, int64_t nTo) {
    const double dSpan = static_cast<double>(std::max<int64_t>(nTo - nFrom, 1));
    std::vector<double> vecX;
    const std::vector<int64_t> vecTicks = ClockTicks(nFrom, nTo);
    for (int64_t n : vecTicks) {
        vecX.push_back(f.dLeft + f.PlotW() * static_cast<double>(n - nFrom) / dSpan);
    }
    svg << "<g class=\"axes\" stroke=\"#ccc\">\n";
    GridColumns(svg, vecX, f.dTop, f.dTop + f.PlotH());
    svg << "</g>\n<g class=\"labels\" fill=\"#333\">\n";
    for (size_t i = 0; i < vecTicks.size(); ++i) {
        svg << "<text x=\"" << Tenth(vecX[i]) << "\" y=\"" << f.dTop + f.PlotH() + 16
            << "\" text-anchor=\"middle\">" << ClockLabel(vecTicks[i]) << "</text>\n";
    }
    svg << "<text x=\"" << f.dLeft + f.PlotW() / 2 << "\" y=\"" << f.dHeight - 6
        << "\" text-anchor=\"middle\">local time of the training</text>\n</g>\n";
}

}  // namespace

std::string ChartValue(double d) {
    if (std::isnan(d)) return "-";
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.6g", d);
    return sz;
}

void WriteTimeChart(std::ostream& svg, const TimeChart& chart) {
    const Frame f;
    size_t nBuckets = 0;
    double dLow = std::numeric_limits<double>::infinity(), dHigh = -dLow;
    for (const TimeSeries& series : chart.vecSeries) {
        nBuckets = std::max(nBuckets, series.vecValues.size());
        for (const auto* pVec : {&series.vecValues, &series.vecLow}) {
            for (double d : *pVec) {
                if (std::isnan(d)) continue;
                dLow = std::min(dLow, d), dHigh = std::max(dHigh, d);
            }
        }
    }
    if (dLow > dHigh) dLow = 0, dHigh = 1;
    if (chart.bFromZero) dLow = std::min(dLow, 0.0);
    if (dHigh - dLow < 1e-9 * std::max(1.0, std::fabs(dHigh))) dLow -= 1, dHigh += 1;
    const Axis axis = RoundAxis(dLow, dHigh, 5);
    const int64_t nFrom = chart.nFromMs, nTo = std::max(chart.nToMs, nFrom + 1);
    const double dSpan = static_cast<double>(nTo - nFrom);
    // Each value at the middle of its bucket, or of the part of it before the end.
    auto x = [&](size_t b) {
        const int64_t nStart = nFrom + static_cast<int64_t>(b) * chart.nBucketMs;
        const int64_t nEnd = std::min(nStart + chart.nBucketMs, nTo);
        return f.dLeft + f.PlotW() *
                             (static_cast<double>(nStart + nEnd) / 2 - static_cast<double>(nFrom)) /
                             dSpan;
    };
    auto y = [&](double d) {
        return f.dTop + f.PlotH() * (1.0 - (d - axis.dLow) / (axis.dHigh - axis.dLow));
    };
    OpenChart(svg, f);
    svg << " class=\"chart\" data-from=\"" << nFrom << "\" data-to=\"" << nTo << "\" data-bucket=\""
        << chart.nBucketMs << "\" data-left=\"" << f.dLeft << "\" data-width=\"" << f.PlotW()
        << "\" data-n=\"" << nBuckets << "\">\n"
        << "<text x=\"" << f.dLeft << "\" y=\"20\" font-size=\"14\">" << XmlEscape(chart.strTitle)
        << "</text>\n";
    std::vector<double> vecRows;
    for (double d : axis.vecTicks) vecRows.push_back(y(d));
    svg << "<g class=\"axes\" stroke=\"#ccc\">\n";
    GridRows(svg, vecRows, f.dLeft, f.dLeft + f.PlotW());
    svg << "</g>\n<g class=\"labels\" fill=\"#333\">\n";
    for (double d : axis.vecTicks) {
        svg << "<text x=\"" << f.dLeft - 6 << "\" y=\"" << Tenth(y(d) + 4)
            << "\" text-anchor=\"end\">" << ChartValue(d) << "</text>\n";
    }
    svg << "<text transform=\"translate(14 " << f.dTop + f.PlotH() / 2
        << ") rotate(-90)\" text-anchor=\"middle\">" << XmlEscape(chart.strUnit) << "</text>\n"
        << "</g>\n";
    TimeAxis(svg, f, nFrom, nTo);
    // A line is broken where a bucket has no value.
    auto line = [&](const std::vector<double>& vec, const TimeSeries& series, bool bLow) {
        std::string strPoints, strValues;
        for (size_t b = 0; b < vec.size(); ++b) {
            strValues += (b == 0 ? "" : " ") + ChartValue(vec[b]);
            if (std::isnan(vec[b])) continue;
            strPoints += (strPoints.empty() ? "" : " ") + Tenth(x(b)) + "," + Tenth(y(vec[b]));
        }
        // A single value is drawn as a dot: a polyline of one point shows nothing.
        if (strPoints.find(' ') == std::string::npos && !strPoints.empty()) {
            strPoints += " " + strPoints;
        }
        svg << "<polyline class=\"series\" data-name=\"" << XmlEscape(series.strName)
            << (bLow ? " (least)" : "") << "\" data-values=\"" << strValues
            << "\" fill=\"none\" stroke=\"" << series.szColour << "\" stroke-width=\"1.5\""
            << (bLow ? " stroke-dasharray=\"4 3\"" : "") << " stroke-linecap=\"round\" points=\""
            << strPoints << "\"/>\n";
    };
    for (size_t i = 0; i < chart.vecSeries.size(); ++i) {
        const TimeSeries& series = chart.vecSeries[i];
        line(series.vecValues, series, false);
        if (!series.vecLow.empty()) line(series.vecLow, series, true);
        const double dLegendY = f.dTop + 8 + 18.0 * static_cast<double>(i);
        svg << "<line x1=\"" << f.dLeft + f.PlotW() + 12 << "\" y1=\"" << dLegendY << "\" x2=\""
            << f.dLeft + f.PlotW() + 32 << "\" y2=\"" << dLegendY << "\" stroke=\""
            << series.szColour << "\" stroke-width=\"3\"/>\n"
            << "<text x=\"" << f.dLeft + f.PlotW() + 36 << "\" y=\"" << dLegendY + 4 << "\">"
            << XmlEscape(series.strName) << "</text>\n";
    }
    if (chart.vecSeries.empty()) {
        svg << "<text x=\"" << f.dLeft + f.PlotW() / 2 << "\" y=\"" << f.dTop + f.PlotH() / 2
            << "\" text-anchor=\"middle\">no messages</text>\n";
    }
    // Where the page's script shows the time and the values under the pointer.
    svg << "<line class=\"cursor\" x1=\"0\" y1=\"" << f.dTop << "\" x2=\"0\" y2=\""
        << f.dTop + f.PlotH() << "\" stroke=\"#888\" visibility=\"hidden\"/>\n"
        << "<text class=\"tip\" x=\"" << f.dLeft + f.PlotW() << "\" y=\"20\" "
        << "text-anchor=\"end\" fill=\"#000\"></text>\n</svg>\n";
}

void WriteLanes(std::ostream& svg, const std::vector<Lane>& vecLanes, int64_t nFromMs,
                int64_t nToMs) {
    Frame f;
    f.dHeight = f.dTop + f.dBottom + 26.0 * static_cast<double>(vecLanes.size());
    f.dLeft = 150;
    const int64_t nTo = std::max(nToMs, nFromMs + 1);
    const double dSpan = static_cast<double>(nTo - nFromMs);
    auto x = [&](int64_t n) {
        return f.dLeft +
               f.PlotW() * static_cast<double>(std::clamp(n, nFromMs, nTo) - nFromMs) / dSpan;
    };
    OpenChart(svg, f);
    svg << " class=\"lanes\">\n<text x=\"" << f.dLeft << "\" y=\"20\" font-size=\"14\">"
        << "When each host recorded</text>\n";
    TimeAxis(svg, f, nFromMs, nTo);
    for (size_t i = 0; i < vecLanes.size(); ++i) {
        const Lane& lane = vecLanes[i];
        const double dY = f.dTop + 4 + 26.0 * static_cast<double>(i);
        svg << "<text x=\"" << f.dLeft - 8 << "\" y=\"" << dY + 13 << "\" text-anchor=\"end\">"
            << XmlEscape(lane.strName) << "</text>\n"
            << "<rect class=\"lane\" x=\"" << Tenth(x(lane.nFromMs)) << "\" y=\"" << dY
            << "\" width=\"" << Tenth(std::max(x(lane.nToMs) - x(lane.nFromMs), 1.0))
            << "\" height=\"18\" fill=\"" << SeriesColour(i) << "\"><title>"
            << XmlEscape(lane.strName) << ": " << ClockLabel(lane.nFromMs) << " to "
            << ClockLabel(lane.nToMs) << "</title></rect>\n";
    }
    svg << "</svg>\n";
}

}  // namespace drtool
