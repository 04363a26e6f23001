// Module: one Timepix board (one chip) of the multi-camera device. It owns
// the board's transport, command manager and log, replays its DACs and
// matrix after a recovery, and reads a fast series on a thread of its own
// ("modacq") straight into its channel of the device's multi-frame,
// reporting each batch to the device's status board.
//
// Locking: the module lock is held around every board access and around
// the recovery, which replaces the transport and the command manager; every
// access checks first that they exist. The reading thread holds the lock for
// one batch at a time, so a stop (the run's lock-free flag) is seen between
// batches.
#ifndef KYZ_MODULE_H
#define KYZ_MODULE_H

#include "runtime/AtomicPtr.h"
#include "FPDev.h"
#include "tpx/Mpx2CmdMgr.h"

#include "devices/IBBiasParams.h"
#include "runtime/Buffer.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"
#include "rv/ITarvo.h"

#include <atomic>
#include <string>
#include <thread>

namespace HwKyz {

class Mpx2MDev;
class ModuleAcqSync;

class Module {
public:
    static constexpr unsigned TRANSFER_TIMEOUT_MS = 3000;
    static constexpr size_t DAC_COUNT = 14;

    Module(Mpx2MDev* parent, std::string serial, std::string deviceID, unsigned index, std::string logDir,
           std::string iniPath, ITarvo* host, FileLog* parentLog, ModuleAcqSync* sync);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    int initDevice();
    int closeDevice();
    int recoverDevice();
    void resetPower();
    void resetMedipix();
    int eraseMatrix();
    int setDACs(const u16* dacs, size_t count, char* readBack, int chip, int code, int mode, unsigned value);
    int setBias(double volts);
    int setTimepixClock(double mhz);
    void setPolarity(int, bool positive);
    void setAcqClocks(int delay, int count, int divider);
    int getADC(u8 channel, u16* value);
    int biasVoltageCurrentSense(double* volts, double* amps);
    int writeMatrix(const u16* values, size_t count, bool convert);
    int readMatrix(u16* values, size_t count, bool flag, bool setup);

    int initNormalAcquisition(double seconds);
    int startNormalAcquisition();
    bool isNormalAcqFinished();
    // 1 when the frame of the running normal acquisition waits in the board,
    // 0 while it is taken, a negative code when the board does not answer.
    int normalAcqStatus();
    int finalizeNormalAcquisition();
    int abortNormalAcquisitionAndReadRemainingData();

    int initFastAcquisition(double seconds, unsigned batch);
    // Reads frames [start, end) into data (frame k at k x record) on the
    // module's thread; data must hold end records. stop is the device run's
    // stop flag (none: only abortFastAcquisition ends the reading early).
    int startFastAcquisition(unsigned start, unsigned end, u8* data, size_t size,
                             const std::atomic<bool>* stop = nullptr);
    int finalizeFastAcquisition();
    // Ends the reading thread without a stop of the run: a recovery, the
    // series' end, the module's release. initFastAcquisition re-arms it.
    int abortFastAcquisition();
    // Waits until the reading thread has ended.
    void joinFastAcquisition();

    void setTriggerStg(u16 stg, bool alwaysTrigger, bool master, bool timeoutEnable, double timeout);

    bool isOpened() const { return mOpened.load(); }
    bool noChip() const { return mNoChip.load(); }
    std::string devDescSerial() const { return mSerialText; }
    std::string firmware() const { return mFirmware; }
    std::string chipID() const { return mChipID; }
    std::string lastError() const;
    // The board took none of the last writes.
    bool writesRefused() const { return mDev && mDev->lastWriteTookNothing(); }
    u32 serialNumber() const { return mSerialNumber; }
    double biasMin() const { return mBiasMin; }
    double biasMax() const { return mBiasMax; }
    double timepixClock() const { return mClock; }
    std::string logPath() const { return mLogPath; }
    void setIndex(unsigned index) { mIndex = index; }
    unsigned index() const { return mIndex; }

    static void fastAcqFuncStatic(void* module);

private:
    void fastAcqFunc();
    int readChipInfo();
    void readFlashParameters();
    void loadSettings();
    void functionLine(const char* name);
    int logError(int code, const char* format, ...) RV_PRINTF_FMT(3, 4);
    void logDbg(const char* format, ...) RV_PRINTF_FMT(2, 3);
    bool ready() const { return mOpened && mCmdMgr; }
    long long acqState();
    // Parallel readout of whole frames, shutters of `seconds`, measurement
    // mode; under the module lock with a command manager.
    void setupShutters(double seconds);
    int openBoard();
    void dropBoard();

    Mpx2MDev* mParent;
    FPDev* mDev = nullptr;
    AtomicPtr<Mpx2CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    ITarvo* mHost;
    FileLog* mLog = nullptr;
    rv::IParamMgr* mParams = nullptr;
    ModuleAcqSync* mSync;
    mutable ThreadSyncObject mLogLock;
    mutable ThreadSyncObject mLock;
    IBBiasParams mBiasParams;
    Buffer<u16> mMatrix;
    Buffer<u16> mDacs;
    std::string mDeviceID;
    std::string mFpSerial;
    std::string mSerialText;
    std::string mLogDir;
    std::string mIniPath;
    std::string mLogPath;
    std::string mFirmwarePath = "kyztpx.rbf";
    std::string mFirmware;
    std::string mChipID;
    std::string mLastError;
    u32 mSerialNumber = 1;
    unsigned mIndex;
    double mBiasMin = 0.0;
    double mBiasMax = 200.0;
    double mClock = 10.0;
    std::atomic<bool> mOpened{false};
    std::atomic<bool> mNoChip{true};
    std::atomic<bool> mEndReading{false};               // abortFastAcquisition
    const std::atomic<bool>* mRunStop = nullptr;        // the device run's stop flag
    bool mDebugLog = false;
    bool mShowMessage = true;
    unsigned mStart = 0;
    unsigned mEnd = 0;
    unsigned mBatch = 1;
    u8* mData = nullptr;
    std::thread mThread;
};

} // namespace HwKyz

#endif
