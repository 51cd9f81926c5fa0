#include "export.h"

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

namespace drtool {

namespace {

// A CSV cell: quoted when the text holds a separator, a quote or a line break.
std::string CsvField(const std::string& str) {
    if (str.find_first_of(",\"\r\n") == std::string::npos) return str;
    std::string strOut = "\"";
    for (char c : str) strOut += c == '"' ? std::string("\"\"") : std::string(1, c);
    return strOut + "\"";
}

}  // namespace

ExportFormat ParseExportFormat(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    if (str == "csv") return ExportFormat::Csv;
    if (str == "jsonl" || str == "json" || str == "ndjson") return ExportFormat::JsonLines;
    throw UsageError("unknown format '" + strText + "': csv or jsonl");
}

RowWriter::RowWriter(ExportFormat format, std::ostream& out, const IsoClock& clock,
                     const Decoding* pDecoding, const Filter& filter, bool bHostColumn)
    : m_format(format),
      m_out(out),
      m_clock(clock),
      m_pDecoding(pDecoding),
      m_bHostColumn(bHostColumn) {
    if (format != ExportFormat::Csv) return;
    if (pDecoding != nullptr) m_pCsvLayout = pDecoding->CsvLayout(filter);
    // The newer columns come last, so that a reader that goes by position keeps working.
    m_out << (bHostColumn ? "host," : "")
          << "date,time,time_ms,kind,kind_name,command,length,payload,command_hex,iso_time"
          << (m_pCsvLayout != nullptr ? Decoding::CsvHeader(*m_pCsvLayout) : "") << "\n";
}

bool RowWriter::Write(const Message& msg, const std::string& strHost) {
    if (m_pDecoding != nullptr && !m_pDecoding->Wants(msg)) return false;
    const std::string strHex = Hex(msg.strPayload);
    const std::string strIso = m_clock.Format(msg.nDate, msg.nTimeMs);
    if (m_format == ExportFormat::Csv) {
        m_strLine = m_bHostColumn ? CsvField(strHost) + "," : std::string();
        m_strLine += std::to_string(msg.nDate) + "," + FormatTime(msg.nTimeMs) + "," +
                     std::to_string(msg.nTimeMs) + "," + std::to_string(msg.nKind) + "," +
                     Kind(msg.nKind).szName + "," + std::to_string(msg.nCommand) + "," +
                     std::to_string(msg.strPayload.size()) + "," + strHex + "," +
                     FormatCommand(msg.nCommand) + "," + strIso;
        if (m_pCsvLayout != nullptr) m_pDecoding->AppendCsv(*m_pCsvLayout, msg, m_strLine);
        m_strLine += "\n";
    } else {
        nlohmann::ordered_json line;
        if (m_bHostColumn) line["host"] = strHost;
        line["date"] = msg.nDate;
        line["time"] = FormatTime(msg.nTimeMs);
        line["time_ms"] = msg.nTimeMs;
        line["iso_time"] =
            strIso.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(strIso);
        line["kind"] = msg.nKind;
        line["kind_name"] = Kind(msg.nKind).szName;
        line["command"] = msg.nCommand;
        line["command_hex"] = FormatCommand(msg.nCommand);
        line["length"] = msg.strPayload.size();
        line["payload"] = strHex;
        m_strLine = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (m_pDecoding != nullptr) m_pDecoding->AppendJson(msg, m_strLine);
        m_strLine += "\n";
    }
    m_out << m_strLine;
    if (!m_out) throw Error("writing the export failed");
    ++m_nWritten;
    return true;
}

void RowWriter::Finish() {
    m_out.flush();
    CheckStream(m_out);
}

int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out,
                    const IsoClock& clock, const Decoding* pDecoding) {
    RowWriter writer(format, out, clock, pDecoding, filter);
    rec.ForEach(filter, [&](const Message& msg) { writer.Write(msg); });
    writer.Finish();
    return writer.Written();
}

void AddExportVerb(Program& program) {
    struct Args {
        std::string strFile, strFormat = "csv", strOut;
        FilterArgs filter;
        ZoneArgs zone;
        std::string strCatalogue;
        std::vector<std::string> vecWhere;
        OpenArgs open;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add("export", "the messages, in capture order");
    cmd.Option("FILE", pArgs->strFile, "the recording").Required();
    cmd.Option("--format", pArgs->strFormat, "csv or jsonl").ShowDefault();
    cmd.Option("-o,--output", pArgs->strOut, "write to this file instead of standard output");
    pArgs->filter.AddTo(cmd);
    pArgs->zone.AddTo(cmd);
    AddCatalogueOption(cmd, pArgs->strCatalogue);
    cmd.Option("--where", pArgs->vecWhere,
               "only messages whose field holds this, as 'pos.alt > 1000' (= != < <= > "
               ">=); repeated, all must hold; needs --catalogue");
    pArgs->open.AddTo(cmd);
    cmd.Examples({"drtool export rec.db --kinds udp-view --from 17:04 --until 17:05",
                  "drtool export rec.db --format jsonl --tz Europe/Berlin -o all.jsonl",
                  "drtool export rec.db --catalogue cat.json --command 0x2001 --where "
                  "'pos.alt > 1000'"});
    cmd.Runs([pArgs] {
        const WhereDecoding where(pArgs->strCatalogue, pArgs->vecWhere);
        const Decoding* pDecoding = where.Get();
        const ExportFormat format = ParseExportFormat(pArgs->strFormat);
        const IsoClock clock = pArgs->zone.Make();
        Recording rec(pArgs->strFile, pArgs->open.Options());
        const Filter filter = pArgs->filter.Make(rec);
        // A selection CSV cannot show is refused before the output is made.
        if (pDecoding != nullptr && format == ExportFormat::Csv) pDecoding->CsvLayout(filter);
        Output out(pArgs->strOut, {rec.Id()});
        const int64_t nWritten = WriteExport(rec, filter, format, out.Stream(), clock, pDecoding);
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
    });
}

}  // namespace drtool
