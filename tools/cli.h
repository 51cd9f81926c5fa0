// What drtool's verbs share on the command line: how a verb joins the program, the options
// that choose messages, and where an output goes.
#pragma once

#include <CLI/CLI.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "recording.h"

namespace drtool {

// One subcommand: its options live on pCommand; fnRun does the work once the command line is
// parsed and returns the exit code. Errors it throws are reported by the program.
struct Verb {
    CLI::App* pCommand = nullptr;
    std::function<int()> fnRun;
};

// --kinds, --command, --from and --until.
struct FilterArgs {
    std::vector<std::string> vecKinds, vecCommands;
    std::string strFrom, strUntil;

    void AddTo(CLI::App* pApp);
    // The filter these options choose in this recording; throws UsageError on a bad word and
    // Error on a window outside the training.
    Filter Make(Recording& rec) const;
};

// Why a filter chose no message of the recording, in words for a note: the kinds, the command
// numbers or the time window.
std::string WhyNothing(Recording& rec, const Filter& filter);

// --tz ZONE and --utc: the zone in which the stored local times are shown as ISO 8601.
struct ZoneArgs {
    std::string strZone;
    bool bUtc = false;

    void AddTo(CLI::App* pApp);
    IsoClock Make() const;
};

// A number option that must be 0 or more; its message names the value.
CLI::Validator NonNegative();

// The examples that end a verb's --help, one "drtool ..." command a line.
void SetExamples(CLI::App* pCommand, const std::vector<std::string>& vecExamples);

// Standard output, or a file when one is named.
class Output {
  public:
    explicit Output(const std::string& strPath);
    std::ostream& Stream();

  private:
    std::ofstream m_file;
};

}  // namespace drtool
