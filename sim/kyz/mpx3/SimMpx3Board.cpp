/*
 * Simulates the board's FPGA logic between the host's register and pipe accesses and the chip and
 * SPI bus models. Register writes set pins, timers and the shutter, pipe-in bytes go to the chip
 * or the SPI bus as wire-in 0 selects, and replies are queued with pushOutput(). No thread drives
 * time: each register or pipe-in hook first calls advance(), which ends a shutter whose time has
 * run out. The mode field of the last accepted operation-mode register decides how later chip
 * transfers are checked and used, so that register must be sent first.
 */
#include "kyz/mpx3/SimMpx3Board.h"
#include "SimBiasSupply.h"

#include "SimBytes.h"

#include <algorithm>
#include <cstring>

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

// The peripheral and register are combined by the base class; onRegisterWrite() takes them apart
// again as bits 24-31 and 0-23.
uint32_t addr(uint32_t perif, uint32_t reg) { return SimFpBoard::regAddr(perif, reg); }

std::string baseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// The callback reads m_chip, which is declared after m_spi and so constructed later; it must not
// be called during construction.
SimMpx3Board::SimMpx3Board(std::string serial, std::string deviceID)
    : SimFpBoard(std::move(serial), std::move(deviceID)), m_spi([this](unsigned ch) { return boardAdcRaw(ch); })
{
    setProductName("Medipix3 readout board");
    setWireOut(WIRE_FIRMWARE, DEFAULT_FIRMWARE_WORD);
    setWireOut(WIRE_STATUS, 0);
}

SimMpx3Board::~SimMpx3Board() = default;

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
    m_chip.fuses() = fuses;
}

void SimMpx3Board::setTimeScale(double scale)
{
    Guard l(mutex());
    // Zero, negative and NaN scales fall back to 1.0. A new scale does not move the end of a
    // shutter or test pulse already started, since those are stored as absolute times.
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
    m_chip.setExposureCounts(counter, counts);
}

void SimMpx3Board::setAdcRaw(unsigned channel, uint16_t raw)
{
    Guard l(mutex());
    m_spi.setAdcRaw(channel, raw);
}

void SimMpx3Board::setIbFlashBlock(const std::vector<uint8_t>& block)
{
    Guard l(mutex());
    m_spi.setIbFlashBlock(block);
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
    return m_chip.omr();
}

std::array<uint16_t, 27> SimMpx3Board::dacs() const
{
    Guard l(mutex());
    return m_chip.dacs();
}

std::array<uint8_t, 32> SimMpx3Board::ctpr() const
{
    Guard l(mutex());
    return m_chip.ctpr();
}

std::vector<uint16_t> SimMpx3Board::counterCodes(unsigned counter) const
{
    // Reading does not advance time: an exposure whose shutter time has run out shows here only
    // after a register access or pipe-in has called advance().
    Guard l(mutex());
    return m_chip.counter(counter);
}

void SimMpx3Board::setCounterCodes(unsigned counter, const std::vector<uint16_t>& codes)
{
    Guard l(mutex());
    m_chip.setCounterCodes(counter, codes);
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
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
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

unsigned SimMpx3Board::refusedTransfers() const
{
    Guard l(mutex());
    return m_refused;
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
    // Channel 3 follows the sense field of the operation-mode register: a field of 10 gives 0.2 +
    // 0.05 x 10 = 0.7 on a full scale of 5.0.
    switch (channel) {
    case 3: // the chip's DAC sense output: a level per selected DAC
        return chipAnswers() ? SimKyzSpiBus::rawOf(0.2 + 0.05 * m_chip.omr()[OMR_SENSE_DAC], 5.0) : 0;
    case 14: return simBiasSenseCode34(m_spi.biasDacCode(), 1.0); // bias voltage sense
    case 15: return 2048; // bias current sense: mid scale, no current
    default: return 0;
    }
}

// Clearing the pins also removes power, so the chip stays silent until the host sets power and
// reset again. An open shutter is dropped without an exposure. The timer registers, the chip's own
// registers and the counts are kept.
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
    // Only the file name is compared, not its directory or the image bytes; a mismatch fails
    // before anything is reset.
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

// The reset pin is active low, so both bits must be 1.
bool SimMpx3Board::chipAnswers() const { return m_chipPresent && (m_pins & PIN_PWR) && (m_pins & PIN_RST); }

bool SimMpx3Board::outputPath() const
{
    uint32_t sel = wireIn(WIRE_DATA_PERIF);
    // Three conditions must hold together: peripheral 4 selected, its output bit 8 set, and ENOUT
    // written as 1.
    return (sel & 0xFF) == PERIF_MPX3 && (sel & 0x100) && m_enout;
}

void SimMpx3Board::advance(double t)
{
    // The shutter closes even when the chip is silent, but then no counts are added.
    if (m_shutter && t >= m_shutterEnd) {
        m_shutter = false;
        if (chipAnswers())
            m_chip.expose();
    }
}

int SimMpx3Board::onRegisterWrite(uint32_t address, uint32_t value)
{
    double t = now();
    // Time is brought up to date before the write takes effect, so an exposure that has already
    // run out is still added when this write cuts the chip's power.
    advance(t);
    uint32_t perif = address >> 24, r = address & 0xFFFFFF;
    if (perif == PERIF_SPI) {
        m_spi.writeRegister(r, value);
    } else if (perif == PERIF_MPX3) {
        switch (r) {
        case MPX3_PINS: m_pins = value & 0x7F; break;
        case MPX3_ENOUT: m_enout = value & 1; break;
        case MPX3_READDATA:
            // Undoes the host's size x 8 - 2: a size of 98308 bytes arrives as 0xA00C001E, and
            // (0xC001E + 2) / 8 gives 98308 again. Without both marker bits, 31 and 29, the write
            // starts no read-out.
            if ((value & 0xA0000000u) == 0xA0000000u)
                readout(((value & 0x1FFFFFFFu) + 2) / 8);
            break;
        case MPX3_TMRLOW: m_tmrLow = value; break;
        case MPX3_TMRHIGH: m_tmrHigh = value & 0xFF; break;
        case MPX3_SHTROPEN: {
            // Opening an already open shutter ends the running exposure first, so its counts are
            // not lost.
            if (m_shutter && chipAnswers())
                m_chip.expose();
            uint64_t ticks = uint64_t(m_tmrHigh) << 32 | m_tmrLow;
            m_shutter = true;
            // The 40-bit tick count becomes seconds: 100810000 ticks are 1 s, then multiplied by
            // the time scale.
            m_shutterEnd = t + static_cast<double>(ticks) / TICKS_PER_SECOND * m_timeScale;
            m_shutters++;
            // With a timer of 0 the end is already reached, so this closes the shutter and exposes
            // at once.
            advance(t);
            break;
        }
        case MPX3_SHTRCLOSE:
            if (m_shutter) {
                m_shutter = false;
                // Closing early adds the same exposure as a full run; the time the shutter was
                // open plays no part.
                if (chipAnswers())
                    m_chip.expose();
            }
            break;
        case MPX3_TP:
            m_tpWord = value;
            // 0x03E82710 means 1000 x 10000 = 10000000 ticks, about 0.099 s at scale 1.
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
        // A positive count falls by one per failed read; a negative one is never changed, so the
        // failures go on until the knob is set again.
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
        // Data for a silent chip, or with EnableIn at 1, is dropped yet reported as success, and
        // it is neither recorded nor counted as refused.
        if (chipAnswers() && !(m_pins & PIN_ENIN))
            chipInput(data, bytes);
        return ok_NoError;
    }
    if ((sel & 0xFF) == PERIF_SPI) {
        std::vector<uint8_t> out(bytes);
        for (size_t i = 0; i < bytes; i++)
            out[i] = m_spi.transfer(data[i]);
        // The bytes are clocked through the device either way; bit 8 only decides whether the host
        // gets the answers.
        if (sel & 0x100)
            pushOutput(out);
        return ok_NoError;
    }
    return ok_NoError; // no other peripheral takes data
}

// The chip takes a transfer only when it has exactly the length of the
// command the mode asks for, with its lead bytes and zero fill; a transfer of
// any other shape shifts nothing into its registers, so the chip ignores it
// (no register changes, no answer) and the board counts it as refused.
bool SimMpx3Board::chipTakes(const uint8_t* data, size_t bytes) const
{
    // Tested before the mode, so a new operation-mode register is accepted in every mode. The
    // length is compared first, which keeps the byte accesses inside the transfer.
    if (bytes == OMR_SEND) // 0x00, 0x30 0x00, six field bytes, three zeros
        return data[0] == 0x00 && data[1] == 0x30 && data[2] == 0x00 && simZeroBytes(data, 9, OMR_SEND);
    switch (m_chip.omr()[OMR_MODE]) {
    case 1: // 0xA0 0x00, 226 DAC bits from byte 2, zeros up to 36 bytes
        // 226 bits fill bytes 2 to 29 (224 bits) and the top two bits of byte 30, so its low six
        // bits must be 0.
        return bytes == DAC_SEND && data[0] == 0xA0 && data[1] == 0x00 && (data[30] & 0x3F) == 0 &&
               simZeroBytes(data, 31, DAC_SEND);
    case 5: // 0x00 0xA0 0x00, 32 register bytes, zeros up to 52 bytes
        return bytes == CTPR_SEND && data[0] == 0x00 && data[1] == 0xA0 && data[2] == 0x00 &&
               simZeroBytes(data, 35, CTPR_SEND);
    case 2:
    case 6: // 0x00 0xA0 0x00, 128 rows, zeros up to 49212 bytes
        return bytes == MATRIX_SEND && data[0] == 0x00 && data[1] == 0xA0 && data[2] == 0x00 &&
               simZeroBytes(data, 3 + SimMpx3Chip::HALF_BYTES, MATRIX_SEND);
    case 7: // 0xA0 and 39 zeros
        return bytes == FUSE_SEND && data[0] == 0xA0 && simZeroBytes(data, 1, FUSE_SEND);
    default: return false; // the read modes take no input
    }
}

void SimMpx3Board::chipInput(const uint8_t* data, size_t bytes)
{
    // Recorded before the check, so refused transfers appear in chipFrames() too.
    m_frames.emplace_back(data, data + bytes);
    if (!chipTakes(data, bytes)) {
        m_refused++;
        return;
    }
    if (bytes == OMR_SEND) {
        // register image from data[1]: 0x30, 0x00, then the field bits
        m_chip.loadOmr(data + 3);
        // Restarts the half count, so the first matrix transfer after a mode register goes to rows
        // 0-127.
        m_matrixSends = 0;
        return;
    }
    switch (m_chip.omr()[OMR_MODE]) {
    case 1: m_chip.loadDacs(data + 2); break; // DACs from DAC 26 down
    case 5: std::memcpy(m_chip.ctpr().data(), data + 3, 32); break;
    case 2:
    case 6:
        // Accepted transfers alternate between first row 0 and 128; a third one starts again at 0.
        // A refused transfer does not move the count.
        m_chip.loadCounterRows(m_chip.omr()[OMR_MODE] == 6 ? 1 : 0, (m_matrixSends++ % 2) * 128, data + 3);
        break;
    case 7: // e-fuses: the transfer is answered byte for byte
        // Without an open output path the reply is lost, not kept for later.
        if (outputPath()) {
            std::vector<uint8_t> reply(bytes, 0);
            // The first default fuse, 0x35 (00110101), goes out in byte 24 as 0xAC (10101100).
            for (size_t i = 0; i < 4; i++)
                reply[24 + i] = SimMpx3Chip::reversed(m_chip.fuses()[i]);
            pushOutput(reply);
        }
        break;
    default: break;
    }
}

void SimMpx3Board::readout(size_t size)
{
    unsigned mode = m_chip.omr()[OMR_MODE];
    // A request that fails one of these tests queues nothing and is not counted.
    if (!chipAnswers() || !outputPath() || (mode != 0 && mode != 4) || size == 0)
        return;
    m_readouts++;
    std::vector<uint8_t> out(size, 0);
    // The first four bytes stay zero and the chip fills the rest. For a size of 4 or less, the
    // minimum keeps the pointer within the buffer and the chip gets a length of 0.
    m_chip.readout(out.data() + std::min<size_t>(4, size), size > 4 ? size - 4 : 0);
    pushOutput(out);
}
