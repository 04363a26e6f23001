// Mpx2MDev: the multi-camera Timepix device ("Quorlen KV5RJ"): several
// boards with one Timepix chip each, driven by one Module per board and seen
// by the host as one detector with one chip per board. Configuration fans
// out to every module; one module is the trigger master. Acquisitions run
// frame by frame over all modules (normal) or as a series of short frames
// read by every module on its own thread into one multi-frame (fast).
//
// Threads: host calls; the acquisition thread ("kyzacq", the run's), joined
// before the next acquisition and when the device closes; in fast mode one
// reading thread per module and the dispatcher thread of the frame events,
// all counted as the run's own: a close from any of them returns at once and
// the run lets go of the boards when it ends. The device lock guards the
// start and stop of acquisitions and the recovery.
#ifndef KYZ_MPX2MDEV_H
#define KYZ_MPX2MDEV_H

#include "multicam/Module.h"
#include "multicam/ModuleAcqSync.h"
#include "multicam/Mpx2MultiFrame.h"

#include "devices/AMpx2Dev.h"
#include "devices/HwMultiEventDispatcher.h"
#include "runtime/Buffer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HwKyz {

class Mpx2MDev : public AMpx2Dev {
public:
    static constexpr double MIN_ACQ_TIME = 5e-5;
    static constexpr double FAST_TIME_LIMIT = 0.01;
    static constexpr double RECOVER_WAIT_SECONDS = 3.0;
    // The trigger time-out every module is given (setupTriggerSettings).
    static constexpr double TRIGGER_TIMEOUT_SECONDS = 1.0;

    Mpx2MDev(std::vector<std::string> serials, std::vector<std::string> deviceIDs, std::string logDir,
             std::string iniPath, ITarvo* host);
    ~Mpx2MDev() override;

    int initDevice() override;
    int closeDevice() override;
    void setEventFunc(rv::HwEventFunc func, void* user) override;
    rv::IData* lastData() override;
    rv::IObject* privateInterface() override { return nullptr; }
    int resetMedipix() override { return 0; }
    int eraseMatrix() override;
    int startAcquisition(u32 count, double seconds) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override
    {
        if (int rc = refuseUndeclaredMode(mode))
            return rc;
        return AMpx2Dev::setAcqMode(mode);
    }
    int analogValue(u32 index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    int setPolarity(int chip, bool positive) override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac,
                    u32 word) override;
    int readMatrix(u16* data, size_t size, bool flag) override;
    int writeMatrix(const u16* data, size_t size, bool flag) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32, double, double) override;
    int setTimepixClock(double* mhz) override;
    void acqFunc() override;
    void loadSettings(const char* path) override;

    // A module's failure, written to the device log as "Module %d (%s): %s".
    void moduleError(unsigned index, const std::string& serial, const std::string& text);
    // The host's log callback, which the modules' messages go to as well.
    const HostLog& hostLog() const { return mHostLog; }
    // A module's reading thread starts (true) or ends (false) on the calling
    // thread: a close from it (a host log callback) must not wait for the run.
    void moduleThread(bool started);

    size_t moduleCount() const { return mModules.size(); }
    Module* module(size_t i) const { return i < mModules.size() ? mModules[i].get() : nullptr; }
    const std::string& usbSerial() const { return mUsbSerial; }
    const std::string& serialText() const { return mSerial; }
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }
    u32 chipCount() const { return mChipCount; }
    bool noChip() const { return mNoChip.load(); }
    std::string debugLogPath() const { return mLogPath; }
    bool acquiring() const { return mRun.acquiring(); }
    // Waits until the acquisition thread has ended.
    void waitForAcquisition();

private:
    // initDevice's own part: opens the modules
    int initBoard();
    // The modules for a host call: none once the device is closed.
    std::vector<std::shared_ptr<Module>> hostModules() const;
    // Checks a DAC set for every module (`count` values) before any is sent:
    // 0, or the refusal with its text.
    int checkDacs(const u16* dacs, size_t count, size_t modules) const;
    int eraseBoards();
    int eraseBoards(const std::vector<std::shared_ptr<Module>>& modules);
    int initDevices();
    void deleteDevices();
    void createParameters();
    void setupTriggerSettings();
    void setAcqClocks();
    int recoverDevices();
    // Drops the device's reference to the multi-frame (and one added for the
    // host but never handed out) and forgets it. Under the multi-frame lock.
    void releaseMultiFrame();
    // What ended a series early: the text naming the cause and event 4's
    // argument. No text: the series ended by itself or was stopped.
    struct SeriesFailure {
        std::string text;
        long arg = 0;
    };
    // The two series; each answers its end event (2 or 6) and fills failure
    // when one ended it. acqFunc ends the run last, once the run has let go
    // of everything.
    unsigned normalAcquisition(SeriesFailure& failure);
    bool areAllDevOpened() const;
    void logFunction(const char* name);
    template <typename T>
    T paramValue(const char* name) const;

    unsigned fastAcquisition(SeriesFailure& failure);
    int recoverFastAcqDeviceError(u32 startFrame);
    void initDevsFastAcq();
    void startDevsFastAcq(u32 startFrame);
    void finalizeDevsFastAcq();
    void abortDevsFastAcq();
    void joinDevsFastAcq();

    // The host's callback behind the frame queue.
    static void frameEvent(unsigned int event, long arg, void* device);

    ModuleAcqSync mSync;
    // The fast series' frame events, in order from their own thread.
    HwMultiEventDispatcher mMultiDispatcher;
    std::vector<std::string> mSerials;
    std::vector<std::string> mDeviceIDs;
    // The modules. The run's thread reads the list as it is; host calls take
    // a copy under mModulesLock (hostModules), whose references keep each
    // module until the call returns: a run closed from its callback lets go
    // of the boards while another host thread may still be reading one.
    // Changed only under the lock, and never while a run reads it.
    std::vector<std::shared_ptr<Module>> mModules;
    mutable std::mutex mModulesLock;
    std::string mUsbSerial;
    std::string mFirmware;
    std::string mLogPath;
    Mpx2MultiFrame* mMultiFrame = nullptr; // the device's own reference
    ThreadSyncObject mMultiLock;           // guards the pointer against lastData
    bool mHostRefPending = false;          // the host's reference of the series not yet handed out
    Buffer<u16> mFrameBuffer;
    std::mutex mFrameLock; // the frame buffer, written by the run, copied by readMatrix
    std::atomic<bool> mMultiResult{false};
    u32 mFastFrames = 0;                // FastAcqFrameCount of the running series
};

} // namespace HwKyz

#endif
