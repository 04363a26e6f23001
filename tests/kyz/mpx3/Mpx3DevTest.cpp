// The Medipix3 board device against the simulated board: start-up, the
// refusals of a closed device, configuration, counter matrices, bias, ADC
// and test pulses.
#include "../BadValueRows.h"
#include "HostParams.h"
#include "Mpx3DevRig.h"
#include "devices/IBBiasParams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using Words = std::vector<u32>;

// Builds a chip configuration from fixed defaults and the four fields these tests vary. Depths 0,
// 1 and 2 give 1-bit, 6-bit and 12-bit counting, and depth 3 the 24-bit pair; counter 2 stands for
// both counters together.
rv::_Mpx3Config config(u8 depth, u8 colBlock, u8 rowBlock, u8 counter)
{
    rv::_Mpx3Config c{2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0};
    c.counterDepth = depth;
    c.colBlock = colBlock;
    c.rowBlock = rowBlock;
    c.counter = counter;
    return c;
}

// Makes repeatable, scattered test words by multiplying, shifting and masking the pixel index. The
// seed only moves the sequence: pattern(2, m) at pixel i equals pattern(1, m) at pixel i + 1. With
// seed 1 and mask 0xFFF the first word is 2654435761 >> 7 = 20737779, masked to 3827.
Words pattern(u32 seed, u32 mask)
{
    Words w(65536);
    for (size_t i = 0; i < w.size(); i++)
        w[i] = static_cast<u32>((i + seed) * 2654435761u >> 7) & mask;
    return w;
}

// Searches the board's whole write history, so a match says that the value was written at some
// time, not that it was the last write or came in a given order.
bool wroteRegister(const SimMpx3Board& b, u32 perif, u32 reg, u32 value)
{
    for (auto& w : b.registerWrites())
        if (w.first == SimFpBoard::regAddr(perif, reg) && w.second == value)
            return true;
    return false;
}

// ---- Start-up ---------------------------------------------------------------------------

TEST(Mpx3DevStart, InitialisesBoardChipAndParameters)
{
    Mpx3DevRig rig;
    auto entries = simTpx3DefaultIbmdEntries();
    // A 20-byte entry is added to the default flash block, to be read back below through the
    // device's parameters.
    SimTpx3IbmdEntry calibEntry;
    calibEntry.name = "Calib";
    calibEntry.type = 1;
    calibEntry.value.assign(20, 0x5A);
    entries.push_back(calibEntry);
    rig.board.setIbFlashBlock(simTpx3IbmdBlock(entries));
    ASSERT_EQ(0, rig.init());
    HwKyz::Mpx3Dev& d = *rig.dev;
    EXPECT_TRUE(d.isConnected());
    EXPECT_EQ(std::vector<std::string>{"C05-W0123"}, d.chipIDs());
    EXPECT_EQ("Firmware v 2.1 (13.12.2024)", hostRead(d.parameters(), "Firmware"));
    EXPECT_EQ("0001", hostRead(d.parameters(), "DeviceSerial"));
    EXPECT_EQ("MPX3SIM", hostRead(d.parameters(), "USB3Serial"));
    rv::_DevMpxInfo info{};
    d.devMpxInfo(&info);
    EXPECT_EQ(65536u, info.pixelCount);
    EXPECT_DOUBLE_EQ(0.0, info.biasMin);
    EXPECT_DOUBLE_EQ(100.0, info.biasMax);
    EXPECT_TRUE(d.inDeviceConfigParameters()->hasParam("BiasMax"));
    // a long flash value is loaded when first read, through the reader the parameters keep
    rv::IParam* calib = d.inDeviceConfigParameters()->get("Calib");
    ASSERT_NE(nullptr, calib);
    // The read comes before the size and the raw bytes are checked, because it is what loads the
    // value.
    hostRead(calib);
    ASSERT_EQ(20u, calib->byteSize());
    EXPECT_EQ(std::vector<u8>(20, 0x5A), std::vector<u8>(calib->getRaw(), calib->getRaw() + 20));
    EXPECT_EQ(rig.host.logsDir() + std::string("/kyzmpx3_0001.log"), d.logPath());
    EXPECT_NE(std::string::npos, TestTarvo::readFile(d.logPath()).find("ChipID is: C05-W0123"));

    // power cycled, then reset pulsed low and released: chip powered and running
    std::vector<u32> pins;
    // Keeps the writes to the pin register in their order. Bit 0 is the chip's power and bit 1 its
    // reset line, which is active low.
    for (auto& w : rig.board.registerWrites())
        if (w.first == SimFpBoard::regAddr(4, 1))
            pins.push_back(w.second);
    auto off = std::find_if(pins.begin(), pins.end(), [](u32 p) { return !(p & 1); });
    ASSERT_NE(pins.end(), off);
    // The search starts at the power-off write, so a reset pulse found here must have come after
    // it. A pin value ending in binary 01 matches: power on, reset held low.
    auto reset = std::find_if(off, pins.end(), [](u32 p) { return (p & 1) && !(p & 2); });
    EXPECT_NE(pins.end(), reset);
    // Both bits are set at the end of start-up: powered and out of reset.
    EXPECT_EQ(3u, rig.board.pins() & 3u);
    EXPECT_EQ(0, d.closeDevice());
    EXPECT_FALSE(d.isConnected());
    EXPECT_EQ(0u, rig.board.pins() & 1u); // powered off
}

TEST(Mpx3DevStart, BoardWithoutSerialOrParameterBlock)
{
    // With no serial in the device ID the log name falls back to 001. With an empty flash block
    // there is no bias range, so the maximum reads 0 and setBias fails, while initDevice itself
    // still succeeds.
    Mpx3DevRig rig("QuorDAQ KR6");
    rig.board.setIbFlashBlock({});
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(rig.host.logsDir() + std::string("/kyzmpx3_001.log"), rig.dev->logPath());
    rv::_DevMpxInfo info{};
    rig.dev->devMpxInfo(&info);
    EXPECT_DOUBLE_EQ(0.0, info.biasMax);
    EXPECT_EQ(-1, rig.dev->setBias(10.0));
}

TEST(Mpx3DevStart, SerialCannotMoveTheLog)
{
    // The serial becomes part of the log's file name, so one holding path steps must still give a
    // file under the logs folder with no "../" left in the path.
    Mpx3DevRig rig("QuorDAQ KR6 WA sn: ../../x");
    ASSERT_EQ(0, rig.init());
    std::string path = rig.dev->logPath();
    EXPECT_EQ(0u, path.find(rig.host.logsDir() + std::string("/kyzmpx3_")));
    EXPECT_EQ(std::string::npos, path.find("../"));
}

TEST(Mpx3DevStart, OnlyAFailedChipIdReadMeansNoChip)
{
    {
        // fuses that read zero are an ID like any other: the chip is used
        Mpx3DevRig rig;
        rig.board.setFuses({0, 0, 0, 0});
        ASSERT_EQ(0, rig.init());
        ASSERT_EQ(1u, rig.dev->chipIDs().size());
        EXPECT_FALSE(rig.dev->chipIDs().front().empty());
        EXPECT_FALSE(rig.host.devLog().contains("No chip connected"));
        Words w(65536);
        EXPECT_EQ(0, rig.dev->readMatrix(w.data(), w.size(), true));
    }
    {
        // the chip-ID exchange fails: no chip to work with
        Mpx3DevRig rig;
        // The pipe read fails during start-up, yet initDevice returns 0: a board without a chip is
        // still a usable device.
        rig.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0);
        ASSERT_EQ(0, rig.init());
        // The fault is lifted before the calls below, so their refusal comes from the missing chip
        // and not from a pipe that still fails.
        rig.board.clearFaults();
        EXPECT_TRUE(rig.dev->chipIDs().empty());
        EXPECT_TRUE(rig.host.devLog().contains("No chip connected"));
        Words w(65536);
        EXPECT_EQ(1, rig.dev->readMatrix(w.data(), w.size(), true));
        EXPECT_EQ(1, rig.dev->startAcquisition(1, 0.1));
    }
}

TEST(Mpx3DevStart, OpenFailuresReturnTheTransportCode)
{
    {
        // The second argument keeps the rig from writing the firmware image, so the open gets as
        // far as configuring the FPGA and fails there.
        Mpx3DevRig rig(SimMpx3Board::defaultDeviceId(), false); // no image
        int rc = rig.init();
        EXPECT_EQ(FPDev::ERR_FPGA_CONFIG, rc);
        EXPECT_TRUE(rig.host.devLog().contains("Cannot open device 0001, error=-103"));
        EXPECT_FALSE(rig.dev->isConnected());
    }
    {
        Mpx3DevRig rig;
        rig.board.refuseOpen(true);
        EXPECT_EQ(FPDev::ERR_OPEN, rig.init());
    }
}

TEST(Mpx3DevStart, ClosedDeviceRefuses)
{
    Mpx3DevRig rig;
    // make() builds the device without initDevice, so it has never been connected.
    HwKyz::Mpx3Dev& d = rig.make();
    Words w(65536, 0);
    std::vector<u8> cfg(131072, 0);
    u16 dacs[27] = {0};
    u8 ctpr[32] = {0};
    u16 adc = 0;
    // The calls run while this table is being filled, from top to bottom; the loop afterwards only
    // compares the stored codes. The lastError check after the loop therefore sees the text left
    // by the last call, setBias.
    struct { const char* op; int rc; } cases[] = {
        {"eraseMatrix", d.eraseMatrix()},
        {"setConfig", d.setConfig(config(2, 0, 0, 0))},
        {"setDacs", d.setDacs(dacs, 27, 0)},
        {"senseDac", d.senseDac(0, 1)},
        {"writeMatrix", d.writeMatrix(w.data(), w.size(), false)},
        {"setPixelCfg", d.setPixelCfg(cfg.data(), cfg.size())},
        {"sendTestPulses", d.sendTestPulses(10, 1e-5, ctpr)},
        {"resetMedipix", d.resetMedipix()},
        {"getADC", d.getADC(3, &adc)},
        {"setBias", d.setBias(10.0)},
    };
    for (auto& c : cases) {
        EXPECT_EQ(1, c.rc) << c.op;
    }
    EXPECT_STREQ("Device not connected", d.lastError());
    // Reading and acquiring need a chip as well as a connection, so their refusal carries a
    // message of its own.
    EXPECT_EQ(1, d.readMatrix(w.data(), w.size(), false));
    EXPECT_EQ(1, d.startAcquisition(1, 0.1));
    EXPECT_STREQ("Device not connected or no chip", d.lastError());
}

// ---- Operations on one initialised device --------------------------------------------------

class Mpx3DevOps : public ::testing::Test {
protected:
    // One device is started for the whole suite and shared by its tests. What a test leaves on the
    // board, such as counters, DACs or injected faults, can reach the next one, so a test that
    // changes the board's behaviour has to put it back.
    static void SetUpTestSuite()
    {
        rig = new Mpx3DevRig();
        ASSERT_EQ(0, rig->init());
    }
    static void TearDownTestSuite()
    {
        delete rig;
        rig = nullptr;
    }
    // Gives each test the same start: 12-bit depth, no column or row block, counter 0, and no chip
    // frames recorded from earlier tests.
    void SetUp() override
    {
        ASSERT_NE(nullptr, rig);
        ASSERT_EQ(0, dev().setConfig(config(2, 0, 0, 0)));
        rig->board.clearChipFrames();
    }
    HwKyz::Mpx3Dev& dev() { return *rig->dev; }
    SimMpx3Board& board() { return rig->board; }

    static Mpx3DevRig* rig;
};
Mpx3DevRig* Mpx3DevOps::rig = nullptr;

TEST_F(Mpx3DevOps, ConfigurationBytesSetTheRegister)
{
    using B = SimMpx3Board;
    // Pairs the block codes of the configuration with the register fields they must become. Column
    // code 9 gives shift 2, block 0 and the enable bit, while code 0 leaves all three at 0. Row
    // code 3 gives field 2 and row code 1 gives field 0, so only the enable bit tells row code 1
    // from no block at all.
    struct { u8 colBlock, rowBlock; unsigned shift, block, blockOn, rowField, rowOn; } cases[] = {
        {0, 0, 0, 0, 0, 0, 0}, {3, 0, 3, 2, 1, 0, 0}, {9, 0, 2, 0, 1, 0, 0},
        {14, 0, 1, 4, 1, 0, 0}, {0, 3, 0, 0, 0, 2, 1}, {0, 1, 0, 0, 0, 0, 1},
    };
    for (auto& c : cases) {
        ASSERT_EQ(0, dev().setConfig(config(1, c.colBlock, c.rowBlock, 0))) << int(c.colBlock);
        auto f = board().omrFields();
        EXPECT_EQ(c.shift, f[B::OMR_COLUMN_SHIFT]) << int(c.colBlock);
        EXPECT_EQ(c.block, f[B::OMR_COLUMN_BLOCK]) << int(c.colBlock);
        EXPECT_EQ(c.blockOn, f[B::OMR_COLUMN_BLOCK_ON]) << int(c.colBlock);
        EXPECT_EQ(c.rowField, f[B::OMR_ROW_BLOCK]) << int(c.rowBlock);
        EXPECT_EQ(c.rowOn, f[B::OMR_ROW_BLOCK_ON]) << int(c.rowBlock);
        EXPECT_EQ(1u, f[B::OMR_DEPTH]);
    }
    rv::_Mpx3Config c = config(2, 0, 0, 0);
    c.gainMode = 2;
    c.polarity = 0;
    c.csmSpm = 1;
    ASSERT_EQ(0, dev().setConfig(c));
    auto f = board().omrFields();
    // These fields are checked by their index: 17 takes gainMode, 2 takes polarity and 13 takes
    // csmSpm.
    EXPECT_EQ(2u, f[17]);
    EXPECT_EQ(0u, f[2]);
    EXPECT_EQ(1u, f[13]);
    // settings the register cannot hold
    EXPECT_EQ(rv::ERR_INVALID_ARG, dev().setConfig(config(4, 0, 0, 0)));
    // Column code 14 is accepted above, so 15 is the first value past the range, as depth 4 is
    // after the 24-bit depth 3.
    EXPECT_EQ(rv::ERR_INVALID_ARG, dev().setConfig(config(2, 15, 0, 0)));
    EXPECT_EQ(rv::ERR_INVALID_ARG, dev().setConfig(config(2, 0, 9, 0)));
}

TEST_F(Mpx3DevOps, PixelConfigurationLandsInCounterOne)
{
    // Two bytes per pixel, 65536 pixels. Bytes 2 and 3 therefore belong to pixel 1, and its
    // neighbours stay zero.
    std::vector<u8> cfg(131072, 0);
    cfg[2] = 0xFF; // pixel 1: 0xFFFF
    cfg[3] = 0xFF;
    ASSERT_EQ(0, dev().setPixelCfg(cfg.data(), cfg.size()));
    auto codes = board().counterCodes(1);
    // A zero configuration is stored as 0x801, and one with every bit set as the 12-bit
    // complement, 0x7FE. Pixels 0 and 65535 show that the change did not spill over and that the
    // far end was written too.
    EXPECT_EQ(0x801, codes[0]);
    EXPECT_EQ(0x7FE, codes[1]);
    EXPECT_EQ(0x801, codes[65535]);
    EXPECT_EQ(rv::ERR_BUFFER, dev().setPixelCfg(cfg.data(), 1000));
}

TEST_F(Mpx3DevOps, WrittenCountersReadBack)
{
    const Words a = pattern(1, 0xFFF), b = pattern(2, 0xFFF);
    // A round trip for each counter choice, with and without conversion between counts and counter
    // codes. The same convert flag is used for writing and reading, so the words must come back
    // either way.
    struct Case {
        const char* name;
        u8 depth, counter;
        bool convert;
        Words write, expect;
    } cases[] = {
        {"counter 0", 2, 0, true, a, a},
        {"counter 1", 2, 1, true, b, b},
        {"counter 0 codes", 2, 0, false, a, a},
        {"both", 2, 2, true, Words(65536), Words(65536)},
        {"both codes", 2, 2, false, Words(65536), Words(65536)},
        {"24-bit pair", 3, 2, true, Words(65536), Words(65536)},
        {"24-bit pair codes", 3, 2, false, Words(65536), Words(65536)},
    };
    // Fills in the rows that use both counters. Words are written with counter 0 in the low half
    // and counter 1 in the high half. The 12-bit depth returns them that way, but the 24-bit depth
    // joins them into one number: 0x123 and 0x456 are written as 0x04560123 and read back as
    // 0x00456123.
    for (Case& c : cases) {
        if (c.counter < 2)
            continue;
        for (size_t i = 0; i < 65536; i++) {
            c.write[i] = a[i] | b[i] << 16;
            c.expect[i] = a[i] | b[i] << (c.depth == 3 ? 12 : 16);
        }
    }
    for (const Case& c : cases) {
        ASSERT_EQ(0, dev().setConfig(config(c.depth, 0, 0, c.counter))) << c.name;
        ASSERT_EQ(0, dev().writeMatrix(c.write.data(), c.write.size(), c.convert)) << c.name;
        // Starting from all ones, which no expected word equals, makes a pixel that readMatrix
        // skipped show up as a difference.
        Words back(65536, 0xFFFFFFFF);
        ASSERT_EQ(0, dev().readMatrix(back.data(), back.size(), c.convert)) << c.name;
        EXPECT_EQ(c.expect, back) << c.name;
    }
}

TEST_F(Mpx3DevOps, EachDepthCountsWithItsOwnCounter)
{
    std::vector<u16> counts(65536, 0);
    counts[1] = 1;
    counts[2] = 40;
    counts[3] = 100; // beyond a 6-bit counter
    board().setExposureCounts(0, counts);
    // A full counter stays at its highest value instead of wrapping: 40 reads as 1 with one bit,
    // and 100 reads as 63 with six bits but as 100 with twelve.
    struct { u8 depth; u32 c1, c2, c3; } cases[] = {{0, 1, 1, 1}, {1, 1, 40, 63}, {2, 1, 40, 100}};
    for (auto& c : cases) {
        ASSERT_EQ(0, dev().setConfig(config(c.depth, 0, 0, 0)));
        // The matrix is erased before every exposure so that counts from the previous depth are
        // not added in.
        ASSERT_EQ(0, dev().eraseMatrix());
        // The shutter is opened straight through the command manager, so the counts stay in the
        // chip for readMatrix instead of being taken by a frame series.
        ASSERT_EQ(0, dev().commandManager()->openShutterForTime(1.0, nullptr));
        Words back(65536, 0);
        ASSERT_EQ(0, dev().readMatrix(back.data(), back.size(), true)) << int(c.depth);
        EXPECT_EQ(0u, back[0]) << int(c.depth);
        EXPECT_EQ(c.c1, back[1]) << int(c.depth);
        EXPECT_EQ(c.c2, back[2]) << int(c.depth);
        EXPECT_EQ(c.c3, back[3]) << int(c.depth);
    }
    // The board is shared by the suite, so the exposure pattern is removed again.
    board().setExposureCounts(0, {});
}

TEST_F(Mpx3DevOps, BlocksReadOnlyTheirPixels)
{
    const Words a = pattern(3, 0xFFF);
    // The whole matrix is written before the block is set, so the pixels outside the block hold
    // data that the read must not return.
    ASSERT_EQ(0, dev().writeMatrix(a.data(), a.size(), true));
    ASSERT_EQ(0, dev().setConfig(config(2, 9, 3, 0))); // columns 0-63, rows 0-3
    Words back(65536, 0);
    ASSERT_EQ(0, dev().readMatrix(back.data(), back.size(), true));
    for (size_t i = 0; i < back.size(); i++) {
        // Pixels are stored row by row, 256 to a row. Index 320 is row 1, column 64, just right of
        // the block, so it must read 0.
        bool inside = i / 256 < 4 && i % 256 < 64;
        ASSERT_EQ(inside ? a[i] : 0u, back[i]) << i;
    }
}

TEST_F(Mpx3DevOps, BadArgumentsAreRefused)
{
    Words w(100, 0);
    u16 dacs[27] = {0};
    EXPECT_EQ(rv::ERR_BUFFER, dev().readMatrix(w.data(), w.size(), true));
    EXPECT_EQ(rv::ERR_BUFFER, dev().writeMatrix(w.data(), w.size(), true));
    EXPECT_EQ(rv::ERR_BUFFER, dev().readMatrix(nullptr, 65536, true));
    EXPECT_EQ(rv::ERR_BUFFER, dev().setDacs(dacs, 26, 0));
    EXPECT_EQ(rv::ERR_BUFFER, dev().setDacs(nullptr, 27, 0));
    EXPECT_EQ(rv::ERR_BUFFER, dev().sendTestPulses(10, 1e-5, nullptr));
    // DAC numbers run from 0 to 30, so 31 is the first one refused.
    EXPECT_EQ(rv::ERR_INVALID_ARG, dev().senseDac(0, 31));
    // counts a 12-bit counter cannot hold: nothing is written
    Words big(65536, 0);
    big[7] = 5000;
    // The counter is compared before and after: a single bad pixel has to stop the whole write,
    // not just its own word.
    auto before = board().counterCodes(0);
    EXPECT_EQ(1, dev().writeMatrix(big.data(), big.size(), true));
    EXPECT_EQ(before, board().counterCodes(0));
}

// DACs to sense or drive on a chip the board does not have or past the
// output selection's codes, DAC values past their bits, and voltages that
// are no number or that no supply comes near: refused before anything
// reaches the board.
TEST_F(Mpx3DevOps, BadValuesReachNoBoard)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<u16> threshold(27, 0), preamp(27, 0);
    // Each array has one value a single step past its DAC's width: 512 where 511 is the highest,
    // and 256 where 255 is. The other values are valid, so the message must name the DAC at fault.
    threshold[0] = 512; // 9 bits
    preamp[8] = 256;    // 8 bits
    // The rows hold the calls as lambdas, so building the table touches nothing and the board's
    // state can be saved before they run. An index of -1 is reported as 4294967295, its unsigned
    // form, and refused by the same upper limit.
    const std::vector<badvalues::Row> rows = {
        {"sense chip 99", [&] { return dev().senseDac(99, 0); }, "Sense DAC: no chip 99 (the device has 1)"},
        {"sense DAC 9999", [&] { return dev().senseDac(0, 9999); }, "Sense DAC: no DAC 9999 (0 to 30)"},
        {"sense DAC 2^32-1", [&] { return dev().senseDac(0, 0xFFFFFFFFu); }, "Sense DAC: no DAC 4294967295"},
        {"external DAC chip 99", [&] { return dev().setExtDac(99, 0, 0.5); }, "External DAC: no chip 99"},
        {"external DAC 99", [&] { return dev().setExtDac(0, 99, 0.5); }, "External DAC: no DAC 99 (0 to 30)"},
        {"external DAC -1", [&] { return dev().setExtDac(0, -1, 0.5); }, "External DAC: no DAC 4294967295"},
        {"external DAC NaN", [&] { return dev().setExtDac(0, 0, nan); }, "External DAC: invalid voltage nan V"},
        {"external DAC inf", [&] { return dev().setExtDac(0, 0, inf); }, "External DAC: invalid voltage inf V"},
        {"threshold 0 at 512", [&] { return dev().setDacs(threshold.data(), 27, 0); },
         "Set DACs: DAC 0 out of range (512, at most 511)"},
        {"preamp at 256", [&] { return dev().setDacs(preamp.data(), 27, 0); },
         "Set DACs: DAC 8 out of range (256, at most 255)"},
        {"bias 1e300", [&] { return dev().setBias(1e300); }, "Invalid bias voltage 1e+300 V (out of range"},
        {"bias inf", [&] { return dev().setBias(inf); }, "Invalid bias voltage inf V"},
        {"bias -inf", [&] { return dev().setBias(-inf); }, "Invalid bias voltage -inf V"},
    };
    const u16 biasCode = static_cast<u16>(board().biasDacCode());
    const auto dacs = board().dacs();
    badvalues::expectRefused(rows, dev(), board(), rig->host.devEvents());
    // A refused bias or DAC call must leave the values on the board as they were.
    EXPECT_EQ(biasCode, board().biasDacCode());
    EXPECT_EQ(dacs, board().dacs());
    // The highest valid DAC number still works, which shows that the limit is not one too low and
    // that the refusals did not leave the device unusable.
    EXPECT_EQ(0, dev().senseDac(0, 30)) << dev().lastError();
}

TEST_F(Mpx3DevOps, DacsAndSenseSelection)
{
    std::vector<u16> dacs(27);
    // Values run from 1 to 235 in steps of 9. They all differ, so swapped DACs would be noticed,
    // and they fit even the 8-bit ones.
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>(i * 9 + 1);
    ASSERT_EQ(0, dev().setDacs(dacs.data(), dacs.size(), 0));
    auto got = board().dacs();
    EXPECT_EQ(dacs, std::vector<u16>(got.begin(), got.end()));
    ASSERT_EQ(0, dev().senseDac(0, 16));
    // The number passed in is not the code that goes into the register: DAC 16 is selected with
    // code 31.
    EXPECT_EQ(31u, board().omrFields()[SimMpx3Board::OMR_SENSE_DAC]);
    EXPECT_EQ(1u, board().omrFields()[SimMpx3Board::OMR_MODE]);
}

TEST_F(Mpx3DevOps, BiasAdcAndTestPulses)
{
    // 150 V asks beyond the calibrated 100 V: the DAC gets the code of 100 V
    ASSERT_EQ(0, dev().setBias(150.0));
    // The expected code is computed from the calibration for the same device ID, so the test does
    // not rest on a fixed number.
    IBBiasParams calib(SimMpx3Board::defaultDeviceId(), true);
    u32 code = calib.getBiasCode(100.0, true);
    EXPECT_EQ(static_cast<int>(code), board().biasDacCode());
    // The 8-bit code goes into the two top bytes of the word: a code of 0x80 would be sent as
    // 0x80800000.
    EXPECT_TRUE(wroteRegister(board(), 3, 1, code << 24 | code << 16));
    EXPECT_TRUE(wroteRegister(board(), 3, 0, 0x01200014));

    board().setAdcRaw(3, 1234);
    double volts = 0;
    ASSERT_EQ(0, dev().analogValue(5, &volts)); // channel 3 whatever the chip
    // The converter has 4096 steps over 5 V, so a raw 1234 is about 1.506 V.
    EXPECT_DOUBLE_EQ(1234 * 5.0 / 4096, volts);
    EXPECT_TRUE(wroteRegister(board(), 3, 1, 0x19C00000));
    EXPECT_TRUE(wroteRegister(board(), 3, 1, 0x11C00000));

    u8 ctpr[32] = {0};
    // The column mask is reversed on its way to the chip, both in byte order and in bit order: bit
    // 0 of the first byte arrives as the top bit of byte 31, 0x80.
    ctpr[0] = 0x01;
    ASSERT_EQ(0, dev().sendTestPulses(100, 1e-5, ctpr));
    // The upper half of the word is twice the number of pulses plus one: 100 pulses give 201.
    EXPECT_EQ(201u, board().lastTpWord() >> 16);
    EXPECT_EQ(504u, board().lastTpWord() & 0xFFFF);
    EXPECT_EQ(0x80, board().ctpr()[31]);
    // Test-pulse mode must be off again once the pulses are sent, or it would stay set for later
    // operations.
    EXPECT_EQ(0u, board().omrFields()[SimMpx3Board::OMR_TEST_PULSE]);
    // a status read that fails ends the wait with the failure
    board().failStatusReads(-1);
    EXPECT_LT(dev().sendTestPulses(100, 1e-5, ctpr), 0);
    // The fault is cleared because the board is shared. The check that follows wants test-pulse
    // mode switched off on the failing path as well.
    board().failStatusReads(0);
    EXPECT_EQ(0u, board().omrFields()[SimMpx3Board::OMR_TEST_PULSE]);
}

} // namespace
