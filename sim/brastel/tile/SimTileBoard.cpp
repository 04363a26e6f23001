#include "brastel/tile/SimTileBoard.h"

#include <algorithm>
#include <chrono>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
constexpr size_t CHIP_BYTES = 114721;
constexpr size_t PACKET = 9;
} // namespace

SimTileBoard::SimTileBoard(std::string firmware) : SimPacketBoard(std::move(firmware))
{
    setModules(1, 1);
}

double SimTileBoard::now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> SimTileBoard::endPacket() { return {0x55, 0x01, 0, 0, 0, 0, 0, 0, 0xAA}; }

// ---- knobs -------------------------------------------------------------------------------

void SimTileBoard::setModules(unsigned modules, unsigned chips)
{
    Lock l(mutex());
    for (unsigned m = 0; m < MODULES; m++) {
        mPresent[m] = m < modules && chips > 0;
        mChains[m].setChips(m < modules ? chips : 0, true);
        for (unsigned c = 0; c < mChains[m].chips(); c++)
            mChains[m].setChipId(c, SimMpx2ChipId{c + 1, 3 + m, 100 + 10 * m + c, true});
    }
}

void SimTileBoard::setModuleChips(unsigned module, unsigned chips)
{
    Lock l(mutex());
    if (module >= MODULES)
        return;
    mPresent[module] = chips > 0;
    mChains[module].setChips(chips, true);
    for (unsigned c = 0; c < chips; c++)
        mChains[module].setChipId(c, SimMpx2ChipId{c + 1, 3 + module, 100 + 10 * module + c, true});
}

void SimTileBoard::setProbeEleven(bool on)
{
    Lock l(mutex());
    mProbeEleven = on;
}

void SimTileBoard::setBiasInCpuFlag(bool on)
{
    Lock l(mutex());
    std::vector<SimTpx3IbmdEntry> entries = simTpx3DefaultIbmdEntries();
    if (on)
        entries.push_back(SimTpx3IbmdEntry::u8("BiasInCpu", 1));
    flash().setContents(0, simTpx3IbmdBlock(entries));
}

void SimTileBoard::setNoEndPacketAt(long frame)
{
    Lock l(mutex());
    mNoEndAt = frame;
}

void SimTileBoard::setShortReadout(size_t bytesMissing)
{
    Lock l(mutex());
    mShortBy = bytesMissing;
}

void SimTileBoard::setAdcCode(unsigned channel, uint16_t code)
{
    Lock l(mutex());
    mAdc[channel & 15] = static_cast<uint16_t>(code & 0xFFF);
}

void SimTileBoard::setTestCounts(uint16_t value)
{
    Lock l(mutex());
    mTestValue = value;
}

void SimTileBoard::setTimeScale(double scale)
{
    Lock l(mutex());
    mScale = scale > 0 ? scale : 0;
}

void SimTileBoard::fireTrigger()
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

uint32_t SimTileBoard::pins() const
{
    Lock l(mutex());
    return mPins;
}

uint8_t SimTileBoard::muxMask() const
{
    Lock l(mutex());
    return mMux;
}

SimMpx2Chain SimTileBoard::chain(unsigned module) const
{
    Lock l(mutex());
    return mChains.at(module);
}

int SimTileBoard::biasCode() const
{
    Lock l(mutex());
    return mBias;
}

uint32_t SimTileBoard::reg(uint8_t cmd) const
{
    Lock l(mutex());
    return cmd < mAcq.size() ? mAcq[cmd] : 0;
}

uint64_t SimTileBoard::timerTicks() const
{
    Lock l(mutex());
    return uint64_t(mAcq[3]) | (uint64_t(mAcq[4] & 0xFFFF) << 32);
}

uint32_t SimTileBoard::expectedLength() const
{
    Lock l(mutex());
    return mTpx5;
}

unsigned SimTileBoard::exposures() const
{
    Lock l(mutex());
    return mExposures;
}

bool SimTileBoard::exposing() const
{
    Lock l(mutex());
    return mRunning;
}

// ---- protocol ----------------------------------------------------------------------------

int SimTileBoard::hostRead(unsigned char* buf, int len)
{
    Lock l(mutex());
    advance(now());
    return SimPacketBoard::hostRead(buf, len);
}

bool SimTileBoard::chipsAnswer() const { return (mPins & PIN_PWR) && (mPins & PIN_RST); }

int SimTileBoard::selectedModule() const
{
    for (unsigned m = 0; m < MODULES; m++)
        if (mMux & (1u << m))
            return static_cast<int>(m);
    return -1;
}

uint8_t SimTileBoard::presentMask() const
{
    uint8_t mask = 0;
    for (unsigned m = 0; m < MODULES; m++)
        if (mPresent[m])
            mask |= static_cast<uint8_t>(1u << m);
    return mask;
}

bool SimTileBoard::onPacket(const SimPacket& p)
{
    if (p.perif == 4 && p.cmd == 2) { // SPI CS: the CPU sees its selection
        if (p.d[3] == CPU_CS && chipSelect() != CPU_CS)
            mCpu.select();
        else if (p.d[3] != CPU_CS && chipSelect() == CPU_CS)
            mCpu.deselect();
    }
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
        case 3:
        {
            std::vector<uint8_t> answer(15, 0);
            uint8_t mask = chipsAnswer() ? presentMask() : 0;
            for (unsigned k = 0; k < 14; k++)
                answer[k + 1] = (k & 1) ? mask : 0;
            reply(answer.data(), answer.size());
            return true;
        }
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
            if (mRunning)
                endExposure();
        } else if (p.cmd < mAcq.size())
            mAcq[p.cmd] = p.word();
        return true;
    }
    return SimPacketBoard::onPacket(p);
}

void SimTileBoard::onData(const SimPacket& p)
{
    int m = selectedModule();
    if (m < 0 || !mPresent[m] || !chipsAnswer()) {
        if (mPins & PIN_OUTEN)
            reply(std::vector<uint8_t>(p.data.size(), 0).data(), p.data.size());
        return;
    }
    SimMpx2Chain& chain = mChains[m];
    bool m0 = mPins & PIN_M0, m1 = mPins & PIN_M1;
    std::vector<uint8_t> answer(p.data.size(), 0);
    if (!m0 && m1) {
        chain.writeMatrix(p.data.data(), p.data.size());
        return;
    }
    if (m0 && !m1 && p.data.size() == 33 * chain.chips()) {
        answer = chain.dacPass(p.data.data(), p.data.size(), !(mPins & PIN_ENIN));
    } else {
        size_t n = mProbeEleven ? 11 : chain.chips();
        for (size_t i = 1; i <= n && i < answer.size(); i++)
            answer[i] = 0xFF;
    }
    if (mPins & PIN_OUTEN)
        reply(answer.data(), answer.size());
}

void SimTileBoard::onReadout()
{
    if (!(mPins & PIN_OUTEN) || !chipsAnswer())
        return;
    std::vector<unsigned> mods;
    for (unsigned m = 0; m < MODULES; m++)
        if ((mMux & (1u << m)) && mPresent[m])
            mods.push_back(m);
    if (mods.empty())
        return;
    std::vector<uint8_t> out;
    if (mods.size() == 1) {
        // one module: its stream read alone (chips x 114721 + 7 bytes) or
        // as the only module of an interleaved read-out (+ 9): the length
        // announced with TPX 5 tells which
        SimMpx2Chain& chain = mChains[mods[0]];
        chain.readOut(out);
        const size_t alone = chain.chips() * CHIP_BYTES + 7;
        out.resize(size_t(mTpx5) + 10 == alone + 2 ? alone + 2 : alone, 0);
    } else {
        const size_t M = mods.size();
        std::vector<std::vector<uint8_t>> blocks(M);
        size_t chips = 0;
        for (size_t i = 0; i < M; i++) {
            mChains[mods[i]].readOut(blocks[i]);
            chips += mChains[mods[i]].chips();
        }
        const size_t c = mChains[mods[0]].chips();
        const size_t k = (c >= 2 && c <= 4) ? 2 : 0;
        out.assign(chips * CHIP_BYTES + 9 - k * M, 0);
        for (size_t j = 0; j < out.size(); j++) {
            const std::vector<uint8_t>& b = blocks[j % M];
            size_t at = j / M;
            out[j] = at < b.size() ? b[at] : 0;
        }
    }
    std::vector<uint8_t> end = endPacket();
    if (out.size() >= PACKET)
        std::copy(end.begin(), end.end(), out.end() - PACKET);
    out.resize(out.size() - std::min(mShortBy, out.size()));
    reply(out.data(), out.size());
}

double SimTileBoard::exposureSeconds() const { return double(timerTicks()) / CLOCK_HZ * mScale; }

void SimTileBoard::onStart(const SimPacket& p)
{
    mRunning = true;
    mWaitStart = (p.d[0] & 2) != 0;
    mStopByTrigger = (p.d[0] & 4) != 0;
    mShutterStart = now();
}

void SimTileBoard::advance(double t)
{
    if (!mRunning || mWaitStart || mStopByTrigger)
        return;
    if (t >= mShutterStart + exposureSeconds())
        endExposure();
}

void SimTileBoard::endExposure()
{
    mRunning = false;
    for (unsigned m = 0; m < MODULES; m++)
        if (mPresent[m])
            mChains[m].addCountsAll(mTestValue);
    long frame = static_cast<long>(mExposures++);
    if (frame == mNoEndAt)
        return;
    std::vector<uint8_t> end = endPacket();
    reply(end.data(), end.size());
}

uint8_t SimTileBoard::spiTransfer(uint8_t cs, uint8_t mosi)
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
        // the third pass answers the channel its first pass chose
        unsigned channel = ((mAdcIn[0] & 7u) << 1) | ((mAdcIn[1] >> 7) & 1u);
        return n == 5 ? static_cast<uint8_t>((mAdc[channel] >> 8) & 0x0F) : static_cast<uint8_t>(mAdc[channel] & 0xFF);
    }
    default:
        return SimPacketBoard::spiTransfer(cs, mosi);
    }
}
