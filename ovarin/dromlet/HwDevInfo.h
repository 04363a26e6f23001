// HwDevInfo: one Dromlet device, an adapter that turns a Medipix2/Timepix
// device and its events into Dromlet's frame-by-frame handshake and holds the
// records Dromlet reads.
#ifndef OVARIN_HWDEVINFO_H
#define OVARIN_HWDEVINFO_H

#include <atomic>
#include <vector>

#include "dromlet/Mpx2Interface.h"
#include "rv/IHwDevMpx2.h"
#include "runtime/Event.h"

namespace HwOvarin {

class HwDevInfo;

// Byte sizes of Dromlet's value types by type code 0 to 12.
extern const int sizeofType[13];

// One settable hardware value.
struct _DHwInfoItem {
    int type;
    int count;
    u32 flags;
    const char* name;
    const char* description;
    void* data;
    int (*hook)(HwDevInfo* info, unsigned item, bool read);
};

int hwBias(HwDevInfo* info, unsigned item, bool read);
int hwTpxClock(HwDevInfo* info, unsigned item, bool read);

class HwDevInfo {
public:
    explicit HwDevInfo(rv::IHwDevMpx2* device);
    virtual ~HwDevInfo();

    HwDevInfo(const HwDevInfo&) = delete;
    HwDevInfo& operator=(const HwDevInfo&) = delete;

    static void setCallback(Mpx2Callback cb);
    void setCallbackData(long data) { mCbData = data; }
    // Lets the device's events reach fn with user, which hands them to deliver.
    void attach(rv::HwEventFunc fn, void* user);
    // One of the device's events, in the device's thread.
    void deliver(u32 event, long arg);
    void hwEventFunc(u32 event, long arg);

    int startAcquisition();
    int stopAcquisition();
    int abortAcquisition();
    int readMatrix(u16* data, unsigned size, bool convert);
    int getHwInfo(unsigned item, ItemInfo* info, int* size, bool flagsOnly);
    int setHwInfo(unsigned item, const u8* data, unsigned size);
    void fillDevInfo();
    void setAcqParams(const _AcqParams& pars) { mAcqPars = pars; }
    // Stops the device's events reaching this adapter and ends a waiting handshake.
    void detach();

    rv::IHwDevMpx2* device() const { return mDev; }
    const _DevInfoPix& devInfoPix() const { return mDevInfoPix; }
    bool running() const { return mRunning; }
    size_t itemCount() const { return mItems.size(); }
    double bias() const { return mBias; }
    double tpxClock() const { return mTpxClock; }
    double* tpxClockPtr() { return &mTpxClock; }

private:
    void addHwInfoItems();
    // Waits in steps of 200 ms until ev is signalled or the handshake is
    // broken off (mBrokenOff); steps < 0: without limit. True when ev came.
    bool waitOrAbort(Event& ev, int steps);

    static std::atomic<Mpx2Callback> mCb;

    Event mReady, mGo, mMatrixRead, mEnded;
    rv::IHwDevMpx2* mDev;
    _DevInfoPix mDevInfoPix{};
    rv::_DevInfo mDevInfo{};
    _AcqParams mAcqPars{};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mWaiting{false};
    std::atomic<bool> mError{false};
    // The adapter broke the device's series off (abortAcquisition) or let go
    // of the device (detach): its own frame handshake ends. The device's
    // stop is the device's own; this adapter sees it only through its events.
    std::atomic<bool> mBrokenOff{false};
    std::vector<_DHwInfoItem> mItems;
    double mBias = 5.0;
    double mTpxClock = 10.0;
    std::atomic<long> mCbData{0};
    std::atomic<u32> mFramesHanded{0}; // frames of the running acquisition handed to Dromlet
    u32 mRunFrames = 0;                // frames the running acquisition was started with
};

} // namespace HwOvarin

#endif // OVARIN_HWDEVINFO_H
