/*
 * Simulates a Timepix2 readout board: register writes, register reads and pipe-in data from the
 * host are turned into actions on one chip model and on the SPI bus model. What those models
 * answer goes to the output queue only if the data-select wire points at the same peripheral with
 * bit 8 set. Shutters have no timer here: a start stores an end time, and a later register access
 * or shutterRunning() call notices that it has passed and lets the chip count. The pin word gates
 * the chip, which takes part only while present with pin bits 0 and 1 set. The knobs and most
 * accessors lock the board's recursive mutex.
 */
#include "kyz/tpx2/SimTpx2Board.h"
#include "SimBiasSupply.h"

#include <cmath>

namespace {
using simTpx2BoardGuard = std::lock_guard<std::recursive_mutex>;

std::string simTpx2BoardBaseName(const std::string& path)
{
    // Only '/' separates directories: "a/b.rbf" gives "b.rbf", and a path without one is returned
    // whole.
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}
} // namespace

std::string SimTpx2Board::defaultDeviceId(unsigned variant)
{
    return variant == 1 ? "QuorDAQ KB8 WA sn: 0043" : "QuorDAQ KQ2 WA sn: 0042";
}

std::string SimTpx2Board::defaultSerial(unsigned variant) { return "TPX2SIM" + std::to_string(variant); }

// An empty serial or device ID selects the variant's default. The sense function captures this and
// looks up the DAC code at each call, so it follows later bias writes.
SimTpx2Board::SimTpx2Board(unsigned variant, std::string serial, std::string deviceID)
    : SimFpBoard(serial.empty() ? defaultSerial(variant) : std::move(serial),
                 deviceID.empty() ? defaultDeviceId(variant) : std::move(deviceID)),
      m_variant(variant),
      // channel 14 senses the bias voltage: what the supply puts out for the DAC code
      // written, divided by 34; the other channels read 0
      m_spi([this](unsigned ch) { return ch == 14 ? simBiasSenseCode34(m_spi.biasDacCode(), 1.0) : uint16_t(0); })
{
    setProductName("Timepix2 readout board");
    m_chip.fuses = DEFAULT_CHIP_ID_WORD;
    setWireOut(WIRE_FIRMWARE, m_firmwareWord);
}

SimTpx2Board::~SimTpx2Board() = default;

// ---- Knobs -------------------------------------------------------------------------

void SimTpx2Board::setFirmwareWord(uint32_t word)
{
    simTpx2BoardGuard l(mutex());
    // Kept as well as put on the wire, because onWireOutUpdate() writes the stored word out again.
    m_firmwareWord = word;
    setWireOut(WIRE_FIRMWARE, word);
}

// An empty name lets any image configure the board.
void SimTpx2Board::setRequiredImage(const std::string& fileName)
{
    simTpx2BoardGuard l(mutex());
    m_requiredImage = fileName;
}

void SimTpx2Board::setChipPresent(bool present)
{
    simTpx2BoardGuard l(mutex());
    m_chipPresent = present;
}

void SimTpx2Board::setChipIdWord(uint32_t fuses)
{
    simTpx2BoardGuard l(mutex());
    m_chip.fuses = fuses;
}

void SimTpx2Board::setWrongFuseAddress(bool wrong)
{
    simTpx2BoardGuard l(mutex());
    m_chip.wrongFuseAddress = wrong;
}

void SimTpx2Board::setFailingBurn(bool failing)
{
    simTpx2BoardGuard l(mutex());
    m_chip.failBurn = failing;
}

void SimTpx2Board::setTimeScale(double scale)
{
    simTpx2BoardGuard l(mutex());
    // Negative scales and NaN become 0, which makes a shutter due at once. A shutter already timed
    // keeps its end, since the scale is applied when the end time is computed.
    m_timeScale = scale >= 0 ? scale : 0;
}

void SimTpx2Board::setShutterCounts(const std::array<uint16_t, 4>& counts)
{
    simTpx2BoardGuard l(mutex());
    for (unsigned c = 0; c < 4; c++)
        m_chip.shutterCounts[c].assign(SimTpx2Chip::PIXELS, counts[c]);
}

void SimTpx2Board::setShutterCounts(unsigned counter, const std::vector<uint16_t>& counts)
{
    simTpx2BoardGuard l(mutex());
    // A counter above 3 or a vector of the wrong size is ignored and leaves the old counts.
    if (counter < 4 && counts.size() == SimTpx2Chip::PIXELS)
        m_chip.shutterCounts[counter] = counts;
}

void SimTpx2Board::setCounters(unsigned counter, const std::vector<uint16_t>& counts)
{
    simTpx2BoardGuard l(mutex());
    if (counter < 4 && counts.size() == SimTpx2Chip::PIXELS)
        m_chip.counters[counter] = counts;
}

// Does nothing unless a shutter waits for its trigger. The exposure is timed from here, replacing
// the end time that startShutter() computed.
void SimTpx2Board::fireTrigger()
{
    simTpx2BoardGuard l(mutex());
    if (!m_waiting)
        return;
    m_waiting = false;
    m_endAt = now() + static_cast<double>(m_lastTicks) / TIMER_HZ * m_timeScale;
}

void SimTpx2Board::setAdcRaw(unsigned channel, uint16_t raw)
{
    simTpx2BoardGuard l(mutex());
    m_spi.setAdcRaw(channel, raw);
}

void SimTpx2Board::setIbFlashBlock(const std::vector<uint8_t>& block)
{
    simTpx2BoardGuard l(mutex());
    m_spi.setIbFlashBlock(block);
}

// ---- Accessors ------------------------------------------------------------------------

uint32_t SimTpx2Board::pins() const
{
    simTpx2BoardGuard l(mutex());
    return m_pins;
}

bool SimTpx2Board::chipPowered() const
{
    simTpx2BoardGuard l(mutex());
    return (m_pins & 1) != 0;
}

bool SimTpx2Board::chipAnswers() const
{
    simTpx2BoardGuard l(mutex());
    return m_chipPresent && (m_pins & 3) == 3;
}

bool SimTpx2Board::enout() const
{
    simTpx2BoardGuard l(mutex());
    return m_enout;
}

uint32_t SimTpx2Board::tpx2Reg(uint32_t r) const { return reg(regAddr(PERIF_TPX2, r)); }

bool SimTpx2Board::shutterRunning() const
{
    simTpx2BoardGuard l(mutex());
    // A shutter whose time has passed must be ended first, or it would still be reported as
    // running. This query can therefore make the chip count.
    const_cast<SimTpx2Board*>(this)->updateShutter();
    return m_running;
}

unsigned SimTpx2Board::shutterCount() const
{
    simTpx2BoardGuard l(mutex());
    return m_shutters;
}

unsigned SimTpx2Board::abortCount() const
{
    simTpx2BoardGuard l(mutex());
    return m_aborts;
}

unsigned SimTpx2Board::testPulseRuns() const
{
    simTpx2BoardGuard l(mutex());
    return m_testPulses;
}

uint64_t SimTpx2Board::lastShutterTicks() const
{
    simTpx2BoardGuard l(mutex());
    return m_lastTicks;
}

int SimTpx2Board::biasDacCode() const
{
    simTpx2BoardGuard l(mutex());
    return m_spi.biasDacCode();
}

unsigned SimTpx2Board::biasDacWrites() const
{
    simTpx2BoardGuard l(mutex());
    return m_spi.biasDacWrites();
}

std::vector<uint16_t> SimTpx2Board::counters(unsigned counter) const
{
    simTpx2BoardGuard l(mutex());
    return counter < 4 ? m_chip.counters[counter] : std::vector<uint16_t>();
}

// ---- FPGA logic -------------------------------------------------------------------------

void SimTpx2Board::resetLogic()
{
    // 0x0E leaves bit 0 (power) clear, so the chip stays silent until the host writes the pins.
    // The edge handling of writePins() is bypassed, hence the explicit endPacket() below.
    m_pins = 0x0E;
    m_enout = false;
    // Cleared without endShutter(), so a shutter cut off by a reset adds no counts.
    m_waiting = m_running = false;
    m_spi.reset();
    m_chip.endPacket();
    clearOutput();
}

int SimTpx2Board::onConfigureFPGA(const std::string& path, const std::vector<uint8_t>&)
{
    // A refused image returns before resetLogic(), so pins, shutter and queued output stay as they
    // were.
    if (!m_requiredImage.empty() && simTpx2BoardBaseName(path) != m_requiredImage)
        return ok_Failed;
    resetLogic();
    return 0;
}

int SimTpx2Board::onResetFPGA()
{
    resetLogic();
    return 0;
}

void SimTpx2Board::onWireOutUpdate() { setWireOut(WIRE_FIRMWARE, m_firmwareWord); }

bool SimTpx2Board::outputTo(uint32_t perif) const
{
    uint32_t sel = wireIn(WIRE_DATA_PERIF);
    return (sel & 0xFF) == perif && (sel & 0x100) != 0;
}

void SimTpx2Board::chipOutput(const std::vector<uint8_t>& bytes)
{
    // Bytes that fail these conditions are dropped, not held until the output is enabled.
    if (!bytes.empty() && m_enout && outputTo(PERIF_TPX2))
        pushOutput(bytes);
}

void SimTpx2Board::writePins(uint32_t value)
{
    // The old levels are taken before m_pins changes because the chip reacts to edges: 0x0B to
    // 0x09 resets it, 0x0B to 0x0F ends the packet, and rewriting the same value does neither.
    const bool wasOutOfReset = (m_pins & 2) != 0;
    const bool enWasLow = (m_pins & 4) == 0;
    m_pins = value & 0x0F;
    if (wasOutOfReset && !(m_pins & 2))
        m_chip.reset();
    if (enWasLow && (m_pins & 4))
        m_chip.endPacket();
}

void SimTpx2Board::updateShutter()
{
    // A shutter waiting for a trigger never expires here, whatever its end time.
    if (m_running && !m_waiting && now() >= m_endAt)
        endShutter();
}

void SimTpx2Board::startShutter()
{
    uint32_t lo = reg(regAddr(PERIF_TPX2, TPX2_TICKS_LO));
    uint32_t hi = reg(regAddr(PERIF_TPX2, TPX2_TICKS_HI)) & 0xFF;
    // The tick count has 40 bits: hi 1 and lo 0 give 4294967296. hi is widened first, as shifting
    // a 32-bit value by 32 is undefined.
    m_lastTicks = static_cast<uint64_t>(hi) << 32 | lo;
    // Bits 8-15 of START form the trigger byte, and either of its two low bits makes the shutter
    // wait: 0x10100 waits, 0x10000 runs at once.
    uint32_t trigger = reg(regAddr(PERIF_TPX2, TPX2_START)) >> 8 & 0xFF;
    m_shutters++;
    m_running = true;
    m_waiting = (trigger & 3) != 0;
    m_endAt = now() + static_cast<double>(m_lastTicks) / TIMER_HZ * m_timeScale;
}

void SimTpx2Board::endShutter()
{
    // Read before the flags are cleared. A shutter aborted while still waiting counts nothing,
    // while one aborted under way counts just as a completed one does.
    bool counted = !m_waiting;
    m_running = m_waiting = false;
    if (counted && m_chipPresent && (m_pins & 3) == 3)
        m_chip.countShutter();
}

int SimTpx2Board::onRegisterWrite(uint32_t address, uint32_t value)
{
    const uint32_t perif = address >> 24, r = address & 0xFFFFFF;
    if (perif == PERIF_SPI) {
        m_spi.writeRegister(r, value);
        return SimFpBoard::onRegisterWrite(address, value);
    }
    if (perif != PERIF_TPX2)
        return SimFpBoard::onRegisterWrite(address, value);
    // The base class goes first because startShutter() reads the START value back through reg().
    int rc = SimFpBoard::onRegisterWrite(address, value);
    const bool answers = m_chipPresent && (m_pins & 3) == 3;
    switch (r) {
    case TPX2_PINS:
        writePins(value);
        break;
    case TPX2_ENOUT:
        m_enout = (value & 1) != 0;
        break;
    case TPX2_READDATA:
        if (answers)
            chipOutput(m_chip.readData(static_cast<uint8_t>(value >> 24)));
        break;
    case TPX2_START:
        // Ends a shutter whose time is up; otherwise m_running would still be set and this START
        // would be ignored.
        updateShutter();
        if ((value & 0x10000) && !m_running)
            startShutter();
        break;
    case TPX2_ABORT:
        // A shutter that has already run out is completed here and does not add to the abort
        // count.
        updateShutter();
        if (m_running) {
            m_aborts++;
            endShutter();
        }
        break;
    case TPX2_COUNTERS:
        // Bit 8 requests the readout and bits 0-3 choose the counters, lowest first: 0x105 sends
        // counter 0, then counter 2, as one output.
        if ((value & 0x100) && answers) {
            std::vector<uint8_t> out;
            for (unsigned c = 0; c < 4; c++)
                if (value >> c & 1)
                    m_chip.appendCounter(c, out);
            chipOutput(out);
        }
        break;
    case TPX2_TESTPULSES:
        if (value == 0xF0 || value == 0xF1)
            m_testPulses++;
        break;
    default:
        break;
    }
    return rc;
}

int SimTpx2Board::onRegisterRead(uint32_t address, uint32_t& value)
{
    const uint32_t perif = address >> 24, r = address & 0xFFFFFF;
    if (perif == PERIF_SPI && r == SimKyzSpiBus::REG_STG) {
        value = m_spi.rx();
        return ok_NoError;
    }
    if (perif == PERIF_TPX2 && r == TPX2_PINS) {
        // Polling this register is what lets a finished shutter end. The value read is the busy
        // flag in bit 3, not the pin word written.
        updateShutter();
        value = m_running ? 0x8u : 0u;
        return ok_NoError;
    }
    return SimFpBoard::onRegisterRead(address, value);
}

int SimTpx2Board::onPipeIn(int endpoint, const uint8_t* data, size_t bytes)
{
    const uint32_t sel = wireIn(WIRE_DATA_PERIF);
    if (endpoint == PIPE_IN && (sel & 0xFF) == PERIF_TPX2) {
        // the chip takes packets while enable-in is low
        if ((m_pins & 4) || !m_chipPresent || (m_pins & 3) != 3)
            return ok_NoError;
        std::vector<uint8_t> answer;
        m_chip.receive(data, bytes, answer);
        chipOutput(answer);
        return ok_NoError;
    }
    if (endpoint == PIPE_IN && (sel & 0xFF) == PERIF_SPI) {
        // Each byte sent yields one received byte. The transfers run even when bit 8 is clear,
        // since they also drive the bus devices; only the answer is then discarded.
        std::vector<uint8_t> out(bytes);
        for (size_t i = 0; i < bytes; i++)
            out[i] = m_spi.transfer(data[i]);
        if (sel & 0x100)
            pushOutput(out);
        return ok_NoError;
    }
    return SimFpBoard::onPipeIn(endpoint, data, bytes);
}
