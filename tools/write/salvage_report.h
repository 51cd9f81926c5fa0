// What check and recover tell: check's findings a line each or as JSON, recover's account of
// what it kept and lost table by table. Every loss is given in the one line format of a table.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "read/check.h"
#include "read/recover.h"

namespace drtool {

// Each finding a line, then their count followed by strHint; or that the file is sound.
void WriteVerdict(const Verdict& verdict, const std::string& strHint, std::ostream& out);
void WriteVerdictsJson(const std::vector<Verdict>& vecVerdicts, std::ostream& out);

void WriteRecovery(const Recovery& recovery, std::ostream& out);
void WriteRecoveryJson(const Recovery& recovery, std::ostream& out);

}  // namespace drtool
