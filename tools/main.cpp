// drtool: what a person reviewing a training does with its recordings. Each verb lives in a
// file of its own; this file only joins them into one program and keeps its exit codes:
// 0 when it works, 1 for a bad file or bad data, 2 for a command line that is wrong.
#include <exception>
#include <iostream>
#include <string>

#include "cli.h"
#include "verbs/archive.h"
#include "verbs/catalogue.h"
#include "verbs/check.h"
#include "verbs/delivery.h"
#include "verbs/dissector.h"
#include "verbs/export.h"
#include "verbs/info.h"
#include "verbs/list.h"
#include "verbs/plot.h"
#include "verbs/recover.h"
#include "verbs/replay.h"
#include "verbs/report.h"
#include "verbs/timeline.h"

int main(int argc, char** argv) {
    drtool::Program program(
        "Inspects, exports, replays and plots training recordings. Files are opened "
        "read-only and never changed; a file that is being recorded can be read.\n"
        "Exit status: 0 done, 1 a bad file or bad data, 2 a wrong command line.",
        std::string("drtool ") + DRTOOL_VERSION,
        "Examples:\n  drtool list build/lib/Record_Data\n  drtool info --json "
        "build/lib/Record_Data/101-3-220116892.db\nEach subcommand has its own --help.\n");
    drtool::AddListVerb(program);
    drtool::AddInfoVerb(program);
    drtool::AddExportVerb(program);
    drtool::AddReplayVerb(program);
    drtool::AddPlotVerb(program);
    // After a crash or damage.
    drtool::AddCheckVerb(program);
    drtool::AddRecoverVerb(program);
    // Made from the simulator's headers, for --catalogue.
    drtool::AddCatalogueVerb(program);
    // One training across hosts.
    drtool::AddTimelineVerb(program);
    drtool::AddDeliveryVerb(program);
    // Captures for Wireshark: export --format pcap, decoded by this dissector.
    drtool::AddDissectorVerb(program);
    // The review after a training: one page.
    drtool::AddReportVerb(program);
    // The centre's trainings in one store.
    drtool::AddArchiveVerb(program);

    try {
        return program.Run(argc, argv);
    } catch (const drtool::BadValue& e) {
        std::cerr << "drtool: " << drtool::TerminalLines(drtool::ErrorText(e)) << "\n";
        return drtool::kMisuse;
    } catch (const std::exception& e) {
        std::cerr << "drtool: " << drtool::TerminalLines(drtool::ErrorText(e)) << "\n";
        return 1;
    }
}
