// Text shared by drtool's verbs: stored dates, times and command numbers as people read them,
// and the small parsing and escaping helpers the verbs have in common.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace drtool {

std::string FormatDate(int64_t nDate);    // 20261222 -> "2026-12-22"
std::string FormatTime(int64_t nTimeMs);  // 52200123 -> "14:30:00.123"
std::string FormatDuration(int64_t nMs);  // 3723456 -> "1:02:03.456"
// -32768 -> "0x8000", 257 -> "0x0101"; a value that is no 16-bit command stays decimal: "70000".
std::string FormatCommand(int64_t nCommand);
std::string DateTime(int64_t nDate, int64_t nTimeMs);  // "2026-12-22 14:30:00.123"
// The same texts appended to strOut, for writers of many rows that reuse one buffer.
void AppendInteger(int64_t n, std::string& strOut);
void AppendTime(int64_t nTimeMs, std::string& strOut);
void AppendCommand(int64_t nCommand, std::string& strOut);

// Stored local times as ISO 8601 with their UTC offset: "2026-12-22T17:04:17.139+01:00". A
// recording does not say in which zone it was made, so the zone is this machine's unless an
// IANA name is given; with bUtc the same instant is given in UTC ("...T16:04:17.139Z").
class IsoClock {
  public:
    IsoClock() : IsoClock("", false) {}
    // Throws BadValue for a name that is not a zone of this machine's time-zone data.
    IsoClock(const std::string& strZone, bool bUtc);
    // Empty when the stored date and time are no real local time.
    std::string Format(int64_t nDate, int64_t nTimeMs) const;
    // The same text appended to strOut; nothing when Format gives an empty text.
    void Append(int64_t nDate, int64_t nTimeMs, std::string& strOut) const;

  private:
    // The offset of the zone at this wall time, looked up once an hour of each date.
    int64_t Offset(int64_t nDate, const struct tm& wall, int64_t nWall) const;

    bool m_bUtc;
    mutable std::map<int64_t, int64_t> m_mapOffsets;  // (date, hour) -> offset in seconds
    // Rows come in time order: the last date's midnight and the last hour's offset are kept.
    mutable int64_t m_nLastDate = 0, m_nLastMidnight = 0;
    mutable bool m_bLastDateReal = false;
    mutable int64_t m_nLastKey = -1, m_nLastOffset = 0;
};

std::string Lower(std::string str);
std::string Trim(const std::string& str);  // without leading and trailing blanks and tabs
// The whole text as one integer of nBase; false when it is not one or out of range.
bool ParseInt64(const std::string& strText, int64_t& nValue, int nBase = 10);

std::string Hex(const std::string& strBytes);  // two lower-case digits a byte
void AppendHex(const std::string& strBytes, std::string& strOut);
// The length of the UTF-8 sequence at p (of n > 0 bytes left), or 0 when it is not one:
// shortest forms only, no surrogates, nothing above U+10FFFF.
size_t Utf8Length(const unsigned char* p, size_t n);

// Text from a file or a path, for a terminal: control bytes and bytes that are not UTF-8 as
// \xNN, so that no text can move the cursor or clear the screen.
std::string TerminalText(const std::string& str);
// A message of several lines, for a terminal: each line as TerminalText gives it. A line break
// is kept only before a line that starts with a blank or a tab, as a message's own lines do;
// any other is escaped, so that no text inside a message can pass for a message of its own.
std::string TerminalLines(const std::string& str);
// Text from a file or a path, for JSON: bytes that are not UTF-8 each become U+FFFD. Sets
// *pReplaced when that happened.
std::string Utf8Text(const std::string& str, bool* pReplaced = nullptr);

// One CSV cell: quoted when the text holds a separator, a quote or a line break. A text that a
// spreadsheet would run as a formula (it starts with '=', '+', '-' or '@', or holds a tab or a
// carriage return) gets a leading apostrophe, as OWASP advises; numbers, and lists of numbers
// parted by spaces as arrays are written, stay as they are.
std::string CsvCell(const std::string& str);

// Throws Error when a write to the output failed (a full disk, a closed pipe).
void CheckStream(std::ostream& out);

}  // namespace drtool
