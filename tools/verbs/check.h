// drtool check: whether recordings came through a crash or damage sound, one finding a line.
#pragma once

#include "cli.h"

namespace drtool {

void AddCheckVerb(Program& program);

}  // namespace drtool
