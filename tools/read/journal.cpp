/*
 * Checks a SQLite rollback journal against its database file and, if it fits, writes the old pages
 * into a copy. The constructor walks the journal header by header and record by record, noting the
 * number and journal offset of each page to restore. The first check that fails stores its reason
 * in m_strWhy and ends the walk, and an empty reason is the condition for calling PlayBack.
 * PlayBack opens the journal again by path and trusts the stored offsets without repeating the
 * checksums, so the journal must not change in between.
 */
#include "read/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "read/recording.h"

namespace drtool {

namespace {

const unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

uint32_t Be32(const unsigned char* p) {
    // SQLite stores its integers with the highest byte first. Each byte is widened before the
    // shift, because a promoted int would overflow at 0x80 << 24.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A file opened read-only, closed when it goes.
struct ReadOnly {
    int nFd;
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO; the constructor of Journal
    // then turns away what is no regular file.
    explicit ReadOnly(const std::string& strPath)
        : nFd(::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {}
    ~ReadOnly() {
        if (nFd >= 0) ::close(nFd);
    }
    // A copy would close the same descriptor a second time.
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;
    bool Read(void* p, size_t n, uint64_t nAt) const {
        // A short read counts as a failure, so callers get all n bytes or false.
        return ::pread(nFd, p, n, static_cast<off_t>(nAt)) == static_cast<ssize_t>(n);
    }
};

}  // namespace

Journal::Journal(const std::string& strFile, const std::string& strJournal)
    : m_strJournal(strJournal) {
    const ReadOnly file(strFile), journal(strJournal);
    struct stat st {};
    if (journal.nFd < 0 || ::fstat(journal.nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_strWhy = "it cannot be read";
        return;
    }
    const auto nSize = static_cast<uint64_t>(st.st_size);
    unsigned char byFile[100] = {};
    // The database header is 100 bytes long. The 16 bytes compared include the literal's
    // terminating zero, which is part of SQLite's header string.
    if (file.nFd < 0 || !file.Read(byFile, sizeof byFile, 0) ||
        std::memcmp(byFile, "SQLite format 3", 16) != 0) {
        m_strWhy = "the file has no header to hold it against";
        return;
    }
    // The page size is a 16-bit field, which cannot hold 65536; SQLite writes 1 for it.
    const uint32_t nFilePageSize = ((uint32_t{byFile[16]} << 8) | byFile[17]) == 1
                                       ? 65536
                                       : (uint32_t{byFile[16]} << 8) | byFile[17];

    // Every page number met so far, including those beyond m_nPages that are not kept for
    // playback.
    std::set<uint32_t> setSeen;
    std::vector<unsigned char> vecPage;
    uint64_t nAt = 0;
    for (bool bFirst = true;; bFirst = false) {
        unsigned char byHeader[28] = {};
        if (nAt + sizeof byHeader > nSize || !journal.Read(byHeader, sizeof byHeader, nAt) ||
            std::memcmp(byHeader, kMagic, sizeof kMagic) != 0) {
            if (bFirst) m_strWhy = "it has no journal header";
            break;  // the end of the journal: SQLite reads no further either
        }
        uint32_t nRecords = Be32(byHeader + 8);
        const uint32_t nNonce = Be32(byHeader + 12);
        const uint32_t nSector = Be32(byHeader + 20);
        const uint32_t nPageSize = Be32(byHeader + 24);
        if (bFirst) {
            // Only the first header sets the original page count and the page size; later headers
            // are held to that page size.
            m_nPages = Be32(byHeader + 16);
            m_nPageSize = nPageSize;
            if (nPageSize != nFilePageSize) {
                m_strWhy = "its pages are of " + std::to_string(nPageSize) +
                           " bytes, the file's of " + std::to_string(nFilePageSize);
                return;
            }
            // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 520 & 519
            // is 512.
            if (nSector < 32 || nSector > 65536 || (nSector & (nSector - 1)) != 0) {
                m_strWhy = "its header gives no sector size SQLite writes";
                return;
            }
        } else if (nPageSize != m_nPageSize) {
            m_strWhy = "its headers disagree on the page size";
            return;
        }
        // A record is a 4-byte page number, the page and a 4-byte checksum.
        const uint64_t nRecord = uint64_t{m_nPageSize} + 8;
        // The header fills a whole sector, although only its first 28 bytes are read.
        nAt += nSector;
        // All ones: written without syncing, so every whole record after the header counts.
        const bool bUncounted = nRecords == 0xFFFFFFFF;
        // With 512-byte sectors and 4096-byte pages, a journal of 8720 bytes holds (8720 - 512) /
        // 4104 = 2 records.
        if (bUncounted) nRecords = static_cast<uint32_t>(nAt < nSize ? (nSize - nAt) / nRecord : 0);
        for (uint32_t i = 0; i < nRecords; ++i, nAt += nRecord) {
            vecPage.resize(nRecord);
            if (nAt + nRecord > nSize || !journal.Read(vecPage.data(), nRecord, nAt)) {
                m_strWhy = "it is cut short in its record " + std::to_string(m_vecPages.size() + 1);
                return;
            }
            const uint32_t nPage = Be32(vecPage.data());
            // SQLite's checksum: the nonce and every 200th byte of the page, from the end.
            uint32_t nSum = nNonce;
            for (int64_t k = int64_t{m_nPageSize} - 200; k > 0; k -= 200) {
                // The 4 skips the page number. For a 4096-byte page, k runs from 3896 down to 96,
                // so 20 bytes are added.
                nSum += vecPage[static_cast<size_t>(4 + k)];
            }
            if (nSum != Be32(vecPage.data() + 4 + m_nPageSize)) {
                m_strWhy = "its record " + std::to_string(setSeen.size() + 1) + " (page " +
                           std::to_string(nPage) + ") fails its checksum";
                return;
            }
            // A journal keeps each page once, as it was before the write; a second copy would
            // overwrite that original.
            if (nPage == 0 || !setSeen.insert(nPage).second) {
                m_strWhy = "its record " + std::to_string(setSeen.size() + 1) + " restores page " +
                           std::to_string(nPage) + (nPage == 0 ? ", which no file has" : " twice");
                return;
            }
            // Pages past the old size are cut off by the final truncation, so they need no
            // restoring.
            if (nPage <= m_nPages) {
                m_vecPages.push_back(nPage);
                m_vecOffsets.push_back(nAt + 4);
            }
            if (nPage == 1) {
                // The first page before the write: the header the file had then.
                const unsigned char* pOld = vecPage.data() + 4;
                // In the database header, offset 24 holds the change counter, 28 the page count
                // and 92 the counter value for which that page count is valid.
                const uint32_t nOldCounter = Be32(pOld + 24), nCounter = Be32(byFile + 24);
                const uint32_t nFilePages = Be32(byFile + 28);
                if (std::memcmp(pOld, byFile, 24) != 0) {
                    m_strWhy = "the first page it restores has another header than the file's";
                    return;
                }
                // The stored page count means something only when the value at 92 matches the
                // counter, so a stale one is not held against the journal.
                if (Be32(pOld + 92) == nOldCounter && Be32(pOld + 28) != m_nPages) {
                    m_strWhy = "the first page it restores gives " +
                               std::to_string(Be32(pOld + 28)) + " pages, its header " +
                               std::to_string(m_nPages);
                    return;
                }
                // The write changes the counter once: the file has the old one or the next.
                if (nCounter == nOldCounter
                        ? nFilePages != m_nPages
                        : nCounter != nOldCounter + 1 || nFilePages < m_nPages) {
                    // With an old counter of 7 and 10 pages, a file at 7 with 10 pages or at 8
                    // with 12 passes; one at 8 with 9 pages, or at 9, ends here.
                    m_strWhy = "its database of " + std::to_string(m_nPages) + " pages (change " +
                               std::to_string(nOldCounter) + ") is not the file's of " +
                               std::to_string(nFilePages) + " pages (change " +
                               std::to_string(nCounter) + ")";
                    return;
                }
            }
        }
        if (bUncounted) break;
        // The next header starts on a sector boundary: with 512-byte sectors, 8720 is rounded up
        // to 9216.
        nAt = (nAt + nSector - 1) / nSector * nSector;
    }
    // A journal without the first page is played back too, as SQLite plays it: a write that
    // changes rows in place and spills its cache before it commits touches no page count and
    // no change counter, so the file still has the size the journal gives. Whether the pages
    // it restores belong to the file is told by the trees they leave (see Source).
    const uint32_t nFilePages = Be32(byFile + 28);
    if (m_strWhy.empty() && !setSeen.empty() && setSeen.count(1) == 0 &&
        Be32(byFile + 24) == Be32(byFile + 92) && nFilePages != m_nPages) {
        m_strWhy = "it does not restore the first page, and its database of " +
                   std::to_string(m_nPages) + " pages is not the file's of " +
                   std::to_string(nFilePages) + " pages";
    }
}

void Journal::PlayBack(const std::string& strCopy) const {
    const ReadOnly journal(m_strJournal);
    // Without O_CREAT the copy must already exist.
    const int nFd = ::open(strCopy.c_str(), O_WRONLY | O_CLOEXEC);
    bool bOk = journal.nFd >= 0 && nFd >= 0;
    std::vector<unsigned char> vecPage(m_nPageSize);
    for (size_t i = 0; bOk && i < m_vecPages.size(); ++i) {
        // Pages are numbered from 1, so page 3 of 4096 bytes starts at 8192. Both factors are
        // widened first, as the product can exceed 32 bits.
        const off_t nTo = static_cast<off_t>(m_vecPages[i] - 1) * static_cast<off_t>(m_nPageSize);
        bOk = journal.Read(vecPage.data(), m_nPageSize, m_vecOffsets[i]) &&
              ::pwrite(nFd, vecPage.data(), m_nPageSize, nTo) == static_cast<ssize_t>(m_nPageSize);
    }
    // Comes after the page writes and drops whatever the interrupted write had appended.
    bOk = bOk && ::ftruncate(nFd, static_cast<off_t>(m_nPages) * m_nPageSize) == 0;
    // Saved at once, because close may change errno before the message is built.
    const int nErrno = errno;
    if (nFd >= 0) ::close(nFd);
    if (!bOk)
        throw Error("cannot play the journal back onto a private copy: " +
                    std::string(std::strerror(nErrno)));
}

}  // namespace drtool
