/*
 * Simulates a four-chip readout board as the host sees it, through register and pipe hooks. There
 * is no timer: each hook first calls advance(), which carries out a test-pulse end or shutter
 * close that has fallen due, and then acts on the state. Commands piped in go to the chips
 * selected by m_mux, and their replies pass through m_link to the output FIFO. Data-driven hits
 * are not queued; streamFill() makes them during the read, as far as m_emission says they are due.
 * The knobs and read-backs take the board's mutex themselves.
 */
#include "kyz/tpx3/SimTpx3QuadBoard.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace {
using simTpx3QuadBoardGuard = std::lock_guard<std::recursive_mutex>;

// Infinity as a close time keeps the test in advance() false, so a shutter without a count needs
// no flag of its own.
constexpr double QUAD_NEVER = std::numeric_limits<double>::infinity();
constexpr uint32_t QUAD_PIN_POWER = 1u << 0, QUAD_PIN_RESET = 1u << 1, QUAD_PIN_ENABLE_IN = 1u << 2;
constexpr double QUAD_TP_PERIOD_UNIT = 1.625e-6;
constexpr uint32_t BRIDGE = 0xBB;
constexpr size_t SIM_TPX3_QUAD_BOARD_PACKET = SimTpx3Chip::PACKET;

uint32_t quadRegOf(uint32_t perif, uint32_t reg) { return SimFpBoard::regAddr(perif, reg); }

// Pixel packets (sequential read-out, pixel configuration, hits) name their chip in byte 6.
void stampChip(std::vector<uint8_t>& bytes, unsigned chip)
{
    // Only whole packets are visited; a shorter tail stays as it is. The chip number takes the top
    // two bits of byte 6 and the low six are kept, so chip 2 turns 0x15 into 0x95.
    for (size_t i = 0; i + SIM_TPX3_QUAD_BOARD_PACKET <= bytes.size(); i += SIM_TPX3_QUAD_BOARD_PACKET) {
        uint8_t kind = bytes[i] >> 4;
        if (kind == 0xA || kind == 0x9 || kind == 0xB)
            bytes[i + 6] = static_cast<uint8_t>((bytes[i + 6] & 0x3F) | chip << 6);
    }
}
} // namespace

// Bit p of the mask stands for chip p, so 0x5 fits chips 0 and 2. Absent chips get an id as well,
// which lets setChipsPresent() add them later.
SimTpx3QuadBoard::SimTpx3QuadBoard(unsigned presentMask, std::string serial, std::string deviceID)
    : SimTpx3BoardBase(std::move(serial), std::move(deviceID), firmwareImage(), DEFAULT_LINK_RATE),
      m_present(presentMask & 0xF)
{
    setProductName("Four-chip Timepix3 readout board");
    setWireOut(WIRE_FIRMWARE, DEFAULT_FIRMWARE_WORD);
    for (unsigned p = 0; p < CHIPS; p++)
        m_chips[p].setChipId(SimTpx3Chip::DEFAULT_CHIP_ID + p);
}

SimTpx3QuadBoard::~SimTpx3QuadBoard() = default;

// ---- Knobs -----------------------------------------------------------------------------

void SimTpx3QuadBoard::setChipsPresent(unsigned mask)
{
    simTpx3QuadBoardGuard l(mutex());
    m_present = mask & 0xF;
    // Applying the current pins again cuts the power of a chip just removed, gives a new one the
    // present power and reset state, and updates the emission.
    writePins(m_pins, now());
}

unsigned SimTpx3QuadBoard::chipsPresent() const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_present;
}

void SimTpx3QuadBoard::setChipId(unsigned chip, uint32_t id)
{
    simTpx3QuadBoardGuard l(mutex());
    m_chips.at(chip).setChipId(id);
}

void SimTpx3QuadBoard::setChipTemperature(unsigned chip, double celsius)
{
    simTpx3QuadBoardGuard l(mutex());
    m_temps.at(chip) = celsius;
}

void SimTpx3QuadBoard::setOverTemperature(unsigned chip, bool over)
{
    simTpx3QuadBoardGuard l(mutex());
    if (over)
        m_overTemp |= 1u << chip;
    else
        m_overTemp &= ~(1u << chip);
}

void SimTpx3QuadBoard::setI2cFailure(bool fail)
{
    simTpx3QuadBoardGuard l(mutex());
    // Only reads of the I2C peripheral fail; writes are still recorded in m_i2cWrites.
    m_i2cFail = fail;
}

void SimTpx3QuadBoard::setLinksNeverSync(unsigned chipMask)
{
    simTpx3QuadBoardGuard l(mutex());
    // A chip in this mask counts as link down in chipLinkUp() and as unsynced in syncWord(),
    // whatever channels are enabled.
    m_neverSync = chipMask & 0xF;
}

void SimTpx3QuadBoard::setAcqClock(double hz)
{
    simTpx3QuadBoardGuard l(mutex());
    // The clock divides the tick count in openShutter(), so zero or a negative value falls back to
    // 40 MHz. A shutter already open keeps the close time worked out when it opened.
    m_acqClock = hz > 0 ? hz : 4e7;
}

void SimTpx3QuadBoard::setCounts(unsigned chip, const std::vector<SimTpx3Counts>& counts)
{
    simTpx3QuadBoardGuard l(mutex());
    m_chips.at(chip).setCounts(counts);
}

void SimTpx3QuadBoard::setPixelCounts(unsigned chip, unsigned x, unsigned y, SimTpx3Counts counts)
{
    simTpx3QuadBoardGuard l(mutex());
    m_chips.at(chip).setPixelCounts(x, y, counts);
}

void SimTpx3QuadBoard::loadHits(unsigned chip, const std::vector<SimTpx3Hit>& hits)
{
    simTpx3QuadBoardGuard l(mutex());
    // at() rejects a bad chip number by throwing, before the unchecked indexing below is reached.
    m_chips.at(chip).loadHits(hits);
    m_hitsSent[chip] = 0;
    m_emission[chip].restart(now());
}

void SimTpx3QuadBoard::setGeneratedHits(unsigned chip, uint64_t count)
{
    simTpx3QuadBoardGuard l(mutex());
    m_chips.at(chip).setGeneratedHits(count);
    m_hitsSent[chip] = 0;
    m_emission[chip].restart(now());
}

void SimTpx3QuadBoard::setHitRate(double hitsPerSecond)
{
    simTpx3QuadBoardGuard l(mutex());
    double t = now();
    // Each emission is settled at the old rate before m_hitRate changes; otherwise the time
    // already passed would be counted at the new rate. With enough hits loaded, 2 s at 1000 per
    // second stay 2000 hits after a drop to 10 per second.
    for (unsigned p = 0; p < CHIPS; p++)
        m_emission[p].rebase(t, m_chips[p].hitTotal(), m_hitRate);
    m_hitRate = std::max(0.0, hitsPerSecond);
}

void SimTpx3QuadBoard::raiseStreamOverflow(unsigned chipMask)
{
    simTpx3QuadBoardGuard l(mutex());
    // The flags sit in bits 8 to 11, one per chip: mask 0x5 gives 0x500. They add up until
    // register 4 is written or the logic is reset.
    m_streamOverflow |= (chipMask & 0xFu) << 8;
}

void SimTpx3QuadBoard::fireTrigger()
{
    simTpx3QuadBoardGuard l(mutex());
    double t = now();
    // A close that is already due must happen first, at its own time. A trigger that comes while
    // the board is not armed has no effect.
    advance(t);
    if (m_armed)
        openShutter(t, true);
}

void SimTpx3QuadBoard::setBiasModulePresent(bool present)
{
    simTpx3QuadBoardGuard l(mutex());
    m_bias.setPresent(present);
}

// ---- Read-back ---------------------------------------------------------------------------

SimTpx3Periphery SimTpx3QuadBoard::chipPeriphery(unsigned chip) const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_chips.at(chip).periphery();
}

std::vector<uint8_t> SimTpx3QuadBoard::pixelConfig(unsigned chip) const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_chips.at(chip).pixelConfigHostLayout();
}

std::vector<SimTpx3Command> SimTpx3QuadBoard::chipCommands(unsigned chip) const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_chips.at(chip).commands();
}

uint32_t SimTpx3QuadBoard::chipMux() const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_mux;
}

uint32_t SimTpx3QuadBoard::channels() const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_chans;
}

uint32_t SimTpx3QuadBoard::pins() const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_pins;
}

uint64_t SimTpx3QuadBoard::hitsSent() const
{
    simTpx3QuadBoardGuard l(mutex());
    uint64_t n = 0;
    // Counts hits handed over in full. The emission cursors can be one ahead, when a read ended in
    // the middle of a hit.
    for (uint64_t c : m_hitsSent)
        n += c;
    return n;
}

unsigned SimTpx3QuadBoard::shutterCount() const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_shutters;
}

unsigned SimTpx3QuadBoard::readouts(unsigned chip) const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_chips.at(chip).readoutCount();
}

std::vector<SimBiasModule::Frame> SimTpx3QuadBoard::biasFrames() const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_bias.frames();
}

std::vector<std::pair<uint32_t, uint32_t>> SimTpx3QuadBoard::i2cWrites() const
{
    simTpx3QuadBoardGuard l(mutex());
    return m_i2cWrites;
}

// ---- FPGA logic ----------------------------------------------------------------------------

void SimTpx3QuadBoard::resetLogic()
{
    double t = now();
    // The shutter closes before the pins drop, so the chips get the closing edge before
    // writePins(0) takes their power away.
    if (m_open)
        closeShutter(t);
    writePins(0, t);
    // With all channels off, the next non-zero channel write makes the receiver lock anew.
    writeChans(0);
    m_mux = 0xF;
    m_overflow = false;
    m_streamOverflow = 0;
    m_finished = false;
    m_finishedCode = 0;
    m_cmdVal = 0;
    m_armed = false;
    m_cntLo = m_cntHi = 0;
    m_tpPending = false;
    m_spi.reset();
    m_carry.clear();
    m_carryPos = 0;
    clearOutput();
}

void SimTpx3QuadBoard::advance(double t)
{
    if (m_tpPending && t >= m_tpDoneAt) {
        m_tpPending = false;
        bool any = false;
        // output() stands on the left of the || so that it runs for every chip that qualifies;
        // with the operands swapped, the first success would suppress the packets of the later
        // chips.
        for (unsigned p = 0; p < CHIPS; p++)
            if (chipWorks(p) && chipLinkUp(p) && ((m_mux >> p) & 1u))
                any = output({0x0F, 0, 0, 0, 0, 0, 0, 0}) || any;
        // Without a packet that got through, the host sees no finished flag, for instance when the
        // data path is closed.
        if (any) {
            m_finished = true;
            m_finishedCode = 0x0F;
        }
    }
    // Closes at the planned time, not at the time of this access: a 0.5 s shutter at 1000 hits per
    // second yields 500 hits even if the host first looks after 2 s.
    if (m_open && t >= m_closeAt)
        closeShutter(m_closeAt);
}

void SimTpx3QuadBoard::openShutter(double t, bool triggered)
{
    // Opening again while open first ends the running exposure, so the chips see a closing edge
    // and m_emission restarts its clock.
    if (m_open)
        closeShutter(t);
    m_armed = false;
    m_open = true;
    m_triggered = triggered;
    m_openAt = t;
    // The count has 48 bits, the upper 16 from m_cntHi. 40,000,000 ticks at 40 MHz close the
    // shutter after 1 s; zero leaves it open until something closes it.
    uint64_t ticks = uint64_t(m_cntHi & 0xFFFF) << 32 | m_cntLo;
    m_closeAt = ticks ? t + static_cast<double>(ticks) / m_acqClock : QUAD_NEVER;
    m_shutters++;
    bool tp = false;
    uint32_t longest = 0;
    for (unsigned p = 0; p < CHIPS; p++) {
        if (!present(p))
            continue;
        m_chips[p].shutterEdge(true, t);
        const SimTpx3Periphery& per = m_chips[p].periphery();
        if (m_chips[p].answers() && per.testPulses()) {
            tp = true;
            // The slowest chip sets the end of the test pulses, and a period of 0 counts as 1. 100
            // pulses of period 4 make 400 units of 1.625 us, which is 650 us.
            longest = std::max<uint32_t>(longest, uint32_t(per.tpNumber) * std::max<unsigned>(per.tpPeriod, 1));
        }
    }
    // Has to follow the change of m_open, which updateEmission() reads.
    updateEmission(t);
    if (tp) {
        m_tpPending = true;
        m_tpDoneAt = t + double(longest) * QUAD_TP_PERIOD_UNIT;
    }
}

void SimTpx3QuadBoard::closeShutter(double t)
{
    // Cleared before updateEmission(), which then switches the emissions off and keeps the hits
    // emitted up to t waiting for later reads.
    m_open = false;
    m_triggered = false;
    m_closedOut = 0;
    updateEmission(t);
    for (unsigned p = 0; p < CHIPS; p++)
        if (present(p))
            m_chips[p].shutterEdge(false, t);
}

void SimTpx3QuadBoard::writePins(uint32_t value, double t)
{
    m_pins = value;
    for (unsigned p = 0; p < CHIPS; p++) {
        // An absent chip is held unpowered whatever the power pin says.
        if (!present(p)) {
            m_chips[p].setPowered(false, t);
            continue;
        }
        m_chips[p].setPowered(value & QUAD_PIN_POWER, t);
        m_chips[p].setReset(value & QUAD_PIN_RESET);
    }
    // Whether a chip works can change with its pins, so the emissions are looked at again.
    updateEmission(t);
}

void SimTpx3QuadBoard::writeChans(uint32_t value)
{
    // Only the step from no channel to some channel counts as coming up. Going from 0x01 to 0xFF
    // keeps the present lock and alignment.
    bool wasUp = m_chans != 0;
    m_chans = value;
    m_link.linksChanged(wasUp, value != 0);
}

bool SimTpx3QuadBoard::chipLinkUp(unsigned p) const
{
    // Each chip owns eight channel bits, chip 1 those from 8 to 15. At least one link must be
    // enabled both here and in the chip's own output setting.
    return chipWorks(p) && !((m_neverSync >> p) & 1u) &&
           ((m_chans >> (8 * p)) & m_chips[p].periphery().outputLinks() & 0xFF) != 0;
}

bool SimTpx3QuadBoard::chipPathOpen() const
{
    // The low byte selects the peripheral and bit 8 must be set too; otherwise output() drops the
    // bytes and returns false.
    uint32_t w = wireIn(WIRE_DATA_PERIF);
    return (w & 0xFF) == PERIF_TPX3 && (w & 0x100);
}

uint32_t SimTpx3QuadBoard::syncWord() const
{
    uint32_t word = 0;
    for (unsigned p = 0; p < CHIPS; p++) {
        uint32_t unsynced = 0xFF;
        // The bits are inverted: 0 means synced. If only chip 0 works, with link 0 enabled on both
        // sides, the word is 0xFFFFFFFE.
        if (chipWorks(p) && !((m_neverSync >> p) & 1u))
            unsynced = ~((m_chans >> (8 * p)) & m_chips[p].periphery().outputLinks()) & 0xFFu;
        word |= unsynced << (8 * p);
    }
    return word;
}

bool SimTpx3QuadBoard::output(const std::vector<uint8_t>& bytes)
{
    if (!chipPathOpen())
        return false;
    // True means the link took the bytes; a misaligned receiver may still hold back the last few.
    m_link.pass(bytes, [this](const uint8_t* data, size_t n) { pushOutput(data, n); });
    return true;
}

// ---- Hooks -------------------------------------------------------------------------------

int SimTpx3QuadBoard::onRegisterWrite(uint32_t address, uint32_t value)
{
    double t = now();
    advance(t);
    // The top byte of the address is the peripheral, the rest the register. No case returns early,
    // so handled writes also reach the base class at the end.
    uint32_t perif = address >> 24;
    uint32_t r = address & 0xFFFFFF;
    if (perif == PERIF_SPI) {
        if ((r & 0xFF) == BRIDGE) {
            // The second byte comes from bits 8 to 15 of the register and the value follows high
            // byte first: register 0x12BB with 0x01020304 sends AA 12 01 02 03 04.
            const uint8_t frame[6] = {0xAA,
                                      static_cast<uint8_t>(r >> 8),
                                      static_cast<uint8_t>(value >> 24),
                                      static_cast<uint8_t>(value >> 16),
                                      static_cast<uint8_t>(value >> 8),
                                      static_cast<uint8_t>(value)};
            m_bias.command(frame);
        } else {
            m_spi.writeRegister(r, value);
        }
    } else if (perif == PERIF_TPX3) {
        switch (r) {
        case 1: writePins(value, t); break;
        case 2: writeChans(value); break;
        case 4:
            m_overflow = false;
            m_streamOverflow = 0;
            break;
        case 5:
            if (value) {
                clearOutput();
                // Follows clearOutput() because a misaligned receiver must start its delay over
                // with zeros instead of releasing bytes from before the clear.
                m_link.fifoCleared();
            }
            break;
        case 8: m_mux = value & 0xF; break;
        default: break;
        }
    } else if (address == PIPEOUT_DATASIZE) {
        m_closedOut = 0;
    } else if (perif == PERIF_ACQ) {
        switch (r) {
        case 1: m_cntLo = value; break;
        case 2: m_cntHi = value; break;
        case 3:
            // With bit 0 set the board only arms and waits for fireTrigger(), ending an open
            // exposure first; with it clear the shutter opens at once.
            if (value & 1) {
                if (m_open)
                    closeShutter(t);
                m_armed = true;
            } else {
                openShutter(t, false);
            }
            break;
        case 4:
            // Stopping also disarms, so a later trigger cannot open the shutter.
            m_armed = false;
            if (m_open)
                closeShutter(t);
            break;
        default: break;
        }
    } else if (perif == PERIF_I2C) {
        m_i2cWrites.emplace_back(r, value);
    }
    return SimFpBoard::onRegisterWrite(address, value);
}

int SimTpx3QuadBoard::onRegisterRead(uint32_t address, uint32_t& value)
{
    double t = now();
    advance(t);
    uint32_t perif = address >> 24;
    uint32_t r = address & 0xFFFFFF;
    if (perif == PERIF_TPX3) {
        switch (r) {
        case 0:
            // Bit 0 is the overflow, bit 1 the finished flag, bits 8 to 15 the code: 0x0F02 after
            // test pulses. Reading uses up the finished state and m_cmdVal, so register 3 has to
            // be read before this one; the overflow stays.
            value = (m_overflow ? 1u : 0u) | (m_finished ? 2u : 0u) | uint32_t(m_finished ? m_finishedCode : 0) << 8;
            m_finished = false;
            m_finishedCode = 0;
            m_cmdVal = 0;
            return ok_NoError;
        case 1: value = m_streamOverflow; return ok_NoError;
        case 2: value = syncWord(); return ok_NoError;
        case 3: value = m_cmdVal; return ok_NoError;
        // Reports the absent chips: with chips 0 and 2 fitted this reads 0xA.
        case 4: value = ~m_present & 0xFu; return ok_NoError;
        default: break;
        }
    } else if (perif == PERIF_SPI) {
        if (r == BRIDGE) {
            value = m_bias.busy() ? 1u : 0u;
            return ok_NoError;
        }
        if (r == 0x100 + BRIDGE || r == 0x200 + BRIDGE) {
            SimBiasModule::Frame f = m_bias.reply();
            // The six-byte reply is split over two registers: the last four bytes at 0x100 +
            // BRIDGE, the first two at 0x200 + BRIDGE.
            value = r == 0x100 + BRIDGE ? uint32_t(f[2]) << 24 | uint32_t(f[3]) << 16 | uint32_t(f[4]) << 8 | f[5]
                                         : uint32_t(f[0]) << 8 | f[1];
            return ok_NoError;
        }
        if (r == 0) {
            value = m_spi.rx();
            return ok_NoError;
        }
    } else if (address == quadRegOf(PERIF_ACQ, 0)) {
        // Bit 0 is set while armed or open, bit 1 only while a shutter opened by a trigger is
        // open.
        value = (m_armed || m_open ? 1u : 0u) | (m_open && m_triggered ? 2u : 0u);
        return ok_NoError;
    } else if (perif == PERIF_I2C) {
        if (m_i2cFail)
            return ok_Failed;
        if (r == 1) {
            // The chip is picked by the low two bits of I2C register 2.
            uint32_t chip = reg(quadRegOf(PERIF_I2C, 2)) & 3u;
            value = 0;
            if (chipWorks(chip)) {
                // One step is 1 mV, capped at 0xFFF, and bit 0 marks a valid reading: 1.25 V gives
                // 1250, read as 0x4E201. A chip that does not work reads 0.
                uint32_t raw = std::min<uint32_t>(
                    0xFFF, static_cast<uint32_t>(std::lround(m_chips[chip].dacOutVoltage() / 4.096 * 4096.0)));
                value = raw << 8 | 1u;
            }
            return ok_NoError;
        }
        if (r >= 10 && r < 10 + CHIPS) {
            unsigned p = r - 10;
            value = 0;
            if (present(p)) {
                // Thousandths of a degree in the low bits, with bit 30 for a fitted chip and bit
                // 31 for over-temperature. 25.5 degrees reads 0x4000639C; below zero the number is
                // clamped to 0.
                long mdeg = std::lround(m_temps[p] * 1000.0);
                value = (static_cast<uint32_t>(std::max(0L, mdeg)) & 0xFFFFFFu) | (1u << 30);
                if ((m_overTemp >> p) & 1u)
                    value |= 1u << 31;
            }
            return ok_NoError;
        }
    } else if (address == PIPEOUT_INFIFO && streaming()) {
        // The count is in 32-bit words and is an estimate made at read time, since the hits are
        // not yet in the FIFO.
        value = static_cast<uint32_t>(pendingStreamBytes(t) / 4);
        return ok_NoError;
    }
    return SimFpBoard::onRegisterRead(address, value);
}

int SimTpx3QuadBoard::onPipeIn(int endpoint, const uint8_t* data, size_t bytes)
{
    double t = now();
    advance(t);
    uint32_t sel = wireIn(WIRE_DATA_PERIF);
    if (endpoint != PIPE_IN)
        return SimFpBoard::onPipeIn(endpoint, data, bytes);
    if ((sel & 0xFF) == PERIF_TPX3) {
        // With the input pin off the bytes are swallowed, yet the host still gets success.
        if (!(m_pins & QUAD_PIN_ENABLE_IN))
            return ok_NoError;
        const bool readout = isReadoutCommand(data, bytes);
        const bool dataDrivenStart = isDataDrivenCommand(data, bytes);
        if (readout) {
            // Each read-out command sets m_overflow afresh, while bit 8 of m_streamOverflow
            // remains until it is cleared.
            m_overflow = takeOverflowReadout();
            if (m_overflow)
                m_streamOverflow |= 0x100;
        }
        int lastCode = -1;
        for (unsigned p = 0; p < CHIPS; p++) {
            if (!((m_mux >> p) & 1u) || !chipWorks(p))
                continue;
            std::vector<uint8_t> out;
            int code = m_chips[p].input(data, bytes, t, out);
            if (dataDrivenStart && code >= 0) {
                // each data-driven read-out gets the chip's whole hit source
                m_hitsSent[p] = 0;
                m_emission[p].restart(t);
            }
            stampChip(out, p);
            // A chip whose link is down has still carried out the command, but its reply is lost
            // and its code does not count. If several chips answer, the code of the
            // highest-numbered one is reported.
            if (!out.empty() && chipLinkUp(p) && output(out)) {
                if (code >= 0)
                    lastCode = code;
                // Each chip has its own byte: a read-out answered by chips 0 and 1 gives 0xA0A0.
                if (readout)
                    m_cmdVal |= 0xA0u << (8 * p);
            }
        }
        if (lastCode >= 0) {
            m_finished = true;
            m_finishedCode = static_cast<uint8_t>(lastCode);
        }
        // The command may have changed a chip's data-driven setting, so this has to come after the
        // chips took their input.
        updateEmission(t);
        return ok_NoError;
    }
    if ((sel & 0xFF) == PERIF_SPI) {
        spiPipeIn(sel, data, bytes);
        return ok_NoError;
    }
    return SimFpBoard::onPipeIn(endpoint, data, bytes);
}

long SimTpx3QuadBoard::onPipeOut(int endpoint, uint8_t* data, size_t length)
{
    double t = now();
    advance(t);
    if (endpoint == PIPE_OUT && streaming()) {
        size_t give = streamAllowance(length, m_open);
        // Only the allowance is filled from the stream; the rest is zeroed. The host still gets
        // the full length, and pace() charges for all of it.
        streamFill(data, give, t);
        std::memset(data + give, 0, length - give);
        m_link.pace(length);
        return static_cast<long>(length);
    }
    return pipeOutWithinExpected(endpoint, data, length);
}

uint16_t SimTpx3QuadBoard::boardAdcRaw(unsigned channel) const
{
    // These readings are fixed and do not follow the pins or the chips.
    switch (channel) {
    case 1: return SimKyzSpiBus::rawOf(80.0, 500.0);
    case 6:
    case 8: return SimKyzSpiBus::rawOf(1.5, 5.0);
    case 10: return SimKyzSpiBus::rawOf(1.8, 5.0);
    case 12: return SimKyzSpiBus::rawOf(5.0, 10.0);
    default: return 0;
    }
}

// ---- Data-driven stream ----------------------------------------------------------------------

bool SimTpx3QuadBoard::streaming() const
{
    if (!chipPathOpen())
        return false;
    for (unsigned p = 0; p < CHIPS; p++)
        if (((m_mux >> p) & 1u) && chipLinkUp(p) && m_chips[p].periphery().dataDriven)
            return true;
    return false;
}

void SimTpx3QuadBoard::updateEmission(double t)
{
    for (unsigned p = 0; p < CHIPS; p++) {
        // Link state plays no part here: hits go on falling due while a chip's link is down. set()
        // ignores an unchanged value, so repeated calls do no harm.
        bool emit = m_open && ((m_mux >> p) & 1u) && chipWorks(p) && m_chips[p].periphery().dataDriven;
        m_emission[p].set(emit, t, m_chips[p].hitTotal(), m_hitRate);
    }
}

uint64_t SimTpx3QuadBoard::dueHits(unsigned p, double t) const
{
    return m_emission[p].due(t, m_chips[p].hitTotal(), m_hitRate);
}

uint64_t SimTpx3QuadBoard::pendingStreamBytes(double t) const
{
    uint64_t bytes = outputFifoBytes() + (m_carry.size() - m_carryPos);
    // Each chip's hits are capped before the multiplication, so a huge generated count cannot
    // overflow the sum.
    for (unsigned p = 0; p < CHIPS; p++)
        bytes += std::min<uint64_t>(dueHits(p, t) - m_emission[p].cursor, INFIFO_MAX / SIM_TPX3_QUAD_BOARD_PACKET) * SIM_TPX3_QUAD_BOARD_PACKET;
    return std::min<uint64_t>(bytes, INFIFO_MAX);
}

// The next hit of the merged stream: chips take turns, one hit each.
bool SimTpx3QuadBoard::nextHit(double t, uint8_t* out, unsigned* chip)
{
    // The search starts after the chip served last and skips those with nothing due: with hits on
    // chips 0 and 2 the order is 0, 2, 0, 2. The cursor moves on here, but counting the hit as
    // sent is left to the caller.
    for (unsigned k = 0; k < CHIPS; k++) {
        unsigned p = (m_nextChip + k) % CHIPS;
        if (m_emission[p].cursor < dueHits(p, t)) {
            m_chips[p].hitPacket(m_emission[p].cursor++, out);
            out[6] = static_cast<uint8_t>((out[6] & 0x3F) | p << 6);
            m_nextChip = (p + 1) % CHIPS;
            *chip = p;
            return true;
        }
    }
    return false;
}

// Whole turns of every chip with hits waiting, while they fit: the same order
// as nextHit, copied in runs. Returns the bytes written.
size_t SimTpx3QuadBoard::fillTurns(double t, uint8_t* out, size_t room)
{
    // Turns are laid out from chip 0 up, so this works only when chip 0 is next; otherwise
    // streamFill() goes hit by hit with nextHit(). After whole turns chip 0 is next again, so
    // m_nextChip needs no update.
    if (m_nextChip != 0)
        return 0;
    std::array<uint64_t, CHIPS> due{};
    unsigned active[CHIPS];
    unsigned n = 0;
    uint64_t turns = TURN_RUN;
    for (unsigned p = 0; p < CHIPS; p++) {
        due[p] = dueHits(p, t);
        if (m_emission[p].cursor < due[p]) {
            active[n++] = p;
            turns = std::min<uint64_t>(turns, due[p] - m_emission[p].cursor);
        }
    }
    if (n == 0)
        return 0;
    // The chip with the fewest hits and the free room both limit the run. With 5 and 3 hits due
    // and room for five packets, two turns fit and four packets are written. Starting from
    // TURN_RUN keeps the run inside the buffer below.
    turns = std::min<uint64_t>(turns, room / (SIM_TPX3_QUAD_BOARD_PACKET * n));
    if (turns == 0)
        return 0;
    uint8_t run[TURN_RUN * SIM_TPX3_QUAD_BOARD_PACKET];
    for (unsigned k = 0; k < n; k++) {
        const unsigned p = active[k];
        m_chips[p].hitPackets(m_emission[p].cursor, turns, run);
        for (uint64_t j = 0; j < turns; j++) {
            // Packet j of the k-th active chip goes to slot j * n + k: with two chips active, the
            // second fills slots 1, 3, 5.
            uint8_t* dst = out + (j * n + k) * SIM_TPX3_QUAD_BOARD_PACKET;
            std::memcpy(dst, run + j * SIM_TPX3_QUAD_BOARD_PACKET, SIM_TPX3_QUAD_BOARD_PACKET);
            dst[6] = static_cast<uint8_t>((dst[6] & 0x3F) | p << 6);
        }
        m_emission[p].cursor += turns;
        m_hitsSent[p] += turns;
    }
    return static_cast<size_t>(turns * n * SIM_TPX3_QUAD_BOARD_PACKET);
}

size_t SimTpx3QuadBoard::streamFill(uint8_t* data, size_t length, double t)
{
    // Queued replies go out first, then the rest of a split packet, then new hits, and filler
    // last. The time t is fixed for the whole read, so no further hits fall due while the loop
    // runs.
    size_t n = popOutput(data, length);
    while (n < length) {
        if (m_carryPos < m_carry.size()) {
            size_t k = std::min(length - n, m_carry.size() - m_carryPos);
            std::memcpy(data + n, m_carry.data() + m_carryPos, k);
            n += k;
            m_carryPos += k;
            if (m_carryPos == m_carry.size() && m_carryIsHit)
                m_hitsSent[m_carryChip]++; // the rest of a hit split by the previous read
            continue;
        }
        if (length - n >= SIM_TPX3_QUAD_BOARD_PACKET) {
            if (size_t k = fillTurns(t, data + n, length - n)) {
                n += k;
                continue;
            }
            unsigned chip = 0;
            if (nextHit(t, data + n, &chip)) {
                n += SIM_TPX3_QUAD_BOARD_PACKET;
                m_hitsSent[chip]++;
                continue;
            }
        } else {
            uint8_t packet[SIM_TPX3_QUAD_BOARD_PACKET];
            unsigned chip = 0;
            if (nextHit(t, packet, &chip)) {
                // Too little room for a whole packet: it goes to m_carry and the next round copies
                // what fits. With 3 bytes left, bytes 0 to 2 go out now and m_carryPos stays at 3
                // for the next read.
                m_carry.assign(packet, packet + SIM_TPX3_QUAD_BOARD_PACKET);
                m_carryPos = 0;
                m_carryIsHit = true;
                m_carryChip = chip;
                continue;
            }
        }
        // no chip has a hit due at this time, nor will one have until the
        // next read: the rest of this read is filler words
        size_t words = (length - n) / 4;
        m_fillerCount = writeFillerWords(data + n, words, m_fillerCount);
        n += 4 * words;
        if (n < length) {
            // One to three bytes are left, so a last filler word is split the same way. It must
            // not be marked as a hit, or finishing it would raise m_hitsSent.
            m_carry = {0xFF, 0xFF, m_fillerCount++, 0xFF};
            m_carryPos = 0;
            m_carryIsHit = false;
        }
    }
    return n;
}
