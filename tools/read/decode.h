// Decoding stored messages with a catalogue: values of fields as text, JSON and numbers, the
// field conditions of export --where, and the field columns of a CSV export. A field that the
// stored bytes do not hold in full is absent: nothing is ever read past the stored length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "read/message_catalogue.h"

namespace drtool {

// The catalogue that --catalogue names, or none when it names none.
std::optional<Catalogue> LoadCatalogue(const std::string& strPath);

// True when a message of nStored bytes holds the whole field.
inline bool Holds(const Field& field, size_t nStored) {
    return static_cast<size_t>(field.nOffset) + field.Size() <= nStored;
}

// The same struct bound to two command numbers gives two equal layouts.
bool SameLayout(const Layout& a, const Layout& b);

// Element nIndex of a number field as shown (scaled); the field must be held.
double NumberOf(const Field& field, const std::string& strPayload, uint32_t nIndex = 0);
// A char[N] field as UTF-8, up to its first zero byte; the field must be held.
std::string TextOf(const Field& field, const std::string& strPayload);

// The value of a held field as JSON: a number, an enum name, a text, an array, or a hex text
// for raw bytes. Appended to strOut.
void AppendJsonValue(const Field& field, const std::string& strPayload, std::string& strOut);
// The same as one CSV cell: array elements parted by blanks, texts quoted when they need it.
void AppendCsvValue(const Field& field, const std::string& strPayload, std::string& strOut);
// A JSON text literal of UTF-8 bytes; bytes that are not UTF-8 become U+FFFD.
void AppendJsonString(std::string_view str, std::string& strOut);

// One field of every layout that has it, as a person names it: "pos.alt", "samples[2]", or
// with the message's name in front, "OwnshipState.pos.alt".
struct FieldRef {
    const Field* pField = nullptr;
    uint32_t nIndex = 0;  // the element of an array
};
using ResolvedField = std::unordered_map<const Layout*, FieldRef>;
// Throws BadValue when no layout has the field, or when it names a whole array or raw bytes and
// bNumber asks for a number.
ResolvedField ResolveField(const Catalogue& cat, const std::string& strRef, bool bNumber);

// export --where: conditions "FIELD OP VALUE" with OP one of = != < <= > >=; a value may be an
// enum name, and a text field compares texts. A message passes when every condition holds;
// a message without the field, or too short to hold it, does not.
class Conditions {
  public:
    Conditions(const Catalogue& cat, const std::vector<std::string>& vecTexts);
    bool Pass(const Layout* pLayout, const std::string& strPayload) const;
    bool Empty() const { return m_vecConditions.empty(); }

  private:
    enum class Op { Eq, Ne, Lt, Le, Gt, Ge };
    struct Operand {
        FieldRef ref;
        long double dValue = 0;  // number fields
        std::string strValue;    // text fields
    };
    struct Condition {
        Op op = Op::Eq;
        std::unordered_map<const Layout*, Operand> mapOperands;
    };
    std::vector<Condition> m_vecConditions;
};

// A CSV export's kinds and commands select messages of several layouts: CSV shows the fields
// of one.
class SeveralLayouts : public BadValue {
  public:
    using BadValue::BadValue;
};

// What an export adds to each message it decodes.
class Decoding {
  public:
    Decoding(const Catalogue& cat, const std::vector<std::string>& vecWhere);

    const Catalogue& Cat() const { return m_cat; }
    // False when a --where condition does not hold for the message.
    bool Wants(const Message& msg) const;

    // The one layout a CSV export of these kinds and commands shows as columns; null when no
    // selected command has one. Throws SeveralLayouts when the selection has several.
    const Layout* CsvLayout(const Filter& filter) const;
    // ",name1,name2..." for the CSV header, and the cells of one message (empty when absent).
    static std::string CsvHeader(const Layout& layout);
    void AppendCsv(const Layout& layout, const Message& msg, std::string& strLine) const;
    // A JSON object text ending in '}' gains "message", "fields" and, when the message is too
    // short for some fields, "absent".
    void AppendJson(const Message& msg, std::string& strObject) const;

  private:
    const Catalogue& m_cat;
    Conditions m_where;
};

}  // namespace drtool
