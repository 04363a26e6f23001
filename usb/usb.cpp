// The library's C entry.
#include "HwLib.h"

extern "C" __attribute__((visibility("default"))) rv::IHwLib* rvGetHwLib()
{
    return &HwUsb::hwLib;
}
