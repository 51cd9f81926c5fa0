// The database access layer against real SQLite files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "CppSQLite3.h"
#include "test_support.h"

using testsupport::ReadBack;
using testsupport::TempDir;

namespace {

// Each test drives the CppSQLite3 wrapper on a file in its own temporary folder, and most then
// read the result through ReadBack, a second connection. The assertions therefore hold for what
// reached the file, not for what the writing connection believes. Writers close, and finalize
// their statements, before the file is read back. The later tests cover the states without a
// connection, transactions, two threads on one connection, and a lock held by another connection.
class SQLiteToolTest : public ::testing::Test {
  protected:
    TempDir m_dir{"sqlitetool"};
    // Members are initialised in declaration order, so m_dir has to stay above this line, whose
    // initialiser calls it.
    std::string m_strPath = m_dir.file("t.db");
};

TEST_F(SQLiteToolTest, OpenCreatesFileAndExecDMLRunsJoinedStatementsInOrder) {
    CppSQLite3DB db;
    EXPECT_FALSE(db.isOpen());
    db.open(m_strPath.c_str());
    EXPECT_TRUE(db.isOpen());
    db.execDML(
        "begin;\ncreate table a (x integer);\ninsert into a values (1);"
        "insert into a values (2);\ncommit;");
    db.close();

    ReadBack rb(m_strPath);
    EXPECT_EQ(rb.scalar("select count(*) from a"), 2);
    // The comparison turns the row order into a number that scalar can return: 1 when the rows
    // come back as 1 then 2.
    EXPECT_EQ(rb.scalar("select group_concat(x) = '1,2' from a"), 1);
}

// A file that open creates gets large pages; a file that holds tables keeps the page size it
// was made with, and both read back with a plain connection.
TEST_F(SQLiteToolTest, NewFilesGetLargePagesAndExistingFilesKeepTheirs) {
    const std::string strOld = m_dir.file("old.db");
    {
        sqlite3* pRaw = nullptr;
        // The old file is made with the plain SQLite API, so the wrapper's open has no part in its
        // page size.
        ASSERT_EQ(sqlite3_open(strOld.c_str(), &pRaw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(pRaw, "pragma page_size=4096; create table a (x integer);", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(pRaw);
    }
    const struct {
        std::string strPath;
        int64_t nPageSize;
    } kCases[] = {{m_strPath, CppSQLite3DB::kNewFilePageSize}, {strOld, 4096}};
    for (const auto& c : kCases) {
        CppSQLite3DB db;
        db.open(c.strPath.c_str());
        // One statement serves both cases: it creates the table in the new file and changes
        // nothing in the old one, which already has it.
        db.execDML("create table if not exists a (x integer);");
        db.execDML("begin; insert into a values (1); insert into a values (2); commit;");
        db.close();
        ReadBack rb(c.strPath);
        EXPECT_EQ(rb.scalar("pragma page_size"), c.nPageSize) << c.strPath;
        EXPECT_EQ(rb.scalar("select count(*) from a"), 2) << c.strPath;
        EXPECT_EQ(rb.rows("pragma integrity_check")[0][0].strBytes, "ok") << c.strPath;
    }
}

TEST_F(SQLiteToolTest, ExecDMLStopsAtTheFirstFailingStatement) {
    CppSQLite3DB db;
    db.open(m_strPath.c_str());
    db.execDML("create table a (x integer);");
    try {
        db.execDML(
            "insert into a values (1); insert into missing values (2); insert into a values (3);");
        FAIL() << "a failing statement must throw";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_NE(std::string(e.errorMessage()).find("no such table: missing"), std::string::npos)
            << e.errorMessage();
    }
    db.close();
    ReadBack rb(m_strPath);
    // With no begin, each insert commits by itself. The count of 1 shows both that the row before
    // the failure stays and that the insert of 3 after it never ran.
    EXPECT_EQ(rb.scalar("select count(*) from a"), 1);
}

TEST_F(SQLiteToolTest, StatementsBindIntegerTextAndBlobCopies) {
    CppSQLite3DB db;
    db.open(m_strPath.c_str());
    db.execDML("create table t (i integer, s varchar(10), b varchar(1024));");
    CppSQLite3Statement stmt = db.compileStatement("insert into t values (?,?,?)");
    for (int i = 0; i < 3; ++i) {
        std::string strText = "row" + std::to_string(i);
        // The zero bytes at the start and end would be lost if the blob were handled as a C
        // string; the third byte tells the rows apart.
        unsigned char byBlob[4] = {0x00, 0xFF, static_cast<unsigned char>(i), 0x00};
        stmt.bind(1, -7 * i);
        stmt.bind(2, strText.c_str());
        stmt.bind(3, byBlob, 4);
        strText = "overwritten";  // bound values are copies
        byBlob[2] = 0xAA;
        EXPECT_EQ(stmt.execDML(), 1);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset precedes the next round's binds.
        stmt.reset();
    }
    stmt.finalize();
    stmt.finalize();  // a second finalize does nothing
    EXPECT_THROW(stmt.execDML(), CppSQLite3Exception);
    db.close();

    ReadBack rb(m_strPath);
    const auto rows = rb.rows("select i, s, b from t order by rowid");
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0].nType, SQLITE_INTEGER);
        EXPECT_EQ(rows[i][0].nInt, -7 * static_cast<int>(i));
        EXPECT_EQ(rows[i][1].nType, SQLITE_TEXT);
        EXPECT_EQ(rows[i][1].strBytes, "row" + std::to_string(i));
        EXPECT_EQ(rows[i][2].nType, SQLITE_BLOB);
        // The length 2 is needed because the literal starts with a zero byte. For i = 1 the
        // expected bytes are 00 FF 01 00, with 01 where the buffer held AA by the time of execDML.
        EXPECT_EQ(rows[i][2].strBytes, std::string("\x00\xFF", 2) + char(i) + '\0');
    }
}

TEST_F(SQLiteToolTest, ZeroLengthBlobIsAnEmptyBlobNotNull) {
    CppSQLite3DB db;
    db.open(m_strPath.c_str());
    // The column has no declared type, so SQLite stores the value with the type it was bound with.
    db.execDML("create table t (b);");
    CppSQLite3Statement stmt = db.compileStatement("insert into t values (?)");
    const unsigned char byNone[1] = {0};
    // The pointer is real and only the length is zero: SQLite's own blob bind turns a null pointer
    // into NULL.
    stmt.bind(1, byNone, 0);
    stmt.execDML();
    stmt.finalize();
    db.close();
    ReadBack rb(m_strPath);
    // A stored NULL would give 0 here, since its typeof is 'null' and 0 and NULL is 0.
    EXPECT_EQ(rb.scalar("select typeof(b) = 'blob' and length(b) = 0 from t"), 1);
}

// The batch writer binds payloads in place; a zero-length one must still be a blob.
TEST_F(SQLiteToolTest, BlobBoundWithoutCopyIsReadWhereItIsWhenTheStatementRuns) {
    CppSQLite3DB db;
    db.open(m_strPath.c_str());
    db.execDML("create table t (b varchar(1024));");
    CppSQLite3Statement stmt = db.compileStatement("insert into t values (?)");
    unsigned char byBlob[3] = {0x01, 0x02, 0x03};
    stmt.bindNoCopy(1, byBlob, 3);
    byBlob[1] = 0xEE;  // not copied at bind: the row gets the bytes as they are at execDML
    stmt.execDML();
    stmt.reset();
    // The byte is not zero, so it would show up in the row if the length of 0 were not respected.
    const unsigned char byNone[1] = {0x55};
    stmt.bindNoCopy(1, byNone, 0);
    stmt.execDML();
    stmt.finalize();
    db.close();

    ReadBack rb(m_strPath);
    const auto rows = rb.rows("select typeof(b), b from t order by rowid");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].strBytes, "blob");
    EXPECT_EQ(rows[0][1].strBytes, std::string("\x01\xEE\x03", 3));
    EXPECT_EQ(rows[1][0].strBytes, "blob");
    EXPECT_EQ(rows[1][1].strBytes, "");
}

TEST_F(SQLiteToolTest, ConnectionThatIsNotOpenThrowsAndCloseIsHarmless) {
    CppSQLite3DB db;
    db.close();
    EXPECT_THROW(db.execDML("begin;"), CppSQLite3Exception);
    EXPECT_THROW(db.compileStatement("select 1"), CppSQLite3Exception);
    db.open(m_strPath.c_str());
    db.close();
    db.close();
    EXPECT_THROW(db.execDML("select 1"), CppSQLite3Exception);
}

TEST_F(SQLiteToolTest, OpenInMissingFolderThrowsAndLeavesConnectionClosed) {
    CppSQLite3DB db;
    const std::string strBad = m_dir.file("missing/sub/x.db");
    // SQLite creates a missing file but not missing folders. Its open can hand back a handle even
    // when it fails, hence the isOpen check after the throw.
    EXPECT_THROW(db.open(strBad.c_str()), CppSQLite3Exception);
    EXPECT_FALSE(db.isOpen());
}

TEST_F(SQLiteToolTest, InTransactionFollowsBeginCommitAndRollback) {
    CppSQLite3DB db;
    EXPECT_FALSE(db.inTransaction());
    db.open(m_strPath.c_str());
    EXPECT_FALSE(db.inTransaction());
    db.execDML("begin;");
    // A plain begin takes no lock on the file yet, but it already ends autocommit mode.
    EXPECT_TRUE(db.inTransaction());
    db.execDML("rollback;");
    EXPECT_FALSE(db.inTransaction());
}

TEST_F(SQLiteToolTest, CloseDiscardsAnOpenTransaction) {
    CppSQLite3DB db;
    db.open(m_strPath.c_str());
    // Created outside the transaction, the table survives the close, so the count finds 0 rows
    // instead of failing on a missing table.
    db.execDML("create table a (x);");
    db.execDML("begin; insert into a values (1);");
    db.close();
    ReadBack rb(m_strPath);
    EXPECT_EQ(rb.scalar("select count(*) from a"), 0);
}

// Serialised by SQLite, the threads' statements interleave row by row; serialised by the
// caller, each row's bind, step and reset run under the caller's lock.
TEST_F(SQLiteToolTest, OneConnectionServesTwoThreads) {
    for (const CppSQLite3DB::Calls calls :
         {CppSQLite3DB::Calls::kSerialisedBySQLite, CppSQLite3DB::Calls::kSerialisedByCaller}) {
        SCOPED_TRACE(calls == CppSQLite3DB::Calls::kSerialisedByCaller ? "by the caller"
                                                                       : "by SQLite");
        // Both passes use the same path; without this the second create table would fail on the
        // first pass's table. In the first pass there is nothing to remove.
        std::remove(m_strPath.c_str());
        CppSQLite3DB db;
        db.open(m_strPath.c_str(), calls);
        db.execDML("create table a (t integer, n integer);");
        // The threads' inserts commit one by one; without a sync for each, the test takes no
        // seconds of the disk's time and the threads interleave the more.
        db.execDML("pragma synchronous = off;");
        constexpr int kRows = 2000;
        std::mutex mutexCaller;
        auto worker = [&](int nThread) {
            // Left unlocked in the SQLite mode, where owns_lock stays false and the loop never
            // touches the mutex.
            std::unique_lock<std::mutex> lock(mutexCaller, std::defer_lock);
            if (calls == CppSQLite3DB::Calls::kSerialisedByCaller) lock.lock();
            // Each thread has its own statement, so the two share the connection but not their
            // bindings.
            CppSQLite3Statement stmt = db.compileStatement("insert into a values (?,?)");
            for (int i = 0; i < kRows; ++i) {
                // The caller's lock is held from compile to finalize except for this gap between
                // rows, which gives the other thread a chance to enter.
                if (lock.owns_lock()) {
                    lock.unlock();
                    lock.lock();
                }
                stmt.bind(1, nThread);
                stmt.bind(2, i);
                stmt.execDML();
                stmt.reset();
            }
            stmt.finalize();
        };
        std::thread t1(worker, 1), t2(worker, 2);
        t1.join();
        t2.join();
        db.close();
        ReadBack rb(m_strPath);
        EXPECT_EQ(rb.scalar("select count(*) from a where t = 1"), kRows);
        EXPECT_EQ(rb.scalar("select count(*) from a where t = 2"), kRows);
    }
}

TEST_F(SQLiteToolTest, WriteWaitsForAReaderThatHoldsTheFileBriefly) {
    CppSQLite3DB db;
    db.open(m_strPath.c_str());
    db.execDML("create table a (x);");

    ReadBack other(m_strPath, SQLITE_OPEN_READWRITE);
    other.exec("begin exclusive;");
    std::atomic<bool> bReleased{false};
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Set before the commit: the insert can only succeed after it, so the flag is certain to
        // be true by then. Set afterwards, the main thread could still read false.
        bReleased = true;
        other.exec("commit;");
    });
    // Without a busy timeout this fails at once with SQLITE_BUSY.
    EXPECT_NO_THROW(db.execDML("insert into a values (1);"));
    EXPECT_TRUE(bReleased);
    // EXPECT_NO_THROW does not leave the test on failure, so the join is reached; destroying a
    // joinable thread would end the process, and the thread uses other by reference.
    release.join();
    db.close();
}

}  // namespace
