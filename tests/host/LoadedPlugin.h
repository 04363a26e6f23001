// A hardware plug-in loaded the way a host loads it: dlopen, then its C
// entry rvGetHwLib. At scope end the library object is closed and the
// plug-in unloaded.
#ifndef RV_TESTHOST_LOADEDPLUGIN_H
#define RV_TESTHOST_LOADEDPLUGIN_H

#include "rv/IHwLib.h"

#include <dlfcn.h>
#include <string>

class LoadedPlugin {
public:
    explicit LoadedPlugin(const char* path)
    {
        mHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!mHandle) {
            const char* e = dlerror();
            mError = e ? e : "dlopen failed";
            return;
        }
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(mHandle, "rvGetHwLib"));
        if (!entry) {
            mError = "no rvGetHwLib";
            return;
        }
        mLib = entry();
    }
    ~LoadedPlugin()
    {
        if (mLib)
            mLib->close();
        if (mHandle)
            dlclose(mHandle);
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    // The library object, null when loading failed (error() says why).
    rv::IHwLib* lib() const { return mLib; }
    const std::string& error() const { return mError; }

private:
    void* mHandle = nullptr;
    rv::IHwLib* mLib = nullptr;
    std::string mError;
};

#endif // RV_TESTHOST_LOADEDPLUGIN_H
