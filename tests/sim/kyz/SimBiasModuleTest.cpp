// The simulated bias module answering raw frames: refused frames, the reply
// of each mode, the status bits, and the absent and busy knobs.
#include "kyz/SimBiasModule.h"

#include <gtest/gtest.h>

namespace {

using Frame = SimBiasModule::Frame;

void send(SimBiasModule& m, Frame f) { m.command(f.data()); }

Frame cmd(uint8_t c, uint8_t d0 = 0, uint8_t d1 = 0, uint8_t d2 = 0, uint8_t d3 = 0) { return {0xAA, c, d0, d1, d2, d3}; }

TEST(SimBiasModule, ModesStatusAndRefusedFrames)
{
    SimBiasModule m;
    m.setRange(-100.0, 250.0);
    m.setFirmware(1, 2, 7);
    m.setCalibDate(31, 12, 2023);

    send(m, cmd(2, 0x85, 0xFF)); // -12.3 V
    send(m, cmd(3, 1));          // raw flag
    send(m, cmd(8, 7));          // load enabled
    const uint8_t status = 0x02 | 0x08 | 0x20;
    EXPECT_EQ((Frame{0, status, 123, 0, 0, 0}), m.reply()); // magnitude in tenths, current 0
    m.setSense(6553.5, 1.2);
    send(m, cmd(0));
    EXPECT_EQ((Frame{0, status, 0xFF, 0xFF, 12, 0}), m.reply());

    struct Case {
        uint8_t mode;
        Frame reply;
    } cases[] = {
        {1, {1, status, 0x18, 0xFC, 0xC4, 0x09}},
        {2, {2, status, 7, 0, 2, 1}},
        {3, {3, status, 0xE7, 0x07, 12, 31}},
        {4, {4, status, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        send(m, cmd(4, c.mode));
        EXPECT_EQ(c.reply, m.reply()) << int(c.mode);
        EXPECT_EQ(c.mode, m.mode());
    }

    // No start byte, a command above 8, a mode above 5: bit 0, nothing changes.
    for (Frame bad : {Frame{0x55, 2, 0x10, 0, 0, 0}, cmd(9, 1), cmd(4, 6)}) {
        send(m, bad);
        EXPECT_EQ((Frame{4, status | 0x01, 0, 0, 0, 0}), m.reply());
    }
    EXPECT_EQ(-123, m.voltageTenths());
    EXPECT_EQ(3u, m.badCommands());
    send(m, cmd(0));
    EXPECT_EQ(status, m.reply()[1]);

    // Spark; pulses kept.
    m.setSpark(true);
    send(m, cmd(5, 0x34, 0x12, 2, 0));
    send(m, cmd(6, 125, 0, 0x2C, 1));
    send(m, cmd(7, 3));
    EXPECT_EQ(status | 0x04, m.reply()[1]);
    ASSERT_EQ(1u, m.setPulses().size());
    EXPECT_EQ(0x1234, m.setPulses()[0].word1);
    EXPECT_EQ(2, m.setPulses()[0].word2);
    ASSERT_EQ(1u, m.writtenPulses().size());
    EXPECT_EQ(300, m.writtenPulses()[0].word2);
    EXPECT_EQ(3, m.runPulse());
    EXPECT_EQ(15u, m.frames().size()); // refused frames included
}

TEST(SimBiasModule, IdentificationAbsentAndBusy)
{
    SimBiasModule m;
    send(m, cmd(4, 5));
    const Frame known = m.reply();
    EXPECT_EQ(5, known[0]);
    m.setIdentification({1, 2, 3, 4});
    EXPECT_EQ((Frame{5, 0, 1, 2, 3, 4}), m.reply());

    m.setPresent(false);
    send(m, cmd(4, 1));
    EXPECT_EQ(Frame{}, m.reply());
    EXPECT_FALSE(m.busy());
    m.setPresent(true);

    m.setBusyPolls(2);
    send(m, cmd(0));
    EXPECT_TRUE(m.busy());
    EXPECT_TRUE(m.busy());
    EXPECT_FALSE(m.busy());
    send(m, cmd(0)); // each frame makes it busy again
    EXPECT_TRUE(m.busy());

    m.setBusyPolls(-1);
    send(m, cmd(0));
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(m.busy());
}

} // namespace
