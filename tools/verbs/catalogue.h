// drtool catalogue: a catalogue made from the simulator's own headers (catalogue/from_headers.h)
// for --catalogue, written as JSON.
#pragma once

#include "cli.h"

namespace drtool {

void AddCatalogueVerb(Program& program);

}  // namespace drtool
