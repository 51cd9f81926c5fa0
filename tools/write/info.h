// What drtool info writes of a recording: its training row and what each kind holds, as text
// or as JSON.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "read/decode.h"

namespace drtool {

void WriteInfo(Recording& rec, std::ostream& out, size_t nTopCommands);
// One recording as a JSON object; times also as ISO 8601 by the clock.
nlohmann::ordered_json InfoJson(Recording& rec, size_t nTopCommands,
                                const IsoClock& clock = IsoClock());
void WriteInfoJson(Recording& rec, std::ostream& out, size_t nTopCommands,
                   const IsoClock& clock = IsoClock());

// With a catalogue: which catalogue decodes the file (strCatalogue, as ChosenCatalogue's
// Describe gives it) and what it was made from, then each
// command of each kind with its message's name, how many of its messages are shorter than
// their layout (their last fields are absent), and how many have a length other than the
// layout's size. Each command with such messages adds a warning to vecWarnings.
void WriteCommands(Recording& rec, const Catalogue& cat, const std::string& strCatalogue,
                   std::ostream& out, std::vector<std::string>& vecWarnings);
// The same as the "catalogue" and "commands" members of info's JSON object; strFrom says where
// the catalogue came from ("--catalogue", "DRTOOL_CATALOGUE" or "beside the recording").
void AddCommandsJson(Recording& rec, const Catalogue& cat, const std::string& strFrom,
                     nlohmann::ordered_json& doc, std::vector<std::string>& vecWarnings);

}  // namespace drtool
