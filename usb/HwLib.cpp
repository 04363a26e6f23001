#include "HwLib.h"

#include "mpx2/Mpx2Dev.h"

#include "rv/ITarvo.h"

namespace HwUsb {

// The library object: built when the library is loaded, destroyed when it
// is unloaded.
HwLib hwLib;

// Devices the host did not close are left to it: at unload the transport
// library may already be gone.
HwLib::~HwLib() = default;

int HwLib::open(ITarvo* host)
{
    mHost = host;
    std::vector<std::string> names = Mpx2Dev::listConnectedDevices();
    const char* dataDir = host ? host->appDataDir() : nullptr;
    const char* logsDir = host ? host->logsDir() : nullptr;
    const std::string settings = std::string(dataDir ? dataDir : "") + "/" + "usb.ini";
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        Mpx2Dev* dev = new Mpx2Dev(name, host, logsDir ? logsDir : "", settings);
        if (dev->initDevice() != 0) {
            delete dev; // its own log holds the reason
            continue;
        }
        mDevices.push_back(dev);
    }
    return 0;
}

} // namespace HwUsb
