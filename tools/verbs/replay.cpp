/*
 * Sends the payloads of a recording as UDP datagrams. RunReplay opens the recording, parses the
 * addresses, settles the filter and checks the numbers, then takes one of two paths: a plain
 * Replay to a single sink with a progress meter, or RunConsoleReplay, where a Player is steered by
 * keys, a control port, a loop or a paused start, or sends kinds to different addresses. The order
 * matters, as a bookmark rewrites --from before the filter is made and the addresses may narrow
 * that filter. Signal handlers only set global flags, which the sending loops are given to poll.
 */
#include "verbs/replay.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include "read/bookmarks.h"
#include "read/debrief.h"
#include "read/replay.h"

namespace drtool {

namespace {

// Set by the handler and read through pointers by the plain replay and its pacer. A volatile
// sig_atomic_t is a type that a signal handler may portably write.
volatile std::sig_atomic_t g_nInterrupted = 0;
extern "C" void OnInterrupt(int) {
    g_nInterrupted = 1;
}

// Progress on standard error: one line kept up to date on a terminal, every tenth otherwise.
class ReplayMeter {
  public:
    explicit ReplayMeter(bool bQuiet) : m_bQuiet(bQuiet), m_bTerminal(isatty(STDERR_FILENO) != 0) {}
    // Called with the progress so far. What it remembers between calls decides whether the next
    // line is printed, so one object must serve the whole replay.
    void operator()(const ReplayProgress& p) {
        // The total is a divisor further down, so an empty replay has to leave here.
        if (m_bQuiet || p.nTotal == 0) return;
        if (p.dWaitS > 0) {
            // A long wait gets a line of its own, so that it is never taken for a hang.
            std::fprintf(stderr, "%swaiting %.1f s before datagram %lld", m_bTerminal ? "\r" : "",
                         p.dWaitS, static_cast<long long>(p.nSent + p.nSkipped + 1));
            if (p.bCut) {
                // The cap keeps the silence at 9e15 ms after the multiplication, which fits an
                // int64_t; converting a double beyond that type's range would be undefined.
                std::fprintf(
                    stderr,
                    " (a silence of %s in the recording, cut by --max-gap or "
                    "--max-wait)",
                    FormatDuration(static_cast<int64_t>(std::min(p.dSilenceS, 9e15 / 1000) * 1000))
                        .c_str());
            }
            std::fprintf(stderr, "\n");
            // The line break just printed has ended any progress line, so a later message needs no
            // break of its own.
            m_bOpenLine = false;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const int64_t nDone = p.nSent + p.nSkipped;
        const bool bLast = nDone == p.nTotal;
        // Whole tenths done: 37 of 200 gives 370 / 200 = 1, and the next line off a terminal comes
        // at 40, where it becomes 2.
        const int nTenth = static_cast<int>(nDone * 10 / p.nTotal);
        // A terminal is redrawn at most every 100 ms, and a log gets a line only when the tenth
        // changes. The last datagram passes in both cases, so the final count is shown.
        if (m_bTerminal ? !bLast && now - m_last < std::chrono::milliseconds(100)
                        : !bLast && nTenth == m_nTenth) {
            return;
        }
        m_last = now;
        m_nTenth = nTenth;
        // On a terminal the carriage return writes over the previous line, and only the last one
        // gets a line break; elsewhere each line is ended.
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
    // No tenth is -1, so the first call off a terminal prints.
    int m_nTenth = -1;
    bool m_bOpenLine = false;
};

// The rows too large for a datagram, and the datagrams perhaps cut by the recorder: said at
// the end of every replay that had any.
void SayWhatWasCut(int64_t nSkipped, size_t nLargest, int64_t nMaybeCut) {
    if (nSkipped > 0) {
        std::cerr << "drtool: " << nSkipped << (nSkipped == 1 ? " row" : " rows")
                  << " skipped: larger than a datagram can hold (the largest " << nLargest
                  << " bytes)\n";
    }
    if (nMaybeCut > 0) {
        std::cerr << "drtool: " << nMaybeCut
                  << (nMaybeCut == 1 ? " datagram was" : " datagrams were")
                  << " stored at the full 1024 bytes and sent whole: the host's message may "
                     "have been longer and cut by the recorder\n";
    }
}

// --to: "HOST:PORT" for the kinds without an address of their own, "KIND=HOST:PORT" for one.
struct Routes {
    std::optional<std::string> strRest;
    // Indexed by kind code minus 1, so the codes must stay within 1 to 5; a sixth kind needs a
    // longer array here and in RunConsoleReplay.
    std::array<std::optional<std::string>, 5> arrKinds;

    // Sorts each --to by whether it has an equals sign, and refuses a second address for the same
    // kind or a second plain one instead of letting the later win.
    explicit Routes(const std::vector<std::string>& vecTo) {
        for (const std::string& str : vecTo) {
            const size_t nEquals = str.find('=');
            if (nEquals == std::string::npos) {
                if (strRest) {
                    throw UsageError("--to " + str +
                                     ": one address for the kinds without one of "
                                     "their own; KIND=HOST:PORT sends a kind elsewhere");
                }
                strRest = str;
                continue;
            }
            // The name is turned into a code before it is used as an index, so aliases of one kind
            // share a slot and a repeat under another alias is still noticed.
            const int nKind = KindFromText(str.substr(0, nEquals));
            auto& strTo = arrKinds[static_cast<size_t>(nKind - 1)];
            if (strTo) {
                throw UsageError("--to " + str + ": " + Kind(nKind).szName +
                                 " has an address already");
            }
            strTo = str.substr(nEquals + 1);
        }
    }
    // True sends RunReplay to the console path, because the plain path has one sink for
    // everything.
    bool ByKind() const {
        return std::any_of(arrKinds.begin(), arrKinds.end(),
                           [](const auto& str) { return str.has_value(); });
    }
    // "127.0.0.1:9000", or "udp-in to 127.0.0.1:9001, the rest to 127.0.0.1:9000".
    std::string Describe() const {
        std::string str;
        for (const KindInfo& kind : Kinds()) {
            if (const auto& strTo = arrKinds[static_cast<size_t>(kind.nCode - 1)]) {
                str += (str.empty() ? "" : ", ") + std::string(kind.szName) + " to " + *strTo;
            }
        }
        // With no kind listed before it, the plain address stands alone, without "the rest to".
        if (strRest) str += str.empty() ? *strRest : ", the rest to " + *strRest;
        return str;
    }
    // Without a plain address, only the kinds that have one of their own are replayed; false
    // when none of the kinds chosen has one.
    bool Narrow(Filter& filter) const {
        // The plain address takes whatever has no address of its own, so the filter can stay as it
        // is.
        if (strRest) return true;
        std::set<int> setKinds;
        for (const KindInfo& kind : Kinds()) {
            // An empty filter set means every kind. With kinds 1 and 2 chosen and addresses for 2
            // and 3, only 2 remains.
            if (arrKinds[static_cast<size_t>(kind.nCode - 1)] &&
                (filter.setKinds.empty() || filter.setKinds.count(kind.nCode) != 0)) {
                setKinds.insert(kind.nCode);
            }
        }
        // This is assigned even when nothing remains, and an empty set would then read as every
        // kind. The caller must therefore stop on false and not use the filter.
        filter.setKinds = setKinds;
        return !setKinds.empty();
    }
};

// The signals that end a console, so that the terminal is given back as it was found: the first
// one's number, for the exit status.
volatile std::sig_atomic_t g_nSignal = 0;
// Keeps the first signal; a second one while the console is closing does not change the exit
// status.
extern "C" void OnSignal(int nSignal) {
    if (g_nSignal == 0) g_nSignal = nSignal;
}
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Handlers in place for as long as this lives, the earlier ones back after.
class SignalsCaught {
  public:
    SignalsCaught() {
        // Cleared before the handlers go in, so a signal from an earlier use cannot stop this run
        // at once.
        g_nSignal = 0;
        // The braces zero sa_flags, so SA_RESTART is off: a blocking read or poll hit by a signal
        // returns with EINTR instead of carrying on.
        struct sigaction on {};
        on.sa_handler = OnSignal;
        sigemptyset(&on.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            // Each earlier action is saved at the same index as its signal, which is how the
            // destructor pairs them again.
            sigaction(kEndingSignals[i], &on, &m_arrPrevious[i]);
        }
    }
    ~SignalsCaught() {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            sigaction(kEndingSignals[i], &m_arrPrevious[i], nullptr);
        }
    }
    // A copy would put the earlier handlers back a second time, and possibly too soon.
    SignalsCaught(const SignalsCaught&) = delete;
    SignalsCaught& operator=(const SignalsCaught&) = delete;

  private:
    std::array<struct sigaction, std::size(kEndingSignals)> m_arrPrevious{};
};

// Filled by the option parser and shared by both replay paths. It is passed as non-const because
// FromBookmark overwrites filter.strFrom.
struct ReplayArgs {
    std::string strFile;
    std::vector<std::string> vecTo;
    double dSpeed = 1.0;
    std::optional<double> dMaxGap;
    double dMaxWait = kDefaultMaxWaitS;
    bool bQuiet = false;
    std::string strControl, strBookmarks;
    bool bLoop = false, bStartPaused = false;
    FilterArgs filter;
    OpenArgs open;
};

// --from bookmark:TEXT as the +SECONDS after the start that --from takes.
void FromBookmark(ReplayArgs& args, Recording& rec) {
    const std::string strPrefix = "bookmark:";
    // rfind with position 0 can only match at the start, so this asks whether the text begins with
    // the prefix. Other forms of --from are left alone.
    if (args.filter.strFrom.rfind(strPrefix, 0) != 0) return;
    if (args.strBookmarks.empty()) {
        throw UsageError("--from " + args.filter.strFrom +
                         ": bookmarks come from --bookmarks FILE");
    }
    const std::string strText = args.filter.strFrom.substr(strPrefix.size());
    const Bookmarks marks = LoadBookmarks(args.strBookmarks, {rec.Training()}, false);
    const Bookmark* pMark = marks.Find(strText);
    if (pMark == nullptr) {
        throw Error(args.strBookmarks + ": no bookmark '" + TerminalText(strText) + "'");
    }
    char sz[32];
    // A bookmark 90500 ms after the start becomes "+90.500". One that lies before the start is
    // raised to 0, giving "+0.000", since the offset may not be negative.
    std::snprintf(
        sz, sizeof sz, "+%.3f",
        static_cast<double>(std::max<int64_t>(0, pMark->nAt - rec.Training().Start())) / 1000);
    args.filter.strFrom = sz;
}

// Keys, the control port, a loop, a start paused or an address per kind: the debrief console.
int RunConsoleReplay(ReplayArgs& args, Recording& rec, const Filter& filter, const Routes& routes,
                     bool bKeys) {
    // One socket sink for each kind with its own address, at the same index as in Routes. They are
    // owned here because fnSend refers to them until RunConsole returns.
    std::array<std::unique_ptr<UdpSink>, 5> arrSinks;
    std::unique_ptr<UdpSink> pRest;
    if (routes.strRest) pRest = std::make_unique<UdpSink>(*routes.strRest);
    for (size_t i = 0; i < 5; ++i) {
        if (routes.arrKinds[i]) arrSinks[i] = std::make_unique<UdpSink>(*routes.arrKinds[i]);
    }
    std::unique_ptr<ControlPort> pControl;
    if (!args.strControl.empty()) pControl = std::make_unique<ControlPort>(args.strControl);
    RecordingTape tape(rec, filter);
    PlayerOptions options;
    options.dSpeed = args.dSpeed;
    options.dMaxGapS = args.dMaxGap;
    options.dMaxWaitS = args.dMaxWait;
    options.bLoop = args.bLoop;
    options.bStartPaused = args.bStartPaused;
    Player player(tape, options, PlayerClock::now());
    const std::string strTo = TerminalText(routes.Describe());
    // An empty tape ends the run before the signals are caught or the terminal is changed.
    if (tape.Size() == 0) {
        // Said even with -q: an empty replay is never silent.
        std::cerr << "drtool: 0 datagrams sent to " << strTo << ": " << WhyNothing(rec, filter)
                  << "\n";
        return 0;
    }
    std::optional<Bookmarks> marks;
    if (!args.strBookmarks.empty()) {
        marks = LoadBookmarks(args.strBookmarks, {rec.Training()}, true);
    }
    int64_t nMaybeCut = 0;
    size_t nLargest = 0;
    Console console;
    // Picks the sink for one message and reports whether it went out; the two counters it updates
    // are read after the console has ended.
    console.fnSend = [&](const Message& msg) {
        UdpSink* pSink = arrSinks[static_cast<size_t>(msg.nKind - 1)].get();
        // The plain sink exists whenever this is reached: without a plain address, Narrow has
        // limited the filter to kinds that have a sink of their own.
        if (pSink == nullptr) pSink = pRest.get();
        // Exactly the bytes the host handed over, not the 32 the recorder kept behind them.
        if (!pSink->Send(msg.strPayload.substr(0, msg.HostLength()))) {
            // A refused payload is remembered only by its size here; the number of them comes from
            // the console's own counts.
            nLargest = std::max(nLargest, msg.HostLength());
            return false;
        }
        if (msg.MaybeCut()) ++nMaybeCut;
        return true;
    };
    console.fnBookmark = [&](int64_t nAt, const std::string& strText) -> std::string {
        if (!marks) throw BadValue("no bookmarks file: replay with --bookmarks FILE");
        // The new list is built on a copy and replaces marks only after the file is committed, so
        // a failed write leaves the bookmarks in memory as they were.
        Bookmarks added = *marks;
        // A bookmark without text gets a generated name, which is asked of the copy before the new
        // entry is in it.
        added.vecMarks.push_back({nAt, strText.empty() ? added.NextName() : strText});
        Output out(args.strBookmarks, {RecordingInput(rec)});
        out.Stream() << BookmarksJson(added);
        out.Commit();
        marks = std::move(added);
        // substr(11) drops the date and its separator, leaving the time of day.
        return "bookmark '" + marks->vecMarks.back().strText + "' at " + IsoLocal(nAt).substr(11);
    };
    console.fnClockPoint = [&](int64_t nClockMs) { return rec.ClockPoint(nClockMs); };
    console.pControl = pControl.get();
    console.pStop = &g_nSignal;
    // Declared outside the block that holds the terminal, so the handlers are in place before raw
    // mode begins and remain until the terminal has been restored.
    SignalsCaught signals;
    if (pControl) {
        // Even with -q: with port 0 it is the only way to learn the port taken.
        std::cerr << "drtool: listening for commands on " << pControl->Address() << "\n";
    }
    ConsoleResult result;
    {
        // The block ends raw mode before the summaries below are printed; in raw mode their line
        // breaks may not return the cursor to the left edge.
        std::optional<RawTerminal> terminal;
        if (bKeys) terminal.emplace(STDIN_FILENO);
        // -1 stands for no keys, used when the terminal was not asked for or did not go into raw
        // mode. The status line depends on the keys as well, so it disappears with them.
        console.nKeys = terminal && terminal->Raw() ? STDIN_FILENO : -1;
        console.pStatus = console.nKeys >= 0 && !args.bQuiet ? stdout : nullptr;
        result = RunConsole(player, console);
    }
    SayWhatWasCut(result.counts.nSkipped, nLargest, nMaybeCut);
    if (result.bStopped) {
        // Said even with -q: what went out before the stop is what the receiver got.
        const int nSignal = g_nSignal;
        std::cerr << result.counts.nSent << " datagrams sent to " << strTo << ", stopped by "
                  << (nSignal == SIGINT ? "an interrupt" : "a signal") << "\n";
        // The usual shell convention: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
        return 128 + nSignal;
    }
    if (!args.bQuiet) {
        std::cerr << result.counts.nSent << " datagrams sent to " << strTo
                  << (result.bQuit ? ", stopped by q" : "") << "\n";
    }
    return 0;
}

int RunReplay(ReplayArgs& args) {
    Recording rec(args.strFile, args.open.Options());
    const Routes routes(args.vecTo);
    // Has to come before Make, which reads strFrom and is then given the plain +SECONDS form.
    FromBookmark(args, rec);
    Filter filter = args.filter.Make(rec);
    // The library's own checks, named by the options that set them.
    if (!(args.dSpeed >= 0) || !std::isfinite(args.dSpeed)) {
        // The test is written as a negated comparison because NaN fails every comparison: dSpeed <
        // 0 would let it through. The two checks below use the same form.
        throw UsageError("--speed must be 0 (no waiting) or more");
    }
    if (args.dMaxGap && !(*args.dMaxGap >= 0)) throw UsageError("--max-gap must be 0 or more");
    if (!(args.dMaxWait >= 0)) throw UsageError("--max-wait must be 0 or more");
    if (!routes.Narrow(filter)) {
        // Said even with -q: an empty replay is never silent.
        std::cerr << "drtool: 0 datagrams sent to " << TerminalText(routes.Describe())
                  << ": no kind chosen has an address (--to KIND=HOST:PORT for it, or a plain "
                     "--to HOST:PORT for the kinds without one)\n";
        return 0;
    }
    // Keys only from a terminal in whose foreground drtool is, with its output there too.
    const bool bKeys = RawTerminal::Usable(STDIN_FILENO) && isatty(STDOUT_FILENO) != 0;
    // Without keys or a control port nothing could ever resume the replay, so it would wait for
    // good.
    if (args.bStartPaused && !bKeys && args.strControl.empty()) {
        throw UsageError(
            "--start-paused waits for a resume: from the keys of a terminal, or from --control");
    }
    // Any one of these needs the console, even when the input is not a terminal.
    if (bKeys || !args.strControl.empty() || args.bLoop || args.bStartPaused || routes.ByKind()) {
        return RunConsoleReplay(args, rec, filter, routes, bKeys);
    }
    // strRest must be set here: Narrow succeeded, and without a plain address it can only do so
    // when some kind has its own, which ByKind has already sent to the console.
    const std::string& strTo = *routes.strRest;
    const std::string strShownTo = TerminalText(strTo);
    ReplayOptions options;
    options.filter = filter;
    options.dSpeed = args.dSpeed;
    options.dMaxGapS = args.dMaxGap;
    options.dMaxWaitS = args.dMaxWait;
    UdpSink sink(strTo);
    // Ctrl-C ends the replay after the datagram in flight, with its count.
    g_nInterrupted = 0;
    struct sigaction onInt {
    }, previous{};
    onInt.sa_handler = OnInterrupt;
    sigemptyset(&onInt.sa_mask);
    // The earlier action is kept so that Ctrl-C behaves as before once the replay is over.
    sigaction(SIGINT, &onInt, &previous);
    options.pStop = &g_nInterrupted;
    // The pacer shares the flag with the replay, so an interrupt can be seen during a long wait
    // too.
    SteadyPacer pacer(&g_nInterrupted);
    ReplayMeter meter(args.bQuiet);
    ReplayResult result;
    try {
        // std::ref passes this very meter; a copy would keep its own state and MidLine below would
        // not know of an open progress line.
        result = Replay(rec, options, sink, pacer, std::ref(meter));
    } catch (...) {
        // Both ways out put the old handler back; without this one an error would leave SIGINT
        // only setting a flag.
        sigaction(SIGINT, &previous, nullptr);
        throw;
    }
    sigaction(SIGINT, &previous, nullptr);
    SayWhatWasCut(result.nSkipped, result.nLargest, result.nMaybeCut);
    if (result.bStopped) {
        // Said even with -q: what went out before the stop is what the receiver got.
        std::cerr << (meter.MidLine() ? "\n" : "") << result.nSent << " datagrams sent to "
                  << strShownTo << ", stopped by an interrupt\n";
        // 128 plus SIGINT, the same status that the console path gives for an interrupt.
        return 130;
    }
    // Rows that were all skipped do not count as an empty replay, since SayWhatWasCut has already
    // said why nothing was sent.
    if (result.nSent == 0 && result.nSkipped == 0) {
        // Said even with -q: an empty replay is never silent.
        std::cerr << "drtool: 0 datagrams sent to " << strShownTo << ": "
                  << WhyNothing(rec, options.filter) << "\n";
    } else if (!args.bQuiet) {
        std::cerr << result.nSent << " datagrams sent to " << strShownTo << "\n";
    }
    return 0;
}

}  // namespace

void AddReplayVerb(Program& program) {
    auto pArgs = std::make_shared<ReplayArgs>();
    Command& cmd =
        program.Add("replay", "send the payloads as UDP datagrams, with their recorded spacing");
    cmd.Option("FILE", pArgs->strFile, "the recording").Required();
    cmd.Option("--to", pArgs->vecTo,
               "HOST:PORT to send to; KIND=HOST:PORT, once for each kind, sends that kind to an "
               "address of its own, and then a kind without one goes only to a plain HOST:PORT")
        .Required();
    cmd.Option("--speed", pArgs->dSpeed, "2 plays twice as fast; 0 sends without waiting")
        .ShowDefault()
        .NonNegative();
    cmd.Option("--max-gap", pArgs->dMaxGap,
               "cut silences of the recording longer than this many seconds to it")
        .NonNegative();
    cmd.Option("--max-wait", pArgs->dMaxWait,
               "the longest wait between two datagrams, in seconds of the replay; longer "
               "waits (a damaged stamp, a long pause at a high speed) are cut to it; at most a "
               "day")
        .ShowDefault()
        .Between(0.0, kLongestMaxWaitS);
    cmd.Flag("-q,--quiet", pArgs->bQuiet, "no progress, and no status line on a terminal");
    cmd.Option("--control", pArgs->strControl,
               "[HOST:]PORT to take commands on, one a UDP datagram, each answered with the "
               "state as a line of JSON; the loopback unless HOST is given, 0 a free port");
    cmd.Flag("--loop", pArgs->bLoop, "start again at the first message after the last");
    cmd.Flag("--start-paused", pArgs->bStartPaused,
             "wait for a resume (space, or the command) before the first datagram");
    cmd.Option("--bookmarks", pArgs->strBookmarks,
               "the bookmarks file (JSON) that b and the bookmark command add to, made when "
               "missing; --from bookmark:TEXT starts at a bookmark of it");
    pArgs->filter.AddTo(cmd);
    pArgs->open.AddTo(cmd);
    cmd.Examples({"drtool replay rec.db --to 127.0.0.1:9000 --kinds udp-in,udp-view",
                  "drtool replay rec.db --to 127.0.0.1:9000 --speed 4 --max-gap 2 --from +60",
                  "drtool replay rec.db --to udp-in=127.0.0.1:9001 --to view=127.0.0.1:9002 "
                  "--loop",
                  "drtool replay rec.db --to 127.0.0.1:9000 --control 9100 --start-paused "
                  "--bookmarks debrief.json"});
    // Both the bound options and this call use the same ReplayArgs, kept alive by the captured
    // pointer.
    cmd.Runs([pArgs] { return RunReplay(*pArgs); });
}

}  // namespace drtool
