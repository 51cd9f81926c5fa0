// libFuzzer harness for the message catalogue (tools/catalogue.h, tools/decode.h). An input is
// a catalogue text, then optionally a zero byte and the bytes of one stored message. A
// catalogue that is read must write out and read back the same; the message is decoded with
// every layout, as JSON, as CSV and under a condition, and must decode the same when more
// bytes follow it: a decoder that read past the stored length would see them. The seeds reach
// nesting past the depth bound, numbers at and past 2^63 and names that are no identifiers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "read/decode.h"

namespace {

[[noreturn]] void Fail(const char* szWhat, const std::string& strDetail) {
    std::fprintf(stderr, "%s: %s\n", szWhat, strDetail.c_str());
    std::abort();
}

std::string Json(const drtool::Decoding& decoding, const drtool::Message& msg) {
    std::string str = "{\"command\":0}";
    decoding.AppendJson(msg, str);
    return str;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const char* pText = reinterpret_cast<const char*>(pData);
    const size_t nText = strnlen(pText, nSize);
    drtool::Catalogue cat;
    try {
        cat = drtool::Catalogue::Parse(std::string(pText, nText), "fuzz.json");
    } catch (const drtool::Error&) {
        return 0;  // refused, with its message: what a bad catalogue should get
    }
    // Whatever is read holds names only: no name can reach a terminal or a CSV as more.
    for (const drtool::Catalogue::Entry& entry : cat.Entries()) {
        if (!drtool::IsStructName(entry.layout.strName)) Fail("a name taken", entry.layout.strName);
        for (const drtool::Field& field : entry.layout.vecFields) {
            if (!drtool::IsFieldName(field.strName)) Fail("a name taken", field.strName);
            if (field.nOffset + field.Size() > entry.layout.nSize)
                Fail("past the size", field.strName);
            for (const auto& item : field.vecEnum) {
                if (!drtool::IsFieldName(item.second)) Fail("a name taken", item.second);
            }
        }
    }
    drtool::Catalogue back;
    try {
        back = drtool::Catalogue::Parse(cat.ToJson(), "written.json");
    } catch (const drtool::Error& e) {
        Fail("a written catalogue was refused", e.what());
    }
    if (back.Entries().size() != cat.Entries().size()) Fail("written back differs", "entries");
    for (size_t i = 0; i < cat.Entries().size(); ++i) {
        if (!drtool::SameLayout(cat.Entries()[i].layout, back.Entries()[i].layout))
            Fail("written back differs", cat.Entries()[i].layout.strName);
    }

    const std::string strBytes =
        nText < nSize ? std::string(pText + nText + 1, nSize - nText - 1) : std::string();
    const drtool::Decoding decoding(cat, {});
    for (const drtool::Catalogue::Entry& entry : cat.Entries()) {
        drtool::Message msg;
        msg.nKind = entry.nKind == 0 ? 1 : entry.nKind;
        msg.nCommand = entry.nCommand;
        // Exactly the stored bytes on the heap: AddressSanitizer sees a read past them.
        msg.strPayload = strBytes;
        msg.strPayload.shrink_to_fit();
        const std::string strShort = Json(decoding, msg);
        std::string strCsv;
        decoding.AppendCsv(entry.layout, msg, strCsv);
        for (const drtool::Field& field : entry.layout.vecFields) {
            if (!field.IsNumber() && !field.IsText()) continue;
            const std::string strRef =
                field.nCount != 0 && field.IsNumber() ? field.strName + "[0]" : field.strName;
            try {
                const drtool::Conditions where(cat, {strRef + " >= 0"});
                (void)where.Pass(&entry.layout, msg);
            } catch (const drtool::Error&) {
                // A name the condition grammar reads otherwise ("a<b"): refused, not decoded.
            }
            break;
        }

        // The same message with more bytes behind it: every field it held reads the same.
        drtool::Message longer = msg;
        longer.strPayload.append(1040, '\xA5');
        const auto shortJson = nlohmann::json::parse(strShort);
        auto longJson = nlohmann::json::parse(Json(decoding, longer));
        if (!shortJson.contains("fields")) continue;
        for (const auto& item : shortJson["fields"].items()) {
            if (longJson["fields"][item.key()] != item.value())
                Fail("a field read past the stored bytes", item.key());
        }
    }
    return 0;
}
