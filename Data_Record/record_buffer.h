// The records a training's capture fills, the buffers that hold them, and the storage of the
// recorder's two buffers: prepared ahead of capture, kept for the next growth after a stall,
// given back once the flow has stopped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "Data_Record.h"
#include "recursive_mutex.h"

// One captured message, fixed size and copied as a whole.
struct RECORD_DATA {
    int32_t nRecordType;         // record kind, RT_*
    int32_t nRecordDate;         // Get_Number_Date_2 at capture
    int32_t nSaveTime;           // GetNumTime_MillSec_2 at capture
    int32_t nDataLen;            // payload bytes that count, 0 to 1024
    unsigned char byData[1024];  // payload; bytes from nDataLen on are zero

    RECORD_DATA() : nRecordType(0), nRecordDate(0), nSaveTime(0), nDataLen(0), byData{} {}
};
static_assert(sizeof(RECORD_DATA) == 1040, "RECORD_DATA is a fixed 1040-byte record");
static_assert(std::is_trivially_copyable<RECORD_DATA>::value, "records are copied as bytes");

// The blocks that a recorder's buffers may hold together, counted from their allocation to
// their release: capture, the writer's preparation and a release may meet, and the count never
// passes the most.
//
// Beside the count, the spare blocks: blocks that no buffer holds any more, kept mapped with
// their pages in memory and still counted, so that the next growth of a buffer takes them
// instead of mapping and faulting in new ones. The spares change under the recorder's record
// lock, which capture holds to take one.
class DATA_RECORD_API CBlockBudget {
  public:
    // Room for every block of the budget among the spares, so that keeping one never
    // allocates.
    explicit CBlockBudget(size_t nMax);
    // Unmaps the spares.
    ~CBlockBudget();
    CBlockBudget(const CBlockBudget&) = delete;
    CBlockBudget& operator=(const CBlockBudget&) = delete;

    // One block more, unless that passes the most.
    bool Take() {
        size_t n = m_nLive.load(std::memory_order_relaxed);
        do {
            if (n >= m_nMax) return false;
        } while (!m_nLive.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
        return true;
    }
    void Give() { m_nLive.fetch_sub(1, std::memory_order_relaxed); }
    size_t Live() const { return m_nLive.load(std::memory_order_relaxed); }
    size_t Max() const { return m_nMax; }

    // A spare block, its records as the last buffer left them; nullptr when there is none.
    RECORD_DATA* TakeSpare() {
        if (m_vecSpare.empty()) return nullptr;
        RECORD_DATA* p = m_vecSpare.back();
        m_vecSpare.pop_back();
        ++m_nSpareTakes;
        return p;
    }
    // A block of this budget's that a buffer gave up.
    void KeepSpare(RECORD_DATA* p) { m_vecSpare.push_back(p); }
    size_t Spares() const { return m_vecSpare.size(); }
    // Spares taken since the budget was made: a change says the spares are in use.
    size_t SpareTakes() const { return m_nSpareTakes; }
    // The spares, moved into vec, for the caller to unmap where it chooses (outside the lock).
    void TakeAllSpares(std::vector<RECORD_DATA*>& vec) {
        vec.insert(vec.end(), m_vecSpare.begin(), m_vecSpare.end());
        m_vecSpare.clear();
    }
    // Unmaps the block and gives back its place in the count.
    void Unmap(RECORD_DATA* p);

  private:
    // Relaxed: a count and nothing more. The blocks it counts reach other threads under the
    // recorder's record lock.
    std::atomic<size_t> m_nLive{0};
    const size_t m_nMax;
    std::vector<RECORD_DATA*> m_vecSpare;
    size_t m_nSpareTakes = 0;
};

// A record buffer that never moves the records it holds: storage comes in fixed blocks that
// stay allocated when the buffer is emptied, so an append is one record copy and, rarely, one
// new block; it never copies the records already stored. The count can be read while another
// thread appends. Each block is mapped from the system on its own and unmapped when freed, so
// that what a buffer gives back leaves the process at once, whatever the allocator keeps; a
// block with a budget takes one of the budget's spares before it maps a new one.
class DATA_RECORD_API CRecordBuffer {
  public:
    static constexpr size_t kBlockRecords = 1024;  // about 1 MiB of records per block

  private:
    struct BlockFree {
        CBlockBudget* pBudget = nullptr;
        void operator()(RECORD_DATA* p) const;
    };

  public:
    using Block = std::unique_ptr<RECORD_DATA[], BlockFree>;

    // Every function that allocates takes the budget that counts the block, or nullptr for a
    // buffer without a bound; the buffer does not keep it, so that it stays 32 bytes (the
    // recorder's hot fields and its record lock keep their cache lines).
    //
    // Reserves blocks for nReserve records, which must fit in pBudget. Their pages are only
    // touched as they fill.
    explicit CRecordBuffer(size_t nReserve = 0, CBlockBudget* pBudget = nullptr);
    CRecordBuffer(const CRecordBuffer&) = delete;
    CRecordBuffer& operator=(const CRecordBuffer&) = delete;

    size_t size() const { return m_nSize.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }
    // Records already held keep their place. False, and nothing changes, when the record needs
    // a block that the budget or the system refuses.
    bool push_back(const RECORD_DATA& rec, CBlockBudget* pBudget);
    // Appends a record built where it is stored: fnBuild(RECORD_DATA&) gets the slot as the
    // slot's last record left it (all zero in a new block) and must leave a whole record there.
    // Saves the copy of a whole record that building it elsewhere costs. False as for
    // push_back, fnBuild then not called.
    template <typename F>
    bool emplace_back(CBlockBudget* pBudget, F&& fnBuild) {
        const size_t nSize = m_nSize.load(std::memory_order_relaxed);
        if (nSize == capacity() && !AddBlock(pBudget)) return false;
        fnBuild(m_vecBlocks[nSize / kBlockRecords][nSize % kBlockRecords]);
        m_nSize.store(nSize + 1, std::memory_order_release);
        PrefetchForWrite(nSize + kPrefetchRecords);
        return true;
    }
    // Forgets the records and keeps every block for reuse.
    void clear() { m_nSize.store(0, std::memory_order_release); }
    const RECORD_DATA& operator[](size_t nIndex) const {
        return m_vecBlocks[nIndex / kBlockRecords][nIndex % kBlockRecords];
    }
    size_t capacity() const { return m_vecBlocks.size() * kBlockRecords; }
    // The storage of block nBlock, below capacity() / kBlockRecords. Blocks never move.
    RECORD_DATA* BlockAt(size_t nBlock) const { return m_vecBlocks[nBlock].get(); }
    // A block whose pages are all in memory, so that filling it takes no page fault; empty
    // when the budget or the system refuses.
    static Block NewTouchedBlock(CBlockBudget* pBudget);
    // A block of pBudget's taken from its spares, owned again.
    static Block Adopt(RECORD_DATA* p, CBlockBudget* pBudget) {
        return Block(p, BlockFree{pBudget});
    }
    // Adds a block of NewTouchedBlock's at the end of the storage.
    void AppendBlock(Block block) { m_vecBlocks.push_back(std::move(block)); }
    // Moves the blocks that neither the records held nor a reserve of nReserve records need
    // into vecSpare, so that the caller frees them where it chooses (outside its lock).
    void TakeSpareBlocks(size_t nReserve, std::vector<Block>& vecSpare);

    // Brings every line of the record's storage into the nearest cache, ready to be written.
    static void PrefetchRecord(const RECORD_DATA& rec) {
        const char* p = reinterpret_cast<const char*>(&rec);
        for (size_t nAt = 0; nAt < sizeof(RECORD_DATA); nAt += 64) Prefetch(p + nAt);
        Prefetch(p + sizeof(RECORD_DATA) - 1);
    }

  private:
    // The release of the record lock is a locked instruction, which waits until the stores of
    // the record are done; storage in no cache makes that a trip to memory per capture, most
    // of its time. The storage of the record this many appends ahead is fetched meanwhile.
    static constexpr size_t kPrefetchRecords = 4;
    void PrefetchForWrite(size_t nIndex) const {
        if (nIndex >= capacity()) return;
        PrefetchRecord(m_vecBlocks[nIndex / kBlockRecords][nIndex % kBlockRecords]);
    }
    static void Prefetch(const char* p) {
#if defined(__x86_64__) || defined(__i386__)
        // A line that no other cache holds comes in exclusive, so the stores that follow hit.
        // Written out: GCC 12 drops the builtin's prefetch of an address loaded from the block
        // table.
        asm volatile("prefetcht0 %0" : : "m"(*p));
#else
        __builtin_prefetch(p, 1);
#endif
    }

    bool AddBlock(CBlockBudget* pBudget);

    // With a budget, room for every block of it from the start: appends never move it.
    std::vector<Block> m_vecBlocks;
    // No more members: see above.
    // An append stores the record, then the count with release; a reader that loads the count
    // with acquire sees every record below it whole. Blocks are added under the recorder's
    // record lock, which orders them for the readers that hold it or switch the buffers.
    std::atomic<size_t> m_nSize{0};
};

// The storage of the recorder's two buffers: prepared ahead of capture, and what a stall's
// backlog took given back once the writer has caught up.
//
// Lock rules: the buffers' records and blocks change under mutexRecord, which capture holds
// to append. Every function here requires the caller to hold the lock under which the
// buffers change roles (the recorder's database lock), so that the buffers it names as saving
// and receiving stay so; each takes mutexRecord itself, only for a moment. The saving
// buffer is the caller's under that lock and is read without mutexRecord.
class DATA_RECORD_API CRecordStorage {
  public:
    // The receiving buffer's storage is kept this many blocks ahead of its records, its pages
    // in memory, so that capture never allocates or takes a page fault.
    static constexpr size_t kAheadBlocks = 8;

    // Each buffer keeps storage for nReserve records; budget counts the blocks of both.
    CRecordStorage(CRecordBuffer& vec1, CRecordBuffer& vec2, CRecursiveMutex& mutexRecord,
                   CBlockBudget& budget, size_t nReserve);
    CRecordStorage(const CRecordStorage&) = delete;
    CRecordStorage& operator=(const CRecordStorage&) = delete;

    // Storage ahead of capture in the receiving buffer, as far as its budget allows. May throw
    // std::bad_alloc, leaving capture to allocate for itself.
    void Prepare(CRecordBuffer& receive) EXCLUDES(m_mutexRecord);
    // The reserve of a buffer that is not receiving, its pages brought into memory, so that it
    // is ready when a switch makes it the receiving one. Adds no block.
    void TouchReserve(CRecordBuffer& vec) EXCLUDES(m_mutexRecord);
    // True once the writer has caught up after a stall: the saving buffer is empty and the
    // receiving one holds no more than a batch of steady recording, while the two hold far
    // more storage than that needs.
    bool Outgrown(const CRecordBuffer* pSave, const CRecordBuffer* pReceive)
        EXCLUDES(m_mutexRecord);
    // True when the budget holds spares and has given none since the last call that said
    // false: then the flow that took them has stopped since.
    bool SparesUnused() EXCLUDES(m_mutexRecord);
    // Moves both buffers' storage above the reserve to the budget's spares, for the next
    // growth to reuse.
    void Park(CRecordBuffer* pSave, CRecordBuffer* pReceive) EXCLUDES(m_mutexRecord);
    // Gives both buffers' storage above the reserve and every spare back to the system.
    void GiveBack(CRecordBuffer* pSave, CRecordBuffer* pReceive) EXCLUDES(m_mutexRecord);
    // Blocks of vec, one of the two, from the first, whose pages are in memory. Written under
    // the roles' lock, read by anyone: atomic so that a reader without that lock gets a whole
    // count; it orders nothing, the pages being the system's to keep.
    std::atomic<size_t>& Touched(const CRecordBuffer& vec);

  private:
    void Detach(CRecordBuffer* pSave, CRecordBuffer* pReceive,
                std::vector<CRecordBuffer::Block>& vecSpare) EXCLUDES(m_mutexRecord);

    CRecordBuffer& m_vec1;
    CRecordBuffer& m_vec2;
    CRecursiveMutex& m_mutexRecord;
    CBlockBudget& m_budget;
    const size_t m_nReserve;
    std::atomic<size_t> m_nTouched[2] = {0, 0};
    size_t m_nSpareTakesSeen = 0;  // as SparesUnused last saw it
};
