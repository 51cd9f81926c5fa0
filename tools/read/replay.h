// Replay: the stored payloads sent again as UDP datagrams, with their recorded spacing.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "read/recording.h"

namespace drtool {

// Where replayed datagrams go.
class DatagramSink {
  public:
    virtual ~DatagramSink() = default;
    // False when the bytes are more than one datagram can hold: nothing was sent.
    virtual bool Send(const std::string& strBytes) = 0;
};

// "HOST:PORT" with an IPv6 address in brackets ("[::1]:9000") into its two parts; false when it
// is not of that form.
bool SplitHostPort(const std::string& strHostPort, std::string& strHost, std::string& strPort);

// UDP to HOST:PORT ("127.0.0.1:9000", "localhost:9000", "[::1]:9000"). A destination of the
// wrong form or a port outside 1 to 65535 throws BadValue; a host that is not found, Error.
class UdpSink : public DatagramSink {
  public:
    explicit UdpSink(const std::string& strHostPort);
    ~UdpSink() override;
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;
    bool Send(const std::string& strBytes) override;

  private:
    int m_nSocket = -1;
    size_t m_nMaxBytes = 0;                // the largest UDP payload of the address family
    std::vector<unsigned char> m_vecAddr;  // the sockaddr to send to
};

// Waits until a point of the replay's schedule, measured from the first datagram.
class Pacer {
  public:
    virtual ~Pacer() = default;
    virtual void WaitUntil(std::chrono::nanoseconds offset) = 0;
};
// Its clock starts at its first wait, the first datagram's: the reading of the file before
// it must not eat into the schedule.
// A stop flag (set from a signal handler) ends a wait early.
class SteadyPacer : public Pacer {
  public:
    explicit SteadyPacer(const volatile std::sig_atomic_t* pStop = nullptr) : m_pStop(pStop) {}
    void WaitUntil(std::chrono::nanoseconds offset) override;

  private:
    const volatile std::sig_atomic_t* m_pStop;
    std::optional<std::chrono::steady_clock::time_point> m_start;
};

struct ReplayOptions {
    Filter filter;
    double dSpeed = 1.0;             // 2 plays twice as fast; 0 sends without waiting
    std::optional<double> dMaxGapS;  // longer silences of the recording are cut to this
    double dMaxWaitS = 60.0;         // no wait between two datagrams is longer than this
    // Once it is set (by a signal handler), no datagram more is sent: the replay ends with
    // what it has sent, bStopped in its result.
    const volatile std::sig_atomic_t* pStop = nullptr;
};
constexpr double kDefaultMaxWaitS = 60.0;
// The most --max-wait may be: a day.
constexpr double kLongestMaxWaitS = 86400.0;

struct ReplayProgress {
    int64_t nSent = 0, nSkipped = 0, nTotal = 0;
    int64_t nRecordedMs = 0, nTotalMs = 0;  // position in the recording and its length
    // Before a wait of a second or more: its length, the silence of the recording it stands
    // for, and whether the longest gap or the longest wait cut it. Zero after a datagram.
    double dWaitS = 0.0, dSilenceS = 0.0;
    bool bCut = false;
};
struct ReplayResult {
    int64_t nSent = 0;
    int64_t nSkipped = 0;   // rows larger than a datagram can hold
    size_t nLargest = 0;    // the largest of them, in bytes
    int64_t nMaybeCut = 0;  // sent from records of the full 1024 bytes: perhaps cut
    bool bStopped = false;  // ended by the stop flag before the last datagram
};
// Sends the host's message of every wanted message (Message::HostLength: the stored bytes
// less the 32 the recorder keeps behind it; a full record of 1024 whole, counted as perhaps
// cut) as one datagram, in capture order: datagram k
// leaves at the first one's time + (t_k - t_0) / speed, never earlier (a clock set back
// counts as no gap; the longest gap and the longest wait shorten the silences they cut). A row
// too large for a datagram is skipped and counted. Options out of range throw BadValue.
ReplayResult Replay(Recording& rec, const ReplayOptions& options, DatagramSink& sink, Pacer& pacer,
                    const std::function<void(const ReplayProgress&)>& fnProgress);

}  // namespace drtool
