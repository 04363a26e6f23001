/*
 * Answers a board's shift passes from per-chip state and takes new state from the same bytes. A
 * matrix write and a read-out run opposite paths through SimMpx2Stream: bit planes to words to
 * counts on the way in, counts to states to bit planes on the way out. Between calls the counters
 * therefore hold plain counts, which can be added to directly.
 */
#include "SimMpx2Chain.h"

#include "SimMpx2Stream.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint16_t MAX_COUNT = 11810;
} // namespace

void SimMpx2Chain::setChips(unsigned n, bool timepix)
{
    // Fresh chips start with zero records, words and counters, while the probe settings and the
    // tally of matrix writes carry over.
    mChips.assign(std::min(n, MAX_CHIPS), Chip{});
    for (unsigned c = 0; c < mChips.size(); c++)
        mChips[c].id = SimMpx2ChipId{c + 1, 3, 100 + c, timepix};
}

void SimMpx2Chain::setChipId(unsigned chip, SimMpx2ChipId id)
{
    if (chip < mChips.size())
        mChips[chip].id = id;
}

std::array<uint8_t, 32> SimMpx2Chain::fusedRecord(const Chip& chip) const
{
    // The fuses overlay a copy, so what the host loaded into bytes 5 to 7 stays in the stored
    // record but does not show in the answer. With x = 1 and y = 3, byte 5 is 0x31 reversed, 0x8C.
    std::array<uint8_t, 32> r = chip.record;
    r[5] = SimMpx2Stream::reversed(static_cast<uint8_t>((chip.id.y & 0xF) << 4 | (chip.id.x & 0xF)));
    r[6] = SimMpx2Stream::reversed(static_cast<uint8_t>(chip.id.wafer & 0xFF));
    r[7] = SimMpx2Stream::reversed(static_cast<uint8_t>(((chip.id.wafer >> 8) & 7) | (chip.id.timepix ? 0x08 : 0x00)));
    return r;
}

std::vector<uint8_t> SimMpx2Chain::dacPass(const uint8_t* data, size_t len, bool load)
{
    size_t n = mChips.size();
    std::vector<uint8_t> out(len, 0);
    if (n > 0 && len == 33 * n) {
        for (size_t c = 0; c < n; c++) {
            std::array<uint8_t, 32> held = fusedRecord(mChips[c]);
            size_t at = 1 + n + 32 * c;
            // The last record has room for 31 bytes only: with two chips it starts at byte 35 of
            // 66. The copy comes before the load, so the answer carries the old record.
            std::memcpy(out.data() + at, held.data(), std::min<size_t>(32, len - at));
            if (load)
                std::memcpy(mChips[c].record.data(), data + 1 + 32 * c, 32);
        }
        return out;
    }
    size_t answering = mProbeAnswer ? mProbeAnswer : n;
    for (size_t i = mProbeOffset; i < mProbeOffset + answering && i < len; i++)
        out[i] = 0xC5;
    return out;
}

std::vector<uint8_t> SimMpx2Chain::dacPassOnWire(const uint8_t* data, size_t len, bool load)
{
    std::vector<uint8_t> out = dacPass(data, len, load);
    if (!out.empty()) {
        out.erase(out.begin());
        out.push_back(0);
    }
    return out;
}

bool SimMpx2Chain::writeMatrix(const uint8_t* data, size_t len)
{
    size_t n = mChips.size();
    if (n == 0 || !data || len != n * CHIP_STREAM || data[0] != LEAD_BYTE)
        return false;
    for (size_t c = 0; c < n; c++) {
        // The blocks follow one another without lead bytes: for two chips they start at 1 and
        // 114721, and the last of the 229442 bytes is ignored.
        SimMpx2Stream::readSerial(data + 1 + c * SERIAL_BLOCK, mChips[c].words.data());
        mChips[c].counts = mChips[c].words;
        SimMpx2Stream::toCounts(mChips[c].counts.data(), PIXELS);
    }
    mMatrixWrites++;
    return true;
}

void SimMpx2Chain::readOut(std::vector<uint8_t>& out)
{
    size_t at = out.size();
    out.resize(at + 1 + mChips.size() * (SERIAL_BLOCK + 1), 0);
    out[at] = 0xFF;
    readOutBlocks(out, at + 1);
}

std::vector<uint8_t> SimMpx2Chain::readOutOnWire()
{
    std::vector<uint8_t> out(mChips.size() * (SERIAL_BLOCK + 1), 0);
    readOutBlocks(out, 0);
    return out;
}

void SimMpx2Chain::readOutBlocks(std::vector<uint8_t>& out, size_t at)
{
    at += mChips.size(); // one lead byte per chip, then the blocks
    std::vector<uint16_t> states(PIXELS);
    for (Chip& chip : mChips) {
        // A count of 0 goes out as state 0x3FFF, so a cleared chip reads as ones in its 14 planes.
        states = chip.counts;
        SimMpx2Stream::toStates(states.data(), PIXELS);
        SimMpx2Stream::writeSerial(states.data(), out.data() + at);
        at += SERIAL_BLOCK;
        std::fill(chip.counts.begin(), chip.counts.end(), 0);
    }
}

void SimMpx2Chain::addCounts(const std::vector<uint16_t>& perPixel, unsigned chip)
{
    if (chip >= mChips.size())
        return;
    std::vector<uint16_t>& c = mChips[chip].counts;
    // The sum is formed in unsigned, since 16 bits could wrap before the limit applies.
    for (size_t i = 0; i < PIXELS && i < perPixel.size(); i++)
        c[i] = static_cast<uint16_t>(std::min<unsigned>(MAX_COUNT, unsigned(c[i]) + perPixel[i]));
}

void SimMpx2Chain::addCountsAll(uint16_t value)
{
    for (Chip& chip : mChips)
        for (uint16_t& v : chip.counts)
            v = static_cast<uint16_t>(std::min<unsigned>(MAX_COUNT, unsigned(v) + value));
}

void SimMpx2Chain::clearCounts()
{
    for (Chip& chip : mChips)
        std::fill(chip.counts.begin(), chip.counts.end(), 0);
}

std::vector<uint8_t> SimMpx2Chain::dacRecord(unsigned chip) const
{
    if (chip >= mChips.size())
        return {};
    return {mChips[chip].record.begin(), mChips[chip].record.end()};
}
