#include "format.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "recording.h"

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
    const long long n = nMs < 0 ? -nMs : nMs;
    char sz[40];
    std::snprintf(sz, sizeof sz, "%s%lld:%02lld:%02lld.%03lld", szSign, n / 3600000, n / 60000 % 60,
                  n / 1000 % 60, n % 1000);
    return sz;
}

std::string FormatCommand(int64_t nCommand) {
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

std::string XmlEscape(const std::string& str) {
    std::string strOut;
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

void CheckStream(std::ostream& out) {
    if (!out) throw Error("writing the output failed");
}

}  // namespace drtool
