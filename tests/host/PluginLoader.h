// A hardware plug-in loaded as the host loads it: dlopen, then its C entry
// rvGetHwLib.
#ifndef RV_TESTHOST_PLUGINLOADER_H
#define RV_TESTHOST_PLUGINLOADER_H

#include "rv/IHwLib.h"

#include <dlfcn.h>
#include <string>

// The library object, or null with the reason in *error (*handle is then
// null too, or the handle to unload).
inline rv::IHwLib* loadPlugin(const char* path, void** handle, std::string* error)
{
    *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!*handle) {
        const char* e = dlerror();
        *error = e ? e : "dlopen failed";
        return nullptr;
    }
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(*handle, "rvGetHwLib"));
    if (!entry) {
        *error = std::string(path) + " offers no rvGetHwLib";
        return nullptr;
    }
    return entry();
}

// Closes the library object (when there is one) and unloads the plug-in.
inline void unloadPlugin(void* handle, rv::IHwLib* lib)
{
    if (lib)
        lib->close();
    if (handle)
        dlclose(handle);
}

#endif // RV_TESTHOST_PLUGINLOADER_H
