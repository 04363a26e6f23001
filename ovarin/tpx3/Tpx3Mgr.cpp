/*
 * Drives one Timepix3 board over its FTDI link: it opens and powers the board, configures the
 * chip, and reads back settings, identity, voltages and temperature. Chip commands go through
 * sendTpx3CmdRecvPacket, or sendTpx3PixCmdRecvData when they carry bulk data, and both check the
 * closing packet of the answer; board commands go straight to mCmdMgr. initDevice has to succeed
 * in opening the device before the rest can work, and closeDevice ends that. Setters keep what was
 * last requested in members such as mPins and mPllCfg, and later steps build on those copies.
 * Failures are returned as codes, with the text kept for getLastError.
 */
#include "tpx3/Tpx3Mgr.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Tpx3PixCfgStream.h"
#include "data/MatrixFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

namespace HwOvarin {

namespace {
constexpr u8 TPX = Tpx3CmdMgr::PERIF_TPX, SPI = Tpx3CmdMgr::PERIF_SPI, RST = Tpx3CmdMgr::PERIF_RST,
             INFO_PERIF = Tpx3CmdMgr::PERIF_INFO, ACQ = Tpx3CmdMgr::PERIF_ACQ;
constexpr size_t FIRMWARE_BYTES = 25;
// Room for 130 packets of six bytes, two more than the 128 that readCTPR waits for, so the byte
// count ends that read before the buffer is full.
constexpr size_t CTPR_READ_BYTES = 780;
constexpr size_t PIXCFG_READ_BYTES = 400000;
constexpr u8 ADC_CS = 1, BIAS_CS = 4;
} // namespace

Tpx3Mgr::Tpx3Mgr(FileLog* log, std::string name) : mLog(log), mName(std::move(name)) {}

// The command manager was given pointers to the device and the chip log, so it goes before both.
// mLog is borrowed and is not deleted here. After closeDevice these pointers are null and nothing
// is left to do.
Tpx3Mgr::~Tpx3Mgr()
{
    delete mCmdMgr;
    mCmdMgr = nullptr;
    if (mDevice) {
        mDevice->closeDevice();
        delete mDevice;
    }
    delete mChipLog;
}

// Returns the code it was given, so a caller can log and return in one statement. The text is
// formatted before mLastError is replaced, so a message may quote getLastError and carry the
// earlier reason inside the new one.
int Tpx3Mgr::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, ERR, text);
    // Taken only after the log call: the mutex is not recursive, and a log handler that asked for
    // the last error in this thread would otherwise block.
    std::lock_guard<std::mutex> lk(mErrorLock);
    mLastError = std::move(text);
    return code;
}

const char* Tpx3Mgr::getLastError() const
{
    std::lock_guard<std::mutex> lk(mErrorLock);
    return mLastErrorCopies.copy(mLastError);
}

void Tpx3Mgr::logFunction(const char* name)
{
    if (!mLog)
        return;
    std::string text = std::string("\n") + name + "\n" + std::string(117, '-') + "\n";
    mLog->logNoTime(DBG, text.c_str());
}

// ---- initialisation -----------------------------------------------------------------

u8 Tpx3Mgr::linkMaskForCount(u8 count)
{
    // One low bit per link, so 3 links give binary 111 = 0x07. Any other count falls back to two
    // links, which setDataLinks has to match.
    switch (count) {
    case 1: return 0x01;
    case 2: return 0x03;
    case 3: return 0x07;
    case 4: return 0x0F;
    default: return 0x03;
    }
}

// Changes only mPins; the caller must write the pins afterwards. With a count of 3, channels 0 to
// 2 follow the switch and channel 3 goes off, but channel 3 is touched only when withChan3 is set
// and otherwise keeps its state.
void Tpx3Mgr::setDataLinks(bool on, bool withChan3)
{
    // a count outside 1-4 uses two links, as the output configuration does
    u8 count = mDataChannelCount >= 1 && mDataChannelCount <= 4 ? mDataChannelCount : 2;
    mPins.dserEn = on;
    mPins.chan0 = on;
    mPins.chan1 = on && count > 1;
    mPins.chan2 = on && count > 2;
    if (withChan3)
        mPins.chan3 = on && count > 3;
}

// The reset pin is held while the power goes off and comes back, and is released only 0.2 s after
// power-on, so the chip does not leave reset on a supply that is still rising. The codes are OR-ed
// together: zero means that every write worked, but a non-zero result need not be one particular
// error code.
int Tpx3Mgr::resetTpx3Pwr()
{
    logFunction("Reset TPX3 Power");
    mPins.reset = 1;
    mPins.pwrOn = 0;
    int rc = writePins();
    sleepThread(0.2);
    mPins.pwrOn = 1;
    rc |= writePins();
    sleepThread(0.2);
    mPins.reset = 0;
    rc |= writePins();
    return rc;
}

// Creates the device and command manager without freeing earlier ones, so a second call needs
// closeDevice first. If opening fails, both are deleted again; after any later failure they stay
// allocated until closeDevice or the destructor.
int Tpx3Mgr::initDevice()
{
    if (mLogTpx3Enabled && mLog && !mChipLog) {
        mChipLog = new FileLog(mLog->getLogFileName() + ".tpx3.log", true, false, false, true);
        mChipLog->setLogLevel(DBG);
    }
    mDevice = new FtdiDev(mName, false);
    mCmdMgr = new Tpx3CmdMgr(mDevice, mLog, mChipLog, false);
    int rc = mDevice->openDevice(false, 0);
    if (rc != 0) {
        logError(rc, "Cannot open device %s, error=%d (%s)", mName.c_str(), rc, mDevice->getLastError());
        delete mCmdMgr;
        mCmdMgr = nullptr;
        delete mDevice;
        mDevice = nullptr;
        return rc;
    }
    // Buffers are cleared on both sides of the mode switch, so that bytes left from before it are
    // not taken for the firmware text, the first answer read.
    mDevice->clearBuffers();
    mDevice->setBitMode(FTDI_SYNC_FIFO);
    mDevice->clearBuffers();

    if (mLog)
        mLog->log(0, DBG, "Init Device\n");
    // An empty version string means that the board did not answer; it gets one more reset and one
    // more try before the initialisation gives up.
    for (int attempt = 0; attempt < 2 && mFirmware.empty(); attempt++) {
        resetDevice();
        sleepThread(0.1);
        mFirmware = readFirmwareVersion();
    }
    if (mFirmware.empty())
        return -1;
    if (mLog)
        mLog->log(0, MSG, "\nFirmware version: %s", mFirmware.c_str());

    // The pin, PLL and output copies go back to their defaults because the power cycle below makes
    // the chip lose whatever they described.
    mPins = Tpx3Pins();
    mPins.dserEn = mPins.chan0 = mPins.chan1 = mPins.chan2 = mPins.chan3 = 0;
    mPllCfg = Tpx3PllCfg();
    mOutputCfg = Tpx3OutputCfg();
    resetTpx3Pwr();
    mPins.dserEn = 1;
    mPins.chan0 = 1;
    mPins.chan1 = mPins.chan2 = mPins.chan3 = 0;
    writePins();
    mPllCfg.bypass = 0;
    mPllCfg.reset = 1;
    mPllCfg.phShiftDiv = 1;
    // Only three bits are kept: a setting of 4 stays 4, while 9 would become 1.
    mPllCfg.phShiftNum = mClkShiftNum & 7;
    setPllCfg(mPllCfg, false);

    // from here the results count
    int sum = 0;
    mPins.dserEn = mPins.chan0 = mPins.chan1 = mPins.chan2 = mPins.chan3 = 0;
    sum += writePins();
    mOutputCfg.cfgBits8to10 = 4;
    mOutputCfg.cfgBits13to15 = 3;
    mOutputCfg.cfgBit12 = 1;
    mOutputCfg.linkMask = linkMaskForCount(mDataChannelCount);
    sum += setOutputCfg(mOutputCfg, false);
    mPins.clkOut = 1;
    sum += writePins();
    // This only prepares mPins; the links reach the board with the pin write that follows
    // pwrPulse.
    setDataLinks(true, true);
    mPins.pwrPulse = 1;
    sum += writePins();
    // The PLL and output commands above did not wait for their answers. This reset stands between
    // them and resetTimer, the first chip command here whose answer is read.
    resetOutFifo();
    sleepThread(0.1);
    // a chip that does not answer fails the first of these: the rest would
    // only wait out their time-outs too
    rc = resetTimer();
    if (rc == 0)
        rc = setTimerT0Sync();
    if (rc == 0)
        rc = resetMatrix();
    sum += rc;
    if (rc != 0)
        return logError(sum, "The Timepix3 chip does not answer (%s)", getLastError());
    sleepThread(0.1);
    mChipId = readChipID();
    if (mLog)
        mLog->logNoTime(MSG, (std::string(111, '-') + "\n\n").c_str());
    return sum;
}

// The reset goes out first because it needs the command manager, which in turn must be deleted
// before the device it uses. The log pointer is dropped, not deleted, so later calls on this
// object log nothing.
int Tpx3Mgr::closeDevice()
{
    if (mDevice) {
        resetDevice();
        mDevice->closeDevice();
        delete mCmdMgr;
        mCmdMgr = nullptr;
        delete mDevice;
        mDevice = nullptr;
    }
    delete mCmdMgr;
    mCmdMgr = nullptr;
    mLog = nullptr;
    delete mChipLog;
    mChipLog = nullptr;
    return 0;
}

// ---- exchange with the chip ---------------------------------------------------------

int Tpx3Mgr::checkCommandEnd(const u8* p)
{
    Tpx3Packet end;
    std::memcpy(end.bytes, p, 6);
    const char* what = nullptr;
    if (end.perif() != 0x70)
        what = "invalid perifery";
    else if (end.param() != 1)
        what = "not command end";
    return what ? logError(-1, "Invalid response to command (%s) (%02X %02X %02X %02X %02X %02X)", what, p[0], p[1],
                           p[2], p[3], p[4], p[5])
                : 0;
}

// Sends one command with enIn high, then lowers it for the answer and raises it again once the
// bytes are in. With a reply wanted, 12 bytes are expected: six of reply, then six of command end;
// without one, just the command end. If wait is false it returns at once with enIn still low and
// the answer unread. A failed receive also leaves enIn low, which does no harm to the next command
// since each raises it first.
int Tpx3Mgr::sendTpx3CmdRecvPacket(u32 header, u8 perif, u8 cmd, u8 d1, u8 d2, Tpx3Packet* reply, double timeout,
                                   bool wait)
{
    if (!mCmdMgr)
        return logError(-1, "Failed sending command (%s)", "device not open");
    setEnableIn(true);
    int rc = mCmdMgr->sendTpx3Packet(header, perif, cmd, d1, d2);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    setEnableIn(false);
    if (!wait)
        return 0;
    u8 buf[12] = {};
    const size_t want = reply ? 12 : 6;
    rc = mCmdMgr->receivePackets(buf, want, timeout);
    if (rc != 0)
        return logError(rc, "Failed receiving packets (%s)", mCmdMgr->getLastError());
    setEnableIn(true);
    if (reply)
        std::memcpy(reply->bytes, buf, 6);
    const u8* end = buf + want - 6;
    rc = checkCommandEnd(end);
    // The command end names the group it answers in the high half of its second byte: after a
    // command to 0x30, anything from 0x30 to 0x3F is accepted. A mismatch means the answer belongs
    // to another command.
    if (rc == 0 && (end[1] & 0xF0) != (perif & 0xF0))
        rc = logError(-1,
                      "Invalid response to command (command end to different perifery) (%02X %02X %02X %02X %02X "
                      "%02X)",
                      end[0], end[1], end[2], end[3], end[4], end[5]);
    return rc;
}

// Without an out buffer this waits for a single command end, using CMD_TIMEOUT and not the timeout
// argument. With one, outLen gives the capacity on entry and the bytes received on return, and a
// null outLen means no room at all. A full buffer or a time-out still returns 0, so a caller that
// needs the whole answer must check outLen or ended. On return enIn is low.
int Tpx3Mgr::sendTpx3PixCmdRecvData(u32 header, u8 perif, const u8* data, size_t n, u8* out, size_t* outLen,
                                    bool stopAtReadoutEnd, double timeout, size_t want, bool* ended)
{
    if (ended)
        *ended = false;
    if (!mCmdMgr)
        return logError(-1, "Failed sending command & data (%s)", "device not open");
    setEnableIn(true);
    int rc = mCmdMgr->sendTpx3Data(header, perif, data, n);
    if (rc != 0)
        return logError(rc, "Failed sending command & data (%s)", mCmdMgr->getLastError());
    setEnableIn(false);
    if (!out) {
        u8 end[6] = {};
        rc = mCmdMgr->receivePackets(end, 6, CMD_TIMEOUT);
        if (rc != 0)
            return logError(rc, "Failed receive packet (%s)", mCmdMgr->getLastError());
        rc = checkCommandEnd(end);
        if (rc == 0 && (end[1] & 0xF0) != (perif & 0xF0))
            rc = logError(-1,
                          "Invalid response to command (command end to different perifery) (%02X %02X %02X %02X "
                          "%02X %02X)",
                          end[0], end[1], end[2], end[3], end[4], end[5]);
        return rc;
    }
    const size_t cap = outLen ? *outLen : 0;
    size_t total = 0;
    // The limit covers the whole read-out, not the gap between blocks: data that keeps coming does
    // not extend it. It is tested after each receive, so a wait can overrun it by about one 0.5 s
    // receive.
    const double deadline = steadyTime() + timeout;
    for (;;) {
        if (total >= cap) {
            if (mLog)
                mLog->log(0, DBG, "Buffer small !!");
            break;
        }
        size_t got = cap - total;
        rc = mCmdMgr->receiveAllPackets(out + total, &got, 0.5);
        if (rc != 0) {
            if (outLen)
                *outLen = total;
            return logError(rc, "Failed receive packet (%s)", mCmdMgr->getLastError());
        }
        total += got;
        if (got == 0)
            sleepThread(0.001);
        // The last six bytes form a packet only when the total is a multiple of six. At 15 bytes,
        // for example, they would straddle two packets, and a data byte of 0x71 could pass for an
        // end.
        if (got > 0 && total % 6 == 0) {
            const u8* last = out + total - 6;
            bool end = stopAtReadoutEnd ? (last[0] == 0x71 && last[1] == 0xA0) || (total == 6 && out[1] == 0xAF)
                                        : last[0] == 0x71;
            if (end) {
                if (ended)
                    *ended = true;
                break;
            }
        }
        // For read-outs without an end packet of their own, reaching the wanted number of bytes
        // counts as the end.
        if (want && total >= want) {
            if (ended)
                *ended = true;
            break;
        }
        if (steadyTime() > deadline) {
            if (mLog)
                mLog->log(0, DBG, "Timeout");
            break;
        }
    }
    if (outLen)
        *outLen = total;
    return 0;
}

// ---- board commands -----------------------------------------------------------------

int Tpx3Mgr::resetDevice()
{
    // With no open board there is nothing to reset and that counts as success, unlike the other
    // board commands, which return -1.
    if (!mCmdMgr)
        return 0;
    logFunction("Reset Device");
    return mCmdMgr->send(RST, 1, 0, 0, 0, 0, 0);
}

int Tpx3Mgr::resetOutFifo()
{
    if (!mCmdMgr)
        return -1;
    logFunction("Reset Out Fifo");
    return mCmdMgr->send(RST, 2, 0, 0, 0, 0, 0);
}

// Returns an empty string on any failure, which initDevice takes as no answer. The buffer is
// zeroed and one byte longer than the read, so a short or unterminated text still ends properly.
std::string Tpx3Mgr::readFirmwareVersion()
{
    if (!mCmdMgr)
        return "";
    logFunction("Firmware Version");
    u8 buf[FIRMWARE_BYTES + 1] = {};
    if (mCmdMgr->send(INFO_PERIF, 1, 0, 0, 0, 0, 2) != 0)
        return "";
    size_t n = FIRMWARE_BYTES;
    if (mCmdMgr->receiveRaw(buf, &n, CMD_TIMEOUT) != 0)
        return "";
    buf[FIRMWARE_BYTES] = 0;
    return std::string(reinterpret_cast<const char*>(buf));
}

// Stores the pins even when no board is open, then sends all of them as one 24-bit word, high byte
// first: 0x012345 goes out as 01, 23, 45. The flag value 4 accompanies only the first write that
// has clkOut on; mClockOutSent remembers that.
int Tpx3Mgr::setPins(const Tpx3Pins& pins)
{
    mPins = pins;
    if (!mCmdMgr)
        return -1;
    u8 flags = 0;
    if (pins.clkOut && !mClockOutSent) {
        flags = 4;
        mClockOutSent = true;
    }
    const u32 w = pins.word();
    return mCmdMgr->send(TPX, 1, 0, static_cast<u8>(w >> 16), static_cast<u8>(w >> 8), static_cast<u8>(w), flags);
}

int Tpx3Mgr::setEnableIn(bool on)
{
    mPins.enIn = on;
    return writePins();
}

int Tpx3Mgr::setTriggerSettings(u8 stg, bool t0SyncReset)
{
    logFunction("Trigger Settings");
    if (!mCmdMgr)
        return -1;
    // The sync reset is bit 2 of the settings byte: stg 2 with the reset gives 6. An stg that
    // already contains 4 turns it on whatever t0SyncReset says.
    return mCmdMgr->send(ACQ, 5, 0, 0, 0, static_cast<u8>(stg | (t0SyncReset ? 4 : 0)), 0);
}

int Tpx3Mgr::setupADC(u32 value24, bool a, bool b)
{
    if (!mCmdMgr)
        return -1;
    u8 d0 = static_cast<u8>(0x20 | (b ? 2 : 0) | (a ? 1 : 0));
    int rc = mCmdMgr->send(SPI, 1, d0, static_cast<u8>(value24 >> 16), static_cast<u8>(value24 >> 8),
                           static_cast<u8>(value24), 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

// ---- chip commands --------------------------------------------------------------------

int Tpx3Mgr::resetMatrix()
{
    logFunction("Reset Matrix");
    return sendTpx3CmdRecvPacket(0, 0xE0, 0, 0, 0, nullptr);
}

// Common path of the 16-bit configuration setters. The image goes high byte first, so 0x1234 is
// sent as 0x12, 0x34, the order in which readImage puts it together again.
int Tpx3Mgr::writeImage(const char* name, u8 perif, u8 cmd, u16 image, bool wait)
{
    logFunction(name);
    return sendTpx3CmdRecvPacket(0, perif, cmd, static_cast<u8>(image >> 8), static_cast<u8>(image), nullptr,
                                 CMD_TIMEOUT, wait);
}

// Writes the image only on success, and it must not be null; the readers pass a local variable and
// then treat their own output pointer as optional.
int Tpx3Mgr::readImage(const char* name, u8 perif, u8 cmd, u16* image)
{
    logFunction(name);
    Tpx3Packet r;
    int rc = sendTpx3CmdRecvPacket(0, perif, cmd, 0, 0, &r);
    if (rc == 0)
        *image = static_cast<u16>(r.bytes[4] << 8 | r.bytes[5]);
    return rc;
}

// Like the other configuration setters, this keeps the copy before sending, so after a failure the
// member holds what was asked for, not what the chip has. The matching read functions leave the
// member alone.
int Tpx3Mgr::setGenCfg(const Tpx3GenCfg& cfg)
{
    mGenCfg = cfg;
    return writeImage("Set General Config", 0x30, 0, cfg.image(), true);
}

int Tpx3Mgr::readGenCfg(Tpx3GenCfg* cfg)
{
    u16 v = 0;
    int rc = readImage("Read General Config", 0x30, 1, &v);
    if (rc == 0 && cfg)
        *cfg = Tpx3GenCfg::fromImage(v);
    return rc;
}

int Tpx3Mgr::setOutputCfg(const Tpx3OutputCfg& cfg, bool wait)
{
    mOutputCfg = cfg;
    return writeImage("Set Output Config", 0x10, 0, cfg.image(), wait);
}

int Tpx3Mgr::readOutputCfg(Tpx3OutputCfg* cfg)
{
    u16 v = 0;
    int rc = readImage("Read Output Config", 0x10, 1, &v);
    if (rc == 0 && cfg)
        *cfg = Tpx3OutputCfg::fromImage(v);
    return rc;
}

int Tpx3Mgr::setPllCfg(const Tpx3PllCfg& cfg, bool wait)
{
    mPllCfg = cfg;
    return writeImage("Set PLL Config", 0x20, 0, cfg.image(), wait);
}

int Tpx3Mgr::readPllCfg(Tpx3PllCfg* cfg)
{
    u16 v = 0;
    int rc = readImage("Read PLL Config", 0x20, 1, &v);
    if (rc == 0 && cfg)
        *cfg = Tpx3PllCfg::fromImage(v);
    return rc;
}

int Tpx3Mgr::setPwrPulsingCfg(const Tpx3PwrPulsing& p)
{
    mPwrPulsing = p;
    return writeImage("Set Power Pulsing Config", 0x30, 12, p.image(), true);
}

int Tpx3Mgr::readPwrPulsingCfg(Tpx3PwrPulsing* p)
{
    u16 v = 0;
    int rc = readImage("Read Power Pulsing Config", 0x30, 13, &v);
    if (rc == 0 && p)
        *p = Tpx3PwrPulsing::fromImage(v);
    return rc;
}

int Tpx3Mgr::senseDac(u8 code)
{
    logFunction("Sense DAC");
    const int rc = sendTpx3CmdRecvPacket(0, 0x00, 0, 0, code & 0x1F, nullptr);
    // Remembered only once the chip accepted it, because readTemperature switches the sensing
    // elsewhere and uses this to put it back.
    if (rc == 0)
        mSensedDac = code & 0x1F;
    return rc;
}

int Tpx3Mgr::setExtDac(u8 code)
{
    logFunction("Set Ext DAC");
    return sendTpx3CmdRecvPacket(0, 0x00, 1, 0, code & 0x1F, nullptr);
}

// Packs a 9-bit value and a 5-bit code into two bytes. Value 300 with code 5 becomes 37 (300 >> 3)
// and 0x85 (the low bits 4 << 5, plus 5). Higher bits of either are dropped, so 512 would be sent
// as 0.
int Tpx3Mgr::setDac(u8 code, u16 value)
{
    logFunction("Set DAC");
    return sendTpx3CmdRecvPacket(0, 0x00, 2, static_cast<u8>((value >> 3) & 0x3F),
                                 static_cast<u8>((value << 5) | (code & 0x1F)), nullptr);
}

int Tpx3Mgr::readDac(u8 code, u16* value)
{
    logFunction("Read DAC");
    Tpx3Packet r;
    int rc = sendTpx3CmdRecvPacket(0, 0x00, 3, 0, code & 0x1F, &r);
    // Undoes the packing of setDac: bytes 37 and 0x85 give 37 << 3 | 4 = 300.
    if (rc == 0 && value)
        *value = static_cast<u16>(r.bytes[4] << 3 | r.bytes[5] >> 5);
    return rc;
}

int Tpx3Mgr::setTpPhasePeriod(u8 phase, u8 period)
{
    logFunction("Set TP Phase & Period");
    return sendTpx3CmdRecvPacket(0, 0x00, 12, phase, period, nullptr);
}

int Tpx3Mgr::setTpNumber(u16 n)
{
    logFunction("Set TP Number");
    return sendTpx3CmdRecvPacket(0, 0x00, 13, static_cast<u8>(n >> 8), static_cast<u8>(n), nullptr);
}

// Each output is optional. Phase is sent before period, but in the reply the period is in byte 2
// and the phase in byte 3.
int Tpx3Mgr::readTpCfg(u8* phase, u8* period, u16* n)
{
    logFunction("Read TP Config");
    Tpx3Packet r;
    int rc = sendTpx3CmdRecvPacket(0, 0x00, 14, 0, 0, &r);
    if (rc != 0)
        return rc;
    if (n)
        *n = static_cast<u16>(r.bytes[4] << 8 | r.bytes[5]);
    if (phase)
        *phase = r.bytes[3];
    if (period)
        *period = r.bytes[2];
    return 0;
}

std::string Tpx3Mgr::readChipID()
{
    logFunction("Read Chip ID");
    Tpx3Packet r;
    if (sendTpx3CmdRecvPacket(0, 0x00, 9, 0, 0, &r) != 0)
        return "";
    const u32 d = r.word();
    // Builds the name from three fields of the word: 0x00012C35 gives x = 300, y = 3, w = 5 and so
    // "E03-W0300", the letter being 64 + w. When bits 20 and 21 are not zero, they select one of
    // the fields to be replaced by the value from bit 22 upwards.
    u32 x = (d >> 8) & 0xFFF, y = (d >> 4) & 0xF, w = d & 0xF;
    const u32 sel = (d >> 20) & 3, ext = d >> 22;
    if (sel == 1)
        w = ext;
    else if (sel == 2)
        y = ext;
    else if (sel == 3)
        x = ext;
    return str::format("%c%02u-W%04u", static_cast<char>(64 + (w & 0x3F)), y, x);
}

int Tpx3Mgr::resetTimer()
{
    logFunction("Reset Timer");
    return sendTpx3CmdRecvPacket(0, 0x40, 0, 0, 0, nullptr);
}

int Tpx3Mgr::setTimerT0Sync()
{
    logFunction("Set Timer T0Sync");
    return sendTpx3CmdRecvPacket(0, 0x40, 10, 0, 0, nullptr);
}

int Tpx3Mgr::setCTPR(const u8* ctpr)
{
    logFunction("Set CTPR");
    if (!ctpr)
        return logError(-1004, "Invalid CTPR buffer");
    // Byte order and bit order are both turned round, so the whole register goes out back to
    // front: bit 0 of the first byte becomes bit 7 of the last one sent.
    u8 data[CTPR_BYTES];
    for (size_t i = 0; i < CTPR_BYTES; i++)
        data[i] = reverseBitsInByte(ctpr[CTPR_BYTES - 1 - i]);
    return sendTpx3PixCmdRecvData(0, 0xC0, data, CTPR_BYTES, nullptr, nullptr, false, CMD_TIMEOUT);
}

int Tpx3Mgr::readCTPR(u8* out)
{
    logFunction("Read CTPR");
    if (!out)
        return logError(-1004, "Invalid CTPR buffer");
    std::memset(out, 0, CTPR_BYTES);
    u8 buf[CTPR_READ_BYTES] = {};
    size_t n = sizeof buf;
    // the read-out is the 128 packets: it has no end packet of its own
    int rc = sendTpx3PixCmdRecvData(0, 0xD0, nullptr, 0, buf, &n, false, CMD_TIMEOUT, CTPR_PACKETS * 6);
    if (rc != 0)
        return rc;
    // A time-out in the read loop returns 0, so a short read-out shows only in the byte count.
    if (n < CTPR_PACKETS * 6)
        return logError(-1, "Read CTPR: %u of %u bytes received", static_cast<unsigned>(n),
                        static_cast<unsigned>(CTPR_PACKETS * 6));
    for (size_t k = 0; k < CTPR_PACKETS; k++) {
        const u8* p = buf + 6 * k;
        // Each packet carries a 7-bit address and two register bits, so four packets fill one
        // byte. Address 5 goes to out[1] with s = 4: bit 1 of p[5] lands in bit 4 and bit 0 in bit
        // 5. The bits are OR-ed in, which is why out is cleared first.
        unsigned a = ((p[0] << 3) & 0x7F) | (p[1] >> 5);
        unsigned s = (~a & 3) << 1;
        out[(a >> 2) & 31] |= static_cast<u8>(((p[5] >> 1) & 1) << s | (p[5] & 1) << (s + 1));
    }
    return 0;
}

void Tpx3Mgr::pixCfgToBuffer(const u8* cfg, u8* stream) { tpx3PixCfgToStream(cfg, stream); }

// Takes one byte per pixel and sends the converted stream as four commands, each waiting for its
// command end. A failure stops at that block, with the earlier ones already sent.
int Tpx3Mgr::setPixCfg(const u8* cfg, size_t n)
{
    logFunction("Set Pixel Config");
    if (!cfg || n < MATRIX_PIXELS)
        return logError(-1004, "Pixel configuration buffer too small (%u < %u)", static_cast<unsigned>(cfg ? n : 0),
                        static_cast<unsigned>(MATRIX_PIXELS));
    std::vector<u8> stream(PIXCFG_STREAM_BYTES);
    pixCfgToBuffer(cfg, stream.data());
    std::vector<u8> block(PIXCFG_BLOCK_BYTES);
    for (unsigned k = 0; k < 4; k++) {
        // The 32 bytes ahead of the data are all ones except for eight zero bytes that move down
        // with the block: bytes 24 to 31 for block 0, 16 to 23 for block 1, and 0 to 7 for block
        // 3.
        std::memset(block.data(), 0xFF, 32);
        std::memset(block.data() + 24 - 8 * k, 0, 8);
        std::memcpy(block.data() + 32, stream.data() + k * 12288, 12288);
        int rc = sendTpx3PixCmdRecvData(0, 0x80, block.data(), block.size(), nullptr, nullptr, false, CMD_TIMEOUT);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int Tpx3Mgr::loadPixCfgFromFile(const char* path)
{
    mPixCfgBuffer.reinit(MATRIX_PIXELS);
    int rc = readAsciiMatrix(path, DT_BYTE, MATRIX_PIXELS, mPixCfgBuffer.data());
    if (rc != 0)
        return logError(rc, "Cannot load pixel configuration from %s", path ? path : "");
    return setPixCfg(mPixCfgBuffer.data(), MATRIX_PIXELS);
}

void Tpx3Mgr::convDataToPixCfg(const u8* data, size_t n, u8* cfg) { tpx3StreamToPixCfg(data, n, cfg); }

int Tpx3Mgr::readPixCfg(u8* cfg, size_t n)
{
    logFunction("Read Pixel Config");
    if (!cfg || n < MATRIX_PIXELS)
        return logError(-1004, "Pixel configuration buffer too small (%u < %u)", static_cast<unsigned>(cfg ? n : 0),
                        static_cast<unsigned>(MATRIX_PIXELS));
    u8 param[32] = {};
    int rc = sendTpx3PixCmdRecvData(0, 0x90, param, sizeof param, nullptr, nullptr, false, CMD_TIMEOUT);
    if (rc != 0)
        return rc;
    // The exchange above left enIn low; it is raised here, before the pause and the second command
    // that fetches the data.
    setEnableIn(true);
    sleepThread(0.1);
    param[17] = 0x40;
    std::vector<u8> buf(PIXCFG_READ_BYTES);
    size_t got = buf.size();
    rc = sendTpx3PixCmdRecvData(0, 0xA0, param, sizeof param, buf.data(), &got, false, 5.0);
    if (rc != 0)
        return rc;
    // Cleared only after the exchange succeeded, so an error return leaves the caller's buffer as
    // it was.
    std::memset(cfg, 0, MATRIX_PIXELS);
    convDataToPixCfg(buf.data(), got, cfg);
    return 0;
}

// ---- board ADC, temperature, bias -------------------------------------------------------

int Tpx3Mgr::spi(u8 cmd, u8 d3, u8 flags) { return mCmdMgr ? mCmdMgr->send(SPI, cmd, 0, 0, 0, d3, flags) : -1; }

// Selects the converter if asked, sends the two command bytes and reads two bytes back. With cs
// false nothing checks mCmdMgr first, so the board must be open. A failed read gives code 0 if
// nothing arrived.
int Tpx3Mgr::readAdcCode(const u8 command[2], u16* code, bool cs, u8 csNum)
{
    int rc = 0;
    if (cs)
        rc = spi(2, csNum, 2);
    if (rc == 0)
        rc = mCmdMgr->send(SPI, 0, command, 2, 0);
    if (rc == 0)
        rc = spi(3, 0, 0);
    u8 r[3] = {};
    size_t n = 2;
    if (rc == 0)
        rc = mCmdMgr->receiveRaw(r, &n, CMD_TIMEOUT);
    if (rc == 0 && n < 2)
        rc = logError(-1, "ADC value not received (%u bytes)", static_cast<unsigned>(n));
    // The select is released even after a failure, so the converter does not stay selected for the
    // next SPI transfer; the first error is still the one returned.
    int rcCs = spi(2, 0, 0);
    if (rc == 0)
        rc = rcCs;
    if (code)
        *code = static_cast<u16>((r[0] & 0x0F) << 8 | r[1]);
    return rc;
}

int Tpx3Mgr::readAdcChannel(u8 cs, u8 channel, u16* code)
{
    if (!mCmdMgr)
        return -1;
    // The channel's low bit goes to the top of the second byte and the rest into the first:
    // channel 3 gives 0x19, 0x80, the same command that readTemperature uses.
    const u8 cmd[2] = {static_cast<u8>(0x18 | ((channel >> 1) & 7)), static_cast<u8>((channel & 1) << 7)};
    int rc = readAdcCode(cmd, code, true, cs);
    int rcFifo = resetOutFifo();
    return rc != 0 ? rc : rcFifo;
}

int Tpx3Mgr::readADC(u8 cs, u8 channel, double* volts)
{
    logFunction("Read ADC");
    u16 code = 0;
    int rc = readAdcChannel(cs, channel, &code);
    // Full scale 4095 is 2.5 V, so a code of 2048 is about 1.25 V.
    if (rc == 0 && volts)
        *volts = code / 4095.0 * 2.5;
    return rc;
}

// Has the chip output two sense codes in turn, measures both on ADC channel 3 and converts their
// difference: 0.1 V gives 88.75 - 60.73 = 28.02 degrees.
int Tpx3Mgr::readTemperature(double* celsius)
{
    logFunction("Read temperature");
    if (!mCmdMgr)
        return -1;
    setupADC(5, false, false);
    const u8 cmd[2] = {0x19, 0x80};
    double v[2] = {0, 0};
    const u8 codes[2] = {28, 29};
    int rc = 0;
    for (int k = 0; k < 2; k++) {
        // Sent directly, not through senseDac, which would overwrite the mSensedDac that is
        // restored after the loop.
        rc |= sendTpx3CmdRecvPacket(0, 0x00, 0, 0, codes[k], nullptr);
        u16 code = 0;
        rc |= readAdcCode(cmd, &code, true, ADC_CS);
        v[k] = code / 4095.0 * 2.5;
    }
    if (mSensedDac >= 0)
        rc |= sendTpx3CmdRecvPacket(0, 0x00, 0, 0, static_cast<u8>(mSensedDac), nullptr);
    if (celsius)
        *celsius = 88.75 - (v[1] - v[0]) * 607.3;
    return 0;
}

int Tpx3Mgr::setBias(double volts)
{
    logFunction("Set Bias");
    if (!mCmdMgr)
        return -1;
    // The scale is inverted: 1 V gives code 255 and 101 V gives 18 (18.8 cut off). The clamp keeps
    // the code within 1 to 255, so voltages below 1 V act like 1 V, and those above roughly 108 V
    // all give 1.
    int code = static_cast<int>((volts - 1) * -2.36196319 + 255);
    code = code < 1 ? 1 : code > 255 ? 255 : code;
    const u8 byte = static_cast<u8>(code);
    int rc = mCmdMgr->send(SPI, 1, 16, 0, 0, 5, 0);
    if (rc == 0)
        rc = mCmdMgr->send(SPI, 0, &byte, 1, 0);
    if (rc == 0)
        rc = spi(2, BIAS_CS, 0);
    if (rc == 0)
        rc = spi(3, 0, 0);
    if (rc == 0)
        rc = spi(2, 0, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

} // namespace HwOvarin
