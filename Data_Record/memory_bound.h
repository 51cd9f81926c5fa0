// The one bound on the recorder's memory, and what the recorder derives from it.
#pragma once

#include <cstddef>
#include <string>

#include "record_buffer.h"

// The records the recorder holds (both buffers' storage, whatever holds the writer up: a slow
// disk, a locked file, a failing one), the database's page cache and the rest of the
// recorder's memory stay within nMiB together. Past it, capture drops messages and the writer
// counts them in a loss line.
struct DATA_RECORD_API MemoryBound {
    // Read by Start_Work, in MiB. "The machine's memory" below is MachineMiB().
    static constexpr const char* kEnvName = "DATA_RECORD_MEMORY_MB";
    // The default is the smaller of these two: about 60 s of what the writer sustains with
    // full-size messages (docs/PERFORMANCE.md), and an eighth of physical memory, so
    // that a host that records never grows to where the system kills it.
    static constexpr size_t kDefaultCapMiB = 10240;
    static constexpr size_t kPhysicalShare = 8;
    // Below this the page cache and storage for capture ahead of the writer do not fit.
    static constexpr size_t kMinMiB = 32;
    // Kept out of the bound for what the recorder holds beside records and page cache: the
    // database's own heap, the save thread's stack, the buffers' block tables (measured in
    // docs/PERFORMANCE.md).
    static constexpr size_t kFixedMiB = 4;

    size_t nMiB = kDefaultCapMiB;

    // The bound from the environment. A value that is not a whole number from kMinMiB to the
    // machine's memory is reported in one line, and the default is taken.
    static MemoryBound FromEnvironment();
    // The same from szValue (nullptr: not set) on a machine of nPhysicalMiB (0: not known);
    // strProblem is the line to report, empty when there is none.
    static MemoryBound Parse(const char* szValue, size_t nPhysicalMiB, std::string& strProblem);
    static size_t DefaultMiB(size_t nPhysicalMiB);
    static size_t PhysicalMiB();  // 0 when the system does not say
    // The least memory limit set on the process's control group and those above it, in MiB;
    // 0 when none is set or none can be read. szSelf is the process's list of groups
    // (/proc/self/cgroup), szMounts the folder of the cgroup file systems (/sys/fs/cgroup):
    // a version 2 group's limit is in memory.max, a version 1 memory group's in
    // memory.limit_in_bytes.
    static size_t CgroupMiB(const char* szSelf, const char* szMounts);
    // The memory that the process may have: physical memory, or its control group's limit
    // where that is lower (in a container). 0 when neither is known.
    static size_t MachineMiB();
    // The same from the two figures (0: not known).
    static size_t MachineMiB(size_t nPhysicalMiB, size_t nCgroupMiB);

    // Blocks of records that both buffers together may hold: the bound less the page cache
    // and kFixedMiB.
    size_t Blocks() const;
    // Records that make the receiving buffer a batch: nUsual, or less where two batches and
    // the storage ahead of capture would not fit in the bound.
    size_t SwitchCount(size_t nUsual) const;
    // Records that a batch kept for retry and those captured behind it may number before its
    // oldest are dropped: half of what the bound holds, so that the receiving buffer, which
    // takes the saving one's storage once the kept batch is gone, finds room.
    size_t KeepRecords(size_t nUsualSwitch) const;
};
