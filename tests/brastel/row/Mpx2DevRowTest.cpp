// The Brastel row on its simulated board: start-up with chips on some
// channels, firmware checks, the bytes of the chip commands, the matrix in
// the interleaved stream, refusals and the board CPU's over-temperature latch.
#include "RowRig.h"
#include "../SenseRecordCheck.h"
#include "../DebugLogCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace {

using HwBrastel::Mpx2DevRow;
using HwBrastel::TpxRowPins;

std::vector<SimPacket> packetsOf(const SimRowBoard& b, uint8_t perif, uint8_t cmd)
{
    std::vector<SimPacket> out;
    for (const SimPacket& p : b.packets())
        if (p.perif == perif && p.cmd == cmd)
            out.push_back(p);
    return out;
}

bool logHas(const std::vector<std::string>& log, const std::string& piece)
{
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

std::vector<u16> testCounts(size_t chips)
{
    std::vector<u16> v(chips * 65536);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<u16>((i * 7 + i / 65536 * 11) % 1000);
    return v;
}

TEST(BrastelRow, DebugLogParameterSwitchesTheDebugLines)
{
    for (bool setting : {false, true}) {
        RowRig rig(1);
        TestTarvo::writeFile(rig.host.appDataPath("brastel.ini"), setting ? "[Settings]\nDebugLog=1\n" : "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        expectDebugLogSwitch(
            rig.dev->parameters(), [&] { rig.dev->setBias(10.0); }, "Set Bias", rig.host.logPath("brastel_0077.log"), setting);
    }
}

TEST(BrastelRow, HealthyStartLeavesNoErrorText)
{
    // an accepted firmware (either prefix) and a settings file leave no error behind
    for (const char* firmware : {"Firmware 1.2 KPA (11.10.2016)", "Firmware 1.1 KPA (01.02.2016)"}) {
        SCOPED_TRACE(firmware);
        RowRig rig(2);
        TestTarvo::writeFile(rig.host.appDataPath("brastel.ini"), "[Settings]\n");
        rig.board.setFirmware(firmware);
        ASSERT_EQ(0, rig.init());
        EXPECT_STREQ("", rig.dev->lastError());
        // the board does not compress its frames
        EXPECT_EQ(-1026, rig.dev->enableDataCompression(true));
        EXPECT_FALSE(rig.dev->isDataCompressionEnabled());
        EXPECT_FALSE(rig.dev->supportsDataCompression());
    }
}

TEST(BrastelRow, FindsTheChipsOnTheirChannels)
{
    RowRig rig(0x25); // channels 0, 2 and 5
    rig.board.setAdcCode(1, 0x0800);
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(3u, rig.dev->chipCount());
    EXPECT_TRUE(rig.dev->channelActive(2));
    EXPECT_FALSE(rig.dev->channelActive(1));
    ASSERT_EQ(3u, rig.dev->chipIDs().size());
    // chip 1 is the chip of channel 2 (its ID letter is the channel + 1)
    EXPECT_EQ('C', rig.dev->chipIDs()[1][0]) << rig.dev->chipIDs()[1];
    EXPECT_EQ('F', rig.dev->chipIDs()[2][0]) << rig.dev->chipIDs()[2];
    EXPECT_EQ(0u, rig.host.guiObject().count());
    rv::_DevMpxInfo info{};
    ASSERT_EQ(0, rig.dev->devMpxInfo(&info));
    EXPECT_EQ(3u * 65536u, info.pixelCount);
    // no Medipix2 record values (the base's defaults are not reported)
    rv::_DevMpx2Info mpx2{7, 7.0, 7.0};
    ASSERT_EQ(0, rig.dev->devMpx2Info(&mpx2));
    EXPECT_EQ(0u, mpx2.value1);
    EXPECT_EQ(0.0, mpx2.value2);
    EXPECT_EQ(0.0, mpx2.value3);
    // the temperature is read from ADC channel 1
    EXPECT_DOUBLE_EQ(0x800 / 4096.0 * 500 - 50, rig.dev->parameters()->get("Temperature")->getDouble());
    EXPECT_TRUE(logHas(rig.log(), "Active channels: 0 2 5 "));
}

TEST(BrastelRow, FirmwareAndMissingChips)
{
    {
        RowRig rig(3);
        rig.board.setFirmware("Firmware 1.1 KPA (01.02.2015)");
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(0u, rig.host.guiObject().count());
    }
    {
        // reported in a box, the device is used anyway
        RowRig rig(3);
        rig.board.setFirmware("Firmware 1.3 KPA (01.02.2018)");
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(1u, rig.host.guiObject().count());
        EXPECT_EQ(2u, rig.dev->chipCount());
    }
    {
        RowRig rig(0);
        ASSERT_EQ(0, rig.init());
        EXPECT_TRUE(rig.dev->isConnected());
        EXPECT_EQ(0u, rig.dev->chipCount());
        EXPECT_TRUE(rig.host.devLog().contains("No chip connected"));
        std::vector<u16> m(65536), dacs(14);
        std::vector<u8> cfg(65536);
        double mhz = 10;
        const int results[] = {rig.dev->readMatrix(m.data(), m.size(), true),
                               rig.dev->writeMatrix(m.data(), m.size(), false),
                               rig.dev->setPixelCfg(cfg.data(), cfg.size()),
                               rig.dev->setDacs(dacs.data(), dacs.size(), 0),
                               rig.dev->eraseMatrix(),
                               rig.dev->startAcquisition(1, 0.01),
                               rig.dev->readMatrixFromDevice(false)};
        for (int r : results)
            EXPECT_EQ(1, r);
        EXPECT_EQ(std::string("Device not connected or no chip"), rig.dev->lastError());
        EXPECT_EQ(0, rig.dev->setTimepixClock(&mhz)); // not a chip operation
    }
}

TEST(BrastelRow, CommandBytes)
{
    RowRig rig(0x25);
    ASSERT_EQ(0, rig.init());

    struct { int channel; uint8_t mask; } masks[] = {{-1, 0x25}, {-2, 0}, {3, 8}, {6, 0x40}};
    for (const auto& m : masks) {
        ASSERT_EQ(0, rig.dev->switchChannel(m.channel));
        EXPECT_EQ(m.mask, rig.board.muxMask()) << m.channel;
    }

    double mhz = 12;
    ASSERT_EQ(0, rig.dev->setTimepixClock(&mhz));
    EXPECT_DOUBLE_EQ(12.5, mhz);
    EXPECT_EQ(4u, rig.board.reg(19));

    // the reading is the low 12 bits of the answer's bytes 4 and 5
    rig.board.setAdcCode(3, 0x1A2B);
    u16 code = 0;
    ASSERT_EQ(0, rig.dev->getADC(3, &code, true));
    EXPECT_EQ(0xA2B, code);

    // TDI: the timer holds one row's exposure, the bit count n rows
    ASSERT_EQ(0, rig.dev->setAcqMode(32));
    rig.setParam("TdiRowCount", 4);
    rig.board.clearPackets();
    ASSERT_EQ(0, rig.dev->prepareAcquisition(2.56));
    std::vector<SimPacket> low = packetsOf(rig.board, 5, 3), high = packetsOf(rig.board, 5, 4);
    ASSERT_EQ(1u, low.size());
    EXPECT_EQ((std::array<uint8_t, 4>{0x00, 0x0F, 0x42, 0x40}), low[0].d);
    EXPECT_EQ((std::array<uint8_t, 4>{0, 0, 0, 0}), high.at(0).d);
    EXPECT_EQ(14367u, rig.board.bitCount());

    // DACs: too few refused before any command; else each chip its own
    rig.board.clearPackets();
    std::vector<u16> dacs(3 * 14 - 1, 1);
    EXPECT_EQ(-1, rig.dev->setDacs(dacs.data(), dacs.size(), 0));
    EXPECT_TRUE(packetsOf(rig.board, 1, 0).empty());
    dacs.assign(3 * 14, 0);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>((20 + 3 * i) % 16); // within every DAC's bits
    ASSERT_EQ(0, rig.dev->setDacs(dacs.data(), dacs.size(), 0));
    EXPECT_NE(rig.board.chain(0).dacRecord(0), rig.board.chain(2).dacRecord(0));
    EXPECT_NE(rig.board.chain(2).dacRecord(0), rig.board.chain(5).dacRecord(0));
}

TEST(BrastelRow, MatrixRoundTripsThroughTheInterleavedStream)
{
    RowRig rig(0x25);
    ASSERT_EQ(0, rig.init());
    std::vector<u16> counts = testCounts(3);
    ASSERT_EQ(0, rig.dev->writeMatrix(counts.data(), counts.size(), true));
    std::vector<u16> back(counts.size(), 0xFFFF);
    ASSERT_EQ(0, rig.dev->readMatrix(back.data(), back.size(), true)) << rig.dev->lastError();
    EXPECT_TRUE(counts == back);
    ASSERT_EQ(0, rig.dev->readMatrix(back.data(), back.size(), true));
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](u16 v) { return v == 0; })) << "the read-out clears";

    // pixel configuration reaches every chip's words, chip 1 on channel 2
    // (so the round trip above also places the chips right when reading)
    std::vector<u8> cfg(3 * 65536);
    for (size_t i = 0; i < cfg.size(); i++)
        cfg[i] = static_cast<u8>(0x11 + 0x35 * (i / 65536)); // one value per chip
    ASSERT_EQ(0, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    for (unsigned ch : {0u, 2u, 5u}) {
        const size_t k = ch == 0 ? 0 : ch == 2 ? 1 : 2;
        const SimMpx2Chain chain = rig.board.chain(ch);
        const std::vector<uint16_t>& words = chain.pixelWords(0);
        for (size_t i : {size_t(0), size_t(777), size_t(65535)})
            EXPECT_EQ(Mpx2DevRow::pixelCfgWord(cfg[k * 65536 + i], true), words[i]) << ch << " " << i;
    }
}

TEST(BrastelRow, ShortBuffersAreRefused)
{
    RowRig rig(0x25);
    ASSERT_EQ(0, rig.init());
    const size_t shortN = 3 * 65536 - 1;
    std::vector<u16> m(shortN);
    std::vector<u8> cfg(shortN);
    const unsigned writes = rig.board.chain(0).matrixWrites();
    EXPECT_EQ(1, rig.dev->readMatrix(m.data(), m.size(), true));
    EXPECT_NE(0, rig.dev->writeMatrix(m.data(), m.size(), true));
    EXPECT_NE(0, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ(writes, rig.board.chain(0).matrixWrites());
    EXPECT_EQ(1, rig.dev->getConvertedMatrix(nullptr, 0, true, false));
}

TEST(BrastelRow, BiasFailureGivesTheSendsCode)
{
    RowRig rig(1);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->setBias(40.0));
    // range 0-100 V, coefficient 1 (the flash): 255 - 40 x 255 / 112 = 163.9
    EXPECT_EQ(163, rig.board.biasCode());
    const int code = rig.board.biasCode();
    rig.boards.setPlugged(rig.board, false);
    const int rc = rig.dev->setBias(40.0);
    EXPECT_LT(rc, 0);
    EXPECT_NE(code, rc);
}

TEST(BrastelRow, OverTemperatureRefusesChipsButStillStops)
{
    RowRig rig(3);
    ASSERT_EQ(0, rig.init());
    {
        std::lock_guard<std::recursive_mutex> l(rig.board.mutex());
        rig.board.cpu().setStatus(4);
    }
    EXPECT_EQ(2, rig.dev->deviceStatus());
    EXPECT_TRUE(rig.dev->overTemperature());
    EXPECT_TRUE(rig.host.devLog().contains("Maximal allowed temperature exceeded"));
    std::vector<u16> m(2 * 65536);
    EXPECT_EQ(1, rig.dev->readMatrix(m.data(), m.size(), true));
    EXPECT_EQ(std::string("Device allowed temperature exceeded, chips turned off."), rig.dev->lastError());
    EXPECT_EQ(1, rig.dev->startAcquisition(1, 0.01));
    rig.board.clearPackets();
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    EXPECT_EQ(1u, packetsOf(rig.board, 5, 2).size());
}

// Each active channel's chip is one chip of the sense selection, in channel
// order: any 4-bit code and external DAC mode reach that chip alone; -1
// selects none.
TEST(BrastelRow, SenseSelectionReachesItsChipAlone)
{
    RowRig rig(0x25);
    ASSERT_EQ(0, rig.init());
    const unsigned channels[] = {0, 2, 5};
    const std::vector<u16> dacs(3 * 14, 0);
    expectSenseRecords(
        [&](int chip, int code, int mode) {
            return rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, chip, code, mode, 0);
        },
        [&](unsigned c) { return rig.board.chain(channels[c]).dacRecord(0); }, 3,
        {{0, 15, 0, 0}, {1, 14, 1, 1}, {2, 15, 2, 2}, {-1, 15, 2, -1}});
}

} // namespace
