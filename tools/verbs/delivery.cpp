/*
 * Registers a command that follows messages between two hosts' recordings. The run opens both
 * files with their checks going on beside, and Analyse turns the raw option values into
 * DeliveryOptions, refuses those out of range and runs the matching. Both checks are then awaited
 * before anything of the result is told. Warnings go to stderr with the option that acts on them,
 * the report is written as a table or JSON, and a plot is drawn from the same report when asked
 * for.
 */
#include "verbs/delivery.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "read/hosts.h"
#include "write/chart.h"
#include "write/delivery.h"

namespace drtool {

// Only three causes have an option that helps, and each adds its hint to the warning's own text.
// The others break out of the switch and return that text unchanged.
std::string WarningText(const DeliveryWarning& warning) {
    switch (warning.cause) {
        case DeliveryWarning::Cause::kOffsetUnknown:
            return warning.strText + "; --offset MS sets it by hand";
        case DeliveryWarning::Cause::kWindowSmall: {
            char sz[64];
            // The option takes seconds while the warning carries milliseconds, and %g drops
            // trailing zeros: 2500 becomes "; try --window 2.5" and 3000 becomes "; try --window
            // 3".
            std::snprintf(sz, sizeof sz, "; try --window %g",
                          static_cast<double>(warning.nWindowMs) / 1000.0);
            return warning.strText + sz;
        }
        case DeliveryWarning::Cause::kUnmatched:
            return warning.strText +
                   "; --pair chooses the kinds and counts every message not "
                   "received as lost";
        // Named instead of left to a default label, so that a compiler that warns about unhandled
        // enumerators points here when a cause is added.
        case DeliveryWarning::Cause::kOneKind:
        case DeliveryWarning::Cause::kNotRecording:
            break;
    }
    return warning.strText;
}

namespace {

struct Args {
    std::string strA, strB, strOut, strPlot;
    std::vector<std::string> vecPairs, vecCommands;
    double dWindow = 2.0;
    std::optional<double> dOffset;
    bool bJson = false, bForce = false;
};

// The options taken and the two files matched; the files' checks may still run.
DeliveryReport Analyse(const Args& args, std::vector<HostRecording>& vecHosts) {
    if (const std::string strWhy = NotOneTraining(vecHosts); !strWhy.empty()) {
        // Both the error and the warning below tell something read from the files, so the checks
        // have to end first.
        AwaitChecks(vecHosts);
        if (!args.bForce) throw Error(strWhy + " (--force pairs them anyway)");
        std::cerr << "drtool: warning: " << TerminalText(strWhy) << "\n";
    }
    DeliveryOptions options;
    for (const std::string& str : args.vecPairs) {
        options.vecPairs.push_back(ParsePair(str));
    }
    // Bounds far beyond any network, so that no sum of them with a stamp can overflow: a
    // window of 1e16 s once matched nothing and reported every message lost.
    if (!(args.dWindow > 0) || !(args.dWindow <= kMaxWindowS)) {
        throw UsageError("--window must be more than 0 and at most " + std::to_string(kMaxWindowS) +
                         " seconds (a day)");
    }
    // Rounded to whole milliseconds but never to an empty window: 2.0 gives 2000, while 0.0004
    // rounds to 0 and is raised to 1.
    options.nWindowMs = std::max<int64_t>(1, std::llround(args.dWindow * 1000.0));
    if (args.dOffset && !(std::fabs(*args.dOffset) <= kMaxOffsetMs)) {
        throw UsageError("--offset must be a number of ms from -" + std::to_string(kMaxOffsetMs) +
                         " to " + std::to_string(kMaxOffsetMs) + " (ten years)");
    }
    // Stays empty when --offset is not given, which leaves the offset to be estimated; an offset
    // of 0 given by hand is a value and not the same as none.
    options.dOffsetMs = args.dOffset;
    options.setCommands = ParseCommands(args.vecCommands);
    return AnalyseDelivery(*vecHosts[0].pRec, vecHosts[0].strHost, *vecHosts[1].pRec,
                           vecHosts[1].strHost, options, !args.strPlot.empty());
}

}  // namespace

void AddDeliveryVerb(Program& program) {
    auto pArgs = std::make_shared<Args>();
    Command& cmd =
        program.Add("delivery",
                    "messages between two hosts: sent, delivered, lost, duplicated, reordered, "
                    "latency");
    cmd.Option("A", pArgs->strA, "NAME=FILE of one host (or FILE)").Required();
    cmd.Option("B", pArgs->strB, "NAME=FILE of the other host (or FILE)").Required();
    cmd.Option("--pair", pArgs->vecPairs,
               "OUTPUT:INPUT kinds to pair, e.g. udp-view:udp-view, where every message not "
               "received counts as lost; default tcp-out:tcp-in and udp-out:udp-in, where a "
               "command that matches nothing is counted apart as unmatched")
        .Comma()
        .Pairs(Command::Setting::KindNames());
    cmd.Option("--window", pArgs->dWindow, "seconds within which a message counts as delivered")
        .ShowDefault();
    cmd.Option("--offset", pArgs->dOffset, "B's clock less A's in ms, instead of the estimate");
    cmd.Option("--command", pArgs->vecCommands, "command numbers to take, decimal or 0x hex")
        .Comma();
    cmd.Flag("--json", pArgs->bJson, "as JSON, for programs");
    cmd.Flag("--force", pArgs->bForce, "pair files of different trainings");
    cmd.Option("--plot", pArgs->strPlot,
               "also draw latency over time and losses per second into this SVG file");
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    cmd.Examples(
        {"drtool delivery XD/Record_Data/101-3-220130455.db "
         "DD/Record_Data/101-3-220130456.db",
         "drtool delivery XD=a.db VIEW=b.db --pair udp-out:udp-view --json",
         "drtool delivery A=a.db B=b.db --offset 250 --plot delivery.svg"});
    cmd.Runs([pArgs] {
        const HostFile fileA = ParseHostFile(pArgs->strA);
        const HostFile fileB = ParseHostFile(pArgs->strB);
        // Each file's quick_check runs beside the matching: nothing is told, not even an
        // error, before both are known sound.
        std::vector<HostRecording> vecHosts = OpenHosts({fileA, fileB}, true);
        DeliveryReport report;
        try {
            report = Analyse(*pArgs, vecHosts);
        } catch (...) {
            // If this throws, its error takes the place of the one caught; if it returns, the
            // rethrow passes on the original.
            AwaitChecks(vecHosts);  // damage is told before what the reading met
            throw;
        }
        AwaitChecks(vecHosts);  // both sound: the report may be given
        // On stderr, so that a JSON report on standard output stays parseable.
        for (const DeliveryWarning& warning : report.vecWarnings) {
            std::cerr << "drtool: warning: " << TerminalText(WarningText(warning)) << "\n";
        }
        const Inputs vecInputs = RecordingInputs(vecHosts);
        Output out(pArgs->strOut, vecInputs);
        if (pArgs->bJson) {
            WriteDeliveryJson(report, out.Stream());
        } else {
            WriteDeliveryTable(report, out.Stream());
        }
        if (!pArgs->strPlot.empty()) {
            Output plot(pArgs->strPlot, vecInputs);
            WriteDeliveryPlot(report, vecHosts[0].pRec->Training().Start(), plot.Stream());
        }
        return 0;
    });
}

}  // namespace drtool
