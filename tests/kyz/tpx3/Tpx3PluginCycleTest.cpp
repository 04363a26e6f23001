// The kyz plug-in loaded, used and unloaded again and again, as a host does
// when the user reconnects: each round opens the library, measures frames
// and a data-driven stream on a simulated board, closes the library and
// unloads it. Every thread the plug-in started must have ended before the
// close returns: a thread still running the plug-in's code at dlclose
// crashes (the sanitizer builds run this suite too). Some rounds close the
// library in the middle of a data-driven measurement.
// ctest-labels: threaded
#include "HostParams.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3Board.h"
#include "TestTarvo.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>

namespace {

const unsigned CYCLE_WAIT_MS = 20000;
const int ROUNDS = 4;

TEST(Tpx3PluginCycle, OpenMeasureCloseAndUnloadRepeatedly)
{
    TestTarvo host("tpx3cycle");
    TestTarvo::writeFile(host.appPath(SimTpx3Board::firmwareImage(1)), "bitstream");
    SimBoardSet boards;
    SimTpx3Board& board = boards.add<SimTpx3Board>(1);
    board.setLinkRate(20e6);

    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE(round);
        const bool closeWhileStreaming = round % 2 == 1;
        void* handle = dlopen(KYZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
        ASSERT_NE(nullptr, entry);
        rv::IHwLib* lib = entry();
        ASSERT_NE(nullptr, lib);
        ASSERT_EQ(0, lib->open(&host));
        rv::IHwDevTpx3* dev = nullptr;
        for (rv::IHwDev* d : lib->devices())
            if (d && d->deviceType() == rv::DEVTYPE_TPX3)
                dev = static_cast<rv::IHwDevTpx3*>(d);
        ASSERT_NE(nullptr, dev);

        // The recorder outlives the device; the hook decodes block events in
        // the dispatcher thread, as a host does.
        EventRecorder events;
        std::atomic<rv::IHwDevTpx3*> live{dev};
        events.setHook([&live](u32 id, long) {
            rv::IHwDevTpx3* d = live.load();
            if (id == 3 && d)
                d->lastData()->onEvent(3);
        });
        dev->setEventFunc(&EventRecorder::callback, &events);

        rv::_Tpx3GeneralConfig cfg{};
        cfg.opMode = 2;
        ASSERT_EQ(0, dev->setGeneralConfig(cfg));
        ASSERT_EQ(0, dev->startAcquisition(2, 0.002));
        ASSERT_TRUE(events.waitFor(2, CYCLE_WAIT_MS));
        EXPECT_EQ(2u, events.count(1));

        events.clear();
        ASSERT_EQ(0, hostWrite(dev->parameters()->get("DDBlockSize"), "1"));
        ASSERT_EQ(0, hostWrite(dev->parameters()->get("DDBuffSize"), "4"));
        board.setGeneratedHits(closeWhileStreaming ? 50000000 : 3000);
        board.setHitRate(closeWhileStreaming ? 1e6 : 0);
        cfg.dataDriven = 1;
        ASSERT_EQ(0, dev->setGeneralConfig(cfg));
        ASSERT_EQ(0, dev->startAcquisition(1, closeWhileStreaming ? 30.0 : 0.05));
        if (closeWhileStreaming) {
            ASSERT_TRUE(events.waitFor(3, CYCLE_WAIT_MS, 2)); // blocks are flowing
        } else {
            ASSERT_TRUE(events.waitFor(2, CYCLE_WAIT_MS));
            EXPECT_EQ(3000u, board.hitsSent());
        }

        // Closing destroys the device: its threads end before close returns.
        EXPECT_EQ(0, lib->close());
        live = nullptr;
        EXPECT_EQ(0, dlclose(handle));
        void* still = dlopen(KYZ_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(nullptr, still) << "the plug-in stayed loaded";
        if (still)
            dlclose(still);
        board.setHitRate(0);
    }
}

} // namespace
