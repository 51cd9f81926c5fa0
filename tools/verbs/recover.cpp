#include "verbs/recover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

namespace drtool {

namespace fs = std::filesystem;

namespace {

// The output under a name of its own beside it until it is whole; removed unless kept.
class TempOutput {
  public:
    explicit TempOutput(const std::string& strTo) : m_strTo(strTo) {
        const fs::path to(strTo);
        const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
        std::string strTemplate =
            (dir / ("." + to.filename().string() + ".recover-XXXXXX")).string();
        const int nFd = mkstemp(strTemplate.data());
        if (nFd < 0) throw Error("cannot write " + strTo + ": " + std::strerror(errno));
        // mkstemp makes the file for its owner alone; a recording is made as others are.
        const mode_t nMask = umask(0);
        umask(nMask);
        fchmod(nFd, 0666 & ~nMask);
        close(nFd);
        m_strPath = strTemplate;
    }
    ~TempOutput() {
        if (!m_bKept) std::remove(m_strPath.c_str());
    }
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    const std::string& Path() const { return m_strPath; }

    // On the disk first, then under its name: a crash now leaves the old OUT or the new one.
    void Keep() {
        const int nFd = open(m_strPath.c_str(), O_RDONLY);
        const bool bSynced = nFd >= 0 && fsync(nFd) == 0;
        if (nFd >= 0) close(nFd);
        if (!bSynced || std::rename(m_strPath.c_str(), m_strTo.c_str()) != 0) {
            throw Error("cannot write " + m_strTo + ": " + std::strerror(errno));
        }
        m_bKept = true;
        const fs::path to(m_strTo);
        const int nDir = open(to.has_parent_path() ? to.parent_path().c_str() : ".", O_RDONLY);
        if (nDir >= 0) {
            fsync(nDir);
            close(nDir);
        }
    }

  private:
    std::string m_strTo, m_strPath;
    bool m_bKept = false;
};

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
// file to file inside the kernel where it can (copy_file_range), else through one buffer of
// 1 MiB: never through a mapping, so the memory used stays the same whatever the file's size.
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
            const auto nWant = static_cast<size_t>(std::min<off_t>(nHole - nAt, 1 << 20));
            if (bInKernel) {
                off_t nFrom = nAt, nTo = nAt;
                const ssize_t nCopied = copy_file_range(nIn, &nFrom, nOut, &nTo, nWant, 0);
                if (nCopied > 0) {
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

// A sound recording is copied as it is, which costs about what copying the file does: SQLite's
// quick check, the page walk and the copy run at once, each reading the file apart. True when
// it was copied; false when the file is not sound after all, whatever the copy left.
bool CopyWhenSound(const Source& src, const std::string& strFrom, const std::string& strTo,
                   Recovery& recovery) {
    const auto cut = FindCut(strFrom);
    if (src.FirstPageDamage() || (cut && cut->kind == Cut::Kind::FewerPages)) return false;
    for (size_t i = 0; i < Tables().size(); ++i) {
        if (src.TableSQL()[i] != std::optional<std::string>(Tables()[i].szSQL)) return false;
    }
    // One read transaction keeps a writer from committing while the file is checked and
    // copied. SQLite reads through its page cache, not a mapping of the file, so that the
    // memory used does not grow with the file.
    sqlite3* pDB = src.Handle();
    if (sqlite3_exec(pDB, "begin; select count(*) from sqlite_master", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        return false;
    }
    struct Commit {
        sqlite3* pDB;
        ~Commit() { sqlite3_exec(pDB, "commit", nullptr, nullptr, nullptr); }
    } commit{pDB};
    // SQLite's quick check and the copy each on a thread of their own (one after the other
    // when no thread is to be had), the page walk here.
    bool bSqliteSound = false, bCopied = false;
    std::error_code ecCopy;
    std::vector<std::thread> vecThreads;
    const auto beside = [&](const std::function<void()>& fn) {
        try {
            vecThreads.emplace_back(fn);
        } catch (const std::system_error&) {
            fn();
        }
    };
    struct Join {
        std::vector<std::thread>& vecThreads;
        ~Join() {
            for (std::thread& thread : vecThreads) {
                if (thread.joinable()) thread.join();
            }
        }
    } join{vecThreads};
    // What fails on a thread counts as not sound, or as not copied.
    beside([&] {
        try {
            Statement check(pDB, "pragma quick_check(1)", std::nothrow);
            bSqliteSound =
                check.Prepared() && check.StepCode() == SQLITE_ROW && check.Text(0) == "ok";
        } catch (...) {
            bSqliteSound = false;
        }
    });
    beside([&] {
        try {
            bCopied = CopySparse(src.DiskPath(), strTo, ecCopy);
        } catch (...) {
            ecCopy = std::make_error_code(std::errc::not_enough_memory);
        }
    });
    // The page walk too: SQLite's quick check does not see a page copied over another, nor
    // a tree that lost pages to nobody.
    std::vector<size_t> vecAll;
    for (size_t i = 0; i < Tables().size(); ++i) vecAll.push_back(i);
    std::vector<Scan> vecScans(Tables().size());
    EachTableAtOnce(src, vecAll, [&](size_t i) {
        vecScans[i] = ReadTable(src, i, [](int64_t, const std::vector<Value>&) {});
    });
    for (std::thread& thread : vecThreads) thread.join();
    if (!bSqliteSound || src.Pages().OrphanPages() > 0) return false;
    std::vector<TableOutcome> vecTables;
    for (size_t i = 0; i < Tables().size(); ++i) {
        const Scan& scan = vecScans[i];
        if (scan.Lost() || (i == 0 && scan.nRows != 1)) return false;
        TableOutcome outcome;
        outcome.strTable = Tables()[i].szName;
        outcome.nKept = scan.nRows;
        vecTables.push_back(outcome);
    }
    if (!bCopied) throw Error("cannot write " + recovery.strTo + ": " + ecCopy.message());
    recovery.vecTables = vecTables;
    return true;
}

// The training row a recorder would have written: numbers from the file name, start and end
// from the first and last message stamps.
TrainingRow BuiltTraining(const std::string& strFrom,
                          std::optional<std::pair<int64_t, int64_t>> span,
                          const std::pair<int64_t, int64_t>& first,
                          const std::pair<int64_t, int64_t>& last, std::string& strHow) {
    TrainingRow row;
    const auto named = NamedTraining(strFrom);
    if (named) {
        row.nTrainNo = named->first;
        row.nCourseNo = named->second;
        strHow = "from the file name (training " + std::to_string(row.nTrainNo) + ", course " +
                 std::to_string(row.nCourseNo) + ")";
    } else {
        strHow = "with training and course 0 (the file name is not the recorder's)";
    }
    if (span) {
        row.nStartDate = first.first;
        row.nStartMs = first.second;
        row.nEndDate = last.first;
        row.nEndMs = last.second;
        strHow += ", its start and end from the first and last message stamps (" +
                  DateTime(row.nStartDate, row.nStartMs) + " and " +
                  DateTime(row.nEndDate, row.nEndMs) + ")";
    } else {
        // No message either: the time the file was last written stands for start and end.
        struct stat st {};
        stat(strFrom.c_str(), &st);
        tm local{};
        localtime_r(&st.st_mtime, &local);
        row.nStartDate = row.nEndDate =
            (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
        row.nStartMs = row.nEndMs =
            ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL;
        strHow +=
            "; the file holds no message either, so its start and end are the time the "
            "file was last written";
    }
    return row;
}

// A damaged recording is rebuilt row by row: every row that can still be read goes into a new
// recording, table by table, and the training row is made anew when it is lost.
void CopyReadableRows(const Source& src, const std::string& strFrom, const std::string& strTo,
                      Recovery& recovery) {
    Writer writer(strTo);
    std::optional<std::pair<int64_t, int64_t>> span;  // first and last stamp, as LocalMs
    std::pair<int64_t, int64_t> first, last;          // the same as (date, time)
    for (size_t i = 0; i < Tables().size(); ++i) {
        const TableFormat& table = Tables()[i];
        TableOutcome outcome;
        outcome.strTable = table.szName;
        if (!src.TableSQL()[i]) {
            outcome.vecGaps.push_back({1, std::nullopt, "the file has no such table"});
            recovery.vecTables.push_back(outcome);
            continue;
        }
        writer.Table(table);
        const bool bMessages = i > 0;
        Scan scan = ReadTable(src, i, [&](int64_t nRowid, const std::vector<Value>& vecValues) {
            writer.Row(nRowid, vecValues);
            if (!bMessages) return;
            const int64_t nTime = vecValues[0].nInt;
            const int64_t nDate = vecValues[2].nInt;
            const int64_t nAt = LocalMs(nDate, nTime);
            if (!span || nAt < span->first) first = {nDate, nTime};
            if (!span || nAt > span->second) last = {nDate, nTime};
            span = span ? std::make_pair(std::min(span->first, nAt), std::max(span->second, nAt))
                        : std::make_pair(nAt, nAt);
        });
        outcome.nKept = scan.nRows;
        outcome.nRepeated = scan.nRepeated;
        outcome.vecGaps = std::move(scan.vecGaps);
        recovery.vecTables.push_back(std::move(outcome));
    }
    recovery.nOrphanPages = src.Pages().OrphanPages();
    recovery.nOrphanRows = src.Pages().OrphanRows();
    if (recovery.vecTables[0].nKept == 0) {
        std::string strHow;
        const TrainingRow row = BuiltTraining(strFrom, span, first, last, strHow);
        writer.TrainingRow(row);
        recovery.vecNotes.push_back("the file holds no training row; one was built " + strHow);
    }
    writer.Finish();
}

std::string LostText(const TableOutcome& outcome) {
    std::string str;
    for (const Gap& gap : outcome.vecGaps) {
        str += str.empty() ? "" : "; ";
        if (!gap.nTo) {
            str += "rowids from " + std::to_string(gap.nFrom) + " on";
        } else if (*gap.nTo < gap.nFrom) {
            str += "no rowid missing";
        } else if (*gap.nTo == gap.nFrom) {
            str += "rowid " + std::to_string(gap.nFrom);
        } else {
            str += "rowids " + std::to_string(gap.nFrom) + " to " + std::to_string(*gap.nTo);
        }
        str += ": " + gap.strError;
    }
    if (outcome.nRepeated > 0) {
        str += (str.empty() ? "" : "; ") + std::to_string(outcome.nRepeated) +
               " rows repeat a rowid kept before: the first of each is kept";
    }
    return str;
}

// Text padded to nColumns on a terminal, where a Chinese character takes two columns.
std::string Padded(const std::string& str, size_t nColumns) {
    size_t nWidth = 0;
    for (const unsigned char by : str) {
        if ((by & 0xC0) != 0x80) nWidth += by < 0x80 ? 1 : 2;
    }
    return str + std::string(nWidth < nColumns ? nColumns - nWidth : 1, ' ');
}

std::optional<int64_t> LostCount(const TableOutcome& outcome) {
    Scan scan;
    scan.vecGaps = outcome.vecGaps;
    scan.nRepeated = outcome.nRepeated;
    return scan.LostRowids();
}

}  // namespace

bool Recovery::Lost() const {
    if (nOrphanPages > 0) return true;
    for (const TableOutcome& outcome : vecTables) {
        if (outcome.Lost()) return true;
    }
    return false;
}

Recovery RecoverRecording(const std::string& strFrom, const std::string& strTo) {
    Recovery recovery;
    recovery.strFrom = strFrom;
    recovery.strTo = strTo;
    const Source src(strFrom);
    if (src.HotJournal() && src.JournalSetAside()) {
        recovery.vecNotes.push_back(
            "a hot journal lay beside the file that does not belong to it (" +
            *src.JournalSetAside() +
            "): it was set aside, not played back, and the file's own pages were read; rows of "
            "a batch that was being written may be among them");
    } else if (src.HotJournal()) {
        recovery.vecNotes.push_back(
            "a hot journal lay beside the file: the batch being written when the recorder "
            "stopped was rolled back on a private copy (it had not been committed); every "
            "batch committed before it is kept");
    }
    if (src.FirstPageDamage()) {
        recovery.vecNotes.push_back("the first page (header and list of tables) cannot be read (" +
                                    *src.FirstPageDamage() +
                                    "); the six tables were read where the recorder puts them");
    }
    bool bAnyTable = false;
    for (const auto& strSQL : src.TableSQL()) bAnyTable = bAnyTable || strSQL.has_value();
    if (!bAnyTable) {
        throw Error(strFrom +
                    ": not a recording: an SQLite database without any of the six "
                    "tables, nothing to recover");
    }
    TempOutput out(strTo);
    if (CopyWhenSound(src, strFrom, out.Path(), recovery)) {
        recovery.vecNotes.push_back("the file is sound: copied whole");
    } else {
        recovery.vecTables.clear();
        // A page copy that stopped half-way may have left a file behind: start afresh.
        std::error_code ec;
        fs::resize_file(out.Path(), 0, ec);
        CopyReadableRows(src, strFrom, out.Path(), recovery);
        int64_t nKept = 0;
        for (const TableOutcome& outcome : recovery.vecTables) nKept += outcome.nKept;
        // Then the file was no recording, or too little of one is left to say.
        if (src.FirstPageDamage() && nKept == 0) {
            throw Error(strFrom +
                        ": nothing of a recording can be read: neither its first page "
                        "nor any row of the six tables");
        }
    }
    out.Keep();
    return recovery;
}

void WriteRecovery(const Recovery& recovery, std::ostream& out) {
    out << "recovered " << recovery.strFrom << " into " << recovery.strTo << "\n";
    for (const std::string& strNote : recovery.vecNotes) out << "  " << strNote << "\n";
    char sz[256];
    std::snprintf(sz, sizeof sz, "%10s %10s", "KEPT", "LOST");
    out << Padded("TABLE", 16) << sz << "\n";
    for (const TableOutcome& outcome : recovery.vecTables) {
        const auto nLost = LostCount(outcome);
        const std::string strLost = nLost ? std::to_string(*nLost) : "unknown";
        std::snprintf(sz, sizeof sz, "%10lld %10s", static_cast<long long>(outcome.nKept),
                      strLost.c_str());
        out << Padded(outcome.strTable, 16) << sz;
        if (outcome.Lost()) out << "  (" << LostText(outcome) << ")";
        out << "\n";
    }
    if (recovery.nOrphanPages > 0) {
        out << recovery.nOrphanPages << " pages that no table reaches hold " << recovery.nOrphanRows
            << " rows of a table that cannot be told, and perhaps more: not kept\n";
    }
    out << (recovery.Lost() ? "some rows could not be read and are lost\n"
                            : "nothing lost: every committed row is in the new file\n");
}

void WriteRecoveryJson(const Recovery& recovery, std::ostream& out) {
    using json = nlohmann::ordered_json;
    json tables = json::array();
    for (const TableOutcome& outcome : recovery.vecTables) {
        json gaps = json::array();
        for (const Gap& gap : outcome.vecGaps) {
            gaps.push_back({{"from_rowid", gap.nFrom},
                            {"to_rowid", gap.nTo ? json(*gap.nTo) : json()},
                            {"error", gap.strError}});
        }
        const auto nLost = LostCount(outcome);
        tables.push_back({{"table", outcome.strTable},
                          {"kept", outcome.nKept},
                          {"lost", nLost ? json(*nLost) : json()},
                          {"repeated", outcome.nRepeated},
                          {"unreadable", gaps}});
    }
    const json doc = {{"file", recovery.strFrom},
                      {"output", recovery.strTo},
                      {"lost", recovery.Lost()},
                      {"notes", recovery.vecNotes},
                      {"tables", tables},
                      {"orphan_pages", recovery.nOrphanPages},
                      {"orphan_rows", recovery.nOrphanRows}};
    out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

namespace {

// Whether OUT names the input or a file SQLite keeps beside it (its journal, its WAL and the
// WAL's index), however it is spelt: a bare or relative name, or through links to the folder
// or the file. SQLite names those files after the path it opens, with links resolved.
bool NamesTheInput(const std::string& strFile, const std::string& strOut) {
    std::error_code ec;
    const fs::path out = fs::weakly_canonical(fs::absolute(strOut, ec), ec);
    const fs::path outAsGiven = fs::absolute(strOut, ec).lexically_normal();
    const fs::path inAsGiven = fs::absolute(strFile, ec).lexically_normal();
    for (const fs::path& in : {inAsGiven, fs::weakly_canonical(inAsGiven, ec)}) {
        for (const char* szSuffix : {"", "-journal", "-wal", "-shm"}) {
            const fs::path companion(in.string() + szSuffix);
            if (out == companion || outAsGiven == companion) return true;
            if (fs::exists(companion, ec) && fs::exists(strOut, ec) &&
                fs::equivalent(companion, strOut, ec)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void AddRecoverVerb(Program& program) {
    struct Args {
        std::string strFile, strOut;
        bool bJson = false;
    };
    auto pArgs = std::make_shared<Args>();
    Command& cmd = program.Add(
        "recover", "a new recording with every row a crashed or damaged one still holds");
    cmd.Option("FILE", pArgs->strFile, "the recording; never changed").Required();
    cmd.Option("-o,--output", pArgs->strOut, "the new recording").Required();
    cmd.Flag("--json", pArgs->bJson, "the report as JSON, for programs");
    cmd.Examples(
        {"drtool recover damaged.db -o whole.db", "drtool recover --json damaged.db -o whole.db"});
    cmd.Runs([pArgs] {
        const std::string& strFile = pArgs->strFile;
        const std::string& strOut = pArgs->strOut;
        std::error_code ec;
        const bool bSame = NamesTheInput(strFile, strOut);
        if (bSame) {
            std::cerr << "drtool: recover never writes over " << strFile
                      << " or its journal: choose another output\n";
            return kMisuse;
        }
        if (fs::is_directory(strOut, ec)) {
            std::cerr << "drtool: " << strOut << " is a folder: name the new file\n";
            return kMisuse;
        }
        const Recovery recovery = RecoverRecording(strFile, strOut);
        if (pArgs->bJson) {
            WriteRecoveryJson(recovery, std::cout);
        } else {
            WriteRecovery(recovery, std::cout);
        }
        CheckStream(std::cout);
        return recovery.Lost() ? 1 : 0;
    });
}

}  // namespace drtool
