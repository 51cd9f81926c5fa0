/*
 * Prints the recordings found in a folder as a table or as a JSON array, from ListedFile records
 * that were filled beforehand. WriteList counts the unreadable files and passes the list to
 * WriteText or WriteJson. Both ask Bad() of each file: a readable one goes to TextLine or
 * JsonObject, an unreadable one gets its reason from WordsFor. One bad file thus takes up its own
 * entry and does not end the list.
 */
#include "write/list.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "read/format.h"

namespace drtool {

namespace {

using json = nlohmann::ordered_json;

// The file's line in the text, without its line break.
std::string TextLine(const ListedFile& file) {
    // For a readable file only. The order of the values must match the header in WriteText: the
    // total first, then the five counts in the order of arrCounts.
    const TrainingRow& row = file.row;
    const std::array<int64_t, 5>& arr = file.arrCounts;
    char sz[512];
    std::snprintf(
        sz, sizeof sz, "%-24s %8lld %6lld  %s  %s  %12s %9lld %8lld %8lld %8lld %8lld %8lld",
        TerminalText(file.strName).c_str(), static_cast<long long>(row.nTrainNo),
        static_cast<long long>(row.nCourseNo), DateTime(row.nStartDate, row.nStartMs).c_str(),
        DateTime(row.nEndDate, row.nEndMs).c_str(), FormatDuration(row.End() - row.Start()).c_str(),
        static_cast<long long>(file.nTotal), static_cast<long long>(arr[0]),
        static_cast<long long>(arr[1]), static_cast<long long>(arr[2]),
        static_cast<long long>(arr[3]), static_cast<long long>(arr[4]));
    std::string str = sz;
    // Only what the file makes certain (see ReadWriterState).
    if (file.state.bWriting) {
        str += "  being written";
    } else if (file.state.bLocked) {
        str += "  write-locked by another connection";
    }
    // Independent of the lock notes above, so a line can carry several, as in "  being written  no
    // end stored yet".
    if (file.state.bNoEnd) str += "  no end stored yet";
    if (!file.bExactSchema) str += "  not as the recorder writes it";
    return str;
}

// The file's object in the JSON array, but for "replaced".
json JsonObject(const ListedFile& file, const std::string& strJsonName) {
    const TrainingRow& row = file.row;
    json kinds = json::object();
    for (const KindInfo& kind : Kinds()) {
        // Kind codes start at 1 and the array at 0: code 5 reads arrCounts[4], the last of the
        // five. A kind with a code beyond 5 would need a larger array.
        kinds[kind.szName] = file.arrCounts[static_cast<size_t>(kind.nCode - 1)];
    }
    auto point = [](int64_t nDate, int64_t nTimeMs) {
        return json{{"date", nDate}, {"time_ms", nTimeMs}, {"text", DateTime(nDate, nTimeMs)}};
    };
    // The end and the duration are written even when none is stored; "end_stored" says whether
    // they mean anything.
    return {{"file", strJsonName},
            {"training_no", row.nTrainNo},
            {"course_no", row.nCourseNo},
            {"start", point(row.nStartDate, row.nStartMs)},
            {"end", point(row.nEndDate, row.nEndMs)},
            {"duration_ms", row.End() - row.Start()},
            {"messages", file.nTotal},
            {"kinds", kinds},
            {"being_written", file.state.bWriting},
            {"write_locked", file.state.bLocked},
            {"end_stored", !file.state.bNoEnd},
            {"exact_schema", file.bExactSchema}};
}

// The words for a file that cannot be read, its path left out of the reason.
Unreadable WordsFor(const ListedFile& file, const UnreadableWords& fnWords) {
    // Call it only for a file with a stored exception, as rethrowing a null pointer is undefined.
    // The rethrow is the way to reach the exception's type and text, which fnWords may choose its
    // words by.
    Unreadable words;
    try {
        std::rethrow_exception(file.pError);
    } catch (const std::exception& e) {
        // Without a function from the caller, the exception's own text serves and there is no
        // hint.
        words = fnWords ? fnWords(file, e) : Unreadable{e.what(), ""};
    }
    // The entry already names the file, so "/d/a.db: no such table" becomes "no such table".
    // Searching from position 0 matches only at the start; a path later in the text stays.
    const std::string strPrefix = file.strPath + ": ";
    if (words.strWhy.rfind(strPrefix, 0) == 0) words.strWhy = words.strWhy.substr(strPrefix.size());
    return words;
}

std::string BadTextLine(const ListedFile& file, const Unreadable& words) {
    char sz[64];
    // The same name column as in TextLine, so the reason starts where the training number would.
    std::snprintf(sz, sizeof sz, "%-24s ", TerminalText(file.strName).c_str());
    // The parentheses matter: they make a std::string first, whereas sz + "..." would add two
    // pointers and not compile.
    return sz + ("cannot be read: " + TerminalLines(words.strWhy)) + TerminalText(words.strHint);
}

void WriteJson(const std::vector<ListedFile>& vecFiles, std::ostream& out,
               const UnreadableWords& fnWords) {
    json doc = json::array();
    for (const ListedFile& file : vecFiles) {
        // The name as JSON holds it: bytes that are not UTF-8 replaced, and "replaced" saying so.
        bool bReplaced = false;
        const std::string strJsonName = Utf8Text(file.strName, &bReplaced);
        // An unreadable file has just its name and "error", and a reader can tell it by that
        // member. The hint is left to the text form.
        json obj = file.Bad() ? json{{"file", strJsonName},
                                     {"error", Utf8Text(WordsFor(file, fnWords).strWhy)}}
                              : JsonObject(file, strJsonName);
        if (bReplaced) obj["replaced"] = json::array({"file"});
        doc.push_back(std::move(obj));
    }
    // Written in one go once all files are in. An empty list gives [], not the sentence the text
    // form prints.
    out << doc.dump(2) << "\n";
    CheckStream(out);
}

void WriteText(const std::vector<ListedFile>& vecFiles, const std::string& strFolder,
               const ListFilter& filter, std::ostream& out, const UnreadableWords& fnWords) {
    if (vecFiles.empty()) {
        // The wording follows the filter, so that a choice that matched nothing is not taken for
        // an empty folder.
        out << (filter.Narrows() ? "no recordings (*.db) of the chosen trainings in "
                                 : "no recordings (*.db) in ")
            << strFolder << "\n";
        CheckStream(out);
        return;
    }
    char szHeader[512];
    // START and END are 23 wide here, while TextLine prints both times without a width, so the
    // columns line up only as long as DateTime gives 23 characters.
    std::snprintf(szHeader, sizeof szHeader,
                  "%-24s %8s %6s  %-23s  %-23s  %12s %9s %8s %8s %8s %8s %8s", "FILE", "TRAINING",
                  "COURSE", "START", "END", "DURATION", "MESSAGES", "TCP-IN", "UDP-IN", "TCP-OUT",
                  "UDP-OUT", "UDP-VIEW");
    out << szHeader << "\n";
    for (const ListedFile& file : vecFiles) {
        out << (file.Bad() ? BadTextLine(file, WordsFor(file, fnWords)) : TextLine(file)) << "\n";
    }
    CheckStream(out);
}

}  // namespace

// Returns how many files could not be read, the same number for either form; the caller learns of
// them only through this and the output, as they raise no error here.
int WriteList(const std::vector<ListedFile>& vecFiles, const std::string& strFolder,
              const ListFilter& filter, std::ostream& out, bool bJson,
              const UnreadableWords& fnWords) {
    int nBad = 0;
    for (const ListedFile& file : vecFiles) nBad += file.Bad() ? 1 : 0;
    if (bJson) {
        WriteJson(vecFiles, out, fnWords);
    } else {
        WriteText(vecFiles, strFolder, filter, out, fnWords);
    }
    return nBad;
}

}  // namespace drtool
