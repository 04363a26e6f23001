// The Timepix chain board device: start-up (chip count and IDs, clock, bias
// range, open failures, log name), chip configuration reaching the chips in
// the chain's byte layouts, readings and refusals.
#include "HostParams.h"
#include "Mpx2DevRig.h"
#include "codecs/Mpx2DacStream.h"

#include <cmath>
#include <limits>
#include <vector>

using HwKyz::Mpx2Dev;

namespace {

// Runs the device against a simulated board and compares what the board received with what the
// stream encoders, the bias calibration or fixed numbers predict. A test first shapes the board or
// the settings file, then calls init(), which creates the device and starts it; changes meant for
// start-up must come before that call. The Mpx2DevConfig tests share a fixture that starts a
// three-chip chain in SetUp(). Matrix data come from a repeatable generator with values from 0 to
// 11810, where different seeds give different sequences.
std::vector<u16> pattern(size_t n, unsigned seed)
{
    std::vector<u16> v(n);
    // The modulo scatters neighbouring pixels, so a shifted or swapped matrix does not compare
    // equal: with seed 3 the first values are 3, 8002 and 4190.
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<u16>((i * 2654435761u + seed) % 11811);
    return v;
}

TEST(Mpx2DevInit, CountsAndIdentifiesTheChainAndSetsTheClock)
{
    for (unsigned chips : {1u, 3u}) {
        Mpx2DevRig rig(chips);
        rig.board.setChipId(0, {2, 5, 1234, true});
        ASSERT_EQ(0, rig.init()) << chips;
        EXPECT_EQ(chips, rig.dev->chipCount());
        EXPECT_FALSE(rig.dev->noChip());
        ASSERT_EQ(chips, rig.dev->chipIDs().size());
        EXPECT_EQ("B07-W1234", rig.dev->chipIDs()[0]);
        // Only chip 0 was given an ID above; the third chip answers with the simulator's own,
        // which shows that each ID is read from its place in the chain.
        if (chips == 3) {
            EXPECT_EQ("C09-W0102", rig.dev->chipIDs()[2]);
        }
        EXPECT_TRUE(rig.dev->isTimepix());
        EXPECT_EQ(14u, rig.board.tpxClockReg());
        rv::_DevMpxInfo info{};
        rig.dev->devMpxInfo(&info);
        EXPECT_EQ(chips, info.chipCount);
        // Each chip has 65536 pixels, so three chips make 3 << 16 = 196608.
        EXPECT_EQ(chips << 16, info.pixelCount);
        EXPECT_EQ(0.0, info.biasMin);
        EXPECT_EQ(100.0, info.biasMax);
        EXPECT_EQ(0x17u, info.acqModes);
        std::string log = TestTarvo::readFile(rig.host.logPath("kyztpx_0001.log"));
        EXPECT_NE(std::string::npos, log.find("Param[BiasMax] = ")) << log.substr(0, 2000);
        EXPECT_NE(std::string::npos, log.find("ChipCount is: " + std::to_string(chips)));
        EXPECT_EQ(rig.host.appPath("kyztpx.rbf"), rig.board.configuredImage());
        rv::_DevInfo di{};
        rig.dev->devInfo(&di);
        // The serial text 0001 after the colon of the device ID becomes the number 1 here, while
        // the log name above keeps its zeros.
        EXPECT_EQ(1u, di.serialNumber);
        rv::String fw;
        rig.param("Firmware")->getIString(&fw);
        EXPECT_STREQ("Firmware v 1.2 (15.06.2024)", fw.get());
    }
}

TEST(Mpx2DevInit, MedipixChipsSwitchTheCoding)
{
    Mpx2DevRig rig(2);
    // Replaces the Timepix chain set up by the rig's constructor; it has to happen before init(),
    // which finds out the chip type.
    rig.board.setChips(2, false);
    ASSERT_EQ(0, rig.init());
    EXPECT_FALSE(rig.dev->isTimepix());
    // Medipix2 chips take 15 DACs each: 28 values are too few
    std::vector<u16> dacs(30, 100);
    // With 15 DACs per chip, 7 and 9 belong to chip 0, and 22 = 15 + 7 and 24 = 15 + 9 are the
    // same two DACs of chip 1.
    for (size_t coarse : {7, 9, 22, 24})
        dacs[coarse] = 10; // the 4-bit coarse thresholds
    // 28 would be enough for two Timepix chips at 14 DACs each, so this refusal shows that the
    // required count follows the chip type.
    EXPECT_EQ(-1, rig.dev->setMpx2Dacs(dacs.data(), 28, 0, 0, 0, 0, 0));
    ASSERT_EQ(0, rig.dev->setMpx2Dacs(dacs.data(), 30, 0, 0, 0, 0, 0));
    std::vector<u8> stream(mpx2DacStreamSize(2));
    dacsToStreamMXR(dacs.data(), stream.data(), 2, 0, 0, 0, 0);
    // The stream has one leading byte and then 32 bytes per chip, so the record of chip 1 starts
    // at 1 + 32 = 33.
    EXPECT_EQ(std::vector<u8>(stream.begin() + 33, stream.end()), rig.board.dacRecord(1));
}

TEST(Mpx2DevInit, BrokenChainLeavesTheDeviceWithoutChip)
{
    Mpx2DevRig rig(1);
    rig.board.setBrokenChain(true);
    // A chain that does not answer is no start-up error: init() returns 0 and the device stays
    // usable as one without chips, whose chip operations return 1.
    ASSERT_EQ(0, rig.init());
    EXPECT_TRUE(rig.dev->noChip());
    EXPECT_EQ(0u, rig.dev->chipCount());
    EXPECT_TRUE(rig.host.devLog().contains("No chip connected"));
    EXPECT_EQ(1, rig.dev->startAcquisition(1, 0.01));
    std::vector<u16> m(65536);
    EXPECT_EQ(1, rig.dev->readMatrix(m.data(), m.size(), false));
}

TEST(Mpx2DevInit, OpenFailuresReturnTheTransportCode)
{
    struct Case {
        const char* what;
        int code;
    };
    // Each case stops the opening at a different step: the board refuses, the image file does not
    // exist, or the loaded image offers no FrontPanel.
    const Case cases[] = {{"refuse", -102}, {"image", -103}, {"frontpanel", -104}};
    for (const Case& c : cases) {
        Mpx2DevRig rig(1, "Quorlen KL4: 0001", std::string(c.what) != "image");
        if (std::string(c.what) == "refuse")
            rig.board.refuseOpen(true);
        if (std::string(c.what) == "frontpanel")
            rig.board.setImageEnablesFrontPanel(false);
        EXPECT_EQ(c.code, rig.init()) << c.what;
        EXPECT_FALSE(rig.dev->isConnected());
        EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Cannot open device TPXSIM0001, error="))
            << c.what;
    }
}

TEST(Mpx2DevInit, LogNameComesFromASafeSerial)
{
    struct Case {
        const char* id;
        const char* log;
    };
    // An ID without a colon still gives a fixed log name. A null log means that the name is left
    // open and only its directory is checked.
    const Case cases[] = {{"Quorlen KL4", "kyztpx_001.log"}, {"Quorlen KL4: ../../x", nullptr}};
    for (const Case& c : cases) {
        Mpx2DevRig rig(1, c.id);
        ASSERT_EQ(0, rig.init()) << c.id;
        std::string path = rig.dev->debugLogPath();
        if (c.log) {
            EXPECT_EQ(rig.host.logPath(c.log), path);
        }
        // Cutting at the last slash leaves the directory, which must be the log directory itself,
        // so no part of the serial may act as a path.
        EXPECT_EQ(rig.host.logsDir(), path.substr(0, path.rfind('/'))) << path;
    }
}

TEST(Mpx2DevInit, SettingsNameTheImage)
{
    // The default image is not written here, so init() can succeed only with the file named in the
    // settings.
    Mpx2DevRig rig(1, "Quorlen KL4: 0001", false);
    std::string image = rig.host.appPath("other.rbf");
    TestTarvo::writeFile(image, "bits");
    TestTarvo::writeFile(rig.host.appDataPath("kyz.ini"), "[Settings]\nFirmwareFileTpx=" + image + "\n");
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(image, rig.board.configuredImage());
}

// ---- Configuration ---------------------------------------------------------------------

class Mpx2DevConfig : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, rig.init()); }
    Mpx2DevRig rig{3};
};

TEST_F(Mpx2DevConfig, DacsReachEveryChipInTheTimepixLayout)
{
    std::vector<u16> dacs(42);
    // i % 14 is the DAC within its chip, and the modulo by its maximum plus one keeps the value in
    // range: i = 20 is DAC 6 of chip 1 and starts from 101.
    for (size_t i = 0; i < dacs.size(); i++) // within each DAC's bits
        dacs[i] = static_cast<u16>((i * 5 + 1) % (mpx2DacMaxValue(int(i % 14), true) + 1));
    ASSERT_EQ(0, rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, 1, 3, 1, 0x1234));
    std::vector<u8> stream(mpx2DacStreamSize(3));
    dacsToStreamTPX(dacs.data(), stream.data(), 3, 1, 3, 1, 0x1234);
    // Chip c owns bytes 1 + 32c up to 32 + 32c of the stream; for chip 2 these are 65 to 96.
    for (unsigned c = 0; c < 3; c++)
        EXPECT_EQ(std::vector<u8>(stream.begin() + 1 + 32 * c, stream.begin() + 33 + 32 * c), rig.board.dacRecord(c));
}

TEST_F(Mpx2DevConfig, HostSizesAreCheckedBeforeAnythingIsSent)
{
    std::vector<u16> dacs(42, 7);
    // Taken before the refused calls, so that the comparison below shows that none of them wrote a
    // register.
    size_t writes = rig.board.registerWrites().size();
    EXPECT_EQ(-1, rig.dev->setMpx2Dacs(dacs.data(), 41, 0, 0, 0, 0, 0));
    EXPECT_EQ(-1004, rig.dev->setMpx2Dacs(nullptr, 42, 0, 0, 0, 0, 0));
    // Two chips' worth of words for a chain of three.
    std::vector<u16> small(65536 * 2);
    EXPECT_EQ(-1004, rig.dev->writeMatrix(small.data(), small.size(), false));
    EXPECT_EQ(-1004, rig.dev->writeMatrix(nullptr, 65536 * 3, false));
    EXPECT_EQ(writes, rig.board.registerWrites().size());
    EXPECT_EQ(0u, rig.board.matrixWrites());
    // a short read buffer receives only what fits
    std::vector<u16> counts = pattern(65536, 3);
    rig.board.setCounts(counts);
    // One element more than the size passed on. Its 0xFFFF cannot come from the pattern, which
    // ends at 11810, so an overrun would show.
    std::vector<u16> part(101, 0xFFFF);
    ASSERT_EQ(0, rig.dev->readMatrix(part.data(), 100, false));
    EXPECT_EQ(std::vector<u16>(counts.begin(), counts.begin() + 100), std::vector<u16>(part.begin(), part.end() - 1));
    EXPECT_EQ(0xFFFF, part.back());
}

TEST_F(Mpx2DevConfig, MatrixWriteAndReadGoThroughTheChain)
{
    std::vector<u16> words = pattern(65536 * 3, 1);
    for (u16& w : words)
        w &= 0x3FFF;
    ASSERT_EQ(0, rig.dev->writeMatrix(words.data(), words.size(), false));
    for (unsigned c = 0; c < 3; c++)
        EXPECT_EQ(std::vector<u16>(words.begin() + 65536 * c, words.begin() + 65536 * (c + 1)), rig.board.matrix(c));

    // the pixel configuration of the host arrives as chip words
    std::vector<u8> cfg(65536 * 3, 0x02);
    // Chip 2 still holds the pattern from the matrix write above, so the zeros prove that the
    // configuration replaced it.
    ASSERT_EQ(0, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ(std::vector<u16>(65536, 0), rig.board.matrix(2));

    std::vector<u16> counts = pattern(65536, 9);
    rig.board.setCounts(counts);
    // Filled with ones, so that the zeros expected for chips 1 and 2 must have been written by the
    // readout.
    std::vector<u16> out(65536 * 3, 1);
    ASSERT_EQ(0, rig.dev->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(counts, std::vector<u16>(out.begin(), out.begin() + 65536));
    EXPECT_EQ(std::vector<u16>(65536 * 2, 0), std::vector<u16>(out.begin() + 65536, out.end()));
    // the readout cleared the counters
    ASSERT_EQ(0, rig.dev->readMatrix(out.data(), 65536, false));
    EXPECT_EQ(std::vector<u16>(65536, 0), std::vector<u16>(out.begin(), out.begin() + 65536));

    rig.board.failCall(SimFpBoard::Call::PipeOut, ok_Timeout);
    EXPECT_EQ(1, rig.dev->readMatrix(out.data(), 65536, false));
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Reading matrix failed"));
}

TEST_F(Mpx2DevConfig, BiasAdcPolarityAndTestPulses)
{
    ASSERT_EQ(0, rig.dev->setBias(50.0));
    EXPECT_EQ(rig.dev->biasParams().getBiasCode(50.0, true), rig.board.biasDacCode());
    ASSERT_EQ(0, rig.dev->setBias(100.0)); // the top of the calibrated range
    EXPECT_EQ(rig.dev->biasParams().getBiasCode(100.0, true), rig.board.biasDacCode());

    rig.board.setAdcRaw(0, 1234);
    rig.board.setAdcRaw(5, 777);
    double v = 0;
    ASSERT_EQ(0, rig.dev->analogValue(3, &v));
    // Input 3 is served by ADC channel 0 and scaled to 5.0 over 4096 steps: 1234 gives about
    // 1.506. getADC() below returns the raw code instead.
    EXPECT_DOUBLE_EQ(1234 * 5.0 / 4096, v);
    u16 raw = 0;
    ASSERT_EQ(0, rig.dev->getADC(5, &raw));
    EXPECT_EQ(777, raw);

    ASSERT_EQ(0, rig.dev->setPolarity(0, false));
    EXPECT_EQ(0u, rig.board.pins() & SimTpxBoard::PIN_POL);
    ASSERT_EQ(0, rig.dev->setPolarity(0, true));
    EXPECT_NE(0u, rig.board.pins() & SimTpxBoard::PIN_POL);

    EXPECT_EQ(1, rig.dev->sendTestPulses(10, 1e-3, 1.0));
    EXPECT_STREQ("Test pulses are not supported.", rig.dev->lastError());
}

TEST_F(Mpx2DevConfig, ClockSetsTheNearestDividerAndRefusesNonsense)
{
    double mhz = 40.0;
    // The argument works both ways: the request goes in and the clock really set comes back, here
    // 37.5 for 40.
    ASSERT_EQ(0, rig.dev->setTimepixClock(&mhz));
    EXPECT_DOUBLE_EQ(37.5, mhz);
    EXPECT_EQ(3u, rig.board.tpxClockReg());
    const double bad[] = {0.0, -5.0, 300.5, 1e9, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    for (double b : bad) {
        // A copy, because the call takes a pointer it may write through. The register has to keep
        // the 3 of the accepted clock after each refusal.
        double m = b;
        EXPECT_EQ(-1005, rig.dev->setTimepixClock(&m)) << b;
        EXPECT_EQ(3u, rig.board.tpxClockReg()) << b;
    }
    EXPECT_EQ(-1005, rig.dev->setTimepixClock(nullptr));
}

TEST(Mpx2DevBias, NoCalibrationNoBias)
{
    Mpx2DevRig rig(1);
    rig.board.setIbFlashBlock({});
    ASSERT_EQ(0, rig.init());
    // Leaves a different text in lastError(), so the message checked below must come from
    // setBias().
    rig.dev->sendTestPulses(1, 1e-3, 1.0);
    EXPECT_EQ(-1, rig.dev->setBias(10.0));
    EXPECT_STREQ("No bias calibration in the board's flash", rig.dev->lastError());
    EXPECT_EQ(-1, rig.board.biasDacCode());
}

TEST(Mpx2DevClosed, OperationsRefuseAfterClose)
{
    Mpx2DevRig rig(1);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->closeDevice());
    // A clock in the accepted range, so the refusal comes from the closed device and not from the
    // value.
    double mhz = 10.0;
    EXPECT_EQ(1, rig.dev->setTimepixClock(&mhz));
    EXPECT_EQ(1, rig.dev->setBias(1.0));
    EXPECT_EQ(1, rig.dev->resetMedipix());
    u16 raw = 0;
    EXPECT_EQ(1, rig.dev->getADC(0, &raw));
    EXPECT_EQ(0, rig.board.openCount());
}

TEST(Mpx2DevInit, ParametersAndTheSlowPortWarning)
{
    for (bool show : {true, false}) {
        Mpx2DevRig rig(1);
        // A USB 2 link triggers the warning. With no settings file it is shown, and
        // ShowMessage=false suppresses the message without failing init().
        rig.board.setUsbSpeed(OK_USBSPEED_HIGH);
        if (!show)
            TestTarvo::writeFile(rig.host.appDataPath("kyz.ini"), "[Settings]\nShowMessage=false\n");
        ASSERT_EQ(0, rig.init());
        ASSERT_EQ(show ? 1u : 0u, rig.host.guiObject().count());
        if (show) {
            EXPECT_EQ("Quorlen", rig.host.guiObject().last().title);
            EXPECT_EQ(3u, rig.host.guiObject().last().kind);
        }
        EXPECT_EQ(18u, rig.dev->parameters()->count());
        EXPECT_EQ("100", hostRead(rig.param("BurstFrameCount")));
        EXPECT_EQ("500", hostRead(rig.param("PixelBuffSize")));
        EXPECT_EQ("1", hostRead(rig.param("TriggerSeries")));
        EXPECT_EQ("TPXSIM0001", hostRead(rig.param("USB3Serial")));
        EXPECT_EQ("0001", hostRead(rig.param("DeviceSerial")));
    }
    Mpx2DevRig rig(1);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, hostWrite(rig.param("DebugLog"), "1"));
    EXPECT_NE(std::string::npos,
              TestTarvo::readFile(rig.dev->debugLogPath()).find("Debug log enabled: 1"));
}

} // namespace
