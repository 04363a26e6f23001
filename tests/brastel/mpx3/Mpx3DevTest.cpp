// The brastel Medipix3 device on a simulated board: start-up over channels
// and chips, channel settings, the bytes of pins, channels, register and
// DACs, refusals of short host arrays, the bias, and the matrix read-out
// and write in both chip layouts.
#include "Mpx3Rig.h"
#include "../DebugLogCheck.h"

#include "codecs/OMR.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <numeric>
#include <thread>

namespace {

using HwBrastel::Mpx3Dev;

std::array<unsigned, SimMpx3Chip::OMR_FIELDS> omrOf(const Mpx3Rig& rig, unsigned channel, unsigned chip)
{
    return rig.board.omrFields(channel, chip);
}

std::string idOf(unsigned channel, unsigned chip)
{
    // the simulated chips' fuses: letter B, row 1 + chip, wafer 564 + channel
    return "B0" + std::to_string(1 + chip) + "-W0" + std::to_string(564 + channel);
}

TEST(BrastelMpx3, StartsUpOverChannelsAndChips)
{
    struct Case {
        unsigned channels, chips;
    } cases[] = {{1, 1}, {5, 1}, {2, 2}, {3, 2}, {5, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.chips));
        Mpx3Rig rig(c.channels, c.chips, "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        const unsigned chips = c.channels * c.chips;
        EXPECT_EQ(chips, rig.dev->chipCount());
        EXPECT_EQ(int(c.channels), rig.dev->channelCount());
        ASSERT_EQ(chips, rig.dev->chipIDs().size()) << rig.dev->lastError();
        EXPECT_EQ(idOf(0, 0), rig.dev->chipIDs()[0]);
        EXPECT_EQ(idOf(c.channels - 1, c.chips - 1), rig.dev->chipIDs().back());
        rv::_DevMpxInfo info{};
        rig.dev->devMpxInfo(&info);
        EXPECT_EQ(chips, info.chipCount);
        EXPECT_EQ(chips * 65536u, info.pixelCount);
        EXPECT_EQ(c.chips == 1, (info.acqModes & 0x20) != 0); // TDI with one chip per channel only
        EXPECT_EQ(c.chips == 2, rig.board.twoChipMode());
        EXPECT_EQ(3u, rig.board.pins() & 3); // powered, out of reset
        // the firmware and chip IDs go to the host's log as messages, not
        // into the last error's text
        EXPECT_EQ(std::string::npos, std::string(rig.dev->lastError()).find("ChipID"));
        EXPECT_EQ(std::string::npos, std::string(rig.dev->lastError()).find("Firmware is"));
        if (c.channels == 5) {
            EXPECT_STREQ("", rig.dev->lastError());
        }
        EXPECT_TRUE(rig.host.devLog().contains("ChipID is: " + idOf(0, 0)));
    }
}

// A sensing that gives no value says why.
TEST(BrastelMpx3, BiasSenseOfAClosedDeviceSaysWhy)
{
    Mpx3Rig rig;
    ASSERT_EQ(0, rig.init());
    rig.dev->closeDevice();
    double volts = -1, amps = -1;
    EXPECT_EQ(-1, rig.dev->biasVoltageCurrentSense(&volts, &amps));
    EXPECT_EQ(0.0, volts);
    EXPECT_EQ(0.0, amps);
    EXPECT_EQ(std::string("No bias voltage and current sensed: the device is not connected"), rig.dev->lastError());
}

TEST(BrastelMpx3, ChannelSettingsChooseWhatIsProbedAndKept)
{
    {
        // "Module2" 0: channel 2 is not probed
        Mpx3Rig rig(3, 1, "[Settings]\nModule2=0\n");
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ((std::vector<int>{1, 2}), rig.dev->channelMasks());
        for (const SimPacket& p : rig.packets(1, 3))
            EXPECT_NE(4, p.d[3] & p.d[2]) << "channel 2 enabled";
    }
    {
        // a dead automatic channel is dropped, a forced one kept
        Mpx3Rig rig(3, 1, "[Settings]\nModule3=1\n");
        rig.board.setFuses(1, 0, {{0xFF, 0xFF, 0xFF, 0xFF}});
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ((std::vector<int>{1, 4, 8}), rig.dev->channelMasks());
        EXPECT_EQ(3u, rig.dev->chipCount());
    }
    {
        // without a settings file every channel is probed and kept
        Mpx3Rig rig(2, 1);
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(5, rig.dev->channelCount());
        EXPECT_EQ(5u, rig.dev->chipCount());
    }
}

TEST(BrastelMpx3, PinsChannelsAndRegisterBytes)
{
    for (unsigned chips : {1u, 2u}) {
        Mpx3Rig rig(2, chips, "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        rig.board.clearPackets();
        EXPECT_EQ(0, rig.dev->resetMedipix());
        std::vector<SimPacket> pins = rig.packets(1, 1);
        ASSERT_EQ(2u, pins.size());
        EXPECT_EQ(13u, pins[0].word());
        EXPECT_EQ(15u, pins[1].word());

        rig.board.clearPackets();
        rv::_Mpx3Config cfg{};
        cfg.counterDepth = 2;
        cfg.gainMode = 1;
        cfg.polarity = 1;
        ASSERT_EQ(0, rig.dev->setConfig(cfg));
        std::vector<SimPacket> chan = rig.packets(1, 3);
        ASSERT_FALSE(chan.empty());
        EXPECT_EQ(0x00000003u, chan[0].word()); // both detected channels selected, outputs off
        std::vector<SimPacket> omr = rig.packets(1, 0xFF);
        ASSERT_EQ(1u, omr.size());
        EXPECT_EQ(12u * chips, omr[0].data.size());
        OMR expect = rig.dev->omr();
        u8 image[OMR::IMAGE_BYTES];
        expect.bytes(image);
        EXPECT_TRUE(std::equal(image, image + 10, omr[0].data.begin()));
        // the read-out images: mode 0 to MPX 6 / 5, mode 4 to MPX 8 / 7
        for (int i = 5; i <= 8; i++)
            EXPECT_EQ(1u, rig.packets(1, static_cast<uint8_t>(i)).size()) << i;
        OMR m0 = expect;
        m0.mode = 0;
        m0.bytes(image);
        EXPECT_EQ((u32(image[0]) << 24 | u32(image[1]) << 16 | u32(image[2]) << 8 | image[3]),
                  rig.packets(1, 6)[0].word());
        EXPECT_EQ(omrOf(rig, 0, 0), omrOf(rig, 1, chips - 1));
    }
}

TEST(BrastelMpx3, DacsGoToTheChannelOfTheChip)
{
    Mpx3Rig rig(3, 2, "[Settings]\n");
    ASSERT_EQ(0, rig.init());
    std::vector<u16> dacs(6 * 27);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>(i % 200);
    rig.board.clearPackets();
    ASSERT_EQ(0, rig.dev->setDacs(dacs.data(), dacs.size(), 3));
    std::vector<SimPacket> t = rig.packets(1, 0xFF);
    ASSERT_EQ(2u, t.size()); // the register (mode 1), then both chips' DACs
    EXPECT_EQ(74u, t[1].data.size());
    EXPECT_EQ(2u, rig.board.selectedChannels());
    for (unsigned k = 0; k < 2; k++)
        for (unsigned d = 0; d < 27; d++)
            EXPECT_EQ(dacs[(2 + k) * 27 + d], rig.board.dacs(1, k)[d]) << k << " " << d;
    EXPECT_EQ(0u, rig.board.dacs(0, 0)[5]);

    // too few values for the chips: refused, nothing sent
    rig.board.clearPackets();
    EXPECT_EQ(rv::ERR_BUFFER, rig.dev->setDacs(dacs.data(), 6 * 27 - 1, -1));
    EXPECT_EQ(rv::ERR_BUFFER, rig.dev->setPixelCfg(reinterpret_cast<const u8*>(dacs.data()), 6 * 131072 - 2));
    EXPECT_TRUE(rig.board.packets().empty());
}

TEST(BrastelMpx3, BiasGoesToTheDacOnlyWithARange)
{
    {
        Mpx3Rig rig(1, 1, "[Settings]\n");
        ASSERT_EQ(0, rig.init("A"));
        // range 0-100 V, coefficient 1 (the flash), the older formula:
        // code = 255 - V x 255 / 112, truncated, the volts clamped
        const struct {
            double volts;
            int code;
        } biases[] = {{50.0, 141}, {150.0, 27}, {0.0, 255}, {-5.0, 255}};
        for (const auto& b : biases) {
            ASSERT_EQ(0, rig.dev->setBias(b.volts)) << b.volts;
            EXPECT_EQ(b.code, rig.board.biasByte()) << b.volts;
        }
    }
    Mpx3Rig none(1, 1, "[Settings]\n");
    {
        // no parameters in the board's flash: the bias type's range, 0..0
        std::lock_guard<std::recursive_mutex> lock(none.board.mutex());
        none.board.flash().erase();
    }
    ASSERT_EQ(0, none.init("C"));
    none.board.clearPackets();
    EXPECT_EQ(-1, none.dev->setBias(10.0));
    EXPECT_TRUE(none.packets(4, 0).empty());
    EXPECT_EQ(-1, none.board.biasByte());
}

TEST(BrastelMpx3, ReadOutLengthsFollowTheChipLayout)
{
    struct Case {
        unsigned channels, chips;
        u32 readBits, length;
    } cases[] = {{5, 1, 786466, 786466}, {2, 2, 786474, 786479}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.chips));
        Mpx3Rig rig(c.channels, c.chips, "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(c.readBits, rig.dev->getReadBitsSize());
        std::vector<u32> m(rig.dev->chipCount() * 65536);
        rig.board.clearPackets();
        ASSERT_EQ(0, rig.dev->readMatrix(m.data(), m.size(), u8(0), false)) << rig.dev->lastError();
        std::vector<SimPacket> start = rig.packets(1, 2);
        ASSERT_EQ(1u, start.size());
        EXPECT_EQ(c.length, start[0].word() & 0xFFFFFF);
        EXPECT_EQ(0, start[0].d[0]); // counter code
    }
}

TEST(BrastelMpx3, CountersRoundTripInBothLayouts)
{
    struct Case {
        unsigned channels, chips;
        bool parallel;
    } cases[] = {{1, 1, true}, {3, 1, true}, {2, 2, true}, {3, 1, false}, {2, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.chips) + (c.parallel ? "" : " serial"));
        Mpx3Rig rig(c.channels, c.chips, c.parallel ? "[Settings]\n" : "[Settings]\nReadParallel=0\n");
        ASSERT_EQ(0, rig.init());
        const size_t n = rig.dev->chipCount() * 65536;
        for (u8 counter : {u8(0), u8(1)}) {
            std::vector<u32> in(n), out(n, 7);
            for (size_t i = 0; i < n; i++)
                in[i] = static_cast<u32>((i * 37 + i / 65536 * 11 + counter) % 4095);
            ASSERT_EQ(0, rig.dev->writeMatrix(in.data(), n, counter, true)) << rig.dev->lastError();
            ASSERT_EQ(0, rig.dev->readMatrix(out.data(), n, counter, true)) << rig.dev->lastError();
            EXPECT_EQ(in, out) << "counter " << int(counter);
        }
    }
}

TEST(BrastelMpx3, ShortReadOutFailsInsteadOfDecodingZeros)
{
    Mpx3Rig rig(2, 1, "[Settings]\n");
    ASSERT_EQ(0, rig.init());
    rig.board.setStreamCut(10);
    std::vector<u32> m(2 * 65536);
    EXPECT_EQ(Mpx3Dev::ERR_SHORT_REPLY, rig.dev->readMatrix(m.data(), m.size(), u8(0), true));
    EXPECT_EQ(rv::ERR_BUFFER, rig.dev->readMatrix(m.data(), m.size() - 1, u8(0), true));
    // the erase before a series is cut short too: the series does not start on
    // counters that may still hold counts
    EXPECT_NE(0, rig.dev->startAcquisition(1, 0.01));
    EXPECT_FALSE(rig.dev->acquiring());
    EXPECT_EQ(0u, rig.board.exposures());
}

TEST(BrastelMpx3, ColumnTestPulseRegisterReachesEveryChip)
{
    Mpx3Rig rig(2, 2, "[Settings]\n");
    ASSERT_EQ(0, rig.init());
    std::array<u8, 32> ctpr{};
    for (size_t i = 0; i < ctpr.size(); i++)
        ctpr[i] = static_cast<u8>(0x11 * (i % 15) + 1);
    rig.board.clearPackets();
    ASSERT_EQ(0, rig.dev->setCTPR(ctpr.data(), ctpr.size())) << rig.dev->lastError();
    // the transfer: A0 00, the 32 bytes, two zeros, after the register's mode 5
    std::vector<SimPacket> t = rig.packets(1, 0xFF);
    ASSERT_FALSE(t.empty());
    std::vector<uint8_t> want = {0xA0, 0x00};
    want.insert(want.end(), ctpr.begin(), ctpr.end());
    want.insert(want.end(), {0, 0});
    EXPECT_EQ(want, t.back().data);
    for (unsigned ch = 0; ch < 2; ch++)
        for (unsigned chip = 0; chip < 2; chip++) {
            EXPECT_EQ(5u, rig.board.omrFields(ch, chip)[SimMpx3Chip::OMR_MODE]);
            EXPECT_TRUE(ctpr == rig.board.ctpr(ch, chip));
        }
    // fewer than 32 bytes are refused before anything is sent
    rig.board.clearPackets();
    EXPECT_EQ(rv::ERR_BUFFER, rig.dev->setCTPR(ctpr.data(), 31));
    EXPECT_TRUE(rig.board.packets().empty());
    // a board that is gone: the failure is reported
    rig.boards.setPlugged(rig.board, false);
    EXPECT_NE(0, rig.dev->setCTPR(ctpr.data(), ctpr.size()));
}

TEST(BrastelMpx3, AnalogValueReadsTheSenseChannelOrFails)
{
    Mpx3Rig rig(1, 1, "[Settings]\n");
    ASSERT_EQ(0, rig.init());
    rig.board.setAdcCode(0, 0x800);
    double v = -1;
    EXPECT_EQ(0, rig.dev->analogValue(3, &v)); // channel 0, whatever the index
    EXPECT_DOUBLE_EQ(2.5, v);
    // a board that does not answer is a failure, not 0 V
    rig.board.setSilent(true);
    EXPECT_NE(0, rig.dev->analogValue(0, &v));
    EXPECT_EQ(0.0, v);
}

TEST(BrastelMpx3, SenseValuesAreReadFromTheCpu)
{
    Mpx3Rig rig(1, 1, "[Settings]\n");
    {
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        rig.board.cpu().setAbsent(false);
        rig.board.cpu().setVersion("KR CPU 1.0");
        rig.board.cpu().setNames("TempDet;BiasVolt");
        rig.board.cpu().setValueReplies({"25;0", "31.5;12"});
    }
    ASSERT_EQ(0, rig.init());
    rv::IParam* temp = rig.dev->parameters()->get("TempDet");
    ASSERT_NE(nullptr, temp);
    unsigned before = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        before = rig.board.cpu().requests(4);
    }
    rig.dev->readSenseValuesFromCpu();
    {
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        EXPECT_EQ(before + 1, rig.board.cpu().requests(4));
    }
    EXPECT_EQ("31.5", rig.dev->parameters()->get("TempDet")->getString());
    EXPECT_EQ("12", rig.dev->parameters()->get("BiasVolt")->getString());
}

TEST(BrastelMpx3, BiasThroughTheCpuIsSensedFromItsValuesAtMostOnceASecond)
{
    // The board's flash says the CPU takes the bias: the sensed voltage,
    // current and detector temperature are the CPU's values, refreshed at
    // most once a second; without that flag the ADC is read and the CPU's
    // values are not asked for.
    for (bool inCpu : {true, false}) {
        SCOPED_TRACE(inCpu);
        Mpx3Rig rig(1, 1, "[Settings]\n");
        {
            std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
            std::vector<SimTpx3IbmdEntry> entries = simTpx3DefaultIbmdEntries();
            if (inCpu)
                entries.push_back(SimTpx3IbmdEntry::u8("BiasInCpu", 1));
            rig.board.flash().setContents(0, simTpx3IbmdBlock(entries));
            rig.board.cpu().setAbsent(false);
            rig.board.cpu().setVersion("KR CPU 1.0");
            rig.board.cpu().setNames("BiasVolt;BiasCurr;TempDet");
            rig.board.cpu().setValues("0;0;0");
        }
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(inCpu, rig.dev->biasInCpu());
        auto valueRequests = [&] {
            std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
            return rig.board.cpu().requests(4);
        };
        {
            std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
            rig.board.cpu().setValueReplies({"50.5;1.25;28.5", "60;2.5;30"});
        }
        const unsigned before = valueRequests();
        rig.board.setAdcCode(14, 0xC00);
        rig.board.setAdcCode(15, 0xC00);
        const auto start = std::chrono::steady_clock::now();
        double volts = -1, amps = -1;
        ASSERT_EQ(0, rig.dev->biasVoltageCurrentSense(&volts, &amps));
        if (!inCpu) {
            EXPECT_EQ(before, valueRequests());
            EXPECT_NE(50.5, volts);
            EXPECT_EQ(0.0, rig.dev->detectorTemperature());
            continue;
        }
        EXPECT_EQ(before + 1, valueRequests());
        EXPECT_DOUBLE_EQ(50.5, volts);
        EXPECT_DOUBLE_EQ(1.25, amps);
        EXPECT_DOUBLE_EQ(28.5, rig.dev->detectorTemperature());
        // Sensings in a row, each timed from the host's side: a sensing that
        // asks the CPU must begin at most a second after the last one that
        // asked ended (the CPU's request lies between the two), and the ones
        // between give the values already read. The loop goes on until two
        // sensings within one second have been seen, so that asking the CPU
        // more often than once a second fails on any machine.
        using Clock = std::chrono::steady_clock;
        auto since = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double>(b - a).count();
        };
        Clock::time_point askedBegin = start; // the sensing that asked last
        unsigned asked = valueRequests();
        double expected = 50.5;
        bool closePair = false;
        Clock::time_point lastBegin = start;
        int sensings = 0;
        while ((!closePair || asked < before + 2 || since(start, Clock::now()) < 1.5) &&
               since(start, Clock::now()) < 60) {
            const Clock::time_point begin = Clock::now();
            volts = amps = -1;
            ASSERT_EQ(0, rig.dev->biasVoltageCurrentSense(&volts, &amps));
            const Clock::time_point end = Clock::now();
            closePair = closePair || since(lastBegin, end) < 1.0;
            lastBegin = begin;
            sensings++;
            const unsigned now = valueRequests();
            ASSERT_GE(asked + 1, now) << "one sensing asked the CPU twice";
            if (now > asked) {
                EXPECT_LE(1.0, since(askedBegin, end)) << "the CPU asked again within a second";
                askedBegin = begin;
                asked = now;
                expected = 60.0;
            }
            EXPECT_DOUBLE_EQ(expected, volts) << sensings;
            EXPECT_DOUBLE_EQ(expected == 60.0 ? 2.5 : 1.25, amps) << sensings;
        }
        EXPECT_TRUE(closePair);
        EXPECT_LE(before + 2, asked); // once the second had passed the CPU was asked again
        EXPECT_DOUBLE_EQ(30.0, rig.dev->detectorTemperature());
    }
}

TEST(BrastelMpx3, DebugLogParameterSwitchesTheDebugLines)
{
    for (bool setting : {false, true}) {
        Mpx3Rig rig(1, 1, setting ? "[Settings]\nDebugLog=1\n" : "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        expectDebugLogSwitch(
            rig.dev->parameters(), [&] { rig.dev->setBias(10.0); }, "Set Bias",
            rig.host.logPath("brastel_0077.log"), setting);
    }
}

TEST(BrastelMpx3, OverTemperatureLatchRefusesAllButAStop)
{
    Mpx3Rig rig(1, 1, "[Settings]\n");
    {
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        rig.board.cpu().setAbsent(false);
        rig.board.cpu().setVersion("KR CPU 1.0");
        rig.board.cpu().setStatusText("too hot");
    }
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(0, rig.dev->deviceStatus());
    {
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        rig.board.cpu().setStatus(4); // over temperature
    }
    EXPECT_EQ(2, rig.dev->deviceStatus());
    EXPECT_TRUE(rig.host.devLog().contains("Maximal allowed temperature exceeded"));
    std::vector<u16> dacs(27);
    EXPECT_EQ(1, rig.dev->setDacs(dacs.data(), dacs.size(), -1));
    EXPECT_EQ(1, rig.dev->startAcquisition(1, 0.1));
    EXPECT_STREQ("Device allowed temperature exceeded, chips turned off.", rig.dev->lastError());
    EXPECT_EQ(0, rig.dev->stopAcquisition());
}

// A DAC number d senses through entry d + 1 of the sense code table (0-15,
// 30, 31, 16-29): past the chip's 27 DACs the numbers up to 30 route its
// own voltages; 31 has no entry and is refused before the board. Only the
// chip's channel gets the code.
TEST(BrastelMpx3, SenseDacRoutesEveryEntryOfTheTable)
{
    Mpx3Rig rig(2, 1, "[Settings]\n");
    ASSERT_EQ(0, rig.init());
    const struct {
        u32 dac;
        unsigned code;
    } cases[] = {{0, 1}, {15, 30}, {16, 31}, {26, 25}, {27, 26}, {30, 29}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dac);
        ASSERT_EQ(0, rig.dev->senseDac(1, c.dac)) << rig.dev->lastError();
        EXPECT_EQ(c.code, omrOf(rig, 1, 0)[SimMpx3Chip::OMR_SENSE_DAC]);
        EXPECT_EQ(0u, omrOf(rig, 0, 0)[SimMpx3Chip::OMR_SENSE_DAC]);
    }
    rig.board.clearPackets();
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->senseDac(1, 31));
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("DAC 31 out of range (0 to 30)"))
        << rig.dev->lastError();
    EXPECT_TRUE(rig.board.packets().empty());
}

} // namespace
