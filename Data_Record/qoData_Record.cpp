#include "qoData_Record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "CommonAPI.h"
#include "coding_conv.h"
#include "record_tables.h"

namespace {

// The file format: the tables' texts, created in one transaction, and the statements that fill
// the tables. Kept in UTF-8; GBK2UTF8 passes them through unchanged.
std::string SchemaSQL(bool bCommit = true) {
    std::string strSQL = "begin;\n";
    for (const char* szCreate : record_tables::kCreateSQL) strSQL += std::string(szCreate) + ";\n";
    return bCommit ? strSQL + "commit;" : strSQL;
}

// "insert into <table> VALUES (?,...)" with one parameter per column.
std::string InsertSQL(const char* szTable, int nColumns) {
    std::string strSQL = std::string("insert into ") + szTable + " VALUES (?";
    for (int i = 1; i < nColumns; ++i) strSQL += ",?";
    return strSQL + ")";
}

// The statements that fill the tables, named as the tables are created.
struct FillSQL {
    std::string strInsert[5];  // by record kind - 1
    std::string strDeleteTraining;
    std::string strInsertTraining;
    std::string strEndTimeFormat;   // end time, end date, training
    std::string strSysIDFormat[5];  // list, training; in the order of record_tables::kSysIDs

    FillSQL() {
        using namespace record_tables;
        for (int k = 0; k < 5; ++k) strInsert[k] = InsertSQL(kMessages[k], 4);
        strDeleteTraining = std::string("delete from ") + kTraining;
        strInsertTraining = InsertSQL(kTraining, 11);
        const std::string strUpdate = std::string("Update ") + kTraining + " set ";
        const std::string strWhere = std::string(" where ") + kTrainNo + " = %d";
        strEndTimeFormat = strUpdate + kEndTime + " = %d," + kEndDate + " = %d" + strWhere;
        for (int k = 0; k < 5; ++k)
            strSysIDFormat[k] = strUpdate + kSysIDs[k] + " = '%s'" + strWhere;
    }
};

const FillSQL& Fill() {
    static const FillSQL s_fill;
    return s_fill;
}

const char* SysIDFormat(int nSysType) {
    constexpr int kKinds[5] = {ST_XD, ST_DD, ST_HD, ST_VIEW, ST_TEACH};
    for (int k = 0; k < 5; ++k) {
        if (nSysType == kKinds[k]) return Fill().strSysIDFormat[k].c_str();
    }
    return nullptr;
}

// One line, in the form of every line of the recorder, saying what was not done and why.
void Report(int nTrainNo, const char* szWhat, const CppSQLite3Exception& e) {
    // The cause comes from the database: plain text, passed as an argument, never a format.
    OutDebugString("Data_Record: training %d: %s (%s)\n", nTrainNo, szWhat, e.errorCause().c_str());
}

// After a failure inside a transaction, end it so that it does not swallow what follows.
void RollbackOpenTransaction(int nTrainNo, CppSQLite3DB& db) {
    if (!db.inTransaction()) return;
    try {
        db.execDML("rollback;");
    } catch (const CppSQLite3Exception& e) {
        Report(nTrainNo, "failed transaction not rolled back", e);
    }
}

// Little-endian signed 16-bit command number from the first two payload bytes.
int CommandNo(const RECORD_DATA& rec) {
    return static_cast<int16_t>(static_cast<uint16_t>(rec.byData[0] | (rec.byData[1] << 8)));
}

// The payload bytes of a record that count. A record given whole (Add_Record_Data) may carry
// a length outside what it holds: it keeps its 1024 bytes for a longer one, none for a negative
// one, as capture keeps at most 1024 bytes of a message.
int StoredLength(const RECORD_DATA& rec) {
    return std::clamp(rec.nDataLen, 0, static_cast<int>(sizeof rec.byData));
}

// The batch writer reads records that capture wrote up to a minute before, gone from the
// caches by then, and SQLite's work on a row is short: each row waited for its record's lines
// to come from memory. The writer asks for the lines of the records ahead of the one it
// inserts: the first line of one, and the payload's lines of a nearer one, whose length is in
// its first line, fetched already. Rows ahead:
constexpr size_t kFetchHeaderAhead = 4;
constexpr size_t kFetchPayloadAhead = 2;
constexpr uintptr_t kLine = 64;

void FetchHeader(const RECORD_DATA& rec) {
    __builtin_prefetch(&rec);
}

// The lines after the first that hold the payload's bytes that count.
void FetchPayload(const RECORD_DATA& rec) {
    const uintptr_t nEnd =
        reinterpret_cast<uintptr_t>(rec.byData) + static_cast<uintptr_t>(StoredLength(rec));
    for (uintptr_t n = (reinterpret_cast<uintptr_t>(&rec) | (kLine - 1)) + 1; n < nEnd; n += kLine)
        __builtin_prefetch(reinterpret_cast<const void*>(n));
}

void PauseNs(long nNs) {
    timespec req{0, nNs};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

using SteadyClock = std::chrono::steady_clock;

constexpr double kSwitchPeriodS = record_tables::kSwitchPeriodMs / 1000.0;

SteadyClock::time_point After(double dSeconds) {
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(dSeconds));
}

int RemainingMs(SteadyClock::time_point tDeadline) {
    const auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - SteadyClock::now())
            .count();
    return static_cast<int>(std::clamp<decltype(nMs)>(nMs, 0, 24 * 3600 * 1000));
}

// The module folder, worked out once while the library is being loaded: the loader may know
// the library by a name relative to the folder that was current then, and the host may change
// that folder afterwards.
struct ModuleFolder {
    std::string strPath;  // absolute, ending in "/"; empty when the library's file was not found
    int nFd = -1;         // the folder itself, opened once: it names the folder at any length
    ModuleFolder() : strPath(GetFolder_Module_2()) {
        if (!strPath.empty()) nFd = ::open(strPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~ModuleFolder() {
        if (nFd >= 0) ::close(nFd);
    }
    ModuleFolder(const ModuleFolder&) = delete;
    ModuleFolder& operator=(const ModuleFolder&) = delete;
};
const ModuleFolder g_moduleFolder;

// SQLite takes names of at most 512 bytes; a training file's name with its journal's ending
// adds at most 48 to the folder's.
constexpr size_t kSQLiteNameLimit = 512;
constexpr size_t kLongestFileName = 48;

// "Record_Data/" beside the library, named so that SQLite takes it: by its path when that is
// short enough, else through the folder opened at load. Empty when the folder is not known.
std::string RecordFolder() {
    if (g_moduleFolder.strPath.empty()) return std::string();
    std::string strFolder = g_moduleFolder.strPath + "Record_Data/";
    if (strFolder.size() + kLongestFileName > kSQLiteNameLimit && g_moduleFolder.nFd >= 0) {
        strFolder = "/proc/self/fd/" + std::to_string(g_moduleFolder.nFd) + "/Record_Data/";
    }
    return strFolder;
}

// A training file's name is claimed by creating the file itself, exclusively, before SQLite
// opens it: of the applications that share one folder and start the same training in the same
// second, one makes each name and the others take the next second. SQLite takes the empty file
// as a new database. The identity tells the claimed file from one that took its name later.
using FileId = CqoData_Record::ClaimedFile;

enum class Claim { Made, Taken, Failed };

// SQLite's own mode for the files it makes, before the umask.
constexpr mode_t kFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

// A file, a folder or a symlink (dangling ones too) at the name takes it: O_EXCL follows none.
Claim ClaimName(const std::string& strPath, FileId& id, int& nErr) {
    for (;;) {
        const int nFd =
            ::open(strPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kFileMode);
        if (nFd >= 0) {
            struct stat st {};
            if (::fstat(nFd, &st) == 0) {
                id.nDev = static_cast<uint64_t>(st.st_dev);
                id.nIno = static_cast<uint64_t>(st.st_ino);
            }
            // Closed before SQLite opens the file: closing a descriptor of a file drops every
            // POSIX lock the process holds on it, SQLite's included.
            ::close(nFd);
            return Claim::Made;
        }
        if (errno == EINTR) continue;
        if (errno == EEXIST) return Claim::Taken;
        nErr = errno;
        return Claim::Failed;
    }
}

// SQLite's locks are POSIX locks on these bytes of the database file: the pending byte, the
// reserved byte and the shared range after them.
constexpr off_t kSQLiteLockStart = 0x40000000;
constexpr off_t kSQLiteLockBytes = 512;

// Gives back the name of a claimed file that holds nothing of anyone's, and only while this
// process holds it: under a write lock over SQLite's lock bytes, which it gets only when no
// other connection reads or writes the file, and which keeps every other one out meanwhile.
// The lock belongs to the descriptor, not the process (an open file description lock), so
// that a connection of the host's own process counts as another.
// The name must still lead to the claimed file itself (not a link, not another file put in
// its place), the file must still be empty, and no journal may lie beside it (one would be
// another writer's, or an unfinished one of this recorder's, to be rolled back by SQLite).
// The recorder's own connection to the file is closed before: closing this descriptor drops
// every lock the process holds on the file. True when the file is gone.
bool GiveBackName(const std::string& strPath, const FileId& id) {
    const int nFd = ::open(strPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (nFd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kSQLiteLockStart;
    lock.l_len = kSQLiteLockBytes;
    struct stat st {};
    struct stat stName {};
    struct stat stJournal {};
    const bool bOurs = ::fcntl(nFd, F_OFD_SETLK, &lock) == 0 && ::fstat(nFd, &st) == 0 &&
                       S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == id.nDev &&
                       static_cast<uint64_t>(st.st_ino) == id.nIno && st.st_size == 0 &&
                       ::lstat((strPath + "-journal").c_str(), &stJournal) != 0 &&
                       errno == ENOENT && ::lstat(strPath.c_str(), &stName) == 0 &&
                       stName.st_dev == st.st_dev && stName.st_ino == st.st_ino;
    const bool bGone = bOurs && ::unlink(strPath.c_str()) == 0;
    ::close(nFd);
    return bGone;
}

// The first table text failed because the table is there: a writer that does not claim names
// (a direct Open_DataBase, an older recorder) opened the file between the claim and the open.
bool TablesMadeByAnother(const CppSQLite3Exception& e) {
    return e.errorCode() == 1 && e.errorCause().find("already exists") != std::string::npos;
}

}  // namespace

// ---- construction and destruction ----

CqoData_Record::CqoData_Record(const MemoryBound& bound)
    : m_bound(bound),
      m_budget(bound.Blocks()),
      m_nCurTempRD_Index(1),
      m_nCurTrainNo(-1),
      m_dLastSwitchTime(0.0),
      m_bAddDone(true),
      m_bRecording(false),
      m_vecRecord1(bound.SwitchCount(kSwitchCount) + 1, &m_budget),
      m_vecRecord2(bound.SwitchCount(kSwitchCount) + 1, &m_budget),
      m_bStopThread(false) {
    m_limits.nSwitchCount = bound.SwitchCount(kSwitchCount);
    m_limits.nKeepRecords = bound.KeepRecords(kSwitchCount);
    m_DataBase.setBusyWork(&CqoData_Record::While_Busy, this);
    // The storage ahead of capture and both buffers' reserve are prepared now, so that no
    // training's start waits for their pages (on a new recorder that was most of the first
    // start) and the first training's first flood fills a batch in each buffer without a page
    // fault (docs/PERFORMANCE.md). Any training at a thousand messages a second fills both
    // reserves, which are never given back.
    try {
        CRecursiveLock lockDB(m_mutexDB);
        m_storage.Prepare(m_vecRecord1);  // the receiving buffer of a new recorder
        m_storage.TouchReserve(m_vecRecord2);
    } catch (const std::bad_alloc&) {
        // Capture allocates for itself, and the save thread tries again.
    }
    // The first period starts with the save thread.
    m_dLastSwitchTime = GetNowTime(0);
    Create_SaveThread();
}

CqoData_Record::~CqoData_Record() {
    m_bStopThread = true;
    try {
        CRecursiveLock lockDB(m_mutexDB);
        size_t nDropped = 0, nLengthDrops = 0;
        {
            CRecursiveLock lockRecord(m_mutexRecord);
            nDropped = std::exchange(m_nBoundDrops, 0);
            nLengthDrops = std::exchange(m_nLengthDrops, 0);
        }
        Report_Bound_Drops(nDropped);
        if (nLengthDrops > 0) {
            KeptBatch::Report_Dropped(m_nFileTrainNo, nLengthDrops, "length below -32");
        }
        // Records still buffered are not written; say how many, and drop them now so that a
        // last run of the save thread does not try to write them into a closed file.
        const size_t nLeft = m_vecRecord1.size() + m_vecRecord2.size() - m_kept.From();
        m_kept.Abandon(m_nFileTrainNo);
        if (m_bRecording || nLeft > 0) {
            OutDebugString(
                "Data_Record: recorder stopped during training %d, %zu buffered "
                "records discarded\n",
                m_nCurTrainNo.load(), nLeft);
        }
        m_vecRecord1.clear();
        m_vecRecord2.clear();
        if (m_bTablesPending) Give_Up_Claimed_File(m_nFileTrainNo, m_strTablesFault);
        Close_File();
    } catch (...) {
        // Destruction goes on: the save thread must still be joined.
    }
    if (m_threadSave.joinable()) m_threadSave.join();
}

// ---- the double buffer ----

CRecordBuffer* CqoData_Record::GetTempRD_Vec() {
    switch (m_nCurTempRD_Index.load()) {
        case 1:
            return &m_vecRecord1;
        case 2:
            return &m_vecRecord2;
        default:
            return nullptr;
    }
}

CRecordBuffer* CqoData_Record::GetSaveRD_Vec() {
    switch (m_nCurTempRD_Index.load()) {
        case 1:
            return &m_vecRecord2;
        case 2:
            return &m_vecRecord1;
        default:
            return nullptr;
    }
}

void CqoData_Record::Change_CurTempRD_Index() {
    const int nIndex = m_nCurTempRD_Index.load();
    m_nCurTempRD_Index = nIndex == 1 ? 2 : nIndex == 2 ? 1 : -1;
}

int CqoData_Record::Get_TempRD_Cnt() {
    const CRecordBuffer* pVec = GetTempRD_Vec();
    return pVec == nullptr ? 0 : static_cast<int>(pVec->size());
}

// Plain stores suffice: the switch reads the flag under the record lock, which every append
// holds, as the constructor requires.
class CqoData_Record::AddInProgress {
  public:
    explicit AddInProgress(CqoData_Record& rec) REQUIRES(rec.m_mutexRecord)
        : m_bAddDone(rec.m_bAddDone) {
        m_bAddDone.store(false, std::memory_order_relaxed);
    }
    ~AddInProgress() { m_bAddDone.store(true, std::memory_order_release); }
    AddInProgress(const AddInProgress&) = delete;
    AddInProgress& operator=(const AddInProgress&) = delete;

  private:
    std::atomic<bool>& m_bAddDone;
};

bool CqoData_Record::Add_Record_Data(RECORD_DATA rec) {
    AddInProgress adding(*this);
    CRecordBuffer* pVec = GetTempRD_Vec();
    if (pVec == nullptr) return false;
    m_bRawRecords = true;
    if (pVec->push_back(rec, &m_budget)) return true;
    ++m_nBoundDrops;
    return false;
}

// ---- capture ----

void CqoData_Record::Record_Data(const unsigned char* pData, int nLength, int nRecordType) {
    if (!m_bRecording) return;
    CRecursiveLock lock(m_mutexRecord);
    // Tested again under the lock: Stop_Record clears the flag under this lock, so no record
    // can be appended after the stop has written out the buffers.
    if (!m_bRecording) return;
    switch (nRecordType) {
        case RT_TCP_IN:
            Record_TCPIn_Data(pData, nLength);
            break;
        case RT_UDP_IN:
            Record_UDPIn_Data(pData, nLength);
            break;
        case RT_TCP_OUT:
            Record_TCPOut_Data(pData, nLength);
            break;
        case RT_UDP_OUT:
            Record_UDPOut_Data(pData, nLength);
            break;
        case RT_UDP_VIEW:
            Record_UDPView_Data(pData, nLength);
            break;
        default:
            break;
    }
}

void CqoData_Record::Record_TCPIn_Data(const unsigned char* pData, int nLength) {
    Build_Record(RT_TCP_IN, pData, nLength);
}
void CqoData_Record::Record_UDPIn_Data(const unsigned char* pData, int nLength) {
    Build_Record(RT_UDP_IN, pData, nLength);
}
void CqoData_Record::Record_TCPOut_Data(const unsigned char* pData, int nLength) {
    Build_Record(RT_TCP_OUT, pData, nLength);
}
void CqoData_Record::Record_UDPOut_Data(const unsigned char* pData, int nLength) {
    Build_Record(RT_UDP_OUT, pData, nLength);
}
void CqoData_Record::Record_UDPView_Data(const unsigned char* pData, int nLength) {
    Build_Record(RT_UDP_VIEW, pData, nLength);
}

void CqoData_Record::Build_Record(int nRecordType, const unsigned char* pData, int nLength) {
    // The host hands over the message length; the record keeps 32 bytes more, at most 1024.
    // A length below -32 has no byte count at all: the message is dropped, never read, and
    // counted, so that it is not lost without a word.
    if (nLength < -32) {
        ++m_nLengthDrops;
        return;
    }
    const int nDataLen = nLength > 1024 - 32 ? 1024 : nLength + 32;
    const size_t nCopy = static_cast<size_t>(nDataLen);
    // The append of Add_Record_Data, with the record built in its place in the buffer: each of
    // its bytes is written once, instead of a zeroed record filled and then copied twice.
    AddInProgress adding(*this);
    CRecordBuffer* pVec = GetTempRD_Vec();
    if (pVec == nullptr) return;
    const bool bRawRecords = m_bRawRecords;
    const bool bStored = pVec->emplace_back(&m_budget, [&](RECORD_DATA& rec) {
        // The slot holds zeros (a new block) or an earlier capture, zero after its payload:
        // only the bytes of that payload beyond the new one need clearing. At 232 bytes that
        // writes 5 of the record's 17 lines; what the lines of zeros cost a capture is in
        // docs/PERFORMANCE.md.
        // The slot is written before it is read: a page that capture reaches before the writer
        // has brought it into memory is then faulted in writable at once, where a read first
        // maps the shared zero page and the write faults again, with a flush of the other
        // cores' address caches (docs/PERFORMANCE.md).
        rec.nRecordType = nRecordType;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        const int nOldLen = rec.nDataLen;
        const size_t nDirty = bRawRecords || nOldLen < 0 || nOldLen > 1024
                                  ? sizeof rec.byData
                                  : static_cast<size_t>(nOldLen);
        // Date and time from one clock reading, which agree and cost one reading of the clock
        // (docs/PERFORMANCE.md).
        GetNumDateTime_MillSec_2(&rec.nRecordDate, &rec.nSaveTime);
        rec.nDataLen = nDataLen;
        if (nCopy > 0) std::memcpy(rec.byData, pData, nCopy);
        if (nDirty > nCopy) std::memset(rec.byData + nCopy, 0, nDirty - nCopy);
    });
    // No room within the memory bound: the writer reports the count.
    if (!bStored) ++m_nBoundDrops;
}

// ---- text conversion ----

std::string CqoData_Record::GBK2UTF8(const char* szText) {
    return gbk_to_utf8_str(szText);
}

// ---- the training file ----

std::string CqoData_Record::Training_File_Name(int nTrainNo, int nCourseNo, int nSecond) {
    std::string strName = Str_Format("%d-%d-%d.tmp", nTrainNo, nCourseNo, nSecond);
    // Only the name gets its ending: a module folder whose path holds ".tmp" stays as it is.
    String_ReplaceAll(strName, ".tmp", ".db");
    return strName;
}

bool CqoData_Record::Make_Record_Folder(int nTrainNo, const std::string& strFolder) {
    if (strFolder.empty()) {
        m_strFileFault = "the library's folder is not known";
    } else if (!CreateESDirectory(strFolder) && !CreateESDirectory(strFolder)) {
        m_strFileFault = "folder " + strFolder + " cannot be made";
    }
    if (m_strFileFault.empty()) return true;
    OutDebugString("Data_Record: training %d: %s\n", nTrainNo, m_strFileFault.c_str());
    return false;
}

void CqoData_Record::Open_File(const std::string& strPath, bool bWithRow) {
    // The path is made of file-system bytes (the module folder) and numbers; converting it as
    // GBK would name a folder that does not exist whenever it holds other characters.
    // Every call on the connection is made under m_mutexDB (the analysis checks it), so
    // SQLite's own lock in each call would only add to every row of a batch.
    m_DataBase.open(strPath.c_str(), CppSQLite3DB::Calls::kSerialisedByCaller);
    m_DataBase.setBusyTimeout(m_limits.nBusyTimeoutMs);
    if (!bWithRow) {
        m_DataBase.execDML(GBK2UTF8(SchemaSQL().c_str()).c_str());
        return;
    }
    // The tables and the training row in one transaction: one commit, whose syncs of the
    // journal, the folder and the file a start waits for, where two commits waited twice. A row
    // that fails costs only itself: it goes back to its savepoint, and the tables are committed.
    m_DataBase.execDML(GBK2UTF8(SchemaSQL(false).c_str()).c_str());
    try {
        m_DataBase.execDML("savepoint training_row;");
        Insert_Training_Row(m_nFileTrainNo, m_nRowStartTime, m_claimed.nCourseNo, m_nRowStartDate);
        m_DataBase.execDML("release training_row;");
    } catch (const CppSQLite3Exception& e) {
        Report(m_nFileTrainNo, "training row not stored", e);
        m_DataBase.execDML("rollback to training_row; release training_row;");
    }
    m_DataBase.execDML("commit;");
}

void CqoData_Record::Open_DataBase(int nTrainNo, int nCourseNo, int nSecond) {
    const std::string strFolder = RecordFolder();

    CRecursiveLock lock(m_mutexDB);
    m_DataBase.close();
    m_bTablesPending = false;
    m_nFileTrainNo = nTrainNo;
    m_strFileFault.clear();
    if (!Make_Record_Folder(nTrainNo, strFolder)) return;
    try {
        Open_File(strFolder + Training_File_Name(nTrainNo, nCourseNo, nSecond));
    } catch (const CppSQLite3Exception& e) {
        Report(nTrainNo, "file not opened", e);
        RollbackOpenTransaction(nTrainNo, m_DataBase);
        if (!m_DataBase.isOpen()) m_strFileFault = e.errorCause();
    }
}

bool CqoData_Record::Open_New_File(int nTrainNo, int nCourseNo, int nFrom, bool bWithRow) {
    m_DataBase.close();
    m_bTablesPending = false;
    m_nFileTrainNo = nTrainNo;
    m_strFileFault.clear();
    const std::string strFolder = RecordFolder();
    if (!Make_Record_Folder(nTrainNo, strFolder)) return false;
    int nSecond = nFrom;
    for (int i = 0; i < kNameSearch; ++i, ++nSecond) {
        const std::string strPath = strFolder + Training_File_Name(nTrainNo, nCourseNo, nSecond);
        ClaimedFile claimed;
        int nErr = 0;
        const Claim claim = ClaimName(strPath, claimed, nErr);
        if (claim == Claim::Taken) continue;
        if (claim == Claim::Failed) {
            m_strFileFault = "file " + strPath + " cannot be made (" +
                             std::error_code(nErr, std::generic_category()).message() + ")";
            OutDebugString("Data_Record: training %d: %s\n", nTrainNo, m_strFileFault.c_str());
            return false;
        }
        claimed.strPath = strPath;
        claimed.nCourseNo = nCourseNo;
        claimed.nSecond = nSecond;
        m_claimed = claimed;
        try {
            Open_File(strPath, bWithRow);
            return true;
        } catch (const CppSQLite3Exception& e) {
            // The lines below give the cause.
            RollbackOpenTransaction(nTrainNo, m_DataBase);
            if (TablesMadeByAnother(e)) {
                // Its tables and its row are the other writer's: left to it, untouched.
                m_DataBase.close();
                Report_Taken_By_Another(nTrainNo);
                continue;
            }
            if (e.mayPass() && m_DataBase.isOpen()) {
                // Another connection's lock, a full disk: the file stays this training's, and
                // its tables are made once the fault has passed.
                m_bTablesPending = true;
                m_strTablesFault = e.errorCause();
                OutDebugString(
                    "Data_Record: training %d: file %s: tables not made yet (%s), its messages "
                    "kept until they are\n",
                    nTrainNo, strPath.c_str(), m_strTablesFault.c_str());
                return true;
            }
            Give_Up_Claimed_File(nTrainNo, e.errorCause());
            return false;
        }
    }
    m_strFileFault = Str_Format("every file name up to second %d is taken", nSecond - 1);
    OutDebugString("Data_Record: training %d: %s\n", nTrainNo, m_strFileFault.c_str());
    return false;
}

void CqoData_Record::Report_Taken_By_Another(int nTrainNo) {
    OutDebugString(
        "Data_Record: training %d: file %s was opened by another writer; taking the next "
        "second\n",
        nTrainNo, m_claimed.strPath.c_str());
}

void CqoData_Record::Give_Up_Claimed_File(int nTrainNo, const std::string& strCause) {
    m_DataBase.close();
    m_bTablesPending = false;
    m_strFileFault = strCause;
    // Nothing of the training is in the file: its name goes back, so that no empty file is
    // left to hold it, unless someone else has it or has written it meanwhile.
    const bool bGone = GiveBackName(m_claimed.strPath, m_claimed);
    OutDebugString("Data_Record: training %d: file %s not made (%s), %s\n", nTrainNo,
                   m_claimed.strPath.c_str(), m_strFileFault.c_str(),
                   bGone ? "removed" : "left as it is");
}

bool CqoData_Record::Make_Pending_Tables() {
    if (!m_bTablesPending) return true;
    const int nTrainNo = m_nFileTrainNo;
    try {
        m_DataBase.execDML(GBK2UTF8(SchemaSQL().c_str()).c_str());
    } catch (const CppSQLite3Exception& e) {
        RollbackOpenTransaction(nTrainNo, m_DataBase);
        if (e.mayPass()) {
            m_strTablesFault = e.errorCause();
            return false;
        }
        if (!TablesMadeByAnother(e)) {
            Give_Up_Claimed_File(nTrainNo, e.errorCause());
            return true;
        }
        // Another writer made its tables in the claimed file while it held it: the file is
        // its own, and the training takes the next free name.
        m_DataBase.close();
        Report_Taken_By_Another(nTrainNo);
        if (!Open_New_File(nTrainNo, m_claimed.nCourseNo, m_claimed.nSecond + 1)) return true;
        if (m_bTablesPending) return false;
    }
    m_bTablesPending = false;
    m_strTablesFault.clear();
    Write_Training_Row(nTrainNo, m_nRowStartTime, m_claimed.nCourseNo, m_nRowStartDate);
    return true;
}

void CqoData_Record::Close_DataBase() {
    CRecursiveLock lock(m_mutexDB);
    Close_File();
}

void CqoData_Record::Close_File() {
    m_DataBase.close();
}

// ---- the training row ----

void CqoData_Record::Record_Training_StartTime(int nTrainNo, int nStartTime, int nCourseNo) {
    CRecursiveLock lock(m_mutexDB);
    Write_Training_Row(nTrainNo, nStartTime, nCourseNo, Get_Number_Date_2());
}

void CqoData_Record::Insert_Training_Row(int nTrainNo, int nStartTime, int nCourseNo, int nDate) {
    m_DataBase.execDML(GBK2UTF8(Fill().strDeleteTraining.c_str()).c_str());
    CppSQLite3Statement stmt =
        m_DataBase.compileStatement(GBK2UTF8(Fill().strInsertTraining.c_str()).c_str());
    stmt.bind(1, nTrainNo);
    stmt.bind(2, nCourseNo);
    stmt.bind(3, nDate);
    stmt.bind(4, nDate);
    stmt.bind(5, nStartTime);
    stmt.bind(6, nStartTime);
    for (int nParam = 7; nParam <= 11; ++nParam) stmt.bind(nParam, "");
    stmt.execDML();
    stmt.finalize();
}

void CqoData_Record::Write_Training_Row(int nTrainNo, int nStartTime, int nCourseNo, int nDate) {
    try {
        // One transaction for both: each commit writes and syncs a journal and the file, and
        // the delete of the empty table alone was a commit of its own.
        m_DataBase.execDML("begin;");
        Insert_Training_Row(nTrainNo, nStartTime, nCourseNo, nDate);
        m_DataBase.execDML("commit;");
    } catch (const CppSQLite3Exception& e) {
        Report(nTrainNo, "training row not stored", e);
        RollbackOpenTransaction(nTrainNo, m_DataBase);
    }
}

void CqoData_Record::Record_Training_EndTime(int nTrainNo, int nEndTime) {
    CRecursiveLock lock(m_mutexDB);
    Write_End_Time(nTrainNo, nEndTime);
}

void CqoData_Record::Write_End_Time(int nTrainNo, int nEndTime) {
    // No training row yet: it is written with the tables, and later switches move its end.
    if (m_bTablesPending) return;
    const int nDate = Get_Number_Date_2();
    try {
        m_DataBase.execDML(
            GBK2UTF8(Str_Format(Fill().strEndTimeFormat.c_str(), nEndTime, nDate, nTrainNo).c_str())
                .c_str());
    } catch (const CppSQLite3Exception& e) {
        Report(nTrainNo, "end time not stored", e);
    }
}

void CqoData_Record::Record_Training_SysID(int nTrainNo, int* pSysID, int nCount, int nSysType) {
    // Identifiers are formatted as integers, so the list holds only digits, minus signs and
    // commas and can stand between quotes as it is.
    std::string strList;
    for (int i = 0; i < nCount; ++i)
        strList += Str_Format(i == nCount - 1 ? "%d" : "%d,", pSysID[i]);
    const char* szFormat = SysIDFormat(nSysType);
    if (szFormat == nullptr) return;
    const std::string strSQL = Str_Format(szFormat, strList.c_str(), nTrainNo);

    CRecursiveLock lock(m_mutexDB);
    try {
        m_DataBase.execDML(GBK2UTF8(strSQL.c_str()).c_str());
    } catch (const CppSQLite3Exception& e) {
        Report(nTrainNo, "system identifiers not stored", e);
    }
}

// ---- the save thread and the batch writer ----

void CqoData_Record::Create_SaveThread() {
    m_threadSave = std::thread(&CqoData_Record::ThreadFun_SaveData, this);
}

void CqoData_Record::ThreadFun_SaveData() {
    while (!m_bStopThread) {
        try {
            Save_Data();
        } catch (const std::exception& e) {
            // Not a database failure (memory, text conversion): the host's process must not
            // end for it, and the next run may succeed.
            OutDebugString("Data_Record: save thread: %s\n", e.what());
        }
        PauseNs(kPauseNs);
    }
}

// One run of the batch writer: the saving buffer's batch, then the switch, then the storage.
void CqoData_Record::Save_Data() {
    CRecursiveLock lockDB(m_mutexDB);
    CRecordBuffer* pSave = GetSaveRD_Vec();
    // No buffers at all: nothing to write or to switch.
    if (pSave == nullptr) return;
    // A kept batch gives up its oldest records once it and what waits behind it pass the bound.
    m_kept.Bound(m_nFileTrainNo, pSave->size(), static_cast<size_t>(Get_TempRD_Cnt()),
                 m_limits.nKeepRecords);
    if (pSave->size() <= m_kept.From()) {
        // Nothing of the saving buffer is left to write (it was empty, or the bound dropped
        // the rest): it is emptied, ready for the switch.
        Clear_Saving(*pSave);
    } else if (m_kept.Due()) {
        // A new batch, or a kept one whose pause is over: written and emptied, or kept again.
        if (Write_Saving(*pSave)) Clear_Saving(*pSave);
    }
    // Else a kept batch waits out its pause, holding the saving buffer meanwhile.

    const int nTime = GetNumTime_MillSec_2();
    bool bSwitched = false;
    double dNow = 0.0;
    size_t nDropped = 0;
    {
        // Under the record lock no append is in progress, so the switch never moves a buffer
        // that an append is changing, and the count is exact. A kept batch still holds the
        // saving place: what was captured since waits behind it, in the receiving buffer.
        CRecursiveLock lockRecord(m_mutexRecord);
        const int nCount = Get_TempRD_Cnt();
        dNow = GetNowTime(0);
        if (m_nBoundDrops > 0 && SteadyClock::now() >= m_tNextDropsLine)
            nDropped = std::exchange(m_nBoundDrops, 0);
        if ((dNow - m_dLastSwitchTime > kSwitchPeriodS ||
             nCount > static_cast<int>(m_limits.nSwitchCount)) &&
            m_bAddDone && pSave->empty()) {
            // The period is over or enough records wait, and the saving buffer is free:
            // capture goes on into it, and what it filled becomes the next batch.
            Change_CurTempRD_Index();
            m_dLastSwitchTime = dNow;
            bSwitched = true;
        }
    }
    Report_Bound_Drops(nDropped);
    // Each switch moves the training's end time on to the time of this run.
    if (bSwitched) Write_End_Time(m_nCurTrainNo, nTime);
    // A clock set back far would hold off the period switch for as long: the period restarts.
    if (m_dLastSwitchTime - kClockBackLimitS > dNow) m_dLastSwitchTime = dNow;
    // The writer has caught up after a stall: the storage that the backlog took waits among the
    // spares, and goes back once a hold has passed without a growth taking any.
    if (m_storage.Outgrown(GetSaveRD_Vec(), GetTempRD_Vec())) {
        Park_Storage();
        m_tNextSpareLook = After(m_limits.dSpareHoldS);
    } else if (SteadyClock::now() >= m_tNextSpareLook) {
        if (m_storage.SparesUnused()) Give_Back_Storage();
        m_tNextSpareLook = After(m_limits.dSpareHoldS);
    }
    // While a training records, the next blocks of capture find their storage ready.
    if (m_bRecording) Keep_Storage_Ahead();
}

void CqoData_Record::Write_Batch(const CRecordBuffer& vecSave, size_t nFrom) {
    constexpr size_t kBlock = CRecordBuffer::kBlockRecords;
    CppSQLite3Statement stmts[5];
    for (int k = 0; k < 5; ++k) {
        stmts[k] = m_DataBase.compileStatement(GBK2UTF8(Fill().strInsert[k].c_str()).c_str());
    }
    m_DataBase.execDML(GBK2UTF8("begin;").c_str());
    const size_t nCount = vecSave.size();
    for (size_t i = nFrom; i < nCount; i += kBlock) {
        // A long batch does not hold up the storage that capture needs meanwhile.
        if (i > nFrom && m_bRecording) Keep_Storage_Ahead();
        Write_Block(stmts, vecSave, i, std::min(i + kBlock, nCount));
    }
    for (CppSQLite3Statement& stmt : stmts) stmt.finalize();
    m_DataBase.execDML(GBK2UTF8("commit;").c_str());
}

// Records [nFrom, nTo) of the saving buffer, each through the statement of its kind.
void CqoData_Record::Write_Block(CppSQLite3Statement (&stmts)[5], const CRecordBuffer& vecSave,
                                 size_t nFrom, size_t nTo) {
    for (size_t i = nFrom; i < nTo; ++i) {
        if (i + kFetchHeaderAhead < nTo) FetchHeader(vecSave[i + kFetchHeaderAhead]);
        if (i + kFetchPayloadAhead < nTo) FetchPayload(vecSave[i + kFetchPayloadAhead]);
        const RECORD_DATA& rec = vecSave[i];
        if (rec.nRecordType < RT_TCP_IN || rec.nRecordType > RT_UDP_VIEW) continue;
        CppSQLite3Statement& stmt = stmts[rec.nRecordType - 1];
        stmt.bind(1, rec.nSaveTime);
        stmt.bind(2, CommandNo(rec));
        stmt.bind(3, rec.nRecordDate);
        // No copy: the saving buffer stays as it is until the batch is over (capture only
        // appends to the other buffer, and this one is emptied after the statements are
        // finalized).
        stmt.bindNoCopy(4, rec.byData, StoredLength(rec));
        stmt.execDML();
        stmt.reset();
    }
}

bool CqoData_Record::Write_Saving(CRecordBuffer& vecSave) {
    const size_t nCount = vecSave.size() - m_kept.From();
    // A file whose tables wait keeps the batch as a failed write into it would.
    if (!Make_Pending_Tables()) {
        m_kept.Failed(m_nFileTrainNo, nCount, m_strTablesFault, After(m_limits.dRetryPauseS));
        return false;
    }
    try {
        Write_Batch(vecSave, m_kept.From());
    } catch (const CppSQLite3Exception& e) {
        // A failed transaction is rolled back whole: a later try writes the batch once.
        RollbackOpenTransaction(m_nFileTrainNo, m_DataBase);
        const std::string strCause =
            !m_DataBase.isOpen() && !m_strFileFault.empty() ? m_strFileFault : e.errorCause();
        if (e.mayPass()) {
            m_kept.Failed(m_nFileTrainNo, nCount, strCause, After(m_limits.dRetryPauseS));
            return false;
        }
        m_kept.Lost(m_nFileTrainNo, nCount, strCause);
        return true;
    }
    m_kept.Written(m_nFileTrainNo, nCount);
    return true;
}

void CqoData_Record::Clear_Saving(CRecordBuffer& vecSave) {
    vecSave.clear();
    m_kept.Restart();
}

// Both buffers, saving first, then what the receiving one holds, until they are empty or the
// deadline has passed; then what is left is dropped and counted.
void CqoData_Record::Flush_All(SteadyClock::time_point tDeadline) {
    for (;;) {
        CRecordBuffer* pSave = GetSaveRD_Vec();
        if (pSave == nullptr) return;
        if (pSave->size() > m_kept.From()) {
            m_DataBase.setBusyTimeout(RemainingMs(tDeadline));
            const bool bDone = Write_Saving(*pSave);
            m_DataBase.setBusyTimeout(m_limits.nBusyTimeoutMs);
            if (!bDone) {
                const int nLeftMs = RemainingMs(tDeadline);
                if (nLeftMs <= 0) break;
                PauseNs(std::min(nLeftMs, 50) * 1000000L);
                continue;
            }
        }
        Clear_Saving(*pSave);
        CRecursiveLock lockRecord(m_mutexRecord);
        if (Get_TempRD_Cnt() == 0) return;
        Change_CurTempRD_Index();
    }
    CRecordBuffer* pSave = GetSaveRD_Vec();
    size_t nWaiting = pSave->size() - m_kept.From();
    {
        CRecursiveLock lockRecord(m_mutexRecord);
        nWaiting += static_cast<size_t>(Get_TempRD_Cnt());
        GetTempRD_Vec()->clear();
    }
    m_kept.DropAll(m_nFileTrainNo, nWaiting);
    Clear_Saving(*pSave);
}

// ---- the record buffers' storage ----

// The buffers switch only under m_mutexDB, held here, so the receiving one stays so.
void CqoData_Record::Keep_Storage_Ahead() {
    if (CRecordBuffer* pReceive = GetTempRD_Vec()) m_storage.Prepare(*pReceive);
}

void CqoData_Record::While_Busy(void* pSelf) {
    auto* pRec = static_cast<CqoData_Record*>(pSelf);
    // Only where the waiting thread holds the database lock, as the recorder's own statements
    // do; a failure to allocate leaves capture to allocate for itself.
    if (!pRec->m_mutexDB.try_lock()) return;
    if (pRec->m_bRecording) {
        try {
            pRec->Keep_Storage_Ahead();
        } catch (...) {
        }
    }
    pRec->m_mutexDB.unlock();
}

void CqoData_Record::Report_Bound_Drops(size_t nDropped) {
    if (nDropped == 0) return;
    KeptBatch::Report_Dropped(
        m_nFileTrainNo, nDropped,
        Str_Format("no memory left within the bound of %zu MiB", m_bound.nMiB));
    m_tNextDropsLine = After(kDropsLinePauseS);
}

void CqoData_Record::Give_Back_Storage() {
    m_storage.GiveBack(GetSaveRD_Vec(), GetTempRD_Vec());
}

void CqoData_Record::Park_Storage() {
    m_storage.Park(GetSaveRD_Vec(), GetTempRD_Vec());
}

// ---- start and stop ----

void CqoData_Record::Start_Record(int nTrainNo, int nCourseNo, int /*nUnused*/) {
    // A training still recording is ended first, so none of its records reach the new file.
    if (m_bRecording) End_Training(m_nCurTrainNo);

    const int nStart = GetNumTime_MillSec_2();
    // A file that exists already (another application's training with the same numbers in
    // this second, a folder copied back, a clock set back) is never reopened for another
    // training: the name takes the first free second count from now on. The row keeps the
    // real start time.
    const int nNow = GetNumTime_Second_2();
    {
        // No batch-writer run comes between the new file and its training row, and the row
        // goes only into a file that this recorder made, with its tables.
        CRecursiveLock lockDB(m_mutexDB);
        // The row goes in with the tables; tables that a fault holds off get it when they are
        // made.
        m_nRowStartTime = nStart;
        m_nRowStartDate = Get_Number_Date_2();
        Open_New_File(nTrainNo, nCourseNo, nNow, true);
        m_nCurTrainNo = nTrainNo;
        // The first messages find their storage ready. The recorder prepared it when it was
        // made and the end of a training keeps it, so this has little or nothing to do.
        Keep_Storage_Ahead();
    }
    m_bRecording = true;
}

void CqoData_Record::Stop_Record(int nTrainNo, int /*nUnused1*/, int /*nUnused2*/) {
    End_Training(nTrainNo);
}

void CqoData_Record::End_Training(int nTrainNo) {
    // Counted from the call: a batch-writer run in progress takes from the same time.
    const SteadyClock::time_point tDeadline = After(m_limits.dStopWaitS);
    CRecursiveLock lockDB(m_mutexDB);
    size_t nDropped = 0, nLengthDrops = 0;
    {
        // Under the record lock: a capture past its first test of the flag has either
        // appended already (or dropped its message) or sees the flag cleared.
        CRecursiveLock lockRecord(m_mutexRecord);
        m_bRecording = false;
        nDropped = std::exchange(m_nBoundDrops, 0);
        nLengthDrops = std::exchange(m_nLengthDrops, 0);
    }
    Report_Bound_Drops(nDropped);
    if (nLengthDrops > 0) {
        KeptBatch::Report_Dropped(m_nFileTrainNo, nLengthDrops, "length below -32");
    }
    m_nCurTrainNo = -1;
    Flush_All(tDeadline);
    const int nEnd = GetNumTime_MillSec_2();
    m_DataBase.setBusyTimeout(RemainingMs(tDeadline));
    // A training without a batch since a fault held its tables off gets them now, or its file
    // goes.
    if (!Make_Pending_Tables()) Give_Up_Claimed_File(nTrainNo, m_strTablesFault);
    Write_End_Time(nTrainNo, nEnd);
    Close_File();
    m_nFileTrainNo = -1;
    m_strFileFault.clear();
    // What the buffers took above their reserve waits among the spares: the next training's
    // flood takes it without mapping or faulting in a page, and the save thread gives it back
    // once a hold has passed without a growth taking any, as after a stall.
    Park_Storage();  // the training's storage
    m_tNextSpareLook = After(m_limits.dSpareHoldS);
}
