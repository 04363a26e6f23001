/*
 * Collects host bytes into framed commands, records each complete one and carries it out on a
 * simulated chain of pixel chips, with knobs that bend the answers for tests. Immediate answers go
 * straight to the host queue, while the message that ends an exposure waits in a list with its due
 * time. No thread is started here: waiting messages and multi-frame frames advance when the host
 * reads, or when a close-shutter or multi-frame command is handled. Knobs and queries share the
 * state with the protocol code and take the board's mutex.
 */
#include "tandrel/tpx/SimTandrelTpxBoard.h"

#include <algorithm>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
const double SPLIT_GAP = 1.2;        // seconds between the halves of a split message
const size_t MPX2_PIXELS = SimMpx2Chain::PIXELS;

// Reads a big-endian number of up to four bytes. It stops at the end of the payload, so a short
// one yields the value of the bytes present instead of reading past it.
uint32_t beValue(const std::vector<uint8_t>& p, size_t at, size_t bytes)
{
    uint32_t v = 0;
    for (size_t i = 0; i < bytes && at + i < p.size(); i++)
        v = (v << 8) | p[at + i];
    return v;
}
} // namespace

// the camera works in the reset bit mode
SimTandrelTpxBoard::SimTandrelTpxBoard(unsigned chips, std::string firmware)
    : SimFtdiBoard(BitModes::AnyBitMode), mFirmware(std::move(firmware))
{
    // Going through the knob caps the count and sets the chain, the reported chip count and the
    // frame cache together.
    setChips(chips);
}

// ---- knobs ---------------------------------------------------------------------------

void SimTandrelTpxBoard::setFirmware(const std::string& text)
{
    Lock lock(mutex());
    mFirmware = text;
}

// A new chain starts with clear counters, but the cached frame and the uniform count set were
// sized for the old one, so both are dropped.
void SimTandrelTpxBoard::setChips(unsigned n, bool timepix)
{
    Lock lock(mutex());
    n = std::min(n, MAX_CHIPS);
    mChipCount = n;
    mChain.setChips(n, timepix);
    mCountersClear = true;
    mFrameCached = false;
    mUniform.reset();
}

void SimTandrelTpxBoard::setSysFreq(uint8_t mhz)
{
    Lock lock(mutex());
    mSysFreq = mhz;
}

// A code set here also takes precedence over the computed bias reading of channel 6.
void SimTandrelTpxBoard::setAdc(uint8_t channel, uint16_t code)
{
    Lock lock(mutex());
    mAdc[channel] = code;
}

void SimTandrelTpxBoard::setCounts(uint16_t value)
{
    Lock lock(mutex());
    mCountValue = value;
    // Both were built from the old value. Exposures already recorded keep their own shared
    // reference and do not change.
    mFrameCached = false;
    mUniform.reset();
}

// Each exposure, single or within a series, takes one queued set. A set of the wrong length is
// fitted when it is used, not here.
void SimTandrelTpxBoard::queueCounts(const std::vector<uint16_t>& perPixelOfChain)
{
    Lock lock(mutex());
    mQueued.push_back(perPixelOfChain);
}

void SimTandrelTpxBoard::setTimeScale(double scale)
{
    Lock lock(mutex());
    // Negative scales become 0. A running series picks up the new scale at its next pump, while
    // the end of a shutter command's exposure is fixed when it is opened.
    mScale = scale < 0 ? 0 : scale;
}

void SimTandrelTpxBoard::setSilent(bool silent)
{
    Lock lock(mutex());
    mSilent = silent;
}

void SimTandrelTpxBoard::setWrongEcho(int code)
{
    Lock lock(mutex());
    mWrongEcho = code;
}

void SimTandrelTpxBoard::setBadStatus(uint8_t status)
{
    Lock lock(mutex());
    mBadStatus = status;
}

void SimTandrelTpxBoard::setNoTerminator(bool on)
{
    Lock lock(mutex());
    mNoTerminator = on;
}

void SimTandrelTpxBoard::setBgMode(BgMode mode)
{
    Lock lock(mutex());
    mBgMode = mode;
}

void SimTandrelTpxBoard::dropBgMessages(unsigned n)
{
    Lock lock(mutex());
    mDropBg = n;
}

// The series stays running while stalled. Due times still count from its start, so after the stall
// several frames may be due at once and follow as fast as the host takes them.
void SimTandrelTpxBoard::setStall(bool stall)
{
    Lock lock(mutex());
    mStall = stall;
}

// ---- what the host did ------------------------------------------------------------------

std::vector<SimTandrelCommand> SimTandrelTpxBoard::commands() const
{
    Lock lock(mutex());
    return mCommands;
}

std::vector<uint8_t> SimTandrelTpxBoard::commandCodes() const
{
    Lock lock(mutex());
    std::vector<uint8_t> out;
    for (const SimTandrelCommand& c : mCommands)
        out.push_back(c.code);
    return out;
}

// Only the two records are emptied; the counters of refusals, stray bytes and aborts go on.
void SimTandrelTpxBoard::clearCommands()
{
    Lock lock(mutex());
    mCommands.clear();
    mFsrWrites.clear();
}

size_t SimTandrelTpxBoard::strayBytes() const
{
    Lock lock(mutex());
    return mStray;
}

unsigned SimTandrelTpxBoard::chipCount() const
{
    Lock lock(mutex());
    return mChipCount;
}

std::vector<uint8_t> SimTandrelTpxBoard::fsrRecord(unsigned chip) const
{
    Lock lock(mutex());
    return mChain.dacRecord(chip);
}

std::vector<std::vector<uint8_t>> SimTandrelTpxBoard::fsrWrites() const
{
    Lock lock(mutex());
    return mFsrWrites;
}

std::vector<uint16_t> SimTandrelTpxBoard::matrixWords(unsigned chip) const
{
    Lock lock(mutex());
    // An index beyond the chain gives an empty vector, which a caller can tell from a chip's real
    // words.
    return chip < mChain.chips() ? mChain.pixelWords(chip) : std::vector<uint16_t>();
}

unsigned SimTandrelTpxBoard::matrixRefusals() const
{
    Lock lock(mutex());
    return mMatrixRefused;
}

unsigned SimTandrelTpxBoard::refusals() const
{
    Lock lock(mutex());
    return mRefused;
}

std::vector<uint16_t> SimTandrelTpxBoard::counts(unsigned chip) const
{
    Lock lock(mutex());
    return chip < mChain.chips() ? mChain.counts(chip) : std::vector<uint16_t>();
}

int SimTandrelTpxBoard::biasCode() const
{
    Lock lock(mutex());
    return mBias;
}

uint32_t SimTandrelTpxBoard::clockValue() const
{
    Lock lock(mutex());
    return mClock;
}

bool SimTandrelTpxBoard::shutterOpen() const
{
    Lock lock(mutex());
    // The flag stays set after an exposure runs out, so the end time has to be checked as well.
    return mShutter && now() < mShutterEnd;
}

bool SimTandrelTpxBoard::multiRunning() const
{
    Lock lock(mutex());
    return mMulti;
}

unsigned SimTandrelTpxBoard::framesStreamed() const
{
    Lock lock(mutex());
    return mFramesStreamed;
}

unsigned SimTandrelTpxBoard::multiAborts() const
{
    Lock lock(mutex());
    return mAborts;
}

std::vector<std::vector<uint16_t>> SimTandrelTpxBoard::exposures() const
{
    Lock lock(mutex());
    std::vector<std::vector<uint16_t>> out;
    // Copies the shared sets, so the caller's result is independent of later exposures.
    for (const auto& e : mExposures)
        out.push_back(*e);
    return out;
}

// ---- transport ---------------------------------------------------------------------------

int SimTandrelTpxBoard::hostRead(unsigned char* buf, int len)
{
    Lock lock(mutex());
    double t = now();
    // Order matters: due messages, then frames now due, must be queued before the base class hands
    // out bytes, or this read would miss them.
    release(t);
    pumpMulti(t);
    return SimFtdiBoard::hostRead(buf, len);
}

void SimTandrelTpxBoard::purged()
{
    // A half-received command is forgotten too, so the next 0x55 starts a new one. Messages not
    // yet due stay queued, and a running series is not stopped.
    mIn.clear();
    // a message due by now is in the chip's buffer (even when the host has
    // not read for a while): the purge drops it with the rest
    const double t = now();
    while (!mTimed.empty() && mTimed.front().due <= t)
        mTimed.pop_front();
}

void SimTandrelTpxBoard::push(const std::vector<uint8_t>& bytes)
{
    // Silence discards bytes at this point only: commands are still recorded and carried out, and
    // what was pushed meanwhile is not sent later.
    if (!mSilent)
        toHost(bytes);
}

void SimTandrelTpxBoard::pushAt(double due, const std::vector<uint8_t>& bytes)
{
    // Entries are not sorted, and release() stops at the first one not yet due, so messages leave
    // in the order they were queued.
    mTimed.push_back({due, bytes});
}

void SimTandrelTpxBoard::release(double t)
{
    while (!mTimed.empty() && mTimed.front().due <= t) {
        push(mTimed.front().bytes);
        mTimed.pop_front();
    }
}

void SimTandrelTpxBoard::answer(uint8_t code, const std::vector<uint8_t>& data, uint8_t status)
{
    std::vector<uint8_t> out;
    out.reserve(data.size() + 3);
    // The wrong echo replaces just the first byte; the command itself runs under its real code.
    out.push_back(mWrongEcho >= 0 ? static_cast<uint8_t>(mWrongEcho) : code);
    out.insert(out.end(), data.begin(), data.end());
    if (!mNoTerminator) {
        // An explicit status wins over the knob, so a refusal keeps status 1 whatever setBadStatus
        // says. Refusing command 8 normally sends 08 01 0A.
        out.push_back(status != 0 ? status : mBadStatus);
        out.push_back(0x0A);
    }
    push(out);
}

void SimTandrelTpxBoard::refuse(uint8_t code)
{
    mRefused++;
    answer(code, {}, 1);
}

bool SimTandrelTpxBoard::fitsChips(size_t n, size_t perChip) const
{
    // The test for at least one chip is needed because with an empty chain a count of 0 would
    // otherwise match 0 x perChip.
    return mChain.chips() > 0 && n == mChain.chips() * perChip;
}

// Sent without answer(), so the echo, status and terminator knobs do not affect it. The split mode
// and the frame size in pumpMulti() rely on its four bytes.
std::vector<uint8_t> SimTandrelTpxBoard::bgMessage() const { return {0x13, 0x00, 0x00, 0x0A}; }

// ---- protocol ----------------------------------------------------------------------------

size_t SimTandrelTpxBoard::payloadHeader(uint8_t code)
{
    switch (code) {
    case 6: case 7: return 2;
    case 8: case 9: case 14: return 3;
    case 11: return 5;
    case 13: case 17: return 1;
    case 23: return 12;
    default: return 0;
    }
}

size_t SimTandrelTpxBoard::payloadLength(uint8_t code, const std::vector<uint8_t>& p) const
{
    size_t head = payloadHeader(code);
    // Until the fixed part is complete the length field cannot be trusted, so only that part is
    // asked for.
    if (p.size() < head)
        return head;
    // For two chips the count bytes 00 42 mean 66, giving 68 payload bytes in all. The counts in
    // commands 6 and 9 describe the answer instead, so nothing is added for them.
    if (code == 7)
        return head + beValue(p, 0, 2);
    if (code == 8)
        return head + beValue(p, 0, 3);
    return head;
}

void SimTandrelTpxBoard::fromHost(const uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        uint8_t b = data[i];
        if (mIn.empty()) {
            if (b == 0x55) {
                mIn.push_back(b);
            } else if (b == 0x00 && mMulti) {
                // a raw zero ends the multi-frame series
                mMulti = false;
                mAborts++;
            } else {
                mStray++;
            }
            continue;
        }
        if (mIn.size() == 1) {
            mIn.push_back(b);
        } else {
            // bulk of a data block at once
            uint8_t code = mIn[1];
            std::vector<uint8_t> p(mIn.begin() + 2, mIn.end());
            size_t want = payloadLength(code, p);
            size_t have = mIn.size() - 2;
            // Never takes more than the current stage needs: first the rest of the header, then,
            // once the length is known, the rest of the data. Bytes of a following command in the
            // same write are left for the loop.
            size_t take = want > have ? std::min(want - have, len - i) : 0;
            if (take > 1) {
                mIn.insert(mIn.end(), data + i, data + i + take);
                // The loop's own increment accounts for the last byte taken.
                i += take - 1;
            } else {
                mIn.push_back(b);
            }
        }
        uint8_t code = mIn[1];
        std::vector<uint8_t> p(mIn.begin() + 2, mIn.end());
        // Checked after every step, so a command without payload runs as soon as its code arrives.
        if (p.size() >= payloadLength(code, p)) {
            SimTandrelCommand c;
            c.code = code;
            c.payload = std::move(p);
            // Emptied before the command is handled, so the next byte is looked at as the start of
            // a new frame.
            mIn.clear();
            mCommands.push_back(c);
            mHold.take(code);
            handle(mCommands.back());
        }
    }
}

std::vector<uint8_t> SimTandrelTpxBoard::matrixStream()
{
    std::vector<uint8_t> out = mChain.readOutOnWire();
    // The read-out clears the counters, which is what lets multiFrame() reuse its cached frame
    // afterwards.
    mCountersClear = true;
    return out;
}

void SimTandrelTpxBoard::keepExposure(std::shared_ptr<const std::vector<uint16_t>> counts)
{
    // the last exposures only: a long series must not fill the memory
    if (mExposures.size() >= EXPOSURES_KEPT)
        mExposures.pop_front();
    mExposures.push_back(std::move(counts));
}

void SimTandrelTpxBoard::exposeChips()
{
    size_t chips = mChain.chips();
    std::shared_ptr<const std::vector<uint16_t>> counts;
    if (!mQueued.empty()) {
        auto queued = std::make_shared<std::vector<uint16_t>>(std::move(mQueued.front()));
        mQueued.pop_front();
        // A short queued set is filled up with the set count value and a long one is cut, so the
        // per-chip slices below stay in range.
        queued->resize(chips * MPX2_PIXELS, mCountValue);
        counts = std::move(queued);
    } else {
        // The uniform set is built once and shared by equal exposures, and rebuilt when the chain
        // size no longer matches.
        if (!mUniform || mUniform->size() != chips * MPX2_PIXELS)
            mUniform = std::make_shared<const std::vector<uint16_t>>(chips * MPX2_PIXELS, mCountValue);
        counts = mUniform;
    }
    for (unsigned c = 0; c < chips; c++)
        mChain.addCounts(std::vector<uint16_t>(counts->begin() + static_cast<std::ptrdiff_t>(c * MPX2_PIXELS),
                                               counts->begin() + static_cast<std::ptrdiff_t>((c + 1) * MPX2_PIXELS)),
                         c);
    // Set even if all added counts were 0; the flag may err only towards building a frame again.
    mCountersClear = false;
    keepExposure(std::move(counts));
}

const std::vector<uint8_t>& SimTandrelTpxBoard::multiFrame()
{
    // From clear counters an exposure of the set count value gives the same
    // stream every time and leaves the counters clear again: the frame built
    // for it is sent again, with the exposure kept as usual.
    size_t chips = mChain.chips();
    if (mFrameCached && mCountersClear && mQueued.empty() && mUniform && mUniform->size() == chips * MPX2_PIXELS) {
        keepExposure(mUniform);
        return mFrame;
    }
    // Must be read before exposeChips(), which takes the queued set and resets the flag. A frame
    // made from queued counts or from leftover counts is not reusable.
    bool fromClear = mCountersClear && mQueued.empty();
    exposeChips();
    mFrame = matrixStream();
    std::vector<uint8_t> tail = bgMessage();
    mFrame.insert(mFrame.end(), tail.begin(), tail.end());
    mFrameCached = fromClear;
    return mFrame;
}

void SimTandrelTpxBoard::endExposure()
{
    mShutter = false;
}

void SimTandrelTpxBoard::pumpMulti(double t)
{
    size_t frameBytes = mChain.chips() * CHIP_STREAM_BYTES + 4;
    while (mMulti && !mStall && mMultiSent < mMultiFrames) {
        // Due times are measured from the start of the series, so slow reads do not add up to a
        // drift. With 0.1 s exposures at scale 1 the first frame is due at 0.1 s and the third at
        // 0.3 s.
        double due = mMultiStart + (mMultiSent + 1) * mMultiExposure * mScale;
        // the board's FIFO holds one frame while the host has not taken the last
        if (due > t || pendingToHost() >= frameBytes)
            return;
        push(multiFrame());
        mMultiSent++;
        mFramesStreamed++;
    }
    // Reached in the same call that sends the last frame, and at once for a series of 0 frames. A
    // stalled series fails the count test and stays running.
    if (mMulti && mMultiSent >= mMultiFrames) {
        mMulti = false;
        push({23, 0x00, 0x0A});
    }
}

void SimTandrelTpxBoard::handle(const SimTandrelCommand& c)
{
    const std::vector<uint8_t>& p = c.payload;
    switch (c.code) {
    case 1:
    case 3:
        answer(c.code, {});
        break;
    case 2:
    {
        std::vector<uint8_t> text(30, 0);
        // Text beyond 30 bytes is cut; shorter text keeps the zero padding.
        std::copy_n(mFirmware.begin(), std::min<size_t>(30, mFirmware.size()), text.begin());
        answer(c.code, text);
        break;
    }
    case 5:
        answer(c.code, {static_cast<uint8_t>(mChipCount)});
        break;
    case 18:
        answer(c.code, {mSysFreq});
        break;
    case 6:
    {
        // the records shift out while nothing is loaded; a count other than
        // chips x 33 is refused
        size_t n = beValue(p, 0, 2);
        if (!fitsChips(n, FSR_BYTES)) {
            refuse(c.code);
            break;
        }
        // Zeros are clocked in only to push the records out; the false argument keeps them from
        // being loaded.
        std::vector<uint8_t> zeros(n, 0);
        answer(c.code, mChain.dacPassOnWire(zeros.data(), n, false));
        break;
    }
    case 7:
    {
        // n = chips x 33 bytes, else refused and nothing loaded
        if (!fitsChips(beValue(p, 0, 2), FSR_BYTES)) {
            refuse(c.code);
            break;
        }
        std::vector<uint8_t> stream(p.begin() + 2, p.end());
        mFsrWrites.push_back(stream);
        mChain.dacPass(stream.data(), stream.size(), true);
        answer(c.code, {});
        break;
    }
    case 8:
    {
        // n = chips x 114721 bytes: 0xFF, one serial block per chip (its
        // last 32 bytes zero), the chips' spare bytes (zero); anything else
        // is refused with an error status and loads nothing
        size_t chips = mChain.chips();
        size_t n = beValue(p, 0, 3);
        const uint8_t* stream = p.data() + 3;
        // The size tests come first so that stream[0] is read only when data is there. For two
        // chips n is 229442: the 0xFF, two blocks of 114720 and one spare byte.
        bool ok = fitsChips(n, CHIP_STREAM_BYTES) && p.size() == 3 + n && stream[0] == 0xFF;
        auto zeros = [](const uint8_t* b, size_t k) { return std::all_of(b, b + k, [](uint8_t v) { return v == 0; }); };
        for (size_t c = 0; ok && c < chips; c++)
            ok = zeros(stream + 1 + (c + 1) * SERIAL_BLOCK_BYTES - 32, 32);
        // The short circuit also keeps chips - 1 from wrapping round when there is no chip.
        ok = ok && zeros(stream + 1 + chips * SERIAL_BLOCK_BYTES, chips - 1);
        if (!ok || !mChain.writeMatrix(stream, n)) {
            // Such a refusal counts twice, here and in the total kept by refuse().
            mMatrixRefused++;
            refuse(c.code);
            break;
        }
        // After a write the counters no longer count as clear, so the next multi-frame frame is
        // built anew.
        mCountersClear = false;
        answer(c.code, {});
        break;
    }
    case 9:
    {
        // only the whole chain's stream, chips x 114721 bytes, is read out
        if (!fitsChips(beValue(p, 0, 3), CHIP_STREAM_BYTES)) {
            refuse(c.code);
            break;
        }
        answer(c.code, matrixStream());
        break;
    }
    case 10:
        mChain.clearCounts();
        mCountersClear = true;
        answer(c.code, {});
        break;
    case 11:
    {
        // u32 microseconds, then 0x01
        if (p[4] != 0x01) {
            refuse(c.code);
            break;
        }
        double t = now();
        double seconds = beValue(p, 0, 4) * 1e-6 * mScale;
        answer(c.code, {});
        // The counts are added when the shutter opens, not when it closes; only the message and
        // shutterOpen() follow the exposure time.
        exposeChips();
        mShutter = true;
        mShutterEnd = t + seconds;
        // Dropping takes precedence over the mode and uses up one drop per exposure.
        if (mDropBg > 0) {
            mDropBg--;
        } else if (mBgMode == BgMode::Normal) {
            pushAt(mShutterEnd, bgMessage());
        } else if (mBgMode == BgMode::Split) {
            std::vector<uint8_t> m = bgMessage();
            pushAt(mShutterEnd, {m[0], m[1]});
            // The gap is not multiplied by the time scale, so the halves stay apart even at scale
            // 0.
            pushAt(mShutterEnd + SPLIT_GAP, {m[2], m[3]});
        }
        break;
    }
    case 12:
        // a message still due comes before the answer
        while (!mTimed.empty()) {
            push(mTimed.front().bytes);
            mTimed.pop_front();
        }
        endExposure();
        answer(c.code, {});
        break;
    case 13:
        mBias = p.empty() ? 0 : p[0];
        answer(c.code, {});
        break;
    case 14:
        mClock = beValue(p, 0, 3);
        answer(c.code, {});
        break;
    case 17:
    {
        uint8_t ch = p.empty() ? 0 : p[0];
        auto it = mAdc.find(ch);
        uint16_t v = it == mAdc.end() ? 2000 : it->second;
        // Applies only when no code was set for the channel and a bias was written. Bias code 100
        // gives 39.872 V, or 1076 steps after rounding, sent as 04 34.
        if (ch == 6 && it == mAdc.end() && mBias >= 0) {
            // bias voltage sense: the supply puts out 0.39872 V a code step, and the
            // channel counts 37.05 mV a step of it
            const double volts = mBias * 0.39872;
            v = static_cast<uint16_t>(std::min(65535.0, volts / 0.03705 + 0.5));
        }
        answer(c.code, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
        break;
    }
    case 23:
        // the frame size must be the whole chain's stream; a refused series
        // streams no frame
        if (!fitsChips(beValue(p, 4, 4), CHIP_STREAM_BYTES)) {
            refuse(c.code);
            break;
        }
        // An accepted series gets no echo: the first bytes the host sees are those of a frame.
        mMulti = true;
        mMultiStart = now();
        mMultiExposure = beValue(p, 0, 4) * 1e-6;
        mMultiFrames = beValue(p, 8, 4);
        mMultiSent = 0;
        // Sends the first frame now if it is already due, as with scale 0; the remaining ones
        // follow as the host reads.
        pumpMulti(mMultiStart);
        break;
    default:
        // Unknown codes are acknowledged as successful with no data.
        answer(c.code, {});
        break;
    }
}
