/*
 * Draws the message rate of each kind over a recording as a standalone SVG document, and defines
 * the plot subcommand that calls it. WritePlot settles the bucket width, takes the counts per
 * bucket, derives both scales from them and then draws grid, labels, lines and legend in that
 * order. The drawing is built in memory and goes to the output in one piece. The subcommand checks
 * its options before it opens the output, and commits only once the drawing is written.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

namespace drtool {

namespace {

// Indexed by kind code less one, so the order follows the codes and not the order in which lines
// are drawn.
const char* const kColours[5] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};

// A round step for an axis that has to cover nSpan in about nTicks steps.
double NiceStep(double dSpan, int nTicks) {
    // An axis of 3600 s in 8 steps has a raw step of 450 and a magnitude of 100, which gives 500.
    // The span must be above zero for the logarithm; both calls in WritePlot see to that.
    const double dRaw = dSpan / nTicks;
    const double dMag = std::pow(10.0, std::floor(std::log10(dRaw)));
    for (double d : {1.0, 2.0, 5.0, 10.0}) {
        if (d * dMag >= dRaw) return d * dMag;
    }
    return 10.0 * dMag;
}

std::string Num(double d) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", d);
    return sz;
}

}  // namespace

void WritePlot(Recording& rec, const PlotOptions& options, std::ostream& out) {
    const TrainingRow& row = rec.Training();
    int64_t nBucketMs = options.nBucketMs;
    // Zero stands for a width that was not chosen.
    if (nBucketMs == 0) {
        // One second, or the first clock-friendly width that keeps about 1200 points a line.
        const int64_t nSpan = std::max<int64_t>(row.End() - row.Start(), 0);
        nBucketMs = 1000;
        // The width is set before the test, so an hour remains when even that gives more than 1200
        // points. Three hours are 10800 points at 1 s, 2160 at 5 s and 1080 at 10 s, so 10 s is
        // taken.
        for (int64_t n : {1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000,
                          900000, 1800000, 3600000}) {
            nBucketMs = n;
            if (nSpan / n <= 1200) break;
        }
    }
    const auto arrSeries = rec.Buckets(nBucketMs);
    // The first kind's length stands for all of them: the time axis relies on equally long series.
    const size_t nBuckets = arrSeries[0].size();
    // Turns a bucket's count into a rate: 250 messages in a bucket of 10 s are 25 per second.
    const double dPerSecond = 1000.0 / static_cast<double>(nBucketMs);
    std::vector<int> vecKinds;
    double dMaxRate = 0.0;
    for (const KindInfo& kind : Kinds()) {
        // An empty set selects every kind.
        if (!options.setKinds.empty() && options.setKinds.count(kind.nCode) == 0) continue;
        const auto& vec = arrSeries[static_cast<size_t>(kind.nCode - 1)];
        // Needs at least one bucket, since the result of max_element is read at once.
        const int64_t nMax = *std::max_element(vec.begin(), vec.end());
        if (nMax == 0) continue;  // no messages of this kind: no line
        vecKinds.push_back(kind.nCode);
        dMaxRate = std::max(dMaxRate, static_cast<double>(nMax) * dPerSecond);
    }

    const double dWidth = 960, dHeight = 480, dLeft = 80, dRight = 150, dTop = 50, dBottom = 60;
    const double dPlotW = dWidth - dLeft - dRight, dPlotH = dHeight - dTop - dBottom;
    // A rate of at least 1 is assumed, so that a plot without messages still gets an axis. A
    // highest rate of 37 gives a step of 10 and an axis up to 40.
    const double dYStep = NiceStep(std::max(dMaxRate, 1.0), 5);
    const double dYMax = std::ceil(std::max(dMaxRate, 1.0) / dYStep) * dYStep;
    // A point lies at its bucket's start, so 60 buckets of 1 s end at 59 s. Counting at least two
    // buckets keeps the axis from having no length, by which x would divide.
    const double dXMaxS = static_cast<double>(std::max<size_t>(nBuckets, 2) - 1) *
                          static_cast<double>(nBucketMs) / 1000.0;
    auto x = [&](double dSeconds) { return dLeft + dPlotW * dSeconds / dXMaxS; };
    auto y = [&](double dRate) { return dTop + dPlotH * (1.0 - dRate / dYMax); };

    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << dWidth << "\" height=\""
        << dHeight << "\" viewBox=\"0 0 " << dWidth << " " << dHeight
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg << "<text x=\"" << dLeft << "\" y=\"24\" font-size=\"15\">"
        << XmlEscape("Training " + std::to_string(row.nTrainNo) + ", course " +
                     std::to_string(row.nCourseNo) + ": messages per second, from " +
                     DateTime(row.nStartDate, row.nStartMs))
        << "</text>\n";
    if (nBucketMs != 1000) {
        svg << "<text x=\"" << dLeft << "\" y=\"40\" fill=\"#555\">"
            << "averaged over " << nBucketMs / 1000 << " s</text>\n";
    }
    // Axes with their grid.
    svg << "<g class=\"axes\" stroke=\"#ccc\">\n";
    // Half a step of slack keeps the top line when the additions drift. The label loop below
    // repeats this condition; the two must stay alike for each line to have its label.
    for (double d = 0; d <= dYMax + dYStep / 2; d += dYStep) {
        svg << "<line x1=\"" << dLeft << "\" y1=\"" << Num(y(d)) << "\" x2=\"" << dLeft + dPlotW
            << "\" y2=\"" << Num(y(d)) << "\"/>\n";
    }
    const double dXStep = std::max(1.0, NiceStep(dXMaxS, 8));  // labels in whole seconds
    // The last column may lie past the last point: an axis of 59 s with a step of 10 has one at
    // 60.
    for (double d = 0; d <= dXMaxS + dXStep / 2; d += dXStep) {
        svg << "<line x1=\"" << Num(x(d)) << "\" y1=\"" << dTop << "\" x2=\"" << Num(x(d))
            << "\" y2=\"" << dTop + dPlotH << "\"/>\n";
    }
    svg << "</g>\n<g class=\"labels\" fill=\"#333\">\n";
    for (double d = 0; d <= dYMax + dYStep / 2; d += dYStep) {
        // Steps below 1 need the decimal, or neighbouring labels would round to the same number.
        svg << "<text x=\"" << dLeft - 8 << "\" y=\"" << Num(y(d) + 4) << "\" text-anchor=\"end\">"
            << (dYStep >= 1 ? std::to_string(std::llround(d)) : Num(d)) << "</text>\n";
    }
    for (double d = 0; d <= dXMaxS + dXStep / 2; d += dXStep) {
        const auto nMs = static_cast<int64_t>(std::llround(d * 1000));
        std::string strLabel = FormatDuration(nMs);
        // Cuts the last four characters, the point and the milliseconds. They are zeros here, as
        // the steps are whole seconds.
        strLabel = strLabel.substr(0, strLabel.size() - 4);  // whole seconds
        svg << "<text x=\"" << Num(x(d)) << "\" y=\"" << dTop + dPlotH + 18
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
            << "\" fill=\"none\" stroke=\"" << kColours[kind.nCode - 1]
            << "\" stroke-width=\"1.5\" points=\"";
        // Buckets without messages are drawn too, so the line falls to zero there.
        for (size_t b = 0; b < vec.size(); ++b) {
            const double dSeconds =
                static_cast<double>(b) * static_cast<double>(nBucketMs) / 1000.0;
            svg << (b == 0 ? "" : " ") << Num(x(dSeconds)) << ","
                << Num(y(static_cast<double>(vec[b]) * dPerSecond));
        }
        // A polyline of one point shows nothing, so a single bucket's rate is drawn as a level
        // line to the right edge.
        if (vec.size() == 1)
            svg << " " << Num(x(dXMaxS)) << "," << Num(y(static_cast<double>(vec[0]) * dPerSecond));
        svg << "\"/>\n";
        // Counts the kinds drawn, not the codes, so the legend has no gap for one left out.
        const double dLegendY = dTop + 10 + 22.0 * static_cast<double>(i);
        svg << "<line x1=\"" << dLeft + dPlotW + 16 << "\" y1=\"" << dLegendY << "\" x2=\""
            << dLeft + dPlotW + 40 << "\" y2=\"" << dLegendY << "\" stroke=\""
            << kColours[kind.nCode - 1] << "\" stroke-width=\"3\"/>\n"
            << "<text x=\"" << dLeft + dPlotW + 46 << "\" y=\"" << dLegendY + 4 << "\">"
            << kind.szLabel << "</text>\n";
    }
    if (vecKinds.empty()) {
        svg << "<text x=\"" << dLeft + dPlotW / 2 << "\" y=\"" << dTop + dPlotH / 2
            << "\" text-anchor=\"middle\">no messages</text>\n";
    }
    svg << "</svg>\n";
    out << svg.str();
    CheckStream(out);
}

Verb AddPlotVerb(CLI::App& app) {
    struct Args {
        std::string strFile, strOut;
        std::vector<std::string> vecKinds;
        double dBucket = 0.0;
        OpenArgs open;
    };
    // The options keep references to these fields and fill them during parsing, after this
    // function has returned. The shared pointer held by the handler keeps them alive until then.
    auto pArgs = std::make_shared<Args>();
    CLI::App* pCommand =
        app.add_subcommand("plot", "messages per second, one line per kind, as SVG");
    pCommand->add_option("FILE", pArgs->strFile, "the recording")->required();
    pCommand->add_option("-o,--output", pArgs->strOut, "the SVG file")->required();
    pCommand->add_option(
        "--bucket", pArgs->dBucket,
        "seconds per point (it must divide a day); default 1, wider for long trainings");
    pCommand->add_option("--kinds", pArgs->vecKinds, "kinds to draw")->delimiter(',');
    pArgs->open.AddTo(pCommand);
    return {pCommand, [pArgs] {
                Recording rec(pArgs->strFile, pArgs->open.Options());
                PlotOptions options;
                const double dBucket = pArgs->dBucket;
                // Zero passes, being the default that lets WritePlot choose. NaN is not below
                // zero, so it takes the second test to stop it before the rounding.
                if (dBucket < 0 || !std::isfinite(dBucket))
                    throw Error("--bucket must be more than 0");
                options.nBucketMs = std::llround(dBucket * 1000.0);
                // A width of 0.0004 s rounds to 0 ms, which WritePlot would take for no choice at
                // all.
                if (dBucket > 0 && options.nBucketMs == 0)
                    throw Error("--bucket must be at least 0.001");
                options.setKinds = ParseKinds(pArgs->vecKinds);
                Output out(pArgs->strOut, {rec.Id()});
                WritePlot(rec, options, out.Stream());
                // Not reached when the drawing or its writing throws, so a failed plot is not
                // committed.
                out.Commit();
                return 0;
            }};
}

}  // namespace drtool
