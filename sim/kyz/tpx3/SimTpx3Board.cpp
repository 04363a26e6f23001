/*
 * Simulates the FPGA of a readout board around models of the chip, the SPI bus and the data link.
 * Time is handled lazily: the hooks call advance(), which applies due triggers, test pulses and
 * shutter ends before the new access is served. Pipe-in bytes go to the selected peripheral, and
 * chip replies pass through chipOutput() into the output FIFO. In data-driven mode onPipeOut()
 * instead lets streamFill() compose replies, hits and filler words for the requested length.
 * Shutter, pin and chip changes must be followed by updateEmission(), which decides whether hits
 * accrue.
 */
#include "kyz/tpx3/SimTpx3Board.h"
#include "SimBiasSupply.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace {
using simTpx3BoardGuard = std::lock_guard<std::recursive_mutex>;

// As a closing time it is never reached, so such a shutter stays open until it is closed
// explicitly.
constexpr double NEVER = std::numeric_limits<double>::infinity();
constexpr uint32_t PIN_POWER = 1u << 0, PIN_RESET = 1u << 1, PIN_ENABLE_IN = 1u << 2;
constexpr double TP_PERIOD_UNIT = 1.625e-6;

uint32_t regOf(uint32_t perif, uint32_t reg) { return SimFpBoard::regAddr(perif, reg); }

uint16_t rawOf(double value, double fullScale) { return SimKyzSpiBus::rawOf(value, fullScale); }
} // namespace

// ---- Identity ---------------------------------------------------------------------------

std::string SimTpx3Board::defaultDeviceId(unsigned model)
{
    switch (model) {
    case 1: return "Quorlen KX7-06 WA sn: 0002";
    case 2: return "QuorDAQ2 KX7A WA sn: 0003";
    default: return "QuorDAQ KX7A WA sn: 0001";
    }
}

std::string SimTpx3Board::defaultSerial(unsigned model) { return "TPX3SIM" + std::to_string(model); }

const char* SimTpx3Board::firmwareImage(unsigned model) { return model == 0 ? "kyztpx3.rbf" : "kyztpx3pix.rbf"; }

// The defaults come from the model argument because the base is constructed before m_model.
SimTpx3Board::SimTpx3Board(unsigned model, std::string serial, std::string deviceID)
    : SimTpx3BoardBase(serial.empty() ? defaultSerial(model) : std::move(serial),
                       deviceID.empty() ? defaultDeviceId(model) : std::move(deviceID), firmwareImage(model),
                       DEFAULT_LINK_RATE),
      m_model(model)
{
    setProductName("Timepix3 readout board");
    setWireOut(WIRE_FIRMWARE, m_firmwareWord);
}

SimTpx3Board::~SimTpx3Board() = default;

// ---- Knobs -----------------------------------------------------------------------------

void SimTpx3Board::setFirmwareWord(uint32_t word)
{
    simTpx3BoardGuard l(mutex());
    m_firmwareWord = word;
    setWireOut(WIRE_FIRMWARE, word);
}

void SimTpx3Board::setChipPresent(bool present)
{
    simTpx3BoardGuard l(mutex());
    m_chipPresent = present;
    // An absent chip is switched off. When it returns, the last pin value is replayed, because
    // writePins() records pins during the absence without passing them on.
    if (!present)
        m_chip.setPowered(false, now());
    else
        writePins(m_pins, now());
    updateEmission(now());
}

void SimTpx3Board::setChipId(uint32_t id)
{
    simTpx3BoardGuard l(mutex());
    m_chip.setChipId(id);
}

void SimTpx3Board::setChipTemperature(double celsius)
{
    simTpx3BoardGuard l(mutex());
    m_chip.setTemperature(celsius);
}

unsigned SimTpx3Board::linkLocks() const
{
    simTpx3BoardGuard l(mutex());
    return m_link.locks();
}

unsigned SimTpx3Board::misalignedLocks() const
{
    simTpx3BoardGuard l(mutex());
    return m_link.misalignedLocks();
}

void SimTpx3Board::setAdcRaw(unsigned channel, uint16_t raw)
{
    simTpx3BoardGuard l(mutex());
    m_spi.setAdcRaw(channel, raw);
}

void SimTpx3Board::clearAdcRaw(unsigned channel)
{
    simTpx3BoardGuard l(mutex());
    m_spi.clearAdcRaw(channel);
}

uint16_t SimTpx3Board::adcRaw(unsigned channel) const
{
    simTpx3BoardGuard l(mutex());
    return m_spi.adcRaw(channel);
}

uint16_t SimTpx3Board::boardAdcRaw(unsigned channel) const
{
    switch (channel) {
    case 0:
    // Both channels read the chip's DAC output, and 0 without a chip.
    case 3: return m_chipPresent ? rawOf(m_chip.dacOutVoltage(), 5.0) : 0;
    // The 50 degree offset lets temperatures down to -50 map to non-negative values; 25 degrees is
    // passed as 75 of 500.
    case 1: return rawOf(m_boardTemperature + 50.0, 500.0);
    case 6: return rawOf(1.5, 5.0);      // VDD
    case 7: return rawOf(200.0, 1515.0); // IDDA, mA
    case 8: return rawOf(1.5, 5.0);      // VDDA
    case 9: return rawOf(300.0, 1515.0); // IDDD, mA
    case 10: return rawOf(1.8, 5.0);     // VDD1.8
    case 11: return rawOf(500.0, 15150.0);
    case 12: return rawOf(5.0, 10.0);    // +5 V
    case 14: // bias voltage sense: mid scale at 0 V, 1.3 V per 100 V
        // Derived from the DAC code last held by the SPI model, so the sensed voltage follows what
        // the host set.
        return simBiasSenseCodeMid(simBiasSupplyVolts(m_spi.biasDacCode(), 1.0));
    case 15: return 2048;                // bias current sense: mid scale, no current
    default: return 0;
    }
}

void SimTpx3Board::setBoardTemperature(double celsius)
{
    simTpx3BoardGuard l(mutex());
    m_boardTemperature = celsius;
}

void SimTpx3Board::setIbFlashBlock(const std::vector<uint8_t>& block)
{
    simTpx3BoardGuard l(mutex());
    m_spi.setIbFlashBlock(block);
}

std::vector<uint8_t> SimTpx3Board::ibFlash() const
{
    simTpx3BoardGuard l(mutex());
    return m_spi.ibFlash().contents();
}

std::vector<uint8_t> SimTpx3Board::configFlash() const
{
    simTpx3BoardGuard l(mutex());
    return m_spi.cfgFlash().contents();
}

void SimTpx3Board::setConfigFlash(size_t address, const std::vector<uint8_t>& data)
{
    simTpx3BoardGuard l(mutex());
    m_spi.cfgFlash().setContents(address, data);
}

void SimTpx3Board::setCounts(const std::vector<SimTpx3Counts>& counts)
{
    simTpx3BoardGuard l(mutex());
    m_chip.setCounts(counts);
}

void SimTpx3Board::setPixelCounts(unsigned x, unsigned y, SimTpx3Counts counts)
{
    simTpx3BoardGuard l(mutex());
    m_chip.setPixelCounts(x, y, counts);
}

void SimTpx3Board::queueCounts(const std::vector<SimTpx3Counts>& counts)
{
    simTpx3BoardGuard l(mutex());
    m_chip.queueCounts(counts);
}

void SimTpx3Board::loadHits(const std::vector<SimTpx3Hit>& hits)
{
    simTpx3BoardGuard l(mutex());
    m_chip.loadHits(hits);
    restartHits();
}

void SimTpx3Board::setGeneratedHits(uint64_t count)
{
    simTpx3BoardGuard l(mutex());
    m_chip.setGeneratedHits(count);
    restartHits();
}

void SimTpx3Board::restartHits()
{
    // A new source: nothing of it emitted yet; while the shutter is open its
    // emission starts now.
    m_hitsSent = 0;
    m_emission.restart(now());
    // A partly sent packet of the old source must not continue in the new stream.
    m_carry.clear();
    m_carryPos = 0;
}

void SimTpx3Board::setHitRate(double hitsPerSecond)
{
    simTpx3BoardGuard l(mutex());
    double t = now();
    // Called with the old rate, so it has to come before the assignment below.
    m_emission.rebase(t, m_chip.hitTotal(), m_hitRate);
    m_hitRate = std::max(0.0, hitsPerSecond);
}

uint64_t SimTpx3Board::hitsSent() const
{
    simTpx3BoardGuard l(mutex());
    return m_hitsSent;
}

uint64_t SimTpx3Board::fillerWordsSent() const
{
    simTpx3BoardGuard l(mutex());
    return m_fillerWords;
}

uint64_t SimTpx3Board::streamBytesSent() const
{
    simTpx3BoardGuard l(mutex());
    return m_streamBytes;
}

// The bit stays set until the host writes TPX3_OVRFLW, a sequential read-out starts or the logic
// is reset.
void SimTpx3Board::raiseOverflow()
{
    simTpx3BoardGuard l(mutex());
    m_overflow = true;
}

void SimTpx3Board::fireTrigger()
{
    simTpx3BoardGuard l(mutex());
    double t = now();
    // An automatic trigger that is already due opens the shutter here and clears m_armed, so this
    // trigger does not open a second one. A trigger on an unarmed board has no effect.
    advance(t);
    if (m_armed)
        openShutter(t, true);
}

// A negative delay turns the automatic trigger off; 0 opens the shutter as soon as it is armed.
void SimTpx3Board::setAutoTrigger(double delay)
{
    simTpx3BoardGuard l(mutex());
    m_autoTrigger = delay;
}

// Works once, on the first streaming read that begins with at least this many hits sent. A
// negative code is returned as the result of that read; any other value is the most bytes it
// delivers.
void SimTpx3Board::cutStreamAfterHits(uint64_t hits, long code)
{
    simTpx3BoardGuard l(mutex());
    m_cutArmed = true;
    m_cutAfterHits = hits;
    m_cutCode = code;
}

void SimTpx3Board::loseAfterStreamReads(unsigned reads)
{
    simTpx3BoardGuard l(mutex());
    m_readsBeforeLoss = static_cast<int>(reads);
    // Only streaming reads after a later shutter start are counted. With reads = 3, the third of
    // them triggers the loss.
    m_shuttersAtLossArm = m_shutters;
    if (reads == 0)
        loseBoard();
}

void SimTpx3Board::loseBoard()
{
    // Disarms the countdown so that later reads do not trigger the loss again.
    m_readsBeforeLoss = -1;
    for (Call c : {Call::WriteRegister, Call::ReadRegister, Call::SetWireIn, Call::UpdateWireIns, Call::UpdateWireOuts,
                   Call::PipeIn, Call::PipeOut})
        failCall(c, ok_Failed, 0);
}

// ---- Read-back ------------------------------------------------------------------------

SimTpx3Periphery SimTpx3Board::chipPeriphery() const
{
    simTpx3BoardGuard l(mutex());
    return m_chip.periphery();
}

std::vector<uint8_t> SimTpx3Board::pixelConfig() const
{
    simTpx3BoardGuard l(mutex());
    return m_chip.pixelConfigHostLayout();
}

std::vector<uint8_t> SimTpx3Board::pixelConfigWords() const
{
    simTpx3BoardGuard l(mutex());
    return m_chip.pixelConfig();
}

std::vector<SimTpx3Command> SimTpx3Board::chipCommands() const
{
    simTpx3BoardGuard l(mutex());
    return m_chip.commands();
}

std::vector<SimTpx3MatrixFrame> SimTpx3Board::matrixFrames() const
{
    simTpx3BoardGuard l(mutex());
    return {m_chip.matrixFrames().begin(), m_chip.matrixFrames().end()};
}

bool SimTpx3Board::chipPowered() const
{
    simTpx3BoardGuard l(mutex());
    return m_chip.powered();
}

uint32_t SimTpx3Board::pins() const
{
    simTpx3BoardGuard l(mutex());
    return m_pins;
}

uint32_t SimTpx3Board::channels() const
{
    simTpx3BoardGuard l(mutex());
    return m_chans;
}

uint32_t SimTpx3Board::dataPeripheral() const { return wireIn(WIRE_DATA_PERIF); }

int SimTpx3Board::biasDacCode() const
{
    simTpx3BoardGuard l(mutex());
    return m_spi.biasDacCode();
}

unsigned SimTpx3Board::biasDacWrites() const
{
    simTpx3BoardGuard l(mutex());
    return m_spi.biasDacWrites();
}

unsigned SimTpx3Board::adcConversions() const
{
    simTpx3BoardGuard l(mutex());
    return m_spi.adcConversions();
}

uint32_t SimTpx3Board::dummyDataSpeed() const { return reg(regOf(PERIF_PIPEOUT, 1)); }

bool SimTpx3Board::shutterOpen() const
{
    simTpx3BoardGuard l(mutex());
    // A shutter closes only when advance() runs. Without this call, one whose time has passed
    // would still be reported as open.
    const_cast<SimTpx3Board*>(this)->advance(now());
    return m_open;
}

unsigned SimTpx3Board::shutterCount() const
{
    simTpx3BoardGuard l(mutex());
    return m_shutters;
}

double SimTpx3Board::lastShutterLength() const
{
    simTpx3BoardGuard l(mutex());
    // The length is written on closing, so an expired shutter has to be closed first.
    const_cast<SimTpx3Board*>(this)->advance(now());
    return m_lastShutter;
}

uint64_t SimTpx3Board::shutterStartTicks() const
{
    simTpx3BoardGuard l(mutex());
    return m_chip.shutterStartTicks();
}

uint64_t SimTpx3Board::shutterEndTicks() const
{
    simTpx3BoardGuard l(mutex());
    const_cast<SimTpx3Board*>(this)->advance(now());
    return m_chip.shutterEndTicks();
}

// ---- FPGA logic ----------------------------------------------------------------------------

void SimTpx3Board::resetLogic()
{
    double t = now();
    // Closes the shutter while the chip still has power, so the chip sees the edge before
    // writePins(0) switches it off.
    if (m_open)
        closeShutter(t);
    writePins(0, t);
    writeChans(0);
    m_overflow = false;
    m_finished = false;
    m_finishedCode = 0;
    m_armed = false;
    m_cntLo = m_cntHi = 0;
    m_tpPending = false;
    m_spi.reset();
    m_carry.clear();
    m_carryPos = 0;
    clearOutput();
}

// Events take effect at their own times, not at t, and opening is tested before closing so that
// one call can do both. Armed at 10.0 with a delay of 0.5 and a length of 1 s, advance(12.0) opens
// at 10.5 and closes at 11.5, giving a length of 1.0.
void SimTpx3Board::advance(double t)
{
    if (m_armed && m_autoTrigger >= 0 && t >= m_armedAt + m_autoTrigger)
        openShutter(m_armedAt + m_autoTrigger, true);
    if (m_tpPending && t >= m_tpDoneAt) {
        m_tpPending = false;
        // The end is reported in the status only if its packet could leave through the chip path
        // and the links.
        if (m_chipPresent && m_chip.answers() && chipOutput({0x0F, 0, 0, 0, 0, 0, 0, 0}))
            finished(0x0F);
    }
    if (m_open && t >= m_closeAt)
        closeShutter(m_closeAt);
}

void SimTpx3Board::openShutter(double t, bool triggered)
{
    // Ends the running shutter first, so the chip gets a closing edge before the next opening one.
    if (m_open)
        closeShutter(t);
    m_armed = false;
    m_open = true;
    m_triggered = triggered;
    m_openAt = t;
    // 48-bit length: the low 16 bits of CNTHI above CNTLO. CNTHI = 1 with CNTLO = 0 is 4294967296
    // ticks.
    uint64_t ticks = uint64_t(m_cntHi & 0xFFFF) << 32 | m_cntLo;
    // A tick count of 0 means no time limit.
    m_closeAt = ticks ? t + static_cast<double>(ticks) / acqClockHz() : NEVER;
    m_shutters++;
    // The shutter is still counted and timed without a chip; only the chip's part is skipped.
    if (!m_chipPresent)
        return;
    m_chip.shutterEdge(true, t);
    updateEmission(t);
    const SimTpx3Periphery& p = m_chip.periphery();
    if (m_chip.answers() && p.testPulses()) {
        m_tpPending = true;
        // 100 pulses with period 2 take 100 x 2 x 1.625 us = 325 us; period 0 counts as 1.
        m_tpDoneAt = t + double(p.tpNumber) * std::max<unsigned>(p.tpPeriod, 1) * TP_PERIOD_UNIT;
    }
}

void SimTpx3Board::closeShutter(double t)
{
    // Must be cleared before updateEmission(), which reads it to stop the hits at time t.
    m_open = false;
    m_triggered = false;
    m_lastShutter = t - m_openAt;
    m_closedOut = 0;
    updateEmission(t);
    if (m_chipPresent)
        m_chip.shutterEdge(false, t);
}

// Hits accrue only while the shutter is open and a present, answering chip is in data-driven mode.
// Call this after a change to any of these conditions, with the time of the change.
void SimTpx3Board::updateEmission(double t)
{
    bool emit = m_open && m_chipPresent && m_chip.answers() && m_chip.periphery().dataDriven;
    m_emission.set(emit, t, m_chip.hitTotal(), m_hitRate);
}

void SimTpx3Board::writePins(uint32_t value, double t)
{
    // Stored even without a chip, for pins() and for the replay in setChipPresent().
    m_pins = value;
    if (!m_chipPresent)
        return;
    m_chip.setPowered(value & PIN_POWER, t);
    m_chip.setReset(value & PIN_RESET);
    updateEmission(t);
}

void SimTpx3Board::writeChans(uint32_t value)
{
    // Only the low eight bits count as links. The link model is told whether any was up before and
    // after, so the old value must be read before it is replaced.
    bool wasUp = (m_chans & 0xFF) != 0;
    m_chans = value;
    m_link.linksChanged(wasUp, (value & 0xFF) != 0);
}

bool SimTpx3Board::chipPathOpen() const
{
    uint32_t w = wireIn(WIRE_DATA_PERIF);
    // The low byte of the wire-in selects the peripheral and bit 8 enables its output; both are
    // needed.
    return (w & 0xFF) == PERIF_TPX3 && (w & 0x100);
}

bool SimTpx3Board::linksUp() const
{
    // At least one link must be enabled on both the board and the chip: 0x0F against 0xF0 shares
    // none and counts as down.
    return m_chipPresent && m_chip.answers() && (m_chans & m_chip.periphery().outputLinks() & 0xFF) != 0;
}

// An open shutter is not required, so hits still waiting can be read after it has closed.
bool SimTpx3Board::streaming() const { return m_chip.periphery().dataDriven && chipPathOpen() && linksUp(); }

// Returns false when the bytes are lost for want of a path or a link, so callers do not report
// them as finished.
bool SimTpx3Board::chipOutput(const std::vector<uint8_t>& bytes)
{
    if (!chipPathOpen() || !linksUp())
        return false;
    m_link.pass(bytes, [this](const uint8_t* data, size_t n) { pushOutput(data, n); });
    return true;
}

void SimTpx3Board::finished(int code)
{
    // Held until the host reads TPX3_STATUS; a later code overwrites an unread one.
    m_finished = true;
    m_finishedCode = static_cast<uint8_t>(code);
}

// ---- Hooks -------------------------------------------------------------------------------

int SimTpx3Board::onRegisterWrite(uint32_t address, uint32_t value)
{
    double t = now();
    // Applies what was due before this write, so that a shutter which has already expired is
    // closed at its own time and not at t.
    advance(t);
    uint32_t perif = address >> 24;
    uint32_t r = address & 0xFFFFFF;
    if (perif == PERIF_SPI) {
        m_spi.writeRegister(r, value);
    } else if (perif == PERIF_TPX3) {
        switch (r) {
        case TPX3_PINS: writePins(value, t); break;
        case TPX3_CHANS: writeChans(value); break;
        // Any written value clears the bit.
        case TPX3_OVRFLW: m_overflow = false; break;
        case TPX3_CLRFIFO:
            if (value) {
                clearOutput();
                m_link.fifoCleared();
            }
            break;
        default: break;
        }
    } else if (address == PIPEOUT_DATASIZE) {
        m_closedOut = 0;
    } else if (perif == PERIF_ACQ) {
        switch (r) {
        // Read only when a shutter opens, so a write during a shutter does not change its length.
        case ACQ_CNTLO: m_cntLo = value; break;
        case ACQ_CNTHI: m_cntHi = value; break;
        case ACQ_START:
            // Bit 0 arms the shutter to wait for a trigger; without it the shutter opens at once.
            if (value & 1) {
                if (m_open)
                    closeShutter(t);
                m_armed = true;
                m_armedAt = t;
                // Lets an automatic trigger with delay 0 open the shutter within this same write.
                advance(t);
            } else {
                openShutter(t, false);
            }
            break;
        case ACQ_STOP:
            // Also cancels a shutter that is still waiting for its trigger.
            m_armed = false;
            if (m_open)
                closeShutter(t);
            break;
        default: break;
        }
    }
    // The base class sees every write, including those acted on above.
    return SimFpBoard::onRegisterWrite(address, value);
}

int SimTpx3Board::onRegisterRead(uint32_t address, uint32_t& value)
{
    double t = now();
    advance(t);
    if (address == regOf(PERIF_TPX3, TPX3_STATUS)) {
        // Bit 0 is overflow, bit 1 finished and bits 8-15 the finish code: code 0x0F without
        // overflow reads as 0x0F02. Reading consumes the finish report but leaves the overflow
        // bit.
        value = (m_overflow ? 1u : 0u) | (m_finished ? 2u : 0u) | uint32_t(m_finished ? m_finishedCode : 0) << 8;
        m_finished = false;
        m_finishedCode = 0;
        return ok_NoError;
    }
    if (address == regOf(PERIF_ACQ, ACQ_STATUS)) {
        // Bit 0 covers both waiting and open; bit 1 is set only for an open shutter that was
        // started by a trigger.
        value = (m_armed || m_open ? 1u : 0u) | (m_open && m_triggered ? 2u : 0u);
        return ok_NoError;
    }
    if (address == regOf(PERIF_SPI, SPI_STG)) {
        value = m_spi.rx();
        return ok_NoError;
    }
    if (address == PIPEOUT_INFIFO && streaming()) {
        // Reported in 32-bit words, not bytes.
        value = static_cast<uint32_t>(pendingStreamBytes(t) / 4);
        return ok_NoError;
    }
    return SimFpBoard::onRegisterRead(address, value);
}

int SimTpx3Board::onPipeIn(int endpoint, const uint8_t* data, size_t bytes)
{
    double t = now();
    advance(t);
    uint32_t sel = wireIn(WIRE_DATA_PERIF);
    if (endpoint != PIPE_IN)
        return SimFpBoard::onPipeIn(endpoint, data, bytes);
    if ((sel & 0xFF) == PERIF_TPX3) {
        if (!m_chipPresent || !m_chip.answers() || !(m_pins & PIN_ENABLE_IN))
            return ok_NoError; // nobody listens
        std::vector<uint8_t> out;
        // A sequential read-out restarts the receive path: the overflow bit
        // clears, and set again when the test asked for an overflowing read-out.
        if (isReadoutCommand(data, bytes))
            m_overflow = takeOverflowReadout();
        const bool dataDrivenStart = isDataDrivenCommand(data, bytes);
        int code = m_chip.input(data, bytes, t, out);
        // A finish is reported only for a non-negative code whose reply actually reached the
        // output.
        if (!out.empty() && chipOutput(out) && code >= 0)
            finished(code);
        if (dataDrivenStart && code >= 0)
            restartHits(); // each data-driven read-out gets the whole hit source
        updateEmission(t); // data-driven read-out started or ended
        return ok_NoError;
    }
    if ((sel & 0xFF) == PERIF_SPI) {
        spiPipeIn(sel, data, bytes);
        return ok_NoError;
    }
    return SimFpBoard::onPipeIn(endpoint, data, bytes);
}

long SimTpx3Board::onPipeOut(int endpoint, uint8_t* data, size_t length)
{
    double t = now();
    advance(t);
    if (endpoint == PIPE_OUT && streaming()) {
        // The comparisons come before the decrement, so reads ahead of the next shutter do not use
        // up the count. The read that reaches zero is itself still served below.
        if (m_readsBeforeLoss > 0 && m_shutters > m_shuttersAtLossArm && --m_readsBeforeLoss == 0)
            loseBoard();
        // Tested before filling, so the read that passes the hit limit is delivered in full and
        // the next one is cut.
        if (m_cutArmed && m_hitsSent >= m_cutAfterHits) {
            m_cutArmed = false;
            if (m_cutCode < 0)
                return m_cutCode;
            size_t give = std::min(length, static_cast<size_t>(m_cutCode));
            streamFill(data, give, t);
            return static_cast<long>(give);
        }
        size_t give = streamAllowance(length, m_open);
        streamFill(data, give, t);
        // Whatever the allowance leaves over is zeroed, because the full length is reported as
        // read.
        std::memset(data + give, 0, length - give);
        m_link.pace(length);
        return static_cast<long>(length);
    }
    return pipeOutWithinExpected(endpoint, data, length);
}

// ---- Data-driven stream ----------------------------------------------------------------------

uint64_t SimTpx3Board::dueHits(double t) const { return m_emission.due(t, m_chip.hitTotal(), m_hitRate); }

uint64_t SimTpx3Board::pendingStreamBytes(double t) const
{
    uint64_t bytes = outputFifoBytes() + (m_carry.size() - m_carryPos);
    uint64_t hits = dueHits(t) - m_emission.cursor;
    // The hit count is limited before the multiplication, so a very large total cannot overflow
    // it.
    bytes += std::min<uint64_t>(hits, INFIFO_MAX / SimTpx3Chip::PACKET) * SimTpx3Chip::PACKET;
    return std::min<uint64_t>(bytes, INFIFO_MAX);
}

// Fills the whole length, in the order FIFO replies, rest of a split packet, due hits, filler. A
// packet or word that does not fit is parked in m_carry and continues in the next read, so the
// stream stays contiguous whatever lengths the host asks for.
size_t SimTpx3Board::streamFill(uint8_t* data, size_t length, double t)
{
    size_t n = popOutput(data, length); // replies waiting in the FIFO go first
    size_t streamStart = n;
    // Taken once, so hits that fall due while the loop runs wait for the next read.
    const uint64_t due = dueHits(t);
    while (n < length) {
        if (m_carryPos < m_carry.size()) {
            size_t k = std::min(length - n, m_carry.size() - m_carryPos);
            std::memcpy(data + n, m_carry.data() + m_carryPos, k);
            n += k;
            m_carryPos += k;
            // A split hit counts as sent only once its last byte has been delivered; filler is
            // counted when it is created.
            if (m_carryPos == m_carry.size() && m_carryIsHit)
                m_hitsSent++;
            continue;
        }
        if (m_emission.cursor < due) {
            // Packets that fit completely are written straight into the caller's buffer.
            uint64_t whole = std::min<uint64_t>(due - m_emission.cursor, (length - n) / SimTpx3Chip::PACKET);
            if (whole) {
                m_chip.hitPackets(m_emission.cursor, whole, data + n);
                n += static_cast<size_t>(whole) * SimTpx3Chip::PACKET;
                m_emission.cursor += whole;
                m_hitsSent += whole;
            } else {
                // Less than one packet of space is left. The cursor moves on now, and the loop
                // copies the first part from the carry on its next pass.
                m_carry.resize(SimTpx3Chip::PACKET);
                m_chip.hitPacket(m_emission.cursor++, m_carry.data());
                m_carryPos = 0;
                m_carryIsHit = true;
            }
            continue;
        }
        // nothing to send: filler words
        size_t words = (length - n) / 4;
        // The filler counter runs on across reads, including through the split word below.
        m_fillerCount = writeFillerWords(data + n, words, m_fillerCount);
        n += 4 * words;
        m_fillerWords += words;
        if (n < length) {
            // One to three bytes remain. With 3 left, three bytes of this word go out now and the
            // fourth opens the next read.
            m_carry = {0xFF, 0xFF, m_fillerCount++, 0xFF};
            m_carryPos = 0;
            m_carryIsHit = false;
            m_fillerWords++;
        }
    }
    // Replies taken from the FIFO are not counted as stream bytes.
    m_streamBytes += n - streamStart;
    return n;
}
