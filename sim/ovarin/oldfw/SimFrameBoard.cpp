/*
 * Plays the board end of the byte protocol: fromHost cuts the written bytes into frames and data
 * blocks, onFrame and dataIn act on them, and toHost queues the answers. No thread runs here.
 * Shutter closings, fast blocks and pulse ends fall due inside hostRead, through advance, so a
 * host that stops reading also holds back these events. hostRead also applies the stall and unplug
 * marks, which count the bytes delivered. The knobs and host entry points take the recursive
 * mutex; helpers such as advance and readOut expect it to be held.
 */
#include "ovarin/oldfw/SimFrameBoard.h"

#include "SimMpx2Stream.h"

#include <algorithm>

SimFrameBoard::SimFrameBoard(unsigned chips, bool parallel) : mParallel(parallel)
{
    setChips(chips);
}

std::vector<uint8_t> SimFrameBoard::frame(uint8_t cmd, uint8_t p1, uint8_t p2, uint8_t p3)
{
    // The check byte is the XOR of the code and the three parameters, without the leading 0x55:
    // code 0x06 with 44 44 44 gives 42, so the frame is 55 06 44 44 44 42.
    return {0x55, cmd, p1, p2, p3, static_cast<uint8_t>(cmd ^ p1 ^ p2 ^ p3)};
}

void SimFrameBoard::setSilent(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mSilent = on;
}

void SimFrameBoard::setRefused(uint8_t cmd, bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    if (on)
        mRefused.insert(cmd);
    else
        mRefused.erase(cmd);
}

void SimFrameBoard::setForeignFrameBeforeAck(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mForeign = on;
}

void SimFrameBoard::setInvalidFrameBeforeAck(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mInvalid = on;
}

void SimFrameBoard::setShortBlocks(bool on)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mShort = on;
}

void SimFrameBoard::setFirmware(unsigned year, unsigned month, unsigned day, unsigned firmware)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mYear = year;
    mMonth = month;
    mDay = day;
    mFirmware = firmware;
}

void SimFrameBoard::setChips(unsigned chips, bool timepix)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mChips = std::min(chips, SimMpx2Chain::MAX_CHIPS);
    // Changing the chain also resets the reported count, so setReportedChips has to come after
    // setChips.
    mReported = mChips;
    mChain.setChips(mChips, timepix);
}

void SimFrameBoard::setReportedChips(unsigned chips)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mReported = chips;
}

void SimFrameBoard::setAdcCode(uint16_t code)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mAdc = code & 0xFFF;
}

void SimFrameBoard::setTemperature(int16_t sixteenths)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mTemp = sixteenths;
}

void SimFrameBoard::setCounter(uint64_t ticks)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mCounter = ticks;
}

void SimFrameBoard::setTimeScale(double scale)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mTimeScale = scale;
}

void SimFrameBoard::setExposureCounts(uint16_t counts)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mExposure = counts;
}

void SimFrameBoard::setStallAfterFastFrames(unsigned frames)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mStallAfter = frames;
}

void SimFrameBoard::dropNextCloseStatus()
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mDropClose = true;
}

void SimFrameBoard::trigger()
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    if (mWaitTrigger) {
        mWaitTrigger = false;
        openShutter();
    }
}

void SimFrameBoard::openShutter()
{
    if (!mFast)
        toHost(frame(0x06, 0x22, 0x22, 0x22));
    // The closing time is fixed here from the 48 MHz ticks: 24,000,000 ticks at scale 0.1 close
    // 0.05 s from now. A later change of timer or scale does not move it.
    mCloseAt = now() + mTimerTicks / 48e6 * mTimeScale;
}

void SimFrameBoard::advance()
{
    const double t = now();
    if (mCloseAt >= 0 && t >= mCloseAt) {
        // Cleared before anything else, because openShutter below may set the next closing time of
        // a fast run.
        mCloseAt = -1;
        if (mExposure)
            mChain.addCountsAll(mExposure);
        // The counter must hold this shutter's ticks before a block goes out, since sendBlock
        // sends it and then sets it to zero.
        mCounter = mTimerTicks;
        if (mDropClose)
            mDropClose = false;
        else if (!(mFast && mParallel))
            toHost(frame(0x06, 0x44, 0x44, 0x44));
        if (mFast && !mParallel) {
            mFast = false;
            readOut(SimFrame{0x20, {0, 0, 0}}, false);
        } else if (mFast) {
            // the parallel board streams one block per shutter, back to back
            parallelBlock(SimFrame{0x20, {0, 0, 0}});
            ++mFastSent;
            // mFastLeft includes the block just sent: a start for 3 blocks counts 3, 2, 1, 0 and
            // reopens twice. The next shutter is timed from this read, not from the previous
            // closing, so one call sends at most one block.
            if (--mFastLeft > 0 && !(mStallAfter && mFastSent >= mStallAfter))
                openShutter();
            else
                mFast = false;
        }
    }
    if (mPulsesEndAt >= 0 && t >= mPulsesEndAt) {
        mPulsesEndAt = -1;
        toHost(frame(0x32, 0, 0, 0));
    }
}

void SimFrameBoard::setStallAfter(size_t bytes, double seconds)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mStallAt = mDelivered + bytes;
    mStallSeconds = seconds;
    mStallUntil = -1;
    if (bytes == 0) // at once
        mStallUntil = now() + seconds * mTimeScale;
}

bool SimFrameBoard::stalling() const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    return mStallAt != 0 || (mStallUntil >= 0 && now() < mStallUntil);
}

void SimFrameBoard::setUnplugAfter(size_t bytes, std::function<void()> unplug)
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    mUnplugAt = mDelivered + bytes;
    mUnplug = std::move(unplug);
    if (!mUnplug)
        mUnplugAt = 0;
}

std::function<void()> SimFrameBoard::takeUnplug()
{
    // Gives the callback out once: taking it empties mUnplug, so later calls return an empty
    // function, while mGone keeps the board quiet until it is opened again.
    std::function<void()> fn;
    if (mUnplug && mDelivered >= mUnplugAt) {
        mGone = true;
        mUnplugAt = 0;
        fn = std::move(mUnplug);
        mUnplug = nullptr;
    }
    return fn;
}

int SimFrameBoard::readable(int len)
{
    if (mGone)
        return 0;
    if (mStallUntil >= 0) {
        if (now() < mStallUntil)
            return 0;
        mStallUntil = -1;
    }
    uint64_t n = static_cast<uint64_t>(std::max(len, 0));
    // A read is cut so that it ends exactly on the next mark: with 100 bytes delivered and a stall
    // at 104, a request for 62 gets 4 and the stall then starts.
    if (mStallAt && mDelivered < mStallAt)
        n = std::min<uint64_t>(n, mStallAt - mDelivered);
    if (mUnplug && mDelivered < mUnplugAt)
        n = std::min<uint64_t>(n, mUnplugAt - mDelivered);
    return static_cast<int>(n);
}

int SimFrameBoard::hostRead(unsigned char* buf, int len)
{
    std::function<void()> unplug;
    int n = 0;
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        unplug = takeUnplug();
        if (!unplug) {
            // A silent board does not look at the clock, so a shutter due to close meanwhile is
            // handled by the first read after the silence ends.
            if (!mSilent && !mGone)
                advance();
            const int allowed = readable(len);
            n = allowed > 0 ? SimFtdiBoard::hostRead(buf, allowed) : 0;
            mDelivered += static_cast<uint64_t>(std::max(n, 0));
            if (mStallAt && mDelivered >= mStallAt) {
                mStallAt = 0;
                mStallUntil = now() + mStallSeconds * mTimeScale;
            }
            unplug = takeUnplug(); // the read reached the mark: the board goes now
        }
    }
    if (unplug)
        unplug();
    return n;
}

int SimFrameBoard::hostWrite(const unsigned char* data, int len)
{
    std::function<void()> unplug;
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        unplug = takeUnplug();
        if (!unplug && !mGone)
            return SimFtdiBoard::hostWrite(data, len);
    }
    if (unplug)
        unplug();
    return 0; // off the bus: nothing is taken
}

void SimFrameBoard::opened()
{
    SimFtdiBoard::opened();
    std::lock_guard<std::recursive_mutex> l(mutex());
    if (mGone) {
        // Answers queued before the unplug and a half-received frame belong to the old connection
        // and would put the new one out of step.
        mGone = false;
        clearToHost();
        purged();
    }
}

std::vector<SimFrame> SimFrameBoard::frames() const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    return mFrames;
}

unsigned SimFrameBoard::badFrames() const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    return mBadFrames;
}

std::vector<uint8_t> SimFrameBoard::dacRecord(unsigned chip) const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    return chip < mChips ? mChain.dacRecord(chip) : std::vector<uint8_t>();
}

void SimFrameBoard::purged()
{
    mIn.clear();
    mDataCmd = 0;
    mDataLen = 0;
}

void SimFrameBoard::ack(uint8_t cmd, uint8_t p1, uint8_t p2, uint8_t p3)
{
    // The extra frames go out ahead of the real one, the foreign one first. It is well formed but
    // has another code: 0x20 becomes 0x60.
    if (mForeign)
        toHost(frame(static_cast<uint8_t>(cmd ^ 0x40), 1, 2, 3));
    if (mInvalid) {
        std::vector<uint8_t> bad = frame(cmd, p1, p2, p3);
        bad[5] ^= 0x5A;
        toHost(bad);
    }
    toHost(frame(cmd, p1, p2, p3));
}

bool SimFrameBoard::knownCode(uint8_t cmd)
{
    // the named commands of the firmware and the "Lite" temperature query 0x37
    static const std::set<uint8_t> codes = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0x11,
                                            0x12, 0x13, 0x14, 0x16, 0x17, 0x1A, 0x20, 0x21, 0x22, 0x23, 0x24, 0x26,
                                            0x27, 0x28, 0x29, 0x30, 0x31, 0x32, 0x35, 0x36, 0x37, 0x40, 0x41, 0x51};
    return codes.count(cmd) != 0;
}

size_t SimFrameBoard::expectedIn(uint8_t cmd) const
{
    switch (cmd) {
    case 0x24: return mChips * DAC_RECORD;
    case 0x21: return mChips * CHIP_BLOCK;
    default: return 0;
    }
}

void SimFrameBoard::fromHost(const uint8_t* data, size_t len)
{
    mIn.insert(mIn.end(), data, data + len);
    size_t pos = 0;
    while (pos < mIn.size()) {
        // An awaited block comes before any frame search, since its bytes may include 0x55. It is
        // handed on only when complete; until then the bytes stay in mIn for the next write.
        if (mDataCmd) {
            const size_t take = std::min(mDataLen - 0, mIn.size() - pos);
            if (take < mDataLen)
                break;
            std::vector<uint8_t> block(mIn.begin() + static_cast<long>(pos), mIn.begin() + static_cast<long>(pos + mDataLen));
            pos += mDataLen;
            const uint8_t cmd = mDataCmd;
            // Cleared before dataIn, so that a subclass can call expectData from onBoardData and
            // the new block is still awaited afterwards.
            mDataCmd = 0;
            mDataLen = 0;
            dataIn(cmd, block);
            continue;
        }
        if (mIn[pos] != 0x55) {
            ++pos; // out of step: resynchronise on the next frame start
            continue;
        }
        if (mIn.size() - pos < 6)
            break;
        const uint8_t* f = &mIn[pos];
        SimFrame fr;
        fr.cmd = f[1];
        fr.p = {f[2], f[3], f[4]};
        pos += 6;
        if (static_cast<uint8_t>(f[1] ^ f[2] ^ f[3] ^ f[4]) != f[5]) {
            // a frame whose check byte is wrong is taken whole and refused
            ++mBadFrames;
            if (!mSilent)
                ack(fr.cmd, 0xFF, 0xFF, 0xFF);
            continue;
        }
        // Recorded before onFrame decides, so frames() also lists commands that a silent or
        // refusing board did not carry out.
        mFrames.push_back(fr);
        onFrame(fr);
    }
    mIn.erase(mIn.begin(), mIn.begin() + static_cast<long>(pos));
}

void SimFrameBoard::onFrame(const SimFrame& f)
{
    if (mSilent)
        return;
    // The order is silence, refusal, the subclass, then this board's own answers. A refused block
    // command does not set mDataCmd, so whatever the host sends next is read as frames.
    if (mRefused.count(f.cmd)) {
        ack(f.cmd, 0xFF, 0xFF, 0xFF);
        return;
    }
    if (onBoardFrame(f))
        return;
    switch (f.cmd) {
    case 0x00:
        // Year 2012 and month 10 give (2 << 4) | 10 = 0x2A. The four bits for the year reach from
        // 2010 to 2025.
        ack(0x00, static_cast<uint8_t>(((mYear - 2010) << 4) | (mMonth & 0x0F)), static_cast<uint8_t>(mDay),
            static_cast<uint8_t>(mFirmware));
        return;
    case 0x35: ack(f.cmd, 48, 0, 0); return;
    case 0x36: ack(f.cmd, 96, 0, 0); return;
    case 0x13:
        if (!mParallel)
            ack(f.cmd, 0, 0, static_cast<uint8_t>(mReported));
        return;
    case 0x40: ack(f.cmd, static_cast<uint8_t>(mAdc >> 8), static_cast<uint8_t>(mAdc & 0xFF), 0); return;
    case 0x37:
        ack(f.cmd, static_cast<uint8_t>(mTemp & 0xFF), static_cast<uint8_t>((mTemp >> 8) & 0xFF), 0);
        return;
    case 0x27:
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        mChain.clearCounts();
        mCounter = 0;
        return;
    case 0x04:
    case 0x03:
        mTimerTicks = withTimerFrame(mTimerTicks, f);
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        return;
    case 0x14:
        mTrgStart = f.p[2] & 1;
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        return;
    case 0x22:
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        mFast = (f.p[0] & 0x80) != 0;
        // The two parameter bytes hold the number of blocks less one, so 00 02 means 3. Only the
        // parallel board uses this count; the serial one sends a single block.
        mFastLeft = mFast ? (unsigned(f.p[1]) << 8 | f.p[2]) + 1 : 0;
        mFastSent = 0;
        if (mTrgStart && !mFast)
            mWaitTrigger = true;
        else
            openShutter();
        return;
    case 0x23:
        mWaitTrigger = false;
        mFast = false;
        // A stopped shutter never reaches its closing in advance, so it sends no closing status,
        // adds no exposure counts and leaves mCounter as it was.
        mCloseAt = -1;
        ack(f.cmd, 0, 0, 0);
        return;
    case 0x51:
        mTpCount = unsigned(f.p[1]) << 8 | f.p[2];
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        return;
    case 0x31:
        mTpTicks = unsigned(f.p[1]) << 8 | f.p[2];
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        return;
    case 0x28:
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        // Each pulse takes two half periods: 100 pulses of 480 ticks last 100 x 960 / 48e6 = 2 ms
        // at scale 1.
        mPulsesEndAt = now() + mTpCount * (2.0 * mTpTicks / 48e6) * mTimeScale;
        return;
    case 0x29:
        mPulsesEndAt = -1;
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        return;
    case 0x20:
        readOut(f, true);
        return;
    default:
        if (!knownCode(f.cmd)) {
            ack(f.cmd, 0xFF, 0xFF, 0xFF); // not a command of this firmware
            return;
        }
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
        mDataLen = expectedIn(f.cmd);
        if (mDataLen)
            mDataCmd = f.cmd;
        return;
    }
}

std::vector<uint8_t> SimFrameBoard::compressedStream()
{
    // the chip's parallel stream as run-length records: u32 LE r, a 4-byte group, r + 1 copies
    std::vector<uint16_t> states = mChain.counts(0);
    SimMpx2Stream::toStates(states.data(), states.size());
    std::vector<uint8_t> stream(SimMpx2Stream::PARALLEL_BLOCK);
    SimMpx2Stream::writeParallel(states.data(), stream.data());
    mChain.clearCounts();
    std::vector<uint8_t> out;
    for (size_t p = 0; p < stream.size();) {
        // q runs ahead while the next group equals the one at p. Three equal groups give q - p =
        // 12 and r = 2, written 02 00 00 00 before the group. The comparison reads whole groups,
        // so the stream length must be a multiple of 4.
        size_t q = p + 4;
        while (q < stream.size() && std::equal(stream.begin() + long(q), stream.begin() + long(q + 4),
                                               stream.begin() + long(p)))
            q += 4;
        const uint32_t r = static_cast<uint32_t>((q - p) / 4 - 1);
        for (int b = 0; b < 4; ++b)
            out.push_back(static_cast<uint8_t>(r >> (8 * b)));
        out.insert(out.end(), stream.begin() + long(p), stream.begin() + long(p + 4));
        p = q;
    }
    return out;
}

void SimFrameBoard::parallelBlock(const SimFrame& f)
{
    ack(f.cmd, f.p[0], f.p[1], f.p[2]);
    std::vector<uint8_t> out = compressedStream();
    // Only the data is halved; the counter and closing frames still follow, so the host sees them
    // earlier than it expects.
    if (mShort && !out.empty())
        out.resize(out.size() / 2);
    sendBlock(out, mCounter, SimFrame{0x20, {0xFF, 0xFF, 0xFF}});
}

void SimFrameBoard::readOut(const SimFrame& f, bool withAck)
{
    if (mParallel) {
        parallelBlock(f);
        return;
    }
    if (withAck)
        ack(f.cmd, f.p[0], f.p[1], f.p[2]);
    std::vector<uint8_t> out = mChain.readOutOnWire();
    if (mShort && !out.empty())
        out.resize(out.size() / 2);
    sendBlock(out, mCounter, SimFrame{0x20, f.p});
}

// Sends the counter's high half first: 48,000,000 ticks are 0x02DC6C00, so 0x16 carries 00 00 02
// and 0x17 carries DC 6C 00. The counter comes by reference because it is reset here, which lets a
// subclass pass one of its own.
void SimFrameBoard::sendBlock(const std::vector<uint8_t>& data, uint64_t& counter, const SimFrame& closing)
{
    toHost(data);
    toHost(frame(0x16, static_cast<uint8_t>(counter >> 40), static_cast<uint8_t>(counter >> 32),
                 static_cast<uint8_t>(counter >> 24)));
    toHost(frame(0x17, static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 8),
                 static_cast<uint8_t>(counter)));
    toHost(frame(closing.cmd, closing.p[0], closing.p[1], closing.p[2]));
    counter = 0;
}

uint64_t SimFrameBoard::withTimerFrame(uint64_t ticks, const SimFrame& timer)
{
    // Each frame replaces its own 24 bits and keeps the others, so the two may come in either
    // order: 0x03 with 00 00 02 and 0x04 with DC 6C 00 make 48,000,000.
    const uint64_t bits = uint64_t(timer.p[0]) << 16 | uint64_t(timer.p[1]) << 8 | timer.p[2];
    if (timer.cmd == 0x03)
        return (ticks & 0xFFFFFFull) | bits << 24;
    return (ticks & ~0xFFFFFFull) | bits;
}

void SimFrameBoard::expectData(uint8_t cmd, size_t len)
{
    mDataCmd = len ? cmd : 0;
    mDataLen = len;
}

void SimFrameBoard::dataIn(uint8_t cmd, const std::vector<uint8_t>& data)
{
    if (onBoardData(cmd, data))
        return;
    if (cmd == 0x24) {
        // The chain takes the new records on both board types; only the serial one sends the
        // returned bytes to the host, ahead of the closing acknowledge.
        std::vector<uint8_t> back = mChain.dacPassOnWire(data.data(), data.size(), true);
        if (!mParallel)
            toHost(mShort ? std::vector<uint8_t>(back.begin(), back.begin() + static_cast<long>(back.size() / 2)) : back);
    } else if (cmd == 0x21 && !mChain.writeMatrix(data.data(), data.size())) {
        ack(cmd, 0xFF, 0xFF, 0xFF); // the chips' lead byte is wrong: nothing loaded
        return;
    }
    ack(cmd, 0, 0, 0);
}
