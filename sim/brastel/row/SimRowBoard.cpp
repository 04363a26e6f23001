/*
 * Acts on the pin word, channel mask and bit count held by the base class, which therefore have to
 * be set before data, read-out or start packets arrive. Time moves through advance: a single
 * exposure ends in endExposure, which adds counts to the chips and sends the end packet, while TDI
 * counts row exposures and sends a block through sendBlock after every n of them. TDI rows do not
 * come from the chips' counters but from mTdiSerial, built once in onStart. mRunning and
 * mShutterStart are shared by both modes.
 */
#include "brastel/row/SimRowBoard.h"

#include "SimMpx2Stream.h"

#include <algorithm>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
constexpr size_t PACKET = 9;
constexpr size_t DETECT = 5;
// One lead byte and the 448 bytes of a row: 449 x 8 = 3592 bits per channel.
constexpr size_t BITS_PER_ROW = 3592;
} // namespace

SimRowBoard::SimRowBoard(std::string firmware) : SimChainBoard(std::move(firmware), CLOCK_HZ)
{
    setChannels(1);
}

// ---- knobs -------------------------------------------------------------------------------

void SimRowBoard::setChannels(uint8_t mask)
{
    Lock l(mutex());
    // Only the seven channel bits are kept; bit 7 is dropped.
    mPresent = mask & 0x7F;
    for (unsigned c = 0; c < CHANNELS; c++) {
        // Each channel's chain gets a chip, present or not; mPresent alone decides whether it
        // takes part.
        mChains[c].setChips(1, true);
        // Channel 2 gets x 3, y 5 and wafer 202.
        mChains[c].setChipId(0, SimMpx2ChipId{c + 1, 5, 200 + c, true});
    }
}

void SimRowBoard::setShortBlockAt(long block, size_t bytesMissing)
{
    Lock l(mutex());
    // The index counts from 0 within one TDI run, since it is compared with mTdiSent, which
    // restarts at each TDI start. The initial -1 matches no block.
    mShortBlockAt = block;
    mShortBlockBy = bytesMissing;
}

void SimRowBoard::setAdcCode(unsigned channel, uint16_t code)
{
    Lock l(mutex());
    // The channel wraps at 16, and the code is stored with all its 16 bits.
    mAdc[channel & 15] = code;
    mAdcFixed |= static_cast<uint16_t>(1u << (channel & 15));
}

void SimRowBoard::setTestCounts(uint16_t base)
{
    Lock l(mutex());
    // A TDI run in progress keeps its old counts, because its rows were built at the start.
    mTestBase = base;
}

// ---- accessors ---------------------------------------------------------------------------

SimMpx2Chain SimRowBoard::chain(unsigned channel) const
{
    Lock l(mutex());
    // Returns a copy made under the lock; later changes on the board do not show in it.
    return mChains.at(channel);
}

uint32_t SimRowBoard::bitCount() const
{
    Lock l(mutex());
    return mTpx5;
}

unsigned SimRowBoard::blocksSent() const
{
    Lock l(mutex());
    return mTdiSent;
}

uint32_t SimRowBoard::tdiBlocksAsked() const
{
    Lock l(mutex());
    // Keeps the number from the start packet, while mTdiBlocks is counted down as blocks go out.
    return mTdiAsked;
}

// ---- protocol ----------------------------------------------------------------------------

std::vector<unsigned> SimRowBoard::selectedChips() const
{
    // Ascending channel order matters: the position in this list, not the channel number, sets a
    // chip's place in the interleaved read-out.
    std::vector<unsigned> chips;
    for (unsigned c = 0; c < CHANNELS; c++)
        if ((mMux & (1u << c)) && (mPresent & (1u << c)))
            chips.push_back(c);
    return chips;
}

void SimRowBoard::onData(const SimPacket& p)
{
    const bool out = (mPins & PIN_OUTEN) != 0;
    const bool m0 = mPins & PIN_M0, m1 = mPins & PIN_M1;
    // Detection comes first because a full mask would otherwise fail the one-channel test below.
    // The first seven answer bytes stay 0, and pattern byte 0 of channel 2 lands at 7 x 1 + 2 = 9.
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
    // No chip, several chips, or chips that do not answer: the host still gets as many bytes as it
    // sent, all zero.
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
    // Other lengths or pin settings skip the DAC pass and return zeros. The last argument is true
    // when ENIN is low.
    if (m0 && !m1 && p.data.size() == 33) {
        // the channel's answer starts with the chip's lead byte: its ID in bytes 6-8
        std::vector<uint8_t> a = chain.dacPass(p.data.data(), p.data.size(), !(mPins & PIN_ENIN));
        std::copy(a.begin() + 1, a.end(), answer.begin());
    }
    if (out)
        reply(answer.data(), answer.size());
}

void SimRowBoard::onReadout(const SimPacket& p)
{
    // Leaving before the chips are read keeps their counts for a later read-out.
    if (!(mPins & PIN_OUTEN) || !chipsAnswer())
        return;
    if (p.flags != 2 || p.word() != CHIP_BYTES * 8 - 1) { // every channel shifts one whole chip
        mReadoutsRefused++;
        return;
    }
    std::vector<unsigned> chips = selectedChips();
    if (chips.empty())
        return;
    const size_t n = chips.size();
    // Two chips give 2 x 114721 + 9 = 229451 bytes.
    std::vector<uint8_t> out(n * CHIP_BYTES + PACKET, 0);
    for (size_t k = 0; k < n; k++) {
        std::vector<uint8_t> s;
        mChains[chips[k]].readOut(s); // a byte, the lead byte, the serial block
        // Skips the first byte of s so that the lead byte opens each chip's share. With channels 0
        // and 3 selected, channel 3 fills the odd positions.
        for (size_t j = 0; j < CHIP_BYTES; j++)
            out[n * j + k] = s[1 + j];
    }
    std::vector<uint8_t> end = endPacket(0);
    std::copy(end.begin(), end.end(), out.end() - PACKET);
    // The cut comes after the end packet is in place, so a short read-out loses its end packet
    // first. The minimum keeps the unsigned size from wrapping.
    out.resize(out.size() - std::min(mShortBy, out.size()));
    reply(out.data(), out.size());
}

void SimRowBoard::onStart(const SimPacket& p)
{
    mRunning = true;
    mWaitStart = (p.d[0] & 2) != 0;
    mStopByTrigger = (p.d[0] & 4) != 0;
    mTdi = (p.d[0] & 1) != 0;
    mTdiStop = false;
    mShutterStart = now();
    if (mTdi) {
        // A 24-bit number, high byte first: 00 01 2C asks for 300 blocks.
        mTdiBlocks = mTdiAsked = uint32_t(p.d[1]) << 16 | uint32_t(p.d[2]) << 8 | p.d[3];
        mTdiSent = 0;
        mTdiRow = 0;
        mRowsInBlock = 0;
        // Zero blocks must not run: the countdown in sendBlock decrements before it tests and
        // would wrap.
        if (mTdiBlocks == 0)
            mRunning = mTdi = false;
        // the rows of a block come from TPX 5: n x 3592 - 1 bits, n >= 1
        if ((size_t(mTpx5) + 1) % BITS_PER_ROW != 0 || mTpx5 < BITS_PER_ROW - 1) {
            mRunning = mTdi = false;
            mReadoutsRefused++;
            return;
        }
        // every block carries the counts of its n row exposures: the serial
        // block of n x the per-exposure counts, built once
        const unsigned n = static_cast<unsigned>((size_t(mTpx5) + 1) / BITS_PER_ROW);
        std::vector<uint16_t> states = pattern(static_cast<uint16_t>(std::max(1u, n)));
        // Converted in place from counts to counter states, which has to happen before writeSerial
        // lays the bits out.
        SimMpx2Stream::toStates(states.data(), states.size());
        mTdiSerial.assign(SimMpx2Stream::SERIAL_BLOCK, 0);
        SimMpx2Stream::writeSerial(states.data(), mTdiSerial.data());
        for (unsigned c = 0; c < CHANNELS; c++)
            mChains[c].clearCounts();
    }
}

std::vector<uint16_t> SimRowBoard::pattern(uint16_t times) const
{
    std::vector<uint16_t> counts(SimMpx2Chain::PIXELS);
    // Capped before narrowing to 16 bits: base 2000 with 6 exposures gives 12000 for pixel 0,
    // stored as 11810.
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = static_cast<uint16_t>(std::min<unsigned>(11810, unsigned(mTestBase + i % 7) * times));
    return counts;
}

void SimRowBoard::expose()
{
    // Counts go to every present chip, whether or not the mask selects it.
    std::vector<uint16_t> counts = pattern(1);
    for (unsigned c = 0; c < CHANNELS; c++)
        if (mPresent & (1u << c))
            mChains[c].addCounts(counts, 0);
}

void SimRowBoard::advance(double t)
{
    // An exposure that waits for a trigger to start or stop is left alone here, however much time
    // passes.
    if (!mRunning || mWaitStart || mStopByTrigger)
        return;
    if (!mTdi) {
        if (t >= mShutterStart + exposureSeconds())
            endExposure();
        return;
    }
    const unsigned n = static_cast<unsigned>((size_t(mTpx5) + 1) / BITS_PER_ROW);
    const double row = exposureSeconds();
    // building a block takes longer than a scaled-down row: the board keeps
    // at most a few blocks ahead of the host's reads and falls behind instead
    if (pendingToHost() > 0)
        return;
    unsigned blocks = 0;
    // The start moves on by whole rows, so leftover time counts towards the next one. With 1 ms
    // rows and n = 4, a call after 10 ms sends two blocks and leaves two rows in mRowsInBlock.
    while (mRunning && t >= mShutterStart + row) {
        mShutterStart += row;
        mRowsInBlock++;
        if (n == 0 || mRowsInBlock >= n) {
            sendBlock();
            mRowsInBlock = 0;
            // After four blocks in one call the remaining backlog is dropped by moving the start
            // up to t.
            if (++blocks == 4) {
                mShutterStart = std::max(mShutterStart, t);
                break;
            }
        }
        // With a row time of 0 the start never moves and the loop would not end by time, so one
        // row is taken per call.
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
    // Seven chips and one row make 7 x 449 + 18 = 3161 bytes.
    std::vector<uint8_t> out(k * 449 * n + 18, 0);
    for (size_t i = 0; i < k; i++) {
        out[9 + i] = 0; // the chip's lead byte
        for (unsigned r = 0; r < n; r++) {
            // Rows wrap at 256: a block of four starting at row 254 takes rows 254, 255, 0 and 1.
            const unsigned row = (mTdiRow + r) % 256;
            // With two chips, the second chip's first byte of the block's second row lands at 9 +
            // 2 + 896 + 0 + 1 = 908.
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
    // Tested after the send, so a stop lets the current block go out whole. A cut block ends the
    // run, whatever number is still due.
    if (cut || mTdiStop || --mTdiBlocks == 0) {
        mRunning = false;
        mTdi = false;
    }
}

void SimRowBoard::endExposure()
{
    const double t = now();
    // Dividing by the scale turns real time into board time: 0.01 s at a scale of 0.1 is 0.1 s, or
    // 10000000 ticks. The lower bound keeps a negative time out of the unsigned conversion.
    const uint64_t ticks = static_cast<uint64_t>(std::max(0.0, t - mShutterStart) / (mScale > 0 ? mScale : 1) * CLOCK_HZ);
    mRunning = false;
    // Counts are added before the end packet, so they are in the chips when the host learns that
    // the exposure is over.
    expose();
    sendEndPacket(ticks);
}

void SimRowBoard::onStop()
{
    if (mTdi)
        mTdiStop = true; // after the current block
    else
        SimChainBoard::onStop();
}
