/*
 * Prints the results of a check or a recovery, as text for a terminal or as one indented JSON
 * document. The functions only read the structures they are given and leave testing the stream to
 * the caller. In the text form, paths, table names and findings pass through TerminalText, and
 * LostText shortens a table's damage to a remark behind its counts. In the JSON form the strings
 * go in unchanged, bytes that are not UTF-8 are replaced on output, and a value that is not known
 * becomes null.
 */
#include "write/salvage_report.h"

#include "read/format.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace drtool {

namespace {

// What a table lost, on one line: its first damaged range and how many more there are (the
// JSON report lists them all), and the rows that repeat a rowid.
std::string LostText(const TableRows& outcome) {
    // With a first range of 5 to 9 and two more ranges, the result is "rowids 5 to 9: ", the
    // reason, then "; 2 more damaged ranges".
    std::string str;
    if (!outcome.vecDamage.empty()) {
        const Damage& gap = outcome.vecDamage.front();
        // Without nTo the range has no known end. This must be tested first, as the branches below
        // read *nTo.
        if (!gap.nTo) {
            str += "rowids from " + std::to_string(gap.nFrom) + " on";
        } else if (*gap.nTo < gap.nFrom) {
            // An end before the start is an empty range, such as from 8 to 7: there is damage, but
            // no rowid falls into it. The reason still follows.
            str += "no rowid missing";
        } else if (*gap.nTo == gap.nFrom) {
            str += "rowid " + std::to_string(gap.nFrom);
        } else {
            str += "rowids " + std::to_string(gap.nFrom) + " to " + std::to_string(*gap.nTo);
        }
        str += ": " + gap.strWhy;
        // The list is not empty here, so the subtraction cannot wrap around.
        if (const size_t nMore = outcome.vecDamage.size() - 1; nMore > 0) {
            str += "; " + std::to_string(nMore) +
                   (nMore == 1 ? " more damaged range" : " more damaged ranges");
        }
    }
    if (outcome.nRepeated > 0) {
        str += (str.empty() ? "" : "; ") + std::to_string(outcome.nRepeated) +
               " rows repeat a rowid kept before: the first of each is kept";
    }
    return str;
}

// Text padded to nColumns on a terminal, where a Chinese character takes two columns.
std::string Padded(const std::string& str, size_t nColumns) {
    size_t nWidth = 0;
    for (const unsigned char by : str) {
        // Continuation bytes (10xxxxxx) are skipped, so a character counts once, by its first
        // byte: one column for ASCII, two for anything else. A Chinese character followed by "1"
        // is 3 columns wide and gets 13 spaces when padded to 16.
        if ((by & 0xC0) != 0x80) nWidth += by < 0x80 ? 1 : 2;
    }
    // Text that fills or exceeds the width still gets one space, so it never touches the next
    // column. Comparing first also keeps the unsigned subtraction from wrapping.
    return str + std::string(nWidth < nColumns ? nColumns - nWidth : 1, ' ');
}

}  // namespace

// strHint follows the count directly and is written as it is, so it must bring its own leading
// space or punctuation.
void WriteVerdict(const Verdict& verdict, const std::string& strHint, std::ostream& out) {
    if (verdict.Sound()) {
        out << TerminalText(verdict.strPath) << ": sound\n";
        return;
    }
    for (const Finding& finding : verdict.vecFindings) {
        // The table's name and the finding's words may quote the file's own text.
        out << TerminalText(verdict.strPath) << ": ";
        if (!finding.strTable.empty()) out << TerminalText(finding.strTable);
        if (finding.nRow) out << " row " << *finding.nRow;
        // The second colon is written only when a table or row stands before it; a finding about
        // the file as a whole has its text right after the path.
        out << (finding.strTable.empty() && !finding.nRow ? "" : ": ")
            << TerminalText(finding.strText) << "\n";
    }
    out << TerminalText(verdict.strPath) << ": " << verdict.vecFindings.size()
        << (verdict.vecFindings.size() == 1 ? " finding" : " findings") << strHint << "\n";
}

// The result is one array with an object per file, so an empty list of verdicts gives [].
void WriteVerdictsJson(const std::vector<Verdict>& vecVerdicts, std::ostream& out) {
    using json = nlohmann::ordered_json;
    json files = json::array();
    for (const Verdict& verdict : vecVerdicts) {
        json findings = json::array();
        for (const Finding& finding : verdict.vecFindings) {
            // A braced list becomes a JSON object only while each element is a pair that starts
            // with a string; any other element would turn it into an array. json() is null, which
            // marks a finding without a table or row.
            findings.push_back(
                {{"table", finding.strTable.empty() ? json() : json(finding.strTable)},
                 {"row", finding.nRow ? json(*finding.nRow) : json()},
                 {"text", finding.strText}});
        }
        files.push_back(
            {{"file", verdict.strPath}, {"sound", verdict.Sound()}, {"findings", findings}});
    }
    // Paths and findings may hold bytes that are not UTF-8; without the replace handler dump would
    // throw on them.
    out << files.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

void WriteRecovery(const Recovery& recovery, std::ostream& out) {
    out << "recovered " << TerminalText(recovery.strFrom) << " into "
        << TerminalText(recovery.strTo) << "\n";
    for (const std::string& strNote : recovery.vecNotes)
        out << "  " << TerminalText(strNote) << "\n";
    char sz[256];
    // The widths must match those of the rows below, or the headings no longer stand over their
    // columns.
    std::snprintf(sz, sizeof sz, "%10s %10s", "KEPT", "LOST");
    out << Padded("TABLE", 16) << sz << "\n";
    for (const TableRows& outcome : recovery.vecTables) {
        const auto nLost = outcome.LostRowids();
        // A missing count is shown as unknown, not as 0, which would read as nothing lost.
        const std::string strLost = nLost ? std::to_string(*nLost) : "unknown";
        std::snprintf(sz, sizeof sz, "%10lld %10s", static_cast<long long>(outcome.nKept),
                      strLost.c_str());
        out << Padded(TerminalText(outcome.strTable), 16) << sz;
        if (outcome.Lost()) out << "  (" << LostText(outcome) << ")";
        out << "\n";
    }
    // These rows belong to no table's line above, so they are told separately.
    if (recovery.nOrphanPages > 0) {
        out << recovery.nOrphanPages << " pages that no table reaches hold " << recovery.nOrphanRows
            << " rows of a table that cannot be told, and perhaps more: not kept\n";
    }
    // Lost() alone chooses the closing sentence, so any new sort of loss must be reflected there,
    // or the page would claim that nothing is lost.
    out << (recovery.Lost()
                ? "some rows could not be read and are lost\n"
                : "nothing lost: every row the file holds is in the new file, which SQLite reads "
                  "back with the recorder's tables and passes its integrity check\n");
}

void WriteRecoveryJson(const Recovery& recovery, std::ostream& out) {
    using json = nlohmann::ordered_json;
    json tables = json::array();
    for (const TableRows& outcome : recovery.vecTables) {
        json gaps = json::array();
        for (const Damage& gap : outcome.vecDamage) {
            // The range is given as stored: a null to_rowid means it has no known end, and one
            // below from_rowid means that no rowid is missing.
            gaps.push_back({{"from_rowid", gap.nFrom},
                            {"to_rowid", gap.nTo ? json(*gap.nTo) : json()},
                            {"error", gap.strWhy}});
        }
        const auto nLost = outcome.LostRowids();
        tables.push_back({{"table", outcome.strTable},
                          {"kept", outcome.nKept},
                          {"lost", nLost ? json(*nLost) : json()},
                          {"repeated", outcome.nRepeated},
                          {"unreadable", gaps}});
    }
    const json doc = {{"file", recovery.strFrom},
                      {"output", recovery.strTo},
                      {"lost", recovery.Lost()},
                      {"notes", recovery.vecNotes},
                      {"tables", tables},
                      {"orphan_pages", recovery.nOrphanPages},
                      {"orphan_rows", recovery.nOrphanRows}};
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace drtool
