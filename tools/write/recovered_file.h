// The new recording that recover writes: what the recovery reads (see read/recover.h) goes
// into a file beside the output, put in the output's place only when whole (see AtomicFile).
#pragma once

#include <string>

#include "read/recover.h"

namespace drtool {

// Reads strFrom and writes every row that can be read into strTo, a recording with the six
// tables in their exact texts. Throws Error when strFrom cannot be read at all or strTo
// cannot be written; strTo is then as it was.
Recovery RecoverRecording(const std::string& strFrom, const std::string& strTo);

}  // namespace drtool
