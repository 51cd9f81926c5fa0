#include "record_buffer.h"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr size_t kBlock = CRecordBuffer::kBlockRecords;
constexpr size_t kBlockBytes = kBlock * sizeof(RECORD_DATA);

// Brings the pages of [p, p + nBytes) into memory, writable, without changing a byte, so that
// another thread may write into them meanwhile. False where the system cannot (before 5.14).
bool PopulatePages(void* p, size_t nBytes) {
    const uintptr_t nPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t nFrom = reinterpret_cast<uintptr_t>(p) & ~(nPage - 1);
    const uintptr_t nTo = (reinterpret_cast<uintptr_t>(p) + nBytes + nPage - 1) & ~(nPage - 1);
    return madvise(reinterpret_cast<void*>(nFrom), nTo - nFrom, MADV_POPULATE_WRITE) == 0;
}

size_t BlocksFor(size_t nRecords) {
    return (nRecords + kBlock - 1) / kBlock;
}

// A block of the system's own, its pages untouched (and zero), counted in pBudget when there is
// one; nullptr when either refuses. kBlockBytes is a whole number of pages (260 of 4 KiB).
RECORD_DATA* MapBlock(CBlockBudget* pBudget) {
    if (pBudget != nullptr && !pBudget->Take()) return nullptr;
    void* p =
        mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) return static_cast<RECORD_DATA*>(p);
    if (pBudget != nullptr) pBudget->Give();
    return nullptr;
}

}  // namespace

// ---- CBlockBudget ----

CBlockBudget::CBlockBudget(size_t nMax) : m_nMax(nMax) {
    m_vecSpare.reserve(nMax);
}

CBlockBudget::~CBlockBudget() {
    for (RECORD_DATA* p : m_vecSpare) Unmap(p);
}

void CBlockBudget::Unmap(RECORD_DATA* p) {
    munmap(p, kBlockBytes);
    Give();
}

// ---- CRecordBuffer ----

void CRecordBuffer::BlockFree::operator()(RECORD_DATA* p) const {
    if (pBudget != nullptr) {
        pBudget->Unmap(p);
    } else {
        munmap(p, kBlockBytes);
    }
}

CRecordBuffer::CRecordBuffer(size_t nReserve, CBlockBudget* pBudget) {
    const size_t nBlocks = BlocksFor(nReserve);
    m_vecBlocks.reserve(pBudget != nullptr ? pBudget->Max() : nBlocks * 2 + 8);
    for (size_t i = 0; i < nBlocks; ++i) {
        if (!AddBlock(pBudget)) throw std::bad_alloc();
    }
}

void CRecordBuffer::TakeSpareBlocks(size_t nReserve, std::vector<Block>& vecSpare) {
    const size_t nKeep = BlocksFor(std::max(size(), nReserve));
    while (m_vecBlocks.size() > nKeep) {
        vecSpare.push_back(std::move(m_vecBlocks.back()));
        m_vecBlocks.pop_back();
    }
}

CRecordBuffer::Block CRecordBuffer::NewTouchedBlock(CBlockBudget* pBudget) {
    Block block(MapBlock(pBudget), BlockFree{pBudget});
    // Nobody else sees the block yet, so it may also be written.
    if (block && !PopulatePages(block.get(), kBlockBytes))
        std::memset(static_cast<void*>(block.get()), 0, kBlockBytes);
    return block;
}

// Capture calls this when the storage prepared ahead has run out: the block's pages are
// touched as records fill them.
bool CRecordBuffer::AddBlock(CBlockBudget* pBudget) {
    // Room for the block first, so that a failure leaves no block behind.
    if (m_vecBlocks.size() == m_vecBlocks.capacity() && pBudget != nullptr) return false;
    // A spare first: no system call, and its pages are in memory already.
    RECORD_DATA* pSpare = pBudget != nullptr ? pBudget->TakeSpare() : nullptr;
    Block block(pSpare != nullptr ? pSpare : MapBlock(pBudget), BlockFree{pBudget});
    if (!block) return false;
    m_vecBlocks.push_back(std::move(block));
    return true;
}

bool CRecordBuffer::push_back(const RECORD_DATA& rec, CBlockBudget* pBudget) {
    return emplace_back(pBudget, [&rec](RECORD_DATA& slot) { new (&slot) RECORD_DATA(rec); });
}

// ---- CRecordStorage ----

CRecordStorage::CRecordStorage(CRecordBuffer& vec1, CRecordBuffer& vec2,
                               CRecursiveMutex& mutexRecord, CBlockBudget& budget, size_t nReserve)
    : m_vec1(vec1),
      m_vec2(vec2),
      m_mutexRecord(mutexRecord),
      m_budget(budget),
      m_nReserve(nReserve) {}

std::atomic<size_t>& CRecordStorage::Touched(const CRecordBuffer& vec) {
    return m_nTouched[&vec == &m_vec1 ? 0 : 1];
}

// The receiving buffer gets storage for kAheadBlocks blocks of records past those it holds,
// and at least for its reserve, its pages brought into memory: a flood that comes at once
// after a start then fills a whole batch without a page fault. The record lock is held only to
// look and to add blocks; the page work, long beside a capture (docs/PERFORMANCE.md), is done
// outside it.
void CRecordStorage::Prepare(CRecordBuffer& receive) {
    std::vector<RECORD_DATA*> vecUntouched;
    vecUntouched.reserve(std::max(kAheadBlocks + 1, BlocksFor(m_nReserve)));
    size_t nNew = 0, nWant = 0;
    {
        CRecursiveLock lockRecord(m_mutexRecord);
        const size_t nFill = receive.size() / kBlock;
        const size_t nHave = receive.capacity() / kBlock;
        nWant = std::max(nFill + kAheadBlocks + 1, BlocksFor(m_nReserve));
        for (size_t b = std::max(Touched(receive).load(), nFill); b < std::min(nHave, nWant); ++b)
            vecUntouched.push_back(receive.BlockAt(b));
        nNew = nWant > nHave ? nWant - nHave : 0;
        // Spares come with their pages in memory.
        for (; nNew > 0; --nNew) {
            RECORD_DATA* pSpare = m_budget.TakeSpare();
            if (pSpare == nullptr) break;
            receive.AppendBlock(CRecordBuffer::Adopt(pSpare, &m_budget));
        }
    }
    // Capture may be filling the first of these blocks: populating changes none of its bytes.
    // Where the system cannot populate, capture touches the pages itself, as it fills them.
    for (RECORD_DATA* pBlock : vecUntouched) PopulatePages(pBlock, kBlockBytes);
    std::vector<CRecordBuffer::Block> vecNew;
    for (size_t i = 0; i < nNew; ++i) {
        CRecordBuffer::Block block = CRecordBuffer::NewTouchedBlock(&m_budget);
        if (!block) break;  // at the bound: capture drops what finds no room
        vecNew.push_back(std::move(block));
    }
    CRecursiveLock lockRecord(m_mutexRecord);
    for (CRecordBuffer::Block& block : vecNew) receive.AppendBlock(std::move(block));
    std::atomic<size_t>& nTouched = Touched(receive);
    nTouched = std::max(nTouched.load(), std::min(nWant, receive.capacity() / kBlock));
}

void CRecordStorage::TouchReserve(CRecordBuffer& vec) {
    std::vector<RECORD_DATA*> vecUntouched;
    vecUntouched.reserve(BlocksFor(m_nReserve));
    size_t nTo = 0;
    {
        CRecursiveLock lockRecord(m_mutexRecord);
        nTo = std::min(vec.capacity() / kBlock, BlocksFor(m_nReserve));
        for (size_t b = Touched(vec).load(); b < nTo; ++b) vecUntouched.push_back(vec.BlockAt(b));
    }
    for (RECORD_DATA* pBlock : vecUntouched) PopulatePages(pBlock, kBlockBytes);
    std::atomic<size_t>& nTouched = Touched(vec);
    nTouched = std::max(nTouched.load(), nTo);
}

// After a stall the buffers hold the storage that its backlog took. Once the writer has caught
// up, the receiving buffer holding no more than a batch of steady recording, that storage is
// more than steady recording needs by far.
bool CRecordStorage::Outgrown(const CRecordBuffer* pSave, const CRecordBuffer* pReceive) {
    const size_t nSteadyBlocks = 2 * (BlocksFor(m_nReserve) + kAheadBlocks);
    CRecursiveLock lockRecord(m_mutexRecord);
    if (pSave == nullptr || !pSave->empty()) return false;
    const size_t nBlocks = (m_vec1.capacity() + m_vec2.capacity()) / kBlock;
    const size_t nReceived = pReceive == nullptr ? 0 : pReceive->size();
    return nBlocks > nSteadyBlocks + kAheadBlocks && nReceived <= m_nReserve;
}

bool CRecordStorage::SparesUnused() {
    CRecursiveLock lockRecord(m_mutexRecord);
    const size_t nTakes = m_budget.SpareTakes();
    const bool bUnused = m_budget.Spares() > 0 && nTakes == m_nSpareTakesSeen;
    m_nSpareTakesSeen = nTakes;
    return bUnused;
}

// Blocks above the reserve, detached from both buffers: the receiving buffer's under the record
// lock.
void CRecordStorage::Detach(CRecordBuffer* pSave, CRecordBuffer* pReceive,
                            std::vector<CRecordBuffer::Block>& vecSpare) {
    if (pSave != nullptr) pSave->TakeSpareBlocks(m_nReserve, vecSpare);
    {
        CRecursiveLock lockRecord(m_mutexRecord);
        if (pReceive != nullptr) pReceive->TakeSpareBlocks(m_nReserve, vecSpare);
    }
    for (const CRecordBuffer* pVec : {&m_vec1, &m_vec2}) {
        std::atomic<size_t>& nTouched = Touched(*pVec);
        nTouched = std::min(nTouched.load(), pVec->capacity() / kBlock);
    }
}

void CRecordStorage::Park(CRecordBuffer* pSave, CRecordBuffer* pReceive) {
    std::vector<CRecordBuffer::Block> vecSpare;
    Detach(pSave, pReceive, vecSpare);
    CRecursiveLock lockRecord(m_mutexRecord);
    for (CRecordBuffer::Block& block : vecSpare) m_budget.KeepSpare(block.release());
    m_nSpareTakesSeen = m_budget.SpareTakes();
}

// The record lock is taken only to detach the receiving buffer's spare blocks and the budget's
// spares, and the blocks are freed, which takes long for many, after it is released.
void CRecordStorage::GiveBack(CRecordBuffer* pSave, CRecordBuffer* pReceive) {
    std::vector<CRecordBuffer::Block> vecSpare;
    Detach(pSave, pReceive, vecSpare);
    std::vector<RECORD_DATA*> vecParked;
    {
        CRecursiveLock lockRecord(m_mutexRecord);
        m_budget.TakeAllSpares(vecParked);
    }
    for (RECORD_DATA* p : vecParked) m_budget.Unmap(p);
    if (vecSpare.empty() && vecParked.empty()) return;
    vecSpare.clear();
#if defined(__GLIBC__)
    // Freed blocks that the allocator took from its heap go back to the system only so.
    malloc_trim(0);
#endif
}
