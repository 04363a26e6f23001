/*
 * Simulates a board with one SimMpx3Chip, its converters and an exposure timer on top of the
 * packet handling of SimPacketBoard. Packets pass accepts and then onPacket, which sends them to
 * the chip, the timer or the base class. Time moves only when advance is called, from a host read,
 * a packet, a START or a trigger, and finish then exposes the chip and queues the end packet. The
 * mode in the last OMR loaded decides what a chip transfer means and how long it must be, so the
 * OMR has to be sent first. Chip replies pass through cutReply, which can shorten them.
 */
#include "ovarin/mpx3/SimOvqMpx3Board.h"
#include "SimBiasSupply.h"

#include <algorithm>
#include <cstring>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
constexpr uint8_t SIM_OVQ_MPX3_BOARD_CHIP_TRANSFER = 0xFF;
constexpr size_t CHIP_REPLY = 39;
constexpr size_t OMR_IMAGE = 10;                                   // 30 00, 6 register bytes, 00 00
constexpr size_t CHIP_WRITE = 36;                                  // A0 00 and 34 bytes: DACs, CTPR
constexpr size_t CHIP_READ = 38;                                   // A0 00 and 36 bytes: DAC and e-fuse reads
constexpr size_t COUNTER_LOAD = 2 + SimMpx3Chip::HALF_BYTES + 36; // A0 00, 128 rows, 36 bytes
constexpr size_t FAST_CLEAR = 80;
} // namespace

SimOvqMpx3Board::SimOvqMpx3Board(std::string firmware) : SimPacketBoard(std::move(firmware))
{
    // The codes are 12 bits wide, 0 to 4095, so 2048 is the middle.
    mAdc[15] = 2048; // bias current sense at mid scale: no current
}

// ---- knobs and read-back ------------------------------------------------------------------

void SimOvqMpx3Board::setChipPresent(bool present)
{
    Lock l(mutex());
    mPresent = present;
}

void SimOvqMpx3Board::setFuses(std::array<uint8_t, 4> fuses)
{
    Lock l(mutex());
    mChip.fuses() = fuses;
}

void SimOvqMpx3Board::setReplyCut(size_t bytes)
{
    Lock l(mutex());
    mCut = bytes;
}

void SimOvqMpx3Board::setNoEndPacket(bool none)
{
    Lock l(mutex());
    mNoEnd = none;
}

void SimOvqMpx3Board::setTimeScale(double scale)
{
    Lock l(mutex());
    // Stretches or shrinks the real length of an exposure: at 0.1 a programmed second takes 0.1 s,
    // while the reported ticks are scaled back. Zero or less gives 1, which also keeps the
    // divisions by the scale valid.
    mScale = scale > 0 ? scale : 1.0;
}

void SimOvqMpx3Board::setAdcCode(unsigned channel, uint16_t code)
{
    Lock l(mutex());
    mAdc[channel & 15] = code & 0xFFF;
    // Marks the code as set by hand; for channel 14 this replaces the value worked out from the
    // bias DAC.
    mAdcFixed |= 1u << (channel & 15);
}

void SimOvqMpx3Board::setExposureCounts(unsigned counter, const std::vector<uint16_t>& counts)
{
    Lock l(mutex());
    mChip.setExposureCounts(counter, counts);
}

// Acts as an edge on the trigger input: it starts a waiting exposure or ends one that waits for
// its stop, and does nothing in the other states. With both start and stop on trigger, the first
// call opens and the second closes.
void SimOvqMpx3Board::trigger()
{
    Lock l(mutex());
    // Finishes a timed exposure that has run out before the state is looked at.
    advance();
    double t = now();
    if (mRun == Run::WaitStart) {
        mStart = t;
        // The end counts from the trigger, not from the START packet. It has no effect in
        // WaitStop, since advance ends only Running.
        mEnd = t + double(uint64_t(mCntHigh) << 32 | mCntLow) / TICKS_PER_SECOND * mScale;
        mRun = mStopOnTrigger ? Run::WaitStop : Run::Running;
    } else if (mRun == Run::WaitStop) {
        // A triggered stop reports the time really spent, taken back through the scale to timer
        // ticks.
        finish(static_cast<uint64_t>((t - mStart) / mScale * TICKS_PER_SECOND));
    }
}

uint32_t SimOvqMpx3Board::pins() const
{
    Lock l(mutex());
    return mPins;
}

std::array<unsigned, SimMpx3Chip::OMR_FIELDS> SimOvqMpx3Board::omrFields() const
{
    Lock l(mutex());
    return mChip.omr();
}

std::array<uint16_t, SimMpx3Chip::DACS> SimOvqMpx3Board::dacs() const
{
    Lock l(mutex());
    return mChip.dacs();
}

std::array<uint8_t, 32> SimOvqMpx3Board::ctpr() const
{
    Lock l(mutex());
    return mChip.ctpr();
}

std::vector<uint16_t> SimOvqMpx3Board::counterCodes(unsigned counter) const
{
    Lock l(mutex());
    return mChip.counter(counter);
}

void SimOvqMpx3Board::setCounterCodes(unsigned counter, const std::vector<uint16_t>& codes)
{
    Lock l(mutex());
    mChip.setCounterCodes(counter, codes);
}

uint16_t SimOvqMpx3Board::interfaceDac(unsigned channel) const
{
    Lock l(mutex());
    return mIfDac[channel & 3];
}

int SimOvqMpx3Board::biasCode() const
{
    Lock l(mutex());
    return mBias;
}

uint64_t SimOvqMpx3Board::timerTicks() const
{
    Lock l(mutex());
    return uint64_t(mCntHigh) << 32 | mCntLow;
}

uint32_t SimOvqMpx3Board::testPulseHalfPeriod() const
{
    Lock l(mutex());
    return mCnt1;
}

unsigned SimOvqMpx3Board::exposures() const
{
    Lock l(mutex());
    return mExposures;
}

// Looks at the state without moving time on, so an exposure past its end still counts as running
// until the next advance.
bool SimOvqMpx3Board::running() const
{
    Lock l(mutex());
    return mRun != Run::Idle;
}

// ---- board logic ---------------------------------------------------------------------------

int SimOvqMpx3Board::hostRead(unsigned char* buf, int len)
{
    {
        Lock l(mutex());
        // Queues the end packet of an exposure that has run out, so that this same read can
        // deliver it. Without it, a host that only reads would wait forever for a timed frame.
        advance();
    }
    return SimPacketBoard::hostRead(buf, len);
}

// Both pins must be high: a low PIN_RST holds the chip in reset.
bool SimOvqMpx3Board::chipAnswers() const { return mPresent && (mPins & PIN_PWR) && (mPins & PIN_RST); }

void SimOvqMpx3Board::cutReply(std::vector<uint8_t> bytes)
{
    // Takes bytes off the end: with a cut of 5 a 39-byte reply keeps 34, and a cut as long as the
    // reply or longer leaves nothing.
    bytes.resize(bytes.size() > mCut ? bytes.size() - mCut : 0);
    reply(bytes.data(), bytes.size());
}

uint16_t SimOvqMpx3Board::adcCode(unsigned channel) const
{
    if (channel == 0) // the chip's sense output: a level per selected DAC
        return chipAnswers() ? static_cast<uint16_t>(400 + 20 * mChip.omr()[SimMpx3Chip::OMR_SENSE_DAC]) : 0;
    if ((channel & 15) == 14 && !(mAdcFixed & (1u << 14))) {
        // bias voltage sense: what the bias supply puts out for the DAC code written
        return simBiasSenseCode34(mBias, 1.0);
    }
    return mAdc[channel & 15];
}

// Checks a chip transfer by its first bytes, its exact length and its flags. Flags 7 are asked for
// in the two modes that answer, 5 in the others.
bool SimOvqMpx3Board::acceptsChipTransfer(const SimPacket& p) const
{
    const std::vector<uint8_t>& d = p.data;
    if (d.size() == OMR_IMAGE && d[0] == 0x30 && d[1] == 0x00 && d[8] == 0 && d[9] == 0)
        return p.flags == 5;
    if (d.size() < 2 || d[0] != 0xA0 || d[1] != 0x00)
        return false;
    // Reads the mode already loaded in the chip, so a block sent before its OMR is refused, or
    // judged by the old mode's length.
    switch (mChip.omr()[SimMpx3Chip::OMR_MODE]) {
    case 1: case 5: return p.flags == 5 && d.size() == CHIP_WRITE;
    case 2: case 6: return p.flags == 5 && d.size() == COUNTER_LOAD;
    case 3: case 7: return p.flags == 7 && d.size() == CHIP_READ;
    default: return false;
    }
}

bool SimOvqMpx3Board::accepts(const SimPacket& p) const
{
    if (!flagsKnown(p))
        return false;
    switch (p.perif) {
    case 1: // MPX
        switch (p.cmd) {
        case 0: // DATA: the collected replies, or enable-in, the op presync and the fast clear
            if (!p.hasData())
                return p.flags == 2 && p.word() == 0;
            return p.flags == 5 &&
                   ((p.data.size() == 1 && p.data[0] == 0) ||
                    (p.data.size() == 2 && p.data[0] == 0xA0 && p.data[1] == 0x00) ||
                    (p.data.size() == FAST_CLEAR && std::all_of(p.data.begin(), p.data.end(), [](uint8_t b) { return b == 0; })));
        // Thirteen pin bits are accepted, though onPacket keeps only the low ten.
        case 1: // PINS
            return p.flags == 0 && p.word() < (1u << 13);
        case 2: // START: d0 1, the bit count in d1-d3
            return p.flags == 2 && p.d[0] == 1 && (p.word() & 0xFFFFFF) > 32;
        case SIM_OVQ_MPX3_BOARD_CHIP_TRANSFER:
            return p.hasData() && acceptsChipTransfer(p);
        default:
            return false;
        }
    case 3: // CLK
        // Accepted and recorded, but nothing in onPacket acts on it.
        return p.cmd >= 1 && p.cmd <= 4 && p.flags == 0;
    case 5: // ACQ
        if (p.cmd == 1) // START: d0 trigger start 2, trigger stop 4, test pulses 8; d3 1
            return p.flags == 2 && (p.d[0] & ~0x0Eu) == 0 && p.d[1] == 0 && p.d[2] == 0 && p.d[3] == 1;
        if (p.cmd == 2)
            return p.flags == 2 && p.word() == 0;
        // Commands 3 to 11 write registers. acq keeps only 3, 4 and 6; the others are just checked
        // for width and recorded.
        if (p.flags != 0 || p.cmd < 3 || p.cmd > 11)
            return false;
        if (p.cmd == 4)
            return p.word() <= 0xFFFF;
        if (p.cmd == 5)
            return p.word() <= 0xFF;
        if (p.cmd == 6)
            return p.word() <= 0xFFFFFF;
        return true;
    default:
        return acceptsBoardCommand(p);
    }
}

bool SimOvqMpx3Board::onPacket(const SimPacket& p)
{
    // Comes first so that an exposure that has already run out is finished under the old pins,
    // registers and chip mode, before this packet changes them.
    advance();
    if (p.perif == 6 && p.cmd == 1) { // RESET_ALL
        // Drops a running exposure without an end packet. The pins, the timer registers and the
        // chip's contents stay.
        mRun = Run::Idle;
        mCollected.clear();
        return true;
    }
    if (p.perif == 5) {
        acq(p);
        return true;
    }
    if (p.perif != 1)
        return SimPacketBoard::onPacket(p);
    switch (p.cmd) {
    case 1: // PINS
        mPins = p.word() & 0x3FF;
        return true;
    case 0: // DATA
        // Without a block this hands over the SPI answers collected since the last such request,
        // and the swap leaves the store empty. With one, PIN_FCLR being low is what clears the
        // counters, not the bytes in the block.
        if (!p.hasData() && (p.flags & 2)) {
            std::vector<uint8_t> out;
            out.swap(mCollected);
            cutReply(out);
        } else if (p.hasData() && !(mPins & PIN_FCLR) && chipAnswers()) {
            mChip.clearCounters();
        }
        return true;
    case 2: // START: a counter read-out
        if (p.flags & 2)
            readout(p.word() & 0xFFFFFF);
        return true;
    case SIM_OVQ_MPX3_BOARD_CHIP_TRANSFER:
        chipTransfer(p);
        return true;
    default: return false;
    }
}

// Carries out a transfer that acceptsChipTransfer has let through; the loads rely on the lengths
// checked there and do not check them again.
void SimOvqMpx3Board::chipTransfer(const SimPacket& p)
{
    if (!chipAnswers())
        return;
    const std::vector<uint8_t>& d = p.data;
    if (d.size() == OMR_IMAGE && d[0] == 0x30) {
        mChip.loadOmr(d.data() + 2);
        // A new OMR starts the matrix load over, so the next block goes to the first half.
        mMatrixSends = 0;
        return;
    }
    if (d.size() < 2 || d[0] != 0xA0)
        return;
    unsigned mode = mChip.omr()[SimMpx3Chip::OMR_MODE];
    switch (mode) {
    case 1:
        mChip.loadDacs(d.data() + 2);
        break;
    case 5:
        std::memcpy(mChip.ctpr().data(), d.data() + 2, 32);
        break;
    case 2:
    case 6:
        // Each block fills 128 rows, and successive blocks go in turn to row 0 and row 128. Mode 2
        // loads counter 0 and mode 6 counter 1.
        mChip.loadCounterRows(mode == 6 ? 1 : 0, (mMatrixSends++ % 2) * 128, d.data() + 2);
        break;
    case 3:
    case 7: {
        // The unused bytes stay zero. The fuses go in bytes 24 to 27, each with its bits reversed,
        // and the DACs from byte 4 on.
        std::vector<uint8_t> out(CHIP_REPLY, 0);
        if (mode == 7)
            for (size_t i = 0; i < 4; i++)
                out[24 + i] = SimMpx3Chip::reversed(mChip.fuses()[i]);
        else
            mChip.storeDacs(out.data() + 4);
        cutReply(out);
        break;
    }
    default: break;
    }
}

void SimOvqMpx3Board::readout(uint32_t bits)
{
    if (!chipAnswers())
        return;
    // Leaves 4 zero bytes before the pixel data and 5 after it: 65536 bits give 8192 data bytes in
    // a reply of 8201.
    std::vector<uint8_t> out(bits / 8 + 9, 0);
    if (!mChip.readout(out.data() + 4, bits / 8))
        return; // not a read-out mode: the chip sends nothing
    cutReply(out);
}

uint8_t SimOvqMpx3Board::spiTransfer(uint8_t cs, uint8_t mosi)
{
    if (cs == FLASH_CS)
        return SimPacketBoard::spiTransfer(cs, mosi);
    // shift has already added this byte to the frame, so the size is at least 1 and the first byte
    // has index 0.
    size_t i = spiFrame().size() - 1;
    switch (cs) {
    case 1: { // ADC: the previous frame's channel comes out while this one names the next
        uint16_t code = adcCode(mAdcChannel);
        // The 12-bit code leaves high nibble first: 0xABC comes out as 0A BC, and any further
        // bytes are 0.
        return i == 0 ? static_cast<uint8_t>(code >> 8 & 0x0F) : i == 1 ? static_cast<uint8_t>(code) : 0;
    }
    case 2: // interface DACs
    case 4: // bias DAC
        return 0;
    default: return 0xFF;
    }
}

// Latches a converter's word once its frame is over. A frame of another length changes nothing, so
// the old value stays.
void SimOvqMpx3Board::endSpiFrame(uint8_t cs, const std::vector<uint8_t>& frame)
{
    switch (cs) {
    case 1:
        if (frame.size() == 2)
            mAdcChannel = static_cast<unsigned>((frame[0] & 7) << 1 | frame[1] >> 7);
        break;
    case 2:
        if (frame.size() == 3)
            mIfDac[(frame[0] >> 1) & 3] = static_cast<uint16_t>(frame[1] << 4 | frame[2] >> 4);
        break;
    case 4:
        if (frame.size() == 1)
            mBias = frame[0];
        break;
    default: break;
    }
}

void SimOvqMpx3Board::spiOut(const std::vector<uint8_t>& miso, bool atOnce)
{
    if (atOnce)
        reply(miso.data(), miso.size());
    else
        mCollected.insert(mCollected.end(), miso.begin(), miso.end());
}

// ---- timer -----------------------------------------------------------------------------------

void SimOvqMpx3Board::acq(const SimPacket& p)
{
    switch (p.cmd) {
    case 3: mCntLow = p.word(); break;
    case 4: mCntHigh = p.word() & 0xFFFF; break;
    case 6: mCnt1 = p.word() & 0xFFFFFF; break;
    case 1: { // START
        uint8_t t = p.d[0];
        double start = now();
        mPulses = (t & 8) != 0;
        mStopOnTrigger = (t & 4) != 0;
        mStart = start;
        // A test pulse run lasts pulse count times half period, so 100 pulses of 50 ticks take
        // 5000. The product is formed in double because it can exceed 32 bits.
        double ticks = mPulses ? double(mCntLow) * mCnt1 : double(uint64_t(mCntHigh) << 32 | mCntLow);
        mEnd = start + ticks / TICKS_PER_SECOND * mScale;
        // The trigger bits count only without test pulses; a pulse run always starts at once and
        // ends by time.
        if (!mPulses && (t & 2))
            mRun = Run::WaitStart;
        else if (!mPulses && mStopOnTrigger)
            mRun = Run::WaitStop;
        else
            mRun = Run::Running;
        // Finishes a run of zero length right away.
        advance();
        break;
    }
    case 2: // STOP: the frame ends now
        // An idle board sends no end packet, so a STOP that comes after the timer has run out does
        // not produce a second one. An exposure still waiting for its trigger reports 0 ticks.
        if (mRun != Run::Idle)
            finish(mRun == Run::WaitStart ? 0 : static_cast<uint64_t>((now() - mStart) / mScale * TICKS_PER_SECOND));
        break;
    default: break;
    }
}

void SimOvqMpx3Board::advance()
{
    if (mRun == Run::Running && now() >= mEnd) {
        // Reports the programmed length rather than the measured one, so a late call does not
        // lengthen the result.
        uint64_t ticks = mPulses ? uint64_t(mCntLow) * mCnt1 : uint64_t(mCntHigh) << 32 | mCntLow;
        finish(ticks);
    }
}

void SimOvqMpx3Board::finish(uint64_t ticks)
{
    // A test pulse run exposes nothing and is not counted as an exposure.
    if (!mPulses && chipAnswers()) {
        mChip.expose();
        mExposures++;
    }
    mRun = Run::Idle;
    // The exposure has still taken place and the board is idle; only the notice is left out.
    if (mNoEnd)
        return;
    uint8_t end[END_PACKET] = {0x55, 0};
    // The ticks go out as six bytes, highest first: 0x0123 becomes 00 00 00 00 01 23 between 55 00
    // and AA.
    for (int i = 0; i < 6; i++)
        end[2 + i] = static_cast<uint8_t>(ticks >> (8 * (5 - i)));
    end[8] = 0xAA;
    reply(end, sizeof end);
}
