// Layouts beyond one fixed struct per command: tails of as many elements as a message holds,
// made from headers in DIS's style and Linux's own, and decoded as the host wrote them. The
// compiler that built this test places every member; the values are the ones the test put in.
#include <gtest/gtest.h>

#include <linux/ethtool.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalogue/from_headers.h"
#include "dis_messages.h"
#include "exported_fixture.h"
#include "read/decode.h"
#include "read/review.h"
#include "write/pcap.h"
#include "written_fixture.h"

using json = nlohmann::json;
using namespace drtest;

namespace {

// The date put on both the messages built by Received and the recording of the DisFamily fixture,
// so the two kinds of test share one value.
const int64_t kDate = 20270103;

// Writes the low nBytes of n, most significant byte first, whatever the order of the machine
// running the test. With n = 300 (0x012C) and two bytes, 0x01 goes to nAt and 0x2C to nAt + 1.
// Higher bits are dropped without notice, and str must already reach nAt + nBytes, for operator[]
// does not grow it.
void PutBig(std::string& str, size_t nAt, uint64_t n, size_t nBytes) {
    for (size_t i = 0; i < nBytes; ++i) {
        str[nAt + i] = static_cast<char>(n >> (8 * (nBytes - 1 - i)));
    }
}
// Copies the float's bits into an integer, since shifts need one and a cast would convert the
// value instead. 1.0f becomes 0x3F800000 and is written 3F 80 00 00.
void PutBigFloat(std::string& str, size_t nAt, float f) {
    uint32_t n = 0;
    std::memcpy(&n, &f, 4);
    PutBig(str, nAt, n, 4);
}
// As PutBigFloat, with the eight bytes of a double: n must be 64 bits wide, or the upper half of
// the value would be lost.
void PutBigDouble(std::string& str, size_t nAt, double d) {
    uint64_t n = 0;
    std::memcpy(&n, &d, 8);
    PutBig(str, nAt, n, 8);
}

// The recorder keeps the host's bytes and 32 from behind them, here 0xEE, so that a decoder
// reading past the host's message would show them.
std::string Kept(const std::string& strHost) {
    // Padding comes before the cut, so a message of 1000 bytes keeps just 24 of the filler and one
    // of 1024 keeps none. Below 993 bytes the result is exactly 32 longer than the host's message.
    return (strHost + std::string(32, '\xEE')).substr(0, 1024);
}

// Builds a message as a recording would give it to the decoder. The host's length is passed on
// only through the size of the padded payload; no field here states it. Tests of short messages
// depend on that, because the payload itself holds more bytes than the host sent.
drtool::Message Received(int nKind, const std::string& strHost, int64_t nTimeMs = 36000000) {
    drtool::Message msg;
    msg.nKind = nKind;
    msg.nDate = kDate;
    msg.nTimeMs = nTimeMs;
    uint16_t nCommand = 0;
    // The command is the first two bytes in the machine's own order, so a PDU that begins 06 01
    // has command 0x0106 on a little-endian machine. A host message of one byte or none copies
    // what there is and leaves the rest of nCommand zero.
    std::memcpy(&nCommand, strHost.data(), std::min<size_t>(2, strHost.size()));
    msg.nCommand = static_cast<int16_t>(nCommand);
    msg.strPayload = Kept(strHost);
    return msg;
}

// What an Entity State PDU's sender puts in it: the values follow from the seed.
struct EntityState {
    // Aggregate initialisers such as {2, 3, 3, 0, 0} fill the members in this order: seed, count,
    // records, extra bytes, cut. Adding or moving a member changes the meaning of each such list
    // below.
    int nSeed = 0;
    // Kept apart from nRecords so that a PDU can claim more or fewer records than it carries.
    uint8_t nCount = 0;   // numberOfArticulationParameters
    size_t nRecords = 0;  // records sent behind the fixed part
    size_t nExtra = 0;    // bytes behind them that make no whole record
    size_t nCut = 0;      // 0, or the host's message is cut to this many bytes
    // A multiple of 0.25, which a float holds exactly at these sizes, so tests may compare with
    // equality. Seed 1 and record 1 give 0.25 * 11 - 3 = -0.25.
    float Value(size_t i) const { return 0.25f * static_cast<float>(nSeed * 10 + i) - 3; }
    // Differs for each record but not for each seed: records 0, 1 and 2 have 4107, 4139 and 4171.
    uint32_t Type(size_t i) const { return 4096u + static_cast<uint32_t>(i) * 32u + 11u; }
};

// The PDU in network order, its members placed where the compiler puts DisEntityStatePdu's.
std::string EntityStatePdu(const EntityState& e) {
    // This is the length before any cut: the fixed part is 144 bytes, so three records and no
    // extra bytes make 192.
    const size_t nLength =
        offsetof(DisEntityStatePdu, articulationParameters) + e.nRecords * 16 + e.nExtra;
    // The filler is not zero, so a member that is not set below, and the nExtra bytes at the end,
    // hold 0x5A in each byte and cannot pass for an empty value.
    std::string str(nLength, '\x5A');
    // Version 6 and exercise 1 are the first two bytes of the PDU, and together they are what
    // Received reads as command 0x0106. Changing either one breaks the bindings to that command.
    str[offsetof(DisEntityStatePdu, header.protocolVersion)] = 6;
    str[offsetof(DisEntityStatePdu, header.exerciseID)] = 1;
    str[offsetof(DisEntityStatePdu, header.pduType)] = DIS_PDU_ENTITY_STATE;
    str[offsetof(DisEntityStatePdu, header.protocolFamily)] = 1;
    PutBig(str, offsetof(DisEntityStatePdu, header.timestamp), 1000u + e.nSeed, 4);
    // The header states the uncut length, also when nCut shortens the message at the end.
    PutBig(str, offsetof(DisEntityStatePdu, header.length), nLength, 2);
    PutBig(str, offsetof(DisEntityStatePdu, header.padding), 0, 2);
    PutBig(str, offsetof(DisEntityStatePdu, entityId.site), 17, 2);
    PutBig(str, offsetof(DisEntityStatePdu, entityId.application), 23, 2);
    PutBig(str, offsetof(DisEntityStatePdu, entityId.entity), 300u + e.nSeed, 2);
    // Seeds 0, 3 and 6 get force 1; the export test that filters on forceId counts on exactly
    // those three among its eight PDUs.
    str[offsetof(DisEntityStatePdu, forceId)] = static_cast<char>(1 + e.nSeed % 3);
    // Written from nCount, not from the number of records that follow, which is how the mismatched
    // cases arise.
    str[offsetof(DisEntityStatePdu, numberOfArticulationParameters)] = static_cast<char>(e.nCount);
    PutBig(str, offsetof(DisEntityStatePdu, entityType.country), 225, 2);
    PutBigFloat(str, offsetof(DisEntityStatePdu, entityLinearVelocity.x),
                12.5f + static_cast<float>(e.nSeed));
    PutBigDouble(str, offsetof(DisEntityStatePdu, entityLocation.x), -2707189.25 - e.nSeed);
    PutBigDouble(str, offsetof(DisEntityStatePdu, entityLocation.z), 4759346.125);
    PutBig(str, offsetof(DisEntityStatePdu, entityAppearance), 0x00010203u * e.nSeed, 4);
    str[offsetof(DisEntityStatePdu, marking.characterSet)] = 1;  // ASCII
    // The literal spells out eleven characters, six of text and five zeros, so the copy fills the
    // marking to its end and leaves no 0x5A behind the text.
    std::memcpy(&str[offsetof(DisEntityStatePdu, marking.characters)], "TANK-0\0\0\0\0\0", 11);
    // Replaces the 0 of TANK-0 by the seed. One character is written, so seeds must stay within 0
    // to 9 for the marking to be a digit.
    str[offsetof(DisEntityStatePdu, marking.characters) + 5] = static_cast<char>('0' + e.nSeed);
    // Each record tells its own index in three members: the change indicator is i + 1, the part
    // attached to is i, and the type and value follow from i. A decoder that mixes up two records,
    // or two members of one, gives a wrong number.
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
    // The cut comes last, so a shortened message still carries the count and length of the whole
    // one, as long as those bytes survive.
    return e.nCut == 0 ? str : str.substr(0, e.nCut);
}

// The DIS header's Entity State PDU, its records counted by its count field.
drtool::Catalogue DisCatalogue() {
    // Big-endian is set because EntityStatePdu writes network order. The count has to be named
    // here: the option ties the array to the field that says how many of its records are meant.
    drtool::HeaderOptions options;
    options.vecHeaders = {DIS_HEADER};
    options.bBigEndian = true;
    options.vecCounts = {"DisEntityStatePdu.articulationParameters=numberOfArticulationParameters"};
    // The command 0x0106 is the version and exercise bytes, not the PDU type, so this catalogue
    // gives the Entity State layout to each message with that start. Tests with several PDU types
    // need a binding with a choice instead, as DisFamily makes.
    return drtool::CatalogueFromHeaders(options,
                                        {drtool::ParseBinding("0x0106=DisEntityStatePdu")});
}

// AppendJson is handed an object that is already closed and has one member, and what it leaves
// must still parse. If it broke the object, json::parse would throw and the test would fail here
// rather than at a field.
json DecodedFields(const drtool::Decoding& decoding, const drtool::Message& msg) {
    std::string str = "{\"command\":" + std::to_string(msg.nCommand) + "}";
    decoding.AppendJson(msg, str);
    return json::parse(str);
}

// Compares the layout made from the header with offsetof and sizeof from the compiler of this
// test, so no offset is repeated by hand. The later parts check the bounds on the number of
// elements and that the catalogue survives being written and read.
TEST(Tail, IsLaidOutWhereTheCompilerPlacesTheRecords) {
    const drtool::Catalogue cat = DisCatalogue();
    ASSERT_EQ(cat.Entries().size(), 1u);
    const drtool::Layout& layout = cat.Entries()[0].layout;
    // The size of a layout with a tail is that of its fixed part alone; the length warnings and
    // the info table use the same 144.
    EXPECT_EQ(layout.nSize, offsetof(DisEntityStatePdu, articulationParameters));
    ASSERT_TRUE(layout.tail);
    EXPECT_EQ(layout.tail->nOffset, offsetof(DisEntityStatePdu, articulationParameters));
    EXPECT_EQ(layout.tail->nElementSize, sizeof(DisArticulationParameter));
    // Compares pointers, not names: the count must be the very field of the fixed part that
    // FindField returns.
    EXPECT_EQ(layout.CountField(), layout.FindField("numberOfArticulationParameters"));
    // Every element there can be: a u8 count gives up to 255, the 1024 bytes kept 55.
    EXPECT_EQ(layout.vecTailFields.size(), 55u * 6u);
    // Index 54 is the last that fits. Its record starts at 144 + 54 * 16 = 1008 and ends at 1024,
    // the limit of what is kept.
    const drtool::Field* pValue = layout.FindField("articulationParameters[54].parameterValue");
    ASSERT_NE(pValue, nullptr);
    EXPECT_EQ(pValue->nOffset, offsetof(DisEntityStatePdu, articulationParameters) + 54 * 16 +
                                   offsetof(DisArticulationParameter, parameterValue));
    EXPECT_TRUE(pValue->bBigEndian);
    // A 56th record would start at byte 1024, behind the last byte kept, so no field is made for
    // it.
    EXPECT_EQ(layout.FindField("articulationParameters[55].parameterValue"), nullptr);
    // A count of one byte counts no more than 255 elements of one byte, though 1020 would fit.
    const drtool::Catalogue bytes = drtool::Catalogue::Parse(R"({"messages": [
      {"command": 1, "name": "B", "size": 4, "fields": [{"name": "n", "offset": 3, "type": "u8"}],
       "tail": {"name": "b", "offset": 4, "size": 1, "count": "n",
                "fields": [{"offset": 0, "type": "u8"}]}}]})",
                                                             "bytes.json");
    EXPECT_EQ(bytes.Entries()[0].layout.vecTailFields.size(), 255u);
    EXPECT_NE(bytes.Entries()[0].layout.FindField("b[254]"), nullptr);
    // Written and read back, the layout is the same.
    const drtool::Catalogue back = drtool::Catalogue::Parse(cat.ToJson(), "back.json");
    EXPECT_TRUE(drtool::SameLayout(back.Entries()[0].layout, layout));
    // The text has to match as well as the layout, so writing a catalogue that was read changes
    // nothing in it.
    EXPECT_EQ(back.ToJson(), cat.ToJson());
    // The options a catalogue was made with travel in its JSON; here the count must come back in
    // the form it was given.
    EXPECT_EQ(back.Made()[0].second.vecCounts,
              std::vector<std::string>{
                  "DisEntityStatePdu.articulationParameters=numberOfArticulationParameters"});
}

TEST(Tail, DecodesTheWholeRecordsTheCountAllows) {
    const drtool::Catalogue cat = DisCatalogue();
    const drtool::Decoding decoding(cat, {});
    // The number decoded is the smaller of the count and the whole records within the host's
    // bytes. Cut to 200 bytes, a PDU has 56 behind the fixed part, and 56 / 16 leaves 3 whole
    // records of the 4 counted. Cut to 19, it ends just before the count at byte 19, where the
    // payload holds a 0xEE of padding that must not be taken as a count of 238.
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
        // Kind 2 is the one the tool's output calls udp-in. The catalogue's binding names no kind,
        // so it applies here.
        const json line = DecodedFields(decoding, Received(2, EntityStatePdu(c.sent)));
        const json& fields = line.at("fields");
        for (size_t i = 0; i < c.nDecoded; ++i) {
            const std::string strAt = "articulationParameters[" + std::to_string(i) + "].";
            // Exact comparison works because Value gives multiples of 0.25, which pass from float
            // to double unchanged.
            EXPECT_EQ(fields.at(strAt + "parameterValue").get<double>(), c.sent.Value(i));
            EXPECT_EQ(fields.at(strAt + "parameterType"), c.sent.Type(i));
            EXPECT_EQ(fields.at(strAt + "changeIndicator"), i + 1);
            EXPECT_EQ(fields.at(strAt + "partAttachedTo"), i);
        }
        // Counts the tail's keys in the whole output, since the loop above would not notice an
        // element too many.
        size_t nTail = 0;
        for (const auto& item : fields.items()) {
            nTail += item.key().rfind("articulationParameters[", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(nTail, c.nDecoded * 6);
        // The tail's elements are never listed absent: only the fixed part's fields are.
        for (const json& name : line.value("absent", json::array())) {
            EXPECT_EQ(name.get<std::string>().find('['), std::string::npos) << name;
        }
        // The values of the fixed part are checked only where all its 144 bytes were sent. That
        // takes in the cut to 200 and leaves out those to 100 and 19.
        if (c.sent.nCut == 0 || c.sent.nCut >= 144) {
            EXPECT_EQ(fields.at("entityLocation.x"), -2707189.25 - c.sent.nSeed);
            // The zeros that fill the marking up to eleven characters are not part of the decoded
            // text.
            EXPECT_EQ(fields.at("marking.characters"), "TANK-" + std::to_string(c.sent.nSeed));
            EXPECT_EQ(fields.at("numberOfArticulationParameters"), c.sent.nCount);
        }
    }
}

// A signed count below zero counts none, and a count of none none, whatever follows.
TEST(Tail, ACountOfNoneOrLessDecodesNoElement) {
    // The fixed part is three bytes: the command and an i8 count at byte 2. The elements are
    // single bytes from byte 3 on.
    const drtool::Catalogue cat = drtool::Catalogue::Parse(R"({"messages": [
      {"command": 9, "name": "S", "size": 3, "fields": [{"name": "n", "offset": 2, "type": "i8"}],
       "tail": {"name": "v", "offset": 3, "size": 1, "count": "n",
                "fields": [{"offset": 0, "type": "u8"}]}}]})",
                                                           "signed.json");
    const drtool::Decoding decoding(cat, {});
    // 0xFF is -1 and 0x80 is -128 in an i8. Read as unsigned they would be 255 and 128, and all
    // four letters behind them would be decoded. The count of 2 shows that the same layout does
    // give elements when asked for some.
    for (const auto& [cCount, nDecoded] :
         std::vector<std::pair<char, size_t>>{{'\xFF', 0}, {'\x80', 0}, {'\0', 0}, {'\2', 2}}) {
        // The length 2 is given because the command's second byte is zero, at which a plain C
        // string would end.
        const json fields =
            DecodedFields(decoding, Received(1, std::string("\x09\x00", 2) + cCount + "abcd"))
                .at("fields");
        // One field is the count itself, which is decoded whatever its value; the others are the
        // elements.
        EXPECT_EQ(fields.size(), 1 + nDecoded) << fields.dump();
    }
}

// A layout with a tail has no single right length, so messages longer than the fixed part must not
// count as odd. Just the one that ends before byte 144 does.
TEST(Tail, WarnsOnlyOfMessagesShorterThanTheFixedPart) {
    const drtool::Catalogue cat = DisCatalogue();
    drtool::LengthTally tally;
    const drtool::Layout* pLayout = &cat.Entries()[0].layout;
    // The lengths are 144, 192, 185 and 120. The third has nine bytes behind its two records that
    // make no whole one, and still causes no warning.
    for (const EntityState& e : {EntityState{1, 0, 0, 0, 0}, EntityState{2, 3, 3, 0, 0},
                                 EntityState{3, 2, 2, 9, 0}, EntityState{4, 0, 0, 0, 120}}) {
        tally.Count(Received(2, EntityStatePdu(e)), pLayout);
    }
    EXPECT_EQ(tally.Other(2, 0x0106), 1);
    // The warning sets the one short message against all four counted, and speaks of the fixed
    // part because the layout has a tail.
    EXPECT_EQ(tally.Warnings(cat),
              std::vector<std::string>{"0x0106 DisEntityStatePdu: 1 of 4 messages are 120 bytes, "
                                       "the layout's fixed part is 144: is this the catalogue "
                                       "they were made with?"});
}

// Conditions and CSV both have to respect the count. The second message carries three records but
// counts one, so its other two must be invisible to either.
TEST(Tail, ConditionsAndCsvTakeTheElementsAMessageHolds) {
    const drtool::Catalogue cat = DisCatalogue();
    // Each list is seed, count, records: the seeds 1, 2 and 3 count 2, 1 and 3 records.
    const std::vector<drtool::Message> vecSent = {Received(2, EntityStatePdu({1, 2, 2, 0, 0})),
                                                  Received(2, EntityStatePdu({2, 1, 3, 0, 0})),
                                                  Received(2, EntityStatePdu({3, 3, 3, 0, 0}))};
    // The second record: its value is 0.25 * (10 * seed + 1) - 3, sent by the first and third
    // only, for the second counts one.
    struct Case {
        std::string strWhere;
        // One result for each message of vecSent, in its order.
        std::vector<bool> vecPass;
    } const kCases[] = {
        {"articulationParameters[1].parameterValue > -100", {true, false, true}},
        {"articulationParameters[1].parameterValue = -0.25", {true, false, false}},
        {"articulationParameters[2].parameterType = 4171", {false, false, true}},
        {"articulationParameters[0].changeIndicator = 1", {true, true, true}},
    };
    // The condition > -100 holds for every value sent, so it tests presence alone: a message
    // without the element fails it. For the second record seed 1 gives -0.25 and seed 3 gives
    // 4.75, so the equality picks the first message only. 4171 is the type of a third record,
    // which only the third message counts.
    for (const Case& c : kCases) {
        const drtool::Decoding decoding(cat, {c.strWhere});
        for (size_t i = 0; i < vecSent.size(); ++i) {
            EXPECT_EQ(decoding.Wants(vecSent[i]), c.vecPass[i]) << c.strWhere << " " << i;
        }
    }
    const drtool::Decoding decoding(cat, {});
    const drtool::Layout& layout = cat.Entries()[0].layout;
    const std::vector<std::string> vecHeader = Split(drtool::Decoding::CsvHeader(layout), ',');
    // The tail comes last in the header and takes one column for each field of an element, written
    // with empty brackets, not one for each possible element. A full set would be 55 * 6 columns
    // here.
    const std::vector<std::string> vecTail(vecHeader.end() - 6, vecHeader.end());
    EXPECT_EQ(vecTail, (std::vector<std::string>{"articulationParameters[].parameterTypeDesignator",
                                                 "articulationParameters[].changeIndicator",
                                                 "articulationParameters[].partAttachedTo",
                                                 "articulationParameters[].parameterType",
                                                 "articulationParameters[].parameterValue",
                                                 "articulationParameters[].padding"}));
    // One cell holds a field's values from all elements, parted by spaces in record order. For
    // seed 3 the values are 0.25 * 30 - 3 = 4.5, then 4.75 and 5; for seed 2 just the 2 of the one
    // record counted.
    const char* const kCells[][6] = {
        {"0 0", "1 2", "0 1", "4107 4139", "-0.5 -0.25", "0 0"},
        {"0", "1", "0", "4107", "2", "0"},
        {"0 0 0", "1 2 3", "0 1 2", "4107 4139 4171", "4.5 4.75 5", "0 0 0"}};
    for (size_t i = 0; i < vecSent.size(); ++i) {
        std::string strLine;
        decoding.AppendCsv(layout, vecSent[i], strLine);
        std::vector<std::string> vecCells = Split(strLine, ',');
        // Gives the row as many cells as the header, so that counting six back from its end lands
        // on the tail's columns and cannot run below zero.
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
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the headers are read from it.
    std::ofstream(strHeader) << "#include <linux/ethtool.h>\n";
    drtool::HeaderOptions options;
    options.vecHeaders = {strHeader};
    // Flexible array members belong to C; standard C++ has none.
    options.strLanguage = "c";
    // Only the register dump gets a count. The array of ethtool_gstrings is left without one on
    // purpose, to test the other kind of tail.
    options.vecCounts = {"ethtool_regs.data=len"};
    // The two commands are the values of ETHTOOL_GREGS and ETHTOOL_GSTRINGS. Both structs begin
    // with cmd, so its low two bytes, first in memory on a little-endian machine, are what
    // Received takes as the command.
    const drtool::Catalogue cat =
        drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("0x0004=ethtool_regs"),
                                               drtool::ParseBinding("0x001b=ethtool_gstrings")});
    const drtool::Layout& regs = cat.Entries()[0].layout;
    ASSERT_TRUE(regs.tail);
    EXPECT_EQ(regs.tail->nOffset, offsetof(ethtool_regs, data));
    EXPECT_EQ(regs.tail->strCount, "len");
    const drtool::Layout& strings = cat.Entries()[1].layout;
    ASSERT_TRUE(strings.tail);
    // An empty name stands for a tail without a count; the length of the message alone limits it.
    EXPECT_EQ(strings.tail->strCount, "");
    // A u32 count: as many as the 1024 bytes kept can hold.
    EXPECT_EQ(regs.vecTailFields.size(), 1024 - offsetof(ethtool_regs, data));
    const drtool::Decoding decoding(cat, {});
    // Nine bytes follow the fixed part while len says 5. The size of the struct does not include
    // its flexible array, so the dump starts right at sizeof.
    std::string strRegs(sizeof(ethtool_regs) + 9, '\0');
    ethtool_regs head{};
    head.cmd = ETHTOOL_GREGS, head.version = 3, head.len = 5;
    std::memcpy(&strRegs[0], &head, sizeof head);
    // Byte i of the dump is 0xA0 + i, so the value found shows which byte it was read from.
    for (int i = 0; i < 9; ++i) strRegs[sizeof head + i] = static_cast<char>(0xA0 + i);
    const json regsLine = DecodedFields(decoding, Received(1, strRegs));
    EXPECT_EQ(regsLine.at("fields").at("data[4]"), 0xA4);
    // The sixth byte was sent but not counted, so it gives no field.
    EXPECT_FALSE(regsLine.at("fields").contains("data[5]"));
    // The host sends three bytes of strings. len is set to 1 below, yet no --count names it, so it
    // must not limit the array.
    std::string strStrings(sizeof(ethtool_gstrings) + 3, '\0');
    ethtool_gstrings gs{};
    gs.cmd = ETHTOOL_GSTRINGS, gs.len = 1;
    std::memcpy(&strStrings[0], &gs, sizeof gs);
    std::memcpy(&strStrings[sizeof gs], "eth", 3);
    const json stringsLine = DecodedFields(decoding, Received(1, strStrings));
    EXPECT_EQ(stringsLine.at("fields").at("data[2]"), 'h');
    // The byte after "eth" is the padding of 0xEE, present in the payload but not in the host's
    // message. With no count to stop it, the decoder has to stop at the host's length.
    EXPECT_FALSE(stringsLine.at("fields").contains("data[3]"));
}

// Each case puts one faulty tail behind the same valid fixed part, so the error can come from
// nothing but the tail. The path in the message is checked as well as the reason.
TEST(Tail, BadTailsAreRefusedWithTheirPath) {
    // Left open after "tail", to be completed by a case. The message offers an integer field n and
    // a float f, which the cases on count and name refer to.
    const std::string strHead =
        R"({"messages": [{"command": 1, "name": "M", "size": 8, "fields": [
        {"name": "n", "offset": 2, "type": "u8"}, {"name": "f", "offset": 4, "type": "f32"}],
        "tail": )";
    // Some limits follow from the 1024 bytes of a record: a tail at offset 1000 leaves 24, so an
    // element of 30 does not fit. A u16 at byte 1 of a two-byte element would end at 3. The name
    // of a field may be left out when an element has one field, as other tests here do, but not
    // when it has two.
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
            // The suffix closes the message, the list and the document, in that order.
            drtool::Catalogue::Parse(strHead + c.szTail + "}]}", "cat.json");
            // Reached only if Parse threw nothing. An exception of another type is not caught
            // below and fails the test through the framework.
            ADD_FAILURE() << c.szTail << " was taken";
        } catch (const drtool::Error& e) {
            // The file name is joined to the expected text, so the path has to follow it directly;
            // a right reason at the wrong place does not match.
            EXPECT_NE(std::string(e.what()).find(std::string("cat.json: ") + c.szFault),
                      std::string::npos)
                << e.what();
        }
    }
}

// Every element's fields are made: a tail that would make more than a bound is refused before
// any is, so that a hostile file takes no memory without end.
TEST(Tail, ATailOfTooManyFieldsIsRefusedBeforeItIsMade) {
    // The 300 fields all lie at byte 0 of a one-byte element. They may overlap, and so a small
    // file can ask for a great many fields.
    std::string strFields;
    for (int i = 0; i < 300; ++i) {
        strFields += std::string(i == 0 ? "" : ", ") + R"({"name": "f)" + std::to_string(i) +
                     R"(", "offset": 0, "type": "u8"})";
    }
    // With the tail at offset 0 and elements of one byte, 1024 elements fit. Times 300 fields that
    // is 307200, above the bound of 262144.
    const std::string strTail = R"({"command": 1, "name": "M", "size": 0, "fields": [],
        "tail": {"name": "t", "offset": 0, "size": 1, "fields": [)" +
                                strFields + "]}}";
    try {
        drtool::Catalogue::Parse(R"({"messages": [)" + strTail + "]}", "big.json");
        ADD_FAILURE() << "307200 fields were made";
    } catch (const drtool::Error& e) {
        // The whole text is compared, so a change to the bound or to the wording has to be made
        // here too.
        EXPECT_STREQ(e.what(),
                     "big.json: $.messages[0].tail: the catalogue's tails would make more than "
                     "262144 fields of their elements");
    }
}

TEST(Tail, HeadersWithoutAFaithfulTailAreRefused) {
    testsupport::TempDir dir("layouts-refused");
    const std::string strHeader = dir.file("tails.h");
    // Each struct but the plain Inner has a shape that cannot become a tail: an array followed by
    // a member, a flexible array within a member, an array of arrays, or a count that may be a
    // float. Inner serves for bad --count options. The file is closed at the end of the statement,
    // before it is used.
    std::ofstream(strHeader) << R"(#include <stdint.h>
struct Fixed { uint8_t n; uint16_t values[4]; uint32_t after; };
struct Inner { uint8_t n; uint8_t data[]; };
struct Outer { uint32_t a; struct { uint8_t n; uint8_t data[]; } in; };
struct Grid { uint8_t n; uint8_t rows[][4]; };
struct Counted { float f; uint8_t n; uint8_t data[]; };
)";
    // Struct and counts go together: Fixed and Counted are refused for what the count names, Outer
    // and Grid without any count, and Inner for an option that does not parse or names an unknown
    // struct.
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
            // The command is the same for all cases and plays no part in the faults; only the
            // struct bound to it matters.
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
    // Added to the file after the refused cases have run, and read with it by the next call of
    // CatalogueFromHeaders.
    std::ofstream(strHeader, std::ios::app) << "struct Last { uint16_t n; uint16_t v[8]; };\n";
    options.vecCounts = {"Last.v=n"};
    const drtool::Catalogue cat =
        drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("1=Last")});
    const drtool::Layout& layout = cat.Entries()[0].layout;
    ASSERT_TRUE(layout.tail);
    // Only n is left in the fixed part, so its size is 2 and not the 18 bytes of the whole struct.
    EXPECT_EQ(layout.nSize, 2u);
    EXPECT_EQ(layout.tail->nElementSize, 2u);
    // The array is no longer listed among the fixed fields; its elements belong to the tail alone.
    EXPECT_EQ(layout.vecFields.size(), 1u);
}

// What a Fire PDU's sender puts in it.
struct Fire {
    int nSeed = 0;
    // Steps of 100 from 1500.5 are exact in a float, and seeds 4 and 6 are the ones in the fixture
    // that exceed 1800.
    float Range() const { return 1500.5f + 100.0f * static_cast<float>(nSeed); }
    double X() const { return 1234567.5 + nSeed; }
};

// Writes a PDU of fixed size, 96 bytes, with zeros where nothing is set. Version and exercise are
// the same as in EntityStatePdu, so both share command 0x0106 and the type byte alone tells them
// apart.
std::string FirePdu(const Fire& f) {
    std::string str(sizeof(DisFirePdu), '\0');
    str[offsetof(DisFirePdu, header.protocolVersion)] = 6;
    str[offsetof(DisFirePdu, header.exerciseID)] = 1;
    str[offsetof(DisFirePdu, header.pduType)] = DIS_PDU_FIRE;
    str[offsetof(DisFirePdu, header.protocolFamily)] = 2;
    PutBig(str, offsetof(DisFirePdu, header.length), sizeof(DisFirePdu), 2);
    PutBig(str, offsetof(DisFirePdu, firingEntityId.site), 17, 2);
    // 300 plus the seed, at the same offset as the entity number of an Entity State PDU. Seed
    // reads either kind through that one place, so the base and the position must agree in both
    // builders.
    PutBig(str, offsetof(DisFirePdu, firingEntityId.entity), 300u + f.nSeed, 2);
    PutBig(str, offsetof(DisFirePdu, targetEntityId.entity), 900u + f.nSeed, 2);
    PutBig(str, offsetof(DisFirePdu, eventId.eventNumber), 40u + f.nSeed, 2);
    // Above 65535 for each seed, so a reader that took two of the four bytes would give a wrong
    // value.
    PutBig(str, offsetof(DisFirePdu, fireMissionIndex), 70000u + f.nSeed, 4);
    PutBigDouble(str, offsetof(DisFirePdu, locationInWorldCoordinates.x), f.X());
    PutBig(str, offsetof(DisFirePdu, burstDescriptor.warhead), 5000u + f.nSeed, 2);
    PutBig(str, offsetof(DisFirePdu, burstDescriptor.fuse), 1000, 2);
    PutBig(str, offsetof(DisFirePdu, burstDescriptor.quantity), 1u + f.nSeed, 2);
    PutBig(str, offsetof(DisFirePdu, burstDescriptor.rate), 10, 2);
    PutBigFloat(str, offsetof(DisFirePdu, velocity.x), -4.5f);
    PutBigFloat(str, offsetof(DisFirePdu, range), f.Range());
    return str;
}

// Entity State and Fire PDUs under one command, chosen by the PDU type byte, made by the verb
// from the header as a user would.
class DisFamily : public ::testing::Test {
  protected:
    // Runs once before the suite's first test. It has the tool write the catalogue, then writes
    // one recording and remembers the PDUs in s_vecSent; the tests rebuild what they expect from
    // those PDUs and compare it with each verb's output.
    static void SetUpTestSuite() {
        // A pointer, so that the directory is made here and removed in TearDownTestSuite, and not
        // at some point of static construction or destruction.
        s_pDir = new testsupport::TempDir("layouts-dis");
        s_strCatalogue = s_pDir->file("dis.json");
        // Both bindings name the same kind and command and differ in the value of header.pduType.
        // Without the choice in brackets they would be refused as one command bound twice.
        const ToolRun made =
            RunTool({"catalogue", DIS_HEADER, "--endian", "big", "--bind",
                     "udp-in:0x0106[header.pduType=1]=DisEntityStatePdu", "--bind",
                     "udp-in:0x0106[header.pduType=2]=DisFirePdu", "--count",
                     "DisEntityStatePdu.articulationParameters=numberOfArticulationParameters",
                     "-o", s_strCatalogue});
        ASSERT_EQ(made.nExit, 0) << made.strErr;
        s_strFile = s_pDir->file("41-7-1.db");
        drtest::WrittenRecording rec(s_strFile, 41, 7, kDate, 36000000, 36600000);
        // Each Add moves the time on by 10, 3 or 5 ms, so times strictly rise and the order of the
        // recording is that of s_vecSent. The tests match output lines to PDUs by index.
        int64_t nAt = 36000000;
        // The seeds 0 to 7 carry 0, 1, 2, 3, 0, 1, 2, 3 records, and each even seed also sends a
        // Fire PDU. With the odd one at the end this makes 8 + 4 + 1 = 13 messages; the counts in
        // the tests below rest on these numbers.
        for (int i = 0; i < 8; ++i) {
            const size_t nRecords = static_cast<size_t>(i % 4);
            // s_vecSent takes the PDU as the host sent it, while the recording gets it with the
            // padding, so a test comparing the two notices padding that leaks into the output.
            s_vecSent.push_back(
                EntityStatePdu({i, static_cast<uint8_t>(nRecords), nRecords, 0, 0}));
            rec.Add(2, nAt += 10, Kept(s_vecSent.back()));
            if (i % 2 == 0) {
                s_vecSent.push_back(FirePdu({i}));
                rec.Add(2, nAt += 3, Kept(s_vecSent.back()));
            }
        }
        // A PDU type the catalogue has no layout for: its command's, with none of its values.
        std::string strOther = FirePdu({99});
        // Byte 2 is the PDU type. The rest stays a valid Fire PDU, so a tool that ignored the type
        // would show plausible values here.
        strOther[2] = 3;
        s_vecSent.push_back(strOther);
        rec.Add(2, nAt += 5, Kept(strOther));
    }
    static void TearDownTestSuite() { delete s_pDir; }

    static testsupport::TempDir* s_pDir;
    static std::string s_strCatalogue, s_strFile;
    static std::vector<std::string> s_vecSent;  // the hosts' PDUs, in order
};
// Static members declared in the class need these definitions outside it to have storage.
testsupport::TempDir* DisFamily::s_pDir = nullptr;
std::string DisFamily::s_strCatalogue, DisFamily::s_strFile;
std::vector<std::string> DisFamily::s_vecSent;

// Goes through unsigned char so that a type above 127 would not turn negative where char is
// signed.
int PduType(const std::string& strPdu) {
    return static_cast<unsigned char>(strPdu[2]);
}
// Gets the seed back from a PDU of either type: the two bytes are joined in network order and the
// base of 300 taken off. 0x012E is 302, thus seed 2. It works for Entity State PDUs because a
// header and then an entity identifier start both structs.
int Seed(const std::string& strPdu) {
    return (static_cast<unsigned char>(strPdu[offsetof(DisFirePdu, firingEntityId.entity)]) << 8 |
            static_cast<unsigned char>(strPdu[offsetof(DisFirePdu, firingEntityId.entity) + 1])) -
           300;
}
// Reads the count byte, and so has meaning for Entity State PDUs only. It equals the records sent
// because the fixture gives both the same number, which the mismatched PDUs of the Tail tests do
// not.
size_t Records(const std::string& strPdu) {
    return static_cast<unsigned char>(
        strPdu[offsetof(DisEntityStatePdu, numberOfArticulationParameters)]);
}

// Values as tshark -T fields writes them: floats with 6 significant digits, doubles with 15,
// the occurrences of a field parted by commas.
std::string Float(float f) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.6g", static_cast<double>(f));
    return sz;
}
// Needs more digits than Float: with six, -2707189.25 would lose its fraction and the seeds could
// no longer be told apart.
std::string Double(double d) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.15g", d);
    return sz;
}

// Runs the command-line verbs over one recording and checks that each chooses the layout by the
// value in the PDU. What was sent is worked out again from s_vecSent, so the fixture's loop is not
// repeated here.
TEST_F(DisFamily, EveryVerbPicksTheLayoutOfEachPdu) {
    const ToolRun lines =
        RunTool({"export", s_strFile, "--catalogue", s_strCatalogue, "--format", "jsonl"});
    ASSERT_EQ(lines.nExit, 0) << lines.strErr;
    const std::vector<std::string> vecLines = Lines(lines.strOut);
    // The PDU without a layout must still give a line. The index loop below depends on the two
    // lists having the same length.
    ASSERT_EQ(vecLines.size(), s_vecSent.size());
    for (size_t i = 0; i < vecLines.size(); ++i) {
        const json line = json::parse(vecLines[i]);
        const std::string& strPdu = s_vecSent[i];
        const int nSeed = Seed(strPdu);
        SCOPED_TRACE(vecLines[i].substr(0, 200));
        if (PduType(strPdu) == DIS_PDU_ENTITY_STATE) {
            ASSERT_EQ(line.value("message", ""), "DisEntityStatePdu");
            const json& fields = line.at("fields");
            EXPECT_EQ(fields.at("entityLocation.x"), -2707189.25 - nSeed);
            const EntityState sent{nSeed, static_cast<uint8_t>(Records(strPdu)), Records(strPdu), 0,
                                   0};
            // Goes one past the three records that a PDU here has at most, so that a record too
            // many is noticed in each PDU.
            for (size_t r = 0; r < 4; ++r) {
                const std::string strField =
                    "articulationParameters[" + std::to_string(r) + "].parameterValue";
                EXPECT_EQ(fields.contains(strField), r < sent.nRecords) << strField;
                if (r < sent.nRecords) {
                    EXPECT_EQ(fields.at(strField).get<double>(), sent.Value(r));
                }
            }
        } else if (PduType(strPdu) == DIS_PDU_FIRE) {
            ASSERT_EQ(line.value("message", ""), "DisFirePdu");
            EXPECT_EQ(line.at("fields").at("range").get<double>(), Fire{nSeed}.Range());
            EXPECT_EQ(line.at("fields").at("locationInWorldCoordinates.x"), Fire{nSeed}.X());
        } else {
            EXPECT_FALSE(line.contains("message"));
        }
    }
    // --where takes each layout's fields, and --message one layout.
    struct Case {
        std::vector<std::string> vecArgs;
        // Derived from the fixture: four Fire PDUs; ranges of 1500.5, 1700.5, 1900.5 and 2100.5,
        // two of them above 1800; four Entity State PDUs with at least two records, from seeds 2,
        // 3, 6 and 7; and force 1 for seeds 0, 3 and 6. The PDU of type 3 matches none, having no
        // fields.
        size_t nLines;
    } const kCases[] = {
        {{"--where", "header.pduType = 2"}, 4},
        {{"--where", "range > 1800"}, 2},  // seeds 4 and 6
        {{"--where", "articulationParameters[1].changeIndicator = 2"}, 4},
        {{"--message", "DisFirePdu"}, 4},
        {{"--message", "DisEntityStatePdu", "--where", "forceId = 1"}, 3},
    };
    for (const Case& c : kCases) {
        std::vector<std::string> vecArgs = {"export",       s_strFile,  "--catalogue",
                                            s_strCatalogue, "--format", "jsonl"};
        vecArgs.insert(vecArgs.end(), c.vecArgs.begin(), c.vecArgs.end());
        const ToolRun run = RunTool(vecArgs);
        EXPECT_EQ(run.nExit, 0) << run.strErr;
        EXPECT_EQ(Lines(run.strOut).size(), c.nLines) << testing::PrintToString(c.vecArgs);
    }
    // CSV shows one layout: the command's several are refused, and --message chooses one.
    const ToolRun several = RunTool({"export", s_strFile, "--catalogue", s_strCatalogue});
    // Asking for CSV without choosing a layout is an error of usage with exit code 2, the same as
    // naming a message that is not in the catalogue.
    EXPECT_EQ(several.nExit, 2);
    EXPECT_NE(several.strErr.find("choose one with --message"), std::string::npos)
        << several.strErr;
    const ToolRun fire =
        RunTool({"export", s_strFile, "--catalogue", s_strCatalogue, "--message", "DisFirePdu"});
    ASSERT_EQ(fire.nExit, 0) << fire.strErr;
    const std::vector<std::string> vecCsv = Lines(fire.strOut);
    // The header row and the four Fire PDUs.
    ASSERT_EQ(vecCsv.size(), 5u);
    const std::vector<std::string> vecHeader = Split(vecCsv[0], ',');
    // The column is looked up by name, so the test holds if columns move. The assertion below
    // catches a name not found, for which find gives the end and nRange the size.
    const size_t nRange =
        std::find(vecHeader.begin(), vecHeader.end(), "range") - vecHeader.begin();
    ASSERT_LT(nRange, vecHeader.size());
    for (size_t i = 1; i < vecCsv.size(); ++i) {
        // Fire PDUs came from the even seeds only, so row i belongs to seed 2 * (i - 1): row 3 is
        // seed 4 with 1900.5.
        EXPECT_EQ(Split(vecCsv[i], ',').at(nRange),
                  Float(Fire{2 * static_cast<int>(i - 1)}.Range()));
    }
    const ToolRun bad =
        RunTool({"export", s_strFile, "--catalogue", s_strCatalogue, "--message", "DisNone"});
    EXPECT_EQ(bad.nExit, 2);
    EXPECT_NE(bad.strErr.find("no message DisNone in the catalogue: DisEntityStatePdu, DisFirePdu"),
              std::string::npos)
        << bad.strErr;
    // The report names every layout of the command, and charts a field of each.
    const std::string strPage = s_pDir->file("report.html");
    const ToolRun report = RunTool({"report", s_strFile, "--catalogue", s_strCatalogue, "--field",
                                    "header.length", "-o", strPage});
    ASSERT_EQ(report.nExit, 0) << report.strErr;
    const std::string strHtml = Slurp(strPage);
    EXPECT_NE(strHtml.find("<td>DisEntityStatePdu / DisFirePdu</td>"), std::string::npos);
    // timeline takes --message as export does.
    const ToolRun merged = RunTool({"timeline", "XD=" + s_strFile, "--catalogue", s_strCatalogue,
                                    "--message", "DisFirePdu", "--format", "jsonl"});
    ASSERT_EQ(merged.nExit, 0) << merged.strErr;
    EXPECT_EQ(Lines(merged.strOut).size(), 4u);
    // info has a row for each layout of the command, and one for its PDUs of neither.
    const ToolRun info = RunTool({"info", s_strFile, "--catalogue", s_strCatalogue});
    // The three rows must add up to the fixture's 13 messages: 8, 4 and 1. The layout's size
    // follows its name, and for the one with a tail it is the fixed 144.
    ASSERT_EQ(info.nExit, 0) << info.strErr;
    EXPECT_NE(info.strOut.find(
                  "udp-in     0x0106            8        0        0  DisEntityStatePdu (144)"),
              std::string::npos)
        << info.strOut;
    EXPECT_NE(info.strOut.find("udp-in     0x0106            4        0        0  DisFirePdu (96)"),
              std::string::npos)
        << info.strOut;
    EXPECT_NE(info.strOut.find("udp-in     0x0106            1        -        -  - (no layout for "
                               "the value it holds)"),
              std::string::npos)
        << info.strOut;
    // Six of the Entity State PDUs are longer than 144 bytes because of their records; this must
    // not lead to the warning about a wrong catalogue.
    EXPECT_EQ(info.strErr.find("is this the catalogue"), std::string::npos) << info.strErr;
}

// plot --field and the report's charts: a field of both layouts gives a track of each, and a
// tail's element one of the messages that hold it.
TEST_F(DisFamily, FieldChartsTakeEachPduByItsLayout) {
    const drtool::Catalogue cat = *drtool::LoadCatalogues({s_strCatalogue});
    drtool::Recording rec(s_strFile);
    // 600000 ms is the span from the start to the end time given to the recording, so no message
    // falls outside.
    const drtool::Columns columns{rec.Training().Start(), 600000, 100};
    const drtool::FieldTracks lengths = drtool::TrackField(rec, cat, "header.length", columns);
    ASSERT_EQ(lengths.vecTracks.size(), 2u);
    // Eight and four. The PDU of type 3 has bytes at the place of header.length too, but without a
    // layout they are no field.
    EXPECT_EQ(lengths.nValues, 12);
    EXPECT_EQ(lengths.vecTracks[0].strMessage, "DisEntityStatePdu");
    // The first PDU has no record and the last, seed 7, has three, so the length goes from 144 to
    // 192.
    EXPECT_EQ(lengths.vecTracks[0].first->second, 144);
    EXPECT_EQ(lengths.vecTracks[0].last->second, 144 + 3 * 16);
    EXPECT_EQ(lengths.vecTracks[0].nValues, 8);
    EXPECT_EQ(lengths.vecTracks[1].strMessage, "DisFirePdu");
    EXPECT_EQ(lengths.vecTracks[1].nValues, 4);
    EXPECT_EQ(lengths.vecTracks[1].last->second, 96);
    const drtool::FieldTracks third =
        drtool::TrackField(rec, cat, "articulationParameters[2].parameterValue", columns);
    // Only the Entity State layout knows this field, so the Fire layout gives no empty track
    // beside it.
    ASSERT_EQ(third.vecTracks.size(), 1u);
    EXPECT_EQ(third.nValues, 2);  // the two PDUs of three records
    // The braces hold commas, which the macro would take for further arguments; the outer
    // parentheses prevent that. The values are 0.25 * 32 - 3 = 5 and, for seed 7, 15.
    EXPECT_EQ(third.vecTracks[0].first->second, (EntityState{3, 3, 3, 0, 0}.Value(2)));
    EXPECT_EQ(third.vecTracks[0].last->second, (EntityState{7, 3, 3, 0, 0}.Value(2)));
}

// Wireshark's own DIS dissector reads the capture as the host wrote it, the articulation
// parameters included; the generated dissector picks each PDU's layout as export does.
TEST_F(DisFamily, WiresharkReadsTheCaptureAsTheHostsSentIt) {
    // Two independent readers check the capture: tshark's built-in DIS dissector, which knows
    // nothing of the catalogue, and then the Lua dissector made from it. Both must agree with the
    // PDUs in s_vecSent.
    const std::string strPcap = s_pDir->file("dis.pcap"), strLua = s_pDir->file("dis.lua");
    ASSERT_EQ(RunTool({"export", s_strFile, "--format", "pcap", "-o", strPcap}).nExit, 0);
    const ToolRun lua = RunTool({"dissector", "--catalogue", s_strCatalogue, "-o", strLua});
    ASSERT_EQ(lua.nExit, 0) << lua.strErr;
    // The port on which the capture carries messages of kind 2; tshark is told below to decode it
    // as DIS.
    const std::string strPort = std::to_string(drtool::PcapPort(2));
    // The order here fixes the column numbers used below, from vecCells[0] for the PDU type to
    // vecCells[13] for the range. Inserting a name shifts those behind it.
    const std::vector<std::string> vecDis = {"dis.pdu_type",
                                             "dis.pdu_length",
                                             "dis.num_articulation_params",
                                             "dis.entity_location.x",
                                             "dis.entity_marking",
                                             "dis.vp.change",
                                             "dis.vp.part_attached_to_id",
                                             "dis.vp.artic_param_type",
                                             "dis.vp.parameter_value",
                                             "dis.fire.mission_index",
                                             "dis.fire.location.x",
                                             "dis.warhead",
                                             "dis.quality",
                                             "dis.range"};
    std::vector<std::string> vecArgs = {
        "-n", "-r",     strPcap, "-d",          "udp.port==" + strPort + ",dis",
        "-T", "fields", "-E",    "separator=/t"};
    for (const std::string& str : vecDis) vecArgs.insert(vecArgs.end(), {"-e", str});
    const ToolRun dis = RunProgram("tshark", vecArgs);
    ASSERT_EQ(dis.nExit, 0) << dis.strErr;
    const std::vector<std::string> vecPackets = Lines(dis.strOut);
    ASSERT_EQ(vecPackets.size(), s_vecSent.size());
    size_t nRecords = 0;
    // Leaves out the last PDU, whose type byte says 3 over the contents of a Fire PDU, so there
    // are no expected values for it.
    for (size_t i = 0; i + 1 < s_vecSent.size(); ++i) {
        std::vector<std::string> vecCells = Split(vecPackets[i], '\t');
        // Makes each index below valid even if a row has fewer cells than fields were asked for.
        vecCells.resize(vecDis.size());
        const std::string& strPdu = s_vecSent[i];
        const int nSeed = Seed(strPdu);
        SCOPED_TRACE(vecPackets[i]);
        EXPECT_EQ(vecCells[0], std::to_string(PduType(strPdu)));
        EXPECT_EQ(vecCells[1], std::to_string(strPdu.size()));
        // Columns 9 to 13 belong to the Fire PDU. The one tshark calls dis.quality is compared
        // with the quantity in the burst descriptor, 1 plus the seed.
        if (PduType(strPdu) == DIS_PDU_FIRE) {
            const Fire f{nSeed};
            EXPECT_EQ(vecCells[9], std::to_string(70000 + nSeed));
            EXPECT_EQ(vecCells[10], Double(f.X()));
            EXPECT_EQ(vecCells[11], std::to_string(5000 + nSeed));
            EXPECT_EQ(vecCells[12], std::to_string(1 + nSeed));
            EXPECT_EQ(vecCells[13], Float(f.Range()));
            continue;
        }
        const EntityState e{nSeed, static_cast<uint8_t>(Records(strPdu)), Records(strPdu), 0, 0};
        EXPECT_EQ(vecCells[2], std::to_string(e.nRecords));
        EXPECT_EQ(vecCells[3], Double(-2707189.25 - nSeed));
        EXPECT_EQ(vecCells[4], "TANK-" + std::to_string(nSeed));
        // tshark puts the values of a repeated field into one cell, so the expected text is joined
        // in the same way. Three records give 1,2,3 for the change indicators and 4107,4139,4171
        // for the types.
        std::string strChange, strPart, strType, strValue;
        for (size_t r = 0; r < e.nRecords; ++r) {
            const std::string strComma = r == 0 ? "" : ",";
            strChange += strComma + std::to_string(r + 1);
            strPart += strComma + std::to_string(r);
            strType += strComma + std::to_string(e.Type(r));
            strValue += strComma + Float(e.Value(r));
        }
        EXPECT_EQ(vecCells[5], strChange);
        EXPECT_EQ(vecCells[6], strPart);
        EXPECT_EQ(vecCells[7], strType);
        EXPECT_EQ(vecCells[8], strValue);
        nRecords += e.nRecords;
    }
    EXPECT_EQ(nRecords, 12u);  // 0 + 1 + 2 + 3, twice
    // The generated dissector: each PDU's layout, and every element of a tail.
    const std::vector<std::string> vecOurs = {
        "drtool.message", "drtool.DisEntityStatePdu.articulationParameters.parameterValue",
        "drtool.DisEntityStatePdu.entityLocation.x", "drtool.DisFirePdu.range"};
    // Starts the argument list afresh. The option that forced DIS on the port is gone, so the
    // loaded script gets to read the packets.
    vecArgs = {"-n", "-r",     strPcap, "-X",          "lua_script:" + strLua,
               "-T", "fields", "-E",    "separator=/t"};
    for (const std::string& str : vecOurs) vecArgs.insert(vecArgs.end(), {"-e", str});
    const ToolRun ours = RunProgram("tshark", vecArgs);
    ASSERT_EQ(ours.nExit, 0) << ours.strErr;
    // Looked for apart from the exit code, so that a complaint about the script in the error
    // output fails the test even if tshark ends with 0.
    EXPECT_EQ(ours.strErr.find("Lua"), std::string::npos) << ours.strErr;
    const std::vector<std::string> vecOurPackets = Lines(ours.strOut);
    ASSERT_EQ(vecOurPackets.size(), s_vecSent.size());
    // Includes the last PDU this time: the generated dissector has to leave its message name
    // empty.
    for (size_t i = 0; i < s_vecSent.size(); ++i) {
        std::vector<std::string> vecCells = Split(vecOurPackets[i], '\t');
        vecCells.resize(vecOurs.size());
        const std::string& strPdu = s_vecSent[i];
        const int nSeed = Seed(strPdu);
        SCOPED_TRACE(vecOurPackets[i]);
        if (PduType(strPdu) == DIS_PDU_ENTITY_STATE) {
            const EntityState e{nSeed, static_cast<uint8_t>(Records(strPdu)), Records(strPdu), 0,
                                0};
            std::string strValue;
            for (size_t r = 0; r < e.nRecords; ++r)
                strValue += (r == 0 ? "" : ",") + Float(e.Value(r));
            EXPECT_EQ(vecCells[0], "DisEntityStatePdu");
            EXPECT_EQ(vecCells[1], strValue);
            EXPECT_EQ(vecCells[2], Double(-2707189.25 - nSeed));
            // A field of the other layout stays empty, which shows that a packet was read by one
            // layout and not by both.
            EXPECT_EQ(vecCells[3], "");
        } else if (PduType(strPdu) == DIS_PDU_FIRE) {
            EXPECT_EQ(vecCells[0], "DisFirePdu");
            EXPECT_EQ(vecCells[1], "");
            EXPECT_EQ(vecCells[3], Float(Fire{nSeed}.Range()));
        } else {
            EXPECT_EQ(vecCells[0], "");
        }
    }
}

// A catalogue's choices by value: each message gets the layout of the value it holds, and what
// cannot be told apart is refused with its path.
TEST(Choice, EachMessageHasTheLayoutOfItsValue) {
    // Two entries share command 7 and are told apart by a big-endian i16 at byte 2. The third is
    // bound to tcp-in alone and has no choice, so it competes with them only for messages of that
    // kind.
    const drtool::Catalogue cat = drtool::Catalogue::Parse(R"({"messages": [
      {"command": 7, "when": {"offset": 2, "type": "i16", "endian": "big", "value": -2},
       "name": "A", "size": 6, "fields": [{"name": "a", "offset": 4, "type": "u16"}]},
      {"command": 7, "when": {"offset": 2, "type": "i16", "endian": "big", "value": 258},
       "name": "B", "size": 6, "fields": [{"name": "b", "offset": 4, "type": "u16"}]},
      {"command": 7, "kind": "tcp-in", "name": "C", "size": 2, "fields": []}]})",
                                                           "cat.json");
    // The signed big-endian value -2 is FF FE and 258 is 01 02. The bytes 02 01 are 513, but would
    // be 258 in the wrong order, so that case catches a swapped read. The last case holds B's
    // value yet is tcp-in, where C applies.
    struct Case {
        int nKind;
        // Built with explicit lengths, as the messages contain zero bytes.
        std::string strHost;
        const char* szLayout;
    } const kCases[] = {
        {2, std::string("\x07\x00\xFF\xFE\x01\x00", 6), "A"},
        {2, std::string("\x07\x00\x01\x02\x01\x00", 6), "B"},
        {2, std::string("\x07\x00\x02\x01\x01\x00", 6), nullptr},  // 513: none
        {2, std::string("\x07\x00\x01", 3), nullptr},              // too short to choose
        {1, std::string("\x07\x00\x01\x02", 4), "C"},              // tcp-in's own wins
    };
    for (const Case& c : kCases) {
        const drtool::Layout* pLayout = cat.Find(Received(c.nKind, c.strHost));
        // No layout, on either side, is turned into an empty name so that the two can be compared.
        EXPECT_EQ(pLayout == nullptr ? "" : pLayout->strName, c.szLayout ? c.szLayout : "")
            << drtest::Hex(c.strHost);
    }
    // The bytes the recorder kept behind a short message would give B's value: not read.
    drtool::Message cut = Received(2, std::string("\x07\x00\x01", 3));
    // Index 3 is the first byte behind the host's three. With the 01 before it, it would complete
    // 01 02, the 258 that chooses B.
    cut.strPayload[3] = '\x02';
    EXPECT_EQ(cat.Find(cut), nullptr);
    EXPECT_EQ(cat.Find(2, 7), nullptr);  // of several, no one layout
    // The layout of tcp-in is not among those for kind 2.
    EXPECT_EQ(cat.Layouts(2, 7).size(), 2u);
    // Written and read back alike; a catalogue without choices is written as it always was.
    EXPECT_EQ(drtool::Catalogue::Parse(cat.ToJson(), "back.json").ToJson(), cat.ToJson());
    // The exact form that ToJson writes, with its spacing, its hexadecimal command and the newline
    // at the end. Any difference in formatting fails the comparison.
    const std::string strPlain =
        "{\n  \"catalogue\": 2,\n  \"messages\": [\n    {\"command\": \"0x0007\", \"name\": "
        "\"P\", \"size\": 2, \"fields\": [\n      {\"name\":\"n\",\"offset\":0,\"type\":"
        "\"u16\"}\n    ]}\n  ]\n}\n";
    EXPECT_EQ(drtool::Catalogue::Parse(strPlain, "plain.json").ToJson(), strPlain);
    // A merge of two files of the same command is refused as before, whatever their values.
    drtool::Catalogue merged = cat;
    // The value 9 is neither -2 nor 258, so the two files would not clash by value; the command
    // alone is enough to refuse them.
    EXPECT_THROW(merged.Merge(drtool::Catalogue::Parse(R"({"messages": [
      {"command": 7, "when": {"offset": 2, "type": "i16", "endian": "big", "value": 9},
       "name": "D", "size": 2, "fields": []}]})",
                                                       "other.json")),
                 drtool::Error);
}

TEST(Choice, WhatCannotBeToldApartIsRefused) {
    // A valid first message ending in a comma, for the cases where the fault lies in a second one.
    // The cases without it have a single message that is faulty by itself.
    const std::string strFirst =
        R"({"command": 7, "when": {"offset": 2, "type": "u8", "value": 1}, "name": "A", "size": 4, "fields": []}, )";
    // The layouts of one command must look at one place, with one type, and no two at the same
    // value. A u32 at byte 1021 would end at 1025, past the 1024 bytes of a record.
    struct Case {
        std::string strMessages;
        const char* szFault;
    } const kCases[] = {
        {strFirst +
             R"({"command": 7, "when": {"offset": 2, "type": "u8", "value": 1}, "name": "B", "size": 4, "fields": []})",
         "$.messages[1].when: command 0x0007 has two layouts for the value 1, first at "
         "$.messages[0]"},
        {strFirst +
             R"({"command": 7, "when": {"offset": 3, "type": "u8", "value": 2}, "name": "B", "size": 4, "fields": []})",
         "$.messages[1].when: command 0x0007 chooses its layouts by u8 at byte 2 and by u8 at byte "
         "3: by one place only"},
        {strFirst +
             R"({"command": 7, "when": {"offset": 2, "type": "u16", "value": 2}, "name": "B", "size": 4, "fields": []})",
         "by u8 at byte 2 and by u16 at byte 2"},
        {strFirst +
             R"({"command": 7, "when": {"offset": 2, "type": "u8", "endian": "big", "value": 1}, "name": "B", "size": 4, "fields": []})",
         "has two layouts for the value 1"},  // a byte has no order: the same place
        {strFirst + R"({"command": 7, "name": "B", "size": 4, "fields": []})",
         "$.messages[1].command: command 0x0007 is defined twice, first at $.messages[0]"},
        {R"({"command": 7, "when": {"offset": 2, "type": "f32", "value": 1}, "name": "A", "size": 4, "fields": []})",
         "$.messages[0].when.type: a layout is chosen by one integer"},
        {R"({"command": 7, "when": {"offset": 2, "type": "u8[2]", "value": 1}, "name": "A", "size": 4, "fields": []})",
         "$.messages[0].when.type: a layout is chosen by one integer"},
        {R"({"command": 7, "when": {"offset": 1021, "type": "u32", "value": 1}, "name": "A", "size": 4, "fields": []})",
         "$.messages[0].when.offset: the integer must lie within a record's 1024 bytes"},
        {R"({"command": 7, "when": {"offset": 2, "type": "u8"}, "name": "A", "size": 4, "fields": []})",
         "$.messages[0].when: missing \"value\""},
        {R"({"command": 7, "when": {"offset": 2, "type": "u8", "value": 1, "field": "x"}, "name": "A", "size": 4, "fields": []})",
         "$.messages[0].when: unknown key \"field\""},
    };
    for (const Case& c : kCases) {
        try {
            drtool::Catalogue::Parse("{\"messages\": [" + c.strMessages + "]}", "cat.json");
            ADD_FAILURE() << c.strMessages << " was taken";
        } catch (const drtool::Error& e) {
            // The expected text may be a part from the middle of the message, so not each case
            // checks the path.
            EXPECT_NE(std::string(e.what()).find(c.szFault), std::string::npos) << e.what();
        }
    }
}

// Checks choices given as bindings, where a field's name takes the place of the offset and type
// written in a catalogue. The one good case is followed by bindings that clash, name an unsuitable
// field or do not parse.
TEST(Choice, BindingsNameTheFieldThatChooses) {
    struct Case {
        std::vector<std::string> vecBindings;
        const char* szFault;  // null: made
    } const kCases[] = {
        {{"0x0106[header.pduType=1]=DisEntityStatePdu", "0x0106[header.pduType=0x2]=DisFirePdu"},
         nullptr},
        {{"0x0106[header.pduType=1]=DisEntityStatePdu", "0x0106[header.pduType=1]=DisFirePdu"},
         "command 0x0106 has two layouts for the value 1"},
        {{"0x0106[header.pduType=1]=DisEntityStatePdu", "0x0106[header.length=2]=DisFirePdu"},
         "chooses its layouts by u8 at byte 2 and by u16 (big-endian) at byte 8"},
        {{"0x0106[header.pduType=1]=DisEntityStatePdu", "0x0106=DisFirePdu"},
         "command 0x0106 is bound twice"},
        {{"0x0106[entityLocation.x=1]=DisEntityStatePdu"},
         "binding 0x0106[entityLocation.x=1]=DisEntityStatePdu: entityLocation.x is no integer "
         "field"},
        {{"0x0106[articulationParameters[0].parameterType=1]=DisEntityStatePdu"},
         "is no integer field of the fixed part of DisEntityStatePdu"},
        {{"0x0106[header.pduType=one]=DisEntityStatePdu"}, "'one' is no number"},
        {{"0x0106[header.pduType]=DisEntityStatePdu"},
         "the choice 'header.pduType' is no FIELD=VALUE"},
        {{"0x0106[header.pduType=1=DisEntityStatePdu"}, "bad binding"},
    };
    for (const Case& c : kCases) {
        drtool::HeaderOptions options;
        options.vecHeaders = {DIS_HEADER};
        options.bBigEndian = true;
        options.vecCounts = {
            "DisEntityStatePdu.articulationParameters=numberOfArticulationParameters"};
        SCOPED_TRACE(testing::PrintToString(c.vecBindings));
        try {
            std::vector<drtool::Binding> vec;
            // Parsing is within the try because some of the faults arise here and others only when
            // the layouts are made; the handler deals with both.
            for (const std::string& str : c.vecBindings) vec.push_back(drtool::ParseBinding(str));
            const drtool::Catalogue cat = drtool::CatalogueFromHeaders(options, vec);
            // Reached only when nothing was thrown, so a case that expects a fault fails here.
            EXPECT_EQ(c.szFault, nullptr);
            ASSERT_EQ(cat.Entries().size(), 2u);
            // The binding wrote 0x2, which must be read as the number 2.
            EXPECT_EQ(cat.Entries()[1].when->nValue, 2);
            EXPECT_EQ(cat.Entries()[1].when->nOffset, offsetof(DisFirePdu, header.pduType));
            // The text of the binding is kept as given, with 0x2 not rewritten as 2.
            EXPECT_EQ(cat.Made()[0].second.vecBindings[1], "0x0106[header.pduType=0x2]=DisFirePdu");
        } catch (const drtool::Error& e) {
            // An assertion that stops the test, because the search below must not be given a null
            // pointer.
            ASSERT_NE(c.szFault, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.szFault), std::string::npos) << e.what();
        }
    }
}

}  // namespace
