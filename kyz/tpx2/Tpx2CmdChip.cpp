// Tpx2CmdMgr: the operations on the Timepix2 chip, carried by chip packets.
#include "tpx2/Tpx2CmdMgr.h"

#include "codecs/ChipIdWord.h"
#include "codecs/Tpx2Stream.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cstdio>
#include <vector>

namespace HwKyz {

// Turns chip operations into a command byte and a payload, splitting numbers high byte first, and
// hands them to the packet methods. Short commands go through sendTpx2CommandAndReceive;
// whole-matrix data pass through readPlanes and writePlanes, which convert between 65536 pixel
// values and bit planes. readCounters and testPulses use no command packet and drive the FPGA
// registers directly. Methods can nest because the lock is recursive, and the outermost one holds
// the sequence together. The four DAC arrays share one index, so a row must be changed in all of
// them.
const char* const DAC_NAMES[TPX2_DAC_COUNT] = {
    "VBIAS_PREAMP_ON", "VBIAS_PREAMP_OFF", "VBIAS_LS_ON",    "VBIAS_LS_OFF",   "VCASC_PREAMP",
    "VFBK",            "TH",               "VTHCOARSE",      "VTHFINE",        "VBIAS_IKRUM",
    "VBIAS_DISCPMOS",  "VBIAS_DISCNMOS",   "VCASC_DISC",     "VBIAS_THS",      "VGND",
    "VTPCOARSE",       "VTPFINE",          "VBIAS_SLVS",     "VCM_SLVS",       "VBIAS_RES"};
// The width also decides the payload length in setDac: rows 6, 8 and 16 (14, 10 and 10 bits) take
// two bytes, the others one.
const int DAC_BITS_SIZE[TPX2_DAC_COUNT] = {8, 4, 8, 4, 8, 8, 14, 4, 10, 8, 8, 8, 8, 8, 8, 8, 10, 8, 8, 4};
// Look the command up here instead of computing it from the index: row 5 is 0x95, row 6 is 0xFF,
// row 7 is 0x96 and row 17 falls back to 0x88.
const u8 DACS_SET_CMD[TPX2_DAC_COUNT] = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0xFF, 0x96, 0x97, 0x98,
                                         0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x88, 0x89, 0x8A};
const u16 DEFAULT_DAC_VALS[TPX2_DAC_COUNT] = {110, 5,   128, 11, 115, 205, 2000, 7,   950, 5,
                                              145, 105, 150, 60, 185, 14,  800,  254, 254, 7};
// Codes repeat (8 at indexes 6 and 7, 13 at 17 and 25), so a code cannot be turned back into one
// sense index.
const u8 DACS_DACOUT_CODES[TPX2_SENSE_COUNT] = {0,  21, 23, 24, 6,  7,  8,  8,  1,  22, 2,  9,  3,
                                                10, 4,  5,  12, 13, 20, 19, 18, 17, 16, 15, 14, 13};

namespace {
// The READ_COUNTER, WRITE_COUNTER and RESET_COUNTER values are bases to which the counter number 0
// to 3 is added; writing ends at 0xF9, just below the reset base 0xFA.
const u8 CMD_SET_OMR = 0x80, CMD_TOA_DIV = 0x81, CMD_DACOUT = 0x82, CMD_TP_COUNT = 0x83, CMD_TP_WIDTH = 0x84,
         CMD_COLHIT = 0x85, CMD_PROBE0 = 0x86, CMD_PROBE1 = 0x87, CMD_GET_OMR = 0xA0, CMD_FUSE_ADDR = 0xC0,
         CMD_PREAMP = 0xC2, CMD_CHIP_ID = 0xC3, CMD_GET_FUSE_ADDR = 0xC4, CMD_BURN = 0xCD, CMD_SET_CONF = 0xD0,
         CMD_SET_TRIM = 0xD1, CMD_READ_CONF = 0xD8, CMD_READ_TRIM = 0xD9, CMD_READ_COUNTER = 0xE0,
         CMD_WRITE_COUNTER = 0xF6, CMD_RESET_COUNTER = 0xFA;
// 9 head bytes + 65536 pixels x 4 bits / 8 = 32768 image bytes + 3 tail bytes.
const size_t CONF_READ = 32780;

} // namespace

// Packs x into bits 0-3, y into 4-7, wafer into 8-19, mode into 20-21 and ext from 22 up. Wafer 5,
// x 1, y 2 with mode and ext 0 gives 0x500 | 0x20 | 1 = 0x521. Values too large for x, y, wafer or
// mode are cut by the masks, so callers check ranges first.
u32 encodeChipID(int wafer, int x, int y, int mode, int ext)
{
    const u32 w = ((static_cast<u32>(wafer) << 8) & 0xFFF00) | ((static_cast<u32>(y) * 16) & 0xFF) |
                  (static_cast<u32>(x) & 15) | ((static_cast<u32>(mode) << 20) & 0x300000) |
                  (static_cast<u32>(ext) << 22);
    std::printf("%s\n", chipIdWordText(w, true).c_str());
    return w;
}

// ---- DACs, OMR -------------------------------------------------------------------------

int Tpx2CmdMgr::setDac(int index, u16 value)
{
    if (index < 0 || index >= TPX2_DAC_COUNT)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid DAC index %d", index);
    ThreadLock lock(&mLock);
    char title[96];
    std::snprintf(title, sizeof(title), "Set DAC %d (%s) value = %d", index, DAC_NAMES[index], int(value));
    logFunction(title);
    u8 payload[2];
    size_t n = 1;
    // An 8-bit row sends 110 as 0x6E; TH (14 bits) sends 2000 = 0x07D0 as 0x07, 0xD0. The value is
    // not compared with the row's width.
    if (DAC_BITS_SIZE[index] <= 8)
        payload[0] = static_cast<u8>(value & 0xFF);
    else {
        payload[0] = static_cast<u8>(value >> 8);
        payload[1] = static_cast<u8>(value & 0xFF);
        n = 2;
    }
    return sendTpx2CommandAndReceive(DACS_SET_CMD[index], payload, nullptr, n);
}

// Stops at the first DAC that fails and returns its code; the DACs before it keep their new
// values.
int Tpx2CmdMgr::setDefaultDacs()
{
    ThreadLock lock(&mLock);
    logFunction("Set Default DACS");
    for (int i = 0; i < TPX2_DAC_COUNT - 1; i++) {
        int rc = setDac(i, DEFAULT_DAC_VALS[i]);
        if (rc)
            return rc;
    }
    return 0;
}

int Tpx2CmdMgr::setDacOut(int index)
{
    if (index < 0 || index >= TPX2_SENSE_COUNT)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid sense index %d", index);
    ThreadLock lock(&mLock);
    char title[48];
    std::snprintf(title, sizeof(title), "Set Dac Out %d", index);
    logFunction(title);
    // The chip gets the table's code, not the index: sense index 1 sends 21.
    return sendTpx2CommandAndReceive(CMD_DACOUT, &DACS_DACOUT_CODES[index], nullptr, 1);
}

int Tpx2CmdMgr::getOMR(Tpx2OMR& omr)
{
    ThreadLock lock(&mLock);
    logFunction("Get OMR");
    u8 answer[2] = {0, 0};
    // The zero payload only gives the packet its length; the two register bytes come back in the
    // answer. On failure omr keeps what the caller passed in.
    int rc = sendTpx2CommandAndReceive(CMD_GET_OMR, mZero, answer, 2);
    if (rc == 0)
        omr.setFromBytes(answer);
    return rc;
}

// Sends the given value without storing it in mOmr, just as getOMR does not refresh mOmr. Code
// that wants the held register to match has to update it through omr().
int Tpx2CmdMgr::setOMR(Tpx2OMR omr)
{
    ThreadLock lock(&mLock);
    logFunction("Set OMR");
    u8 bytes[2];
    omr.getBytes(bytes);
    return sendTpx2CommandAndReceive(CMD_SET_OMR, bytes, nullptr, 2);
}

int Tpx2CmdMgr::sendOMR()
{
    ThreadLock lock(&mLock);
    return setOMR(mOmr);
}

int Tpx2CmdMgr::testChip()
{
    ThreadLock lock(&mLock);
    Tpx2OMR omr;
    // The results of both reads are dropped, so the return value speaks for the final write alone.
    getOMR(omr);
    getOMR(omr);
    return setOMR(omr);
}

// ---- Counters --------------------------------------------------------------------------

int Tpx2CmdMgr::resetCounter(int counter, const char* title)
{
    ThreadLock lock(&mLock);
    logFunction(title);
    // 30 payload bytes make a packet of 4 x floor(42 / 4) = 40 bytes; counter 2 uses command 0xFA
    // + 2 = 0xFC.
    return sendTpx2CommandAndReceive(static_cast<u8>(CMD_RESET_COUNTER + counter), mZero, nullptr, 30);
}

int Tpx2CmdMgr::resetCounterA() { return resetCounter(0, "ResetCounter A"); }
int Tpx2CmdMgr::resetCounterB() { return resetCounter(1, "ResetCounter B"); }
int Tpx2CmdMgr::resetCounterC() { return resetCounter(2, "ResetCounter C"); }
int Tpx2CmdMgr::resetCounterD() { return resetCounter(3, "ResetCounter D"); }

// A failed reset does not hold back the others. The return value is the sum of four results, so a
// nonzero one need not be a valid error code. C++ leaves the order of the four calls open.
int Tpx2CmdMgr::resetCounters()
{
    ThreadLock lock(&mLock);
    return resetCounterA() + resetCounterB() + resetCounterC() + resetCounterD();
}

// Reads the counters selected by mask bits 0 (A) to 3 (D) in one transfer, then cuts it into
// blocks in that order. Buffers are checked before the hardware is touched, and a failed transfer
// returns before any output is written, unlike readPlanes.
int Tpx2CmdMgr::readCounters(u8 mask, u16* a, u16* b, u16* c, u16* d, size_t count, bool derandomize, bool start)
{
    (void)count; // every selected output takes 65536 values
    u16* outs[4] = {a, b, c, d};
    size_t size = 0;
    for (int i = 0; i < 4; i++) {
        if (!(mask >> i & 1))
            continue;
        if (!outs[i])
            return log(rv::ERR_INVALID_ARG, ERR, "Read Counters: no buffer for counter %c", 'A' + i);
        // The total covers head and tail bytes of each selected counter: mask 5 (A and C) gives
        // 81932 + 32780 = 114712 bytes.
        size += counterReadSize(i);
    }
    ThreadLock lock(&mLock);
    logFunction("Read Counters");
    if (size == 0)
        return 0;
    std::vector<u8> buffer(size, 0);
    // Without start the registers stay as they are and only the pipe is read, so the read-out must
    // have been set up and requested beforehand.
    if (start) {
        switchDataPerif(PERIF_TPX2, true);
        enableOutput(true);
        setOutputDataSize(size);
        // Requested last, once periphery, output and expected size are in place; mask 5 is written
        // as 0x105.
        writeRegister(PERIF_TPX2, TPX2_COUNTERS, static_cast<u32>(mask & 15) | 0x100, false);
    }
    int rc = receiveData(buffer.data(), size, true);
    if (rc < 0)
        return rc;
    size_t offset = 0;
    for (int i = 0; i < 4; i++) {
        if (!(mask >> i & 1))
            continue;
        const size_t block = counterReadSize(i);
        const size_t bits = static_cast<size_t>(Tpx2CmdMgr::counterBits(i));
        // Skips the block's 9 head bytes and leaves out its 3 tail bytes; for counter A that
        // leaves 81920 bytes, 65536 values of 10 bits.
        deserializeTpx2(buffer.data() + offset + 9, block - 12, outs[i], PIXELS, bits, true);
        if (derandomize)
            derandomizeTpx2(outs[i], PIXELS, bits);
        offset += block;
    }
    return 0;
}

// The decoder writes 65536 values, hence the refusal of a smaller count. Because out is
// overwritten even when the read fails, callers must check the result before using it.
int Tpx2CmdMgr::readPlanes(u8 cmd, const char* title, u16* out, size_t count, size_t bytes, size_t bits,
                           bool derandomize)
{
    if (!out || count < PIXELS)
        return log(rv::ERR_INVALID_ARG, ERR, "%s: invalid buffer", title);
    ThreadLock lock(&mLock);
    logFunction(title);
    std::vector<u8> buffer(bytes, 0);
    int rc = receiveTpx2Data(cmd, buffer.data(), bytes);
    // the image lies between 9 head bytes and 3 tail bytes; decoded whatever the read gave
    deserializeTpx2(buffer.data() + 9, bytes - 12, out, PIXELS, bits, true);
    if (derandomize)
        derandomizeTpx2(out, PIXELS, bits);
    return rc;
}

// Values beyond the first 65536 are ignored. No answer is read, so 0 means the packet was sent,
// not that the chip took the data; a read-back is needed to know that.
int Tpx2CmdMgr::writePlanes(u8 cmd, const char* title, const u16* values, size_t count, size_t bits)
{
    if (!values || count < PIXELS)
        return log(rv::ERR_INVALID_ARG, ERR, "%s: invalid buffer", title);
    ThreadLock lock(&mLock);
    logFunction(title);
    std::vector<u8> buffer(tpx2StreamSize(bits), 0);
    serializeTpx2(values, PIXELS, buffer.data(), buffer.size(), bits);
    return sendTpx2Command(cmd, buffer.data(), buffer.size());
}

// Counter 2 becomes command 0xE2 with 32780 bytes and 4 bits per pixel. This is the packet route
// for a single counter; readCounters uses the FPGA's read-out register.
int Tpx2CmdMgr::readCounter(int counter, u16* out, size_t count, bool derandomize)
{
    if (counter < 0 || counter > 3)
        return log(rv::ERR_INVALID_ARG, ERR, "Read Counter: invalid counter %d", counter);
    char title[32];
    std::snprintf(title, sizeof(title), "Read Counter %c", 'A' + counter);
    return readPlanes(static_cast<u8>(CMD_READ_COUNTER + counter), title, out, count, counterReadSize(counter),
                      static_cast<size_t>(counterBits(counter)), derandomize);
}

int Tpx2CmdMgr::writeCounter(int counter, const u16* values, size_t count)
{
    if (counter < 0 || counter > 3)
        return log(rv::ERR_INVALID_ARG, ERR, "Write Counter: invalid counter %d", counter);
    char title[32];
    std::snprintf(title, sizeof(title), "Write Counter %c", 'A' + counter);
    return writePlanes(static_cast<u8>(CMD_WRITE_COUNTER + counter), title, values, count,
                       static_cast<size_t>(counterBits(counter)));
}

// ---- Pixel configuration ----------------------------------------------------------------------

int Tpx2CmdMgr::setTrim(const u16* trims, size_t count)
{
    return writePlanes(CMD_SET_TRIM, "Set Trim", trims, count, 10);
}

int Tpx2CmdMgr::setConf(const u16* conf, size_t count)
{
    return writePlanes(CMD_SET_CONF, "Set Conf", conf, count, 4);
}

// Reads 4 bits per pixel although setTrim writes 10 planes; readPixCfg takes the fifth trim bit
// from the configuration read.
int Tpx2CmdMgr::readTrim(u16* out, size_t count)
{
    return readPlanes(CMD_READ_TRIM, "Read Trim", out, count, CONF_READ, 4, false);
}

int Tpx2CmdMgr::readConf(u16* out, size_t count)
{
    return readPlanes(CMD_READ_CONF, "Read Conf", out, count, CONF_READ, 4, false);
}

int Tpx2CmdMgr::setPixCfg(const u8* cfg, size_t count)
{
    if (!cfg || count > PIXELS)
        return log(rv::ERR_INVALID_ARG, ERR, "Set Pixel Configuration: invalid buffer or size");
    ThreadLock lock(&mLock);
    logFunction("Set Pixel Configuration");
    // The whole matrix is written whatever the count: pixels from count on get trim 0 and
    // configuration 0.
    std::vector<u16> trim(PIXELS, 0), conf(PIXELS, 0);
    for (size_t i = 0; i < count; i++) {
        // Bits 2-6 of the byte are the trim, and bits 0 and 1 change places in conf; bit 7 is
        // ignored. 0x55 gives trim 21 and conf 2.
        trim[i] = static_cast<u16>(cfg[i] >> 2 & 31);
        conf[i] = static_cast<u16>((cfg[i] >> 1 & 1) | (cfg[i] & 1) << 1);
    }
    // Trim goes first, and a failure there leaves the configuration unsent. If the second write
    // fails, the new trim is already out.
    int rc = setTrim(trim.data(), PIXELS);
    if (rc == 0)
        rc = setConf(conf.data(), PIXELS);
    return rc;
}

int Tpx2CmdMgr::readPixCfg(u8* cfg, size_t count)
{
    if (!cfg || count > PIXELS)
        return log(rv::ERR_INVALID_ARG, ERR, "Read Pixel Configuration: invalid buffer or size");
    ThreadLock lock(&mLock);
    logFunction("Read Pixel Configuration");
    std::vector<u16> trim(PIXELS, 0), conf(PIXELS, 0);
    int rc = readTrim(trim.data(), PIXELS);
    if (rc == 0)
        rc = readConf(conf.data(), PIXELS);
    // Undoes the layout of setPixCfg, with bit 6, the top trim bit, coming from conf bit 3: trim 5
    // and conf 10 give 0x55. The loop also runs after a failed read, so cfg is only meaningful
    // when 0 is returned.
    for (size_t i = 0; i < count; i++)
        cfg[i] = static_cast<u8>((conf[i] >> 1 & 1) | (conf[i] & 1) << 1 | (trim[i] & 15) << 2 | (conf[i] >> 3 & 1) << 6);
    return rc;
}

// ---- Test pulses, probes, preamplifier --------------------------------------------------------

int Tpx2CmdMgr::setTestPulseCount(u32 n)
{
    ThreadLock lock(&mLock);
    logFunction("Set Test Pulse Count");
    // Only the low 16 bits are sent: 1000 goes out as 0x03, 0xE8, while 70000 would arrive as
    // 4464.
    const u8 p[2] = {static_cast<u8>(n >> 8), static_cast<u8>(n)};
    return sendTpx2CommandAndReceive(CMD_TP_COUNT, p, nullptr, 2);
}

int Tpx2CmdMgr::setTestPulseWidth(u32 ticks)
{
    ThreadLock lock(&mLock);
    logFunction("Set Test Pulse Width");
    const u8 p[2] = {static_cast<u8>(ticks >> 8), static_cast<u8>(ticks)};
    return sendTpx2CommandAndReceive(CMD_TP_WIDTH, p, nullptr, 2);
}

// Programs the shutter ticks, opens the output and holds enable-in at 0 while the pulses run. Only
// the periphery switch can make it fail; the results of the other steps are dropped.
int Tpx2CmdMgr::testPulses(double seconds, u32 code)
{
    ThreadLock lock(&mLock);
    setShutterTime(seconds);
    int rc = switchDataPerif(PERIF_TPX2, true);
    if (rc)
        return rc;
    writeRegister(PERIF_TPX2, TPX2_ENOUT, 1, false);
    setEnableIn(0);
    writeRegister(PERIF_TPX2, TPX2_TESTPULSES, code, false);
    // Waits out the shutter time plus 0.1 s with the lock held, so other threads' operations block
    // for that long.
    sleepThread(seconds + 0.1);
    setEnableIn(1);
    sendData(mZero, 1, true);
    return 0;
}

int Tpx2CmdMgr::doDigitalTestPulses(double seconds) { return testPulses(seconds, 0xF0); }
int Tpx2CmdMgr::doAnalogTestPulses(double seconds) { return testPulses(seconds, 0xF1); }

int Tpx2CmdMgr::setDigProbesel0(u8 v)
{
    ThreadLock lock(&mLock);
    logFunction("Set Digital Probe Sel 0");
    return sendTpx2CommandAndReceive(CMD_PROBE0, &v, nullptr, 1);
}

int Tpx2CmdMgr::setDigProbesel1(u8 v)
{
    ThreadLock lock(&mLock);
    logFunction("Set Digital Probe Sel 1");
    return sendTpx2CommandAndReceive(CMD_PROBE1, &v, nullptr, 1);
}

int Tpx2CmdMgr::setColHitThreshold(u16 v)
{
    ThreadLock lock(&mLock);
    logFunction("Set Col Hit Threshold");
    // The threshold has 9 bits: 300 is sent as 0x01, 0x2C, and higher bits are dropped, so 512
    // becomes 0.
    const u8 p[2] = {static_cast<u8>(v >> 8 & 1), static_cast<u8>(v & 0xFF)};
    return sendTpx2CommandAndReceive(CMD_COLHIT, p, nullptr, 2);
}

int Tpx2CmdMgr::setPreampOut(const u8* sel)
{
    if (!sel)
        return log(rv::ERR_INVALID_ARG, ERR, "Set Preamp Out Sel: no selection");
    ThreadLock lock(&mLock);
    logFunction("Set Preamp Out Sel");
    // sel must point to at least 32 bytes; its length cannot be checked here.
    return sendTpx2CommandAndReceive(CMD_PREAMP, sel, nullptr, 32);
}

int Tpx2CmdMgr::setToaDivider(int code)
{
    ThreadLock lock(&mLock);
    logFunction("Set ToA Frequency Divider");
    const u8 p = static_cast<u8>(code);
    return sendTpx2CommandAndReceive(CMD_TOA_DIV, &p, nullptr, 1);
}

// ---- Chip ID --------------------------------------------------------------------------------------

int Tpx2CmdMgr::getChipID(u8* out)
{
    ThreadLock lock(&mLock);
    // Writes five bytes to out; readChipID and burnChipID use the first four, highest byte first.
    return sendTpx2CommandAndReceive(CMD_CHIP_ID, mZero, out, 5);
}

// Gives an empty string when the read fails. Bytes 00 00 05 21 form the word 0x521, the layout
// encodeChipID builds.
std::string Tpx2CmdMgr::readChipID()
{
    ThreadLock lock(&mLock);
    logFunction("Read Chip ID");
    u8 id[5] = {};
    if (getChipID(id) != 0)
        return std::string();
    return chipIdWordText(static_cast<u32>(id[0]) << 24 | static_cast<u32>(id[1]) << 16 |
                              static_cast<u32>(id[2]) << 8 | id[3],
                          true);
}

int Tpx2CmdMgr::setChipIDAddress(u8 bit)
{
    ThreadLock lock(&mLock);
    logFunction("Set ChipID Address");
    return sendTpx2CommandAndReceive(CMD_FUSE_ADDR, &bit, nullptr, 1);
}

// A negative value is an error, anything else the address byte, so compare with < 0 and not with
// 0.
int Tpx2CmdMgr::getChipIDAddress()
{
    ThreadLock lock(&mLock);
    logFunction("Get ChipID Address");
    u8 a = 0;
    int rc = sendTpx2CommandAndReceive(CMD_GET_FUSE_ADDR, mZero, &a, 1);
    return rc < 0 ? rc : a;
}

// Burns at the address set earlier by setChipIDAddress, so that call must come first. The result
// is the answer's first byte or a negative code.
int Tpx2CmdMgr::burnEFuse()
{
    ThreadLock lock(&mLock);
    logFunction("Burn E-Fuse");
    std::vector<u8> answer(256, 0);
    // The temporary zero vector lives until the end of this full expression, so its pointer stays
    // valid throughout the call.
    int rc = sendTpx2CommandAndReceive(CMD_BURN, std::vector<u8>(256, 0).data(), answer.data(), 256);
    return rc < 0 ? rc : answer[0];
}

// Parses letter, two-digit y, "-W" and four-digit wafer, then burns one fuse per 1 bit of the
// encoded word. B12-W1234 gives x 2, y 12, wafer 0x4D2 and the word 0x4D2C2, so eight fuses: 1, 6,
// 7, 9, 12, 14, 15 and 18.
int Tpx2CmdMgr::burnChipID(const std::string& id)
{
    // Burning cannot be undone: the whole ID is checked before any fuse.
    // Letters A to O are x 1 to 15; X is x 0 (read back as 24).
    if (id.size() != 9 || id.compare(3, 2, "-W") != 0)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid chip ID %s", id.c_str());
    const char letter = id[0];
    int x;
    if (letter == 'X')
        x = 0;
    else if (letter >= 'A' && letter <= 'O')
        x = letter - 64;
    else
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid chip ID %s (letter)", id.c_str());
    // Signs and blanks are refused before conversion; the -1 then fails the range check below.
    auto digits = [&](size_t from, size_t n) {
        for (size_t i = from; i < from + n; i++)
            if (id[i] < '0' || id[i] > '9')
                return -1;
        return str::toNumDef<int>(id.substr(from, n), -1);
    };
    const int y = digits(1, 2), wafer = digits(5, 4);
    if (y < 0 || y > 15 || wafer < 0 || wafer > 4095)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid chip ID %s (number out of range)", id.c_str());

    ThreadLock lock(&mLock);
    const u32 w = encodeChipID(wafer, x, y, 0, 0);
    // Goes from the lowest bit up and skips 0 bits. A failure ends the loop, and fuses burnt in
    // earlier rounds stay burnt.
    for (int n = 0; n < 32; n++) {
        if (!(w >> n & 1))
            continue;
        log(0, DBG, "Burning efuse: %d...", n);
        int rc = setChipIDAddress(static_cast<u8>(n));
        if (rc < 0)
            return rc;
        rc = getChipIDAddress();
        if (rc < 0)
            return rc;
        // The address must read back as n before the burn, otherwise a wrong fuse would be lost
        // for good.
        if (rc != n)
            return log(-3, ERR, "Cannot burn efuses.");
        // A non-negative answer is not taken as success; the ID read that follows decides.
        rc = burnEFuse();
        if (rc < 0)
            return rc;
        // the fuse must read back burnt
        u8 idBytes[5] = {};
        if ((rc = getChipID(idBytes)) != 0)
            return rc < 0 ? rc : -3;
        // The ID comes highest byte first, so fuse 18 is bit 2 of idBytes[1].
        if (!(idBytes[3 - n / 8] >> (n % 8) & 1))
            return log(-3, ERR, "Cannot burn efuses.");
    }
    return 0;
}

} // namespace HwKyz
