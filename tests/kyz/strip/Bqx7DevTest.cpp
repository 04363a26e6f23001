// The strip device without acquisition: start-up, settings, self-tests,
// chip identification, channel selection and chip configuration.
#include "Bqx7Rig.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "devices/AMpx2Dev.h"
#include "runtime/TimeUtils.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using HwKyz::Bqx7Dev;

namespace {
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
} // namespace

// Checks what a start-up leaves behind: identity, chip list, parameters with their flags, and the
// self-test lines in the debug log.
TEST(Bqx7Dev, StartUpIdentifiesChipsAndPublishesTheBoard)
{
    Bqx7DevRig rig;
    ASSERT_EQ(rig.init(), 0) << rig.dev->lastError();
    Bqx7Dev& dev = *rig.dev;
    EXPECT_TRUE(dev.isConnected());
    EXPECT_EQ(dev.deviceSerialText(), "0123");
    EXPECT_EQ(dev.debugLogPath(), rig.host.logPath("kyzbqx7_0123.log"));
    EXPECT_TRUE(TestTarvo::fileExists(dev.debugLogPath()));

    rv::_DevInfo info{};
    dev.devInfo(&info);
    EXPECT_STREQ(info.ifaceName, "Brastel");
    // The serial text keeps its leading zero, while the number is its decimal value.
    EXPECT_EQ(info.serialNumber, 123u);
    rv::_DevMpxInfo mpx{};
    dev.devMpxInfo(&mpx);
    EXPECT_EQ(mpx.chipCount, 7u);
    EXPECT_EQ(mpx.pixelCount, 7u * 65536);
    // 0x20 is the TDI bit and the low two bits are the trigger modes, as the setAcqMode table
    // further down exercises them.
    EXPECT_EQ(mpx.acqModes, 0x23u);
    EXPECT_EQ(mpx.biasMin, -200.0);
    EXPECT_EQ(mpx.biasMax, 300.0);

    rv::StrList ids;
    dev.chipIDList(&ids);
    ASSERT_EQ(ids.size(), 7u);
    for (int c = 0; c < 7; c++)
        EXPECT_STREQ(ids.get(u32(c)), rig.board.chipId(c).c_str());
    EXPECT_EQ(rig.board.chipId(0), "A09-W1234");

    for (const char* name : {"CpuFirmware", "HwLibVer", "Firmware", "USB3Serial", "EncoderPulseCount", "_BiasResAmp",
                             "Temperature[C]", "Supply[V]"})
        EXPECT_NE(rig.param(name), nullptr) << name;
    EXPECT_EQ(rig.param("Temperature[C]")->flags(), 1u);
    EXPECT_EQ(rig.param("_BiasResAmp")->flags(), 2u);
    EXPECT_EQ(rig.param("FanSpeed")->flags(), 0u);

    std::string log = rig.debugLog();
    EXPECT_TRUE(contains(log, "ChipCount is: 7"));
    EXPECT_TRUE(contains(log, "Global LVDS Input Test OK "));
    EXPECT_TRUE(contains(log, "Global LVDS Output Test OK "));
    EXPECT_TRUE(contains(log, "CMOS[0]: 1.8"));
    EXPECT_TRUE(contains(log, "Firmware    : Firmware v 2.1 (13.12.2024)"));
    EXPECT_EQ(lastWrite(rig.board, reg(5, 18)), 15); // 10 MHz Timepix clock
    EXPECT_FALSE(rig.board.testMode());

    // the "DebugLog" setting (true by default) keeps the debug lines on
    rig.param("DebugLog")->setBOOL(false);
    EXPECT_TRUE(contains(rig.debugLog(), "Debug log enabled: 1"));
}

TEST(Bqx7Dev, FirmwareImageAndSettings)
{
    {
        // Without the image, start-up gives up with -1 and the device stays unconnected, yet the
        // debug log is already open and holds the reason.
        Bqx7DevRig rig(SimStripBoard::defaultDeviceId(), false);
        EXPECT_EQ(rig.init(), -1);
        EXPECT_TRUE(contains(rig.dev->lastError(), "Cannot find device firmware ("));
        EXPECT_TRUE(contains(rig.debugLog(), "Cannot find device firmware ("));
        EXPECT_FALSE(rig.dev->isConnected());
    }
    {
        // a board that cannot be opened: nothing is left for the destructor
        Bqx7DevRig rig;
        rig.board.refuseOpen(true);
        EXPECT_LT(rig.init(), 0);
        EXPECT_TRUE(contains(rig.dev->lastError(), "Cannot open device BQX7SIM, error="));
        EXPECT_EQ(rig.dev->closeDevice(), 0);
    }
    {
        Bqx7DevRig rig;
        // Written before init, which takes the image name from it. The first init fails because
        // strip2.rbf is missing; the second, on the same device object, shows that a failed start
        // can be repeated.
        TestTarvo::writeFile(rig.host.appDataPath("kyz.ini"),
                             "[Settings]\nFirmwareFileBqx7=strip2.rbf\nDebugLog=false\n");
        EXPECT_EQ(rig.init(), -1) << "strip2.rbf is not there";
        TestTarvo::writeFile(rig.host.appPath("strip2.rbf"), "bitstream");
        ASSERT_EQ(rig.init(), 0);
        EXPECT_EQ(rig.board.configuredImage(), rig.host.appPath("strip2.rbf"));
        rv::IParam* debug = rig.param("DebugLog");
        debug->setBOOL(true);
        EXPECT_TRUE(contains(rig.debugLog(), "Debug log enabled: 1"));
    }
}

TEST(Bqx7Dev, SerialTextFromTheDeviceId)
{
    // The serial is the text between "sn: " and the next space or the end. Without "sn: " it is
    // empty, the log name keeps its bare underscore and the serial number becomes 1.
    struct {
        const char* id;
        const char* serial;
        const char* logName;
        u32 number;
    } cases[] = {{"Brastel1x7 sn: 0123 A", "0123", "kyzbqx7_0123.log", 123},
                 {"Brastel1x7", "", "kyzbqx7_.log", 1},
                 {"Brastel1x7 sn: 77", "77", "kyzbqx7_77.log", 77}};
    for (auto& c : cases) {
        Bqx7DevRig rig(c.id);
        ASSERT_EQ(rig.init(), 0) << c.id;
        EXPECT_EQ(rig.dev->deviceSerialText(), c.serial);
        EXPECT_EQ(rig.dev->debugLogPath(), rig.host.logPath(c.logName));
        rv::_DevInfo info{};
        rig.dev->devInfo(&info);
        EXPECT_EQ(info.serialNumber, c.number) << c.id;
    }
    // a serial text from the board cannot move the log out of its folder
    Bqx7DevRig rig("Brastel1x7 sn: ../../escape A");
    ASSERT_EQ(rig.init(), 0);
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(rig.dev->debugLogPath().rfind(std::string(rig.host.logsDir()) + "/kyzbqx7_", 0), 0u);
    EXPECT_EQ(rig.dev->debugLogPath().find("/../"), std::string::npos);
}

TEST(Bqx7Dev, EchoTestOnlyServesTheLog)
{
    Bqx7DevRig rig;
    // Channel 4 stays silent in the echo test, so the logged and echo counts drop to 6, while
    // chipCount and the ID list still give 7: a missing echo does not remove a chip.
    rig.board.setEchoBroken(4, true);
    ASSERT_EQ(rig.init(), 0);
    std::string log = rig.debugLog();
    EXPECT_TRUE(contains(log, "Channel 3 active"));
    EXPECT_FALSE(contains(log, "Channel 4 active"));
    EXPECT_TRUE(contains(log, "ChipCount is: 6"));
    EXPECT_EQ(rig.dev->echoChipCount(), 6);
    EXPECT_EQ(rig.dev->chipCount(), 7u);
    rv::StrList ids;
    rig.dev->chipIDList(&ids);
    EXPECT_EQ(ids.size(), 7u);
}

TEST(Bqx7Dev, LvdsTestsNameTheFaultyLines)
{
    Bqx7DevRig rig;
    // Three different lines are made faulty, one for each kind of signal, so that the healthy
    // neighbours checked below prove that faults are reported line by line.
    rig.board.setBadDataIn(3, true);
    rig.board.setBadClockIn(5, true);
    rig.board.setBadOutput(2, true, true);
    ASSERT_EQ(rig.init(), 0);
    std::string log = rig.debugLog();
    EXPECT_TRUE(contains(log, "Global LVDS Input Test FAILED, testing each signal..."));
    EXPECT_TRUE(contains(log, "DataIn[3] = ERROR"));
    EXPECT_TRUE(contains(log, "DataIn[2] = OK"));
    EXPECT_TRUE(contains(log, "ClockIn[5] = ERROR"));
    EXPECT_TRUE(contains(log, "ClockIn[3] = OK"));
    EXPECT_TRUE(contains(log, "Global LVDS Output Test Failed !"));
    // Combination 4 has only bit 2 set, which is the output made bad above.
    EXPECT_TRUE(contains(log, "Combination 4 => LvdsErrFlgP=0"));
    EXPECT_TRUE(contains(log, "DataOut[2]:  P = ERR, N = OK , Connector = OK"));
    EXPECT_TRUE(contains(log, "DataOut[1]:  P = OK , N = OK , Connector = OK"));
    // Failed line tests must still take the board out of test mode.
    EXPECT_FALSE(rig.board.testMode());
}

TEST(Bqx7Dev, ChannelSelectionAndAcquisitionModes)
{
    Bqx7DevRig rig;
    ASSERT_EQ(rig.init(), 0);
    struct {
        int channel;
        int64_t mask;
    } channels[] = {{-2, 0x7F}, {-1, 0xFF}, {7, 0}, {3, 8}, {-3, 0}};
    for (auto& c : channels) {
        EXPECT_EQ(rig.dev->switchChannel(c.channel), 0);
        EXPECT_EQ(lastWrite(rig.board, reg(4, 2)), c.mask) << c.channel;
    }
    struct {
        u32 mode;
        bool tdi;
        u32 trigger;
    } modes[] = {{0x23, true, 3}, {0x2, false, 2}, {0x1, false, 1}, {0x20, true, 0}, {0, false, 0}};
    // Bit 0x20 alone decides TDI and the low two bits are the trigger: 0x23 gives TDI with trigger
    // 3, while 0x20 gives TDI with trigger 0.
    for (auto& m : modes) {
        rig.dev->setAcqMode(m.mode);
        EXPECT_EQ(rig.dev->tdiMode(), m.tdi) << m.mode;
        EXPECT_EQ(rig.dev->triggerMode(), m.trigger) << m.mode;
    }
    rig.board.cpu().setStatusWord('2');
    EXPECT_EQ(rig.dev->deviceStatus(), 2);
    rig.board.cpu().setLastEvent("Bias ramp done");
    EXPECT_STREQ(rig.dev->deviceStatusText(), "Bias ramp done");
    EXPECT_EQ(rig.dev->setBias(55.5), 0);
    // The fraction is dropped, not rounded: 55.5 arrives as 55.
    EXPECT_EQ(rig.board.cpu().biasVolts(), 55);
    EXPECT_EQ(rig.dev->doSensorRefresh(), 0);
}

TEST(Bqx7Dev, DacsReachEachChipAsTheCodecBuildsThem)
{
    Bqx7DevRig rig;
    ASSERT_EQ(rig.init(), 0);
    // 14 DACs for each of the 7 chips, stored chip after chip, so chip c starts at 14 * c.
    std::vector<u16> dacs(98);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = u16((i * 3 + 1) % (mpx2DacMaxValue(int(i % 14), true) + 1));
    // Taken before the refused calls; the same count after them proves that they were turned down
    // before a transfer began.
    unsigned long pipeIns = rig.board.callCount(SimFpBoard::Call::PipeIn);
    // refused with a text of its own: one value, one short, none
    const std::pair<const u16*, size_t> shortArrays[] = {{dacs.data(), 1}, {dacs.data(), 97}, {nullptr, 98}};
    for (const auto& a : shortArrays) {
        EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setTimepixClock(nullptr)); // an older failure text first
        EXPECT_EQ(rig.dev->setDacs(a.first, a.second, -1), -1) << a.second;
        EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Too few DAC values")) << rig.dev->lastError();
    }
    // one past its DAC's bits, on the fourth chip: it would reach the chip cut short
    std::vector<u16> wide(dacs);
    // Index 14 * 3 + 1 = 43 is DAC 1 of chip 3, the position the error text must name.
    wide[14 * 3 + 1] = u16(mpx2DacMaxValue(1, true) + 1);
    EXPECT_EQ(rig.dev->setDacs(wide.data(), wide.size(), -1), rv::ERR_INVALID_ARG);
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("DAC 1 of chip 3 out of range"))
        << rig.dev->lastError();
    EXPECT_EQ(rig.board.callCount(SimFpBoard::Call::PipeIn), pipeIns) << "nothing sent";

    ASSERT_EQ(rig.dev->setDacs(dacs.data(), 98, -1), 0);
    Bytes expected(33);
    for (int c = 0; c < 7; c++) {
        // The expected bytes come from the codec itself, so this checks that the right 14 values
        // reach the right chip, not the bit layout.
        dacsToStreamMPX2(dacs.data() + 14 * c, expected.data(), 1, true, 0, 0, 0, 0);
        EXPECT_EQ(rig.board.lastDacStream(c), expected) << "chip " << c;
    }
    // the chip ID survives in the fuses
    EXPECT_EQ(rig.board.chipId(5), "F09-W1234");

    // one chip alone gets its own values
    std::vector<u16> other(98, 0);
    for (size_t i = 0; i < other.size(); i++)
        other[i] = u16((1000 + i) % (mpx2DacMaxValue(int(i % 14), true) + 1));
    // Kept to show that writing to chip 3 alone leaves its neighbour's last stream as it was.
    Bytes before2 = rig.board.lastDacStream(2);
    ASSERT_EQ(rig.dev->setMpx2Dacs(other.data(), 98, 3, 1, 2, 2, 0x55), 0);
    // The array still covers the whole strip when one chip is addressed: chip 3 takes its values
    // from offset 14 * 3 = 42.
    dacsToStreamMPX2(other.data() + 42, expected.data(), 1, true, 1, 2, 2, 0x55);
    EXPECT_EQ(rig.board.lastDacStream(3), expected);
    EXPECT_EQ(rig.board.lastDacStream(2), before2);
    EXPECT_EQ(lastWrite(rig.board, reg(4, 5)), 0) << "serial output off again";
    // Chip indexes run from 0 to 6, so 7 is refused.
    EXPECT_EQ(rig.dev->setMpx2Dacs(other.data(), 98, 7, 0, 0, 0, 0), rv::ERR_INVALID_ARG);
}

TEST(Bqx7Dev, PixelConfigurationAndMatrixWrites)
{
    Bqx7DevRig rig;
    ASSERT_EQ(rig.init(), 0);
    struct {
        u8 cfg;
        u16 word;
    } table[] = {{0x00, 0x2000}, {0x03, 0x0080}, {0xFF, 0x1FC0}, {0x04, 0x2100}};
    // 0x02 has just the inverted bit set and so maps to word 0, which the check of chip 0 below
    // relies on.
    std::vector<u8> cfg(7 * 65536, 0x02);
    // Only pixels 10 to 13 of chip 4 get the table's values, so a wrong chip or pixel offset would
    // show.
    for (size_t i = 0; i < 4; i++)
        cfg[65536 * 4 + 10 + i] = table[i].cfg;
    EXPECT_EQ(rig.dev->setPixelCfg(cfg.data(), cfg.size() - 1), rv::ERR_INVALID_ARG);
    ASSERT_EQ(rig.dev->setPixelCfg(cfg.data(), cfg.size()), 0);
    std::vector<u16> chip4 = rig.board.counterCodes(4);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(chip4[10 + i], table[i].word) << int(table[i].cfg);
    EXPECT_EQ(rig.board.counterCodes(0)[0], 0u);

    // counts go out as counter states, and come back as counts
    std::vector<u16> counts = stripCounts(1);
    EXPECT_EQ(rig.dev->writeMatrix(counts.data(), counts.size() - 1, true), rv::ERR_INVALID_ARG);
    ASSERT_EQ(rig.dev->writeMatrix(counts.data(), counts.size(), true), 0);
    // The last chip is compared, so an error in the step from chip to chip would add up to its
    // largest here.
    std::vector<u16> states(counts.begin() + 65536 * 6, counts.end());
    convertCountsMpx2(states.data(), 65536, false);
    // 65536 pixels of 14 bits take 114688 bytes; the stream has 33 more, as many as a DAC stream.
    Bytes stream(114721);
    serializeMpx2(states.data(), 65536, stream.data(), stream.size(), true);
    EXPECT_EQ(rig.board.lastMatrixStream(6), stream);
    EXPECT_EQ(rig.board.pins() & 0x18u, 0u) << "READ MATRIX mode after the write";

    std::vector<u16> back(7 * 65536);
    // The simulated board hands back what was written, so equality covers both conversions, from
    // counts to states and back.
    ASSERT_EQ(rig.dev->readMatrix(back.data(), back.size(), true), 0);
    EXPECT_EQ(back, counts);
    // Room for a single chip is not enough. The read answers -1 with a text of its own, unlike the
    // write, which answers ERR_INVALID_ARG.
    EXPECT_EQ(rig.dev->readMatrix(back.data(), 65536, true), -1);
    EXPECT_STREQ(rig.dev->lastError(), "Invalid matrix size.");
}

TEST(Bqx7Dev, TimepixClock)
{
    Bqx7DevRig rig;
    ASSERT_EQ(rig.init(), 0);
    struct {
        double in, out;
        int64_t divider;
    } cases[] = {{10.0, 10.0, 15}, {40.0, 37.5, 4}, {100.0, 75.0, 2}, {300.0, 150.0, 1}};
    // The divider is 150 / MHz rounded to the nearest whole number: 40 gives 3.75, so 4, and a
    // real clock of 150 / 4 = 37.5. 300 gives 0.5, which still rounds up to 1.
    for (auto& c : cases) {
        double mhz = c.in;
        // The argument works both ways: it brings the wanted frequency and returns the one the
        // divider really gives.
        EXPECT_EQ(rig.dev->setTimepixClock(&mhz), 0);
        EXPECT_DOUBLE_EQ(mhz, c.out);
        EXPECT_EQ(lastWrite(rig.board, reg(5, 18)), c.divider);
    }
    // no divider: NaN, infinite, not above 0, above 300 MHz (divider 0) or
    // below what the 32-bit register holds
    const double inf = std::numeric_limits<double>::infinity();
    // 301 gives 150 / 301 = 0.498, which rounds to divider 0, and 1e-12 would need a divider of
    // 1.5e14.
    for (double bad : {0.0, -5.0, 301.0, std::nan(""), inf, -inf, 1e-12}) {
        double mhz = bad;
        EXPECT_EQ(rig.dev->setTimepixClock(&mhz), rv::ERR_INVALID_ARG) << bad;
        EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Invalid Timepix clock ")) << rig.dev->lastError();
        EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("MHz (out of range ")) << bad;
    }
    // Still the divider of the last accepted request, 300 MHz, so the refused ones wrote nothing
    // to the register.
    EXPECT_EQ(lastWrite(rig.board, reg(5, 18)), 1);
    // a DAC output selection past the record's bits is refused in the same way
    const std::vector<u16> dacs(7 * 14, 10); // the rig's seven chips
    struct {
        int chip, dac, mode;
        const char* text;
    } selections[] = {{99, 0, 0, "Invalid sense chip 99"}, {0, 16, 0, "Invalid sense DAC 16 (0 to 15)"},
                      {0, 0, 3, "Invalid external DAC mode 3 (0 to 2)"}};
    for (const auto& c : selections) {
        EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, c.chip, c.dac, c.mode, 0));
        EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find(c.text)) << rig.dev->lastError();
    }
}

TEST(Bqx7Dev, ClosedDeviceLeavesTheBoardAlone)
{
    Bqx7DevRig rig;
    ASSERT_EQ(rig.init(), 0);
    EXPECT_EQ(rig.dev->closeDevice(), 0);
    EXPECT_FALSE(rig.dev->isConnected());
    // Counted after closeDevice, so transfers made by the closing itself do not matter.
    unsigned long pipes = rig.board.callCount(SimFpBoard::Call::PipeIn);
    // The same pause comes before the read at the end of this test, which does fetch a new value;
    // here the silence is therefore due to the closed device and not to a recent reading.
    sleepThread(0.11);
    rig.param("Temperature[C]")->getFloat(); // the microcontroller value stays readable
    rig.param("FanSpeed")->setFloat(3.0f);
    EXPECT_EQ(rig.board.callCount(SimFpBoard::Call::PipeIn), pipes);
    // A closed device answers with the positive code 1, so a caller that tests only for negative
    // results would miss it.
    EXPECT_EQ(rig.dev->startAcquisition(1, 0.001), 1);
    u16 dacs[98] = {};
    EXPECT_EQ(rig.dev->setDacs(dacs, 98, -1), 1);
    EXPECT_STREQ(rig.dev->lastError(), "Device not connected or no chip");

    // opened again, the same parameters reach the board again
    ASSERT_EQ(rig.dev->initDevice(), 0);
    rig.board.cpu().setValues(0, {11.0f, 0.0f, 0.0f});
    sleepThread(0.11);
    EXPECT_FLOAT_EQ(rig.param("Temperature[C]")->getFloat(), 11.0f);
}

TEST(Bqx7Dev, InvalidPixelsTakeTheMeanOfTheirNeighbours)
{
    // One chip of 256 x 256 pixels, so index - 256 and index + 256 are the pixels above and below.
    // Pixels not set here are 0 and count as valid neighbours.
    std::vector<u16> m(65536, 0);
    // corner: right 10, below 21
    m[0] = MPX2_INVALID_COUNT;
    m[1] = 10;
    m[256] = 21;
    // inside: 10, 20, 30, 41
    size_t i = 100 * 256 + 100;
    m[i] = MPX2_INVALID_COUNT;
    m[i - 1] = 10;
    m[i + 1] = 20;
    m[i - 256] = 30;
    m[i + 256] = 41;
    // two neighbours in a row: the left one sees 11811 on its right
    size_t j = 200 * 256 + 50;
    m[j] = m[j + 1] = MPX2_INVALID_COUNT;
    // The result is the number of pixels handled, not the number replaced.
    EXPECT_EQ(HwKyz::interpolateInvalidPixels(m.data(), m.size()), m.size());
    // Only neighbours inside the chip are counted: (10 + 21) / 2 = 15.5, rounded to 16.
    EXPECT_EQ(m[0], 16);
    // (10 + 20 + 30 + 41) / 4 = 25.25, rounded to 25.
    EXPECT_EQ(m[i], 25);
    // An invalid neighbour is not left out of the mean: (0 + 11811 + 0 + 0) / 4 = 2952.75, rounded
    // to 2953.
    EXPECT_EQ(m[j], u16(11811.0f / 4 + 0.5f));
    // Pixels are replaced in place in rising order, so the right one already sees 2953 on its
    // left: 2953 / 4 = 738.25, rounded to 738. Working from a copy or in another order would
    // change this result.
    EXPECT_EQ(m[j + 1], u16(float(m[j]) / 4 + 0.5f));
}
