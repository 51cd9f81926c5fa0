// The recorder: buffers the messages of a training in memory and writes them in batches into
// the training's database file from a background save thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "CppSQLite3.h"
#include "Data_Record.h"
#include "kept_batch.h"
#include "memory_bound.h"
#include "record_buffer.h"

class DATA_RECORD_API CqoData_Record {
  public:
    // Save thread and switch policy.
    static constexpr long kPauseNs = 10000000;          // pause between two batch-writer runs
    static constexpr double kSwitchPeriodS = 60.0;      // switch once more than this has passed
    static constexpr int kSwitchCount = 30000;          // ... or once more records than this wait
    static constexpr double kClockBackLimitS = 3600.0;  // restart the period past this
    // (A memory bound too small for two such batches makes the count smaller.)
    // Each buffer keeps storage for a count switch, and gives back what it took beyond that
    // when a training ends or once the writer has caught up after a stall.
    static constexpr size_t kReserveRecords = kSwitchCount + 1;
    // A batch that fails for a reason that can pass (a lock, a full disk, an I/O error) stays
    // in memory and is tried again, before anything newer, at most every kRetryPauseS. While
    // it waits, it and the receiving buffer together hold at most half the records that the
    // memory bound holds (MemoryBound::KeepRecords): past that its oldest records are dropped
    // and counted.
    static constexpr double kRetryPauseS = 0.5;
    // Storage ahead of capture, in blocks (the reason stands beside CRecordStorage's).
    static constexpr size_t kAheadBlocks = CRecordStorage::kAheadBlocks;
    // Stop_Record gives the file this long, counted from its call, then drops what it could
    // not write and reports the count.
    static constexpr double kStopWaitS = 5.0;
    // A file name that exists already is never reused: the second count of a new training's
    // name is the first free one from the current second on, among this many.
    static constexpr int kNameSearch = 100000;
    // Messages that capture dropped at the memory bound are reported at most this often while
    // a training goes on, and the rest when it ends.
    static constexpr double kDropsLinePauseS = 1.0;

    // Start_Work's recorder takes its bound from the environment.
    explicit CqoData_Record(const MemoryBound& bound = MemoryBound::FromEnvironment());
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
    // False when the memory bound has no room for the record (then counted as dropped).
    bool Add_Record_Data(RECORD_DATA rec);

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

    // The training file. Each requires m_mutexDB.
    // Makes "Record_Data/"; false, with the reason kept and reported, when it cannot.
    bool Make_Record_Folder(int nTrainNo, const std::string& strFolder);
    // Opens the file and creates its tables; throws what fails.
    void Open_File(const std::string& strPath);
    // A file of the training's own, claimed with the first free second count from nFrom on
    // and opened with its tables made by this recorder. False, with the reason kept and
    // reported, when there is none; a claimed file whose tables could not be made is removed.
    bool Open_New_File(int nTrainNo, int nCourseNo, int nFrom);

    // The batch writer's parts. Each requires m_mutexDB.
    void Write_Batch(const CRecordBuffer& vecSave, size_t nFrom);
    void Write_Block(CppSQLite3Statement (&stmts)[5], const CRecordBuffer& vecSave, size_t nFrom,
                     size_t nTo);
    bool Write_Saving(CRecordBuffer& vecSave);
    void Clear_Saving(CRecordBuffer& vecSave);
    void Flush_All(std::chrono::steady_clock::time_point tDeadline);
    // Storage ahead of capture in the receiving buffer. Requires m_mutexDB.
    void Keep_Storage_Ahead();
    // SQLite's busy handler: while the writer waits for a file that another process holds,
    // capture goes on, and its storage is prepared meanwhile.
    static void While_Busy(void* pSelf);
    // Gives the buffers' storage above their starting reserve back to the system. Requires
    // m_mutexDB and not m_mutexRecord, which it takes only for a moment: the end of a training
    // calls it, and so can the batch writer after a stall.
    void Give_Back_Storage();
    void End_Training(int nTrainNo);
    // What capture dropped at the memory bound, reported in one loss line and counted from
    // zero again. Requires m_mutexDB and not m_mutexRecord.
    void Report_Bound_Drops(size_t nDropped);
    void Create_SaveThread();
    void ThreadFun_SaveData();

    // Lock order: m_mutexDB before m_mutexRecord, never the reverse. m_mutexDB is held by
    // whoever uses the file or the saving buffer (the batch writer, a training's start and
    // end); m_mutexRecord by capture for each append, and by the writer for a moment.

    const MemoryBound m_bound;
    // Counts the blocks of both buffers, which refer to it until they are freed: declared
    // before them.
    CBlockBudget m_budget;
    CppSQLite3DB m_DataBase;  // guarded by m_mutexDB
    // Receiving buffer: 1 or 2; -1 means none. Changed under both locks, so either one keeps
    // it; the other buffer is the saving one.
    std::atomic<int> m_nCurTempRD_Index;
    std::atomic<int> m_nCurTrainNo;  // training being recorded, -1 when none; set under m_mutexDB
    double m_dLastSwitchTime;        // GetNowTime of the last buffer switch; guarded by m_mutexDB
    // False while an append is in progress; set by appends and read by the switch, under
    // m_mutexRecord.
    std::atomic<bool> m_bAddDone;
    // Capture accepts messages while true. Cleared under m_mutexRecord, and capture tests it
    // again under that lock.
    std::atomic<bool> m_bRecording;
    // The receiving buffer's appends are guarded by m_mutexRecord; the saving buffer is the
    // batch writer's under m_mutexDB.
    CRecordBuffer m_vecRecord1;
    CRecordBuffer m_vecRecord2;
    std::recursive_mutex m_mutexRecord;
    std::recursive_mutex m_mutexDB;
    std::atomic<bool> m_bStopThread;  // set only by destruction

    // The limits above and those of the memory bound; white-box tests make them small. Set
    // before any training starts.
    struct Limits {
        double dRetryPauseS = kRetryPauseS;
        size_t nKeepRecords = 0;
        size_t nSwitchCount = kSwitchCount;
        double dStopWaitS = kStopWaitS;
        int nBusyTimeoutMs = CppSQLite3DB::kBusyTimeoutMs;
    };
    Limits m_limits;

    // State below is guarded by m_mutexDB.
    int m_nFileTrainNo = -1;     // training whose file is open or failed to open
    std::string m_strFileFault;  // why that training has no open file; empty when it has one
    KeptBatch m_kept;            // the saving buffer's batch, and what became of it
    // The two buffers' storage; its functions require m_mutexDB.
    CRecordStorage m_storage{m_vecRecord1, m_vecRecord2, m_mutexRecord, m_budget,
                             m_bound.SwitchCount(kSwitchCount) + 1};
    // Messages that capture dropped for want of room within the bound, not yet reported;
    // guarded by m_mutexRecord.
    size_t m_nBoundDrops = 0;
    // True once Add_Record_Data has stored a record as it was given, whose bytes after its
    // payload need not be zero; guarded by m_mutexRecord. Until then every record in the
    // storage has zeros after its payload, so capture clears only what the slot's last record
    // held beyond the new one.
    bool m_bRawRecords = false;
    // Messages whose length is below -32, so that no byte of them can be kept: counted under
    // the record lock, reported when the training ends.
    size_t m_nLengthDrops = 0;
    // The next loss line of those, not before; guarded by m_mutexDB.
    std::chrono::steady_clock::time_point m_tNextDropsLine;

    std::thread m_threadSave;
};
