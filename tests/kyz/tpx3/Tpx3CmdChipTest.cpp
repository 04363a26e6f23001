// Timepix3 chip commands through FPDev and the FrontPanel stand-in against
// the simulated Timepix3 board: link bring-up and stream alignment,
// configuration records, DACs, test pulses, timer, chip ID, pixel
// configuration and matrix read-outs.
#include "Tpx3CmdFixture.h"
#include "kyz/tpx3/SimTpx3Chip.h"
#include "runtime/TimeUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace HwKyz;

namespace {

// Sequential read-out command data: byte 17 = 0x40.
Bytes readoutCommand()
{
    Bytes cmd(32, 0);
    cmd[17] = 0x40;
    return cmd;
}

// One unpacked read-out packet: column x and row y (0 to 255), then the 14-bit, 10-bit and 4-bit
// fields a, b and c. The nibble is the packet type, 0x9 for pixel configuration and 0xA for counts
// in the tests below.
struct PixelPacket {
    unsigned x, y, a, b, c;
    uint8_t nibble;
};

// Needs at least six readable bytes at p; a packet takes eight in the stream. The address names a
// double column, a group of four rows in it and one of the group's eight pixels.
PixelPacket decodePixel(const uint8_t* p)
{
    // The mask drops the type nibble that p[0] << 12 leaves above bit 15. Bytes A0 20 D0 give
    // 0xA020D, so address 0x020D: dcol 1, spix 1, pix 5, which is x = 3 and y = 5.
    const unsigned address = (p[0] << 12 | p[1] << 4 | p[2] >> 4) & 0xFFFF;
    const unsigned dcol = address >> 9, spix = (address >> 3) & 0x3F, pix = address & 7;
    PixelPacket r;
    r.nibble = static_cast<uint8_t>(p[0] >> 4);
    r.x = dcol * 2 + (pix >> 2);
    r.y = spix * 4 + (pix & 3);
    r.a = (p[2] & 0x0F) << 10 | p[3] << 2 | p[4] >> 6;
    r.b = (p[4] & 0x3F) << 4 | p[5] >> 4;
    r.c = p[5] & 0x0F;
    return r;
}

// Searches from the newest command back. The result points into cmds, so the caller must keep that
// vector alive while using it; nullptr means there are not enough matches.
const SimTpx3Command* lastCommand(const std::vector<SimTpx3Command>& cmds, uint8_t code, size_t skip = 0)
{
    // skip is only counted down on a matching code, because && does not reach it otherwise: skip =
    // 1 gives the last but one command with this code.
    for (auto it = cmds.rbegin(); it != cmds.rend(); ++it)
        if (it->code == code && skip-- == 0)
            return &*it;
    return nullptr;
}

TEST_F(Tpx3ChipTest, BringUpAlignsLinksAtHighSpeed)
{
    ASSERT_EQ(0, bringUp(0xFF, 2, 4)) << cm->lastError();
    EXPECT_TRUE(board->chipPowered());
    const SimTpx3Periphery p = board->chipPeriphery();
    // fromBytes takes the high byte of the 16-bit register word first.
    const Tpx3PllCfg pll = Tpx3PllCfg::fromBytes(static_cast<u8>(p.pllCfg >> 8), static_cast<u8>(p.pllCfg));
    EXPECT_EQ(4, pll.phShiftNum);
    EXPECT_EQ(1, pll.reset);
    EXPECT_EQ(0, pll.bypass);
    const Tpx3OutputCfg out = Tpx3OutputCfg::fromBytes(static_cast<u8>(p.outputCfg >> 8), static_cast<u8>(p.outputCfg));
    EXPECT_EQ(0xFF, out.chanMask);
    EXPECT_EQ(2, out.clkSelA);
    EXPECT_EQ(1, out.clkSelB);
    EXPECT_EQ(1, out.optB);
    EXPECT_EQ(0xFFu, board->channels());
    EXPECT_EQ(0x104u, board->dataPeripheral());
    EXPECT_EQ(DBG, bench->log->logLevel());
    EXPECT_NE(std::string::npos, bench->logText().find("InFifo: 320"));
}

TEST_F(Tpx3ChipTest, PhaseShiftAboveTableIsClamped)
{
    ASSERT_EQ(0, bringUp(0xFF, 1, 7));
    EXPECT_EQ(TPX3_MAX_PHASE_SHIFT, cm->pllCfg().phShiftNum);
    const uint16_t w = board->chipPeriphery().pllCfg;
    // The phase field is three bits wide and could hold the 7 asked for, so reading 4 here shows
    // that the limit was applied before the word was built.
    EXPECT_EQ(4, (w >> 6) & 7);
    EXPECT_NE(std::string::npos, bench->logText().find("Clock phase shift 7 out of range"));
}

TEST_F(Tpx3ChipTest, SyncRetriesMisalignedLinksThenGivesUp)
{
    // Two bad locks are within the retry limit, so bring-up still succeeds and both must have been
    // used up.
    board->misalignLinks(2);
    ASSERT_EQ(0, bringUp(0x0F)) << cm->lastError();
    EXPECT_EQ(2u, board->misalignedLocks());
    EXPECT_EQ(0x000F000Fu, board->channels()); // switched off and on with the mask doubled

    // Links that lock misaligned every time: eight tries, then -1.
    board->misalignLinks(-1);
    // Switching the links off and on makes them lock anew, now misaligned. The lock count is taken
    // after that, so the difference checked below holds only the retries of synchronizeStream.
    cm->enableOutputChannels(0);
    cm->enableOutputChannels(0x0F);
    const unsigned locks = board->linkLocks();
    bench->log->setLogLevel(ERR);
    EXPECT_EQ(-1, cm->synchronizeStream(0x0F));
    // The level was set to ERR just before the call, so DBG here comes from synchronizeStream
    // itself, on its failing path too.
    EXPECT_EQ(DBG, bench->log->logLevel());
    EXPECT_EQ(locks + 8, board->linkLocks());
}

TEST_F(Tpx3ChipTest, NoChipNeverAligns)
{
    board->setChipPresent(false);
    EXPECT_EQ(-1, bringUp());
    EXPECT_EQ("", cm->readChipID());
    // A position of 0 means that the error text starts with this phrase. readChipID has no return
    // code: a failure shows as an empty string plus lastError.
    EXPECT_EQ(0u, cm->lastError().find("Failed receiving data ("));
}

TEST_F(Tpx3ChipTest, DacCommands)
{
    ASSERT_EQ(0, bringUp());
    ASSERT_EQ(0, cm->setDac(5, 300));
    const auto cmds = board->chipCommands();
    const SimTpx3Command* set = lastCommand(cmds, 0x02);
    ASSERT_NE(nullptr, set);
    // The value sits above a 5-bit index: 300 << 5 | 5 = 0x2585, sent as 0x25 and 0x85.
    EXPECT_EQ(0x25, set->d1);
    EXPECT_EQ(0x85, set->d2);
    EXPECT_EQ(300, board->chipPeriphery().dac[5]);

    // 511 fills all nine value bits. Writing a second DAC before reading the first back shows that
    // readDac goes by index and does not just return the latest value.
    ASSERT_EQ(0, cm->setDac(1, 511));
    u16 value = 0;
    ASSERT_EQ(0, cm->readDac(5, &value));
    EXPECT_EQ(300, value);
    ASSERT_EQ(0, cm->readDac(1, &value));
    EXPECT_EQ(511, value);

    ASSERT_EQ(0, cm->senseDac(0x1C));
    EXPECT_EQ(0x1C, board->chipPeriphery().senseDac);
    ASSERT_EQ(0, cm->setExtDac(0x3F)); // 5-bit code
    EXPECT_EQ(0x1F, board->chipPeriphery().extDac);
}

TEST_F(Tpx3ChipTest, ConfigurationRecordsRoundTrip)
{
    ASSERT_EQ(0, bringUp());
    Tpx3GenCfg gen;
    gen.opMode = 2;
    gen.seltoaclk = 1;
    ASSERT_EQ(0, cm->setGenCfg(gen));
    // A fixed word pins the bit layout. The round trip below could not do that, since an error
    // made alike in packing and unpacking would cancel out.
    EXPECT_EQ(0x0805, board->chipPeriphery().genCfg);
    EXPECT_EQ(2, cm->genCfg().opMode);
    Tpx3GenCfg genBack;
    ASSERT_EQ(0, cm->readGenCfg(&genBack));
    EXPECT_EQ(gen.word(), genBack.word());

    // Starts from the configuration in force, so only optA changes and the link settings made by
    // bring-up, which the reply depends on, are kept.
    Tpx3OutputCfg out = cm->outputCfg();
    out.optA = 0;
    ASSERT_EQ(0, cm->setOutputCfg(out, true));
    Tpx3OutputCfg outBack;
    ASSERT_EQ(0, cm->readOutputCfg(&outBack));
    EXPECT_EQ(out.word(), outBack.word());

    Tpx3PllCfg pll = cm->pllCfg();
    pll.pllOut = 0x15;
    pll.phShiftNum = 3;
    ASSERT_EQ(0, cm->setPllCfg(pll, true));
    Tpx3PllCfg pllBack;
    ASSERT_EQ(0, cm->readPllCfg(&pllBack));
    EXPECT_EQ(pll.word(), pllBack.word());
    EXPECT_EQ(0x15, pllBack.pllOut);

    Tpx3PwrPulsing pp;
    pp.patA = 3;
    pp.patC = 6;
    pp.patD = 5;
    pp.patFlag = 1;
    ASSERT_EQ(0, cm->setPwrPulsingCfg(pp));
    Tpx3PwrPulsing ppBack;
    ASSERT_EQ(0, cm->readPwrPulsingCfg(&ppBack));
    EXPECT_EQ(pp.word(), ppBack.word());
    // Compares with the simulated chip's own register, so the check does not rest on the read
    // command alone.
    EXPECT_EQ(pp.word(), board->chipPeriphery().pwrPulsing);
}

TEST_F(Tpx3ChipTest, TestPulsesAndColumnRegister)
{
    ASSERT_EQ(0, bringUp());
    ASSERT_EQ(0, cm->setTpPhasePeriod(3, 10));
    ASSERT_EQ(0, cm->setTpNumber(1000));
    u8 first = 0, second = 0;
    u16 count = 0;
    ASSERT_EQ(0, cm->readTpCfg(&first, &second, &count));
    EXPECT_EQ(3, first);
    EXPECT_EQ(10, second);
    EXPECT_EQ(1000, count);

    // Column vector in fully reversed bit order on the wire.
    u8 ctpr[32] = {0};
    // Bit n of the vector goes out as bit 255 - n: bit 0 becomes bit 255, the top bit of byte 31,
    // hence 0x80 there.
    ctpr[0] = 0x01;
    ASSERT_EQ(0, cm->setCTPR(ctpr));
    const auto wire = board->chipPeriphery().ctpr;
    EXPECT_EQ(0x80, wire[31]);
    for (int i = 0; i < 31; i++)
        EXPECT_EQ(0, wire[i]) << i;

    // The single bit above fixes the direction on the wire; a full pattern shows that readCTPR
    // undoes the reversal for every byte. The fixed seed makes a failure repeatable.
    std::mt19937 rng(7);
    u8 pattern[32];
    for (auto& b : pattern)
        b = static_cast<u8>(rng());
    ASSERT_EQ(0, cm->setCTPR(pattern));
    u8 back[32] = {0};
    ASSERT_EQ(0, cm->readCTPR(back));
    EXPECT_EQ(Bytes(pattern, pattern + 32), Bytes(back, back + 32));
    EXPECT_EQ(-1004, cm->readCTPR(nullptr));
}

TEST_F(Tpx3ChipTest, ChipIdTimerAndResets)
{
    // The lowest hex digit 5 gives the letter E, the next digit 6 gives 06, and the 0x453 above
    // them is wafer 1107.
    board->setChipId(0x00045365);
    ASSERT_EQ(0, bringUp());
    EXPECT_EQ("E06-W1107", cm->readChipID());
    board->setChipId((5u << 22) | (3u << 20) | 0x45365); // wafer replaced by the fix value
    EXPECT_EQ("E06-W0005", cm->readChipID());

    ASSERT_EQ(0, cm->setTimer(1.0));
    const auto cmds = board->chipCommands();
    const SimTpx3Command* c1 = lastCommand(cmds, 0x41);
    const SimTpx3Command* c2 = lastCommand(cmds, 0x42);
    const SimTpx3Command* c3 = lastCommand(cmds, 0x43);
    ASSERT_TRUE(c1 && c2 && c3);
    // 1 s is 40,000,000 ticks of 25 ns, or 0x02625A00, split into 16-bit words with the lowest
    // sent first.
    EXPECT_EQ(0x5A00, c1->word());
    EXPECT_EQ(0x0262, c2->word());
    EXPECT_EQ(0x0000, c3->word());
    double seconds = 0;
    ASSERT_EQ(0, cm->getTimer(&seconds));
    // the timer runs while its three words are written one by one: a carry
    // out of the low word in between is overwritten by the next word, so the
    // time read can be short by one low-word period (65536 ticks of 25 ns)
    EXPECT_GE(seconds, 1.0 - 65536 * 2.5e-8);
    EXPECT_LT(seconds, 3.0);

    ASSERT_EQ(0, cm->resetTimer(true));
    ASSERT_EQ(0, cm->getTimer(&seconds));
    EXPECT_LT(seconds, 1.0);
    ASSERT_EQ(0, cm->resetMatrix(true));
    EXPECT_NE(nullptr, lastCommand(board->chipCommands(), 0xE0));
    ASSERT_EQ(0, cm->setDatadriven());
    EXPECT_TRUE(board->chipPeriphery().dataDriven);

    ASSERT_EQ(0, cm->setPower(false));
    EXPECT_FALSE(board->chipPowered());
}

// Power off with the chip held out of reset, power on, and the same image
// once more: PINS carries power in bit 0, reset in bit 1 and EnableIn in
// bit 2. A failed write ends the sequence with its code.
TEST_F(Tpx3ChipTest, PowerResetSwitchesPowerOffThenOn)
{
    // Register writes are counted from here on. The exact count of three also guarantees that the
    // last three entries of the log exist and belong to this call.
    const u32 pins = SimFpBoard::regAddr(4, 1);
    const unsigned long before = board->callCount(SimFpBoard::Call::WriteRegister);
    ASSERT_EQ(0, cm->resetTpx3Power());
    ASSERT_EQ(before + 3, board->callCount(SimFpBoard::Call::WriteRegister));
    const auto writes = board->registerWrites();
    using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ((Writes{{pins, 0x04}, {pins, 0x05}, {pins, 0x05}}), Writes(writes.end() - 3, writes.end()));
    EXPECT_TRUE(board->chipPowered());

    board->failCall(SimFpBoard::Call::WriteRegister, ok_Failed, 1);
    // Only one more write may follow: going on after the failed power-off would raise the count by
    // three.
    const unsigned long calls = board->callCount(SimFpBoard::Call::WriteRegister);
    EXPECT_NE(0, cm->resetTpx3Power());
    EXPECT_EQ(calls + 1, board->callCount(SimFpBoard::Call::WriteRegister));
}

TEST_F(Tpx3ChipTest, ShutterTimeStamps)
{
    ASSERT_EQ(0, bringUp());
    // A 1 ms shutter from the ACQ peripheral (40 MHz ACQ clock on this model).
    ASSERT_EQ(0, cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_CNTLO, 40000, true));
    // The shutter length is given in clock ticks, 40000 / 40 MHz = 1 ms, in a low and a high part.
    // Both are written before the start, which uses them.
    ASSERT_EQ(0, cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_CNTHI, 0, true));
    ASSERT_EQ(0, cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_START, 0, true));
    // The shutter closes by itself, so the test polls, for at least 200 ms in all before it gives
    // up.
    for (int i = 0; i < 200 && board->shutterOpen(); i++)
        sleepThread(0.001);
    ASSERT_FALSE(board->shutterOpen());
    double start = 0, end = 0;
    ASSERT_EQ(0, cm->getShutterStartTime(&start));
    ASSERT_EQ(0, cm->getShutterEndTime(&end));
    EXPECT_NEAR(1e-3, end - start, 2e-4);
    u32 startTicks = 0, endTicks = 0;
    ASSERT_EQ(0, cm->getShutterStartLowRawTime(&startTicks));
    ASSERT_EQ(0, cm->getShutterEndLowRawTime(&endTicks));
    // The raw read-outs carry only the low 32 bits of the tick count, so the board's value is cut
    // to the same width.
    EXPECT_EQ(static_cast<u32>(board->shutterStartTicks()), startTicks);
    EXPECT_EQ(static_cast<u32>(board->shutterEndTicks()), endTicks);
}

TEST_F(Tpx3ChipTest, PixelConfigurationWriteAndReadBack)
{
    ASSERT_EQ(0, bringUp());
    std::mt19937 rng(11);
    std::vector<uint8_t> words(65536); // index x + 256 y
    for (auto& w : words)
        w = static_cast<uint8_t>(rng() & 0x3F);

    // Columns 0-255, rows 255 down to 0, 6 bits per pixel, most significant first.
    Bytes stream(49152, 0);
    // Runs over the whole stream without padding between pixels: (0, 255) takes bits 0 to 5 and
    // (0, 254) bits 6 to 11, across the first byte boundary. In total 65536 * 6 / 8 = 49152 bytes.
    size_t bit = 0;
    for (unsigned x = 0; x < 256; x++)
        for (int y = 255; y >= 0; y--)
            for (int b = 5; b >= 0; b--, bit++)
                if (words[x + 256 * y] >> b & 1)
                    stream[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    // A 32-byte column mask, one bit per column with 0 meaning selected, then 12288 bytes of data:
    // 16384 pixels, or 64 columns.
    Bytes packet(12320, 0xFF);
    for (int i = 0; i < 4; i++) {
        // Quarter i clears mask bytes from (3 - i) * 8, so columns 0 to 63 use bytes 24 to 31: the
        // mask runs from the highest column down.
        std::fill(packet.begin() + (3 - i) * 8, packet.begin() + (3 - i) * 8 + 8, 0);
        std::copy(stream.begin() + i * 12288, stream.begin() + (i + 1) * 12288, packet.begin() + 32);
        ASSERT_EQ(0, cm->sendTpx3PixCmdRecvAck(0, TPX3_MTX_LOAD_CFG, packet.data(), packet.size())) << i;
        // Deselects this quarter again; otherwise the next packet would address these columns as
        // well and load them with the wrong data.
        std::fill(packet.begin() + (3 - i) * 8, packet.begin() + (3 - i) * 8 + 8, 0xFF);
    }

    // An all-zero mask selects all 256 columns at once.
    const Bytes zeros(32, 0);
    ASSERT_EQ(0, cm->sendTpx3PixCmdRecvAck(0, TPX3_MTX_READ_CFG, zeros.data(), zeros.size()));
    ASSERT_EQ(0, cm->setEnableIn(1));
    Bytes out(600000, 0);
    // Goes in as the room in the buffer and comes back as the bytes received; 600000 leaves room
    // beyond the 524288 of a full matrix.
    size_t size = out.size();
    const Bytes cmd = readoutCommand();
    ASSERT_EQ(0, cm->sendTpx3PixCmdRecvData(0, TPX3_MTX_SEQ_READOUT, cmd.data(), cmd.size(), out.data(), &size, 5.0));
    ASSERT_EQ(65536u * 8, size);
    // -1 matches no 6-bit word, so a pixel that never arrives fails the comparison at the end.
    std::vector<int> seen(65536, -1);
    for (size_t at = 0; at < size; at += 8) {
        const uint8_t* p = out.data() + at;
        ASSERT_EQ(0x9, p[0] >> 4) << at;
        const PixelPacket px = decodePixel(p);
        // The configuration is the low six bits of the packet's 14-bit field: four from p[3] and
        // two from p[4].
        seen[px.x + 256 * px.y] = ((p[3] << 2) & 0x3C) | (p[4] >> 6);
    }
    for (unsigned i = 0; i < 65536; i++)
        ASSERT_EQ(words[i], seen[i]) << "pixel " << i;
}

TEST_F(Tpx3ChipTest, MatrixReadoutInEveryCountingMode)
{
    ASSERT_EQ(0, bringUp());
    std::mt19937 rng(3);
    std::vector<SimTpx3Counts> counts(65536);
    for (auto& c : counts) {
        // The ranges keep each count within its packet field: a and b below 1000 for 14 and 10
        // bits, c at most 14 for 4 bits.
        c.a = static_cast<uint16_t>(rng() % 1000);
        c.b = static_cast<uint16_t>(rng() % 1000);
        c.c = static_cast<uint8_t>(rng() % 15);
    }
    const Bytes cmd = readoutCommand();
    Bytes out(600000, 0);
    for (u8 mode : {u8(2), u8(0), u8(1), u8(3)}) {
        SCOPED_TRACE(int(mode));
        board->setCounts(counts);
        Tpx3GenCfg gen;
        gen.opMode = mode;
        ASSERT_EQ(0, cm->setGenCfg(gen));
        // The previous pass left the received length here, so the full room is set again for each
        // mode.
        size_t size = out.size();
        ASSERT_EQ(0, cm->sendTpx3PixCmdRecvData(0, TPX3_MTX_SEQ_READOUT, cmd.data(), cmd.size(), out.data(), &size,
                                                2.0));
        ASSERT_EQ(65536u * 8, size);
        // With exactly 65536 packets, 65536 different positions mean that no pixel is missing or
        // sent twice.
        std::set<unsigned> pixels;
        for (size_t at = 0; at < size; at += 8) {
            const PixelPacket px = decodePixel(out.data() + at);
            ASSERT_EQ(0xA, px.nibble);
            const SimTpx3Counts& c = counts[px.x + 256 * px.y];
            pixels.insert(px.x + 256 * px.y);
            // Mode 2 delivers all three counters in coded form. In the other modes c arrives as a
            // plain number, and a is not compared.
            if (mode == 2) {
                ASSERT_EQ(SimTpx3Chip::itotCode(c.a), px.a);
                ASSERT_EQ(SimTpx3Chip::totCode(c.b), px.b);
                ASSERT_EQ(SimTpx3Chip::eventCode(c.c), px.c);
            } else {
                ASSERT_EQ(SimTpx3Chip::totCode(c.b), px.b);
                ASSERT_EQ(c.c, px.c);
            }
        }
        EXPECT_EQ(65536u, pixels.size());
    }
}

TEST_F(Tpx3ChipTest, OverflowDuringReadoutStillDeliversTheMatrix)
{
    ASSERT_EQ(0, bringUp());
    board->setCounts(std::vector<SimTpx3Counts>(65536));
    board->overflowReadouts(1);
    const Bytes cmd = readoutCommand();
    Bytes out(600000, 0);
    size_t size = out.size();
    // The overflow is reported as an error, yet size still tells of a complete matrix, so a caller
    // can use the data in spite of the code.
    EXPECT_EQ(-1000, cm->sendTpx3PixCmdRecvData(0, TPX3_MTX_SEQ_READOUT, cmd.data(), cmd.size(), out.data(), &size,
                                                2.0));
    EXPECT_EQ(65536u * 8, size);
    size = out.size();
    // Only one overflow was armed, so a clean second read-out shows that the error does not stick.
    EXPECT_EQ(0, cm->sendTpx3PixCmdRecvData(0, TPX3_MTX_SEQ_READOUT, cmd.data(), cmd.size(), out.data(), &size, 2.0));
}

} // namespace
