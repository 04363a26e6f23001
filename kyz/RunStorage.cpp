/*
 * Compares a burst's storage with the machine's physical memory, which is the total installed and
 * not what is free now.
 */
#include "RunStorage.h"

#include "runtime/StrUtils.h"

#include <unistd.h>

namespace HwKyz {

u64 physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot tell, which ends as 0 here; both factors are widened
    // before the product.
    return pages > 0 && pageSize > 0 ? u64(pages) * u64(pageSize) : 0;
}

std::string burstStorageFault(u64 frames, u64 bytes)
{
    const u64 memory = physicalMemoryBytes();
    if (memory == 0 || bytes <= memory)
        return std::string();
    return str::format("A burst of %llu frames needs %llu MB of storage, more than the %llu MB of memory",
                       static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes >> 20),
                       static_cast<unsigned long long>(memory >> 20));
}

} // namespace HwKyz
