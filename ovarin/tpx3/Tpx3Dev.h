// The Timepix3 device of the ovarin library. Its chip protocol is not part
// of this build: the device opens its interface and is then refused
// (FtdiProbeDev), so the library lists no Timepix3 device.
#ifndef OVARIN_TPX3DEV_H
#define OVARIN_TPX3DEV_H

#include "FtdiProbeDev.h"

#include "devices/ATpx3Dev.h"

namespace HwOvarin {

class Tpx3Dev : public FtdiProbeDev<ATpx3Dev> {
public:
    Tpx3Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath)
        : FtdiProbeDev<ATpx3Dev>(std::move(description), host, std::move(logDir), std::move(iniPath), "Timepix3")
    {
    }
};

} // namespace HwOvarin

#endif // OVARIN_TPX3DEV_H
