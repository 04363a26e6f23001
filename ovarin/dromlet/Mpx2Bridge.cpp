// The Dromlet program's entry: getMpx2Interface and its table of 29 functions
// over the library's Medipix2/Timepix devices, addressed by index.
#include <cstring>
#include <string>
#include <vector>

#include "devices/DummyTarvo.h"
#include "dromlet/AdapterRegistry.h"
#include "dromlet/Mpx2Interface.h"
#include "rv/IHwLib.h"

extern "C" rv::IHwLib* rvGetHwLib();

namespace HwOvarin {

// Handed to the library by address in hwFindDevices, so it has to outlive that call; at namespace
// scope it does.
DummyTarvo dummyTarvo;

namespace {

AdapterRegistry& adapters()
{
    return AdapterRegistry::instance();
}

// The adapter at the index for this call, or empty when there is none (never
// found, closed, or outside the list).
AdapterRegistry::Use adapter(int index)
{
    return adapters().use(index);
}

// The adapter for a call that must not meet a running acquisition: a running
// one is aborted first.
AdapterRegistry::Use checked(int index)
{
    AdapterRegistry::Use a = adapter(index);
    // abortAcquisition waits up to 2000 ms for the end event, but returns without waiting when the
    // call comes from this adapter's own callback.
    if (a && a->running())
        a->abortAcquisition();
    return a;
}

// On entry *count is the room in indices, on return the number of devices. With room for 1 and 3
// devices found, *count becomes 3 and the result is -1.
int hwFindDevices(int* indices, int* count)
{
    if (!indices || !count || *count < 0)
        return -1;
    rv::IHwLib* lib = rvGetHwLib();
    if (!lib)
        return -1;
    lib->open(&dummyTarvo);
    // Only Medipix2/Timepix devices have the slots the table drives.
    std::vector<rv::IHwDevMpx2*> found;
    // static_cast makes no run-time check, so the type test has to come before it.
    for (rv::IHwDev* d : lib->devices())
        if (d && d->deviceType() == rv::DEVTYPE_MPX2)
            found.push_back(static_cast<rv::IHwDevMpx2*>(d));
    // Checked before the old adapters are taken out, so a call with too little room leaves them
    // working under their indices.
    if (static_cast<size_t>(*count) < found.size()) {
        *count = static_cast<int>(found.size());
        return -1;
    }
    {
        // the old adapters: no more device events reach them, then they go
        std::vector<AdapterRegistry::Use> old = adapters().takeAll();
        for (AdapterRegistry::Use& a : old) {
            // Abort comes before detach: the abort waits for an end that arrives as a device
            // event, and with the events already cut off it would run into its time-out.
            if (a->running())
                a->abortAcquisition();
            a->detach();
        }
    }
    for (size_t i = 0; i < found.size(); i++) {
        indices[i] = static_cast<int>(i);
        // The index handed out is the position in found, so the registry must number the adapters
        // in the order they are added, from 0 after takeAll.
        adapters().add(found[i]);
    }
    *count = static_cast<int>(found.size());
    return 0;
}

int hwInit(int index)
{
    AdapterRegistry::Use a = checked(index);
    if (!a)
        return -1;
    // Reads the chip IDs again, so the record hwGetDevInfo copies is refreshed even when the
    // device then turns out not to be connected.
    a->fillDevInfo();
    return a->device()->isConnected() ? 0 : -1;
}

int hwCloseDevice(int index)
{
    // take removes the adapter from the list at once, so a second close of the same index gets -1.
    AdapterRegistry::Use a = adapters().take(index);
    if (!a)
        return -1;
    if (a->running())
        a->abortAcquisition();
    rv::IHwDevMpx2* dev = a->device();
    // The device must not call the adapter once it is gone: its events are
    // cut off before the device closes (and its thread ends). The adapter is
    // freed once no call or callback is in it (when closed from its own
    // callback, after that callback and the program's start waiting in it).
    a->detach();
    return dev->closeDevice();
}

// One callback serves all adapters, while the data passed to it is set per adapter. It is looked
// up at each frame, so a change applies from the next one; with null the handshake goes on without
// a call.
int hwSetCallback(Mpx2Callback cb)
{
    HwDevInfo::setCallback(cb);
    return 0;
}

int hwSetCallbackData(int index, long data)
{
    AdapterRegistry::Use a = adapter(index);
    if (!a)
        return -1;
    a->setCallbackData(data);
    return 0;
}

int hwGetHwInfoCount()
{
    // The call has no index, so the first adapter answers for all: each constructor adds the same
    // items.
    AdapterRegistry::Use a = adapters().first();
    return a ? static_cast<int>(a->itemCount()) : 0;
}

int hwGetHwInfoFlags(int index, int item, unsigned* flags)
{
    AdapterRegistry::Use a = adapter(index);
    if (!a || !flags || item < 0)
        return -1;
    ItemInfo info{};
    // With flagsOnly set, getHwInfo returns before it looks at the size, which is why null can be
    // passed.
    const int rc = a->getHwInfo(static_cast<unsigned>(item), &info, nullptr, true);
    if (rc == 0)
        *flags = info.flags;
    return rc;
}

// Dromlet can ask for the size first: with *size 0 the bias item (type 11, one value) sets *size
// to 8 and returns -2. A size of 4 gives -1 and stays unchanged. The value goes into the buffer
// info->data already points to.
int hwGetHwInfo(int index, int item, ItemInfo* info, int* size)
{
    AdapterRegistry::Use a = adapter(index);
    if (!a || item < 0)
        return -1;
    return a->getHwInfo(static_cast<unsigned>(item), info, size, false);
}

int hwSetHwInfo(int index, int item, void* data, int size)
{
    AdapterRegistry::Use a = checked(index);
    if (!a || item < 0 || size < 0)
        return -1;
    return a->setHwInfo(static_cast<unsigned>(item), static_cast<const u8*>(data), static_cast<unsigned>(size));
}

int hwGetDevInfo(int index, _DevInfoPix* info)
{
    AdapterRegistry::Use a = adapter(index);
    if (!a || !info)
        return -1;
    // A shallow copy: ifaceName still points to the string held on the device's side.
    std::memcpy(info, &a->devInfoPix(), sizeof(_DevInfoPix));
    return 0;
}

int hwReset(int index)
{
    AdapterRegistry::Use a = checked(index);
    return a ? a->device()->initDevice() : -1;
}

int hwSetMpxDACs(int index, unsigned short* dacs, int count, unsigned char* flagA, unsigned char*, int* value,
                 unsigned mask)
{
    if (!dacs || count < 0)
        return -1;
    AdapterRegistry::Use a = checked(index);
    if (!a)
        return -1;
    // A null value counts as 0, and flagA is true only for exactly 1, so 2 counts as false.
    return a->device()->setMpx2Dacs(dacs, static_cast<size_t>(count), -1, 0, value ? *value : 0,
                                    flagA && *flagA == 1, mask);
}

int hwGetMpxDacVal(int index, int channel, double* value)
{
    // Tested before checked, so a call with bad arguments does not break off a running
    // acquisition.
    if (!value || channel < 0)
        return -1;
    AdapterRegistry::Use a = checked(index);
    return a ? a->device()->analogValue(static_cast<u32>(channel), value) : -1;
}

int hwSetExtDacVal(int index, double)
{
    return checked(index) ? 0 : -1;
}

int hwSetPixelsCfg(int index, unsigned char* cfg, unsigned size)
{
    if (!cfg)
        return -1;
    AdapterRegistry::Use a = checked(index);
    return a ? a->device()->setPixelCfg(cfg, size) : -1;
}

int hwSetAcqPars(int index, _AcqParams* pars)
{
    AdapterRegistry::Use a = adapter(index);
    if (!a || !pars)
        return -1;
    // The parameters are copied. Frame count and time reach the device with the next start that
    // finds no acquisition running.
    a->setAcqParams(*pars);
    return 0;
}

// Called once per frame, so it must not go through checked. For 3 frames the first call starts the
// device and the next two only release the following frame. Below 2 s acquisition time it blocks
// until the frame is ready or the run ends; otherwise it returns at once.
int hwStartAcquisition(int index)
{
    AdapterRegistry::Use a = adapter(index);
    return a ? a->startAcquisition() : -1;
}

int hwStopAcquisition(int index)
{
    AdapterRegistry::Use a = adapter(index);
    return a ? a->stopAcquisition() : -1;
}

int hwGetAcqTime(int index, double* time)
{
    AdapterRegistry::Use a = adapter(index);
    if (!a || !time)
        return -1;
    *time = a->device()->lastAcqTime();
    return 0;
}

int hwResetMatrix(int index)
{
    AdapterRegistry::Use a = adapter(index);
    return a ? a->device()->eraseMatrix() : -1;
}

// Part of the running handshake, so nothing is aborted here. The read also releases the device's
// thread, which holds the frame until then, and does so even when the read fails.
int hwReadMatrix(int index, short* data, unsigned size)
{
    AdapterRegistry::Use a = adapter(index);
    if (!a || !data)
        return -1;
    return a->readMatrix(reinterpret_cast<u16*>(data), size, true);
}

int hwWriteMatrix(int index, short* data, unsigned size)
{
    if (!data)
        return -1;
    AdapterRegistry::Use a = checked(index);
    return a ? a->device()->writeMatrix(reinterpret_cast<const u16*>(data), size, true) : -1;
}

int hwTestPulses(int, double, double, unsigned)
{
    return -1;
}

int hwIsBusy(int index, int* busy)
{
    AdapterRegistry::Use a = adapter(index);
    if (!a || !busy)
        return -1;
    *busy = a->device()->isBusy() ? 1 : 0;
    return 0;
}

const char* hwGetLastGeneralError()
{
    return "";
}

const char* hwGetLastDevError(int index)
{
    AdapterRegistry::Use a = adapter(index);
    if (!a)
        return "";
    const char* e = a->device()->lastError();
    return e ? e : "";
}

// Writes the IDs one after another, each with its terminating zero. Two IDs of 9 characters need
// 20 bytes: a call with *size 0 stores 20 and returns -1, a second one with that room fills the
// buffer.
int hwGetChipIDs(int index, char* buffer, unsigned* size)
{
    if (!size)
        return -1;
    AdapterRegistry::Use a = checked(index);
    if (!a)
        return -1;
    const std::vector<std::string> ids = a->device()->chipIDs();
    unsigned need = 0;
    for (const std::string& id : ids)
        need += static_cast<unsigned>(id.size() + 1);
    if (*size < need || (!buffer && need > 0)) {
        *size = need;
        return -1;
    }
    *size = need;
    for (const std::string& id : ids) {
        std::memcpy(buffer, id.c_str(), id.size() + 1);
        buffer += id.size() + 1;
    }
    return 0;
}

int hwLoadCfgData(int, unsigned char*, unsigned*)
{
    return -1;
}

int hwSaveCfgData(int, unsigned char*, unsigned)
{
    return -1;
}

} // namespace

// Filled by position, so the order must match Mpx2Funcs. Several entries share a signature, such
// as hwInit and hwReset, and swapping those would still compile.
Mpx2Funcs mpx2HwFuncs = {
    hwFindDevices,    hwInit,         hwCloseDevice,      hwSetCallback,     hwSetCallbackData,
    hwGetHwInfoCount, hwGetHwInfoFlags, hwGetHwInfo,      hwSetHwInfo,       hwGetDevInfo,
    hwReset,          hwSetMpxDACs,   hwGetMpxDacVal,     hwSetExtDacVal,    hwSetPixelsCfg,
    hwSetAcqPars,     hwStartAcquisition, hwStopAcquisition, hwGetAcqTime,   hwResetMatrix,
    hwReadMatrix,     hwWriteMatrix,  hwTestPulses,       hwIsBusy,          hwGetLastGeneralError,
    hwGetLastDevError, hwGetChipIDs,  hwLoadCfgData,      hwSaveCfgData,
};

} // namespace HwOvarin

// C linkage keeps the name unmangled and default visibility exports it, so it can be looked up by
// name. The table is static and not the caller's to free.
extern "C" __attribute__((visibility("default"))) Mpx2Funcs* getMpx2Interface()
{
    return &HwOvarin::mpx2HwFuncs;
}
