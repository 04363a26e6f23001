// The kyz library object: the plug-in as the host loads it (dlopen), and the
// library logic with devices made by the test (model dispatch, ordering,
// refresh with library events 1 and 2, close).
#include "HwLib.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/SimFpBoard.h"
#include "TestTarvo.h"
#include "rv/IHwDev.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using HwKyz::Model;

// The texts of the library log's lines (what follows "]: ").
std::vector<std::string> logTexts(TestTarvo& host)
{
    // The file is read anew at each call, so the result holds the lines written so far. The
    // library starts a new log at each open, which limits the list to one session.
    return TestTarvo::readLogTexts(host.logPath("kyz.log"));
}

// ---- The plug-in as loaded by a host ------------------------------------------

class KyzPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves the symbols at once, so a missing one fails here with a dlerror text
        // and not at some later call. RTLD_LOCAL keeps the plug-in's symbols apart from the
        // library code that this test program uses directly.
        handle = dlopen(KYZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
        ASSERT_NE(nullptr, entry);
        lib = entry();
        ASSERT_NE(nullptr, lib);
        // The entry hands out one and the same object at each call, so the tests of this fixture
        // share a pointer they do not own.
        EXPECT_EQ(lib, entry());
    }
    void TearDown() override
    {
        // Null when dlopen failed, as TearDown runs after a failed SetUp too. Once the plug-in is
        // unloaded `lib` points to nothing usable.
        if (handle)
            dlclose(handle);
    }
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
};

TEST_F(KyzPlugin, ExportsOnlyItsEntry)
{
    EXPECT_EQ(nullptr, dlsym(handle, "_ZN5HwKyz5hwLibE")); // the library object itself stays hidden
    // The macro must expand to a string literal, as it is joined with its neighbours at compile
    // time. The single quotes let the path contain spaces.
    FILE* p = popen("nm -D --defined-only '" KYZ_PLUGIN_PATH "' 2>/dev/null", "r");
    ASSERT_NE(nullptr, p);
    std::vector<std::string> names;
    char line[1024];
    while (fgets(line, sizeof(line), p)) {
        std::istringstream in(line);
        std::string addr, type, name;
        // A defined symbol prints as address, type and name. Lines with fewer than three fields
        // are passed over.
        if (in >> addr >> type >> name)
            names.push_back(name);
    }
    int rc = pclose(p);
    // Skipped only when the command failed and gave no names; a failure with some output still
    // goes on to the comparison.
    if (rc != 0 && names.empty())
        GTEST_SKIP() << "nm is not available";
    // Comparing the whole list also catches an additional symbol that becomes visible, not just a
    // missing entry.
    EXPECT_EQ(std::vector<std::string>{"rvGetHwLib"}, names);
}

TEST_F(KyzPlugin, OpensWithoutBoardsAndWritesItsLog)
{
    TestTarvo host("kyzlib");
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_TRUE(lib->devices().empty());
    EXPECT_EQ(nullptr, lib->parameters());
    // The opening banner is looked up in the raw file because logTexts does not return it: the
    // list below has exactly two texts.
    std::string log = TestTarvo::readFile(host.logPath("kyz.log"));
    EXPECT_NE(std::string::npos, log.find("################# LOG OPENED ("));
    EXPECT_EQ((std::vector<std::string>{"Listing devices ...", "Found devices (0)"}), logTexts(host));
    EXPECT_EQ(0, lib->refreshDevices());
    EXPECT_EQ(0, lib->close());
    // A second close is harmless and answers 0 as well.
    EXPECT_EQ(0, lib->close());

    // a further open starts a new log file
    ASSERT_EQ(0, lib->open(&host));
    // Two lines again. Had the second open appended to the first log, there would be four.
    EXPECT_EQ(2u, logTexts(host).size());
    EXPECT_EQ(0, lib->close());
}

TEST_F(KyzPlugin, LogsTheBoardsItFindsInDeviceIdOrder)
{
    SimBoardSet boards;
    boards.add<SimFpBoard>("S3", "Quorlen KV5RJ");
    boards.add<SimFpBoard>("S1", "quordaq kr6");
    boards.add<SimFpBoard>("S2", "QuorDAQ3 KX7");
    // Six boards are registered and three are reported: this one and the next lack a serial or an
    // ID, and the last refuses to open.
    boards.add<SimFpBoard>("", "QuorDAQ KR6");    // no serial: dropped
    boards.add<SimFpBoard>("S4", "");             // no device ID: dropped
    boards.add<SimFpBoard>("S5", "Brastel KR6").refuseOpen(true); // cannot be opened: not listed

    TestTarvo host("kyzlib");
    ASSERT_EQ(0, lib->open(&host));
    // The order is by the bytes of the device ID: 'D' comes before 'l', and upper case before
    // lower, so the "quordaq" board comes last. Matching is case-sensitive too, which makes that
    // same board an unknown device.
    std::vector<std::string> expected = {
        "Listing devices ...",
        "Found devices (3)",
        "Device #0 \"QuorDAQ3 KX7\" (S2)",
        "    is QuorDAQ New device",
        "Device #1 \"Quorlen KV5RJ\" (S3)",
        "    is Quorlen Multi device",
        "Device #2 \"quordaq kr6\" (S1)",
        "    is unknown device",
    };
    // which models have a device class depends on the build: leave out the
    // line of those that have none
    std::vector<std::string> log = logTexts(host);
    log.erase(std::remove(log.begin(), log.end(), "    device kind not supported by this build"), log.end());
    EXPECT_EQ(expected, log);
    // at most the two boards of known models have a device now
    EXPECT_LE(lib->devices().size(), 2u);
    EXPECT_EQ(0, lib->close());
    EXPECT_TRUE(lib->devices().empty());
}

// ---- The library logic with devices made by the test ---------------------------

struct FakeDev;
// Holds the fakes constructed and not yet destroyed. Tests use it to find leaks, and to ask
// whether a pointer is still alive by comparing addresses, without touching the object behind it.
std::set<FakeDev*>& liveDevices()
{
    static std::set<FakeDev*> live;
    return live;
}

// A device of the test: connected while its simulated board is attached.
struct FakeDev : rv::IHwDev {
    FakeDev(std::string s, std::string id, Model m, unsigned x, std::string logs, std::string ini, ITarvo* h)
        : serial(std::move(s)), deviceID(std::move(id)), model(m), extra(x), logDir(std::move(logs)),
          iniPath(std::move(ini)), host(h)
    {
        liveDevices().insert(this);
    }
    virtual ~FakeDev() { liveDevices().erase(this); }

    u32 deviceType() const override { return 0; }
    int devInfo(rv::_DevInfo*) const override { return 0; }
    // A serial that begins with "FAIL" makes initialisation fail. rfind with position 0 can match
    // at the start only, so the same letters further on have no effect.
    int initDevice() override { return serial.rfind("FAIL", 0) == 0 ? -1 : 0; }
    int closeDevice() override
    {
        closed++;
        return 0;
    }
    bool isConnected() const override
    {
        // A single device depends on its own serial. The multi-camera device has an empty `serial`
        // and a filled list instead, and counts as lost as soon as one of its cameras is not
        // registered.
        std::vector<std::string> all = serials.empty() ? std::vector<std::string>{serial} : serials;
        for (const std::string& s : all)
            if (!okSim_findBoard(s))
                return false;
        return true;
    }
    bool isBusy() const override { return false; }
    void setEventFunc(rv::HwEventFunc, void*) override {}
    rv::IData* lastData() override { return nullptr; }
    rv::IParamMgr* parameters() const override { return nullptr; }
    rv::IParamMgr* inDeviceConfigParameters() const override { return nullptr; }
    const char* lastError() const override { return ""; }
    void setLogMsgFunc(rv::HwLogMsgFunc, void*) override {}
    const char* deviceName() const override { return deviceID.c_str(); }
    rv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() const override { return ""; }
    int deviceStatus() const override { return 0; }
    void setIDevice(rv::IDev*) override {}
    int sendRawData(u8*, size_t, size_t, size_t, size_t) override { return 0; }
    int receiveRawData(u8*, size_t, size_t, size_t, size_t) override { return 0; }
    // Checks the order the library has to keep, closeDevice exactly once and then destroy. The
    // object deletes itself here, so the caller's pointer is dead afterwards.
    void destroy() override
    {
        EXPECT_EQ(1, closed) << "destroyed without closeDevice";
        delete this;
    }

    std::string serial, deviceID;
    Model model;
    unsigned extra;
    std::string logDir, iniPath;
    ITarvo* host;
    // Left empty for a single device; isConnected uses that to choose between the list and
    // `serial`.
    std::vector<std::string> serials, deviceIDs; // multi-camera device
    int closed = 0;
};

// Replaces just the two factory methods, so that listing, model dispatch, ordering, refresh and
// close are run in the library's own code while the devices stay under the test's control.
class TestLib : public HwKyz::HwLib {
protected:
    Made makeDevice(const HwKyz::ModelRule& rule, const std::string& serial, const std::string& deviceID,
                    rv::IHwDev** device) override
    {
        auto* d = new FakeDev(serial, deviceID, rule.model, rule.extra, logsDir(), settingsPath(), mHost);
        if (d->initDevice() != 0) {
            // Deleted directly, because destroy() expects one closeDevice and this device has had
            // none. `device` is not written on this path, so the caller must go by the returned
            // value.
            delete d;
            return Made::Failed;
        }
        *device = d;
        return Made::Ok;
    }
    Made makeMultiDevice(const std::vector<std::string>& serials, const std::vector<std::string>& deviceIDs,
                         rv::IHwDev** device) override
    {
        // The serial stays empty and the cameras go into the lists below. The device ID is a fixed
        // text, whichever cameras were found.
        auto* d = new FakeDev("", "Quorlen KV5RJ", Model::QuorlenMulti, 0, logsDir(), settingsPath(), mHost);
        d->serials = serials;
        d->deviceIDs = deviceIDs;
        *device = d;
        return Made::Ok;
    }
};

// Valid for devices made by TestLib, which are FakeDev objects; the devices of the plain HwLib at
// the end of the file must not go through it.
FakeDev* fake(rv::IHwDev* d) { return static_cast<FakeDev*>(d); }

TEST(KyzModels, DispatchTableFirstMatchWins)
{
    struct Case {
        const char* id;
        Model model;
        unsigned extra;
        const char* log;
    };
    // An ID matches when it contains a rule's text, as the row with a leading "x" shows. The last
    // row holds the texts of two rules, Quorlen KX7 and QuorDAQ KR6, and gets the earlier one.
    // Inserting or moving a rule can therefore change the model of an ID that matched before.
    const Case cases[] = {
        {"Quorlen KX7", Model::QuorlenTpx3, 1, "    is Quorlen TPX3 device"},
        {"Quorlen KL4 cam", Model::Quorlen, 0, "    is Quorlen device"},
        {"QuorDAQ2", Model::QuorDAQNew, 2, "    is QuorDAQ New device"},
        {"xQuorDAQ3 KX7", Model::QuorDAQNew, 2, "    is QuorDAQ New device"},
        {"QuorDAQ KQ2", Model::Tpx2, 0, "    is QorDAQ TPX2 device"},
        {"QuorDAQ KB8", Model::Tpx2, 1, "    is QorDAQ TPX2 device"},
        {"QuorDAQ KR6", Model::Mpx3, 0, "    is QorDAQ MPX3 device"},
        {"QuorDAQ KX7", Model::QuorDAQ, 0, "    is QorDAQ device"},
        {"QuorQuad KX7", Model::QuorQuad, 0, "    is QuorQuad New device"},
        {"Brastel1x7", Model::Bqx7, 0, "    is Brastel1x7 device"},
        {"Brastel KR6", Model::BqxMpx3, 0, "    is Brastel MPX3 device"},
        {"Quorlen KX7 QuorDAQ KR6", Model::QuorlenTpx3, 1, "    is Quorlen TPX3 device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const HwKyz::ModelRule* rule = HwKyz::findModel(c.id);
        ASSERT_NE(nullptr, rule);
        EXPECT_EQ(c.model, rule->model);
        EXPECT_EQ(c.extra, rule->extra);
        EXPECT_STREQ(c.log, rule->logLine);
        EXPECT_FALSE(HwKyz::isMultiCamera(c.id));
    }
    // No rule applies to a different case, to an empty ID, or to the names Quorlen and Brastel
    // without a model behind them.
    for (const char* id : {"quordaq kr6", "QUORDAQ", "", "Quorlen", "Brastel"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(nullptr, HwKyz::findModel(id));
    }
    // Multi-camera boards are recognised by a separate check, again case-sensitive. KV5RJ passes
    // as well as KV5.
    EXPECT_TRUE(HwKyz::isMultiCamera("Quorlen KV5"));
    EXPECT_TRUE(HwKyz::isMultiCamera("Quorlen KV5RJ"));
    EXPECT_FALSE(HwKyz::isMultiCamera("quorlen kv5"));
}

TEST(KyzModels, OrderingDropsUnnamedEntriesAndKeepsEqualIdsInOrder)
{
    // The entry without a serial and the one without an ID are dropped. The rest sort by byte
    // value: "B" (0x42), "a", "ab", then both "b" entries in their input order, 1 before 5. The
    // last ID begins with byte 0xC3, which comes after the letters only when bytes compare as
    // unsigned.
    std::vector<FPDevInfo> in = {
        {"1", "b"}, {"", "a"}, {"2", "ab"}, {"3", ""}, {"4", "a"}, {"5", "b"}, {"6", "B"}, {"7", "\xC3\xA9"},
    };
    std::vector<FPDevInfo> out = HwKyz::HwLib::sortByDeviceDescID(in);
    std::vector<std::string> serials;
    for (const FPDevInfo& i : out)
        serials.push_back(i.serial);
    EXPECT_EQ((std::vector<std::string>{"6", "4", "2", "1", "5", "7"}), serials);
}

// `lib` is declared last and so is destroyed first, while the host and the boards it refers to
// still exist.
class KyzLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before a test opens the library, so an event raised during open would be recorded
        // too; one test relies on this to show that open announces nothing.
        lib.setLibEventFunc(&EventRecorder::callback, &host.libEvents());
    }
    void TearDown() override
    {
        // Tests that closed the library themselves may do it again here. Afterwards no fake may be
        // left, which checks each test for devices that were never destroyed.
        lib.close();
        EXPECT_TRUE(liveDevices().empty());
    }
    // A snapshot: the pointers hold until a refresh drops a device or the library is closed.
    std::vector<FakeDev*> devs()
    {
        std::vector<FakeDev*> out;
        for (rv::IHwDev* d : lib.devices())
            out.push_back(fake(d));
        return out;
    }
    SimBoardSet boards;
    TestTarvo host{"kyzlib"};
    TestLib lib;
};

TEST_F(KyzLib, CreatesOneDevicePerBoardAndTheMultiCameraDeviceLast)
{
    boards.add<SimFpBoard>("M2", "Quorlen KV5RJ");
    boards.add<SimFpBoard>("Q", "QuorDAQ KR6");
    boards.add<SimFpBoard>("M1", "Quorlen KV5");
    boards.add<SimFpBoard>("B", "Brastel1x7");
    boards.add<SimFpBoard>("M3", "Quorlen KV5RJ");
    boards.add<SimFpBoard>("D1", "QuorDAQ KB8");
    boards.add<SimFpBoard>("D2", "QuorDAQ KB8"); // same ID: both reach the factory
    ASSERT_EQ(0, lib.open(&host));

    std::vector<FakeDev*> d = devs();
    // Seven boards give five devices: four single ones, and one that takes the three KV5 cameras
    // together.
    ASSERT_EQ(5u, d.size());
    EXPECT_EQ("B", d[0]->serial);
    EXPECT_EQ(Model::Bqx7, d[0]->model);
    EXPECT_EQ("D1", d[1]->serial);
    EXPECT_EQ(Model::Tpx2, d[1]->model);
    EXPECT_EQ(1u, d[1]->extra);
    // Both boards carry the ID "QuorDAQ KB8" and each gets its own device, in the order they were
    // registered.
    EXPECT_EQ("D2", d[2]->serial);
    EXPECT_EQ("Q", d[3]->serial);
    EXPECT_EQ(Model::Mpx3, d[3]->model);
    EXPECT_EQ(Model::QuorlenMulti, d[4]->model);
    // The cameras follow the order of their IDs, not of registration: M1 has the shorter ID
    // "Quorlen KV5" and leads, then M2 and M3 with equal IDs keep their order.
    EXPECT_EQ((std::vector<std::string>{"M1", "M2", "M3"}), d[4]->serials);
    EXPECT_EQ((std::vector<std::string>{"Quorlen KV5", "Quorlen KV5RJ", "Quorlen KV5RJ"}), d[4]->deviceIDs);
    EXPECT_TRUE(lib.deviceExists("Quorlen KV5"));
    // The combined device is indexed under the ID of its first camera, so the ID of the other two
    // is not found.
    EXPECT_FALSE(lib.deviceExists("Quorlen KV5RJ"));

    // the common constructor arguments
    EXPECT_EQ(std::string(host.logsDir()), d[0]->logDir);
    EXPECT_EQ(host.appDataPath("kyz.ini"), d[0]->iniPath);
    EXPECT_EQ(&host, d[0]->host);

    std::vector<std::string> log = logTexts(host);
    ASSERT_GE(log.size(), 2u);
    // The line counts boards and not devices, hence 7. The model line is likewise written once per
    // board, which gives three multi-camera lines for one device.
    EXPECT_EQ("Found devices (7)", log[1]);
    EXPECT_EQ(3, std::count(log.begin(), log.end(), std::string("    is Quorlen Multi device")));
    EXPECT_EQ(2, std::count(log.begin(), log.end(), std::string("    is QorDAQ TPX2 device")));
    EXPECT_TRUE(host.libEvents().ids().empty()); // open announces nothing

    // close: every device closed, then destroyed (checked by the fake), list and index emptied
    EXPECT_EQ(0, lib.close());
    EXPECT_TRUE(lib.devices().empty());
    EXPECT_FALSE(lib.deviceExists("QuorDAQ KR6"));
    EXPECT_TRUE(liveDevices().empty());
    EXPECT_EQ(0, lib.close());
}

TEST_F(KyzLib, FailedInitialisationIsRetriedByRefresh)
{
    SimFpBoard& failing = boards.add<SimFpBoard>("FAIL1", "QuorDAQ KR6");
    ASSERT_EQ(0, lib.open(&host));
    EXPECT_TRUE(lib.devices().empty());
    EXPECT_TRUE(liveDevices().empty()); // deleted at once

    // A board whose device failed is tried again at each refresh. Its serial still begins with
    // FAIL, so the result is the same and no event is raised.
    EXPECT_EQ(0, lib.refreshDevices());
    EXPECT_TRUE(host.libEvents().ids().empty()); // failed again: no event

    // the board comes back with a working serial
    boards.remove(failing);
    // The new board has the same device ID under another serial, so the earlier failures must not
    // have left that ID marked as existing.
    boards.add<SimFpBoard>("OK1", "QuorDAQ KR6");
    EXPECT_EQ(0, lib.refreshDevices());
    ASSERT_EQ(1u, lib.devices().size());
    EXPECT_EQ((std::vector<u32>{1}), host.libEvents().ids());
    // The event argument carries the device pointer as a long, which requires a long as wide as a
    // pointer.
    EXPECT_EQ(reinterpret_cast<long>(lib.devices()[0]), host.libEvents().events()[0].arg);
}

TEST_F(KyzLib, RefreshWithoutChangesRaisesNothing)
{
    boards.add<SimFpBoard>("A", "QuorDAQ");
    boards.add<SimFpBoard>("B", "Brastel KR6");
    ASSERT_EQ(0, lib.open(&host));
    std::vector<rv::IHwDev*> before = lib.devices();
    EXPECT_EQ(0, lib.refreshDevices());
    EXPECT_EQ(0, lib.refreshDevices());
    // Compares the pointers and their order, so a device that was replaced or moved would show.
    // The second refresh checks that the first left nothing behind that looks like a change.
    EXPECT_EQ(before, lib.devices());
    EXPECT_TRUE(host.libEvents().ids().empty());
}

TEST_F(KyzLib, RefreshDropsLostBoardsAndAddsNewOnes)
{
    SimFpBoard& a = boards.add<SimFpBoard>("A", "Brastel1x7");
    boards.add<SimFpBoard>("B", "QuorDAQ KR6");
    ASSERT_EQ(0, lib.open(&host));
    ASSERT_EQ(2u, lib.devices().size());
    // Index 0 is board A, as "Brastel1x7" sorts before "QuorDAQ KR6".
    rv::IHwDev* lost = lib.devices()[0];

    // event 2 comes while the device still exists; event 1 when the new one is listed
    std::vector<std::string> seen;
    host.libEvents().setHook([&](u32 id, long arg) {
        auto* dev = reinterpret_cast<rv::IHwDev*>(arg);
        // The callback asks the library for its list in the middle of a refresh, so devices() must
        // be usable from inside an event.
        std::vector<rv::IHwDev*> list = lib.devices();
        bool listed = std::find(list.begin(), list.end(), dev) != list.end();
        bool alive = liveDevices().count(fake(dev)) != 0;
        seen.push_back(std::to_string(id) + (alive ? " alive" : " dead") + (listed ? " listed" : ""));
        if (id == 2) {
            // The loss is announced before closeDevice, so a host can still use the device while
            // it handles event 2.
            EXPECT_EQ(0, fake(dev)->closed);
        }
    });
    lib.setLibEventFunc(&EventRecorder::callback, &host.libEvents());

    boards.remove(a);
    boards.add<SimFpBoard>("C", "Quorlen KL4");
    // One loss and one new board are handled in a single refresh, the loss first, hence the events
    // 2 and then 1.
    EXPECT_EQ(0, lib.refreshDevices());

    EXPECT_EQ((std::vector<u32>{2, 1}), host.libEvents().ids());
    // `lost` has been destroyed by now; its address may be compared but not followed.
    EXPECT_EQ(reinterpret_cast<long>(lost), host.libEvents().events()[0].arg);
    ASSERT_EQ(2u, seen.size());
    // The expected text is 14 characters long, so the whole of it is compared.
    EXPECT_EQ("2 alive listed", seen[0].substr(0, 14));
    EXPECT_EQ("1 alive listed", seen[1]);
    EXPECT_EQ(2u, liveDevices().size()); // the lost one was destroyed
    EXPECT_FALSE(lib.deviceExists("Brastel1x7"));

    std::vector<FakeDev*> d = devs();
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ("B", d[0]->serial); // kept in place
    // New devices are added behind those that stayed; the list is not sorted again after a
    // refresh.
    EXPECT_EQ("C", d[1]->serial);
    EXPECT_EQ(Model::Quorlen, d[1]->model);

    // the board returns: created again
    boards.add<SimFpBoard>("A2", "Brastel1x7");
    // Drops the events 2 and 1 of the first refresh, so that the list below holds only what the
    // board's return raises.
    host.libEvents().clear();
    EXPECT_EQ(0, lib.refreshDevices());
    EXPECT_EQ((std::vector<u32>{1}), host.libEvents().ids());
    EXPECT_EQ(3u, lib.devices().size());
}

TEST_F(KyzLib, RefreshCreatesTheMultiCameraDeviceForNewCameras)
{
    ASSERT_EQ(0, lib.open(&host));
    boards.add<SimFpBoard>("K2", "Quorlen KV5RJ");
    boards.add<SimFpBoard>("K1", "Quorlen KV5");
    EXPECT_EQ(0, lib.refreshDevices());
    ASSERT_EQ(1u, lib.devices().size());
    // Two new cameras raise one event, because they become one device.
    EXPECT_EQ((std::vector<u32>{1}), host.libEvents().ids());
    // K2 was registered first, but K1 has the ID that sorts first and leads the list.
    EXPECT_EQ((std::vector<std::string>{"K1", "K2"}), devs()[0]->serials);
    // indexed under its first device ID only: the other camera is not known by ID
    EXPECT_TRUE(lib.deviceExists("Quorlen KV5"));
}

// Runs the library with its own factories instead of the fakes, so a device of the real class is
// created for this board.
TEST(KyzLibReal, FourChipBoardWithoutItsImageStaysListedUnconnected)
{
    SimBoardSet boards;
    boards.add<SimFpBoard>("X", "QuorQuad KX7");
    TestTarvo host("kyzlib");
    HwKyz::HwLib lib;
    EXPECT_EQ(-1005, lib.open(nullptr));
    // The same object opens normally after the call with a null host was refused with -1005.
    ASSERT_EQ(0, lib.open(&host));
    ASSERT_EQ(1u, lib.devices().size());
    // Unlike a device whose initialisation fails in the fakes' factory, this one stays in the list
    // although it is not connected.
    EXPECT_FALSE(lib.devices()[0]->isConnected());
    std::vector<std::string> log = logTexts(host);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ("    is QuorQuad New device", log[3]);
    EXPECT_EQ(0, lib.close());
}

} // namespace
