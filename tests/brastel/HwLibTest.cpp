// The brastel library object: the plug-in as the host loads it (dlopen), and
// the sorting of descriptions into tiles, rows, Medipix3 devices and ladders
// with the device creators replaced by recorders.
#include "HwLib.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ftdi/SimFtdiBoard.h"
#include "brastel/tile/SimTileBoard.h"
#include "brastel/row/SimRowBoard.h"
#include "rv/Values.h"
#include "rv/IHwDevMpx2.h"
#include "TestTarvo.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Asks nm for the dynamic symbols the library at path defines. Its error output is dropped, so a
// missing tool gives an empty list, the same as a pipe that cannot be opened.
std::vector<std::string> definedSymbols(const char* path)
{
    std::vector<std::string> out;
    FILE* p = popen((std::string("nm -D --defined-only '") + path + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char line[1024];
    while (fgets(line, sizeof(line), p)) {
        std::istringstream in(line);
        std::string a, b, c;
        in >> a >> b >> c;
        // A line of three words is address, type and name. In a line of two words the address is
        // absent and the name is the second.
        out.push_back(c.empty() ? b : c);
    }
    pclose(p);
    return out;
}

TEST(BrastelPlugin, ExportsOnlyItsEntryAndListsTheFamily)
{
    std::vector<std::string> defined = definedSymbols(BRASTEL_PLUGIN_PATH);
    // An empty list means that nm gave nothing to compare, so the export check is skipped and the
    // rest of the test still runs.
    if (!defined.empty()) {
        EXPECT_EQ(std::vector<std::string>{"rvGetHwLib"}, defined);
    }

    // RTLD_NOW resolves the plug-in's functions at load, so an unresolved one fails here with
    // dlerror's text and not in the middle of a later call.
    void* handle = dlopen(BRASTEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    ASSERT_NE(nullptr, entry);
    rv::IHwLib* lib = entry();
    ASSERT_NE(nullptr, lib);
    {
        // The boards and the host have a block of their own: they outlive lib->close() and are
        // gone before dlclose unmaps the plug-in's code.
        SimFtdiBoardSet boards;
        boards.add<SimTileBoard>("Brastel Brastel KJ2A sn: 0042 A").setModules(1, 2);
        boards.add<SimFtdiBoard>("Brastel Ovarin KH2 01");
        TestTarvo host("brastellib");
        ASSERT_EQ(0, lib->open(&host));
        EXPECT_EQ(nullptr, lib->parameters());
        std::vector<std::string> log = TestTarvo::readLogTexts(host.logPath("brastel.log"));
        // The second board's description does not count as a Brastel device, hence "Found 1
        // devices" with two boards added. The vidpix text is vendor 0403 and product 6010 in
        // hexadecimal, run together without the leading zero.
        EXPECT_EQ((std::vector<std::string>{"Listing FTDI devices...", "Found 1 devices:",
                                            "   Device (name=Brastel Brastel KJ2A sn: 0042 A, serial=, vidpix=4036010)",
                                            "Initializing Brastel devices...",
                                            "   Device #0 \"Brastel Brastel KJ2A sn: 0042 A\" is Brastel device"}),
                  log);
        // the tile is listed with its chips
        ASSERT_EQ(1u, lib->devices().size());
        auto* tile = static_cast<rv::IHwDevMpx*>(lib->devices()[0]);
        EXPECT_EQ(2u, tile->chipIDs().size());
        // With the same board still plugged in, a refresh must neither lose the tile nor list it
        // twice.
        EXPECT_EQ(0, lib->refreshDevices());
        EXPECT_EQ(1u, lib->devices().size());
        EXPECT_EQ(0, lib->close());
        EXPECT_TRUE(lib->devices().empty());
    }
    dlclose(handle);
}

TEST(BrastelPlugin, BusyTileIsLeftOut)
{
    void* handle = dlopen(BRASTEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    ASSERT_NE(nullptr, entry);
    rv::IHwLib* lib = entry();
    {
        const std::string name = "Brastel Brastel KJ2A sn: 0077 A";
        SimFtdiBoardSet boards;
        boards.add<SimFtdiBoard>(name);
        TestTarvo host("brastelbusy");
        // held through a context of the stand-in, as another program would
        auto ftdiNew = reinterpret_cast<void* (*)()>(dlsym(RTLD_DEFAULT, "ftdi_new"));
        // The functions are looked up by name, so the compiler cannot check these signatures: they
        // must match libftdi's, here context, vendor, product, description and serial number.
        auto ftdiOpen = reinterpret_cast<int (*)(void*, int, int, const char*, const char*)>(
            dlsym(RTLD_DEFAULT, "ftdi_usb_open_desc"));
        auto ftdiFree = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "ftdi_free"));
        ASSERT_TRUE(ftdiNew && ftdiOpen && ftdiFree);
        void* holder = ftdiNew();
        // The board must be held before the library opens, because it is during open that the tile
        // is tried and left out. The null serial number leaves the match to the description.
        ASSERT_EQ(0, ftdiOpen(holder, 0x0403, 0x6010, name.c_str(), nullptr));
        // A board that cannot be opened does not fail the library's open: the result is 0, the
        // device list stays empty and the reason goes to the device's own log.
        ASSERT_EQ(0, lib->open(&host));
        ftdiFree(holder);
        EXPECT_TRUE(lib->devices().empty());
        // The log's name takes 0077 from the "sn: 0077" of the description.
        std::string devLog = TestTarvo::readFile(host.logPath("brastel_0077.log"));
        EXPECT_NE(std::string::npos, devLog.find("Cannot open device " + name));
        EXPECT_EQ(0, lib->close());
    }
    dlclose(handle);
}

TEST(BrastelPlugin, RowWithChipsOnSomeChannels)
{
    void* handle = dlopen(BRASTEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    ASSERT_NE(nullptr, entry);
    rv::IHwLib* lib = entry();
    {
        SimFtdiBoardSet boards;
        SimRowBoard& board = boards.add<SimRowBoard>("Brastel Brastel KP7A sn: 0031 A");
        // 0x25 is binary 100101: channels 0, 2 and 5 have a chip, which makes the three IDs
        // expected below. Chips are numbered without gaps, so index 1 is channel 2.
        board.setChannels(0x25);
        TestTarvo host("brastelrow");
        ASSERT_EQ(0, lib->open(&host));
        ASSERT_EQ(1u, lib->devices().size());
        auto* dev = dynamic_cast<rv::IHwDevMpx*>(lib->devices()[0]);
        ASSERT_NE(nullptr, dev);
        rv::StrList ids;
        dev->chipIDList(&ids);
        ASSERT_EQ(3u, ids.size());
        EXPECT_EQ('C', ids.get(1)[0]) << "chip 1 is the chip of channel 2";
        EXPECT_NE(nullptr, dev->parameters()->get("Temperature"));
        EXPECT_EQ(0, lib->close());
    }
    dlclose(handle);
}

// A library whose creators record what they were asked to make.
class RecordingLib : public HwBrastel::HwLib {
public:
    // One entry for each creator call, in call order, so comparing the whole vector also checks
    // the order of creation. The overrides make no device, so plain SimFtdiBoard objects are
    // enough.
    std::vector<std::string> made;

protected:
    void createMpx2Device(const std::string& d, const std::string& bias) override { made.push_back("tile " + bias + " " + d); }
    void createMpx2RowDevice(const std::string& d, const std::string& bias) override { made.push_back("row " + bias + " " + d); }
    void createMpx3Device(const std::string& d, const std::string& bias) override { made.push_back("mpx3 " + bias + " " + d); }
    void createMpx2Ladder(const std::vector<std::string>& m) override { made.push_back("lad " + join(m)); }
    void createMpx3Ladder(const std::vector<std::string>& m) override { made.push_back("lad3 " + join(m)); }
    void createOldLadder(const std::vector<std::string>& m) override { made.push_back("old " + join(m)); }

private:
    static std::string join(const std::vector<std::string>& m)
    {
        // Descriptions contain spaces, so brackets mark where each ladder member begins and ends.
        std::string s;
        for (const std::string& x : m)
            s += "[" + x + "]";
        return s;
    }
};

TEST(BrastelLib, SortsDescriptionsIntoDevicesAndLadders)
{
    // settings is the text of brastel.ini, listed the boards in the order they are added, and made
    // the creator calls expected. In the first case the ladder comes after the single tiles and
    // its members are ordered by number, 1 before 2, although 2 was listed first.
    struct Case {
        const char* settings;
        std::vector<std::string> listed;
        std::vector<std::string> made;
    } cases[] = {
        // a number as fourth word makes a ladder member; "sn" or other characters do not
        {"",
         {"Brastel Brastel KJ2B 2 x", "Brastel Brastel KJ2A sn2 x", "Brastel Brastel KJ2A 1a x",
          "Brastel Brastel KJ2A 1 x"},
         {"tile A Brastel Brastel KJ2A sn2 x", "tile A Brastel Brastel KJ2A 1a x",
          "lad [Brastel Brastel KJ2A 1 x][Brastel Brastel KJ2B 2 x]"}},
        // four words or fewer: a tile with bias A; rows never join a ladder; Timepix ladder first
        {"[Settings]\nDeviceCount=3\nDevice0=M1\nDevice1=\nDevice2=M2\n",
         {"Brastel Brastel KR6C 1 M2", "Brastel Brastel KP7B 3 M1", "Brastel Brastel KR6D x y",
          "Brastel Brastel KJ2C", "Brastel Brastel KJ2B x M1"},
         {"row B Brastel Brastel KP7B 3 M1", "mpx3 D Brastel Brastel KR6D x y", "tile A Brastel Brastel KJ2C",
          "lad [Brastel Brastel KJ2B x M1]", "lad3 [Brastel Brastel KR6C 1 M2]"}},
        // the older mode: member names pick the devices, in listing order
        {"[Settings]\nOldDevices=1\nDeviceCount=2\nDevice0=x2\nDevice1=x1\n",
         {"OVARIN 3.0 x2", "MPX2 LINK x1", "OVARIN 3.0 x3", "Brastel Brastel KJ2A 1 x1"},
         {"old [OVARIN 3.0 x2][MPX2 LINK x1]"}},
        {"[Settings]\nOldDevices=1\n", {"OVARIN 3.0 x2", "MPX2 LINK x1"}, {}},
        // a prefix of its own replaces the standard one
        {"[Settings]\nDevNamePrefix=Other Make\n", {"Other Make KJ2A x y z", "Brastel Brastel KJ2A x y z"},
         {"tile A Other Make KJ2A x y z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        SimFtdiBoardSet boards;
        for (const std::string& d : c.listed)
            boards.add<SimFtdiBoard>(d);
        TestTarvo host("brastelgroup");
        // The file is written before open, which reads it, and also when the settings are empty,
        // so no case runs on the settings of the one before.
        ASSERT_TRUE(TestTarvo::writeFile(host.appDataPath("brastel.ini"), c.settings));
        RecordingLib lib;
        ASSERT_EQ(0, lib.open(&host));
        EXPECT_EQ(c.made, lib.made);
        EXPECT_EQ(0, lib.close());
    }
}

TEST(BrastelLib, LadderKeyCountIsBounded)
{
    // every "Device%d" key below the count is looked up: a count of 2^31 - 1
    // would keep open busy for minutes
    SimFtdiBoardSet boards;
    boards.add<SimFtdiBoard>("Brastel Brastel KJ2B x M1");
    TestTarvo host("brastelkeys");
    ASSERT_TRUE(TestTarvo::writeFile(host.appDataPath("brastel.ini"),
                                     "[Settings]\nDeviceCount=2147483647\nDevice0=M1\n"));
    RecordingLib lib;
    ASSERT_EQ(0, lib.open(&host));
    // The excessive count is cut to 256 and not rejected: Device0 lies below the limit, so its
    // ladder is still made.
    EXPECT_EQ(std::vector<std::string>{"lad [Brastel Brastel KJ2B x M1]"}, lib.made);
    const std::vector<std::string> log = TestTarvo::readLogTexts(host.logPath("brastel.log"));
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "Invalid DeviceCount 2147483647 (0 to 256): 256 used"));
    EXPECT_EQ(0, lib.close());
}

TEST(BrastelLib, ParsesTheWordsOfADescription)
{
    // The "-" marks an output that was not written, which an empty string could not show, since
    // the parser may itself set an output to empty.
    std::string family = "-", model = "-", variant = "-", bias = "-", ladder = "-";
    // The double space counts as one separator. The third word, KJ2A, splits into model KJ,
    // variant 2 and bias A; the fourth word, being a number, is the ladder.
    ASSERT_TRUE(HwBrastel::HwLib::parseDeviceNameParameters("Brastel  Brastel KJ2A 2 sn: 7", &family, &model, &variant,
                                                            &bias, &ladder));
    EXPECT_EQ("Brastel", family);
    EXPECT_EQ("KJ", model);
    EXPECT_EQ("2", variant);
    EXPECT_EQ("A", bias);
    EXPECT_EQ("2", ladder);

    // too few words or a short third word: false, outputs but the ladder untouched
    for (const char* d : {"Brastel Brastel KJ2A 2", "Brastel Brastel KJ2 2 x"}) {
        // Both are set again on each pass, so that the checks show what this call did: the model
        // keeps its mark, while the ladder is emptied even though the parse fails. The first text
        // has only four words; the second has five, but its third word is one character short.
        model = "-";
        ladder = "-";
        // Outputs the caller does not want may be null.
        EXPECT_FALSE(HwBrastel::HwLib::parseDeviceNameParameters(d, nullptr, &model, nullptr, nullptr, &ladder)) << d;
        EXPECT_EQ("-", model);
        EXPECT_EQ("", ladder);
    }
}

} // namespace
