// The data-compression switch of the brastel Timepix devices (tile, row and
// both ladders): none of their boards compresses its frames, so compression
// is neither supported nor ever on.
#ifndef BRASTEL_NODATACOMPRESSION_H
#define BRASTEL_NODATACOMPRESSION_H

#include "rv/IHwDev.h"

namespace HwBrastel {

class NoDataCompression {
public:
    virtual ~NoDataCompression() = default;
    virtual int enableDataCompression(bool) { return rv::ERR_NOT_SUPPORTED; }
    virtual bool isDataCompressionEnabled() const { return false; }
    virtual bool supportsDataCompression() const { return false; }
};

} // namespace HwBrastel

#endif // BRASTEL_NODATACOMPRESSION_H
