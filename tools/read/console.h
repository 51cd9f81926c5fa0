// What drives a player: keys pressed on a terminal, and text commands that another program sends
// to the control port, each answered with the player's state as one line of JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "read/player.h"

namespace drtool {

// What a key asks of the player.
enum class KeyAction {
    kToggle,       // space
    kBack,         // ←: 10 s back
    kForward,      // →: 10 s on
    kBackLong,     // shift ←: 60 s back
    kForwardLong,  // shift →: 60 s on
    kFaster,       // ↑
    kSlower,       // ↓
    kNext,         // n: the next message while paused
    kBookmark,     // b
    kQuit,         // q
};

// Turns the bytes a terminal sends into actions. The arrows come as escape sequences (CSI or SS3,
// with xterm's modifier parameter for shift, or rxvt's lower-case finals), which a read may cut
// anywhere: what is not complete is kept for the next bytes. Anything else is passed over.
class KeyDecoder {
  public:
    void Feed(const char* p, size_t n, std::vector<KeyAction>& vecOut);

  private:
    // The escape sequence so far, from its ESC.
    std::string m_strPending;
};

// One command of the control port.
struct ControlCommand {
    enum class Verb {
        kPause,
        kResume,
        kToggle,
        kSeekBy,
        kSeekTo,
        kSpeed,
        kNext,
        kBookmark,
        kStatus
    };
    Verb verb = Verb::kStatus;
    int64_t nMs = 0;      // kSeekBy: how far, negative back; kSeekTo: the clock time of day
    double dSpeed = 0.0;  // kSpeed
    std::string strText;  // kBookmark
};
// The text of one datagram: "pause", "resume", "toggle", "seek +SECONDS", "seek -SECONDS",
// "seek HH:MM:SS[.mmm]", "speed X", "next", "bookmark TEXT", "status"; the words in any case,
// blanks around them and one line break at the end allowed. Throws BadValue saying what is wrong.
ControlCommand ParseControl(const std::string& strDatagram);
// The longest text of a bookmark, in bytes.
constexpr size_t kMaxBookmarkText = 200;

// A point of LocalMs as ISO 8601 without a zone, a local time as the recording keeps it:
// "2026-12-22T14:30:00.123".
std::string IsoLocal(int64_t nPoint);
// The same text read back; false when it is not one.
bool ParseIsoLocal(const std::string& strText, int64_t& nPoint);

// What the player has sent, beside its own state.
struct SentCounts {
    int64_t nSent = 0;     // datagrams that went out
    int64_t nSkipped = 0;  // messages too large for a datagram
};
// The answer to a command: {"ok":true,"paused":...,"ended":...,"speed":...,"at":"...",
// "place":...,"total":...,"sent":...,"skipped":...} and, when strError is not empty, "ok":false
// with "error". One line, with its line break. The schema is
// docs/schema/drtool-control.schema.json.
std::string StateJson(const PlayerState& state, const SentCounts& counts,
                      const std::string& strError = {});

// The status line of a terminal: the training's clock, the speed, paused or playing, the place
// in the recording as time and share, and the datagrams sent. No line break.
std::string StatusLine(const PlayerState& state, const SentCounts& counts);

}  // namespace drtool
