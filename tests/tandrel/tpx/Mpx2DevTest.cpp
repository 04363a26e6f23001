// The Tandrel Timepix camera device: start-up against the simulated camera
// (firmware, chips, clock, parameters), its refusals, and the configuration
// as the camera receives it (DAC streams, matrix, bias, clock, ADC).
#include "Mpx2DevRig.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "rv/Values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

using HwTandrel::Mpx2Dev;

namespace {

// Runs the device against the simulated board and checks both ends: the return code and error text
// on the host side, the commands, registers and counts on the board side. Board settings that
// start-up reads, such as ADC values, are made before init(). Start-up sends commands of its own,
// so tests that inspect later traffic clear the record after init(). Refusal tests then expect
// that record to be still empty, which shows the check came before any sending.
std::vector<std::string> paramNames(rv::IParamMgr* pm)
{
    std::vector<std::string> out;
    rv::PtrList<rv::IParam*> list;
    // A missing manager gives an empty list, so the comparison fails instead of the test crashing.
    if (pm)
        pm->paramList(&list);
    for (u32 i = 0; i < list.size(); i++)
        out.push_back(list.get(i)->name());
    return out;
}

} // namespace

struct InitCase {
    unsigned chips;
    const char* firmware;
    double number;
    uint32_t clockSent;  // divider from firmware 2, else Hz
};

class Mpx2DevInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(Mpx2DevInit, ReadsFirmwareChipsAndSetsTheClock)
{
    const InitCase& c = GetParam();
    Mpx2DevRig rig(c.chips, c.firmware);
    ASSERT_EQ(0, rig.init());
    Mpx2Dev& dev = *rig.dev;
    EXPECT_EQ(c.firmware, dev.firmware());
    EXPECT_DOUBLE_EQ(c.number, dev.firmwareNumber());
    EXPECT_EQ(c.number >= 2.0, dev.multiFrameFirmware());
    EXPECT_TRUE(dev.isConnected());
    EXPECT_EQ(static_cast<int>(c.chips), dev.getChipCount());

    std::vector<std::string> ids = {"A09-W0100", "B09-W0101"};
    // Cuts the list to the chips fitted: one chip leaves just the first ID. A case with three
    // chips would need a third ID here, as resize() would add an empty string.
    ids.resize(c.chips);
    EXPECT_EQ(ids, dev.chipIDs());
    rv::_DevMpxInfo info{};
    dev.devMpxInfo(&info);
    EXPECT_EQ(static_cast<u32>(rv::CHIPTYPE_TPX), info.chipType);
    EXPECT_EQ(c.chips, info.chipCount);
    EXPECT_DOUBLE_EQ(200.0, info.biasMax); // bias type B

    // 72 MHz system clock, 10 MHz asked: divider 7 either way
    EXPECT_EQ(c.clockSent, rig.board.clockValue());
    // 72 / 10 is 7.2 and the divider 7, so the device reports about 10.286 MHz, not the 10 asked
    // for. Older firmware is still sent the 10000000 Hz requested, not the resulting rate.
    EXPECT_NEAR(72.0 / 7, dev.timepixClock(), 1e-9);
    EXPECT_EQ(1u, rig.payloads(3).size()); // one chip reset
}

INSTANTIATE_TEST_SUITE_P(Firmware, Mpx2DevInit,
                         ::testing::Values(InitCase{1, SimTandrelTpxBoard::FIRMWARE_V20, 2.0, 7},
                                           InitCase{2, SimTandrelTpxBoard::FIRMWARE_V20, 2.0, 7},
                                           InitCase{1, SimTandrelTpxBoard::FIRMWARE_V12, 1.2, 10000000},
                                           InitCase{2, SimTandrelTpxBoard::FIRMWARE_V12, 1.2, 10000000}));

TEST(Mpx2DevSetup, OtherFirmwareWarnsAndStillInitialises)
{
    Mpx2DevRig rig(1, "Tandrel v3.7 (01.01.2030)");
    ASSERT_EQ(0, rig.init());
    // The mismatch shows exactly one message and start-up carries on, so init() above still
    // returns 0.
    ASSERT_EQ(1u, rig.host.guiObject().count());
    ShownMessage m = rig.host.guiObject().last();
    EXPECT_EQ("Tandrel Firmware", m.title);
    EXPECT_EQ("The Tandrel has an incompatible firmware: Tandrel v3.7 (01.01.2030).\nPlease use Tandrel v2.0 "
              "(10.03.2017).",
              m.text);
    EXPECT_EQ(3u, m.kind);
    EXPECT_EQ(1, rig.dev->getChipCount());
}

TEST(Mpx2DevSetup, WithoutChipsEveryChipOperationIsRefused)
{
    Mpx2DevRig rig(0);
    ASSERT_EQ(0, rig.init());
    Mpx2Dev& dev = *rig.dev;
    EXPECT_TRUE(dev.isConnected());
    // Both arrays are big enough for one chip, so the refusals below come from the absent chip and
    // not from a short buffer. They return 1, unlike the negative codes for bad arguments.
    std::vector<u16> m(65536, 0);
    u16 dacs[14] = {};
    EXPECT_EQ(1, dev.readMatrix(m.data(), m.size(), true));
    EXPECT_STREQ("Device not connected or no chip", dev.lastError());
    EXPECT_EQ(1, dev.writeMatrix(m.data(), m.size(), true));
    EXPECT_EQ(1, dev.setMpx2Dacs(dacs, 14, -1, 0, 0, 0, 0));
    EXPECT_EQ(1, dev.eraseMatrix());
    EXPECT_EQ(1, dev.startAcquisition(1, 0.01));
    EXPECT_TRUE(rig.payloads(6).empty()); // no FSR read without chips
}

TEST(Mpx2DevSetup, OpenFailureIsReported)
{
    Mpx2DevRig rig;
    // Built by hand because make() would use the description the rig's board is registered under.
    // Declared after the rig, it is destroyed first, while the host it points to still exists.
    Mpx2Dev dev("Tandrel KH2A: 0099", &rig.host, rig.host.logsDir(), rig.host.appDataPath("tandrel.ini"), "A");
    // Installed before initDevice(), or the open failure would not reach the recorder.
    dev.setLogMsgFunc(&LogRecorder::callback, &rig.host.devLog());
    EXPECT_NE(0, dev.initDevice());
    EXPECT_TRUE(rig.host.devLog().contains("Cannot open device Tandrel KH2A: 0099, error="));
    EXPECT_FALSE(dev.isConnected());
}

TEST(Mpx2DevSetup, ParametersAndReadings)
{
    Mpx2DevRig rig;
    rig.board.setAdc(1, 1000); // 357 - 187 = 170
    rig.board.setAdc(6, 1000); // 74.1 V for type B
    ASSERT_EQ(0, rig.init());
    // the host's list gives them in name order
    EXPECT_EQ((std::vector<std::string>{"BiasSense", "DebugLog", "DeviceName", "Firmware", "HwLibVer", "Temperature"}),
              paramNames(rig.dev->parameters()));
    rv::IParam* t = rig.param("Temperature");
    ASSERT_NE(nullptr, t);
    EXPECT_NEAR(170.0, t->getDouble(), 1e-9);
    // A raw 1000 on channel 6 must read as 148.2 V, through the parameter and through the direct
    // call below alike.
    EXPECT_NEAR(148.2, rig.param("BiasSense")->getDouble(), 1e-9);
    // The current starts at 1, so reading 0 afterwards proves that the call wrote it.
    double v = 0, a = 1;
    EXPECT_EQ(0, rig.dev->biasVoltageCurrentSense(&v, &a));
    EXPECT_NEAR(148.2, v, 1e-9);
    EXPECT_EQ(0.0, a);

    // Switching the log off is itself logged, and the line must be in the file by the time the
    // setter returns.
    rig.param("DebugLog")->setBOOL(false);
    EXPECT_NE(std::string::npos, TestTarvo::readFile(rig.dev->debugLogPath()).find("Debug log enabled: 0"));
}

TEST(Mpx2DevSetup, DebugLogIsNamedBySafeSerial)
{
    Mpx2DevRig rig(1, SimTandrelTpxBoard::FIRMWARE_V20, "Tandrel KH2A: ../x/y");
    ASSERT_EQ(0, rig.init());
    std::string path = rig.dev->debugLogPath();
    // The slashes of the serial become underscores, so the name stays one file inside the logs
    // directory; the dots are kept.
    EXPECT_EQ(std::string(rig.host.logsDir()) + "/tandrel__.._x_y.log", path);
    EXPECT_TRUE(TestTarvo::fileExists(path));
}

// ---- configuration --------------------------------------------------------------------------

TEST(Mpx2DevConfig, DacsGoAsTwoStreamsTheFirstAllFF)
{
    for (unsigned chips : {1u, 2u}) {
        Mpx2DevRig rig(chips);
        ASSERT_EQ(0, rig.init());
        rig.board.clearCommands();
        std::vector<u16> dacs(14 * chips);
        // Gives 1, 4, 7, 10, 13, 0, 3 and so on. The 14 values of a chip all differ, and chip 1
        // starts at 11, so swapped DACs or swapped chips show up in the comparison.
        for (size_t i = 0; i < dacs.size(); i++)
            dacs[i] = static_cast<u16>((3 * i + 1) % 16);

        // fewer values than the chips take, a chip the camera lacks: refused
        // with a text, nothing sent
        EXPECT_EQ(-1005, rig.dev->setMpx2Dacs(dacs.data(), dacs.size() - 1, -1, 0, 0, 0, 0));
        EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), "needed")) << rig.dev->lastError();
        EXPECT_EQ(-1005, rig.dev->setDacs(dacs.data(), 1, -1));
        EXPECT_EQ(-1005, rig.dev->setDacs(dacs.data(), dacs.size(), 1000));
        EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), "chip 1000")) << rig.dev->lastError();
        EXPECT_TRUE(rig.board.commands().empty());

        ASSERT_EQ(0, rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0));
        auto writes = rig.payloads(7);
        ASSERT_EQ(2u, writes.size());
        // Each stream counts 33 bytes per chip, after a two-byte big-endian length. Two chips give
        // a length of 66 and a payload of 68 bytes.
        uint32_t n = chips * 33;
        for (const auto& w : writes) {
            EXPECT_EQ(n, beWord(w, 0, 2));
            EXPECT_EQ(2 + n, w.size());
        }
        EXPECT_TRUE(std::all_of(writes[0].begin() + 2, writes[0].end(), [](uint8_t b) { return b == 0xFF; }));
        // the chips hold the values given
        std::vector<u8> stream(1 + 32 * chips, 0xFF);
        // Rebuilds the chain's stream from the registers: one lead byte, then 32 bytes per chip,
        // so chip 1 starts at byte 33. The copy has no bound of its own and relies on records of
        // at most 32 bytes.
        for (unsigned c = 0; c < chips; c++) {
            std::vector<uint8_t> r = rig.board.fsrRecord(c);
            std::copy(r.begin(), r.end(), stream.begin() + 1 + 32 * c);
        }
        std::vector<u16> back(14 * chips);
        int code = 0, mode = 0;
        u32 value = 0;
        streamTPXToDacs(stream.data(), static_cast<int>(chips), 0, code, mode, value, back.data());
        EXPECT_EQ(dacs, back) << chips << " chips";
    }
}

TEST(Mpx2DevConfig, MatrixRoundTrip)
{
    for (unsigned chips : {1u, 2u}) {
        Mpx2DevRig rig(chips);
        ASSERT_EQ(0, rig.init());
        size_t n = chips * 65536;
        std::vector<u16> m(n);
        // Values stay below 11000 and so fit in 14 bits. The first pixel is 0 on chip 0 and 8752
        // on chip 1, so exchanged chips are noticed.
        for (size_t i = 0; i < n; i++)
            m[i] = static_cast<u16>((i * 7 + i / 65536 * 1000) % 11000);
        ASSERT_EQ(0, rig.dev->writeMatrix(m.data(), n, true));
        for (unsigned c = 0; c < chips; c++)
            EXPECT_EQ(std::vector<uint16_t>(m.begin() + c * 65536, m.begin() + (c + 1) * 65536), rig.board.counts(c))
                << "chip " << c;
        // Filled with 1, which differs from the first pixel's 0, so a read that leaves the array
        // untouched cannot pass.
        std::vector<u16> back(n, 1);
        ASSERT_EQ(0, rig.dev->readMatrix(back.data(), n, true));
        EXPECT_EQ(m, back) << chips << " chips";

        // host arrays shorter than the chain: nothing is sent
        rig.board.clearCommands();
        EXPECT_EQ(-1004, rig.dev->writeMatrix(m.data(), n - 1, true));
        EXPECT_EQ(-1004, rig.dev->readMatrix(back.data(), n - 1, true));
        // The pixel configuration takes one byte per pixel, so this too is one element short.
        std::vector<u8> cfg(n - 1, 0);
        EXPECT_EQ(-1004, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
        EXPECT_TRUE(rig.board.commands().empty());
    }
}

// The write payload as the camera takes it: u24 n = chips x 114721, one
// 0xFF, the chips' serial blocks (448-byte rows of 14 bit planes, then 32
// zero bytes), the spare bytes at the end. Chip 0 all 14 bits set, chip 1
// all zero, so every row byte of chip 0 is 0xFF.
TEST(Mpx2DevConfig, MatrixWritePayloadHasOneLeadByteAndTheSpareBytesLast)
{
    for (unsigned chips : {1u, 2u, 3u}) {
        Mpx2DevRig rig(chips);
        ASSERT_EQ(0, rig.init());
        std::vector<u16> m(chips * 65536, 0);
        std::fill(m.begin(), m.begin() + 65536, 0x3FFF);
        rig.board.clearCommands();
        ASSERT_EQ(0, rig.dev->writeMatrix(m.data(), m.size(), false)) << chips << " chips";

        // Each chip accounts for 114688 row bytes, 32 zero bytes and one more. One chip already
        // exceeds 65535, hence the three-byte length: 114721 goes out as 01 C0 21.
        const size_t n = chips * 114721;
        std::vector<uint8_t> want = {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        want.push_back(0xFF);
        want.insert(want.end(), 114688, 0xFF); // chip 0: 256 rows of 448 bytes
        want.insert(want.end(), 32, 0x00);
        want.insert(want.end(), (chips - 1) * 114720, 0x00); // the other chips
        // The single lead byte serves the whole chain, so the count leaves chips - 1 bytes over:
        // none for one chip, two for three.
        want.insert(want.end(), chips - 1, 0x00);            // spare bytes
        std::vector<std::vector<uint8_t>> sent = rig.payloads(8);
        ASSERT_EQ(1u, sent.size());
        // Has to stop the test on a mismatch, because std::mismatch below walks the sent bytes for
        // the full length of the expected ones.
        ASSERT_EQ(want.size(), sent[0].size());
        EXPECT_TRUE(want == sent[0]) << chips << " chips: first difference at byte "
                                     << (std::mismatch(want.begin(), want.end(), sent[0].begin()).first - want.begin());
        EXPECT_EQ(0u, rig.board.matrixRefusals());
    }
}

TEST(Mpx2DevConfig, MatrixReadWithoutTerminationStillGivesTheFrame)
{
    Mpx2DevRig rig;
    rig.board.setCounts(42);
    ASSERT_EQ(0, rig.init());
    std::vector<u16> m(65536, 42);
    ASSERT_EQ(0, rig.dev->writeMatrix(m.data(), m.size(), true));
    // Set after start-up and the write, so that the read alone meets the missing terminator.
    rig.board.setNoTerminator(true);
    std::vector<u16> back(65536, 0);
    EXPECT_EQ(0, rig.dev->readMatrix(back.data(), back.size(), true));
    EXPECT_EQ(m, back);
}

// A voltage within the bias type's range is sent as its code; one outside
// it (or not a number) is refused with -1005 and a text, and the board
// keeps the code it had.
TEST(Mpx2DevConfig, BiasOutsideTheTypeRangeIsRefused)
{
    // The top of a range belongs to it: type B accepts 200 V. The accepted cases all work out at
    // 1.14 codes per volt, as 100 V gives 114 and 50 V gives 57.
    struct Case {
        const char* type;
        double volts;
        int rc;
        int code; // -1: the code before the call
    } cases[] = {
        {"B", 100.0, 0, 114},  {"B", 200.0, 0, 228},  {"B", 500.0, -1005, -1}, {"A", 150.0, -1005, -1},
        {"A", -5.0, -1005, -1}, {"C", 50.0, -1005, -1}, {"E", 50.0, 0, 57},     {"A", NAN, -1005, -1},
        {"A", 0.0, 0, 0},
    };
    // One board serves all cases while init() replaces the device with one of the next bias type,
    // so the code set by one case can carry into the next.
    Mpx2DevRig rig;
    for (const Case& c : cases) {
        ASSERT_EQ(0, rig.init(c.type));
        // Taken after init(), so that anything start-up does to the bias is not counted against
        // setBias().
        const int before = rig.board.biasCode();
        // NAN compares false with both limits, so a test for being below or above the range would
        // let it through; it has to be refused all the same.
        EXPECT_EQ(c.rc, rig.dev->setBias(c.volts)) << c.type << " " << c.volts;
        EXPECT_EQ(c.code < 0 ? before : c.code, rig.board.biasCode()) << c.type << " " << c.volts;
        if (c.rc != 0) {
            EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), "out of range")) << rig.dev->lastError();
        }
    }
}

TEST(Mpx2DevConfig, ClockDividerAndBadClocks)
{
    {
        Mpx2DevRig rig(1, SimTandrelTpxBoard::FIRMWARE_V12);
        ASSERT_EQ(0, rig.init());
        // 72 / 16 is 4.5 and the divider becomes 4. The argument works both ways: it brings the
        // wish and takes back the real clock, 18 MHz.
        double clock = 16.0; // sent in Hz: 72 MHz divided by 4
        EXPECT_EQ(0, rig.dev->setTimepixClock(&clock));
        EXPECT_DOUBLE_EQ(18.0, clock);
        // past the 24 bits the Hz go out in
        rig.board.clearReceived();
        // 100 MHz is 100000000 Hz, while 24 bits end at 16777215. The refusal must leave the
        // caller's value as it was.
        clock = 100.0;
        EXPECT_EQ(-1005, rig.dev->setTimepixClock(&clock));
        EXPECT_DOUBLE_EQ(100.0, clock);
        EXPECT_TRUE(rig.board.received().empty());
    }
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    // 72 / 0.5 is exactly 144, so the clock comes back unchanged.
    double clock = 0.5;
    EXPECT_EQ(0, rig.dev->setTimepixClock(&clock));
    EXPECT_EQ(144u, rig.board.clockValue());
    EXPECT_DOUBLE_EQ(0.5, clock);
    rig.board.clearCommands();
    for (double bad : {0.0, -3.0, static_cast<double>(NAN), static_cast<double>(INFINITY)}) {
        // A copy, since the call takes a pointer through which it can write.
        double c = bad;
        EXPECT_EQ(-1005, rig.dev->setTimepixClock(&c)) << bad;
    }
    EXPECT_EQ(-1005, rig.dev->setTimepixClock(nullptr));
    EXPECT_TRUE(rig.board.commands().empty());
}

TEST(Mpx2DevConfig, AdcChannelsAndConversions)
{
    Mpx2DevRig rig;
    rig.board.setAdc(4, 2000);
    rig.board.setAdc(18, 2000);
    ASSERT_EQ(0, rig.init());
    double v = 0;
    EXPECT_EQ(0, rig.dev->getADC(4, &v));
    EXPECT_DOUBLE_EQ(3.218, v); // (2000 * 103 >> 6) / 1000, not rounded down to 3
    rig.board.clearCommands();
    EXPECT_EQ(0, rig.dev->analogValue(3, &v));
    // Half of what channel 4 gives for the same raw 2000, so the scale depends on the channel.
    EXPECT_DOUBLE_EQ(1.609, v);
    ASSERT_EQ(1u, rig.payloads(17).size());
    // Analog value 3 is read from channel 18, and the request's payload is that channel number
    // alone.
    EXPECT_EQ(std::vector<uint8_t>{18}, rig.payloads(17)[0]);

    rig.board.clearCommands();
    // Channel 18 was accepted above, so 19 is the first index past the end. Analog value 4 fails
    // the same way, after its mapping to a channel.
    EXPECT_EQ(-1, rig.dev->getADC(19, &v));
    EXPECT_STREQ("Invalid ADC channel index (19)", rig.dev->lastError());
    EXPECT_EQ(-1, rig.dev->analogValue(4, &v)); // channel 21
    EXPECT_TRUE(rig.board.commands().empty());
}

TEST(Mpx2DevConfig, CameraErrorsPassThrough)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setBadStatus(3);
    EXPECT_EQ(-4, rig.dev->eraseMatrix());
    EXPECT_STREQ("Cannot erase matrix (Command failed (error code: 3))", rig.dev->lastError());
    // Cleared first, so that the next failure comes from the wrong echo and not from the status.
    rig.board.setBadStatus(0);
    // Given in decimal; the error text prints command codes in hexadecimal, so 23 appears as 17.
    rig.board.setWrongEcho(23);
    EXPECT_EQ(-5, rig.dev->resetMedipix());
    EXPECT_STREQ("Cannot reset chip (Instead of response 03 (ResetTpx) received 17 (Unknown))", rig.dev->lastError());
}

TEST(Mpx2DevConfig, PrivateInterface)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rv::IObject* o = rig.dev->privateInterface();
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(1412157341u, o->getObjectID());
    EXPECT_STREQ("TandrelMpx2DevPrivateInterface", o->getObjectName());
    // This cast is not checked at run time; the ID and name above are what identify the interface
    // to a caller.
    auto* p = static_cast<HwTandrel::ITandrelMpx2Dev*>(o);
    // Room for a one-byte reply. It starts at 0, so the 1 expected below has to come from the
    // camera.
    char count = 0;
    EXPECT_EQ(0, p->sendCmdAndWaitForResp(5, nullptr, 0, &count, 1, 2.0));
    EXPECT_EQ(1, count);
}
