// drtool dissector: the Lua dissector for Wireshark (write/dissector.h) of export's captures,
// with the catalogue.
#pragma once

#include "cli.h"

namespace drtool {

void AddDissectorVerb(Program& program);

}  // namespace drtool
