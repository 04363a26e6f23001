// Mpx3CmdMgr: command manager of the single-chip Medipix3 FPGA board. Turns
// pin, operation-mode register, DAC, counter matrix, shutter timer, test
// pulse and chip-ID operations into register writes, wire-in settings and
// pipe transfers on an open FPDev, logs every access to the device log and
// serialises the board traffic with one recursive lock.
//
// Board registers (address = peripheral << 24 | register): PIPEIN 0
// DATASIZE; PIPEOUT 0 DATASIZE (words), 1 INFIFO; SPI 0 STG, 1 SEND; MPX3
// 1 PINS (read: bit 0 shutter timer running, bit 1 test pulses running),
// 2 ENOUT, 3 READDATA, 4 TMRLOW, 5 TMRHIGH, 6 SHTROPEN, 7 SHTRCLOSE, 8 TP.
// Timer and test-pulse ticks count 1.0081e8 per second. Chip data go through
// data peripheral 4.
//
// Results: 0 (or a byte count) on success, a negative code otherwise; the
// text of the last message logged above FATAL is lastError().
#ifndef KYZ_MPX3CMDMGR_H
#define KYZ_MPX3CMDMGR_H

#include "FPCmdMgr.h"
#include "codecs/OMR.h"
#include "mpx3/Mpx3Pins.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include "rv/rvtypes.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

namespace HwKyz {

enum Mpx3Perif : u8 {
    MPX3_PERIF_PIPEIN = 1,
    MPX3_PERIF_PIPEOUT = 2,
    MPX3_PERIF_SPI = 3,
    MPX3_PERIF_MPX3 = 4,
    MPX3_PERIF_ACQ = 5,
};

enum Mpx3Reg : u32 {
    MPX3_REG_PINS = 1,
    MPX3_REG_ENOUT = 2,
    MPX3_REG_READDATA = 3,
    MPX3_REG_TMRLOW = 4,
    MPX3_REG_TMRHIGH = 5,
    MPX3_REG_SHTROPEN = 6,
    MPX3_REG_SHTRCLOSE = 7,
    MPX3_REG_TP = 8,
};

// Result codes of this layer beyond the transport's.
enum Mpx3CmdResult : int {
    MPX3_ERR_BUFFER = -1004, // buffer missing or too small
};

// Bytes of one counter matrix as the chip takes it (256 rows x 12 planes x 32 bytes).
constexpr size_t MPX3_STREAM_BYTES = 98304;
// Read buffer of one counter read-out (a full 12-bit read takes 98328 bytes).
constexpr size_t MPX3_READ_BUFFER = 99304;
// Ticks of the shutter timer and test-pulse generator per second.
constexpr double MPX3_TICKS_PER_SECOND = 1.0081e8;
// The longest shutter the 40-bit timer holds, in s.
constexpr double MPX3_MAX_SHUTTER_TIME = double((1ull << 40) - 1) / MPX3_TICKS_PER_SECOND;

// Names used in the command log.
const char* mpx3PerifStr(u8 perif);
const char* mpx3PerifRegAddr(u8 perif, u32 reg);

// The byte with its bit order reversed (bit 0 becomes bit 7); shared with
// the Timepix3 boards (defined with their configuration words).
u8 reverseBits(u8 value);

class Mpx3CmdMgr : public FPCmdMgr {
public:
    Mpx3CmdMgr(FPDev* dev, FileLog* log);
    virtual ~Mpx3CmdMgr();

    Mpx3CmdMgr(const Mpx3CmdMgr&) = delete;
    Mpx3CmdMgr& operator=(const Mpx3CmdMgr&) = delete;

    // ---- Registers, wires, pipes (the rest in FPCmdMgr) ---------------------------
    // 0, or -1 ("Cannot switch data perifery (rc = %d)").
    int switchDataPerif(u8 perif, bool outputEnabled) override;
    // length, or a negative code.
    int receiveData(u8* data, size_t length, bool log = true);

    // ---- Pins ----------------------------------------------------------------------
    int setPins(Mpx3Pins pins);
    int setPower(bool on);
    int powerOn() { return setPower(true); }
    int powerOff() { return setPower(false); }
    int resetPower();
    int setEnableIn(u8 value);
    int setShutter(u8 value);
    int openShutter() { return setShutter(0); }
    int closeShutter() { return setShutter(1); }
    int setSyncClocks();
    int enableOutput(bool on);
    int resetMedipix();

    // ---- Chip transfers ----------------------------------------------------------------
    // Sends `length` rounded to the nearest multiple of four (a shorter
    // buffer is padded with zeros, never read past its end).
    int sendMpx3Data(const u8* data, size_t length, bool enableInAfter);
    int sendMpx3DataAndReceive(const u8* tx, u8* rx, size_t length, bool enableInAfter);
    // Reads the chip's answer of about n bytes; rx takes the rounded size
    // ((n + 10) / 4 rounded, times 4).
    int readMpx3Data(u8* rx, u32 n);
    static size_t readSize(u32 n);

    // ---- Chip operations -----------------------------------------------------------------
    OMR& omr() { return mOmr; }
    int setOMR(const OMR& omr);
    int setOMRMode(u8 mode);
    int sendOMR();
    // "%c%02d-W%04d"; empty when the exchange failed.
    std::string readChipID();
    static std::string getFuseText(const u8* fuses, int* wafer, int* position);
    // 27 values (-1004 when fewer or null).
    int setDacs(const u16* dacs, size_t count);
    // 32 bytes (-1004 when null).
    int setCTPR(const u8* ctpr);
    // buffer: at least readSize of the stream size, MPX3_READ_BUFFER for any setting.
    int readMatrixStream(u8* buffer, u8 counter);
    // out: 65536 words.
    int readMatrixSingleCounter(u32* out, u8 counter, bool lowHalf, bool convert);
    // Codes to counts of the counter read into the low or high half of 65536
    // words, with the table of the counter's length in bits (a one-bit
    // counter needs none). At the 24-bit depth the high counter sits in bits
    // 12-23.
    static void convertCounts(u32* out, unsigned bits, bool lowHalf);
    // stream: MPX3_STREAM_BYTES.
    int writeMatrixStream(const u8* stream, u8 counter);
    int writeMatrixSingleCounter(const u32* values, u8 counter, bool lowHalf);
    int setShutterTime(double seconds);
    // 0 or 1, or the negative read result.
    int readAcqRunning();
    int readTpRunning();
    // Opens the shutter for the time and waits until the timer ran out or
    // *abort became true (the shutter is then closed): 0, or the failure of a step (a failed status read
    // included), or -1 when the timer still runs the status margin after
    // the time.
    int openShutterForTime(double seconds, const std::atomic<bool>* abort);
    // How long past its expected end a shutter or a test-pulse train may
    // still show as running before the wait gives up (default 5 s).
    void setStatusMargin(double seconds) { mStatusMargin = seconds; }
    double statusMargin() const { return mStatusMargin; }

    std::string firmware() const { return firmwareVersion(); }
    Mpx3Pins pins() const { return mPins; }

    void logFunction(const char* title);

private:
    Mpx3Pins mPins;
    OMR mOmr;
    std::atomic<double> mStatusMargin{5.0};
};

} // namespace HwKyz

#endif // KYZ_MPX3CMDMGR_H
