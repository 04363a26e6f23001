// Timepix2 device interface.
#ifndef RV_IHWDEVTPX2_H
#define RV_IHWDEVTPX2_H

#include "rv/IHwDev.h"

namespace rv {

// Timepix2 information record (24 bytes); the host defines the meaning.
struct _DevTpx2Info {
    u32 value1;    // 1000 by default
    double value2; // 1.5
    double value3; // 0.000236
};

// Timepix2 chip configuration (12 bytes).
struct _Tpx2Config {
    u8 polar;
    u8 opm;
    u8 pixClkGate;
    u8 aMask;
    u8 aGain;
    u8 pixProbe;
    u8 matrixOcc;
    u8 digPix;
    u8 sShut;
    u8 shutTime;
    u8 colParClkGate;
    u8 toaOvrflw;
};

// The slots of IHwDevMpx, then 16 slots in this order.
class IHwDevTpx2 : public IHwDevMpx
{
public:
    virtual int devTpx2Info(_DevTpx2Info* info) const = 0;
    virtual int setDac(u32 chip, u32 index, u16 value) = 0;
    virtual int senseDac(u32 chip, u32 index) = 0;
    // convert true: counts; false: raw chip words.
    virtual int readMatrix(u32* data, size_t count, bool convert) = 0;
    virtual int writeMatrix(const u32* data, size_t count) = 0;
    virtual int setPixelCfg(const u8* cfg, size_t size) = 0;
    virtual int readPixelCfg(u8* cfg, size_t size) = 0;
    virtual int sendTestPulses(u32 count, double period, bool digital) = 0;
    virtual int setTotClock(double* clock) = 0;
    virtual int setToaDivider(u32 divider) = 0;
    virtual int setConfig(_Tpx2Config config) = 0;
    virtual int setDigProbeSel(u8 a, u8 b) = 0;
    virtual int setColHitThl(u32 value) = 0;
    virtual int setMaskZCS(u8* mask) = 0;
    virtual int setPreampOutSel(u8* sel) = 0;
    virtual int burnChipID(const char* id) = 0;
};

} // namespace rv

static_assert(sizeof(rv::_DevTpx2Info) == 24, "_DevTpx2Info is 24 bytes");
static_assert(sizeof(rv::_Tpx2Config) == 12, "_Tpx2Config is 12 bytes");

#endif // RV_IHWDEVTPX2_H
