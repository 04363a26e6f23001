// The Ovarin Timepix3 device on its simulated board: initialisation (pin
// sequence, links, chip ID, parameters, log name) and the chip's
// configuration, readings and answers that are wrong.
#include "Tpx3Rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using HwOvarin::Tpx3Dev;

// True when needle occurs as one unbroken run anywhere in hay, so a packet is found whatever
// traffic surrounds it.
bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Copies the pin writes (peripheral 1, command 1) in the order the board logged them; the search
// for the first write with the clock bit relies on that order.
std::vector<SimPacket> pinWrites(const SimOvarinTpx3Board& b)
{
    std::vector<SimPacket> out;
    for (const SimPacket& p : b.packets())
        if (p.perif == 1 && p.cmd == 1)
            out.push_back(p);
    return out;
}

TEST(OvarinTpx3Init, LinksFollowTheChannelCount)
{
    struct Case {
        const char* settings;
        uint8_t mask;
        uint32_t links; // pin bits 16-19
    } cases[] = {
        {"", 0x07, 0x7},
        {"[Settings]\nTpx3DataChannelCount=4\n", 0x0F, 0xF},
        {"[Settings]\nTpx3DataChannelCount=1\n", 0x01, 0x1},
        // outside 1-4: two links, on the chip and on the board alike
        {"[Settings]\nTpx3DataChannelCount=7\n", 0x03, 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // A new rig for each case starts with an empty packet log, so the count of flags-4 writes
        // below covers one initialisation only.
        Tpx3Rig rig(c.settings);
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(c.mask, rig.board.chip().periphery().outputLinks());
        EXPECT_EQ(c.links, (rig.board.pins() >> 16) & 0xF);
        // the clock output goes on once, in the one write with flags 4
        std::vector<SimPacket> pins = pinWrites(rig.board);
        // Bit 10 of the written word is the clock output. The first write that sets it must carry
        // flags 4, and the count below shows that no other write does, so both checks point at the
        // same packet.
        auto first = std::find_if(pins.begin(), pins.end(), [](const SimPacket& p) { return p.word() & (1u << 10); });
        ASSERT_NE(pins.end(), first);
        EXPECT_EQ(4, first->flags);
        EXPECT_EQ(1, std::count_if(pins.begin(), pins.end(), [](const SimPacket& p) { return p.flags == 4; }));
    }
}

TEST(OvarinTpx3Init, IdentityParametersAndLog)
{
    Tpx3Rig rig;
    ASSERT_EQ(0, rig.init());
    EXPECT_TRUE(rig.dev->isConnected());
    rv::StrList ids;
    rig.dev->chipIDList(&ids);
    ASSERT_EQ(1u, ids.size());
    EXPECT_STREQ("A01-W0005", ids.get(0));
    rv::_DevInfo info{};
    rig.dev->devInfo(&info);
    EXPECT_STREQ("Ovarin", info.ifaceName);
    EXPECT_EQ(1234u, info.serialNumber);
    EXPECT_EQ(rig.host.logPath("ovarin_1234.log"), rig.dev->debugLogPath());
    EXPECT_EQ(10u, rig.dev->parameters()->count());
    EXPECT_STREQ("Firmware 3.2 Tpx3 (sim)", rig.dev->parameters()->get("Firmware Version")->getString().c_str());
    EXPECT_EQ(16, rig.dev->parameters()->get("ClkPhaseShiftNum")->getByte());
    // bias set to 1 V at start-up
    EXPECT_EQ(255, rig.board.biasCode());
}

TEST(OvarinTpx3Init, BoardWithoutChipIsRefused)
{
    Tpx3Rig rig("", 100.0, "ovqnochip");
    rig.board.setNoChip(true);
    EXPECT_NE(0, rig.init());
    EXPECT_FALSE(rig.dev->isConnected());
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("The Timepix3 chip does not answer"))
        << rig.dev->lastError();
}

// The serial is the text after the colon, cut at the next space: "1234 A" gives 1234, and a name
// without a colon gives an empty string. Path characters come through unchanged, so the log name
// has to deal with them itself, which the next test checks.
TEST(OvarinTpx3Init, SerialOfTheDescription)
{
    EXPECT_EQ("1234", Tpx3Dev::serialFromName("Brastel Ovarin KX7: 1234 A"));
    EXPECT_EQ("", Tpx3Dev::serialFromName("Brastel Ovarin KX7"));
    EXPECT_EQ("../x", Tpx3Dev::serialFromName("Brastel Ovarin KX7: ../x"));
}

TEST(OvarinTpx3Init, SerialCannotMoveTheLog)
{
    // Declaration order matters: dev keeps a pointer to host and talks to a board of the set, so
    // it is declared last and destroyed first.
    SimFtdiBoardSet boards;
    boards.add<SimOvarinTpx3Board>("Brastel Ovarin KX7: ../../evil");
    TestTarvo host("ovqserial");
    Tpx3Dev dev("Brastel Ovarin KX7: ../../evil", &host, host.logsDir(), "");
    ASSERT_EQ(0, dev.initDevice());
    std::string path = dev.debugLogPath();
    EXPECT_EQ(0u, path.find(std::string(host.logsDir()) + "/ovarin_"));
    // The search starts just behind the separator that follows the logs directory. Finding no
    // further slash means the log lies directly in that directory, not in one below or above it.
    EXPECT_EQ(std::string::npos, path.find('/', std::string(host.logsDir()).size() + 1)) << path;
    dev.closeDevice();
}

// One initialised rig serves all tests of this fixture, so registers, DACs and bias keep what an
// earlier test wrote. Each test therefore sets the values it checks and clears the board's logs
// before it looks at traffic.
class OvarinTpx3Config : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rig = new Tpx3Rig("", 100.0, "ovqcfg");
        ASSERT_EQ(0, rig->init());
    }
    static void TearDownTestSuite()
    {
        delete rig;
        rig = nullptr;
    }
    static Tpx3Rig* rig;
};
Tpx3Rig* OvarinTpx3Config::rig = nullptr;

TEST_F(OvarinTpx3Config, DacPacketOnTheWire)
{
    // Without this, a match could come from a DAC packet sent earlier on the shared rig.
    rig->board.clearReceived();
    ASSERT_EQ(0, rig->dev->setDac(0, 4, 300)); // host index 4 is chip DAC code 5
    // The bytes 0x25 0x85 hold value and code in one word, high byte first: 300 * 32 + 5 = 9605 =
    // 0x2585. The code fills the low five bits.
    EXPECT_TRUE(contains(rig->board.received(), {0x55, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xAA, 0x00, 0xAA,
                                                 0x00, 0x00, 0x00, 0x00, 0x02, 0x25, 0x85, 0x00}));
    EXPECT_EQ(300, rig->board.chip().periphery().dac[5]);
    uint16_t v = 0;
    // The manager takes the chip's own DAC code, 5, where setDac took the host index 4.
    ASSERT_EQ(0, rig->mgr().readDac(5, &v));
    EXPECT_EQ(300, v);
    EXPECT_EQ(rv::ERR_NOT_SUPPORTED, rig->dev->setDacs(nullptr, 0, 0));
    EXPECT_STREQ("Unsupported function for Tpx3 chip", rig->dev->lastError());
}

TEST_F(OvarinTpx3Config, RegistersReadBack)
{
    rv::_Tpx3GeneralConfig g{};
    g.polarity = 1;
    g.opMode = 2;
    g.grayCnt = 1;
    g.timeroverflw = 1;
    ASSERT_EQ(0, rig->dev->setGeneralConfig(g));
    HwOvarin::Tpx3GenCfg back;
    ASSERT_EQ(0, rig->mgr().readGenCfg(&back));
    // The host's polarity is inverted on its way into the register: 1 set above reads back as 0.
    // The other fields pass unchanged.
    EXPECT_EQ(0, back.polarity);
    EXPECT_EQ(2, back.opMode);
    EXPECT_EQ(1, back.grayCnt);
    EXPECT_EQ(1, back.timeroverflw);
    // Comparing whole images also covers the fields not checked one by one, and shows that the
    // manager's stored copy agrees with the chip.
    EXPECT_EQ(rig->mgr().genCfg().image(), back.image());

    HwOvarin::Tpx3OutputCfg out;
    ASSERT_EQ(0, rig->mgr().readOutputCfg(&out));
    EXPECT_EQ(rig->mgr().outputCfg().image(), out.image());
    HwOvarin::Tpx3PllCfg pll;
    ASSERT_EQ(0, rig->mgr().readPllCfg(&pll));
    EXPECT_EQ(4, pll.phShiftNum);
    EXPECT_EQ(rig->mgr().pllCfg().image(), pll.image());
    HwOvarin::Tpx3PwrPulsing pp;
    pp.bitsA = 5;
    pp.bitsD = 3;
    pp.flagE = 1;
    ASSERT_EQ(0, rig->mgr().setPwrPulsingCfg(pp));
    HwOvarin::Tpx3PwrPulsing ppBack;
    ASSERT_EQ(0, rig->mgr().readPwrPulsingCfg(&ppBack));
    EXPECT_EQ(pp.image(), ppBack.image());
}

TEST_F(OvarinTpx3Config, TestPulsesAndColumnRegister)
{
    // 37 is odd, so i * 37 + 1 modulo 256 gives 32 different bytes (i = 7 gives 260, stored as 4).
    // A swapped or shifted byte in the column register would show.
    std::vector<uint8_t> ctpr(32);
    for (size_t i = 0; i < ctpr.size(); i++)
        ctpr[i] = static_cast<uint8_t>(i * 37 + 1);
    // Period and count are held to their register ranges: 70000 pulses become 0xFFFF and a period
    // of 0 becomes code 1. 1.625e-5 s gives code 10, so 1e-3 s, about 61 times longer, would pass
    // 255 on that scale and stops there.
    struct Case {
        uint32_t count;
        double period;
        uint8_t code;
        uint16_t number;
    } cases[] = {{10, 1e-3, 255, 10}, {70000, 0.0, 1, 0xFFFF}, {5, 1.625e-5, 10, 5}};
    for (const Case& c : cases) {
        ASSERT_EQ(0, rig->dev->setTestPulseCfg(c.count, c.period, 3, true, false, ctpr.data()));
        uint8_t phase = 0, period = 0;
        uint16_t n = 0;
        ASSERT_EQ(0, rig->mgr().readTpCfg(&phase, &period, &n));
        EXPECT_EQ(3, phase);
        EXPECT_EQ(c.code, period);
        EXPECT_EQ(c.number, n);
    }
    EXPECT_EQ(1, rig->mgr().genCfg().seltpdig);
    // The fill value differs from the expected pattern, so a read that leaves the buffer untouched
    // fails.
    std::vector<uint8_t> back(32, 0xEE);
    ASSERT_EQ(0, rig->mgr().readCTPR(back.data()));
    EXPECT_EQ(ctpr, back);
    EXPECT_EQ(-1004, rig->dev->setTestPulseCfg(1, 1e-3, 0, false, false, nullptr));
}

TEST_F(OvarinTpx3Config, PixelConfigurationRoundTrip)
{
    // One byte for each pixel of the 256 x 256 matrix, of which the low six bits are used. The
    // fixed seed repeats the same data on each run.
    std::vector<uint8_t> cfg(65536);
    std::mt19937 gen(7);
    for (uint8_t& c : cfg)
        c = static_cast<uint8_t>(gen() & 0x3F);
    rig->board.clearPackets();
    ASSERT_EQ(0, rig->dev->setPixelCfg(cfg.data(), cfg.size()));
    // 65536 pixels of 6 bits make 49152 bytes, or 12288 for each of four blocks; a block's payload
    // is 32 bytes longer, 12320. The other 8 bytes are the 7 up to and including the command byte
    // at index 6, and one at the end.
    size_t blocks = 0;
    for (const SimPacket& p : rig->board.packets())
        if (p.perif == 1 && p.cmd == 0 && p.data.size() == 12320 + 8) {
            EXPECT_EQ(0x80, p.data[6]);
            if (blocks == 0) {
                EXPECT_TRUE(std::all_of(p.data.begin() + 7 + 24, p.data.begin() + 7 + 32, [](uint8_t b) { return b == 0; }));
            }
            blocks++;
        }
    EXPECT_EQ(4u, blocks);
    EXPECT_EQ(cfg, rig->board.chip().pixelConfigHostLayout());
    // 0xFF cannot occur in cfg, whose values end at 0x3F, so a pixel the read skips is noticed.
    std::vector<uint8_t> back(65536, 0xFF);
    ASSERT_EQ(0, rig->dev->readPixelCfg(back.data(), back.size()));
    EXPECT_EQ(cfg, back);
    // host buffers shorter than the matrix are refused
    EXPECT_EQ(-1004, rig->dev->setPixelCfg(cfg.data(), 100));
    // 65535 is one byte short, which tests the limit itself.
    EXPECT_EQ(-1004, rig->dev->readPixelCfg(back.data(), 65535));
}

TEST_F(OvarinTpx3Config, BiasAdcAndTemperature)
{
    // The codes fit a falling line from 255 at 1 V to 21 at 100 V: 50 V gives 255 - 234 * 49 / 99
    // = 139.2, so 139. Voltages outside that range take the code of the nearer end.
    struct Case {
        double volts;
        uint8_t code;
    } cases[] = {{150, 21}, {100, 21}, {0, 255}, {-5, 255}, {50, 139}};
    for (const Case& c : cases) {
        ASSERT_EQ(0, rig->dev->setBias(c.volts));
        EXPECT_EQ(c.code, rig->board.biasCode()) << c.volts;
    }
    // One step of a 12-bit converter over 2.5 V, about 0.6 mV, is the tolerance for the readings.
    const double lsb = 2.5 / 4095;
    rig->board.setAdcVoltage(5, 1.25);
    EXPECT_NEAR(1.25, rig->dev->adcValue(5), lsb);
    ASSERT_EQ(0, rig->dev->setDac(0, 0, 255));
    ASSERT_EQ(0, rig->dev->senseDac(0, 0)); // chip DAC 1
    double v = 0;
    ASSERT_EQ(0, rig->dev->analogValue(0, &v));
    // The simulated DAC 1 at 255 puts out 0.1 + 255 / 511, about 0.599 V.
    EXPECT_NEAR(0.1 + 255 / 511.0, v, lsb);
    {
        std::lock_guard<std::recursive_mutex> lock(rig->board.mutex());
        rig->board.chip().setTemperature(45.0);
    }
    rig->board.clearReceived();
    EXPECT_NEAR(45.0, rig->dev->temperature(), 1.0);
    // the temperature senses the band gap (28) and the temperature (29), then
    // the DAC the host chose again: the ADC reads that DAC as before
    auto senseDacPacket = [](uint8_t code) {
        return std::vector<uint8_t>{0x55, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xAA,
                                    0x00, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, code, 0x00};
    };
    std::vector<uint8_t> senses;
    const std::vector<uint8_t> wire = rig->board.received();
    // Tries the 19-byte packet at each offset, so the senses are collected in wire order. Writing
    // the bound as at + 19 keeps the unsigned arithmetic from wrapping when fewer than 19 bytes
    // arrived.
    for (size_t at = 0; at + 19 <= wire.size(); at++)
        for (uint8_t code : {uint8_t(28), uint8_t(29), uint8_t(1)})
            if (std::equal(wire.begin() + long(at), wire.begin() + long(at) + 19, senseDacPacket(code).begin()))
                senses.push_back(code);
    // Equality checks order and number together: a missing, repeated or late restoring sense
    // fails.
    EXPECT_EQ((std::vector<uint8_t>{28, 29, 1}), senses);
    double after = 0;
    ASSERT_EQ(0, rig->dev->analogValue(0, &after));
    EXPECT_NEAR(v, after, lsb);
}

TEST_F(OvarinTpx3Config, WrongCommandEndsFail)
{
    struct Case {
        std::array<uint8_t, 6> end;
        const char* text;
    } cases[] = {
        {{0x61, 0x00, 0, 0, 0, 0}, "(invalid perifery)"},
        {{0x72, 0x00, 0, 0, 0, 0}, "(not command end)"},
        {{0x71, 0x30, 0, 0, 0, 0}, "(command end to different perifery)"},
    };
    for (const Case& c : cases) {
        // The wrong end is used up by one command, so it is set again for each case.
        rig->board.setNextCommandEnd(c.end);
        EXPECT_EQ(-1, rig->dev->setDac(0, 1, 10));
        EXPECT_NE(std::string::npos, std::string(rig->dev->lastError()).find(c.text)) << rig->dev->lastError();
        rig->dev->lastError();
    }
    EXPECT_EQ(0, rig->dev->setDac(0, 1, 10)); // the next command is answered rightly again
}

// A host that closes the device from its log callback, on the message of a
// refused start: the start returns its refusal and the device is closed
// (the start held its own thread lock across the message and took it again
// in the close).
TEST(OvarinTpx3Close, FromTheLogCallbackOfARefusedStart)
{
    auto* rig = new Tpx3Rig("", 100.0, "ovqlogclose");
    ASSERT_EQ(0, rig->init());
    struct Host {
        HwOvarin::Tpx3Dev* dev;
        std::atomic<int> closes{0};
        static void log(u32, const char*, void* user)
        {
            Host* h = static_cast<Host*>(user);
            // Only the first message closes the device; a message logged during the close enters
            // here again and is merely counted.
            if (h->closes++ == 0)
                h->dev->closeDevice();
        }
    } host{rig->dev.get()};
    rig->dev->setLogMsgFunc(&Host::log, &host);
    // The result and the promise are shared with the detached thread, which may outlive this
    // function if the wait below times out.
    auto rc = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    HwOvarin::Tpx3Dev* dev = rig->dev.get();
    std::thread([dev, rc, done] {
        *rc = dev->startAcquisition(1, -1.0);
        // Set after rc is stored, so once the future is ready the result can be read.
        done->set_value();
    }).detach();
    // a start that never returns leaves the rig to it (deleting it would wait too)
    ASSERT_EQ(std::future_status::ready, returned.wait_for(std::chrono::seconds(20))) << "the start did not return";
    EXPECT_EQ(rv::ERR_INVALID_ARG, rc->load());
    EXPECT_GE(host.closes.load(), 1);
    // These arguments differ from the refused ones in having a positive time, so the refusal comes
    // from the closed state.
    EXPECT_NE(0, rig->dev->startAcquisition(1, 0.01)); // closed
    EXPECT_EQ(0u, rig->host.devEvents().count());
    delete rig;
}

} // namespace
