// The board link of the Timepix3 command manager against a plain simulated
// FrontPanel board whose output FIFO the test fills: register and pipe
// conventions, packet framing, reply handling, the read-out loop and the
// failure messages.
#include "Tpx3CmdFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace HwKyz;
using Call = SimFpBoard::Call;

namespace {

// Register addresses carry the peripheral number in the top byte and the register index below it,
// so this is register 0 of peripheral 4. Tests load it to play the state of a command: 0xA002
// reads as command 0xA0 finished, and bit 0 set on top of that (0xA003) as an overflow.
constexpr uint32_t STATUS_ADDR = 4u << 24 | 0;

// No chip sits behind this board, so nothing answers by itself: a test queues the reply bytes with
// pushOutput before the call that reads them. A call that awaits a reply on an empty FIFO runs
// into its time-out.
class Tpx3CmdLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The "link_" prefix keeps these logs apart from those of the chip tests, which are named
        // after the bare test name in the same scratch folder.
        bench = std::make_unique<Tpx3CmdBench<SimFpBoard>>(
            std::string("link_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(), "5A5A01",
            "QuorDAQ2 KX7");
        // Both pointers borrow from the bench and are valid only as long as it lives.
        board = &bench->board;
        cm = bench->cm.get();
        ASSERT_EQ(0, bench->open());
    }

    // Bytes run 7, 20, 33 and so on modulo 256. As 13 is odd, 256 neighbouring bytes are all
    // different, so a lost or swapped byte shows up in a comparison.
    static Bytes pattern(size_t n)
    {
        Bytes v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint8_t>(i * 13 + 7);
        return v;
    }

    std::unique_ptr<Tpx3CmdBench<SimFpBoard>> bench;
    SimFpBoard* board = nullptr;
    Tpx3CmdMgr* cm = nullptr;
};

TEST_F(Tpx3CmdLinkTest, RegistersWiresAndFirmware)
{
    // The digits are read as they stand in hex: 1 and 2 give the version, 15, 09 and 23 the day,
    // month and year.
    board->setWireOut(0x20, 0x12150923);
    EXPECT_EQ("Firmware v 1.2 (15.09.2023)", cm->getFirmwareVersion());
    board->setWireOut(0x20, 0);
    EXPECT_EQ("Firmware v 1.2 (15.09.2023)", cm->getFirmwareVersion()); // keeps the previous text

    // The board counts in 4-byte words and the size is rounded down: 7 bytes become 1 word. The
    // FIFO level below is in bytes.
    EXPECT_EQ(0, cm->setOutputDataSize(7));
    EXPECT_EQ(1u, board->expectedOutputWords());
    board->pushOutput(Bytes(12, 0));
    EXPECT_EQ(12u, cm->inOutputFifo());

    // Wire 0 holds the peripheral number with the output enable at 0x100, so 3 enabled gives 0x103
    // and 4 disabled gives 0x004. dataPerif() returns the number without the enable bit.
    EXPECT_EQ(0, cm->switchDataPerif(3, true));
    EXPECT_EQ(0x103u, board->wireIn(0));
    EXPECT_EQ(3, cm->dataPerif());
    cm->switchDataPerif(4, false);
    EXPECT_EQ(0x004u, board->wireIn(0));
    cm->setClockSettings(1);
    cm->setTriggerStg(3);
    cm->setTriggerSel(2);
    EXPECT_EQ(1u, board->wireIn(1));
    EXPECT_EQ(3u, board->wireIn(2));
    EXPECT_EQ(2u, board->wireIn(3));

    board->setWireOut(0x21, 0x3);
    EXPECT_TRUE(cm->isMasterDev());
    EXPECT_TRUE(cm->isExtClock());
    // Going from 3 to 2 clears bit 0 alone, which is the bit that makes the device a master.
    board->setWireOut(0x21, 0x2);
    EXPECT_FALSE(cm->isMasterDev());

    // The high byte must match the whole command code: AF matches AF00 but not A000. The 02 in the
    // low byte does not disturb the match, and with bit 0 clear there is no overflow.
    board->setReg(STATUS_ADDR, 0xAF02);
    EXPECT_TRUE(cm->isCmdFinished(0xAF00));
    EXPECT_FALSE(cm->isCmdFinished(0xA000));
    EXPECT_FALSE(cm->isOverflow());

    // The log is read once after all the calls, so these searches prove that a line was written,
    // not when.
    const std::string text = bench->logText();
    EXPECT_NE(std::string::npos, text.find("FIRM  [Firmware v 1.2 (15.09.2023)]"));
    EXPECT_NE(std::string::npos, text.find("PERF  [03|OUT_EN]  (SPI|OUT_EN)"));
    EXPECT_NE(std::string::npos, text.find("CLK   [01] (INT CLK)"));
    EXPECT_NE(std::string::npos, text.find("TRG   [03] (Master)"));
    EXPECT_NE(std::string::npos, text.find("TRGSEL[02]"));
}

// A fresh manager has no earlier text to keep, so a zero word leaves the version empty here,
// unlike in the test above.
TEST_F(Tpx3CmdLinkTest, FirmwareWordZeroKeepsEmptyText)
{
    board->setWireOut(0x20, 0);
    EXPECT_EQ("", cm->getFirmwareVersion());
    EXPECT_NE(std::string::npos, bench->logText().find("FIRM  []"));
}

TEST_F(Tpx3CmdLinkTest, ChipPacketFramingAndLog)
{
    ASSERT_EQ(0, cm->sendTpx3Packet(0, 0x20, 0, 0x12, 0x34));
    EXPECT_EQ((Bytes{0x00, 0xAA, 0, 0, 0, 0, 0x20, 0x12, 0x34, 0x00}), board->takePipeInData());
    // The pipe transfer itself is padded to 1024 bytes; the count of 10 written to the PIPEIN
    // register tells the board how many of them belong to the packet.
    EXPECT_EQ(1024, board->lastPipeInLength());
    // Byte count to PIPEIN register 0, EnableIn high while sending and low after it.
    auto writes = board->registerWrites();
    ASSERT_GE(writes.size(), 3u);
    // 0x06 is reset (2) plus EnableIn (4); dropping EnableIn leaves 0x02. The order matters:
    // EnableIn has to be high before the byte count is written.
    EXPECT_EQ(std::make_pair(4u << 24 | 1, 0x06u), writes[writes.size() - 3]);
    EXPECT_EQ(std::make_pair(1u << 24 | 0, 10u), writes[writes.size() - 2]);
    EXPECT_EQ(std::make_pair(4u << 24 | 1, 0x02u), writes.back());
    EXPECT_EQ(0, cm->pins().enableIn);

    Bytes data = pattern(32);
    ASSERT_EQ(0, cm->sendTpx3Data(0x01020304, 0xC7, data.data(), data.size()));
    Bytes frame = board->takePipeInData();
    // 42 bytes are two leading zeros, AA, four chip ID bytes, the command, 32 data bytes and two
    // trailing zeros. The command given as C7 goes out as C0, while the log line below still shows
    // C7.
    ASSERT_EQ(42u, frame.size());
    EXPECT_EQ((Bytes{0x00, 0x00, 0xAA, 1, 2, 3, 4, 0xC0}), Bytes(frame.begin(), frame.begin() + 8));
    EXPECT_EQ(data, Bytes(frame.begin() + 8, frame.begin() + 40));
    EXPECT_EQ((Bytes{0, 0}), Bytes(frame.end() - 2, frame.end()));

    const std::string text = bench->logText();
    // The second pair in the parentheses is the data in decimal: 0x12 is 18 and 0x34 is 52.
    EXPECT_NE(std::string::npos, text.find("TPX3  [AA|00_00_00_00|20|12_34] (PLL SET_CFG | 18_52)"));
    EXPECT_NE(std::string::npos, text.find("TPX3  [AA|01_02_03_04|C7] (?\?? ?\?\?)"));
    EXPECT_NE(std::string::npos, text.find("PINS  [RAW=0006, PWR=0, RST=1, ENIN=1, SHTR=0, T0S=0, PP=0, TP=0]"));
    EXPECT_EQ(std::string::npos, text.find("RGIN  [PRF=04, ADR=001")); // the pin write itself is not logged
}

TEST_F(Tpx3CmdLinkTest, CommandReplies)
{
    // With a reply packet: 16 bytes read, the first 8 handed back.
    Bytes reply = {0x03, 0, 0, 0, 0x25, 0x85, 0, 0, 0x71, 0x03, 0, 0, 0, 0, 0, 0};
    board->pushOutput(reply);
    Tpx3Packet packet;
    ASSERT_EQ(0, cm->sendTpx3CmdRecvPacket(0, 0x00, 3, 0, 5, &packet, true));
    EXPECT_EQ(0x03, packet.header());
    // 0x25 is byte 4 of the reply, counted from the header at byte 0.
    EXPECT_EQ(0x25, packet.perifdata()[3]);
    EXPECT_EQ(0u, board->outputFifoBytes());
    EXPECT_EQ(4u, board->expectedOutputWords());
    // EnableIn stays high after a command sent this way, whereas sendTpx3Packet alone lowers it
    // again.
    EXPECT_EQ(1, cm->pins().enableIn);

    // Not awaited: no output size, nothing read, at least 10 ms.
    board->pushOutput(Bytes(8, 0x71));
    // 40 bytes set a marker of 10 words. Finding 10 again after the call shows that a command
    // without an awaited reply leaves the output size alone.
    cm->setOutputDataSize(40);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, cm->sendTpx3CmdRecvPacket(0, 0x40, 0, 0, 0, nullptr, false));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));
    EXPECT_EQ(8u, board->outputFifoBytes());
    EXPECT_EQ(10u, board->expectedOutputWords());
    EXPECT_EQ(1, cm->pins().enableIn);

    // A reply that never comes: time-out after 2 s, one line per layer.
    board->clearOutput();
    EXPECT_EQ(-1, cm->sendTpx3CmdRecvPacket(0, 0x00, 9, 0, 0, &packet, true));
    const std::string text = bench->logText();
    EXPECT_NE(std::string::npos, text.find("Cannot receive data (timeout)"));
    // Position 0 means that the message begins with the outer layer's text, which wraps the inner
    // one in parentheses.
    EXPECT_EQ(0u, cm->lastError().find("Failed receiving data ("));
}

TEST_F(Tpx3CmdLinkTest, SendFailureLogsEachLayer)
{
    board->failCall(Call::PipeIn, -2, 1);
    EXPECT_EQ(-2, cm->sendTpx3CmdRecvPacket(0, 0x30, 0, 0, 1, nullptr, true));
    const std::string text = bench->logText();
    // The inner text also occurs inside the second message, but further along than that message's
    // start. So a < b holds only if the inner layer logged its own line first.
    const size_t a = text.find("Cannot send data (rc = -2)");
    const size_t b = text.find("Failed sending raw data (Cannot send data (rc = -2))");
    const size_t c = text.find("Failed sending command (");
    ASSERT_NE(std::string::npos, a);
    ASSERT_NE(std::string::npos, b);
    ASSERT_NE(std::string::npos, c);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(Tpx3CmdLinkTest, ReceiveFailureDumpsRemainingData)
{
    board->pushOutput(pattern(64));
    // The fault hits one call only, and the 64 bytes stay in the FIFO for the dump that follows.
    // The code -3 reaches the caller unchanged, and the expected output size is reset to 0.
    board->failCall(Call::PipeOut, -3, 1);
    Bytes buffer(64, 0);
    EXPECT_EQ(-3, cm->receiveData(buffer.data(), buffer.size(), true));
    EXPECT_EQ(0u, board->expectedOutputWords());
    const std::string text = bench->logText();
    EXPECT_NE(std::string::npos, text.find("Cannot receive data (rc = -3)"));
    EXPECT_NE(std::string::npos, text.find("In Fifo: 64"));
    EXPECT_NE(std::string::npos, text.find("Remaining data:"));

    // A register read failure is -1 to every caller.
    board->failCall(Call::ReadRegister, -4, 1);
    // The driver's -4 survives only in the error text, so callers cannot tell the cause from the
    // return value.
    EXPECT_EQ(-1, cm->readRegister(5, 1, true));
    EXPECT_EQ("Could not receive register (rc = -4)", cm->lastError());
}

TEST_F(Tpx3CmdLinkTest, ReadoutDrainsWholeKiBAndStopsWhenFull)
{
    // 20 000 bytes waiting: a first chunk of 15 KiB; a 16 000-byte buffer
    // cannot take the rest.
    const Bytes stream = pattern(20000);
    board->pushOutput(stream);
    board->setReg(STATUS_ADDR, 0xA002);
    Bytes out(16000, 0);
    // The size is capacity on entry and bytes received on return, so it has to be set again before
    // every call.
    size_t size = out.size();
    const Bytes cmd(32, 0);
    EXPECT_EQ(0, cm->sendTpx3PixCmdRecvData(0, 0xA0, cmd.data(), cmd.size(), out.data(), &size, 2.0));
    // 16 000 bytes hold 15 whole KiB, which is 15 360. The remaining 4 640 bytes do not fit into
    // the 640 left, yet the call returns 0: a caller learns of the cut from the error text and the
    // size.
    EXPECT_EQ(15360u, size);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 15360, stream.begin()));
    EXPECT_EQ("Buffer small !!", cm->lastError());

    // A buffer already full: nothing read, 0.
    size_t zero = 0;
    u8 one = 0;
    EXPECT_EQ(0, cm->sendTpx3PixCmdRecvData(0, 0xA0, cmd.data(), cmd.size(), &one, &zero, 2.0));
    EXPECT_EQ(0u, zero);
    EXPECT_EQ("Buffer small !!", cm->lastError());

    // An output buffer without its size is refused.
    EXPECT_EQ(-1004, cm->sendTpx3PixCmdRecvData(0, 0xA0, cmd.data(), cmd.size(), out.data(), nullptr, 2.0));
}

TEST_F(Tpx3CmdLinkTest, ReadoutTakesEverythingAndReportsOverflow)
{
    const Bytes stream = pattern(20000);
    board->pushOutput(stream);
    board->setReg(STATUS_ADDR, 0xA003); // finished, and the overflow bit
    Bytes out(600000, 0);
    size_t size = out.size();
    const Bytes cmd(32, 0);
    // An overflow is reported after the read-out, not instead of it: the call returns -1000, but
    // the size and the buffer cover all 20 000 bytes.
    EXPECT_EQ(-1000, cm->sendTpx3PixCmdRecvData(0, 0xA0, cmd.data(), cmd.size(), out.data(), &size, 2.0));
    ASSERT_EQ(20000u, size);
    EXPECT_EQ(stream, Bytes(out.begin(), out.begin() + 20000));
    EXPECT_EQ(0u, board->outputFifoBytes());

    // Few bytes waiting at the first poll: straight to the final read.
    board->setReg(STATUS_ADDR, 0);
    board->pushOutput(pattern(16));
    size = out.size();
    EXPECT_EQ(0, cm->sendTpx3PixCmdRecvData(0, 0xA0, cmd.data(), cmd.size(), out.data(), &size, 2.0));
    EXPECT_EQ(16u, size);
}

TEST_F(Tpx3CmdLinkTest, RawFifoReadStaysInsideTheBuffer)
{
    const Bytes stream = pattern(3000);
    board->pushOutput(stream);
    Bytes small(1024, 0);
    size_t size = 0;
    EXPECT_EQ(1024, cm->receiveTpx3RawData(small.data(), &size, small.size()));
    EXPECT_EQ(1024u, size);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 1024), small);
    // Without a buffer the rest is drained and merely counted: 3000 - 1024 = 1976 bytes.
    EXPECT_EQ(1976, cm->receiveTpx3RawData(nullptr, &size));
    EXPECT_EQ(1976u, size);
    EXPECT_EQ(0u, board->outputFifoBytes());
}

// synchronizeStream must accept a stream by both its length and the content of its packets, so the
// rejected cases mostly break one of the two while keeping the other intact.
TEST_F(Tpx3CmdLinkTest, StreamAlignmentCheck)
{
    // What the FIFO holds after the 20 time-low requests of the first try;
    // later tries find it empty. Aligned: exactly 320 bytes of "D" 0 ...
    // packets or acknowledges "q" followed by 0x44 or by any byte and a 0.
    auto packets = [](const Bytes& packet, size_t count) {
        Bytes v;
        for (size_t i = 0; i < count; i++)
            v.insert(v.end(), packet.begin(), packet.end());
        return v;
    };
    const Bytes timeLow = {0x44, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    // Each acknowledge passes by one rule alone: this one has 0x5E in byte 1 and needs the 0 in
    // byte 2, the next has 0x33 in byte 2 and needs the 0x44 in byte 1.
    const Bytes ackAny = {0x71, 0x5E, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    const Bytes ackTimeLow = {0x71, 0x44, 0x33, 0x01, 0x02, 0x03, 0x04, 0x05};
    Bytes mixed = packets(timeLow, 20);
    const Bytes acks = packets(ackAny, 10), acks2 = packets(ackTimeLow, 10);
    mixed.insert(mixed.end(), acks.begin(), acks.end());
    mixed.insert(mixed.end(), acks2.begin(), acks2.end());
    Bytes shifted = packets(timeLow, 40);
    shifted.erase(shifted.begin()); // one byte lost: every packet off by one
    // The added byte brings the length back to 320, so that the content check, not the length
    // check, has to reject the stream.
    shifted.push_back(0x44);
    Bytes badAck = packets(ackAny, 40);
    // Index 314 lies in the last of the 40 packets, so a check that stops early would let this
    // stream pass.
    badAck[8 * 39 + 2] = 0x01; // last packet: neither 0x44 in byte 1 nor 0 in byte 2

    const struct {
        const char* name;
        Bytes fifo;
        int result;
    } cases[] = {
        {"time-low packets", packets(timeLow, 40), 0},
        {"mixed with acknowledges", mixed, 0},
        {"328 bytes", packets(timeLow, 41), -1},
        {"shifted by one byte", shifted, -1},
        {"bad last acknowledge", badAck, -1},
        {"empty", Bytes(), -1},
    };
    constexpr uint32_t CHANS_ADDR = 4u << 24 | 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board->clearOutput();
        board->pushOutput(c.fifo);
        // The board's write list grows over all the cases; counting from here picks out the writes
        // of this one.
        const size_t before = board->registerWrites().size();
        EXPECT_EQ(c.result, cm->synchronizeStream(0x3));
        const auto writes = board->registerWrites();
        std::vector<uint32_t> chans;
        for (size_t i = before; i < writes.size(); i++)
            if (writes[i].first == CHANS_ADDR)
                chans.push_back(writes[i].second);
        if (c.result == 0) {
            EXPECT_TRUE(chans.empty());
        } else {
            // Each of the eight tries switches the links off and on again.
            ASSERT_EQ(16u, chans.size());
            EXPECT_EQ(0u, chans[0]);
            // The channel mask 0x3 appears in both halves of the word. Switching off comes first,
            // as the 0 before it shows.
            EXPECT_EQ(0x00030003u, chans[1]);
        }
        // The FIFO ends up empty after failures too, including the 8 surplus bytes of the 328-byte
        // case.
        EXPECT_EQ(0u, board->outputFifoBytes());
        // The log level must be the same after the call as before it, whether or not the alignment
        // worked.
        EXPECT_EQ(DBG, bench->log->logLevel());
    }
}

TEST_F(Tpx3CmdLinkTest, WithoutLogNothingIsWritten)
{
    // A second manager shares the open device of the bench. With a null log it must still send,
    // receive and keep its last error text.
    Tpx3CmdMgr quiet(&bench->dev, nullptr);
    const std::string before = bench->logText();
    EXPECT_EQ(0, quiet.sendTpx3Packet(0, 0x40, 4, 0, 0));
    EXPECT_EQ(10u, board->takePipeInData().size());
    Bytes reply(8, 0);
    EXPECT_EQ(-1, quiet.receiveData(reply.data(), reply.size(), true));
    EXPECT_EQ(before, bench->logText());
    EXPECT_EQ("Cannot receive data (timeout)", quiet.lastError());
}

} // namespace
