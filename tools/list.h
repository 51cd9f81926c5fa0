// drtool list: every recording of a Record_Data folder, one line each.
#pragma once

#include <ostream>
#include <string>

#include "cli.h"

namespace drtool {

// One line per recording of the folder, in the order of their start; a file that cannot be
// read gets a line saying why. Returns the number of such files.
int WriteList(const std::string& strFolder, std::ostream& out);

Verb AddListVerb(CLI::App& app);

}  // namespace drtool
