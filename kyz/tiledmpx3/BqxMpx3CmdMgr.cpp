/*
 * Drives the FPGA board of a tiled Medipix3 detector through an FPDev: register, wire and pipe
 * access at the bottom, with row and channel selection, chip reset, operation-mode transfers, chip
 * detection and readout set-up built on top. Data for the chips goes through the input pipe to the
 * periphery that switchDataPerif() last selected, and replies return through the output pipe. Chip
 * detection fills the channel masks, chip IDs and row count that channel and row selection rely
 * on, so it must run before them. Composed operations hold the recursive mLock while they call the
 * lower ones.
 */
#include "tiledmpx3/BqxMpx3CmdMgr.h"

#include "codecs/Mpx2DacStream.h"
#include "devices/AHwDevBase.h"
#include "runtime/TimeUtils.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace HwKyz {

namespace {

// Indexed by periphery number, so the order must follow the PERF_ values; entry 0 is empty because
// they start at 1.
const char* const PERIF_NAMES[PERIF_COUNT] = {"", "PIPIN", "PIPOUT", "MPX3", "ACQ", "SPI"};
// Labels for the log only. Unlisted entries are null pointers, which perifAddrDesc() turns into
// empty text, as for MPX3 register 12. A slash separates the write and read meanings of one
// register.
const char* const PERIF_ADDR_NAMES[PERIF_COUNT][PERIF_ADDR_COUNT] = {
    {},
    {},
    {},
    {"", "ROW", "PWR", "PINS", "CHANS", "OUTEN", "OMR0L", "OMR0H", "OMR1L", "OMR1H", "READ", "RDSTG"},
    {"", "START", "ABORT", "CNTL", "CNTH", "TRGSTG"},
    {"STG/READ", "SEND/READM", "SETMORE", "", "GPIO"},
};

std::string dashes() { return std::string(117, '-'); }

// One factor shared by all managers in the process; atomic because setDelayScale() may run while
// another thread is in pause().
std::atomic<double> delayScale{1.0};

} // namespace

BqxMpx3CmdMgr::BqxMpx3CmdMgr(FPDev* dev, FileLog* log) : mDev(dev), mLog(log) {}

void BqxMpx3CmdMgr::setDelayScale(double scale) { delayScale = scale; }

void BqxMpx3CmdMgr::pause(double seconds) { sleepThread(scaled(seconds)); }

double BqxMpx3CmdMgr::scaled(double seconds) { return seconds * delayScale.load(); }

BqxMpx3CmdMgr::~BqxMpx3CmdMgr() = default;

// ---- logging -----------------------------------------------------------------

int BqxMpx3CmdMgr::log(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = devbase::formatMessage(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    // The mutex is not recursive and lastError() takes it too, so it is held only for the
    // assignment.
    if (level != FATAL) {
        std::lock_guard<std::mutex> g(mTextLock);
        mLastError = text;
    }
    return code;
}

std::string BqxMpx3CmdMgr::lastError() const
{
    std::lock_guard<std::mutex> g(mTextLock);
    return mLastError;
}

const char* BqxMpx3CmdMgr::perifDesc(u8 perif) { return perif < PERIF_COUNT ? PERIF_NAMES[perif] : ""; }

const char* BqxMpx3CmdMgr::perifAddrDesc(u8 perif, u32 reg)
{
    if (perif >= PERIF_COUNT || reg >= PERIF_ADDR_COUNT)
        return "";
    const char* name = PERIF_ADDR_NAMES[perif][reg];
    return name ? name : "";
}

void BqxMpx3CmdMgr::logFunction(const char* title, bool isShort)
{
    if (!mLog)
        return;
    std::string text = "\n";
    text += title ? title : "";
    text += isShort ? "\n" : "\n" + dashes() + "\n";
    mLog->logNoTime(DBG, text.c_str());
}

// ---- registers, wires, pipes ---------------------------------------------------------

int BqxMpx3CmdMgr::writeRegister(u8 perif, u32 reg, u32 value, int noLog)
{
    ThreadLock lock(&mLock);
    if (!noLog && mLog)
        mLog->log(DBG, "RGIN  [%02X | %02X | %08X]  (%s %s %u)", unsigned(perif), unsigned(reg), unsigned(value),
                  perifDesc(perif), perifAddrDesc(perif, reg), unsigned(value));
    // The device address has the periphery in bits 24-31 and the register below: periphery 3,
    // register 11 becomes 0x0300000B. Without a device the access fails like any other.
    int rc = mDev ? mDev->writeRegister(static_cast<u32>(perif) << 24 | reg, value) : -1;
    if (rc < 0)
        return log(-1, ERR, "Cannot write register (rc = %d)", rc);
    return 0;
}

int64_t BqxMpx3CmdMgr::readRegister(u8 perif, u32 reg, int noLog)
{
    ThreadLock lock(&mLock);
    // The 64-bit result keeps a register value of 0xFFFFFFFF apart from the failure code -1.
    int64_t v = mDev ? mDev->readRegister(static_cast<u32>(perif) << 24 | reg) : -1;
    if (v < 0)
        return log(-1, ERR, "Could not receive register (rc = %d)", static_cast<int>(v));
    if (!noLog && mLog)
        mLog->log(DBG, "RGOUT [%02X | %02X | %08X]  (%s %s %u)", unsigned(perif), unsigned(reg), unsigned(v),
                  perifDesc(perif), perifAddrDesc(perif, reg), unsigned(v));
    return v;
}

int BqxMpx3CmdMgr::switchDataPerif(u8 perif, bool outputEnabled)
{
    ThreadLock lock(&mLock);
    if (mLog)
        mLog->log(DBG, "PERF  [%02X | %02X          ]  (PERF %s  %s)", unsigned(perif), outputEnabled ? 0x100u : 0u,
                  perifDesc(perif), outputEnabled ? "OUT_EN" : "OUT_DIS");
    // One wire word holds the periphery in its low bits and the output enable in bit 8, so
    // periphery 5 with output on gives 0x105. The choice lasts until the next switch.
    int rc = mDev ? mDev->setWireIn(WRIN_MUX, perif | (outputEnabled ? MUX_OUT_EN : 0u), true) : -1;
    if (rc < 0)
        return log(-1, ERR, "Cannot switch data perifery (rc = %d)", rc);
    return 0;
}

int BqxMpx3CmdMgr::sendData(const u8* data, size_t length, int noLog)
{
    ThreadLock lock(&mLock);
    if (length > 0 && !data)
        return log(rv::ERR_BUFFER, ERR, "Cannot send data (no buffer)");
    // The byte count is announced before the pipe write. This call also fails when there is no
    // device, which is why mDev can be used unchecked below.
    int rc = writeRegister(PERF_PIPEIN, PERF_PIPEIN_SIZE, static_cast<u32>(length), 1);
    if (rc < 0)
        return rc;
    rc = mDev->writePipe(FPDev::PIPE_IN, data, length, FPDev::BLOCK_SIZE);
    if (!noLog && mLog && rc > 0) {
        if (length > 31)
            mLog->logBuffer(0, DBG, data, length, "Send data:", false, 0, false);
        else
            mLog->logBuffer(0, DBG, data, length, "IN ", false, 0, true);
    }
    if (rc < 0)
        return log(rc, ERR, "Cannot send data (rc = %d)", rc);
    // An empty transfer returns 0, so callers testing for rc > 0 see it as nothing sent.
    return static_cast<int>(length);
}

int BqxMpx3CmdMgr::receiveData(u8* data, size_t length, int noLog, size_t dumpLimit)
{
    ThreadLock lock(&mLock);
    if (length > 0 && !data)
        return log(rv::ERR_BUFFER, ERR, "Cannot receive data (no buffer)");
    int64_t rc = mDev ? mDev->readPipe(FPDev::PIPE_OUT, data, length, FPDev::BLOCK_SIZE) : -1;
    if (rc < 0)
        return log(static_cast<int>(rc), ERR, "Cannot receive data (rc = %d)", static_cast<int>(rc));
    // A short read counts as a failure, so a non-negative result means the full length arrived.
    if (static_cast<size_t>(rc) < length)
        return log(rv::ERR_BUFFER, ERR, "Cannot receive data (%lld of %zu bytes)", static_cast<long long>(rc),
                   length);
    if (!noLog && mLog) {
        if (length > 31)
            mLog->logBuffer(0, DBG, data, length, "Received data:", false, dumpLimit, false);
        else
            mLog->logBuffer(0, DBG, data, length, "OUT", false, 0, true);
    }
    return static_cast<int>(length);
}

// The board counts output in 32-bit words: 200 bytes are written as 50.
int BqxMpx3CmdMgr::setOutputDataSize(size_t bytes)
{
    return writeRegister(PERF_PIPEOUT, PERF_PIPEOUT_SENT, static_cast<u32>(bytes >> 2), 1);
}

// Converts the FIFO's word count to bytes. A failed read gives 0 as well, so the result alone does
// not tell an error from an empty FIFO.
size_t BqxMpx3CmdMgr::inOutputFifo()
{
    int64_t v = readRegister(PERF_PIPEOUT, PERF_PIPEOUT_INFIFO, 1);
    return v < 0 ? 0 : static_cast<size_t>(v) * 4;
}

size_t BqxMpx3CmdMgr::outputDataSent()
{
    int64_t v = readRegister(PERF_PIPEOUT, PERF_PIPEOUT_SENT, 1);
    return v < 0 ? 0 : static_cast<size_t>(v) * 4;
}

std::string BqxMpx3CmdMgr::getFirmwareVersion()
{
    ThreadLock lock(&mLock);
    int64_t w = mDev ? mDev->getWireOut(WROUT_FIRMWARE, true) : 0;
    u32 v = static_cast<u32>(w);
    // The hex digits are printed as they stand: 0x12345678 gives "Firmware v 1.2 (34.56.2078)". A
    // zero or negative wire value keeps the text of the last good read, which is empty if there
    // was none.
    if (w > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Firmware v %01X.%01X (%02X.%02X.20%02X)", v >> 28 & 0xF, v >> 24 & 0xF,
                      v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF);
        mFirmware = text;
    }
    if (mLog)
        mLog->log(DBG, "FIRM  [%s]", mFirmware.c_str());
    return mFirmware;
}

bool BqxMpx3CmdMgr::isTriggerMaster()
{
    ThreadLock lock(&mLock);
    int64_t w = mDev ? mDev->getWireOut(WROUT_TRG, true) : 0;
    // The sign test matters because -1 has bit 0 set: without it a failed read would report a
    // trigger master.
    return w >= 0 && (w & 1) != 0;
}

// ---- board ----------------------------------------------------------------------------

int BqxMpx3CmdMgr::setPowerOn(bool on) { return writeRegister(PERF_MPX3, PERF_MPX3_SET_POWER, on ? 1 : 6); }

// Off, 10 ms, on, 400 ms. The power-on is written even if the power-off failed, and the sum is
// negative if either write did.
int BqxMpx3CmdMgr::resetDevicePower()
{
    int rc = setPowerOn(false);
    pause(0.01);
    rc += setPowerOn(true);
    pause(0.4);
    return rc;
}

int BqxMpx3CmdMgr::selectRow(u8 row)
{
    // Stored before the write and kept even if that fails; readoutRowSel() returns it when at most
    // one row holds chips.
    mActiveRow = row;
    return writeRegister(PERF_MPX3, PERF_MPX3_SEL_ROW, row);
}

int BqxMpx3CmdMgr::enableOutput(bool on) { return writeRegister(PERF_MPX3, PERF_MPX3_SET_OUTPUT_EN, on ? 1 : 0); }

int BqxMpx3CmdMgr::setActiveChans(int mask)
{
    return writeRegister(PERF_MPX3, PERF_MPX3_SET_ACTIVE_CHANS, static_cast<u32>(mask));
}

// The index counts detected chips, not board channels. With chips on channels 0 and 3 of row 0,
// index 1 selects mask 0x08.
int BqxMpx3CmdMgr::setActiveSingleChannel(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= mChannelMasks.size())
        return log(rv::ERR_INVALID_ARG, ERR, "No chip on channel index %d", index);
    u32 mask = mChannelMasks[static_cast<size_t>(index)];
    int rc = 0;
    // Row 0 masks end at 1 << 4 = 16 and row 1 masks begin at 1 << 8 = 256, so 32 separates them.
    // With a single populated row, detection has already selected it.
    if (mRowCount > 1)
        rc = selectRow(mask < 32 ? 0 : 1);
    int rc2 = setActiveChans(static_cast<int>(mask));
    return rc < 0 ? rc : rc2;
}

int BqxMpx3CmdMgr::setActiveAllChans()
{
    int rc = 0;
    if (mRowCount > 1)
        rc = selectRow(0);
    int rc2 = setActiveChans(ALL_CHANS_MASK);
    return rc < 0 ? rc : rc2;
}

int BqxMpx3CmdMgr::resetMedipix()
{
    logFunction("Reset Medipix", true);
    int rc = 0;
    // The pass number is added as the PINS_RESET bit: the first pass writes 4, 12, 12 and the
    // second 5, 13, 13. The last value is the one setSyncClocks() writes.
    for (u32 pass = 0; pass < 2; pass++) {
        rc += writeRegister(PERF_MPX3, PERF_MPX3_SET_PINS, PINS_MAT_CLR + pass);
        pause(0.01);
        rc += writeRegister(PERF_MPX3, PERF_MPX3_SET_PINS, PINS_MAT_CLR + PINS_SYN_CLK + pass);
        rc += writeRegister(PERF_MPX3, PERF_MPX3_SET_PINS, PINS_MAT_CLR + PINS_SYN_CLK + pass);
        pause(0.01);
    }
    return rc;
}

int BqxMpx3CmdMgr::setSyncClocks()
{
    return writeRegister(PERF_MPX3, PERF_MPX3_SET_PINS, PINS_MAT_CLR + PINS_SYN_CLK + PINS_RESET);
}

// Turns all channels off before the power cycle, then resets the chips of each row in turn and
// leaves row 0 selected with the data path on the chips. The result is 0 whatever the steps
// return; their failures show in the log and in lastError().
int BqxMpx3CmdMgr::initMedipix()
{
    setActiveChans(0);
    resetDevicePower();
    for (u8 row = 0; row < 2; row++) {
        selectRow(row);
        setActiveChans(ALL_CHANS_MASK);
        resetMedipix();
    }
    selectRow(0);
    switchDataPerif(PERF_MPX3, true);
    return 0;
}

// ---- chip transfers ----------------------------------------------------------------------

int BqxMpx3CmdMgr::sendMpx3Data(const u8* data, size_t length)
{
    ThreadLock lock(&mLock);
    switchDataPerif(PERF_MPX3, true);
    enableOutput(false);
    size_t rounded = static_cast<size_t>(static_cast<double>(length) / 4 + 0.5) * 4;
    // the rounded length may pass the caller's buffer: send from a padded copy
    std::vector<u8> buf(std::max(rounded, length), 0);
    if (length)
        std::memcpy(buf.data(), data, length);
    int rc = sendData(buf.data(), rounded);
    // sendData() returns a byte count, while callers such as sendOMR() expect 0 for success.
    return rc > 0 ? 0 : rc;
}

int BqxMpx3CmdMgr::sendMpx3DataAndReceive(const u8* tx, u8* rx, size_t length)
{
    if (length == 0 || !tx || !rx)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid chip transfer (%zu bytes)", length);
    ThreadLock lock(&mLock);
    switchDataPerif(PERF_MPX3, true);
    // Output is enabled and the reply size written before the send, because the reply is collected
    // from the pipe straight after it.
    enableOutput(true);
    writeRegister(PERF_PIPEOUT, PERF_PIPEOUT_SENT, static_cast<u32>((length - 1) >> 2), 1);
    int rc = sendData(tx, length);
    int rrc = rc > 0 ? receiveData(rx, length) : rc;
    // Also reached when the send or the read failed, so the chips' output is not left enabled.
    enableOutput(false);
    if (rc <= 0)
        return rc;
    return rrc < 0 ? rrc : 0;
}

// ---- operation-mode register ---------------------------------------------------------------

int BqxMpx3CmdMgr::sendOMR()
{
    ThreadLock lock(&mLock);
    logFunction("Send OMR", true);
    // Byte 0 stays 0 and the register image starts at byte 1. The block of 16 bytes is a multiple
    // of four, so sendMpx3Data() sends it at full length.
    u8 buffer[16] = {};
    mOmr.bytes(buffer + 1);
    return sendMpx3Data(buffer, sizeof buffer);
}

int BqxMpx3CmdMgr::setOMR(const OMR& omr)
{
    ThreadLock lock(&mLock);
    mOmr = omr;
    return sendOMR();
}

int BqxMpx3CmdMgr::sendOMRMode(u8 mode)
{
    ThreadLock lock(&mLock);
    // The mode stays in mOmr and later sendOMR() calls repeat it; after chip detection it is 7.
    mOmr.mode = mode;
    return sendOMR();
}

int BqxMpx3CmdMgr::setReadoutOMRs()
{
    ThreadLock lock(&mLock);
    // Works on a copy so that mOmr keeps its own mode and column shift. Only board registers are
    // written here; nothing is sent to the chips.
    OMR o = mOmr;
    o.columnShift = 2;
    int sum = 0;
    const u32 regs[2][2] = {{PERF_MPX3_SET_OMR_CNT0_H, PERF_MPX3_SET_OMR_CNT0_L},
                            {PERF_MPX3_SET_OMR_CNT1_H, PERF_MPX3_SET_OMR_CNT1_L}};
    for (int c = 0; c < 2; c++) {
        o.mode = c == 0 ? 0 : 4;
        u8 image[OMR::IMAGE_BYTES];
        o.bytes(image);
        // The first image byte goes to the top of the high word: bytes 01 to 08 give 0x01020304
        // and 0x05060708.
        u32 hi = u32(image[0]) << 24 | u32(image[1]) << 16 | u32(image[2]) << 8 | image[3];
        u32 lo = u32(image[4]) << 24 | u32(image[5]) << 16 | u32(image[6]) << 8 | image[7];
        sum += writeRegister(PERF_MPX3, regs[c][0], hi, 1);
        sum += writeRegister(PERF_MPX3, regs[c][1], lo, 1);
    }
    // Each write returns 0 or -1, so failures cannot cancel out and the sum, from 0 down to -4,
    // counts them.
    if (sum < 0)
        log(sum, ERR, "Cannot set readout OMRs (%s, rc=%d)", lastError().c_str(), sum);
    return sum;
}

// ---- chips ------------------------------------------------------------------------------------

std::string BqxMpx3CmdMgr::getFuseText(const u8* f, int* wafer, int* position)
{
    // The wafer number has 12 bits, the upper four from the low half of f[2]. Bytes 0x35, 0x2A,
    // 0x01 give wafer 0x12A = 298, position 5 and letter 0x43, hence "C05-W0298".
    int w = f[1] + ((f[2] << 8) & 0xF00);
    int pos = f[0] & 15;
    if (wafer)
        *wafer = w;
    if (position)
        *position = pos;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02d-W%04d", 0x40 + (f[0] >> 4), pos, w);
    return text;
}

int BqxMpx3CmdMgr::detectChannelsAndReadChipIDs(u32 allowedChannels)
{
    ThreadLock lock(&mLock);
    logFunction("Detect Channels and Read Chip IDs");
    mChannelMasks.clear();
    mChipIDs.clear();
    mActiveChannelBits = 0;
    switchDataPerif(PERF_MPX3, true);
    setActiveChans(ALL_CHANS_MASK);
    enableOutput(false);
    for (u8 row = 0; row < 2; row++) {
        char title[64];
        std::snprintf(title, sizeof title, "Read Channels Row %u", unsigned(row));
        logFunction(title);
        selectRow(row);
        // sendMpx3Data() turns the chips' output off on each send, so it can be enabled only after
        // this loop.
        for (int i = 0; i < 3; i++)
            sendOMRMode(7);
        enableOutput(true);
        writeRegister(PERF_PIPEOUT, PERF_PIPEOUT_SENT, 200 >> 2, 1);
        u8 tx[40] = {0x00, 0xA0};
        u8 rx[200] = {};
        int src = sendData(tx, sizeof tx);
        int rrc = src > 0 ? receiveData(rx, sizeof rx) : src;
        enableOutput(false);
        if (rrc < 0)
            std::memset(rx, 0, sizeof rx); // a failed read finds no chip
        for (u32 c = 0; c < MAX_ROW_CHANS; c++) {
            u8 chan[40];
            // The reply interleaves five channels byte by byte: channel 2 takes rx[2], rx[7] and
            // so on up to rx[197].
            for (int i = 0; i < 40; i++)
                chan[i] = rx[c + 5 * static_cast<u32>(i)];
            u8 fuses[4];
            for (int i = 0; i < 4; i++)
                fuses[i] = reverseBitsInByte(chan[23 + i]);
            std::string text = getFuseText(fuses, nullptr, nullptr);
            if (mLog) {
                mLog->logNoTime(DBG, "\n");
                char dumpTitle[64];
                std::snprintf(dumpTitle, sizeof dumpTitle, "Channel %u: %s", unsigned(c), text.c_str());
                mLog->logBuffer(0, DBG, chan, sizeof chan, dumpTitle, false, 0, false);
            }
            // The same bits 0-4 filter both rows. A channel that is not allowed is still dumped to
            // the log but not recorded.
            if (!((allowedChannels >> c) & 1u))
                continue;
            bool allZero = !(fuses[0] | fuses[1] | fuses[2] | fuses[3]);
            bool allOnes = (fuses[0] & fuses[1] & fuses[2] & fuses[3]) == 0xFF;
            // A chip counts as present if its fuse bytes are neither all zeros nor all ones and
            // its byte 1 equals the 0xA0 sent in tx[1].
            if (!allZero && !allOnes && chan[1] == 0xA0) {
                // Row 1, channel 2 gives 1 << 10 = 0x400. Mask and ID are pushed together, so one
                // index means the same chip in both lists.
                u32 mask = 1u << (row * 8 + c);
                mChannelMasks.push_back(mask);
                mActiveChannelBits |= mask;
                mChipIDs.push_back(text);
                mRowFound[row] = true;
            } else {
                log(-1, DBG, "Channel %d no chip detected.", int(c));
            }
        }
    }
    mRowCount = 0;
    for (bool found : mRowFound)
        mRowCount += found ? 1 : 0;
    // The loop ends with row 1 selected; if only one row holds chips, that row becomes the active
    // one.
    if (mRowCount == 1)
        selectRow(mRowFound[1] ? 1 : 0);
    return 0;
}

std::vector<std::string> BqxMpx3CmdMgr::chipIDs() const
{
    ThreadLock lock(&mLock);
    return mChipIDs;
}

size_t BqxMpx3CmdMgr::chipCount() const
{
    ThreadLock lock(&mLock);
    return mChipIDs.size();
}

u32 BqxMpx3CmdMgr::activeChannelMask() const
{
    // If only row 1 holds chips, its bits move down to channel positions: 0x0500 becomes 0x05.
    if (mRowCount == 1 && mRowFound[1])
        return mActiveChannelBits >> 8;
    return mActiveChannelBits;
}

u8 BqxMpx3CmdMgr::readoutRowSel() const
{
    return mRowCount > 1 ? static_cast<u8>(READOUT_ROW_BOTH) : static_cast<u8>(mActiveRow);
}

// ---- readout and timer -------------------------------------------------------------------------

u32 BqxMpx3CmdMgr::getReadBitsSize(bool rowByRow, bool oneCounter) const
{
    // The clock count uses at most 12 bits per pixel. At 256 columns and 12 bits, one row takes
    // 768 + 50 + 32 = 850 clocks for one counter and 1190 for two; a full frame of 256 rows takes
    // 197408, and there oneCounter has no effect.
    u32 bits = std::min(mOmr.bitsCount(), 12u);
    if (rowByRow)
        return mOmr.colNumber() * bits / 4 + (oneCounter ? ADDCLOCKS : ADDCLOCKS_TWOCNT) + 32;
    return mOmr.rowNumber() * mOmr.colNumber() * bits / 4 + ADDCLOCKS_FULLFRAME + 32;
}

int BqxMpx3CmdMgr::startReadout(u8 counter, u8 rowSelection, bool derandomize)
{
    // Bits 0-23 hold the size, 24-25 the counter, 26-27 the row selection and 28 the derandomize
    // flag. Size 197408 with counter 2, row selection 2 and derandomizing gives 0x1A030320.
    u32 word = (getReadBitsSize(false, counter < 2) & 0xFFFFFF) | u32(counter & 3) << 24 |
               u32(rowSelection & 3) << 26 | u32(derandomize ? 1 : 0) << 28;
    return writeRegister(PERF_MPX3, PERF_MPX3_START_READOUT, word);
}

int BqxMpx3CmdMgr::setReadoutStg(u8 counter, u8 rowSelection, bool derandomize, bool rowByRow)
{
    u32 clocks = getReadBitsSize(rowByRow, counter < 2);
    // Same layout as in startReadout(), with bit 29 added for row-by-row readout.
    u32 word = (clocks & 0xFFFFFF) | u32(counter & 3) << 24 | u32(rowSelection & 3) << 26 |
               u32(derandomize ? 1 : 0) << 28 | u32(rowByRow ? 1 : 0) << 29;
    log(0, DBG, "Size: %08X, %08X", clocks, word);
    return writeRegister(PERF_MPX3, PERF_MPX3_READOUT_STG, word);
}

int64_t BqxMpx3CmdMgr::readoutStatus() { return readRegister(PERF_MPX3, PERF_MPX3_READOUT_STATUS); }

bool BqxMpx3CmdMgr::isReadoutFinished()
{
    int64_t s = readoutStatus();
    // A failed status read counts as not finished, so a caller that polls needs its own time
    // limit.
    return s >= 0 && (s & 1) == 0;
}

int BqxMpx3CmdMgr::setAcqTimer(double seconds)
{
    ThreadLock lock(&mLock);
    logFunction("Set Timer", true);
    unsigned char b[6];
    doubleToInt48(seconds * TIMER_TICKS_PER_S, b);
    // The 48-bit tick count is split into 32 low and 16 high bits. 60 s are 6048600000 ticks,
    // written as high 1 and low 1753632704.
    u32 low = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
    u32 high = u32(b[4]) | u32(b[5]) << 8;
    int sum = writeRegister(PERF_ACQ, PERF_ACQ_CNTLOW, low) + writeRegister(PERF_ACQ, PERF_ACQ_CNTHIGH, high);
    if (sum < 0)
        return log(sum, ERR, "Cannot set acquisition timer (%s, rc=%d)", lastError().c_str(), sum);
    return 0;
}

} // namespace HwKyz
