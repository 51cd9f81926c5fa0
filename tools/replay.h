// drtool replay: the stored payloads sent again as UDP datagrams, with their recorded spacing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace drtool {

// Where replayed datagrams go.
class DatagramSink {
  public:
    virtual ~DatagramSink() = default;
    virtual void Send(const std::string& strBytes) = 0;
};

// UDP to HOST:PORT ("127.0.0.1:9000", "localhost:9000", "[::1]:9000").
class UdpSink : public DatagramSink {
  public:
    explicit UdpSink(const std::string& strHostPort);
    ~UdpSink() override;
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;
    void Send(const std::string& strBytes) override;

  private:
    int m_nSocket = -1;
    std::vector<unsigned char> m_vecAddr;  // the sockaddr to send to
};

// Waits until a point of the replay's schedule, measured from the replay's start.
class Pacer {
  public:
    virtual ~Pacer() = default;
    virtual void WaitUntil(std::chrono::nanoseconds offset) = 0;
};
class SteadyPacer : public Pacer {
  public:
    SteadyPacer();
    void WaitUntil(std::chrono::nanoseconds offset) override;

  private:
    std::chrono::steady_clock::time_point m_start;
};

struct ReplayOptions {
    Filter filter;
    double dSpeed = 1.0;             // 2 plays twice as fast; 0 sends without waiting
    std::optional<double> dMaxGapS;  // longer silences of the recording are cut to this
};
struct ReplayProgress {
    int64_t nSent = 0, nTotal = 0;
    int64_t nRecordedMs = 0, nTotalMs = 0;  // position in the recording and its length
};
// Sends the payload of every wanted message as one datagram, in capture order, each after the
// recorded gap to the one before divided by the speed (a clock set back counts as no gap).
// Returns the number of datagrams sent.
int64_t Replay(Recording& rec, const ReplayOptions& options, DatagramSink& sink, Pacer& pacer,
               const std::function<void(const ReplayProgress&)>& fnProgress);

Verb AddReplayVerb(CLI::App& app);

}  // namespace drtool
