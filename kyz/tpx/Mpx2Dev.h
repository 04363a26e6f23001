// Mpx2Dev: one Timepix chain board ("Quorlen KL4") on the FrontPanel link:
// start-up (firmware image, chip count and IDs, clock, bias range), chip
// configuration (DACs, matrix, bias, clock, polarity), ADC readings, the
// recovery of a board that stopped answering, and the acquisition in its
// three readouts: normal frames, bursts into the host's multi-frame and
// sparse frames into a TpxPixels object.
//
// Locking: every sequence of command-manager calls, on any thread, runs
// under the device lock (mDevLock). The acquisition worker takes the lock
// per step (one register set-up, one poll, one transfer), so that host calls
// and stopAcquisition never wait behind a whole series. The recovery
// replaces the transport and the command manager under the lock; every
// board access first checks that they exist.
#ifndef KYZ_MPX2DEV_H
#define KYZ_MPX2DEV_H

#include "runtime/AtomicPtr.h"
#include "FPDev.h"
#include "IBFlashKyz.h"
#include "tpx/Mpx2CmdMgr.h"

#include "data/TpxPixels.h"
#include "devices/AMpx2Dev.h"
#include "devices/HwMultiEventDispatcher.h"
#include "devices/IBBiasParams.h"
#include "runtime/Buffer.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace HwKyz {

extern const char* const MPX2DEV_LIB_VERSION;

// Finds the frames of a sparse stream: each frame's 4-byte pixel entries lie
// between a start marker (55 01 02 xx xx xx xx AA; a start with another third
// byte is still found) and an end marker (55 BB xx xx xx xx xx AA). On entry
// *length is the byte count and *count the capacity of records; on return
// *length is the end of the last complete frame and *count the frames found.
// 0, or 1 when the records ran out (those found are kept).
int findSparseFrames(const u8* data, size_t* length, TpxPixelFrameInfo* records, size_t* count, double acqTime,
                     double now);

class Mpx2Dev : public AMpx2Dev {
public:
    static constexpr size_t STREAM_BUFFER_BYTES = 52428800;
    static constexpr double SPARSE_TIMEOUT = 2.0;
    // Storage of a burst before its first frame; it grows as frames come.
    static constexpr u64 BURST_FIRST_BYTES = u64(128) << 20;

    // The frames of a burst of `count` in batches of `batch`: whole batches,
    // one more when the count is one already; none without a batch size.
    static u64 burstFrames(u32 count, i32 batch);
    // Of those, the frames stored before the series starts (whole batches).
    static u64 burstFirstFrames(u64 frames, i32 batch);

    Mpx2Dev(std::string serial, std::string deviceID, std::string logDir, std::string iniPath, ITarvo* host);
    ~Mpx2Dev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 --------------------------------
    int initDevice() override;
    int closeDevice() override;
    void setEventFunc(rv::HwEventFunc func, void* user) override;
    rv::IData* lastData() override;
    rv::IObject* privateInterface() override { return nullptr; }
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double seconds) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    int analogValue(u32 index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    int setPolarity(int chip, bool positive) override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac,
                    u32 word) override;
    int readMatrix(u16* values, size_t count, bool flag) override;
    int writeMatrix(const u16* values, size_t count, bool convert) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32, double, double) override;
    int setTimepixClock(double* mhz) override;
    void acqFunc() override;
    void loadSettings(const char* path) override;

    // --- own --------------------------------------------------------------------
    virtual int getADC(u8 channel, u16* value) const;

    int getChipCount();
    int readChipInfo();
    int setDACs(const u16* dacs, size_t count, char* readBack, int chip, int code, int mode, u32 value);
    int recoverDevice();
    // findSparseFrames with this device's last acquisition time.
    int findFrames(u8* data, size_t* length, TpxPixelFrameInfo* records, size_t* count);

    u32 chipCount() const { return mChipCount; }
    bool noChip() const { return mNoChip.load(); }
    const std::string& firmware() const { return mFirmware; }
    const std::string& firmwarePath() const { return mFirmwarePath; }
    std::string debugLogPath() const { return mLogPath; }
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }
    bool acquiring() const { return mRun.acquiring(); }
    const IBBiasParams& biasParams() const { return mBiasParams; }

private:
    class Flash;
    void functionLine(const char* name) const;
    // initDevice's work (one caller at a time)
    int initBoard();
    void readFlashParameters();
    void resetPower();
    void createParameters();
    static int onParamChange(rv::IParam* param, bool isRead, long user);
    template <typename T>
    T paramValue(const char* name, T fallback) const;
    // Closes the transport and deletes the command manager (device lock held).
    void dropBoard();
    void prepareTrigger();
    // The pre-shutter clocks of the series, from the parameters at its start
    // (takeAcqClocks), written to the board (setAcqClocks, device lock held).
    void takeAcqClocks();
    void setAcqClocks();
    // Reads the chip's counters from the board, which empties them, into
    // values when given (count of them at most): 0, or 1 with the cause in
    // *failure. Takes the device lock.
    int readCounters(u16* values, size_t count, bool flag, std::string* failure);
    // The run body's first step: the clocks of the series written, the
    // counters emptied.
    void prepareSeries();
    bool fastRunning() const { return mRun.acquiring() && (mBurstRunning || mSparseRunning); }
    bool ready() const { return mConnected && mCmdMgr; }

    enum class Readout { Normal, Burst, Sparse };
    // The readout a series of `count` frames of `seconds` takes with the
    // current mode and parameters.
    Readout readoutFor(u32 count, double seconds) const;
    Readout mRunReadout = Readout::Normal; // the running series' (set as it starts)
    void normalReadout();
    void burstReadout();
    void sparseReadout();
    // Reads the ACQ state until its low byte is above wantAbove (or is 12):
    // true when reached; false on a stop (ACQ STOP written), a trigger
    // time-out, or a board that did not answer (*failure: the cause).
    bool pollState(unsigned wantAbove, bool exact12, std::string* failure);
    void setupSeries(u32 parStg, u32 frames, u64 ticks);
    // An event of the burst and sparse readouts: frames through the
    // multi-dispatcher, the end events through the run.
    void raiseMulti(unsigned event, long arg, bool async);
    // A multi-frame series' failure and end, in order with its frames: the
    // frames queued before it delivered, idle, text as the last error (none
    // when empty), event 4 with arg; then tidy (the board's clean-up) and the
    // end event: 6 when stopped or a stop was asked, else 2.
    void failMulti(int code, const std::string& text, long arg, bool stopped, const std::function<void()>& tidy);
    // The multi-dispatcher's callback: the host's, until the device is closed.
    static void multiEvent(u32 event, long arg, void* device);
    // Gets and sizes the burst object: 1 ready, 0 no object or no storage,
    // -1 stopped while the host was still sizing it (joinStorageHelper
    // waits for that call to return).
    int prepareBurstStorage(u64 needed);
    // Sizes a host object to `bytes` on a helper thread; answers as above.
    int sizeBurstStorage(rv::IHostMultiFrame* multi, u64 bytes);
    // Replaces the burst object by a larger one holding its `stored` frames;
    // answers as above.
    int growBurstStorage(u64 stored, u64 needed);
    void joinStorageHelper();

    HwMultiEventDispatcher mMultiDispatcher;
    FPDev* mDev = nullptr;
    AtomicPtr<Mpx2CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    Flash* mFlash = nullptr;
    TpxPixels* mPixels = nullptr;
    rv::IHostMultiFrame* mMulti = nullptr;
    IBBiasParams mBiasParams;
    std::string mFirmwarePath = "kyztpx.rbf";
    std::string mFirmware;
    std::string mFpSerial;
    std::string mLogPath;
    Buffer<u8> mFrameBuffer;
    Buffer<u8> mStream;       // sparse stream, kept while the sparse mode is on
    Buffer<u8> mRecordStore;  // storage of its frame records, likewise
    mutable std::atomic<double> mSenseVolts{0.0}; // the last sensed values: two callers may sense at once
    mutable std::atomic<double> mSenseAmps{0.0};
    std::atomic<bool> mWorker{false};
    std::atomic<bool> mInitRunning{false};   // a series runs: a new start is refused
    std::atomic<bool> mSparseRunning{false};
    std::atomic<bool> mBurstRunning{false};
    std::thread mStorageThread; // sizes the burst object (the worker joins it)
    std::atomic<bool> mStorageDone{true};
    std::atomic<bool> mStorageOk{false};
    rv::IHostMultiFrame* mStorageLeft = nullptr; // a larger object the stop left to the host's call
    std::atomic<bool> mSparseMode{false};
    bool mHwTrgStart = false;
    bool mHwTrgStop = false;
    u32 mTrgWord = 0;
    u32 mPreShutterWait = 0;
    u32 mPreShutterClocks = 0;
    bool mShowMessage = true;
};

} // namespace HwKyz

#endif // KYZ_MPX2DEV_H
