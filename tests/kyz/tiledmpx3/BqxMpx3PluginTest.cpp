// The kyz plug-in, loaded as a host loads it, creating tiled Medipix3
// devices for simulated boards of every shape.
#include "HostParams.h"
#include "Recorders.h"
#include "PluginLoader.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"
#include "TestTarvo.h"
#include "rv/IHwDevMpx3.h"
#include "rv/IFileType.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Builds the ID expected for the chip on a mask bit: bit 10 gives "E10-W1050", since 1024 + 16 +
// 10 is 1050.
std::string chipId(unsigned bit)
{
    char text[32];
    std::snprintf(text, sizeof text, "E%02u-W%04u", bit & 15, 1024 + 16 + bit);
    return text;
}

// Each test adds its simulated boards first and then calls openDevices(), because the devices are
// listed right after the library opens.
class BqxPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        lib = loadPlugin(KYZ_PLUGIN_PATH, &handle, &error);
        ASSERT_NE(nullptr, lib) << error;
    }
    // gtest runs this even when the assertion in SetUp fails, so lib can be null here.
    void TearDown() override { unloadPlugin(handle, lib); }
    // Keys the devices by name, which the tests look up with boardDeviceID(). Null entries are
    // skipped, and the type check has to come before the static_cast.
    std::map<std::string, rv::IHwDevMpx3*> openDevices()
    {
        EXPECT_EQ(0, lib->open(&host));
        std::map<std::string, rv::IHwDevMpx3*> out;
        for (rv::IHwDev* d : lib->devices())
            if (d && d->deviceType() == rv::DEVTYPE_MPX3)
                out[d->deviceName()] = static_cast<rv::IHwDevMpx3*>(d);
        return out;
    }

    // TearDown runs before the members are destroyed, so host and boards outlive the loaded
    // plug-in.
    TestTarvo host{"bqxplugin"};
    SimBoardSet boards;
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
};

TEST_F(BqxPlugin, EveryBoardShapeStartsUp)
{
    TestTarvo::writeFile(host.appPath(SimTiledMpx3Board::firmwareImage()), "bitstream");
    struct Case {
        const char* serial;
        uint32_t chips;
        int layoutRc;
        // Width counts the chips present, not the places: 0x0B has bits 0, 1 and 3, so 3 x 1. A
        // board with only second-row chips is one row high, and an empty one is 0 x 1.
        u32 w, h;
    } cases[] = {
        {"ONEROW", 0x1F, 0, 5, 1},   {"TWOROWS", 0x1F1F, 0, 5, 2}, {"PARTIAL", 0x0B, 0, 3, 1},
        {"ROW1", 0x1F00, 0, 5, 1},   {"EMPTY", 0x00, 0, 0, 1},
    };
    std::map<std::string, SimTiledMpx3Board*> sims;
    for (const Case& c : cases)
        sims[c.serial] = &boards.add<SimTiledMpx3Board>(c.serial, c.chips);
    // Row index 1 is the "Row2" of the parameter names; ONEROW is the one board expected to lack
    // them, even though EMPTY has no chips at all.
    sims["ONEROW"]->setRowCpuPresent(1, false);
    auto devs = openDevices();
    ASSERT_EQ(5u, devs.size());
    for (const Case& c : cases) {
        rv::IHwDevMpx3* d = devs[sims[c.serial]->boardDeviceID()];
        ASSERT_NE(nullptr, d) << c.serial;
        EXPECT_TRUE(d->isConnected());
        std::vector<std::string> ids;
        // IDs are expected in ascending bit order with gaps closed up, so 0x0B yields those of
        // bits 0, 1 and 3.
        for (unsigned b = 0; b < 16; b++)
            if ((c.chips >> b) & 1u)
                ids.push_back(chipId(b));
        EXPECT_EQ(ids, d->chipIDs()) << c.serial;
        // The 99s make a call that leaves the sizes unset fail the checks below.
        u32 w = 99, h = 99, order[10], angles[10];
        EXPECT_EQ(c.layoutRc, d->chipsLayout(&w, &h, order, angles)) << c.serial;
        EXPECT_EQ(c.w, w) << c.serial;
        EXPECT_EQ(c.h, h) << c.serial;
        EXPECT_TRUE(d->parameters()->hasParam("Row1 Chip1 VDD"));
        EXPECT_EQ(std::string(c.serial) != "ONEROW", d->parameters()->hasParam("Row2 Chip1 VDD")) << c.serial;
        EXPECT_EQ(0, d->deviceStatus());
    }
    rv::IHwDevMpx3* empty = devs[sims["EMPTY"]->boardDeviceID()];
    std::vector<u32> m(65536);
    EXPECT_EQ(-1, empty->writeMatrix(m.data(), m.size(), false));
    EXPECT_EQ(-1, empty->readMatrix(m.data(), m.size(), false));

    // a frame written through the plug-in comes back from the two-row board
    rv::IHwDevMpx3* two = devs[sims["TWOROWS"]->boardDeviceID()];
    std::vector<u32> in(10 * 65536), out(in.size());
    // 3001 does not divide 65536, so each chip starts at a different value (chip 1 at 2515) and
    // swapped chips would show up in the comparison.
    for (size_t p = 0; p < in.size(); p++)
        in[p] = static_cast<u32>(p % 3001);
    ASSERT_EQ(0, two->writeMatrix(in.data(), in.size(), true));
    ASSERT_EQ(0, two->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(in, out);
}

TEST_F(BqxPlugin, BoardWithoutFirmwareImageIsLeftOut)
{
    boards.add<SimTiledMpx3Board>("NOIMAGE", 0x1F);
    EXPECT_TRUE(openDevices().empty());
    EXPECT_NE(std::string::npos, TestTarvo::readFile(host.logPath("kyzbqxf_NOIMAGE.log")).find("Cannot find firmware file"));
}

TEST_F(BqxPlugin, SingleFramesAndTheRawDataFormat)
{
    TestTarvo::writeFile(host.appPath(SimTiledMpx3Board::firmwareImage()), "bitstream");
    SimTiledMpx3Board& sim = boards.add<SimTiledMpx3Board>("ACQ", 0x1F1F);
    sim.setTimeScale(1e-3);
    sim.setExposureCounts(7);
    auto devs = openDevices();
    rv::IHwDevMpx3* d = devs[sim.boardDeviceID()];
    ASSERT_NE(nullptr, d);
    rv::IDataFormat* format = host.data().dataFormat(0x5DD6B480);
    ASSERT_NE(nullptr, format);
    EXPECT_STREQ("M3KYZF RAW DATA", format->dataFormatName());

    std::vector<std::vector<u32>> frames;
    // The pixels are copied out before destroy() releases the frame. The vector has no lock, so it
    // is read only after event 2, which follows both frames.
    host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        auto* frame = dynamic_cast<rv::IMpxFrame*>(d->lastData());
        if (!frame)
            return;
        frames.emplace_back(frame->pixelsU32(), frame->pixelsU32() + frame->pixelCount());
        frame->destroy();
    });
    d->setEventFunc(&EventRecorder::callback, &host.devEvents());
    // Taken before the start, so the two frames are exposures k0 and k0 + 1.
    const unsigned k0 = sim.exposures();
    ASSERT_EQ(0, d->startAcquisition(2, 0.3));
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    EXPECT_EQ(std::vector<u32>({7, 7, 1, 7, 7, 1, 2}), host.devEvents().ids());
    // Pixels are indexed chip after chip here, 65536 each: bits 0-4 are chips 0-4 and bits 8-12
    // are chips 5-9, which puts bit 10 at index 7.
    ASSERT_EQ(2u, frames.size());
    // chip 7 (bit 10, the third chip of the second row), counter 0, pixel 4321 of the second frame
    EXPECT_EQ(SimTiledMpx3Board::exposureCounts(7, k0 + 1, 10, 0, 4321), frames[1][7 * 65536 + 4321]);
    EXPECT_EQ(SimTiledMpx3Board::exposureCounts(7, k0, 0, 0, 0), frames[0][0]);
    // Closes the library while frames and d, which the hook captures by reference, still exist.
    lib->close();
}

} // namespace
