/*
 * Turns messages into CSV lines or JSON Lines on a stream, one message per call of Write. The
 * constructor settles the CSV header, and with it any decoded columns, before the first row. Write
 * builds a row in m_strLine and sends it out whole; an optional decoding can reject the message,
 * add fields to its row and is told once it is written. Finish comes last, since its flush can
 * bring out a failure that buffering still hides.
 */
#include "out/rows.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace drtool {

ExportFormat ParseExportFormat(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    if (str == "csv") return ExportFormat::Csv;
    if (str == "jsonl" || str == "json" || str == "ndjson") return ExportFormat::JsonLines;
    if (str == "pcap") return ExportFormat::Pcap;
    throw BadValue("unknown format '" + strText + "': csv, jsonl or pcap");
}

RowWriter::RowWriter(ExportFormat format, std::ostream& out, const IsoClock& clock,
                     const Decoding* pDecoding, const Filter& filter, bool bHostColumn)
    : m_format(format),
      m_out(out),
      m_clock(clock),
      m_pDecoding(pDecoding),
      m_bHostColumn(bHostColumn) {
    // ParseExportFormat accepts pcap, so the caller must branch on it before making a RowWriter.
    if (format == ExportFormat::Pcap) throw std::logic_error("a capture is not written as rows");
    if (format != ExportFormat::Csv) return;
    if (pDecoding != nullptr) m_pCsvLayout = pDecoding->CsvLayout(filter);
    // The newer columns come last, so that a reader that goes by position keeps working.
    m_out << (bHostColumn ? "host," : "")
          << "date,time,time_ms,kind,kind_name,command,length,payload,command_hex,iso_time"
          << (m_pCsvLayout != nullptr ? Decoding::CsvHeader(*m_pCsvLayout) : "") << "\n";
}

bool RowWriter::Write(const Message& msg, const std::string& strHost) {
    // A rejected message writes nothing and leaves m_nWritten as it was.
    if (m_pDecoding != nullptr && !m_pDecoding->Wants(msg)) return false;
    const std::string strHex = Hex(msg.strPayload);
    const std::string strIso = m_clock.Format(msg.nDate, msg.nTimeMs);
    if (m_format == ExportFormat::Csv) {
        m_strLine = m_bHostColumn ? CsvCell(strHost) + "," : std::string();
        m_strLine += std::to_string(msg.nDate) + "," + FormatTime(msg.nTimeMs) + "," +
                     std::to_string(msg.nTimeMs) + "," + std::to_string(msg.nKind) + "," +
                     Kind(msg.nKind).szName + "," + std::to_string(msg.nCommand) + "," +
                     std::to_string(msg.HostLength()) + "," + strHex + "," +
                     FormatCommand(msg.nCommand) + "," + strIso;
        if (m_pCsvLayout != nullptr) m_pDecoding->AppendCsv(*m_pCsvLayout, msg, m_strLine);
        m_strLine += "\n";
    } else {
        nlohmann::ordered_json line;
        if (m_bHostColumn) line["host"] = strHost;
        line["date"] = msg.nDate;
        line["time"] = FormatTime(msg.nTimeMs);
        line["time_ms"] = msg.nTimeMs;
        // An empty ISO time becomes null here, but an empty cell in CSV.
        line["iso_time"] =
            strIso.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(strIso);
        line["kind"] = msg.nKind;
        line["kind_name"] = Kind(msg.nKind).szName;
        line["command"] = msg.nCommand;
        line["command_hex"] = FormatCommand(msg.nCommand);
        line["length"] = msg.HostLength();
        line["payload"] = strHex;
        // Indent -1 keeps the object on one line; the replace handler substitutes invalid UTF-8,
        // where the default would throw.
        m_strLine = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The decoding extends the finished text, so this stays between the dump and the newline.
        if (m_pDecoding != nullptr) m_pDecoding->AppendJson(msg, m_strLine);
        m_strLine += "\n";
    }
    m_out << m_strLine;
    if (!m_out) throw Error("writing the export failed");
    // Told only after the stream check, so a row whose write failed is not counted.
    if (m_pDecoding != nullptr) m_pDecoding->Written(msg);
    ++m_nWritten;
    return true;
}

void RowWriter::Finish() {
    m_out.flush();
    CheckStream(m_out);
}

}  // namespace drtool
