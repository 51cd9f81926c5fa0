#include "verbs/replay.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "read/replay.h"

namespace drtool {

namespace {

volatile std::sig_atomic_t g_nInterrupted = 0;
extern "C" void OnInterrupt(int) {
    g_nInterrupted = 1;
}

// Progress on standard error: one line kept up to date on a terminal, every tenth otherwise.
class ReplayMeter {
  public:
    explicit ReplayMeter(bool bQuiet) : m_bQuiet(bQuiet), m_bTerminal(isatty(STDERR_FILENO) != 0) {}
    void operator()(const ReplayProgress& p) {
        if (m_bQuiet || p.nTotal == 0) return;
        if (p.dWaitS > 0) {
            // A long wait gets a line of its own, so that it is never taken for a hang.
            std::fprintf(stderr, "%swaiting %.1f s before datagram %lld", m_bTerminal ? "\r" : "",
                         p.dWaitS, static_cast<long long>(p.nSent + p.nSkipped + 1));
            if (p.bCut) {
                std::fprintf(
                    stderr,
                    " (a silence of %s in the recording, cut by --max-gap or "
                    "--max-wait)",
                    FormatDuration(static_cast<int64_t>(std::min(p.dSilenceS, 9e15 / 1000) * 1000))
                        .c_str());
            }
            std::fprintf(stderr, "\n");
            m_bOpenLine = false;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const int64_t nDone = p.nSent + p.nSkipped;
        const bool bLast = nDone == p.nTotal;
        const int nTenth = static_cast<int>(nDone * 10 / p.nTotal);
        if (m_bTerminal ? !bLast && now - m_last < std::chrono::milliseconds(100)
                        : !bLast && nTenth == m_nTenth) {
            return;
        }
        m_last = now;
        m_nTenth = nTenth;
        std::fprintf(stderr, "%s%lld/%lld datagrams, %s of %s recorded%s", m_bTerminal ? "\r" : "",
                     static_cast<long long>(nDone), static_cast<long long>(p.nTotal),
                     FormatDuration(p.nRecordedMs).c_str(), FormatDuration(p.nTotalMs).c_str(),
                     m_bTerminal && !bLast ? "" : "\n");
        m_bOpenLine = m_bTerminal && !bLast;
    }
    // A progress line is on the terminal without its line break.
    bool MidLine() const { return m_bOpenLine; }

  private:
    bool m_bQuiet, m_bTerminal;
    std::chrono::steady_clock::time_point m_last{};
    int m_nTenth = -1;
    bool m_bOpenLine = false;
};

}  // namespace

void AddReplayVerb(Program& program) {
    struct Args {
        std::string strFile, strTo;
        double dSpeed = 1.0;
        std::optional<double> dMaxGap;
        double dMaxWait = kDefaultMaxWaitS;
        bool bQuiet = false;
        FilterArgs filter;
        OpenArgs open;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd =
        program.Add("replay", "send the payloads as UDP datagrams, with their recorded spacing");
    cmd.Option("FILE", pArgs->strFile, "the recording").Required();
    cmd.Option("--to", pArgs->strTo, "HOST:PORT to send to").Required();
    cmd.Option("--speed", pArgs->dSpeed, "2 plays twice as fast; 0 sends without waiting")
        .ShowDefault()
        .NonNegative();
    cmd.Option("--max-gap", pArgs->dMaxGap,
               "cut silences of the recording longer than this many seconds to it")
        .NonNegative();
    cmd.Option("--max-wait", pArgs->dMaxWait,
               "the longest wait between two datagrams, in seconds of the replay; longer "
               "waits (a damaged stamp, a long pause at a high speed) are cut to it")
        .ShowDefault()
        .NonNegative();
    cmd.Flag("-q,--quiet", pArgs->bQuiet, "no progress");
    pArgs->filter.AddTo(cmd);
    pArgs->open.AddTo(cmd);
    cmd.Examples({"drtool replay rec.db --to 127.0.0.1:9000 --kinds udp-in,udp-view",
                  "drtool replay rec.db --to 127.0.0.1:9000 --speed 4 --max-gap 2 --from +60"});
    cmd.Runs([pArgs] {
        Recording rec(pArgs->strFile, pArgs->open.Options());
        ReplayOptions options;
        options.filter = pArgs->filter.Make(rec);
        options.dSpeed = pArgs->dSpeed;
        options.dMaxGapS = pArgs->dMaxGap;
        options.dMaxWaitS = pArgs->dMaxWait;
        UdpSink sink(pArgs->strTo);
        // Ctrl-C ends the replay after the datagram in flight, with its count.
        g_nInterrupted = 0;
        struct sigaction onInt {
        }, previous{};
        onInt.sa_handler = OnInterrupt;
        sigemptyset(&onInt.sa_mask);
        sigaction(SIGINT, &onInt, &previous);
        options.pStop = &g_nInterrupted;
        SteadyPacer pacer(&g_nInterrupted);
        ReplayMeter meter(pArgs->bQuiet);
        ReplayResult result;
        try {
            // The library's own checks, named by the options that set them.
            if (!(options.dSpeed >= 0) || !std::isfinite(options.dSpeed)) {
                throw UsageError("--speed must be 0 (no waiting) or more");
            }
            if (options.dMaxGapS && !(*options.dMaxGapS >= 0)) {
                throw UsageError("--max-gap must be 0 or more");
            }
            if (!(options.dMaxWaitS >= 0)) throw UsageError("--max-wait must be 0 or more");
            result = Replay(rec, options, sink, pacer, std::ref(meter));
        } catch (...) {
            sigaction(SIGINT, &previous, nullptr);
            throw;
        }
        sigaction(SIGINT, &previous, nullptr);
        if (result.nSkipped > 0) {
            std::cerr << "drtool: " << result.nSkipped << (result.nSkipped == 1 ? " row" : " rows")
                      << " skipped: larger than a datagram can hold (the largest "
                      << result.nLargest << " bytes)\n";
        }
        if (result.nMaybeCut > 0) {
            std::cerr << "drtool: " << result.nMaybeCut
                      << (result.nMaybeCut == 1 ? " datagram was" : " datagrams were")
                      << " stored at the full 1024 bytes and sent whole: the host's message may "
                         "have been longer and cut by the recorder\n";
        }
        if (result.bStopped) {
            // Said even with -q: what went out before the stop is what the receiver got.
            std::cerr << (meter.MidLine() ? "\n" : "") << result.nSent << " datagrams sent to "
                      << pArgs->strTo << ", stopped by an interrupt\n";
            return 130;
        }
        if (result.nSent == 0 && result.nSkipped == 0) {
            // Said even with -q: an empty replay is never silent.
            std::cerr << "drtool: 0 datagrams sent to " << pArgs->strTo << ": "
                      << WhyNothing(rec, options.filter) << "\n";
        } else if (!pArgs->bQuiet) {
            std::cerr << result.nSent << " datagrams sent to " << pArgs->strTo << "\n";
        }
        return 0;
    });
}

}  // namespace drtool
