// The archive in a PostgreSQL database, through libpq: for a centre whose archive outgrows one
// machine's file. The rows of each month of trainings lie in partitions of their own.
#include <libpq-fe.h>

#include <memory>
#include <set>
#include <string>

#include "archive/schema.h"
#include "archive/store.h"
#include "read/loaded_library.h"

namespace drtool::archive {

namespace {

// The advisory lock that the archive's writers take in turn: a number of the archive's own.
constexpr int64_t kWriterLock = 0x64726172636876;  // "drarchv"

// libpq is loaded when a store in PostgreSQL is first opened (read/loaded_library.h): it and the
// libraries below it (TLS, Kerberos, LDAP) take milliseconds to map and relocate.
#define DRTOOL_PQ_FUNCTIONS(X) \
    X(clear)                   \
    X(connectdb)               \
    X(errorMessage)            \
    X(exec)                    \
    X(execParams)              \
    X(finish)                  \
    X(getisnull)               \
    X(getlength)               \
    X(getvalue)                \
    X(nfields)                 \
    X(ntuples)                 \
    X(resultErrorMessage)      \
    X(resultStatus)            \
    X(setNoticeProcessor)      \
    X(status)
struct PqApi {
#define DRTOOL_PQ_POINTER(name) decltype(&::PQ##name) name = nullptr;
    DRTOOL_PQ_FUNCTIONS(DRTOOL_PQ_POINTER)
#undef DRTOOL_PQ_POINTER
};

PqApi LoadPq() {
    void* pLib = LoadLibrary(DRTOOL_LIBPQ, "an archive in PostgreSQL");
    PqApi api;
#define DRTOOL_PQ_LOOKUP(name) \
    api.name =                 \
        reinterpret_cast<decltype(api.name)>(LibraryFunction(pLib, DRTOOL_LIBPQ, "PQ" #name));
    DRTOOL_PQ_FUNCTIONS(DRTOOL_PQ_LOOKUP)
#undef DRTOOL_PQ_LOOKUP
    return api;
}

const PqApi& Pq() {
    static const PqApi s_api = LoadPq();
    return s_api;
}

struct Finish {
    void operator()(PGconn* p) const { Pq().finish(p); }
};
struct Clear {
    void operator()(PGresult* p) const { Pq().clear(p); }
};
using Result = std::unique_ptr<PGresult, Clear>;

// The URI without a password, for messages: "postgresql://user@host/db".
std::string WithoutPassword(const std::string& strUri) {
    const size_t nScheme = strUri.find("://");
    const size_t nAt = strUri.find('@', nScheme + 3);
    const size_t nColon = strUri.find(':', nScheme + 3);
    if (nScheme == std::string::npos || nAt == std::string::npos || nColon == std::string::npos ||
        nColon > nAt) {
        return strUri;
    }
    return strUri.substr(0, nColon) + strUri.substr(nAt);
}

class PostgresStore : public Store {
  public:
    explicit PostgresStore(const std::string& strUri) : Store(WithoutPassword(strUri)) {
        m_pConn.reset(Pq().connectdb(strUri.c_str()));
        if (!m_pConn || Pq().status(m_pConn.get()) != CONNECTION_OK) {
            throw StoreError(Name() + ": cannot connect: " +
                             (m_pConn ? Pq().errorMessage(m_pConn.get()) : "out of memory"));
        }
        // "relation already exists, skipping" and the like are no news.
        Pq().setNoticeProcessor(
            m_pConn.get(), [](void*, const char*) {}, nullptr);
        ExecScript("set client_encoding = 'UTF8'");
    }

    std::vector<Row> Query(const std::string& strSQL,
                           const std::vector<Param>& vecParams) override {
        std::vector<std::string> vecTexts;
        vecTexts.reserve(vecParams.size());
        std::vector<const char*> vecValues;
        for (const Param& param : vecParams) {
            vecTexts.push_back(param.AsText());
            vecValues.push_back(param.Kind() == Param::Type::Null ? nullptr
                                                                  : vecTexts.back().c_str());
        }
        Result pResult(Pq().execParams(m_pConn.get(), strSQL.c_str(),
                                       static_cast<int>(vecValues.size()), nullptr,
                                       vecValues.data(), nullptr, nullptr, 0));
        Check(pResult.get(), strSQL);
        std::vector<Row> vecRows;
        const int nRows = Pq().ntuples(pResult.get()), nColumns = Pq().nfields(pResult.get());
        for (int r = 0; r < nRows; ++r) {
            Row row;
            for (int c = 0; c < nColumns; ++c) {
                if (Pq().getisnull(pResult.get(), r, c)) {
                    row.vecValues.emplace_back();
                } else {
                    row.vecValues.emplace_back(
                        std::string(Pq().getvalue(pResult.get(), r, c),
                                    static_cast<size_t>(Pq().getlength(pResult.get(), r, c))));
                }
            }
            vecRows.push_back(std::move(row));
        }
        return vecRows;
    }

    void ExecScript(const std::string& strSQL) override {
        Result pResult(Pq().exec(m_pConn.get(), strSQL.c_str()));
        Check(pResult.get(), strSQL);
    }

    void Write(const std::function<void()>& fn) override {
        ExecScript("begin");
        try {
            // Held to the transaction's end, however it ends.
            Exec("select pg_advisory_xact_lock($1)", {kWriterLock});
            m_setMonthsNew.clear();
            fn();
            ExecScript("commit");
            m_setMonths.insert(m_setMonthsNew.begin(), m_setMonthsNew.end());
        } catch (...) {
            Result(Pq().exec(m_pConn.get(), "rollback"));
            throw;
        }
    }

    void EnsureMonth(int64_t nMonth) override {
        if (m_setMonths.count(nMonth) != 0 || !m_setMonthsNew.insert(nMonth).second) return;
        const std::string strMonth = std::to_string(nMonth);
        for (const char* szTable : PartitionedTables()) {
            ExecScript(std::string("create table if not exists ") + szTable + "_m" + strMonth +
                       " partition of " + szTable + " for values in (" + strMonth + ")");
        }
    }

    const char* Dialect() const override { return "postgresql"; }

  private:
    void Check(PGresult* pResult, const std::string& strSQL) {
        const ExecStatusType status =
            pResult != nullptr ? Pq().resultStatus(pResult) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
        std::string strError = pResult != nullptr ? Pq().resultErrorMessage(pResult)
                                                  : Pq().errorMessage(m_pConn.get());
        while (!strError.empty() && (strError.back() == '\n' || strError.back() == ' ')) {
            strError.pop_back();
        }
        throw StoreError(Name() + ": " + strError + " (" + strSQL.substr(0, 80) + ")");
    }

    std::unique_ptr<PGconn, Finish> m_pConn;
    // Months whose partitions are known to be there, and those made in the open transaction
    // (known only once it commits).
    std::set<int64_t> m_setMonths, m_setMonthsNew;
};

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& strUri) {
    return std::make_unique<PostgresStore>(strUri);
}

}  // namespace drtool::archive
