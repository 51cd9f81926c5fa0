/*
 * Builds the Lua script with which Wireshark decodes drtool's captures, by joining fixed Lua text
 * with tables generated from the kinds and, if one is given, a catalogue. DissectorScript lays the
 * parts down in the order Lua needs them: the port table, the helper functions, the layouts with
 * their bindings to commands, then the dissectors. Script appends each layout to the same string
 * and remembers the filter names it has used, while DissectorName turns catalogue names into names
 * fit for a filter. A name, scale or choosing value that the script cannot carry throws Error, so
 * the caller gets a whole script or none.
 */
#include "write/dissector.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "read/decode.h"
#include "write/pcap.h"

namespace drtool {

namespace {

bool IsIdentifier(const std::string& str) {
    // The casts matter: the cctype functions are undefined for a negative char, which a byte above
    // 0x7F can be.
    if (str.empty() || std::isdigit(static_cast<unsigned char>(str[0])) != 0) return false;
    for (char c : str) {
        if (c != '_' && std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// A Lua text literal that holds the bytes as they are: everything but plain printable ASCII is
// written as a decimal escape, so no byte of a catalogue can end the literal or the line.
std::string LuaString(const std::string& str) {
    std::string strOut = "\"";
    for (char c : str) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
            strOut += c;
        } else {
            char sz[8];
            // The escape has three digits even for small values, because Lua reads up to three. A
            // newline before the text 5 becomes \0105, byte 10 and then "5"; written as \105 it
            // would be the letter i.
            std::snprintf(sz, sizeof sz, "\\%03u", u);
            strOut += sz;
        }
    }
    return strOut + "\"";
}

// A scale as Lua reads it back to the same double.
std::string LuaNumber(double d) {
    char sz[32];
    // Seventeen significant digits bring any finite double back exactly: 0.1 is written
    // 0.10000000000000001. Infinity and NaN have no Lua literal, so AddField refuses them before
    // they get here.
    std::snprintf(sz, sizeof sz, "%.17g", d);
    return sz;
}

// Wireshark's type of a field, by Scalar (the order of its enumerators).
const char* ProtoFieldType(Scalar scalar) {
    // Indexed without a check, so a Scalar that is added or moved must be added or moved here and
    // in Reader's table too.
    static const char* const kTypes[] = {"int8",   "int16",  "int32", "int64",  "uint8",  "uint16",
                                         "uint32", "uint64", "float", "double", "string", "bytes"};
    return kTypes[static_cast<size_t>(scalar)];
}

// How the script's number() reads a scaled value, by Scalar.
const char* Reader(Scalar scalar) {
    // Wireshark's int() and uint() take at most four bytes, so the 64-bit scalars have readers of
    // their own, whose results number() turns into Lua numbers. "f" matches no test in number()
    // and falls through to float(), which takes four or eight bytes. Text and bytes have no
    // reader.
    static const char* const kReaders[] = {"i", "i",   "i", "i64", "u", "u",
                                           "u", "u64", "f", "f",   "",  ""};
    return kReaders[static_cast<size_t>(scalar)];
}

// True for signed integers only; floats count as unsigned here. It decides the sign extension of
// bit-fields, int or uint for their Wireshark type, and whether negative enum values are kept.
bool IsSigned(Scalar scalar) {
    return scalar == Scalar::I8 || scalar == Scalar::I16 || scalar == Scalar::I32 ||
           scalar == Scalar::I64;
}

// {[value] = "NAME", ...}: the first name of each value, as export shows it. Lua's numbers are
// doubles, so values beyond 2^53 keep their numbers only; so do negative values of an unsigned
// field, which it cannot hold.
std::string ValueNames(const Field& field) {
    std::string strOut = "{";
    std::set<int64_t> setDone;
    for (const auto& [nValue, strName] : field.vecEnum) {
        // Lua leaves open which of two equal keys in a table constructor wins, so a repeated value
        // is dropped here: 1 = "A" followed by 1 = "B" writes only "A".
        if (!setDone.insert(nValue).second) continue;
        // 2^53 itself still passes; 2^53 + 1 would round to it as a double and take its name.
        if (nValue > (int64_t{1} << 53) || nValue < -(int64_t{1} << 53)) continue;
        if (nValue < 0 && !IsSigned(field.scalar)) continue;
        // Lua accepts the comma after the last pair, so the end needs no special case.
        strOut += "[" + std::to_string(nValue) + "] = " + LuaString(strName) + ", ";
    }
    return strOut + "}";
}

// Ends inside the open table kinds. DissectorScript writes the rows and the first character of
// kFields closes it, so nothing but rows may come between the two.
const char kHead[] =
    R"lua(-- drtool's captures in Wireshark: the messages that "drtool export --format pcap" writes,
-- decoded. Made by drtool dissector; load it with
--   wireshark -X lua_script:drtool.lua RECORDING.pcap
-- or copy it into Wireshark's personal Lua plugins folder (Help > About > Folders).
--
-- Each message is one UDP packet; its destination port tells the kind, the IPv4
-- identification holds its command number, and the payload is the host's message.

local drtool = Proto("drtool", "drtool recorded message")

local kinds = {
)lua";

// Has to come before the generated layouts, which call item() and fill the local table layouts.
// bitfield() extends a sign by moving the value to the top of 64 bits and back with an arithmetic
// shift: the signed three bits 110 go up by 61 and return as -2. A width of 64 skips the mask,
// since all bits are wanted.
const char kFields[] = R"lua(}

local f_kind = ProtoField.string("drtool.kind", "Kind")
local f_command = ProtoField.uint16("drtool.command", "Command", base.HEX)
local f_length = ProtoField.uint16("drtool.length", "Length", base.DEC)
local f_message = ProtoField.string("drtool.message", "Message")
local fields = { f_kind, f_command, f_length, f_message }
local ip_id = Field.new("ip.id")

-- The layouts by kind * 65536 + command (kind 0: every kind), each a list of items
-- { field, offset, size, how, reader or encoding, scale, big-endian, bits }. how: "n" read by
-- Wireshark, "s" a scaled number, "t" a text in the encoding given, "b" a bit-field whose mask
-- is wider than Wireshark takes. bits, for "b" and a scaled bit-field: { shift, width, signed }, its bits
-- above the lowest of the size bytes read as one integer (a bit-field that Wireshark reads
-- itself has its mask in the field).
local layouts = {}
local function item(layout, field, offset, size, how, arg, scale, big, bits)
    fields[#fields + 1] = field
    layout[#layout + 1] = { field, offset, size, how, arg, scale, big, bits }
end

-- A bit-field's value, a UInt64 or, signed, an Int64.
local function bitfield(r, big, bits)
    local shift, width, signed = bits[1], bits[2], bits[3]
    local v = (big and r:uint64() or r:le_uint64()):rshift(shift)
    if width < 64 then v = v:band(UInt64(1):lshift(width) - 1) end
    if not signed then return v end
    return Int64(v:lower(), v:higher()):lshift(64 - width):arshift(64 - width)
end

local function number(r, reader, big, bits)
    if bits ~= nil then return bitfield(r, big, bits):tonumber() end
    if reader == "i" then
        if big then return r:int() else return r:le_int() end
    elseif reader == "u" then
        if big then return r:uint() else return r:le_uint() end
    elseif reader == "i64" then
        if big then return r:int64():tonumber() else return r:le_int64():tonumber() end
    elseif reader == "u64" then
        if big then return r:uint64():tonumber() else return r:le_uint64():tonumber() end
    end
    if big then return r:float() else return r:le_float() end
end

)lua";

// Has to come last: drtool.fields takes the list once each item has added its field. A layout of
// the packet's own kind is preferred to one of kind 0, and there is no second lookup when its
// choose finds no match; the packet then shows kind, command and length only. For a tail at offset
// 10 with elements of 12 bytes, a message of 50 bytes holds floor(40 / 12) = 3, and a count field
// of 2 lowers that to 2. The UDP length of 8 is the bare header, hence an empty message.
const char kTail[] = R"lua(
drtool.fields = fields

-- The items of a layout or of a tail's element from the byte base on. A message shorter than
-- its layout shows the fields it holds in full.
local function add_items(t, tvb, items, base, len)
    for _, it in ipairs(items) do
        local offset, size = base + it[2], it[3]
        if offset + size <= len then
            local r = tvb:range(offset, size)
            if it[4] == "n" then
                if it[7] then t:add(it[1], r) else t:add_le(it[1], r) end
            elseif it[4] == "s" then
                t:add(it[1], r, number(r, it[5], it[7], it[8]) * it[6])
            elseif it[4] == "b" then
                t:add(it[1], r, bitfield(r, it[7], it[8]))
            else
                -- Wireshark decodes the text and ends it at its first zero byte.
                t:add_packet_field(it[1], r, it[5])
            end
        end
    end
end

local function dissect(tvb, len, kind, pinfo, tree)
    local id = ip_id()
    local command = id and id.value or 0
    local info = string.format("%s 0x%04X", kind[2], command)
    pinfo.cols.protocol = "drtool"
    local t
    if len > 0 then t = tree:add(drtool, tvb:range(0, len)) else t = tree:add(drtool) end
    t:add(f_kind, kind[2])
    t:add(f_command, command)
    t:add(f_length, len)
    local layout = layouts[kind[1] * 65536 + command] or layouts[command]
    -- A command of several layouts: the one of the value the message holds at their place.
    if layout ~= nil and layout.choose ~= nil then
        local c = layout.choose
        if c[1] + c[2] <= len then
            layout = layout.by[number(tvb:range(c[1], c[2]), c[3], c[4])]
        else
            layout = nil
        end
    end
    if layout ~= nil then
        t:add(f_message, layout.name)
        info = info .. " " .. layout.name
        add_items(t, tvb, layout, 0, len)
        local tail = layout.tail
        if tail ~= nil then
            -- As many whole elements as the message holds, no more than its count says.
            local n = 0
            if len > tail.offset then n = math.floor((len - tail.offset) / tail.size) end
            if n > tail.most then n = tail.most end
            local c = tail.count
            if c ~= nil then
                if c[1] + c[2] <= len then
                    n = math.min(n, number(tvb:range(c[1], c[2]), c[3], c[4]))
                else
                    n = 0
                end
            end
            for i = 0, n - 1 do
                local base = tail.offset + i * tail.size
                local e = t:add(tvb:range(base, tail.size), string.format("%s[%d]", tail.name, i))
                add_items(e, tvb, tail, base, len)
            end
        end
    end
    t:append_text(", " .. info)
    pinfo.cols.info = info .. string.format(" (%d bytes)", len)
end

function drtool.dissector(tvb, pinfo, tree)
    local kind = kinds[pinfo.dst_port]
    local len = tvb:len()
    if kind == nil or len == 0 then return 0 end
    dissect(tvb, len, kind, pinfo, tree)
    return len
end

-- UDP hands no empty payload to a port's dissector: a message of no bytes is shown after
-- the rest of the packet.
local udp_dstport = Field.new("udp.dstport")
local udp_length = Field.new("udp.length")
local empty = Proto("drtool_empty", "drtool message of no bytes")
function empty.dissector(tvb, pinfo, tree)
    local length, port = udp_length(), udp_dstport()
    if length == nil or port == nil or length.value ~= 8 then return end
    local kind = kinds[port.value]
    if kind ~= nil then dissect(nil, 0, kind, pinfo, tree) end
end
register_postdissector(empty)

local udp_port = DissectorTable.get("udp.port")
for port, _ in pairs(kinds) do udp_port:add(port, drtool) end
)lua";

// Appends layouts to a string it does not own. DissectorScript adds its bindings to the same
// string between the calls, so the text comes out in call order, and the string must outlive this
// object.
class Script {
  public:
    explicit Script(std::string& strOut) : m_strOut(strOut) {}

    // One layout's items, once for all the commands it is bound to.
    void AddLayout(const Layout& layout, const std::string& strLayoutName) {
        // Each layout sits in a do block of its own, which ends the scope of l and t. Without it a
        // large catalogue would pass Lua's limit of 200 local variables in a function.
        m_strOut += "do\n    local l = { name = " + LuaString(layout.strName) + " }\n";
        for (const Field& field : layout.vecFields) AddField(field, strLayoutName, "l", "");
        // The most elements a tail can have is the number of its fields over all elements divided
        // by the fields of one: 24 over 3 writes most = 8. The division needs a tail with at least
        // one field.
        if (const std::optional<Tail>& tail = layout.tail) {
            // The elements' fields once, each shown under its element.
            m_strOut += "    local t = { name = " + LuaString(tail->strName) +
                        ", offset = " + std::to_string(tail->nOffset) +
                        ", size = " + std::to_string(tail->nElementSize) + ", most = " +
                        std::to_string(layout.vecTailFields.size() / tail->vecFields.size());
            // Without a count field the script goes by the message's length alone, up to most.
            if (const Field* pCount = layout.CountField()) {
                m_strOut += ", count = { " + std::to_string(pCount->nOffset) + ", " +
                            std::to_string(pCount->ElementSize()) + ", " +
                            LuaString(Reader(pCount->scalar)) + ", " +
                            (pCount->bBigEndian ? "true" : "false") + " }";
            }
            m_strOut += " }\n";
            // A copy, since the name is rewritten, and the label is made before that. Field x of
            // tail pts is filtered as pts.x and labelled pts[].x; a field without a name takes the
            // tail's name alone. Offsets stay relative to the element, because add_items adds each
            // element's base.
            for (Field field : tail->vecFields) {
                const std::string strLabel =
                    tail->strName + "[]" + (field.strName.empty() ? "" : "." + field.strName);
                field.strName = tail->strName + (field.strName.empty() ? "" : "." + field.strName);
                AddField(field, strLayoutName, "t", strLabel);
            }
            m_strOut += "    l.tail = t\n";
        }
        // The key is the converted name, the same one DissectorScript uses when it binds commands.
        m_strOut += "    layouts_of[" + LuaString(strLayoutName) + "] = l\nend\n";
    }

  private:
    // strLabel: the label of the field, when not its name.
    void AddField(const Field& field, const std::string& strLayoutName, const char* szTable,
                  const std::string& strLabel) {
        const std::string strName = DissectorName(field.strName);
        if (strName.empty()) {
            throw Error("layout " + strLayoutName + ": field '" + field.strName +
                        "' is no name of identifiers ('a.b', 'c[2].d')");
        }
        // Such a scale would be written as inf or nan, which Lua takes for the name of a variable.
        if (field.dScale && !std::isfinite(*field.dScale)) {
            throw Error("layout " + strLayoutName + ": field " + field.strName +
                        " has a scale that is no finite number");
        }
        const std::string strUnit = field.strUnit.empty() ? "" : " [" + field.strUnit + "]";
        const std::string& strShown = strLabel.empty() ? field.strName : strLabel;
        // A field that is no array, a text or raw bytes becomes one item over its whole size.
        if (field.nCount == 0 || field.IsText() || !field.IsNumber()) {
            AddItem(field, strName, strShown + strUnit, field.nOffset, field.Size(), strLayoutName,
                    szTable);
            return;
        }
        // An array gets an item for each element, as a filter name cannot hold brackets. Three
        // uint16 named v at offset 4 become v_0, v_1 and v_2 at 4, 6 and 8, labelled v[0] to v[2].
        for (uint32_t i = 0; i < field.nCount; ++i) {
            AddItem(field, strName + "_" + std::to_string(i),
                    strShown + "[" + std::to_string(i) + "]" + strUnit,
                    field.nOffset + i * field.ElementSize(), field.ElementSize(), strLayoutName,
                    szTable);
        }
    }

    // Writes one item() call: the Wireshark field to register and the way add_items shall read it.
    // The order of the cases counts. A scaled bit-field must be caught as scaled, with its bits
    // passed along, before the bit-field case sees it.
    void AddItem(const Field& field, const std::string& strName, const std::string& strLabel,
                 uint32_t nOffset, uint32_t nSize, const std::string& strLayoutName,
                 const char* szTable) {
        const std::string strAbbrev = "drtool." + strLayoutName + "." + strName;
        // The set spans all layouts of the script. Within one layout, an array a and a separate
        // field a_0 would clash here, because the array's first element is named a_0 too.
        if (!m_setAbbrevs.insert(strAbbrev).second) {
            throw Error("two fields would both be " + strAbbrev + " in Wireshark");
        }
        const std::string strAbbr = LuaString(strAbbrev), strText = LuaString(strLabel);
        std::string strField, strHow = "\"n\"", strArg = "nil", strScale = "nil", strBits;
        // A bit-field's bits above the lowest of the bytes it covers, read as one integer.
        const uint32_t nShift = !field.IsBitField() ? 0
                                : field.bBigEndian
                                    ? 8 * field.Size() - field.nBitOffset - field.nBitWidth
                                    : field.nBitOffset;
        // Width 64 is a case of its own because shifting a 64-bit value by 64 is undefined. For a
        // big-endian field of two bytes with bit offset 4 and width 3, nShift is 16 - 4 - 3 = 9
        // and the mask 0xE00; little-endian, they are 4 and 0x70.
        const uint64_t nMask =
            (field.nBitWidth == 64 ? ~uint64_t{0} : (uint64_t{1} << field.nBitWidth) - 1) << nShift;
        // A bit-field that fills its bytes needs no mask, and Wireshark reads it as a plain
        // integer whatever its width.
        const bool bAllBits = nShift == 0 && field.nBitWidth == 8 * field.Size();
        if (field.IsBitField()) {
            strBits = ", { " + std::to_string(nShift) + ", " + std::to_string(field.nBitWidth) +
                      (IsSigned(field.scalar) ? ", true }" : ", false }");
        }
        // Enum names win over a scale, as in export.
        if (field.dScale && field.IsNumber() && field.vecEnum.empty()) {
            // The script does the multiplication and hands Wireshark the result along with the raw
            // bytes, hence a double whatever the scalar: raw 25 with scale 0.5 shows 12.5.
            strField = "ProtoField.double(" + strAbbr + ", " + strText + ")";
            strHow = "\"s\"";
            strArg = LuaString(Reader(field.scalar));
            strScale = LuaNumber(*field.dScale);
        } else if (field.IsBitField()) {
            // Wireshark masks and shifts it itself, as its own dissectors' bit-fields, when the
            // mask fits the 32 bits its Lua takes of one (4.0 cuts a wider mask to them).
            static const char* const kBits[] = {"8", "16", "24", "32", "64", "64", "64", "64"};
            // The test is on the shifted mask, not the width: four bits at shift 30 give
            // 0x3C0000000, which is past 32 bits, so even this narrow field goes to the script's
            // bitfield().
            const bool bMasked = !bAllBits && nMask <= 0xFFFFFFFFu;
            // The nil keeps the place of the value names, since the mask comes after them. Sizes
            // of five bytes and up use the 64-bit type.
            strField = std::string("ProtoField.") + (IsSigned(field.scalar) ? "int" : "uint") +
                       kBits[field.Size() - 1] + "(" + strAbbr + ", " + strText + ", base.DEC, " +
                       (field.vecEnum.empty() ? "nil" : ValueNames(field)) +
                       (bMasked ? ", " + std::to_string(nMask) : std::string()) + ")";
            if (!bMasked && !bAllBits) strHow = "\"b\"";
        } else if (field.IsText()) {
            strField = "ProtoField.string(" + strAbbr + ", " + strText + ")";
            strHow = "\"t\"";
            // Written bare because it is a constant of Wireshark's Lua, while the readers are
            // quoted strings. Each coding other than Utf8 is read as GB18030.
            strArg = field.coding == TextCoding::Utf8 ? "ENC_UTF_8" : "ENC_GB18030";
        } else if (field.scalar == Scalar::F32 || field.scalar == Scalar::F64 ||
                   field.scalar == Scalar::Byte) {
            strField = std::string("ProtoField.") + ProtoFieldType(field.scalar) + "(" + strAbbr +
                       ", " + strText + ")";
        } else {
            strField = std::string("ProtoField.") + ProtoFieldType(field.scalar) + "(" + strAbbr +
                       ", " + strText + ", base.DEC" +
                       (field.vecEnum.empty() ? "" : ", " + ValueNames(field)) + ")";
        }
        // The arguments must keep the order of item() in kFields. Unused ones are written as nil
        // so that later ones stay in place; only the bits, being last, may be left out.
        m_strOut += std::string("    item(") + szTable + ", " + strField + ", " +
                    std::to_string(nOffset) + ", " + std::to_string(nSize) + ", " + strHow + ", " +
                    strArg + ", " + strScale + ", " + (field.bBigEndian ? "true" : "false") +
                    strBits + ")\n";
    }

    std::string& m_strOut;
    // Full filter names, "drtool." included, of all items written so far.
    std::set<std::string> m_setAbbrevs;
};

}  // namespace

// Turns "ns::Name" into "ns.Name" and "c[2].d" into "c_2.d". An empty result means the name does
// not fit, and the callers in this file make an Error of it.
std::string DissectorName(const std::string& strName) {
    std::string strDotted;
    for (size_t i = 0; i < strName.size(); ++i) {
        // Near the end compare() takes only the characters that are left, so this cannot read past
        // the name. A single colon is copied and then refused by IsIdentifier.
        if (strName.compare(i, 2, "::") == 0) {
            strDotted += '.';
            ++i;
        } else {
            strDotted += strName[i];
        }
    }
    std::string strOut;
    size_t nStart = 0;
    for (;;) {
        const size_t nDot = strDotted.find('.', nStart);
        // For the last part nDot is npos; the count is then still huge and substr stops at the end
        // of the string.
        std::string strPart = strDotted.substr(nStart, nDot - nStart);
        // "c[2][1]" -> "c_2_1".
        const size_t nBracket = strPart.find('[');
        std::string strIdent = strPart.substr(0, nBracket);
        // Also refuses empty parts, such as those of "a..b" or of a name that ends in a dot.
        if (!IsIdentifier(strIdent)) return "";
        for (size_t n = nBracket; n != std::string::npos && n < strPart.size();) {
            const size_t nClose = strPart.find(']', n);
            // Each round must start at a bracket and find at least one character before the
            // closing one, so "c[2]x" and "c[]" are refused.
            if (strPart[n] != '[' || nClose == std::string::npos || nClose == n + 1) return "";
            const std::string strIndex = strPart.substr(n + 1, nClose - n - 1);
            for (char c : strIndex) {
                if (std::isdigit(static_cast<unsigned char>(c)) == 0) return "";
            }
            strIdent += "_" + strIndex;
            n = nClose + 1;
        }
        strOut += (strOut.empty() ? "" : ".") + strIdent;
        if (nDot == std::string::npos) break;
        nStart = nDot + 1;
    }
    return strOut;
}

// Takes a null catalogue too: layouts then stays empty, and packets show their kind, command and
// length only.
std::string DissectorScript(const Catalogue* pCat) {
    std::string strOut = kHead;
    for (const KindInfo& kind : Kinds()) {
        // The row is keyed by destination port. dissect() reads its two entries as kind[1], for
        // the layout key, and kind[2], the name it shows.
        strOut += "    [" + std::to_string(PcapPort(kind.nCode)) + "] = { " +
                  std::to_string(kind.nCode) + ", " + LuaString(kind.szName) + " },\n";
    }
    strOut += kFields;
    if (pCat == nullptr) return strOut + kTail;

    strOut += "local layouts_of = {}\n";
    Script script(strOut);
    // One set of fields per layout name: the same struct bound to several commands shares it.
    std::map<std::string, const Layout*> mapDone;
    for (const Catalogue::Entry& entry : pCat->Entries()) {
        const Layout& layout = entry.layout;
        // Of several catalogues, the faults name the file.
        const std::string strIn = entry.strSource.empty() ? "" : entry.strSource + ": ";
        const std::string strName = DissectorName(layout.strName);
        if (strName.empty()) {
            throw Error(strIn + "message name '" + layout.strName +
                        "' is no identifier nor a namespace's (ns::Name)");
        }
        // The key is the converted name, so "a::B" and "a.B" meet here. emplace leaves an existing
        // entry alone, so the comparison below is with the first layout of that name.
        const auto [it, bNew] = mapDone.emplace(strName, &layout);
        if (bNew) {
            try {
                // Caught and thrown again only to put the catalogue's source before the message,
                // which Script does not know.
                script.AddLayout(layout, strName);
            } catch (const Error& e) {
                throw Error(strIn + e.what());
            }
        } else if (!SameLayout(*it->second, layout)) {
            throw Error(strIn + "two different layouts would both be drtool." + strName +
                        " in Wireshark: " + it->second->strName + " and " + layout.strName);
        }
        // The same sum as in the script's lookup: kind 2 with command 0x0105 gives 131072 + 261 =
        // 131333. Kind 0 leaves the bare command, which the script tries second.
        const std::string strKey =
            std::to_string(static_cast<int64_t>(entry.nKind) * 65536 + (entry.nCommand & 0xFFFF));
        if (const std::optional<Catalogue::When>& when = entry.when) {
            // Lua's numbers are doubles: a value beyond 2^53 could stand for another.
            if (when->nValue > (int64_t{1} << 53) || when->nValue < -(int64_t{1} << 53)) {
                throw Error(strIn + "layout " + layout.strName + " is chosen by the value " +
                            std::to_string(when->nValue) +
                            ", more than Wireshark's Lua tells apart");
            }
            // A throwaway field, made only to ask the size of this scalar.
            Field field;
            field.scalar = when->scalar;
            // The "or" keeps a table that an earlier entry of the same key has made. The place to
            // read the value from is therefore the first entry's, and later ones add only their
            // own value below.
            strOut += "layouts[" + strKey + "] = layouts[" + strKey + "] or { choose = { " +
                      std::to_string(when->nOffset) + ", " + std::to_string(field.ElementSize()) +
                      ", " + LuaString(Reader(when->scalar)) + ", " +
                      (when->bBigEndian ? "true" : "false") + " }, by = {} }\n";
            strOut += "layouts[" + strKey + "].by[" + std::to_string(when->nValue) +
                      "] = layouts_of[" + LuaString(strName) + "]\n";
        } else {
            // Lua assigns tables by reference, so all commands bound to one layout share its
            // items.
            strOut += "layouts[" + strKey + "] = layouts_of[" + LuaString(strName) + "]\n";
        }
    }
    return strOut + kTail;
}

}  // namespace drtool
