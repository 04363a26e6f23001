// SimTpx3Chip: a simulated Timepix3 chip as seen from its readout board.
//
// The model is independent of the transport: the board hands it the bytes
// that reach the chip's command input (one pipe-in transfer at a time) and
// collects the 8-byte packets it sends back on its output links. The board
// owns the chip and serialises every call (the chip itself takes no lock).
//
// What the chip understands (command input), one frame per transfer:
//  - a periphery command, 10 bytes: 00 AA, a 32-bit chip header (accepted
//    whatever its value), one byte (periphery << 4 | command), a 16-bit
//    payload, high byte first, and 00. Commands that return data answer with a data
//    packet (byte 0 = the command byte, payload bytes 1-5 = data bytes 0-4)
//    followed by an acknowledge packet (0x71, the command byte, six zeros);
//    every other command answers with the acknowledge alone;
//  - a matrix command: two idle bytes 00 00 (one in the six-byte form), AA,
//    the chip header, a byte with a zero low nibble (0x80-0xD0), its data
//    bytes, and as many idle bytes as led the frame. The data must have the
//    command's exact length: 0x80 load pixel configuration, 32 bytes of
//    column select and 192 bytes per selected column; 0x90 prepare a pixel
//    configuration read, 32 zero bytes; 0xA0 sequential read-out, 32 bytes;
//    0xB0 start data-driven read-out, 32 zero bytes; 0xC0 load the test-pulse
//    column register, 32 bytes; 0xD0 test-pulse register read, none. 0x80,
//    0x90, 0xB0 and 0xC0 are acknowledged; 0xA0 and 0xD0 answer with their
//    data stream only. 0xE0 (matrix reset) comes as a periphery-style packet
//    and is acknowledged; it leaves counters and configuration alone (the
//    counts are the test's to set).
//  - anything else (a wrong lead or trail byte, a wrong length, an unknown
//    matrix command) is dropped without an answer and counted
//    (refusedFrames); the device then sees its reply missing.
//
// Replies with data (data byte k = packet byte k + 1):
//  - configuration reads (0x11 output, 0x21 PLL, 0x31 general, 0x35 slave,
//    0x3D power pulsing) and 0x03 DAC read: data bytes 3-4 = the 16-bit word
//    as written (the DAC read returns code | value << 5 of the DAC asked for);
//  - 0x0E test-pulse configuration: data byte 1 = period, 2 = phase,
//    3-4 = pulse count;
//  - 0x09 e-fuse read: data bytes 1-4 = the 32-bit chip ID;
//  - timer requests: 0x44 low word (data bytes 1-4 = timer bits 0-31, packet
//    bytes 6-7 = bits 32-47), 0x45 high word (bits 32-47 as a 32-bit number),
//    0x46/0x47 low/high word of the last rising shutter edge, 0x48/0x49 of
//    the last falling edge.
//
// Timer: 48 bits of 40 MHz ticks, counting from power-on; reset to 0 by
// TIMER RESET and T0SYNC, loaded 16 bits at a time by SET_15_0, SET_31_16
// and SET_47_32. The chip stamps both shutter edges with it.
//
// Sequential read-out (0xA0) sends one packet per pixel of the whole matrix:
// header nibble 0xA, 16-bit address (double column << 9 | super pixel << 3 |
// pixel), then three counter fields (14, 10 and 4 bits) and two zero bytes.
// What the fields hold depends on the operation mode (general configuration
// bits 1-2), from the counts preloaded per pixel (SimTpx3Counts a, b, c):
//   mode 2 (event count and integral ToT): a = integral ToT (14-bit shift
//          register code), b = event count (10-bit code), c = hit count
//          (4-bit code);
//   modes 0, 1 and 3 (ToA): a = ToA in ticks after the rising shutter edge,
//          sent as the Gray code of (shutter start + a) & 0x3FFF; b = ToT
//          (10-bit code; normally 0 in ToA-only mode); c = fine ToA sent raw.
// Counts outside a counter's range are clipped to its largest value.
// After a 0x90 command the next 0xA0 read-out sends the pixel configuration
// instead: header nibble 0x9, the 6 configuration bits in byte 3 bits 3-0
// and byte 4 bits 7-6. The content of the 0xA0 data bytes is not used.
//
// Column vectors (pixel configuration column select, test-pulse column
// register) travel as 32 bytes in which column c is byte 31 - c / 8, bit
// c % 8. Pixel configuration: a 0 bit selects a column; the selected columns
// follow in ascending order, 192 bytes each, rows 255 down to 0, 6 bits per
// pixel, most significant first. Those 6 bits are kept as the pixel's
// configuration word and read back unchanged.
//
// The test-pulse register read (0xD0) answers with 128 packets, one per
// double column d (address as for pixels, super pixel and pixel 0), byte 5
// bit 0 = column 2d and bit 1 = column 2d + 1.
//
// Power and reset: the chip answers only while powered and out of reset.
// Power-off loses the periphery registers and the pixel configuration;
// reset restores the periphery registers to their power-on values. Test
// content (counts, hits, chip ID) survives both.
#ifndef SIM_SIMTPX3CHIP_H
#define SIM_SIMTPX3CHIP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Counts of one pixel for a sequential read-out (meaning by operation mode,
// see above).
struct SimTpx3Counts {
    uint16_t a = 0;
    uint16_t b = 0;
    uint8_t c = 0;
    bool operator==(const SimTpx3Counts& o) const { return a == o.a && b == o.b && c == o.c; }
};

// One hit of the data-driven stream.
struct SimTpx3Hit {
    uint8_t x = 0;     // column 0-255
    uint8_t y = 0;     // row 0-255
    uint32_t toa = 0;  // 30-bit count of 25 ns ticks (bits 0-13 from the chip, 14-29 added by the board)
    uint16_t tot = 0;  // 0-1022
    uint8_t ftoa = 0;  // 0-15, sent raw
    bool operator==(const SimTpx3Hit& o) const
    {
        return x == o.x && y == o.y && toa == o.toa && tot == o.tot && ftoa == o.ftoa;
    }
};

// One periphery command as the chip received it.
struct SimTpx3Command {
    uint8_t code = 0; // periphery | command
    uint8_t d1 = 0;
    uint8_t d2 = 0;
    uint32_t header = 0;
    uint16_t word() const { return static_cast<uint16_t>(d1 << 8 | d2); }
};

// One matrix command with its data bytes.
struct SimTpx3MatrixFrame {
    uint8_t code = 0;
    uint32_t header = 0;
    std::vector<uint8_t> data;
};

// The chip's periphery registers as last written.
struct SimTpx3Periphery {
    std::array<uint16_t, 32> dac{};      // 9-bit value per DAC code
    std::array<uint32_t, 32> dacWrites{}; // SET_DAC count per code
    uint8_t senseDac = 0;                // DAC code routed to the DAC output (0: none)
    uint8_t extDac = 0;
    uint16_t genCfg = 0x0001;            // general configuration word (polarity 1)
    uint16_t outputCfg = 0xAD01;         // link 0, clock selections 5, optA 1
    uint16_t pllCfg = 0x001D;            // bypass, selVcntrl, dualEdge, phase divider 1
    uint16_t pwrPulsing = 0;
    uint16_t slaveCfg = 0;
    uint8_t tpPhase = 0;
    uint8_t tpPeriod = 0;
    uint16_t tpNumber = 0;
    std::array<uint8_t, 32> ctpr{};      // as received (column c at byte 31 - c/8, bit c%8)
    bool dataDriven = false;             // 0xB0 received, no sequential read-out since

    unsigned opMode() const { return (genCfg >> 1) & 3u; }
    bool testPulses() const { return (genCfg >> 5) & 1u; }
    uint8_t outputLinks() const { return static_cast<uint8_t>(outputCfg & 0xFF); }
};

class SimTpx3Chip {
public:
    static constexpr double TIMER_HZ = 40e6;
    static constexpr int PACKET = 8;
    static constexpr uint32_t DEFAULT_CHIP_ID = 0x00045365; // "E06-W1107"
    static constexpr uint64_t GENERATED_PERIOD = 65536;

    SimTpx3Chip();

    // ---- Board side ---------------------------------------------------------
    // Control pins (power, reset) at time `now` (seconds, steady clock).
    void setPowered(bool on, double now);
    void setReset(bool active);
    bool answers() const { return m_powered && !m_reset; }
    bool powered() const { return m_powered; }

    // Bytes that reach the command input; the answers are appended to `out`.
    // Returns the code of the last command the chip finished (or -1 when none).
    int input(const uint8_t* data, size_t length, double now, std::vector<uint8_t>& out);

    // Shutter edges (the board's acquisition logic drives the shutter).
    void shutterEdge(bool open, double at);
    bool shutterOpen() const { return m_shutterOpen; }

    uint64_t timerAt(double now) const;

    // Voltage on the chip's DAC output pad (what the board ADC measures).
    double dacOutVoltage() const;

    // ---- Test side ----------------------------------------------------------
    void setChipId(uint32_t id) { m_chipId = id; }
    uint32_t chipId() const { return m_chipId; }
    // Chip ID of a name such as "E06-W1107" (column letter, row, wafer); 0 when
    // the name does not have that form.
    static uint32_t chipIdFromName(const std::string& name);
    void setTemperature(double celsius) { m_temperature = celsius; }
    // Band-gap temperature sensor law: T = offset - slope * (V - Vbg).
    void setTemperatureLaw(double offset, double slope)
    {
        m_tempOffset = offset;
        m_tempSlope = slope;
    }
    // Six-byte packet form of boards that drop the two extension bytes:
    // every answer packet is cut to its first 6 bytes and matrix commands
    // end in one trailing idle byte instead of two.
    void setSixBytePackets(bool on) { m_sixByte = on; }
    bool sixBytePackets() const { return m_sixByte; }

    // Counts for sequential read-outs: a whole matrix (65536 entries, index
    // x + 256 * y) used for every read-out, and a queue of matrices of which
    // each read-out takes the next one first (it then stays the current one).
    void setCounts(const std::vector<SimTpx3Counts>& counts);
    void setPixelCounts(unsigned x, unsigned y, SimTpx3Counts counts);
    void queueCounts(const std::vector<SimTpx3Counts>& counts);
    const std::vector<SimTpx3Counts>& counts() const { return m_counts; }
    size_t queuedCountSets() const { return m_countQueue.size(); }
    unsigned readoutCount() const { return m_readouts; }

    // Data-driven hits: a list, or `count` generated hits (generatedHit(i)).
    // Either replaces the previous source and restarts it. Generated hits
    // repeat with a period of GENERATED_PERIOD (every pixel once per period),
    // so that they stream as fast as memory copies, for benchmarks.
    void loadHits(const std::vector<SimTpx3Hit>& hits);
    void setGeneratedHits(uint64_t count);
    uint64_t hitTotal() const { return m_generated ? m_generatedCount : m_hits.size() / PACKET; }
    bool generatedHits() const { return m_generated; }
    // The 8 stream bytes of hit i of the current source.
    void hitPacket(uint64_t i, uint8_t* out) const;
    // Packets of hits first .. first + count - 1, back to back.
    void hitPackets(uint64_t first, uint64_t count, uint8_t* out) const;
    static SimTpx3Hit generatedHit(uint64_t i);

    const SimTpx3Periphery& periphery() const { return m_periph; }
    // Configuration words of the pixels (index x + 256 * y), 6 bits each.
    const std::vector<uint8_t>& pixelConfig() const { return m_pixCfg; }
    // The same in the host's layout: bit 0 mask, bits 1-4 threshold (bit 1 =
    // threshold bit 0), bit 5 test pulse.
    std::vector<uint8_t> pixelConfigHostLayout() const;
    // Every periphery command received (never cleared by power or reset).
    const std::vector<SimTpx3Command>& commands() const { return m_commands; }
    // The last matrix commands received (at most MATRIX_HISTORY).
    static constexpr size_t MATRIX_HISTORY = 64;
    const std::deque<SimTpx3MatrixFrame>& matrixFrames() const { return m_matrix; }
    // Transfers dropped unanswered for their form or length.
    unsigned refusedFrames() const { return m_refused; }
    double shutterStart() const { return m_shutterStartAt; }
    double shutterEnd() const { return m_shutterEndAt; }
    uint64_t shutterStartTicks() const { return m_risingTicks; }
    uint64_t shutterEndTicks() const { return m_fallingTicks; }

    // ---- Codes ----------------------------------------------------------------
    // Shift-register codes of a count (count 0 is the register's start value).
    static uint16_t totCode(unsigned count);   // 10 bits, start 0x3FF
    static uint16_t itotCode(unsigned count);  // 14 bits, start 0x3FFF
    static uint8_t eventCode(unsigned count);  // 4 bits, start 0xF
    static uint16_t grayCode(unsigned value) { return static_cast<uint16_t>((value ^ (value >> 1)) & 0x3FFF); }
    static uint16_t pixelAddress(unsigned x, unsigned y);
    // 8 bytes of a pixel packet: header nibble, address, fields, extension bytes.
    static void packPixel(uint8_t header, unsigned x, unsigned y, uint32_t fieldA, uint32_t fieldB,
                          uint32_t fieldC, uint8_t ext6, uint8_t ext7, uint8_t* out);
    static void encodeHit(const SimTpx3Hit& hit, uint8_t* out);

private:
    void powerOnDefaults();
    static constexpr size_t COLUMN_VECTOR = 32;       // one bit per column
    static constexpr size_t COLUMN_CONFIG_BYTES = 192; // 256 pixels of 6 bits
    static bool isMatrixCode(uint8_t code);
    static bool matrixLengthFits(uint8_t code, const uint8_t* data, size_t n);
    int inputFrames(const uint8_t* data, size_t length, double now, std::vector<uint8_t>& out, size_t matrixIdle);
    void periphery(uint32_t header, uint8_t code, uint8_t d1, uint8_t d2, double now, std::vector<uint8_t>& out);
    // False (nothing done, no answer) when the data do not fit the command.
    bool matrix(uint32_t header, uint8_t code, const uint8_t* data, size_t n, std::vector<uint8_t>& out);
    void loadPixelConfig(const uint8_t* data, size_t n);
    void readoutCounts(std::vector<uint8_t>& out);
    void readoutConfig(std::vector<uint8_t>& out);
    void readoutCtpr(std::vector<uint8_t>& out);
    void setTimerBits(unsigned shift, uint16_t value, double now);

    bool m_powered = false;
    bool m_reset = true;
    SimTpx3Periphery m_periph;
    std::vector<uint8_t> m_pixCfg;
    bool m_configReadArmed = false;

    // timer = m_timerBase + ticks since m_timerEpoch (mod 2^48)
    uint64_t m_timerBase = 0;
    double m_timerEpoch = 0;

    bool m_shutterOpen = false;
    double m_shutterStartAt = 0;
    double m_shutterEndAt = 0;
    uint64_t m_risingTicks = 0;
    uint64_t m_fallingTicks = 0;

    uint32_t m_chipId = DEFAULT_CHIP_ID;
    double m_temperature = 40.0;
    double m_tempOffset = 62.0;
    double m_tempSlope = 533.0;
    bool m_sixByte = false;

    std::vector<SimTpx3Counts> m_counts;
    std::deque<std::vector<SimTpx3Counts>> m_countQueue;
    unsigned m_readouts = 0;

    std::vector<uint8_t> m_hits; // encoded packets, 8 bytes each
    bool m_generated = false;
    uint64_t m_generatedCount = 0;

    std::vector<SimTpx3Command> m_commands;
    std::deque<SimTpx3MatrixFrame> m_matrix;
    unsigned m_refused = 0;
};

#endif // SIM_SIMTPX3CHIP_H
