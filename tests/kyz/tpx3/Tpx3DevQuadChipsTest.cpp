// The four-chip Timepix3 device: per-chip configuration, bias, readings, and
// what it does once closed, against the simulated four-chip board.
#include "AnsweringQuadBoard.h"
#include "Tpx3QuadRig.h"
#include "Tpx3BadSettings.h"

#include <vector>

namespace {

// Host pixel configuration of n chips: each chip its own pattern.
std::vector<u8> pixelPattern(unsigned chips)
{
    // One byte per pixel, with the chips' blocks of 65536 one after the other.
    std::vector<u8> cfg(chips * 65536);
    // The second term sets the chips apart. 65536 * 7 is a multiple of 64, so without it the mask
    // would give every chip the same block; with it, chip 0 starts at 0 and chip 1 at 13, and
    // swapped blocks show up.
    for (size_t i = 0; i < cfg.size(); i++)
        cfg[i] = static_cast<u8>((i * 7 + i / 65536 * 13) & 0x3F);
    return cfg;
}

} // namespace

TEST(QuadChips, DacGoesToTheChipOfTheLogicalIndex)
{
    // Mask 0x5 puts chips in positions 0 and 2, so logical chip 1 is position 2.
    Tpx3QuadRig rig(0x5);
    ASSERT_EQ(0, rig.init());
    // Taken after init(), so that the later comparison covers the setDac() call alone.
    const size_t before0 = rig.board.chipPeriphery(0).dacWrites[1];
    ASSERT_EQ(0, rig.dev->setDac(1, 0, 123));
    // The host's DAC index 0 arrives as the chip's DAC 1.
    EXPECT_EQ(123, rig.board.chipPeriphery(2).dac[1]);
    EXPECT_EQ(1u, rig.board.chipPeriphery(2).dacWrites[1]);
    EXPECT_EQ(before0, rig.board.chipPeriphery(0).dacWrites[1]);
    // Bit 2 of the multiplexer: position 2 was the one addressed, not logical index 1.
    EXPECT_EQ(0x4u, rig.board.chipMux());
    // A chip index the board does not have reaches no chip.
    EXPECT_EQ(-1005, rig.dev->setDac(2, 0, 7));
    EXPECT_EQ(-1005, rig.dev->senseDac(5, 0));
    EXPECT_NE(7, rig.board.chipPeriphery(0).dac[1]);
}

TEST(QuadChips, BadSettingsAreRefusedAndTheChipsUnchanged)
{
    Tpx3QuadRig rig(0x5);
    ASSERT_EQ(0, rig.init());
    // Returns copies of both chips' registers, so a snapshot taken earlier does not change with
    // the board.
    expectBadSettingsRefusedAndTheChipsUnchanged(rig, [&rig] {
        return std::vector<SimTpx3Periphery>{rig.board.chipPeriphery(0), rig.board.chipPeriphery(2)};
    });
}

TEST(QuadChips, BadValuesReachNoBoard)
{
    Tpx3QuadRig rig(0x5);
    ASSERT_EQ(0, rig.init());
    expectBadValuesReachNoBoard(rig);
}

TEST(QuadChips, PolarityPerChipSurvivesTestPulseSetup)
{
    Tpx3QuadRig rig(0xF);
    ASSERT_EQ(0, rig.init());
    // A set polarity bit means positive and leaves bit 0 of the chip's genCfg clear. 0b0101 makes
    // chips 0 and 2 positive, hence 0, 1, 0, 1 below.
    ASSERT_EQ(0, rig.setMode(false, 2, 0b0101));
    EXPECT_EQ(0u, rig.board.outputFifoBytes());
    auto polarities = [&] {
        std::vector<unsigned> p;
        for (unsigned c = 0; c < 4; c++)
            p.push_back(rig.board.chipPeriphery(c).genCfg & 1u);
        return p;
    };
    EXPECT_EQ((std::vector<unsigned>{0, 1, 0, 1}), polarities());
    u8 ctpr[32] = {0};
    ctpr[31] = 1;
    EXPECT_EQ(0u, rig.board.outputFifoBytes());
    EXPECT_EQ(0, rig.dev->setTestPulseCfg(10, 1e-5, 0, true, false, ctpr));
    // The pulse setup must keep each chip's own polarity bit instead of giving one value to the
    // whole board.
    EXPECT_EQ((std::vector<unsigned>{0, 1, 0, 1}), polarities());
    EXPECT_EQ(10u, rig.board.chipPeriphery(3).tpNumber);
    // every chip answered, every answer was taken: nothing waits to pose as a later reply
    EXPECT_EQ(0u, rig.board.outputFifoBytes());
}

TEST(QuadChips, PixelConfigurationPerChipRoundTrips)
{
    Tpx3QuadRig rig(0x5);
    ASSERT_EQ(0, rig.init());
    std::vector<u8> cfg = pixelPattern(2);
    ASSERT_EQ(0, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ(std::vector<u8>(cfg.begin(), cfg.begin() + 65536), rig.board.pixelConfig(0));
    // The second block belongs to logical chip 1, which sits in position 2.
    EXPECT_EQ(std::vector<u8>(cfg.begin() + 65536, cfg.end()), rig.board.pixelConfig(2));

    // The pattern never exceeds 0x3F, so a byte left at 0xEE by an incomplete read cannot pass for
    // a configuration value.
    std::vector<u8> back(cfg.size(), 0xEE);
    ASSERT_EQ(0, rig.dev->readPixelCfg(back.data(), back.size())) << rig.dev->lastError();
    EXPECT_EQ(cfg, back);

    // Buffers smaller than chip count x 65536 bytes are refused, not overrun.
    std::vector<u8> small(65536);
    EXPECT_EQ(-1004, rig.dev->setPixelCfg(small.data(), small.size()));
    EXPECT_EQ(-1004, rig.dev->readPixelCfg(small.data(), small.size()));
    // The size is right for two chips here, so the null pointer alone causes the refusal.
    EXPECT_EQ(-1004, rig.dev->setPixelCfg(nullptr, 2 * 65536));
}

TEST(QuadChips, BiasIsClampedAndSentInTenths)
{
    Tpx3QuadRig rig(0x1);
    rig.board.biasModule().setRange(-200.0, 150.0);
    ASSERT_EQ(0, rig.init());
    // 1000 V is cut to the module's upper limit of 150.0 V, sent as 1500 tenths.
    ASSERT_EQ(0, rig.dev->setBias(1000.0));
    EXPECT_EQ(1500, rig.board.biasModule().voltageTenths());
    ASSERT_EQ(0, rig.dev->setBias(-12.3));
    EXPECT_EQ(-123, rig.board.biasModule().voltageTenths());

    rig.board.biasModule().setSense(45.6, 7.0);
    double v = 0, c = 0;
    EXPECT_EQ(0, rig.dev->biasVoltageCurrentSense(&v, &c));
    EXPECT_NEAR(45.6, v, 1e-9);
    EXPECT_NEAR(7.0, c, 1e-9);
}

TEST(QuadChips, ChipAdcTemperaturesAndI2cFailure)
{
    Tpx3QuadRig rig(0x6);
    rig.board.setChipTemperature(1, 51.5);
    rig.board.setChipTemperature(2, 47.25);
    ASSERT_EQ(0, rig.init());
    EXPECT_DOUBLE_EQ(51.5, rig.dev->temperature());
    // The argument is a board position: with chips in positions 1 and 2, a logical index of 2
    // would not exist.
    EXPECT_DOUBLE_EQ(47.25, rig.dev->chipTemperature(2));
    rv::IParam* p = rig.param("Chip2Temperature");
    ASSERT_NE(nullptr, p);

    ASSERT_EQ(0, rig.dev->senseDac(0, 0x1B)); // some DAC on the output of logical chip 0
    double volts = -1;
    EXPECT_EQ(0, rig.dev->analogValue(0, &volts));

    rig.board.setOverTemperature(1, true);
    // Cleared so that the message found below can only have been logged after the over-temperature
    // was set.
    rig.host.devLog().clear();
    rig.dev->temperature();
    EXPECT_TRUE(rig.host.devLog().contains("Temperature too High"));

    rig.board.setI2cFailure(true);
    // A marker value: a failed reading must leave the caller's variable as it was.
    volts = 123.0;
    EXPECT_NE(0, rig.dev->analogValue(0, &volts));
    EXPECT_EQ(123.0, volts);
}

// The chip ADC: 12 bits from bit 8 of the I2C answer, 1 mV a count, read
// from the chip at the host's logical index.
TEST(QuadChips, ChipAdcInVolts)
{
    Tpx3QuadRigOn<AnsweringQuadBoard> rig(0x6);
    ASSERT_EQ(0, rig.init());
    rig.board.answer(SimFpBoard::regAddr(6, 1), 0x00ABC123);
    double volts = -1;
    ASSERT_EQ(0, rig.dev->analogValue(1, &volts));
    EXPECT_DOUBLE_EQ(3.009, volts); // 0xBC1 = 3009
    // Starts at a value that is no chip position; the loop leaves the last chip number written to
    // the select register.
    u32 chip = 0xFF;
    for (const auto& w : rig.board.registerWrites())
        if (w.first == SimFpBoard::regAddr(6, 2))
            chip = w.second;
    EXPECT_EQ(2u, chip); // logical chip 1 of chips 1 and 2
}

TEST(QuadChips, ClosedDeviceNeverReachesTheBoard)
{
    Tpx3QuadRig rig(0x3);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->closeDevice());
    // Sized for both chips, so that the -1 below comes from the closed device and not from the
    // size check, which answers -1004.
    std::vector<u8> cfg(2 * 65536);
    u8 ctpr[32] = {0};
    double v = 0;
    EXPECT_EQ(-1, rig.dev->eraseMatrix());
    EXPECT_EQ(-1, rig.dev->readPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ(-1, rig.dev->setTestPulseCfg(1, 1e-5, 0, false, false, ctpr));
    EXPECT_EQ(-1, rig.dev->stopAcquisition());
    EXPECT_EQ(-1, rig.dev->analogValue(0, &v));
    // The time getters return seconds as a double and report failure as -1.0.
    EXPECT_EQ(-1.0, rig.dev->getShutterStartTime());
    EXPECT_EQ(-1.0, rig.dev->getShutterEndTime());
    EXPECT_EQ(-1, rig.dev->setBias(10.0));
    EXPECT_EQ(-1, rig.dev->setDac(0, 0, 1));
}
