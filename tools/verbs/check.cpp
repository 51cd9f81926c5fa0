/*
 * Registers a command that checks the named recordings one after another and collects a verdict
 * for each. As text, a verdict is written as soon as its file is checked; as JSON, they are kept
 * and written together after the loop. The exit code sums up the run: 0 when all verdicts are
 * sound, 1 otherwise.
 */
#include "verbs/check.h"

#include <iostream>
#include <memory>

#include "read/check.h"
#include "write/salvage_report.h"

namespace drtool {

void AddCheckVerb(Program& program) {
    struct Args {
        std::vector<std::string> vecFiles;
        bool bJson = false;
    };
    // The options write into this object while the command line is parsed and the lambda reads it
    // later, so the lambda's copy of the pointer must keep it alive after this function returns.
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "check", "whether recordings came through a crash or damage sound (exit 1 when not)");
    cmd.Option("FILE", pArgs->vecFiles, "the recordings").Required();
    cmd.Flag("--json", pArgs->bJson, "as JSON, for programs");
    cmd.Examples({"drtool check rec.db", "drtool check --json Record_Data/*.db"});
    cmd.Runs([pArgs] {
        std::vector<Verdict> vecVerdicts;
        bool bSound = true;
        for (const std::string& strFile : pArgs->vecFiles) {
            vecVerdicts.push_back(CheckRecording(strFile));
            const Verdict& verdict = vecVerdicts.back();
            bSound = bSound && verdict.Sound();
            if (pArgs->bJson) continue;
            // No recording at all: an error, said once, with nothing to recover.
            if (verdict.strNotARecording) {
                // Flushed first, so that on a shared terminal the error comes after the verdicts
                // of earlier files.
                std::cout.flush();
                std::cerr << "drtool: " << TerminalLines(*verdict.strNotARecording) << "\n";
            } else {
                WriteVerdict(verdict,
                             "; drtool recover " + TerminalText(strFile) +
                                 " -o OUT writes what can be had back into a new file",
                             std::cout);
            }
        }
        if (pArgs->bJson) WriteVerdictsJson(vecVerdicts, std::cout);
        CheckStream(std::cout);
        return bSound ? 0 : 1;
    });
}

}  // namespace drtool
