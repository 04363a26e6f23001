// The kyz plug-in, loaded as a host loads it, creating Timepix2 board
// devices for simulated KQ2 and KB8 boards and measuring a frame through the
// host interfaces.
// ctest-labels: threaded
#include "HostParams.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx2/SimTpx2Board.h"
#include "TestTarvo.h"
#include "rv/IData.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <map>
#include <string>

namespace {

// The plug-in's code has to stay loaded while its library object is in use, so TearDown closes the
// library before dlclose. TearDown also runs when an assertion in SetUp has failed, hence its null
// tests. The members are destroyed after TearDown, so the host, the recorder and the boards are
// still there while the library closes its devices.
class Tpx2Plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestTarvo::writeFile(host.appPath(SimTpx2Board::firmwareImage()), "bitstream");
        handle = dlopen(KYZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
        ASSERT_NE(nullptr, entry);
        lib = entry();
    }
    void TearDown() override
    {
        if (lib)
            lib->close();
        if (handle)
            dlclose(handle);
    }

    TestTarvo host{"tpx2plugin"};
    EventRecorder events; // outlives the devices, which the library closes in TearDown
    SimBoardSet boards;
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
};

TEST_F(Tpx2Plugin, BothVariantsAreListedAndMeasure)
{
    SimTpx2Board& kq2 = boards.add<SimTpx2Board>(0);
    SimTpx2Board& kb8 = boards.add<SimTpx2Board>(1);
    // A board that refuses to open must not keep the other two from being listed: two devices are
    // expected below, not three.
    boards.add<SimTpx2Board>(0, "TPX2BAD", "QuorDAQ KQ2 WA sn: 0099").refuseOpen(true);
    for (SimTpx2Board* b : {&kq2, &kb8}) {
        b->setTimeScale(1e-3);
        b->setChipIdWord(0x12345);
        b->setShutterCounts({1, 2, 3, 4});
    }
    ASSERT_EQ(0, lib->open(&host));
    std::map<std::string, rv::IHwDevTpx2*> devs;
    // Null entries and other device types are skipped, as the cast is valid for Timepix2 devices
    // alone.
    for (rv::IHwDev* d : lib->devices())
        if (d && d->deviceType() == rv::DEVTYPE_TPX2)
            devs[d->deviceName()] = static_cast<rv::IHwDevTpx2*>(d);
    ASSERT_EQ(2u, devs.size());
    EXPECT_EQ(0u, kq2.wireIn(1));
    EXPECT_EQ(1u, kb8.wireIn(1));
    EXPECT_TRUE(TestTarvo::fileExists(host.logsDir() + std::string("/kyztpx2_0042.log")));
    EXPECT_TRUE(TestTarvo::fileExists(host.logsDir() + std::string("/kyztpx2_0043.log")));
    const std::string libLog = TestTarvo::readFile(host.logsDir() + std::string("/kyz.log"));
    EXPECT_NE(std::string::npos, libLog.find("    is QorDAQ TPX2 device"));

    // For an absent name operator[] inserts a null pointer, which the next assertion catches.
    rv::IHwDevTpx2* d = devs[kb8.boardDeviceID()];
    ASSERT_NE(nullptr, d);
    EXPECT_EQ("E04-W0291", d->chipIDs().at(0));
    d->setEventFunc(&EventRecorder::callback, &events);
    ASSERT_EQ(0, d->startAcquisition(1, 0.05));
    ASSERT_TRUE(events.waitFor(2, 60000));
    rv::IData* frame = d->lastData();
    ASSERT_NE(nullptr, frame);
    rv::RefDataBuff<u32> view;
    static_cast<rv::IMpxFrame*>(frame)->pixelBuffer(&view, 0.0);
    ASSERT_GE(view.size(), 65536u);
    // The four counts set above land in one word: 1 in the low bits, 2 from bit 10, 3 from bit 20
    // and 4 from bit 24, together 0x4300801.
    EXPECT_EQ(4u << 24 | 3u << 20 | 2u << 10 | 1u, view.data()[777]);
    frame->destroy();
}

} // namespace
