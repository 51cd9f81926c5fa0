#include "read/salvage.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace drtool {

namespace fs = std::filesystem;

namespace {

// What a seek to the first rowid at or after nRowid finds: the rowid, none (past the end),
// or a failure (the pages on the way are damaged).
struct Probe {
    bool bOk = false;
    std::optional<int64_t> nRowid;
    std::string strError;
};

Probe Seek(Statement& probe, int64_t nRowid) {
    probe.Reset();
    probe.Bind(1, nRowid);
    Probe result;
    const int nRet = probe.StepCode();
    if (nRet == SQLITE_ROW) {
        result.bOk = true;
        result.nRowid = probe.Int(0);
    } else if (nRet == SQLITE_DONE) {
        result.bOk = true;
    } else {
        result.strError = SQLiteError(probe.DB(), nRet);
    }
    probe.Reset();
    return result;
}

void AddGap(Scan& scan, Gap gap) {
    if (!scan.vecGaps.empty() && scan.vecGaps.back().nTo &&
        *scan.vecGaps.back().nTo + 1 == gap.nFrom) {
        scan.vecGaps.back().nTo = gap.nTo;
        return;
    }
    scan.vecGaps.push_back(std::move(gap));
}

// Seeks tried one rowid after another before the search starts to take longer steps: a
// damaged leaf page holds a few dozen rows at most, a damaged interior page thousands.
constexpr int64_t kLinearProbes = 64;

}  // namespace

std::string JournalPath(const std::string& strPath) {
    return strPath + "-journal";
}

// ---- the source ----

Source::Source(const std::string& strPath) : m_strPath(strPath) {
    std::error_code ec;
    RequireRegularFile(strPath);
    if (fs::file_size(strPath, ec) == 0) throw Error(strPath + ": empty file, nothing to read");
    if (access(strPath.c_str(), R_OK) != 0) throw Error(strPath + ": cannot be read");

    if (InWalMode(strPath)) {
        // Read from the copy with its -wal: SQLite would create files beside the file.
        OpenCopy(strPath);
    } else {
        m_pConn = std::make_unique<Connection>(strPath, SQLITE_OPEN_READONLY);
        ReadPastTheEnd();
    }
    std::optional<std::string> strSchemaError = ReadSchema();
    // SQLite leaves a hot journal alone on a read-only connection and says so.
    m_bHotJournal =
        strSchemaError && sqlite3_extended_errcode(Handle()) == SQLITE_READONLY_ROLLBACK;
    // SQLite fills the missing part of a page cut in two with zeros, and the rows there
    // would come out as zeros: the page goes as a whole.
    const uint32_t nPageSize = PageSizeOf(strPath, FileHeader::Read(strPath));
    const uintmax_t nSize = fs::file_size(strPath, ec);
    if (m_bHotJournal || nSize % nPageSize != 0) {
        if (m_strCopy.empty()) OpenCopy(strPath);
        if (nSize % nPageSize != 0) {
            m_pConn.reset();
            fs::resize_file(m_strCopy, nSize / nPageSize * nPageSize, ec);
            if (ec) throw Error("cannot cut the private copy of " + strPath + ": " + ec.message());
            m_pConn = std::make_unique<Connection>(m_strCopy, SQLITE_OPEN_READONLY);
            ReadPastTheEnd();
        }
        strSchemaError = ReadSchema();
    }
    if (strSchemaError) {
        m_strFirstPage = *strSchemaError;
        if (m_strCopy.empty()) OpenCopy(strPath);
        ReplaceFirstPage();
        if (const auto strStill = ReadSchema()) {
            throw Error(strPath +
                        ": the list of tables cannot be read even in the recorder's "
                        "layout: " +
                        *strStill);
        }
    }
}

Source::~Source() {
    m_pConn.reset();
    if (!m_strTempDir.empty()) {
        std::error_code ec;
        fs::remove_all(m_strTempDir, ec);
    }
}

void Source::OpenCopy(const std::string& strPath) {
    m_pConn.reset();
    std::string strTemplate = (fs::temp_directory_path() / "drtool-recover-XXXXXX").string();
    if (mkdtemp(strTemplate.data()) == nullptr) {
        throw Error("cannot make a private folder in " + fs::temp_directory_path().string());
    }
    m_strTempDir = strTemplate;
    m_strCopy = m_strTempDir + "/recording.db";
    std::error_code ec;
    fs::copy_file(strPath, m_strCopy, ec);
    if (!ec && m_bHotJournal) fs::copy_file(JournalPath(strPath), JournalPath(m_strCopy), ec);
    std::error_code ecWal;
    if (!ec && fs::is_regular_file(strPath + "-wal", ecWal)) {
        fs::copy_file(strPath + "-wal", m_strCopy + "-wal", ec);
    }
    if (ec) throw Error("cannot copy " + strPath + " to a private folder: " + ec.message());
    // Read-write on the copy: the first read rolls the journal back, there and only there.
    m_pConn = std::make_unique<Connection>(m_strCopy, SQLITE_OPEN_READWRITE);
    ReadPastTheEnd();
    if (m_bHotJournal) {
        // The journal beside the copy is hot, so this read plays it back.
        const int nRet =
            sqlite3_exec(Handle(), "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
        if (nRet != SQLITE_OK) m_strRollbackError = SQLiteError(Handle(), nRet);
        std::error_code ecJournal;
        if (m_strRollbackError.empty() && fs::exists(JournalPath(m_strCopy), ecJournal)) {
            m_strRollbackError = "the journal is still there after the roll-back";
        }
    }
}

std::optional<std::string> Source::ReadSchema() {
    m_vecTableSQL.assign(Tables().size(), std::nullopt);
    Statement stmt(Handle(), "select name, sql from sqlite_master where type = 'table'",
                   std::nothrow);
    if (!stmt.Prepared()) return SQLiteError(Handle(), stmt.Code());
    std::map<std::string, std::string> mapTables;
    int nRet;
    while ((nRet = stmt.StepCode()) == SQLITE_ROW) {
        if (!stmt.Null(0)) mapTables[stmt.Text(0)] = stmt.Text(1);
    }
    if (nRet != SQLITE_DONE) return SQLiteError(Handle(), nRet);
    // A first page cut off or zeroed reads as a list without any table.
    if (mapTables.empty()) return std::string("the list of tables is empty");
    for (size_t i = 0; i < Tables().size(); ++i) {
        const auto it = mapTables.find(Tables()[i].szName);
        if (it != mapTables.end()) m_vecTableSQL[i] = it->second;
    }
    return std::nullopt;
}

// The recorder creates its six tables in one transaction in a new file, so they are the
// first six b-trees after the list of tables: pages 2 to 7. A first page made by SQLite
// itself for the same six tables therefore finds them again; only the page size and the
// page count have to be those of the file.
void Source::ReplaceFirstPage() {
    m_pConn.reset();
    const uint32_t nPageSize = PageSizeOf(m_strCopy, FileHeader::Read(m_strCopy));
    const std::string strFresh = m_strTempDir + "/first-page.db";
    {
        Connection fresh(strFresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        fresh.Exec("pragma page_size = " + std::to_string(nPageSize));
        std::string strCreate = "begin;";
        for (const TableFormat& table : Tables()) strCreate += std::string(table.szSQL) + ";";
        fresh.Exec(strCreate + "commit;");
    }
    std::string strPage(nPageSize, '\0');
    {
        std::ifstream in(strFresh, std::ios::binary);
        in.read(strPage.data(), static_cast<std::streamsize>(nPageSize));
    }
    std::error_code ec;
    const uintmax_t nSize = fs::file_size(m_strCopy, ec);
    const uintmax_t nPages = std::max<uintmax_t>(1, (nSize + nPageSize - 1) / nPageSize);
    for (int i = 0; i < 4; ++i) {
        strPage[static_cast<size_t>(28 + i)] = static_cast<char>((nPages >> (8 * (3 - i))) & 0xFF);
    }
    std::fstream file(m_strCopy, std::ios::in | std::ios::out | std::ios::binary);
    file.write(strPage.data(), static_cast<std::streamsize>(strPage.size()));
    file.close();
    if (!file) throw Error("cannot write the private copy of " + m_strPath);
    m_pConn = std::make_unique<Connection>(m_strCopy, SQLITE_OPEN_READONLY);
    ReadPastTheEnd();
}

// SQLite refuses a file shorter than its header says; with the list of tables taken as
// writable it reads the pages that are there instead. Nothing is written: the connection
// runs no statement that changes anything.
void Source::ReadPastTheEnd() {
    m_pConn->Exec("pragma writable_schema = 1");
}

// ---- reading past damage ----

std::optional<int64_t> Scan::LostRowids() const {
    int64_t nLost = 0;
    for (const Gap& gap : vecGaps) {
        if (!gap.nTo) return std::nullopt;
        nLost += *gap.nTo - gap.nFrom + 1;
    }
    return nLost;
}

Scan ScanTable(sqlite3* pDB, const std::string& strTable, const std::string& strColumns,
               const std::function<void(sqlite3_stmt*)>& fnRow) {
    Statement read(pDB, "select rowid" + (strColumns.empty() ? "" : ", " + strColumns) + " from " +
                            Quoted(strTable) + " where rowid >= ? order by rowid");
    Statement probe(
        pDB, "select rowid from " + Quoted(strTable) + " where rowid >= ? order by rowid limit 1");
    Scan scan;
    int64_t nNext = LLONG_MIN;  // the first rowid not read yet
    for (;;) {
        read.Reset();
        read.Bind(1, nNext);
        int nRet;
        bool bBackwards = false;
        while ((nRet = read.StepCode()) == SQLITE_ROW) {
            const int64_t nRowid = read.Int(0);
            // Damaged cells read as rowids passed already (zeroed ones as rowid 0): each rowid
            // is read once, and the rows between the last good one and the next are lost.
            if (nRowid < nNext) {
                bBackwards = true;
                continue;
            }
            if (bBackwards && nRowid > nNext) {
                AddGap(scan, {nNext, nRowid - 1, "rows in damaged cells"});
            }
            bBackwards = false;
            fnRow(read.Handle());
            ++scan.nRows;
            if (nRowid == LLONG_MAX) {
                nRet = SQLITE_DONE;
                break;
            }
            nNext = nRowid + 1;
        }
        const std::string strError = nRet == SQLITE_DONE ? "" : SQLiteError(pDB, nRet);
        read.Reset();
        if (nRet == SQLITE_DONE) return scan;

        // The pages that hold nNext, or the row itself, cannot be read.
        if (nNext == LLONG_MIN) nNext = 1;  // the recorder's rowids start at 1
        const Probe here = Seek(probe, nNext);
        if (here.bOk) {
            if (!here.nRowid) {
                // The rowids are readable but the rows are not: nothing more can be reached.
                AddGap(scan, {nNext, std::nullopt, strError});
                return scan;
            }
            // The row is there but its columns are damaged: that row alone is lost.
            AddGap(scan, {nNext, *here.nRowid, strError});
            if (*here.nRowid == LLONG_MAX) return scan;
            nNext = *here.nRowid + 1;
            continue;
        }
        // Look further on for a rowid whose pages can be read: one by one at first, then in
        // steps that double, then back by halves to the first readable one.
        int64_t nFailed = nNext, nStep = 1;
        std::optional<int64_t> nReadable;
        while (!nReadable) {
            if (nStep > kLinearProbes) {
                if (nStep > (LLONG_MAX - nNext) / 2) break;
                nStep *= 2;
            }
            const int64_t nTry = nNext + nStep;
            if (Seek(probe, nTry).bOk) {
                nReadable = nTry;
            } else {
                nFailed = nTry;
                if (nStep <= kLinearProbes) ++nStep;
            }
        }
        if (!nReadable) {
            AddGap(scan, {nNext, std::nullopt, strError});
            return scan;
        }
        int64_t nLow = nFailed, nHigh = *nReadable;
        while (nHigh - nLow > 1) {
            const int64_t nMid = nLow + (nHigh - nLow) / 2;
            (Seek(probe, nMid).bOk ? nHigh : nLow) = nMid;
        }
        const Probe found = Seek(probe, nHigh);
        if (!found.nRowid) {
            // Past the end of the table: the damage reached its last rows.
            AddGap(scan, {nNext, nHigh - 1, strError});
            return scan;
        }
        AddGap(scan, {nNext, *found.nRowid - 1, strError});
        nNext = *found.nRowid;
    }
}

namespace {

// One number of a training file's name at str[nAt]: an optional minus and 1 to 10 digits.
bool NameNumber(const std::string& str, size_t& nAt, int64_t& nValue) {
    const size_t nBegin = nAt;
    if (nAt < str.size() && str[nAt] == '-') ++nAt;
    const size_t nDigits = nAt;
    while (nAt < str.size() && nAt - nDigits < 11 && str[nAt] >= '0' && str[nAt] <= '9') ++nAt;
    if (nAt == nDigits || nAt - nDigits > 10) return false;
    return ParseInt64(str.substr(nBegin, nAt - nBegin), nValue);
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> NamedTraining(const std::string& strPath) {
    // TRAIN-COURSE-SECOND.db, each an optional minus and 1 to 10 digits.
    if (fs::path(strPath).extension() != ".db") return std::nullopt;
    const std::string strStem = fs::path(strPath).stem().string();
    int64_t nTrain = 0, nCourse = 0, nSecond = 0;
    size_t nAt = 0;
    if (!NameNumber(strStem, nAt, nTrain) || nAt >= strStem.size() || strStem[nAt++] != '-' ||
        !NameNumber(strStem, nAt, nCourse) || nAt >= strStem.size() || strStem[nAt++] != '-' ||
        !NameNumber(strStem, nAt, nSecond) || nAt != strStem.size()) {
        return std::nullopt;
    }
    if (nTrain < INT_MIN || nTrain > INT_MAX || nCourse < INT_MIN || nCourse > INT_MAX) {
        return std::nullopt;
    }
    return std::make_pair(nTrain, nCourse);
}

}  // namespace drtool
