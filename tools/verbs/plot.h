// drtool plot: messages per second over the training, as SVG.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>

#include "cli.h"

namespace drtool {

struct PlotOptions {
    int64_t nBucketMs = 0;   // 0: one second, widened so that a long training stays readable
    std::set<int> setKinds;  // empty: all kinds
};
// Messages per second over the training, one polyline per kind that has messages.
void WritePlot(Recording& rec, const PlotOptions& options, std::ostream& out);

void AddPlotVerb(Program& program);

}  // namespace drtool
