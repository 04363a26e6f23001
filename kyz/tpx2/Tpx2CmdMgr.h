// Tpx2CmdMgr: the only path from the Timepix2 board device to the FPGA of a
// QuorDAQ Timepix2 board (KQ2, KB8): registers, wires and pipes; board
// control (pins, output enable, clocks, shutter timer); the chip command
// packet; and the chip operations built on it (DACs, operation-mode
// register, pixel configuration, counters, test pulses, chip ID).
//
// Register address on the transport = periphery << 24 | register:
//   1 PIPEIN  0 DATASIZE (bytes of the next pipe-in transfer)
//   2 PIPEOUT 0 DATASIZE (words expected / sent), 1 INFIFO (words waiting)
//   3 SPI     0 STG (settings; read: received bytes), 1 SEND
//   4 TPX2    1 PINS (write pins; read status: bit 0 matrix CC, 1 read
//             ready, 3 acquisition running), 2 ENOUT, 3 MCLK, 4 READDATA,
//             5 clock-out, 6/7 shutter ticks (40 bits at 1.0081e8 Hz),
//             8 start, 9 abort, 10 counter read-out, 11 test pulses
// Wire-in 0 selects the data periphery (+0x100 output enabled), wire-in 1
// the board variant; wire-out 0x20 firmware word, 0x21 board status.
//
// Chip packet for command cmd with n payload bytes: L = 4 x floor((n + 12)
// / 4) bytes [cmd, cmd, 0, payload, zeros]; the answer has the same length,
// its payload from byte 8.
//
// Every operation holds the manager's recursive lock for its whole
// sequence, so packets from the host's threads and the acquisition thread
// never interleave.
#ifndef KYZ_TPX2CMDMGR_H
#define KYZ_TPX2CMDMGR_H

#include "FPCmdMgr.h"
#include "FPDev.h"
#include "codecs/Tpx2OMR.h"
#include "tpx2/Tpx2Pins.h"

#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"
#include "rv/IHwDev.h"

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace HwKyz {

using Tpx2OMR = ::Tpx2OMR; // the register the Tandrel camera shares

// DAC table, 20 rows: names, bit widths, set commands and defaults.
const int TPX2_DAC_COUNT = 20;
extern const char* const DAC_NAMES[TPX2_DAC_COUNT];
extern const int DAC_BITS_SIZE[TPX2_DAC_COUNT];
extern const u8 DACS_SET_CMD[TPX2_DAC_COUNT];
extern const u16 DEFAULT_DAC_VALS[TPX2_DAC_COUNT];
// Codes of the DAC routed to the DAC output, by sense index 0-25.
const int TPX2_SENSE_COUNT = 26;
extern const u8 DACS_DACOUT_CODES[TPX2_SENSE_COUNT];

// The 32-bit chip-ID word (eFuse layout). Also prints the decoded ID
// (chipIdWordText, an x of 0 counting as 24).
u32 encodeChipID(int wafer, int x, int y, int mode, int ext);

class Tpx2CmdMgr : public FPCmdMgr {
public:
    enum : u8 { PERIF_PIPEIN = 1, PERIF_PIPEOUT = 2, PERIF_SPI = 3, PERIF_TPX2 = 4 };
    enum : u32 {
        REG_DATASIZE = 0, REG_INFIFO = 1, REG_STG = 0, REG_SEND = 1,
        TPX2_PINS = 1, TPX2_ENOUT = 2, TPX2_MCLK = 3, TPX2_READDATA = 4, TPX2_CLOCKOUT = 5,
        TPX2_TICKS_LO = 6, TPX2_TICKS_HI = 7, TPX2_START = 8, TPX2_ABORT = 9, TPX2_COUNTERS = 10,
        TPX2_TESTPULSES = 11
    };
    static constexpr double TIMER_HZ = 1.0081e8;
    static constexpr size_t ZERO_AREA = 1000;
    static constexpr size_t PIXELS = 65536;
    static constexpr size_t CHUNK = 0x10000;
    // Bytes of a counter read (9 head bytes, the image, 3 tail bytes).
    static size_t counterReadSize(int counter) { return (counter < 2 ? 81920 : 32768) + 12; }
    // Bits of a counter (A and B 10, C and D 4).
    static int counterBits(int counter) { return counter < 2 ? 10 : 4; }
    // Length of the packet for an n-byte payload.
    static size_t packetLength(size_t n) { return 4 * ((n + 12) / 4); }

    Tpx2CmdMgr(FPDev* dev, FileLog* log);
    virtual ~Tpx2CmdMgr();
    Tpx2CmdMgr(const Tpx2CmdMgr&) = delete;
    Tpx2CmdMgr& operator=(const Tpx2CmdMgr&) = delete;

    // ---- FPGA access (the rest in FPCmdMgr) ---------------------------------------
    // 0, or -1 ("Cannot switch data perifery (rc = %d)").
    int switchDataPerif(u8 perif, bool outputEnabled) override;
    int sendData(const u8* data, size_t size, bool logIt) override;
    int receiveData(u8* data, size_t size, bool logIt);
    // Logs the register read.
    size_t inOutputFifo() override;
    int setQuorDAQVersion(u32 variant);

    // ---- Board control ------------------------------------------------------------
    int setPins(Tpx2Pins pins);
    int setPower(bool on);
    int setEnableIn(u8 value);
    Tpx2Pins pins() const;
    int resetTpx2();
    int setMeasClock(bool on, int divider);
    int setDataClockout(bool on, int speed);
    int enableOutput(bool on);
    int readMatrixCC();
    int readReadReady();
    int readAcqRunning();
    int setShutterTime(double seconds);
    int startAcquisition(double seconds, u32 triggerWord);
    int abortAcquisition();

    // ---- Chip packets --------------------------------------------------------------
    int sendTpx2CommandAndReceive(u8 cmd, const u8* payload, u8* reply, size_t n);
    int sendTpx2Command(u8 cmd, const u8* payload, size_t n);
    int receiveTpx2Data(u8 cmd, u8* out, size_t bytes);
    int sendTpx2CommandDataAndReceive(u8 cmd, const u8* payload, size_t n, u8* out, size_t outSize);

    // ---- Chip operations --------------------------------------------------------------
    // DAC index 0-19, sense index 0-25; others -1005.
    int setDac(int index, u16 value);
    int setDefaultDacs();
    int setDacOut(int index);
    int getOMR(Tpx2OMR& omr);
    int setOMR(Tpx2OMR omr);
    int sendOMR();
    int testChip();
    int resetCounterA();
    int resetCounterB();
    int resetCounterC();
    int resetCounterD();
    int resetCounters();
    int setToaDivider(int code);
    int getChipID(u8* out);
    std::string readChipID();
    // Buffers given must hold `count` (at most 65536 used) values; a
    // selected null buffer or a count below 65536 for a decode gives -1005.
    int readCounters(u8 mask, u16* a, u16* b, u16* c, u16* d, size_t count, bool derandomize, bool start);
    int readCounter(int counter, u16* out, size_t count, bool derandomize);
    int writeCounter(int counter, const u16* values, size_t count);
    int setTrim(const u16* trims, size_t count);
    int setConf(const u16* conf, size_t count);
    int readTrim(u16* out, size_t count);
    int readConf(u16* out, size_t count);
    int setPixCfg(const u8* cfg, size_t count);
    int readPixCfg(u8* cfg, size_t count);
    int setTestPulseCount(u32 n);
    int setTestPulseWidth(u32 ticks);
    int doDigitalTestPulses(double seconds);
    int doAnalogTestPulses(double seconds);
    int setDigProbesel0(u8 v);
    int setDigProbesel1(u8 v);
    int setColHitThreshold(u16 v);
    int setPreampOut(const u8* sel);
    int setChipIDAddress(u8 bit);
    int getChipIDAddress();
    int burnEFuse();
    // 0; -1005 for an ID that cannot be burnt (nothing burnt); -3 for a
    // fuse whose address or burn did not take; a negative packet result.
    int burnChipID(const std::string& id);

    // The held operation-mode register; change or read it under lock().
    Tpx2OMR& omr() { return mOmr; }
    void logFunction(const char* name);

private:
    void logPipe(const u8* data, size_t size, bool sent);
    int resetCounter(int counter, const char* title);
    // A read request of `bytes` whose image of `bits` planes is decoded into
    // 65536 values (a failed read leaves the zeroed buffer decoded).
    int readPlanes(u8 cmd, const char* title, u16* out, size_t count, size_t bytes, size_t bits, bool derandomize);
    // 65536 values as `bits` planes in a write-only packet.
    int writePlanes(u8 cmd, const char* title, const u16* values, size_t count, size_t bits);
    int testPulses(double seconds, u32 code);
    // Steps that open the chip's input: data periphery TPX2 (output on or
    // off), ENOUT likewise, enable-in 0; the first failing step's result.
    int openChipInput(bool output, bool logEnout);
    // The L-byte request of a packet.
    static std::vector<u8> buildRequest(u8 cmd, const u8* payload, size_t n);

    Tpx2Pins mPins;
    Tpx2OMR mOmr;
    u8 mZero[ZERO_AREA] = {};
};

} // namespace HwKyz

#endif // KYZ_TPX2CMDMGR_H
