// Replay of a recording as UDP datagrams.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "recording.h"

namespace drtool {

UdpSink::UdpSink(const std::string& strHostPort) {
    // HOST:PORT, with an IPv6 address between brackets.
    std::string strHost, strPort;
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
        const int nErr = errno;
        freeaddrinfo(pResult);
        throw Error(std::string("cannot make a UDP socket: ") + std::strerror(nErr));
    }
    const auto* pAddr = reinterpret_cast<const unsigned char*>(pResult->ai_addr);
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
            if (options.dMaxGapS) dGapMs = std::min(dGapMs, *options.dMaxGapS * 1000.0);
            if (options.dSpeed > 0) dOffsetMs += dGapMs / options.dSpeed;
        }
        nPrevAt = msg.At();
        pacer.WaitUntil(std::chrono::nanoseconds(std::llround(dOffsetMs * 1e6)));
        sink.Send(msg.strPayload);
        ++progress.nSent;
        progress.nRecordedMs = nFirstAt ? msg.At() - *nFirstAt : 0;
        if (fnProgress) fnProgress(progress);
    });
    return progress.nSent;
}

}  // namespace drtool
