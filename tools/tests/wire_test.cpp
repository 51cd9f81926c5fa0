// Decoding on headers written in other teams' styles: structs in extern "C" blocks and in
// namespaces, members in network byte order, Linux's own headers, and what must be refused.
// Every value is sent through the recorder and compared, field by field, with what was sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/udp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "catalogue/from_headers.h"
#include "named_messages.h"
#include "read/decode.h"
#include "read/replay.h"
#include "recorded_fixture.h"
#include "sent_training.h"
#include "wire_messages.h"

using json = nlohmann::json;
using drtest::Send;
using drtest::Training;

namespace {

// Turns one header and a list of binding strings into a catalogue. Each string, such as
// "0x0201=net::State", goes through ParseBinding, so a test states its command numbers the way the
// command line does. vecBigEndian names single structs to read in network order and bBigEndian
// switches every struct. Errors from parsing or layout pass through to the caller, which the
// refusal tests depend on.
drtool::Catalogue WireCatalogue(const std::vector<std::string>& vecBindings,
                                const std::vector<std::string>& vecBigEndian = {},
                                bool bBigEndian = false,
                                const std::string& strHeader = WIRE_HEADER) {
    drtool::HeaderOptions options;
    options.vecHeaders = {strHeader};
    options.vecBigEndian = vecBigEndian;
    options.bBigEndian = bBigEndian;
    std::vector<drtool::Binding> vec;
    for (const std::string& str : vecBindings) vec.push_back(drtool::ParseBinding(str));
    return drtool::CatalogueFromHeaders(options, vec);
}

// A value's bytes reversed into place, as a sender in network byte order writes them.
template <typename T>
void PutBig(std::vector<unsigned char>& vec, size_t nOffset, T value) {
    // Reversing gives network order because the host is little-endian: the uint16_t 0x0102 lies in
    // memory as 02 01 and is written as 01 02. The caller must leave sizeof(T) bytes free from
    // nOffset on, as nothing here grows the vector.
    unsigned char b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    std::reverse(b, b + sizeof(T));
    std::memcpy(vec.data() + nOffset, b, sizeof(T));
}

// The values are chosen so that a wrong byte order or width shows: negative numbers, a ticks value
// whose eight bytes all differ, and a command of 0x0102, which reads as 0x0201 when swapped.
// Several tests send this state through OnTheWire and expect these numbers back.
net::State FilledState() {
    net::State s{};
    s.head = {0x0102, 7};
    s.version = 25;
    s.longitude = -122.357612345;
    s.latitude = 0.65862;
    s.altitude = -12.5f;
    // Neither -3.75e-5 nor 1e30 is exact in binary, so the test that reads the rates back narrows
    // them to float before it compares.
    s.rates[0] = 0.125f, s.rates[1] = -3.75e-5f, s.rates[2] = 1e30f;
    s.gear[0] = -2, s.gear[1] = 300;
    s.flags = 0xA5;
    s.ticks = 0x0102030405060708ULL;
    return s;
}

// The state as it travels: each member big-endian in the place the compiler gives it.
std::vector<unsigned char> OnTheWire(const net::State& s) {
    // Starting from zeros gives the padding between flags and ticks a known value. Copying the
    // struct's own bytes would not promise that.
    std::vector<unsigned char> vec(sizeof s, 0);
    PutBig(vec, offsetof(net::State, head) + offsetof(net::Head, command), s.head.command);
    PutBig(vec, offsetof(net::State, head) + offsetof(net::Head, seq), s.head.seq);
    PutBig(vec, offsetof(net::State, version), s.version);
    PutBig(vec, offsetof(net::State, longitude), s.longitude);
    PutBig(vec, offsetof(net::State, latitude), s.latitude);
    PutBig(vec, offsetof(net::State, altitude), s.altitude);
    // Arrays are swapped element by element. Reversing all 12 bytes of rates at once would also
    // put rates[2] first.
    for (size_t i = 0; i < 3; ++i) PutBig(vec, offsetof(net::State, rates) + 4 * i, s.rates[i]);
    for (size_t i = 0; i < 2; ++i) PutBig(vec, offsetof(net::State, gear) + 2 * i, s.gear[i]);
    // A single byte has no order, so flags is stored as it is.
    vec[offsetof(net::State, flags)] = s.flags;
    PutBig(vec, offsetof(net::State, ticks), s.ticks);
    return vec;
}

// Each message's decoded fields, in capture order.
std::vector<json> DecodedFields(const std::string& strFile, const drtool::Catalogue& cat) {
    // Opens the recording anew and decodes with an empty list of conditions, so no message is left
    // out. The result has one object per message, and tests index it by the order in which they
    // sent.
    drtool::Recording rec(strFile);
    const drtool::Decoding decoding(cat, {});
    std::vector<json> vec;
    rec.ForEach({}, [&](const drtool::Message& msg) {
        // The string starts as a complete object with a member of its own, and is parsed after
        // AppendJson has added to it. A misplaced comma or brace would therefore throw in parse
        // and fail the test.
        std::string strObject = "{\"n\":0}";
        decoding.AppendJson(msg, strObject);
        vec.push_back(json::parse(strObject));
    });
    return vec;
}

// Collects the names of the fields marked big-endian. Members of a nested struct appear under
// dotted names such as head.seq, and a set makes the comparison independent of layout order.
std::set<std::string> BigEndianFields(const drtool::Layout& layout) {
    std::set<std::string> set;
    for (const drtool::Field& field : layout.vecFields) {
        if (field.bBigEndian) set.insert(field.strName);
    }
    return set;
}

// The expected sizes and offsets come from sizeof and offsetof on the same header that the
// catalogue reads, so the compiler is the judge. Packing is what makes this worth checking:
// time_boot_ms lies at 2, latitude at 18 and sensors_present at 26, in 30 bytes without padding.
TEST(WireHeaders, StructsInExternCAndNamespacesAreLaidOutAsTheCompilerDoes) {
    // The default language is C++: the extern "C" block must not hide its structs.
    const drtool::Catalogue cat =
        WireCatalogue({"0x0101=wire_attitude_t", "0x0102=net::State", "0x0103=Head"});
    // A binding without a prefix is looked up under 1 as the first argument. Head can be bound by
    // its plain name because one struct has it, unlike State.
    const drtool::Layout* pAtt = cat.Find(1, 0x0101);
    const drtool::Layout* pState = cat.Find(1, 0x0102);
    // An ASSERT ends the test here, so the pointers below are not followed when a struct was not
    // found.
    ASSERT_TRUE(pAtt && pState);
    EXPECT_EQ(pAtt->nSize, sizeof(wire_attitude_t));
    EXPECT_EQ(pState->nSize, sizeof(net::State));
    EXPECT_EQ(pState->strName, "net::State");
    ASSERT_TRUE(cat.Find(1, 0x0103));
    EXPECT_EQ(cat.Find(1, 0x0103)->nSize, sizeof(net::Head));
    const std::pair<const char*, size_t> attitude[] = {
        {"time_boot_ms", offsetof(wire_attitude_t, time_boot_ms)},
        {"yaw", offsetof(wire_attitude_t, yaw)},
        {"latitude", offsetof(wire_attitude_t, latitude)},
        {"sensors_present", offsetof(wire_attitude_t, sensors_present)},
    };
    for (const auto& [szField, nOffset] : attitude) {
        ASSERT_TRUE(pAtt->FindField(szField)) << szField;
        EXPECT_EQ(pAtt->FindField(szField)->nOffset, nOffset) << szField;
    }
    // These are the offsets with natural alignment. With eight-byte alignment flags sits at 44 and
    // ticks at 48, after three bytes of padding that the layout must count.
    const std::pair<const char*, size_t> state[] = {
        {"head.seq", offsetof(net::State, head) + offsetof(net::Head, seq)},
        {"longitude", offsetof(net::State, longitude)},
        {"rates", offsetof(net::State, rates)},
        {"flags", offsetof(net::State, flags)},
        {"ticks", offsetof(net::State, ticks)},
    };
    for (const auto& [szField, nOffset] : state) {
        ASSERT_TRUE(pState->FindField(szField)) << szField;
        EXPECT_EQ(pState->FindField(szField)->nOffset, nOffset) << szField;
    }
}

// Each case builds the same binding with other byte order settings and compares the full set of
// swapped fields, so a field swapped by mistake fails as well as one that was missed.
TEST(WireHeaders, ByteOrderIsChosenPerStructAndForAll) {
    // An array counts as one field: rates and gear appear once each, not once per element.
    const std::set<std::string> all = {"head.command", "head.seq", "version", "longitude",
                                       "latitude",     "altitude", "rates",   "gear",
                                       "ticks"};  // flags is one byte: no order
    struct Case {
        const char* szCase;
        std::vector<std::string> vecBigEndian;
        bool bAll;
        std::set<std::string> setBig;
    };
    // The order passes down into nested structs but not up. Naming net::State swaps head.command
    // and head.seq too, while naming Head swaps those two and leaves the rest of the state
    // little-endian.
    const Case cases[] = {
        {"little by default", {}, false, {}},
        {"the struct by its qualified name", {"net::State"}, false, all},
        {"a nested struct only", {"Head"}, false, {"head.command", "head.seq"}},
        {"every struct", {}, true, all},
    };
    for (const Case& c : cases) {
        const drtool::Catalogue cat = WireCatalogue({"0x0102=net::State"}, c.vecBigEndian, c.bAll);
        EXPECT_EQ(BigEndianFields(*cat.Find(1, 0x0102)), c.setBig) << c.szCase;
    }
    // A struct to make big-endian, or to bind, that the headers lack is the caller's mistake:
    // refused, not ignored.
    for (const auto& [strBinding, strBig] :
         {std::pair{"0x0102=net::State", "Stat"}, std::pair{"0x0102=net::Stat", "net::State"}}) {
        // The first pair has a wrong byte order name with a good binding, the second the reverse.
        // Both must end in BadValue, as another exception type would leave this handler and fail
        // the test.
        try {
            WireCatalogue({strBinding}, {strBig});
            ADD_FAILURE() << "an unknown struct was taken: " << strBinding << " " << strBig;
        } catch (const drtool::BadValue& e) {
            // The searched text ends the name right after "Stat", so a message that complained
            // about net::State instead would not match.
            EXPECT_NE(std::string(e.what()).find("Stat in the headers"), std::string::npos)
                << e.what();
        }
    }
}

// C headers name their network structs by typedefs, C++ ones by aliases as well: each name
// chooses the struct its tag does, for a binding and for its byte order, and an anonymous
// struct or union member takes the order of the struct that holds it.
TEST(WireHeaders, TypedefNamesAndAliasesNameTheStructTheirTagDoes) {
    // The fields expected to be swapped when the whole PDU is. The members x, y, word and halves
    // carry no prefix, so they must be found by their own names.
    const std::set<std::string> all = {
        "header.length", "entity", "x",   "y",
        "word",          "halves", "time"};  // header.type and .version are bytes
    // Naming the header's type alone changes one field, since its other two members are single
    // bytes.
    const std::set<std::string> header = {"header.length"};
    // One way to name the struct in the binding and one way to name it for the byte order. The
    // pairs are crossed on purpose: a binding by tag with an order by typedef must give the same
    // layout as the same name used twice.
    struct Case {
        const char* szLanguage;
        const char* szBinding;
        std::vector<std::string> vecBigEndian;
        std::set<std::string> setBig;
    } const cases[] = {
        {"c", "1=pdu_t", {"pdu_t"}, all},
        {"c", "1=pdu_tag", {"pdu_tag"}, all},
        {"c", "1=pdu_t", {"pdu_tag"}, all},
        {"c", "1=pdu_tag", {"pdu_t"}, all},
        {"c", "1=pdu_t", {"pdu_header_t"}, header},
        {"c", "1=pdu_t", {}, {}},
        {"c++", "1=named::pdu_alias", {"pdu_alias"}, all},
        {"c++", "1=pdu_alias", {"pdu_t"}, all},
        {"c++", "1=pdu_t", {"named::header_alias"}, header},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.szLanguage) + " " + c.szBinding);
        // The options are filled by hand because WireCatalogue has no parameter for the language,
        // and here the same header is read both as C and as C++.
        drtool::HeaderOptions options;
        options.vecHeaders = {NAMED_HEADER};
        options.strLanguage = c.szLanguage;
        options.vecBigEndian = c.vecBigEndian;
        const drtool::Catalogue cat =
            drtool::CatalogueFromHeaders(options, {drtool::ParseBinding(c.szBinding)});
        const drtool::Layout* pLayout = cat.Find(1, 1);
        ASSERT_TRUE(pLayout);
        // Whichever language or name was used, the size must be the one this test's own compiler
        // gives the struct.
        EXPECT_EQ(pLayout->nSize, sizeof(pdu_t));
        EXPECT_EQ(BigEndianFields(*pLayout), c.setBig);
        // header.length is expected at the offset of header itself, so it has to be the header's
        // first member.
        const std::pair<const char*, size_t> offsets[] = {
            {"header.length", offsetof(pdu_t, header)},
            {"entity", offsetof(pdu_t, entity)},
            {"x", offsetof(pdu_t, x)},
            {"y", offsetof(pdu_t, y)},
            {"word", offsetof(pdu_t, word)},
            {"halves", offsetof(pdu_t, halves)},
            {"time", offsetof(pdu_t, time)},
        };
        for (const auto& [szField, nOffset] : offsets) {
            ASSERT_TRUE(pLayout->FindField(szField)) << szField;
            EXPECT_EQ(pLayout->FindField(szField)->nOffset, nOffset) << szField;
        }
    }
    // The values of a PDU sent in network order, each worked out by hand from its bytes.
    drtool::HeaderOptions options;
    // The options are made again from the start, so nothing from the cases above carries over into
    // the value check.
    options.vecHeaders = {NAMED_HEADER};
    options.strLanguage = "c";
    options.vecBigEndian = {"pdu_t"};
    const drtool::Catalogue cat =
        drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("1=pdu_t")});
    const drtool::Layout& layout = *cat.Find(1, 1);
    // The payload has its full size from the start and is zero where nothing is put.
    std::string strPdu(sizeof(pdu_t), '\0');
    // Overwrites nLen bytes with as many new ones, so the size stays the same. The length is
    // passed explicitly because the bytes contain zeros, and a plain C string would end at the
    // first: "\x00\x90" would count as empty.
    const auto put = [&](size_t nOffset, const char* szBytes, size_t nLen) {
        strPdu.replace(nOffset, nLen, szBytes, nLen);
    };
    // Four bytes fill three fields: 00 90 is the length 144, 01 the type and 07 the version.
    put(offsetof(pdu_t, header), "\x00\x90\x01\x07", 4);
    put(offsetof(pdu_t, entity), "\x01\x02\x03\x04", 4);
    // One call fills two neighbours. FF FE is -2 as a signed 16-bit number and 01 2C is 1 * 256 +
    // 44 = 300.
    put(offsetof(pdu_t, x), "\xFF\xFE\x01\x2C", 4);
    // The top bit is set, so the field must be read as unsigned: 0xA1B2C3D4 is 2712847316, and a
    // signed reading would be negative.
    put(offsetof(pdu_t, word), "\xA1\xB2\xC3\xD4", 4);
    // 3F F8 is sign 0, exponent 0x3FF for a factor of 1, and a top fraction bit worth 0.5, which
    // gives 1.5.
    put(offsetof(pdu_t, time), "\x3F\xF8\x00\x00\x00\x00\x00\x00", 8);
    const std::pair<const char*, double> values[] = {
        {"header.length", 144}, {"header.type", 1}, {"header.version", 7},
        {"entity", 0x01020304}, {"x", -2},          {"y", 300},
        {"word", 0xA1B2C3D4},   {"time", 1.5},
    };
    // NumberOf returns the value as a double. Integers of up to 32 bits fit one exactly, so plain
    // equality is enough.
    for (const auto& [szField, dValue] : values) {
        EXPECT_EQ(drtool::NumberOf(*layout.FindField(szField), strPdu), dValue) << szField;
    }
}

// Sends one state in network order and compares each decoded member with the struct it was made
// from. This covers the whole path from recording through layout lookup to the JSON text.
TEST(WireHeaders, NetworkOrderValuesComeBackFieldByField) {
    const net::State s = FilledState();
    // The last number is the length that the host reports for the message. Other tests make it
    // smaller than the buffer or send more than a record keeps.
    const Training training({{2, OnTheWire(s), static_cast<int>(sizeof s)}});
    const std::vector<json> vec =
        DecodedFields(training.File(), WireCatalogue({"0x0201=net::State"}, {"net::State"}));
    ASSERT_EQ(vec.size(), 1u);
    // The command number is stored little-endian: 0x0102 sent big-endian reads 0x0201.
    const json& f = vec[0]["fields"];
    // The number that picks the layout and the field's value differ: the lookup reads the bytes 01
    // 02 as 0x0201, while the field is decoded big-endian and gives 0x0102.
    EXPECT_EQ(f["head.command"], s.head.command);
    EXPECT_EQ(f["head.seq"], s.head.seq);
    EXPECT_EQ(f["version"], 25);
    // Doubles are compared exactly, so the decoder must write enough digits for the text to read
    // back as the same double.
    EXPECT_EQ(f["longitude"].get<double>(), s.longitude);
    EXPECT_EQ(f["latitude"].get<double>(), s.latitude);
    EXPECT_EQ(f["altitude"].get<double>(), -12.5);
    ASSERT_EQ(f["rates"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The JSON number is read as a double and narrowed, because the text needs enough digits
        // to identify the float but not its full expansion as a double.
        EXPECT_EQ(static_cast<float>(f["rates"][i].get<double>()), s.rates[i]) << i;
    }
    // Braces around plain values make a JSON array. The outer parentheses keep the macro from
    // splitting its arguments at the comma.
    EXPECT_EQ(f["gear"], (json{-2, 300}));
    EXPECT_EQ(f["flags"], 0xA5);
    EXPECT_EQ(f["ticks"].get<uint64_t>(), s.ticks);
}

// The kernel's __be and __le types state an order of their own. The test shows that this order
// holds with the setting for all structs off and on.
TEST(WireHeaders, LinuxBitwiseTypesKeepTheirOwnOrder) {
    testsupport::TempDir dir("wire-linux");
    // udphdr's ports and length are __be16; its check is __sum16, which drtool leaves alone.
    udphdr udp{};
    // htons puts 5353, which is 0x14E9, in memory as 14 E9. Those are the message's first two
    // bytes, and read little-endian they give the command 0xE914 that is bound below.
    udp.source = htons(5353);
    udp.dest = htons(53);
    udp.len = htons(36);
    const std::string strUdp = dir.file("udp.h"), strLe = dir.file("le.h");
    // The stream is a temporary that is closed at the end of the statement, so the text is on disk
    // before the header is parsed.
    std::ofstream(strUdp) << "#include <linux/udp.h>\n";
    // __le16 stays little-endian even when every struct is big-endian.
    std::ofstream(strLe) << "#include <linux/types.h>\nstruct Le { __le16 a; unsigned short b; "
                            "__be32 c[2]; };\n";
    std::vector<unsigned char> vecUdp(sizeof udp);
    std::memcpy(vecUdp.data(), &udp, sizeof udp);
    // By hand: 34 12 is 0x1234 little-endian for a, 12 34 is 0x1234 big-endian for b, then 00 00
    // 00 05 and 00 00 01 00 are 5 and 256 for c. The first two bytes also make the command 0x1234.
    const std::vector<unsigned char> vecLe = {0x34, 0x12, 0x12, 0x34, 0, 0, 0, 5, 0, 0, 1, 0};
    const Training training({{2, vecUdp, static_cast<int>(sizeof udp)}, {2, vecLe, 12}});
    // The flag varies for udphdr alone. Le is made with every struct big-endian both times, as
    // that is the case where __le16 could be swapped by mistake.
    for (const bool bAll : {false, true}) {
        drtool::Catalogue cat = WireCatalogue({"0xE914=udphdr"}, {}, bAll, strUdp);
        // Catalogues made with different options can be merged, since each field carries its own
        // byte order.
        cat.Merge(WireCatalogue({"0x1234=Le"}, {}, true, strLe));
        const std::vector<json> vec = DecodedFields(training.File(), cat);
        ASSERT_EQ(vec.size(), 2u);
        EXPECT_EQ(vec[0]["fields"]["source"], 5353) << bAll;
        EXPECT_EQ(vec[0]["fields"]["dest"], 53) << bAll;
        EXPECT_EQ(vec[0]["fields"]["len"], 36) << bAll;
        EXPECT_EQ(vec[1]["fields"], (json{{"a", 0x1234}, {"b", 0x1234}, {"c", {5, 256}}}));
    }
}

// Covers virtual functions in the struct itself, virtual functions in a member, and a plain name
// that two namespaces share. The messages must name the struct and the reason, because that is
// what tells the user which header to change or which name to write.
TEST(WireHeaders, WhatCannotBeLaidOutIsRefusedByNameWithTheReason) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"0x10=Tracked"},
         "cannot lay out Tracked: it has virtual functions: the compiler adds a vtable pointer"},
        {{"0x10=Holder"}, "cannot lay out Holder: member tracked has virtual functions"},
        {{"0x10=State"},
         "struct State is ambiguous: net::State and other::State; name it with its namespace"},
    };
    for (const auto& [vecBindings, strMessage] : cases) {
        const std::string& strBinding = vecBindings[0];
        try {
            WireCatalogue({strBinding});
            ADD_FAILURE() << strBinding << " was taken";
        } catch (const drtool::Error& e) {
            // A search rather than an equality, so that the message may carry more text around the
            // reason.
            EXPECT_NE(std::string(e.what()).find(strMessage), std::string::npos) << e.what();
        }
    }
}

TEST(WireHeaders, SeveralCataloguesMergeAndACommandDefinedTwiceNamesBothFiles) {
    // Builds a catalogue with one message of a single u16 field. The command goes in as a quoted
    // string such as "0x0001", while the older form further down uses the bare number 5, so both
    // spellings are read.
    auto one = [](const std::string& strCommand, const std::string& strName) {
        return R"({"messages": [{"command": ")" + strCommand + R"(", "name": ")" + strName +
               R"(", "size": 2, "fields": [{"name": "a", "offset": 0, "type": "u16"}]}]})";
    };
    // The second argument is the name under which the catalogue is known later. It comes back in
    // Sources and in the message about a double definition.
    drtool::Catalogue cat = drtool::Catalogue::Parse(one("0x0001", "A"), "a.json");
    cat.Merge(drtool::Catalogue::Parse(one("0x0002", "B"), "b.json"));
    ASSERT_TRUE(cat.Find(1, 1) && cat.Find(1, 2));
    EXPECT_EQ(cat.Find(1, 2)->strName, "B");
    // Sources keeps the order of merging.
    EXPECT_EQ(cat.Sources(), (std::vector<std::string>{"a.json", "b.json"}));
    try {
        cat.Merge(drtool::Catalogue::Parse(one("0x0002", "C"), "c.json"));
        ADD_FAILURE() << "a command defined twice was taken";
    } catch (const drtool::Error& e) {
        // B came from b.json and was merged second, so the message must remember the file of each
        // command and not merely the first or last file.
        EXPECT_NE(std::string(e.what()).find("command 0x0002 is defined in b.json and in c.json"),
                  std::string::npos)
            << e.what();
    }
    // A catalogue of the first version, without byte order or provenance, reads as before.
    const drtool::Catalogue old = drtool::Catalogue::Parse(
        R"({"catalogue": 1, "messages": [{"command": 5, "name": "Old", "size": 4, "fields": [
            {"name": "n", "offset": 2, "type": "u16"}]}]})",
        "old.json");
    ASSERT_TRUE(old.Find(1, 5));
    // A field that says nothing of its byte order is little-endian.
    EXPECT_FALSE(old.Find(1, 5)->FindField("n")->bBigEndian);
    EXPECT_TRUE(old.Made().empty());
}

// The id goes into time_boot_ms, which lets a test tell which messages passed a condition. Even
// ids get the latitude 0.65862 and odd ones -0.1; yaw is the caller's, and the other values apart
// from roll are the same in every message.
wire_attitude_t Attitude(uint32_t nId, float fYaw) {
    wire_attitude_t m{};
    m.command = 0x0101;
    m.time_boot_ms = nId;
    m.roll = 0.1f * static_cast<float>(nId);
    m.yaw = fYaw;
    // The nearest float is 123456.7890625, which is not the double 123456.79. A condition with
    // that operand can match only if the operand is rounded to float first.
    m.yawspeed = 123456.79f;
    m.latitude = nId % 2 == 0 ? 0.65862 : -0.1;
    // This is 16909060, above 2^24, where neighbouring floats are 2 apart. As a float 16909061
    // would round to the same value, so the condition that must match nothing shows that integers
    // are not compared as floats.
    m.sensors_present = 0x01020304;
    return m;
}

// The struct's bytes as they lie in memory, in the host's order. It is packed, so there is no
// padding among them whose value would be left open.
std::vector<unsigned char> BytesOf(const wire_attitude_t& m) {
    std::vector<unsigned char> vec(sizeof m);
    std::memcpy(vec.data(), &m, sizeof m);
    return vec;
}

// The attitude of each id, with yaw NaN, the infinities and plain values.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// Each id equals its place in the list, so index 3 of the decoded messages is id 3. Both zeros are
// here because they compare equal and differ in their sign bit.
const std::vector<std::pair<uint32_t, float>> kYaws = {
    {0, kNan}, {1, kInf}, {2, -kInf}, {3, 0.0f}, {4, 1.5f}, {5, -0.0f}, {6, 3600.0012f}};

// Runs each condition over the same seven messages and compares the ids that pass. Afterwards it
// feeds the decoder's own output back as conditions, so that a value copied from an export finds
// its message.
TEST(WireDecoding, WhereComparesEachFieldInItsOwnTypeAndNanAsAsked) {
    std::vector<Send> vecSend;
    for (const auto& [nId, fYaw] : kYaws) {
        vecSend.push_back({2, BytesOf(Attitude(nId, fYaw)), sizeof(wire_attitude_t)});
    }
    const Training training(vecSend);
    const drtool::Catalogue cat = WireCatalogue({"0x0101=wire_attitude_t"});
    // Returns the ids of the messages that meet all the given conditions, in capture order. Each
    // call opens the recording again and builds its own Decoding.
    auto ids = [&](const std::vector<std::string>& vecWhere) {
        drtool::Recording rec(training.File());
        const drtool::Decoding decoding(cat, vecWhere);
        std::vector<uint32_t> vec;
        rec.ForEach({}, [&](const drtool::Message& msg) {
            if (!decoding.Wants(msg)) return;
            uint32_t n = 0;
            // The id is copied from the raw payload and not taken from the decoder, so the check
            // does not lean on the code it tests. It lies at offset 2, which is not aligned for a
            // uint32_t, hence memcpy.
            std::memcpy(&n, msg.strPayload.data() + offsetof(wire_attitude_t, time_boot_ms), 4);
            vec.push_back(n);
        });
        return vec;
    };
    // The conditions of one case are joined by "and": with time_boot_ms != nan and time_boot_ms >
    // 4, the ids 5 and 6 remain.
    struct Case {
        std::vector<std::string> vecWhere;
        std::vector<uint32_t> vecIds;
    };
    // Two rows show the rules for special values. For yaw != 0 the NaN of id 0 passes while both
    // zeros, ids 3 and 5, drop out. For yaw < 1e30 the NaN and the positive infinity drop out and
    // -inf stays.
    const Case cases[] = {
        // The stored double, given as export writes it.
        {{"latitude = 0.65862"}, {0, 2, 4, 6}},
        {{"latitude >= 0.65862"}, {0, 2, 4, 6}},
        {{"latitude < 0.65862"}, {1, 3, 5}},
        // An f32 operand rounds to the same float; as a double it would match nothing.
        {{"yawspeed = 123456.79"}, {0, 1, 2, 3, 4, 5, 6}},
        {{"yaw = 3600.0012"}, {6}},
        {{"yaw = nan"}, {0}},
        {{"yaw = NaN"}, {0}},
        {{"yaw != nan"}, {1, 2, 3, 4, 5, 6}},
        // IEEE 754: NaN is unequal to every number and neither below nor above one.
        {{"yaw != 0"}, {0, 1, 2, 4, 6}},
        {{"yaw = 0"}, {3, 5}},  // -0 = 0
        {{"yaw < 1e30"}, {2, 3, 4, 5, 6}},
        {{"yaw >= -inf"}, {1, 2, 3, 4, 5, 6}},
        {{"yaw = inf"}, {1}},
        {{"yaw = -inf"}, {2}},
        {{"yaw > nan"}, {}},
        {{"yaw <= nan"}, {}},
        // Integers are compared exactly: 2^32 - 1 is no float's value, but is the u32's.
        {{"sensors_present = 16909060"}, {0, 1, 2, 3, 4, 5, 6}},
        {{"sensors_present = 16909061"}, {}},
        {{"time_boot_ms = nan"}, {}},
        {{"time_boot_ms != nan", "time_boot_ms > 4"}, {5, 6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(c.vecWhere), c.vecIds) << c.vecWhere[0];
    }
    // Every value that the decoding writes matches itself with =.
    for (const json& line : DecodedFields(training.File(), cat)) {
        const uint32_t nId = line["fields"]["time_boot_ms"];
        for (const char* szField : {"roll", "yaw", "yawspeed", "latitude"}) {
            const json& value = line["fields"][szField];
            // NaN and the infinities are JSON strings, and dump would put quotes around them.
            // Taking the bare text gives the operand nan as a user would type it.
            const std::string strText = value.is_string() ? value.get<std::string>() : value.dump();
            const std::vector<uint32_t> vecIds = ids({std::string(szField) + " = " + strText});
            // Membership is enough, since other messages may share the value: latitude = 0.65862
            // finds ids 0, 2, 4 and 6.
            EXPECT_NE(std::find(vecIds.begin(), vecIds.end(), nId), vecIds.end())
                << szField << " = " << strText << " misses message " << nId;
        }
    }
}

// JSON has no number for NaN or an infinity. They are written as three distinct strings, while
// finite values stay numbers.
TEST(WireDecoding, JsonKeepsNanAndTheInfinitiesApart) {
    std::vector<Send> vecSend;
    for (const auto& [nId, fYaw] : kYaws) {
        vecSend.push_back({2, BytesOf(Attitude(nId, fYaw)), sizeof(wire_attitude_t)});
    }
    const Training training(vecSend);
    const std::vector<json> vec =
        DecodedFields(training.File(), WireCatalogue({"0x0101=wire_attitude_t"}));
    ASSERT_EQ(vec.size(), kYaws.size());
    EXPECT_EQ(vec[0]["fields"]["yaw"], "nan");
    EXPECT_EQ(vec[1]["fields"]["yaw"], "inf");
    EXPECT_EQ(vec[2]["fields"]["yaw"], "-inf");
    EXPECT_EQ(vec[3]["fields"]["yaw"], 0);
    EXPECT_EQ(vec[4]["fields"]["yaw"], 1.5);
}

// Sends the same message cut to 2, 26 and 30 bytes. The rule under test is that the length the
// host reported decides which fields exist, although the record holds further bytes behind the
// message.
TEST(WireDecoding, OnlyTheHostsMessageIsDecodedAndExportedAsItsLength) {
    const wire_attitude_t m = Attitude(9, 2.0f);
    const int nAll = static_cast<int>(sizeof m);
    // The offset of the last member is the length at which that member alone is missing, 26 of 30
    // bytes.
    const int nNoTail = static_cast<int>(offsetof(wire_attitude_t, sensors_present));
    // The buffers are filled with 0xEE behind the message, as a host's larger buffer may be.
    auto first = [&](int n) {
        std::vector<unsigned char> vec = BytesOf(m);
        // Shrinks the copy, so the bytes after n are the filler and not the rest of the real
        // message.
        vec.resize(static_cast<size_t>(n));
        return vec;
    };
    const Training training(
        {{2, first(2), 2}, {2, first(nNoTail), nNoTail}, {2, first(nAll), nAll}}, 0xEE);
    const std::vector<json> vec =
        DecodedFields(training.File(), WireCatalogue({"0x0101=wire_attitude_t"}));
    ASSERT_EQ(vec.size(), 3u);
    // Pairs that start with a string make a JSON object, while the plain strings below make an
    // array. Two bytes hold the command and nothing else, so the other six fields are listed as
    // absent.
    EXPECT_EQ(vec[0]["fields"], (json{{"command", 0x0101}}));
    EXPECT_EQ(vec[0]["absent"],
              (json{"time_boot_ms", "roll", "yaw", "yawspeed", "latitude", "sensors_present"}));
    EXPECT_EQ(vec[1]["absent"], (json{"sensors_present"}));
    EXPECT_EQ(vec[1]["fields"]["latitude"], -0.1);
    EXPECT_FALSE(vec[2].contains("absent"));
    EXPECT_EQ(vec[2]["fields"]["sensors_present"], 0x01020304);
    // A condition on a field the host did not send never holds, whatever the kept bytes say.
    drtool::Recording rec(training.File());
    const drtool::Catalogue cat = WireCatalogue({"0x0101=wire_attitude_t"});
    // The filler 0xEE is not zero, so reading the kept bytes would let the two short messages
    // pass. Only the full message may count.
    const drtool::Decoding where(cat, {"sensors_present != 0"});
    int nPassed = 0;
    rec.ForEach({}, [&](const drtool::Message& msg) { nPassed += where.Wants(msg) ? 1 : 0; });
    EXPECT_EQ(nPassed, 1);

    testsupport::TempDir dir("wire-host");
    const std::string strCat = dir.file("cat.json");
    std::ofstream(strCat) << cat.ToJson();
    // plot draws only the messages that hold the field themselves: the last one.
    const auto plot = drtest::RunTool({"plot", training.File(), "--catalogue", strCat, "--field",
                                       "sensors_present", "-o", dir.file("p.svg")});
    ASSERT_EQ(plot.nExit, 0) << plot.strErr;
    // The ">" that closes the SVG tag pins the start of the number, so a count such as 11 would
    // not match.
    EXPECT_NE(drtest::Slurp(dir.file("p.svg")).find(">1 values; each column"), std::string::npos);

    // export: length is the host's, payload every stored byte (the host's and the 32 kept).
    const auto run =
        drtest::RunTool({"export", training.File(), "--format", "jsonl", "--catalogue", strCat});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    std::istringstream in(run.strOut);
    std::vector<json> vecLines;
    for (std::string str; std::getline(in, str);) vecLines.push_back(json::parse(str));
    ASSERT_EQ(vecLines.size(), 3u);
    const int arrLengths[] = {2, nNoTail, nAll};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vecLines[i]["length"], arrLengths[i]);
        const std::string strPayload = vecLines[i]["payload"];
        // The payload is written in hex, two digits a byte. The 2-byte message with its 32 kept
        // bytes gives 2 * 34 = 68 digits.
        EXPECT_EQ(strPayload.size(), 2u * static_cast<size_t>(arrLengths[i] + 32)) << i;
        // The last 64 digits are the 32 filler bytes, each written as ee.
        EXPECT_EQ(strPayload.substr(strPayload.size() - 64), std::string(64, 'e')) << i;
    }
}

TEST(WireDecoding, ReplaySendsExactlyTheHostsBytes) {
    // Lengths 991 and more store the full 1024: those are sent whole, counted as perhaps cut.
    const int arrLengths[] = {1, 4, 991, 992, 1500};
    std::vector<Send> vecSend;
    for (const int n : arrLengths) {
        std::vector<unsigned char> vec(static_cast<size_t>(n));
        // A step of 7 modulo 256 repeats only after 256 bytes, so bytes that were shifted or taken
        // from another place do not match.
        for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<unsigned char>(i * 7 + 1);
        vecSend.push_back({2, vec, n});
    }
    const Training training(vecSend, 0xEE);
    drtool::Recording rec(training.File());
    // The receiver comes first because the sink needs its address.
    drtest::UdpReceiver rx;
    drtool::UdpSink sink(rx.Address());
    drtool::SteadyPacer pacer;
    drtool::ReplayOptions options;
    options.dSpeed = 0;
    const drtool::ReplayResult result = drtool::Replay(rec, options, sink, pacer, nullptr);
    EXPECT_EQ(result.nSent, 5);
    EXPECT_EQ(result.nMaybeCut, 2);
    // Datagrams arrive on their own time, so the test waits for all five before it looks at them.
    ASSERT_TRUE(rx.WaitFor(5));
    const std::vector<std::string> vecGot = rx.Datagrams();
    ASSERT_EQ(vecGot.size(), 5u);
    const size_t arrSizes[] = {1, 4, 991, 1024, 1024};
    for (size_t k = 0; k < 5; ++k) {
        ASSERT_EQ(vecGot[k].size(), arrSizes[k]) << k;
        // Compares just the bytes that came from the host: 992 of the 1024 for the fourth message,
        // and the 1024 that were kept for the fifth.
        const size_t nHost = std::min<size_t>(arrSizes[k], static_cast<size_t>(arrLengths[k]));
        for (size_t i = 0; i < nHost; ++i) {
            ASSERT_EQ(static_cast<unsigned char>(vecGot[k][i]),
                      static_cast<unsigned char>(i * 7 + 1))
                << k << " " << i;
        }
    }
    // The 992-byte message's full record holds 32 bytes from behind it: sent, as it may be cut.
    EXPECT_EQ(vecGot[3].substr(992), std::string(32, '\xEE'));
}

// Asks the system's sha256sum for the digest, so the expected value does not come from drtool's
// own hashing. The result is empty if the command cannot be run.
std::string Sha256Sum(const std::string& strPath) {
    const std::string strCommand = "sha256sum '" + strPath + "'";
    FILE* pipe = popen(strCommand.c_str(), "r");
    if (pipe == nullptr) return "";
    // The output starts with 64 hex digits and goes on with the file name, so reading 64
    // characters takes the digest alone.
    char sz[65] = {};
    const size_t n = fread(sz, 1, 64, pipe);
    pclose(pipe);
    return std::string(sz, n);
}

// A copy of a training's file in a folder of its own, where a catalogue may lie beside it.
std::string CopyInto(const testsupport::TempDir& dir, const std::string& strFile) {
    // The copy has a fixed name and copy_file throws when the target exists, so each folder can
    // take one copy. That is why the cases of a later test each make a folder of their own.
    const std::string strCopy = dir.file("101-3-1.db");
    std::filesystem::copy_file(strFile, strCopy);
    return strCopy;
}

// Parses one JSON document per line. Empty text gives an empty list, but a blank line inside would
// throw, so this also checks that the tool prints nothing else to stdout.
std::vector<json> JsonLines(const std::string& strText) {
    std::vector<json> vec;
    std::istringstream in(strText);
    for (std::string str; std::getline(in, str);) vec.push_back(json::parse(str));
    return vec;
}

// The same rules as for merging in the library, now through the tool: the option given twice, the
// environment variable with two paths, and a clash between two files.
TEST(WireCatalogues, SeveralAreMergedAndACommandDefinedTwiceNamesBothFiles) {
    testsupport::TempDir dir("wire-several");
    const net::State s = FilledState();
    const wire_attitude_t att = Attitude(3, 1.5f);
    const Training training(
        {{2, OnTheWire(s), static_cast<int>(sizeof s)}, {2, BytesOf(att), sizeof att}});
    const std::string strState = dir.file("state.json"), strAtt = dir.file("att.json"),
                      strAgain = dir.file("again.json");
    // The network-order state is bound as 0x0201, the way its first two bytes read little-endian.
    // again.json binds the same number to Head to cause the clash.
    std::ofstream(strState) << WireCatalogue({"0x0201=net::State"}, {"net::State"}).ToJson();
    std::ofstream(strAtt) << WireCatalogue({"0x0101=wire_attitude_t"}).ToJson();
    std::ofstream(strAgain) << WireCatalogue({"0x0201=Head"}).ToJson();
    // Takes the message name from each exported line. A line that was not decoded has none and
    // gives "-", which makes the comparison fail with a readable value.
    auto decoded = [&](const drtest::ToolRun& run) {
        EXPECT_EQ(run.nExit, 0) << run.strErr;
        std::vector<std::string> vec;
        for (const json& line : JsonLines(run.strOut)) vec.push_back(line.value("message", "-"));
        return vec;
    };
    const std::vector<std::string> vecBoth = {"net::State", "wire_attitude_t"};
    EXPECT_EQ(decoded(drtest::RunTool({"export", training.File(), "--format", "jsonl",
                                       "--catalogue", strState, "--catalogue", strAtt})),
              vecBoth);
    // Paths are joined by a colon. The variable is removed right after the run and before any
    // check, so the next run does not inherit it.
    setenv("DRTOOL_CATALOGUE", (strState + ":" + strAtt).c_str(), 1);
    const auto fromEnv = drtest::RunTool({"export", training.File(), "--format", "jsonl"});
    unsetenv("DRTOOL_CATALOGUE");
    EXPECT_EQ(decoded(fromEnv), vecBoth);
    const auto twice = drtest::RunTool(
        {"info", training.File(), "--catalogue", strState, "--catalogue", strAgain});
    EXPECT_EQ(twice.nExit, 1);
    // rfind with position 0 tests whether the text starts with the message, so nothing may be
    // printed before it.
    EXPECT_EQ(twice.strErr.rfind(
                  "drtool: command 0x0201 is defined in " + strState + " and in " + strAgain, 0),
              0u)
        << twice.strErr;
}

// A file called catalogue.json in the recording's folder is used without being asked for. The tool
// must then say which one it took, warn when the lengths do not fit it, and give way to one named
// on the command line.
TEST(WireCatalogues, ACatalogueBesideTheRecordingsDecodesAndInfoSaysWhich) {
    testsupport::TempDir dir("wire-beside");
    const net::State s = FilledState();
    // 8 bytes more than the layout: the catalogue is not the one the messages were made with.
    std::vector<unsigned char> vecLong = OnTheWire(s);
    vecLong.resize(vecLong.size() + 8, 0);
    const int nLong = static_cast<int>(vecLong.size());
    // The third message has the same bytes but a reported length of 2, so one message is too short
    // and two are too long for the layout.
    const Training training({{2, vecLong, nLong}, {2, vecLong, nLong}, {2, OnTheWire(s), 2}});
    const std::string strFile = CopyInto(dir, training.File());
    const std::string strCat = dir.file("catalogue.json");
    const auto made = drtest::RunTool({"catalogue", WIRE_HEADER, "--bind", "0x0201=net::State",
                                       "--big-endian", "net::State", "-o", strCat});
    ASSERT_EQ(made.nExit, 0) << made.strErr;

    const auto exported = drtest::RunTool({"export", strFile, "--format", "jsonl"});
    ASSERT_EQ(exported.nExit, 0) << exported.strErr;
    const std::vector<json> vecLines = JsonLines(exported.strOut);
    ASSERT_EQ(vecLines.size(), 3u);
    // A message longer than its layout is still decoded; the mismatch leads to a warning, not to a
    // refusal.
    EXPECT_EQ(vecLines[0]["fields"]["altitude"], -12.5);
    EXPECT_EQ(vecLines[0]["length"], nLong);
    // Worked out: 2 of the 3 are sizeof + 8 long; the third, 2 bytes, is short: 3 of 3 differ.
    const std::string strWarning =
        "drtool: warning: " + strCat + ": 0x0201 net::State: 3 of 3 messages are 2 to " +
        std::to_string(nLong) + " bytes, the layout is " + std::to_string(sizeof s) +
        ": is this the catalogue they were made with?\n";
    EXPECT_NE(exported.strErr.find(strWarning), std::string::npos) << exported.strErr;

    const auto info = drtest::RunTool({"info", strFile});
    ASSERT_EQ(info.nExit, 0) << info.strErr;
    EXPECT_NE(info.strOut.find("\ncatalogue  " + strCat + " (beside the recording)\n"),
              std::string::npos)
        << info.strOut;
    // The text output shortens the digest to its first 16 digits, while the JSON output below
    // carries all 64.
    EXPECT_NE(info.strOut.find("made from  " + std::string(WIRE_HEADER) + " (sha256 " +
                               Sha256Sum(WIRE_HEADER).substr(0, 16) + "...)"),
              std::string::npos)
        << info.strOut;
    EXPECT_NE(info.strErr.find(strWarning), std::string::npos) << info.strErr;
    const auto infoJson = drtest::RunTool({"info", "--json", strFile});
    ASSERT_EQ(infoJson.nExit, 0) << infoJson.strErr;
    const json doc = json::parse(infoJson.strOut);
    EXPECT_EQ(doc["catalogue"]["from"], "beside the recording");
    EXPECT_EQ(doc["catalogue"]["files"], (json{strCat}));
    // made_from is a list here, one entry for each catalogue in use. In a catalogue file made by a
    // single run it is one object.
    EXPECT_EQ(doc["catalogue"]["made_from"][0]["headers"][0]["sha256"], Sha256Sum(WIRE_HEADER));
    ASSERT_EQ(doc["commands"].size(), 1u);
    // All three lengths differ from the layout, but only the 2-byte message is shorter than it, so
    // the two counters must not agree.
    EXPECT_EQ(doc["commands"][0]["other_length"], 3);
    EXPECT_EQ(doc["commands"][0]["short"], 1);
    // One the command line names wins over the one beside.
    const std::string strOther = dir.file("other.json");
    std::ofstream(strOther) << WireCatalogue({"0x0201=Head"}).ToJson();
    const auto named =
        drtest::RunTool({"export", strFile, "--format", "jsonl", "--catalogue", strOther});
    ASSERT_EQ(named.nExit, 0) << named.strErr;
    EXPECT_EQ(JsonLines(named.strOut)[0]["message"], "Head");
}

// A catalogue that was merely found, beside the file or through the environment, may cost the user
// the decoded columns but not the command: exit 0, the plain output and a note or warning. The
// last part shows that the same file named by option is an error instead.
TEST(WireCatalogues, AFoundCatalogueNeverTurnsAWorkingCommandIntoAnError) {
    testsupport::TempDir dir("wire-found");
    const net::State s = FilledState();
    const wire_attitude_t att = Attitude(3, 1.5f);
    const Training training(
        {{2, OnTheWire(s), static_cast<int>(sizeof s)}, {2, BytesOf(att), sizeof att}});
    const std::string strTwo = dir.file("two.json");
    drtool::Catalogue two = WireCatalogue({"0x0201=net::State"}, {"net::State"});
    two.Merge(WireCatalogue({"0x0101=wire_attitude_t"}));
    std::ofstream(strTwo) << two.ToJson();
    // The CSV header without any decoded field. Output that starts with this exact line proves
    // that no field columns were added.
    const std::string strPlain =
        "date,time,time_ms,kind,kind_name,command,length,payload,command_hex,iso_time\n";
    // One way of finding a catalogue that cannot be used as it is. strOutStart must begin the
    // output, and strErr may stand anywhere in the error text.
    struct Case {
        const char* szCase;
        std::string strEnvironment;  // DRTOOL_CATALOGUE
        std::string strBeside;       // catalogue.json beside the file; empty: none
        std::vector<std::string> vecArgs;
        std::string strOutStart, strErr;
    };
    // Broken covers two things: JSON that stops in the middle, and "[]", which is valid JSON but
    // an array where a catalogue is an object. Two layouts are a problem for CSV because it has a
    // single header line for every row.
    const Case cases[] = {
        {"two layouts from the environment: the plain columns",
         strTwo,
         "",
         {"export"},
         strPlain,
         "drtool: note: the plain columns only: CSV shows the fields of one"},
        {"a missing file in the environment",
         dir.file("gone.json"),
         "",
         {"export"},
         strPlain,
         "drtool: warning: decoding without the catalogue that DRTOOL_CATALOGUE names: cannot "
         "read the catalogue"},
        {"a broken catalogue beside",
         "",
         "{\"messages\": [",
         {"export"},
         strPlain,
         "drtool: warning: decoding without the catalogue found beside the recording: "},
        {"a broken catalogue beside, info",
         "",
         "[]",
         {"info"},
         "file ",
         "decoding without the catalogue found beside the recording: "},
        {"two layouts beside",
         "",
         two.ToJson(),
         {"export"},
         strPlain,
         "drtool: note: the plain columns only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szCase);
        // A fresh folder for each case, so that a catalogue.json from the case before is not found
        // again.
        testsupport::TempDir folder("wire-found-case");
        const std::string strFile = CopyInto(folder, training.File());
        if (!c.strBeside.empty()) std::ofstream(folder.file("catalogue.json")) << c.strBeside;
        // The variable is set for one run and removed before the checks, so a failing case cannot
        // influence the next.
        if (!c.strEnvironment.empty()) setenv("DRTOOL_CATALOGUE", c.strEnvironment.c_str(), 1);
        std::vector<std::string> vecArgs = c.vecArgs;
        vecArgs.push_back(strFile);
        const auto run = drtest::RunTool(vecArgs);
        unsetenv("DRTOOL_CATALOGUE");
        EXPECT_EQ(run.nExit, 0) << run.strErr;
        EXPECT_EQ(run.strOut.rfind(c.strOutStart, 0), 0u) << run.strOut.substr(0, 200);
        EXPECT_NE(run.strErr.find(c.strErr), std::string::npos) << run.strErr;
    }
    // Asked for on the command line, the same catalogue is the user's word: refused.
    const auto asked = drtest::RunTool({"export", training.File(), "--catalogue", strTwo});
    // Exit 2 marks a request that must be worded differently, and the message offers two ways to
    // do so. A clash between catalogues, tested above, gives 1.
    EXPECT_EQ(asked.nExit, 2);
    EXPECT_NE(asked.strErr.find("choose one with --command, or use --format jsonl"),
              std::string::npos)
        << asked.strErr;
}

// With --keep-going a refused struct does not stop the rest, yet the run still ends with 1 so that
// a script notices. The catalogue written must describe just what went into it.
TEST(WireHeadersTool, KeepGoingWritesWhatItCanAndRecordsWhereItCameFrom) {
    testsupport::TempDir dir("wire-tool");
    const std::string strCat = dir.file("cat.json");
    // The good binding stands between the two refused ones, so the tool has to go on after a
    // failure and also keep what it had when the next one fails.
    const auto run = drtest::RunTool({"catalogue", WIRE_HEADER, "--bind", "0x10=Tracked", "--bind",
                                      "udp-in:0x0201=net::State", "--bind", "0x11=Holder",
                                      "--big-endian", "net::State", "--keep-going", "-o", strCat});
    EXPECT_EQ(run.nExit, 1) << run.strErr;
    EXPECT_NE(run.strErr.find("drtool: refused: cannot lay out Tracked: it has virtual functions"),
              std::string::npos)
        << run.strErr;
    EXPECT_NE(run.strErr.find("drtool: refused: cannot lay out Holder: member tracked"),
              std::string::npos)
        << run.strErr;
    EXPECT_NE(run.strErr.find("2 of 3 structs refused"), std::string::npos) << run.strErr;
    const json doc = json::parse(drtest::Slurp(strCat));
    ASSERT_EQ(doc["messages"].size(), 1u);
    EXPECT_EQ(doc["messages"][0]["name"], "net::State");
    const json& made = doc["made_from"];
    ASSERT_EQ(made["headers"].size(), 1u);
    EXPECT_EQ(made["headers"][0]["name"], WIRE_HEADER);
    EXPECT_EQ(made["headers"][0]["sha256"], Sha256Sum(WIRE_HEADER));
    // Refused bindings are not recorded: of the three asked for, the one that was laid out
    // remains, with its udp-in prefix.
    EXPECT_EQ(made["bindings"], (json{"udp-in:0x0201=net::State"}));
    EXPECT_EQ(made["big_endian"], (json{"net::State"}));
    EXPECT_EQ(made["endian"], "little");
    // What was written reads back as it was made.
    const drtool::Catalogue cat = drtool::Catalogue::Load(strCat);
    ASSERT_EQ(cat.Made().size(), 1u);
    EXPECT_EQ(cat.Made()[0].second.vecHeaders[0].second, Sha256Sum(WIRE_HEADER));
    // The text is parsed under another source name and must still come out identical, so the
    // source name does not leak into what is written and nothing is lost on the way.
    EXPECT_EQ(drtool::Catalogue::Parse(cat.ToJson(), "again").ToJson(), cat.ToJson());
    // Without --keep-going the first refusal ends the run and nothing is written.
    const auto strict = drtest::RunTool(
        {"catalogue", WIRE_HEADER, "--bind", "0x10=Tracked", "-o", dir.file("none.json")});
    EXPECT_EQ(strict.nExit, 1);
    // A run that fails must not leave a file that could be taken for a complete catalogue.
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.json")));
    const auto bad =
        drtest::RunTool({"catalogue", WIRE_HEADER, "--bind", "0x10=Head", "--endian", "middle"});
    // An unknown option value is a usage error and exits with 2, unlike a struct that cannot be
    // laid out, which exits with 1.
    EXPECT_EQ(bad.nExit, 2);
    EXPECT_EQ(bad.strErr.rfind("drtool: unknown --endian 'middle': little or big", 0), 0u)
        << bad.strErr;
}

// Line breaks that the tool puts between compiler messages must survive, while those that come in
// through a file name must not. Otherwise a name could print a line that looks like the tool's
// own.
TEST(WireHeadersTool, MessagesOfSeveralLinesKeepTheirLineBreaksAndEscapeTheRest) {
    testsupport::TempDir dir("wire-lines");
    const std::string strBad = dir.file("bad.h");
    std::ofstream(strBad) << "struct S { int a };\nstruct T { int b };\n";
    const auto run = drtest::RunTool({"catalogue", strBad, "--bind", "0x10=S"});
    EXPECT_EQ(run.nExit, 1);
    // One compiler message a line, indented under the first.
    EXPECT_NE(run.strErr.find("drtool: the headers do not compile:\n  " + strBad + ":1:"),
              std::string::npos)
        << run.strErr;
    EXPECT_NE(run.strErr.find("\n  " + strBad + ":2:"), std::string::npos) << run.strErr;
    // Looks for the four visible characters of an escaped line break, which would mean that the
    // compiler's messages had been run together.
    EXPECT_EQ(run.strErr.find("\\x0a"), std::string::npos) << run.strErr;
    // A name that holds a line break and an escape sequence: the break starts no line, and
    // both are shown escaped.
    const std::string strOdd = dir.file("odd\ndrtool: done\x1b[2J.h");
    // The header is never created, so the run fails and has to quote the name in its message.
    const auto odd = drtest::RunTool({"catalogue", strOdd, "--bind", "0x10=S"});
    EXPECT_EQ(odd.nExit, 1);
    EXPECT_NE(odd.strErr.find("odd\\x0adrtool: done\\x1b[2J.h"), std::string::npos) << odd.strErr;
    // The escaped form could be there and the raw one as well, so this checks separately that no
    // line starts with the text from the file name.
    EXPECT_EQ(odd.strErr.find("\ndrtool: done"), std::string::npos) << odd.strErr;
}

}  // namespace
