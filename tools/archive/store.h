// Where the archive keeps its rows: an SQLite file or a PostgreSQL database, behind one small
// interface, so that the archive's statements and answers are the same in both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "read/error.h"

namespace drtool::archive {

// A statement's parameter: an integer, a real, a text or NULL. Each backend binds it in its
// own way; a real reaches both exactly.
class Param {
  public:
    Param() = default;                                   // NULL
    Param(int64_t n) : m_type(Type::Int), m_nInt(n) {}   // NOLINT: the natural spelling
    Param(int n) : Param(static_cast<int64_t>(n)) {}     // NOLINT
    Param(double d) : m_type(Type::Real), m_dReal(d) {}  // NOLINT
    Param(std::string str) : m_type(Type::Text), m_strText(std::move(str)) {}  // NOLINT
    Param(const char* sz) : Param(std::string(sz)) {}                          // NOLINT
    template <typename T>
    Param(const std::optional<T>& value) {  // NOLINT
        if (value) *this = Param(*value);
    }

    enum class Type { Null, Int, Real, Text };
    Type Kind() const { return m_type; }
    int64_t Int() const { return m_nInt; }
    double Real() const { return m_dReal; }
    const std::string& Text() const { return m_strText; }
    // The value as PostgreSQL reads a parameter in text: reals with every digit they need.
    std::string AsText() const;

  private:
    Type m_type = Type::Null;
    int64_t m_nInt = 0;
    double m_dReal = 0;
    std::string m_strText;
};

// One row of an answer: each column as text (reals with every digit they need), or nullopt
// for NULL.
struct Row {
    std::vector<std::optional<std::string>> vecValues;
    bool Null(size_t i) const { return !vecValues.at(i); }
    const std::string& Text(size_t i) const;  // "" for NULL
    int64_t Int(size_t i) const;              // 0 for NULL
    double Real(size_t i) const;              // 0 for NULL
    std::optional<double> MaybeReal(size_t i) const;
};

// The errors of a store: it cannot be opened or reached, or a statement failed.
class StoreError : public Error {
  public:
    using Error::Error;
};

class Store {
  public:
    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Statements are written once for both backends, with parameters $1, $2, ... each used
    // once and in order.
    virtual std::vector<Row> Query(const std::string& strSQL,
                                   const std::vector<Param>& vecParams = {}) = 0;
    void Exec(const std::string& strSQL, const std::vector<Param>& vecParams = {}) {
        Query(strSQL, vecParams);
    }
    // Several statements without parameters, as one text (the schema).
    virtual void ExecScript(const std::string& strSQL) = 0;
    // Runs fn in one transaction that no other writer of the store, in any process, runs
    // beside: the writers of one store take turns, so that a check made inside fn still holds
    // when fn's rows are written. The transaction is rolled back when fn throws.
    virtual void Write(const std::function<void()>& fn) = 0;
    // Inside Write: makes sure the month (YYYYMM) has its partitions; nothing where the store
    // keeps no partitions.
    virtual void EnsureMonth(int64_t nMonth) = 0;
    // "sqlite" or "postgresql".
    virtual const char* Dialect() const = 0;
    // The store in words for messages: the file, or the database without its password.
    const std::string& Name() const { return m_strName; }

  protected:
    explicit Store(std::string strName) : m_strName(std::move(strName)) {}

  private:
    std::string m_strName;
};

// A postgresql:// (or postgres://) URI opens a PostgreSQL database; anything else names an
// SQLite file. bCreate: an SQLite file that is not there is created (adds); without it, a
// missing file throws StoreError (questions never create a store).
std::unique_ptr<Store> OpenStore(const std::string& strWhere, bool bCreate);
bool IsPostgresUri(const std::string& strWhere);

std::unique_ptr<Store> OpenSqliteStore(const std::string& strPath, bool bCreate);
std::unique_ptr<Store> OpenPostgresStore(const std::string& strUri);

}  // namespace drtool::archive
