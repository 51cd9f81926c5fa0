// Damage to a recording as crashes and bad disks make it, a page at a time: a page copied over
// another, two pages swapped, a child pointer sent elsewhere, bytes changed in a page's header
// and cell pointers, a page zeroed or overwritten, the file cut short, and byte mutations
// within one page. For the fuzz target over check and recover and for the table of random
// mutants in the tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace pagemutants {

inline size_t PageSize(const uint8_t* pData, size_t nSize) {
    if (nSize < 100) return 1024;
    const size_t n = (size_t{pData[16]} << 8) | pData[17];
    if (n == 1) return 65536;
    return n >= 512 && (n & (n - 1)) == 0 ? n : 1024;
}

inline void PutBe32(uint8_t* p, uint32_t n) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
}

// Mutates the nSize bytes of a database file at pData in place, once; returns the new size
// (at most nSize). fnBytes mutates the bytes of one page, keeping their number.
inline size_t Mutate(uint8_t* pData, size_t nSize, std::minstd_rand& random,
                     const std::function<void(uint8_t*, size_t)>& fnBytes) {
    const size_t nPageSize = PageSize(pData, nSize);
    const size_t nPages = nSize / nPageSize;
    if (nPages < 2) {
        fnBytes(pData, nSize);
        return nSize;
    }
    const auto page = [&] { return random() % nPages; };
    const auto at = [&](size_t nPage) { return pData + nPage * nPageSize; };
    // Page 1 holds the header at its start, a b-tree page after it.
    const auto head = [&](size_t nPage) { return at(nPage) + (nPage == 0 ? 100 : 0); };
    switch (random() % 8) {
        case 0: {  // a page copied over another
            const size_t nFrom = page(), nTo = page();
            if (nFrom != nTo) std::memcpy(at(nTo), at(nFrom), nPageSize);
            break;
        }
        case 1: {  // two pages swapped
            const size_t nA = page(), nB = page();
            std::vector<uint8_t> vecA(at(nA), at(nA) + nPageSize);
            std::memmove(at(nA), at(nB), nPageSize);
            std::memcpy(at(nB), vecA.data(), nPageSize);
            break;
        }
        case 2: {  // one to three bytes in a page's header and cell pointers
            const size_t nPage = page();
            for (uint64_t i = 0, n = 1 + random() % 3; i < n; ++i) {
                head(nPage)[random() % 40] = static_cast<uint8_t>(random());
            }
            break;
        }
        case 3: {  // a child pointer sent to another page, or just past the end
            const size_t nPage = page();
            uint8_t* p = head(nPage);
            const uint32_t nTarget = static_cast<uint32_t>(1 + random() % (nPages + 2));
            if (p[0] == 0x05 || p[0] == 0x02) {
                const size_t nHead = static_cast<size_t>(p - at(nPage));
                // Only the pointers that lie within the page.
                const size_t nCells =
                    std::min((size_t{p[3]} << 8) | p[4], (nPageSize - nHead - 12) / 2);
                const size_t nCell = nCells > 0 ? random() % (nCells + 1) : nCells;
                if (nCell == nCells) {
                    PutBe32(p + 8, nTarget);  // the right-most child
                } else {
                    const size_t nOffset = (size_t{p[12 + 2 * nCell]} << 8) | p[13 + 2 * nCell];
                    if (nOffset + 4 <= nPageSize) PutBe32(at(nPage) + nOffset, nTarget);
                }
            } else {
                PutBe32(at(nPage) + random() % (nPageSize - 4), nTarget);
            }
            break;
        }
        case 4:  // the file cut short, at a page's end or within one
            return random() % 2 == 0 ? (1 + random() % nPages) * nPageSize
                                     : 100 + random() % (nSize - 100);
        case 5: {  // a page zeroed or overwritten with garbage
            uint8_t* p = at(page());
            const bool bZero = random() % 2 == 0;
            for (size_t i = 0; i < nPageSize; ++i) {
                p[i] = bZero ? 0 : static_cast<uint8_t>(random());
            }
            break;
        }
        case 6:  // byte mutations within one page, its size kept
            fnBytes(at(page()), nPageSize);
            break;
        default:  // one byte anywhere
            pData[random() % nSize] = static_cast<uint8_t>(random());
    }
    return nSize;
}

}  // namespace pagemutants
