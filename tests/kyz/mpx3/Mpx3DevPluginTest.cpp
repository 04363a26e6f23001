// The kyz plug-in, loaded as a host loads it, creating the Medipix3 board
// device for a simulated "QuorDAQ KR6" board and acquiring frames through
// the host interfaces; a board that cannot be opened is left out.
// ctest-labels: threaded
#include "HostParams.h"
#include "TestTarvo.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/mpx3/SimMpx3Board.h"
#include "rv/IHwDevMpx3.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

// Plays the host's part: SetUp maps the plug-in, fetches its library object through the C entry
// point, and TearDown gives both back. The host and the simulated boards are members, so they are
// destroyed after TearDown and outlive the closed library.
class Mpx3Plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The firmware image has to lie in the host's application folder before a board is opened,
        // as the device loads it from there.
        TestTarvo::writeFile(host.appPath(SimMpx3Board::firmwareImage()), "bitstream");
        handle = dlopen(KYZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
        ASSERT_NE(nullptr, entry);
        lib = entry();
    }
    void TearDown() override
    {
        // The library object is closed while its code is still mapped. The null checks matter
        // because TearDown also runs after a SetUp that stopped at a failed assertion.
        if (lib)
            lib->close();
        if (handle)
            dlclose(handle);
    }

    TestTarvo host{"mpx3plugin"};
    SimBoardSet boards;
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
};

TEST_F(Mpx3Plugin, CreatesTheDeviceAndAcquires)
{
    auto& board = boards.add<SimMpx3Board>("KR6A");
    board.setTimeScale(1e-3);
    // The second board refuses to open, yet open() must still return 0 and list the first one
    // alone.
    auto& refused = boards.add<SimMpx3Board>("KR6B", "QuorDAQ KR6 WA sn: 0002");
    refused.refuseOpen(true);
    ASSERT_EQ(0, lib->open(&host));
    std::vector<rv::IHwDev*> devs = lib->devices();
    ASSERT_EQ(1u, devs.size());
    ASSERT_EQ(rv::DEVTYPE_MPX3, devs[0]->deviceType());
    auto* d = static_cast<rv::IHwDevMpx3*>(devs[0]);
    EXPECT_STREQ("QuorDAQ KR6 WA sn: 0001", d->deviceName());
    EXPECT_EQ(std::vector<std::string>{"C05-W0123"}, d->chipIDs());
    EXPECT_EQ("Firmware v 2.1 (13.12.2024)", hostRead(d->parameters(), "Firmware"));

    std::vector<u16> counts(65536);
    // Counts run from 0 to 4095 and start again at pixel 4096, so they stay within 12 bits.
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = static_cast<u16>(i % 4096);
    board.setExposureCounts(0, counts);
    std::vector<std::vector<u32>> frames;
    // Event 1 announces a frame. The hook copies the pixels out before destroy(), since the buffer
    // refers to the frame's data.
    host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        auto* frame = dynamic_cast<rv::IMpxFrame*>(d->lastData());
        if (!frame)
            return;
        rv::RefDataBuff<u32> buf;
        frame->pixelBuffer(&buf, 0);
        frames.emplace_back(buf.data(), buf.data() + buf.size());
        frame->destroy();
    });
    d->setEventFunc(&EventRecorder::callback, &host.devEvents());
    ASSERT_EQ(0, d->startAcquisition(2, 1.0));
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    ASSERT_EQ(2u, frames.size());
    // The second frame must equal the pattern itself, not the sum of two exposures.
    EXPECT_EQ(std::vector<u32>(counts.begin(), counts.end()), frames[1]);
}

} // namespace
