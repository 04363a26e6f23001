// The simulated Timepix3 chip, driven directly with command bytes: replies
// and acknowledgements, configuration round trips, read-out encodings
// (checked with the host's decoding tables), hits and power.
#include "kyz/tpx3/SimTpx3Chip.h"
#include "codecs/Tpx3Luts.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A powered chip out of reset, its clock started at t = 0.
struct ChipFixture : ::testing::Test {
    SimTpx3Chip chip;
    // Passed to the chip with each frame. Tests move it by hand, so timer values are exact and no
    // real time has to pass.
    double t = 0.0;
    void SetUp() override
    {
        chip.setPowered(true, 0.0);
        chip.setReset(false);
    }
    // One periphery command packet: 00 AA header(4) code d1 d2 00.
    Bytes cmd(uint8_t code, uint8_t d1 = 0, uint8_t d2 = 0)
    {
        const uint8_t p[10] = {0x00, 0xAA, 0, 0, 0, 0, code, d1, d2, 0x00};
        Bytes out;
        // Replies are appended to `out`; a chip that ignores the frame leaves it empty, which is
        // how the tests recognise silence.
        chip.input(p, sizeof p, t, out);
        return out;
    }
    // One matrix command frame: 00 00 AA header(4) code data 00 00.
    Bytes matrix(uint8_t code, const Bytes& data)
    {
        // Matrix frames need two idle bytes at either end where periphery packets have one. The
        // chip refuses the wrong number, so the two helpers cannot stand in for each other.
        Bytes f = {0x00, 0x00, 0xAA, 0, 0, 0, 0, code};
        f.insert(f.end(), data.begin(), data.end());
        f.insert(f.end(), {0x00, 0x00});
        Bytes out;
        chip.input(f.data(), f.size(), t, out);
        return out;
    }
};

Bytes ack(uint8_t code) { return {0x71, code, 0, 0, 0, 0, 0, 0}; }

// Fields of a pixel packet as the host decodes them.
struct Pix {
    // x and y are pixel coordinates; a, b and c are the raw 14-, 10- and 4-bit codes, still to be
    // looked up in the decoding tables according to the operation mode.
    unsigned header, x, y, a, b, c;
};
Pix unpack(const uint8_t* p)
{
    // The address straddles three bytes: B0 20 4x gives 0x204, which is double column 1, super
    // pixel 0, pixel 4.
    unsigned addr = (p[0] << 12 | p[1] << 4 | p[2] >> 4) & 0xFFFF;
    unsigned dcol = addr >> 9, spix = (addr >> 3) & 0x3F, pix = addr & 7;
    // A double column is two pixels wide and a super pixel four high, so bit 2 of the pixel number
    // picks the column and its low two bits the row. Address 0x204 becomes x = 1 * 2 + 1 = 3 and y
    // = 0.
    return {unsigned(p[0] >> 4),
            dcol * 2 + (pix >> 2),
            spix * 4 + (pix & 3),
            (p[2] & 0x0Fu) << 10 | p[3] << 2 | p[4] >> 6,
            (p[4] & 0x3Fu) << 4 | p[5] >> 4,
            p[5] & 0x0Fu};
}

// Mirrors the bit order, so 0x05 becomes 0xA0. The test-pulse register test needs it because the
// host sends that register reversed end to end.
uint8_t reverse8(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}

TEST_F(ChipFixture, CommandsWithoutDataAreAcknowledgedAlone)
{
    // The arguments 1 and 2 must not show up in the reply: a command that returns no data sends
    // just the 8-byte acknowledgement.
    for (uint8_t code : {0x00, 0x01, 0x02, 0x0C, 0x0D, 0x10, 0x20, 0x30, 0x3C, 0x40, 0x41, 0x4A, 0xE0})
        EXPECT_EQ(cmd(code, 1, 2), ack(code)) << std::hex << int(code);
}

TEST_F(ChipFixture, WrittenConfigurationComesBackInDataBytes3And4)
{
    struct Case {
        uint8_t set, read;
        uint16_t word;
    };
    // In these pairs the read code is the set code plus one.
    const Case cases[] = {{0x30, 0x31, 0x0805}, {0x10, 0x11, 0x43FF}, {0x20, 0x21, 0x3F5D}, {0x3C, 0x3D, 0x1ABC}};
    for (Case c : cases) {
        cmd(c.set, c.word >> 8, c.word & 0xFF);
        Bytes r = cmd(c.read);
        ASSERT_EQ(r.size(), 16u);
        Bytes data(r.begin(), r.begin() + 8), tail(r.begin() + 8, r.end());
        EXPECT_EQ(data, (Bytes{c.read, 0, 0, 0, uint8_t(c.word >> 8), uint8_t(c.word), 0, 0}));
        EXPECT_EQ(tail, ack(c.read));
    }
    // 0x0805 has bits 0, 2 and 11 set, and the mode sits in bits 1 and 2: (0x0805 >> 1) & 3 = 2.
    EXPECT_EQ(chip.periphery().opMode(), 2u); // general configuration 0x0805: mode 2
}

TEST_F(ChipFixture, DacValueReadBackAsTheHostDecodesIt)
{
    cmd(0x02, 0x25, 0x85); // DAC 5 = 300
    EXPECT_EQ(chip.periphery().dac[5], 300);
    Bytes r = cmd(0x03, 0, 5);
    ASSERT_EQ(r.size(), 16u);
    // The reply carries the bytes 0x25 and 0x85 as they were written: 0x25 << 3 = 296 and 0x85 >>
    // 5 = 4, together 300.
    EXPECT_EQ((r[4] << 3) | (r[5] >> 5), 300); // data byte 3 << 3 | data byte 4 >> 5
    EXPECT_EQ(r[5] & 0x1F, 5);
}

TEST_F(ChipFixture, TestPulseConfigurationLayout)
{
    cmd(0x0C, 3, 200); // phase 3, period 200
    cmd(0x0D, 0x12, 0x34);
    Bytes r = cmd(0x0E);
    ASSERT_EQ(r.size(), 16u);
    // Phase and period come back in the opposite order to the one they were sent in, so a decoder
    // must not reuse the layout of the set command.
    EXPECT_EQ(r[3], 3);   // data byte 2: phase
    EXPECT_EQ(r[2], 200); // data byte 1: period
    EXPECT_EQ(r[4] << 8 | r[5], 0x1234);
}

TEST_F(ChipFixture, ChipIdFromEfuses)
{
    Bytes r = cmd(0x09);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0x09, 0, 0x00, 0x04, 0x53, 0x65, 0, 0}));
    // The letter's place in the alphabet fills the low four bits, the number next to it the
    // following four, and the wafer number starts at bit 8: 5 | 6 << 4 | 1107 << 8 = 0x45365.
    EXPECT_EQ(SimTpx3Chip::chipIdFromName("E06-W1107"), 0x00045365u);
    EXPECT_EQ(SimTpx3Chip::chipIdFromName("K11-W0042"), 11u | 11u << 4 | 42u << 8);
    // A name without the dash does not parse and yields 0 instead of a partly filled id.
    EXPECT_EQ(SimTpx3Chip::chipIdFromName("E06W1107"), 0u);
    chip.setChipId(0x12345678);
    r = cmd(0x09);
    EXPECT_EQ(Bytes(r.begin() + 2, r.begin() + 6), (Bytes{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(ChipFixture, TimerSetReadAndTimeLowReplyLayout)
{
    // setTimer(1.0): 40 000 000 ticks = 0x2625A00
    cmd(0x41, 0x5A, 0x00);
    // The 48-bit timer is loaded in 16-bit pieces, lowest first: 0x5A00, then 0x0262, then the
    // upper part. Since `t` stays at 0 meanwhile, no ticks slip in between.
    cmd(0x42, 0x02, 0x62);
    cmd(0x43, 0x00, 0x01); // bits 32-47 = 1
    t = 0.5;               // 20 000 000 ticks later
    Bytes lo = cmd(0x44);
    ASSERT_EQ(lo.size(), 16u);
    uint32_t low = uint32_t(lo[2]) << 24 | lo[3] << 16 | lo[4] << 8 | lo[5];
    // The 40 million ticks loaded plus half a second at 40 MHz, so 60 000 000 in the low word.
    EXPECT_EQ(low, 0x2625A00u + 20000000u);
    EXPECT_EQ(lo[0], 0x44);
    EXPECT_EQ(lo[1], 0); // what the stream check looks for
    // The low-word reply also carries bits 32 to 47 in its last two bytes, so they can be had
    // without the separate high-word command.
    EXPECT_EQ(lo[6] << 8 | lo[7], 1);
    EXPECT_EQ(Bytes(lo.begin() + 8, lo.end()), ack(0x44)); // 71 44 ...
    Bytes hi = cmd(0x45);
    EXPECT_EQ(uint32_t(hi[2]) << 24 | hi[3] << 16 | hi[4] << 8 | hi[5], 1u);
    cmd(0x40); // reset
    EXPECT_EQ(chip.timerAt(t), 0u);
}

TEST_F(ChipFixture, ShutterEdgesAreTimeStamped)
{
    // Edge times are in seconds and are stamped in 40 MHz ticks: 0.001 s gives 40 000 and 0.011 s
    // gives 440 000.
    chip.shutterEdge(true, 0.001);
    chip.shutterEdge(false, 0.011);
    t = 0.02;
    auto word = [&](uint8_t code) {
        Bytes r = cmd(code);
        return uint32_t(r[2]) << 24 | r[3] << 16 | r[4] << 8 | r[5];
    };
    EXPECT_EQ(word(0x46), 40000u);
    EXPECT_EQ(word(0x48), 440000u);
    // 0x47 and 0x49 return the upper parts of the start and end stamps, still zero for such small
    // counts.
    EXPECT_EQ(word(0x47), 0u);
    EXPECT_EQ(word(0x49), 0u);
}

TEST_F(ChipFixture, UnpoweredOrResetChipIgnoresCommands)
{
    chip.setReset(true);
    EXPECT_TRUE(cmd(0x09).empty());
    chip.setReset(false);
    // Writes a value other than the reset value first; otherwise the check after the reset pulse
    // would pass even if the reset did nothing.
    cmd(0x30, 0, 0x05);
    chip.setReset(true);
    chip.setReset(false);
    EXPECT_EQ(chip.periphery().genCfg, 0x0001); // reset restores the periphery
    chip.setPowered(false, 1.0);
    EXPECT_TRUE(cmd(0x09).empty());
}

TEST(SimTpx3Codes, CounterCodesDecodeWithTheHostTables)
{
    // Stops at 1022, the largest count the 10-bit code represents. The 14-bit and 4-bit counters
    // below likewise end one short of their full range, at 16382 and 14.
    for (unsigned n = 0; n <= 1022; n++)
        ASSERT_EQ(LUT_TOT[SimTpx3Chip::totCode(n)], n);
    for (unsigned n = 0; n <= 16382; n++)
        ASSERT_EQ(LUT_ITOT[SimTpx3Chip::itotCode(n)], n);
    for (unsigned n = 0; n <= 14; n++)
        ASSERT_EQ(LUT_EVENT[SimTpx3Chip::eventCode(n)], n);
    // The Gray code uses all 16384 states, so unlike the counter codes above it is checked over
    // the full 14 bits.
    for (unsigned n = 0; n < 16384; n++)
        ASSERT_EQ(LUT_TOA[SimTpx3Chip::grayCode(n)], n);
    EXPECT_EQ(SimTpx3Chip::totCode(77), 1);           // a row of the ToT table
    // Counts beyond the range are clipped to the largest one and do not wrap to a small value.
    EXPECT_EQ(SimTpx3Chip::totCode(5000), SimTpx3Chip::totCode(1022)); // clipped
}

// Sequential read-out in each operation mode: the counts held per pixel come
// back through the host's frame decoding.
TEST_F(ChipFixture, SequentialReadoutEncodesCountsPerMode)
{
    chip.shutterEdge(true, 0.001234); // start ticks 49360: low 16 bits non-zero
    chip.shutterEdge(false, 0.002);
    std::vector<SimTpx3Counts> counts(65536);
    // The moduli keep the counts inside the ranges of the 14-, 10- and 4-bit codes, so no clipping
    // hides an error. They also differ from one another, which makes swapped fields show up.
    for (unsigned i = 0; i < 65536; i++)
        counts[i] = {uint16_t((i * 7) % 16000), uint16_t(i % 1000), uint8_t(i % 15)};
    chip.setCounts(counts);
    const uint32_t start = 49360;
    for (unsigned mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        // The mode goes into bits 1 and 2 and bit 0 stays set: modes 0, 1 and 2 give 0x01, 0x03
        // and 0x05.
        cmd(0x30, 0, uint8_t(1 | mode << 1));
        Bytes out = matrix(0xA0, Bytes(32, 0));
        ASSERT_EQ(out.size(), 65536u * 8);
        // Collects the pixels met. Together with the packet count it proves that none is missing
        // or sent twice.
        std::set<unsigned> seen;
        for (size_t at = 0; at < out.size(); at += 8) {
            Pix p = unpack(&out[at]);
            ASSERT_EQ(p.header, 0xAu);
            unsigned i = p.x + 256 * p.y;
            seen.insert(i);
            const SimTpx3Counts& k = counts[i];
            if (mode == 2) {
                ASSERT_EQ(LUT_ITOT[p.a], k.a);
                ASSERT_EQ(LUT_TOT[p.b], k.b);
                ASSERT_EQ(LUT_EVENT[p.c], k.c);
            } else {
                // Outside mode 2 the first field is a time stamp that includes the shutter start,
                // so the start is subtracted modulo 2^14. 49360 leaves 208, so a held count of 7
                // is sent as 215. Without the final mask, stamps that wrapped would come out
                // wrong.
                ASSERT_EQ((LUT_TOA[p.a] - (start & 0xFFFF)) & 0x3FFF, k.a & 0x3FFFu);
                ASSERT_EQ(LUT_TOT[p.b], k.b);
                // The last field is plain binary in these modes; the event table applies to mode 2
                // alone.
                ASSERT_EQ(p.c, k.c & 0xFu);
            }
            ASSERT_EQ(out[at + 6] | out[at + 7], 0);
        }
        EXPECT_EQ(seen.size(), 65536u);
    }
}

TEST_F(ChipFixture, QueuedCountsServeOneReadoutEach)
{
    std::vector<SimTpx3Counts> one(65536), two(65536);
    one[5] = {0, 1, 0};
    two[5] = {0, 2, 0};
    chip.queueCounts(one);
    chip.queueCounts(two);
    // Performs a complete read-out on each call, so calling it uses up one queued set.
    auto totOf5 = [&] {
        Bytes out = matrix(0xA0, Bytes(32, 0));
        for (size_t at = 0; at < out.size(); at += 8) {
            Pix p = unpack(&out[at]);
            if (p.x == 5 && p.y == 0)
                return LUT_TOT[p.b];
        }
        // Reached only if the pixel is missing; 9999 lies above the largest possible count, so it
        // cannot be mistaken for a result. The suffix is needed because both returns of the lambda
        // must have the same type.
        return 9999u;
    };
    EXPECT_EQ(totOf5(), 1u);
    EXPECT_EQ(totOf5(), 2u);
    EXPECT_EQ(totOf5(), 2u); // the last set stays
    EXPECT_EQ(chip.readoutCount(), 3u);
}

// Pixel configuration as the host packs it: 4 chunks of 64 columns behind a
// column select; read back through 0x90 + 0xA0.
TEST_F(ChipFixture, PixelConfigurationLoadsAndReadsBack)
{
    Bytes host(65536);
    for (unsigned i = 0; i < 65536; i++)
        host[i] = uint8_t((i * 37 + i / 256) & 0x3F);
    // A single threshold bit makes the bit order visible: it ends up at 0x10 in the chip's own
    // layout, as checked after loading.
    host[3 + 256 * 9] = 0x02; // threshold 1 only

    // Six bits for each of 65536 pixels make 49152 bytes.
    Bytes stream(49152, 0);
    size_t bit = 0;
    for (unsigned col = 0; col < 256; col++)
        for (int row = 255; row >= 0; row--) {
            // Columns go out in ascending order, but rows within a column from 255 down to 0.
            unsigned h = host[col + 256 * unsigned(row)];
            unsigned thr = (h >> 1) & 0xF;
            // Sending order of the six bits: host bit 5, the four threshold bits with the lowest
            // first, then host bit 0. The threshold is thus mirrored with respect to the host's
            // byte.
            unsigned bits[6] = {(h >> 5) & 1, thr & 1, (thr >> 1) & 1, (thr >> 2) & 1, (thr >> 3) & 1, h & 1};
            for (unsigned b : bits) {
                // Fills each byte from its top bit down, the order in which the bits are sent.
                stream[bit / 8] = uint8_t(stream[bit / 8] | b << (7 - bit % 8));
                bit++;
            }
        }
    for (unsigned chunk = 0; chunk < 4; chunk++) {
        Bytes data(32, 0xFF);
        // A cleared bit selects a column, and column 0 sits in the last byte. Chunk 0 therefore
        // clears bytes 24 to 31 and chunk 3 bytes 0 to 7.
        std::fill(data.begin() + (3 - chunk) * 8, data.begin() + (3 - chunk) * 8 + 8, 0);
        // The 64 selected columns need 64 * 256 * 6 / 8 = 12288 bytes, which must match the
        // selection or the chip refuses the frame.
        data.insert(data.end(), stream.begin() + chunk * 12288, stream.begin() + (chunk + 1) * 12288);
        ASSERT_EQ(matrix(0x80, data), ack(0x80));
    }
    EXPECT_EQ(chip.pixelConfigHostLayout(), host);
    EXPECT_EQ(chip.pixelConfig()[3 + 256 * 9], 0x10); // first threshold bit sent set

    // 0x90 sends back only an acknowledgement; it makes the next 0xA0 deliver configuration,
    // marked by header 9, instead of counters.
    EXPECT_EQ(matrix(0x90, Bytes(32, 0)), ack(0x90));
    Bytes out = matrix(0xA0, Bytes(32, 0));
    ASSERT_EQ(out.size(), 65536u * 8);
    // 0xEE does not fit in six bits, so a pixel that never arrives fails the comparison with
    // `host`.
    Bytes back(65536, 0xEE);
    for (size_t at = 0; at < out.size(); at += 8) {
        Pix p = unpack(&out[at]);
        ASSERT_EQ(p.header, 0x9u);
        unsigned cfg = (out[at + 3] << 2 & 0x3C) | out[at + 4] >> 6;
        unsigned thr = (cfg >> 1) & 0xF;
        // Undoes the mirrored threshold order: the pixel stored as 0x10 has thr = 8, which turns
        // into 1 and gives back the host value 0x02. Bits 0 and 5 keep their places.
        unsigned rev = (thr & 1) << 3 | (thr & 2) << 1 | (thr & 4) >> 1 | (thr & 8) >> 3;
        back[p.x + 256 * p.y] = uint8_t((cfg & 1) | rev << 1 | (cfg & 0x20));
    }
    EXPECT_EQ(back, host);
    // the next read-out gives counters again
    EXPECT_EQ(unpack(matrix(0xA0, Bytes(32, 0)).data()).header, 0xAu);
}

// Test-pulse column register: the host's bytes, bit-reversed end to end on
// the way in, come back through the double-column read-out decoding.
TEST_F(ChipFixture, TestPulseColumnRegisterRoundTrip)
{
    Bytes host(32);
    for (unsigned i = 0; i < 32; i++)
        host[i] = uint8_t(i * 73 + 5);
    Bytes wire(32);
    // Reversing both the byte order and the bits in each byte turns the 256 bits around as a
    // whole: host[0] = 0x05 is sent last, as 0xA0.
    for (unsigned i = 0; i < 32; i++)
        wire[31 - i] = reverse8(host[i]);
    EXPECT_EQ(matrix(0xC0, wire), ack(0xC0));
    // The register read takes no data bytes and answers with one 8-byte packet for each of the 128
    // double columns.
    Bytes out = matrix(0xD0, {});
    ASSERT_EQ(out.size(), 128u * 8);
    Bytes back(32, 0);
    for (size_t k = 0; k < 128; k++) {
        const uint8_t* p = &out[k * 8];
        unsigned dcol = ((p[0] << 3) & 0x78) | (p[1] >> 5);
        // A host byte covers four double columns, the first in its top two bits. Double column 0
        // gives shift 6, and bit 0 of the packet's sixth byte goes to bit 7, bit 1 to bit 6.
        unsigned shift = (3 - (dcol & 3)) * 2;
        back[dcol >> 2] = uint8_t(back[dcol >> 2] | (p[5] & 1) << (shift + 1) | ((p[5] >> 1) & 1) << shift);
    }
    EXPECT_EQ(back, host);
}

TEST_F(ChipFixture, MatrixCommandsAcknowledgedOrStreamed)
{
    EXPECT_EQ(matrix(0xB0, Bytes(32, 0)), ack(0xB0));
    EXPECT_TRUE(chip.periphery().dataDriven);
    // A sequential read-out ends data-driven mode by itself, with no separate command.
    matrix(0xA0, Bytes(32, 0));
    EXPECT_FALSE(chip.periphery().dataDriven);
    ASSERT_FALSE(chip.matrixFrames().empty());
    EXPECT_EQ(chip.matrixFrames().back().code, 0xA0);
    // The recorded frame holds just the payload, without the idle bytes, header or code.
    EXPECT_EQ(chip.matrixFrames().back().data.size(), 32u);
}

// Frames of the wrong form or length are dropped without an answer and leave
// the chip as it was; the same frames in the right form are answered. Each
// case is a frame as it reaches the command input, in the eight-byte form
// (matrix frames led and closed by 00 00) or the six-byte form (by one 00).
TEST(SimTpx3ChipRefusal, WrongFramesGetNoAnswer)
{
    // Lead and trail are parameters so that a case can spoil exactly one of them and keep the rest
    // of the packet valid.
    auto periph = [](uint8_t lead, uint8_t code, uint8_t d1, uint8_t d2, Bytes trail) {
        Bytes f = {lead, 0xAA, 0, 0, 0, 0, code, d1, d2};
        f.insert(f.end(), trail.begin(), trail.end());
        return f;
    };
    // An empty `lead` or `trail` stands for the idle bytes that fit the form, one or two. The
    // helper therefore cannot build a frame with no idle bytes at all.
    auto frame = [](bool six, uint8_t code, const Bytes& data, Bytes lead = {}, Bytes trail = {}) {
        Bytes idle(six ? 1 : 2, 0);
        Bytes f = lead.empty() ? idle : lead;
        f.insert(f.end(), {0xAA, 0, 0, 0, 0, code});
        f.insert(f.end(), data.begin(), data.end());
        const Bytes& t = trail.empty() ? idle : trail;
        f.insert(f.end(), t.begin(), t.end());
        return f;
    };
    // Builds a select field and 192 data bytes per column (256 pixels of 6 bits), plus `extra` to
    // spoil the length. Column 9, for example, clears bit 1 of byte 30. The fill is nonzero so
    // that data taken by mistake would show in the pixels.
    auto pixelCfg = [](size_t columns, size_t extra) { // first `columns` columns selected
        Bytes d(32, 0xFF);
        for (size_t c = 0; c < columns; c++)
            d[31 - c / 8] = uint8_t(d[31 - c / 8] & ~(1u << (c % 8)));
        d.resize(32 + 192 * columns + extra, 0x5A);
        return d;
    };
    Bytes one32(32, 0);
    one32[5] = 1;
    Bytes cfgShort = pixelCfg(64, 0);
    cfgShort.pop_back();
    Bytes cfgFewer = pixelCfg(64, 0);
    // Data for 4 columns while 64 remain selected: a whole number of columns, so only a comparison
    // with the selection can reveal the mismatch.
    cfgFewer.resize(32 + 4 * 192);
    Bytes selectAlone = pixelCfg(1, 0);
    selectAlone.resize(32);
    Bytes noisy = periph(0, 0x30, 0, 5, {0});
    noisy.insert(noisy.begin(), 0x12);
    struct Case {
        const char* what;
        bool six;
        Bytes frame;
    } cases[] = {
        {"periphery lead 0x55", false, periph(0x55, 0x30, 0, 5, {0})},
        {"periphery trail 0x01", false, periph(0, 0x30, 0, 5, {1})},
        {"periphery without trail", false, periph(0, 0x30, 0, 5, {})},
        {"periphery with two trail bytes", false, periph(0, 0x30, 0, 5, {0, 0})},
        {"noise before the frame", false, noisy},
        {"periphery frame of a matrix code", false, periph(0, 0xC0, 0, 5, {0})},
        {"matrix lead of one idle byte", false, frame(false, 0xC0, Bytes(32, 1), {0})},
        {"matrix lead 00 01", false, frame(false, 0xC0, Bytes(32, 1), {0, 1})},
        {"matrix trail 00 01", false, frame(false, 0xC0, Bytes(32, 1), {}, {0, 1})},
        {"matrix trail of one idle byte", false, frame(false, 0xC0, Bytes(33, 1), {}, {0})},
        {"CTPR of 31 bytes", false, frame(false, 0xC0, Bytes(31, 1))},
        {"CTPR of 33 bytes", false, frame(false, 0xC0, Bytes(33, 1))},
        {"pixel configuration one byte short", false, frame(false, 0x80, cfgShort)},
        {"pixel configuration one byte long", false, frame(false, 0x80, pixelCfg(64, 1))},
        {"pixel configuration of 4 columns for 64", false, frame(false, 0x80, cfgFewer)},
        {"column select alone", false, frame(false, 0x80, selectAlone)},
        {"configuration read with a set byte", false, frame(false, 0x90, one32)},
        {"configuration read of 31 bytes", false, frame(false, 0x90, Bytes(31, 0))},
        {"read-out of 31 bytes", false, frame(false, 0xA0, Bytes(31, 0))},
        {"read-out of 33 bytes", false, frame(false, 0xA0, Bytes(33, 0))},
        {"read-out without data", false, frame(false, 0xA0, {})},
        {"data-driven with a set byte", false, frame(false, 0xB0, one32)},
        {"data-driven of 4 bytes", false, frame(false, 0xB0, Bytes(4, 0))},
        {"register read with data", false, frame(false, 0xD0, Bytes(1, 0))},
        {"unknown matrix command", false, frame(false, 0xF0, Bytes(32, 0))},
        {"six-byte form: matrix lead 00 00", true, frame(true, 0xC0, Bytes(32, 1), {0, 0})},
        {"six-byte form: matrix trail 00 00", true, frame(true, 0xC0, Bytes(32, 1), {}, {0, 0})},
        {"six-byte form: CTPR of 31 bytes", true, frame(true, 0xC0, Bytes(31, 1))},
        {"six-byte form: pixel configuration one byte long", true, frame(true, 0x80, pixelCfg(4, 1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With a new chip per case, the refusal counter must be exactly 1 and the state checks
        // compare against reset values.
        SimTpx3Chip chip;
        chip.setPowered(true, 0.0);
        chip.setReset(false);
        chip.setSixBytePackets(c.six);
        Bytes out;
        EXPECT_EQ(-1, chip.input(c.frame.data(), c.frame.size(), 0.0, out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(1u, chip.refusedFrames());
        // A refused frame must leave no trace: it is neither logged as a command or matrix frame
        // nor allowed to change registers or pixels.
        EXPECT_TRUE(chip.commands().empty());
        EXPECT_TRUE(chip.matrixFrames().empty());
        EXPECT_EQ(0x0001, chip.periphery().genCfg);
        EXPECT_EQ(0, chip.periphery().ctpr[0]);
        EXPECT_FALSE(chip.periphery().dataDriven);
        EXPECT_EQ(0, chip.pixelConfig()[0]);
    }
    // the right frames, as a check on the table's building blocks
    struct Good {
        bool six;
        Bytes frame;
        // Expected reply length: packets have 8 bytes in one form and 6 in the other, so a full
        // read-out is 65536 times that. A pixel configuration that selects no column and brings no
        // data is valid and gets acknowledged.
        size_t answer;
    } good[] = {
        {false, periph(0, 0x30, 0, 5, {0}), 8},
        {false, frame(false, 0xC0, Bytes(32, 1)), 8},
        {false, frame(false, 0x80, pixelCfg(64, 0)), 8},
        {false, frame(false, 0x80, pixelCfg(0, 0)), 8},
        {false, frame(false, 0x90, Bytes(32, 0)), 8},
        {false, frame(false, 0xB0, Bytes(32, 0)), 8},
        {false, frame(false, 0xD0, {}), 128 * 8},
        {true, frame(true, 0xC0, Bytes(32, 1)), 6},
        {true, frame(true, 0x80, pixelCfg(4, 0)), 6},
        {true, frame(true, 0xA0, Bytes(32, 0)), 65536 * 6},
    };
    for (const Good& g : good) {
        SimTpx3Chip chip;
        chip.setPowered(true, 0.0);
        chip.setReset(false);
        chip.setSixBytePackets(g.six);
        Bytes out;
        chip.input(g.frame.data(), g.frame.size(), 0.0, out);
        EXPECT_EQ(g.answer, out.size());
        EXPECT_EQ(0u, chip.refusedFrames());
    }
}

TEST(SimTpx3Codes, HitPacketLayout)
{
    uint8_t p[8];
    SimTpx3Chip::encodeHit({0, 0, 0, 0, 0}, p);
    EXPECT_EQ(Bytes(p, p + 8), (Bytes{0xB0, 0, 0, 0, 0x3F, 0xF0, 0, 0})); // ToT 0 = register state 0x3FF
    // The time is composed so that its parts land in different bytes: the low 14 bits are 5, and
    // the rest is 256 + 2 = 0x0102, which appears in the last two bytes as 1 and 2.
    SimTpx3Hit h{3, 0, (1u << 22) + 2u * (1u << 14) + 5u, 17, 9};
    SimTpx3Chip::encodeHit(h, p);
    Pix f = unpack(p);
    EXPECT_EQ(p[0], 0xB0);
    EXPECT_EQ(p[1], 0x20);
    EXPECT_EQ(p[2] >> 4, 4); // dcol 1, pix 4: x 3
    EXPECT_EQ(f.x, 3u);
    // The time field is Gray coded, so it has to go through the table before it can be compared
    // with 5.
    EXPECT_EQ(LUT_TOA[f.a], 5u);
    EXPECT_EQ(LUT_TOT[f.b], 17u);
    EXPECT_EQ(f.c, 9u);
    EXPECT_EQ(p[6], 1);
    EXPECT_EQ(p[7], 2);
}

} // namespace
