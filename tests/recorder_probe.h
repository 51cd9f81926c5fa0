// White-box access to the recorder for the tests, and the helpers they share.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CommonAPI.h"
#include "Data_Record.h"
#include "qoData_Record.h"

struct CqoData_RecordProbe {
    explicit CqoData_RecordProbe(CqoData_Record& rec) : r(rec) {}
    CqoData_Record& r;

    std::atomic<int>& Index() { return r.m_nCurTempRD_Index; }
    std::atomic<int>& TrainNo() { return r.m_nCurTrainNo; }
    std::atomic<bool>& AddDone() { return r.m_bAddDone; }
    std::atomic<bool>& Recording() { return r.m_bRecording; }
    double& LastSwitchTime() { return r.m_dLastSwitchTime; }
    CRecordBuffer& Vec1() { return r.m_vecRecord1; }
    CRecordBuffer& Vec2() { return r.m_vecRecord2; }
    std::recursive_mutex& MutexDB() { return r.m_mutexDB.Native(); }
    std::recursive_mutex& MutexRecord() { return r.m_mutexRecord.Native(); }
    CppSQLite3DB& DataBase() { return r.m_DataBase; }
    CqoData_Record::Limits& Limits() { return r.m_limits; }
    CBlockBudget& Budget() { return r.m_budget; }
    const MemoryBound& Bound() { return r.m_bound; }
    // Messages that capture dropped at the bound and the writer has not reported yet. Read
    // under MutexRecord.
    size_t BoundDrops() { return r.m_nBoundDrops; }
    std::atomic<size_t>& TouchedBlocks(int nBuffer) {
        return r.m_storage.Touched(nBuffer == 1 ? r.m_vecRecord1 : r.m_vecRecord2);
    }
    // Failed tries of the batch kept for retry, 0 when none is kept. Read under MutexDB.
    int FailedTries() { return r.m_kept.FailedTries(); }
    // What the batch writer does with the storage above the reserve after a stall (the spares
    // keep it) and at a training's end (it goes back). Under MutexDB.
    void ParkStorage() { r.Park_Storage(); }
    void GiveBackStorage() { r.Give_Back_Storage(); }
};

namespace testsupport {

// The folder the recorder writes into: "Record_Data/" beside the loaded recorder library.
inline std::string RecordFolder() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&CData_Record::Start_Work), &info);
    return std::filesystem::canonical(info.dli_fname).parent_path().string() + "/Record_Data/";
}

// Training numbers that no other test process uses at the same time.
inline int UniqueTrainNo() {
    static std::atomic<int> s_nNext{0};
    return static_cast<int>(getpid() % 20000) * 100000 + 1000 + s_nNext++;
}

// Every file of one training and course, whatever its second count.
inline std::vector<std::string> TrainingFiles(int nTrainNo, int nCourseNo) {
    std::vector<std::string> vecFiles;
    const std::string strPrefix = std::to_string(nTrainNo) + "-" + std::to_string(nCourseNo) + "-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(RecordFolder(), ec)) {
        const std::string strName = entry.path().filename().string();
        if (strName.rfind(strPrefix, 0) == 0 && entry.path().extension() == ".db") {
            vecFiles.push_back(entry.path().string());
        }
    }
    return vecFiles;
}

// With the journal a killed recorder may leave beside a file.
inline void RemoveTrainingFiles(int nTrainNo, int nCourseNo) {
    for (const std::string& strFile : TrainingFiles(nTrainNo, nCourseNo)) {
        std::filesystem::remove(strFile);
        std::error_code ec;
        std::filesystem::remove(strFile + "-journal", ec);
    }
}

// A clock for the switch policy that only the test moves.
struct TestClock {
    static std::atomic<double>& Now() {
        static std::atomic<double> s_dNow{1000.0};
        return s_dNow;
    }
    static double Read() { return Now().load(); }
    TestClock(double dStart) {
        Now() = dStart;
        SetNowTimeSource_ForTest(&TestClock::Read);
    }
    ~TestClock() { SetNowTimeSource_ForTest(nullptr); }
    void Set(double d) { Now() = d; }
};

// A message whose bytes tell where they came from: command number, then a tag and a counter.
inline std::vector<unsigned char> Message(int nCommand, int nTag, int nSeq, int nLength) {
    std::vector<unsigned char> vec(static_cast<size_t>(std::max(nLength, 0)) + 32, 0);
    vec[0] = static_cast<unsigned char>(nCommand & 0xFF);
    vec[1] = static_cast<unsigned char>((nCommand >> 8) & 0xFF);
    for (size_t i = 2; i < vec.size(); ++i) {
        vec[i] = static_cast<unsigned char>((nTag * 131 + nSeq * 7 + static_cast<int>(i)) & 0xFF);
    }
    if (vec.size() >= 10) {
        std::memcpy(&vec[2], &nTag, 4);
        std::memcpy(&vec[6], &nSeq, 4);
    }
    return vec;
}

// The training table, then the message table of each record kind (indexed by the kind).
inline const char* const kTables[6] = {"记录_训练数据", "记录_TCP输入", "记录_UDP输入",
                                       "记录_TCP输出",  "记录_UDP输出", "记录_UDP视景"};

inline std::string MessageSQL(int nKind) {
    return std::string("select 存储时间, 命令号, 记录日期, 结构体数据 from ") + kTables[nKind] +
           " order by rowid";
}

// Tag and sequence number that Message puts into a payload.
inline std::pair<int, int> TagSeq(const std::string& strBlob) {
    int nTag = -1, nSeq = -1;
    if (strBlob.size() >= 10) {
        std::memcpy(&nTag, strBlob.data() + 2, 4);
        std::memcpy(&nSeq, strBlob.data() + 6, 4);
    }
    return {nTag, nSeq};
}

}  // namespace testsupport
