// Services of the Tandrel cameras' board CPU on the simulated board: ADC
// samples and averages, the marked temperature ADC, the external flash, the
// calibration block, the bias supply and the drain.
#include "TandrelLinkRig.h"
#include "tandrel/SimTandrelBoard.h"
#include "tpx3/Tpx3CmdMgr.h"

#include <cmath>

using HwTandrel::Tpx3CmdMgr;

namespace {

using Rig = TandrelLinkRig<SimTandrelBoard, Tpx3CmdMgr>;
using Bytes = std::vector<uint8_t>;

} // namespace

// getADC() keeps the low 12 bits of a sample and rounds the mean of several to the nearest code:
// (100+100+101)/3 is 100.33 and gives 100, (100+101+101)/3 is 100.67 and gives 101.
TEST(TandrelCpu, AdcSamplesAndAverages)
{
    struct Case {
        std::vector<uint16_t> codes;
        uint16_t want;
    } cases[] = {
        {{0xF234}, 0x234}, // high nibble of the second byte dropped: answers 34 F2
        {{100, 100, 101}, 100},
        {{100, 101, 101}, 101},
    };
    for (const Case& c : cases) {
        Rig rig;
        if (c.codes.size() == 1) {
            rig.board.setAdc(3, c.codes[0]);
        } else {
            rig.board.setAdcSeries(3, c.codes);
        }
        uint16_t v = 0;
        EXPECT_EQ(0, rig.mgr->getADC(3, &v, false, int(c.codes.size()), true));
        EXPECT_EQ(c.want, v);
        EXPECT_EQ((Bytes{'*', 'a', 3}), rig.board.cpuCommands().back());
    }
    // No sample at all: the failure and 0.
    Rig rig;
    rig.board.setCpuSilent(true);
    // Three samples are asked for, but the first unanswered one ends the call, hence the one
    // command below. The 7 shows that a failure overwrites the output too.
    uint16_t v = 7;
    EXPECT_EQ(-100, rig.mgr->getADC(0, &v, false, 3, true));
    EXPECT_EQ(0, v);
    EXPECT_EQ(1u, rig.board.cpuCommands().size());
}

TEST(TandrelCpu, QuietAdcLeavesNoDebugLinesAndRestoresTheLevel)
{
    Rig rig;
    rig.board.setAdc(0, 5);
    size_t before = rig.logTexts().size();
    uint16_t v = 0;
    ASSERT_EQ(0, rig.mgr->getADC(0, &v, false, 2, false));
    EXPECT_EQ(before, rig.logTexts().size());
    EXPECT_EQ(DBG, rig.log->logLevel());
}

// The four answer bytes form a little-endian word: the low 12 bits are the reading, and bits 12-27
// must read 0xBEEF for the sample to count.
TEST(TandrelCpu, TemperatureAdcCountsMarkedSamplesOnly)
{
    Rig rig;
    rig.board.setAdc(1, 0x7A5); // answer A5 F7 EE 0B: bits 12-27 read 0xBEEF
    uint16_t v = 0;
    EXPECT_EQ(0, rig.mgr->getTempADC(1, &v, false, 2, true));
    EXPECT_EQ(0x7A5, v);
    EXPECT_EQ("ADC[1]: 200210341", rig.logTexts().back()); // 0x0BEEF7A5

    rig.board.setTempBadMarks(true); // answer A5 E7 EE 0B
    v = 9;
    // With E7 in place of F7 the mark reads 0xBEEE. Both samples are dropped, and -200 tells this
    // from the -100 that getADC() gives for a silent CPU.
    EXPECT_EQ(-200, rig.mgr->getTempADC(1, &v, false, 2, true));
    EXPECT_EQ(0, v);
    EXPECT_EQ("ADC[1]: 200206245", rig.logTexts().back()); // logged, not counted
}

// The raw integers have different scales: 'c' and 'C' are divided by 1000, 'i' by 100 and the CPU
// temperature, which is signed, by 10.
TEST(TandrelCpu, SupplyReadings)
{
    Rig rig;
    rig.board.setCurrent('c', 1500);
    rig.board.setSupply('i', 1234);
    rig.board.setSupply('C', 3300);
    rig.board.setCpuTemp(-55);
    rig.board.setHours(77);
    EXPECT_DOUBLE_EQ(1.5, rig.mgr->getCurrent(HwTandrel::CURRENT_C));
    EXPECT_DOUBLE_EQ(12.34, rig.mgr->getPowerSupplyVoltage(HwTandrel::VOLTAGE_I));
    EXPECT_DOUBLE_EQ(3.3, rig.mgr->getPowerSupplyVoltage(HwTandrel::VOLTAGE_CC));
    EXPECT_DOUBLE_EQ(-5.5, rig.mgr->getCpuTemperature());
    EXPECT_EQ(77, rig.mgr->readMotorHours());
    rig.board.setCpuSilent(true);
    EXPECT_DOUBLE_EQ(-20.0, rig.mgr->getCpuTemperature());
    EXPECT_DOUBLE_EQ(0.0, rig.mgr->getCurrent(HwTandrel::CURRENT_C));
    EXPECT_EQ(-1, rig.mgr->readMotorHours());
}

TEST(TandrelCpu, ExternalFlash)
{
    Rig rig;
    EXPECT_TRUE(rig.mgr->isExtFlashConnected());
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(0, rig.mgr->extFlashWriteData(data.data(), data.size()));
    auto cmds = rig.board.cpuCommands();
    ASSERT_EQ(4u, cmds.size() - 1); // four pages after "*xi"
    // 1000 bytes are 3 * 256 + 232. The last command therefore carries address 0x000300 and length
    // 232, each in three bytes, high byte first.
    EXPECT_EQ((Bytes{'*', 'x', 'f', 0, 3, 0, 0, 0, 232}), Bytes(cmds.back().begin(), cmds.back().begin() + 9));
    EXPECT_EQ(data, rig.board.flash(0, 1000));

    Bytes back(1000, 0);
    rig.board.clearReceived();
    ASSERT_EQ(0, rig.mgr->extFlashReadData(back.data(), back.size()));
    EXPECT_EQ((Bytes{'*', 'x', 'r', 0, 0, 0, 0, 0x03, 0xEC}), rig.board.cpuCommands().back()); // count 1004
    EXPECT_EQ(data, back);
    EXPECT_EQ(0u, rig.board.pendingToHost()); // 1028 bytes taken

    // The block number becomes the top address byte, so block 3 starts at 0x030000. The data
    // written above lies in block 0, which is erased next and then reads 0xFF.
    EXPECT_EQ(0, rig.mgr->eraseExtFlashBlock(3));
    EXPECT_EQ((Bytes{'*', 'x', 'e', 0x03, 0x00, 0x00}), rig.board.cpuCommands().back());
    EXPECT_EQ(0, rig.mgr->eraseExtFlashBlock(0));
    EXPECT_EQ(Bytes(1000, 0xFF), rig.board.flash(0, 1000));

    rig.board.setRejectPage(true);
    EXPECT_EQ(-1, rig.mgr->extFlashWriteData(data.data(), data.size()));
    const Bytes last = rig.board.cpuCommands().back();
    EXPECT_EQ((Bytes{'*', 'x', 'f', 0, 0, 0}), Bytes(last.begin(), last.begin() + 6)); // stopped at once
    rig.board.setRejectErase(true);
    // A refused erase gives 1, a refused page -1 and a missing answer -100, so a caller has to
    // test for non-zero, not for a negative value.
    EXPECT_EQ(1, rig.mgr->eraseExtFlashBlock(1));
    rig.board.setCpuSilent(true);
    EXPECT_EQ(-100, rig.mgr->extFlashStatus());
    EXPECT_EQ(-100, rig.mgr->extFlashReadData(back.data(), 10));
    EXPECT_EQ(0u, rig.mgr->lastError().find("Failed sendCpuDataAndReceive"));
    EXPECT_FALSE(rig.mgr->isExtFlashConnected());
}

TEST(TandrelCpu, CalibrationBlock)
{
    Rig rig;
    // Of the lines after the MFD one, those with exactly one '=' are kept: Bogus has none and
    // A=B=C has two, so neither reaches the map.
    rig.board.setParamText("MFD.1\nBiasMin=-200\nBiasMax=0\nBiasPositive=0\nBogus\nA=B=C\n");
    ASSERT_EQ(0, rig.mgr->readFlashParameters());
    EXPECT_EQ((Bytes{'*', 'r', 0, 0, 0, 0, 0, 0, 0, 124}), rig.board.cpuCommands().back());
    EXPECT_DOUBLE_EQ(-200, rig.mgr->biasMin());
    EXPECT_DOUBLE_EQ(0, rig.mgr->biasMax());
    EXPECT_FALSE(rig.mgr->biasPositive());
    const std::map<std::string, std::string> want = {{"BiasMax", "0"}, {"BiasMin", "-200"}, {"BiasPositive", "0"}};
    EXPECT_EQ(want, rig.mgr->flashParameters());
    rig.mgr->printFlashParameters();
    EXPECT_EQ("BiasPositive = 0", rig.logTexts().back());

    // A damaged block: five tries, then the calibration as it was.
    Rig damaged("Tandrel KX7: 0002");
    damaged.board.setParamDamaged(true);
    // A result of 0 does not mean that a calibration was loaded: the map stays empty and
    // biasPositive() keeps its starting value, true.
    EXPECT_EQ(0, damaged.mgr->readFlashParameters());
    EXPECT_EQ(5u, damaged.board.cpuCommands().size());
    EXPECT_TRUE(damaged.mgr->flashParameters().empty());
    EXPECT_TRUE(damaged.mgr->biasPositive());
}

TEST(TandrelCpu, BiasVoltage)
{
    Rig rig;
    rig.board.clearRegWrites();
    ASSERT_EQ(0, rig.mgr->setBiasVoltage(-100));
    EXPECT_EQ(1658, rig.board.biasDacCode()); // 1.652 V
    auto w = rig.board.regWrites();
    ASSERT_LE(2u, w.size());
    // The order matters: the supply is first switched off with 0, and register 1 of peripheral 3
    // ends at 3 after the DAC is set. A failure in between thus leaves the supply off, as the
    // silent CPU shows below.
    EXPECT_EQ(3, w.front().perif);
    EXPECT_EQ(0, w.front().value);
    EXPECT_EQ(3, rig.board.reg(3, 1));

    ASSERT_EQ(0, rig.mgr->setBiasDacVoltage(-1.0)); // negative codes are 0
    EXPECT_EQ(0, rig.board.biasDacCode());

    // The DAC not set: the failure, and the supply stays off.
    rig.board.setCpuSilent(true);
    EXPECT_EQ(-100, rig.mgr->setBiasVoltage(-50));
    EXPECT_EQ(0, rig.board.reg(3, 1));
    EXPECT_DOUBLE_EQ(0.0, rig.mgr->biasVoltageSense());
    EXPECT_DOUBLE_EQ(0.0, rig.mgr->biasCurrentSense());
}

TEST(TandrelCpu, BiasSenseCurves)
{
    Rig rig;
    rig.board.setParamText("MFD 1\nBiasVoltA=100\nBiasVoltB=-1\nBiasCurrA=2\nBiasCurrB=0.5\nBiasCurrC=3\n");
    ASSERT_EQ(0, rig.mgr->readFlashParameters());
    rig.board.setAdc(1, 2000); // 1.0 V
    rig.board.setAdc(2, 1000); // 0.5 V
    // An ADC code is half a millivolt: 2000 is 1.0 V, and 100 * 1.0 - 1 is 99. The current comes
    // to 3 * 1.5 = 4.5.
    EXPECT_DOUBLE_EQ(99.0, rig.mgr->biasVoltageSense());
    EXPECT_DOUBLE_EQ(3 * (2 * 0.5 + 0.5), rig.mgr->biasCurrentSense()); // BiasCurrD 0: linear
}

TEST(TandrelCpu, DrainLimits)
{
    Rig rig;
    rig.board.toHost(Bytes(3000, 1));
    // A 0 as second or fourth argument switches that limit off, so the 3000 bytes are drained
    // whole.
    EXPECT_EQ(0, rig.mgr->readAllToClear(1000, 0, 0.02, 0));
    EXPECT_EQ(0u, rig.board.pendingToHost());

    rig.board.toHost(Bytes(3000, 1));
    EXPECT_EQ(-1, rig.mgr->readAllToClear(1000, 2500, 0.02, 0));

    rig.board.toHost(Bytes(3000, 1));
    // The fourth argument is a time limit, here used up at once. Its code -300 differs from the -1
    // of the byte limit.
    EXPECT_EQ(-300, rig.mgr->readAllToClear(1000, 0, 0.02, 1e-9));
}
