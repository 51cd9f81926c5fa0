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
#include <nlohmann/json.hpp>
#include <set>

#include "read/decode.h"
#include "recorded_fixture.h"
#include "sent_training.h"
#include "verbs/catalogue.h"
#include "wire_messages.h"

using json = nlohmann::json;
using drtest::Send;
using drtest::Training;

namespace {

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
    unsigned char b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    std::reverse(b, b + sizeof(T));
    std::memcpy(vec.data() + nOffset, b, sizeof(T));
}

net::State FilledState() {
    net::State s{};
    s.head = {0x0102, 7};
    s.version = 25;
    s.longitude = -122.357612345;
    s.latitude = 0.65862;
    s.altitude = -12.5f;
    s.rates[0] = 0.125f, s.rates[1] = -3.75e-5f, s.rates[2] = 1e30f;
    s.gear[0] = -2, s.gear[1] = 300;
    s.flags = 0xA5;
    s.ticks = 0x0102030405060708ULL;
    return s;
}

// The state as it travels: each member big-endian in the place the compiler gives it.
std::vector<unsigned char> OnTheWire(const net::State& s) {
    std::vector<unsigned char> vec(sizeof s, 0);
    PutBig(vec, offsetof(net::State, head) + offsetof(net::Head, command), s.head.command);
    PutBig(vec, offsetof(net::State, head) + offsetof(net::Head, seq), s.head.seq);
    PutBig(vec, offsetof(net::State, version), s.version);
    PutBig(vec, offsetof(net::State, longitude), s.longitude);
    PutBig(vec, offsetof(net::State, latitude), s.latitude);
    PutBig(vec, offsetof(net::State, altitude), s.altitude);
    for (size_t i = 0; i < 3; ++i) PutBig(vec, offsetof(net::State, rates) + 4 * i, s.rates[i]);
    for (size_t i = 0; i < 2; ++i) PutBig(vec, offsetof(net::State, gear) + 2 * i, s.gear[i]);
    vec[offsetof(net::State, flags)] = s.flags;
    PutBig(vec, offsetof(net::State, ticks), s.ticks);
    return vec;
}

// Each message's decoded fields, in capture order.
std::vector<json> DecodedFields(const std::string& strFile, const drtool::Catalogue& cat) {
    drtool::Recording rec(strFile);
    const drtool::Decoding decoding(cat, {});
    std::vector<json> vec;
    rec.ForEach({}, [&](const drtool::Message& msg) {
        std::string strObject = "{\"n\":0}";
        decoding.AppendJson(msg, strObject);
        vec.push_back(json::parse(strObject));
    });
    return vec;
}

std::set<std::string> BigEndianFields(const drtool::Layout& layout) {
    std::set<std::string> set;
    for (const drtool::Field& field : layout.vecFields) {
        if (field.bBigEndian) set.insert(field.strName);
    }
    return set;
}

TEST(WireHeaders, StructsInExternCAndNamespacesAreLaidOutAsTheCompilerDoes) {
    // The default language is C++: the extern "C" block must not hide its structs.
    const drtool::Catalogue cat =
        WireCatalogue({"0x0101=wire_attitude_t", "0x0102=net::State", "0x0103=Head"});
    const drtool::Layout* pAtt = cat.Find(1, 0x0101);
    const drtool::Layout* pState = cat.Find(1, 0x0102);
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

TEST(WireHeaders, ByteOrderIsChosenPerStructAndForAll) {
    const std::set<std::string> all = {"head.command", "head.seq", "version", "longitude",
                                       "latitude",     "altitude", "rates",   "gear",
                                       "ticks"};  // flags is one byte: no order
    struct Case {
        const char* szCase;
        std::vector<std::string> vecBigEndian;
        bool bAll;
        std::set<std::string> setBig;
    };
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
    // A struct to make big-endian that the headers lack is refused, not ignored.
    try {
        WireCatalogue({"0x0102=net::State"}, {"Stat"});
        ADD_FAILURE() << "an unknown --big-endian struct was taken";
    } catch (const drtool::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no struct Stat in the headers"), std::string::npos)
            << e.what();
    }
}

TEST(WireHeaders, NetworkOrderValuesComeBackFieldByField) {
    const net::State s = FilledState();
    const Training training({{2, OnTheWire(s), static_cast<int>(sizeof s)}});
    const std::vector<json> vec =
        DecodedFields(training.File(), WireCatalogue({"0x0201=net::State"}, {"net::State"}));
    ASSERT_EQ(vec.size(), 1u);
    // The command number is stored little-endian: 0x0102 sent big-endian reads 0x0201.
    const json& f = vec[0]["fields"];
    EXPECT_EQ(f["head.command"], s.head.command);
    EXPECT_EQ(f["head.seq"], s.head.seq);
    EXPECT_EQ(f["version"], 25);
    EXPECT_EQ(f["longitude"].get<double>(), s.longitude);
    EXPECT_EQ(f["latitude"].get<double>(), s.latitude);
    EXPECT_EQ(f["altitude"].get<double>(), -12.5);
    ASSERT_EQ(f["rates"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<float>(f["rates"][i].get<double>()), s.rates[i]) << i;
    }
    EXPECT_EQ(f["gear"], (json{-2, 300}));
    EXPECT_EQ(f["flags"], 0xA5);
    EXPECT_EQ(f["ticks"].get<uint64_t>(), s.ticks);
}

TEST(WireHeaders, LinuxBitwiseTypesKeepTheirOwnOrder) {
    testsupport::TempDir dir("wire-linux");
    // udphdr's ports and length are __be16; its check is __sum16, which drtool leaves alone.
    udphdr udp{};
    udp.source = htons(5353);
    udp.dest = htons(53);
    udp.len = htons(36);
    const std::string strUdp = dir.file("udp.h"), strLe = dir.file("le.h");
    std::ofstream(strUdp) << "#include <linux/udp.h>\n";
    // __le16 stays little-endian even when every struct is big-endian.
    std::ofstream(strLe) << "#include <linux/types.h>\nstruct Le { __le16 a; unsigned short b; "
                            "__be32 c[2]; };\n";
    std::vector<unsigned char> vecUdp(sizeof udp);
    std::memcpy(vecUdp.data(), &udp, sizeof udp);
    const std::vector<unsigned char> vecLe = {0x34, 0x12, 0x12, 0x34, 0, 0, 0, 5, 0, 0, 1, 0};
    const Training training({{2, vecUdp, static_cast<int>(sizeof udp)}, {2, vecLe, 12}});
    for (const bool bAll : {false, true}) {
        drtool::Catalogue cat = WireCatalogue({"0xE914=udphdr"}, {}, bAll, strUdp);
        cat.Merge(WireCatalogue({"0x1234=Le"}, {}, true, strLe));
        const std::vector<json> vec = DecodedFields(training.File(), cat);
        ASSERT_EQ(vec.size(), 2u);
        EXPECT_EQ(vec[0]["fields"]["source"], 5353) << bAll;
        EXPECT_EQ(vec[0]["fields"]["dest"], 53) << bAll;
        EXPECT_EQ(vec[0]["fields"]["len"], 36) << bAll;
        EXPECT_EQ(vec[1]["fields"], (json{{"a", 0x1234}, {"b", 0x1234}, {"c", {5, 256}}}));
    }
}

TEST(WireHeaders, WhatCannotBeLaidOutIsRefusedByNameWithTheReason) {
    testsupport::TempDir dir("wire-refused");
    const std::string strIp = dir.file("ip.h");
    std::ofstream(strIp) << "#include <linux/ip.h>\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"0x10=Tracked"},
         "cannot lay out Tracked: it has virtual functions: the compiler adds a vtable pointer"},
        {{"0x10=Holder"}, "cannot lay out Holder: member tracked has virtual functions"},
        {{"0x10=State"},
         "struct State is ambiguous: net::State and other::State; name it with its namespace"},
        {{"0x10=ip.h:iphdr"}, "cannot lay out iphdr: member ihl is a bit-field"},
    };
    for (const auto& [vecBindings, strMessage] : cases) {
        std::string strBinding = vecBindings[0], strHeader = WIRE_HEADER;
        if (const size_t n = strBinding.find("ip.h:"); n != std::string::npos) {
            strBinding.erase(n, 5);
            strHeader = strIp;
        }
        try {
            WireCatalogue({strBinding}, {}, false, strHeader);
            ADD_FAILURE() << strBinding << " was taken";
        } catch (const drtool::Error& e) {
            EXPECT_NE(std::string(e.what()).find(strMessage), std::string::npos) << e.what();
        }
    }
}

TEST(WireHeaders, SeveralCataloguesMergeAndACommandDefinedTwiceNamesBothFiles) {
    auto one = [](const std::string& strCommand, const std::string& strName) {
        return R"({"messages": [{"command": ")" + strCommand + R"(", "name": ")" + strName +
               R"(", "size": 2, "fields": [{"name": "a", "offset": 0, "type": "u16"}]}]})";
    };
    drtool::Catalogue cat = drtool::Catalogue::Parse(one("0x0001", "A"), "a.json");
    cat.Merge(drtool::Catalogue::Parse(one("0x0002", "B"), "b.json"));
    ASSERT_TRUE(cat.Find(1, 1) && cat.Find(1, 2));
    EXPECT_EQ(cat.Find(1, 2)->strName, "B");
    EXPECT_EQ(cat.Sources(), (std::vector<std::string>{"a.json", "b.json"}));
    try {
        cat.Merge(drtool::Catalogue::Parse(one("0x0002", "C"), "c.json"));
        ADD_FAILURE() << "a command defined twice was taken";
    } catch (const drtool::Error& e) {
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
    EXPECT_FALSE(old.Find(1, 5)->FindField("n")->bBigEndian);
    EXPECT_TRUE(old.Made().empty());
}

std::string Sha256Sum(const std::string& strPath) {
    const std::string strCommand = "sha256sum '" + strPath + "'";
    FILE* pipe = popen(strCommand.c_str(), "r");
    if (pipe == nullptr) return "";
    char sz[65] = {};
    const size_t n = fread(sz, 1, 64, pipe);
    pclose(pipe);
    return std::string(sz, n);
}

TEST(WireHeadersTool, KeepGoingWritesWhatItCanAndRecordsWhereItCameFrom) {
    testsupport::TempDir dir("wire-tool");
    const std::string strCat = dir.file("cat.json");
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
    EXPECT_EQ(made["bindings"], (json{"udp-in:0x0201=net::State"}));
    EXPECT_EQ(made["big_endian"], (json{"net::State"}));
    EXPECT_EQ(made["endian"], "little");
    // What was written reads back as it was made.
    const drtool::Catalogue cat = drtool::Catalogue::Load(strCat);
    ASSERT_EQ(cat.Made().size(), 1u);
    EXPECT_EQ(cat.Made()[0].second.vecHeaders[0].second, Sha256Sum(WIRE_HEADER));
    EXPECT_EQ(drtool::Catalogue::Parse(cat.ToJson(), "again").ToJson(), cat.ToJson());
    // Without --keep-going the first refusal ends the run and nothing is written.
    const auto strict = drtest::RunTool(
        {"catalogue", WIRE_HEADER, "--bind", "0x10=Tracked", "-o", dir.file("none.json")});
    EXPECT_EQ(strict.nExit, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.json")));
    const auto bad =
        drtest::RunTool({"catalogue", WIRE_HEADER, "--bind", "0x10=Head", "--endian", "middle"});
    EXPECT_EQ(bad.nExit, 2);
    EXPECT_EQ(bad.strErr.rfind("drtool: unknown --endian 'middle': little or big", 0), 0u)
        << bad.strErr;
}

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
    EXPECT_EQ(run.strErr.find("\\x0a"), std::string::npos) << run.strErr;
    // A name that holds a line break and an escape sequence: the break may not start a line
    // of its own at the margin, and the escape stays escaped.
    const std::string strOdd = dir.file("odd\ndrtool: done\x1b[2J.h");
    const auto odd = drtest::RunTool({"catalogue", strOdd, "--bind", "0x10=S"});
    EXPECT_EQ(odd.nExit, 1);
    EXPECT_NE(odd.strErr.find("odd\n  drtool: done\\x1b[2J.h"), std::string::npos) << odd.strErr;
    EXPECT_EQ(odd.strErr.find("\ndrtool: done"), std::string::npos) << odd.strErr;
}

}  // namespace
