// The ovarin Medipix3 device against the simulated board: start-up, the
// refusals of a board without a chip, the register, DAC, ADC, interface-DAC
// and bias images, short replies and short buffers, the board flash, and
// the counter matrices.
#include "HostParams.h"
#include "Mpx3DevRig.h"

#include "codecs/Mpx3Stream.h"
#include "kyz/SimTpx3Flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Words = std::vector<u32>;
using Bytes = std::vector<u8>;

// Starts from one fixed set of values and replaces the four fields the tests vary. In the tests
// below depth 2 goes with 12-bit values and depth 3 with 24-bit ones, block 0 selects the full
// matrix, and counter 2 addresses both counters at once.
rv::_Mpx3Config config(u8 depth, u8 colBlock, u8 rowBlock, u8 counter)
{
    rv::_Mpx3Config c{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    c.counterDepth = depth;
    c.colBlock = colBlock;
    c.rowBlock = rowBlock;
    c.counter = counter;
    return c;
}

// Gives one repeatable, scattered value for each of the 256 x 256 pixels. The shift comes before
// the cast and the mask last: index 1 with seed 0 and mask 0xFFF gives 2654435761 >> 7 =
// 0x13C6EF3, then 0xEF3.
Words pattern(u32 seed, u32 mask)
{
    Words w(65536);
    for (size_t i = 0; i < w.size(); i++)
        w[i] = static_cast<u32>((i + seed) * 2654435761u >> 7) & mask;
    return w;
}

// The packets of one periphery and command, in order.
std::vector<SimPacket> packetsOf(const SimOvqMpx3Board& b, u8 perif, u8 cmd)
{
    std::vector<SimPacket> out;
    for (const SimPacket& p : b.packets())
        if (p.perif == perif && p.cmd == cmd)
            out.push_back(p);
    return out;
}

// Builds the byte image of a register set up by the test, to be compared whole with the data of a
// packet the board received.
Bytes omrImage(const OMR& o)
{
    Bytes b(OMR::IMAGE_BYTES);
    o.bytes(b.data());
    return b;
}

// Every test here starts on an initialised device. The chip check matters because initDevice also
// returns 0 for a board without a chip, and the start-up packets are dropped so that a test counts
// only its own.
class Mpx3DevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, rig.init());
        ASSERT_FALSE(rig.dev->chipIDs().empty());
        rig.board.clearPackets();
    }
    HwOvarin::Mpx3Dev& d() { return *rig.dev; }
    Mpx3DevRig rig;
};

// ---- Start-up ---------------------------------------------------------------------------

TEST(Mpx3DevStart, InitialisesInOrderAndReadsIdentityAndFlash)
{
    Mpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    HwOvarin::Mpx3Dev& d = *rig.dev;
    EXPECT_TRUE(d.isConnected());
    EXPECT_EQ("0042", d.serial());
    rv::_DevInfo info{};
    d.devInfo(&info);
    // The serial is the text 0042 with its zeros kept, but as a number it is decimal 42; taken as
    // octal it would be 34.
    EXPECT_EQ(42u, info.serialNumber);
    EXPECT_EQ(std::vector<std::string>{"B01-W0564"}, d.chipIDs());
    EXPECT_EQ("KR6 Firmware 1.4 (simulated)", hostRead(d.parameters(), "Firmware"));
    EXPECT_EQ(4u, d.parameters()->count());
    rv::_DevMpxInfo mpx{};
    d.devMpxInfo(&mpx);
    EXPECT_DOUBLE_EQ(100.0, mpx.biasMax); // from the flash block

    // the start-up's commands, in order: reset, firmware, power off and on,
    // the chip's reset, then four e-fuse reads
    std::vector<std::pair<int, int>> seq;
    // Packets of periphery 4 and of command 0 on periphery 1 are left out, so the comparison
    // covers only the order of the remaining commands.
    for (const SimPacket& p : rig.board.packets())
        if (p.perif != 4 && !(p.perif == 1 && p.cmd == 0))
            seq.emplace_back(p.perif, p.cmd);
    using Seq = std::vector<std::pair<int, int>>;
    const Seq start = {{6, 1}, {2, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    // Seven start commands and four e-fuse passes of four commands make 23 entries. This must be a
    // fatal check, because the iterators below reach up to entry 23.
    ASSERT_GE(seq.size(), start.size() + 16);
    EXPECT_EQ(start, Seq(seq.begin(), seq.begin() + 7));
    const Seq fuseRead = {{1, 0xFF}, {1, 1}, {1, 0xFF}, {1, 1}};
    for (int pass = 0; pass < 4; pass++)
        EXPECT_EQ(fuseRead, Seq(seq.begin() + 7 + 4 * pass, seq.begin() + 11 + 4 * pass));
    // In these words bit 0 is the power, bit 1 releases the reset and bit 8 switches the output
    // on. The masks leave the other pins out of the comparison.
    std::vector<SimPacket> pins = packetsOf(rig.board, 1, 1);
    EXPECT_EQ(0x0u, pins[0].word() & 3);  // power off, in reset
    EXPECT_EQ(0x1u, pins[1].word() & 3);  // power on, in reset
    EXPECT_EQ(0x201u, pins[2].word() & 0x303); // in reset, output off, ninth line
    EXPECT_EQ(0x303u, pins[3].word() & 0x303);         // out of reset, output on
    std::vector<std::string> log = rig.devLog();
    // rfind with position 0 tests for a prefix, so text after the given part of a log line does
    // not matter.
    auto has = [&log](const std::string& start) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has("Param[BiasMax] = 100"));
    EXPECT_TRUE(has("Param[BiasVoltChannel] = 14"));
    EXPECT_TRUE(has("Firmware is: KR6 Firmware 1.4 (simulated)"));
    EXPECT_TRUE(has("ChipID is: B01-W0564"));

    // a second start-up lists the chip once
    ASSERT_EQ(0, d.initDevice());
    EXPECT_EQ(std::vector<std::string>{"B01-W0564"}, d.chipIDs());
}

TEST(Mpx3DevStart, NamesAndErasedFlash)
{
    // This name has no serial part, so the serial is expected to be empty while start-up still
    // succeeds.
    Mpx3DevRig rig("Brastel Ovarin KR6C 01");
    {
        // The flash is changed under the board's lock, and the inner block releases the lock
        // before the device starts up.
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        rig.board.flash().erase();
    }
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ("", rig.dev->serial());
    std::vector<std::string> log = rig.devLog();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "No parameters in IB Flash."));
    // The serial comes from the name in the constructor, without initDevice: the text between the
    // colon and the trailing letter.
    HwOvarin::Mpx3Dev named("x: 1234 A", &rig.host, rig.host.logsDir(), "", "A");
    EXPECT_EQ("1234", named.serial());
}

TEST(Mpx3DevStart, BoardWithoutChipIsKeptButRefusesChipWork)
{
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant);
        Mpx3DevRig rig;
        if (variant == 0)
            rig.board.setChipPresent(false);
        else
            rig.board.setReplyCut(1); // e-fuse replies one byte short: no ID of zeros
        ASSERT_EQ(0, rig.init());
        HwOvarin::Mpx3Dev& d = *rig.dev;
        EXPECT_TRUE(d.isConnected());
        EXPECT_TRUE(d.chipIDs().empty());
        // These buffers have the full sizes of 27 DACs, 65536 pixels and 2 bytes per pixel, so the
        // result 1 below is the refusal for the missing chip and not the -1004 of a short buffer.
        std::vector<u16> dacs(27, 1);
        Words m(65536);
        Bytes cfg(131072);
        EXPECT_EQ(1, d.setDacs(dacs.data(), dacs.size(), 0));
        EXPECT_EQ(1, d.setConfig(config(2, 0, 0, 0)));
        EXPECT_EQ(1, d.readMatrix(m.data(), m.size(), 0, false));
        EXPECT_EQ(1, d.setPixelCfg(cfg.data(), cfg.size()));
        EXPECT_EQ(1, d.startAcquisition(1, 0.1));
        EXPECT_EQ("Device not connected or no chip", std::string(d.lastError()));
    }
}

// ---- Register, DACs, board ADC, interface DACs, bias ------------------------------------

TEST_F(Mpx3DevTest, RegisterImagesAndConfiguration)
{
    OMR expected;
    expected.mode = 1;
    // The index counts from 0 and the table entries from 1, so index 4 picks entry 5, just as
    // index 16 picks entry 17 further down.
    ASSERT_EQ(0, d().senseDac(0, 4));
    std::vector<SimPacket> t = packetsOf(rig.board, 1, 0xFF);
    ASSERT_EQ(1u, t.size());
    expected.senseDac = 5; // entry 5 of the sense table
    EXPECT_EQ(omrImage(expected), t[0].data);
    EXPECT_EQ(5u, t[0].flags);
    EXPECT_EQ(5u, rig.board.omrFields()[SimMpx3Chip::OMR_SENSE_DAC]);

    // Column selection 6 becomes width 3, block 5, which the window test below reads as 32 columns
    // from column 5 * 32 = 160. Selections 10 and 14 use the other widths, where the block is no
    // longer the selection minus one. Selection 0 switches the column block off.
    struct Case {
        u8 colBlock, width, block, select;
    } cases[] = {{0, 0, 0, 0}, {1, 3, 0, 1}, {6, 3, 5, 1}, {10, 2, 2, 1}, {13, 1, 0, 1}, {14, 1, 4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.colBlock));
        ASSERT_EQ(0, d().setConfig(config(1, c.colBlock, 3, 0)));
        auto f = rig.board.omrFields();
        EXPECT_EQ(c.width, f[SimMpx3Chip::OMR_COLUMN_SHIFT]);
        EXPECT_EQ(c.block, f[SimMpx3Chip::OMR_COLUMN_BLOCK]);
        EXPECT_EQ(c.select, f[SimMpx3Chip::OMR_COLUMN_BLOCK_ON]);
        // Row selection 3 is stored as 2 with a separate enable field, since selection 0 stands
        // for all rows.
        EXPECT_EQ(2u, f[SimMpx3Chip::OMR_ROW_BLOCK]);
        EXPECT_EQ(1u, f[SimMpx3Chip::OMR_ROW_BLOCK_ON]);
        EXPECT_EQ(1u, f[SimMpx3Chip::OMR_DEPTH]);
    }

    rig.board.clearPackets();
    ASSERT_EQ(0, d().setExtDac(0, 16, 1.0));
    EXPECT_EQ(31u, rig.board.omrFields()[SimMpx3Chip::OMR_EXT_DAC]); // entry 17 of the sense table
    // The external voltage comes from interface DAC 2, at the same 1638 codes for one volt as in
    // the interface DAC cases below.
    EXPECT_EQ(1638u, rig.board.interfaceDac(2));
}

TEST_F(Mpx3DevTest, DacImagesAndRoundTrip)
{
    std::vector<u16> zero(27, 0);
    ASSERT_EQ(0, d().setDacs(zero.data(), zero.size(), 0));
    std::vector<SimPacket> t = packetsOf(rig.board, 1, 0xFF);
    ASSERT_EQ(2u, t.size()); // mode 1, then the DACs
    // Even with every DAC at zero the image is not empty: its first byte is 0xA0 and the other 35
    // are zero.
    Bytes want(36, 0);
    want[0] = 0xA0;
    EXPECT_EQ(want, t[1].data);

    std::vector<u16> dacs(27);
    // Each value is cut to the width of its DAC, because wider bits could not come back from the
    // chip. An 8-bit DAC at index 10, for example, would get 375 & 255 = 119.
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>((i * 37 + 5) & ((1u << MPX3RX_DACS_DEPTH[i]) - 1));
    ASSERT_EQ(0, d().setDacs(dacs.data(), dacs.size(), 0));
    auto held = rig.board.dacs();
    EXPECT_EQ(dacs, std::vector<u16>(held.begin(), held.end()));
    std::vector<u16> back(27, 0xFFFF);
    ASSERT_EQ(0, d().readDacs(back.data(), back.size()));
    EXPECT_EQ(dacs, back);
}

TEST_F(Mpx3DevTest, AdcInterfaceDacAndBias)
{
    rig.board.setAdcCode(5, 0xABC);
    u16 v = 0;
    ASSERT_EQ(0, d().getADC(5, &v, true));
    EXPECT_EQ(0xABCu, v);
    // The packets are collected before adcValue is called, so that call cannot change the count of
    // three checked below.
    std::vector<SimPacket> data = packetsOf(rig.board, 4, 0);
    // The twelve-bit code is scaled to 5 V: 2748 / 4096 * 5 is about 3.354.
    EXPECT_NEAR(0xABC / 4096.0 * 5.0, d().adcValue(5), 1e-9);
    ASSERT_EQ(3u, data.size());
    // For channel 5 the low bits are 5 >> 1 = 2, giving 0x1A. Channel bit 0 is 0x80 of the second
    // byte and the flag is 0x40, together 0xC0. The last packet differs only in lacking bit 0x08
    // of the first byte.
    EXPECT_EQ((Bytes{0x1A, 0xC0}), data[0].data); // first pass: 0x18 | channel >> 1, channel bit 0 and the flag
    EXPECT_EQ((Bytes{0x12, 0xC0}), data[2].data);

    // the bias sense converts the reading, not the read's result
    IBBiasParams calib("B", false); // as the device: its type, then the flash's values
    calib.setDeviceType(1);
    calib.setVoltCurrentSenseChannels(15, 14);
    calib.readFlashParameters(d().inDeviceConfigParameters());
    // The channels are asked from calib because the flash block can set them. The two codes
    // differ, so swapped channels would give wrong values.
    rig.board.setAdcCode(calib.voltSenseChannel(), 1000);
    rig.board.setAdcCode(calib.currentSenseChannel(), 3000);
    double volts = 0, amps = 0;
    ASSERT_EQ(0, d().biasVoltageCurrentSense(&volts, &amps));
    EXPECT_DOUBLE_EQ(calib.adcToSenseVoltage(1000), volts);
    EXPECT_DOUBLE_EQ(calib.adcToSenseCurrent(3000), amps);

    // The order of the cases matters. 10 V would need code 16380 and is held at 4095, and the -1 V
    // case then expects that 4095 to remain on channel 1. Channel 4 comes last because its error
    // text is checked after the loop.
    struct Case {
        int channel;
        double volts;
        int rc;
        u16 code;
    } cases[] = {{0, 1.0, 0, 1638}, {3, 2.0, 0, 3276}, {1, 10.0, 0, 4095}, {1, -1.0, 0, 4095}, {4, 1.0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        EXPECT_EQ(c.rc, d().setInterfaceDac(static_cast<char>(c.channel), c.volts));
        if (c.rc == 0) { // a negative voltage leaves the code as it was
            EXPECT_EQ(c.code, rig.board.interfaceDac(static_cast<unsigned>(c.channel)));
        }
    }
    EXPECT_EQ("Invalid interface DAC (4). Range is only 0-3.", std::string(d().lastError()));

    ASSERT_EQ(0, d().setBias(50.0));
    EXPECT_EQ(calib.getBiasCode(50.0, true), rig.board.biasCode());
}

TEST_F(Mpx3DevTest, ShortRepliesAndShortBuffersFail)
{
    // Each reply now arrives one byte short. The device must answer -100, and getADC must also
    // replace the caller's old value 7 with 0.
    rig.board.setReplyCut(1);
    u16 v = 7;
    std::vector<u16> dacs(27);
    Words m(65536);
    EXPECT_EQ(-100, d().getADC(1, &v, true));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(-100, d().readDacs(dacs.data(), dacs.size()));
    EXPECT_EQ(-100, d().readMatrix(m.data(), m.size(), 0, false));
    EXPECT_EQ(-100, d().readChipIDs());
    // Full replies are restored and the packet list emptied, so the -1004 results below come from
    // the argument checks and the last check can show that none of these calls sent chip data.
    rig.board.setReplyCut(0);
    rig.board.clearPackets();

    // The configuration buffer is one byte short of 2 * 65536. The DAC and matrix calls below are
    // likewise given one element too few, or a null pointer.
    Bytes cfg(131071), ctpr(31);
    EXPECT_EQ(-1004, d().setDacs(dacs.data(), 26, 0));
    EXPECT_EQ(-1004, d().setDacs(nullptr, 27, 0));
    EXPECT_EQ(-1004, d().readMatrix(m.data(), 65535, 0, false));
    EXPECT_EQ(-1004, d().writeMatrix(nullptr, 65536, 0, false));
    EXPECT_EQ(-1004, d().setPixelCfgs(cfg.data(), cfg.size()));
    EXPECT_EQ(-1004, d().setPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ(-1004, d().setCTPR(ctpr.data(), ctpr.size()));
    EXPECT_EQ(-1004, d().sendTestPulses(1, 1e-4, nullptr));
    EXPECT_TRUE(packetsOf(rig.board, 1, 0xFF).empty()); // nothing reached the chip
}

TEST_F(Mpx3DevTest, UnpluggedBoardFailsCleanly)
{
    // The board goes away after start-up, so the device still holds its chip ID. The reads must
    // therefore fail with a negative transfer error and not with the 1 of a missing chip, while
    // closing must still succeed.
    rig.boards.setPlugged(rig.board, false);
    Words m(65536);
    u16 v = 0;
    std::vector<u16> dacs(27);
    EXPECT_LT(d().readMatrix(m.data(), m.size(), 0, false), 0);
    EXPECT_LT(d().getADC(1, &v, true), 0);
    EXPECT_LT(d().readDacs(dacs.data(), dacs.size()), 0);
    EXPECT_NE(0, d().setConfig(config(2, 0, 0, 0)));
    EXPECT_EQ(0, d().closeDevice());
    EXPECT_FALSE(d().isConnected());
}

// ---- Board flash -----------------------------------------------------------------------

TEST_F(Mpx3DevTest, FlashInfoEraseReadAndPageWrites)
{
    u8 info[21] = {};
    ASSERT_EQ(0, d().flashInfo(info));
    // The three ID bytes stand at positions 1 to 3 of the answer, so byte 0 is left out of the
    // comparison.
    EXPECT_EQ((Bytes{0x20, 0xBA, 0x16}), Bytes(info + 1, info + 4));
    std::vector<SimPacket> set = packetsOf(rig.board, 4, 1);
    ASSERT_FALSE(set.empty());
    EXPECT_EQ(0x04000001u, set.back().word());

    // Programming flash can only clear bits, so the erase to 0xFF has to come before the page
    // writes.
    ASSERT_EQ(0, d().flashErase());
    Bytes back(2048, 0);
    ASSERT_EQ(0, d().flashReadData(back.data(), back.size()));
    EXPECT_EQ(Bytes(2048, 0xFF), back);

    Bytes pages(512);
    for (size_t i = 0; i < pages.size(); i++)
        pages[i] = static_cast<u8>(i * 7);
    ASSERT_EQ(0, d().flashWriteData(pages.data(), pages.size()));
    // The read is longer than the 512 bytes written and ends off a page boundary. Its last byte
    // must still be in the erased state.
    Bytes read(1100, 0);
    ASSERT_EQ(0, d().flashReadData(read.data(), read.size()));
    EXPECT_EQ(pages, Bytes(read.begin(), read.begin() + 512));
    EXPECT_EQ(0xFF, read[1099]);
    // A write of 100 bytes is not made of whole pages and is refused with -1005.
    EXPECT_EQ(-1005, d().flashWriteData(pages.data(), 100));

    ASSERT_EQ(0, d().flashEraseSector(0));
    ASSERT_EQ(0, d().flashReadData(read.data(), 512));
    EXPECT_EQ(Bytes(512, 0xFF), Bytes(read.begin(), read.begin() + 512));
}

// ---- Counter matrices -------------------------------------------------------------------

TEST_F(Mpx3DevTest, WrittenCountersReadBack)
{
    // Each mask keeps the values to those expected to come back unchanged, which for some
    // converted cases is one bit less. 0x0FFF0FFF holds two 12-bit counters in one word, one in
    // each half.
    struct Case {
        u8 depth, counter;
        bool convert;
        u32 mask;
    } cases[] = {
        {2, 0, false, 0xFFF}, {2, 1, false, 0xFFF}, {2, 0, true, 0xFFF},    {2, 1, true, 0x7FF},
        {2, 2, false, 0x0FFF0FFF}, {2, 2, true, 0x0FFF0FFF}, {3, 0, false, 0xFFFFFF},
        {3, 2, false, 0xFFFFFF},   {3, 2, true, 0x7FFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.depth) << "/" << int(c.counter) << "/" << c.convert);
        ASSERT_EQ(0, d().setConfig(config(c.depth, 0, 0, c.counter)));
        // The seed differs between consecutive cases, so data left over from the case before
        // cannot pass as the new one.
        Words in = pattern(c.counter * 11 + c.convert, c.mask);
        if (c.depth == 3 && c.counter == 0) {
            // 24 bits: counter 0 holds the low 12, counter 1 the high 12
            Words lo(65536), hi(65536);
            // A value 0xABC123 is written as 0x123 to counter 0 and 0xABC to counter 1. The single
            // read of counter 0 below must return the two joined again.
            for (size_t i = 0; i < in.size(); i++) {
                lo[i] = in[i] & 0xFFF;
                hi[i] = in[i] >> 12;
            }
            ASSERT_EQ(0, d().writeMatrix(lo.data(), lo.size(), 0, false));
            ASSERT_EQ(0, d().writeMatrix(hi.data(), hi.size(), 1, false));
        } else {
            ASSERT_EQ(0, d().writeMatrix(in.data(), in.size(), c.counter, c.convert));
        }
        // 0xDEAD does not fit in twelve bits, so in the 12-bit cases a pixel the read leaves out
        // would show.
        Words out(65536, 0xDEAD);
        ASSERT_EQ(0, d().readMatrix(out.data(), out.size(), c.counter, c.convert));
        EXPECT_EQ(in, out);
    }
    // a write loads both halves: rows 0-127, then 128-255
    rig.board.clearPackets();
    Words in = pattern(3, 0xFFF);
    ASSERT_EQ(0, d().writeMatrix(in.data(), in.size(), 0, false));
    std::vector<SimPacket> t = packetsOf(rig.board, 1, 0xFF);
    ASSERT_EQ(3u, t.size());
    // Half a matrix is 128 * 256 * 12 / 8 = 49152 bytes of pixel bits, and the packet carries 38
    // bytes more.
    EXPECT_EQ(49190u, t[1].data.size());
    EXPECT_EQ(5u, t[1].flags | 1);
}

TEST_F(Mpx3DevTest, CountsConvertThroughTheCounterTables)
{
    ASSERT_EQ(0, d().setConfig(config(2, 0, 0, 0)));
    // The codes are put straight into the simulated counter, bypassing writeMatrix, so this checks
    // the conversion on the read side by itself. Encoding is needed because the counter does not
    // hold plain counts; pixel 6 serves as the zero beside pixel 5.
    std::vector<u16> codes(65536, SimMpx3Chip::encode(2, 0));
    codes[5] = SimMpx3Chip::encode(2, 123);
    rig.board.setCounterCodes(0, codes);
    Words out(65536);
    ASSERT_EQ(0, d().readMatrix(out.data(), out.size(), 0, true));
    EXPECT_EQ(123u, out[5]);
    EXPECT_EQ(0u, out[6]);
    // the read cleared the counter
    ASSERT_EQ(0, d().readMatrix(out.data(), out.size(), 0, true));
    EXPECT_EQ(0u, out[5]);
}

TEST_F(Mpx3DevTest, RowAndColumnBlocksReadTheirWindowOnly)
{
    Words full(65536);
    // Bit 11 is set in every value, so no written pixel is 0 and the zeros of out mark exactly the
    // pixels that were not read. The low byte is the column: column 160 holds 0x8A0.
    for (size_t i = 0; i < full.size(); i++)
        full[i] = 0x800 | static_cast<u32>(i % 256);
    // Row selection 4 reads 8 rows, so 8 * 256 * 12 + 32 = 24608 bits. Column selection 6 reads 32
    // columns of all rows, 256 * 32 * 12 + 32 = 98336 bits.
    struct Case {
        u8 colBlock, rowBlock;
        u32 bits;
        unsigned rows, firstCol, cols;
    } cases[] = {{0, 4, 8 * 256 * 12 + 32, 8, 0, 256}, {6, 0, 256 * 32 * 12 + 32, 256, 160, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.colBlock));
        // The window of the previous case is still set at this point, so the full matrix is
        // selected again before the whole pattern is written.
        ASSERT_EQ(0, d().setConfig(config(2, 0, 0, 0)));
        ASSERT_EQ(0, d().writeMatrix(full.data(), full.size(), 0, false));
        ASSERT_EQ(0, d().setConfig(config(2, c.colBlock, c.rowBlock, 0)));
        rig.board.clearPackets();
        Words out(65536, 0);
        ASSERT_EQ(0, d().readMatrix(out.data(), out.size(), 0, false));
        std::vector<SimPacket> start = packetsOf(rig.board, 1, 2);
        ASSERT_EQ(1u, start.size());
        // The low 24 bits of the start packet carry the number of bits to read.
        EXPECT_EQ(c.bits, start[0].word() & 0xFFFFFF);
        for (unsigned r = 0; r < 256; r++)
            for (unsigned col = 0; col < 256; col++) {
                bool inside = r < c.rows && col >= c.firstCol && col < c.firstCol + c.cols;
                ASSERT_EQ(inside ? full[r * 256 + col] : 0u, out[r * 256 + col]) << r << "," << col;
            }
    }
    EXPECT_EQ(3076u, (8 * 256 * 12 + 32) / 8);
}

TEST_F(Mpx3DevTest, EraseFastClearAndPixelConfiguration)
{
    ASSERT_EQ(0, d().setConfig(config(2, 0, 0, 0)));
    Words in = pattern(9, 0xFFF);
    std::vector<u16> zero(65536, SimMpx3Chip::encode(2, 0));
    // Both counters are filled anew for each way of clearing, otherwise the second would find the
    // zeros left by the first.
    for (int how = 0; how < 2; how++) {
        ASSERT_EQ(0, d().writeMatrix(in.data(), in.size(), 0, false));
        ASSERT_EQ(0, d().writeMatrix(in.data(), in.size(), 1, false));
        ASSERT_EQ(0, how == 0 ? d().eraseMatrix() : d().fastClearMatrix());
        EXPECT_EQ(zero, rig.board.counterCodes(0)) << how;
        EXPECT_EQ(zero, rig.board.counterCodes(1)) << how;
    }
    EXPECT_EQ(8u, rig.board.pins() & 8); // fast clear released

    Bytes cfg(131072);
    // The product wraps at 16 bits, and since 13 is odd each 16-bit value occurs once: pixel 5042
    // gives 65546 - 65536 = 10. memcpy stores it in the byte buffer without an unaligned access.
    for (size_t i = 0; i < 65536; i++) {
        u16 v = static_cast<u16>(i * 13);
        std::memcpy(&cfg[2 * i], &v, 2);
    }
    ASSERT_EQ(0, d().setPixelCfgs(cfg.data(), cfg.size()));
    std::vector<u16> c1 = rig.board.counterCodes(1);
    // A step of 977 samples 68 pixels across the matrix. The expected word comes from
    // pixelCfgWord, because the counter holds the converted configuration and not the caller's
    // value.
    for (size_t i = 0; i < 65536; i += 977) {
        u16 v;
        std::memcpy(&v, &cfg[2 * i], 2);
        EXPECT_EQ(AMpx3Dev::pixelCfgWord(v), c1[i]) << i;
    }
    // The configuration goes through counter 1 only, so counter 0 must still be as the fast clear
    // left it.
    EXPECT_EQ(zero, rig.board.counterCodes(0));
}

} // namespace
