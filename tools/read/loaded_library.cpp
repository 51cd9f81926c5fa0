/*
 * Turns a failed dlopen or dlsym into an Error that names the library, so callers are never handed
 * a null pointer.
 */
#include "read/loaded_library.h"

#include <dlfcn.h>

#include <string>

#include "read/error.h"

namespace drtool {

void* LoadLibrary(const char* szSoname, const char* szNeededBy) {
    void* pLibrary = dlopen(szSoname, RTLD_NOW | RTLD_LOCAL);
    if (pLibrary == nullptr) {
        // dlerror forgets its text once read, so it is called once and the result kept.
        const char* szWhy = dlerror();
        throw Error(std::string(szNeededBy) + " needs " + szSoname +
                    ", which cannot be loaded: " + (szWhy != nullptr ? szWhy : "no reason given"));
    }
    return pLibrary;
}

void* LibraryFunction(void* pLibrary, const char* szSoname, const char* szName) {
    void* pFunction = dlsym(pLibrary, szName);
    if (pFunction == nullptr) throw Error(std::string(szSoname) + " has no " + szName);
    return pFunction;
}

}  // namespace drtool
