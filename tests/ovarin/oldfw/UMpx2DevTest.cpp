// The serial older-firmware Timepix device on its simulated board: start-up
// with its frames, chips, firmware and Lite boards, configuration bytes,
// matrix transfers, a board that does not answer, and the plug-in making it
// by dlopen.
#include "oldfw/UMpx2Dev.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "TestTarvo.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <memory>

using HwOvarin::UMpx2Dev;

namespace {

// The digits after the colon are the serial number, which also appears in the name of the log that
// devLog() reads. make() and init() both default to this name, so the device opens the board just
// added.
const char* const KH8_NAME = "Brastel Ovarin KH8A: 0007";

// An empty list gives false, so a log that was never written fails the expectation instead of
// passing unseen.
bool contains(const std::vector<std::string>& lines, const std::string& piece)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

// Order and repeats are kept, so one comparison checks the sequence of commands and also that
// nothing extra was sent.
std::vector<u8> codes(const std::vector<SimFrame>& frames)
{
    std::vector<u8> out;
    for (const SimFrame& f : frames)
        out.push_back(f.cmd);
    return out;
}

// Copies come back in the order the board got them, so back() is the latest frame with that code,
// after those the start-up sent.
std::vector<SimFrame> framesOf(const SimFrameBoard& b, u8 cmd)
{
    std::vector<SimFrame> out;
    for (const SimFrame& f : b.frames())
        if (f.cmd == cmd)
            out.push_back(f);
    return out;
}

// A test first adds a board with make(), then builds and starts a device on it with init(). The
// device is declared last and so destroyed first, while the boards, the host and the log recorder
// it was given still exist.
class Kh8 : public ::testing::Test {
protected:
    void make(unsigned chips = 1, const char* name = KH8_NAME)
    {
        // The fixture does not own the board: after boards.clear() this pointer must not be used
        // until make() sets it again.
        board = &boards.add<SimFrameBoard>(name, chips, false);
    }
    int init(const char* bias = "A", const char* name = KH8_NAME)
    {
        // The new device is constructed before reset() deletes an old one, so tests that start
        // several devices close and reset each one themselves.
        dev.reset(new UMpx2Dev(name, &host, host.logsDir(), host.appDataPath("ovarin.ini"), bias));
        // Set before initDevice(), so that the messages of a failing start-up are recorded too.
        dev->setLogMsgFunc(&LogRecorder::callback, &log);
        return dev->initDevice();
    }
    std::vector<std::string> devLog() { return TestTarvo::readLogTexts(host.logPath("ovarin_0007.log")); }
    void TearDown() override
    {
        // The pointer is null when the test has reset its device itself or never made one.
        if (dev)
            dev->closeDevice();
        dev.reset();
    }

    SimFtdiBoardSet boards;
    SimFrameBoard* board = nullptr;
    TestTarvo host{"kh8"};
    LogRecorder log;
    std::unique_ptr<UMpx2Dev> dev;
};

TEST_F(Kh8, StartsUpWithItsChips)
{
    for (unsigned chips : {1u, 3u}) {
        SCOPED_TRACE(chips);
        boards.clear();
        make(chips);
        ASSERT_EQ(0, init());
        EXPECT_TRUE(dev->isConnected());
        EXPECT_EQ("Firmware 4 (date: 15. 3. 2015)", dev->firmware());
        EXPECT_TRUE(contains(devLog(), "Firmware 4 (date: 15. 3. 2015)"));
        // presence test, firmware, frequencies, chip reset, chip count, DACs (all ones, then the
        // defaults), clock, bias, power off and on
        EXPECT_EQ((std::vector<u8>{0x00, 0x00, 0x35, 0x36, 0x26, 0x13, 0x24, 0x24, 0x08, 0x07, 0x41, 0x41}),
                  codes(board->frames()));
        EXPECT_EQ(chips, dev->chipCount());
        ASSERT_EQ(chips, dev->chipIDs().size());
        EXPECT_EQ("A09-W0100", dev->chipIDs()[0]);
        // Each chip has its own ID: the first is A09-W0100 and the third C09-W0102, which shows
        // that the chips are read separately and in order.
        if (chips == 3) {
            EXPECT_EQ("C09-W0102", dev->chipIDs()[2]);
        }
        EXPECT_TRUE(contains(devLog(), "ChipID is: A09-W0100"));
        EXPECT_DOUBLE_EQ(9.6, dev->timepixClock());
        std::vector<SimFrame> clock = framesOf(*board, 0x08);
        // The start-up sets the clock once; the bytes 0, 4, 0 go with the 9.6 expected above.
        ASSERT_EQ(1u, clock.size());
        EXPECT_EQ((std::array<u8, 3>{0, 4, 0}), clock[0].p);
        rv::_DevMpxInfo info{};
        dev->devMpxInfo(&info);
        // A chip has 256 x 256 = 65536 pixels, so three chips make 196608.
        EXPECT_EQ(chips * 65536, info.pixelCount);
        EXPECT_EQ(2u, info.chipType);
        EXPECT_EQ(100.0, info.biasMax);
        EXPECT_FALSE(dev->isOvarinLite());
        dev->closeDevice();
        EXPECT_FALSE(boards.isOpen(*board));
        dev.reset();
    }
}

TEST_F(Kh8, InvalidChipCountLeavesNoChip)
{
    // Both counts are out of range, one below and one above. The start-up still succeeds and the
    // device stays connected, but it counts as having no chip and the matrix calls refuse to work.
    for (unsigned reported : {0u, 17u}) {
        SCOPED_TRACE(reported);
        boards.clear();
        make(1);
        board->setReportedChips(reported);
        ASSERT_EQ(0, init());
        EXPECT_TRUE(dev->isConnected());
        EXPECT_TRUE(dev->noChip());
        EXPECT_EQ(0u, dev->chipCount());
        EXPECT_EQ(1, dev->eraseMatrix());
        // The buffer has room for a full chip, so the refusal cannot come from its size.
        std::vector<u16> m(65536);
        EXPECT_EQ(1, dev->readMatrix(m.data(), m.size(), true));
        EXPECT_STREQ("Device not connected or no chip", dev->lastError());
        dev->closeDevice();
        dev.reset();
    }
}

TEST_F(Kh8, LiteFirmwareAndBiasCodes)
{
    make();
    board->setFirmware(2016, 5, 2, 6);
    ASSERT_EQ(0, init());
    EXPECT_TRUE(dev->isOvarinLite());
    EXPECT_EQ(300.0, dev->getMaxBias());
    EXPECT_EQ("Firmware 6 (date: 2. 5. 2016)", dev->firmware());
    // The code is signed and counts sixteenths of a degree: -5 * 16 - 8 = -88, and -88 / 16 =
    // -5.5. The negative value also checks that the sign survives the transfer.
    board->setTemperature(int16_t(-5 * 16 - 8));
    EXPECT_DOUBLE_EQ(-5.5, dev->getLiteTemperature());
    board->setAdcCode(0xABC);
    u16 v = 0;
    ASSERT_EQ(0, dev->getADCOvarinLite(2, &v));
    EXPECT_EQ(0xABC, v);
    // both Lite outputs get the same code
    board->clearReceived();
    // Counted after the start-up, which sends a bias frame of its own; only the frames that
    // setBias() adds are compared.
    const size_t before = board->frames().size();
    ASSERT_EQ(0, dev->setBias(30.0));
    std::vector<SimFrame> f = board->frames();
    f.erase(f.begin(), f.begin() + long(before));
    ASSERT_EQ(2u, f.size());
    // The first byte selects the output, 0 or 16, while the two code bytes must be equal in both
    // frames.
    EXPECT_EQ(0, f[0].p[0]);
    EXPECT_EQ(16, f[1].p[0]);
    EXPECT_EQ(f[0].p[1], f[1].p[1]);
    EXPECT_EQ(f[0].p[2], f[1].p[2]);
}

TEST_F(Kh8, ConfigurationBytes)
{
    // The code depends on the bias type as well as the voltage: 100 V is 23 for type A but 133 for
    // type B. For type A the code falls as the voltage rises, from 250 at 1 V to 23 at 100 V.
    struct Case {
        const char* bias;
        double volts;
        u8 code;
    } cases[] = {{"A", 100.0, 23}, {"B", 100.0, 133}, {"A", 1.0, 250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bias);
        boards.clear();
        make();
        ASSERT_EQ(0, init(c.bias));
        ASSERT_EQ(0, dev->setBias(c.volts));
        std::vector<SimFrame> f = framesOf(*board, 0x07);
        // Calling back() on an empty vector is undefined, so a missing bias frame has to end the
        // test here.
        ASSERT_FALSE(f.empty());
        EXPECT_EQ((std::array<u8, 3>{24, c.code, c.code}), f.back().p);
        dev->closeDevice();
        dev.reset();
    }
    // The loop leaves the pointer null, so this starts a fresh device of type A on the last
    // round's board.
    ASSERT_EQ(0, dev == nullptr ? init() : 0);
    ASSERT_EQ(0, dev->setInterfaceDac(2, 1.5));
    // The value goes out high byte first: 0x0BB8 = 3000 for 1.5 V, which is 2000 steps per volt.
    // Index 2 gives the first byte 0x40, and index 4 is refused.
    EXPECT_EQ((std::array<u8, 3>{0x40, 0x0B, 0xB8}), framesOf(*board, 0x05).back().p);
    EXPECT_EQ(1, dev->setInterfaceDac(4, 1.0));
    // 2 s of the 48 MHz system clock: 96e6 ticks = 0x05B8D800
    ASSERT_EQ(0, dev->setTimer(2.0));
    // The 32-bit tick count is split over two commands: this one carries the low three bytes, and
    // 0x03 carries the top byte 0x05 in its last place.
    EXPECT_EQ((std::array<u8, 3>{0xB8, 0xD8, 0x00}), framesOf(*board, 0x04).back().p);
    EXPECT_EQ((std::array<u8, 3>{0x00, 0x00, 0x05}), framesOf(*board, 0x03).back().p);

    // the private interface forwards raw commands
    rv::IObject* priv = dev->privateInterface();
    ASSERT_NE(nullptr, priv);
    EXPECT_EQ(1412157301u, priv->getObjectID());
    EXPECT_STREQ("OvarinUMpx2DevPrivateInterface", priv->getObjectName());
    // A static_cast checks nothing at run time; the object ID compared above is what tells that
    // this is the expected interface.
    auto* ovq = static_cast<IOvqMpx2Dev*>(priv);
    u8 ack[3] = {};
    ASSERT_EQ(0, ovq->sendOvarinCommand(0x36, HwOvarin::ZEROPARS, nullptr, 0, ack, nullptr, 0, nullptr, 1.0));
    EXPECT_EQ(96, ack[0]);
    board->setAdcCode(2048);
    // With true the code is converted, 2048 * 5 / 4096 = 2.5; with false it comes back raw.
    EXPECT_DOUBLE_EQ(2.5, ovq->getADCValue(3, true));
    EXPECT_DOUBLE_EQ(2048.0, ovq->getADCValue(3, false));
}

TEST_F(Kh8, MatrixRoundTripAndShutterCounter)
{
    make(3);
    ASSERT_EQ(0, init());
    std::vector<u16> in(3 * 65536), out(3 * 65536, 7);
    // The values stay below 11000 and differ between neighbours, so swapped or shifted pixels
    // show: pixel 1000 gets 13000 % 11000 = 2000.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<u16>((i * 13) % 11000);
    ASSERT_EQ(0, dev->writeMatrix(in.data(), in.size(), true));
    // The counter gives the time of the last acquisition: 72000000 ticks / 48000000 per second =
    // 1.5 s.
    board->setCounter(48000000ull * 3 / 2); // 1.5 s at 48 MHz
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(in, out);
    EXPECT_DOUBLE_EQ(1.5, dev->lastAcqTime());
    // the read-out cleared the counters
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(std::vector<u16>(out.size(), 0), out);
    EXPECT_DOUBLE_EQ(1.5, dev->lastAcqTime()); // a zero counter keeps it

    // host arrays shorter than the chips' pixels
    EXPECT_EQ(-1004, dev->readMatrix(out.data(), 2 * 65536, true));
    EXPECT_EQ(-1004, dev->writeMatrix(in.data(), 65536, true));
    // a short block is an error, not a matrix
    board->setShortBlocks(true);
    EXPECT_EQ(1, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_NE(std::string::npos, std::string(dev->lastError()).find("Cannot read matrix ("));
}

TEST_F(Kh8, SecondInitClosesFirstAndASilentBoardIsNoDevice)
{
    make();
    ASSERT_EQ(0, init());
    // Starting again without closing is allowed, and the device must come back usable with its
    // chip.
    ASSERT_EQ(0, dev->initDevice());
    EXPECT_TRUE(dev->isConnected());
    EXPECT_EQ(1u, dev->chipCount());
    // a failing second start-up leaves it closed (after ten short presence tests)
    board->setSilent(true);
    // Shortened waits keep the ten unanswered presence tests from slowing the test.
    dev->setProbeTimes(0.001, 0.02);
    EXPECT_EQ(1, dev->initDevice());
    EXPECT_TRUE(log.contains("Device not responding"));
    EXPECT_FALSE(dev->isConnected());
    EXPECT_FALSE(boards.isOpen(*board));
}

TEST(UMpx2DevName, SerialFromName)
{
    TestTarvo host("kh8name");
    struct Case {
        const char* name;
        const char* serial;
    } cases[] = {{"Brastel Ovarin KH8: 1234 A", "1234"}, {"Brastel Ovarin KH8: 1234", "1234"}, {"OVARIN 3.0", ""}};
    // Only the constructor runs, so no board is needed. The serial is the text after the colon up
    // to the next space, and a name without a colon gives an empty one.
    for (const Case& c : cases) {
        UMpx2Dev d(c.name, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A");
        EXPECT_EQ(c.serial, d.getDevSerNum()) << c.name;
    }
}

TEST(Kh8Plugin, LibraryMakesTheDevice)
{
    SimFtdiBoardSet boards;
    boards.add<SimFrameBoard>("Brastel Ovarin KH8A: 0007", 2u, false);
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here
    // with the text of dlerror() rather than at a later call.
    void* handle = dlopen(OVARIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    // dlsym() returns an untyped address, so nothing checks this signature: it has to match the
    // exported function.
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    ASSERT_NE(nullptr, entry);
    rv::IHwLib* lib = entry();
    TestTarvo host("kh8lib");
    ASSERT_EQ(0, lib->open(&host));
    std::vector<rv::IHwDev*> devices = lib->devices();
    ASSERT_EQ(1u, devices.size());
    EXPECT_STREQ("Brastel Ovarin KH8A: 0007", devices[0]->deviceName());
    rv::_DevMpxInfo info{};
    static_cast<rv::IHwDevMpx2*>(devices[0])->devMpxInfo(&info);
    EXPECT_EQ(2u, info.chipCount);
    rv::IObject* priv = devices[0]->privateInterface();
    ASSERT_NE(nullptr, priv);
    EXPECT_EQ(1412157301u, priv->getObjectID());
    // The library must be closed before dlclose(), since the code of lib and its devices is
    // unmapped with it; no pointer from it may be used afterwards.
    EXPECT_EQ(0, lib->close());
    dlclose(handle);
}

} // namespace
