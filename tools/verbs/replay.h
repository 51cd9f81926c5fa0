// drtool replay: the stored payloads sent again as UDP datagrams (read/replay.h), with their
// recorded spacing.
#pragma once

#include "cli.h"

namespace drtool {

void AddReplayVerb(Program& program);

}  // namespace drtool
