// FrontPanel transport against simulated boards.
#include "FPDev.h"
#include "TestTmp.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/SimFpBoard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Call = SimFpBoard::Call;

// The process id in the name keeps test processes that run side by side from writing over each
// other's files. Within one process the same name gives the same path again, so a second call
// replaces the content. Removing the file is left to the caller.
std::string scratchFile(const std::string& name, const std::string& content)
{
    std::string path = testTmpRoot() + "/fpdev_" + std::to_string(getpid()) + "_" + name;
    // The stream is a temporary and is destroyed at the end of this statement, so the content is
    // flushed and the file closed before the path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Byte i is seed + 7 * i, cut to 8 bits: with seed 1 the bytes run 1, 8, 15, ..., and byte 37 is
// 260 - 256 = 4. Neighbouring bytes differ, so data shifted by one or a few bytes fails a
// comparison.
std::vector<unsigned char> pattern(size_t n, unsigned char seed = 1)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(seed + i * 7);
    return v;
}

// Each test starts with one registered board, serial 1F2E3D, and a closed `dev`. `dev` is declared
// after `boards` and so is destroyed before it. `board` points into that set: the tests that call
// boards.clear() do not use it afterwards.
class FPDevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = &boards.add<SimFpBoard>("1F2E3D", "QuorDAQ3 KX7");
        board->setFirmwareVersion(3, 14);
    }
    // Closing a device that is not open returns 0, so this also suits tests that never opened it
    // or have closed it themselves.
    void TearDown() override { dev.close(); }

    // A failed ASSERT returns from this helper, not from the test that called it, so the test body
    // goes on with a closed device and its own checks fail as well.
    void openDev() { ASSERT_EQ(0, dev.open("1F2E3D", nullptr)) << dev.lastError(); }

    SimBoardSet boards;
    SimFpBoard* board = nullptr;
    FPDev dev;
};

TEST_F(FPDevTest, LoadLibraryFillsLibDateAndReportsFailure)
{
    ASSERT_EQ(0, FPDev::loadFrontPanelLibrary());
    EXPECT_FALSE(FPDev::mLibDate.empty());
    EXPECT_NE(std::string::npos, FPDev::mLibDate.find(' '));
    // The switch belongs to no board or device, so its setting would reach the tests that follow
    // unless it is put back below.
    okSim_setLoadLibSucceeds(false);
    // EXPECT rather than ASSERT: the test has to go on after a mismatch to reach the line that
    // restores the switch.
    EXPECT_EQ(-100, FPDev::loadFrontPanelLibrary());
    okSim_setLoadLibSucceeds(true);
}

TEST_F(FPDevTest, ListsBoardsInIndexOrderAndLeavesOutThoseThatCannotOpen)
{
    SimFpBoard& b2 = boards.add<SimFpBoard>("AAA", "Quorlen KL4");
    SimFpBoard& b3 = boards.add<SimFpBoard>("BBB", "Brastel KR6");
    b3.refuseOpen(true);

    // listDevices gives the serials of registered boards, so BBB is named although it refuses to
    // open. listDevicesInfo needs an open board to read from and therefore drops it.
    EXPECT_EQ((std::vector<std::string>{"1F2E3D", "AAA", "BBB"}), FPDev::listDevices());
    std::vector<FPDevInfo> info = FPDev::listDevicesInfo();
    ASSERT_EQ(2u, info.size());
    EXPECT_EQ("1F2E3D", info[0].serial);
    EXPECT_EQ("QuorDAQ3 KX7", info[0].deviceID);
    EXPECT_EQ("AAA", info[1].serial);
    EXPECT_EQ("Quorlen KL4", info[1].deviceID);
    // every board opened for the listing was closed again
    EXPECT_EQ(0, board->openCount());
    EXPECT_EQ(0, b2.openCount());

    // a board whose information cannot be read is left out too
    b2.failCall(Call::GetDeviceInfo, -1, 0);
    // One of the three boards is left: AAA opens but fails the information call, and BBB still
    // refuses to open.
    EXPECT_EQ(1u, FPDev::listDevicesInfo().size());

    EXPECT_EQ("QuorDAQ3 KX7", FPDev::deviceID("1F2E3D"));
    // A board that refuses to open and an unknown serial both give an empty text, so the result
    // alone does not tell the two apart.
    EXPECT_EQ("", FPDev::deviceID("BBB"));
    EXPECT_EQ("", FPDev::deviceID("nope"));
}

TEST_F(FPDevTest, NoBoardsListsNothing)
{
    // Takes away the board that SetUp registered. Empty lists are then a normal answer.
    boards.clear();
    EXPECT_TRUE(FPDev::listDevices().empty());
    EXPECT_TRUE(FPDev::listDevicesInfo().empty());
}

TEST_F(FPDevTest, BoardHeldOpenElsewhereDependsOnSharing)
{
    openDev();
    EXPECT_TRUE(FPDev::listDevicesInfo().empty()); // exclusive board: cannot be opened twice
    // With sharing allowed the listing gets a second handle on the same board. It must close that
    // one and leave the handle of `dev` alone, which the isOpen check below confirms.
    board->setExclusiveOpen(false);
    EXPECT_EQ(1u, FPDev::listDevicesInfo().size());
    EXPECT_TRUE(dev.isOpen());
}

TEST_F(FPDevTest, OpenWithoutFirmwareReadsDeviceInformation)
{
    // A null image path means no configuration: the configure count stays 0 while the PLL is still
    // loaded once.
    openDev();
    EXPECT_TRUE(dev.isOpen());
    EXPECT_EQ("Firmware 3.14", dev.fpFirmwareVersion());
    EXPECT_EQ("1F2E3D", dev.serial());
    EXPECT_EQ("QuorDAQ3 KX7", dev.deviceID());
    EXPECT_TRUE(dev.isUSB3Speed());
    EXPECT_EQ(1u, board->pllLoadCount());
    EXPECT_EQ(0u, board->configureCount());

    EXPECT_EQ(0, dev.close());
    EXPECT_FALSE(dev.isOpen());
    EXPECT_EQ(0, board->openCount());
    EXPECT_EQ("Firmware 3.14", dev.fpFirmwareVersion()); // texts survive close
    // Closing twice is allowed; the second close finds nothing open and also answers 0.
    EXPECT_EQ(0, dev.close());

    // The board changes its speed between two opens of the same FPDev, so the answer after the
    // second open must follow the board and not repeat the earlier one.
    board->setUsbSpeed(OK_USBSPEED_HIGH);
    openDev();
    EXPECT_FALSE(dev.isUSB3Speed());
}

TEST_F(FPDevTest, OpenWithFirmwareConfiguresTheFpga)
{
    // The simulated board accepts arbitrary bytes as an image and remembers the path it was given,
    // so the check is on the path, not the content.
    std::string image = scratchFile("good.rbf", "not really a bitstream");
    ASSERT_EQ(0, dev.open("1F2E3D", image.c_str())) << dev.lastError();
    EXPECT_EQ(1u, board->configureCount());
    EXPECT_EQ(image, board->configuredImage());
    std::remove(image.c_str());
}

// The codes follow the steps of an open: -102 when the board cannot be opened, -103 when the image
// cannot be loaded, -104 when FrontPanel support is absent. The last row passes the first two
// steps with a good image and fails at the third.
TEST_F(FPDevTest, OpenFailuresReportCodeAndTextAndLeaveNoHandle)
{
    struct Case {
        const char* name;
        const char* serial;
        bool withImage;
        // A plain function pointer, so the lambdas in the table cannot capture; they reach the
        // board through their parameter.
        void (*prepare)(SimFpBoard&);
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"unknown serial", "nope", false, [](SimFpBoard&) {}, -102, "Device could not be opened."},
        {"board refuses", "1F2E3D", false, [](SimFpBoard& b) { b.refuseOpen(true); }, -102,
         "Device could not be opened."},
        {"missing image", "1F2E3D", true, [](SimFpBoard&) {}, -103, "FPG configuration failed."},
        {"configuration fails", "1F2E3D", true, [](SimFpBoard& b) { b.failCall(Call::ConfigureFPGA, -6); }, -103,
         "FPG configuration failed."},
        {"no FrontPanel", "1F2E3D", false, [](SimFpBoard& b) { b.setFrontPanelEnabled(false); }, -104,
         "FrontPanel support is not enabled."},
        {"image without FrontPanel", "1F2E3D", true,
         [](SimFpBoard& b) { b.setImageEnablesFrontPanel(false); }, -104, "FrontPanel support is not enabled."},
    };
    std::string image = scratchFile("img.rbf", "bits");
    std::string missing = image + ".missing";
    // The fixture's board has the serial that the rows register again below, so it has to go
    // first.
    boards.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new set and a new board for each row, so that a refusal or fault prepared for one row
        // cannot reach the next. `d` is declared later in the loop body and is gone before the
        // set.
        SimBoardSet own;
        SimFpBoard& b = own.add<SimFpBoard>("1F2E3D", "QuorDAQ");
        c.prepare(b);
        const char* path = nullptr;
        // Rows without an image keep the null path. The row that needs an absent file is
        // recognised by its name text, so renaming it in the table means changing this comparison
        // too; otherwise it would get the existing image.
        if (c.withImage)
            path = std::string(c.name) == "missing image" ? missing.c_str() : image.c_str();
        FPDev d;
        EXPECT_EQ(c.code, d.open(c.serial, path));
        EXPECT_EQ(c.text, d.lastError());
        EXPECT_FALSE(d.isOpen());
        // In the -103 and -104 rows the board had already been opened when the failure came, so a
        // count of 0 means that open closed it again.
        EXPECT_EQ(0, b.openCount());
        // a failed open leaves nothing behind: the next board operation is refused
        EXPECT_EQ(-105, d.writeRegister(0, 0));
    }
    std::remove(image.c_str());
}

TEST_F(FPDevTest, SecondOpenIsRefusedAndFirstBoardStaysOpen)
{
    // This board could be opened, so the refusal below comes from `dev` already holding another
    // one.
    boards.add<SimFpBoard>("OTHER", "QuorDAQ KR6");
    openDev();
    EXPECT_EQ(-101, dev.open("OTHER", nullptr));
    EXPECT_EQ("Cannot open: Device alraedy opened.", dev.lastError());
    EXPECT_TRUE(dev.isOpen());
    EXPECT_EQ("1F2E3D", dev.serial());
    EXPECT_EQ(0, dev.writeRegister(fpRegAddr(4, 1), 5));
    // Reading the register from the board object itself shows that the write went to the first
    // board and that the refused open did not redirect the handle.
    EXPECT_EQ(5u, board->reg(fpRegAddr(4, 1)));
}

TEST_F(FPDevTest, EveryBoardOperationRefusedWhileClosed)
{
    std::vector<unsigned char> buf(2048);
    // The operations run while this array is initialised, in the order written; the loop
    // afterwards just compares. The pair widens int results to int64_t, so that both kinds of
    // return value fit one table.
    const std::pair<const char*, int64_t> results[] = {
        {"resetDevice", dev.resetDevice()},
        {"setWireIn", dev.setWireIn(0, 1, true)},
        {"getWireOut", dev.getWireOut(0x20, true)},
        {"writeRegister", dev.writeRegister(0, 1)},
        {"readRegister", dev.readRegister(0)},
        {"writePipe", dev.writePipe(0x80, buf.data(), 100, 1024)},
        {"readPipe", dev.readPipe(0xA0, buf.data(), 100, 1024)},
        {"flashRead", dev.flashRead(0, buf.data(), 16)},
        {"flashWrite", dev.flashWrite(0, buf.data(), 16)},
        {"flashEraseSector", dev.flashEraseSector(0)},
    };
    for (const auto& r : results) {
        SCOPED_TRACE(r.first);
        EXPECT_EQ(-105, r.second);
    }
    // This is the text left by the last entry, flashEraseSector. It ends with a full stop, while
    // the device ID calls below report the same state without one.
    EXPECT_EQ("Device not connected.", dev.lastError());
    // setTimeout is not refused on a closed device: it answers 0 and opens nothing.
    EXPECT_EQ(0, dev.setTimeout(100));
    EXPECT_FALSE(dev.isOpen());

    // The return value is a text and has no room for an error code, so a closed device shows as an
    // empty ID with the reason in lastError.
    EXPECT_EQ("", dev.getDeviceID());
    EXPECT_EQ("Device not connected", dev.lastError());
    dev.setDeviceID("x");
    EXPECT_EQ("Device not connected", dev.lastError());
    // The refused call must not have reached the board, whose ID is therefore unchanged.
    EXPECT_EQ(0u, board->callCount(Call::SetDeviceID));
    EXPECT_EQ("QuorDAQ3 KX7", board->boardDeviceID());
}

TEST_F(FPDevTest, DeviceIdTimeoutAndReset)
{
    openDev();
    dev.setTimeout(2500);
    EXPECT_EQ(2500, board->timeout());
    dev.setDeviceID("QuorDAQ KR6");
    // getDeviceID asks the board and sees the new ID at once, while deviceID keeps what open read.
    EXPECT_EQ("QuorDAQ KR6", dev.getDeviceID());
    EXPECT_EQ("QuorDAQ3 KX7", dev.deviceID()); // the text read at open
    EXPECT_EQ(0, dev.resetDevice());
    EXPECT_EQ(1u, board->resetCount());
    board->failCall(Call::ResetFPGA, -2);
    EXPECT_EQ(-2, dev.resetDevice());
}

TEST_F(FPDevTest, WiresSetUpdateAndLatch)
{
    openDev();
    EXPECT_EQ(0, dev.setWireIn(0x00, 0x103, true));
    EXPECT_EQ(0x103u, board->wireIn(0));
    EXPECT_EQ(0, dev.setWireIn(0x02, 7, false));
    // Without the update flag the value is only staged: the board holds 7 as pending and the live
    // wire stays 0.
    EXPECT_EQ(0u, board->wireIn(2));
    EXPECT_EQ(7u, board->pendingWireIn(2));
    EXPECT_EQ(0, dev.setWireIn(0x01, 1, true));
    // The update requested for wire 1 pushes the staged wires together, so wire 2 now shows the 7
    // set earlier.
    EXPECT_EQ(7u, board->wireIn(2));

    board->setWireOut(0x20, 0xFEDCBA98u);
    EXPECT_EQ(0, dev.getWireOut(0x20, false)); // nothing latched yet
    // The top bit of this value is set. As a 64-bit result it is 4275878552, where a 32-bit int
    // would turn it negative and make it look like an error code.
    EXPECT_EQ(int64_t(0xFEDCBA98u), dev.getWireOut(0x20, true));
    board->setWireOut(0x20, 1);
    // Without a new latch the previous value is returned, although the board's wire has changed to
    // 1 meanwhile.
    EXPECT_EQ(int64_t(0xFEDCBA98u), dev.getWireOut(0x20, false));
    EXPECT_EQ(1, dev.getWireOut(0x20, true));
}

TEST_F(FPDevTest, RegistersReadZeroExtendedAndPassFailuresThrough)
{
    openDev();
    EXPECT_EQ(0, dev.writeRegister(fpRegAddr(5, 3), 0xFFFFFFFFu));
    // The register value widens to 4294967295 and not to -1, which would be the same as a failure
    // code.
    EXPECT_EQ(int64_t(0xFFFFFFFFu), dev.readRegister(fpRegAddr(5, 3)));
    EXPECT_EQ(0, dev.readRegister(fpRegAddr(5, 4)));

    board->failCall(Call::ReadRegister, -2);
    EXPECT_EQ(-2, dev.readRegister(fpRegAddr(5, 3)));
    board->failCall(Call::WriteRegister, -7);
    EXPECT_EQ(-7, dev.writeRegister(fpRegAddr(5, 3), 1));
    EXPECT_TRUE(dev.isOpen());
    // The injected faults each hit one call, so this read works without clearing them. The value
    // is still the first one: the failed write stored nothing.
    EXPECT_EQ(int64_t(0xFFFFFFFFu), dev.readRegister(fpRegAddr(5, 3)));
}

// Seven operations run with three modes each. The device closes itself only when the flag is set
// and the code is exactly -1; a -1 without the flag, or a -2 with it, is just passed on.
TEST_F(FPDevTest, CloseOnFailureOnlyOnExactlyMinusOne)
{
    struct Op {
        const char* name;
        Call call;
        int64_t (*run)(FPDev&);
    };
    // Static, because the lambdas below convert to function pointers and cannot capture a local
    // buffer.
    static std::vector<unsigned char> buf(2048);
    const Op ops[] = {
        {"setWireIn", Call::SetWireIn, [](FPDev& d) { return int64_t(d.setWireIn(0, 1, true)); }},
        {"writeRegister", Call::WriteRegister, [](FPDev& d) { return int64_t(d.writeRegister(0, 1)); }},
        {"readRegister", Call::ReadRegister, [](FPDev& d) { return d.readRegister(0); }},
        {"writePipe", Call::PipeIn, [](FPDev& d) { return int64_t(d.writePipe(0x80, buf.data(), 1024, 1024)); }},
        {"writePipe padded", Call::PipeIn,
         [](FPDev& d) { return int64_t(d.writePipe(0x80, buf.data(), 10, 1024)); }},
        {"readPipe", Call::PipeOut, [](FPDev& d) { return d.readPipe(0xA0, buf.data(), 1024, 1024); }},
        {"readPipe padded", Call::PipeOut, [](FPDev& d) { return d.readPipe(0xA0, buf.data(), 10, 1024); }},
    };
    struct Mode {
        bool flag;
        int code;
        bool closes;
    };
    const Mode modes[] = {{true, -1, true}, {false, -1, false}, {true, -2, false}};
    for (const Op& op : ops) {
        for (const Mode& m : modes) {
            SCOPED_TRACE(std::string(op.name) + " flag=" + std::to_string(m.flag) + " code=" +
                         std::to_string(m.code));
            // A new device for each combination, as some of them end with the device closed.
            FPDev d;
            d.setCloseOnFailure(m.flag);
            ASSERT_EQ(0, d.open("1F2E3D", nullptr));
            // Taken after the open, so that wire updates made while opening do not count in the
            // comparison below.
            unsigned long updatesBefore = board->callCount(Call::UpdateWireIns);
            board->failCall(op.call, m.code);
            // The failing call itself still returns the board's code; -105 comes from the next
            // call, once the device is closed.
            EXPECT_EQ(m.code, op.run(d));
            EXPECT_EQ(!m.closes, d.isOpen());
            if (m.closes) {
                EXPECT_EQ(0, board->openCount());
                EXPECT_EQ(-105, op.run(d));
                EXPECT_EQ("Device not connected.", d.lastError());
                // a closing wire-in set pushes nothing
                EXPECT_EQ(updatesBefore, board->callCount(Call::UpdateWireIns));
            }
            // The board allows one open at a time, so it must be released before the next
            // combination opens it.
            d.close();
            board->clearFaults();
        }
    }
    // the flash operations never close
    FPDev d;
    d.setCloseOnFailure(true);
    ASSERT_EQ(0, d.open("1F2E3D", nullptr));
    board->failCall(Call::FlashRead, -1);
    EXPECT_EQ(-1, d.flashRead(0, buf.data(), 4));
    EXPECT_TRUE(d.isOpen());
    d.close();
}

TEST_F(FPDevTest, WritePipePadsToWholeBlocks)
{
    openDev();
    std::vector<unsigned char> data = pattern(1028);
    // the command managers write the byte count to PIPEIN register 0 first
    ASSERT_EQ(0, dev.writeRegister(fpRegAddr(1, 0), 1028));
    // 1028 bytes need two blocks of 1024, so 2048 go out, and the return value is that padded
    // length and not the 1028 asked for.
    EXPECT_EQ(2048, dev.writePipe(0x80, data.data(), data.size(), 1024));
    EXPECT_EQ(2048, board->lastPipeInLength());
    // The board kept the 1028 bytes announced in the register and dropped the 1020 bytes of
    // padding. The count serves one transfer: the next one, sent without a new count, is kept
    // whole.
    std::vector<unsigned char> got = board->takePipeInData();
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), got);

    // whole blocks go out unchanged
    std::vector<unsigned char> two = pattern(2048, 9);
    EXPECT_EQ(2048, dev.writePipe(0x80, two.data(), two.size(), 1024));
    EXPECT_EQ(std::vector<uint8_t>(two.begin(), two.end()), board->takePipeInData());

    // 0 bytes is a whole multiple: the interface is called with length 0
    EXPECT_EQ(0, dev.writePipe(0x80, nullptr, 0, 1024));
    // A null buffer is accepted with size 0, since no byte is read from it; with size 16 the same
    // pointer is refused as an invalid argument.
    EXPECT_EQ(0, board->lastPipeInLength());

    // under one block still sends one block
    EXPECT_EQ(1024, dev.writePipe(0x80, data.data(), 10, 1024));
    EXPECT_EQ(1024, board->lastPipeInLength());

    board->failCall(Call::PipeIn, -3);
    EXPECT_EQ(-3, dev.writePipe(0x80, data.data(), 10, 1024));
}

TEST_F(FPDevTest, ReadPipeReadsWholeBlocksAndReturnsTheAskedSize)
{
    openDev();
    std::vector<unsigned char> data = pattern(3000, 3);
    board->pushOutput(data.data(), data.size());

    std::vector<unsigned char> got(1028, 0xEE);
    EXPECT_EQ(1028, dev.readPipe(0xA0, got.data(), got.size(), 1024));
    // The board is asked for two whole blocks, but `got` has room for 1028 bytes only, so the
    // surplus 1020 must never be written to it.
    EXPECT_EQ(2048, board->lastPipeOutLength());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));

    std::vector<unsigned char> whole(1024);
    // The first read took 2048 of the 3000 queued bytes. The other 952 have to go, or the next
    // read would not start at data[0].
    board->clearOutput();
    board->pushOutput(data.data(), 1024);
    EXPECT_EQ(1024, dev.readPipe(0xA0, whole.data(), whole.size(), 1024));
    EXPECT_EQ(1024, board->lastPipeOutLength());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), data.begin()));

    board->failCall(Call::PipeOut, -2);
    EXPECT_EQ(-2, dev.readPipe(0xA0, got.data(), got.size(), 1024));
}

TEST_F(FPDevTest, ShortPipeReadIsAFailure)
{
    openDev();
    std::vector<unsigned char> data = pattern(4096);
    board->pushOutput(data.data(), data.size());
    std::vector<unsigned char> got(1028, 0xEE);

    // padded read that delivered less than the caller asked for
    board->failCall(Call::PipeOut, 1024);
    // The board has 4096 bytes queued, so the shortage comes from the injected count alone: 1024
    // delivered is less than 1028 asked. That gives an error instead of a partial result, and the
    // 0xEE filler must survive.
    EXPECT_EQ(-106, dev.readPipe(0xA0, got.data(), got.size(), 1024));
    EXPECT_NE(std::string::npos, dev.lastError().find("1024 of 1028"));
    EXPECT_EQ(0xEE, got[0]); // nothing half-copied
    EXPECT_TRUE(dev.isOpen());

    // padded read short of the padding but holding every asked byte
    board->clearOutput();
    board->pushOutput(data.data(), data.size());
    board->failCall(Call::PipeOut, 1500);
    // 1500 bytes are short of the padded 2048 but cover the 1028 asked for, so this counts as a
    // full read.
    EXPECT_EQ(1028, dev.readPipe(0xA0, got.data(), got.size(), 1024));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));

    // unpadded short read
    std::vector<unsigned char> two(2048);
    board->failCall(Call::PipeOut, 1024);
    EXPECT_EQ(-106, dev.readPipe(0xA0, two.data(), two.size(), 1024));
}

TEST_F(FPDevTest, BadPipeArgumentsAreRefused)
{
    // The device is open, so the refusals below concern the arguments and not a missing
    // connection.
    openDev();
    unsigned char b[16] = {0};
    EXPECT_EQ(FPDev::ERR_INVALID_ARG, dev.writePipe(0x80, b, 16, 0));
    EXPECT_EQ(FPDev::ERR_INVALID_ARG, dev.readPipe(0xA0, b, 16, 0));
    EXPECT_EQ(FPDev::ERR_INVALID_ARG, dev.writePipe(0x80, nullptr, 16, 1024));
    EXPECT_EQ(FPDev::ERR_INVALID_ARG, dev.readPipe(0xA0, nullptr, 16, 1024));
    EXPECT_EQ(FPDev::ERR_INVALID_ARG, dev.flashRead(0, nullptr, 16));
    EXPECT_TRUE(dev.isOpen());
}

TEST_F(FPDevTest, FlashEraseWriteRead)
{
    // Four sectors of 4096 bytes, 16384 in all. The write covers bytes 4100 to 4399, inside the
    // sector erased from 4096 on; flash has to be erased before it is written.
    board->setFlashGeometry(4 * 4096, 4096);
    openDev();
    std::vector<unsigned char> data = pattern(300);
    EXPECT_EQ(0, dev.flashEraseSector(4096));
    EXPECT_EQ(0, dev.flashWrite(4100, data.data(), data.size()));
    std::vector<unsigned char> back(300);
    EXPECT_EQ(0, dev.flashRead(4100, back.data(), back.size()));
    EXPECT_EQ(data, back);
    // Starts at 16382 and asks for 4 bytes, so it would end at 16386, two bytes beyond the last
    // one.
    EXPECT_LT(dev.flashRead(4 * 4096 - 2, back.data(), 4), 0); // past the end
    board->failCall(Call::FlashErase, -5);
    EXPECT_EQ(-5, dev.flashEraseSector(0));
}

TEST_F(FPDevTest, UnpluggedBoardFailsWithMinusOne)
{
    // Held by a shared pointer of the test and not by `boards`, so the same board object outlives
    // the unplugging and can be registered again.
    auto own = std::make_shared<SimFpBoard>("PLUG", "QuorDAQ");
    ASSERT_TRUE(okSim_registerBoard(own));
    FPDev d;
    d.setCloseOnFailure(true);
    ASSERT_EQ(0, d.open("PLUG", nullptr));
    own->unplug();
    // The loss shows here before another operation has been tried.
    EXPECT_FALSE(d.isOpen());
    EXPECT_EQ(-1, d.writeRegister(0, 1)); // lost board: closed at once
    EXPECT_EQ(-105, d.readRegister(0));
    EXPECT_EQ(0, own->openCount());

    // plugged in again, it opens anew
    ASSERT_TRUE(okSim_registerBoard(own));
    ASSERT_EQ(0, d.open("PLUG", nullptr));
    EXPECT_EQ(0, d.writeRegister(0, 1));
    d.close();
    // `boards` does not know this board, so it must be unregistered by hand or it would show up in
    // later tests.
    okSim_unregisterBoard(own.get());
}

} // namespace
