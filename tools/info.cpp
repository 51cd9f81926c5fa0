#include "info.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

namespace drtool {

namespace {

// A time of a message: the clock time, with the date in front when it is not the start date.
std::string TimeOn(const Message& msg, int64_t nStartDate) {
    return msg.nDate == nStartDate ? FormatTime(msg.nTimeMs) : DateTime(msg.nDate, msg.nTimeMs);
}

}  // namespace

void WriteInfo(Recording& rec, std::ostream& out, size_t nTopCommands) {
    const TrainingRow& row = rec.Training();
    out << "file       " << TerminalText(rec.Path()) << "\n";
    out << "format     the six tables of a recording"
        << (rec.ExactSchema() ? ", as the recorder creates them"
                              : " (table texts differ from the recorder's)")
        << "\n";
    out << "training   " << row.nTrainNo << ", course " << row.nCourseNo << "\n";
    out << "start      " << DateTime(row.nStartDate, row.nStartMs) << "\n";
    out << "end        " << DateTime(row.nEndDate, row.nEndMs) << "  (duration "
        << FormatDuration(row.End() - row.Start()) << ")\n";
    out << "systems   ";
    for (size_t i = 0; i < Systems().size(); ++i) {
        const std::string& strIDs = row.arrSystemIDs[i];
        out << " " << Systems()[i].szName << " [" << TerminalText(strIDs) << "]";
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
            strTop += (strTop.empty() ? "" : "  ") + FormatCommand(nCommand) + " (" +
                      std::to_string(nCount) + ")";
        }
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

void WriteInfoJson(Recording& rec, std::ostream& out, size_t nTopCommands) {
    using json = nlohmann::ordered_json;
    const TrainingRow& row = rec.Training();
    auto point = [](int64_t nDate, int64_t nTimeMs) {
        return json{{"date", nDate}, {"time_ms", nTimeMs}, {"text", DateTime(nDate, nTimeMs)}};
    };
    // Text of the file and the path may hold any bytes: those that are not UTF-8 are
    // replaced, and "replaced" names where.
    json replaced = json::array();
    auto text = [&](const std::string& str, const std::string& strWhere) {
        bool bReplaced = false;
        std::string strText = Utf8Text(str, &bReplaced);
        if (bReplaced) replaced.push_back(strWhere);
        return strText;
    };
    json systems = json::object();
    for (size_t i = 0; i < Systems().size(); ++i) {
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
    json doc = {{"file", text(rec.Path(), "file")},
                {"exact_schema", rec.ExactSchema()},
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
    if (!replaced.empty()) doc["replaced"] = replaced;
    out << doc.dump(2) << "\n";
    CheckStream(out);
}

Verb AddInfoVerb(CLI::App& app) {
    struct Args {
        std::string strFile;
        bool bJson = false;
        size_t nTop = 3;
        OpenArgs open;
    };
    auto pArgs = std::make_shared<Args>();
    CLI::App* pCommand = app.add_subcommand("info", "the training and what each kind holds");
    pCommand->add_option("FILE", pArgs->strFile, "the recording")->required();
    pCommand->add_flag("--json", pArgs->bJson, "as JSON, for programs");
    pCommand->add_option("--top", pArgs->nTop, "how many command numbers to show per kind")
        ->capture_default_str();
    pArgs->open.AddTo(pCommand);
    return {pCommand, [pArgs] {
                Recording rec(pArgs->strFile, pArgs->open.Options());
                if (pArgs->bJson) {
                    WriteInfoJson(rec, std::cout, pArgs->nTop);
                } else {
                    WriteInfo(rec, std::cout, pArgs->nTop);
                }
                return 0;
            }};
}

}  // namespace drtool
