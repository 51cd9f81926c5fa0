// Helpers shared by the tests: temporary folders and a read-back connection that uses SQLite
// directly, so that nothing of the layers under test stands between a test and the file.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// Under a sanitizer its own pages fault on first use too and take resident memory beside the
// program's: page faults and resident memory are no figures there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif

// A folder of its own for one test, removed afterwards.
class TempDir {
  public:
    explicit TempDir(const std::string& strTag = "dr") {
        std::string strTemplate =
            (std::filesystem::temp_directory_path() / (strTag + "-XXXXXX")).string();
        if (mkdtemp(strTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = strTemplate;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& strName) const { return (m_path / strName).string(); }

  private:
    std::filesystem::path m_path;
};

// One cell as read back: SQLite's storage class and its value as text or bytes.
struct Cell {
    int nType = SQLITE_NULL;
    int64_t nInt = 0;
    std::string strBytes;  // text or blob bytes
};
using Row = std::vector<Cell>;

class ReadBack {
  public:
    explicit ReadBack(const std::string& strPath, int nFlags = SQLITE_OPEN_READONLY) {
        if (sqlite3_open_v2(strPath.c_str(), &m_pDB, nFlags, nullptr) != SQLITE_OK) {
            const std::string strErr = sqlite3_errmsg(m_pDB);
            sqlite3_close(m_pDB);
            throw std::runtime_error("cannot open " + strPath + ": " + strErr);
        }
        sqlite3_busy_timeout(m_pDB, 10000);
    }
    ~ReadBack() { sqlite3_close(m_pDB); }
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;

    std::vector<Row> rows(const std::string& strSQL) {
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(m_pDB, strSQL.c_str(), -1, &pStmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(strSQL + ": " + sqlite3_errmsg(m_pDB));
        }
        std::vector<Row> vecRows;
        int nRet;
        while ((nRet = sqlite3_step(pStmt)) == SQLITE_ROW) {
            Row row(static_cast<size_t>(sqlite3_column_count(pStmt)));
            for (int i = 0; i < sqlite3_column_count(pStmt); ++i) {
                Cell& cell = row[static_cast<size_t>(i)];
                cell.nType = sqlite3_column_type(pStmt, i);
                if (cell.nType == SQLITE_INTEGER) cell.nInt = sqlite3_column_int64(pStmt, i);
                if (cell.nType == SQLITE_TEXT || cell.nType == SQLITE_BLOB) {
                    const auto* p = static_cast<const char*>(sqlite3_column_blob(pStmt, i));
                    cell.strBytes.assign(p == nullptr ? "" : p,
                                         static_cast<size_t>(sqlite3_column_bytes(pStmt, i)));
                }
            }
            vecRows.push_back(std::move(row));
        }
        sqlite3_finalize(pStmt);
        if (nRet != SQLITE_DONE) throw std::runtime_error(strSQL + ": " + sqlite3_errmsg(m_pDB));
        return vecRows;
    }

    int64_t scalar(const std::string& strSQL) {
        const auto vecRows = rows(strSQL);
        if (vecRows.empty() || vecRows[0].empty()) throw std::runtime_error("no value: " + strSQL);
        return vecRows[0][0].nInt;
    }

    std::string text(const std::string& strSQL) {
        const auto vecRows = rows(strSQL);
        if (vecRows.empty() || vecRows[0].empty()) throw std::runtime_error("no value: " + strSQL);
        return vecRows[0][0].strBytes;
    }

    void exec(const std::string& strSQL) {
        char* szErr = nullptr;
        if (sqlite3_exec(m_pDB, strSQL.c_str(), nullptr, nullptr, &szErr) != SQLITE_OK) {
            const std::string strErr = szErr == nullptr ? "?" : szErr;
            sqlite3_free(szErr);
            throw std::runtime_error(strSQL + ": " + strErr);
        }
    }

    sqlite3* handle() { return m_pDB; }

  private:
    sqlite3* m_pDB = nullptr;
};

}  // namespace testsupport
