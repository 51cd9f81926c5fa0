// The archive in an SQLite file: one file that sqlite3 opens as well, written in WAL mode so
// that questions are answered while an add writes.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "archive/store.h"

namespace drtool::archive {

namespace {

// How long a writer waits for another process's transaction before it gives up: far longer
// than the transaction of one file takes.
constexpr int kBusyMs = 60000;

// "$1" -> "?1": the statements are written in PostgreSQL's spelling, which SQLite reads as
// numbered parameters in its own.
std::string SqliteParams(const std::string& strSQL) {
    std::string str = strSQL;
    for (size_t i = 0; i + 1 < str.size(); ++i) {
        if (str[i] == '$' && std::isdigit(static_cast<unsigned char>(str[i + 1]))) str[i] = '?';
    }
    return str;
}

struct CloseDb {
    void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};
struct Finalize {
    void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};

class SqliteStore : public Store {
  public:
    SqliteStore(const std::string& strPath, bool bCreate) : Store(strPath) {
        struct stat st {};
        if (!bCreate && stat(strPath.c_str(), &st) != 0) {
            throw StoreError(strPath + ": no archive there (drtool archive add makes one)");
        }
        sqlite3* p = nullptr;
        const int nFlags = SQLITE_OPEN_READWRITE | (bCreate ? SQLITE_OPEN_CREATE : 0);
        const int rc = sqlite3_open_v2(strPath.c_str(), &p, nFlags, nullptr);
        m_pDB.reset(p);
        if (rc != SQLITE_OK) Fail(rc, "cannot open");
        sqlite3_busy_timeout(p, kBusyMs);
        sqlite3_extended_result_codes(p, 1);
        // Another program's database, or a recording named by mistake, is left as it is: WAL
        // mode and the archive's tables would change it.
        const std::vector<Row> vecTables = Query(
            "select count(*), count(case when name = 'archive_meta' then 1 end) from sqlite_master "
            "where type = 'table'",
            {});
        if (vecTables.at(0).Int(0) > 0 && vecTables.at(0).Int(1) == 0) {
            throw StoreError(strPath +
                             ": another database, not an archive (an archive is made "
                             "in a new file or an empty database)");
        }
        ExecScript(
            "pragma journal_mode = wal; pragma synchronous = normal;"
            " pragma foreign_keys = off");
    }

    std::vector<Row> Query(const std::string& strSQL,
                           const std::vector<Param>& vecParams) override {
        sqlite3_stmt* pRaw = nullptr;
        const std::string strText = SqliteParams(strSQL);
        int rc = sqlite3_prepare_v2(m_pDB.get(), strText.c_str(), -1, &pRaw, nullptr);
        std::unique_ptr<sqlite3_stmt, Finalize> pStmt(pRaw);
        if (rc != SQLITE_OK) Fail(rc, strSQL);
        for (size_t i = 0; i < vecParams.size(); ++i) {
            const Param& param = vecParams[i];
            const int n = static_cast<int>(i + 1);
            switch (param.Kind()) {
                case Param::Type::Null:
                    rc = sqlite3_bind_null(pRaw, n);
                    break;
                case Param::Type::Int:
                    rc = sqlite3_bind_int64(pRaw, n, param.Int());
                    break;
                case Param::Type::Real:
                    rc = sqlite3_bind_double(pRaw, n, param.Real());
                    break;
                case Param::Type::Text:
                    rc = sqlite3_bind_text(pRaw, n, param.Text().data(),
                                           static_cast<int>(param.Text().size()), SQLITE_STATIC);
                    break;
            }
            if (rc != SQLITE_OK) Fail(rc, strSQL);
        }
        std::vector<Row> vecRows;
        while ((rc = sqlite3_step(pRaw)) == SQLITE_ROW) {
            Row row;
            const int nColumns = sqlite3_column_count(pRaw);
            for (int c = 0; c < nColumns; ++c) {
                switch (sqlite3_column_type(pRaw, c)) {
                    case SQLITE_NULL:
                        row.vecValues.emplace_back();
                        break;
                    case SQLITE_FLOAT:
                        // Every digit: the same real as PostgreSQL's text of it.
                        row.vecValues.emplace_back(Param(sqlite3_column_double(pRaw, c)).AsText());
                        break;
                    default: {
                        const auto* sz =
                            reinterpret_cast<const char*>(sqlite3_column_text(pRaw, c));
                        row.vecValues.emplace_back(
                            std::string(sz, static_cast<size_t>(sqlite3_column_bytes(pRaw, c))));
                    }
                }
            }
            vecRows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) Fail(rc, strSQL);
        return vecRows;
    }

    void ExecScript(const std::string& strSQL) override {
        char* szError = nullptr;
        const int rc = sqlite3_exec(m_pDB.get(), strSQL.c_str(), nullptr, nullptr, &szError);
        if (rc != SQLITE_OK) {
            const std::string strError = szError != nullptr ? szError : sqlite3_errstr(rc);
            sqlite3_free(szError);
            throw StoreError(Name() + ": " + strError);
        }
    }

    void Write(const std::function<void()>& fn) override {
        // IMMEDIATE takes the write lock at the start: the checks fn makes hold until commit.
        ExecScript("begin immediate");
        try {
            fn();
            ExecScript("commit");
        } catch (...) {
            sqlite3_exec(m_pDB.get(), "rollback", nullptr, nullptr, nullptr);
            throw;
        }
    }

    void EnsureMonth(int64_t) override {}
    const char* Dialect() const override { return "sqlite"; }

  private:
    [[noreturn]] void Fail(int rc, const std::string& strWhat) {
        std::string strError = m_pDB ? sqlite3_errmsg(m_pDB.get()) : sqlite3_errstr(rc);
        throw StoreError(Name() + ": " + strError + " (" + strWhat.substr(0, 80) + ")");
    }

    std::unique_ptr<sqlite3, CloseDb> m_pDB;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& strPath, bool bCreate) {
    return std::make_unique<SqliteStore>(strPath, bCreate);
}

}  // namespace drtool::archive
