// The kyz plug-in, loaded as a host loads it, creating Timepix chain board
// devices for simulated boards of one and three chips and measuring through
// the host interfaces; a board whose image offers no FrontPanel is left out.
// ctest-labels: threaded
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx/SimTpxBoard.h"
#include "TestTarvo.h"
#include "rv/IHwDevMpx2.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Drives the plug-in from outside in the order a host must keep: dlopen, the rvGetHwLib entry
// point, open(), devices(), one measurement, close(), dlclose(). The simulated boards are
// registered before open(), which turns two of them into devices and leaves only a log entry for
// the third. Measured data travel by event: event 1 makes the hook fetch the frame and copy its
// pixels, and the test body compares that copy once waitFor() has returned.
TEST(Mpx2Plugin, OpensBoardsOfOneAndThreeChipsAndMeasures)
{
    TestTarvo host("mpx2plugin");
    EventRecorder events;
    SimBoardSet boards;
    auto& one = boards.add<SimTpxBoard>("KL4A", "Quorlen KL4: 0001");
    auto& three = boards.add<SimTpxBoard>("KL4B", "Quorlen KL4: 0002");
    auto& refused = boards.add<SimTpxBoard>("KL4C", "Quorlen KL4: 0003");
    three.setChips(3);
    refused.setImageEnablesFrontPanel(false);
    TestTarvo::writeFile(host.appPath(SimTpxBoard::IMAGE), "bitstream");

    void* handle = dlopen(KYZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    ASSERT_NE(nullptr, entry);
    rv::IHwLib* lib = entry();
    ASSERT_EQ(0, lib->open(&host));

    std::map<std::string, rv::IHwDevMpx2*> devs;
    for (rv::IHwDev* d : lib->devices())
        if (d && d->deviceType() == rv::DEVTYPE_MPX2)
            devs[d->deviceName()] = static_cast<rv::IHwDevMpx2*>(d);
    ASSERT_EQ(2u, devs.size());
    EXPECT_TRUE(TestTarvo::readFile(host.logPath("kyztpx_0003.log")).find("Cannot open device KL4C, error=-104") !=
                std::string::npos);

    std::map<std::string, u32> chips = {{"Quorlen KL4: 0001", 1}, {"Quorlen KL4: 0002", 3}};
    // Looking up an unexpected device name in chips inserts a count of 0, so such a device fails
    // the comparisons below instead of passing unnoticed.
    for (auto& [name, dev] : devs) {
        rv::_DevMpxInfo info{};
        dev->devMpxInfo(&info);
        EXPECT_EQ(chips[name], info.chipCount) << name;
        rv::StrList ids;
        dev->chipIDList(&ids);
        EXPECT_EQ(chips[name], ids.size()) << name;
        EXPECT_TRUE(dev->isTimepix());
    }

    rv::IHwDevMpx2* dev = devs["Quorlen KL4: 0001"];
    std::vector<u16> counts(65536);
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = static_cast<u16>(i % 1000);
    one.queueCounts(counts);
    std::vector<u16> got;
    // The hook holds dev and got by reference, so both have to outlive the acquisition.
    events.setHook([&](u32 id, long) {
        if (id != 1)
            return;
        rv::IData* d = dev->lastData();
        auto* f = dynamic_cast<rv::IMpxFrame*>(d);
        if (f && f->dataU16())
            got.assign(f->dataU16(), f->dataU16() + 65536);
        // Released even when the cast to a frame fails; got keeps its own copy of the pixels.
        if (d)
            d->destroy();
    });
    dev->setEventFunc(&EventRecorder::callback, &events);
    ASSERT_EQ(0, dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_EQ(counts, got);

    // The library object's code lives in the loaded plug-in, so it has to be closed before
    // dlclose() can unmap it.
    lib->close();
    dlclose(handle);
}

} // namespace
