// ctest-labels: threaded
// The serial Timepix device of the newer firmware on its simulated board:
// start-up, configuration byte layouts, analogue settings, frame loop,
// bursts, stop, recovery; and the plug-in making it by dlopen.
#include "newfw/Mpx2Dev.h"
#include "ovarin/newfw/SimKh2Board.h"
#include "ftdi/SimFtdiBoardSet.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "TestTarvo.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <thread>

using HwOvarin::Mpx2Dev;

namespace {

// The last four digits also name the device's log: devLog() reads ovarin_0042.log, so the two must
// change together.
const char* const KH2_NAME = "Brastel Ovarin KH2A: 0042";

// True when some line holds the piece anywhere in it, so time stamps or prefixes in a log line do
// not matter. An empty list gives false.
bool contains(const std::vector<std::string>& lines, const std::string& piece)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

// The matches keep their order in packets(), so [0] and [1] can be compared as earlier and later.
// They are copies and outlive a clearPackets().
std::vector<SimPacket> packetsOf(const SimKh2Board& b, uint8_t perif, uint8_t cmd)
{
    std::vector<SimPacket> out;
    for (const SimPacket& p : b.packets())
        if (p.perif == perif && p.cmd == cmd)
            out.push_back(p);
    return out;
}

// Lays the chips one after another, 65536 pixels each: pixel 0 of chip 1 is at index 65536. The
// frame number counts from 0.
std::vector<uint16_t> expectedCounts(uint16_t value, uint64_t frame, unsigned chips)
{
    std::vector<uint16_t> out(size_t(chips) * 65536);
    for (unsigned c = 0; c < chips; c++)
        for (size_t i = 0; i < 65536; i++)
            out[c * 65536 + i] = SimKh2Board::shutterCount(value, frame, c, i);
    return out;
}

// A test calls make() first, adjusts the board if it needs to, then calls init(), which opens the
// board by its name.
class Kh2 : public ::testing::Test {
protected:
    // The set owns the board and `board` only points into it. Tests that must act in the middle of
    // a frame put the time scale back to 1.0.
    void make(unsigned chips = 1, bool timepix = true)
    {
        board = &boards.add<SimKh2Board>(KH2_NAME);
        board->setChips(chips, timepix);
        board->setTimeScale(0.01);
    }
    // May be called again in one test: the new device is constructed, the old one destroyed, and
    // only then is the board opened. Timeout and callbacks are set before initDevice() so that
    // they already hold during start-up.
    int init()
    {
        dev.reset(new Mpx2Dev(KH2_NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A"));
        dev->setFirmwareTimeout(firmwareTimeout);
        dev->setEventFunc(&EventRecorder::callback, &events);
        dev->setLogMsgFunc(&LogRecorder::callback, &log);
        return dev->initDevice();
    }
    std::vector<std::string> devLog() { return TestTarvo::readLogTexts(host.logPath("ovarin_0042.log")); }
    // Runs after a failed ASSERT too, and dev may be null by then, as in a test that resets it
    // itself.
    void TearDown() override
    {
        if (dev)
            dev->closeDevice();
        dev.reset();
    }

    // Members are destroyed in reverse order, so dev goes before the recorders, the host and the
    // boards it was given pointers to or works on. Keep dev declared after them.
    SimFtdiBoardSet boards;
    SimKh2Board* board = nullptr;
    TestTarvo host{"kh2"};
    EventRecorder events;
    LogRecorder log;
    std::unique_ptr<Mpx2Dev> dev;
    // Read by init() on each call, so a test changes it before calling init().
    double firmwareTimeout = 1.0;
};

// ---- start-up -------------------------------------------------------------------------------

TEST_F(Kh2, StartsUpWithItsChipsOfEitherKind)
{
    struct Case {
        unsigned chips;
        bool timepix;
    } cases[] = {{1, true}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chips);
        // Removes the previous case's board, which had the same name. The device was closed and
        // reset at the end of the last pass, so nothing uses that board any more.
        boards.clear();
        make(c.chips, c.timepix);
        ASSERT_EQ(0, init());
        EXPECT_TRUE(dev->isConnected());
        EXPECT_EQ("Firmware 1.5 KHA (01.06.2016)", dev->firmware());
        EXPECT_EQ(c.chips, dev->chipCount());
        EXPECT_TRUE(contains(devLog(), "ChipCount is: " + std::to_string(c.chips)));
        // An ASSERT, because the lines below index the list.
        ASSERT_EQ(c.chips, dev->chipIDs().size());
        EXPECT_EQ("A09-W0100", dev->chipIDs()[0]);
        if (c.chips > 1) {
            EXPECT_EQ("B09-W0101", dev->chipIDs()[1]);
        }
        EXPECT_EQ(c.timepix, dev->isTimepix());
        rv::_DevMpxInfo info{};
        dev->devMpxInfo(&info);
        EXPECT_EQ(c.chips * 65536, info.pixelCount);
        EXPECT_EQ(c.timepix ? 2u : 1u, info.chipType);
        EXPECT_EQ(0.0, info.biasMin);
        EXPECT_EQ(100.0, info.biasMax);
        // The 50 MHz base clock divided by 5 gives the 10 MHz.
        EXPECT_EQ(5u, board->reg(5, 19)); // DIV2: 10 MHz
        // The register grows with the chain: 917768 for one chip, 1835536 for two.
        EXPECT_EQ(c.chips * 917768u, board->reg(3, 1));
        rv::IParam* p = dev->parameters()->get("HwLibVer");
        ASSERT_NE(nullptr, p);
        EXPECT_EQ("Version 2.3 (Nov 28 2024)", p->getString());
        EXPECT_EQ("Firmware 1.5 KHA (01.06.2016)", dev->parameters()->get("Firmware")->getString());
        EXPECT_NE(nullptr, dev->parameters()->get("5VI"));
        dev->closeDevice();
        // Checked before dev.reset(), so it is closeDevice() that must release the board and not
        // the destructor.
        EXPECT_FALSE(boards.isOpen(*board));
        dev.reset();
    }
}

TEST_F(Kh2, BrokenChainGivesNoChipButTheDeviceStays)
{
    make();
    // With this answer the chip count comes out as 0, yet start-up still returns 0 and only logs
    // the lack of a chip.
    board->setProbeAnswer(12);
    ASSERT_EQ(0, init());
    EXPECT_EQ(0u, dev->chipCount());
    EXPECT_TRUE(contains(devLog(), "ChipCount is: 0"));
    EXPECT_TRUE(log.contains("No chip connected"));
    // With no chip to work on, a matrix operation returns 1.
    EXPECT_EQ(1, dev->eraseMatrix());
}

TEST_F(Kh2, ParallelFirmwareIsReportedAndStartUpGoesOn)
{
    make();
    board->setFirmware("Firmware 1.5 KLA (01.06.2016)");
    ASSERT_EQ(0, init());
    // Exactly one message must have been raised, and last() below relies on there being one.
    ASSERT_EQ(1u, host.guiObject().count());
    EXPECT_EQ("Ovarin Firmware", host.guiObject().last().title);
    EXPECT_EQ(3u, host.guiObject().last().kind);
    EXPECT_TRUE(log.contains("Incompatible firmware (Firmware 1.5 KLA"));
    EXPECT_EQ(1u, dev->chipCount());
}

TEST_F(Kh2, SilentOrBusyBoardFailsAndIsLeftClosed)
{
    make();
    board->setSilent(true);
    firmwareTimeout = 0.02; // every firmware question of the start-up is waited out
    EXPECT_EQ(-1, init());
    EXPECT_TRUE(log.contains("Could not initialize device"));
    EXPECT_FALSE(dev->isConnected());
    // A failed start-up has to give the handle back, otherwise the init() further down could not
    // open the same board.
    EXPECT_FALSE(boards.isOpen(*board));

    // busy: the device is held by another handle
    board->setSilent(false);
    firmwareTimeout = 1.0;
    ASSERT_EQ(0, init());
    // A separate object with its own log, so its failure to open leaves dev, which holds the
    // board, and the fixture's log untouched.
    Mpx2Dev second(KH2_NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A");
    LogRecorder secondLog;
    second.setLogMsgFunc(&LogRecorder::callback, &secondLog);
    EXPECT_NE(0, second.initDevice());
    EXPECT_TRUE(secondLog.contains("Cannot open device Brastel Ovarin KH2A: 0042, error="));
    EXPECT_FALSE(second.isConnected());

    // a second initialisation of an open device closes it first
    EXPECT_EQ(0, init());
    EXPECT_TRUE(dev->isConnected());
}

// ---- configuration ---------------------------------------------------------------------------------

TEST_F(Kh2, DacsAndMatrixReachEveryChip)
{
    make(2);
    ASSERT_EQ(0, init());
    // 14 values for each of the two chips. The pattern starts at 10 for chip 0 and, from index 14,
    // at 8 for chip 1, so swapped chips would show.
    std::vector<u16> dacs(28);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>((10 + i) % 16); // within every DAC's bits (THLCoarse has 4)
    ASSERT_EQ(0, dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0));
    // Byte 0 is skipped in the comparison; then come 32 bytes for chip 0 (1 to 32) and 32 for chip
    // 1 (33 to 64). The codec supplies the expected bytes, so the encoding itself is taken as
    // given here.
    std::vector<u8> stream(2 * 33, 0);
    dacsToStreamMPX2(dacs.data(), stream.data(), 2, true, 0, 0, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 1, stream.begin() + 33), board->chain().dacRecord(0));
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 33, stream.begin() + 65), board->chain().dacRecord(1));

    // counts written come back: the shift register holds them
    std::vector<u16> counts(2 * 65536);
    // Values run from 0 to 10999 and differ between the chips: pixel 0 is 0 on chip 0 and 7616 on
    // chip 1, since 65536 * 31 % 11000 = 7616.
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = static_cast<u16>((i * 31) % 11000);
    ASSERT_EQ(0, dev->writeMatrix(counts.data(), counts.size(), true));
    std::vector<u16> back(counts.size());
    ASSERT_EQ(0, dev->readMatrix(back.data(), back.size(), true));
    EXPECT_EQ(counts, back);
    // Both chips are loaded in one write of the whole chain, not one write each.
    EXPECT_EQ(1u, board->chain().matrixWrites());

    // host arrays shorter than the chips' pixels
    EXPECT_EQ(-1004, dev->readMatrix(back.data(), 65536, true));
    // The length counts elements. 65536 would do for one chip, but two need 131072, so the call is
    // refused with -1004.
    EXPECT_EQ(-1004, dev->writeMatrix(counts.data(), 65536, true));
}

TEST_F(Kh2, ShortMatrixReadIsAFailureNotAFrame)
{
    make(2);
    ASSERT_EQ(0, init());
    // The device counted two chips at start-up and still asks for both, so the answer is half of
    // what it waits for.
    board->setChips(1); // the chain now answers one chip's block only
    std::vector<u16> back(2 * 65536, 7);
    EXPECT_EQ(1, dev->readMatrix(back.data(), back.size(), true));
    EXPECT_TRUE(log.last().find("Reading matrix failed") == 0) << log.last();
}

TEST_F(Kh2, PinWordsFollowTheImage)
{
    make();
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, dev->setPolarity(0, false));
    EXPECT_EQ(0u, board->pins() & SimKh2Board::PIN_POL);
    ASSERT_EQ(0, dev->setPolarity(0, true));
    EXPECT_NE(0u, board->pins() & SimKh2Board::PIN_POL);
    ASSERT_EQ(0, dev->setPower(false));
    EXPECT_EQ(0u, board->pins() & (SimKh2Board::PIN_PWR | SimKh2Board::PIN_RST));
    // Drops the pin words of start-up and of the calls above, so the two counted below come from
    // the reset alone.
    board->clearPackets();
    ASSERT_EQ(0, dev->resetMedipix());
    std::vector<SimPacket> pins = packetsOf(*board, 1, 1);
    ASSERT_EQ(2u, pins.size());
    // The reset is a pulse: the bit of value 2 in byte 3 is low in the first word and high again
    // in the second. The order matters, as the chips must be left out of reset.
    EXPECT_EQ(0, pins[0].d[3] & 2);
    EXPECT_EQ(2, pins[1].d[3] & 2);
}

TEST_F(Kh2, AnalogueSettingsAndTiming)
{
    make();
    ASSERT_EQ(0, init());

    // interface DACs: refused channel, negative voltage, clamped code
    EXPECT_EQ(1, dev->setInterfaceDac(4, 1.0));
    board->clearPackets();
    EXPECT_EQ(0, dev->setInterfaceDac(1, -0.5));
    // A negative voltage returns 0 but sends nothing, so the DAC keeps its former code.
    EXPECT_TRUE(board->packets().empty());
    EXPECT_EQ(0, dev->setInterfaceDac(1, 1.0));
    // 2.5 V is full scale, 4095, so one volt is 1638. The 3.0 V below would be 4914 and is held at
    // 4095.
    EXPECT_EQ(1638, board->interfaceDac(1));
    EXPECT_EQ(0, dev->setInterfaceDac(3, 3.0));
    EXPECT_EQ(4095, board->interfaceDac(3));
    EXPECT_EQ(0, dev->setExtDacValue(0.5));
    // The external DAC is interface channel 2: 0.5 * 1638 = 819.
    EXPECT_EQ(819, board->interfaceDac(2));

    // ADCs: channels 0-15 on the first, 16-31 on the second
    board->setAdcCode(false, 15, 2048);
    board->setAdcCode(true, 0, 1024);
    // 4096 codes span 5 V, so 2048 reads as 2.5. Channel 16 is input 0 of the second converter,
    // where 1024 reads as 1.25.
    EXPECT_DOUBLE_EQ(2.5, dev->adcValue(15));
    EXPECT_DOUBLE_EQ(1.25, dev->adcValue(16));

    // Timepix clock
    struct Clock {
        // Only whole dividers of 50 MHz can be set. 12 MHz asks for 50 / 12 = 4.17, which becomes
        // 4, and the call writes the real 12.5 back through its pointer. A refused value is left
        // as it was and no packet goes out.
        double mhz;
        int rc;
        u32 divider;
        double result;
    } clocks[] = {{10, 0, 5, 10.0}, {12, 0, 4, 12.5}, {0, -1005, 0, 0}, {-3, -1005, 0, -3}, {150, -1005, 0, 150}};
    for (const Clock& c : clocks) {
        SCOPED_TRACE(c.mhz);
        board->clearPackets();
        double mhz = c.mhz;
        EXPECT_EQ(c.rc, dev->setTimepixClock(&mhz));
        EXPECT_DOUBLE_EQ(c.result, mhz);
        std::vector<SimPacket> div = packetsOf(*board, 5, 19);
        if (c.rc == 0) {
            ASSERT_EQ(1u, div.size());
            EXPECT_EQ(c.divider, div[0].word());
        } else {
            EXPECT_TRUE(board->packets().empty());
        }
    }
    // NaN needs its own check: each ordered comparison with it is false, so a test for "too low or
    // too high" alone would let it pass.
    double nan = std::nan("");
    EXPECT_EQ(-1005, dev->setTimepixClock(&nan));

    // timer: 1 s = 50 000 000 ticks
    board->clearPackets();
    ASSERT_EQ(0, dev->setTimer(1.0));
    // Command 3 carries the low 32 bits of the tick count and command 4 the high ones, zero here.
    // at(0) throws if the packet was not sent, where [0] would be undefined.
    EXPECT_EQ(0x02FAF080u, packetsOf(*board, 5, 3).at(0).word());
    EXPECT_EQ(0u, packetsOf(*board, 5, 4).at(0).word());

    // bias through the DAC on chip select 4
    ASSERT_EQ(0, dev->setBias(50));
    // The expected code comes from the device's own bias range, so this checks that the code
    // reaches the DAC, not the conversion.
    EXPECT_EQ(dev->biasParams().getBiasCode(50, true), board->biasCode());

    // modes
    dev->setAcqMode(7);
    // The trigger mode equals the low two bits of the acquisition mode: 7 gives 3, and 4 gives 0.
    EXPECT_EQ(3u, dev->triggerMode());
    dev->setAcqMode(4);
    EXPECT_EQ(0u, dev->triggerMode());

    // test pulses: DAC 0 at 1.5 - height, DAC 1 at 1.5, half period and 2n + 1
    board->clearPackets();
    ASSERT_EQ(0, dev->sendTestPulses(100, 0.001, 0.5));
    // Height 0.5 leaves 1.5 - 0.5 = 1.0 V, code 1638, on DAC 0, while DAC 1 stays at 1.5 V, code
    // 2457.
    EXPECT_EQ(1638, board->interfaceDac(0));
    EXPECT_EQ(2457, board->interfaceDac(1));
    // A period of 0.001 s is 50000 ticks, so half is 25000. For 100 pulses the count sent is 2 *
    // 100 + 1 = 201.
    EXPECT_EQ(25000u, packetsOf(*board, 5, 6).at(0).word());
    EXPECT_EQ(201u, packetsOf(*board, 5, 3).at(0).word());
    EXPECT_EQ(100u, board->pulsesSent());
    EXPECT_FALSE(dev->isBusy());
}

TEST_F(Kh2, AFailedStepInTheMiddleIsReported)
{
    make();
    ASSERT_EQ(0, init());
    // the data packet fails, the commands after it go through
    board->refuseNextPacket(4, 0);
    EXPECT_NE(0, dev->setInterfaceDac(1, 1.0));
    // -1 shows that no code arrived. The error of the first packet must survive the success of the
    // later ones.
    EXPECT_EQ(-1, board->interfaceDac(1));
    EXPECT_TRUE(log.last().find("Failed sending command") == 0) << log.last();
}

TEST_F(Kh2, TestPulseCountFailuresNameTheirStep)
{
    make();
    ASSERT_EQ(0, init());
    struct Case {
        uint8_t cmd;
        const char* text;
    } cases[] = {{3, "Cannot set test pulse cuont ("}, {4, "Cannot set test pulse count ("}};
    for (const Case& c : cases) {
        // The refusal hits one packet only. In the second case command 3 therefore goes through
        // and the failure comes at command 4, which has its own text.
        board->refuseNextPacket(5, c.cmd);
        EXPECT_NE(0, dev->sendTestPulses(10, 0.001, 0.5));
        EXPECT_EQ(0u, log.last().find(c.text)) << log.last();
    }
}

TEST(Kh2Bias, ZeroRangeRefusesBiasSilently)
{
    SimFtdiBoardSet boards;
    SimKh2Board& board = boards.add<SimKh2Board>(KH2_NAME);
    // Has to be in the flash before initDevice(), which takes the bias range from it. With both
    // limits 0 there is no span to turn a voltage into a code.
    board.flash().setContents(0, simTpx3IbmdBlock({SimTpx3IbmdEntry::f32("BiasMin", 0.0f),
                                                   SimTpx3IbmdEntry::f32("BiasMax", 0.0f)}));
    TestTarvo host("kh2bias");
    Mpx2Dev dev(KH2_NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A");
    LogRecorder log;
    dev.setLogMsgFunc(&LogRecorder::callback, &log);
    ASSERT_EQ(0, dev.initDevice());
    // Forgets the start-up messages, so the count of 0 below speaks for setBias() alone.
    log.clear();
    EXPECT_EQ(-1, dev.setBias(10));
    EXPECT_EQ(0u, log.count());
    dev.closeDevice();
}

// ---- acquisition -----------------------------------------------------------------------------------

class Kh2Acq : public Kh2 {
protected:
    // Sets up two chips whose counts expectedCounts(5, frame, 2) can predict, and a host that
    // reads each frame from inside its event.
    void SetUp() override
    {
        make(2);
        board->setTestCounts(5, true);
        ASSERT_EQ(0, init());
        // the host reads each frame in its event-1 handler
        events.setHook([this](u32 id, long) {
            if (id != 1)
                return;
            std::vector<u16> frame(2 * 65536);
            int rc = dev->readMatrix(frame.data(), frame.size(), true);
            if (slowHost)
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
            // Taken only after the read and the sleep, so the lock covers nothing but the push.
            std::lock_guard<std::mutex> l(mutex);
            // A failed read is stored as an empty vector. Entry i therefore still belongs to event
            // i, and comparing it with the expected counts fails.
            frames.push_back(rc == 0 ? frame : std::vector<u16>());
        });
        // Drops what start-up sent, so that the event lists begin with the acquisition.
        events.clear();
    }
    std::vector<std::pair<u32, long>> eventList()
    {
        std::vector<std::pair<u32, long>> out;
        for (const RecordedEvent& e : events.events())
            out.emplace_back(e.id, e.arg);
        return out;
    }
    using Events = std::vector<std::pair<u32, long>>;
    // Set before startAcquisition(); the event handler reads it without the lock.
    bool slowHost = false;
    std::mutex mutex;
    std::vector<std::vector<u16>> frames;
};

TEST_F(Kh2Acq, FrameLoopDeliversTheBoardsCounts)
{
    // At 0.2 s the frames are taken one by one; the tests with 0.05 s take the burst path unless
    // it is disabled.
    ASSERT_EQ(0, dev->startAcquisition(2, 0.2));
    EXPECT_EQ(HwAcqRun::BUSY_CODE, dev->startAcquisition(2, 0.2)); // one at a time
    ASSERT_TRUE(events.waitFor(2, 60000));
    // Each frame gives event 7 with 1, then with 0, then event 1 with its index from 0. Event 2
    // ends the run once.
    EXPECT_EQ((Events{{7, 1}, {7, 0}, {1, 0}, {7, 1}, {7, 0}, {1, 1}, {2, 0}}), eventList());
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(expectedCounts(5, 0, 2), frames[0]);
    EXPECT_EQ(expectedCounts(5, 1, 2), frames[1]);
    // The nominal exposure is reported, although the simulated board runs with a time scale of
    // 0.01.
    EXPECT_NEAR(0.2, dev->lastAcqTime(), 1e-6);
}

TEST_F(Kh2Acq, BurstDeliversEveryFrameInOrderToASlowHost)
{
    // The handler then sleeps 60 ms per frame, longer than the frames last, so later frames have
    // to be kept until their own event is handled.
    slowHost = true;
    ASSERT_EQ(0, dev->startAcquisition(3, 0.05));
    ASSERT_TRUE(events.waitFor(2, 60000));
    Events got;
    // Event 7 is left out: in a burst its place among the others is not part of what is checked.
    for (const auto& e : eventList())
        if (e.first != 7)
            got.push_back(e);
    EXPECT_EQ((Events{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), got);
    ASSERT_EQ(3u, frames.size());
    // The expected counts are worked out for frame i, so a lost, repeated or swapped frame is
    // caught here.
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(expectedCounts(5, i, 2), frames[i]) << "frame " << i;
    EXPECT_FALSE(dev->isBusy());
}

// Another host thread reads the burst's frame while the event's callback is
// about to (a host whose user interface shows the frame as it comes): it
// gets a copy, the callback still gets its frame, and a matrix erase or
// write from that thread is refused, not applied between the frames.
TEST_F(Kh2Acq, AReadFromAnotherThreadLeavesTheFrameToItsEvent)
{
    // Filled only by the helper thread, which is joined before the handler goes on, so these need
    // no lock. They must outlive the run, as the hook holds references to them.
    std::vector<int> otherReads, otherErases, otherWrites;
    // Replaces the hook from SetUp(), so each frame is still stored exactly once.
    events.setHook([this, &otherReads, &otherErases, &otherWrites](u32 id, long) {
        if (id != 1)
            return;
        std::thread other([&] {
            std::vector<u16> copy(2 * 65536);
            otherReads.push_back(dev->readMatrix(copy.data(), copy.size(), true));
            otherErases.push_back(dev->eraseMatrix());
            otherWrites.push_back(dev->writeMatrix(copy.data(), copy.size(), true));
        });
        // Joining first makes sure the other thread's read comes before the callback's own read,
        // which is the order under test.
        other.join();
        std::vector<u16> frame(2 * 65536);
        const int rc = dev->readMatrix(frame.data(), frame.size(), true);
        std::lock_guard<std::mutex> l(mutex);
        frames.push_back(rc == 0 ? frame : std::vector<u16>());
    });
    ASSERT_EQ(0, dev->startAcquisition(3, 0.05));
    ASSERT_TRUE(events.waitFor(2, 60000));
    ASSERT_EQ(3u, frames.size());
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(expectedCounts(5, i, 2), frames[i]) << "frame " << i;
        EXPECT_EQ(0, otherReads[i]) << "frame " << i;
        EXPECT_EQ(HwAcqRun::BUSY_CODE, otherErases[i]) << "frame " << i;
        EXPECT_EQ(HwAcqRun::BUSY_CODE, otherWrites[i]) << "frame " << i;
    }
    EXPECT_EQ(0u, events.count(4)) << dev->lastError();
}

TEST_F(Kh2Acq, BurstDisabledTakesShortFramesOneByOne)
{
    // Must be set before the start. The events are then the same as for long frames, with event 7
    // around each exposure.
    dev->parameters()->get("BurstDisable")->setBOOL(true);
    ASSERT_EQ(0, dev->startAcquisition(2, 0.05));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_EQ((Events{{7, 1}, {7, 0}, {1, 0}, {7, 1}, {7, 0}, {1, 1}, {2, 0}}), eventList());
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(expectedCounts(5, 1, 2), frames[1]);
}

TEST_F(Kh2Acq, StopEndsATriggeredFrame)
{
    board->setTimeScale(1.0);
    dev->setAcqMode(1); // waits for the trigger
    ASSERT_EQ(0, dev->startAcquisition(1, 10.0));
    // Gives the run time to reach its wait for the trigger, which this test never sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, dev->stopAcquisition());
    // A stopped run ends with event 6 in place of event 2.
    ASSERT_TRUE(events.waitFor(6, 60000));
    EXPECT_EQ(0u, events.count(2));
    EXPECT_FALSE(dev->isBusy());
}

// A stop while a burst frame waits for its trigger: the frame's step sends
// ACQ STOP itself and takes the end packet and the read-out it brings, so
// nothing of this run is left on the link for the next run to take.
TEST_F(Kh2Acq, StopEndsATriggeredBurstFrameWithNothingLeftOnTheLink)
{
    board->setTimeScale(1.0);
    dev->setAcqMode(1); // waits for the trigger
    // Three frames of 0.05 s take the burst path, unlike the single long frame in the test above.
    ASSERT_EQ(0, dev->startAcquisition(3, 0.05));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, dev->stopAcquisition());
    ASSERT_TRUE(events.waitFor(6, 60000));
    EXPECT_EQ(0u, events.count(2));
    EXPECT_EQ(0u, events.count(4)) << dev->lastError();
    EXPECT_FALSE(board->running());
    // Bytes left here would be read by the next run as its own answer.
    EXPECT_EQ(0u, board->pendingToHost());
}

TEST_F(Kh2Acq, UnpluggedMidFrameRecoversAndRetakesTheFrame)
{
    board->setTimeScale(1.0);
    ASSERT_EQ(0, dev->startAcquisition(1, 0.3));
    // 50 ms into a 0.3 s exposure, so the board is lost while the frame is being taken. It stays
    // away until after the frame should have ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    boards.setPlugged(*board, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    boards.setPlugged(*board, true);
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_TRUE(log.contains("Device recovered"));
    EXPECT_EQ(1u, events.count(1));
    EXPECT_EQ(0u, events.count(4));
    ASSERT_EQ(1u, frames.size());
    // Only a successful read is required; the counts are not compared for the retaken frame.
    EXPECT_FALSE(frames[0].empty());
}

TEST_F(Kh2Acq, UnrecoverableBurstEndsWithErrorThenFinished)
{
    board->setTimeScale(1.0);
    // No trigger comes, so the burst cannot finish before the board is unplugged.
    dev->setAcqMode(1);
    dev->setReconnectWait(0.01); // the unplugged board is asked again and again: quickly here
    ASSERT_EQ(0, dev->startAcquisition(3, 0.05));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    boards.setPlugged(*board, false);
    // After an error the run still ends with event 2, so a host waiting for the end is released.
    // The error, event 4, has to come first.
    ASSERT_TRUE(events.waitFor(2, 60000));
    Events got;
    for (const auto& e : eventList())
        if (e.first != 7)
            got.push_back(e);
    EXPECT_EQ((Events{{4, -1}, {2, 0}}), got);
    EXPECT_FALSE(dev->acquiring());
}

// ---- the plug-in ------------------------------------------------------------------------------------

TEST(Kh2Plugin, LibraryListsTheInitialisedDevice)
{
    SimFtdiBoardSet boards;
    boards.add<SimKh2Board>("Brastel Ovarin KH2A: 0042").setChips(2, true);
    SimKh2Board& busy = boards.add<SimKh2Board>("Brastel Ovarin KH2A: 0043");
    TestTarvo other("kh2other");
    // Uses its own host, so its log stays apart from the one the library writes for the same
    // board, which is read below.
    Mpx2Dev holder("Brastel Ovarin KH2A: 0043", &other, other.logsDir(), other.appDataPath("ovarin.ini"), "A");
    ASSERT_EQ(0, holder.initDevice()); // held open, as by another program
    ASSERT_TRUE(boards.isOpen(busy));
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
    // plug-in's symbols from serving libraries loaded later.
    void* handle = dlopen(OVARIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    // dlsym gives an untyped pointer, so the compiler cannot check this signature: it has to match
    // the exported function.
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    ASSERT_NE(nullptr, entry);
    rv::IHwLib* lib = entry();
    TestTarvo host("kh2lib");
    // One board that cannot be opened does not fail the library; that board is left out of
    // devices() and its log tells why.
    ASSERT_EQ(0, lib->open(&host));
    std::vector<rv::IHwDev*> devices = lib->devices();
    ASSERT_EQ(1u, devices.size());
    EXPECT_STREQ("Brastel Ovarin KH2A: 0042", devices[0]->deviceName());
    rv::_DevMpxInfo info{};
    static_cast<rv::IHwDevMpx2*>(devices[0])->devMpxInfo(&info);
    EXPECT_EQ(2u, info.chipCount);
    EXPECT_TRUE(TestTarvo::readFile(host.logPath("ovarin_0043.log")).find("Cannot open device") != std::string::npos);
    // Must come before dlclose(), since the code of the library object and its devices is unmapped
    // with the plug-in. The device pointers are not used after this.
    EXPECT_EQ(0, lib->close());
    holder.closeDevice();
    dlclose(handle);
}

} // namespace
