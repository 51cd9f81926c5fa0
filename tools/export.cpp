/*
 * Writes a recording's messages as CSV rows or as JSON objects, one to a line, and joins that work
 * to the command line as the export verb. The verb's action turns the option texts into a format,
 * a clock and a filter, then hands them to WriteExport with the stream of an Output. WriteExport
 * streams message by message, so the export is not gathered in memory, and the count it returns
 * decides which note the verb prints.
 */
#include "export.h"

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

namespace drtool {

// Case and surrounding blanks don't matter, so " JSONL " gives JsonLines; the error quotes the
// text as it was typed.
ExportFormat ParseExportFormat(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    if (str == "csv") return ExportFormat::Csv;
    if (str == "jsonl" || str == "json" || str == "ndjson") return ExportFormat::JsonLines;
    throw UsageError("unknown format '" + strText + "': csv or jsonl");
}

// Returns the number of messages written. The CSV header is not counted and is written even when
// the filter chooses nothing.
int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out,
                    const IsoClock& clock) {
    // The newer columns come last, so that a reader that goes by position keeps working.
    if (format == ExportFormat::Csv)
        out << "date,time,time_ms,kind,kind_name,command,length,payload,command_hex,iso_time\n";
    int64_t nWritten = 0;
    std::string strLine;
    rec.ForEach(filter, [&](const Message& msg) {
        const std::string strHex = Hex(msg.strPayload);
        if (format == ExportFormat::Csv) {
            // Values are joined without quoting, so none may hold a comma, a quote or a line
            // break. The order must match the header above.
            strLine = std::to_string(msg.nDate) + "," + FormatTime(msg.nTimeMs) + "," +
                      std::to_string(msg.nTimeMs) + "," + std::to_string(msg.nKind) + "," +
                      Kind(msg.nKind).szName + "," + std::to_string(msg.nCommand) + "," +
                      std::to_string(msg.strPayload.size()) + "," + strHex + "," +
                      FormatCommand(msg.nCommand) + "," + clock.Format(msg.nDate, msg.nTimeMs) +
                      "\n";
        } else {
            const std::string strIso = clock.Format(msg.nDate, msg.nTimeMs);
            // ordered_json keeps the keys in the order given here. An empty ISO time becomes null,
            // where CSV leaves its last field empty.
            nlohmann::ordered_json line = {
                {"date", msg.nDate},
                {"time", FormatTime(msg.nTimeMs)},
                {"time_ms", msg.nTimeMs},
                {"iso_time",
                 strIso.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(strIso)},
                {"kind", msg.nKind},
                {"kind_name", Kind(msg.nKind).szName},
                {"command", msg.nCommand},
                {"command_hex", FormatCommand(msg.nCommand)},
                {"length", msg.strPayload.size()},
                {"payload", strHex}};
            strLine = line.dump() + "\n";
        }
        out << strLine;
        // Checked for each message, so that a failed stream ends the run instead of reading the
        // rest of the recording.
        if (!out) throw Error("writing the export failed");
        ++nWritten;
    });
    // Buffered text may fail only when it is pushed out, so the flush comes before the last check.
    out.flush();
    CheckStream(out);
    return nWritten;
}

Verb AddExportVerb(CLI::App& app) {
    struct Args {
        std::string strFile, strFormat = "csv", strOut;
        FilterArgs filter;
        ZoneArgs zone;
    };
    // The options keep references to these fields and the action runs after this function has
    // returned, so the action shares ownership.
    auto pArgs = std::make_shared<Args>();
    CLI::App* pCommand = app.add_subcommand("export", "the messages, in capture order");
    pCommand->add_option("FILE", pArgs->strFile, "the recording")->required();
    pCommand->add_option("--format", pArgs->strFormat, "csv or jsonl")->capture_default_str();
    pCommand->add_option("-o,--output", pArgs->strOut,
                         "write to this file instead of standard output");
    pArgs->filter.AddTo(pCommand);
    pArgs->zone.AddTo(pCommand);
    SetExamples(pCommand, {"drtool export rec.db --kinds udp-view --from 17:04 --until 17:05",
                           "drtool export rec.db --format jsonl --tz Europe/Berlin -o all.jsonl"});
    return {pCommand, [pArgs] {
                // Format and zone are read before the recording is opened, and the filter, which
                // needs the recording, before the output is made: a bad option throws before there
                // is any output.
                const ExportFormat format = ParseExportFormat(pArgs->strFormat);
                const IsoClock clock = pArgs->zone.Make();
                Recording rec(pArgs->strFile);
                const Filter filter = pArgs->filter.Make(rec);
                Output out(pArgs->strOut);
                const int64_t nWritten = WriteExport(rec, filter, format, out.Stream(), clock);
                // Notes go to standard error, so they don't mix with data on standard output.
                // Choosing no message still exits with 0.
                if (nWritten == 0) {
                    std::cerr << "drtool: note: 0 messages: " << WhyNothing(rec, filter) << "\n";
                } else if (!pArgs->strOut.empty() && pArgs->strOut != "-") {
                    std::cerr << nWritten << " messages written to " << pArgs->strOut << "\n";
                }
                return 0;
            }};
}

}  // namespace drtool
