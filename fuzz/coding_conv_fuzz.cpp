// libFuzzer harness for the text conversion (Global/coding_conv.h): any bytes, as a text of
// exactly their length for isUtf8 and as a zero-terminated text for gbk_to_utf8_str, each on
// the heap with nothing readable behind it, so AddressSanitizer sees any read past the end.
// Whatever the conversion gives must be strict UTF-8; a text that passed the test must come
// back unchanged.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "coding_conv.h"

namespace {

// UTF-8 as the standard has it: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsStrictUtf8(const std::string& strText) {
    const auto* p = reinterpret_cast<const unsigned char*>(strText.data());
    const size_t n = strText.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t nMore = 0;
        uint32_t nCode = 0, nLeast = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            nMore = 1, nCode = c & 0x1Fu, nLeast = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nMore = 2, nCode = c & 0x0Fu, nLeast = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nMore = 3, nCode = c & 0x07u, nLeast = 0x10000;
        } else {
            return false;
        }
        if (n - i - 1 < nMore) return false;
        for (size_t j = 1; j <= nMore; ++j) {
            if ((p[i + j] & 0xC0) != 0x80) return false;
            nCode = nCode << 6 | (p[i + j] & 0x3Fu);
        }
        if (nCode < nLeast || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF))
            return false;
        i += nMore + 1;
    }
    return true;
}

[[noreturn]] void Fail(const char* szWhat, const std::string& strOut) {
    std::fprintf(stderr, "%s (%zu bytes out)\n", szWhat, strOut.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > static_cast<size_t>(INT_MAX)) return 0;

    // The test on exactly the given bytes.
    std::unique_ptr<char[]> pExact(new char[nSize]);
    if (nSize > 0) std::memcpy(pExact.get(), pData, nSize);
    (void)isUtf8(pExact.get(), static_cast<int>(nSize));

    // The conversion on the bytes before the first zero, then the zero: the text ends there.
    const size_t nLen = strnlen(reinterpret_cast<const char*>(pData), nSize);
    std::unique_ptr<char[]> pText(new char[nLen + 1]);
    std::memcpy(pText.get(), pData, nLen);
    pText[nLen] = '\0';
    const bool bPasses = isUtf8(pText.get(), static_cast<int>(nLen));
    const std::string strOut = gbk_to_utf8_str(pText.get());
    if (bPasses) {
        if (strOut != std::string(pText.get(), nLen))
            Fail("a text that passed was changed", strOut);
    } else {
        if (!IsStrictUtf8(strOut)) Fail("the conversion gave no valid UTF-8", strOut);
        if (strOut.find('\0') != std::string::npos) Fail("the conversion gave a zero byte", strOut);
    }
    return 0;
}
