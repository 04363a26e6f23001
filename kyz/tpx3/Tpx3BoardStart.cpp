/*
 * Stateless start-up helpers for the Timepix3 boards: initial Medipix information, readout clock,
 * file paths and the opening of the transport. An opened transport passes to the caller, who owns
 * it from then on; a failed open leaves nothing to free and reports through the code and error
 * arguments.
 */
#include "tpx3/Tpx3BoardStart.h"
#include "tpx3/Tpx3AcqSteps.h"

#include "runtime/PathSafe.h"
#include "rv/ITarvo.h"

#include <algorithm>

namespace HwKyz {

void setTpx3StartMpxInfo(rv::_DevMpxInfo& info, double timerClock)
{
    info.pixelCount = 0;
    info.chipCount = 0;
    info.chipType = rv::CHIPTYPE_TPX3;
    info.biasMin = 0.0;
    info.biasMax = 0.0;
    // a shorter time than one tick of the timer would open no shutter at all
    info.acqTimeMin = std::max(2e-8, 1.0 / timerClock);
    info.acqTimeMax = tpx3MaxAcqTime(timerClock);
    info.hostValue1 = 3;
    info.acqModes = 5;
    info.hostValue2 = 0;
    info.dataFormats[0] = 1;
    info.dataFormats[1] = 3;
}

u32 tpx3ReadoutMHz(u32 speed)
{
    switch (speed) {
    case 0:
        return 80;
    case 1:
        return 160;
    case 2:
        return 320;
    default:
        return 0;
    }
}

std::string tpx3DebugLogPath(const std::string& logDir, const std::string& serial)
{
    return logDir + "/" + "kyztpx3_" + safeFileNamePart(serial) + ".log";
}

std::string tpx3FirmwarePath(ITarvo* host, const std::string& file)
{
    // The null test comes first because a std::string must not be built from a null pointer.
    const std::string appDir = host && host->appDir() ? host->appDir() : "";
    return appDir + "/" + file;
}

FPDev* openTpx3Board(const std::string& serial, const std::string& firmware, int* code, std::string* error)
{
    FPDev* transport = new FPDev();
    transport->setCloseOnFailure(true);
    const int rc = transport->open(serial.c_str(), firmware.c_str());
    if (rc == 0)
        return transport;
    *error = transport->lastError();
    *code = rc < 0 ? rc : -1;
    // Text and code are taken before this delete, since lastError is asked of the transport
    // itself.
    delete transport;
    return nullptr;
}

} // namespace HwKyz
