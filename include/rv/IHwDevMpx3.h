// Medipix3 device interface.
#ifndef RV_IHWDEVMPX3_H
#define RV_IHWDEVMPX3_H

#include "rv/IHwDev.h"

namespace rv {

// Medipix3 information record (32 bytes); the host defines the meaning.
struct _DevMpx3Info {
    u32 value1;    // 1000 by default
    double value2; // 10000.0
    double value3; // 10000.0
    double value4; // 0.000236
};

// Medipix3 chip configuration (11 bytes); byte 3 selects the counter read.
// The device classes give the other bytes their meaning.
struct _Mpx3Config {
    u8 counterDepth; // 0
    u8 colBlock;     // 1
    u8 rowBlock;     // 2
    u8 counter;      // 3: counter to read (0, 1, or 2 for both)
    u8 gainMode;     // 4
    u8 crwSrw;       // 5
    u8 csmSpm;       // 6
    u8 colourMode;   // 7
    u8 polarity;     // 8
    u8 equalization; // 9
    u8 discCsmSpm;   // 10
};

// The slots of IHwDevMpx, then 10 slots in this order.
class IHwDevMpx3 : public IHwDevMpx
{
public:
    virtual int devMpx3Info(_DevMpx3Info* info) const = 0;
    // convert true: counts; false: raw chip words.
    virtual int readMatrix(u32* data, size_t count, bool convert) = 0;
    virtual int writeMatrix(const u32* data, size_t count, bool convert) = 0;
    // One native-order 16-bit word per pixel (size bytes).
    virtual int setPixelCfg(const u8* cfg, size_t size) = 0;
    virtual int sendTestPulses(u32 count, double period, const u8* mask) = 0;
    virtual int senseDac(u32 chip, u32 dac) = 0;
    virtual int setExtDac(u32 chip, int dac, double value) = 0;
    virtual int setConfig(_Mpx3Config config) = 0;
    virtual bool isFWReverted() const = 0;
    virtual int confirmFWReversion(bool confirm) const = 0;
};

} // namespace rv

static_assert(sizeof(rv::_DevMpx3Info) == 32, "_DevMpx3Info is 32 bytes");
static_assert(sizeof(rv::_Mpx3Config) == 11, "_Mpx3Config is 11 bytes");

#endif // RV_IHWDEVMPX3_H
