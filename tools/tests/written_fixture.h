// A recording written with SQLite directly into the recorder's six tables, with stamps the test
// or benchmark chooses: for cases a live recorder cannot be made to give on time.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "read/recording.h"

namespace drtest {

// Stored bytes of a message of command 0x4001: its number, little-endian, then strText.
inline std::string Stored(const std::string& strText) {
    return "\x01\x40" + strText;
}

class WrittenRecording {
  public:
    // The training row: one date, start and end as ms since midnight.
    WrittenRecording(const std::string& strPath, int nTrainNo, int nCourseNo, int64_t nDate,
                     int64_t nStartMs, int64_t nEndMs)
        : m_nDate(nDate) {
        if (sqlite3_open(strPath.c_str(), &m_pDB) != SQLITE_OK) {
            sqlite3_close(m_pDB);
            throw std::runtime_error("cannot create " + strPath);
        }
        Exec("pragma journal_mode = off; pragma synchronous = off; begin");
        for (const drtool::TableFormat& table : drtool::Tables()) Exec(table.szSQL);
        Exec(std::string("insert into ") + drtool::kTrainingTable + " values (" +
             std::to_string(nTrainNo) + ", " + std::to_string(nCourseNo) + ", " +
             std::to_string(nDate) + ", " + std::to_string(nDate) + ", " +
             std::to_string(nStartMs) + ", " + std::to_string(nEndMs) + ", '', '', '', '', '')");
        for (const drtool::KindInfo& kind : drtool::Kinds()) {
            const std::string strSQL =
                std::string("insert into ") + kind.szTable +
                " (存储时间, 命令号, 记录日期, 结构体数据) values (?, ?, ?, ?)";
            sqlite3_prepare_v2(m_pDB, strSQL.c_str(), -1, &m_arrInsert[kind.nCode - 1], nullptr);
        }
    }
    ~WrittenRecording() {
        for (sqlite3_stmt* p : m_arrInsert) sqlite3_finalize(p);
        sqlite3_exec(m_pDB, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(m_pDB);
    }
    WrittenRecording(const WrittenRecording&) = delete;
    WrittenRecording& operator=(const WrittenRecording&) = delete;

    // One row as capture leaves it: the command number from the first two bytes.
    void Add(int nKind, int64_t nTimeMs, const std::string& strStored) {
        uint16_t nCommand = 0;
        std::memcpy(&nCommand, strStored.data(), std::min<size_t>(2, strStored.size()));
        sqlite3_stmt* p = m_arrInsert[nKind - 1];
        sqlite3_bind_int64(p, 1, nTimeMs);
        sqlite3_bind_int64(p, 2, static_cast<int16_t>(nCommand));
        sqlite3_bind_int64(p, 3, m_nDate);
        sqlite3_bind_blob(p, 4, strStored.data(), static_cast<int>(strStored.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(p) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(m_pDB));
        sqlite3_reset(p);
    }

  private:
    void Exec(const std::string& strSQL) {
        if (sqlite3_exec(m_pDB, strSQL.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(strSQL + ": " + sqlite3_errmsg(m_pDB));
        }
    }

    sqlite3* m_pDB = nullptr;
    int64_t m_nDate;
    sqlite3_stmt* m_arrInsert[5] = {};
};

}  // namespace drtest
