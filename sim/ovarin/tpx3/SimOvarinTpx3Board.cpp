/*
 * Turns the host's packets into register writes, chip commands and acquisitions, and sends the
 * results back as replies or as a stream of 9-byte units. accepts checks a packet and onPacket
 * routes it by peripheral. An acquisition has two states: mAcq follows the shutter and mStreaming
 * the data, which can go on after the closing until the last hit is out. A timed shutter closes
 * only when the host reads: hostRead calls advance, which closes it if due and then sends hits.
 * Generated hits can skip the FIFO and be copied from a pre-built table.
 */
#include "ovarin/tpx3/SimOvarinTpx3Board.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
constexpr uint8_t TPX = 1, ACQ = 2, SPI = 3, RST = 4, INFO = 5;
constexpr uint32_t SIM_OVARIN_TPX3_BOARD_PIN_RESET = 1u << 0, SIM_OVARIN_TPX3_BOARD_PIN_ENIN = 1u << 1, PIN_PWRON = 1u << 8, PIN_DSER_EN = 1u << 9,
                   PIN_TIMESTAMP = 1u << 11, PIN_LINK0 = 1u << 16;
constexpr uint32_t PINS_DEFINED = 0x000F0FFF; // bits 0-11 and the links 16-19
constexpr uint8_t ADC_CS = 1, BIAS_CS = 4;

// Each step folds the value onto itself, so a bit ends up as the XOR of itself and all higher
// bits. Gray 110 becomes 110 ^ 011 = 101, then 101 ^ 001 = 100, which is 4. The result is limited
// to 14 bits.
uint16_t grayDecode(uint16_t g)
{
    uint16_t v = g;
    v ^= v >> 1;
    v ^= v >> 2;
    v ^= v >> 4;
    v ^= v >> 8;
    return v & 0x3FFF;
}

// Full scale is 2.5 V for 4095: 1.25 V gives 2047.5, rounded to 2048. Voltages outside the range
// stop at 0 or 4095 instead of wrapping in the cast.
uint16_t adcCode(double volts)
{
    double c = std::round(volts / 2.5 * 4095.0);
    return static_cast<uint16_t>(std::min(4095.0, std::max(0.0, c)));
}
} // namespace

constexpr uint8_t SimOvarinTpx3Board::FRAME_END[6];

SimOvarinTpx3Board::SimOvarinTpx3Board(std::string firmware)
    : SimPacketBoard(std::move(firmware)), mEpoch(simSteadyNow())
{
    mChip.setSixBytePackets(true);
    mChip.setTemperatureLaw(88.75, 607.3);
    for (unsigned ch = 0; ch < mAdcVolts.size(); ch++)
        mAdcVolts[ch] = 0.1 * ch;
}

// ---- knobs and records --------------------------------------------------------

void SimOvarinTpx3Board::setTimeScale(double scale)
{
    Lock lock(mutex());
    // The time is read with the old scale, and the epoch is then moved to fit the new one. At 10
    // s, a change from 1 to 2 puts the epoch 5 s back, and 5 x 2 is again 10. Zero or negative
    // scales count as 1.
    double now = simNow();
    mScale = scale > 0 ? scale : 1.0;
    // keep the simulated time continuous
    const std::chrono::duration<double> elapsed(now / mScale);
    mEpoch = simSteadyNow() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed);
}

void SimOvarinTpx3Board::setNoChip(bool on)
{
    Lock lock(mutex());
    mNoChip = on;
    if (on)
        mChip.setPowered(false, simNow());
}

void SimOvarinTpx3Board::setNoShutterBytes(bool on)
{
    Lock lock(mutex());
    mNoShutterBytes = on;
}

void SimOvarinTpx3Board::setNoReadoutEnd(bool on)
{
    Lock lock(mutex());
    mNoReadoutEnd = on;
}

void SimOvarinTpx3Board::setNoEndUnit(bool on)
{
    Lock lock(mutex());
    mNoEndUnit = on;
}

void SimOvarinTpx3Board::setOverflowAfterHit(int64_t k)
{
    Lock lock(mutex());
    // k is the index of a hit counted from 0, and a negative value switches the message off. While
    // it is set, generated hits go one by one through the FIFO, because servesGenerated is false.
    mOverflowAfter = k;
}

void SimOvarinTpx3Board::setStrayBytesAfterHit(int64_t k, size_t n)
{
    Lock lock(mutex());
    mStrayAfter = k;
    mStrayCount = n;
}

void SimOvarinTpx3Board::setHitRate(double hitsPerSecond)
{
    Lock lock(mutex());
    mHitRate = hitsPerSecond;
}

void SimOvarinTpx3Board::setGeneratedEndsWithShutter(bool on)
{
    Lock lock(mutex());
    mGeneratedEndsWithShutter = on;
}

void SimOvarinTpx3Board::setStreamOutlastsShutter(bool on)
{
    Lock lock(mutex());
    mOutlastsShutter = on;
}

void SimOvarinTpx3Board::setStreamFault(StreamFault fault, int64_t k)
{
    Lock lock(mutex());
    mFault = fault;
    mFaultAfter = k;
}

void SimOvarinTpx3Board::setAdcVoltage(unsigned channel, double volts)
{
    Lock lock(mutex());
    mAdcVolts[channel & 15] = volts;
}

void SimOvarinTpx3Board::setNextCommandEnd(const std::array<uint8_t, 6>& bytes)
{
    Lock lock(mutex());
    mWrongEnd = true;
    mWrongEndBytes = bytes;
}

void SimOvarinTpx3Board::trigger()
{
    Lock lock(mutex());
    double now = simNow();
    // One trigger does one thing: it opens a waiting shutter, or closes an open one if START asked
    // for a trigger stop. Otherwise it is ignored.
    if (mAcq == Acq::WaitStart)
        startShutter(now);
    else if (mAcq == Acq::Open && mTrgStop)
        closeShutter(now);
}

uint32_t SimOvarinTpx3Board::pins() const
{
    Lock lock(mutex());
    return mPins;
}

uint8_t SimOvarinTpx3Board::biasCode() const
{
    Lock lock(mutex());
    return mBias;
}

uint64_t SimOvarinTpx3Board::shutterCount() const
{
    Lock lock(mutex());
    return uint64_t(mCntHigh & 0xFFFF) << 32 | mCntLow;
}

uint8_t SimOvarinTpx3Board::lastStartFlags() const
{
    Lock lock(mutex());
    return mStartFlags;
}

uint32_t SimOvarinTpx3Board::triggerSettings() const
{
    Lock lock(mutex());
    return mTrigger;
}

uint64_t SimOvarinTpx3Board::hitsSent() const
{
    Lock lock(mutex());
    return mHitNext;
}

bool SimOvarinTpx3Board::acquiring() const
{
    Lock lock(mutex());
    return mAcq != Acq::Idle || mStreaming;
}

unsigned SimOvarinTpx3Board::frameShutters() const
{
    Lock lock(mutex());
    return mFrames;
}

// ---- time -----------------------------------------------------------------------

double SimOvarinTpx3Board::simNow() const
{
    std::chrono::duration<double> d = simSteadyNow() - mEpoch;
    return d.count() * mScale;
}

int SimOvarinTpx3Board::hostRead(unsigned char* buf, int len)
{
    Lock lock(mutex());
    advance();
    // a generated stream goes from its pre-built units straight into the
    // host's buffer once nothing else waits in the FIFO
    if (buf && len > 0 && pendingToHost() == 0 && servesGenerated()) {
        // A result of 0 may mean that a unit was put in the FIFO instead, so the normal read below
        // has to run. Units copied here come before the end unit, which endStreamIfDone queues for
        // a later read.
        const size_t n = serveGenerated(buf, static_cast<size_t>(len));
        endStreamIfDone();
        if (n > 0)
            return static_cast<int>(n);
    }
    return SimPacketBoard::hostRead(buf, len);
}

void SimOvarinTpx3Board::advance()
{
    double now = simNow();
    // The shutter closes at its planned time, not at the time of the read: opened at 10 s for 0.5
    // s, it closes at 10.5 even if the host reads at 12. This comes before streamHits, so the end
    // of the stream can follow in the same call.
    if (mAcq == Acq::Open && !mTrgStop && now >= mOpenAt + mLength)
        closeShutter(mOpenAt + mLength);
    if (mStreaming)
        streamHits();
    if (mStreaming && mAcq == Acq::Open)
        idleStamp(now);
}

// With the time stamps on, the board's time runs on while no hit comes: once
// every hit has gone out and nothing waits for the host, a time-stamp unit
// whenever bits 47-24 of the board time change (every 2^24 ticks of the
// 40 MHz timer, 0.42 s), for as long as the shutter is open.
void SimOvarinTpx3Board::idleStamp(double now)
{
    if (!(mPins & PIN_TIMESTAMP) || mHitNext < mHitTotal || pendingToHost() > 0)
        return;
    const uint64_t t = static_cast<uint64_t>(now * TIMER_HZ);
    const int64_t ext = static_cast<int64_t>(t >> 24);
    if (ext == mLastExt)
        return;
    boardMessage(t, 0);
    mLastExt = ext;
}

// ---- packets --------------------------------------------------------------------

bool SimOvarinTpx3Board::accepts(const SimPacket& p) const
{
    if (!flagsKnown(p))
        return false;
    const std::vector<uint8_t>& d = p.data;
    switch (p.perif) {
    case TPX:
        switch (p.cmd) {
        case 0: // a chip packet (10 bytes) or chip data block (payload + 8): 00 AA, header, ..., 00
            return p.flags == 3 && d.size() >= 8 && d[0] == 0x00 && d[1] == 0xAA && d.back() == 0x00;
        case 1: return (p.flags == 0 || p.flags == 4) && (p.word() & ~PINS_DEFINED) == 0; // SETPINS
        case 2: case 3: return p.flags == 0;                                            // CLEARFIFO, SENDSPI
        case 4: return p.flags == 0 && p.word() <= 1;                                    // temperature unit
        case 0xFF: return p.flags == 2 && p.word() == 0;
        default: return false;
        }
    case ACQ:
        switch (p.cmd) {
        case 1: return p.flags == 0;                                                      // CNTLOW
        case 2: return p.flags == 0 && p.word() <= 0xFFFF;                                // CNTHIGH
        case 3: return (p.flags == 0 || p.flags == 6) && p.word() <= 7;                   // START
        case 4: return p.flags == 0 && p.word() == 0;                                     // STOP
        case 5: return p.flags == 0 && p.word() <= 0xFF;                                  // trigger settings
        default: return false;
        }
    case SPI:
        switch (p.cmd) {
        case 0: return p.flags == 1 && !d.empty();                                        // DATA
        case 1: case 3: return p.flags == 0;                                              // PARAMS, SEND
        case 2: return (p.flags == 0 || p.flags == 2) && p.word() <= 5;                   // CS
        default: return false;
        }
    case RST: return (p.cmd == 1 || p.cmd == 2) && p.flags == 0;
    case INFO: return p.cmd == 1 && p.flags == 2 && p.word() == 0;
    default: return false;
    }
}

bool SimOvarinTpx3Board::onPacket(const SimPacket& p)
{
    switch (p.perif) {
    case TPX: tpxPacket(p); return true;
    case ACQ: acqPacket(p); return true;
    case SPI: spiPacket(p); return true;
    case RST:
        // Command 1 stops the acquisition and clears the SPI data and chip select; commands 1 and
        // 2 both empty the FIFO. Pins, bias and shutter length are kept.
        if (p.cmd == 1) {
            resetAcq();
            mSpiData.clear();
            mCs = 0;
        }
        if (p.cmd == 1 || p.cmd == 2)
            clearToHost();
        return true;
    case INFO:
        if (p.cmd == 1) {
            std::vector<uint8_t> info(INFO_SIZE, 0);
            std::string fw = firmware();
            std::copy_n(fw.begin(), std::min(fw.size(), INFO_SIZE), info.begin());
            reply(info.data(), info.size());
        }
        return true;
    default: return false;
    }
}

void SimOvarinTpx3Board::setPins(uint32_t word)
{
    mPins = word;
    double now = simNow();
    mChip.setPowered(!mNoChip && (word & PIN_PWRON) != 0, now);
    mChip.setReset((word & SIM_OVARIN_TPX3_BOARD_PIN_RESET) != 0);
}

void SimOvarinTpx3Board::tpxPacket(const SimPacket& p)
{
    switch (p.cmd) {
    case 0: // chip packet or data block
    {
        if (!p.hasData() || !(mPins & SIM_OVARIN_TPX3_BOARD_PIN_ENIN))
            return;
        std::vector<uint8_t> out;
        int code = mChip.input(p.data.data(), p.data.size(), simNow(), out);
        // The chip has already carried out the command; without DSER_EN and LINK0 only its answer
        // is lost. Without ENIN, above, it does not see the bytes at all.
        if (!(mPins & PIN_DSER_EN) || !(mPins & PIN_LINK0))
            return;
        if (mWrongEnd && out.size() >= 6) {
            mWrongEnd = false;
            std::copy(mWrongEndBytes.begin(), mWrongEndBytes.end(), out.end() - 6);
        }
        if (mStreaming) {
            // while streaming, chip answers travel as units of the stream
            for (size_t at = 0; at + 6 <= out.size(); at += 6)
                unit(mLastTime, &out[at]);
            return;
        }
        if (code == 0xA0 && !mNoReadoutEnd) {
            const uint8_t end[6] = {0x71, 0xA0, 0, 0, 0, 0};
            out.insert(out.end(), end, end + 6);
        }
        reply(out.data(), out.size());
        return;
    }
    case 1: setPins(p.word()); return;
    case 2: clearToHost(); return;
    case 4:
        if (p.d[3] == 1) {
            // The two kept ADC codes, older first, are spread around the 55 04 AA mark: 0x0123 and
            // 0x0456 give 00 00 01 55 04 AA 23 04 56.
            uint8_t m[9] = {0,
                            0,
                            static_cast<uint8_t>(mKeptAdc[0] >> 8),
                            0x55,
                            0x04,
                            0xAA,
                            static_cast<uint8_t>(mKeptAdc[0]),
                            static_cast<uint8_t>(mKeptAdc[1] >> 8),
                            static_cast<uint8_t>(mKeptAdc[1])};
            reply(m, sizeof m);
        }
        return;
    default: return; // 0xFF and others: no answer
    }
}

void SimOvarinTpx3Board::acqPacket(const SimPacket& p)
{
    switch (p.cmd) {
    case 1: mCntLow = p.word(); return;
    case 2: mCntHigh = p.word(); return;
    case 3:
    {
        resetAcq();
        // Bit 0 selects frame mode, bit 1 waits for a trigger to open and bit 2 for one to close.
        // With 6 the hits are streamed and two trigger calls bound the shutter; mLength is then
        // not used.
        mStartFlags = p.d[3];
        mFrameMode = (p.d[3] & 1) != 0;
        mTrgStop = (p.d[3] & 4) != 0;
        mLength = static_cast<double>(uint64_t(mCntHigh & 0xFFFF) << 32 | mCntLow) / SHUTTER_HZ;
        if (!mFrameMode) {
            mStreaming = true;
            mShutterDone = false;
            mHitNext = 0;
            mHitTotal = mChip.hitTotal();
            // The upper time bits are never -1, so the first hit sends a time stamp when stamps
            // are on.
            mLastExt = -1;
            mLastTime = 0;
            // Taken from the real clock: the hit rate counts from START in real seconds, whatever
            // the time scale.
            mStreamStart = simSteadyNow();
            mGarbage = false;
        }
        if (p.d[3] & 2)
            mAcq = Acq::WaitStart;
        else
            startShutter(simNow());
        return;
    }
    case 4:
        if (mAcq == Acq::Open)
            closeShutter(simNow());
        mAcq = Acq::Idle;
        mStreaming = false; // the stream ends without its end unit
        return;
    case 5: mTrigger = p.word(); return;
    default: return;
    }
}

void SimOvarinTpx3Board::spiPacket(const SimPacket& p)
{
    switch (p.cmd) {
    // Commands 0 to 2 only store their values; command 3 does the transfer with what was stored,
    // so it must come last.
    case 0: mSpiData = p.data; return;
    case 1: mSpiParams = p.word(); return;
    case 2:
        mCs = p.d[3];
        mMiso = (p.flags & 2) != 0;
        return;
    case 3:
        if (mCs == ADC_CS && mSpiData.size() == 2) {
            // The 4-bit channel lies across both bytes: 02 80 gives (2 << 1) | 1 = 5. Channel 3
            // reads the chip's DAC output instead of a set voltage.
            unsigned ch = (mSpiData[0] & 7u) << 1 | mSpiData[1] >> 7;
            double v = ch == 3 ? mChip.dacOutVoltage() : mAdcVolts[ch];
            uint16_t code = adcCode(v);
            if (mMiso) {
                const uint8_t r[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
                reply(r, 2);
            } else {
                // Without MISO the code is not answered but kept, pushing out the older of two,
                // until the temperature unit sends both.
                mKeptAdc[0] = mKeptAdc[1];
                mKeptAdc[1] = code;
            }
        } else if (mCs == BIAS_CS && mSpiData.size() == 1) {
            mBias = mSpiData[0];
        }
        return;
    default: return;
    }
}

// ---- acquisition ------------------------------------------------------------------

void SimOvarinTpx3Board::resetAcq()
{
    // Only the chip learns of this closing: no shutter is counted, no FRAME_END goes out and
    // unsent hits are given up.
    if (mAcq == Acq::Open)
        mChip.shutterEdge(false, simNow());
    mAcq = Acq::Idle;
    mStreaming = false;
}

void SimOvarinTpx3Board::startShutter(double now)
{
    mAcq = Acq::Open;
    mOpenAt = now;
    mChip.shutterEdge(true, now);
}

void SimOvarinTpx3Board::closeShutter(double now)
{
    mChip.shutterEdge(false, now);
    mAcq = Acq::Idle;
    if (mFrameMode) {
        mFrames++;
        if (!mNoShutterBytes)
            reply(FRAME_END, sizeof FRAME_END);
    } else {
        // a stream that outlasts its shutter ends with STOP only
        mShutterDone = !mOutlastsShutter;
        // the chip sees no hit after the shutter closed
        if (mChip.generatedHits() && mShutterDone) {
            // Turns board time back into real time, the reverse of simNow: at scale 2, board
            // second 10 is 5 s after the epoch. allowedHits needs this because the hit rate runs
            // on the real clock.
            const auto closedAt = mEpoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(now / mScale));
            // The total can only go down. With mGeneratedEndsWithShutter the hits already sent are
            // the last ones; otherwise the hits due by the closing time still go out, however late
            // the host reads.
            mHitTotal = std::min(mHitTotal, mGeneratedEndsWithShutter ? mHitNext : allowedHits(closedAt));
        }
    }
}

uint64_t SimOvarinTpx3Board::hitTime(uint64_t i, const uint8_t* b) const
{
    // Bytes 6 and 7 hold the upper 16 bits of the arrival time, and bits 43-30 of the packet its
    // Gray-coded lower 14. The added delay depends on the index and stays below 16384 ticks: hit 1
    // gets 37, hit 443 gets 16391 & 0x3FFF = 7.
    uint64_t w = 0;
    for (int k = 0; k < 8; k++)
        w = w << 8 | b[k];
    const uint16_t gray = static_cast<uint16_t>((w >> 30) & 0x3FFF);
    const uint64_t toa = (uint64_t(b[6]) << 22) | (uint64_t(b[7]) << 14) | grayDecode(gray);
    return toa + ((i * 37) & 0x3FFF);
}

void SimOvarinTpx3Board::garbageUnit()
{
    const uint8_t garbage[9] = {0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C};
    reply(garbage, sizeof garbage);
}

// Carries the low 24 time bits, while boardMessage carries the upper ones: time 0x12345678 goes
// here as 34 56 78 and there as 00 00 12, so the host needs both for the full time.
void SimOvarinTpx3Board::unit(uint64_t time, const uint8_t* six)
{
    if (mGarbage) {
        garbageUnit();
        return;
    }
    uint8_t u[9] = {static_cast<uint8_t>(time >> 16), static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time),
                    six[0], six[1], six[2], six[3], six[4], six[5]};
    reply(u, sizeof u);
}

void SimOvarinTpx3Board::boardMessage(uint64_t time, uint8_t flags)
{
    if (mGarbage) {
        garbageUnit();
        return;
    }
    uint8_t u[9] = {static_cast<uint8_t>(time >> 40), static_cast<uint8_t>(time >> 32),
                    static_cast<uint8_t>(time >> 24), 0x55, flags, 0xAA, 0, 0, 0};
    reply(u, sizeof u);
}

// The extra 1 lets the first hit go at once: at 1000 hits/s, 0.0025 s allow 2 + 1 = 3. A rate of 0
// or less means no limit, and a moment before the stream start still allows one hit.
uint64_t SimOvarinTpx3Board::allowedHits(std::chrono::steady_clock::time_point at) const
{
    if (mHitRate <= 0)
        return mHitTotal;
    std::chrono::duration<double> d = at - mStreamStart;
    if (d.count() < 0)
        return std::min<uint64_t>(mHitTotal, 1);
    return std::min<uint64_t>(mHitTotal, static_cast<uint64_t>(d.count() * mHitRate) + 1);
}

// With time stamps on, mLastExt becomes 0 when the first stamp goes out; until then the units take
// the FIFO path, so the stamp comes first.
bool SimOvarinTpx3Board::servesGenerated() const
{
    // a generated stream repeats every GENERATED_PERIOD hits (time bits 47-24
    // stay 0): after its first unit (and time stamp) every unit is one of a
    // single pre-built period, unless a fault knob interrupts the stream
    return mStreaming && mAcq != Acq::WaitStart && mChip.generatedHits() && mOverflowAfter < 0 &&
           mStrayAfter < 0 && mFaultAfter < 0 && !silent() && (!(mPins & PIN_TIMESTAMP) || mLastExt == 0);
}

// The table is built once and kept for later runs. It holds only while hitPacket and hitTime give
// hit i and hit i + period the same six bytes and low 24 time bits.
void SimOvarinTpx3Board::buildGenUnits()
{
    if (!mGenUnits.empty())
        return;
    const size_t period = SimTpx3Chip::GENERATED_PERIOD;
    uint8_t p[8];
    mGenUnits.resize(period * 9);
    for (uint64_t i = 0; i < period; i++) {
        mChip.hitPacket(i, p);
        const uint64_t t = hitTime(i, p);
        uint8_t* u = &mGenUnits[i * 9];
        u[0] = static_cast<uint8_t>(t >> 16);
        u[1] = static_cast<uint8_t>(t >> 8);
        u[2] = static_cast<uint8_t>(t);
        std::copy(p, p + 6, u + 3);
    }
}

size_t SimOvarinTpx3Board::serveGenerated(unsigned char* buf, size_t len)
{
    buildGenUnits();
    const uint64_t allowed = allowedHits(simSteadyNow());
    const uint64_t period = SimTpx3Chip::GENERATED_PERIOD;
    if (readCap() && readCap() < len)
        len = readCap();
    if (len < 9) {
        // no whole unit fits: the next one goes through the FIFO
        if (mHitNext < allowed) {
            // mHitNext moves on although the host gets nothing from this call; the unit waits in
            // the FIFO, and until it is read hostRead does not come back here, which keeps the
            // order.
            const uint8_t* u = &mGenUnits[(mHitNext % period) * 9];
            reply(u, 9);
            mHitNext++;
            mLastTime = uint64_t(u[0]) << 16 | uint64_t(u[1]) << 8 | u[2];
        }
        return 0;
    }
    size_t done = 0;
    while (mHitNext < allowed && len - done >= 9) {
        const uint64_t at = mHitNext % period;
        // The smallest of three limits: hits allowed, units left in the table, units that fit. Ten
        // units before the table's end with room for 100, the first pass copies 10 and the next
        // one goes on from the table's start.
        const uint64_t n = std::min<uint64_t>({allowed - mHitNext, period - at, (len - done) / 9});
        std::memcpy(buf + done, &mGenUnits[at * 9], n * 9);
        done += n * 9;
        mHitNext += n;
        const uint8_t* last = &mGenUnits[(at + n - 1) * 9];
        mLastTime = uint64_t(last[0]) << 16 | uint64_t(last[1]) << 8 | last[2];
    }
    return done;
}

void SimOvarinTpx3Board::endStreamIfDone()
{
    // every hit the chip saw while the shutter was open goes out first
    if (!mStreaming || !mShutterDone)
        return;
    if (mHitNext >= mHitTotal) {
        mStreaming = false;
        if (!mNoEndUnit) {
            const uint8_t end[6] = {0x71, 0xB0, 0, 0, 0, 0};
            unit(mLastTime, end);
        }
    }
}

void SimOvarinTpx3Board::streamFault()
{
    // Garbage lasts until the next streaming START clears mGarbage; Silent and Unread are not
    // undone in this class.
    switch (mFault) {
    case StreamFault::Silent: setSilent(true); return;
    case StreamFault::Garbage: mGarbage = true; return;
    case StreamFault::Unread: setReadStall(true); return;
    case StreamFault::None: return;
    }
}

void SimOvarinTpx3Board::streamHits()
{
    if (mAcq == Acq::WaitStart)
        return;
    const uint64_t allowed = allowedHits(simSteadyNow());
    const bool stamps = (mPins & PIN_TIMESTAMP) != 0;
    uint8_t p[8];
    // the generated stream's units wait for the host's reads (hostRead);
    // others go into the FIFO as they come
    while (!servesGenerated() && mHitNext < allowed && pendingToHost() < STREAM_QUEUE_LIMIT) {
        // The queue limit is tested before each hit, so a slow host holds the stream back instead
        // of letting the FIFO grow; the hits left over go out with later reads.
        mChip.hitPacket(mHitNext, p);
        uint64_t t = hitTime(mHitNext, p);
        if (stamps && static_cast<int64_t>(t >> 24) != mLastExt) {
            boardMessage(t, 0);
            // For a generated stream without fault knobs, a first stamp of 0 makes servesGenerated
            // true, so the loop ends after this hit and hostRead serves the rest from the table.
            mLastExt = static_cast<int64_t>(t >> 24);
        }
        unit(t, p);
        mLastTime = t;
        const int64_t k = static_cast<int64_t>(mHitNext);
        mHitNext++;
        if (k == mOverflowAfter)
            boardMessage(t, 1);
        if (k == mFaultAfter)
            streamFault();
        if (k == mStrayAfter) {
            // A count that is not a multiple of 9 shifts all later units: 10 stray bytes leave the
            // time stamp after them one byte off the 9-byte grid.
            std::vector<uint8_t> stray(mStrayCount, 0x3C);
            reply(stray.data(), stray.size());
            boardMessage(t, 0);
        }
    }
    endStreamIfDone();
}
