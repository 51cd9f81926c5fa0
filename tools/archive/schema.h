// The archive's tables and views, one text for both stores: the tables take the same columns
// in SQLite and PostgreSQL, where those of trainings' months are partitioned by month.
#pragma once

#include <string>
#include <vector>

#include "archive/store.h"

namespace drtool::archive {

// The schema's version, kept in archive_meta; a store of another version is refused.
inline constexpr int kSchemaVersion = 1;

// The tables whose rows are partitioned by month (YYYYMM of the training's start).
const std::vector<const char*>& PartitionedTables();

// The views for the common questions, each with what it answers, as docs/ARCHIVE.md shows.
struct View {
    const char* szName;
    const char* szQuestion;
    const char* szSelect;
};
const std::vector<View>& Views();

// Inside a Write: creates what is missing, or refuses a store of another version.
void CreateSchema(Store& store);
// Outside one: throws StoreError when the store holds no archive (of this version).
void RequireSchema(Store& store);

}  // namespace drtool::archive
