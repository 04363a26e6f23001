// A plug-in loaded as a host loads it (dlopen, rvGetHwLib), opened on the
// simulated boards the benchmark registered, with the one device it finds.
#ifndef BENCH_PLUGINDEVICE_H
#define BENCH_PLUGINDEVICE_H

#include "TestTarvo.h"
#include "rv/IHwLib.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

// The plug-in named by the environment variable env, else the file at
// `relative` from this program's folder.
inline std::string benchPluginPath(const char* env, const std::string& relative)
{
    if (const char* e = std::getenv(env))
        return e;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return relative.substr(relative.rfind('/') + 1);
    exe[n] = 0;
    std::string dir(exe);
    return dir.substr(0, dir.rfind('/')) + "/" + relative;
}

class PluginDevice {
public:
    PluginDevice() = default;
    PluginDevice(const PluginDevice&) = delete;
    PluginDevice& operator=(const PluginDevice&) = delete;
    ~PluginDevice()
    {
        if (mLib)
            mLib->close();
        if (mHandle)
            dlclose(mHandle);
    }

    // Loads and opens the plug-in; false, with the benchmark skipped, when
    // it cannot be loaded or does not list exactly one device.
    bool open(benchmark::State& state, const std::string& path, TestTarvo& host)
    {
        mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!mHandle) {
            state.SkipWithError(dlerror());
            return false;
        }
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(mHandle, "rvGetHwLib"));
        mLib = entry ? entry() : nullptr;
        if (!mLib || mLib->open(&host) != 0 || mLib->devices().size() != 1) {
            state.SkipWithError("no device");
            return false;
        }
        return true;
    }
    rv::IHwDev* device() const { return mLib ? mLib->devices()[0] : nullptr; }

private:
    void* mHandle = nullptr;
    rv::IHwLib* mLib = nullptr;
};

#endif // BENCH_PLUGINDEVICE_H
