// The Tandrel Timepix2 camera device on the simulated camera: start-up and
// its refusals, log levels, parameters, stored configuration, matrix and
// pixel configuration transfers, chip settings and their refusals.
#include "Tpx2DevRig.h"
#include "../BadBiasWhileBusy.h"

#include "HostParams.h"
#include "TestSettings.h"
#include "rv/Values.h"
#include "runtime/TimeUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

using HwTandrel::Tpx2CmdMgr;
using HwTandrel::Tpx2Dev;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Counts the commands that begin with the prefix: rfind with position 0 can match only at the
// start of the string, so a prefix further inside a command does not count.
size_t cpuCommandCount(const SimTandrelBoard& b, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& c : b.cpuCommands())
        if (std::string(c.begin(), c.end()).rfind(prefix, 0) == 0)
            n++;
    return n;
}

// Returns the values in the order they were written, repeats included, so a test can check the
// sequence as well as the number of writes to one register.
std::vector<uint16_t> registerValues(const SimTandrelBoard& b, uint8_t perif, uint8_t addr)
{
    std::vector<uint16_t> v;
    for (const auto& w : b.regWrites())
        if (w.perif == perif && w.addr == addr)
            v.push_back(w.value);
    return v;
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Writes the mode straight into the second byte of the config, with the rest value-initialised.
// This depends on the struct's layout: if a field moves in front of the mode, the tests using this
// helper set something else.
rv::_Tpx2Config configWithMode(u8 opm)
{
    rv::_Tpx2Config c{};
    reinterpret_cast<u8*>(&c)[1] = opm;
    return c;
}

} // namespace

TEST(TandrelTpx2Dev, StartUpPowersResetsClocksAndIdentifiesTheChip)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    Tpx2Dev& dev = *rig.dev;
    EXPECT_TRUE(dev.isConnected());
    EXPECT_EQ("E04-W0291", dev.chipID());
    EXPECT_NEAR(1.9, dev.cpuFirmwareVersion(), 1e-9);
    rv::_DevInfo info{};
    dev.devInfo(&info);
    EXPECT_EQ(4u, info.devKind);
    // The serial number is the trailing part of the description, "0042", read as a decimal number.
    EXPECT_EQ(42u, info.serialNumber);
    rv::_DevTpx2Info t2{};
    dev.devTpx2Info(&t2);
    EXPECT_EQ(65536u, t2.value1);
    rv::_DevMpxInfo mi{};
    dev.devMpxInfo(&mi);
    // Comes from the line BiasMax=100 in the parameter text that the rig stores on the board.
    EXPECT_EQ(100.0, mi.biasMax);
    EXPECT_EQ(7u, mi.acqModes);

    // power off, on, reset (with 1024 zeros on the chip path), ToT clock 0x301
    std::vector<uint16_t> pins = registerValues(rig.board, 1, 1);
    ASSERT_GE(pins.size(), 4u);
    // Bit 0 is the power pin, so 6 is the chip switched off with the other two pins high, and 7 is
    // power on. The size check above guards these accesses.
    EXPECT_EQ(6, pins[0]);
    EXPECT_EQ(7, pins[1]);
    bool zeros = false;
    // The position of the zero block among the start-up frames is left open; one block of exactly
    // 1024 zero bytes is enough.
    for (const auto& b : rig.board.chipBlocks())
        zeros = zeros || (b.size() == 1024 && std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }));
    EXPECT_TRUE(zeros);
    // The list must hold this single value, so start-up may write the clock register just once.
    EXPECT_EQ((std::vector<uint16_t>{0x301}), registerValues(rig.board, 1, 4));
    EXPECT_EQ(50.0, dev.totClock());
    // Held to the end of the test. The mutex is recursive, so board calls made below on this
    // thread may take it again.
    Lock l(rig.board.mutex());
    const SimTpx2Chip& chip = rig.board.chip();
    EXPECT_EQ(254, chip.dacs.at(0x88));
    EXPECT_EQ(254, chip.dacs.at(0x89));
    // Taking the last five commands pins down the order: the resets of counters A to D, then the
    // ToA divider, with nothing sent to the chip after them.
    const std::vector<uint8_t> tail(chip.commands.end() - 5, chip.commands.end());
    EXPECT_EQ((std::vector<uint8_t>{0xFA, 0xFB, 0xFC, 0xFD, 0x81}), tail); // counters reset, ToA divider
    EXPECT_TRUE(rig.board.chipPowered());
    EXPECT_TRUE(TestTarvo::fileExists(rig.host.logPath("tandreltpx2_0042.log")));
    EXPECT_TRUE(rig.host.devLog().entries().empty() || !contains(rig.host.devLog().last(), "failed"));
}

TEST(TandrelTpx2Dev, ChipWithoutIdGetsOneFromTheSerial)
{
    // The three ways to have no ID: the chip does not answer the request (0), or it answers with
    // all zeros (1) or all ones (2).
    for (int knob = 0; knob < 3; knob++) {
        Tpx2DevRig rig;
        if (knob == 0)
            rig.board.setChipIdMissing(true);
        else
            rig.board.setChipId(knob == 1 ? 0x00000000 : 0xFFFFFFFF);
        ASSERT_EQ(0, rig.init()) << knob;
        EXPECT_EQ("X00-W0042", rig.dev->chipID()) << knob;
        EXPECT_TRUE(contains(rig.logText(), "ChipID is: X00-W0042")) << knob;
        // a chip is there all the same: the device acquires
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001)) << knob;
        EXPECT_TRUE(rig.host.devEvents().waitFor(2, 60000)) << knob;
    }
}

TEST(TandrelTpx2Dev, BoardCpuKeyAndSilentBoards)
{
    {
        Tpx2DevRig rig; // CPU firmware 1.0: no key asked
        rig.board.setCpuVersion("TDCP", 1, 0);
        rig.board.setCpuKey(0x12345678);
        EXPECT_EQ(0, rig.init());
        // The key set above is wrong, yet start-up succeeds, because for this firmware the "*k"
        // command is not sent at all.
        EXPECT_EQ(0u, cpuCommandCount(rig.board, "*k"));
    }
    {
        Tpx2DevRig rig;
        rig.board.setCpuKey(0x12345678);
        // The same wrong key with the default firmware, which is asked for it: start-up fails, the
        // device reports status 2, raises event 8 and does not stay connected.
        EXPECT_EQ(-2, rig.init());
        EXPECT_EQ(2, rig.dev->deviceStatus());
        EXPECT_TRUE(contains(rig.dev->lastError(), "Cannot initialize device: CPU communication error."));
        EXPECT_TRUE(rig.host.devEvents().waitFor(8, 60000));
        EXPECT_FALSE(rig.dev->isConnected());
    }
    {
        Tpx2DevRig rig; // nothing answers at all
        rig.board.setSilentFpga(true);
        rig.board.setCpuSilent(true);
        EXPECT_EQ(-2, rig.init());
        EXPECT_EQ(2, rig.dev->deviceStatus());
    }
}

TEST(TandrelTpx2Dev, DebugLogLevels)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    const std::string afterInit = rig.logText();
    EXPECT_TRUE(contains(afterInit, "Lib Version     : Version 2.1 (Nov 28 2024)")); // level 3 during start-up
    EXPECT_TRUE(contains(afterInit, "Initialization finished."));
    ASSERT_EQ(0, rig.dev->setDac(0, 3, 9));
    // The whole text is compared, so a single line added by the setDac call would fail the test.
    EXPECT_EQ(afterInit, rig.logText()); // level 1 after it

    rv::IParam* p = rig.dev->parameters()->get("DebugLog");
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(0, hostWrite(p, "0"));
    EXPECT_TRUE(contains(rig.logText(), "Debug log enabled: 0"));
    ASSERT_EQ(0, rig.dev->setDac(0, 3, 9));
    // The same DAC call is made under each setting, and the log is read only for its line: absent
    // after "0", present after "1". The value 9 is written each time, so the setting is what makes
    // the difference.
    EXPECT_FALSE(contains(rig.logText(), "Set DAC 3")); // level 2
    ASSERT_EQ(0, hostWrite(p, "1"));
    ASSERT_EQ(0, rig.dev->setDac(0, 3, 9));
    EXPECT_TRUE(contains(rig.logText(), "Set DAC 3 (VBIAS_LS_OFF) value = 9"));
}

TEST(TandrelTpx2Dev, ParametersInOrderWithFlashToaVersion)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rv::PtrList<rv::IParam*> list;
    ASSERT_EQ(0, rig.dev->parameters()->paramList(&list));
    std::vector<std::string> names;
    for (u32 i = 0; i < list.size(); i++)
        names.push_back(list.get(i)->name());
    // the test host lists its parameters by name
    std::vector<std::string> expected{"HwLibVer", "Firmware", "FirmwareCpu", "DeviceName", "DebugLog",
                                        "BiasSenseVoltage", "BiasSenseCurrent", "TemperatureCpu",
                                        "PowerSupplyVoltage", "CPUSupplyVoltage", "ChipLDOVoltage",
                                        "DeviceInputCurrent", "ChipCurrent", "ReadoutClock", "TrgStg", "IsMaster",
                                        "MaxAllowedChipTemp", "Motohours", "ToAVersion"};
    // Both lists are sorted because the host hands parameters out by name; this checks which
    // parameters exist, not the order in which the device added them.
    std::sort(expected.begin(), expected.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(expected, names);
    rv::IParamMgr* pm = rig.dev->parameters();
    // The value is the ToaVersion=3 line of the rig's parameter text.
    EXPECT_EQ("3", hostRead(pm, "ToAVersion"));
    EXPECT_EQ("34.5", hostRead(pm, "TemperatureCpu"));
    EXPECT_EQ("2468", hostRead(pm, "Motohours"));
    EXPECT_EQ("50", hostRead(pm, "ReadoutClock"));
    EXPECT_EQ("3", hostRead(pm, "TrgStg"));

    // a board CPU without the supply commands has no such parameters
    Tpx2DevRig bare("Tandrel KB8: 0043");
    // The command list has to be cut down before init, since the parameters are set up from what
    // the board CPU offers at start-up.
    bare.board.setCmdList("y");
    ASSERT_EQ(0, bare.init());
    // Five fewer than the 19 names expected above.
    EXPECT_EQ(14u, bare.dev->parameters()->count());
}

TEST(TandrelTpx2Dev, StoredConfigurationRoundTripAndLoadFailure)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    EXPECT_TRUE(rig.dev->isConfigurationInDeviceSupported());
    EXPECT_FALSE(rig.dev->hasConfigurationInDevice());
    std::vector<u8> image(300);
    // The pattern wraps at 256 and the image is longer than that, so its length needs more than
    // one byte in the stored header.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = u8(i * 13);
    TestSettingsBin saved(image);
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->saveConfigurationToDevice(&saved));
    EXPECT_EQ(100, rig.host.devEvents().events().back().arg);
    // The stored image starts with a four-letter tag, followed by the length as four bytes, high
    // byte first: 0, 0, 1, 44 is 256 + 44 = 300.
    EXPECT_EQ((std::vector<uint8_t>{'T', 'Q', 'C', 'F', 0, 0, 1, 44}), rig.board.flash(0, 8));
    EXPECT_TRUE(rig.dev->hasConfigurationInDevice());
    TestSettingsBin loaded;
    ASSERT_EQ(0, rig.dev->loadConfigurationFromDevice(&loaded));
    EXPECT_EQ(image, loaded.image());
    // The flash content is still good, as the load just before showed, so the error below comes
    // from the settings object refusing the data.
    loaded.setFailing(true);
    EXPECT_EQ(rv::ERR_FLASH, rig.dev->loadConfigurationFromDevice(&loaded));
    EXPECT_EQ("Loading flash data failed", rig.host.devLog().last());
}

TEST(TandrelTpx2Dev, MatrixWordsFollowTheOperationMode)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    {
        Lock l(rig.board.mutex());
        // Counters A to D get four different values, so that the place of each one can be told
        // from the pixel word.
        const uint16_t c[4] = {5, 1, 2, 3};
        for (unsigned k = 0; k < 4; k++)
            rig.board.chip().counters[k].assign(65536, c[k]);
    }
    // Modes 0 and 8 put A at bit 0, B at 10, C at 20 and D at 24. In modes 1 and 9, B and D join
    // into one 14-bit field from bit 10, (1 << 4 | 3) << 10, with C at 24. Modes 2 and 11 use A
    // and D, modes 4 and 6 only A, and mode 12 reads no counter.
    struct Case {
        u8 opm;
        u32 word;
        size_t reads;
    } cases[] = {
        {0, 3u << 24 | 2u << 20 | 1u << 10 | 5u, 4}, {8, 3u << 24 | 2u << 20 | 1u << 10 | 5u, 4},
        {1, 2u << 24 | 1u << 14 | 3u << 10 | 5u, 4}, {9, 2u << 24 | 1u << 14 | 3u << 10 | 5u, 4},
        {2, 3u << 10 | 5u, 2},  {11, 3u << 10 | 5u, 2}, {4, 5u, 1}, {6, 5u, 1}, {12, 0u, 0},
    };
    std::vector<u32> frame(65536);
    for (const Case& c : cases) {
        ASSERT_EQ(0, rig.dev->setConfig(configWithMode(c.opm))) << int(c.opm);
        // The mode goes first and the write log is cleared after it, so the count below covers the
        // read-out alone.
        rig.board.clearRegWrites();
        // The filler shows that the pixel words are really written, even in mode 12, where no
        // counter is read and the result must be 0.
        std::fill(frame.begin(), frame.end(), 0xDEADBEEF);
        ASSERT_EQ(0, rig.dev->readMatrix(frame.data(), frame.size(), true)) << int(c.opm);
        EXPECT_EQ(c.word, frame[0]) << int(c.opm);
        EXPECT_EQ(c.word, frame[65535]) << int(c.opm);
        // Each counter read-out starts with one write to register 3, so the number of writes is
        // the number of counters the mode needed.
        EXPECT_EQ(c.reads, registerValues(rig.board, 1, 3).size()) << int(c.opm);
    }
}

TEST(TandrelTpx2Dev, WrittenMatrixReadsBack)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    // Mode 0 returns all four counters; in a mode that leaves some out, the words could not come
    // back whole.
    ASSERT_EQ(0, rig.dev->setConfig(configWithMode(0)));
    std::vector<u32> in(65536), out(65536);
    // Each field stays within its counter's width (4, 4, 10 and 10 bits), and the fields repeat at
    // different periods, so swapped counters or shifted pixels would not go unnoticed.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = u32(i % 16) << 24 | u32((i / 16) % 16) << 20 | u32(i % 1021) << 10 | u32(i * 7 % 1024);
    ASSERT_EQ(0, rig.dev->writeMatrix(in.data(), in.size()));
    // The matrix is written as raw codes, so it is read back without decoding; with true the
    // counts behind the codes would come back instead.
    ASSERT_EQ(0, rig.dev->readMatrix(out.data(), out.size(), false));
    EXPECT_EQ(in, out);
}

TEST(TandrelTpx2Dev, PixelConfigurationKeepsTheHostsTopBit)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    std::vector<u8> cfg(65536);
    for (size_t i = 0; i < cfg.size(); i++)
        cfg[i] = u8(i * 37);
    ASSERT_EQ(0, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    // The chip stores seven bits per pixel. Bit 7 is preset here to see that the read leaves it
    // alone.
    std::vector<u8> back(65536, 0x80);
    ASSERT_EQ(0, rig.dev->readPixelCfg(back.data(), back.size()));
    for (size_t i : {size_t(0), size_t(1), size_t(3), size_t(77), size_t(65535)})
        EXPECT_EQ(u8(0x80 | (cfg[i] & 0x7F)), back[i]) << i;
    rig.board.setProbeSilent(false);
    // Switched off through the manager, behind the device's back: the device still counts as
    // connected, so the read goes ahead and times out.
    rig.dev->cmdMgr()->powerOff(); // the chip no longer answers
    // The device returns 1 for a failed transfer; the manager's own code, -100, is found only in
    // the error text.
    EXPECT_EQ(1, rig.dev->readPixelCfg(back.data(), back.size()));
    EXPECT_TRUE(contains(rig.dev->lastError(), "Cannot read pixel configuration (rc=-100"));
}

TEST(TandrelTpx2Dev, RefusalsSendNothing)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    Tpx2Dev& dev = *rig.dev;
    // One word more than the chip has pixels, so the oversized calls below still point at valid
    // memory.
    std::vector<u32> frame(65537);
    std::vector<u8> cfg(65536);
    // Cleared after start-up; the empty checks further down then show that not one byte went out
    // for the refused calls.
    rig.board.clearReceived();
    EXPECT_EQ(rv::ERR_BUFFER, dev.readMatrix(frame.data(), 65537, true));
    EXPECT_EQ(rv::ERR_BUFFER, dev.readMatrix(nullptr, 10, true));
    EXPECT_EQ(rv::ERR_BUFFER, dev.writeMatrix(frame.data(), 65537));
    EXPECT_EQ(rv::ERR_BUFFER, dev.writeMatrix(nullptr, 10));
    EXPECT_EQ(rv::ERR_BUFFER, dev.setPixelCfg(cfg.data(), 65535));
    EXPECT_EQ(rv::ERR_BUFFER, dev.readPixelCfg(cfg.data(), 100));
    EXPECT_EQ(rv::ERR_BUFFER, dev.setPixelCfg(nullptr, 65536));

    struct Case {
        std::function<int()> call;
        const char* text;
    } unsupported[] = {
        {[&] { return dev.sendTestPulses(1, 1.0, false); }, "Test pulses are not supported."},
        {[&] { return dev.setDigProbeSel(1, 2); }, "Set DigProbeSel is not supported."},
        {[&] { return dev.setMaskZCS(cfg.data()); }, "Set mask ZCS not yet supported."},
        {[&] { return dev.burnChipID("A01-W0001"); }, "Burn ChipID is not supported."},
    };
    for (const Case& c : unsupported) {
        EXPECT_EQ(-1026, c.call()) << c.text;
        // The text is compared as a std::string, since lastError() gives a char pointer.
        EXPECT_EQ(std::string(c.text), dev.lastError());
    }
    EXPECT_EQ(-1005, dev.setDac(0, 25, 1));
    EXPECT_EQ(-1005, dev.setDac(0, 20, 1)); // no set command of its own
    EXPECT_TRUE(rig.board.received().empty());

    // values beyond a DAC's bits, a bias outside the flash's range, start
    // times the timer cannot take: refused with -1005 and a text, nothing
    // sent, no event
    rig.host.devEvents().clear();
    // The limits come from different places: DAC 1 has 4 bits (up to 15), DAC 6 has 14 bits (up to
    // 16383), and the bias range is the BiasMin and BiasMax of the rig's parameter text. NaN is
    // tried as well because it fails each ordered comparison and would slip through a check
    // written as "too low or too high".
    struct Bad {
        const char* what;
        std::function<int()> call;
        const char* text;
    } bad[] = {
        {"VBIAS_PREAMP_OFF 16", [&] { return dev.setDac(0, 1, 16); }, "out of range (0 to 15)"},
        {"TH 16384", [&] { return dev.setDac(0, 6, 16384); }, "out of range (0 to 16383)"},
        {"bias 101", [&] { return dev.setBias(101); }, "Bias 101 V out of range (0 to 100 V)"},
        {"bias -1", [&] { return dev.setBias(-1); }, "out of range"},
        {"bias nan", [&] { return dev.setBias(std::nan("")); }, "out of range"},
        {"time -1", [&] { return dev.startAcquisition(1, -1); }, "Acquisition time -1 s out of range (1e-07 to 1e+06 s)"},
        {"time nan", [&] { return dev.startAcquisition(1, std::nan("")); }, "out of range"},
        {"time inf", [&] { return dev.startAcquisition(1, HUGE_VAL); }, "out of range"},
        {"time 1e7", [&] { return dev.startAcquisition(1, 1e7); }, "out of range"},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(-1005, b.call()) << b.what;
        EXPECT_NE(nullptr, std::strstr(dev.lastError(), b.text)) << b.what << ": " << dev.lastError();
        EXPECT_TRUE(rig.board.received().empty()) << b.what;
    }

    // ToT clock requests that name no clock a chip runs at: refused, nothing
    // sent, the value kept
    for (double bad : {0.0, -3.0, std::nan(""), double(INFINITY), 1e9}) {
        double v = bad;
        EXPECT_EQ(-1005, dev.setTotClock(&v)) << bad;
        EXPECT_NE(nullptr, std::strstr(dev.lastError(), "out of range 0 to 100 MHz")) << dev.lastError();
        // NaN is not equal to itself, so the unchanged value needs its own test in that case.
        EXPECT_TRUE(std::isnan(bad) ? std::isnan(v) : v == bad) << bad;
    }
    EXPECT_EQ(-1005, dev.setTotClock(nullptr));
    // a ToA divider code past its byte
    EXPECT_EQ(-1005, dev.setToaDivider(256));
    EXPECT_STREQ("Invalid ToA divider 256 (out of range 0 to 255)", dev.lastError());
    EXPECT_TRUE(rig.board.received().empty());
    EXPECT_EQ(50.0, dev.totClock());

    // no event came of the refused starts; the next start runs
    sleepThread(0.05);
    EXPECT_EQ(0u, rig.host.devEvents().count());
    // A refused start must not leave the device marked busy; this valid one has to run to its end
    // event.
    ASSERT_EQ(0, dev.startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 10000));

    // closed: the pixel configuration and matrix calls refuse
    dev.closeDevice();
    EXPECT_EQ(-1, dev.setPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ("Device not connected or no chip", std::string(dev.lastError()));
    EXPECT_EQ(-1, dev.readPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ(-1, dev.readMatrix(frame.data(), 65536, true));
    EXPECT_EQ(-1, dev.startAcquisition(1, 0.1));
}

TEST(TandrelTpx2Dev, ClocksAndConfiguration)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    // The low byte divides 25 MHz by its value plus one: 0x100 gives 25, 0x102 gives 25 / 3, 0x10F
    // gives 25 / 16 = 1.5625, the slowest, which a request for 1 MHz ends at. 50 MHz has its own
    // setting, 0x301. A request takes the nearest clock: 10 is closer to 8.33 than to 12.5, and
    // 37.5, midway between 25 and 50, goes up.
    struct Case {
        double asked, set;
        uint16_t reg;
    } cases[] = {{40, 50, 0x301}, {37.5, 50, 0x301}, {10, 25.0 / 3, 0x102}, {1, 1.5625, 0x10F}, {25, 25, 0x100}};
    for (const Case& c : cases) {
        rig.board.clearRegWrites();
        // The argument works both ways: it carries the wanted clock in and the clock really set
        // out.
        double v = c.asked;
        ASSERT_EQ(0, rig.dev->setTotClock(&v)) << c.asked;
        EXPECT_NEAR(c.set, v, 1e-9) << c.asked;
        EXPECT_NEAR(c.set, rig.dev->totClock(), 1e-9) << c.asked;
        EXPECT_EQ((std::vector<uint16_t>{c.reg}), registerValues(rig.board, 1, 4)) << c.asked;
    }

    ASSERT_EQ(0, rig.dev->setToaDivider(5));
    EXPECT_EQ(5u, rig.dev->toaDivider());
    ASSERT_EQ(0, rig.dev->setConfig(rv::_Tpx2Config{}));
    {
        Lock l(rig.board.mutex());
        // The divider was set before the configuration and must survive it.
        EXPECT_EQ(5, rig.board.chip().toaDivider);
        EXPECT_EQ(0x0F, rig.board.chip().omr[0]); // opm 0, every other field 1
        EXPECT_EQ(0x7F, rig.board.chip().omr[1]);
    }
    ASSERT_EQ(0, rig.dev->setPolarity(0, true));
    {
        Lock l(rig.board.mutex());
        // Polarity is bit 2 of the first register byte: 0x0F becomes 0x0B, so true clears the bit,
        // while negative polarity is 1. The other bits stay as the configuration set them.
        EXPECT_EQ(0x0B, rig.board.chip().omr[0]);
    }
    ASSERT_EQ(0, rig.dev->setColHitThl(0x1FF));
    u8 mask[32] = {1, 2, 3};
    ASSERT_EQ(0, rig.dev->setPreampOutSel(mask));
    ASSERT_EQ(0, rig.dev->senseDac(0, 25));
    Lock l(rig.board.mutex());
    EXPECT_EQ(0x1FF, rig.board.chip().colHitThl);
    EXPECT_EQ(3, rig.board.chip().preampSel.at(2));
    // Index 25 is valid for sensing although setDac refuses it; its output code on the chip is 13.
    EXPECT_EQ(13, rig.board.chip().dacOut);
}

TEST(TandrelTpx2Dev, SecondStartUpAndUnsafeSerial)
{
    {
        Tpx2DevRig rig;
        ASSERT_EQ(0, rig.init());
        // Called on the same device object, whereas rig.init() would build a new one. The ID and
        // the matrix read below show that the replaced manager and transport work.
        ASSERT_EQ(0, rig.dev->initDevice()); // the first manager and transport go
        EXPECT_EQ("E04-W0291", rig.dev->chipID());
        std::vector<u32> frame(65536);
        EXPECT_EQ(0, rig.dev->readMatrix(frame.data(), frame.size(), true));
    }
    // The serial becomes part of the log file's name, and this one contains path separators.
    Tpx2DevRig rig("Tandrel KB8: ../../evil");
    ASSERT_EQ(0, rig.init());
    namespace fs = std::filesystem;
    const fs::path logs(rig.host.logsDir());
    // Two directories above the logs is where the "../../" of the serial points.
    EXPECT_FALSE(fs::exists(logs.parent_path().parent_path() / "evil.log"));
    bool inside = false;
    for (const auto& e : fs::directory_iterator(logs))
        inside = inside || contains(e.path().filename().string(), "evil");
    // The log must still be written, under a name that keeps the readable part of the serial,
    // inside the log directory.
    EXPECT_TRUE(inside);
}

// RefusalsSendNothing checks the code and text of a refused bias on an idle device; here the same
// refusal is checked while the device is busy.
TEST(TandrelTpx2Dev, BadBiasIsRefusedWithoutWaitingForTheDevice)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    expectBadBiasRefusedWhileDeviceBusy(rig);
}
