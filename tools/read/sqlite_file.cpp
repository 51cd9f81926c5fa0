/*
 * Reads the database header straight from the file's bytes, so that page size, page count and
 * truncation can be judged even where SQLite would refuse the file. FindCut takes the header and
 * the file size, and asks PageSizeOf for a page size, which falls back on probing the pages
 * themselves. Below that, thin owners of an SQLite connection and statement turn result codes into
 * exceptions. A caller's Failure handler travels from the connection to statements made from it
 * and gets the first chance to throw, before a plain Error is thrown.
 */
#include "read/sqlite_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "read/error.h"

namespace drtool {

namespace fs = std::filesystem;

// ---- the header ----

FileHeader FileHeader::Read(int nFd) {
    FileHeader header;
    const ssize_t n = ::pread(nFd, header.by, sizeof header.by, 0);
    // A failed read gives -1 and counts as zero bytes, so Whole() and Magic() both answer false
    // for it.
    header.nRead = n > 0 ? static_cast<size_t>(n) : 0;
    return header;
}

FileHeader FileHeader::Read(const std::string& strPath) {
    const int nFd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A process out of descriptors says nothing of the file: it must not read as one without
    // a header, which is damage.
    if (nFd < 0 && (errno == EMFILE || errno == ENFILE)) {
        throw Error(strPath + ": cannot be opened: " + std::strerror(errno));
    }
    if (nFd < 0) return {};
    const FileHeader header = Read(nFd);
    ::close(nFd);
    return header;
}

uint32_t FileHeader::Be32(int n) const {
    return (uint32_t{by[n]} << 24) | (uint32_t{by[n + 1]} << 16) | (uint32_t{by[n + 2]} << 8) |
           uint32_t{by[n + 3]};
}

bool FileHeader::Magic() const {
    return nRead >= 16 && std::memcmp(by, "SQLite format 3", 16) == 0;
}

uint32_t FileHeader::PageSize() const {
    // The field is two big-endian bytes, so 65536 does not fit and is stored as 1. Bytes 0x10 0x00
    // give 4096; n & (n - 1) is zero only for a power of two, or for 0, which the lower bound
    // rejects.
    uint32_t n = (uint32_t{by[16]} << 8) | by[17];
    if (n == 1) n = 65536;
    return Magic() && n >= 512 && (n & (n - 1)) == 0 ? n : 0;
}

std::optional<uint32_t> FileHeader::Pages() const {
    // Offset 24 holds the change counter and offset 92 the counter's value when the page count at
    // 28 was written. If they differ, a writer changed the file without updating the count, so the
    // count is not used.
    if (!Whole() || Be32(24) != Be32(92) || Be32(28) == 0) return std::nullopt;
    return Be32(28);
}

uint32_t PageSizeOf(const std::string& strPath, const FileHeader& header) {
    if (const uint32_t n = header.PageSize()) return n;
    return TablePageSize(strPath).value_or(65536);
}

std::optional<uint32_t> TablePageSize(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    for (uint32_t nTry = 65536; nTry >= 512; nTry /= 2) {
        bool bTables = true;
        // Page n starts at (n - 1) times the page size: with 4096, page 2 is looked for at 4096
        // and page 7 at 24576. One page of another type rules the size out.
        for (uint32_t nPage = 2; nPage <= 7 && bTables; ++nPage) {
            char c = 0;
            // A probe past the end of a short file leaves the stream failed, and seekg would then
            // fail for the smaller sizes too.
            in.clear();
            in.seekg(static_cast<std::streamoff>(nTry) * (nPage - 1));
            bTables = in.get(c) && (c == 0x0D || c == 0x05);  // leaf or interior
        }
        if (bTables) return nTry;
    }
    return std::nullopt;
}

std::string Cut::Text() const {
    switch (kind) {
        case Kind::NoHeader:
            return std::to_string(nSize) + " bytes, not even a database header";
        case Kind::FewerPages:
            return std::to_string(nSize) + " bytes of the " + std::to_string(nOf) +
                   " its header gives";
        case Kind::PartPage:
            break;
    }
    return std::to_string(nSize) + " bytes, not a whole number of " + std::to_string(nOf) +
           "-byte pages";
}

std::optional<Cut> FindCut(const std::string& strPath) {
    const FileHeader header = FileHeader::Read(strPath);
    std::error_code ec;
    const uintmax_t nSize = fs::file_size(strPath, ec);
    if (ec) return std::nullopt;
    if (!header.Whole()) return Cut{Cut::Kind::NoHeader, nSize, 0};
    const uintmax_t nPageSize = PageSizeOf(strPath, header);
    // The product is computed in uintmax_t, so a large page count does not wrap at 32 bits. With
    // 240 pages of 4096 bytes the header gives 983040, and a file of 491620 is reported against
    // that. A longer file goes on to the whole-page test.
    if (const auto nPages = header.Pages(); nPages && nSize < nPageSize * *nPages) {
        return Cut{Cut::Kind::FewerPages, nSize, nPageSize * *nPages};
    }
    if (nSize % nPageSize != 0) return Cut{Cut::Kind::PartPage, nSize, nPageSize};
    return std::nullopt;
}

// ---- connections and statements ----

std::string SQLiteError(sqlite3* pDB, int nRet) {
    // The connection's message describes its latest failed call, so it is used only while its code
    // is still nRet; otherwise the generic text for the code stands in.
    std::string str =
        pDB != nullptr && sqlite3_errcode(pDB) == nRet ? sqlite3_errmsg(pDB) : sqlite3_errstr(nRet);
    return str + " (SQLite code " + std::to_string(nRet) + ")";
}

Connection::Connection(const std::string& strPath, int nFlags, Failure fnFail, const char* szVfs)
    : m_fnFail(std::move(fnFail)) {
    const int nRet = sqlite3_open_v2(strPath.c_str(), &m_pDB, nFlags, szVfs);
    if (nRet != SQLITE_OK) {
        // SQLite gives a handle even when the open fails: its message is read, then it goes.
        struct Closer {
            // A constructor that throws gets no destructor call, so this guard closes the handle.
            // It runs after the handler or the Error below has read the message, whichever of them
            // throws.
            sqlite3*& pDB;
            ~Closer() {
                sqlite3_close(pDB);
                pDB = nullptr;
            }
        } closer{m_pDB};
        if (m_fnFail) m_fnFail(m_pDB, nRet);
        throw Error(strPath + ": " + SQLiteError(m_pDB, nRet));
    }
    sqlite3_extended_result_codes(m_pDB, 1);
    sqlite3_busy_timeout(m_pDB, 10000);
}

Connection::~Connection() {
    sqlite3_close(m_pDB);
}

void Connection::Exec(const std::string& strSQL) {
    char* szError = nullptr;
    if (sqlite3_exec(m_pDB, strSQL.c_str(), nullptr, nullptr, &szError) != SQLITE_OK) {
        // The message is copied out because SQLite allocated it and it must be freed before the
        // throw.
        const std::string strError = szError != nullptr ? szError : "failed";
        sqlite3_free(szError);
        throw Error(strError);
    }
}

Statement::Statement(sqlite3* pDB, const std::string& strSQL, Failure fnFail)
    : m_pDB(pDB), m_fnFail(std::move(fnFail)) {
    m_nPrepared = sqlite3_prepare_v2(pDB, strSQL.c_str(), -1, &m_pStmt, nullptr);
    if (m_nPrepared != SQLITE_OK) Fail(m_nPrepared);
}

Statement::Statement(sqlite3* pDB, const std::string& strSQL, std::nothrow_t) : m_pDB(pDB) {
    m_nPrepared = sqlite3_prepare_v2(pDB, strSQL.c_str(), -1, &m_pStmt, nullptr);
}

Statement::~Statement() {
    sqlite3_finalize(m_pStmt);
}

void Statement::Fail(int nRet) const {
    // The handler is expected to throw; if it returns, the next line throws instead, which keeps
    // the noreturn promise that Step relies on.
    if (m_fnFail) m_fnFail(m_pDB, nRet);
    throw Error(SQLiteError(m_pDB, nRet));
}

bool Statement::Step() {
    const int nRet = StepCode();
    if (nRet == SQLITE_ROW) return true;
    if (nRet == SQLITE_DONE) return false;
    Fail(nRet);
}

int Statement::StepCode() {
    return sqlite3_step(m_pStmt);
}

std::string Statement::Text(int nCol) {
    // The text is fetched before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then counts the converted bytes. A NULL column gives a null pointer and
    // length 0, hence an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, nCol));
    return std::string(p == nullptr ? "" : p,
                       static_cast<size_t>(sqlite3_column_bytes(m_pStmt, nCol)));
}

std::string Statement::Bytes(int nCol) {
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come out
    // empty; Null() tells them apart.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(m_pStmt, nCol));
    return std::string(p == nullptr ? "" : p,
                       static_cast<size_t>(sqlite3_column_bytes(m_pStmt, nCol)));
}

}  // namespace drtool
