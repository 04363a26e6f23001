// The ovarin library object: lists the FTDI devices whose description begins
// with one of the model prefixes, picks a device class for each description
// (first match of a fixed order of substring tests), creates and initialises
// the device and keeps it only when that succeeds. refreshDevices lists
// again and adds devices not seen before (library event 1); it never drops one.
#ifndef OVARIN_HWLIB_H
#define OVARIN_HWLIB_H

#include "devices/AHwLib.h"
#include "runtime/FileLog.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace HwOvarin {

// Description prefixes listed with "ListAllDevs" on / off.
extern const char* ALLDEVS_FILTER[7];
extern const char* BRASTEL_DEVS_FILTER[2];

// The device classes a description can choose.
enum class DevKind {
    Mpx2,     // serial Timepix device, newer firmware
    Mpx2Par,  // parallel Timepix device, newer firmware
    UMpx2,    // serial Timepix device, older firmware
    UMpx2Par, // parallel Timepix device, older firmware
    Mpx3,     // Medipix3 device
    Tpx3      // Timepix3 device
};

class HwLib : public AHwLib {
public:
    HwLib();
    ~HwLib() override;

    int open(ITarvo* host) override;
    int close() override;
    int refreshDevices() override;

    std::vector<std::string> listConnectedDevices();
    bool listAllDevices() const;
    bool forceNewFirmware() const;
    static bool isDevice(const std::string& name, const char** texts, unsigned count);
    bool deviceExists(const std::string& name) const;
    // The chosen factory's result (0: device kept), -1 when no class matches.
    int createDeviceAccordingToType(const std::string& name);
    int createMpx2Device(const std::string& name);
    int createMpx2DeviceParallel(const std::string& name);
    int createUMpx2Device(const std::string& name);
    int createUMpx2DeviceParallel(const std::string& name);
    int createMpx3Device(const std::string& name);
    int createTpx3Device(const std::string& name);
    // Words of a description of at least five: the second word, and of the
    // third (at least four characters) the model prefix (two characters),
    // digit and bias type. Outputs may be null; true when filled.
    static bool parseDeviceNameParameters(const std::string& name, std::string* secondWord, std::string* modelPrefix,
                                          std::string* modelDigit, std::string* biasType);

    const std::string& settingsPath() const { return mSettingsPath; }

protected:
    // Constructs the device of a kind with (description, host, log directory,
    // settings path[, bias type]) and initialises it: the initDevice result,
    // with *device set on 0. A device that fails is deleted here (its
    // destructor only). Kinds this build has no class for give
    // rv::ERR_NOT_SUPPORTED.
    virtual int makeDevice(DevKind kind, const std::string& name, const std::string& biasType, rv::IHwDev** device);

private:
    int createDevice(DevKind kind, const std::string& name);

    std::string mSettingsPath;
    std::map<std::string, rv::IHwDev*> mIndex; // every device ever kept, by description
    std::set<std::string> mListed;             // descriptions of the devices in the list now
};

} // namespace HwOvarin

#endif // OVARIN_HWLIB_H
