#include "kyz/mpx3/SimMpx3Board.h"

#include "codecs/Mpx3Stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

uint32_t addr(uint32_t perif, uint32_t reg) { return SimFpBoard::regAddr(perif, reg); }

std::string baseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Field widths of the operation-mode register, in register order.
const unsigned OMR_WIDTHS[SimMpx3Board::OMR_FIELDS] = {3, 1, 1, 2, 1, 1, 2, 3, 1, 3, 1,
                                                       1, 1, 1, 1, 5, 7, 2, 5, 5, 1};
// DAC widths: Threshold0-7 9 bits, the next 17 8 bits, the last two 9 bits.
unsigned dacWidth(unsigned dac) { return dac < 8 || dac >= 25 ? 9 : 8; }

const size_t HALF_BYTES = 128 * 12 * 32;
const size_t ROW_BYTES = 12 * 32;

uint8_t reversed(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

// The counter shift registers: codes of the counts and back (0xFFFF: a
// state that no count reaches).
struct CounterTables {
    uint16_t c2s6[64], s2c6[64], c2s12[4096], s2c12[4096];
    CounterTables()
    {
        std::fill(std::begin(s2c6), std::end(s2c6), 0xFFFF);
        std::fill(std::begin(s2c12), std::end(s2c12), 0xFFFF);
        generate6BitMpx3RxTable(c2s6, s2c6);
        generate12BitMpx3RxTable(c2s12, s2c12);
    }
};
const CounterTables& tables()
{
    static const CounterTables t;
    return t;
}

// Planes of a counter at a depth code (24 bits: 12 per counter).
unsigned planesOf(unsigned depth) { return depth == 0 ? 1 : depth == 1 ? 6 : 12; }

uint16_t encode(unsigned depth, unsigned count)
{
    const CounterTables& t = tables();
    switch (planesOf(depth)) {
    case 1: return static_cast<uint16_t>(std::min(count, 1u));
    case 6: return t.c2s6[std::min(count, 63u)];
    default: return t.c2s12[std::min(count, 4095u)];
    }
}

unsigned decode(unsigned depth, uint16_t code)
{
    const CounterTables& t = tables();
    uint16_t c;
    switch (planesOf(depth)) {
    case 1: return code & 1u;
    case 6: c = t.s2c6[code & 63u]; break;
    default: c = t.s2c12[code & 0xFFFu]; break;
    }
    return c == 0xFFFF ? 0u : c;
}
} // namespace

SimMpx3Board::SimMpx3Board(std::string serial, std::string deviceID)
    : SimFpBoard(std::move(serial), std::move(deviceID)), m_spi([this](unsigned ch) { return boardAdcRaw(ch); })
{
    setProductName("Medipix3 readout board");
    setWireOut(WIRE_FIRMWARE, DEFAULT_FIRMWARE_WORD);
    setWireOut(WIRE_STATUS, 0);
    m_omr[OMR_MODE] = 7;
    m_omr[OMR_DEPTH] = 2;
    for (unsigned c = 0; c < 2; c++) {
        m_counter[c].assign(PIXELS, encode(2, 0));
        m_exposure[c].assign(PIXELS, 0);
    }
}

SimMpx3Board::~SimMpx3Board() = default;

double SimMpx3Board::now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- Knobs ---------------------------------------------------------------------------

void SimMpx3Board::setRequiredImage(const std::string& fileName)
{
    Guard l(mutex());
    m_requiredImage = fileName;
}

void SimMpx3Board::setChipPresent(bool present)
{
    Guard l(mutex());
    m_chipPresent = present;
}

void SimMpx3Board::setFuses(std::array<uint8_t, 4> fuses)
{
    Guard l(mutex());
    m_fuses = fuses;
}

void SimMpx3Board::setTimeScale(double scale)
{
    Guard l(mutex());
    m_timeScale = scale > 0 ? scale : 1.0;
}

void SimMpx3Board::failStatusReads(int times)
{
    Guard l(mutex());
    m_failStatus = times;
}

void SimMpx3Board::setStuckStatus(uint32_t bits)
{
    Guard l(mutex());
    m_stuck = bits;
}

void SimMpx3Board::setExposureCounts(unsigned counter, const std::vector<uint16_t>& counts)
{
    Guard l(mutex());
    std::vector<uint16_t>& e = m_exposure[counter & 1];
    std::fill(e.begin(), e.end(), 0);
    std::copy_n(counts.begin(), std::min(counts.size(), e.size()), e.begin());
}

void SimMpx3Board::setAdcRaw(unsigned channel, uint16_t raw)
{
    Guard l(mutex());
    m_spi.setAdcRaw(channel, raw);
}

void SimMpx3Board::setIbFlashBlock(const std::vector<uint8_t>& block)
{
    Guard l(mutex());
    m_spi.ibFlash().erase();
    if (!block.empty())
        m_spi.ibFlash().setContents(0, block);
}

// ---- Read-back -------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> SimMpx3Board::chipFrames() const
{
    Guard l(mutex());
    return m_frames;
}

void SimMpx3Board::clearChipFrames()
{
    Guard l(mutex());
    m_frames.clear();
}

std::array<unsigned, SimMpx3Board::OMR_FIELDS> SimMpx3Board::omrFields() const
{
    Guard l(mutex());
    return m_omr;
}

std::array<uint16_t, 27> SimMpx3Board::dacs() const
{
    Guard l(mutex());
    return m_dacs;
}

std::array<uint8_t, 32> SimMpx3Board::ctpr() const
{
    Guard l(mutex());
    return m_ctpr;
}

std::vector<uint16_t> SimMpx3Board::counterCodes(unsigned counter) const
{
    Guard l(mutex());
    return m_counter[counter & 1];
}

void SimMpx3Board::setCounterCodes(unsigned counter, const std::vector<uint16_t>& codes)
{
    Guard l(mutex());
    std::vector<uint16_t>& c = m_counter[counter & 1];
    std::copy_n(codes.begin(), std::min(codes.size(), c.size()), c.begin());
}

uint32_t SimMpx3Board::pins() const
{
    Guard l(mutex());
    return m_pins;
}

uint32_t SimMpx3Board::enout() const
{
    Guard l(mutex());
    return m_enout;
}

uint64_t SimMpx3Board::timerTicks() const
{
    Guard l(mutex());
    return uint64_t(m_tmrHigh & 0xFF) << 32 | m_tmrLow;
}

uint32_t SimMpx3Board::lastTpWord() const
{
    Guard l(mutex());
    return m_tpWord;
}

unsigned SimMpx3Board::shutterCount() const
{
    Guard l(mutex());
    return m_shutters;
}

unsigned SimMpx3Board::readouts() const
{
    Guard l(mutex());
    return m_readouts;
}

int SimMpx3Board::biasDacCode() const
{
    Guard l(mutex());
    return m_spi.biasDacCode();
}

unsigned SimMpx3Board::adcConversions() const
{
    Guard l(mutex());
    return m_spi.adcConversions();
}

// ---- Board logic ------------------------------------------------------------------------

uint16_t SimMpx3Board::boardAdcRaw(unsigned channel) const
{
    switch (channel) {
    case 3: // the chip's DAC sense output: a level per selected DAC
        return chipAnswers() ? SimKyzSpiBus::rawOf(0.2 + 0.05 * m_omr[OMR_SENSE_DAC], 5.0) : 0;
    case 14:
    case 15: return 2048; // bias sense inputs at mid scale
    default: return 0;
    }
}

void SimMpx3Board::resetLogic()
{
    m_pins = 0;
    m_enout = 0;
    m_shutter = false;
    m_tpEnd = 0;
    m_spi.reset();
    clearOutput();
}

int SimMpx3Board::onConfigureFPGA(const std::string& path, const std::vector<uint8_t>&)
{
    if (!m_requiredImage.empty() && baseName(path) != m_requiredImage)
        return ok_Failed;
    resetLogic();
    return 0;
}

int SimMpx3Board::onResetFPGA()
{
    resetLogic();
    return 0;
}

bool SimMpx3Board::chipAnswers() const { return m_chipPresent && (m_pins & PIN_PWR) && (m_pins & PIN_RST); }

bool SimMpx3Board::outputPath() const
{
    uint32_t sel = wireIn(WIRE_DATA_PERIF);
    return (sel & 0xFF) == PERIF_MPX3 && (sel & 0x100) && m_enout;
}

void SimMpx3Board::advance(double t)
{
    if (m_shutter && t >= m_shutterEnd) {
        m_shutter = false;
        expose();
    }
}

void SimMpx3Board::expose()
{
    if (!chipAnswers())
        return;
    unsigned depth = m_omr[OMR_DEPTH];
    for (unsigned c = 0; c < 2; c++)
        for (size_t i = 0; i < PIXELS; i++)
            if (m_exposure[c][i])
                m_counter[c][i] = encode(depth, decode(depth, m_counter[c][i]) + m_exposure[c][i]);
}

int SimMpx3Board::onRegisterWrite(uint32_t address, uint32_t value)
{
    double t = now();
    advance(t);
    uint32_t perif = address >> 24, r = address & 0xFFFFFF;
    if (perif == PERIF_SPI) {
        m_spi.writeRegister(r, value);
    } else if (perif == PERIF_MPX3) {
        switch (r) {
        case MPX3_PINS: m_pins = value & 0x7F; break;
        case MPX3_ENOUT: m_enout = value & 1; break;
        case MPX3_READDATA:
            if ((value & 0xA0000000u) == 0xA0000000u)
                readout(((value & 0x1FFFFFFFu) + 2) / 8);
            break;
        case MPX3_TMRLOW: m_tmrLow = value; break;
        case MPX3_TMRHIGH: m_tmrHigh = value & 0xFF; break;
        case MPX3_SHTROPEN: {
            if (m_shutter)
                expose();
            uint64_t ticks = uint64_t(m_tmrHigh) << 32 | m_tmrLow;
            m_shutter = true;
            m_shutterEnd = t + static_cast<double>(ticks) / TICKS_PER_SECOND * m_timeScale;
            m_shutters++;
            advance(t);
            break;
        }
        case MPX3_SHTRCLOSE:
            if (m_shutter) {
                m_shutter = false;
                expose();
            }
            break;
        case MPX3_TP:
            m_tpWord = value;
            m_tpEnd = t + static_cast<double>(value >> 16) * (value & 0xFFFF) / TICKS_PER_SECOND * m_timeScale;
            break;
        default: break;
        }
    }
    return SimFpBoard::onRegisterWrite(address, value);
}

int SimMpx3Board::onRegisterRead(uint32_t address, uint32_t& value)
{
    double t = now();
    advance(t);
    if (address == addr(PERIF_MPX3, MPX3_PINS)) {
        if (m_failStatus != 0) {
            if (m_failStatus > 0)
                m_failStatus--;
            return ok_Failed;
        }
        value = (m_shutter ? 1u : 0u) | (t < m_tpEnd ? 2u : 0u) | m_stuck;
        return ok_NoError;
    }
    if (address == addr(PERIF_SPI, SimKyzSpiBus::REG_STG)) {
        value = m_spi.rx();
        return ok_NoError;
    }
    return SimFpBoard::onRegisterRead(address, value);
}

int SimMpx3Board::onPipeIn(int endpoint, const uint8_t* data, size_t bytes)
{
    advance(now());
    uint32_t sel = wireIn(WIRE_DATA_PERIF);
    if (endpoint != PIPE_IN)
        return SimFpBoard::onPipeIn(endpoint, data, bytes);
    if ((sel & 0xFF) == PERIF_MPX3) {
        if (chipAnswers() && !(m_pins & PIN_ENIN))
            chipInput(data, bytes);
        return ok_NoError;
    }
    if ((sel & 0xFF) == PERIF_SPI) {
        std::vector<uint8_t> out(bytes);
        for (size_t i = 0; i < bytes; i++)
            out[i] = m_spi.transfer(data[i]);
        if (sel & 0x100)
            pushOutput(out);
        return ok_NoError;
    }
    return ok_NoError; // no other peripheral takes data
}

void SimMpx3Board::chipInput(const uint8_t* data, size_t bytes)
{
    m_frames.emplace_back(data, data + bytes);
    if (bytes >= 9 && data[0] == 0x00 && data[1] == 0x30) {
        // register image from data[1]: 0x30, 0x00, then the field bits
        size_t bit = 0;
        for (unsigned f = 0; f < OMR_FIELDS; f++) {
            unsigned v = 0;
            for (unsigned b = 0; b < OMR_WIDTHS[f]; b++, bit++)
                if (data[3 + bit / 8] & (0x80u >> (bit % 8)))
                    v |= 1u << b;
            m_omr[f] = v;
        }
        m_matrixSends = 0;
        return;
    }
    switch (m_omr[OMR_MODE]) {
    case 1: // DACs from DAC 26 down
        if (bytes >= 31 && data[0] == 0xA0) {
            size_t bit = 16;
            for (int d = 26; d >= 0; d--) {
                unsigned v = 0;
                for (unsigned b = 0; b < dacWidth(static_cast<unsigned>(d)); b++, bit++)
                    v = v << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
                m_dacs[static_cast<size_t>(d)] = static_cast<uint16_t>(v);
            }
        }
        break;
    case 5:
        if (bytes >= 35 && data[1] == 0xA0)
            std::memcpy(m_ctpr.data(), data + 3, 32);
        break;
    case 2:
    case 6:
        if (bytes >= 3 + HALF_BYTES && data[1] == 0xA0) {
            std::vector<uint16_t>& counter = m_counter[m_omr[OMR_MODE] == 6 ? 1 : 0];
            unsigned firstRow = (m_matrixSends++ % 2) * 128;
            const uint8_t* p = data + 3;
            for (unsigned r = 0; r < 128; r++)
                for (unsigned c = 0; c < 256; c++) {
                    uint16_t code = 0;
                    for (unsigned plane = 0; plane < 12; plane++) {
                        uint8_t byte = p[r * ROW_BYTES + (11 - plane) * 32 + c / 8];
                        if (byte & (0x80u >> (c % 8)))
                            code |= static_cast<uint16_t>(1u << plane);
                    }
                    counter[(firstRow + r) * 256 + (255 - c)] = code;
                }
        }
        break;
    case 7: // e-fuses: the transfer is answered byte for byte
        if (outputPath()) {
            std::vector<uint8_t> reply(bytes, 0);
            for (size_t i = 0; i < 4 && 24 + i < bytes; i++)
                reply[24 + i] = reversed(m_fuses[i]);
            pushOutput(reply);
        }
        break;
    default: break;
    }
}

void SimMpx3Board::readout(size_t size)
{
    unsigned mode = m_omr[OMR_MODE];
    if (!chipAnswers() || !outputPath() || (mode != 0 && mode != 4) || size == 0)
        return;
    m_readouts++;
    std::vector<uint8_t> out(size, 0);
    unsigned depth = m_omr[OMR_DEPTH];
    unsigned planes = planesOf(depth);
    unsigned rows = m_omr[OMR_ROW_BLOCK_ON] ? 1u << m_omr[OMR_ROW_BLOCK] : 256u;
    unsigned shift = m_omr[OMR_COLUMN_SHIFT];
    unsigned cols = 256u >> shift;
    unsigned cb = m_omr[OMR_COLUMN_BLOCK];
    unsigned offset = 0;
    if (m_omr[OMR_COLUMN_BLOCK_ON]) {
        if (shift == 1)
            offset = (cb & 4) ? 0 : 128;
        else if (shift == 2)
            offset = ~(cb * 32) & 192u;
        else if (shift == 3)
            offset = 224 - cb * 32;
    }
    std::vector<uint16_t>& counter = m_counter[mode == 4 ? 1 : 0];
    size_t pos = 4 * 8; // bit position in out
    for (unsigned r = 0; r < rows; r++)
        for (int plane = static_cast<int>(planes) - 1; plane >= 0; plane--)
            for (unsigned c = 0; c < cols; c++, pos++) {
                if (pos / 8 >= size)
                    break;
                unsigned col = 255 - offset - c;
                if (counter[r * 256 + col] >> plane & 1u)
                    out[pos / 8] |= static_cast<uint8_t>(0x80u >> (pos % 8));
            }
    std::fill(counter.begin(), counter.end(), encode(depth, 0));
    pushOutput(out);
}
