// drtool export --format pcap and drtool dissector, read by Wireshark's own tshark: for every
// message, tshark's time, kind, command, length and every decoded field must equal what drtool's
// own decoded export says of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "all_types_fixture.h"
#include "catalogue/from_headers.h"
#include "decoded_messages.h"
#include "exported_fixture.h"
#include "read/decode.h"
#include "write/dissector.h"
#include "write/pcap.h"
#include "written_fixture.h"

using json = nlohmann::json;
using namespace drtest;

namespace {

const int64_t kDate = 20261222;

// A layout of every kind of field the dissector reads, with big-endian numbers and scales that
// headers cannot give, bound to every kind; a sparse one for short messages; and one bound to
// udp-in only, which wins over the first there.
const char kHandCatalogue[] = R"([
  {"command": "0x3101", "name": "Probe", "size": 64, "fields": [
    {"name": "nCommand", "offset": 0, "type": "u16"},
    {"name": "nBig", "offset": 4, "type": "i32", "endian": "big"},
    {"name": "dScaled", "offset": 8, "type": "i16", "scale": 0.01, "unit": "m"},
    {"name": "fBig", "offset": 10, "type": "f32", "endian": "big"},
    {"name": "dBig", "offset": 14, "type": "f64", "endian": "big"},
    {"name": "mode", "offset": 22, "type": "u8", "enum": {"IDLE": 0, "RUN": 1, "ALSO_RUN": 1}},
    {"name": "arr", "offset": 23, "type": "u16[3]", "endian": "big"},
    {"name": "pos.alt", "offset": 29, "type": "f32", "scale": 2},
    {"name": "inners[1].v", "offset": 33, "type": "i8"},
    {"name": "szUtf", "offset": 34, "type": "char[8]", "encoding": "utf-8"},
    {"name": "szGbk", "offset": 42, "type": "char[8]"},
    {"name": "raw", "offset": 50, "type": "bytes[4]"},
    {"name": "u64Big", "offset": 54, "type": "u64", "endian": "big", "scale": 0.5},
    {"name": "tail", "offset": 62, "type": "i16"}]},
  {"command": "0x3102", "name": "Sparse", "size": 100, "fields": [
    {"name": "nCommand", "offset": 0, "type": "u16"},
    {"name": "a", "offset": 4, "type": "u32"},
    {"name": "b", "offset": 8, "type": "f64"},
    {"name": "c", "offset": 60, "type": "char[8]"},
    {"name": "d", "offset": 90, "type": "u32"}]},
  {"command": "0x3101", "kind": "udp-in", "name": "ProbeIn", "size": 6, "fields": [
    {"name": "nCommand", "offset": 0, "type": "u16"},
    {"name": "n", "offset": 2, "type": "i32", "endian": "big"}]},
  {"command": "0x3103", "name": "Bits", "size": 24, "fields": [
    {"name": "nCommand", "offset": 0, "type": "u16"},
    {"name": "lo", "offset": 2, "type": "u8", "bit_width": 4},
    {"name": "hi", "offset": 2, "type": "u8", "bit_offset": 4, "bit_width": 4, "enum": {"SIX": 6}},
    {"name": "sbe", "offset": 3, "type": "i16", "endian": "big", "bit_offset": 3, "bit_width": 9},
    {"name": "wide", "offset": 5, "type": "u64", "bit_offset": 4, "bit_width": 33},
    {"name": "swide", "offset": 10, "type": "i64", "endian": "big", "bit_offset": 1,
     "bit_width": 40},
    {"name": "scaled", "offset": 16, "type": "i32", "bit_offset": 2, "bit_width": 12,
     "scale": 0.5},
    {"name": "all", "offset": 18, "type": "u32", "endian": "big", "bit_width": 24},
    {"name": "full", "offset": 16, "type": "u64", "bit_width": 64}]}
])";

void PutBig(std::string& str, size_t nAt, uint64_t n, size_t nBytes) {
    for (size_t i = 0; i < nBytes; ++i) {
        str[nAt + i] = static_cast<char>(n >> (8 * (nBytes - 1 - i)));
    }
}
template <typename T>
void Put(std::string& str, size_t nAt, const T& value) {
    std::memcpy(&str[nAt], &value, sizeof value);
}

std::string Probe(uint16_t nCommand, int nSeed) {
    std::string str(64, '\0');
    Put(str, 0, nCommand);
    PutBig(str, 4, static_cast<uint32_t>(-1000000 - nSeed), 4);
    Put(str, 8, static_cast<int16_t>(-12345 + nSeed));
    const float f = 3.14159f * static_cast<float>(nSeed + 1);
    uint32_t nF = 0;
    std::memcpy(&nF, &f, 4);
    PutBig(str, 10, nF, 4);
    const double d = -2.718281828459045e10 / (nSeed + 1);
    uint64_t nD = 0;
    std::memcpy(&nD, &d, 8);
    PutBig(str, 14, nD, 8);
    str[22] = static_cast<char>(nSeed % 3);  // 2 has no name
    for (int i = 0; i < 3; ++i) PutBig(str, 23 + 2 * i, 65535 - 1000 * i - nSeed, 2);
    Put(str, 29, 1234.5678f + static_cast<float>(nSeed));
    str[33] = static_cast<char>(-7 - nSeed);
    std::memcpy(&str[34], "\xC3\xA9t\xC3\xA9\0X", 8);        // "été" in UTF-8, then not text
    std::memcpy(&str[42], "\xB1\xB1\xBE\xA9\0\xB1\xB1", 7);  // "北京" in GBK, then not text
    for (int i = 0; i < 4; ++i) str[50 + i] = static_cast<char>(0xF0 + i + nSeed);
    PutBig(str, 54, 0xFEDCBA9876543210ULL >> nSeed, 8);
    Put(str, 62, static_cast<int16_t>(-2 - nSeed));
    return str;
}

// As the recorder stores a message: the host's bytes and the 32 behind them in its buffer,
// here 0xEE so that a capture that took them along would show them.
std::string Stored(const std::string& strHost) {
    return (strHost + std::string(32, '\xEE')).substr(0, 1024);
}

// The header's structs and the hand-written layouts in one catalogue file.
std::string WriteCatalogue(const testsupport::TempDir& dir) {
    drtool::HeaderOptions options;
    options.vecHeaders = {DECODED_HEADER};
    const drtool::Catalogue cat =
        drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("0x2001=AllTypes"),
                                               drtool::ParseBinding("0x2002=PackedTypes"),
                                               drtool::ParseBinding("tcp-out:0x2003=PackedTwo")});
    json all = json::parse(cat.ToJson());
    // Linux's IPv4 and TCP headers, whose bit-fields Wireshark masks out as drtool reads them.
    const std::string strNet = dir.file("net.h");
    std::ofstream(strNet) << "#include <linux/ip.h>\n#include <linux/tcp.h>\n";
    options.vecHeaders = {strNet};
    const drtool::Catalogue net = drtool::CatalogueFromHeaders(
        options, {drtool::ParseBinding("0xB845=iphdr"), drtool::ParseBinding("0x901F=tcphdr")});
    const json netJson = json::parse(net.ToJson());
    for (const json& message : netJson["messages"]) all["messages"].push_back(message);
    for (const json& message : json::parse(kHandCatalogue)) all["messages"].push_back(message);
    const std::string strPath = dir.file("cat.json");
    std::ofstream(strPath) << all.dump(1);
    return strPath;
}

// One recording of the layouts above at chosen stamps, full, short and long, of every kind.
std::string WriteRecording(const testsupport::TempDir& dir, const std::string& strName,
                           int64_t nFirstMs) {
    const std::string strPath = dir.file(strName);
    drtest::WrittenRecording rec(strPath, 41, 7, kDate, 36000000, 36600000);
    int64_t nAt = nFirstMs;
    for (int i = 0; i < 4; ++i) {
        const AllTypes m = FilledAllTypes(i);
        rec.Add(1 + i % 5, nAt += 7,
                Stored(std::string(reinterpret_cast<const char*>(&m), sizeof m)));
        rec.Add(1 + (i + 2) % 5, nAt += 1, Stored(Probe(0x3101, i)));
    }
    // Cut in the middle of inners[1]: the fields before it and nothing of it or after it.
    const AllTypes cut = FilledAllTypes(5);
    rec.Add(2, nAt += 1,
            Stored(std::string(reinterpret_cast<const char*>(&cut),
                               offsetof(AllTypes, inners) + sizeof(Inner) + 3)));
    PackedTypes packed{};
    packed.nCommand = 0x2002, packed.dValue = 6.02214076e23, packed.nCount = -5;
    packed.inner = {3, -0.5}, packed.u64 = 42;
    std::memcpy(packed.szText, "packed", 7);
    rec.Add(4, nAt += 3,
            Stored(std::string(reinterpret_cast<const char*>(&packed), sizeof packed)));
    PackedTwo two{};
    two.nCommand = 0x2003, two.nByte = 9, two.i64 = -77, two.f32 = 0.1f;
    const std::string strTwo(reinterpret_cast<const char*>(&two), sizeof two);
    rec.Add(3, nAt += 1, Stored(strTwo));  // tcp-out: the layout is bound there
    rec.Add(2, nAt, Stored(strTwo));       // udp-in: no layout, same millisecond
    std::string strIn(6, '\0');
    Put(strIn, 0, uint16_t{0x3101});
    PutBig(strIn, 2, 0x80000001u, 4);
    rec.Add(2, nAt += 1000, Stored(strIn));  // udp-in's own layout wins
    // Sparse held to its first three fields: b ends at 16, c begins at 60.
    std::string strSparse(100, '\x11');
    Put(strSparse, 0, uint16_t{0x3102});
    Put(strSparse, 8, 0.1 + 0.2);
    std::memcpy(&strSparse[60], "seven\0\0\0", 8);
    rec.Add(5, nAt += 2, Stored(strSparse.substr(0, 16)));
    rec.Add(5, nAt += 1, Stored(strSparse));
    rec.Add(5, nAt += 1, Stored(strSparse + std::string(30, 'x')));  // longer than its layout
    // Bit-fields: the IPv4 and TCP headers, the second a SYN-ACK, and bits of every width.
    rec.Add(2, nAt += 1,
            Stored(std::string("\x45\xB8\x00\x54\x12\x34\x40\x00\x40\x06\0\0"
                               "\xC0\xA8\x00\x01\xC0\xA8\x00\x02",
                               20)));
    for (const char* sz : {"\x83\xC5", "\x50\x12"}) {
        rec.Add(2, nAt += 1,
                Stored(std::string("\x1F\x90\x00\x50\0\0\0\x01\0\0\0\x02", 12) + sz +
                       std::string("\xFF\xFF\0\0\0\0", 6)));
    }
    for (int nSeed = 0; nSeed < 3; ++nSeed) {
        std::string strBits(24, '\0');
        for (size_t i = 2; i < strBits.size(); ++i) {
            strBits[i] = static_cast<char>((i * 37 + static_cast<size_t>(nSeed) * 101) & 0xFF);
        }
        Put(strBits, 0, uint16_t{0x3103});
        rec.Add(1 + nSeed, nAt += 1, Stored(strBits));
    }
    // No message bytes at all, and one stored at the full 1024, which is taken whole.
    rec.Add(1, nAt += 5, Stored(""));
    rec.Add(1, nAt += 1, Stored(Probe(0x3101, 9) + std::string(1000, 'z')));
    // A command no layout has; a negative one.
    rec.Add(4, nAt += 1, Stored("\xFF\xFF" + std::string(10, 'n')));
    return strPath;
}

// The Wireshark name of a catalogue field name, by the documented rule: an index in brackets
// becomes an underscore and the index, "pos[2]" is "pos_2". (By hand: std::regex floods the
// sanitizer build with -Wmaybe-uninitialized.)
std::string Abbrev(const std::string& strMessage, const std::string& strField) {
    std::string strName;
    for (size_t i = 0; i < strField.size(); ++i) {
        const size_t nClose = strField[i] == '[' ? strField.find(']', i) : std::string::npos;
        if (nClose != std::string::npos && nClose > i + 1 &&
            strField.find_first_not_of("0123456789", i + 1) == nClose) {
            strName += '_' + strField.substr(i + 1, nClose - i - 1);
            i = nClose;
        } else {
            strName += strField[i];
        }
    }
    return "drtool." + strMessage + "." + strName;
}

// A value as tshark -T fields writes it: integers in decimal, doubles with 15 significant
// digits and floats with 6 (Wireshark's DBL_DIG and FLT_DIG), texts as they are, bytes in hex.
std::string AsTshark(const drtool::Field& field, const json& value) {
    char sz[64];
    if (value.is_string()) {
        if (const auto n = field.EnumValue(value.get<std::string>()); n && field.IsNumber()) {
            return std::to_string(*n);
        }
        return value.get<std::string>();
    }
    if (value.is_number_float() || (field.dScale && field.vecEnum.empty())) {
        const double d = value.get<double>();
        if (field.scalar == drtool::Scalar::F32 && !field.dScale) {
            std::snprintf(sz, sizeof sz, "%.6g", static_cast<double>(static_cast<float>(d)));
        } else {
            std::snprintf(sz, sizeof sz, "%.15g", d);
        }
        return sz;
    }
    return value.dump();
}

struct Compared {
    size_t nMessages = 0, nFields = 0;
};

// tshark's reading of the capture against the export's decoded lines, message by message.
// vecHosts: the source address each line's host must have (timeline), or empty.
Compared Compare(const std::string& strPcap, const std::string& strLua,
                 const std::string& strCatalogue, const std::vector<json>& vecLines,
                 const std::map<std::string, std::string>& mapHostAddress = {}) {
    const drtool::Catalogue cat = drtool::Catalogue::Load(strCatalogue);
    // Every field of every layout is asked for, so that one tshark shows and export does not
    // is caught as well.
    std::vector<std::string> vecColumns = {"frame.time_epoch", "ip.src",        "drtool.kind",
                                           "drtool.command",   "drtool.length", "drtool.message"};
    std::map<std::string, std::pair<const drtool::Field*, std::string>> mapField;  // by column
    for (const auto& entry : cat.Entries()) {
        for (const drtool::Field& field : entry.layout.vecFields) {
            const std::string strAbbrev = Abbrev(entry.layout.strName, field.strName);
            const bool bElements = field.nCount != 0 && field.IsNumber();
            for (uint32_t i = 0; i < (bElements ? field.nCount : 1); ++i) {
                const std::string strColumn =
                    bElements ? strAbbrev + "_" + std::to_string(i) : strAbbrev;
                if (mapField.emplace(strColumn, std::make_pair(&field, entry.layout.strName))
                        .second) {
                    vecColumns.push_back(strColumn);
                }
            }
        }
    }
    std::vector<std::string> vecArgs = {
        "-n", "-r", strPcap, "-X", "lua_script:" + strLua, "-T", "fields", "-E", "separator=/t"};
    for (const std::string& str : vecColumns) vecArgs.insert(vecArgs.end(), {"-e", str});
    const ToolRun run = RunProgram("tshark", vecArgs);
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    // A script that fails to load leaves tshark running without it, with a word on stderr.
    EXPECT_EQ(run.strErr.find("Lua"), std::string::npos) << run.strErr;
    const std::vector<std::string> vecPackets = Lines(run.strOut);
    EXPECT_EQ(vecPackets.size(), vecLines.size());
    Compared compared;
    for (size_t i = 0; i < std::min(vecPackets.size(), vecLines.size()); ++i) {
        std::vector<std::string> vecCells = Split(vecPackets[i], '\t');
        vecCells.resize(vecColumns.size());
        const json& line = vecLines[i];
        SCOPED_TRACE("message " + std::to_string(i) + ": " + line.dump().substr(0, 300));
        // The local stamp read as UTC, to the millisecond.
        const int64_t nAt = drtool::LocalMs(line.at("date"), line.at("time_ms"));
        char sz[64];
        std::snprintf(sz, sizeof sz, "%lld.%03lld000000", static_cast<long long>(nAt / 1000),
                      static_cast<long long>(nAt % 1000));
        EXPECT_EQ(vecCells[0], sz);
        if (!mapHostAddress.empty()) {
            EXPECT_EQ(vecCells[1], mapHostAddress.at(line.at("host").get<std::string>()));
        } else {
            EXPECT_EQ(vecCells[1], "127.0.0.1");
        }
        EXPECT_EQ(vecCells[2], line.at("kind_name"));
        EXPECT_EQ(drtool::Lower(vecCells[3]), drtool::Lower(line.at("command_hex")));
        // The host's message: the stored bytes less the 32 the recorder adds, below 1024.
        const size_t nStored = line.at("payload").get<std::string>().size() / 2;
        EXPECT_EQ(vecCells[4], std::to_string(nStored < 1024 ? nStored - 32 : nStored));
        EXPECT_EQ(vecCells[5], line.value("message", ""));
        const json fields = line.value("fields", json::object());
        for (size_t c = 6; c < vecColumns.size(); ++c) {
            const auto& [pField, strMessage] = mapField.at(vecColumns[c]);
            std::string strExpected;
            if (strMessage == line.value("message", "") && fields.contains(pField->strName)) {
                const json& value = fields.at(pField->strName);
                if (pField->scalar == drtool::Scalar::Byte) {
                    strExpected = value.get<std::string>();
                } else if (value.is_array()) {
                    const std::string strColumn = vecColumns[c];
                    const size_t nIndex = std::stoul(strColumn.substr(strColumn.rfind('_') + 1));
                    strExpected = AsTshark(*pField, value.at(nIndex));
                } else {
                    strExpected = AsTshark(*pField, value);
                }
                ++compared.nFields;
            }
            EXPECT_EQ(drtool::Lower(vecCells[c]), drtool::Lower(strExpected)) << vecColumns[c];
        }
        ++compared.nMessages;
    }
    return compared;
}

std::vector<json> JsonLines(const std::string& strText) {
    std::vector<json> vec;
    for (const std::string& str : Lines(strText)) vec.push_back(json::parse(str));
    return vec;
}

class Pcap : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_pDir = new testsupport::TempDir("drtool-pcap");
        s_strCatalogue = WriteCatalogue(*s_pDir);
        s_strFile = WriteRecording(*s_pDir, "41-7-1.db", 36000000);
        s_strLua = s_pDir->file("drtool.lua");
        const ToolRun run = RunTool({"dissector", "--catalogue", s_strCatalogue, "-o", s_strLua});
        ASSERT_EQ(run.nExit, 0) << run.strErr;
    }
    static void TearDownTestSuite() { delete s_pDir; }

    static testsupport::TempDir* s_pDir;
    static std::string s_strCatalogue, s_strFile, s_strLua;
};
testsupport::TempDir* Pcap::s_pDir = nullptr;
std::string Pcap::s_strCatalogue, Pcap::s_strFile, Pcap::s_strLua;

TEST_F(Pcap, TsharkDecodesEveryMessageAsTheExportDoes) {
    // The filters choose the same messages for either format.
    const std::vector<std::vector<std::string>> vecFilters = {
        {},
        {"--kinds", "udp-in,udp-view"},
        {"--command", "0x3101", "--from", "+0.010"},
        {"--where", "nCommand = 0x3101", "--until", "+0.030"},
    };
    for (const auto& vecFilter : vecFilters) {
        SCOPED_TRACE(testing::PrintToString(vecFilter));
        const std::string strPcap = s_pDir->file("out.pcap");
        std::vector<std::string> vecPcap = {"export",   s_strFile, "--catalogue", s_strCatalogue,
                                            "--format", "pcap",    "-o",          strPcap};
        std::vector<std::string> vecJson = {"export",       s_strFile,  "--catalogue",
                                            s_strCatalogue, "--format", "jsonl"};
        vecPcap.insert(vecPcap.end(), vecFilter.begin(), vecFilter.end());
        vecJson.insert(vecJson.end(), vecFilter.begin(), vecFilter.end());
        const ToolRun pcap = RunTool(vecPcap), lines = RunTool(vecJson);
        ASSERT_EQ(pcap.nExit, 0) << pcap.strErr;
        ASSERT_EQ(lines.nExit, 0) << lines.strErr;
        const std::vector<json> vecLines = JsonLines(lines.strOut);
        ASSERT_FALSE(vecLines.empty());
        const Compared compared = Compare(strPcap, s_strLua, s_strCatalogue, vecLines);
        EXPECT_EQ(compared.nMessages, vecLines.size());
        if (vecFilter.empty()) {
            // Every message of the recording, and fields of every layout among them.
            EXPECT_EQ(vecLines.size(), 25u);
            EXPECT_GT(compared.nFields, 150u);
        }
    }
}

TEST_F(Pcap, TimelineHostsAreSourceAddressesInTheirOrder) {
    testsupport::TempDir dir("drtool-pcap-hosts");
    // The same training on a second host, 2 ms later.
    const std::string strOther = WriteRecording(dir, "41-7-2.db", 36000002);
    const std::string strPcap = dir.file("timeline.pcap");
    const std::vector<std::string> vecFiles = {"XD=" + s_strFile, "DD=" + strOther};
    std::vector<std::string> vecPcap = {"timeline"}, vecJson = {"timeline"};
    for (const auto& str : vecFiles) vecPcap.push_back(str), vecJson.push_back(str);
    vecPcap.insert(vecPcap.end(),
                   {"--catalogue", s_strCatalogue, "--format", "pcap", "-o", strPcap});
    vecJson.insert(vecJson.end(), {"--catalogue", s_strCatalogue, "--format", "jsonl"});
    const ToolRun pcap = RunTool(vecPcap), lines = RunTool(vecJson);
    ASSERT_EQ(pcap.nExit, 0) << pcap.strErr;
    ASSERT_EQ(lines.nExit, 0) << lines.strErr;
    const std::vector<json> vecLines = JsonLines(lines.strOut);
    EXPECT_EQ(vecLines.size(), 50u);
    const Compared compared = Compare(strPcap, s_strLua, s_strCatalogue, vecLines,
                                      {{"XD", "127.0.0.1"}, {"DD", "127.0.0.2"}});
    EXPECT_EQ(compared.nMessages, vecLines.size());
}

TEST_F(Pcap, WithoutACatalogueKindCommandAndLengthAreShown) {
    const std::string strPcap = s_pDir->file("plain.pcap"), strLua = s_pDir->file("plain.lua");
    ASSERT_EQ(RunTool({"export", s_strFile, "--format", "pcap", "-o", strPcap}).nExit, 0);
    // The dissector takes no recording, so it looks for no catalogue beside one, and says that
    // it has none.
    const ToolRun plain = RunTool({"dissector", "-o", strLua});
    ASSERT_EQ(plain.nExit, 0);
    EXPECT_EQ(Lines(plain.strErr).front(),
              "drtool: note: no catalogue (--catalogue or DRTOOL_CATALOGUE): the dissector shows "
              "each message's kind, command and length only");
    const ToolRun lines = RunTool({"export", s_strFile, "--format", "jsonl"});
    ASSERT_EQ(lines.nExit, 0);
    // An empty catalogue file: no layout, so no message shows a field.
    const std::string strEmpty = s_pDir->file("empty.json");
    std::ofstream(strEmpty) << R"({"messages": []})";
    EXPECT_EQ(Compare(strPcap, strLua, strEmpty, JsonLines(lines.strOut)).nMessages, 25u);
}

TEST(PcapNames, CatalogueNamesBecomeWiresharkNamesOrAreRefused) {
    const struct {
        const char* szName;
        const char* szExpected;  // "" refused
    } kCases[] = {
        {"pos.alt", "pos.alt"},
        {"inners[1].dB", "inners_1.dB"},
        {"grid[1][2]", "grid_1_2"},
        {"ns::Name", "ns.Name"},
        {"_x9", "_x9"},
        {"", ""},
        {"9lives", ""},
        {"a..b", ""},
        {"a.", ""},
        {"a[]", ""},
        {"a[1", ""},
        {"a[x]", ""},
        {"a]1[", ""},
        {"a b", ""},
        {"a\"b", ""},
        {"a-b", ""},
        {"x\");os.exit(3)--", ""},
        {"\xE5\x90\x8D", ""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(drtool::DissectorName(c.szName), c.szExpected) << c.szName;
    }
}

// A catalogue's texts go into the script only as escaped literals; names that are no
// identifiers are refused before anything is written.
TEST(PcapNames, AHostileCatalogueCannotInjectLua) {
    testsupport::TempDir dir("drtool-pcap-hostile");
    // A unit with quotes, brackets and backslashes; enum names are identifiers, or refused (below)
    // when the catalogue is read.
    const std::string strEvil = "E\"]] \\ os.exit(3) --[[ '";
    json cat = {{"messages",
                 {{{"command", "0x0100"},
                   {"name", "Evil"},
                   {"size", 4},
                   {"fields",
                    {{{"name", "nCommand"}, {"offset", 0}, {"type", "u16"}},
                     {{"name", "state"},
                      {"offset", 2},
                      {"type", "u8"},
                      {"unit", strEvil},
                      {"enum", {{"EVIL_7", 7}, {"ALSO_7", 7}, {"NUL_END", 8}}}}}}}}}};
    const std::string strCat = dir.file("evil.json"), strLua = dir.file("evil.lua");
    std::ofstream(strCat) << cat.dump();
    const ToolRun made = RunTool({"dissector", "--catalogue", strCat, "-o", strLua});
    ASSERT_EQ(made.nExit, 0) << made.strErr;

    const std::string strDb = dir.file("41-7-3.db"), strPcap = dir.file("evil.pcap");
    {
        drtest::WrittenRecording rec(strDb, 41, 7, kDate, 36000000, 36600000);
        rec.Add(2, 36000001, Stored(std::string("\x00\x01\x07\x00", 4)));
        rec.Add(2, 36000002, Stored(std::string("\x00\x01\x08\x00", 4)));
    }
    ASSERT_EQ(RunTool({"export", strDb, "--format", "pcap", "-o", strPcap}).nExit, 0);
    const ToolRun run = RunProgram(
        "tshark", {"-n", "-r", strPcap, "-X", "lua_script:" + strLua, "-V", "-Y", "drtool"});
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strErr.find("Lua"), std::string::npos) << run.strErr;
    // The names are shown as the catalogue gives them, not run; of two names of one value, the
    // one export shows. Wireshark shows a label up to its line break.
    const ToolRun lines = RunTool({"export", strDb, "--catalogue", strCat, "--format", "jsonl"});
    ASSERT_EQ(lines.nExit, 0) << lines.strErr;
    const std::string strShown = JsonLines(lines.strOut).at(0).at("fields").at("state");
    EXPECT_NE(run.strOut.find("state [" + strEvil.substr(0, strEvil.find('\n'))), std::string::npos)
        << run.strOut;
    EXPECT_NE(run.strOut.find(": " + strShown.substr(0, strShown.find('\n')) + " (7)"),
              std::string::npos)
        << strShown << "\n"
        << run.strOut;

    // A field, message or enum name that is no identifier, or a unit with line ends or control
    // bytes, is refused, and no script is written.
    const std::string strEvilName = "E\"]] \\\n os.exit(3) --[[ \r\t\x01 '";
    struct Bad {
        std::string strField, strMessage, strEnum, strUnit;
    };
    for (const Bad& b : std::vector<Bad>{
             {"x\"); os.exit(3) --", "Evil", "EVIL_7", "m"},
             {"ok", "Evil\"); os.exit(3) --", "EVIL_7", "m"},
             {"a\nb", "Evil", "EVIL_7", "m"},
             {"ok", "Evil", strEvilName, "m"},
             {"ok", "Evil", std::string("NUL\0END", 7), "m"},
             {"ok", "Evil", "EVIL_7", strEvilName},
         }) {
        const std::string& strField = b.strField;
        const std::string& strMessage = b.strMessage;
        json bad = cat;
        bad["messages"][0]["fields"][1]["name"] = strField;
        bad["messages"][0]["fields"][1]["unit"] = b.strUnit;
        bad["messages"][0]["fields"][1]["enum"] = {{b.strEnum, 7}};
        bad["messages"][0]["name"] = strMessage;
        const std::string strBad = dir.file("bad.json"), strOut = dir.file("bad.lua");
        std::ofstream(strBad) << bad.dump();
        const ToolRun refused = RunTool({"dissector", "--catalogue", strBad, "-o", strOut});
        EXPECT_EQ(refused.nExit, 1) << strField << strMessage;
        EXPECT_EQ(refused.strErr.rfind("drtool: ", 0), 0u) << refused.strErr;
        EXPECT_FALSE(std::ifstream(strOut).good());
    }
}

TEST(PcapNames, TwoLayoutsThatWouldShareAWiresharkNameAreRefused) {
    testsupport::TempDir dir("drtool-pcap-clash");
    const std::string strCat = dir.file("clash.json");
    // "a[1]" and "a_1" are one Wireshark name; so are two different layouts called "M".
    for (const char* szCatalogue :
         {R"({"messages": [{"command": 1, "name": "M", "size": 4, "fields": [
              {"name": "a[1]", "offset": 0, "type": "u8"},
              {"name": "a_1", "offset": 1, "type": "u8"}]}]})",
          R"({"messages": [{"command": 1, "name": "M", "size": 4, "fields": [
              {"name": "a", "offset": 0, "type": "u8"}]},
             {"command": 2, "name": "M", "size": 4, "fields": [
              {"name": "a", "offset": 0, "type": "u16"}]}]})"}) {
        std::ofstream(strCat) << szCatalogue;
        const ToolRun run = RunTool({"dissector", "--catalogue", strCat});
        EXPECT_EQ(run.nExit, 1) << run.strOut;
        EXPECT_NE(run.strErr.find("drtool.M"), std::string::npos) << run.strErr;
    }
    // One struct bound to two commands is one layout: its fields are declared once, for both.
    const drtool::Catalogue same = drtool::Catalogue::Parse(
        R"({"messages": [{"command": 1, "name": "M", "size": 4, "fields": [
              {"name": "a", "offset": 0, "type": "u16"}]},
             {"command": 2, "name": "M", "size": 4, "fields": [
              {"name": "a", "offset": 0, "type": "u16"}]}]})",
        "same.json");
    const std::string strScript = drtool::DissectorScript(&same);
    EXPECT_NE(strScript.find("layouts[1] = layouts_of[\"M\"]"), std::string::npos);
    EXPECT_NE(strScript.find("layouts[2] = layouts_of[\"M\"]"), std::string::npos);
}

// Each packet's IPv4 header checksum, worked out by hand from the header's words, and as tshark
// checks it when asked to (it does not by default).
TEST(PcapHeaders, TheIpv4ChecksumIsTheOnesComplementOfTheHeadersWords) {
    struct Case {
        int nKind;
        int64_t nCommand;
        size_t nHostBytes;
        uint32_t nHost;
        uint16_t nChecksum;
    } const cases[] = {
        // 4500 0040 5002 4000 4011 0000 7f00 0001 7f00 0001: the sum 0x21355 folds to 0x1357,
        // whose complement is 0xeca8.
        {5, 0x5002, 36, 0, 0xECA8},
        // 4500 041c 2001 4000 4011 0000 7f00 0003 7f00 0001: 0x1e732 folds to 0xe733, 0x18cc.
        {2, 0x2001, 1024, 2, 0x18CC},
        // 4500 001c 0000 4000 4011 0000 7f00 0001 7f00 0001: a message of no bytes and command
        // 0; 0x1c32f folds to 0xc330, 0x3ccf.
        {1, 0, 0, 0, 0x3CCF},
    };
    testsupport::TempDir dir("pcap-checksum");
    const std::string strPcap = dir.file("sums.pcap");
    {
        std::ofstream out(strPcap, std::ios::binary);
        drtool::PcapWriter writer(out);
        for (const Case& c : cases) {
            drtool::Message msg;
            msg.nKind = c.nKind;
            msg.nCommand = c.nCommand;
            msg.nDate = 20261222;
            msg.nTimeMs = 36000000;
            // The recorder keeps 32 bytes behind the host's message below a full record.
            msg.strPayload.assign(c.nHostBytes + (c.nHostBytes < 1024 ? 32 : 0), '\x5A');
            ASSERT_EQ(msg.HostLength(), c.nHostBytes);
            ASSERT_TRUE(writer.Write(msg, c.nHost));
        }
        writer.Finish();
    }
    // The file as libpcap writes it: a 24-byte header, then each packet behind 16 bytes of its
    // own; the IPv4 header's checksum is its bytes 10 and 11.
    const std::string strBytes = drtest::Slurp(strPcap);
    size_t nAt = 24;
    for (const Case& c : cases) {
        ASSERT_LE(nAt + 16 + 20, strBytes.size());
        const auto* p = reinterpret_cast<const unsigned char*>(strBytes.data() + nAt + 16);
        EXPECT_EQ(p[10] << 8 | p[11], c.nChecksum) << "command " << c.nCommand;
        nAt += 16 + 20 + 8 + c.nHostBytes;
    }
    EXPECT_EQ(nAt, strBytes.size());
    const ToolRun run =
        RunProgram("tshark", {"-n", "-r", strPcap, "-o", "ip.check_checksum:TRUE", "-T", "fields",
                              "-e", "ip.checksum", "-e", "ip.checksum.status"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const std::vector<std::string> vecLines = Lines(run.strOut);
    ASSERT_EQ(vecLines.size(), std::size(cases)) << run.strOut;
    for (size_t i = 0; i < vecLines.size(); ++i) {
        char sz[16];
        std::snprintf(sz, sizeof sz, "0x%04x", cases[i].nChecksum);
        // Status 1 is tshark's "Good".
        EXPECT_EQ(vecLines[i], std::string(sz) + "\t1");
    }
}

}  // namespace
