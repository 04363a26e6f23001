// Timepix3 device interface.
#ifndef RV_IHWDEVTPX3_H
#define RV_IHWDEVTPX3_H

#include "rv/IHwDev.h"

namespace rv {

// Timepix3 information record (24 bytes); the host defines the meaning.
struct _DevTpx3Info {
    u32 value1;    // 65535 by default
    double value2; // 0.000408
    u8 value3;     // 15
    u32 value4;    // 900000
};

// Timepix3 general configuration from the host (10 bytes).
struct _Tpx3GeneralConfig {
    u8 polarity;     // bit 0 set: the chip's polarity bit cleared
    u8 opMode;       // operation mode
    u8 fastIo;       // fast I/O enable
    u8 seltpdig;     // digital test-pulse select
    u8 tpend;        // test-pulse enable
    u8 seltpext;     // external test-pulse select
    u8 grayCnt;      // gray counter enable
    u8 seltoaclk;    // ToA clock select
    u8 timeroverflw; // timer overflow control
    u8 dataDriven;   // data-driven readout
};

// The slots of IHwDevMpx, then 11 slots in this order (55 in all).
class IHwDevTpx3 : public IHwDevMpx
{
public:
    virtual int devTpx3Info(_DevTpx3Info* info) const = 0;
    virtual int readMatrix(u64* data, size_t count) = 0;
    virtual int setPixelCfg(const u8* cfg, size_t size) = 0;
    virtual int readPixelCfg(u8* cfg, size_t size) = 0;
    virtual int setDac(u32 chip, u32 index, u16 value) = 0;
    virtual int senseDac(u32 chip, u32 index) = 0;
    virtual int setGeneralConfig(_Tpx3GeneralConfig config) = 0;
    virtual int setTestPulseCfg(u32 count, double period, u8 phase, bool digital, bool external,
                                const u8* ctpr) = 0;
    virtual double temperature() const = 0;
    virtual double getShutterStartTime() const = 0;
    virtual double getShutterEndTime() const = 0;
};

} // namespace rv

static_assert(sizeof(rv::_DevTpx3Info) == 24, "_DevTpx3Info is 24 bytes");
static_assert(sizeof(rv::_Tpx3GeneralConfig) == 10, "_Tpx3GeneralConfig is 10 bytes");

#endif // RV_IHWDEVTPX3_H
