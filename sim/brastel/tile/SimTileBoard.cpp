/*
 * Simulates a board whose modules each hold a chain of chips. Data packets reach one module, the
 * lowest one in the mask, while a read-out takes all selected modules at once and interleaves
 * their bytes. What a data packet means depends on the mode pins, and the length announced in
 * mTpx5 has to fit before a read-out is served. An exposure runs from onStart until advance finds
 * its time over and calls endExposure, which adds the counts and sends the end packet.
 */
#include "brastel/tile/SimTileBoard.h"

#include <algorithm>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
constexpr size_t CHIP_BYTES = 114721;
constexpr size_t TILE_PACKET = 9;
} // namespace

SimTileBoard::SimTileBoard(std::string firmware) : SimChainBoard(std::move(firmware), CLOCK_HZ)
{
    setModules(1, 1);
}

// ---- knobs -------------------------------------------------------------------------------

void SimTileBoard::setModules(unsigned modules, unsigned chips)
{
    Lock l(mutex());
    for (unsigned m = 0; m < MODULES; m++) {
        // A module without chips counts as absent, so later code can test mPresent alone.
        mPresent[m] = m < modules && chips > 0;
        mChains[m].setChips(m < modules ? chips : 0, true);
        // Runs to the count the chain reports after setChips, not to the one asked for. Chip 2 of
        // module 1 gets x 3, y 4 and wafer 112.
        for (unsigned c = 0; c < mChains[m].chips(); c++)
            mChains[m].setChipId(c, SimMpx2ChipId{c + 1, 3 + m, 100 + 10 * m + c, true});
    }
}

void SimTileBoard::setModuleChips(unsigned module, unsigned chips)
{
    Lock l(mutex());
    // An unknown module is ignored here, whereas chain() throws for one.
    if (module >= MODULES)
        return;
    // Modules may differ in length after this; onReadout then refuses to read them together.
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
    // Starts from the default entries on each call, so switching on twice adds the entry once and
    // switching off leaves it out.
    std::vector<SimTpx3IbmdEntry> entries = simTpx3DefaultIbmdEntries();
    if (on)
        entries.push_back(SimTpx3IbmdEntry::u8("BiasInCpu", 1));
    flash().setContents(0, simTpx3IbmdBlock(entries));
}

void SimTileBoard::setAdcCode(unsigned channel, uint16_t code)
{
    Lock l(mutex());
    // Cut to 12 bits, and the channel wraps at 16, so channel 17 sets entry 1.
    mAdc[channel & 15] = static_cast<uint16_t>(code & 0xFFF);
    mAdcFixed |= static_cast<uint16_t>(1u << (channel & 15));
}

void SimTileBoard::setTestCounts(uint16_t value)
{
    Lock l(mutex());
    mTestValue = value;
}

// ---- accessors ---------------------------------------------------------------------------

SimMpx2Chain SimTileBoard::chain(unsigned module) const
{
    Lock l(mutex());
    return mChains.at(module);
}

uint32_t SimTileBoard::expectedLength() const
{
    Lock l(mutex());
    return mTpx5;
}

// ---- protocol ----------------------------------------------------------------------------

int SimTileBoard::selectedModule() const
{
    // The lowest set bit wins: mask 0x06 gives module 1. It may name an absent module, so callers
    // check mPresent too.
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

void SimTileBoard::onTpxOther(const SimPacket& p)
{
    if (p.cmd != 3)
        return;
    // TPX CLKTEST: the mask of the present modules at the odd bytes
    std::vector<uint8_t> answer(15, 0);
    // Reports the modules that are there, whatever the channel mask selects; chips that do not
    // answer turn it into 0.
    uint8_t mask = chipsAnswer() ? presentMask() : 0;
    // After the leading zero the mask lands at indexes 2, 4 and so on up to 14. With modules 0 and
    // 2 present it is 0x05.
    for (unsigned k = 0; k < 14; k++)
        answer[k + 1] = (k & 1) ? mask : 0;
    reply(answer.data(), answer.size());
}

void SimTileBoard::onData(const SimPacket& p)
{
    int m = selectedModule();
    // The test for -1 has to come first, as it guards the index into mPresent. The host gets zeros
    // of the length it sent.
    if (m < 0 || !mPresent[m] || !chipsAnswer()) {
        if (mPins & PIN_OUTEN)
            reply(std::vector<uint8_t>(p.data.size(), 0).data(), p.data.size());
        return;
    }
    SimMpx2Chain& chain = mChains[m];
    bool m0 = mPins & PIN_M0, m1 = mPins & PIN_M1;
    std::vector<uint8_t> answer(p.data.size(), 0);
    if (!m0 && m1) {
        // exactly 114721 bytes per chip: any other length leaves the chain
        // shifted, so such a write loads nothing
        if (p.data.size() == chain.chips() * CHIP_BYTES)
            chain.writeMatrix(p.data.data(), p.data.size());
        // A matrix write is never answered, whether it was loaded or not.
        return;
    }
    // Needs exactly 33 bytes per chip; any other length falls through to the probe answer below.
    if (m0 && !m1 && p.data.size() == 33 * chain.chips()) {
        answer = chain.dacPass(p.data.data(), p.data.size(), !(mPins & PIN_ENIN));
    } else {
        // The run of FF bytes after the leading zero shows the chain length: three chips answer 00
        // FF FF FF, then zeros. mProbeEleven shows eleven instead, and a shorter packet cuts the
        // run.
        size_t n = mProbeEleven ? 11 : chain.chips();
        for (size_t i = 1; i <= n && i < answer.size(); i++)
            answer[i] = 0xFF;
    }
    if (mPins & PIN_OUTEN)
        reply(answer.data(), answer.size());
}

void SimTileBoard::onReadout(const SimPacket& p)
{
    if (!(mPins & PIN_OUTEN) || !chipsAnswer())
        return;
    std::vector<unsigned> mods;
    for (unsigned m = 0; m < MODULES; m++)
        if ((mMux & (1u << m)) && mPresent[m])
            mods.push_back(m);
    if (mods.empty())
        return;
    // every selected module holds c chips; the bit count is c x 114721 x 8 - 2
    const size_t M = mods.size();
    const size_t c = mChains[mods[0]].chips();
    // Chains of two to four chips are read with two bytes fewer per module when interleaved.
    const size_t k = (c >= 2 && c <= 4) ? 2 : 0;
    const size_t alone = c * CHIP_BYTES + 7;               // one module read alone
    const size_t interleaved = M * c * CHIP_BYTES + 9 - k * M; // the modules read at once
    // The announced value is the length less 10. One module with one chip may announce 114718 for
    // 114728 bytes or 114720 for 114730; two modules of two chips need 458879 for 458889.
    const size_t expected = size_t(mTpx5) + 10;
    bool fits = p.flags == 2 && p.word() == c * CHIP_BYTES * 8 - 2 &&
                (expected == interleaved || (M == 1 && expected == alone));
    // Interleaving assumes streams of equal length, so each selected module must hold as many
    // chips as the first.
    for (unsigned m : mods)
        fits = fits && mChains[m].chips() == c;
    if (!fits) {
        // Refused before any chain is read, so the counts stay in the chips and the host gets no
        // bytes.
        mReadoutsRefused++;
        return;
    }
    std::vector<uint8_t> out;
    if (M == 1) {
        // one module: its stream read alone (chips x 114721 + 7 bytes) or
        // as the only module of an interleaved read-out (+ 9): the length
        // announced with TPX 5 tells which
        mChains[mods[0]].readOut(out);
        // Pads with zeros or trims to the announced length, so the end packet below sits at its
        // very end.
        out.resize(expected, 0);
    } else {
        std::vector<std::vector<uint8_t>> blocks(M);
        for (size_t i = 0; i < M; i++)
            mChains[mods[i]].readOut(blocks[i]);
        out.assign(interleaved, 0);
        for (size_t j = 0; j < out.size(); j++) {
            // Byte j belongs to module j % M: with two modules, byte 5 is byte 2 of the second
            // one. Positions past a stream's end become 0.
            const std::vector<uint8_t>& b = blocks[j % M];
            size_t at = j / M;
            out[j] = at < b.size() ? b[at] : 0;
        }
    }
    std::vector<uint8_t> end = endPacket(0);
    // Overwrites the last nine bytes instead of adding to them, which keeps the total at the
    // announced length.
    if (out.size() >= TILE_PACKET)
        std::copy(end.begin(), end.end(), out.end() - TILE_PACKET);
    // Applied last, so a short read-out loses its end packet first.
    out.resize(out.size() - std::min(mShortBy, out.size()));
    reply(out.data(), out.size());
}

void SimTileBoard::onStart(const SimPacket& p)
{
    mRunning = true;
    // With either trigger bit set, advance does not end the exposure by time.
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
    // Cleared first, so a later advance cannot end the same exposure twice.
    mRunning = false;
    // Every present module is exposed, also those the mask leaves out.
    for (unsigned m = 0; m < MODULES; m++)
        if (mPresent[m])
            mChains[m].addCountsAll(mTestValue);
    // The end packet carries 0 here, not a measured time.
    sendEndPacket(0);
}
