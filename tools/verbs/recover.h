// drtool recover: a new recording holding everything that can be read of one a crash or
// damage left behind. The file itself and everything beside it stay as they are.
#pragma once

#include "cli.h"

namespace drtool {

void AddRecoverVerb(Program& program);

}  // namespace drtool
