/*
 * Draws one decoded field against time as an SVG picture. A single pass over the recording sorts
 * the finite values into columns by time, keeping a least and a greatest value per column and
 * series, and counts the values that cannot be drawn. The overall range found in that pass then
 * fixes the value axis, so drawing can start only after the pass has ended. The picture is built
 * in memory and handed to the caller's stream in one piece, and the counts are returned so that
 * the caller can report them too.
 */
#include "verbs/fieldplot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "write/svg.h"

namespace drtool {

namespace {

// Starts with its limits crossed, so the first value put in sets both, and a column that got none
// is known by dMin > dMax without a separate flag.
struct Column {
    double dMin = std::numeric_limits<double>::infinity();
    double dMax = -std::numeric_limits<double>::infinity();
    bool Empty() const { return dMin > dMax; }
};

std::string Label(double d) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%g", d);
    return sz;
}

}  // namespace

// With 2 of 5 values not finite it gives "2 of 5 values are not finite and are not drawn". When
// none can be drawn it names the field instead, and says NaN only if all are NaN; a mix with
// infinities is called not finite. The text is not escaped for XML, which is left to the caller.
std::string NotDrawnText(const FieldPlotCounts& counts, const std::string& strField) {
    if (counts.nNotFinite == 0) return {};
    const std::string strOf = std::to_string(counts.nValues);
    if (counts.nNotFinite == counts.nValues) {
        return (counts.nValues == 1 ? "the one value of " : "all " + strOf + " values of ") +
               strField +
               (counts.nNaN == counts.nValues
                    ? (counts.nValues == 1 ? " is NaN" : " are NaN")
                    : (counts.nValues == 1 ? " is not finite" : " are not finite")) +
               ": nothing is drawn";
    }
    return std::to_string(counts.nNotFinite) + " of " + strOf +
           (counts.nNotFinite == 1 ? " values is not finite and is not drawn"
                                   : " values are not finite and are not drawn");
}

FieldPlotCounts WriteFieldPlot(Recording& rec, const Catalogue& cat, const std::string& strField,
                               const std::set<int>& setKinds, std::ostream& out) {
    const ResolvedField resolved = ResolveField(cat, strField, true);
    Filter filter;
    filter.setKinds = setKinds;
    // The filter narrows by command number alone, and a number may occur under several kinds. The
    // callback therefore looks the layout up again by kind and command, and passes over messages
    // whose layout lacks the field.
    for (const Catalogue::Entry& entry : cat.Entries()) {
        if (resolved.count(&entry.layout) != 0) filter.setCommands.insert(entry.nCommand);
    }
    const TrainingRow& row = rec.Training();
    // At least 1 ms, because the span is a divisor when a message is given its column.
    const int64_t nStart = row.Start(), nSpan = std::max<int64_t>(row.End() - nStart, 1);
    const double dWidth = 960, dHeight = 480, dLeft = 80, dRight = 170, dTop = 50, dBottom = 60;
    const double dPlotW = dWidth - dLeft - dRight, dPlotH = dHeight - dTop - dBottom;
    // One column per unit of plot width: 960 - 80 - 170 = 710.
    const auto nColumns = static_cast<size_t>(dPlotW);

    // One series per message name, each a fixed row of columns.
    std::map<std::string, std::vector<Column>> mapSeries;
    double dLow = std::numeric_limits<double>::infinity(), dHigh = -dLow;
    int64_t nPoints = 0;
    FieldPlotCounts counts;
    std::string strUnit;
    rec.ForEach(filter, [&](const Message& msg) {
        const Layout* pLayout = cat.Find(msg.nKind, msg.nCommand);
        const auto it = resolved.find(pLayout);
        if (it == resolved.end() || !Holds(*it->second.pField, msg)) return;
        const double d = NumberOf(*it->second.pField, msg.strPayload, it->second.nIndex);
        // Counted before the finite test, so that nValues is always nNotFinite plus nPoints, which
        // the texts below rely on.
        ++counts.nValues;
        if (!std::isfinite(d)) {
            ++counts.nNotFinite;
            counts.nNaN += std::isnan(d) ? 1 : 0;
            return;
        }
        // The series is created only here, after the finite test, so a message name without a
        // drawable value gets neither a line nor a legend entry.
        auto& vecColumns = mapSeries[pLayout->strName];
        if (vecColumns.empty()) vecColumns.resize(nColumns);
        // A message stamped before the start or after the end is drawn in the first or last
        // column. Halfway through, the column is 0.5 * 710 = 355; at the very end it would be 710,
        // one past the last, so it is held to 709.
        const int64_t nAt = std::clamp<int64_t>(msg.At() - nStart, 0, nSpan);
        const auto nColumn =
            std::min(nColumns - 1,
                     static_cast<size_t>(static_cast<double>(nAt) / static_cast<double>(nSpan) *
                                         static_cast<double>(nColumns)));
        Column& col = vecColumns[nColumn];
        col.dMin = std::min(col.dMin, d), col.dMax = std::max(col.dMax, d);
        dLow = std::min(dLow, d), dHigh = std::max(dHigh, d);
        strUnit = it->second.pField->strUnit;
        ++nPoints;
    });
    // Without points the limits are still infinite, and an axis needs finite ones.
    if (nPoints == 0) dLow = 0, dHigh = 1;
    // The test is relative for large values: at 1000 a spread below 0.000001 counts as constant,
    // and the axis is made from 999 to 1001. It also keeps the divisor in y() from being zero.
    if (dHigh - dLow < 1e-9 * std::max(1.0, std::fabs(dHigh))) {
        dLow -= 1, dHigh += 1;  // a constant value: a flat line in the middle
    }
    // About five round steps; the range widens to whole steps.
    const Axis axis = RoundAxis(dLow, dHigh, 5);
    const std::vector<double>& vecTicks = axis.vecTicks;
    dLow = axis.dLow, dHigh = axis.dHigh;
    auto x = [&](double dColumn) {
        return dLeft + dPlotW * dColumn / static_cast<double>(nColumns);
    };
    // SVG counts y downwards, so the greatest value lands at dTop, 50, and the least at 50 + 370 =
    // 420.
    auto y = [&](double d) { return dTop + dPlotH * (1.0 - (d - dLow) / (dHigh - dLow)); };

    std::ostringstream svg;
    SvgStart(svg, dWidth, dHeight, dLeft,
             "Training " + std::to_string(row.nTrainNo) + ", course " +
                 std::to_string(row.nCourseNo) + ": " + strField +
                 (strUnit.empty() ? "" : " (" + strUnit + ")") + ", from " +
                 DateTime(row.nStartDate, row.nStartMs));
    const std::string strNotDrawn = NotDrawnText(counts, strField);
    svg << "<text x=\"" << dLeft << "\" y=\"40\" fill=\"#555\">" << nPoints
        << " values; each column shows the least and greatest of its time"
        << (strNotDrawn.empty() ? "" : "; " + XmlEscape(strNotDrawn)) << "</text>\n";
    std::vector<double> vecRows;
    for (double d : vecTicks) vecRows.push_back(y(d));
    svg << "<g class=\"axes\" stroke=\"#ccc\">\n";
    GridRows(svg, vecRows, dLeft, dLeft + dPlotW);
    svg << "</g>\n<g class=\"labels\" fill=\"#333\">\n";
    for (double d : vecTicks) {
        svg << "<text x=\"" << dLeft - 8 << "\" y=\"" << Tenth(y(d) + 4)
            << "\" text-anchor=\"end\">" << Label(d) << "</text>\n";
    }
    for (int i = 0; i <= 4; ++i) {
        // Whole seconds, unless the training is shorter than a minute.
        std::string strTime = FormatDuration(nSpan * i / 4);
        if (nSpan >= 60000) strTime.erase(strTime.size() - 4);
        svg << "<text x=\"" << Tenth(dLeft + dPlotW * i / 4) << "\" y=\"" << dTop + dPlotH + 18
            << "\" text-anchor=\"middle\">" << strTime << "</text>\n";
    }
    svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dHeight - 14
        << "\" text-anchor=\"middle\">time since the start (h:mm:ss)</text>\n</g>\n";
    size_t nSeries = 0;
    // The map is sorted by name, so colours and legend order do not depend on which message came
    // first.
    for (const auto& [strName, vecColumns] : mapSeries) {
        // The first five colours in turn.
        const char* szColour = SeriesColour(nSeries % 5);
        svg << "<polyline class=\"field\" data-message=\"" << XmlEscape(strName)
            << "\" fill=\"none\" stroke=\"" << szColour << "\" stroke-width=\"1.2\" points=\"";
        bool bFirst = true;
        for (size_t c = 0; c < vecColumns.size(); ++c) {
            const Column& col = vecColumns[c];
            if (col.Empty()) continue;
            // Half a column is added to draw at its middle. Least and greatest share this x, which
            // makes a vertical stroke; a column with one distinct value gives a single point.
            // Empty columns are skipped, so the line runs straight across a gap.
            const std::string strX = Tenth(x(static_cast<double>(c) + 0.5));
            svg << (bFirst ? "" : " ") << strX << "," << Tenth(y(col.dMin));
            if (col.dMax != col.dMin) svg << " " << strX << "," << Tenth(y(col.dMax));
            bFirst = false;
        }
        svg << "\"/>\n";
        const double dLegendY = dTop + 10 + 22.0 * static_cast<double>(nSeries);
        svg << "<line x1=\"" << dLeft + dPlotW + 16 << "\" y1=\"" << dLegendY << "\" x2=\""
            << dLeft + dPlotW + 40 << "\" y2=\"" << dLegendY << "\" stroke=\"" << szColour
            << "\" stroke-width=\"3\"/>\n"
            << "<text x=\"" << dLeft + dPlotW + 46 << "\" y=\"" << dLegendY + 4 << "\">"
            << XmlEscape(strName) << "</text>\n";
        ++nSeries;
    }
    if (nPoints == 0) {
        // With no points but some values, all of them were not finite, so strNotDrawn is not empty
        // here.
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dTop + dPlotH / 2
            << "\" text-anchor=\"middle\">"
            << XmlEscape(counts.nValues == 0 ? "no message holds " + strField : strNotDrawn)
            << "</text>\n";
    }
    svg << "</svg>\n";
    out << svg.str();
    CheckStream(out);
    return counts;
}

}  // namespace drtool
