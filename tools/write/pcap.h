// Messages as a pcap capture, for Wireshark: one IPv4/UDP packet on loopback per message, at
// its recorded instant. drtool dissector makes the Lua dissector that decodes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "read/decode.h"
#include "read/hosts.h"
#include "read/timeline.h"

struct pcap;
struct pcap_dumper;

namespace drtool {

// The UDP port of each kind: 47101 tcp-in, 47102 udp-in, 47103 tcp-out, 47104 udp-out,
// 47105 udp-view. No dissector of Wireshark's own claims them.
constexpr uint16_t kPcapBasePort = 47100;
inline uint16_t PcapPort(int nKind) {
    return static_cast<uint16_t>(kPcapBasePort + nKind);
}
// What a capture could not hold of the messages it was given.
struct CaptureLosses {
    int64_t nLeftOut = 0;  // stamps outside what pcap holds: no packet
    int64_t nCut = 0;      // longer than a packet's payload: cut to kMaxStored bytes
    size_t nLongest = 0;   // the longest of those cut, in bytes
};
// One warning for each kind of loss, when there is any.
void WarnLosses(const CaptureLosses& losses, std::ostream& err);

// A capture is binary: standard output (strOut empty or "-") takes it only when it is not a
// terminal. Throws BadValue.
void RefuseCaptureOnTerminal(const std::string& strOut);

// Writes the capture as libpcap writes it, link type raw IPv4. Each packet goes from 127.0.0.N
// (N = 1 + the host's index; export has one host) to 127.0.0.1, both ports the kind's; the
// IPv4 identification holds the stored command number, so that even a message too short to
// hold its command tells it; the payload is the host's message. Times are the stored local
// stamps read as UTC, so that Wireshark's UTC view shows the recording's own clock.
class PcapWriter {
  public:
    explicit PcapWriter(std::ostream& out);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // False when the message's stamp lies outside what pcap holds (1970 to 2106): left out.
    // A message longer than kMaxStored bytes is cut to them, and counted.
    bool Write(const Message& msg, uint32_t nHost = 0);
    int64_t Written() const { return m_nWritten; }
    const CaptureLosses& Losses() const { return m_losses; }
    // Flushes the capture; throws Error when a write failed.
    void Finish();

  private:
    std::ostream& m_out;
    FILE* m_pFile = nullptr;
    pcap* m_pPcap = nullptr;
    pcap_dumper* m_pDumper = nullptr;
    int64_t m_nWritten = 0;
    CaptureLosses m_losses;
    unsigned char m_byPacket[20 + 8 + 1024] = {};
};

// One recording's messages as export writes them in a capture (PcapWriter): with a decoding,
// only those it wants. Returns the number written; pLosses, when given, receives what the
// capture could not hold of the wanted messages.
int64_t WriteExportPcap(Recording& rec, const Filter& filter, std::ostream& out,
                        const Decoding* pDecoding = nullptr, CaptureLosses* pLosses = nullptr);

// The timeline's messages as a capture, each from 127.0.0.N for the Nth host (past 255 hosts
// the count goes on into the third byte). pLosses as for WriteExportPcap; BadValue for more
// hosts than loopback has addresses.
int64_t WriteTimelinePcap(std::vector<HostRecording>& vecHosts, const Filter& filter,
                          std::ostream& out, const Decoding* pDecoding = nullptr,
                          CaptureLosses* pLosses = nullptr, const HostOrder& order = {});

}  // namespace drtool
