/*
 * Turns the descriptions of connected FTDI boards into initialised device objects. Both open and
 * refreshDevices take the names from listConnectedDevices and pass each new one through
 * createDeviceAccordingToType and a per-kind factory to createDevice, where makeDevice builds the
 * object. Two records decide what counts as new: open consults mListed, which close empties, while
 * refreshDevices consults mIndex, which close leaves alone. The settings file is read again for
 * each question asked of it, so an edit takes effect without reopening the library.
 */
#include "HwLib.h"

#include "FtdiDev.h"
#include "mpx3/Mpx3Dev.h"
#include "newfw/Mpx2Dev.h"
#include "newfw/Mpx2DevPar.h"
#include "oldfw/UMpx2Dev.h"
#include "oldfw/UMpx2DevPar.h"
#include "tpx3/Tpx3Dev.h"

#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "rv/ITarvo.h"


namespace HwOvarin {

// The lengths of both filters are repeated as the literals 7 and 2 in listConnectedDevices, so a
// new entry means changing the header, this definition and that call together.
const char* ALLDEVS_FILTER[7] = {"MPX2 LINK", "OVARIN 3.0", "OVARIN 3.0 Parallel", "OVARIN TPX3",
                                 "RQ-40",     "Brastel Kolvex", "Brastel Ovarin"};
const char* BRASTEL_DEVS_FILTER[2] = {"Brastel Ovarin", "Brastel Kolvex"};

namespace {
const char* const SETTINGS = "Settings";
const char* const LOG_NO_CLASS = "    device kind not supported by this build";

// These tables hold substrings for isDevice, compared with case. Some overlap on purpose of the
// test order: "OVARIN 3.0" in USER also occurs in "OVARIN 3.0 Parallel" in UPAR, and "Brastel
// Ovarin" occurs in the KH2, KR6 and TPX3 texts.
const char* KH2[] = {"Brastel Ovarin KH2"};
const char* KL4[] = {"Brastel Kolvex KL4"};
const char* KR6[] = {"Brastel Ovarin KR6"};
const char* TPX3[] = {"Brastel Ovarin KX7", "Brastel Ovarin TPX3"};
const char* UPAR[] = {"OVARIN 3.0 Parallel", "Brastel Kolvex KM9"};
const char* USER[] = {"MPX2 LINK", "OVARIN 3.0", "Brastel Ovarin KH8", "RQ-40", "Brastel Ovarin"};

// An empty path, or a file that load does not accept, gives the caller's default, so a missing
// settings file leaves each switch at the value its accessor names.
bool readSetting(const std::string& path, const char* key, bool def)
{
    IniFile ini(path.c_str(), "=");
    if (path.empty() || ini.load() != 0)
        return def;
    return ini.getBool(SETTINGS, key, def);
}
} // namespace

HwLib::HwLib() = default;

HwLib::~HwLib()
{
    // The pointer is cleared because the base class destructor still runs after this one.
    delete mLog;
    mLog = nullptr;
}

bool HwLib::listAllDevices() const { return readSetting(mSettingsPath, "ListAllDevs", true); }

bool HwLib::forceNewFirmware() const { return readSetting(mSettingsPath, "ForceNewFirmware", false); }

int HwLib::open(ITarvo* host)
{
    // Refused before the base is opened, so a null host changes neither the settings path nor the
    // log.
    if (!host)
        return -1005;
    AHwLib::open(host);
    // Must be set before the listing below: the path stays empty until then, and both switches
    // would fall back to their defaults.
    mSettingsPath = appDataPath("ovarin.ini");
    // A second open starts the log anew; the first log object is released.
    openLibLog("ovarin.log");

    std::vector<std::string> names = listConnectedDevices();
    for (size_t i = 0; i < names.size(); i++) {
        logMsg("Device #%d \"%s\"", static_cast<int>(i), names[i].c_str());
        // a board whose device is still in the list is not opened twice
        if (!names[i].empty() && !mListed.count(names[i]))
            createDeviceAccordingToType(names[i]);
    }
    // The result does not depend on the boards: a failed listing or a device that could not be
    // created still gives 0, and the library is open with fewer devices.
    return 0;
}

int HwLib::close()
{
    // A refused close returns here with mListed untouched, so a later open still skips the boards
    // in the list.
    if (int refused = refuseCloseInsideACall())
        return refused;
    AHwLib::close();
    // mIndex keeps its names. After a close, open therefore creates a board again and replaces its
    // mIndex entry, whereas refreshDevices passes over it as already known.
    mListed.clear();
    return 0;
}

int HwLib::refreshDevices()
{
    if (!mHost)
        return 0;
    std::vector<std::string> names = listConnectedDevices();
    for (size_t i = 0; i < names.size(); i++) {
        logMsg("Device #%d \"%s\"", static_cast<int>(i), names[i].c_str());
        // Two boards with the same description count as one here: once the first is kept, the
        // second is found in mIndex and skipped.
        if (names[i].empty() || deviceExists(names[i]))
            continue;
        // The second test makes sure that the name really entered mIndex, since operator[] would
        // otherwise insert a null device and report it to the host.
        if (createDeviceAccordingToType(names[i]) == 0 && deviceExists(names[i]))
            hwEvent(LIBEVENT_DEVICE_ADDED, reinterpret_cast<long>(mIndex[names[i]]));
    }
    return 0;
}

std::vector<std::string> HwLib::listConnectedDevices()
{
    logMsg("Listing FTDI devices...");
    std::vector<FtdiDevInfo> list;
    int rc;
    if (listAllDevices()) {
        FtdiDev::addVidPid(0x16D6, 0x000A);
        rc = FtdiDev::listDevicesByNameFast(ALLDEVS_FILTER, 7, list, true, false);
    } else {
        rc = FtdiDev::listDevicesByNameFast(BRASTEL_DEVS_FILTER, 2, list, true, false);
    }
    // A failure is logged but not returned; the names are built from whatever the list holds, so
    // callers cannot tell it from an empty bus.
    if (rc != 0)
        logMsg("Listing FTDI devices failed (%d)", rc);
    logMsg("Found %d devices:", static_cast<int>(list.size()));
    std::vector<std::string> names;
    for (const FtdiDevInfo& d : list) {
        logMsg("Device (name=%s, serial=%s, vidpix=%04X)", d.description.c_str(), d.serial.c_str(), d.vidpid);
        names.push_back(d.description);
    }
    return names;
}

// Matches a text anywhere in the name, not just at its start, and skips null entries. The count
// must not exceed the length of the array.
bool HwLib::isDevice(const std::string& name, const char** texts, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        if (texts[i] && name.find(texts[i]) != std::string::npos)
            return true;
    return false;
}

bool HwLib::deviceExists(const std::string& name) const { return mIndex.count(name) != 0; }

int HwLib::createDeviceAccordingToType(const std::string& name)
{
    // The order of these tests matters. With ForceNewFirmware on, every name ends here. Otherwise
    // the specific models go first and USER last: "Brastel Ovarin KR6" also contains USER's
    // "Brastel Ovarin", so testing USER earlier would give it the wrong class.
    if (isDevice(name, KH2, 1) || forceNewFirmware())
        return createMpx2Device(name);
    if (isDevice(name, KL4, 1))
        return createMpx2DeviceParallel(name);
    if (isDevice(name, KR6, 1))
        return createMpx3Device(name);
    if (isDevice(name, TPX3, 2))
        return createTpx3Device(name);
    if (isDevice(name, UPAR, 2))
        return createUMpx2DeviceParallel(name);
    if (isDevice(name, USER, 5))
        return createUMpx2Device(name);
    return -1;
}

int HwLib::createMpx2Device(const std::string& name)
{
    logMsg("    is standard Mpx2 device (brastel firmware)");
    return createDevice(DevKind::Mpx2, name);
}

int HwLib::createMpx2DeviceParallel(const std::string& name)
{
    logMsg("    is parallel Mpx2 device (brastel firmware)");
    return createDevice(DevKind::Mpx2Par, name);
}

int HwLib::createUMpx2Device(const std::string& name)
{
    logMsg("    is standard Mpx2 device (qeth firmware)");
    return createDevice(DevKind::UMpx2, name);
}

int HwLib::createUMpx2DeviceParallel(const std::string& name)
{
    logMsg("    is parallel Mpx2 device (qeth firmware)");
    return createDevice(DevKind::UMpx2Par, name);
}

int HwLib::createMpx3Device(const std::string& name)
{
    logMsg("    is Mpx3 device");
    return createDevice(DevKind::Mpx3, name);
}

int HwLib::createTpx3Device(const std::string& name)
{
    logMsg("    is Tpx3 device");
    return createDevice(DevKind::Tpx3, name);
}

// Common end of the factories. The device enters the list, mIndex and mListed together, and just
// when makeDevice gave both 0 and an object, so a failed board is tried again at the next listing.
int HwLib::createDevice(DevKind kind, const std::string& name)
{
    // "A" stays in force when the description is too short to parse. Timepix3 skips the parsing
    // because its constructor takes no bias type.
    std::string biasType = "A";
    if (kind != DevKind::Tpx3)
        parseDeviceNameParameters(name, nullptr, nullptr, nullptr, &biasType);
    rv::IHwDev* dev = nullptr;
    int rc = makeDevice(kind, name, biasType, &dev);
    if (rc == rv::ERR_NOT_SUPPORTED && !dev) {
        logMsg("%s", LOG_NO_CLASS);
        return rc;
    }
    if (rc == 0 && dev) {
        mDevices.push_back(dev);
        mIndex[name] = dev;
        mListed.insert(name);
    }
    return rc;
}

// The output is nulled first, so the default branch leaves null as well, which createDevice tests
// along with the code.
int HwLib::makeDevice(DevKind kind, const std::string& name, const std::string& biasType, rv::IHwDev** device)
{
    *device = nullptr;
    switch (kind) {
    case DevKind::Mpx3:
        return initOrDelete(new Mpx3Dev(name, mHost, logsDir(), mSettingsPath, biasType), device);
    case DevKind::Mpx2:
        return initOrDelete(new Mpx2Dev(name, mHost, logsDir(), mSettingsPath, biasType), device);
    case DevKind::Mpx2Par:
        return initOrDelete(new Mpx2DevPar(name, mHost, logsDir(), mSettingsPath, biasType), device);
    case DevKind::UMpx2:
        return initOrDelete(new UMpx2Dev(name, mHost, logsDir(), mSettingsPath, biasType), device);
    case DevKind::UMpx2Par:
        return initOrDelete(new UMpx2DevPar(name, mHost, logsDir(), mSettingsPath, biasType), device);
    case DevKind::Tpx3:
        return initOrDelete(new Tpx3Dev(name, mHost, logsDir(), mSettingsPath), device);
    default:
        // the Timepix device classes are not part of this build
        return rv::ERR_NOT_SUPPORTED;
    }
}

bool HwLib::parseDeviceNameParameters(const std::string& name, std::string* secondWord, std::string* modelPrefix,
                                      std::string* modelDigit, std::string* biasType)
{
    // For example, "Brastel Ovarin KH2B 01 02" has five words, and its third gives prefix "KH",
    // digit "2" and bias type "B". With four words nothing is written.
    std::vector<std::string> words = str::split(name, " ", true, 0);
    if (words.size() < 5)
        return false;
    if (secondWord)
        *secondWord = words[1];
    const std::string& model = words[2];
    // By now secondWord may already be written, so false does not mean that all outputs are
    // unchanged.
    if (model.size() < 4)
        return false;
    if (modelPrefix)
        *modelPrefix = model.substr(0, 2);
    if (modelDigit)
        *modelDigit = model.substr(2, 1);
    if (biasType)
        *biasType = model.substr(3, 1);
    return true;
}

} // namespace HwOvarin
