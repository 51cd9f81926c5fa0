// A shared library that only one verb needs, loaded (dlopen) when that verb first does rather
// than linked, so that no other run of drtool pays for loading it at its start
// (docs/PERFORMANCE.md). It is loaded by its soname, as a link to it would be.
#pragma once

namespace drtool {

// The library, kept loaded to the end of the process as a linked one is. Throws Error when it
// cannot be loaded, saying what needs it: "a pcap capture needs libpcap (libpcap.so.0.8), which
// cannot be loaded: ...".
void* LoadLibrary(const char* szSoname, const char* szNeededBy);
// The function szName of a library that LoadLibrary gave; throws Error when it has none.
void* LibraryFunction(void* pLibrary, const char* szSoname, const char* szName);

}  // namespace drtool
