/*
 * Runs the four-chip board: chip selection, link detection and setup, stream alignment, pin
 * sequences, ADC reads over I2C and the status hooks that the base read-out loop polls. Link masks
 * share one layout, a byte per chip with chip i at bit 8 * i, so the chipMasks found by detection
 * can go to setupHighSpeedOutputQuad and then to synchronizeStream. Chip commands reach the chips
 * chosen last through switchChip, which records them in mSelected. Multi-step methods hold mLock
 * and call others that take it again, so the lock has to be re-entrant.
 */
#include "tpx3/Tpx3CmdMgrQuad.h"

#include "FPCmdLog.h"
#include "runtime/Deadline.h"

#include <algorithm>
#include <vector>

namespace HwKyz {

namespace {

// Indexed by peripheral number; the name tables below are indexed by register number. Entries not
// listed are null, which logRegister prints as an empty name.
const char* const QUAD_LPERIFS[8] = {"???", "PIPEIN", "PIPEOUT", "SPI", "TPX3", "ACQ", "I2C", "???"};
const char* const QUAD_LPERF_PIPEIN[20] = {"DATASIZE"};
const char* const QUAD_LPERF_PIPEOUT[20] = {"DATASIZE", "INFIFO"};
const char* const QUAD_LPERF_SPI[20] = {"STG", "SEND"};
const char* const QUAD_LPERF_TPX3[20] = {"STATUS", "PINS", "CHANS", "KO", "OVRFLW", "CLRFIFO", "TOATMR", "", "CHIPMUX"};
// The same register number means different things by direction: 1 is PINS when written but STATUS
// when read, hence a separate read table.
const char* const LPERF_TPX3_READ[20] = {"STATOLD", "STATUS", "SYNC", "CMDVAL", "PGOOD"};
const char* const QUAD_LPERF_ACQ[20] = {"", "CNTLO", "CNTHI", "START", "STOP"};
const char* const LPERF_I2C[20] = {"", "SENDRECV/READ", "CHIP/STATUS"};

const char* const* const QUAD_LPERIFS_ADDR[8] = {nullptr, QUAD_LPERF_PIPEIN, QUAD_LPERF_PIPEOUT, QUAD_LPERF_SPI,
                                            QUAD_LPERF_TPX3, QUAD_LPERF_ACQ, LPERF_I2C, nullptr};
const char* const* const LPERIFS_ADDR_READ[8] = {nullptr, QUAD_LPERF_PIPEIN, QUAD_LPERF_PIPEOUT, QUAD_LPERF_SPI,
                                                 LPERF_TPX3_READ, QUAD_LPERF_ACQ, LPERF_I2C, nullptr};

unsigned bitCount(u32 v) { return static_cast<unsigned>(__builtin_popcount(v)); }

} // namespace

Tpx3CmdMgrQuad::Tpx3CmdMgrQuad(FPDev* transport, FileLog* log) : Tpx3CmdMgr(transport, log)
{
    // Changes only the cached pin state; the board sees it with the next setPins.
    mPins.pwrPulse = 1;
}

Tpx3CmdMgrQuad::~Tpx3CmdMgrQuad() = default;

// A negative chip selects all chips of mAllChipMask, 2 gives mask 0x4, and 4 or more gives 0, no
// chip. mSelected changes only after a successful write, so it keeps matching the last selection
// that was accepted.
int Tpx3CmdMgrQuad::switchChip(int chip)
{
    ThreadLock lock(&mLock);
    const u32 mux = chip < 0 ? mAllChipMask : (chip < 4 ? 1u << chip : 0u);
    int rc = writeRegister(TPX3_PERIF_TPX3, TPX3Q_WR_CHIPMUX, mux, true);
    if (rc == 0)
        mSelected = mux;
    return rc;
}

// Never below 1, even with no chip selected; the full mask 0xF gives 4.
size_t Tpx3CmdMgrQuad::answeringChips() const { return std::max(1u, bitCount(mSelected & 0xF)); }

i64 Tpx3CmdMgrQuad::syncStatus() { return readRegister(TPX3_PERIF_TPX3, TPX3Q_RD_SYNC, true); }

void Tpx3CmdMgrQuad::detectAndGetChipCountAngGetMask(u32& chipMasks, u32& chanMask, bool keepMask)
{
    logFunction("Detect number of chips");
    ThreadLock lock(&mLock);
    enableOutputChannels(0);
    if (mLog)
        mLog->logNoTime(MSG, "\nSet Output Cfg\n");
    mOutputCfg.clkSelA = 4;
    mOutputCfg.clkSelB = 3;
    mOutputCfg.chanMask = 1;
    mOutputCfg.optB = 1;
    setOutputCfgSetup(mOutputCfg);

    if (mLog)
        mLog->logNoTime(MSG, "\nGet active links mask\n");
    // Channel 0 of each chip, matching the chanMask of 1 just sent to the chips.
    enableOutputChannels(0x01010101);
    i64 status = 0;
    for (int i = 0; i < 3; i++) {
        i64 s = syncStatus();
        if (s > 0)
            status = s;
        sleepThread(0.01);
    }
    if (mLog)
        mLog->logNoTime(MSG, "\n");

    const u32 st = static_cast<u32>(status);
    // A set bit 0 in a chip's byte means its link is not synchronised, so set bits are subtracted
    // from four. For example, 0x01010000 leaves chips 0 and 1: count is 2, chanMask becomes 0x0F
    // unless keepMask is set, and chipMasks ends as 0x00000F0F. For other counts than 1 and 2 the
    // caller's chanMask stays.
    const u32 count = 4 - (((st >> 0) & 1) + ((st >> 8) & 1) + ((st >> 16) & 1) + ((st >> 24) & 1));
    if (!keepMask) {
        if (count == 2)
            chanMask = 0x0F;
        else if (count == 1)
            chanMask = 0x1F;
    }
    chipMasks = 0;
    for (unsigned i = 0; i < 4; i++)
        if (!((st >> (8 * i)) & 1))
            chipMasks |= (chanMask & 0xFF) << (8 * i);
    if (mLog) {
        mLog->log(MSG, "Detected chip count: %u", count);
        mLog->log(MSG, "Detected chips masks: 0x%08X", chipMasks);
    }
}

// Sends the word high byte first to the chips currently selected, so callers wanting one chip must
// call switchChip before.
int Tpx3CmdMgrQuad::setOutputCfgSetup(Tpx3OutputCfg cfg)
{
    ThreadLock lock(&mLock);
    const u16 w = cfg.word();
    return sendTpx3CmdRecvPacket(0, TPX3_OUTPUT, 0, static_cast<u8>(w >> 8), static_cast<u8>(w), nullptr, false);
}

int Tpx3CmdMgrQuad::setPllCfgSetup(u8 phaseShift)
{
    ThreadLock lock(&mLock);
    logFunction("PLL Config");
    mPllCfg.reset = 1;
    mPllCfg.bypass = 0;
    mPllCfg.phShiftDiv = 1;
    // Only the low three bits survive in word(): a phaseShift of 9 is sent as 1.
    mPllCfg.phShiftNum = phaseShift;
    const u16 w = mPllCfg.word();
    return sendTpx3CmdRecvPacket(0, TPX3_PLL, 0, static_cast<u8>(w >> 8), static_cast<u8>(w), nullptr, false);
}

// Outputs are off while the chips are reconfigured one by one, since each may need a different
// channel mask. All chips are selected again before the outputs return, so later commands do not
// go to the last chip alone.
int Tpx3CmdMgrQuad::setupHighSpeedOutputQuad(u32 chipChanMasks, u8 speed)
{
    ThreadLock lock(&mLock);
    logFunction("Setup links to high speed.");
    enableOutputChannels(0);
    switchChip(-1);
    for (int i = 0; i < 4; i++) {
        const u8 m = static_cast<u8>(chipChanMasks >> (8 * i));
        if (!m)
            continue;
        if (mLog) {
            char line[80];
            std::snprintf(line, sizeof line, "\nSet Output Cfg Chip: %d, ChanMask: %04X\n", i, unsigned(m));
            mLog->logNoTime(MSG, line);
        }
        switchChip(i);
        // Speed 0, 1 or 2 gives clkSelA 4, 3 or 2, and clkSelB is one less. A higher speed keeps
        // the clkSelA already in mOutputCfg.
        if (speed <= 2)
            mOutputCfg.clkSelA = static_cast<u8>(4 - speed);
        mOutputCfg.clkSelB = static_cast<u8>(mOutputCfg.clkSelA - 1);
        mOutputCfg.chanMask = m;
        mOutputCfg.optB = 1;
        setOutputCfgSetup(mOutputCfg);
        sleepThread(0.01);
    }
    switchChip(-1);
    sleepThread(0.001);
    enableOutputChannels(chipChanMasks);
    sleepThread(0.001);
    return 0;
}

bool Tpx3CmdMgrQuad::isChansSynced(u32 mask, double timeout)
{
    logFunction("Check channel synchronization");
    Deadline deadline(timeout);
    while (deadline.pending()) {
        i64 s = syncStatus();
        // A negative result is a failed read and is retried until the deadline. Only the bits in
        // mask count, so unused links cannot hold up the result.
        if (s >= 0 && (static_cast<u32>(s) & mask) == 0) {
            if (mLog)
                mLog->log(DBG, "Channels synchronized.");
            return true;
        }
        sleepThread(0.01);
    }
    if (mLog)
        mLog->log(ERR, "Channels NOT synchronized!");
    return false;
}

int Tpx3CmdMgrQuad::synchronizeStream(u32 chipChanMasks)
{
    ThreadLock lock(&mLock);
    logFunction("Synchronization to stream");
    if (mLog)
        mLog->setLogLevel(MSG);
    unsigned active = 0;
    for (int i = 0; i < 4; i++)
        if ((chipChanMasks >> (8 * i)) & 0xFF)
            active++;
    // Each timer request brings two 8-byte packets from every active chip: two chips give 10 * 2 *
    // 16 = 320 bytes. streamAligned needs exactly this many, so an empty mask can never align and
    // ends in -1.
    const size_t expected = static_cast<size_t>(SYNC_REQUESTS) * active * 16;

    std::vector<u8> buffer(SYNC_BUFFER);
    bool aligned = false;
    for (int attempt = 0; attempt < SYNC_TRIES && !aligned; attempt++) {
        aligned = streamAligned(buffer, SYNC_REQUESTS, expected);
        if (!aligned) {
            if (mLog)
                mLog->setLogLevel(DBG);
            // Turns the channels off and on to restart the links before the next try. The result
            // of the wait is not used, because the next streamAligned decides.
            enableOutputChannels(0);
            sleepThread(0.01);
            enableOutputChannels(chipChanMasks);
            sleepThread(0.01);
            isChansSynced(chipChanMasks, 0.5);
        }
    }
    if (mLog)
        mLog->setLogLevel(DBG);
    readTpx3Status(0);
    if (mLog) {
        if (aligned)
            mLog->log(DBG, "Stream synchronized.");
        else
            mLog->log(ERR, "Stream synchronization failed.");
    }
    return aligned ? 0 : -1;
}

// Power goes off for 0.1 s and on again with reset held at 0, then 0.5 s pass before the caller
// may go on. A failed pin write ends the sequence at once.
int Tpx3CmdMgrQuad::resetTpx3Power()
{
    ThreadLock lock(&mLock);
    logFunction("Reset TPX3 Power");
    mPins.reset = 0;
    mPins.power = 0;
    int rc = setPins(mPins);
    if (rc != 0)
        return rc;
    sleepThread(0.1);
    mPins.reset = 0;
    mPins.power = 1;
    rc = setPins(mPins);
    if (rc != 0)
        return rc;
    sleepThread(0.5);
    return 0;
}

// Pulses reset 0, 1, 0, so the sequence starts from a known level whatever mPins held before.
int Tpx3CmdMgrQuad::resetTpx3()
{
    ThreadLock lock(&mLock);
    logFunction("Reset TPX3");
    mPins.reset = 0;
    mPins.pwrPulse = 1;
    int rc = setPins(mPins);
    if (rc != 0)
        return rc;
    sleepThread(0.01);
    mPins.reset = 1;
    rc = setPins(mPins);
    if (rc != 0)
        return rc;
    mPins.reset = 0;
    rc = setPins(mPins);
    if (rc != 0)
        return rc;
    sleepThread(0.1);
    return 0;
}

int Tpx3CmdMgrQuad::writeI2CCommand(u8 read, u8 count, u16 data)
{
    // Bit 0 is the read flag, bits 1-7 hold count - 1, the address starts at bit 8 and data at bit
    // 16. Reading 4 bytes with data 0 gives 0x6807.
    const u32 word = (read & 1u) | (static_cast<u32>((count - 1) & 0x7F) << 1) | (TPX3Q_I2C_ADDRESS << 8) |
                     (static_cast<u32>(data) << 16);
    return writeRegister(TPX3_PERIF_I2C, TPX3Q_I2C_CMD, word, true);
}

int Tpx3CmdMgrQuad::getChipADC(u8 chip, u16* value)
{
    ThreadLock lock(&mLock); // the chip selection and the conversion in one transaction
    writeRegister(TPX3_PERIF_I2C, TPX3Q_I2C_CHIP, chip, true);
    i64 v = 0;
    // Each pass starts a command and reads three times; only the very last of the nine reads is
    // used.
    for (int i = 0; i < 3; i++) {
        writeI2CCommand(1, 4, 0);
        for (int k = 0; k < 3; k++)
            v = readRegister(TPX3_PERIF_I2C, TPX3Q_I2C_CMD, true);
    }
    if (v <= 0)
        return -1;
    // Drops the low 8 bits and keeps 12: an answer of 0x12300 gives 0x123. A null value pointer
    // skips only the store.
    if (value)
        *value = static_cast<u16>((v >> 8) & 0xFFF);
    return 0;
}

// Blocks for about 1.1 s: twelve reads with 0.1 s between them, of which only the last is
// returned, errors included.
i64 Tpx3CmdMgrQuad::getPowerGoodStatus()
{
    logFunction("Power Good");
    readRegister(TPX3_PERIF_TPX3, TPX3Q_RD_PGOOD, true);
    sleepThread(0.1);
    for (int i = 0; i < 10; i++) {
        readRegister(TPX3_PERIF_TPX3, TPX3Q_RD_PGOOD, true);
        sleepThread(0.1);
    }
    return readRegister(TPX3_PERIF_TPX3, TPX3Q_RD_PGOOD, true);
}

void Tpx3CmdMgrQuad::logRegister(u8 periphery, u32 reg, u32 value, bool write)
{
    const char* perifName = periphery < 8 ? QUAD_LPERIFS[periphery] : "???";
    const char* regName = "???";
    const char* const* table = periphery < 8 ? (write ? QUAD_LPERIFS_ADDR : LPERIFS_ADDR_READ)[periphery] : nullptr;
    if (table && reg < 20)
        regName = table[reg] ? table[reg] : "";
    logFpRegister(mLog, periphery, reg, value, write, perifName, regName);
}

void Tpx3CmdMgrQuad::readoutStart() { resetStatus(); }

// Only ever sets the flags, so the caller must clear them first. The read-out loop keeps overflow
// across polls but starts each poll with ended false. Negative register results are passed on as
// the error.
int Tpx3CmdMgrQuad::readoutStatus(bool* overflow, bool* ended)
{
    const i64 status = readRegister(TPX3_PERIF_TPX3, TPX3Q_RD_STATUS, true);
    if (status < 0)
        return static_cast<int>(status);
    const i64 cmdval = readRegister(TPX3_PERIF_TPX3, TPX3Q_RD_CMDVAL, true);
    if (cmdval < 0)
        return static_cast<int>(cmdval);
    if (status & 0xFF00)
        *overflow = true;
    for (int i = 0; i < 4; i++)
        if (((cmdval >> (8 * i)) & 0xAF) == 0xA0)
            *ended = true;
    return 0;
}

void Tpx3CmdMgrQuad::logBufferSmallAtEnd(int rc, size_t capacity, size_t needed)
{
    // The casts are needed because %u takes an unsigned int, while size_t can be wider.
    log(rc, ERR, "Buffer small (%u < %u)!!", static_cast<unsigned>(capacity), static_cast<unsigned>(needed));
}

} // namespace HwKyz
