/*
 * Opens the .db files of a folder one after another and prints what each holds, as a table or a
 * JSON array. WriteList turns each file that passes the filter, or that cannot be read, into a
 * Line carrying both its text and its JSON, then sorts the lines and prints one of the two forms.
 * A file that throws Error gets a line of its own, so the rest are still listed. The verb fills a
 * ListFilter from the command line, with ParseDate for the date, and turns the count of unreadable
 * files into the exit code.
 */
#include "verbs/list.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace drtool {

namespace fs = std::filesystem;

// Both spellings come down to the same eight digits, so one set of checks serves them. The
// resulting number sorts as the dates do, which is what the filter in WriteList relies on. The day
// is held to 1 to 31 whatever the month.
int64_t ParseDate(const std::string& strText) {
    std::string str = Trim(strText);
    if (str.size() == 10 && str[4] == '-' && str[7] == '-')
        str = str.substr(0, 4) + str.substr(5, 2) + str.substr(8, 2);
    int64_t nDate = 0;
    // The digit test keeps out signs and inner spaces before the parse. The parts are tested last,
    // once nDate is set: for 20261201, nDate / 100 % 100 gives month 12 and nDate % 100 gives day
    // 1.
    if (str.size() != 8 || str.find_first_not_of("0123456789") != std::string::npos ||
        !ParseInt64(str, nDate) || nDate / 100 % 100 < 1 || nDate / 100 % 100 > 12 ||
        nDate % 100 < 1 || nDate % 100 > 31) {
        throw UsageError("bad date '" + strText + "': YYYY-MM-DD, e.g. 2026-12-01");
    }
    return nDate;
}

// No line is printed until all files are read, because the order is known only then. A path that
// is not a folder throws Error; an Error from a single file only adds to the returned count.
int WriteList(const std::string& strFolder, std::ostream& out, const ListFilter& filter,
              bool bJson) {
    std::error_code ec;
    if (!fs::is_directory(strFolder, ec)) {
        throw Error(strFolder +
                    (fs::exists(strFolder, ec) ? ": not a folder" : ": no such folder"));
    }
    struct Line {
        std::string strName;
        int64_t nStart = 0;
        std::string strText;
        nlohmann::ordered_json json;
        bool bBad = false;
    };
    std::vector<Line> vecLines;
    for (const auto& entry : fs::directory_iterator(strFolder, ec)) {
        // The extension must be exactly .db, so a journal such as rec.db-journal is passed over.
        if (entry.path().extension() != ".db" || !entry.is_regular_file(ec)) continue;
        Line line;
        line.strName = entry.path().filename().string();
        // The name as a terminal shows it, and as JSON holds it (bytes that are not UTF-8
        // replaced, and "replaced" saying so).
        const std::string strShown = TerminalText(line.strName);
        bool bReplaced = false;
        // The JSON dump at the end throws on bytes that are not UTF-8, so one odd file name would
        // otherwise cost the whole list.
        const std::string strJsonName = Utf8Text(line.strName, &bReplaced);
        // The recording lives inside this block, so it is closed before the next file is opened.
        try {
            OpenOptions options;
            options.bLenient = filter.bLenient;
            Recording rec(entry.path().string(), options);
            const TrainingRow& row = rec.Training();
            // An unset field skips its test. This stands before the counting, so a file that is
            // filtered out costs no counts.
            if ((filter.nTrainNo && row.nTrainNo != *filter.nTrainNo) ||
                (filter.nCourseNo && row.nCourseNo != *filter.nCourseNo) ||
                (filter.nSinceDate && row.nStartDate < *filter.nSinceDate)) {
                continue;
            }
            const WriterState state = ReadWriterState(rec);
            // Slot nCode - 1 belongs to a kind, so codes must stay within 1 to 5. A further kind
            // needs a larger array, and a column in both the row and the header formats.
            std::array<int64_t, 5> arrCounts{};
            int64_t nTotal = 0;
            for (const KindInfo& kind : Kinds()) {
                arrCounts[static_cast<size_t>(kind.nCode - 1)] = rec.Count(kind.nCode);
                nTotal += arrCounts[static_cast<size_t>(kind.nCode - 1)];
            }
            char sz[512];
            // The widths must match those of the header below, which allows 23 characters for each
            // date and time.
            std::snprintf(
                sz, sizeof sz,
                "%-24s %8lld %6lld  %s  %s  %12s %9lld %8lld %8lld %8lld %8lld %8lld",
                strShown.c_str(), static_cast<long long>(row.nTrainNo),
                static_cast<long long>(row.nCourseNo),
                DateTime(row.nStartDate, row.nStartMs).c_str(),
                DateTime(row.nEndDate, row.nEndMs).c_str(),
                FormatDuration(row.End() - row.Start()).c_str(), static_cast<long long>(nTotal),
                static_cast<long long>(arrCounts[0]), static_cast<long long>(arrCounts[1]),
                static_cast<long long>(arrCounts[2]), static_cast<long long>(arrCounts[3]),
                static_cast<long long>(arrCounts[4]));
            line.strText = sz;
            // Only what the file makes certain (see ReadWriterState).
            if (state.bWriting) {
                line.strText += "  being written";
            } else if (state.bLocked) {
                line.strText += "  write-locked by another connection";
            }
            // These two remarks are independent of the writer's state and of each other, so one
            // line can carry several.
            if (state.bNoEnd) line.strText += "  no end stored yet";
            if (!rec.ExactSchema()) line.strText += "  not as the recorder writes it";
            line.nStart = row.Start();
            nlohmann::ordered_json kinds = nlohmann::ordered_json::object();
            for (const KindInfo& kind : Kinds())
                kinds[kind.szName] = arrCounts[static_cast<size_t>(kind.nCode - 1)];
            auto point = [](int64_t nDate, int64_t nTimeMs) {
                return nlohmann::ordered_json{
                    {"date", nDate}, {"time_ms", nTimeMs}, {"text", DateTime(nDate, nTimeMs)}};
            };
            line.json = {{"file", strJsonName},
                         {"training_no", row.nTrainNo},
                         {"course_no", row.nCourseNo},
                         {"start", point(row.nStartDate, row.nStartMs)},
                         {"end", point(row.nEndDate, row.nEndMs)},
                         {"duration_ms", row.End() - row.Start()},
                         {"messages", nTotal},
                         {"kinds", kinds},
                         {"being_written", state.bWriting},
                         {"write_locked", state.bLocked},
                         {"end_stored", !state.bNoEnd},
                         {"exact_schema", rec.ExactSchema()}};
        } catch (const Error& e) {
            // The message begins with the path; the list names the file once.
            std::string strWhy = ErrorText(e);
            const std::string strPrefix = entry.path().string() + ": ";
            // rfind with position 0 looks at the very beginning only, so a path further on in the
            // message stays.
            if (strWhy.rfind(strPrefix, 0) == 0) strWhy = strWhy.substr(strPrefix.size());
            char sz[64];
            // Only the name goes through the small buffer, which cuts it at 62 bytes. The reason
            // is appended as a string and keeps its full length.
            std::snprintf(sz, sizeof sz, "%-24s ", strShown.c_str());
            line.strText = sz + ("cannot be read: " + TerminalLines(strWhy)) +
                           TerminalText(RecoverHint(entry.path().string(), e));
            line.json = {{"file", strJsonName}, {"error", Utf8Text(strWhy)}};
            line.bBad = true;
        }
        // Placed after the catch so that readable and unreadable files are both marked.
        if (bReplaced) line.json["replaced"] = nlohmann::ordered_json::array({"file"});
        vecLines.push_back(std::move(line));
    }
    // Unreadable files go last, as they have no start to sort by. Names are unique within a
    // folder, so the order is fully settled and does not depend on how the system lists the
    // directory.
    std::sort(vecLines.begin(), vecLines.end(), [](const Line& a, const Line& b) {
        if (a.bBad != b.bBad) return !a.bBad;
        if (a.nStart != b.nStart) return a.nStart < b.nStart;
        return a.strName < b.strName;
    });
    int nBad = 0;
    for (const Line& line : vecLines) nBad += line.bBad ? 1 : 0;
    if (bJson) {
        // An empty list is still a valid document here, "[]", and not the sentence printed for
        // people below.
        nlohmann::ordered_json doc = nlohmann::ordered_json::array();
        for (const Line& line : vecLines) doc.push_back(line.json);
        out << doc.dump(2) << "\n";
        CheckStream(out);
        return nBad;
    }
    if (vecLines.empty()) {
        // bLenient is left out of this test because it lets more files in and hides none.
        const bool bFiltered = filter.nTrainNo || filter.nCourseNo || filter.nSinceDate;
        out << (bFiltered ? "no recordings (*.db) of the chosen trainings in "
                          : "no recordings (*.db) in ")
            << strFolder << "\n";
        CheckStream(out);
        return 0;
    }
    char szHeader[512];
    std::snprintf(szHeader, sizeof szHeader,
                  "%-24s %8s %6s  %-23s  %-23s  %12s %9s %8s %8s %8s %8s %8s", "FILE", "TRAINING",
                  "COURSE", "START", "END", "DURATION", "MESSAGES", "TCP-IN", "UDP-IN", "TCP-OUT",
                  "UDP-OUT", "UDP-VIEW");
    out << szHeader << "\n";
    for (const Line& line : vecLines) out << line.strText << "\n";
    CheckStream(out);
    return nBad;
}

// The options are filled after this function has returned, so they live in a shared block that the
// callback's copy of pArgs keeps alive.
void AddListVerb(Program& program) {
    struct Args {
        std::string strFolder, strSince;
        std::optional<int64_t> nTrainNo, nCourseNo;
        bool bJson = false;
        OpenArgs open;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add("list", "every recording in a Record_Data folder");
    cmd.Option("DIR", pArgs->strFolder, "the folder").Required();
    cmd.Option("--training", pArgs->nTrainNo, "only this training number");
    cmd.Option("--course", pArgs->nCourseNo, "only this course number");
    cmd.Option("--since", pArgs->strSince,
               "only trainings that started on this date or later (YYYY-MM-DD)");
    cmd.Flag("--json", pArgs->bJson, "as a JSON array, for programs");
    pArgs->open.AddTo(cmd);
    cmd.Examples({"drtool list build/lib/Record_Data",
                  "drtool list build/lib/Record_Data --course 3 --since 2026-12-01 --json"});
    cmd.Runs([pArgs] {
        ListFilter filter;
        filter.nTrainNo = pArgs->nTrainNo;
        filter.nCourseNo = pArgs->nCourseNo;
        filter.bLenient = pArgs->open.bLenient;
        // Parsed before the folder is read, so a bad date is refused with nothing printed.
        if (!pArgs->strSince.empty()) filter.nSinceDate = ParseDate(pArgs->strSince);
        const int nBad = WriteList(pArgs->strFolder, std::cout, filter, pArgs->bJson);
        // The list is already on standard output by now. The summary goes to standard error, which
        // keeps the JSON readable for programs.
        if (nBad > 0) {
            std::cerr << "drtool: " << nBad << (nBad == 1 ? " file" : " files") << " in "
                      << pArgs->strFolder << " cannot be read\n";
            return 1;
        }
        return 0;
    });
}

}  // namespace drtool
