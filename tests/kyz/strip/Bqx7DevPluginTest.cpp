// The kyz plug-in, loaded as a host loads it, creating the strip device for
// a simulated strip and acquiring a frame through the host interfaces.
// ctest-labels: threaded
#include "HostParams.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/strip/SimStripBoard.h"
#include "TestTarvo.h"
#include "rv/IHwDevMpx2.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Loads the plug-in afresh for each test. SetUp stops at the first failed step, and the pointers
// it had not yet filled stay null, which is what TearDown checks before it uses them.
class Bqx7Plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = dlopen(KYZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
        ASSERT_NE(nullptr, entry);
        lib = entry();
    }
    void TearDown() override
    {
        // The library object's code lives in the loaded module, so it has to be closed before
        // dlclose unmaps it.
        if (lib)
            lib->close();
        if (handle)
            dlclose(handle);
    }
    rv::IHwDevMpx2* openStrip()
    {
        // An ASSERT cannot be used in a function that returns a value, so a failed open is only
        // recorded here. Null means that no listed device has the MPX2 type.
        EXPECT_EQ(0, lib->open(&host));
        for (rv::IHwDev* d : lib->devices())
            if (d && d->deviceType() == rv::DEVTYPE_MPX2)
                return static_cast<rv::IHwDevMpx2*>(d);
        return nullptr;
    }

    TestTarvo host{"bqx7plugin"};
    EventRecorder events; // outlives the device, which the library closes in TearDown
    SimBoardSet boards;
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
};

TEST_F(Bqx7Plugin, StripStartsAndAcquires)
{
    // The image has to exist before the library is opened; the next test shows the strip being
    // left out without it.
    TestTarvo::writeFile(host.appPath(SimStripBoard::firmwareImage()), "dummy image");
    SimStripBoard& board = boards.add<SimStripBoard>();
    std::vector<u16> counts(7 * 65536);
    // Neighbouring pixels differ by 13 and chips start at different phases (chip 0 at 0, chip 1 at
    // 65536 * 13 % 11000 = 4968), so shifted pixels or swapped chips would fail the comparison.
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = u16((i * 13) % 11000);
    board.setFrameCounts({counts});

    rv::IHwDevMpx2* dev = openStrip();
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->isConnected());
    EXPECT_STREQ(dev->deviceName(), "Brastel1x7 sn: 0123 A");
    EXPECT_EQ(hostRead(dev->parameters(), "CpuFirmware"), "StripCPU v1.4 (2024-10-02)");
    EXPECT_EQ(hostRead(dev->parameters(), "Firmware"), "Firmware v 2.1 (13.12.2024)");
    rv::StrList ids;
    dev->chipIDList(&ids);
    ASSERT_EQ(ids.size(), 7u);
    EXPECT_STREQ(ids.get(6), board.chipId(6).c_str());

    std::mutex lock;
    std::vector<u16> frame;
    events.setHook([&](u32 id, long) {
        if (id != 1)
            return;
        // dynamic_cast of a null pointer gives null, so one check covers both missing data and
        // data of another kind.
        auto* f = dynamic_cast<rv::IMpxFrame*>(dev->lastData());
        if (!f)
            return;
        rv::RefDataBuff<u16> buf;
        f->pixelBuffer(&buf, 0);
        std::lock_guard<std::mutex> lk(lock);
        frame.assign(buf.data(), buf.data() + buf.size());
        f->destroy();
    });
    // Connected after the hook is set and before the start, so the frame's event 1 cannot come too
    // early to be seen.
    dev->setEventFunc(&EventRecorder::callback, &events);
    ASSERT_EQ(dev->startAcquisition(1, 0.002), 0);
    ASSERT_TRUE(events.waitFor(2, 60000));
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_TRUE(frame == counts);
}

TEST_F(Bqx7Plugin, MissingImageLeavesTheStripOut)
{
    boards.add<SimStripBoard>();
    EXPECT_EQ(openStrip(), nullptr);
    // Read while the library is still open, so the message must already have reached the file by
    // then.
    std::string log = TestTarvo::readFile(host.logPath("kyzbqx7_0123.log"));
    EXPECT_NE(log.find("Cannot find device firmware (" + host.appPath("kyzbqx7.rbf") + ")"), std::string::npos)
        << log;
}

} // namespace
