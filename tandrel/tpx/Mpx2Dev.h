// Mpx2Dev: a Tandrel camera with Timepix (or Medipix2) chips behind an FTDI
// chip and a microcontroller (command layer Mpx2CmdMgr): start-up (firmware,
// system frequency, chip count and IDs, clock), chip configuration (DACs,
// matrix, bias, clock), ADC readings, recovery of a camera that stopped
// answering, and frame series taken frame by frame, in bursts (exposures
// below 0.1 s) or, from firmware 2 on, with one multi-frame command.
//
// Locking, always in this order: the acquisition lock (held by a burst or
// multi-frame series for its whole run and by startAcquisition), the device
// lock (mDevLock, every command sequence), the static matrix-transfer lock
// (when "InterDevSync" is on), the command manager's lock. The lock of the
// multi-frame frames pending (mPendingLock) comes after the device lock;
// readMatrix and stopAcquisition take it alone.
#ifndef TANDREL_MPX2DEV_H
#define TANDREL_MPX2DEV_H

#include "runtime/AtomicPtr.h"
#include "tpx/ITandrelMpx2Dev.h"
#include "tpx/Mpx2CmdMgr.h"

#include "devices/AMpx2Dev.h"
#include "devices/HwMultiEventDispatcher.h"
#include "runtime/DoubleBuffer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class FtdiDev;

namespace HwTandrel {

extern const char* const MPX2DEV_LIB_VERSION;
extern const char* const MPX2DEV_FIRMWARE;

class Mpx2Dev : public AMpx2Dev, public ITandrelMpx2Dev {
public:
    static constexpr size_t CHIP_STREAM_BYTES = 114721;
    static constexpr size_t FRAME_SPARE_BYTES = 4;
    static constexpr double FAST_MODE_LIMIT = 0.1;
    static constexpr double LONG_EXPOSURE = 44.0;
    static constexpr u8 ADC_CHANNELS = 19;
    // Multi-frame frames the device holds while the host holds both frame
    // buffers.
    static constexpr size_t PENDING_FRAMES = 8;

    Mpx2Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath, std::string biasType);
    ~Mpx2Dev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 --------------------------------
    int initDevice() override;
    int closeDevice() override;
    bool isConnected() const override;
    void setEventFunc(rv::HwEventFunc func, void* user) override;
    rv::IObject* privateInterface() override { return static_cast<ITandrelMpx2Dev*>(this); }
    int sendRawData(u8* data, size_t len, size_t, size_t, size_t) override;
    int receiveRawData(u8* data, size_t len, size_t sel, size_t, size_t) override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double time) override;
    int stopAcquisition() override;
    int analogValue(u32 index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* voltage, double* current) const override;
    u32 adcCount() const override { return 16; }
    double adcValue(u32 index) const override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac,
                    u32 word) override;
    int readMatrix(u16* out, size_t count, bool convert) override;
    int writeMatrix(const u16* matrix, size_t count, bool convert) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32 count, double period, double charge) override;
    int setTimepixClock(double* clock) override;
    void acqFunc() override;
    void loadSettings(const char* path) override;

    // --- rv::IObject / ITandrelMpx2Dev ------------------------------------------
    u32 getObjectID() const override { return OBJECT_ID; }
    const char* getObjectName() const override { return "TandrelMpx2DevPrivateInterface"; }
    int sendCmdAndWaitForResp(char cmd, char* data, unsigned len, char* out, unsigned outLen,
                              double timeout) override;

    // --- own ------------------------------------------------------------------
    virtual int getSysFrequency();
    virtual int getADC(u8 channel, double* value);
    virtual int test();
    virtual int readChipCount();
    virtual int readFSR();
    virtual int getFirmwareVersion(std::string& out);
    virtual void burstAcqFunc();
    virtual void multiFrameAcq();
    virtual int doSingleNormalAcq();
    virtual int recoverDevice();
    virtual int closeShutter();

    int getChipCount() const { return static_cast<int>(mChipCount); }
    std::string getChipID() const { return mChipIDs.empty() ? std::string("Unknown") : mChipIDs[0]; }
    int checkFirmwareVersion();
    int readTemperature();
    std::string getDevSerNum() const;

    const std::string& firmware() const { return mFirmware; }
    double firmwareNumber() const { return mFirmwareNumber; }
    double sysFrequency() const { return mSysFreq; }
    double timepixClock() const { return mClock; }
    double temperature() const { return mTemperature; }
    bool acquiring() const { return mRun.acquiring(); }
    bool multiFrameFirmware() const { return mMultiFrameFw; }
    const std::string& biasType() const { return mBiasType; }
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }
    std::string debugLogPath() const;
    // Replaces the clock of the waits for a measurement-finished message.
    void setClock(std::function<double()> clock);

    static ThreadSyncObject mInterDevSyncObj;

private:
    // The counters erased, with no refusal beside a run: the start that has
    // claimed the series clears them before it begins.
    int clearMatrix();
    int initBoard(); // initDevice's own part: opens the board
    // Holds the matrix-transfer lock of all devices when this one shares it.
    class InterDevLock {
    public:
        explicit InterDevLock(bool on) : mOn(on)
        {
            if (mOn)
                mInterDevSyncObj.lock();
        }
        ~InterDevLock()
        {
            if (mOn)
                mInterDevSyncObj.unlock();
        }
        InterDevLock(const InterDevLock&) = delete;
        InterDevLock& operator=(const InterDevLock&) = delete;

    private:
        bool mOn;
    };

    // Connected with chips. Read without the device lock (the command
    // manager may go meanwhile: the locked sections check it).
    bool ready() const { return mConnected && !mNoChip; }
    bool multiRunning() const { return mRun.acquiring() && mFastMode && mMultiFrameFw; }
    void logFunction(const char* title) const;
    double biasMax() const;
    void createParameters();
    static int onParam(rv::IParam* param, bool isRead, long user);
    int cmd(char code, const char* data, unsigned len, char* out, unsigned outLen, double timeout);
    // The command manager's last error ("device closed" without one).
    std::string cmdError() const;
    int readMatrixStream(u8* buffer, double timeout);
    // One frame of a burst (command 9) / of the multi-frame stream into a
    // frame buffer.
    int readMatrixBurst(u8* buffer);
    int readMatrixMultiAcq(u8* buffer);
    void finishFastSeries(bool failed);
    // The series' end, also after a failure: the frame events still queued
    // first, then idle, event 4 when it failed, and the end event.
    void endSeries(bool failed);
    // Closes the transport and releases the command manager (no wait for
    // the acquisition thread).
    void closeTransport();
    void setAcqEvent(u32 event, long arg, bool queued);
    // The multi-frame dispatcher's callback: the host's, until the close.
    static void deliverEvent(unsigned event, long arg, void* device);
    // The camera streams the frames of a multi-frame series on the link
    // without pause: a command's answer would land amid a frame, so host
    // calls to it are refused while mStreaming (refuseWhileBusy, asked with
    // the device lock held, which the series holds while it starts and ends
    // the stream).
    // Stops the camera's multi-frame stream, if one runs, and reads away
    // what is on the way (device lock held); the send's code, after a
    // message, when the camera does not take the stop.
    int abortMultiStream();
    // A stopped series closes its shutter: false, after a message, when the
    // camera does not answer the close or fails it otherwise. A close the
    // camera does not take is left to the run's end, which fails the series
    // with it.
    bool closeShutterAfterStop();
    // the camera took none of the link's last write (its send timed out)
    bool writesRefused() const;
    // The frame buffer to fill next (null when both are full), and the mark
    // that it is filled.
    u8* freeFrameBuffer();
    void frameWritten();
    // A frame of the device's own (from the spare ones when there are;
    // mPendingLock held).
    std::vector<u8> spareFrame();
    // Passes pending multi-frame frames, oldest first, into the free frame
    // buffers and announces them (mPendingLock held; none after a stop).
    void passFreeFrames();
    // Passes them all, waiting for the host when `wait` (false: stopped
    // meanwhile).
    bool passPendingFrames(bool wait);
    // With PENDING_FRAMES pending, waits until the host has taken one (or
    // the series is stopped).
    void waitForPendingRoom();
    void matrixStreamOut(const u16* words, size_t count, std::vector<char>& out) const;

    HwMultiEventDispatcher mMultiDispatcher;
    FtdiDev* mDev = nullptr;
    AtomicPtr<Mpx2CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    DoubleBuffer<u8> mFrames{0, false};
    // multi-frame frames received while the host held both frame buffers,
    // oldest first, with their index; and storage for more
    std::deque<std::pair<u32, std::vector<u8>>> mPending;
    std::vector<std::vector<u8>> mSpare;
    std::mutex mPendingLock; // the two above; taken after the device lock
    std::condition_variable mPendingTaken; // a pending frame passed to the host
    std::function<double()> mClockFn;
    std::string mBiasType;
    std::string mFirmware;
    double mFirmwareNumber = 1.2;
    double mSysFreq = 72.0;
    double mClock = 10.0;
    double mTemperature = 0.0;
    std::atomic<double> mBiasSense{0.0}; // the last bias sensed (any host thread)
    bool mFastMode = false;
    bool mMultiFrameFw = false;
    bool mInterDevSync = false;
    std::atomic<bool> mStreaming{false};     // a multi-frame stream is on the link (device lock)
    std::atomic<int> mFramesReady{0}; // frames in the frame buffers the host has not read
    // a frame read during a series failed and the camera could not be
    // recovered: the series ends with event 4
    std::atomic<bool> mReadFailed{false};
};

} // namespace HwTandrel

#endif // TANDREL_MPX2DEV_H
