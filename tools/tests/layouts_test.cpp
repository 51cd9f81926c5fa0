// Layouts beyond one fixed struct per command: tails of as many elements as a message holds,
// made from headers in DIS's style and Linux's own, and decoded as the host wrote them. The
// compiler that built this test places every member; the values are the ones the test put in.
#include <gtest/gtest.h>

#include <linux/ethtool.h>

#include <cstddef>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalogue/from_headers.h"
#include "dis_messages.h"
#include "exported_fixture.h"
#include "read/decode.h"
#include "written_fixture.h"

using json = nlohmann::json;
using namespace drtest;

namespace {

const int64_t kDate = 20270103;

void PutBig(std::string& str, size_t nAt, uint64_t n, size_t nBytes) {
    for (size_t i = 0; i < nBytes; ++i) {
        str[nAt + i] = static_cast<char>(n >> (8 * (nBytes - 1 - i)));
    }
}
void PutBigFloat(std::string& str, size_t nAt, float f) {
    uint32_t n = 0;
    std::memcpy(&n, &f, 4);
    PutBig(str, nAt, n, 4);
}
void PutBigDouble(std::string& str, size_t nAt, double d) {
    uint64_t n = 0;
    std::memcpy(&n, &d, 8);
    PutBig(str, nAt, n, 8);
}

// The recorder keeps the host's bytes and 32 from behind them, here 0xEE, so that a decoder
// reading past the host's message would show them.
std::string Kept(const std::string& strHost) {
    return (strHost + std::string(32, '\xEE')).substr(0, 1024);
}

drtool::Message Received(int nKind, const std::string& strHost, int64_t nTimeMs = 36000000) {
    drtool::Message msg;
    msg.nKind = nKind;
    msg.nDate = kDate;
    msg.nTimeMs = nTimeMs;
    uint16_t nCommand = 0;
    std::memcpy(&nCommand, strHost.data(), std::min<size_t>(2, strHost.size()));
    msg.nCommand = static_cast<int16_t>(nCommand);
    msg.strPayload = Kept(strHost);
    return msg;
}

// What an Entity State PDU's sender puts in it: the values follow from the seed.
struct EntityState {
    int nSeed = 0;
    uint8_t nCount = 0;   // numberOfArticulationParameters
    size_t nRecords = 0;  // records sent behind the fixed part
    size_t nExtra = 0;    // bytes behind them that make no whole record
    size_t nCut = 0;      // 0, or the host's message is cut to this many bytes
    float Value(size_t i) const { return 0.25f * static_cast<float>(nSeed * 10 + i) - 3; }
    uint32_t Type(size_t i) const { return 4096u + static_cast<uint32_t>(i) * 32u + 11u; }
};

// The PDU in network order, its members placed where the compiler puts DisEntityStatePdu's.
std::string EntityStatePdu(const EntityState& e) {
    const size_t nLength = sizeof(DisEntityStatePdu) + e.nRecords * 16 + e.nExtra;
    std::string str(nLength, '\x5A');
    str[offsetof(DisEntityStatePdu, header.protocolVersion)] = 6;
    str[offsetof(DisEntityStatePdu, header.exerciseID)] = 1;
    str[offsetof(DisEntityStatePdu, header.pduType)] = DIS_PDU_ENTITY_STATE;
    str[offsetof(DisEntityStatePdu, header.protocolFamily)] = 1;
    PutBig(str, offsetof(DisEntityStatePdu, header.timestamp), 1000u + e.nSeed, 4);
    PutBig(str, offsetof(DisEntityStatePdu, header.length), nLength, 2);
    PutBig(str, offsetof(DisEntityStatePdu, header.padding), 0, 2);
    PutBig(str, offsetof(DisEntityStatePdu, entityId.site), 17, 2);
    PutBig(str, offsetof(DisEntityStatePdu, entityId.application), 23, 2);
    PutBig(str, offsetof(DisEntityStatePdu, entityId.entity), 300u + e.nSeed, 2);
    str[offsetof(DisEntityStatePdu, forceId)] = static_cast<char>(1 + e.nSeed % 3);
    str[offsetof(DisEntityStatePdu, numberOfArticulationParameters)] = static_cast<char>(e.nCount);
    PutBig(str, offsetof(DisEntityStatePdu, entityType.country), 225, 2);
    PutBigFloat(str, offsetof(DisEntityStatePdu, entityLinearVelocity.x),
                12.5f + static_cast<float>(e.nSeed));
    PutBigDouble(str, offsetof(DisEntityStatePdu, entityLocation.x), -2707189.25 - e.nSeed);
    PutBigDouble(str, offsetof(DisEntityStatePdu, entityLocation.z), 4759346.125);
    PutBig(str, offsetof(DisEntityStatePdu, entityAppearance), 0x00010203u * e.nSeed, 4);
    std::memcpy(&str[offsetof(DisEntityStatePdu, marking.characters)], "TANK-0\0\0\0\0\0", 11);
    str[offsetof(DisEntityStatePdu, marking.characters) + 5] = static_cast<char>('0' + e.nSeed);
    for (size_t i = 0; i < e.nRecords; ++i) {
        const size_t nAt = offsetof(DisEntityStatePdu, articulationParameters) +
                           i * sizeof(DisArticulationParameter);
        str[nAt + offsetof(DisArticulationParameter, parameterTypeDesignator)] = 0;
        str[nAt + offsetof(DisArticulationParameter, changeIndicator)] = static_cast<char>(i + 1);
        PutBig(str, nAt + offsetof(DisArticulationParameter, partAttachedTo), i, 2);
        PutBig(str, nAt + offsetof(DisArticulationParameter, parameterType), e.Type(i), 4);
        PutBigFloat(str, nAt + offsetof(DisArticulationParameter, parameterValue), e.Value(i));
        PutBig(str, nAt + offsetof(DisArticulationParameter, padding), 0, 4);
    }
    return e.nCut == 0 ? str : str.substr(0, e.nCut);
}

// The DIS header's Entity State PDU, its records counted by its count field.
drtool::Catalogue DisCatalogue() {
    drtool::HeaderOptions options;
    options.vecHeaders = {DIS_HEADER};
    options.bBigEndian = true;
    options.vecCounts = {"DisEntityStatePdu.articulationParameters=numberOfArticulationParameters"};
    return drtool::CatalogueFromHeaders(options,
                                        {drtool::ParseBinding("0x0106=DisEntityStatePdu")});
}

json DecodedFields(const drtool::Decoding& decoding, const drtool::Message& msg) {
    std::string str = "{\"command\":" + std::to_string(msg.nCommand) + "}";
    decoding.AppendJson(msg, str);
    return json::parse(str);
}

TEST(Tail, IsLaidOutAsTheCompilerPlacesTheFlexibleArray) {
    const drtool::Catalogue cat = DisCatalogue();
    ASSERT_EQ(cat.Entries().size(), 1u);
    const drtool::Layout& layout = cat.Entries()[0].layout;
    EXPECT_EQ(layout.nSize, offsetof(DisEntityStatePdu, articulationParameters));
    ASSERT_TRUE(layout.tail);
    EXPECT_EQ(layout.tail->nOffset, offsetof(DisEntityStatePdu, articulationParameters));
    EXPECT_EQ(layout.tail->nElementSize, sizeof(DisArticulationParameter));
    EXPECT_EQ(layout.CountField(), layout.FindField("numberOfArticulationParameters"));
    // Every element there can be: a u8 count gives up to 255, the 1024 bytes kept 55.
    EXPECT_EQ(layout.vecTailFields.size(), 55u * 6u);
    const drtool::Field* pValue = layout.FindField("articulationParameters[54].parameterValue");
    ASSERT_NE(pValue, nullptr);
    EXPECT_EQ(pValue->nOffset, offsetof(DisEntityStatePdu, articulationParameters) + 54 * 16 +
                                   offsetof(DisArticulationParameter, parameterValue));
    EXPECT_TRUE(pValue->bBigEndian);
    EXPECT_EQ(layout.FindField("articulationParameters[55].parameterValue"), nullptr);
    // Written and read back, the layout is the same.
    const drtool::Catalogue back = drtool::Catalogue::Parse(cat.ToJson(), "back.json");
    EXPECT_TRUE(drtool::SameLayout(back.Entries()[0].layout, layout));
    EXPECT_EQ(back.ToJson(), cat.ToJson());
    EXPECT_EQ(back.Made()[0].second.vecCounts,
              std::vector<std::string>{
                  "DisEntityStatePdu.articulationParameters=numberOfArticulationParameters"});
}

TEST(Tail, DecodesTheWholeRecordsTheCountAllows) {
    const drtool::Catalogue cat = DisCatalogue();
    const drtool::Decoding decoding(cat, {});
    struct Case {
        EntityState sent;
        size_t nDecoded;
    } const kCases[] = {
        {{1, 0, 0, 0, 0}, 0},    // none
        {{2, 3, 3, 0, 0}, 3},    // as many as counted
        {{3, 5, 2, 0, 0}, 2},    // counted more than sent: the whole ones sent
        {{4, 1, 3, 0, 0}, 1},    // sent more than counted: the counted ones
        {{5, 3, 2, 7, 0}, 2},    // a part of a third record is no record
        {{6, 4, 4, 0, 200}, 3},  // cut within the fourth
        {{7, 2, 2, 0, 100}, 0},  // shorter than the fixed part, the count is held
        {{8, 2, 2, 0, 19}, 0},   // too short for the count itself
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE("seed " + std::to_string(c.sent.nSeed));
        const json line = DecodedFields(decoding, Received(2, EntityStatePdu(c.sent)));
        const json& fields = line.at("fields");
        for (size_t i = 0; i < c.nDecoded; ++i) {
            const std::string strAt = "articulationParameters[" + std::to_string(i) + "].";
            EXPECT_EQ(fields.at(strAt + "parameterValue").get<double>(), c.sent.Value(i));
            EXPECT_EQ(fields.at(strAt + "parameterType"), c.sent.Type(i));
            EXPECT_EQ(fields.at(strAt + "changeIndicator"), i + 1);
            EXPECT_EQ(fields.at(strAt + "partAttachedTo"), i);
        }
        size_t nTail = 0;
        for (const auto& item : fields.items()) {
            nTail += item.key().rfind("articulationParameters[", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(nTail, c.nDecoded * 6);
        // The tail's elements are never listed absent: only the fixed part's fields are.
        for (const json& name : line.value("absent", json::array())) {
            EXPECT_EQ(name.get<std::string>().find('['), std::string::npos) << name;
        }
        if (c.sent.nCut == 0 || c.sent.nCut >= 144) {
            EXPECT_EQ(fields.at("entityLocation.x"), -2707189.25 - c.sent.nSeed);
            EXPECT_EQ(fields.at("marking.characters"), "TANK-" + std::to_string(c.sent.nSeed));
            EXPECT_EQ(fields.at("numberOfArticulationParameters"), c.sent.nCount);
        }
    }
}

TEST(Tail, WarnsOnlyOfMessagesShorterThanTheFixedPart) {
    const drtool::Catalogue cat = DisCatalogue();
    drtool::LengthTally tally;
    const drtool::Layout* pLayout = &cat.Entries()[0].layout;
    for (const EntityState& e : {EntityState{1, 0, 0, 0, 0}, EntityState{2, 3, 3, 0, 0},
                                 EntityState{3, 2, 2, 9, 0}, EntityState{4, 0, 0, 0, 120}}) {
        tally.Count(Received(2, EntityStatePdu(e)), pLayout);
    }
    EXPECT_EQ(tally.Other(2, 0x0106), 1);
    EXPECT_EQ(tally.Warnings(cat),
              std::vector<std::string>{"0x0106 DisEntityStatePdu: 1 of 4 messages are 120 bytes, "
                                       "the layout's fixed part is 144: is this the catalogue "
                                       "they were made with?"});
}

TEST(Tail, ConditionsAndCsvTakeTheElementsAMessageHolds) {
    const drtool::Catalogue cat = DisCatalogue();
    const std::vector<drtool::Message> vecSent = {Received(2, EntityStatePdu({1, 2, 2, 0, 0})),
                                                  Received(2, EntityStatePdu({2, 1, 3, 0, 0})),
                                                  Received(2, EntityStatePdu({3, 3, 3, 0, 0}))};
    // The second record: its value is 0.25 * (10 * seed + 1) - 3, sent by the first and third
    // only, for the second counts one.
    struct Case {
        std::string strWhere;
        std::vector<bool> vecPass;
    } const kCases[] = {
        {"articulationParameters[1].parameterValue > -100", {true, false, true}},
        {"articulationParameters[1].parameterValue = -0.25", {true, false, false}},
        {"articulationParameters[2].parameterType = 4171", {false, false, true}},
        {"articulationParameters[0].changeIndicator = 1", {true, true, true}},
    };
    for (const Case& c : kCases) {
        const drtool::Decoding decoding(cat, {c.strWhere});
        for (size_t i = 0; i < vecSent.size(); ++i) {
            EXPECT_EQ(decoding.Wants(vecSent[i]), c.vecPass[i]) << c.strWhere << " " << i;
        }
    }
    const drtool::Decoding decoding(cat, {});
    const drtool::Layout& layout = cat.Entries()[0].layout;
    const std::vector<std::string> vecHeader = Split(drtool::Decoding::CsvHeader(layout), ',');
    const std::vector<std::string> vecTail(vecHeader.end() - 6, vecHeader.end());
    EXPECT_EQ(vecTail, (std::vector<std::string>{"articulationParameters[].parameterTypeDesignator",
                                                 "articulationParameters[].changeIndicator",
                                                 "articulationParameters[].partAttachedTo",
                                                 "articulationParameters[].parameterType",
                                                 "articulationParameters[].parameterValue",
                                                 "articulationParameters[].padding"}));
    const char* const kCells[][6] = {
        {"0 0", "1 2", "0 1", "4107 4139", "-0.5 -0.25", "0 0"},
        {"0", "1", "0", "4107", "2", "0"},
        {"0 0 0", "1 2 3", "0 1 2", "4107 4139 4171", "4.5 4.75 5", "0 0 0"}};
    for (size_t i = 0; i < vecSent.size(); ++i) {
        std::string strLine;
        decoding.AppendCsv(layout, vecSent[i], strLine);
        std::vector<std::string> vecCells = Split(strLine, ',');
        vecCells.resize(vecHeader.size());
        for (size_t f = 0; f < 6; ++f) {
            EXPECT_EQ(vecCells[vecCells.size() - 6 + f], kCells[i][f]) << i << " " << vecTail[f];
        }
    }
}

// Linux's own flexible arrays: a register dump of as many bytes as its len says, and a field
// that no field counts, which takes what the message holds.
TEST(Tail, LinuxFlexibleArraysDecodeAsTheKernelWritesThem) {
    testsupport::TempDir dir("layouts-uapi");
    const std::string strHeader = dir.file("uapi.h");
    std::ofstream(strHeader) << "#include <linux/ethtool.h>\n";
    drtool::HeaderOptions options;
    options.vecHeaders = {strHeader};
    options.strLanguage = "c";
    options.vecCounts = {"ethtool_regs.data=len"};
    const drtool::Catalogue cat =
        drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("0x0004=ethtool_regs"),
                                               drtool::ParseBinding("0x001b=ethtool_gstrings")});
    const drtool::Layout& regs = cat.Entries()[0].layout;
    ASSERT_TRUE(regs.tail);
    EXPECT_EQ(regs.tail->nOffset, offsetof(ethtool_regs, data));
    EXPECT_EQ(regs.tail->strCount, "len");
    const drtool::Layout& strings = cat.Entries()[1].layout;
    ASSERT_TRUE(strings.tail);
    EXPECT_EQ(strings.tail->strCount, "");
    // A u32 count: as many as the 1024 bytes kept can hold.
    EXPECT_EQ(regs.vecTailFields.size(), 1024 - offsetof(ethtool_regs, data));
    const drtool::Decoding decoding(cat, {});
    std::string strRegs(sizeof(ethtool_regs) + 9, '\0');
    ethtool_regs head{};
    head.cmd = ETHTOOL_GREGS, head.version = 3, head.len = 5;
    std::memcpy(&strRegs[0], &head, sizeof head);
    for (int i = 0; i < 9; ++i) strRegs[sizeof head + i] = static_cast<char>(0xA0 + i);
    const json regsLine = DecodedFields(decoding, Received(1, strRegs));
    EXPECT_EQ(regsLine.at("fields").at("data[4]"), 0xA4);
    EXPECT_FALSE(regsLine.at("fields").contains("data[5]"));
    std::string strStrings(sizeof(ethtool_gstrings) + 3, '\0');
    ethtool_gstrings gs{};
    gs.cmd = ETHTOOL_GSTRINGS, gs.len = 1;
    std::memcpy(&strStrings[0], &gs, sizeof gs);
    std::memcpy(&strStrings[sizeof gs], "eth", 3);
    const json stringsLine = DecodedFields(decoding, Received(1, strStrings));
    EXPECT_EQ(stringsLine.at("fields").at("data[2]"), 'h');
    EXPECT_FALSE(stringsLine.at("fields").contains("data[3]"));
}

TEST(Tail, BadTailsAreRefusedWithTheirPath) {
    const std::string strHead =
        R"({"messages": [{"command": 1, "name": "M", "size": 8, "fields": [
        {"name": "n", "offset": 2, "type": "u8"}, {"name": "f", "offset": 4, "type": "f32"}],
        "tail": )";
    struct Case {
        const char* szTail;
        const char* szFault;
    } const kCases[] = {
        {R"({"name": "t", "offset": 8, "size": 2, "count": "m", "fields": [{"offset": 0, "type": "u16"}]})",
         "$.messages[0].tail.count: 'm' is no integer field of the message's fixed part"},
        {R"({"name": "t", "offset": 8, "size": 2, "count": "f", "fields": [{"offset": 0, "type": "u16"}]})",
         "$.messages[0].tail.count: 'f' is no integer field"},
        {R"({"name": "t", "offset": 8, "size": 0, "fields": [{"offset": 0, "type": "u8"}]})",
         "$.messages[0].tail.size: 0 bytes"},
        {R"({"name": "t", "offset": 1024, "size": 1, "fields": [{"offset": 0, "type": "u8"}]})",
         "$.messages[0].tail.offset: 0 to 1023"},
        {R"({"name": "t", "offset": 1000, "size": 30, "fields": [{"offset": 0, "type": "u8"}]})",
         "$.messages[0].tail.size: 30 bytes: an element is 1 to 24 bytes"},
        {R"({"name": "n", "offset": 8, "size": 1, "fields": [{"offset": 0, "type": "u8"}]})",
         "$.messages[0].tail.name: 'n' is a field of the fixed part too"},
        {R"({"name": "t", "offset": 8, "size": 2, "fields": [{"offset": 1, "type": "u16"}]})",
         "$.messages[0].tail.fields[0].offset: field ends at byte 3, past the message's size of 2"},
        {R"({"name": "t", "offset": 8, "size": 4, "fields": [{"offset": 0, "type": "u16"}, {"offset": 2, "type": "u16"}]})",
         "$.messages[0].tail.fields[0]: missing \"name\""},
        {R"({"name": "t[2]", "offset": 8, "size": 1, "fields": [{"offset": 0, "type": "u8"}]})",
         "$.messages[0].tail.name: not a name"},
        {R"({"name": "t", "offset": 8, "size": 1, "fields": []})",
         "$.messages[0].tail.fields: an element has no fields"},
        {R"({"name": "t", "offset": 8, "size": 1, "fields": [{"offset": 0, "type": "u8"}], "cont": 1})",
         "$.messages[0].tail: unknown key \"cont\""},
    };
    for (const Case& c : kCases) {
        try {
            drtool::Catalogue::Parse(strHead + c.szTail + "}]}", "cat.json");
            ADD_FAILURE() << c.szTail << " was taken";
        } catch (const drtool::Error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("cat.json: ") + c.szFault),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(Tail, HeadersWithoutAFaithfulTailAreRefused) {
    testsupport::TempDir dir("layouts-refused");
    const std::string strHeader = dir.file("tails.h");
    std::ofstream(strHeader) << R"(#include <stdint.h>
struct Fixed { uint8_t n; uint16_t values[4]; uint32_t after; };
struct Inner { uint8_t n; uint8_t data[]; };
struct Outer { uint32_t a; struct { uint8_t n; uint8_t data[]; } in; };
struct Grid { uint8_t n; uint8_t rows[][4]; };
struct Counted { float f; uint8_t n; uint8_t data[]; };
)";
    struct Case {
        const char* szStruct;
        std::vector<std::string> vecCounts;
        const char* szFault;
    } const kCases[] = {
        {"Fixed",
         {"Fixed.values=n"},
         "cannot lay out Fixed: member values is an array that --count names, but not the last "
         "member"},
        {"Fixed", {"Fixed.after=n"}, "--count Fixed.after=n: after is no array member of Fixed"},
        {"Counted", {"Counted.data=f"}, "--count Counted.data=f: f is no integer field of Counted"},
        {"Counted", {"Counted.data=m"}, "--count Counted.data=m: m is no integer field of Counted"},
        {"Outer", {}, "cannot lay out Outer: member in.data is a flexible array inside a member"},
        {"Grid", {}, "cannot lay out Grid: member rows is an array of arrays"},
        {"Inner", {"Inner"}, "bad --count 'Inner': STRUCT.ARRAY=FIELD"},
        {"Inner", {"Nothing.data=n"}, "no struct Nothing in the headers"},
    };
    for (const Case& c : kCases) {
        drtool::HeaderOptions options;
        options.vecHeaders = {strHeader};
        options.strLanguage = "c";
        options.vecCounts = c.vecCounts;
        try {
            drtool::CatalogueFromHeaders(options,
                                         {drtool::ParseBinding(std::string("1=") + c.szStruct)});
            ADD_FAILURE() << c.szStruct << " was laid out";
        } catch (const drtool::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.szFault), std::string::npos) << e.what();
        }
    }
    // A fixed array at the end, counted, is a tail; the fixed part ends where it begins.
    drtool::HeaderOptions options;
    options.vecHeaders = {strHeader};
    options.strLanguage = "c";
    std::ofstream(strHeader, std::ios::app) << "struct Last { uint16_t n; uint16_t v[8]; };\n";
    options.vecCounts = {"Last.v=n"};
    const drtool::Catalogue cat =
        drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("1=Last")});
    const drtool::Layout& layout = cat.Entries()[0].layout;
    ASSERT_TRUE(layout.tail);
    EXPECT_EQ(layout.nSize, 2u);
    EXPECT_EQ(layout.tail->nElementSize, 2u);
    EXPECT_EQ(layout.vecFields.size(), 1u);
}

}  // namespace
