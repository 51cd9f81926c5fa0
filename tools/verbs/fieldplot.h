// drtool plot --field: one decoded field over the training, as SVG.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "read/decode.h"

namespace drtool {

// The field (as ResolveField takes it) of every message that holds it, one line per message
// name. The training is cut into as many columns as the plot is wide; each column draws the
// least and the greatest value in it, so that memory stays the same for any recording and no
// peak is lost. Values that are not finite (NaN, infinities) have no place on the axis: they
// are counted, and the plot says how many it leaves out.
struct FieldPlotCounts {
    int64_t nValues = 0;     // messages that hold the field
    int64_t nNotFinite = 0;  // of them, values not drawn
    int64_t nNaN = 0;        // of those, NaN
};
// The sentence that a plot leaving values out says, or empty when it leaves none out.
std::string NotDrawnText(const FieldPlotCounts& counts, const std::string& strField);
FieldPlotCounts WriteFieldPlot(Recording& rec, const Catalogue& cat, const std::string& strField,
                               const std::set<int>& setKinds, std::ostream& out);

}  // namespace drtool
