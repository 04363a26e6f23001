// The kyz plug-in, loaded as a host loads it, creating Timepix3 board
// devices for simulated boards of the three models and measuring through
// the host interfaces.
// ctest-labels: threaded
#include "HostParams.h"
#include "PluginLoader.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3Board.h"
#include "TestTarvo.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IHwLib.h"
#include "rv/IPixels.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

// Runs the kyz library the way a host does, through the rv interfaces, with simulated boards
// behind it. SetUp writes the firmware images and loads the library; a test then adds its boards,
// sets their faults, and calls openDevices(), which opens the library and collects its Timepix3
// devices by name. Measurements report through event recorders whose hooks pick up the data while
// the test waits for the end event. The recorders and boards are members, so they still exist
// while TearDown unloads the library.
class Tpx3Plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The index m is the model number the tests pass to SimTpx3Board; each model asks for its
        // image by its own name.
        for (unsigned m = 0; m < 3; m++)
            TestTarvo::writeFile(host.appPath(SimTpx3Board::firmwareImage(m)), "bitstream");
        std::string error;
        lib = loadPlugin(KYZ_PLUGIN_PATH, &handle, &error);
        // A fatal failure here makes gtest skip the test body, so the tests may use lib unchecked.
        ASSERT_NE(nullptr, lib) << error;
    }
    void TearDown() override { unloadPlugin(handle, lib); }
    std::map<std::string, rv::IHwDevTpx3*> openDevices()
    {
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_EQ(0, lib->open(&host));
        std::map<std::string, rv::IHwDevTpx3*> out;
        // The type test is what makes the static_cast below valid; null entries and other device
        // types are passed over.
        for (rv::IHwDev* d : lib->devices())
            if (d && d->deviceType() == rv::DEVTYPE_TPX3)
                out[d->deviceName()] = static_cast<rv::IHwDevTpx3*>(d);
        return out;
    }

    TestTarvo host{"tpx3plugin"};
    EventRecorder camEvents; // outlives the devices, which the library closes in TearDown
    SimBoardSet boards;
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
};

TEST_F(Tpx3Plugin, AllModelsInitialiseAndMeasure)
{
    // These addresses are used after further add() calls, so the board set must not move its
    // boards.
    SimTpx3Board* b[3];
    for (unsigned m = 0; m < 3; m++) {
        b[m] = &boards.add<SimTpx3Board>(m);
        b[m]->setChipId(SimTpx3Chip::chipIdFromName("E06-W1107"));
    }
    // Model 2 alone starts with misaligned links, yet it has to pass the same connection and chip
    // ID checks as the others.
    b[2]->misalignLinks(1);
    auto devs = openDevices();
    ASSERT_EQ(3u, devs.size());
    const std::regex chipId("[A-Z][0-9]{2}-W[0-9]{4}");
    for (unsigned m = 0; m < 3; m++) {
        // operator[] inserts a null pointer for an unknown name, which the next assertion catches.
        rv::IHwDevTpx3* d = devs[b[m]->boardDeviceID()];
        ASSERT_NE(nullptr, d) << m;
        EXPECT_TRUE(d->isConnected());
        std::vector<std::string> ids = d->chipIDs();
        ASSERT_EQ(1u, ids.size());
        EXPECT_TRUE(std::regex_match(ids[0], chipId)) << ids[0];
        EXPECT_EQ("Firmware v 1.2 (15.09.2023)", hostRead(d->parameters(), "Firmware"));
        EXPECT_EQ(m != 0, d->parameters()->hasParam("TemperatureChip"));
    }

    // Frame mode on the DAQ board: the frames are the chip's counts.
    rv::IHwDevTpx3* daq = devs[b[0]->boardDeviceID()];
    // The moduli keep each count inside its field of the packed pixel: a below 5000 fits 14 bits,
    // b below 900 fits 10 bits, and c starts at bit 24. Pixel 1234 gets a = 1234, b = 334, c = 12,
    // so its frame value is 1234 + (334 << 14) + (12 << 24) = 206800082.
    std::vector<SimTpx3Counts> counts(65536);
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = SimTpx3Counts{static_cast<uint16_t>(i % 5000), static_cast<uint16_t>(i % 900),
                                  static_cast<uint8_t>(i % 13)};
    b[0]->setCounts(counts);
    rv::_Tpx3GeneralConfig cfg{};
    cfg.opMode = 2;
    ASSERT_EQ(0, daq->setGeneralConfig(cfg));
    std::vector<std::vector<u64>> frames;
    host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        auto* frame = dynamic_cast<rv::IMpxFrame*>(daq->lastData());
        if (!frame)
            return;
        rv::RefDataBuff<u64> buf;
        // The values are copied out before destroy() gives the frame up.
        frame->pixelBuffer(&buf, 0);
        frames.emplace_back(buf.data(), buf.data() + buf.size());
        frame->destroy();
    });
    daq->setEventFunc(&EventRecorder::callback, &host.devEvents());
    ASSERT_EQ(0, daq->startAcquisition(2, 0.005));
    // Event 2 comes after the frame events, so once it has arrived the hook has finished filling
    // frames.
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<u32>{8, 1, 1, 2}), host.devEvents().ids());
    ASSERT_EQ(2u, frames.size());
    for (size_t i : {0u, 1234u, 65535u})
        EXPECT_EQ(u64(counts[i].a) | u64(counts[i].b) << 14 | u64(counts[i].c) << 24, frames[1][i]) << i;

    // Data-driven on the camera.
    rv::IHwDevTpx3* cam = devs[b[1]->boardDeviceID()];
    // Event 3 has to be handed on to the data object, which then decodes the block; the pixel
    // count checked at the end depends on it.
    camEvents.setHook([&](u32 id, long) {
        if (id == 3)
            cam->lastData()->onEvent(3);
    });
    cam->setEventFunc(&EventRecorder::callback, &camEvents);
    ASSERT_EQ(0, hostWrite(cam->parameters()->get("DDBuffSize"), "16"));
    b[1]->setLinkRate(20e6); // filler words stream at link speed: keep the decoder ahead
    ASSERT_EQ(0, hostWrite(cam->parameters()->get("DDBlockSize"), "1"));
    b[1]->setGeneratedHits(20000);
    cfg.dataDriven = 1;
    ASSERT_EQ(0, cam->setGeneralConfig(cfg));
    ASSERT_EQ(0, cam->startAcquisition(1, 0.2));
    ASSERT_TRUE(camEvents.waitFor(2, 60000));
    auto* px = dynamic_cast<rv::ITpx3Pixels*>(cam->lastData());
    ASSERT_NE(nullptr, px);
    // Checking the sent hits first tells a board that sent too few from a device that lost some.
    EXPECT_EQ(20000u, b[1]->hitsSent());
    EXPECT_EQ(20000u, px->pixelCount());
}

TEST_F(Tpx3Plugin, FailedInitialisations)
{
    auto& refused = boards.add<SimTpx3Board>(0);
    refused.refuseOpen(true);
    auto& silent = boards.add<SimTpx3Board>(1);
    silent.setChipPresent(false);
    auto devs = openDevices();
    EXPECT_EQ(0u, devs.count(refused.boardDeviceID())); // destroyed by the library
    // Asserted before the lookups below, since operator[] would add a null device for a missing
    // name and it would be dereferenced.
    ASSERT_EQ(1u, devs.count(silent.boardDeviceID()));
    EXPECT_STREQ("No chip connected.", devs[silent.boardDeviceID()]->lastError());
    EXPECT_EQ(-1, devs[silent.boardDeviceID()]->startAcquisition(1, 0.01));
}

} // namespace
