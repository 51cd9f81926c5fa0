// drtool on recordings from elsewhere: files crafted from a real recording, each a way a file
// can mislead or stall a reader. Every verb must end in time with exit 0 or 1 and a message,
// leave the file and its folder as they were, and show only counts that SQLite gives too.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "exported_fixture.h"
#include "read/recording.h"

namespace fs = std::filesystem;
using drtest::Planned;
using drtest::Recorded;
using drtest::RunTool;
using drtest::Slurp;
using json = nlohmann::json;

namespace {

constexpr int kTimeLimitS = 120;  // a hang, not a slow sanitizer build

std::string Table(int nKind) {
    return drtool::Kind(nKind).szTable;
}

// What SQLite itself counts in a file, per kind, read from a copy in a folder of its own so
// that nothing appears beside the file (a WAL file gets -wal and -shm files when opened).
std::array<int64_t, 5> SqliteCounts(const std::string& strPath) {
    testsupport::TempDir scratch("drtool-count");
    const std::string strCopy = scratch.file("copy.db");
    fs::copy_file(strPath, strCopy);
    if (fs::exists(strPath + "-wal")) fs::copy_file(strPath + "-wal", strCopy + "-wal");
    testsupport::ReadBack rb(strCopy, SQLITE_OPEN_READWRITE);
    std::array<int64_t, 5> arr{};
    for (int k = 1; k <= 5; ++k) {
        arr[static_cast<size_t>(k - 1)] = rb.scalar("select count(*) from " + Table(k));
    }
    return arr;
}

// What a folder holds, names and contents, so that a run can be shown to have changed nothing.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    std::map<std::string, std::string> map;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::error_code ec;
        const bool bRegular = fs::is_regular_file(entry.symlink_status(ec));
        map[entry.path().filename().string()] =
            bRegular ? Slurp(entry.path().string()) : std::string("(not a regular file)");
    }
    return map;
}

// One crafted file, in a folder of its own, and what info must say of it.
struct Crafted {
    std::string strCase;
    std::string strPath;
    int nExit;               // of info: 0 or 1
    std::string strMessage;  // in the error when 1; in info's output when 0 (may be empty)
    bool bLenient = false;   // read with --lenient, it gives SQLite's counts
};

// Makes the crafted files from a real recording.
class Craft {
  public:
    explicit Craft(const std::string& strBase) : m_strBase(strBase) {}

    const fs::path& Root() const { return m_dir.path(); }

    // A folder for one case.
    fs::path Folder(const std::string& strCase) {
        const fs::path dir = m_dir.path() / ("case" + std::to_string(++m_nCases));
        fs::create_directory(dir);
        (void)strCase;
        return dir;
    }
    // A copy of the recording, changed through a read-write connection.
    std::string Sql(const std::string& strCase, const std::string& strSQL,
                    const std::string& strName = "recording.db") {
        const std::string strPath = (Folder(strCase) / strName).string();
        fs::copy_file(m_strBase, strPath);
        if (!strSQL.empty()) {
            testsupport::ReadBack rw(strPath, SQLITE_OPEN_READWRITE);
            rw.exec(strSQL);
        }
        return strPath;
    }
    // A copy of the recording with its bytes changed.
    std::string Bytes(const std::string& strCase, const std::function<void(std::string&)>& fn) {
        const std::string strPath = (Folder(strCase) / "recording.db").string();
        std::string strBytes = Slurp(m_strBase);
        fn(strBytes);
        std::ofstream(strPath, std::ios::binary) << strBytes;
        return strPath;
    }

  private:
    std::string m_strBase;
    testsupport::TempDir m_dir{"drtool-hostile"};
    int m_nCases = 0;
};

int64_t Be(const std::string& str, size_t nAt, size_t nBytes) {
    int64_t n = 0;
    for (size_t i = 0; i < nBytes; ++i) n = n << 8 | static_cast<unsigned char>(str[nAt + i]);
    return n;
}

// A real training of every kind with identifier lists, and a table of files made from it.
class Hostile : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::vector<Planned> vecPlanned;
        for (int i = 0; i < 300; ++i) vecPlanned.push_back({i % 5 + 1, 0x0100 + i % 7, 200});
        s_pTraining = new Recorded(vecPlanned, 0, {{100, {1, 2}}, {500, {7}}});
        // Small pages, so that each table's rows span a tree of several pages whose root the
        // cases below can damage.
        testsupport::ReadBack(s_pTraining->File(), SQLITE_OPEN_READWRITE)
            .exec("pragma page_size = 4096; vacuum;");
        s_pCraft = new Craft(s_pTraining->File());
        s_pCases = new std::vector<Crafted>(MakeCases(*s_pCraft));
    }
    static void TearDownTestSuite() {
        delete s_pCases;
        delete s_pCraft;
        delete s_pTraining;
    }

    static std::vector<Crafted> MakeCases(Craft& craft);

    static Recorded* s_pTraining;
    static Craft* s_pCraft;
    static std::vector<Crafted>* s_pCases;
};
Recorded* Hostile::s_pTraining = nullptr;
Craft* Hostile::s_pCraft = nullptr;
std::vector<Crafted>* Hostile::s_pCases = nullptr;

std::vector<Crafted> Hostile::MakeCases(Craft& craft) {
    const std::string strTcp = Table(1), strUdp = Table(2), strView = Table(5);
    std::vector<Crafted> vec;
    vec.push_back({"plain copy", craft.Sql("plain", ""), 0, ""});

    // WAL mode, with a -shm left beside it by some other program, and with rows that are only
    // in its -wal: read from a private copy, all of them, and nothing beside it changes.
    vec.push_back({"WAL mode", craft.Sql("wal", "pragma journal_mode = wal"), 0, ""});
    {
        const std::string strPath = craft.Sql("wal-shm", "pragma journal_mode = wal");
        std::ofstream(strPath + "-shm", std::ios::binary) << std::string(32768, 'x');
        vec.push_back({"WAL mode with a foreign -shm", strPath, 0, ""});
    }
    {
        const std::string strPath = craft.Sql("wal-rows", "pragma journal_mode = wal");
        const fs::path dir = fs::path(strPath).parent_path();
        testsupport::TempDir work("drtool-wal");
        const std::string strWork = work.file("recording.db");
        fs::copy_file(strPath, strWork);
        testsupport::ReadBack rw(strWork, SQLITE_OPEN_READWRITE);
        rw.exec("pragma wal_autocheckpoint = 0; insert into " + strView + " select * from " +
                strView + " limit 7");
        // The connection is still open: the new rows are only in the -wal.
        fs::remove(strPath);
        fs::copy_file(strWork, strPath);
        fs::copy_file(strWork + "-wal", strPath + "-wal");
        vec.push_back({"WAL mode with rows only in its -wal", strPath, 0, ""});
    }

    // A file in rollback mode with a stray -wal beside it, which SQLite would open, making a
    // -shm beside the file: read from a private copy too.
    {
        const std::string strPath = craft.Sql("stray-wal", "");
        std::ofstream(strPath + "-wal", std::ios::binary) << std::string(4096, 'w');
        vec.push_back({"a stray -wal beside a file in rollback mode", strPath, 0, ""});
    }

    // Not regular files: each would block open(2) or never end.
    {
        const fs::path dir = craft.Folder("fifo");
        mkfifo((dir / "recording.db").c_str(), 0600);
        vec.push_back({"FIFO", (dir / "recording.db").string(), 1, "a FIFO"});
    }
    {
        const fs::path dir = craft.Folder("device");
        fs::create_symlink("/dev/zero", dir / "recording.db");
        vec.push_back({"device", (dir / "recording.db").string(), 1, "a character device"});
    }
    {
        const fs::path dir = craft.Folder("loop");
        fs::create_symlink(dir / "b.db", dir / "recording.db");
        fs::create_symlink(dir / "recording.db", dir / "b.db");
        vec.push_back({"symlink loop", (dir / "recording.db").string(), 1, "loop"});
    }
    {
        const fs::path dir = craft.Folder("socket");
        const int nSocket = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string strSocket = (dir / "recording.db").string();
        if (strSocket.size() < sizeof addr.sun_path) {
            std::memcpy(addr.sun_path, strSocket.c_str(), strSocket.size() + 1);
            bind(nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            vec.push_back({"socket", strSocket, 1, "a socket"});
        }
        close(nSocket);
    }
    {
        const std::string strPath = craft.Sql("fifo-journal", "");
        mkfifo((strPath + "-journal").c_str(), 0600);
        vec.push_back({"FIFO as its journal", strPath, 1, "a FIFO named recording.db-journal"});
    }
    {
        const fs::path dir = craft.Folder("link");
        fs::create_symlink(craft.Sql("link-target", ""), dir / "recording.db");
        vec.push_back({"symlink to a recording", (dir / "recording.db").string(), 0, ""});
    }

    // Tables other than the recorder's, which could shadow the rowid or hide rows.
    vec.push_back(
        {"user column named rowid",
         craft.Sql("rowid-column", "alter table " + strTcp + " add column rowid integer; update " +
                                       strTcp + " set rowid = 1"),
         1, "text of table " + strTcp + " differs (--lenient", true});
    vec.push_back({"every name of the rowid a column",
                   craft.Sql("all-keys",
                             "alter table " + strUdp + " add column rowid; alter table " + strUdp +
                                 " add column _rowid_; alter table " + strUdp + " add column OID"),
                   1, "differs"});
    vec.push_back({"index on a message table",
                   craft.Sql("index", "create index by_command on " + strUdp + "(命令号)"), 1,
                   "index by_command on " + strUdp, true});
    vec.push_back(
        {"rows with rowid at and below 0 and at the int64 ends",
         craft.Sql("rowids",
                   "insert into " + strTcp +
                       " (rowid, 存储时间, 命令号, 记录日期, 结构体数据) "
                       "select r, 存储时间, 命令号, 记录日期, 结构体数据 from (select * from " +
                       strTcp +
                       " limit 1), (select -5 as r union all select 0 union all "
                       "select -9223372036854775808 union all select "
                       "9223372036854775807)"),
         0, ""});
    vec.push_back({"commands beyond 16 bits",
                   craft.Sql("commands", "update " + strUdp +
                                             " set 命令号 = 70000 where rowid <= 30;"
                                             "update " +
                                             strUdp + " set 命令号 = 4464 where rowid > 30"),
                   0, "0x1170 (30)  70000 (30)"});
    {
        // The root page of the view table's rows: its header and cell pointers overwritten, or
        // its last child swapped with its first, so that the rowid order misleads. SQLite
        // counts every row of the tree; reading by rowid up to the greatest would not.
        testsupport::ReadBack rb(s_pTraining->File());
        const auto nRoot = static_cast<size_t>(
            rb.scalar("select rootpage from sqlite_master where name = '" + strView + "'"));
        auto page = [nRoot](std::string& str) -> size_t {
            const auto nPageSize = static_cast<size_t>(Be(str, 16, 2));
            return (nRoot - 1) * nPageSize;
        };
        vec.push_back({"damaged page header",
                       craft.Bytes("damaged",
                                   [&](std::string& str) {
                                       const size_t nAt = page(str);
                                       for (size_t i = 3; i < 40; ++i) str[nAt + i] = '\x7f';
                                   }),
                       1, "damaged"});
        vec.push_back({"children out of order",
                       craft.Bytes("swapped",
                                   [&](std::string& str) {
                                       const size_t nAt = page(str);
                                       ASSERT_EQ(str[nAt], '\x05')
                                           << "the root is an interior page";
                                       const auto nCell =
                                           nAt + static_cast<size_t>(Be(str, nAt + 12, 2));
                                       for (size_t i = 0; i < 4; ++i)
                                           std::swap(str[nAt + 8 + i], str[nCell + i]);
                                   }),
                       1, "damaged"});
    }

    // Stored integers at the extremes of int64: refused, never computed with.
    const std::string strFirstTcp = " where rowid = (select min(rowid) from " + strTcp + ")";
    vec.push_back({"message date at int64 max",
                   craft.Sql("date-max", "update " + strTcp +
                                             " set 记录日期 = 9223372036854775807" + strFirstTcp),
                   1, "记录日期 holds 9223372036854775807"});
    vec.push_back({"message time at int64 min",
                   craft.Sql("time-min", "update " + strTcp +
                                             " set 存储时间 = -9223372036854775808" + strFirstTcp),
                   1, "存储时间 holds -9223372036854775808"});
    // The last time the recorder stores is 23:59:60.999 (86400999 ms), a leap second's end.
    vec.push_back(
        {"message time past a day and its leap second",
         craft.Sql("time-past", "update " + strTcp + " set 存储时间 = 86401000" + strFirstTcp), 1,
         "存储时间 holds 86401000, outside 0 to 86400999"});
    vec.push_back(
        {"message date that is no date",
         craft.Sql("date-13", "update " + strTcp + " set 记录日期 = 20261332" + strFirstTcp), 1,
         "20261332 is not a date"});
    vec.push_back(
        {"message time as text",
         craft.Sql("time-text", "update " + strTcp + " set 存储时间 = 'noon'" + strFirstTcp), 1,
         "a non-integer"});
    vec.push_back(
        {"training start date at int64 max",
         craft.Sql("start-max", "update 记录_训练数据 set 开始日期 = 9223372036854775807"), 1,
         "开始日期 holds 9223372036854775807"});
    vec.push_back({"training end time at int64 min",
                   craft.Sql("end-min", "update 记录_训练数据 set 结束时间 = -9223372036854775808"),
                   1, "结束时间 holds"});

    // Text from the file and the path: shown escaped, written as valid JSON.
    vec.push_back({"identifier list clearing the screen",
                   craft.Sql("escape", "update 记录_训练数据 set XDSysID = char(27) || '[2J1,2'"),
                   0, "XD [\\x1b[2J1,2]"});
    vec.push_back({"identifier list not UTF-8",
                   craft.Sql("not-utf8", "update 记录_训练数据 set DDSysID = x'ff3132fe'"), 0, ""});
    vec.push_back({"file name not UTF-8", craft.Sql("name", "", "rec\xff\xfe\x1b.db"), 0,
                   "rec\\xff\\xfe\\x1b"});

    // Our own limits: a long path, a text encoding.
    {
        fs::path dir = craft.Folder("long");
        for (int i = 0; i < 6; ++i) dir /= std::string(100, static_cast<char>('a' + i));
        fs::create_directories(dir);
        fs::copy_file(s_pTraining->File(), dir / "recording.db");
        vec.push_back({"path of 600 bytes", (dir / "recording.db").string(), 0, ""});
    }
    {
        const fs::path dir = craft.Folder("utf16");
        testsupport::ReadBack rw((dir / "recording.db").string(),
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        std::string strSQL = "pragma encoding = 'UTF-16le';";
        for (const drtool::TableFormat& table : drtool::Tables())
            strSQL += table.szSQL + std::string(";");
        strSQL +=
            "insert into 记录_训练数据 values (1, 2, 20261222, 20261222, 0, 1000, '', '', '', "
            "'', '')";
        rw.exec(strSQL);
        vec.push_back({"UTF-16 recording", (dir / "recording.db").string(), 1, "UTF-16le"});
    }
    return vec;
}

// The total and per-kind counts of info --json equal SQLite's, and so does the export.
void ExpectSqliteCounts(const std::string& strPath, const std::vector<std::string>& vecExtra) {
    std::vector<std::string> vecInfo = {"info", "--json", strPath};
    vecInfo.insert(vecInfo.end(), vecExtra.begin(), vecExtra.end());
    const drtest::ToolRun info = RunTool(vecInfo, kTimeLimitS);
    ASSERT_EQ(info.nExit, 0) << info.strErr;
    const json doc = json::parse(info.strOut);
    const auto arrCounts = SqliteCounts(strPath);
    int64_t nTotal = 0;
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(doc["kinds"][k]["messages"], arrCounts[k]) << drtool::Kinds()[k].szName;
        nTotal += arrCounts[k];
    }
    EXPECT_EQ(doc["messages"], nTotal);
    std::vector<std::string> vecExport = {"export", strPath};
    vecExport.insert(vecExport.end(), vecExtra.begin(), vecExtra.end());
    const drtest::ToolRun exported = RunTool(vecExport, kTimeLimitS);
    ASSERT_EQ(exported.nExit, 0) << exported.strErr;
    EXPECT_EQ(static_cast<int64_t>(drtest::Lines(exported.strOut).size()), nTotal + 1);
}

TEST_F(Hostile, InfoTellsWhatEachFileIsAndCountsWhatSqliteCounts) {
    for (const Crafted& c : *s_pCases) {
        SCOPED_TRACE(c.strCase);
        const drtest::ToolRun run = RunTool({"info", c.strPath}, kTimeLimitS);
        ASSERT_EQ(run.nExit, c.nExit) << run.strErr;
        const std::string& strText = c.nExit == 0 ? run.strOut : run.strErr;
        EXPECT_NE(strText.find(c.strMessage), std::string::npos) << strText;
        EXPECT_EQ(run.strOut.find('\x1b'), std::string::npos) << "a raw control byte";
        EXPECT_EQ(run.strErr.find('\x1b'), std::string::npos) << "a raw control byte";
        if (c.nExit == 0) ExpectSqliteCounts(c.strPath, {});
        if (c.bLenient) {
            // Read anyway, with a warning, and still SQLite's counts.
            const drtest::ToolRun lenient = RunTool({"info", c.strPath, "--lenient"}, kTimeLimitS);
            EXPECT_EQ(lenient.nExit, 0) << lenient.strErr;
            EXPECT_NE(lenient.strErr.find("drtool: warning: "), std::string::npos);
            // The warning says what --lenient did with the difference: read or ignored it.
            EXPECT_NE(lenient.strErr.find(" as --lenient asks\n"), std::string::npos)
                << lenient.strErr;
            ExpectSqliteCounts(c.strPath, {"--lenient"});
            const std::string strDir = fs::path(c.strPath).parent_path().string();
            const drtest::ToolRun strict = RunTool({"list", strDir}, kTimeLimitS);
            EXPECT_EQ(strict.nExit, 1);
            EXPECT_NE(strict.strOut.find(" (--lenient reads it anyway); drtool check"),
                      std::string::npos)
                << strict.strOut;
            const drtest::ToolRun list = RunTool({"list", strDir, "--lenient"}, kTimeLimitS);
            EXPECT_EQ(list.nExit, 0) << list.strErr;
            EXPECT_NE(list.strOut.find("not as the recorder writes it"), std::string::npos)
                << list.strOut;
        }
    }
    // All three names of the rowid taken by columns: no order to read the rows in.
    const auto itAll = std::find_if(s_pCases->begin(), s_pCases->end(), [](const Crafted& c) {
        return c.strCase.find("every name") == 0;
    });
    ASSERT_NE(itAll, s_pCases->end());
    const drtest::ToolRun run = RunTool({"info", itAll->strPath, "--lenient"}, kTimeLimitS);
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.strErr.find("has no rowid to read its rows by"), std::string::npos) << run.strErr;
}

TEST_F(Hostile, JsonIsValidWhateverBytesThePathAndTheFileHold) {
    for (const Crafted& c : *s_pCases) {
        if (c.nExit != 0) continue;
        SCOPED_TRACE(c.strCase);
        const drtest::ToolRun run = RunTool({"info", "--json", c.strPath}, kTimeLimitS);
        ASSERT_EQ(run.nExit, 0) << run.strErr;
        json doc;
        ASSERT_NO_THROW(doc = json::parse(run.strOut)) << run.strOut;
        // Replaced bytes are named; the rest is the file's text as it is.
        if (c.strCase == "identifier list not UTF-8") {
            EXPECT_EQ(doc["replaced"], json::array({"DDSysID"}));
            EXPECT_EQ(doc["training"]["systems"]["DDSysID"],
                      "\xEF\xBF\xBD"
                      "12\xEF\xBF\xBD");
        } else if (c.strCase == "file name not UTF-8") {
            EXPECT_EQ(doc["replaced"], json::array({"file"}));
        } else if (c.strCase == "identifier list clearing the screen") {
            EXPECT_EQ(doc["training"]["systems"]["XDSysID"], "\x1b[2J1,2");
        } else {
            EXPECT_FALSE(doc.contains("replaced"));
        }
    }
}

// Every verb on every file: it ends in time, with 0 or 1 and a message, no sanitizer report,
// and the file and its folder as they were.
TEST_F(Hostile, EveryVerbEndsInTimeAndLeavesTheFileAndItsFolderAsTheyWere) {
    testsupport::TempDir out("drtool-hostile-out");
    drtest::UdpReceiver rx;
    for (const Crafted& c : *s_pCases) {
        SCOPED_TRACE(c.strCase);
        const fs::path dir = fs::path(c.strPath).parent_path();
        const auto before = Snapshot(dir);
        const std::vector<std::vector<std::string>> vecRuns = {
            {"info", c.strPath},
            {"info", "--json", c.strPath},
            {"export", c.strPath},
            {"export", c.strPath, "--format", "jsonl", "-o", out.file("export.jsonl")},
            {"export", c.strPath, "--format", "pcap", "-o", out.file("export.pcap")},
            {"export", c.strPath, "--from", "+9223372000000000"},
            {"plot", c.strPath, "-o", out.file("rate.svg")},
            {"replay", c.strPath, "--to", rx.Address(), "--speed", "0", "-q"},
            {"list", dir.string()},
            {"check", c.strPath},
            {"check", "--json", c.strPath},
            {"recover", c.strPath, "-o", out.file("recovered.db")},
        };
        for (const auto& vecArgs : vecRuns) {
            const drtest::ToolRun run = RunTool(vecArgs, kTimeLimitS);
            const std::string strRun = testing::PrintToString(vecArgs);
            ASSERT_NE(run.nExit, drtest::kTimedOut) << strRun << " did not end";
            EXPECT_TRUE(run.nExit == 0 || run.nExit == 1) << strRun << ": " << run.nExit << "\n"
                                                          << run.strErr;
            // check and recover report on standard output (exit 1: findings, rows lost); the
            // other verbs tell why on standard error.
            if (run.nExit == 1 && vecArgs[0] != "check" && vecArgs[0] != "recover") {
                EXPECT_EQ(run.strErr.rfind("drtool: ", 0), 0u) << strRun << run.strErr;
            }
            if (run.nExit == 1) {
                EXPECT_FALSE(run.strOut.empty() && run.strErr.empty()) << strRun;
            }
            for (const char* szReport : {"runtime error:", "AddressSanitizer", "LeakSanitizer"}) {
                EXPECT_EQ(run.strErr.find(szReport), std::string::npos) << strRun << run.strErr;
            }
        }
        EXPECT_TRUE(Snapshot(dir) == before) << "the file or its folder changed";
    }
    // A time far past the end of any training is told as such, not overflowed.
    const drtest::ToolRun far =
        RunTool({"export", s_pTraining->File(), "--from", "+9223372000000000"}, kTimeLimitS);
    EXPECT_NE(far.nExit, 0);
    EXPECT_NE(far.strErr.find("the window lies after the training"), std::string::npos)
        << far.strErr;
}

// An output that is the input, under any path, is refused before anything is written; a
// failed run leaves the output as it was, and no file of its own beside it.
TEST_F(Hostile, OutputsNeverReplaceAnInputNorLeaveHalfAFile) {
    const fs::path dir = s_pCraft->Folder("outputs");
    const std::string strFile = (dir / "recording.db").string();
    fs::copy_file(s_pTraining->File(), strFile);
    fs::create_hard_link(strFile, dir / "hard-link.db");
    fs::create_symlink(strFile, dir / "soft-link.db");
    const std::string strBefore = Slurp(strFile);
    for (const std::string& strOut :
         {strFile, (dir / "hard-link.db").string(), (dir / "soft-link.db").string(),
          (dir / "." / ".." / dir.filename() / "recording.db").string()}) {
        for (const char* szVerb : {"export", "plot"}) {
            SCOPED_TRACE(std::string(szVerb) + " -o " + strOut);
            const drtest::ToolRun run = RunTool({szVerb, strFile, "-o", strOut}, kTimeLimitS);
            // A mistake of the command line, as recover takes the same mistake.
            EXPECT_EQ(run.nExit, 2);
            EXPECT_NE(run.strErr.find("is the recording being read"), std::string::npos)
                << run.strErr;
            EXPECT_TRUE(Slurp(strFile) == strBefore) << "the recording changed";
        }
    }
    // A file with a bad row fails the export: the file named stays as it was, or absent.
    const std::string strBad = s_pCraft->Sql("late-bad-row", "update " + Table(5) +
                                                                 " set 记录日期 = 1 where rowid = "
                                                                 "(select max(rowid) from " +
                                                                 Table(5) + ")");
    const fs::path outDir = s_pCraft->Folder("outputs-of-a-failed-run");
    const std::string strOld = (outDir / "old.csv").string();
    std::ofstream(strOld) << "what was there\n";
    for (const std::string& strOut : {strOld, (outDir / "new.csv").string()}) {
        const drtest::ToolRun run = RunTool({"export", strBad, "-o", strOut}, kTimeLimitS);
        EXPECT_EQ(run.nExit, 1) << run.strErr;
        EXPECT_NE(run.strErr.find("记录日期 holds 1,"), std::string::npos) << run.strErr;
    }
    // A damaged file into a file: the open's check runs beside the export, and what it finds
    // gives the output up, even where the rows read by rowid look sound.
    for (const Crafted& c : *s_pCases) {
        if (c.strMessage != "damaged") continue;
        for (const char* szFormat : {"csv", "jsonl", "pcap"}) {
            SCOPED_TRACE(c.strCase + " as " + szFormat);
            for (const std::string& strOut : {strOld, (outDir / "new.csv").string()}) {
                const drtest::ToolRun run =
                    RunTool({"export", c.strPath, "--format", szFormat, "-o", strOut}, kTimeLimitS);
                EXPECT_EQ(run.nExit, 1) << run.strErr;
                EXPECT_EQ(run.strErr.rfind(
                              "drtool: " + c.strPath + ": damaged: SQLite's quick_check finds ", 0),
                          0u)
                    << run.strErr;
            }
        }
    }
    // Delivery matches while both files' checks run beside it: a damaged file, on either side,
    // is told before anything else, whatever else is wrong; nothing is written.
    for (const Crafted& c : *s_pCases) {
        if (c.strMessage != "damaged") continue;
        const std::string strA = "A=" + c.strPath, strSound = "B=" + s_pTraining->File();
        const std::vector<std::string> runs[] = {
            {"delivery", strA, strSound},
            {"delivery", strSound, "A=" + c.strPath, "--json"},
            {"delivery", strA, "B=" + (outDir / "missing.db").string()},
            {"delivery", strA, strSound, "--window", "0"},
            {"delivery", strA, "B=" + c.strPath},
        };
        for (const std::vector<std::string>& vecArgs : runs) {
            SCOPED_TRACE(c.strCase + ": " + vecArgs[1] + " " + vecArgs[2]);
            const drtest::ToolRun run = RunTool(vecArgs, kTimeLimitS);
            EXPECT_EQ(run.nExit, 1) << run.strErr;
            EXPECT_EQ(run.strOut, "");
            EXPECT_EQ(run.strErr.rfind(
                          "drtool: " + c.strPath + ": damaged: SQLite's quick_check finds ", 0),
                      0u)
                << run.strErr;
        }
    }
    EXPECT_EQ(Slurp(strOld), "what was there\n");
    EXPECT_EQ(Snapshot(outDir).size(), 1u) << "a half-written file was left";
    // A good run replaces the file, with its mode.
    fs::permissions(strOld, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const drtest::ToolRun good =
        RunTool({"export", s_pTraining->File(), "-o", strOld}, kTimeLimitS);
    EXPECT_EQ(good.nExit, 0) << good.strErr;
    EXPECT_EQ(drtest::Lines(Slurp(strOld)).size(), 301u);
    EXPECT_EQ(fs::status(strOld).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(Snapshot(outDir).size(), 1u);
}

}  // namespace

namespace {

// Text from a file reaches a terminal escaped and JSON as UTF-8, whatever its bytes.
TEST(FileText, ControlBytesAreEscapedAndBytesThatAreNotUtf8AreNamed) {
    const struct {
        const char* szCase;
        std::string strBytes, strTerminal, strJson;
        bool bReplaced;
    } cases[] = {
        {"plain", "XD 1,2", "XD 1,2", "XD 1,2", false},
        {"Chinese", "记录_训练数据", "记录_训练数据", "记录_训练数据", false},
        {"clear screen", "\x1b[2J", "\\x1b[2J", "\x1b[2J", false},
        {"tab, newline, DEL", "a\tb\nc\x7f", "a\\x09b\\x0ac\\x7f", "a\tb\nc\x7f", false},
        {"C1 control CSI",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J",
         "\xc2\x9b"
         "2J",
         false},
        {"no-break space stays", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0", false},
        {"lone byte",
         "a\xff"
         "b",
         "a\\xffb",
         "a\xEF\xBF\xBD"
         "b",
         true},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         true},
        {"cut sequence at the end", "ok\xe8\xae", "ok\\xe8\\xae", "ok\xEF\xBF\xBD\xEF\xBF\xBD",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        EXPECT_EQ(drtool::TerminalText(c.strBytes), c.strTerminal);
        bool bReplaced = false;
        EXPECT_EQ(drtool::Utf8Text(c.strBytes, &bReplaced), c.strJson);
        EXPECT_EQ(bReplaced, c.bReplaced);
        EXPECT_NO_THROW((void)json(drtool::Utf8Text(c.strBytes)).dump());
    }
    // A stored command outside 16 bits is never shown as the command it would wrap to.
    EXPECT_EQ(drtool::FormatCommand(70000), "70000");
    EXPECT_EQ(drtool::FormatCommand(-32769), "-32769");
    EXPECT_EQ(drtool::FormatCommand(4464), "0x1170");
    EXPECT_EQ(drtool::FormatCommand(-1), "0xFFFF");
}

}  // namespace
