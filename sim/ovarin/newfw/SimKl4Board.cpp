/*
 * Adapts the serial board to a parallel read-out and a compressed, multi-frame mode. A MUX command
 * takes the place of the clock periphery as the read-out trigger, and the pins choose the matrix
 * format. In a compressed run, advance calls endShutter once per due frame, which sends a list of
 * generated hits between a start and an end packet and leaves the chip counters alone. Other runs
 * go through the base class, with this board's packet formats.
 */
#include "ovarin/newfw/SimKl4Board.h"

#include "SimMpx2Stream.h"

#include <algorithm>

using Lock = std::lock_guard<std::recursive_mutex>;

SimKl4Board::SimKl4Board(std::string firmware) : SimKh2Board(std::move(firmware)) {}

void SimKl4Board::setHitsPerFrame(unsigned n)
{
    Lock l(mutex());
    mHitsPerFrame = n;
}

std::vector<std::vector<SimKl4Board::Hit>> SimKl4Board::compressedFrames() const
{
    Lock l(mutex());
    return mSentFrames;
}

unsigned SimKl4Board::compressedRuns() const
{
    Lock l(mutex());
    return mRuns;
}

void SimKl4Board::sendEndPacket(uint64_t ticks)
{
    uint8_t p[8] = {0x55, 0x02, 0, 0, 0, 0, 0, 0xAA};
    // Five tick bytes instead of six, so ticks above 40 bits lose their top byte.
    for (int i = 0; i < 5; i++)
        p[2 + i] = static_cast<uint8_t>(ticks >> (8 * (4 - i)));
    reply(p, sizeof p);
}

void SimKl4Board::sendReadout()
{
    // Reads chip 0 alone, into a local copy, so the conversion below does not alter the chain's
    // counters.
    std::vector<uint16_t> values = mChain.counts(0);
    if (!(mPins & PIN_DERAN))
        SimMpx2Stream::toStates(values.data(), values.size());
    std::vector<uint8_t> out;
    if (mPins & PIN_DESER) {
        out.resize(MATRIX_BYTES + 8, 0);
        for (size_t i = 0; i < values.size(); i++) {
            // Low byte first: a value of 300 is sent as 2C 01.
            out[2 * i] = static_cast<uint8_t>(values[i]);
            out[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
        }
    } else {
        out.resize(RAW_BYTES, 0);
        SimMpx2Stream::writeParallel(values.data(), out.data());
    }
    // This path does not go through the chain's own read-out, so the counters have to be cleared
    // here, or the next frame would add to this one.
    mChain.clearCounts();
    reply(out.data(), out.size());
}

bool SimKl4Board::accepts(const SimPacket& p) const
{
    return p.perif != 3 && SimKh2Board::accepts(p);
}

bool SimKl4Board::acceptsTpx(const SimPacket& p) const
{
    if (p.cmd == 2) // MUX
        return p.flags == 2;
    // Accepted but without effect: the base's onTpxCommand returns on this command.
    if (p.cmd == 3) // CLKTEST
        return p.flags == 0;
    return SimKh2Board::acceptsTpx(p);
}

void SimKl4Board::onTpxCommand(const SimPacket& p)
{
    if (p.cmd == 2) { // MUX: parallel read-out
        if (chipsAnswer() && (mPins & PIN_OUTEN))
            sendReadout();
        return;
    }
    SimKh2Board::onTpxCommand(p);
}

void SimKl4Board::onStart(const SimPacket& p)
{
    // The base goes first because it sets mPulses and mRunning, which the lines below use or
    // override.
    SimKh2Board::onStart(p);
    mCompressed = (mPins & PIN_COMPRS) && !mPulses;
    if (mCompressed) {
        // A 24-bit big-endian frame count: 0, 1, 44 asks for 300 frames. A count of 0 is recorded
        // as a run but ends at once.
        mFramesLeft = (uint32_t(p.d[1]) << 16) | (uint32_t(p.d[2]) << 8) | p.d[3];
        mRuns++;
        if (mFramesLeft == 0)
            mRunning = false;
    }
}

std::vector<SimKl4Board::Hit> SimKl4Board::frameHits(uint64_t frame) const
{
    // an odd step makes the indexes of one frame distinct
    std::vector<Hit> hits;
    hits.reserve(mHitsPerFrame);
    for (unsigned k = 0; k < mHitsPerFrame; k++) {
        uint16_t index = static_cast<uint16_t>((frame * 7919 + uint64_t(k) * 4099) % 65536);
        uint16_t value = static_cast<uint16_t>(1 + (frame + k) % 500);
        // 0x55 opens the start and end packets, so hits with that byte are left out and cannot be
        // mistaken for one. A frame can therefore hold fewer than mHitsPerFrame hits; a value of
        // 85 or 341 is skipped, for example.
        if ((index & 0xFF) == 0x55 || (index >> 8) == 0x55 || (value & 0xFF) == 0x55 || (value >> 8) == 0x55)
            continue;
        hits.emplace_back(index, value);
    }
    return hits;
}

void SimKl4Board::endShutter(uint64_t ticks)
{
    if (!mCompressed) {
        SimKh2Board::endShutter(ticks);
        return;
    }
    long frame = static_cast<long>(mFrames++);
    if (mFramesLeft > 0)
        mFramesLeft--;
    if (mFramesLeft == 0)
        mRunning = false;
    if (mDropRun)
        return;
    std::vector<Hit> hits = frameHits(static_cast<uint64_t>(frame));
    std::vector<uint8_t> out;
    out.reserve(16 + hits.size() * 4);
    const uint8_t start[8] = {0x55, 0x05, uint8_t(ticks >> 32), uint8_t(ticks >> 24), uint8_t(ticks >> 16),
                              uint8_t(ticks >> 8), uint8_t(ticks), 0xAA};
    out.insert(out.end(), start, start + 8);
    for (const Hit& h : hits) {
        // The value goes before the index, both low byte first: index 7919 with value 2 becomes 02
        // 00 EF 1E.
        const uint8_t rec[4] = {uint8_t(h.second), uint8_t(h.second >> 8), uint8_t(h.first), uint8_t(h.first >> 8)};
        out.insert(out.end(), rec, rec + 4);
    }
    if (mStallAfter >= 0 && frame > mStallAfter) {
        // half a frame, then the stream stops
        mStallAfter = -1;
        mDropRun = true;
        // Keeps the start packet and half the hits, rounded down: 5 hits leave 2 records, 16 bytes
        // in all. The cut frame is not added to mSentFrames.
        out.resize(8 + hits.size() / 2 * 4);
        reply(out.data(), out.size());
        return;
    }
    // Carries the low 16 bits of the frame number, which runs on across runs and wraps after
    // 65535.
    const uint8_t end[8] = {0x55, 0x01, 0x00, 0x00, uint8_t(frame), uint8_t(frame >> 8), 0x00, 0xAA};
    out.insert(out.end(), end, end + 8);
    reply(out.data(), out.size());
    mSentFrames.push_back(std::move(hits));
}

void SimKl4Board::advance(double t)
{
    if (!mCompressed || !mRunning) {
        SimKh2Board::advance(t);
        return;
    }
    if (mWaiting || mTrgStop)
        return;
    double shutter = shutterSeconds();
    uint64_t ticks = uint64_t(mAcqRegs[3]) | (uint64_t(mAcqRegs[4] & 0xFFFF) << 32);
    // at most a few frames a look: a host that looks less often than the
    // board makes frames gets the board behind time, not every frame due
    // at once (making them could take longer than they took to come due)
    const unsigned MAX_FRAMES_PER_LOOK = 64;
    unsigned made = 0;
    while (mRunning && t >= mShutterStart + shutter && made++ < MAX_FRAMES_PER_LOOK) {
        endShutter(ticks);
        // Moving the start by one shutter, not to t, keeps the schedule: with 1 ms shutters, a
        // look after 10.5 ms makes 10 frames and leaves 0.5 ms towards the next.
        mShutterStart += shutter;
    }
}
