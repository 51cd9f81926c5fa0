// Bit-fields decoded as the compiler places them: Linux's own network headers and the C
// library's, whose bit-fields follow their byte-order branch, and a header of ours in either
// byte order. Every
// message is sent through the recorder and its values compared with values worked out by hand,
// through JSON, CSV and --where.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bit_messages.h"
#include "catalogue/from_headers.h"
#include "read/decode.h"
#include "sent_training.h"

using json = nlohmann::json;
using drtest::Send;
using drtest::Training;

namespace {

drtool::Catalogue FromHeader(const std::string& strHeader, const std::vector<std::string>& vecBind,
                             const std::vector<std::string>& vecBigEndian, bool bBigEndian,
                             const std::vector<std::string>& vecCompilerArgs = {}) {
    drtool::HeaderOptions options;
    options.vecHeaders = {strHeader};
    options.vecBigEndian = vecBigEndian;
    options.bBigEndian = bBigEndian;
    options.vecCompilerArgs = vecCompilerArgs;
    std::vector<drtool::Binding> vec;
    for (const std::string& str : vecBind) vec.push_back(drtool::ParseBinding(str));
    return drtool::CatalogueFromHeaders(options, vec);
}

// What export makes of each message: its JSON fields, its CSV cells (in the columns of its own
// layout), and whether each --where condition passes it.
struct Decoded {
    json fields;
    std::string strCsv;
    std::vector<bool> vecWhere;
};
std::vector<Decoded> Decode(const std::string& strFile, const drtool::Catalogue& cat,
                            const std::vector<std::string>& vecWhere) {
    drtool::Recording rec(strFile);
    const drtool::Decoding decoding(cat, {});
    std::vector<drtool::Decoding> vecConditions;
    for (const std::string& str : vecWhere) vecConditions.emplace_back(cat, std::vector{str});
    std::vector<Decoded> vec;
    rec.ForEach({}, [&](const drtool::Message& msg) {
        Decoded d;
        std::string strObject = "{\"n\":0}";
        decoding.AppendJson(msg, strObject);
        d.fields = json::parse(strObject).value("fields", json::object());
        if (const drtool::Layout* pLayout = cat.Find(msg.nKind, msg.nCommand)) {
            decoding.AppendCsv(*pLayout, msg, d.strCsv);
        }
        for (const drtool::Decoding& where : vecConditions) d.vecWhere.push_back(where.Wants(msg));
        vec.push_back(std::move(d));
    });
    return vec;
}

TEST(BitFields, LinuxNetworkHeadersGiveTheValuesTheirBytesCarry) {
    testsupport::TempDir dir("bitfields-linux");
    const std::string strHeader = dir.file("net.h");
    std::ofstream(strHeader) << "#include <linux/ip.h>\n#include <linux/tcp.h>\n"
                                "#include <linux/ipv6.h>\n";
    const std::string strLibc = dir.file("libc.h");
    std::ofstream(strLibc) << "#include <netinet/ip.h>\n#include <netinet/tcp.h>\n";
    // IPv4: version 4 and a header of 5 words in 0x45; the command number is read from the
    // first two bytes, 0x45 0xB8: 0xB845.
    const std::vector<unsigned char> vecIp = {0x45, 0xB8, 0x00, 0x54, 0x12, 0x34, 0x40,
                                              0x00, 0x40, 0x06, 0x00, 0x00, 0xC0, 0xA8,
                                              0x00, 0x01, 0xC0, 0xA8, 0x00, 0x02};
    // TCP from port 8080 (0x1F90: command 0x901F). Byte 12 is doff (high nibble) and res1,
    // byte 13 the flags from cwr (0x80) down to fin (0x01).
    std::vector<unsigned char> vecTcp = {0x1F, 0x90, 0x00, 0x50, 0,    0,    0, 1, 0, 0,
                                         0,    2,    0x83, 0xC5, 0xFF, 0xFF, 0, 0, 0, 0};
    std::vector<unsigned char> vecSynAck = vecTcp;
    vecSynAck[12] = 0x50, vecSynAck[13] = 0x12;
    // IPv6: version 6, then the traffic class's high nibble (priority) 0xA; command 0xBC6A.
    std::vector<unsigned char> vecIp6(40, 0);
    vecIp6[0] = 0x6A, vecIp6[1] = 0xBC, vecIp6[2] = 0xDE, vecIp6[3] = 0xF0, vecIp6[7] = 64;
    const Training training({{2, vecIp, 20}, {2, vecTcp, 20}, {2, vecSynAck, 20}, {2, vecIp6, 40}});
    const std::vector<std::string> vecWhere = {"ihl = 5",  "version = 4",  "doff > 5",
                                               "syn = 1",  "cwr = 1",      "res1 = 3",
                                               "fin != 0", "priority = 10"};
    // The same bytes whether every struct is taken as big-endian or not: the headers' bit-fields
    // are laid out by their own branch for this compiler.
    for (const bool bBig : {false, true}) {
        SCOPED_TRACE(bBig ? "--endian big" : "little");
        const drtool::Catalogue cat =
            FromHeader(strHeader, {"0xB845=iphdr", "0x901F=tcphdr", "0xBC6A=ipv6hdr"}, {}, bBig);
        const std::vector<Decoded> vec = Decode(training.File(), cat, vecWhere);
        ASSERT_EQ(vec.size(), 4u);
        const json& ip = vec[0].fields;
        EXPECT_EQ(ip["ihl"], 5);
        EXPECT_EQ(ip["version"], 4);
        EXPECT_EQ(ip["tos"], 0xB8);
        EXPECT_EQ(ip["tot_len"], 84);
        EXPECT_EQ(ip["ttl"], 64);
        EXPECT_EQ(ip["protocol"], 6);
        const json kTcp = {{"doff", 8}, {"res1", 3}, {"cwr", 1}, {"ece", 1}, {"urg", 0},
                           {"ack", 0},  {"psh", 0},  {"rst", 1}, {"syn", 0}, {"fin", 1}};
        const json kSynAck = {{"doff", 5}, {"res1", 0}, {"cwr", 0}, {"ece", 0}, {"urg", 0},
                              {"ack", 1},  {"psh", 0},  {"rst", 0}, {"syn", 1}, {"fin", 0}};
        for (const auto& [i, expected] : {std::pair{1, kTcp}, std::pair{2, kSynAck}}) {
            for (const auto& item : expected.items()) {
                EXPECT_EQ(vec[i].fields[item.key()], item.value()) << i << " " << item.key();
            }
            EXPECT_EQ(vec[i].fields["source"], 8080);
            EXPECT_EQ(vec[i].fields["window"], 65535);
        }
        // The columns of tcphdr: source, dest, seq, ack_seq, res1, doff, fin .. cwr, window..
        EXPECT_EQ(vec[1].strCsv.substr(0, 30), ",8080,80,1,2,3,8,1,0,1,0,0,0,1");
        // plot and the report take a bit-field as a number, as they take any integer.
        const drtool::ResolvedField doff = drtool::ResolveField(cat, "tcphdr.doff", true);
        ASSERT_EQ(doff.size(), 1u);
        EXPECT_EQ(doff.begin()->second.pField->nBitWidth, 4);
        EXPECT_EQ(vec[3].fields["version"], 6);
        EXPECT_EQ(vec[3].fields["priority"], 0xA);
        EXPECT_EQ(vec[3].fields["flow_lbl"], (json{0xBC, 0xDE, 0xF0}));
        EXPECT_EQ(vec[3].fields["hop_limit"], 64);
        // Each condition by message: ip, tcp, syn-ack, ip6.
        const std::vector<std::vector<bool>> vecPass = {
            {true, false, false, false}, {true, false, false, false}, {false, true, false, false},
            {false, false, true, false}, {false, true, false, false}, {false, true, false, false},
            {false, true, false, false}, {false, false, false, true}};
        for (size_t c = 0; c < vecWhere.size(); ++c) {
            for (size_t m = 0; m < vec.size(); ++m) {
                EXPECT_EQ(vec[m].vecWhere[c], vecPass[c][m]) << vecWhere[c] << " on " << m;
            }
        }
        // The C library's own spelling of the same headers: branches on __BYTE_ORDER, ip's
        // nibbles in an unsigned int that ip_tos shares, tcphdr's in an anonymous union.
        const std::vector<Decoded> vecLibc = Decode(
            training.File(), FromHeader(strLibc, {"0xB845=ip", "0x901F=tcphdr"}, {}, bBig), {});
        EXPECT_EQ(vecLibc[0].fields["ip_hl"], 5);
        EXPECT_EQ(vecLibc[0].fields["ip_v"], 4);
        EXPECT_EQ(vecLibc[0].fields["ip_tos"], 0xB8);
        const json kLibcTcp = {{"th_off", 8}, {"th_x2", 3}, {"th_flags", 0xC5}, {"doff", 8},
                               {"res1", 3},   {"fin", 1},   {"syn", 0},         {"rst", 1},
                               {"psh", 0},    {"ack", 0},   {"urg", 0},         {"res2", 3}};
        for (const auto& item : kLibcTcp.items()) {
            EXPECT_EQ(vecLibc[1].fields[item.key()], item.value()) << item.key();
        }
        EXPECT_EQ(vecLibc[2].fields["th_flags"], 0x12);
    }
}

// BitFlags{5, 1, -3, 777, 45, -123456, 0xA7} by hand. Little-endian: kind in bits 0-2 of byte
// 0, on in bit 3, delta (-3: 1101) in 4-7; level | mode << 10 = 0xB709; big's 20 bits, 4 of
// padding and tail in the word 0xA70E1DC0. Big-endian, the same from the most significant bit
// down: 101 1 1101, then 1100001001 101101 and 0xE1DC0 0000 0xA7.
const std::vector<unsigned char> kLittleFlags = {0xDD, 0x00, 0x09, 0xB7, 0xC0, 0x1D, 0x0E, 0xA7};
const std::vector<unsigned char> kBigFlags = {0xBD, 0x00, 0xC2, 0x6D, 0xE1, 0xDC, 0x00, 0xA7};
const json kFlagValues = {{"kind", 5},  {"on", 1},        {"delta", -3}, {"level", 777},
                          {"mode", 45}, {"big", -123456}, {"tail", 0xA7}};

TEST(BitFields, OurOwnHeaderInEitherByteOrder) {
    // The little-endian bytes worked out above are what this compiler makes of the values.
    BitFlags flags{};
    flags.kind = 5, flags.on = 1, flags.delta = -3, flags.level = 777, flags.mode = 45;
    flags.big = -123456, flags.tail = 0xA7;
    ASSERT_EQ(sizeof flags, kLittleFlags.size());
    EXPECT_EQ(std::memcmp(&flags, kLittleFlags.data(), sizeof flags), 0);
    // The commands come from the first two bytes: 0x00DD and 0x00BD; a status 0x3C11 whose
    // high nibble is 3 and low one 0xC in either order.
    const Training training({{2, kLittleFlags, 8}, {2, kBigFlags, 8}, {2, {0x11, 0x3C}, 2}});
    const std::vector<std::string> vecWhere = {"delta = -3", "big < -100000", "tail = 167",
                                               "level = 777", "high = 3"};
    struct Case {
        const char* szWhat;
        std::vector<std::string> vecBigEndian, vecArgs;
        size_t nFlags;  // the message whose bytes give the values
    };
    const Case cases[] = {
        {"little", {}, {}, 0},
        {"--big-endian", {"BitFlags", "OrderedStatus"}, {}, 1},
        // Parsed for a big-endian machine, the status takes its other branch, and is read as
        // the parse placed it; the struct's own byte order is still the options'.
        {"parsed for powerpc", {}, {"--target=powerpc-linux-gnu"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const drtool::Catalogue made =
            FromHeader(BIT_HEADER, {"0x00DD=BitFlags", "0x00BD=BitFlags", "0x3C11=OrderedStatus"},
                       c.vecBigEndian, false, c.vecArgs);
        // The catalogue file says where the bits are, and reads back to the same decoding.
        const drtool::Catalogue cat = drtool::Catalogue::Parse(made.ToJson(), "cat.json");
        const std::vector<Decoded> vec = Decode(training.File(), cat, vecWhere);
        ASSERT_EQ(vec.size(), 3u);
        EXPECT_EQ(vec[c.nFlags].fields, kFlagValues);
        EXPECT_EQ(vec[c.nFlags].strCsv, ",5,1,-3,777,45,-123456,167");
        EXPECT_NE(vec[1 - c.nFlags].fields, kFlagValues);
        EXPECT_EQ(vec[2].fields, (json{{"head", 0x11}, {"low", 0xC}, {"high", 3}}));
        const std::vector<bool> vecAll(vecWhere.size() - 1, true);
        EXPECT_EQ(
            std::vector<bool>(vec[c.nFlags].vecWhere.begin(), vec[c.nFlags].vecWhere.end() - 1),
            vecAll);
        EXPECT_EQ(vec[2].vecWhere, (std::vector<bool>{false, false, false, false, true}));
    }
}

// A flexible array of bit-field elements: each element's nibbles as its struct's byte order
// places them, for as many elements as the message holds.
TEST(BitFields, ATailOfBitFieldElementsInEitherByteOrder) {
    testsupport::TempDir dir("bitfields-tail");
    const std::string strHeader = dir.file("tail.h");
    std::ofstream(strHeader) << "struct NibbleList { unsigned short head; unsigned char count;\n"
                                "    struct { unsigned char lo : 4, hi : 4; } items[]; };\n";
    const Training training({{2, {0x77, 0x00, 3, 0x3C, 0xA5, 0x0F}, 6}});
    for (const bool bBig : {false, true}) {
        SCOPED_TRACE(bBig ? "big-endian" : "little-endian");
        const drtool::Catalogue cat = FromHeader(
            strHeader, {"0x0077=NibbleList"},
            bBig ? std::vector<std::string>{"NibbleList"} : std::vector<std::string>{}, false);
        const std::vector<Decoded> vec = Decode(training.File(), cat, {"items[1].hi = 5"});
        ASSERT_EQ(vec.size(), 1u);
        // Big-endian, lo is the high nibble of each byte; little-endian, the low one. (The
        // command is read little-endian, 0x0077, whatever the struct's order.)
        const json kBig = {{"head", 0x7700},     {"count", 3},         {"items[0].lo", 3},
                           {"items[0].hi", 0xC}, {"items[1].lo", 0xA}, {"items[1].hi", 5},
                           {"items[2].lo", 0},   {"items[2].hi", 0xF}};
        const json kLittle = {{"head", 0x77},       {"count", 3},       {"items[0].lo", 0xC},
                              {"items[0].hi", 3},   {"items[1].lo", 5}, {"items[1].hi", 0xA},
                              {"items[2].lo", 0xF}, {"items[2].hi", 0}};
        EXPECT_EQ(vec[0].fields, bBig ? kBig : kLittle);
        EXPECT_EQ(vec[0].vecWhere, std::vector<bool>{bBig});
    }
}

}  // namespace
