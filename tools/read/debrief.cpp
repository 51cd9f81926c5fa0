// The console's loop: one thread that waits on the keys, the control port and the next message's
// due time at once, so that a command is taken the moment it comes and nothing is sent late for
// it.
#include "read/debrief.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "read/error.h"
#include "read/format.h"
#include "read/replay.h"

namespace drtool {

RawTerminal::RawTerminal(int nFd) : m_nFd(nFd) {
    if (!Usable(nFd) || tcgetattr(nFd, &m_saved) != 0) return;
    termios raw = m_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    m_bRaw = tcsetattr(nFd, TCSANOW, &raw) == 0;
}

RawTerminal::~RawTerminal() {
    if (m_bRaw) tcsetattr(m_nFd, TCSANOW, &m_saved);
}

bool RawTerminal::Usable(int nFd) {
    // A process in the background would be stopped by its first read or change of settings.
    return isatty(nFd) != 0 && tcgetpgrp(nFd) == getpgrp();
}

namespace {

std::string AddressText(const sockaddr_storage& addr) {
    char szHost[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &a.sin6_addr, szHost, sizeof szHost);
        return "[" + std::string(szHost) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, szHost, sizeof szHost);
    return std::string(szHost) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

ControlPort::ControlPort(const std::string& strAddress) {
    std::string strHost = "127.0.0.1", strPort = strAddress;
    if (strAddress.find(':') != std::string::npos && !SplitHostPort(strAddress, strHost, strPort)) {
        throw BadValue("bad control address '" + strAddress + "': PORT or HOST:PORT, e.g. 9100");
    }
    int64_t nPort = -1;
    if (strPort.find_first_not_of("0123456789") != std::string::npos ||
        !ParseInt64(strPort, nPort) || nPort > 65535) {
        throw BadValue("control port '" + strPort + "' out of range: 0 (any free one) to 65535");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* pResult = nullptr;
    if (const int nRet = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pResult);
        nRet != 0) {
        throw Error("control address '" + strAddress + "': " + gai_strerror(nRet));
    }
    m_nSocket = socket(pResult->ai_family, pResult->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       pResult->ai_protocol);
    const int nBound = m_nSocket < 0 ? -1 : bind(m_nSocket, pResult->ai_addr, pResult->ai_addrlen);
    const int nErr = errno;
    freeaddrinfo(pResult);
    if (nBound != 0) {
        if (m_nSocket >= 0) close(m_nSocket);
        throw Error("cannot listen for commands on '" + strAddress + "': " + std::strerror(nErr));
    }
    sockaddr_storage bound{};
    socklen_t nLength = sizeof bound;
    getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&bound), &nLength);
    m_strAddress = AddressText(bound);
}

ControlPort::~ControlPort() {
    if (m_nSocket >= 0) close(m_nSocket);
}

bool ControlPort::Receive(Datagram& datagram) {
    char buffer[kLongest + 1];
    sockaddr_storage from{};
    socklen_t nFrom = sizeof from;
    const ssize_t n = recvfrom(m_nSocket, buffer, sizeof buffer, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &nFrom);
    if (n < 0) return false;
    datagram.bTooLong = static_cast<size_t>(n) > kLongest;
    datagram.strText.assign(buffer, datagram.bTooLong ? 0 : static_cast<size_t>(n));
    const auto* p = reinterpret_cast<const unsigned char*>(&from);
    datagram.vecFrom.assign(p, p + nFrom);
    return true;
}

void ControlPort::Answer(const Datagram& datagram, const std::string& strAnswer) {
    // A sender that is gone loses its answer; the console goes on.
    (void)sendto(m_nSocket, strAnswer.data(), strAnswer.size(), 0,
                 reinterpret_cast<const sockaddr*>(datagram.vecFrom.data()),
                 static_cast<socklen_t>(datagram.vecFrom.size()));
}

namespace {

using Clock = PlayerClock;

class Loop {
  public:
    Loop(Player& player, const Console& console) : m_player(player), m_console(console) {}

    ConsoleResult Run() {
        while (!Stopped()) {
            auto now = Clock::now();
            SendDue(now);
            if (m_player.Ended()) break;
            if (m_console.pStatus != nullptr && now >= m_nextStatus) ShowStatus(now);
            bool bKeys = false, bCommands = false;
            Wait(now, bKeys, bCommands);
            // Each key and command at the time it is read, not at the wake: one that came in
            // between must not take effect before it came.
            if (bKeys) ReadKeys();
            if (m_result.bQuit) break;
            if (bCommands) ReadCommands();
        }
        m_result.bStopped = !m_result.bQuit && Stopped();
        if (m_console.pStatus != nullptr) {
            ShowStatus(Clock::now());
            std::fputc('\n', m_console.pStatus);
            std::fflush(m_console.pStatus);
        }
        return m_result;
    }

  private:
    bool Stopped() const { return m_console.pStop != nullptr && *m_console.pStop != 0; }

    void Send(const Message& msg) {
        if (m_console.fnSend(msg)) {
            ++m_result.counts.nSent;
        } else {
            ++m_result.counts.nSkipped;
        }
    }

    // A few at a time, so that keys and commands are still taken when everything is due at
    // once (a speed of 0, or a caller far behind).
    void SendDue(Clock::time_point now) {
        for (int i = 0; i < 256; ++i) {
            const Message* pMsg = m_player.Take(now);
            if (pMsg == nullptr) return;
            Send(*pMsg);
            if (Stopped()) return;
        }
    }

    // Until the next message is due, a key or a command comes, the status line is due or a
    // signal arrives; says which of the keys and the commands have something to read.
    void Wait(Clock::time_point now, bool& bKeys, bool& bCommands) {
        // A signal between the look at the flag and the wait is seen this long after.
        Clock::time_point until = now + std::chrono::milliseconds(100);
        if (const auto due = m_player.Due()) until = std::min(until, *due);
        if (m_console.pStatus != nullptr) until = std::min(until, m_nextStatus);
        pollfd fds[2];
        nfds_t nFds = 0;
        if (m_console.nKeys >= 0 && !m_bKeysGone) fds[nFds++] = {m_console.nKeys, POLLIN, 0};
        if (m_console.pControl != nullptr) fds[nFds++] = {m_console.pControl->Fd(), POLLIN, 0};
        const auto wait = std::max(Clock::duration::zero(), until - now);
        const auto nNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec ts{static_cast<time_t>(nNs / 1000000000),
                          static_cast<long>(nNs % 1000000000)};
        if (ppoll(fds, nFds, &ts, nullptr) <= 0) return;
        for (nfds_t i = 0; i < nFds; ++i) {
            if (fds[i].fd == m_console.nKeys) {
                bKeys = (fds[i].revents & POLLIN) != 0;
                // A terminal that hung up has nothing more to give: no more keys from it.
                if (!bKeys && (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                    m_bKeysGone = true;
                }
            } else {
                bCommands = (fds[i].revents & POLLIN) != 0;
            }
        }
    }

    void ReadKeys() {
        char buffer[256];
        const ssize_t n = read(m_console.nKeys, buffer, sizeof buffer);
        if (n <= 0) return;
        const auto now = Clock::now();
        std::vector<KeyAction> vecActions;
        m_decoder.Feed(buffer, static_cast<size_t>(n), vecActions);
        for (const KeyAction action : vecActions) {
            if (action == KeyAction::kQuit) {
                m_result.bQuit = true;
                return;
            }
            Apply(action, now);
        }
        if (!vecActions.empty()) m_nextStatus = now;
    }

    void Apply(KeyAction action, Clock::time_point now) {
        switch (action) {
            case KeyAction::kToggle:
                m_player.Toggle(now);
                break;
            case KeyAction::kBack:
                m_player.SeekBy(-10000, now);
                break;
            case KeyAction::kForward:
                m_player.SeekBy(10000, now);
                break;
            case KeyAction::kBackLong:
                m_player.SeekBy(-60000, now);
                break;
            case KeyAction::kForwardLong:
                m_player.SeekBy(60000, now);
                break;
            case KeyAction::kFaster:
                m_player.Faster(now);
                break;
            case KeyAction::kSlower:
                m_player.Slower(now);
                break;
            case KeyAction::kNext:
                if (const Message* pMsg = m_player.Step(now)) {
                    Send(*pMsg);
                } else {
                    Note("n sends one message while paused", now);
                }
                break;
            case KeyAction::kBookmark:
                try {
                    Note(m_console.fnBookmark(m_player.State(now).nAt, ""), now);
                } catch (const Error& e) {
                    Note(e.what(), now);
                }
                break;
            case KeyAction::kQuit:
                break;
        }
    }

    void ReadCommands() {
        ControlPort::Datagram datagram;
        // A few at a time, so that a flood of commands cannot hold up the messages due.
        for (int i = 0; i < 16 && m_console.pControl->Receive(datagram); ++i) {
            const auto now = Clock::now();
            std::string strError;
            try {
                if (datagram.bTooLong) {
                    throw BadValue("a command is one datagram of at most " +
                                   std::to_string(ControlPort::kLongest) + " bytes");
                }
                Obey(ParseControl(datagram.strText), now);
            } catch (const Error& e) {
                strError = e.what();
            }
            m_console.pControl->Answer(datagram,
                                       StateJson(m_player.State(now), m_result.counts, strError));
            m_nextStatus = now;
        }
    }

    void Obey(const ControlCommand& cmd, Clock::time_point now) {
        using Verb = ControlCommand::Verb;
        switch (cmd.verb) {
            case Verb::kPause:
                m_player.Pause(now);
                break;
            case Verb::kResume:
                m_player.Resume(now);
                break;
            case Verb::kToggle:
                m_player.Toggle(now);
                break;
            case Verb::kSeekBy:
                m_player.SeekBy(cmd.nMs, now);
                break;
            case Verb::kSeekTo:
                m_player.SeekTo(m_console.fnClockPoint(cmd.nMs), now);
                break;
            case Verb::kSpeed:
                m_player.SetSpeed(cmd.dSpeed, now);
                break;
            case Verb::kNext:
                if (const Message* pMsg = m_player.Step(now)) {
                    Send(*pMsg);
                } else {
                    throw BadValue(m_player.Ended() ? "next: no message left"
                                                    : "next: only while paused");
                }
                break;
            case Verb::kBookmark:
                Note(m_console.fnBookmark(m_player.State(now).nAt, cmd.strText), now);
                break;
            case Verb::kStatus:
                break;
        }
    }

    // Words shown after the status line for a few seconds.
    void Note(const std::string& strText, Clock::time_point now) {
        m_strNote = strText;
        m_noteUntil = now + std::chrono::seconds(3);
    }

    void ShowStatus(Clock::time_point now) {
        std::string strLine = StatusLine(m_player.State(now), m_result.counts);
        if (!m_strNote.empty() && now < m_noteUntil) strLine += "  " + TerminalText(m_strNote);
        // Within one row of the terminal, cut between characters: a line that wraps could not
        // be written over.
        winsize size{};
        if (ioctl(fileno(m_console.pStatus), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
            strLine.size() >= size.ws_col) {
            size_t nCut = size.ws_col - 1;
            while (nCut > 0 && (static_cast<unsigned char>(strLine[nCut]) & 0xc0) == 0x80) --nCut;
            strLine.resize(nCut);
        }
        // Back to the line's start, the line, and the rest of the old one cleared.
        std::fprintf(m_console.pStatus, "\r%s\x1b[K", strLine.c_str());
        std::fflush(m_console.pStatus);
        m_nextStatus = now + std::chrono::milliseconds(100);
    }

    Player& m_player;
    const Console& m_console;
    ConsoleResult m_result;
    KeyDecoder m_decoder;
    bool m_bKeysGone = false;
    Clock::time_point m_nextStatus{};
    std::string m_strNote;
    Clock::time_point m_noteUntil{};
};

}  // namespace

ConsoleResult RunConsole(Player& player, const Console& console) {
    return Loop(player, console).Run();
}

}  // namespace drtool
