// drtool plot: messages per second over the training, or one decoded field, as SVG
// (write/chart.h draws them).
#pragma once

#include "cli.h"

namespace drtool {

void AddPlotVerb(Program& program);

}  // namespace drtool
