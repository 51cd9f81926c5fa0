// The floor of any capture, for the benchmark host and for the library it loads beside the
// recorder: one clock reading, the 1040-byte record built in its place (stamped, payload
// copied, the rest zeroed: each of its bytes written once) under a recursive mutex, in storage
// touched beforehand and used round and round.
#pragma once

#include <sys/mman.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "qoData_Record.h"

namespace benchfloor {

// Storage for nRecords records in one mapping, its pages touched; with bHuge the mapping is
// aligned to 2 MiB and asks for huge pages (transparent huge pages in "madvise" mode give them
// only so).
class Ring {
  public:
    Ring(size_t nRecords, bool bHuge) : m_nRecords(nRecords) {
        constexpr size_t kHuge = size_t{2} << 20;
        m_nBytes = (nRecords * sizeof(RECORD_DATA) + kHuge - 1) & ~(kHuge - 1);
        m_nMapped = m_nBytes + (bHuge ? kHuge : 0);
        m_pMap =
            mmap(nullptr, m_nMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m_pMap == MAP_FAILED) throw std::bad_alloc();
        uintptr_t nAt = reinterpret_cast<uintptr_t>(m_pMap);
        if (bHuge) {
            nAt = (nAt + kHuge - 1) & ~(kHuge - 1);
            madvise(reinterpret_cast<void*>(nAt), m_nBytes, MADV_HUGEPAGE);
        }
        m_pRecords = reinterpret_cast<RECORD_DATA*>(nAt);
        std::memset(static_cast<void*>(m_pRecords), 0, m_nBytes);
    }
    ~Ring() { munmap(m_pMap, m_nMapped); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    RECORD_DATA& Next() {
        RECORD_DATA& rec = m_pRecords[m_nNext];
        m_nNext = m_nNext + 1 == m_nRecords ? 0 : m_nNext + 1;
        return rec;
    }
    RECORD_DATA* Data() const { return m_pRecords; }
    // The record that Next gives nAhead calls from now.
    const RECORD_DATA& Ahead(size_t nAhead) const {
        return m_pRecords[(m_nNext + nAhead) % m_nRecords];
    }

  private:
    size_t m_nRecords;
    size_t m_nBytes = 0;
    size_t m_nMapped = 0;
    void* m_pMap = nullptr;
    RECORD_DATA* m_pRecords = nullptr;
    size_t m_nNext = 0;
};

class Floor {
  public:
    // With bPrefetch, each capture fetches the storage of the record four captures ahead, as the
    // recorder's buffers do: what is left of the trip to memory once it is hidden.
    Floor(size_t nRecords, bool bHuge, bool bPrefetch = false)
        : m_ring(nRecords, bHuge), m_bPrefetch(bPrefetch) {
        const time_t tNow = time(nullptr);
        tm lt{};
        localtime_r(&tNow, &lt);
        m_nOffsetMs = static_cast<int64_t>(lt.tm_gmtoff) * 1000;
        m_nDate = (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
    }
    void Capture(const unsigned char* pData, int nLength, int nRecordType) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (nRecordType < RT_TCP_IN || nRecordType > RT_UDP_VIEW || nLength < -32) return;
        const int nDataLen = nLength > 1024 - 32 ? 1024 : nLength + 32;
        const size_t nCopy = static_cast<size_t>(nDataLen);
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        const int64_t nMs =
            static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + m_nOffsetMs;
        RECORD_DATA& rec = m_ring.Next();
        rec.nRecordType = nRecordType;
        rec.nRecordDate = m_nDate;
        rec.nSaveTime = static_cast<int>(nMs % (24 * 60 * 60 * 1000));
        rec.nDataLen = nDataLen;
        if (nCopy > 0) std::memcpy(rec.byData, pData, nCopy);
        std::memset(rec.byData + nCopy, 0, sizeof rec.byData - nCopy);
        if (m_bPrefetch) CRecordBuffer::PrefetchRecord(m_ring.Ahead(3));
    }

    // Pieces of Capture alone, to show where its time goes.
    void ClockOnly(const unsigned char*, int, int nRecordType) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        m_ring.Data()->nSaveTime = static_cast<int>(ts.tv_nsec) + nRecordType;
    }
    void LockOnly(const unsigned char*, int, int nRecordType) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_ring.Data()->nRecordType = nRecordType;
    }

  private:
    std::recursive_mutex m_mutex;
    Ring m_ring;
    const bool m_bPrefetch;
    int64_t m_nOffsetMs = 0;
    int m_nDate = 0;
};

// Records a floor of each kind cycles through: as many as a record buffer's reserve, so that
// its records go to memory as the recorder's do; or a few, which stay in the nearest cache.
constexpr size_t kMemoryRecords = CqoData_Record::kSwitchCount + 1;
constexpr size_t kCachedRecords = 16;

}  // namespace benchfloor

// The library's floor, found by name: a floor in memory (0) or in the cache (1).
using FloorCaptureFn = void (*)(int nKind, const unsigned char* pData, int nLength,
                                int nRecordType);
