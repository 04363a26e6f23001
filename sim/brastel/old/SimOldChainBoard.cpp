/*
 * Plays the board's side of the frame protocol. onBoardFrame answers each command frame and either
 * changes state at once or announces a data block with expectData, which onBoardData then handles.
 * Reads, writes and erases go to the module mCur, which a switch command selects. A shutter is
 * only a deadline: MEAS_START sets mCloseAt, and advance, run from hostRead, closes it once the
 * time has passed. The knobs and accessors here take the base's recursive mutex, while the frame
 * and data handlers take no lock themselves.
 */
#include "brastel/old/SimOldChainBoard.h"

#include <algorithm>

namespace {
constexpr uint8_t TEST = 0x00, TIMERH = 0x03, TIMERL = 0x04, MEAS_STATUS = 0x06, CHIP_COUNT = 0x13,
                  READ_MATRIX = 0x20, WRITE_MATRIX = 0x21, MEAS_START = 0x22, MEAS_BREAK = 0x23, WRITE_FSR = 0x24,
                  ERASE = 0x27, SYS_FREQ = 0x35, MEAS_FREQ = 0x36, READ_AD = 0x40, SWITCH_C = 0x43, SWITCH_H = 0x68;
}

SimOldChainBoard::SimOldChainBoard(const std::string& description, unsigned modules, unsigned chipsPerModule)
    : SimFrameBoard(0),
      mOvarinSwitch(description.find("OVARIN 3.0") != std::string::npos ||
                    description.find("Brastel Ovarin") != std::string::npos)
{
    setModules(modules, chipsPerModule);
}

void SimOldChainBoard::setModules(unsigned modules, unsigned chipsPerModule)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    // The clamped count is used from here on, also for the sizes of the data blocks, so it stays
    // in step with what the chains were given.
    mChips = std::min(chipsPerModule, SimMpx2Chain::MAX_CHIPS);
    // Replaces every module, so counters return to 0 and exposures to 1; setModuleExposure has to
    // be called after this, not before.
    mModules.assign(modules, Module());
    for (unsigned m = 0; m < modules; m++) {
        mModules[m].chain.setChips(mChips, true);
        // Chip 2 of module 1, both counted from 0, gets x 3, y 2 and wafer 212.
        for (unsigned c = 0; c < mChips; c++)
            mModules[m].chain.setChipId(c, SimMpx2ChipId{c + 1, m + 1, 200 + 10 * m + c, true});
    }
    // An index kept from a larger set could point past the new vector.
    mCur = 0;
}

void SimOldChainBoard::setReportedChips(unsigned chips)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    // Zero is a valid report; only the initial -1 makes CHIP_COUNT fall back to mChips.
    mReported = static_cast<int>(chips);
}

void SimOldChainBoard::setFrequencies(unsigned sysMHz, unsigned measMHz)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    // A system frequency of 0 also makes the next shutter due at once, see MEAS_START.
    mSysMHz = sysMHz;
    mMeasMHz = measMHz;
}

void SimOldChainBoard::setSwitchRefused(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mSwitchRefused = on;
}

void SimOldChainBoard::setSwitchIgnored(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mSwitchIgnored = on;
}

void SimOldChainBoard::setNoOpenStatus(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mNoOpen = on;
}

void SimOldChainBoard::setNoCloseStatus(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mNoClose = on;
}

void SimOldChainBoard::setStall(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mStall = on;
}

void SimOldChainBoard::setHighCommandFrames(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mHighCmd = on;
}

void SimOldChainBoard::setAdcCode(unsigned index, uint16_t code)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    // READ_AD looks the index up by a single parameter byte, so entries above 255 are not reached.
    mAdc[index] = code & 0xFFF;
}

void SimOldChainBoard::setShutterScale(double scale)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    // Used when MEAS_START computes the deadline, so a shutter already open keeps its old closing
    // time.
    mScale = scale;
}

void SimOldChainBoard::setModuleExposure(unsigned module, uint16_t counts)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    // An unknown module throws std::out_of_range here.
    mModules.at(module).exposure = counts;
}

unsigned SimOldChainBoard::modules() const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    return static_cast<unsigned>(mModules.size());
}

unsigned SimOldChainBoard::selectedModule() const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    return mCur;
}

std::array<uint8_t, 3> SimOldChainBoard::lastParams(uint8_t cmd) const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    // find leaves the map as it is, where operator[] would add an entry and could not be used in a
    // const method.
    auto it = mLast.find(cmd);
    return it == mLast.end() ? std::array<uint8_t, 3>{} : it->second;
}

uint64_t SimOldChainBoard::timerTicks() const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    return mTicks;
}

std::vector<std::pair<uint8_t, unsigned>> SimOldChainBoard::switches() const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    return mSwitches;
}

int SimOldChainBoard::hostRead(unsigned char* buf, int len)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    // Runs first so that a status frame of a shutter that is now due is queued before the base
    // class serves this read.
    advance();
    return SimFrameBoard::hostRead(buf, len);
}

void SimOldChainBoard::advance()
{
    if (mCloseAt < 0 || now() < mCloseAt)
        return;
    // Cleared before the counts are added, so one shutter counts once however often the host
    // reads.
    mCloseAt = -1;
    // one shutter for every module of the interface
    for (Module& m : mModules) {
        m.chain.addCountsAll(m.exposure);
        // Takes the timer value as it stands at closing; READ_MATRIX later sends it with the data.
        m.counter = mTicks;
    }
    // Only the status is suppressed; the counts and the counter have been updated by then.
    if (!mNoClose)
        toHost(frame(MEAS_STATUS, 0x44, 0x44, 0x44));
}

void SimOldChainBoard::readOut(const SimFrame& f)
{
    // The acknowledge precedes the stall test, so a stalled read-out is accepted but sends no data
    // and does not touch the chain.
    ack(f.cmd, f.p[0], f.p[1], f.p[2]);
    if (mStall)
        return;
    Module& m = mModules[mCur];
    sendBlock(m.chain.readOutOnWire(), m.counter, f);
}

bool SimOldChainBoard::onBoardFrame(const SimFrame& f)
{
    // Sent before the switch, so it precedes the answer to every command, TEST included.
    if (mHighCmd)
        toHost(frame(0x70, 1, 2, 3));
    // Stored before the command is judged, so lastParams also shows frames that are refused.
    mLast[f.cmd] = f.p;
    // False only when the board was set up with no modules, as SWITCH_C and SWITCH_H accept
    // existing indexes only.
    const bool haveModule = mCur < mModules.size();
    switch (f.cmd) {
    case TEST:
        return false; // the date and firmware answer of SimFrameBoard
    case SYS_FREQ: ack(f.cmd, static_cast<uint8_t>(mSysMHz), 0, 0); return true;
    case MEAS_FREQ: ack(f.cmd, static_cast<uint8_t>(mMeasMHz), 0, 0); return true;
    case CHIP_COUNT:
        ack(f.cmd, 0, 0, static_cast<uint8_t>(mReported >= 0 ? unsigned(mReported) : mChips));
        return true;
    case SWITCH_C:
    case SWITCH_H: {
        // For module 1 the accepted frame is 0x43 (0, 0, 1) with mOvarinSwitch and 0x68 (1, 1, 1)
        // without it. The other pairings fail the test.
        const bool form = f.cmd == SWITCH_C ? mOvarinSwitch && f.p[0] == 0 && f.p[1] == 0
                                            : !mOvarinSwitch && f.p[0] == f.p[2] && f.p[1] == f.p[2];
        const unsigned m = f.p[2];
        // Logged before the check, so refused attempts appear in switches() too.
        mSwitches.emplace_back(f.cmd, m);
        if (!form || mSwitchRefused || m >= mModules.size()) {
            ack(f.cmd, 0xFF, 0xFF, 0xFF);
            return true;
        }
        // An ignored switch is still acknowledged as if it had worked; the host can notice only by
        // the data it gets.
        if (!mSwitchIgnored)
            mCur = m;
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        return true;
    }
    case READ_AD: {
        auto it = mAdc.find(f.p[2]);
        // An index without a set code answers 0x100 plus the index: index 5 gives 0x105, sent as
        // bytes 01 and 05.
        const uint16_t code = it == mAdc.end() ? static_cast<uint16_t>(0x100 + f.p[2]) : it->second;
        ack(f.cmd, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF), 0);
        return true;
    }
    case WRITE_FSR:
    case WRITE_MATRIX:
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        // The block covers the whole chain, one record or matrix per chip. Without a module no
        // data phase is announced, as onBoardData needs an element at mCur.
        if (haveModule)
            expectData(f.cmd, mChips * (f.cmd == WRITE_FSR ? DAC_RECORD : CHIP_BLOCK));
        return true;
    case READ_MATRIX:
        if (!haveModule) {
            ack(f.cmd, 0xFF, 0xFF, 0xFF);
            return true;
        }
        readOut(f);
        return true;
    case ERASE:
        // The counter is zeroed with the pixels, so a read-out before the next shutter reports no
        // ticks.
        if (haveModule) {
            mModules[mCur].chain.clearCounts();
            mModules[mCur].counter = 0;
        }
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        return true;
    case TIMERL:
    case TIMERH:
        mTicks = withTimerFrame(mTicks, f);
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        return true;
    case MEAS_START:
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        // Returns before a deadline is set, so this start adds no counts and brings no closing
        // status either.
        if (mNoOpen)
            return true;
        toHost(frame(MEAS_STATUS, 0x22, 0x22, 0x22));
        // At 48 MHz, 4800000 ticks last 0.1 s, or 0.05 s with a scale of 0.5. A frequency of 0
        // skips the division and closes the shutter at the next hostRead.
        mCloseAt = now() + (mSysMHz ? double(mTicks) / (mSysMHz * 1e6) * mScale : 0.0);
        return true;
    case MEAS_BREAK:
        // Dropping the deadline means advance adds no counts and sends no closing status for the
        // broken shutter.
        mCloseAt = -1;
        ack(f.cmd, 0, 0, 0);
        return true;
    default:
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        return true;
    }
}

bool SimOldChainBoard::onBoardData(uint8_t cmd, const std::vector<uint8_t>& data)
{
    Module& m = mModules[mCur];
    if (cmd == WRITE_FSR) {
        // The command was acknowledged earlier; a stall swallows the block without loading it or
        // sending the closing frame.
        if (mStall)
            return true;
        toHost(m.chain.dacPassOnWire(data.data(), data.size(), true));
    } else if (cmd == WRITE_MATRIX) {
        if (mStall)
            return true;
        m.chain.writeMatrix(data.data(), data.size());
    }
    // For WRITE_FSR this follows the returned records; for WRITE_MATRIX it is the only answer to
    // the block.
    ack(cmd, 0, 0, 0);
    return true;
}
