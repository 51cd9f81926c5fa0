// A catalogue made from the simulator's own headers. The headers are parsed
// by libclang with the include paths and defines a compiler is given, so that every offset,
// padding, #pragma pack and alignment is the compiler's own, not a guess.
#pragma once

#include <string>
#include <vector>

#include "read/error.h"
#include "read/message_catalogue.h"

namespace drtool {

// "0x2001=OwnshipState", or "udp-in:0x2001=OwnshipState" for one kind only; one of several
// structs of a command, chosen by the value of a field, "0x0106[header.pduType=1]=EntityState".
struct Binding {
    int nCommand = 0;
    int nKind = 0;  // 0: every kind
    std::string strStruct;
    std::string strField, strValue;  // the field that chooses, and its value or enumerator
};
Binding ParseBinding(const std::string& strText);  // throws BadValue
// The binding as ParseBinding reads it, command in hex: "udp-in:0x2001=OwnshipState",
// "0x0106[header.pduType=1]=EntityState".
std::string BindingText(const Binding& binding);
// One binding a line; blank lines and lines that start with '#' are left out.
std::vector<Binding> ReadBindFile(const std::string& strPath);

struct HeaderOptions {
    std::vector<std::string> vecHeaders;
    std::vector<std::string> vecIncludeDirs, vecDefines;  // as -I and -D take them
    std::vector<std::string> vecCompilerArgs;             // given to the parser as they stand
    std::string strLanguage = "c++";                      // c or c++
    std::string strStandard;                              // e.g. c++17; empty: the parser's own
    TextCoding text = TextCoding::Gbk;                    // of every char[N] member
    // The byte order of every struct; the structs named in vecBigEndian (by a tag, a typedef
    // name or a C++ alias alike), and those nested in them, are big-endian whatever it is. Members
    // of Linux's __be16.. and __le16.. types keep the order their type names. A big-endian
    // struct's bit-fields are placed as on a big-endian machine, except those declared in a
    // branch the byte order chooses (#if defined(__LITTLE_ENDIAN_BITFIELD)): as parsed.
    bool bBigEndian = false;
    std::vector<std::string> vecBigEndian;
    // "STRUCT.ARRAY=FIELD": the struct's last member ARRAY, a flexible array or one of a fixed
    // length, is a tail of as many elements as FIELD of the fixed part says. A flexible array
    // without one is a tail of as many elements as a message holds.
    std::vector<std::string> vecCounts;
};

// The layouts of the bound structs, with the headers' SHA-256 and the bindings as Made(). A
// struct is named by its tag, a typedef name or a C++ alias, each plain or qualified. Throws
// BadValue for a name (bound or big-endian) that no struct answers to; Error for a header that
// does not compile (with the compiler's messages), a struct that two namespaces define, and a
// struct that cannot be laid out faithfully, named
// with its member and the reason: a bit-field over more than 8 bytes, a pointer, a flexible
// array inside a member, a base class, a virtual function or an unknown type. With pRefused, a
// binding whose struct is not found or cannot be laid out is left out and its reason added
// there instead. With pIncluded, the files the headers include, directly or not, as the parse
// found them (inputs all the same).
Catalogue CatalogueFromHeaders(const HeaderOptions& options,
                               const std::vector<Binding>& vecBindings,
                               std::vector<std::string>* pRefused = nullptr,
                               std::vector<std::string>* pIncluded = nullptr);

}  // namespace drtool
