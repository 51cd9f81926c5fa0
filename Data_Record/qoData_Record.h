// The recorder: buffers the messages of a training in memory and writes them in batches into
// the training's database file from a background save thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "CppSQLite3.h"

#if defined(__GNUC__)
#define DATA_RECORD_API __attribute__((visibility("default")))
#else
#define DATA_RECORD_API
#endif

// Record kinds: which message table a record goes to.
enum {
    RT_TCP_IN = 1,
    RT_UDP_IN = 2,
    RT_TCP_OUT = 3,
    RT_UDP_OUT = 4,
    RT_UDP_VIEW = 5,
};

// System kinds: which identifier column of the training row a list goes to.
enum {
    ST_XD = 100,
    ST_DD = 110,
    ST_HD = 120,
    ST_VIEW = 500,
    ST_TEACH = 600,
};

// One captured message, fixed size and copied as a whole.
struct RECORD_DATA {
    int32_t nRecordType;         // record kind, RT_*
    int32_t nRecordDate;         // Get_Number_Date_2 at capture
    int32_t nSaveTime;           // GetNumTime_MillSec_2 at capture
    int32_t nDataLen;            // payload bytes that count, 0 to 1024
    unsigned char byData[1024];  // payload; bytes from nDataLen on are zero

    RECORD_DATA() : nRecordType(0), nRecordDate(0), nSaveTime(0), nDataLen(0), byData{} {}
};
static_assert(sizeof(RECORD_DATA) == 1040, "RECORD_DATA is a fixed 1040-byte record");
static_assert(std::is_trivially_copyable<RECORD_DATA>::value, "records are copied as bytes");

// A record buffer that never moves the records it holds: storage comes in fixed blocks that
// stay allocated when the buffer is emptied, so an append is one record copy and, rarely, one
// new block; it never copies the records already stored. The count can be read while another
// thread appends.
class DATA_RECORD_API CRecordBuffer {
  public:
    static constexpr size_t kBlockRecords = 1024;  // about 1 MiB of records per block

  private:
    struct BlockFree {
        void operator()(RECORD_DATA* p) const { ::operator delete(static_cast<void*>(p)); }
    };

  public:
    using Block = std::unique_ptr<RECORD_DATA[], BlockFree>;

    // Reserves blocks for nReserve records. Their pages are only touched as they fill.
    explicit CRecordBuffer(size_t nReserve = 0);
    CRecordBuffer(const CRecordBuffer&) = delete;
    CRecordBuffer& operator=(const CRecordBuffer&) = delete;

    size_t size() const { return m_nSize.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }
    // Records already held keep their place; on allocation failure nothing changes.
    void push_back(const RECORD_DATA& rec);
    // Appends a record built where it is stored: fnBuild(RECORD_DATA&) must write all of its
    // 1040 bytes. Saves the copy of a whole record that building it elsewhere costs.
    template <typename F>
    void emplace_back(F&& fnBuild) {
        const size_t nSize = m_nSize.load(std::memory_order_relaxed);
        if (nSize == capacity()) AddBlock();
        fnBuild(m_vecBlocks[nSize / kBlockRecords][nSize % kBlockRecords]);
        m_nSize.store(nSize + 1, std::memory_order_release);
    }
    // Forgets the records and keeps every block for reuse.
    void clear() { m_nSize.store(0, std::memory_order_release); }
    const RECORD_DATA& operator[](size_t nIndex) const {
        return m_vecBlocks[nIndex / kBlockRecords][nIndex % kBlockRecords];
    }
    size_t capacity() const { return m_vecBlocks.size() * kBlockRecords; }
    // The storage of block nBlock, below capacity() / kBlockRecords. Blocks never move.
    RECORD_DATA* BlockAt(size_t nBlock) const { return m_vecBlocks[nBlock].get(); }
    // A block whose pages are all in memory, so that filling it takes no page fault.
    static Block NewTouchedBlock();
    // Adds a block of the caller's, NewTouchedBlock's, at the end of the storage.
    void AppendBlock(Block block) { m_vecBlocks.push_back(std::move(block)); }
    // Moves the blocks that neither the records held nor a reserve of nReserve records need
    // into vecSpare, so that the caller frees them where it chooses (outside its lock).
    void TakeSpareBlocks(size_t nReserve, std::vector<Block>& vecSpare);

  private:
    void AddBlock();

    std::vector<Block> m_vecBlocks;
    // No more members: the recorder's hot fields and its record lock keep their cache lines.
    std::atomic<size_t> m_nSize{0};
};

class DATA_RECORD_API CqoData_Record {
  public:
    // Save thread and switch policy.
    static constexpr long kPauseNs = 10000000;          // pause between two batch-writer runs
    static constexpr double kSwitchPeriodS = 60.0;      // switch once more than this has passed
    static constexpr int kSwitchCount = 30000;          // ... or once more records than this wait
    static constexpr double kClockBackLimitS = 3600.0;  // restart the period past this
    // Each buffer keeps storage for a count switch, and gives back what it took beyond that
    // when a training ends.
    static constexpr size_t kReserveRecords = kSwitchCount + 1;
    // A batch that fails for a reason that can pass (a lock, a full disk, an I/O error) stays
    // in memory and is tried again, before anything newer, at most every kRetryPauseS. While
    // it waits, it and the receiving buffer together hold at most kKeepRecords records (about
    // 125 MB): past that its oldest records are dropped and counted.
    static constexpr double kRetryPauseS = 0.5;
    static constexpr size_t kKeepRecords = 120000;
    // The save thread keeps the receiving buffer's storage this many blocks ahead of its
    // records, its pages in memory, so that capture never allocates or takes a page fault.
    static constexpr size_t kAheadBlocks = 8;
    // Stop_Record gives the file this long, counted from its call, then drops what it could
    // not write and reports the count.
    static constexpr double kStopWaitS = 5.0;
    // A file name that exists already is never reused: the second count of a new training's
    // name is the first free one from the current second on, among this many.
    static constexpr int kNameSearch = 100000;

    CqoData_Record();
    ~CqoData_Record();
    CqoData_Record(const CqoData_Record&) = delete;
    CqoData_Record& operator=(const CqoData_Record&) = delete;

    // Capture, on the host's threads.
    void Record_Data(const unsigned char* pData, int nLength, int nRecordType);

    // A training.
    void Start_Record(int nTrainNo, int nCourseNo, int nUnused);
    void Stop_Record(int nTrainNo, int nUnused1, int nUnused2);
    void Record_Training_SysID(int nTrainNo, int* pSysID, int nCount, int nSysType);

    // The double buffer. The caller holds m_mutexRecord, or is the batch writer.
    CRecordBuffer* GetTempRD_Vec();
    CRecordBuffer* GetSaveRD_Vec();
    void Change_CurTempRD_Index();
    int Get_TempRD_Cnt();
    void Add_Record_Data(RECORD_DATA rec);

    // The batch writer: writes the saving buffer, then applies the switch policy.
    void Save_Data();

    std::string GBK2UTF8(const char* szText);

    // "<training>-<course>-<seconds>.db", the name of a training's file in "Record_Data/".
    static std::string Training_File_Name(int nTrainNo, int nCourseNo, int nSecond);
    void Open_DataBase(int nTrainNo, int nCourseNo, int nSecond);
    void Close_DataBase();
    void Record_Training_StartTime(int nTrainNo, int nStartTime, int nCourseNo);
    void Record_Training_EndTime(int nTrainNo, int nEndTime);

  private:
    friend struct CqoData_RecordProbe;  // white-box tests

    void Record_TCPIn_Data(const unsigned char* pData, int nLength);
    void Record_UDPIn_Data(const unsigned char* pData, int nLength);
    void Record_TCPOut_Data(const unsigned char* pData, int nLength);
    void Record_UDPOut_Data(const unsigned char* pData, int nLength);
    void Record_UDPView_Data(const unsigned char* pData, int nLength);
    void Build_Record(int nRecordType, const unsigned char* pData, int nLength);

    // The batch writer's parts; each is called with m_mutexDB held.
    void Write_Batch(const CRecordBuffer& vecSave, size_t nFrom);
    bool Write_Saving(CRecordBuffer& vecSave);
    void Keep_Within_Bound(CRecordBuffer& vecSave);
    void Clear_Saving(CRecordBuffer& vecSave);
    void Flush_All(std::chrono::steady_clock::time_point tDeadline);
    void Report_Loss(size_t nCount, const std::string& strWhat);
    void Forget_Kept();
    // Gives the buffers' storage above their starting reserve back to the system. Needs
    // m_mutexDB and not the record lock, which it takes only for a moment: the end of a
    // training calls it, and so can the batch writer after a stall.
    void Give_Back_Storage();
    // Storage ahead of capture, and back after a stall; both called with m_mutexDB held.
    void Prepare_Blocks();
    bool Storage_Outgrown();
    std::atomic<size_t>& Touched_Blocks(const CRecordBuffer& vec);
    void End_Training(int nTrainNo);
    void Create_SaveThread();
    void ThreadFun_SaveData();

    // m_mutexDB guards the connection, m_dLastSwitchTime and the state of the open file below.
    CppSQLite3DB m_DataBase;
    std::atomic<int> m_nCurTempRD_Index;  // receiving buffer: 1 or 2; -1 means none
    std::atomic<int> m_nCurTrainNo;       // training being recorded; -1 when none
    double m_dLastSwitchTime;             // GetNowTime of the last buffer switch
    std::atomic<bool> m_bAddDone;         // false while an append is in progress
    std::atomic<bool> m_bRecording;       // capture accepts messages while true
    // m_mutexRecord guards appends to the receiving buffer and the buffer switch.
    CRecordBuffer m_vecRecord1;
    CRecordBuffer m_vecRecord2;
    std::recursive_mutex m_mutexRecord;
    // Lock order: m_mutexDB before m_mutexRecord, never the reverse.
    std::recursive_mutex m_mutexDB;
    std::atomic<bool> m_bStopThread;  // set only by destruction

    // The limits above; white-box tests make them small. Set before any training starts.
    struct Limits {
        double dRetryPauseS = kRetryPauseS;
        size_t nKeepRecords = kKeepRecords;
        double dStopWaitS = kStopWaitS;
        int nBusyTimeoutMs = CppSQLite3DB::kBusyTimeoutMs;
    };
    Limits m_limits;
    // State of the open file and of the batch kept for retry, guarded by m_mutexDB.
    int m_nFileTrainNo = -1;     // training whose file is open or failed to open
    std::string m_strFileFault;  // why that training has no open file; empty when it has one
    size_t m_nSaveFrom = 0;      // first record of the saving buffer neither written nor dropped
    int m_nFailedTries = 0;      // failed tries of the saving buffer's batch; 0: none is kept
    size_t m_nKeptDropped = 0;   // of those, dropped by the memory bound
    std::string m_strKeptCause;  // why its first try failed
    std::chrono::steady_clock::time_point m_tNextTry;  // its next try, not before
    // Blocks of each buffer, from the first, whose pages are in memory; written under
    // m_mutexDB.
    std::atomic<size_t> m_nTouchedBlocks[2] = {0, 0};

    std::thread m_threadSave;
};
