// Keys, control commands and the answers that tell the player's state.
#include "read/console.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "read/error.h"
#include "read/format.h"

namespace drtool {

namespace {

// Turns key presses and control datagrams into player actions, and tells the player's state back.
// KeyDecoder::Feed appends a KeyAction for each key it knows and keeps an unfinished escape
// sequence in m_strPending between calls, while ParseControl makes one ControlCommand of a whole
// datagram or throws BadValue. StateJson and StatusLine render the same state and counts, as JSON
// and as a line to read. IsoLocal and ParseIsoLocal are the two directions of one time format,
// which StateJson uses for the current point.
constexpr int64_t kDayMs = 86400000;

// The action of a complete escape sequence: the introducer ('[' or 'O'), its parameters and
// its final byte; false for one that asks for nothing here.
bool ArrowAction(char cIntro, const std::string& strParams, char cFinal, KeyAction& action) {
    // xterm: ESC [ 1 ; M X, with M - 1 a bit set of modifiers, shift its lowest bit.
    bool bShift = false;
    // In ESC [ 1 ; 2 C the number is 2, and 2 - 1 has the lowest bit set: shift. A 5 gives 4, so
    // the step stays short. The test for at least 2 keeps an empty or zero parameter, where 0 - 1
    // has that bit too, from counting as shift.
    if (const size_t nSemi = strParams.find(';'); cIntro == '[' && nSemi != std::string::npos) {
        const int nModifiers = std::atoi(strParams.c_str() + nSemi + 1);
        bShift = nModifiers >= 2 && ((nModifiers - 1) & 1) != 0;
    }
    switch (cFinal) {
        case 'A':
            action = KeyAction::kFaster;
            return true;
        case 'B':
            action = KeyAction::kSlower;
            return true;
        case 'C':
            action = bShift ? KeyAction::kForwardLong : KeyAction::kForward;
            return true;
        case 'D':
            action = bShift ? KeyAction::kBackLong : KeyAction::kBack;
            return true;
        // rxvt's shifted arrows.
        case 'c':
            action = KeyAction::kForwardLong;
            // After 'O' these letters are no shifted arrows; the caller ignores the action already
            // set when the result is false.
            return cIntro == '[';
        case 'd':
            action = KeyAction::kBackLong;
            return cIntro == '[';
        default:
            return false;
    }
}

bool PlainKey(char c, KeyAction& action) {
    switch (c) {
        case ' ':
            action = KeyAction::kToggle;
            return true;
        case 'n':
        case 'N':
            action = KeyAction::kNext;
            return true;
        case 'b':
        case 'B':
            action = KeyAction::kBookmark;
            return true;
        case 'q':
        case 'Q':
            action = KeyAction::kQuit;
            return true;
        default:
            return false;
    }
}

}  // namespace

// A state machine over m_strPending: empty means plain keys, one byte means ESC was read, and more
// means the introducer with the parameters so far. As it outlives the call, a sequence split
// between two reads decodes like one read whole. ESC alone gives nothing until another byte
// arrives.
void KeyDecoder::Feed(const char* p, size_t n, std::vector<KeyAction>& vecOut) {
    // An escape sequence longer than this is nothing a key sends: dropped.
    constexpr size_t kLongest = 16;
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        KeyAction action{};
        if (m_strPending.empty()) {
            if (c == '\x1b') {
                m_strPending = c;
            } else if (PlainKey(c, action)) {
                vecOut.push_back(action);
            }
            continue;
        }
        if (m_strPending.size() == 1) {
            if (c == '[' || c == 'O') {
                m_strPending += c;
                continue;
            }
            // ESC before another byte (Alt and a key, or ESC alone): the byte stands alone.
            m_strPending.clear();
            // Undoes the loop's ++i, so the byte is read again with nothing pending and ESC q
            // still quits. When ESC ended the previous call, i wraps below 0 here and ++i brings
            // it back to 0.
            --i;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        // Only '[' sequences carry parameters. The limit counts ESC and '[' too, and keeps a
        // stream without a final byte from growing the string.
        if (m_strPending[1] == '[' && u >= 0x20 && u <= 0x3f) {
            m_strPending += c;
            if (m_strPending.size() > kLongest) m_strPending.clear();
            continue;
        }
        // A final byte ends the sequence whether or not it is known. That way ESC O Q, a function
        // key, is swallowed whole and its Q does not quit.
        if (u >= 0x40 && u <= 0x7e) {
            if (ArrowAction(m_strPending[1], m_strPending.substr(2), c, action)) {
                vecOut.push_back(action);
            }
            m_strPending.clear();
            continue;
        }
        // Not part of a sequence: what came before it is dropped, the byte read again.
        m_strPending.clear();
        if (c == '\x1b') m_strPending = c;
    }
}

namespace {

// Digits with at most one decimal point among them, and at least one digit.
bool IsDecimal(const std::string& str) {
    size_t nDigits = 0, nPoints = 0;
    for (const char c : str) {
        if (c >= '0' && c <= '9') {
            ++nDigits;
        } else if (c == '.') {
            ++nPoints;
        } else {
            return false;
        }
    }
    // Takes "5", ".5" and "5.", but no sign, exponent, hex or "nan", all of which strtod would
    // accept.
    return nDigits > 0 && nPoints <= 1;
}

// HH:MM:SS[.mmm] as milliseconds since midnight; false when it is not one.
bool ParseClock(const std::string& str, int64_t& nMs) {
    int nHours = 0, nMinutes = 0, nSeconds = 0, nUsed = 0;
    // %2d also skips blanks and takes a sign, so three numbers read are not yet proof of the form.
    // %n is not counted in the result; it stores how many characters were used.
    if (std::sscanf(str.c_str(), "%2d:%2d:%2d%n", &nHours, &nMinutes, &nSeconds, &nUsed) != 3) {
        return false;
    }
    const auto nUsedAt = static_cast<size_t>(nUsed);
    // At least 7 characters keep the index nUsedAt - 6 inside the text. Colons 3 and 6 places from
    // the end force two-digit minutes and seconds, while the hour may have one digit: 9:05:07
    // passes.
    if (nUsedAt < 7 || str[nUsedAt - 3] != ':' || str[nUsedAt - 6] != ':' ||
        !std::isdigit(static_cast<unsigned char>(str[0])) || nHours > 23 || nMinutes > 59 ||
        nSeconds > 59) {
        return false;
    }
    // Refuses what %2d let through between the colons, such as 14:+5:07 or a blank before the 5.
    for (size_t i = 0; i < nUsedAt; ++i) {
        if (str[i] != ':' && !std::isdigit(static_cast<unsigned char>(str[i]))) return false;
    }
    int64_t nFraction = 0;
    if (nUsedAt < str.size()) {
        const std::string strFraction = str.substr(nUsedAt + 1);
        if (str[nUsedAt] != '.' || strFraction.empty() || strFraction.size() > 3 ||
            strFraction.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        nFraction = std::atoi(strFraction.c_str());
        // Scales by the digits written: ".5" goes 5, 50, 500 and ".05" ends at 50.
        for (size_t k = strFraction.size(); k < 3; ++k) nFraction *= 10;
    }
    // 14:30:05.250 gives 52205250.
    nMs = ((nHours * 60LL + nMinutes) * 60 + nSeconds) * 1000 + nFraction;
    return true;
}

// Text from a datagram for an answer: valid UTF-8 and not too long to read.
std::string Quote(const std::string& str) {
    // The cut counts bytes and may split a character, so Utf8Text has to run after it.
    const std::string strShort = str.size() > 40 ? str.substr(0, 40) + "..." : str;
    return "'" + Utf8Text(strShort) + "'";
}

}  // namespace

// Splits the text at its first blank into a verb, compared in lower case, and a value that keeps
// its case. An empty datagram leaves an empty verb and ends in the unknown-command error.
ControlCommand ParseControl(const std::string& strDatagram) {
    std::string strText = strDatagram;
    // One line break goes, "\n" before "\r", so that "\r\n" is removed as well.
    if (!strText.empty() && strText.back() == '\n') strText.pop_back();
    if (!strText.empty() && strText.back() == '\r') strText.pop_back();
    strText = Trim(strText);
    const size_t nBlank = strText.find_first_of(" \t");
    const std::string strVerb = Lower(strText.substr(0, nBlank));
    const std::string strValue = nBlank == std::string::npos ? "" : Trim(strText.substr(nBlank));
    using Verb = ControlCommand::Verb;
    ControlCommand cmd;
    static const std::pair<const char*, Verb> kPlain[] = {{"pause", Verb::kPause},
                                                          {"resume", Verb::kResume},
                                                          {"toggle", Verb::kToggle},
                                                          {"next", Verb::kNext},
                                                          {"status", Verb::kStatus}};
    for (const auto& [szName, verb] : kPlain) {
        if (strVerb != szName) continue;
        if (!strValue.empty()) throw BadValue("'" + strVerb + "' takes no value");
        cmd.verb = verb;
        return cmd;
    }
    const bool bTakesValue = strVerb == "seek" || strVerb == "speed" || strVerb == "bookmark";
    if (bTakesValue && strValue.empty()) {
        throw BadValue("'" + strVerb + "' needs a value: " +
                       (strVerb == "seek"    ? "+SECONDS, -SECONDS or HH:MM:SS[.mmm]"
                        : strVerb == "speed" ? "a speed of 0 or more"
                                             : "the bookmark's text"));
    }
    if (strVerb == "seek") {
        if (strValue[0] == '+' || strValue[0] == '-') {
            const std::string strSeconds = strValue.substr(1);
            // -1 stands for text that is no number, and the range test below refuses it. A lone
            // "+" and "--5" end there.
            const double dSeconds =
                IsDecimal(strSeconds) ? std::strtod(strSeconds.c_str(), nullptr) : -1.0;
            // A limit far past any training, well inside the clock's range.
            if (!(dSeconds >= 0) || dSeconds > 1e9) {
                throw BadValue("seek " + Quote(strValue) + ": +SECONDS or -SECONDS, e.g. -10");
            }
            // At most 1e9 seconds makes 1e12 ms, far inside int64_t; "-2.5" becomes -2500.
            const auto nMs = static_cast<int64_t>(std::llround(dSeconds * 1000));
            cmd.verb = Verb::kSeekBy;
            cmd.nMs = strValue[0] == '-' ? -nMs : nMs;
            return cmd;
        }
        // For kSeekTo nMs is a time of day without a date; for kSeekBy it is a signed distance.
        if (!ParseClock(strValue, cmd.nMs)) {
            throw BadValue("seek " + Quote(strValue) +
                           ": a clock time HH:MM:SS[.mmm] of the training, e.g. 14:30:05");
        }
        cmd.verb = Verb::kSeekTo;
        return cmd;
    }
    if (strVerb == "speed") {
        if (!IsDecimal(strValue)) {
            throw BadValue("speed " + Quote(strValue) + ": a number of 0 or more, e.g. 0.5");
        }
        cmd.verb = Verb::kSpeed;
        cmd.dSpeed = std::strtod(strValue.c_str(), nullptr);
        // IsDecimal sets no limit on the digits, and strtod returns infinity for a few hundred of
        // them.
        if (!std::isfinite(cmd.dSpeed)) throw BadValue("speed " + Quote(strValue) + ": too large");
        return cmd;
    }
    if (strVerb == "bookmark") {
        if (strValue.size() > kMaxBookmarkText) {
            throw BadValue("a bookmark's text is at most " + std::to_string(kMaxBookmarkText) +
                           " bytes");
        }
        const auto* p = reinterpret_cast<const unsigned char*>(strValue.data());
        for (size_t i = 0; i < strValue.size();) {
            // A length of 0 must throw, or the loop would never advance. Testing p[i] alone is
            // enough for control characters, as the later bytes of a UTF-8 character are 0x80 or
            // more. A tab inside the text is refused too.
            const size_t nLength = Utf8Length(p + i, strValue.size() - i);
            if (nLength == 0 || p[i] < 0x20 || p[i] == 0x7f) {
                throw BadValue("a bookmark's text is UTF-8 without control characters");
            }
            i += nLength;
        }
        cmd.verb = Verb::kBookmark;
        cmd.strText = strValue;
        return cmd;
    }
    throw BadValue("unknown command " + Quote(strVerb) +
                   ": pause, resume, toggle, seek, speed, next, bookmark or status");
}

std::string IsoLocal(int64_t nPoint) {
    std::string str = FormatPoint(nPoint);
    if (const size_t nBlank = str.find(' '); nBlank != std::string::npos) str[nBlank] = 'T';
    return str;
}

bool ParseIsoLocal(const std::string& strText, int64_t& nPoint) {
    // YYYY-MM-DDTHH:MM:SS.mmm, and a real day: what IsoLocal writes of the point read.
    static const char kShape[] = "0000-00-00T00:00:00.000";
    if (strText.size() != sizeof kShape - 1) return false;
    for (size_t i = 0; i < strText.size(); ++i) {
        const bool bDigit = std::isdigit(static_cast<unsigned char>(strText[i])) != 0;
        // A '0' in the shape stands for any digit; every other character must match exactly. This
        // makes the fixed offsets below valid.
        if (kShape[i] == '0' ? !bDigit : strText[i] != kShape[i]) return false;
    }
    const auto number = [&](size_t nAt, size_t nLength) {
        return std::atoll(strText.substr(nAt, nLength).c_str());
    };
    const int64_t nDate = number(0, 4) * 10000 + number(5, 2) * 100 + number(8, 2);
    const int64_t nTimeMs =
        ((number(11, 2) * 60 + number(14, 2)) * 60 + number(17, 2)) * 1000 + number(20, 3);
    if (number(5, 2) < 1 || number(5, 2) > 12 || number(8, 2) < 1 || nTimeMs >= kDayMs) {
        return false;
    }
    const int64_t n = LocalMs(nDate, nTimeMs);
    // Writing the point back catches what the ranges above let through: 14:75:00 is less than a
    // day in milliseconds but comes back as 15:15:00, and 30 February cannot come back as itself.
    // nPoint is set only after this, so a failure leaves the caller's value alone.
    if (IsoLocal(n) != strText) return false;
    nPoint = n;
    return true;
}

std::string StateJson(const PlayerState& state, const SentCounts& counts,
                      const std::string& strError) {
    nlohmann::ordered_json j;
    // The state follows even when a command failed, so an answer with "ok" false still tells where
    // the player stands.
    j["ok"] = strError.empty();
    if (!strError.empty()) j["error"] = Utf8Text(strError);
    j["paused"] = state.bPaused;
    j["ended"] = state.bEnded;
    j["speed"] = state.dSpeed;
    j["at"] = IsoLocal(state.nAt);
    j["place"] = state.nPlace;
    j["total"] = state.nTotal;
    j["sent"] = counts.nSent;
    j["skipped"] = counts.nSkipped;
    return j.dump() + "\n";
}

std::string StatusLine(const PlayerState& state, const SentCounts& counts) {
    const int64_t nLength = state.nLastAt - state.nFirstAt;
    // A point before the first message counts as nothing done, not as a negative duration.
    const int64_t nDone = std::max<int64_t>(0, state.nAt - state.nFirstAt);
    // The share is rounded down and capped: 599 of 600 s shows 99, and a point past the last
    // message shows 100. A recording of no length gives 100 without dividing by zero.
    const int nShare =
        nLength > 0 ? static_cast<int>(std::min<int64_t>(nDone, nLength) * 100 / nLength) : 100;
    char szSpeed[32];
    std::snprintf(szSpeed, sizeof szSpeed, "%g", state.dSpeed);
    // Reduces the point to its time of day, also for a negative one. nDone is not capped here, so
    // the time done may exceed the length beside it.
    return FormatTime(((state.nAt % kDayMs) + kDayMs) % kDayMs) + "  speed " + szSpeed + "  " +
           (state.bEnded    ? "ended"
            : state.bPaused ? "paused"
                            : "playing") +
           "  " + FormatDuration(nDone) + " of " + FormatDuration(nLength) + " (" +
           std::to_string(nShare) + "%)  " + std::to_string(counts.nSent) + " sent";
}

}  // namespace drtool
