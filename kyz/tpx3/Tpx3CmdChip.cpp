// Tpx3CmdMgr: Timepix3 chip configuration commands (configuration records,
// DACs, test pulses, timer and shutter time stamps, chip ID, resets, power
// and the high-speed output setup).
#include "tpx3/Tpx3CmdMgr.h"
#include "codecs/ChipIdWord.h"

#include "runtime/TimeUtils.h"

#include <cstring>
#include <vector>

namespace HwKyz {

namespace {

// Timer ticks are 25 ns; the high word weighs 2^32 ticks.
constexpr double TIMER_TICK = 2.5e-8;
// 4294967296 ticks of 2.5e-8 s make 107.3741824 s. A reply with high word 1 and low word 20000000
// thus reads as 107.3741824 + 0.5 = 107.8741824 s.
constexpr double TIMER_HIGH_WEIGHT = 107.3741824;

u8 hi(u16 w) { return static_cast<u8>(w >> 8); }
u8 lo(u16 w) { return static_cast<u8>(w & 0xFF); }

} // namespace

// ---- Configuration records -------------------------------------------------------------

int Tpx3CmdMgr::setGenCfg(Tpx3GenCfg cfg)
{
    // The copy in mGenCfg is stored before the send, so it holds the last requested configuration
    // whatever the chip answers. setOutputCfg and setPllCfg keep no such copy;
    // setupHighSpeedOutput edits mOutputCfg and mPllCfg itself before it calls them.
    ThreadLock lock(&mLock);
    mGenCfg = cfg;
    const u16 w = cfg.word();
    return sendTpx3CmdRecvPacket(0, TPX3_GENCFG, 0, hi(w), lo(w), nullptr, true);
}

int Tpx3CmdMgr::readGenCfg(Tpx3GenCfg* cfg)
{
    return readConfigWord(cfg, TPX3_GENCFG, "Read General Cfg");
}

int Tpx3CmdMgr::setOutputCfg(Tpx3OutputCfg cfg, bool wait)
{
    ThreadLock lock(&mLock);
    logFunction("Set Output Cfg");
    const u16 w = cfg.word();
    return sendTpx3CmdRecvPacket(0, TPX3_OUTPUT, 0, hi(w), lo(w), nullptr, wait);
}

int Tpx3CmdMgr::readOutputCfg(Tpx3OutputCfg* cfg)
{
    return readConfigWord(cfg, TPX3_OUTPUT, "Read Output Cfg");
}

int Tpx3CmdMgr::setPllCfg(Tpx3PllCfg cfg, bool wait)
{
    ThreadLock lock(&mLock);
    logFunction("Set PLL Cfg");
    const u16 w = cfg.word();
    return sendTpx3CmdRecvPacket(0, TPX3_PLL, 0, hi(w), lo(w), nullptr, wait);
}

int Tpx3CmdMgr::readPllCfg(Tpx3PllCfg* cfg)
{
    return readConfigWord(cfg, TPX3_PLL, "Read PLL Cfg");
}

int Tpx3CmdMgr::setPwrPulsingCfg(Tpx3PwrPulsing cfg)
{
    ThreadLock lock(&mLock);
    logFunction("Set Pwr Pulsing");
    const u16 w = cfg.word();
    // Power pulsing shares the command group of the general configuration: sub-command 12 writes
    // its word and 13 reads it, while 0 writes the general word.
    return sendTpx3CmdRecvPacket(0, TPX3_GENCFG, 12, hi(w), lo(w), nullptr, true);
}

int Tpx3CmdMgr::readPwrPulsingCfg(Tpx3PwrPulsing* cfg)
{
    ThreadLock lock(&mLock);
    logFunction("Read Pwr Pulsing");
    Tpx3Packet reply;
    int rc = sendTpx3CmdRecvPacket(0, TPX3_GENCFG, 13, 0, 0, &reply, true);
    // cfg may be null, and it is left untouched when the exchange fails. The word sits in the last
    // two data bytes, 3 and 4, high byte first as in the write.
    if (rc == 0 && cfg)
        *cfg = Tpx3PwrPulsing::fromBytes(reply.perifdata()[3], reply.perifdata()[4]);
    return rc;
}

// ---- DACs and test pulses -------------------------------------------------------------------

int Tpx3CmdMgr::senseDac(u8 dac)
{
    ThreadLock lock(&mLock);
    logFunction("Sense Dac");
    return sendTpx3CmdRecvPacket(0, TPX3_ANALOG, 0, 0, dac & 0x1F, nullptr, true);
}

int Tpx3CmdMgr::setExtDac(u8 dac)
{
    ThreadLock lock(&mLock);
    logFunction("Set Ext Dac");
    return sendTpx3CmdRecvPacket(0, TPX3_ANALOG, 1, 0, dac & 0x1F, nullptr, true);
}

int Tpx3CmdMgr::setDac(u8 dac, u16 value)
{
    ThreadLock lock(&mLock);
    // A 9-bit value is split around the 5-bit DAC number: its upper six bits fill d1, its lower
    // three the top of d2. DAC 6 with value 300 gives d1 = 37 (0x25) and d2 = 0x80 | 6 = 0x86. The
    // value must stay within 0-511, as higher bits are cut off: 512 would go out as 0.
    const u8 d1 = static_cast<u8>((value >> 3) & 0x3F);
    const u8 d2 = static_cast<u8>((dac & 0x1F) | (value << 5));
    return sendTpx3CmdRecvPacket(0, TPX3_ANALOG, 2, d1, d2, nullptr, true);
}

int Tpx3CmdMgr::readDac(u8 dac, u16* value)
{
    ThreadLock lock(&mLock);
    logFunction("Read Dac");
    Tpx3Packet reply;
    // Undoes the packing of setDac: bytes 0x25 and 0x86 give (37 << 3) | 4 = 300. The DAC number
    // in the low five bits of the last byte is shifted out.
    int rc = sendTpx3CmdRecvPacket(0, TPX3_ANALOG, 3, 0, dac & 0x1F, &reply, true);
    if (rc == 0 && value)
        *value = static_cast<u16>((reply.perifdata()[3] << 3) | (reply.perifdata()[4] >> 5));
    return rc;
}

int Tpx3CmdMgr::setTpPhasePeriod(u8 phase, u8 period)
{
    ThreadLock lock(&mLock);
    logFunction("Set TP Phase Period");
    return sendTpx3CmdRecvPacket(0, TPX3_ANALOG, 12, phase, period, nullptr, true);
}

int Tpx3CmdMgr::setTpNumber(u16 count)
{
    ThreadLock lock(&mLock);
    logFunction("Set TP Number");
    return sendTpx3CmdRecvPacket(0, TPX3_ANALOG, 13, static_cast<u8>(count >> 8), static_cast<u8>(count & 0xFF),
                                 nullptr, true);
}

int Tpx3CmdMgr::readTpCfg(u8* first, u8* second, u16* count)
{
    ThreadLock lock(&mLock);
    logFunction("Read TP Cfg");
    Tpx3Packet reply;
    int rc = sendTpx3CmdRecvPacket(0, TPX3_ANALOG, 14, 0, 0, &reply, true);
    if (rc == 0) {
        // The first output comes from byte 2 and the second from byte 1, so the order is the
        // reverse of the packet's. The count is high byte first, as setTpNumber sends it: 0x01,
        // 0xF4 is 500. Each output may be null and is then skipped.
        const u8* d = reply.perifdata();
        if (first)
            *first = d[2];
        if (second)
            *second = d[1];
        if (count)
            *count = static_cast<u16>(d[3] << 8 | d[4]);
    }
    return rc;
}

std::string Tpx3CmdMgr::readChipID()
{
    ThreadLock lock(&mLock);
    logFunction("Read Chip ID");
    Tpx3Packet reply;
    // A failed exchange gives an empty string; the error code itself is not passed on.
    if (sendTpx3CmdRecvPacket(0, TPX3_ANALOG, 9, 0, 0, &reply, true) != 0)
        return std::string();
    return chipIdWordText(reply.perifWord(1), false);
}

// ---- Resets and timer ---------------------------------------------------------------------------

int Tpx3CmdMgr::resetMatrix(bool wait)
{
    ThreadLock lock(&mLock);
    logFunction("Reset Matrix");
    return sendTpx3CmdRecvPacket(0, TPX3_MTX_RESET, 0, 0, 0, nullptr, wait);
}

int Tpx3CmdMgr::resetTimer(bool wait)
{
    ThreadLock lock(&mLock);
    logFunction("Reset Timer");
    return sendTpx3CmdRecvPacket(0, TPX3_TIMER, 0, 0, 0, nullptr, wait);
}

int Tpx3CmdMgr::setTimerT0Sync(bool wait)
{
    ThreadLock lock(&mLock);
    logFunction("Set Timer T0Sync");
    return sendTpx3CmdRecvPacket(0, TPX3_TIMER, 10, 0, 0, nullptr, wait);
}

int Tpx3CmdMgr::setTimer(double seconds)
{
    ThreadLock lock(&mLock);
    logFunction("Set Timer");
    u8 b[6];
    // The time becomes a 48-bit count of 25 ns ticks, 1 s being 40000000, and goes out as three
    // 16-bit words with sub-commands 1 to 3. All three are sent even when an earlier one fails.
    // The codes are added up, so after several failures the sum need not match a single error
    // code.
    doubleToInt48(seconds * 4e7, b);
    int rc = sendTpx3CmdRecvPacket(0, TPX3_TIMER, 1, b[1], b[0], nullptr, true);
    rc += sendTpx3CmdRecvPacket(0, TPX3_TIMER, 2, b[3], b[2], nullptr, true);
    rc += sendTpx3CmdRecvPacket(0, TPX3_TIMER, 3, b[5], b[4], nullptr, true);
    return rc;
}

int Tpx3CmdMgr::getTimer(double* seconds)
{
    ThreadLock lock(&mLock);
    logFunction("Get Timer");
    Tpx3Packet reply;
    int rc = sendTpx3CmdRecvPacket(0, TPX3_TIMER, 4, 0, 0, &reply, true);
    if (rc != 0)
        return rc;
    // This pointer is used again for the second log line, after the next exchange has refilled
    // reply, and then shows the high word's bytes. The low word must therefore be copied out
    // before that exchange.
    const u8* d = reply.perifdata();
    const u32 low = reply.perifWord(1);
    log(0, DBG, "Time Low: %02X %02X %02X %02X \n", d[1], d[2], d[3], d[4]);
    rc = sendTpx3CmdRecvPacket(0, TPX3_TIMER, 5, 0, 0, &reply, true);
    if (rc != 0)
        return rc;
    const u32 high = reply.perifWord(1);
    if (seconds)
        *seconds = low * TIMER_TICK + high * TIMER_HIGH_WEIGHT;
    log(0, DBG, "Time High: %02X %02X %02X %02X \n", d[1], d[2], d[3], d[4]);
    return 0;
}

namespace {

// Reads a 64-bit time stamp as two 32-bit words: the low one with lowCmd, the high one with lowCmd
// + 1, so 6 and 7 for the shutter start, 8 and 9 for its end. It takes no lock itself; the calling
// methods hold mLock across both exchanges. On failure *seconds is left as it was.
int readTimePair(Tpx3CmdMgr& cm, u8 lowCmd, double* seconds)
{
    Tpx3Packet reply;
    int rc = cm.sendTpx3CmdRecvPacket(0, TPX3_TIMER, lowCmd, 0, 0, &reply, true);
    if (rc != 0)
        return rc;
    const u32 low = reply.perifWord(1);
    rc = cm.sendTpx3CmdRecvPacket(0, TPX3_TIMER, static_cast<u8>(lowCmd + 1), 0, 0, &reply, true);
    if (rc != 0)
        return rc;
    const u32 high = reply.perifWord(1);
    if (seconds)
        *seconds = low * TIMER_TICK + high * TIMER_HIGH_WEIGHT;
    return 0;
}

// Delivers the low word alone, in ticks, which saves one exchange but wraps every 107.37 s. An
// unsigned difference of two such stamps still holds across one wrap: start 0xFFFFFF00 and end
// 0x00000100 give 512 ticks, or 12.8 us. Longer shutters need the full stamps from readTimePair.
int readTimeLow(Tpx3CmdMgr& cm, u8 lowCmd, u32* ticks)
{
    Tpx3Packet reply;
    int rc = cm.sendTpx3CmdRecvPacket(0, TPX3_TIMER, lowCmd, 0, 0, &reply, true);
    if (rc == 0 && ticks)
        *ticks = reply.perifWord(1);
    return rc;
}

} // namespace

int Tpx3CmdMgr::getShutterStartTime(double* seconds)
{
    ThreadLock lock(&mLock);
    logFunction("Get Shutter Start Time");
    return readTimePair(*this, 6, seconds);
}

int Tpx3CmdMgr::getShutterEndTime(double* seconds)
{
    ThreadLock lock(&mLock);
    logFunction("Get Shutter End Time");
    return readTimePair(*this, 8, seconds);
}

int Tpx3CmdMgr::getShutterStartLowRawTime(u32* ticks)
{
    ThreadLock lock(&mLock);
    logFunction("Get Shutter Start Time");
    return readTimeLow(*this, 6, ticks);
}

int Tpx3CmdMgr::getShutterEndLowRawTime(u32* ticks)
{
    ThreadLock lock(&mLock);
    logFunction("Get Shutter End Time");
    return readTimeLow(*this, 8, ticks);
}

// ---- Test-pulse column register and data-driven read-out ------------------------------------------

int Tpx3CmdMgr::setCTPR(const u8* ctpr)
{
    ThreadLock lock(&mLock);
    logFunction("Set CTPR");
    if (!ctpr)
        return log(TPX3_ERR_BUFFER, ERR, "Cannot set CTPR (no buffer)");
    // The 256-bit column vector goes out in fully reversed bit order.
    u8 data[32];
    // Bytes swap ends and the bits within each byte are mirrored too: 0x01 in ctpr[0] leaves as
    // 0x80 in data[31].
    for (int i = 0; i < 32; i++)
        data[i] = reverseBits(ctpr[31 - i]);
    return sendTpx3PixCmdRecvAck(0, TPX3_MTX_LOAD_CTPR, data, sizeof(data));
}

int Tpx3CmdMgr::readCTPR(u8* ctpr)
{
    ThreadLock lock(&mLock);
    logFunction("Read CTPR");
    if (!ctpr)
        return log(TPX3_ERR_BUFFER, ERR, "Cannot read CTPR (no buffer)");
    // Room for 130 packets of 8 bytes, two more than the 128 decoded below. size goes in as the
    // capacity and is read afterwards as the number of bytes received.
    std::vector<u8> buffer(1040, 0);
    size_t size = buffer.size();
    int rc = sendTpx3PixCmdRecvData(0, TPX3_MTX_READ_CTPR, nullptr, 0, buffer.data(), &size, 2.0);
    if (rc != 0)
        return rc;
    // One packet per double column; only the packets that arrived are decoded.
    size_t packets = size / 8;
    if (packets > 128)
        packets = 128;
    // A short answer is only logged: the columns that arrived are still decoded and the result is
    // 0.
    if (packets < 128)
        log(0, DBG, "Read CTPR: %zu of 128 double columns received", packets);
    for (size_t i = 0; i < packets; i++) {
        const u8* p = buffer.data() + i * 8;
        // The column number has seven bits, four from p[0] and three from p[1]: a low nibble of 2
        // and p[1] = 0xA0 give 16 + 5 = 21. It cannot exceed 127, so the index dcol >> 2 stays
        // within 32 bytes whatever the packet holds.
        const unsigned dcol = ((p[0] << 3) & 0x78) | (p[1] >> 5);
        const unsigned bitA = p[5] & 1;
        const unsigned bitB = (p[5] >> 1) & 1;
        // Four double columns share a byte, two bits each, the lowest column at the top. Column 21
        // lands in ctpr[5] with shift 4, bitA in bit 5 and bitB in bit 4. The bits are ORed in, so
        // the caller must pass a zeroed buffer to see just the chip's settings.
        const unsigned shift = (3 - (dcol & 3)) * 2;
        ctpr[dcol >> 2] = static_cast<u8>(ctpr[dcol >> 2] | (bitA << (shift + 1)) | (bitB << shift));
    }
    return 0;
}

int Tpx3CmdMgr::setDatadriven()
{
    ThreadLock lock(&mLock);
    logFunction("Set Data Driven");
    const u8 zeros[32] = {0};
    return sendTpx3PixCmdRecvAck(0, TPX3_MTX_DATADRIVEN, zeros, sizeof(zeros));
}

// ---- Power, reset and output links --------------------------------------------------------------

int Tpx3CmdMgr::setPower(bool on)
{
    ThreadLock lock(&mLock);
    // setPins takes the whole pin set, so mPins keeps the state of the other pins and only the
    // power bit changes here.
    mPins.power = on ? 1 : 0;
    return setPins(mPins);
}

int Tpx3CmdMgr::resetTpx3Power()
{
    ThreadLock lock(&mLock);
    logFunction("Reset TPX3 Power");
    mPins.reset = 0;
    mPins.power = 0;
    int rc = setPins(mPins);
    if (rc != 0)
        return rc;
    // The lock stays held through both 0.2 s pauses, so methods that take mLock wait until the
    // power is back and has settled.
    sleepThread(0.2);
    mPins.reset = 0;
    mPins.power = 1;
    rc = setPins(mPins);
    if (rc != 0)
        return rc;
    sleepThread(0.2);
    return setPins(mPins);
}

int Tpx3CmdMgr::resetTpx3()
{
    ThreadLock lock(&mLock);
    logFunction("Reset TPX3");
    // The reset pin is raised for 1 ms and lowered again; the 10 ms after it keep the lock, so no
    // command sent under mLock reaches the chip straight after the pulse.
    mPins.reset = 1;
    int rc = setPins(mPins);
    if (rc != 0)
        return rc;
    sleepThread(0.001);
    mPins.reset = 0;
    rc = setPins(mPins);
    if (rc != 0)
        return rc;
    sleepThread(0.01);
    return 0;
}

int Tpx3CmdMgr::setupHighSpeedOutput(u32 chanMask, u8 speed, u8 phaseShift)
{
    // setPllCfg and setOutputCfg take mLock again on this thread, so the lock has to be recursive.
    ThreadLock lock(&mLock);
    if (phaseShift > TPX3_MAX_PHASE_SHIFT) {
        log(0, ERR, "Clock phase shift %u out of range 0-%u, using %u", unsigned(phaseShift),
            unsigned(TPX3_MAX_PHASE_SHIFT), unsigned(TPX3_MAX_PHASE_SHIFT));
        phaseShift = TPX3_MAX_PHASE_SHIFT;
    }
    // The output channels stay off while the PLL and the output clock are changed, and come back
    // only after the 1 ms pause below.
    enableOutputChannels(0);

    mPllCfg.reset = 1;
    mPllCfg.bypass = 0;
    mPllCfg.phShiftDiv = 1;
    mPllCfg.phShiftNum = phaseShift;
    setPllCfg(mPllCfg, false);

    // Speeds 0, 1 and 2 select 4, 3 and 2, and clkSelB follows one below: 3, 2 and 1.
    // tpx3ReadoutMHz reports these speeds as 80, 160 and 320 MHz. With a higher speed number
    // clkSelA keeps its previous value.
    if (speed <= 2)
        mOutputCfg.clkSelA = static_cast<u8>(4 - speed);
    mOutputCfg.clkSelB = static_cast<u8>(mOutputCfg.clkSelA - 1);
    // The chip's word takes the low eight channels only, while enableOutputChannels gets the full
    // mask.
    mOutputCfg.chanMask = static_cast<u8>(chanMask & 0xFF);
    mOutputCfg.optB = 1;
    setOutputCfg(mOutputCfg, false);

    sleepThread(0.001);
    enableOutputChannels(chanMask);
    return 0;
}

} // namespace HwKyz
