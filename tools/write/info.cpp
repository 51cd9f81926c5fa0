/*
 * Summarises a recording as aligned text or as JSON, and with a catalogue adds a table of its
 * commands. Both forms draw on the same sources, the training row, the statistics of each kind and
 * the writer state, so a change to one form usually has a counterpart in the other. For the
 * commands, CountCommands goes through the messages once, and WriteCommands or AddCommandsJson
 * lays out its counts and hands the length warnings to the caller. Stored text passes TerminalText
 * on its way to the terminal and Utf8Text on its way to JSON.
 */
#include "write/info.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

namespace drtool {

namespace {

// A time of a message: the clock time, with the date in front when it is not the start date.
std::string TimeOn(const Message& msg, int64_t nStartDate) {
    // A recording that runs past midnight would otherwise show a last message that seems earlier
    // than the first.
    return msg.nDate == nStartDate ? FormatTime(msg.nTimeMs) : DateTime(msg.nDate, msg.nTimeMs);
}

// One row of the table. nShort stays 0 while pLayout is null, as there is no size to compare with;
// the writers then show "-" or null instead of it.
struct CommandCount {
    int64_t nMessages = 0, nShort = 0;
    const Layout* pLayout = nullptr;
};

// The rows point at layouts inside the catalogue, so the catalogue must outlive the counts.
struct CommandCounts {
    // By kind, command and layout: a command of several layouts has a row for each, and one
    // for its messages of none.
    std::map<std::tuple<int, int64_t, size_t>, CommandCount> mapCounts;
    // Filled in the same pass as the rows, and asked afterwards for the messages whose length is
    // not their layout's size and for the warnings.
    LengthTally lengths;
};

// Messages per kind, command and layout, read once with their stored bytes.
CommandCounts CountCommands(Recording& rec, const Catalogue& cat) {
    CommandCounts counts;
    // The layouts in the catalogue's order, so that the rows keep it.
    std::map<const Layout*, size_t> mapOrder;
    for (const Catalogue::Entry& entry : cat.Entries()) {
        // Numbers start at 1 because 0 stands for "no layout"; in the sorted map a command's
        // messages without a layout thus come before its layouts.
        mapOrder.emplace(&entry.layout, mapOrder.size() + 1);
    }
    // Find has to return a pointer to one of the layouts entered above: the order is looked up by
    // address, and at() throws for an address it does not hold.
    rec.ForEach({}, [&](const Message& msg) {
        const Layout* pLayout = cat.Find(msg);
        const size_t nOrder = pLayout == nullptr ? 0 : mapOrder.at(pLayout);
        // A command whose messages use the third and the fifth layout of the catalogue, and
        // sometimes none, gets three rows, with the orders 0, 3 and 5. A key seen for the first
        // time starts with zero counts.
        CommandCount& count = counts.mapCounts[{msg.nKind, msg.nCommand, nOrder}];
        ++count.nMessages;
        // Set again for each message, but always to the same value within a row, because the
        // layout's order is part of the key.
        count.pLayout = pLayout;
        // Only a message below the layout's size is short. With a layout of 48 bytes, one of 40
        // counts here and one of 56 does not; the tally below is given both.
        if (pLayout != nullptr && msg.HostLength() < pLayout->nSize) ++count.nShort;
        counts.lengths.Count(msg, pLayout);
    });
    return counts;
}

// "sim.h (sha256 3f2a9c41...), net.h (...)" of each file drtool catalogue made.
std::string MadeFrom(const Catalogue& cat) {
    // Stays empty when no catalogue file names its headers, and WriteCommands then leaves the line
    // out. Names are joined as stored, so the caller has to pass the result through TerminalText.
    std::string str;
    for (const auto& [strSource, made] : cat.Made()) {
        for (const auto& [strHeader, strSha] : made.vecHeaders) {
            str +=
                (str.empty() ? "" : ", ") + strHeader + " (sha256 " + strSha.substr(0, 16) + "...)";
        }
    }
    return str;
}

}  // namespace

void WriteCommands(Recording& rec, const Catalogue& cat, const std::string& strCatalogue,
                   std::ostream& out, std::vector<std::string>& vecWarnings) {
    // Counting comes before the first output, so a failure while reading the messages leaves no
    // half-written table behind.
    const CommandCounts counts = CountCommands(rec, cat);
    out << "\ncatalogue  " << TerminalText(strCatalogue) << "\n";
    if (const std::string str = MadeFrom(cat); !str.empty()) {
        out << "made from  " << TerminalText(str) << "\n";
    }
    char sz[512];
    std::snprintf(sz, sizeof sz, "%-10s %-8s %10s %8s %8s  %s", "KIND", "COMMAND", "MESSAGES",
                  "SHORT", "OTHER", "MESSAGE (bytes of its layout)");
    out << "\n" << sz << "\n";
    for (const auto& [key, count] : counts.mapCounts) {
        const bool bKnown = count.pLayout != nullptr;
        // A message without a layout has two possible reasons, told apart here: the catalogue has
        // no layout for this kind and command, or it has some and none fits the value in the
        // message. A known layout Pos of 48 bytes reads "Pos (48)".
        const std::string strName =
            bKnown ? count.pLayout->strName + " (" + std::to_string(count.pLayout->nSize) + ")"
            : cat.Layouts(std::get<0>(key), std::get<1>(key)).empty()
                ? "- (not in the catalogue)"
                : "- (no layout for the value it holds)";
        // SHORT and OTHER show "-" without a layout, since a 0 would claim that the lengths had
        // been compared. The temporary strings behind the c_str() calls live until the whole call
        // ends, so they must stay inside it.
        std::snprintf(sz, sizeof sz, "%-10s %-8s %10lld %8s %8s  %s", Kind(std::get<0>(key)).szName,
                      FormatCommand(std::get<1>(key)).c_str(),
                      static_cast<long long>(count.nMessages),
                      bKnown ? std::to_string(count.nShort).c_str() : "-",
                      bKnown ? std::to_string(counts.lengths.Other(std::get<0>(key),
                                                                   std::get<1>(key), count.pLayout))
                                   .c_str()
                             : "-",
                      TerminalText(strName).c_str());
        out << sz << "\n";
    }
    CheckStream(out);
    // Appended, so that warnings the caller has already gathered are kept.
    const std::vector<std::string> vec = counts.lengths.Warnings(cat);
    vecWarnings.insert(vecWarnings.end(), vec.begin(), vec.end());
}

// Sets two members of an object the caller has built, such as InfoJson's. The JSON type keeps the
// order of insertion, so new members follow those already there.
void AddCommandsJson(Recording& rec, const Catalogue& cat, const std::string& strFrom,
                     nlohmann::ordered_json& doc, std::vector<std::string>& vecWarnings) {
    using json = nlohmann::ordered_json;
    const CommandCounts counts = CountCommands(rec, cat);
    // Made an array explicitly, so that a catalogue without provenance gives [] and not null.
    json made = json::array();
    for (const auto& [strSource, provenance] : cat.Made()) {
        json headers = json::array();
        for (const auto& [strHeader, strSha] : provenance.vecHeaders) {
            // The hash is given in full here, where the text form cuts it to 16 digits. Names go
            // through Utf8Text because dump throws on a string that is not UTF-8.
            headers.push_back({{"name", Utf8Text(strHeader)}, {"sha256", strSha}});
        }
        made.push_back({{"file", Utf8Text(strSource)}, {"headers", headers}});
    }
    json files = json::array();
    for (const std::string& str : cat.Sources()) files.push_back(Utf8Text(str));
    doc["catalogue"] = {{"files", files}, {"from", strFrom}, {"made_from", made}};
    json commands = json::array();
    for (const auto& [key, count] : counts.mapCounts) {
        const bool bKnown = count.pLayout != nullptr;
        const int nKind = std::get<0>(key);
        const int64_t nCommand = std::get<1>(key);
        // The last four members are null for messages without a layout, which lets a reader tell
        // "nothing to compare" from a count of 0.
        commands.push_back(
            {{"kind", nKind},
             {"kind_name", Kind(nKind).szName},
             {"command", nCommand},
             {"hex", FormatCommand(nCommand)},
             {"messages", count.nMessages},
             {"message", bKnown ? json(Utf8Text(count.pLayout->strName)) : json()},
             {"size", bKnown ? json(count.pLayout->nSize) : json()},
             {"short", bKnown ? json(count.nShort) : json()},
             {"other_length",
              bKnown ? json(counts.lengths.Other(nKind, nCommand, count.pLayout)) : json()}});
    }
    doc["commands"] = commands;
    const std::vector<std::string> vec = counts.lengths.Warnings(cat);
    vecWarnings.insert(vecWarnings.end(), vec.begin(), vec.end());
}

void WriteInfo(Recording& rec, std::ostream& out, size_t nTopCommands) {
    const TrainingRow& row = rec.Training();
    out << "file       " << TerminalText(rec.Path()) << "\n";
    out << "format     the six tables of a recording"
        << (rec.ExactSchema() ? ", as the recorder creates them"
                              : " (table texts differ from the recorder's)")
        << "\n";
    out << "training   " << row.nTrainNo << ", course " << row.nCourseNo << "\n";
    out << "start      " << DateTime(row.nStartDate, row.nStartMs) << "\n";
    const WriterState state = ReadWriterState(rec);
    // The row's end is not printed in this case, nor is the duration, which would be computed from
    // it.
    if (state.bNoEnd) {
        out << "end        none stored yet: the recorder stores it about once a minute and at "
               "the stop\n";
    } else {
        out << "end        " << DateTime(row.nEndDate, row.nEndMs) << "  (duration "
            << FormatDuration(row.End() - row.Start()) << ")\n";
    }
    // Tested before bLocked because it says more: here the recorder is known to be the writer,
    // while a lock alone does not tell whose it is.
    if (state.bWriting) {
        out << "state      being written: the recorder (process " << state.nHolderPid
            << ") was writing a batch as drtool read the file\n";
    } else if (state.bLocked) {
        // The holder is named only as far as it is known: nothing without a process number, and
        // the program's name only next to one, as in " (process 4120 name)".
        std::string strHolder;
        if (state.nHolderPid > 0) {
            strHolder = " (process " + std::to_string(state.nHolderPid);
            if (!state.strHolderName.empty()) strHolder += " " + TerminalText(state.strHolderName);
            strHolder += ")";
        }
        out << "state      another connection holds a write lock" << strHolder
            << ", not known to be the recorder's\n";
    }
    // One space shorter than the other labels, because each system below starts with a space of
    // its own.
    out << "systems   ";
    // The ID lists are matched to the systems by position, so arrSystemIDs must keep the order of
    // Systems().
    for (size_t i = 0; i < Systems().size(); ++i) {
        const std::string& strIDs = row.arrSystemIDs[i];
        out << " " << Systems()[i].szName << " [" << TerminalText(strIDs) << "]";
    }
    out << "\n\n";
    char sz[512];
    // The widths of this header, of the rows and of the total line have to be changed together, or
    // the columns no longer line up.
    std::snprintf(sz, sizeof sz, "%-10s %10s %12s  %-12s  %-12s  %s", "KIND", "MESSAGES", "BYTES",
                  "FIRST", "LAST", "TOP COMMANDS (count)");
    out << sz << "\n";
    // The totals are sums of the rows shown, not a separate query, so they agree with the table.
    int64_t nMessages = 0, nBytes = 0;
    for (const KindInfo& kind : Kinds()) {
        const KindStats stats = rec.Stats(kind.nCode, nTopCommands);
        nMessages += stats.nCount;
        nBytes += stats.nBytes;
        std::string strTop;
        for (const auto& [nCommand, nCount] : stats.vecTopCommands) {
            strTop += (strTop.empty() ? "" : "  ") + FormatCommand(nCommand) + " (" +
                      std::to_string(nCount) + ")";
        }
        // A kind without messages has neither a first nor a last one and shows "-" for both.
        // snprintf ends the line at 511 characters, so a very long list of top commands is cut
        // there; InfoJson gives them all.
        std::snprintf(sz, sizeof sz, "%-10s %10lld %12lld  %-12s  %-12s  %s", kind.szName,
                      static_cast<long long>(stats.nCount), static_cast<long long>(stats.nBytes),
                      stats.first ? TimeOn(*stats.first, row.nStartDate).c_str() : "-",
                      stats.last ? TimeOn(*stats.last, row.nStartDate).c_str() : "-",
                      strTop.c_str());
        out << sz << "\n";
    }
    std::snprintf(sz, sizeof sz, "%-10s %10lld %12lld", "total", static_cast<long long>(nMessages),
                  static_cast<long long>(nBytes));
    out << sz << "\n";
    CheckStream(out);
}

nlohmann::ordered_json InfoJson(Recording& rec, size_t nTopCommands, const IsoClock& clock) {
    using json = nlohmann::ordered_json;
    const TrainingRow& row = rec.Training();
    // A time in each form a reader may want. "iso" is null when the clock returns no text for it.
    auto point = [&clock](int64_t nDate, int64_t nTimeMs) {
        const std::string strIso = clock.Format(nDate, nTimeMs);
        return json{{"date", nDate},
                    {"time_ms", nTimeMs},
                    {"text", DateTime(nDate, nTimeMs)},
                    {"iso", strIso.empty() ? json() : json(strIso)}};
    };
    // Text of the file and the path may hold any bytes: those that are not UTF-8 are
    // replaced, and "replaced" names where.
    json replaced = json::array();
    // Adds to "replaced" as a side effect, so each call has to come before that array is put into
    // the document at the end.
    auto text = [&](const std::string& str, const std::string& strWhere) {
        bool bReplaced = false;
        std::string strText = Utf8Text(str, &bReplaced);
        if (bReplaced) replaced.push_back(strWhere);
        return strText;
    };
    json systems = json::object();
    for (size_t i = 0; i < Systems().size(); ++i) {
        // IDs that parse become a JSON list; otherwise the stored text is given as a string, so
        // the value's type tells which of the two it is.
        const auto ids = ParseIdList(row.arrSystemIDs[i]);
        systems[Systems()[i].szColumn] =
            ids ? json(*ids) : json(text(row.arrSystemIDs[i], Systems()[i].szColumn));
    }
    json kinds = json::array();
    int64_t nMessages = 0, nBytes = 0;
    for (const KindInfo& kind : Kinds()) {
        const KindStats stats = rec.Stats(kind.nCode, nTopCommands);
        nMessages += stats.nCount;
        nBytes += stats.nBytes;
        json top = json::array();
        for (const auto& [nCommand, nCount] : stats.vecTopCommands) {
            top.push_back(
                {{"command", nCommand}, {"hex", FormatCommand(nCommand)}, {"count", nCount}});
        }
        kinds.push_back(
            {{"kind", kind.nCode},
             {"name", kind.szName},
             {"table", kind.szTable},
             {"messages", stats.nCount},
             {"bytes", stats.nBytes},
             {"first", stats.first ? point(stats.first->nDate, stats.first->nTimeMs) : json()},
             {"last", stats.last ? point(stats.last->nDate, stats.last->nTimeMs) : json()},
             {"top_commands", top}});
    }
    const WriterState state = ReadWriterState(rec);
    // Unlike the text form, this gives the end and the duration even when no end is stored; a
    // reader must look at "end_stored" before using them.
    json doc = {{"file", text(rec.Path(), "file")},
                {"exact_schema", rec.ExactSchema()},
                {"being_written", state.bWriting},
                {"write_locked", state.bLocked},
                {"end_stored", !state.bNoEnd},
                {"training",
                 {{"training_no", row.nTrainNo},
                  {"course_no", row.nCourseNo},
                  {"start", point(row.nStartDate, row.nStartMs)},
                  {"end", point(row.nEndDate, row.nEndMs)},
                  {"duration_ms", row.End() - row.Start()},
                  {"systems", systems}}},
                {"kinds", kinds},
                {"messages", nMessages},
                {"bytes", nBytes}};
    // Present only when some text was changed, and added last because building the document above
    // can still add "file" to it.
    if (!replaced.empty()) doc["replaced"] = replaced;
    return doc;
}

// The whole object is built before anything is written, so a failure while reading leaves the
// stream untouched.
void WriteInfoJson(Recording& rec, std::ostream& out, size_t nTopCommands, const IsoClock& clock) {
    out << InfoJson(rec, nTopCommands, clock).dump(2) << "\n";
    CheckStream(out);
}

}  // namespace drtool
