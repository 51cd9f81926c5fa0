// Replay of a recording as UDP datagrams.
#include "replay.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

namespace drtool {

// Sends the stored payloads of a recording to a UDP address, keeping the recorded gaps scaled by a
// speed. The verb's callback opens the recording, builds the sink, the pacer and the progress
// meter, and hands them to Replay. Replay reads the recording twice with the same filter: first
// for the totals, then to wait, send and report message by message. Waiting times are offsets from
// the moment the pacer was made, so one pacer belongs to one run.
UdpSink::UdpSink(const std::string& strHostPort) {
    // HOST:PORT, with an IPv6 address between brackets.
    std::string strHost, strPort;
    // In "[::1]:9000" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. Without "]:" both parts stay empty and the check below
    // refuses the text.
    if (!strHostPort.empty() && strHostPort[0] == '[') {
        const size_t nClose = strHostPort.find(']');
        if (nClose != std::string::npos && strHostPort.compare(nClose + 1, 1, ":") == 0) {
            strHost = strHostPort.substr(1, nClose - 1);
            strPort = strHostPort.substr(nClose + 2);
        }
    } else if (const size_t nColon = strHostPort.rfind(':'); nColon != std::string::npos) {
        strHost = strHostPort.substr(0, nColon);
        strPort = strHostPort.substr(nColon + 1);
    }
    if (strHost.empty() || strPort.empty()) {
        throw Error("bad destination '" + strHostPort + "': HOST:PORT, e.g. 127.0.0.1:9000");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* pResult = nullptr;
    if (const int nRet = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pResult);
        nRet != 0) {
        throw Error("destination '" + strHostPort + "': " + gai_strerror(nRet));
    }
    m_nSocket = socket(pResult->ai_family, pResult->ai_socktype, pResult->ai_protocol);
    if (m_nSocket < 0) {
        // Saved first, because freeaddrinfo may change errno before the message is made.
        const int nErr = errno;
        freeaddrinfo(pResult);
        throw Error(std::string("cannot make a UDP socket: ") + std::strerror(nErr));
    }
    const auto* pAddr = reinterpret_cast<const unsigned char*>(pResult->ai_addr);
    // The address bytes are copied since the list they lie in is freed on the next line, while
    // Send needs them for each datagram.
    m_vecAddr.assign(pAddr, pAddr + pResult->ai_addrlen);
    freeaddrinfo(pResult);
}

UdpSink::~UdpSink() {
    if (m_nSocket >= 0) close(m_nSocket);
}

void UdpSink::Send(const std::string& strBytes) {
    // Not connected: a receiver that is not listening yet does not end the replay.
    const ssize_t nSent = sendto(m_nSocket, strBytes.data(), strBytes.size(), 0,
                                 reinterpret_cast<const sockaddr*>(m_vecAddr.data()),
                                 static_cast<socklen_t>(m_vecAddr.size()));
    if (nSent < 0) throw Error(std::string("sending a datagram failed: ") + std::strerror(errno));
}

SteadyPacer::SteadyPacer() : m_start(std::chrono::steady_clock::now()) {}

void SteadyPacer::WaitUntil(std::chrono::nanoseconds offset) {
    std::this_thread::sleep_until(m_start + offset);
}

int64_t Replay(Recording& rec, const ReplayOptions& options, DatagramSink& sink, Pacer& pacer,
               const std::function<void(const ReplayProgress&)>& fnProgress) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too.
    if (!(options.dSpeed >= 0) || !std::isfinite(options.dSpeed)) {
        throw Error("the speed must be 0 (no waiting) or more");
    }
    if (options.dMaxGapS && !(*options.dMaxGapS >= 0))
        throw Error("the longest gap must be 0 or more");
    // First how many and how long, for the progress; without payloads that is a light read.
    ReplayProgress progress;
    std::optional<int64_t> nFirstAt;
    int64_t nLastAt = 0;
    rec.ForEach(
        options.filter,
        [&](const Message& msg) {
            ++progress.nTotal;
            // Stays empty when no message passes the filter, which leaves the total length at 0.
            if (!nFirstAt) nFirstAt = msg.At();
            nLastAt = msg.At();
        },
        false);
    progress.nTotalMs = nFirstAt ? nLastAt - *nFirstAt : 0;

    double dOffsetMs = 0.0;
    std::optional<int64_t> nPrevAt;
    rec.ForEach(options.filter, [&](const Message& msg) {
        if (nPrevAt) {
            double dGapMs = static_cast<double>(std::max<int64_t>(0, msg.At() - *nPrevAt));
            // The cut is applied to the recorded gap, before the speed. With a limit of 2 s and
            // speed 2, a silence of 10000 ms counts as 2000 ms and adds 1000 ms to the schedule.
            if (options.dMaxGapS) dGapMs = std::min(dGapMs, *options.dMaxGapS * 1000.0);
            if (options.dSpeed > 0) dOffsetMs += dGapMs / options.dSpeed;
        }
        nPrevAt = msg.At();
        // The offset is a running sum from the start, not a sleep per gap, so the time spent
        // sending does not add up. A moment already past returns at once.
        pacer.WaitUntil(std::chrono::nanoseconds(std::llround(dOffsetMs * 1e6)));
        sink.Send(msg.strPayload);
        ++progress.nSent;
        progress.nRecordedMs = nFirstAt ? msg.At() - *nFirstAt : 0;
        if (fnProgress) fnProgress(progress);
    });
    return progress.nSent;
}

namespace {

// Progress on standard error: one line kept up to date on a terminal, every tenth otherwise.
class ReplayMeter {
  public:
    explicit ReplayMeter(bool bQuiet) : m_bQuiet(bQuiet), m_bTerminal(isatty(STDERR_FILENO) != 0) {}
    void operator()(const ReplayProgress& p) {
        if (m_bQuiet || p.nTotal == 0) return;
        const auto now = std::chrono::steady_clock::now();
        const bool bLast = p.nSent == p.nTotal;
        // 25 of 200 sent gives 250 / 200 = 1. The stored tenth starts at -1, so the first datagram
        // already prints a line when the output is no terminal.
        const int nTenth = static_cast<int>(p.nSent * 10 / p.nTotal);
        if (m_bTerminal ? !bLast && now - m_last < std::chrono::milliseconds(100)
                        : !bLast && nTenth == m_nTenth) {
            return;
        }
        m_last = now;
        m_nTenth = nTenth;
        std::fprintf(stderr, "%s%lld/%lld datagrams, %s of %s recorded%s", m_bTerminal ? "\r" : "",
                     static_cast<long long>(p.nSent), static_cast<long long>(p.nTotal),
                     FormatDuration(p.nRecordedMs).c_str(), FormatDuration(p.nTotalMs).c_str(),
                     m_bTerminal && !bLast ? "" : "\n");
    }

  private:
    bool m_bQuiet, m_bTerminal;
    std::chrono::steady_clock::time_point m_last{};
    int m_nTenth = -1;
};

}  // namespace

Verb AddReplayVerb(CLI::App& app) {
    struct Args {
        std::string strFile, strTo;
        double dSpeed = 1.0;
        double dMaxGap = -1.0;
        bool bQuiet = false;
        FilterArgs filter;
        OpenArgs open;
    };
    // Shared with the callback below: the parser writes into these fields after this function has
    // returned, and the callback reads them later still.
    auto pArgs = std::make_shared<Args>();
    CLI::App* pCommand = app.add_subcommand(
        "replay", "send the payloads as UDP datagrams, with their recorded spacing");
    pCommand->add_option("FILE", pArgs->strFile, "the recording")->required();
    pCommand->add_option("--to", pArgs->strTo, "HOST:PORT to send to")->required();
    pCommand->add_option("--speed", pArgs->dSpeed, "2 plays twice as fast; 0 sends without waiting")
        ->capture_default_str();
    pCommand->add_option("--max-gap", pArgs->dMaxGap, "cut longer silences to this many seconds");
    pCommand->add_flag("-q,--quiet", pArgs->bQuiet, "no progress");
    pArgs->filter.AddTo(pCommand);
    pArgs->open.AddTo(pCommand);
    return {pCommand, [pArgs] {
                Recording rec(pArgs->strFile, pArgs->open.Options());
                ReplayOptions options;
                options.filter = pArgs->filter.Make(rec);
                options.dSpeed = pArgs->dSpeed;
                // A negative value, the default of -1 included, means no limit; 0 is a real limit
                // that removes all waiting.
                if (pArgs->dMaxGap >= 0) options.dMaxGapS = pArgs->dMaxGap;
                UdpSink sink(pArgs->strTo);
                SteadyPacer pacer;
                ReplayMeter meter(pArgs->bQuiet);
                const int64_t nSent = Replay(rec, options, sink, pacer, std::ref(meter));
                if (!pArgs->bQuiet)
                    std::cerr << nSent << " datagrams sent to " << pArgs->strTo << "\n";
                return 0;
            }};
}

}  // namespace drtool
