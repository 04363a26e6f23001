// The memory a run that keeps every frame asks for. A series longer than
// the machine can hold is refused at its start, with the memory it needs in
// the text, rather than failing once it runs.
#ifndef KYZ_RUNSTORAGE_H
#define KYZ_RUNSTORAGE_H

#include "rv/rvtypes.h"

#include <string>

namespace HwKyz {

// The machine's memory in bytes (0 when unknown).
u64 physicalMemoryBytes();

// Empty when `bytes` of storage for a burst of `frames` frames fit in the
// machine's memory (or it is unknown); else the refusal's text, "A burst of
// <frames> frames needs <MB> MB of storage, more than the <MB> MB of memory".
std::string burstStorageFault(u64 frames, u64 bytes);

} // namespace HwKyz

#endif // KYZ_RUNSTORAGE_H
