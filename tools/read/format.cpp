/*
 * Turns stored integers and raw bytes into the text that people, spreadsheets and other programs
 * read. Dates arrive as packed decimals and times as milliseconds, which the code splits by
 * division and remainder. The Append functions add to a caller's string, and several of the
 * returning functions only hand them an empty one. IsoClock sets the process's time zone when it
 * is built, and its const methods then update cached values, so one clock must not be used by two
 * threads at once. The terminal and JSON functions walk their input with Utf8Length, whose 0 marks
 * a byte to escape or replace.
 */
#include "read/format.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "read/error.h"

namespace drtool {

std::string FormatDate(int64_t nDate) {
    // The date is one decimal number: 20261222 / 10000 is 2026, / 100 % 100 is 12 and % 100 is 22.
    // Nothing is validated, so 0 gives "0000-00-00".
    char sz[32];
    std::snprintf(sz, sizeof sz, "%04lld-%02lld-%02lld", static_cast<long long>(nDate / 10000),
                  static_cast<long long>(nDate / 100 % 100), static_cast<long long>(nDate % 100));
    return sz;
}

std::string FormatTime(int64_t nTimeMs) {
    std::string str;
    AppendTime(nTimeMs, str);
    return str;
}

std::string FormatDuration(int64_t nMs) {
    const char* szSign = nMs < 0 ? "-" : "";
    // Unsigned, so that the most negative span has a magnitude too.
    const unsigned long long n = nMs < 0 ? 0ULL - static_cast<unsigned long long>(nMs)
                                         : static_cast<unsigned long long>(nMs);
    // Hours are neither padded nor wrapped into days: 90000000 ms gives "25:00:00.000".
    char sz[40];
    std::snprintf(sz, sizeof sz, "%s%llu:%02llu:%02llu.%03llu", szSign, n / 3600000, n / 60000 % 60,
                  n / 1000 % 60, n % 1000);
    return sz;
}

std::string FormatCommand(int64_t nCommand) {
    std::string str;
    AppendCommand(nCommand, str);
    return str;
}

namespace {

// n (0 <= n < 10^nWidth) in nWidth decimal digits, with leading zeros.
void AppendDigits(uint64_t n, int nWidth, std::string& strOut) {
    char sz[20];
    // Filled from the right, since the remainder yields the last digit first. A number too large
    // for nWidth would lose its leading digits.
    for (int i = nWidth - 1; i >= 0; --i, n /= 10) sz[i] = static_cast<char>('0' + n % 10);
    strOut.append(sz, static_cast<size_t>(nWidth));
}

// At least nWidth digits: as printf's %0*lld of a number that is not negative.
void AppendPadded(uint64_t n, int nWidth, std::string& strOut) {
    char sz[24];
    // A uint64_t has at most 20 digits, so the buffer suffices and the result needs no error
    // check.
    const auto res = std::to_chars(sz, sz + sizeof sz, n);
    for (auto nDigits = res.ptr - sz; nDigits < nWidth; ++nDigits) strOut += '0';
    strOut.append(sz, res.ptr);
}

}  // namespace

void AppendInteger(int64_t n, std::string& strOut) {
    char sz[24];
    const auto res = std::to_chars(sz, sz + sizeof sz, n);
    strOut.append(sz, res.ptr);
}

void AppendTime(int64_t nTimeMs, std::string& strOut) {
    // A negative time is written as "00:00:00.000". Hours go through AppendPadded because they may
    // outgrow two digits (360000000 ms gives "100:00:00.000"); the other parts are remainders that
    // fit their fixed widths.
    const auto n = static_cast<uint64_t>(nTimeMs < 0 ? 0 : nTimeMs);
    AppendPadded(n / 3600000, 2, strOut);
    strOut += ':';
    AppendDigits(n / 60000 % 60, 2, strOut);
    strOut += ':';
    AppendDigits(n / 1000 % 60, 2, strOut);
    strOut += '.';
    AppendDigits(n % 1000, 3, strOut);
}

void AppendCommand(int64_t nCommand, std::string& strOut) {
    // The range is that of a signed 16-bit number, so 40000 stays decimal although it would fit
    // four hex digits.
    if (nCommand < -32768 || nCommand > 32767) {
        AppendInteger(nCommand, strOut);
        return;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    // The mask keeps the low half of the two's complement form: -32768 becomes 0xFFFF8000 and then
    // 0x8000.
    const unsigned n = static_cast<unsigned>(nCommand) & 0xFFFFu;
    const char sz[6] = {
        '0', 'x', kDigits[n >> 12], kDigits[n >> 8 & 15], kDigits[n >> 4 & 15], kDigits[n & 15]};
    // The array has no terminating zero, so its length must be passed.
    strOut.append(sz, sizeof sz);
}

std::string DateTime(int64_t nDate, int64_t nTimeMs) {
    return FormatDate(nDate) + " " + FormatTime(nTimeMs);
}

IsoClock::IsoClock(const std::string& strZone, bool bUtc) : m_bUtc(bUtc) {
    if (!strZone.empty()) {
        // The C library takes an unknown name for UTC without a word: look the name up first.
        const char* szDir = std::getenv("TZDIR");
        const std::filesystem::path dir = szDir != nullptr ? szDir : "/usr/share/zoneinfo";
        std::error_code ec;
        // An absolute path would replace dir in the join, and ".." could climb out of it; both are
        // refused before the disk is asked.
        if (strZone[0] == '/' || strZone.find("..") != std::string::npos ||
            !std::filesystem::is_regular_file(dir / strZone, ec)) {
            throw BadValue("unknown time zone '" + strZone +
                           "': use an IANA name such as Europe/Berlin or UTC");
        }
        // TZ belongs to the whole process, so this also changes the zone for other code that uses
        // local time.
        setenv("TZ", (":" + strZone).c_str(), 1);
    }
    tzset();
}

std::string IsoClock::Format(int64_t nDate, int64_t nTimeMs) const {
    std::string str;
    Append(nDate, nTimeMs, str);
    return str;
}

int64_t IsoClock::Offset(int64_t nDate, const tm& wall, int64_t nWall) const {
    // The offset changes only on the hour in practice; one lookup an hour keeps exports fast.
    const int64_t nKey = nDate * 100 + wall.tm_hour;
    if (nKey == m_nLastKey) return m_nLastOffset;
    auto it = m_mapOffsets.find(nKey);
    if (it == m_mapOffsets.end()) {
        // mktime normalizes the struct it is given, so it gets a copy. With tm_isdst at -1 the
        // library decides whether summer time applies.
        tm local = wall;
        local.tm_isdst = -1;
        const time_t tAt = mktime(&local);
        // The wall time read as UTC, less the true instant, is the offset: 17:04 in Berlin in
        // winter is 16:04 UTC, which gives 3600.
        it = m_mapOffsets.emplace(nKey, nWall - static_cast<int64_t>(tAt)).first;
    }
    m_nLastKey = nKey;
    m_nLastOffset = it->second;
    return it->second;
}

void IsoClock::Append(int64_t nDate, int64_t nTimeMs, std::string& strOut) const {
    const int64_t nYear = nDate / 10000, nMonth = nDate / 100 % 100, nDay = nDate % 100;
    // Values out of range leave strOut untouched. This also keeps nDate above 0, the initial
    // m_nLastDate, so the first valid row always fills the cache.
    if (nYear < 1 || nYear > 9999 || nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31 ||
        nTimeMs < 0 || nTimeMs >= 86400000) {
        return;
    }
    tm wall{};
    wall.tm_year = static_cast<int>(nYear - 1900);
    wall.tm_mon = static_cast<int>(nMonth - 1);
    wall.tm_mday = static_cast<int>(nDay);
    wall.tm_hour = static_cast<int>(nTimeMs / 3600000);
    wall.tm_min = static_cast<int>(nTimeMs / 60000 % 60);
    wall.tm_sec = static_cast<int>(nTimeMs / 1000 % 60);
    if (nDate != m_nLastDate) {
        // timegm normalizes its argument too: 20260231 comes back as 3 March, and day 3 differs
        // from 31. The verdict is cached with the date, so further rows of an unreal date stop
        // early.
        tm fields{};
        fields.tm_year = wall.tm_year, fields.tm_mon = wall.tm_mon, fields.tm_mday = wall.tm_mday;
        m_nLastMidnight = static_cast<int64_t>(timegm(&fields));  // the wall clock read as UTC
        m_bLastDateReal = fields.tm_mday == wall.tm_mday;         // not 31 February
        m_nLastDate = nDate;
    }
    if (!m_bLastDateReal) return;
    const int64_t nWall = m_nLastMidnight + nTimeMs / 1000;
    const int64_t nOffset = Offset(nDate, wall, nWall);
    const auto nMs = static_cast<uint64_t>(nTimeMs % 1000);
    tm at = wall;
    if (m_bUtc) {
        // Subtracting the offset can change the date as well: 00:30 on 1 January at +01:00 is
        // 23:30 on 31 December. Hence all fields are taken anew from gmtime_r.
        const auto tAt = static_cast<time_t>(nWall - nOffset);
        gmtime_r(&tAt, &at);
    }
    // A year from 0 (the first day of year 1, east of UTC) to 10000.
    AppendPadded(static_cast<uint64_t>(at.tm_year + 1900), 4, strOut);
    strOut += '-';
    AppendDigits(static_cast<uint64_t>(at.tm_mon + 1), 2, strOut);
    strOut += '-';
    AppendDigits(static_cast<uint64_t>(at.tm_mday), 2, strOut);
    strOut += 'T';
    AppendDigits(static_cast<uint64_t>(at.tm_hour), 2, strOut);
    strOut += ':';
    AppendDigits(static_cast<uint64_t>(at.tm_min), 2, strOut);
    strOut += ':';
    AppendDigits(static_cast<uint64_t>(at.tm_sec), 2, strOut);
    strOut += '.';
    AppendDigits(nMs, 3, strOut);
    if (m_bUtc) {
        strOut += 'Z';
        return;
    }
    // The sign is written apart from the magnitude: -12600 seconds gives '-', 12600 / 3600 = 3 and
    // 210 % 60 = 30, so "-03:30".
    const uint64_t nAbs = static_cast<uint64_t>(nOffset < 0 ? -nOffset : nOffset);
    strOut += nOffset < 0 ? '-' : '+';
    AppendPadded(nAbs / 3600, 2, strOut);
    strOut += ':';
    AppendDigits(nAbs / 60 % 60, 2, strOut);
}

std::string Lower(std::string str) {
    // tolower is defined only for unsigned char values and EOF, so a negative char must be
    // converted first.
    for (char& c : str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return str;
}

std::string Trim(const std::string& str) {
    const size_t nBegin = str.find_first_not_of(" \t");
    if (nBegin == std::string::npos) return std::string();
    // At least one other character exists here, so the search from the end cannot fail.
    return str.substr(nBegin, str.find_last_not_of(" \t") - nBegin + 1);
}

bool ParseInt64(const std::string& strText, int64_t& nValue, int nBase) {
    // strtoll reads no digits from an empty text and stops at its terminator, which would pass for
    // a valid 0 below.
    if (strText.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* pEnd = nullptr;
    const long long n = std::strtoll(strText.c_str(), &pEnd, nBase);
    // Text left over after the number makes it invalid. nValue is written only on success.
    if (errno != 0 || pEnd == nullptr || *pEnd != '\0') return false;
    nValue = n;
    return true;
}

std::string Hex(const std::string& strBytes) {
    std::string strOut;
    AppendHex(strBytes, strOut);
    return strOut;
}

// Makes room once and then writes through a raw pointer. strBytes and strOut must be different
// strings, because the resize would change the input.
void AppendHex(const std::string& strBytes, std::string& strOut) {
    // Both digits of each byte value, so that a byte is one copy of two characters.
    static const auto s_arrPairs = [] {
        static const char kDigits[] = "0123456789abcdef";
        std::array<char, 512> arr{};
        for (size_t i = 0; i < 256; ++i) {
            // The pair for byte b starts at 2 * b: 0xab is 171, so 'a' and 'b' are at 342 and 343.
            arr[2 * i] = kDigits[i >> 4];
            arr[2 * i + 1] = kDigits[i & 0xF];
        }
        return arr;
    }();
    const size_t nAt = strOut.size();
    strOut.resize(nAt + strBytes.size() * 2);
    char* p = &strOut[nAt];
    const auto* pIn = reinterpret_cast<const unsigned char*>(strBytes.data());
    const unsigned char* const pEnd = pIn + strBytes.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time, a payload being most of an export's text: each half-byte n
    // becomes '0' + n, and 'a' - '0' - 10 more when it is above 9.
    const __m128i nibble = _mm_set1_epi8(0x0F), zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9),
                  letters = _mm_set1_epi8('a' - '0' - 10);
    const auto digits = [&](__m128i n) {
        // The comparison gives all ones or zero per byte, so it selects the extra 39: 7 becomes 55
        // ('7'), and 12 becomes 12 + 48 + 39 = 99 ('c').
        return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), letters));
    };
    for (; pEnd - pIn >= 16; pIn += 16, p += 32) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn));
        // SSE2 has no shift of single bytes. The 16-bit shift drags in bits of the neighbouring
        // byte, which the mask removes.
        const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
        const __m128i low = digits(_mm_and_si128(bytes, nibble));
        // Interleaving puts each high digit before its low one, the first eight bytes here and the
        // last eight below.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(high, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi8(high, low));
    }
#endif
    // The tail of fewer than 16 bytes, or the whole input without SSE2.
    for (; pIn != pEnd; ++pIn, p += 2) std::memcpy(p, &s_arrPairs[2 * *pIn], 2);
}

size_t Utf8Length(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t nMore = 0;
    uint32_t nCode = 0, nLeast = 0;
    // The lead byte sets how many bytes follow, the bits it contributes and the smallest code this
    // length may hold. C0, C1 and F5 upwards start no valid sequence.
    if (c >= 0xC2 && c <= 0xDF) {
        nMore = 1, nCode = c & 0x1Fu, nLeast = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        nMore = 2, nCode = c & 0x0Fu, nLeast = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        nMore = 3, nCode = c & 0x07u, nLeast = 0x10000;
    } else {
        return 0;
    }
    // n is at least 1, so n - 1 cannot wrap. A sequence cut off by the end of the text counts as
    // invalid.
    if (n - 1 < nMore) return 0;
    for (size_t j = 1; j <= nMore; ++j) {
        if ((p[j] & 0xC0) != 0x80) return 0;
        nCode = nCode << 6 | (p[j] & 0x3Fu);
    }
    // E0 80 80 decodes to 0, below 0x800, and is an overlong form; ED A0 80 decodes to the
    // surrogate D800. Both give 0.
    if (nCode < nLeast || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) return 0;
    return nMore + 1;
}

std::string TerminalText(const std::string& str) {
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    std::string strOut;
    for (size_t i = 0; i < str.size();) {
        const size_t n = Utf8Length(p + i, str.size() - i);
        // C0 controls, DEL, and the C1 controls U+0080 to U+009F.
        const bool bControl =
            n == 1 ? (p[i] < 0x20 || p[i] == 0x7F) : n == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0;
        // An invalid sequence is escaped one byte at a time, and reading resumes at the next byte.
        // A C1 control is escaped whole: U+0085 becomes "\xc2\x85".
        if (n == 0 || bControl) {
            const size_t nBytes = n == 0 ? 1 : n;
            for (size_t j = 0; j < nBytes; ++j) {
                char sz[8];
                std::snprintf(sz, sizeof sz, "\\x%02x", p[i + j]);
                strOut += sz;
            }
            i += nBytes;
        } else {
            strOut.append(str, i, n);
            i += n;
        }
    }
    return strOut;
}

namespace {

// "-2", "+1.5e-3", "-inf", "nan": a number as drtool writes one, of a token without blanks.
bool IsPlainNumber(const std::string& str, size_t nBegin, size_t nEnd) {
    size_t i = nBegin;
    if (i < nEnd && (str[i] == '-' || str[i] == '+')) ++i;
    if (str.compare(i, nEnd - i, "inf") == 0 || str.compare(i, nEnd - i, "nan") == 0) return true;
    auto digits = [&] {
        const size_t nFrom = i;
        while (i < nEnd && str[i] >= '0' && str[i] <= '9') ++i;
        return i > nFrom;
    };
    bool bDigits = digits();
    if (i < nEnd && str[i] == '.') {
        ++i;
        // Digits on either side of the point are enough: "5." and ".5" pass, "." does not.
        bDigits = digits() || bDigits;
    }
    if (!bDigits) return false;
    if (i < nEnd && (str[i] == 'e' || str[i] == 'E')) {
        ++i;
        if (i < nEnd && (str[i] == '-' || str[i] == '+')) ++i;
        if (!digits()) return false;
    }
    // The token must be used up: "-1+2" stops at the second sign and is no number.
    return i == nEnd;
}

bool RunsAsFormula(const std::string& str) {
    if (str.find_first_of("\t\r") != std::string::npos) return true;
    if (str.empty() || std::string("=+-@").find(str[0]) == std::string::npos) return false;
    // The bound includes str.size(), so a trailing space yields an empty last token, which is no
    // number. "-1 2.5" stays as it is; "-1 x" counts as a formula.
    for (size_t nBegin = 0; nBegin <= str.size();) {
        size_t nEnd = str.find(' ', nBegin);
        if (nEnd == std::string::npos) nEnd = str.size();
        if (!IsPlainNumber(str, nBegin, nEnd)) return true;
        nBegin = nEnd + 1;
    }
    return false;
}

}  // namespace

std::string CsvCell(const std::string& str) {
    // The apostrophe goes in before quoting, so that it lands inside the quotes as part of the
    // cell's text: =A1,B1 becomes "'=A1,B1".
    const std::string strCell = RunsAsFormula(str) ? "'" + str : str;
    if (strCell.find_first_of(",\"\r\n") == std::string::npos) return strCell;
    std::string strOut = "\"";
    for (char c : strCell) strOut += c == '"' ? std::string("\"\"") : std::string(1, c);
    return strOut + "\"";
}

std::string TerminalLines(const std::string& str) {
    std::string strOut;
    size_t nStart = 0;
    for (;;) {
        // A message's own lines after the first are indented; a line break before text that
        // is not came from a name or a path, and is shown as the byte it is.
        size_t nEnd = str.find('\n', nStart);
        while (nEnd != std::string::npos && nEnd + 1 < str.size() && str[nEnd + 1] != ' ' &&
               str[nEnd + 1] != '\t') {
            nEnd = str.find('\n', nEnd + 1);
        }
        // On the last line nEnd is npos, and substr cuts the huge count down to the rest of the
        // text.
        const std::string strLine = str.substr(nStart, nEnd - nStart);
        if (nStart != 0) strOut += '\n';
        strOut += TerminalText(strLine);
        if (nEnd == std::string::npos) return strOut;
        nStart = nEnd + 1;
    }
}

std::string Utf8Text(const std::string& str, bool* pReplaced) {
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    std::string strOut;
    for (size_t i = 0; i < str.size();) {
        const size_t n = Utf8Length(p + i, str.size() - i);
        if (n == 0) {
            strOut += "\xEF\xBF\xBD";
            // The flag is only ever set, so the caller must initialize it and can share it between
            // several calls.
            if (pReplaced != nullptr) *pReplaced = true;
            ++i;
        } else {
            strOut.append(str, i, n);
            i += n;
        }
    }
    return strOut;
}

void CheckStream(std::ostream& out) {
    // A stream's failure state stays set, so one check after many writes is enough. Buffered text
    // can still fail later, when it is flushed.
    if (!out) throw Error("writing the output failed");
}

}  // namespace drtool
