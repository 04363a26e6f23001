// Mpx2CmdMgr: the register-level protocol of the Timepix chain board
// ("Quorlen KL4") over the FrontPanel transport: register writes and reads,
// the data periphery select, pipe transfers, the chip pin word with its four
// chip modes, the firmware word and the output FIFO drain. Every register
// access, pin change and transfer is written to the log at DBG.
//
// Peripheries: 1 PIPEIN, 2 PIPEOUT, 3 SPI (bias DAC, ADC, parameter flash),
// 4 TPXSER (serial chain transfers), 5 TPXPAR (parallel matrix readout),
// 6 ACQ (shutter series, triggers, clocks).
//
// The manager has no lock: its owner serialises every use (one thread at a
// time). It owns neither the transport nor the log.
#ifndef KYZ_MPX2CMDMGR_H
#define KYZ_MPX2CMDMGR_H

#include "FPDev.h"
#include "tpx/TpxPins.h"

#include "runtime/FileLog.h"
#include "rv/rvtypes.h"

#include <cstddef>
#include <string>

namespace HwKyz {

// Periphery and register numbers of the board.
enum : u8 { MPX2_PERIF_PIPEIN = 1, MPX2_PERIF_PIPEOUT = 2, MPX2_PERIF_SPI = 3, MPX2_PERIF_TPXSER = 4,
            MPX2_PERIF_TPXPAR = 5, MPX2_PERIF_ACQ = 6 };
enum : u32 {
    MPX2_PIPE_SIZE = 0, MPX2_PIPE_INFIFO = 1,
    MPX2_SPI_STG = 0, MPX2_SPI_SEND = 1,
    MPX2_SER_STG = 0,
    MPX2_PAR_STG = 0, MPX2_PAR_COUNTER = 1, MPX2_PAR_READOUT = 2,
    MPX2_ACQ_STATE = 0, MPX2_ACQ_START = 1, MPX2_ACQ_STOP = 2, MPX2_ACQ_STG = 3, MPX2_ACQ_CNTLO = 4,
    MPX2_ACQ_CNTHI = 5, MPX2_ACQ_ACQCNT = 6, MPX2_ACQ_TRGTMT = 7, MPX2_ACQ_PSWAIT = 16, MPX2_ACQ_PRECLK = 17,
    MPX2_ACQ_TPXCLK = 18, MPX2_ACQ_POSTCLK = 19
};
constexpr u32 MPX2_PAR_COUNTER_VALUE = 0x7018;
constexpr size_t MPX2_RECORD_BYTES = 131088;   // one parallel matrix record: 8 + 131072 + 8
constexpr size_t MPX2_RECORD_PIXELS_AT = 8;
constexpr double MPX2_ACQ_CLOCK_HZ = 1.008e8;

// Log names of the peripheries and registers.
const char* mpx2PerifName(u8 perif);
const char* mpx2RegName(u8 perif, u32 reg);

class Mpx2CmdMgr {
public:
    Mpx2CmdMgr(FPDev* dev, FileLog* log);
    virtual ~Mpx2CmdMgr();
    Mpx2CmdMgr(const Mpx2CmdMgr&) = delete;
    Mpx2CmdMgr& operator=(const Mpx2CmdMgr&) = delete;

    int setFpTimeout(unsigned int ms);
    int writeRegister(u8 perif, u32 reg, u32 value);
    // The value as a non-negative number, or -1.
    long long readRegister(u8 perif, u32 reg);
    int switchDataPerif(u8 perif, bool outputEnable);
    // length, or the negative transport code.
    int sendData(const u8* data, size_t length);
    // 0, or the negative transport code.
    int receiveData(u8* data, size_t length, size_t blockSize);
    int setOutputDataSize(size_t bytes);
    size_t inOutputFifo();
    size_t outputDataSent();

    int setTpxPower(bool on);
    int setTpxReset(bool reset);
    int setTpxEnableIn(bool enable);
    int setTpxPolarityPositive(bool positive);
    int setTpxParallelMode(bool parallel);
    int setTpxM0M1(u8 m0, u8 m1);
    int setTpxModeSetDacs();
    int setTpxModeReadMatrix();
    int setTpxModeWriteMatrix();
    int setTpxModeMeasurement();
    const TpxPins& pins() const { return mPins; }

    // Firmware text from wire-out 0x20 (the previous text when the word is 0).
    std::string getFirmwareVersion();
    // Reads and discards what waits in the output FIFO; 0 or a receive failure.
    int readRemainingData();
    std::string lastError() const { return mLastError; }

    // Board sequences of the Timepix board devices.
    // The chain probe: `length` bytes 0xFF then 0x00 through the chain in
    // set-DACs mode, the answer to back; 0 or the receive failure.
    int probeChain(u8* back, size_t length);
    // One pass of a DAC stream through the chain (set-DACs mode set by the
    // caller), the answer to back; 0 or the negative transfer code.
    int dacPass(const u8* stream, u8* back, size_t length);
    // The serial matrix stream in write-matrix mode; the sent length or the
    // negative transport code.
    int sendMatrixStream(const u8* stream, size_t length);
    // Stand-alone matrix readout: set-up before and clean-up after the read
    // of one record (STG 3 with flag, else 1).
    void setupMatrixReadout(bool flag);
    void endMatrixReadout();
    // The 8-bit bias DAC code on the SPI bus.
    int writeBiasCode(u32 code);
    // The board ADC's reply for a channel (five rounds); -1 on failure.
    long long readAdcReply(u8 channel);

    // Forms used by the interface-board flash reader (IBFlashKyz).
    int writeRegister(u8 perif, u32 reg, u32 value, bool) { return writeRegister(perif, reg, value); }
    long long readRegister(u8 perif, u32 reg, bool) { return readRegister(perif, reg); }
    int sendData(u8* data, size_t length, bool) { return sendData(static_cast<const u8*>(data), length); }
    int receiveData(u8* data, size_t length, bool) { return receiveData(data, length, FPDev::BLOCK_SIZE); }

private:
    int logError(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    void logDbg(const char* format, ...) RV_PRINTF_FMT(2, 3);
    int writePins();
    int setMode(bool m0, bool m1, const char* text);

    FPDev* mDev;
    FileLog* mLog;
    std::string mFirmware;
    TpxPins mPins;
    std::string mLastError;
};

} // namespace HwKyz

#endif // KYZ_MPX2CMDMGR_H
