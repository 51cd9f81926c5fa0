// The message catalogue: made from a header by libclang, read back from its JSON, and used to
// decode messages that the recorder stored from structs this test compiled from the same
// header. The compiler that built this test is the judge of every offset.
#include <gtest/gtest.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "all_types_fixture.h"
#include "catalogue/from_headers.h"
#include "decoded_messages.h"
#include "read/decode.h"
#include "recorded_fixture.h"
#include "sent_training.h"

using json = nlohmann::json;

namespace {

// Runs libclang over the header on each call, so every test that calls it gets a catalogue of its
// own. The first two bindings name no kind and are found for kind 1 as well as kind 2; the third
// is tied to udp-in, which is kind 2 in the lookups below.
drtool::Catalogue TestCatalogue() {
    drtool::HeaderOptions options;
    options.vecHeaders = {DECODED_HEADER};
    return drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("0x2001=AllTypes"),
                                                  drtool::ParseBinding("0x2002=PackedTypes"),
                                                  drtool::ParseBinding("udp-in:0x2003=PackedTwo")});
}

// Gives the object's bytes as they lie in memory, padding included, which is the form a host sends
// its structs in. T has to be trivially copyable for the memcpy to be allowed.
template <typename T>
std::vector<unsigned char> Bytes(const T& value) {
    std::vector<unsigned char> vec(sizeof(T));
    std::memcpy(vec.data(), &value, sizeof(T));
    return vec;
}

using drtest::Send;
using drtest::Training;

// Each message's decoded JSON line, in capture order.
std::vector<json> Decoded(const std::string& strFile, const drtool::Catalogue& cat,
                          const std::vector<std::string>& vecWhere = {}) {
    drtool::Recording rec(strFile);
    const drtool::Decoding decoding(cat, vecWhere);
    std::vector<json> vec;
    rec.ForEach({}, [&](const drtool::Message& msg) {
        // Messages that fail the conditions leave no entry, so a position in the result is the
        // position sent only when vecWhere is empty. With "i32 > 200" over seven messages the
        // result has just three entries.
        if (!decoding.Wants(msg)) return;
        // AppendJson extends an object that is already closed: it gets {"command":8193} and has to
        // leave text that is still one whole object, with message, fields and absent added beside
        // the command. A command without a layout leaves the text untouched, which is why it has
        // to be valid JSON from the start.
        std::string strObject = "{\"command\":" + std::to_string(msg.nCommand) + "}";
        decoding.AppendJson(msg, strObject);
        // The parse is a check too: it throws when the extended text is not well-formed JSON, and
        // the test that called fails.
        vec.push_back(json::parse(strObject));
    });
    return vec;
}

// A float as its shortest text reads back: the same float, though not the same double.
json F32(float f) {
    // The shortest text of a float takes about 15 characters at most, as in -1.1754944e-38, so 32
    // are enough and the error code of to_chars needs no look.
    char sz[32];
    const auto res = std::to_chars(sz, sz + sizeof sz, f);
    // to_chars writes no terminating NUL, so the text ends at res.ptr. For 0.1f it is "0.1", read
    // back as the double 0.1; json(f) would instead hold the widened 0.10000000149011612 and not
    // equal what the decoder's shortest text parses to.
    const json value = json::parse(std::string(sz, res.ptr));
    // Guards the helper itself: narrowing the parsed double has to give back f exactly, or the
    // expected values would be wrong before the decoder is even looked at.
    EXPECT_EQ(static_cast<float>(value.get<double>()), f);
    return value;
}

// What the host wrote, as the decoded fields must show it.
json Expected(const AllTypes& m) {
    json grid[2];
    // Walks both dimensions in one loop: i = 4 is row 1, column 1. Each row starts as a null json
    // and turns into an array at its first push_back.
    for (int i = 0; i < 6; ++i) grid[i / 3].push_back(F32(m.grid[i / 3][i % 3]));
    json raw = json::array();
    for (unsigned char c : m.raw) raw.push_back(c);
    // A struct member becomes one entry per inner member with a dotted name, and a two-dimensional
    // array one entry per row. The values of bFlag, gear, gears, szName and szTail are written out
    // rather than read from m, so m has to be FilledAllTypes() with those members unchanged.
    // colour is read, and a value other than COLOUR_DARK is expected as its number.
    return {{"nCommand", m.nCommand},
            {"i8", m.i8},
            {"i16", m.i16},
            {"i32", m.i32},
            {"i64", m.i64},
            {"u8", m.u8},
            {"u16", m.u16},
            {"u32", m.u32},
            {"u64", m.u64},
            {"f32", F32(m.f32)},
            {"f64", m.f64},
            {"bFlag", 1},
            {"arrCounts", {m.arrCounts[0], m.arrCounts[1], m.arrCounts[2]}},
            {"grid[0]", grid[0]},
            {"grid[1]", grid[1]},
            {"inner.nA", m.inner.nA},
            {"inner.dB", m.inner.dB},
            {"inners[0].nA", m.inners[0].nA},
            {"inners[0].dB", m.inners[0].dB},
            {"inners[1].nA", m.inners[1].nA},
            {"inners[1].dB", m.inners[1].dB},
            {"colour", m.colour == COLOUR_DARK ? json("COLOUR_DARK") : json(m.colour)},
            {"gear", "Down"},
            {"gears", {"Locked", "Up"}},
            {"szName", "HQ-北京"},
            {"raw", raw},
            {"szTail", "tail"}};
}

TEST(Catalogue, LayoutsFromTheHeaderAreTheCompilers) {
    const drtool::Catalogue cat = TestCatalogue();
    // Both commands were bound without a kind, so asking for one under kind 2 and the other under
    // kind 1 shows that such a binding answers for either.
    const drtool::Layout* pAll = cat.Find(2, 0x2001);
    const drtool::Layout* pPacked = cat.Find(1, 0x2002);
    // The pointers are dereferenced from here on, so a missing layout has to end the test and not
    // merely be reported.
    ASSERT_TRUE(pAll && pPacked);
    EXPECT_EQ(pAll->nSize, sizeof(AllTypes));
    EXPECT_EQ(pPacked->nSize, sizeof(PackedTypes));
    struct Case {
        const drtool::Layout* pLayout;
        const char* szField;
        size_t nOffset, nSize;
        const char* szType;
    };
    // Fields are named as the catalogue flattens them. grid[1] is the second row of three floats,
    // so it starts 3 * 4 = 12 bytes into grid and is 12 bytes long. inners[1].nA adds one
    // sizeof(Inner) and nothing more, because nA opens the struct, while inners[1].dB adds the
    // offset within Inner too, padding included. Enums appear under the integer type that stores
    // them.
    const Case cases[] = {
        {pAll, "i8", offsetof(AllTypes, i8), 1, "i8"},
        {pAll, "i64", offsetof(AllTypes, i64), 8, "i64"},
        {pAll, "u64", offsetof(AllTypes, u64), 8, "u64"},
        {pAll, "f64", offsetof(AllTypes, f64), 8, "f64"},
        {pAll, "bFlag", offsetof(AllTypes, bFlag), 1, "u8"},
        {pAll, "arrCounts", offsetof(AllTypes, arrCounts), 12, "i32[3]"},
        {pAll, "grid[1]", offsetof(AllTypes, grid) + 3 * sizeof(float), 12, "f32[3]"},
        {pAll, "inner.dB", offsetof(AllTypes, inner) + offsetof(Inner, dB), 8, "f64"},
        {pAll, "inners[1].nA", offsetof(AllTypes, inners) + sizeof(Inner), 2, "i16"},
        {pAll, "inners[1].dB", offsetof(AllTypes, inners) + sizeof(Inner) + offsetof(Inner, dB), 8,
         "f64"},
        {pAll, "colour", offsetof(AllTypes, colour), sizeof(Colour), "i32"},
        {pAll, "gears", offsetof(AllTypes, gears), 4, "u16[2]"},
        {pAll, "szName", offsetof(AllTypes, szName), 12, "char[12]"},
        {pAll, "raw", offsetof(AllTypes, raw), 5, "u8[5]"},
        {pAll, "szTail", offsetof(AllTypes, szTail), 6, "char[6]"},
        {pPacked, "dValue", offsetof(PackedTypes, dValue), 8, "f64"},
        {pPacked, "nCount", offsetof(PackedTypes, nCount), 4, "i32"},
        {pPacked, "inner.dB", offsetof(PackedTypes, inner) + offsetof(Inner, dB), 8, "f64"},
        {pPacked, "u64", offsetof(PackedTypes, u64), 8, "u64"},
        {pPacked, "szText", offsetof(PackedTypes, szText), 9, "char[9]"},
    };
    for (const Case& c : cases) {
        const drtool::Field* pField = c.pLayout->FindField(c.szField);
        // A null field must stop the test, since the checks after it read through the pointer.
        // Those are EXPECTs, so one run reports the offset, size and type that differ for a field,
        // and goes on to the next.
        ASSERT_NE(pField, nullptr) << c.szField;
        EXPECT_EQ(pField->nOffset, c.nOffset) << c.szField;
        EXPECT_EQ(pField->Size(), c.nSize) << c.szField;
        EXPECT_EQ(drtool::TypeName(*pField), c.szType) << c.szField;
    }
    // Enumerators with their values, negative and above the signed range of the type.
    const drtool::Field* pColour = pAll->FindField("colour");
    ASSERT_TRUE(pColour);
    // Vectors compare in order, so the enumerators have to come as -3, 1, 2. The parentheses
    // around the expected vector keep its commas from being taken as separators of macro
    // arguments.
    EXPECT_EQ(pColour->vecEnum, (std::vector<std::pair<int64_t, std::string>>{
                                    {-3, "COLOUR_DARK"}, {1, "COLOUR_RED"}, {2, "COLOUR_GREEN"}}));
    ASSERT_TRUE(pAll->FindField("gear"));
    // 0x8000 is 32768 in an unsigned 16-bit integer but -32768 in a signed one. Finding Down under
    // the positive number shows that the value was not sign-extended on its way from the header.
    EXPECT_EQ(*pAll->FindField("gear")->EnumName(0x8000), "Down");
    // The kind-bound message is found for its kind only.
    EXPECT_NE(cat.Find(2, 0x2003), nullptr);
    EXPECT_EQ(cat.Find(1, 0x2003), nullptr);
    EXPECT_EQ(cat.Find(2, 0x2003)->FindField("i64")->nOffset, offsetof(PackedTwo, i64));
    // Written out and read back, the catalogue is the same.
    const drtool::Catalogue back = drtool::Catalogue::Parse(cat.ToJson(), "written");
    // The loop indexes both lists with one counter, so their sizes have to agree first. Entries
    // are compared by position, which means that writing and reading must keep their order.
    ASSERT_EQ(back.Entries().size(), cat.Entries().size());
    for (size_t i = 0; i < cat.Entries().size(); ++i) {
        EXPECT_TRUE(drtool::SameLayout(back.Entries()[i].layout, cat.Entries()[i].layout));
        // The kind belongs to the entry and not to the layout handed to SameLayout, so it needs a
        // comparison of its own.
        EXPECT_EQ(back.Entries()[i].nKind, cat.Entries()[i].nKind);
    }
}

// Five messages go through the recorder in one file and come back in the order sent, so vec[i]
// below is the i-th entry given to Training: exact, unnamed enumerator, short, packed, unknown.
TEST(Catalogue, DecodedValuesEqualWhatTheHostWrote) {
    const drtool::Catalogue cat = TestCatalogue();
    const AllTypes all = FilledAllTypes();
    AllTypes unnamed = all;
    const int32_t nUnnamed = 3;  // no enumerator has it: shown as its number
    // Copies the four bytes of the number over colour, which the catalogue lays out as an i32, so
    // the stored message holds 3 without a conversion to the enum type.
    std::memcpy(&unnamed.colour, &nUnnamed, sizeof nUnnamed);
    // The braces zero every member first, so the bytes of szText behind the copied text are zeros
    // and not leftovers of the stack.
    PackedTypes packed{};
    packed.nCommand = 0x2002;
    packed.nSmall = 3;
    packed.dValue = 6.02214076e23;
    packed.nCount = -77;
    const Inner inner{300, -7.75};  // copied in: a packed member is not aligned for a reference
    std::memcpy(&packed.inner, &inner, sizeof inner);
    packed.u64 = 0x0123456789ABCDEFULL;
    // Two bytes to each of the two characters, and the fifth byte copied is the literal's own NUL.
    // The decoded text is expected in UTF-8, the encoding of JSON strings.
    std::memcpy(packed.szText, "\xD6\xD0\xCE\xC4", 5);  // "中文" in GBK
    const int nAll = static_cast<int>(sizeof(AllTypes));
    // The short one stops inside szName, before the last members; the 32 bytes the recorder
    // keeps behind it are not the host's and hold no field.
    const int nShortLength = static_cast<int>(offsetof(AllTypes, szName)) + 4;
    // Each entry is the kind, the bytes and the length the message is said to have. The third
    // gives all bytes of the struct but a smaller length, so it is the length and not the vector
    // that decides what counts as the host's. The last one starts with 0x99 0x99, command 0x9999,
    // which has no binding.
    const Training training({{2, Bytes(all), nAll},
                             {2, Bytes(unnamed), nAll},
                             {2, Bytes(all), nShortLength},
                             {2, Bytes(packed), static_cast<int>(sizeof(PackedTypes))},
                             {2, {0x99, 0x99, 1, 2}, 4}});
    const std::vector<json> vec = Decoded(training.File(), cat);
    // The checks below index vec up to 4, so the count has to hold before they run. It also shows
    // that an unknown command is passed on rather than dropped when there are no conditions.
    ASSERT_EQ(vec.size(), 5u);

    // Longer than its layout: every field, and nothing of the bytes behind the struct.
    EXPECT_EQ(vec[0]["message"], "AllTypes");
    EXPECT_EQ(vec[0]["fields"], Expected(all));
    // A message that holds every field has no absent key at all, rather than an empty list.
    EXPECT_FALSE(vec[0].contains("absent"));
    EXPECT_EQ(vec[1]["fields"], Expected(unnamed));
    // Checked again against a literal, because Expected works out colour with a condition of its
    // own, and this line does not depend on it.
    EXPECT_EQ(vec[1]["fields"]["colour"], 3);

    // Shorter: the fields it holds in full, and the rest named as absent.
    json expectShort = Expected(all);
    // szName has only 4 of its 12 bytes within the length, so it counts as absent as a whole
    // instead of being shown cut off. The list is compared as an array, so the names must come in
    // the order of the layout.
    json absent = json::array();
    for (const char* sz : {"szName", "raw", "szTail"}) {
        expectShort.erase(sz);
        absent.push_back(sz);
    }
    EXPECT_EQ(vec[2]["fields"], expectShort);
    EXPECT_EQ(vec[2]["absent"], absent);

    EXPECT_EQ(vec[3]["message"], "PackedTypes");
    // JSON objects compare without regard to the order of keys, but an extra field or a missing
    // one makes them unequal, so this also fixes which fields PackedTypes has.
    EXPECT_EQ(vec[3]["fields"], (json{{"nCommand", 0x2002},
                                      {"nSmall", 3},
                                      {"dValue", 6.02214076e23},
                                      {"nCount", -77},
                                      {"inner.nA", 300},
                                      {"inner.dB", -7.75},
                                      {"u64", 0x0123456789ABCDEFULL},
                                      {"szText", "中文"}}));
    // A command the catalogue does not know is left as it was.
    EXPECT_FALSE(vec[4].contains("fields"));
    EXPECT_FALSE(vec[4].contains("message"));
}

// Every message carries its own i32, 0 to 500 in steps of 100 and -1 for the short one, and that
// number serves as its identity: each case lists the i32 values that should get through.
TEST(Catalogue, WhereConditionsChooseMessagesByTheirFields) {
    const drtool::Catalogue cat = TestCatalogue();
    std::vector<Send> vecSend;
    for (int i = 0; i < 6; ++i) {
        AllTypes m = FilledAllTypes();
        m.i32 = i * 100;
        // For i = 0 the product is negative zero, which compares equal to 0, so "f64 <= 0" takes
        // that message as well.
        m.f64 = -1.5 * i;
        m.gear = i % 2 == 0 ? Gear::Up : Gear::Down;
        // Six bytes are the five letters and their NUL. What is left of the longer name from
        // FilledAllTypes stays behind the NUL, so szName = bravo holds only if the comparison
        // stops there.
        std::memcpy(m.szName, i < 3 ? "alpha" : "bravo", 6);
        m.inners[1].nA = static_cast<int16_t>(i);
        m.arrCounts[2] = 10 - i;
        vecSend.push_back({2, Bytes(m), static_cast<int>(sizeof m)});
    }
    // Too short to hold f64 and what follows: a condition on those never holds for it.
    AllTypes shortOne = FilledAllTypes();
    shortOne.i32 = -1;
    // Four bytes past the start of f64 cut that field in half, while i32 still lies within the
    // length. This is why -1 can appear in a result at all.
    vecSend.push_back({2, Bytes(shortOne), static_cast<int>(offsetof(AllTypes, f64)) + 4});
    const Training training(vecSend);
    struct Case {
        std::vector<std::string> vecWhere;
        std::vector<int> vecI32;  // i32 of the messages that pass
    };
    // Several conditions have to hold together: 'alpha' takes 0, 100 and 200, whose f64 are 0,
    // -1.5 and -3, and "f64 < -1" leaves 100 and 200. "gear != 0" drops Up, whose number is 0. The
    // short message is missing there although FilledAllTypes sets gear to Down: a field that is
    // not held fails a condition even when the operator is !=. An enumerator may be given by name
    // or by number.
    const Case cases[] = {
        {{"i32 > 200"}, {300, 400, 500}},
        {{"i32>=200", "i32 < 400"}, {200, 300}},
        {{"AllTypes.i32 = 100"}, {100}},
        {{"i32 != 0", "i32 <= 100"}, {100, -1}},
        {{"f64 <= 0"}, {0, 100, 200, 300, 400, 500}},
        {{"gear = Down"}, {100, 300, 500}},
        {{"gear != 0"}, {100, 300, 500}},
        {{"szName = bravo"}, {300, 400, 500}},
        {{"szName = 'alpha'", "f64 < -1"}, {100, 200}},
        {{"inners[1].nA >= 4"}, {400, 500}},
        {{"arrCounts[2] = 8"}, {200}},
        {{"grid[1][2] = 1.5"}, {0, 100, 200, 300, 400, 500}},
        {{"u8 = 250", "i32 > 1000"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> vecGot;
        for (const json& line : Decoded(training.File(), cat, c.vecWhere)) {
            // Relies on every message that passes having i32 among its fields, which holds for the
            // short one too; a message without a layout cannot pass a condition on a field.
            vecGot.push_back(line["fields"]["i32"]);
        }
        EXPECT_EQ(vecGot, c.vecI32) << c.vecWhere[0];
    }
}

TEST(Catalogue, BadConditionsAreRefusedWithTheReason) {
    const drtool::Catalogue cat = TestCatalogue();
    // arrCounts[3] is one past the last element of an i32[3]. grid[1] is a field, but an array of
    // three floats, so an index is still wanted; inners[1] is no field at all, as only its members
    // inners[1].nA and inners[1].dB have entries.
    const std::pair<const char*, const char*> cases[] = {
        {"i32 ~ 3", "FIELD OP VALUE"},
        {"nosuch > 1", "no message of the catalogue has a field 'nosuch'"},
        {"arrCounts > 1", "is an array (i32[3]): name one element, arrCounts[0]"},
        {"arrCounts[3] > 1", "with no such element"},
        {"grid[1] > 1", "is an array (f32[3]): name one element, grid[1][0]"},
        {"inners[1] > 1", "no message of the catalogue has a field 'inners[1]'"},
        {"gear = Sideways", "'Sideways' is not a number nor a name of gear: Up Down Locked"},
        {"i32 > ", "FIELD OP VALUE"},
    };
    for (const auto& [szWhere, szMessage] : cases) {
        try {
            // The conditions are checked against the catalogue when the object is built, so a bad
            // one is refused before any recording is opened.
            drtool::Conditions(cat, {szWhere});
            ADD_FAILURE() << szWhere << " was taken";
        } catch (const drtool::Error& e) {
            // Only a part of the message is looked for, so wording around it can change, but the
            // reason and the field it names cannot.
            EXPECT_NE(std::string(e.what()).find(szMessage), std::string::npos)
                << szWhere << ": " << e.what();
        }
    }
}

TEST(Catalogue, FaultsAreRefusedWithTheirJsonPath) {
    const std::string strField = R"({"name": "a", "offset": 0, "type": "u16"})";
    // Wraps the given fields in a single message M of 16 bytes, the size that the range cases
    // count against. strMore goes right after that message inside the array, so it has to begin
    // with a comma.
    auto one = [](const std::string& strFields, const std::string& strMore = "") {
        return R"({"messages": [{"command": "0x2001", "name": "M", "size": 16, "fields": [)" +
               strFields + "]}" + strMore + "]}";
    };
    // Each text is paired with a part of the message expected, and an empty one means the text has
    // to be taken. For M's 16 bytes, an f64 at 12 ends at 12 + 8 = 20 and is refused, and a u8 at
    // 15 just fits. Command 8193 is 0x2001 written in decimal, hence the duplicate. A u16
    // bit-field at 15 counts only the bytes its bits reach: 8 bits from bit 0 fit in one byte, but
    // from bit 1 they touch a second and end at 17.
    const std::pair<std::string, std::string> cases[] = {
        {"[1, 2", "cat.json: not JSON"},
        {"[]", "cat.json: $: not an object"},
        {one(R"({"name": "a", "offset": 0, "type": "i128"})"),
         "$.messages[0].fields[0].type: unknown type 'i128'"},
        {one(R"({"name": "a", "offset": 0, "type": "char"})"), "'char' needs a length"},
        {one(R"({"name": "a", "offset": 0, "type": "u8[0]"})"), "bad array length"},
        {one(R"({"name": "a", "offset": 12, "type": "f64"})"),
         "$.messages[0].fields[0].offset: field ends at byte 20, past the message's size of 16"},
        {one(R"({"name": "a", "offset": -1, "type": "u8"})"), "fields[0].offset: negative"},
        {R"({"messages": [{"command": 1, "name": "M", "size": 1025, "fields": []}]})",
         "$.messages[0].size: 1025 bytes"},
        {one(strField, R"(, {"command": 8193, "name": "N", "size": 2, "fields": []})"),
         "$.messages[1].command: command 0x2001 is defined twice, first at $.messages[0]"},
        {one(strField, R"(, {"command": "0x2001", "kind": "udp-in", "name": "N", "size": 2,
                           "fields": []})"),
         ""},  // one kind of its own beside every kind: taken
        {one(R"({"name": "a", "offset": 0, "type": "u8", "enum": {"ON": 1, "OFF": "zero"}})"),
         "$.messages[0].fields[0].enum.OFF: not an integer: \"zero\""},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "enum": {"HALF": 0.5}})"),
         "enum.HALF: not an integer: 0.5"},
        {one(R"({"name": "a", "offset": 0, "type": "f32", "enum": {"X": 1}})"),
         "only integer fields have enum names"},
        {one(strField + "," + strField), "fields[1].name: field 'a' defined twice"},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "endian": "middle"})"),
         "fields[0].endian: little or big"},
        {one(R"({"name": "a", "offset": 0, "type": "char[4]", "encoding": "latin1"})"),
         "unknown encoding 'latin1'"},
        {one(R"({"name": "a", "ofset": 0, "type": "u8"})"), "fields[0]: unknown key \"ofset\""},
        {R"({"messages": [{"command": "0x12345", "name": "M", "size": 1, "fields": []}]})",
         "$.messages[0].command: command number '0x12345' out of range"},
        {R"({"messages": [{"command": 1, "kind": "tcp", "name": "M", "size": 1, "fields": []}]})",
         "$.messages[0].kind: unknown kind"},
        {R"({"catalogue": 3, "messages": []})", "$.catalogue: version 3 is not known: 1 or 2"},
        // Numbers no sum may take: 2^63 - 1 would overflow offset + size.
        {one(R"({"name": "a", "offset": 9223372036854775807, "type": "u8"})"),
         "fields[0].offset: offset 9223372036854775807 lies past the message's size of 16"},
        {one(R"({"name": "a", "offset": 17, "type": "u8"})"), "offset 17 lies past"},
        {one(R"({"name": "a", "offset": 15, "type": "u8"})"), ""},
        {one(R"({"name": "a", "offset": 18446744073709551615, "type": "u8"})"),
         "fields[0].offset: out of range"},
        {one(R"({"name": "a", "offset": 1e300, "type": "u8"})"), "not an integer: 1e+300"},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "scale": 1e999})"),
         "cat.json: not JSON: [json.exception.out_of_range.406] number overflow"},
        {R"({"messages": [{"command": 1, "name": "M", "size": -9223372036854775808, "fields": []}]})",
         "$.messages[0].size: -9223372036854775808 bytes"},
        // Names reach terminals, CSV headers and spreadsheets: identifiers only.
        {one(R"({"name": "inners[1].dB", "offset": 0, "type": "u8"}, )"
             R"({"name": "grid[1][2]", "offset": 1, "type": "u8"}, )"
             R"({"name": "_x9.y", "offset": 2, "type": "u8", "enum": {"MODE_2": 2}})"),
         ""},
        {R"({"messages": [{"command": 1, "name": "sim::deep::State", "size": 1, "fields": []}]})",
         ""},
        {R"({"messages": [{"command": 1, "name": "N\u001b[31mRED", "size": 1, "fields": []}]})",
         "$.messages[0].name: not a struct's name"},
        {R"({"messages": [{"command": 1, "name": "a:b", "size": 1, "fields": []}]})",
         "$.messages[0].name: not a struct's name"},
        {one(R"j({"name": "=HYPERLINK(\"http://x\")", "offset": 0, "type": "u8"})j"),
         "$.messages[0].fields[0].name: not a name of identifiers"},
        {one(R"({"name": "+1+1", "offset": 0, "type": "u8"})"), "fields[0].name: not a name"},
        {one(R"j({"name": "@SUM(A1)", "offset": 0, "type": "u8"})j"), "fields[0].name: not a name"},
        {one(R"({"name": "-2+3", "offset": 0, "type": "u8"})"), "fields[0].name: not a name"},
        {one(R"({"name": "9lives", "offset": 0, "type": "u8"})"), "fields[0].name: not a name"},
        {one(R"({"name": "a..b", "offset": 0, "type": "u8"})"), "fields[0].name: not a name"},
        {one(R"({"name": "a.", "offset": 0, "type": "u8"})"), "fields[0].name: not a name"},
        {one(R"({"name": "a[]", "offset": 0, "type": "u8"})"), "fields[0].name: not a name"},
        {one(R"({"name": "a[1", "offset": 0, "type": "u8"})"), "fields[0].name: not a name"},
        {one(R"({"name": "", "offset": 0, "type": "u8"})"), "fields[0].name: not a name"},
        {one(R"({"name": "\u540d", "offset": 0, "type": "u8"})"), "fields[0].name: not a name"},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "enum": {"\u001b[2J": 1}})"),
         "$.messages[0].fields[0].enum: '\x1b[2J' is no identifier"},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "enum": {"=cmd|' /C calc'!A0": 1}})"),
         "fields[0].enum: '=cmd|' /C calc'!A0' is no identifier"},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "unit": "m\u0007"})"),
         "$.messages[0].fields[0].unit: holds control characters"},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "unit": "\u00b0/s"})"), ""},
        // Bit-fields: some bits of one integer, within 8 bytes and the message.
        {one(R"({"name": "a", "offset": 0, "type": "f32", "bit_width": 3})"),
         "fields[0].bit_width: only a single integer field is a bit-field"},
        {one(R"({"name": "a", "offset": 0, "type": "u8[2]", "bit_width": 3})"),
         "only a single integer field is a bit-field"},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "bit_width": 9})"),
         "fields[0].bit_width: 9 bits: 1 to the 8 of u8"},
        {one(R"({"name": "a", "offset": 0, "type": "i16", "bit_width": 0})"), "0 bits: 1 to"},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "bit_width": 4, "bit_offset": 8})"),
         "fields[0].bit_offset: 8: a bit of its first byte, 0 to 7"},
        {one(R"({"name": "a", "offset": 0, "type": "u64", "bit_width": 64, "bit_offset": 1})"),
         "bits 1 to 64 reach past 8 bytes"},
        {one(R"({"name": "a", "offset": 0, "type": "u8", "bit_offset": 1})"),
         "fields[0].bit_offset: a bit_offset needs a bit_width"},
        {one(R"({"name": "a", "offset": 15, "type": "u16", "bit_width": 8})"), ""},
        {one(R"({"name": "a", "offset": 15, "type": "u16", "bit_width": 8, "bit_offset": 1})"),
         "field ends at byte 17, past the message's size of 16"},
    };
    for (const auto& [strText, strMessage] : cases) {
        try {
            drtool::Catalogue::Parse(strText, "cat.json");
            // Reached only when Parse did not throw, which is right for the cases with an empty
            // message and a failure for the others.
            EXPECT_TRUE(strMessage.empty()) << strText << " was taken";
        } catch (const drtool::Error& e) {
            // This line alone reports a text that should have been taken: searching for an empty
            // string succeeds at position 0, so the check after it passes for such a case.
            EXPECT_FALSE(strMessage.empty()) << strText << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(strMessage), std::string::npos)
                << strText << ": " << e.what();
        }
    }
}

// A file nested deeper than any catalogue, or larger than any, is refused before it is built: a
// 1.2 MB file of 200,000 brackets overflowed the stack.
TEST(Catalogue, DeepAndHugeFilesAreRefusedBeforeTheyAreBuilt) {
    // The brackets are balanced, so nothing but the depth, or the limits checked along with it,
    // stands in the way of the text being read as JSON.
    const std::string strDeep = std::string(200000, '[') + std::string(200000, ']');
    // The deep part is put at the top, under a key of the catalogue and under a key of a message,
    // so the bound has to hold wherever the nesting begins. The last text is one byte over the
    // size limit and all spaces: it would be no JSON either, and the expected message shows that
    // the size is judged first.
    const std::pair<std::string, std::string> cases[] = {
        {strDeep, "cat.json: nested more than 32 deep"},
        {R"({"catalogue": )" + strDeep + R"(, "messages": []})", "nested more than 32 deep"},
        {R"({"messages": [{"command": 1, "name": "M", "size": 1, "fields": [], "x": )" + strDeep +
             "}]}",
         "nested more than 32 deep"},
        {std::string(drtool::kMaxCatalogueBytes + 1, ' '), "more than a catalogue may hold"},
    };
    for (const auto& [strText, strMessage] : cases) {
        try {
            drtool::Catalogue::Parse(strText, "cat.json");
            // Prints only the start, as these texts run to hundreds of thousands of characters.
            ADD_FAILURE() << strText.substr(0, 40) << " was taken";
        } catch (const drtool::Error& e) {
            EXPECT_NE(std::string(e.what()).find(strMessage), std::string::npos) << e.what();
        }
    }
    // Depth 32 is the bound, not a fault: the format itself nests 6 deep.
    const std::string strAtBound = R"({"messages": [{"command": 1, "name": "M", "size": 1,
        "fields": [], "x": )" + std::string(28, '[') +
                                   std::string(28, ']') + "}]}";
    try {
        drtool::Catalogue::Parse(strAtBound, "cat.json");
        ADD_FAILURE() << "an unknown key was taken";
    } catch (const drtool::Error& e) {
        // A refusal is expected here as well, but for the key: that message can only come once the
        // text has passed the depth check and is being judged as a catalogue.
        EXPECT_NE(std::string(e.what()).find("unknown key \"x\""), std::string::npos) << e.what();
    }
}

TEST(Catalogue, BigEndianFieldsAndScalesAreDecoded) {
    const drtool::Catalogue cat = drtool::Catalogue::Parse(R"({"messages": [{
        "command": "0x0102", "name": "Wire", "size": 12, "fields": [
          {"name": "be16", "offset": 2, "type": "u16", "endian": "big"},
          {"name": "be32", "offset": 4, "type": "i32", "endian": "big", "scale": 0.5,
           "unit": "m"},
          {"name": "befloat", "offset": 8, "type": "f32", "endian": "big"}]}]})",
                                                           "wire.json");
    const drtool::Layout* pLayout = cat.Find(1, 0x0102);
    ASSERT_TRUE(pLayout);
    // Offsets count from the start of the payload, so the two command bytes come first and be16
    // begins at 2. The command itself is stored low byte first, 02 01 for 0x0102, whatever order
    // the fields declare.
    const std::string strPayload("\x02\x01\x12\x34\xFF\xFF\xFF\xFE\x40\x49\x0F\xDB", 12);
    EXPECT_EQ(drtool::NumberOf(*pLayout->FindField("be16"), strPayload), 0x1234);
    // The bytes FF FF FF FE, most significant first, are -2 as an i32, and the scale of 0.5 makes
    // that -1. Read in the other order they would give a large negative number.
    EXPECT_EQ(drtool::NumberOf(*pLayout->FindField("be32"), strPayload), -1.0);
    // The four bytes 40 49 0F DB are the float nearest to pi. NumberOf's result is narrowed to
    // float so that both sides have the same precision.
    EXPECT_FLOAT_EQ(
        static_cast<float>(drtool::NumberOf(*pLayout->FindField("befloat"), strPayload)),
        3.14159265f);
}

// Bit-fields of either order that headers rarely give: over two and three bytes, signed, the
// whole of a u64, 60 bits reaching the eighth byte. Each value worked out by hand in its line.
TEST(Catalogue, BitFieldsAreTheBitsTheyName) {
    // Several fields share bytes on purpose, to read the same bits in two ways: a and sa differ
    // only in sign, c and cl as well as e and el only in byte order. A little-endian field counts
    // bits from the lowest of its first byte, a big-endian one from the highest.
    const drtool::Catalogue cat = drtool::Catalogue::Parse(R"({"messages": [{
        "command": "0x0102", "name": "Bits", "size": 24, "fields": [
          {"name": "a", "offset": 0, "type": "u16", "bit_offset": 7, "bit_width": 9},
          {"name": "sa", "offset": 0, "type": "i16", "bit_offset": 7, "bit_width": 9},
          {"name": "b", "offset": 2, "type": "i32", "endian": "big", "bit_offset": 5,
           "bit_width": 17},
          {"name": "c", "offset": 5, "type": "u64", "endian": "big", "bit_width": 64},
          {"name": "cl", "offset": 5, "type": "u64", "bit_width": 64},
          {"name": "d", "offset": 13, "type": "i64", "bit_offset": 4, "bit_width": 60},
          {"name": "e", "offset": 21, "type": "u8", "endian": "big", "bit_offset": 1,
           "bit_width": 4},
          {"name": "el", "offset": 21, "type": "u8", "bit_offset": 1, "bit_width": 4,
           "enum": {"TWO": 2}}]}]})",
                                                           "bits.json");
    const drtool::Layout* pLayout = cat.Find(1, 0x0102);
    ASSERT_TRUE(pLayout);
    std::string strPayload(24, '\0');
    strPayload[0] = '\x80', strPayload[1] = '\xD5';
    // The 03 sets the two bits just behind the 17 of b. If the reader shifted by the wrong amount
    // they would get into the value, which zeros would not show.
    strPayload[2] = '\x04', strPayload[3] = '\x00', strPayload[4] = '\x03';
    for (int i = 0; i < 8; ++i) strPayload[5 + i] = static_cast<char>(i + 1);
    // The low nibble, below the bit_offset of 4, is zero while all sixty bits of d are ones, so
    // taking in a bit too low would change the result from -1.
    strPayload[13] = '\xF0';
    for (int i = 14; i < 21; ++i) strPayload[i] = '\xFF';
    strPayload[21] = '\xA5';
    // The expected values are doubles. Those of c and cl are beyond 2^53, so they are compared as
    // rounded to a double, not bit for bit.
    const std::pair<const char*, double> values[] = {
        {"a", 0x1AB},   // bit 7 of 0x80 lowest, 0xD5 above it: 0xD5 << 1 | 1
        {"sa", -85},    // the same nine bits signed: 0x1AB - 0x200
        {"b", -65536},  // 0x040003 from its sixth bit on, 2 bits left over: 1 and 16 zeros
        {"c", 0x0102030405060708},  // bytes 1 to 8, the first most significant
        {"cl", 0x0807060504030201},
        {"d", -1},  // 0xF0 then seven 0xFF, less the low nibble: sixty ones
        {"e", 4},   // 0xA5 = 1010 0101 from the top: bits 1 to 4 are 0100
        {"el", 2},  // from the bottom: 0xA5 >> 1 & 15
    };
    for (const auto& [szField, dValue] : values) {
        EXPECT_EQ(drtool::NumberOf(*pLayout->FindField(szField), strPayload), dValue) << szField;
    }
    std::string strJson;
    // The bits are taken out before the enumerator is looked up: the byte is 0xA5, but el is 2 and
    // so gets the name TWO, written with its quotes.
    drtool::AppendJsonValue(*pLayout->FindField("el"), strPayload, strJson);
    EXPECT_EQ(strJson, "\"TWO\"");
    // A message holds a bit-field when it holds the bytes its bits reach.
    EXPECT_TRUE(drtool::Holds(*pLayout->FindField("b"), 5));
    // b starts at byte 2 and its bits run from 5 to 21, 22 bits counted from the byte's top, which
    // reach 3 bytes. It therefore needs a message of 2 + 3 = 5 bytes, not the 6 that a whole i32
    // there would take.
    EXPECT_FALSE(drtool::Holds(*pLayout->FindField("b"), 4));
    EXPECT_TRUE(drtool::Holds(*pLayout->FindField("e"), 22));
    // The file written says the same bits.
    const drtool::Catalogue again = drtool::Catalogue::Parse(cat.ToJson(), "again.json");
    EXPECT_TRUE(drtool::SameLayout(again.Entries()[0].layout, *pLayout));
    drtool::Layout moved = *pLayout;
    // Only the first bit of a moves, from 7 to 6; offset, type and width stay as they were.
    // SameLayout has to compare the bit offset to tell the two apart.
    moved.vecFields[0].nBitOffset = 6;
    EXPECT_FALSE(drtool::SameLayout(moved, *pLayout));
}

TEST(Catalogue, HeaderFaultsNameTheStructAndTheReason) {
    testsupport::TempDir dir("catalogue");
    // In the first case the bits of a run from 4 to 65 of the packed struct, so they touch nine
    // bytes. Members inside other structs are named by their whole path, with the index of the
    // array element, as in in[0].p. Every case binds S, so the header that only has a struct T
    // fails on the name and not on its contents.
    const std::pair<std::string, std::string> cases[] = {
        {"struct __attribute__((packed)) S { unsigned char c : 4; unsigned long long a : 62; };",
         "S: member a is a bit-field whose bits reach over more than 8 bytes"},
        {"struct S { unsigned short c; int* p; };", "S: member p is a pointer"},
        {"struct S { unsigned short c; struct { char n; char data[]; } in; };",
         "S: member in.data is a flexible array inside a member"},
        {"struct S { unsigned short c; long double x; };",
         "S: member x is of an unknown type 'long double'"},
        {"struct In { int* p; }; struct S { unsigned short c; In in[2]; };",
         "S: member in[0].p is a pointer"},
        {"struct B { int a; }; struct S : B { int b; };", "S: it has a base class"},
        {"struct S { char a[2000]; };",
         "S: it is 2000 bytes long, and a record keeps at most 1024"},
        {"struct T { int a; };", "no struct S in the headers"},
        {"struct S { int a };", "the headers do not compile:"},
        // A struct left open ends in the file that includes the headers, named as drtool's.
        {"struct S { int a;", "\n  drtool-catalogue:1:"},
        {"#ifndef WITH_X\n#error needs WITH_X\n#endif\nstruct S { int a; };", "needs WITH_X"},
    };
    for (const auto& [strHeader, strMessage] : cases) {
        const std::string strPath = dir.file("h.h");
        // The stream is a temporary that is destroyed at the end of the statement, so the text is
        // written out and the file closed before libclang opens it. Each case overwrites the same
        // h.h.
        std::ofstream(strPath) << strHeader << "\n";
        drtool::HeaderOptions options;
        options.vecHeaders = {strPath};
        try {
            drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("0x10=S")});
            ADD_FAILURE() << strHeader << " was taken";
        } catch (const drtool::Error& e) {
            EXPECT_NE(std::string(e.what()).find(strMessage), std::string::npos)
                << strHeader << ": " << e.what();
        }
    }
    // Defines and include folders reach the parser as a compiler's would.
    std::filesystem::create_directory(dir.path() / "inc");
    std::ofstream(dir.file("inc/size.h")) << "#define NAME_LEN 24\n";
    // size.h lies in inc and not beside h.h, so it is found only through the include folder, and S
    // exists only when WITH_X is defined. A size of 24 therefore takes both options.
    std::ofstream(dir.file("h.h")) << "#include \"size.h\"\n#ifdef WITH_X\nstruct S { char "
                                      "name[NAME_LEN]; };\n#endif\n";
    drtool::HeaderOptions options;
    options.vecHeaders = {dir.file("h.h")};
    options.vecIncludeDirs = {dir.file("inc")};
    options.vecDefines = {"WITH_X"};
    const drtool::Catalogue cat =
        drtool::CatalogueFromHeaders(options, {drtool::ParseBinding("0x10=S")});
    EXPECT_EQ(cat.Find(1, 0x10)->nSize, 24u);
}

}  // namespace

namespace {

using drtest::RunTool;

// A separator at the end adds no empty last part: "a,b," gives two parts, while "a,,b" gives
// three. That suits output whose last line ends in a newline. Quotes have no meaning here, so a
// cell must not hold a comma.
std::vector<std::string> Split(const std::string& strText, char c) {
    std::vector<std::string> vec;
    std::string strPart;
    std::istringstream in(strText);
    while (std::getline(in, strPart, c)) vec.push_back(strPart);
    return vec;
}

// drtool as a user runs it: the catalogue made from the header, then every verb that takes it.
TEST(CatalogueTool, MakesTheCatalogueAndDecodesWithItInEveryVerb) {
    testsupport::TempDir dir("catalogue-tool");
    const std::string strCat = dir.file("cat.json"), strBinds = dir.file("binds"),
                      strMoreBinds = dir.file("more-binds");
    // Bind files taken one after another, as if they were one.
    std::ofstream(strBinds) << "# the test's messages\n0x2001=AllTypes\n\n";
    std::ofstream(strMoreBinds) << " 0x2002 = PackedTypes\n";
    // The two files and the --bind option together give the same three bindings, in the same
    // order, as TestCatalogue, so the file written can be compared with its JSON byte for byte.
    const auto made = RunTool({"catalogue", DECODED_HEADER, "--bind-file", strBinds, "--bind-file",
                               strMoreBinds, "--bind", "udp-in:0x2003=PackedTwo", "-o", strCat});
    ASSERT_EQ(made.nExit, 0) << made.strErr;
    EXPECT_EQ(drtest::Slurp(strCat), TestCatalogue().ToJson());

    const AllTypes all = FilledAllTypes();
    AllTypes second = all;
    second.i32 = 5;
    const int nAll = static_cast<int>(sizeof(AllTypes));
    const int nShort = static_cast<int>(offsetof(AllTypes, szName)) + 4;
    // The last message has a length of 8 but only four bytes given, and the four others show as
    // zeros in the export. Its first two bytes, 0x55 0x44, make it command 0x4455, which is not
    // bound.
    const Training training({{2, Bytes(all), nAll},
                             {2, Bytes(second), nShort},
                             {2, Bytes(second), nAll},
                             {2, {0x55, 0x44, 9, 9}, 8}});

    const auto jsonl =
        RunTool({"export", training.File(), "--format", "jsonl", "--catalogue", strCat});
    ASSERT_EQ(jsonl.nExit, 0) << jsonl.strErr;
    const auto vecLines = Split(jsonl.strOut, '\n');
    ASSERT_EQ(vecLines.size(), 4u);
    EXPECT_EQ(json::parse(vecLines[0])["fields"], Expected(all));
    EXPECT_EQ(json::parse(vecLines[1])["absent"], (json{"szName", "raw", "szTail"}));
    EXPECT_FALSE(json::parse(vecLines[3]).contains("fields"));
    // The 8 bytes given and the 32 the recorder keeps behind them, in hex as without a catalogue.
    EXPECT_EQ(json::parse(vecLines[3])["payload"], "55440909" + std::string(72, '0'));
    // Options before the files: --catalogue takes its one value, and the files stay the verb's.
    const auto after = RunTool({"info", training.File(), training.File(), "--catalogue", strCat});
    const auto before = RunTool({"info", "--catalogue", strCat, training.File(), training.File()});
    EXPECT_EQ(after.nExit, 0) << after.strErr;
    EXPECT_EQ(before.nExit, 0) << before.strErr;
    EXPECT_EQ(before.strOut, after.strOut);

    // CSV: the columns of the one layout; a message too short has empty cells at its end.
    const auto csv = RunTool(
        {"export", training.File(), "--catalogue", strCat, "--command", "0x2001", "--kinds", "2"});
    ASSERT_EQ(csv.nExit, 0) << csv.strErr;
    const auto vecRows = Split(csv.strOut, '\n');
    // The header and the three messages of 0x2001; the fourth message is left out by --command.
    ASSERT_EQ(vecRows.size(), 4u);
    const auto vecHeader = Split(vecRows[0], ',');
    // Split drops an empty part at the end, and the row of the short message ends in empty cells.
    // The added comma keeps the last of them, so the row has as many cells as the header.
    const auto vecFirst = Split(vecRows[1], ','), vecShort = Split(vecRows[2] + ",", ',');
    ASSERT_EQ(vecFirst.size(), vecHeader.size());
    // Looks a cell up by the name of its column, so the checks do not depend on where a column
    // stands. An unknown column gives a text of its own, which cannot be mistaken for an empty
    // cell, and at() throws if the row is too short.
    auto cell = [&](const std::vector<std::string>& vecRow, const std::string& strColumn) {
        const auto it = std::find(vecHeader.begin(), vecHeader.end(), strColumn);
        return it == vecHeader.end() ? std::string("(no column)")
                                     : vecRow.at(static_cast<size_t>(it - vecHeader.begin()));
    };
    EXPECT_EQ(cell(vecFirst, "i64"), "-9000000000000000000");
    // The elements of an array share one cell and are separated by spaces, so the row has one cell
    // per field whatever the arrays' lengths.
    EXPECT_EQ(cell(vecFirst, "gears"), "Locked Up");
    EXPECT_EQ(cell(vecFirst, "szName"), "HQ-北京");
    EXPECT_EQ(cell(vecFirst, "colour"), "COLOUR_DARK");
    EXPECT_EQ(cell(vecShort, "i32"), "5");
    EXPECT_EQ(cell(vecShort, "szName"), "");
    // Two layouts cannot share the columns: refused with the way out.
    const auto mixed = RunTool({"export", training.File(), "--catalogue", strCat});
    EXPECT_EQ(mixed.nExit, 2);
    EXPECT_NE(mixed.strErr.find("choose one with --command, or use --format jsonl"),
              std::string::npos)
        << mixed.strErr;
    // One command with a layout on each of two kinds: only a kind the file holds messages of
    // adds its layout, and where both do, --kinds is the way out.
    const std::string strByKind = dir.file("by-kind.json");
    // Binds one command number to two different structs, told apart by the kind alone. The
    // recording made above holds only udp-in messages, so its CSV is expected to have the same
    // header as with AllTypes alone.
    ASSERT_EQ(RunTool({"catalogue", DECODED_HEADER, "--bind", "udp-in:0x2001=AllTypes", "--bind",
                       "tcp-in:0x2001=PackedTypes", "-o", strByKind})
                  .nExit,
              0);
    const auto held = RunTool({"export", training.File(), "--catalogue", strByKind});
    ASSERT_EQ(held.nExit, 0) << held.strErr;
    EXPECT_EQ(Split(held.strOut, '\n').front(), Split(csv.strOut, '\n').front());
    // The same bytes are sent under kind 2 and kind 1, so both layouts are called for, and one set
    // of columns cannot serve them.
    const Training both({{2, Bytes(all), nAll}, {1, Bytes(all), nAll}});
    const auto twoKinds = RunTool({"export", both.File(), "--catalogue", strByKind});
    EXPECT_EQ(twoKinds.nExit, 2);
    EXPECT_NE(twoKinds.strErr.find("(udp-in:0x2001 AllTypes, tcp-in:0x2001 PackedTypes): choose "
                                   "one with --kinds, or use --format jsonl"),
              std::string::npos)
        << twoKinds.strErr;

    // The catalogue from the environment, and conditions on fields.
    setenv("DRTOOL_CATALOGUE", strCat.c_str(), 1);
    const auto where =
        RunTool({"export", training.File(), "--format", "jsonl", "--where", "i32 > 0"});
    const auto info = RunTool({"info", training.File()});
    const auto infoJson = RunTool({"info", "--json", training.File()});
    const auto plot =
        RunTool({"plot", training.File(), "--field", "AllTypes.i32", "-o", dir.file("i32.svg")});
    const auto textPlot =
        RunTool({"plot", training.File(), "--field", "szName", "-o", dir.file("text.svg")});
    // Comes before the first check of these runs, because an ASSERT that fails leaves the test at
    // once. The variable would stay set, and the cases elsewhere that expect a refusal for want of
    // a catalogue would then find one.
    unsetenv("DRTOOL_CATALOGUE");
    ASSERT_EQ(where.nExit, 0) << where.strErr;
    const auto vecWhere = Split(where.strOut, '\n');
    // The two messages with i32 set to 5, one of them the short one, which still holds that field.
    // The unknown command has no fields to meet a condition with.
    ASSERT_EQ(vecWhere.size(), 2u);
    for (const std::string& strLine : vecWhere) EXPECT_EQ(json::parse(strLine)["fields"]["i32"], 5);

    ASSERT_EQ(info.nExit, 0) << info.strErr;
    // The command table: kind, command, messages, short ones, those of another length than
    // the layout's, the message's name.
    auto words = [&](const std::string& strCommand) {
        std::vector<std::string> vec;
        for (const std::string& strLine : Split(info.strOut, '\n')) {
            std::istringstream in(strLine);
            std::vector<std::string> vecWords;
            for (std::string str; in >> str;) vecWords.push_back(str);
            if (vecWords.size() >= 5 && vecWords[1] == strCommand) vec = vecWords;
        }
        return vec;
    };
    // Of the three messages only the one cut inside szName is short, and being of another length
    // than the layout it is counted in both columns.
    EXPECT_EQ(words("0x2001"),
              (std::vector<std::string>{"udp-in", "0x2001", "3", "1", "1", "AllTypes",
                                        "(" + std::to_string(sizeof(AllTypes)) + ")"}));
    EXPECT_EQ(words("0x4455"), (std::vector<std::string>{"udp-in", "0x4455", "1", "-", "-", "-",
                                                         "(not", "in", "the", "catalogue)"}));
    ASSERT_EQ(infoJson.nExit, 0) << infoJson.strErr;
    const json commands = json::parse(infoJson.strOut)["commands"];
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["message"], "AllTypes");
    EXPECT_EQ(commands[0]["messages"], 3);
    EXPECT_EQ(commands[0]["short"], 1);
    // The key is there and holds null for a command without a layout. It has to be, because
    // commands is const, and nlohmann's operator[] must not be used on a const object for a key it
    // lacks.
    EXPECT_TRUE(commands[1]["message"].is_null());

    // One point per message of its own column; the short one holds i32 and is drawn too.
    ASSERT_EQ(plot.nExit, 0) << plot.strErr;
    const std::string strSvg = drtest::Slurp(dir.file("i32.svg"));
    // Two full messages and the short one make three values; the message of the unknown command
    // adds none.
    EXPECT_NE(strSvg.find("3 values"), std::string::npos);
    EXPECT_NE(strSvg.find("data-message=\"AllTypes\""), std::string::npos);
    EXPECT_EQ(textPlot.nExit, 2);
    EXPECT_NE(textPlot.strErr.find("'szName' is char[12], not a number"), std::string::npos)
        << textPlot.strErr;
}

TEST(CatalogueTool, FaultsEndTheRunWithTheirMessage) {
    testsupport::TempDir dir("catalogue-faults");
    const Training training({{2, Bytes(FilledAllTypes()), static_cast<int>(sizeof(AllTypes))}});
    const std::string strBad = dir.file("bad.json"), strPointer = dir.file("pointer.h");
    // An f64 at offset 4 ends at 4 + 8 = 12, past the message's 8 bytes, so the file is sound JSON
    // and fails as a catalogue.
    std::ofstream(strBad) << R"({"messages": [{"command": 1, "name": "M", "size": 8,
        "fields": [{"name": "a", "offset": 4, "type": "f64"}]}]})";
    std::ofstream(strPointer) << "struct P { short c; const char* szName; };\n";
    // Exit 1 for a bad file, 2 for a command line that asks for what cannot be.
    struct Case {
        std::vector<std::string> vecArgs;
        int nExit;
        std::string strMessage;
    };
    // The recording itself is in order, so each refusal comes from the arguments or the files they
    // name. The two cases that need a catalogue count on none being found in another way, so
    // DRTOOL_CATALOGUE must not be set when this test runs. P has a pointer member, but a missing
    // Q is reported with exit 2, as a fault of the command line and not of the header.
    const Case cases[] = {
        {{"export", training.File(), "--catalogue", strBad},
         1,
         "drtool: " + strBad + ": $.messages[0].fields[0].offset: field ends at byte 12"},
        {{"info", training.File(), "--catalogue", dir.file("none.json")},
         1,
         "drtool: cannot read the catalogue"},
        {{"export", training.File(), "--where", "i32 > 0"}, 2, "drtool: --where needs --catalogue"},
        {{"plot", training.File(), "--field", "i32", "-o", dir.file("x.svg")},
         2,
         "drtool: --field needs --catalogue"},
        {{"catalogue", strPointer, "--bind", "0x10=P"},
         1,
         "drtool: cannot lay out P: member szName is a pointer"},
        {{"catalogue", strPointer, "--bind", "0x10"}, 2, "drtool: bad binding '0x10'"},
        {{"catalogue", strPointer, "--bind", "0x10=Q"}, 2, "drtool: no struct Q in the headers"},
        {{"catalogue", strPointer, "--bind", "0x10=P", "--big-endian", "Q"},
         2,
         "drtool: no struct Q in the headers"},
        {{"catalogue", strPointer}, 2, "drtool: no binding"},
    };
    for (const Case& c : cases) {
        const auto run = RunTool(c.vecArgs);
        EXPECT_EQ(run.nExit, c.nExit) << c.vecArgs[0] << " " << c.strMessage;
        // rfind with a start of 0 can match only at the very beginning, so the message has to open
        // the error output, with nothing printed before it.
        EXPECT_EQ(run.strErr.rfind(c.strMessage, 0), 0u) << run.strErr;
        // Refused for want of a catalogue: the message says every way to give one.
        if (c.strMessage.find("needs --catalogue") != std::string::npos) {
            for (const char* szWay :
                 {"--catalogue FILE", "DRTOOL_CATALOGUE", "catalogue.json beside the recording",
                  "drtool catalogue makes one"}) {
                EXPECT_NE(run.strErr.find(szWay), std::string::npos)
                    << szWay << " in " << run.strErr;
            }
        }
    }
    // The plot asked for with --field was refused before its output was made, so no empty or
    // partial file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.svg")));
}

}  // namespace
