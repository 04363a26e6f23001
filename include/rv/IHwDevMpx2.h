// Medipix2/Timepix device interface.
#ifndef RV_IHWDEVMPX2_H
#define RV_IHWDEVMPX2_H

#include "rv/IHwDev.h"

namespace rv {

// Medipix2 information record (24 bytes); the host defines the meaning.
struct _DevMpx2Info {
    u32 value1;    // 1000 by default
    double value2; // 1.5
    double value3; // 0.000236
};

// The slots of IHwDevMpx, then 9 slots in this order.
class IHwDevMpx2 : public IHwDevMpx
{
public:
    virtual int devMpx2Info(_DevMpx2Info* info) const = 0;
    // DAC values of one chip (-1: all chips); the four other arguments are
    // passed through to the DAC stream (sense chip, sense DAC, external DAC, word).
    virtual int setMpx2Dacs(const u16* values, size_t count, int chip, int senseChip, int senseDac, int extDac,
                            u32 word) = 0;
    virtual int setExtDacValue(double value) = 0;
    // convert true: counts; false: raw chip words.
    virtual int readMatrix(u16* data, size_t count, bool convert) = 0;
    virtual int writeMatrix(const u16* data, size_t count, bool convert) = 0;
    // One configuration byte per pixel.
    virtual int setPixelCfg(const u8* cfg, size_t size) = 0;
    virtual int sendTestPulses(u32 count, double period, double charge) = 0;
    virtual int setTimepixClock(double* clock) = 0;
    virtual bool isTimepix() const = 0;
};

} // namespace rv

static_assert(sizeof(rv::_DevMpx2Info) == 24, "_DevMpx2Info is 24 bytes");

#endif // RV_IHWDEVMPX2_H
