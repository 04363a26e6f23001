// ctest-labels: threaded
// The Ovarin Timepix3 board through the plug-in as the host loads it
// (dlopen): the device opened and identified, refused for old firmware, a
// silent board or a board held by another process, and a data-driven
// acquisition delivering the board's hits.
#include "data/Tpx3Pixels.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/tpx3/SimOvarinTpx3Board.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IHwLib.h"
#include "TestDev.h"
#include "TestTarvo.h"
#include "TestTmp.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

// The simulated board is registered under this name, and the tests expect it back as the device
// name and in the log. The log file read by devLog() carries the same 77, so change the two
// together.
const char* const KX7_NAME = "Brastel Ovarin KX7 01: 77 A";

// Each test loads the plug-in afresh but opens it itself, because boards must be added before
// lib->open() looks for them. The host object is local to the test body and is destroyed before
// TearDown() runs, so a test closes the library as its last step. The simulated boards are fixture
// members and outlive both.
class OvarinTpx3Plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW makes an unresolved symbol fail here, with dlerror() naming it, instead of at
        // some later call. RTLD_LOCAL keeps the plug-in's symbols out of the lookups through
        // RTLD_DEFAULT further down.
        handle = dlopen(OVARIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        // dlsym() knows no types, so this signature has to match the exported function by hand.
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
        ASSERT_NE(nullptr, entry);
        lib = entry();
    }
    void TearDown() override
    {
        // TearDown() runs even when an ASSERT in SetUp() or in the test failed, hence the null
        // checks. After a test that reached its end this is a second close(). It has to come
        // before dlclose(), which may unmap the code behind lib.
        if (lib)
            lib->close();
        if (handle)
            dlclose(handle);
    }
    // Call this before lib->open(). The set keeps the board, so the reference stays usable for the
    // whole test. The chip ID set here is the one the first test expects as "A01-W0005".
    SimOvarinTpx3Board& addBoard(const std::string& firmware = "Firmware 3.1 (sim)")
    {
        SimOvarinTpx3Board& b = boards.add<SimOvarinTpx3Board>(KX7_NAME, firmware);
        b.setTimeScale(100.0);
        std::lock_guard<std::recursive_mutex> lock(b.mutex());
        b.chip().setChipId(0x00600521);
        return b;
    }
    // Counts the identification requests that reached the board, which shows how far the plug-in
    // got: two for a silent board, none for one it could not open.
    size_t infoRequests(const SimOvarinTpx3Board& b) const
    {
        size_t n = 0;
        for (const SimPacket& p : b.packets())
            n += p.perif == 5 && p.cmd == 1;
        return n;
    }
    std::string devLog(TestTarvo& host) { return TestTarvo::readFile(host.logPath("ovarin_77.log")); }

    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
    SimFtdiBoardSet boards;
};

TEST_F(OvarinTpx3Plugin, OpensIdentifiesAndStreamsHits)
{
    SimOvarinTpx3Board& board = addBoard();
    // Hit i sits on pixel index i: x wraps at 256 while y counts the rows, so hit 300 is x = 44, y
    // = 1. The last ToA is 1999 * 50000 = 99950000, past five wraps of 2^24 and well inside 32
    // bits, so a lost or doubled wrap shows up as a wrong ToA.
    std::vector<SimTpx3Hit> hits(2000);
    for (size_t i = 0; i < hits.size(); i++) {
        hits[i].x = static_cast<uint8_t>(i);
        hits[i].y = static_cast<uint8_t>(i / 256);
        hits[i].toa = static_cast<uint32_t>(i * 50000); // across 2^24 wraps
        hits[i].tot = 5;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(board.mutex());
        board.chip().loadHits(hits);
    }
    TestTarvo host("ovqplugin");
    ASSERT_EQ(0, lib->open(&host));
    ASSERT_EQ(1u, lib->devices().size());
    rv::IHwDev* d = lib->devices()[0];
    ASSERT_EQ(rv::DEVTYPE_TPX3, d->deviceType());
    // The downcast is unchecked and relies on the device type asserted just above.
    auto* dev = static_cast<rv::IHwDevTpx3*>(d);
    EXPECT_STREQ(KX7_NAME, dev->deviceName());
    rv::StrList ids;
    dev->chipIDList(&ids);
    EXPECT_STREQ("A01-W0005", ids.get(0));
    EXPECT_EQ(10u, dev->parameters()->count());
    EXPECT_EQ("Firmware 3.1 (sim)", dev->parameters()->get("Firmware Version")->getString());
    EXPECT_EQ(0x07, board.chip().periphery().outputLinks());

    // Set before the start, so that no event of the acquisition can be missed.
    dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
    rv::_Tpx3GeneralConfig g{};
    g.dataDriven = 1;
    ASSERT_EQ(0, dev->setGeneralConfig(g));
    ASSERT_EQ(0, dev->startAcquisition(1, 0.5));
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    EXPECT_FALSE(dev->isBusy());
    rv::IData* data = dev->lastData();
    ASSERT_NE(nullptr, data);
    auto* px = static_cast<rv::ITpx3Pixels*>(data);
    ASSERT_EQ(hits.size(), px->pixelCount());
    std::vector<rv::_RawTpx3Pixel> got(hits.size());
    ASSERT_EQ(0, px->rawPixels(got.data(), got.size()));
    // A step of 97 samples 21 of the 2000 hits, from 0 to 1940, which still covers each of the ToA
    // wraps.
    for (size_t i = 0; i < hits.size(); i += 97) {
        Tpx3RecordFields f = tpx3LoadRecord(got[i]);
        EXPECT_EQ(hits[i].x + 256u * hits[i].y, f.index);
        EXPECT_EQ(hits[i].toa, f.toa);
    }
    EXPECT_EQ(0, lib->close()); // before the host goes
}

TEST_F(OvarinTpx3Plugin, OldFirmwareIsRefusedWithAMessage)
{
    addBoard("Firmware 2.9 (sim)");
    TestTarvo host("ovqfw");
    // A refused board is no failure of open(): it returns 0, and the refusal shows in the empty
    // device list and the one message.
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_TRUE(lib->devices().empty());
    ASSERT_EQ(1u, host.guiObject().count());
    EXPECT_EQ("Firmware incompatibility", host.guiObject().last().title);
    EXPECT_NE(std::string::npos, host.guiObject().last().text.find("(Firmware 2.9 (sim))"));
    EXPECT_EQ(3u, host.guiObject().last().kind);
    EXPECT_EQ(0, lib->close()); // before the host goes
}

TEST_F(OvarinTpx3Plugin, SilentBoardIsAskedTwice)
{
    SimOvarinTpx3Board& board = addBoard();
    board.setSilent(true);
    TestTarvo host("ovqsilent");
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_TRUE(lib->devices().empty());
    // One request and one repeat, then the board is left out without a message to the user, unlike
    // old firmware.
    EXPECT_EQ(2u, infoRequests(board));
    EXPECT_EQ(0u, host.guiObject().count());
    EXPECT_EQ(0, lib->close()); // before the host goes
}

TEST_F(OvarinTpx3Plugin, BoardHeldElsewhereIsReportedAndLeftOut)
{
    SimOvarinTpx3Board& board = addBoard();
    TestTarvo host("ovqbusy");
    // The driver functions are looked up in the running process at run time, with the context as a
    // plain void*. The casts must match the real signatures, since nothing checks them.
    auto ftdiNew = reinterpret_cast<void* (*)()>(dlsym(RTLD_DEFAULT, "ftdi_new"));
    auto ftdiOpen = reinterpret_cast<int (*)(void*, int, int, const char*, const char*)>(
        dlsym(RTLD_DEFAULT, "ftdi_usb_open_desc"));
    auto ftdiFree = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "ftdi_free"));
    ASSERT_TRUE(ftdiNew && ftdiOpen && ftdiFree);
    void* holder = ftdiNew();
    // The holder takes the board before the plug-in looks for it and lets go only after
    // lib->open() has returned, so the plug-in's own attempt meets a board in use.
    ASSERT_EQ(0, ftdiOpen(holder, 0x0403, 0x6010, KX7_NAME, nullptr));
    ASSERT_EQ(0, lib->open(&host));
    ftdiFree(holder);
    EXPECT_TRUE(lib->devices().empty());
    // The plug-in gave up at opening, before it sent anything.
    EXPECT_EQ(0u, infoRequests(board));
    EXPECT_NE(std::string::npos, devLog(host).find(std::string("Cannot open device ") + KX7_NAME + ", error=-1 ("))
        << devLog(host);
    EXPECT_EQ(0, lib->close()); // before the host goes
}

// A hit file saved after a data-driven run gets its ".info" companion: the
// file-info section (the device puts no items into the container) and an
// entry with the host device's temperature whenever it changed, for the
// hits written up to then.
TEST_F(OvarinTpx3Plugin, HitFileInfoHoldsTheTemperature)
{
    SimOvarinTpx3Board& board = addBoard();
    // Only x is set, and it wraps: hits 256 to 299 fall on x = 0 to 43 again. Repeated pixels stay
    // separate records, so all 300 are counted below.
    std::vector<SimTpx3Hit> hits(300);
    for (size_t i = 0; i < hits.size(); i++) {
        hits[i].x = static_cast<uint8_t>(i);
        hits[i].toa = static_cast<uint32_t>(i * 100);
        hits[i].tot = 5;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(board.mutex());
        board.chip().loadHits(hits);
    }
    TestTarvo host("ovqinfo");
    // This stands for the host's side of the device and is separate from the plug-in's own. The
    // temperature is taken from it when saving, so a value set after the acquisition still reaches
    // the info file.
    TestDev hostDev;
    hostDev.setTemperature(31.5);
    ASSERT_EQ(0, lib->open(&host));
    ASSERT_EQ(1u, lib->devices().size());
    auto* dev = static_cast<rv::IHwDevTpx3*>(lib->devices()[0]);
    dev->setIDevice(&hostDev);
    dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
    rv::_Tpx3GeneralConfig g{};
    g.dataDriven = 1;
    ASSERT_EQ(0, dev->setGeneralConfig(g));
    ASSERT_EQ(0, dev->startAcquisition(1, 0.5));
    ASSERT_TRUE(host.devEvents().waitFor(2, 60000));
    rv::IData* data = dev->lastData();
    ASSERT_NE(nullptr, data);
    ASSERT_EQ(hits.size(), static_cast<rv::ITpx3Pixels*>(data)->pixelCount());

    TestScratchDir dir("ovqinfo");
    const std::string path = dir.file("hits.t3pa");
    ASSERT_EQ(0, data->save(path.c_str(), 0, 0));
    // The number in the section heading is the count of hits written so far, here the whole run.
    const std::string first = "[FileInfo]\n"
                              "[PixelInfo 300]\n"
                              "\"Temperature\" (\"Temperature\"):\ndouble[1]\n31.500000\n\n";
    EXPECT_EQ(first, TestTarvo::readFile(path + ".info"));

    // a path that names no hit file gets neither a file nor a metadata file;
    // the new temperature goes with the next save of the hit file
    hostDev.setTemperature(33.0);
    // An unknown extension is no error: the save returns 0 and writes nothing. It must not use up
    // the changed temperature either, or the next save would add no entry.
    ASSERT_EQ(0, data->save(dir.file("hits.txt").c_str(), 0, 0));
    EXPECT_FALSE(TestTarvo::fileExists(dir.file("hits.txt")));
    EXPECT_FALSE(TestTarvo::fileExists(dir.file("hits.txt.info")));
    ASSERT_EQ(0, data->save(path.c_str(), 0, 0));
    // The info file is appended to: the first text stays, the file-info section is not repeated,
    // and the count is still 300 because no hits came in between.
    EXPECT_EQ(first + "[PixelInfo 300]\n"
                      "\"Temperature\" (\"Temperature\"):\ndouble[1]\n33.000000\n\n",
              TestTarvo::readFile(path + ".info"));
    EXPECT_EQ(0, lib->close()); // before the host goes
}

} // namespace
