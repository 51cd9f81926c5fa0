// The b-trees of a damaged recording, walked page by page from the file itself rather than
// through SQLite's cursors: so that it is known which pages belong to which table's tree, and
// a row is kept in a table only when its page has its one, checked place in that table's tree.
//
// Two passes over the file. The first maps the pages: every tree from its root, the free list,
// each page expanded the first time it is reached only; a page reached twice (from two trees,
// from two places in one, from a tree and the free list) is marked, and so are two leaves that
// hold the same bytes. The second reads the rows of one table: down from its root with the key
// range each parent gives, page types, cell bounds, key order and the record of every cell
// checked, nothing kept from a page reached twice or below it. Leaves with the same bytes are
// no damage by themselves (a host that records a message in two tables at once writes them);
// one is kept only where its rows are exactly those its place gives, which a leaf copied over
// another's place is not. Every page is
// read at most twice in the first pass (once to expand, once to compare a leaf with its twin)
// and once in the second, so the time is proportional to the file. Pages are read with pread
// into a buffer of a page, never through a mapping: the memory used follows the page count,
// not the file's bytes. The trees are mapped at once, a thread each, whenever that gives what
// one after the other would; the rows of different tables may be read at once too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drtool {

// One column of a record as it is stored: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT,
// SQLITE_BLOB or SQLITE_NULL, with its value.
struct Value {
    int nType = 5;  // SQLITE_NULL
    int64_t nInt = 0;
    double dReal = 0;
    std::string_view bytes;  // text or blob; valid during the row's callback only
};

// What each column of a table may hold: 'i' an integer (or null), 't' text or bytes (or null).
// A record of another shape is no row of the table.
struct TreeRoot {
    std::string strName;
    uint32_t nRoot = 0;
    std::string strColumns;  // empty: not a table of ours (an index, the list of tables)
};

// Rowids whose rows were not kept, nFrom to nTo, both included, and why.
struct Damage {
    int64_t nFrom = 0;
    std::optional<int64_t> nTo;  // nullopt: to the end of the table, which cannot be found
    std::string strWhy;
    // No damage was seen there: the rowids are simply not in the file, as in a recording
    // that recover wrote from a damaged one.
    bool bHole = false;
};

// The page size at which the first page's b-tree (the list of tables, after the header)
// accounts for its bytes exactly: its cells, free blocks and fragments fill its content area
// to the page's usable end, as SQLite keeps every page. The header's own size when it does,
// else the smallest that does; 0 when none from 512 to 65536 does. A header whose page size
// was changed is told by it: the cells stand where pages of the true size put them.
uint32_t FirstPageSize(const std::string& strPath);

// Runs fnTask(0) to fnTask(nTasks - 1), which must not throw, on as many threads as there are
// cores to this process but one (a task a thread, in order), or one after the other on this
// thread when there is one core; returns when all are done.
void AtOnce(size_t nTasks, const std::function<void(size_t)>& fnTask);

// How many rowids nFrom to nTo holds (0 when nTo < nFrom), and a sum of such counts: both
// stop at the largest int64_t rather than overflow, since damage can give any rowids.
int64_t RowidsIn(int64_t nFrom, int64_t nTo);
int64_t AddRowids(int64_t nA, int64_t nB);

// What was read of one table: the rows kept, and the rowids lost with the damage that lost
// them. What check finds in a table and what recover reports of it.
struct TableRows {
    std::string strTable;
    int64_t nKept = 0;
    // Rows whose rowid a row kept before already has: the first is kept, these are counted.
    int64_t nRepeated = 0;
    std::vector<Damage> vecDamage;
    std::vector<uint32_t> vecFaultPages;  // the pages damage was found on, and their parents
    bool Lost() const { return nRepeated > 0 || !vecDamage.empty(); }
    // Rowids in the ranges (the repeated rows not among them: their rowids are kept); rowids
    // of a recording run from 1 without holes, so this is how many rows were lost. nullopt
    // when a range has no end.
    std::optional<int64_t> LostRowids() const;
};

class PageWalk {
  public:
    // Maps the pages of the file at strPath (read-only; its header must be a sound one). The
    // trees are those the list of tables names, the list itself (root 1) among them. Throws
    // Error when the file cannot be read.
    PageWalk(const std::string& strPath, std::vector<TreeRoot> vecTrees);
    ~PageWalk();
    PageWalk(const PageWalk&) = delete;
    PageWalk& operator=(const PageWalk&) = delete;

    // The rows of the tree nTree (an index into the trees given) in rowid order: fnRow gets
    // the rowid and the columns of each row kept. Reads of different trees may run on
    // threads of their own at the same time: the map is complete once the walk is made.
    using RowFn = std::function<void(int64_t, const std::vector<Value>&)>;
    TableRows Read(size_t nTree, const RowFn& fnRow) const;

    // Pages that no tree and not the free list reaches, and that are not all zeros: the
    // table leaves among them hold nOrphanRows cells, whose table cannot be told.
    int64_t OrphanPages() const { return m_nOrphanPages; }
    int64_t OrphanRows() const { return m_nOrphanRows; }
    // Reached once, by a tree or the free list, and not by both.
    bool Placed(uint32_t nPage) const;
    uint32_t PageSize() const { return m_nPageSize; }
    uint32_t Pages() const { return m_nPages; }
    // How many page reads the walk made so far: what its bound is stated in.
    int64_t PageReads() const { return m_nReads; }

  private:
    class TableReader;  // the second pass, over one table
    // What mapping one tree marks: how often each page was reached (in the walk's own marks,
    // or in the tree's alone), whether it writes the pages' owners, and what else it finds.
    // A leaf's first and last rowid, every cell's key read.
    struct Extent {
        int64_t nFirst = 0, nLast = 0;
        uint32_t nPage = 0;
    };
    struct Marks {
        std::vector<uint8_t>* pReach = nullptr;
        bool bOwners = false;
        bool bDamaged = false;
        uint32_t nLeafDepth = 0;
        std::vector<std::pair<uint64_t, uint32_t>> vecLeaves;  // (hash of its bytes, page)
        std::vector<uint32_t> vecFits;  // leaves below the root whose keys fill their place
        std::vector<Extent> vecExtents;
        std::vector<Extent> vecMisfits;  // places whose page does not fit them (see m_vecMisfits)
    };
    bool Load(uint32_t nPage, std::vector<unsigned char>& vecBuf) const;
    void Map();
    bool MapAtOnce(const std::map<uint32_t, int>& mapRootCount, std::vector<Marks>& vecMarks);
    void MapTree(size_t t, const std::map<uint32_t, int>& mapRootCount, Marks& marks);
    void MapOverflow(uint32_t nFirst, int64_t nBytes, int nOwner, Marks& marks);
    void MapFreeList();
    void FindOrphans();
    void SelfPlaces(uint32_t nPage, const std::vector<unsigned char>& vecPage);
    bool OrphanHolds(const std::vector<unsigned char>& vecPage) const;

    int m_nFd = -1;
    std::string m_strPath;
    std::vector<TreeRoot> m_vecTrees;
    uint32_t m_nPageSize = 0, m_nUsable = 0;
    uint32_t m_nPages = 0;      // in the database, by its header or else by the file's size
    uint32_t m_nFilePages = 0;  // wholly in the file
    // Per page: how often reached (0, 1, 2 for more), by which tree (-1 none, -2 the free
    // list), and whether it is a leaf holding the same bytes as another.
    std::vector<uint8_t> m_vecReach;
    std::vector<int32_t> m_vecOwner;
    std::vector<uint8_t> m_vecFreeToo;  // a tree's page that the free list lists too
    std::vector<uint32_t> m_vecTwin;    // 0, or the page the same leaf bytes were also found on
    // A leaf below its tree's root whose rowids are those its place gives: from the one after
    // the key before it, one after the other, to its own key.
    std::vector<uint8_t> m_vecFits;
    std::vector<std::vector<Extent>> m_vecExtents;  // per tree, by first rowid
    // The key ranges (above nFirst, at most nLast; INT64_MIN and INT64_MAX for none) at which
    // an interior page that no tree reaches points at itself: the place of a leaf whose page
    // it took, the root's interior page swapped with one of its leaves.
    std::vector<Extent> m_vecSelfPlaces;
    // Per tree, the places (keys above nFirst, at most nLast; INT64_MIN and INT64_MAX for none)
    // of pages that do not fit them: interior pages whose keys lie outside, leaves whose rows
    // run past. A page swapped in from elsewhere leaves one, where the page it took belongs.
    std::vector<std::vector<Extent>> m_vecMisfits;
    std::vector<uint32_t> m_vecLeafDepth;  // per tree: the depth its leaves lie at
    int64_t m_nOrphanPages = 0, m_nOrphanRows = 0;
    // The table leaves that no tree reaches, by the hash of their bytes: (hash, page).
    std::vector<std::pair<uint64_t, uint32_t>> m_vecOrphanLeaves;
    // Anything out of place in the trees, or pages that none reaches.
    bool m_bDamaged = false;
    mutable std::atomic<int64_t> m_nReads{0};  // Read may run on several threads at once
};

}  // namespace drtool
