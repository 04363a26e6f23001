// The library's C entry.
#include "HwLib.h"

namespace HwBrastel {
// The library object: built when the library is loaded, destroyed when it
// is unloaded.
HwLib hwLib;
} // namespace HwBrastel

extern "C" __attribute__((visibility("default"))) rv::IHwLib* rvGetHwLib()
{
    return &HwBrastel::hwLib;
}
