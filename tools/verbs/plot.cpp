#include "verbs/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "verbs/fieldplot.h"
#include "write/svg.h"

namespace drtool {

namespace {

// A bucket's length in seconds as a person writes it: 0.25, 1, 10.
std::string SecondsText(int64_t nMs) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%g", static_cast<double>(nMs) / 1000.0);
    return sz;
}

}  // namespace

void WritePlot(Recording& rec, const PlotOptions& options, std::ostream& out) {
    const TrainingRow& row = rec.Training();
    int64_t nBucketMs = options.nBucketMs;
    if (nBucketMs == 0) {
        // One second, or the first clock-friendly width that keeps about 1200 points a line.
        const int64_t nSpan = std::max<int64_t>(row.End() - row.Start(), 0);
        nBucketMs = 1000;
        for (int64_t n : {1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000,
                          900000, 1800000, 3600000}) {
            nBucketMs = n;
            if (nSpan / n <= 1200) break;
        }
    }
    const auto arrSeries = rec.Buckets(nBucketMs);
    const size_t nBuckets = arrSeries[0].size();
    // Each bucket's rate over the time it covers: the last one ends where the data ends, so
    // it is often a fraction of a bucket. One shorter than a tenth of a bucket is left out:
    // a handful of messages over a few milliseconds is no rate.
    const double dBucketS = static_cast<double>(nBucketMs) / 1000.0;
    const double dDataS =
        std::max(static_cast<double>(rec.Span().second - row.Start()) / 1000.0 + 0.001, 0.001);
    const double dLastS = std::min(
        dBucketS, dDataS - static_cast<double>(nBuckets > 0 ? nBuckets - 1 : 0) * dBucketS);
    const size_t nPoints = nBuckets > 1 && dLastS < dBucketS / 10 ? nBuckets - 1 : nBuckets;
    auto length = [&](size_t b) { return b + 1 == nBuckets ? std::max(dLastS, 0.001) : dBucketS; };
    auto middle = [&](size_t b) { return static_cast<double>(b) * dBucketS + length(b) / 2; };
    auto rate = [&](const std::vector<int64_t>& vec, size_t b) {
        return static_cast<double>(vec[b]) / length(b);
    };
    std::vector<int> vecKinds;
    double dMaxRate = 0.0;
    for (const KindInfo& kind : Kinds()) {
        if (!options.setKinds.empty() && options.setKinds.count(kind.nCode) == 0) continue;
        const auto& vec = arrSeries[static_cast<size_t>(kind.nCode - 1)];
        if (*std::max_element(vec.begin(), vec.end()) == 0) continue;  // no messages: no line
        vecKinds.push_back(kind.nCode);
        for (size_t b = 0; b < nPoints; ++b) dMaxRate = std::max(dMaxRate, rate(vec, b));
    }

    const double dWidth = 960, dHeight = 480, dLeft = 80, dRight = 150, dTop = 50, dBottom = 60;
    const double dPlotW = dWidth - dLeft - dRight, dPlotH = dHeight - dTop - dBottom;
    const Axis yAxis = RoundAxis(0.0, std::max(dMaxRate, 1.0), 5);
    const double dYStep = yAxis.dStep, dYMax = yAxis.dHigh;
    // The axis ends where the data ends.
    const double dXMaxS = dDataS;
    auto x = [&](double dSeconds) { return dLeft + dPlotW * dSeconds / dXMaxS; };
    auto y = [&](double dRate) { return dTop + dPlotH * (1.0 - dRate / dYMax); };

    std::ostringstream svg;
    SvgStart(svg, dWidth, dHeight, dLeft,
             "Training " + std::to_string(row.nTrainNo) + ", course " +
                 std::to_string(row.nCourseNo) + ": messages per second, from " +
                 DateTime(row.nStartDate, row.nStartMs));
    if (nBucketMs != 1000) {
        svg << "<text x=\"" << dLeft << "\" y=\"40\" fill=\"#555\">"
            << "averaged over " << SecondsText(nBucketMs) << " s</text>\n";
    }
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
    for (double d : yAxis.vecTicks) {
        svg << "<text x=\"" << dLeft - 8 << "\" y=\"" << Tenth(y(d) + 4)
            << "\" text-anchor=\"end\">"
            << (dYStep >= 1 ? std::to_string(std::llround(d)) : Tenth(d)) << "</text>\n";
    }
    for (double d : vecXTicks) {
        const auto nMs = static_cast<int64_t>(std::llround(d * 1000));
        std::string strLabel = FormatDuration(nMs);
        strLabel = strLabel.substr(0, strLabel.size() - 4);  // whole seconds
        svg << "<text x=\"" << Tenth(x(d)) << "\" y=\"" << dTop + dPlotH + 18
            << "\" text-anchor=\"middle\">" << strLabel << "</text>\n";
    }
    svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dHeight - 14
        << "\" text-anchor=\"middle\">time since the start (h:mm:ss)</text>\n"
        << "<text transform=\"translate(20 " << dTop + dPlotH / 2
        << ") rotate(-90)\" text-anchor=\"middle\">messages per second</text>\n</g>\n";
    // One line per kind, and its legend entry.
    for (size_t i = 0; i < vecKinds.size(); ++i) {
        const KindInfo& kind = Kind(vecKinds[i]);
        const auto& vec = arrSeries[static_cast<size_t>(kind.nCode - 1)];
        svg << "<polyline class=\"rate\" data-kind=\"" << kind.szName
            << "\" fill=\"none\" stroke=\"" << KindColour(kind.nCode)
            << "\" stroke-width=\"1.5\" points=\"";
        // Each point at the middle of its bucket; a single bucket is drawn across its width.
        if (nPoints == 1) {
            svg << Tenth(x(0.0)) << "," << Tenth(y(rate(vec, 0))) << " " << Tenth(x(dXMaxS)) << ","
                << Tenth(y(rate(vec, 0)));
        }
        for (size_t b = 0; b < nPoints && nPoints > 1; ++b) {
            svg << (b == 0 ? "" : " ") << Tenth(x(middle(b))) << "," << Tenth(y(rate(vec, b)));
        }
        svg << "\"/>\n";
        const double dLegendY = dTop + 10 + 22.0 * static_cast<double>(i);
        svg << "<line x1=\"" << dLeft + dPlotW + 16 << "\" y1=\"" << dLegendY << "\" x2=\""
            << dLeft + dPlotW + 40 << "\" y2=\"" << dLegendY << "\" stroke=\""
            << KindColour(kind.nCode) << "\" stroke-width=\"3\"/>\n"
            << "<text x=\"" << dLeft + dPlotW + 46 << "\" y=\"" << dLegendY + 4 << "\">"
            << kind.szName << "</text>\n";
    }
    if (vecKinds.empty()) {
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dTop + dPlotH / 2
            << "\" text-anchor=\"middle\">no messages</text>\n";
    }
    svg << "</svg>\n";
    out << svg.str();
    CheckStream(out);
}

void AddPlotVerb(Program& program) {
    struct Args {
        std::string strFile, strOut;
        std::vector<std::string> vecKinds;
        double dBucket = 0.0;
        std::string strField;
        CatalogueArgs catalogue;
        OpenArgs open;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add("plot", "messages per second, one line per kind, as SVG");
    cmd.Option("FILE", pArgs->strFile, "the recording").Required();
    cmd.Option("-o,--output", pArgs->strOut, "the SVG file").Required();
    cmd.Option("--bucket", pArgs->dBucket,
               "seconds per point (it must divide a day); default 1, wider for long trainings");
    cmd.Option("--kinds", pArgs->vecKinds, "kinds to draw")
        .Comma()
        .Values(Command::Setting::KindNames());
    cmd.Option("--field", pArgs->strField,
               "draw this field over time instead, as OwnshipState.pos.alt; needs "
               "--catalogue");
    pArgs->catalogue.AddTo(cmd);
    pArgs->open.AddTo(cmd);
    cmd.Examples({"drtool plot rec.db -o rate.svg",
                  "drtool plot rec.db -o udp.svg --kinds udp-in,udp-view --bucket 10",
                  "drtool plot rec.db -o alt.svg --catalogue cat.json --field "
                  "OwnshipState.pos.alt"});
    cmd.Runs([pArgs] {
        if (!pArgs->strField.empty()) {
            const std::optional<Catalogue> cat = pArgs->catalogue.Load(pArgs->strFile).cat;
            if (!cat) throw CatalogueArgs::Needed("--field");
            const std::set<int> setKinds = ParseKinds(pArgs->vecKinds);
            ResolveField(*cat, pArgs->strField, true);  // refused before the output
            Recording rec(pArgs->strFile, pArgs->open.Options());
            Output out(pArgs->strOut, {rec.Id()});
            const FieldPlotCounts counts =
                WriteFieldPlot(rec, *cat, pArgs->strField, setKinds, out.Stream());
            out.Commit();
            if (const std::string strNote = NotDrawnText(counts, pArgs->strField);
                !strNote.empty()) {
                std::cerr << "drtool: note: " << strNote << "\n";
            }
            return 0;
        }
        Recording rec(pArgs->strFile, pArgs->open.Options());
        PlotOptions options;
        const double dBucket = pArgs->dBucket;
        if (dBucket < 0 || !std::isfinite(dBucket) || dBucket > 86400)
            throw UsageError("--bucket must be more than 0 and at most 86400");
        options.nBucketMs = std::llround(dBucket * 1000.0);
        if (dBucket > 0 && options.nBucketMs == 0)
            throw UsageError("--bucket must be at least 0.001");
        if (options.nBucketMs > 0 && 86400000 % options.nBucketMs != 0)
            throw UsageError("--bucket " + std::to_string(options.nBucketMs) +
                             " ms: it must divide a day (1, 2, 5, 10, 15, 30, 60 ...)");
        options.setKinds = ParseKinds(pArgs->vecKinds);
        Output out(pArgs->strOut, {rec.Id()});
        WritePlot(rec, options, out.Stream());
        out.Commit();
        return 0;
    });
}

}  // namespace drtool
