/*
 * Keeps the set of open Tandrel devices in step with what the FTDI listing finds. open and
 * refreshDevices both take descriptions from listConnectedDevices and pass unknown ones to
 * createDevice, which picks a kind through deviceKind and has makeDevice build and start the
 * device. A device that starts is entered in both mDevices, the list, and mDeviceMap, the lookup
 * that prevents a second creation, so the two must change together. Without a host, refreshDevices
 * does nothing.
 */
#include "HwLib.h"

#include "FtdiDev.h"
#include "tpx/Mpx2Dev.h"
#include "tpx2/Tpx2Dev.h"
#include "tpx3/Tpx3Dev.h"

#include "runtime/FileLog.h"
#include "runtime/StrUtils.h"
#include "rv/ITarvo.h"

#include <algorithm>
#include <cstdarg>

namespace HwTandrel {

// The length 6 is repeated in the listing call, so a new prefix means changing both. A prefix
// without a test in deviceKind, such as "EduTandrel", ends up as Mpx2.
const char* const DEVICE_PREFIXES[6] = {"Brastel Tandrel", "Tandrel", "Brastel Tandrel KX7",
                                        "Tandrel KX7",     "Vesmar",  "EduTandrel"};

namespace {
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string dirText(const char* dir) { return dir ? std::string(dir) : std::string(); }
} // namespace

HwLib::HwLib() = default;

HwLib::~HwLib()
{
    mDeviceMap.clear();
    delete mLog;
    mLog = nullptr;
}

std::string HwLib::logsDir() const { return mHost ? dirText(mHost->logsDir()) : std::string(); }

template <typename... Args>
void HwLib::logLine(LogLevel level, const char* format, Args... args)
{
    if (mLog)
        mLog->log(level, format, args...);
}

DevKind HwLib::deviceKind(const std::string& d)
{
    if (startsWith(d, "Brastel Tandrel KX7") || startsWith(d, "Tandrel KX7"))
        return DevKind::Tpx3;
    if (startsWith(d, "Tandrel KB8") || startsWith(d, "Brastel Tandrel KB8"))
        return DevKind::Tpx2;
    if (startsWith(d, "Vesmar"))
        return DevKind::Vesmar;
    return DevKind::Mpx2;
}

std::string HwLib::getBiasType(const std::string& description)
{
    // In "Tandrel KH2C: 0012" the word "KH2C:" gives "C"; a bare "KH2" is too short and is passed
    // over. Mpx2Dev derives its highest bias voltage from this letter.
    for (const std::string& word : str::split(description, " ", true, 0))
        if (word.size() > 3 && startsWith(word, "KH2"))
            return word.substr(3, 1);
    return "A";
}

int HwLib::open(ITarvo* host)
{
    // without the host there are no directories for logs and settings:
    // nothing is opened and no device is listed
    if (!host)
        return 0;
    AHwLib::open(host);
    mSettingsPath = dirText(host->appDataDir()) + "/" + "tandrel.ini";
    // a second open starts a new log; the old one is released
    delete mLog;
    mLog = new FileLog(logsDir() + "/" + "tandrel.log", true, false, false, true);
    mLog->setLogLevel(MSG);

    // The result of createDevice is ignored, so a device that fails to start neither stops the
    // others nor makes open fail. Once a description has its device, a second entry with the same
    // text is skipped.
    for (const std::string& d : listConnectedDevices())
        if (!d.empty() && !deviceExists(d))
            createDevice(d);
    return 0;
}

int HwLib::close()
{
    // A refusal returns before anything is released, so the devices and the map stay as they were.
    if (int refused = refuseCloseInsideACall())
        return refused;
    AHwLib::close();
    // the devices are gone: a later refresh must be able to create them anew
    mDeviceMap.clear();
    return 0;
}

std::vector<std::string> HwLib::listConnectedDevices()
{
    logLine(MSG, "Listing FTDI devices (libftdi)...");
    std::vector<FtdiDevInfo> list;
    // A failure is only logged: the callers get whatever the list holds, with no error code.
    int rc = FtdiDev::listDevicesByNameFast(const_cast<const char**>(DEVICE_PREFIXES), 6, list, true, false);
    if (rc != 0)
        logLine(ERR, "Listing FTDI devices failed (%d)", rc);
    std::vector<std::string> names;
    for (size_t i = 0; i < list.size(); i++) {
        const std::string& d = list[i].description;
        logLine(MSG, "Device #%d \"%s\"", static_cast<int>(i), d.c_str());
        switch (deviceKind(d)) {
        case DevKind::Tpx3: logLine(MSG, "    is Tpx3 device"); break;
        case DevKind::Tpx2: logLine(MSG, "    is Tpx2 device"); break;
        case DevKind::Vesmar: logLine(MSG, "    is Vesmar device"); break;
        case DevKind::Mpx2: logLine(MSG, "    is Mpx2 device"); break;
        }
        names.push_back(d);
    }
    return names;
}

bool HwLib::deviceExists(const std::string& description) const { return mDeviceMap.count(description) != 0; }

int HwLib::createDevice(const std::string& description)
{
    rv::IHwDev* dev = nullptr;
    int rc = makeDevice(deviceKind(description), description, &dev);
    if (rc != 0 || !dev)
        return rc != 0 ? rc : rv::ERR_NOT_SUPPORTED;
    // Entered only after a successful start, so a failed description stays unknown and the next
    // refresh tries it again.
    mDeviceMap[description] = dev;
    mDevices.push_back(dev);
    return 0;
}

int HwLib::makeDevice(DevKind kind, const std::string& description, rv::IHwDev** device)
{
    *device = nullptr;
    if (kind == DevKind::Tpx3 || kind == DevKind::Vesmar) {
        Tpx3Dev* d = new Tpx3Dev(description, logsDir(), mSettingsPath, mHost,
                                 kind == DevKind::Vesmar ? Tpx3Dev::MODEL_VESMAR : Tpx3Dev::MODEL_TPX3);
        int rc = d->initDevice();
        if (rc != 0) {
            d->closeDevice();
            d->destroy();
            return rc;
        }
        *device = d;
        return 0;
    }
    if (kind == DevKind::Tpx2) {
        Tpx2Dev* d = new Tpx2Dev(description, logsDir(), mSettingsPath, mHost);
        int rc = d->initDevice();
        if (rc != 0) {
            delete d;
            return rc;
        }
        *device = d;
        return 0;
    }
    Mpx2Dev* d = new Mpx2Dev(description, mHost, logsDir(), mSettingsPath, getBiasType(description));
    int rc = d->initDevice();
    if (rc != 0) {
        delete d;
        return rc;
    }
    *device = d;
    return 0;
}

int HwLib::refreshDevices()
{
    if (!mHost)
        return 0;
    std::vector<std::string> names = listConnectedDevices();

    std::vector<rv::IHwDev*> kept;
    for (rv::IHwDev* dev : mDevices) {
        if (dev->isConnected()) {
            kept.push_back(dev);
            continue;
        }
        // Raised while the object still exists, because its pointer is the event's argument; the
        // name is likewise read before destroy.
        hwEvent(LIBEVENT_DEVICE_REMOVED, reinterpret_cast<long>(dev));
        mDeviceMap.erase(dev->deviceName());
        dev->closeDevice();
        dev->destroy();
    }
    // Replaced only after the loop, which iterates over mDevices itself.
    mDevices = kept;

    for (size_t j = 0; j < names.size(); j++) {
        logLine(MSG, "Device #%d \"%s\"", static_cast<int>(j), names[j].c_str());
        if (names[j].empty() || deviceExists(names[j]))
            continue;
        // The second test makes sure the map lookup below finds an entry; operator[] would
        // otherwise insert a null device and announce it.
        if (createDevice(names[j]) == 0 && deviceExists(names[j]))
            hwEvent(LIBEVENT_DEVICE_ADDED, reinterpret_cast<long>(mDeviceMap[names[j]]));
    }
    return 0;
}

} // namespace HwTandrel
