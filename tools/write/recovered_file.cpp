#include "write/recovered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "read/sqlite_file.h"
#include "write/atomic_file.h"

namespace drtool {

namespace {

// A new recording that takes rows as they are read, a table at a time.
class Writer {
  public:
    explicit Writer(const std::string& strPath)
        : m_conn(strPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        // The file is renamed into place only when whole, so it needs no journal of its own.
        m_conn.Exec(
            "pragma journal_mode = off; pragma synchronous = off; pragma cache_size = -65536; "
            "begin;");
        for (const TableFormat& table : Tables()) m_conn.Exec(table.szSQL);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Table(const TableFormat& table) {
        m_pInsert.reset();
        std::string strSQL = "insert into " + Quoted(table.szName) + " (rowid";
        std::string strValues = "?";
        for (const char* szColumn : table.vecColumns) {
            strSQL += ", " + Quoted(szColumn);
            strValues += ", ?";
        }
        strSQL += ") values (" + strValues + ")";
        m_pInsert = std::make_unique<Statement>(m_conn.Handle(), strSQL, CannotWrite);
        m_nColumns = static_cast<int>(table.vecColumns.size()) + 1;
    }
    // A row as the file stores it: its rowid, then each value of the table's columns.
    void Row(int64_t nRowid, const std::vector<Value>& vecValues) {
        sqlite3_stmt* pInsert = m_pInsert->Handle();
        sqlite3_bind_int64(pInsert, 1, nRowid);
        for (int i = 1; i < m_nColumns; ++i) {
            const Value& value = vecValues.at(static_cast<size_t>(i - 1));
            const int nAt = i + 1;
            const auto nBytes = static_cast<int>(value.bytes.size());
            switch (value.nType) {
                case SQLITE_INTEGER:
                    sqlite3_bind_int64(pInsert, nAt, value.nInt);
                    break;
                case SQLITE_FLOAT:
                    sqlite3_bind_double(pInsert, nAt, value.dReal);
                    break;
                case SQLITE_TEXT:
                    sqlite3_bind_text(pInsert, nAt, value.bytes.data(), nBytes, SQLITE_STATIC);
                    break;
                case SQLITE_BLOB:
                    sqlite3_bind_blob(pInsert, nAt, value.bytes.data(), nBytes, SQLITE_STATIC);
                    break;
                default:
                    sqlite3_bind_null(pInsert, nAt);
            }
        }
        Insert();
    }
    void TrainingRow(const drtool::TrainingRow& row) {
        Table(Tables()[0]);
        m_pInsert->BindNull(1);
        const int64_t arrValues[] = {row.nTrainNo, row.nCourseNo, row.nStartDate,
                                     row.nEndDate, row.nStartMs,  row.nEndMs};
        for (int i = 0; i < 6; ++i) m_pInsert->Bind(i + 2, arrValues[i]);
        for (int i = 0; i < 5; ++i) m_pInsert->Bind(i + 8, std::string());
        Insert();
    }
    void Finish() {
        m_pInsert.reset();
        m_conn.Exec("commit");
    }

  private:
    [[noreturn]] static void CannotWrite(sqlite3* pDB, int nRet) {
        throw Error("cannot write: " + SQLiteError(pDB, nRet));
    }
    void Insert() {
        const int nRet = m_pInsert->StepCode();
        m_pInsert->Reset();
        if (nRet != SQLITE_DONE) CannotWrite(m_conn.Handle(), nRet);
    }

    Connection m_conn;
    std::unique_ptr<Statement> m_pInsert;
    int m_nColumns = 0;
};

// Copies a file with its holes: a sparse recording stays sparse, as cp does. The bytes go from
// file to file inside the kernel where it can (copy_file_range, 8 MiB a call), else through one
// buffer of 1 MiB: never through a mapping, so the memory used stays the same whatever the
// file's size.
bool CopySparse(const std::string& strFrom, const std::string& strTo, std::error_code& ec) {
    const int nIn = open(strFrom.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int nOut = nIn < 0 ? -1 : open(strTo.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    struct stat st {};
    bool bOk = nOut >= 0 && fstat(nIn, &st) == 0 && ftruncate(nOut, st.st_size) == 0;
    bool bInKernel = true;
    std::vector<char> vecBuf;
    for (off_t nAt = 0; bOk && nAt < st.st_size;) {
        const off_t nData = lseek(nIn, nAt, SEEK_DATA);
        if (nData < 0) break;  // a hole to the end, which the size already gives
        const off_t nHole = lseek(nIn, nData, SEEK_HOLE);
        bOk = nHole > nData;
        for (nAt = nData; bOk && nAt < nHole;) {
            const auto nWant =
                static_cast<size_t>(std::min<off_t>(nHole - nAt, bInKernel ? 8 << 20 : 1 << 20));
            if (bInKernel) {
                off_t nFrom = nAt, nTo = nAt;
                const ssize_t nCopied = copy_file_range(nIn, &nFrom, nOut, &nTo, nWant, 0);
                if (nCopied > 0) {
                    // The disk starts on each part as it is copied, rather than on the whole
                    // at the fsync that puts the file in place; an error is the fsync's to tell.
                    sync_file_range(nOut, nAt, nCopied, SYNC_FILE_RANGE_WRITE);
                    nAt += nCopied;
                    continue;
                }
                // Not between these files (another file system, an old kernel): by hand, from
                // where it stands; a file that ends early is told by the read below.
                bInKernel = false;
            }
            vecBuf.resize(1 << 20);
            const ssize_t nRead = pread(nIn, vecBuf.data(), nWant, nAt);
            bOk =
                nRead > 0 && pwrite(nOut, vecBuf.data(), static_cast<size_t>(nRead), nAt) == nRead;
            if (bOk) sync_file_range(nOut, nAt, nRead, SYNC_FILE_RANGE_WRITE);
            nAt += nRead > 0 ? nRead : 0;
        }
    }
    if (!bOk) ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    if (nOut >= 0 && close(nOut) != 0 && bOk) {
        bOk = false;
        ec = std::error_code(errno, std::generic_category());
    }
    if (nIn >= 0) close(nIn);
    return bOk;
}

// The output as the recovery fills it: the whole file copied, or a recording written row by row.
class RecoveredFile : public RecoveryOutput {
  public:
    explicit RecoveredFile(const std::string& strTo) : m_strTo(strTo) {}

    void Open() override { m_pFile = std::make_unique<AtomicFile>(m_strTo); }
    bool CopyWhole(const std::string& strPath, std::error_code& ec) override {
        return CopySparse(strPath, m_pFile->Path(), ec);
    }
    std::string ReadBack() override { return ReadsBack(m_pFile->Path()); }
    void Begin() override {
        // A page copy that stopped half-way may have left a file behind: start afresh.
        std::error_code ec;
        std::filesystem::resize_file(m_pFile->Path(), 0, ec);
        m_pWriter = std::make_unique<Writer>(m_pFile->Path());
    }
    void Table(const TableFormat& table) override { m_pWriter->Table(table); }
    void Row(int64_t nRowid, const std::vector<Value>& vecValues) override {
        m_pWriter->Row(nRowid, vecValues);
    }
    void Training(const TrainingRow& row) override { m_pWriter->TrainingRow(row); }
    void Finish() override {
        m_pWriter->Finish();
        m_pWriter.reset();
    }
    const std::string& Path() const { return m_pFile->Path(); }
    void Keep() { m_pFile->Commit(); }

  private:
    std::string m_strTo;
    std::unique_ptr<AtomicFile> m_pFile;
    std::unique_ptr<Writer> m_pWriter;
};

}  // namespace

Recovery RecoverRecording(const std::string& strFrom, const std::string& strTo) {
    RecoveredFile out(strTo);
    Recovery recovery = Recover(strFrom, strTo, out);
    // Nothing is claimed of a file SQLite cannot read back: a copy was read back as it was
    // made, a recording written row by row is read back here.
    if (const std::string strWhy = recovery.bReadBack ? "" : ReadsBack(out.Path());
        !strWhy.empty()) {
        throw Error("the new recording for " + strTo + " does not read back: " + strWhy +
                    "; nothing was written");
    }
    out.Keep();
    return recovery;
}

}  // namespace drtool
