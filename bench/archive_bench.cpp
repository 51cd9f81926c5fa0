// drtool archive at scale, each figure beside its baseline in the same repetition:
//   add             the read benchmarks' big recording added to a new archive, beside info's
//                   work on the same file (its JSON form, which holds every figure of its text
//                   form); the page cache warm for both
//   trainings       each filter of drtool archive trainings over an archive of a million
//                   recordings (rows generated here, a third of a million trainings over three
//                   years), beside the same select in plain SQL on the same connection
// Both on an SQLite file and on a PostgreSQL server that the benchmark starts itself.
//
//   drtool_archive_bench [Google Benchmark flags]
//   DRTOOL_BENCH_MESSAGES   messages of the added recording (default 1000000, about 300 MB)
//   DRTOOL_BENCH_RECORDINGS recordings of the generated archive (default 1000000)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/rows.h"
#include "archive/schema.h"
#include "big_recording.h"
#include "postgres_fixture.h"
#include "read/recording.h"
#include "test_support.h"
#include "write/info.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ar = drtool::archive;

// An unset variable gives nDefault. A set one goes through atoll, which reads a leading number and
// gives 0 for text without one, so an empty value means 0 here and not the default.
int64_t FromEnv(const char* szName, int64_t nDefault) {
    const char* sz = std::getenv(szName);
    return sz != nullptr ? std::atoll(sz) : nDefault;
}

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Built at the first call, so a run filtered to SQLite starts no server. Both benchmarks then
// share this one server for the rest of the process, which is why database names must not repeat
// within a run.
drtest::PostgresServer& Server() {
    static drtest::PostgresServer server;
    return server;
}

// Kept outside the benchmark functions because the library calls them anew for each repetition:
// with one iteration a repetition, a local counter would restart at 0 and the same side would go
// first every time.
size_t s_nTurn = 0;  // which side of a benchmark runs first in this repetition

// strName becomes a database on the server or a file in dir. For SQLite the store's file lies in
// dir, so dir must outlive the store; both callers declare it first.
std::unique_ptr<ar::Store> NewStore(bool bPostgres, const testsupport::TempDir& dir,
                                    const std::string& strName) {
    if (bPostgres) return ar::OpenStore(Server().NewDatabase(strName), true);
    return ar::OpenStore(dir.file(strName + ".sqlite"), true);
}

// Each iteration runs info and add once on the same file, in an order that s_nTurn flips, and sums
// their times apart. The time the library itself reports covers both sides and the making of the
// store, so the figures to read are the counters.
void BM_ArchiveAdd(benchmark::State& state) {
    const bool bPostgres = state.range(0) != 0;
    const benchsupport::BigFile& file = benchsupport::TheFile();
    // The JSON is still formatted in full, but writing it out costs no disk work that add would
    // have to be compared with.
    std::ofstream null("/dev/null");
    {
        // An untimed pass of the same work as info, in a block of its own so that this recording
        // is closed before the timing begins.
        drtool::Recording warm(file.strPath);
        drtool::WriteInfoJson(warm, null, 3);
    }
    testsupport::TempDir dir("archive-bench-store");
    // Static, as a database made in an earlier repetition may still be on the shared server: the
    // names run on as add1, add2, add3 while the temporary folder is new each time.
    static int s_nStore = 0;
    double dInfo = 0, dAdd = 0;
    for (auto _ : state) {
        const auto info = [&] {
            // The clock covers opening the recording and writing its JSON. It is read again before
            // rec is destroyed, so closing is left out.
            const auto t0 = Clock::now();
            drtool::Recording rec(file.strPath);
            drtool::WriteInfoJson(rec, null, 3);
            dInfo += Since(t0);
        };
        const auto add = [&] {
            // The store is opened before the clock starts and destroyed after it is read, so only
            // AddRecordings is timed. A new store each time matters: the same recording put into a
            // used archive would not be a first add.
            auto pStore = NewStore(bPostgres, dir, "add" + std::to_string(++s_nStore));
            const auto t0 = Clock::now();
            const auto report = ar::AddRecordings(*pStore, {{"XD", file.strPath}});
            dAdd += Since(t0);
            // Anything but exactly one added recording turns the run into an error, so that an add
            // which ended early does not show up as a fast one.
            if (report.Count(ar::AddResult::Added) != 1) state.SkipWithError("not added");
        };
        // Even turns start with info, odd ones with add. Run in full and in the default order, the
        // SQLite repetitions take turns 0 to 4 (info first in three of five) and the PostgreSQL
        // ones turns 5 to 9 (add first in three of five).
        if (s_nTurn++ % 2 == 0) {
            info(), add();
        } else {
            add(), info();
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["info_s"] = dInfo / n;
    state.counters["add_s"] = dAdd / n;
    // The measure: add's speed over info's, at least 0.8.
    state.counters["speed_vs_info"] = dInfo / dAdd;
    state.counters["messages"] = static_cast<double>(file.nMessages);
}
// Iterations(1) fixes one info and one add a repetition; otherwise the library would look for a
// count by running the function several times. Real time is needed because a PostgreSQL server
// works in processes of its own, whose CPU time this process is not charged for.
BENCHMARK(BM_ArchiveAdd)
    ->ArgName("postgres")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Repetitions(5);

// An archive of nRecordings: three hosts a training of an hour, one training every three
// minutes for three years (so a month holds about 4600), 20 courses, hosts from 60 names, one
// training in a hundred with an unsound file, losses from none to 10% with one training in a
// thousand over 50%. Only the rows trainings reads are made: files, recordings and trainings.
struct BigArchive {
    // Declared before pStore, so that it is destroyed after it: the store closes its file before
    // the folder goes.
    testsupport::TempDir dir{"archive-bench-big"};
    std::unique_ptr<ar::Store> pStore;
    int64_t nTrainings = 0;

    // Fills the store by arithmetic on the training's number alone, so two archives of the same
    // size hold the same rows on either backend, and the filters find the same trainings in both.
    explicit BigArchive(bool bPostgres) {
        pStore = NewStore(bPostgres, dir, "big");
        const int64_t nRecordings = FromEnv("DRTOOL_BENCH_RECORDINGS", 1000000);
        // Whole trainings only: 1000000 recordings give 333333 trainings and so 999999 recordings.
        nTrainings = nRecordings / 3;
        pStore->Write([&] { ar::CreateSchema(*pStore); });
        // Counted in trainings, so a full batch is 60000 recordings, 60000 files and 20000
        // trainings in one Write. The default size takes 17 batches, the last with 13333
        // trainings.
        const int64_t kBatch = 20000;
        for (int64_t nFirst = 0; nFirst < nTrainings; nFirst += kBatch) {
            pStore->Write([&] {
                // The values given to Add go by position: a column added or moved in one of these
                // three lists needs the same change in its Add call below.
                ar::RowWriter recordings(
                    *pStore, "recordings",
                    {"month",       "recording_id", "path",           "host",         "training_no",
                     "course_no",   "start_date",   "end_date",       "start_ms",     "end_ms",
                     "span_end_ms", "start_text",   "end_text",       "xd_ids",       "dd_ids",
                     "hd_ids",      "view_ids",     "instructor_ids", "exact_schema", "sound",
                     "findings",    "messages",     "bytes"});
                ar::RowWriter files(*pStore, "files",
                                    {"path", "recording_id", "month", "course_no", "training_no",
                                     "host", "size", "mtime_ns", "sha256", "added_at"});
                ar::RowWriter trainings(
                    *pStore, "trainings",
                    {"month", "course_no", "training_no", "start_date", "end_date", "start_ms",
                     "end_ms", "start_text", "end_text", "hosts", "recordings", "messages", "bytes",
                     "not_sound", "lost", "worst_lost_pct"});
                for (int64_t t = nFirst; t < std::min(nTrainings, nFirst + kBatch); ++t) {
                    // 2024-01-01 plus 3 minutes a training, as days of 30 of 12-month years.
                    const int64_t nMinute = t * 3;
                    // 480 trainings fill a day. For t = 200000 the minute is 600000, which is day
                    // 416 and minute 960 of it, 16:00; day 416 is then year 2025, month 2, day 27,
                    // so nDate is 20250227.
                    const int64_t nDay = nMinute / 1440, nMs = nMinute % 1440 * 60000;
                    const int64_t nDate =
                        (2024 + nDay / 360) * 10000 + (nDay / 30 % 12 + 1) * 100 + nDay % 30 + 1;
                    const int64_t nStart = drtool::LocalMs(nDate, nMs);
                    const int64_t nEnd = nStart + 3600000;
                    const std::string strStart = drtool::FormatPoint(nStart);
                    const std::string strEnd = drtool::FormatPoint(nEnd);
                    const int64_t nCourse = 1 + t % 20, nTraining = t;
                    const bool bUnsound = t % 100 == 7;
                    std::vector<std::string> vecHosts;
                    for (int h = 0; h < 3; ++h) {
                        // Steps of 20 within 60 names keep the three hosts of a training distinct.
                        // For t = 5 they are H35, H55 and H15.
                        vecHosts.push_back("H" + std::to_string((t * 7 + h * 20) % 60));
                        // Unique over the whole archive without a counter: training 2 has
                        // recordings 6, 7 and 8. The files row and the recordings row of a host
                        // carry the same id.
                        const int64_t nId = t * 3 + h;
                        const std::string strPath = "/centre/" + vecHosts.back() + "/Record_Data/" +
                                                    std::to_string(nTraining) + ".db";
                        files.Add({strPath, nId, nDate / 100, nCourse, nTraining, vecHosts.back(),
                                   300000000, 0, std::string(64, '0'), "2027-01-01T00:00:00Z"});
                        // Only the first host of an unsound training has the finding: for t = 107
                        // its row gets sound 0 and findings 1, the other two 1 and 0, which agrees
                        // with the not_sound of 1 in the trainings row.
                        recordings.Add({nDate / 100,
                                        nId,
                                        strPath,
                                        vecHosts.back(),
                                        nTraining,
                                        nCourse,
                                        nDate,
                                        nDate,
                                        nStart,
                                        nEnd,
                                        nEnd,
                                        strStart,
                                        strEnd,
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        1,
                                        bUnsound && h == 0 ? 0 : 1,
                                        bUnsound && h == 0 ? 1 : 0,
                                        3600000,
                                        300000000});
                    }
                    // The hosts column lists the names in text order, so H15, H35, H55 for t = 5.
                    // Sorted only now, as the loop above relies on back() being the host just
                    // added.
                    std::sort(vecHosts.begin(), vecHosts.end());
                    // t = 1003 gets 60; t = 250 gets 250 % 101 = 48, so 4.8. The ordinary values
                    // end at 10.0, so the filter for over 50% finds just the one in a thousand.
                    const double dLost = t % 1000 == 3 ? 60.0 : static_cast<double>(t % 101) / 10.0;
                    // The totals are those of the three recordings: 3 x 3600000 messages and 3 x
                    // 300000000 bytes. Change them together with the rows above.
                    trainings.Add(
                        {nDate / 100, nCourse, nTraining, nDate, nDate, nStart, nEnd, strStart,
                         strEnd, vecHosts[0] + "," + vecHosts[1] + "," + vecHosts[2], 3, 10800000,
                         900000000, bUnsound ? 1 : 0, static_cast<int64_t>(dLost * 1000), dLost});
                    pStore->EnsureMonth(nDate / 100);
                }
                // The writers live only as long as this lambda, so what they still hold is flushed
                // here, inside the same Write as the rest of the batch.
                recordings.Flush();
                files.Flush();
                trainings.Flush();
            });
        }
        // The planner's figures of the new rows, as a server's autovacuum would soon have them.
        pStore->ExecScript("analyze");
    }
};

// One archive for each backend, built at its first use and kept to the end, since filling it takes
// far longer than the queries. The benchmark calls this before its loop, so the building is not
// timed.
BigArchive& TheArchive(bool bPostgres) {
    static std::unique_ptr<BigArchive> s_arrArchives[2];
    auto& p = s_arrArchives[bPostgres ? 1 : 0];
    if (!p) p = std::make_unique<BigArchive>(bPostgres);
    return *p;
}

// query and szWhere must select the same trainings, or the two times are of different work.
// Nothing here compares their results, so a change to one needs the other changed by hand. szWhere
// is appended to the select, so it starts with a space or is empty.
struct Filter {
    const char* szName;
    ar::TrainingQuery query;
    const char* szWhere;  // the plain SQL's condition
};

// The benchmark picks an entry by its index, so the range 0 to 7 in its registration must follow
// the length of this list. Some conditions need a large archive: training 123456 exists from
// 370371 recordings on, and 20250301 begins at training 201600.
const std::vector<Filter>& Filters() {
    auto q = [](auto fn) {
        ar::TrainingQuery query;
        // The same number as the limit at the end of the plain select; both sides must return
        // equally many rows.
        query.nLimit = 100;
        fn(query);
        return query;
    };
    static const std::vector<Filter> kFilters = {
        {"none", q([](ar::TrainingQuery&) {}), ""},
        {"course", q([](ar::TrainingQuery& t) { t.nCourse = 7; }), " where course_no = 7"},
        {"training", q([](ar::TrainingQuery& t) { t.nTraining = 123456; }),
         " where training_no = 123456"},
        {"host", q([](ar::TrainingQuery& t) { t.strHost = "H17"; }),
         " where exists (select 1 from files f where f.host = 'H17' and f.course_no = "
         "t.course_no and f.training_no = t.training_no)"},
        {"since_until_month",
         q([](ar::TrainingQuery& t) { t.nSince = 20250301, t.nUntil = 20250330; }),
         " where start_date >= 20250301 and start_date <= 20250330"},
        {"lost_over", q([](ar::TrainingQuery& t) { t.dLostOverPct = 50; }),
         " where worst_lost_pct > 50"},
        {"not_sound", q([](ar::TrainingQuery& t) { t.bNotSound = true; }), " where not_sound > 0"},
        {"course_lost_month", q([](ar::TrainingQuery& t) {
             t.nCourse = 3, t.dLostOverPct = 5, t.nSince = 20250301, t.nUntil = 20250330;
         }),
         " where course_no = 3 and worst_lost_pct > 5 and start_date >= 20250301 and start_date "
         "<= 20250330"},
    };
    return kFilters;
}

void BM_ArchiveTrainings(benchmark::State& state) {
    const bool bPostgres = state.range(0) != 0;
    const Filter& filter = Filters()[static_cast<size_t>(state.range(1))];
    state.SetLabel(filter.szName);
    BigArchive& archive = TheArchive(bPostgres);
    // The alias t is needed by the host filter, whose subquery refers to t.course_no and
    // t.training_no. Course and training number after start_ms make the order definite when starts
    // are equal.
    const std::string strPlain =
        std::string(
            "select course_no, training_no, start_date, end_date, start_text, end_text, "
            "end_ms - start_ms, hosts, recordings, messages, bytes, not_sound, lost, "
            "worst_lost_pct from trainings t") +
        filter.szWhere + " order by start_ms desc, course_no, training_no limit 100";
    double dPlain = 0, dTrainings = 0;
    size_t nRows = 0;
    for (auto _ : state) {
        const auto plain = [&] {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(archive.pStore->Query(strPlain).size());
            dPlain += Since(t0);
        };
        const auto trainings = [&] {
            const auto t0 = Clock::now();
            // Overwritten in each iteration; the rows counter shows the last one, and a filter
            // that finds nothing shows as 0.
            nRows = ar::ListTrainings(*archive.pStore, filter.query).vecTrainings.size();
            dTrainings += Since(t0);
        };
        // With 20 iterations each side goes first ten times in every repetition, whatever turn it
        // starts on.
        if (s_nTurn++ % 2 == 0) {
            plain(), trainings();
        } else {
            trainings(), plain();
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = dPlain / n * 1000;
    state.counters["trainings_ms"] = dTrainings / n * 1000;
    state.counters["rows"] = static_cast<double>(nRows);
    state.counters["trainings"] = static_cast<double>(archive.nTrainings);
}
BENCHMARK(BM_ArchiveTrainings)
    ->ArgNames({"postgres", "filter"})
    ->ArgsProduct({{0, 1}, benchmark::CreateDenseRange(0, 7, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime()
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
