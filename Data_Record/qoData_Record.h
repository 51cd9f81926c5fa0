// The recorder: buffers the messages of a training in memory and writes them in batches into
// the training's database file from a background save thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "CppSQLite3.h"
#include "Data_Record.h"
#include "kept_batch.h"
#include "memory_bound.h"
#include "record_buffer.h"
#include "recursive_mutex.h"
#include "thread_annotations.h"

class DATA_RECORD_API CqoData_Record {
  public:
    // Save thread and switch policy.
    static constexpr long kPauseNs = 10000000;  // pause between two batch-writer runs
    // A switch comes once the period of record_tables::kSwitchPeriodMs has passed...
    static constexpr int kSwitchCount = 30000;          // ... or once more records than this wait
    static constexpr double kClockBackLimitS = 3600.0;  // restart the period past this
    // (A memory bound too small for two such batches makes the count smaller.)
    // Each buffer keeps storage for a count switch, and gives up what it took beyond that to
    // the spares when a training ends or once the writer has caught up after a stall (see
    // kSpareHoldS).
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
    // Storage that a stall's backlog or a training took stays with the budget's spares once
    // the writer has caught up or the training has ended, for the next growth; it goes back to
    // the system once no growth has taken any for this long, and when the recorder goes.
    static constexpr double kSpareHoldS = 5.0;
    // Messages that capture dropped at the memory bound are reported at most this often while
    // a training goes on, and the rest when it ends.
    static constexpr double kDropsLinePauseS = 1.0;

    // The file a training claimed: its name and identity, and what the name was made of.
    struct ClaimedFile {
        std::string strPath;
        uint64_t nDev = 0;
        uint64_t nIno = 0;
        int nCourseNo = 0;
        int nSecond = 0;
    };

    // Start_Work's recorder takes its bound from the environment.
    explicit CqoData_Record(const MemoryBound& bound = MemoryBound::FromEnvironment());
    ~CqoData_Record();
    CqoData_Record(const CqoData_Record&) = delete;
    CqoData_Record& operator=(const CqoData_Record&) = delete;

    // Capture, on the host's threads.
    void Record_Data(const unsigned char* pData, int nLength, int nRecordType)
        EXCLUDES(m_mutexRecord);

    // A training.
    void Start_Record(int nTrainNo, int nCourseNo, int nUnused) EXCLUDES(m_mutexDB);
    void Stop_Record(int nTrainNo, int nUnused1, int nUnused2) EXCLUDES(m_mutexDB);
    void Record_Training_SysID(int nTrainNo, int* pSysID, int nCount, int nSysType)
        EXCLUDES(m_mutexDB);

    // The double buffer. The caller holds m_mutexRecord or m_mutexDB (either keeps the roles,
    // which the analysis cannot say); the switch needs both.
    CRecordBuffer* GetTempRD_Vec();
    CRecordBuffer* GetSaveRD_Vec();
    void Change_CurTempRD_Index() REQUIRES(m_mutexDB, m_mutexRecord);
    int Get_TempRD_Cnt();
    // False when the memory bound has no room for the record (then counted as dropped).
    bool Add_Record_Data(RECORD_DATA rec) REQUIRES(m_mutexRecord);

    // The batch writer: writes the saving buffer, then applies the switch policy.
    void Save_Data() EXCLUDES(m_mutexRecord);

    std::string GBK2UTF8(const char* szText);

    // "<training>-<course>-<seconds>.db", the name of a training's file in "Record_Data/".
    static std::string Training_File_Name(int nTrainNo, int nCourseNo, int nSecond);
    // Each takes m_mutexDB; the recorder's own code, which holds it, calls the parts below.
    void Open_DataBase(int nTrainNo, int nCourseNo, int nSecond) EXCLUDES(m_mutexDB);
    void Close_DataBase() EXCLUDES(m_mutexDB);
    void Record_Training_StartTime(int nTrainNo, int nStartTime, int nCourseNo) EXCLUDES(m_mutexDB);
    void Record_Training_EndTime(int nTrainNo, int nEndTime) EXCLUDES(m_mutexDB);

  private:
    friend struct CqoData_RecordProbe;  // white-box tests

    void Record_TCPIn_Data(const unsigned char* pData, int nLength) REQUIRES(m_mutexRecord);
    void Record_UDPIn_Data(const unsigned char* pData, int nLength) REQUIRES(m_mutexRecord);
    void Record_TCPOut_Data(const unsigned char* pData, int nLength) REQUIRES(m_mutexRecord);
    void Record_UDPOut_Data(const unsigned char* pData, int nLength) REQUIRES(m_mutexRecord);
    void Record_UDPView_Data(const unsigned char* pData, int nLength) REQUIRES(m_mutexRecord);
    void Build_Record(int nRecordType, const unsigned char* pData, int nLength)
        REQUIRES(m_mutexRecord);
    // m_bAddDone is false for the life of one, also when the append fails.
    class AddInProgress;

    // The training file.
    // Makes "Record_Data/"; false, with the reason kept and reported, when it cannot.
    bool Make_Record_Folder(int nTrainNo, const std::string& strFolder) REQUIRES(m_mutexDB);
    // Opens the file and creates its tables, with bWithRow also the training row of
    // m_nFileTrainNo, m_nRowStartTime, m_nRowStartDate and m_claimed in the same commit; throws
    // what fails, but for the row, which is reported.
    void Open_File(const std::string& strPath, bool bWithRow = false) REQUIRES(m_mutexDB);
    // A file of the training's own, claimed with the first free second count from nFrom on
    // and opened, with its tables made by this recorder or, where a fault that can pass (a
    // lock another program holds, a full disk) holds them off, pending. False, with the
    // reason kept and reported, when there is none. bWithRow: the training row goes in with the
    // tables (Open_File).
    bool Open_New_File(int nTrainNo, int nCourseNo, int nFrom, bool bWithRow = false)
        REQUIRES(m_mutexDB);
    // Makes the pending tables of the training's file and writes its row; false while the
    // fault lasts (m_strTablesFault). Where another writer has made its own tables there,
    // that file is left to it and the training takes the next free name.
    bool Make_Pending_Tables() REQUIRES(m_mutexDB);
    // Closes the claimed file, which has none of the training's tables, and gives back its
    // name where it holds nothing of anyone's; one line says which.
    void Give_Up_Claimed_File(int nTrainNo, const std::string& strCause) REQUIRES(m_mutexDB);
    void Report_Taken_By_Another(int nTrainNo) REQUIRES(m_mutexDB);
    void Close_File() REQUIRES(m_mutexDB);
    // The training row: its start, its end time, as the interface's functions above.
    void Write_Training_Row(int nTrainNo, int nStartTime, int nCourseNo, int nDate)
        REQUIRES(m_mutexDB);
    // Its statements alone, inside a transaction that the caller holds; throws what fails.
    void Insert_Training_Row(int nTrainNo, int nStartTime, int nCourseNo, int nDate)
        REQUIRES(m_mutexDB);
    void Write_End_Time(int nTrainNo, int nEndTime) REQUIRES(m_mutexDB);

    // The batch writer's parts.
    void Write_Batch(const CRecordBuffer& vecSave, size_t nFrom) REQUIRES(m_mutexDB);
    void Write_Block(CppSQLite3Statement (&stmts)[5], const CRecordBuffer& vecSave, size_t nFrom,
                     size_t nTo);
    bool Write_Saving(CRecordBuffer& vecSave) REQUIRES(m_mutexDB);
    void Clear_Saving(CRecordBuffer& vecSave) REQUIRES(m_mutexDB);
    void Flush_All(std::chrono::steady_clock::time_point tDeadline) REQUIRES(m_mutexDB)
        EXCLUDES(m_mutexRecord);
    // Storage ahead of capture in the receiving buffer.
    void Keep_Storage_Ahead() REQUIRES(m_mutexDB) EXCLUDES(m_mutexRecord);
    // SQLite's busy handler: while the writer waits for a file that another process holds,
    // capture goes on, and its storage is prepared meanwhile. It runs on the waiting thread,
    // inside a statement of the recorder's (which holds m_mutexDB) or of a white-box test's
    // (which may not): it takes m_mutexDB again only if that thread holds it already, the lock
    // being recursive, and does nothing otherwise.
    static void While_Busy(void* pSelf);
    // Gives the buffers' storage above their starting reserve and the spares back to the
    // system; takes m_mutexRecord only for a moment: the batch writer calls it once the spares
    // have gone unused for a hold.
    void Give_Back_Storage() REQUIRES(m_mutexDB) EXCLUDES(m_mutexRecord);
    // The same storage kept among the budget's spares, for the next growth: the writer has
    // caught up after a stall, or the training has ended, and the flow may grow again.
    void Park_Storage() REQUIRES(m_mutexDB) EXCLUDES(m_mutexRecord);
    void End_Training(int nTrainNo) EXCLUDES(m_mutexDB);
    // What capture dropped at the memory bound, reported in one loss line and counted from
    // zero again.
    void Report_Bound_Drops(size_t nDropped) REQUIRES(m_mutexDB) EXCLUDES(m_mutexRecord);
    void Create_SaveThread();
    void ThreadFun_SaveData() EXCLUDES(m_mutexDB, m_mutexRecord);

    // Lock order: m_mutexDB before m_mutexRecord, never the reverse. m_mutexDB is held by
    // whoever uses the file or the saving buffer (the batch writer, a training's start and
    // end); m_mutexRecord by capture for each append, and by the writer for a moment. The
    // atomics below order nothing that these locks do not, except where said.

    const MemoryBound m_bound;
    // Counts the blocks of both buffers, which refer to it until they are freed: declared
    // before them.
    CBlockBudget m_budget;
    CppSQLite3DB m_DataBase GUARDED_BY(m_mutexDB);
    // Receiving buffer: 1 or 2; -1 means none. Changed under both locks, so either one keeps
    // it; the other buffer is the saving one. Atomic so that a reader holding only one of the
    // locks reads a whole value.
    std::atomic<int> m_nCurTempRD_Index;
    // Training being recorded, -1 when none; set under m_mutexDB. Atomic for the lines that
    // name it.
    std::atomic<int> m_nCurTrainNo;
    double m_dLastSwitchTime GUARDED_BY(m_mutexDB);  // GetNowTime of the last buffer switch
    // False while an append is in progress; set by appends and read by the switch, both under
    // m_mutexRecord, which orders them: the switch never moves a buffer an append is changing.
    std::atomic<bool> m_bAddDone GUARDED_BY(m_mutexRecord);
    // Capture accepts messages while true. Capture reads it first without a lock, to return at
    // once while no training records; it is cleared under m_mutexRecord, and capture tests it
    // again under that lock, so no append follows a stop. A start stores true after it has
    // prepared the file and the storage, and capture's load sees them (release, acquire).
    std::atomic<bool> m_bRecording;
    // The receiving buffer's appends are guarded by m_mutexRecord; the saving buffer is the
    // batch writer's under m_mutexDB. Which is which changes with m_nCurTempRD_Index, so the
    // analysis cannot name their lock.
    CRecordBuffer m_vecRecord1;
    CRecordBuffer m_vecRecord2;
    CRecursiveMutex m_mutexRecord;
    CRecursiveMutex m_mutexDB;
    // Set only by destruction, which then joins the thread: it orders nothing.
    std::atomic<bool> m_bStopThread;

    // The limits above and those of the memory bound; white-box tests make them small. Set
    // before any training starts, and under m_mutexDB where every run of the save thread reads
    // them (the spares' hold).
    struct Limits {
        double dRetryPauseS = kRetryPauseS;
        size_t nKeepRecords = 0;
        size_t nSwitchCount = kSwitchCount;
        double dStopWaitS = kStopWaitS;
        int nBusyTimeoutMs = CppSQLite3DB::kBusyTimeoutMs;
        double dSpareHoldS = kSpareHoldS;
    };
    Limits m_limits;

    // Training whose file is open or failed to open.
    int m_nFileTrainNo GUARDED_BY(m_mutexDB) = -1;
    // Why that training has no open file; empty when it has one.
    std::string m_strFileFault GUARDED_BY(m_mutexDB);
    KeptBatch m_kept GUARDED_BY(m_mutexDB);  // the saving buffer's batch, and what became of it
    // The two buffers' storage.
    CRecordStorage m_storage GUARDED_BY(m_mutexDB){m_vecRecord1, m_vecRecord2, m_mutexRecord,
                                                   m_budget, m_bound.SwitchCount(kSwitchCount) + 1};
    // Messages that capture dropped for want of room within the bound, not yet reported.
    size_t m_nBoundDrops GUARDED_BY(m_mutexRecord) = 0;
    // True once Add_Record_Data has stored a record as it was given, whose bytes after its
    // payload need not be zero. Until then every record in the storage has zeros after its
    // payload, so capture clears only what the slot's last record held beyond the new one.
    bool m_bRawRecords GUARDED_BY(m_mutexRecord) = false;
    // Messages whose length is below -32, so that no byte of them can be kept; reported when
    // the training ends.
    size_t m_nLengthDrops GUARDED_BY(m_mutexRecord) = 0;
    // The next loss line of those, not before.
    std::chrono::steady_clock::time_point m_tNextDropsLine GUARDED_BY(m_mutexDB);
    // The next look at whether the spares were taken since the last, not before.
    std::chrono::steady_clock::time_point m_tNextSpareLook GUARDED_BY(m_mutexDB);
    // The training's file as claimed; whether its tables wait for a fault to pass, and which.
    ClaimedFile m_claimed GUARDED_BY(m_mutexDB);
    bool m_bTablesPending GUARDED_BY(m_mutexDB) = false;
    std::string m_strTablesFault GUARDED_BY(m_mutexDB);
    // The training row's start, kept for tables made late.
    int m_nRowStartTime GUARDED_BY(m_mutexDB) = 0;
    int m_nRowStartDate GUARDED_BY(m_mutexDB) = 0;

    std::thread m_threadSave;
};
