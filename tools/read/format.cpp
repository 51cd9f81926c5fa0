#include "read/format.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "read/error.h"

namespace drtool {

std::string FormatDate(int64_t nDate) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%04lld-%02lld-%02lld", static_cast<long long>(nDate / 10000),
                  static_cast<long long>(nDate / 100 % 100), static_cast<long long>(nDate % 100));
    return sz;
}

std::string FormatTime(int64_t nTimeMs) {
    const long long n = nTimeMs < 0 ? 0 : nTimeMs;
    char sz[32];
    std::snprintf(sz, sizeof sz, "%02lld:%02lld:%02lld.%03lld", n / 3600000, n / 60000 % 60,
                  n / 1000 % 60, n % 1000);
    return sz;
}

std::string FormatDuration(int64_t nMs) {
    const char* szSign = nMs < 0 ? "-" : "";
    // Unsigned, so that the most negative span has a magnitude too.
    const unsigned long long n = nMs < 0 ? 0ULL - static_cast<unsigned long long>(nMs)
                                         : static_cast<unsigned long long>(nMs);
    char sz[40];
    std::snprintf(sz, sizeof sz, "%s%llu:%02llu:%02llu.%03llu", szSign, n / 3600000, n / 60000 % 60,
                  n / 1000 % 60, n % 1000);
    return sz;
}

std::string FormatCommand(int64_t nCommand) {
    if (nCommand < -32768 || nCommand > 32767) return std::to_string(nCommand);
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%04X", static_cast<unsigned>(nCommand) & 0xFFFFu);
    return sz;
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
        if (strZone[0] == '/' || strZone.find("..") != std::string::npos ||
            !std::filesystem::is_regular_file(dir / strZone, ec)) {
            throw BadValue("unknown time zone '" + strZone +
                           "': use an IANA name such as Europe/Berlin or UTC");
        }
        setenv("TZ", (":" + strZone).c_str(), 1);
    }
    tzset();
}

std::string IsoClock::Format(int64_t nDate, int64_t nTimeMs) const {
    const int64_t nYear = nDate / 10000, nMonth = nDate / 100 % 100, nDay = nDate % 100;
    if (nYear < 1 || nYear > 9999 || nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31 ||
        nTimeMs < 0 || nTimeMs >= 86400000) {
        return std::string();
    }
    tm wall{};
    wall.tm_year = static_cast<int>(nYear - 1900);
    wall.tm_mon = static_cast<int>(nMonth - 1);
    wall.tm_mday = static_cast<int>(nDay);
    wall.tm_hour = static_cast<int>(nTimeMs / 3600000);
    wall.tm_min = static_cast<int>(nTimeMs / 60000 % 60);
    wall.tm_sec = static_cast<int>(nTimeMs / 1000 % 60);
    tm fields = wall;
    const time_t tWall = timegm(&fields);  // the wall clock read as if it were UTC
    if (fields.tm_mday != wall.tm_mday) return std::string();  // 31 February
    // The offset changes only on the hour in practice; one lookup an hour keeps exports fast.
    const int64_t nKey = nDate * 100 + wall.tm_hour;
    auto it = m_mapOffsets.find(nKey);
    if (it == m_mapOffsets.end()) {
        tm local = wall;
        local.tm_isdst = -1;
        const time_t tAt = mktime(&local);
        it = m_mapOffsets.emplace(nKey, static_cast<int64_t>(tWall) - static_cast<int64_t>(tAt))
                 .first;
    }
    const int64_t nOffset = it->second;
    char sz[48];
    const auto nMs = static_cast<int>(nTimeMs % 1000);
    if (m_bUtc) {
        const auto tAt = static_cast<time_t>(static_cast<int64_t>(tWall) - nOffset);
        tm utc{};
        gmtime_r(&tAt, &utc);
        std::snprintf(sz, sizeof sz, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, nMs);
    } else {
        const int64_t nAbs = nOffset < 0 ? -nOffset : nOffset;
        std::snprintf(sz, sizeof sz, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                      wall.tm_year + 1900, wall.tm_mon + 1, wall.tm_mday, wall.tm_hour, wall.tm_min,
                      wall.tm_sec, nMs, nOffset < 0 ? '-' : '+', static_cast<int>(nAbs / 3600),
                      static_cast<int>(nAbs / 60 % 60));
    }
    return sz;
}

std::string Lower(std::string str) {
    for (char& c : str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return str;
}

std::string Trim(const std::string& str) {
    const size_t nBegin = str.find_first_not_of(" \t");
    if (nBegin == std::string::npos) return std::string();
    return str.substr(nBegin, str.find_last_not_of(" \t") - nBegin + 1);
}

bool ParseInt64(const std::string& strText, int64_t& nValue, int nBase) {
    if (strText.empty()) return false;
    errno = 0;
    char* pEnd = nullptr;
    const long long n = std::strtoll(strText.c_str(), &pEnd, nBase);
    if (errno != 0 || pEnd == nullptr || *pEnd != '\0') return false;
    nValue = n;
    return true;
}

std::string Hex(const std::string& strBytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string strOut(strBytes.size() * 2, '0');
    for (size_t i = 0; i < strBytes.size(); ++i) {
        const auto by = static_cast<unsigned char>(strBytes[i]);
        strOut[2 * i] = kDigits[by >> 4];
        strOut[2 * i + 1] = kDigits[by & 0xF];
    }
    return strOut;
}

size_t Utf8Length(const unsigned char* p, size_t n) {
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
        bDigits = digits() || bDigits;
    }
    if (!bDigits) return false;
    if (i < nEnd && (str[i] == 'e' || str[i] == 'E')) {
        ++i;
        if (i < nEnd && (str[i] == '-' || str[i] == '+')) ++i;
        if (!digits()) return false;
    }
    return i == nEnd;
}

bool RunsAsFormula(const std::string& str) {
    if (str.find_first_of("\t\r") != std::string::npos) return true;
    if (str.empty() || std::string("=+-@").find(str[0]) == std::string::npos) return false;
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
        const size_t nEnd = str.find('\n', nStart);
        const std::string strLine = str.substr(nStart, nEnd - nStart);
        if (nStart != 0) {
            strOut += '\n';
            if (strLine.empty() || (strLine[0] != ' ' && strLine[0] != '\t')) strOut += "  ";
        }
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
    if (!out) throw Error("writing the output failed");
}

}  // namespace drtool
