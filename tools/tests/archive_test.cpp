// The archive against the files it was given: each case runs on an SQLite file and on a
// PostgreSQL server that the test starts itself, and both must answer as drtool info, check
// and delivery answer of the files.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/schema.h"
#include "archive/store.h"
#include "postgres_fixture.h"
#include "recorded_fixture.h"
#include "test_support.h"
#include "written_fixture.h"

namespace {

namespace fs = std::filesystem;
using drtool::archive::AddRecordings;
using drtool::archive::AddResult;
using drtool::archive::FileState;
using drtool::archive::FileToAdd;
using drtool::archive::OpenStore;
using drtool::archive::Store;
using drtool::archive::TrainingQuery;
using json = nlohmann::json;

// One server for the whole run: initdb and the start cost more than every case together.
drtest::PostgresServer& Server() {
    // A function-local static starts at its first use, so a run limited to the SQLite cases does
    // not start a server.
    static drtest::PostgresServer server;
    return server;
}

// A store of each kind, new and empty.
struct Backend {
    // The name becomes the suffix of the test's name; fnWhere gives the location that OpenStore
    // takes, a file path or a database on the server.
    const char* szName;
    std::string (*fnWhere)(const testsupport::TempDir& dir);
};
// Numbers the databases on the shared server (archive1, archive2 and so on), so that no case meets
// the rows of an earlier one.
int g_nDatabases = 0;
const Backend kBackends[] = {
    {"sqlite", [](const testsupport::TempDir& dir) { return dir.file("archive.sqlite"); }},
    {"postgresql",
     [](const testsupport::TempDir&) {
         return Server().NewDatabase("archive" + std::to_string(++g_nDatabases));
     }},
};

// The stored bytes of a message of command nCommand: its number, little-endian, a sequence
// number, and enough bytes that the host's part (all but 32) tells messages apart.
std::string Payload(int nCommand, int nSeq) {
    // The sequence number overwrites as many dots as it has digits, so the length stays 48 and
    // byte totals can be worked out as messages times 48. Payload(0x4001, 10) starts with the
    // bytes 0x01 0x40, then the characters "10", then dots.
    std::string str(48, '.');
    str[0] = static_cast<char>(nCommand & 0xff);
    str[1] = static_cast<char>(nCommand >> 8);
    const std::string strSeq = std::to_string(nSeq);
    str.replace(2, strSeq.size(), strSeq);
    return str;
}

// Dates are plain numbers of the form YYYYMMDD, so they compare in calendar order. The two lie in
// different months, which the partition check in AnswerAlike depends on.
constexpr int64_t kDate = 20261215;   // training 7 of course 3
constexpr int64_t kLater = 20270102;  // training 8 of course 5
constexpr int kSent = 100;
const std::set<int> kLostSeqs = {10, 20, 30};  // sent by XD, never taken by DD

// Training 7 of course 3 on hosts XD and DD: XD sends 100 UDP messages of command 0x4001, one
// each 10 ms, DD takes all but three of them 5 ms later (one of them 40 ms later); XD sends 10
// TCP messages of 0x3003, all taken; DD takes 20 TCP messages of 0x2002 from a host that
// records nothing. Training 8 of course 5 on host VIEW
// alone, with a row whose stored date is not the training's.
struct Fleet {
    testsupport::TempDir dir{"drtool-archive"};
    std::string strXD, strDD, strView, strText;

    Fleet() {
        // The folder above Record_Data carries the host's name; the command-line test adds the
        // whole tree and expects the hosts DD, VIEW and XD from it.
        for (const char* sz : {"XD", "DD", "VIEW"})
            fs::create_directories(dir.path() / sz / "Record_Data");
        strXD = dir.file("XD/Record_Data/7-3-100000000.db");
        strDD = dir.file("DD/Record_Data/7-3-100000100.db");
        strView = dir.file("VIEW/Record_Data/8-5-090000000.db");
        strText = dir.file("VIEW/Record_Data/notes.db");
        const int64_t nStart = 36000000;  // 10:00
        {
            // The inner block ends both writers before anything else opens their files.
            drtest::WrittenRecording xd(strXD, 7, 3, kDate, nStart, nStart + 60000);
            // DD starts 100 ms after XD and ends with it, so the training as a whole must take its
            // start from XD.
            drtest::WrittenRecording dd(strDD, 7, 3, kDate, nStart + 100, nStart + 60000);
            for (int i = 0; i < kSent; ++i) {
                // Message 50 is sent at nStart + 1500 and taken at nStart + 1540, later than 51,
                // 52 and 53, which are taken at + 1515, + 1525 and + 1535. This gives the delivery
                // figures an out-of-order arrival and a large delay.
                const int64_t nAt = nStart + 1000 + 10 * i;
                // The first argument is the kind of message: 1 and 2 are TCP and UDP taken, 3 and
                // 4 are TCP and UDP sent, and 5 is what VIEW records. The tests index vecKinds by
                // this number less one.
                xd.Add(4, nAt, Payload(0x4001, i));
                if (kLostSeqs.count(i) == 0)
                    dd.Add(2, nAt + (i == 50 ? 40 : 5), Payload(0x4001, i));
            }
            // These have no sender among the recordings, so they appear in DD's command counts but
            // must not count as lost or delivered between XD and DD.
            for (int i = 0; i < 20; ++i) dd.Add(1, nStart + 2000 + i, Payload(0x2002, i));
            for (int i = 0; i < 10; ++i) {
                xd.Add(3, nStart + 3000 + i, Payload(0x3003, i));
                dd.Add(1, nStart + 3002 + i, Payload(0x3003, i));
            }
        }
        {
            drtest::WrittenRecording view(strView, 8, 5, kLater, 32400000, 32460000);
            for (int i = 0; i < 5; ++i) view.Add(5, 32401000 + i, Payload(0x5005, i));
        }
        // A row stamped on another day than the training's: check finds it.
        Sql(strView, "update 记录_UDP视景 set 记录日期 = 19990101 where rowid = 3");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // any test reads it.
        std::ofstream(strText) << "not a recording\n";
    }

    static void Sql(const std::string& strPath, const std::string& strSQL) {
        // With the create flag a path that does not exist becomes a new database, which one test
        // uses to make an SQLite file that is no recording.
        testsupport::ReadBack rb(strPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        rb.exec(strSQL);
    }
    // The order matters to the tests that insert bad files after the first entry or add the list
    // backwards.
    std::vector<FileToAdd> All() const { return {{"XD", strXD}, {"DD", strDD}, {"VIEW", strView}}; }
};

// Every count of the store's tables, to tell that nothing was written twice or left out.
std::string Counts(Store& store) {
    std::string str;
    for (const char* szTable :
         {"files", "recordings", "kinds", "commands", "deliveries", "trainings"}) {
        // Yields text such as "files=3 recordings=3 ", with a space after the last count too, so
        // expected strings end in a space.
        str += std::string(szTable) + "=" +
               store.Query(std::string("select count(*) from ") + szTable).at(0).Text(0) + " ";
    }
    return str;
}

// A training as the archive answers, every field in one text, so that two stores compare.
std::string Describe(Store& store, int64_t nTraining, int64_t nCourse) {
    const auto d = drtool::archive::ShowTraining(store, nTraining, nCourse);
    std::ostringstream out;
    const auto& s = d.summary;
    out << s.nCourse << "/" << s.nTraining << " " << s.strStart << " " << s.strEnd << " "
        << s.nDurationMs << " " << s.nRecordings << " " << s.nMessages << " " << s.nBytes << " "
        << s.nNotSound << " " << s.nLost << " " << s.dWorstLostPct.value_or(-1) << " " << s.nMissing
        << s.nChanged << "\n";
    for (const auto& r : d.vecRecordings) {
        out << r.strHost << " " << r.strPath << " " << r.strSha256 << " " << r.nSize << " "
            << FileStateName(r.state) << " " << r.strStart << " " << r.strEnd << " " << r.bSound
            << r.bExactSchema << r.nFindings << " " << r.strFirstFinding.value_or("-") << " "
            << r.nMessages << " " << r.nBytes << "\n";
        for (const auto& k : r.vecKinds) {
            out << "  " << k.strName << " " << k.nMessages << " " << k.nBytes << " " << k.dPerSecond
                << "\n";
        }
        for (const auto& c : r.vecCommands) {
            out << "  " << c.nKind << ":" << c.nCommand << " " << c.nMessages << " " << c.nBytes
                << "\n";
        }
    }
    for (const auto& v : d.vecDeliveries) {
        out << v.strFrom << ">" << v.strTo << " " << v.strPair << " " << v.nSent << " "
            << v.nDelivered << " " << v.nLost << " " << v.nDuplicated << " " << v.nReordered << " "
            << v.dP50.value_or(-1) << " " << v.dP95.value_or(-1) << " " << v.dP99.value_or(-1)
            << " " << v.dMax.value_or(-1) << " " << v.dOffsetMs.value_or(-1) << "\n";
    }
    return out.str();
}

json RunJson(const std::vector<std::string>& vecArgs) {
    const drtest::ToolRun run = drtest::RunTool(vecArgs, 60);
    // Exit code 1 is accepted besides 0, and the caller judges the answer itself. Output that is
    // not JSON makes the parse throw, which fails the test.
    EXPECT_TRUE(run.nExit == 0 || run.nExit == 1) << run.strErr;
    return json::parse(run.strOut);
}

// Turns a JSON null into an empty optional, so that a missing figure matches only a missing figure
// in the archive.
std::optional<double> Number(const json& j) {
    if (j.is_null()) return std::nullopt;
    return j.get<double>();
}

// Each case runs once per backend. GoogleTest builds a new fixture object for every run, so the
// folder, and the store made from it, are not shared between cases.
class ArchiveTest : public testing::TestWithParam<Backend> {
  protected:
    std::unique_ptr<Store> NewStore() {
        // The location is kept so that a test can reopen the same store or hand it to the
        // command-line tool.
        m_strWhere = GetParam().fnWhere(m_dir);
        return OpenStore(m_strWhere, true);
    }
    testsupport::TempDir m_dir{"drtool-store"};
    std::string m_strWhere;
};

// Compares the archive's stored answers with fresh runs of the tool on the same files, then with
// figures worked out by hand, so that an error shared by both would still show.
TEST_P(ArchiveTest, AnswersAsInfoCheckAndDeliveryDo) {
    Fleet fleet;
    auto pStore = NewStore();
    const auto report = AddRecordings(*pStore, fleet.All());
    ASSERT_EQ(report.Count(AddResult::Added), 3u);
    // XD with DD: both directions of both pairs of kinds; VIEW is alone in its training.
    EXPECT_EQ(report.nDeliveries, 4u);

    // The course may be left out because the fleet has training 7 in one course only.
    const auto show = drtool::archive::ShowTraining(*pStore, 7, std::nullopt);
    ASSERT_EQ(show.vecRecordings.size(), 2u);
    // The files are given in the order in which ShowTraining lists the hosts, DD before XD, so
    // that index i means the same recording in both answers.
    const json check = RunJson({"check", "--json", fleet.strDD, fleet.strXD});
    for (size_t i = 0; i < show.vecRecordings.size(); ++i) {
        const auto& rec = show.vecRecordings[i];
        SCOPED_TRACE(rec.strHost);
        EXPECT_EQ(rec.strHost, i == 0 ? "DD" : "XD");
        const json info = RunJson({"info", "--json", rec.strPath});
        EXPECT_EQ(rec.nMessages, info["messages"].get<int64_t>());
        EXPECT_EQ(rec.nBytes, info["bytes"].get<int64_t>());
        EXPECT_EQ(rec.strStart, info["training"]["start"]["text"].get<std::string>());
        EXPECT_EQ(rec.strEnd, info["training"]["end"]["text"].get<std::string>());
        EXPECT_EQ(rec.nDurationMs, info["training"]["duration_ms"].get<int64_t>());
        // All five kinds are listed, also those of which the host recorded nothing, so the loop
        // can go by position.
        ASSERT_EQ(rec.vecKinds.size(), 5u);
        for (size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(rec.vecKinds[k].strName, info["kinds"][k]["name"].get<std::string>());
            EXPECT_EQ(rec.vecKinds[k].nMessages, info["kinds"][k]["messages"].get<int64_t>());
            EXPECT_EQ(rec.vecKinds[k].nBytes, info["kinds"][k]["bytes"].get<int64_t>());
        }
        EXPECT_EQ(rec.bSound, check[static_cast<int>(i)]["sound"].get<bool>());
        EXPECT_EQ(rec.state, FileState::Present);
    }
    // Worked out by hand: 60 s of training, 100 UDP messages from XD.
    EXPECT_DOUBLE_EQ(show.vecRecordings[1].vecKinds[3].dPerSecond, 100.0 / 60.0);
    // Recording 0 is DD's. Its commands come by kind and then number: two of TCP (kind 1), then
    // the UDP command 0x4001 (kind 2).
    const auto& vecCommands = show.vecRecordings[0].vecCommands;
    ASSERT_EQ(vecCommands.size(), 3u);
    EXPECT_EQ(vecCommands[0].nCommand, 0x2002);
    EXPECT_EQ(vecCommands[0].nMessages, 20);
    EXPECT_EQ(vecCommands[1].nCommand, 0x3003);
    EXPECT_EQ(vecCommands[1].nKind, 1);
    EXPECT_EQ(vecCommands[2].nCommand, 0x4001);
    EXPECT_EQ(vecCommands[2].nMessages, kSent - 3);
    // 97 messages of 48 bytes, 4656 in all.
    EXPECT_EQ(vecCommands[2].nBytes, (kSent - 3) * 48);

    const json delivery = RunJson({"delivery", "--json", "DD=" + fleet.strDD, "XD=" + fleet.strXD});
    // With equal counts here and a match required for each direction below, neither side can have
    // a direction that the other lacks.
    ASSERT_EQ(show.vecDeliveries.size(), delivery["directions"].size());
    for (const json& dir : delivery["directions"]) {
        SCOPED_TRACE(dir.dump());
        bool bFound = false;
        for (const auto& d : show.vecDeliveries) {
            // Sender, receiver and pair of kinds together identify a direction.
            if (d.strFrom != dir["from"] || d.strTo != dir["to"] || d.strPair != dir["pair"]) {
                continue;
            }
            bFound = true;
            const json& total = dir["total"];
            EXPECT_EQ(d.nSent, total["sent"].get<int64_t>());
            EXPECT_EQ(d.nDelivered, total["delivered"].get<int64_t>());
            EXPECT_EQ(d.nLost, total["lost"].get<int64_t>());
            EXPECT_EQ(d.nDuplicated, total["duplicated"].get<int64_t>());
            EXPECT_EQ(d.nReordered, total["reordered"].get<int64_t>());
            EXPECT_EQ(d.dP50, Number(total["latency_ms"]["p50"]));
            EXPECT_EQ(d.dP95, Number(total["latency_ms"]["p95"]));
            EXPECT_EQ(d.dMax, Number(total["latency_ms"]["max"]));
            // The clock offset belongs to the two hosts and not to a direction, so the tool gives
            // it once at the top, while the archive repeats it on each row.
            EXPECT_EQ(d.dOffsetMs, Number(delivery["offset_ms"]["value"]));
        }
        // Without this a direction missing from the archive would skip every comparison above and
        // still pass.
        EXPECT_TRUE(bFound);
    }
    // By hand: XD's 100 UDP messages, 3 lost, one 40 ms late; the raw delays, for traffic went
    // one way only within each pair of kinds that both recorded.
    const auto& s = show.summary;
    EXPECT_EQ(s.nLost, 3);
    ASSERT_TRUE(s.dWorstLostPct);
    EXPECT_DOUBLE_EQ(*s.dWorstLostPct, 3.0);
    EXPECT_EQ(s.vecHosts, (std::vector<std::string>{"DD", "XD"}));
    // From XD's start, the earlier, to the later of the two ends.
    EXPECT_EQ(s.strStart, "2026-12-15 10:00:00.000");
    EXPECT_EQ(s.strEnd, "2026-12-15 10:01:00.000");
    EXPECT_EQ(s.nDurationMs, 60000);
    EXPECT_EQ(s.nRecordings, 2);
    EXPECT_EQ(s.nNotSound, 0);

    // VIEW's file has the row with the wrong date, so both the tool and the archive must call it
    // not sound, with the same number of findings.
    const auto view = drtool::archive::ShowTraining(*pStore, 8, 5);
    ASSERT_EQ(view.vecRecordings.size(), 1u);
    const json viewCheck = RunJson({"check", "--json", fleet.strView});
    EXPECT_FALSE(viewCheck[0]["sound"].get<bool>());
    EXPECT_FALSE(view.vecRecordings[0].bSound);
    EXPECT_EQ(view.vecRecordings[0].nFindings,
              static_cast<int64_t>(viewCheck[0]["findings"].size()));
    EXPECT_EQ(view.summary.nNotSound, 1);
}

// Each filter of trainings against the two trainings, whose answers were worked out by hand.
TEST_P(ArchiveTest, TrainingsFilters) {
    Fleet fleet;
    auto pStore = NewStore();
    AddRecordings(*pStore, fleet.All());
    struct Case {
        const char* szWhat;
        TrainingQuery query;
        std::vector<int64_t> vecTrainings;  // the latest first
    };
    // Starts from a default query and lets the case change only the fields it is about.
    auto q = [](auto fn) {
        TrainingQuery query;
        fn(query);
        return query;
    };
    // The cases sit on the edges of the filters. Both date limits include their own day, the loss
    // filter is strict (3 of 100 lost is not over 3.0), and a host must match by its whole name,
    // so "D" does not find DD.
    const std::vector<Case> vecCases = {
        {"all", {}, {8, 7}},
        {"course 3", q([](TrainingQuery& t) { t.nCourse = 3; }), {7}},
        {"course 4", q([](TrainingQuery& t) { t.nCourse = 4; }), {}},
        {"training 8", q([](TrainingQuery& t) { t.nTraining = 8; }), {8}},
        {"host DD", q([](TrainingQuery& t) { t.strHost = "DD"; }), {7}},
        {"host VIEW", q([](TrainingQuery& t) { t.strHost = "VIEW"; }), {8}},
        {"host nobody", q([](TrainingQuery& t) { t.strHost = "D"; }), {}},
        {"since the later day", q([](TrainingQuery& t) { t.nSince = kLater; }), {8}},
        {"since the day after", q([](TrainingQuery& t) { t.nSince = kLater + 1; }), {}},
        {"until the first day", q([](TrainingQuery& t) { t.nUntil = kDate; }), {7}},
        {"until the day before", q([](TrainingQuery& t) { t.nUntil = kDate - 1; }), {}},
        {"lost over 2.9%", q([](TrainingQuery& t) { t.dLostOverPct = 2.9; }), {7}},
        {"lost over 3%", q([](TrainingQuery& t) { t.dLostOverPct = 3.0; }), {}},
        {"not sound", q([](TrainingQuery& t) { t.bNotSound = true; }), {8}},
        {"not sound of course 3",
         q([](TrainingQuery& t) { t.bNotSound = true, t.nCourse = 3; }),
         {}},
        {"limit 1", q([](TrainingQuery& t) { t.nLimit = 1; }), {8}},
    };
    for (const Case& c : vecCases) {
        SCOPED_TRACE(c.szWhat);
        const auto list = drtool::archive::ListTrainings(*pStore, c.query);
        std::vector<int64_t> vecGot;
        for (const auto& s : list.vecTrainings) vecGot.push_back(s.nTraining);
        EXPECT_EQ(vecGot, c.vecTrainings);
        // Two trainings match the query with limit 1, so it alone leaves something out and must
        // say that there is more.
        EXPECT_EQ(list.bMore, c.query.nLimit == 1);
    }
}

TEST_P(ArchiveTest, RepeatedAddsReadNothingAgain) {
    Fleet fleet;
    auto pStore = NewStore();
    AddRecordings(*pStore, fleet.All());
    const std::string strCounts = Counts(*pStore);
    const std::string strShown = Describe(*pStore, 7, 3);
    // Two further rounds, so that a repeated add is itself shown to leave the store as it was.
    for (int n = 0; n < 2; ++n) {
        const auto report = AddRecordings(*pStore, fleet.All());
        EXPECT_EQ(report.Count(AddResult::Unchanged), 3u);
        // With no file changed, no delivery is computed again.
        EXPECT_EQ(report.nDeliveries, 0u);
    }
    EXPECT_EQ(Counts(*pStore), strCounts);
    EXPECT_EQ(Describe(*pStore, 7, 3), strShown);
    // Three files of five kinds give 15; the commands are two of XD, three of DD and one of VIEW;
    // the deliveries are two directions for each of the two protocols.
    EXPECT_EQ(strCounts, "files=3 recordings=3 kinds=15 commands=6 deliveries=4 trainings=2 ");
}

TEST_P(ArchiveTest, AChangedFileReplacesItsRows) {
    Fleet fleet;
    auto pStore = NewStore();
    AddRecordings(*pStore, fleet.All());
    // DD takes the three lost messages after all.
    {
        // The connection closes with this block, so the rows are in the file before it is added
        // again.
        testsupport::ReadBack rb(fleet.strDD, SQLITE_OPEN_READWRITE);
        for (const int i : kLostSeqs) {
            sqlite3_stmt* p = nullptr;
            // 16385 is 0x4001, the command of the lost messages; the statement writes the same
            // columns a recorder's row has.
            sqlite3_prepare_v2(rb.handle(),
                               "insert into 记录_UDP输入 (存储时间, 命令号, 记录日期, 结构体数据) "
                               "values (?, 16385, 20261215, ?)",
                               -1, &p, nullptr);
            const std::string strPayload = Payload(0x4001, i);
            // The time XD sent the message plus the usual 5 ms, so that it counts as delivered
            // like the rest.
            sqlite3_bind_int64(p, 1, 36000000 + 1000 + 10 * i + 5);
            sqlite3_bind_blob(p, 2, strPayload.data(), static_cast<int>(strPayload.size()),
                              SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(p), SQLITE_DONE);
            sqlite3_finalize(p);
        }
    }
    auto report = AddRecordings(*pStore, fleet.All());
    EXPECT_EQ(report.Count(AddResult::Replaced), 1u);
    EXPECT_EQ(report.Count(AddResult::Unchanged), 2u);
    // One changed file is enough to compute all four deliveries of its training again, although
    // XD's file was unchanged.
    EXPECT_EQ(report.nDeliveries, 4u);
    const auto show = drtool::archive::ShowTraining(*pStore, 7, 3);
    EXPECT_EQ(show.summary.nLost, 0);
    // Index 1 is UDP taken, which now holds all 100 messages.
    EXPECT_EQ(show.vecRecordings[0].vecKinds[1].nMessages, kSent);
    const json info = RunJson({"info", "--json", fleet.strDD});
    EXPECT_EQ(show.vecRecordings[0].nMessages, info["messages"].get<int64_t>());
    // The counts are as before: the old rows were replaced and not added to, and the new messages
    // belong to a command DD already had.
    EXPECT_EQ(Counts(*pStore),
              "files=3 recordings=3 kinds=15 commands=6 deliveries=4 trainings=2 ");

    // A change that keeps the size, with the time put back as it was: the hash tells.
    struct stat st {};
    ASSERT_EQ(stat(fleet.strView.c_str(), &st), 0);
    // 20486 is 0x5006, so one of VIEW's five messages moves to a new command while the row keeps
    // its length.
    Fleet::Sql(fleet.strView, "update 记录_UDP视景 set 命令号 = 20486 where rowid = 1");
    // Were the size different, the add could notice the change without comparing contents, and the
    // case would prove nothing about the hash.
    ASSERT_EQ(fs::file_size(fleet.strView), static_cast<uintmax_t>(st.st_size));
    // Both times are restored to the nanosecond from the values read before the update.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, fleet.strView.c_str(), times, 0), 0);
    report = AddRecordings(*pStore, fleet.All());
    EXPECT_EQ(report.Count(AddResult::Replaced), 1u);
    const auto view = drtool::archive::ShowTraining(*pStore, 8, 5);
    ASSERT_EQ(view.vecRecordings[0].vecCommands.size(), 2u);
    EXPECT_EQ(view.vecRecordings[0].vecCommands[0].nCommand, 0x5005);
    EXPECT_EQ(view.vecRecordings[0].vecCommands[1].nCommand, 0x5006);
}

TEST_P(ArchiveTest, FilesThatAreNoRecordingsAreToldAndTheOthersAdded) {
    Fleet fleet;
    // An SQLite database of another program, and a folder.
    const std::string strOther = fleet.dir.file("other.db");
    Fleet::Sql(strOther, "create table t (x)");
    auto pStore = NewStore();
    std::vector<FileToAdd> vecFiles = fleet.All();
    // The bad entries go between XD and DD, so that an add which stopped at the first failure
    // would leave DD and VIEW out.
    vecFiles.insert(vecFiles.begin() + 1, {{"VIEW", fleet.strText},
                                           {"X", strOther},
                                           {"X", fleet.dir.file("XD")},
                                           {"X", fleet.dir.file("none.db")}});
    const auto report = AddRecordings(*pStore, vecFiles);
    EXPECT_EQ(report.Count(AddResult::Added), 3u);
    ASSERT_EQ(report.Count(AddResult::Failed), 4u);
    for (const auto& outcome : report.vecFiles) {
        if (outcome.result != AddResult::Failed) continue;
        // Searching backwards from position 0 can match only at the start, so this asks that each
        // message begin with its file's path.
        EXPECT_EQ(outcome.strError.rfind(outcome.strPath, 0), 0u) << outcome.strError;
    }
    EXPECT_EQ(Counts(*pStore),
              "files=3 recordings=3 kinds=15 commands=6 deliveries=4 trainings=2 ");
}

// A host that recorded a training into two files (it was restarted) is not paired with itself.
TEST_P(ArchiveTest, TwoFilesOfOneHostAreNoPair) {
    testsupport::TempDir dir("drtool-restart");
    fs::create_directories(dir.path() / "XD" / "Record_Data");
    const std::string strFirst = dir.file("XD/Record_Data/9-3-100000000.db");
    const std::string strSecond = dir.file("XD/Record_Data/9-3-100030000.db");
    {
        drtest::WrittenRecording first(strFirst, 9, 3, kDate, 36000000, 36060000);
        drtest::WrittenRecording second(strSecond, 9, 3, kDate, 36030000, 36090000);
        // The same payload is sent in the first file and taken in the second, 30 s later. Between
        // two hosts that would make a delivery; here the shared host name must prevent it.
        first.Add(4, 36001000, Payload(0x4001, 1));
        second.Add(2, 36031000, Payload(0x4001, 1));
    }
    auto pStore = NewStore();
    const auto report = AddRecordings(*pStore, {{"XD", strFirst}, {"XD", strSecond}});
    EXPECT_EQ(report.Count(AddResult::Added), 2u);
    EXPECT_EQ(report.nDeliveries, 0u);
    const auto show = drtool::archive::ShowTraining(*pStore, 9, 3);
    EXPECT_EQ(show.vecRecordings.size(), 2u);
    EXPECT_EQ(show.summary.vecHosts, std::vector<std::string>{"XD"});
    EXPECT_TRUE(show.vecDeliveries.empty());
}

// Nothing is added again after the changes, so the states must come from looking at the files when
// the trainings are listed or shown.
TEST_P(ArchiveTest, TrainingsTellOfFilesRemovedOrChangedSinceTheyWereAdded) {
    Fleet fleet;
    auto pStore = NewStore();
    AddRecordings(*pStore, fleet.All());
    fs::remove(fleet.strXD);
    // Appending makes the file longer, so its size alone tells of the change.
    std::ofstream(fleet.strView, std::ios::app) << "more";
    // Only its time changed: told as changed too.
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, fleet.strDD.c_str(), times, 0), 0);
    const auto list = drtool::archive::ListTrainings(*pStore, {});
    ASSERT_EQ(list.vecTrainings.size(), 2u);
    // Entry 0 is the later training, VIEW's, with its one changed file; entry 1 is training 7,
    // with XD's file gone and DD's changed.
    EXPECT_EQ(list.vecTrainings[0].nMissing, 0);
    EXPECT_EQ(list.vecTrainings[0].nChanged, 1);
    EXPECT_EQ(list.vecTrainings[1].nMissing, 1);
    EXPECT_EQ(list.vecTrainings[1].nChanged, 1);
    const auto show = drtool::archive::ShowTraining(*pStore, 7, 3);
    EXPECT_EQ(show.vecRecordings[1].state, FileState::Missing);
    EXPECT_EQ(show.vecRecordings[0].state, FileState::Changed);
}

// Outputs validated by Python's jsonschema against their schemas in docs/schema, all in one
// run of Python: (output, schema's short name).
void ExpectValid(const std::vector<std::pair<std::string, std::string>>& vecOutputs) {
    testsupport::TempDir dir("drtool-json");
    std::vector<std::string> vecArgs = {
        "-c",
        "import json, sys, jsonschema\n"
        "for i in range(1, len(sys.argv), 2):\n"
        "    jsonschema.validate(json.load(open(sys.argv[i])), json.load(open(sys.argv[i + 1])))"};
    for (size_t i = 0; i < vecOutputs.size(); ++i) {
        const std::string strFile = dir.file(std::to_string(i) + ".json");
        // The temporary stream closes at once, so the file is complete when Python opens it.
        std::ofstream(strFile) << vecOutputs[i].first;
        vecArgs.push_back(strFile);
        vecArgs.push_back(std::string(SCHEMA_DIR) + "/drtool-archive-" + vecOutputs[i].second +
                          ".schema.json");
    }
    const drtest::ToolRun run = drtest::RunProgram("python3", vecArgs);
    EXPECT_EQ(run.nExit, 0) << run.strErr;
}

// drtool archive as a person or a program runs it: exit codes, messages, and JSON of its schemas.
TEST_P(ArchiveTest, TheVerbKeepsItsExitCodesAndSchemas) {
    Fleet fleet;
    // The returned store is dropped at the end of the statement, which closes this process's
    // connection and leaves an empty archive for the tool to open.
    NewStore();
    const std::string strTo = "--to=" + m_strWhere;
    // The fleet's folder: three recordings found with their hosts, and one file that is none.
    drtest::ToolRun run =
        drtest::RunTool({"archive", "add", "--json", strTo, fleet.dir.path().string()});
    // One unreadable file makes the whole run exit with 1, while the three recordings are still
    // added.
    EXPECT_EQ(run.nExit, 1) << run.strErr;
    EXPECT_NE(run.strErr.find("drtool: " + fleet.strText), std::string::npos) << run.strErr;
    std::vector<std::pair<std::string, std::string>> vecOutputs = {{run.strOut, "add"}};
    const json add = json::parse(run.strOut);
    std::map<std::string, std::string> mapResults;
    for (const json& file : add["files"]) {
        // The text grows by one "x" per file, so a host reported twice with the same result would
        // show as "xx".
        mapResults[file["host"].get<std::string>() + " " + file["result"].get<std::string>()] +=
            "x";
    }
    EXPECT_EQ(
        mapResults,
        (std::map<std::string, std::string>{
            {"DD added", "x"}, {"VIEW added", "x"}, {"VIEW failed", "x"}, {"XD added", "x"}}));
    EXPECT_EQ(add["deliveries"], 4);

    // Names XD's file by its path alone and DD's with an explicit host; both must be recognized as
    // the files the folder run added.
    run = drtest::RunTool({"archive", "add", strTo, fleet.strXD, "DD=" + fleet.strDD});
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_NE(run.strOut.find("0 added, 0 replaced, 2 unchanged, 0 not read"), std::string::npos)
        << run.strOut;

    // Removed after the add, so the listing must tell of it as missing and keep the training.
    fs::remove(fleet.strView);
    run = drtest::RunTool({"archive", "trainings", "--json", strTo});
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    vecOutputs.emplace_back(run.strOut, "trainings");
    const json trainings = json::parse(run.strOut);
    ASSERT_EQ(trainings["trainings"].size(), 2u);
    EXPECT_EQ(trainings["trainings"][0]["files_missing"], 1);
    run = drtest::RunTool({"archive", "trainings", strTo, "--not-sound"});
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_NE(run.strOut.find("1 not sound, 1 missing"), std::string::npos) << run.strOut;

    run = drtest::RunTool({"archive", "show", "7", "--json", strTo});
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    vecOutputs.emplace_back(run.strOut, "show");
    ExpectValid(vecOutputs);
    const json show = json::parse(run.strOut);
    EXPECT_EQ(show["files"].size(), 2u);
    EXPECT_EQ(show["deliveries"].size(), 4u);

    // The review page of a training the archive finds: both hosts, and their delivery.
    const std::string strPage = m_dir.file("review.html");
    run = drtest::RunTool(
        {"report", "--archive", m_strWhere, "--training", "7", "--course", "3", "-o", strPage});
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    const std::string strHtml = drtest::Slurp(strPage);
    EXPECT_NE(strHtml.find("Training 7, course 3"), std::string::npos);
    EXPECT_NE(strHtml.find("XD"), std::string::npos);
    EXPECT_NE(strHtml.find("DD"), std::string::npos);
    EXPECT_NE(strHtml.find("id=\"delivery\""), std::string::npos);

    // Kept to compare with at the end, because one case below names this recording as the store.
    const std::string strRecording = drtest::Slurp(fleet.strDD);
    struct Case {
        std::vector<std::string> vecArgs;
        int nExit;
        const char* szSaid;
    };
    // Exit code 2 stands for a command line that is wrong in itself, and 1 for a well-formed
    // request that cannot be met, such as a training the archive does not hold.
    const std::vector<Case> vecCases = {
        {{"archive", "show", "9", strTo}, 1, "holds no training 9"},
        {{"archive", "show", "seven", strTo}, 2, "no training number"},
        {{"archive", "trainings", strTo, "--since", "2026-13-01"}, 2, "YYYY-MM-DD"},
        {{"archive", "trainings", strTo, "--lost-over", "much"}, 2, "--lost-over"},
        {{"archive", "list", strTo}, 2, "unknown action"},
        {{"archive", "add", strTo, "--course", "3", fleet.strXD}, 2, "takes only"},
        {{"archive", "trainings"}, 2, "no store"},
        {{"archive", "trainings", "--to", fleet.dir.file("none.sqlite")}, 1, "no archive there"},
        {{"report", "--archive", m_strWhere, "--training", "7", "-o", strPage}, 2, "--course"},
        {{"report", "--archive", m_strWhere, "--training", "9", "--course", "3", "-o", strPage},
         1,
         "holds no training 9"},
        {{"report", "--training", "7", "-o", strPage}, 2, "--archive"},
        // A recording named as the store by mistake.
        {{"archive", "add", "--to", fleet.strDD, fleet.strXD}, 1, "not an archive"},
    };
    for (const Case& c : vecCases) {
        run = drtest::RunTool(c.vecArgs);
        EXPECT_EQ(run.nExit, c.nExit) << c.vecArgs[1] << " " << c.vecArgs[2] << ": " << run.strErr;
        // Errors must start with the program's name, besides containing the words of the case.
        EXPECT_EQ(run.strErr.rfind("drtool: ", 0), 0u) << run.strErr;
        EXPECT_NE(run.strErr.find(c.szSaid), std::string::npos) << run.strErr;
    }
    // Reading from a store that does not exist must not create it, and a recording mistaken for a
    // store must keep its bytes and gain no -wal file beside it.
    EXPECT_FALSE(fs::exists(fleet.dir.file("none.sqlite")));
    EXPECT_FALSE(fs::exists(fleet.strDD + "-wal"));
    EXPECT_EQ(drtest::Slurp(fleet.strDD), strRecording);

    // Training 7 of course 4 as well: show without --course names both.
    const std::string strOther = m_dir.file("7-4-100000000.db");
    { drtest::WrittenRecording hd(strOther, 7, 4, kDate, 36000000, 36060000); }
    run = drtest::RunTool({"archive", "add", strTo, "HD=" + strOther});
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    // With training 7 now in courses 3 and 4, the number alone is ambiguous: the tool must name
    // both courses and not pick one.
    run = drtest::RunTool({"archive", "show", "7", strTo});
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.strErr.find("training 7 is in several courses (3, 4)"), std::string::npos)
        << run.strErr;
}

// Two processes add the same files at once, in opposite orders.
TEST_P(ArchiveTest, AddsAtOnceNeitherDuplicateNorLoseARow) {
    Fleet fleet;
    // The returned connection closes at the end of this statement, before the forks, so neither
    // child inherits an open one.
    NewStore();  // the database; each process opens its own connection
    // Opposite orders make the processes start from different ends: one begins with XD's file and
    // the other with VIEW's.
    std::vector<FileToAdd> vecForward = fleet.All(),
                           vecBack(vecForward.rbegin(), vecForward.rend());
    std::vector<pid_t> vecPids;
    for (const auto* pFiles : {&vecForward, &vecBack}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int nExit = 0;
            // Exceptions are caught inside the child, for one that escaped would carry on in the
            // child's copy of the test framework.
            try {
                auto pStore = OpenStore(m_strWhere, true);
                const auto report = AddRecordings(*pStore, *pFiles);
                // A file the other process put in first is unchanged here, never replaced.
                nExit = report.Count(AddResult::Failed) + report.Count(AddResult::Replaced) == 0
                            ? 0
                            : 1;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                nExit = 2;
            }
            // Ends the child without running destructors, since the server and the temporary
            // folders belong to the parent, which still needs them.
            _exit(nExit);
        }
        vecPids.push_back(pid);
    }
    for (const pid_t pid : vecPids) {
        int nStatus = 0;
        waitpid(pid, &nStatus, 0);
        // A child ended by a signal fails too, not just one with a nonzero exit code.
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    }
    auto pStore = OpenStore(m_strWhere, false);
    EXPECT_EQ(Counts(*pStore),
              "files=3 recordings=3 kinds=15 commands=6 deliveries=4 trainings=2 ");
    const auto show = drtool::archive::ShowTraining(*pStore, 7, 3);
    // XD and DD may have been added by different processes, and their deliveries must still be
    // there, with the three losses counted once.
    EXPECT_EQ(show.summary.nLost, 3);
}

// A value of a view's answer: a number to twelve digits (PostgreSQL's numeric and SQLite's
// real spell an average apart in the last ones), the time of an add as "added" (the two
// stores were written a moment apart), anything else as it is.
std::string Cell(const drtool::archive::Row& row, size_t c) {
    if (row.Null(c)) return "null";
    const std::string& str = row.Text(c);
    // Matches the shape YYYY-MM-DDThh:mm:ssZ by its length and two fixed characters.
    if (str.size() == 20 && str[10] == 'T' && str.back() == 'Z') return "added";
    char* pEnd = nullptr;
    const double d = std::strtod(str.c_str(), &pEnd);
    // Text that strtod does not use up, such as a host's name, stays as it is. The empty string
    // needs its own test: strtod stops at its end at once, and it would otherwise be printed as
    // "0".
    if (str.empty() || *pEnd != 0) return str;
    char sz[32];
    // For example, 1.6666666666666667 and 1.66666666666666666667 both become 1.66666666667.
    std::snprintf(sz, sizeof sz, "%.12g", d);
    return sz;
}

// Every view of docs/ARCHIVE.md runs and answers the same in both stores.
TEST(ArchiveStores, AnswerAlike) {
    Fleet fleet;
    testsupport::TempDir dir("drtool-store");
    std::vector<std::unique_ptr<Store>> vecStores;
    // The stores follow the order of kBackends, so index 0 is SQLite and index 1 PostgreSQL from
    // here on.
    for (const Backend& backend : kBackends) {
        vecStores.push_back(OpenStore(backend.fnWhere(dir), true));
        AddRecordings(*vecStores.back(), fleet.All());
    }
    // PostgreSQL keeps the five growing tables by month: two months here, December and January.
    Store& postgres = *vecStores[1];
    EXPECT_EQ(postgres.Query("select count(*) from pg_partitioned_table").at(0).Int(0), 5);
    for (const char* szTable : drtool::archive::PartitionedTables()) {
        // The child tables are joined into one sorted text, so a missing, extra or misnamed month
        // shows in a single comparison.
        EXPECT_EQ(postgres
                      .Query(std::string("select string_agg(c.relname, ',' order by c.relname) "
                                         "from pg_inherits i join pg_class c on c.oid = "
                                         "i.inhrelid where i.inhparent = '") +
                             szTable + "'::regclass")
                      .at(0)
                      .Text(0),
                  std::string(szTable) + "_m202612," + szTable + "_m202701");
    }
    for (const auto& [nTraining, nCourse] : {std::pair{7, 3}, std::pair{8, 5}}) {
        EXPECT_EQ(Describe(*vecStores[0], nTraining, nCourse),
                  Describe(*vecStores[1], nTraining, nCourse));
    }
    for (const auto& view : drtool::archive::Views()) {
        SCOPED_TRACE(view.szName);
        std::vector<std::multiset<std::string>> vecAnswers;
        for (const auto& pStore : vecStores) {
            // The queries set no order, so rows are compared as a multiset: their order is
            // ignored, but a repeated row still counts.
            std::multiset<std::string> setRows;
            for (const auto& row : pStore->Query(std::string("select * from ") + view.szName)) {
                std::string str;
                // The bar after each cell keeps neighbours apart: "1" and "23" must not look like
                // "12" and "3".
                for (size_t c = 0; c < row.vecValues.size(); ++c) str += Cell(row, c) + "|";
                setRows.insert(str);
            }
            // Two empty answers would be equal and prove nothing, so the fleet must give every
            // view at least one row.
            EXPECT_FALSE(setRows.empty());
            vecAnswers.push_back(setRows);
        }
        EXPECT_EQ(vecAnswers[0], vecAnswers[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, ArchiveTest, testing::ValuesIn(kBackends),
                         [](const testing::TestParamInfo<Backend>& param) {
                             // Names the runs after the backend, so that a filter ending in
                             // /sqlite selects the cases that need no server.
                             return std::string(param.param.szName);
                         });

}  // namespace
