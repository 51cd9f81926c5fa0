// drtool check: whether recordings came through a crash or damage sound, one finding a line.
#pragma once

#include <ostream>
#include <vector>

#include "cli.h"
#include "read/check.h"

namespace drtool {

void WriteVerdict(const Verdict& verdict, std::ostream& out);
void WriteVerdictsJson(const std::vector<Verdict>& vecVerdicts, std::ostream& out);

void AddCheckVerb(Program& program);

}  // namespace drtool
