/*
 * Lists the recordings of a folder as a table. WriteList opens each .db file, turns it at once
 * into a finished line of text with its sort key, then sorts the lines and prints them under a
 * header. A file that fails becomes a line too, and the count of such files goes back to the verb,
 * which makes the exit code from it.
 */
#include "list.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

namespace drtool {

namespace fs = std::filesystem;

int WriteList(const std::string& strFolder, std::ostream& out) {
    std::error_code ec;
    if (!fs::is_directory(strFolder, ec)) {
        throw Error(strFolder +
                    (fs::exists(strFolder, ec) ? ": not a folder" : ": no such folder"));
    }
    // The text is complete before sorting; the name and the start are kept beside it as sort keys,
    // and a bad file keeps the start 0.
    struct Line {
        std::string strName;
        int64_t nStart = 0;
        std::string strText;
        bool bBad = false;
    };
    std::vector<Line> vecLines;
    for (const auto& entry : fs::directory_iterator(strFolder, ec)) {
        // The comparison is exact, so ".DB" is passed over, as is a folder whose name ends in .db.
        if (entry.path().extension() != ".db" || !entry.is_regular_file(ec)) continue;
        Line line;
        // A file name may hold control characters, which would disturb the terminal.
        line.strName = TerminalText(entry.path().filename().string());
        try {
            Recording rec(entry.path().string());
            const TrainingRow& row = rec.Training();
            std::array<int64_t, 5> arrCounts{};
            int64_t nTotal = 0;
            for (const KindInfo& kind : Kinds()) {
                // Kind codes run from 1 and the array from 0. The five slots are printed in this
                // order, so the codes must lie in 1 to 5 and match the header's TCP-IN to
                // UDP-VIEW.
                arrCounts[static_cast<size_t>(kind.nCode - 1)] = rec.Count(kind.nCode);
                nTotal += arrCounts[static_cast<size_t>(kind.nCode - 1)];
            }
            char sz[512];
            std::snprintf(
                sz, sizeof sz,
                "%-24s %8lld %6lld  %s  %s  %12s %9lld %8lld %8lld %8lld %8lld %8lld",
                line.strName.c_str(), static_cast<long long>(row.nTrainNo),
                static_cast<long long>(row.nCourseNo),
                DateTime(row.nStartDate, row.nStartMs).c_str(),
                DateTime(row.nEndDate, row.nEndMs).c_str(),
                FormatDuration(row.End() - row.Start()).c_str(), static_cast<long long>(nTotal),
                static_cast<long long>(arrCounts[0]), static_cast<long long>(arrCounts[1]),
                static_cast<long long>(arrCounts[2]), static_cast<long long>(arrCounts[3]),
                static_cast<long long>(arrCounts[4]));
            line.strText = sz;
            line.nStart = row.Start();
        } catch (const Error& e) {
            // The message begins with the path; the list names the file once.
            std::string strWhy = e.what();
            const std::string strPrefix = entry.path().string() + ": ";
            // Searching backwards from position 0 can match only there, so this asks whether the
            // text begins with the prefix. It comes before the escaping below, which could alter
            // the path.
            if (strWhy.rfind(strPrefix, 0) == 0) strWhy = strWhy.substr(strPrefix.size());
            char sz[64];
            std::snprintf(sz, sizeof sz, "%-24s ", line.strName.c_str());
            // The name passes through TerminalText a second time without change, as its escapes
            // are plain printable characters.
            line.strText = TerminalText(sz + ("cannot be read: " + strWhy));
            line.bBad = true;
        }
        vecLines.push_back(std::move(line));
    }
    if (vecLines.empty()) {
        out << "no recordings (*.db) in " << strFolder << "\n";
        CheckStream(out);
        return 0;
    }
    // Readable files come first, by start; bad ones follow, and their equal starts leave them to
    // the name. The name also settles ties, since a directory is read in no set order.
    std::sort(vecLines.begin(), vecLines.end(), [](const Line& a, const Line& b) {
        if (a.bBad != b.bBad) return !a.bBad;
        if (a.nStart != b.nStart) return a.nStart < b.nStart;
        return a.strName < b.strName;
    });
    char szHeader[512];
    // The widths repeat those of the rows above and must change with them: 23 is the length of a
    // date and time with milliseconds.
    std::snprintf(szHeader, sizeof szHeader,
                  "%-24s %8s %6s  %-23s  %-23s  %12s %9s %8s %8s %8s %8s %8s", "FILE", "TRAINING",
                  "COURSE", "START", "END", "DURATION", "MESSAGES", "TCP-IN", "UDP-IN", "TCP-OUT",
                  "UDP-OUT", "UDP-VIEW");
    out << szHeader << "\n";
    int nBad = 0;
    for (const Line& line : vecLines) {
        out << line.strText << "\n";
        nBad += line.bBad ? 1 : 0;
    }
    CheckStream(out);
    return nBad;
}

Verb AddListVerb(CLI::App& app) {
    auto pFolder = std::make_shared<std::string>();
    CLI::App* pCommand = app.add_subcommand("list", "every recording in a Record_Data folder");
    pCommand->add_option("DIR", *pFolder, "the folder")->required();
    return {pCommand, [pFolder] {
                const int nBad = WriteList(*pFolder, std::cout);
                if (nBad > 0) {
                    // The summary goes to the error stream, so the list on standard output can be
                    // piped on without it.
                    std::cerr << "drtool: " << nBad << (nBad == 1 ? " file" : " files") << " in "
                              << *pFolder << " cannot be read\n";
                    return 1;
                }
                return 0;
            }};
}

}  // namespace drtool
