/*
 * Simulates a tiled detector readout board at the level of its registers and pipes. Register
 * writes select chips, start readouts and acquisitions, and drive SPI and bias transfers; pipe
 * input goes to the addressed chips or to the selected SPI device, and answers go to the output
 * FIFO. Chip commands depend on the mode set by an earlier OMR frame, and pixel data leaves
 * through frameStream(), which clears the counters it reads. SPI devices work by selection: a row
 * CPU runs its command when it is deselected and answers during the next selection. Test setters
 * and getters share this state under the board's mutex.
 */
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"

#include "SimBytes.h"
#include "SimMpx3Counter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// Peripheral numbers, compared with the top byte of a register address; the low 24 bits are the
// register within the peripheral.
constexpr uint32_t P_MPX3 = 3, P_ACQ = 4, P_SPI = 5;
constexpr size_t ROW_FLASH_SIZE = 16u << 20;
constexpr uint32_t BIAS_REG = 0xBB, BIAS_DATA = 0x1BB, BIAS_STATUS = 0x2BB;
constexpr size_t BOARD_FLASH_SIZE = 2u << 20;
// 3 lead bytes, 128 pixel rows of 384 bytes and 157 zeros.
constexpr size_t COUNTER_COMMAND = 49312;
constexpr size_t FUSE_REPLY = 200;

// Widths of the 27 DACs (DAC 0 first) and of the 21 OMR fields.
const uint8_t DAC_BITS[27] = {9, 9, 9, 9, 9, 9, 9, 9, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9};
// The widths add up to 48 bits, which fill bytes 2 to 7 of the image.
const uint8_t OMR_FIELD_BITS[21] = {3, 1, 1, 2, 1, 1, 2, 3, 1, 3, 1, 1, 1, 1, 1, 5, 7, 2, 5, 5, 1};
// Positions in the list of widths above, not bit offsets: F_SENSE is field 18 and starts at bit
// 37.
enum OmrField { F_MODE = 0, F_ROW_BLOCK = 9, F_ROW_BLOCK_ON = 10, F_SENSE = 18 };

// Mirrors the bit order, for example 0x50 to 0x0A.
uint8_t reversed(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

// Field `index` of a 10-byte OMR image: the register bits start at bit 7 of
// byte 2, fields in order, each least significant bit first.
unsigned omrField(const uint8_t* image, unsigned index)
{
    unsigned pos = 0;
    for (unsigned f = 0; f < index; f++)
        pos += OMR_FIELD_BITS[f];
    // For field 0, a byte 2 of 0xC0 sets the first two bits read and gives 3, since the first bit
    // has the lowest weight.
    unsigned v = 0;
    for (unsigned k = 0; k < OMR_FIELD_BITS[index]; k++, pos++)
        if (image[2 + pos / 8] & (0x80u >> (pos % 8)))
            v |= 1u << k;
    return v;
}

// Chip number used for masks and for m_chips. A chip row takes 8 numbers of which the loops use 5,
// so row 1, channel 2 is chip 10.
unsigned bitOf(unsigned row, unsigned chan) { return row * 8 + chan; }

} // namespace

SimTiledMpx3Board::SimTiledMpx3Board(std::string serial, uint32_t chipMask)
    : SimFpBoard(serial, "Brastel KR6: " + serial), m_chipMask(chipMask & ALL_CHIPS)
{
    setProductName("Brastel tiled Medipix3 board");
    setWireOut(WIRE_FIRMWARE, m_firmwareWord);
    setWireOut(WIRE_STATUS, 1);
    // Every chip gets different fuse bytes, so a mix-up of chips shows in the fuse reply.
    for (unsigned b = 0; b < m_chips.size(); b++)
        m_chips[b].fuses = {static_cast<uint8_t>(0x50 | (b & 0xF)), static_cast<uint8_t>(0x10 + b), 0x04, 0x00};
    m_rowFlash[0].reset(new SimTpx3SpiFlash(ROW_FLASH_SIZE, {0x9D, 0x60, 0x18}));
    m_rowFlash[1].reset(new SimTpx3SpiFlash(ROW_FLASH_SIZE, {0x9D, 0x60, 0x18}));
    m_boardFlash.reset(new SimTpx3SpiFlash(BOARD_FLASH_SIZE, {0x20, 0xBB, 0x18}));
    // band gap and temperature sense outputs of a chip near 29 degrees
    m_senseVolts[26] = 0.5;
    m_senseVolts[27] = 0.56;
    // Row 0 gets 100, 101 and so on, row 1 gets 200, 201 and so on. Indexes 5 to 9 are not
    // reported from here: rowCpuReply() puts the chips' sense values in their place.
    for (unsigned r = 0; r < 2; r++)
        for (unsigned i = 0; i < VALUE_COUNT; i++)
            m_cpu[r].values[i] = static_cast<int16_t>(100 * (r + 1) + i);
}

SimTiledMpx3Board::~SimTiledMpx3Board() = default;

// ---- test side -------------------------------------------------------------

void SimTiledMpx3Board::setChipMask(uint32_t mask)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_chipMask = mask & ALL_CHIPS;
}

uint32_t SimTiledMpx3Board::chipMask() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_chipMask;
}

void SimTiledMpx3Board::setFuses(unsigned bit, std::array<uint8_t, 4> fuses)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    // The index is checked: at() throws std::out_of_range for a chip number beyond the array.
    m_chips.at(bit).fuses = fuses;
}

void SimTiledMpx3Board::setTriggerMaster(bool master)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_master = master;
    setWireOut(WIRE_STATUS, master ? 1 : 0);
}

void SimTiledMpx3Board::setRowCpuPresent(unsigned row, bool present)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_cpu.at(row).present = present;
}

void SimTiledMpx3Board::setRowValue(unsigned row, unsigned index, int16_t value)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_cpu.at(row).values.at(index) = value;
}

void SimTiledMpx3Board::setRowFirmware(unsigned row, uint8_t major, uint8_t minor, uint16_t build)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    // The major number goes into the high byte, so 2 and 5 become 0x0205.
    m_cpu.at(row).fwVersion = static_cast<uint16_t>(major << 8 | minor);
    m_cpu.at(row).fwBuild = build;
}

void SimTiledMpx3Board::setRowWorkTime(unsigned row, uint16_t days, uint16_t minutes)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_cpu.at(row).days = days;
    m_cpu.at(row).minutes = minutes;
}

void SimTiledMpx3Board::setThermal(unsigned row, bool on)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_cpu.at(row).thermal = on;
}

bool SimTiledMpx3Board::thermal(unsigned row) const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_cpu.at(row).thermal;
}

// The volts belong to a sense code, not to a chip: each chip whose OMR selects this code reports
// them through senseValue().
void SimTiledMpx3Board::setSenseVolts(unsigned senseCode, double volts)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_senseVolts[senseCode] = volts;
}

// Applies to all three flashes. The large count keeps them busy for over four billion status
// reads; switching back sets 3 reads.
void SimTiledMpx3Board::setFlashStuckBusy(bool stuck)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    unsigned reads = stuck ? 0xFFFFFFFFu : 3u;
    m_rowFlash[0]->setBusyReads(reads);
    m_rowFlash[1]->setBusyReads(reads);
    m_boardFlash->setBusyReads(reads);
}

void SimTiledMpx3Board::setLastExposureTicks(uint64_t ticks)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_lastTicks = ticks;
}

// Exactly 1 means on; any other value in the power register leaves the chips silent.
bool SimTiledMpx3Board::powered() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_power == 1;
}

uint8_t SimTiledMpx3Board::selectedRow() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_row;
}

std::array<uint16_t, 27> SimTiledMpx3Board::chipDacs(unsigned bit) const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_chips.at(bit).dacs;
}

unsigned SimTiledMpx3Board::chipDacLoads(unsigned bit) const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_chips.at(bit).dacLoads;
}

uint8_t SimTiledMpx3Board::chipSenseCode(unsigned bit) const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_chips.at(bit).sense;
}

uint8_t SimTiledMpx3Board::chipOmrMode(unsigned bit) const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_chips.at(bit).mode;
}

// Returns the stored 12-bit code, not a count. An odd `c` picks counter 1, an even one counter 0.
uint16_t SimTiledMpx3Board::counter(unsigned bit, unsigned c, unsigned row, unsigned col) const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_chips.at(bit).counters[c & 1].at(row * 256 + col);
}

void SimTiledMpx3Board::setCounter(unsigned bit, unsigned c, unsigned row, unsigned col, uint16_t code)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_chips.at(bit).counters[c & 1].at(row * 256 + col) = code & 0xFFF;
    // Without this, the next readout could take the counter as empty and send zeros instead of the
    // new code.
    m_chips.at(bit).cleared[c & 1] = false;
}

std::vector<uint8_t> SimTiledMpx3Board::rowFlash(unsigned row) const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_rowFlash[row ? 1 : 0]->contents();
}

void SimTiledMpx3Board::setRowFlash(unsigned row, size_t address, const std::vector<uint8_t>& data)
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    m_rowFlash[row ? 1 : 0]->setContents(address, data);
}

uint32_t SimTiledMpx3Board::lastReadoutWord() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_readoutWord;
}

unsigned SimTiledMpx3Board::refusedTransfers() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_refused;
}

unsigned SimTiledMpx3Board::readouts() const
{
    std::lock_guard<std::recursive_mutex> g(mutex());
    return m_readouts;
}

// ---- board hooks -----------------------------------------------------------

void SimTiledMpx3Board::resetLogic()
{
    // Must come while m_cs still names the old device: this deselects a flash, or lets a row CPU
    // run the frame it has received. Power, DACs and pixel counters are not touched by the reset.
    spiSelect(0);
    m_spiRx = 0;
    m_row = 0;
    m_chans = 0;
    m_outEn = 0;
    m_acqRunning = false;
    m_waitTrigger = false;
    m_frameQueue.clear();
    m_frameQueueAt = m_frameQueueBytes = 0;
    clearOutput();
}

int SimTiledMpx3Board::onConfigureFPGA(const std::string&, const std::vector<uint8_t>&)
{
    resetLogic();
    return 0;
}

int SimTiledMpx3Board::onResetFPGA()
{
    resetLogic();
    return 0;
}

// Acts on the write, then hands it on to the base class as well. Some registers only store a value
// for a later one, so order counts: the readout images (6 to 9) before the readout itself (10),
// and the second SPI word before the first.
int SimTiledMpx3Board::onRegisterWrite(uint32_t address, uint32_t value)
{
    uint32_t perif = address >> 24, reg = address & 0xFFFFFF;
    if (perif == P_MPX3) {
        switch (reg) {
        case 1: m_row = value ? 1 : 0; break;
        case 2: m_power = value; break;
        case 3: m_pins = value; break;
        case 4: m_chans = value; break;
        case 5: m_outEn = value & 1; break;
        case 6: case 7: case 8: case 9: m_readoutOmr[reg - 6] = value; break;
        // The readout happens within this write, with the row enables, power and readout images as
        // they stand now.
        case 10: readout(value); break;
        case 11: m_readoutStg = value; break;
        default: break;
        }
    } else if (address == PIPEOUT_DATASIZE) {
        // A new expected size starts a new transfer, so the bytes already sent from the frame
        // queue no longer count against it.
        m_queueSent = 0;
    } else if (perif == P_ACQ) {
        if (reg == 1) {
            startAcq(value);
        } else if (reg == 2) {
            // An abort stops the making of frames but keeps those already queued, so the host can
            // still read them.
            m_aborts++;
            m_acqRunning = false;
            m_waitTrigger = false;
        } else if (reg == 3)
            m_timer = (m_timer & ~0xFFFFFFFFull) | value;
        else if (reg == 4)
            m_timer = (m_timer & 0xFFFFFFFFull) | (static_cast<uint64_t>(value & 0xFFFF) << 32);
    } else if (perif == P_SPI) {
        // The command number sits in bits 8 to 15 of the register and the value follows high byte
        // first: writing 0x01020304 to register 0x05BB sends AA 05 01 02 03 04.
        if ((reg & 0xFF) == BIAS_REG && reg <= 0xFFBB) {
            const uint8_t frame[6] = {0xAA, static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(value >> 24),
                                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                                      static_cast<uint8_t>(value)};
            m_bias.command(frame);
        } else if (reg == 0) {
            // The byte count is kept for the later data write. Selecting also ends the previous
            // selection, and it is this that makes a row CPU run its command.
            m_spiCount = (value >> 20) & 0xF;
            spiSelect((value >> 24) & 0x3F); // 32 (the board flash) is bit 29
        } else if (reg == 2) {
            m_sendMore = value;
        } else if (reg == 1 && m_cs) {
            // At most 8 bytes, high byte first. A count of 6 sends the four bytes of `value` and
            // then the top two of m_sendMore, which must have been written before.
            unsigned n = std::min<uint32_t>(m_spiCount, 8);
            for (unsigned i = 0; i < n; i++) {
                uint32_t w = i < 4 ? value : m_sendMore;
                spiTransfer(static_cast<uint8_t>(w >> (24 - 8 * (i % 4))));
            }
        }
    }
    return SimFpBoard::onRegisterWrite(address, value);
}

int SimTiledMpx3Board::onRegisterRead(uint32_t address, uint32_t& value)
{
    uint32_t perif = address >> 24, reg = address & 0xFFFFFF;
    if (perif == P_MPX3 && reg == 1) {
        value = 0; // readouts end at once
        return 0;
    }
    if (perif == P_ACQ && reg == 0) {
        value = acqState();
        return 0;
    }
    if (address == PIPEOUT_INFIFO || address == PIPEOUT_DATASIZE) {
        // Makes the frames that are due, so a host polling the FIFO level sees them arrive.
        if (address == PIPEOUT_INFIFO)
            advanceAcq(0);
        int rc = SimFpBoard::onRegisterRead(address, value);
        // The base class knows only its own FIFO; the frame queue is added here, in 32-bit words.
        value += static_cast<uint32_t>((address == PIPEOUT_INFIFO ? m_frameQueueBytes : m_queueSent) / 4);
        return rc;
    }
    if (perif == P_SPI && (reg == BIAS_REG || reg == BIAS_DATA || reg == BIAS_STATUS)) {
        SimBiasModule::Frame r = m_bias.reply();
        if (reg == BIAS_REG)
            value = m_bias.busy() ? 1 : 0;
        else if (reg == BIAS_DATA)
            value = static_cast<uint32_t>(r[2]) << 24 | static_cast<uint32_t>(r[3]) << 16 |
                    static_cast<uint32_t>(r[4]) << 8 | r[5];
        else
            value = static_cast<uint32_t>(r[0]) << 8 | r[1];
        return 0;
    }
    if (perif == P_SPI && reg == 0) {
        // The last four bytes received, newest lowest; register 1 holds the four before them.
        // After a 6-byte transfer, the first two bytes are in the low half of register 1.
        value = static_cast<uint32_t>(m_spiRx);
        return 0;
    }
    if (perif == P_SPI && reg == 1) {
        value = static_cast<uint32_t>(m_spiRx >> 32);
        return 0;
    }
    return SimFpBoard::onRegisterRead(address, value);
}

int SimTiledMpx3Board::onPipeIn(int endpoint, const uint8_t* data, size_t bytes)
{
    uint32_t perif = wireIn(WIRE_DATA_PERIF) & 0xFF;
    if (endpoint != PIPE_IN)
        return SimFpBoard::onPipeIn(endpoint, data, bytes);
    if (perif == P_MPX3) {
        chipData(data, bytes);
        return 0;
    }
    if (perif == P_SPI) {
        // SPI sends and receives at once, so each byte written gives one byte in the output FIFO,
        // even during a pure write. The host has to read them out to keep its place.
        std::vector<uint8_t> out(bytes);
        for (size_t i = 0; i < bytes; i++)
            out[i] = spiTransfer(data[i]);
        pushOutput(out);
        return 0;
    }
    return SimFpBoard::onPipeIn(endpoint, data, bytes);
}

// ---- chips -----------------------------------------------------------------

std::vector<unsigned> SimTiledMpx3Board::addressedChips() const
{
    // Chips of the selected row that are present and enabled, in channel order; none while the
    // power is off.
    std::vector<unsigned> out;
    if (m_power != 1)
        return out;
    for (unsigned c = 0; c < 5; c++) {
        unsigned b = bitOf(m_row, c);
        if (chipPresent(b) && ((m_chans >> b) & 1u))
            out.push_back(b);
    }
    return out;
}

namespace {

constexpr size_t OMR_COMMAND = 16, DAC_COMMAND = 39, FUSE_COMMAND = 40;

// Whether a chip in `mode` takes the transfer: exactly its command's length,
// its lead bytes and zeros after its payload. An OMR frame is taken in any
// mode: 0x00, the image (0x30 0x00, six field bytes, 0x00 0x00), five zeros.
bool commandFits(uint8_t mode, const uint8_t* data, size_t bytes)
{
    // The size is tested before data[1] is read. The zeros from byte 9 are the last two bytes of
    // the image and the five that follow it.
    if (bytes == OMR_COMMAND && data[1] == 0x30)
        return data[0] == 0x00 && data[2] == 0x00 && simZeroBytes(data, 9, OMR_COMMAND);
    if (bytes < 3 || data[0] != 0x00 || data[1] != 0xA0 || data[2] != 0x00)
        return false;
    switch (mode) {
    case 1: // 226 DAC bits from byte 3, then zeros
        // The 226 bits start at bit 24 and end before bit 250, which lies in byte 31 after its top
        // two bits; the other six must be zero.
        return bytes == DAC_COMMAND && (data[31] & 0x3F) == 0 && simZeroBytes(data, 32, DAC_COMMAND);
    case 2:
    case 6: // 128 pixel rows, then 157 zeros
        return bytes == COUNTER_COMMAND && simZeroBytes(data, 3 + 128 * 384, COUNTER_COMMAND);
    case 7: return bytes == FUSE_COMMAND && simZeroBytes(data, 3, FUSE_COMMAND);
    default: return false; // the read modes take no input
    }
}

} // namespace

// A chip takes only a command of its exact shape; any other transfer shifts
// nothing into it (no register changes, no answer) and counts as refused.
void SimTiledMpx3Board::chipData(const uint8_t* data, size_t bytes)
{
    std::vector<unsigned> chips;
    // The check runs for all chips before a mode changes. Refusals count per chip, so one bad
    // transfer to five chips adds 5.
    for (unsigned b : addressedChips()) {
        if (commandFits(m_chips[b].mode, data, bytes))
            chips.push_back(b);
        else
            m_refused++;
    }
    if (bytes == OMR_COMMAND && data[1] == 0x30) { // OMR frame
        for (unsigned b : chips) {
            Chip& chip = m_chips[b];
            // The image begins at byte 1 of the transfer, after the lead byte.
            chip.mode = static_cast<uint8_t>(omrField(data + 1, F_MODE));
            chip.sense = static_cast<uint8_t>(omrField(data + 1, F_SENSE));
            // Makes the next counter load start at pixel row 0 again.
            chip.writeHalf = 0;
        }
        return;
    }
    bool fuseRead = false;
    for (unsigned b : chips) {
        Chip& chip = m_chips[b];
        if (chip.mode == 1) {
            // DACs arrive from 26 down to 0, high bit first, without gaps. DAC 26 has 9 bits, so
            // bytes 3 and 4 of 0x80 0x80 give 257 for it, and DAC 25 starts at the second bit of
            // byte 4.
            unsigned pos = 24; // first DAC bit: top bit of byte 3
            for (int d = 26; d >= 0; d--) {
                uint16_t v = 0;
                for (unsigned k = 0; k < DAC_BITS[d]; k++, pos++)
                    v = static_cast<uint16_t>(v << 1 | ((data[pos / 8] >> (7 - pos % 8)) & 1u));
                chip.dacs[static_cast<size_t>(d)] = v;
            }
            chip.dacLoads++;
        } else if ((chip.mode == 2 || chip.mode == 6) && chip.writeHalf < 2) {
            // Mode 6 loads counter 1, mode 2 counter 0. One transfer fills half the matrix; after
            // two, further ones change nothing until an OMR frame resets writeHalf.
            std::vector<uint16_t>& ctr = chip.counters[chip.mode == 6 ? 1 : 0];
            chip.cleared[chip.mode == 6 ? 1 : 0] = false;
            for (unsigned j = 0; j < 128; j++) {
                unsigned row = chip.writeHalf * 128 + j;
                // The bits are OR-ed in below, so old codes have to be cleared first.
                for (unsigned col = 0; col < 256; col++)
                    ctr[row * 256 + col] = 0;
                for (unsigned p = 0; p < 12; p++) {
                    // A pixel row comes as 12 planes of 32 bytes, the highest code bit first: p =
                    // 11 is at offset 0, p = 0 at 352. Within a plane the first bit belongs to
                    // column 255.
                    const uint8_t* plane = data + 3 + j * 384 + (11 - p) * 32;
                    for (unsigned byte = 0; byte < 32; byte++)
                        for (unsigned i = 0; i < 8; i++)
                            if (plane[byte] & (0x80u >> i))
                                ctr[row * 256 + 255 - (8 * byte + i)] |= static_cast<uint16_t>(1u << p);
                }
            }
            chip.writeHalf++;
        } else if (chip.mode == 7) {
            fuseRead = true;
        }
    }
    // The chips of a row answer together in one reply, and only with the output enabled.
    if (fuseRead && m_outEn) {
        std::vector<uint8_t> reply(FUSE_REPLY, 0);
        for (unsigned b : chips) {
            if (m_chips[b].mode != 7)
                continue;
            // Bytes of the five channels are interleaved, 40 for each. Channel 2 has its 0xA0 at
            // index 7 and its fuse bytes, bits mirrored, at 117, 122, 127 and 132.
            unsigned c = b % 8;
            reply[c + 5 * 1] = 0xA0;
            for (unsigned i = 0; i < 4; i++)
                reply[c + 5 * (23 + i)] = reversed(m_chips[b].fuses[i]);
        }
        pushOutput(reply);
    }
}

namespace {

// Decodes a two-bit choice of counters or chip rows: 0 gives {0}, 1 gives {1}, 2 gives both, and 3
// gives {1}.
std::vector<unsigned> selection(unsigned sel)
{
    return sel == 2 ? std::vector<unsigned>{0, 1} : std::vector<unsigned>{sel & 1};
}

} // namespace

SimTiledMpx3Board::CounterTables::CounterTables() { SimMpx3Counter::tables(12, toState.data(), toCount.data()); }

const SimTiledMpx3Board::CounterTables& SimTiledMpx3Board::counterTables()
{
    // Built at the first call and then shared by all boards; C++ makes this initialization
    // thread-safe.
    static const CounterTables tables;
    return tables;
}

void SimTiledMpx3Board::readout(uint32_t word)
{
    m_readoutWord = word;
    m_readouts++;
    // The counters are cleared over the full stream, including the part cut off by the limit
    // below.
    std::vector<uint8_t> stream = frameStream((word >> 24) & 3, (word >> 26) & 3, (word >> 28) & 1, true);
    size_t limit = static_cast<size_t>(expectedOutputWords()) * 4;
    if (stream.size() > limit)
        stream.resize(limit);
    pushOutput(stream);
}

// Builds the pixel stream and clears the counters on the way, so a second call returns zeros
// unless counts were added. One chip row with one counter takes 8 + 256 * 5 * 512 = 655,368 bytes.
std::vector<uint8_t> SimTiledMpx3Board::frameStream(unsigned counterSel, unsigned rowSel, bool toCounts, bool fromOmr)
{
    const std::vector<uint16_t>& toCount = counterTables().toCount;
    std::vector<unsigned> counters = selection(counterSel), rows = selection(rowSel);
    std::vector<uint8_t> header(8, 0);
    // The low 40 bits of the tick value go into bytes 2 to 6, highest byte first.
    for (int i = 0; i < 5; i++)
        header[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(m_lastTicks >> (8 * (4 - i)));
    std::vector<uint8_t> stream(header);
    bool single = counters.size() == 1;
    for (unsigned row : rows) {
        for (unsigned c : counters) {
            unsigned pixelRows = 256;
            if (fromOmr) { // the readout image of this counter gives the rows read
                uint8_t image[10];
                // Each counter has two words of readout image: registers 6 and 7 for counter 0, 8
                // and 9 for counter 1, the low word first.
                uint32_t hi = m_readoutOmr[c == 0 ? 1 : 3], lo = m_readoutOmr[c == 0 ? 0 : 2];
                for (int i = 0; i < 4; i++) {
                    image[i] = static_cast<uint8_t>(hi >> (24 - 8 * i));
                    image[4 + i] = static_cast<uint8_t>(lo >> (24 - 8 * i));
                }
                image[8] = image[9] = 0;
                // With the block bit set, a field of 5 reads 32 pixel rows; the three bits allow 1
                // to 128.
                pixelRows = omrField(image, F_ROW_BLOCK_ON) ? 1u << omrField(image, F_ROW_BLOCK) : 256u;
            }
            // one header opens the stream; with both counters another one
            // precedes each row's counter 1
            if (!single && c == 1)
                stream.insert(stream.end(), header.begin(), header.end());
            size_t at = stream.size();
            // Space for five chips is laid out whichever are there, so an absent or disabled chip
            // leaves zeros and the others keep their places.
            stream.resize(at + pixelRows * 5 * 256 * 2, 0);
            for (unsigned chan = 0; chan < 5; chan++) {
                unsigned b = bitOf(row, chan);
                if (!chipPresent(b) || m_power != 1 || !((m_chans >> b) & 1u))
                    continue;
                if (m_chips[b].cleared[c])
                    continue; // zeros, as the stream already holds
                // Only a full read empties the whole counter. After a partial read the remaining
                // rows still hold data, so the flag must stay off.
                if (pixelRows == 256)
                    m_chips[b].cleared[c] = true;
                std::vector<uint16_t>& ctr = m_chips[b].counters[c];
                for (unsigned y = 0; y < pixelRows; y++) {
                    // Within a pixel row, the 512 bytes of channel 0 come first, then those of
                    // channels 1 to 4.
                    uint8_t* out = &stream[at + (y * 5 + chan) * 512];
                    for (unsigned x = 0; x < 256; x++) {
                        uint16_t v = ctr[y * 256 + x];
                        if (toCounts)
                            v = toCount[v & 0xFFF];
                        out[2 * x] = static_cast<uint8_t>(v);
                        out[2 * x + 1] = static_cast<uint8_t>(v >> 8);
                        ctr[y * 256 + x] = 0; // reading clears the counter
                    }
                }
            }
        }
    }
    return stream;
}

// Reorders a full frame so that all chips' data for one pixel row stand together.
std::vector<uint8_t> SimTiledMpx3Board::tdiFrame(unsigned counterSel, unsigned rowSel, bool toCounts)
{
    // the same pixels as a full frame of the chip rows read, one record per
    // pixel row and counter: a header, then that pixel row of every chip row
    // read (five slots each)
    std::vector<uint8_t> full = frameStream(counterSel, rowSel, toCounts, false);
    std::vector<unsigned> counters = selection(counterSel), rows = selection(rowSel);
    const size_t part = 5 * 512, plane = 256 * part;
    // where each chip row's block of each counter starts in the full frame
    std::vector<std::vector<size_t>> block(rows.size(), std::vector<size_t>(counters.size()));
    // Repeats the layout of frameStream(), so the two must change together. For one chip row with
    // both counters the blocks start at 8 and at 8 + 655,360 + 8 = 655,376.
    size_t at = 8;
    for (size_t r = 0; r < rows.size(); r++)
        for (size_t k = 0; k < counters.size(); k++) {
            if (counters.size() > 1 && k == 1)
                at += 8;
            block[r][k] = at;
            at += plane;
        }
    std::vector<uint8_t> out;
    out.reserve(256 * counters.size() * (8 + rows.size() * part));
    for (unsigned y = 0; y < 256; y++) {
        for (size_t k = 0; k < counters.size(); k++) {
            // The first header serves for every record, since all of them come from the same
            // exposure.
            out.insert(out.end(), full.begin(), full.begin() + 8);
            for (size_t r = 0; r < rows.size(); r++) {
                const size_t from = block[r][k] + y * part;
                out.insert(out.end(), full.begin() + static_cast<std::ptrdiff_t>(from),
                           full.begin() + static_cast<std::ptrdiff_t>(from + part));
            }
        }
    }
    return out;
}

uint16_t SimTiledMpx3Board::senseValue(unsigned row, unsigned chan) const
{
    unsigned b = bitOf(row, chan);
    if (chan >= 5 || !chipPresent(b))
        return 0;
    // The code comes from the chip's last OMR frame. A code without volts reads 0; 0.56 V reads
    // 5600, in steps of 0.1 mV.
    auto it = m_senseVolts.find(m_chips[b].sense);
    double v = it == m_senseVolts.end() ? 0.0 : it->second;
    return static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 10000.0)));
}

// ---- SPI -------------------------------------------------------------------

SimTpx3SpiFlash* SimTiledMpx3Board::flashOf(unsigned cs)
{
    // Chip selects are single bits: 2 and 4 are the row flashes, 32 the board flash. The row CPUs,
    // 8 and 16, and unused codes give null.
    if (cs == 2)
        return m_rowFlash[0].get();
    if (cs == 4)
        return m_rowFlash[1].get();
    if (cs == 32)
        return m_boardFlash.get();
    return nullptr;
}

// Ends the old selection before starting the new one. Selecting the same device again therefore
// also closes its current transfer and opens a fresh one.
void SimTiledMpx3Board::spiSelect(unsigned cs)
{
    if (m_cs) { // the previous selection ends
        if (SimTpx3SpiFlash* f = flashOf(m_cs))
            f->deselect();
        else if (m_cs == 8 || m_cs == 16)
            rowCpuFinish(m_cpu[m_cs == 8 ? 0 : 1], m_cs == 8 ? 0 : 1);
    }
    m_cs = cs;
    if (!cs)
        return;
    if (SimTpx3SpiFlash* f = flashOf(cs)) {
        f->select();
    } else if (cs == 8 || cs == 16) {
        RowCpu& cpu = m_cpu[cs == 8 ? 0 : 1];
        // The reply is kept on purpose of the protocol: it answers the previous frame and is
        // clocked out while the new one comes in.
        cpu.frame.clear();
        cpu.outIndex = 0;
    }
}

// Exchanges one byte with the selected device. Nothing selected, a missing CPU or a reply read
// past its end gives 0, and that 0 is shifted into m_spiRx like any other byte.
uint8_t SimTiledMpx3Board::spiTransfer(uint8_t in)
{
    uint8_t out = 0;
    if (SimTpx3SpiFlash* f = flashOf(m_cs)) {
        out = f->transfer(in);
    } else if (m_cs == 8 || m_cs == 16) {
        RowCpu& cpu = m_cpu[m_cs == 8 ? 0 : 1];
        if (cpu.present) {
            out = cpu.outIndex < cpu.reply.size() ? cpu.reply[cpu.outIndex] : 0;
            cpu.outIndex++;
            cpu.frame.push_back(in);
        }
    }
    m_spiRx = m_spiRx << 8 | out;
    return out;
}

// Runs the frame collected during the selection that has just ended and prepares the reply for the
// next one.
void SimTiledMpx3Board::rowCpuFinish(RowCpu& cpu, unsigned row)
{
    // A selection without bytes keeps the earlier reply, so it can still be read.
    if (!cpu.present || cpu.frame.empty())
        return;
    // A frame is exactly 0xAA, a command from 0 to 4 and two parameters;
    // anything else is answered with the BadCmd status bit and runs nothing.
    cpu.badCmd = cpu.frame.size() != 6 || cpu.frame[0] != 0xAA || cpu.frame[1] > 4;
    if (cpu.badCmd) {
        m_refused++;
        rowCpuReply(cpu, row);
        return;
    }
    uint8_t cmd = cpu.frame[1];
    uint16_t p1 = static_cast<uint16_t>(cpu.frame[2] | cpu.frame[3] << 8);
    // Command 0 steps to the next value in mode 160, going back to 0 after the last. Commands 2
    // and 3 are accepted but change nothing; they just renew the reply.
    if (cmd == 0) {
        if (cpu.mode == 160)
            cpu.cycle = (cpu.cycle + 1) % VALUE_COUNT;
    } else if (cmd == 1) {
        cpu.thermal = false;
    } else if (cmd == 4) {
        // AA 04 A1 07 00 00 selects mode 161 with argument 7, which reports value 7.
        cpu.mode = static_cast<uint8_t>(p1 & 0xFF);
        cpu.argument = static_cast<uint8_t>(p1 >> 8);
        cpu.cycle = 0;
    }
    rowCpuReply(cpu, row);
}

void SimTiledMpx3Board::rowCpuReply(RowCpu& cpu, unsigned row)
{
    // Values 5 to 9 are the sense outputs of the row's five chips, worked out now; an index beyond
    // the table gives 0.
    auto value = [&](unsigned index) -> uint16_t {
        if (index >= 5 && index < 10)
            return senseValue(row, index - 5);
        return index < VALUE_COUNT ? static_cast<uint16_t>(cpu.values[index]) : 0;
    };
    uint16_t p1 = 0, p2 = 0;
    switch (cpu.mode) {
    case 160: p1 = static_cast<uint16_t>(cpu.cycle); p2 = value(cpu.cycle); break;
    case 161: p1 = cpu.argument; p2 = value(cpu.argument); break;
    case 162: p1 = cpu.fwBuild; p2 = cpu.fwVersion; break;
    case 164: p1 = cpu.days; p2 = cpu.minutes; break;
    case 165: p1 = KNOWN_SEQ_1; p2 = KNOWN_SEQ_2; break;
    default: break;
    }
    uint8_t status =
        static_cast<uint8_t>((cpu.badCmd ? 0x01 : 0) | (cpu.thermal ? 0x04 : 0) | (m_power == 1 ? 0x08 : 0));
    // Both parameters go out low byte first, unlike the bias frames. The values are fixed at this
    // moment, so a later change shows only after another command.
    cpu.reply = {cpu.mode, status, static_cast<uint8_t>(p1), static_cast<uint8_t>(p1 >> 8), static_cast<uint8_t>(p2),
                 static_cast<uint8_t>(p2 >> 8)};
}
