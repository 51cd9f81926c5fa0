// Replay of a recording as UDP datagrams.
#include "read/replay.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace drtool {

bool SplitHostPort(const std::string& strHostPort, std::string& strHost, std::string& strPort) {
    strHost.clear();
    strPort.clear();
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
    return !strHost.empty() && !strPort.empty();
}

UdpSink::UdpSink(const std::string& strHostPort) {
    std::string strHost, strPort;
    if (!SplitHostPort(strHostPort, strHost, strPort)) {
        throw BadValue("bad destination '" + strHostPort + "': HOST:PORT, e.g. 127.0.0.1:9000");
    }
    int64_t nPort = 0;
    if (strPort.find_first_not_of("0123456789") != std::string::npos ||
        !ParseInt64(strPort, nPort) || nPort < 1 || nPort > 65535) {
        throw BadValue("port '" + strPort + "' of '" + strHostPort + "' out of range: 1 to 65535");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* pResult = nullptr;
    if (const int nRet = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pResult);
        nRet != 0) {
        throw Error("destination '" + strHostPort + "': " + gai_strerror(nRet));
    }
    m_nSocket = socket(pResult->ai_family, pResult->ai_socktype, pResult->ai_protocol);
    if (m_nSocket < 0) {
        const int nErr = errno;
        freeaddrinfo(pResult);
        throw Error(std::string("cannot make a UDP socket: ") + std::strerror(nErr));
    }
    // 65535 less the IP header (IPv4 only) and the UDP header.
    m_nMaxBytes = pResult->ai_family == AF_INET6 ? 65527 : 65507;
    const auto* pAddr = reinterpret_cast<const unsigned char*>(pResult->ai_addr);
    m_vecAddr.assign(pAddr, pAddr + pResult->ai_addrlen);
    freeaddrinfo(pResult);
}

UdpSink::~UdpSink() {
    if (m_nSocket >= 0) close(m_nSocket);
}

bool UdpSink::Send(const std::string& strBytes) {
    if (strBytes.size() > m_nMaxBytes) return false;
    // Not connected: a receiver that is not listening yet does not end the replay.
    const ssize_t nSent = sendto(m_nSocket, strBytes.data(), strBytes.size(), 0,
                                 reinterpret_cast<const sockaddr*>(m_vecAddr.data()),
                                 static_cast<socklen_t>(m_vecAddr.size()));
    if (nSent < 0 && errno == EMSGSIZE) return false;  // a smaller limit on the way
    if (nSent < 0) throw Error(std::string("sending a datagram failed: ") + std::strerror(errno));
    return true;
}

void SteadyPacer::WaitUntil(std::chrono::nanoseconds offset) {
    if (!m_start) m_start = std::chrono::steady_clock::now();
    const auto due = *m_start + offset;
    // In slices, so that a stop ends a long wait at once.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (m_pStop != nullptr && *m_pStop == 0 && std::chrono::steady_clock::now() + kSlice < due)
        std::this_thread::sleep_for(kSlice);
    if (m_pStop == nullptr || *m_pStop == 0) std::this_thread::sleep_until(due);
}

namespace {

// Ends the reading of the rows when the stop flag is set.
struct Stopped {};

// A datagram's time in the replay, held at about 95 years: waits that each --max-wait cuts still
// add up past what nanoseconds in int64, and the steady clock's time plus them, can count.
std::chrono::nanoseconds OffsetNs(double dOffsetS) {
    constexpr double kLongestNs = 3e18;
    return std::chrono::nanoseconds(
        static_cast<int64_t>(std::min(std::ceil(dOffsetS * 1e9), kLongestNs)));
}

// b - a, held at the ends of int64 rather than overflowing: stamps of a damaged file may lie at
// the extremes.
int64_t Elapsed(int64_t nFrom, int64_t nTo) {
    int64_t n = 0;
    if (__builtin_sub_overflow(nTo, nFrom, &n)) {
        return nTo > nFrom ? std::numeric_limits<int64_t>::max()
                           : std::numeric_limits<int64_t>::min();
    }
    return n;
}

}  // namespace

ReplayResult Replay(Recording& rec, const ReplayOptions& options, DatagramSink& sink, Pacer& pacer,
                    const std::function<void(const ReplayProgress&)>& fnProgress) {
    if (!(options.dSpeed >= 0) || !std::isfinite(options.dSpeed)) {
        throw BadValue("the speed must be 0 (no waiting) or more");
    }
    if (options.dMaxGapS && !(*options.dMaxGapS >= 0)) {
        throw BadValue("the longest gap must be 0 or more");
    }
    if (!(options.dMaxWaitS >= 0)) throw BadValue("the longest wait must be 0 or more");
    // First how many and how long, for the progress; without payloads that is a light read.
    ReplayProgress progress;
    std::optional<int64_t> nFirstAt;
    int64_t nLastAt = 0;
    rec.ForEach(
        options.filter,
        [&](const Message& msg) {
            ++progress.nTotal;
            if (!nFirstAt) nFirstAt = msg.At();
            nLastAt = msg.At();
        },
        false);
    progress.nTotalMs = nFirstAt ? Elapsed(*nFirstAt, nLastAt) : 0;

    ReplayResult result;
    double dOffsetS = 0.0;  // when the next datagram is due, after the first one
    std::optional<int64_t> nPrevAt;
    auto stopped = [&options] { return options.pStop != nullptr && *options.pStop != 0; };
    try {
        rec.ForEach(options.filter, [&](const Message& msg) {
            if (stopped()) throw Stopped{};
            if (nPrevAt && options.dSpeed > 0) {
                // In doubles: stamps of a damaged file may lie centuries apart.
                const double dSilenceS =
                    std::max(0.0, static_cast<double>(msg.At()) - static_cast<double>(*nPrevAt)) /
                    1000.0;
                double dGapS = dSilenceS;
                if (options.dMaxGapS) dGapS = std::min(dGapS, *options.dMaxGapS);
                const double dWaitS = std::min(dGapS / options.dSpeed, options.dMaxWaitS);
                dOffsetS += dWaitS;
                if (dWaitS >= 1.0 && fnProgress) {
                    progress.dWaitS = dWaitS;
                    progress.dSilenceS = dSilenceS;
                    progress.bCut = dWaitS < dSilenceS / options.dSpeed;
                    fnProgress(progress);
                    progress.dWaitS = progress.dSilenceS = 0.0;
                    progress.bCut = false;
                }
            }
            nPrevAt = msg.At();
            // Rounded up, so that no datagram leaves before its time.
            pacer.WaitUntil(OffsetNs(dOffsetS));
            if (stopped()) throw Stopped{};
            // Exactly the bytes the host handed over, not the 32 the recorder kept behind them.
            if (sink.Send(msg.strPayload.substr(0, msg.HostLength()))) {
                ++progress.nSent;
                if (msg.MaybeCut()) ++result.nMaybeCut;
            } else {
                ++progress.nSkipped;
                result.nLargest = std::max(result.nLargest, msg.HostLength());
            }
            progress.nRecordedMs = nFirstAt ? Elapsed(*nFirstAt, msg.At()) : 0;
            if (fnProgress) fnProgress(progress);
        });
    } catch (const Stopped&) {
        result.bStopped = true;
    }
    result.nSent = progress.nSent;
    result.nSkipped = progress.nSkipped;
    return result;
}

}  // namespace drtool
