// The Dromlet device adapter: the frame handshake and the hardware items.
#include "dromlet/HwDevInfo.h"
#include "runtime/ThreadLocal.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <string>

namespace HwOvarin {

const int sizeofType[13] = {4, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 8};

std::atomic<Mpx2Callback> HwDevInfo::mCb{nullptr};

namespace {
constexpr unsigned STEP_MS = 200;
constexpr int GO_STEPS = 6; // a frame waits up to 1.2 s for Dromlet's next start
constexpr unsigned ABORT_WAIT_MS = 2000;
constexpr int CODE_FRAME = 2;
enum : u32 { EV_FRAME = 1, EV_FINISHED = 2, EV_ERROR = 4, EV_ABORTED = 6 };
// The adapter whose event the calling thread is delivering, if any.
RV_THREAD_LOCAL HwDevInfo* tDelivering = nullptr;
} // namespace

int hwBias(HwDevInfo* info, unsigned, bool read)
{
    if (!read)
        info->device()->setBias(info->bias());
    return 0;
}

int hwTpxClock(HwDevInfo* info, unsigned, bool read)
{
    if (!read)
        info->device()->setTimepixClock(info->tpxClockPtr());
    return 0;
}

HwDevInfo::HwDevInfo(rv::IHwDevMpx2* device) : mDev(device)
{
    fillDevInfo();
    addHwInfoItems();
}

void HwDevInfo::attach(rv::HwEventFunc fn, void* user)
{
    mDev->setEventFunc(fn, user);
}

HwDevInfo::~HwDevInfo() = default;

void HwDevInfo::setCallback(Mpx2Callback cb)
{
    mCb = cb;
}

void HwDevInfo::addHwInfoItems()
{
    mItems.push_back({11, 1, 7, "HV", "Bias voltage [V]", &mBias, &hwBias});
    mItems.push_back({11, 1, 7, "Timepix clock", "Timepix clock (in MHz)", &mTpxClock, &hwTpxClock});
}

void HwDevInfo::fillDevInfo()
{
    mDev->devInfo(&mDevInfo);
    const std::vector<std::string> ids = mDev->chipIDs();
    const u32 chips = static_cast<u32>(ids.size());
    _DevInfoPix& d = mDevInfoPix;
    d.pixelCount = chips * 65536;
    d.width = chips * 256;
    d.chipCount = chips;
    d.value12 = 1;
    d.value16 = 3;
    std::memset(d.chipID, 0, sizeof d.chipID);
    if (!ids.empty())
        std::strncpy(d.chipID, ids[0].c_str(), sizeof d.chipID - 1);
    d.ifaceName = mDevInfo.ifaceName;
    d.value96 = 14;
    d.value100 = 1;
    d.value104 = 1;
    d.value108 = 0;
    d.value112 = 193;
    d.value116 = 1;
    d.value120 = 30.0;
    d.value128 = 0.0;
    d.value136 = 1e-7;
    d.value144 = 1e8;
    d.value152 = 1e-7;
    d.value160 = 65536;
    d.value168 = 1.6;
    d.value176 = 0.000236;
}

bool HwDevInfo::waitOrAbort(Event& ev, int steps)
{
    for (int i = 0; steps < 0 || i < steps; i++) {
        if (ev.wait(STEP_MS))
            return true;
        if (mBrokenOff)
            return false;
    }
    return false;
}

void HwDevInfo::deliver(u32 event, long arg)
{
    HwDevInfo* const outer = tDelivering;
    tDelivering = this;
    hwEventFunc(event, arg);
    tDelivering = outer;
}

void HwDevInfo::hwEventFunc(u32 event, long)
{
    switch (event) {
    case EV_FRAME: {
        if (!waitOrAbort(mGo, GO_STEPS) && !mBrokenOff) {
            // Dromlet did not ask for the next frame in time: end the acquisition
            mEnded.set();
            abortAcquisition();
            return;
        }
        mWaiting = false;
        if (mBrokenOff)
            return;
        mFramesHanded++;
        if (Mpx2Callback cb = mCb)
            cb(mCbData, CODE_FRAME, nullptr);
        mMatrixRead.reset();
        mReady.set();
        waitOrAbort(mMatrixRead, -1);
        break;
    }
    case EV_FINISHED:
        mRunning = false;
        break;
    case EV_ABORTED:
        mReady.set();
        mRunning = false;
        mEnded.set();
        break;
    case EV_ERROR:
        waitOrAbort(mGo, -1);
        // the error is set before the waiting start wakes, or it would report success
        mError = true;
        mRunning = false;
        mReady.set();
        mEnded.set();
        break;
    default:
        break;
    }
}

int HwDevInfo::startAcquisition()
{
    if (mRunning && (mBrokenOff || (mRunFrames > 0 && mFramesHanded >= mRunFrames))) {
        // The acquisition is ending in the device's thread (its last frame
        // handed over, or broken off): this start belongs to a new one.
        // Without waiting, it would meet the old acquisition's end and report
        // a frame that never comes.
        for (unsigned waited = 0; mRunning && waited < ABORT_WAIT_MS; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (mRunning)
            abortAcquisition();
        if (mRunning)
            return -1; // the old acquisition does not end: no new one can begin
    }
    if (!mRunning) {
        mEnded.reset();
        mBrokenOff = false;
        const int rc = mDev->startAcquisition(mAcqPars.frameCount, mAcqPars.time);
        if (rc != 0)
            return rc;
        mFramesHanded = 0;
        mRunFrames = mAcqPars.frameCount;
        mRunning = true;
        mEnded.reset();
    }
    mError = false;
    mReady.reset();
    mWaiting = true;
    mGo.set();
    if (mAcqPars.time < 2.0)
        while (mRunning && !mReady.wait(STEP_MS)) {
        }
    return mError ? -1 : 0;
}

int HwDevInfo::stopAcquisition()
{
    return 0;
}

int HwDevInfo::abortAcquisition()
{
    mBrokenOff = true;
    const int rc = mDev->stopAcquisition();
    // from this adapter's own callback the end cannot come before it returns
    if (tDelivering != this)
        mEnded.wait(ABORT_WAIT_MS);
    return rc;
}

void HwDevInfo::detach()
{
    mDev->setEventFunc(nullptr, nullptr);
    mBrokenOff = true; // a frame handshake still waiting in the device's thread ends
}

int HwDevInfo::readMatrix(u16* data, unsigned size, bool convert)
{
    const int rc = mDev->readMatrix(data, size, convert);
    mMatrixRead.set();
    return rc;
}

int HwDevInfo::getHwInfo(unsigned item, ItemInfo* info, int* size, bool flagsOnly)
{
    if (item >= mItems.size() || !info)
        return -1;
    const _DHwInfoItem& it = mItems[item];
    info->flags = it.flags;
    if (flagsOnly)
        return 0;
    if (!size || *size < 0)
        return -1;
    info->type = it.type;
    info->count = it.count;
    info->name = it.name;
    info->description = it.description;
    const int n = it.count * sizeofType[it.type];
    if (*size < n) {
        if (*size != 0)
            return -1;
        *size = n;
        return -2;
    }
    if (!info->data)
        return -1;
    it.hook(this, item, true);
    std::memcpy(info->data, it.data, static_cast<size_t>(n));
    return 0;
}

int HwDevInfo::setHwInfo(unsigned item, const u8* data, unsigned size)
{
    if (item >= mItems.size() || !data)
        return -1;
    const _DHwInfoItem& it = mItems[item];
    const unsigned n = static_cast<unsigned>(it.count * sizeofType[it.type]);
    if (size != n)
        return -2;
    std::memcpy(it.data, data, n);
    it.hook(this, item, false);
    return 0;
}

} // namespace HwOvarin
