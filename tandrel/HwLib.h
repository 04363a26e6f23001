// The tandrel library object: lists the FTDI devices whose description begins
// with one of six prefixes, picks a device class for each description (prefix
// tests in a fixed order), creates and initialises the device and keeps it
// only when that succeeds. refreshDevices drops devices that report
// themselves disconnected (library event 2, raised before the device goes)
// and adds devices not seen before (library event 1).
#ifndef TANDREL_HWLIB_H
#define TANDREL_HWLIB_H

#include "devices/AHwLib.h"
#include "runtime/FileLog.h"

#include <map>
#include <string>
#include <vector>

namespace HwTandrel {

extern const char* const DEVICE_PREFIXES[6];

// The device classes a description can choose.
enum class DevKind {
    Tpx3,    // "Brastel Tandrel KX7...", "Tandrel KX7..."
    Tpx2,    // "Tandrel KB8...", "Brastel Tandrel KB8..."
    Vesmar,  // "Vesmar..."
    Mpx2     // every other listed description
};

class HwLib : public AHwLib {
public:
    HwLib();
    ~HwLib() override;

    int open(ITarvo* host) override;
    int close() override;
    int refreshDevices() override;

    std::vector<std::string> listConnectedDevices();
    // 0 when the device was created and initialised, else the code of its
    // initDevice (rv::ERR_NOT_SUPPORTED for kinds this build has no class for).
    int createDevice(const std::string& description);
    bool deviceExists(const std::string& description) const;

    static DevKind deviceKind(const std::string& description);
    // The letter of the first word longer than three characters that begins
    // with "KH2": its fourth character; "A" when there is none.
    static std::string getBiasType(const std::string& description);

    const std::string& settingsPath() const { return mSettingsPath; }

protected:
    // Constructs the device of a kind and initialises it: the initDevice
    // result, with *device set on 0. A device that fails is deleted here.
    virtual int makeDevice(DevKind kind, const std::string& description, rv::IHwDev** device);
    std::string logsDir() const;

private:
    // A line of the library log (when it is open).
    template <typename... Args>
    void logLine(LogLevel level, const char* format, Args... args);

    std::string mSettingsPath;
    std::map<std::string, rv::IHwDev*> mDeviceMap; // the devices in the list, by description
};

} // namespace HwTandrel

#endif // TANDREL_HWLIB_H
