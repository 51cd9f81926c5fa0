// An SQLite file as the reading library meets it: its header, read before SQLite reads it,
// how it falls short of what the header gives, one way to open a connection and one
// statement wrapper. Recording, salvage, check and recover all go through these.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>

namespace drtool {

// The first 100 bytes of a file: the database header. A file shorter than that gives the
// bytes it has, the rest zero.
struct FileHeader {
    unsigned char by[100] = {};
    size_t nRead = 0;  // bytes the file gave, up to 100

    // Reads from the start of the file, without moving its offset.
    static FileHeader Read(int nFd);
    // Opens the path without blocking, should it name a FIFO; nothing read when it cannot.
    // Throws Error when the process has no descriptor left to open it with.
    static FileHeader Read(const std::string& strPath);

    bool Whole() const { return nRead == sizeof by; }
    uint32_t Be32(int n) const;
    bool Magic() const;  // "SQLite format 3\0"
    // The header asks for WAL mode: SQLite would create -wal and -shm files beside the file
    // even to read it.
    bool Wal() const { return nRead >= 20 && Magic() && (by[18] == 2 || by[19] == 2); }
    // 1 UTF-8, 2 UTF-16le, 3 UTF-16be.
    uint32_t TextEncoding() const { return Be32(56); }
    // The page size it gives; 0 when it gives none (no magic, or not a power of two from 512
    // to 65536).
    uint32_t PageSize() const;
    // The page count it gives, which is the header's word only while it was written with the
    // last change; nullopt when it is not.
    std::optional<uint32_t> Pages() const;
};

// The page size of a file: its header's; when the header gives none, the size at which pages
// 2 to 7 (the recorder's six tables) each begin as a table b-tree page; else 65536, the size
// the recorder creates its files with.
uint32_t PageSizeOf(const std::string& strPath, const FileHeader& header);
// The largest page size at which pages 2 to 7 each begin as a table b-tree page; nothing when
// there is none: then no page of a recording's tables stands where the recorder puts them.
std::optional<uint32_t> TablePageSize(const std::string& strPath);

// How a file falls short of what its header gives. Only the header and the size are looked
// at, so not every cut is seen (a last page that is partly there reads as zeros).
struct Cut {
    enum class Kind {
        NoHeader,    // not even the 100 bytes of a header
        FewerPages,  // fewer bytes than the header's page count gives
        PartPage,    // not a whole number of pages
    };
    Kind kind = Kind::NoHeader;
    uintmax_t nSize = 0;  // the file's bytes
    uintmax_t nOf = 0;    // FewerPages: the bytes the header gives; PartPage: the page size
    // "491620 bytes of the 983040 its header gives", and the like.
    std::string Text() const;
};
// The first cut of the list above that the file shows; nullopt when none (or no size).
std::optional<Cut> FindCut(const std::string& strPath);

// The SQLite message of a failed call, with its code, for findings and reports.
std::string SQLiteError(sqlite3* pDB, int nRet);

// How a caller tells a failure of SQLite in its own words: it throws. One that returns leaves
// the default, an Error with SQLiteError.
using Failure = std::function<void(sqlite3* pDB, int nRet)>;

// One connection, closed when it goes: extended result codes, and a wait of up to ten
// seconds for a writer's lock, since a recorder commits a batch within moments.
class Connection {
  public:
    // A failure to open goes to fnFail, or throws Error naming the path; so do the failures of
    // the statements prepared on the connection.
    Connection(const std::string& strPath, int nFlags, Failure fnFail = {},
               const char* szVfs = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    sqlite3* Handle() const { return m_pDB; }
    const Failure& OnFailure() const { return m_fnFail; }
    // Runs statements that return nothing; throws Error with SQLite's message.
    void Exec(const std::string& strSQL);

  private:
    sqlite3* m_pDB = nullptr;
    Failure m_fnFail;
};

// One prepared statement, finalized when it goes.
class Statement {
  public:
    // A failure to prepare, and one of Step, goes to fnFail, or throws Error with SQLiteError.
    Statement(sqlite3* pDB, const std::string& strSQL, Failure fnFail = {});
    // Failures go where the connection's do.
    Statement(const Connection& conn, const std::string& strSQL)
        : Statement(conn.Handle(), strSQL, conn.OnFailure()) {}
    // Prepares without throwing, for a probe or a reader that goes on past a failure:
    // Prepared() says whether it was, and Code() gives SQLite's result.
    Statement(sqlite3* pDB, const std::string& strSQL, std::nothrow_t);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Prepared() const { return m_nPrepared == SQLITE_OK; }
    int Code() const { return m_nPrepared; }

    // True while there is a row; a failure goes where the constructor's would.
    bool Step();
    // SQLite's result of one step: SQLITE_ROW, SQLITE_DONE or the failure, which it leaves to
    // the caller.
    int StepCode();
    // Ends the read, so that this reader holds no lock on the file; bindings stay.
    void Reset() { sqlite3_reset(m_pStmt); }

    void Bind(int nParam, int64_t nValue) { sqlite3_bind_int64(m_pStmt, nParam, nValue); }
    void Bind(int nParam, const std::string& str) {
        sqlite3_bind_text(m_pStmt, nParam, str.c_str(), static_cast<int>(str.size()),
                          SQLITE_TRANSIENT);
    }
    void BindNull(int nParam) { sqlite3_bind_null(m_pStmt, nParam); }
    void BindValue(int nParam, const sqlite3_value* pValue) {
        sqlite3_bind_value(m_pStmt, nParam, pValue);
    }

    int64_t Int(int nCol) { return sqlite3_column_int64(m_pStmt, nCol); }
    int Type(int nCol) { return sqlite3_column_type(m_pStmt, nCol); }
    bool Null(int nCol) { return Type(nCol) == SQLITE_NULL; }
    // Text as UTF-8.
    std::string Text(int nCol);
    std::string Bytes(int nCol);
    const char* ColumnName(int nCol) { return sqlite3_column_name(m_pStmt, nCol); }

    sqlite3_stmt* Handle() const { return m_pStmt; }
    sqlite3* DB() const { return m_pDB; }

  private:
    [[noreturn]] void Fail(int nRet) const;

    sqlite3* m_pDB;
    sqlite3_stmt* m_pStmt = nullptr;
    int m_nPrepared = SQLITE_OK;
    Failure m_fnFail;
};

}  // namespace drtool
