// The recorder with its save thread at work, under hard conditions: a reader that holds the
// file past the busy timeout, a restart whose next file names are taken, another writer in a
// new file before its tables, buffers grown large.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "child_process.h"
#include "claim_hook.h"
#include "record_tables.h"
#include "recorder_probe.h"
#include "test_support.h"
#include "trainings.h"

using testsupport::Message;
using testsupport::MessageSQL;
using testsupport::ReadBack;
using testsupport::Row;
using testsupport::TagSeq;

namespace {

constexpr int kCourse = 8;

class RecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override { m_pRec = std::make_unique<CqoData_Record>(); }
    void TearDown() override { m_pRec.reset(); }
    void Capture(int nFrom, int nTo) {
        for (int i = nFrom; i < nTo; ++i) {
            const auto vecMsg = Message(0x42, 1, i, 40);
            m_pRec->Record_Data(vecMsg.data(), 40, RT_UDP_IN);
        }
    }
    CqoData_RecordProbe P() { return CqoData_RecordProbe(*m_pRec); }
    // Sequence numbers in the file, in the order of their rows.
    static std::vector<int> SeqsIn(const std::string& strFile) {
        ReadBack rb(strFile);
        std::vector<int> vec;
        for (const Row& row : rb.rows(MessageSQL(RT_UDP_IN)))
            vec.push_back(TagSeq(row[3].strBytes).second);
        return vec;
    }
    static std::vector<int> Range(int nFrom, int nTo) {
        std::vector<int> vec;
        for (int i = nFrom; i < nTo; ++i) vec.push_back(i);
        return vec;
    }

    std::unique_ptr<CqoData_Record> m_pRec;
    testsupport::TestTrainings m_trainings{kCourse};
};

// Another connection reads the live file in a transaction that it keeps open for many busy
// timeouts, as a user's sqlite3 shell or a backup does. The batch that meets it waits in
// memory and is written once the reader lets go, before the messages captured meanwhile.
TEST_F(RecoveryTest, ReaderHoldingTheFilePastTheBusyTimeoutThenLettingGoLosesNothing) {
    testsupport::TestClock clock(1000.0);
    P().Limits().nBusyTimeoutMs = 50;
    P().Limits().dRetryPauseS = 0.02;
    // The recorder was made on the real clock: until its save thread has seen the test clock
    // go back (and restarted the period there), the move to 1100 below would only restart it.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::recursive_mutex> lock(P().MutexDB());
        if (P().LastSwitchTime() == 1000.0) break;
    }
    const int nTrain = m_trainings.New();
    m_pRec->Start_Record(nTrain, kCourse, 0);
    const std::string strFile = m_trainings.OnlyFile(nTrain);
    Capture(0, 300);

    testing::internal::CaptureStderr();
    {
        ReadBack reader(strFile);
        reader.exec("begin; select count(*) from 记录_UDP输入;");  // holds its read lock
        clock.Set(1100.0);  // the save thread switches and tries the batch
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int nTries = 0; nTries < 5 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::recursive_mutex> lock(P().MutexDB());
            nTries = P().FailedTries();
        }
        Capture(300, 500);  // capture goes on
        reader.exec("commit;");
    }
    m_pRec->Stop_Record(nTrain, 0, 0);
    const auto vecLines = testsupport::Lines(testing::internal::GetCapturedStderr());

    EXPECT_EQ(SeqsIn(strFile), Range(0, 500));
    const std::string strPrefix = "Data_Record: training " + std::to_string(nTrain) + ": ";
    std::vector<std::string> vecLosses;
    for (const std::string& strLine : vecLines) {
        // The end-time update of the switch meets the lock too; the stop's own one does not.
        if (strLine != strPrefix + "end time not stored (database is locked)") {
            vecLosses.push_back(strLine);
        }
    }
    ASSERT_EQ(vecLosses.size(), 2u) << testing::PrintToString(vecLines);
    EXPECT_EQ(vecLosses[0],
              strPrefix + "300 messages not written (database is locked), kept for retry");
    EXPECT_EQ(vecLosses[1].rfind(strPrefix + "300 messages written after ", 0), 0u) << vecLosses[1];
    ReadBack rb(strFile);
    EXPECT_EQ(rb.scalar("select 结束时间 >= 开始时间 from 记录_训练数据"), 1);
}

// Files with the next names exist already (a folder copied back, a clock set back): the
// training takes the first free second count at once, ahead of the clock, and a restart
// while recording does the same; every message lands in its training's file.
TEST_F(RecoveryTest, RestartWithTheNextNamesTakenReturnsAtOnceAndLosesNothing) {
    const int nTrain = m_trainings.New();
    const int nNow = GetNumTime_Second_2();
    constexpr int kTaken = 10;
    const std::string strFolder = testsupport::RecordFolder();
    std::filesystem::create_directories(strFolder);
    for (int i = 0; i < kTaken; ++i) {
        const std::string strName =
            strFolder + CqoData_Record::Training_File_Name(nTrain, kCourse, nNow + i);
        std::FILE* pFile = std::fopen(strName.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fclose(pFile);
    }
    m_pRec->Start_Record(nTrain, kCourse, 0);
    Capture(0, 50);
    m_pRec->Start_Record(nTrain, kCourse, 0);  // a restart while recording
    const int nAfter = GetNumTime_Second_2();
    Capture(50, 120);
    m_pRec->Stop_Record(nTrain, 0, 0);

    std::map<int, std::string> files;  // second count -> file
    for (const std::string& strFile : testsupport::TrainingFiles(nTrain, kCourse)) {
        const std::string strName = std::filesystem::path(strFile).stem().string();
        files[std::stoi(strName.substr(strName.rfind('-') + 1))] = strFile;
    }
    ASSERT_EQ(files.size(), size_t(kTaken + 2));
    auto it = files.begin();
    for (int i = 0; i < kTaken; ++i, ++it) {
        EXPECT_EQ(it->first, nNow + i);
        EXPECT_EQ(std::filesystem::file_size(it->second), 0u) << "a taken file was opened";
    }
    const int nFirst = it->first;
    EXPECT_EQ(SeqsIn(it->second), Range(0, 50));
    ++it;
    EXPECT_EQ(it->first, nFirst + 1);
    EXPECT_EQ(SeqsIn(it->second), Range(50, 120));
    EXPECT_LE(nFirst, nAfter + kTaken) << "not the first free name";
    EXPECT_LT(nAfter, nFirst + 1) << "the starts waited for the clock";
}

// Another program that opens a new training file of the given name prefix in the moment
// between the recorder's claim and its tables, as a writer that does not claim names does (an
// older recorder in another application, a direct Open_DataBase) or a reader: it runs its
// statements there and, when told to hold, keeps its connection, with whatever transaction
// they leave open, until the test lets go. Armed for one file.
class OtherInTheClaimedFile {
  public:
    // The other writer's training table and row.
    static constexpr int kItsStart = 111;
    static std::string ItsTablesSQL() {
        return std::string(record_tables::kCreateSQL[0]) +
               "; insert into 记录_训练数据 (训练号, 开始时间) values (-7, " +
               std::to_string(kItsStart) + ");";
    }

    OtherInTheClaimedFile(const std::string& strPrefix, const std::string& strSQL, bool bHold)
        : m_hook(strPrefix, [strSQL, bHold](const std::string& strFile) {
              try {
                  auto pOther = std::make_unique<ReadBack>(strFile, SQLITE_OPEN_READWRITE);
                  pOther->exec(strSQL);
                  s_bGotIn = true;
                  if (bHold) s_pHeld = std::move(pOther);
              } catch (const std::exception&) {
                  // The test sees that the other never got in.
              }
          }) {
        s_bGotIn = false;
    }
    ~OtherInTheClaimedFile() { s_pHeld.reset(); }
    // The file it got into; empty when it never did.
    static std::string File() { return s_bGotIn ? testsupport::ClaimHook::File() : ""; }
    // Ends what it holds with strSQL ("commit;", "rollback;") and closes.
    static void LetGo(const std::string& strSQL) {
        if (s_pHeld) s_pHeld->exec(strSQL);
        s_pHeld.reset();
    }

  private:
    testsupport::ClaimHook m_hook;
    static inline bool s_bGotIn = false;
    static inline std::unique_ptr<ReadBack> s_pHeld;
};

// The recorder's tables fail on the other writer's: that file, row and all, is left to it,
// and the training takes the next second, where it records as ever.
TEST_F(RecoveryTest, AnotherWriterInTheClaimedFileKeepsItAndTheTrainingTakesTheNextSecond) {
    const int nTrain = m_trainings.New();
    const std::string strPrefix = std::to_string(nTrain) + "-" + std::to_string(kCourse) + "-";
    testing::internal::CaptureStderr();
    {
        OtherInTheClaimedFile writer(strPrefix, OtherInTheClaimedFile::ItsTablesSQL(), false);
        m_pRec->Start_Record(nTrain, kCourse, 0);
    }
    Capture(0, 30);
    m_pRec->Stop_Record(nTrain, 0, 0);
    const std::vector<std::string> vecLines =
        testsupport::Lines(testing::internal::GetCapturedStderr());
    const std::string strOther = OtherInTheClaimedFile::File();
    ASSERT_FALSE(strOther.empty()) << "the other writer never got in";

    const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
    ASSERT_EQ(vecFiles.size(), 2u);
    const auto SecondOf = [&](const std::string& strFile) {
        return std::stoi(
            std::filesystem::path(strFile).filename().string().substr(strPrefix.size()));
    };
    const std::string strOwn =
        SecondOf(vecFiles[0]) == SecondOf(strOther) ? vecFiles[1] : vecFiles[0];
    EXPECT_EQ(SecondOf(strOwn), SecondOf(strOther) + 1);
    {
        ReadBack other(strOther);
        EXPECT_EQ(other.scalar("select count(*) from sqlite_master"), 1);
        const auto vecRows = other.rows("select 训练号, 开始时间 from 记录_训练数据");
        ASSERT_EQ(vecRows.size(), 1u) << "the other writer's row";
        EXPECT_EQ(vecRows[0][0].nInt, -7);
        EXPECT_EQ(vecRows[0][1].nInt, OtherInTheClaimedFile::kItsStart);
    }
    ReadBack own(strOwn);
    EXPECT_EQ(own.scalar("select count(*) from sqlite_master"), 6);
    EXPECT_EQ(own.scalar("select count(*) from 记录_训练数据"), 1);
    EXPECT_EQ(own.scalar("select 训练号 from 记录_训练数据"), nTrain);
    EXPECT_EQ(SeqsIn(strOwn), Range(0, 30));

    ASSERT_EQ(vecLines.size(), 1u) << testing::PrintToString(vecLines);
    EXPECT_EQ(vecLines[0], "Data_Record: training " + std::to_string(nTrain) + ": file " +
                               testsupport::RecordFolder() +
                               std::filesystem::path(strOther).filename().string() +
                               " was opened by another writer; taking the next second");
}

// Another program holds the claimed file past the busy timeout at the training's start: a
// writer in a transaction that makes its own tables, or a reader. That is a fault that passes:
// the training's messages wait in memory, and what the other leaves is the file's once it lets
// go: the writer's tables and row, untouched, the training then taking the next second; or
// the recorder's tables. Held past the stop, the messages are dropped and counted, and the
// file, which the other still holds, is left to it.
TEST_F(RecoveryTest, AnotherProgramHoldingTheClaimedFileLosesNothingOfItsOwnOrOfTheTraining) {
    P().Limits().nBusyTimeoutMs = 50;
    P().Limits().dRetryPauseS = 0.0;
    P().Limits().dStopWaitS = 0.2;
    const std::string strWriter = "begin immediate; " + OtherInTheClaimedFile::ItsTablesSQL();
    const std::string strReader = "begin; select count(*) from sqlite_master;";
    const struct {
        const char* szWhat;
        std::string strSQL;
        const char* szLetGo;  // before the stop; nullptr: after it
        bool bItsTables;      // the file keeps the other's tables
    } cases[] = {
        {"a writer that commits its tables", strWriter, "commit;", true},
        {"a writer that rolls them back", strWriter, "rollback;", false},
        {"a reader", strReader, "commit;", false},
        {"a writer holding past the stop", strWriter, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const int nTrain = m_trainings.New();
        const std::string strPrefix = std::to_string(nTrain) + "-" + std::to_string(kCourse) + "-";
        const std::string strLine = "Data_Record: training " + std::to_string(nTrain) + ": ";
        testing::internal::CaptureStderr();
        OtherInTheClaimedFile other(strPrefix, c.strSQL, true);
        m_pRec->Start_Record(nTrain, kCourse, 0);
        const std::string strClaimed = OtherInTheClaimedFile::File();
        ASSERT_FALSE(strClaimed.empty()) << "the other never got in";
        Capture(0, 30);
        if (c.szLetGo != nullptr) OtherInTheClaimedFile::LetGo(c.szLetGo);
        m_pRec->Stop_Record(nTrain, 0, 0);
        if (c.szLetGo == nullptr) OtherInTheClaimedFile::LetGo("commit;");
        const auto vecLines = testsupport::Lines(testing::internal::GetCapturedStderr());

        std::vector<std::string> vecWant = {strLine + "file " + strClaimed +
                                            ": tables not made yet (database is locked), its "
                                            "messages kept until they are"};
        if (c.bItsTables) {
            ReadBack rb(strClaimed);
            EXPECT_EQ(rb.scalar("select count(*) from sqlite_master"), 1);
            EXPECT_EQ(rb.scalar("select 开始时间 from 记录_训练数据 where 训练号 = -7"),
                      OtherInTheClaimedFile::kItsStart);
        }
        const auto vecFiles = testsupport::TrainingFiles(nTrain, kCourse);
        if (c.szLetGo == nullptr) {
            ASSERT_EQ(vecFiles, std::vector<std::string>{strClaimed});
            vecWant.push_back(strLine +
                              "30 messages not written (database is locked), kept for "
                              "retry");
            vecWant.push_back(strLine + "30 messages not written (database is locked), dropped");
            vecWant.push_back(strLine + "file " + strClaimed +
                              " not made (database is locked), left as it is");
            vecWant.push_back(strLine + "end time not stored (database not open)");
        } else {
            std::string strOwn = strClaimed;
            if (c.bItsTables) {
                ASSERT_EQ(vecFiles.size(), 2u);
                strOwn = vecFiles[0] == strClaimed ? vecFiles[1] : vecFiles[0];
                vecWant.push_back(strLine + "file " + strClaimed +
                                  " was opened by another writer; taking the next second");
            } else {
                ASSERT_EQ(vecFiles, std::vector<std::string>{strClaimed});
            }
            ReadBack own(strOwn);
            EXPECT_EQ(own.scalar("select count(*) from sqlite_master"), 6);
            EXPECT_EQ(own.scalar("select 训练号 from 记录_训练数据"), nTrain);
            EXPECT_EQ(SeqsIn(strOwn), Range(0, 30));
        }
        EXPECT_EQ(vecLines, vecWant);
    }
}

// After a training whose buffers grew far past their reserve, as after a stall, the storage
// above the reserve goes back when the training ends; the next training records as before.
TEST_F(RecoveryTest, EndOfATrainingGivesBackStorageAboveTheReserve) {
    const size_t nReserve = P().Vec1().capacity();
    ASSERT_EQ(nReserve, P().Vec2().capacity());
    const int nTrain = m_trainings.New(), nNext = m_trainings.New();
    m_pRec->Start_Record(nTrain, kCourse, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(P().MutexDB());  // a stall of the writer
        Capture(0, 100000);
        EXPECT_GT(P().Vec1().capacity() + P().Vec2().capacity(), 2 * nReserve + 60000);
    }
    m_pRec->Stop_Record(nTrain, 0, 0);
    EXPECT_EQ(P().Vec1().capacity(), nReserve);
    EXPECT_EQ(P().Vec2().capacity(), nReserve);
    EXPECT_EQ(SeqsIn(m_trainings.OnlyFile(nTrain)).size(), 100000u);

    m_pRec->Start_Record(nNext, kCourse, 0);
    Capture(0, 10);
    m_pRec->Stop_Record(nNext, 0, 0);
    EXPECT_EQ(SeqsIn(m_trainings.OnlyFile(nNext)), Range(0, 10));
}

}  // namespace
