// The library's C entry.
#include "HwLib.h"

namespace HwOvarin {
// The library object: built when the library is loaded, destroyed when it
// is unloaded.
HwLib hwLib;
rv::IHwLib* ihwLib = &hwLib;
} // namespace HwOvarin

extern "C" __attribute__((visibility("default"))) rv::IHwLib* rvGetHwLib()
{
    return HwOvarin::ihwLib;
}
