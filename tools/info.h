// drtool info: the training row of a recording and what each kind holds.
#pragma once

#include <cstddef>
#include <ostream>

#include "cli.h"

namespace drtool {

void WriteInfo(Recording& rec, std::ostream& out, size_t nTopCommands);
void WriteInfoJson(Recording& rec, std::ostream& out, size_t nTopCommands);

Verb AddInfoVerb(CLI::App& app);

}  // namespace drtool
