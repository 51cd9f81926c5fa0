// drtool info: the training row of a recording and what each kind holds.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "read/decode.h"

namespace drtool {

void WriteInfo(Recording& rec, std::ostream& out, size_t nTopCommands);
// One recording as a JSON object; times also as ISO 8601 by the clock.
nlohmann::ordered_json InfoJson(Recording& rec, size_t nTopCommands,
                                const IsoClock& clock = IsoClock());
void WriteInfoJson(Recording& rec, std::ostream& out, size_t nTopCommands,
                   const IsoClock& clock = IsoClock());

// With a catalogue: which catalogue decodes the file and what it was made from, then each
// command of each kind with its message's name, how many of its messages are shorter than
// their layout (their last fields are absent), and how many have a length other than the
// layout's size. Each command with such messages adds a warning to vecWarnings.
void WriteCommands(Recording& rec, const ChosenCatalogue& chosen, std::ostream& out,
                   std::vector<std::string>& vecWarnings);
// The same as the "catalogue" and "commands" members of info's JSON object.
void AddCommandsJson(Recording& rec, const ChosenCatalogue& chosen, nlohmann::ordered_json& doc,
                     std::vector<std::string>& vecWarnings);

void AddInfoVerb(Program& program);

}  // namespace drtool
