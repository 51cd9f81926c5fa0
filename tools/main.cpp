// drtool: what a person reviewing a training does with its recordings. Each verb lives in a
// file of its own; this file only joins them into one program and keeps its exit codes:
// 0 when it works, 1 for a bad file or bad data, 2 for a command line that is wrong.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "export.h"
#include "info.h"
#include "list.h"
#include "plot.h"
#include "replay.h"

namespace {

constexpr int kMisuse = 2;

// A parse error of the command line in drtool's words, naming the word that is wrong.
std::string Describe(const CLI::ParseError& e, const std::string& strVerb) {
    std::string strWhat = e.what();
    const std::string strIn = strVerb.empty() ? "" : strVerb + ": ";
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        const size_t nColon = strWhat.find(": ");
        const std::string strWords = nColon == std::string::npos ? "" : strWhat.substr(nColon + 2);
        const std::string strFirst = strWords.substr(0, strWords.find(' '));
        return strIn +
               (strFirst.rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") +
               strFirst + "'";
    }
    if (strWhat == "A subcommand is required") {
        return "a subcommand is required: list, info, export, replay or plot";
    }
    const std::string strRequired = " is required";
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
        strWhat.size() > strRequired.size() &&
        strWhat.compare(strWhat.size() - strRequired.size(), strRequired.size(), strRequired) ==
            0) {
        return strIn + "missing " + strWhat.substr(0, strWhat.size() - strRequired.size());
    }
    return strIn + strWhat;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Inspects, exports, replays and plots training recordings. Files are opened "
        "read-only and never changed; a file that is being recorded can be read.\n"
        "Exit status: 0 done, 1 a bad file or bad data, 2 a wrong command line."};
    app.name("drtool");
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("drtool ") + DRTOOL_VERSION,
                         "the version of the package");
    app.footer(
        "Examples:\n  drtool list build/lib/Record_Data\n  drtool info --json "
        "build/lib/Record_Data/101-3-220116892.db\nEach subcommand has its own --help.\n");

    const std::vector<drtool::Verb> vecVerbs = {
        drtool::AddListVerb(app),   drtool::AddInfoVerb(app), drtool::AddExportVerb(app),
        drtool::AddReplayVerb(app), drtool::AddPlotVerb(app),
    };

    // The first word that is not an option must be a verb; say so by name.
    if (argc >= 2 && argv[1][0] != '-') {
        bool bKnown = false;
        for (const drtool::Verb& verb : vecVerbs)
            bKnown = bKnown || verb.pCommand->get_name() == argv[1];
        if (!bKnown) {
            std::cerr << "drtool: unknown subcommand '" << argv[1]
                      << "': use list, info, export, replay or plot (drtool --help)\n";
            return kMisuse;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end the parse too; they are no error.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        std::string strVerb;
        for (const drtool::Verb& verb : vecVerbs) {
            if (verb.pCommand->parsed()) strVerb = verb.pCommand->get_name();
        }
        std::cerr << "drtool: " << Describe(e, strVerb) << " (drtool "
                  << (strVerb.empty() ? "" : strVerb + " ") << "--help)\n";
        return kMisuse;
    }

    try {
        for (const drtool::Verb& verb : vecVerbs) {
            if (verb.pCommand->parsed()) return verb.fnRun();
        }
        return 0;
    } catch (const drtool::UsageError& e) {
        std::cerr << "drtool: " << e.what() << "\n";
        return kMisuse;
    } catch (const std::exception& e) {
        std::cerr << "drtool: " << e.what() << "\n";
        return 1;
    }
}
