/*
 * Turns dates, times, command numbers and raw bytes into text, and parses numbers from text. The
 * functions share no state. TerminalText and Utf8Text walk their input with one decoder,
 * Utf8Length, and differ in what they do with bytes it rejects: the first writes hex escapes, the
 * second U+FFFD. CheckStream turns the failed state of a stream into an exception.
 */
#include "format.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "recording.h"

namespace drtool {

// The date is one decimal number, year, month and day: 20240305 / 10000 is 2024, / 100 % 100 is 3
// and % 100 is 5, which gives "2024-03-05".
std::string FormatDate(int64_t nDate) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%04lld-%02lld-%02lld", static_cast<long long>(nDate / 10000),
                  static_cast<long long>(nDate / 100 % 100), static_cast<long long>(nDate % 100));
    return sz;
}

std::string FormatTime(int64_t nTimeMs) {
    // A negative time is shown as midnight. The hours do not wrap at 24: 90000000 gives
    // "25:00:00.000".
    const long long n = nTimeMs < 0 ? 0 : nTimeMs;
    char sz[32];
    std::snprintf(sz, sizeof sz, "%02lld:%02lld:%02lld.%03lld", n / 3600000, n / 60000 % 60,
                  n / 1000 % 60, n % 1000);
    return sz;
}

std::string FormatDuration(int64_t nMs) {
    // The sign is taken off first, because / and % on a negative number would put a minus into
    // each field: -1500 gives "-0:00:01.500".
    const char* szSign = nMs < 0 ? "-" : "";
    const long long n = nMs < 0 ? -nMs : nMs;
    char sz[40];
    std::snprintf(sz, sizeof sz, "%s%lld:%02lld:%02lld.%03lld", szSign, n / 3600000, n / 60000 % 60,
                  n / 1000 % 60, n % 1000);
    return sz;
}

std::string FormatCommand(int64_t nCommand) {
    // Hex is for values that fit 16 signed bits; the mask keeps their two's complement, so -1
    // becomes 0xFFFF. Others, such as 40000, stay decimal.
    if (nCommand < -32768 || nCommand > 32767) return std::to_string(nCommand);
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%04X", static_cast<unsigned>(nCommand) & 0xFFFFu);
    return sz;
}

std::string DateTime(int64_t nDate, int64_t nTimeMs) {
    return FormatDate(nDate) + " " + FormatTime(nTimeMs);
}

std::string Lower(std::string str) {
    for (char& c : str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return str;
}

std::string Trim(const std::string& str) {
    const size_t nBegin = str.find_first_not_of(" \t");
    // Text of blanks alone ends here, so the last non-blank below is sure to exist.
    if (nBegin == std::string::npos) return std::string();
    return str.substr(nBegin, str.find_last_not_of(" \t") - nBegin + 1);
}

bool ParseInt64(const std::string& strText, int64_t& nValue, int nBase) {
    if (strText.empty()) return false;
    // strtoll reports overflow through errno and does not clear it on success, so an old error
    // would look like a failure.
    errno = 0;
    char* pEnd = nullptr;
    const long long n = std::strtoll(strText.c_str(), &pEnd, nBase);
    // The whole text must be the number: "12x" fails at the x. On failure nValue keeps its old
    // value.
    if (errno != 0 || pEnd == nullptr || *pEnd != '\0') return false;
    nValue = n;
    return true;
}

std::string Hex(const std::string& strBytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string strOut(strBytes.size() * 2, '0');
    for (size_t i = 0; i < strBytes.size(); ++i) {
        // A plain char may be negative and would then index before the digits.
        const auto by = static_cast<unsigned char>(strBytes[i]);
        strOut[2 * i] = kDigits[by >> 4];
        strOut[2 * i + 1] = kDigits[by & 0xF];
    }
    return strOut;
}

std::string XmlEscape(const std::string& str) {
    std::string strOut;
    // One pass over the input, so the '&' of an entity just written is not escaped again. An
    // apostrophe stays as it is: attributes need double quotes.
    for (char c : str) {
        switch (c) {
            case '&':
                strOut += "&amp;";
                break;
            case '<':
                strOut += "&lt;";
                break;
            case '>':
                strOut += "&gt;";
                break;
            case '"':
                strOut += "&quot;";
                break;
            default:
                strOut += c;
        }
    }
    return strOut;
}

namespace {

// The length of the UTF-8 sequence at p (of n bytes left), or 0 when it is not one: shortest
// forms only, no surrogates, nothing above U+10FFFF.
size_t Utf8Length(const unsigned char* p, size_t n) {
    // Reads p[0] at once, so n must be at least 1; with 0 the n - 1 below would also wrap.
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t nMore = 0;
    uint32_t nCode = 0, nLeast = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        nMore = 1, nCode = c & 0x1Fu, nLeast = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        nMore = 2, nCode = c & 0x0Fu, nLeast = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        nMore = 3, nCode = c & 0x07u, nLeast = 0x10000;
    } else {
        return 0;
    }
    if (n - 1 < nMore) return 0;
    for (size_t j = 1; j <= nMore; ++j) {
        if ((p[j] & 0xC0) != 0x80) return 0;
        nCode = nCode << 6 | (p[j] & 0x3Fu);
    }
    // The lead byte does not rule out every bad form: E0 80 80 decodes to 0, below its least value
    // 0x800, and ED A0 80 to the surrogate U+D800.
    if (nCode < nLeast || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) return 0;
    return nMore + 1;
}

}  // namespace

std::string TerminalText(const std::string& str) {
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    std::string strOut;
    for (size_t i = 0; i < str.size();) {
        const size_t n = Utf8Length(p + i, str.size() - i);
        // C0 controls, DEL, and the C1 controls U+0080 to U+009F.
        const bool bControl =
            n == 1 ? (p[i] < 0x20 || p[i] == 0x7F) : n == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0;
        if (n == 0 || bControl) {
            // A malformed sequence gives up one byte, and decoding starts afresh at the next. A C1
            // control has both bytes escaped: C2 9B becomes "\xc2\x9b".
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

std::string Utf8Text(const std::string& str, bool* pReplaced) {
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    std::string strOut;
    for (size_t i = 0; i < str.size();) {
        const size_t n = Utf8Length(p + i, str.size() - i);
        if (n == 0) {
            strOut += "\xEF\xBF\xBD";
            // Set on a replacement but not cleared otherwise, so a caller can gather several texts
            // in one flag that it starts as false.
            if (pReplaced != nullptr) *pReplaced = true;
            // One byte at a time: E2 82 at the end of the text becomes two U+FFFD.
            ++i;
        } else {
            strOut.append(str, i, n);
            i += n;
        }
    }
    return strOut;
}

void CheckStream(std::ostream& out) {
    // A failed write leaves its state set on the stream, so one check after many writes is enough.
    if (!out) throw Error("writing the output failed");
}

}  // namespace drtool
