#include "export.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

namespace drtool {

ExportFormat ParseExportFormat(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    if (str == "csv") return ExportFormat::Csv;
    if (str == "jsonl" || str == "json" || str == "ndjson") return ExportFormat::JsonLines;
    throw UsageError("unknown format '" + strText + "': csv or jsonl");
}

int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out,
                    const IsoClock& clock, const Decoding* pDecoding) {
    const Layout* pCsvLayout = pDecoding != nullptr && format == ExportFormat::Csv
                                   ? pDecoding->CsvLayout(filter)
                                   : nullptr;
    // The newer columns come last, so that a reader that goes by position keeps working.
    if (format == ExportFormat::Csv)
        out << "date,time,time_ms,kind,kind_name,command,length,payload,command_hex,iso_time"
            << (pCsvLayout != nullptr ? Decoding::CsvHeader(*pCsvLayout) : "") << "\n";
    int64_t nWritten = 0;
    std::string strLine;
    rec.ForEach(filter, [&](const Message& msg) {
        if (pDecoding != nullptr && !pDecoding->Wants(msg)) return;
        const std::string strHex = Hex(msg.strPayload);
        if (format == ExportFormat::Csv) {
            strLine = std::to_string(msg.nDate) + "," + FormatTime(msg.nTimeMs) + "," +
                      std::to_string(msg.nTimeMs) + "," + std::to_string(msg.nKind) + "," +
                      Kind(msg.nKind).szName + "," + std::to_string(msg.nCommand) + "," +
                      std::to_string(msg.strPayload.size()) + "," + strHex + "," +
                      FormatCommand(msg.nCommand) + "," + clock.Format(msg.nDate, msg.nTimeMs);
            if (pCsvLayout != nullptr) pDecoding->AppendCsv(*pCsvLayout, msg, strLine);
            strLine += "\n";
        } else {
            const std::string strIso = clock.Format(msg.nDate, msg.nTimeMs);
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
            strLine = line.dump();
            if (pDecoding != nullptr) pDecoding->AppendJson(msg, strLine);
            strLine += "\n";
        }
        out << strLine;
        if (!out) throw Error("writing the export failed");
        ++nWritten;
    });
    out.flush();
    CheckStream(out);
    return nWritten;
}

Verb AddExportVerb(CLI::App& app) {
    struct Args {
        std::string strFile, strFormat = "csv", strOut;
        FilterArgs filter;
        ZoneArgs zone;
        std::string strCatalogue;
        std::vector<std::string> vecWhere;
        OpenArgs open;
    };
    auto pArgs = std::make_shared<Args>();
    CLI::App* pCommand = app.add_subcommand("export", "the messages, in capture order");
    pCommand->add_option("FILE", pArgs->strFile, "the recording")->required();
    pCommand->add_option("--format", pArgs->strFormat, "csv or jsonl")->capture_default_str();
    pCommand->add_option("-o,--output", pArgs->strOut,
                         "write to this file instead of standard output");
    pArgs->filter.AddTo(pCommand);
    pArgs->zone.AddTo(pCommand);
    AddCatalogueOption(pCommand, pArgs->strCatalogue);
    pCommand->add_option("--where", pArgs->vecWhere,
                         "only messages whose field holds this, as 'pos.alt > 1000' (= != < <= > "
                         ">=); repeated, all must hold; needs --catalogue");
    pArgs->open.AddTo(pCommand);
    SetExamples(pCommand, {"drtool export rec.db --kinds udp-view --from 17:04 --until 17:05",
                           "drtool export rec.db --format jsonl --tz Europe/Berlin -o all.jsonl",
                           "drtool export rec.db --catalogue cat.json --command 0x2001 --where "
                           "'pos.alt > 1000'"});
    return {pCommand, [pArgs] {
                const std::optional<Catalogue> cat = LoadCatalogue(pArgs->strCatalogue);
                if (!cat && !pArgs->vecWhere.empty()) throw UsageError("--where needs --catalogue");
                std::optional<Decoding> decoding;
                if (cat) decoding.emplace(*cat, pArgs->vecWhere);
                const ExportFormat format = ParseExportFormat(pArgs->strFormat);
                const IsoClock clock = pArgs->zone.Make();
                Recording rec(pArgs->strFile, pArgs->open.Options());
                const Filter filter = pArgs->filter.Make(rec);
                // A selection CSV cannot show is refused before the output is made.
                if (decoding && format == ExportFormat::Csv) decoding->CsvLayout(filter);
                Output out(pArgs->strOut, {rec.Id()});
                const int64_t nWritten = WriteExport(rec, filter, format, out.Stream(), clock,
                                                     decoding ? &*decoding : nullptr);
                out.Commit();
                if (nWritten == 0) {
                    std::cerr << "drtool: note: 0 messages: "
                              << (pArgs->vecWhere.empty() ? WhyNothing(rec, filter)
                                                          : "no chosen message meets every --where")
                              << "\n";
                } else if (!pArgs->strOut.empty() && pArgs->strOut != "-") {
                    std::cerr << nWritten << " messages written to " << pArgs->strOut << "\n";
                }
                return 0;
            }};
}

}  // namespace drtool
