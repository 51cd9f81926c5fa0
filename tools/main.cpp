// drtool: what a person reviewing a training does with its recordings. Each verb lives in a
// file of its own; this file only joins them into one program.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <vector>

#include "export.h"
#include "info.h"
#include "list.h"
#include "plot.h"
#include "replay.h"

int main(int argc, char** argv) {
    CLI::App app{
        "Inspects, exports, replays and plots training recordings. Files are opened "
        "read-only and never changed; a file that is being recorded can be read."};
    app.name("drtool");
    app.require_subcommand(1);

    const std::vector<drtool::Verb> vecVerbs = {
        drtool::AddListVerb(app),   drtool::AddInfoVerb(app), drtool::AddExportVerb(app),
        drtool::AddReplayVerb(app), drtool::AddPlotVerb(app),
    };

    CLI11_PARSE(app, argc, argv);

    try {
        for (const drtool::Verb& verb : vecVerbs) {
            if (verb.pCommand->parsed()) return verb.fnRun();
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "drtool: " << drtool::TerminalText(e.what()) << "\n";
        return 1;
    }
}
