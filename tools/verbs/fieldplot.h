// drtool plot --field: one decoded field over the training, as SVG.
#pragma once

#include <ostream>
#include <set>
#include <string>

#include "read/decode.h"

namespace drtool {

// The field (as ResolveField takes it) of every message that holds it, one line per message
// name. The training is cut into as many columns as the plot is wide; each column draws the
// least and the greatest value in it, so that memory stays the same for any recording and no
// peak is lost.
void WriteFieldPlot(Recording& rec, const Catalogue& cat, const std::string& strField,
                    const std::set<int>& setKinds, std::ostream& out);

}  // namespace drtool
