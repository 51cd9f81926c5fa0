/*
 * Turns the stored bytes of a message into numbers, text, JSON and CSV, as the fields of a
 * catalogue's layout describe them. Numbers pass through Read, which undoes byte order, bit
 * packing and sign into a Raw; text goes through TextOf. Neither checks the payload's length, so
 * Holds, Present or TailElements has to be asked before a value is read. ResolveField and
 * Conditions keep the addresses of layouts and fields, so the catalogue must stay in place while
 * their results are in use. Decoding joins these parts: it selects messages, settles on one layout
 * for CSV, and adds the decoded fields to a CSV line or a JSON object.
 */
#include "read/decode.h"

#include <algorithm>
#include <boost/locale/encoding.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>

namespace drtool {

namespace {

// One element as stored: the integer or floating value, byte order undone.
struct Raw {
    // One of the three values below counts: d when bReal is set, else n when bSigned is set, else
    // u. Test bReal first, since bSigned stays false for a real.
    bool bSigned = false, bReal = false;
    int64_t n = 0;
    uint64_t u = 0;
    double d = 0;
};

// The value is loaded as a little-endian host sees it and swapped for big-endian data: the bytes
// 01 02 load as 0x0201 and swap to 0x0102, 258. The copies go through memcpy because a payload
// offset need not be aligned. A size other than 1, 2 or 4 reads eight bytes.
uint64_t Bytes(const unsigned char* p, uint32_t nSize, bool bBigEndian) {
    uint64_t u = 0;
    switch (nSize) {
        case 1:
            return p[0];
        case 2: {
            uint16_t n = 0;
            std::memcpy(&n, p, 2);
            return bBigEndian ? __builtin_bswap16(n) : n;
        }
        case 4: {
            uint32_t n = 0;
            std::memcpy(&n, p, 4);
            return bBigEndian ? __builtin_bswap32(n) : n;
        }
        default:
            std::memcpy(&u, p, 8);
            return bBigEndian ? __builtin_bswap64(u) : u;
    }
}

// A bit-field's bits, sign-extended when its type is signed (Field says how they lie).
uint64_t Bits(const Field& field, const unsigned char* p) {
    const uint32_t nBytes = field.Size();
    uint64_t u = 0;
    // Gathers the bytes with the most significant first, whichever way they are stored, so that
    // one shift and one mask serve both orders.
    for (uint32_t i = 0; i < nBytes; ++i) u = u << 8 | p[field.bBigEndian ? i : nBytes - 1 - i];
    // The bit offset counts from the top bit in big-endian data and from the bottom bit otherwise.
    // In two bytes, offset 3 and width 5 mean a shift right by 16 - 3 - 5 = 8 when big-endian, and
    // by 3 when little-endian.
    u >>= field.bBigEndian ? 8 * nBytes - field.nBitOffset - field.nBitWidth : field.nBitOffset;
    // Shifting a 64-bit one by 64 is undefined, so a field of full width leaves before the mask is
    // made. It has no higher bits to fill either.
    if (field.nBitWidth == 64) return u;
    const uint64_t nMask = (uint64_t{1} << field.nBitWidth) - 1;
    u &= nMask;
    // Rests on the order of Scalar's enumerators: the signed integers stand at or before I64, and
    // the other types that a bit-field can have must stay after it.
    const bool bSigned = field.scalar <= Scalar::I64;
    // When the top bit of the field is set, the bits above it are filled with ones. Four bits 1110
    // are 14 unsigned; with the fill they read as -2.
    return bSigned && (u >> (field.nBitWidth - 1)) != 0 ? u | ~nMask : u;
}

// Reads element nIndex of a field, 0 for a single value. The caller must know that the payload
// reaches that far and that the index is below the field's count.
Raw Read(const Field& field, const std::string& strPayload, uint32_t nIndex) {
    const uint32_t nSize = field.ElementSize();
    const auto* p = reinterpret_cast<const unsigned char*>(strPayload.data()) + field.nOffset +
                    static_cast<size_t>(nIndex) * nSize;
    const uint64_t u = field.IsBitField() ? Bits(field, p) : Bytes(p, nSize, field.bBigEndian);
    Raw raw;
    switch (field.scalar) {
        // The cast takes the low bits at the type's own width, so 0xff becomes -1. A signed
        // bit-field was already extended by Bits, and the cast keeps its value.
        case Scalar::I8:
            raw.bSigned = true, raw.n = static_cast<int8_t>(u);
            break;
        case Scalar::I16:
            raw.bSigned = true, raw.n = static_cast<int16_t>(u);
            break;
        case Scalar::I32:
            raw.bSigned = true, raw.n = static_cast<int32_t>(u);
            break;
        case Scalar::I64:
            raw.bSigned = true, raw.n = static_cast<int64_t>(u);
            break;
        // The low 32 bits are taken as the float's own pattern, not converted as a number.
        // Widening to double is exact, so casting raw.d back gives the same float.
        case Scalar::F32: {
            float f = 0;
            const auto n32 = static_cast<uint32_t>(u);
            std::memcpy(&f, &n32, sizeof f);
            raw.bReal = true, raw.d = f;
            break;
        }
        case Scalar::F64:
            std::memcpy(&raw.d, &u, sizeof raw.d);
            raw.bReal = true;
            break;
        default:
            raw.u = u;
            break;
    }
    return raw;
}

// A long double with a 64-bit mantissa, as on x86-64 Linux, holds each int64_t and uint64_t
// exactly. A double would already merge 9007199254740992 and 9007199254740993.
long double Value(const Raw& raw) {
    if (raw.bReal) return raw.d;
    return raw.bSigned ? static_cast<long double>(raw.n) : static_cast<long double>(raw.u);
}

void AppendInteger(const Raw& raw, std::string& strOut) {
    // Room for the longest case, the 20 characters of -9223372036854775808. to_chars writes no
    // terminator, so the end has to come from res.ptr.
    char sz[24];
    const auto res = raw.bSigned ? std::to_chars(sz, sz + sizeof sz, raw.n)
                                 : std::to_chars(sz, sz + sizeof sz, raw.u);
    strOut.append(sz, res.ptr);
}

// The shortest text that reads back as the same double. JSON has no number for NaN and the
// infinities: they are the texts "nan", "inf" and "-inf", CSV's spelling, kept apart.
void AppendReal(double d, bool bJson, std::string& strOut) {
    if (!std::isfinite(d)) {
        const char* sz = std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf";
        if (bJson) {
            strOut += '"';
            strOut += sz;
            strOut += '"';
        } else {
            strOut += sz;
        }
        return;
    }
    char sz[32];
    const auto res = std::to_chars(sz, sz + sizeof sz, d);
    strOut.append(sz, res.ptr);
}

// Writes one element, the first matching form winning: an unscaled float, another real, an enum
// name, a scaled integer, a plain integer. An enum name thus goes before the scale, and a value
// without a name falls through to its number. For CSV the name is written unquoted, and the caller
// quotes the whole cell.
void AppendElement(const Field& field, const std::string& strPayload, uint32_t nIndex, bool bJson,
                   std::string& strOut) {
    const Raw raw = Read(field, strPayload, nIndex);
    // NaN and the infinities are left to AppendReal, which knows how to spell them in JSON. A
    // scaled float goes there too, as its product is a double.
    if (raw.bReal && field.scalar == Scalar::F32 && !field.dScale && std::isfinite(raw.d)) {
        // The shortest text of the float itself: 3600.0012, not the double 3600.001220703125.
        char sz[32];
        const auto res = std::to_chars(sz, sz + sizeof sz, static_cast<float>(raw.d));
        strOut.append(sz, res.ptr);
        return;
    }
    if (raw.bReal) {
        AppendReal(field.dScale ? raw.d * *field.dScale : raw.d, bJson, strOut);
        return;
    }
    if (!field.vecEnum.empty()) {
        // Enum values are looked up as signed 64-bit numbers by what is stored, before a scale. An
        // unsigned value of 2^63 or more turns negative here, and AppendCsvValue converts it the
        // same way.
        const int64_t nValue = raw.bSigned ? raw.n : static_cast<int64_t>(raw.u);
        if (const std::string* pName = field.EnumName(nValue)) {
            if (bJson) {
                AppendJsonString(*pName, strOut);
            } else {
                strOut += *pName;
            }
            return;
        }
    }
    if (field.dScale) {
        AppendReal(static_cast<double>(Value(raw)) * *field.dScale, bJson, strOut);
    } else {
        AppendInteger(raw, strOut);
    }
}

// Two digits for each byte over the field's whole size, zeros at the end included: the bytes 0f a0
// give "0fa0".
void AppendHex(const Field& field, const std::string& strPayload, std::string& strOut) {
    static const char kDigits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < field.Size(); ++i) {
        const auto c = static_cast<unsigned char>(strPayload[field.nOffset + i]);
        strOut += kDigits[c >> 4];
        strOut += kDigits[c & 15];
    }
}

void AppendCsvCell(const std::string& str, std::string& strOut) {
    strOut += CsvCell(str);
}

}  // namespace

// The first path makes the catalogue and the later ones are merged into it in the order given. No
// paths give an empty optional, not an empty catalogue.
std::optional<Catalogue> LoadCatalogues(const std::vector<std::string>& vecPaths) {
    std::optional<Catalogue> cat;
    for (const std::string& strPath : vecPaths) {
        if (!cat) {
            cat = Catalogue::Load(strPath);
        } else {
            cat->Merge(Catalogue::Load(strPath));
        }
    }
    return cat;
}

// Counts a message under its command and layout, and once more by kind when its length does not
// fit. A message without a layout is left out of both tallies.
void LengthTally::Count(const Message& msg, const Layout* pLayout) {
    if (pLayout == nullptr) return;
    Tally& count = m_mapCounts[{msg.nCommand, pLayout}];
    ++count.nMessages;
    const size_t nLength = msg.HostLength();
    // A tail makes a message as long as its elements: only one short of the fixed part is odd.
    if (pLayout->tail ? nLength >= pLayout->nSize : nLength == pLayout->nSize) return;
    // The first message of an odd length sets both bounds, as their starting values mean nothing.
    // nOther tells whether it is the first, so it must be raised after these two lines.
    count.nLeast = count.nOther == 0 ? nLength : std::min(count.nLeast, nLength);
    count.nMost = count.nOther == 0 ? nLength : std::max(count.nMost, nLength);
    ++count.nOther;
    ++m_mapOther[{msg.nKind, msg.nCommand, pLayout}];
}

// Adds up the odd messages of one kind and command over all their layouts. The keys sort by kind,
// command and then layout, so the matching entries lie together; the search starts from a null
// layout, which sorts ahead of real addresses, and the loop stops at the first key of another
// pair.
int64_t LengthTally::Other(int nKind, int64_t nCommand) const {
    int64_t n = 0;
    for (auto it = m_mapOther.lower_bound({nKind, nCommand, nullptr});
         it != m_mapOther.end() && std::get<0>(it->first) == nKind &&
         std::get<1>(it->first) == nCommand;
         ++it) {
        n += it->second;
    }
    return n;
}

int64_t LengthTally::Other(int nKind, int64_t nCommand, const Layout* pLayout) const {
    const auto it = m_mapOther.find({nKind, nCommand, pLayout});
    return it == m_mapOther.end() ? 0 : it->second;
}

// Gives one line for each command and layout that had a message of odd length, and an empty list
// when all fitted. Equal bounds are shown as one number, others as a range such as "96 to 120".
std::vector<std::string> LengthTally::Warnings(const Catalogue& cat) const {
    std::vector<std::string> vec;
    for (const auto& [key, count] : m_mapCounts) {
        if (count.nOther == 0) continue;
        const Layout& layout = *key.second;
        const std::string strSource = cat.SourceOf(layout);
        const std::string strLengths =
            count.nLeast == count.nMost
                ? std::to_string(count.nLeast)
                : std::to_string(count.nLeast) + " to " + std::to_string(count.nMost);
        vec.push_back(
            (strSource.empty() ? "" : strSource + ": ") + FormatCommand(key.first) + " " +
            layout.strName + ": " + std::to_string(count.nOther) + " of " +
            std::to_string(count.nMessages) + " messages are " + strLengths +
            (layout.tail ? " bytes, the layout's fixed part is " : " bytes, the layout is ") +
            std::to_string(layout.nSize) + ": is this the catalogue they were made with?");
    }
    return vec;
}

// The number of tail elements to show: the least of those that fit whole in the message, those the
// layout has fields for, and the stored count if there is one. A layout's tail needs a nonzero
// element size and at least one field, for both are divisors here.
uint32_t TailElements(const Layout& layout, const Message& msg) {
    if (!layout.tail) return 0;
    const Tail& tail = *layout.tail;
    const size_t nLength = msg.HostLength();
    // With a tail at offset 20 and elements of 24 bytes, a message of 100 bytes holds 80 / 24 = 3
    // whole elements; the last 8 bytes are ignored. The comparison comes first because the
    // unsigned subtraction would wrap for a message that ends before the tail.
    const size_t nWhole = nLength > tail.nOffset ? (nLength - tail.nOffset) / tail.nElementSize : 0;
    auto n = static_cast<uint64_t>(
        std::min(nWhole, layout.vecTailFields.size() / tail.vecFields.size()));
    if (const Field* pCount = layout.CountField()) {
        // A message too short to hold its count has no elements, whatever bytes follow the fixed
        // part.
        if (!Holds(*pCount, nLength)) return 0;
        // The count as stored: a scale is for showing it.
        const Raw raw = Read(*pCount, msg.strPayload, 0);
        // A negative count must be caught before the cast below, which would turn -1 into a huge
        // number and let the other limits decide.
        if (raw.bSigned ? raw.n <= 0 : raw.u == 0) return 0;
        n = std::min(n, raw.bSigned ? static_cast<uint64_t>(raw.n) : raw.u);
    }
    return static_cast<uint32_t>(n);
}

// Whether a message really has the field: its bytes are there and, in a tail, its element is among
// those counted. The field is placed by its address, so it must be the layout's own object; a copy
// of a tail field would pass for one of the fixed part.
bool Present(const Layout& layout, const Field& field, const Message& msg) {
    if (!Holds(field, msg)) return false;
    // std::less orders any two pointers, those of other arrays too.
    const Field* pTail = layout.vecTailFields.data();
    const std::less<const Field*> before;
    if (before(&field, pTail) || !before(&field, pTail + layout.vecTailFields.size())) return true;
    // The tail's fields lie element after element. With 3 fields to an element, the field at
    // position 7 belongs to element 2, and so needs a count of at least 3.
    const auto nElement = static_cast<size_t>(&field - pTail) / layout.tail->vecFields.size();
    return nElement < TailElements(layout, msg);
}

namespace {

// The order of the fields matters, and lists of different length differ: giving both ends to
// std::equal keeps it from reading past the shorter one.
bool SameFields(const std::vector<Field>& a, const std::vector<Field>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Field& x, const Field& y) {
        return x.strName == y.strName && x.nOffset == y.nOffset && x.scalar == y.scalar &&
               x.nCount == y.nCount && x.bBigEndian == y.bBigEndian && x.coding == y.coding &&
               x.vecEnum == y.vecEnum && x.dScale == y.dScale && x.nBitOffset == y.nBitOffset &&
               x.nBitWidth == y.nBitWidth;
    });
}

}  // namespace

// Compares what layouts say, not where they are, so the same layout listed under two commands or
// in two catalogues counts as one.
bool SameLayout(const Layout& a, const Layout& b) {
    if (&a == &b) return true;
    // After this check either both have a tail or neither has, which is why testing a.tail is
    // enough before b.tail is read below.
    if (a.tail.has_value() != b.tail.has_value()) return false;
    if (a.tail &&
        (a.tail->strName != b.tail->strName || a.tail->nOffset != b.tail->nOffset ||
         a.tail->nElementSize != b.tail->nElementSize || a.tail->strCount != b.tail->strCount ||
         !SameFields(a.tail->vecFields, b.tail->vecFields))) {
        return false;
    }
    return a.strName == b.strName && a.nSize == b.nSize && SameFields(a.vecFields, b.vecFields);
}

// The scaled value as a double, without regard to enum names. Integers beyond 2^53 may be rounded,
// so Conditions compares unscaled integers by Value instead.
double NumberOf(const Field& field, const std::string& strPayload, uint32_t nIndex) {
    const Raw raw = Read(field, strPayload, nIndex);
    const auto d = static_cast<double>(Value(raw));
    return field.dScale ? d * *field.dScale : d;
}

std::string TextOf(const Field& field, const std::string& strPayload) {
    const char* p = strPayload.data() + field.nOffset;
    // The text ends at the first zero byte or at the field's end, so a text that fills its field
    // needs no terminator.
    const size_t nLen = strnlen(p, field.Size());
    // ASCII bytes mean the same in GBK and UTF-8, so such text needs no conversion. Text declared
    // as UTF-8 is returned unchecked, and AppendJsonString deals with malformed bytes.
    if (field.coding == TextCoding::Utf8 ||
        std::all_of(p, p + nLen, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(p, nLen);
    }
    // Callsigns and names repeat from message to message: each distinct text is converted once.
    // The cache is emptied when full, so memory stays bounded on any recording.
    thread_local std::unordered_map<std::string, std::string> t_mapConverted;
    std::string strStored(p, nLen);
    if (const auto it = t_mapConverted.find(strStored); it != t_mapConverted.end()) {
        return it->second;
    }
    // With skip, bytes that cannot be converted are dropped rather than ending the read with an
    // exception.
    std::string strText =
        boost::locale::conv::to_utf<char>(p, p + nLen, "GBK", boost::locale::conv::skip);
    // Emptied before the insertion, so that the map never holds more than 4096 texts. Results are
    // returned by value, and clearing it leaves earlier ones intact.
    if (t_mapConverted.size() >= 4096) t_mapConverted.clear();
    t_mapConverted.emplace(std::move(strStored), strText);
    return strText;
}

void AppendJsonString(std::string_view str, std::string& strOut) {
    static const char kDigits[] = "0123456789abcdef";
    strOut += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    for (size_t i = 0; i < str.size();) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            // A length of 0 means that no valid sequence starts here. That one byte becomes U+FFFD
            // and the scan resumes at the next, so valid text after a bad byte is kept.
            const size_t nLen = Utf8Length(p + i, str.size() - i);
            if (nLen == 0) {
                strOut += "\\ufffd";
                ++i;
            } else {
                strOut.append(str.data() + i, nLen);
                i += nLen;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c < 0x20) {
            strOut += "\\u00";
            strOut += kDigits[c >> 4];
            strOut += kDigits[c & 15];
        } else {
            strOut += static_cast<char>(c);
        }
        ++i;
    }
    strOut += '"';
}

// A count of 0 marks a single value, written bare; an array of one element still gets its
// brackets. The payload must hold the whole field.
void AppendJsonValue(const Field& field, const std::string& strPayload, std::string& strOut) {
    if (field.scalar == Scalar::Char) {
        AppendJsonString(TextOf(field, strPayload), strOut);
    } else if (field.scalar == Scalar::Byte) {
        strOut += '"';
        AppendHex(field, strPayload, strOut);
        strOut += '"';
    } else if (field.nCount == 0) {
        AppendElement(field, strPayload, 0, true, strOut);
    } else {
        strOut += '[';
        for (uint32_t i = 0; i < field.nCount; ++i) {
            if (i != 0) strOut += ',';
            AppendElement(field, strPayload, i, true, strOut);
        }
        strOut += ']';
    }
}

// Arrays become one cell with blanks between the elements. Numbers and hex digits contain nothing
// that CSV must quote, so they go straight to the line; text and enum names pass through CsvCell.
void AppendCsvValue(const Field& field, const std::string& strPayload, std::string& strOut) {
    if (field.scalar == Scalar::Char) {
        AppendCsvCell(TextOf(field, strPayload), strOut);
    } else if (field.scalar == Scalar::Byte) {
        AppendHex(field, strPayload, strOut);
    } else if (!field.vecEnum.empty() && field.nCount == 0) {
        // Enum names are the catalogue's own text: quoted when they need it.
        const Raw raw = Read(field, strPayload, 0);
        const std::string* pName =
            field.EnumName(raw.bSigned ? raw.n : static_cast<int64_t>(raw.u));
        if (pName != nullptr) {
            AppendCsvCell(*pName, strOut);
        } else {
            AppendElement(field, strPayload, 0, false, strOut);
        }
    } else if (!field.vecEnum.empty()) {
        // The names are gathered first and quoted once as a cell. Quoting them one by one would
        // put quotes in the middle of it.
        std::string strCell;
        for (uint32_t i = 0; i < std::max(field.nCount, 1u); ++i) {
            if (i != 0) strCell += ' ';
            AppendElement(field, strPayload, i, false, strCell);
        }
        AppendCsvCell(strCell, strOut);
    } else {
        // A single value has a count of 0 and still has to be written once.
        for (uint32_t i = 0; i < std::max(field.nCount, 1u); ++i) {
            if (i != 0) strOut += ' ';
            AppendElement(field, strPayload, i, false, strOut);
        }
    }
}

// Finds the field in each layout that has it, for one name may stand in several messages. A layout
// where the reference does not fit is passed over, and its complaint is thrown only when no layout
// is left; of several complaints the last is reported.
ResolvedField ResolveField(const Catalogue& cat, const std::string& strRef, bool bNumber) {
    // An element of an array: "samples[2]". A field may itself end in an index ("grid[1]", a
    // row of a two-dimensional array): the whole name is looked for first.
    std::string strPath = strRef;
    std::optional<uint32_t> nElement;
    if (const size_t nOpen = strRef.rfind('[');
        nOpen != std::string::npos && strRef.back() == ']') {
        int64_t n = 0;
        // For "samples[2]" the bracket is at 7 and the length is 10, so one character from
        // position 8 is parsed. Brackets without a number of 0 or more leave the reference as a
        // plain name.
        if (ParseInt64(strRef.substr(nOpen + 1, strRef.size() - nOpen - 2), n) && n >= 0) {
            // Limited before it is narrowed to 32 bits, so that an index like 4294967298 does not
            // wrap round to 2.
            nElement = static_cast<uint32_t>(std::min<int64_t>(n, kMaxStored));
            strPath.erase(nOpen);
        }
    }
    ResolvedField resolved;
    std::string strProblem;
    for (const Catalogue::Entry& entry : cat.Entries()) {
        const Layout& layout = entry.layout;
        const std::string strPrefix = layout.strName + ".";
        // Takes the name as it is, or with the layout's name before it: "Track.speed" finds
        // "speed" in the layout "Track" alone. The unshortened name goes first, as a field's own
        // name may contain a dot.
        auto find = [&](const std::string& strName) {
            const Field* p = layout.FindField(strName);
            if (p == nullptr && strName.compare(0, strPrefix.size(), strPrefix) == 0) {
                p = layout.FindField(strName.substr(strPrefix.size()));
            }
            return p;
        };
        std::optional<uint32_t> nIndex;
        const Field* pField = find(strRef);
        // The index counts only when the shorter name was needed. A field truly named "grid[1]" is
        // found whole and keeps no index.
        if (pField == nullptr && nElement) {
            pField = find(strPath);
            nIndex = nElement;
        }
        if (pField == nullptr) continue;
        if (nIndex && (pField->nCount == 0 || pField->IsText() || pField->scalar == Scalar::Byte ||
                       *nIndex >= pField->nCount)) {
            strProblem = "'" + strRef + "': " + pField->strName + " of " + layout.strName + " is " +
                         TypeName(*pField) + ", with no such element";
            continue;
        }
        // An array of numbers without an index is refused, since a comparison needs one value.
        // Text passes, being read as a whole, and raw bytes are left for the caller to judge.
        if (!nIndex && pField->nCount != 0 && pField->IsNumber()) {
            strProblem = "'" + strRef + "' is an array (" + TypeName(*pField) +
                         "): name one element, " + pField->strName + "[0]";
            continue;
        }
        if (bNumber && !pField->IsNumber()) {
            strProblem = "'" + strRef + "' is " + TypeName(*pField) + ", not a number";
            continue;
        }
        resolved[&layout] = {pField, nIndex.value_or(0)};
    }
    if (resolved.empty()) {
        throw BadValue(strProblem.empty()
                           ? "no message of the catalogue has a field '" + strRef + "'"
                           : strProblem);
    }
    return resolved;
}

// Splits each text into field, operator and value, and prepares the value once for each layout
// that has the field. An error in one condition throws BadValue.
Conditions::Conditions(const Catalogue& cat, const std::vector<std::string>& vecTexts) {
    static const std::pair<const char*, Op> kOps[] = {{"!=", Op::Ne}, {"<=", Op::Le},
                                                      {">=", Op::Ge}, {"=", Op::Eq},
                                                      {"<", Op::Lt},  {">", Op::Gt}};
    for (const std::string& strText : vecTexts) {
        size_t nAt = std::string::npos, nOpLen = 0;
        Condition cond;
        for (const auto& [szOp, op] : kOps) {
            const size_t n = strText.find(szOp);
            // The earliest operator wins, and at the same place the longer one: "a<=5" has both
            // "<" and "<=" at 1 and is taken as "<=". In "name=a<b" the split is at "=", so the
            // value may itself contain an operator.
            if (n != std::string::npos && (n < nAt || (n == nAt && std::strlen(szOp) > nOpLen))) {
                nAt = n, nOpLen = std::strlen(szOp), cond.op = op;
            }
        }
        if (nAt == std::string::npos) {
            throw BadValue("bad condition '" + strText +
                           "': FIELD OP VALUE, OP one of = != < <= > >=");
        }
        const std::string strField = Trim(strText.substr(0, nAt));
        std::string strValue = Trim(strText.substr(nAt + nOpLen));
        if (strField.empty() || strValue.empty()) {
            throw BadValue("bad condition '" + strText + "': FIELD OP VALUE");
        }
        // The quotes come off after the check for an empty value, so "name=''" is a valid question
        // for an empty text. Blanks inside the quotes are kept.
        if (strValue.size() >= 2 && (strValue.front() == '\'' || strValue.front() == '"') &&
            strValue.back() == strValue.front()) {
            strValue = strValue.substr(1, strValue.size() - 2);
        }
        // Each layout gets its own operand, because the same field name can have another type,
        // scale or set of enum names there. The value must suit all of them, or the condition is
        // refused.
        for (const auto& [pLayout, ref] : ResolveField(cat, strField, false)) {
            Operand operand;
            operand.ref = ref;
            const Field& field = *ref.pField;
            if (field.scalar == Scalar::Byte) {
                throw BadValue("'" + strField +
                               "' is raw bytes: a condition needs a number or text");
            }
            if (field.IsText()) {
                operand.strValue = strValue;
            } else if (const auto nEnum = field.EnumValue(strValue)) {
                // An enum name stands for its stored number. dValue gets the scale as well, since
                // Pass compares a scaled field after scaling it.
                operand.ldValue = static_cast<long double>(*nEnum);
                operand.dValue = field.dScale ? static_cast<double>(*nEnum) * *field.dScale
                                              : static_cast<double>(*nEnum);
            } else {
                char* pEnd = nullptr;
                // Three readings for the three ways Pass compares: ldValue for unscaled integers,
                // dValue for doubles and scaled fields, fValue for unscaled floats. The end
                // pointer must reach the end of the text, so "12abc" is refused.
                operand.ldValue = std::strtold(strValue.c_str(), &pEnd);
                const bool bNumber = pEnd != strValue.c_str() && *pEnd == '\0';
                // Each read on its own, so that each rounds once, as the stored value did.
                operand.dValue = std::strtod(strValue.c_str(), nullptr);
                operand.fValue = std::strtof(strValue.c_str(), nullptr);
                if (!bNumber) {
                    std::string strNames;
                    for (const auto& item : field.vecEnum) strNames += " " + item.second;
                    throw BadValue("'" + strValue + "' is not a number" +
                                   (strNames.empty()
                                        ? std::string()
                                        : " nor a name of " + field.strName + ":" + strNames));
                }
            }
            cond.mapOperands.emplace(pLayout, std::move(operand));
        }
        m_vecConditions.push_back(std::move(cond));
    }
}

namespace {

// IEEE 754's comparisons, except that "= nan" and "!= nan" ask whether the value is NaN.
template <typename T>
bool Compares(T value, T operand, int nOp) {
    // The numbers follow the order of Op, whose value Pass casts to int: equal, not equal, less,
    // less or equal, greater, greater or equal. A change of that order must be made here too. With
    // a NaN operand, 0 holds for a NaN value and 1 for any other.
    if (std::isnan(operand) && nOp <= 1) return (nOp == 0) == std::isnan(value);
    switch (nOp) {
        case 0:
            return value == operand;
        case 1:
            return value != operand;
        case 2:
            return value < operand;
        case 3:
            return value <= operand;
        case 4:
            return value > operand;
        default:
            return value >= operand;
    }
}

}  // namespace

// All conditions must hold, so with none each message passes. A layout without the field fails,
// and so does a null one: it is no key of the map, and is therefore gone before pLayout is
// dereferenced.
bool Conditions::Pass(const Layout* pLayout, const Message& msg) const {
    for (const Condition& cond : m_vecConditions) {
        const auto it = cond.mapOperands.find(pLayout);
        if (it == cond.mapOperands.end()) return false;
        const Operand& operand = it->second;
        const Field& field = *operand.ref.pField;
        // A field that the message lacks fails the condition, even for "!=": there is no value to
        // differ.
        if (!Present(*pLayout, field, msg)) return false;
        const int nOp = static_cast<int>(cond.op);
        bool bHolds = false;
        if (field.IsText()) {
            // compare gives a negative, zero or positive number, and setting it against 0 turns
            // the order of the texts into the operator's answer. The order is by bytes, so
            // capitals come before small letters.
            const int nOrder = TextOf(field, msg.strPayload).compare(operand.strValue);
            bHolds = Compares(nOrder, 0, nOp);
        } else {
            const Raw raw = Read(field, msg.strPayload, operand.ref.nIndex);
            // The scale is asked about before the type, as a scaled float is compared as a double
            // too. The product is the one AppendElement prints, so a value copied from the output
            // matches with "=".
            if (field.dScale) {
                bHolds =
                    Compares(static_cast<double>(Value(raw)) * *field.dScale, operand.dValue, nOp);
            } else if (field.scalar == Scalar::F32) {
                // Compared as floats, "= 3600.0012" finds the float shown by that text. Its
                // double, 3600.001220703125, would not equal 3600.0012 read as a double.
                bHolds = Compares(static_cast<float>(raw.d), operand.fValue, nOp);
            } else if (field.scalar == Scalar::F64) {
                bHolds = Compares(raw.d, operand.dValue, nOp);
            } else {
                bHolds = Compares(Value(raw), operand.ldValue, nOp);
            }
        }
        if (!bHolds) return false;
    }
    return true;
}

// The conditions are resolved here, once, into addresses within cat, which has to outlive this
// object. A bad condition throws BadValue from the constructor.
Decoding::Decoding(const Catalogue& cat, const std::vector<std::string>& vecWhere)
    : m_cat(cat), m_where(cat, vecWhere) {}

bool Decoding::Wants(const Message& msg) const {
    // Without a selection the message is not even looked up, and those the catalogue does not know
    // are wanted too. Once a name or a condition is set, a message without a layout is refused.
    if (m_where.Empty() && m_strMessage.empty()) return true;
    const Layout* pLayout = m_cat.Find(msg);
    if (!m_strMessage.empty() && (pLayout == nullptr || pLayout->strName != m_strMessage)) {
        return false;
    }
    return m_where.Empty() || m_where.Pass(pLayout, msg);
}

// Checks the name before keeping it. An unknown one throws with the names there are and leaves the
// earlier choice as it was.
void Decoding::ChooseMessage(const std::string& strName) {
    std::string strNames;
    for (const Catalogue::Entry& entry : m_cat.Entries()) {
        if (entry.layout.strName == strName) {
            m_strMessage = strName;
            return;
        }
        strNames += (strNames.empty() ? "" : ", ") + entry.layout.strName;
    }
    throw BadValue("no message " + strName + " in the catalogue" +
                   (strNames.empty() ? std::string() : ": " + strNames));
}

// The one layout whose fields make the CSV columns, or null when the fields are off or no entry is
// selected. Conditions play no part in the choice: only the message name, the commands and the
// kinds narrow it.
const Layout* Decoding::CsvLayout(const Filter& filter) const {
    if (m_bNoCsvFields) return nullptr;
    // The distinct layouts that the chosen kinds and commands can meet.
    std::vector<const Layout*> vecLayouts;
    std::set<int64_t> setCommands;
    std::string strList;
    bool bByValue = false;
    for (const Catalogue::Entry& entry : m_cat.Entries()) {
        if (!m_strMessage.empty() && entry.layout.strName != m_strMessage) continue;
        if (!filter.setCommands.empty() && filter.setCommands.count(entry.nCommand) == 0) continue;
        // An entry of kind 0 is tied to no kind, so the filter on kinds does not exclude it.
        if (entry.nKind != 0 && !filter.setKinds.empty() && filter.setKinds.count(entry.nKind) == 0)
            continue;
        setCommands.insert(entry.nCommand);
        bByValue = bByValue || entry.when.has_value();
        strList += (strList.empty() ? "" : ", ") +
                   (entry.nKind != 0 ? std::string(Kind(entry.nKind).szName) + ":" : "") +
                   FormatCommand(entry.nCommand) + " " + entry.layout.strName;
        // Entries with equal layouts add just one, and the first in the catalogue's order stands
        // for them. AppendCsv compares by SameLayout, so messages of the others still fill its
        // columns.
        if (std::none_of(vecLayouts.begin(), vecLayouts.end(),
                         [&](const Layout* p) { return SameLayout(*p, entry.layout); })) {
            vecLayouts.push_back(&entry.layout);
        }
    }
    if (vecLayouts.size() <= 1) return vecLayouts.empty() ? nullptr : vecLayouts.front();
    // The reason given tells what parts the layouts, tested in this order: more than one command;
    // one command with an entry that depends on a value; and otherwise the kinds.
    throw SeveralLayouts("CSV shows the fields of one layout, and the selected commands have " +
                             std::to_string(vecLayouts.size()) + " (" + strList + ")",
                         setCommands.size() != 1 ? SeveralLayouts::Parted::Commands
                         : bByValue              ? SeveralLayouts::Parted::Values
                                                 : SeveralLayouts::Parted::Kinds);
}

// Each column brings its own comma in front, so the result is added to a header that already has
// columns. The order, fixed fields and then the tail's, must stay the same as in AppendCsv.
std::string Decoding::CsvHeader(const Layout& layout) {
    std::string str;
    for (const Field& field : layout.vecFields) {
        str += ',';
        AppendCsvCell(field.strName, str);
    }
    // A tail's field is one column of every element's value: "params[].x".
    if (layout.tail) {
        for (const Field& field : layout.tail->vecFields) {
            str += ',';
            AppendCsvCell(
                layout.tail->strName + "[]" + (field.strName.empty() ? "" : "." + field.strName),
                str);
        }
    }
    return str;
}

void Decoding::AppendCsv(const Layout& layout, const Message& msg, std::string& strLine) const {
    // A command of another layout, or none, has no values in these columns.
    const Layout* pLayout = m_cat.Find(msg);
    const bool bThis = pLayout != nullptr && SameLayout(*pLayout, layout);
    for (const Field& field : layout.vecFields) {
        // The comma is written whether or not there is a value, which keeps the later columns
        // under their headings.
        strLine += ',';
        if (bThis && Holds(field, msg)) {
            AppendCsvValue(field, msg.strPayload, strLine);
        }
    }
    if (!layout.tail) return;
    // The elements' values of a tail's field, parted by blanks as an array's are.
    const size_t nFields = layout.tail->vecFields.size();
    // Zero elements for another layout also keep the loop below from touching pLayout, which may
    // be null then.
    const uint32_t nElements = bThis ? TailElements(*pLayout, msg) : 0;
    for (size_t f = 0; f < nFields; ++f) {
        strLine += ',';
        std::string strCell;
        for (uint32_t i = 0; i < nElements; ++i) {
            if (i != 0) strCell += ' ';
            // Walks one field across the elements: with 3 fields, field 1 of element 2 is at 2 * 3
            // + 1 = 7. No Holds is needed, as TailElements counts whole elements only.
            const Field& element = pLayout->vecTailFields[i * nFields + f];
            if (element.IsText()) {
                strCell += TextOf(element, msg.strPayload);
            } else if (element.scalar == Scalar::Byte) {
                AppendHex(element, msg.strPayload, strCell);
            } else {
                for (uint32_t n = 0; n < std::max(element.nCount, 1u); ++n) {
                    if (n != 0) strCell += ' ';
                    AppendElement(element, msg.strPayload, n, false, strCell);
                }
            }
        }
        const Field& field = layout.tail->vecFields[f];
        // Texts and enum names are quoted once for the whole cell, when it needs it.
        if (field.IsText() || !field.vecEnum.empty()) {
            AppendCsvCell(strCell, strLine);
        } else {
            strLine += strCell;
        }
    }
}

// Reopens a finished object by taking off its last brace, adds members and closes it again:
// {"n":1} becomes {"n":1,"message":"Track","fields":{...}}. The object must already have a member,
// for the addition starts with a comma. Without a layout, or when the text does not end in a
// brace, it stays unchanged.
void Decoding::AppendJson(const Message& msg, std::string& strObject) const {
    const Layout* pLayout = m_cat.Find(msg);
    if (pLayout == nullptr || strObject.empty() || strObject.back() != '}') return;
    strObject.pop_back();
    strObject += ",\"message\":";
    AppendJsonString(pLayout->strName, strObject);
    strObject += ",\"fields\":{";
    bool bFirst = true;
    size_t nAbsent = 0;
    for (const Field& field : pLayout->vecFields) {
        if (!Holds(field, msg)) {
            // Fields that a short message does not reach are left out of "fields" and named under
            // "absent" below, so that a reader can tell them from a zero.
            ++nAbsent;
            continue;
        }
        if (!bFirst) strObject += ',';
        bFirst = false;
        AppendJsonString(field.strName, strObject);
        strObject += ':';
        AppendJsonValue(field, msg.strPayload, strObject);
    }
    // The number of single fields in the elements present. They are written flat, each under its
    // own name, after the fixed ones; tail elements that are not there are not listed as absent.
    const size_t nTail =
        TailElements(*pLayout, msg) * (pLayout->tail ? pLayout->tail->vecFields.size() : 0);
    for (size_t i = 0; i < nTail; ++i) {
        const Field& field = pLayout->vecTailFields[i];
        if (!bFirst) strObject += ',';
        bFirst = false;
        AppendJsonString(field.strName, strObject);
        strObject += ':';
        AppendJsonValue(field, msg.strPayload, strObject);
    }
    strObject += '}';
    if (nAbsent != 0) {
        strObject += ",\"absent\":[";
        bFirst = true;
        for (const Field& field : pLayout->vecFields) {
            if (Holds(field, msg)) continue;
            if (!bFirst) strObject += ',';
            bFirst = false;
            AppendJsonString(field.strName, strObject);
        }
        strObject += ']';
    }
    // Puts back the brace taken off at the start; the one before "absent" closed just the fields.
    strObject += '}';
}

}  // namespace drtool
