/*
 * Draws the tool's charts as SVG text: message rates, a field's values, delivery between two
 * hosts, and the time charts and host lanes of a page. The drawings share one path: the data's
 * range gives the axes, the widths of labels and names give the margins, and small lambdas then
 * turn times and values into coordinates for grid, lines and legend. The first three gather a
 * whole drawing in a string, write it at once and check the stream. The time chart and the lanes
 * write straight to the stream they are given, with classes and data attributes for the page's
 * script.
 */
#include "write/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "read/format.h"
#include "write/svg.h"

namespace drtool {

namespace {

// A bucket's length in seconds as a person writes it: 0.25, 1, 10.
std::string SecondsText(int64_t nMs) {
    // "%g" keeps six significant digits and drops trailing zeros, so 250 gives 0.25 and 10000
    // gives 10.
    char sz[32];
    std::snprintf(sz, sizeof sz, "%g", static_cast<double>(nMs) / 1000.0);
    return sz;
}

// A value axis label of the field plot: "%g".
std::string Label(double d) {
    // Six significant digits hide what rounding leaves in a sum of steps: 0.30000000000000004
    // reads 0.3.
    char sz[32];
    std::snprintf(sz, sizeof sz, "%g", d);
    return sz;
}

// Milliseconds and coordinates of the delivery plot, to a tenth; "-" for none.
std::string Ms(std::optional<double> d) {
    // A plain double converts to the optional, so coordinates can be passed as they are.
    if (!d) return "-";
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", *d);
    return sz;
}

// The frame of a drawing: its size and the margins around the plot. FitFrame widens the left
// margin to hold the value axis's labels and a rotated axis title, and the drawing to hold the
// title and the legend's texts, so that no text is cut; the plot keeps its size.
struct ChartFrame {
    // The plot's size is what the margins leave: {960, 480, 80, 150, 50, 60} gives 730 by 370. A
    // margin changed without the width or height therefore changes the plot.
    double dWidth, dHeight, dLeft, dRight, dTop, dBottom;
    double dTickRoom = 0;  // the widest value label
    double PlotW() const { return dWidth - dLeft - dRight; }
    double PlotH() const { return dHeight - dTop - dBottom; }
};
ChartFrame FitFrame(ChartFrame f, const std::string& strTitle,
                    const std::vector<std::string>& vecTicks,
                    const std::vector<std::string>& vecLegend) {
    // Taken before the margins move, as PlotW() would shrink with them; the width is rebuilt
    // around it below.
    const double dPlotW = f.PlotW();
    // A label 8 from the plot, the axis title's 12 px and 14 more before the edge.
    f.dTickRoom = WidestText(vecTicks);
    // A label 60 wide needs 60 + 8 + 26 = 94, more than a margin of 80; one 40 wide needs 74, and
    // the 80 stands.
    f.dLeft = std::max(f.dLeft, f.dTickRoom + 8 + 26);
    // Legend texts start 46 right of the plot.
    f.dRight = std::max(f.dRight, 46 + WidestText(vecLegend) + 10);
    f.dWidth = f.dLeft + dPlotW + f.dRight;
    // A long title widens the drawing, and the surplus then goes to the right margin so that
    // PlotW() still gives the old width. With 80 + 730 + 150 = 960 and a title that needs 1000,
    // the right margin becomes 190.
    f.dWidth = std::max(f.dWidth, f.dLeft + TextWidth(strTitle, 15) + 10);
    f.dRight = f.dWidth - f.dLeft - dPlotW;
    return f;
}

}  // namespace

// Returns how many kinds were drawn. The five series are found by kind code less one, and each
// must have at least one bucket, because its greatest count is read without asking whether there
// is one.
size_t WriteRatePlot(const RatePlot& plot, std::ostream& out) {
    const TrainingRow& row = plot.row;
    const int64_t nBucketMs = plot.grid.nBucketMs;
    const auto& arrSeries = plot.arrCounts;
    const size_t nBuckets = arrSeries[0].size();
    // Each bucket's rate over the time it covers: the last one ends where the data ends, so
    // it is often a fraction of a bucket (RatesOnGrid). Every bucket holds data: the data
    // runs from the start to the last message or the stored end, whichever is later.
    TimeGrid grid = plot.grid;
    // The copy of the grid is cut to the counted buckets and to the end of the data, so that
    // Covered gives the last bucket its real length. The end is kept from falling before the
    // data's start.
    grid.nBuckets = nBuckets;
    grid.nTo = std::max(plot.nDataEnd, grid.nDataFrom);
    const double dBucketS = static_cast<double>(nBucketMs) / 1000.0;
    // Both ends belong to the data, hence the 1: from ms 0 to ms 9999 is 10 s.
    const double dDataS = static_cast<double>(grid.nTo - row.Start() + 1) / 1000.0;
    auto length = [&](size_t b) { return static_cast<double>(grid.Covered(b)) / 1000.0; };
    // With buckets of 10 s and 24 s of data, bucket 2 covers 4 s and its middle is at 20 + 2 = 22
    // s.
    auto middle = [&](size_t b) { return static_cast<double>(b) * dBucketS + length(b) / 2; };
    std::array<std::vector<double>, 5> arrRates;
    for (size_t k = 0; k < 5; ++k) arrRates[k] = RatesOnGrid(arrSeries[k], grid);
    std::vector<int> vecKinds;
    double dMaxRate = 0.0;
    for (const KindInfo& kind : Kinds()) {
        // An empty set means that no kind was singled out, so none is skipped here.
        if (!plot.setKinds.empty() && plot.setKinds.count(kind.nCode) == 0) continue;
        const auto& vec = arrSeries[static_cast<size_t>(kind.nCode - 1)];
        if (*std::max_element(vec.begin(), vec.end()) == 0) continue;  // no messages: no line
        vecKinds.push_back(kind.nCode);
        // Only the kinds that get a line raise the axis, so a busy kind left out does not flatten
        // the others.
        for (double d : arrRates[static_cast<size_t>(kind.nCode - 1)]) {
            dMaxRate = std::max(dMaxRate, d);
        }
    }

    // The floor of 1 keeps the axis from having no height when there are no messages: y divides by
    // dYMax.
    const Axis yAxis = RoundAxis(0.0, std::max(dMaxRate, 1.0), 5);
    const double dYStep = yAxis.dStep, dYMax = yAxis.dHigh;
    auto yLabel = [&](double d) {
        // Whole numbers do when ticks are 1 or more apart. Below that, ticks at 0.5 and 1 would
        // both round to 1.
        return dYStep >= 1 ? std::to_string(std::llround(d)) : Tenth(d);
    };
    const std::string strTitle = "Training " + std::to_string(row.nTrainNo) + ", course " +
                                 std::to_string(row.nCourseNo) + ": messages per second, from " +
                                 DateTime(row.nStartDate, row.nStartMs);
    // Labels and names come before the frame, whose margins depend on their widths.
    std::vector<std::string> vecTicks, vecNames;
    for (double d : yAxis.vecTicks) vecTicks.push_back(yLabel(d));
    for (int nKind : vecKinds) vecNames.push_back(Kind(nKind).szName);
    const ChartFrame frame = FitFrame({960, 480, 80, 150, 50, 60}, strTitle, vecTicks, vecNames);
    const double dWidth = frame.dWidth, dHeight = frame.dHeight, dLeft = frame.dLeft,
                 dTop = frame.dTop, dPlotW = frame.PlotW(), dPlotH = frame.PlotH();
    // The axis ends where the data ends.
    const double dXMaxS = dDataS;
    auto x = [&](double dSeconds) { return dLeft + dPlotW * dSeconds / dXMaxS; };
    // SVG counts y downwards, hence the 1 less the share. With the top at 50 and a height of 370,
    // half of dYMax lies at 235 and a rate of 0 at 420.
    auto y = [&](double dRate) { return dTop + dPlotH * (1.0 - dRate / dYMax); };

    std::ostringstream svg;
    SvgStart(svg, dWidth, dHeight, dLeft, strTitle);
    // With buckets of one second a full bucket's rate is simply its count, and no note is needed.
    if (nBucketMs != 1000) {
        svg << "<text x=\"" << dLeft << "\" y=\"40\" fill=\"#555\">"
            << "averaged over " << SecondsText(nBucketMs) << " s</text>\n";
    }
    // A step under a second would put the same text under neighbouring ticks, as the labels drop
    // the fraction.
    const double dXStep = std::max(1.0, NiceStep(dXMaxS, 8));  // labels in whole seconds
    const std::vector<double> vecXTicks = TicksFrom(0.0, dXMaxS, dXStep);
    std::vector<double> vecRows, vecColumns;
    for (double d : yAxis.vecTicks) vecRows.push_back(y(d));
    for (double d : vecXTicks) vecColumns.push_back(x(d));
    // Axes with their grid.
    svg << "<g class=\"axes\" stroke=\"#ccc\">\n";
    GridRows(svg, vecRows, dLeft, dLeft + dPlotW);
    GridColumns(svg, vecColumns, dTop, dTop + dPlotH);
    svg << "</g>\n<g class=\"labels\" fill=\"#333\">\n";
    ValueLabels(svg, vecRows, vecTicks, dLeft - 8);
    for (double d : vecXTicks) {
        const auto nMs = static_cast<int64_t>(std::llround(d * 1000));
        std::string strLabel = FormatDuration(nMs);
        // Cuts the point and the three decimals: 0:01:30.000 becomes 0:01:30.
        strLabel = strLabel.substr(0, strLabel.size() - 4);  // whole seconds
        svg << "<text x=\"" << Tenth(x(d)) << "\" y=\"" << dTop + dPlotH + 18
            << "\" text-anchor=\"middle\">" << strLabel << "</text>\n";
    }
    // The rotated title stands left of the widest label, which ends 8 before the plot: with a left
    // margin of 94 and labels 60 wide it is at x = 20.
    svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dHeight - 14
        << "\" text-anchor=\"middle\">time since the start (h:mm:ss)</text>\n"
        << "<text transform=\"translate(" << frame.dLeft - frame.dTickRoom - 14 << " "
        << dTop + dPlotH / 2
        << ") rotate(-90)\" text-anchor=\"middle\">messages per second</text>\n"
        << "</g>\n";
    // One line per kind, and its legend entry.
    for (size_t i = 0; i < vecKinds.size(); ++i) {
        // vecKinds holds codes, not positions: the code less one finds the rates, while i only
        // sets the row in the legend.
        const KindInfo& kind = Kind(vecKinds[i]);
        const auto& vecRates = arrRates[static_cast<size_t>(kind.nCode - 1)];
        svg << "<polyline class=\"rate\" data-kind=\"" << kind.szName
            << "\" fill=\"none\" stroke=\"" << KindColour(kind.nCode)
            << "\" stroke-width=\"1.5\" points=\"";
        // Each point at the middle of the part of its bucket that holds data; a single bucket
        // is drawn across its width.
        if (nBuckets == 1) {
            svg << Tenth(x(0.0)) << "," << Tenth(y(vecRates[0])) << " " << Tenth(x(dXMaxS)) << ","
                << Tenth(y(vecRates[0]));
        }
        // Runs only for two buckets or more, the single one having been drawn above. The line
        // starts and ends inside the plot, at the middles of the first and last buckets.
        for (size_t b = 0; b < nBuckets && nBuckets > 1; ++b) {
            svg << (b == 0 ? "" : " ") << Tenth(x(middle(b))) << "," << Tenth(y(vecRates[b]));
        }
        svg << "\"/>\n";
        // Entries are 22 apart, so the third one is 54 below the top of the plot.
        LegendEntry(svg, dLeft + dPlotW + 16, 24, 6, dTop + 10 + 22.0 * static_cast<double>(i),
                    KindColour(kind.nCode), kind.szName);
    }
    if (vecKinds.empty()) {
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dTop + dPlotH / 2
            << "\" text-anchor=\"middle\">no messages</text>\n";
    }
    svg << "</svg>\n";
    // The target gets the drawing in one write, and the check comes after it so that a failed
    // write is noticed.
    out << svg.str();
    CheckStream(out);
    return vecKinds.size();
}

// Fills a RatePlot from one recording and has WriteRatePlot draw it. The grid comes first because
// the counts are made on it, and the bucket length returned is the grid's, not the one asked for
// in the options.
PlotDrawn WritePlot(Recording& rec, const PlotOptions& options, std::ostream& out) {
    RatePlot plot;
    plot.row = rec.Training();
    plot.grid = GridFromStart(rec, options.nBucketMs);
    plot.arrCounts = CountOnGrid(rec, plot.grid);
    plot.nDataEnd = rec.Span().second;
    plot.setKinds = options.setKinds;
    return {WriteRatePlot(plot, out), plot.grid.nBucketMs};
}

// Has TrackField sort the field's values into columns of time, then draws one line for each track
// it gives. What is kept for drawing grows with columns and tracks rather than with messages. The
// tracks are returned as well, so the caller need not read the recording again for them.
FieldTracks WriteFieldPlot(Recording& rec, const Catalogue& cat, const std::string& strField,
                           const std::set<int>& setKinds, std::ostream& out,
                           const std::string& strBy) {
    const TrainingRow& row = rec.Training();
    // A span of at least 1 ms keeps a training that ends where it starts from having columns of no
    // length.
    const int64_t nStart = row.Start(), nSpan = std::max<int64_t>(row.End() - nStart, 1);
    const ChartFrame defaults{960, 480, 80, 170, 50, 60};
    // As many columns as the plot is wide; each draws the least and the greatest value in it.
    const auto nColumns = static_cast<size_t>(defaults.PlotW());
    const FieldTracks tracks =
        TrackField(rec, cat, strField, Columns{nStart, nSpan, nColumns}, setKinds, strBy);
    // The range starts inside out, at infinity and minus infinity, so the first value found
    // replaces both ends.
    double dLow = std::numeric_limits<double>::infinity(), dHigh = -dLow;
    int64_t nPoints = 0;
    for (const FieldTrack& track : tracks.vecTracks) {
        nPoints += track.nValues;
        for (size_t c = 0; c < nColumns; ++c) {
            // NaN as a column's least value marks it as empty; its greatest value is then not
            // looked at.
            if (std::isnan(track.vecLow[c])) continue;
            dLow = std::min(dLow, track.vecLow[c]), dHigh = std::max(dHigh, track.vecHigh[c]);
        }
    }
    const std::string strUnit = tracks.Unit();
    // Without points both ends are still infinite, and no axis could be made of them.
    if (nPoints == 0) dLow = 0, dHigh = 1;
    // The tolerance grows with the value, so rounding noise on a large number counts as constant
    // too. A constant 7 gets the range 6 to 8.
    if (dHigh - dLow < 1e-9 * std::max(1.0, std::fabs(dHigh))) {
        dLow -= 1, dHigh += 1;  // a constant value: a flat line in the middle
    }
    // About five round steps; the range widens to whole steps.
    const Axis axis = RoundAxis(dLow, dHigh, 5);
    const std::vector<double>& vecTicks = axis.vecTicks;
    dLow = axis.dLow, dHigh = axis.dHigh;
    const std::string strTitle = "Training " + std::to_string(row.nTrainNo) + ", course " +
                                 std::to_string(row.nCourseNo) + ": " + strField +
                                 (strUnit.empty() ? "" : " (" + strUnit + ")") + ", from " +
                                 DateTime(row.nStartDate, row.nStartMs);
    std::vector<std::string> vecTickLabels, vecNames;
    for (double d : vecTicks) vecTickLabels.push_back(Label(d));
    for (const FieldTrack& track : tracks.vecTracks) vecNames.push_back(track.Name(strBy));
    const ChartFrame frame = FitFrame(defaults, strTitle, vecTickLabels, vecNames);
    const double dWidth = frame.dWidth, dHeight = frame.dHeight, dLeft = frame.dLeft,
                 dTop = frame.dTop, dPlotW = frame.PlotW(), dPlotH = frame.PlotH();
    auto x = [&](double dColumn) {
        // Takes a column's place, not a time: column 0 is drawn at 0.5, the middle of its unit.
        return dLeft + dPlotW * dColumn / static_cast<double>(nColumns);
    };
    // Share gives the place of a value between the axis's ends, as this axis need not start at 0.
    auto y = [&](double d) { return dTop + dPlotH * (1.0 - axis.Share(d)); };

    std::ostringstream svg;
    SvgStart(svg, dWidth, dHeight, dLeft, strTitle);
    // What could not be drawn is told in the line under the title, and again in the middle of the
    // plot when nothing was drawn.
    const std::string strNotDrawn = NotDrawnText(tracks, strField);
    svg << "<text x=\"" << dLeft << "\" y=\"40\" fill=\"#555\">" << nPoints
        << " values; each column shows the least and greatest of its time"
        << (strNotDrawn.empty() ? "" : "; " + XmlEscape(strNotDrawn)) << "</text>\n";
    std::vector<double> vecRows;
    for (double d : vecTicks) vecRows.push_back(y(d));
    svg << "<g class=\"axes\" stroke=\"#ccc\">\n";
    GridRows(svg, vecRows, dLeft, dLeft + dPlotW);
    svg << "</g>\n<g class=\"labels\" fill=\"#333\">\n";
    ValueLabels(svg, vecRows, vecTickLabels, dLeft - 8);
    for (int i = 0; i <= 4; ++i) {
        // Whole seconds, unless the training is shorter than a minute.
        std::string strTime = FormatDuration(nSpan * i / 4);
        // The labels stand at quarters of the span. A training of 10 s has its first one at 2.5 s,
        // which whole seconds would misplace.
        if (nSpan >= 60000) strTime.erase(strTime.size() - 4);
        svg << "<text x=\"" << Tenth(dLeft + dPlotW * i / 4) << "\" y=\"" << dTop + dPlotH + 18
            << "\" text-anchor=\"middle\">" << strTime << "</text>\n";
    }
    // The value axis in the catalogue's unit, or named by the field without one.
    svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dHeight - 14
        << "\" text-anchor=\"middle\">time since the start (h:mm:ss)</text>\n"
        << "<text transform=\"translate(" << dLeft - frame.dTickRoom - 14 << " "
        << dTop + dPlotH / 2 << ") rotate(-90)\" text-anchor=\"middle\">"
        << XmlEscape(strUnit.empty() ? strField : strUnit) << "</text>\n</g>\n";
    // Counts tracks, also those without points, so that colour, legend row and name in vecNames
    // stay together.
    size_t nSeries = 0;
    for (const FieldTrack& track : tracks.vecTracks) {
        const char* szColour = SeriesColour(nSeries);
        // The quote that ends data-message comes either with data-by or with the fill that
        // follows; a change to one of these pieces must keep the quotes paired.
        svg << "<polyline class=\"field\" data-message=\"" << XmlEscape(track.strMessage)
            << (track.by ? "\" data-by=\"" + ChartValue(*track.by) : std::string())
            << "\" fill=\"none\" stroke=\"" << szColour << "\" stroke-width=\"1.2\" points=\"";
        // A flag rather than c == 0, because the first columns may be empty and the points must
        // not begin with a space.
        bool bFirst = true;
        for (size_t c = 0; c < track.vecLow.size(); ++c) {
            const double dMin = track.vecLow[c], dMax = track.vecHigh[c];
            // An empty column adds no point, so the line runs straight from the column before it
            // to the one after.
            if (std::isnan(dMin)) continue;
            const std::string strX = Tenth(x(static_cast<double>(c) + 0.5));
            svg << (bFirst ? "" : " ") << strX << "," << Tenth(y(dMin));
            // Two points at the same x make an upright stroke from the least to the greatest
            // value; when they are equal, one point is enough.
            if (dMax != dMin) svg << " " << strX << "," << Tenth(y(dMax));
            bFirst = false;
        }
        svg << "\"/>\n";
        LegendEntry(svg, dLeft + dPlotW + 16, 24, 6,
                    dTop + 10 + 22.0 * static_cast<double>(nSeries), szColour, vecNames[nSeries]);
        ++nSeries;
    }
    // Two cases end up here: no message held the field, or values were found but none could be
    // drawn, and then strNotDrawn says why.
    if (nPoints == 0) {
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dTop + dPlotH / 2
            << "\" text-anchor=\"middle\">"
            << XmlEscape(tracks.nValues == 0 ? "no message holds " + strField : strNotDrawn)
            << "</text>\n";
    }
    svg << "</svg>\n";
    out << svg.str();
    CheckStream(out);
    return tracks;
}

// Draws two panels over one time axis, in seconds after nStartA, which is A's start in ms. Each
// direction is worked out once as a Line with both its curves, and each panel then takes the curve
// it shows.
void WriteDeliveryPlot(const DeliveryReport& report, int64_t nStartA, std::ostream& out) {
    // Every second on A's clock, from A's start: B's stamps less the offset.
    struct Line {
        // Points into report, which the caller keeps alive throughout the call.
        const DeliveryDirection* pDir;
        std::vector<std::pair<double, double>> vecLatency, vecLost;  // (second, value)
    };
    std::vector<Line> vecLines;
    // These starting values keep A's start and the second after it on the axis, and keep the
    // ranges divided by below above zero, even with no direction to draw.
    double dMinS = 0, dMaxS = 1, dMaxLatency = 1, dMaxLost = 1;
    for (const DeliveryDirection& dir : report.vecDirections) {
        // A direction that matched nothing has no latency and no losses to draw.
        if (dir.mapSeconds.empty() || dir.total.nDelivered + dir.total.nLost == 0) continue;
        Line line{&dir, {}, {}};
        // The sender's start on A's clock.
        const double dStart = static_cast<double>(dir.nSenderStart - nStartA) -
                              (dir.nSign > 0 ? 0.0 : report.dOffsetMs.value_or(0.0));
        // The keys count seconds from the sender's start. If B's stamps begin 1500 ms after A's
        // and the offset is 500, dStart is 1000 and B's second 3 is drawn at 4. An unknown offset
        // counts as 0.
        for (const auto& [nSecond, second] : dir.mapSeconds) {
            const double dS = static_cast<double>(nSecond) + dStart / 1000.0;
            dMinS = std::min(dMinS, dS);
            // A second lasts until the next one begins, so the axis must reach one past its start.
            dMaxS = std::max(dMaxS, dS + 1);
            // A second in which nothing arrived has no mean and gets no latency point; its point
            // in the losses is still added.
            if (second.nDelivered > 0) {
                const double dMean =
                    report.Latency(dir, 0) +
                    static_cast<double>(second.nDelaySum) / static_cast<double>(second.nDelivered);
                // The mean delay is added to what Latency gives for a delay of 0: four messages
                // with delays summing to 120 add 30 ms.
                line.vecLatency.emplace_back(dS, dMean);
                dMaxLatency = std::max(dMaxLatency, dMean);
            }
            line.vecLost.emplace_back(dS, static_cast<double>(second.nLost));
            dMaxLost = std::max(dMaxLost, static_cast<double>(second.nLost));
        }
        vecLines.push_back(std::move(line));
    }
    const std::string strTitle =
        "Delivery between " + report.strA + " and " + report.strB +
        (report.dOffsetMs ? ", clock offset " + Ms(report.dOffsetMs) + " ms"
                          : ", clock offset unknown: raw delays");
    // Two panels: mean latency of each second, and the messages of each second that were lost,
    // each with round steps on both axes.
    const struct {
        // Each panel has a value axis of its own, and bLatency says which of a Line's two curves
        // it shows.
        const char* szTitle;
        Axis axis;
        bool bLatency;
    } panels[] = {{"latency, ms (stamps are whole ms): mean of each second",
                   RoundAxis(0.0, dMaxLatency, 4), true},
                  {"lost messages per second (by the time they were sent)",
                   RoundAxis(0.0, dMaxLost, 4), false}};
    // The ticks of both panels go into one list because the panels share the left margin, which
    // must hold the wider labels.
    std::vector<std::string> vecTickLabels, vecNames;
    for (const auto& panel : panels) {
        for (double d : panel.axis.vecTicks) vecTickLabels.push_back(Label(d));
    }
    // Names are pushed in the order of vecLines, so one index finds a line's name, colour and
    // legend row.
    for (const Line& line : vecLines) {
        vecNames.push_back(line.pDir->strFrom + " -> " + line.pDir->strTo + " " +
                           PairName(line.pDir->nOutKind, line.pDir->nInKind));
    }
    const double dPanelH = 220, dGap = 70;
    // The height is 50 + 2 * 220 + 70 + 50 = 610: top margin, two panels with a gap that holds the
    // first one's time labels, and the bottom margin.
    const ChartFrame frame = FitFrame({960, 50 + 2 * dPanelH + dGap + 50, 80, 200, 50, 50},
                                      strTitle, vecTickLabels, vecNames);
    const double dWidth = frame.dWidth, dHeight = frame.dHeight, dLeft = frame.dLeft,
                 dTop = frame.dTop, dPlotW = frame.PlotW();
    auto x = [&](double dS) { return dLeft + dPlotW * (dS - dMinS) / (dMaxS - dMinS); };
    const double dXStep = NiceStep(dMaxS - dMinS, 8);
    std::vector<double> vecXTicks;
    // Starts at the first multiple of the step that is not before dMinS: with -7 and a step of 5,
    // ceil(-1.4) is -1 and the first tick is -5.
    for (double d : TicksFrom(std::ceil(dMinS / dXStep) * dXStep, dMaxS, dXStep)) {
        // The billionth of a step lets a tick on the very end stay despite rounding, while one
        // truly past the end is dropped.
        if (d <= dMaxS + dXStep * 1e-9) vecXTicks.push_back(d);
    }
    std::ostringstream svg;
    SvgStart(svg, dWidth, dHeight, dLeft, strTitle);
    for (size_t p = 0; p < 2; ++p) {
        const auto& panel = panels[p];
        // With the top at 50 the second panel starts at 50 + 220 + 70 = 340.
        const double dPanelTop = dTop + static_cast<double>(p) * (dPanelH + dGap);
        // Made anew for each panel, since top and scale differ. Its axis starts at 0, so the share
        // is just d over the greatest tick.
        auto y = [&](double d) { return dPanelTop + dPanelH * (1.0 - d / panel.axis.dHigh); };
        std::vector<double> vecRows, vecColumns;
        for (double d : panel.axis.vecTicks) vecRows.push_back(y(d));
        for (double d : vecXTicks) vecColumns.push_back(x(d));
        svg << "<g class=\"" << (panel.bLatency ? "latency" : "losses") << "\">\n"
            << "<text x=\"" << dLeft << "\" y=\"" << dPanelTop - 8 << "\" fill=\"#333\">"
            << panel.szTitle << "</text>\n"
            << "<rect x=\"" << dLeft << "\" y=\"" << dPanelTop << "\" width=\"" << dPlotW
            << "\" height=\"" << dPanelH << "\" fill=\"none\" stroke=\"#ccc\"/>\n"
            << "<g class=\"axes\" stroke=\"#eee\">\n";
        GridRows(svg, vecRows, dLeft, dLeft + dPlotW);
        GridColumns(svg, vecColumns, dPanelTop, dPanelTop + dPanelH);
        svg << "</g>\n<g class=\"labels\" fill=\"#333\">\n";
        // Labels of this panel's ticks alone: the list made for the margin mixes both panels.
        std::vector<std::string> vecLabels;
        for (double d : panel.axis.vecTicks) vecLabels.push_back(Label(d));
        ValueLabels(svg, vecRows, vecLabels, dLeft - 8);
        for (double d : vecXTicks) {
            svg << "<text x=\"" << Tenth(x(d)) << "\" y=\"" << dPanelTop + dPanelH + 16
                << "\" text-anchor=\"middle\">" << Label(d) << "</text>\n";
        }
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dPanelTop + dPanelH + 32
            << "\" text-anchor=\"middle\">seconds after " << XmlEscape(report.strA)
            << "'s start</text>\n</g>\n";
        for (size_t i = 0; i < vecLines.size(); ++i) {
            // The index picks the colour, so a direction looks the same in both panels, and one
            // legend beside the upper panel does for the two.
            const auto& vec = panel.bLatency ? vecLines[i].vecLatency : vecLines[i].vecLost;
            svg << "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" << SeriesColour(i)
                << "\" points=\"";
            for (size_t n = 0; n < vec.size(); ++n) {
                svg << (n == 0 ? "" : " ") << Ms(x(vec[n].first)) << "," << Ms(y(vec[n].second));
            }
            svg << "\"/>\n";
        }
        svg << "</g>\n";
    }
    for (size_t i = 0; i < vecLines.size(); ++i) {
        LegendEntry(svg, dLeft + dPlotW + 16, 24, 6, dTop + 10 + 22.0 * static_cast<double>(i),
                    SeriesColour(i), vecNames[i]);
    }
    if (vecLines.empty()) {
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dTop + dPanelH
            << "\" text-anchor=\"middle\">no messages</text>\n";
    }
    svg << "</svg>\n";
    out << svg.str();
    CheckStream(out);
}

namespace {

// A day in ms: 24 * 60 * 60 * 1000.
constexpr int64_t kDayMs = 86400000;

// Ticks of a clock-time axis at a round step of the clock, about eight over the span.
std::vector<int64_t> ClockTicks(int64_t nFrom, int64_t nTo) {
    // The first step of the table that the span holds at most 8 times is taken: an hour holds 10
    // minutes 6 times, which fits, but 5 minutes 12 times, which does not. When none fits, whole
    // days are used and added up: 20 days end at a step of 3, as 20 / 2 is still 10.
    int64_t nStep = kDayMs;
    for (int64_t n : kClockSteps) {
        if ((nTo - nFrom) / n <= 8) {
            nStep = n;
            break;
        }
    }
    while ((nTo - nFrom) / nStep > 8) nStep += kDayMs;
    std::vector<int64_t> vec;
    // Rounds the start up to a multiple of the step: 1005 with a step of 1000 gives 2000, while
    // 1000 stays and is itself a tick.
    for (int64_t n = (nFrom + nStep - 1) / nStep * nStep; n <= nTo; n += nStep) vec.push_back(n);
    return vec;
}

// "14:30:05" of a point of LocalMs, the day left out; "14:30:05.2" off a whole second.
std::string ClockLabel(int64_t nLocalMs) {
    // The remainder of a negative number is negative in C++, so a day is added and the remainder
    // taken again: -1000 becomes 86399000, which is 23:59:59.
    const std::string str = FormatTime((nLocalMs % kDayMs + kDayMs) % kDayMs);
    return nLocalMs % 1000 == 0 ? str.substr(0, 8) : str.substr(0, 10);
}

// The frame of the drawings made for a page, smaller than the stand-alone ones: the defaults leave
// a plot of 680 by 226. The writers below adjust margins and size before anything is drawn.
struct Frame {
    double dWidth = 900, dHeight = 300, dLeft = 70, dRight = 150, dTop = 34, dBottom = 40;
    double PlotW() const { return dWidth - dLeft - dRight; }
    double PlotH() const { return dHeight - dTop - dBottom; }
};

// Leaves the svg tag open: the caller must go on with its own attributes and the closing bracket
// before it writes any element.
void OpenChart(std::ostream& svg, const Frame& f) {
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << f.dWidth << "\" height=\""
        << f.dHeight << "\" viewBox=\"0 0 " << f.dWidth << " " << f.dHeight
        << "\" font-family=\"sans-serif\" font-size=\"12\"";
}

// The time axis under a drawing: grid columns and clock labels.
void TimeAxis(std::ostream& svg, const Frame& f, int64_t nFrom, int64_t nTo) {
    // The caller must pass the same ends that it scales its own data by, or grid and data will not
    // line up. A span of at least 1 avoids a division by zero.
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

// The marks within [nFrom, nTo] as lines across the plot, each with its text at the top; the
// page's script and a reader of the drawing find them by their class and data-at (LocalMs).
void MarkLines(std::ostream& svg, const Frame& f, int64_t nFrom, int64_t nTo,
               const std::vector<ChartMark>& vecMarks) {
    const double dSpan = static_cast<double>(std::max<int64_t>(nTo - nFrom, 1));
    for (const ChartMark& mark : vecMarks) {
        // A mark on either end is drawn; one outside is left out rather than moved to the edge,
        // where it would show a wrong time.
        if (mark.nAtMs < nFrom || mark.nAtMs > nTo) continue;
        const std::string strX =
            Tenth(f.dLeft + f.PlotW() * static_cast<double>(mark.nAtMs - nFrom) / dSpan);
        // The title element gives the mark's text and time as a tooltip in viewers that show one.
        // The text is escaped in both places where it is written.
        svg << "<g class=\"bookmark\" data-at=\"" << mark.nAtMs << "\"><title>"
            << XmlEscape(mark.strText) << " at " << ClockLabel(mark.nAtMs) << "</title><line x1=\""
            << strX << "\" y1=\"" << f.dTop << "\" x2=\"" << strX << "\" y2=\""
            << f.dTop + f.PlotH() << "\" stroke=\"#d62728\" stroke-dasharray=\"3 2\"/><text x=\""
            << strX << "\" y=\"" << f.dTop - 3 << "\" font-size=\"10\" fill=\"#d62728\">"
            << XmlEscape(mark.strText) << "</text></g>\n";
    }
}

}  // namespace

// Six significant digits, so 1234567 reads 1.23457e+06, and "-" for NaN. It serves axis labels as
// well as the data attributes, where the dash stands for a bucket without a value.
std::string ChartValue(double d) {
    if (std::isnan(d)) return "-";
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.6g", d);
    return sz;
}

// Draws the series on one value axis: their common range is found first, then the margins, then
// grid, lines, marks and the pointer's elements. The drawing goes straight to svg, whose state is
// left to the caller to check.
void WriteTimeChart(std::ostream& svg, const TimeChart& chart) {
    Frame f;
    size_t nBuckets = 0;
    double dLow = std::numeric_limits<double>::infinity(), dHigh = -dLow;
    for (const TimeSeries& series : chart.vecSeries) {
        // The longest series sets the bucket count written as data-n; the others may be shorter.
        nBuckets = std::max(nBuckets, series.vecValues.size());
        for (const auto* pVec : {&series.vecValues, &series.vecLow}) {
            for (double d : *pVec) {
                if (std::isnan(d)) continue;
                dLow = std::min(dLow, d), dHigh = std::max(dHigh, d);
            }
        }
    }
    // With no number in any series the low end is still above the high one. This must come before
    // zero is joined to the range, which would hide that case.
    if (dLow > dHigh) dLow = 0, dHigh = 1;
    if (chart.bFromZero) dLow = std::min(dLow, 0.0);
    // Comes after the step to zero: a constant 7 drawn from zero already has the range 0 to 7, and
    // only without that is it widened to 6 to 8.
    if (dHigh - dLow < 1e-9 * std::max(1.0, std::fabs(dHigh))) dLow -= 1, dHigh += 1;
    const Axis axis = RoundAxis(dLow, dHigh, 5);
    // Margins that hold the value labels, the legend and the title: the plot keeps its size.
    std::vector<std::string> vecTickLabels, vecNames;
    for (double d : axis.vecTicks) vecTickLabels.push_back(ChartValue(d));
    for (const TimeSeries& series : chart.vecSeries) vecNames.push_back(series.strName);
    // The plot's width is noted before the margins change, and the last of the four steps below
    // gives any surplus to the right margin so that the width holds.
    const double dPlotW = f.PlotW(), dTickRoom = WidestText(vecTickLabels);
    f.dLeft = std::max(f.dLeft, dTickRoom + 6 + 26);
    // Legend texts start 12 + 20 + 4 = 36 right of the plot: the gap, the sample line and the
    // space after it.
    f.dRight = std::max(f.dRight, 36 + WidestText(vecNames) + 10);
    f.dWidth = std::max(f.dLeft + dPlotW + f.dRight, f.dLeft + TextWidth(chart.strTitle, 14) + 10);
    f.dRight = f.dWidth - f.dLeft - dPlotW;
    // An end at least 1 ms after the start keeps dSpan above zero.
    const int64_t nFrom = chart.nFromMs, nTo = std::max(chart.nToMs, nFrom + 1);
    const double dSpan = static_cast<double>(nTo - nFrom);
    // Each value at the middle of its bucket, or of the part of it in the line's data and
    // before the chart's end.
    auto x = [&](size_t b, const TimeSeries& series) {
        // With a chart from 0 to 24000 and buckets of 10000, bucket 2 starts at 20000 and is cut
        // at 24000, so its value is drawn at 22000. A series whose data starts late or ends early
        // is cut in the same way.
        const int64_t nBucket = nFrom + static_cast<int64_t>(b) * chart.nBucketMs;
        const int64_t nStart = std::max(nBucket, series.nDataFromMs);
        const int64_t nEnd = std::min({nBucket + chart.nBucketMs, nTo, series.nDataToMs});
        return f.dLeft + f.PlotW() *
                             (static_cast<double>(nStart + nEnd) / 2 - static_cast<double>(nFrom)) /
                             dSpan;
    };
    auto y = [&](double d) { return f.dTop + f.PlotH() * (1.0 - axis.Share(d)); };
    OpenChart(svg, f);
    // Finishes the tag that OpenChart left open. The attributes hold the time range, the bucket
    // length and the plot's place, from which a position under the pointer can be turned into a
    // time and a bucket.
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
    ValueLabels(svg, vecRows, vecTickLabels, f.dLeft - 6);
    svg << "<text transform=\"translate(" << f.dLeft - dTickRoom - 12 << " "
        << f.dTop + f.PlotH() / 2 << ") rotate(-90)\" text-anchor=\"middle\">"
        << XmlEscape(chart.strUnit) << "</text>\n"
        << "</g>\n";
    // Given the adjusted frame and the raised end, the same ones that x uses.
    TimeAxis(svg, f, nFrom, nTo);
    // A line is broken where a bucket has no value.
    auto line = [&](const std::vector<double>& vec, const TimeSeries& series, bool bLow) {
        // Two texts grow side by side: strValues gets an entry for each bucket, "-" included, so
        // that the nth entry is the nth bucket; strPoints gets the numbers only.
        std::string strPoints, strValues;
        for (size_t b = 0; b < vec.size(); ++b) {
            strValues += (b == 0 ? "" : " ") + ChartValue(vec[b]);
            if (std::isnan(vec[b])) continue;
            strPoints +=
                (strPoints.empty() ? "" : " ") + Tenth(x(b, series)) + "," + Tenth(y(vec[b]));
        }
        // A single value is drawn as a dot: a polyline of one point shows nothing.
        if (strPoints.find(' ') == std::string::npos && !strPoints.empty()) {
            // Points are parted by spaces, so a text without one holds a single point. Repeated,
            // it makes a line of no length, which the round line cap shows as a dot.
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
        // The least values share the series' colour and time range but are dashed, and get no
        // legend entry of their own.
        if (!series.vecLow.empty()) line(series.vecLow, series, true);
        LegendEntry(svg, f.dLeft + f.PlotW() + 12, 20, 4,
                    f.dTop + 8 + 18.0 * static_cast<double>(i), series.szColour, series.strName);
    }
    if (chart.vecSeries.empty()) {
        svg << "<text x=\"" << f.dLeft + f.PlotW() / 2 << "\" y=\"" << f.dTop + f.PlotH() / 2
            << "\" text-anchor=\"middle\">no messages</text>\n";
    }
    // Drawn after the series because SVG paints in document order: the marks lie on top of the
    // lines.
    MarkLines(svg, f, nFrom, nTo, chart.vecMarks);
    // Where the page's script shows the time and the values under the pointer.
    svg << "<line class=\"cursor\" x1=\"0\" y1=\"" << f.dTop << "\" x2=\"0\" y2=\""
        << f.dTop + f.PlotH() << "\" stroke=\"#888\" visibility=\"hidden\"/>\n"
        << "<text class=\"tip\" x=\"" << f.dLeft + f.PlotW() << "\" y=\"20\" "
        << "text-anchor=\"end\" fill=\"#000\"></text>\n</svg>\n";
}

// Draws a bar for each host over the time it recorded, one row of 26 per host, on the same kind of
// clock axis and with the same marks as the time charts.
void WriteLanes(std::ostream& svg, const std::vector<Lane>& vecLanes, int64_t nFromMs,
                int64_t nToMs, const std::vector<ChartMark>& vecMarks) {
    Frame f;
    // The height follows from the number of hosts: three give 34 + 40 + 78 = 152, which leaves
    // exactly their rows as the plot.
    f.dHeight = f.dTop + f.dBottom + 26.0 * static_cast<double>(vecLanes.size());
    // The hosts' names right-aligned before the plot, which keeps its width.
    std::vector<std::string> vecNames;
    for (const Lane& lane : vecLanes) vecNames.push_back(lane.strName);
    // Reckoned from a left margin of 150, the least used here, and not from the frame's 70: 900 -
    // 150 - 150 = 600. Longer names then widen the drawing instead of narrowing the bars.
    const double dPlotW = f.dWidth - 150 - f.dRight;
    f.dLeft = std::max(150.0, WidestText(vecNames) + 16);
    f.dWidth = f.dLeft + dPlotW + f.dRight;
    const int64_t nTo = std::max(nToMs, nFromMs + 1);
    const double dSpan = static_cast<double>(nTo - nFromMs);
    // Times outside the range are drawn at its edge. std::clamp needs its lower bound not above
    // its upper one, which the raised nTo ensures.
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
        // A bar 18 high starts 4 below the top of its row, which leaves 4 under it.
        const double dY = f.dTop + 4 + 26.0 * static_cast<double>(i);
        // A very short recording still gets a bar 1 wide, so that it can be seen. The tooltip
        // gives the host's own times, also where the bar is cut at an edge.
        svg << "<text x=\"" << f.dLeft - 8 << "\" y=\"" << dY + 13 << "\" text-anchor=\"end\">"
            << XmlEscape(lane.strName) << "</text>\n"
            << "<rect class=\"lane\" x=\"" << Tenth(x(lane.nFromMs)) << "\" y=\"" << dY
            << "\" width=\"" << Tenth(std::max(x(lane.nToMs) - x(lane.nFromMs), 1.0))
            << "\" height=\"18\" fill=\"" << SeriesColour(i) << "\"><title>"
            << XmlEscape(lane.strName) << ": " << ClockLabel(lane.nFromMs) << " to "
            << ClockLabel(lane.nToMs) << "</title></rect>\n";
    }
    // After the bars, so that the marks' lines cross over them.
    MarkLines(svg, f, nFromMs, nTo, vecMarks);
    svg << "</svg>\n";
}

}  // namespace drtool
