// The recorder object: its double buffer and message capture.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "fault_vfs.h"
#include "local_clock.h"
#include "recorder_probe.h"

using testsupport::Message;

namespace {

// A recorder whose save thread is held off (it waits for the database lock), so that a test
// sees the buffers exactly as capture leaves them.
class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_pRec = std::make_unique<CqoData_Record>();
        m_pProbe = std::make_unique<CqoData_RecordProbe>(*m_pRec);
        m_lockDB = std::unique_lock<std::recursive_mutex>(m_pProbe->MutexDB());
    }
    void TearDown() override {
        m_lockDB.unlock();
        m_pProbe.reset();
        m_pRec.reset();
    }
    CqoData_RecordProbe& P() { return *m_pProbe; }
    void StartCapture() { P().Recording() = true; }

    std::unique_ptr<CqoData_Record> m_pRec;
    std::unique_ptr<CqoData_RecordProbe> m_pProbe;
    std::unique_lock<std::recursive_mutex> m_lockDB;
};

size_t ThreadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

RECORD_DATA Patterned(int nSeed) {
    RECORD_DATA rec;
    rec.nRecordType = 1 + nSeed % 5;
    rec.nRecordDate = 20260000 + nSeed;
    rec.nSaveTime = nSeed * 3;
    rec.nDataLen = nSeed % 1025;
    for (int i = 0; i < 1024; ++i) rec.byData[i] = static_cast<unsigned char>(nSeed * 31 + i);
    return rec;
}

TEST_F(RecorderTest, NewRecorderReceivesInBufferOneAndIsIdle) {
    EXPECT_EQ(P().Index(), 1);
    EXPECT_EQ(m_pRec->GetTempRD_Vec(), &P().Vec1());
    EXPECT_EQ(m_pRec->GetSaveRD_Vec(), &P().Vec2());
    EXPECT_EQ(m_pRec->Get_TempRD_Cnt(), 0);
    EXPECT_EQ(P().TrainNo(), -1);
    EXPECT_FALSE(P().Recording());
    EXPECT_TRUE(P().AddDone());
    // Storage for a whole switch interval is reserved up front.
    EXPECT_GT(P().Vec1().capacity(), static_cast<size_t>(CqoData_Record::kSwitchCount));
}

TEST_F(RecorderTest, SwitchAlternatesAndAnUnknownIndexMeansNoBuffer) {
    m_pRec->Change_CurTempRD_Index();
    EXPECT_EQ(P().Index(), 2);
    EXPECT_EQ(m_pRec->GetTempRD_Vec(), &P().Vec2());
    EXPECT_EQ(m_pRec->GetSaveRD_Vec(), &P().Vec1());
    m_pRec->Change_CurTempRD_Index();
    EXPECT_EQ(P().Index(), 1);

    P().Index() = 7;
    m_pRec->Change_CurTempRD_Index();
    EXPECT_EQ(P().Index(), -1);
    m_pRec->Change_CurTempRD_Index();
    EXPECT_EQ(P().Index(), -1);
    EXPECT_EQ(m_pRec->GetTempRD_Vec(), nullptr);
    EXPECT_EQ(m_pRec->GetSaveRD_Vec(), nullptr);
    EXPECT_EQ(m_pRec->Get_TempRD_Cnt(), 0);
    m_pRec->Add_Record_Data(Patterned(1));
    EXPECT_TRUE(P().AddDone());
    EXPECT_TRUE(P().Vec1().empty());
    EXPECT_TRUE(P().Vec2().empty());
    P().Index() = 1;
}

TEST_F(RecorderTest, AppendKeepsEveryByteAndOrderBeyondTheReservedStorage) {
    const size_t nMany = P().Vec1().capacity() + 3 * CRecordBuffer::kBlockRecords + 5;
    const RECORD_DATA* pFirst = nullptr;
    for (size_t i = 0; i < nMany; ++i) {
        m_pRec->Add_Record_Data(Patterned(static_cast<int>(i)));
        if (i == 0) pFirst = &P().Vec1()[0];
        ASSERT_EQ(m_pRec->Get_TempRD_Cnt(), static_cast<int>(i + 1));
    }
    EXPECT_EQ(&P().Vec1()[0], pFirst) << "growth must not move stored records";
    for (size_t i = 0; i < nMany; i += 997) {
        const RECORD_DATA expected = Patterned(static_cast<int>(i));
        EXPECT_EQ(std::memcmp(&P().Vec1()[i], &expected, sizeof expected), 0) << i;
    }
    const RECORD_DATA last = Patterned(static_cast<int>(nMany - 1));
    EXPECT_EQ(std::memcmp(&P().Vec1()[nMany - 1], &last, sizeof last), 0);

    // Emptying keeps the blocks: refilling allocates nothing new and lands in the same place.
    const size_t nCapacity = P().Vec1().capacity();
    P().Vec1().clear();
    m_pRec->Add_Record_Data(Patterned(42));
    EXPECT_EQ(P().Vec1().capacity(), nCapacity);
    EXPECT_EQ(&P().Vec1()[0], pFirst);
}

TEST_F(RecorderTest, AfterASwitchOldRecordsAreSavingAndNewOnesGoToTheOtherBuffer) {
    for (int i = 0; i < 3; ++i) m_pRec->Add_Record_Data(Patterned(i));
    m_pRec->Change_CurTempRD_Index();
    for (int i = 10; i < 12; ++i) m_pRec->Add_Record_Data(Patterned(i));
    ASSERT_EQ(m_pRec->GetSaveRD_Vec()->size(), 3u);
    ASSERT_EQ(m_pRec->GetTempRD_Vec()->size(), 2u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*m_pRec->GetSaveRD_Vec())[i].nSaveTime, i * 3);
    EXPECT_EQ((*m_pRec->GetTempRD_Vec())[0].nSaveTime, 30);
    EXPECT_EQ((*m_pRec->GetTempRD_Vec())[1].nSaveTime, 33);
    m_pRec->Change_CurTempRD_Index();
}

// The stored length is the message length plus 32, at most 1024; the caller's buffer is only
// as long as that (so AddressSanitizer catches any read beyond it).
TEST_F(RecorderTest, CaptureStoresLengthPlus32CappedAt1024) {
    StartCapture();
    const struct {
        int nLength, nDataLen;
    } cases[] = {{0, 32},      {10, 42},        {991, 1023}, {992, 1024}, {993, 1024},
                 {5000, 1024}, {INT_MAX, 1024}, {-1, 31},    {-32, 0}};
    size_t nExpected = 0;
    for (const auto& c : cases) {
        // Exactly as many bytes as the recorder may read, on the heap.
        const size_t nReadable = static_cast<size_t>(c.nDataLen);
        auto pMsg = std::make_unique<unsigned char[]>(nReadable);
        for (size_t i = 0; i < nReadable; ++i) pMsg[i] = static_cast<unsigned char>(i * 7 + 1);
        m_pRec->Record_Data(pMsg.get(), c.nLength, RT_UDP_IN);
        ASSERT_EQ(P().Vec1().size(), ++nExpected) << c.nLength;
        const RECORD_DATA& rec = P().Vec1()[nExpected - 1];
        EXPECT_EQ(rec.nRecordType, RT_UDP_IN);
        EXPECT_EQ(rec.nDataLen, c.nDataLen) << c.nLength;
        EXPECT_EQ(std::memcmp(rec.byData, pMsg.get(), nReadable), 0);
        for (int i = c.nDataLen; i < 1024; ++i)
            ASSERT_EQ(rec.byData[i], 0) << c.nLength << "@" << i;
    }
}

// Capture builds each record in the buffer's storage; storage that held records before (an
// emptied buffer keeps its blocks) must not leak their bytes into the tail of a shorter one.
TEST_F(RecorderTest, ReusedStorageStillGivesZeroTailsAndFreshHeaders) {
    StartCapture();
    RECORD_DATA full = Patterned(1);
    std::memset(full.byData, 0xFF, sizeof full.byData);
    full.nDataLen = 1024;
    const size_t nReused = 2 * CRecordBuffer::kBlockRecords + 3;
    for (size_t i = 0; i < nReused; ++i) m_pRec->Add_Record_Data(full);
    P().Vec1().clear();

    const int nLengths[] = {-32, -31, 0, 100, 991};
    const auto vecMsg = Message(0x0A0B, 5, 6, 1000);
    for (size_t i = 0; i < nReused; ++i) {
        m_pRec->Record_Data(vecMsg.data(), nLengths[i % 5], RT_UDP_VIEW);
    }
    ASSERT_EQ(P().Vec1().size(), nReused);
    for (size_t i = 0; i < nReused; ++i) {
        const RECORD_DATA& rec = P().Vec1()[i];
        const int nDataLen = nLengths[i % 5] + 32;
        ASSERT_EQ(rec.nRecordType, RT_UDP_VIEW) << i;
        ASSERT_EQ(rec.nDataLen, nDataLen) << i;
        ASSERT_NE(rec.nRecordDate, full.nRecordDate) << i;
        ASSERT_EQ(std::memcmp(rec.byData, vecMsg.data(), static_cast<size_t>(nDataLen)), 0) << i;
        for (int j = nDataLen; j < 1024; ++j) ASSERT_EQ(rec.byData[j], 0) << i << "@" << j;
    }
}

// Capture clears only the bytes that the slot's last record held beyond the new payload, so
// what a slot held before decides what is left to clear: a longer capture, or a record that
// Add_Record_Data stored as it was given, with bytes after its payload.
TEST_F(RecorderTest, ShorterCaptureIntoAUsedSlotClearsWhatTheSlotHeldBefore) {
    struct Case {
        const char* szName;
        int nEarlierLength;  // a capture first, of this host length; or, below -32,
        int nRawDataLen;     // a record stored as given with this nDataLen and 0xEE after it
    };
    const Case cases[] = {
        {"longer capture", 991, 0},
        {"capture of the same length", 68, 0},
        {"raw record, empty payload, bytes after it", -100, 0},
        {"raw record, 10 bytes, bytes after them", -100, 10},
    };
    const auto vecLong = Message(0x0102, 7, 8, 1024);
    const auto vecShort = Message(0x0A0B, 5, 6, 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        TearDown();
        SetUp();
        StartCapture();
        if (c.nEarlierLength >= -32) {
            m_pRec->Record_Data(vecLong.data(), c.nEarlierLength, RT_TCP_IN);
        } else {
            RECORD_DATA raw = Patterned(3);
            raw.nDataLen = c.nRawDataLen;
            std::memset(raw.byData + c.nRawDataLen, 0xEE, sizeof raw.byData - c.nRawDataLen);
            m_pRec->Add_Record_Data(raw);
        }
        P().Vec1().clear();
        m_pRec->Record_Data(vecShort.data(), 68 - 32, RT_UDP_IN);
        ASSERT_EQ(P().Vec1().size(), 1u);
        const RECORD_DATA& rec = P().Vec1()[0];
        ASSERT_EQ(rec.nDataLen, 68);
        EXPECT_EQ(std::memcmp(rec.byData, vecShort.data(), 68), 0);
        for (int j = 68; j < 1024; ++j) ASSERT_EQ(rec.byData[j], 0) << "@" << j;
    }
}

TEST_F(RecorderTest, LengthsBelowMinus32AreDroppedWithoutReading) {
    StartCapture();
    for (int nKind = RT_TCP_IN; nKind <= RT_UDP_VIEW; ++nKind) {
        for (int nLength : {-33, -1000, INT_MIN}) {
            m_pRec->Record_Data(nullptr, nLength, nKind);  // a read would crash
        }
    }
    EXPECT_EQ(P().Vec1().size(), 0u);
    EXPECT_TRUE(P().AddDone());
}

TEST_F(RecorderTest, OnlyKindsOneToFiveAreCaptured) {
    StartCapture();
    const auto vecMsg = Message(7, 0, 0, 100);
    for (int nKind : {0, 6, -1, INT_MIN, INT_MAX, 100}) {
        // Dropped before the message is looked at, whatever its length: a read would crash.
        for (int nLength : {100, 5000, INT_MAX, -33, INT_MIN}) {
            m_pRec->Record_Data(nullptr, nLength, nKind);
        }
    }
    EXPECT_EQ(P().Vec1().size(), 0u);
    for (int nKind = 1; nKind <= 5; ++nKind) m_pRec->Record_Data(vecMsg.data(), 100, nKind);
    ASSERT_EQ(P().Vec1().size(), 5u);
    for (int nKind = 1; nKind <= 5; ++nKind) EXPECT_EQ(P().Vec1()[nKind - 1].nRecordType, nKind);
}

TEST_F(RecorderTest, SameMessageAsTwoKindsDiffersOnlyInKindAndStamps) {
    StartCapture();
    const auto vecMsg = Message(0x0102, 3, 4, 200);
    m_pRec->Record_Data(vecMsg.data(), 200, RT_TCP_IN);
    m_pRec->Record_Data(vecMsg.data(), 200, RT_TCP_OUT);
    RECORD_DATA a = P().Vec1()[0], b = P().Vec1()[1];
    EXPECT_EQ(a.nRecordType, RT_TCP_IN);
    EXPECT_EQ(b.nRecordType, RT_TCP_OUT);
    a.nRecordType = b.nRecordType = 0;
    a.nRecordDate = b.nRecordDate = a.nSaveTime = b.nSaveTime = 0;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST_F(RecorderTest, CaptureStampsDateAndMillisecondTime) {
    StartCapture();
    const auto vecMsg = Message(1, 0, 0, 0);
    const testsupport::ClockBracket capture =
        testsupport::Around([&] { m_pRec->Record_Data(vecMsg.data(), 0, RT_UDP_OUT); });
    const RECORD_DATA& rec = P().Vec1()[0];
    EXPECT_TRUE(capture.Holds(rec.nRecordDate, rec.nSaveTime))
        << rec.nRecordDate << " " << rec.nSaveTime << " " << capture.Text();
}

TEST_F(RecorderTest, WhileIdleCaptureStoresNothingAndTakesNoLock) {
    const auto vecMsg = Message(1, 0, 0, 10);
    // Another thread holds the record lock: a capture that took it would never return.
    std::promise<void> held, done;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(P().MutexRecord());
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    m_pRec->Record_Data(vecMsg.data(), 10, RT_TCP_IN);
    done.set_value();
    holder.join();
    EXPECT_EQ(P().Vec1().size(), 0u);
}

TEST_F(RecorderTest, ManyThreadsCaptureEveryMessageInTheirOwnOrder) {
    StartCapture();
    constexpr int kThreads = 8, kPerThread = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const auto vecMsg = Message(t, t, i, 40);
                m_pRec->Record_Data(vecMsg.data(), 40, 1 + (i % 5));
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(P().Vec1().size(), static_cast<size_t>(kThreads * kPerThread));
    std::vector<int> vecNext(kThreads, 0);
    for (size_t i = 0; i < P().Vec1().size(); ++i) {
        const RECORD_DATA& rec = P().Vec1()[i];
        int nTag, nSeq;
        std::memcpy(&nTag, rec.byData + 2, 4);
        std::memcpy(&nSeq, rec.byData + 6, 4);
        ASSERT_GE(nTag, 0);
        ASSERT_LT(nTag, kThreads);
        ASSERT_EQ(nSeq, vecNext[nTag]++) << "thread " << nTag;
    }
}

TEST(RecorderLife, DestroyingAnIdleRecorderEndsItsSaveThreadAndTouchesNoFile) {
    // Files are seen through SQLite's VFS, not in the record folder, which the tests running
    // beside this one fill and empty meanwhile.
    testsupport::FaultVfs& vfs = testsupport::FaultVfs::Install();
    std::thread([] {}).join();  // a sanitizer's helper thread starts with the first thread
    const size_t nThreads = ThreadCount();
    const int nOpens = vfs.Opens();
    for (int i = 0; i < 3; ++i) {
        CqoData_Record rec;
        EXPECT_EQ(ThreadCount(), nThreads + 1);
    }
    EXPECT_EQ(ThreadCount(), nThreads);
    EXPECT_EQ(vfs.Opens(), nOpens);
}

}  // namespace
