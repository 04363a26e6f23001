// The strip's command layer against the simulated strip: pins, pipes, the
// channel de-interleaving, SPI transactions and the microcontroller framing.
#include "Bqx7Rig.h"

#include "okFrontPanel.h"

using HwKyz::Bqx7CmdMgr;
using HwKyz::Bqx7TpxPins;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// The image is read as bits: the default 0x2D has 0x4 set and 0x2 clear. Enable and reset are
// active low, so enabling clears 0x4 and releasing the reset sets 0x2. The four modes live in the
// two bits of mask 0x18.
TEST(Bqx7CmdMgr, PinImageAndModes)
{
    Bqx7CmdRig rig;
    EXPECT_EQ(Bqx7TpxPins().byteData(), 0x2Du);
    rig.cm->setTpxEnableIn(true);
    EXPECT_EQ(rig.board.pins() & 0x4u, 0u);
    rig.cm->setTpxReset(false);
    EXPECT_EQ(rig.board.pins() & 0x2u, 0x2u);
    struct {
        // A pointer to member lets one loop run the four mode setters; m0m1 is the expected value
        // under mask 0x18, not the whole pin image.
        int (Bqx7CmdMgr::*op)();
        uint32_t m0m1;
        const char* line;
    } modes[] = {{&Bqx7CmdMgr::setTpxModeSetDacs, 0x08, "MODE    SET DACS"},
                 {&Bqx7CmdMgr::setTpxModeReadMatrix, 0x00, "MODE    READ MATRIX"},
                 {&Bqx7CmdMgr::setTpxModeWriteMatrix, 0x10, "MODE    WRITE MATRIX"},
                 {&Bqx7CmdMgr::setTpxModeMeasurement, 0x18, "MODE    ACQUISITION"}};
    for (auto& m : modes) {
        (rig.cm.get()->*m.op)();
        EXPECT_EQ(rig.board.pins() & 0x18u, m.m0m1) << m.line;
        EXPECT_NE(rig.logText().find(m.line), std::string::npos) << m.line;
    }
    // 0x29 is 0x2D with 0x4 cleared. This line was logged by the enable step, before the reset
    // release added 0x2.
    EXPECT_NE(rig.logText().find("PINS  [             0029]  (TPX     ENABLE  ON)"), std::string::npos);
}

// The pipe carries groups of eight bytes. Channel 3 sits at index 4 of each group, so two bytes of
// it take 16 bytes of the stream: 0xD1 from index 4 and 0xD2 from index 12.
TEST(Bqx7CmdMgr, ChannelDataComesFromItsByteOfEachGroup)
{
    Bqx7CmdRig rig;
    Bytes stream = {0x00, 0xA1, 0xB1, 0xC1, 0xD1, 0xE1, 0xF1, 0x61, 0x00, 0xA2, 0xB2, 0xC2, 0xD2, 0xE2, 0xF2, 0x62};
    rig.board.pushOutput(stream);
    uint8_t out[2] = {};
    EXPECT_EQ(rig.cm->receiveChannelData(3, out, 2), 2);
    EXPECT_EQ(out[0], 0xD1);
    EXPECT_EQ(out[1], 0xD2);
}

TEST(Bqx7CmdMgr, RegistersSizesAndFirmwareText)
{
    Bqx7CmdRig rig;
    rig.cm->setOutputDataSize(917772);
    // The size is written in 32-bit words, rounded down. 0xFFFFFFFE must be divided as unsigned to
    // give 0x3FFFFFFF; a signed division would treat it as -2.
    rig.cm->setOutputDataSize(0xFFFFFFFE);
    EXPECT_EQ(rig.takeWrites(), (Writes{{reg(2, 0), 917772 / 4}, {reg(2, 0), 0x3FFFFFFF}}));
    EXPECT_NE(rig.logText().find("RGIN  [02 | 00 | 00038043]  (PIPEOUT SIZE    229443)"), std::string::npos)
        << rig.logText();

    EXPECT_EQ(rig.cm->getFirmwareVersion(), "Firmware v 2.1 (13.12.2024)");
    // With the wire-out zeroed, the second call must still give the first text, so the version
    // does not follow the wire's later value.
    rig.board.setWireOut(0x20, 0);
    EXPECT_EQ(rig.cm->getFirmwareVersion(), "Firmware v 2.1 (13.12.2024)");

    EXPECT_STREQ(HwKyz::perifStr(4), "TPX    ");
    EXPECT_STREQ(HwKyz::perifStr(40), "???");
    EXPECT_STREQ(HwKyz::perifRegAddr(5, 19), "POSTCLK");
    EXPECT_STREQ(HwKyz::perifRegAddr(5, 20), "???");
    EXPECT_STREQ(HwKyz::perifRegAddr(7, 0), "???");

    rig.board.failCall(SimFpBoard::Call::ReadRegister, ok_Failed, 1);
    EXPECT_EQ(rig.cm->readRegister(5, 0), -1);
    EXPECT_NE(rig.logText().find("Could not receive register (rc = "), std::string::npos);
}

// A reply delay that fits the descriptor's top byte lets the command and its reply go as one
// transaction. Here 0.002 s becomes 200, so one count is 10 us. Both lengths are stored less one:
// 5 for 6 bytes out, 19 for 20 bytes in.
TEST(Bqx7CmdMgr, ShortReplyIsOneSpiTransaction)
{
    Bqx7CmdRig rig;
    // A status of 0xEE at the start proves that the 0 checked later was written by the call.
    uint8_t status = 0xEE, data[20] = {};
    // The size goes in as the length of the reply frame and comes back as the number of payload
    // bytes, here 4 of 20.
    size_t size = 20;
    uint16_t word = 0;
    // Drops the writes made so far, so that the list compared below holds this command's alone.
    rig.takeWrites();
    ASSERT_EQ(rig.cm->sendCpuCommandAndRecvData(20, 2, 0, 0, 0.002, &status, data, &size, &word), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data[0], '0');
    EXPECT_EQ(word, 0x1234);
    // 6 bytes out and a 20-byte reply: 8 + 20 bytes expected from the pipe
    EXPECT_EQ(rig.takeWrites(), (Writes{{reg(2, 0), 28 / 4},
                                        {reg(3, 0), 20u | 1u << 18 | 1u << 19 | 1u << 24},
                                        {reg(3, 2), 5},
                                        {reg(3, 3), 200u << 24 | 19u},
                                        {reg(1, 0), 6},
                                        {reg(3, 0), 20}}));
    EXPECT_EQ(rig.board.wireIn(0), 0x104u);
    EXPECT_NEAR(rig.board.cpu().lastReplyDelay(), 0.002, 1e-9);
}

// A delay of 0.00255 s would be 255 counts of 10 us, and from there the command and the reply are
// sent separately. The caller sees the same result; the difference shows in the register writes.
TEST(Bqx7CmdMgr, LongReplyIsTwoPhases)
{
    Bqx7CmdRig rig;
    uint8_t status = 0, data[20] = {};
    size_t size = 20;
    uint16_t word = 0;
    rig.takeWrites();
    ASSERT_EQ(rig.cm->sendCpuCommandAndRecvData(20, 2, 0, 0, 0.00255, &status, data, &size, &word), 0);
    EXPECT_EQ(size, 4u);
    for (const auto& w : rig.takeWrites())
        EXPECT_NE(w.first, reg(3, 3)) << "no receive descriptor in the two-phase form";
    // The delay has a lower bound and no upper one, unlike the near-exact check of the single
    // transaction.
    EXPECT_GE(rig.board.cpu().lastReplyDelay(), 0.00255);
    EXPECT_EQ(rig.board.wireIn(0), 0x104u);
}

// Each stage of checking a reply has its own code. The first three fail before anything is stored,
// so size and data keep the caller's values. The end byte is checked after the size has been set,
// so -4 comes with a size of 4.
TEST(Bqx7CmdMgr, ReplyFrameErrors)
{
    struct Case {
        const char* name;
        std::function<void(SimStripBoard&)> fault;
        int rc;
        bool sizeKept;
    };
    std::vector<Case> cases = {
        {"transport", [](SimStripBoard& b) { b.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 1); }, -1, true},
        {"no start byte", [](SimStripBoard& b) { b.cpu().failStart(); }, -2, true},
        {"length beyond the frame", [](SimStripBoard& b) { b.cpu().oversize(9); }, -3, true},
        {"no end byte", [](SimStripBoard& b) { b.cpu().failEnd(); }, -4, false},
    };
    for (const Case& c : cases) {
        Bqx7CmdRig rig;
        c.fault(rig.board);
        uint8_t status = 0, data[20];
        // The 0xCC fill makes any write into the buffer visible on the paths that must leave it
        // alone.
        std::fill(std::begin(data), std::end(data), 0xCC);
        size_t size = 20;
        uint16_t word = 0;
        EXPECT_EQ(rig.cm->sendCpuCommandAndRecvData(20, 2, 0, 0, 0.002, &status, data, &size, &word), c.rc) << c.name;
        EXPECT_EQ(size, c.sizeKept ? 20u : 4u) << c.name;
        if (c.sizeKept) {
            EXPECT_EQ(data[0], 0xCC) << c.name;
        }
        EXPECT_EQ(rig.board.wireIn(0), 0x104u) << c.name << ": the pipes go back to the chips";
    }
}

// 1100 bytes cross a page border: 1024 fill page 0 and the other 76 open page 1. Reading back must
// join the two pieces again.
TEST(Bqx7CmdMgr, FlashPagesTravelInDataFrames)
{
    Bqx7CmdRig rig;
    Bytes page(1100);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = uint8_t(i * 3);
    EXPECT_EQ(rig.cm->writeCpuFlash(20, 0.001, page.data(), page.size()), 0);
    Bytes stored = rig.board.cpu().flashPage(1);
    // The stored page has its full 1024 bytes although 76 were sent for it, so the comparison
    // covers just its beginning.
    ASSERT_EQ(stored.size(), 1024u);
    EXPECT_TRUE(std::equal(page.begin() + 1024, page.end(), stored.begin()));
    Bytes back(1100);
    EXPECT_EQ(rig.cm->readCpuFlash(20, 0.01, back.data(), back.size()), 0);
    EXPECT_EQ(back, page);
}

// The drain asks for the FIFO level before it reads. An empty level ends it with 0, while a failed
// level query gives -4 and must not lead to a pipe read of unknown length.
TEST(Bqx7CmdMgr, DrainStopsOnEmptyOrFailedLevel)
{
    Bqx7CmdRig rig;
    rig.board.pushOutput(Bytes(5000, 0x5A));
    EXPECT_EQ(rig.cm->readRemainingData(), 0);
    EXPECT_EQ(rig.board.outputFifoBytes(), 0u);

    rig.board.pushOutput(Bytes(4096, 0x5A));
    rig.board.failCall(SimFpBoard::Call::ReadRegister, ok_Failed, 0);
    // Counted after the successful drain above, whose own pipe reads would otherwise spoil the
    // comparison.
    unsigned long reads = rig.board.callCount(SimFpBoard::Call::PipeOut);
    EXPECT_EQ(rig.cm->readRemainingData(), -4);
    EXPECT_EQ(rig.board.callCount(SimFpBoard::Call::PipeOut), reads) << "nothing read without a level";
}
