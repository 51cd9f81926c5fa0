/*
 * Parses, runs and prints the archive verb, a layer over the store functions of archive/archive.h.
 * AddArchiveVerb binds the command line to one shared Args; the callback it registers checks the
 * arguments, opens the store and passes it to one of three actions. Adding turns paths into a list
 * of files with hosts and reports each outcome, while listing and showing turn a query's result
 * into JSON or aligned text. Both forms are built from the same structs by separate code, so a new
 * field has to be put into each. Results go to standard output; progress, warnings and failed
 * files go to standard error.
 */
#include "verbs/archive.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "archive/archive.h"

namespace drtool {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace archive;

// Each PATH: NAME=FILE, a file, or a folder whose recordings (*.db, at any depth) are taken,
// each with the host its own path gives.
std::vector<FileToAdd> FilesToAdd(const std::vector<std::string>& vecPaths) {
    // The result keeps the order of the arguments, a folder's files standing where the folder was
    // named. A file reached through two arguments is listed twice. RunAdd calls this before
    // AddRecordings, so an error thrown here ends the run before a file is added.
    std::vector<FileToAdd> vecFiles;
    for (const std::string& strArg : vecPaths) {
        std::error_code ec;
        // '=' is looked for first, so NAME=FILE is never walked as a folder. The error_code form
        // of is_directory gives false for a missing path instead of throwing, and the argument
        // then goes on to ParseHostFile as a file.
        if (strArg.find('=') == std::string::npos && fs::is_directory(strArg, ec)) {
            std::vector<std::string> vecFound;
            // With an error_code, a failed open or step sets ec instead of throwing. The loop has
            // to stop on it, and the check below has to come before vecFound is used, which would
            // then hold only part of the folder.
            for (fs::recursive_directory_iterator it(strArg, ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (it->path().extension() == ".db" && it->is_regular_file(ec)) {
                    vecFound.push_back(it->path().string());
                }
            }
            if (ec) throw Error(strArg + ": " + ec.message());
            // The order of a directory walk is unspecified; sorting makes it the same on each run
            // over the same files.
            std::sort(vecFound.begin(), vecFound.end());
            for (const std::string& str : vecFound) {
                // An absolute path names no host before '=', whatever its folders hold.
                const HostFile host = ParseHostFile(fs::absolute(str).string());
                // The path is kept as the walk found it, relative if the argument was; the
                // absolute form serves only to find the host.
                vecFiles.push_back({host.strHost, str});
            }
            continue;
        }
        const HostFile host = ParseHostFile(strArg);
        vecFiles.push_back({host.strHost, host.strPath});
    }
    return vecFiles;
}

// These words are the "result" values of the JSON output, so changing one changes what programs
// read. The switch has no default, which lets a compiler with switch warnings on point out an
// enumerator without a case.
const char* ResultName(AddResult result) {
    switch (result) {
        case AddResult::Added:
            return "added";
        case AddResult::Replaced:
            return "replaced";
        case AddResult::Unchanged:
            return "unchanged";
        case AddResult::Failed:
            return "failed";
    }
    return "";
}

// A progress line on standard error, at most once a second: rewritten in place on a terminal,
// a line each time elsewhere.
class ProgressLine {
  public:
    // Descriptor 2 is standard error, where Show writes. Starting m_last at construction, not at
    // zero, means that a run of less than a second shows no progress at all.
    ProgressLine() : m_bTerminal(isatty(2) != 0), m_last(std::chrono::steady_clock::now()) {}
    void Show(const AddProgress& progress) {
        const auto now = std::chrono::steady_clock::now();
        // The second is counted from the last line written, not from the last call. With calls
        // 0.4, 1.2, 1.9 and 2.3 s after construction, those at 1.2 and 2.3 write: 1.9 is only 0.7
        // s after the line before it.
        if (now - m_last < std::chrono::seconds(1)) return;
        m_last = now;
        std::cerr << (m_bTerminal ? "\r" : "") << "drtool: archive: " << progress.nFilesDone
                  << " of " << progress.nFiles << " files read, " << progress.nPairsDone
                  << " pairs of hosts" << (m_bTerminal ? "" : "\n") << std::flush;
        m_bShown = true;
    }
    // On a terminal the last progress line has no newline, so this ends it. If nothing was shown
    // there is nothing to end, and no blank line appears.
    void End() {
        if (m_bShown && m_bTerminal) std::cerr << "\n";
    }

  private:
    bool m_bTerminal, m_bShown = false;
    std::chrono::steady_clock::time_point m_last;
};

// Returns the exit code: 1 if one file or more failed, even when others were added, else 0.
// Failures and warnings are printed in both output modes, on standard error, so with --json
// standard output holds just the document.
int RunAdd(Store& store, const std::vector<std::string>& vecPaths, bool bJson) {
    const std::vector<FileToAdd> vecFiles = FilesToAdd(vecPaths);
    ProgressLine progress;
    const AddReport report =
        AddRecordings(store, vecFiles, [&](const AddProgress& p) { progress.Show(p); });
    // Has to come before the messages below, or the first of them would run on from the progress
    // line.
    progress.End();
    for (const AddOutcome& outcome : report.vecFiles) {
        if (outcome.result == AddResult::Failed) {
            std::cerr << "drtool: " << TerminalLines(outcome.strError) << "\n";
        }
    }
    for (const std::string& str : report.vecWarnings) {
        std::cerr << "drtool: warning: " << TerminalText(str) << "\n";
    }
    if (bJson) {
        json files = json::array();
        for (const AddOutcome& outcome : report.vecFiles) {
            // "error" is null, not an empty string, when the outcome has no error text; a
            // default-made json is null.
            files.push_back(
                {{"file", Utf8Text(outcome.strPath)},
                 {"host", Utf8Text(outcome.strHost)},
                 {"result", ResultName(outcome.result)},
                 {"error", outcome.strError.empty() ? json() : json(Utf8Text(outcome.strError))}});
        }
        const json doc = {{"store", Utf8Text(store.Name())},
                          {"files", files},
                          {"deliveries", report.nDeliveries}};
        std::cout << doc.dump(2) << "\n";
    } else {
        std::cout << "archive " << TerminalText(store.Name()) << ": "
                  << report.Count(AddResult::Added) << " added, "
                  << report.Count(AddResult::Replaced) << " replaced, "
                  << report.Count(AddResult::Unchanged) << " unchanged, "
                  << report.Count(AddResult::Failed) << " not read; " << report.nDeliveries
                  << " directions of delivery worked out\n";
    }
    CheckStream(std::cout);
    return report.Count(AddResult::Failed) > 0 ? 1 : 0;
}

// An absent figure becomes null, so a program can tell it from a measured 0. The text output shows
// "-" for the same case, through Percent and Ms.
json Number(const std::optional<double>& d) {
    return d ? json(*d) : json();
}

json Point(int64_t nDate, const std::string& strText) {
    return {{"date", nDate}, {"text", strText}};
}

// The object of one training in the list, and also the start of the one DetailJson builds, so a
// key added here appears in both outputs. ordered_json writes the keys in the order given here.
json SummaryJson(const TrainingSummary& s) {
    json hosts = json::array();
    for (const std::string& str : s.vecHosts) hosts.push_back(Utf8Text(str));
    return {{"course_no", s.nCourse},
            {"training_no", s.nTraining},
            {"start", Point(s.nStartDate, s.strStart)},
            {"end", Point(s.nEndDate, s.strEnd)},
            {"duration_ms", s.nDurationMs},
            {"hosts", hosts},
            {"recordings", s.nRecordings},
            {"messages", s.nMessages},
            {"bytes", s.nBytes},
            {"not_sound", s.nNotSound},
            {"lost", s.nLost},
            {"worst_lost_pct", Number(s.dWorstLostPct)},
            {"files_missing", s.nMissing},
            {"files_changed", s.nChanged}};
}

// "-" means there is no figure, which differs from a small one: 0.04 prints as "0.0%".
std::string Percent(const std::optional<double>& d) {
    if (!d) return "-";
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f%%", *d);
    return sz;
}

// What a person should know of a training beside its figures.
std::string Notes(const TrainingSummary& s) {
    // Counts of zero are left out, and a comma goes in only before the second and later notes.
    // With 2 not sound, 0 missing and 1 changed the result is "2 not sound, 1 changed since
    // added"; with none it is empty, which WriteDetail tests for.
    std::string str;
    auto note = [&](int64_t n, const char* szWhat) {
        if (n > 0) str += (str.empty() ? "" : ", ") + std::to_string(n) + " " + szWhat;
    };
    note(s.nNotSound, "not sound");
    note(s.nMissing, "missing");
    note(s.nChanged, "changed since added");
    return str;
}

// Finding no training is no failure: the exit code is 0, with an empty "trainings" array in JSON
// or a line saying so in text.
int RunTrainings(Store& store, const TrainingQuery& query, bool bJson) {
    const TrainingList list = ListTrainings(store, query);
    if (bJson) {
        json trainings = json::array();
        for (const TrainingSummary& s : list.vecTrainings) trainings.push_back(SummaryJson(s));
        std::cout << json{{"trainings", trainings}, {"more", list.bMore}}.dump(2) << "\n";
        CheckStream(std::cout);
        return 0;
    }
    // The heading and the rows below use the same column widths in two format strings, which have
    // to be changed together. snprintf cuts a line at 511 bytes rather than write past the buffer.
    char sz[512];
    std::snprintf(sz, sizeof sz, "%-7s %-9s %-23s %-12s %5s %10s %12s %7s %6s  %-20s %s", "COURSE",
                  "TRAINING", "START", "DURATION", "FILES", "MESSAGES", "BYTES", "LOST", "WORST",
                  "HOSTS", "NOTES");
    std::cout << sz << "\n";
    for (const TrainingSummary& s : list.vecTrainings) {
        std::string strHosts;
        for (const std::string& str : s.vecHosts) strHosts += (strHosts.empty() ? "" : ",") + str;
        // The casts are needed because %lld takes exactly long long, while int64_t is plain long
        // on some platforms. The strings made in the argument list live until the whole statement
        // ends, so their c_str() pointers hold during the call.
        std::snprintf(
            sz, sizeof sz, "%-7lld %-9lld %-23s %-12s %5lld %10lld %12lld %7lld %6s  %-20s %s",
            static_cast<long long>(s.nCourse), static_cast<long long>(s.nTraining),
            s.strStart.c_str(), FormatDuration(s.nDurationMs).c_str(),
            static_cast<long long>(s.nRecordings), static_cast<long long>(s.nMessages),
            static_cast<long long>(s.nBytes), static_cast<long long>(s.nLost),
            Percent(s.dWorstLostPct).c_str(), TerminalText(strHosts).c_str(), Notes(s).c_str());
        std::cout << sz << "\n";
    }
    if (list.vecTrainings.empty()) std::cout << "no training matches\n";
    // --limit is 100 unless given, so a long list ends with this line instead of seeming complete.
    // In JSON "more" says the same.
    if (list.bMore) std::cout << "more trainings match: --limit 0 shows them all\n";
    CheckStream(std::cout);
    return 0;
}

// Extends the summary with "files" and "deliveries". It gives more than WriteDetail does: system
// ids, counts by command, the time of adding and the clock offsets between hosts appear only here.
json DetailJson(const TrainingDetail& d) {
    json doc = SummaryJson(d.summary);
    json recordings = json::array();
    for (const ArchivedRecording& r : d.vecRecordings) {
        json systems = json::object();
        // Ids are matched to Systems() by position. The second bound covers a recording with fewer
        // ids than there are systems: the columns past its end are left out of the object.
        for (size_t i = 0; i < Systems().size() && i < r.vecSystemIds.size(); ++i) {
            const auto ids = ParseIdList(r.vecSystemIds[i]);
            // Text that ParseIdList does not accept is passed on as a string instead of being
            // dropped, so a reader of "systems" has to expect either a list or a string.
            systems[Systems()[i].szColumn] = ids ? json(*ids) : json(Utf8Text(r.vecSystemIds[i]));
        }
        json kinds = json::array();
        for (const ArchivedKind& k : r.vecKinds) {
            kinds.push_back({{"kind", k.nKind},
                             {"name", k.strName},
                             {"messages", k.nMessages},
                             {"bytes", k.nBytes},
                             {"per_second", k.dPerSecond}});
        }
        json commands = json::array();
        // Each command is given as a number and also in the form FormatCommand makes, so a reader
        // can compare or show it without converting.
        for (const ArchivedCommand& c : r.vecCommands) {
            commands.push_back({{"kind", c.nKind},
                                {"kind_name", Kind(c.nKind).szName},
                                {"command", c.nCommand},
                                {"hex", FormatCommand(c.nCommand)},
                                {"messages", c.nMessages},
                                {"bytes", c.nBytes}});
        }
        // "first_finding" and "catalogue" are null when the recording has none. A catalogue whose
        // hash is absent still gets its object, with "sha256" as an empty string.
        recordings.push_back(
            {{"host", Utf8Text(r.strHost)},
             {"file", Utf8Text(r.strPath)},
             {"size", r.nSize},
             {"sha256", r.strSha256},
             {"added_at", r.strAddedAt},
             {"state", FileStateName(r.state)},
             {"start", Point(r.nStartDate, r.strStart)},
             {"end", Point(r.nEndDate, r.strEnd)},
             {"duration_ms", r.nDurationMs},
             {"systems", systems},
             {"exact_schema", r.bExactSchema},
             {"sound", r.bSound},
             {"findings", r.nFindings},
             {"first_finding", r.strFirstFinding ? json(Utf8Text(*r.strFirstFinding)) : json()},
             {"catalogue", r.strCatalogue ? json{{"file", Utf8Text(*r.strCatalogue)},
                                                 {"sha256", r.strCatalogueSha256.value_or("")}}
                                          : json()},
             {"messages", r.nMessages},
             {"bytes", r.nBytes},
             {"kinds", kinds},
             {"commands", commands}});
    }
    doc["files"] = recordings;
    json deliveries = json::array();
    for (const ArchivedDelivery& v : d.vecDeliveries) {
        // One entry for one direction between two hosts. The percentiles, the maximum and the
        // offset can each be null by themselves, while the counts are plain numbers.
        deliveries.push_back(
            {{"from", Utf8Text(v.strFrom)},
             {"to", Utf8Text(v.strTo)},
             {"pair", v.strPair},
             {"sent", v.nSent},
             {"delivered", v.nDelivered},
             {"lost", v.nLost},
             {"duplicated", v.nDuplicated},
             {"reordered", v.nReordered},
             {"latency_ms",
              {{"p50", Number(v.dP50)},
               {"p95", Number(v.dP95)},
               {"p99", Number(v.dP99)},
               {"max", Number(v.dMax)}}},
             {"offset_ms",
              {{"value", Number(v.dOffsetMs)}, {"uncertainty", Number(v.dUncertaintyMs)}}}});
    }
    doc["deliveries"] = deliveries;
    return doc;
}

// The unit is left to the column heading: 12.34 prints as "12.3", and an absent value as "-".
std::string Ms(const std::optional<double>& d) {
    if (!d) return "-";
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f", *d);
    return sz;
}

// Checks the stream itself at the end, which is why the show action calls CheckStream only after
// writing JSON.
void WriteDetail(const TrainingDetail& d, std::ostream& out) {
    const TrainingSummary& s = d.summary;
    out << "training   " << s.nTraining << ", course " << s.nCourse << "\n"
        << "start      " << s.strStart << "\nend        " << s.strEnd << "  (duration "
        << FormatDuration(s.nDurationMs) << ")\n"
        << "totals     " << s.nRecordings << " files, " << s.nMessages << " messages, " << s.nBytes
        << " bytes";
    // Tested first so that a training without notes does not end its totals line in "; ".
    if (const std::string str = Notes(s); !str.empty()) out << "; " << str;
    out << "\n";
    char sz[512];
    for (const ArchivedRecording& r : d.vecRecordings) {
        // Only the first 16 characters of the hash are printed, to keep the line short; DetailJson
        // gives it whole. substr from 0 does not throw on a shorter string, an empty one included.
        out << "\n"
            << TerminalText(r.strHost) << "  " << TerminalText(r.strPath) << "  ("
            << FileStateName(r.state) << ", " << r.nSize << " bytes, sha256 "
            << r.strSha256.substr(0, 16) << "...)\n"
            << "  " << r.strStart << " to " << r.strEnd << "; "
            << (r.bSound ? std::string("sound")
                         : "not sound: " + std::to_string(r.nFindings) + " findings, first " +
                               TerminalText(r.strFirstFinding.value_or("")))
            << "\n";
        if (r.strCatalogue) out << "  catalogue " << TerminalText(*r.strCatalogue) << "\n";
        std::snprintf(sz, sizeof sz, "  %-10s %10s %12s %10s", "KIND", "MESSAGES", "BYTES",
                      "PER SECOND");
        out << sz << "\n";
        for (const ArchivedKind& k : r.vecKinds) {
            std::snprintf(sz, sizeof sz, "  %-10s %10lld %12lld %10.2f", k.strName.c_str(),
                          static_cast<long long>(k.nMessages), static_cast<long long>(k.nBytes),
                          k.dPerSecond);
            out << sz << "\n";
        }
    }
    // The heading is printed only if rows follow. Its leading newline sets the table apart from
    // the last recording.
    if (!d.vecDeliveries.empty()) {
        std::snprintf(sz, sizeof sz, "\n%-24s %-16s %8s %9s %7s %10s %9s %8s %8s %8s %8s",
                      "FROM -> TO", "PAIR", "SENT", "DELIVERED", "LOST", "DUPLICATED", "REORDERED",
                      "P50 MS", "P95 MS", "P99 MS", "MAX MS");
        out << sz << "\n";
    }
    for (const ArchivedDelivery& v : d.vecDeliveries) {
        // The two hosts are joined before being padded, so the arrow follows the first name
        // directly and the pair fills one column of 24.
        const std::string strHosts = TerminalText(v.strFrom + " -> " + v.strTo);
        std::snprintf(sz, sizeof sz, "%-24s %-16s %8lld %9lld %7lld %10lld %9lld %8s %8s %8s %8s",
                      strHosts.c_str(), v.strPair.c_str(), static_cast<long long>(v.nSent),
                      static_cast<long long>(v.nDelivered), static_cast<long long>(v.nLost),
                      static_cast<long long>(v.nDuplicated), static_cast<long long>(v.nReordered),
                      Ms(v.dP50).c_str(), Ms(v.dP95).c_str(), Ms(v.dP99).c_str(),
                      Ms(v.dMax).c_str());
        out << sz << "\n";
    }
    CheckStream(out);
}

// --since and --until: a date, YYYY-MM-DD.
std::optional<int64_t> DateOption(const std::string& strText, const char* szOption) {
    // An option left out and one given as an empty string look the same here, and both mean no
    // limit on that side.
    if (strText.empty()) return std::nullopt;
    const auto nDate = ParseDate(strText);
    if (!nDate)
        throw UsageError(std::string(szOption) + " takes a date, YYYY-MM-DD, not '" + strText +
                         "'");
    return nDate;
}

}  // namespace

void AddArchiveVerb(Program& program) {
    // An empty string stands for an option not given. The numbers are optional instead, since 0
    // could be a value somebody asks for.
    struct Args {
        std::string strAction, strStore, strHost, strSince, strUntil;
        std::vector<std::string> vecArgs;
        std::optional<int64_t> nCourse, nTraining;
        std::optional<double> dLostOver;
        size_t nLimit = 100;
        bool bNotSound = false, bJson = false;
    };
    // Shared because the callback uses it after this function has returned: the lambda holds its
    // own pointer, which keeps the fields bound below alive.
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "archive",
        "the centre's archive of recordings: add PATH... puts files into it; trainings lists "
        "trainings, with filters; show TRAINING gives one training");
    cmd.Option("ACTION", pArgs->strAction, "add, trainings or show").Required();
    cmd.Option("ARG", pArgs->vecArgs,
               "add: recordings (NAME=FILE, FILE, or a folder of them); show: the training number");
    cmd.Option("--to", pArgs->strStore, "the archive: an SQLite file, or a postgresql:// URI")
        .Env("DRTOOL_ARCHIVE");
    cmd.Option("--course", pArgs->nCourse, "trainings, show: of this course");
    cmd.Option("--training", pArgs->nTraining, "trainings: of this number");
    cmd.Option("--host", pArgs->strHost, "trainings: recorded by this host among others");
    cmd.Option("--since", pArgs->strSince, "trainings: started on this day (YYYY-MM-DD) or later");
    cmd.Option("--until", pArgs->strUntil, "trainings: started on this day or earlier");
    cmd.Option("--lost-over", pArgs->dLostOver,
               "trainings: a direction between two hosts lost more than this percentage");
    cmd.Flag("--not-sound", pArgs->bNotSound, "trainings: a file did not come through sound");
    cmd.Option("--limit", pArgs->nLimit, "trainings: at most this many, the latest first; 0: all")
        .ShowDefault();
    cmd.Flag("--json", pArgs->bJson, "as JSON, for programs");
    cmd.Examples({"drtool archive add --to centre.archive XD/Record_Data DD/Record_Data",
                  "drtool archive trainings --to centre.archive --course 3 --lost-over 1",
                  "drtool archive show 12 --course 3 --to postgresql://archive@db/centre",
                  "DRTOOL_ARCHIVE=centre.archive drtool archive trainings --host DD --limit 1"});
    cmd.Runs([pArgs] {
        const Args& a = *pArgs;
        // Tested before the action is looked at, so a call with neither a store nor a known action
        // is told about the store.
        if (a.strStore.empty()) {
            throw UsageError("archive: no store: --to FILE or postgresql://..., or DRTOOL_ARCHIVE");
        }
        // Filters that belong to trainings alone. --course is left out because show takes it too,
        // so add tests it separately. The optionals are tested for presence, not value: --training
        // 0 counts as given.
        const bool bQueryOptions = a.nTraining || !a.strHost.empty() || !a.strSince.empty() ||
                                   !a.strUntil.empty() || a.dLostOver || a.bNotSound;
        if (a.strAction == "add") {
            if (a.vecArgs.empty()) throw UsageError("archive add: no recordings named");
            if (bQueryOptions || a.nCourse) {
                throw UsageError("archive add takes only --to and --json");
            }
            // In all three actions the store is opened only after the arguments have been checked,
            // so a usage error leaves it untouched.
            const auto pStore = OpenStore(a.strStore, true);
            return RunAdd(*pStore, a.vecArgs, a.bJson);
        }
        if (a.strAction == "trainings") {
            if (!a.vecArgs.empty()) {
                throw UsageError("archive trainings: unexpected '" + a.vecArgs[0] +
                                 "' (filters are options: --training N)");
            }
            TrainingQuery query;
            query.nCourse = a.nCourse;
            query.nTraining = a.nTraining;
            // The query's host stays unset when none was given; assigning the empty string would
            // make it a filter on an empty name.
            if (!a.strHost.empty()) query.strHost = a.strHost;
            query.nSince = DateOption(a.strSince, "--since");
            query.nUntil = DateOption(a.strUntil, "--until");
            query.dLostOverPct = a.dLostOver;
            query.bNotSound = a.bNotSound;
            query.nLimit = a.nLimit;
            const auto pStore = OpenStore(a.strStore, false);
            return RunTrainings(*pStore, query, a.bJson);
        }
        if (a.strAction == "show") {
            if (a.vecArgs.size() != 1) throw UsageError("archive show takes one training number");
            if (bQueryOptions)
                throw UsageError("archive show takes only --course, --to and --json");
            // pEnd has to reach the terminator, so "12" passes and "12a" stops at 'a' and is
            // refused. An empty argument needs its own test: nothing is converted, but pEnd
            // already points at the terminator.
            char* pEnd = nullptr;
            const long long nTraining = std::strtoll(a.vecArgs[0].c_str(), &pEnd, 10);
            if (a.vecArgs[0].empty() || *pEnd != 0) {
                throw UsageError("archive show: '" + a.vecArgs[0] + "' is no training number");
            }
            const auto pStore = OpenStore(a.strStore, false);
            const TrainingDetail detail = ShowTraining(*pStore, nTraining, a.nCourse);
            if (a.bJson) {
                std::cout << DetailJson(detail).dump(2) << "\n";
                CheckStream(std::cout);
            } else {
                WriteDetail(detail, std::cout);
            }
            return 0;
        }
        throw UsageError("archive: unknown action '" + a.strAction + "': add, trainings or show");
    });
}

}  // namespace drtool
