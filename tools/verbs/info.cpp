/*
 * Registers a command that describes one or more recordings, each opened and shown on its own so
 * that a bad one does not stop the rest. Text goes out file by file, while JSON documents are
 * gathered and printed once at the end. Catalogue details are added to a file's output when a
 * catalogue is at hand, and their warnings follow on stderr.
 */
#include "verbs/info.h"

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "write/info.h"

namespace drtool {

void AddInfoVerb(Program& program) {
    struct Args {
        std::vector<std::string> vecFiles;
        bool bJson = false;
        size_t nTop = 3;
        ZoneArgs zone;
        CatalogueArgs catalogue;
        OpenArgs open;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add("info", "the training and what each kind holds");
    cmd.Option("FILE", pArgs->vecFiles, "the recordings").Required();
    cmd.Flag("--json", pArgs->bJson,
             "as JSON, for programs: an object, or an array of them for several files");
    cmd.Option("--top", pArgs->nTop, "how many command numbers to show per kind").ShowDefault();
    pArgs->zone.AddTo(cmd);
    pArgs->catalogue.AddTo(cmd);
    pArgs->open.AddTo(cmd);
    cmd.Examples({"drtool info build/lib/Record_Data/101-3-220116892.db",
                  "drtool info --json --utc build/lib/Record_Data/*.db"});
    cmd.Runs([pArgs] {
        const IsoClock clock = pArgs->zone.Make();
        // A catalogue the command line or the environment gives is read once; otherwise each
        // file's own folder is looked in.
        std::optional<ChosenCatalogue> given;
        if (pArgs->catalogue.Given()) given = pArgs->catalogue.Load("");
        // Every file is shown that can be; a bad one is told and makes the exit 1.
        int nBad = 0;
        nlohmann::ordered_json docs = nlohmann::ordered_json::array();
        for (size_t i = 0; i < pArgs->vecFiles.size(); ++i) {
            try {
                Recording rec(pArgs->vecFiles[i], pArgs->open.Options());
                const ChosenCatalogue chosen =
                    given ? *given : pArgs->catalogue.Load(pArgs->vecFiles[i]);
                std::vector<std::string> vecWarnings;
                if (pArgs->bJson) {
                    docs.push_back(InfoJson(rec, pArgs->nTop, clock));
                    if (chosen.cat) {
                        // Adds to the document just pushed, in place, so it has to come after the
                        // push_back.
                        AddCommandsJson(rec, *chosen.cat, chosen.strFrom, docs.back(), vecWarnings);
                    }
                } else {
                    if (i > 0) std::cout << "\n";
                    WriteInfo(rec, std::cout, pArgs->nTop);
                    if (chosen.cat) {
                        WriteCommands(rec, *chosen.cat, chosen.Describe(), std::cout, vecWarnings);
                    }
                }
                std::cout.flush();
                for (const std::string& str : vecWarnings) {
                    std::cerr << "drtool: warning: " << TerminalText(str) << "\n";
                }
            } catch (const BadValue&) {
                // Passed on, so that it ends the whole run instead of counting as one bad file. It
                // stands before the Error handler because handlers are tried in order.
                throw;
            } catch (const Error& e) {
                std::cout.flush();
                std::cerr << "drtool: " << TerminalLines(ErrorText(e))
                          << TerminalText(RecoverHint(pArgs->vecFiles[i], e)) << "\n";
                ++nBad;
            }
        }
        // When no file could be read nothing is printed, not even an empty array; the exit code
        // tells of the failure.
        if (pArgs->bJson && !docs.empty()) {
            // The shape follows the number of files named, not the number read: with two named and
            // one bad, the output is still an array, holding one object.
            std::cout << (pArgs->vecFiles.size() == 1 ? docs[0] : docs).dump(2) << "\n";
            CheckStream(std::cout);
        }
        return nBad > 0 ? 1 : 0;
    });
}

}  // namespace drtool
