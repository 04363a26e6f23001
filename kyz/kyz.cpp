// The library's C entry.
#include "HwLib.h"

namespace HwKyz {
// The library object: built when the library is loaded, destroyed when it
// is unloaded.
HwLib hwLib;
} // namespace HwKyz

extern "C" __attribute__((visibility("default"))) rv::IHwLib* rvGetHwLib()
{
    return &HwKyz::hwLib;
}
