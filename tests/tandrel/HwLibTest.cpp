// The tandrel library object: the plug-in as the host loads it (dlopen),
// bound to the libftdi1 stand-in, listing simulated FTDI devices, choosing a
// class per description and keeping its device list current on refresh.
#include "HwLib.h"

#include "FtdiDev.h"

#include "ftdi/SimFtdiBoardSet.h"
#include "tandrel/tpx/SimTandrelTpxBoard.h"
#include "PluginLoader.h"
#include "TestTarvo.h"
#include "rv/IHwDev.h"
#include "rv/Values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the names into strings, so the result can be compared after the devices themselves are
// gone.
std::vector<std::string> deviceNames(rv::IHwLib* lib)
{
    rv::PtrList<rv::IHwDev*> list;
    lib->deviceList(&list);
    std::vector<std::string> out;
    for (u32 i = 0; i < list.size(); i++)
        out.push_back(list.get(i)->deviceName());
    return out;
}

// Loads the plug-in anew for each test and unloads it in TearDown(), before the members go: host
// and boards thus outlive the library that uses them.
class TandrelPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        lib = loadPlugin(TANDREL_PLUGIN_PATH, &handle, &error);
        // A failed load ends SetUp() here. GoogleTest then skips the test body but still runs
        // TearDown(), with lib null.
        ASSERT_NE(nullptr, lib) << error;
        // Set before open(), so that an event sent while opening would be recorded too.
        lib->setLibEventFunc(&TandrelPlugin::onLibEvent, this);
    }
    void TearDown() override { unloadPlugin(handle, lib); }

    // Static because the library takes a plain function pointer; user brings the fixture back, and
    // arg carries the device pointer as a number. An entry reads as id and name, with 1 for a
    // device added and 2 for one removed.
    static void onLibEvent(u32 id, long arg, void* user)
    {
        auto* self = static_cast<TandrelPlugin*>(user);
        auto* dev = reinterpret_cast<rv::IHwDev*>(arg);
        // the device is valid while its event runs
        self->events.push_back(std::to_string(id) + " " + (dev ? dev->deviceName() : "?"));
    }
    // The library's own log; a camera writes to a file of its own, such as tandrel_0002.log.
    std::vector<std::string> log() { return TestTarvo::readLogTexts(host.logPath("tandrel.log")); }

    TestTarvo host{"tandrellib"};
    SimFtdiBoardSet boards;
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
    std::vector<std::string> events;
};

} // namespace

// Eight devices are plugged in. Six get a class in the log, taken from the description with or
// without a maker's word before the model; just the two KH2 cameras among them end up in the
// device list.
TEST_F(TandrelPlugin, ListsClassifiesAndCreatesTimepixCameras)
{
    boards.add<SimTandrelTpxBoard>("Brastel Tandrel KH2B: 0012");
    boards.add<SimFtdiBoard>("Tandrel KB8: 0001");
    boards.add<SimFtdiBoard>("Brastel Tandrel KX7: 0002");
    boards.add<SimFtdiBoard>("Tandrel KX7: 0003");
    boards.add<SimFtdiBoard>("Vesmar V1: 0004");
    boards.add<SimTandrelTpxBoard>("EduTandrel KH2A: 0005", 2);
    boards.add<SimFtdiBoard>("Ovarin other: 0006");
    boards.add<SimFtdiBoard>("Tandrel KH2A: 0007 B"); // second channel

    ASSERT_EQ(0, lib->open(&host));
    std::vector<std::string> expected = {
        "Listing FTDI devices (libftdi)...",
        "Device #0 \"Brastel Tandrel KH2B: 0012\"", "    is Mpx2 device",
        "Device #1 \"Tandrel KB8: 0001\"",          "    is Tpx2 device",
        "Device #2 \"Brastel Tandrel KX7: 0002\"",  "    is Tpx3 device",
        "Device #3 \"Tandrel KX7: 0003\"",          "    is Tpx3 device",
        "Device #4 \"Vesmar V1: 0004\"",            "    is Vesmar device",
        "Device #5 \"EduTandrel KH2A: 0005\"",      "    is Mpx2 device",
    };
    std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), expected.size());
    // Compared as a prefix, since opening the cameras may log more lines.
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin(), lines.begin() + expected.size()));
    EXPECT_EQ((std::vector<std::string>{"Brastel Tandrel KH2B: 0012", "EduTandrel KH2A: 0005"}), deviceNames(lib));
    // open() lists its devices without an event; the events in these tests come from
    // refreshDevices().
    EXPECT_TRUE(events.empty());
}

TEST_F(TandrelPlugin, OpenWithoutHostSucceedsAndListsNothing)
{
    boards.add<SimTandrelTpxBoard>("Tandrel KH2A: 0001");
    // Without a host open() still gives 0, and a later open() with one needs no close() in
    // between.
    EXPECT_EQ(0, lib->open(nullptr));
    EXPECT_TRUE(deviceNames(lib).empty());
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_EQ(std::vector<std::string>{"Tandrel KH2A: 0001"}, deviceNames(lib));
}

TEST_F(TandrelPlugin, RefreshDropsUnpluggedAndAddsNewDevices)
{
    auto& a = boards.add<SimTandrelTpxBoard>("Tandrel KH2A: 0001");
    auto& b = boards.add<SimTandrelTpxBoard>("Tandrel KH2A: 0002");
    b.setBadStatus(1); // its start fails: left out, tried again later
    boards.add<SimFtdiBoard>(std::string());  // an empty description
    // One camera that fails to start does not make open() fail.
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_EQ(std::vector<std::string>{"Tandrel KH2A: 0001"}, deviceNames(lib));

    // unchanged: nothing happens
    ASSERT_EQ(0, lib->refreshDevices());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(std::vector<std::string>{"Tandrel KH2A: 0001"}, deviceNames(lib));

    // the failed start is retried
    b.setBadStatus(0);
    ASSERT_EQ(0, lib->refreshDevices());
    EXPECT_EQ(std::vector<std::string>{"1 Tandrel KH2A: 0002"}, events);

    // unplugged: event 2 while the device still exists, then it is gone
    events.clear();
    boards.setPlugged(a, false);
    ASSERT_EQ(0, lib->refreshDevices());
    EXPECT_EQ(std::vector<std::string>{"2 Tandrel KH2A: 0001"}, events);
    EXPECT_EQ(std::vector<std::string>{"Tandrel KH2A: 0002"}, deviceNames(lib));

    // plugged in again: created anew
    events.clear();
    boards.setPlugged(a, true);
    ASSERT_EQ(0, lib->refreshDevices());
    EXPECT_EQ(std::vector<std::string>{"1 Tandrel KH2A: 0001"}, events);
    // The list keeps the order of arrival: a camera plugged in again goes to the end, behind 0002.
    EXPECT_EQ((std::vector<std::string>{"Tandrel KH2A: 0002", "Tandrel KH2A: 0001"}), deviceNames(lib));
}

TEST_F(TandrelPlugin, CameraThatCannotBeOpenedIsLeftOut)
{
    boards.add<SimTandrelTpxBoard>("Tandrel KH2A: 0001");
    boards.add<SimTandrelTpxBoard>("Tandrel KH2A: 0002");
    FtdiDev other("Tandrel KH2A: 0002", false); // another program holds it
    ASSERT_EQ(0, other.openDevice(false, 0));
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_EQ(std::vector<std::string>{"Tandrel KH2A: 0001"}, deviceNames(lib));
    std::string devLog = TestTarvo::readFile(host.logPath("tandrel_0002.log"));
    // The reason is in the log of the camera itself; open() has returned 0 and the other camera is
    // listed.
    EXPECT_NE(std::string::npos, devLog.find("Cannot open device Tandrel KH2A: 0002, error=-1")) << devLog;
    other.closeDevice();
}

TEST_F(TandrelPlugin, CloseForgetsTheDevicesAndASecondOpenStartsOver)
{
    boards.add<SimTandrelTpxBoard>("Tandrel KH2A: 0001");
    ASSERT_EQ(0, lib->open(&host));
    ASSERT_EQ(0, lib->close());
    EXPECT_TRUE(deviceNames(lib).empty());
    // the closed device is not taken for a listed one
    ASSERT_EQ(0, lib->refreshDevices());
    // refreshDevices() works without a new open() and reports the camera as added. The single
    // entry also shows that close() sent no event 2.
    EXPECT_EQ(std::vector<std::string>{"1 Tandrel KH2A: 0001"}, events);
    ASSERT_EQ(0, lib->close());
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_EQ(std::vector<std::string>{"Tandrel KH2A: 0001"}, deviceNames(lib));
}

// The type is the letter after KH2 in the first space-separated word that has one; with no such
// word it is A. The word "KH2B:" gives B, as the colon does not matter.
TEST(TandrelLib, BiasTypeFromTheDescription)
{
    struct Case {
        const char* description;
        const char* type;
    } cases[] = {
        {"Brastel Tandrel KH2B: 0012", "B"},
        {"Tandrel KH2 0001", "A"},             // exactly "KH2" does not count
        {"Tandrel KX7: 0001", "A"},
        {"Tandrel KH2E KH2C: 1", "E"},          // the first word wins
        {"Tandrel  KH2C", "C"},                 // empty pieces dropped
        {"", "A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.type, HwTandrel::HwLib::getBiasType(c.description)) << c.description;
}
