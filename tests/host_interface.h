// The recorder's interface as a host that loads the library with dlopen sees it: the static
// operations of CData_Record, found by their mangled names.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace testsupport {

struct HostInterface {
    void (*Start_Work)();
    void (*Stop_Work)();
    void (*Set_DataRecord_Switch)(bool);
    void (*Start_Record)(int, int, int);
    void (*Stop_Record)(int, int, int);
    void (*Record_Data)(const unsigned char*, int, int);
    void (*Add_Record_Sys)(int, int, int*, int);
};

// The interface of the loaded library pLib; throws when a name is missing.
inline HostInterface ResolveHostInterface(void* pLib) {
    HostInterface api{};
    auto resolve = [pLib](const char* szName, auto& pfn) {
        pfn = reinterpret_cast<std::remove_reference_t<decltype(pfn)>>(dlsym(pLib, szName));
        if (pfn == nullptr) throw std::runtime_error(std::string("missing symbol ") + szName);
    };
    resolve("_ZN12CData_Record10Start_WorkEv", api.Start_Work);
    resolve("_ZN12CData_Record9Stop_WorkEv", api.Stop_Work);
    resolve("_ZN12CData_Record21Set_DataRecord_SwitchEb", api.Set_DataRecord_Switch);
    resolve("_ZN12CData_Record12Start_RecordEiii", api.Start_Record);
    resolve("_ZN12CData_Record11Stop_RecordEiii", api.Stop_Record);
    resolve("_ZN12CData_Record11Record_DataEPKhii", api.Record_Data);
    resolve("_ZN12CData_Record14Add_Record_SysEiiPii", api.Add_Record_Sys);
    return api;
}

}  // namespace testsupport
