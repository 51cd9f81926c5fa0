// Database access layer: the CppSQLite3 classes over SQLite 3.
//
// One CppSQLite3DB is one connection. By default it is opened in SQLite's serialized mode, so
// a connection may be used from several threads at once; callers that need a group of
// statements to stay together (a transaction) serialise themselves. A caller that makes every
// call on the connection and on its statements under one lock of its own opens it without
// SQLite's lock instead, which every call would otherwise take. Every failure is thrown as a
// CppSQLite3Exception; destructors never throw.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#if defined(__GNUC__)
#define SQLITETOOL_API __attribute__((visibility("default")))
#else
#define SQLITETOOL_API
#endif

struct sqlite3;
struct sqlite3_stmt;

class SQLITETOOL_API CppSQLite3Exception {
  public:
    CppSQLite3Exception(int nErrCode, std::string strMessage);

    // SQLite's result code, or -1 for failures of this layer (connection not open).
    int errorCode() const { return m_nErrCode; }
    const char* errorMessage() const { return m_strMessage.c_str(); }
    // The explanation alone, without the code in front: "database is locked".
    std::string errorCause() const;
    // True for a failure that can pass by itself, so that the same statements may succeed
    // later: another connection's lock (busy, locked), a full disk, an I/O error.
    bool mayPass() const;

  private:
    int m_nErrCode;
    std::string m_strMessage;
};

class SQLITETOOL_API CppSQLite3Statement {
  public:
    CppSQLite3Statement() = default;
    CppSQLite3Statement(CppSQLite3Statement&&) noexcept = default;
    CppSQLite3Statement& operator=(CppSQLite3Statement&&) noexcept = default;
    CppSQLite3Statement(const CppSQLite3Statement&) = delete;
    CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
    ~CppSQLite3Statement() = default;

    // Parameters are numbered from 1. Text and blob values are copied.
    void bind(int nParam, int nValue);
    void bind(int nParam, const char* szValue);
    void bind(int nParam, const unsigned char* pBlob, int nLen);
    // A blob bound without a copy: the bytes are read where they are, so they must stay in
    // place and unchanged until the statement is rebound, finalized or destroyed.
    void bindNoCopy(int nParam, const unsigned char* pBlob, int nLen);

    // Runs the statement once; returns the number of rows it changed.
    int execDML();
    // Makes the statement ready to run again; bindings are kept until rebound.
    void reset();
    // Releases the compiled statement; later calls on it throw.
    void finalize();

  private:
    friend class CppSQLite3DB;
    struct Finalizer {
        void operator()(sqlite3_stmt* pStmt) const;
    };
    CppSQLite3Statement(sqlite3* pDB, sqlite3_stmt* pStmt) : m_pDB(pDB), m_pVM(pStmt) {}
    sqlite3_stmt* checkVM() const;
    void check(int nRet) const;

    sqlite3* m_pDB = nullptr;  // the connection that compiled it, for error texts
    std::unique_ptr<sqlite3_stmt, Finalizer> m_pVM;
};

class SQLITETOOL_API CppSQLite3DB {
  public:
    // How long a statement waits for another connection's lock before it fails.
    static constexpr int kBusyTimeoutMs = 5000;
    // Page size of a file that open creates. Large pages make fewer, longer writes for rows of
    // up to a kilobyte; every SQLite reads such a file. A file that exists keeps its own.
    static constexpr int kNewFilePageSize = 65536;
    // The most memory, in KiB, that the connection's page cache takes.
    static constexpr int kCacheKiB = 16384;

    CppSQLite3DB() = default;
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
    ~CppSQLite3DB() = default;

    // Who keeps the calls on the connection and its statements from running at once: SQLite,
    // with its lock in every call, or the caller, with one lock of its own around all of them
    // (then a call may still come from any thread).
    enum class Calls { kSerialisedBySQLite, kSerialisedByCaller };

    // Opens a UTF-8 path for reading and writing, creating the file when it is missing.
    // An open connection is closed first. A name under "/proc/self/fd/" is used as it stands,
    // not resolved to the folder's own path: a folder opened once can so be reached however
    // long its path is (SQLite takes names of at most 512 bytes).
    void open(const char* szFile, Calls calls = Calls::kSerialisedBySQLite);
    // Closes the connection, rolling back a transaction still open; nothing when not open.
    void close();
    bool isOpen() const { return m_pDB != nullptr; }
    // How long the next statements wait for another connection's lock; open sets
    // kBusyTimeoutMs. Nothing when not open.
    void setBusyTimeout(int nMs);
    // Work done about every millisecond while a statement waits for another connection's
    // lock, on the thread that waits (nullptr: none). It must not use this connection and
    // must not throw. The wait still ends after the busy timeout.
    void setBusyWork(void (*pfnWork)(void*), void* pContext);
    // True while a transaction begun by "begin;" is still open.
    bool inTransaction() const;

    // Runs one or more statements joined by ";", in order, stopping at the first failure.
    // Returns the number of rows changed by the last statement.
    int execDML(const char* szSQL);
    CppSQLite3Statement compileStatement(const char* szSQL);

  private:
    struct Closer {
        void operator()(sqlite3* pDB) const;
    };
    sqlite3* checkDB() const;
    static int onBusy(void* pSelf, int nTries);

    std::unique_ptr<sqlite3, Closer> m_pDB;
    // Read by the waiting thread inside SQLite, which serialises the connection's statements.
    std::atomic<int> m_nBusyTimeoutMs{kBusyTimeoutMs};
    std::atomic<void (*)(void*)> m_pfnBusyWork{nullptr};
    std::atomic<void*> m_pBusyContext{nullptr};
    std::chrono::steady_clock::time_point m_tBusySince;  // start of the wait in progress
};
