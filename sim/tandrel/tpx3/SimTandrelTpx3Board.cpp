/*
 * Plays the board side of a Timepix3 camera along two paths: chipBlock feeds command frames to a
 * chip model and forwards or loses its output, and a shutter state machine sends hits as a
 * data-driven stream. There is no worker thread; host reads and accesses to the acquisition
 * registers call advance(), which first closes an expired shutter and then lets stream() queue
 * what is due. Fast generated streams bypass the queue and are copied by fillGenerated() into the
 * host's buffer. Both ways share mNext, mLastPeriod and mSent, which openShutter() resets, so a
 * stream can move from one to the other. The end unit leaves only after the shutter is closed and
 * all hits are out.
 */
#include "tandrel/tpx3/SimTandrelTpx3Board.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
const uint8_t REG_CHANS = 2, REG_OUTPUT = 3, REG_TMRL = 5, REG_TMRH = 6, REG_ASTART = 7, REG_ASTOP = 8, REG_ASTAT = 9;
const uint16_t CHANS_TIMESTAMPS = 0x08;
const size_t UNIT = 6;
} // namespace

SimTandrelTpx3Board::SimTandrelTpx3Board() { mChip.setSixBytePackets(true); }

// Board time in seconds since mEpoch, stretched by mScale. Shutter times and chip edges use it,
// whereas the stream's rate limit runs on the unscaled clock.
double SimTandrelTpx3Board::now() const
{
    using namespace std::chrono;
    return duration<double>(simSteadyNow() - mEpoch).count() * mScale;
}

// ---- knobs ----------------------------------------------------------------------------------

void SimTandrelTpx3Board::setTimeScale(double scale)
{
    Lock l(mutex());
    // board time goes on from where it is
    const double t = now();
    // A scale of zero or less falls back to 1, which also keeps the division below valid. At board
    // time 10 s a new scale of 1000 puts the epoch 10 ms into the past, so now() still gives 10 s.
    mScale = scale > 0 ? scale : 1.0;
    mEpoch = simSteadyNow() -
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(t / mScale));
}

void SimTandrelTpx3Board::setHits(std::vector<SimTandrelHit> hits)
{
    // Hits with equal ToA keep the caller's order. Sorting is done before the lock is taken, so a
    // long list does not hold up the host.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SimTandrelHit& a, const SimTandrelHit& b) { return a.toa < b.toa; });
    Lock l(mutex());
    mHits = std::move(hits);
    // A non-zero mGenerated takes precedence over mHits in stream(), so it must be cleared for the
    // list to be used.
    mGenerated = 0;
}

// Hits lie 4 ticks apart, which puts exactly 2048 of them in each 8192-tick period. Hit 65537 has
// k = 1, so it repeats pixel (1, 0), ToT 2 and fine ToA 1, but with ToA 262148.
SimTandrelHit SimTandrelTpx3Board::generatedHit(uint64_t i)
{
    const uint64_t k = i % GENERATED_PERIOD;
    SimTandrelHit h;
    h.x = static_cast<uint8_t>(k % 256);
    h.y = static_cast<uint8_t>(k / 256);
    h.toa = 4 * i;
    h.tot = static_cast<uint16_t>(1 + k % 1000);
    h.ftoa = static_cast<uint8_t>(k % 16);
    return h;
}

void SimTandrelTpx3Board::setGeneratedHits(uint64_t n)
{
    Lock l(mutex());
    mHits.clear();
    mGenerated = n;
    // The packet table takes 65536 x 6 = 393216 bytes. It is built on first use and kept, since it
    // does not depend on n.
    if (mGenUnits.empty()) {
        // hit i and hit i + GENERATED_PERIOD share their packet (ToA bits
        // 0-13 repeat every 4096 hits)
        mGenUnits.resize(GENERATED_PERIOD * UNIT);
        for (uint64_t i = 0; i < GENERATED_PERIOD; i++)
            encodeHit(generatedHit(i), &mGenUnits[i * UNIT]);
    }
}

void SimTandrelTpx3Board::injectUnit(uint64_t afterHits, const std::array<uint8_t, 6>& unit)
{
    Lock l(mutex());
    // Units placed after the same hit keep their order of insertion. Sending does not remove them,
    // so they appear again in the next stream, and while there is one, hits are encoded one by
    // one.
    mInjected.emplace(afterHits, unit);
}

void SimTandrelTpx3Board::setStreamRate(double bytesPerSecond) { Lock l(mutex()); mRate = bytesPerSecond; }
void SimTandrelTpx3Board::setNoEndUnit(bool on) { Lock l(mutex()); mNoEndUnit = on; }
void SimTandrelTpx3Board::setNeverEnds(bool on) { Lock l(mutex()); mNeverEnds = on; }
void SimTandrelTpx3Board::setAstatBits(uint8_t bits) { Lock l(mutex()); mAstatBits = bits; }
void SimTandrelTpx3Board::setSilentAstat(bool on) { Lock l(mutex()); mSilentAstat = on; }
bool SimTandrelTpx3Board::shutterOpen() const { Lock l(mutex()); return mAcq == Acq::Open; }
bool SimTandrelTpx3Board::waitingForTrigger() const { Lock l(mutex()); return mAcq == Acq::WaitTrigger; }
uint64_t SimTandrelTpx3Board::hitsSent() const { Lock l(mutex()); return mNext; }

uint64_t SimTandrelTpx3Board::streamBytesRead() const
{
    Lock l(mutex());
    // the stream's bytes come before any answer read after them
    return std::min(mStreamRead, static_cast<uint64_t>(mSent));
}
unsigned SimTandrelTpx3Board::shutters() const { Lock l(mutex()); return mShutters; }

void SimTandrelTpx3Board::queueFrameCounts(const std::vector<SimTpx3Counts>& counts)
{
    Lock l(mutex());
    mChip.queueCounts(counts);
}

void SimTandrelTpx3Board::trigger()
{
    Lock l(mutex());
    // A trigger is ignored unless one is awaited. The shutter time counts from here, not from the
    // ASTART write.
    if (mAcq == Acq::WaitTrigger)
        openShutter(now());
}

void SimTandrelTpx3Board::encodeHit(const SimTandrelHit& hit, uint8_t* out)
{
    // The chip model packs 8 bytes, of which the 6-byte form keeps the first six. Only ToA bits
    // 0-13 fit, so 16385 is sent as the Gray code of 1; the higher bits travel in the time-stamp
    // units.
    uint8_t p[8];
    SimTpx3Chip::packPixel(0xB, hit.x, hit.y, SimTpx3Chip::grayCode(hit.toa & 0x3FFF), SimTpx3Chip::totCode(hit.tot),
                           hit.ftoa & 0xF, 0, 0, p);
    std::copy(p, p + UNIT, out);
}

// ---- acquisition ------------------------------------------------------------------------------

int SimTandrelTpx3Board::hostRead(unsigned char* buf, int len)
{
    Lock l(mutex());
    const int n = streamRead(buf, len);
    // Counts every byte read, register answers included, on both read paths. streamBytesRead()
    // therefore caps the figure at what the stream has sent.
    if (n > 0)
        mStreamRead += static_cast<uint64_t>(n);
    return n;
}

int SimTandrelTpx3Board::streamRead(unsigned char* buf, int len)
{
    advance();
    // a generated stream without a rate limit goes straight into the
    // host's buffer once nothing else waits before it
    if (mStreaming && directStream() && mNext < mGenerated && pendingToHost() == 0 && outputOn() && buf &&
        len >= static_cast<int>(UNIT)) {
        size_t n = fillGenerated(buf, static_cast<size_t>(len));
        if (n < static_cast<size_t>(len) && mNext < mGenerated) {
            // the host asked for part of a unit: the rest of it waits in the queue
            uint8_t unit[2 * UNIT];
            // Two units are enough for a due time stamp plus its hit. With 100 bytes asked and no
            // stamp due, 96 are copied directly, 4 come from the next hit, and its last 2 bytes
            // are queued, so the following read goes through the queue first.
            const size_t m = fillGenerated(unit, sizeof unit);
            const size_t part = std::min(m, static_cast<size_t>(len) - n);
            std::copy(unit, unit + part, buf + n);
            toHost(unit + part, m - part);
            n += part;
        }
        if (n > 0)
            return static_cast<int>(n);
        advance(); // the end unit
    }
    return SimTandrelBoard::hostRead(buf, len);
}

// Writes whole units only and stops when the next step does not fit. It advances mNext and
// mLastPeriod just as stream() does, which keeps stamps and hits in sequence across calls.
size_t SimTandrelTpx3Board::fillGenerated(uint8_t* out, size_t len)
{
    const bool stamps = (reg(1, REG_CHANS) & CHANS_TIMESTAMPS) != 0;
    size_t at = 0;
    while (mNext < mGenerated) {
        // whole periods of 2048 hits (one time stamp each)
        const uint64_t period = (4 * mNext) >> 13;
        const bool stamp = stamps && static_cast<int64_t>(period) != mLastPeriod;
        const size_t room = (len - at) / UNIT - (stamp ? 1 : 0);
        // A time stamp is written only if at least one hit fits behind it, so it needs room for
        // two units.
        if ((len - at) / UNIT < (stamp ? 2u : 1u))
            break;
        if (stamp) {
            const uint8_t u[UNIT] = {0xAA, 0xBB, 0xCC, 0x00, static_cast<uint8_t>((period >> 8) & 0x0F),
                                     static_cast<uint8_t>(period)};
            std::copy(u, u + UNIT, out + at);
            at += UNIT;
            mLastPeriod = static_cast<int64_t>(period);
        }
        const uint64_t from = mNext % GENERATED_PERIOD;
        // The copy stops at the end of the time-stamp period, of the table, of the hits or of the
        // buffer, whichever comes first. From hit 2000 at most 48 are copied, then hit 2048 starts
        // period 1 with a new stamp.
        const uint64_t n = std::min<uint64_t>({mGenerated - mNext, 2048 - mNext % 2048, GENERATED_PERIOD - from, room});
        std::memcpy(out + at, &mGenUnits[from * UNIT], n * UNIT);
        at += n * UNIT;
        mNext += n;
    }
    mSent += double(at);
    return at;
}

void SimTandrelTpx3Board::advance()
{
    const double t = now();
    // The edge is stamped with the nominal end, not the current time, so the chip records the
    // exact shutter length however late the host polls. Closing comes before streaming so that the
    // end unit can leave in the same call.
    if (mAcq == Acq::Open && !mUntilStop && !mNeverEnds && t >= mOpenAt + mLength)
        closeShutter(mOpenAt + mLength);
    if (mStreaming)
        stream(t);
}

void SimTandrelTpx3Board::openShutter(double at)
{
    mAcq = Acq::Open;
    mOpenAt = at;
    mShutters++;
    mChip.shutterEdge(true, at);
    // Without data-driven mode the shutter only sets the chip's edges and no stream starts.
    // Otherwise the hits start again from the first for each shutter, and period -1 forces a time
    // stamp before it.
    if (mChip.periphery().dataDriven) {
        mStreaming = true;
        mShutterDone = false;
        mNext = 0;
        mLastPeriod = -1;
        mSent = 0;
        mStreamRead = 0;
        mStreamStart = simSteadyNow();
    }
}

void SimTandrelTpx3Board::closeShutter(double at)
{
    // Stopping a shutter that still waits for its trigger, or has already closed, stamps no edge
    // on the chip.
    if (mAcq == Acq::Open)
        mChip.shutterEdge(false, at);
    mAcq = Acq::Idle;
    mShutterDone = true;
}

bool SimTandrelTpx3Board::outputOn() { return reg(1, REG_OUTPUT) == 1 && (reg(1, REG_CHANS) & 7); }

void SimTandrelTpx3Board::stampUnit(uint64_t period)
{
    // The unit carries 12 bits, so period 4097 is sent as 1. mLastPeriod keeps the full number, as
    // the comparisons with later periods need it.
    const uint16_t v = static_cast<uint16_t>(period & 0xFFF);
    const uint8_t u[UNIT] = {0xAA, 0xBB, 0xCC, 0x00, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    toHost(u, UNIT);
    mSent += UNIT;
    mLastPeriod = static_cast<int64_t>(period);
}

// Queues as much of the stream as rate and queue limit permit, and picks up at mNext on the next
// call. Hits go first, then time stamps while the shutter is open, then the end unit.
void SimTandrelTpx3Board::stream(double at)
{
    if (!outputOn())
        return; // held until the output is on
    const bool stamps = (reg(1, REG_CHANS) & CHANS_TIMESTAMPS) != 0;
    double allowed = 1e300;
    if (mRate > 0) {
        std::chrono::duration<double> d = simSteadyNow() - mStreamStart;
        // The extra 4096 bytes let the stream start at once. At 40e6 bytes a second, 44096 bytes
        // are allowed after 1 ms; the limit is checked before each batch, so a batch of 2048 hits
        // may exceed it.
        allowed = d.count() * mRate + 4096;
    }
    const uint64_t total = mGenerated ? mGenerated : mHits.size();
    if (directStream() && mNext < total)
        return; // hostRead writes them itself
    auto room = [&] { return mSent < allowed && pendingToHost() < STREAM_QUEUE_LIMIT; };
    auto injected = [&](uint64_t after) {
        auto range = mInjected.equal_range(after);
        for (auto it = range.first; it != range.second; ++it) {
            toHost(it->second.data(), UNIT);
            mSent += UNIT;
        }
    };
    while (mNext < total && room()) {
        // Units placed after zero hits go ahead of the first one. Every pass raises mNext, so this
        // happens once per stream.
        if (mNext == 0)
            injected(0);
        // Batches are possible only without injected units, which could belong between any two
        // hits.
        if (mGenerated && mInjected.empty()) {
            // whole periods of 2048 hits (one time stamp each) at a time
            const uint64_t period = (4 * mNext) >> 13;
            if (stamps && static_cast<int64_t>(period) != mLastPeriod)
                stampUnit(period);
            const uint64_t at0 = mNext % GENERATED_PERIOD;
            const uint64_t n = std::min<uint64_t>({total - mNext, 2048 - mNext % 2048, GENERATED_PERIOD - at0});
            toHost(&mGenUnits[at0 * UNIT], n * UNIT);
            mSent += double(n * UNIT);
            mNext += n;
            continue;
        }
        const SimTandrelHit h = mGenerated ? generatedHit(mNext) : mHits[mNext];
        const uint64_t period = h.toa >> 13;
        if (stamps && static_cast<int64_t>(period) != mLastPeriod)
            stampUnit(period);
        uint8_t u[UNIT];
        encodeHit(h, u);
        toHost(u, UNIT);
        mSent += UNIT;
        mNext++;
        injected(mNext);
    }
    // Rate or queue limit stopped the loop, so neither idle time stamps nor the end unit may go
    // out yet.
    if (mNext < total)
        return;
    if (mAcq == Acq::Open) {
        // no hits left: the time stamps follow the chip timer
        const int64_t period = static_cast<int64_t>(mChip.timerAt(at) >> 13);
        // Only the current period is stamped, and those missed between two polls are skipped.
        // After period 3 a timer at 50000 gives 50000 >> 13 = 6, so the next stamp is 6.
        if (stamps && period > mLastPeriod && room())
            stampUnit(static_cast<uint64_t>(std::max<int64_t>(period, mLastPeriod + 1)));
        return;
    }
    if (mShutterDone) {
        // Ending the stream here makes the end unit go out once. With mNoEndUnit set the stream
        // stops all the same, just without the mark.
        mStreaming = false;
        if (!mNoEndUnit) {
            const uint8_t end[UNIT] = {0x71, 0xB0, 0, 0, 0, 0};
            toHost(end, UNIT);
            mSent += UNIT;
        }
    }
}

void SimTandrelTpx3Board::setSyncNever(bool on) { Lock l(mutex()); mSyncNever = on; }
void SimTandrelTpx3Board::setSyncAfter(unsigned configurations) { Lock l(mutex()); mSyncAfter = configurations; }
void SimTandrelTpx3Board::setSyncErrors(uint16_t bits) { Lock l(mutex()); mSyncErrors = bits & 0x0F00; }
void SimTandrelTpx3Board::setReadoutEnd(ReadoutEnd end) { Lock l(mutex()); mEnd = end; }
size_t SimTandrelTpx3Board::lostBytes() const { Lock l(mutex()); return mLost; }

void SimTandrelTpx3Board::registerWritten(uint8_t perif, uint8_t addr, uint16_t value)
{
    if (perif == 1 && addr == REG_ASTART) {
        // Brings the previous shutter and its stream up to date under the old settings before they
        // are overwritten. What is still unsent after that is given up, as mStreaming is cleared.
        advance();
        mUntilStop = (value & 1) != 0;
        // TMRH 6 and TMRL 0x1A80 make 400000 ticks, which is 10 ms of board time.
        mLength = double(uint32_t(reg(1, REG_TMRH)) << 16 | reg(1, REG_TMRL)) / TICK_HZ;
        mStreaming = false;
        mShutterDone = false;
        if (value >> 8)
            mAcq = Acq::WaitTrigger;
        else
            openShutter(now());
        return;
    }
    if (perif == 1 && addr == REG_ASTOP) {
        // A shutter whose time has already run out is closed here at its own end, so the call
        // below does not stamp a second, later edge.
        advance();
        closeShutter(now());
        return;
    }
    if (perif == 1 && addr == 1) {
        bool power = value & 1;
        // Only a change of the power bit counts. Rewriting the pin word to move enable-in or reset
        // keeps the PLL flag, while a power change requires a new 0x20 before 0x10 counts again.
        if (power != mChip.powered()) {
            mChip.setPowered(power, now());
            mPllSeen = false;
        }
        mChip.setReset(value & 2);
    }
}

uint16_t SimTandrelTpx3Board::registerValue(uint8_t perif, uint8_t addr)
{
    if (perif == 1 && addr == 4) {
        const uint16_t mask = reg(1, 2) & 7;
        // A set bit means a channel is not yet synchronised: with mask 5 the register reads 5
        // before and 0 after, plus any error bits. At least one configuration is needed even if
        // mSyncAfter is 0.
        const bool synced = !mSyncNever && mChip.answers() && mConfigurations >= mSyncAfter && mConfigurations;
        return uint16_t((synced ? 0 : mask) | mSyncErrors);
    }
    if (perif == 1 && addr == REG_ASTAT) {
        // Polling must drive the state itself, or a host that only reads the status would never
        // see a timed shutter close.
        advance();
        return uint16_t((mAcq != Acq::Idle ? 1 : 0) | mAstatBits << 8);
    }
    return reg(perif, addr);
}

bool SimTandrelTpx3Board::registerAnswers(uint8_t perif, uint8_t addr)
{
    return !(mSilentAstat && perif == 1 && addr == REG_ASTAT);
}

void SimTandrelTpx3Board::chipBlock(const std::vector<uint8_t>& block)
{
    SimTandrelBoard::chipBlock(block);
    const uint16_t pins = reg(1, 1);
    if ((pins & 4) || !mChip.answers())
        return; // enable-in high, power off or reset: the chip does not listen
    std::vector<uint8_t> out;
    mChip.input(block.data(), block.size(), now(), out);
    // The command code follows 00 AA and four header bytes. Fixed command frames are exactly 10
    // bytes long, and a read-out request is recognised by being longer.
    const uint8_t cmd = block.size() > 6 ? block[6] : 0;
    if (block.size() == 10 && cmd == 0x20) {
        mPllSeen = true;
    } else if (block.size() == 10 && cmd == 0x10 && mPllSeen) {
        // Output configurations count only once the PLL one has been seen, since synchronisation
        // depends on that order.
        mConfigurations++;
    } else if (block.size() == 10 && cmd == 0xE0) {
        const uint8_t extra[6] = {0x71, 0xEF, 0, 0, 0, 0};
        out.insert(out.end(), extra, extra + 6);
    } else if (block.size() > 10 && cmd == 0xA0) {
        if (mEnd == END_MARK) {
            const uint8_t end[6] = {0x71, 0xA0, 0, 0, 0, 0};
            out.insert(out.end(), end, end + 6);
        } else if (mEnd == END_FF) {
            out.insert(out.end(), 6, 0xFF);
        }
    }
    // Checked after every block the chip takes, so the ADC follows the voltage selected last.
    // 1.024 V gives 2048, and the code is capped at 4095.
    const uint8_t sense = mChip.periphery().senseDac;
    if (sense == 0x1C || sense == 0x1D) {
        double code = mChip.dacOutVoltage() * 4096.0 / 2.048 + 0.5;
        setAdc(0, uint16_t(code > 4095 ? 4095 : code));
    }
    // The chip has executed the command by now, so a disabled output loses the reply but not the
    // effect.
    if (reg(1, 3) == 1 && (reg(1, 2) & 7))
        toHost(out);
    else
        mLost += out.size();
}
