// The archive's answers: one statement for the trainings asked for, then the files of those
// trainings, each looked at as it is now.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <tuple>

#include "archive/archive.h"
#include "archive/schema.h"
#include "read/error.h"

namespace drtool::archive {

namespace {

// An empty string gives an empty list, and a trailing comma adds no empty name, because getline
// fails once nothing is left to read. An empty part between two commas is kept: "a,,b" gives three
// entries.
std::vector<std::string> SplitHosts(const std::string& strHosts) {
    std::vector<std::string> vec;
    std::stringstream in(strHosts);
    for (std::string str; std::getline(in, str, ',');) vec.push_back(str);
    return vec;
}

// Compares only the size and the modification time with what was stored when the file was added;
// the contents are not read or hashed. Any failure of stat counts as Missing, so a file behind a
// directory that may not be searched is reported like one that was deleted.
FileState StateNow(const std::string& strPath, int64_t nSize, int64_t nMtimeNs) {
    struct stat st {};
    if (stat(strPath.c_str(), &st) != 0) return FileState::Missing;
    // The seconds are widened before the multiplication so that the product is computed in 64
    // bits: 1700000000 s becomes 1.7e18 ns, within the range of about 9.2e18. The stored mtime_ns
    // has to be in this same unit for the equality to hold.
    const int64_t nNow = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return static_cast<int64_t>(st.st_size) == nSize && nNow == nMtimeNs ? FileState::Present
                                                                         : FileState::Changed;
}

// The columns of trainings that a summary is read from, in the order SummaryOf takes them.
const char* const kSummaryColumns =
    "t.course_no, t.training_no, t.start_date, t.end_date, t.start_text, t.end_text, "
    "t.end_ms - t.start_ms, t.hosts, t.recordings, t.messages, t.bytes, t.not_sound, t.lost, "
    "t.worst_lost_pct";

// Reads by position, so a column added to or moved in kSummaryColumns has to move here as well;
// nothing checks the match. The counts of missing and changed files do not come from the row: the
// callers add them after looking at the files. The last column is null for some trainings and is
// therefore read with MaybeReal.
TrainingSummary SummaryOf(const Row& row) {
    TrainingSummary s;
    s.nCourse = row.Int(0), s.nTraining = row.Int(1);
    s.nStartDate = row.Int(2), s.nEndDate = row.Int(3);
    s.strStart = row.Text(4), s.strEnd = row.Text(5);
    s.nDurationMs = row.Int(6);
    s.vecHosts = SplitHosts(row.Text(7));
    s.nRecordings = row.Int(8), s.nMessages = row.Int(9), s.nBytes = row.Int(10);
    s.nNotSound = row.Int(11), s.nLost = row.Int(12);
    s.dWorstLostPct = row.MaybeReal(13);
    return s;
}

// The one course of a training number when none is given.
int64_t CourseOf(Store& store, int64_t nTraining, std::optional<int64_t> nCourse) {
    // With a course given, the query only confirms that this course holds the training. Without
    // one it fetches the course of each training with that number, so that the number of rows
    // tells whether the number alone is enough.
    std::vector<Row> vecRows =
        nCourse ? store.Query(
                      "select course_no from trainings where course_no = $1 and "
                      "training_no = $2",
                      {*nCourse, nTraining})
                : store.Query(
                      "select course_no from trainings where training_no = $1 order by "
                      "course_no",
                      {nTraining});
    if (vecRows.empty()) {
        throw Error(store.Name() + ": holds no training " + std::to_string(nTraining) +
                    (nCourse ? " of course " + std::to_string(*nCourse) : std::string()));
    }
    // Training numbers are unique only together with a course. If number 12 is in courses 3 and 7,
    // the error lists "3, 7" and asks for one instead of picking either.
    if (vecRows.size() > 1) {
        std::string strCourses;
        for (const Row& row : vecRows) strCourses += (strCourses.empty() ? "" : ", ") + row.Text(0);
        throw Error(store.Name() + ": training " + std::to_string(nTraining) +
                    " is in several courses (" + strCourses + "): name one");
    }
    return vecRows[0].Int(0);
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a state is added. The return after it serves only a value outside the enumeration.
const char* FileStateName(FileState state) {
    switch (state) {
        case FileState::Present:
            return "present";
        case FileState::Changed:
            return "changed";
        case FileState::Missing:
            return "missing";
    }
    return "";
}

// Takes exactly YYYY-MM-DD and gives nothing for other text. The trailing %c has to stay
// unmatched, hence the test for 3 conversions: "2024-03-5x" is ten characters long with its dashes
// in place, but the x makes a fourth conversion and it is refused.
std::optional<int64_t> ParseDate(const std::string& strText) {
    int nYear = 0, nMonth = 0, nDay = 0;
    char cEnd = 0;
    if (strText.size() != 10 || strText[4] != '-' || strText[7] != '-' ||
        std::sscanf(strText.c_str(), "%4d-%2d-%2d%c", &nYear, &nMonth, &nDay, &cEnd) != 3 ||
        nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31) {
        return std::nullopt;
    }
    // "2024-03-05" becomes 20240305, the form of the stored start_date, so comparing the numbers
    // compares the dates.
    return int64_t{nYear} * 10000 + nMonth * 100 + nDay;
}

// Builds one select from the conditions that are set, then asks for the files of all the trainings
// it will return in a second statement. Each of those files costs a stat call, so the limit also
// bounds the work on the file system.
TrainingList ListTrainings(Store& store, const TrainingQuery& query) {
    RequireSchema(store);
    std::string strWhere;
    std::vector<Param> vecParams;
    // The value is pushed first, so the size of the vector is already the number of its
    // placeholder, counted from 1. Course 3 and a start from 20240101 give " where t.course_no =
    // $1 and t.start_date >= $2". Values travel as parameters and are not pasted into the SQL.
    auto cond = [&](const std::string& strCond, Param param) {
        vecParams.push_back(std::move(param));
        strWhere += (strWhere.empty() ? " where " : " and ") + strCond + "$" +
                    std::to_string(vecParams.size());
    };
    if (query.nCourse) cond("t.course_no = ", *query.nCourse);
    if (query.nTraining) cond("t.training_no = ", *query.nTraining);
    // Both bounds are inclusive and both test the start date: a training that began the day before
    // nSince and ran past midnight is not listed.
    if (query.nSince) cond("t.start_date >= ", *query.nSince);
    if (query.nUntil) cond("t.start_date <= ", *query.nUntil);
    // Strictly above the given percentage. A training whose worst_lost_pct is null is left out
    // too, since a comparison with null is not true in SQL.
    if (query.dLostOverPct) cond("t.worst_lost_pct > ", *query.dLostOverPct);
    if (query.bNotSound)
        strWhere += strWhere.empty() ? " where t.not_sound > 0" : " and t.not_sound > 0";
    // An exists test instead of a join keeps one row a training even when the host has several
    // files in it. It is put together here and not through cond because its placeholder stands in
    // the middle of the text.
    if (query.strHost) {
        vecParams.emplace_back(*query.strHost);
        strWhere += std::string(strWhere.empty() ? " where " : " and ") +
                    "exists (select 1 from files f where f.host = $" +
                    std::to_string(vecParams.size()) +
                    " and f.course_no = t.course_no and f.training_no = t.training_no)";
    }
    // Newest first. Course and training number settle ties in start_ms, so that the limit cuts at
    // the same place each time for the same data.
    std::string strSQL = std::string("select ") + kSummaryColumns + " from trainings t" + strWhere +
                         " order by t.start_ms desc, t.course_no, t.training_no";
    // One past the limit tells that there are more.
    if (query.nLimit > 0) strSQL += " limit " + std::to_string(query.nLimit + 1);
    TrainingList list;
    for (const Row& row : store.Query(strSQL, vecParams)) {
        list.vecTrainings.push_back(SummaryOf(row));
    }
    // With a limit of 20 the query asks for 21 rows; if 21 come, the last is dropped and bMore is
    // set. A limit of 0 means no limit.
    if (query.nLimit > 0 && list.vecTrainings.size() > query.nLimit) {
        list.vecTrainings.resize(query.nLimit);
        list.bMore = true;
    }
    // With no trainings strKeys would stay empty, and the files query would end in a bare "where",
    // which is not valid SQL.
    if (list.vecTrainings.empty()) return list;
    // The files of the trainings shown, looked at now.
    std::map<std::pair<int64_t, int64_t>, TrainingSummary*> mapShown;
    std::string strKeys;
    std::vector<Param> vecKeys;
    for (TrainingSummary& s : list.vecTrainings) {
        // Points into list.vecTrainings, so the vector must not grow or shrink from here on; that
        // is why the cut to the limit comes first.
        mapShown[{s.nCourse, s.nTraining}] = &s;
        // Each training takes two parameters, numbered before they are appended: the first uses $1
        // and $2, the second $3 and $4.
        strKeys += std::string(strKeys.empty() ? "" : " or ") + "(course_no = $" +
                   std::to_string(vecKeys.size() + 1) + " and training_no = $" +
                   std::to_string(vecKeys.size() + 2) + ")";
        vecKeys.insert(vecKeys.end(), {s.nCourse, s.nTraining});
    }
    for (const Row& row : store.Query(
             "select course_no, training_no, path, size, mtime_ns from files where " + strKeys,
             vecKeys)) {
        // The query returns only keys that were put into the map above, so at() finds each one.
        TrainingSummary* p = mapShown.at({row.Int(0), row.Int(1)});
        const FileState state = StateNow(row.Text(2), row.Int(3), row.Int(4));
        if (state == FileState::Missing) ++p->nMissing;
        if (state == FileState::Changed) ++p->nChanged;
    }
    return list;
}

// Settles the course first, so a missing or ambiguous training ends in an error before anything
// else is read. The summary comes from the stored row, while its missing and changed counts are
// built up as the recordings are looked at.
TrainingDetail ShowTraining(Store& store, int64_t nTraining, std::optional<int64_t> nCourse) {
    RequireSchema(store);
    const int64_t nTheCourse = CourseOf(store, nTraining, nCourse);
    TrainingDetail detail;
    detail.summary = SummaryOf(store
                                   .Query(std::string("select ") + kSummaryColumns +
                                              " from trainings t where t.course_no = $1 and "
                                              "t.training_no = $2",
                                          {nTheCourse, nTraining})
                                   .at(0));
    // Sorted here, not by the store: a server's collation may order text otherwise.
    std::vector<std::pair<ArchivedRecording, std::pair<int64_t, int64_t>>> vecById;  // (month, id)
    // The inner join brings in what was stored about the file itself; recording_id is unique in
    // files, so a recording is not repeated. The loop below reads by position and has to follow
    // this column list.
    const std::vector<Row> vecRecs = store.Query(
        "select r.month, r.recording_id, r.host, r.path, f.sha256, f.added_at, f.size, "
        "f.mtime_ns, r.start_date, r.end_date, r.start_text, r.end_text, r.end_ms - r.start_ms, "
        "r.xd_ids, r.dd_ids, r.hd_ids, r.view_ids, r.instructor_ids, r.exact_schema, r.sound, "
        "r.findings, r.first_finding, r.catalogue, r.catalogue_sha256, r.messages, r.bytes "
        "from recordings r join files f on f.recording_id = r.recording_id "
        "where r.course_no = $1 and r.training_no = $2",
        {nTheCourse, nTraining});
    for (const Row& row : vecRecs) {
        ArchivedRecording rec;
        rec.strHost = row.Text(2), rec.strPath = row.Text(3);
        rec.strSha256 = row.Text(4), rec.strAddedAt = row.Text(5);
        rec.nSize = row.Int(6);
        rec.state = StateNow(rec.strPath, rec.nSize, row.Int(7));
        if (rec.state == FileState::Missing) ++detail.summary.nMissing;
        if (rec.state == FileState::Changed) ++detail.summary.nChanged;
        rec.nStartDate = row.Int(8), rec.nEndDate = row.Int(9);
        rec.strStart = row.Text(10), rec.strEnd = row.Text(11);
        rec.nDurationMs = row.Int(12);
        // Columns 13 to 17 are xd_ids, dd_ids, hd_ids, view_ids and instructor_ids. An entry is
        // added even when its text is empty, so the position in vecSystemIds tells which it is.
        for (size_t c = 13; c < 18; ++c) rec.vecSystemIds.push_back(row.Text(c));
        rec.bExactSchema = row.Int(18) != 0, rec.bSound = row.Int(19) != 0;
        rec.nFindings = row.Int(20);
        if (!row.Null(21)) rec.strFirstFinding = row.Text(21);
        if (!row.Null(22)) rec.strCatalogue = row.Text(22);
        if (!row.Null(23)) rec.strCatalogueSha256 = row.Text(23);
        rec.nMessages = row.Int(24), rec.nBytes = row.Int(25);
        // The month and id are kept beside the recording because the queries for its kinds and
        // commands need them after the sort.
        vecById.emplace_back(std::move(rec), std::make_pair(row.Int(0), row.Int(1)));
    }
    std::sort(vecById.begin(), vecById.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.strHost, a.first.strPath) <
               std::tie(b.first.strHost, b.first.strPath);
    });
    for (auto& [rec, key] : vecById) {
        ArchivedRecording* pRec = &rec;
        // Two statements run for each recording, one for kinds and one for commands. Giving the
        // month as well as the id matches the start of the primary key and lets PostgreSQL read a
        // single partition.
        for (const Row& row :
             store.Query("select kind, kind_name, messages, bytes, per_second "
                         "from kinds where month = $1 and recording_id = $2 order by kind",
                         {key.first, key.second})) {
            ArchivedKind kind;
            kind.nKind = static_cast<int>(row.Int(0));
            kind.strName = row.Text(1);
            kind.nMessages = row.Int(2), kind.nBytes = row.Int(3);
            kind.dPerSecond = row.Real(4);
            pRec->vecKinds.push_back(std::move(kind));
        }
        for (const Row& row :
             store.Query("select kind, command, messages, bytes from commands where month = $1 "
                         "and recording_id = $2 order by kind, command",
                         {key.first, key.second})) {
            pRec->vecCommands.push_back(
                {static_cast<int>(row.Int(0)), row.Int(1), row.Int(2), row.Int(3)});
        }
        // Moved only now that its kinds and commands are filled in; the entry left in vecById must
        // not be read afterwards.
        detail.vecRecordings.push_back(std::move(rec));
    }
    for (const Row& row : store.Query(
             "select from_host, to_host, pair, sent, delivered, lost, duplicated, reordered, "
             "p50_ms, p95_ms, p99_ms, max_ms, offset_ms, offset_uncertainty_ms from deliveries "
             "where course_no = $1 and training_no = $2",
             {nTheCourse, nTraining})) {
        ArchivedDelivery d;
        d.strFrom = row.Text(0), d.strTo = row.Text(1), d.strPair = row.Text(2);
        d.nSent = row.Int(3), d.nDelivered = row.Int(4), d.nLost = row.Int(5);
        d.nDuplicated = row.Int(6), d.nReordered = row.Int(7);
        // The percentiles, maximum and offsets may be null in the table, so they are read with
        // MaybeReal, unlike the counts above.
        d.dP50 = row.MaybeReal(8), d.dP95 = row.MaybeReal(9), d.dP99 = row.MaybeReal(10);
        d.dMax = row.MaybeReal(11);
        d.dOffsetMs = row.MaybeReal(12), d.dUncertaintyMs = row.MaybeReal(13);
        detail.vecDeliveries.push_back(std::move(d));
    }
    std::sort(detail.vecDeliveries.begin(), detail.vecDeliveries.end(),
              [](const ArchivedDelivery& a, const ArchivedDelivery& b) {
                  return std::tie(a.strFrom, a.strTo, a.strPair) <
                         std::tie(b.strFrom, b.strTo, b.strPair);
              });
    return detail;
}

std::vector<FileToAdd> TrainingFiles(Store& store, int64_t nTraining, int64_t nCourse) {
    RequireSchema(store);
    // Called only for its error: a training that is not there throws instead of giving an empty
    // list.
    CourseOf(store, nTraining, nCourse);
    std::vector<FileToAdd> vecFiles;
    for (const Row& row : store.Query("select host, path from recordings where course_no = $1 "
                                      "and training_no = $2",
                                      {nCourse, nTraining})) {
        vecFiles.push_back({row.Text(0), row.Text(1)});
    }
    // The query sets no order, so this sort is what makes the result the same from one store to
    // another.
    std::sort(vecFiles.begin(), vecFiles.end(), [](const FileToAdd& a, const FileToAdd& b) {
        return std::tie(a.strHost, a.strPath) < std::tie(b.strHost, b.strPath);
    });
    return vecFiles;
}

}  // namespace drtool::archive
