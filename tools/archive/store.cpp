/*
 * Turns parameters into text and a row's text columns back into numbers, and picks the backend
 * that a store's name calls for.
 */
#include "archive/store.h"

#include <cstdio>
#include <cstdlib>

namespace drtool::archive {

std::string Param::AsText() const {
    switch (m_type) {
        case Type::Int:
            return std::to_string(m_nInt);
        case Type::Real: {
            char sz[32];
            // 17 significant digits bring a double back unchanged through strtod: 0.1 becomes
            // "0.10000000000000001".
            std::snprintf(sz, sizeof sz, "%.17g", m_dReal);
            return sz;
        }
        case Type::Text:
            return m_strText;
        case Type::Null:
            // NULL gives the same text as an empty string; only Kind() tells them apart.
            break;
    }
    return {};
}

const std::string& Row::Text(size_t i) const {
    // Static, so that the reference returned for NULL outlives the call.
    static const std::string kEmpty;
    const auto& value = vecValues.at(i);
    return value ? *value : kEmpty;
}

int64_t Row::Int(size_t i) const {
    const auto& value = vecValues.at(i);
    // Parsing stops at the first character that is no digit: "12.5" gives 12.
    return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

double Row::Real(size_t i) const {
    return MaybeReal(i).value_or(0.0);
}

std::optional<double> Row::MaybeReal(size_t i) const {
    const auto& value = vecValues.at(i);
    if (!value) return std::nullopt;
    return std::strtod(value->c_str(), nullptr);
}

bool IsPostgresUri(const std::string& strWhere) {
    return strWhere.rfind("postgresql://", 0) == 0 || strWhere.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> OpenStore(const std::string& strWhere, bool bCreate) {
    // bCreate has no effect for a PostgreSQL URI.
    if (IsPostgresUri(strWhere)) return OpenPostgresStore(strWhere);
    return OpenSqliteStore(strWhere, bCreate);
}

}  // namespace drtool::archive
