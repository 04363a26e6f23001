/*
 * Turns Timepix3 operations into byte frames, sends them to the chip through the FPGA link and
 * reads the replies. An operation builds its command through sendTpx3Packet or sendTpx3Data, and
 * both end in sendTpx3RawData, which holds enable-in low while the frame goes out. When a reply is
 * wanted, enable-in stays low until the reply has been read, so the receiving method has to raise
 * it again, also after a failure. The pins, the channel mask and the configurations last set are
 * kept in members, because their registers are written as whole words. Methods holding mSync call
 * others that take it again, so the lock has to be one that a thread can take repeatedly.
 */
#include "tpx3/Tpx3CmdMgr.h"
#include "codecs/ChipIdWord.h"

#include "FtdiDev.h"
#include "codecs/Mpx2DacStream.h"
#include "devices/AHwDevBase.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace HwTandrel {

namespace {

// Indexed by the high four bits of a command byte: 0x30 gives 3, GENCFG.
const char* const PERIF_NAMES[5] = {"ANALOG", "OUTPUT", "PLL", "GENCFG", "TIMER"};
// Indexed by the low four bits of a command byte, so the position of a name is its code: EF_READ
// stands at 9, the code readChipID sends. A code without a name holds an empty text here, while
// the shorter tables below end in null pointers.
const char* const ANALOG_CMDS[16] = {"SENSE_DAC", "EXT_DAC", "SET_DAC",   "RD_DAC",     "",          "",
                                     "",          "",        "EF_BURN",   "EF_READ",    "EF_BURNCFG", "",
                                     "TP_PERIOD", "TP_PLS_NUM", "TP_CFG_RD", "TP_INT_FIN"};
const char* const CFG_CMDS[16] = {"SET_CFG", "READ_CFG"};
const char* const GENCFG_CMDS[16] = {"SET", "READ", "", "", "SLVCFG", "SLVCGF_RD", "", "", "", "", "", "",
                                     "PWR_PLS_PAT", "PWR_PLS_CFG_RD", "", "PWR_PLS_ON_FIN"};
const char* const TIMER_CMDS[16] = {"RESET",        "SET_15_0",     "SET_31_16",    "SET_47_32",
                                    "RQ_LOW",       "RQ_HIGH",      "RIS_SHUT_LOW", "RIS_SHUT_HIG",
                                    "FAL_SHUT_LOW", "FAL_SHUT_HIGH", "T0SYNC"};

// Seconds to wait for a reply. sendTpx3CmdRecvPacket uses this value and not the timeout it is
// given.
const double TPX3_REPLY_TIMEOUT = 1.0;
// Seconds in one timer tick, the inverse of the 40000000 ticks a second in setTimer; the two must
// change together.
const double TICK = 25e-9;

} // namespace

const char* tpx3PerifName(u8 command)
{
    u8 p = command >> 4;
    return p < 5 ? PERIF_NAMES[p] : "???";
}

const char* tpx3CommandName(u8 command)
{
    // OUTPUT and PLL share one table, since both know only set and read. Command 0x44 picks table
    // 4, entry 4: RQ_LOW.
    const char* const* tables[5] = {ANALOG_CMDS, CFG_CMDS, CFG_CMDS, GENCFG_CMDS, TIMER_CMDS};
    u8 p = command >> 4, c = command & 0x0F;
    if (p >= 5)
        return "???";
    const char* n = tables[p][c];
    if (n)
        return n;
    // A null name can come only from the tables of peripherals 1, 2 and 4, which list fewer than
    // 16 commands.
    return (p == 1 || p == 2 || p == 4) ? "???" : "";
}

u16 Tpx3GenCfg::word() const
{
    // Each field is masked to its width so that a large value cannot spill into its neighbour; bit
    // 8 stays 0. With polarity 1, opMode 2, fastIo 1 and the rest 0 the word is 0x01 + 0x04 + 0x40
    // = 0x45.
    return u16((polarity & 1) | (opMode & 3) << 1 | (grayCnt & 1) << 3 | (acqCmd & 1) << 4 | (tpend & 1) << 5 |
               (fastIo & 1) << 6 | (timeroverflw & 1) << 7 | (seltpdig & 1) << 9 | (seltpext & 1) << 10 |
               (seltoaclk & 1) << 11);
}

u16 Tpx3OutputCfg::word() const
{
    // field[0] fills the low byte. The values of setupTpx3OutputAndPll with mask 7 and field[2] at
    // 0 give 0x07 + 0x400 + 0x1000 + 0x6000 = 0x7407.
    return u16(field[0] | (field[1] & 7) << 8 | (field[2] & 1) << 11 | (field[3] & 1) << 12 | (field[4] & 7) << 13);
}

u16 Tpx3PllCfg::word() const
{
    // Reset 1, PhShiftDiv 1 and PhShiftNum 4, with the rest 0, give 0x02 + 0x10 + 0x100 = 0x112.
    return u16((Bypass & 1) | (Reset & 1) << 1 | (SelVcntrl & 1) << 2 | (DualEdge & 1) << 3 | (PhShiftDiv & 3) << 4 |
               (PhShiftNum & 7) << 6 | (PllOut & 0x1F) << 9);
}

Tpx3CmdMgr::Tpx3CmdMgr(FtdiDev* dev, FileLog* log) : FpgaLink(TPX3, dev, log) {}

Tpx3CmdMgr::~Tpx3CmdMgr() = default;

int Tpx3CmdMgr::setPins(const Tpx3Pins& pins)
{
    ThreadLock l(&mSync);
    // Kept before the write, so after a failed write mPins holds the pins asked for, not those
    // known to be set.
    mPins = pins;
    // Bit 3 is inverted: it is set while powerPulse is 0. Power 1, reset 0, enable-in 1 and
    // powerPulse 1 make 0x5; with powerPulse 0 it is 0xD.
    u16 word = u16((pins.power & 1) | (pins.reset & 1) << 1 | (pins.enableIn & 1) << 2 | (pins.powerPulse ? 0 : 8));
    return writePinWord(word, str::format("PINS  [RAW=%04X, PWR=%d, RST=%d, ENIN=%d, PWRPULS=%d]", word, pins.power,
                                          pins.reset, pins.enableIn, pins.powerPulse));
}

// All pins share one word, so the other pins go out again as mPins holds them.
int Tpx3CmdMgr::setEnableIn(u8 value)
{
    ThreadLock l(&mSync);
    mPins.enableIn = value;
    return setPins(mPins);
}

int Tpx3CmdMgr::readDevStatus()
{
    int v = readRegister(PERF_CHIP, PERF_CHIP_DEV_STATUS, true);
    if (v < 0)
        return v;
    log(0, DBG, "Device status: %04X", v);
    return v;
}

// ------------------------------------------------- Timepix3-only CPU services

int Tpx3CmdMgr::getTempADC(u8 channel, u16* value, bool, int samples, bool debugLines)
{
    ThreadLock l(&mSync);
    QuietLog quiet(mLog, !debugLines);
    const u8 cmd[3] = {'*', 'y', channel};
    // The mean is taken over the good samples only: a request that fails or a reply without the
    // marker is skipped, not repeated.
    u32 sum = 0, counted = 0;
    for (int i = 0; i < samples; i++) {
        u8 a[4] = {0};
        if (sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT) != 0)
            continue;
        u32 v = u32(a[0]) | u32(a[1]) << 8 | u32(a[2]) << 16 | u32(a[3]) << 24;
        log(0, DBG, "ADC[%d]: %u", channel, v);
        // Bits 12 to 27 must hold the marker, and the low 12 bits are the reading. The bytes 34 F2
        // EE 0B form 0x0BEEF234: the marker fits and the reading is 0x234 = 564.
        if (((v >> 12) & 0xFFFF) == 0xBEEF) {
            sum += u32(a[0]) | u32(a[1] & 0x0F) << 8;
            counted++;
        }
    }
    // Also the way out when samples is 0 or less; it keeps the division below from a zero divisor.
    if (!counted) {
        if (value)
            *value = 0;
        return -200;
    }
    // Adding half the divisor rounds to the nearest: a sum of 1003 over 4 samples gives 1005 / 4 =
    // 251, where plain division would give 250.
    if (value)
        *value = u16((sum + counted / 2) / counted);
    return 0;
}

int Tpx3CmdMgr::initCpuBandGap()
{
    // The CPU services here judge success by the arrival of the four reply bytes; the bytes
    // themselves are not checked.
    const u8 cmd[3] = {'*', 'T', 'i'};
    u8 a[4] = {0};
    return sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT) == 0 ? 0 : -1;
}

int Tpx3CmdMgr::setMaxAllowedCpuChipTemp(u16 temp)
{
    // The limit goes out high byte first, whereas the temperature reply in readCpuChipTemperature
    // comes low byte first.
    const u8 cmd[5] = {'*', 'T', 'm', u8(temp >> 8), u8(temp)};
    u8 a[4] = {0};
    return sendCpuDataAndReceive(cmd, 5, a, 4, CMD_DEFAULT_TIMEOUT) == 0 ? 0 : -300;
}

// Returns the 12-bit raw reading. 0 also stands for a failed request, so a caller cannot take it
// as a measured value.
u16 Tpx3CmdMgr::readCpuChipTemperature()
{
    const u8 cmd[3] = {'*', 'T', 't'};
    u8 a[4] = {0};
    if (sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT) != 0)
        return 0;
    u16 v = u16(a[0] | (a[1] & 0x0F) << 8);
    log(0, DBG, "TMP: %u", v);
    return v;
}

int Tpx3CmdMgr::enableCpuMaxChipTempCheck(bool on)
{
    const u8 cmd[3] = {'*', 'T', u8(on ? 'e' : 'd')};
    u8 a[4] = {0};
    return sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT) == 0 ? 0 : -300;
}

// ------------------------------------------------------------ chip transport

int Tpx3CmdMgr::sendTpx3RawData(const u8* frame, size_t length, bool enableAfter)
{
    ThreadLock l(&mSync);
    // Enable-in must be low before the first byte: this is the state in which the chip takes a
    // command.
    int rc = setEnableIn(0);
    if (rc == 0)
        rc = sendData(frame, length, true);
    if (rc != 0) {
        // The text is copied first because the pin write that follows may replace the last error.
        std::string why = lastError();
        setEnableIn(1); // the chip must take the next command
        return log(rc, ERR, "Failed sending tpx3 raw data (%s)", why.c_str());
    }
    // Without enableAfter the pin stays low after a good send, and the caller must raise it once
    // the reply is in.
    if (enableAfter)
        rc = setEnableIn(1);
    return rc;
}

int Tpx3CmdMgr::sendTpx3Packet(u32 header, u8 perif, u8 command, u8 data1, u8 data2, bool enableAfter)
{
    ThreadLock l(&mSync);
    // The high half comes from perif and the low half from command, so callers may pass the full
    // code or just its low half: perif 0x40 with 0x44 or with 0x04 gives 0x44.
    const u8 cmd = u8((perif & 0xF0) | (command & 0x0F));
    const u8 f[FRAME_BYTES] = {0x00, 0xAA, u8(header >> 24), u8(header >> 16), u8(header >> 8), u8(header),
                               cmd,  data1, data2, 0x00};
    log(0, DBG, "TPX3  [AA|%02X_%02X_%02x_%02X|%02X|%02X_%02X] (%s | %u_%u)", f[2], f[3], f[4], f[5], cmd, data1,
        data2, (std::string(tpx3PerifName(cmd)) + " " + tpx3CommandName(cmd)).c_str(), data1, data2);
    return sendTpx3RawData(f, FRAME_BYTES, enableAfter);
}

int Tpx3CmdMgr::sendTpx3Data(u32 header, u8 perif, const u8* data, size_t length, bool enableAfter)
{
    ThreadLock l(&mSync);
    // Seven bytes precede the data (a zero, 0xAA, four of header, the peripheral) and one zero
    // follows: 32 data bytes make a frame of 40.
    std::vector<u8> f(length + 8);
    f[0] = 0x00;
    f[1] = 0xAA;
    f[2] = u8(header >> 24);
    f[3] = u8(header >> 16);
    f[4] = u8(header >> 8);
    f[5] = u8(header);
    f[6] = u8(perif & 0xF0);
    // With no data the pointer may be null, which memcpy must not be given even for a length of 0.
    if (length)
        std::memcpy(&f[7], data, length);
    f[length + 7] = 0x00;
    log(0, DBG, "TPX3  [AA|%02X_%02X_%02x_%02X|%02X] (%s)", f[2], f[3], f[4], f[5], f[6], tpx3PerifName(f[6]));
    return sendTpx3RawData(f.data(), f.size(), enableAfter);
}

// Sends a command and, if expectReply is set, reads the answer while enable-in is still low.
// Without a reply buffer a single packet is awaited as the acknowledge and dropped; its contents
// are not checked.
int Tpx3CmdMgr::sendTpx3CmdRecvPacket(u32 header, u8 perif, u8 command, u8 data1, u8 data2, Tpx3Packet* reply,
                                      double, bool expectReply)
{
    ThreadLock l(&mSync);
    int rc = sendTpx3Packet(header, perif, command, data1, data2, !expectReply);
    if (rc < 0)
        return log(rc, ERR, "Failed sending command (%s)", lastError().c_str());
    if (!expectReply)
        return 0;
    u8 buf[2 * PACKET_BYTES] = {0};
    // A reading command is answered by two packets. Both have to be taken from the link, or the
    // second would be read as the answer to the next command; only the first is handed on.
    const size_t want = reply ? 2 * PACKET_BYTES : PACKET_BYTES;
    rc = receiveData(buf, want, nullptr, true, TPX3_REPLY_TIMEOUT);
    if (rc != 0) {
        // A failed read must release enable-in too, so that a following command starts from the
        // usual pin state.
        setEnableIn(1);
        return log(rc, ERR, "Failed receiving data (%s)", rc == CMD_ERROR_TIMEOUT ? "Timeout" : lastError().c_str());
    }
    if (reply)
        std::memcpy(reply->data, buf, PACKET_BYTES);
    return setEnableIn(1);
}

int Tpx3CmdMgr::sendTpx3CmdRecvAck(u32 header, u8 perif, u8 command, u8 data1, u8 data2, double timeout)
{
    return sendTpx3CmdRecvPacket(header, perif, command, data1, data2, nullptr, timeout, true);
}

int Tpx3CmdMgr::receiveTpx3Packet(Tpx3Packet* packet)
{
    ThreadLock l(&mSync);
    return receiveData(packet->data, PACKET_BYTES, nullptr, true, TPX3_REPLY_TIMEOUT);
}

// Sends a command with a data block and reads either one acknowledge packet or, given a buffer, a
// stream of packets up to its end packet. It takes no lock around the whole exchange: setCTPR and
// setDataDriven call it with mSync held, which keeps other commands from slipping in between send
// and reply.
int Tpx3CmdMgr::sendTpx3PixCmdRecvData(u32 header, u8 perif, const u8* data, size_t length, u8* out,
                                       size_t* outLength, bool untilReadoutEnd, double timeout)
{
    int rc = sendTpx3Data(header, perif, data, length, false);
    if (rc < 0)
        return log(rc, ERR, "Failed sending tpx3 data (%d, %s)", rc, lastError().c_str());
    if (!out || !outLength) {
        u8 ack[PACKET_BYTES];
        rc = receiveData(ack, PACKET_BYTES, nullptr, true, TPX3_REPLY_TIMEOUT);
        setEnableIn(1);
        if (rc != 0)
            return log(rc, ERR, "Failed to receive packet (%s)", rc == CMD_ERROR_TIMEOUT ? "Timeout" : lastError().c_str());
        return 0;
    }
    // outLength is used both ways: the buffer's size on entry, the number of bytes received on
    // return, also after an error in the loop.
    const size_t cap = *outLength;
    // The deadline covers the whole readout and is not moved by arriving data, unlike the one in
    // receiveStream.
    const double deadline = steadyTime() + timeout;
    size_t total = 0;
    rc = 0;
    for (;;) {
        if (total >= cap) {
            log(0, ERR, "Buffer small !!");
            break;
        }
        size_t got = 0;
        // Reads in slices of 10 ms, so a slice that times out is normal and what it brought still
        // counts; just the deadline below ends the wait.
        int r = receiveData(out + total, cap - total, &got, true, 0.01);
        if (r < 0 && r != CMD_ERROR_TIMEOUT) {
            rc = log(r, ERR, "Cannot read data (%d, %s)", r, lastError().c_str());
            break;
        }
        total += got;
        if (steadyTime() > deadline) {
            rc = log(CMD_ERROR_TIMEOUT, ERR, "Timeout");
            break;
        }
        // Looks at the last bytes wherever they fall, on a packet border or not: a full packet
        // length of 0xFF means the stream is broken.
        if (total >= PACKET_BYTES) {
            const u8* last = out + total - PACKET_BYTES;
            if (std::all_of(last, last + PACKET_BYTES, [](u8 b) { return b == 0xFF; })) {
                rc = log(STREAM_ERROR, ERR, "Tpx3 Stream Reading Error (%d).", STREAM_ERROR);
                break;
            }
        }
        // The end packet is looked for only when whole packets have arrived, since the last bytes
        // are no packet otherwise. Any packet starting with 0x71 ends the read, but with
        // untilReadoutEnd its second byte must also be 0xA0 or 0xAF, so other 0x71 packets within
        // the readout do not cut it short.
        if (total && total % PACKET_BYTES == 0) {
            const u8* u = out + total - PACKET_BYTES;
            if (u[0] == 0x71 && (!untilReadoutEnd || u[1] == 0xA0 || u[1] == 0xAF))
                break;
        }
    }
    *outLength = total;
    setEnableIn(1);
    return rc;
}

// --------------------------------------------------- FPGA chip-side controls

int Tpx3CmdMgr::enableChannels(u32 mask, bool timestamps)
{
    ThreadLock l(&mSync);
    // Remembered for enableTimestampSending and enableCommaCounter, which write the same register
    // and must not drop the channels.
    mChannelMask = mask;
    // The register is written whole: channels in the low bits, timestamps in bit 3, comma counter
    // in bit 4. Mask 7 with timestamps gives 0x0F, and this write turns the comma counter off.
    return writeRegister(PERF_CHIP, 2, u16(mask | (timestamps ? 0x08 : 0)), true);
}

int Tpx3CmdMgr::enableTimestampSending(bool on) { return enableChannels(mChannelMask, on); }

int Tpx3CmdMgr::enableCommaCounter(bool timestamps, bool comma)
{
    ThreadLock l(&mSync);
    // Mask 7 with both flags gives 0x1F. A flag passed as false is switched off, not left as it
    // was.
    return writeRegister(PERF_CHIP, 2, u16(mChannelMask | (timestamps ? 0x08 : 0) | (comma ? 0x10 : 0)), true);
}

int Tpx3CmdMgr::enableTpx3Output(bool on)
{
    ThreadLock l(&mSync);
    return writeRegister(PERF_CHIP, 3, on ? 1 : 0, true);
}

// Returns the raw register, in which a set bit means that the channel is not synchronized: 0x0005
// says channel 1 is in step while 0 and 2 are not. setupTpx3OutputAndPll relies on this sense.
int Tpx3CmdMgr::readSyncStatus()
{
    ThreadLock l(&mSync);
    int v = readRegister(PERF_CHIP, 4, true);
    if (v < 0)
        return v;
    log(0, DBG, "Synchronized channels: 0=%s, 1=%s, 2=%s", v & 1 ? "No" : "Yes", v & 2 ? "No" : "Yes",
        v & 4 ? "No" : "Yes");
    return v;
}

// Reads the same register as readSyncStatus, but reports bits 8 to 10, where a set bit does mean
// an error: 0x0200 is an error on channel 1.
int Tpx3CmdMgr::readSyncErrorStatus()
{
    ThreadLock l(&mSync);
    int v = readRegister(PERF_CHIP, 4, true);
    if (v < 0)
        return v;
    log(0, DBG, "Sync errors channels: 0=%s, 1=%s, 2=%s", v & 0x100 ? "Yes" : "No", v & 0x200 ? "Yes" : "No",
        v & 0x400 ? "Yes" : "No");
    return v;
}

int Tpx3CmdMgr::setPower(bool on)
{
    ThreadLock l(&mSync);
    mPins.power = on ? 1 : 0;
    return setPins(mPins);
}

// ---------------------------------------------------------- chip operations

int Tpx3CmdMgr::setGenCfg(const Tpx3GenCfg& cfg)
{
    ThreadLock l(&mSync);
    logFunction("Set General Cfg");
    mGenCfg = cfg;
    u16 w = cfg.word();
    // The configuration word travels high byte first: 0x0045 goes out as 0x00, 0x45.
    return sendTpx3CmdRecvAck(0, 0x30, 0x30, u8(w >> 8), u8(w), TPX3_REPLY_TIMEOUT);
}

// expectAck is false in setupTpx3OutputAndPll, which sends this while the channels are switched
// off and so waits for no answer.
int Tpx3CmdMgr::setOutputCfg(const Tpx3OutputCfg& cfg, bool expectAck)
{
    ThreadLock l(&mSync);
    logFunction("Set Output Cfg");
    u16 w = cfg.word();
    return sendTpx3CmdRecvPacket(0, 0x10, 0x10, u8(w >> 8), u8(w), nullptr, TPX3_REPLY_TIMEOUT, expectAck);
}

int Tpx3CmdMgr::setPllCfg(const Tpx3PllCfg& cfg, bool expectAck)
{
    ThreadLock l(&mSync);
    logFunction("Set PLL Cfg");
    u16 w = cfg.word();
    return sendTpx3CmdRecvPacket(0, 0x20, 0x20, u8(w >> 8), u8(w), nullptr, TPX3_REPLY_TIMEOUT, expectAck);
}

int Tpx3CmdMgr::resetMatrix()
{
    ThreadLock l(&mSync);
    logFunction("Reset Matrix");
    int rc = sendTpx3CmdRecvAck(0, 0xE0, 0xE0, 0, 0, TPX3_REPLY_TIMEOUT);
    // Takes a further packet that may follow the acknowledge, so that it is not read as the next
    // command's reply. None within 10 ms is fine, hence the ignored result.
    u8 extra[PACKET_BYTES];
    receiveData(extra, PACKET_BYTES, nullptr, true, 0.01);
    return rc;
}

// Switches the chip off and on with reset at 0, waiting 200 ms after each change. A failed pin
// write ends the sequence at that step, and mPins keeps the values of that step.
int Tpx3CmdMgr::resetTpx3Power()
{
    ThreadLock l(&mSync);
    logFunction("Reset TPX3 Power");
    mPins.power = 0;
    mPins.reset = 0;
    int rc = setPins(mPins);
    if (rc != 0)
        return rc;
    sleepThread(0.2);
    mPins.power = 1;
    if ((rc = setPins(mPins)) != 0)
        return rc;
    sleepThread(0.2);
    return setPins(mPins);
}

int Tpx3CmdMgr::resetTpx3()
{
    ThreadLock l(&mSync);
    logFunction("Reset TPX3");
    // Reset is pulsed to 1 and back to 0, and 10 ms later powerPulse is set, which clears bit 3 of
    // the pin word.
    mPins.reset = 1;
    int rc = setPins(mPins);
    if (rc != 0)
        return rc;
    mPins.reset = 0;
    if ((rc = setPins(mPins)) != 0)
        return rc;
    sleepThread(0.01);
    mPins.powerPulse = 1;
    if ((rc = setPins(mPins)) != 0)
        return rc;
    sleepThread(0.01);
    return 0;
}

int Tpx3CmdMgr::setupTpx3OutputAndPll(u32 mask)
{
    logFunction("Setup PLL and Output Config");
    // Channels and output are off while the PLL and output settings change, so that the link does
    // not take in data from a half-configured chip.
    enableChannels(0, false);
    enableTpx3Output(false);
    readSyncStatus();
    mPllCfg.Bypass = 0;
    mPllCfg.Reset = 1;
    mPllCfg.PhShiftDiv = 1;
    mPllCfg.PhShiftNum = 4;
    setPllCfg(mPllCfg, false);
    sleepThread(0.01);
    mOutCfg.field[1] = 4;
    mOutCfg.field[4] = 3;
    // The same mask selects the outputs on the chip and, further down, the channels in the FPGA,
    // so the two sides agree.
    mOutCfg.field[0] = u8(mask & 0xFF);
    mOutCfg.field[3] = 1;
    setOutputCfg(mOutCfg, false);
    sleepThread(0.01);
    enableChannels(mask, false);
    int flags = readSyncStatus();
    sleepThread(0.1);
    enableTpx3Output(true);
    int rc = synchronizeStream();
    // Only channels in the mask count: with mask 5, flags of 2 concern the unused channel 1 and do
    // not matter. The test stream must have come through as well.
    if (flags >= 0 && (mask & u32(flags)) == 0 && rc == 0) {
        readSyncStatus();
        return 0;
    }
    // Second chance: if the link can be drained without an error, the setup still counts as done.
    enableTpx3Output(true);
    int drain = readAllToClear(10000, 1000000, 0.05, 1.0);
    if (drain == 0) {
        readSyncStatus();
        return 0;
    }
    // On failure the channels and the output are left off, and what is still in the link is
    // drained. A drain without an error of its own is reported as -1, so this path does not return
    // 0.
    enableChannels(0, false);
    enableTpx3Output(false);
    drain = readAllToClear(10000, 1000000, 0.05, 1.0);
    return log(drain != 0 ? drain : -1, ERR, "Cannot synchronize channels");
}

int Tpx3CmdMgr::synchronizeStream()
{
    ThreadLock l(&mSync);
    logFunction("Synchronization to stream");
    // The level is changed for the burst of packets and put back below; no return may be added in
    // between, or the log would stay at MSG.
    const int level = mLog ? mLog->logLevel() : DBG;
    if (mLog)
        mLog->setLogLevel(MSG);
    int rc = 0;
    // Twenty timer requests go out without reading between them, so their answers collect and can
    // be checked as one block.
    for (int i = 0; i < 20 && rc == 0; i++) {
        rc = sendTpx3Packet(0, 0x40, 0x44, 0, 0, true);
        sleepThread(0.001);
    }
    std::vector<u8> buf(SYNC_BYTES, 0);
    size_t got = 0;
    int r = rc == 0 ? receiveData(buf.data(), SYNC_BYTES, &got, false, 1.0) : rc;
    log(0, MSG, "Received: %d, %u", r, unsigned(got));
    if (mLog && got)
        mLog->logBuffer(0, MSG, buf.data(), got, "Received data:", true, 1000, false);
    // A short block fails even if its packets are good: exactly SYNC_BYTES must arrive.
    bool ok = rc == 0 && r == 0 && got == SYNC_BYTES;
    for (size_t u = 0; ok && u < SYNC_BYTES; u += PACKET_BYTES) {
        const u8* p = &buf[u];
        // One packet that fits none of the three patterns fails the whole test; a stream shifted
        // by a byte is caught this way.
        ok = (p[0] == 0x44 && p[1] == 0x00) || (p[0] == 0x71 && p[1] == 0x44) || (p[0] == 0x71 && p[2] == 0x00);
    }
    if (mLog)
        mLog->setLogLevel(level);
    readSyncStatus();
    return ok ? 0 : -1;
}

int Tpx3CmdMgr::senseDac(u8 code)
{
    ThreadLock l(&mSync);
    logFunction("Sense Dac");
    return sendTpx3CmdRecvAck(0, 0x00, 0x00, 0, u8(code & 0x1F), TPX3_REPLY_TIMEOUT);
}

int Tpx3CmdMgr::setDac(u8 code, u16 value)
{
    ThreadLock l(&mSync);
    logFunction(str::format("Set Dac %d=%d", int(code) - 1, int(value)).c_str());
    // The 9-bit value is split: its upper six bits go into the first byte, its lower three into
    // the top of the second, above the 5-bit code. Value 300 with code 5 gives 0x25 and 0x85. Bits
    // above 511 are cut off.
    return sendTpx3CmdRecvAck(0, 0x00, 0x02, u8((value >> 3) & 0x3F), u8(((value << 5) | (code & 0x1F)) & 0xFF),
                              TPX3_REPLY_TIMEOUT);
}

int Tpx3CmdMgr::readDac(u8 code, u16* value)
{
    ThreadLock l(&mSync);
    logFunction("Read Dac");
    Tpx3Packet p;
    int rc = sendTpx3CmdRecvPacket(0, 0x00, 0x03, 0, u8(code & 0x1F), &p, TPX3_REPLY_TIMEOUT, true);
    // Joins the parts as setDac splits them: 0x25 and 0x85 give 296 + 4 = 300. After a failed read
    // value keeps what it held.
    if (rc == 0 && value)
        *value = u16(p.data[4] << 3 | p.data[5] >> 5);
    return rc;
}

int Tpx3CmdMgr::setTpPhasePeriod(u8 a, u8 b)
{
    ThreadLock l(&mSync);
    logFunction("Set TP Phase Period");
    return sendTpx3CmdRecvAck(0, 0x00, 0x0C, a, b, TPX3_REPLY_TIMEOUT);
}

int Tpx3CmdMgr::setTpNumber(u16 n)
{
    ThreadLock l(&mSync);
    logFunction("Set TP Number");
    return sendTpx3CmdRecvAck(0, 0x00, 0x0D, u8(n >> 8), u8(n), TPX3_REPLY_TIMEOUT);
}

int Tpx3CmdMgr::setCTPR(const u8* bits)
{
    ThreadLock l(&mSync);
    logFunction("Set CTPR");
    // Both the byte order and the bits in each byte are turned round, so the 256 bits go out in
    // fully reversed order: bits[0] ends up reversed in rev[31]. The caller must supply 32 bytes.
    u8 rev[32];
    for (int i = 0; i < 32; i++)
        rev[31 - i] = reverseBitsInByte(bits[i]);
    return sendTpx3PixCmdRecvData(0, 0xC0, rev, 32, nullptr, nullptr, false, TPX3_REPLY_TIMEOUT);
}

int Tpx3CmdMgr::setTimerT0Sync()
{
    ThreadLock l(&mSync);
    logFunction("Set Timer T0Sync");
    return sendTpx3CmdRecvAck(0, 0x40, 0x4A, 0, 0, TPX3_REPLY_TIMEOUT);
}

int Tpx3CmdMgr::resetTimer()
{
    ThreadLock l(&mSync);
    logFunction("Reset Timer");
    return sendTpx3CmdRecvAck(0, 0x40, 0x40, 0, 0, TPX3_REPLY_TIMEOUT);
}

int Tpx3CmdMgr::setTimer(double seconds)
{
    ThreadLock l(&mSync);
    logFunction("Set Timer");
    unsigned char b[6];
    // The time becomes a 48-bit tick count, sent as three 16-bit words: 1 s is 40000000 =
    // 0x02625A00, so the low word is 0x5A00, the middle 0x0262 and the high 0. A failed part does
    // not keep the others from being sent.
    doubleToInt48(seconds * 40000000.0, b);
    return sendTpx3CmdRecvAck(0, 0x40, 0x41, b[1], b[0], TPX3_REPLY_TIMEOUT) +
           sendTpx3CmdRecvAck(0, 0x40, 0x42, b[3], b[2], TPX3_REPLY_TIMEOUT) +
           sendTpx3CmdRecvAck(0, 0x40, 0x43, b[5], b[4], TPX3_REPLY_TIMEOUT);
}

// The high word counts steps of 2^32 ticks: high 1 and low 0 is about 107.4 s.
double Tpx3CmdMgr::timerSeconds(u32 low, u32 high) { return (double(high) * 4294967296.0 + double(low)) * TICK; }

// Leaves value as it was on failure. readTimerPair and readLowWord call it with mSync held.
int Tpx3CmdMgr::readWord(u8 command, u32* value)
{
    Tpx3Packet p;
    int rc = sendTpx3CmdRecvPacket(0, 0x40, command, 0, 0, &p, TPX3_REPLY_TIMEOUT, true);
    if (rc == 0)
        *value = p.value32();
    return rc;
}

// Reads a time as two requests, the low word first. The results are written only after both have
// succeeded, so a failure leaves the caller's variables alone.
int Tpx3CmdMgr::readTimerPair(u8 lowCmd, u8 highCmd, const char* title, double* seconds, u32* rawLow)
{
    ThreadLock l(&mSync);
    logFunction(title);
    u32 low = 0, high = 0;
    int rc = readWord(lowCmd, &low);
    if (rc != 0)
        return rc;
    log(0, DBG, "Time Low: %02X %02X %02X %02X \n", low >> 24, (low >> 16) & 0xFF, (low >> 8) & 0xFF, low & 0xFF);
    if ((rc = readWord(highCmd, &high)) != 0)
        return rc;
    log(0, DBG, "Time High: %02X %02X %02X %02X \n", high >> 24, (high >> 16) & 0xFF, (high >> 8) & 0xFF,
        high & 0xFF);
    if (seconds)
        *seconds = timerSeconds(low, high);
    if (rawLow)
        *rawLow = low;
    return 0;
}

int Tpx3CmdMgr::getTimer(double* seconds) { return readTimerPair(0x44, 0x45, "Get Timer", seconds); }

int Tpx3CmdMgr::getShutterStartTime(double* seconds)
{
    return readTimerPair(0x46, 0x47, "Get Shutter Start Time", seconds);
}

int Tpx3CmdMgr::getShutterEndTime(double* seconds)
{
    return readTimerPair(0x48, 0x49, "Get Shutter End Time", seconds);
}

// For callers content with the low 32 bits: one request instead of two, but the count wraps about
// every 107 s.
int Tpx3CmdMgr::readLowWord(u8 command, const char* title, u32* low)
{
    ThreadLock l(&mSync);
    logFunction(title);
    u32 v = 0;
    int rc = readWord(command, &v);
    if (rc == 0 && low)
        *low = v;
    return rc;
}

int Tpx3CmdMgr::getShutterStartLowRawTime(u32* low) { return readLowWord(0x46, "Get Shutter Start Time", low); }

int Tpx3CmdMgr::getShutterEndLowRawTime(u32* low) { return readLowWord(0x48, "Get Shutter End Time", low); }

int Tpx3CmdMgr::getShutterTime(double* duration, u32* startLow)
{
    logFunction("Get Shutter Time");
    // four words, one request each; the start's raw low word is the one
    // read with it
    double start = 0, end = 0;
    u32 low = 0;
    int rc = readTimerPair(0x46, 0x47, "Get Shutter Start Time", &start, &low);
    // The end is asked for only if the start was read, and the outputs are set only when both are
    // known.
    if (rc == 0)
        rc = readTimerPair(0x48, 0x49, "Get Shutter End Time", &end);
    if (rc != 0)
        return rc;
    if (duration)
        *duration = end - start;
    if (startLow)
        *startLow = low;
    return 0;
}

// Reads raw stream data until the buffer is full, the end packet is seen or nothing has come for
// timeout seconds. 0 is returned only for a full buffer; an end packet before that also gives
// CMD_ERROR_TIMEOUT, so callers must go by received. offset is the number of stream bytes that
// came before this buffer.
int Tpx3CmdMgr::receiveStream(u8* buffer, size_t length, size_t* received, double timeout, size_t offset)
{
    if (received)
        *received = 0;
    if (!mDev || (length && !buffer))
        return log(-1, ERR, "Could not receive data, error: %d (%s)", -1, "No device");
    size_t got = 0;
    double deadline = steadyTime() + timeout;
    while (got < length) {
        // one read: what the link holds now
        const int rc = mDev->receiveAll(reinterpret_cast<char*>(buffer + got), length - got, 1, 0.0);
        if (rc < 0) {
            if (received)
                *received = got; // what arrived before the failure is the caller's
            return log(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
        }
        if (rc == 0) {
            if (steadyTime() >= deadline)
                break;
            continue;
        }
        got += size_t(rc);
        // Each arrival restarts the wait, so timeout limits the silence and not the whole read.
        deadline = steadyTime() + timeout;
        // Packet borders are counted from the start of the stream. If a packet had 6 bytes, offset
        // 4 and got 10 would give whole = 12, and the last whole packet would start at buffer + 2.
        const size_t whole = (offset + got) / PACKET_BYTES * PACKET_BYTES;
        // Holds only if that packet starts inside this buffer; otherwise the pointer would lie
        // before its first byte.
        if (whole >= offset + PACKET_BYTES) {
            const u8* last = buffer + whole - PACKET_BYTES - offset;
            if (last[0] == 0x71 && last[1] == 0xB0)
                break; // the end of the stream
        }
    }
    if (received)
        *received = got;
    if (mLog) {
        if (got == 0)
            mLog->log(0, DBG, std::string("No data received."));
        else
            mLog->logBuffer(DBG, buffer, got, "Received data:");
    }
    return got == length ? 0 : CMD_ERROR_TIMEOUT;
}

int Tpx3CmdMgr::setDataDriven()
{
    ThreadLock l(&mSync);
    logFunction("Set Data Driven");
    const u8 zeros[32] = {0};
    return sendTpx3PixCmdRecvData(0, 0xB0, zeros, 32, nullptr, nullptr, false, TPX3_REPLY_TIMEOUT);
}

std::string Tpx3CmdMgr::readChipID()
{
    ThreadLock l(&mSync);
    logFunction("Read Chip ID");
    Tpx3Packet p;
    int rc = sendTpx3CmdRecvPacket(0, 0x00, 0x09, 0, 0, &p, TPX3_REPLY_TIMEOUT, true);
    // Puts the channel state in the log next to each attempt; the result does not influence the
    // reading.
    readSyncStatus();
    if (rc != 0) {
        // One more try, as the failed one has already raised enable-in again. If this fails too,
        // the empty text tells the caller that there is no ID.
        rc = sendTpx3CmdRecvPacket(0, 0x00, 0x09, 0, 0, &p, TPX3_REPLY_TIMEOUT, true);
        readSyncStatus();
        if (rc != 0)
            return "";
    }
    return chipIdWordText(p.value32(), false);
}

void Tpx3CmdMgr::logGenConfig(const Tpx3GenCfg& c)
{
    // Goes to standard output, not to the log, so the log level has no effect on it; logPllConfig
    // does the same.
    std::printf("%s\nGenConfig Config:\n", std::string(25, '-').c_str());
    std::printf("acqCmd: %d, fastIo: %d, grayCnt: %d, opMode: %d, polarity: %d, seltoaclk: %d, seltpdig: %d, "
                "seltpext: %d, timeroverflw:%d, tpend: %d\n",
                c.acqCmd, c.fastIo, c.grayCnt, c.opMode, c.polarity, c.seltoaclk, c.seltpdig, c.seltpext,
                c.timeroverflw, c.tpend);
    std::printf("%s\n", std::string(25, '-').c_str());
}

void Tpx3CmdMgr::logPllConfig(const Tpx3PllCfg& c)
{
    std::printf("%s\nPLL Config:\n", std::string(25, '-').c_str());
    std::printf("Bypass: %d, PhShiftDiv: %d, PhShiftNum: %d, DualEdge: %d, PllOut: %d, Reset: %d, SelVcntrl: %d\n",
                c.Bypass, c.PhShiftDiv, c.PhShiftNum, c.DualEdge, c.PllOut, c.Reset, c.SelVcntrl);
    std::printf("%s\n", std::string(25, '-').c_str());
}

} // namespace HwTandrel
