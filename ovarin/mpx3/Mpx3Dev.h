// Mpx3Dev: the device of one Medipix3RX chip behind an ovarin readout board
// ("Brastel Ovarin KR6..."). Opens the FTDI interface, resets the board and
// the chip, reads the chip's e-fuse ID, the board's flash parameters and
// bias calibration; offers the operation-mode register (setConfig), DACs,
// sense and external DACs, bias, the board ADC and interface DACs, the
// counter matrices, the pixel configuration, test pulses, timed frames and
// maintenance of the board's SPI flash.
//
// Configuration bytes (rv::_Mpx3Config): c0 counter depth code (0 1 bit,
// 1 6 bits, 2 12 bits, 3 24 bits), c1 column block code (0 all columns,
// 1-8 32 columns, 9-12 64, from 13 128), c2 row block (0 all rows, n: the
// first 2^(n-1)), c3 counter (0, 1, 2 both), c4-c10 gain, CRW/SRW, CSM/SPM,
// colour mode, polarity, equalization, discriminator CSM/SPM.
//
// Matrix words: counter 0 in bits 0-11, counter 1 in bits 16-27 when both
// are moved; a 24-bit counter in bits 0-23 (counter 1 the high half).
//
// Results: 0, negative codes of the transport and the board, 1 for a
// device not connected or without a chip, -100 for a reply shorter than
// the board must send, -1004 for a missing or too short buffer.
//
// Threads: an acquisition runs in the run's thread (mRun) and raises events
// 1 (frame i), 2 (done), 4 (failed) or 6 (stopped) in it, with no device
// lock held; a second start while one runs is refused; closeDevice and the
// destructor stop it and wait for it (a close from its own callback only
// asks). Each frame holds the device lock from its start to its end packet,
// so that a host call beside a series (an ADC read, a DAC) takes the link
// between two frames, one whole transaction at a time.
#ifndef OVARIN_MPX3DEV_H
#define OVARIN_MPX3DEV_H

#include "runtime/AtomicPtr.h"
#include "FtdiDev.h"
#include "IBFlashOvq.h"
#include "mpx3/Mpx3CmdMgr.h"
#include "mpx3/Mpx3Pins.h"

#include "codecs/OMR.h"
#include "devices/AMpx3Dev.h"
#include "devices/IBBiasParams.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace HwOvarin {

extern const char* const MPX3DEV_LIB_VERSION;

class Mpx3Dev : public AMpx3Dev {
public:
    static constexpr int ERR_SHORT_REPLY = -100;
    static constexpr size_t DAC_COUNT = 27;
    static constexpr size_t PIXELS = 65536;
    static constexpr size_t CTPR_BYTES = 32;
    static constexpr double TICKS_PER_SECOND = 5e7;

    Mpx3Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath, std::string biasType);
    ~Mpx3Dev() override;

    // --- rv::IHwDev / rv::IHwDevMpx -----------------------------------------
    int initDevice() override;
    int closeDevice() override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double seconds) override;
    // The last frame's measured time: written by the run's thread, read by any.
    double lastAcqTime() const override { return mFrameTime.load(); }
    int stopAcquisition() override;
    // The mode under the device lock: a start reads it there.
    int setAcqMode(u32 mode) override
    {
        if (int rc = refuseUndeclaredMode(mode))
            return rc;
        ThreadLock lock(&mDevLock);
        return AMpx3Dev::setAcqMode(mode);
    }
    int setDacs(const u16* dacs, size_t count, int chip) override;
    int analogValue(u32 chip, double* volts) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    u32 adcCount() const override { return 16; }
    double adcValue(u32 index) const override;

    // --- rv::IHwDevMpx3 -------------------------------------------------------
    using AMpx3Dev::readMatrix;
    using AMpx3Dev::writeMatrix;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32 count, double period, const u8* ctpr) override;
    int senseDac(u32 chip, u32 dac) override;
    int setExtDac(u32 chip, int dac, double volts) override;
    int setConfig(rv::_Mpx3Config config) override;

    // --- own, after the base's -------------------------------------------------
    int readMatrix(u32* data, size_t count, u8 counter, bool convert) override;
    int writeMatrix(const u32* data, size_t count, u8 counter, bool convert) override;
    int resetDevice() override;
    rv::IData* lastData() override;
    virtual int setPixelCfgs(const u8* cfg, size_t len);
    virtual OMR omr() const;

    // Chip lines, register and identity.
    int setPins(const Mpx3Pins& pins);
    int setPower(bool on);
    int setEnableIn(u8 value, bool outputEnable);
    int sendOMR();
    int sendOMRMode(u8 mode);
    int sendOpPresync();
    int readChipIDs();
    static std::string getFuseText(const u8* fuses, int* wafer, int* row);
    int readDacs(u16* dacs, size_t count);
    int setInterfaceDac(char channel, double volts);
    int getADC(u8 channel, u16* value, bool flag);
    int getDacAnalogValue(u32 chip, u32 dac, double* volts);
    double readTemperature(u32 chip);
    double getMaxBias() const;
    std::string readFirmware();
    const std::string& firmware() const { return mFirmware; }
    const std::string& serial() const { return mSerial; }
    Mpx3Pins pins() const { return mPins; }
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }

    // Matrix transfers of one counter (bits 0-11 when lowHalf, else from bit 16).
    int readMatrixSingleCounter(u32* out, size_t count, bool lowHalf, bool convert);
    int writeMatrixSingleCounter(const u32* in, size_t count, bool lowHalf);
    // Decodes a counter read of the current register into out (ORed in);
    // -1 when the stream is shorter than the read.
    int deserializeMpx3(const u8* stream, size_t streamSize, u32* out, size_t depth, bool lowHalf) const;
    int fastClearMatrix();
    int setCTPR(const u8* ctpr, size_t len);
    int setTimer(double seconds);

    // The board's SPI flash (chip select 3).
    int flashReadWrite(const u8* tx, u8* rx, size_t len, size_t* received);
    int flashInfo(u8* out);
    int flashErase();
    int flashEraseSector(u8 sector);
    int flashReadData(u8* out, size_t len);
    int flashWriteData(const u8* in, size_t len);

    static std::vector<std::string> listConnectedDevices();
    Mpx3CmdMgr* commandManager() const { return mCmdMgr; }

protected:
    void acqFunc() override;

private:
    // mConnected is set once the command manager exists and cleared before it
    // goes (under the device lock), so a host call asks it without the lock
    bool connected() const { return mConnected.load(); }
    bool ready() const { return connected() && !mNoChip; }
    int notReady() const { return logError(1, "Device not connected or no chip"); }
    int notConnected() const { return logError(1, "Device not connected"); }
    int chipTransfer(const u8* data, size_t len, u8 flags);
    // 0, or the refusal of a matrix call (buffer, counter, device state).
    int checkMatrixCall(const u32* buffer, size_t count, u8 counter, const char* what);
    // The register reads and writes the whole 12-bit matrix (row block as given, not selected).
    void setWholeMatrixWindow(u8 rowBlock);
    // Receives exactly len bytes (ERR_SHORT_REPLY when fewer came).
    int receiveReply(u8* buf, size_t len, double timeout, const char* what);
    int flashWait(double pollSeconds);
    int flashSimple(u8 command);
    void readFlashParameters();
    int initParameters();
    static int paramReadSetFunc(rv::IParam* param, bool read, long user);
    void onReadParam(rv::IParam* param);
    void onWriteParam(rv::IParam* param);
    void logFunction(const char* title) const;
    int initBoard(); // initDevice's own part: opens the board
    void releaseBoard();
    void endFrameTime(const u8* packet);

    ThreadSyncObject mMatrixLock;
    FtdiDev* mFtdi = nullptr;
    AtomicPtr<Mpx3CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    IBFlashOvq<Mpx3CmdMgr>* mFlash = nullptr;
    Mpx3Pins mPins;
    OMR mOmr;
    std::string mFirmware;
    std::string mBiasType;
    IBBiasParams mBiasParams;
    mutable double mSenseVoltage = 0.0;
    mutable double mSenseCurrent = 0.0;
    std::atomic<bool> mAcquiring{false};
    std::atomic<double> mFrameTime{0.0};
    u8 mRunTrigger = 0; // the trigger bits of the running acquisition's start
    std::mutex mStartMutex; // one start (and join of the last thread) at a time
};

} // namespace HwOvarin

#endif // OVARIN_MPX3DEV_H
