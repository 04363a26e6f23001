/*
 * Simulates a readout board with a chain of Timepix chips, driven through register writes and pipe
 * transfers. Board time moves on only when the host looks: the register and pipe hooks call
 * advance(), which makes the frames that have come due and puts them in the output FIFO. ACQ_START
 * takes over the settings written before it and opens a series; emitFrame() then sends each frame
 * as a fixed-size record or as a sparse list of hit pixels. onPipeOut() drains the FIFO and may
 * sleep until a running series delivers. The test-side knobs change the same state under the
 * board's recursive mutex.
 */
#include "kyz/tpx/SimTpxBoard.h"
#include "SimBiasSupply.h"

#include "SimBytes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace {
using simTpxBoardGuard = std::lock_guard<std::recursive_mutex>;

uint32_t simTpxBoardAddr(uint32_t perif, uint32_t reg) { return SimFpBoard::regAddr(perif, reg); }

// The most frames the board makes between two looks of the host.
const unsigned MAX_FRAMES_PER_LOOK = 64;

} // namespace

// The sense callback reads m_spi, the very member being constructed, so it can only be called once
// that constructor has finished.
SimTpxBoard::SimTpxBoard(std::string serial, std::string deviceID)
    : SimFpBoard(std::move(serial), std::move(deviceID)), m_spi([this](unsigned ch) -> uint16_t {
          // channel 14 senses the bias voltage: what the supply puts out for the DAC
          // code written, divided by 34; the other channels read 0
          return ch == 14 ? simBiasSenseCode34(m_spi.biasDacCode(), 1.0) : 0;
      })
{
    setProductName("Timepix readout board");
    m_chain.setProbeOffset(0);
    setWireOut(WIRE_FIRMWARE, m_firmwareWord);
    setChips(1, true);
}

SimTpxBoard::~SimTpxBoard() = default;

// ---- Knobs -------------------------------------------------------------------------------

void SimTpxBoard::setFirmwareWord(uint32_t word)
{
    simTpxBoardGuard l(mutex());
    m_firmwareWord = word;
    setWireOut(WIRE_FIRMWARE, word);
}

void SimTpxBoard::setChips(unsigned n, bool timepix)
{
    // A count above MAX_CHIPS is cut to MAX_CHIPS without an error. Zero chips is allowed, and
    // then chipsAnswer() is false whatever the pins say.
    simTpxBoardGuard l(mutex());
    m_chain.setChips(std::min(n, MAX_CHIPS), timepix);
}

void SimTpxBoard::setChipId(unsigned chip, SimTpxChipId id)
{
    simTpxBoardGuard l(mutex());
    m_chain.setChipId(chip, id);
}

void SimTpxBoard::setBrokenChain(bool broken)
{
    simTpxBoardGuard l(mutex());
    m_chain.setProbeAnswer(broken ? 11 : 0);
}

void SimTpxBoard::queueCounts(const std::vector<uint16_t>& counts)
{
    simTpxBoardGuard l(mutex());
    std::vector<uint16_t> c(counts);
    // pushRecord() reads 65536 counts without checking the size, so a shorter list is filled up
    // with zeros and a longer one is cut here.
    c.resize(65536, 0);
    m_queued.push_back(std::move(c));
}

void SimTpxBoard::setTestCounts(uint16_t value, bool vary)
{
    simTpxBoardGuard l(mutex());
    m_generator = true;
    m_genValue = value;
    m_genVary = vary;
    // Restarting the frame number makes the pattern predictable: the first generated frame after
    // this call is frame 0 of generatedCount().
    m_genFrame = 0;
}

uint16_t SimTpxBoard::generatedCount(uint16_t value, uint64_t frame, size_t pixel)
{
    // The result stays within 0 to 11810. For example value 100, frame 2, pixel 10 gives 100 + 14
    // + 130 = 244. The sum is made in 64 bits, so a large frame number does not wrap at 16 bits.
    return static_cast<uint16_t>((value + frame * 7 + pixel * 13) % 11811);
}

void SimTpxBoard::setCounts(const std::vector<uint16_t>& counts)
{
    simTpxBoardGuard l(mutex());
    m_counts = counts;
    m_counts.resize(65536, 0);
}

void SimTpxBoard::scaleTransferTimeout(bool on)
{
    simTpxBoardGuard l(mutex());
    m_scaleTimeout = on;
}

void SimTpxBoard::setTimeScale(double scale)
{
    simTpxBoardGuard l(mutex());
    // A negative scale becomes 0, which makes every shutter last no time: all frames are then due
    // at the next look, up to the limit per look.
    m_scale = scale >= 0 ? scale : 0;
}

void SimTpxBoard::dropStopFrame(bool drop)
{
    simTpxBoardGuard l(mutex());
    m_dropStopFrame = drop;
}

void SimTpxBoard::stallPipe(bool stall)
{
    simTpxBoardGuard l(mutex());
    m_stall = stall;
}

void SimTpxBoard::setSparseGap(bool gap)
{
    simTpxBoardGuard l(mutex());
    m_gap = gap;
}

void SimTpxBoard::setSparseJunk(size_t bytes)
{
    simTpxBoardGuard l(mutex());
    m_junk = bytes;
}

void SimTpxBoard::setSparseLooseStart(bool loose)
{
    simTpxBoardGuard l(mutex());
    m_loose = loose;
}

void SimTpxBoard::setInfifoExtra(uint32_t bytes)
{
    simTpxBoardGuard l(mutex());
    m_infifoExtra = bytes;
}

void SimTpxBoard::setSparseRate(double bytesPerSecond)
{
    simTpxBoardGuard l(mutex());
    // Zero or a negative rate turns the pacing off, and availableBytes() then reports the whole
    // FIFO.
    m_sparseRate = bytesPerSecond > 0 ? bytesPerSecond : 0;
}

void SimTpxBoard::fireTrigger()
{
    simTpxBoardGuard l(mutex());
    // The first frame's shutter is timed from the trigger and not from ACQ_START. A trigger that
    // comes before the start, or a second one in the same series, has no effect.
    if (m_running && m_waitTrigger && !m_triggered) {
        m_triggered = true;
        m_frameStart = now();
    }
}

// ---- Accessors -----------------------------------------------------------------------------

unsigned SimTpxBoard::chipCount() const
{
    simTpxBoardGuard l(mutex());
    return m_chain.chips();
}

uint32_t SimTpxBoard::pins() const { return wireIn(0x01); }

std::vector<uint8_t> SimTpxBoard::dacRecord(unsigned chip) const
{
    simTpxBoardGuard l(mutex());
    return m_chain.dacRecord(chip);
}

std::vector<uint16_t> SimTpxBoard::matrix(unsigned chip) const
{
    simTpxBoardGuard l(mutex());
    return chip < m_chain.chips() ? m_chain.pixelWords(chip) : std::vector<uint16_t>();
}

unsigned SimTpxBoard::matrixWrites() const
{
    simTpxBoardGuard l(mutex());
    return m_chain.matrixWrites();
}

unsigned SimTpxBoard::refusedTransfers() const
{
    simTpxBoardGuard l(mutex());
    return m_refused;
}

int SimTpxBoard::biasDacCode() const
{
    simTpxBoardGuard l(mutex());
    return m_spi.biasDacCode();
}

uint16_t SimTpxBoard::adcRaw(unsigned channel) const
{
    simTpxBoardGuard l(mutex());
    return m_spi.adcRaw(channel);
}

void SimTpxBoard::setAdcRaw(unsigned channel, uint16_t raw)
{
    simTpxBoardGuard l(mutex());
    m_spi.setAdcRaw(channel, raw);
}

uint32_t SimTpxBoard::tpxClockReg() const
{
    simTpxBoardGuard l(mutex());
    return m_tpxClk;
}

unsigned SimTpxBoard::framesSent() const
{
    simTpxBoardGuard l(mutex());
    return m_framesSent;
}

unsigned SimTpxBoard::startCount() const
{
    simTpxBoardGuard l(mutex());
    return m_starts;
}

unsigned SimTpxBoard::stopCount() const
{
    simTpxBoardGuard l(mutex());
    return m_stops;
}

bool SimTpxBoard::seriesRunning() const
{
    simTpxBoardGuard l(mutex());
    return m_running;
}

void SimTpxBoard::setIbFlashBlock(const std::vector<uint8_t>& block)
{
    simTpxBoardGuard l(mutex());
    m_spi.setIbFlashBlock(block);
}

// ---- Board logic ---------------------------------------------------------------------------

bool SimTpxBoard::chipsAnswer() const
{
    // Both pins must be high at the same time. The result is worked out from the wires at each
    // call, so a change of power or reset takes effect at once.
    uint32_t p = wireIn(0x01);
    return (p & PIN_POWER) && (p & PIN_RESET) && m_chain.chips() > 0;
}

double SimTpxBoard::shutterSeconds() const
{
    // The exposure is a 48-bit tick count of which the high register gives only its low 16 bits:
    // low 0 and high 1 make 4294967296 ticks. The widening to 64 bits must come before the shift
    // by 32.
    uint64_t ticks = uint64_t(m_cntLo) | uint64_t(m_cntHi & 0xFFFF) << 32;
    return double(ticks) / CLOCK_HZ * m_scale;
}

void SimTpxBoard::nextCounts(std::vector<uint16_t>& out)
{
    // Queued frames go first, then the generator, then the counts from setCounts(). The last are
    // copied, not consumed: a sparse series repeats them in every frame, while a dense one sends
    // them once, because pushRecord() clears m_counts.
    if (!m_queued.empty()) {
        out = std::move(m_queued.front());
        m_queued.pop_front();
        return;
    }
    if (m_generator) {
        out.resize(65536);
        for (size_t i = 0; i < out.size(); i++)
            out[i] = m_genVary ? generatedCount(m_genValue, m_genFrame, i) : m_genValue;
        m_genFrame++;
        return;
    }
    out = m_counts;
}

// Sends m_counts as one record: 8 head bytes, 131072 bytes of counts with the low byte first, 8
// tail bytes. A count of 0x1234 in pixel 0 puts 0x34 at byte 8 and 0x12 at byte 9.
void SimTpxBoard::pushRecord()
{
    std::vector<uint8_t>& rec = m_record;
    rec.resize(RECORD_BYTES);
    const uint8_t head[8] = {0xA5, 0x5A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x5A};
    std::memcpy(rec.data(), head, 8);
    for (size_t i = 0; i < 65536; i++) {
        rec[8 + 2 * i] = static_cast<uint8_t>(m_counts[i]);
        rec[9 + 2 * i] = static_cast<uint8_t>(m_counts[i] >> 8);
    }
    const uint8_t tail[8] = {0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5};
    std::memcpy(rec.data() + 8 + 131072, tail, 8);
    pushOutput(rec);
    // Reading out empties the counters, so a second readout with no new counts gives a record of
    // zeros.
    std::fill(m_counts.begin(), m_counts.end(), 0);
}

void SimTpxBoard::pushSparse(const std::vector<uint16_t>& counts)
{
    std::vector<uint8_t> out;
    // The start marker carries the frame number, low byte first. It runs on from one series to the
    // next, since ACQ_START leaves m_framesSent alone.
    uint32_t n = m_framesSent;
    uint8_t start[8] = {0x55, 0x01, static_cast<uint8_t>(m_loose ? 0x07 : 0x02), uint8_t(n), uint8_t(n >> 8),
                        uint8_t(n >> 16), uint8_t(n >> 24), 0xAA};
    out.insert(out.end(), start, start + 8);
    for (size_t i = 0; i < counts.size(); i++) {
        if (!counts[i])
            continue;
        // Each pixel that is not zero takes four bytes, count then index, both low byte first:
        // count 5 in pixel 300 gives 05 00 2C 01. A frame without hits is just the two 8-byte
        // markers.
        uint8_t e[4] = {uint8_t(counts[i]), uint8_t(counts[i] >> 8), uint8_t(i), uint8_t(i >> 8)};
        out.insert(out.end(), e, e + 4);
    }
    const uint8_t end[8] = {0x55, 0xBB, 0, 0, 0, 0, 0, 0xAA};
    out.insert(out.end(), end, end + 8);
    out.insert(out.end(), m_junk, 0x11);
    // Frame number 0 still goes out, so the host sees a stream that begins normally and then falls
    // silent.
    if (m_gap && m_framesSent > 0)
        m_heldSparse.push_back(std::move(out)); // never released: a gap in the stream
    else
        pushOutput(out);
}

void SimTpxBoard::emitFrame()
{
    nextCounts(m_frameCounts);
    if (m_sparse) {
        pushSparse(m_frameCounts);
    } else {
        // Swapping spares a copy of 65536 counts; m_frameCounts is overwritten by the next
        // nextCounts().
        m_counts.swap(m_frameCounts);
        pushRecord();
    }
    // Counted after sending, because pushSparse() uses the old value as this frame's number,
    // starting at 0.
    m_framesSent++;
}

// m_sparse is left as it is, so data already in the FIFO keeps its pacing after the series ends.
// m_trgTimeout also stays, because advance() sets it just before calling this.
void SimTpxBoard::endSeries()
{
    m_running = false;
    m_framesLeft = 0;
    m_waitTrigger = false;
}

void SimTpxBoard::advance(double t)
{
    if (!m_running)
        return;
    if (m_waitTrigger && !m_triggered) {
        // Bit 31 switches the trigger time-out on and the low 30 bits give its ticks, counted from
        // ACQ_START. With bit 31 clear the series waits without limit.
        if (m_trgTmt & 0x80000000u) {
            double limit = double(m_trgTmt & 0x3FFFFFFFu) / CLOCK_HZ * m_scale;
            if (t - m_seriesStart >= limit) {
                m_trgTimeout = true;
                endSeries();
            }
        }
        return;
    }
    // The board's frames are made as the host looks at it. A host that looks
    // less often than the board makes frames (a sanitizer build on a loaded
    // machine) gets the board behind time rather than all frames due at once:
    // making them could take longer than they took to come due, and every
    // later look would find more of them.
    double shutter = shutterSeconds();
    unsigned made = 0;
    while (m_framesLeft > 0 && t >= m_frameStart + shutter && made < MAX_FRAMES_PER_LOOK) {
        emitFrame();
        // The start moves on by one shutter and not to the present time, so a late look loses
        // nothing. With a 0.1 s shutter and five frames left, a look at 0.35 s makes three frames
        // and the fourth stays due at 0.4 s.
        m_frameStart += shutter;
        m_framesLeft--;
        made++;
    }
    if (m_framesLeft == 0)
        endSeries();
}

size_t SimTpxBoard::availableBytes(double t) const
{
    size_t fifo = outputFifoBytes();
    if (!m_sparse || m_sparseRate <= 0)
        return fifo;
    // The allowance is what the rate has delivered since ACQ_START less what the host has taken:
    // at 1000 bytes/s, after 2 s with 1500 taken, 500 remain. A negative value must be caught
    // before the cast to size_t.
    double allowed = (t - m_sparseT0) * m_sparseRate - double(m_sparseTaken);
    if (allowed <= 0)
        return 0;
    return std::min(fifo, static_cast<size_t>(allowed));
}

// ---- Hooks ---------------------------------------------------------------------------------

int SimTpxBoard::onConfigureFPGA(const std::string&, const std::vector<uint8_t>&)
{
    // Registers, the running series and the SPI devices go back to their start state, while the
    // test knobs, queued counts and event counters are kept.
    m_serStg = m_parStg = m_parCounter = 0;
    m_acqStg = m_cntLo = m_cntHi = m_acqCnt = m_trgTmt = m_tpxClk = 0;
    endSeries();
    m_trgTimeout = false;
    m_heldSparse.clear();
    m_spi.reset();
    return 0;
}

int SimTpxBoard::onRegisterWrite(uint32_t address, uint32_t value)
{
    double t = now();
    // Frames already due are made before the new value is stored, so changing the shutter or the
    // mode does not alter exposures that ended earlier.
    advance(t);
    uint32_t perif = address >> 24, r = address & 0xFFFFFF;
    if (perif == PERIF_SPI) {
        m_spi.writeRegister(r, value);
    } else if (perif == PERIF_TPXSER) {
        if (r == 0)
            m_serStg = value;
    } else if (perif == PERIF_TPXPAR) {
        // Writing 0 to register 2 reads the matrix out only if the set-up is 1 or 3, the counter
        // is 0x7018, the chips answer and the data path is switched to this peripheral with bit 8
        // set. Otherwise the write is merely stored.
        if (r == 0)
            m_parStg = value;
        else if (r == 1)
            m_parCounter = value;
        else if (r == 2 && value == 0 && (m_parStg == 1 || m_parStg == 3) && m_parCounter == 0x7018 &&
                 chipsAnswer() && wireIn(WIRE_DATA_PERIF) == (PERIF_TPXPAR | 0x100)) {
            // a matrix readout ends any sparse stream: its record is not paced
            m_sparse = false;
            // This sends m_counts directly: the queue and the generator are not used, and
            // m_framesSent does not change.
            pushRecord();
        }
    } else if (perif == PERIF_ACQ) {
        switch (r) {
        case ACQ_START:
            m_starts++;
            m_trgTimeout = false;
            // With no answering chips or a frame count of 0 the start is counted but no series
            // begins. A start during a series replaces that series.
            if (chipsAnswer() && m_acqCnt > 0) {
                m_running = true;
                m_framesLeft = m_seriesFrames = m_acqCnt;
                m_sparse = m_parStg == 7;
                m_waitTrigger = ((m_acqStg >> 8) & 3) != 0;
                m_triggered = false;
                // The pacing clock and m_sparseTaken must restart together, or bytes taken in an
                // earlier series would be held against the new one.
                m_seriesStart = m_frameStart = m_sparseT0 = t;
                m_sparseTaken = 0;
            }
            break;
        case ACQ_STOP:
            m_stops++;
            if (m_running) {
                // A stop cuts the running exposure short and still delivers that one frame; the
                // rest of the series is dropped. A series still waiting for its trigger delivers
                // nothing.
                bool inProgress = m_framesLeft > 0 && (!m_waitTrigger || m_triggered);
                if (inProgress && !m_dropStopFrame)
                    emitFrame();
                endSeries();
            }
            break;
        case ACQ_STG: m_acqStg = value; break;
        case ACQ_CNTLO: m_cntLo = value; break;
        case ACQ_CNTHI: m_cntHi = value; break;
        case ACQ_ACQCNT: m_acqCnt = value; break;
        case ACQ_TRGTMT: m_trgTmt = value; break;
        case ACQ_TPXCLK: m_tpxClk = value; break;
        default: break;
        }
    }
    // The base class gets every write as well, including those handled above.
    return SimFpBoard::onRegisterWrite(address, value);
}

int SimTpxBoard::onRegisterRead(uint32_t address, uint32_t& value)
{
    double t = now();
    advance(t);
    if (address == simTpxBoardAddr(PERIF_ACQ, ACQ_STATE)) {
        // Unread dense data (12) takes precedence over a running series (2 waiting for the
        // trigger, 6 otherwise). Bit 30 is added to any state and stays until the next ACQ_START
        // or FPGA configuration.
        uint32_t state = 0;
        if (outputFifoBytes() > 0 && !m_sparse)
            state = 12;
        else if (m_running)
            state = m_waitTrigger && !m_triggered ? 2 : 6;
        else if (m_sparse && availableBytes(t) < outputFifoBytes())
            state = 6; // a paced stream is still on its way
        value = state | (m_trgTimeout ? 1u << 30 : 0u);
        return ok_NoError;
    }
    if (address == simTpxBoardAddr(PERIF_SPI, 0)) {
        value = m_spi.rx();
        return ok_NoError;
    }
    if (address == PIPEOUT_INFIFO) {
        // The level is given in whole 32-bit words, rounded down: 10 bytes read as 2.
        // m_infifoExtra raises only the reported level, not what can be read.
        uint64_t bytes = uint64_t(availableBytes(t)) + m_infifoExtra;
        value = static_cast<uint32_t>(std::min<uint64_t>(bytes / 4, 0xFFFFFFFFu));
        return ok_NoError;
    }
    return SimFpBoard::onRegisterRead(address, value);
}

int SimTpxBoard::onPipeIn(int endpoint, const uint8_t* data, size_t bytes)
{
    double t = now();
    advance(t);
    uint32_t sel = wireIn(WIRE_DATA_PERIF);
    if (endpoint != PIPE_IN)
        return SimFpBoard::onPipeIn(endpoint, data, bytes);
    if ((sel & 0xFF) == PERIF_SPI) {
        std::vector<uint8_t> out(bytes);
        // SPI clocks one byte out for each byte in. The devices see the bytes even when bit 8 of
        // the selector is clear; only the answer is then dropped.
        for (size_t i = 0; i < bytes; i++)
            out[i] = m_spi.transfer(data[i]);
        if (sel & 0x100)
            pushOutput(out);
        return ok_NoError;
    }
    if ((sel & 0xFF) != PERIF_TPXSER)
        return SimFpBoard::onPipeIn(endpoint, data, bytes);
    if (!chipsAnswer())
        return ok_NoError; // an unpowered or reset chain takes nothing and answers nothing
    uint32_t p = wireIn(0x01);
    // The enable input is active low. M0 alone selects the DAC pass and M1 alone the matrix write,
    // each with its own m_serStg value; in other combinations the bytes are accepted without
    // effect.
    bool m0 = p & PIN_M0, m1 = p & PIN_M1, enabled = !(p & PIN_ENABLE_IN);
    size_t n = m_chain.chips();
    if (m0 && !m1 && m_serStg == 1) {
        // A DAC pass of 33 bytes per chip must lead with 0xFF; another lead
        // byte shifts a wrong record into the chips: they keep theirs and the
        // board answers nothing. Other lengths are the chain probe.
        if (n > 0 && bytes == 33 * n && data[0] != 0xFF) {
            m_refused++;
            return ok_NoError;
        }
        std::vector<uint8_t> out = m_chain.dacPass(data, bytes, enabled);
        // One chip's 33 bytes, for instance, become 36.
        out.resize((out.size() + 3) / 4 * 4, 0); // the output FIFO holds whole 32-bit words
        if (sel & 0x100)
            pushOutput(out);
    } else if (!m0 && m1 && m_serStg == 0 && enabled) {
        if (matrixStreamFits(data, bytes, n))
            m_chain.writeMatrix(data, bytes);
        else
            m_refused++; // the chips keep their matrices
    }
    return ok_NoError;
}

// A matrix write is 114721 bytes per chip of the chain: 0xFF, one 114720-byte
// serial block per chip (its last 32 bytes zero), then zeros.
bool SimTpxBoard::matrixStreamFits(const uint8_t* data, size_t bytes, size_t chips)
{
    const size_t block = MATRIX_STREAM_BYTES - 1, rows = 256 * 448;
    // The length is compared before data[0] is read, so an empty transfer is refused without
    // touching the buffer.
    if (chips == 0 || bytes != chips * MATRIX_STREAM_BYTES || data[0] != 0xFF)
        return false;
    // For a single chip this checks bytes 114689 to 114720. The final check then has an empty
    // range; with two chips it covers one byte.
    for (size_t c = 0; c < chips; c++)
        if (!simZeroBytes(data, 1 + c * block + rows, 1 + (c + 1) * block))
            return false;
    return simZeroBytes(data, 1 + chips * block, bytes);
}

long SimTpxBoard::onPipeOut(int endpoint, uint8_t* data, size_t length)
{
    if (endpoint != PIPE_OUT)
        return SimFpBoard::onPipeOut(endpoint, data, length);
    if (m_stall)
        return ok_Timeout;
    double t = now();
    advance(t);
    // An expected size of 0 means no limit. Otherwise only the announced rest is given: with 100
    // words expected and 60 sent, a 1024-byte request gets at most 160 bytes of data and zeros
    // after them.
    uint64_t expected = uint64_t(expectedOutputWords()) * 4;
    uint32_t sentWords = 0;
    SimFpBoard::onRegisterRead(PIPEOUT_DATASIZE, sentWords);
    uint64_t sent = uint64_t(sentWords) * 4;
    uint64_t allowed = expected ? (expected > sent ? expected - sent : 0) : length;
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(length, allowed));
    if (!m_sparse) {
        // a running series: wait for its frames, up to the host's time-out
        double patience = timeout() > 0 ? timeout() / 1000.0 : 2.0;
        // A scale above 1 does not lengthen the wait, and a small one cannot push it below
        // MIN_SCALED_TIMEOUT.
        if (m_scaleTimeout)
            patience = std::max(std::min(patience, patience * m_scale), MIN_SCALED_TIMEOUT);
        double limit = t + patience;
        while (outputFifoBytes() < wanted && m_running) {
            double next = m_waitTrigger && !m_triggered ? t + 0.001 : m_frameStart + shutterSeconds();
            // If the next frame cannot come within the limit, the time-out is reported at once
            // without sleeping. While waiting for a trigger the loop looks again every
            // millisecond.
            if (next > limit)
                return ok_Timeout;
            double wait = next - now();
            if (wait > 0)
                simSleep(std::chrono::duration<double>(wait));
            t = now();
            advance(t);
            if (t > limit && outputFifoBytes() < wanted)
                return ok_Timeout;
        }
    }
    // a paced sparse stream gives out only what has arrived
    size_t n = popOutput(data, m_sparse ? std::min(wanted, availableBytes(t)) : wanted);
    if (m_sparse)
        m_sparseTaken += n;
    // The host always gets the full length, so a series that ended early shows as trailing zeros
    // and not as a short read. m_sparseTaken counts only the real bytes.
    std::memset(data + n, 0, length - n);
    return static_cast<long>(length);
}
