// A Lua dissector for Wireshark 4 that decodes the captures drtool export
// --format pcap writes: each message's kind, command and length, and with a catalogue every
// field of its layout, by the catalogue's types and byte order.
#pragma once

#include <string>

#include "read/message_catalogue.h"

namespace drtool {

// The Wireshark field name of a catalogue name: "pos.alt" -> "pos.alt", "inners[1].dB" ->
// "inners_1.dB", "ns::Name" -> "ns.Name"; each part must be a C identifier. Empty when the
// name is not one of these: a catalogue is hostile input and its names go into the script.
std::string DissectorName(const std::string& strName);

// The script. Its fields are drtool.kind, drtool.command, drtool.length, drtool.message and,
// for each layout of the catalogue (when one is given), drtool.<Message>.<field>, with array
// elements as <field>_N. Throws Error, naming it, for a name that is no identifier, or for two
// different layouts or fields that would share one Wireshark name.
std::string DissectorScript(const Catalogue* pCat);

}  // namespace drtool
