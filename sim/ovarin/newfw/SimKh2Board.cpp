/*
 * Simulates the board as a state machine driven by host packets: accepts checks a packet against
 * the current pins and chip count, onPacket stores registers and starts or stops shutters, and
 * endShutter adds counts to the chain and queues the replies. No timer runs here; advance compares
 * the clock with the shutter's due time when the host reads, a trigger fires or a START comes. The
 * power and reset pins must be set before START, or no shutter begins. Public methods that touch
 * state take the base's recursive mutex, while the protected hooks take no lock themselves.
 */
#include "ovarin/newfw/SimKh2Board.h"
#include "SimBiasSupply.h"

#include <algorithm>

using Lock = std::lock_guard<std::recursive_mutex>;

SimKh2Board::SimKh2Board(std::string firmware) : SimPacketBoard(std::move(firmware)) {}

// ---- knobs ----------------------------------------------------------------------------

void SimKh2Board::setChips(unsigned n, bool timepix)
{
    Lock l(mutex());
    mChain.setChips(n, timepix);
}

void SimKh2Board::setProbeAnswer(unsigned nonZero)
{
    Lock l(mutex());
    mChain.setProbeAnswer(nonZero);
}

void SimKh2Board::setTimeScale(double scale)
{
    Lock l(mutex());
    // Zero, negative and NaN scales become 0, which makes a timed shutter due at once; code that
    // divides by the scale uses 1 in that case.
    mScale = scale > 0 ? scale : 0;
}

void SimKh2Board::setTestCounts(uint16_t value, bool vary)
{
    Lock l(mutex());
    mTestValue = value;
    mTestVary = vary;
}

uint16_t SimKh2Board::shutterCount(uint16_t value, uint64_t frame, unsigned chip, size_t pixel)
{
    // A host-side check can recompute the same number, as it depends on nothing but the arguments:
    // value 10, frame 2, chip 1, pixel 100 gives 10 + 14 + 3 + 1300 = 1327, so 327.
    return static_cast<uint16_t>((value + frame * 7 + chip * 3 + pixel * 13) % 1000);
}

void SimKh2Board::fireTrigger()
{
    Lock l(mutex());
    double t = now();
    // A timed shutter already past its end is closed first, so the edge cannot act on it. With
    // start and stop triggers both set, the first edge starts the shutter and the second ends it.
    advance(t);
    if (!mRunning)
        return;
    if (mWaiting) {
        mWaiting = false;
        mShutterStart = t;
    } else if (mTrgStop) {
        // Real seconds are divided by the scale to get board time: at scale 2, an edge one second
        // after the start reports 25,000,000 ticks.
        endShutter(static_cast<uint64_t>((t - mShutterStart) / (mScale > 0 ? mScale : 1) * CLOCK_HZ));
    }
}

void SimKh2Board::setStallAfter(long frame)
{
    Lock l(mutex());
    mStallAfter = frame;
}

void SimKh2Board::setAdcCode(bool second, unsigned channel, uint16_t code)
{
    Lock l(mutex());
    mAdc[second ? 1 : 0][channel & 15] = static_cast<uint16_t>(code & 0xFFF);
    // Latches once channel 14 of the first ADC is set by hand; from then on spiTransfer returns
    // the stored code instead of one computed from the bias.
    mBiasSenseFixed = mBiasSenseFixed || (!second && (channel & 15) == 14);
}

void SimKh2Board::refuseNextPacket(uint8_t perif, uint8_t cmd)
{
    Lock l(mutex());
    mRefuse = true;
    mRefusing = false;
    mRefusePerif = perif;
    mRefuseCmd = cmd;
}

int SimKh2Board::hostWrite(const unsigned char* data, int len)
{
    Lock l(mutex());
    // Nothing but a 9-byte command header is matched; other bytes go on to the base. Repeats of
    // the refused packet get 0 bytes written, and the first different header after that clears the
    // refusal and is handled normally. Different headers sent before the refused one leave it
    // armed.
    if (mRefuse && data && len >= 9 && data[0] == 0x55 && data[8] == 0xAA) {
        if (data[2] == mRefusePerif && data[3] == mRefuseCmd) {
            mRefusing = true;
            return 0;
        }
        if (mRefusing)
            mRefuse = mRefusing = false; // the host gave that packet up
    }
    return SimPacketBoard::hostWrite(data, len);
}

// ---- accessors --------------------------------------------------------------------------

uint32_t SimKh2Board::pins() const
{
    Lock l(mutex());
    return mPins;
}

SimMpx2Chain SimKh2Board::chain() const
{
    Lock l(mutex());
    return mChain;
}

int SimKh2Board::biasCode() const
{
    Lock l(mutex());
    return mBias;
}

int SimKh2Board::interfaceDac(unsigned channel) const
{
    Lock l(mutex());
    // Gives -1 both for a channel out of range and for a DAC that no valid frame has set yet.
    return channel < 4 ? mIfDac[channel] : -1;
}

uint32_t SimKh2Board::reg(uint8_t perif, uint8_t cmd) const
{
    Lock l(mutex());
    if (perif == 5 && cmd < mAcqRegs.size())
        return mAcqRegs[cmd];
    if (perif == 3 && cmd < mClkRegs.size())
        return mClkRegs[cmd];
    return 0;
}

uint64_t SimKh2Board::shutterTicks() const
{
    Lock l(mutex());
    return uint64_t(mAcqRegs[3]) | (uint64_t(mAcqRegs[4] & 0xFFFF) << 32);
}

unsigned SimKh2Board::starts() const
{
    Lock l(mutex());
    return mStarts;
}

unsigned SimKh2Board::framesSent() const
{
    Lock l(mutex());
    // mFrames is raised before endShutter decides to drop a frame, so frames lost to a stall are
    // counted too.
    return static_cast<unsigned>(mFrames);
}

unsigned SimKh2Board::pulsesSent() const
{
    Lock l(mutex());
    return mPulsesSent;
}

bool SimKh2Board::running() const
{
    Lock l(mutex());
    return mRunning;
}

// ---- the firmware's command definitions -------------------------------------------------------

namespace {
constexpr uint8_t FLAG_DATA = 1, FLAG_O = 2, FLAG_A = 4;
bool noData(const SimPacket& p) { return !p.hasData(); }
bool plain(const SimPacket& p, uint8_t flags) { return p.flags == flags; }
} // namespace

bool SimKh2Board::acceptsTpx(const SimPacket& p) const
{
    // The last PINS packet decides which block lengths fit, so a block sent before its mode pins
    // is refused. With two chips a DAC pass is 66 bytes.
    bool m0 = mPins & PIN_M0, m1 = mPins & PIN_M1;
    size_t chips = mChain.chips(), len = p.data.size();
    switch (p.cmd) {
    case 0: // DATA
        if (!p.hasData())
            return plain(p, FLAG_O) && p.word() == 0;
        if (p.flags == FLAG_DATA)
            return len == 1 && p.data[0] == 0;
        if (p.flags != (FLAG_DATA | FLAG_O | FLAG_A))
            return false;
        if (m0 && !m1)
            return len == PROBE_BYTES || (chips > 0 && len == chips * DAC_PASS_BYTES);
        if (!m0 && m1)
            return chips > 0 && len == chips * SimMpx2Chain::CHIP_STREAM;
        return false;
    case 1: // PINS
        return plain(p, 0) && p.word() < (1u << 14);
    default:
        return false;
    }
}

bool SimKh2Board::acceptsStartCount(const SimPacket& p) const
{
    return p.d[1] == 0 && p.d[2] == 0 && p.d[3] == 1;
}

bool SimKh2Board::accepts(const SimPacket& p) const
{
    if (!flagsKnown(p))
        return false;
    switch (p.perif) {
    case 1: // TPX
        return acceptsTpx(p);
    case 3: // CLK
        // The bit count has to match the chain: two chips need 1,835,536.
        if (p.cmd == 1)
            return plain(p, 0) && p.word() == mChain.chips() * READOUT_BITS;
        return p.cmd >= 2 && p.cmd <= 4 && plain(p, 0);
    case 5: // ACQ
        if (noData(p) && (p.cmd == 1 || p.cmd == 2) && p.flags == FLAG_O)
            return p.cmd == 2 ? p.word() == 0 : (p.d[0] & 0xF0) == 0 && acceptsStartCount(p);
        if (!plain(p, 0))
            return false;
        switch (p.cmd) {
        case 3: case 17: case 18: case 19: case 20: case 21: return true;
        case 4: case 7: return p.word() <= 0xFFFF;
        case 5: return p.word() <= 0xFF;
        case 6: case 16: return p.word() <= 0xFFFFFF;
        default: return false;
        }
    default:
        return acceptsBoardCommand(p);
    }
}

// ---- board logic --------------------------------------------------------------------------

bool SimKh2Board::chipsAnswer() const { return (mPins & PIN_PWR) && (mPins & PIN_RST) && mChain.chips() > 0; }

double SimKh2Board::shutterSeconds() const
{
    // With pulses the length is half periods times ticks per half period, multiplied in 64 bits so
    // it cannot overflow: 21 x 500 gives 10,500 ticks, 0.21 ms at scale 1. The registers are read
    // at each look, so a write during a shutter moves its end.
    uint64_t ticks = mPulses ? uint64_t(mAcqRegs[3]) * (mAcqRegs[6] & 0xFFFFFF)
                             : uint64_t(mAcqRegs[3]) | (uint64_t(mAcqRegs[4] & 0xFFFF) << 32);
    return double(ticks) / CLOCK_HZ * mScale;
}

int SimKh2Board::hostRead(unsigned char* buf, int len)
{
    Lock l(mutex());
    // Must come before the base's read, or packets of a shutter that is already due would be
    // missing from this read.
    advance(now());
    return SimPacketBoard::hostRead(buf, len);
}

void SimKh2Board::purged()
{
    SimPacketBoard::purged();
}

void SimKh2Board::advance(double t)
{
    // A shutter that waits for a start edge or ends on a stop edge has no due time; it is left to
    // fireTrigger and STOP.
    if (!mRunning || mWaiting || mTrgStop)
        return;
    if (t >= mShutterStart + shutterSeconds()) {
        uint64_t ticks = mPulses ? uint64_t(mAcqRegs[3]) * (mAcqRegs[6] & 0xFFFFFF)
                                 : uint64_t(mAcqRegs[3]) | (uint64_t(mAcqRegs[4] & 0xFFFF) << 32);
        endShutter(ticks);
    }
}

void SimKh2Board::sendEndPacket(uint64_t ticks)
{
    uint8_t p[9] = {0x55, 0x02, 0, 0, 0, 0, 0, 0, 0xAA};
    // Big-endian: 500,000 ticks (0x07A120) gives 00 00 00 07 A1 20 in bytes 2 to 7.
    for (int i = 0; i < 6; i++)
        p[2 + i] = static_cast<uint8_t>(ticks >> (8 * (5 - i)));
    reply(p, sizeof p);
}

void SimKh2Board::endShutter(uint64_t ticks)
{
    mRunning = false;
    if (mPulses) {
        uint32_t half = mAcqRegs[3];
        // Two half periods make one pulse, and an odd one left over adds nothing: 21 half periods
        // count 10.
        mChain.addCountsAll(static_cast<uint16_t>(half / 2));
        mPulsesSent += half / 2;
    } else {
        for (unsigned c = 0; c < mChain.chips(); c++) {
            std::vector<uint16_t> add(SimMpx2Chain::PIXELS, mTestValue);
            if (mTestVary)
                for (size_t i = 0; i < add.size(); i++)
                    add[i] = shutterCount(mTestValue, mFrames, c, i);
            mChain.addCounts(add, c);
        }
    }
    // Frames are numbered from 0 and never restart with a new run. With mStallAfter 2, frames 0 to
    // 2 are sent and frame 3 is the first one lost; the next START clears mDropRun.
    long frame = static_cast<long>(mFrames++);
    if (mDropRun)
        return;
    if (mStallAfter >= 0 && frame > mStallAfter) {
        mStallAfter = -1;
        mDropRun = true; // this frame and the rest of the run never come
        return;
    }
    // This call and sendReadout are virtual, so a derived board changes the packet formats without
    // repeating the counting above.
    sendEndPacket(ticks);
    if (mBurst)
        sendReadout();
}

void SimKh2Board::sendReadout()
{
    std::vector<uint8_t> block;
    mChain.readOut(block);
    block.resize(block.size() + 8, 0);
    reply(block.data(), block.size());
}

void SimKh2Board::onStart(const SimPacket& p)
{
    mStarts++;
    uint8_t d0 = p.d[0];
    mBurst = d0 & 1;
    mTrgStart = d0 & 2;
    mTrgStop = d0 & 4;
    mPulses = d0 & 8;
    mDropRun = false;
    // Without power, reset or chips the START is still counted, but no shutter runs and no end
    // packet follows.
    mRunning = chipsAnswer();
    mWaiting = mTrgStart;
    mShutterStart = now();
}

void SimKh2Board::onTpxCommand(const SimPacket& p)
{
    if (p.cmd == 1) { // PINS
        mPins = (uint32_t(p.d[2]) << 8) | p.d[3];
        return;
    }
    if (p.cmd != 0 || !p.hasData() || p.data.empty() || !chipsAnswer())
        return;
    // ENIN is active low. With it high, a DAC block is still passed to the chain, with loading
    // off, and can be answered; a matrix block is ignored.
    bool m0 = mPins & PIN_M0, m1 = mPins & PIN_M1, enabled = !(mPins & PIN_ENIN);
    if (m0 && !m1) {
        std::vector<uint8_t> out = mChain.dacPass(p.data.data(), p.data.size(), enabled);
        if (mPins & PIN_OUTEN)
            reply(out.data(), out.size());
    } else if (!m0 && m1 && enabled) {
        mChain.writeMatrix(p.data.data(), p.data.size());
    }
}

bool SimKh2Board::onPacket(const SimPacket& p)
{
    switch (p.perif) {
    case 1:
        onTpxCommand(p);
        return true;
    case 3:
        if (p.cmd < mClkRegs.size())
            mClkRegs[p.cmd] = p.word();
        if (p.cmd == 3 && chipsAnswer() && !(mPins & (PIN_M0 | PIN_M1)) && (mPins & PIN_OUTEN))
            sendReadout();
        return true;
    case 5:
        if (p.cmd < mAcqRegs.size())
            mAcqRegs[p.cmd] = p.word();
        if (p.cmd == 1) {
            // Closes a shutter that is already due while the old run's flags still hold, since
            // onStart overwrites them.
            advance(now());
            onStart(p);
        } else if (p.cmd == 2 && mRunning) {
            double t = now();
            // A run still waiting for its start edge has had no open time, so it reports 0 ticks.
            uint64_t ticks = mWaiting ? 0 : static_cast<uint64_t>((t - mShutterStart) / (mScale > 0 ? mScale : 1) * CLOCK_HZ);
            endShutter(ticks);
            // Needed for derived boards whose endShutter leaves the run going while frames remain;
            // STOP ends the whole run.
            mRunning = false;
        }
        return true;
    default:
        return SimPacketBoard::onPacket(p);
    }
}

uint8_t SimKh2Board::spiTransfer(uint8_t cs, uint8_t mosi)
{
    if (cs != 1 && cs != 5) // the flash is the base's; the DACs drive no MISO
        return SimPacketBoard::spiTransfer(cs, mosi);
    // the ADC's word, made by the passes taken before this frame
    const size_t adc = cs == 5 ? 1 : 0, i = spiFrame().size() - 1;
    uint16_t code = 0;
    // The code appears in the third frame of a sequence alone: the first two passes bring the
    // count to 2, and the third frame, once taken, makes it 3, so later frames read 0 until a new
    // start bit.
    if (mAdcPasses[adc] == 2) {
        code = mAdc[adc][mAdcChannel[adc]];
        if (cs == 1 && mAdcChannel[adc] == 14 && !mBiasSenseFixed) // bias voltage sense: what the supply puts out
            code = simBiasSenseCode34(mBias, 1.0);
    }
    // The 12-bit code goes out high nibble first: 0xABC is sent as 0A, BC.
    return i == 0 ? static_cast<uint8_t>((code >> 8) & 0x0F) : i == 1 ? static_cast<uint8_t>(code) : 0;
}

void SimKh2Board::endSpiFrame(uint8_t cs, const std::vector<uint8_t>& f)
{
    switch (cs) {
    case 4:
        if (f.size() == 1)
            mBias = f[0];
        break;
    case 2:
        // For example 12 AB C0 sets channel 1 to 0xABC.
        if (f.size() == 3)
            mIfDac[(f[0] >> 1) & 3] = (f[1] << 4) | (f[2] >> 4);
        break;
    case 1:
    case 5:
        if (f.size() == 2) {
            const size_t adc = cs == 5 ? 1 : 0;
            // The channel number straddles both bytes: 1F 00 names channel 14 and, through bit
            // 0x08, starts a sequence.
            mAdcChannel[adc] = ((f[0] & 7u) << 1) | (f[1] >> 7);
            mAdcPasses[adc] = (f[0] & 0x08) ? 1 : mAdcPasses[adc] + 1; // 0x08: a sequence starts
        }
        break;
    default: break;
    }
}
