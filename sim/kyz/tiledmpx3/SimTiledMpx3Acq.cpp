// SimTiledMpx3Board: the acquisition periphery (START, ABORT, the state
// register) and the frames the board measures alone.
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Bits of the START word. Without START_READOUT a single exposure is made and left in the chips;
// with it the board makes a burst of frames and queues them itself.
constexpr uint32_t START_READOUT = 1u << 24, START_TRGSTART = 1u << 25;
constexpr uint32_t STG_TDI = 1u << 29;
constexpr double TICKS_PER_SECOND = 100.81e6;
// The FIFO is filled ahead of the reader up to this many bytes.
constexpr size_t FIFO_AHEAD = 8u << 20;

} // namespace

void SimTiledMpx3Board::setTimeScale(double scale)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_timeScale = scale;
}

void SimTiledMpx3Board::setFramePace(double seconds)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_framePace = seconds;
}

void SimTiledMpx3Board::setExposureCounts(uint16_t base)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_expBase = base;
}

// Starts the time measurement at the trigger, so exposure and frame pace count from here and not
// from START. Without a waiting acquisition the call has no effect.
void SimTiledMpx3Board::fireTrigger()
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    if (m_acqRunning && m_waitTrigger) {
        m_waitTrigger = false;
        m_measureStart = now();
    }
}

// Catches up with the clock first; otherwise an exposure whose time has passed would still read as
// running. Returns 0 for idle, 2 for waiting for a trigger, 3 for measuring.
uint8_t SimTiledMpx3Board::acqState()
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    advanceAcq(0);
    if (!m_acqRunning)
        return 0;
    return m_waitTrigger ? 2 : 3;
}

unsigned SimTiledMpx3Board::exposures() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_exposures;
}

uint32_t SimTiledMpx3Board::lastStartWord() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_startWord;
}

unsigned SimTiledMpx3Board::aborts() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_aborts;
}

size_t SimTiledMpx3Board::pendingOutputBytes() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return outputFifoBytes() + m_frameQueueBytes;
}

unsigned SimTiledMpx3Board::framesMade() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_framesMade;
}

void SimTiledMpx3Board::startAcq(uint32_t word)
{
    m_startWord = word;
    m_acqRunning = true;
    m_waitTrigger = (word & START_TRGSTART) != 0;
    m_measureStart = now();
    m_burst = (word & START_READOUT) != 0;
    m_framesMade = 0;
    m_tdiRecords = 0;
    // The low 24 bits hold the count less one. With STG_TDI set, 256 counts make one frame: a
    // field of 511 means 512 counts and 2 frames.
    const unsigned count = (word & 0xFFFFFF) + 1;
    m_framesTotal = m_burst ? ((m_readoutStg & STG_TDI) ? count / 256 : count) : 1;
}

// Adds one exposure to both counters of the present, enabled chips. The tick value is saved even
// when no counts are added, because frameStream() puts it in the header.
void SimTiledMpx3Board::exposeChips()
{
    const unsigned k = m_exposures++;
    m_lastTicks = m_timer;
    if (!m_expBase || m_power != 1)
        return;
    const CounterTables& tables = counterTables();
    for (unsigned b = 0; b < m_chips.size(); b++) {
        if (!chipPresent(b) || !((m_chans >> b) & 1u))
            continue;
        for (unsigned c = 0; c < 2; c++) {
            m_chips[b].cleared[c] = false;
            std::vector<uint16_t>& ctr = m_chips[b].counters[c];
            for (unsigned p = 0; p < 65536; p++) {
                // Counters hold codes, not numbers, so the sum is made in counts and turned back
                // into a code. It stops at 4095, the top of 12 bits.
                unsigned count = tables.toCount[ctr[p] & 0xFFF] + exposureCounts(m_expBase, k, b, c, p);
                ctr[p] = tables.toState[std::min(count, 4095u)];
            }
        }
    }
}

// Does the work that is due by now. No thread drives the acquisition: it moves on only when a
// state read, a FIFO level read or a pipe read calls this.
void SimTiledMpx3Board::advanceAcq(size_t wantBytes)
{
    if (!m_acqRunning || m_waitTrigger)
        return;
    const double t = now();
    if (!m_burst) {
        // Ticks to seconds: 100,810,000 ticks last 1 s at time scale 1.
        const double exposure = static_cast<double>(m_timer) / TICKS_PER_SECOND * m_timeScale;
        if (t - m_measureStart >= exposure) {
            exposeChips();
            m_acqRunning = false;
        }
        return;
    }
    const bool tdi = (m_readoutStg & STG_TDI) != 0;
    const unsigned counterSel = (m_readoutStg >> 24) & 3, rowSel = (m_readoutStg >> 26) & 3;
    const bool toCounts = (m_readoutStg >> 28) & 1;
    while (m_framesMade < m_framesTotal) {
        // Frame number k, from 0, is due (k + 1) paces after the start. A pace of 0 makes frames
        // as fast as there is room.
        if (m_framePace > 0 && t - m_measureStart < (m_framesMade + 1) * m_framePace)
            break;
        // wantBytes lifts the limit for a read larger than FIFO_AHEAD, which could otherwise wait
        // for bytes that would not be made.
        if (outputFifoBytes() + m_frameQueueBytes >= std::max(wantBytes, FIFO_AHEAD))
            break;
        // The exposure has to come first: building the frame reads the counters and clears them
        // for the next one.
        exposeChips();
        m_frameQueue.push_back(tdi ? tdiFrame(counterSel, rowSel, toCounts) : frameStream(counterSel, rowSel, toCounts, false));
        m_frameQueueBytes += m_frameQueue.back().size();
        m_framesMade++;
    }
    if (m_framesMade >= m_framesTotal)
        m_acqRunning = false;
}

long SimTiledMpx3Board::onPipeOut(int endpoint, uint8_t* data, size_t length)
{
    if (endpoint != PIPE_OUT)
        return SimFpBoard::onPipeOut(endpoint, data, length);
    if (m_burst) {
        // the host's read waits for the frames still to come, as the block
        // pipe does until its time-out
        for (;;) {
            // Stops when there is enough data, or when no more can come: the acquisition has ended
            // or still waits for its trigger.
            advanceAcq(length);
            if (outputFifoBytes() + m_frameQueueBytes >= length || !m_acqRunning || m_waitTrigger)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // the board sends the words it was told to expect and pads the block
    // transfer with zeros beyond them: the FIFO first, then the queued frames
    uint32_t sentWords = 0;
    // Asks the base class directly, since this class's own register read already adds m_queueSent,
    // which would then count twice.
    SimFpBoard::onRegisterRead(PIPEOUT_DATASIZE, sentWords);
    const size_t expected = static_cast<size_t>(expectedOutputWords()) * 4;
    const size_t sent = static_cast<size_t>(sentWords) * 4 + m_queueSent;
    // With 1000 bytes expected, 600 sent and a length of 512, 400 bytes are real data and the last
    // 112 are zeros.
    const size_t allowed = std::min(length, expected > sent ? expected - sent : 0);
    if (m_frameQueue.empty()) { // the FIFO alone, with the pipe's underrun rule
        if (allowed >= length)
            return SimFpBoard::onPipeOut(endpoint, data, length);
        long got = allowed ? SimFpBoard::onPipeOut(endpoint, data, allowed) : 0;
        if (got < 0)
            return got;
        std::memset(data + got, 0, length - static_cast<size_t>(got));
        return static_cast<long>(length);
    }
    size_t n = popOutput(data, allowed);
    while (n < allowed && !m_frameQueue.empty()) {
        std::vector<uint8_t>& front = m_frameQueue.front();
        // A read may end inside a frame; m_frameQueueAt remembers where the next one goes on.
        const size_t take = std::min(allowed - n, front.size() - m_frameQueueAt);
        std::memcpy(data + n, front.data() + m_frameQueueAt, take);
        n += take;
        m_frameQueueAt += take;
        m_frameQueueBytes -= take;
        m_queueSent += take;
        if (m_frameQueueAt == front.size()) {
            m_frameQueue.pop_front();
            m_frameQueueAt = 0;
        }
    }
    std::memset(data + n, 0, length - n);
    return static_cast<long>(length);
}
