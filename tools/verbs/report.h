// drtool report: one page that sums up a training from one or several hosts' recordings, for
// the review after it (write/report.h writes the page).
#pragma once

#include "cli.h"

namespace drtool {

void AddReportVerb(Program& program);

}  // namespace drtool
