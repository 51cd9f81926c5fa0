#include "CppSQLite3.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr int kNotOpen = -1;

[[noreturn]] void throwNotOpen() {
    throw CppSQLite3Exception(kNotOpen, "database not open");
}

// "SQLITE_BUSY[5]: database is locked": the code name keeps messages greppable, the text is
// the connection's own explanation.
[[noreturn]] void throwFrom(int nRet, sqlite3* pDB) {
    std::string strMsg = sqlite3_errstr(nRet);
    if (pDB != nullptr) {
        const char* szDetail = sqlite3_errmsg(pDB);
        if (szDetail != nullptr && strMsg != szDetail) strMsg = szDetail;
    }
    throw CppSQLite3Exception(nRet, "SQLITE[" + std::to_string(nRet) + "]: " + strMsg);
}

constexpr char kFdPrefix[] = "/proc/self/fd/";

// The default VFS, except that names under /proc/self/fd/ keep their form: the default one
// follows their links to the folder's own path, which may be longer than SQLite takes. The
// kernel resolves such a name at each open, the journal's beside it included.
sqlite3_vfs* FdNameVfs() {
    static sqlite3_vfs s_vfs;
    static sqlite3_vfs* s_pReal = nullptr;
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        sqlite3_vfs* pReal = sqlite3_vfs_find(nullptr);
        if (pReal == nullptr) return;
        s_vfs = *pReal;
        s_vfs.pNext = nullptr;
        s_vfs.zName = "data-record-fd-names";
        s_vfs.xFullPathname = [](sqlite3_vfs* pVfs, const char* zName, int nOut, char* zOut) {
            if (std::strncmp(zName, kFdPrefix, sizeof kFdPrefix - 1) != 0) {
                return s_pReal->xFullPathname(pVfs, zName, nOut, zOut);
            }
            const size_t nLen = std::strlen(zName);
            if (nLen >= static_cast<size_t>(nOut)) return SQLITE_CANTOPEN;
            std::memcpy(zOut, zName, nLen + 1);
            return SQLITE_OK;
        };
        if (sqlite3_vfs_register(&s_vfs, 0) == SQLITE_OK) s_pReal = pReal;
    });
    return s_pReal == nullptr ? nullptr : &s_vfs;
}

}  // namespace

CppSQLite3Exception::CppSQLite3Exception(int nErrCode, std::string strMessage)
    : m_nErrCode(nErrCode), m_strMessage(std::move(strMessage)) {}

std::string CppSQLite3Exception::errorCause() const {
    // Messages of SQLite failures start with "SQLITE[code]: ".
    const size_t nPos =
        m_strMessage.rfind("SQLITE[", 0) == 0 ? m_strMessage.find("]: ") : std::string::npos;
    return nPos == std::string::npos ? m_strMessage : m_strMessage.substr(nPos + 3);
}

bool CppSQLite3Exception::mayPass() const {
    if (m_nErrCode < 0) return false;
    switch (m_nErrCode & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
            return true;
        default:
            return false;
    }
}

// ---- CppSQLite3DB ----

void CppSQLite3DB::Closer::operator()(sqlite3* pDB) const {
    // close_v2 also finalizes lazily, so a statement outliving its connection is harmless.
    sqlite3_close_v2(pDB);
}

namespace {

// A setting of the connection, given as "PRAGMA name=value". Neither setting used here reads
// the file, so neither can wait for another connection's lock.
void setPragma(sqlite3* pDB, const char* szName, int nValue) {
    const std::string strSQL = std::string("PRAGMA ") + szName + "=" + std::to_string(nValue) + ";";
    const int nRet = sqlite3_exec(pDB, strSQL.c_str(), nullptr, nullptr, nullptr);
    if (nRet != SQLITE_OK) throwFrom(nRet, pDB);
}

}  // namespace

void CppSQLite3DB::open(const char* szFile, Calls calls) {
    close();
    sqlite3* pRaw = nullptr;
    const bool bFdName = std::strncmp(szFile, kFdPrefix, sizeof kFdPrefix - 1) == 0;
    sqlite3_vfs* pVfs = bFdName ? FdNameVfs() : nullptr;
    const int nMutex =
        calls == Calls::kSerialisedByCaller ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
    const int nRet =
        sqlite3_open_v2(szFile, &pRaw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | nMutex,
                        pVfs == nullptr ? nullptr : pVfs->zName);
    // Adopt the handle before anything can throw: a failed open still has to be closed.
    std::unique_ptr<sqlite3, Closer> pDB(pRaw);
    if (nRet != SQLITE_OK) throwFrom(nRet, pDB.get());
    sqlite3_extended_result_codes(pDB.get(), 1);
    m_nBusyTimeoutMs = kBusyTimeoutMs;
    sqlite3_busy_handler(pDB.get(), &CppSQLite3DB::onBusy, this);

    // A page size asked for before the first table takes effect when the file is written
    // first; on a file that holds tables already it changes nothing.
    setPragma(pDB.get(), "page_size", kNewFilePageSize);
    // A batch that outgrows the page cache spills it and reads back the tree pages it still
    // needs. SQLite's default cache is 2000 KiB: about thirty large pages, fewer than the paths
    // of five growing tables and a batch's new pages, so that a long batch after a stall would
    // run far below its rate (docs/PERFORMANCE.md). The cache takes its memory only as a batch
    // needs it; a negative size counts KiB.
    setPragma(pDB.get(), "cache_size", -kCacheKiB);
    m_pDB = std::move(pDB);
}

void CppSQLite3DB::close() {
    m_pDB.reset();
}

void CppSQLite3DB::setBusyTimeout(int nMs) {
    if (m_pDB != nullptr) m_nBusyTimeoutMs = nMs;
}

void CppSQLite3DB::setBusyWork(void (*pfnWork)(void*), void* pContext) {
    m_pBusyContext = pContext;
    m_pfnBusyWork = pfnWork;
}

// SQLite's busy timeout, with the caller's work in each pause: 0 ends the wait.
int CppSQLite3DB::onBusy(void* pSelf, int nTries) {
    auto* pDB = static_cast<CppSQLite3DB*>(pSelf);
    const auto tNow = std::chrono::steady_clock::now();
    if (nTries == 0) pDB->m_tBusySince = tNow;
    if (tNow - pDB->m_tBusySince >= std::chrono::milliseconds(pDB->m_nBusyTimeoutMs.load())) {
        return 0;
    }
    if (void (*pfnWork)(void*) = pDB->m_pfnBusyWork.load()) pfnWork(pDB->m_pBusyContext.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

bool CppSQLite3DB::inTransaction() const {
    return m_pDB != nullptr && sqlite3_get_autocommit(m_pDB.get()) == 0;
}

sqlite3* CppSQLite3DB::checkDB() const {
    if (m_pDB == nullptr) throwNotOpen();
    return m_pDB.get();
}

int CppSQLite3DB::execDML(const char* szSQL) {
    sqlite3* pDB = checkDB();
    const int nRet = sqlite3_exec(pDB, szSQL, nullptr, nullptr, nullptr);
    if (nRet != SQLITE_OK) throwFrom(nRet, pDB);
    return sqlite3_changes(pDB);
}

CppSQLite3Statement CppSQLite3DB::compileStatement(const char* szSQL) {
    sqlite3* pDB = checkDB();
    sqlite3_stmt* pStmt = nullptr;
    const int nRet = sqlite3_prepare_v2(pDB, szSQL, -1, &pStmt, nullptr);
    CppSQLite3Statement stmt(pDB, pStmt);
    if (nRet != SQLITE_OK) throwFrom(nRet, pDB);
    if (pStmt == nullptr) throw CppSQLite3Exception(SQLITE_MISUSE, "no statement in SQL text");
    return stmt;
}

// ---- CppSQLite3Statement ----

void CppSQLite3Statement::Finalizer::operator()(sqlite3_stmt* pStmt) const {
    sqlite3_finalize(pStmt);
}

sqlite3_stmt* CppSQLite3Statement::checkVM() const {
    if (m_pVM == nullptr) throw CppSQLite3Exception(kNotOpen, "statement not compiled");
    return m_pVM.get();
}

void CppSQLite3Statement::check(int nRet) const {
    if (nRet != SQLITE_OK) throwFrom(nRet, m_pDB);
}

void CppSQLite3Statement::bind(int nParam, int nValue) {
    check(sqlite3_bind_int(checkVM(), nParam, nValue));
}

void CppSQLite3Statement::bind(int nParam, const char* szValue) {
    check(sqlite3_bind_text(checkVM(), nParam, szValue, -1, SQLITE_TRANSIENT));
}

void CppSQLite3Statement::bind(int nParam, const unsigned char* pBlob, int nLen) {
    check(sqlite3_bind_blob(checkVM(), nParam, pBlob, nLen, SQLITE_TRANSIENT));
}

void CppSQLite3Statement::bindNoCopy(int nParam, const unsigned char* pBlob, int nLen) {
    check(sqlite3_bind_blob(checkVM(), nParam, pBlob, nLen, SQLITE_STATIC));
}

int CppSQLite3Statement::execDML() {
    sqlite3_stmt* pVM = checkVM();
    const int nRet = sqlite3_step(pVM);
    if (nRet != SQLITE_DONE && nRet != SQLITE_ROW) {
        // Leave the statement reusable; the step's own code is what the caller needs.
        sqlite3_reset(pVM);
        throwFrom(nRet, m_pDB);
    }
    return sqlite3_changes(m_pDB);
}

void CppSQLite3Statement::reset() {
    // reset repeats the last step's error; that was already reported by execDML.
    sqlite3_reset(checkVM());
}

void CppSQLite3Statement::finalize() {
    sqlite3_stmt* pVM = m_pVM.release();
    if (pVM == nullptr) return;
    const int nRet = sqlite3_finalize(pVM);
    (void)nRet;  // finalize repeats the last step's error, already thrown by execDML
}
