// Tpx2CmdMgr: pins, chip frames, output configuration, clocks, power and
// reset, the operation-mode register, DACs, chip ID and the shutter.
#include "tpx2/Tpx2CmdMgr.h"
#include "codecs/ChipIdWord.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace HwTandrel {

namespace {
const double REPLY_TIMEOUT = 1.0;
const u8 PERF_TPX2_OUTCFG = 2;
const u8 PERF_TPX2_SET_MEAS_CLK = 4;
const u8 PERF_TPX2_TIMER3 = 14;
const u8 PERF_TPX2_TIMER4 = 15;
} // namespace

// Indexed by DAC index. Entry 6 (TH) uses the same code as CMD_SET_TH; the entries from
// DAC_SETTABLE on hold 0 because those DACs have no set command.
const u8 Tpx2CmdMgr::DACS_SET_CMD[DAC_COUNT] = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0xFF, 0x96, 0x97,
                                                0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x88,
                                                0x89, 0x8A, 0x00, 0x00, 0x00, 0x00, 0x00};
// Widths in bits. setDac uses them only to choose between a one-byte and a two-byte payload.
const u8 Tpx2CmdMgr::DAC_BITS_SIZE[DAC_COUNT] = {8, 4, 8, 4, 8, 8, 14, 4, 10, 8, 8, 8, 8,
                                                 8, 8, 8, 10, 8, 8, 4, 0, 0, 0, 0, 0};
const char* const Tpx2CmdMgr::DAC_NAMES[DAC_COUNT] = {
    "VBIAS_PREAMP_ON", "VBIAS_PREAMP_OFF", "VBIAS_LS_ON", "VBIAS_LS_OFF",  "VCASC_PREAMP", "VFBK",     "TH",
    "VTHCOARSE",       "VTHFINE",          "VBIAS_IKRUM", "VBIAS_DISCPMOS", "VBIAS_DISCNMOS", "VCASC_DISC", "VBIAS_THS",
    "VGND",            "VTPCOARSE",        "VTPFINE",     "VBIAS_SLVS",    "VCM_SLVS",     "VBIAS_RES", "",
    "",                "",                 "",            ""};
const u16 Tpx2CmdMgr::DEFAULT_DAC_VALS[DAC_COUNT] = {110, 5,   128, 11, 115, 205, 2000, 7,   950, 5,   145, 105, 150,
                                                     60,  185, 14,  800, 254, 254, 7,    0,   0,   0,   0,   0};
// Maps the index given to setDacOut to the selector code sent to the chip; the two differ, for
// example index 1 sends 21.
const u8 Tpx2CmdMgr::DACS_DACOUT_CODES[DACOUT_COUNT] = {0,  21, 23, 24, 6,  7,  8,  8,  1,  22, 2,  9,  3,
                                                        10, 4,  5,  12, 13, 20, 19, 18, 17, 16, 15, 14, 13};

Tpx2CmdMgr::Tpx2CmdMgr(FtdiDev* dev, FileLog* log) : FpgaLink(TPX2, dev, log) {}

Tpx2CmdMgr::~Tpx2CmdMgr() = default;

// ------------------------------------------------------------------ pins

int Tpx2CmdMgr::setPins(const Tpx2Pins& pins)
{
    // The lock is recursive, so the setters below can change mPins and call this while already
    // holding it.
    ThreadLock l(&mSync);
    // The record is kept before the write, so later changes of a single pin start from the last
    // requested state, also when the write failed.
    mPins = pins;
    const u16 word = pins.word();
    return writePinWord(word, str::format("PINS  [RAW=%04X, PWR=%d, RST=%d, ENIN=%d]", word, pins.power, pins.reset,
                                          pins.enableIn));
}

// The pin is active low: setEnableInOn passes 0 and setEnableInOff passes 1.
int Tpx2CmdMgr::setEnableIn(u8 value)
{
    ThreadLock l(&mSync);
    mPins.enableIn = value;
    return setPins(mPins);
}

// ------------------------------------------------------------------ chip frames

int Tpx2CmdMgr::sendTpx2Cmd(u8 command, const u8* payload, size_t length, bool)
{
    // Held for the whole exchange, because the output configuration and the enable pin must stay
    // as set here until the last block is out.
    ThreadLock l(&mSync);
    setOutputCfg(1, 0, 1);
    sleepThread(0.1);
    setEnableInOn();
    // The zero fill supplies the head's 00 bytes and the tail, so only the command and the payload
    // are written in. A null payload with a length sends that many zeros.
    std::vector<u8> frame(length + FRAME_HEAD + NOREPLY_TAIL, 0);
    frame[2] = frame[3] = command;
    if (payload && length)
        std::memcpy(frame.data() + FRAME_HEAD, payload, length);
    int rc = 0;
    // Splits the frame into blocks of at most MAX_BLOCK and stops at the first failure. A payload
    // of 81920 bytes makes a frame of 81962, sent as 65530 and then 16432 bytes.
    for (size_t at = 0; at < frame.size() && rc == 0; at += MAX_BLOCK)
        rc = sendData(frame.data() + at, std::min(MAX_BLOCK, frame.size() - at), true);
    // Reached after a failed block too, so the enable pin and the output configuration are put
    // back in either case.
    setEnableInOff();
    setOutputCfg(0, 0, 1);
    return rc;
}

// Sends one frame and reads back an answer of the same size; the reply is the part of it at the
// payload's position. The payload must therefore be as long as the expected reply, which is why
// the getters send zeros.
int Tpx2CmdMgr::sendTpx2CmdRecv(u8 command, const u8* payload, u8* reply, size_t length, bool enableInOff,
                                double timeout)
{
    ThreadLock l(&mSync);
    setOutputCfg(0, 0, 1);
    setEnableInOn();
    std::vector<u8> frame(length + FRAME_HEAD + REPLY_TAIL, 0);
    frame[2] = frame[3] = command;
    if (payload && length)
        std::memcpy(frame.data() + FRAME_HEAD, payload, length);
    int rc = sendData(frame.data(), frame.size(), true);
    if (rc != 0)
        return rc;
    // With enableInOff false the pin stays on after the exchange, and the caller has to switch it
    // off.
    if (enableInOff)
        setEnableInOff();
    std::vector<u8> answer(frame.size(), 0);
    rc = receiveData(answer.data(), answer.size(), nullptr, true, timeout);
    // Copied whatever the receive returned, so callers must check the return code before they use
    // the reply.
    if (reply && length)
        std::memcpy(reply, answer.data() + FRAME_HEAD, length);
    return rc;
}

// ------------------------------------------------------------------ FPGA side

int Tpx2CmdMgr::setOutputCfg(u8 outEn, u8 serDesEn, u8 readoutEn)
{
    ThreadLock l(&mSync);
    // The register bits disable, so each argument is inverted: (1, 0, 1) writes 4, (0, 0, 1)
    // writes 5 and (1, 1, 1) writes 0.
    const u16 v = u16((outEn ? 0 : 1) | (readoutEn ? 0 : 2) | (serDesEn ? 0 : 4));
    return writeRegister(PERF_CHIP, PERF_TPX2_OUTCFG, v, false);
}

int Tpx2CmdMgr::setMeasClock(bool enable, u8 divider, bool direct)
{
    ThreadLock l(&mSync);
    // The divider takes the low four bits, bit 8 enables the clock and bit 9 selects direct, which
    // also forces bit 0 on. Enabled with divider 4 and not direct gives 0x104.
    const u16 v = u16((divider & 0x0F) | (direct ? 1 : 0) | (enable ? 0x100 : 0) | (direct ? 0x200 : 0));
    return writeRegister(PERF_CHIP, PERF_TPX2_SET_MEAS_CLK, v, true);
}

int Tpx2CmdMgr::powerOn()
{
    ThreadLock l(&mSync);
    // Only the power field changes; setPins sends the whole word, so the other pins keep their
    // state.
    mPins.power = 1;
    return setPins(mPins);
}

int Tpx2CmdMgr::powerOff()
{
    ThreadLock l(&mSync);
    mPins.power = 0;
    return setPins(mPins);
}

int Tpx2CmdMgr::resetTpx2()
{
    ThreadLock l(&mSync);
    switchDataPerif(MUX_CHIP, true);
    setOutputCfg(1, 1, 1);
    setEnableInOff();
    int first = 0;
    // Remembers the first pin write that failed but lets the sequence go on, so the reset pin is
    // still driven back to 1 at the end.
    auto pin = [&](u8 v) {
        mPins.reset = v;
        int rc = setPins(mPins);
        if (rc != 0 && first == 0)
            first = rc;
    };
    pin(1);
    pin(0);
    sleepThread(0.1);
    // These zeros go out while the reset pin is held at 0, between the two waits.
    std::vector<u8> zeros(1024, 0);
    sendData(zeros.data(), zeros.size(), true);
    sleepThread(0.01);
    pin(1);
    return first;
}

// ------------------------------------------------------------------ OMR

int Tpx2CmdMgr::setOMR(const OMR& record)
{
    ThreadLock l(&mSync);
    logFunction("Set OMR");
    logOMR(record);
    u8 b[2];
    record.getBytes(b);
    return sendTpx2CmdRecv(CMD_SET_OMR, b, nullptr, 2, true, REPLY_TIMEOUT);
}

int Tpx2CmdMgr::getOMR(OMR& record)
{
    ThreadLock l(&mSync);
    logFunction("Get OMR");
    u8 out[5] = {0}, in[5] = {0};
    int rc = sendTpx2CmdRecv(CMD_GET_OMR, out, in, 5, true, REPLY_TIMEOUT);
    if (rc < 0)
        return rc;
    // The two register bytes come three bytes into the reply, hence the five-byte exchange. On a
    // negative code the record is left untouched.
    record.setFromBytes(in + 3);
    logOMR(record);
    return 0;
}

void Tpx2CmdMgr::logOMR(const OMR& record) { log(0, DBG, "%s", record.text().c_str()); }

// ------------------------------------------------------------------ DACs and settings

int Tpx2CmdMgr::setDac(u8 index, u16 value)
{
    if (index >= DAC_COUNT)
        return CMD_ERROR_INVALID_ARGUMENT;
    ThreadLock l(&mSync);
    logFunction(str::format("Set DAC %d (%s) value = %d", index, DAC_NAMES[index], value).c_str());
    u8 p[2];
    size_t n = 1;
    // Wider DACs take two bytes, high byte first: TH at 2000 (0x07D0) is sent as 07 D0. The others
    // take only the low byte.
    if (DAC_BITS_SIZE[index] > 8) {
        p[0] = u8(value >> 8);
        p[1] = u8(value);
        n = 2;
    } else {
        p[0] = u8(value);
    }
    return sendTpx2CmdRecv(DACS_SET_CMD[index], p, nullptr, n, true, REPLY_TIMEOUT);
}

int Tpx2CmdMgr::setDacOut(u8 index)
{
    if (index >= DACOUT_COUNT)
        return CMD_ERROR_INVALID_ARGUMENT;
    ThreadLock l(&mSync);
    logFunction(str::format("Set Dac Out %d", index).c_str());
    const u8 code = DACS_DACOUT_CODES[index];
    return sendTpx2CmdRecv(CMD_SET_DACOUTSEL, &code, nullptr, 1, true, REPLY_TIMEOUT);
}

int Tpx2CmdMgr::setDefaultDacs()
{
    ThreadLock l(&mSync);
    logFunction("Set Default DACS");
    // Stops short of the table's end, as the last entries have no command. A negative code ends
    // the loop, leaving the DACs before it already set.
    for (u8 i = 0; i < DAC_SETTABLE; i++) {
        int rc = setDac(i, DEFAULT_DAC_VALS[i]);
        if (rc < 0)
            return rc;
    }
    return 0;
}

int Tpx2CmdMgr::setToaDivider(u8 divider)
{
    ThreadLock l(&mSync);
    logFunction("Set ToA Frequency Divider");
    return sendTpx2CmdRecv(CMD_SET_TOAFREQSEL, &divider, nullptr, 1, true, REPLY_TIMEOUT);
}

int Tpx2CmdMgr::setTestPulseCount(u32 count)
{
    ThreadLock l(&mSync);
    logFunction("Set Test Pulse Count");
    // Only the low 16 bits are sent, high byte first: 1000 goes out as 03 E8.
    const u8 p[2] = {u8(count >> 8), u8(count)};
    return sendTpx2CmdRecv(CMD_SET_NTESTPULSES, p, nullptr, 2, true, REPLY_TIMEOUT);
}

int Tpx2CmdMgr::setTestPulseWidth(u32 width)
{
    ThreadLock l(&mSync);
    logFunction("Set Test Pulse Width");
    const u8 p[2] = {u8(width >> 8), u8(width)};
    return sendTpx2CmdRecv(CMD_SET_TPLENGTH, p, nullptr, 2, true, REPLY_TIMEOUT);
}

int Tpx2CmdMgr::setColHitThreshold(u16 threshold)
{
    ThreadLock l(&mSync);
    logFunction("Set Col Hit Threshold");
    // The threshold has nine bits, the top one alone in the first byte: 300 (0x12C) is sent as 01
    // 2C.
    const u8 p[2] = {u8((threshold >> 8) & 1), u8(threshold)};
    return sendTpx2CmdRecv(CMD_SET_COLHITTHRESHOLD, p, nullptr, 2, true, REPLY_TIMEOUT);
}

// The mask must point to 32 readable bytes.
int Tpx2CmdMgr::setPreampOut(const u8* mask32)
{
    if (!mask32)
        return CMD_ERROR_INVALID_ARGUMENT;
    ThreadLock l(&mSync);
    logFunction("Set Preamp Out Sel");
    return sendTpx2CmdRecv(CMD_SET_PREAMP_OUT_SEL, mask32, nullptr, 32, true, REPLY_TIMEOUT);
}

int Tpx2CmdMgr::getChipID(u8* id4)
{
    ThreadLock l(&mSync);
    // As in getOMR, the data starts three bytes into the reply, so four ID bytes need an exchange
    // of seven.
    u8 out[7] = {0}, in[7] = {0};
    int rc = sendTpx2CmdRecv(CMD_GET_CHIPID, out, in, 7, true, REPLY_TIMEOUT);
    if (id4)
        std::memcpy(id4, in + 3, 4);
    return rc;
}

std::string Tpx2CmdMgr::chipIdText(const u8* b)
{
    // Four equal bytes of 00 or FF count as no ID; any other word is decoded.
    if (b[0] == b[1] && b[1] == b[2] && b[2] == b[3] && (b[0] == 0x00 || b[0] == 0xFF))
        return std::string();
    return chipIdWordText(u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3], true);
}

std::string Tpx2CmdMgr::readChipID()
{
    ThreadLock l(&mSync);
    logFunction("Read Chip ID");
    u8 id[4] = {0};
    if (getChipID(id) != 0)
        return std::string();
    return chipIdText(id);
}

// ------------------------------------------------------------------ shutter

u64 Tpx2CmdMgr::shutterTicks(double seconds)
{
    // Written as a negated comparison because a NaN compares false with everything and would pass
    // a test for <= 0.
    if (!(seconds > 0))
        return 0; // also not a number
    const double ticks = seconds * SYS_FREQ;
    // Saturates instead of converting, since a cast of a double beyond the range of u64 is
    // undefined. The fraction of a tick is cut off; 0.001 s gives 50000.
    return ticks >= 18446744073709551615.0 ? ~u64(0) : static_cast<u64>(ticks);
}

int Tpx2CmdMgr::setShutterTime(double seconds)
{
    ThreadLock l(&mSync);
    logFunction("Set Shutter Time");
    const u64 t = shutterTicks(seconds);
    // The 64-bit tick count is spread over four 16-bit registers, lowest word first. For 2 s
    // (100000000 ticks, 0x05F5E100) they get E100, 05F5, 0 and 0.
    const u8 regs[4] = {PERF_CHIP_TIMER1, PERF_CHIP_TIMER2, PERF_TPX2_TIMER3, PERF_TPX2_TIMER4};
    for (int i = 0; i < 4; i++) {
        int rc = writeRegister(PERF_CHIP, regs[i], u16(t >> (16 * i)), true);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int Tpx2CmdMgr::startAcquisition(double seconds, u32)
{
    ThreadLock l(&mSync);
    logFunction("Start Acquisition");
    // The timer registers have to be loaded before the start register is written, as the start
    // itself carries no time.
    setShutterTime(seconds);
    return writeRegister(PERF_CHIP, PERF_CHIP_ACQ_START, 0, true);
}

int Tpx2CmdMgr::abortAcquisition()
{
    ThreadLock l(&mSync);
    logFunction("Abort Acquisition");
    return writeRegister(PERF_CHIP, PERF_CHIP_ACQ_ABORT, 0, true);
}

int Tpx2CmdMgr::readAcqStatus()
{
    // under the lock: an answer of the status must not mix with the answers
    // of another thread's chip or CPU traffic
    ThreadLock l(&mSync);
    return readRegister(PERF_CHIP, PERF_CHIP_ACQ_STATUS, false);
}

} // namespace HwTandrel
