// Command manager of the Tandrel Timepix2 camera: the FPGA link and
// board-CPU services of FpgaLink, the pin record, and the Timepix2 chip side:
// chip command frames (00 00 cmd cmd 00 payload, then 7 zeros for a command
// with reply or 37 for one without) sent as bulk blocks with the multiplexer
// on the chip, the output configuration and measurement clock, power and
// reset, the operation-mode register, DACs, the chip ID, the shutter timer,
// and the counter and pixel-configuration transfers.
//
// Every operation runs under the manager's recursive lock, so that chip
// commands, counter read-outs, status reads and board-CPU transactions of
// two threads never interleave.
#ifndef TANDREL_TPX2CMDMGR_H
#define TANDREL_TPX2CMDMGR_H

#include "FpgaLink.h"
#include "tpx2/OMR.h"
#include "tpx2/Tpx2Pins.h"

#include <cstddef>
#include <string>

namespace HwTandrel {

class Tpx2CmdMgr : public FpgaLink {
public:
    // operation modes (OMR field opm)
    static constexpr u8 OPM_TOT10_TOA18 = 0;
    static constexpr u8 OPM_TOT14_TOA14 = 1;
    static constexpr u8 OPM_CONT_TOT10_CNT4 = 2;
    static constexpr u8 OPM_CONT_TOT14 = 3;
    static constexpr u8 OPM_CONT_TOA10 = 4;
    static constexpr u8 OPM_CONT_TOA14 = 5;
    static constexpr u8 OPM_CONT_CNT10 = 6;
    static constexpr u8 OPM_CONT_CNT14 = 7;
    static constexpr u8 OPM_ITOT10_TOA18 = 8;
    static constexpr u8 OPM_ITOT14_TOA14 = 9;
    static constexpr u8 OPM_CONT_ITOT10_CNT4 = 10;
    static constexpr u8 OPM_CONT_ITOT14 = 11;

    // chip commands
    static constexpr u8 CMD_SET_OMR = 0x80;
    static constexpr u8 CMD_SET_TOAFREQSEL = 0x81;
    static constexpr u8 CMD_SET_DACOUTSEL = 0x82;
    static constexpr u8 CMD_SET_NTESTPULSES = 0x83;
    static constexpr u8 CMD_SET_TPLENGTH = 0x84;
    static constexpr u8 CMD_SET_COLHITTHRESHOLD = 0x85;
    static constexpr u8 CMD_GET_OMR = 0xA0;
    static constexpr u8 CMD_SET_PREAMP_OUT_SEL = 0xC2;
    static constexpr u8 CMD_GET_CHIPID = 0xC3;
    static constexpr u8 CMD_SET_CONF = 0xD0;
    static constexpr u8 CMD_SET_TRIM = 0xD1;
    static constexpr u8 CMD_SET_COUNTER_A = 0xF6;
    static constexpr u8 CMD_RESET_COUNTER_A = 0xFA;
    static constexpr u8 CMD_SET_TH = 0xFF;

    // counter selectors
    static constexpr u8 COUNTER_A = 0;
    static constexpr u8 COUNTER_B = 1;
    static constexpr u8 COUNTER_C = 2;
    static constexpr u8 COUNTER_D = 3;
    static constexpr u8 COUNTER_CONF = 4;
    static constexpr u8 COUNTER_TRIM = 5;
    // DERANDOMIZE maps the read values to counts, RAW keeps them.
    enum Derandomize { DERANDOMIZE = 0, RAW = 1 };

    static constexpr size_t DAC_COUNT = 25;
    static constexpr size_t DACOUT_COUNT = 26;
    // The DACs with a set command of their own (the others have none).
    static constexpr size_t DAC_SETTABLE = 20;
    static const u8 DACS_SET_CMD[DAC_COUNT];
    static const u8 DAC_BITS_SIZE[DAC_COUNT];
    static const char* const DAC_NAMES[DAC_COUNT];
    static const u16 DEFAULT_DAC_VALS[DAC_COUNT];
    static const u8 DACS_DACOUT_CODES[DACOUT_COUNT];

    static constexpr double SYS_FREQ = 50e6;
    static constexpr size_t MAX_BLOCK = 65530;
    static constexpr size_t REPLY_TAIL = 7;
    static constexpr size_t NOREPLY_TAIL = 37;
    static constexpr size_t FRAME_HEAD = 5;
    static constexpr size_t PIXELS = 65536;

    Tpx2CmdMgr(FtdiDev* dev, FileLog* log);
    ~Tpx2CmdMgr() override;

    // --- pins ---
    Tpx2Pins& pins() { return mPins; }
    int setPins(const Tpx2Pins& pins);
    int setEnableIn(u8 value);
    int setEnableInOn() { return setEnableIn(0); }
    int setEnableInOff() { return setEnableIn(1); }

    // --- chip frames ---
    int sendTpx2Cmd(u8 command, const u8* payload, size_t length, bool unused = false);
    int sendTpx2CmdRecv(u8 command, const u8* payload, u8* reply, size_t length, bool enableInOff, double timeout);

    // --- FPGA side of the chip ---
    int setOutputCfg(u8 outEn, u8 serDesEn, u8 readoutEn);
    int setMeasClock(bool enable, u8 divider, bool direct);
    int powerOn();
    int powerOff();
    int resetTpx2();

    // --- operation-mode register ---
    OMR& omr() { return mOmr; }
    int setOMR() { return setOMR(mOmr); }
    int setOMR(const OMR& record);
    int getOMR(OMR& record);
    void logOMR(const OMR& record);

    // --- DACs and chip settings ---
    int setDac(u8 index, u16 value);
    int setDacOut(u8 index);
    int setDefaultDacs();
    int setToaDivider(u8 divider);
    int setTestPulseCount(u32 count);
    int setTestPulseWidth(u32 width);
    int setColHitThreshold(u16 threshold);
    int setPreampOut(const u8* mask32);
    int getChipID(u8* id4);
    std::string readChipID();
    // "%c%02d-W%04d" from the four ID bytes; empty when none is burnt.
    static std::string chipIdText(const u8* id4);

    // --- shutter ---
    // Ticks of 50 MHz for a time; 0 for a time that is not above 0.
    static u64 shutterTicks(double seconds);
    int setShutterTime(double seconds);
    int startAcquisition(double seconds, u32 unused = 0);
    int abortAcquisition();
    // The acquisition status register, or a negative code.
    int readAcqStatus();

    // --- counters and pixel configuration ---
    static unsigned counterBits(u8 counter) { return counter < 2 ? 10 : 4; }
    static size_t counterStreamBytes(u8 counter) { return tpx2Bytes(counterBits(counter)); }
    static size_t tpx2Bytes(unsigned bits) { return bits * PIXELS / 8; }
    static const char* counterName(u8 counter);
    int resetCounter(u8 counter);
    int resetCounters();
    int writeCounter(int counter, const u16* values, size_t count);
    int setTrim(const u16* trims, size_t count);
    int setConf(const u16* confs, size_t count);
    int setPixCfg(const u8* pixels, size_t count);
    int startReadout(u8 mask);
    int readout(u8 counter, u8* block, size_t length, double timeout);
    int readCounter(u8 counter, u16* values, size_t count, Derandomize derandomize, double timeout);
    int readTrim(u16* trims, size_t count, double timeout);
    int readConf(u16* confs, size_t count, double timeout);
    int readPixCfg(u8* pixels, size_t count, double timeout);

private:
    int sendStream(u8 command, const u16* values, size_t count, unsigned bits);

    Tpx2Pins mPins;
    OMR mOmr;
};

} // namespace HwTandrel

#endif // TANDREL_TPX2CMDMGR_H
