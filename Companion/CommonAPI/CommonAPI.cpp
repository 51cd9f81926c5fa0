#include "CommonAPI.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

std::atomic<double (*)()> g_pfnNowSource{nullptr};

int64_t WallClockMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Within one UTC second the local offset and the local date are constant: offsets, their
// changes and local midnight all fall on whole seconds, whatever minutes or seconds the offset
// holds. Capture reads the clock for every message; caching the second per thread keeps the
// time-zone conversion off that path (one conversion per thread and second at most), and a
// zone changed at run time (tzset) takes effect with the next second.
constexpr int64_t kSlotMs = 1000;
constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;

struct LocalSlot {
    int64_t nStartMs = INT64_MIN;  // Unix milliseconds at which the cached second begins
    int nMillSecAtStart = 0;       // local milliseconds since midnight at that instant
    int nDate = 0;
};

// The second that holds nNowMs. The test for it is one subtraction: capture pays no division.
const LocalSlot& SlotFor(int64_t nNowMs) {
    static thread_local LocalSlot s_slot;
    if (static_cast<uint64_t>(nNowMs) - static_cast<uint64_t>(s_slot.nStartMs) >=
        static_cast<uint64_t>(kSlotMs)) {
        const int64_t nSlot = FloorDiv(nNowMs, kSlotMs);
        const time_t tSec = static_cast<time_t>(nSlot);
        tm lt{};
        localtime_r(&tSec, &lt);
        const int64_t nLocalMs = nSlot * kSlotMs + static_cast<int64_t>(lt.tm_gmtoff) * 1000;
        s_slot.nMillSecAtStart = static_cast<int>(nLocalMs - FloorDiv(nLocalMs, kDayMs) * kDayMs);
        s_slot.nDate = (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
        s_slot.nStartMs = nSlot * kSlotMs;
    }
    return s_slot;
}

// Local midnight falls on a whole second, so the second's milliseconds never pass it.
int MillSecOfDay(int64_t nNowMs, const LocalSlot& slot) {
    return slot.nMillSecAtStart + static_cast<int>(nNowMs - slot.nStartMs);
}

// Not an exported function: capture calls it under its lock, where a call through the
// library's symbol table would cost what the cache saves.
inline void DateTimeAt(int64_t nUnixMs, int* pnDate, int* pnMillSec) {
    const LocalSlot& slot = SlotFor(nUnixMs);
    *pnDate = slot.nDate;
    *pnMillSec = MillSecOfDay(nUnixMs, slot);
}

// 2020-01-01 00:00:00 UTC in Unix seconds.
constexpr int64_t kSecondEpoch = 1577836800;

std::string VFormat(const char* szFormat, va_list args) {
    char szStack[512];
    va_list copy;
    va_copy(copy, args);
    const int nLen = vsnprintf(szStack, sizeof szStack, szFormat, copy);
    va_end(copy);
    if (nLen < 0) return std::string();
    if (static_cast<size_t>(nLen) < sizeof szStack) return std::string(szStack, nLen);
    std::string strOut(static_cast<size_t>(nLen), '\0');
    vsnprintf(strOut.data(), strOut.size() + 1, szFormat, args);
    return strOut;
}

}  // namespace

double GetNowTime(unsigned char /*nType*/) {
    if (double (*pfn)() = g_pfnNowSource.load(std::memory_order_acquire)) return pfn();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SetNowTimeSource_ForTest(double (*pfnSource)()) {
    g_pfnNowSource.store(pfnSource, std::memory_order_release);
}

int Get_Number_Date_2() {
    return SlotFor(WallClockMs()).nDate;
}

int GetNumTime_MillSec_2() {
    const int64_t nNowMs = WallClockMs();
    return MillSecOfDay(nNowMs, SlotFor(nNowMs));
}

void GetNumDateTime_MillSec_2(int* pnDate, int* pnMillSec) {
    DateTimeAt(WallClockMs(), pnDate, pnMillSec);
}

void GetNumDateTime_MillSec_At(int64_t nUnixMs, int* pnDate, int* pnMillSec) {
    DateTimeAt(nUnixMs, pnDate, pnMillSec);
}

int GetNumTime_Second_2() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int>(static_cast<int64_t>(ts.tv_sec) - kSecondEpoch);
}

std::string Str_Format(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    std::string strOut = VFormat(szFormat, args);
    va_end(args);
    return strOut;
}

__attribute__((noinline)) std::string GetFolder_Module_2() {
    namespace fs = std::filesystem;
    // The caller's return address lies in the caller's module, so this names the folder of
    // the library that asks, not of this utility library. The loader keeps the name it was
    // given, which may be relative to the folder current at the time of loading.
    Dl_info info{};
    if (dladdr(__builtin_return_address(0), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
        return std::string();
    }
    std::error_code ec;
    const fs::path module = fs::absolute(info.dli_fname, ec);
    if (ec) return std::string();
    std::string strFolder = fs::weakly_canonical(module, ec).parent_path().string();
    if (ec || strFolder.empty()) return std::string();
    if (strFolder.back() != '/') strFolder += '/';
    return strFolder;
}

bool CreateESDirectory(std::string strPath) {
    std::error_code ec;
    std::filesystem::create_directories(strPath, ec);
    return std::filesystem::is_directory(strPath, ec);
}

void String_ReplaceAll(std::string& strText, const std::string& strPattern,
                       const std::string& strReplacement) {
    if (strPattern.empty()) return;
    for (size_t nPos = strText.find(strPattern); nPos != std::string::npos;
         nPos = strText.find(strPattern, nPos + strReplacement.size())) {
        strText.replace(nPos, strPattern.size(), strReplacement);
    }
}

void OutDebugString(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    std::string strLine = VFormat(szFormat, args);
    va_end(args);
    if (strLine.empty() || strLine.back() != '\n') strLine += '\n';
    // One write per line, so lines from several threads never interleave.
    fwrite(strLine.data(), 1, strLine.size(), stderr);
}
