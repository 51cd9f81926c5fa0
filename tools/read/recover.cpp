#include "read/recover.h"

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "read/salvage.h"
#include "read/sqlite_file.h"

namespace drtool {

namespace {

// A sound recording is copied as it is, which costs about what copying the file does: the copy
// and SQLite's integrity check of it run on a thread of their own beside the page walk, each
// reading its file apart. The copy is the file's bytes under one read transaction, so SQLite's
// check of the copy is its check of the file, and the copy is read back once, not twice. True
// when it was copied and read back; false when the file is not sound after all, whatever the
// copy left.
bool CopyWhenSound(const Source& src, const std::string& strFrom, RecoveryOutput& out,
                   Recovery& recovery) {
    const auto cut = FindCut(strFrom);
    if (src.FirstPageDamage() || src.PageSizeRepaired() || !src.NameDamage().empty() ||
        (cut && cut->kind == Cut::Kind::FewerPages)) {
        return false;
    }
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
    // The copy and its reading back on a thread of their own (here, after the walk, when no
    // thread is to be had), the page walk here.
    bool bCopied = false;
    std::string strNotBack = "not read back";  // what SQLite finds wrong with the copy
    std::error_code ecCopy;
    const auto copy = [&] {
        // What fails on the thread counts as not copied.
        try {
            bCopied = out.CopyWhole(src.DiskPath(), ecCopy);
            if (bCopied) strNotBack = out.ReadBack();
        } catch (...) {
            ecCopy = std::make_error_code(std::errc::not_enough_memory);
            bCopied = false;
        }
    };
    std::thread copier;
    try {
        copier = std::thread(copy);
    } catch (const std::system_error&) {
    }
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{copier};
    // The page walk too: SQLite's check does not see a page copied over another, nor a tree
    // that lost pages to nobody.
    std::vector<size_t> vecAll;
    for (size_t i = 0; i < Tables().size(); ++i) vecAll.push_back(i);
    std::vector<TableRows> vecScans(Tables().size());
    EachTableAtOnce(src, vecAll, [&](size_t i) {
        vecScans[i] = ReadTable(src, i, [](int64_t, const std::vector<Value>&) {});
    });
    if (copier.joinable()) {
        copier.join();
    } else {
        copy();
    }
    if (src.Pages().OrphanPages() > 0) return false;
    std::vector<TableRows> vecTables;
    for (size_t i = 0; i < Tables().size(); ++i) {
        const TableRows& scan = vecScans[i];
        if (scan.Lost() || (i == 0 && scan.nKept != 1)) return false;
        TableRows outcome;
        outcome.strTable = Tables()[i].szName;
        outcome.nKept = scan.nKept;
        vecTables.push_back(outcome);
    }
    if (!bCopied) throw Error("cannot write " + recovery.strTo + ": " + ecCopy.message());
    if (!strNotBack.empty()) return false;
    recovery.vecTables = vecTables;
    recovery.bReadBack = true;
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
void CopyReadableRows(const Source& src, const std::string& strFrom, RecoveryOutput& writer,
                      Recovery& recovery) {
    writer.Begin();
    std::optional<std::pair<int64_t, int64_t>> span;  // first and last stamp, as LocalMs
    std::pair<int64_t, int64_t> first, last;          // the same as (date, time)
    for (size_t i = 0; i < Tables().size(); ++i) {
        const TableFormat& table = Tables()[i];
        if (!src.TableSQL()[i]) {
            TableRows outcome;
            outcome.strTable = table.szName;
            outcome.vecDamage.push_back({1, std::nullopt, "the file has no such table"});
            recovery.vecTables.push_back(outcome);
            continue;
        }
        writer.Table(table);
        const bool bMessages = i > 0;
        TableRows scan =
            ReadTable(src, i, [&](int64_t nRowid, const std::vector<Value>& vecValues) {
                writer.Row(nRowid, vecValues);
                if (!bMessages) return;
                const int64_t nTime = vecValues[0].nInt;
                const int64_t nDate = vecValues[2].nInt;
                const int64_t nAt = LocalMs(nDate, nTime);
                if (!span || nAt < span->first) first = {nDate, nTime};
                if (!span || nAt > span->second) last = {nDate, nTime};
                span = span
                           ? std::make_pair(std::min(span->first, nAt), std::max(span->second, nAt))
                           : std::make_pair(nAt, nAt);
            });
        recovery.vecTables.push_back(std::move(scan));
    }
    recovery.nOrphanPages = src.Pages().OrphanPages();
    recovery.nOrphanRows = src.Pages().OrphanRows();
    if (recovery.vecTables[0].nKept == 0) {
        std::string strHow;
        const TrainingRow row = BuiltTraining(strFrom, span, first, last, strHow);
        writer.Training(row);
        recovery.vecNotes.push_back("the file holds no training row; one was built " + strHow);
    }
    writer.Finish();
}

}  // namespace

std::string ReadsBack(const std::string& strPath) {
    try {
        Connection conn(strPath, SQLITE_OPEN_READONLY);
        for (const TableFormat& table : Tables()) {
            Statement stmt(conn.Handle(), "select sql from sqlite_master where name = ?",
                           std::nothrow);
            if (!stmt.Prepared()) return SQLiteError(conn.Handle(), stmt.Code());
            stmt.Bind(1, std::string(table.szName));
            if (stmt.StepCode() != SQLITE_ROW || stmt.Text(0) != table.szSQL) {
                return std::string("its table ") + table.szName + " is not the recorder's";
            }
        }
        Statement check(conn.Handle(), "pragma integrity_check(1)", std::nothrow);
        const int nRet = check.Prepared() ? check.StepCode() : check.Code();
        if (nRet != SQLITE_ROW) return SQLiteError(conn.Handle(), nRet);
        if (check.Text(0) != "ok") return "SQLite's integrity check: " + check.Text(0);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

bool Recovery::Lost() const {
    if (nOrphanPages > 0) return true;
    for (const TableRows& outcome : vecTables) {
        if (outcome.Lost()) return true;
    }
    return false;
}

Recovery Recover(const std::string& strFrom, const std::string& strTo, RecoveryOutput& out) {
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
    for (const std::string& strDamage : src.NameDamage()) {
        recovery.vecNotes.push_back("a table's name is damaged in the list of tables (" +
                                    strDamage + "): its rows were read by its text");
    }
    if (src.PageSizeRepaired()) {
        recovery.vecNotes.push_back("the header's page size is not the file's (" +
                                    *src.PageSizeRepaired() +
                                    "): it was read with pages of that size");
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
    out.Open();
    if (CopyWhenSound(src, strFrom, out, recovery)) {
        recovery.vecNotes.push_back("the file is sound: copied whole");
    } else {
        recovery.vecTables.clear();
        CopyReadableRows(src, strFrom, out, recovery);
        int64_t nKept = 0;
        for (const TableRows& outcome : recovery.vecTables) nKept += outcome.nKept;
        // Then the file was no recording, or too little of one is left to say.
        if (src.FirstPageDamage() && nKept == 0) {
            throw Error(strFrom +
                        ": nothing of a recording can be read: neither its first page "
                        "nor any row of the six tables");
        }
    }
    return recovery;
}

}  // namespace drtool
