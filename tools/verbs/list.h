// drtool list: every recording of a Record_Data folder (read/listing.h), one line each.
#pragma once

#include "cli.h"

namespace drtool {

void AddListVerb(Program& program);

}  // namespace drtool
