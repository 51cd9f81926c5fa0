#include "verbs/recover.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "write/recovered_file.h"
#include "write/salvage_report.h"

namespace drtool {

namespace fs = std::filesystem;

namespace {

// Whether OUT names the input or a file SQLite keeps beside it (its journal, its WAL and the
// WAL's index), however it is spelt: a bare or relative name, or through links to the folder
// or the file. SQLite names those files after the path it opens, with links resolved.
bool NamesTheInput(const std::string& strFile, const std::string& strOut) {
    std::error_code ec;
    const fs::path out = fs::weakly_canonical(fs::absolute(strOut, ec), ec);
    const fs::path outAsGiven = fs::absolute(strOut, ec).lexically_normal();
    const fs::path inAsGiven = fs::absolute(strFile, ec).lexically_normal();
    for (const fs::path& in : {inAsGiven, fs::weakly_canonical(inAsGiven, ec)}) {
        for (const char* szSuffix : {"", "-journal", "-wal", "-shm"}) {
            const fs::path companion(in.string() + szSuffix);
            if (out == companion || outAsGiven == companion) return true;
            if (fs::exists(companion, ec) && fs::exists(strOut, ec) &&
                fs::equivalent(companion, strOut, ec)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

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
        std::error_code ec;
        const bool bSame = NamesTheInput(strFile, strOut);
        if (bSame) {
            std::cerr << "drtool: recover never writes over " << TerminalText(strFile)
                      << " or its journal: choose another output\n";
            return kMisuse;
        }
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
        return recovery.Lost() ? 1 : 0;
    });
}

}  // namespace drtool
