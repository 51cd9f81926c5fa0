// Database failures injected under the recorder's own connection, through a VFS that wraps
// SQLite's default one: each fault is met by one batch (or one training-row update) and must
// cost that batch and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "claim_hook.h"
#include "fault_vfs.h"
#include "recorder_probe.h"
#include "test_support.h"
#include "trainings.h"

using testsupport::CountedIn;
using testsupport::FaultVfs;
using testsupport::kTables;
using testsupport::Lines;
using testsupport::Message;
using testsupport::MessageSQL;
using testsupport::ReadBack;
using testsupport::Row;
using testsupport::TagSeq;

namespace {

constexpr int kCourse = 4;
constexpr int kBatch = 200;  // messages per batch, all five kinds in turn

// Batch number -> sequence numbers found, checked to lie in their kind's table.
std::map<int, std::set<int>> BatchesIn(ReadBack& rb) {
    std::map<int, std::set<int>> batches;
    for (int nKind = 1; nKind <= 5; ++nKind) {
        for (const Row& row : rb.rows(MessageSQL(nKind))) {
            const auto [nBatch, nSeq] = TagSeq(row[3].strBytes);
            EXPECT_EQ(1 + nSeq % 5, nKind) << "batch " << nBatch << " message " << nSeq;
            EXPECT_TRUE(batches[nBatch].insert(nSeq).second) << "written twice: " << nSeq;
        }
    }
    return batches;
}

// The recorder's save thread is held off (the test holds the database lock), so each batch
// is written exactly when the test hands it to the batch writer; the clock is the test's, so
// no time switch comes between.
class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_pVfs = &FaultVfs::Install();
        m_pClock = std::make_unique<testsupport::TestClock>(1000.0);
        m_pRec = std::make_unique<CqoData_Record>();
        m_pProbe = std::make_unique<CqoData_RecordProbe>(*m_pRec);
        m_pProbe->Limits().dRetryPauseS = 0.0;  // a kept batch is tried at the next run
        m_pProbe->Limits().dStopWaitS = 0.2;
        // A lock that the fault holds fails its try in 0.2 s rather than SQLite's wait of 5 s:
        // what a failed try costs and how it is counted do not depend on how long it waited.
        m_pProbe->Limits().nBusyTimeoutMs = 200;
        m_lockDB = std::unique_lock<std::recursive_mutex>(m_pProbe->MutexDB());
    }
    void TearDown() override {
        m_pVfs->Disarm();
        if (m_lockDB.owns_lock()) m_lockDB.unlock();
        m_pProbe.reset();
        m_pRec.reset();
        m_pClock.reset();
    }
    void CaptureBatch(int nBatch) {
        for (int i = 0; i < kBatch; ++i) {
            const int nLength = 20 + (i * 37) % 400;
            const auto vecMsg = Message(0x100 + nBatch, nBatch, i, nLength);
            m_pRec->Record_Data(vecMsg.data(), nLength, 1 + i % 5);
        }
    }
    // A run tries a kept batch first; the switch that follows, as the batch writer's (but
    // without its end-time update), hands the batch over only when nothing is kept, and the
    // batch writer's next run writes it.
    void WriteBatch(int nBatch) {
        CaptureBatch(nBatch);
        m_pRec->Save_Data();
        if (m_pRec->GetSaveRD_Vec()->empty()) m_pRec->Change_CurTempRD_Index();
        m_pRec->Save_Data();
    }
    CqoData_RecordProbe& P() { return *m_pProbe; }
    // A training whose first batch is kept behind a lasting lock, with two batches captured
    // behind it: past a bound of 500 waiting records, the oldest 100 of the kept batch go.
    // Standard error is captured from the first batch on. Returns the training's file.
    std::string KeepABatchPastTheBound(int nTrain) {
        P().Limits().nKeepRecords = 500;
        m_pRec->Start_Record(nTrain, kCourse, 0);
        std::string strFile = m_trainings.OnlyFile(nTrain);
        m_pVfs->Arm({FaultVfs::Op::Lock, FaultVfs::File::Db, 1, SQLITE_BUSY, 0,
                     SQLITE_LOCK_RESERVED, true});
        testing::internal::CaptureStderr();
        WriteBatch(0);  // kept
        CaptureBatch(1);
        CaptureBatch(2);
        m_pRec->Save_Data();  // 600 waiting: the oldest 100 of batch 0 go
        return strFile;
    }

    FaultVfs* m_pVfs = nullptr;
    std::unique_ptr<testsupport::TestClock> m_pClock;
    std::unique_ptr<CqoData_Record> m_pRec;
    std::unique_ptr<CqoData_RecordProbe> m_pProbe;
    std::unique_lock<std::recursive_mutex> m_lockDB;
    testsupport::TestTrainings m_trainings{kCourse};
};

// How the fault is met: by a batch, by a batch whose compile has to read the schema from the
// file, or by the end-time update of a buffer switch (with a batch waiting behind it).
enum class Meet { Batch, BatchReadingSchema, Switch };
// Written at once, or kept in memory and written by the next try, or lost.
enum class Outcome { BatchWritten, BatchRetried, BatchLost };

struct FaultCase {
    const char* szWhere;
    FaultVfs::Fault fault;
    Meet meet;
    Outcome outcome;
    const char* szMessage;  // the cause in the first debug line, or nullptr for no line
};

// Table pages of a new training file, in the order the schema creates them.
constexpr int kPageTraining = 2;
constexpr int kPageUDPView = 7;

using Op = FaultVfs::Op;
using File = FaultVfs::File;

// clang-format off
const FaultCase kFaults[] = {
    {"a read while the insert statements compile",
     {Op::Read, File::Db, 1, SQLITE_IOERR_READ},
     Meet::BatchReadingSchema, Outcome::BatchRetried, "disk I/O error"},
    {"the write lock of the batch's transaction, taken by its first insert after begin;",
     {Op::Lock, File::Db, 1, SQLITE_IOERR_LOCK, 0, SQLITE_LOCK_RESERVED},
     Meet::Batch, Outcome::BatchRetried, "disk I/O error"},
    {"that lock busy once: the busy timeout waits it out",
     {Op::Lock, File::Db, 1, SQLITE_BUSY, 0, SQLITE_LOCK_RESERVED},
     Meet::Batch, Outcome::BatchWritten, nullptr},
    // SQLite leaves the transaction open after these two: the batch writer must end it, and
    // the batch waits in memory for the lock.
    {"that lock busy for longer than the busy timeout",
     {Op::Lock, File::Db, 1, SQLITE_BUSY, 0, SQLITE_LOCK_RESERVED, true},
     Meet::Batch, Outcome::BatchRetried, "database is locked"},
    {"the exclusive lock of commit; busy for longer than the busy timeout",
     {Op::Lock, File::Db, 1, SQLITE_BUSY, 0, SQLITE_LOCK_EXCLUSIVE, true},
     Meet::Batch, Outcome::BatchRetried, "database is locked"},
    {"a journal write in the middle of the inserts (the first visual-system row)",
     {Op::Write, File::Journal, 1, SQLITE_IOERR_WRITE, kPageUDPView},
     Meet::Batch, Outcome::BatchRetried, "disk I/O error"},
    {"the journal sync at commit;",
     {Op::Sync, File::Journal, 1, SQLITE_IOERR_FSYNC},
     Meet::Batch, Outcome::BatchRetried, "disk I/O error"},
    {"a database write at commit;, after the journal is safe",
     {Op::Write, File::Db, 3, SQLITE_IOERR_WRITE},
     Meet::Batch, Outcome::BatchRetried, "disk I/O error"},
    {"a full disk at commit;",
     {Op::Write, File::Db, 1, SQLITE_FULL},
     Meet::Batch, Outcome::BatchRetried, "database or disk is full"},
    {"the end-time update at a buffer switch",
     {Op::Write, File::Journal, 1, SQLITE_IOERR_WRITE, kPageTraining},
     Meet::Switch, Outcome::BatchWritten, "disk I/O error"},
    // A fault that cannot pass costs the batch, counted.
    {"a write refused: the file cannot be written",
     {Op::Write, File::Journal, 1, SQLITE_READONLY},
     Meet::Batch, Outcome::BatchLost, "attempt to write a readonly database"},
};
// clang-format on

TEST_F(FaultTest, EachFaultCostsAtMostTheBatchThatMeetsItAndIsCounted) {
    int nInjected = 0;
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.szWhere);
        const int nTrain = m_trainings.New();
        m_pRec->Start_Record(nTrain, kCourse, 0);
        const std::string strFile = m_trainings.OnlyFile(nTrain);
        WriteBatch(0);
        if (c.meet == Meet::BatchReadingSchema) {
            // SQLite reads the schema at a compile only when the connection holds no valid copy,
            // as after a rolled-back schema change.
            // Under the recorder's lock, as every call on its connection.
            std::lock_guard<std::recursive_mutex> lockDB(P().MutexDB());
            P().DataBase().execDML("begin; create table discard_schema (x); rollback;");
        }

        const int nFiredBefore = m_pVfs->Fired();
        m_pVfs->Arm(c.fault);
        testing::internal::CaptureStderr();
        if (c.meet != Meet::Switch) {
            WriteBatch(1);
        } else {
            CaptureBatch(1);
            m_pClock->Set(m_pClock->Now() + 61.0);  // the next run switches
            m_pRec->Save_Data();
            m_pRec->Save_Data();  // writes what the switch handed over
        }
        const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());
        m_pVfs->Disarm();
        if (c.fault.bLasting) {
            ASSERT_GT(m_pVfs->Fired(), nFiredBefore) << "the fault was never met";
        } else {
            ASSERT_EQ(m_pVfs->Fired(), nFiredBefore + 1) << "the fault was never met";
        }
        ++nInjected;
        if (c.meet == Meet::BatchReadingSchema) {
            EXPECT_EQ(m_pVfs->ReservedLocksBeforeFault(), 0) << "met after the compile";
        }
        if (c.fault.nPage == kPageUDPView) {
            EXPECT_GT(m_pVfs->ReservedLocksBeforeFault(), 0) << "met before the inserts";
        }
        const std::string strCount = "training " + std::to_string(nTrain) + ": 200 messages";
        if (c.szMessage == nullptr) {
            EXPECT_TRUE(vecLines.empty()) << vecLines[0];
        } else if (c.outcome == Outcome::BatchWritten) {
            ASSERT_EQ(vecLines.size(), 1u) << testing::PrintToString(vecLines);
            EXPECT_NE(vecLines[0].find(c.szMessage), std::string::npos) << vecLines[0];
        } else {
            const char* szEnd = c.outcome == Outcome::BatchLost ? "dropped" : "kept for retry";
            ASSERT_EQ(vecLines.size(), 1u) << testing::PrintToString(vecLines);
            EXPECT_EQ(vecLines[0],
                      "Data_Record: " + strCount + " not written (" + c.szMessage + "), " + szEnd);
        }
        {
            std::lock_guard<std::recursive_mutex> lockDB(P().MutexDB());
            EXPECT_FALSE(P().DataBase().inTransaction());
        }
        EXPECT_EQ(m_pRec->GetSaveRD_Vec()->empty(), c.outcome != Outcome::BatchRetried);
        EXPECT_EQ(P().FailedTries(), c.outcome == Outcome::BatchRetried ? 1 : 0);

        testing::internal::CaptureStderr();
        WriteBatch(2);
        m_pRec->Stop_Record(nTrain, 0, 0);
        const std::vector<std::string> vecAfter = Lines(testing::internal::GetCapturedStderr());
        if (c.outcome == Outcome::BatchRetried) {
            ASSERT_EQ(vecAfter.size(), 1u) << testing::PrintToString(vecAfter);
            EXPECT_EQ(vecAfter[0], "Data_Record: " + strCount + " written after 1 retry");
        } else {
            EXPECT_TRUE(vecAfter.empty()) << testing::PrintToString(vecAfter);
        }

        ReadBack rb(strFile);
        EXPECT_EQ(rb.text("pragma integrity_check"), "ok");
        auto batches = BatchesIn(rb);
        EXPECT_EQ(batches[0].size(), size_t(kBatch));
        EXPECT_EQ(batches[1].size(), c.outcome == Outcome::BatchLost ? 0u : size_t(kBatch))
            << "rolled back whole or kept whole";
        EXPECT_EQ(batches[2].size(), size_t(kBatch)) << "the batch after the fault";
        const auto vecRow = rb.rows("select 训练号, 课程号 from 记录_训练数据");
        ASSERT_EQ(vecRow.size(), 1u);
        EXPECT_EQ(vecRow[0][0].nInt, nTrain);
        EXPECT_EQ(vecRow[0][1].nInt, kCourse);
    }
    std::cout << "faults injected and survived: " << nInjected << "\n";
}

// A training file that cannot be opened, or whose tables cannot be made for a fault that does
// not pass, is removed: nothing is left that would hold its name, the reason is in the log,
// every message of that training is counted with it, and the next training gets its tables and
// its records. A fault that can pass (a lock, a failed write or sync) costs nothing: the file
// stays the training's, and its tables and row are made with the first batch.
TEST_F(FaultTest, FailedOpenLeavesNoFileAndLosesItsTrainingOnly) {
    const int nTrain = m_trainings.New();
    const struct {
        const char* szWhere;
        FaultVfs::Fault fault;
        const char* szMessage;
        bool bPasses;
    } openFaults[] = {
        {"the database file cannot be opened",
         {Op::Open, File::Db, 1, SQLITE_CANTOPEN},
         "unable to open database file",
         false},
        {"the journal cannot be made",
         {Op::Open, File::Journal, 1, SQLITE_CANTOPEN},
         "unable to open database file",
         false},
        {"a database write at commit;",
         {Op::Write, File::Db, 1, SQLITE_IOERR_WRITE},
         "disk I/O error",
         true},
        {"the journal sync at commit;",
         {Op::Sync, File::Journal, 1, SQLITE_IOERR_FSYNC},
         "disk I/O error",
         true},
        {"the write lock of the first table",
         {Op::Lock, File::Db, 1, SQLITE_IOERR_LOCK, 0, SQLITE_LOCK_RESERVED},
         "disk I/O error",
         true},
        {"that lock busy for longer than the busy timeout",
         {Op::Lock, File::Db, 1, SQLITE_BUSY, 0, SQLITE_LOCK_RESERVED, true},
         "database is locked",
         true},
    };
    const std::string strFolder = testsupport::RecordFolder();
    const auto EndsWith = [](const std::string& str, const std::string& strEnd) {
        return str.size() > strEnd.size() &&
               str.compare(str.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
    };
    for (const auto& c : openFaults) {
        SCOPED_TRACE(c.szWhere);
        const int nBad = m_trainings.New();
        const int nFiredBefore = m_pVfs->Fired();
        m_pVfs->Arm(c.fault);
        testing::internal::CaptureStderr();
        m_pRec->Start_Record(nBad, kCourse, 0);
        m_pVfs->Disarm();
        WriteBatch(1);
        m_pRec->Stop_Record(nBad, 0, 0);
        const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());
        ASSERT_GT(m_pVfs->Fired(), nFiredBefore);
        const std::string strPrefix = "Data_Record: training " + std::to_string(nBad) + ": ";
        const std::string strFileStart = strPrefix + "file " + strFolder + std::to_string(nBad);
        ASSERT_FALSE(vecLines.empty());
        EXPECT_EQ(vecLines[0].rfind(strFileStart, 0), 0u) << vecLines[0];
        if (c.bPasses) {
            // The file's line alone: the batch and the end time find the tables made.
            ASSERT_EQ(vecLines.size(), 1u) << testing::PrintToString(vecLines);
            EXPECT_TRUE(EndsWith(vecLines[0], std::string(".db: tables not made yet (") +
                                                  c.szMessage +
                                                  "), its messages kept until they are"))
                << vecLines[0];
            ReadBack rb(m_trainings.OnlyFile(nBad));
            EXPECT_EQ(rb.text("pragma integrity_check"), "ok");
            EXPECT_EQ(rb.scalar("select count(*) from sqlite_master"), 6);
            EXPECT_EQ(BatchesIn(rb)[1].size(), size_t(kBatch));
            EXPECT_EQ(rb.scalar("select 训练号 from 记录_训练数据"), nBad);
            EXPECT_EQ(rb.scalar("select 结束时间 >= 开始时间 from 记录_训练数据"), 1);
            continue;
        }
        // The file's line (with the database's cause), the batch's count, the end time on no
        // file: no training row is tried anywhere, and every line is the recorder's own.
        ASSERT_EQ(vecLines.size(), 3u) << testing::PrintToString(vecLines);
        EXPECT_TRUE(
            EndsWith(vecLines[0], std::string(".db not made (") + c.szMessage + "), removed"))
            << vecLines[0];
        EXPECT_EQ(vecLines[1],
                  strPrefix + "200 messages not written (" + c.szMessage + "), dropped");
        EXPECT_EQ(vecLines[2], strPrefix + "end time not stored (database not open)");
        for (const auto& entry : std::filesystem::directory_iterator(strFolder)) {
            EXPECT_NE(entry.path().filename().string().rfind(std::to_string(nBad) + "-", 0), 0u)
                << "left behind: " << entry.path();
        }
    }

    m_pRec->Start_Record(nTrain, kCourse, 0);
    WriteBatch(2);
    m_pRec->Stop_Record(nTrain, 0, 0);
    ReadBack rb(m_trainings.OnlyFile(nTrain));
    EXPECT_EQ(rb.text("pragma integrity_check"), "ok");
    EXPECT_EQ(rb.scalar("select count(*) from sqlite_master"), 6);
    EXPECT_EQ(BatchesIn(rb)[2].size(), size_t(kBatch));
    EXPECT_EQ(rb.scalar("select 训练号 from 记录_训练数据"), nTrain);
}

// While a batch waits for the file, it and the receiving buffer hold a bounded number of
// records: past the bound the oldest go first, and each loss is counted in a line.
TEST_F(FaultTest, RecordsWaitingPastTheBoundDropTheOldestAndCountThem) {
    const int nTrain = m_trainings.New();
    const std::string strFile = KeepABatchPastTheBound(nTrain);
    EXPECT_EQ(P().FailedTries(), 2);
    CaptureBatch(3);
    m_pRec->Save_Data();  // 700: the rest of batch 0 goes
    EXPECT_EQ(P().FailedTries(), 0);
    ASSERT_TRUE(m_pRec->GetSaveRD_Vec()->empty());
    m_pRec->Change_CurTempRD_Index();
    m_pRec->Save_Data();  // batches 1 to 3 kept
    m_pVfs->Disarm();
    m_pRec->Save_Data();  // 600 waiting: the oldest 100 go, the rest is written
    m_pRec->Stop_Record(nTrain, 0, 0);
    const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());

    const std::string strPrefix = "Data_Record: training " + std::to_string(nTrain) + ": ";
    const std::vector<std::string> vecExpected = {
        strPrefix + "200 messages not written (database is locked), kept for retry",
        strPrefix + "200 messages not written (database is locked), dropped",
        strPrefix + "600 messages not written (database is locked), kept for retry",
        strPrefix + "100 messages not written (database is locked), dropped",
        strPrefix + "500 messages written after 1 retry",
    };
    EXPECT_EQ(vecLines, vecExpected);
    ReadBack rb(strFile);
    auto batches = BatchesIn(rb);
    EXPECT_TRUE(batches[0].empty());
    ASSERT_EQ(batches[1].size(), 100u);
    EXPECT_EQ(*batches[1].begin(), 100) << "the oldest are dropped";
    EXPECT_EQ(batches[2].size(), size_t(kBatch));
    EXPECT_EQ(batches[3].size(), size_t(kBatch));
    EXPECT_EQ(CountedIn(vecLines, nTrain, "), dropped"), 4u * kBatch - 500u);
}

// A stop whose time runs out while a batch is kept, after the bound has dropped the oldest
// records of that batch: the dropped ones are counted with the rest, so that every message
// of the training is in a loss line.
TEST_F(FaultTest, StopOutOfTimeAfterTheBoundDroppedCountsEveryMessage) {
    P().Limits().dStopWaitS = 0.2;
    const int nTrain = m_trainings.New();
    const std::string strFile = KeepABatchPastTheBound(nTrain);
    m_pRec->Stop_Record(nTrain, 0, 0);
    m_pVfs->Disarm();
    const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());

    const std::string strPrefix = "Data_Record: training " + std::to_string(nTrain) + ": ";
    const std::vector<std::string> vecExpected = {
        strPrefix + "200 messages not written (database is locked), kept for retry",
        strPrefix + "600 messages not written (database is locked), dropped",
        strPrefix + "end time not stored (database is locked)",
    };
    EXPECT_EQ(vecLines, vecExpected);
    EXPECT_EQ(CountedIn(vecLines, nTrain, "), dropped"), 3u * kBatch);
    ReadBack rb(strFile);
    EXPECT_TRUE(BatchesIn(rb).empty());
}

// The name of a claimed file whose tables cannot be made goes back only when the file is
// still the empty one the recorder made and nobody else holds it: not when another file has
// taken the name since, a link stands there, someone wrote into it or reads it.
TEST_F(FaultTest, AClaimedNameGoesBackOnlyWhileTheRecorderHoldsItsOwnEmptyFile) {
    const std::string strAside = testsupport::RecordFolder() + "aside-" + std::to_string(getpid()) +
                                 "-" + std::to_string(kCourse);
    const std::string kTheirs = "someone else's bytes";
    const auto WriteTheirs = [&](const std::string& strPath) {
        std::ofstream(strPath, std::ios::binary | std::ios::trunc) << kTheirs;
    };
    const auto ReadAll = [](const std::string& strPath) {
        std::ifstream in(strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::unique_ptr<ReadBack> pReader;
    const std::string kNoFile = "unable to open database file";
    const struct {
        const char* szWhat;
        std::function<void(const std::string&)> fnOther;  // on the claimed file, at its open
        std::string strCause;
        bool bRemoved;
    } cases[] = {
        {"nobody else", [](const std::string&) {}, kNoFile, true},
        {"another empty file renamed onto the name",
         [&](const std::string& strFile) {
             std::ofstream(strAside, std::ios::binary | std::ios::trunc);
             std::filesystem::rename(strAside, strFile);
         },
         kNoFile, false},
        {"the claimed file moved aside, a link to it at its name",
         [&](const std::string& strFile) {
             std::filesystem::rename(strFile, strAside);
             std::filesystem::create_symlink(strAside, strFile);
         },
         kNoFile, false},
        {"someone wrote into it", [&](const std::string& strFile) { WriteTheirs(strFile); },
         "file is not a database", false},
        {"a reader holding it",
         [&](const std::string& strFile) {
             pReader = std::make_unique<ReadBack>(strFile);
             pReader->exec("begin; select count(*) from sqlite_master;");
         },
         kNoFile, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const int nBad = m_trainings.New();
        const std::string strPrefix = std::to_string(nBad) + "-" + std::to_string(kCourse) + "-";
        testing::internal::CaptureStderr();
        {
            testsupport::ClaimHook other(strPrefix, c.fnOther);
            // The journal cannot be made: a fault that does not pass.
            m_pVfs->Arm({Op::Open, File::Journal, 1, SQLITE_CANTOPEN});
            m_pRec->Start_Record(nBad, kCourse, 0);
            m_pVfs->Disarm();
        }
        m_pRec->Stop_Record(nBad, 0, 0);
        const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());
        const std::string strClaimed = testsupport::ClaimHook::File();
        ASSERT_FALSE(strClaimed.empty());
        ASSERT_FALSE(vecLines.empty());
        EXPECT_EQ(vecLines[0], "Data_Record: training " + std::to_string(nBad) + ": file " +
                                   strClaimed + " not made (" + c.strCause + "), " +
                                   (c.bRemoved ? "removed" : "left as it is"));
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(strClaimed)),
                  !c.bRemoved);
        if (c.strCause != kNoFile) {
            EXPECT_EQ(ReadAll(strClaimed), kTheirs);
        }
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(strClaimed))) {
            EXPECT_TRUE(std::filesystem::exists(strAside)) << "the link's target";
        }
        std::filesystem::remove(strAside);
        pReader.reset();
    }
}

// Destroying the recorder while a batch waits for the file discards what waits, counted,
// and leaves nothing for a last run of the save thread.
TEST_F(FaultTest, DestructionWhileABatchWaitsCountsWhatItDiscards) {
    P().Limits().nKeepRecords = 300;
    const int nTrain = m_trainings.New();
    m_pRec->Start_Record(nTrain, kCourse, 0);
    m_pVfs->Arm({Op::Lock, File::Db, 1, SQLITE_BUSY, 0, SQLITE_LOCK_RESERVED, true});
    testing::internal::CaptureStderr();
    WriteBatch(0);  // kept
    CaptureBatch(1);
    m_pRec->Save_Data();  // 400 waiting: the oldest 100 go
    ASSERT_EQ(P().FailedTries(), 2);
    m_lockDB.unlock();  // the save thread's tries meanwhile fail and drop nothing more
    m_pProbe.reset();
    m_pRec.reset();
    m_pVfs->Disarm();
    const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());
    const std::string strPrefix = "Data_Record: training " + std::to_string(nTrain) + ": ";
    ASSERT_EQ(vecLines.size(), 3u) << testing::PrintToString(vecLines);
    EXPECT_EQ(vecLines[1], strPrefix + "100 messages not written (database is locked), dropped");
    EXPECT_NE(vecLines[2].find(", 300 buffered records discarded"), std::string::npos)
        << vecLines[2];
}

// The stop tries a file that stays locked for its wait and then counts what it could not
// write; a fault that passes during the wait costs nothing.
TEST_F(FaultTest, StopWaitsForTheFileForABoundedTimeThenCounts) {
    const struct {
        const char* szWhere;
        FaultVfs::Fault fault;
        const char* szCause;
        bool bPasses;
    } cases[] = {
        {"the lock of commit; stays",
         {Op::Lock, File::Db, 1, SQLITE_BUSY, 0, SQLITE_LOCK_EXCLUSIVE, true},
         "database is locked",
         false},
        // Met once by each try (a lock is tried many times within one), so the fault can be
        // seen to pass between two tries.
        {"the journal sync fails, then passes during the wait",
         {Op::Sync, File::Journal, 1, SQLITE_IOERR_FSYNC, 0, 0, true},
         "disk I/O error",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhere);
        P().Limits().dStopWaitS = c.bPasses ? 30.0 : 0.2;
        const int nTrain = m_trainings.New();
        m_pRec->Start_Record(nTrain, kCourse, 0);
        const std::string strFile = m_trainings.OnlyFile(nTrain);
        WriteBatch(0);
        CaptureBatch(1);
        const int nFiredBefore = m_pVfs->Fired();
        m_pVfs->Arm(c.fault);
        testing::internal::CaptureStderr();
        std::thread release;
        if (c.bPasses) {
            release = std::thread([this, nFiredBefore] {
                // Once the stop has tried twice.
                while (m_pVfs->Fired() < nFiredBefore + 2) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                m_pVfs->Disarm();
            });
        }
        m_pRec->Stop_Record(nTrain, 0, 0);
        if (release.joinable()) release.join();
        m_pVfs->Disarm();
        const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());
        EXPECT_GE(m_pVfs->Fired(), nFiredBefore + 2) << "tried once only";

        ASSERT_GE(vecLines.size(), 2u) << testing::PrintToString(vecLines);
        const std::string strPrefix = "Data_Record: training " + std::to_string(nTrain) + ": ";
        const std::string strLost = strPrefix + "200 messages not written (" + c.szCause + "), ";
        EXPECT_EQ(vecLines[0], strLost + "kept for retry");
        ReadBack rb(strFile);
        auto batches = BatchesIn(rb);
        EXPECT_EQ(batches[0].size(), size_t(kBatch));
        if (c.bPasses) {
            EXPECT_EQ(vecLines[1].rfind(strPrefix + "200 messages written after ", 0), 0u)
                << vecLines[1];
            EXPECT_EQ(vecLines.size(), 2u) << testing::PrintToString(vecLines);
            EXPECT_EQ(batches[1].size(), size_t(kBatch));
        } else {
            EXPECT_EQ(vecLines[1], strLost + "dropped");
            EXPECT_TRUE(batches[1].empty());
            EXPECT_EQ(rb.scalar("select count(*) from 记录_训练数据"), 1);
        }
    }
}

// A file deleted while its training records: what reached it before is kept under its other
// name, and every later message is counted as lost, with the reason.
TEST_F(FaultTest, FileDeletedDuringATrainingCountsWhatItLoses) {
    const int nTrain = m_trainings.New();
    m_pRec->Start_Record(nTrain, kCourse, 0);
    const std::string strFile = m_trainings.OnlyFile(nTrain);
    WriteBatch(0);
    const std::string strKept = testsupport::RecordFolder() + std::to_string(nTrain) + "-" +
                                std::to_string(kCourse) + "-kept.db";
    ASSERT_EQ(link(strFile.c_str(), strKept.c_str()), 0);
    ASSERT_EQ(unlink(strFile.c_str()), 0);
    testing::internal::CaptureStderr();
    WriteBatch(1);
    WriteBatch(2);
    m_pRec->Stop_Record(nTrain, 0, 0);
    const std::vector<std::string> vecLines = Lines(testing::internal::GetCapturedStderr());

    ReadBack rb(strKept);
    auto batches = BatchesIn(rb);
    size_t nInFile = 0;
    for (const auto& batch : batches) nInFile += batch.second.size();
    EXPECT_EQ(batches[0].size(), size_t(kBatch));
    EXPECT_EQ(CountedIn(vecLines, nTrain, "), dropped"), 3u * kBatch - nInFile)
        << testing::PrintToString(vecLines);
    EXPECT_EQ(CountedIn(vecLines, nTrain, "(attempt to write a readonly database), dropped"),
              2u * kBatch)
        << testing::PrintToString(vecLines);
}

}  // namespace
