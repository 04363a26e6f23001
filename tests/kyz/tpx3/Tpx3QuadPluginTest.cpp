// The kyz plug-in, loaded as a host loads it, creating the four-chip
// Timepix3 device for a simulated four-chip board and measuring a frame of
// all chips through the host interfaces.
// ctest-labels: threaded
#include "HostParams.h"
#include "PluginLoader.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3QuadBoard.h"
#include "TestTarvo.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(QuadPlugin, BoardOpensAndMeasuresAFrameOfItsChips)
{
    TestTarvo host{"quadplugin"};
    TestTarvo::writeFile(host.appPath(SimTpx3QuadBoard::firmwareImage()), "bitstream");
    EventRecorder events;
    SimBoardSet boards;
    SimTpx3QuadBoard& board = boards.add<SimTpx3QuadBoard>(0x5u);
    board.setPixelCounts(2, 10, 20, SimTpx3Counts{0, 7, 0});

    void* handle = nullptr;
    std::string error;
    rv::IHwLib* lib = loadPlugin(KYZ_PLUGIN_PATH, &handle, &error);
    ASSERT_NE(nullptr, lib) << error;
    ASSERT_EQ(0, lib->open(&host));
    ASSERT_EQ(1u, lib->devices().size());
    rv::IHwDev* d = lib->devices()[0];
    ASSERT_EQ(rv::DEVTYPE_TPX3, d->deviceType());
    auto* dev = static_cast<rv::IHwDevTpx3*>(d);
    EXPECT_TRUE(dev->isConnected());
    EXPECT_EQ(2u, dev->chipIDs().size());
    EXPECT_TRUE(TestTarvo::fileExists(host.logPath("kyztpx3_0042.log")));
    EXPECT_EQ("0xf000f", hostRead(dev->parameters(), "ChanMask"));

    rv::_Tpx3GeneralConfig cfg{};
    cfg.opMode = 2;
    ASSERT_EQ(0, dev->setGeneralConfig(cfg));
    dev->setEventFunc(&EventRecorder::callback, &events);
    ASSERT_EQ(0, dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(events.waitFor(2, 60000));
    std::vector<u64> frame(2 * 65536);
    ASSERT_EQ(0, dev->readMatrix(frame.data(), frame.size()));
    EXPECT_EQ(7u, (frame[65536 + 10 + 256 * 20] >> 14) & 0x3FF); // chip in position 2 is logical chip 1
    EXPECT_EQ(0u, lib->close());
    unloadPlugin(handle, lib);
}
