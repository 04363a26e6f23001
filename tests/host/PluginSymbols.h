// The dynamic symbols of a shared object as nm lists them, and where a
// symbol of the process comes from: for the checks that a plug-in exports
// only its C entries and binds its imports to a stand-in library.
#ifndef RV_TESTHOST_PLUGINSYMBOLS_H
#define RV_TESTHOST_PLUGINSYMBOLS_H

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// The symbol names of `nm -D --defined-only` (defined true) or
// `nm -D --undefined-only` of the file; empty when nm is not available.
inline std::vector<std::string> dynamicSymbols(const std::string& path, bool defined)
{
    std::vector<std::string> out;
    std::string command = std::string("nm -D ") + (defined ? "--defined-only" : "--undefined-only") + " '" + path +
                          "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char line[1024];
    while (fgets(line, sizeof(line), p)) {
        std::istringstream in(line);
        std::string a, b, c;
        in >> a >> b >> c;
        out.push_back(c.empty() ? b : c); // "U name" or "addr T name"
    }
    pclose(p);
    return out;
}

// The canonical path, or the path itself when it cannot be resolved.
inline std::string realPath(const char* path)
{
    char buf[PATH_MAX];
    return realpath(path, buf) ? std::string(buf) : std::string(path);
}

// The imports of the plug-in whose names begin with prefix, as the process
// binds them (the scope a plug-in loaded later sees): each one that is
// missing or comes from another file than `from` is appended to *wrong.
// Returns the count of such imports.
inline size_t importsBoundTo(const std::string& plugin, const std::string& prefix, const std::string& from,
                             std::vector<std::string>* wrong)
{
    size_t count = 0;
    const std::string expected = realPath(from.c_str());
    for (const std::string& name : dynamicSymbols(plugin, false)) {
        if (name.rfind(prefix, 0) != 0)
            continue;
        count++;
        void* sym = dlsym(RTLD_DEFAULT, name.c_str());
        Dl_info info{};
        if (!sym || dladdr(sym, &info) == 0 || !info.dli_fname || realPath(info.dli_fname) != expected)
            wrong->push_back(name);
    }
    return count;
}

#endif // RV_TESTHOST_PLUGINSYMBOLS_H
