// The message catalogue: what the stored bytes of each command number mean. A recording keeps
// every message as the bytes of one of the simulator's structs; the catalogue, a JSON file kept
// beside the recordings, names the struct of each command number and lays out its fields, so
// that drtool can show values instead of hex. docs/CATALOGUE.md describes the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "read/recording.h"

namespace drtool {

// The most bytes a record keeps of a message: no field can lie beyond them.
constexpr uint32_t kMaxStored = 1024;
// The most a catalogue file may hold, and how deep its JSON may nest. The largest catalogue of
// all 65536 commands of every kind is far below the size; the format itself nests 6 deep.
constexpr size_t kMaxCatalogueBytes = 64u << 20;
constexpr int kMaxCatalogueDepth = 32;
// The most fields the elements of a catalogue's tails may make (Layout::SpreadTail): hundreds
// of tails as long as a record, far more than any simulator's catalogue has.
constexpr uint64_t kMaxTailFields = 1u << 18;

// A field's or an enumerator's name as a catalogue may hold it: C identifiers (letters, digits
// and '_', not starting with a digit) joined by '.', each with "[N]" for an array element:
// "pos.alt", "inners[1].dB". Nothing else can reach a terminal, a CSV header or a spreadsheet.
bool IsFieldName(const std::string& strName);
// A message's name: C identifiers joined by "::", as "sim::OwnshipState".
bool IsStructName(const std::string& strName);

enum class Scalar : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Char, Byte };
enum class TextCoding : uint8_t { Gbk, Utf8 };

// One named field of a message, at a fixed place of the stored bytes.
struct Field {
    std::string strName;   // dotted for members of nested structs: "pos.alt"
    uint32_t nOffset = 0;  // from the first stored byte, the command number's first byte
    Scalar scalar = Scalar::U8;
    uint32_t nCount = 0;  // 0: one value; N: an array of N (char[N] is one text, bytes[N] one run)
    bool bBigEndian = false;
    TextCoding coding = TextCoding::Gbk;                   // char[N] only
    std::vector<std::pair<int64_t, std::string>> vecEnum;  // value -> name, sorted by value
    std::optional<double> dScale;                          // shown value = stored value * scale
    std::string strUnit;
    // A bit-field: nBitWidth bits from bit nBitOffset (0 to 7) of the byte at nOffset on, as
    // many bytes as they reach read as one integer in the field's byte order. Its bits count
    // from the least significant bit of a little-endian field and from the most significant
    // of a big-endian one, as compilers for either order place them. nBitWidth 0: no bit-field.
    uint8_t nBitOffset = 0;
    uint8_t nBitWidth = 0;

    uint32_t ElementSize() const {
        static constexpr uint8_t kSizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 1, 1};  // by Scalar
        return kSizes[static_cast<size_t>(scalar)];
    }
    // The bytes the field covers: a bit-field's are the bytes its bits reach.
    uint32_t Size() const {
        if (IsBitField()) return (nBitOffset + nBitWidth + 7u) / 8u;
        return ElementSize() * (nCount == 0 ? 1 : nCount);
    }
    bool IsBitField() const { return nBitWidth != 0; }
    bool IsText() const { return scalar == Scalar::Char; }
    bool IsNumber() const { return scalar != Scalar::Char && scalar != Scalar::Byte; }
    const std::string* EnumName(int64_t nValue) const;
    std::optional<int64_t> EnumValue(const std::string& strName) const;
};

// Elements that follow a message's fixed part, as many as the message holds: a flexible array
// member, or records whose number a field of the fixed part gives.
struct Tail {
    std::string strName;   // "params": element i is "params[i]", its fields "params[i].x"
    uint32_t nOffset = 0;  // the first element's first byte
    uint32_t nElementSize = 0;
    std::string strCount;          // the field that counts the elements; empty: none does
    std::vector<Field> vecFields;  // of one element, offsets from its first byte; one unnamed
                                   // field is the element itself, "data[i]"
};

// The layout of one message: its struct's name and size and the fields in offset order.
struct Layout {
    std::string strName;
    uint32_t nSize = 0;  // of the fixed part, when there is a tail
    std::vector<Field> vecFields;
    std::optional<Tail> tail;
    // The tail's fields of every element there can be, element by element, named and placed
    // as fields of the message: element i's are [i * k, (i + 1) * k) of k fields each.
    std::vector<Field> vecTailFields;
    const Field* FindField(const std::string& strName) const;  // of the tail's too
    // A field of the fixed part that is one integer of whole bytes, as a count or a value that
    // chooses a layout must be; null when there is none of the name.
    const Field* FixedInteger(const std::string& strName) const;
    // Makes vecTailFields from the tail (none when there is no tail).
    void SpreadTail();
    // The most elements the tail can have: as many as a record holds, no more than its count
    // field's type can count.
    uint64_t MostElements() const;
    // The field of vecFields that counts the tail's elements; null when none does.
    const Field* CountField() const {
        return nCountAt < 0 ? nullptr : &vecFields[static_cast<size_t>(nCountAt)];
    }
    int32_t nCountAt = -1;  // SpreadTail's index of the count field in vecFields
};

// The type of a field as the catalogue writes it: "u16", "f64[3]", "char[16]", "bytes[4]".
std::string TypeName(const Field& field);

// What drtool catalogue made a catalogue from, kept in it so that a recording's catalogue can be
// checked against the headers years later.
struct Provenance {
    std::vector<std::pair<std::string, std::string>> vecHeaders;  // the name given, its SHA-256
    std::vector<std::string> vecBindings;                         // "udp-in:0x2001=Name"
    bool bBigEndian = false;                                      // --endian big
    std::vector<std::string> vecBigEndian;                        // --big-endian STRUCT
    std::vector<std::string> vecCounts;                           // --count STRUCT.ARRAY=FIELD
};

class Catalogue {
  public:
    // Reads a catalogue. A fault is an Error naming the source and the JSON path of the fault:
    // "cat.json: $.messages[2].fields[0].type: unknown type 'i128'".
    static Catalogue Parse(const std::string& strText, const std::string& strSource);
    static Catalogue Load(const std::string& strPath);

    // Of a command bound to several layouts, which one a message has: the value of the
    // integer at a fixed place of it, as a PDU's type byte.
    struct When {
        uint32_t nOffset = 0;
        Scalar scalar = Scalar::U8;  // an integer
        bool bBigEndian = false;
        int64_t nValue = 0;
        bool SamePlace(const When& o) const {
            return nOffset == o.nOffset && scalar == o.scalar && bBigEndian == o.bBigEndian;
        }
    };
    // One message, by the command number as stored (-32768 to 32767) and optionally the kind
    // (1 to 5) it is defined for; a definition for the kind wins over one for every kind. A
    // command (and kind) may have several, each with a When of one place and its own value.
    struct Entry {
        int nCommand = 0;
        int nKind = 0;  // 0: every kind
        std::optional<When> when;
        Layout layout;
        std::string strSource;  // the file it was read from; empty when made in memory
    };
    // Throws Error when the command (and kind) is defined already, unless both choose by a
    // value of the same place and their values differ.
    void Add(Entry entry);
    // The messages of another catalogue as well. A command (and kind) that both define is
    // refused, naming both files: which one is right is not for drtool to guess.
    void Merge(const Catalogue& other);

    // The layout of a message: its kind's, or else every kind's, of its command; of a command
    // of several layouts, the one whose value the message holds at their place. Null when the
    // catalogue has none, or the message is too short for the place or holds no value of it.
    const Layout* Find(const Message& msg) const;
    // The one layout of nKind's nCommand; null when it has none or several to choose from.
    const Layout* Find(int nKind, int64_t nCommand) const;
    // Every layout a message of nKind with nCommand may have.
    std::vector<const Layout*> Layouts(int nKind, int64_t nCommand) const;
    const std::vector<Entry>& Entries() const { return m_vecEntries; }
    // The file a layout of this catalogue was read from; empty for one made in memory.
    std::string SourceOf(const Layout& layout) const;
    // The catalogue as JSON text in the documented form.
    std::string ToJson() const;

    // The files read into it, in order; empty for one made in memory.
    const std::vector<std::string>& Sources() const { return m_vecSources; }
    // Where each file's messages were made from, when drtool catalogue made it: by source.
    const std::vector<std::pair<std::string, Provenance>>& Made() const { return m_vecMade; }
    void SetMade(Provenance made) { m_vecMade = {{std::string(), std::move(made)}}; }

  private:
    static int64_t Key(int nKind, int64_t nCommand) {
        return static_cast<int64_t>(nKind) << 16 | (nCommand & 0xFFFF);
    }
    // Why entry cannot join the catalogue's ones of its command and kind; empty when it can.
    std::string Clash(const Entry& entry) const;
    const std::vector<size_t>* Bound(int nKind, int64_t nCommand) const;
    std::vector<Entry> m_vecEntries;
    std::unordered_map<int64_t, std::vector<size_t>> m_mapIndex;  // Key -> into m_vecEntries
    std::vector<std::string> m_vecSources;
    std::vector<std::pair<std::string, Provenance>> m_vecMade;
};

}  // namespace drtool
