// drtool info: the training row of a recording and what each kind holds.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli.h"
#include "read/decode.h"

namespace drtool {

void WriteInfo(Recording& rec, std::ostream& out, size_t nTopCommands);
// One recording as a JSON object; times also as ISO 8601 by the clock.
nlohmann::ordered_json InfoJson(Recording& rec, size_t nTopCommands,
                                const IsoClock& clock = IsoClock());
void WriteInfoJson(Recording& rec, std::ostream& out, size_t nTopCommands,
                   const IsoClock& clock = IsoClock());

// With a catalogue: each command of each kind with its message's name, and how many of its
// messages are shorter than their layout (their last fields are absent).
void WriteCommands(Recording& rec, const Catalogue& cat, std::ostream& out);
nlohmann::ordered_json CommandsJson(Recording& rec, const Catalogue& cat);

void AddInfoVerb(Program& program);

}  // namespace drtool
