#include "brastel/row/SimRowBoard.h"

#include "codecs/Mpx2Stream.h"

#include <algorithm>
#include <chrono>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
constexpr size_t PACKET = 9;
constexpr size_t DETECT = 5;
constexpr size_t BITS_PER_ROW = 3592;
} // namespace

SimRowBoard::SimRowBoard(std::string firmware) : SimPacketBoard(std::move(firmware))
{
    setChannels(1);
}

double SimRowBoard::now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> SimRowBoard::endPacket(uint64_t ticks) const
{
    std::vector<uint8_t> p = {0x55, 0x01, 0, 0, 0, 0, 0, 0, 0xAA};
    for (int i = 0; i < 6; i++)
        p[2 + i] = static_cast<uint8_t>(ticks >> (8 * (5 - i)));
    return p;
}

// ---- knobs -------------------------------------------------------------------------------

void SimRowBoard::setChannels(uint8_t mask)
{
    Lock l(mutex());
    mPresent = mask & 0x7F;
    for (unsigned c = 0; c < CHANNELS; c++) {
        mChains[c].setChips(1, true);
        mChains[c].setChipId(0, SimMpx2ChipId{c + 1, 5, 200 + c, true});
    }
}

void SimRowBoard::setNoEndPacketAt(long frame)
{
    Lock l(mutex());
    mNoEndAt = frame;
}

void SimRowBoard::setShortReadout(size_t bytesMissing)
{
    Lock l(mutex());
    mShortBy = bytesMissing;
}

void SimRowBoard::setShortBlockAt(long block, size_t bytesMissing)
{
    Lock l(mutex());
    mShortBlockAt = block;
    mShortBlockBy = bytesMissing;
}

void SimRowBoard::setAdcCode(unsigned channel, uint16_t code)
{
    Lock l(mutex());
    mAdc[channel & 15] = code;
}

void SimRowBoard::setTestCounts(uint16_t base)
{
    Lock l(mutex());
    mTestBase = base;
}

void SimRowBoard::setTimeScale(double scale)
{
    Lock l(mutex());
    mScale = scale > 0 ? scale : 0;
}

void SimRowBoard::fireTrigger()
{
    Lock l(mutex());
    double t = now();
    advance(t);
    if (!mRunning)
        return;
    if (mWaitStart) {
        mWaitStart = false;
        mShutterStart = t;
    } else if (mStopByTrigger) {
        endExposure();
    }
}

// ---- accessors ---------------------------------------------------------------------------

uint32_t SimRowBoard::pins() const
{
    Lock l(mutex());
    return mPins;
}

uint8_t SimRowBoard::muxMask() const
{
    Lock l(mutex());
    return mMux;
}

SimMpx2Chain SimRowBoard::chain(unsigned channel) const
{
    Lock l(mutex());
    return mChains.at(channel);
}

int SimRowBoard::biasCode() const
{
    Lock l(mutex());
    return mBias;
}

uint32_t SimRowBoard::reg(uint8_t cmd) const
{
    Lock l(mutex());
    return cmd < mAcq.size() ? mAcq[cmd] : 0;
}

uint64_t SimRowBoard::timerTicks() const
{
    Lock l(mutex());
    return uint64_t(mAcq[3]) | (uint64_t(mAcq[4] & 0xFFFF) << 32);
}

uint32_t SimRowBoard::bitCount() const
{
    Lock l(mutex());
    return mTpx5;
}

unsigned SimRowBoard::exposures() const
{
    Lock l(mutex());
    return mExposures;
}

unsigned SimRowBoard::blocksSent() const
{
    Lock l(mutex());
    return mTdiSent;
}

uint32_t SimRowBoard::tdiBlocksAsked() const
{
    Lock l(mutex());
    return mTdiAsked;
}

bool SimRowBoard::exposing() const
{
    Lock l(mutex());
    return mRunning;
}

// ---- protocol ----------------------------------------------------------------------------

int SimRowBoard::hostRead(unsigned char* buf, int len)
{
    Lock l(mutex());
    advance(now());
    return SimPacketBoard::hostRead(buf, len);
}

bool SimRowBoard::chipsAnswer() const { return (mPins & PIN_PWR) && (mPins & PIN_RST); }

std::vector<unsigned> SimRowBoard::selectedChips() const
{
    std::vector<unsigned> chips;
    for (unsigned c = 0; c < CHANNELS; c++)
        if ((mMux & (1u << c)) && (mPresent & (1u << c)))
            chips.push_back(c);
    return chips;
}

bool SimRowBoard::onPacket(const SimPacket& p)
{
    if (p.perif == 4 && p.cmd == 2) { // SPI CS: the CPU sees its selection
        if (p.d[3] == CPU_CS && chipSelect() != CPU_CS)
            mCpu.select();
        else if (p.d[3] != CPU_CS && chipSelect() == CPU_CS)
            mCpu.deselect();
    }
    if (p.perif == 4 && p.cmd == 1)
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
            onReadout();
            return true;
        case 5:
            mTpx5 = p.word();
            return true;
        default:
            return true;
        }
    }
    if (p.perif == 5) {
        advance(now());
        if (p.cmd == 1)
            onStart(p);
        else if (p.cmd == 2) {
            if (mTdi)
                mTdiStop = true;
            else if (mRunning)
                endExposure();
        } else if (p.cmd < mAcq.size())
            mAcq[p.cmd] = p.word();
        return true;
    }
    return SimPacketBoard::onPacket(p);
}

void SimRowBoard::onData(const SimPacket& p)
{
    const bool out = (mPins & PIN_OUTEN) != 0;
    const bool m0 = mPins & PIN_M0, m1 = mPins & PIN_M1;
    if ((mMux & 0x7F) == 0x7F && p.data.size() == DETECT) {
        std::vector<uint8_t> answer(DETECT * CHANNELS, 0);
        for (unsigned c = 0; c < CHANNELS; c++) {
            if (!(mPresent & (1u << c)) || !chipsAnswer())
                continue;
            for (size_t k = 1; k < DETECT; k++)
                answer[CHANNELS * k + c] = p.data[k - 1];
        }
        if (out)
            reply(answer.data(), answer.size());
        return;
    }
    std::vector<unsigned> chips = selectedChips();
    if (chips.size() != 1 || !chipsAnswer()) {
        if (out)
            reply(std::vector<uint8_t>(p.data.size(), 0).data(), p.data.size());
        return;
    }
    SimMpx2Chain& chain = mChains[chips[0]];
    if (!m0 && m1) {
        chain.writeMatrix(p.data.data(), p.data.size());
        return;
    }
    std::vector<uint8_t> answer(p.data.size(), 0);
    if (m0 && !m1 && p.data.size() == 33) {
        // the channel's answer starts with the chip's lead byte: its ID in bytes 6-8
        std::vector<uint8_t> a = chain.dacPass(p.data.data(), p.data.size(), !(mPins & PIN_ENIN));
        std::copy(a.begin() + 1, a.end(), answer.begin());
    }
    if (out)
        reply(answer.data(), answer.size());
}

void SimRowBoard::onReadout()
{
    if (!(mPins & PIN_OUTEN) || !chipsAnswer())
        return;
    std::vector<unsigned> chips = selectedChips();
    if (chips.empty())
        return;
    const size_t n = chips.size();
    std::vector<uint8_t> out(n * CHIP_BYTES + PACKET, 0);
    for (size_t k = 0; k < n; k++) {
        std::vector<uint8_t> s;
        mChains[chips[k]].readOut(s); // a byte, the lead byte, the serial block
        for (size_t j = 0; j < CHIP_BYTES; j++)
            out[n * j + k] = s[1 + j];
    }
    std::vector<uint8_t> end = endPacket(0);
    std::copy(end.begin(), end.end(), out.end() - PACKET);
    out.resize(out.size() - std::min(mShortBy, out.size()));
    reply(out.data(), out.size());
}

double SimRowBoard::rowSeconds() const { return double(timerTicks()) / CLOCK_HZ * mScale; }

void SimRowBoard::onStart(const SimPacket& p)
{
    mRunning = true;
    mWaitStart = (p.d[0] & 2) != 0;
    mStopByTrigger = (p.d[0] & 4) != 0;
    mTdi = (p.d[0] & 1) != 0;
    mTdiStop = false;
    mShutterStart = now();
    if (mTdi) {
        mTdiBlocks = mTdiAsked = uint32_t(p.d[1]) << 16 | uint32_t(p.d[2]) << 8 | p.d[3];
        mTdiSent = 0;
        mTdiRow = 0;
        mRowsInBlock = 0;
        if (mTdiBlocks == 0)
            mRunning = mTdi = false;
        // every block carries the counts of its n row exposures: the serial
        // block of n x the per-exposure counts, built once
        const unsigned n = static_cast<unsigned>((size_t(mTpx5) + 1) / BITS_PER_ROW);
        std::vector<uint16_t> states = pattern(static_cast<uint16_t>(std::max(1u, n)));
        convertCountsMpx2(states.data(), states.size(), false);
        mTdiSerial.assign(MPX2_SERIAL_BLOCK, 0);
        serializeSingleMpx2(states.data(), mTdiSerial.data());
        for (unsigned c = 0; c < CHANNELS; c++)
            mChains[c].clearCounts();
    }
}

std::vector<uint16_t> SimRowBoard::pattern(uint16_t times) const
{
    std::vector<uint16_t> counts(SimMpx2Chain::PIXELS);
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = static_cast<uint16_t>(std::min<unsigned>(11810, unsigned(mTestBase + i % 7) * times));
    return counts;
}

void SimRowBoard::expose()
{
    std::vector<uint16_t> counts = pattern(1);
    for (unsigned c = 0; c < CHANNELS; c++)
        if (mPresent & (1u << c))
            mChains[c].addCounts(counts, 0);
}

void SimRowBoard::advance(double t)
{
    if (!mRunning || mWaitStart || mStopByTrigger)
        return;
    if (!mTdi) {
        if (t >= mShutterStart + rowSeconds())
            endExposure();
        return;
    }
    const unsigned n = static_cast<unsigned>((size_t(mTpx5) + 1) / BITS_PER_ROW);
    const double row = rowSeconds();
    // building a block takes longer than a scaled-down row: the board keeps
    // at most a few blocks ahead of the host's reads and falls behind instead
    if (pendingToHost() > 0)
        return;
    unsigned blocks = 0;
    while (mRunning && t >= mShutterStart + row) {
        mShutterStart += row;
        mRowsInBlock++;
        if (n == 0 || mRowsInBlock >= n) {
            sendBlock();
            mRowsInBlock = 0;
            if (++blocks == 4) {
                mShutterStart = std::max(mShutterStart, t);
                break;
            }
        }
        if (row <= 0)
            break;
    }
}

void SimRowBoard::sendBlock()
{
    const unsigned n = static_cast<unsigned>((size_t(mTpx5) + 1) / BITS_PER_ROW);
    std::vector<unsigned> chips;
    for (unsigned c = 0; c < CHANNELS; c++)
        if (mPresent & (1u << c))
            chips.push_back(c);
    const size_t k = chips.size();
    std::vector<uint8_t> out(k * 449 * n + 18, 0);
    for (size_t i = 0; i < k; i++) {
        out[9 + i] = 0; // the chip's lead byte
        for (unsigned r = 0; r < n; r++) {
            const unsigned row = (mTdiRow + r) % 256;
            for (size_t b = 0; b < ROW_BYTES; b++)
                out[9 + k + (size_t(r) * k * ROW_BYTES) + k * b + i] = mTdiSerial[row * ROW_BYTES + b];
        }
    }
    mTdiRow = (mTdiRow + n) % 256;
    // a block cut short: the transfer breaks off there
    const bool cut = long(mTdiSent) == mShortBlockAt;
    if (cut)
        out.resize(out.size() - std::min(mShortBlockBy, out.size()));
    mTdiSent++;
    reply(out.data(), out.size());
    if (cut || mTdiStop || --mTdiBlocks == 0) {
        mRunning = false;
        mTdi = false;
    }
}

void SimRowBoard::endExposure()
{
    const double t = now();
    const uint64_t ticks = static_cast<uint64_t>(std::max(0.0, t - mShutterStart) / (mScale > 0 ? mScale : 1) * CLOCK_HZ);
    mRunning = false;
    expose();
    long frame = static_cast<long>(mExposures++);
    if (frame == mNoEndAt)
        return;
    std::vector<uint8_t> end = endPacket(ticks);
    reply(end.data(), end.size());
}

uint8_t SimRowBoard::spiTransfer(uint8_t cs, uint8_t mosi)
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
        size_t n = mAdcIn.size();
        if (n < 5)
            return 0;
        unsigned channel = ((mAdcIn[0] & 7u) << 1) | ((mAdcIn[1] >> 7) & 1u);
        return n == 5 ? static_cast<uint8_t>(mAdc[channel] >> 8) : static_cast<uint8_t>(mAdc[channel] & 0xFF);
    }
    default:
        return SimPacketBoard::spiTransfer(cs, mosi);
    }
}
