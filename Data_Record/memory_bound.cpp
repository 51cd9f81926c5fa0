#include "memory_bound.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CommonAPI.h"
#include "CppSQLite3.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kBlockBytes = CRecordBuffer::kBlockRecords * sizeof(RECORD_DATA);
// The storage kept ahead of capture in the receiving buffer.
constexpr size_t kAheadBlocks = CRecordStorage::kAheadBlocks;

// The value as it may stand in a line: printable ASCII only, and not too long.
std::string Shown(const char* szValue) {
    std::string str;
    for (const char* p = szValue; *p != '\0'; ++p) {
        if (str.size() == 40) return str + "...";
        const unsigned char c = static_cast<unsigned char>(*p);
        str += c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
    }
    return str;
}

// A whole number of digits only, at most nMax; false for anything else.
bool WholeNumber(const char* szValue, size_t nMax, size_t& nValue) {
    if (*szValue == '\0') return false;
    nValue = 0;
    for (const char* p = szValue; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        nValue = nValue * 10 + static_cast<size_t>(*p - '0');
        if (nValue > nMax) return false;
    }
    return true;
}

// Blocks for each of two batches, one being written and one filling, beside the storage ahead
// of capture.
size_t BatchBlocks(size_t nBlocks) {
    return (nBlocks - std::min(nBlocks, kAheadBlocks)) / 2;
}

// A cgroup file's number of bytes; 0 for "max", for anything that is not a number and for a
// file that cannot be read. Version 1 says "no limit" with a number near 2^63.
uint64_t LimitIn(const std::string& strFile) {
    std::ifstream in(strFile);
    std::string strValue;
    size_t nValue = 0;
    if (!(in >> strValue) || !WholeNumber(strValue.c_str(), size_t(1) << 62, nValue)) return 0;
    return nValue;
}

// The least limit in strName of the group at strPath below strBase and of each group above it.
uint64_t LeastLimit(const std::string& strBase, std::string strPath, const char* szName) {
    uint64_t nLeast = 0;
    for (;;) {
        while (!strPath.empty() && strPath.back() == '/') strPath.pop_back();
        const uint64_t nLimit = LimitIn(strBase + strPath + "/" + szName);
        if (nLimit != 0 && (nLeast == 0 || nLimit < nLeast)) nLeast = nLimit;
        if (strPath.empty()) return nLeast;
        strPath.erase(strPath.rfind('/') == std::string::npos ? 0 : strPath.rfind('/'));
    }
}

}  // namespace

size_t MemoryBound::CgroupMiB(const char* szSelf, const char* szMounts) {
    std::ifstream in(szSelf);
    const std::string strMounts = szMounts;
    uint64_t nLeast = 0;
    std::string strLine;
    while (std::getline(in, strLine)) {
        // "ID:CONTROLLERS:PATH": version 2 has ID 0 and no controllers.
        const size_t nColon1 = strLine.find(':');
        const size_t nColon2 =
            nColon1 == std::string::npos ? nColon1 : strLine.find(':', nColon1 + 1);
        if (nColon2 == std::string::npos) continue;
        const std::string strControllers = strLine.substr(nColon1 + 1, nColon2 - nColon1 - 1);
        const std::string strPath = strLine.substr(nColon2 + 1);
        uint64_t nLimit = 0;
        if (strLine.compare(0, nColon1, "0") == 0 && strControllers.empty()) {
            nLimit = LeastLimit(strMounts, strPath, "memory.max");
        } else if (("," + strControllers + ",").find(",memory,") != std::string::npos) {
            nLimit = LeastLimit(strMounts + "/memory", strPath, "memory.limit_in_bytes");
        }
        if (nLimit != 0 && (nLeast == 0 || nLimit < nLeast)) nLeast = nLimit;
    }
    return static_cast<size_t>(nLeast / kMiB);
}

size_t MemoryBound::MachineMiB() {
    return MachineMiB(PhysicalMiB(), CgroupMiB("/proc/self/cgroup", "/sys/fs/cgroup"));
}

size_t MemoryBound::MachineMiB(size_t nPhysicalMiB, size_t nCgroupMiB) {
    return nCgroupMiB != 0 && (nPhysicalMiB == 0 || nCgroupMiB < nPhysicalMiB) ? nCgroupMiB
                                                                               : nPhysicalMiB;
}

size_t MemoryBound::PhysicalMiB() {
    const long nPages = sysconf(_SC_PHYS_PAGES);
    const long nPageBytes = sysconf(_SC_PAGESIZE);
    if (nPages <= 0 || nPageBytes <= 0) return 0;
    return static_cast<size_t>(nPages) * static_cast<size_t>(nPageBytes) / kMiB;
}

size_t MemoryBound::DefaultMiB(size_t nPhysicalMiB) {
    if (nPhysicalMiB == 0) return kDefaultCapMiB;
    return std::max(kMinMiB, std::min(kDefaultCapMiB, nPhysicalMiB / kPhysicalShare));
}

MemoryBound MemoryBound::Parse(const char* szValue, size_t nPhysicalMiB, std::string& strProblem) {
    strProblem.clear();
    MemoryBound bound;
    bound.nMiB = DefaultMiB(nPhysicalMiB);
    if (szValue == nullptr) return bound;
    // Without the machine's size, the most that a size_t of bytes holds.
    const size_t nMax = nPhysicalMiB != 0 ? std::max(nPhysicalMiB, kMinMiB) : SIZE_MAX / kMiB;
    size_t nValue = 0;
    if (WholeNumber(szValue, nMax, nValue) && nValue >= kMinMiB) {
        bound.nMiB = nValue;
        return bound;
    }
    strProblem = Str_Format(
        "Data_Record: %s=\"%s\" is not a whole number of MiB from %zu to %zu; the memory bound "
        "is the default, %zu MiB\n",
        kEnvName, Shown(szValue).c_str(), kMinMiB, nMax, bound.nMiB);
    return bound;
}

MemoryBound MemoryBound::FromEnvironment() {
    std::string strProblem;
    const MemoryBound bound = Parse(std::getenv(kEnvName), MachineMiB(), strProblem);
    if (!strProblem.empty()) OutDebugString("%s", strProblem.c_str());
    return bound;
}

size_t MemoryBound::Blocks() const {
    const size_t nOthers = static_cast<size_t>(CppSQLite3DB::kCacheKiB) * 1024 + kFixedMiB * kMiB;
    return (nMiB * kMiB - std::min(nMiB * kMiB, nOthers)) / kBlockBytes;
}

size_t MemoryBound::SwitchCount(size_t nUsual) const {
    return std::min(nUsual,
                    std::max<size_t>(BatchBlocks(Blocks()), 1) * CRecordBuffer::kBlockRecords - 1);
}

size_t MemoryBound::KeepRecords(size_t nUsualSwitch) const {
    return std::max(SwitchCount(nUsualSwitch) + 1,
                    BatchBlocks(Blocks()) * CRecordBuffer::kBlockRecords);
}
