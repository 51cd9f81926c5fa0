// A SQLite VFS for the tests: it wraps the default VFS and makes one chosen call fail, the way
// SQLite injects I/O faults into its own tests. Installed as the default VFS of the test process,
// so the recorder's own connection runs over it; while no fault is armed it only passes calls on.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace testsupport {

class FaultVfs {
  public:
    enum class Op { Read, Write, Sync, Lock, Open };
    enum class File { Any, Db, Journal };

    // One fault: from the nNth call that matches after arming, calls fail with nCode, once or
    // (bLasting) until disarmed.
    struct Fault {
        Op op = Op::Write;
        File file = File::Any;
        int nNth = 1;
        int nCode = SQLITE_IOERR;
        int nPage = 0;       // journal writes: only the record that saves this database page
        int nLockLevel = 0;  // locks: only a lock to this level (SQLITE_LOCK_*)
        bool bLasting = false;
    };

    static FaultVfs& Install() {
        static FaultVfs s_vfs;
        return s_vfs;
    }

    void Arm(const Fault& fault) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fault = fault;
        m_nLeft = fault.nNth;
        m_nReservedLocks = 0;
        m_bArmed.store(true, std::memory_order_relaxed);
    }
    void Disarm() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bArmed.store(false, std::memory_order_relaxed);
    }
    // Failed calls since the VFS was installed.
    int Fired() const { return m_nFired.load(); }
    // Files opened since the VFS was installed, by any connection of the process.
    int Opens() const { return m_nOpens.load(); }
    // Locks to RESERVED or above taken on a database file between arming and the fault.
    int ReservedLocksBeforeFault() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nReservedLocksAtFault;
    }

  private:
    struct FaultFile {
        sqlite3_file base;
        sqlite3_file* pReal;  // the default VFS's file, stored right behind this one
        FaultVfs* pVfs;
        File kind;
    };

    FaultVfs() {
        m_pReal = sqlite3_vfs_find(nullptr);
        if (m_pReal == nullptr) throw std::runtime_error("no default SQLite VFS");
        m_vfs.iVersion = 2;
        m_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + m_pReal->szOsFile;
        m_vfs.mxPathname = m_pReal->mxPathname;
        m_vfs.zName = "data-record-faults";
        m_vfs.pAppData = this;
        m_vfs.xOpen = &FaultVfs::Open;
        m_vfs.xDelete = [](sqlite3_vfs* p, const char* z, int s) {
            return Real(p)->xDelete(Real(p), z, s);
        };
        m_vfs.xAccess = [](sqlite3_vfs* p, const char* z, int f, int* o) {
            return Real(p)->xAccess(Real(p), z, f, o);
        };
        m_vfs.xFullPathname = [](sqlite3_vfs* p, const char* z, int n, char* o) {
            return Real(p)->xFullPathname(Real(p), z, n, o);
        };
        m_vfs.xDlOpen = [](sqlite3_vfs* p, const char* z) { return Real(p)->xDlOpen(Real(p), z); };
        m_vfs.xDlError = [](sqlite3_vfs* p, int n, char* z) { Real(p)->xDlError(Real(p), n, z); };
        m_vfs.xDlSym = [](sqlite3_vfs* p, void* h, const char* z) {
            return Real(p)->xDlSym(Real(p), h, z);
        };
        m_vfs.xDlClose = [](sqlite3_vfs* p, void* h) { Real(p)->xDlClose(Real(p), h); };
        m_vfs.xRandomness = [](sqlite3_vfs* p, int n, char* z) {
            return Real(p)->xRandomness(Real(p), n, z);
        };
        m_vfs.xSleep = [](sqlite3_vfs* p, int n) {
            // SQLite's busy handler adds up the pauses it asks for, not the time that passed:
            // while a lasting fault holds a lock, its timeout runs out at once.
            if (static_cast<FaultVfs*>(p->pAppData)->LastingFault()) return n;
            return Real(p)->xSleep(Real(p), n);
        };
        m_vfs.xCurrentTime = [](sqlite3_vfs* p, double* t) {
            return Real(p)->xCurrentTime(Real(p), t);
        };
        m_vfs.xGetLastError = [](sqlite3_vfs* p, int n, char* z) {
            return Real(p)->xGetLastError(Real(p), n, z);
        };
        m_vfs.xCurrentTimeInt64 = [](sqlite3_vfs* p, sqlite3_int64* t) {
            return Real(p)->xCurrentTimeInt64(Real(p), t);
        };

        // Version 1 files: no shared memory and no memory mapping, which the recorder's
        // rollback-journal files do not use.
        m_io.iVersion = 1;
        m_io.xClose = [](sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); };
        m_io.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
            if (int nCode = Self(f)->Check(Kind(f), Op::Read, nullptr, n, 0)) return nCode;
            return R(f)->pMethods->xRead(R(f), p, n, o);
        };
        m_io.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
            if (int nCode = Self(f)->Check(Kind(f), Op::Write, p, n, 0)) return nCode;
            return R(f)->pMethods->xWrite(R(f), p, n, o);
        };
        m_io.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
            return R(f)->pMethods->xTruncate(R(f), n);
        };
        m_io.xSync = [](sqlite3_file* f, int n) {
            if (int nCode = Self(f)->Check(Kind(f), Op::Sync, nullptr, 0, 0)) return nCode;
            return R(f)->pMethods->xSync(R(f), n);
        };
        m_io.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
            return R(f)->pMethods->xFileSize(R(f), n);
        };
        m_io.xLock = [](sqlite3_file* f, int n) {
            if (int nCode = Self(f)->Check(Kind(f), Op::Lock, nullptr, 0, n)) return nCode;
            return R(f)->pMethods->xLock(R(f), n);
        };
        m_io.xUnlock = [](sqlite3_file* f, int n) { return R(f)->pMethods->xUnlock(R(f), n); };
        m_io.xCheckReservedLock = [](sqlite3_file* f, int* n) {
            return R(f)->pMethods->xCheckReservedLock(R(f), n);
        };
        m_io.xFileControl = [](sqlite3_file* f, int n, void* p) {
            return R(f)->pMethods->xFileControl(R(f), n, p);
        };
        m_io.xSectorSize = [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); };
        m_io.xDeviceCharacteristics = [](sqlite3_file* f) {
            return R(f)->pMethods->xDeviceCharacteristics(R(f));
        };

        if (sqlite3_vfs_register(&m_vfs, 1) != SQLITE_OK)
            throw std::runtime_error("VFS not registered");
    }

    static sqlite3_vfs* Real(sqlite3_vfs* p) {
        return static_cast<FaultVfs*>(p->pAppData)->m_pReal;
    }
    static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->pReal; }
    static FaultVfs* Self(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->pVfs; }
    static File Kind(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->kind; }

    static int Open(sqlite3_vfs* p, const char* zName, sqlite3_file* f, int nFlags,
                    int* pOutFlags) {
        auto* pFile = reinterpret_cast<FaultFile*>(f);
        ++static_cast<FaultVfs*>(p->pAppData)->m_nOpens;
        pFile->pReal = reinterpret_cast<sqlite3_file*>(pFile + 1);
        pFile->pVfs = static_cast<FaultVfs*>(p->pAppData);
        pFile->kind = (nFlags & SQLITE_OPEN_MAIN_DB)        ? File::Db
                      : (nFlags & SQLITE_OPEN_MAIN_JOURNAL) ? File::Journal
                                                            : File::Any;
        // An open refused: the file is not opened, and SQLite closes nothing.
        if (int nCode = pFile->pVfs->Check(pFile->kind, Op::Open, nullptr, 0, 0)) {
            pFile->base.pMethods = nullptr;
            return nCode;
        }
        const int nRet = Real(p)->xOpen(Real(p), zName, pFile->pReal, nFlags, pOutFlags);
        // SQLite closes only files whose methods are set.
        pFile->base.pMethods =
            nRet == SQLITE_OK && pFile->pReal->pMethods != nullptr ? &pFile->pVfs->m_io : nullptr;
        return nRet;
    }

    // The result code of an injected fault for this call, or 0 to pass it on.
    int Check(File kind, Op op, const void* pData, int nAmount, int nLockLevel) {
        if (!m_bArmed.load(std::memory_order_relaxed)) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bArmed.load(std::memory_order_relaxed)) return 0;
        if (op == Op::Lock && kind == File::Db && nLockLevel >= SQLITE_LOCK_RESERVED) {
            ++m_nReservedLocks;
        }
        if (op != m_fault.op) return 0;
        if (m_fault.file != File::Any && m_fault.file != kind) return 0;
        if (op == Op::Lock && m_fault.nLockLevel != 0 && m_fault.nLockLevel != nLockLevel) return 0;
        if (op == Op::Write && m_fault.nPage != 0) {
            // A journal record starts with the page number, big-endian, written on its own.
            if (nAmount != 4) return 0;
            const auto* pBytes = static_cast<const unsigned char*>(pData);
            const uint32_t nPage = uint32_t(pBytes[0]) << 24 | uint32_t(pBytes[1]) << 16 |
                                   uint32_t(pBytes[2]) << 8 | uint32_t(pBytes[3]);
            if (nPage != static_cast<uint32_t>(m_fault.nPage)) return 0;
        }
        if (m_nLeft > 1) {
            --m_nLeft;
            return 0;
        }
        if (!m_fault.bLasting) m_bArmed.store(false, std::memory_order_relaxed);
        // The lock counted above is the fault itself, not one taken before it.
        m_nReservedLocksAtFault =
            m_nReservedLocks - (op == Op::Lock && nLockLevel >= SQLITE_LOCK_RESERVED);
        ++m_nFired;
        return m_fault.nCode;
    }

    bool LastingFault() {
        if (!m_bArmed.load(std::memory_order_relaxed)) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bArmed.load(std::memory_order_relaxed) && m_fault.bLasting;
    }

    sqlite3_vfs* m_pReal = nullptr;
    sqlite3_vfs m_vfs{};
    sqlite3_io_methods m_io{};
    std::mutex m_mutex;
    std::atomic<bool> m_bArmed{false};
    Fault m_fault;
    int m_nLeft = 0;
    int m_nReservedLocks = 0;
    int m_nReservedLocksAtFault = -1;
    std::atomic<int> m_nFired{0};
    std::atomic<int> m_nOpens{0};
};

}  // namespace testsupport
