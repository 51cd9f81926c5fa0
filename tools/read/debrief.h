// The debrief console: a player driven while it sends, from the keys of a terminal and from
// the commands that another program sends to a control port, with a status line on the
// terminal.
#pragma once

#include <termios.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "read/console.h"
#include "read/player.h"

namespace drtool {

// A terminal that gives each key as it is pressed, without echo, for as long as this lives:
// the settings it found come back however it ends (the caller turns signals into a return).
// Ctrl-C still interrupts; Ctrl-Z is off, for a stopped console would leave its settings on the
// shell. Only for the terminal's foreground process: Usable says whether it is one.
class RawTerminal {
  public:
    explicit RawTerminal(int nFd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    // The settings were changed: keys come one by one.
    bool Raw() const { return m_bRaw; }
    // A terminal in whose foreground this process is.
    static bool Usable(int nFd);

  private:
    int m_nFd;
    bool m_bRaw = false;
    termios m_saved{};
};

// A UDP socket bound to HOST:PORT (the loopback when only PORT is given; port 0 takes a free
// one) that gets one command a datagram and answers its sender.
class ControlPort {
  public:
    // Throws BadValue for an address of the wrong form, Error when it cannot be bound.
    explicit ControlPort(const std::string& strAddress);
    ~ControlPort();
    ControlPort(const ControlPort&) = delete;
    ControlPort& operator=(const ControlPort&) = delete;
    int Fd() const { return m_nSocket; }
    // The address bound, with the port taken: "127.0.0.1:43122".
    const std::string& Address() const { return m_strAddress; }
    // The next command waiting, without blocking: false when there is none. A datagram longer
    // than a command can be gives strText empty and bTooLong.
    struct Datagram {
        std::string strText;
        bool bTooLong = false;
        std::vector<unsigned char> vecFrom;  // the sender's sockaddr
    };
    bool Receive(Datagram& datagram);
    void Answer(const Datagram& datagram, const std::string& strAnswer);
    static constexpr size_t kLongest = 1024;

  private:
    int m_nSocket = -1;
    std::string m_strAddress;
};

struct Console {
    // Where keys come from (a RawTerminal's descriptor), or -1.
    int nKeys = -1;
    ControlPort* pControl = nullptr;
    // The status line's terminal, or null.
    FILE* pStatus = nullptr;
    // Once set (by a signal handler), the console ends.
    const volatile std::sig_atomic_t* pStop = nullptr;
    // Sends a message; false when it is too large for a datagram.
    std::function<bool(const Message&)> fnSend;
    // Adds a bookmark at a point of the recording's clock with a text (empty: the console names
    // it), and gives the words that tell what was added; BadValue or Error say why not.
    std::function<std::string(int64_t nAt, const std::string& strText)> fnBookmark;
    // A clock time of day (milliseconds since midnight) as a point of the training.
    std::function<int64_t(int64_t nClockMs)> fnClockPoint;
};

struct ConsoleResult {
    SentCounts counts;
    bool bQuit = false;     // q was pressed
    bool bStopped = false;  // the stop flag ended it
};

// Plays until the player ends, q is pressed or the stop flag is set: sends each message when it
// is due, takes keys and commands as they come, and keeps the status line up to date.
ConsoleResult RunConsole(Player& player, const Console& console);

}  // namespace drtool
