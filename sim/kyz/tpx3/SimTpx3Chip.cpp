/*
 * Models the chip's command input: a transfer is checked for its frame form, run against the
 * register, pixel and timer state, and answered with 8-byte packets appended to the caller's
 * buffer. input() picks the packet form, inputFrames() tells periphery from matrix frames, and
 * periphery() or matrix() changes the state and builds the replies. Sequential read-outs combine
 * preloaded counts with the operation mode and the timer value stamped at the last rising shutter
 * edge, while data-driven hits are encoded when loaded and later only copied. The chip must be
 * powered and released from reset before it takes a command.
 */
#include "kyz/tpx3/SimTpx3Chip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t TIMER_MASK = (uint64_t(1) << 48) - 1;
constexpr uint8_t ACK = 0x71;
constexpr size_t MATRIX_PIXELS = 65536;

// Count -> register state of a shift-register counter: the state reached
// after `count` steps from the all-ones start value.
template <size_t N>
struct ShiftCodes {
    // The index is the count. A register of n bits runs through 2^n - 1 states, since the all-zero
    // state would feed back zeros for ever, hence tables of 1023, 16383 and 15 entries.
    std::array<uint16_t, N> state{};
    template <typename Step>
    ShiftCodes(uint16_t start, Step step)
    {
        uint16_t s = start;
        for (size_t i = 0; i < N; i++) {
            state[i] = s;
            s = step(s);
        }
    }
};

const ShiftCodes<1023>& totCodes()
{
    // Built once, on the first call. Feedback comes from bits 9 and 6: 0x3FF has both set, their
    // XOR is 0 and the next state is 0x3FE, then 0x3FC, so counts 0, 1, 2 give 0x3FF, 0x3FE,
    // 0x3FC.
    static const ShiftCodes<1023> codes(0x3FF, [](uint16_t s) {
        return static_cast<uint16_t>(((s << 1) & 0x3FF) | (((s >> 9) ^ (s >> 6)) & 1));
    });
    return codes;
}

const ShiftCodes<16383>& itotCodes()
{
    static const ShiftCodes<16383> codes(0x3FFF, [](uint16_t s) {
        return static_cast<uint16_t>(((s << 1) & 0x3FFF) | (((s >> 13) ^ (s >> 12) ^ (s >> 11) ^ (s >> 1)) & 1));
    });
    return codes;
}

const ShiftCodes<15>& eventCodes()
{
    // Counts 0 to 4 give 0xF, 0xE, 0xC, 0x8, 0x1: at 0x8 only bit 3 is set, so the XOR feeds in
    // the first 1. The fifteenth step would be back at 0xF.
    static const ShiftCodes<15> codes(0xF, [](uint16_t s) {
        return static_cast<uint16_t>(((s << 1) & 0xF) | (((s >> 3) ^ (s >> 2)) & 1));
    });
    return codes;
}

void appendPacket(std::vector<uint8_t>& out, const uint8_t (&p)[8]) { out.insert(out.end(), p, p + 8); }

void appendAck(std::vector<uint8_t>& out, uint8_t code)
{
    const uint8_t p[8] = {ACK, code, 0, 0, 0, 0, 0, 0};
    appendPacket(out, p);
}

// Data reply: byte 0 the command, bytes 1-5 the five data bytes, then two
// extra bytes (used by the time-low reply).
void appendReply(std::vector<uint8_t>& out, uint8_t code, uint8_t d0, uint32_t d1to4, uint16_t extra = 0)
{
    // The 32-bit value goes out high byte first in packet bytes 2-5. The e-fuse read of the
    // default chip ID 0x00045365 is thus 09 00 00 04 53 65 00 00.
    const uint8_t p[8] = {code,
                          d0,
                          static_cast<uint8_t>(d1to4 >> 24),
                          static_cast<uint8_t>(d1to4 >> 16),
                          static_cast<uint8_t>(d1to4 >> 8),
                          static_cast<uint8_t>(d1to4),
                          static_cast<uint8_t>(extra >> 8),
                          static_cast<uint8_t>(extra)};
    appendPacket(out, p);
}

// Column vector bit of column c (see the header).
bool columnBit(const uint8_t* v, unsigned c) { return (v[31 - c / 8] >> (c % 8)) & 1u; }

} // namespace

// Both matrices hold all 65536 pixels from here on, and every setter keeps that size, so x + 256 *
// y with x and y in 0-255 is a valid index without further checks.
SimTpx3Chip::SimTpx3Chip() : m_pixCfg(MATRIX_PIXELS, 0), m_counts(MATRIX_PIXELS) {}

// ---- Codes ----------------------------------------------------------------------

uint16_t SimTpx3Chip::totCode(unsigned count) { return totCodes().state[std::min(count, 1022u)]; }

// Clips to the last table entry, so a count of 20000 gives the code of 16382. Without the clip a
// large count would read past the table.
uint16_t SimTpx3Chip::itotCode(unsigned count) { return itotCodes().state[std::min(count, 16382u)]; }

uint8_t SimTpx3Chip::eventCode(unsigned count)
{
    return static_cast<uint8_t>(eventCodes().state[std::min(count, 14u)]);
}

// Each super pixel is 2 columns by 4 rows. For x = 3, y = 6: double column 1, super pixel 1, pixel
// 1 * 4 + 2 = 6, so the address is 0x200 | 0x08 | 0x06 = 0x20E. appendMatrix() walks the inverse
// of this mapping and must change with it.
uint16_t SimTpx3Chip::pixelAddress(unsigned x, unsigned y)
{
    x &= 0xFF;
    y &= 0xFF;
    unsigned dcol = x / 2;
    unsigned spix = y / 4;
    unsigned pix = (x & 1) * 4 + (y & 3);
    return static_cast<uint16_t>(dcol << 9 | spix << 3 | pix);
}

void SimTpx3Chip::packPixel(uint8_t header, unsigned x, unsigned y, uint32_t fieldA, uint32_t fieldB, uint32_t fieldC,
                            uint8_t ext6, uint8_t ext7, uint8_t* out)
{
    // bits 63-60 header, 59-44 address, 43-30 field A, 29-20 field B,
    // 19-16 field C, 15-0 extension bytes
    uint64_t w = uint64_t(header & 0xF) << 60 | uint64_t(pixelAddress(x, y)) << 44 | uint64_t(fieldA & 0x3FFF) << 30 |
                 uint64_t(fieldB & 0x3FF) << 20 | uint64_t(fieldC & 0xF) << 16 | uint64_t(ext6) << 8 | ext7;
    // Most significant byte first, so the header nibble leads byte 0 and the extension bytes land
    // in bytes 6 and 7, where the six-byte form can cut them off.
    for (int i = 0; i < 8; i++)
        out[i] = static_cast<uint8_t>(w >> (56 - 8 * i));
}

void SimTpx3Chip::encodeHit(const SimTpx3Hit& hit, uint8_t* out)
{
    // The chip sends ToA bits 0-13; the board's extension bytes carry bits
    // 22-29 (byte 6) and 14-21 (byte 7).
    packPixel(0xB, hit.x, hit.y, grayCode(hit.toa & 0x3FFF), totCode(hit.tot), hit.ftoa & 0xF,
              static_cast<uint8_t>(hit.toa >> 22), static_cast<uint8_t>(hit.toa >> 14), out);
}

// Multiplying the row by 7, which is odd, permutes the 256 rows, so one period hits each pixel
// exactly once. Hit 256, for example, has x = 0, y = 7, toa = 768, tot = 257, ftoa = 0.
SimTpx3Hit SimTpx3Chip::generatedHit(uint64_t i)
{
    i %= GENERATED_PERIOD;
    SimTpx3Hit h;
    h.x = static_cast<uint8_t>(i % 256);
    h.y = static_cast<uint8_t>((i / 256 * 7) % 256);
    h.toa = static_cast<uint32_t>(i * 3);
    h.tot = static_cast<uint16_t>(1 + i % 1000);
    h.ftoa = static_cast<uint8_t>(i % 16);
    return h;
}

uint32_t SimTpx3Chip::chipIdFromName(const std::string& name)
{
    char letter = 0;
    int y = 0;
    int wafer = 0;
    int used = 0;
    // %n stores how many characters were read and does not count as a conversion, hence 3.
    // Comparing it with the name's size rejects trailing text such as "E06-W1107x".
    if (std::sscanf(name.c_str(), "%c%2d-W%4d%n", &letter, &y, &wafer, &used) != 3 ||
        static_cast<size_t>(used) != name.size())
        return 0;
    int x = letter - 64;
    if (x < 1 || x > 15 || y < 0 || y > 15 || wafer < 0 || wafer > 0xFFF)
        return 0;
    // "E06-W1107" gives x = 5, y = 6 and wafer 1107 = 0x453, packed as 0x00045365. The range
    // checks above keep the three fields from overlapping.
    return static_cast<uint32_t>(x | y << 4 | wafer << 8);
}

// ---- Power, timer, shutter ---------------------------------------------------------

void SimTpx3Chip::powerOnDefaults()
{
    // Replaces the whole structure, so the DAC write counters, the test-pulse column register and
    // the data-driven flag go back too. An armed configuration read is dropped, or the first
    // read-out afterwards would send configuration instead of counts.
    m_periph = SimTpx3Periphery{};
    m_configReadArmed = false;
}

void SimTpx3Chip::setPowered(bool on, double now)
{
    // Only a real change counts: repeating the current state must not wipe the configuration or
    // restart the timer.
    if (on == m_powered)
        return;
    m_powered = on;
    powerOnDefaults();
    std::fill(m_pixCfg.begin(), m_pixCfg.end(), 0);
    m_timerBase = 0;
    m_timerEpoch = now;
    m_shutterOpen = false;
}

void SimTpx3Chip::setReset(bool active)
{
    // Acts on the edge into reset only, so holding reset does no more. The pixel configuration and
    // the timer are left alone, unlike on a power change.
    if (active && !m_reset && m_powered)
        powerOnDefaults();
    m_reset = active;
}

uint64_t SimTpx3Chip::timerAt(double now) const
{
    if (!m_powered)
        return 0;
    // A time before the epoch counts as zero elapsed, because converting a negative double to an
    // unsigned integer is undefined. Half a second after the epoch adds 20000000 ticks.
    double dt = std::max(0.0, now - m_timerEpoch);
    return (m_timerBase + static_cast<uint64_t>(dt * TIMER_HZ)) & TIMER_MASK;
}

void SimTpx3Chip::setTimerBits(unsigned shift, uint16_t value, double now)
{
    // Reads the running timer before replacing 16 of its bits, then makes the result the new base
    // at `now`, so the other 32 bits keep their current value. Writing 2 at shift 16 into 0x12345
    // gives 0x22345.
    uint64_t t = timerAt(now);
    t = (t & ~(uint64_t(0xFFFF) << shift)) | uint64_t(value) << shift;
    m_timerBase = t & TIMER_MASK;
    m_timerEpoch = now;
}

void SimTpx3Chip::shutterEdge(bool open, double at)
{
    // A repeated state is ignored, so the stamps stay those of the real edge. readoutCounts()
    // later takes the rising stamp as the start of its ToA values.
    if (open == m_shutterOpen)
        return;
    m_shutterOpen = open;
    if (open) {
        m_shutterStartAt = at;
        m_risingTicks = timerAt(at);
    } else {
        m_shutterEndAt = at;
        m_fallingTicks = timerAt(at);
    }
}

double SimTpx3Chip::dacOutVoltage() const
{
    if (!answers())
        return 0.0;
    const double bandGap = 0.65;
    switch (m_periph.senseDac) {
    case 0:
        return 0.0;
    case 0x1C: // band gap
        return bandGap;
    case 0x1D: // band-gap temperature: 62 - 533 * (V - Vbg) = T
        // The temperature law solved for the voltage: at the default 40 degrees, 0.65 + (62 - 40)
        // / 533 is about 0.691 V.
        return bandGap + (m_tempOffset - m_temperature) / m_tempSlope;
    default: // a DAC: its value over a 1 V range above 0.1 V
        return 0.1 + (m_periph.dac[m_periph.senseDac & 0x1F] & 0x1FF) / 511.0;
    }
}

// ---- Test content -----------------------------------------------------------------

void SimTpx3Chip::setCounts(const std::vector<SimTpx3Counts>& counts)
{
    // A short list leaves the remaining pixels at zero and surplus entries are ignored. Queued
    // matrices stay queued, and the next count read-out puts the first of them in place of this
    // one.
    m_counts.assign(MATRIX_PIXELS, SimTpx3Counts{});
    std::copy_n(counts.begin(), std::min(counts.size(), MATRIX_PIXELS), m_counts.begin());
}

void SimTpx3Chip::setPixelCounts(unsigned x, unsigned y, SimTpx3Counts counts)
{
    m_counts[(x & 0xFF) + 256 * (y & 0xFF)] = counts;
}

void SimTpx3Chip::queueCounts(const std::vector<SimTpx3Counts>& counts)
{
    std::vector<SimTpx3Counts> m(MATRIX_PIXELS);
    std::copy_n(counts.begin(), std::min(counts.size(), MATRIX_PIXELS), m.begin());
    m_countQueue.push_back(std::move(m));
}

// Hits are encoded here, so changes to the caller's list afterwards have no effect. The generated
// flag must be cleared too, as hitTotal() and hitPackets() choose their source by it.
void SimTpx3Chip::loadHits(const std::vector<SimTpx3Hit>& hits)
{
    m_generated = false;
    m_generatedCount = 0;
    m_hits.resize(hits.size() * PACKET);
    for (size_t i = 0; i < hits.size(); i++)
        encodeHit(hits[i], &m_hits[i * PACKET]);
}

void SimTpx3Chip::setGeneratedHits(uint64_t count)
{
    // Only one period is stored, whatever the count; hitPackets() repeats it.
    m_hits.resize(GENERATED_PERIOD * PACKET);
    for (uint64_t i = 0; i < GENERATED_PERIOD; i++)
        encodeHit(generatedHit(i), &m_hits[i * PACKET]);
    m_generated = true;
    m_generatedCount = count;
}

void SimTpx3Chip::hitPacket(uint64_t i, uint8_t* out) const { hitPackets(i, 1, out); }

void SimTpx3Chip::hitPackets(uint64_t first, uint64_t count, uint8_t* out) const
{
    // A loaded list does not wrap, and nothing here checks the range: the caller must keep first +
    // count within hitTotal().
    if (!m_generated) {
        std::memcpy(out, &m_hits[first * PACKET], count * PACKET);
        return;
    }
    while (count) {
        uint64_t at = first % GENERATED_PERIOD;
        // Copies up to the end of the stored period, then goes on from its start: 10 packets from
        // hit 65530 are 6 from there and 4 from index 0.
        uint64_t n = std::min(count, GENERATED_PERIOD - at);
        std::memcpy(out, &m_hits[at * PACKET], n * PACKET);
        out += n * PACKET;
        first += n;
        count -= n;
    }
}

std::vector<uint8_t> SimTpx3Chip::pixelConfigHostLayout() const
{
    std::vector<uint8_t> host(MATRIX_PIXELS);
    for (size_t i = 0; i < MATRIX_PIXELS; i++) {
        unsigned w = m_pixCfg[i];
        // word bits from the first sent: 5 test, 4-1 threshold bits 0-3, 0 mask
        unsigned thr = ((w >> 4) & 1) | ((w >> 3) & 1) << 1 | ((w >> 2) & 1) << 2 | ((w >> 1) & 1) << 3;
        host[i] = static_cast<uint8_t>((w & 1) | thr << 1 | ((w >> 5) & 1) << 5);
    }
    return host;
}

// ---- Command input ------------------------------------------------------------------

int SimTpx3Chip::input(const uint8_t* data, size_t length, double now, std::vector<uint8_t>& out)
{
    if (!answers())
        return -1;
    if (m_sixByte) {
        // answers in the full form, then each packet cut to 6 bytes
        std::vector<uint8_t> full;
        m_sixByte = false;
        int finished = inputFrames(data, length, now, full, 1);
        m_sixByte = true;
        // The cut loses timer bits 32-47 of the 0x44 reply, which sit in bytes 6-7; the 0x45 reply
        // has them in bytes 4-5 and keeps them.
        for (size_t at = 0; at + PACKET <= full.size(); at += PACKET)
            out.insert(out.end(), full.begin() + static_cast<std::ptrdiff_t>(at),
                       full.begin() + static_cast<std::ptrdiff_t>(at + 6));
        return finished;
    }
    return inputFrames(data, length, now, out, 2);
}

int SimTpx3Chip::inputFrames(const uint8_t* data, size_t length, double now, std::vector<uint8_t>& out,
                             size_t matrixIdle)
{
    // One transfer carries one frame; anything else is dropped unanswered.
    auto idle = [data](size_t at, size_t n) {
        return std::all_of(data + at, data + at + n, [](uint8_t b) { return b == 0; });
    };
    auto header = [data](size_t at) {
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
    };
    // periphery command: 00 AA header(4) code d1 d2 00
    if (length == 10 && data[0] == 0x00 && data[1] == 0xAA && data[9] == 0x00 && !isMatrixCode(data[6])) {
        periphery(header(2), data[6], data[7], data[8], now, out);
        return data[6];
    }
    // matrix command: idle bytes, AA, header(4), code, data, idle bytes
    const size_t frame = 2 * matrixIdle + 6;
    if (length >= frame && idle(0, matrixIdle) && data[matrixIdle] == 0xAA && isMatrixCode(data[matrixIdle + 5]) &&
        idle(length - matrixIdle, matrixIdle)) {
        const uint8_t code = data[matrixIdle + 5];
        if (matrix(header(matrixIdle + 1), code, data + matrixIdle + 6, length - frame, out))
            return code;
    }
    // Also reached when matrix() turns down a well-formed frame for its code or data length.
    m_refused++;
    return -1;
}

// Unknown codes from 0x80 up, such as 0xF0, count as matrix codes too, so matrixLengthFits()
// refuses them instead of periphery() acknowledging them.
bool SimTpx3Chip::isMatrixCode(uint8_t code) { return code >= 0x80 && code != 0xE0; }

void SimTpx3Chip::periphery(uint32_t header, uint8_t code, uint8_t d1, uint8_t d2, double now,
                            std::vector<uint8_t>& out)
{
    m_commands.push_back({code, d1, d2, header});
    const uint16_t word = static_cast<uint16_t>(d1 << 8 | d2);
    SimTpx3Periphery& p = m_periph;
    switch (code) {
    // ANALOG
    case 0x00: p.senseDac = d2 & 0x1F; break;
    case 0x01: p.extDac = d2 & 0x1F; break;
    case 0x02:
        // The payload is value << 5 | DAC code: 0x2005 sets DAC 5 to 0x100. Command 0x03 returns
        // the same packing.
        p.dac[word & 0x1F] = (word >> 5) & 0x1FF;
        p.dacWrites[word & 0x1F]++;
        break;
    case 0x03: {
        unsigned dac = d2 & 0x1Fu;
        appendReply(out, code, 0, uint32_t(dac | p.dac[dac] << 5) & 0xFFFF);
        break;
    }
    case 0x09: appendReply(out, code, 0, m_chipId); break;
    case 0x0C:
        p.tpPhase = d1;
        p.tpPeriod = d2;
        break;
    case 0x0D: p.tpNumber = word; break;
    case 0x0E: appendReply(out, code, 0, uint32_t(p.tpPeriod) << 24 | uint32_t(p.tpPhase) << 16 | p.tpNumber); break;
    // OUTPUT, PLL
    case 0x10: p.outputCfg = word; break;
    case 0x11: appendReply(out, code, 0, p.outputCfg); break;
    case 0x20: p.pllCfg = word; break;
    case 0x21: appendReply(out, code, 0, p.pllCfg); break;
    // GENCFG
    case 0x30: p.genCfg = word; break;
    case 0x31: appendReply(out, code, 0, p.genCfg); break;
    case 0x34: p.slaveCfg = word; break;
    case 0x35: appendReply(out, code, 0, p.slaveCfg); break;
    case 0x3C: p.pwrPulsing = word; break;
    case 0x3D: appendReply(out, code, 0, p.pwrPulsing); break;
    // TIMER
    case 0x40:
    case 0x4A:
        // Base and epoch must move together, as timerAt() adds the time since the epoch to the
        // base.
        m_timerBase = 0;
        m_timerEpoch = now;
        break;
    case 0x41: setTimerBits(0, word, now); break;
    case 0x42: setTimerBits(16, word, now); break;
    case 0x43: setTimerBits(32, word, now); break;
    case 0x44: {
        uint64_t t = timerAt(now);
        appendReply(out, code, 0, static_cast<uint32_t>(t), static_cast<uint16_t>(t >> 32));
        break;
    }
    case 0x45: appendReply(out, code, 0, static_cast<uint32_t>(timerAt(now) >> 32)); break;
    case 0x46: appendReply(out, code, 0, static_cast<uint32_t>(m_risingTicks)); break;
    case 0x47: appendReply(out, code, 0, static_cast<uint32_t>(m_risingTicks >> 32)); break;
    case 0x48: appendReply(out, code, 0, static_cast<uint32_t>(m_fallingTicks)); break;
    case 0x49: appendReply(out, code, 0, static_cast<uint32_t>(m_fallingTicks >> 32)); break;
    default: break; // e-fuse burning, matrix reset (0xE0), control: acknowledged only
    }
    // Comes after the switch so that a data packet always precedes its acknowledge.
    appendAck(out, code);
}

bool SimTpx3Chip::matrixLengthFits(uint8_t code, const uint8_t* data, size_t n)
{
    const bool zeros = std::all_of(data, data + n, [](uint8_t b) { return b == 0; });
    switch (code) {
    case 0x80: { // column select, then 192 bytes per selected column
        // Must come before the count below, which reads all 32 select bytes.
        if (n < COLUMN_VECTOR)
            return false;
        size_t selected = 0;
        for (unsigned c = 0; c < 256; c++)
            selected += columnBit(data, c) ? 0 : 1;
        // A 0 bit selects, so three selected columns need 32 + 3 * 192 = 608 bytes and the whole
        // matrix 49184.
        return n == COLUMN_VECTOR + selected * COLUMN_CONFIG_BYTES;
    }
    case 0x90: // read the whole matrix's configuration
    case 0xB0: return n == COLUMN_VECTOR && zeros;
    case 0xA0:
    case 0xC0: return n == COLUMN_VECTOR;
    case 0xD0: return n == 0;
    default: return false; // not a command of this chip
    }
}

bool SimTpx3Chip::matrix(uint32_t header, uint8_t code, const uint8_t* data, size_t n, std::vector<uint8_t>& out)
{
    // Checked before anything is recorded or changed, so the history holds accepted frames only
    // and the handlers can rely on the data length.
    if (!matrixLengthFits(code, data, n))
        return false;
    m_matrix.push_back({code, header, std::vector<uint8_t>(data, data + n)});
    if (m_matrix.size() > MATRIX_HISTORY)
        m_matrix.pop_front();
    switch (code) {
    case 0x80:
        loadPixelConfig(data, n);
        appendAck(out, code);
        break;
    case 0x90:
        m_configReadArmed = true;
        appendAck(out, code);
        break;
    case 0xA0:
        m_periph.dataDriven = false;
        // The arming serves one read-out only, and the next 0xA0 sends counts again. It outlasts
        // other matrix commands in between, but not a reset or a power change.
        if (m_configReadArmed) {
            m_configReadArmed = false;
            readoutConfig(out);
        } else {
            readoutCounts(out);
        }
        break;
    case 0xB0:
        m_periph.dataDriven = true;
        appendAck(out, code);
        break;
    case 0xC0:
        std::copy_n(data, COLUMN_VECTOR, m_periph.ctpr.begin());
        appendAck(out, code);
        break;
    default: readoutCtpr(out); break; // 0xD0
    }
    return true;
}

void SimTpx3Chip::loadPixelConfig(const uint8_t* data, size_t n)
{
    const uint8_t* select = data;
    const uint8_t* bits = data + COLUMN_VECTOR;
    size_t nbits = (n - COLUMN_VECTOR) * 8;
    size_t pos = 0; // bit position in the stream, most significant bit of byte 0 first
    for (unsigned c = 0; c < 256; c++) {
        // Unselected columns take no bits from the stream and keep their earlier configuration.
        if (columnBit(select, c))
            continue; // not selected
        for (int y = 255; y >= 0; y--) {
            if (pos + 6 > nbits)
                return;
            unsigned w = 0;
            for (int k = 0; k < 6; k++, pos++)
                w = w << 1 | ((bits[pos / 8] >> (7 - pos % 8)) & 1u);
            m_pixCfg[c + 256 * static_cast<unsigned>(y)] = static_cast<uint8_t>(w);
        }
    }
}

namespace {
// Appends one packet per pixel in read-out order (double columns, super
// pixels, pixels), each made by pack(x, y, packet bytes).
template <typename Pack>
void appendMatrix(std::vector<uint8_t>& out, Pack pack)
{
    // Packets go behind whatever the buffer already holds. All 524288 bytes are reserved before
    // the first pointer is handed to pack(), since growing the vector later could move it.
    size_t at = out.size();
    out.resize(at + MATRIX_PIXELS * SimTpx3Chip::PACKET);
    for (unsigned dcol = 0; dcol < 128; dcol++)
        for (unsigned spix = 0; spix < 64; spix++)
            for (unsigned pix = 0; pix < 8; pix++, at += SimTpx3Chip::PACKET)
                pack(dcol * 2 + pix / 4, spix * 4 + (pix & 3), &out[at]);
}
} // namespace

void SimTpx3Chip::readoutCounts(std::vector<uint8_t>& out)
{
    // Only count read-outs use up the queue; a configuration read-out leaves it untouched. Once
    // the queue is empty the last matrix is sent again.
    if (!m_countQueue.empty()) {
        m_counts = std::move(m_countQueue.front());
        m_countQueue.pop_front();
    }
    m_readouts++;
    const unsigned mode = m_periph.opMode();
    // The low 32 bits are enough, as the sum is cut to 14 bits. With a start of 16380 and a = 10
    // the sum 16390 wraps to 6, sent as Gray code 5.
    const uint32_t start = static_cast<uint32_t>(m_risingTicks);
    appendMatrix(out, [&](unsigned x, unsigned y, uint8_t* p) {
        const SimTpx3Counts& k = m_counts[x + 256 * y];
        if (mode == 2)
            packPixel(0xA, x, y, itotCode(k.a), totCode(k.b), eventCode(k.c), 0, 0, p);
        else
            packPixel(0xA, x, y, grayCode((start + k.a) & 0x3FFF), totCode(k.b), k.c & 0xF, 0, 0, p);
    });
}

void SimTpx3Chip::readoutConfig(std::vector<uint8_t>& out)
{
    m_readouts++;
    // configuration bits 5-2 in byte 3 bits 3-0, bits 1-0 in byte 4 bits 7-6:
    // that is field A bits 5-0 of a pixel packet
    appendMatrix(out, [&](unsigned x, unsigned y, uint8_t* p) {
        packPixel(0x9, x, y, m_pixCfg[x + 256 * y], 0, 0, 0, 0, p);
    });
}

void SimTpx3Chip::readoutCtpr(std::vector<uint8_t>& out)
{
    for (unsigned d = 0; d < 128; d++) {
        uint8_t p[8];
        packPixel(0xD, d * 2, 0, 0, 0, 0, 0, 0, p);
        // Byte 5 holds the low bits of field B and field C, both zero here, so it can be
        // overwritten after packing. Columns 6 and 7 come out as bits 0 and 1 of packet 3.
        p[5] = static_cast<uint8_t>((columnBit(m_periph.ctpr.data(), 2 * d) ? 1 : 0) |
                                    (columnBit(m_periph.ctpr.data(), 2 * d + 1) ? 2 : 0));
        appendPacket(out, p);
    }
}
