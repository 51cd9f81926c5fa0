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
    Filter Make(const Recording& rec) const;
};

// Standard output, or a file when one is named.
class Output {
  public:
    explicit Output(const std::string& strPath);
    std::ostream& Stream();

  private:
    std::ofstream m_file;
};

}  // namespace drtool
