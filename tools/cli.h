// What drtool's verbs share on the command line: how a verb joins the program, the options
// that choose messages, and where an output goes.
#pragma once

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "recording.h"

// The command-line library is needed only where options are declared; its header is heavy, so
// the verbs' headers name its App alone.
namespace CLI {
class App;
}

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

// --lenient, and where the warnings of opening a recording go.
struct OpenArgs {
    bool bLenient = false;

    void AddTo(CLI::App* pApp);
    OpenOptions Options() const;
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

// The examples that end a verb's --help, one "drtool ..." command a line.
void SetExamples(CLI::App* pCommand, const std::vector<std::string>& vecExamples);

// The files that the paths name now; a path that names none is left out.
std::vector<FileId> FileIds(const std::vector<std::string>& vecPaths);

// Standard output, or a file when one is named. A file is written beside its place under a
// name of its own and put in place by Commit, so that a failed run leaves what was there.
// An output that is one of the inputs, under whatever path, is refused before anything is
// written.
class Output {
  public:
    // Without Commit, an Output that ends other than by an exception still puts the file in
    // place, and says so on standard error if it cannot.
    explicit Output(const std::string& strPath, const std::vector<FileId>& vecInputs = {});
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::ostream& Stream();
    // The whole output is written: it takes the place of the file named.
    void Commit();

  private:
    std::string m_strPath, m_strTemp;
    std::ofstream m_file;
    int m_nUncaught = 0;
};

}  // namespace drtool
