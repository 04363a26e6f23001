// Tpx3Mgr: one Timepix3 chip behind the Ovarin Timepix3 board. Owns the FTDI
// device and the board command manager; keeps the pin state and the chip's
// configuration records; offers the chip's command set (resets, pins,
// configuration registers, DACs, test pulses, column test-pulse register,
// pixel configuration, chip ID), the board ADC, temperature and bias, and
// the acquisition operations (timer, shutter, frame read-out, data-driven
// start: Tpx3MgrAcq.cpp).
//
// The manager takes no lock: the device calls it under its device lock, and
// while acquiring only the acquisition thread uses it.
#ifndef OVARIN_TPX3_TPX3MGR_H
#define OVARIN_TPX3_TPX3MGR_H

#include "runtime/ThreadTextCopy.h"
#include "FtdiDev.h"
#include "tpx3/Tpx3CmdMgr.h"
#include "tpx3/Tpx3Packet.h"
#include "tpx3/Tpx3Pins.h"
#include "tpx3/Tpx3Registers.h"

#include "runtime/Buffer.h"
#include "runtime/FileLog.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace HwOvarin {

class Tpx3Mgr {
public:
    static constexpr size_t MATRIX_PIXELS = 65536;
    static constexpr size_t PIXCFG_STREAM_BYTES = 49152;
    static constexpr size_t PIXCFG_BLOCK_BYTES = 12320; // 32-byte column mask + 64 columns
    static constexpr size_t CTPR_BYTES = 32;
    static constexpr size_t CTPR_PACKETS = 128;
    static constexpr size_t READOUT_BYTES = 4000000;
    static constexpr double CMD_TIMEOUT = 2.0;
    // the SET DAC command: 5 bits of code (the DAC's index + 1) and 9 bits of value
    static constexpr u32 DAC_LAST_INDEX = 30;
    static constexpr u16 DAC_MAX_VALUE = 511;
    static constexpr size_t RAW_SCRATCH = 100000;

    Tpx3Mgr(FileLog* log, std::string name);
    virtual ~Tpx3Mgr();
    Tpx3Mgr(const Tpx3Mgr&) = delete;
    Tpx3Mgr& operator=(const Tpx3Mgr&) = delete;

    virtual int initDevice();
    virtual int closeDevice();
    // A copy that stays valid in the calling thread until its next call (the
    // acquisition thread may fail meanwhile).
    virtual const char* getLastError() const;

    // ---- exchange with the chip ----
    int sendTpx3CmdRecvPacket(u32 header, u8 perif, u8 cmd, u8 d1, u8 d2, Tpx3Packet* reply,
                              double timeout = CMD_TIMEOUT, bool wait = true);
    // With out, reads into out (capacity *outLen) until the read-out ends
    // (stopAtReadoutEnd: 71 A0; else any 71 packet), `want` bytes came
    // (when not 0), the room is used up or the time-out passes; *outLen =
    // bytes read. *ended tells whether the end was seen.
    int sendTpx3PixCmdRecvData(u32 header, u8 perif, const u8* data, size_t n, u8* out, size_t* outLen,
                               bool stopAtReadoutEnd, double timeout, size_t want = 0, bool* ended = nullptr);

    // ---- board commands ----
    int resetDevice();
    int resetOutFifo();
    std::string readFirmwareVersion();
    int setPins(const Tpx3Pins& pins);
    int setEnableIn(bool on);
    int setTriggerSettings(u8 stg, bool t0SyncReset);
    int setupADC(u32 value24, bool a, bool b);

    // ---- chip commands ----
    int resetMatrix();
    int setGenCfg(const Tpx3GenCfg& cfg);
    int readGenCfg(Tpx3GenCfg* cfg);
    int setOutputCfg(const Tpx3OutputCfg& cfg, bool wait);
    int readOutputCfg(Tpx3OutputCfg* cfg);
    int setPllCfg(const Tpx3PllCfg& cfg, bool wait);
    int readPllCfg(Tpx3PllCfg* cfg);
    int setPwrPulsingCfg(const Tpx3PwrPulsing& p);
    int readPwrPulsingCfg(Tpx3PwrPulsing* p);
    int senseDac(u8 code);
    int setExtDac(u8 code);
    int setDac(u8 code, u16 value);
    int readDac(u8 code, u16* value);
    int setTpPhasePeriod(u8 phase, u8 period);
    int setTpNumber(u16 n);
    int readTpCfg(u8* phase, u8* period, u16* n);
    std::string readChipID();
    int resetTimer();
    int setTimerT0Sync();
    int setCTPR(const u8* ctpr);
    int readCTPR(u8* out);
    int setPixCfg(const u8* cfg, size_t n);
    int readPixCfg(u8* cfg, size_t n);
    int loadPixCfgFromFile(const char* path);

    // ---- board ADC, temperature, bias ----
    int readADC(u8 cs, u8 channel, double* volts);
    int readTemperature(double* celsius);
    int setBias(double volts);

    // ---- acquisition (Tpx3MgrAcq.cpp) ----
    int openShutterForTime(double time, bool wait, bool trgStart, bool trgStop);
    int abortAcq();
    int enableToaTimestamp(bool on);
    int sendDataDriven();
    int stopMatrixReadout();
    // 0 when the read-out came whole (ended by the board's 71 A0), else the
    // exchange's failure or -1 for a read-out without its end.
    int readMatrix(u64* frame, size_t n, const u8* maskA = nullptr, const u8* maskB = nullptr);
    int receiveAllPackets(u8* buf, size_t* n, double timeout);
    int readTemperatureDuringAcq();
    int setTimer(double seconds);
    int getShutterStartTime(double* seconds);
    int getShutterEndTime(double* seconds);
    int getShutterStartLowRawTime(u32* low);
    int getShutterEndLowRawTime(u32* low);
    // The chip timer; both words are also printed to standard output.
    int getTimer(double* seconds);
    // Drains the stream after a stop: abort, time stamps off, reads until
    // nothing comes, matrix read-out stopped and reset.
    int breakMeasurementAndReadRemainingData();
    // Reads what the board has sent and nobody asked for, until nothing comes
    // (logged), so that the next command finds only its own answer.
    int discardRemainingData();
    void convDataToFrame(const u8* data, size_t n, u64* frame) const;

    // ---- raw chip traffic, board listing and diagnostics (Tpx3MgrDiag.cpp) ----
    // Raw bytes to the chip: a chip data block 0x00, the n bytes, 0x00 (ENIN
    // raised around it). 0, or the send's failure.
    int sendTpx3RawData(const u8* data, size_t n, double timeout);
    // What the board sends within the time-out, up to *n bytes (into a
    // scratch of RAW_SCRATCH bytes when buffer is null); *n = bytes read.
    int receiveTpx3RawData(u8* buffer, size_t* n, double timeout);
    // One read of whatever is queued (up to RAW_SCRATCH bytes), dumped to the log.
    int receiveExtraData();
    // The chip's reset pin pulsed for 0.2 s.
    int resetTpx3();
    // The board ADC's 12-bit code of channel on chip select cs, or a negative failure.
    int readADCRaw(u8 cs, u8 channel);
    // Descriptions of every FTDI device; the first of them or "".
    static std::vector<std::string> listConnectedDevices();
    static std::string getFirstConnectedDevice();
    static void printPllConfig(const Tpx3PllCfg& cfg);
    static void printGenConfig(const Tpx3GenCfg& cfg);

    // ---- packing ----
    static void pixCfgToBuffer(const u8* cfg, u8* stream);
    static void convDataToPixCfg(const u8* data, size_t n, u8* cfg);
    static u8 linkMaskForCount(u8 count);

    // ---- accessors ----
    const std::string& firmwareVersion() const { return mFirmware; }
    const Tpx3GenCfg& genCfg() const { return mGenCfg; }
    const Tpx3PllCfg& pllCfg() const { return mPllCfg; }
    const Tpx3OutputCfg& outputCfg() const { return mOutputCfg; }
    const Tpx3Pins& pins() const { return mPins; }
    u32 chipCount() const { return 1; }
    std::vector<std::string> chipIDs() const { return {mChipId}; }
    static u8 dacIndexToDacCode(u32 index) { return static_cast<u8>(index + 1); }
    u32 phaseCount() const { return 1u << (mPllCfg.phShiftNum & 7); }
    void setLogTpx3Enabled(bool on) { mLogTpx3Enabled = on; }
    void setDataChannelCount(u8 n) { mDataChannelCount = n; }
    void setClkShiftNum(u8 num, bool correctColShift)
    {
        mClkShiftNum = num;
        mCorrectColShift = correctColShift;
    }
    double acqStartTime() const { return mAcqStartTime; }
    double lastAcqTime() const { return mLastAcqTime; }
    Tpx3CmdMgr* cmdMgr() const { return mCmdMgr; }
    FtdiDev* device() const { return mDevice; }
    // A flag the device raises to stop: a shutter wait then sends the stop
    // itself, so that only the acquisition thread talks to the board.
    void setAbortFlag(const std::atomic<bool>* abort) { mAbort = abort; }

    int logError(int code, const char* format, ...) RV_PRINTF_FMT(3, 4);

private:
    void logFunction(const char* name);
    int checkCommandEnd(const u8* p);
    int writePins() { return setPins(mPins); }
    // A 16-bit register image written (data1 = bits 8-15) or read back (reply bytes 4-5).
    int writeImage(const char* name, u8 perif, u8 cmd, u16 image, bool wait);
    int readImage(const char* name, u8 perif, u8 cmd, u16* image);
    void setDataLinks(bool on, bool withChan3);
    int resetTpx3Pwr();
    int spi(u8 cmd, u8 d3, u8 flags);
    int readAdcCode(const u8 command[2], u16* code, bool cs, u8 csNum);
    // One ADC channel's code (chip select, conversion, output FIFO reset after).
    int readAdcChannel(u8 cs, u8 channel, u16* code);
    int timerWord(u8 cmd, u32* word);

    const std::atomic<bool>* mAbort = nullptr;
    // The DAC the host chose to sense (-1: none yet): the temperature reads
    // sense their own two and put it back, so the ADC reads what it did.
    int mSensedDac = -1;
    FtdiDev* mDevice = nullptr;
    FileLog* mLog;
    FileLog* mChipLog = nullptr;
    Tpx3CmdMgr* mCmdMgr = nullptr;
    Buffer<u8> mPixCfgBuffer;
    Buffer<u8> mReadoutBuffer;
    mutable std::mutex mErrorLock; // guards mLastError
    std::string mLastError;
    ThreadTextCopy mLastErrorCopies; // getLastError's copies, one per calling thread
    std::string mName;
    std::string mChipId = "WXX-XXX";
    std::string mFirmware;
    Tpx3Pins mPins;
    Tpx3GenCfg mGenCfg;
    Tpx3OutputCfg mOutputCfg;
    Tpx3PllCfg mPllCfg;
    Tpx3PwrPulsing mPwrPulsing{};
    bool mClockOutSent = false;
    bool mLogTpx3Enabled = false;
    bool mCorrectColShift = true;
    // written by the acquisition thread, read by the host's
    std::atomic<double> mAcqStartTime{0.0};
    std::atomic<double> mLastAcqTime{0.0};
    u32 mShutterStartLow = 0;
    u8 mDataChannelCount = 3;
    u8 mClkShiftNum = 4;
};

} // namespace HwOvarin

#endif // OVARIN_TPX3_TPX3MGR_H
