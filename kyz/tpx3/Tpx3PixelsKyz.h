// Tpx3PixelsKyz: the kyz library's Timepix3 hit container. One per
// Timepix3 board device (quad for the four-chip board); the device's
// acquisition thread fills its block ring with the raw stream and the host
// receives it as the device's last data in data-driven operation.
#ifndef KYZ_TPX3PIXELSKYZ_H
#define KYZ_TPX3PIXELSKYZ_H

#include "data/Tpx3PixelsRing.h"

namespace HwKyz {

class Tpx3PixelsKyz : public Tpx3PixelsRing {
public:
    Tpx3PixelsKyz(ITarvo* host, bool quad);

    // Messages go to the host's log under the library's name, "kyz".
    int logError(int code, const char* format, ...) const override __attribute__((format(printf, 3, 4)));
};

} // namespace HwKyz

#endif // KYZ_TPX3PIXELSKYZ_H
