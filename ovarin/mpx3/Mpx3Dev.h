// The Medipix3 device of the ovarin library. Its chip protocol is not part
// of this build: the device opens its interface and is then refused
// (FtdiProbeDev), so the library lists no Medipix3 device.
#ifndef OVARIN_MPX3DEV_H
#define OVARIN_MPX3DEV_H

#include "FtdiProbeDev.h"

#include "devices/AMpx3Dev.h"

namespace HwOvarin {

class Mpx3Dev : public FtdiProbeDev<AMpx3Dev> {
public:
    Mpx3Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath, std::string biasType)
        : FtdiProbeDev<AMpx3Dev>(std::move(description), host, std::move(logDir), std::move(iniPath), "Medipix3"),
          mBiasType(std::move(biasType))
    {
    }
    const std::string& biasType() const { return mBiasType; }

private:
    std::string mBiasType;
};

} // namespace HwOvarin

#endif // OVARIN_MPX3DEV_H
