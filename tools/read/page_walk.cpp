#include "read/page_walk.h"

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "read/recording.h"

namespace drtool {

namespace {

constexpr uint8_t kIndexInterior = 0x02, kTableInterior = 0x05, kIndexLeaf = 0x0A,
                  kTableLeaf = 0x0D;
constexpr int32_t kNobody = -1, kFreeList = -2, kReserved = -3;

uint32_t Be16(const unsigned char* p) {
    return (uint32_t{p[0]} << 8) | p[1];
}
uint32_t Be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Whether a page's first byte is that of a b-tree page.
bool TreePage(uint8_t nType) {
    return nType == kIndexInterior || nType == kTableInterior || nType == kIndexLeaf ||
           nType == kTableLeaf;
}

// SQLite's variable-length integer at p, which must end before pEnd: its length, 0 when it
// runs past the end.
size_t Varint(const unsigned char* p, const unsigned char* pEnd, uint64_t& nValue) {
    nValue = 0;
    for (size_t i = 0; i < 9; ++i) {
        if (p + i >= pEnd) return 0;
        if (i == 8) {
            nValue = (nValue << 8) | p[i];
            return 9;
        }
        nValue = (nValue << 7) | (p[i] & 0x7F);
        if ((p[i] & 0x80) == 0) return i + 1;
    }
    return 0;
}

// How many bytes of a payload of nPayload bytes stand in the cell itself; the rest is on
// overflow pages (SQLite's file format, section on b-tree cells).
int64_t LocalBytes(int64_t nPayload, int64_t nUsable, bool bTableLeaf) {
    const int64_t nMax = bTableLeaf ? nUsable - 35 : (nUsable - 12) * 64 / 255 - 23;
    if (nPayload <= nMax) return nPayload;
    const int64_t nMin = (nUsable - 12) * 32 / 255 - 23;
    const int64_t nK = nMin + (nPayload - nMin) % (nUsable - 4);
    return nK <= nMax ? nK : nMin;
}

// The size of a column's value for its serial type; -1 for the two types no record uses.
int64_t SerialSize(uint64_t nType) {
    static const int64_t kSizes[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, -1, -1};
    if (nType < 12) return kSizes[nType];
    return static_cast<int64_t>((nType - 12) / 2);
}

// The columns of a record, checked against what the table's columns may hold; an error text
// when the record is not one of the table's rows.
std::optional<std::string> Decode(std::string_view payload, const std::string& strColumns,
                                  std::vector<Value>& vecValues) {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    const auto* pEnd = p + payload.size();
    uint64_t nHeader = 0;
    const size_t nLen = Varint(p, pEnd, nHeader);
    if (nLen == 0 || nHeader < nLen || nHeader > payload.size()) {
        return std::string("its record header runs past the record");
    }
    vecValues.clear();
    const unsigned char* pType = p + nLen;
    const unsigned char* pHeaderEnd = p + nHeader;
    uint64_t nBody = nHeader;
    while (pType < pHeaderEnd) {
        uint64_t nType = 0;
        const size_t n = Varint(pType, pHeaderEnd, nType);
        if (n == 0) return std::string("its record header is cut");
        pType += n;
        const int64_t nSize = SerialSize(nType);
        const size_t nColumn = vecValues.size();
        if (nSize < 0 || nColumn >= strColumns.size()) {
            return std::string("its record is not one of the table's rows");
        }
        const bool bInteger = nType <= 9;
        if ((strColumns[nColumn] == 'i' && !bInteger) ||
            (strColumns[nColumn] == 't' && nType != 0 && nType < 12)) {
            return "its column " + std::to_string(nColumn + 1) + " has a type the table's has not";
        }
        if (nBody + static_cast<uint64_t>(nSize) > payload.size()) {
            return std::string("its columns run past the record");
        }
        Value value;
        const unsigned char* pValue = p + nBody;
        if (nType == 0) {
            value.nType = SQLITE_NULL;
        } else if (nType <= 6) {
            // Big-endian two's complement, sign-extended from its first byte.
            uint64_t nBits = (pValue[0] & 0x80) != 0 ? ~uint64_t{0} : 0;
            for (int64_t i = 0; i < nSize; ++i) nBits = (nBits << 8) | pValue[i];
            value.nType = SQLITE_INTEGER;
            value.nInt = static_cast<int64_t>(nBits);
        } else if (nType == 7) {
            uint64_t nBits = 0;
            for (int i = 0; i < 8; ++i) nBits = (nBits << 8) | pValue[i];
            value.nType = SQLITE_FLOAT;
            std::memcpy(&value.dReal, &nBits, sizeof nBits);
        } else if (nType == 8 || nType == 9) {
            value.nType = SQLITE_INTEGER;
            value.nInt = nType == 9 ? 1 : 0;
        } else {
            value.nType = nType % 2 == 0 ? SQLITE_BLOB : SQLITE_TEXT;
            value.bytes = payload.substr(nBody, static_cast<size_t>(nSize));
        }
        nBody += static_cast<uint64_t>(nSize);
        vecValues.push_back(value);
    }
    if (vecValues.size() != strColumns.size()) {
        return "its record has " + std::to_string(vecValues.size()) + " columns, the table " +
               std::to_string(strColumns.size());
    }
    if (nBody != payload.size()) return std::string("its record is longer than its columns");
    return std::nullopt;
}

// A hash of a page's bytes, to find two leaves that may hold the same bytes; a match is then
// compared byte for byte, so the hash needs spread, not strength. Eight lanes of shifts, adds
// and xors over eight bytes each, which the compiler turns into vector code on any x86-64: a
// byte at a time made the hash most of the walk's time, and 64-bit multiplies have no vector
// form there.
uint64_t PageHash(const unsigned char* p, size_t n) {
    uint64_t arrLane[8];
    for (size_t k = 0; k < 8; ++k) arrLane[k] = 0x9E3779B97F4A7C15ull * (k + 1) + n;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        for (size_t k = 0; k < 8; ++k) {
            uint64_t nWord = 0;
            std::memcpy(&nWord, p + i + 8 * k, 8);
            uint64_t nLane = arrLane[k] ^ nWord;
            nLane ^= nLane << 13;
            nLane += nLane >> 7;
            arrLane[k] = nLane;
        }
    }
    uint64_t nHash = n;
    for (const uint64_t nLane : arrLane) nHash = (nHash ^ nLane) * 0x100000001B3ull + (nHash >> 29);
    for (; i < n; ++i) nHash = (nHash ^ p[i]) * 1099511628211ull;
    return nHash ^ (nHash >> 31);
}

}  // namespace

namespace {

// Whether page 1, read as nPageSize bytes with nReserved of them reserved, is a table b-tree
// page whose bytes are all accounted for.
bool FirstPageFits(const std::vector<unsigned char>& vecPage, uint32_t nPageSize,
                   uint32_t nReserved) {
    if (vecPage.size() < nPageSize || nPageSize <= nReserved + 480) return false;
    const uint32_t nUsable = nPageSize - nReserved;
    const unsigned char* p = vecPage.data();
    const unsigned char* pEnd = p + nUsable;
    const uint8_t nType = p[100];
    if (nType != kTableLeaf && nType != kTableInterior) return false;
    const uint32_t nArray = 100 + (nType == kTableLeaf ? 8 : 12);
    const uint32_t nCells = Be16(p + 103);
    const uint32_t nContent = Be16(p + 105) == 0 ? 65536 : Be16(p + 105);
    if (nArray + 2 * nCells > nContent || nContent > nUsable) return false;
    int64_t nFilled = p[107];
    for (uint32_t i = 0; i < nCells; ++i) {
        const uint32_t nCell = Be16(p + nArray + 2 * i);
        if (nCell < nContent || nCell >= nUsable) return false;
        int64_t nSize = 0;
        uint64_t nPayload = 0, nRowid = 0;
        if (nType == kTableInterior) {
            const size_t nLen = nCell + 4 < nUsable ? Varint(p + nCell + 4, pEnd, nRowid) : 0;
            if (nLen == 0) return false;
            nSize = 4 + static_cast<int64_t>(nLen);
        } else {
            const size_t nLen = Varint(p + nCell, pEnd, nPayload);
            const size_t nKey = nLen == 0 ? 0 : Varint(p + nCell + nLen, pEnd, nRowid);
            if (nKey == 0 || nPayload > 0x7FFFFFFF) return false;
            const auto nBytes = static_cast<int64_t>(nPayload);
            const int64_t nLocal = LocalBytes(nBytes, nUsable, true);
            nSize = static_cast<int64_t>(nLen + nKey) + nLocal + (nLocal < nBytes ? 4 : 0);
        }
        if (nCell + nSize > nUsable) return false;
        nFilled += std::max<int64_t>(4, nSize);
    }
    uint32_t nBlock = Be16(p + 101), nBefore = 0;
    for (uint32_t n = 0; nBlock != 0; ++n) {
        if (nBlock <= nBefore || nBlock + 4 > nUsable || n > nUsable / 4) return false;
        nFilled += Be16(p + nBlock + 2);
        nBefore = nBlock;
        nBlock = Be16(p + nBlock);
    }
    return nFilled == static_cast<int64_t>(nUsable) - nContent;
}

}  // namespace

uint32_t FirstPageSize(const std::string& strPath) {
    const int nFd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFd < 0) return 0;
    std::vector<unsigned char> vecPage(65536);
    const ssize_t nRead = ::pread(nFd, vecPage.data(), vecPage.size(), 0);
    ::close(nFd);
    if (nRead < 100 || std::memcmp(vecPage.data(), "SQLite format 3", 16) != 0) return 0;
    vecPage.resize(static_cast<size_t>(nRead));
    const uint32_t nHeader = Be16(&vecPage[16]) == 1 ? 65536 : Be16(&vecPage[16]);
    uint32_t nFirst = 0;
    for (uint32_t nSize = 512; nSize <= 65536; nSize *= 2) {
        if (!FirstPageFits(vecPage, nSize, vecPage[20])) continue;
        if (nSize == nHeader) return nSize;
        if (nFirst == 0) nFirst = nSize;
    }
    return nFirst;
}

void AtOnce(size_t nTasks, const std::function<void(size_t)>& fnTask) {
    // The cores this process may run on, one of them left to SQLite's own check, which runs
    // beside the walk and takes longest: a thread more would only take turns with it.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int nCores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    // At least two, so that the reading at once is the same on every machine, however small.
    const size_t nThreads = std::min(nTasks, static_cast<size_t>(std::max(2, nCores - 1)));
    std::atomic<size_t> nNext{0};
    const auto work = [&] {
        for (size_t i; (i = nNext.fetch_add(1)) < nTasks;) fnTask(i);
    };
    std::vector<std::thread> vecThreads;
    for (size_t k = 0; nThreads > 1 && k < nThreads; ++k) {
        try {
            vecThreads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those there are, and this one, do the rest
        }
    }
    work();
    for (std::thread& thread : vecThreads) thread.join();
}

int64_t RowidsIn(int64_t nFrom, int64_t nTo) {
    if (nTo < nFrom) return 0;
    const uint64_t nSpan = static_cast<uint64_t>(nTo) - static_cast<uint64_t>(nFrom);
    return nSpan >= static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(nSpan) + 1;
}

int64_t AddRowids(int64_t nA, int64_t nB) {
    return nA > INT64_MAX - nB ? INT64_MAX : nA + nB;
}

std::optional<int64_t> TableRows::LostRowids() const {
    int64_t nLost = 0;
    for (const Damage& damage : vecDamage) {
        if (!damage.nTo) return std::nullopt;
        nLost = AddRowids(nLost, RowidsIn(damage.nFrom, *damage.nTo));
    }
    return nLost;
}

PageWalk::PageWalk(const std::string& strPath, std::vector<TreeRoot> vecTrees)
    : m_strPath(strPath), m_vecTrees(std::move(vecTrees)) {
    m_nFd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (m_nFd < 0 || ::fstat(m_nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (m_nFd >= 0) ::close(m_nFd);
        throw Error(strPath + ": cannot be read page by page: " + std::strerror(errno));
    }
    unsigned char byHeader[100] = {};
    if (::pread(m_nFd, byHeader, sizeof byHeader, 0) != static_cast<ssize_t>(sizeof byHeader) ||
        std::memcmp(byHeader, "SQLite format 3", 16) != 0) {
        ::close(m_nFd);
        throw Error(strPath + ": no database header to read its pages by");
    }
    m_nPageSize = Be16(byHeader + 16) == 1 ? 65536 : Be16(byHeader + 16);
    const uint32_t nReserved = byHeader[20];
    if (m_nPageSize < 512 || (m_nPageSize & (m_nPageSize - 1)) != 0 ||
        m_nPageSize - nReserved < 480) {
        ::close(m_nFd);
        throw Error(strPath + ": its header gives no page size that SQLite writes");
    }
    m_nUsable = m_nPageSize - nReserved;
    const uint64_t nFilePages = static_cast<uint64_t>(st.st_size) / m_nPageSize;
    // Page numbers are 32 bits wide; SQLite never makes more than 2^32 - 2 pages.
    m_nFilePages = static_cast<uint32_t>(std::min<uint64_t>(nFilePages, 0xFFFFFFFEu));
    // The header's page count holds only while it was written with the last change.
    const bool bCounted = Be32(byHeader + 24) == Be32(byHeader + 92) && Be32(byHeader + 28) != 0;
    m_nPages = bCounted ? Be32(byHeader + 28) : m_nFilePages;
    // A page has its marks, 9 bytes, up to the header's count: pages past the file's end are
    // only ever found missing, and a header that claims 2^32 pages over a small file must not
    // make the walk take 36 GB. Past the file and some slack, the pages count as out of range.
    constexpr uint32_t kPagesPastTheEnd = 65536;
    if (m_nPages > m_nFilePages && m_nPages - m_nFilePages > kPagesPastTheEnd)
        m_nPages = m_nFilePages + kPagesPastTheEnd;
    m_vecReach.assign(size_t{m_nPages} + 1, 0);
    m_vecOwner.assign(size_t{m_nPages} + 1, kNobody);
    m_vecTwin.assign(size_t{m_nPages} + 1, 0);
    m_vecFreeToo.assign(size_t{m_nPages} + 1, 0);
    m_vecFits.assign(size_t{m_nPages} + 1, 0);
    // The page over the lock bytes at 1 GiB is never used, nor are pointer-map pages.
    const uint64_t nLockPage = 0x40000000ull / m_nPageSize + 1;
    if (nLockPage <= m_nPages) {
        m_vecReach[nLockPage] = 1;
        m_vecOwner[nLockPage] = kReserved;
    }
    if (Be32(byHeader + 52) != 0) {
        const uint64_t nStep = m_nUsable / 5 + 1;
        for (uint64_t n = 2; n <= m_nPages; n += nStep) {
            const uint64_t nMap = n == nLockPage ? n + 1 : n;
            if (nMap > m_nPages) break;
            m_vecReach[nMap] = 1;
            m_vecOwner[nMap] = kReserved;
        }
    }
    try {
        Map();
        MapFreeList();
        FindOrphans();
    } catch (...) {
        ::close(m_nFd);
        throw;
    }
}

PageWalk::~PageWalk() {
    if (m_nFd >= 0) ::close(m_nFd);
}

bool PageWalk::Load(uint32_t nPage, std::vector<unsigned char>& vecBuf) const {
    if (nPage == 0 || nPage > m_nPages || nPage > m_nFilePages) return false;
    vecBuf.resize(m_nPageSize);
    ++m_nReads;
    const off_t nAt = static_cast<off_t>(nPage - 1) * static_cast<off_t>(m_nPageSize);
    return ::pread(m_nFd, vecBuf.data(), m_nPageSize, nAt) == static_cast<ssize_t>(m_nPageSize);
}

// The trees mapped each on a thread of its own, each with marks of its own, then put together:
// the same marks as one tree after the other, as long as no page is reached by two trees, since
// each tree then meets only its own pages. When two trees reach one page (damage), or there are
// too many trees or pages for marks of their own, false, and nothing is changed.
bool PageWalk::MapAtOnce(const std::map<uint32_t, int>& mapRootCount,
                         std::vector<Marks>& vecMarks) {
    constexpr size_t kMostTrees = 16;
    const size_t nTrees = m_vecTrees.size();
    if (nTrees < 2 || nTrees > kMostTrees || m_nPages > m_nFilePages) return false;
    std::vector<std::vector<uint8_t>> vecReach(nTrees, m_vecReach);
    std::vector<Marks> vecOwn(nTrees);
    std::vector<char> vecFailed(nTrees, 0);
    const auto mapTree = [&](size_t t) {
        try {
            MapTree(t, mapRootCount, vecOwn[t]);
        } catch (...) {
            vecFailed[t] = 1;
        }
    };
    for (size_t t = 0; t < nTrees; ++t)
        vecOwn[t] = Marks{&vecReach[t], false, false, 0, {}, {}, {}, {}};
    AtOnce(nTrees, mapTree);
    if (std::count(vecFailed.begin(), vecFailed.end(), 1) != 0) return false;
    // Which tree reached each page; a page two trees reached sends it all back.
    std::vector<int32_t> vecBy(m_vecReach.size(), kNobody);
    for (size_t nPage = 1; nPage < m_vecReach.size(); ++nPage) {
        for (size_t t = 0; t < nTrees; ++t) {
            if (vecReach[t][nPage] == m_vecReach[nPage]) continue;
            if (vecBy[nPage] != kNobody) return false;
            vecBy[nPage] = static_cast<int32_t>(t);
        }
    }
    for (size_t nPage = 1; nPage < m_vecReach.size(); ++nPage) {
        if (vecBy[nPage] == kNobody) continue;
        if (m_vecReach[nPage] == 0) m_vecOwner[nPage] = vecBy[nPage];
        m_vecReach[nPage] = vecReach[static_cast<size_t>(vecBy[nPage])][nPage];
    }
    for (size_t t = 0; t < nTrees; ++t) {
        vecMarks[t] = std::move(vecOwn[t]);
        vecMarks[t].pReach = &m_vecReach;
    }
    return true;
}

void PageWalk::MapTree(size_t t, const std::map<uint32_t, int>& mapRootCount, Marks& marks) {
    std::vector<uint8_t>& vecReach = *marks.pReach;
    std::vector<unsigned char> vecPage;
    // Whether anything in the tree is out of place: a page reached twice, a pointer that
    // reaches no page or another root, a page of the wrong kind, keys out of order or outside
    // the range the parent gives.
    const auto damaged = [&] { marks.bDamaged = true; };
    struct Reach {
        uint32_t nPage;
        std::optional<int64_t> nLow, nHigh;  // the keys below: above nLow, at most nHigh
        uint32_t nDepth;                     // 0: the root
    };
    const uint32_t nRoot = m_vecTrees[t].nRoot;
    const bool bTable = !m_vecTrees[t].strColumns.empty();
    const auto Place = [](const Reach& at, uint32_t nPage) {
        return Extent{at.nLow.value_or(INT64_MIN), at.nHigh.value_or(INT64_MAX), nPage};
    };
    std::vector<Reach> vecStack{{nRoot, std::nullopt, std::nullopt, 0}};
    std::map<uint32_t, int64_t> mapDepths;  // leaves of the tree at each depth
    while (!vecStack.empty()) {
        const Reach reach = vecStack.back();
        const uint32_t nPage = reach.nPage;
        vecStack.pop_back();
        // A pointer at a root, its own tree's included (a loop back up), is a wrong pointer.
        if (nPage == 0 || nPage > m_nPages ||
            ((nPage != nRoot || reach.nDepth > 0) && mapRootCount.count(nPage) != 0)) {
            damaged();
            continue;
        }
        if (vecReach[nPage] != 0 || mapRootCount.at(nRoot) > 1) {
            vecReach[nPage] = 2;
            damaged();
            // A leaf reached again still tells the depth of the tree's leaves: it may be this
            // tree's own, reached first through another's wrong pointer (see TableReader).
            if (Load(nPage, vecPage) && vecPage[nPage == 1 ? 100 : 0] == kTableLeaf) {
                ++mapDepths[reach.nDepth];
            }
            continue;
        }
        vecReach[nPage] = 1;
        if (marks.bOwners) m_vecOwner[nPage] = static_cast<int32_t>(t);
        if (!Load(nPage, vecPage)) {
            damaged();
            continue;
        }
        const uint32_t nHead = nPage == 1 ? 100 : 0;
        const uint8_t nType = vecPage[nHead];
        const bool bInterior = nType == kIndexInterior || nType == kTableInterior;
        if (bTable && nType != kTableInterior && nType != kTableLeaf) damaged();
        if (!bInterior && nType != kIndexLeaf && nType != kTableLeaf) continue;
        const uint32_t nArray = nHead + (bInterior ? 12 : 8);
        const uint32_t nCells = Be16(&vecPage[nHead + 3]);
        if (nArray + 2 * nCells > m_nUsable) {
            damaged();
            continue;
        }
        const unsigned char* pEnd = vecPage.data() + m_nUsable;
        std::optional<int64_t> nLast = reach.nLow, nFirst;
        uint32_t nKeys = 0;
        bool bBadKeys = false;
        const size_t nChildrenAt = vecStack.size();
        const auto key = [&](uint64_t nKey) {
            const auto n = static_cast<int64_t>(nKey);
            if ((nLast && n <= *nLast) || (reach.nHigh && n > *reach.nHigh)) {
                damaged();
                bBadKeys = true;
            }
            if (!nFirst) nFirst = n;
            ++nKeys;
            nLast = n;
        };
        for (uint32_t i = 0; i < nCells; ++i) {
            const uint32_t nCell = Be16(&vecPage[nArray + 2 * i]);
            if (nCell < nArray + 2 * nCells || nCell + 4 > m_nUsable) {
                damaged();
                bBadKeys = true;
                continue;
            }
            const unsigned char* p = vecPage.data() + nCell;
            if (nType == kTableInterior) {
                uint64_t nKey = 0;
                if (Varint(p + 4, pEnd, nKey) == 0) {
                    damaged();
                    bBadKeys = true;
                }
                const std::optional<int64_t> nLow = nLast;
                key(nKey);
                vecStack.push_back({Be32(p), nLow, nLast, reach.nDepth + 1});
                continue;
            }
            if (bInterior) {
                vecStack.push_back({Be32(p), std::nullopt, std::nullopt, reach.nDepth + 1});
                p += 4;
            }
            uint64_t nPayload = 0, nRowid = 0;
            const size_t nLen = Varint(p, pEnd, nPayload);
            if (nLen == 0 || nPayload > 0x7FFFFFFF) continue;
            p += nLen;
            if (nType == kTableLeaf) {
                const size_t nKey = Varint(p, pEnd, nRowid);
                if (nKey == 0) continue;
                key(nRowid);
                p += nKey;
            }
            const int64_t nPayloadBytes = static_cast<int64_t>(nPayload);
            const int64_t nLocal = LocalBytes(nPayloadBytes, m_nUsable, nType == kTableLeaf);
            if (nLocal < nPayloadBytes && p + nLocal + 4 <= pEnd) {
                MapOverflow(Be32(p + nLocal), nPayloadBytes - nLocal, static_cast<int32_t>(t),
                            marks);
            }
        }
        if (bInterior) {
            vecStack.push_back({Be32(&vecPage[nHead + 8]),
                                nType == kTableInterior ? nLast : std::nullopt, reach.nHigh,
                                reach.nDepth + 1});
            if (bBadKeys) {
                // No row is read through an interior page whose keys are out of order or outside
                // its range (see TableReader), so its children are not this tree's: they stay
                // the pages of the tree whose keys they fit, or no tree's.
                vecStack.resize(nChildrenAt);
                marks.vecMisfits.push_back(Place(reach, nPage));
            }
        } else if (nType == kTableLeaf && nCells > 0) {
            ++mapDepths[reach.nDepth];
            marks.vecLeaves.emplace_back(PageHash(vecPage.data(), m_nUsable), nPage);
            const bool bFirstFits =
                nFirst &&
                (reach.nLow ? *reach.nLow < INT64_MAX && *nFirst == *reach.nLow + 1 : *nFirst == 1);
            if (reach.nDepth > 0 && nKeys == nCells && bFirstFits &&
                (!reach.nHigh || *nLast == *reach.nHigh)) {
                marks.vecFits.push_back(nPage);
            }
            if (nKeys == nCells) marks.vecExtents.push_back({*nFirst, *nLast, nPage});
            if (nKeys == nCells && ((reach.nLow && *nFirst <= *reach.nLow) ||
                                    (reach.nHigh && *nLast > *reach.nHigh))) {
                marks.vecMisfits.push_back(Place(reach, nPage));
            }
        }
    }
    // Every leaf of a b-tree lies at the same depth: the one most of them lie at.
    int64_t nMost = 0;
    for (const auto& [nDepth, nLeaves] : mapDepths) {
        if (nLeaves > nMost) {
            nMost = nLeaves;
            marks.nLeafDepth = nDepth;
        }
    }
    if (mapDepths.size() > 1) damaged();
}

void PageWalk::Map() {
    // Each root belongs to its tree: a child pointer that reaches another tree's root is a
    // wrong pointer, not a second way to that tree.
    std::map<uint32_t, int> mapRootCount;
    for (const TreeRoot& tree : m_vecTrees) ++mapRootCount[tree.nRoot];
    m_vecLeafDepth.assign(m_vecTrees.size(), 0);
    m_vecExtents.assign(m_vecTrees.size(), {});
    m_vecMisfits.assign(m_vecTrees.size(), {});
    std::vector<Marks> vecMarks(m_vecTrees.size());
    if (!MapAtOnce(mapRootCount, vecMarks)) {
        // One tree after the other, each seeing the pages the ones before it reached.
        for (size_t t = 0; t < m_vecTrees.size(); ++t) {
            vecMarks[t] = Marks{&m_vecReach, true, false, 0, {}, {}, {}, {}};
            MapTree(t, mapRootCount, vecMarks[t]);
        }
    }
    // The hash of each table leaf's bytes, with the page, in the order the leaves are reached.
    std::vector<std::pair<uint64_t, uint32_t>> vecLeaves;
    for (size_t t = 0; t < m_vecTrees.size(); ++t) {
        m_bDamaged = m_bDamaged || vecMarks[t].bDamaged;
        m_vecLeafDepth[t] = vecMarks[t].nLeafDepth;
        for (const uint32_t nPage : vecMarks[t].vecFits) m_vecFits[nPage] = 1;
        m_vecExtents[t] = std::move(vecMarks[t].vecExtents);
        m_vecMisfits[t] = std::move(vecMarks[t].vecMisfits);
        std::sort(m_vecExtents[t].begin(), m_vecExtents[t].end(),
                  [](const Extent& a, const Extent& b) { return a.nFirst < b.nFirst; });
        vecLeaves.insert(vecLeaves.end(), vecMarks[t].vecLeaves.begin(),
                         vecMarks[t].vecLeaves.end());
    }
    std::vector<unsigned char> vecPage, vecOther;
    // A page copied over another holds the same bytes as it; so does a leaf of a table whose
    // rows another table repeats. Each leaf is
    // held against the first leaf reached with the same hash, byte for byte.
    std::stable_sort(vecLeaves.begin(), vecLeaves.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The first of a group is read once for all of it: a leaf is read at most twice here.
    bool bFirstRead = false;
    for (size_t nFirst = 0, i = 1; i < vecLeaves.size(); ++i) {
        if (vecLeaves[i].first != vecLeaves[nFirst].first) {
            nFirst = i;
            bFirstRead = false;
            continue;
        }
        const uint32_t nPage = vecLeaves[i].second, nOther = vecLeaves[nFirst].second;
        if (!bFirstRead) bFirstRead = Load(nOther, vecOther);
        if (bFirstRead && Load(nPage, vecPage) &&
            std::memcmp(vecOther.data(), vecPage.data(), m_nUsable) == 0) {
            m_vecTwin[nPage] = nOther;
            m_vecTwin[nOther] = nPage;
        }
    }
}

void PageWalk::MapOverflow(uint32_t nFirst, int64_t nBytes, int nOwner, Marks& marks) {
    std::vector<uint8_t>& vecReach = *marks.pReach;
    std::vector<unsigned char> vecPage;
    uint32_t nPage = nFirst;
    for (int64_t nLeft = nBytes; nLeft > 0; nLeft -= m_nUsable - 4) {
        if (nPage == 0 || nPage > m_nPages) return;
        if (vecReach[nPage] != 0) {
            vecReach[nPage] = 2;
            marks.bDamaged = true;
            return;
        }
        vecReach[nPage] = 1;
        if (marks.bOwners) m_vecOwner[nPage] = nOwner;
        if (nLeft <= m_nUsable - 4 || !Load(nPage, vecPage)) return;
        nPage = Be32(vecPage.data());
    }
}

void PageWalk::MapFreeList() {
    std::vector<unsigned char> vecPage;
    if (!Load(1, vecPage)) return;
    uint32_t nTrunk = Be32(&vecPage[32]);
    const auto mark = [&](uint32_t nPage) {
        if (nPage == 0 || nPage > m_nPages) return false;
        const bool bFirst = m_vecReach[nPage] == 0;
        m_bDamaged = m_bDamaged || !bFirst;
        // A page of a tree listed as free as well: which of the two is wrong the tree tells
        // (see TableReader::FillsItsPlace).
        if (!bFirst && m_vecReach[nPage] == 1 && m_vecOwner[nPage] >= 0) {
            m_vecFreeToo[nPage] = 1;
            return false;
        }
        m_vecReach[nPage] = bFirst ? 1 : 2;
        if (bFirst) m_vecOwner[nPage] = kFreeList;
        return bFirst;
    };
    // Each trunk is marked before it is read, so a list that loops ends at its second turn.
    while (mark(nTrunk) && Load(nTrunk, vecPage)) {
        const uint32_t nLeaves = Be32(&vecPage[4]);
        if (nLeaves > m_nUsable / 4 - 2) return;
        for (uint32_t i = 0; i < nLeaves; ++i) mark(Be32(&vecPage[8 + 4 * i]));
        nTrunk = Be32(vecPage.data());
    }
}

void PageWalk::FindOrphans() {
    std::vector<unsigned char> vecPage;
    const uint32_t nLast = std::min(m_nPages, m_nFilePages);
    for (uint32_t nPage = 2; nPage <= nLast; ++nPage) {
        if (m_vecReach[nPage] != 0) continue;
        // A hole in a sparse file reads as zeros: skip to the next data without reading it.
        const off_t nAt = static_cast<off_t>(nPage - 1) * static_cast<off_t>(m_nPageSize);
        const off_t nData = ::lseek(m_nFd, nAt, SEEK_DATA);
        if (nData < 0) break;  // nothing but a hole to the end
        if (nData >= nAt + static_cast<off_t>(m_nPageSize)) {
            const off_t nNext = nData / static_cast<off_t>(m_nPageSize) + 1;
            nPage = static_cast<uint32_t>(std::min<off_t>(nNext, nLast + 1)) - 1;
            continue;
        }
        if (!Load(nPage, vecPage)) continue;
        if (std::all_of(vecPage.begin(), vecPage.end(), [](unsigned char c) { return c == 0; })) {
            continue;
        }
        ++m_nOrphanPages;
        m_bDamaged = true;
        if (vecPage[0] == kTableLeaf && 8 + 2 * Be16(&vecPage[3]) <= m_nUsable) {
            m_nOrphanRows += Be16(&vecPage[3]);
            m_vecOrphanLeaves.emplace_back(PageHash(vecPage.data(), m_nUsable), nPage);
        }
        if (vecPage[0] == kTableInterior && 12 + 2 * Be16(&vecPage[3]) <= m_nUsable) {
            SelfPlaces(nPage, vecPage);
        }
    }
}

void PageWalk::SelfPlaces(uint32_t nPage, const std::vector<unsigned char>& vecPage) {
    const uint32_t nCells = Be16(&vecPage[3]);
    const unsigned char* pEnd = vecPage.data() + m_nUsable;
    int64_t nLow = INT64_MIN;
    for (uint32_t i = 0; i <= nCells; ++i) {
        int64_t nHigh = INT64_MAX;
        uint32_t nChild = Be32(&vecPage[8]);
        if (i < nCells) {
            const uint32_t nCell = Be16(&vecPage[12 + 2 * i]);
            uint64_t nKey = 0;
            if (nCell + 5 > m_nUsable || Varint(vecPage.data() + nCell + 4, pEnd, nKey) == 0)
                return;
            nHigh = static_cast<int64_t>(nKey);
            nChild = Be32(&vecPage[nCell]);
        }
        if (nChild == nPage) m_vecSelfPlaces.push_back({nLow, nHigh, nPage});
        nLow = nHigh;
    }
}

// Whether a table leaf that no tree reaches holds the bytes of vecPage, byte for byte.
bool PageWalk::OrphanHolds(const std::vector<unsigned char>& vecPage) const {
    const uint64_t nHash = PageHash(vecPage.data(), m_nUsable);
    std::vector<unsigned char> vecOrphan;
    return std::any_of(m_vecOrphanLeaves.begin(), m_vecOrphanLeaves.end(), [&](const auto& leaf) {
        return leaf.first == nHash && Load(leaf.second, vecOrphan) &&
               std::memcmp(vecOrphan.data(), vecPage.data(), m_nUsable) == 0;
    });
}

bool PageWalk::Placed(uint32_t nPage) const {
    return nPage >= 1 && nPage <= m_nPages && m_vecReach[nPage] == 1 &&
           m_vecOwner[nPage] != kNobody && m_vecFreeToo[nPage] == 0;
}

// The second pass over one table: down from its root, each page checked where its parent
// puts it, rows given out only from leaves whose place and cells are sound. Damage met since
// the last row kept is gathered into one range, closed by the next row kept.
class PageWalk::TableReader {
  public:
    TableReader(const PageWalk& walk, size_t nTree, const RowFn& fnRow)
        : m_walk(walk),
          m_nTree(nTree),
          m_tree(walk.m_vecTrees.at(nTree)),
          m_fnRow(fnRow),
          m_nColumns(m_tree.strColumns.size()) {
        for (const TreeRoot& other : walk.m_vecTrees)
            m_mapRoots.emplace(other.nRoot, other.strName);
        m_rows.strTable = m_tree.strName;
    }

    TableRows Read() {
        m_vecStack.push_back({m_tree.nRoot, 0, std::nullopt, std::nullopt, 0});
        while (!m_vecStack.empty()) {
            const Frame frame = m_vecStack.back();
            m_vecStack.pop_back();
            if (!Reached(frame)) continue;
            if (m_vecPage[frame.nPage == 1 ? 100 : 0] == kTableInterior) {
                Interior(frame);
            } else if (!Leaf(frame)) {
                return std::move(m_rows);
            }
        }
        Close(std::nullopt);
        return std::move(m_rows);
    }

  private:
    struct Frame {
        uint32_t nPage, nParent;
        std::optional<int64_t> nLow, nHigh;  // the keys below: above nLow, at most nHigh
        uint32_t nDepth;
    };
    // Damage seen since the last row kept: its first reason, how many more, and the highest
    // rowid it can have held (nullopt: no bound).
    struct Pending {
        std::string strWhy;
        int nMore = 0;
        std::optional<int64_t> nHigh;
    };
    // A leaf's cells, all read and checked before any of its rows is given out.
    struct Cell {
        uint32_t nStart = 0, nEnd = 0;
        int64_t nRowid = 0;
        std::optional<std::string> strFault;
        std::string_view payload;  // in m_vecPage, or in strOwned when it overflows
        std::string strOwned;
    };

    // Named only for a finding: most pages have none.
    static std::string At(const Frame& frame) {
        return frame.nParent == 0 ? "the root page " + std::to_string(frame.nPage)
                                  : "page " + std::to_string(frame.nPage) + " (a child of page " +
                                        std::to_string(frame.nParent) + ")";
    }
    static bool InRange(const Frame& frame, int64_t nKey) {
        return (!frame.nLow || nKey > *frame.nLow) && (!frame.nHigh || nKey <= *frame.nHigh);
    }

    void Damaged(const std::string& strWhy, std::optional<int64_t> nHigh) {
        if (!m_pending) {
            m_pending = Pending{strWhy, 0, nHigh};
            return;
        }
        ++m_pending->nMore;
        m_pending->nHigh = m_pending->nHigh && nHigh ? std::max(*m_pending->nHigh, *nHigh)
                                                     : std::optional<int64_t>();
    }
    void Bad(const Frame& frame, const std::string& strWhy) {
        Damaged(strWhy, frame.nHigh);
        m_rows.vecFaultPages.push_back(frame.nPage);
        if (frame.nParent != 0) m_rows.vecFaultPages.push_back(frame.nParent);
    }

    // The damage since the last row kept, as one range up to the row nNext (nullopt: the end).
    void Close(std::optional<int64_t> nNext) {
        // The rowid after the last kept; past the largest rowid there is none, and nothing more
        // is kept either (rowids only grow).
        const int64_t nFrom = !m_nLastKept                ? 1
                              : *m_nLastKept == INT64_MAX ? INT64_MAX
                                                          : *m_nLastKept + 1;
        if (m_pending) {
            std::string strWhy = m_pending->strWhy;
            if (m_pending->nMore > 0) {
                strWhy += " (and " + std::to_string(m_pending->nMore) + " more damaged places)";
            }
            const std::optional<int64_t> nTo =
                !nNext ? m_pending->nHigh
                       : std::optional<int64_t>(*nNext == INT64_MIN ? INT64_MIN : *nNext - 1);
            m_rows.vecDamage.push_back({nFrom, nTo, strWhy, false});
            m_pending.reset();
        } else if (nNext && *nNext > nFrom) {
            // The recorder numbers the rows of a table from 1 without a hole.
            m_rows.vecDamage.push_back({nFrom, *nNext - 1,
                                        m_nLastKept ? "rowids missing between two rows kept"
                                                    : "rowids missing before the first row kept",
                                        true});
        }
    }

    // Whether the page has its one place in the tree, as the first pass mapped it, and is a
    // page of a table's tree: then it is in m_vecPage.
    bool Reached(const Frame& frame) {
        const uint32_t nPage = frame.nPage;
        if (nPage == 0 || nPage > m_walk.m_nPages) {
            Bad(frame, "page " + std::to_string(frame.nParent) + " points at page " +
                           std::to_string(nPage) + ", which the database does not have");
            return false;
        }
        if (nPage > m_walk.m_nFilePages) {
            Bad(frame, At(frame) + " is not in the file: it is cut short");
            return false;
        }
        const auto itRoot = m_mapRoots.find(nPage);
        if ((nPage != m_tree.nRoot || frame.nParent != 0) && itRoot != m_mapRoots.end()) {
            Bad(frame, "page " + std::to_string(frame.nParent) + " points at page " +
                           std::to_string(nPage) + ", the root of " + itRoot->second);
            return false;
        }
        const bool bTwice = m_walk.m_vecReach[nPage] > 1 ||
                            m_walk.m_vecOwner[nPage] != static_cast<int32_t>(m_nTree);
        if (!m_walk.Load(nPage, m_vecPage)) {
            Bad(frame, At(frame) + " cannot be read");
            return false;
        }
        const uint32_t nHead = nPage == 1 ? 100 : 0;
        const uint8_t nType = m_vecPage[nHead];
        // A leaf reached from two places is read at each: where its rows are those the place
        // gives, the pointer to it is the right one (see Leaf). Below an interior page reached
        // twice, no place can be told.
        m_nLeafOwner = m_walk.m_vecOwner[nPage];
        m_nLeafPage = nPage;
        if (bTwice && (nType != kTableLeaf || frame.nParent == 0 || m_nLeafOwner < 0)) {
            Bad(frame,
                At(frame) + " is reached from another place as well: a pointer to it is wrong");
            return false;
        }
        m_bTwice = bTwice;
        if (nType != kTableInterior && nType != kTableLeaf) {
            Bad(frame, At(frame) + " is not a page of a table's b-tree");
            return false;
        }
        const uint32_t nCells = Be16(&m_vecPage[nHead + 3]);
        if (nHead + (nType == kTableInterior ? 12 : 8) + 2 * nCells > m_walk.m_nUsable) {
            Bad(frame, At(frame) + " gives more cells than it can hold");
            return false;
        }
        return true;
    }

    // An interior page: its children, each with the key range its cell gives, taken next in
    // key order; none when a key is out of order or a cell out of the page.
    void Interior(const Frame& frame) {
        // A table's root is never freed while the list of tables names it: the free list is wrong.
        if (m_walk.m_vecFreeToo[frame.nPage] != 0 && frame.nParent != 0) {
            Bad(frame, At(frame) + " is listed as free as well");
            return;
        }
        const uint32_t nPage = frame.nPage;
        const uint32_t nHead = nPage == 1 ? 100 : 0;
        const uint32_t nArray = nHead + 12;
        const uint32_t nCells = Be16(&m_vecPage[nHead + 3]);
        const uint32_t nFirstCell = nArray + 2 * nCells;
        const unsigned char* pEnd = m_vecPage.data() + m_walk.m_nUsable;
        std::vector<Frame> vecChildren;
        std::optional<int64_t> nLow = frame.nLow;
        for (uint32_t i = 0; i < nCells; ++i) {
            const uint32_t nCell = Be16(&m_vecPage[nArray + 2 * i]);
            uint64_t nKey = 0;
            if (nCell < nFirstCell || nCell + 5 > m_walk.m_nUsable ||
                Varint(m_vecPage.data() + nCell + 4, pEnd, nKey) == 0) {
                Bad(frame,
                    At(frame) + ": its cell " + std::to_string(i + 1) + " lies outside the page");
                return;
            }
            const auto nSigned = static_cast<int64_t>(nKey);
            if (!InRange(frame, nSigned) || (nLow && nSigned <= *nLow)) {
                Bad(frame, At(frame) + ": its key " + std::to_string(nSigned) +
                               " is out of order or outside the range its parent gives");
                return;
            }
            vecChildren.push_back(
                {Be32(&m_vecPage[nCell]), nPage, nLow, nSigned, frame.nDepth + 1});
            nLow = nSigned;
        }
        vecChildren.push_back(
            {Be32(&m_vecPage[nHead + 8]), nPage, nLow, frame.nHigh, frame.nDepth + 1});
        // Last pushed, first taken: the children in key order.
        m_vecStack.insert(m_vecStack.end(), vecChildren.rbegin(), vecChildren.rend());
    }

    // A leaf: its cells checked, then its rows given out in the order of the cell pointers.
    // False when the table's root turns out not to be its own: nothing more is read.
    bool Leaf(const Frame& frame) {
        const bool bDepth = frame.nDepth == m_walk.m_vecLeafDepth[m_nTree];
        const bool bCopy = !bDepth && OrphansCopy();
        if (!bDepth) {
            Bad(frame, At(frame) + " is a leaf at depth " + std::to_string(frame.nDepth) +
                           " of the tree, whose leaves lie at depth " +
                           std::to_string(m_walk.m_vecLeafDepth[m_nTree]) +
                           (bCopy ? ": a copy of one of the leaves it took the place of" : ""));
            if (!bCopy) return true;
        }
        ReadCells(frame);
        std::optional<std::string> strWhy;
        if (m_bTwice && !FillsItsPlace(frame)) {
            strWhy =
                " is reached from another place as well, and its rows are not those its "
                "parent's keys give this place: a pointer to it is wrong";
        } else if (m_walk.m_vecFreeToo[frame.nPage] != 0 && !FillsItsPlace(frame)) {
            strWhy =
                " is listed as free as well, and its rows are not those its parent's keys "
                "give this place";
        } else if (const auto strSwapped = AnothersLeafAtTheRoot(frame)) {
            strWhy = *strSwapped;
        } else if (m_walk.m_vecTwin[frame.nPage] != 0 && !TwinKept(frame)) {
            strWhy = " holds the same bytes as page " +
                     std::to_string(m_walk.m_vecTwin[frame.nPage]) +
                     " but not the rows its parent's keys give this place: one was copied over "
                     "the other";
        }
        FindOverlaps(frame);
        bool bUnaccounted = Unaccounted(frame);
        if (!strWhy) strWhy = Misplaced(frame, bUnaccounted || bCopy);
        if (strWhy) {
            if (!Swapped(frame)) {
                Bad(frame, At(frame) + *strWhy);
                return true;
            }
            // The leaf of this place, read here: its rows are the table's, in key order.
            FindOverlaps(frame);
            bUnaccounted = Unaccounted(frame);
        }
        if (!GiveRows(frame)) return false;
        if (bUnaccounted) {
            Bad(frame, At(frame) +
                           ": its cells, free blocks and fragments do not fill it: cells that no "
                           "pointer names were lost");
        }
        return true;
    }

    // An interior page overwritten by a copy of a leaf below it: the leaf's original is then
    // reached by no tree, and the copy, one level up, holds rows of the range its parent gives.
    // A leaf of another table copied there keeps its original in that table's tree, a leaf
    // swapped in has no copy anywhere; and the copy is still held to its place as any leaf is
    // (reached twice, a twin, listed as free, its rows past the range its parent gives).
    bool OrphansCopy() const { return m_walk.OrphanHolds(m_vecPage); }

    // Each cell's bounds, its payload (with its overflow pages, which must be the table's own)
    // and its record against the table's columns; the values kept, nColumns a cell.
    void ReadCells(const Frame& frame) {
        const uint32_t nHead = frame.nPage == 1 ? 100 : 0;
        const uint32_t nArray = nHead + 8;
        const uint32_t nCells = Be16(&m_vecPage[nHead + 3]);
        const uint32_t nFirstCell = nArray + 2 * nCells;
        const uint32_t nUsable = m_walk.m_nUsable;
        const unsigned char* pEnd = m_vecPage.data() + nUsable;
        m_vecCells.assign(nCells, Cell{});
        m_vecLeafValues.resize(size_t{nCells} * m_nColumns);
        for (uint32_t i = 0; i < nCells; ++i) {
            Cell& cell = m_vecCells[i];
            cell.nStart = Be16(&m_vecPage[nArray + 2 * i]);
            const auto cellAt = [&] {
                return "cell " + std::to_string(i + 1) + " of " + At(frame);
            };
            uint64_t nPayload = 0, nRowid = 0;
            const unsigned char* p = m_vecPage.data() + cell.nStart;
            size_t nLen = 0, nKeyLen = 0;
            if (cell.nStart < nFirstCell || cell.nStart >= nUsable ||
                (nLen = Varint(p, pEnd, nPayload)) == 0 ||
                (nKeyLen = Varint(p + nLen, pEnd, nRowid)) == 0 || nPayload > 0x7FFFFFFF) {
                cell.strFault = cellAt() + " lies outside the page";
                continue;
            }
            cell.nRowid = static_cast<int64_t>(nRowid);
            const auto nPayloadBytes = static_cast<int64_t>(nPayload);
            const int64_t nLocal = LocalBytes(nPayloadBytes, nUsable, true);
            const bool bOverflow = nLocal < nPayloadBytes;
            const int64_t nEnd =
                cell.nStart + static_cast<int64_t>(nLen + nKeyLen) + nLocal + (bOverflow ? 4 : 0);
            if (nEnd > nUsable) {
                cell.strFault = cellAt() + " runs past the page";
                continue;
            }
            cell.nEnd = static_cast<uint32_t>(nEnd);
            const unsigned char* pLocal = p + nLen + nKeyLen;
            // A payload wholly in the cell is read where it lies, in the page; only one that
            // goes on over overflow pages is put together apart.
            cell.payload = std::string_view(reinterpret_cast<const char*>(pLocal),
                                            static_cast<size_t>(nLocal));
            if (bOverflow) {
                cell.strOwned.assign(cell.payload);
                if (!Overflow(Be32(pLocal + nLocal), nPayloadBytes - nLocal, cell.strOwned)) {
                    cell.strFault = cellAt() + ": its overflow page " +
                                    std::to_string(m_nOverflowFault) + " is not its own";
                    continue;
                }
                cell.payload = cell.strOwned;
            }
            if (const auto strWhy = Decode(cell.payload, m_tree.strColumns, m_vecValues)) {
                cell.strFault = cellAt() + ": " + *strWhy;
            } else {
                std::copy(m_vecValues.begin(), m_vecValues.end(),
                          m_vecLeafValues.begin() + static_cast<std::ptrdiff_t>(i * m_nColumns));
            }
        }
    }

    // The rest of a payload, nLeft bytes, from the overflow pages from nNext on, appended to
    // strPayload; false (and the page that is not the table's in m_nOverflowFault) when one
    // is not its own.
    bool Overflow(uint32_t nNext, int64_t nLeft, std::string& strPayload) {
        const uint32_t nUsable = m_walk.m_nUsable;
        // A leaf and its twin point at the same overflow pages: whichever of the two was mapped
        // first reached them, the other reached them again.
        // So does a wrong child pointer that reaches an overflow page, which it finds no b-tree
        // page: the cell whose payload goes on there is still whole.
        const uint32_t nTwin = m_walk.m_vecTwin[m_nLeafPage];
        while (nLeft > 0) {
            const int32_t nOwner = nNext <= m_walk.m_nPages ? m_walk.m_vecOwner[nNext] : kNobody;
            const bool bOwn =
                nOwner == m_nLeafOwner || (nTwin != 0 && nOwner == m_walk.m_vecOwner[nTwin]);
            const bool bAgain = nNext <= m_walk.m_nPages && m_walk.m_vecReach[nNext] != 1;
            if (nNext == 0 || nNext > m_walk.m_nPages || m_mapRoots.count(nNext) != 0 ||
                !m_walk.Load(nNext, m_vecOverflow) ||
                !((bOwn && (!bAgain || nTwin != 0)) || (bAgain && !TreePage(m_vecOverflow[0])))) {
                m_nOverflowFault = nNext;
                return false;
            }
            const int64_t nTake = std::min<int64_t>(nLeft, nUsable - 4);
            strPayload.append(reinterpret_cast<const char*>(m_vecOverflow.data() + 4),
                              static_cast<size_t>(nTake));
            nLeft -= nTake;
            nNext = Be32(m_vecOverflow.data());
        }
        return true;
    }

    // Whether a leaf's rows are exactly those its place gives: the rowid after the key before
    // it (the first of the table, 1, at the left edge) to its own key (none at the right edge). A
    // table's leaves hold rowids that follow on without a gap, each up to its parent's key for it,
    // so of two leaves with the same bytes (a host that records one message in two tables at once
    // makes them) each fills its place; a copy put in another's place does not.
    // A root, which has no parent's keys, holds the table's rows from 1 (see TwinKept for a root
    // that may be a copy).
    bool FillsItsPlace(const Frame& frame) const {
        if (m_vecCells.empty() || m_vecCells.front().strFault || m_vecCells.back().strFault) {
            return false;
        }
        const int64_t nFirst = !frame.nLow                ? 1
                               : *frame.nLow == INT64_MAX ? INT64_MAX
                                                          : *frame.nLow + 1;
        return m_vecCells.front().nRowid == nFirst &&
               (!frame.nHigh || m_vecCells.back().nRowid == *frame.nHigh);
    }

    // The recorder numbers a table's rows from 1 without a gap, so a leaf in its place holds
    // the rowids after the key before it, one after the other. A leaf whose cells, all sound,
    // run on one after the other past the range its parent gives this place, or (in a file
    // damaged elsewhere, with no cell lost) begin after a gap in it, is the leaf of another
    // place, of this table or of another: none of its rows can be told to be this place's. At
    // the table's left edge a first row past 1 is GiveRows' to judge.
    std::optional<std::string> Misplaced(const Frame& frame, bool bUnaccounted) const {
        if (m_vecCells.empty()) return std::nullopt;
        const int64_t nFirst = m_vecCells.front().nRowid, nLast = m_vecCells.back().nRowid;
        for (size_t i = 0; i < m_vecCells.size(); ++i) {
            const Cell& cell = m_vecCells[i];
            if (cell.strFault ||
                static_cast<uint64_t>(cell.nRowid) - static_cast<uint64_t>(nFirst) != i)
                return std::nullopt;
        }
        const bool bPast =
            (frame.nLow && nFirst <= *frame.nLow) || (frame.nHigh && nLast > *frame.nHigh);
        const bool bGap = frame.nLow && *frame.nLow < INT64_MAX && nFirst > *frame.nLow + 1 &&
                          m_walk.m_bDamaged && !bUnaccounted;
        if (!bPast && !bGap) return std::nullopt;
        return ": its rows " + std::to_string(nFirst) + " to " + std::to_string(nLast) +
               (bPast ? " run on past the range its parent gives this place"
                      : " begin after a gap in the range its parent gives this place") +
               ": it is the leaf of another place";
    }

    // Of a leaf and its twin, the one whose rows are those its place gives is kept. A root has no
    // parent's keys to hold it to: it is the copy where its twin, below another root, fills its
    // own place (a table's one leaf is laid out as another table's first leaf only by a copy),
    // and the original where the twin does not. Two roots alike are a relay's one-leaf tables,
    // both kept: which of them a copy took the place of, no reader could tell.
    bool TwinKept(const Frame& frame) const {
        const uint32_t nTwin = m_walk.m_vecTwin[frame.nPage];
        if (frame.nParent != 0) return FillsItsPlace(frame);
        if (OwnLeafAtTheRoot(frame)) return true;
        return (m_mapRoots.count(nTwin) != 0 || m_walk.m_vecFits[nTwin] == 0) &&
               FillsItsPlace(frame);
    }

    // A root that is a leaf of rows past 1 may be the table's own leaf, swapped with the root's
    // interior page: that page, which no tree reaches then, points at itself where the leaf's
    // rows go.
    bool OwnLeafAtTheRoot(const Frame& frame) const {
        if (frame.nParent != 0 || m_vecCells.empty() || m_vecCells.front().strFault ||
            m_vecCells.back().strFault) {
            return false;
        }
        const int64_t nFirst = m_vecCells.front().nRowid, nLast = m_vecCells.back().nRowid;
        return std::any_of(m_walk.m_vecSelfPlaces.begin(), m_walk.m_vecSelfPlaces.end(),
                           [&](const Extent& place) {
                               return place.nFirst < INT64_MAX && nFirst == place.nFirst + 1 &&
                                      (place.nLast == INT64_MAX || nLast == place.nLast);
                           });
    }

    // A root that is a leaf whose rows fill, exactly, the place in another tree of a page that
    // does not fit there: that tree's leaf, swapped with this root.
    std::optional<std::string> AnothersLeafAtTheRoot(const Frame& frame) const {
        if (frame.nParent != 0 || m_vecCells.empty() || m_vecCells.front().strFault ||
            m_vecCells.back().strFault) {
            return std::nullopt;
        }
        const int64_t nFirst = m_vecCells.front().nRowid, nLast = m_vecCells.back().nRowid;
        for (size_t t = 0; t < m_walk.m_vecMisfits.size(); ++t) {
            if (t == m_nTree) continue;
            for (const Extent& place : m_walk.m_vecMisfits[t]) {
                const int64_t nFrom = place.nFirst == INT64_MIN ? 1 : place.nFirst + 1;
                if (place.nFirst < INT64_MAX && nFirst == nFrom &&
                    (place.nLast == INT64_MAX || nLast == place.nLast)) {
                    return " holds rows " + std::to_string(nFirst) + " to " +
                           std::to_string(nLast) + ", which fill the place of page " +
                           std::to_string(place.nPage) + " in " + m_walk.m_vecTrees[t].strName +
                           ", a page that does not fit there: the two were swapped";
                }
            }
        }
        return std::nullopt;
    }

    // Two leaves of one tree that traded places (pages swapped, or their parents' pointers): each
    // runs past the other's place, and the leaf whose rows fill this one sits where another's
    // should, reached once, by this tree. When there is such a leaf, it is read in place of the
    // one here (into m_vecPage and the cells), and true.
    bool Swapped(const Frame& frame) {
        if (frame.nLow && *frame.nLow == INT64_MAX) return false;
        const int64_t nFirst = frame.nLow ? *frame.nLow + 1 : 1;
        const auto& vecExtents = m_walk.m_vecExtents[m_nTree];
        const auto it =
            std::lower_bound(vecExtents.begin(), vecExtents.end(), nFirst,
                             [](const Extent& extent, int64_t n) { return extent.nFirst < n; });
        if (it == vecExtents.end() || it->nFirst != nFirst ||
            (frame.nHigh && it->nLast != *frame.nHigh) || it->nPage == frame.nPage) {
            return false;
        }
        const uint32_t nPage = it->nPage;
        if (m_walk.m_vecReach[nPage] != 1 ||
            m_walk.m_vecOwner[nPage] != static_cast<int32_t>(m_nTree) ||
            m_walk.m_vecFreeToo[nPage] != 0 || !m_walk.Load(nPage, m_vecPage)) {
            return false;
        }
        Frame there = frame;
        there.nPage = nPage;
        m_nLeafPage = nPage;
        ReadCells(there);
        return FillsItsPlace(there) && !Misplaced(there, Unaccounted(there));
    }

    // Cells never share bytes: where two sound-looking ones do, a pointer is wrong and
    // neither can be trusted.
    void FindOverlaps(const Frame& frame) {
        std::vector<uint32_t> vecOrder;
        for (uint32_t i = 0; i < m_vecCells.size(); ++i) {
            if (!m_vecCells[i].strFault) vecOrder.push_back(i);
        }
        std::sort(vecOrder.begin(), vecOrder.end(), [&](uint32_t a, uint32_t b) {
            return m_vecCells[a].nStart < m_vecCells[b].nStart;
        });
        for (size_t k = 1; k < vecOrder.size(); ++k) {
            Cell& before = m_vecCells[vecOrder[k - 1]];
            Cell& cell = m_vecCells[vecOrder[k]];
            // Two pointers at one cell: the same row twice, which the rowid's repeat counts.
            if (cell.nStart == before.nStart) continue;
            if (cell.nStart < before.nEnd) {
                const std::string strWhy = "two cells of " + At(frame) + " overlap";
                if (!before.strFault) before.strFault = strWhy;
                cell.strFault = strWhy;
            }
        }
    }

    // SQLite's own accounting of a page: its cells, free blocks and fragments fill the
    // content area exactly. Bytes left over hold cells that no pointer names any more: rows
    // the page has lost, after the ones it still names or between them. Only a leaf whose
    // cells are all sound is held to it.
    bool Unaccounted(const Frame& frame) const {
        if (std::any_of(m_vecCells.begin(), m_vecCells.end(),
                        [](const Cell& cell) { return cell.strFault.has_value(); })) {
            return false;
        }
        const uint32_t nHead = frame.nPage == 1 ? 100 : 0;
        const uint32_t nUsable = m_walk.m_nUsable;
        const uint32_t nFirstCell = nHead + 8 + 2 * static_cast<uint32_t>(m_vecCells.size());
        const uint32_t nContent =
            Be16(&m_vecPage[nHead + 5]) == 0 ? 65536 : Be16(&m_vecPage[nHead + 5]);
        int64_t nFilled = m_vecPage[nHead + 7];
        for (const Cell& cell : m_vecCells)
            nFilled += std::max<int64_t>(4, cell.nEnd - cell.nStart);
        uint32_t nBlock = Be16(&m_vecPage[nHead + 1]), nBefore = 0;
        for (uint32_t n = 0; nBlock != 0; ++n) {
            if (nBlock <= nBefore || nBlock + 4 > nUsable || n > nUsable / 4) return true;
            nFilled += Be16(&m_vecPage[nBlock + 2]);
            nBefore = nBlock;
            nBlock = Be16(&m_vecPage[nBlock]);
        }
        return nContent < nFirstCell || nFilled != static_cast<int64_t>(nUsable) - nContent;
    }

    // The leaf's rows in the order of its cell pointers: each sound cell with a rowid in the
    // range its parent gives and after the last kept. False when the first row shows the root
    // to be another table's.
    bool GiveRows(const Frame& frame) {
        for (uint32_t i = 0; i < m_vecCells.size(); ++i) {
            const Cell& cell = m_vecCells[i];
            if (cell.strFault) {
                Bad(frame, *cell.strFault);
                continue;
            }
            if (!InRange(frame, cell.nRowid)) {
                Bad(frame, "cell " + std::to_string(i + 1) + " of " + At(frame) + ": rowid " +
                               std::to_string(cell.nRowid) +
                               " lies outside the range its parent gives");
                continue;
            }
            if (m_nLastKept && cell.nRowid == *m_nLastKept) {
                ++m_rows.nRepeated;
                continue;
            }
            if (m_nLastKept && cell.nRowid < *m_nLastKept) {
                Bad(frame, "cell " + std::to_string(i + 1) + " of " + At(frame) + ": rowid " +
                               std::to_string(cell.nRowid) + " is out of order");
                continue;
            }
            // The recorder numbers a table's rows from 1. A first row past 1 with nothing
            // damaged before it, in a file damaged elsewhere, is a root that is not the table's
            // own (another table's page put in its place): none of its rows can be told to be
            // the table's.
            if (!m_nLastKept && !m_pending && cell.nRowid > 1 && m_walk.m_bDamaged &&
                !OwnLeafAtTheRoot(frame)) {
                m_rows.vecDamage.push_back(
                    {1, std::nullopt,
                     "the table's first row is rowid " + std::to_string(cell.nRowid) +
                         ", with nothing damaged before it, in a damaged file: its root page " +
                         std::to_string(m_tree.nRoot) + " may be another table's",
                     false});
                m_rows.vecFaultPages.push_back(m_tree.nRoot);
                return false;
            }
            const auto itValues =
                m_vecLeafValues.begin() + static_cast<std::ptrdiff_t>(i * m_nColumns);
            m_vecValues.assign(itValues, itValues + static_cast<std::ptrdiff_t>(m_nColumns));
            Close(cell.nRowid);
            m_fnRow(cell.nRowid, m_vecValues);
            ++m_rows.nKept;
            m_nLastKept = cell.nRowid;
        }
        return true;
    }

    const PageWalk& m_walk;
    const size_t m_nTree;
    const TreeRoot& m_tree;
    const RowFn& m_fnRow;
    const size_t m_nColumns;
    std::map<uint32_t, std::string> m_mapRoots;
    TableRows m_rows;
    std::optional<int64_t> m_nLastKept;
    std::optional<Pending> m_pending;
    std::vector<Frame> m_vecStack;
    std::vector<unsigned char> m_vecPage, m_vecOverflow;
    std::vector<Value> m_vecValues;
    std::vector<Cell> m_vecCells;
    // The values of the leaf's cells, m_nColumns a cell, decoded as each cell is checked;
    // they point into the cells' payloads.
    std::vector<Value> m_vecLeafValues;
    uint32_t m_nOverflowFault = 0;
    // The page in m_vecPage is reached from another place as well, and mapped by the tree of
    // m_nLeafOwner (with its overflow pages).
    bool m_bTwice = false;
    int32_t m_nLeafOwner = 0;
    uint32_t m_nLeafPage = 0;
};

TableRows PageWalk::Read(size_t nTree, const RowFn& fnRow) const {
    return TableReader(*this, nTree, fnRow).Read();
}

}  // namespace drtool
