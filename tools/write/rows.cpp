/*
 * Turns messages into CSV or JSON Lines text that collects in one string and goes to the stream in
 * blocks. WriteExport and WriteTimeline each set up a RowWriter, pass it the messages their filter
 * selects, call Finish and return its count. The CSV header is put into the same buffer by the
 * constructor, so it precedes the first row and appears even when no message follows. Finish has
 * to be the last step: it throws when the output failed, while the destructor only tries to write
 * what is left and reports nothing.
 */
#include "write/rows.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace drtool {

// The comparison uses the trimmed lower-case text, but the error quotes strText as it was given.
ExportFormat ParseExportFormat(const std::string& strText) {
    const std::string str = Lower(Trim(strText));
    if (str == "csv") return ExportFormat::Csv;
    if (str == "jsonl" || str == "json" || str == "ndjson") return ExportFormat::JsonLines;
    if (str == "pcap") return ExportFormat::Pcap;
    throw BadValue("unknown format '" + strText + "': csv, jsonl or pcap");
}

// The stream, the clock and the decoding are kept by reference or pointer, so they must outlive
// the writer. The filter is used here only, to select the CSV layout: Write does not test messages
// against it, so the caller must.
RowWriter::RowWriter(ExportFormat format, std::ostream& out, const IsoClock& clock,
                     const Decoding* pDecoding, const Filter& filter, bool bHostColumn)
    : m_format(format),
      m_out(out),
      m_clock(clock),
      m_pDecoding(pDecoding),
      m_bHostColumn(bHostColumn) {
    // Write tests for Csv and treats any other format as JSON, so Pcap has to be stopped here.
    if (format == ExportFormat::Pcap) throw std::logic_error("a capture is not written as rows");
    if (format != ExportFormat::Csv) return;
    // One layout is fixed now because the header must name the decoded columns before the first
    // row is known.
    if (pDecoding != nullptr) m_pCsvLayout = pDecoding->CsvLayout(filter);
    // The newer columns come last, so that a reader that goes by position keeps working.
    m_strBuffer = std::string(bHostColumn ? "host," : "") +
                  "date,time,time_ms,kind,kind_name,command,length,payload,command_hex,iso_time" +
                  (m_pCsvLayout != nullptr ? Decoding::CsvHeader(*m_pCsvLayout) : "") + "\n";
}

// Adds one row to the buffer. An unwanted message returns before anything is appended or counted.
// The order of the CSV cells must stay that of the header built in the constructor.
bool RowWriter::Write(const Message& msg, const std::string& strHost) {
    if (m_pDecoding != nullptr && !m_pDecoding->Wants(msg)) return false;
    std::string& str = m_strBuffer;
    if (m_format == ExportFormat::Csv) {
        if (m_bHostColumn) str += CsvCell(strHost) + ",";
        AppendInteger(msg.nDate, str);
        str += ',';
        AppendTime(msg.nTimeMs, str);
        str += ',';
        AppendInteger(msg.nTimeMs, str);
        str += ',';
        AppendInteger(msg.nKind, str);
        str += ',';
        str += Kind(msg.nKind).szName;
        str += ',';
        AppendInteger(msg.nCommand, str);
        str += ',';
        AppendInteger(static_cast<int64_t>(msg.HostLength()), str);
        str += ',';
        AppendHex(msg.strPayload, str);
        str += ',';
        AppendCommand(msg.nCommand, str);
        str += ',';
        m_clock.Append(msg.nDate, msg.nTimeMs, str);
        if (m_pCsvLayout != nullptr) m_pDecoding->AppendCsv(*m_pCsvLayout, msg, str);
    } else {
        // The object nlohmann::json would give, written directly: every value but the host
        // is a number or ASCII text that needs no escaping.
        str += '{';
        if (m_bHostColumn) {
            // The host's JSON text is reused while the host stays the same. The test for an empty
            // text is for a first row whose host is "": it equals the initial m_strHost, and
            // without the test no value would follow the key. Once made, even that name's JSON is
            // two quotes, so not empty.
            if (strHost != m_strHost || m_strHostJson.empty()) {
                m_strHost = strHost;
                // Indent -1 keeps the text on one line, and the replace handler puts U+FFFD for
                // bytes that are not UTF-8, where dump would otherwise throw.
                m_strHostJson = nlohmann::ordered_json(strHost).dump(
                    -1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
            str += "\"host\":";
            str += m_strHostJson;
            str += ',';
        }
        str += "\"date\":";
        AppendInteger(msg.nDate, str);
        str += ",\"time\":\"";
        AppendTime(msg.nTimeMs, str);
        str += "\",\"time_ms\":";
        AppendInteger(msg.nTimeMs, str);
        str += ",\"iso_time\":";
        // The position before the opening quote, to undo it if the clock appends nothing. With
        // nIso 60, a size of 61 means only the quote was added: the text is cut back to 60 and
        // null takes its place. The CSV cell just stays empty in that case.
        const size_t nIso = str.size();
        str += '"';
        m_clock.Append(msg.nDate, msg.nTimeMs, str);
        if (str.size() == nIso + 1) {
            str.resize(nIso);
            str += "null";
        } else {
            str += '"';
        }
        str += ",\"kind\":";
        AppendInteger(msg.nKind, str);
        str += ",\"kind_name\":\"";
        str += Kind(msg.nKind).szName;
        str += "\",\"command\":";
        AppendInteger(msg.nCommand, str);
        str += ",\"command_hex\":\"";
        AppendCommand(msg.nCommand, str);
        str += "\",\"length\":";
        AppendInteger(static_cast<int64_t>(msg.HostLength()), str);
        str += ",\"payload\":\"";
        AppendHex(msg.strPayload, str);
        str += "\"}";
        // The closing brace is already in place when AppendJson gets the text, so the two must
        // stay in step about how the text ends.
        if (m_pDecoding != nullptr) m_pDecoding->AppendJson(msg, str);
    }
    str += '\n';
    // Rows go out in blocks: one write call per row costs more than the row itself.
    if (str.size() >= kBufferBytes) Flush();
    if (m_pDecoding != nullptr) m_pDecoding->Written(msg);
    ++m_nWritten;
    return true;
}

// The buffer is cleared before the stream's state is tested, so after this throw the destructor
// has nothing to write a second time.
void RowWriter::Flush() {
    m_out.write(m_strBuffer.data(), static_cast<std::streamsize>(m_strBuffer.size()));
    m_strBuffer.clear();
    if (!m_out) throw Error("writing the export failed");
}

RowWriter::~RowWriter() {
    // Rows written before a failure still reach the output, as they would row by row.
    if (m_strBuffer.empty()) return;
    // An exception that leaves a destructor ends the program, so none may pass.
    try {
        m_out.write(m_strBuffer.data(), static_cast<std::streamsize>(m_strBuffer.size()));
    } catch (...) {  // a stream that throws: the failure that unwinds is the one to tell
    }
}

// The stream is checked again after its own flush, since a failure may show only when its buffered
// bytes are really written.
void RowWriter::Finish() {
    Flush();
    m_out.flush();
    CheckStream(m_out);
}

int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out,
                    const IsoClock& clock, const Decoding* pDecoding) {
    RowWriter writer(format, out, clock, pDecoding, filter);
    // Write's result can be ignored: the writer counts the rows itself, without those the decoding
    // does not want.
    rec.ForEach(filter, [&](const Message& msg) { writer.Write(msg); });
    writer.Finish();
    return writer.Written();
}

int64_t WriteTimeline(std::vector<HostRecording>& vecHosts, const Filter& filter,
                      ExportFormat format, std::ostream& out, const IsoClock& clock,
                      const Decoding* pDecoding, const HostOrder& order) {
    RowWriter writer(format, out, clock, pDecoding, filter, true);
    // nHost is the index into vecHosts, so each row carries the name of the recording its message
    // came from.
    ForEachInTime(
        vecHosts, filter,
        [&](const Message& msg, size_t nHost) { writer.Write(msg, vecHosts[nHost].strHost); },
        order);
    writer.Finish();
    return writer.Written();
}

}  // namespace drtool
