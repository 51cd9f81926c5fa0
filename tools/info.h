// drtool info: the training row of a recording and what each kind holds.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli.h"

namespace drtool {

void WriteInfo(Recording& rec, std::ostream& out, size_t nTopCommands);
// One recording as a JSON object; times also as ISO 8601 by the clock.
nlohmann::ordered_json InfoJson(Recording& rec, size_t nTopCommands,
                                const IsoClock& clock = IsoClock());
void WriteInfoJson(Recording& rec, std::ostream& out, size_t nTopCommands,
                   const IsoClock& clock = IsoClock());

Verb AddInfoVerb(CLI::App& app);

}  // namespace drtool
