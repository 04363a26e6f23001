// The ovarin library object: the plug-in as the host loads it (dlopen), bound
// to the libftdi1 stand-in, listing simulated FTDI devices and choosing a
// device class per description; and the library logic with devices made by
// the test (keep or delete, index, refresh events, close, a second open).
#include "HwLib.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/newfw/SimKh2Board.h"
#include "ovarin/mpx3/SimOvqMpx3Board.h"
#include "ovarin/newfw/SimKl4Board.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "ovarin/tpx3/SimOvarinTpx3Board.h"
#include "devices/AHwDevBase.h"
#include "PluginSymbols.h"
#include "TestTarvo.h"
#include "rv/IHwDev.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using HwOvarin::DevKind;

// The default name reads the library's own log; a device's log, such as "ovarin_0099.log", has to
// be asked for by name.
std::vector<std::string> logTexts(TestTarvo& host, const std::string& name = "ovarin.log")
{
    return TestTarvo::readLogTexts(host.logPath(name));
}

// Per listed description, the line the library logged right after its
// "Device #" line ("" when none followed).
std::map<std::string, std::string> kindLines(TestTarvo& host)
{
    // Keyed by description, so two boards with the same description would share one entry and the
    // later log line would win.
    std::map<std::string, std::string> out;
    std::vector<std::string> t = logTexts(host);
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i].rfind("Device #", 0) != 0)
            continue;
        // The description is taken from after the first quote up to the text's last character,
        // which must be the closing quote. A text of 14 characters with its first quote at index
        // 10 gives 14 - 10 - 2 = 2 characters.
        size_t q = t[i].find('"');
        std::string name = t[i].substr(q + 1, t[i].size() - q - 2);
        // The bounds check comes first because a "Device #" line may be the last in the log. A
        // following line counts as a kind line if it starts with four spaces; otherwise the entry
        // is stored as "", which still shows that the device was listed.
        out[name] = i + 1 < t.size() && t[i + 1].rfind("    ", 0) == 0 ? t[i + 1] : "";
    }
    return out;
}

// ---- The plug-in as loaded by a host ------------------------------------------

class OvarinPlugin : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, hence its check for a
    // null handle.
    void SetUp() override
    {
        // RTLD_NOW makes an unresolved import fail here instead of at its first call, and
        // RTLD_LOCAL keeps the plug-in's symbols out of the global scope.
        handle = dlopen(OVARIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
        ASSERT_NE(nullptr, entry);
        lib = entry();
        ASSERT_NE(nullptr, lib);
        // The entry hands out the same object on each call, so the tests share it and do not
        // delete it. The pointer is of no use once the plug-in has been unloaded.
        EXPECT_EQ(lib, entry());
    }
    void TearDown() override
    {
        if (handle)
            dlclose(handle);
    }
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
    // Built before SetUp loads the plug-in and destroyed after TearDown has unloaded it, so the
    // simulated bus outlives the library that uses it.
    SimFtdiBoardSet boards;
};

TEST_F(OvarinPlugin, ExportsOnlyItsEntriesAndBindsToTheStandIn)
{
    // An empty list is taken to mean that the symbol tool could not run, and the test is skipped
    // rather than failed.
    std::vector<std::string> defined = dynamicSymbols(OVARIN_PLUGIN_PATH, true);
    if (defined.empty())
        GTEST_SKIP() << "nm is not available";
    EXPECT_EQ((std::vector<std::string>{"getMpx2Interface", "rvGetHwLib"}), defined);

    // the scope the plug-in's imports are bound in: the stand-in comes first
    std::vector<std::string> wrong;
    // The lower bound keeps the check below honest: with no ftdi_ import examined at all, the list
    // of wrong ones would be empty too.
    EXPECT_GE(importsBoundTo(OVARIN_PLUGIN_PATH, "ftdi_", FTDIFAKE_PATH, &wrong), 10u);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong) << " not taken from the stand-in";
}

TEST_F(OvarinPlugin, OpensWithoutDevices)
{
    TestTarvo host("ovarinlib");
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_TRUE(lib->devices().empty());
    EXPECT_EQ(nullptr, lib->parameters());
    // The opening mark is looked for in the raw file because logTexts does not return it; the
    // exact comparison below holds just the two listing lines.
    EXPECT_NE(std::string::npos, TestTarvo::readFile(host.logPath("ovarin.log")).find("LOG OPENED"));
    EXPECT_EQ((std::vector<std::string>{"Listing FTDI devices...", "Found 0 devices:"}), logTexts(host));
    EXPECT_EQ(0, lib->refreshDevices());
    EXPECT_EQ(0, lib->close());

    // a second open starts the log anew
    ASSERT_EQ(0, lib->open(&host));
    // Opened twice in a row without a close between. Each open writes two texts, so a log that was
    // appended to would hold more than the two expected below.
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_EQ(2u, logTexts(host).size());
    EXPECT_EQ(0, lib->close());
}

// Each case writes an ini file, plugs in its boards, opens the library and compares the logged
// kind line per description. The expected kind also decides which simulated board is plugged in,
// so a changed expectation changes the board as well.
TEST_F(OvarinPlugin, ChoosesTheDeviceKindByDescription)
{
    const std::string STD_NEW = "    is standard Mpx2 device (brastel firmware)";
    const std::string PAR_NEW = "    is parallel Mpx2 device (brastel firmware)";
    const std::string STD_OLD = "    is standard Mpx2 device (qeth firmware)";
    const std::string PAR_OLD = "    is parallel Mpx2 device (qeth firmware)";
    const std::string MPX3 = "    is Mpx3 device";
    const std::string TPX3 = "    is Tpx3 device";
    // A marker of this test, not a log text: no "Device #" line may appear for the description. An
    // empty kind line means something else, namely listed but followed by no kind.
    const std::string UNLISTED = "(not listed)";
    struct Case {
        const char* settings;
        std::vector<std::pair<std::string, std::string>> devices; // description, kind line
    } cases[] = {
        {"",
         {{"Brastel Ovarin KH2 01 02", STD_NEW},
          {"Brastel Kolvex KL4 01", PAR_NEW},
          {"Brastel Ovarin KR6 01", MPX3},
          {"Brastel Ovarin KX7 01", TPX3},
          {"Brastel Ovarin TPX3", TPX3},
          {"OVARIN 3.0 Parallel", PAR_OLD},
          {"Brastel Kolvex KM9", PAR_OLD},
          {"OVARIN 3.0", STD_OLD},
          {"MPX2 LINK 7", STD_OLD},
          {"RQ-40 sensor", STD_OLD},
          {"Brastel Ovarin KH8", STD_OLD},
          {"OVARIN TPX3 board", ""},  // listed, but no class takes it
          {"Other FTDI", UNLISTED}}},
        {"[Settings]\nForceNewFirmware=1\n",
         {{"Brastel Ovarin KX7 01", STD_NEW}, {"Brastel Ovarin KR6 01", STD_NEW}, {"OVARIN 3.0", STD_NEW}}},
        {"[Settings]\nListAllDevs=0\n",
         {{"MPX2 LINK", UNLISTED}, {"OVARIN 3.0", UNLISTED}, {"Brastel Ovarin KH8 x", STD_OLD},
          {"Brastel Kolvex KL4", PAR_NEW}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        SimFtdiBoardSet set;
        // Boards of a device class answer: a silent one takes seconds to be given up.
        for (const auto& d : c.devices) {
            if (d.second == STD_OLD || d.second == PAR_OLD)
                set.add<SimFrameBoard>(d.first, 1u, d.second == PAR_OLD);
            else if (d.second == STD_NEW)
                set.add<SimKh2Board>(d.first);
            else if (d.second == PAR_NEW)
                set.add<SimKl4Board>(d.first);
            else if (d.second == TPX3)
                set.add<SimOvarinTpx3Board>(d.first);
            else if (d.second == MPX3)
                set.add<SimOvqMpx3Board>(d.first).setChipPresent(false);
            else
                set.add<SimFtdiBoard>(d.first);
        }
        TestTarvo host("ovarinkind");
        // The settings must be on disk before open, which is where the listing and the choice of
        // class they influence take place.
        ASSERT_TRUE(TestTarvo::writeFile(host.appDataPath("ovarin.ini"), c.settings));
        ASSERT_EQ(0, lib->open(&host));
        // every class keeps its device: the Medipix3 one here without a chip, the others on
        // their answering boards
        size_t kept = 0;
        // Counts the entries that should end up as devices. In the first case 13 boards are
        // plugged in, one is listed without a class and one is not listed, which leaves 11.
        for (const auto& d : c.devices)
            kept += d.second.empty() || d.second == UNLISTED ? 0 : 1;
        EXPECT_EQ(kept, lib->devices().size());
        std::map<std::string, std::string> kinds = kindLines(host);
        for (const auto& d : c.devices) {
            if (d.second == UNLISTED) {
                EXPECT_EQ(0u, kinds.count(d.first)) << d.first;
                continue;
            }
            // This has to stop the test before the lookup below: operator[] would insert "" for a
            // missing description, and an entry expecting "" would then pass without having been
            // listed.
            ASSERT_EQ(1u, kinds.count(d.first)) << d.first;
            EXPECT_EQ(d.second, kinds[d.first]) << d.first;
        }
        // The library object is shared by all cases, so its devices are given up here, before this
        // case's boards go out of scope.
        EXPECT_EQ(0, lib->close());
    }
}

TEST_F(OvarinPlugin, BusyMedipix3BoardIsReportedAndLeftOut)
{
    const std::string name = "Brastel Ovarin KR6 busy sn: 0099";
    boards.add<SimFtdiBoard>(name);
    TestTarvo host("ovarinbusy");
    {
        // held through a context of the stand-in, as another process would
        auto ftdiNew = reinterpret_cast<void* (*)()>(dlsym(RTLD_DEFAULT, "ftdi_new"));
        auto ftdiOpen = reinterpret_cast<int (*)(void*, int, int, const char*, const char*)>(
            dlsym(RTLD_DEFAULT, "ftdi_usb_open_desc"));
        auto ftdiFree = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "ftdi_free"));
        ASSERT_TRUE(ftdiNew && ftdiOpen && ftdiFree);
        void* holder = ftdiNew();
        ASSERT_EQ(0, ftdiOpen(holder, 0x0403, 0x6010, name.c_str(), nullptr));
        ASSERT_EQ(0, lib->open(&host));
        // Freeing the context also closes the board, so it must come after open; released earlier,
        // the board would no longer be busy when the library tries it.
        ftdiFree(holder);
    }
    EXPECT_TRUE(lib->devices().empty());
    // The kind is logged although the device is then dropped: the choice goes by the description,
    // and the failure comes later, when the board is opened.
    EXPECT_EQ("    is Mpx3 device", kindLines(host)[name]);
    std::vector<std::string> devLog = logTexts(host, "ovarin_0099.log");
    ASSERT_FALSE(devLog.empty());
    // Compared as a prefix, since the error text goes on after these words.
    const std::string failed = "Cannot open device " + name + ", error=-1 (unable to claim usb device";
    EXPECT_TRUE(std::any_of(devLog.begin(), devLog.end(),
                            [&](const std::string& l) { return l.rfind(failed, 0) == 0; }))
        << devLog.back();
    EXPECT_EQ(0, lib->close());
}

// ---- The library logic with devices made by the test ---------------------------

struct FakeDev;
// Holds the fakes that exist at the moment, without owning them. The constructor and destructor
// keep it up to date, so a device the library forgot to destroy shows up in TearDown.
std::set<FakeDev*>& liveDevices()
{
    static std::set<FakeDev*> live;
    return live;
}
// Descriptions whose devices fail initDevice.
std::set<std::string>& failing()
{
    // Looked up at each initDevice call, so a test can let a device fail first and succeed on a
    // later try by clearing the set. It outlives a single test, hence the clear in TearDown.
    static std::set<std::string> f;
    return f;
}

struct FakeDev : rv::IHwDev {
    FakeDev(DevKind k, std::string n, std::string bias) : kind(k), name(std::move(n)), biasType(std::move(bias))
    {
        liveDevices().insert(this);
    }
    virtual ~FakeDev() { liveDevices().erase(this); }

    u32 deviceType() const override { return 0; }
    int devInfo(rv::_DevInfo*) const override { return 0; }
    int initDevice() override { return failing().count(name) ? -1 : 0; }
    int closeDevice() override
    {
        closed++;
        return 0;
    }
    bool isConnected() const override { return true; }
    bool isBusy() const override { return false; }
    void setEventFunc(rv::HwEventFunc, void*) override {}
    rv::IData* lastData() override { return nullptr; }
    rv::IParamMgr* parameters() const override { return nullptr; }
    rv::IParamMgr* inDeviceConfigParameters() const override { return nullptr; }
    const char* lastError() const override { return ""; }
    void setLogMsgFunc(rv::HwLogMsgFunc, void*) override {}
    const char* deviceName() const override { return name.c_str(); }
    rv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() const override { return ""; }
    int deviceStatus() const override { return 0; }
    void setIDevice(rv::IDev*) override {}
    int sendRawData(u8*, size_t, size_t, size_t, size_t) override { return 0; }
    int receiveRawData(u8*, size_t, size_t, size_t, size_t) override { return 0; }
    // The way the library gives up a device it kept. The close count must be exactly 1, so a
    // missing close and a double close both fail the test.
    void destroy() override
    {
        EXPECT_EQ(1, closed) << "destroyed without closeDevice";
        delete this;
    }

    // Kept as the library passed them to makeDevice, so that a test can check the choice made from
    // the description.
    DevKind kind;
    std::string name, biasType;
    int closed = 0;
};

class TestLib : public HwOvarin::HwLib {
public:
    // Counts attempts, including those whose initDevice failed, and so shows retries that the
    // device list does not.
    int made = 0;

protected:
    // Replaces the making of real devices, while listing, choice of kind and bookkeeping stay
    // those of HwLib. On success the caller takes over the device; on failure it gets the error
    // code and a null pointer.
    int makeDevice(DevKind kind, const std::string& name, const std::string& biasType, rv::IHwDev** device) override
    {
        made++;
        *device = nullptr;
        FakeDev* d = new FakeDev(kind, name, biasType);
        int rc = d->initDevice();
        // A failed fake is deleted directly rather than through destroy, which would complain that
        // it had not been closed.
        if (rc != 0)
            delete d;
        else
            *device = d;
        return rc;
    }
};

class OvarinLib : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Closing must come before the check for live devices, since it is what makes the library
        // destroy the ones it still holds.
        lib.close();
        failing().clear();
        EXPECT_TRUE(liveDevices().empty());
    }
    // The cast holds because every device of this library comes from TestLib::makeDevice. An index
    // past the end gives null.
    FakeDev* device(size_t i)
    {
        std::vector<rv::IHwDev*> d = lib.devices();
        return i < d.size() ? static_cast<FakeDev*>(d[i]) : nullptr;
    }
    SimFtdiBoardSet boards;
    TestTarvo host{"ovarinlogic"};
    // Declared last and therefore destroyed first, while the host and the boards it was opened
    // with still exist.
    TestLib lib;
};

TEST_F(OvarinLib, KeepsDevicesThatInitialiseAndRetriesTheOthers)
{
    boards.add<SimFtdiBoard>("Brastel Ovarin KH2 01 KH2C x");
    boards.add<SimFtdiBoard>("Brastel Ovarin KR6 a b c");  // third word KR6: bias type stays "A"
    boards.add<SimFtdiBoard>("Brastel Ovarin KX7 fails");
    boards.add<SimFtdiBoard>("Brastel Kolvex KL4D one two three"); // word 2 is "KL4D"
    failing().insert("Brastel Ovarin KX7 fails");

    ASSERT_EQ(0, lib.open(&host));
    ASSERT_EQ(3u, lib.devices().size());
    EXPECT_EQ(DevKind::Mpx2, device(0)->kind);
    EXPECT_EQ("A", device(0)->biasType); // word 2 is "KH2"
    EXPECT_EQ(DevKind::Mpx3, device(1)->kind);
    EXPECT_EQ(DevKind::Mpx2Par, device(2)->kind);
    EXPECT_EQ("D", device(2)->biasType);
    EXPECT_EQ(3u, liveDevices().size()); // the failed one was deleted
    EXPECT_TRUE(lib.deviceExists("Brastel Ovarin KR6 a b c"));
    EXPECT_FALSE(lib.deviceExists("Brastel Ovarin KX7 fails"));
    EXPECT_EQ(4, lib.made);

    // refresh: nothing new, no event; the failed device is tried again
    lib.setLibEventFunc(&EventRecorder::callback, &host.libEvents());
    // The callback was set after open, so the three devices made there are not in the count. This
    // refresh tries the failing board once more, which takes made from 4 to 5, and leaves the
    // three held ones alone.
    ASSERT_EQ(0, lib.refreshDevices());
    EXPECT_EQ(0u, host.libEvents().count());
    EXPECT_EQ(5, lib.made);
    failing().clear();
    // The retry now succeeds. The device is added at the end of the list, as index 3, and reported
    // by an event of its own.
    ASSERT_EQ(0, lib.refreshDevices());
    ASSERT_EQ(4u, lib.devices().size());
    EXPECT_EQ(DevKind::Tpx3, device(3)->kind);
    EXPECT_EQ("A", device(3)->biasType); // Timepix3 devices take no bias type

    // one new board: exactly one event 1 with its device
    boards.add<SimFtdiBoard>("Brastel Ovarin KH8 new");
    ASSERT_EQ(0, lib.refreshDevices());
    ASSERT_EQ(5u, lib.devices().size());
    std::vector<RecordedEvent> ev = host.libEvents().events();
    // Two events over all three refreshes: none while the KX7 board still failed, one when it came
    // up and one for the KH8 board. Each carries the device pointer as a long.
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ(1u, ev[0].id);
    EXPECT_EQ(reinterpret_cast<long>(device(3)), ev[0].arg);
    EXPECT_EQ(reinterpret_cast<long>(device(4)), ev[1].arg);
    EXPECT_EQ(DevKind::UMpx2, device(4)->kind);
}

TEST_F(OvarinLib, CloseKeepsTheIndexAndASecondOpenMakesNoSecondDevice)
{
    boards.add<SimFtdiBoard>("Brastel Ovarin KH2 01");
    boards.add<SimFtdiBoard>("OVARIN 3.0 Parallel");
    ASSERT_EQ(0, lib.open(&host));
    ASSERT_EQ(2u, lib.devices().size());

    // a second open (as the Dromlet bridge does) leaves the held boards alone
    ASSERT_EQ(0, lib.open(&host));
    EXPECT_EQ(2u, lib.devices().size());
    EXPECT_EQ(2, lib.made);

    ASSERT_EQ(0, lib.close());
    EXPECT_TRUE(lib.devices().empty());
    EXPECT_TRUE(lib.deviceExists("Brastel Ovarin KH2 01"));
    // close destroyed the devices but kept their descriptions, so a refresh takes the boards for
    // known ones and makes nothing; it takes an open to get them back.
    ASSERT_EQ(0, lib.refreshDevices()); // the index still knows them
    EXPECT_TRUE(lib.devices().empty());

    ASSERT_EQ(0, lib.open(&host)); // open lists and creates again
    EXPECT_EQ(2u, lib.devices().size());
    // Two from the first open and two from the last. The open in between and the refresh after
    // close added none.
    EXPECT_EQ(4, lib.made);
}

// A usable description has at least five words, and its third word supplies the model: "KH2C"
// splits into prefix "KH", digit "2" and bias type "C".
TEST(OvarinNames, ParsesDescriptionWords)
{
    struct Case {
        const char* name;
        bool ok;
        const char* second;
        const char* prefix;
        const char* digit;
        const char* bias;
    } cases[] = {
        {"Brastel Ovarin KH2C x", false, "-", "-", "-", "A"},          // four words
        {"Brastel Ovarin KH2C x y", true, "Ovarin", "KH", "2", "C"},
        {"Brastel  Ovarin   KH2C x y", true, "Ovarin", "KH", "2", "C"}, // empty words dropped
        {"Brastel Ovarin KH2 x y", false, "Ovarin", "-", "-", "A"},     // model word too short
    };
    for (const Case& c : cases) {
        // The start values show which outputs were written: four words leave all of them alone,
        // while a model word that is too short still lets the second word through.
        std::string second = "-", prefix = "-", digit = "-", bias = "A";
        EXPECT_EQ(c.ok, HwOvarin::HwLib::parseDeviceNameParameters(c.name, &second, &prefix, &digit, &bias)) << c.name;
        EXPECT_EQ(c.second, second) << c.name;
        EXPECT_EQ(c.prefix, prefix) << c.name;
        EXPECT_EQ(c.digit, digit) << c.name;
        EXPECT_EQ(c.bias, bias) << c.name;
    }
    // Each output may be null. The third character of the model word need not be a digit either:
    // "cdef" is accepted.
    EXPECT_TRUE(HwOvarin::HwLib::parseDeviceNameParameters("a b cdef d e", nullptr, nullptr, nullptr, nullptr));

    const char* texts[] = {"KR6", "KX7"};
    EXPECT_TRUE(HwOvarin::HwLib::isDevice("Brastel Ovarin KX7", texts, 2));
    // With a count of 1 just "KR6" is compared, so the KX7 board no longer matches.
    EXPECT_FALSE(HwOvarin::HwLib::isDevice("Brastel Ovarin KX7", texts, 1));
    EXPECT_FALSE(HwOvarin::HwLib::isDevice("brastel ovarin kr6", texts, 2)); // case-sensitive
}

} // namespace
