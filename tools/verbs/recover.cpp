/*
 * Checks the output path, has RecoverRecording build the new recording and prints its report as
 * text or JSON on standard output. The checks come first, so that a path naming an input or a
 * folder is refused before anything is written.
 */
#include "verbs/recover.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "write/recovered_file.h"
#include "write/salvage_report.h"

namespace drtool {

namespace fs = std::filesystem;

void AddRecoverVerb(Program& program) {
    struct Args {
        std::string strFile, strOut;
        bool bJson = false;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "recover", "a new recording with every row a crashed or damaged one still holds");
    cmd.Option("FILE", pArgs->strFile, "the recording; never changed").Required();
    cmd.Option("-o,--output", pArgs->strOut, "the new recording").Required();
    cmd.Flag("--json", pArgs->bJson, "the report as JSON, for programs");
    cmd.Examples(
        {"drtool recover damaged.db -o whole.db", "drtool recover --json damaged.db -o whole.db"});
    cmd.Runs([pArgs] {
        const std::string& strFile = pArgs->strFile;
        const std::string& strOut = pArgs->strOut;
        RefuseAnInput(strOut, RecordingNamed(strFile));
        // The overload with an error code does not throw: a path that does not exist yet gives
        // false and the recovery goes on.
        std::error_code ec;
        if (fs::is_directory(strOut, ec)) {
            std::cerr << "drtool: " << TerminalText(strOut) << " is a folder: name the new file\n";
            return kMisuse;
        }
        const Recovery recovery = RecoverRecording(strFile, strOut);
        if (pArgs->bJson) {
            WriteRecoveryJson(recovery, std::cout);
        } else {
            WriteRecovery(recovery, std::cout);
        }
        CheckStream(std::cout);
        // Status 1 means rows were lost, not that the run failed: the report has been printed by
        // then.
        return recovery.Lost() ? 1 : 0;
    });
}

}  // namespace drtool
