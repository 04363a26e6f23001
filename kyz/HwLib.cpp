/*
 * Finds the attached boards and turns the recognised ones into device objects for the host. Both
 * open and refreshDevices go through listAndCreate, which lists the boards, matches each device ID
 * against an ordered model table, builds the matching class and records the result. Boards
 * carrying the multi-camera ID are set aside and become one joint device after the others. Devices
 * are recorded twice, in mDevices and in mIndex under the device ID, and the two have to change
 * together, because a refresh asks mIndex which boards it already has.
 */
#include "HwLib.h"

#include "mpx3/Mpx3Dev.h"
#include "tpx2/Tpx2Dev.h"
#include "tpx/Mpx2Dev.h"
#include "strip/Bqx7Dev.h"
#include "tpx3/Tpx3Dev.h"
#include "multicam/Mpx2MDev.h"
#include "multicam/Mpx2MultiFrame.h"
#include "tiledmpx3/BqxMpx3RawDataFormat.h"
#include "tpx3/Tpx3DevQuad.h"

#include "runtime/StrUtils.h"
#include "rv/ITarvo.h"
#include "tiledmpx3/BqxMpx3Dev.h"

#include <algorithm>

namespace HwKyz {

const char* const MULTI_CAMERA_ID = "Quorlen KV5";

namespace {
const char* const LOG_NO_CLASS = "    device kind not supported by this build";
} // namespace

// The order is part of the logic, since the first rule whose text occurs in the device ID wins.
// The bare "QuorDAQ" has to stay behind the longer QuorDAQ entries: placed first, it would also
// catch "QuorDAQ2" and select Model::QuorDAQ with extra 0 instead of QuorDAQNew with 2.
const std::vector<ModelRule>& modelTable()
{
    static const std::vector<ModelRule> table = {
        {"Quorlen KX7", Model::QuorlenTpx3, 1, "    is Quorlen TPX3 device"},
        {"Quorlen KL4", Model::Quorlen, 0, "    is Quorlen device"},
        {"QuorDAQ2", Model::QuorDAQNew, 2, "    is QuorDAQ New device"},
        {"QuorDAQ3", Model::QuorDAQNew, 2, "    is QuorDAQ New device"},
        {"QuorDAQ KQ2", Model::Tpx2, 0, "    is QorDAQ TPX2 device"},
        {"QuorDAQ KB8", Model::Tpx2, 1, "    is QorDAQ TPX2 device"},
        {"QuorDAQ KR6", Model::Mpx3, 0, "    is QorDAQ MPX3 device"},
        {"QuorDAQ", Model::QuorDAQ, 0, "    is QorDAQ device"},
        {"QuorQuad KX7", Model::QuorQuad, 0, "    is QuorQuad New device"},
        {"Brastel1x7", Model::Bqx7, 0, "    is Brastel1x7 device"},
        {"Brastel KR6", Model::BqxMpx3, 0, "    is Brastel MPX3 device"},
    };
    return table;
}

// The result points into the static table, so it stays valid and must not be freed; null means no
// rule matched.
const ModelRule* findModel(const std::string& deviceID)
{
    for (const ModelRule& rule : modelTable())
        if (str::contains(deviceID, rule.idPart))
            return &rule;
    return nullptr;
}

bool isMultiCamera(const std::string& deviceID) { return str::contains(deviceID, MULTI_CAMERA_ID); }

HwLib::HwLib() = default;

HwLib::~HwLib()
{
    // Nulled after the delete because the base class destructor still runs after this one.
    delete mLog;
    mLog = nullptr;
}

int HwLib::open(ITarvo* host)
{
    if (!host)
        return -1005;
    AHwLib::open(host);

    // The multi-frame file type "qmf" and the raw data format "M3KYZF RAW
    // DATA" belong to the multi-camera and tiled Medipix3 devices; they are
    // registered here with the host's data manager by the builds that
    // contain those devices.
    Mpx2MultiFrame::FILE_TYPE.setTarvo(host);
    // A host without a data manager is accepted: the registrations are skipped and the devices are
    // still created.
    if (host->dataMgr())
        host->dataMgr()->registerFileType("qmf", &Mpx2MultiFrame::FILE_TYPE);
    // The data manager is given only the bare pointer; this member is what keeps the format object
    // alive.
    mRawDataFormat = std::make_shared<BqxMpx3RawDataFormat>(host);
    if (host->dataMgr())
        host->dataMgr()->registerDataFormat(KYZ_MPX3RAW_DATAFORMAT, mRawDataFormat.get());

    // The settings path and the log come before the listing, which logs its progress and passes
    // the path to the devices it builds.
    mSettingsPath = appDataPath("kyz.ini");
    openLibLog("kyz.log");

    // False means a first listing: nothing is dropped and no added or removed events are sent.
    listAndCreate(false);
    return 0;
}

int HwLib::close()
{
    // A nonzero answer is returned before anything is torn down, so a refused close leaves the
    // library as it was.
    if (int refused = refuseCloseInsideACall())
        return refused;
    mRawDataFormat.reset();
    AHwLib::close();
    mIndex.clear();
    return 0;
}

int HwLib::refreshDevices()
{
    if (!mHost)
        return 0;
    listAndCreate(true);
    return 0;
}

std::vector<FPDevInfo> HwLib::sortByDeviceDescID(std::vector<FPDevInfo> list)
{
    // Both texts are needed later, the serial to open the board and the device ID as the key of
    // mIndex.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const FPDevInfo& i) { return i.serial.empty() || i.deviceID.empty(); }),
               list.end());
    // Sorting by ID makes the device order independent of the interface's index order; boards with
    // equal IDs keep their listed order.
    std::stable_sort(list.begin(), list.end(),
                     [](const FPDevInfo& a, const FPDevInfo& b) { return a.deviceID < b.deviceID; });
    return list;
}

bool HwLib::deviceExists(const std::string& deviceID) const { return mIndex.count(deviceID) != 0; }

void HwLib::listAndCreate(bool refresh)
{
    logMsg("Listing devices ...");
    std::vector<FPDevInfo> boards = sortByDeviceDescID(FPDev::listDevicesInfo());

    if (refresh) {
        // Drop the devices whose board is gone.
        std::vector<rv::IHwDev*> kept;
        std::vector<rv::IHwDev*> devices = mDevices;
        for (rv::IHwDev* dev : devices) {
            // The device itself is asked, not the fresh listing: listDevicesInfo leaves out boards
            // it cannot open, so absence from it does not prove that a board is gone.
            if (!dev || dev->isConnected()) {
                kept.push_back(dev);
                continue;
            }
            // The event goes out while the pointer is still valid; the index entries, the
            // connection and the object follow in that order.
            hwEvent(LIBEVENT_DEVICE_REMOVED, reinterpret_cast<long>(dev));
            for (auto it = mIndex.begin(); it != mIndex.end();)
                it = it->second == dev ? mIndex.erase(it) : std::next(it);
            dev->closeDevice();
            dev->destroy();
        }
        mDevices = kept;
    }

    logMsg("Found devices (%lu)", static_cast<unsigned long>(boards.size()));

    std::vector<std::string> multiSerials;
    std::vector<std::string> multiIDs;
    for (size_t i = 0; i < boards.size(); i++) {
        const FPDevInfo& b = boards[i];
        logMsg("Device #%d \"%s\" (%s)", static_cast<int>(i), b.deviceID.c_str(), b.serial.c_str());
        // On a refresh a device ID already in the index counts as a known board, and its existing
        // object is kept.
        if (b.serial.empty() || b.deviceID.empty() || (refresh && deviceExists(b.deviceID)))
            continue;
        if (isMultiCamera(b.deviceID)) {
            logMsg("    is Quorlen Multi device");
            multiSerials.push_back(b.serial);
            multiIDs.push_back(b.deviceID);
            continue;
        }
        createDevice(b.deviceID, b.serial);
        // createDevice returns nothing, so the index tells whether it succeeded. This works
        // because the test above let through only IDs that were not yet there.
        if (refresh && deviceExists(b.deviceID))
            hwEvent(LIBEVENT_DEVICE_ADDED, reinterpret_cast<long>(mIndex[b.deviceID]));
    }
    // Done after the loop because the joint device needs the serials of all its boards at once.
    if (!multiSerials.empty()) {
        createMultiQuorlen(multiSerials, multiIDs);
        if (refresh && deviceExists(multiIDs.front()))
            hwEvent(LIBEVENT_DEVICE_ADDED, reinterpret_cast<long>(mIndex[multiIDs.front()]));
    }
}

// An unknown model, a model without a class or a failed initialisation ends only this board's
// turn; the listing goes on with the next one.
void HwLib::createDevice(const std::string& deviceID, const std::string& serial)
{
    const ModelRule* rule = findModel(deviceID);
    if (!rule) {
        logMsg("    is unknown device");
        return;
    }
    logMsg("%s", rule->logLine);
    rv::IHwDev* dev = nullptr;
    Made made = makeDevice(*rule, serial, deviceID, &dev);
    if (made == Made::NoClass)
        logMsg("%s", LOG_NO_CLASS);
    else if (made == Made::Ok && dev)
        addDevice(deviceID, dev);
}

void HwLib::createMultiQuorlen(const std::vector<std::string>& serials, const std::vector<std::string>& deviceIDs)
{
    rv::IHwDev* dev = nullptr;
    Made made = makeMultiDevice(serials, deviceIDs, &dev);
    // The joint device is indexed under the first of its IDs only, which is the one listAndCreate
    // looks up for the added event.
    if (made == Made::NoClass)
        logMsg("%s", LOG_NO_CLASS);
    else if (made == Made::Ok && dev)
        addDevice(deviceIDs.front(), dev);
}

void HwLib::addDevice(const std::string& deviceID, rv::IHwDev* device)
{
    mIndex[deviceID] = device;
    mDevices.push_back(device);
}

// Reduces the initialisation status to Made: 0 is Ok, any other value is Failed. As a template it
// passes the device on with its concrete type.
template <class D>
HwLib::Made HwLib::initOrDrop(D* device, rv::IHwDev** out)
{
    return initOrDelete(device, out) == 0 ? Made::Ok : Made::Failed;
}

HwLib::Made HwLib::makeDevice(const ModelRule& rule, const std::string& serial, const std::string& deviceID,
                              rv::IHwDev** device)
{
    *device = nullptr;
    // Three models share Tpx3Dev and are told apart by the rule's extra value: 1 for QuorlenTpx3,
    // 0 for QuorDAQ, 2 for QuorDAQNew. Besides Tpx3Dev only Tpx2Dev receives it.
    switch (rule.model) {
    case Model::BqxMpx3:
        return initOrDrop(new BqxMpx3Dev(serial, deviceID, logsDir(), settingsPath(), mHost), device);
    case Model::QuorlenTpx3:
    case Model::QuorDAQ:
    case Model::QuorDAQNew:
        return initOrDrop(new Tpx3Dev(serial, deviceID, logsDir(), settingsPath(), mHost, rule.extra), device);
    case Model::Mpx3:
        return initOrDrop(new Mpx3Dev(serial, deviceID, logsDir(), settingsPath(), mHost), device);
    case Model::Tpx2:
        return initOrDrop(new Tpx2Dev(serial, deviceID, logsDir(), settingsPath(), mHost, rule.extra), device);
    case Model::Quorlen:
        return initOrDrop(new Mpx2Dev(serial, deviceID, logsDir(), settingsPath(), mHost), device);
    case Model::QuorQuad:
        return initOrDrop(new Tpx3DevQuad(serial, deviceID, logsDir(), settingsPath(), mHost), device);
    case Model::Bqx7:
        return initOrDrop(new Bqx7Dev(serial, deviceID, logsDir(), settingsPath(), mHost), device);
    // A model added to the table without a case here ends up as NoClass, which the caller logs as
    // not supported.
    default:
        return Made::NoClass;
    }
}

HwLib::Made HwLib::makeMultiDevice(const std::vector<std::string>& serials,
                                   const std::vector<std::string>& deviceIDs, rv::IHwDev** device)
{
    *device = nullptr;
    return initOrDrop(new Mpx2MDev(serials, deviceIDs, logsDir(), settingsPath(), mHost), device);
}

} // namespace HwKyz
