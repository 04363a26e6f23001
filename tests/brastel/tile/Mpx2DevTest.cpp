// The Brastel tile on a simulated board: start-up over modules and chips,
// the pin, module, timer, clock and bias bytes, matrix round trips in both
// read-out layouts, the board CPU's values and the device status.
#include "TileRig.h"
#include "../DebugLogCheck.h"
#include "../SenseRecordCheck.h"

#include "codecs/Mpx2Stream.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <thread>

namespace {

using HwBrastel::Mpx2Dev;
using HwBrastel::TpxPins;

std::vector<SimPacket> packetsOf(const SimTileBoard& b, uint8_t perif, uint8_t cmd)
{
    std::vector<SimPacket> out;
    for (const SimPacket& p : const_cast<SimTileBoard&>(b).packets())
        if (p.perif == perif && p.cmd == cmd)
            out.push_back(p);
    return out;
}

bool logHas(const TileRig& rig, const std::string& piece)
{
    for (const std::string& l : rig.log())
        if (l.find(piece) != std::string::npos)
            return true;
    return false;
}

TEST(BrastelTile, StartsUpOverModulesAndChips)
{
    struct Case {
        unsigned modules, chips;
    } cases[] = {{1, 1}, {2, 2}, {5, 2}, {3, 4}, {1, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.modules) + " x " + std::to_string(c.chips));
        TileRig rig(c.modules, c.chips);
        ASSERT_EQ(0, rig.init());
        EXPECT_TRUE(rig.dev->isConnected());
        EXPECT_EQ(c.modules * c.chips, rig.dev->chipCount());
        EXPECT_EQ(int(c.modules), rig.dev->moduleCount());
        ASSERT_EQ(c.modules * c.chips, rig.dev->chipIDs().size());
        // module m, chip k: the letter of k, wafer 100 + 10m + k
        EXPECT_EQ("A", rig.dev->chipIDs()[0].substr(0, 1));
        EXPECT_EQ("W0100", rig.dev->chipIDs()[0].substr(4));
        EXPECT_EQ(std::string(1, char('A' + c.chips - 1)), rig.dev->chipIDs().back().substr(0, 1));
        EXPECT_EQ("W0" + std::to_string(100 + 10 * (c.modules - 1) + c.chips - 1), rig.dev->chipIDs().back().substr(4));
        rv::_DevMpxInfo info{};
        rig.dev->devMpxInfo(&info);
        EXPECT_EQ(c.modules * c.chips * 65536u, info.pixelCount);
        // no Medipix2 record values (the base's defaults are not reported)
        rv::_DevMpx2Info mpx2{7, 7.0, 7.0};
        ASSERT_EQ(0, rig.dev->devMpx2Info(&mpx2));
        EXPECT_EQ(0u, mpx2.value1);
        EXPECT_EQ(0.0, mpx2.value2);
        EXPECT_EQ(0.0, mpx2.value3);
        EXPECT_EQ("Firmware 1.7 KJA (18.10.2016)", rig.dev->firmware());
        // the CPU's values became parameters; the bias goes to the DAC
        ASSERT_NE(nullptr, rig.dev->parameters()->get("TempDet"));
        EXPECT_EQ(0u, rig.dev->parameters()->get("*BiasSet")->flags());
        EXPECT_FALSE(rig.dev->biasInCpu());
        EXPECT_DOUBLE_EQ(10.0, rig.dev->timepixClock());
    }
}

TEST(BrastelTile, HealthyStartLeavesNoErrorText)
{
    // an accepted firmware (either prefix) and a settings file leave no error behind
    for (const char* firmware : {"Firmware 1.7 KJA (18.10.2016)", "Firmware 1.5 KJA (01.02.2015)"}) {
        SCOPED_TRACE(firmware);
        TileRig rig(2, 2, "[Settings]\n");
        rig.board.setFirmware(firmware);
        ASSERT_EQ(0, rig.init());
        EXPECT_STREQ("", rig.dev->lastError());
        // the board does not compress its frames
        EXPECT_EQ(-1026, rig.dev->enableDataCompression(true));
        EXPECT_FALSE(rig.dev->isDataCompressionEnabled());
        EXPECT_FALSE(rig.dev->supportsDataCompression());
    }
}

TEST(BrastelTile, DebugLogParameterSwitchesTheDebugLines)
{
    for (bool setting : {false, true}) {
        TileRig rig(1, 1, setting ? "[Settings]\nDebugLog=1\n" : "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        expectDebugLogSwitch(
            rig.dev->parameters(), [&] { rig.dev->setBias(10.0); }, "Set Bias", rig.host.logPath("brastel_0042.log"), setting);
    }
}

TEST(BrastelTile, OddBoardsStayConnectedOrAreRefused)
{
    {
        // no module answers: connected, chip operations refused with 1
        TileRig rig(0, 0);
        ASSERT_EQ(0, rig.init());
        EXPECT_TRUE(rig.dev->isConnected());
        EXPECT_EQ(0u, rig.dev->chipCount());
        EXPECT_TRUE(logHas(rig, "No modules detected."));
        std::vector<u16> m(65536);
        EXPECT_EQ(1, rig.dev->writeMatrix(m.data(), m.size(), false));
        EXPECT_STREQ("Device not connected or no chip", rig.dev->lastError());
    }
    {
        // a wrong firmware: the message box, and the start-up goes on
        TileRig rig(1, 2);
        rig.board.setFirmware("Firmware 1.2 KJA (01.01.2010)");
        ASSERT_EQ(0, rig.init());
        ASSERT_EQ(1u, rig.host.guiObject().count());
        EXPECT_EQ(2u, rig.dev->chipCount());
    }
    {
        // a module answering 11 chips counts none and is dropped
        TileRig rig(1, 2);
        rig.board.setProbeEleven(true);
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(0u, rig.dev->chipCount());
        EXPECT_EQ(0, rig.dev->moduleState(0));
    }
    {
        // settings: module 1 left out although it answers, module 3 used without answering
        TileRig rig(2, 1, "[Settings]\nModule1=0\nModule3=1\n");
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(0, rig.dev->moduleState(1));
        EXPECT_EQ(2, rig.dev->moduleCount());
        EXPECT_EQ(0, rig.dev->moduleState(3)); // no chips found there
        EXPECT_EQ(1u, rig.dev->chipCount());
    }
    {
        // a board held by another program: the open fails and is reported
        TileRig rig(1, 1);
        SimFtdiBoardSet* set = &rig.boards;
        set->setPlugged(rig.board, false);
        EXPECT_NE(0, rig.init());
        EXPECT_FALSE(rig.dev->isConnected());
    }
}

TEST(BrastelTile, PinsModulesTimerAndClockBytes)
{
    TileRig rig(3, 1, "[Settings]\nModule1=0\n");
    ASSERT_EQ(0, rig.init());
    TpxPins pins;
    for (u8& p : pins.pin)
        p = 0;
    pins[TpxPins::PWR] = 1;
    pins[TpxPins::OUTEN] = 1;
    rig.board.clearPackets();
    ASSERT_EQ(0, rig.dev->setPins(pins));
    EXPECT_EQ(0x0101u, rig.board.pins());
    ASSERT_EQ(0, rig.dev->resetMedipix()); // the chips answer again

    struct { int module; uint8_t mask; } masks[] = {{-1, 5}, {7, 0}, {-2, 31}, {-3, 0}, {4, 16}};
    for (const auto& m : masks) {
        ASSERT_EQ(0, rig.dev->switchModule(m.module));
        EXPECT_EQ(m.mask, rig.board.muxMask()) << m.module;
    }

    ASSERT_EQ(0, rig.dev->setTimer(1.0));
    EXPECT_EQ(50000000u, rig.board.timerTicks());
    std::vector<SimPacket> low = packetsOf(rig.board, 5, 3);
    ASSERT_FALSE(low.empty());
    EXPECT_EQ((std::array<uint8_t, 4>{0x02, 0xFA, 0xF0, 0x80}), low.back().d);

    double mhz = 12;
    ASSERT_EQ(0, rig.dev->setTimepixClock(&mhz));
    EXPECT_DOUBLE_EQ(12.5, mhz);
    EXPECT_EQ(4u, rig.board.reg(19));
    // no divider for these: refused, nothing sent
    for (double bad : {0.0, -3.0, std::nan(""), 101.0}) {
        double v = bad;
        EXPECT_EQ(-1005, rig.dev->setTimepixClock(&v)) << bad;
    }
    EXPECT_EQ(4u, rig.board.reg(19));

    // fewer DACs than the chips need: -1, nothing sent
    rig.board.clearPackets();
    std::vector<u16> dacs(13, 1);
    EXPECT_EQ(-1, rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), 0, 0, 0, 0, 0));
    EXPECT_TRUE(rig.board.packets().empty());
    // DACs reach each chip's record
    dacs.assign(2 * 14, 0);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>(i % 16); // within every DAC's bits
    ASSERT_EQ(0, rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), 0, 0, 0, 0, 0));
    EXPECT_NE(rig.board.chain(0).dacRecord(0), rig.board.chain(2).dacRecord(0));
}

std::vector<u16> testCounts(size_t chips)
{
    std::vector<u16> v(chips * 65536);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<u16>((i * 7 + i / 65536 * 11) % 1000);
    return v;
}

TEST(BrastelTile, MatrixRoundTripsInBothLayouts)
{
    struct Case {
        const char* settings;
        unsigned modules, chips;
        int unequalModule; // a module given another chip count, -1 none
    } cases[] = {{"[Settings]\nReadParallel=0\n", 2, 2, -1},
                 {"", 1, 1, -1},
                 {"", 4, 2, -1},
                 {"", 3, 1, -1},
                 {"", 2, 2, 1},  // unequal chains: read module by module
                 {"", 1, 3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + std::to_string(c.modules) + "x" + std::to_string(c.chips));
        TileRig rig(c.modules, c.chips, c.settings);
        if (c.unequalModule >= 0)
            rig.board.setModuleChips(static_cast<unsigned>(c.unequalModule), 1);
        ASSERT_EQ(0, rig.init());
        const size_t chips = rig.dev->chipCount();
        std::vector<u16> counts = testCounts(chips);
        rig.board.clearPackets();
        ASSERT_EQ(0, rig.dev->writeMatrix(counts.data(), counts.size(), true));
        // one TPX/DATA block per module of 114721 bytes per chip, written out:
        // 1 chip 114721, 2 chips 229442, 3 chips 344163
        const size_t blockOf[] = {0, 114721, 229442, 344163};
        std::vector<size_t> writes;
        for (const SimPacket& p : packetsOf(rig.board, 1, 0))
            if (p.data.size() > 1000)
                writes.push_back(p.data.size());
        std::vector<size_t> expected;
        for (unsigned m = 0; m < c.modules; m++)
            expected.push_back(blockOf[int(m) == c.unequalModule ? 1 : c.chips]);
        EXPECT_EQ(expected, writes);
        std::vector<u16> back(counts.size(), 0xFFFF);
        ASSERT_EQ(0, rig.dev->readMatrix(back.data(), back.size(), true)) << rig.dev->lastError();
        EXPECT_TRUE(counts == back);
        // the read-out cleared the counters
        ASSERT_EQ(0, rig.dev->readMatrix(back.data(), back.size(), true));
        EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](u16 v) { return v == 0; }));
        if (c.modules == 4) {
            EXPECT_EQ(917769u - 10u, rig.board.expectedLength());
        }
        if (c.settings[0]) {
            EXPECT_EQ(229449u - 10u, rig.board.expectedLength());
        }
    }
}

TEST(BrastelTile, SerialIsTheTextAfterTheFirstColon)
{
    // after the first ": "; longer than 2 characters and holding " A": the last two go
    const struct {
        const char* name;
        const char* serial;
    } cases[] = {{"Brastel Brastel KJ2A sn: 0042 A", "0042"},
                 {"Brastel Brastel KJ2A sn: 0042", "0042"},
                 {"Brastel Brastel KJ2A 1 x", ""},
                 {"Brastel Brastel KJ2A sn:0042 A", ""},
                 {"Brastel Brastel KJ2A sn: ", ""},
                 {"Brastel Brastel KJ2A sn:  A", " A"},
                 {"Brastel Brastel KJ2A sn: 7 A", "7"},
                 {"Brastel Brastel KJ2A sn: 0042 B", "0042 B"},
                 {"Brastel Brastel KJ2A sn: 12 AB", "12 "},
                 {"a: b: c A", "b: c"}};
    for (const auto& c : cases)
        EXPECT_EQ(c.serial, Mpx2Dev::getDevSerNum(c.name)) << c.name;
}

TEST(BrastelTile, PixelConfigurationWordsAndSafeLogName)
{
    EXPECT_EQ(0x2000, Mpx2Dev::pixelCfgWord(0x00, true));
    EXPECT_EQ(0x1FC0, Mpx2Dev::pixelCfgWord(0xFF, true));

    // a serial from the description cannot move the device log elsewhere
    SimFtdiBoardSet boards;
    const std::string name = "Brastel Brastel KJ2A sn: ../../x A";
    SimTileBoard& board = boards.add<SimTileBoard>(name);
    board.setModules(1, 1);
    Mpx2Dev::setPowerSettleSeconds(0.001);
    TestTarvo host("tilename");
    Mpx2Dev* dev = new Mpx2Dev(name, &host, host.logsDir(), "", "A", false);
    ASSERT_EQ(0, dev->initDevice());
    EXPECT_EQ("../../x", dev->serial());
    EXPECT_FALSE(TestTarvo::fileExists(std::string(host.logsDir()) + "/../../x.log"));
    size_t logs = 0;
    for (const auto& e : std::filesystem::directory_iterator(host.logsDir()))
        logs += e.path().filename().string().rfind("brastel_", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1u, logs);
    dev->destroy();
}

TEST(BrastelTile, ShortBuffersAreRefused)
{
    TileRig rig(1, 2);
    ASSERT_EQ(0, rig.init());
    std::vector<u16> v(2 * 65536 - 1);
    EXPECT_EQ(-1005, rig.dev->writeMatrix(v.data(), v.size(), false));
    std::vector<u8> cfg(v.size());
    EXPECT_EQ(-1005, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ(1, rig.dev->readMatrix(v.data(), v.size(), false));
    EXPECT_EQ(0u, rig.board.chain(0).matrixWrites());

    // a read-out that comes short
    rig.board.setShortReadout(100);
    v.resize(2 * 65536);
    EXPECT_NE(0, rig.dev->readMatrix(v.data(), v.size(), false));
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("not enough data received"));
}

TEST(BrastelTile, BiasThroughTheDacOrTheCpu)
{
    {
        TileRig rig(1, 1);
        ASSERT_EQ(0, rig.init());
        // range 0-100 V, coefficient 1 (the flash): code = 255 - V x 255 / 112, truncated, the volts clamped
        const struct {
            double volts;
            int code;
        } biases[] = {{50.0, 141}, {150.0, 27}, {0.0, 255}, {-5.0, 255}, {99.9, 27}};
        for (const auto& b : biases) {
            rig.board.clearPackets();
            ASSERT_EQ(0, rig.dev->setBias(b.volts)) << b.volts;
            EXPECT_EQ(b.code, rig.board.biasCode()) << b.volts;
            // SPI SET (0x10, 0, 0, 5), the code byte, chip select 4, send, chip select 0
            std::vector<SimPacket> spi = packetsOf(rig.board, 4, 1);
            ASSERT_EQ(1u, spi.size());
            EXPECT_EQ((std::array<uint8_t, 4>{0x10, 0, 0, 5}), spi[0].d);
            std::vector<SimPacket> data = packetsOf(rig.board, 4, 0);
            ASSERT_EQ(1u, data.size());
            EXPECT_EQ((std::vector<uint8_t>{uint8_t(b.code)}), data[0].data);
            std::vector<SimPacket> cs = packetsOf(rig.board, 4, 2);
            ASSERT_EQ(2u, cs.size());
            EXPECT_EQ((std::array<uint8_t, 4>{0, 0, 0, 4}), cs[0].d);
            EXPECT_EQ((std::array<uint8_t, 4>{0, 0, 0, 0}), cs[1].d);
            EXPECT_EQ(1u, packetsOf(rig.board, 4, 3).size());
        }
        rig.board.setAdcCode(5, 0xABC);
        u16 code = 0;
        ASSERT_EQ(0, rig.dev->getADC(5, &code, true));
        EXPECT_EQ(0xABC, code);
        std::vector<SimPacket> data = packetsOf(rig.board, 4, 0);
        ASSERT_GE(data.size(), 3u);
        EXPECT_EQ((std::vector<uint8_t>{0x1A, 0xC0}), data[data.size() - 3].data);
        EXPECT_EQ((std::vector<uint8_t>{0x12, 0xC0}), data.back().data);
        // a board that stays silent: an error, no code of 0
        rig.board.setSilent(true);
        code = 7;
        EXPECT_NE(0, rig.dev->getADC(5, &code, true));
        EXPECT_EQ(7, code);
        rig.board.setSilent(false);
        EXPECT_EQ(1, rig.dev->setInterfaceDac(4, 1.0));
        EXPECT_EQ(0, rig.dev->setInterfaceDac(2, -1.0));
        // a failing send gives its own code
        rig.boards.setPlugged(rig.board, false);
        EXPECT_LT(rig.dev->setBias(10.0), 0);
    }
    {
        TileRig rig(1, 1);
        rig.board.setBiasInCpuFlag(true);
        ASSERT_EQ(0, rig.init());
        EXPECT_TRUE(rig.dev->biasInCpu());
        ASSERT_EQ(0, rig.dev->setBias(-60.0));
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        ASSERT_FALSE(rig.board.cpu().writes().empty());
        // "*BiasSet" is the fourth value: index 3, 60.0 as a float
        EXPECT_EQ((std::vector<uint8_t>{0x80, 3, 0x42, 0x70, 0, 0}), rig.board.cpu().writes().back());
    }
}

TEST(BrastelTile, CpuValueWritesGoToTheirIndexOnly)
{
    TileRig rig(1, 1);
    ASSERT_EQ(0, rig.init());
    rv::IParam* p = rig.dev->parameters()->get("*BiasSet");
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(0, p->setString("12.5"));
    {
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        ASSERT_FALSE(rig.board.cpu().writes().empty());
        EXPECT_EQ((std::vector<uint8_t>{0x80, 3, 0x41, 0x48, 0, 0}), rig.board.cpu().writes().back());
    }
}

TEST(BrastelTile, CpuAbsentOrValueUnknown)
{
    {
        TileRig rig(1, 1);
        {
            std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
            rig.board.cpu().setAbsent(true);
        }
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(nullptr, rig.dev->parameters()->get("TempDet"));
        EXPECT_EQ(0, rig.dev->deviceStatus());
        EXPECT_STREQ("", rig.dev->deviceStatusText());
    }
    {
        // a parameter whose value the CPU no longer lists has no index: nothing is written
        TileRig rig(1, 1);
        ASSERT_EQ(0, rig.init());
        ASSERT_EQ(0, rig.dev->closeDevice());
        {
            std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
            rig.board.cpu().setNames("TempDet;BiasVolt");
            rig.board.cpu().setValues("25;0");
        }
        ASSERT_EQ(0, rig.dev->initDevice());
        rv::IParam* p = rig.dev->parameters()->get("*BiasSet");
        ASSERT_NE(nullptr, p);
        p->setString("12.5");
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        // power switches only: no value write, to index -1 (0xFF) or any other
        for (const auto& w : rig.board.cpu().writes())
            EXPECT_EQ((std::vector<uint8_t>{0x80, w[1], 0, 0, 0, 0}), w);
    }
}

TEST(BrastelTile, OverTemperatureIsReportedOnceAndStopsTheBias)
{
    TileRig rig(1, 1);
    ASSERT_EQ(0, rig.init());
    {
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        rig.board.cpu().setStatus(4);
    }
    EXPECT_EQ(2, rig.dev->deviceStatus());
    EXPECT_EQ(2, rig.dev->deviceStatus());
    size_t reported = 0;
    for (const RecordedLog& l : rig.host.devLog().entries())
        reported += l.text.find("Maximal allowed temperature exceeded") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1u, reported);
    EXPECT_EQ(1, rig.dev->setBias(10.0));
    EXPECT_STREQ("Device allowed temperature exceeded, chips turned off.", rig.dev->lastError());
}

// The sense selection goes to a module's chain: sense chip m selects the
// first chip of module m, with any 4-bit code and external DAC mode; -1
// (or a chip no module's number matches) selects none.
TEST(BrastelTile, SenseSelectionReachesTheModulesFirstChip)
{
    TileRig rig(2, 2);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(4u, rig.dev->chipCount());
    const std::vector<u16> dacs(4 * 14, 0);
    expectSenseRecords(
        [&](int chip, int code, int mode) {
            return rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, chip, code, mode, 0);
        },
        [&](unsigned c) { return rig.board.chain(c / 2).dacRecord(c % 2); }, 4,
        {{0, 15, 0, 0}, {0, 14, 1, 0}, {1, 15, 2, 2}, {1, 9, 0, 2}, {-1, 15, 2, -1}, {3, 15, 2, -1}});
}

} // namespace
