// The usb Medipix2 device on the simulated Medipix2 USB interface: start-up
// and identification, the chip and interface settings, the matrix transfer,
// acquisitions with their stop, test pulses, and the failures on the way.
// ctest-labels: threaded
#include "mpx2/Mpx2Dev.h"
#include "usb/mpx2/SimUsbBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "TestTarvo.h"
#include "RefusalCheck.h"

#include "codecs/Mpx2DacStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using HwUsb::Mpx2Dev;
using Fault = SimUsbBoard::Fault;
using Clock = std::chrono::steady_clock;

const char* const DESC = "Medipix2 USB: 42";
// What a stop or a failing command may take: the command time-out and a
// margin for a loaded machine. The long exposures the stop tests end last far
// longer, so a stop that waits for the exposure still shows.
const auto CMD_BOUND = std::chrono::duration<double>(HwUsb::CmdMgr::CMD_TIMEOUT) + std::chrono::seconds(5);
const double LONG_EXPOSURE = 100.0;

class UsbMpx2Dev : public ::testing::Test {
protected:
    void SetUp() override { board.setTimeScale(1e-3); }
    void TearDown() override
    {
        if (dev) {
            dev->closeDevice();
            dev.reset();
        }
    }
    // A device on the board as it is set now; the initDevice result.
    int open()
    {
        dev.reset(new Mpx2Dev(DESC, &host, host.logsDir(), host.appDataPath("usb.ini")));
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return dev->initDevice();
    }
    // Waits for the run's end event, 2 or 6 (a minute at most).
    bool waitEnd()
    {
        for (auto t0 = Clock::now(); Clock::now() - t0 < std::chrono::seconds(60);) {
            if (host.devEvents().count(2) + host.devEvents().count(6) > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::vector<RecordedEvent> acqEvents()
    {
        std::vector<RecordedEvent> out;
        for (const RecordedEvent& e : host.devEvents().events())
            if (e.id != 7)
                out.push_back(e);
        return out;
    }
    std::vector<std::pair<u32, long>> acqEventList()
    {
        std::vector<std::pair<u32, long>> out;
        for (const RecordedEvent& e : acqEvents())
            out.emplace_back(e.id, e.arg);
        return out;
    }

    SimFtdiBoardSet boards;
    SimUsbBoard& board = boards.add<SimUsbBoard>(DESC);
    TestTarvo host{"usbdev"};
    std::unique_ptr<Mpx2Dev> dev;
};

TEST_F(UsbMpx2Dev, StartsUpAndIdentifiesTheChip)
{
    struct Case {
        bool timepix;
        u32 chipType;
    } cases[] = {{true, 2}, {false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timepix);
        board.setChip(c.timepix);
        size_t before = board.commands().size();
        ASSERT_EQ(0, open()) << dev->lastError();
        std::vector<char> cmds = board.commands();
        EXPECT_EQ((std::vector<char>{'_', '_', 'D', 'D', '#'}), std::vector<char>(cmds.begin() + before, cmds.end()));
        EXPECT_EQ((std::vector<uint8_t>{0x06, 0x00, 0x00}), board.payloadOf('#'));
        EXPECT_EQ((std::vector<uint8_t>{0x89}), board.payloadOf('D')); // after 0x88
        EXPECT_TRUE(dev->isConnected());
        EXPECT_EQ(c.timepix, dev->isTimepix());
        rv::_DevMpxInfo mpx{};
        dev->devMpxInfo(&mpx);
        EXPECT_EQ(c.chipType, mpx.chipType);
        EXPECT_EQ(1u, dev->chipCount());
        EXPECT_EQ((std::vector<std::string>{"A09-W0100"}), dev->chipIDs());
        rv::_DevInfo info{};
        dev->devInfo(&info);
        EXPECT_STREQ("USB", info.ifaceName);
        EXPECT_EQ(42u, info.serialNumber);
        EXPECT_EQ(3u, info.devKind);
        EXPECT_TRUE(TestTarvo::fileExists(host.logPath("usb_42.log")));
        dev->closeDevice();
        EXPECT_FALSE(boards.isOpen(board));
    }
}

TEST_F(UsbMpx2Dev, FailedStartUpReleasesTheInterface)
{
    struct Case {
        const char* what;
        unsigned chips;
        Fault fault;
        char cmd;
        const char* message;
    } cases[] = {
        {"chip count 0", 0, Fault::None, 0, "Invalid chip count received (0)"},
        {"no chip information", 1, Fault::FailureLine, '#', "Cannot read chip count ("},
        {"CMOS refused", 1, Fault::FailureLine, 'D', "Cannot set CMOS (Command failed (ror: command rejected))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.setChipCount(c.chips);
        board.setFault(c.fault, c.cmd);
        EXPECT_NE(0, open());
        EXPECT_EQ(0u, std::string(dev->lastError()).find(c.message)) << dev->lastError();
        EXPECT_FALSE(boards.isOpen(board)); // another try may open it
        dev.reset();
    }
    board.setChipCount(1);
    board.setFault(Fault::None);
    EXPECT_EQ(0, open()) << dev->lastError();
    // a device deleted without closeDevice lets the interface go too
    dev.reset();
    EXPECT_FALSE(boards.isOpen(board));
}

TEST_F(UsbMpx2Dev, BiasClockAndInterfaceDacs)
{
    ASSERT_EQ(0, open());
    struct Bias {
        double volts;
        uint8_t byte;
    } biases[] = {{3.0, 0xFF}, {5.4, 0xFF}, {49.7, 0x80}, {94.0, 0x01}, {200.0, 0x01}};
    for (const Bias& b : biases) {
        ASSERT_EQ(0, dev->setBias(b.volts));
        EXPECT_EQ((std::vector<uint8_t>{b.byte}), board.payloadOf('b')) << b.volts;
    }
    // no number is no bias: refused, nothing sent, the bias kept
    const unsigned sent = board.count('b');
    for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_EQ(rv::ERR_INVALID_ARG, dev->setBias(v)) << v;
        EXPECT_EQ(0u, std::string(dev->lastError()).find("Invalid bias voltage (")) << dev->lastError();
    }
    EXPECT_EQ(sent, board.count('b'));
    struct Clk {
        double mhz;
        uint8_t code;
        double reported;
    } clocks[] = {{5, 0, 10}, {15, 1, 20}, {25, 1, 20}, {45, 2, 40}, {60, 0, 10}, {100, 0, 10}};
    for (const Clk& c : clocks) {
        double mhz = c.mhz;
        ASSERT_EQ(0, dev->setTimepixClock(&mhz));
        EXPECT_EQ((std::vector<uint8_t>{c.code}), board.payloadOf('t')) << c.mhz;
        EXPECT_EQ(c.reported, mhz) << c.mhz;
    }
    ASSERT_EQ(0, dev->setInterfaceDac(2, 1.0)); // 1638 = 0x666
    EXPECT_EQ((std::vector<uint8_t>{2, 0x66, 0x06}), board.payloadOf('>'));
    ASSERT_EQ(0, dev->setInterfaceDac(1, -0.5));
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0}), board.payloadOf('>'));
}

TEST_F(UsbMpx2Dev, ReadsTheThirteenAdcChannels)
{
    for (unsigned k = 0; k < 13; k++)
        board.setAdcCode(k, static_cast<uint16_t>(0xF00 - 0x111 * k));
    ASSERT_EQ(0, open());
    for (unsigned k = 0; k < 13; k++) {
        u16 code = 0;
        ASSERT_EQ(0, dev->getADC(k, &code));
        EXPECT_EQ(0xF00 - 0x111 * k, code) << k;
    }
    EXPECT_EQ((std::vector<uint8_t>{0x1A, 0x00, 0x00}), board.payloadOf('M'));
    unsigned reads = board.count('M');
    u16 code = 0;
    EXPECT_EQ(rv::ERR_INVALID_ARG, dev->getADC(13, &code));
    EXPECT_EQ(reads, board.count('M'));
    double volts = 0;
    ASSERT_EQ(0, dev->analogValue(5, &volts)); // channel 0 whatever the index
    EXPECT_DOUBLE_EQ(0xF00 * 2.5 / 4096, volts);

    board.setFault(Fault::FailureLine, 'M');
    EXPECT_EQ(1, dev->getADC(0, &code));
    EXPECT_EQ(0u, std::string(dev->lastError()).find("Cannot read ADCs")) << dev->lastError();
}

TEST_F(UsbMpx2Dev, WrongAnswersFailOneCommandAndLeaveNothingBehind)
{
    ASSERT_EQ(0, open());
    struct Case {
        Fault fault;
        const char* message;
    } cases[] = {
        {Fault::WrongEcho, "Cannot read ADCs (Instead of response M (Get ADCs) received x (Mpx Power ON))"},
        {Fault::UnknownType, "Cannot read ADCs (Unknown command type (55))"},
        {Fault::Oversize, "Cannot read ADCs (Answer of command M (Get ADCs) too large (16777215 > 26))"},
    };
    u16 code = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        board.setFault(c.fault, 'M');
        EXPECT_EQ(1, dev->getADC(0, &code));
        EXPECT_EQ(c.message, std::string(dev->lastError()));
        board.setFault(Fault::None);
        EXPECT_EQ(0, dev->getADC(0, &code)) << dev->lastError();
    }
    // an unplugged interface fails at once
    boards.setPlugged(board, false);
    auto t0 = Clock::now();
    EXPECT_EQ(1, dev->getADC(0, &code));
    EXPECT_LT(Clock::now() - t0, CMD_BOUND);
}

TEST_F(UsbMpx2Dev, TimepixDacsPassThroughTheIntermediateSet)
{
    ASSERT_EQ(0, open());
    std::vector<u16> dacs(14);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>((100 + i) % (mpx2DacMaxValue(int(i), true) + 1));
    auto stream = [](const std::vector<u16>& d, bool timepix) {
        std::vector<uint8_t> s(33);
        dacsToStreamMPX2(d.data(), s.data(), 1, timepix, -1, 0, 0, 0);
        return s;
    };
    EXPECT_EQ(-1, dev->setMpx2Dacs(dacs.data(), 13, -1, -1, 0, 0, 0));
    EXPECT_TRUE(board.dacStreams().empty());

    ASSERT_EQ(0, dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, -1, 0, 0, 0));
    std::vector<std::vector<uint8_t>> sent = board.dacStreams();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(stream(std::vector<u16>(14, 4095), true), sent[0]);
    EXPECT_EQ(stream(dacs, true), sent[1]);
    std::vector<uint8_t> record = board.chain().dacRecord(0);
    EXPECT_EQ(std::vector<uint8_t>(sent[1].begin() + 1, sent[1].end()), record);

    // only the DAC that changes passes through 4095
    std::vector<u16> next = dacs;
    next[3] = 7;
    ASSERT_EQ(0, dev->setMpx2Dacs(next.data(), next.size(), -1, -1, 0, 0, 0));
    std::vector<u16> intermediate = dacs;
    intermediate[3] = 4095;
    sent = board.dacStreams();
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ(stream(intermediate, true), sent[2]);
    EXPECT_EQ(stream(next, true), sent[3]);

    board.setFault(Fault::FailureLine, 'C');
    EXPECT_EQ(1, dev->setMpx2Dacs(next.data(), next.size(), -1, -1, 0, 0, 0));
    EXPECT_EQ(0u, std::string(dev->lastError()).find("Cannot not set DACs (")) << dev->lastError();
}

TEST_F(UsbMpx2Dev, Medipix2DacsAreSentOnce)
{
    board.setChip(false);
    ASSERT_EQ(0, open());
    std::vector<u16> dacs(15, 15);
    EXPECT_EQ(-1, dev->setMpx2Dacs(dacs.data(), 14, -1, -1, 0, 0, 0));
    ASSERT_EQ(0, dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, -1, 0, 0, 0));
    ASSERT_EQ(1u, board.dacStreams().size());
    std::vector<uint8_t> s(33);
    dacsToStreamMPX2(dacs.data(), s.data(), 1, false, -1, 0, 0, 0);
    EXPECT_EQ(s, board.dacStreams()[0]);
}

TEST_F(UsbMpx2Dev, WrittenMatrixIsReadBackInTwoParts)
{
    ASSERT_EQ(0, open());
    std::vector<u16> values(65536);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = static_cast<u16>((i * 7) % 11000);
    ASSERT_EQ(0, dev->writeMatrix(values.data(), values.size(), true)) << dev->lastError();
    std::vector<uint8_t> e = board.payloadOf('E');
    ASSERT_EQ(3u + 114721u, e.size());
    EXPECT_EQ((std::vector<uint8_t>{0x21, 0xC0, 0x01}), std::vector<uint8_t>(e.begin(), e.begin() + 3));

    std::vector<u16> out(65536, 1);
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), true)) << dev->lastError();
    EXPECT_EQ(values, out);
    EXPECT_EQ((std::vector<uint8_t>{0x10, 0xE0, 0x00}), board.payloadOf('m')); // 57360
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0xE0, 0x00}), board.payloadOf('r')); // 57361
    // the read-out cleared the counters; sizes may come big-endian
    board.setBigEndianSizes(true);
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), true)) << dev->lastError();
    EXPECT_EQ(std::vector<u16>(65536, 0), out);

    EXPECT_EQ(rv::ERR_BUFFER, dev->readMatrix(out.data(), 65535, true));
    EXPECT_EQ(rv::ERR_BUFFER, dev->readMatrix(nullptr, 65536, true));
    EXPECT_EQ(rv::ERR_BUFFER, dev->writeMatrix(values.data(), 65535, true));
}

TEST_F(UsbMpx2Dev, ShortMatrixReadFails)
{
    // the interface claims two chips, the read-out holds one
    board.setChipCount(2);
    ASSERT_EQ(0, open());
    std::vector<u16> out(2 * 65536);
    EXPECT_EQ(1, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ("Cannot read matrix (114721 of 229442 bytes received)", std::string(dev->lastError()));

    board.setChipCount(1);
    board.setFault(Fault::ShortData, 'r');
    ASSERT_EQ(0, open());
    EXPECT_EQ(1, dev->readMatrix(out.data(), 65536, true));
    EXPECT_EQ(0u, std::string(dev->lastError()).find("Cannot read matrix (Received data too short")) << dev->lastError();
}

TEST_F(UsbMpx2Dev, FramesAreTimedAndTheirCountsRead)
{
    board.setTestCounts(5);
    ASSERT_EQ(0, open());
    std::vector<std::vector<u16>> frames;
    host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        std::vector<u16> m(65536);
        EXPECT_EQ(0, dev->readMatrix(m.data(), m.size(), true));
        frames.push_back(m);
    });
    ASSERT_EQ(0, dev->startAcquisition(3, 1.0));
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x2D, 0x31, 0x01, 0x00, 0x00}), board.payloadOf('O'));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), acqEventList());
    ASSERT_EQ(3u, frames.size());
    for (const std::vector<u16>& f : frames)
        EXPECT_EQ(std::vector<u16>(65536, 5), f);
    EXPECT_EQ(3u, board.count('O'));
    EXPECT_EQ((std::vector<uint8_t>{0x81}), board.payloadOf('D')); // polarity false before setPolarity
    EXPECT_FALSE(dev->isBusy());

    // the polarity last set goes with the next start
    host.devEvents().clear();
    ASSERT_EQ(0, dev->setPolarity(0, true));
    ASSERT_EQ(0, dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<uint8_t>{0x89}), board.payloadOf('D'));
}

// Between the frames of a series the polarity is sent as at any time (it
// shares the device lock with the frame), test pulses are refused as a
// busy device refuses them, with nothing sent.
TEST_F(UsbMpx2Dev, PolarityIsSetAndTestPulsesRefusedDuringASeries)
{
    ASSERT_EQ(0, open());
    int polarity = -1, pulses = 0;
    std::string pulsesText;
    host.devEvents().setHook([&](u32 id, long index) {
        if (id != 1 || index != 0)
            return;
        polarity = dev->setPolarity(0, true);
        pulses = dev->sendTestPulses(10, 0.001, 0.5);
        pulsesText = dev->lastError();
    });
    ASSERT_EQ(0, dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    EXPECT_EQ(0, polarity);
    EXPECT_EQ((std::vector<uint8_t>{0x89}), board.payloadOf('D'));
    EXPECT_EQ(-1019, pulses);
    EXPECT_EQ("Cannot send test pulses: an acquisition is running", pulsesText);
    EXPECT_EQ(0u, board.count('T'));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {2, 0}}), acqEventList());
}

// No event goes out while the device lock is held: a host whose callback
// waits for another of its threads that reads the matrix (or that takes a
// lock of its own which that thread holds while reading) would hang. At
// events 7 and 1 another thread reads; the callback waits for it.
TEST_F(UsbMpx2Dev, EventsGoOutWithoutTheDeviceLock)
{
    ASSERT_EQ(0, open());
    std::vector<std::thread> readers;
    std::vector<u32> heldAt; // events whose callback found the device lock held
    std::atomic<bool> ended{false};
    host.devEvents().setHook([&](u32 id, long) {
        if ((id != 7 && id != 1) || ended)
            return;
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> f = done->get_future();
        readers.emplace_back([this, done] {
            std::vector<u16> m(65536);
            dev->readMatrix(m.data(), m.size(), false);
            done->set_value();
        });
        // a read takes milliseconds, two commands at most their time-outs:
        // far longer is the device lock held here
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            heldAt.push_back(id);
    });
    ASSERT_EQ(0, dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(host.devEvents().waitFor(2, 30000));
    ended = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(std::vector<u32>{}, heldAt);
    EXPECT_EQ(2u, host.devEvents().count(1));
}

// A frame that fails (its exposure's end not announced, or its shutter
// refused) is event 4 with its text and no frame event: its matrix holds no
// exposure. The series goes on with the next frame and ends with 2. An
// interface that answers no shutter at all has lost the link: the series
// ends there, with 4 and then 2.
TEST_F(UsbMpx2Dev, FailedFrameIsReportedAndTheSeriesGoesOn)
{
    struct Case {
        const char* name;
        std::function<void(bool)> fault; // on for the second frame only
        const char* text;
        std::vector<std::pair<u32, long>> events;
        unsigned shutters;
    } cases[] = {
        {"end not announced", [&](bool on) { board.setNoBackground(on); }, "Not received measurement finished (",
         {{1, 0}, {4, 0}, {1, 2}, {2, 0}}, 3},
        {"shutter refused", [&](bool on) { board.setFault(on ? Fault::FailureLine : Fault::None, 'O'); },
         "Cannot open shutter (Command failed (", {{1, 0}, {4, 0}, {1, 2}, {2, 0}}, 3},
        {"no answer to the shutter", [&](bool on) { board.setFault(on ? Fault::Silence : Fault::None, 'O'); },
         "Cannot open shutter (", {{1, 0}, {4, 0}, {2, 0}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, open());
        host.devEvents().clear();
        const unsigned shuttersBefore = board.count('O');
        std::string failure;
        host.devEvents().setHook([&](u32 id, long) {
            if (id == 1 && host.devEvents().count(1) == 1)
                c.fault(true); // the frame after the first fails
            if (id == 4) {
                failure = dev->lastError();
                c.fault(false);
            }
        });
        ASSERT_EQ(0, dev->startAcquisition(3, 0.01));
        ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
        host.devEvents().setHook(nullptr);
        EXPECT_EQ(c.events, acqEventList());
        EXPECT_EQ(0u, failure.find(c.text)) << failure;
        EXPECT_EQ(c.shutters, board.count('O') - shuttersBefore);
        EXPECT_FALSE(dev->isBusy());
        EXPECT_FALSE(dev->acquiring());
        dev->closeDevice();
        dev.reset();
    }
    // every frame failing: one event 4 each, then the end
    ASSERT_EQ(0, open());
    host.devEvents().clear();
    board.setNoBackground(true);
    ASSERT_EQ(0, dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{4, 0}, {4, 0}, {4, 0}, {2, 0}}), acqEventList());
    board.setNoBackground(false);
}

TEST_F(UsbMpx2Dev, StopEndsALongExposureAtOnce)
{
    board.setTimeScale(1.0);
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, dev->startAcquisition(2, LONG_EXPOSURE));
    EXPECT_EQ(HwAcqRun::BUSY_CODE, dev->startAcquisition(1, 1.0)); // one at a time
    auto t0 = Clock::now();
    while (!board.exposing() && Clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(board.exposing());
    auto t1 = Clock::now();
    // The exposure would last 100 s: the stop ends it long before (its answer
    // waits at most the command time-out).
    ASSERT_EQ(0, dev->stopAcquisition());
    EXPECT_LT(Clock::now() - t1, CMD_BOUND);
    ASSERT_TRUE(host.devEvents().waitFor(6, 30000));
    EXPECT_LT(Clock::now() - t1, CMD_BOUND);
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {6, 0}}), acqEventList());
    EXPECT_FALSE(board.exposing());
    // the stop's answer was taken: the next command is framed cleanly
    u16 code = 0;
    EXPECT_EQ(0, dev->getADC(0, &code)) << dev->lastError();
    // a stop without an acquisition takes its answer itself
    EXPECT_EQ(0, dev->stopAcquisition());
    EXPECT_EQ(0, dev->getADC(0, &code)) << dev->lastError();
}

TEST_F(UsbMpx2Dev, CloseDuringAnAcquisitionStopsAndWaits)
{
    board.setTimeScale(1.0);
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, dev->startAcquisition(5, LONG_EXPOSURE));
    auto t0 = Clock::now();
    while (!board.exposing() && Clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(board.exposing());
    auto t1 = Clock::now();
    EXPECT_EQ(0, dev->closeDevice());
    EXPECT_LT(Clock::now() - t1, CMD_BOUND);
    EXPECT_FALSE(dev->acquiring());
    EXPECT_FALSE(boards.isOpen(board));
    EXPECT_EQ(6u, acqEvents().back().id);
    EXPECT_EQ(1, dev->startAcquisition(1, 1.0));
}

// A stop while a start still prepares the chip (its erase under way, the
// run not begun yet) is the new run's: the stop returns without waiting for
// the start, and the series ends stopped at once instead of exposing its
// frames.
TEST_F(UsbMpx2Dev, StopDuringTheStartsPreparationStopsItsRun)
{
    board.setTimeScale(1.0);
    ASSERT_EQ(0, open());
    board.hold().arm('d');
    auto start = std::async(std::launch::async, [this] { return dev->startAcquisition(3, LONG_EXPOSURE); });
    ASSERT_TRUE(board.hold().waitHolding(30000));
    auto stop = std::async(std::launch::async, [this] { return dev->stopAcquisition(); });
    // the stop is asked, and returns, while the erase waits for its answer
    const bool returnedWhileHeld = stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    board.hold().release();
    EXPECT_TRUE(returnedWhileHeld);
    EXPECT_EQ(0, start.get());
    EXPECT_EQ(0, stop.get());
    ASSERT_TRUE(waitEnd());
    // stopped from its first step: no exposure, no failure
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{6, 0}}), acqEventList());
    EXPECT_FALSE(board.exposing());
}

// A stop whose 'c' the interface does not take while it exposes: the stop
// returns at once, the frame thread's own 'c' fails at once, and the run ends
// stopped with that failure first (4 with its text, then 6), without a frame
// that never ended.
TEST_F(UsbMpx2Dev, StopThatTheInterfaceDoesNotTakeIsAFailure)
{
    board.setTimeScale(1.0);
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, dev->startAcquisition(2, LONG_EXPOSURE));
    auto t0 = Clock::now();
    while (!board.exposing() && Clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(board.exposing());
    board.setWriteStall(true);
    auto t1 = Clock::now();
    ASSERT_EQ(0, dev->stopAcquisition());
    EXPECT_LT(Clock::now() - t1, CMD_BOUND);
    ASSERT_TRUE(host.devEvents().waitFor(6, 30000));
    EXPECT_LT(Clock::now() - t1, CMD_BOUND);
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{4, -1}, {6, 0}}), acqEventList());
    EXPECT_EQ(std::string("The board takes no commands (a write was not taken until the stop)"), dev->lastError());
    board.setWriteStall(false);
}

// A board that stops taking writes, or stops answering, during a series: the
// stop is answered at once and the end comes within the command time-out
// and a margin; a failure before the stop ends with 4 and its text.
TEST_F(UsbMpx2Dev, StopOnAStalledBoardIsAnsweredAtOnce)
{
    enum class Stall { Writes, Answers };
    for (Stall stall : {Stall::Writes, Stall::Answers}) {
        SCOPED_TRACE(stall == Stall::Writes ? "writes refused" : "no answers");
        board.setWriteStall(false);
        board.setFault(Fault::None);
        host.devEvents().clear();
        ASSERT_EQ(0, open());
        ASSERT_EQ(0, dev->startAcquisition(100000, 0.01));
        ASSERT_TRUE(host.devEvents().waitFor(1, 10000, 3));
        if (stall == Stall::Writes)
            board.setWriteStall(true);
        else
            board.setFault(Fault::Silence);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto t0 = Clock::now();
        EXPECT_EQ(0, dev->stopAcquisition());
        EXPECT_LT(Clock::now() - t0, CMD_BOUND);
        ASSERT_TRUE(host.devEvents().waitFor(6, 30000) || host.devEvents().count(2) > 0);
        EXPECT_LT(Clock::now() - t0, CMD_BOUND);
        std::vector<u32> ids;
        for (const RecordedEvent& e : acqEvents())
            ids.push_back(e.id);
        ASSERT_LE(2u, ids.size());
        EXPECT_EQ(6u, ids.back());
        for (size_t k = 0; k + 2 < ids.size(); k++)
            EXPECT_EQ(1u, ids[k]) << k;
        if (ids[ids.size() - 2] == 4)
            EXPECT_NE("", std::string(dev->lastError()));
        else
            EXPECT_EQ(1u, ids[ids.size() - 2]);
        EXPECT_FALSE(dev->acquiring());
        board.setWriteStall(false);
        board.setFault(Fault::None);
        dev->closeDevice();
    }
}

// The host closes the device from its event callback at each event of a
// run: the close returns, no event but the end follows, and the interface
// opens again.
TEST_F(UsbMpx2Dev, CloseFromTheEventCallback)
{
    for (u32 at : {1u, 4u, 2u, 6u}) {
        SCOPED_TRACE(at);
        board.setNoBackground(at == 4);
        ASSERT_EQ(0, open());
        std::atomic<int> closed{-1};
        std::atomic<size_t> closedAfter{0};
        host.devEvents().clear();
        host.devEvents().setHook([&](u32 id, long) {
            if (id == at && closed < 0) {
                closedAfter = host.devEvents().count();
                closed = dev->closeDevice();
            }
        });
        ASSERT_EQ(0, dev->startAcquisition(at == 6 ? 1000 : 3, at == 6 ? 1.0 : 0.01));
        if (at == 6) {
            ASSERT_TRUE(host.devEvents().waitFor(1, 60000));
            EXPECT_EQ(0, dev->stopAcquisition());
        }
        ASSERT_TRUE(waitEnd());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(0, closed.load());
        std::vector<u32> ids = host.devEvents().ids();
        ASSERT_LE(closedAfter.load(), ids.size());
        // after the close, only the end event
        EXPECT_GE(closedAfter.load() + 1, ids.size());
        if (ids.size() > closedAfter.load()) {
            EXPECT_TRUE(ids.back() == 2u || ids.back() == 6u) << ids.back();
        }
        EXPECT_FALSE(boards.isOpen(board));
        host.devEvents().setHook(nullptr);
        dev.reset();
    }
    board.setNoBackground(false);
    ASSERT_EQ(0, open());
    u16 code = 0;
    EXPECT_EQ(0, dev->getADC(0, &code)) << dev->lastError();
}

// Two host threads close the device at once while a series runs: each
// close returns 0, the interface and its manager are released
// once, after the frame thread no longer uses them, and the run ends once.
TEST_F(UsbMpx2Dev, TwoClosersAtOnce)
{
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, open());
        host.devEvents().clear();
        ASSERT_EQ(0, dev->startAcquisition(100000, 0.01));
        ASSERT_TRUE(host.devEvents().waitFor(1, 60000, 1 + round % 3));
        std::atomic<int> rcs{0};
        std::vector<std::thread> closers;
        for (int k = 0; k < 2; k++)
            closers.emplace_back([&] { rcs += dev->closeDevice() == 0; });
        for (std::thread& t : closers)
            t.join();
        EXPECT_EQ(2, rcs.load());
        EXPECT_FALSE(boards.isOpen(board));
        EXPECT_FALSE(dev->acquiring());
        EXPECT_EQ(1u, host.devEvents().count(2) + host.devEvents().count(6));
        dev.reset();
    }
}

// Host calls beside a long exposure share the interface one command at a
// time: each answers with the true value, and the frame still ends.
TEST_F(UsbMpx2Dev, AdcReadsBesideAnExposureGiveTheTrueValue)
{
    board.setAdcCode(3, 0x5A7);
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, dev->startAcquisition(1, 300.0)); // time scale 1e-3: 0.3 s
    for (int k = 0; k < 20; k++) {
        u16 code = 0;
        EXPECT_EQ(0, dev->getADC(3, &code)) << dev->lastError();
        EXPECT_EQ(0x5A7, code);
    }
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {2, 0}}), acqEventList());
}

TEST_F(UsbMpx2Dev, FailedStartStepsLeaveTheDeviceIdle)
{
    ASSERT_EQ(0, open());
    struct Case {
        char cmd;
        int code;
    } cases[] = {{'D', -1}, {'d', -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        board.setFault(Fault::FailureLine, c.cmd);
        EXPECT_EQ(c.code, dev->startAcquisition(1, 0.01));
        EXPECT_FALSE(dev->isBusy());
        EXPECT_FALSE(dev->acquiring());
    }
    board.setFault(Fault::None);
    // times the shutter timer cannot take: refused with a text, no event
    const size_t events = host.devEvents().count();
    const unsigned shutters = board.count('O');
    for (double bad : {-1.0, std::nan(""), HUGE_VAL, -HUGE_VAL, 36000.0, 3600.001}) {
        SCOPED_TRACE(bad);
        char text[80];
        std::snprintf(text, sizeof text, "Acquisition time %.10g s out of range (1e-06 to 3600 s)", bad);
        EXPECT_EQ(rv::ERR_INVALID_ARG, dev->startAcquisition(1, bad));
        EXPECT_EQ(std::string(text), dev->lastError());
        EXPECT_FALSE(dev->acquiring());
    }
    EXPECT_EQ(events, host.devEvents().count());
    EXPECT_EQ(shutters, board.count('O'));
    ASSERT_EQ(0, dev->startAcquisition(1, 0.01));
    EXPECT_TRUE(host.devEvents().waitFor(2, 60000));
}

// The ADCs, the interface DACs and the stop run beside the frame thread;
// both sides fail and store their texts while the other reads them. The
// host's commands go ahead of the frame thread's wait for its exposure's
// end, so a host that keeps calling may hold the frame thread back for up
// to the wait's time-out: the calls go on until the frame thread has met
// the fault too.
TEST_F(UsbMpx2Dev, FailureTextsAreReadBesideTheFrameThread)
{
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, dev->startAcquisition(200, 0.001));
    board.setFault(Fault::FailureLine); // every command: the shutters too
    std::string texts;
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (int k = 0; (k < 200 || host.devEvents().count(4) == 0) && Clock::now() < until &&
                    host.devEvents().count(2) + host.devEvents().count(6) == 0;
         k++) {
        u16 code = 0;
        EXPECT_EQ(1, dev->getADC(k % 13, &code));
        EXPECT_EQ(1, dev->setInterfaceDac(static_cast<u8>(k % 2), 0.5));
        texts = dev->lastError();
    }
    EXPECT_EQ(0, dev->stopAcquisition());
    // 6, or 2 when the series of failed frames had ended before the stop
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(1u, host.devEvents().count(2) + host.devEvents().count(6));
    EXPECT_EQ(0u, texts.find("Cannot ")) << texts;
    EXPECT_LT(0u, host.devEvents().count(4));
    board.setFault(Fault::None);
}

TEST_F(UsbMpx2Dev, TestPulses)
{
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, dev->sendTestPulses(300, 1e-4, 0.5)) << dev->lastError();
    // 1.384 V - 0.5 V scaled once: 1448 = 0x5A8
    EXPECT_EQ((std::vector<uint8_t>{0, 0xA8, 0x05}), board.payloadOf('>'));
    EXPECT_EQ((std::vector<uint8_t>{0x2C, 0x01, 10}), board.payloadOf('T'));
    EXPECT_FALSE(dev->isBusy());
    EXPECT_EQ(0u, board.pendingToHost());
    u16 code = 0;
    EXPECT_EQ(0, dev->getADC(0, &code)); // the pulses' end was taken

    ASSERT_EQ(0, dev->sendTestPulses(1, 0.0, 0.1));
    EXPECT_EQ(1u, board.payloadOf('T')[2]); // spacing 0 gives code 1

    board.setFault(Fault::FailureLine, 'T');
    EXPECT_EQ(1, dev->sendTestPulses(1, 1e-4, 0.5));
    EXPECT_EQ(0u, std::string(dev->lastError()).find("Cannot send test pulses (")) << dev->lastError();
    EXPECT_FALSE(dev->isBusy());
}

// Values the board cannot take: a bias beyond any supply, a Timepix clock
// that is no clock, a sense selection the DAC stream cannot carry, test
// pulses whose spacing, height or count its counters and DAC cannot hold.
// Each is refused with -1005 and a text naming the value and its range,
// before a byte goes to the board and before any event.
TEST_F(UsbMpx2Dev, BadSetterValuesAreRefusedBeforeTheBoard)
{
    ASSERT_EQ(0, open());
    const double inf = HUGE_VAL;
    const double nan = std::nan("");
    auto clock = [this](double mhz) { return timepixClockCall(*dev, mhz); };
    auto sense = [this](int chip, int dacCode, int ext) {
        return dacSenseCall(*dev, TPX_DAC_COUNT, chip, dacCode, ext);
    };
    auto pulses = [this](u32 n, double spacing, double height) {
        return [this, n, spacing, height] { return dev->sendTestPulses(n, spacing, height); };
    };
    expectRefusedBeforeTheBoard(
        *dev, board, host.devEvents(),
        {
            {"bias 1e300", [this] { return dev->setBias(1e300); }, "Invalid bias voltage"},
            {"bias -1e300", [this] { return dev->setBias(-1e300); }, "Invalid bias voltage"},
            {"clock NaN", clock(nan), "Invalid Timepix clock"},
            {"clock -1", clock(-1), "Invalid Timepix clock"},
            {"clock 0", clock(0), "Invalid Timepix clock"},
            {"clock inf", clock(inf), "Invalid Timepix clock"},
            {"clock past 100 MHz", clock(std::nextafter(100.0, inf)), "Invalid Timepix clock"},
            {"sense chip 99", sense(99, 0, 0), "sense chip 99"},
            {"sense DAC 99", sense(0, 99, 0), "sense DAC 99"},
            {"external DAC 99", sense(0, 0, 99), "external DAC 99"},
            {"spacing NaN", pulses(1, nan, 0.5), "Invalid test pulse period"},
            {"spacing -1", pulses(1, -1, 0.5), "Invalid test pulse period"},
            {"spacing inf", pulses(1, inf, 0.5), "Invalid test pulse period"},
            {"spacing 1 s", pulses(1, 1.0, 0.5), "Invalid test pulse period"},
            {"height NaN", pulses(1, 1e-4, nan), "Invalid test pulse height"},
            {"height inf", pulses(1, 1e-4, inf), "Invalid test pulse height"},
            {"height 2 V", pulses(1, 1e-4, 2.0), "Invalid test pulse height"},
            {"count 65536", pulses(65536, 1e-4, 0.5), "Invalid test pulse count"},
        });
}

} // namespace
