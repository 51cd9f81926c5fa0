/*
 * Draws an SVG from one recording in one of two ways, chosen by --field. With it, the field is
 * resolved against a catalogue and WriteFieldPlot draws its values; without it, WritePlot draws
 * message rates in buckets of a checked width. Both ways write through an Output that is told
 * which files were read, commit it only after the drawing has returned, and then sum up the result
 * on standard error.
 */
#include "verbs/plot.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "write/chart.h"

namespace drtool {

namespace {

// "1 line", "3 values".
std::string Counted(int64_t n, const char* szWhat) {
    // Only exactly 1 is singular, so an empty plot reads "0 lines".
    return std::to_string(n) + " " + szWhat + (n == 1 ? "" : "s");
}

}  // namespace

void AddPlotVerb(Program& program) {
    struct Args {
        std::string strFile, strOut;
        std::vector<std::string> vecKinds;
        double dBucket = 0.0;
        std::string strField, strBy;
        CatalogueArgs catalogue;
        OpenArgs open;
    };
    // The options are bound to these fields now but filled and read later, when the verb runs; the
    // lambda's copy of the pointer keeps them alive after this function returns.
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
    cmd.Option(
        "--by", pArgs->strBy,
        "with --field: a line per value of this field, as a sender's OwnshipState.head.nSender");
    pArgs->catalogue.AddTo(cmd);
    pArgs->open.AddTo(cmd);
    cmd.Examples({"drtool plot rec.db -o rate.svg",
                  "drtool plot rec.db -o udp.svg --kinds udp-in,udp-view --bucket 10",
                  "drtool plot rec.db -o alt.svg --catalogue cat.json --field "
                  "OwnshipState.pos.alt",
                  "drtool plot rec.db -o alt.svg --field OwnshipState.pos.alt --by "
                  "OwnshipState.head.nSender"});
    cmd.Runs([pArgs] {
        if (!pArgs->strBy.empty() && pArgs->strField.empty()) {
            throw UsageError("--by splits the lines of --field: give both");
        }
        if (!pArgs->strField.empty()) {
            const ChosenCatalogue chosen = pArgs->catalogue.Load(pArgs->strFile);
            const std::optional<Catalogue>& cat = chosen.cat;
            if (!cat) throw CatalogueArgs::Needed("--field");
            const std::set<int> setKinds = ParseKinds(pArgs->vecKinds);
            // The results are dropped: these calls are here for the error they raise on a field
            // the catalogue does not have.
            ResolveField(*cat, pArgs->strField, true);  // refused before the output
            if (!pArgs->strBy.empty()) ResolveField(*cat, pArgs->strBy, true);
            Recording rec(pArgs->strFile, pArgs->open.Options());
            // The output is given the catalogue's files as well as the recording, since both are
            // read for this plot.
            Inputs vecInputs = chosen.AsInputs();
            vecInputs.push_back(RecordingInput(rec));
            Output out(pArgs->strOut, vecInputs);
            const FieldTracks tracks =
                WriteFieldPlot(rec, *cat, pArgs->strField, setKinds, out.Stream(), pArgs->strBy);
            out.Commit();
            if (const std::string strNote = NotDrawnText(tracks, pArgs->strField);
                !strNote.empty()) {
                std::cerr << "drtool: note: " << strNote << "\n";
            }
            // The total is summed over the lines drawn, so with --by it covers the values of every
            // sender or other group together.
            int64_t nDrawn = 0;
            for (const FieldTrack& track : tracks.vecTracks) nDrawn += track.nValues;
            std::cerr << Counted(tracks.vecTracks.size(), "line") << " of " << pArgs->strField
                      << ", " << Counted(nDrawn, "value") << ", written to " << pArgs->strOut
                      << "\n";
            return 0;
        }
        Recording rec(pArgs->strFile, pArgs->open.Options());
        PlotOptions options;
        const double dBucket = pArgs->dBucket;
        // NaN passes both comparisons, so isfinite has to catch it before llround, whose result
        // for it is unspecified. 0 is let through: it is the value when --bucket is not given.
        if (dBucket < 0 || !std::isfinite(dBucket) || dBucket > 86400)
            throw UsageError("--bucket must be more than 0 and at most 86400");
        // 2.5 becomes 2500 ms. A width of 0.0004 rounds to 0 ms, which would look like no choice
        // at all, so the next check refuses it.
        options.nBucketMs = std::llround(dBucket * 1000.0);
        if (dBucket > 0 && options.nBucketMs == 0)
            throw UsageError("--bucket must be at least 0.001");
        // 10 s is 10000 ms and divides 86400000 evenly; 7 s is 7000 ms and leaves a remainder, so
        // it is refused. The test for more than 0 also keeps the modulo from dividing by zero.
        if (options.nBucketMs > 0 && 86400000 % options.nBucketMs != 0)
            throw UsageError("--bucket " + std::to_string(options.nBucketMs) +
                             " ms: it must divide a day (1, 2, 5, 10, 15, 30, 60 ...)");
        options.setKinds = ParseKinds(pArgs->vecKinds);
        Output out(pArgs->strOut, {RecordingInput(rec)});
        const PlotDrawn drawn = WritePlot(rec, options, out.Stream());
        out.Commit();
        char szBucket[32];
        // The width comes from what was drawn, not from the option, as it may have been left open;
        // %g prints 1000 ms as "1" and 500 ms as "0.5".
        std::snprintf(szBucket, sizeof szBucket, "%g", static_cast<double>(drawn.nBucketMs) / 1000);
        std::cerr << Counted(drawn.nLines, "line") << " of messages per second, over " << szBucket
                  << " s, written to " << pArgs->strOut << "\n";
        return 0;
    });
}

}  // namespace drtool
