// drtool archive: the centre's archive of recordings: add files to it, list its trainings with
// filters, show one training.
#pragma once

#include "cli.h"

namespace drtool {

void AddArchiveVerb(Program& program);

}  // namespace drtool
