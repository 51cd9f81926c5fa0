// Rows inserted a batch at a time: one statement for many rows, for a store across a socket
// answers each statement in a round trip of its own.
#pragma once

#include <string>
#include <vector>

#include "archive/store.h"

namespace drtool::archive {

class RowWriter {
  public:
    RowWriter(Store& store, std::string strTable, std::vector<std::string> vecColumns)
        : m_store(store), m_strTable(std::move(strTable)), m_vecColumns(std::move(vecColumns)) {}
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // One row, its values in the order of the columns.
    void Add(std::vector<Param> vecRow) {
        m_vecParams.insert(m_vecParams.end(), std::make_move_iterator(vecRow.begin()),
                           std::make_move_iterator(vecRow.end()));
        if (++m_nRows == kBatch) Flush();
    }
    // Writes what is held; call it before the transaction ends.
    void Flush() {
        if (m_nRows == 0) return;
        std::string strSQL = "insert into " + m_strTable + " (";
        for (size_t c = 0; c < m_vecColumns.size(); ++c) {
            strSQL += (c == 0 ? "" : ", ") + m_vecColumns[c];
        }
        strSQL += ") values ";
        size_t nParam = 0;
        for (size_t r = 0; r < m_nRows; ++r) {
            strSQL += r == 0 ? "(" : ", (";
            for (size_t c = 0; c < m_vecColumns.size(); ++c) {
                strSQL += (c == 0 ? "$" : ", $") + std::to_string(++nParam);
            }
            strSQL += ")";
        }
        m_store.Exec(strSQL, m_vecParams);
        m_vecParams.clear();
        m_nRows = 0;
    }

  private:
    // Rows a statement: within SQLite's limit of parameters for the widest table.
    static constexpr size_t kBatch = 40;

    Store& m_store;
    std::string m_strTable;
    std::vector<std::string> m_vecColumns;
    std::vector<Param> m_vecParams;
    size_t m_nRows = 0;
};

}  // namespace drtool::archive
