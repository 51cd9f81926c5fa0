// drtool info: the training row of recordings and what each kind holds (write/info.h).
#pragma once

#include "cli.h"

namespace drtool {

void AddInfoVerb(Program& program);

}  // namespace drtool
