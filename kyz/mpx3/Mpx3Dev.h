// Mpx3Dev: the host device of the single-chip Medipix3 FPGA board ("QuorDAQ
// KR6"). Opens the board and configures its FPGA, reads the interface-board
// flash parameters and bias calibration, resets the chip, reads its e-fuse
// ID, and offers DACs, the operation-mode configuration, pixel
// configuration, counter matrices, bias, test pulses and timed frames.
//
// Configuration bytes (rv::_Mpx3Config): c0 counter depth code, c1 column
// block (0 all, 1-8 a block of 32 columns, 9-12 of 64, 13-14 of 128), c2 row
// block (0 all rows, n: 2^(n-1) rows), c3 counter read (0, 1, 2 both), c4 to
// c10 one operation-mode field each (gain, read/write mode, charge summing,
// colour mode, polarity, equalization, discriminator mode).
//
// Matrix words: counter 0 in bits 0-11, counter 1 in bits 16-27 when both
// are read; at the 24-bit depth (c0 = 3) counter 1 in bits 12-23. With
// conversion every counter is converted from its chip code on its own.
//
// Threads: an acquisition runs in a thread of its own and raises events 1
// (frame i), 2 (done), 6 (stopped) and 4 (failed) synchronously in it;
// closeDevice and the destructor stop it and wait for it first. The thread
// reads each frame from the board before its event 1 (a frame that cannot be
// read fails the run); a read of that counter then returns the frame held.
#ifndef KYZ_MPX3DEV_H
#define KYZ_MPX3DEV_H

#include "FPDev.h"
#include "IBFlashKyz.h"
#include "devices/AMpx3Dev.h"
#include "devices/IBBiasParams.h"
#include "mpx3/Mpx3CmdMgr.h"
#include "runtime/AtomicPtr.h"

#include <atomic>
#include <string>
#include <vector>

namespace HwKyz {

extern const char* const MPX3DEV_LIB_VERSION;

class Mpx3Dev : public AMpx3Dev {
public:
    Mpx3Dev(const std::string& serial, const std::string& deviceID, const std::string& logDir,
            const std::string& iniPath, ITarvo* host);
    ~Mpx3Dev() override;

    // --- rv::IHwDev / rv::IHwDevMpx -----------------------------------------
    int initDevice() override;
    int closeDevice() override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double seconds) override;
    int stopAcquisition() override;
    int setDacs(const u16* dacs, size_t count, int chip) override;
    int analogValue(u32 chip, double* volts) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    rv::IData* lastData() override;
    // The last start's time (read beside a start on another thread).
    double lastAcqTime() const override { return mLastTime.load(); }

    // --- rv::IHwDevMpx3 -------------------------------------------------------
    using AMpx3Dev::readMatrix;
    using AMpx3Dev::writeMatrix;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32 count, double period, const u8* ctpr) override;
    int senseDac(u32 chip, u32 dac) override;
    int setExtDac(u32 chip, int dac, double volts) override;
    int setConfig(rv::_Mpx3Config config) override;

    // --- own ------------------------------------------------------------------
    int readMatrix(u32* data, size_t count, u8 counter, bool convert) override;
    int writeMatrix(const u32* data, size_t count, u8 counter, bool convert) override;
    void loadSettings(const char* iniPath) override;
    // Reads a board ADC channel (12 bits).
    virtual int getADC(u8 channel, u16* value) const;

    int resetPower();
    int readChipInfo();
    void readFlashParameters();
    std::string getDevSerNum() const;
    std::string logPath() const { return mLogPath; }
    std::string firmwareFile() const { return mFirmwareFile; }
    Mpx3CmdMgr* commandManager() const { return mCmdMgr; }

protected:
    void acqFunc() override;

private:
    bool connected() const { return mConnected.load() && mCmdMgr; }
    int notConnected() const { return logError(1, "Device not connected"); }
    // 0 when the chip and DAC index exist for the DAC output; else
    // rv::ERR_INVALID_ARG, logged with "<operation>: ..." naming the value.
    static constexpr u32 SENSE_DACS = 31;
    int refuseDacOutput(const char* operation, u32 chip, u32 dac);
    void createParameters();
    static int paramReadSetFunc(rv::IParam* param, bool read, long user);
    void onReadParam(rv::IParam*) {}
    void onWriteParam(rv::IParam* param);
    void logFunction(const char* title) const;
    int initBoard(); // initDevice's own part: opens the board
    // Reads the counter (2: both) from the chip into 65536 words. Under the
    // device lock; 0 or the failed step's code.
    int readCounters(u32* data, u8 counter, bool convert);
    // The run's read-out after a shutter: the configured counter, raw, into
    // the held frame. 0, or the failed read's code with its cause in why.
    int holdFrame(std::string& why);
    void releaseBoard();

    FPDev* mFpDev = nullptr;
    // replaced by a start-up and a close under the device lock; host calls
    // look at it before they take it
    AtomicPtr<Mpx3CmdMgr> mCmdMgr;
    IBFlashKyz<Mpx3CmdMgr>* mFlash = nullptr; // lives as long as the parameters it made
    IBBiasParams mBiasParams;
    std::string mDeviceID;
    std::string mFirmwareFile = "kyzmpx3.rbf";
    std::string mFirmware;
    std::string mUsbSerial;
    std::string mLogPath;
    // the last bias sense: two host threads may read it at once
    mutable std::atomic<double> mSenseVoltage{0.0};
    mutable std::atomic<double> mSenseCurrent{0.0};
    std::atomic<double> mLastTime{0.0};
    // The last frame the run read, as the chip sent it: the read-out clears
    // the chip's counters, so a read of this counter (at this depth) returns
    // it. Under the device lock; dropped as the next shutter opens, by an
    // erase and by a write of the matrix.
    struct HeldFrame {
        bool held = false;
        u8 counter = 0;
        u8 depth = 0;
        unsigned bits = 0; // the counter length it was read with
        std::vector<u32> words;
    };
    HeldFrame mHeld;
};

} // namespace HwKyz

#endif // KYZ_MPX3DEV_H
