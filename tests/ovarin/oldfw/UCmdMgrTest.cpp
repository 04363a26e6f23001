// ctest-labels: threaded
// The frame command manager on a simulated older-firmware board: frame bytes
// and log lines, acknowledges and refusals, data phases, foreign, invalid
// and short frames, a silent board and stopping a wait.
#include "oldfw/UCmdMgr.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace {

using HwOvarin::UCmdMgr;

// Each test talks to one simulated serial board through an opened FtdiDev, with the manager
// logging to a file. The tests check return codes, what the board received and the log lines read
// back from that file.
class UCmdMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name must equal the one given to the ftdi member below, since that is how openDevice
        // finds this board.
        board = &boards.add<SimFrameBoard>("Brastel Ovarin KH8 test", 1u, false);
        ASSERT_EQ(0, ftdi.openDevice(true));
        ftdi.setBitMode(FTDI_SYNC_FIFO);
        log.reset(new FileLog(host.logPath("ucmd.log"), true, false, false, true));
        log->setLogLevel(DBG);
        mgr.reset(new UCmdMgr(&ftdi, log.get()));
    }
    void TearDown() override { ftdi.closeDevice(); }

    // Reads the whole log from its beginning on every call, so a test interested only in later
    // lines has to note the size first and cut the older ones off.
    std::vector<std::string> logTexts() const { return TestTarvo::readLogTexts(host.logPath("ucmd.log")); }
    size_t logCount(const std::string& text) const
    {
        std::vector<std::string> t = logTexts();
        // Counts lines equal to the text as a whole; a line that merely contains it is not
        // counted.
        return static_cast<size_t>(std::count(t.begin(), t.end(), text));
    }

    // The declaration order matters: mgr holds raw pointers to ftdi and log, and being declared
    // last it is destroyed before both, while the boards outlive the device opened on them.
    SimFtdiBoardSet boards;
    SimFrameBoard* board = nullptr;
    FtdiDev ftdi{"Brastel Ovarin KH8 test"};
    TestTarvo host{"ucmdmgr"};
    std::unique_ptr<FileLog> log;
    std::unique_ptr<UCmdMgr> mgr;
};

TEST(UCmdMgrFrames, CheckByteAndNames)
{
    u8 f[6];
    const u8 ff[3] = {0xFF, 0xFF, 0xFF};
    UCmdMgr::makeFrame(f, 0x20, ff);
    // The check byte is the XOR of the command and its three parameters: 20 ^ FF ^ FF ^ FF = DF.
    EXPECT_EQ(0xDF, f[5]);
    UCmdMgr::makeFrame(f, 0x00, HwOvarin::ZEROPARS);
    // An all-zero command has check byte 0, which also shows that the start byte 55 is not part of
    // the XOR.
    EXPECT_EQ((std::vector<u8>{0x55, 0, 0, 0, 0, 0}), std::vector<u8>(f, f + 6));
    EXPECT_TRUE(UCmdMgr::isValidFrame(f));
    // The check byte still fits after this change, so only the test of the start byte can reject
    // the frame.
    f[0] = 0x54;
    EXPECT_FALSE(UCmdMgr::isValidFrame(f));

    // Looking up names needs neither a device nor a log. Codes without a name give "Unknown"
    // rather than null, 0x52 directly behind the named 0x51 included.
    UCmdMgr mgr(nullptr, nullptr);
    EXPECT_STREQ("TpxClock ", mgr.cmdName(0x08));
    EXPECT_STREQ("TP Count", mgr.cmdName(0x51));
    EXPECT_STREQ("Unknown", mgr.cmdName(0x37));
    EXPECT_STREQ("Unknown", mgr.cmdName(0x52));
    EXPECT_STREQ("Unknown", HwOvarin::MPX2CMDTABLE[0x15]);
}

TEST_F(UCmdMgrTest, CommandWithoutDataEndsAtTheFirstAcknowledge)
{
    u8 ack[3] = {};
    ASSERT_EQ(0, mgr->sendCmd(0x00, HwOvarin::ZEROPARS, ack, 1.0));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0, 0, 0, 0, 0}), board->received());
    EXPECT_EQ((std::vector<u8>{(5 << 4) | 3, 15, 4}), std::vector<u8>(ack, ack + 3));
    EXPECT_EQ(1u, logCount("CMD >>> [00| 00 00 00] Test"));
    EXPECT_EQ(1u, logCount("CMD <<< [00| 53 0F 04] Test"));

    // only FF FF FF refuses; FF FF 00 is an ordinary acknowledge
    struct Case {
        u8 p[3];
        int rc;
    } cases[] = {{{0xFF, 0xFF, 0x00}, 0}, {{0x00, 0xFF, 0xFF}, 0}, {{0xFF, 0xFF, 0xFF}, -2}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, mgr->sendCmd(0x07, c.p, nullptr, 1.0)) << int(c.p[0]) << int(c.p[2]);
    }
    // The refused case stands last in the table, so its message is the latest one.
    EXPECT_STREQ("Command \"Bias\" failed (FF FF FF).", mgr->getLastError());
    // Nothing may stay queued after the exchanges, or the next command would read it as its own
    // reply.
    EXPECT_EQ(0u, ftdi.inQueue() > 0 ? 1u : 0u);
}

TEST_F(UCmdMgrTest, DataPhasesAndSecondAcknowledge)
{
    // serial board: 33 bytes out, 33 back, then the second acknowledge
    std::vector<u8> out(33), in(33, 0xEE);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<u8>(i + 1);
    // Preset to non-zero values, so that the zeros expected below prove the second acknowledge was
    // stored.
    u8 ack2[3] = {1, 1, 1};
    ASSERT_EQ(0, mgr->sendCmd(0x24, HwOvarin::ZEROPARS, out.data(), out.size(), nullptr, in.data(), in.size(), ack2,
                              1.0));
    // The first byte sent is a lead byte that the board does not keep: of the 33 bytes 1 to 33,
    // the record holds the 32 bytes 2 to 33.
    EXPECT_EQ(std::vector<u8>(out.begin() + 1, out.end()), board->dacRecord(0));
    EXPECT_EQ((std::vector<u8>{0, 0, 0}), std::vector<u8>(ack2, ack2 + 3));
    // the second pass shifts the first record back behind the lead byte (bytes 5-7 hold the ID fuses)
    ASSERT_EQ(0, mgr->sendCmd(0x24, HwOvarin::ZEROPARS, out.data(), out.size(), nullptr, in.data(), in.size(), ack2,
                              1.0));
    // Only indexes 1 to 4 and 9 to 31 are compared; 5 to 8 and the last byte, 32, are left out.
    EXPECT_EQ(std::vector<u8>(out.begin() + 1, out.begin() + 5), std::vector<u8>(in.begin() + 1, in.begin() + 5));
    EXPECT_EQ(std::vector<u8>(out.begin() + 9, out.end() - 1), std::vector<u8>(in.begin() + 9, in.end() - 1));

    // a refused data phase
    board->setRefused(0x24, true);
    EXPECT_EQ(-2, mgr->sendCmd(0x24, HwOvarin::ZEROPARS, out.data(), out.size(), nullptr, in.data(), in.size(),
                               nullptr, 1.0));
    board->setRefused(0x24, false);

    // a block cut short: -2 and its message
    board->setShortBlocks(true);
    // A short block returns the same -2 as a refusal, so only the message tells the two apart.
    EXPECT_EQ(-2, mgr->sendCmd(0x24, HwOvarin::ZEROPARS, out.data(), out.size(), nullptr, in.data(), in.size(),
                               nullptr, 0.5));
    EXPECT_NE(std::string::npos, std::string(mgr->getLastError()).find("Received data too short ("));
}

TEST_F(UCmdMgrTest, DataOutOnlyWaitsForTheSecondAcknowledge)
{
    SimFtdiBoardSet parBoards;
    SimFrameBoard& par = parBoards.add<SimFrameBoard>("OVARIN 3.0 Parallel test", 1u, true);
    FtdiDev dev("OVARIN 3.0 Parallel test");
    ASSERT_EQ(0, dev.openDevice(true));
    dev.setBitMode(FTDI_SYNC_FIFO);
    UCmdMgr m(&dev, nullptr);
    std::vector<u8> out(33, 7);
    u8 ack2[3] = {9, 9, 9};
    // With a null input buffer of size 0 the manager goes from sending the data straight to
    // waiting for the second acknowledge.
    ASSERT_EQ(0, m.sendCmd(0x24, HwOvarin::ZEROPARS, out.data(), out.size(), nullptr, nullptr, 0, ack2, 1.0));
    EXPECT_EQ((std::vector<u8>{0, 0, 0}), std::vector<u8>(ack2, ack2 + 3));
    EXPECT_EQ(std::vector<u8>(out.begin() + 1, out.end()), par.dacRecord(0));
    // the board on its own never answers "Chip Count": the wait ends at its deadline
    EXPECT_EQ(-1, m.sendCmd(0x13, 0, 0, 0, 0.2));
    dev.closeDevice();
}

TEST_F(UCmdMgrTest, ForeignAndInvalidFramesAreDroppedAndCounted)
{
    board->setForeignFrameBeforeAck(true);
    board->setInvalidFrameBeforeAck(true);
    u8 ack[3];
    // The wait has to pass over both a valid frame of another command and an invalid frame before
    // it takes the acknowledge of 0x35.
    ASSERT_EQ(0, mgr->sendCmd(0x35, HwOvarin::ZEROPARS, ack, 1.0));
    EXPECT_EQ(48, ack[0]);
    EXPECT_EQ(0, mgr->invalidFrames()); // reset by the valid acknowledge
    board->setForeignFrameBeforeAck(false);
    board->setInvalidFrameBeforeAck(false);

    // five invalid frames in a row: the counted message at 1, 2 and 4
    std::vector<uint8_t> bad = SimFrameBoard::frame(0x06, 0x22, 0x22, 0x22);
    // The right check byte is 06 ^ 22 ^ 22 ^ 22 = 24; flipping its lowest bit gives the 25 seen in
    // the log line below.
    bad[5] ^= 1;
    for (int i = 0; i < 5; ++i)
        board->toHost(bad);
    // The invalid frame of the exchange above is already in the log, so only lines written from
    // here on are examined.
    const size_t before = logTexts().size();
    u8 f[6];
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(0, mgr->receiveFrame(f, 0.5));
    EXPECT_EQ(5, mgr->invalidFrames());
    std::vector<std::string> t = logTexts();
    t.erase(t.begin(), t.begin() + static_cast<long>(before));
    std::vector<std::string> counted;
    for (const std::string& line : t)
        if (line.rfind("Invalid frame received", 0) == 0)
            counted.push_back(line);
    // The counted message appears only when the count reaches a power of two, so the third and
    // fifth frames add none, while the bytes of all five are logged.
    EXPECT_EQ((std::vector<std::string>{"Invalid frame received (1x)", "Invalid frame received (2x)",
                                        "Invalid frame received (4x)"}),
              counted);
    EXPECT_EQ(5, std::count(t.begin(), t.end(), std::string("Invalid frame (55 | 06 |22 22 22 |25)")));
}

TEST_F(UCmdMgrTest, FramesOutOfStepFallIntoStepAgain)
{
    // stray bytes (the late rest of a block) before an acknowledge: the
    // frame start inside an invalid frame begins the next one
    const std::vector<std::vector<uint8_t>> strays = {
        {0x01}, {0x01, 0x02}, {0x55, 0x01}, {1, 2, 3}, {0x55, 0x55, 0x20, 0x00}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6, 7}};
    for (const std::vector<uint8_t>& stray : strays) {
        SCOPED_TRACE(stray.size());
        // For the stray byte 01 the first six bytes read are 01 55 35 30 and two more, which is
        // invalid. The 55 at index 1 starts the real frame, so five bytes are kept and one more
        // completes it.
        board->toHost(stray);
        u8 ack[3] = {};
        ASSERT_EQ(0, mgr->sendCmd(0x35, HwOvarin::ZEROPARS, ack, 1.0));
        EXPECT_EQ(48, ack[0]);
        // This reply differs from the previous one in command and value, so a leftover of the
        // first exchange could not pass for it.
        ASSERT_EQ(0, mgr->sendCmd(0x36, HwOvarin::ZEROPARS, ack, 1.0)); // and the next exchange is in step
        EXPECT_EQ(96, ack[0]);
    }
}

TEST_F(UCmdMgrTest, AFlushBetweenFramesLeavesNoPartOfAnInvalidOne)
{
    // the presence test: a frame, a flush, a frame (no wait that falls into step)
    board->toHost({0x01, 0x55, 0x02, 0x03, 0x04, 0x05});
    u8 f[6];
    EXPECT_NE(0, mgr->receiveFrame(f, 0.2));
    // The flush must drop those five bytes too. Carried over, they would take the new frame's
    // first byte as their check byte, 55 02 03 04 05 55, and fail, since 02 ^ 03 ^ 04 ^ 05 = 00.
    ASSERT_EQ(0, ftdi.clearBuffers());
    board->toHost(SimFrameBoard::frame(0x35, 48, 0, 0));
    ASSERT_EQ(0, mgr->receiveFrame(f, 0.2));
    EXPECT_EQ(0x35, f[1]);
}

TEST_F(UCmdMgrTest, NothingOrAPartOfAFrameIsNoFrame)
{
    u8 f[6] = {0x55, 0x00, 0, 0, 0, 0}; // a stale valid frame in the buffer must not count
    EXPECT_EQ(-1, mgr->receiveFrame(f, 0.05));
    const size_t lines = logTexts().size();
    EXPECT_EQ(lines, logTexts().size());

    board->toHost({0x55, 0x06, 0x44});
    // A partial frame returns the number of bytes that came, here 3, while -1 means that none did.
    EXPECT_EQ(3, mgr->receiveFrame(f, 0.05));
    EXPECT_NE(std::string::npos, std::string(mgr->getLastError()).find("Could not receive frame, error: 3"));
}

TEST_F(UCmdMgrTest, SilentBoardTimesOut)
{
    board->setSilent(true);
    EXPECT_EQ(-1, mgr->sendCmd(0x00, HwOvarin::ZEROPARS, nullptr, 0.3));
    EXPECT_STREQ("Timeout. Not received frame for command [00]", mgr->getLastError());
    u8 pars[3];
    EXPECT_EQ(-1, mgr->waitForFrame(0x06, pars, 0.1, nullptr, false, true));
}

TEST_F(UCmdMgrTest, AbortFlagEndsAWait)
{
    // Declared before the thread that captures it by reference, and atomic because the wait reads
    // it while that thread writes it.
    std::atomic<bool> abort{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        abort = true;
    });
    // the board sends nothing: only the flag can end the wait before its deadline
    EXPECT_EQ(0, mgr->waitForFrame(0x06, nullptr, 30.0, &abort, true, true));
    stopper.join();
    EXPECT_TRUE(abort.load());
}

TEST_F(UCmdMgrTest, StreamUpToAFrame)
{
    // The 55 17 inside the data looks like a frame start; the read must go on until the complete
    // closing frame has matched.
    std::vector<uint8_t> data = {1, 2, 3, 0x55, 0x17, 0, 0, 9};
    std::vector<uint8_t> end = SimFrameBoard::frame(0x20, 0xFF, 0xFF, 0xFF);
    board->toHost(data);
    board->toHost(end);
    std::vector<u8> buf(64);
    const int n = mgr->receiveAllDataUntil(buf.data(), buf.size(), end.data(), 1.0);
    // The count includes the closing frame, which is stored behind the data: 8 + 6 = 14 bytes.
    ASSERT_EQ(int(data.size() + 6), n);
    EXPECT_EQ(end, std::vector<u8>(buf.begin() + 8, buf.begin() + 14));
    // An ordinary wait afterwards shows that the stream read left nothing behind that would put
    // the next frame out of step.
    board->toHost(SimFrameBoard::frame(0x06, 0x44, 0x44, 0x44));
    u8 pars[3] = {};
    ASSERT_EQ(0, mgr->waitForFrame(0x06, pars, 1.0, nullptr, true, false));
    EXPECT_EQ(0x44, pars[0]);

    board->toHost({9, 9, 9});
    board->toHost(SimFrameBoard::frame(0x23, 0, 0, 0));
    EXPECT_EQ(0, mgr->skipAllDataUntilFrame(0x23, HwOvarin::ZEROPARS, 1.0));
    // The first call consumed the frame along with the three bytes before it, so the same search
    // now runs into its deadline.
    EXPECT_EQ(-1, mgr->skipAllDataUntilFrame(0x23, HwOvarin::ZEROPARS, 0.05));
    // Unlike the timeout message of sendCmd, this one ends with a blank, and the comparison is
    // exact.
    EXPECT_STREQ("Timeout. Not received frame for command [23] ", mgr->getLastError());
}

} // namespace
