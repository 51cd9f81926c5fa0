// Common utilities of the product: clocks, formatting, folders and debug output.
//
// Stored date and time integers (all local time of the machine):
//   Get_Number_Date_2     the date as YYYYMMDD, e.g. 20261222
//   GetNumTime_MillSec_2  milliseconds since local midnight, 0 to 86399999
//   GetNumTime_Second_2   seconds since 2020-01-01 00:00:00 UTC; grows across days and stays a
//                         positive 32-bit value until 2088
//   GetNumDateTime_MillSec_2  the first two from one clock reading
#pragma once

#include <cstdint>
#include <string>

#if defined(__GNUC__)
#define COMMONAPI_API __attribute__((visibility("default")))
#define COMMONAPI_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define COMMONAPI_API
#define COMMONAPI_PRINTF(f, a)
#endif

// Wall-clock seconds as a double. The argument is unused (callers pass 0). The clock may be
// set back or forward while the program runs; use differences only.
COMMONAPI_API double GetNowTime(unsigned char nType);
COMMONAPI_API int Get_Number_Date_2();
COMMONAPI_API int GetNumTime_MillSec_2();
COMMONAPI_API int GetNumTime_Second_2();
// The date and the millisecond time of one clock reading, as Get_Number_Date_2 and
// GetNumTime_MillSec_2 give them: half their cost for a caller that needs both, and the pair
// never straddles midnight.
COMMONAPI_API void GetNumDateTime_MillSec_2(int* pnDate, int* pnMillSec);
// The same pair for the instant nUnixMs (milliseconds since 1970-01-01 00:00:00 UTC), through
// the same per-thread cache: lets tests take readings on both sides of a local midnight.
COMMONAPI_API void GetNumDateTime_MillSec_At(int64_t nUnixMs, int* pnDate, int* pnMillSec);

COMMONAPI_API std::string Str_Format(const char* szFormat, ...) COMMONAPI_PRINTF(1, 2);

// Folder of the module (executable or shared library) that calls it, absolute and ending in
// "/", every symlink on the way followed (the folder of the module's file itself). A module
// loaded by a relative name must call it before the current folder changes, that is while it
// is being loaded. Empty when the module's file cannot be found.
COMMONAPI_API std::string GetFolder_Module_2();
// Creates the folder and its missing parents; true when it exists afterwards.
COMMONAPI_API bool CreateESDirectory(std::string strPath);
// Replaces every match of strPattern in strText, left to right, without rescanning replacements.
COMMONAPI_API void String_ReplaceAll(std::string& strText, const std::string& strPattern,
                                     const std::string& strReplacement);
// Writes the formatted text to standard error as one line (a line feed is added when missing).
COMMONAPI_API void OutDebugString(const char* szFormat, ...) COMMONAPI_PRINTF(1, 2);

// Test seam: while a source is set, GetNowTime returns its value instead of the wall clock.
// Production code never sets it. Pass nullptr to return to the wall clock.
COMMONAPI_API void SetNowTimeSource_ForTest(double (*pfnSource)());
