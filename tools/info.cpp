/*
 * Summarises a recording: its training row, the state of its writer, and counts, sizes, first and
 * last message and commonest commands of each kind. WriteInfo prints this as a table and InfoJson
 * builds the same facts as a JSON object. The verb opens each file in turn and sends it down one
 * of the two ways; text goes out file by file, while JSON is collected and printed once at the
 * end.
 */
#include "info.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace drtool {

namespace {

// A time of a message: the clock time, with the date in front when it is not the start date.
std::string TimeOn(const Message& msg, int64_t nStartDate) {
    return msg.nDate == nStartDate ? FormatTime(msg.nTimeMs) : DateTime(msg.nDate, msg.nTimeMs);
}

}  // namespace

// Asks the recording for its statistics kind by kind and adds up the totals itself. The stream is
// checked once, after the last row.
void WriteInfo(Recording& rec, std::ostream& out, size_t nTopCommands) {
    const TrainingRow& row = rec.Training();
    out << "file       " << rec.Path() << "\n";
    out << "format     the six tables of a recording"
        << (rec.ExactSchema() ? ", as the recorder creates them"
                              : " (table texts differ from the recorder's)")
        << "\n";
    out << "training   " << row.nTrainNo << ", course " << row.nCourseNo << "\n";
    out << "start      " << DateTime(row.nStartDate, row.nStartMs) << "\n";
    const WriterState state = ReadWriterState(rec);
    // Without a stored end, the end and duration of the row would mean nothing, so a sentence
    // takes their place.
    if (state.bNoEnd) {
        out << "end        none stored yet: the recorder stores it about once a minute and at "
               "the stop\n";
    } else {
        out << "end        " << DateTime(row.nEndDate, row.nEndMs) << "  (duration "
            << FormatDuration(row.End() - row.Start()) << ")\n";
    }
    if (state.bWriting) {
        out << "state      being written: a batch was being written as drtool read the file\n";
    }
    out << "systems   ";
    for (size_t i = 0; i < Systems().size(); ++i) {
        // The ID lists run parallel to Systems(): the same index belongs to the same system. They
        // are printed as stored, where InfoJson tries to parse them.
        const std::string& strIDs = row.arrSystemIDs[i];
        out << " " << Systems()[i].szName << " [" << strIDs << "]";
    }
    out << "\n\n";
    char sz[512];
    std::snprintf(sz, sizeof sz, "%-10s %10s %12s  %-12s  %-12s  %s", "KIND", "MESSAGES", "BYTES",
                  "FIRST", "LAST", "TOP COMMANDS (count)");
    out << sz << "\n";
    int64_t nMessages = 0, nBytes = 0;
    for (const KindInfo& kind : Kinds()) {
        const KindStats stats = rec.Stats(kind.nCode, nTopCommands);
        nMessages += stats.nCount;
        nBytes += stats.nBytes;
        std::string strTop;
        for (const auto& [nCommand, nCount] : stats.vecTopCommands) {
            // Two blanks between entries and none before the first, as in "0x0001 (12)  0x0002
            // (3)".
            strTop += (strTop.empty() ? "" : "  ") + FormatCommand(nCommand) + " (" +
                      std::to_string(nCount) + ")";
        }
        // The strings made by TimeOn live until the end of this whole call, so their c_str()
        // pointers hold while snprintf reads them. A kind without a first or last message shows
        // "-".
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

// Builds the object in the order its keys are written here, which ordered_json keeps in the
// output.
nlohmann::ordered_json InfoJson(Recording& rec, size_t nTopCommands, const IsoClock& clock) {
    using json = nlohmann::ordered_json;
    const TrainingRow& row = rec.Training();
    // One point in time in three forms: the stored numbers, readable text, and ISO 8601 by the
    // clock. An empty result from the clock becomes null, not an empty string.
    auto point = [&clock](int64_t nDate, int64_t nTimeMs) {
        const std::string strIso = clock.Format(nDate, nTimeMs);
        return json{{"date", nDate},
                    {"time_ms", nTimeMs},
                    {"text", DateTime(nDate, nTimeMs)},
                    {"iso", strIso.empty() ? json() : json(strIso)}};
    };
    json systems = json::object();
    for (size_t i = 0; i < Systems().size(); ++i) {
        const auto ids = ParseIdList(row.arrSystemIDs[i]);
        // A list that does not parse is given as its stored text, so nothing is lost; a reader
        // must be ready for either form.
        systems[Systems()[i].szColumn] = ids ? json(*ids) : json(row.arrSystemIDs[i]);
    }
    json kinds = json::array();
    int64_t nMessages = 0, nBytes = 0;
    for (const KindInfo& kind : Kinds()) {
        const KindStats stats = rec.Stats(kind.nCode, nTopCommands);
        nMessages += stats.nCount;
        nBytes += stats.nBytes;
        json top = json::array();
        for (const auto& [nCommand, nCount] : stats.vecTopCommands) {
            // Pairs that begin with a string make nlohmann read this list as an object. The number
            // is there for programs, the hex form for people.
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
    // The training's "end" and "duration_ms" are filled from the row even when no end is stored;
    // "end_stored" tells a reader whether to use them.
    json doc = {{"file", rec.Path()},
                {"exact_schema", rec.ExactSchema()},
                {"being_written", state.bWriting},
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
    return doc;
}

// For a single recording. The verb calls InfoJson itself, since it may have to put several objects
// into one array.
void WriteInfoJson(Recording& rec, std::ostream& out, size_t nTopCommands, const IsoClock& clock) {
    out << InfoJson(rec, nTopCommands, clock).dump(2) << "\n";
    CheckStream(out);
}

Verb AddInfoVerb(CLI::App& app) {
    struct Args {
        std::vector<std::string> vecFiles;
        bool bJson = false;
        size_t nTop = 3;
        ZoneArgs zone;
    };
    // Shared, because the parser writes into these fields and the action reads them after this
    // function has returned; the action's copy of the pointer keeps them alive.
    auto pArgs = std::make_shared<Args>();
    CLI::App* pCommand = app.add_subcommand("info", "the training and what each kind holds");
    pCommand->add_option("FILE", pArgs->vecFiles, "the recordings")->required();
    pCommand->add_flag("--json", pArgs->bJson,
                       "as JSON, for programs: an object, or an array of them for several files");
    pCommand->add_option("--top", pArgs->nTop, "how many command numbers to show per kind")
        ->capture_default_str();
    pArgs->zone.AddTo(pCommand);
    SetExamples(pCommand, {"drtool info build/lib/Record_Data/101-3-220116892.db",
                           "drtool info --json --utc build/lib/Record_Data/*.db"});
    return {pCommand, [pArgs] {
                // Made when the action runs, since the zone options are filled in by parsing.
                const IsoClock clock = pArgs->zone.Make();
                // Every file is shown that can be; a bad one is told and makes the exit 1.
                int nBad = 0;
                nlohmann::ordered_json docs = nlohmann::ordered_json::array();
                for (size_t i = 0; i < pArgs->vecFiles.size(); ++i) {
                    try {
                        // Opened inside the loop, so that each recording is closed before the next
                        // one is opened.
                        Recording rec(pArgs->vecFiles[i]);
                        if (pArgs->bJson) {
                            docs.push_back(InfoJson(rec, pArgs->nTop, clock));
                        } else {
                            if (i > 0) std::cout << "\n";
                            WriteInfo(rec, std::cout, pArgs->nTop);
                        }
                    } catch (const UsageError&) {
                        // A wrong command line ends the whole run instead of counting as one bad
                        // file. Handlers are tried in order, so this one stands before the one for
                        // Error.
                        throw;
                    } catch (const Error& e) {
                        // Pushes out the text of the earlier files first, so that the message
                        // appears after them on a terminal.
                        std::cout.flush();
                        std::cerr << "drtool: " << e.what() << "\n";
                        ++nBad;
                    }
                }
                // When no file could be read, standard output stays empty and the messages and the
                // exit code tell the rest.
                if (pArgs->bJson && !docs.empty()) {
                    // The shape follows the number of files named, not the number read: two files
                    // of which one is bad still give an array, with one object in it.
                    std::cout << (pArgs->vecFiles.size() == 1 ? docs[0] : docs).dump(2) << "\n";
                    CheckStream(std::cout);
                }
                return nBad > 0 ? 1 : 0;
            }};
}

}  // namespace drtool
