// Recordings made by the recorder and then damaged as crashes and bad disks damage them, with
// SQLite's own map of which rows stand on which page, for check's and recover's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "recorded_fixture.h"
#include "test_support.h"

namespace drtest {

// A recording of every kind, big enough that each message table spans many leaf pages and
// the busiest has interior pages below its root.
inline std::vector<Planned> BigTraffic() {
    std::vector<Planned> vecPlanned;
    for (int i = 0; i < 9000; ++i) {
        // Kind 2 carries most, so that its table grows a level of interior pages.
        const int nKind = i % 3 == 0 ? 1 + (i / 3) % 5 : 2;
        vecPlanned.push_back({nKind, 0x1000 + i % 7, (i * 37) % 900});
    }
    return vecPlanned;
}
inline const Recorded& BigRecording() {
    static const Recorded s_recorded(BigTraffic(), 0);
    return s_recorded;
}
// The same recording with 4 KiB pages, as the recorder made its files before it took 64 KiB
// pages: with small pages the busiest table grows interior pages below its root.
inline const std::string& BigRecordingSmallPages() {
    static const testsupport::TempDir s_dir("drtool-small-pages");
    static const std::string s_strFile = [] {
        // The name too: recover builds a lost training row from it.
        const std::string strFile =
            s_dir.file(std::filesystem::path(BigRecording().File()).filename().string());
        std::filesystem::copy_file(BigRecording().File(), strFile);
        testsupport::ReadBack rw(strFile, SQLITE_OPEN_READWRITE);
        rw.exec("pragma page_size = 4096; vacuum;");
        return strFile;
    }();
    return s_strFile;
}

inline std::string FileBytes(const std::string& strPath) {
    return Slurp(strPath);
}

// Every file in a folder with the FNV-1a hash of its size and its bytes: what "nothing
// changed" means. The holes of a sparse file are skipped, as they read as zeros anyway.
inline std::map<std::string, uint64_t> Sums(const std::filesystem::path& dir) {
    std::map<std::string, uint64_t> mapSums;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        uint64_t nHash = 1469598103934665603ull;
        const auto add = [&](const char* p, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                nHash = (nHash ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
            }
        };
        const int nFd = open(entry.path().c_str(), O_RDONLY);
        const off_t nSize = lseek(nFd, 0, SEEK_END);
        add(reinterpret_cast<const char*>(&nSize), sizeof nSize);
        std::vector<char> vecBuf(1 << 16);
        for (off_t nAt = 0; nFd >= 0 && nAt < nSize;) {
            const off_t nData = lseek(nFd, nAt, SEEK_DATA);
            if (nData < 0) break;
            const off_t nHole = lseek(nFd, nData, SEEK_HOLE);
            add(reinterpret_cast<const char*>(&nData), sizeof nData);
            for (nAt = nData; nAt < nHole;) {
                const ssize_t nRead = pread(nFd, vecBuf.data(), vecBuf.size(), nAt);
                if (nRead <= 0) break;
                add(vecBuf.data(), static_cast<size_t>(std::min<off_t>(nRead, nHole - nAt)));
                nAt += nRead;
            }
            nAt = std::max(nAt, nHole);
        }
        if (nFd >= 0) close(nFd);
        mapSums[entry.path().filename().string()] = nHash;
    }
    return mapSums;
}

// One page of a table's b-tree as SQLite's dbstat sees it, with the rowids a leaf holds.
struct TablePage {
    std::string strTable;
    int64_t nPage = 0;
    std::string strPath;  // dbstat's path: the page's place in the tree ("/" is the root)
    bool bLeaf = false;
    int64_t nFirstRowid = 0, nLastRowid = -1;
};

// The pages of the six tables. Leaves come in rowid order within a table, so each holds the
// next ncell rowids of the table.
inline std::vector<TablePage> PageMap(const std::string& strFile) {
    testsupport::ReadBack rb(strFile);
    std::vector<TablePage> vecPages;
    for (const char* szTable : testsupport::kTables) {
        std::vector<int64_t> vecRowids;
        for (const auto& row :
             rb.rows(std::string("select rowid from ") + szTable + " order by rowid")) {
            vecRowids.push_back(row[0].nInt);
        }
        size_t nNext = 0;
        for (const auto& row : rb.rows(std::string("select pageno, path, pagetype, ncell from "
                                                   "dbstat where name = '") +
                                       szTable + "' order by path")) {
            TablePage page;
            page.strTable = szTable;
            page.nPage = row[0].nInt;
            page.strPath = row[1].strBytes;
            page.bLeaf = row[2].strBytes == "leaf";
            if (page.bLeaf && row[3].nInt > 0) {
                page.nFirstRowid = vecRowids.at(nNext);
                nNext += static_cast<size_t>(row[3].nInt);
                page.nLastRowid = vecRowids.at(nNext - 1);
            }
            vecPages.push_back(page);
        }
        EXPECT_EQ(nNext, vecRowids.size()) << szTable;
    }
    return vecPages;
}

inline int64_t PageSize(const std::string& strFile) {
    testsupport::ReadBack rb(strFile);
    return rb.scalar("pragma page_size");
}

// Bytes that no b-tree page begins with, so SQLite sees the damage at once.
inline void Garbage(const std::string& strFile, int64_t nOffset, int64_t nLength) {
    std::fstream file(strFile, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(nOffset);
    for (int64_t i = 0; i < nLength; ++i) file.put(static_cast<char>(0xA7 ^ (i * 13 & 0x3F)));
}

// The rows of each table, by rowid, as SQLite reads them: every column as text or bytes.
using Rows = std::map<std::string, std::map<int64_t, std::string>>;
// With bMadeOnly, a table the file does not have counts as empty (SQLite's .recover makes only
// the tables whose text it finds).
inline Rows ReadRows(const std::string& strFile, int nFlags = SQLITE_OPEN_READONLY,
                     bool bMadeOnly = false) {
    testsupport::ReadBack rb(strFile, nFlags);
    Rows rows;
    for (const char* szTable : testsupport::kTables) {
        auto& mapTable = rows[szTable];
        if (bMadeOnly &&
            rb.scalar(std::string("select count(*) from sqlite_master where name = '") + szTable +
                      "'") == 0) {
            continue;
        }
        for (const auto& row : rb.rows(std::string("select rowid, * from ") + szTable)) {
            std::string strRow;
            for (size_t i = 1; i < row.size(); ++i) {
                strRow += std::to_string(row[i].nType) + ":" + std::to_string(row[i].nInt) + ":" +
                          row[i].strBytes + "|";
            }
            mapTable[row[0].nInt] = strRow;
        }
    }
    return rows;
}

// The rows of a table that are still reachable when the pages in setBad are unreadable: those
// on a leaf that is neither bad itself nor below a bad page.
inline std::set<int64_t> Reachable(const std::vector<TablePage>& vecPages,
                                   const std::string& strTable, const std::set<int64_t>& setBad) {
    std::set<std::string> setBadPaths;
    for (const TablePage& page : vecPages) {
        if (page.strTable == strTable && setBad.count(page.nPage) != 0) {
            setBadPaths.insert(page.strPath);
        }
    }
    std::set<int64_t> setRowids;
    for (const TablePage& page : vecPages) {
        if (page.strTable != strTable || !page.bLeaf) continue;
        bool bCut = false;
        for (const std::string& strBad : setBadPaths) {
            bCut = bCut || page.strPath.rfind(strBad, 0) == 0;
        }
        if (bCut) continue;
        for (int64_t n = page.nFirstRowid; n <= page.nLastRowid; ++n) setRowids.insert(n);
    }
    return setRowids;
}

// Bytes of a file, read and written in place.
inline std::string ReadAt(const std::string& strFile, int64_t nOffset, int64_t nLength) {
    std::ifstream in(strFile, std::ios::binary);
    in.seekg(nOffset);
    std::string str(static_cast<size_t>(nLength), '\0');
    in.read(str.data(), nLength);
    return str;
}
inline void WriteAt(const std::string& strFile, int64_t nOffset, const std::string& strBytes) {
    std::fstream file(strFile, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(nOffset);
    file.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
}
inline uint32_t Be32At(const std::string& strFile, int64_t nOffset) {
    const std::string str = ReadAt(strFile, nOffset, 4);
    uint32_t n = 0;
    for (const char c : str) n = (n << 8) | static_cast<unsigned char>(c);
    return n;
}
inline std::string Be32(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// Pages listed on the free list, on a trunk page of its own after the file's last page.
inline void ListAsFree(const std::string& strFile, const std::vector<uint32_t>& vecFree) {
    const int64_t nPageSize = PageSize(strFile);
    const auto nPages = static_cast<uint32_t>(std::filesystem::file_size(strFile) / nPageSize);
    std::string strList = Be32(static_cast<uint32_t>(vecFree.size()));
    for (const uint32_t nPage : vecFree) strList += Be32(nPage);
    std::string strTrunk(static_cast<size_t>(nPageSize), '\0');
    strTrunk.replace(4, strList.size(), strList);
    WriteAt(strFile, nPages * nPageSize, strTrunk);
    WriteAt(strFile, 28, Be32(nPages + 1));
    WriteAt(strFile, 32, Be32(nPages + 1) + Be32(static_cast<uint32_t>(vecFree.size() + 1)));
}

// The page of a table's tree at dbstat's path ("/" the root), or the middle leaf.
inline TablePage PageAt(const std::vector<TablePage>& vecPages, const std::string& strTable,
                        const std::string& strPath) {
    for (const TablePage& page : vecPages) {
        if (page.strTable == strTable && page.strPath == strPath) return page;
    }
    ADD_FAILURE() << strTable << " has no page at " << strPath;
    return {};
}
inline TablePage MiddleLeaf(const std::vector<TablePage>& vecPages, const std::string& strTable) {
    std::vector<TablePage> vecLeaves;
    for (const TablePage& page : vecPages) {
        if (page.strTable == strTable && page.bLeaf) vecLeaves.push_back(page);
    }
    EXPECT_FALSE(vecLeaves.empty()) << strTable;
    return vecLeaves.empty() ? TablePage{} : vecLeaves[vecLeaves.size() / 2];
}

// An SQLite writer in a child process that ends in the middle of strStatements without
// committing, its page cache far smaller than the write, so that pages reached the file
// before the commit: a hot journal lies beside it.
inline void KilledWriter(const std::string& strFile, const std::string& strStatements) {
    const pid_t pid = fork();
    if (pid == 0) {
        sqlite3* pDB = nullptr;
        sqlite3_open_v2(strFile.c_str(), &pDB, SQLITE_OPEN_READWRITE, nullptr);
        const int nRet =
            sqlite3_exec(pDB, ("pragma cache_size = 4; begin; " + strStatements).c_str(), nullptr,
                         nullptr, nullptr);
        _exit(nRet == SQLITE_OK ? 0 : 1);
    }
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "status " << nStatus;
    ASSERT_TRUE(std::filesystem::exists(strFile + "-journal")) << "no journal left";
}
// Leaves the hot journal of a write cut off in strFile: the UDP input table doubled.
inline void CutOffWrite(const std::string& strFile) {
    KilledWriter(strFile, "insert into 记录_UDP输入 select * from 记录_UDP输入");
}

// The pages a rollback journal restores, in its order: the records after each of its headers
// (a writer that spills its cache syncs and starts a header anew each time).
inline std::vector<uint32_t> JournalPages(const std::string& strJournal) {
    const std::string strBytes = Slurp(strJournal);
    const auto be32 = [&](size_t nAt) {
        uint32_t n = 0;
        for (size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(strBytes[nAt + i]);
        return n;
    };
    const std::string strMagic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
    std::vector<uint32_t> vecPages;
    for (size_t nAt = 0; nAt + 28 <= strBytes.size() && strBytes.compare(nAt, 8, strMagic) == 0;) {
        const size_t nSector = be32(nAt + 20), nRecord = be32(nAt + 24) + size_t{8};
        uint32_t nRecords = be32(nAt + 8);
        nAt += nSector;
        if (nRecords == 0xFFFFFFFF) {
            nRecords =
                static_cast<uint32_t>((strBytes.size() - std::min(nAt, strBytes.size())) / nRecord);
        }
        for (uint32_t i = 0; i < nRecords && nAt + nRecord <= strBytes.size();
             ++i, nAt += nRecord) {
            vecPages.push_back(be32(nAt));
        }
        nAt = (nAt + nSector - 1) / nSector * nSector;
    }
    return vecPages;
}

// An SQLite writer that changes rows in place (no row grows, so no page is added) and is
// killed after its cache spilled: the journal beside the file holds the pages it changed, but
// not the first page, which only a commit or a new page changes.
inline void CutOffUpdate(const std::string& strFile) {
    KilledWriter(strFile, "update 记录_UDP输入 set 命令号 = 命令号 + 1");
    const std::vector<uint32_t> vecPages = JournalPages(strFile + "-journal");
    ASSERT_EQ(std::count(vecPages.begin(), vecPages.end(), 1u), 0) << "the journal holds page 1";
}

// SQLite's own .recover, run by Debian's sqlite3 shell on the library scripts/install-deps
// builds for it (the system's has no sqlite_dbpage table, without which .recover fails).
inline Rows SqliteRecover(const std::string& strFile, const std::string& strOut) {
    const char* szDir = std::getenv("RECOVER_REFERENCE");
    const std::string strDir =
        szDir != nullptr ? szDir
                         : std::string(std::getenv("HOME")) + "/.cache/data-record/sqlite-recover";
    EXPECT_TRUE(std::filesystem::exists(strDir + "/libsqlite3.so.0"))
        << "no library for SQLite's .recover in " << strDir << ": run scripts/install-deps";
    const std::string strEnv = "LD_LIBRARY_PATH='" + strDir + "' ";
    const std::string strCommand = strEnv + "sqlite3 '" + strFile + "' .recover 2>/dev/null | " +
                                   strEnv + "sqlite3 '" + strOut + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(strCommand.c_str()), 0) << strCommand;
    return ReadRows(strOut, SQLITE_OPEN_READONLY, true);
}

// Of each table, the rows kept that the original holds, byte for byte, and those it does not.
inline std::map<std::string, std::pair<int64_t, int64_t>> TrueAndForeign(const Rows& all,
                                                                         const Rows& got) {
    std::map<std::string, std::pair<int64_t, int64_t>> map;
    for (const char* szTable : testsupport::kTables) {
        auto& [nTrue, nForeign] = map[szTable];
        const auto itGot = got.find(szTable);
        if (itGot == got.end()) continue;
        for (const auto& [nRowid, strRow] : itGot->second) {
            const auto it = all.at(szTable).find(nRowid);
            ++(it != all.at(szTable).end() && it->second == strRow ? nTrue : nForeign);
        }
    }
    return map;
}

}  // namespace drtest
