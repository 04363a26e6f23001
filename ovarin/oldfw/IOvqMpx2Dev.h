// Private interface of the older-firmware Timepix device, reached through
// the host's privateInterface: ADC readings and raw frame commands.
#ifndef OVARIN_OLDFW_IOVQMPX2DEV_H
#define OVARIN_OLDFW_IOVQMPX2DEV_H

#include "rv/IHwDev.h"

#include <cstddef>

class IOvqMpx2Dev : public rv::IObject {
public:
    static constexpr u32 OBJECT_ID = 1412157301;

    virtual double getADCValue(int channel, bool scaled) = 0;
    // The full command exchange of the device's command manager, unchanged.
    virtual int sendOvarinCommand(u8 cmd, const u8 pars[3], const u8* dataOut, size_t outLen, u8* ack1, u8* dataIn,
                                  size_t inLen, u8* ack2, double timeout) = 0;

protected:
    ~IOvqMpx2Dev() = default;
};

#endif // OVARIN_OLDFW_IOVQMPX2DEV_H
