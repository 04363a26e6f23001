// The Timepix2 board device on simulated boards: start-up, settings and
// open failures, closed-device refusals, and the shutter-by-shutter
// acquisition with its events and frames.
// ctest-labels: threaded
#include "../DeadDataPath.h"
#include "HostParams.h"
#include "Tpx2DevRig.h"

#include "rv/IData.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Reduces the recorded events to pairs of id and argument in the order they came, so that one
// comparison checks a whole series, its order and that nothing extra was raised.
std::vector<std::pair<u32, long>> pairs(const EventRecorder& r)
{
    std::vector<std::pair<u32, long>> out;
    for (const RecordedEvent& e : r.events())
        out.emplace_back(e.id, e.arg);
    return out;
}

using P = std::vector<std::pair<u32, long>>;

// Starts a board of each variant, checks what the start-up left in the board, the chip and the
// host parameters, then starts the same device again and closes it. The second start-up runs
// without a close in between, so it must release the first handle itself.
TEST(Tpx2DevInit, BothVariantsStartUp)
{
    for (unsigned variant : {0u, 1u}) {
        Tpx2DevRig rig(variant);
        TestTarvo::writeFile(rig.host.appDataPath("kyz.ini"), "[Settings]\nTpx2Speed=3\n");
        ASSERT_EQ(0, rig.init()) << variant;
        EXPECT_TRUE(rig.dev->isConnected());
        EXPECT_EQ(variant, rig.board.wireIn(1));
        EXPECT_EQ("Firmware v 1.2 (15.03.2024)", hostRead(rig.dev->parameters(), "Firmware"));
        std::vector<std::string> ids = rig.dev->chipIDs();
        ASSERT_EQ(1u, ids.size());
        EXPECT_EQ("E04-W0291", ids[0]);
        // Takes a copy of the chip state, so the checks below work on a snapshot rather than on
        // the live simulator.
        SimTpx2Chip c = rig.board.inspectChip([](const SimTpx2Chip& chip) { return chip; });
        EXPECT_EQ(254, c.dacs[0x88]);
        EXPECT_EQ(254, c.dacs[0x89]);
        EXPECT_EQ(0x101u, rig.board.tpx2Reg(3));
        // Tpx2Clockout=0 in kyz.ini turns this value into 0x000, as SettingsAndUsb2Warning checks.
        EXPECT_EQ(0x301u, rig.board.tpx2Reg(5));
        EXPECT_TRUE(rig.board.chipPowered());
        // bias type A without calibration: 0 V is code 255, sent twice in one word
        EXPECT_EQ(255, rig.board.biasDacCode());
        // The code 255 fills the two upper bytes: 255 << 24 | 255 << 16 = 0xFFFF0000.
        EXPECT_EQ(0xFFFF0000u, rig.board.writesTo(3, 1).back());
        const std::string serial = variant ? "0043" : "0042";
        EXPECT_EQ(std::string(rig.host.logsDir()) + "/kyztpx2_" + serial + ".log", rig.dev->debugLogPath());
        EXPECT_TRUE(TestTarvo::fileExists(rig.dev->debugLogPath()));
        std::vector<std::string> names;
        for (rv::IParam* p : rig.dev->parameters()->params())
            names.push_back(p->name());
        // Sorted because the order in which the manager lists its parameters does not matter here.
        std::sort(names.begin(), names.end());
        EXPECT_EQ((std::vector<std::string>{"DebugLog", "DeviceName", "DeviceSerial", "Firmware", "HwLibVer",
                                            "TriggerMaster", "TriggerOutLevel", "TriggerStg", "TriggerWaitForReady",
                                            "USB3Serial"}),
                  names);
        EXPECT_EQ("2", hostRead(rig.dev->parameters(), "TriggerStg"));
        EXPECT_EQ(serial, hostRead(rig.dev->parameters(), "DeviceSerial"));
        rv::_DevInfo info{};
        rig.dev->devInfo(&info);
        EXPECT_EQ(variant ? 43u : 42u, info.serialNumber);
        EXPECT_EQ(0u, rig.host.guiObject().count());
        // a second start-up lets the first board handle go
        ASSERT_EQ(0, rig.dev->initDevice());
        EXPECT_EQ(1, rig.board.openCount());
        EXPECT_EQ(2, rig.host.paramMgrsAlive());
        EXPECT_EQ(0, rig.dev->closeDevice());
        EXPECT_FALSE(rig.board.chipPowered());
        // out of the host's reach, destroyed at the next open or with the device
        EXPECT_EQ(nullptr, rig.dev->parameters());
        EXPECT_EQ(2, rig.host.paramMgrsAlive());
    }
}

// The board requires image.rbf, so a successful start shows that the path from kyz.ini replaced
// the default image, which the rig has written too. A board on a high-speed USB link raises one
// message to the user, and ShowMessage=0 in the settings keeps it back.
TEST(Tpx2DevInit, SettingsAndUsb2Warning)
{
    Tpx2DevRig rig(0);
    rig.board.setUsbSpeed(OK_USBSPEED_HIGH);
    const std::string other = rig.host.appPath("image.rbf");
    TestTarvo::writeFile(other, "bitstream");
    rig.board.setRequiredImage("image.rbf");
    TestTarvo::writeFile(rig.host.appDataPath("kyz.ini"),
                         "[Settings]\nFirmwareFileTpx2=" + other + "\nTpx2Clockout=0\n");
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(other, rig.dev->firmwarePath());
    EXPECT_EQ(0x000u, rig.board.tpx2Reg(5));
    ASSERT_EQ(1u, rig.host.guiObject().count());
    EXPECT_EQ("Device", rig.host.guiObject().last().title);
    EXPECT_EQ(3u, rig.host.guiObject().last().kind);

    Tpx2DevRig quiet(1);
    quiet.board.setUsbSpeed(OK_USBSPEED_HIGH);
    TestTarvo::writeFile(quiet.host.appDataPath("kyz.ini"), "[Settings]\nShowMessage=0\n");
    ASSERT_EQ(0, quiet.init());
    EXPECT_EQ(0u, quiet.host.guiObject().count());
}

// Breaks the opening at three points: the open itself, the loading of the image, and the
// FrontPanel support the image has to bring. Each has its own code, and after each the device must
// be unconnected, leave no parameter manager alive and answer a chip operation with 1.
TEST(Tpx2DevInit, OpenFailuresLeaveNothingBehind)
{
    struct Case {
        const char* name;
        int code;
        std::function<void(Tpx2DevRig&)> arrange;
    };
    const Case cases[] = {
        {"refused", -102, [](Tpx2DevRig& r) { r.board.refuseOpen(true); }},
        {"wrong image", -103, [](Tpx2DevRig& r) { r.board.setRequiredImage("another.rbf"); }},
        {"no FrontPanel", -104, [](Tpx2DevRig& r) { r.board.setImageEnablesFrontPanel(false); }},
    };
    for (const Case& c : cases) {
        Tpx2DevRig rig(0);
        c.arrange(rig);
        EXPECT_EQ(c.code, rig.init()) << c.name;
        EXPECT_FALSE(rig.dev->isConnected()) << c.name;
        EXPECT_EQ(0, rig.host.paramMgrsAlive()) << c.name;
        EXPECT_EQ(1, rig.dev->resetMedipix()) << c.name;
    }
}

// The serial is taken from the device ID and becomes part of the log's file name. An ID without an
// sn part gives 001; one with slashes and dots must still give a single file directly in the log
// directory.
TEST(Tpx2DevInit, SerialFromTheDeviceIdIsSafeInTheLogName)
{
    {
        Tpx2DevRig plain(0, "QuorDAQ KQ2 WA");
        ASSERT_EQ(0, plain.init());
        EXPECT_EQ(std::string(plain.host.logsDir()) + "/kyztpx2_001.log", plain.dev->debugLogPath());
    }

    Tpx2DevRig odd(0, "QuorDAQ KQ2 WA sn: ../../x/y");
    ASSERT_EQ(0, odd.init());
    const std::string path = odd.dev->debugLogPath();
    EXPECT_EQ(0u, path.find(std::string(odd.host.logsDir()) + "/kyztpx2_"));
    // The search starts one past the slash that follows the directory, so a slash found here would
    // be inside the file name.
    EXPECT_EQ(std::string::npos, path.find("/", std::string(odd.host.logsDir()).size() + 1)) << path;
    EXPECT_TRUE(TestTarvo::fileExists(path));
}

// An interface-board parameter block of one float, "BiasMin".
std::vector<uint8_t> biasMinBlock(float biasMin)
{
    // Appends a number with its highest byte first: 4 becomes 00 00 00 04.
    auto put32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
    };
    // The name field has 25 bytes: the 7 letters of BiasMin and 18 zeros.
    std::vector<uint8_t> table(25, 0);
    std::memcpy(table.data(), "BiasMin", 7);
    table.push_back(8); // float
    put32(table, 4);
    uint8_t raw[4];
    // The value goes in with the host's own byte order, unlike the numbers from put32, which start
    // with the highest byte.
    std::memcpy(raw, &biasMin, 4);
    table.insert(table.end(), raw, raw + 4);
    std::vector<uint8_t> block = {'I', 'B', 'M', 'D'};
    put32(block, 1);
    // The table is 25 + 1 + 4 + 4 = 34 bytes, and this size is written twice. With the 16 bytes in
    // front of the table the block has 50.
    put32(block, static_cast<uint32_t>(table.size()));
    put32(block, static_cast<uint32_t>(table.size()));
    block.insert(block.end(), table.begin(), table.end());
    return block;
}

// The block must be in the flash before init(), since the parameters are read during start-up; its
// BiasMin of 10 then shows up as the lower end of the bias range given to the host.
TEST(Tpx2DevInit, FlashParametersSetTheBiasRange)
{
    Tpx2DevRig rig(0);
    rig.board.setIbFlashBlock(biasMinBlock(10.0f));
    ASSERT_EQ(0, rig.init());
    ASSERT_TRUE(rig.dev->inDeviceConfigParameters()->hasParam("BiasMin"));
    rv::_DevMpxInfo info{};
    rig.dev->devMpxInfo(&info);
    EXPECT_DOUBLE_EQ(10.0, info.biasMin);
    // the chip path works after the flash transfers
    EXPECT_EQ("E04-W0291", rig.dev->chipIDs().at(0));
}

TEST(Tpx2DevInit, BoardWithoutChipStartsAndReadsNothing)
{
    Tpx2DevRig rig(0);
    rig.board.setChipPresent(false);
    ASSERT_EQ(0, rig.init());
    EXPECT_TRUE(rig.board.inspectChip([](const SimTpx2Chip& c) { return c.commands.empty(); }));
    // Filled with 7 first, so the zeros found below in the first and last word prove that the read
    // wrote the buffer.
    std::vector<u32> m(65536, 7);
    ASSERT_EQ(0, rig.dev->readMatrix(m.data(), m.size(), false));
    EXPECT_EQ(0u, m[0]);
    EXPECT_EQ(0u, m[65535]);
}

// The word is read by its hex digits: 8 and 2 give version 8.2, then 15, 03 and 24 give the date
// 15.03.2024. A leading digit of 8 or more sets the top bit, and a signed shift would then drag
// copies of that bit into the version.
TEST(Tpx2DevInit, FirmwareWordWithTopBitSet)
{
    Tpx2DevRig rig(0);
    rig.board.setFirmwareWord(0x82150324);
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ("Firmware v 8.2 (15.03.2024)", hostRead(rig.dev->parameters(), "Firmware"));
}

TEST(Tpx2DevClosed, ChipOperationsAnswerNotConnected)
{
    Tpx2DevRig rig(0);
    HwKyz::Tpx2Dev& d = rig.make();
    // Much shorter than a matrix of 65536 pixels: a closed device has to answer 1 without using
    // the buffers.
    std::vector<u8> cfg(16);
    std::vector<u32> m(16);
    double mhz = 40;
    u8 sel[32] = {};
    const int results[] = {d.setDac(0, 1, 1), d.senseDac(0, 1), d.setPixelCfg(cfg.data(), cfg.size()),
                           d.readPixelCfg(cfg.data(), cfg.size()), d.readMatrix(m.data(), m.size(), true),
                           d.writeMatrix(m.data(), m.size()), d.sendTestPulses(1, 1e-6, true), d.setTotClock(&mhz),
                           d.setToaDivider(1), d.setConfig(rv::_Tpx2Config{}), d.setDigProbeSel(1, 2),
                           d.setColHitThl(3), d.setPreampOutSel(sel), d.burnChipID("E04-W0291"),
                           d.startAcquisition(1, 0.1), d.eraseMatrix(), d.setBias(10), d.resetMedipix(),
                           d.setPolarity(0, true)};
    // The index names the failed call by its place in the list above, counted from 0: 9 is
    // setConfig.
    for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); i++)
        EXPECT_EQ(1, results[i]) << i;
    EXPECT_EQ(nullptr, d.lastData());
    u16 code = 0;
    EXPECT_EQ(1, d.getADC(3, &code));
}

// ---- Acquisition ----------------------------------------------------------------------------

class Tpx2Acq : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, rig.init()); }
    EventRecorder& events() { return rig.host.devEvents(); }
    bool waitEnd() { return events().waitFor(2, 60000) || events().count(6) > 0; }
    // The run may still be winding up when the wait for its end event returns. This polls until
    // the device is idle, for at least 20 s (20000 sleeps of 1 ms), and returns false if it is
    // still acquiring then.
    bool waitIdle()
    {
        for (int i = 0; i < 20000 && rig.dev->isAcquiring(); i++)
            sleepThreadMs(1);
        return !rig.dev->isAcquiring();
    }
    static void sleepThreadMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    Tpx2DevRig rig;
};

// In a full series a frame gives 7 with 1 and 7 with 0 around its shutter, then 1 with the frame
// index; a 2 closes the series. With zero frames asked for, the start succeeds and the 2 comes
// alone.
TEST_F(Tpx2Acq, FramesRaiseBusyFrameAndFinishEvents)
{
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.1));
    ASSERT_TRUE(events().waitFor(2, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ((P{{7, 1}, {7, 0}, {1, 0}, {7, 1}, {7, 0}, {1, 1}, {7, 1}, {7, 0}, {1, 2}, {2, 0}}), pairs(events()));
    EXPECT_EQ(3u, rig.board.shutterCount());
    // 0.1 s of 1.0081e8 Hz ticks
    EXPECT_EQ(static_cast<u64>(1.0081e8 * 0.1), rig.board.lastShutterTicks());
    events().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(0, 0.1));
    ASSERT_TRUE(events().waitFor(2, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ((P{{2, 0}}), pairs(events()));
}

// The hook runs on the acquisition thread, between the frame event and the next shutter, so the
// stop does not depend on timing. A stopped series ends with 6 in place of 2.
TEST_F(Tpx2Acq, StopFromTheFrameCallbackEndsBeforeTheNextShutter)
{
    rig.board.setTimeScale(1.0);
    events().setHook([this](u32 id, long arg) {
        if (id == 1 && arg == 0)
            rig.dev->stopAcquisition();
    });
    // the stop comes from the frame-0 callback: frame 1 never starts
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(events().waitFor(6, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(0u, events().count(2));
    EXPECT_EQ(1u, events().count(1));
}

// A board that stops taking writes as a frame ends, stopped from that
// frame's callback (between two frames, no shutter to abort): the stop's
// command is not taken either, and the stopped series ends with that
// failure, event 4 and then 6.
TEST_F(Tpx2Acq, StopOfABoardThatTakesNoWritesFails)
{
    std::string failure; // read in the event-4 callback
    events().setHook([&](u32 id, long arg) {
        if (id == 1 && arg == 0) {
            rig.board.setWriteStall(true);
            rig.dev->stopAcquisition();
        }
        if (id == 4)
            failure = rig.dev->lastError();
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    // Kept in a variable instead of asserted at once: the hook refers to the local string and the
    // stall blocks writes, so both have to be removed even when the wait times out.
    const bool ended = events().waitFor(6, 60000);
    events().setHook(nullptr);
    rig.board.setWriteStall(false);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(waitIdle());
    // The failed stop belongs to no frame, so its event 4 carries -1, where a failed frame carries
    // its index.
    EXPECT_EQ((P{{7, 1}, {7, 0}, {1, 0}, {4, -1}, {6, 0}}), pairs(events()));
    EXPECT_EQ("The board takes no commands (a write was not taken until the stop)", failure);
}

// Real time and 100 s frames keep the first shutter open until the stop. The stop aborts it, the
// shortened frame is still raised as event 1, and 6 follows.
TEST_F(Tpx2Acq, StopWhileAShutterRuns)
{
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 100.0));
    for (int i = 0; i < 20000 && rig.board.shutterCount() < 1; i++)
        sleepThreadMs(1);
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(events().waitFor(6, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(1u, rig.board.abortCount());
    // The whole list is compared, so a second write to this register would fail the test as well
    // as a wrong value.
    EXPECT_EQ((std::vector<u32>{0}), rig.board.writesTo(4, 9));
    EXPECT_EQ((P{{7, 1}, {7, 0}, {1, 0}, {6, 0}}), pairs(events()));
}

TEST_F(Tpx2Acq, StopInFrameOneOfThree)
{
    rig.board.setTimeScale(1.0);
    // 0.3 s of real time gives the polling thread, which sleeps 1 ms between looks, ample room to
    // hit the second shutter. A shutter count of 2 means that frame 1 is being exposed.
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.3));
    // stop once the shutter of frame 1 runs
    std::thread stopper([this] {
        for (int i = 0; i < 20000 && rig.board.shutterCount() < 2; i++)
            sleepThreadMs(1);
        rig.dev->stopAcquisition();
    });
    stopper.join();
    ASSERT_TRUE(events().waitFor(6, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(1u, rig.board.abortCount());
    EXPECT_EQ((P{{7, 1}, {7, 0}, {1, 0}, {7, 1}, {7, 0}, {1, 1}, {6, 0}}), pairs(events()));
}

// Event 9 says that the run waits for its trigger. A stop there still leaves one counted shutter
// and yields frame 0, after which 6 comes and frame 1 is not started.
TEST_F(Tpx2Acq, StopInASoftwareTriggerWait)
{
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER));
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.1));
    ASSERT_TRUE(events().waitFor(9, 60000));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(events().waitFor(6, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ((P{{7, 1}, {9, 0}, {7, 0}, {1, 0}, {6, 0}}), pairs(events()));
    EXPECT_EQ(1u, rig.board.shutterCount());
}

// The trigger parameters and the mode are set before the start, which carries them to the board.
// The start register then holds the trigger word with bit 16 added: 0x3B00 + 0x10000 = 0x13B00.
// The shutter already counts as started while it waits for its trigger, so the test can poll the
// count before firing.
TEST_F(Tpx2Acq, TriggerByteReachesTheStartRegister)
{
    rv::IParamMgr* pm = rig.dev->parameters();
    pm->get("TriggerStg")->setByte(2);
    pm->get("TriggerWaitForReady")->setBOOL(true);
    pm->get("TriggerMaster")->setBOOL(true);
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_TRIGGER_START | rv::ACQMODE_TRIGGER_STOP));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.1));
    for (int i = 0; i < 20000 && rig.board.shutterCount() < 1; i++)
        sleepThreadMs(1);
    EXPECT_EQ(0x3B00u, rig.dev->triggerWord());
    EXPECT_EQ(0x13B00u, rig.board.tpx2Reg(8));
    EXPECT_TRUE(rig.board.shutterRunning()); // waits for its trigger
    rig.board.fireTrigger();
    ASSERT_TRUE(events().waitFor(2, 60000));
    ASSERT_TRUE(waitIdle());
}

TEST_F(Tpx2Acq, FramesReadInTheFrameCallback)
{
    rig.setOpm(1);
    rig.board.setShutterCounts({5, 7, 3, 2});
    std::vector<u32> first(65536), second(65536);
    std::atomic<int> failures{0};
    // The callback runs on another thread than the test, so misses are counted in an atomic and
    // checked after the series. The frame is the caller's to destroy, and its pixels are copied
    // out before that.
    events().setHook([&](u32 id, long arg) {
        if (id != 1)
            return;
        rv::IData* frame = rig.dev->lastData();
        if (!frame) {
            failures++;
            return;
        }
        rv::RefDataBuff<u32> view;
        static_cast<rv::IMpxFrame*>(frame)->pixelBuffer(&view, 0.0);
        std::copy(view.data(), view.data() + 65536, (arg == 0 ? first : second).begin());
        frame->destroy();
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(events().waitFor(2, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(0, failures.load());
    // With opm 1 the counts 5, 7, 3 and 2 go to bits 0, 14, 24 and 10: 3 << 24 | 7 << 14 | 2 << 10
    // | 5 = 0x301C805.
    EXPECT_EQ(0x301C805u, first[0]);
    EXPECT_EQ(0x301C805u, first[65535]);
    // counters are not cleared between frames
    EXPECT_EQ(6u << 24 | 14u << 14 | 4u << 10 | 10u, second[12345]);
}

// The run reads each frame before its event 1, on both boards: a data path
// that dies before the series or after its first frame ends the series with
// 4 (the frame, the cause in the last error) and 2, with no event 1 for a
// frame that was not read.
TEST(Tpx2AcqDataPath, DeadDataPathFailsTheSeriesInsteadOfRaisingTheFrame)
{
    for (unsigned variant : {0u, 1u}) {
        Tpx2DevRig rig(variant);
        ASSERT_EQ(0, rig.init()) << variant;
        // The cases of one variant share a device, so each has to leave it usable: the events are
        // cleared before the start, the faults after the end, and the hook, which refers to this
        // case's counter, is taken off last.
        for (const DeadDataPath& c : DeadDataPath::cases()) {
            std::atomic<int> frames{0};
            rig.host.devEvents().setHook([&rig, &frames, c](u32 id, long arg) {
                if (id != 1)
                    return;
                if (rv::IData* frame = rig.dev->lastData()) {
                    frames++;
                    frame->destroy();
                }
                c.afterFrame(rig.board, arg);
            });
            rig.host.devEvents().clear();
            c.beforeStart(rig.board);
            ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01)) << variant << " " << c.what;
            ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000)) << variant << " " << c.what;
            rig.board.clearFaults();
            P expected;
            // A path that dies after the first frame has framesRead 1 and expects 1 with 0, then 4
            // with 1, then 2. One that is dead from the start expects 4 with 0, then 2.
            for (long i = 0; i < c.framesRead; i++)
                expected.emplace_back(1, i);
            expected.insert(expected.end(), {{4, c.framesRead}, {2, 0}});
            P got;
            // Busy events are left out, as the comparison is about frames and failures.
            for (const auto& e : pairs(rig.host.devEvents()))
                if (e.first != 7)
                    got.push_back(e);
            EXPECT_EQ(expected, got) << variant << " " << c.what;
            EXPECT_EQ(c.framesRead, frames.load()) << variant << " " << c.what; // each frame event had its frame
            const std::string text = rig.dev->lastError();
            EXPECT_NE(std::string::npos, text.find("Cannot read frame " + std::to_string(c.framesRead)))
                << variant << " " << c.what << ": " << text;
            rig.host.devEvents().setHook(nullptr);
        }
    }
}

// The start itself returns 0, since the register write fails later, in the run. The busy state is
// still taken back by 7 with 0, the failure carries frame 0, and the two other frames are not
// tried.
TEST_F(Tpx2Acq, ShutterStartFailureEndsTheAcquisition)
{
    rig.board.failTpx2Register(8);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.1));
    ASSERT_TRUE(events().waitFor(2, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ((P{{7, 1}, {7, 0}, {4, 0}, {2, 0}}), pairs(events()));
    // the failure names itself, to the host and in the log
    const std::string text = rig.dev->lastError();
    EXPECT_NE(std::string::npos, text.find("Cannot open the shutter for frame 0")) << text;
    EXPECT_TRUE(rig.host.devLog().contains("Cannot open the shutter for frame 0"));
}

// Register reads begin to fail while the first shutter is open. Nobody asked for a stop, so the
// series ends with 2 after its failure, not with 6, and the lost frame gets no event 1.
TEST_F(Tpx2Acq, LostBoardEndsTheAcquisition)
{
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 100.0));
    for (int i = 0; i < 20000 && rig.board.shutterCount() < 1; i++)
        sleepThreadMs(1);
    rig.board.failCall(SimFpBoard::Call::ReadRegister, ok_Failed, 0);
    ASSERT_TRUE(events().waitFor(2, 60000));
    ASSERT_TRUE(waitIdle());
    rig.board.clearFaults();
    EXPECT_EQ((P{{7, 1}, {7, 0}, {4, 0}, {2, 0}}), pairs(events()));
}

// At 1.0081e8 ticks per second, 10907 s is 1,099,534,670,000 ticks, above 2^40 =
// 1,099,511,627,776; 10906 s would still fit. A start during a running series is refused as busy
// and must leave that series alone, so the shutter count stays 1.
TEST_F(Tpx2Acq, RefusedStarts)
{
    // beyond 40 bits of ticks the shutter would be shorter than asked
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->startAcquisition(1, 10907.0));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->startAcquisition(1, -1.0));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->startAcquisition(1, std::nan("")));
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 100.0));
    for (int i = 0; i < 20000 && rig.board.shutterCount() < 1; i++)
        sleepThreadMs(1);
    EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.dev->startAcquisition(1, 0.1));
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("an acquisition is running"));
    rig.dev->stopAcquisition();
    ASSERT_TRUE(events().waitFor(6, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(1u, rig.board.shutterCount());
}

// The counters are emptied as the run's first step: a stop right after the
// start still reaches the series.
TEST_F(Tpx2Acq, AStopRightAfterTheStartEndsTheSeries)
{
    rig.board.setTimeScale(1.0);
    // Three hours of real exposure, so the series cannot end on its own within the wait and hide a
    // lost stop. The stop follows without waiting for a shutter, as the moment before the first
    // one is what is tested.
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 3600.0));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(events().waitFor(6, 60000)) << "the stop was lost: the series exposes for hours";
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(0u, events().count(2));
    EXPECT_EQ(0u, events().count(4)) << rig.dev->lastError();
}

TEST_F(Tpx2Acq, ChipOperationsFromTheHostDoNotInterleaveWithFrameReads)
{
    rig.board.setShutterCounts({1, 1, 1, 1});
    std::atomic<int> bad{0};
    std::atomic<int> read{0};
    events().setHook([&](u32 id, long arg) {
        if (id != 1)
            return;
        std::vector<u32> m(65536);
        if (rig.dev->readMatrix(m.data(), m.size(), true) != 0)
            bad++;
        // A shutter adds 1 to the four counters and they are not cleared in between, so frame arg
        // shows arg + 1 in each: 0x2200802 for frame 1. The field at bit 20 has 4 bits before the
        // next one begins, so this formula holds for at most 15 frames.
        const u32 n = static_cast<u32>(arg + 1);
        if (m[0] != (n << 24 | n << 20 | n << 10 | n) || m[65535] != m[0])
            bad++;
        read++;
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(10, 0.001));
    std::vector<u8> cfg(65536);
    // The wait with a limit of 1 is both the end test and a short pause. Until event 2 arrives,
    // the test thread keeps setting a DAC and reading the pixel configuration, so that its chip
    // traffic competes with the reads made in the callback.
    for (u16 v = 0; !events().waitFor(2, 1); v++) {
        ASSERT_EQ(0, rig.dev->setDac(0, 0, static_cast<u16>(v & 0xFF)));
        ASSERT_EQ(0, rig.dev->readPixelCfg(cfg.data(), cfg.size()));
    }
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(10, read.load());
    EXPECT_EQ(0, bad.load());
}

TEST_F(Tpx2Acq, CloseDuringAcquisitionWaitsForTheThread)
{
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 100.0));
    for (int i = 0; i < 20000 && rig.board.shutterCount() < 1; i++)
        sleepThreadMs(1);
    // Called from the test thread, the close aborts the open shutter and returns after the run has
    // ended, so isAcquiring() is checked at once, without waitIdle().
    EXPECT_EQ(0, rig.dev->closeDevice());
    EXPECT_FALSE(rig.dev->isAcquiring());
    EXPECT_EQ(1u, rig.board.abortCount());
}

TEST_F(Tpx2Acq, CloseFromTheFrameCallbackEndsTheRunAndTheDeviceOpensAgain)
{
    // the event-1 callback runs on the acquisition thread: the close there
    // cannot wait for that thread, and the thread must touch nothing of the
    // closed board afterwards
    std::atomic<bool> closeOnFrame{true};
    // Starting at -1 tells a close that was never called from one that returned 0.
    std::atomic<int> closed{-1};
    events().setHook([this, &closeOnFrame, &closed](u32 id, long arg) {
        // The exchange lets the close happen once. The hook stays installed, and the second series
        // also raises event 1 for frame 0, which must not close the device again.
        if (id == 1 && arg == 0 && closeOnFrame.exchange(false))
            closed = rig.dev->closeDevice();
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(events().waitFor(6, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(0, closed.load());
    EXPECT_FALSE(rig.dev->isConnected());
    EXPECT_EQ(1u, events().count(1));
    EXPECT_EQ(0u, events().count(2));
    EXPECT_EQ(1u, rig.board.shutterCount());

    // opened again by the host, the device runs the next series on a new thread
    events().clear();
    ASSERT_EQ(0, rig.dev->initDevice());
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(events().waitFor(2, 60000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(2u, events().count(1));
}

} // namespace
