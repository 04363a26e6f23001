// The resident memory of the running process, for tests and benchmarks that
// check how much memory an operation really takes.
#ifndef TESTS_HOST_PROCESSMEMORY_H
#define TESTS_HOST_PROCESSMEMORY_H

#include <cstdio>
#include <unistd.h>

// Resident memory of this process in MiB (0 when it cannot be read).
inline double residentMiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

#endif // TESTS_HOST_PROCESSMEMORY_H
