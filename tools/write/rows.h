// Rows of messages as CSV or JSON Lines, one after another: what export and timeline write.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "read/decode.h"
#include "read/timeline.h"

namespace drtool {

// Pcap is written by PcapWriter (write/pcap.h), not as rows.
enum class ExportFormat { Csv, JsonLines, Pcap };
// "csv", "jsonl", "pcap"; BadValue
ExportFormat ParseExportFormat(const std::string& strText);
// Export rows one after another, in either format. An export writes one recording's rows; a
// merged timeline writes several hosts' rows, with a host column in front. Each time is given
// as stored and as ISO 8601 by the clock; the command as stored and in hex; the length is the
// host's (Message::HostLength) and the payload every stored byte. With a decoding,
// only the messages it wants are written, with their fields: in a CSV, those of the one layout
// that the filter's kinds and commands select (SeveralLayouts when they select several).
class RowWriter {
  public:
    RowWriter(ExportFormat format, std::ostream& out, const IsoClock& clock,
              const Decoding* pDecoding = nullptr, const Filter& filter = Filter(),
              bool bHostColumn = false);
    // False when the decoding does not want the message: nothing is written.
    bool Write(const Message& msg, const std::string& strHost = std::string());
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;
    int64_t Written() const { return m_nWritten; }
    // Writes what is buffered and flushes the output; throws Error when a write failed.
    void Finish();

  private:
    static constexpr size_t kBufferBytes = 64 * 1024;
    void Flush();

    ExportFormat m_format;
    std::ostream& m_out;
    const IsoClock& m_clock;
    const Decoding* m_pDecoding;
    const Layout* m_pCsvLayout = nullptr;
    bool m_bHostColumn;
    int64_t m_nWritten = 0;
    std::string m_strBuffer;               // rows not yet written to m_out
    std::string m_strHost, m_strHostJson;  // the last host, and its name as JSON
};

// One recording's messages as export writes them: the filter's, decoded with a decoding.
// Returns the number of messages written.
int64_t WriteExport(Recording& rec, const Filter& filter, ExportFormat format, std::ostream& out,
                    const IsoClock& clock = IsoClock(), const Decoding* pDecoding = nullptr);

// The wanted messages of all hosts in time order; messages of one millisecond in the order of
// the hosts, each host's own in its capture order. Rows as export's, decoded with a decoding.
// Returns the number written.
int64_t WriteTimeline(std::vector<HostRecording>& vecHosts, const Filter& filter,
                      ExportFormat format, std::ostream& out, const IsoClock& clock = IsoClock(),
                      const Decoding* pDecoding = nullptr, const HostOrder& order = {});

}  // namespace drtool
