/*
 * Holds the archive's tables, indexes and views as data and turns them into SQL for SQLite or
 * PostgreSQL. One table list feeds both CreateSchema, which creates what it describes, and
 * PartitionedTables, from which the PostgreSQL store makes the partitions of a month. CreateSchema
 * writes a version number into archive_meta, and RequireSchema reads it back and throws if it is
 * absent or different, so it belongs before any other query on a store. The column and select
 * texts are shared by both databases and have to be valid in each; only the test for an existing
 * archive, the partition clause and the form of "create view" differ.
 */
#include "archive/schema.h"

namespace drtool::archive {

namespace {

// The texts are pasted into the statements as they stand: szColumns between the parentheses of
// "create table", and each index after "create index if not exists". A table with bByMonth needs a
// month column that is also part of its primary key, because PostgreSQL demands the partition key
// in every primary key of a partitioned table.
struct Table {
    const char* szName;
    const char* szColumns;  // with the primary key
    bool bByMonth;
    std::vector<const char*> vecIndexes;  // "name on table (columns)"
};

// Times are kept three ways: the stored date (YYYYMMDD), a point on the recordings' local
// millisecond axis (for order and overlap), and as text (for people and for sqlite3/psql).
const std::vector<Table>& Tables() {
    // A change to a table here does not reach an archive that already exists, since CreateSchema
    // returns early for one. It therefore needs a new kSchemaVersion, so that RequireSchema turns
    // older archives away instead of letting queries fail on a missing column. No table refers to
    // another by a foreign key, so their order is free.
    static const std::vector<Table> kTables = {
        {"archive_meta", "key text primary key, value bigint not null", false, {}},
        // One row a file that was added: what the next add compares, and where the rows of
        // its recording are.
        {"files",
         "path text primary key, recording_id bigint not null unique, month integer not null, "
         "course_no bigint not null, training_no bigint not null, host text not null, "
         "size bigint not null, mtime_ns bigint not null, sha256 text not null, "
         "added_at text not null",
         false,
         // Not partitioned: a question by host looks a training up once, not once a month.
         {"files_training on files (course_no, training_no)",
          "files_host on files (host, course_no, training_no)"}},
        {"recordings",
         "month integer not null, recording_id bigint not null, path text not null, "
         "host text not null, training_no bigint not null, course_no bigint not null, "
         "start_date integer not null, end_date integer not null, "
         "start_ms bigint not null, end_ms bigint not null, span_end_ms bigint not null, "
         "start_text text not null, end_text text not null, "
         "xd_ids text not null, dd_ids text not null, hd_ids text not null, "
         "view_ids text not null, instructor_ids text not null, "
         "exact_schema integer not null, sound integer not null, findings integer not null, "
         "first_finding text, catalogue text, catalogue_sha256 text, "
         "messages bigint not null, bytes bigint not null, "
         "primary key (month, recording_id)",
         true,
         {"recordings_training on recordings (course_no, training_no)",
          "recordings_host on recordings (host, course_no, training_no)"}},
        {"kinds",
         "month integer not null, recording_id bigint not null, kind integer not null, "
         "kind_name text not null, messages bigint not null, bytes bigint not null, "
         "per_second double precision not null, "
         "primary key (month, recording_id, kind)",
         true,
         {}},
        {"commands",
         "month integer not null, recording_id bigint not null, kind integer not null, "
         "command bigint not null, messages bigint not null, bytes bigint not null, "
         "primary key (month, recording_id, kind, command)",
         true,
         {}},
        // One row a direction and pair of kinds between two hosts' recordings of a training.
        {"deliveries",
         "month integer not null, course_no bigint not null, training_no bigint not null, "
         "from_recording bigint not null, to_recording bigint not null, "
         "from_host text not null, to_host text not null, pair text not null, "
         "sent bigint not null, delivered bigint not null, lost bigint not null, "
         "duplicated bigint not null, reordered bigint not null, "
         "p50_ms double precision, p95_ms double precision, p99_ms double precision, "
         "max_ms double precision, offset_ms double precision, "
         "offset_uncertainty_ms double precision, "
         "primary key (month, from_recording, to_recording, pair)",
         true,
         {"deliveries_training on deliveries (course_no, training_no)"}},
        // One row a training (course and training number): what its recordings and deliveries
        // add up to, kept by each add so that questions read no more than they show.
        {"trainings",
         "month integer not null, course_no bigint not null, training_no bigint not null, "
         "start_date integer not null, end_date integer not null, "
         "start_ms bigint not null, end_ms bigint not null, "
         "start_text text not null, end_text text not null, hosts text not null, "
         "recordings integer not null, messages bigint not null, bytes bigint not null, "
         "not_sound integer not null, lost bigint not null, "
         "worst_lost_pct double precision, "
         "primary key (month, course_no, training_no)",
         true,
         {"trainings_key on trainings (course_no, training_no)",
          "trainings_number on trainings (training_no)", "trainings_start on trainings (start_ms)",
          "trainings_course_start on trainings (course_no, start_ms)",
          "trainings_date on trainings (start_date)",
          "trainings_lost on trainings (worst_lost_pct)",
          "trainings_not_sound on trainings (not_sound)"}},
    };
    return kTables;
}

}  // namespace

// Derived from bByMonth so that the list cannot drift from the tables: it gives recordings, kinds,
// commands, deliveries and trainings, and leaves out archive_meta and files. The pointers are to
// string literals and stay valid for the whole run.
const std::vector<const char*>& PartitionedTables() {
    static const std::vector<const char*> kNames = [] {
        std::vector<const char*> vec;
        for (const Table& table : Tables()) {
            if (table.bByMonth) vec.push_back(table.szName);
        }
        return vec;
    }();
    return kNames;
}

const std::vector<View>& Views() {
    // In training_losses the cast comes before the division to avoid integer arithmetic: 1 lost of
    // 8 sent gives 12.5, not 12. With nothing sent the case has no branch to take and yields null
    // instead of dividing by zero. In host_commands the join to kinds uses its whole primary key,
    // so a command row meets one kind row at most and the sums are not multiplied.
    static const std::vector<View> kViews = {
        {"training_losses", "Which trainings lost messages between two hosts, and how many?",
         "select t.course_no, t.training_no, t.start_date, t.start_text, d.from_host, d.to_host, "
         "d.pair, d.sent, d.lost, "
         "case when d.sent > 0 then cast(d.lost as double precision) * 100 / d.sent end "
         "as lost_pct "
         "from deliveries d join trainings t "
         "on t.course_no = d.course_no and t.training_no = d.training_no"},
        {"host_last_recorded", "When did each host last record?",
         "select host, max(end_text) as last_end, count(*) as recordings "
         "from recordings group by host"},
        {"course_sizes", "How much does a training of each course hold?",
         "select course_no, count(*) as trainings, "
         "cast(avg(messages) as double precision) as avg_messages, "
         "cast(avg(bytes) as double precision) as avg_bytes, max(bytes) as max_bytes, "
         "cast(avg(end_ms - start_ms) as double precision) / 1000 as avg_seconds "
         "from trainings group by course_no"},
        {"unsound_recordings", "Which recordings did not come through sound, and why?",
         "select r.course_no, r.training_no, r.host, r.path, r.findings, r.first_finding "
         "from recordings r where r.sound = 0"},
        {"training_files", "Where are the files of a training, and what were they when added?",
         "select r.course_no, r.training_no, r.host, f.path, f.size, f.sha256, f.added_at "
         "from recordings r join files f on f.recording_id = r.recording_id"},
        {"host_commands", "Which commands does each host send or take, and how much of each?",
         "select r.host, c.kind, k.kind_name, c.command, sum(c.messages) as messages, "
         "sum(c.bytes) as bytes "
         "from commands c join recordings r "
         "on r.month = c.month and r.recording_id = c.recording_id "
         "join kinds k on k.month = c.month and k.recording_id = c.recording_id "
         "and k.kind = c.kind "
         "group by r.host, c.kind, k.kind_name, c.command"},
    };
    return kViews;
}

// Makes the archive in an empty store, or only checks the version of one that is there. It opens
// no transaction itself: if a statement fails midway, the earlier ones are undone only when the
// caller has wrapped the call in one.
void CreateSchema(Store& store) {
    const bool bPostgres = std::string(store.Dialect()) == "postgresql";
    // Looks for the table without selecting from it, because in PostgreSQL a failed statement
    // would spoil a transaction already open. to_regclass gives null for an unknown name instead
    // of an error.
    const auto version =
        store.Query(bPostgres ? "select to_regclass('archive_meta') is not null"
                              : "select count(*) from sqlite_master where name = 'archive_meta'");
    // SQLite answers with a count, "1" when the table exists, and PostgreSQL with a boolean in
    // text form, "t". Either way an existing archive is not altered or upgraded here.
    if (version.at(0).Text(0) == "1" || version.at(0).Text(0) == "t") {
        RequireSchema(store);
        return;
    }
    for (const Table& table : Tables()) {
        std::string strSQL = std::string("create table if not exists ") + table.szName + " (" +
                             table.szColumns + ")";
        // In PostgreSQL the table then holds no rows of its own: EnsureMonth has to make the
        // partition of a month before a row of that month is inserted, or the insert fails.
        if (bPostgres && table.bByMonth) strSQL += " partition by list (month)";
        store.ExecScript(strSQL);
        // On a partitioned table PostgreSQL carries these indexes over to each partition made
        // later, so EnsureMonth need not create them.
        for (const char* szIndex : table.vecIndexes) {
            store.ExecScript(std::string("create index if not exists ") + szIndex);
        }
    }
    // The views come after all the tables because PostgreSQL checks the tables that a view names
    // when it is created. SQLite knows no "or replace" for views, hence the two forms.
    for (const View& view : Views()) {
        store.ExecScript(
            std::string(bPostgres ? "create or replace view " : "create view if not exists ") +
            view.szName + " as " + view.szSelect);
    }
    // Plain inserts: as key is the primary key, a second attempt fails instead of resetting the
    // version or setting next_recording back to 1.
    store.Exec("insert into archive_meta (key, value) values ('schema', $1)", {kSchemaVersion});
    store.Exec("insert into archive_meta (key, value) values ('next_recording', 1)");
}

// Call this before reading from a store, as the functions that list and show trainings do. It
// returns nothing and speaks only by throwing.
void RequireSchema(Store& store) {
    std::vector<Row> vecRows;
    // Any StoreError from this query is taken to mean that there is no archive, and its own text
    // is replaced by the hint on how to make one.
    try {
        vecRows = store.Query("select value from archive_meta where key = 'schema'");
    } catch (const StoreError&) {
        throw StoreError(store.Name() + ": holds no archive (drtool archive add makes one)");
    }
    // The version has to be equal, so an older and a newer archive are both refused. The table
    // without its schema row is reported as version "none".
    if (vecRows.empty() || vecRows[0].Int(0) != kSchemaVersion) {
        throw StoreError(store.Name() + ": an archive of another version (" +
                         (vecRows.empty() ? std::string("none") : vecRows[0].Text(0)) +
                         "), this drtool writes version " + std::to_string(kSchemaVersion));
    }
}

}  // namespace drtool::archive
