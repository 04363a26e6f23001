// The Dromlet program's entry: getMpx2Interface and its table of 29 functions
// over the library's Medipix2/Timepix devices, addressed by index.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/DummyTarvo.h"
#include "dromlet/HwDevInfo.h"
#include "dromlet/Mpx2Interface.h"
#include "rv/IHwLib.h"

extern "C" rv::IHwLib* rvGetHwLib();

namespace HwOvarin {

DummyTarvo dummyTarvo;

namespace {

std::vector<rv::IHwDevMpx2*> mDevs;
std::vector<HwDevInfo*> mHwDevInfos;
// Adapters let go of (a closed device, a new discovery). Kept until the
// library is unloaded, not deleted: the program may let go of one from its
// own frame callback, with that callback still running in the adapter and
// the program's start still waiting in it on another thread.
std::vector<std::unique_ptr<HwDevInfo>> mRetired;
std::mutex mRetiredLock; // a callback's close beside the program's own calls

void retire(HwDevInfo* a)
{
    std::lock_guard<std::mutex> lk(mRetiredLock);
    mRetired.emplace_back(a);
}

// The adapter at the index, or null when there is none (never found, closed,
// or outside the list).
HwDevInfo* adapter(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= mHwDevInfos.size())
        return nullptr;
    return mHwDevInfos[static_cast<size_t>(index)];
}

// The adapter for a call that must not meet a running acquisition: a running
// one is aborted first.
HwDevInfo* checked(int index)
{
    HwDevInfo* a = adapter(index);
    if (a && a->running())
        a->abortAcquisition();
    return a;
}

// Ends an adapter: no more device events reach it, then it goes.
void dropAdapter(size_t i)
{
    HwDevInfo* a = mHwDevInfos[i];
    if (!a)
        return;
    if (a->running())
        a->abortAcquisition();
    a->detach();
    mHwDevInfos[i] = nullptr;
    mDevs[i] = nullptr;
    retire(a);
}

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
    for (rv::IHwDev* d : lib->devices())
        if (d && d->deviceType() == rv::DEVTYPE_MPX2)
            found.push_back(static_cast<rv::IHwDevMpx2*>(d));
    if (static_cast<size_t>(*count) < found.size()) {
        *count = static_cast<int>(found.size());
        return -1;
    }
    for (size_t i = 0; i < mHwDevInfos.size(); i++)
        dropAdapter(i);
    mDevs.clear();
    mHwDevInfos.clear();
    for (size_t i = 0; i < found.size(); i++) {
        indices[i] = static_cast<int>(i);
        mDevs.push_back(found[i]);
        mHwDevInfos.push_back(new HwDevInfo(found[i]));
    }
    *count = static_cast<int>(found.size());
    return 0;
}

int hwInit(int index)
{
    HwDevInfo* a = checked(index);
    if (!a)
        return -1;
    a->fillDevInfo();
    return a->device()->isConnected() ? 0 : -1;
}

int hwCloseDevice(int index)
{
    HwDevInfo* a = checked(index);
    if (!a)
        return -1;
    rv::IHwDevMpx2* dev = a->device();
    // The device must not call the adapter once it is gone: its events are
    // cut off before the device closes (and its thread ends), and the adapter
    // is retired last.
    a->detach();
    const int rc = dev->closeDevice();
    const size_t i = static_cast<size_t>(index);
    mHwDevInfos[i] = nullptr;
    mDevs[i] = nullptr;
    retire(a);
    return rc;
}

int hwSetCallback(Mpx2Callback cb)
{
    HwDevInfo::setCallback(cb);
    return 0;
}

int hwSetCallbackData(int index, long data)
{
    HwDevInfo* a = adapter(index);
    if (!a)
        return -1;
    a->setCallbackData(data);
    return 0;
}

int hwGetHwInfoCount()
{
    for (HwDevInfo* a : mHwDevInfos)
        if (a)
            return static_cast<int>(a->itemCount());
    return 0;
}

int hwGetHwInfoFlags(int index, int item, unsigned* flags)
{
    HwDevInfo* a = adapter(index);
    if (!a || !flags || item < 0)
        return -1;
    ItemInfo info{};
    const int rc = a->getHwInfo(static_cast<unsigned>(item), &info, nullptr, true);
    if (rc == 0)
        *flags = info.flags;
    return rc;
}

int hwGetHwInfo(int index, int item, ItemInfo* info, int* size)
{
    HwDevInfo* a = adapter(index);
    if (!a || item < 0)
        return -1;
    return a->getHwInfo(static_cast<unsigned>(item), info, size, false);
}

int hwSetHwInfo(int index, int item, void* data, int size)
{
    HwDevInfo* a = checked(index);
    if (!a || item < 0 || size < 0)
        return -1;
    return a->setHwInfo(static_cast<unsigned>(item), static_cast<const u8*>(data), static_cast<unsigned>(size));
}

int hwGetDevInfo(int index, _DevInfoPix* info)
{
    HwDevInfo* a = adapter(index);
    if (!a || !info)
        return -1;
    std::memcpy(info, &a->devInfoPix(), sizeof(_DevInfoPix));
    return 0;
}

int hwReset(int index)
{
    HwDevInfo* a = checked(index);
    return a ? a->device()->initDevice() : -1;
}

int hwSetMpxDACs(int index, unsigned short* dacs, int count, unsigned char* flagA, unsigned char*, int* value,
                 unsigned mask)
{
    if (!dacs || count < 0)
        return -1;
    HwDevInfo* a = checked(index);
    if (!a)
        return -1;
    return a->device()->setMpx2Dacs(dacs, static_cast<size_t>(count), -1, 0, value ? *value : 0,
                                    flagA && *flagA == 1, mask);
}

int hwGetMpxDacVal(int index, int channel, double* value)
{
    if (!value || channel < 0)
        return -1;
    HwDevInfo* a = checked(index);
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
    HwDevInfo* a = checked(index);
    return a ? a->device()->setPixelCfg(cfg, size) : -1;
}

int hwSetAcqPars(int index, _AcqParams* pars)
{
    HwDevInfo* a = adapter(index);
    if (!a || !pars)
        return -1;
    a->setAcqParams(*pars);
    return 0;
}

int hwStartAcquisition(int index)
{
    HwDevInfo* a = adapter(index);
    return a ? a->startAcquisition() : -1;
}

int hwStopAcquisition(int index)
{
    HwDevInfo* a = adapter(index);
    return a ? a->stopAcquisition() : -1;
}

int hwGetAcqTime(int index, double* time)
{
    HwDevInfo* a = adapter(index);
    if (!a || !time)
        return -1;
    *time = a->device()->lastAcqTime();
    return 0;
}

int hwResetMatrix(int index)
{
    HwDevInfo* a = adapter(index);
    return a ? a->device()->eraseMatrix() : -1;
}

int hwReadMatrix(int index, short* data, unsigned size)
{
    HwDevInfo* a = adapter(index);
    if (!a || !data)
        return -1;
    return a->readMatrix(reinterpret_cast<u16*>(data), size, true);
}

int hwWriteMatrix(int index, short* data, unsigned size)
{
    if (!data)
        return -1;
    HwDevInfo* a = checked(index);
    return a ? a->device()->writeMatrix(reinterpret_cast<const u16*>(data), size, true) : -1;
}

int hwTestPulses(int, double, double, unsigned)
{
    return -1;
}

int hwIsBusy(int index, int* busy)
{
    HwDevInfo* a = adapter(index);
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
    HwDevInfo* a = adapter(index);
    if (!a)
        return "";
    const char* e = a->device()->lastError();
    return e ? e : "";
}

int hwGetChipIDs(int index, char* buffer, unsigned* size)
{
    if (!size)
        return -1;
    HwDevInfo* a = checked(index);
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

Mpx2Funcs mpx2HwFuncs = {
    hwFindDevices,    hwInit,         hwCloseDevice,      hwSetCallback,     hwSetCallbackData,
    hwGetHwInfoCount, hwGetHwInfoFlags, hwGetHwInfo,      hwSetHwInfo,       hwGetDevInfo,
    hwReset,          hwSetMpxDACs,   hwGetMpxDacVal,     hwSetExtDacVal,    hwSetPixelsCfg,
    hwSetAcqPars,     hwStartAcquisition, hwStopAcquisition, hwGetAcqTime,   hwResetMatrix,
    hwReadMatrix,     hwWriteMatrix,  hwTestPulses,       hwIsBusy,          hwGetLastGeneralError,
    hwGetLastDevError, hwGetChipIDs,  hwLoadCfgData,      hwSaveCfgData,
};

} // namespace HwOvarin

extern "C" __attribute__((visibility("default"))) Mpx2Funcs* getMpx2Interface()
{
    return &HwOvarin::mpx2HwFuncs;
}
