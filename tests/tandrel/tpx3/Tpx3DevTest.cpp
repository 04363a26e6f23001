// The Tandrel Timepix3 camera device on the simulated camera: start-up and
// its failure paths (board CPU, synchronisation, no chip, over-temperature),
// the Vesmar variant, temperature supervision, and the chip configuration
// as the simulated chip receives it.
#include "Tpx3DevRig.h"
#include "../BadBiasWhileBusy.h"

#include "codecs/Tpx3Luts.h"
#include "TestSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Drives the device through its public calls and checks the outcome on both sides: return codes,
// log lines and events at the host, and registers, DACs, flash and command history on the
// simulated board. A test sets up board and settings first, because start-up reads them, then
// calls init() and goes on with the running device. The board's state is shared with the device,
// so tests take its mutex around chip access and release it before calling the device again.
// Refused calls are followed by a check that the hardware kept its earlier state.
TEST(TandrelTpx3Dev, StartsUpWithChipFirmwareAndBandGap)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    Tpx3Dev& dev = *rig.dev;
    EXPECT_TRUE(dev.isConnected());
    EXPECT_FALSE(dev.temperatureShutdown());
    EXPECT_NE("X00-W0000", dev.chipID());
    EXPECT_FALSE(dev.chipID().empty());
    EXPECT_NE(0.0, dev.cpuFirmwareVersion());
    EXPECT_NEAR(0.65, dev.bandGapVoltage(), 0.002);
    rv::_DevInfo info{};
    dev.devInfo(&info);
    EXPECT_EQ(4u, info.devKind);
    // The number is parsed from the description "Tandrel KX7: 0042" and loses its zeros here,
    // while the log file name below keeps the text 0042.
    EXPECT_EQ(42u, info.serialNumber);
    EXPECT_EQ(1u, dev.resolutionDecrease());
    // the four start-up DACs reached the chip: codes 1, 8, 10, 12
    Lock l(rig.board.mutex());
    // The lock is declared after the rig, so it is released before the rig's destructor closes the
    // device.
    EXPECT_EQ(16, rig.board.chip().periphery().dac.at(1));
    EXPECT_EQ(16, rig.board.chip().periphery().dac.at(8));
    EXPECT_EQ(16, rig.board.chip().periphery().dac.at(10));
    EXPECT_EQ(40, rig.board.chip().periphery().dac.at(12));
    EXPECT_TRUE(TestTarvo::fileExists(rig.host.logPath("tandreltpx3_0042.log")));
}

// A board CPU that does not answer properly makes initDevice() return -2 and leaves status 2, with
// a log line and event 8 for the host. A fresh rig per case keeps one failure from colouring the
// next.
TEST(TandrelTpx3Dev, BoardCpuFailuresRefuseTheDevice)
{
    struct Case {
        const char* what;
        std::function<void(SimTandrelTpx3Board&)> knob;
    } cases[] = {
        {"silent", [](SimTandrelTpx3Board& b) { b.setCpuSilent(true); }},
        {"garbage", [](SimTandrelTpx3Board& b) { b.setCpuVersionGarbage(true); }},
        {"wrong key", [](SimTandrelTpx3Board& b) { b.setCpuKey(0x12345678); }},
    };
    for (const Case& c : cases) {
        Tpx3DevRig rig;
        // The fault has to be in place before init(), which is where the CPU is questioned.
        c.knob(rig.board);
        EXPECT_EQ(-2, rig.init()) << c.what;
        EXPECT_EQ(2, rig.dev->deviceStatus()) << c.what;
        EXPECT_TRUE(rig.host.devLog().contains("CPU communication error")) << c.what;
        EXPECT_TRUE(rig.host.devEvents().waitFor(8, 60000)) << c.what;
    }
    // a '?' is a printable character of a board CPU's name like any other
    Tpx3DevRig rig;
    rig.board.setCpuVersion("TD?P", 1, 9);
    ASSERT_EQ(0, rig.init()) << rig.dev->lastError();
    EXPECT_EQ("Firmware TD?P 1.9 (21.06.2025)", rig.dev->cpuFirmware());
    EXPECT_FALSE(rig.host.devLog().contains("CPU communication error"));
}

// With NoChip set, start-up succeeds without synchronising, and the remaining settings still take
// effect. Calls that need the chip then fail with -1.
TEST(TandrelTpx3Dev, NoChipSettingSkipsTheChip)
{
    Tpx3DevRig rig;
    rig.settings("NoChip=1\nChanMask=3\nMaxAllowedTemperature=70\n");
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(1u, rig.logCount("NoChip set in ini file."));
    EXPECT_EQ(0u, rig.logCount("Synchronization"));
    EXPECT_EQ(3u, rig.dev->channelMask());
    EXPECT_DOUBLE_EQ(70.0, rig.dev->maxTemperature());
    std::vector<u8> cfg(65536, 0);
    // The buffer has the full 65536 bytes, so the -1 comes from the absent chip and not from the
    // size check, which answers -1004.
    EXPECT_EQ(-1, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ(-1, rig.dev->setGeneralConfig(rv::_Tpx3GeneralConfig{}));
}

// Overheating at start-up is not reported through the return code: init() still gives 0, and a
// caller has to look at deviceStatus() or temperatureShutdown().
TEST(TandrelTpx3Dev, FpgaOverTemperatureAtStartUp)
{
    Tpx3DevRig rig;
    rig.board.setRegister(1, 10, 0xABC1);
    ASSERT_EQ(0, rig.init());
    EXPECT_TRUE(rig.host.devLog().contains("Cannot initialize device: temperature"));
    EXPECT_EQ(101, rig.dev->deviceStatus());
    EXPECT_TRUE(rig.dev->temperatureShutdown());
    // Index and value are both acceptable here, so the refusal is due to the shutdown; a bad DAC
    // argument would give -1005.
    EXPECT_EQ(-1, rig.dev->setDac(0, 0, 10));
    EXPECT_EQ("Device allowed temperature exceeded, chip turned off.", rig.host.devLog().last());
}

// A device becomes a Vesmar either through the model passed at construction or through a ResDiv
// entry in the board's parameter text, even when it was created as MODEL_TPX3.
TEST(TandrelTpx3Dev, VesmarByNameOrByFlashDivider)
{
    {
        Tpx3DevRig rig("Vesmar: 7");
        rig.settings("ResolutionDecrease=4\n");
        rig.make(Tpx3Dev::MODEL_VESMAR);
        rv::_DevInfo info{};
        // Kind and interface name follow from the model and can be asked before initDevice().
        rig.dev->devInfo(&info);
        EXPECT_EQ(21u, info.devKind);
        EXPECT_STREQ("Vesmar", info.ifaceName);
        ASSERT_EQ(0, rig.dev->initDevice());
        // The Vesmar's 16 wins over the ResolutionDecrease=4 written to the ini file above.
        EXPECT_EQ(16u, rig.dev->resolutionDecrease());
    }
    {
        Tpx3DevRig rig;
        // This replaces the rig's default text, so the board has no bias limits in this block
        // either.
        rig.board.setParamText("MFD 1\nResDiv=8\n");
        ASSERT_EQ(0, rig.init());
        EXPECT_TRUE(rig.dev->isVesmar());
        EXPECT_EQ(8u, rig.dev->resolutionDecrease());
    }
}

// Without BiasMin and BiasMax in the flash there is no range to check against, so even a modest 50
// V is refused. The code is -1, unlike the -1005 for a value outside a known range.
TEST(TandrelTpx3Dev, BiasWithoutLimitsIsRefused)
{
    Tpx3DevRig rig;
    rig.board.setParamText("MFD 1\n");
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(-1, rig.dev->setBias(50));
    EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), "no bias range")) << rig.dev->lastError();
    EXPECT_EQ(0, rig.board.biasDacCode());
}

TEST(TandrelTpx3Dev, BadBiasIsRefusedWithoutWaitingForTheDevice)
{
    Tpx3DevRig rig;
    // The helper gets a running device with the rig's default limits of 0 to 100 V.
    ASSERT_EQ(0, rig.init());
    expectBadBiasRefusedWhileDeviceBusy(rig);
}

// Neither check needs initDevice(): the serial number comes from the description, with "001" when
// it carries no number, and getFirmwareVer() is static.
TEST(TandrelTpx3Dev, SerialAndFirmwareNumbers)
{
    Tpx3DevRig rig("Tandrel KX7");
    rig.make();
    EXPECT_EQ("001", rig.dev->getDevSerNum());
    struct Case {
        const char* text;
        // The version is the major.minor number in the text; "Firmware v2" has no such number and
        // gives 0.0, as does an empty text.
        double v;
    } cases[] = {{"TDCP 3.2 (x)", 3.2}, {"Firmware v2", 0.0}, {"", 0.0}, {"X 1.9", 1.9}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(c.v, Tpx3Dev::getFirmwareVer(c.text)) << c.text;
}

// One hot reading does not turn the chip off; the third reading in a row above the limit does. The
// readings come from the test's own calls to temperature(), so an added call would move the
// shutdown forward.
TEST(TandrelTpx3Dev, ChipTemperatureAndShutdownAfterThreeHotReadings)
{
    Tpx3DevRig rig;
    rig.settings("MaxAllowedTemperature=50\n");
    ASSERT_EQ(0, rig.init());
    {
        Lock l(rig.board.mutex());
        rig.board.chip().setTemperature(45.0);
    }
    EXPECT_NEAR(45.0, rig.dev->temperature(), 1.0);
    {
        Lock l(rig.board.mutex());
        rig.board.chip().setTemperature(60.0);
    }
    // First reading above the limit of 50. The two bare calls below are the second and third, and
    // the shutdown is expected after the third.
    EXPECT_NEAR(60.0, rig.dev->temperature(), 1.0);
    EXPECT_FALSE(rig.dev->temperatureShutdown());
    rig.dev->temperature();
    EXPECT_FALSE(rig.dev->temperatureShutdown());
    rig.dev->temperature();
    EXPECT_TRUE(rig.dev->temperatureShutdown());
    EXPECT_EQ(101, rig.dev->deviceStatus());
    EXPECT_EQ(0, rig.board.reg(1, 1) & 1); // chip power off
}

// Writes a random matrix of one byte per pixel, 256 x 256 in all, and reads it back from the chip.
// The fixed seed gives the same matrix in each run.
TEST(TandrelTpx3Dev, PixelConfigurationRoundTrip)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    // The values written stay within six bits, 0 to 0x3F, so a byte of back that the read leaves
    // at 0xFF cannot pass for a correct one.
    std::vector<u8> cfg(65536), back(65536, 0xFF);
    std::mt19937 rng(3);
    for (u8& b : cfg)
        b = static_cast<u8>(rng() & 0x3F);
    ASSERT_EQ(0, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    ASSERT_EQ(0, rig.dev->readPixelCfg(back.data(), back.size()));
    EXPECT_EQ(cfg, back);
    // buffers under a whole matrix are refused
    EXPECT_EQ(-1004, rig.dev->setPixelCfg(cfg.data(), 65535));
    // Null with a correct size gets the same code as a short buffer.
    EXPECT_EQ(-1004, rig.dev->readPixelCfg(back.data(), 100));
    EXPECT_EQ(-1004, rig.dev->readPixelCfg(nullptr, 65536));
}

TEST(TandrelTpx3Dev, DacsTestPulsesAndBias)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(0, rig.dev->setDac(0, 4, 300));
    {
        Lock l(rig.board.mutex());
        // DAC index 4 of the call arrives at the chip as code 5: the device counts from 0, the
        // chip's codes from 1.
        EXPECT_EQ(300, rig.board.chip().periphery().dac.at(5));
    }
    // a DAC the chip lacks, a value beyond its 9 bits, an analog line past
    // the 5-bit sense code: refused with a text, the chip's DAC unchanged
    const std::vector<std::pair<const char*, std::function<int()>>> bad = {
        {"setDac index 18", [&] { return rig.dev->setDac(0, 18, 10); }},
        {"setDac index 31", [&] { return rig.dev->setDac(0, 31, 10); }},
        {"setDac value 512", [&] { return rig.dev->setDac(0, 4, 512); }},
        {"senseDac 31", [&] { return rig.dev->senseDac(0, 31); }},
    };
    for (const auto& b : bad) {
        // Each refusal has to happen before the chip is written, so the 300 set above must survive
        // all four calls. 512 is the first value that no longer fits nine bits, whose largest is
        // 511.
        EXPECT_EQ(-1005, b.second()) << b.first;
        EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), "DAC")) << b.first << ": " << rig.dev->lastError();
        Lock l(rig.board.mutex());
        EXPECT_EQ(300, rig.board.chip().periphery().dac.at(5)) << b.first;
    }
    // Codes are held to 1 to 255: periods of 0 and 1e-9 both end at 1, and 1e-3 and 1.0 both at
    // 255. Only 1e-4 falls between, with 62.
    struct Case {
        double period;
        u8 code;
    } periods[] = {{1e-4, 62}, {1e-9, 1}, {1e-3, 255}, {1.0, 255}, {0.0, 1}};
    for (const Case& c : periods)
        EXPECT_EQ(c.code, Tpx3Dev::testPulsePeriodCode(c.period)) << c.period;
    for (long d : {1L, 2L, 16L, 256L})
        EXPECT_TRUE(Tpx3Dev::validResolutionDecrease(d)) << d;
    // 512 is a power of two but lies past the upper limit of 256, so it is refused along with
    // zero, negative numbers and values such as 3 and 100.
    for (long d : {0L, 3L, 100L, 512L, -4L})
        EXPECT_FALSE(Tpx3Dev::validResolutionDecrease(d)) << d;

    rv::_Tpx3GeneralConfig g{};
    g.polarity = 0;
    g.opMode = 2;
    g.dataDriven = 1;
    EXPECT_EQ(0, rig.dev->setGeneralConfig(g));
    // Polarity is stored inverted: the 0 given in the general configuration becomes 1 in the
    // command manager, while opMode passes unchanged.
    EXPECT_EQ(1, rig.dev->cmdMgr()->genCfg().polarity);
    EXPECT_EQ(2, rig.dev->cmdMgr()->genCfg().opMode);
    EXPECT_TRUE(rig.dev->dataDrivenMode());

    rv::_DevMpxInfo info{};
    rig.dev->devMpxInfo(&info);
    EXPECT_DOUBLE_EQ(100.0, info.biasMax);
    // The upper limit itself is allowed. Its DAC code is kept as the reference that the refused
    // values below must not disturb.
    EXPECT_EQ(0, rig.dev->setBias(100));
    const uint16_t at100 = rig.board.biasDacCode();
    EXPECT_NE(0, at100);
    // outside the flash's range, or not a number: refused with a text, the
    // board's voltage as it was
    for (const double bad : {200.0, -1.0, std::nan(""), HUGE_VAL}) {
        // NaN compares false with both limits, so a check written as "below minimum or above
        // maximum" would let it through; it needs its own refusal.
        EXPECT_EQ(-1005, rig.dev->setBias(bad)) << bad;
        EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), "out of range (0 to 100 V)")) << rig.dev->lastError();
        EXPECT_EQ(at100, rig.board.biasDacCode()) << bad;
    }
    rig.dev->closeDevice();
    // Starting from 1 makes the stored 0 visible as a value that the call really wrote.
    double v = 1, a = 1;
    rig.dev->biasVoltageCurrentSense(&v, &a); // no manager after closing: stored values
    EXPECT_EQ(0.0, v);
    // With dev empty, the rig's destructor does not call closeDevice() a second time.
    rig.dev.reset();
}

namespace {

// The frame word of a pixel's counts in event-count mode: the chip sends
// counter codes, the device decodes them back to the counts.
u64 devCountWord(const SimTpx3Counts& c) { return u64(c.a) | u64(c.b) << 14 | u64(c.c) << 24; }

// Call it after a successful init(), since setGeneralConfig() fails without a chip. It returns
// void because ASSERT_EQ requires that, and a failure here does not stop the calling test.
void eventCountMode(Tpx3Dev& dev)
{
    rv::_Tpx3GeneralConfig g{};
    g.opMode = 2;
    ASSERT_EQ(0, dev.setGeneralConfig(g));
}

} // namespace

// Gives the chip random counts and compares the whole decoded frame, which checks the pixel order
// as well as the decoding.
TEST(TandrelTpx3Dev, MatrixReadOutGivesTheCountsOfEveryPixel)
{
    Tpx3DevRig rig;
    rig.board.setParamText("MFD 1\n");
    ASSERT_EQ(0, rig.init());
    eventCountMode(*rig.dev);
    std::vector<SimTpx3Counts> counts(65536);
    std::mt19937 rng(5);
    // The limits keep each count inside its field of the frame word: a below 10000 fits 14 bits, b
    // below 1000 fits 10 bits, and c stays below 15.
    for (SimTpx3Counts& c : counts)
        c = SimTpx3Counts{static_cast<uint16_t>(rng() % 10000), static_cast<uint16_t>(rng() % 1000),
                          static_cast<uint8_t>(rng() % 15)};
    {
        Lock l(rig.board.mutex());
        rig.board.chip().setCounts(counts);
    }
    // All bits set is a word these counts cannot produce, so a pixel left unwritten would fail the
    // comparison.
    std::vector<u64> frame(65536, ~u64(0));
    ASSERT_EQ(0, rig.dev->readMatrix(frame.data(), frame.size()));
    // Counts a=3, b=2, c=1 give 3 + 2 * 16384 + 1 * 16777216 = 16809987. ASSERT stops at the first
    // wrong pixel instead of reporting thousands.
    for (size_t i = 0; i < frame.size(); i++)
        ASSERT_EQ(devCountWord(counts[i]), frame[i]) << "pixel " << i;
    EXPECT_EQ(-1004, rig.dev->readMatrix(frame.data(), 1000));
}

// With a decrease of 16 the 256 x 256 matrix shrinks to 16 x 16 cells, stored row by row in the
// first 256 words. Pixel (x, y) goes to cell (y / 16) * 16 + x / 16, so (17, 0) lands in 1 and
// (255, 255) in 255. A cell takes the smallest a and the sums of b and c.
TEST(TandrelTpx3Dev, VesmarMergesSixteenBySixteenSquares)
{
    Tpx3DevRig rig("Vesmar: 9");
    ASSERT_EQ(0, rig.init(Tpx3Dev::MODEL_VESMAR));
    ASSERT_EQ(16u, rig.dev->resolutionDecrease());
    eventCountMode(*rig.dev);
    {
        Lock l(rig.board.mutex());
        rig.board.chip().setCounts(std::vector<SimTpx3Counts>(65536, SimTpx3Counts{0, 0, 0}));
        // Each a here is 300 - x - y, so the smallest sits in the far corner, x = 47 and y = 15,
        // and is 238. A merge that kept the first pixel would give 268.
        for (unsigned y = 0; y < 16; y++)
            for (unsigned x = 32; x < 48; x++) // square 2: the smallest value, sums clamped
                rig.board.chip().setPixelCounts(x, y, SimTpx3Counts{uint16_t(300 - x - y), 5, 1});
        rig.board.chip().setPixelCounts(17, 0, SimTpx3Counts{5, 3, 1});     // square 1, among zeros
        rig.board.chip().setPixelCounts(255, 255, SimTpx3Counts{9, 2, 2}); // the last square
    }
    std::vector<u64> frame(65536, ~u64(0));
    ASSERT_EQ(0, rig.dev->readMatrix(frame.data(), frame.size()));
    EXPECT_EQ(u64(0), frame[0]);
    // a zero cell takes the next value, so only the sums are fixed among empty pixels
    EXPECT_EQ(devCountWord({0, 3, 1}), frame[1] & ~u64(0x3FFF));
    // The 256 pixels sum to b = 1280 and c = 256, which are clamped to 1023 and 31, the largest
    // values of 10 and 5 bits; unclamped sums would spill into neighbouring bits.
    EXPECT_EQ(devCountWord({300 - 47 - 15, 1023, 31}), frame[2]);
    EXPECT_EQ(devCountWord({0, 2, 2}), frame[255] & ~u64(0x3FFF));
    EXPECT_EQ(u64(0), frame[256]); // beyond the 16 x 16 cells: zeroed
}

namespace {

// Counts the commands in the board's history that begin with the given prefix. Exactly three
// characters are compared, so the prefix must have at least three, and the size test keeps
// std::equal from running past a shorter command.
size_t cpuCommandCount(const SimTandrelTpx3Board& b, const char* prefix)
{
    size_t n = 0;
    for (const auto& c : b.cpuCommands())
        n += c.size() >= 3 && std::equal(prefix, prefix + 3, c.begin());
    return n;
}

// Makes a repeatable pattern in which neighbouring bytes differ: 7, 38, 69 and so on, wrapping at
// 256, so that byte 9 is 286 - 256 = 30.
std::vector<u8> blobOf(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<u8>(i * 31 + 7);
    return v;
}

} // namespace

// Saves a blob, checks the erase and write commands it took, and loads it back. The sizes lie on
// either side of a 64 KiB block.
TEST(TandrelTpx3Dev, StoredConfigurationRoundTripWithBlocksPagesAndProgress)
{
    struct Case {
        // An 8-byte header precedes the data. 100 + 8 bytes fit one block and one page of 256;
        // 65530 + 8 = 65538 is two bytes over a block, hence 2 blocks and 257 pages.
        size_t bytes, blocks, pages;
    } cases[] = {{100, 1, 1}, {65530, 2, 257}};
    for (const Case& c : cases) {
        Tpx3DevRig rig;
        ASSERT_EQ(0, rig.init());
        EXPECT_TRUE(rig.dev->isConfigurationInDeviceSupported());
        EXPECT_FALSE(rig.dev->hasConfigurationInDevice()); // an erased flash has no magic
        TestSettingsBin empty;
        EXPECT_EQ(rv::ERR_FLASH, rig.dev->loadConfigurationFromDevice(&empty));
        EXPECT_EQ("Invalid data in flash.", rig.host.devLog().last());

        // Start-up events are dropped so that the progress list below belongs to this save.
        rig.host.devEvents().clear();
        TestSettingsBin saved(blobOf(c.bytes));
        ASSERT_EQ(0, rig.dev->saveConfigurationToDevice(&saved)) << c.bytes;
        EXPECT_EQ(c.blocks, cpuCommandCount(rig.board, "*xe")) << c.bytes;
        EXPECT_EQ(c.pages, cpuCommandCount(rig.board, "*xf")) << c.bytes;
        std::vector<long> progress;
        // Event 10 carries the progress in percent; other events may be mixed in and are skipped.
        for (const auto& e : rig.host.devEvents().events())
            if (e.id == 10)
                progress.push_back(e.arg);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(100, progress.back());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        if (c.bytes == 100) {
            // One erase and one page write make two steps, so progress goes 50, 100.
            EXPECT_EQ((std::vector<long>{50, 100}), progress);
            // The header is the four letters TQCF followed by the data length, most significant
            // byte first and without the header's own 8 bytes.
            EXPECT_EQ((std::vector<uint8_t>{'T', 'Q', 'C', 'F', 0, 0, 0, 100}), rig.board.flash(0, 8));
        }

        EXPECT_TRUE(rig.dev->hasConfigurationInDevice());
        TestSettingsBin loaded;
        ASSERT_EQ(0, rig.dev->loadConfigurationFromDevice(&loaded));
        EXPECT_EQ(saved.image(), loaded.image()) << c.bytes;
    }
}

// The progress of a save reaches the host while the flash is written, the
// device lock let go: the pages written by each event grow with it, and a
// host that closes the device from a progress event ends the save with a
// failure, nothing written after it.
TEST(TandrelTpx3Dev, SaveProgressComesDuringTheWrite)
{
    // The first pass lets the save finish, the second closes the device from inside the first
    // progress event.
    for (bool closeAtFirst : {false, true}) {
        Tpx3DevRig rig;
        ASSERT_EQ(0, rig.init());
        std::vector<size_t> pagesAt; // pages written when each progress below 100 came
        // The hook runs while saveConfigurationToDevice() is still working, so the page count it
        // takes is a snapshot of the write in progress.
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            if (id != 10 || arg >= 100)
                return;
            pagesAt.push_back(cpuCommandCount(rig.board, "*xf"));
            // pagesAt already holds this event's entry, so size 1 means the first event and the
            // close happens once.
            if (closeAtFirst && pagesAt.size() == 1)
                rig.dev->closeDevice();
        });
        TestSettingsBin saved(blobOf(65530));
        const int rc = rig.dev->saveConfigurationToDevice(&saved);
        // The hook refers to pagesAt, which is destroyed before the rig; left installed, it could
        // be called with a dead reference while the rig closes the device.
        rig.host.devEvents().setHook(nullptr);
        ASSERT_FALSE(pagesAt.empty());
        if (closeAtFirst) {
            EXPECT_EQ(rv::ERR_FLASH, rc);
            EXPECT_EQ(1u, pagesAt.size());
            // The first event comes during the erase, so a save stopped there has written no page
            // at all.
            EXPECT_EQ(0u, cpuCommandCount(rig.board, "*xf"));
            continue;
        }
        ASSERT_EQ(0, rc);
        EXPECT_EQ(0u, pagesAt.front());               // during the erase
        EXPECT_LT(pagesAt.back(), size_t(257));       // before the last page
        EXPECT_GT(pagesAt.back(), pagesAt.front());   // and as the pages go
        EXPECT_TRUE(std::is_sorted(pagesAt.begin(), pagesAt.end()));
    }
}

TEST(TandrelTpx3Dev, StoredConfigurationRefusals)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    // One byte more than 8 MiB, which is 8388608. The refusal must come before the first erase, or
    // the stored configuration would be lost for nothing.
    TestSettingsBin huge(std::vector<u8>(8388609, 1));
    EXPECT_EQ(rv::ERR_FLASH, rig.dev->saveConfigurationToDevice(&huge));
    EXPECT_EQ("Cannot save configuration to flash - it is too big.", rig.host.devLog().last());
    EXPECT_EQ(0u, cpuCommandCount(rig.board, "*xe"));

    // a damaged header claiming more than 8 MiB is refused before any allocation
    HwTandrel::Tpx3CmdMgr* mgr = rig.dev->cmdMgr();
    ASSERT_EQ(0, mgr->eraseExtFlashBlock(0));
    // The magic is right but the length reads 0xFFFFFFF0, almost 4 GiB, so the length check alone
    // has to reject it.
    const u8 header[8] = {'T', 'Q', 'C', 'F', 0xFF, 0xFF, 0xFF, 0xF0};
    ASSERT_EQ(0, mgr->extFlashWritePage(header, sizeof header, 0));
    TestSettingsBin out;
    EXPECT_EQ(rv::ERR_FLASH, rig.dev->loadConfigurationFromDevice(&out));
    EXPECT_EQ("Invalid data in flash.", rig.host.devLog().last());

    // a blob that cannot read itself back, and a flash that refuses to erase
    TestSettingsBin small(blobOf(10));
    // A good save replaces the damaged header, so the next load gets as far as the blob's own
    // reading and fails there, with a different log text.
    ASSERT_EQ(0, rig.dev->saveConfigurationToDevice(&small));
    out.setFailing(true);
    EXPECT_EQ(rv::ERR_FLASH, rig.dev->loadConfigurationFromDevice(&out));
    EXPECT_EQ("Loading flash data failed 3", rig.host.devLog().last());
    rig.board.setRejectErase(true);
    EXPECT_EQ(rv::ERR_FLASH, rig.dev->saveConfigurationToDevice(&small));
}

// The parameter list depends on the board CPU's version, the FPGA firmware and the model, so these
// are set before init() builds the device.
TEST(TandrelTpx3Dev, ParametersByBoardCondition)
{
    struct Case {
        const char* what;
        unsigned cpuMinor, fpgaMajor, fpgaMinor;
        bool vesmar;
        size_t count;
        bool maxChipTemp, comma;
    } cases[] = {
        {"CPU 1.9", 9, 1, 0, false, 34, true, false},
        {"CPU 1.4", 4, 1, 0, false, 28, false, false}, // no command list below 1.8
        {"firmware 9.9", 9, 9, 9, false, 35, true, true},
        {"Vesmar", 9, 1, 0, true, 35, true, false},
    };
    for (const Case& c : cases) {
        Tpx3DevRig rig(c.vesmar ? "Vesmar: 3" : "Tandrel KX7: 3");
        rig.board.setCpuVersion("TDCP", 1, c.cpuMinor);
        rig.board.setFirmware(c.fpgaMajor, c.fpgaMinor);
        ASSERT_EQ(0, rig.init(c.vesmar ? Tpx3Dev::MODEL_VESMAR : Tpx3Dev::MODEL_TPX3)) << c.what;
        rv::IParamMgr* pm = rig.dev->parameters();
        ASSERT_NE(nullptr, pm);
        EXPECT_EQ(c.count, pm->count()) << c.what;
        EXPECT_EQ(c.maxChipTemp, pm->hasParam("MaxAllowedChipTemp")) << c.what;
        EXPECT_EQ(c.comma, pm->hasParam("CommaCounter")) << c.what;
        EXPECT_EQ(c.vesmar, pm->hasParam("Vesmar")) << c.what;
        if (c.vesmar) {
            // The parameter's value is the resolution decrease, 16 for this model, and not a plain
            // yes or no.
            EXPECT_EQ(16u, pm->get("Vesmar")->getU32());
        }
    }
}

// onReadParam() fetches a value from the device into the parameter object, and onWriteParam()
// sends the object's value to the board. For a write, the value must therefore be set first.
TEST(TandrelTpx3Dev, ParameterReadsAndWrites)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    rv::IParamMgr* pm = rig.dev->parameters();
    {
        Lock l(rig.board.mutex());
        rig.board.chip().setTemperature(41.0);
    }
    rv::IParam* t = pm->get("TemperatureChip");
    rig.dev->onReadParam(t);
    EXPECT_NEAR(41.0, t->getDouble(), 1.0);
    rig.board.setHours(50);
    rv::IParam* h = pm->get("Motohours");
    rig.dev->onReadParam(h);
    // Motohours shows twice the board's counter: 50 there reads as 100.
    EXPECT_EQ(100u, h->getU32());

    rv::IParam* m = pm->get("MaxAllowedChipTemp");
    m->setDouble(47.9);
    rig.dev->onWriteParam(m);
    // The board gets whole degrees, cut and not rounded: 47.9 becomes 47, so the limit never ends
    // up above the one asked for.
    EXPECT_EQ(47, rig.board.maxTempSet());
}

// An unusable setting does not fail start-up; the device falls back to 1, which means no
// reduction.
TEST(TandrelTpx3Dev, ResolutionDecreaseSettingMustBeAPowerOfTwo)
{
    struct Case {
        const char* value;
        u32 used;
    } cases[] = {{"4", 4}, {"256", 256}, {"0", 1}, {"3", 1}, {"512", 1}, {"-2", 1}};
    for (const Case& c : cases) {
        Tpx3DevRig rig;
        // NoChip=1 leaves synchronisation out, which this setting does not depend on.
        rig.settings(std::string("NoChip=1\nResolutionDecrease=") + c.value + "\n");
        ASSERT_EQ(0, rig.init()) << c.value;
        EXPECT_EQ(c.used, rig.dev->resolutionDecrease()) << c.value;
    }
}
