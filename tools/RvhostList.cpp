/*
 * Prints what a device reports about itself and works out the order in which devices are listed.
 * The order is built from the board specs and the device names as indexes into the library's
 * vector, so a device keeps its number wherever it is printed. The serials found on the way are
 * returned beside the order and can be given to the printing, which shows them next to the number
 * the device reports. The listing goes to stdout and the refusal of a device index to stderr;
 * nothing is remembered between calls.
 */
#include "RvhostList.h"

#include "RvhostConfig.h"
#include "RvhostSim.h"

#include "HostParams.h"
#include "rv/IParam.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns a string for every code, "other" for an unknown one, so the result can go straight to a
// %s.
const char* typeName(u32 type)
{
    switch (type) {
    case rv::DEVTYPE_MPX2:
        return "Medipix2/Timepix";
    case rv::DEVTYPE_MPX3:
        return "Medipix3";
    case rv::DEVTYPE_TPX3:
        return "Timepix3";
    case rv::DEVTYPE_TPX2:
        return "Timepix2";
    default:
        return "other";
    }
}

// Finer than the device type: DEVTYPE_MPX2 covers Medipix2 and Timepix boards alike, and the chip
// type tells them apart.
const char* chipTypeName(u32 type)
{
    switch (type) {
    case 1: // the older USB interface's Medipix2
        return "Medipix2";
    case rv::CHIPTYPE_TPX:
        return "Timepix";
    case rv::CHIPTYPE_MPX3:
        return "Medipix3";
    case rv::CHIPTYPE_TPX3:
        return "Timepix3";
    case rv::CHIPTYPE_TPX2:
        return "Timepix2";
    default:
        return "other";
    }
}

// Chip layout of a chip device, then (with --params) the parameters.
void printLayoutAndParams(rv::IHwDev* dev, bool showParams)
{
    u32 type = dev->deviceType();
    // The static_cast below has no run-time check. It relies on every type code in this range
    // belonging to an IHwDevMpx, so a new code placed between the two limits must keep to that.
    if (type >= rv::DEVTYPE_MPX2 && type <= rv::DEVTYPE_TPX2) {
        auto* mpx = static_cast<rv::IHwDevMpx*>(dev);
        size_t chips = mpx->chipIDs().size();
        u32 w = 0, h = 0;
        // One entry more than there are chips, so that data() points at real storage even when the
        // device reports none.
        std::vector<u32> order(chips + 1), angles(chips + 1);
        int rc = mpx->chipsLayout(&w, &h, order.data(), angles.data());
        if (rc == 0)
            std::printf("   layout    : %u x %u\n", w, h);
        else if (rc == rv::ERR_NOT_SUPPORTED)
            std::printf("   layout    : not told by the device (%d)\n", rc);
        else
            std::printf("   layout    : cannot be read (%d): %s\n", rc, dev->lastError() ? dev->lastError() : "");
    }
    rv::IParamMgr* pm = showParams ? dev->parameters() : nullptr;
    if (!pm)
        return;
    rv::PtrList<rv::IParam*> list;
    pm->paramList(&list);
    std::printf("   parameters:\n");
    for (u32 i = 0; i < list.size(); i++)
        if (rv::IParam* p = list.get(i))
            std::printf("     %-24s = %s\n", p->name(), hostRead(p).c_str());
}

} // namespace

std::vector<size_t> rvhostListingOrder(const std::vector<rv::IHwDev*>& devices, const std::vector<std::string>& specs,
                                       std::vector<std::string>& serials)
{
    std::vector<size_t> order;
    // Marks the devices already placed. Two specs with the same serial therefore take two
    // different devices, if there are two, in the library's order.
    std::vector<bool> listed(devices.size(), false);
    serials.assign(devices.size(), std::string());
    for (const std::string& spec : specs) {
        // KIND:SERIAL[:FIELD=VALUE]
        const size_t colon = spec.find(':');
        if (colon == std::string::npos)
            continue;
        // For "tpx3:T1:deviceid=X" the colons stand at 4 and 7, so 7 - 4 - 1 = 2 characters are
        // taken, "T1". Without a second colon find gives npos, and substr cuts the huge count down
        // to the rest of the text.
        const std::string serial = spec.substr(colon + 1, spec.find(':', colon + 1) - colon - 1);
        // a board of a kind whose boards make one device together: that
        // device, at the place of the first of them
        const std::string joint = rvhostSimJointDevice(spec);
        // The whole name must match here. A second board of the same joint device finds it already
        // listed and adds nothing, and the entry in serials stays empty, as no single serial
        // stands for the device.
        if (!joint.empty()) {
            for (size_t i = 0; i < devices.size(); i++) {
                const char* name = devices[i] ? devices[i]->deviceName() : nullptr;
                if (!listed[i] && name && joint == name) {
                    listed[i] = true;
                    order.push_back(i);
                    break;
                }
            }
            continue;
        }
        // An empty serial must not get into the search: it would match the empty word between two
        // separators that follow each other, as in "A: B".
        for (size_t i = 0; i < devices.size() && !serial.empty(); i++) {
            const char* name = devices[i] ? devices[i]->deviceName() : nullptr;
            if (listed[i] || !name)
                continue;
            // the words of the name, between blanks and colons
            const std::string text = name;
            bool found = false;
            // Whole words are compared, so serial "T1" matches in "Board T1:0" but not in "Board
            // T10". The last word sets end to the size of the text, and from then passes it and
            // ends the loop.
            for (size_t from = 0; from <= text.size() && !found;) {
                size_t end = text.find_first_of(" :", from);
                if (end == std::string::npos)
                    end = text.size();
                found = text.compare(from, end - from, serial) == 0 && end - from == serial.size();
                from = end + 1;
            }
            if (found) {
                listed[i] = true;
                serials[i] = serial;
                order.push_back(i);
                break;
            }
        }
    }
    // Whatever no spec claimed follows, null entries included, so each index is in the result
    // exactly once.
    for (size_t i = 0; i < devices.size(); i++)
        if (!listed[i])
            order.push_back(i);
    return order;
}

void rvhostPrintDevice(size_t index, rv::IHwDev* dev, bool showParams, const std::string& serial)
{
    const char* name = dev->deviceName();
    std::printf("#%zu %s\n", index, name ? name : "(no name)");
    rv::_DevInfo info;
    // Cleared first, so that a field the device does not fill reads as 0 or null instead of what
    // was on the stack.
    std::memset(&info, 0, sizeof(info));
    if (dev->devInfo(&info) == 0) {
        std::printf("   interface : %s\n", info.ifaceName ? info.ifaceName : "");
        // Compared as text: a serial "007" differs from the number 7, and both are shown.
        if (!serial.empty() && serial != std::to_string(info.serialNumber))
            std::printf("   serial    : %s (the device's serial number: %u)\n", serial.c_str(), info.serialNumber);
        else
            std::printf("   serial    : %u\n", info.serialNumber);
        std::printf("   kind      : %u (the host's code of the board kind)\n", info.devKind);
    }
    u32 type = dev->deviceType();
    std::printf("   type      : %u (%s)\n", type, typeName(type));
    if (type >= rv::DEVTYPE_MPX2 && type <= rv::DEVTYPE_TPX2) {
        // every chip device offers the chip extension of the device interface
        auto* mpx = static_cast<rv::IHwDevMpx*>(dev);
        std::vector<std::string> chips = mpx->chipIDs();
        std::string list;
        for (const std::string& c : chips)
            list += (list.empty() ? "" : ", ") + c;
        std::printf("   chip IDs  : %s\n", chips.empty() ? "(none)" : list.c_str());
        rv::_DevMpxInfo mpxInfo{};
        if (mpx->devMpxInfo(&mpxInfo) == 0) {
            std::printf("   chip type : %u (%s)\n", mpxInfo.chipType, chipTypeName(mpxInfo.chipType));
            std::printf("   bias      : %g .. %g V\n", mpxInfo.biasMin, mpxInfo.biasMax);
        }
        std::printf("   config    : %s\n", rvhostStoredConfig(dev));
        if (rv::IParamMgr* pm = dev->inDeviceConfigParameters())
            for (rv::IParam* p : pm->params())
                if (p)
                    std::printf("   flash     : %s = %s\n", p->name(), paramText(p).c_str());
    }
    std::printf("   connected : %s\n", dev->isConnected() ? "yes" : "no");
    const char* status = dev->deviceStatusText();
    std::printf("   status    : %d %s\n", dev->deviceStatus(), status ? status : "");
    printLayoutAndParams(dev, showParams);
}

void rvhostLibEvent(u32 event, long arg, void*)
{
    // The device pointer travels in the long, which must therefore be as wide as a pointer, as it
    // is on 64-bit Linux.
    auto* dev = reinterpret_cast<rv::IHwDev*>(arg);
    const char* name = dev ? dev->deviceName() : nullptr;
    std::printf("library event %u: device %s %s\n", event, name ? name : "?",
                event == 1 ? "added" : event == 2 ? "removed" : "");
}

rv::IHwDev* rvhostChosenDevice(const std::vector<rv::IHwDev*>& devices, size_t index)
{
    // An index within range whose entry is null is refused with the same message as one beyond the
    // end.
    if (index < devices.size() && devices[index])
        return devices[index];
    std::fprintf(stderr, "rvhost: device number %zu out of range: the plug-in offers %zu device(s)\n", index,
                 devices.size());
    return nullptr;
}
