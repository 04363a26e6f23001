/*
 * Hands construction and logging to the ring base, passing the message arguments on as a va_list.
 */
#include "tpx3/Tpx3PixelsKyz.h"

namespace HwKyz {

Tpx3PixelsKyz::Tpx3PixelsKyz(ITarvo* host, bool quadBoard) : Tpx3PixelsRing(host, quadBoard) {}

int Tpx3PixelsKyz::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    const int rc = logErrorV(code, "kyz", format, args);
    va_end(args);
    return rc;
}

} // namespace HwKyz
