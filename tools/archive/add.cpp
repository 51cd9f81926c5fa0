// Adding recordings: each file is read outside the store's transaction, then its rows are
// written in one transaction that first checks the file is still to be written; delivery is
// worked out for the new pairs of hosts in the same way.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "archive/archive.h"
#include "archive/rows.h"
#include "archive/schema.h"
#include "read/check.h"
#include "read/delivery.h"
#include "read/hosts.h"
#include "read/recording.h"

namespace drtool::archive {

namespace {

namespace fs = std::filesystem;

// Size and modification time stand for a file's content wherever reading it again would be too
// dear. One pair is taken before a file is read, compared after the read, stored in its files row,
// and compared again before delivery is worked out from it.
struct FileFacts {
    int64_t nSize = 0, nMtimeNs = 0;
};

// Throws Error with the path and the system's reason when stat fails, so a file that has vanished
// becomes a failed outcome in AddOne and a warning in AddDeliveries.
FileFacts StatFile(const std::string& strPath) {
    struct stat st {};
    if (stat(strPath.c_str(), &st) != 0) {
        throw Error(strPath + ": " + std::strerror(errno));
    }
    // Seconds are widened to 64 bits before they are multiplied, so the nanosecond count does not
    // overflow: 1700000000 s and 5 ns give 1700000000000000005. Keeping the nanoseconds lets two
    // writes within one second be told apart where the file system records them.
    return {static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Closes the descriptor on every way out of Sha256, the throws included. It owns fd, so a copy of
// this struct would close the same descriptor twice.
struct CloseFd {
    int fd;
    ~CloseFd() { close(fd); }
};
// Lets unique_ptr release the digest context with the OpenSSL call that matches EVP_MD_CTX_new.
struct FreeDigest {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Of the whole file, in hex.
std::string Sha256(const std::string& strPath) {
    RequireRegularFile(strPath);
    // O_NONBLOCK makes no difference to a regular file, but keeps open from waiting for a writer
    // if a FIFO has taken the path's place since the check above. O_CLOEXEC keeps the descriptor
    // out of any program started meanwhile.
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw Error(strPath + ": " + std::strerror(errno));
    CloseFd closer{fd};
    std::unique_ptr<EVP_MD_CTX, FreeDigest> pCtx(EVP_MD_CTX_new());
    if (!pCtx || EVP_DigestInit_ex(pCtx.get(), EVP_sha256(), nullptr) != 1) {
        throw Error(strPath + ": cannot start SHA-256");
    }
    // One buffer of 1 MiB serves all reads, so memory stays the same however large the recording
    // is.
    std::vector<unsigned char> vecBuffer(1 << 20);
    for (;;) {
        const ssize_t n = read(fd, vecBuffer.data(), vecBuffer.size());
        // A read broken off by a signal has taken nothing from the file, so it is simply tried
        // again; other failures end the hash with an Error, and 0 bytes mean the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(strPath + ": " + std::strerror(errno));
        if (n == 0) break;
        EVP_DigestUpdate(pCtx.get(), vecBuffer.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    EVP_DigestFinal_ex(pCtx.get(), digest, &nDigest);
    static const char kHex[] = "0123456789abcdef";
    std::string str;
    // Each byte becomes two lower-case digits, high half first: 0xa7 gives "a7". The 32 bytes of
    // SHA-256 make 64 characters, and AddOne compares this text with the stored one, so its form
    // must stay the same from one add to the next.
    for (unsigned int i = 0; i < nDigest; ++i) {
        str += kHex[digest[i] >> 4];
        str += kHex[digest[i] & 15];
    }
    return str;
}

// Gives text such as "2026-12-22T17:04:17Z", 20 characters, which fits the buffer with room for
// the terminator. The fixed width and the order of the fields make these texts sort by time.
std::string UtcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char sz[32];
    std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return sz;
}

// The sum of one kind's command totals. Analyse makes one for each entry of Kinds(), so a kind
// without messages still gets a row, with zeros.
struct KindTotal {
    int nKind = 0;
    int64_t nMessages = 0, nBytes = 0;
};

// Everything the archive keeps of one file, read before the store is written.
struct Analysed {
    FileToAdd file;
    FileFacts facts;
    std::string strSha256;
    TrainingRow training;
    bool bExactSchema = false;
    // Milliseconds: the difference is divided by 1000 for the rates per second, and the second
    // value is stored as span_end_ms, which AddDeliveries uses to test for overlap.
    std::pair<int64_t, int64_t> span;
    Verdict verdict;
    std::vector<KindTotal> vecKinds;
    std::vector<std::pair<int, Recording::CommandTotal>> vecCommands;
    std::optional<std::string> strCatalogue, strCatalogueSha256;
    // Drops the day from a YYYYMMDD date: 20261222 / 100 is 202612. The recording's rows in files,
    // recordings, kinds and commands carry this month, and DeleteRecording needs the same value to
    // find them again.
    int64_t Month() const { return training.nStartDate / 100; }
};

// Check's verdict and the file's hash are worked out on threads of their own beside the counts:
// each reads the whole file, and the three together take little more than the longest.
Analysed Analyse(const FileToAdd& file, const FileFacts& facts,
                 std::optional<std::string> strSha256) {
    // The lambdas hold file by reference. That is sound because both futures are finished before
    // this function returns or throws.
    std::future<Verdict> verdict =
        std::async(std::launch::async, [&file] { return CheckRecording(file.strPath); });
    std::future<std::string> sha;
    // A hash handed in by AddOne is reused, so a file whose size and time matched but whose
    // content did not is not hashed twice.
    if (!strSha256) sha = std::async(std::launch::async, [&file] { return Sha256(file.strPath); });
    Analysed a;
    std::exception_ptr pError;
    try {
        a.file = file;
        a.facts = facts;
        Recording rec(file.strPath);
        a.training = rec.Training();
        a.bExactSchema = rec.ExactSchema();
        a.span = rec.Span();
        // Messages and bytes are summed from the command totals in the same pass, so a kind's row
        // agrees with the sum of its commands' rows.
        for (const KindInfo& kind : Kinds()) {
            KindTotal total{kind.nCode, 0, 0};
            for (const Recording::CommandTotal& command : rec.CommandTotals(kind.nCode)) {
                a.vecCommands.emplace_back(kind.nCode, command);
                total.nMessages += command.nCount;
                total.nBytes += command.nBytes;
            }
            a.vecKinds.push_back(total);
        }
    } catch (...) {
        // Kept rather than thrown at once, so that the results of both threads are collected
        // first.
        pError = std::current_exception();
    }
    // Both threads are waited for, whatever went wrong here.
    std::exception_ptr pThreadError;
    // Each get() has its own try, so a failure of the check does not skip the wait for the hash.
    // An empty sha means the hash was passed in, and strSha256 then holds a value.
    for (auto fn :
         {std::function<void()>([&] { a.verdict = verdict.get(); }),
          std::function<void()>([&] { a.strSha256 = sha.valid() ? sha.get() : *strSha256; })}) {
        try {
            fn();
        } catch (...) {
            if (!pThreadError) pThreadError = std::current_exception();
        }
    }
    // The error met while reading the counts comes before one from the threads, and between the
    // threads the check's comes before the hash's. One failed file thus yields one error text.
    if (pError) std::rethrow_exception(pError);
    if (pThreadError) std::rethrow_exception(pThreadError);
    // The catalogue that drtool takes beside a recording when none is named.
    const fs::path catalogue = fs::path(file.strPath).parent_path() / "catalogue.json";
    struct stat st {};
    // Both fields stay empty when there is no regular file of that name. A catalogue that exists
    // but cannot be hashed throws, and the recording is then not added.
    if (stat(catalogue.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        a.strCatalogue = catalogue.string();
        a.strCatalogueSha256 = Sha256(catalogue.string());
    }
    // A file written while it was read is read again by the next add.
    const FileFacts after = StatFile(file.strPath);
    // facts was taken before the first byte was read, so a change of size or time during the hash,
    // the check or the counts shows here. Without this test the stored hash and the stored counts
    // could describe different states of the file.
    if (after.nSize != facts.nSize || after.nMtimeNs != facts.nMtimeNs) {
        throw Error(file.strPath +
                    ": changed while it was read (being recorded?); add it again "
                    "once it is still");
    }
    return a;
}

// The training a recording belongs to.
struct TrainingKey {
    int64_t nCourse = 0, nTraining = 0;
    // Orders by course, then training, so course 1 training 9 comes before course 2 training 3.
    // std::set needs this order to keep each training once.
    bool operator<(const TrainingKey& o) const {
        return std::tie(nCourse, nTraining) < std::tie(o.nCourse, o.nTraining);
    }
};

// Removes what the store holds of one recording except its share in the trainings row; the caller
// must run RefreshTraining for key in the same transaction to bring that up to date.
void DeleteRecording(Store& store, int64_t nId, int64_t nMonth, const TrainingKey& key) {
    for (const char* szTable : {"recordings", "kinds", "commands"}) {
        store.Exec(
            std::string("delete from ") + szTable + " where month = $1 and recording_id = $2",
            {nMonth, nId});
    }
    // Deliveries are found by training and not by month, because a delivery row carries the month
    // of the pair's first host, which need not be this recording's. The recording may stand at
    // either end, so both columns are tested.
    store.Exec(
        "delete from deliveries where course_no = $1 and training_no = $2 and "
        "(from_recording = $3 or to_recording = $4)",
        {key.nCourse, key.nTraining, nId, nId});
    store.Exec("delete from files where recording_id = $1", {nId});
}

// Reads the counter and moves it on by one: a stored 7 is returned and 8 is left behind. It must
// run inside the transaction that uses the number, so that both are committed together. at(0)
// throws when the counter's row is absent.
int64_t NextRecordingId(Store& store) {
    const int64_t nId =
        store.Query("select value from archive_meta where key = 'next_recording'").at(0).Int(0);
    store.Exec("update archive_meta set value = $1 where key = 'next_recording'", {nId + 1});
    return nId;
}

// Writes a recording's rows in files, recordings, kinds and commands. It runs inside the caller's
// transaction and expects earlier rows for the same path to be gone already.
void InsertRecording(Store& store, const Analysed& a, int64_t nId) {
    const int64_t nMonth = a.Month();
    store.EnsureMonth(nMonth);
    store.Exec(
        "insert into files (path, recording_id, month, course_no, training_no, host, size, "
        "mtime_ns, sha256, added_at) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        {a.file.strPath, nId, nMonth, a.training.nCourseNo, a.training.nTrainNo, a.file.strHost,
         a.facts.nSize, a.facts.nMtimeNs, a.strSha256, UtcNow()});
    int64_t nMessages = 0, nBytes = 0;
    for (const KindTotal& kind : a.vecKinds) nMessages += kind.nMessages, nBytes += kind.nBytes;
    const TrainingRow& t = a.training;
    // The order of these values is the order of the column list below: these thirteen fill $1 to
    // $13, the system ids $14 to $18, and the last eight $19 to $26. A column added in one place
    // must be added at the same position in the other.
    std::vector<Param> vecParams = {nMonth,
                                    nId,
                                    a.file.strPath,
                                    a.file.strHost,
                                    t.nTrainNo,
                                    t.nCourseNo,
                                    t.nStartDate,
                                    t.nEndDate,
                                    t.Start(),
                                    t.End(),
                                    a.span.second,
                                    FormatPoint(t.Start()),
                                    FormatPoint(t.End())};
    // Must yield exactly five texts, in the order xd, dd, hd, view, instructor; another number
    // would shift the parameters that follow.
    for (const std::string& str : t.arrSystemIDs) vecParams.emplace_back(str);
    const std::vector<Finding>& findings = a.verdict.vecFindings;
    vecParams.insert(
        vecParams.end(),
        {Param(a.bExactSchema ? 1 : 0), Param(a.verdict.Sound() ? 1 : 0),
         Param(static_cast<int64_t>(findings.size())),
         findings.empty()
             ? Param()
             : Param((findings[0].strTable.empty() ? "" : findings[0].strTable + ": ") +
                     findings[0].strText),
         Param(a.strCatalogue), Param(a.strCatalogueSha256), Param(nMessages), Param(nBytes)});
    store.Exec(
        "insert into recordings (month, recording_id, path, host, training_no, course_no, "
        "start_date, end_date, start_ms, end_ms, span_end_ms, start_text, end_text, xd_ids, "
        "dd_ids, hd_ids, view_ids, instructor_ids, exact_schema, sound, findings, first_finding, "
        "catalogue, catalogue_sha256, messages, bytes) values ($1, $2, $3, $4, $5, $6, $7, $8, "
        "$9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, "
        "$26)",
        vecParams);
    // Milliseconds to seconds: 600 messages over a span of 120000 ms are stored as 5.0 per second.
    // A span of zero or less stores 0.0 instead of dividing by it.
    const double dSpanS = static_cast<double>(a.span.second - a.span.first) / 1000.0;
    RowWriter kinds(
        store, "kinds",
        {"month", "recording_id", "kind", "kind_name", "messages", "bytes", "per_second"});
    for (const KindTotal& kind : a.vecKinds) {
        kinds.Add({nMonth, nId, kind.nKind, Kind(kind.nKind).szName, kind.nMessages, kind.nBytes,
                   dSpanS > 0 ? static_cast<double>(kind.nMessages) / dSpanS : 0.0});
    }
    kinds.Flush();
    RowWriter commands(store, "commands",
                       {"month", "recording_id", "kind", "command", "messages", "bytes"});
    for (const auto& [nKind, total] : a.vecCommands) {
        commands.Add({nMonth, nId, nKind, total.nCommand, total.nCount, total.nBytes});
    }
    commands.Flush();
}

// Sums a training's recordings and deliveries into its row of trainings, or removes the row
// when no recording is left.
void RefreshTraining(Store& store, const TrainingKey& key) {
    store.Exec("delete from trainings where course_no = $1 and training_no = $2",
               {key.nCourse, key.nTraining});
    // Columns are read below by position: 4 and 5 are start_ms and end_ms, 8 and 9 the messages
    // and bytes, 10 the soundness. A change to this list moves those numbers.
    const std::vector<Row> vecRows = store.Query(
        "select month, host, start_date, end_date, start_ms, end_ms, start_text, end_text, "
        "messages, bytes, sound from recordings where course_no = $1 and training_no = $2",
        {key.nCourse, key.nTraining});
    if (vecRows.empty()) return;
    const Row* pFirst = &vecRows[0];
    const Row* pLast = &vecRows[0];
    std::set<std::string> setHosts;
    int64_t nMessages = 0, nBytes = 0, nNotSound = 0;
    for (const Row& row : vecRows) {
        // The earliest start and the latest end may come from different recordings. Dates and
        // texts are later taken from the same row as the milliseconds, so they agree with each
        // other. The pointers hold because vecRows is not changed after this.
        if (row.Int(4) < pFirst->Int(4)) pFirst = &row;
        if (row.Int(5) > pLast->Int(5)) pLast = &row;
        setHosts.insert(row.Text(1));
        nMessages += row.Int(8);
        nBytes += row.Int(9);
        if (row.Int(10) == 0) ++nNotSound;
    }
    std::string strHosts;
    // The set sorts the names and drops repeats, so two recordings of host B and one of host A
    // give "A,B".
    for (const std::string& str : setHosts) strHosts += (strHosts.empty() ? "" : ",") + str;
    int64_t nLost = 0;
    std::optional<double> dWorst;
    for (const Row& row :
         store.Query("select sent, lost from deliveries where course_no = $1 and training_no = $2",
                     {key.nCourse, key.nTraining})) {
        nLost += row.Int(1);
        // Lost messages count in the total in any case, but a direction that sent nothing has no
        // share and is passed over. With 3 lost of 200 sent and 1 of 50, the shares are 1.5 and
        // 2.0, and 2.0 is kept. Without any such direction dWorst stays empty, which differs from
        // a loss of 0.
        if (row.Int(0) > 0) {
            const double dPct =
                static_cast<double>(row.Int(1)) * 100.0 / static_cast<double>(row.Int(0));
            dWorst = std::max(dWorst.value_or(dPct), dPct);
        }
    }
    // The training is filed under the month of its earliest recording. The delete above does not
    // name a month, so the old row goes even when a newly added recording moves the training to
    // another month.
    const int64_t nMonth = pFirst->Int(0);
    store.EnsureMonth(nMonth);
    store.Exec(
        "insert into trainings (month, course_no, training_no, start_date, end_date, start_ms, "
        "end_ms, start_text, end_text, hosts, recordings, messages, bytes, not_sound, lost, "
        "worst_lost_pct) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
        "$15, $16)",
        {nMonth, key.nCourse, key.nTraining, pFirst->Int(2), pLast->Int(3), pFirst->Int(4),
         pLast->Int(5), pFirst->Text(6), pLast->Text(7), strHosts,
         static_cast<int64_t>(vecRows.size()), nMessages, nBytes, nNotSound, nLost, dWorst});
}

// The outcome of one file; the training it joined (or left) is put in setTouched.
AddOutcome AddOne(Store& store, const FileToAdd& given, std::set<TrainingKey>& setTouched) {
    AddOutcome outcome;
    outcome.strHost = given.strHost;
    std::error_code ec;
    fs::path path = fs::absolute(given.strPath, ec);
    // The path is the key of the files table, so different spellings must meet in one text:
    // "/data/x/../a" becomes "/data/a". This works on the text alone and does not resolve symbolic
    // links.
    outcome.strPath = ec ? given.strPath : path.lexically_normal().string();
    const FileToAdd file{given.strHost, outcome.strPath};
    std::optional<Analysed> analysed;
    try {
        RequireRegularFile(file.strPath);
        const FileFacts facts = StatFile(file.strPath);
        const std::vector<Row> vecKnown =
            store.Query("select size, mtime_ns, sha256 from files where path = $1", {file.strPath});
        // Equal size and time alone do not make a file unchanged; its hash must match as well.
        // When either differs, the hash is left to Analyse, which works it out beside the other
        // reads.
        const bool bSameStat = !vecKnown.empty() && vecKnown[0].Int(0) == facts.nSize &&
                               vecKnown[0].Int(1) == facts.nMtimeNs;
        // Only a file whose size and time are as they were is hashed before it is read.
        std::optional<std::string> strSha;
        if (bSameStat) {
            strSha = Sha256(file.strPath);
            if (vecKnown[0].Text(2) == *strSha) {
                outcome.result = AddResult::Unchanged;
                return outcome;
            }
        }
        analysed = Analyse(file, facts, std::move(strSha));
    } catch (const StoreError&) {
        throw;
    } catch (const Error& e) {
        outcome.result = AddResult::Failed;
        outcome.strError = e.what();
        return outcome;
    }
    const Analysed& a = *analysed;
    // The lookup is made again here because the slow reading ran outside a transaction, and the
    // row for this path may have changed since. The removal, the insert and the refreshed sums are
    // committed together.
    store.Write([&] {
        const std::vector<Row> vecKnown = store.Query(
            "select f.recording_id, f.size, f.mtime_ns, f.sha256, r.course_no, "
            "r.training_no, f.month from files f left join recordings r on r.month = f.month "
            "and r.recording_id = f.recording_id where f.path = $1",
            {file.strPath});
        outcome.result = AddResult::Added;
        if (!vecKnown.empty()) {
            const Row& known = vecKnown[0];
            // Another add put this very file in while it was read here.
            if (known.Int(1) == a.facts.nSize && known.Int(2) == a.facts.nMtimeNs &&
                known.Text(3) == a.strSha256) {
                outcome.result = AddResult::Unchanged;
                return;
            }
            // The earlier rows may belong to another training than the file does now. If it moved
            // from training 5 to 6, both keys are in setTouched and both sums are rebuilt;
            // training 5 loses its row when this was its last recording.
            const TrainingKey old{known.Int(4), known.Int(5)};
            DeleteRecording(store, known.Int(0), known.Int(6), old);
            setTouched.insert(old);
            outcome.result = AddResult::Replaced;
        }
        // A replaced file gets a new id instead of its old one. Deliveries worked out from the old
        // content therefore cannot be taken for the new one, and AddDeliveries finds the pair
        // still to do.
        InsertRecording(store, a, NextRecordingId(store));
        const TrainingKey key{a.training.nCourseNo, a.training.nTrainNo};
        setTouched.insert(key);
        for (const TrainingKey& touched : setTouched) RefreshTraining(store, touched);
    });
    return outcome;
}

// One recording as the store holds it, with the facts of its files row, against which
// AddDeliveries tests both the file on disk and the row itself.
struct Archived {
    int64_t nId = 0, nMonth = 0;
    std::string strHost, strPath;
    int64_t nStart = 0, nSpanEnd = 0;
    FileFacts facts;
};

// Works out delivery for each pair of the training's hosts that has none yet; the number of
// directions stored.
size_t AddDeliveries(Store& store, const TrainingKey& key, std::vector<std::string>& vecWarnings,
                     const std::function<void()>& fnPair) {
    std::vector<Archived> vecRecs;
    for (const Row& row : store.Query(
             "select r.recording_id, r.month, r.host, r.path, r.start_ms, r.span_end_ms, f.size, "
             "f.mtime_ns from recordings r join files f on f.recording_id = r.recording_id "
             "where r.course_no = $1 and r.training_no = $2",
             {key.nCourse, key.nTraining})) {
        vecRecs.push_back({row.Int(0),
                           row.Int(1),
                           row.Text(2),
                           row.Text(3),
                           row.Int(4),
                           row.Int(5),
                           {row.Int(6), row.Int(7)}});
    }
    // A is the host first in byte order, whatever order the store's collation gives.
    std::sort(vecRecs.begin(), vecRecs.end(), [](const Archived& x, const Archived& y) {
        // The id settles the order of two recordings of the same host, so a pair has the same
        // first member in each run. The lookup before the rows are written relies on that, as it
        // asks for the direction from a to b.
        return std::tie(x.strHost, x.nId) < std::tie(y.strHost, y.nId);
    });
    std::set<std::pair<int64_t, int64_t>> setKnown;
    for (const Row& row :
         store.Query("select from_recording, to_recording from deliveries where course_no = $1 "
                     "and training_no = $2",
                     {key.nCourse, key.nTraining})) {
        // Entered both ways round, so a stored direction from 9 to 4 also rules out the pair 4, 9.
        setKnown.insert({row.Int(0), row.Int(1)});
        setKnown.insert({row.Int(1), row.Int(0)});
    }
    size_t nStored = 0;
    for (size_t i = 0; i < vecRecs.size(); ++i) {
        for (size_t j = i + 1; j < vecRecs.size(); ++j) {
            const Archived& a = vecRecs[i];
            const Archived& b = vecRecs[j];
            // Two recordings of one host are not compared: there is nothing delivered between
            // them, and the directions below are told apart by host name alone.
            if (a.strHost == b.strHost || setKnown.count({a.nId, b.nId}) != 0) continue;
            // Skips recordings that were not running at the same time. Times that just touch, such
            // as an end at 100 and a start at 100, still count as overlapping.
            if (a.nSpanEnd < b.nStart || b.nSpanEnd < a.nStart) continue;
            DeliveryReport report;
            try {
                // The stored facts are tested before the files are opened, so delivery is not
                // worked out from content that the archive's counts do not describe.
                for (const Archived* p : {&a, &b}) {
                    const FileFacts now = StatFile(p->strPath);
                    if (now.nSize != p->facts.nSize || now.nMtimeNs != p->facts.nMtimeNs) {
                        throw Error(p->strPath + ": changed since it was added; add it again");
                    }
                }
                std::vector<HostRecording> vecHosts;
                vecHosts.push_back({a.strHost, std::make_unique<Recording>(a.strPath)});
                vecHosts.push_back({b.strHost, std::make_unique<Recording>(b.strPath)});
                // Recordings that turn out not to belong together are passed over without a
                // warning; only an Error leaves one.
                if (!NotOneTraining(vecHosts).empty()) continue;
                report = AnalyseDelivery(*vecHosts[0].pRec, a.strHost, *vecHosts[1].pRec, b.strHost,
                                         DeliveryOptions{});
            } catch (const Error& e) {
                // One unreadable pair costs only its own delivery. The write below lies outside
                // this try, so a failing store is not turned into a warning.
                vecWarnings.push_back(std::string(e.what()) + " (no delivery between " + a.strHost +
                                      " and " + b.strHost + ")");
                continue;
            }
            store.Write([&] {
                // Both still as they were read, and the pair not worked out meanwhile.
                for (const Archived* p : {&a, &b}) {
                    const auto vec = store.Query(
                        "select size, mtime_ns from files where recording_id = $1", {p->nId});
                    // A recording replaced meanwhile has a new id, so the query for the old one
                    // comes back empty and nothing is stored for this pair.
                    if (vec.empty() || vec[0].Int(0) != p->facts.nSize ||
                        vec[0].Int(1) != p->facts.nMtimeNs) {
                        return;
                    }
                }
                if (!store
                         .Query("select 1 from deliveries where from_recording = $1 and "
                                "to_recording = $2",
                                {a.nId, b.nId})
                         .empty()) {
                    return;
                }
                RowWriter rows(store, "deliveries",
                               {"month", "course_no", "training_no", "from_recording",
                                "to_recording", "from_host", "to_host", "pair", "sent", "delivered",
                                "lost", "duplicated", "reordered", "p50_ms", "p95_ms", "p99_ms",
                                "max_ms", "offset_ms", "offset_uncertainty_ms"});
                for (const DeliveryDirection& dir : report.vecDirections) {
                    // Turns host names back into ids. With a as host A, id 4, and b as host B, id
                    // 9, a direction from B to A is stored from 9 to 4. The month is a's for both
                    // directions.
                    const bool bForward = dir.strFrom == a.strHost;
                    const Latencies lat = LatenciesOf(report, dir, dir.total);
                    const DeliveryCounts& c = dir.total;
                    rows.Add({a.nMonth, key.nCourse, key.nTraining, bForward ? a.nId : b.nId,
                              bForward ? b.nId : a.nId, dir.strFrom, dir.strTo,
                              PairName(dir.nOutKind, dir.nInKind), c.nSent, c.nDelivered, c.nLost,
                              c.nDuplicated, c.nReordered, lat.dP50, lat.dP95, lat.dP99, lat.dMax,
                              report.dOffsetMs, report.dUncertaintyMs});
                    ++nStored;
                }
                rows.Flush();
                // In the same transaction as the new rows, so the training's lost count and worst
                // share match the deliveries that can be seen beside them.
                RefreshTraining(store, key);
            });
            setKnown.insert({a.nId, b.nId});
            if (fnPair) fnPair();
        }
    }
    return nStored;
}

}  // namespace

size_t AddReport::Count(AddResult result) const {
    return static_cast<size_t>(std::count_if(
        vecFiles.begin(), vecFiles.end(), [&](const AddOutcome& o) { return o.result == result; }));
}

AddReport AddRecordings(Store& store, const std::vector<FileToAdd>& vecFiles,
                        const std::function<void(const AddProgress&)>& fnProgress) {
    // Runs before the first file, in a transaction of its own, because AddOne queries the files
    // table before it writes anything.
    store.Write([&] { CreateSchema(store); });
    AddReport report;
    AddProgress progress;
    progress.nFiles = vecFiles.size();
    std::set<TrainingKey> setTrainings;
    // All files are added before any delivery is worked out, so hosts of one training that arrive
    // in the same call can be paired. A failed or unchanged file counts as done but contributes no
    // training.
    for (const FileToAdd& file : vecFiles) {
        std::set<TrainingKey> setTouched;
        report.vecFiles.push_back(AddOne(store, file, setTouched));
        setTrainings.insert(setTouched.begin(), setTouched.end());
        ++progress.nFilesDone;
        if (fnProgress) fnProgress(progress);
    }
    // The set holds a training once however many of its files were added, so its pairs are gone
    // through a single time.
    for (const TrainingKey& key : setTrainings) {
        report.nDeliveries += AddDeliveries(store, key, report.vecWarnings, [&] {
            ++progress.nPairsDone;
            if (fnProgress) fnProgress(progress);
        });
    }
    return report;
}

}  // namespace drtool::archive
