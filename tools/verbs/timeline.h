// drtool timeline: one training's recordings from several hosts (read/timeline.h), merged into
// one export in time order with a host column.
#pragma once

#include "cli.h"

namespace drtool {

void AddTimelineVerb(Program& program);

}  // namespace drtool
