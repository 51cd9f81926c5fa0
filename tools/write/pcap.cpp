/*
 * Builds each message's packet in one reused buffer, m_byPacket, and sends it through libpcap,
 * then a FILE, then WriteToStream to the caller's stream. The PcapWriter constructor opens that
 * chain and sets the header bytes all packets share; Write fills in the rest for each message.
 * Finish has to follow the last Write, since only it reports a failed write. WriteExportPcap and
 * WriteTimelinePcap each run one writer over the messages they select and hand back its count and
 * losses.
 */
#include "write/pcap.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "read/loaded_library.h"
#include "read/message_catalogue.h"

namespace drtool {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr size_t kIpHeader = 20, kUdpHeader = 8;

// High byte first, as IP headers need: 0x012C becomes 01, 2C. Bits above the low 16 are dropped,
// which Put32 relies on for its second half.
void Put16(unsigned char* p, uint32_t n) {
    p[0] = static_cast<unsigned char>(n >> 8);
    p[1] = static_cast<unsigned char>(n);
}
void Put32(unsigned char* p, uint32_t n) {
    Put16(p, n >> 16);
    Put16(p + 2, n);
}

// The IPv4 header checksum: the ones' complement of the ones' complement sum of its words.
uint16_t HeaderChecksum(const unsigned char* p) {
    // The checksum field must be zero on entry. Ten 16-bit words sum to at most 655350, so 32 bits
    // are enough. One fold can carry again, hence the loop: 0x2FFFE gives 0x10000, then 1.
    uint32_t nSum = 0;
    for (size_t i = 0; i < kIpHeader; i += 2) nSum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (nSum >> 16) nSum = (nSum & 0xFFFF) + (nSum >> 16);
    return static_cast<uint16_t>(~nSum);
}

// libpcap is loaded when a capture is first written (read/loaded_library.h): it and the
// libraries below it (D-Bus, systemd's) take milliseconds to map and relocate.
#define DRTOOL_PCAP_FUNCTIONS(X) \
    X(close)                     \
    X(dump)                      \
    X(dump_close)                \
    X(dump_flush)                \
    X(dump_fopen)                \
    X(open_dead)
// decltype takes each pointer's type from libpcap's own declaration without calling or linking to
// the function.
struct PcapApi {
#define DRTOOL_PCAP_POINTER(name) decltype(&::pcap_##name) name = nullptr;
    DRTOOL_PCAP_FUNCTIONS(DRTOOL_PCAP_POINTER)
#undef DRTOOL_PCAP_POINTER
};

// The table is filled on the first call and shared afterwards. If loading throws, the static stays
// uninitialised and the next call tries again.
const PcapApi& Pcap() {
    static const PcapApi s_api = [] {
        void* pLib = LoadLibrary(DRTOOL_LIBPCAP, "a pcap capture");
        PcapApi api;
#define DRTOOL_PCAP_LOOKUP(name)                     \
    api.name = reinterpret_cast<decltype(api.name)>( \
        LibraryFunction(pLib, DRTOOL_LIBPCAP, "pcap_" #name));
        DRTOOL_PCAP_FUNCTIONS(DRTOOL_PCAP_LOOKUP)
#undef DRTOOL_PCAP_LOOKUP
        return api;
    }();
    return s_api;
}

// libpcap writes to a FILE; this one hands the bytes to the output stream.
ssize_t WriteToStream(void* pCookie, const char* pBytes, size_t nBytes) {
    auto& out = *static_cast<std::ostream*>(pCookie);
    out.write(pBytes, static_cast<std::streamsize>(nBytes));
    return out ? static_cast<ssize_t>(nBytes) : -1;
}

}  // namespace

void WarnLosses(const CaptureLosses& losses, std::ostream& err) {
    if (losses.nLeftOut > 0) {
        err << "drtool: warning: " << losses.nLeftOut
            << " messages left out: their stamps lie outside the years 1970 to 2106, which a "
               "capture holds\n";
    }
    if (losses.nCut > 0) {
        err << "drtool: warning: " << losses.nCut << (losses.nCut == 1 ? " message" : " messages")
            << " longer than a packet's " << kMaxStored << " bytes of payload, cut to them (the "
            << "longest holds " << losses.nLongest
            << " bytes; export --format jsonl writes them whole)\n";
    }
}

void RefuseCaptureOnTerminal(const std::string& strOut) {
    if ((strOut.empty() || strOut == "-") && ::isatty(STDOUT_FILENO) == 1) {
        throw BadValue("a pcap capture is binary: write it to a file with -o, or redirect");
    }
}

PcapWriter::PcapWriter(std::ostream& out) : m_out(out) {
    Pcap();  // loaded first: a library that cannot be would leave the FILE below open
    cookie_io_functions_t functions{};
    functions.write = WriteToStream;
    m_pFile = fopencookie(&m_out, "w", functions);
    if (m_pFile == nullptr) throw Error("cannot write the capture");
    // Whole packets at a time, not the default's few.
    std::setvbuf(m_pFile, nullptr, _IOFBF, 1 << 16);
    // DLT_RAW means a packet starts at its IP header, with no link header before it. If open_dead
    // fails, m_pDumper stays null, so the one test below covers both calls.
    m_pPcap = Pcap().open_dead(DLT_RAW, 65535);
    if (m_pPcap != nullptr) m_pDumper = Pcap().dump_fopen(m_pPcap, m_pFile);
    if (m_pDumper == nullptr) {
        if (m_pPcap != nullptr) Pcap().close(m_pPcap);
        std::fclose(m_pFile);
        throw Error("cannot write the capture");
    }
    // What every packet shares: IPv4, a 20-byte header, not to be fragmented, UDP.
    m_byPacket[0] = 0x45;
    // Bytes 6, 8 and 9 are the flags (0x40 is don't fragment), the time to live and the protocol.
    m_byPacket[6] = 0x40;
    m_byPacket[8] = 64;
    m_byPacket[9] = 17;
    Put32(m_byPacket + 16, kLoopback);
}

// Closing pushes what the FILE still buffers into m_out, so the stream must outlive the writer.
PcapWriter::~PcapWriter() {
    // pcap_dump_close closes the FILE too.
    Pcap().dump_close(m_pDumper);
    Pcap().close(m_pPcap);
}

bool PcapWriter::Write(const Message& msg, uint32_t nHost) {
    const int64_t nAt = msg.At();
    // The sign is tested first because division rounds toward zero: -1 / 1000 is 0 and would pass
    // the second test. The last stamp accepted is 4294967295999.
    if (nAt < 0 || nAt / 1000 > UINT32_MAX) {
        ++m_losses.nLeftOut;
        return false;
    }
    // A record holds no more; a longer blob is not the recorder's.
    const size_t nPayload = std::min<size_t>(msg.HostLength(), kMaxStored);
    if (nPayload < msg.HostLength()) {
        ++m_losses.nCut;
        m_losses.nLongest = std::max(m_losses.nLongest, msg.HostLength());
    }
    // m_byPacket has room for 1024 bytes of payload, so kMaxStored must not exceed that.
    const size_t nPacket = kIpHeader + kUdpHeader + nPayload;
    unsigned char* p = m_byPacket;
    Put16(p + 2, static_cast<uint32_t>(nPacket));
    Put16(p + 4, static_cast<uint32_t>(msg.nCommand) & 0xFFFF);
    // The buffer still holds the previous packet's checksum. It is cleared before the sum, which
    // is taken only once length, identification and source address are in place.
    Put16(p + 10, 0);
    Put32(p + 12, kLoopback + nHost);
    Put16(p + 10, HeaderChecksum(p));
    unsigned char* pUdp = p + kIpHeader;
    Put16(pUdp, PcapPort(msg.nKind));
    Put16(pUdp + 2, PcapPort(msg.nKind));
    Put16(pUdp + 4, static_cast<uint32_t>(kUdpHeader + nPayload));
    Put16(pUdp + 6, 0);  // no checksum, which IPv4 allows
    std::memcpy(pUdp + kUdpHeader, msg.strPayload.data(), nPayload);

    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(nAt / 1000);
    // A stamp of 1234567 ms becomes 1234 s and 567000 µs.
    header.ts.tv_usec = static_cast<suseconds_t>(nAt % 1000 * 1000);
    header.caplen = header.len = static_cast<bpf_u_int32>(nPacket);
    // pcap_dump returns nothing, so the count below is of packets handed over; Finish finds out
    // whether they were written.
    Pcap().dump(reinterpret_cast<u_char*>(m_pDumper), &header, m_byPacket);
    ++m_nWritten;
    return true;
}

void PcapWriter::Finish() {
    // The FILE is emptied before m_out is flushed, or its last packets would stay behind. ferror
    // also tells of writes that failed earlier.
    if (Pcap().dump_flush(m_pDumper) != 0 || std::ferror(m_pFile) != 0) {
        throw Error("writing the capture failed");
    }
    m_out.flush();
    CheckStream(m_out);
}

int64_t WriteExportPcap(Recording& rec, const Filter& filter, std::ostream& out,
                        const Decoding* pDecoding, CaptureLosses* pLosses) {
    PcapWriter writer(out);
    rec.ForEach(filter, [&](const Message& msg) {
        if (pDecoding == nullptr) {
            // Wants is asked before Write, so unwanted messages never count as losses, and Written
            // hears only of messages that got a packet.
            writer.Write(msg);
        } else if (pDecoding->Wants(msg) && writer.Write(msg)) {
            pDecoding->Written(msg);
        }
    });
    writer.Finish();
    if (pLosses != nullptr) *pLosses = writer.Losses();
    return writer.Written();
}

int64_t WriteTimelinePcap(std::vector<HostRecording>& vecHosts, const Filter& filter,
                          std::ostream& out, const Decoding* pDecoding, CaptureLosses* pLosses,
                          const HostOrder& order) {
    // Host addresses past 127.255.255.254 would leave loopback.
    if (vecHosts.size() >= (1u << 24) - 1) throw BadValue("too many hosts for a capture");
    PcapWriter writer(out);
    ForEachInTime(
        vecHosts, filter,
        [&](const Message& msg, size_t nHost) {
            const auto nAddress = static_cast<uint32_t>(nHost);
            if (pDecoding == nullptr) {
                writer.Write(msg, nAddress);
            } else if (pDecoding->Wants(msg) && writer.Write(msg, nAddress)) {
                pDecoding->Written(msg);
            }
        },
        order);
    writer.Finish();
    if (pLosses != nullptr) *pLosses = writer.Losses();
    return writer.Written();
}

}  // namespace drtool
