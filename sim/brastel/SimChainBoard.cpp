/*
 * Keeps the pin, multiplexer, timer and bias state that the packets set, and leaves data, read-out
 * and the course of an exposure to the derived board's hooks. No clock runs in this class:
 * hostRead(), ACQ packets and fireTrigger() each call advance() with the present time before they
 * act. Knobs and accessors lock the recursive mutex, so a handler that already holds it can still
 * call them, as exposureSeconds() does with timerTicks().
 */
#include "brastel/SimChainBoard.h"
#include "SimBiasSupply.h"

using Lock = std::lock_guard<std::recursive_mutex>;

SimChainBoard::SimChainBoard(std::string firmware, double clockHz)
    : SimPacketBoard(std::move(firmware)), mClockHz(clockHz)
{
}

std::vector<uint8_t> SimChainBoard::endPacket(uint64_t ticks)
{
    // The ticks go out high byte first and bits above 47 are dropped: 1000000 (0x0F4240) gives 55
    // 01 00 00 00 0F 42 40 AA.
    std::vector<uint8_t> p = {0x55, 0x01, 0, 0, 0, 0, 0, 0, 0xAA};
    for (int i = 0; i < 6; i++)
        p[2 + i] = static_cast<uint8_t>(ticks >> (8 * (5 - i)));
    return p;
}

// ---- knobs -------------------------------------------------------------------------------

void SimChainBoard::setNoEndPacketAt(long frame)
{
    Lock l(mutex());
    mNoEndAt = frame;
}

void SimChainBoard::setShortReadout(size_t bytesMissing)
{
    Lock l(mutex());
    mShortBy = bytesMissing;
}

void SimChainBoard::setTimeScale(double scale)
{
    Lock l(mutex());
    // A negative scale becomes 0, which makes exposureSeconds() return 0.
    mScale = scale > 0 ? scale : 0;
}

void SimChainBoard::fireTrigger()
{
    Lock l(mutex());
    double t = now();
    // Brings the exposure up to date first, so that the flags tested below describe time t and not
    // the last call.
    advance(t);
    if (!mRunning)
        return;
    // One trigger does one job: the one that opens the shutter does not also end the exposure,
    // even with mStopByTrigger set.
    if (mWaitStart) {
        mWaitStart = false;
        mShutterStart = t;
    } else if (mStopByTrigger) {
        endExposure();
    }
}

// ---- accessors ---------------------------------------------------------------------------

uint32_t SimChainBoard::pins() const
{
    Lock l(mutex());
    return mPins;
}

uint8_t SimChainBoard::muxMask() const
{
    Lock l(mutex());
    return mMux;
}

int SimChainBoard::biasCode() const
{
    Lock l(mutex());
    return mBias;
}

uint32_t SimChainBoard::reg(uint8_t cmd) const
{
    Lock l(mutex());
    return cmd < mAcq.size() ? mAcq[cmd] : 0;
}

uint64_t SimChainBoard::timerTicks() const
{
    Lock l(mutex());
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    return uint64_t(mAcq[3]) | (uint64_t(mAcq[4] & 0xFFFF) << 32);
}

unsigned SimChainBoard::exposures() const
{
    Lock l(mutex());
    return mExposures;
}

bool SimChainBoard::exposing() const
{
    Lock l(mutex());
    return mRunning;
}

// ---- protocol ----------------------------------------------------------------------------

int SimChainBoard::hostRead(unsigned char* buf, int len)
{
    Lock l(mutex());
    // Runs before the base read, so that replies queued by advance() are there for this same call.
    advance(now());
    return SimPacketBoard::hostRead(buf, len);
}

unsigned SimChainBoard::readoutsRefused() const
{
    Lock l(mutex());
    return mReadoutsRefused;
}

bool SimChainBoard::chipsAnswer() const { return (mPins & PIN_PWR) && (mPins & PIN_RST); }

double SimChainBoard::exposureSeconds() const { return double(timerTicks()) / mClockHz * mScale; }

bool SimChainBoard::onPacket(const SimPacket& p)
{
    // The packet reaches the base only at the end of this method, so chipSelect() is compared
    // before the base handles the new selection. Selecting the CPU again while it is selected
    // leaves its transfer undisturbed.
    if (p.perif == 4 && p.cmd == 2) { // SPI CS: the CPU sees its selection
        if (p.d[3] == CPU_CS && chipSelect() != CPU_CS)
            mCpu.select();
        else if (p.d[3] != CPU_CS && chipSelect() == CPU_CS)
            mCpu.deselect();
    }
    // Without this the byte count would run on, and the next read would answer for the old
    // channel.
    if (p.perif == 4 && p.cmd == 1) // SPI SET starts a new ADC read
        mAdcIn.clear();
    if (p.perif == 1) {
        switch (p.cmd) {
        case 0:
            if (p.hasData())
                onData(p);
            return true;
        case 1:
            mPins = (uint32_t(p.d[2]) << 8 | p.d[3]) & 0x1FFF;
            return true;
        case 2:
            mMux = p.d[3];
            return true;
        case 4:
            onReadout(p);
            return true;
        case 5:
            mTpx5 = p.word();
            return true;
        default:
            onTpxOther(p);
            return true;
        }
    }
    if (p.perif == 5) {
        // Time up to now is settled under the old registers before this packet changes them.
        advance(now());
        if (p.cmd == 1)
            onStart(p);
        else if (p.cmd == 2)
            onStop();
        else if (p.cmd < mAcq.size())
            mAcq[p.cmd] = p.word();
        return true;
    }
    return SimPacketBoard::onPacket(p);
}

void SimChainBoard::onStop()
{
    if (mRunning)
        endExposure();
}

void SimChainBoard::sendEndPacket(uint64_t ticks)
{
    // Frames number from 0 and count even when their end packet is withheld; the initial mNoEndAt
    // of -1 matches none.
    long frame = static_cast<long>(mExposures++);
    if (frame == mNoEndAt)
        return;
    std::vector<uint8_t> end = endPacket(ticks);
    reply(end.data(), end.size());
}

uint8_t SimChainBoard::spiTransfer(uint8_t cs, uint8_t mosi)
{
    switch (cs) {
    case CPU_CS:
        return mCpu.transfer(mosi);
    case BIAS_CS:
        mBias = mosi;
        return 0;
    case ADC_CS:
    {
        mAdcIn.push_back(mosi);
        // Bytes one to four answer 0, the fifth the code's high byte, later ones its low byte.
        size_t n = mAdcIn.size();
        if (n < 5)
            return 0;
        // the third pass answers the channel its first pass chose
        unsigned channel = ((mAdcIn[0] & 7u) << 1) | ((mAdcIn[1] >> 7) & 1u);
        // The channel has four bits and so fits the 16 entries: first bytes 0x07 0x00 select
        // channel 14.
        uint16_t code = mAdc[channel];
        if (channel == 14 && !(mAdcFixed & (1u << 14))) // bias voltage sense: what the supply puts out
            code = simBiasSenseCodeMid(simBrastelBiasSupplyVolts(mBias, 1.0));
        return n == 5 ? static_cast<uint8_t>(code >> 8) : static_cast<uint8_t>(code & 0xFF);
    }
    default:
        return SimPacketBoard::spiTransfer(cs, mosi);
    }
}
