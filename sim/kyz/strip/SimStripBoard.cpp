/*
 * Simulates a seven-chip strip board behind the register, wire and pipe hooks of SimFpBoard. Time
 * moves only when the host calls: the register and pipe hooks first run advance(), which compares
 * the clock with the start of the acquisition and queues the frame or TDI rows that have come due.
 * A START write sets up the acquisition, loadCounts() turns a test set into counter codes, and
 * queueFrame() or pushTdiRow() serializes them into the output FIFO. Bytes piped to the chips go
 * one at a time through clockChip(), which acts on the pins last written.
 */
#include "kyz/strip/SimStripBoard.h"

#include "SimBytes.h"
#include "SimMpx2Stream.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
// ENIN is active low, so a set bit means the chips only pass bytes on. The start value 0x2D of
// m_pins has PWR and ENIN set: powered, but taking no commands.
const uint32_t PIN_PWR = 0x01, PIN_ENIN = 0x04, PIN_M0 = 0x08, PIN_M1 = 0x10;
// One row of 256 pixels at 14 bits is 448 bytes, and 256 rows make 114688. With the lead byte and
// 32 trailing bytes that gives CHIP_STREAM, 114721.
const size_t SIM_STRIP_BOARD_ROW_BYTES = 448;
const size_t ROW_HEADER = 8;
size_t round4(size_t x) { return (x + 3) & ~size_t(3); }
} // namespace

SimStripBoard::SimStripBoard(std::string serial, std::string deviceID)
    : SimFpBoard(std::move(serial), std::move(deviceID))
{
    setWireOut(WIRE_FIRMWARE, DEFAULT_FIRMWARE_WORD);
    setProductName("XEM7310");
    for (int c = 0; c < CHIPS; c++) {
        m_chips[size_t(c)].reg.fill(0);
        // Until a test set or a matrix write replaces them, the counters hold the code with all 14
        // bits set.
        m_chips[size_t(c)].counters.assign(CHIP_PIXELS, 0x3FFF);
        setChipId(c, c + 1, 3, 1234);
    }
    m_cpu.setLvdsFlagSource([this] { return lvdsFlags(); });
}

// The callback reads m_chips and m_lvdsLatched through this. m_cpu is declared before them and so
// is destroyed after them, which is why the callback is removed first.
SimStripBoard::~SimStripBoard() { m_cpu.setLvdsFlagSource(nullptr); }

double SimStripBoard::now() const { return simNow(); }

// The parameter reg hides the base method of the same name, so the call must be qualified.
uint32_t SimStripBoard::r(uint32_t perif, uint32_t reg) const { return SimFpBoard::reg(regAddr(perif, reg)); }

// ---- Knobs and state ----------------------------------------------------------------

void SimStripBoard::setTimeScale(double scale)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    // An exposure takes its length from the scale at START, while a TDI stream applies the current
    // scale at each advance(), so a change in mid-stream shifts the due time of its rows.
    m_scale = scale;
}

void SimStripBoard::setFrameCounts(const std::vector<std::vector<uint16_t>>& sets)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    m_sets = sets;
    // Short sets are padded with zeros and long ones cut to 458752 counts, because loadCounts()
    // slices seven full chips out of a set without checking its size.
    for (auto& s : m_sets)
        s.resize(CHIPS * CHIP_PIXELS, 0);
}

void SimStripBoard::setStopKeepsFrame(bool keep)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    m_stopKeeps = keep;
}

void SimStripBoard::setTdiRowPeriod(double seconds)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    m_rowPeriod = seconds;
}

void SimStripBoard::setTdiRowLimit(unsigned rows)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    m_rowLimit = rows;
}

void SimStripBoard::setEchoBroken(int channel, bool broken)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    // A channel outside 0-6 makes at() throw std::out_of_range; a negative one wraps to a huge
    // index and throws too.
    m_chips.at(size_t(channel)).echoBroken = broken;
}

void SimStripBoard::setChipId(int channel, int x, int y, int wafer)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    Chip& ch = m_chips.at(size_t(channel));
    // The fuse bytes are stored reversed. Before that step x = 1, y = 3, wafer = 1234 (0x4D2)
    // gives 0x31, 0xD2 and 0x0C. Only 11 bits of the wafer number fit, so 2047 is the highest.
    ch.reg[5] = SimMpx2Stream::reversed(uint8_t((y & 15) << 4 | (x & 15)));
    ch.reg[6] = SimMpx2Stream::reversed(uint8_t(wafer & 255));
    ch.reg[7] = SimMpx2Stream::reversed(uint8_t(((wafer >> 8) & 7) | 8));
}

void SimStripBoard::setBadDataIn(int channel, bool bad)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    m_chips.at(size_t(channel)).badDataIn = bad;
}

void SimStripBoard::setBadClockIn(int channel, bool bad)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    m_chips.at(size_t(channel)).badClockIn = bad;
}

void SimStripBoard::setBadOutput(int channel, bool badP, bool badN)
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    m_chips.at(size_t(channel)).badP = badP;
    m_chips.at(size_t(channel)).badN = badN;
}

std::string SimStripBoard::chipId(int channel) const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    const Chip& ch = m_chips.at(size_t(channel));
    uint8_t b5 = SimMpx2Stream::reversed(ch.reg[5]), b6 = SimMpx2Stream::reversed(ch.reg[6]),
            b7 = SimMpx2Stream::reversed(ch.reg[7]);
    // Undoes the packing of setChipId(): 0x31, 0xD2 and 0x0C give x = 1, y = 3 and wafer 4 * 256 +
    // 210 = 1234, printed as "A09-W1234".
    int x = b5 & 15, y = b5 >> 4, wafer = (b7 & 7) * 256 + b6;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02d-W%04d", char(64 + x), 12 - y, wafer);
    return text;
}

std::vector<uint16_t> SimStripBoard::counterCodes(int channel) const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    return m_chips.at(size_t(channel)).counters;
}

std::array<uint8_t, 32> SimStripBoard::dacRegister(int channel) const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    return m_chips.at(size_t(channel)).reg;
}

std::vector<uint8_t> SimStripBoard::lastDacStream(int channel) const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    return m_chips.at(size_t(channel)).lastDac;
}

unsigned SimStripBoard::refusedChipTransfers() const
{
    std::lock_guard<std::recursive_mutex> l(mutex());
    return m_refusedChipTransfers;
}

std::vector<uint8_t> SimStripBoard::lastMatrixStream(int channel) const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    return m_chips.at(size_t(channel)).lastMatrix;
}

uint32_t SimStripBoard::pins() const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    return m_pins;
}

bool SimStripBoard::testMode() const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    return m_testMode;
}

unsigned SimStripBoard::exposures() const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    return unsigned(m_exposure);
}

unsigned SimStripBoard::tdiRowsSent() const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    return m_rowsSent;
}

uint32_t SimStripBoard::tdiRowTicks(unsigned row) const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    // Must stay the same formula as in pushTdiRow(). The row % 5 term makes neighbouring rows
    // differ: with 1000 ticks programmed, row 7 carries 1002.
    return uint32_t(m_ticks) + row % 5;
}

std::vector<uint16_t> SimStripBoard::frameCounts(size_t exposure) const
{
    std::lock_guard<std::recursive_mutex> lk(mutex());
    if (m_sets.empty())
        return std::vector<uint16_t>();
    // Uses the same clamped index as loadCounts() but returns the plain counts, not the counter
    // codes the chips send.
    return m_sets[std::min(exposure, m_sets.size() - 1)];
}

// ---- Board behaviour -------------------------------------------------------------------

void SimStripBoard::loadCounts()
{
    // Without test sets the counters stay as they are, for example as the last matrix write left
    // them, but the exposure is still counted.
    if (!m_sets.empty()) {
        const std::vector<uint16_t>& set = m_sets[std::min(m_exposure, m_sets.size() - 1)];
        for (int c = 0; c < CHIPS; c++) {
            Chip& ch = m_chips[size_t(c)];
            // Chip c owns the slice from 65536 * c: chip 2 takes counts 131072 to 196607.
            // toStates() then converts them in place to counter codes.
            ch.counters.assign(set.begin() + long(c * CHIP_PIXELS), set.begin() + long((c + 1) * CHIP_PIXELS));
            SimMpx2Stream::toStates(ch.counters.data(), CHIP_PIXELS);
        }
    }
    m_exposure++;
}

void SimStripBoard::queueFrame(uint32_t ticks)
{
    std::vector<uint8_t> frame(FRAME_BYTES, 0);
    std::vector<uint8_t> stream(CHIP_STREAM);
    for (int c = 0; c < CHIPS; c++) {
        // Stream byte g of channel c lands at 8 * g + 1 + c, so byte 10 of channel 2 is frame byte
        // 83. The first byte of each group stays 0.
        SimMpx2Stream::writeSerialChain(m_chips[size_t(c)].counters.data(), 1, stream.data());
        for (size_t g = 0; g < CHIP_STREAM; g++)
            frame[8 * g + 1 + size_t(c)] = stream[g];
    }
    size_t t = CHIP_STREAM * 8;
    frame[t] = uint8_t(ticks >> 24);
    frame[t + 1] = uint8_t(ticks >> 16);
    frame[t + 2] = uint8_t(ticks >> 8);
    frame[t + 3] = uint8_t(ticks);
    // Kept so that a later TPX_READ can send the counters again with the same ticks.
    m_lastTicks = ticks;
    pushOutput(frame);
}

void SimStripBoard::pushTdiRow()
{
    unsigned row = m_rowsSent;
    size_t inFrame = row % 256;
    // The streams of all chips are built once per 256 rows and kept in m_tdiStreams; the following
    // 255 rows only cut their part out of them.
    if (inFrame == 0) {
        loadCounts();
        for (int c = 0; c < CHIPS; c++) {
            m_tdiStreams[size_t(c)].assign(CHIP_STREAM, 0);
            SimMpx2Stream::writeSerialChain(m_chips[size_t(c)].counters.data(), 1, m_tdiStreams[size_t(c)].data());
        }
    }
    std::vector<uint8_t>& out = m_tdiRow;
    out.assign(TDI_ROW_BYTES, 0);
    out[0] = 0xA5;
    out[1] = 0x5A;
    // The row number is little-endian, unlike the ticks at the end of the row, and wraps at 65536:
    // row 300 is sent as 0x2C 0x01.
    out[2] = uint8_t(row);
    out[3] = uint8_t(row >> 8);
    // The 1 in the source index skips the stream's lead byte: row 0 takes bytes 1 to 448, row 257
    // (inFrame 1) bytes 449 to 896.
    for (size_t j = 0; j < SIM_STRIP_BOARD_ROW_BYTES; j++)
        for (int c = 0; c < CHIPS; c++)
            out[ROW_HEADER + 8 * j + 1 + size_t(c)] = m_tdiStreams[size_t(c)][1 + SIM_STRIP_BOARD_ROW_BYTES * inFrame + j];
    uint32_t ticks = uint32_t(m_ticks) + row % 5;
    size_t t = ROW_HEADER + 8 * SIM_STRIP_BOARD_ROW_BYTES;
    out[t] = uint8_t(ticks >> 24);
    out[t + 1] = uint8_t(ticks >> 16);
    out[t + 2] = uint8_t(ticks >> 8);
    out[t + 3] = uint8_t(ticks);
    pushOutput(out);
    m_rowsSent++;
}

void SimStripBoard::advance(double t)
{
    // The end of an exposure is noticed at the first hook call after it, and the frame carries the
    // programmed ticks, not the later time of that call.
    if (m_acq == Acq::Exposing && t >= m_acqStart + m_acqLength) {
        m_acq = Acq::Idle;
        m_status = 0;
        queueFrame(uint32_t(m_ticks));
    } else if (m_acq == Acq::Tdi) {
        // With no row period set, the programmed ticks count: 1008000 ticks are 10 ms, or 0.1 ms
        // at scale 0.01.
        double period = (m_rowPeriod > 0 ? m_rowPeriod : double(m_ticks) / TICKS_PER_S) * m_scale;
        unsigned due = m_rowsTotal;
        if (period > 0) {
            // Row 0 is due at the start, hence the + 1: with a 10 ms period, 25 ms after the start
            // floor(2.5) + 1 = 3 rows are due. The comparison is made in double so that a huge n
            // is never cast to unsigned.
            double n = std::floor((t - m_acqStart) / period) + 1;
            if (n < double(m_rowsTotal))
                due = unsigned(std::max(0.0, n));
        }
        if (m_rowLimit && due > m_rowLimit)
            due = m_rowLimit;
        // rows due while the FIFO is full wait for the host to read
        while (m_rowsSent < due && outputFifoBytes() + TDI_ROW_BYTES <= TDI_FIFO_BYTES)
            pushTdiRow();
        // The stream is over when the last row is in the FIFO, even if the host has not read it
        // yet. While a row limit or a full FIFO holds rows back, the state stays Tdi.
        if (m_rowsSent >= m_rowsTotal) {
            m_acq = Acq::Idle;
            m_status = 0;
        }
    }
}

void SimStripBoard::writePins(uint32_t value)
{
    // The old level must be read before m_pins is overwritten. Only the change to active restarts
    // the byte count and drops a partial stream; writing the pins again with ENIN still active
    // does not.
    bool wasActive = !(m_pins & PIN_ENIN);
    bool active = !(value & PIN_ENIN);
    m_pins = value & 0x7F;
    if (active && !wasActive)
        for (Chip& ch : m_chips) {
            ch.count = 0;
            ch.stream.clear();
        }
}

// With enable-in active and a load mode set, the selected chips take one
// whole stream per transfer: 33 bytes of DACs, or a 114721-byte matrix whose
// serial block ends in 32 zero bytes, each led by 0xFF. A transfer of any
// other shape loads nothing and is not echoed.
bool SimStripBoard::chipTransferFits(const uint8_t* data, size_t bytes) const
{
    if (!(m_pins & PIN_PWR) || (m_pins & PIN_ENIN))
        return true; // the chips only pass the bytes through
    bool m0 = (m_pins & PIN_M0) != 0, m1 = (m_pins & PIN_M1) != 0;
    // The length is compared first, so data[0] is not read from an empty transfer.
    if (m0 && !m1)
        return bytes == DAC_STREAM && data[0] == 0xFF;
    if (!m0 && m1)
        return bytes == CHIP_STREAM && data[0] == 0xFF &&
               simZeroBytes(data, CHIP_STREAM - 32, CHIP_STREAM);
    return true;
}

// Takes one input byte and returns the byte the chip puts out in the same step. Transfers in a
// load mode must have passed chipTransferFits() first.
uint8_t SimStripBoard::clockChip(Chip& ch, uint8_t in)
{
    if (!(m_pins & PIN_PWR))
        return 0;
    if (m_pins & PIN_ENIN) {
        // enable-in inactive: the input passes through one byte late
        uint8_t out = ch.echoBroken ? 0 : ch.latch;
        // The latch gives the one-byte delay: inputs A, B, C return the old latch value, A, B.
        ch.latch = in;
        return out;
    }
    bool m0 = (m_pins & PIN_M0) != 0, m1 = (m_pins & PIN_M1) != 0;
    size_t i = ch.count++;
    if (m0 && !m1) {
        // SET DACS: the old register goes out while the new one comes in
        uint8_t out = i == 0 ? 0 : (i <= 32 ? ch.reg[i - 1] : 0);
        if (i <= 32) {
            ch.stream.push_back(in);
            if (i >= 1)
                ch.next[i - 1] = in;
        }
        // The new register is copied over only when complete, so a stream broken off early changes
        // nothing. The answer to byte 32 was taken above and is still the old reg[31].
        if (i == 32) {
            for (size_t k = 0; k < 32; k++)
                if (k < 5 || k > 7) // bytes 5-7 are the fuses
                    ch.reg[k] = ch.next[k];
            ch.lastDac = ch.stream;
            ch.stream.clear();
        }
        return out;
    }
    if (!m0 && m1) {
        // WRITE MATRIX: the serial stream becomes the counters
        ch.stream.push_back(in);
        // The lead byte is skipped when the counters are decoded. Resetting the count lets another
        // stream follow without toggling ENIN.
        if (ch.stream.size() == CHIP_STREAM) {
            SimMpx2Stream::readSerial(ch.stream.data() + 1, ch.counters.data());
            ch.lastMatrix.swap(ch.stream);
            ch.stream.clear();
            ch.count = 0;
        }
        return 0;
    }
    return 0;
}

uint32_t SimStripBoard::lvdsFlags() const
{
    uint32_t datain = r(PERIF_TEST, TEST_DATAIN), clkin = r(PERIF_TEST, TEST_CLKIN);
    uint32_t flags = m_lvdsLatched;
    for (int c = 0; c < CHIPS; c++) {
        const Chip& ch = m_chips[size_t(c)];
        if ((ch.badDataIn && (datain >> c & 1)) || (ch.badClockIn && !(clkin >> c & 1)))
            flags |= 1;
    }
    return flags;
}

void SimStripBoard::spiPipeIn(const uint8_t* data, size_t bytes)
{
    uint32_t stg = r(PERIF_SPI, 0);
    if (!(stg & (1u << 18)))
        return;
    uint32_t rx = r(PERIF_SPI, 3);
    // Both descriptor fields share one word: 0x0200000F means a reply of 16 bytes after 20 us.
    // Without the receive phase the length is 0.
    size_t receive = (stg & (1u << 19)) ? (rx & 0xFFFFFF) + 1 : 0;
    double delay = double(rx >> 24) * 1e-5;
    unsigned cs = (stg >> 24) & 0x1F;
    if (cs == 1) {
        pushOutput(m_cpu.exchange(data, bytes, receive, delay, now()));
    } else {
        // Other chip selects answer with zeros of the padded length, so the host still gets its
        // bytes: 5 sent and 16 to receive give 8 + 16 = 24.
        std::vector<uint8_t> zeros(round4(bytes) + round4(receive), 0);
        pushOutput(zeros);
    }
}

// ---- Hooks ------------------------------------------------------------------------------

int SimStripBoard::onConfigureFPGA(const std::string& path, const std::vector<uint8_t>& image)
{
    // Configuring ends a running acquisition without a frame and discards unread output. The
    // chips' registers and counters are not touched here.
    m_acq = Acq::Idle;
    m_status = 0;
    clearOutput();
    return SimFpBoard::onConfigureFPGA(path, image);
}

void SimStripBoard::onWireInUpdate(int endpoint, uint32_t value)
{
    if (endpoint == 1)
        m_testMode = (value >> 31) != 0;
    SimFpBoard::onWireInUpdate(endpoint, value);
}

int SimStripBoard::onRegisterWrite(uint32_t address, uint32_t value)
{
    double t = now();
    // Must come before the write takes effect: a STOP that arrives after the exposure time then
    // finds the full frame queued and the board idle, and does not cut the exposure short.
    advance(t);
    uint32_t perif = address >> 24, reg = address & 0xFFFFFF;
    // The value is stored first, because the code below reads its settings back through r().
    int rc = SimFpBoard::onRegisterWrite(address, value);
    if (perif == PERIF_TPX) {
        if (reg == TPX_PINS)
            writePins(value);
        else if (reg == TPX_READ)
            queueFrame(m_lastTicks);
    } else if (perif == PERIF_ACQ) {
        if (reg == ACQ_START) {
            // The tick count has 48 bits, CNTHI giving the upper 16. The frame's tick field holds
            // only the lower 32.
            m_ticks = uint64_t(r(PERIF_ACQ, ACQ_CNTLO)) | uint64_t(r(PERIF_ACQ, ACQ_CNTHI) & 0xFFFF) << 32;
            m_acqStart = t;
            m_status = 5;
            if (r(PERIF_TPX, TPX_RDCNT) == TDI_RDCNT) {
                m_acq = Acq::Tdi;
                m_rowsTotal = r(PERIF_ACQ, ACQ_ACQCNT);
                m_rowsSent = 0;
                // Sends the first row at once instead of waiting for the next host call.
                advance(t);
            } else {
                // The counts are loaded at the start, so a frame cut short by STOP holds the same
                // counts as a full one and differs only in its ticks.
                loadCounts();
                m_acq = Acq::Exposing;
                m_acqLength = double(m_ticks) / TICKS_PER_S * m_scale;
            }
        } else if (reg == ACQ_STOP) {
            if (m_acq == Acq::Exposing) {
                // Turns the real time back into board time: at scale 0.01 a stop after 5 ms counts
                // as 0.5 s, or 50400000 ticks, and never more than were programmed.
                double elapsed = m_scale > 0 ? (t - m_acqStart) / m_scale : 0.0;
                uint64_t ticks = std::min<uint64_t>(m_ticks, uint64_t(std::max(0.0, elapsed) * TICKS_PER_S));
                m_status = 0;
                if (m_stopKeeps) {
                    queueFrame(uint32_t(ticks));
                    m_status = 12;
                }
            } else {
                m_status = 0;
            }
            // Leaving the Tdi state is what drops the unsent rows; those already in the FIFO can
            // still be read.
            m_acq = Acq::Idle;
        }
    } else if (perif == PERIF_TEST && reg == TEST_DATA) {
        uint32_t datain = r(PERIF_TEST, TEST_DATAIN);
        // The latch starts afresh at each send. A bad P line shows only with its DATAIN bit clear
        // and a bad N line only with it set, so finding both takes two sends.
        m_lvdsLatched = 0;
        for (int c = 0; c < CHIPS; c++) {
            const Chip& ch = m_chips[size_t(c)];
            if (ch.badP && !(datain >> c & 1))
                m_lvdsLatched |= 2;
            if (ch.badN && (datain >> c & 1))
                m_lvdsLatched |= 4;
        }
    }
    return rc;
}

int SimStripBoard::onRegisterRead(uint32_t address, uint32_t& value)
{
    advance(now());
    if (address == regAddr(PERIF_ACQ, ACQ_STATUS)) {
        value = m_status;
        return ok_NoError;
    }
    if (address == regAddr(PERIF_ACQ, ACQ_START)) {
        // The pulses follow from the rows sent: 10 rows with DECCNT 4 read as 40. The value
        // outlasts the stream, until the next TDI start clears m_rowsSent.
        value = m_rowsSent * (r(PERIF_ACQ, ACQ_DECCNT) & 0xFFFF);
        return ok_NoError;
    }
    return SimFpBoard::onRegisterRead(address, value);
}

int SimStripBoard::onPipeIn(int endpoint, const uint8_t* data, size_t bytes)
{
    advance(now());
    uint32_t sel = wireIn(WIRE_DATA_PERIF) & 0xFF;
    if (endpoint != PIPE_IN)
        return SimFpBoard::onPipeIn(endpoint, data, bytes);
    if (sel == PERIF_TPX) {
        // A refused transfer still returns ok_NoError; the host can tell only from the missing
        // echo.
        if (!chipTransferFits(data, bytes)) {
            m_refusedChipTransfers++;
            return ok_NoError;
        }
        uint32_t chans = r(PERIF_TPX, TPX_CHANS);
        bool dout = (r(PERIF_TPX, TPX_DOUT) & 1) != 0;
        std::vector<uint8_t> out;
        if (dout)
            out.assign(bytes * 8, 0);
        for (size_t i = 0; i < bytes; i++)
            for (int c = 0; c < CHIPS; c++) {
                // An unselected chip is not clocked, so its latch, byte count and stream stay as
                // they were, and its output byte stays 0.
                if (!(chans >> c & 1))
                    continue;
                uint8_t o = clockChip(m_chips[size_t(c)], data[i]);
                if (dout)
                    out[8 * i + 1 + size_t(c)] = o;
            }
        if (dout)
            pushOutput(out);
        return ok_NoError;
    }
    if (sel == PERIF_SPI) {
        spiPipeIn(data, bytes);
        return ok_NoError;
    }
    return SimFpBoard::onPipeIn(endpoint, data, bytes);
}

long SimStripBoard::onPipeOut(int endpoint, uint8_t* data, size_t length)
{
    // Rows that have come due enter the FIFO before this read. Room freed by the read itself is
    // filled at the next hook call.
    advance(now());
    return SimFpBoard::onPipeOut(endpoint, data, length);
}
