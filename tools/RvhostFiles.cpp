#include "RvhostFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

bool rvhostRegularFile(const std::string& path, const char* option, bool mayBeAbsent)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && mayBeAbsent)
            return true;
        std::fprintf(stderr, "rvhost: %s: %s: %s\n", option, path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "rvhost: %s: %s is not a regular file\n", option, path.c_str());
        return false;
    }
    return true;
}
