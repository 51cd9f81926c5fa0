/*
 * Reads a JSON catalogue of message layouts into checked entries, finds the layout that fits a
 * message, and writes the entries out as JSON again. Parse goes down the document and gives each
 * helper the JSON path of its part, so that a fault names its place; the first fault throws and no
 * partial catalogue is returned. Within a message the order matters: the fixed fields are read
 * before the tail, which refers to them, and the tail is counted before it is spread into fields.
 * Entries lie in one vector, and a map from kind and command holds their positions in it. Clash
 * guards the rule that the lookups rely on: a key has either one entry without a condition, or
 * entries that test the same place for different values.
 */
#include "read/message_catalogue.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace drtool {

namespace {

using json = nlohmann::ordered_json;  // keeps the order of enum names

struct ScalarName {
    Scalar scalar;
    const char* szName;
};
// Describe uses the enum's value as an index into this table, so the rows must stand in the order
// of Scalar's enumerators. A new scalar needs its row at the matching position.
constexpr ScalarName kScalars[] = {
    {Scalar::I8, "i8"},   {Scalar::I16, "i16"}, {Scalar::I32, "i32"},   {Scalar::I64, "i64"},
    {Scalar::U8, "u8"},   {Scalar::U16, "u16"}, {Scalar::U32, "u32"},   {Scalar::U64, "u64"},
    {Scalar::F32, "f32"}, {Scalar::F64, "f64"}, {Scalar::Char, "char"}, {Scalar::Byte, "bytes"},
};

// The length of the C identifier at the start of str from i: 0 when there is none.
size_t IdentifierLength(const std::string& str, size_t i) {
    // ASCII ranges are spelled out so that the answer does not change with the locale, as that of
    // isalpha can.
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (i >= str.size() || !letter(str[i])) return 0;
    // The first character is already known to be a letter or '_', so digits are allowed from the
    // second on. In "pos.alt" the length from 0 is 3, as the scan stops at the dot, and from 4 it
    // is 3 again.
    size_t n = i + 1;
    while (n < str.size() && (letter(str[n]) || (str[n] >= '0' && str[n] <= '9'))) ++n;
    return n - i;
}

// A JSON value as a fault quotes it: short, for a value can be megabytes long.
std::string Shown(const json& value) {
    // With the replace handler, bytes that are not UTF-8 become U+FFFD. The default handler would
    // throw an exception of its own while the fault is still being worded.
    std::string str = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // 57 bytes and three dots make 60, so a shortened value is as long as the longest one shown
    // whole.
    if (str.size() > 60) str = str.substr(0, 57) + "...";
    return str;
}

const ScalarName& Describe(Scalar scalar) {
    return kScalars[static_cast<size_t>(scalar)];
}

// A fault of the catalogue at one JSON path.
class Faults {
  public:
    explicit Faults(std::string strSource) : m_strSource(std::move(strSource)) {}
    // Being noreturn, it lets a function that returns a value, such as Integer, end in a call to
    // it, and lets callers go on after a check as if it had passed. A fault reads as source, path
    // and reason: "cat.json: $.messages[2].size: not an integer: true".
    [[noreturn]] void At(const std::string& strPath, const std::string& strWhat) const {
        throw Error(m_strSource + ": " + strPath + ": " + strWhat);
    }

  private:
    std::string m_strSource;
};

// strPath is the path of obj, not of the member, since an absent member has no place of its own.
// Callers check that obj is an object first, so this fault means just that the key is absent. The
// result refers into the document and lives no longer than it.
const json& Member(const json& obj, const char* szKey, const std::string& strPath,
                   const Faults& faults) {
    const auto it = obj.find(szKey);
    if (it == obj.end()) faults.At(strPath, std::string("missing \"") + szKey + "\"");
    return *it;
}

// Without this check a misspelt optional key, say "endain", would be passed over and the field
// would quietly keep its default byte order.
void OnlyKeys(const json& obj, std::initializer_list<const char*> keys, const std::string& strPath,
              const Faults& faults) {
    for (const auto& item : obj.items()) {
        if (std::none_of(keys.begin(), keys.end(),
                         [&](const char* sz) { return item.key() == sz; })) {
            faults.At(strPath, "unknown key \"" + item.key() + "\"");
        }
    }
}

int64_t Integer(const json& value, const std::string& strPath, const Faults& faults) {
    // The parser keeps every integer above -1 as unsigned: one past 2^63 - 1 is out of range,
    // not a negative.
    if (value.is_number_unsigned()) {
        // Read as uint64_t first, because reading 2^63 or more straight into an int64_t would wrap
        // to a negative number before it could be compared.
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) faults.At(strPath, "out of range");
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Below 9.0e15, which is just under 2^53 = 9007199254740992, a double holds each whole
        // number exactly, so the cast loses nothing. 16.0 and 1.6e1 are taken as 16, while 16.5
        // and 1e16 are faults.
        if (std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
    }
    faults.At(strPath, "not an integer: " + Shown(value));
}

// Gives a reference to the string inside the document and not a copy. Whoever keeps the text
// beyond the parse must copy it, as assigning it to a std::string member does.
const std::string& Text(const json& value, const std::string& strPath, const Faults& faults) {
    if (!value.is_string()) faults.At(strPath, "not a text: " + Shown(value));
    return value.get_ref<const std::string&>();
}

// "0x2001", "8193" or 8193; 0x8000 to 0xFFFF stand for the stored negatives.
int CommandNumber(const json& value, const std::string& strPath, const Faults& faults) {
    if (value.is_string()) {
        try {
            // CommandFromText knows nothing of the JSON path, so its Error is caught and thrown
            // again with the path in front.
            return CommandFromText(value.get<std::string>());
        } catch (const Error& e) {
            faults.At(strPath, e.what());
        }
    }
    const int64_t n = Integer(value, strPath, faults);
    if (n < -32768 || n > 0xFFFF) faults.At(strPath, "out of range: -32768 to 65535");
    // Both ways to write one 16-bit pattern end as the same number: 32769 and -32767 both mask to
    // 0x8001 and come out as -32767. Clash can therefore tell that they are one command.
    return static_cast<int16_t>(static_cast<uint16_t>(n & 0xFFFF));
}

// "u16" -> (U16, 0); "f32[3]" -> (F32, 3); "char[16]" -> (Char, 16).
void ParseType(const std::string& strType, Field& field, const std::string& strPath,
               const Faults& faults) {
    std::string strBase = strType;
    uint32_t nCount = 0;
    const size_t nOpen = strType.find('[');
    if (nOpen != std::string::npos) {
        int64_t n = 0;
        // The closing bracket is tested first: with it there are at least two characters from '['
        // on, so the length size - nOpen - 2 cannot wrap below 0. For "f32[3]" nOpen is 3 and the
        // length is 6 - 3 - 2 = 1, which cuts out "3".
        if (strType.back() != ']' ||
            !ParseInt64(strType.substr(nOpen + 1, strType.size() - nOpen - 2), n) || n < 1 ||
            n > kMaxStored) {
            faults.At(strPath, "bad array length in '" + strType + "': 1 to 1024");
        }
        strBase = strType.substr(0, nOpen);
        nCount = static_cast<uint32_t>(n);
    }
    for (const ScalarName& s : kScalars) {
        if (strBase != s.szName) continue;
        // A count of 0 marks a single value, which differs from an array of one: "u8" has count 0
        // and "u8[1]" has count 1. Char and bytes have no single form, so for them 0 means that
        // the length was left out.
        if ((s.scalar == Scalar::Char || s.scalar == Scalar::Byte) && nCount == 0) {
            faults.At(strPath, "'" + strType + "' needs a length: " + strType + "[N]");
        }
        field.scalar = s.scalar;
        field.nCount = nCount;
        return;
    }
    faults.At(strPath, "unknown type '" + strType +
                           "': i8..i64, u8..u64, f32, f64, an array of these, char[N], bytes[N]");
}

// "bit_width" and "bit_offset": an integer field of some bits of the bytes at its offset.
void BitField(const json& obj, Field& field, const std::string& strPath, const Faults& faults) {
    const auto itWidth = obj.find("bit_width");
    const auto itOffset = obj.find("bit_offset");
    if (itWidth == obj.end()) {
        if (itOffset != obj.end())
            faults.At(strPath + ".bit_offset", "a bit_offset needs a bit_width");
        return;
    }
    // Asks the field for its scalar and count, so ParseType must have filled them in before.
    if (!field.IsNumber() || field.scalar == Scalar::F32 || field.scalar == Scalar::F64 ||
        field.nCount != 0) {
        faults.At(strPath + ".bit_width", "only a single integer field is a bit-field");
    }
    const int64_t nWidth = Integer(*itWidth, strPath + ".bit_width", faults);
    // The declared type limits the width: a u16 may have 1 to 16 bits, whatever its bit_offset.
    const int64_t nBits = 8 * static_cast<int64_t>(field.ElementSize());
    if (nWidth < 1 || nWidth > nBits) {
        faults.At(strPath + ".bit_width", std::to_string(nWidth) + " bits: 1 to the " +
                                              std::to_string(nBits) + " of " + TypeName(field));
    }
    const int64_t nOffset =
        itOffset == obj.end() ? 0 : Integer(*itOffset, strPath + ".bit_offset", faults);
    // Whole bytes belong in "offset", which leaves 0 to 7 here. Bit 10 from byte 4, for example,
    // is written as offset 5 and bit_offset 2.
    if (nOffset < 0 || nOffset > 7) {
        faults.At(strPath + ".bit_offset",
                  std::to_string(nOffset) + ": a bit of its first byte, 0 to 7");
    }
    // The width can fit the type and the bits still need a ninth byte: a u64 of 60 bits at
    // bit_offset 5 covers bits 5 to 64. A u16 of 12 bits at bit_offset 6 ends at bit 17, beyond
    // its own two bytes, and passes.
    if (nOffset + nWidth > 64) {
        faults.At(strPath + ".bit_width", "bits " + std::to_string(nOffset) + " to " +
                                              std::to_string(nOffset + nWidth - 1) +
                                              " reach past 8 bytes");
    }
    field.nBitOffset = static_cast<uint8_t>(nOffset);
    field.nBitWidth = static_cast<uint8_t>(nWidth);
}

// bUnnamed: the field may have no name (a tail's element that is one number or text).
Field ParseField(const json& obj, uint32_t nMessageSize, const std::string& strPath,
                 const Faults& faults, bool bUnnamed = false) {
    if (!obj.is_object()) faults.At(strPath, "not an object");
    OnlyKeys(obj,
             {"name", "offset", "type", "endian", "encoding", "enum", "scale", "unit", "bit_offset",
              "bit_width"},
             strPath, faults);
    Field field;
    // A name that is given is read even where none is needed, so that a lone tail field may have
    // one all the same.
    if (!bUnnamed || obj.contains("name")) {
        field.strName = Text(Member(obj, "name", strPath, faults), strPath + ".name", faults);
    }
    // An empty name passes only where the field may be unnamed; a name that is not empty must be
    // well formed in both cases.
    if ((!bUnnamed || !field.strName.empty()) && !IsFieldName(field.strName)) {
        faults.At(strPath + ".name",
                  "not a name of identifiers joined by '.', as pos.alt or a[2].b");
    }
    // The type comes before whatever asks the field about itself: BitField, the size check, and
    // the checks of encoding, enum and scale.
    ParseType(Text(Member(obj, "type", strPath, faults), strPath + ".type", faults), field,
              strPath + ".type", faults);
    BitField(obj, field, strPath, faults);
    const int64_t nOffset =
        Integer(Member(obj, "offset", strPath, faults), strPath + ".offset", faults);
    if (nOffset < 0) faults.At(strPath + ".offset", "negative");
    // Compared before any sum: an offset near 2^63 would overflow one.
    if (nOffset > nMessageSize) {
        faults.At(strPath + ".offset", "offset " + std::to_string(nOffset) +
                                           " lies past the message's size of " +
                                           std::to_string(nMessageSize));
    }
    // The end may equal the message's size but not pass it. An f64 at offset 8 of a 16-byte
    // message ends at 16 and fits; at offset 12 it would end at 20 and is refused.
    if (nOffset + field.Size() > nMessageSize) {
        faults.At(strPath + ".offset",
                  "field ends at byte " + std::to_string(nOffset + field.Size()) +
                      ", past the message's size of " + std::to_string(nMessageSize));
    }
    field.nOffset = static_cast<uint32_t>(nOffset);
    if (const auto it = obj.find("endian"); it != obj.end()) {
        const std::string& str = Text(*it, strPath + ".endian", faults);
        if (str != "little" && str != "big") faults.At(strPath + ".endian", "little or big");
        field.bBigEndian = str == "big";
    }
    if (const auto it = obj.find("encoding"); it != obj.end()) {
        // Lowered before it is compared, so "GBK" and "UTF-8" are accepted as well.
        const std::string str = Lower(Text(*it, strPath + ".encoding", faults));
        if (!field.IsText()) faults.At(strPath + ".encoding", "only char[N] has an encoding");
        if (str == "gbk") {
            field.coding = TextCoding::Gbk;
        } else if (str == "utf-8" || str == "utf8") {
            field.coding = TextCoding::Utf8;
        } else {
            faults.At(strPath + ".encoding", "unknown encoding '" + str + "': gbk or utf-8");
        }
    }
    if (const auto it = obj.find("enum"); it != obj.end()) {
        const std::string strEnum = strPath + ".enum";
        if (!it->is_object()) faults.At(strEnum, "not an object of names and values");
        if (!field.IsNumber() || field.scalar == Scalar::F32 || field.scalar == Scalar::F64) {
            faults.At(strEnum, "only integer fields have enum names");
        }
        // Two names may share a value, as enumerators of C may; the first one is shown.
        for (const auto& item : it->items()) {
            if (!IsFieldName(item.key())) {
                faults.At(strEnum, "'" + item.key() + "' is no identifier");
            }
            const int64_t nValue = Integer(item.value(), strEnum + "." + item.key(), faults);
            field.vecEnum.emplace_back(nValue, item.key());
        }
        // EnumName searches by halves and needs the pairs in order of value. The sort is stable so
        // that names sharing a value stay in file order: of OFF = 0, IDLE = 0 and ON = 1, the
        // value 0 finds OFF.
        std::stable_sort(field.vecEnum.begin(), field.vecEnum.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    if (const auto it = obj.find("scale"); it != obj.end()) {
        // is_number is tested first, as get<double> on a text would throw the JSON library's
        // exception, which carries neither the source nor the path that a fault here has.
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() == 0) {
            faults.At(strPath + ".scale", "not a number other than 0");
        }
        if (!field.IsNumber()) faults.At(strPath + ".scale", "only numbers have a scale");
        field.dScale = it->get<double>();
    }
    if (const auto it = obj.find("unit"); it != obj.end()) {
        field.strUnit = Text(*it, strPath + ".unit", faults);
        // A unit is shown in titles and on terminals: printable UTF-8 only.
        bool bReplaced = false;
        // Called for its flag alone. The unit is kept as it was written, and refused when bytes
        // had to be replaced or when TerminalText would change it.
        Utf8Text(field.strUnit, &bReplaced);
        if (bReplaced || TerminalText(field.strUnit) != field.strUnit) {
            faults.At(strPath + ".unit", "holds control characters or bytes that are not UTF-8");
        }
    }
    return field;
}

// The fields of one message's layout, or of one element of its tail, in offset order.
std::vector<Field> ParseFields(const json& fields, uint32_t nSize, const std::string& strPath,
                               const Faults& faults, bool bTail) {
    if (!fields.is_array()) faults.At(strPath, "not an array");
    std::vector<Field> vecFields;
    std::set<std::string> setNames;
    for (size_t f = 0; f < fields.size(); ++f) {
        const std::string strField = strPath + "[" + std::to_string(f) + "]";
        // A field may go without a name only when it is the sole field of a tail's element.
        // SpreadTail then calls it by the element alone, as "params[3]"; two such fields would get
        // the same name.
        Field field = ParseField(fields[f], nSize, strField, faults, bTail && fields.size() == 1);
        if (!setNames.insert(field.strName).second) {
            faults.At(strField + ".name", "field '" + field.strName + "' defined twice");
        }
        vecFields.push_back(std::move(field));
    }
    // Sorted by where the fields start; those that start at the same byte, such as bit-fields or
    // members of a union, keep their order in the file. Nothing here compares the fields' ranges,
    // so fields may overlap.
    std::stable_sort(vecFields.begin(), vecFields.end(),
                     [](const Field& a, const Field& b) { return a.nOffset < b.nOffset; });
    return vecFields;
}

// "tail": {"name", "offset", "size", "count", "fields"}.
Tail ParseTail(const json& obj, const Layout& layout, const std::string& strPath,
               const Faults& faults) {
    if (!obj.is_object()) faults.At(strPath, "not an object");
    OnlyKeys(obj, {"name", "offset", "size", "count", "fields"}, strPath, faults);
    Tail tail;
    tail.strName = Text(Member(obj, "name", strPath, faults), strPath + ".name", faults);
    // SpreadTail puts "[0]", "[1]" and so on after this name, so the name must not end in an index
    // itself. IsFieldName has refused the empty name before back() looks at its last character.
    if (!IsFieldName(tail.strName) || tail.strName.back() == ']') {
        faults.At(strPath + ".name", "not a name of identifiers joined by '.', as params");
    }
    // The layout has just its fixed fields at this point, its tail not being set yet, so this
    // compares with those alone.
    if (layout.FindField(tail.strName) != nullptr) {
        faults.At(strPath + ".name", "'" + tail.strName + "' is a field of the fixed part too");
    }
    const int64_t nOffset =
        Integer(Member(obj, "offset", strPath, faults), strPath + ".offset", faults);
    const int64_t nSize = Integer(Member(obj, "size", strPath, faults), strPath + ".size", faults);
    if (nOffset < 0 || nOffset >= kMaxStored) {
        faults.At(strPath + ".offset", "0 to 1023: a record keeps at most 1024 bytes");
    }
    // The offset has been checked, so the room left is 1 to 1024 bytes. At offset 1000 an element
    // may have up to 24 bytes, so at least one whole element always fits and MostElements never
    // divides by 0.
    if (nSize < 1 || nSize > kMaxStored - nOffset) {
        faults.At(strPath + ".size", std::to_string(nSize) + " bytes: an element is 1 to " +
                                         std::to_string(kMaxStored - nOffset) +
                                         " bytes, to end within a record's 1024");
    }
    tail.nOffset = static_cast<uint32_t>(nOffset);
    tail.nElementSize = static_cast<uint32_t>(nSize);
    if (const auto it = obj.find("count"); it != obj.end()) {
        tail.strCount = Text(*it, strPath + ".count", faults);
        // The count must be a plain integer of the fixed part: a float, an array, a bit-field or
        // an unknown name all give null here. Without a "count" key strCount stays empty.
        if (layout.FixedInteger(tail.strCount) == nullptr) {
            faults.At(strPath + ".count",
                      "'" + tail.strCount + "' is no integer field of the message's fixed part");
        }
    }
    // The element's size takes the place of the message's, so these offsets count from the start
    // of an element. SpreadTail turns them into offsets within the message.
    tail.vecFields = ParseFields(Member(obj, "fields", strPath, faults), tail.nElementSize,
                                 strPath + ".fields", faults, true);
    if (tail.vecFields.empty()) faults.At(strPath + ".fields", "an element has no fields");
    return tail;
}

// Reads an array of texts and keeps its order; an empty array gives an empty vector, and an
// element that is no text is a fault at its own index.
std::vector<std::string> Texts(const json& value, const std::string& strPath,
                               const Faults& faults) {
    if (!value.is_array()) faults.At(strPath, "not an array");
    std::vector<std::string> vec;
    for (size_t i = 0; i < value.size(); ++i) {
        vec.push_back(Text(value[i], strPath + "[" + std::to_string(i) + "]", faults));
    }
    return vec;
}

// Each key of made_from may be left out, and its part of the Provenance then keeps its default. A
// header that is listed must have both its name and its sha256.
Provenance ParseMade(const json& obj, const Faults& faults) {
    const std::string strPath = "$.made_from";
    if (!obj.is_object()) faults.At(strPath, "not an object");
    OnlyKeys(obj, {"headers", "bindings", "endian", "big_endian", "counts"}, strPath, faults);
    Provenance made;
    if (const auto it = obj.find("headers"); it != obj.end()) {
        if (!it->is_array()) faults.At(strPath + ".headers", "not an array");
        for (size_t i = 0; i < it->size(); ++i) {
            const std::string strHeader = strPath + ".headers[" + std::to_string(i) + "]";
            const json& header = (*it)[i];
            if (!header.is_object()) faults.At(strHeader, "not an object");
            OnlyKeys(header, {"name", "sha256"}, strHeader, faults);
            const std::string& strSha =
                Text(Member(header, "sha256", strHeader, faults), strHeader + ".sha256", faults);
            if (strSha.size() != 64 ||
                strSha.find_first_not_of("0123456789abcdef") != std::string::npos) {
                faults.At(strHeader + ".sha256", "not 64 lower-case hex digits");
            }
            made.vecHeaders.emplace_back(
                Text(Member(header, "name", strHeader, faults), strHeader + ".name", faults),
                strSha);
        }
    }
    if (const auto it = obj.find("bindings"); it != obj.end()) {
        made.vecBindings = Texts(*it, strPath + ".bindings", faults);
    }
    if (const auto it = obj.find("endian"); it != obj.end()) {
        const std::string& str = Text(*it, strPath + ".endian", faults);
        if (str != "little" && str != "big") faults.At(strPath + ".endian", "little or big");
        made.bBigEndian = str == "big";
    }
    if (const auto it = obj.find("big_endian"); it != obj.end()) {
        made.vecBigEndian = Texts(*it, strPath + ".big_endian", faults);
    }
    if (const auto it = obj.find("counts"); it != obj.end()) {
        made.vecCounts = Texts(*it, strPath + ".counts", faults);
    }
    return made;
}

// "when": {"offset", "type", "endian", "value"}: an integer at a fixed place and its value.
Catalogue::When ParseWhen(const json& obj, const std::string& strPath, const Faults& faults) {
    if (!obj.is_object()) faults.At(strPath, "not an object");
    OnlyKeys(obj, {"offset", "type", "endian", "value"}, strPath, faults);
    Field field;
    ParseType(Text(Member(obj, "type", strPath, faults), strPath + ".type", faults), field,
              strPath + ".type", faults);
    // The type is read by ParseType, which also takes arrays, floats and texts, so those are
    // sorted out here. ValueAt can then rely on an integer of at most 8 bytes.
    if (!field.IsNumber() || field.nCount != 0 || field.scalar == Scalar::F32 ||
        field.scalar == Scalar::F64) {
        faults.At(strPath + ".type", "a layout is chosen by one integer: i8..i64 or u8..u64");
    }
    const int64_t nOffset =
        Integer(Member(obj, "offset", strPath, faults), strPath + ".offset", faults);
    // The whole integer must fit, not only its first byte: an i32 may start at 1020 at the latest,
    // and a u8 at 1023.
    if (nOffset < 0 || nOffset > kMaxStored - field.ElementSize()) {
        faults.At(strPath + ".offset", "the integer must lie within a record's 1024 bytes");
    }
    Catalogue::When when;
    when.nOffset = static_cast<uint32_t>(nOffset);
    when.scalar = field.scalar;
    if (const auto it = obj.find("endian"); it != obj.end()) {
        const std::string& str = Text(*it, strPath + ".endian", faults);
        if (str != "little" && str != "big") faults.At(strPath + ".endian", "little or big");
        // A single byte has no byte order, so "big" on a u8 or i8 is dropped. Two entries that
        // test the same byte are then stored alike, however their "endian" was written.
        when.bBigEndian = str == "big" && field.ElementSize() > 1;
    }
    when.nValue = Integer(Member(obj, "value", strPath, faults), strPath + ".value", faults);
    return when;
}

// Words the place for Clash's message, as "u16 (big-endian) at byte 4". The Field is there only to
// reuse TypeName.
std::string WhenText(const Catalogue::When& when) {
    Field field;
    field.scalar = when.scalar;
    return TypeName(field) + (when.bBigEndian ? " (big-endian)" : "") + " at byte " +
           std::to_string(when.nOffset);
}

// The integer a message holds at the place of when; none when it is too short for it.
std::optional<int64_t> ValueAt(const Catalogue::When& when, const Message& msg) {
    Field field;
    field.scalar = when.scalar;
    const uint32_t nSize = field.ElementSize();
    // A message that ends before the integer does gives no value, and Find then gives no layout.
    // The sum is made in size_t, so that the offset and size are not added in 32 bits.
    if (static_cast<size_t>(when.nOffset) + nSize > msg.HostLength()) return std::nullopt;
    uint64_t u = 0;
    for (uint32_t i = 0; i < nSize; ++i) {
        // Char may be signed: without this cast a byte of 0xFF would widen to all ones and spoil
        // the bytes already gathered in u.
        const auto c = static_cast<unsigned char>(msg.strPayload[when.nOffset + i]);
        // Puts each byte at its weight: the first is the lowest in little-endian order and the
        // highest in big-endian order. The bytes 01 02 of a u16 give 0x0201 = 513 as little and
        // 0x0102 = 258 as big.
        u |= static_cast<uint64_t>(c) << (8 * (when.bBigEndian ? nSize - 1 - i : i));
    }
    // Relies on the signed integers standing first in Scalar, with I64 the last of them.
    const bool bSigned = when.scalar <= Scalar::I64;
    // Extends the sign to 64 bits. An i8 of 0xFE has its top bit set, so the bits from 8 up are
    // filled with ones and the result is -2. Eight-byte values are left out, as they need no
    // filling and a shift by 64 is undefined.
    if (bSigned && nSize < 8 && (u >> (8 * nSize - 1)) != 0) u |= ~uint64_t{0} << (8 * nSize);
    return static_cast<int64_t>(u);
}

// A field as the catalogue writes it; a tail's unnamed element field has no "name".
json FieldJson(const Field& field) {
    // Keys whose absence means the same to ParseField are left out, such as the little byte order
    // or an empty unit, which keeps the lines short. The encoding is written for all texts, so the
    // file does not lean on the default.
    json obj = {{"name", field.strName}, {"offset", field.nOffset}, {"type", TypeName(field)}};
    if (field.strName.empty()) obj.erase("name");
    if (field.bBigEndian) obj["endian"] = "big";
    if (field.IsBitField()) {
        obj["bit_offset"] = field.nBitOffset;
        obj["bit_width"] = field.nBitWidth;
    }
    if (field.IsText()) obj["encoding"] = field.coding == TextCoding::Gbk ? "gbk" : "utf-8";
    if (!field.vecEnum.empty()) {
        json names = json::object();
        // The names come out in the order of vecEnum, which a parsed field has sorted by value, so
        // they can stand in another order than in the file that was read. Names that share a value
        // keep their order, so the first is still the one shown after reading it back.
        for (const auto& [nValue, strName] : field.vecEnum) {
            if (names.count(strName) == 0) names[strName] = nValue;
        }
        obj["enum"] = names;
    }
    if (field.dScale) obj["scale"] = *field.dScale;
    if (!field.strUnit.empty()) obj["unit"] = field.strUnit;
    return obj;
}

// Kind 0 stands for an entry that names no kind, so the text then speaks of the command alone.
std::string Defined(const Catalogue::Entry& entry) {
    return "command " + FormatCommand(entry.nCommand) +
           (entry.nKind != 0 ? std::string(" of kind ") + Kind(entry.nKind).szName : std::string());
}

}  // namespace

// Takes identifiers joined by dots, each followed by any number of decimal indexes. In "a[2].b"
// the identifier ends at 1, the index takes i to 4, the dot to 5 and "b" to the end. An empty name
// and one that ends in a dot, as "pos.", fail because no identifier starts where i stands.
bool IsFieldName(const std::string& strName) {
    size_t i = 0;
    for (;;) {
        const size_t n = IdentifierLength(strName, i);
        if (n == 0) return false;
        i += n;
        while (i < strName.size() && strName[i] == '[') {
            const size_t nDigits = strName.find_first_not_of("0123456789", i + 1);
            // The three tests refuse empty brackets as in "a[]", an index that the text ends in as
            // in "a[2", and anything but a digit before the bracket closes as in "a[x]".
            if (nDigits == i + 1 || nDigits == std::string::npos || strName[nDigits] != ']') {
                return false;
            }
            i = nDigits + 1;
        }
        if (i == strName.size()) return true;
        if (strName[i] != '.') return false;
        ++i;
    }
}

// Goes as IsFieldName does, but with "::" between the identifiers and no indexes, so
// "sim::OwnshipState" passes and "pos.alt" does not.
bool IsStructName(const std::string& strName) {
    size_t i = 0;
    for (;;) {
        const size_t n = IdentifierLength(strName, i);
        if (n == 0) return false;
        i += n;
        if (i == strName.size()) return true;
        // i is short of the end here. When one character is left, as in "sim:", compare sees only
        // that one and finds it unequal to "::", so the name is refused.
        if (strName.compare(i, 2, "::") != 0) return false;
        i += 2;
    }
}

// A binary search, right only while vecEnum is sorted by value as ParseField leaves it. Gives null
// for a value without a name; the pointer leads into vecEnum and is good until that changes.
const std::string* Field::EnumName(int64_t nValue) const {
    const auto it = std::lower_bound(vecEnum.begin(), vecEnum.end(), nValue,
                                     [](const auto& p, int64_t n) { return p.first < n; });
    return it != vecEnum.end() && it->first == nValue ? &it->second : nullptr;
}

// Goes through the names one by one, since the list is sorted by value and not by name. The name
// must match exactly, upper and lower case included.
std::optional<int64_t> Field::EnumValue(const std::string& strEnumName) const {
    for (const auto& [nValue, strEnumText] : vecEnum) {
        if (strEnumText == strEnumName) return nValue;
    }
    return std::nullopt;
}

// Looks through the fixed fields first and then through the spread ones, such as "params[0].x",
// which exist only once SpreadTail has run. The pointer leads into one of the two vectors, so a
// change to that vector ends its use.
const Field* Layout::FindField(const std::string& strFieldName) const {
    for (const Field& field : vecFields) {
        if (field.strName == strFieldName) return &field;
    }
    for (const Field& field : vecTailFields) {
        if (field.strName == strFieldName) return &field;
    }
    return nullptr;
}

// Null means either that no fixed field has this name or that the one that has it is no plain
// integer. An empty name finds nothing in a parsed layout, as ParseField lets no fixed field go
// unnamed, so a tail without a count can be asked for in the same way.
const Field* Layout::FixedInteger(const std::string& strFieldName) const {
    for (const Field& field : vecFields) {
        if (field.strName != strFieldName) continue;
        const bool bInteger = field.IsNumber() && field.scalar != Scalar::F32 &&
                              field.scalar != Scalar::F64 && field.nCount == 0 &&
                              !field.IsBitField();
        return bInteger ? &field : nullptr;
    }
    return nullptr;
}

// The most elements that a record's 1024 bytes can hold, whatever count a message claims. With the
// tail at offset 24 and elements of 16 bytes it is 1000 / 16 = 62, and the 8 bytes left over hold
// no whole element.
uint64_t Layout::MostElements() const {
    if (!tail) return 0;
    uint64_t nMost = (kMaxStored - tail->nOffset) / tail->nElementSize;
    if (const Field* pCount = FixedInteger(tail->strCount)) {
        // No count can give more elements than its type holds values.
        const uint32_t nBits = pCount->ElementSize() * 8;
        const bool bSigned = pCount->scalar <= Scalar::I64;
        // A signed count loses one bit to its sign: a u8 reaches 2^8 - 1 = 255 and an i8 2^7 - 1 =
        // 127. With 256 elements of 4 bytes from offset 0, these cut the number to 255 and 127.
        // Types of 32 bits or more can count beyond 1024 anyway, so they are passed over.
        if (nBits < 32) nMost = std::min<uint64_t>(nMost, (uint64_t{1} << (nBits - bSigned)) - 1);
    }
    return nMost;
}

// Makes a field of its own for each field of each possible element, so that a tail can be looked
// up by name like the fixed part. It needs the final fixed fields and tail, and must run again
// when either changes; it starts by dropping its earlier result.
void Layout::SpreadTail() {
    vecTailFields.clear();
    nCountAt = -1;
    if (!tail) return;
    if (const Field* pCount = FixedInteger(tail->strCount)) {
        // Kept as an index into vecFields and not as a pointer, so it still holds after the layout
        // has been copied or moved. It is -1 when the tail has no count.
        nCountAt = static_cast<int32_t>(pCount - vecFields.data());
    }
    const uint64_t nMost = MostElements();
    vecTailFields.reserve(nMost * tail->vecFields.size());
    for (uint64_t i = 0; i < nMost; ++i) {
        const std::string strElement = tail->strName + "[" + std::to_string(i) + "]";
        // Takes a copy, because the name and offset are rewritten for this element while the tail
        // keeps its pattern for the next ones.
        for (Field field : tail->vecFields) {
            field.strName = field.strName.empty() ? strElement : strElement + "." + field.strName;
            // With the tail at 24, elements of 16 bytes and a field at 4, element 2 puts the field
            // at 24 + 2 * 16 + 4 = 60.
            field.nOffset += tail->nOffset + static_cast<uint32_t>(i) * tail->nElementSize;
            vecTailFields.push_back(std::move(field));
        }
    }
}

// The reverse of ParseType: F32 with a count of 3 gives "f32[3]", and a count of 0 gives the bare
// name. ToJson relies on this to write types that can be read again.
std::string TypeName(const Field& field) {
    std::string str = Describe(field.scalar).szName;
    if (field.nCount != 0) str += "[" + std::to_string(field.nCount) + "]";
    return str;
}

Catalogue Catalogue::Parse(const std::string& strText, const std::string& strSource) {
    const Faults faults(strSource);
    // Checked here as well as in Load, since Parse can also be given a text that came from no
    // file.
    if (strText.size() > kMaxCatalogueBytes) {
        throw Error(strSource + ": " + std::to_string(strText.size()) +
                    " bytes, more than a catalogue may hold (" +
                    std::to_string(kMaxCatalogueBytes >> 20) + " MiB)");
    }
    json doc;
    // The depth is refused as the parser reaches it, before a deep value is ever built.
    bool bTooDeep = false;
    try {
        // The callback throws a length_error and not one of the library's exceptions, so that the
        // handler for broken JSON does not catch it. The flag then tells this throw from a
        // length_error raised elsewhere in the parse, which is passed on.
        doc = json::parse(strText, [&](int nDepth, json::parse_event_t, json&) {
            if (nDepth > kMaxCatalogueDepth) {
                bTooDeep = true;
                throw std::length_error("too deep");
            }
            return true;
        });
    } catch (const json::exception& e) {
        throw Error(strSource + ": not JSON: " + e.what());
    } catch (const std::length_error&) {
        if (!bTooDeep) throw;
        throw Error(strSource + ": nested more than " + std::to_string(kMaxCatalogueDepth) +
                    " deep: no catalogue nests so");
    }
    if (!doc.is_object()) faults.At("$", "not an object");
    OnlyKeys(doc, {"catalogue", "made_from", "messages"}, "$", faults);
    // Version 2 added made_from; a file of version 1 reads as it always did.
    if (const auto it = doc.find("catalogue"); it != doc.end() && *it != 1 && *it != 2) {
        faults.At("$.catalogue", "version " + Shown(*it) + " is not known: 1 or 2");
    }
    const json& messages = Member(doc, "messages", "$", faults);
    if (!messages.is_array()) faults.At("$.messages", "not an array");
    Catalogue cat;
    cat.m_vecSources = {strSource};
    if (const auto it = doc.find("made_from"); it != doc.end()) {
        cat.m_vecMade = {{strSource, ParseMade(*it, faults)}};
    }
    // Counts over the whole file, not for each message, as many tails of modest size add up too.
    uint64_t nTailFields = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string strPath = "$.messages[" + std::to_string(i) + "]";
        const json& obj = messages[i];
        if (!obj.is_object()) faults.At(strPath, "not an object");
        OnlyKeys(obj, {"command", "kind", "when", "name", "size", "fields", "tail"}, strPath,
                 faults);
        Entry entry;
        entry.nCommand =
            CommandNumber(Member(obj, "command", strPath, faults), strPath + ".command", faults);
        if (const auto it = obj.find("kind"); it != obj.end()) {
            try {
                entry.nKind =
                    it->is_string()
                        ? KindFromText(it->get<std::string>())
                        : KindFromText(std::to_string(Integer(*it, strPath + ".kind", faults)));
            } catch (const Error& e) {
                faults.At(strPath + ".kind", e.what());
            }
        }
        if (const auto it = obj.find("when"); it != obj.end()) {
            entry.when = ParseWhen(*it, strPath + ".when", faults);
        }
        entry.strSource = strSource;
        entry.layout.strName =
            Text(Member(obj, "name", strPath, faults), strPath + ".name", faults);
        if (!IsStructName(entry.layout.strName)) {
            faults.At(strPath + ".name",
                      "not a struct's name: identifiers joined by '::', as sim::OwnshipState");
        }
        const int64_t nSize =
            Integer(Member(obj, "size", strPath, faults), strPath + ".size", faults);
        // A size of 0 is allowed: it describes a message without a fixed part, in which no field
        // would fit.
        if (nSize < 0 || nSize > kMaxStored) {
            faults.At(strPath + ".size", std::to_string(nSize) +
                                             " bytes: a record keeps 0 to 1024 bytes of a message");
        }
        entry.layout.nSize = static_cast<uint32_t>(nSize);
        // Must come before the tail, whose name and count are checked against these fields.
        entry.layout.vecFields =
            ParseFields(Member(obj, "fields", strPath, faults), entry.layout.nSize,
                        strPath + ".fields", faults, false);
        if (const auto it = obj.find("tail"); it != obj.end()) {
            entry.layout.tail = ParseTail(*it, entry.layout, strPath + ".tail", faults);
            // Each element's fields are fields of their own: a hostile file of many tails
            // would take memory without end.
            nTailFields += entry.layout.MostElements() * entry.layout.tail->vecFields.size();
            if (nTailFields > kMaxTailFields) {
                faults.At(strPath + ".tail", "the catalogue's tails would make more than " +
                                                 std::to_string(kMaxTailFields) +
                                                 " fields of their elements");
            }
            entry.layout.SpreadTail();
        }
        // Asked before Add, which would refuse the entry too but could not say where in the file
        // it stands.
        if (const std::string strClash = cat.Clash(entry); !strClash.empty()) {
            // Bound cannot be null here, since a clash needs an earlier entry under the same key.
            // Each message adds exactly one entry in file order, so an entry's position in the
            // vector is also its index in "messages".
            const std::vector<size_t>& vecBound = *cat.Bound(entry.nKind, entry.nCommand);
            faults.At(strPath + (entry.when ? ".when" : ".command"),
                      strClash + ", first at $.messages[" + std::to_string(vecBound.front()) + "]");
        }
        cat.Add(std::move(entry));
    }
    return cat;
}

// The path also serves as the name of the source, so faults and the messages of Merge name the
// file.
Catalogue Catalogue::Load(const std::string& strPath) {
    return Parse(ReadBoundedFile(strPath, "catalogue", kMaxCatalogueBytes), strPath);
}

// A list that is found is never empty, as Add makes it by pushing its first position, so callers
// may use front() at once. It looks at exactly this kind; falling back to kind 0 is left to the
// finders.
const std::vector<size_t>* Catalogue::Bound(int nKind, int64_t nCommand) const {
    const auto it = m_mapIndex.find(Key(nKind, nCommand));
    return it == m_mapIndex.end() ? nullptr : &it->second;
}

std::string Catalogue::Clash(const Entry& entry) const {
    const std::vector<size_t>* pBound = Bound(entry.nKind, entry.nCommand);
    if (pBound == nullptr) return "";
    // The first entry can speak for all under its key when it comes to the place, as each later
    // one had to agree with it to get in.
    const Entry& first = m_vecEntries[pBound->front()];
    // Without a condition an entry claims all messages of its key, so it can have no neighbour,
    // whether that one has a condition or not.
    if (!entry.when || !first.when) return Defined(entry) + " is defined twice";
    if (!first.when->SamePlace(*entry.when)) {
        return Defined(entry) + " chooses its layouts by " + WhenText(*first.when) + " and by " +
               WhenText(*entry.when) + ": by one place only";
    }
    for (size_t i : *pBound) {
        // Each entry reached here has a condition: the first was just checked, and the line above
        // that check kept any entry without one from joining it.
        if (m_vecEntries[i].when->nValue == entry.when->nValue) {
            return Defined(entry) + " has two layouts for the value " +
                   std::to_string(entry.when->nValue);
        }
    }
    return "";
}

void Catalogue::Add(Entry entry) {
    if (const std::string strClash = Clash(entry); !strClash.empty()) {
        throw Error(entry.when ? strClash
                               : "command " + FormatCommand(entry.nCommand) + " is bound twice");
    }
    // The size before the push is the position that the new entry will take, so the index is
    // written first. Positions stay right when the vector grows, where pointers would not.
    m_mapIndex[Key(entry.nKind, entry.nCommand)].push_back(m_vecEntries.size());
    m_vecEntries.push_back(std::move(entry));
}

// The loop over all entries comes before the first Add, so a clash throws while this catalogue is
// still unchanged. One shared key is enough to refuse, even when the conditions differ: all
// layouts chosen for one kind and command must come from one catalogue.
void Catalogue::Merge(const Catalogue& other) {
    for (const Entry& entry : other.m_vecEntries) {
        if (const auto it = m_mapIndex.find(Key(entry.nKind, entry.nCommand));
            it != m_mapIndex.end()) {
            auto name = [](const std::string& str) { return str.empty() ? "a catalogue" : str; };
            throw Error(Defined(entry) + " is defined in " +
                        name(m_vecEntries[it->second.front()].strSource) + " and in " +
                        name(entry.strSource) + ": keep it in one of them");
        }
    }
    for (const Entry& entry : other.m_vecEntries) Add(entry);
    m_vecSources.insert(m_vecSources.end(), other.m_vecSources.begin(), other.m_vecSources.end());
    m_vecMade.insert(m_vecMade.end(), other.m_vecMade.begin(), other.m_vecMade.end());
}

std::string Catalogue::SourceOf(const Layout& layout) const {
    for (const Entry& entry : m_vecEntries) {
        // Compares addresses, not contents, so it knows only layouts that this catalogue itself
        // handed out. A copy of a layout gives an empty text.
        if (&entry.layout == &layout) return entry.strSource;
    }
    return std::string();
}

// Entries of the exact kind win, and those of kind 0 are tried only when there are none. Where a
// condition chooses the layout it gives null, as that needs the message's bytes; Layouts gives all
// the candidates.
const Layout* Catalogue::Find(int nKind, int64_t nCommand) const {
    const std::vector<size_t>* pBound = Bound(nKind, nCommand);
    if (pBound == nullptr) pBound = Bound(0, nCommand);
    if (pBound == nullptr || m_vecEntries[pBound->front()].when) return nullptr;
    return &m_vecEntries[pBound->front()].layout;
}

const Layout* Catalogue::Find(const Message& msg) const {
    const std::vector<size_t>* pBound = Bound(msg.nKind, msg.nCommand);
    if (pBound == nullptr) pBound = Bound(0, msg.nCommand);
    if (pBound == nullptr) return nullptr;
    const Entry& first = m_vecEntries[pBound->front()];
    if (!first.when) return &first.layout;
    // Read once, because all entries under the key test the same place and only their values
    // differ.
    const std::optional<int64_t> nValue = ValueAt(*first.when, msg);
    if (!nValue) return nullptr;
    for (size_t i : *pBound) {
        if (m_vecEntries[i].when->nValue == *nValue) return &m_vecEntries[i].layout;
    }
    // When entries of the message's own kind exist but none has this value, the answer is null;
    // those of kind 0 are not tried after that.
    return nullptr;
}

// All layouts that a message of this kind and command could have, in the order they were added:
// one when there is no condition, and none when nothing is bound. The choice between the kind and
// kind 0 is made as in Find.
std::vector<const Layout*> Catalogue::Layouts(int nKind, int64_t nCommand) const {
    const std::vector<size_t>* pBound = Bound(nKind, nCommand);
    if (pBound == nullptr) pBound = Bound(0, nCommand);
    std::vector<const Layout*> vec;
    if (pBound != nullptr) {
        for (size_t i : *pBound) vec.push_back(&m_vecEntries[i].layout);
    }
    return vec;
}

std::string Catalogue::ToJson() const {
    // One field a line, so that a person can read the file and a diff shows what moved.
    using ojson = nlohmann::ordered_json;
    std::string strOut = "{\n  \"catalogue\": 2,\n";
    // The key holds one origin only, so a catalogue merged from several that each have one is
    // written without it.
    if (m_vecMade.size() == 1) {
        const Provenance& made = m_vecMade.front().second;
        ojson headers = ojson::array();
        for (const auto& [strName, strSha] : made.vecHeaders) {
            headers.push_back({{"name", strName}, {"sha256", strSha}});
        }
        ojson obj = {{"headers", headers},
                     {"bindings", made.vecBindings},
                     {"endian", made.bBigEndian ? "big" : "little"},
                     {"big_endian", made.vecBigEndian}};
        // Left out when empty, which ParseMade reads back as the same empty list.
        if (!made.vecCounts.empty()) obj["counts"] = made.vecCounts;
        strOut += "  \"made_from\": " + obj.dump() + ",\n";
    }
    strOut += "  \"messages\": [";
    for (size_t i = 0; i < m_vecEntries.size(); ++i) {
        const Entry& entry = m_vecEntries[i];
        strOut += i == 0 ? "\n" : ",\n";
        // The braces and line breaks are put together by hand, as dump() gives either one line or
        // one value a line. Names still go through dump(), which quotes and escapes them.
        strOut += "    {\"command\": \"" + FormatCommand(entry.nCommand) + "\", ";
        if (entry.nKind != 0)
            strOut += std::string("\"kind\": \"") + Kind(entry.nKind).szName + "\", ";
        if (const std::optional<When>& when = entry.when) {
            // Filled in only as far as TypeName reads it: the scalar, with the count left at its
            // default for a single value.
            Field field;
            field.scalar = when->scalar;
            ojson obj = {{"offset", when->nOffset}, {"type", TypeName(field)}};
            if (when->bBigEndian) obj["endian"] = "big";
            obj["value"] = when->nValue;
            strOut += "\"when\": " + obj.dump() + ", ";
        }
        strOut += "\"name\": " + ojson(entry.layout.strName).dump() +
                  ", \"size\": " + std::to_string(entry.layout.nSize) + ", \"fields\": [";
        for (size_t f = 0; f < entry.layout.vecFields.size(); ++f) {
            strOut +=
                (f == 0 ? "\n      " : ",\n      ") + FieldJson(entry.layout.vecFields[f]).dump();
        }
        // An empty list closes on the line it opened on; otherwise the bracket goes on a line of
        // its own below the last field.
        strOut += entry.layout.vecFields.empty() ? "]" : "\n    ]";
        if (const std::optional<Tail>& tail = entry.layout.tail) {
            strOut +=
                ", \"tail\": {\"name\": " + ojson(tail->strName).dump() +
                ", \"offset\": " + std::to_string(tail->nOffset) +
                ", \"size\": " + std::to_string(tail->nElementSize) +
                (tail->strCount.empty() ? "" : ", \"count\": " + ojson(tail->strCount).dump()) +
                ", \"fields\": [";
            // Has no case for an empty list, as ParseTail refuses a tail whose elements have no
            // fields.
            for (size_t f = 0; f < tail->vecFields.size(); ++f) {
                strOut +=
                    (f == 0 ? "\n      " : ",\n      ") + FieldJson(tail->vecFields[f]).dump();
            }
            strOut += "\n    ]}";
        }
        strOut += "}";
    }
    strOut += m_vecEntries.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return strOut;
}

}  // namespace drtool
