// Whole trainings recorded into their files, read back with SQLite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "local_clock.h"
#include "recorder_probe.h"
#include "test_support.h"
#include "trainings.h"

using testsupport::Around;
using testsupport::ClockBracket;
using testsupport::kTables;
using testsupport::Message;
using testsupport::MessageSQL;
using testsupport::ReadBack;
using testsupport::Row;
using testsupport::TagSeq;

namespace {

// The table texts as sqlite_master keeps them: the statement without its ";".
const char* const kTableSQL[6] = {
    "CREATE TABLE 记录_训练数据 ( [训练号]  integer,[课程号] integer,[开始日期] integer,[结束日期] "
    "integer,[开始时间] integer, [结束时间] integer,[XDSysID] varchar(1024),[DDSysID] "
    "varchar(1024),[HDSysID] varchar(1024),[ViewSysID] varchar(500),[TeachSysID] varchar(500))",
    "CREATE TABLE 记录_TCP输入 ( [存储时间] integer,[命令号] integer,[记录日期] "
    "integer,[结构体数据] "
    "varchar(1024))",
    "CREATE TABLE 记录_UDP输入 ( [存储时间] integer,[命令号] integer,[记录日期] "
    "integer,[结构体数据] "
    "varchar(1024))",
    "CREATE TABLE 记录_TCP输出 ( [存储时间] integer,[命令号] integer,[记录日期] "
    "integer,[结构体数据] "
    "varchar(1024))",
    "CREATE TABLE 记录_UDP输出 ( [存储时间] integer,[命令号] integer,[记录日期] "
    "integer,[结构体数据] "
    "varchar(1024))",
    "CREATE TABLE 记录_UDP视景 ( [存储时间] integer,[命令号] integer,[记录日期] "
    "integer,[结构体数据] "
    "varchar(1024))",
};

// Clock readings at the statements of every connection opened while it lives (the recorder's
// among them): when each "commit;" has finished, and when each end-time update begins. They
// bracket the end time that the update stores more tightly than readings around a whole call.
class StatementClock {
  public:
    StatementClock() {
        s_pActive = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Attach));
    }
    ~StatementClock() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Attach));
        s_pActive = nullptr;
    }
    StatementClock(const StatementClock&) = delete;
    StatementClock& operator=(const StatementClock&) = delete;

    // The readings around the last end-time update: from the end of the last commit before
    // it (or from floor, when that is later) to its start.
    ClockBracket LastEndTimeUpdate(const testsupport::LocalStamp& floor) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClockBracket bracket;
        testsupport::LocalStamp lastCommit = floor;
        for (const Event& ev : m_vecEvents) {
            if (ev.bUpdate) {
                bracket.before = lastCommit;
                bracket.after = ev.stamp;
            } else if (ClockBracket::Key(ev.stamp.nDate, ev.stamp.nMs) >
                       ClockBracket::Key(lastCommit.nDate, lastCommit.nMs)) {
                lastCommit = ev.stamp;
            }
        }
        return bracket;
    }
    size_t Updates() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count_if(m_vecEvents.begin(), m_vecEvents.end(),
                                                 [](const Event& ev) { return ev.bUpdate; }));
    }

  private:
    struct Event {
        bool bUpdate;
        testsupport::LocalStamp stamp;
    };
    static int Attach(sqlite3* pDB, const char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(pDB, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &Trace, nullptr);
        return SQLITE_OK;
    }
    static int Trace(unsigned nType, void*, void* pStmt, void*) {
        const std::string strSQL = sqlite3_sql(static_cast<sqlite3_stmt*>(pStmt));
        const bool bUpdate = strSQL.rfind("Update 记录_训练数据 set 结束时间", 0) == 0;
        if ((nType == SQLITE_TRACE_STMT && bUpdate) ||
            (nType == SQLITE_TRACE_PROFILE && strSQL == "commit;")) {
            const testsupport::LocalStamp stamp = testsupport::LocalNow();
            // A connection can outlive the clock that traced it.
            StatementClock* pClock = s_pActive.load();
            if (pClock == nullptr) return 0;
            std::lock_guard<std::mutex> lock(pClock->m_mutex);
            pClock->m_vecEvents.push_back({bUpdate, stamp});
        }
        return 0;
    }

    static inline std::atomic<StatementClock*> s_pActive{nullptr};
    std::mutex m_mutex;
    std::vector<Event> m_vecEvents;
};

// The commits of every SQLite connection opened while one lives, the recorder's included.
class CommitCount {
  public:
    CommitCount() {
        s_nCommits = 0;
        sqlite3_auto_extension(Entry());
    }
    ~CommitCount() { sqlite3_cancel_auto_extension(Entry()); }
    CommitCount(const CommitCount&) = delete;
    CommitCount& operator=(const CommitCount&) = delete;
    int Commits() const { return s_nCommits; }

  private:
    static int OnCommit(void*) {
        ++s_nCommits;
        return 0;
    }
    static int Hook(sqlite3* pDB, char**, const sqlite3_api_routines*) {
        sqlite3_commit_hook(pDB, &OnCommit, nullptr);
        return SQLITE_OK;
    }
    static void (*Entry())(void) { return reinterpret_cast<void (*)(void)>(&Hook); }
    static inline std::atomic<int> s_nCommits{0};
};

class TrainingTest : public ::testing::Test {
  protected:
    void TearDown() override { m_pRec.reset(); }
    CqoData_Record& Rec() {
        if (!m_pRec) m_pRec = std::make_unique<CqoData_Record>();
        return *m_pRec;
    }
    void Capture(int nKind, int nCommand, int nTag, int nSeq, int nLength) {
        const auto vecMsg = Message(nCommand, nTag, nSeq, nLength);
        Rec().Record_Data(vecMsg.data(), nLength, nKind);
    }

    static constexpr int kCourse = 3;
    testsupport::TestTrainings m_trainings{kCourse};
    std::unique_ptr<CqoData_Record> m_pRec;
};

TEST_F(TrainingTest, FileHoldsTheSixTablesAndOneTrainingRow) {
    const int nTrain = m_trainings.New();
    const int nSecondBefore = GetNumTime_Second_2();
    Rec();
    int nStartCommits = 0;
    ClockBracket start;
    {
        const CommitCount commits;
        start = Around([&] { Rec().Start_Record(nTrain, kCourse, 12345); });
        nStartCommits = commits.Commits();
    }
    const ClockBracket stop = Around([&] { Rec().Stop_Record(nTrain, 7, 8); });
    // The tables and the row in one commit: a start waits for the disk's syncs once.
    EXPECT_EQ(nStartCommits, 1);

    const std::string strFile = m_trainings.OnlyFile(nTrain);
    ASSERT_FALSE(strFile.empty());
    const std::string strName = std::filesystem::path(strFile).filename().string();
    const std::string strPrefix = std::to_string(nTrain) + "-3-";
    const int nSecond = std::stoi(strName.substr(strPrefix.size()));
    EXPECT_GE(nSecond, nSecondBefore);
    EXPECT_LE(nSecond, nSecondBefore + 2);
    EXPECT_EQ(strName, strPrefix + std::to_string(nSecond) + ".db");

    ReadBack rb(strFile);
    const auto vecMaster = rb.rows("select type, name, sql from sqlite_master order by rowid");
    ASSERT_EQ(vecMaster.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(vecMaster[i][0].strBytes, "table");
        EXPECT_EQ(vecMaster[i][1].strBytes, kTables[i]);
        EXPECT_EQ(vecMaster[i][2].strBytes, kTableSQL[i]);
    }
    // The file is made with large pages; the table texts above are the same whatever its pages.
    EXPECT_EQ(rb.scalar("pragma page_size"), CppSQLite3DB::kNewFilePageSize);
    const auto vecRow = rb.rows("select * from 记录_训练数据");
    ASSERT_EQ(vecRow.size(), 1u);
    const Row& row = vecRow[0];
    EXPECT_EQ(row[0].nInt, nTrain);
    EXPECT_EQ(row[1].nInt, kCourse);
    // Start date and time are read during the start, the end's during the stop.
    EXPECT_TRUE(start.HoldsDate(row[2].nInt)) << row[2].nInt << " " << start.Text();
    EXPECT_TRUE(start.HoldsMs(row[4].nInt)) << row[4].nInt << " " << start.Text();
    EXPECT_TRUE(stop.HoldsDate(row[3].nInt)) << row[3].nInt << " " << stop.Text();
    EXPECT_TRUE(stop.HoldsMs(row[5].nInt)) << row[5].nInt << " " << stop.Text();
    for (size_t i = 6; i < 11; ++i) {
        EXPECT_EQ(row[i].nType, SQLITE_TEXT) << i;
        EXPECT_EQ(row[i].strBytes, "") << i;
    }
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(rb.rows(MessageSQL(k)).size(), 0u);
}

// Refuses the training row's insert on every SQLite connection opened while one lives (the
// recorder's included), as a connection does what it is not allowed to do.
class RowRefused {
  public:
    RowRefused() { sqlite3_auto_extension(Entry()); }
    ~RowRefused() { sqlite3_cancel_auto_extension(Entry()); }
    RowRefused(const RowRefused&) = delete;
    RowRefused& operator=(const RowRefused&) = delete;

  private:
    static int Authorize(void*, int nAction, const char* szTable, const char*, const char*,
                         const char*) {
        const bool bRow = nAction == SQLITE_INSERT && szTable != nullptr &&
                          std::strcmp(szTable, "记录_训练数据") == 0;
        return bRow ? SQLITE_DENY : SQLITE_OK;
    }
    static int Hook(sqlite3* pDB, char**, const sqlite3_api_routines*) {
        sqlite3_set_authorizer(pDB, &Authorize, nullptr);
        return SQLITE_OK;
    }
    static void (*Entry())(void) { return reinterpret_cast<void (*)(void)>(&Hook); }
};

// The row goes in with the tables, in one commit; a row that fails there costs only itself:
// one line says so, and the tables are made, so that the training's messages are stored.
TEST_F(TrainingTest, ARowThatFailsAtTheStartLeavesTheTablesForTheMessages) {
    const int nTrain = m_trainings.New();
    Rec();
    testing::internal::CaptureStderr();
    {
        const RowRefused refused;
        Rec().Start_Record(nTrain, kCourse, 0);
    }
    const std::string strErr = testing::internal::GetCapturedStderr();
    for (int i = 0; i < 3; ++i) Capture(RT_UDP_OUT, 1, 1, i, 20);
    Rec().Stop_Record(nTrain, 0, 0);
    EXPECT_EQ(strErr, "Data_Record: training " + std::to_string(nTrain) +
                          ": training row not stored (not authorized)\n");
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    EXPECT_EQ(rb.scalar("select count(*) from sqlite_master"), 6);
    EXPECT_EQ(rb.scalar("select count(*) from 记录_训练数据"), 0);
    EXPECT_EQ(rb.rows(MessageSQL(4)).size(), 3u);
}

// The name's second count is the second the start was called in, when that name is free. A
// start that a second's change falls into is tried again with another training, so that the
// second is known exactly.
TEST_F(TrainingTest, FileIsNamedAfterTheSecondOfItsStart) {
    for (int nTry = 0; nTry < 5; ++nTry) {
        const int nTrain = m_trainings.New();
        const int nBefore = GetNumTime_Second_2();
        Rec().Start_Record(nTrain, kCourse, 0);
        const int nAfter = GetNumTime_Second_2();
        Rec().Stop_Record(nTrain, 0, 0);
        if (nBefore != nAfter) continue;
        const std::string strFile = m_trainings.OnlyFile(nTrain);
        EXPECT_EQ(std::filesystem::path(strFile).filename().string(),
                  std::to_string(nTrain) + "-3-" + std::to_string(nBefore) + ".db");
        return;
    }
    FAIL() << "every start fell on a second's change";
}

TEST_F(TrainingTest, EveryMessageLandsOnceInItsKindsTableInCaptureOrder) {
    const int nTrain = m_trainings.New();
    Rec().Start_Record(nTrain, kCourse, 0);
    const struct {
        int nKind, nCommand, nLength, nStoredCommand;
    } msgs[] = {
        {RT_TCP_IN, 0x1234, 0, 4660},
        {RT_UDP_IN, 0xFFFF, 10, -1},
        {RT_TCP_OUT, 0x8000, 991, -32768},
        {RT_UDP_OUT, 0x0001, 992, 1},
        {RT_UDP_VIEW, 0x7FFF, 4000, 32767},
        {RT_TCP_IN, 0x0002, 100, 2},
        {0, 5, 10, 0},
        {6, 5, 10, 0},
        {RT_TCP_IN, 0x0003, -32, 0},  // no payload byte stored: command number 0
    };
    int nSeq = 0;
    const ClockBracket capture = Around([&] {
        for (const auto& m : msgs) Capture(m.nKind, m.nCommand, 7, nSeq++, m.nLength);
    });
    Rec().Stop_Record(nTrain, 0, 0);

    ReadBack rb(m_trainings.OnlyFile(nTrain));
    std::map<int, std::vector<Row>> byKind;
    for (int k = 1; k <= 5; ++k) byKind[k] = rb.rows(MessageSQL(k));
    std::map<int, size_t> next;
    nSeq = 0;
    for (const auto& m : msgs) {
        const int nThisSeq = nSeq++;
        if (m.nKind < 1 || m.nKind > 5) continue;
        const auto& vecRows = byKind[m.nKind];
        const size_t nAt = next[m.nKind]++;
        ASSERT_LT(nAt, vecRows.size()) << "kind " << m.nKind;
        const Row& row = vecRows[nAt];
        const int nDataLen = std::min(m.nLength + 32, 1024);
        std::vector<unsigned char> vecMsg = Message(m.nCommand, 7, nThisSeq, m.nLength);
        vecMsg.resize(1024, 0);
        EXPECT_EQ(row[0].nType, SQLITE_INTEGER);
        EXPECT_TRUE(capture.Holds(row[2].nInt, row[0].nInt))
            << row[2].nInt << " " << row[0].nInt << " " << capture.Text();
        EXPECT_EQ(row[1].nInt, m.nStoredCommand);
        EXPECT_EQ(row[3].nType, SQLITE_BLOB);
        EXPECT_EQ(row[3].strBytes,
                  std::string(reinterpret_cast<const char*>(vecMsg.data()), size_t(nDataLen)));
    }
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(next[k], byKind[k].size()) << "kind " << k;
}

// A negative length is the host's fault. From -32 to -1 the record keeps length + 32 bytes, as
// for any length; below -32 nothing can be kept: the message is dropped without a read, and
// counted in a loss line when the training ends, so that no message is lost without a word.
TEST_F(TrainingTest, NegativeLengthsKeepLengthPlus32BytesOrAreCountedAsDropped) {
    const int nTrain = m_trainings.New();
    Rec().Start_Record(nTrain, kCourse, 0);
    const std::vector<unsigned char> vecMsg = Message(0x2001, 7, 0, 0);  // 32 readable bytes
    const struct {
        int nLength;
        const unsigned char* pData;  // nullptr: a read would crash
        int nStored;                 // -1: not in the file
    } cases[] = {{-5, vecMsg.data(), 27},
                 {-32, vecMsg.data(), 0},
                 {-33, nullptr, -1},
                 {-1000, nullptr, -1},
                 {INT_MIN, nullptr, -1}};
    for (const auto& c : cases) Rec().Record_Data(c.pData, c.nLength, RT_UDP_IN);
    testing::internal::CaptureStderr();
    Rec().Stop_Record(nTrain, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Data_Record: training " + std::to_string(nTrain) +
                  ": 3 messages not written (length below -32), dropped\n");
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    const auto vecRows = rb.rows(MessageSQL(RT_UDP_IN));
    ASSERT_EQ(vecRows.size(), 2u);
    EXPECT_EQ(vecRows[0][3].strBytes,
              std::string(reinterpret_cast<const char*>(vecMsg.data()), 27));
    EXPECT_EQ(vecRows[1][3].strBytes, "");
}

// Add_Record_Data takes a whole record, whose length may be outside what a record holds. The
// writer stores what the record holds: its 1024 bytes for a longer length, none for a negative
// one. Read as given, a longer length read the records behind it (or past the end of the
// storage), a huge one failed the whole batch, and a negative one stored bytes up to the first
// two zeros. The last record is the last of a block, so that a read past it leaves the storage.
TEST_F(TrainingTest, RecordLengthsOutsideTheRecordStoreWhatTheRecordHolds) {
    const int nTrain = m_trainings.New();
    Rec().Start_Record(nTrain, kCourse, 0);
    const struct {
        int nDataLen, nStored;
    } cases[] = {{7, 7},  {1024, 1024}, {1025, 1024},   {2000, 1024},
                 {-1, 0}, {INT_MIN, 0}, {INT_MAX, 1024}};
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    RECORD_DATA rec;
    rec.nRecordType = RT_TCP_IN;
    for (size_t j = 0; j < sizeof rec.byData; ++j)
        rec.byData[j] = static_cast<unsigned char>(j % 251 + 1);
    // Valid records up to the cases, which end at the end of the first block.
    rec.nDataLen = 3;
    for (size_t i = 0; i < CRecordBuffer::kBlockRecords - kCases; ++i) Rec().Add_Record_Data(rec);
    for (const auto& c : cases) {
        rec.nDataLen = c.nDataLen;
        Rec().Add_Record_Data(rec);
    }
    Rec().Stop_Record(nTrain, 0, 0);
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    const auto vecRows = rb.rows(MessageSQL(RT_TCP_IN));
    ASSERT_EQ(vecRows.size(), CRecordBuffer::kBlockRecords);
    for (size_t i = 0; i < kCases; ++i) {
        const Row& row = vecRows[CRecordBuffer::kBlockRecords - kCases + i];
        EXPECT_EQ(row[3].strBytes, std::string(reinterpret_cast<const char*>(rec.byData),
                                               static_cast<size_t>(cases[i].nStored)))
            << "length " << cases[i].nDataLen;
    }
}

// Every date and time in a file against the local clock read around the call that stored it,
// in zones of every kind of offset: the start, the capture stamps, the save thread's switch
// and the stop.
TEST_F(TrainingTest, EveryStoredDateAndTimeIsTheLocalClockInEveryZone) {
    for (const testsupport::FixedZone& zone : testsupport::kZones) {
        testsupport::InZone(zone, [&] {
            testsupport::TestClock clock(1000.0);
            auto pRec = std::make_unique<CqoData_Record>();
            CqoData_RecordProbe probe(*pRec);
            const int nTrain = m_trainings.New();
            const ClockBracket start = Around([&] { pRec->Start_Record(nTrain, kCourse, 0); });
            const ClockBracket capture = Around([&] {
                for (int k = RT_TCP_IN; k <= RT_UDP_VIEW; ++k) {
                    const auto vecMsg = Message(k, 1, k, 8);
                    pRec->Record_Data(vecMsg.data(), 8, k);
                }
            });
            // The save thread switches once the period is over, and stores the time its pass
            // began. Holding the file lock while the bracket opens and the clock moves keeps a
            // pass that began before the bracket from being the one that switches.
            std::unique_lock<std::recursive_mutex> lockIdle(probe.MutexDB());
            const ClockBracket change = Around([&] {
                clock.Set(1061.0);
                lockIdle.unlock();
                while (probe.Index() == 1) std::this_thread::yield();
                std::lock_guard<std::recursive_mutex> lock(probe.MutexDB());
            });
            {
                ReadBack rb(m_trainings.OnlyFile(nTrain));
                const Row row = rb.rows("select 结束日期, 结束时间 from 记录_训练数据")[0];
                EXPECT_TRUE(change.HoldsDate(row[0].nInt)) << zone.szTZ << " " << row[0].nInt;
                EXPECT_TRUE(change.HoldsMs(row[1].nInt)) << zone.szTZ << " " << row[1].nInt;
            }
            const ClockBracket stop = Around([&] { pRec->Stop_Record(nTrain, 0, 0); });
            pRec.reset();

            ReadBack rb(m_trainings.OnlyFile(nTrain));
            const Row row = rb.rows("select * from 记录_训练数据")[0];
            EXPECT_TRUE(start.HoldsDate(row[2].nInt)) << zone.szTZ << " " << row[2].nInt;
            EXPECT_TRUE(start.HoldsMs(row[4].nInt)) << zone.szTZ << " " << row[4].nInt;
            EXPECT_TRUE(stop.HoldsDate(row[3].nInt)) << zone.szTZ << " " << row[3].nInt;
            EXPECT_TRUE(stop.HoldsMs(row[5].nInt)) << zone.szTZ << " " << row[5].nInt;
            for (int k = RT_TCP_IN; k <= RT_UDP_VIEW; ++k) {
                const auto vecRows = rb.rows(MessageSQL(k));
                ASSERT_EQ(vecRows.size(), 1u) << zone.szTZ << " kind " << k;
                EXPECT_TRUE(capture.Holds(vecRows[0][2].nInt, vecRows[0][0].nInt))
                    << zone.szTZ << " kind " << k << ": " << vecRows[0][2].nInt << " "
                    << vecRows[0][0].nInt << " " << capture.Text();
            }
        });
    }
}

TEST_F(TrainingTest, ManyThreadsThroughCountSwitchesLoseNothing) {
    const int nTrain = m_trainings.New();
    Rec().Start_Record(nTrain, kCourse, 0);
    constexpr int kThreads = 8, kPerThread = 9000;  // 72000 records: several count switches
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) Capture(1 + (i + t) % 5, 100 + t, t, i, i % 300);
        });
    }
    for (auto& th : threads) th.join();
    Rec().Stop_Record(nTrain, 0, 0);

    ReadBack rb(m_trainings.OnlyFile(nTrain));
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
    size_t nRows = 0;
    for (int k = 1; k <= 5; ++k) {
        std::vector<int> vecLast(kThreads, -1);
        for (const Row& row : rb.rows(MessageSQL(k))) {
            ++nRows;
            const auto [nTag, nSeq] = TagSeq(row[3].strBytes);
            ASSERT_TRUE(nTag >= 0 && nTag < kThreads && nSeq >= 0 && nSeq < kPerThread);
            EXPECT_FALSE(seen[nTag][nSeq]) << "written twice: " << nTag << "/" << nSeq;
            seen[nTag][nSeq] = true;
            EXPECT_GT(nSeq, vecLast[nTag]) << "out of order in kind " << k;
            vecLast[nTag] = nSeq;
            EXPECT_EQ(row[1].nInt, 100 + nTag);
        }
    }
    EXPECT_EQ(nRows, size_t(kThreads) * kPerThread);
}

TEST_F(TrainingTest, CaptureGoesOnWhileTheDatabaseIsBusy) {
    const int nTrain = m_trainings.New();
    Rec().Start_Record(nTrain, kCourse, 0);
    CqoData_RecordProbe probe(Rec());
    std::promise<void> held, release;
    std::thread writer([&] {
        std::lock_guard<std::recursive_mutex> lock(probe.MutexDB());  // a batch in progress
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    for (int i = 0; i < 1000; ++i) Capture(RT_UDP_IN, 1, 1, i, 64);  // returns: no wait
    EXPECT_EQ(Rec().Get_TempRD_Cnt() + static_cast<int>(Rec().GetSaveRD_Vec()->size()), 1000);
    release.set_value();
    writer.join();
    Rec().Stop_Record(nTrain, 0, 0);
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    EXPECT_EQ(rb.scalar("select count(*) from 记录_UDP输入"), 1000);
}

// Holding the database lock keeps the save thread out while a test drives the batch writer.
class SwitchPolicyTest : public TrainingTest {
  protected:
    void SetUp() override {
        m_pClock = std::make_unique<testsupport::TestClock>(1000.0);
        m_pProbe = std::make_unique<CqoData_RecordProbe>(Rec());
        m_lockDB = std::unique_lock<std::recursive_mutex>(m_pProbe->MutexDB());
    }
    void TearDown() override {
        m_lockDB.unlock();
        m_pProbe.reset();
        TrainingTest::TearDown();
        m_pClock.reset();
    }
    void Fill(int nCount) {
        RECORD_DATA rec;
        rec.nRecordType = RT_TCP_OUT;
        rec.nDataLen = 32;
        for (int i = 0; i < nCount; ++i) {
            rec.nSaveTime = i;
            Rec().Add_Record_Data(rec);
        }
    }
    CqoData_RecordProbe& P() { return *m_pProbe; }

    std::unique_ptr<testsupport::TestClock> m_pClock;
    std::unique_ptr<CqoData_RecordProbe> m_pProbe;
    std::unique_lock<std::recursive_mutex> m_lockDB;
};

TEST_F(SwitchPolicyTest, SwitchesAfterMoreThan60SecondsOnly) {
    EXPECT_EQ(P().LastSwitchTime(), 1000.0);
    m_pClock->Set(1060.0);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 1);
    m_pClock->Set(1060.001);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 2);
    EXPECT_EQ(P().LastSwitchTime(), 1060.001);
}

// Between trainings the batch writer still switches, and each switch updates the end time of
// training -1 on the closed connection: one "end time not stored" line per switch, and none
// for a run that does not switch. This is how the recorder is meant to behave; a change to it
// must show up here.
TEST_F(SwitchPolicyTest, IdleSwitchUpdatesTheEndTimeOfTrainingMinusOneOnTheClosedFile) {
    testing::internal::CaptureStderr();
    Rec().Save_Data();  // no switch due
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (double dNow : {1061.0, 1122.0}) {
        m_pClock->Set(dNow);
        testing::internal::CaptureStderr();
        Rec().Save_Data();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Data_Record: training -1: end time not stored (database not open)\n")
            << dNow;
        EXPECT_EQ(P().TrainNo(), -1);
    }
    EXPECT_EQ(P().Index(), 1);  // switched twice
}

TEST_F(SwitchPolicyTest, SwitchesWithMoreThan30000RecordsWaitingAndNoAppendInProgress) {
    Fill(CqoData_Record::kSwitchCount);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 1);
    Fill(1);
    P().AddDone() = false;  // an append in progress holds the switch back
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 1);
    P().AddDone() = true;
    testing::internal::CaptureStderr();
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 2);
    EXPECT_EQ(Rec().GetSaveRD_Vec()->size(), size_t(CqoData_Record::kSwitchCount) + 1);
    // The next run writes them; with no file open the batch is reported and dropped.
    Rec().Save_Data();
    EXPECT_TRUE(Rec().GetSaveRD_Vec()->empty());
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("database not open"), std::string::npos);
}

TEST_F(SwitchPolicyTest, ClockSetBackFarRestartsThePeriod) {
    m_pClock->Set(1000.0 - 3601.0);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 1);
    EXPECT_EQ(P().LastSwitchTime(), 1000.0 - 3601.0);
    m_pClock->Set(1000.0 - 3601.0 + 60.0);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 1);
    m_pClock->Set(1000.0 - 3601.0 + 60.5);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 2);
}

TEST_F(SwitchPolicyTest, ClockSetBackLittleKeepsTheLastSwitchButCountStillSwitches) {
    m_pClock->Set(1000.0 - 1800.0);
    Rec().Save_Data();
    EXPECT_EQ(P().LastSwitchTime(), 1000.0);
    EXPECT_EQ(P().Index(), 1);
    m_pClock->Set(1059.0);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 1);
    m_pClock->Set(1060.5);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 2);

    m_pClock->Set(1060.5 - 1800.0);
    Fill(CqoData_Record::kSwitchCount + 1);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 1);
}

TEST_F(SwitchPolicyTest, ClockSetForwardSwitchesAtOnce) {
    m_pClock->Set(1000.0 + 86400.0);
    Rec().Save_Data();
    EXPECT_EQ(P().Index(), 2);
}

TEST_F(SwitchPolicyTest, SwitchDuringATrainingMovesItsEndTime) {
    const int nTrain = m_trainings.New();
    StatementClock statements;
    Rec().Start_Record(nTrain, kCourse, 0);
    Fill(10);
    m_pClock->Set(1061.0);
    const ClockBracket run = Around([&] { Rec().Save_Data(); });
    EXPECT_EQ(P().Index(), 2);
    {
        // The end time is read in the run, before the update that stores it.
        ASSERT_EQ(statements.Updates(), 1u);
        const ClockBracket update = statements.LastEndTimeUpdate(run.before);
        ReadBack rb(m_trainings.OnlyFile(nTrain));
        const Row row = rb.rows("select 结束日期, 结束时间, 开始时间 from 记录_训练数据")[0];
        EXPECT_TRUE(update.HoldsDate(row[0].nInt)) << row[0].nInt << " " << update.Text();
        EXPECT_TRUE(update.HoldsMs(row[1].nInt)) << row[1].nInt << " " << update.Text();
        EXPECT_EQ(rb.scalar("select count(*) from 记录_TCP输出"), 0);  // written by the next run
    }
    Rec().Save_Data();
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    EXPECT_EQ(rb.scalar("select count(*) from 记录_TCP输出"), 10);
    m_lockDB.unlock();
    Rec().Stop_Record(nTrain, 0, 0);
    m_lockDB.lock();
}

// The stop stores the end time it reads after its last write: between the end of the stop's
// last commit and the start of its end-time update, which are mostly the same millisecond.
TEST_F(SwitchPolicyTest, StopStoresTheEndTimeReadAfterItsLastWrite) {
    StatementClock statements;
    for (int nRound = 0; nRound < 3; ++nRound) {
        const int nTrain = m_trainings.New();
        Rec().Start_Record(nTrain, kCourse, 0);
        for (int i = 0; i < 20; ++i) Capture(RT_TCP_IN + i % 5, 1, nRound, i, 40);
        const ClockBracket stop = Around([&] { Rec().Stop_Record(nTrain, 0, 0); });
        const ClockBracket update = statements.LastEndTimeUpdate(stop.before);
        ReadBack rb(m_trainings.OnlyFile(nTrain));
        EXPECT_EQ(rb.scalar("select count(*) from 记录_UDP视景"), 4);  // written by the stop
        const Row row = rb.rows("select 结束日期, 结束时间 from 记录_训练数据")[0];
        EXPECT_TRUE(update.HoldsDate(row[0].nInt)) << row[0].nInt << " " << update.Text();
        EXPECT_TRUE(update.HoldsMs(row[1].nInt)) << row[1].nInt << " " << update.Text();
    }
}

TEST_F(SwitchPolicyTest, StopWhenTheTimeSwitchFallsDueStillWritesEverything) {
    const int nTrain = m_trainings.New();
    Rec().Start_Record(nTrain, kCourse, 0);
    for (int i = 0; i < 10; ++i) Capture(RT_TCP_IN, 1, 1, i, 20);
    m_pClock->Set(1100.0);  // the stop's first batch-writer run switches
    Rec().Stop_Record(nTrain, 0, 0);
    EXPECT_EQ(Rec().Get_TempRD_Cnt(), 0);
    EXPECT_TRUE(Rec().GetSaveRD_Vec()->empty());
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    EXPECT_EQ(rb.scalar("select count(*) from 记录_TCP输入"), 10);
}

TEST_F(SwitchPolicyTest, AFailedBatchIsRolledBackAndTheNextBatchIsWritten) {
    const int nTrain = m_trainings.New();
    Rec().Start_Record(nTrain, kCourse, 0);
    const std::string strFile = m_trainings.OnlyFile(nTrain);
    {
        ReadBack other(strFile, SQLITE_OPEN_READWRITE);
        other.exec(
            "CREATE TRIGGER fail_999 BEFORE INSERT ON 记录_TCP输入 WHEN new.命令号 = 999 "
            "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    }
    for (int i = 0; i < 5; ++i) Capture(RT_TCP_IN, 1, 1, i, 20);
    Capture(RT_TCP_IN, 999, 1, 5, 20);
    for (int i = 6; i < 9; ++i) Capture(RT_TCP_IN, 1, 1, i, 20);
    testing::internal::CaptureStderr();
    Rec().Change_CurTempRD_Index();
    Rec().Save_Data();
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("injected failure"), std::string::npos) << strErr;
    EXPECT_EQ(std::count(strErr.begin(), strErr.end(), '\n'), 1) << strErr;
    {
        std::lock_guard<std::recursive_mutex> lockDB(P().MutexDB());
        EXPECT_FALSE(P().DataBase().inTransaction());
    }
    EXPECT_TRUE(Rec().GetSaveRD_Vec()->empty());

    for (int i = 10; i < 13; ++i) Capture(RT_TCP_IN, 2, 1, i, 20);
    Rec().Stop_Record(nTrain, 0, 0);
    ReadBack rb(strFile);
    const auto vecRows = rb.rows(MessageSQL(1));
    ASSERT_EQ(vecRows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(TagSeq(vecRows[i][3].strBytes).second, int(10 + i));
    EXPECT_EQ(rb.scalar("select count(*) from 记录_训练数据"), 1);
}

TEST_F(TrainingTest, FileThatAlreadyHoldsTheTablesStillTakesTheTraining) {
    const int nTrain = m_trainings.New();
    const int nSecond = GetNumTime_Second_2();
    Rec().Open_DataBase(nTrain, kCourse, nSecond);
    Rec().Close_DataBase();
    testing::internal::CaptureStderr();
    Rec().Open_DataBase(nTrain, kCourse, nSecond);
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("already exists"), std::string::npos) << strErr;
    CqoData_RecordProbe probe(Rec());
    {
        std::lock_guard<std::recursive_mutex> lockDB(probe.MutexDB());
        EXPECT_TRUE(probe.DataBase().isOpen());
        EXPECT_FALSE(probe.DataBase().inTransaction());
    }
    Rec().Record_Training_StartTime(nTrain, 500, kCourse);
    probe.TrainNo() = nTrain;
    probe.Recording() = true;
    for (int i = 0; i < 4; ++i) Capture(RT_UDP_VIEW, 9, 2, i, 50);
    Rec().Stop_Record(nTrain, 0, 0);
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    EXPECT_EQ(rb.scalar("select count(*) from 记录_UDP视景"), 4);
    EXPECT_EQ(rb.scalar("select count(*) from sqlite_master"), 6);
}

TEST_F(TrainingTest, StopAndStartAgainGivesTwoFilesEachWithItsOwnMessages) {
    const int nFirst = m_trainings.New(), nSecond = m_trainings.New();
    Rec().Start_Record(nFirst, kCourse, 0);
    for (int i = 0; i < 20; ++i) Capture(RT_TCP_IN, 1, nFirst % 1000, i, 30);
    Rec().Stop_Record(nFirst, 0, 0);
    for (int i = 0; i < 5; ++i) Capture(RT_TCP_IN, 1, 0, i, 30);  // idle: dropped
    Rec().Start_Record(nSecond, kCourse, 0);
    for (int i = 0; i < 30; ++i) Capture(RT_TCP_IN, 1, nSecond % 1000, i, 30);
    Rec().Stop_Record(nSecond, 0, 0);

    for (int nTrain : {nFirst, nSecond}) {
        ReadBack rb(m_trainings.OnlyFile(nTrain));
        const auto vecRows = rb.rows(MessageSQL(1));
        EXPECT_EQ(vecRows.size(), nTrain == nFirst ? 20u : 30u);
        for (const Row& row : vecRows) EXPECT_EQ(TagSeq(row[3].strBytes).first, nTrain % 1000);
        EXPECT_EQ(rb.scalar("select 训练号 from 记录_训练数据"), nTrain);
    }
}

TEST_F(TrainingTest, SameTrainingStartedTwiceInOneSecondGetsTwoFiles) {
    const int nTrain = m_trainings.New();
    for (int nRun = 1; nRun <= 2; ++nRun) {
        Rec().Start_Record(nTrain, kCourse, 0);
        for (int i = 0; i < 3 * nRun; ++i) Capture(RT_TCP_OUT, 1, nRun, i, 16);
        Rec().Stop_Record(nTrain, 0, 0);
    }
    auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
    ASSERT_EQ(vecFiles.size(), 2u);
    std::sort(vecFiles.begin(), vecFiles.end());
    for (size_t i = 0; i < 2; ++i) {
        ReadBack rb(vecFiles[i]);
        const auto vecRows = rb.rows(MessageSQL(RT_TCP_OUT));
        EXPECT_EQ(vecRows.size(), 3 * (i + 1));
        for (const Row& row : vecRows) EXPECT_EQ(TagSeq(row[3].strBytes).first, int(i + 1));
        EXPECT_EQ(rb.scalar("select count(*) from 记录_训练数据"), 1);
    }
}

TEST_F(TrainingTest, StartWhileRecordingEndsTheEarlierTrainingFirst) {
    const int nFirst = m_trainings.New(), nSecond = m_trainings.New();
    Rec().Start_Record(nFirst, kCourse, 0);
    for (int i = 0; i < 7; ++i) Capture(RT_UDP_OUT, 1, 1, i, 30);
    Rec().Start_Record(nSecond, kCourse, 0);
    for (int i = 0; i < 4; ++i) Capture(RT_UDP_OUT, 1, 2, i, 30);
    Rec().Stop_Record(nSecond, 0, 0);

    ReadBack first(m_trainings.OnlyFile(nFirst));
    EXPECT_EQ(
        first.scalar("select count(*) from 记录_UDP输出 where substr(结构体数据,3,1) = x'01'"), 7);
    EXPECT_EQ(first.scalar("select count(*) from 记录_UDP输出"), 7);
    EXPECT_EQ(first.scalar("select 结束时间 >= 开始时间 from 记录_训练数据"), 1);
    ReadBack second(m_trainings.OnlyFile(nSecond));
    EXPECT_EQ(second.scalar("select count(*) from 记录_UDP输出"), 4);
}

TEST_F(TrainingTest, DestroyingTheRecorderDuringATrainingReportsWhatIsDiscarded) {
    const int nTrain = m_trainings.New();
    Rec().Start_Record(nTrain, kCourse, 0);
    CqoData_RecordProbe probe(Rec());
    {
        std::lock_guard<std::recursive_mutex> lock(probe.MutexDB());
        for (int i = 0; i < 5; ++i) Capture(RT_TCP_IN, 1, 1, i, 10);
    }
    testing::internal::CaptureStderr();
    m_pRec.reset();
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("5 buffered records discarded"), std::string::npos) << strErr;
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    EXPECT_EQ(rb.scalar("select count(*) from 记录_TCP输入"), 0);
    EXPECT_EQ(rb.scalar("select count(*) from 记录_训练数据"), 1);
}

TEST_F(TrainingTest, IdentifierListsFillTheirSystemsColumn) {
    const int nTrain = m_trainings.New();
    Rec().Start_Record(nTrain, kCourse, 0);
    std::vector<int> vecLong(300);
    for (int i = 0; i < 300; ++i) vecLong[size_t(i)] = 100000 + i;
    vecLong.front() = INT_MIN;
    vecLong.back() = INT_MAX;
    std::string strLong;
    for (int n : vecLong) strLong += (strLong.empty() ? "" : ",") + std::to_string(n);
    int ids[] = {3, 12, -4};
    int one[] = {5};
    testing::internal::CaptureStderr();
    Rec().Record_Training_SysID(nTrain, ids, 3, ST_XD);
    Rec().Record_Training_SysID(nTrain, one, 1, ST_DD);
    Rec().Record_Training_SysID(nTrain, ids, 2, ST_DD);  // replaces, not merges
    // A count of 0 or below reads no identifier and empties the column.
    for (int nKind : {ST_HD, ST_VIEW}) Rec().Record_Training_SysID(nTrain, one, 1, nKind);
    Rec().Record_Training_SysID(nTrain, nullptr, 0, ST_HD);
    Rec().Record_Training_SysID(nTrain, nullptr, -1, ST_VIEW);
    Rec().Record_Training_SysID(nTrain, nullptr, INT_MIN, ST_VIEW);
    Rec().Record_Training_SysID(nTrain, vecLong.data(), 300, ST_TEACH);
    // Any other system kind runs no statement and reports nothing.
    for (int nKind :
         {0, 99, 101, 109, 111, 119, 121, 499, 501, 599, 601, 700, -100, INT_MIN, INT_MAX}) {
        Rec().Record_Training_SysID(nTrain, one, 1, nKind);
        Rec().Record_Training_SysID(nTrain, nullptr, INT_MIN, nKind);
    }
    Rec().Record_Training_EndTime(-1, 123);  // no such row: nothing changes
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Rec().Stop_Record(nTrain, 0, 0);

    ReadBack rb(m_trainings.OnlyFile(nTrain));
    const Row row = rb.rows(
        "select XDSysID, DDSysID, HDSysID, ViewSysID, TeachSysID, 训练号 "
        "from 记录_训练数据")[0];
    EXPECT_EQ(row[0].strBytes, "3,12,-4");
    EXPECT_EQ(row[1].strBytes, "3,12");
    EXPECT_EQ(row[2].strBytes, "");
    EXPECT_EQ(row[3].strBytes, "");
    EXPECT_EQ(row[4].strBytes, strLong);
    EXPECT_EQ(row[5].nInt, nTrain);
}

// Training and course numbers are the host's and are not checked: negative ones, INT_MIN
// among them, keep their minus sign in the file name and stand unchanged in the row, and the
// training's later updates find that row.
TEST_F(TrainingTest, NegativeAndExtremeTrainingAndCourseNumbersNameTheFileAndKeyTheRow) {
    const int nOwn = testsupport::UniqueTrainNo();  // keeps these files apart from other tests'
    const struct {
        int nTrain, nCourse;
    } cases[] = {{-1, 3},         {nOwn, -3},         {INT_MIN, 3},
                 {nOwn, INT_MIN}, {INT_MIN, INT_MIN}, {INT_MAX, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nTrain) + " " + std::to_string(c.nCourse));
        testsupport::RemoveTrainingFiles(c.nTrain, c.nCourse);
        Rec().Start_Record(c.nTrain, c.nCourse, 0);
        const auto vecMsg = Message(1, 6, 0, 0);
        Rec().Record_Data(vecMsg.data(), 0, RT_UDP_IN);
        int ids[] = {c.nTrain, c.nCourse};
        testing::internal::CaptureStderr();
        Rec().Record_Training_SysID(c.nTrain, ids, 2, ST_XD);
        Rec().Stop_Record(c.nTrain, 0, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        const auto vecFiles = testsupport::TrainingFiles(c.nTrain, c.nCourse);
        ASSERT_EQ(vecFiles.size(), 1u);
        const std::string strName = std::filesystem::path(vecFiles[0]).filename().string();
        const std::string strPrefix =
            std::to_string(c.nTrain) + "-" + std::to_string(c.nCourse) + "-";
        const std::string strSecond =
            strName.substr(strPrefix.size(), strName.size() - strPrefix.size() - 3);
        EXPECT_EQ(strName, strPrefix + std::to_string(std::stoi(strSecond)) + ".db");
        {
            ReadBack rb(vecFiles[0]);
            const auto vecRow = rb.rows("select 训练号, 课程号, XDSysID from 记录_训练数据");
            ASSERT_EQ(vecRow.size(), 1u);
            EXPECT_EQ(vecRow[0][0].nInt, c.nTrain);
            EXPECT_EQ(vecRow[0][1].nInt, c.nCourse);
            EXPECT_EQ(vecRow[0][2].strBytes,
                      std::to_string(c.nTrain) + "," + std::to_string(c.nCourse));
            EXPECT_EQ(rb.scalar("select count(*) from 记录_UDP输入"), 1);
        }
        testsupport::RemoveTrainingFiles(c.nTrain, c.nCourse);
    }
}

TEST_F(TrainingTest, StopWhileIdleTouchesNoFileAndReportsTheEndTimeUpdate) {
    const int nTrain = m_trainings.New();
    testing::internal::CaptureStderr();
    Rec().Stop_Record(nTrain, 0, 0);
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(strErr, "Data_Record: training " + std::to_string(nTrain) +
                          ": end time not stored (database not open)\n");
    EXPECT_TRUE(testsupport::TrainingFiles(nTrain, kCourse).empty());
}

}  // namespace
