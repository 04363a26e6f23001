// The single-chip Timepix3 board device: identity, initialisation (and its
// failures), settings, chip configuration, readings and parameters against
// simulated boards.
#include "Tpx3BadSettings.h"
#include "HostParams.h"
#include "Tpx3DevRig.h"
#include "kyz/SimTpx3Flash.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <regex>
#include <vector>

using HwKyz::Tpx3Dev;

namespace {

// ---- Identity --------------------------------------------------------------------------

TEST(Tpx3DevIdentity, ParsesDeviceIdPieces)
{
    // The last two columns are the expected fifth and sixth outputs, the model letter and adapter
    // letter, and they apply to rejected ids as well as accepted ones.
    struct Case {
        const char* id;
        bool ok;
        const char* model;
        const char* adapter;
    };
    // Letters count only when the third piece has the expected two-letter form: "FB" gives F and
    // B, while "FBX" falls back to no model letter and adapter "A". The last id also has runs of
    // spaces, which must act as one separator, or its second piece would be empty and the id
    // refused.
    const Case cases[] = {
        {"QuorDAQ KX7A FB sn: 0001", true, "F", "B"},
        {"QuorDAQ KX7A WA sn: 0001", true, "W", "A"},
        {"QuorDAQ KX7A sn: 0001", true, "", "A"}, // third piece holds "sn"
        {"QuorDAQ KX7A FB", false, "", "A"},      // fewer than four pieces
        {"QuorDAQ KX7 FB x", false, "", "A"},     // second piece too short
        {"Quorlen  KX7-06   FBX sn: 2", true, "", "A"},
    };
    // The outputs are compared even when the parse returns false, so a refused id must still write
    // the default adapter "A" rather than leave the string empty.
    for (const Case& c : cases) {
        std::string o0, o1, o2, o3, o4, o5;
        EXPECT_EQ(c.ok, Tpx3Dev::parseDeviceNameParameters(c.id, &o0, &o1, &o2, &o3, &o4, &o5)) << c.id;
        EXPECT_EQ(c.model, o4) << c.id;
        EXPECT_EQ(c.adapter, o5) << c.id;
    }
    // The second piece is itself split in three, "KX7A" into "KX", "7" and "A". The last two
    // outputs are optional, so null is passed for them here.
    std::string o0, o1, o2, o3;
    Tpx3Dev::parseDeviceNameParameters("QuorDAQ KX7A WA sn: 1", &o0, &o1, &o2, &o3, nullptr, nullptr);
    EXPECT_EQ("QuorDAQ", o0);
    EXPECT_EQ("KX", o1);
    EXPECT_EQ("7", o2);
    EXPECT_EQ("A", o3);
}

// Both letters come from the third piece of the device id, "FB", and must reach the device's
// state, the channel mask and the trigger wire.
TEST(Tpx3DevIdentity, AdapterLettersSetMaskAndTriggerStage)
{
    Tpx3DevRig rig(0, "QuorDAQ KX7A FB sn: 0042");
    ASSERT_EQ(0, rig.init());
    EXPECT_TRUE(rig.dev->modelLetterF());
    EXPECT_TRUE(rig.dev->adapterB());
    EXPECT_EQ(0x1Fu, rig.dev->channelMask());
    EXPECT_EQ(3u, rig.dev->triggerStage()); // master board (status bit 0) + adapter B
    // Reads the value back from the simulated board, which shows that the trigger stage was sent
    // and not just stored in the device object.
    EXPECT_EQ(3u, rig.board.wireIn(2));
    rv::_DevInfo info{};
    rig.dev->devInfo(&info);
    // The serial text "0042" must be read as decimal: taken as octal because of its leading zeros
    // it would give 34.
    EXPECT_EQ(42u, info.serialNumber);
    EXPECT_STREQ("QuorDAQ", info.ifaceName);
    EXPECT_EQ(16u, info.devKind);
}

// An id of three pieces fails the parse, yet initialisation must still succeed, with "001"
// standing in for the serial number in the log file's name.
TEST(Tpx3DevIdentity, IdWithoutSerialUsesDefaultNumberAndSafeLogName)
{
    {
        // The inner block destroys this rig before the next one is built, so the two hosts and
        // devices do not overlap.
        Tpx3DevRig rig(1, "Quorlen KX7-06 WA");
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ("001", rig.dev->serialNumberText());
        EXPECT_EQ(rig.host.logPath("kyztpx3_001.log"), rig.dev->debugLogPath());
    }

    // A serial-number text with path characters stays inside the log directory.
    Tpx3DevRig evil(1, "Quorlen KX7-06 WA sn: ../../x/y");
    ASSERT_EQ(0, evil.init());
    std::string path = evil.dev->debugLogPath();
    // Cutting the path at its last slash must leave exactly the log directory, so no slash of the
    // serial text may survive in the file name. The next check, rfind from position 0, is a prefix
    // test for the usual "kyztpx3_" name.
    EXPECT_EQ(evil.host.logsDir(), path.substr(0, path.rfind('/')));
    EXPECT_EQ(0u, path.rfind(std::string(evil.host.logsDir()) + "/kyztpx3_", 0)) << path;
    EXPECT_TRUE(TestTarvo::fileExists(path));
}

// ---- Initialisation --------------------------------------------------------------------

class Tpx3DevInit : public ::testing::TestWithParam<unsigned> {};

// Runs once for each of models 0, 1 and 2. The expectations written with "model ==" or "model !="
// are the places where the boards differ.
TEST_P(Tpx3DevInit, ConnectsAlignsAndPublishes)
{
    const unsigned model = GetParam();
    Tpx3DevRig rig(model);
    rig.board.setChipId(SimTpx3Chip::chipIdFromName("E06-W1107"));
    // Two failures followed by success force initialisation through its retry path; the
    // misalignedLocks() check further down proves that a bad lock really occurred.
    rig.board.misalignLinks(2); // the first two alignment checks fail
    ASSERT_EQ(0, rig.init());
    Tpx3Dev& dev = *rig.dev;
    EXPECT_TRUE(dev.isConnected());
    EXPECT_TRUE(dev.isReady());
    EXPECT_STRNE("No chip connected.", dev.lastError());
    EXPECT_EQ(std::vector<std::string>{"E06-W1107"}, dev.chipIDs());
    EXPECT_GE(rig.board.misalignedLocks(), 1u);

    rv::_DevMpxInfo mpx{};
    dev.devMpxInfo(&mpx);
    EXPECT_EQ(1u, mpx.chipCount);
    EXPECT_EQ(65536u, mpx.pixelCount);
    EXPECT_EQ(4u, mpx.chipType);
    EXPECT_GT(mpx.biasMax, mpx.biasMin); // bias calibration read from the board's flash

    // Model 0 has bit 2 of the mask cleared (0xFF - 0x04 = 0xFB); the other two models keep all
    // eight bits.
    EXPECT_EQ(model == 0 ? 0xFBu : 0xFFu, dev.channelMask());
    EXPECT_EQ(model != 0, dev.extClock());
    EXPECT_EQ(model == 1 ? 0u : 3u, dev.adcChannel());
    EXPECT_EQ(model == 1 ? 18u : 16u, [&] {
        rv::_DevInfo i{};
        dev.devInfo(&i);
        return i.devKind;
    }());

    EXPECT_EQ("Version 3.0 (Nov 28 2024)", hostRead(dev.parameters(), "HwLibVer"));
    EXPECT_EQ("Firmware v 1.2 (15.09.2023)", hostRead(dev.parameters(), "Firmware"));
    EXPECT_EQ(rig.board.boardDeviceID(), hostRead(dev.parameters(), "DeviceName"));
    EXPECT_EQ("320", hostRead(dev.parameters(), "ReadoutClock"));
    // These parameters must exist on all three models, unlike the two groups checked after them.
    for (const char* name : {"DDBlockSize", "DDBuffSize", "BlockCount", "ProcessData", "BiasSenseVoltage", "TrgStg"})
        EXPECT_NE(nullptr, rig.param(name)) << name;
    const bool newer = model != 0;
    // Comparing with "newer" tests both directions: models 1 and 2 must publish these names and
    // model 0 must not, since param() gives null for an unknown name. "QuorlenADC" is the reverse
    // case.
    for (const char* name : {"TrgMulti", "TrgCmos", "Temperature", "TemperatureChip", "IsMaster", "VDD", "IDD1.8"})
        EXPECT_EQ(newer, rig.param(name) != nullptr) << name;
    EXPECT_EQ(!newer, rig.param("QuorlenADC") != nullptr);

    std::string log = rig.debugLog();
    EXPECT_NE(std::string::npos, log.find("ChipID : E06-W1107"));
    EXPECT_NE(std::string::npos, log.find("Lib Version : Version 3.0 (Nov 28 2024)"));

    // Closing must also cut the chip's power, which is checked on the board because the device
    // object itself lives on until the rig ends.
    EXPECT_EQ(0, dev.closeDevice());
    EXPECT_FALSE(dev.isConnected());
    EXPECT_FALSE(rig.board.chipPowered());
}

INSTANTIATE_TEST_SUITE_P(Models, Tpx3DevInit, ::testing::Values(0u, 1u, 2u));

TEST(Tpx3DevInitFail, MissingFirmwareLeavesDeviceUnconnected)
{
    // The third argument keeps the rig from writing the firmware image. initDevice() still returns
    // 0 in this case, so a caller has to ask isConnected() to learn the outcome.
    Tpx3DevRig rig(0, std::string(), false);
    EXPECT_EQ(0, rig.init());
    EXPECT_FALSE(rig.dev->isConnected());
    EXPECT_EQ("Cannot find firmware file " + rig.host.appPath("kyztpx3.rbf"), rig.dev->lastError());
    EXPECT_EQ(-1, rig.dev->startAcquisition(1, 0.01));
}

TEST(Tpx3DevInitFail, BoardThatCannotBeOpened)
{
    // Unlike a missing image, a board that refuses to open makes initDevice() itself return a
    // negative code.
    Tpx3DevRig rig(2);
    rig.board.refuseOpen(true);
    int rc = rig.init();
    EXPECT_LT(rc, 0);
    EXPECT_FALSE(rig.dev->isConnected());
    // A result of 0 from find means the text starts this way; whatever follows the bracket is left
    // unchecked.
    EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Cannot open device ("));
}

TEST(Tpx3DevInitFail, LinksNeverAlign)
{
    Tpx3DevRig rig(1);
    // With -1 the alignment checks keep failing, so the retries run out. The board stays connected
    // but is not ready, a state in which chip commands must be refused.
    rig.board.misalignLinks(-1);
    ASSERT_EQ(0, rig.init());
    EXPECT_TRUE(rig.dev->isConnected());
    EXPECT_FALSE(rig.dev->isReady());
    EXPECT_STREQ("No chip connected.", rig.dev->lastError());
    std::string log = rig.debugLog();
    // The second search starts at this position, so the log must give the setup failure first and
    // the missing chip after it.
    size_t a = log.find("Cannot setup device.");
    ASSERT_NE(std::string::npos, a);
    EXPECT_NE(std::string::npos, log.find("No chip connected.", a));
    EXPECT_EQ(-1, rig.dev->startAcquisition(1, 0.01));
    // The refused setDac() also replaces the last error, so the text checked below differs from
    // the one left by initialisation.
    EXPECT_EQ(-1, rig.dev->setDac(0, 0, 10));
    EXPECT_STREQ("Device not connected or no chip", rig.dev->lastError());
}

TEST(Tpx3DevInitFail, NoChipAnswers)
{
    Tpx3DevRig rig(0);
    rig.board.setChipPresent(false);
    ASSERT_EQ(0, rig.init());
    EXPECT_TRUE(rig.dev->isConnected());
    EXPECT_FALSE(rig.dev->isReady());
    EXPECT_STREQ("No chip connected.", rig.dev->lastError());
    // The buffer has the full 65536 bytes, so the -1 comes from the missing chip and not from the
    // size check, which answers -1004.
    std::vector<u8> cfg(65536, 0);
    EXPECT_EQ(-1, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
}

// A second initialisation reads the flash again: every parameter, the large
// values kept in the block's data area included, reads as after the first.
TEST(Tpx3DevInit, ReinitialisationShowsTheSameFlashParameters)
{
    Tpx3DevRig rig(1);
    std::vector<SimTpx3IbmdEntry> entries = simTpx3DefaultIbmdEntries();
    // The bytes run 1, 4, 7 and so on up to 63 * 3 + 1 = 190, so none wraps and the start of the
    // text read back is known.
    std::vector<uint8_t> calib(64);
    for (size_t i = 0; i < calib.size(); i++)
        calib[i] = static_cast<uint8_t>(i * 3 + 1);
    entries.push_back({"Calib", 1, calib}); // bytes in the data area
    rig.board.setIbFlashBlock(simTpx3IbmdBlock(entries));
    ASSERT_EQ(0, rig.init());
    // This pointer is taken once and used again after the device has been closed and initialised
    // anew, so the parameter manager must stay the same object throughout.
    rv::IParamMgr* cfg = rig.dev->inDeviceConfigParameters();
    auto readAll = [cfg] {
        std::vector<std::string> values;
        // Goes through the default entries by name and adds "Calib" last, which is why
        // first.back() below is the calibration text.
        for (const SimTpx3IbmdEntry& e : simTpx3DefaultIbmdEntries())
            values.push_back(hostRead(cfg, e.name.c_str()));
        values.push_back(hostRead(cfg, "Calib"));
        return values;
    };
    const std::vector<std::string> first = readAll();
    // Guards the later comparison: without it, two equally wrong or empty readings would pass as
    // equal.
    EXPECT_EQ("1 4 7", first.back().substr(0, 5));

    ASSERT_EQ(0, rig.dev->closeDevice());
    ASSERT_EQ(0, rig.dev->initDevice());
    EXPECT_EQ(first, readAll());
}

TEST(Tpx3DevSettings, ReadFromLibrarySettingsFile)
{
  {
    // Both the general section and the one named after the board's serial number must be applied.
    // The file has to be written before init(), which creates the device and reads it. Model 0
    // otherwise has no external clock and a read-out clock of 320, so true and 160 can only come
    // from the file.
    Tpx3DevRig rig(0);
    std::string serialSection = "0001";
    ASSERT_TRUE(TestTarvo::writeFile(rig.host.appDataPath("kyz.ini"),
                                     "[Settings]\nChanMask=0x0F\nClkPhaseShift=2\nSpeed=1\nShowMessage=0\n"
                                     "[0001]\nExtClock=1\n"));
    ASSERT_EQ(0, rig.init());
    // Confirms that the section name in the file is the simulated board's own serial; the + 2
    // skips the colon and the space.
    EXPECT_EQ(rig.board.boardDeviceID().substr(rig.board.boardDeviceID().find(": ") + 2), serialSection);
    EXPECT_TRUE(rig.dev->extClock());
    EXPECT_EQ(2u, rig.dev->clockPhaseShift());
    EXPECT_EQ(1u, rig.dev->readoutSpeed());
    EXPECT_EQ("160", hostRead(rig.dev->parameters(), "ReadoutClock"));
  }

    // "FirmwareFileTpx3" replaces the whole path.
    Tpx3DevRig other(0, std::string(), false);
    // The rig was built without the standard image, so the device can only become ready by using
    // this path.
    std::string image = other.host.rootDir() + "/elsewhere.rbf";
    TestTarvo::writeFile(image, "bitstream");
    TestTarvo::writeFile(other.host.appDataPath("kyz.ini"), "[Settings]\nFirmwareFileTpx3=" + image + "\n");
    other.board.setRequiredImage("");
    ASSERT_EQ(0, other.init());
    EXPECT_EQ(image, other.dev->firmwarePath());
    EXPECT_TRUE(other.dev->isReady());
}

TEST(Tpx3DevSettings, ClockPhaseShiftOutsideTheTableIsClamped)
{
    // 256 would wrap to 0 in the 8-bit command field; -1 has no shift at all.
    const std::pair<const char*, u32> cases[] = {{"256", 4u}, {"5", 4u}, {"-1", 0u}, {"3", 3u}};
    // Valid shifts run from 0 to 4: 5 is the first value too high, and 3 must pass unchanged. Each
    // case needs a fresh rig because the setting takes effect during initialisation.
    for (const auto& c : cases) {
        Tpx3DevRig rig(0);
        ASSERT_TRUE(TestTarvo::writeFile(rig.host.appDataPath("kyz.ini"),
                                         std::string("[Settings]\nClkPhaseShift=") + c.first + "\n"));
        ASSERT_EQ(0, rig.init()) << c.first;
        EXPECT_EQ(c.second, rig.dev->clockPhaseShift()) << c.first;
        EXPECT_TRUE(rig.dev->isReady()) << c.first;
    }
}

TEST(Tpx3DevSettings, UsbTwoPortShowsMessage)
{
    Tpx3DevRig rig(1);
    rig.board.setUsbSpeed(OK_USBSPEED_HIGH);
    ASSERT_EQ(0, rig.init());
    // The count is asserted before the element is read, so a missing message ends the test instead
    // of indexing an empty list.
    ASSERT_EQ(1u, rig.host.guiObject().messages().size());
    EXPECT_EQ(3u, rig.host.guiObject().messages()[0].kind);
}

// ---- Configuration -----------------------------------------------------------------------

class Tpx3DevCfg : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so the tests of this
    // fixture can rely on an initialised device.
    void SetUp() override { ASSERT_EQ(0, rig.init()); }
    // The framework builds a new fixture object for each test, so settings made in one do not
    // carry over to the next.
    Tpx3DevRig rig{1};
};

TEST_F(Tpx3DevCfg, PixelConfigurationRoundTrip)
{
    std::vector<u8> cfg(65536);
    // The fixed seed gives the same pattern on every run, so a failure can be repeated.
    std::mt19937 rnd(7);
    for (u8& b : cfg)
        b = static_cast<u8>(rnd());
    // Three chosen bytes join the random ones: all six used bits set, the two unused top bits set
    // as well (0xFF must come back as 0x3F), and a single threshold bit to show the bit order.
    cfg[0] = 0x3F;
    cfg[1] = 0xFF;
    cfg[2] = 0x02; // threshold 1
    ASSERT_EQ(0, rig.dev->setPixelCfg(cfg.data(), cfg.size()));

    std::vector<u8> expected(cfg);
    // Only the low six bits of a byte belong to the pixel, so the top two are dropped on the way
    // to the chip.
    for (u8& b : expected)
        b &= 0x3F;
    EXPECT_EQ(expected, rig.board.pixelConfig());
    // Threshold bit 0 travels first after the test bit: word 0b010000.
    EXPECT_EQ(0x10, rig.board.inspectChip([](const SimTpx3Chip& c) {
        return c.pixelConfig()[2];
    }));

    // The filler 0xEE has its top bits set and the expected bytes are at most 0x3F, so a byte that
    // readPixelCfg() left unwritten cannot match.
    std::vector<u8> back(65536, 0xEE);
    ASSERT_EQ(0, rig.dev->readPixelCfg(back.data(), back.size()));
    EXPECT_EQ(expected, back);
}

TEST_F(Tpx3DevCfg, HostBuffersAreCheckedAgainstTheirSizes)
{
    // One byte short of the 65536 pixels, the closest size that must still be refused. The null
    // buffer next is given with the correct size, so the pointer alone causes that refusal.
    std::vector<u8> small(65535);
    EXPECT_EQ(-1004, rig.dev->setPixelCfg(small.data(), small.size()));
    EXPECT_EQ(-1004, rig.dev->setPixelCfg(nullptr, 65536));
    EXPECT_EQ(-1004, rig.dev->readPixelCfg(small.data(), small.size()));
    std::vector<u64> matrix(1000);
    EXPECT_EQ(-1004, rig.dev->readMatrix(matrix.data(), matrix.size()));
}

TEST_F(Tpx3DevCfg, BadSettingsAreRefusedAndTheChipUnchanged)
{
    // The helper takes the chips' state as a list, so a single chip is wrapped in a vector of one.
    // The lambda reads the board anew at each call instead of handing over one old copy.
    expectBadSettingsRefusedAndTheChipsUnchanged(
        rig, [this] { return std::vector<SimTpx3Periphery>{rig.board.chipPeriphery()}; });
}

TEST_F(Tpx3DevCfg, BadValuesReachNoBoard) { expectBadValuesReachNoBoard(rig); }

TEST_F(Tpx3DevCfg, DacsGeneralConfigAndTestPulses)
{
    // Host indexes start at 0 while the chip's codes start at 1: DAC 0 lands in dac[1], DAC 4 in
    // dac[5], and sensing DAC 2 selects code 3.
    ASSERT_EQ(0, rig.dev->setDac(0, 0, 123));
    ASSERT_EQ(0, rig.dev->setDac(0, 4, 511));
    SimTpx3Periphery p = rig.board.chipPeriphery();
    EXPECT_EQ(123, p.dac[1]);
    EXPECT_EQ(511, p.dac[5]);
    ASSERT_EQ(0, rig.dev->senseDac(0, 2));
    EXPECT_EQ(3, rig.board.chipPeriphery().senseDac);

    rv::_Tpx3GeneralConfig g{};
    g.polarity = 1; // chip polarity bit cleared
    g.opMode = 2;
    g.grayCnt = 1;
    g.fastIo = 1;
    ASSERT_EQ(0, rig.dev->setGeneralConfig(g));
    // Polarity sits in bit 0, the operation mode in bits 1 and 2, the Gray counter in bit 3 and
    // fast IO in bit 6. Here these fields add up to 4 + 8 + 64 = 0x4C.
    u16 word = rig.board.chipPeriphery().genCfg;
    EXPECT_EQ(0, word & 1);
    EXPECT_EQ(2, (word >> 1) & 3);
    EXPECT_EQ(1, (word >> 3) & 1);
    EXPECT_EQ(1, (word >> 6) & 1);
    EXPECT_FALSE(rig.dev->isDataDriven());

    struct Case {
        double period;
        u8 code;
    };
    // The period is turned into a code held between 1 and 255. 16.25 us gives 10, which fits 1.625
    // us a step; 1 ms would then be about 615 steps and ends at 255, and a period of 0 is raised
    // to 1.
    for (Case c : {Case{0.0, 1}, Case{1e-3, 255}, Case{16.25e-6, 10}}) {
        u8 ctpr[32] = {0};
        ctpr[31] = 1;
        // 70000 pulses do not fit the 16-bit count: the value must stop at 65535, not wrap to
        // 4464.
        ASSERT_EQ(0, rig.dev->setTestPulseCfg(70000, c.period, 3, true, false, ctpr));
        SimTpx3Periphery p2 = rig.board.chipPeriphery();
        EXPECT_EQ(c.code, p2.tpPeriod) << c.period;
        EXPECT_EQ(3, p2.tpPhase);
        EXPECT_EQ(65535, p2.tpNumber);
    }
    auto ctpr = rig.board.chipPeriphery().ctpr;
    // One column was switched on in the mask, so exactly one entry may be non-zero; its position
    // is not checked.
    EXPECT_EQ(1, std::count_if(ctpr.begin(), ctpr.end(), [](u8 b) { return b != 0; }));
    EXPECT_EQ(0, rig.dev->eraseMatrix());
}

TEST_F(Tpx3DevCfg, FramePacketDecoding)
{
    // The mode is set first because it decides how the counter fields of a packet are read.
    ASSERT_EQ(0, rig.setMode(false, 2));
    // Pixel (x 3, y 5): double column 1, super pixel 1, pixel 4 | 1.
    const u16 addr = 1 << 9 | 1 << 3 | 5;
    // Packs 48 bits, highest first: head (4), address (16), then counters a (14), b (10) and c
    // (4). The address is 0x20D, so head 0xA with zero counters gives the bytes A0 20 D0 00 00 00;
    // the last two of the eight bytes stay 0.
    auto packet = [&](u8 head, u32 a, u32 b, u32 c) {
        std::vector<u8> p(8, 0);
        p[0] = static_cast<u8>(head << 4 | addr >> 12);
        p[1] = static_cast<u8>(addr >> 4);
        p[2] = static_cast<u8>((addr & 0xF) << 4 | (a >> 10));
        p[3] = static_cast<u8>(a >> 2);
        p[4] = static_cast<u8>((a & 3) << 6 | (b >> 4));
        p[5] = static_cast<u8>((b & 0xF) << 4 | c);
        return p;
    };
    // The frame is stored row by row, so x 3, y 5 is entry 1283.
    const size_t idx = 3 + 256 * 5;
    std::vector<u64> values(65536, 0);
    rig.dev->convDataToFrame(packet(0x7, 5, 5, 5).data(), 8, values.data());
    EXPECT_EQ(0u, values[idx]); // not a pixel packet
    rig.dev->convDataToFrame(packet(0xA, 0, 0, 0).data(), 8, values.data());
    // The three counters are joined at bits 0, 14 and 24. With all of them at their ends, the 28
    // bits are all ones, 0x0FFFFFFF.
    EXPECT_EQ(0x3FFFu | 0x3FFull << 14 | 15ull << 24, values[idx]); // raw 0: counters at their ends
    rig.dev->convDataToFrame(packet(0xB, 0, 0, 0).data(), 4, values.data());
    EXPECT_EQ(0x3FFFu | 0x3FFull << 14 | 15ull << 24, values[idx]); // a half packet is not read
}

TEST_F(Tpx3DevCfg, BiasIsClampedAndSensed)
{
    rv::_DevMpxInfo mpx{};
    rig.dev->devMpxInfo(&mpx);
    // A positive maximum shows that a usable bias range is there, without which the clamping
    // checks below would mean little.
    ASSERT_GT(mpx.biasMax, 0.0);
    ASSERT_EQ(0, rig.dev->setBias(mpx.biasMax + 1000.0));
    int atMax = rig.board.biasDacCode();
    ASSERT_EQ(0, rig.dev->setBias(mpx.biasMax));
    EXPECT_EQ(atMax, rig.board.biasDacCode());
    ASSERT_EQ(0, rig.dev->setBias(mpx.biasMin));
    // The minimum must give another code, which rules out that the two equal codes above came from
    // a DAC that does not move.
    EXPECT_NE(atMax, rig.board.biasDacCode());

    double v = 0, c = 0;
    rig.dev->biasVoltageCurrentSense(&v, &c);
    EXPECT_GT(rig.board.adcConversions(), 0u);
}

TEST_F(Tpx3DevCfg, AdcChannelsAndTemperatures)
{
    // Channel 6 is the one behind "VDD". A raw 1228 on the 12-bit, 5 V scale is about 1.499 V.
    rig.board.setAdcRaw(6, 1228);
    EXPECT_NEAR(1228 * 5.0 / 4096, rig.dev->adcValue(6), 1e-9);
    EXPECT_EQ(16u, rig.dev->adcCount());

    // Reading "TPX3 DAC_OUT" refreshes every named channel; "VDD" alone does not.
    hostRefresh(rig.param("TPX3 DAC_OUT"));
    EXPECT_NEAR(1228 * 5.0 / 4096, rig.param("VDD")->getDouble(), 1e-9);
    // The new raw value would read as about 2.441 V, so seeing 1.499 V again proves that the
    // stored value was used. Keep slow steps out of this stretch, as the next refresh has to fall
    // within 0.8 s of the first.
    rig.board.setAdcRaw(6, 2000);
    EXPECT_NEAR(1228 * 5.0 / 4096, hostReadNumber(rig.param("VDD")), 1e-9);
    hostRefresh(rig.param("TPX3 DAC_OUT")); // within 0.8 s of the last sweep: nothing read
    EXPECT_NEAR(1228 * 5.0 / 4096, rig.param("VDD")->getDouble(), 1e-9);

    rig.board.setBoardTemperature(31.0);
    EXPECT_NEAR(31.0, hostReadNumber(rig.param("Temperature")), 0.5);

    rig.board.setChipTemperature(45.0);
    EXPECT_NEAR(45.0, rig.dev->temperature(), 1.5);
    EXPECT_NEAR(45.0, hostReadNumber(rig.param("TemperatureChip")), 1.5);
    EXPECT_NE(0.0, hostReadNumber(rig.param("DacBandGap")));

    // the chip's temperature is read on its own sense lines: the line the
    // host chose is back afterwards
    ASSERT_EQ(0, rig.dev->senseDac(0, 1));
    double chosen = 0, after = 0;
    ASSERT_EQ(0, rig.dev->analogValue(0, &chosen));
    rig.dev->temperature();
    ASSERT_EQ(0, rig.dev->analogValue(0, &after));
    // A non-zero first reading keeps the equality below from passing on two empty readings.
    EXPECT_NE(0.0, chosen);
    EXPECT_DOUBLE_EQ(chosen, after);
}

TEST(Tpx3DevParams, QuorlenAdcSelectsChannelOnModelZero)
{
    Tpx3DevRig rig(0);
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(3u, rig.dev->adcChannel());
    // The parameter's value is not the channel number: "1" selects channel 0 and "0" selects
    // channel 3.
    ASSERT_EQ(0, hostWrite(rig.param("QuorlenADC"), "1"));
    EXPECT_EQ(0u, rig.dev->adcChannel());
    // The two channels get different raw values, about 0.977 V and 1.953 V, so the voltage tells
    // which one analogValue() read.
    rig.board.setAdcRaw(0, 800);
    rig.board.setAdcRaw(3, 1600);
    double v = 0;
    rig.dev->analogValue(0, &v);
    EXPECT_NEAR(800 * 5.0 / 4096, v, 1e-9);
    ASSERT_EQ(0, hostWrite(rig.param("QuorlenADC"), "0"));
    rig.dev->analogValue(0, &v);
    EXPECT_NEAR(1600 * 5.0 / 4096, v, 1e-9);
}

} // namespace
