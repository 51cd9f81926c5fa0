// Decoding stored messages with a catalogue: values of fields as text, JSON and numbers, the
// field conditions of export --where, and the field columns of a CSV export. Only the host's
// own message is decoded (Message::HostLength): a field that it does not hold in full is
// absent, and the bytes the recorder kept behind it are never read as fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "read/message_catalogue.h"

namespace drtool {

// The catalogue files read and merged into one, in order (Catalogue::Merge); none for no file.
// Throws Error naming the file at fault, or both files of a command defined twice.
std::optional<Catalogue> LoadCatalogues(const std::vector<std::string>& vecPaths);

// Per command and layout, the host's messages whose length is not the layout's size (shorter
// than its fixed part, for a layout with a tail): a sign that the catalogue was made from other
// headers than the messages were sent with.
class LengthTally {
  public:
    void Count(const Message& msg, const Layout* pLayout);
    // The messages of a kind and command whose length differs from the layout's size; with
    // pLayout, those of that layout only.
    int64_t Other(int nKind, int64_t nCommand) const;
    int64_t Other(int nKind, int64_t nCommand, const Layout* pLayout) const;
    // One warning per command and layout with such messages, naming the catalogue file:
    // "cat.json: 0x0000 FGNetFDM: 391 of 391 messages are 560 bytes, the layout is 552: is this
    // the catalogue they were made with?"
    std::vector<std::string> Warnings(const Catalogue& cat) const;

  private:
    struct Tally {
        int64_t nMessages = 0, nOther = 0;
        size_t nLeast = 0, nMost = 0;  // of the other lengths
    };
    std::map<std::pair<int64_t, const Layout*>, Tally> m_mapCounts;
    std::map<std::tuple<int, int64_t, const Layout*>, int64_t> m_mapOther;
};

// True when a host's message of nLength bytes holds the whole field.
inline bool Holds(const Field& field, size_t nLength) {
    return static_cast<size_t>(field.nOffset) + field.Size() <= nLength;
}
inline bool Holds(const Field& field, const Message& msg) {
    return Holds(field, msg.HostLength());
}

// The elements of the layout's tail that the message holds: as many whole ones as follow the
// tail's offset, no more than its count field gives (none when the message lacks that field).
uint32_t TailElements(const Layout& layout, const Message& msg);
// True when the message holds the whole field of its layout: of the fixed part, or of an
// element of the tail that it holds.
bool Present(const Layout& layout, const Field& field, const Message& msg);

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
// enum name, and a text field compares texts. A number is compared in the field's own type: an
// f32 operand is rounded to float as the stored value was, an f64 one read as a double, so
// that every value export writes matches itself. "= nan" and "!= nan" test for NaN; every
// other comparison is IEEE 754's (NaN is != any number, and neither < nor > nor = it). A
// message passes when every condition holds; a message without the field, or too short to
// hold it, does not.
class Conditions {
  public:
    Conditions(const Catalogue& cat, const std::vector<std::string>& vecTexts);
    bool Pass(const Layout* pLayout, const Message& msg) const;
    bool Empty() const { return m_vecConditions.empty(); }

  private:
    enum class Op { Eq, Ne, Lt, Le, Gt, Ge };
    struct Operand {
        FieldRef ref;
        long double ldValue = 0;  // integer fields without a scale: every int64 and uint64
        double dValue = 0;        // f64 fields and scaled fields
        float fValue = 0;         // f32 fields without a scale
        std::string strValue;     // text fields
    };
    struct Condition {
        Op op = Op::Eq;
        std::unordered_map<const Layout*, Operand> mapOperands;
    };
    std::vector<Condition> m_vecConditions;
};

// A CSV export's kinds and commands select messages of several layouts: CSV shows the fields
// of one. Parted by: what tells the layouts apart, and so what chooses one.
class SeveralLayouts : public BadValue {
  public:
    enum class Parted { Commands, Kinds, Values };
    SeveralLayouts(const std::string& strWhat, Parted parted)
        : BadValue(strWhat), m_parted(parted) {}
    // The layouts are one command's on different kinds, which only a choice of kinds parts.
    bool OneCommand() const { return m_parted == Parted::Kinds; }
    // The layouts are one command's, chosen by a value each message holds.
    bool ByValue() const { return m_parted == Parted::Values; }

  private:
    Parted m_parted;
};

// What an export adds to each message it decodes.
class Decoding {
  public:
    Decoding(const Catalogue& cat, const std::vector<std::string>& vecWhere);

    const Catalogue& Cat() const { return m_cat; }
    // False when a --where condition does not hold for the message, or it is not of the
    // layout ChooseMessage named.
    bool Wants(const Message& msg) const;
    // Only messages of the layout of this name (export --message); throws BadValue when the
    // catalogue has none.
    void ChooseMessage(const std::string& strName);

    // The one layout a CSV export of these kinds and commands shows as columns; null when no
    // selected command has one. Throws SeveralLayouts when the selection has several.
    const Layout* CsvLayout(const Filter& filter) const;
    // ",name1,name2..." for the CSV header, and the cells of one message (empty when absent).
    static std::string CsvHeader(const Layout& layout);
    void AppendCsv(const Layout& layout, const Message& msg, std::string& strLine) const;
    // A JSON object text ending in '}' gains "message", "fields" and, when the message is too
    // short for some fields, "absent".
    void AppendJson(const Message& msg, std::string& strObject) const;

    // A CSV export shows no fields, only the plain columns (a catalogue that was found, not
    // asked for, must not make an export of several layouts fail).
    void ShowNoCsvFields() { m_bNoCsvFields = true; }
    bool ShowsNoCsvFields() const { return m_bNoCsvFields; }
    // Counts a message that is written, for the warnings of Lengths().
    void Written(const Message& msg) const { m_lengths.Count(msg, m_cat.Find(msg)); }
    const LengthTally& Lengths() const { return m_lengths; }

  private:
    const Catalogue& m_cat;
    Conditions m_where;
    std::string m_strMessage;
    bool m_bNoCsvFields = false;
    mutable LengthTally m_lengths;
};

}  // namespace drtool
