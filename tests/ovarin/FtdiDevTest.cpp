// The FTDI transport on the libftdi1 stand-in: listing by description and by
// VID:PID, opening (not found, busy, re-open without leaking contexts),
// unplugging, and the transfers with their time-outs, patterns, lines and
// raw log.
#include "FtdiDev.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A board that answers nothing by itself; the test queues what it sends.
using Board = SimFtdiBoard;

FtdiSimDeviceInfo dev(const std::string& description, u32 vidpid = FtdiDev::DEFAULT_VIDPID)
{
    FtdiSimDeviceInfo i;
    i.description = description;
    i.vid = static_cast<uint16_t>(vidpid >> 16);
    i.pid = static_cast<uint16_t>(vidpid);
    return i;
}

std::vector<std::string> names(const std::vector<FtdiDevInfo>& list)
{
    std::vector<std::string> out;
    for (const FtdiDevInfo& i : list)
        out.push_back(i.description);
    return out;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class FtdiDevTest : public ::testing::Test {
protected:
    // An opened transport on a fresh board in synchronous FIFO mode.
    Board& openBoard(FtdiDev& ftdi)
    {
        Board& b = boards.add<Board>(dev(ftdi.description()));
        EXPECT_EQ(0, ftdi.openDevice(true));
        ftdi.setBitMode(FTDI_SYNC_FIFO);
        return b;
    }
    SimFtdiBoardSet boards;
};

TEST_F(FtdiDevTest, ListsByDescriptionPrefix)
{
    boards.add<Board>(dev("Dual A"));
    boards.add<Board>(dev("Dual B"));
    boards.add<Board>(dev("B"));             // a single 'B' is no second channel
    boards.add<Board>(dev("Other device"));
    FtdiSimDeviceInfo broken = dev("Dual C");
    broken.stringsUnreadable = true;         // skipped by the name listing
    boards.add<Board>(broken);

    const char* prefixes[] = {"Dual", "Dual A", "B"};
    std::vector<FtdiDevInfo> list;
    ASSERT_EQ(0, FtdiDev::listDevicesByName(prefixes, 3, list, true, false));
    EXPECT_EQ((std::vector<std::string>{"Dual A", "B"}), names(list)); // each device once
    EXPECT_EQ(FtdiDev::DEFAULT_VIDPID, list[0].vidpid);

    list.clear();
    ASSERT_EQ(0, FtdiDev::listDevicesByName(prefixes, 3, list, false, false));
    EXPECT_EQ((std::vector<std::string>{"Dual A", "Dual B", "B"}), names(list));

    list.clear();
    ASSERT_EQ(0, FtdiDev::listDevicesByNameFast(nullptr, 0, list, false, false)); // no filter
    EXPECT_EQ(4u, list.size());

    // by VID:PID the serials come along; unreadable strings end the listing
    u64 vp[] = {FtdiDev::DEFAULT_VIDPID};
    list.clear();
    EXPECT_EQ(-3, FtdiDev::listDevicesByVidpid(vp, 1, list, true));
}

TEST_F(FtdiDevTest, OpensUnderTheVidPidItWasListedWith)
{
    FtdiSimDeviceInfo info = dev("Brastel Ovarin KH2 other", 0x16D60000u | 0x000A);
    info.serial = "S42";
    Board& b = boards.add<Board>(info);
    FtdiDev ftdi("Brastel Ovarin KH2 other");

    // not listed yet: the default VID:PID finds nothing
    EXPECT_EQ(-1, ftdi.openDevice(false, 0));
    EXPECT_STREQ("device not found", ftdi.getLastError());

    FtdiDev::addVidPid(0x16D6, 0x000A);
    FtdiDev::addVidPid(0x16D6000A);
    std::vector<u32> vps = FtdiDev::vidPids();
    EXPECT_EQ(1, std::count(vps.begin(), vps.end(), 0x16D6000Au));
    std::vector<FtdiDevInfo> list;
    const char* prefixes[] = {"Brastel"};
    ASSERT_EQ(0, FtdiDev::listDevicesByName(prefixes, 1, list, true, true));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("S42", list[0].serial);
    EXPECT_EQ(0x16D6000Au, list[0].vidpid);

    ASSERT_EQ(0, ftdi.openDevice(false, 0));
    EXPECT_TRUE(ftdi.isConnected());
    EXPECT_TRUE(boards.isOpen(b));
    EXPECT_EQ(FtdiDev::LATENCY_MS, b.latency());
    EXPECT_EQ(0, ftdi.closeDevice());
    EXPECT_FALSE(boards.isOpen(b));
    EXPECT_EQ(0, ftdi.closeDevice());
}

TEST_F(FtdiDevTest, BusyAndReconnectTriesLeakNoContext)
{
    FtdiDev first("Busy board"), second("Busy board");
    Board& b = openBoard(first);
    int contexts = boards.registry()->liveContexts();
    for (int i = 0; i < 3; i++) { // a caller retrying a busy device
        EXPECT_EQ(-1, second.openDevice(true));
        EXPECT_NE(std::string::npos, std::string(second.getLastError()).find("unable to claim usb device"));
    }
    EXPECT_EQ(contexts, boards.registry()->liveContexts());
    EXPECT_FALSE(second.isConnected());

    first.closeDevice();
    ASSERT_EQ(0, second.openDevice(true));
    EXPECT_EQ(0, second.openDevice(true)); // opening again re-initialises the context
    EXPECT_TRUE(boards.isOpen(b));
    EXPECT_EQ(contexts - 1, boards.registry()->liveContexts()); // first's context was released by its close
    second.closeDevice();
}

TEST_F(FtdiDevTest, UnpluggedDeviceFailsUntilOpenedAgain)
{
    FtdiDev ftdi("Unplugged board");
    Board& b = openBoard(ftdi);
    EXPECT_TRUE(ftdi.isConnected());

    boards.setPlugged(b, false);
    EXPECT_FALSE(ftdi.isConnected());
    char buf[4];
    EXPECT_LT(ftdi.send("abc", 3, 0.1), 0);
    EXPECT_LT(ftdi.receive(buf, 4, 4, 0.1, false), 0);
    std::vector<FtdiDevInfo> list;
    FtdiDev::listDevicesByName(nullptr, 0, list, false, false);
    EXPECT_TRUE(list.empty()); // unlisted

    boards.setPlugged(b, true);
    EXPECT_FALSE(ftdi.isConnected()); // the old handle stays dead
    ftdi.closeDevice();
    ASSERT_EQ(0, ftdi.openDevice(true));
    EXPECT_TRUE(ftdi.isConnected());
    ftdi.closeDevice();
}

TEST_F(FtdiDevTest, ReceiveReturnsShortCountsWithTimeout)
{
    FtdiDev ftdi("Short board");
    Board& b = openBoard(ftdi);
    b.toHost(bytes("12345"));
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(5, ftdi.receive(buf, sizeof(buf), 9, 0.05, false));
    EXPECT_STREQ("Timeout", ftdi.getLastError());
    EXPECT_EQ(0, buf[5]); // a terminating zero after text

    b.toHost(bytes("12345"));
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(5, ftdi.receive(buf, sizeof(buf), 9, 0.05, true));
    EXPECT_EQ('x', buf[5]); // raw: nothing written past the data

    // An answer that came while the reader was held back past its time (a
    // loaded host) is taken, not called a time-out: the reader looks once
    // more after its time is up.
    b.toHost(bytes("wxyz"));
    EXPECT_EQ(4, ftdi.receive(buf, 4, 4, 0.0, true));
    EXPECT_EQ(0, std::memcmp(buf, "wxyz", 4));
    b.toHost(bytes("line\r"));
    std::string line;
    EXPECT_EQ(0, ftdi.getLine(line, '\r', 0.0));
    EXPECT_EQ("line", line);

    // a board that trickles bytes never times out; count is capped at the buffer
    b.setReadCap(2);
    b.toHost(bytes("abcdefgh"));
    EXPECT_EQ(4, ftdi.receive(buf, 4, 8, 0.05, true));
    EXPECT_EQ(4, ftdi.receive(buf, 4, 4, 0.05, true));
    EXPECT_EQ(0, std::memcmp(buf, "efgh", 4));

    EXPECT_EQ(-1, ftdi.receive(buf, 4, 0, 0.05, true));
    EXPECT_STREQ("Not supported in libFTDI", ftdi.getLastError());
    EXPECT_EQ(0, ftdi.receive(buf, 4, 4, 0.0, true));
    ftdi.closeDevice();
}

TEST_F(FtdiDevTest, SendTimesOutOnlyWithoutProgress)
{
    FtdiDev ftdi("Slow board");
    Board& b = openBoard(ftdi);
    std::string data(100, 'd');
    b.setWriteCap(3); // a few bytes at a time
    EXPECT_EQ(100, ftdi.send(data.data(), data.size(), 0.05));
    EXPECT_EQ(100u, b.received().size());

    b.setWriteStall(true);
    EXPECT_EQ(-1, ftdi.send(data.data(), data.size(), 0.05));
    EXPECT_STREQ("Timeout", ftdi.getLastError());
    ftdi.closeDevice();
}

TEST_F(FtdiDevTest, PatternsAndLines)
{
    FtdiDev ftdi("Pattern board");
    Board& b = openBoard(ftdi);
    b.setReadCap(3); // the pattern arrives split across reads
    b.toHost(bytes("xxPAPATTERNyy"));
    // counted up to the end of the chunk that completed it: "xxP" "APA" "TTE" "RNy"
    EXPECT_EQ(12, ftdi.skipAllUntilPattern("PATTERN", 7, 0.5));
    b.setReadCap(0);
    b.toHost(bytes("zz"));
    EXPECT_EQ(-3, ftdi.skipAllUntilPattern("PATTERN", 7, 0.05)); // "y" left, "zz", no pattern
    EXPECT_EQ(-1, ftdi.skipAllUntilPattern("PATTERN", 7, 0.02));

    char buf[32];
    b.toHost(bytes("0123456789END"));
    b.setReadCap(4);
    EXPECT_EQ(13, ftdi.receiveAllUntilPattern(buf, sizeof(buf), "END", 3, 5.0));
    EXPECT_TRUE(FtdiDev::findPattern(buf, 13, "END", 3));
    EXPECT_FALSE(FtdiDev::findPattern(buf, 2, "END", 3));
    b.setReadCap(0);

    // two lines in one chunk: the second comes without another USB read
    b.toHost(bytes("first\nsecond\nthi"));
    std::string line;
    ASSERT_EQ(0, ftdi.getLine(line, '\n', 0.5));
    EXPECT_EQ("first", line);
    boards.setPlugged(b, false);
    ASSERT_EQ(0, ftdi.getLine(line, '\n', 0.5));
    EXPECT_EQ("second", line);
    EXPECT_LT(ftdi.getLine(line, '\n', 0.5), 0); // now it must read, and the board is gone
    ftdi.closeDevice();
}

TEST_F(FtdiDevTest, ModesLatencyAndRawLog)
{
    FtdiDev ftdi("Mode board");
    Board& b = openBoard(ftdi);
    EXPECT_EQ(SimFtdiBoard::MODE_SYNC_FIFO, b.bitMode());
    ftdi.setBitMode(FTDI_BITBANG);
    EXPECT_EQ(0x01, b.bitMode());
    ftdi.setBitMode(FTDI_SYNC_FIFO);

    ftdi.setLatencyTimer(300); // clamped, not truncated to 44
    EXPECT_EQ(255, b.latency());
    ftdi.setLatencyTimer(0);
    EXPECT_EQ(1, b.latency());
    EXPECT_EQ(0, ftdi.cyclePort());
    EXPECT_STREQ("cyclePort not supported on Linux/Mac", ftdi.getLastError());
    EXPECT_EQ(-1, ftdi.rename("x"));
    EXPECT_EQ("", ftdi.readName());
    EXPECT_EQ(0, ftdi.setBaudRate(115200));

    TestTarvo host("ftdiraw");
    std::string raw = host.logPath("dev.raw");
    ftdi.enableLogFile(raw.c_str());
    const char out[] = {0x55, 0x00, static_cast<char>(0xAA)};
    EXPECT_EQ(3, ftdi.send(out, 3, 0.1));
    b.toHost(std::vector<uint8_t>{0x01, 0xFE});
    char in[4];
    EXPECT_EQ(2, ftdi.receive(in, 4, 2, 0.1, true));
    EXPECT_EQ(">55 00 AA \n<01 FE \n", TestTarvo::readFile(raw));
    ftdi.closeDevice();
}

} // namespace
