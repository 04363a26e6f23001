// The tandrel plug-in as the host loads it (dlopen) makes Timepix2 camera
// devices for "Tandrel KB8" and "Brastel Tandrel KB8" boards, leaves out a
// board whose CPU fails the authenticity check, and hands out frames.
#include "ftdi/SimFtdiBoardSet.h"
#include "tandrel/tpx2/SimTandrelTpx2Board.h"
#include "PluginLoader.h"
#include "TestTarvo.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IData.h"
#include "rv/IHwLib.h"
#include "rv/Values.h"
#include "tpx2/Tpx2CmdMgr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

TEST(TandrelTpx2Plugin, KB8BoardsBecomeTimepix2DevicesAndDeliverFrames)
{
    TestTarvo host("tandrelplugin2");
    SimFtdiBoardSet boards;
    void* handle = nullptr;
    std::string error;
    rv::IHwLib* lib = loadPlugin(TANDREL_PLUGIN_PATH, &handle, &error); // binds the libftdi1 stand-in
    ASSERT_NE(nullptr, lib) << error;
    auto& a = boards.add<SimTandrelTpx2Board>("Tandrel KB8: 0042");
    auto& b = boards.add<SimTandrelTpx2Board>("Brastel Tandrel KB8: 0043");
    auto& bad = boards.add<SimTandrelTpx2Board>("Tandrel KB8: 0044");
    for (SimTandrelTpx2Board* board : {&a, &b, &bad}) {
        board->setTimeScale(0.001);
        board->setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\n");
    }
    // Set before the library opens, so that this board already answers with the wrong key when the
    // plug-in decides which boards become devices.
    bad.setCpuKey(0x11111111);
    a.setShutterCounts(1, 2, 3, 4);
    ASSERT_EQ(0, lib->open(&host));
    rv::PtrList<rv::IHwDev*> list;
    lib->deviceList(&list);
    std::map<std::string, rv::IHwDevTpx2*> devs;
    for (u32 i = 0; i < list.size(); i++) {
        rv::IHwDev* d = list.get(i);
        EXPECT_EQ(rv::DEVTYPE_TPX2, d->deviceType());
        // The cast relies on the type check just above. Filing devices by name keeps the test
        // independent of the order in which the library lists them.
        devs[d->deviceName()] = static_cast<rv::IHwDevTpx2*>(d);
    }
    EXPECT_EQ(2u, devs.size());
    EXPECT_EQ(0u, devs.count("Tandrel KB8: 0044"));
    const std::string libLog = TestTarvo::readFile(host.logPath("tandrel.log"));
    EXPECT_NE(std::string::npos, libLog.find("Device #0 \"Tandrel KB8: 0042\""));
    EXPECT_NE(std::string::npos, libLog.find("    is Tpx2 device"));
    EXPECT_TRUE(TestTarvo::fileExists(host.logPath("tandreltpx2_0043.log")));

    // A missing name would make operator[] insert a null pointer, which the next check catches.
    // The size and count checks come earlier because such an insert would falsify them.
    rv::IHwDevTpx2* d = devs["Tandrel KB8: 0042"];
    ASSERT_NE(nullptr, d);
    const u8 id[4] = {0x00, 0x01, 0x23, 0x45}; // the board's default ID word
    EXPECT_EQ(HwTandrel::Tpx2CmdMgr::chipIdText(id), d->chipIDs().at(0));
    EventRecorder events;
    d->setEventFunc(&EventRecorder::callback, &events);
    // The recorder is attached before the start, so the end event, 2, cannot slip by before anyone
    // listens.
    ASSERT_EQ(0, d->startAcquisition(1, 0.01));
    ASSERT_TRUE(events.waitFor(2, 60000));
    rv::IData* frame = d->lastData();
    ASSERT_NE(nullptr, frame);
    rv::RefDataBuff<u32> view;
    static_cast<rv::IMpxFrame*>(frame)->pixelBuffer(&view, 0.0);
    ASSERT_GE(view.size(), 65536u);
    // One shutter adds 1, 2, 3 and 4 to counters A to D. The word packs them with A lowest, B from
    // bit 10, C from bit 20 and D from bit 24.
    EXPECT_EQ(4u << 24 | 3u << 20 | 2u << 10 | 1u, view.data()[777]);
    // The caller owns the frame from lastData and gives it back while the plug-in is still loaded.
    frame->destroy();

    EXPECT_EQ(0, lib->close());
    EXPECT_FALSE(a.chipPowered());
    unloadPlugin(handle, lib);
}
