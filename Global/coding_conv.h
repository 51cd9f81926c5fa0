// Text conversion shared by the product's libraries: SQL texts and paths may reach us as GBK
// bytes, and the database takes UTF-8.
#pragma once

#include <boost/locale/encoding.hpp>

#include <cstring>
#include <string>

// Number of one bits before the first zero bit of a byte, from the highest bit: 0 to 8.
inline int preNUm(unsigned char byData) {
    int nNum = 0;
    for (unsigned char byMask = 0x80; byMask != 0 && (byData & byMask) != 0; byMask >>= 1) ++nNum;
    return nNum;
}

// The product's UTF-8 test: one-byte characters and sequences of three to eight bytes pass;
// two-byte sequences do not, because GBK text has that shape and must be converted. A sequence
// cut short by the end of the text fails, and no byte from szData[nLen] on is read.
inline bool isUtf8(const char* szData, int nLen) {
    const auto* pData = reinterpret_cast<const unsigned char*>(szData);
    int i = 0;
    while (i < nLen) {
        if (pData[i] < 0x80) {
            ++i;
            continue;
        }
        const int n = preNUm(pData[i]);
        if (n <= 2) return false;
        for (int j = 1; j < n; ++j) {
            if (i + j >= nLen || (pData[i + j] & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// A copy of the text when it passes the UTF-8 test, otherwise the text read as GBK and written
// as UTF-8; bytes that are not GBK are left out.
inline std::string gbk_to_utf8_str(const char* szText) {
    const int nLen = static_cast<int>(std::strlen(szText));
    if (isUtf8(szText, nLen)) return std::string(szText, static_cast<size_t>(nLen));
    return boost::locale::conv::to_utf<char>(szText, szText + nLen, std::string("GBK"),
                                             boost::locale::conv::skip);
}
