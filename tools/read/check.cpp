#include "read/check.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include "read/salvage.h"
#include "record_tables.h"

namespace drtool {

namespace fs = std::filesystem;
namespace rt = record_tables;

namespace {

// A host's clock may be stepped back by time synchronisation; stamps that go back by less
// than this are the clock, not damage.
constexpr int64_t kClockStepMs = 1000;
// The end time moves at each buffer switch, before the batch that the switch hands over is
// written; the stamps of the last batch may therefore lie after the stored end by up to one
// switch period plus the time its writing takes.
constexpr int64_t kSwitchPeriodMs = record_tables::kSwitchPeriodMs;
constexpr int64_t kWriteMs = 30000;
// A payload is stored with at most this many bytes.
constexpr int64_t kMaxStored = 1024;
// Findings of one sort in one table beyond this many are counted, not listed.
constexpr int kListedPerSort = 5;

bool ValidDate(int64_t nDate) {
    const int64_t nMonth = nDate / 100 % 100, nDay = nDate % 100;
    return nDate >= 19700101 && nDate <= 99991231 && nMonth >= 1 && nMonth <= 12 && nDay >= 1 &&
           nDay <= 31;
}
bool ValidTime(int64_t nTimeMs) {
    return nTimeMs >= 0 && nTimeMs < 86400000;
}

// Gathers the findings of one file, keeping the lists of each sort short.
class Findings {
  public:
    void Add(const std::string& strTable, std::optional<int64_t> nRow, const std::string& strSort,
             const std::string& strText) {
        int& nCount = m_mapCounts[{strTable, strSort}];
        if (++nCount <= kListedPerSort) m_vecFindings.push_back({strTable, nRow, strText});
    }
    void Add(const std::string& strTable, const std::string& strText) {
        m_vecFindings.push_back({strTable, std::nullopt, strText});
    }
    // Those of another, after these: gathered apart, as on another thread.
    void Append(Findings&& other) {
        m_vecFindings.insert(m_vecFindings.end(),
                             std::make_move_iterator(other.m_vecFindings.begin()),
                             std::make_move_iterator(other.m_vecFindings.end()));
        for (const auto& [key, nCount] : other.m_mapCounts) m_mapCounts[key] += nCount;
    }
    std::vector<Finding> Take() {
        for (const auto& [key, nCount] : m_mapCounts) {
            if (nCount > kListedPerSort) {
                m_vecFindings.push_back(
                    {key.first, std::nullopt,
                     std::to_string(nCount - kListedPerSort) + " more rows where " + key.second});
            }
        }
        return std::move(m_vecFindings);
    }

  private:
    std::vector<Finding> m_vecFindings;
    std::map<std::pair<std::string, std::string>, int> m_mapCounts;
};

std::string DamageText(const Damage& damage) {
    const std::string strRows =
        damage.nTo
            ? (damage.nFrom == *damage.nTo
                   ? "row " + std::to_string(damage.nFrom)
                   : "rows " + std::to_string(damage.nFrom) + " to " + std::to_string(*damage.nTo))
            : "rows from " + std::to_string(damage.nFrom) + " to the end";
    return strRows + " cannot be read: " + damage.strWhy;
}

// The table whose b-tree starts at each root page, to name the tables in SQLite's findings.
std::map<int64_t, std::string> RootPages(sqlite3* pDB) {
    std::map<int64_t, std::string> mapRoots;
    Statement stmt(pDB, "select rootpage, name from sqlite_master", std::nothrow);
    if (stmt.Prepared()) {
        while (stmt.StepCode() == SQLITE_ROW) mapRoots[stmt.Int(0)] = stmt.Text(1);
    }
    return mapRoots;
}

// The root page that a line of SQLite's integrity check names, as in "Tree 5 page 7 cell 2:
// ...": the number after the first "Tree " that a space follows.
std::optional<int64_t> TreeOfLine(const std::string& str) {
    static const std::string kWord = "Tree ";
    for (size_t nAt = str.find(kWord); nAt != std::string::npos; nAt = str.find(kWord, nAt + 1)) {
        const size_t nBegin = nAt + kWord.size();
        size_t nEnd = nBegin;
        while (nEnd < str.size() && str[nEnd] >= '0' && str[nEnd] <= '9') ++nEnd;
        int64_t nPage = 0;
        if (nEnd > nBegin && nEnd < str.size() && str[nEnd] == ' ' &&
            ParseInt64(str.substr(nBegin, nEnd - nBegin), nPage)) {
            return nPage;
        }
    }
    return std::nullopt;
}

// SQLite's own check of every page, row and constraint; whatever SQLite finds is a finding.
void IntegrityCheck(sqlite3* pDB, Findings& findings) {
    const auto mapRoots = RootPages(pDB);
    Statement stmt(pDB, "pragma integrity_check(100)", std::nothrow);
    int nRet = stmt.Code();
    if (stmt.Prepared()) {
        while ((nRet = stmt.StepCode()) == SQLITE_ROW) {
            const std::string strLine = stmt.Text(0);
            if (strLine == "ok") continue;
            // SQLite gives several problems in one text, a line each.
            std::istringstream lines(strLine);
            for (std::string str; std::getline(lines, str);) {
                if (str.empty() || str.rfind("***", 0) == 0) continue;
                std::string strTable;
                if (const auto nTree = TreeOfLine(str)) {
                    const auto it = mapRoots.find(*nTree);
                    if (it != mapRoots.end()) strTable = it->second;
                }
                findings.Add(strTable, std::nullopt, "SQLite's integrity check fails",
                             "SQLite's integrity check: " + str);
            }
        }
    }
    if (nRet != SQLITE_DONE) {
        findings.Add("", "SQLite's integrity check cannot run: " + SQLiteError(pDB, nRet));
    }
}

struct Span {
    bool bKnown = false;
    int64_t nStart = 0, nEnd = 0;
};

// What a table's scan lost, as findings.
// Rowids missing where no page is damaged are no finding: a recording that recover wrote
// from a damaged one has them, and is sound; recover itself counts them.
void LossFindings(const std::string& strTable, const TableRows& rows, Findings& findings) {
    for (const Damage& damage : rows.vecDamage) {
        if (!damage.bHole)
            findings.Add(strTable, damage.nFrom, "rows cannot be read", DamageText(damage));
    }
    if (rows.nRepeated > 0) {
        findings.Add(strTable, std::to_string(rows.nRepeated) +
                                   " rows repeat the rowid of the row before them");
    }
}

Span CheckTraining(const Source& src, Findings& findings) {
    const std::string strTable = kTrainingTable;
    std::vector<std::pair<int64_t, TrainingRow>> vecRows;
    const TableRows scan =
        ReadTable(src, 0, [&](int64_t nRowid, const std::vector<Value>& vecValues) {
            TrainingRow row;
            row.nTrainNo = vecValues[0].nInt;
            row.nCourseNo = vecValues[1].nInt;
            row.nStartDate = vecValues[2].nInt;
            row.nEndDate = vecValues[3].nInt;
            row.nStartMs = vecValues[4].nInt;
            row.nEndMs = vecValues[5].nInt;
            vecRows.emplace_back(nRowid, row);
        });
    LossFindings(strTable, scan, findings);
    if (vecRows.empty()) {
        findings.Add(strTable,
                     "no training row: the recorder stopped between making the file and "
                     "writing the row; recover builds one from the file name and the stamps");
        return {};
    }
    if (vecRows.size() > 1) {
        findings.Add(strTable, std::to_string(vecRows.size()) +
                                   " training rows; a recording holds exactly one");
    }
    Span span;
    for (const auto& [nRowid, row] : vecRows) {
        bool bStamps = true;
        for (const auto& [nDate, nTime, szWhat] :
             {std::tuple<int64_t, int64_t, const char*>{row.nStartDate, row.nStartMs, "start"},
              {row.nEndDate, row.nEndMs, "end"}}) {
            if (!ValidDate(nDate) || !ValidTime(nTime)) {
                findings.Add(strTable, nRowid, "a stamp is not a date and time",
                             std::string(szWhat) + " date " + std::to_string(nDate) + " and time " +
                                 std::to_string(nTime) + " ms are not a date and a time of day");
                bStamps = false;
            }
        }
        if (!bStamps) continue;
        if (row.Start() > row.End()) {
            findings.Add(strTable, nRowid, "the start lies after the end",
                         "start " + DateTime(row.nStartDate, row.nStartMs) + " lies after end " +
                             DateTime(row.nEndDate, row.nEndMs));
        }
        if (!span.bKnown) span = {true, row.Start(), row.End()};
    }
    return span;
}

// The length SQLite's length() gives: bytes of a blob, characters of a text.
int64_t StoredLength(const Value& value) {
    if (value.nType != SQLITE_TEXT) return static_cast<int64_t>(value.bytes.size());
    return std::count_if(value.bytes.begin(), value.bytes.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

void CheckMessages(const Source& src, size_t nTable, const Span& span, Findings& findings) {
    const std::string strTable = Tables()[nTable].szName;
    std::optional<int64_t> nLast;  // the stamp of the row before, as LocalMs
    const TableRows scan =
        ReadTable(src, nTable, [&](int64_t nRowid, const std::vector<Value>& vecValues) {
            const int64_t nTime = vecValues[0].nInt;
            const int64_t nDate = vecValues[2].nInt;
            const int64_t nLength = StoredLength(vecValues[3]);
            if (nLength < 0 || nLength > kMaxStored) {
                findings.Add(strTable, nRowid, "the stored length is not 0 to 1024",
                             "stored length " + std::to_string(nLength) + ", not 0 to 1024");
            }
            if (!ValidDate(nDate) || !ValidTime(nTime)) {
                findings.Add(strTable, nRowid, "a stamp is not a date and time",
                             "date " + std::to_string(nDate) + " and time " +
                                 std::to_string(nTime) + " ms are not a date and a time of day");
                return;
            }
            const int64_t nAt = LocalMs(nDate, nTime);
            if (span.bKnown && (nAt < span.nStart - kClockStepMs ||
                                nAt > span.nEnd + kSwitchPeriodMs + kWriteMs)) {
                findings.Add(strTable, nRowid, "a stamp lies outside the training",
                             "stamp " + DateTime(nDate, nTime) + " lies outside the training (" +
                                 FormatDuration(nAt - span.nStart) + " from its start, " +
                                 FormatDuration(span.nEnd - span.nStart) + " long)");
            }
            if (nLast && nAt < *nLast - kClockStepMs) {
                findings.Add(strTable, nRowid, "a stamp goes back",
                             "stamp " + DateTime(nDate, nTime) + " goes back " +
                                 FormatDuration(*nLast - nAt) + " from the row before");
            }
            nLast = nAt;
        });
    LossFindings(strTable, scan, findings);
}

// The six tables, the training row, every message's stamps and length, and the pages that no
// table reaches, all read by the page walk.
void CheckTables(const Source& src, Findings& findings) {
    bool bTables = true;
    for (size_t i = 0; i < Tables().size(); ++i) {
        const TableFormat& table = Tables()[i];
        const auto& strSQL = src.TableSQL()[i];
        if (!strSQL) {
            findings.Add(table.szName, "the table is missing");
            bTables = false;
        } else if (*strSQL != table.szSQL && !src.FirstPageDamage()) {
            findings.Add(table.szName, "the table text differs from the recorder's: " + *strSQL);
        }
    }
    if (bTables) {
        const Span span = CheckTraining(src, findings);
        // The five message tables at once, each gathering its findings apart, given in the
        // tables' order.
        std::vector<size_t> vecMessageTables;
        for (size_t i = 1; i < Tables().size(); ++i) vecMessageTables.push_back(i);
        std::vector<Findings> vecFound(Tables().size());
        EachTableAtOnce(src, vecMessageTables,
                        [&](size_t i) { CheckMessages(src, i, span, vecFound[i]); });
        for (Findings& found : vecFound) findings.Append(std::move(found));
        const PageWalk& pages = src.Pages();
        if (pages.OrphanPages() > 0) {
            findings.Add("", std::to_string(pages.OrphanPages()) +
                                 " pages that no table reaches are not empty; they hold " +
                                 std::to_string(pages.OrphanRows()) +
                                 " rows of a table that cannot be told");
        }
    }
}

}  // namespace

namespace {

// Why a path can be no recording at all, damaged or not, before it is read; nothing when it
// may be one. Without SQLite's header, a recording whose first page was overwritten still has
// its tables' pages where the recorder puts them.
std::optional<std::string> NotARecording(const std::string& strPath) {
    try {
        RequireRegularFile(strPath);
    } catch (const Error& e) {
        return std::string(e.what());
    }
    std::error_code ec;
    if (fs::file_size(strPath, ec) == 0 && !ec) return strPath + ": empty file, not a recording";
    if (!FileHeader::Read(strPath).Magic() && !TablePageSize(strPath)) {
        return strPath + ": not an SQLite database, so not a recording";
    }
    return std::nullopt;
}

// An SQLite database whose list of tables, read whole, holds none of the recorder's: another
// program's file, with nothing of a recording in it.
bool AnotherProgramsDatabase(const Source& src) {
    return !src.FirstPageDamage() && !src.HotJournal() &&
           std::none_of(src.TableSQL().begin(), src.TableSQL().end(),
                        [](const auto& strSQL) { return strSQL.has_value(); });
}

}  // namespace

Verdict CheckRecording(const std::string& strPath) {
    Verdict verdict;
    verdict.strPath = strPath;
    Findings findings;
    if ((verdict.strNotARecording = NotARecording(strPath))) {
        const std::string& str = *verdict.strNotARecording;
        findings.Add("", str.rfind(strPath + ": ", 0) == 0 ? str.substr(strPath.size() + 2) : str);
        verdict.vecFindings = findings.Take();
        return verdict;
    }
    std::unique_ptr<Source> pSource;
    try {
        pSource = std::make_unique<Source>(strPath);
    } catch (const Error& e) {
        findings.Add("", e.what());
        verdict.vecFindings = findings.Take();
        return verdict;
    }
    const Source& src = *pSource;
    if (AnotherProgramsDatabase(src)) {
        verdict.strNotARecording =
            strPath + ": not a recording: an SQLite database without the recorder's tables";
        findings.Add("", "not a recording: an SQLite database without the recorder's tables");
        verdict.vecFindings = findings.Take();
        return verdict;
    }
    if (src.HotJournal() && src.JournalSetAside()) {
        findings.Add("", "a hot journal lies beside the file (" + JournalPath(strPath) +
                             ") that does not belong to it: " + *src.JournalSetAside() +
                             "; it is set aside, and the file is checked as it is");
    } else if (src.HotJournal()) {
        findings.Add("", "a hot journal lies beside the file (" + JournalPath(strPath) +
                             "): a batch was being written when the recorder stopped; the "
                             "rest is checked as rolling it back leaves the file");
    }
    std::error_code ec;
    if (!src.HotJournal() && fs::exists(JournalPath(strPath), ec)) {
        findings.Add("", "a journal lies beside the file (" + JournalPath(strPath) + ", " +
                             std::to_string(fs::file_size(JournalPath(strPath), ec)) +
                             " bytes) that SQLite would not play back: a write stopped before "
                             "it changed the file, or a recorder is writing the file now");
    }
    for (const std::string& strDamage : src.NameDamage()) {
        findings.Add("", "a table's name is damaged in the list of tables: " + strDamage +
                             "; SQLite cannot read the file, its rows are read by its text");
    }
    if (src.PageSizeRepaired()) {
        findings.Add("", *src.PageSizeRepaired() + "; the file is read with pages of that size");
    }
    if (src.FirstPageDamage()) {
        findings.Add(
            "", "the first page (header and list of tables) is damaged: " + *src.FirstPageDamage() +
                    "; the tables are read where the recorder puts them");
    }
    // Only a file shorter than its header's page count is told here; a part page at the end is
    // dropped from the private copy as the file is opened (see Source). Pages are counted in
    // the true size: the copy's header has it when the file's does not.
    const std::string& strSized = src.PageSizeRepaired() ? src.DiskPath() : strPath;
    if (const auto cut = FindCut(strSized); cut && cut->kind == Cut::Kind::FewerPages) {
        findings.Add("", "the file is cut short: " + cut->Text());
    }
    // SQLite's integrity check reads the file through the connection, the page walk through a
    // descriptor of its own, and neither needs what the other finds: they run side by side,
    // SQLite's on a thread of its own, each gathering its findings apart, which are then given
    // in the order of one after the other.
    Findings sqliteFindings, tableFindings;
    std::exception_ptr pSqliteFailure;
    const auto checkBySqlite = [&] {
        try {
            IntegrityCheck(src.Handle(), sqliteFindings);
        } catch (...) {
            pSqliteFailure = std::current_exception();
        }
    };
    std::thread sqliteCheck;
    try {
        sqliteCheck = std::thread(checkBySqlite);
    } catch (const std::system_error&) {
        checkBySqlite();  // no thread to be had: one after the other
    }
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{sqliteCheck};
    CheckTables(src, tableFindings);
    if (sqliteCheck.joinable()) sqliteCheck.join();
    if (pSqliteFailure) std::rethrow_exception(pSqliteFailure);
    findings.Append(std::move(sqliteFindings));
    findings.Append(std::move(tableFindings));
    verdict.vecFindings = findings.Take();
    return verdict;
}

}  // namespace drtool
