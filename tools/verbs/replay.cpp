// Replay of a recording as UDP datagrams.
#include "verbs/replay.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>

namespace drtool {

// Splits the destination, checks the port, then resolves the host and opens a socket of the family
// it resolved to. Form and port are checked before any name lookup, so a mistyped argument fails
// at once with UsageError, while a failed lookup or socket gives Error.
UdpSink::UdpSink(const std::string& strHostPort) {
    // HOST:PORT, with an IPv6 address between brackets.
    std::string strHost, strPort;
    if (!strHostPort.empty() && strHostPort[0] == '[') {
        const size_t nClose = strHostPort.find(']');
        // The bracket must be followed at once by a colon: "[::1]9000" leaves host and port empty
        // and is refused below. When the bracket is the last character, nClose + 1 equals the
        // size, which compare accepts, and the comparison simply fails.
        if (nClose != std::string::npos && strHostPort.compare(nClose + 1, 1, ":") == 0) {
            strHost = strHostPort.substr(1, nClose - 1);
            strPort = strHostPort.substr(nClose + 2);
        }
    } else if (const size_t nColon = strHostPort.rfind(':'); nColon != std::string::npos) {
        strHost = strHostPort.substr(0, nColon);
        strPort = strHostPort.substr(nColon + 1);
    }
    // Catches every malformed shape in one place: no colon, ":9000", "localhost:" and "[::1]:",
    // whose port substr returns empty.
    if (strHost.empty() || strPort.empty()) {
        throw UsageError("bad destination '" + strHostPort + "': HOST:PORT, e.g. 127.0.0.1:9000");
    }
    int64_t nPort = 0;
    // The digit test comes first, so signs and spaces are refused whatever ParseInt64 makes of
    // them. nPort is compared only after a successful parse.
    if (strPort.find_first_not_of("0123456789") != std::string::npos ||
        !ParseInt64(strPort, nPort) || nPort < 1 || nPort > 65535) {
        throw UsageError("port '" + strPort + "' of '" + strHostPort +
                         "' out of range: 1 to 65535");
    }
    addrinfo hints{};
    // Either address family will do; the host given decides between IPv4 and IPv6.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* pResult = nullptr;
    if (const int nRet = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pResult);
        nRet != 0) {
        throw Error("destination '" + strHostPort + "': " + gai_strerror(nRet));
    }
    // Only the first address of the result list is used; the others are not tried.
    m_nSocket = socket(pResult->ai_family, pResult->ai_socktype, pResult->ai_protocol);
    if (m_nSocket < 0) {
        // errno is saved first, since freeaddrinfo may change it before the message is built.
        const int nErr = errno;
        freeaddrinfo(pResult);
        throw Error(std::string("cannot make a UDP socket: ") + std::strerror(nErr));
    }
    // 65535 less the IP header (IPv4 only) and the UDP header.
    m_nMaxBytes = pResult->ai_family == AF_INET6 ? 65527 : 65507;
    // The address is copied byte for byte, at its own length, because the result list that holds
    // it is freed here while Send needs it for every datagram.
    const auto* pAddr = reinterpret_cast<const unsigned char*>(pResult->ai_addr);
    m_vecAddr.assign(pAddr, pAddr + pResult->ai_addrlen);
    freeaddrinfo(pResult);
}

UdpSink::~UdpSink() {
    if (m_nSocket >= 0) close(m_nSocket);
}

bool UdpSink::Send(const std::string& strBytes) {
    // A payload of exactly the limit still goes out: over IPv4, 65507 bytes are sent and 65508 are
    // refused without a system call.
    if (strBytes.size() > m_nMaxBytes) return false;
    // Not connected: a receiver that is not listening yet does not end the replay.
    const ssize_t nSent = sendto(m_nSocket, strBytes.data(), strBytes.size(), 0,
                                 reinterpret_cast<const sockaddr*>(m_vecAddr.data()),
                                 static_cast<socklen_t>(m_vecAddr.size()));
    if (nSent < 0 && errno == EMSGSIZE) return false;  // a smaller limit on the way
    // Any other failure ends the replay: Replay catches only Stopped, so this Error passes through
    // it to the caller.
    if (nSent < 0) throw Error(std::string("sending a datagram failed: ") + std::strerror(errno));
    return true;
}

// Offsets count from one fixed start, not from the previous wait, so the time spent sending does
// not add up to a drift. A due time already past returns at once.
void SteadyPacer::WaitUntil(std::chrono::nanoseconds offset) {
    if (!m_start) m_start = std::chrono::steady_clock::now();
    const auto due = *m_start + offset;
    // In slices, so that a stop ends a long wait at once.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    // Sleeps whole slices while more than one remains, then leaves the rest to sleep_until: 120 ms
    // become 50, 50 and a last 20. Without a flag the loop is skipped and one sleep covers it all.
    // A return may therefore come before the due time, and the caller has to look at the flag
    // again.
    while (m_pStop != nullptr && *m_pStop == 0 && std::chrono::steady_clock::now() + kSlice < due)
        std::this_thread::sleep_for(kSlice);
    if (m_pStop == nullptr || *m_pStop == 0) std::this_thread::sleep_until(due);
}

namespace {

// b - a, held at the ends of int64 rather than overflowing: stamps of a damaged file may lie at
// the extremes.
// Ends the reading of the rows when the stop flag is set.
struct Stopped {};

// The type a signal handler may write; volatile makes the polling loops read it afresh each time.
volatile std::sig_atomic_t g_nInterrupted = 0;
extern "C" void OnInterrupt(int) {
    g_nInterrupted = 1;
}

int64_t Elapsed(int64_t nFrom, int64_t nTo) {
    int64_t n = 0;
    // The difference can only overflow when the two stamps have opposite signs, so comparing them
    // tells which end to hold at.
    if (__builtin_sub_overflow(nTo, nFrom, &n)) {
        return nTo > nFrom ? std::numeric_limits<int64_t>::max()
                           : std::numeric_limits<int64_t>::min();
    }
    return n;
}

}  // namespace

// Reads the recording twice with the same filter, first to count and then to send. The schedule is
// a running sum of the shortened gaps, so a silence that is cut moves everything after it forward
// too.
ReplayResult Replay(Recording& rec, const ReplayOptions& options, DatagramSink& sink, Pacer& pacer,
                    const std::function<void(const ReplayProgress&)>& fnProgress) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused as well. The two checks below do the same.
    if (!(options.dSpeed >= 0) || !std::isfinite(options.dSpeed)) {
        throw UsageError("--speed must be 0 (no waiting) or more");
    }
    if (options.dMaxGapS && !(*options.dMaxGapS >= 0)) {
        throw UsageError("--max-gap must be 0 or more");
    }
    if (!(options.dMaxWaitS >= 0)) throw UsageError("--max-wait must be 0 or more");
    // First how many and how long, for the progress; without payloads that is a light read.
    ReplayProgress progress;
    // Optional rather than zero, as zero could be a real stamp. nLastAt is the stamp read last,
    // not the largest.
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
            // The first datagram has no gap and leaves at offset 0. At speed 0 the offset stays 0
            // throughout, and the division by the speed is never reached.
            if (nPrevAt && options.dSpeed > 0) {
                // In doubles: stamps of a damaged file may lie centuries apart.
                const double dSilenceS =
                    std::max(0.0, static_cast<double>(msg.At()) - static_cast<double>(*nPrevAt)) /
                    1000.0;
                // --max-gap counts seconds of the recording and applies before the speed;
                // --max-wait counts seconds of the replay and applies after it. A silence of 10 s
                // with a gap limit of 4 at speed 2 waits 2 s, and bCut is set because uncut it
                // would be 5 s.
                double dGapS = dSilenceS;
                if (options.dMaxGapS) dGapS = std::min(dGapS, *options.dMaxGapS);
                const double dWaitS = std::min(dGapS / options.dSpeed, options.dMaxWaitS);
                dOffsetS += dWaitS;
                if (dWaitS >= 1.0 && fnProgress) {
                    progress.dWaitS = dWaitS;
                    progress.dSilenceS = dSilenceS;
                    progress.bCut = dWaitS < dSilenceS / options.dSpeed;
                    fnProgress(progress);
                    // Cleared at once, since the same struct is reported again after the send and
                    // ReplayMeter takes a dWaitS above zero for a wait.
                    progress.dWaitS = progress.dSilenceS = 0.0;
                    progress.bCut = false;
                }
            }
            // Follows the stamps even when they go back: 10 s, 5 s, 12 s give gaps of 0 and 7 s.
            // Rows that turn out too large still take their place in the schedule.
            nPrevAt = msg.At();
            // Rounded up, so that no datagram leaves before its time.
            pacer.WaitUntil(
                std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(dOffsetS * 1e9))));
            // The wait may have ended early because of the flag; without this second look one more
            // datagram would leave ahead of its time.
            if (stopped()) throw Stopped{};
            // Exactly the bytes the host handed over, not the 32 the recorder kept behind them.
            if (sink.Send(msg.strPayload.substr(0, msg.HostLength()))) {
                ++progress.nSent;
                if (msg.MaybeCut()) ++result.nMaybeCut;
            } else {
                ++progress.nSkipped;
                // Works on the length the sink refused, so the final message can name the largest.
                result.nLargest = std::max(result.nLargest, msg.HostLength());
            }
            progress.nRecordedMs = nFirstAt ? Elapsed(*nFirstAt, msg.At()) : 0;
            if (fnProgress) fnProgress(progress);
        });
    } catch (const Stopped&) {
        // A stop is a normal end, not an error: the counts gathered so far go into the result
        // below.
        result.bStopped = true;
    }
    result.nSent = progress.nSent;
    result.nSkipped = progress.nSkipped;
    return result;
}

namespace {

// Progress on standard error: one line kept up to date on a terminal, every tenth otherwise.
class ReplayMeter {
  public:
    explicit ReplayMeter(bool bQuiet) : m_bQuiet(bQuiet), m_bTerminal(isatty(STDERR_FILENO) != 0) {}
    void operator()(const ReplayProgress& p) {
        // The test for zero also protects the division by nTotal below.
        if (m_bQuiet || p.nTotal == 0) return;
        if (p.dWaitS > 0) {
            // A long wait gets a line of its own, so that it is never taken for a hang.
            std::fprintf(stderr, "%swaiting %.1f s before datagram %lld", m_bTerminal ? "\r" : "",
                         p.dWaitS, static_cast<long long>(p.nSent + p.nSkipped + 1));
            if (p.bCut) {
                // The silence is capped at 9e12 seconds, so that its milliseconds still fit into
                // int64 when the stamps lie at the extremes.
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
        // Whole tenths, rounded down: 7 of 20 gives 3.
        const int nTenth = static_cast<int>(nDone * 10 / p.nTotal);
        // A terminal is redrawn at most every 100 ms, other output gets a line only when the tenth
        // changes. The last datagram is always shown, so the count ends complete.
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
        // Remembered for MidLine, so that a message after an interrupt starts on a line of its
        // own.
        m_bOpenLine = m_bTerminal && !bLast;
    }
    // A progress line is on the terminal without its line break.
    bool MidLine() const { return m_bOpenLine; }

  private:
    bool m_bQuiet, m_bTerminal;
    std::chrono::steady_clock::time_point m_last{};
    // No real tenth is -1, so the first report is always printed when the output is not a
    // terminal.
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
    // Shared with the lambda given to Runs, which keeps the values alive after this function has
    // returned.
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
        // Made before the signal handler is installed: a bad destination throws here with nothing
        // to restore.
        UdpSink sink(pArgs->strTo);
        // Ctrl-C ends the replay after the datagram in flight, with its count.
        g_nInterrupted = 0;
        struct sigaction onInt {
        }, previous{};
        onInt.sa_handler = OnInterrupt;
        sigemptyset(&onInt.sa_mask);
        // The flag is cleared before this, so an interrupt from here on is not lost. The earlier
        // handling is kept in previous and put back on both ways out.
        sigaction(SIGINT, &onInt, &previous);
        options.pStop = &g_nInterrupted;
        // Watches the same flag as Replay: the pacer cuts the wait short, Replay then ends the
        // reading.
        SteadyPacer pacer(&g_nInterrupted);
        ReplayMeter meter(pArgs->bQuiet);
        ReplayResult result;
        try {
            // Passed by reference because MidLine is asked of this meter afterwards; a copy would
            // keep the line state to itself.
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
            // The shell's convention for a process ended by SIGINT: 128 plus signal number 2.
            return 130;
        }
        // Both counts are zero only when no row passed the filter. If every row was too large, the
        // plain count of 0 below is given instead, after the note on skipped rows.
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
