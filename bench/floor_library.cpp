// A library with nothing but the floor of capture, loaded by the benchmark host beside the
// recorder and called through the address dlsym gives: what any capture in a loaded library
// costs through a function pointer.
#include "capture_floor.h"

extern "C" __attribute__((visibility("default"))) void Floor_Capture(int nKind,
                                                                     const unsigned char* pData,
                                                                     int nLength, int nRecordType) {
    static benchfloor::Floor s_memory(benchfloor::kMemoryRecords, false);
    static benchfloor::Floor s_cached(benchfloor::kCachedRecords, false);
    (nKind == 0 ? s_memory : s_cached).Capture(pData, nLength, nRecordType);
}
