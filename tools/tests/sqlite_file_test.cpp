// The SQLite file module: the header as drtool reads it before SQLite does, the cuts a file can
// show, and where a statement's failure goes.
#include "read/sqlite_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "read/error.h"
#include "read/recording.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Write(const std::string& strPath, const std::string& strBytes) {
    std::ofstream(strPath, std::ios::binary) << strBytes;
}

// A file made by SQLite itself as the recorder makes one: 4096-byte pages, the six tables
// first (pages 2 to 7), and nRows rows of 700 bytes in the first message table (200 fill 40
// pages or more).
std::string SixTables(const testsupport::TempDir& dir, int nRows = 200) {
    const std::string strPath = dir.file("six-" + std::to_string(nRows) + ".db");
    drtool::Connection conn(strPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    conn.Exec("pragma page_size = 4096");
    std::string strSQL = "begin;";
    for (const drtool::TableFormat& table : drtool::Tables())
        strSQL += std::string(table.szSQL) + ";";
    conn.Exec(strSQL + "commit;");
    if (nRows > 0)
        conn.Exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                  std::to_string(nRows) + ") insert into " +
                  drtool::Quoted(drtool::Kind(1).szTable) +
                  " select i, 1, 20261225, zeroblob(700) from n");
    return strPath;
}

}  // namespace

TEST(SqliteFileTest, TheHeaderGivesPageSizePagesAndModeAsSqliteWroteThem) {
    testsupport::TempDir dir("drtool-header");
    const std::string strPath = SixTables(dir);
    const std::string strWhole = Slurp(strPath);
    ASSERT_EQ(strWhole.size() % 4096, 0u);
    const drtool::FileHeader header = drtool::FileHeader::Read(strPath);
    EXPECT_TRUE(header.Whole());
    EXPECT_TRUE(header.Magic());
    EXPECT_FALSE(header.Wal());
    EXPECT_EQ(header.TextEncoding(), 1u);
    EXPECT_EQ(header.PageSize(), 4096u);
    EXPECT_EQ(header.Pages(), strWhole.size() / 4096);

    // Bytes 18 and 19 are 2 in WAL mode; a page size of 1 stands for 65536.
    std::string strBytes = strWhole;
    strBytes[18] = strBytes[19] = 2;
    strBytes[16] = 0, strBytes[17] = 1;
    Write(dir.file("wal.db"), strBytes);
    const drtool::FileHeader wal = drtool::FileHeader::Read(dir.file("wal.db"));
    EXPECT_TRUE(wal.Wal());
    EXPECT_EQ(wal.PageSize(), 65536u);

    // Without the magic the header gives no page size; the six tables at pages 2 to 7 still
    // show it. A change counter (24-27) other than bytes 92-95 leaves the page count unsaid.
    // (Without rows: leaf pages of rows can stand where a larger page size puts pages 2 to 7.)
    strBytes = Slurp(SixTables(dir, 0));
    strBytes.replace(0, 16, 16, '\0');
    strBytes[27] = static_cast<char>(strBytes[95] + 1);
    Write(dir.file("no-magic.db"), strBytes);
    const drtool::FileHeader bare = drtool::FileHeader::Read(dir.file("no-magic.db"));
    EXPECT_FALSE(bare.Magic());
    EXPECT_EQ(bare.PageSize(), 0u);
    EXPECT_EQ(drtool::PageSizeOf(dir.file("no-magic.db"), bare), 4096u);
    EXPECT_FALSE(bare.Pages());

    Write(dir.file("short.db"), strWhole.substr(0, 60));
    const drtool::FileHeader part = drtool::FileHeader::Read(dir.file("short.db"));
    EXPECT_EQ(part.nRead, 60u);
    EXPECT_FALSE(part.Whole());
    EXPECT_FALSE(part.Pages());
    EXPECT_FALSE(drtool::FileHeader::Read(dir.file("missing.db")).Magic());
}

TEST(SqliteFileTest, EachCutIsNamedByWhatTheHeaderAndTheSizeShow) {
    testsupport::TempDir dir("drtool-cut");
    const std::string strWhole = Slurp(SixTables(dir));
    const size_t nWhole = strWhole.size();
    ASSERT_GE(nWhole, 40u * 4096);
    // The count can be trusted only while bytes 92-95 match the change counter.
    std::string strStale = strWhole;
    strStale[95] = static_cast<char>(strStale[27] + 1);
    const struct {
        const char* szCase;
        std::string strBytes;
        std::optional<drtool::Cut::Kind> kind;
        std::string strText;
    } cases[] = {
        {"whole", strWhole, std::nullopt, ""},
        {"less than a header", strWhole.substr(0, 99), drtool::Cut::Kind::NoHeader,
         "99 bytes, not even a database header"},
        // 10 pages of 4096 bytes are left of the header's nWhole / 4096.
        {"whole pages missing", strWhole.substr(0, 40960), drtool::Cut::Kind::FewerPages,
         "40960 bytes of the " + std::to_string(nWhole) + " its header gives"},
        // 40960 + 1000 is within the header's count, and 1000 bytes into page 11.
        {"part of a page", strWhole.substr(0, 41960), drtool::Cut::Kind::FewerPages,
         "41960 bytes of the " + std::to_string(nWhole) + " its header gives"},
        {"part of a page, stale count", strStale.substr(0, 41960), drtool::Cut::Kind::PartPage,
         "41960 bytes, not a whole number of 4096-byte pages"},
        {"whole pages, stale count", strStale.substr(0, 40960), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        const std::string strPath = dir.file("cut.db");
        Write(strPath, c.strBytes);
        const auto cut = drtool::FindCut(strPath);
        ASSERT_EQ(cut.has_value(), c.kind.has_value());
        if (!cut) continue;
        EXPECT_EQ(cut->kind, *c.kind);
        EXPECT_EQ(cut->nSize, c.strBytes.size());
        EXPECT_EQ(cut->Text(), c.strText);
    }
    EXPECT_FALSE(drtool::FindCut(dir.file("missing.db")));
}

TEST(SqliteFileTest, AStatementsFailureGoesWhereItsConnectionSends) {
    testsupport::TempDir dir("drtool-stmt");
    struct Told : drtool::Error {
        using drtool::Error::Error;
    };
    drtool::Connection conn(SixTables(dir), SQLITE_OPEN_READONLY, [](sqlite3*, int nRet) {
        throw Told("told " + std::to_string(nRet & 0xFF));
    });
    EXPECT_THROW(drtool::Statement(conn, "select x from nowhere"), Told);
    // A write on a read-only connection prepares and fails as it steps.
    drtool::Statement write(conn, "delete from " + drtool::Quoted(drtool::Kind(1).szTable));
    try {
        write.Step();
        ADD_FAILURE() << "the write went through";
    } catch (const Told& e) {
        EXPECT_EQ(std::string(e.what()), "told " + std::to_string(SQLITE_READONLY));
    }
    // Without a way of its own, SQLite's message and code.
    try {
        drtool::Statement(conn.Handle(), "select x from nowhere");
        ADD_FAILURE() << "prepared";
    } catch (const Told&) {
        ADD_FAILURE() << "the connection's way taken without the connection";
    } catch (const drtool::Error& e) {
        EXPECT_EQ(std::string(e.what()), "no such table: nowhere (SQLite code 1)");
    }
    const drtool::Statement probe(conn.Handle(), "select x from nowhere", std::nothrow);
    EXPECT_FALSE(probe.Prepared());
    EXPECT_EQ(probe.Code(), SQLITE_ERROR);
    drtool::Statement count(conn,
                            "select count(*) from " + drtool::Quoted(drtool::Kind(1).szTable));
    ASSERT_TRUE(count.Step());
    EXPECT_EQ(count.Int(0), 200);
    EXPECT_FALSE(count.Step());
    EXPECT_THROW(drtool::Connection(dir.file("none/x.db"), SQLITE_OPEN_READONLY), drtool::Error);
}
