// drtool catalogue: a catalogue made from the simulator's own headers. The headers are parsed
// by libclang with the include paths and defines a compiler is given, so that every offset,
// padding, #pragma pack and alignment is the compiler's own, not a guess.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "read/message_catalogue.h"

namespace drtool {

// "0x2001=OwnshipState", or "udp-in:0x2001=OwnshipState" for one kind only.
struct Binding {
    int nCommand = 0;
    int nKind = 0;  // 0: every kind
    std::string strStruct;
};
Binding ParseBinding(const std::string& strText);  // throws Error
// One binding a line; blank lines and lines that start with '#' are left out.
std::vector<Binding> ReadBindFile(const std::string& strPath);

struct HeaderOptions {
    std::vector<std::string> vecHeaders;
    std::vector<std::string> vecIncludeDirs, vecDefines;  // as -I and -D take them
    std::vector<std::string> vecCompilerArgs;             // given to the parser as they stand
    std::string strLanguage = "c++";                      // c or c++
    std::string strStandard;                              // e.g. c++17; empty: the parser's own
    TextCoding text = TextCoding::Gbk;                    // of every char[N] member
};

// The layouts of the bound structs. Throws Error for a header that does not compile (with the
// compiler's messages), a struct that is not found, and a struct that cannot be laid out
// faithfully, named with its member and the reason: a bit-field, a pointer, a flexible array,
// a base class or an unknown type.
Catalogue CatalogueFromHeaders(const HeaderOptions& options,
                               const std::vector<Binding>& vecBindings);

void AddCatalogueVerb(Program& program);

}  // namespace drtool
