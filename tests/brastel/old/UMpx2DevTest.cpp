// The older Brastel module chain on a simulated chain board: start-up frames
// and module switching on both interface kinds, chip IDs module by module,
// settings, serials and log names, the bytes of bias, clock, timer,
// interface DACs and ADCs, and the refusals (no chip, no frequency, a
// refused module switch, a short DAC array, a silent board).
#include "OldRig.h"

#include "runtime/TimeUtils.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using HwBrastel::UMpx2Dev;

std::vector<uint8_t> codes(const std::vector<SimFrame>& frames)
{
    std::vector<uint8_t> out;
    for (const SimFrame& f : frames)
        out.push_back(f.cmd);
    return out;
}

TEST(OldChain, StartUpSwitchesModulesByInterfaceKind)
{
    struct Case {
        const char* name;
        uint8_t switchCmd;
        const char* serial;
    } cases[] = {{"Brastel Ovarin 3: 0012 A", 0x43, "0012"}, {"MPX2 LINK 1: 0034", 0x68, "0034"}};
    for (const Case& c : cases) {
        OldRig rig;
        SimOldChainBoard& b = rig.add(c.name, 2, 2);
        b.setFirmware(2015, 3, 15, 4);
        rig.settings(OldRig::section(c.serial, 2));
        auto chain = rig.chain(c.name);
        ASSERT_EQ(0, chain->initDevice()) << chain->lastError();
        const uint8_t s = c.switchCmd;
        EXPECT_EQ((std::vector<uint8_t>{0, 0, 53, 54, 38, s, 19, s, 36, s, 36, 8, 7, 65, 65}), codes(b.frames()))
            << c.name;
        std::vector<std::pair<uint8_t, unsigned>> sw = {{s, 0}, {s, 0}, {s, 1}};
        EXPECT_EQ(sw, b.switches());
        EXPECT_EQ(4u, chain->chipCount());
        EXPECT_EQ((std::vector<std::string>{"A11-W0200", "B11-W0201", "A10-W0210", "B10-W0211"}), chain->chipIDs());
        const std::string log = TestTarvo::readFile(rig.host.logPath(std::string("brastel_") + c.serial + ".log"));
        EXPECT_NE(std::string::npos, log.find("Firmware 4 (date: 15. 3. 2015)")) << c.name;
        EXPECT_NE(std::string::npos, log.find("ChipID[module=1, chip=1]: B10-W0211"));
        // the power came on last
        EXPECT_EQ((std::array<uint8_t, 3>{0, 0, 1}), b.lastParams(65));
    }
}

TEST(OldChain, SettingsMapModulesAndOverrideIDs)
{
    OldRig rig;
    SimOldChainBoard& b = rig.add("MPX2 LINK: 0012 A", 3, 1);
    // module index 0 is board module 2, index 1 is module 0; the start module is beyond the chain
    rig.settings("[0012]\nModuleCount=2\nModule0=2\nModule1=0\nStartModule=5\nFirstSwitchDelay=0.2\n"
                 "SwitchDelay=0\nOverrideChipIDs=1\n");
    auto chain = rig.chain("MPX2 LINK: 0012 A");
    const double t0 = getPrecTime();
    ASSERT_EQ(0, chain->initDevice());
    EXPECT_GE(getPrecTime() - t0, 0.2); // the first switch's wait is kept without the switch
    std::vector<std::pair<uint8_t, unsigned>> sw = {{0x68, 2}, {0x68, 0}};
    EXPECT_EQ(sw, b.switches());
    EXPECT_EQ((std::vector<std::string>{"A00-W00012", "A01-W00012"}), chain->chipIDs());
    EXPECT_EQ(2u, chain->chipCount());
}

TEST(OldChain, SwitchWaitsBeyondTheirRangeAreClamped)
{
    OldRig rig;
    rig.add("MPX2 LINK: 0012 A", 1, 1);
    rig.settings("[0012]\nModuleCount=1\nModule0=0\nFirstSwitchDelay=-1\nSwitchDelay=1e9\n");
    auto chain = rig.chain("MPX2 LINK: 0012 A");
    ASSERT_EQ(0, chain->initDevice()); // with 1e9 s per switch it would not come back
    const std::vector<std::string> log = TestTarvo::readLogTexts(rig.host.logPath("brastel_0012.log"));
    auto has = [&](const std::string& piece) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(piece) != std::string::npos; });
    };
    EXPECT_TRUE(has("Invalid FirstSwitchDelay -1 s (0 to 1 s): 0 s used"));
    EXPECT_TRUE(has("Invalid SwitchDelay 1e+09 s (0 to 1 s): 1 s used"));
    EXPECT_TRUE(has("Switched Module: 0 (delay=1.000000)"));
}

TEST(OldChain, SerialsAndSafeLogName)
{
    struct Case {
        const char* name;
        const char* serial;
    } cases[] = {{"MPX2 LINK 1: 0012 A", "0012"}, {"MPX2 LINK 1: 12", "12"}, {"MPX2 LINK", ""},
                 {"OVARIN 3.0: 7 A", "7"}};
    for (const Case& c : cases)
        EXPECT_EQ(c.serial, UMpx2Dev::serialOf(c.name)) << c.name;

    // a serial with a path separator stays in the log folder
    OldRig rig;
    rig.add("MPX2 LINK: a/b", 1, 1);
    rig.settings(OldRig::section("a/b", 1));
    auto chain = rig.chain("MPX2 LINK: a/b");
    ASSERT_EQ(0, chain->initDevice());
    EXPECT_TRUE(TestTarvo::fileExists(rig.host.logPath("brastel_a_b.log")));
}

TEST(OldChain, CommandBytes)
{
    OldRig rig;
    SimOldChainBoard& b = rig.add("MPX2 LINK: 0001", 1, 1);
    b.setAdcCode(3, 0xABC);
    rig.settings(OldRig::section("0001", 1));
    auto chain = rig.chain("MPX2 LINK: 0001");
    ASSERT_EQ(0, chain->initDevice());
    struct Bias {
        double volts;
        uint8_t code;
    } biases[] = {{200, 1}, {0, 250}, {50, 133}};
    for (const Bias& c : biases) {
        EXPECT_EQ(0, chain->setBias(c.volts));
        EXPECT_EQ((std::array<uint8_t, 3>{24, c.code, c.code}), b.lastParams(7)) << c.volts;
    }
    double mhz = 10;
    EXPECT_EQ(0, chain->setTimepixClock(&mhz));
    EXPECT_EQ(10.0, mhz);
    EXPECT_EQ((std::array<uint8_t, 3>{0, 3, 0}), b.lastParams(8));
    mhz = 80;
    EXPECT_EQ(0, chain->setTimepixClock(&mhz));
    EXPECT_EQ(40.0, mhz);
    EXPECT_EQ((std::array<uint8_t, 3>{0, 0, 1}), b.lastParams(8));
    EXPECT_EQ(0, chain->setTimer(0.5));
    EXPECT_EQ(24000000u, b.timerTicks()); // 48 MHz
    EXPECT_EQ((std::array<uint8_t, 3>{0x6E, 0x36, 0x00}), b.lastParams(4));
    EXPECT_EQ((std::array<uint8_t, 3>{0x00, 0x00, 0x01}), b.lastParams(3));
    EXPECT_EQ(0, chain->setInterfaceDac(2, 1.0));
    EXPECT_EQ((std::array<uint8_t, 3>{0x40, 0x07, 0xD0}), b.lastParams(5));
    EXPECT_EQ(1, chain->setInterfaceDac(4, 1.0));
    EXPECT_EQ("Invalid interface DAC (4). Range is only 0-3.", chain->lastError());
    u16 v = 0;
    EXPECT_EQ(0, chain->getADC(3, &v));
    EXPECT_EQ(0xABC, v);
    EXPECT_DOUBLE_EQ(0xABC / 4096.0 * 5, chain->adcValue(3));
    EXPECT_EQ(1, chain->getADC(8, &v)); // seven is the last channel of a link interface
    EXPECT_EQ("Invalid adc index (8 > 7)", chain->lastError());
    // a refused command is not a bias set
    b.setRefused(7, true);
    EXPECT_EQ(-2, chain->setBias(20));
}

TEST(OldChain, RefusedSwitchLeavesTheOtherModulesAlone)
{
    OldRig rig;
    SimOldChainBoard& b = rig.add("OVARIN 3.0: 0005", 2, 1);
    rig.settings(OldRig::section("0005", 2));
    auto chain = rig.chain("OVARIN 3.0: 0005");
    ASSERT_EQ(0, chain->initDevice());
    std::vector<u16> dacs(2 * 14, 100);
    b.setSwitchRefused(true);
    const size_t before = b.frames().size();
    EXPECT_EQ(-2, chain->setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0));
    EXPECT_NE(std::string::npos, chain->lastError().find("Cannot switch to module 0"));
    std::vector<u16> m(2 * 65536, 3);
    EXPECT_EQ(-2, chain->writeMatrix(m.data(), m.size(), false));
    EXPECT_EQ(-2, chain->readMatrix(m.data(), m.size(), false));
    EXPECT_EQ(-2, chain->eraseMatrix());
    for (size_t i = before; i < b.frames().size(); i++) // nothing but the refused switches went out
        EXPECT_EQ(0x43, b.frames()[i].cmd);
    EXPECT_EQ(0u, b.moduleChain(0).matrixWrites() + b.moduleChain(1).matrixWrites());
}

TEST(OldChain, Refusals)
{
    OldRig rig;
    SimOldChainBoard& none = rig.add("MPX2 LINK: 0001", 1, 1);
    SimOldChainBoard& zeroFreq = rig.add("MPX2 LINK: 0002", 1, 2);
    SimOldChainBoard& silent = rig.add("MPX2 LINK: 0003", 1, 1);
    (void)none;
    zeroFreq.setFrequencies(0, 0);
    silent.setSilent(true);
    rig.settings(OldRig::section("0001", 0) + OldRig::section("0002", 1));
    // no module: no chip, and the chip operations are refused
    auto a = rig.chain("MPX2 LINK: 0001");
    ASSERT_EQ(0, a->initDevice());
    EXPECT_EQ(0u, a->chipCount());
    EXPECT_EQ(1, a->setBias(10));
    EXPECT_EQ("Device not connected or no chip", a->lastError());
    // no frequencies: no clock, no timer, so no acquisition
    auto b = rig.chain("MPX2 LINK: 0002");
    ASSERT_EQ(0, b->initDevice());
    double mhz = 10;
    EXPECT_EQ(-1, b->setTimepixClock(&mhz));
    EXPECT_EQ(-1, b->setTimer(0.1));
    EXPECT_EQ("Device frequencies unknown", b->lastError());
    EXPECT_EQ(-1, b->prepareAcquisition(0.1));
    // a DAC array that does not hold every chip
    std::vector<u16> dacs(2 * 14 - 1, 1);
    EXPECT_EQ(-1, b->setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0));
    // a board that does not answer is no device
    auto c = rig.chain("MPX2 LINK: 0003");
    EXPECT_EQ(1, c->initDevice());
    EXPECT_EQ("Device not responding", c->lastError());
    EXPECT_FALSE(rig.boards.isOpen(silent));
}

// (about 2 s: a stalled read waits out the data time-out)
TEST(OldChain, BoardFaults)
{
    OldRig rig;
    SimOldChainBoard& b = rig.add("MPX2 LINK: 0001", 2, 1);
    // foreign frames and command bytes beyond the name table before every answer
    b.setForeignFrameBeforeAck(true);
    b.setHighCommandFrames(true);
    rig.settings(OldRig::section("0001", 2, "DebugLog=1\n"));
    auto chain = rig.chain("MPX2 LINK: 0001");
    ASSERT_EQ(0, chain->initDevice()) << chain->lastError();
    EXPECT_EQ(2u, chain->chipCount());
    EXPECT_NE(std::string::npos, TestTarvo::readFile(rig.host.logPath("brastel_0001.log")).find("] Unknown"));
    // a board that acknowledges the read but sends no data
    b.setStall(true);
    std::vector<u16> m(2 * 65536);
    EXPECT_EQ(1, chain->readMatrix(m.data(), m.size(), true));
    EXPECT_NE(std::string::npos, chain->lastError().find("Cannot read matrix ("));
    b.setStall(false);
    // unplugged
    rig.boards.setPlugged(b, false);
    EXPECT_NE(0, chain->setBias(10));
    EXPECT_NE(0, chain->readMatrix(m.data(), m.size(), true));
}

} // namespace
