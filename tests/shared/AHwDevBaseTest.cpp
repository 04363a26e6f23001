// ctest-labels: threaded
// What the four device bases share, run for each of them against the test
// host: identity records and neutral answers, logError, setBusy, the
// software trigger, acquisition-mode bits, settings keys, the device log,
// lastData and the release of the host objects.
#include "DevBaseFakes.h"

#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

namespace {

template <class F>
struct Info;
template <>
struct Info<FakeMpx2> {
    static constexpr u32 devType = 1, chipType = 2, frameType = 2, hostValue1 = 0;
    static constexpr bool alwaysDebug = false, logRotate = true, appDataSettings = true, keepsChipIDs = false;
    static constexpr bool hasLogDbg = false;
};
template <>
struct Info<FakeMpx3> {
    static constexpr u32 devType = 2, chipType = 3, frameType = 5, hostValue1 = 0;
    static constexpr bool alwaysDebug = true, logRotate = false, appDataSettings = true, keepsChipIDs = true;
    static constexpr bool hasLogDbg = true;
};
template <>
struct Info<FakeTpx2> {
    static constexpr u32 devType = 4, chipType = 5, frameType = 5, hostValue1 = 0;
    static constexpr bool alwaysDebug = false, logRotate = true, appDataSettings = false, keepsChipIDs = false;
    static constexpr bool hasLogDbg = true;
};
template <>
struct Info<FakeTpx3> {
    static constexpr u32 devType = 3, chipType = 4, frameType = 7, hostValue1 = 2;
    static constexpr bool alwaysDebug = false, logRotate = true, appDataSettings = false, keepsChipIDs = false;
    static constexpr bool hasLogDbg = true;
};

template <class F>
class DevBase : public ::testing::Test
{
protected:
    using I = Info<F>;
    DevBase() : host("devbase"), iniPath(host.appDataPath("lib.ini")) {}

    std::unique_ptr<F> make()
    {
        auto d = std::make_unique<F>(&host, host.logsDir(), iniPath);
        d->setSerial("1234");
        return d;
    }
    // The settings file the base reads at initDevice.
    std::string settingsFile() const { return I::appDataSettings ? host.appDataPath("device.ini") : iniPath; }
    std::string logFile() const { return host.logPath("device_1234.log"); }

    TestTarvo host;
    std::string iniPath;
};

using Bases = ::testing::Types<FakeMpx2, FakeMpx3, FakeTpx2, FakeTpx3>;
TYPED_TEST_SUITE(DevBase, Bases);

TYPED_TEST(DevBase, RecordsAndNeutralAnswers)
{
    using I = Info<TypeParam>;
    auto d = this->make();
    EXPECT_EQ(d->deviceType(), I::devType);
    rv::_DevInfo di;
    std::memset(&di, 0xAB, sizeof di);
    EXPECT_EQ(d->devInfo(&di), 0);
    EXPECT_STREQ(di.ifaceName, "device");
    EXPECT_EQ(di.devKind, 3u);
    EXPECT_EQ(di.hostValue1, 2u);
    EXPECT_EQ(di.serialNumber, 0u);
    EXPECT_EQ(di.hostValue2, 1u);

    rv::_DevMpxInfo mi;
    EXPECT_EQ(d->devMpxInfo(&mi), 0);
    EXPECT_EQ(mi.pixelCount, 65536u);
    EXPECT_EQ(mi.chipCount, 1u);
    EXPECT_EQ(mi.chipType, I::chipType);
    EXPECT_EQ(mi.biasMin, 0.0);
    EXPECT_EQ(mi.biasMax, 100.0);
    EXPECT_EQ(mi.acqTimeMin, 4e-8);
    EXPECT_EQ(mi.acqTimeMax, 86400.0);
    EXPECT_EQ(mi.hostValue1, I::hostValue1);
    EXPECT_EQ(mi.acqModes, 0u);
    EXPECT_EQ(mi.dataFormats[0], 1u);
    EXPECT_EQ(mi.dataFormats[1], I::devType == 3 ? 3u : 0u);

    EXPECT_FALSE(d->isConnected());
    EXPECT_FALSE(d->isBusy());
    EXPECT_EQ(d->parameters(), nullptr);
    EXPECT_EQ(d->inDeviceConfigParameters(), nullptr);
    EXPECT_STREQ(d->lastError(), "");
    EXPECT_STREQ(d->deviceName(), "Fake device");
    EXPECT_EQ(d->privateInterface(), nullptr);
    EXPECT_STREQ(d->deviceStatusText(), "");
    EXPECT_EQ(d->deviceStatus(), 0);
    EXPECT_EQ(d->sendRawData(nullptr, 0, 0, 0, 0), -1026);
    EXPECT_EQ(d->receiveRawData(nullptr, 0, 0, 0, 0), -1026);
    EXPECT_EQ(d->doSensorRefresh(), -1026);
    EXPECT_EQ(d->loadConfigurationFromDevice(nullptr), -1026);
    EXPECT_EQ(d->saveConfigurationToDevice(nullptr), -1026);
    u32 a = 7;
    EXPECT_EQ(d->chipsLayout(&a, &a, &a, &a), -1026);
    EXPECT_EQ(a, 7u);
    double c = 5.0;
    EXPECT_EQ(d->biasVoltageCurrentSense(nullptr, &c), -1026);
    EXPECT_EQ(c, 0.0);
    EXPECT_TRUE(d->isTriggerMaster());
    EXPECT_FALSE(d->isConfigurationInDeviceSupported());
    EXPECT_FALSE(d->hasConfigurationInDevice());
    EXPECT_EQ(d->adcCount(), 0u);
    EXPECT_EQ(d->adcValue(3), 0.0);
    EXPECT_EQ(d->lastAcqStartTime(), 0.0);
    double v = 9.0;
    EXPECT_EQ(d->analogValue(0, &v), 0);
    EXPECT_EQ(v, 9.0);
    EXPECT_EQ(d->setBias(42.5), 0);
    EXPECT_EQ(d->biasField(), 42.5);
    EXPECT_EQ(d->setPolarity(3, false), 0);
    EXPECT_FALSE(d->polarity());

    rv::StrList ids;
    EXPECT_EQ(d->chipIDList(&ids), 0);
    EXPECT_EQ(ids.size(), 0u);
    d->setChipIDs({"K07-W0123", "K08-W0123"});
    EXPECT_EQ(d->chipIDs(), (std::vector<std::string>{"K07-W0123", "K08-W0123"}));
}

TYPED_TEST(DevBase, LogErrorReportsByCode)
{
    auto d = this->make();
    LogRecorder& rec = this->host.devLog();
    d->setLogMsgFunc(&LogRecorder::callback, &rec);

    // before initDevice: no log file, the callback and the text still work
    EXPECT_EQ(d->logError(-1005, "Value %d", 7), -1005);
    EXPECT_STREQ(d->lastError(), "Value 7");
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.entries()[0].type, 1u);
    EXPECT_EQ(rec.entries()[0].text, "Value 7");

    ASSERT_EQ(d->initDevice(), 0);
    rec.clear();
    struct Case {
        int code;
        u32 type; // 0: no callback
    };
    const Case cases[] = {{-1, 1}, {1, 1}, {2, 2}, {3, 3}, {0, 0}, {5, 0}, {-1004, 1}};
    for (const Case& c : cases) {
        rec.clear();
        std::string text = "Failure code " + std::to_string(c.code);
        EXPECT_EQ(d->logError(c.code, "Failure code %d", c.code), c.code);
        EXPECT_EQ(d->lastError(), text);
        if (c.type) {
            ASSERT_EQ(rec.count(), 1u) << c.code;
            EXPECT_EQ(rec.entries()[0].type, c.type);
            EXPECT_EQ(rec.entries()[0].text, text);
        } else {
            EXPECT_EQ(rec.count(), 0u) << c.code;
        }
        EXPECT_NE(TestTarvo::readFile(this->logFile()).find("[ERR]: " + text), std::string::npos) << c.code;
    }
    // a message is never used as a format a second time
    d->logError(-1, "%s", "100% done %s %n");
    EXPECT_STREQ(d->lastError(), "100% done %s %n");
    d->closeDevice();
}

TYPED_TEST(DevBase, DebugAndMessageLinesFollowDebugLog)
{
    using I = Info<TypeParam>;
    for (bool debug : {false, true}) {
        TestTarvo::writeFile(this->settingsFile(), std::string("[Settings]\nDebugLog=") + (debug ? "true" : "false") + "\n");
        auto d = this->make();
        ASSERT_EQ(d->initDevice(), 0);
        EXPECT_EQ(d->debugLog(), debug);
        EXPECT_EQ(d->logLevel(), (debug || I::alwaysDebug) ? 3 : 1);
        if constexpr (I::hasLogDbg) {
            d->logDbg("debug line %d", 1);
            d->logMsg("message line %d", 2);
            std::string log = TestTarvo::readFile(this->logFile());
            bool written = debug || I::alwaysDebug;
            EXPECT_EQ(log.find("[DBG]: debug line 1") != std::string::npos, written);
            EXPECT_EQ(log.find("[MSG]: message line 2") != std::string::npos, written);
            EXPECT_STREQ(d->lastError(), ""); // neither changes the last error
        }
        d->closeDevice();
        d.reset();
        std::filesystem::remove(this->logFile());
    }
}

TYPED_TEST(DevBase, SettingsKeys)
{
    using I = Info<TypeParam>;
    {
        auto d = this->make(); // no settings file: defaults
        ASSERT_EQ(d->initDevice(), 0);
        EXPECT_FALSE(d->debugLog());
        EXPECT_EQ(d->logRotate(), I::logRotate);
        EXPECT_FALSE(d->rawLog());
        d->closeDevice();
    }
    TestTarvo::writeFile(this->settingsFile(), "[Settings]\nDebugLog=1\nLogRotate=no\nRawLog=true\n");
    {
        auto d = this->make();
        ASSERT_EQ(d->initDevice(), 0);
        EXPECT_TRUE(d->debugLog());
        EXPECT_FALSE(d->logRotate());
        EXPECT_TRUE(d->rawLog());
        d->closeDevice();
    }
    TestTarvo::writeFile(this->settingsFile(), "[Settings]\nDebugLog=\n[Other]\nRawLog=true\n");
    {
        auto d = this->make(); // empty value and other sections: defaults kept
        ASSERT_EQ(d->initDevice(), 0);
        EXPECT_FALSE(d->debugLog());
        EXPECT_EQ(d->logRotate(), I::logRotate);
        EXPECT_FALSE(d->rawLog());
        d->closeDevice();
    }
}

TYPED_TEST(DevBase, LogRotationKeepsThePreviousFile)
{
    using I = Info<TypeParam>;
    TestTarvo::writeFile(this->logFile(), "old content\n");
    auto d = this->make();
    ASSERT_EQ(d->initDevice(), 0);
    EXPECT_EQ(d->logPath(), this->logFile());
    size_t keptCopies = 0;
    for (const auto& e : std::filesystem::directory_iterator(this->host.logsDir()))
        if (e.path().filename().string().rfind("device_1234.log_", 0) == 0)
            keptCopies++;
    EXPECT_EQ(keptCopies, I::logRotate ? 1u : 0u);
    EXPECT_EQ(TestTarvo::readFile(this->logFile()).find("old content"), std::string::npos);
    d->closeDevice();
}

TYPED_TEST(DevBase, HardwareSerialCannotMoveTheLog)
{
    auto d = this->make();
    d->setSerial("../../outside/x");
    ASSERT_EQ(d->initDevice(), 0);
    std::filesystem::path path(d->logPath());
    EXPECT_EQ(path.parent_path(), std::filesystem::path(this->host.logsDir()));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(this->host.rootDir() + "/outside"));
    d->closeDevice();
}

TYPED_TEST(DevBase, CloseReleasesOnceAndFailedInitLeaksNothing)
{
    using I = Info<TypeParam>;
    auto d = this->make();
    LogRecorder& rec = this->host.devLog();
    d->setLogMsgFunc(&LogRecorder::callback, &rec);
    ASSERT_EQ(d->initDevice(), 0);
    EXPECT_NE(d->parameters(), nullptr);
    EXPECT_NE(d->inDeviceConfigParameters(), nullptr);
    EXPECT_NE(d->parameters(), d->inDeviceConfigParameters());
    EXPECT_EQ(this->host.paramMgrsAlive(), 2);
    d->connect(1);
    d->setChipIDs({"A01-W0001"});

    rv::IParamMgr* taken = d->parameters(); // by a call running beside the close
    const u32 params = taken->count();
    EXPECT_EQ(d->closeDevice(), 0);
    // out of the host's reach at once, destroyed at the next open or with
    // the device: a call that took a manager just before the close reads on
    EXPECT_EQ(this->host.paramMgrsAlive(), 2);
    EXPECT_EQ(d->parameters(), nullptr);
    EXPECT_EQ(taken->count(), params);
    EXPECT_FALSE(d->hasLog());
    EXPECT_FALSE(d->isConnected());
    EXPECT_TRUE(d->noChip());
    EXPECT_EQ(d->chipIDCount(), I::keepsChipIDs ? 1u : 0u);
    EXPECT_EQ(d->hasLogFunc(), !I::keepsChipIDs); // the Medipix3 base forgets the log callback
    EXPECT_EQ(d->closeDevice(), 0);
    EXPECT_EQ(this->host.paramMgrsCreated(), 2u);

    // closed devices can be initialised again: the closed managers go then
    ASSERT_EQ(d->initDevice(), 0);
    EXPECT_EQ(this->host.paramMgrsAlive(), 2);
    EXPECT_EQ(this->host.paramMgrsCreated(), 4u);
    d->closeDevice();
    d.reset();
    EXPECT_EQ(this->host.paramMgrsAlive(), 0);

    // a device deleted after its initialisation without closeDevice (what the
    // library does when a device class's initDevice fails) releases both managers
    auto failed = this->make();
    ASSERT_EQ(failed->initDevice(), 0);
    EXPECT_EQ(this->host.paramMgrsAlive(), 2);
    failed.release()->destroy();
    EXPECT_EQ(this->host.paramMgrsAlive(), 0);
}

TYPED_TEST(DevBase, BusyEventsAtOnce)
{
    auto d = this->make();
    d->setBusy(true); // no callback: nothing to call
    EXPECT_TRUE(d->isBusy());
    d->setBusy(false);
    EventRecorder& ev = this->host.devEvents();
    d->setEventFunc(&EventRecorder::callback, &ev);
    d->setBusy(true);
    d->setBusy(true);
    d->setBusy(false);
    ASSERT_EQ(ev.count(), 2u);
    auto e = ev.events();
    EXPECT_EQ(e[0].id, 7u);
    EXPECT_EQ(e[0].arg, 1);
    EXPECT_EQ(e[0].thread, std::this_thread::get_id());
    EXPECT_EQ(e[1].id, 7u);
    EXPECT_EQ(e[1].arg, 0);

    // Set by code that holds the device lock: the host's callback (which may
    // call back into the device from another thread) runs once it is let go.
    struct Probe {
        HwAcqRun* run;
        int events;
        bool underLock;
        static void callback(u32, long, void* user)
        {
            Probe* p = static_cast<Probe*>(user);
            p->events++;
            p->underLock = p->underLock || p->run->holdsDeviceLock();
        }
    } probe{&d->run(), 0, false};
    d->setEventFunc(&Probe::callback, &probe);
    {
        ThreadLock lock(&d->devLock());
        d->setBusy(true);
        EXPECT_EQ(probe.events, 0);
    }
    EXPECT_EQ(probe.events, 1);
    EXPECT_FALSE(probe.underLock);
}

// The acquisition thread has returned once joinAcqThread does, also when the
// thread restarted the acquisition from inside itself (as a host callback
// may): the next join from another thread collects both.
TYPED_TEST(DevBase, AcquisitionThreadIsJoined)
{
    auto d = this->make();
    int done = 0; // plain: the join orders the thread's write before the read
    d->acqBody = [&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done++;
    };
    ASSERT_TRUE(d->startAcqThread());
    d->joinAcqThread();
    EXPECT_EQ(done, 1);
    d->joinAcqThread(); // nothing left: returns at once

    std::atomic<int> runs{0};
    std::atomic<int> restarted{-1}; // the result of the restart, once it returned
    std::atomic<int> finished{0};
    auto* dev = d.get();
    d->acqBody = [&runs, &restarted, &finished, dev] {
        if (++runs == 1) {
            restarted = dev->startAcqThread() ? 1 : 0; // from its own thread: no wait for itself
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        finished++;
    };
    ASSERT_TRUE(d->startAcqThread());
    for (int i = 0; i < 5000 && restarted.load() < 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d->joinAcqThread();
    EXPECT_EQ(restarted.load(), 1);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(finished.load(), 2); // the first, still asleep when restarting, was waited for too
}

TYPED_TEST(DevBase, AcquisitionModeBits)
{
    auto d = this->make();
    struct Case {
        u32 mode;
        std::vector<bool> flags; // trigger start, trigger stop, software trigger, bit 8
    };
    const Case cases[] = {
        {0xF, {true, true, true, true}},   {0, {false, false, false, false}},
        {0x10, {false, false, false, false}}, {0x5, {true, false, true, false}},
        {0xA, {false, true, false, true}},
    };
    d->declareModes(0x1F);
    for (const Case& c : cases) {
        EXPECT_EQ(d->setAcqMode(c.mode), 0);
        EXPECT_EQ(d->acqMode(), c.mode);
        EXPECT_EQ(d->modeFlags(), c.flags) << c.mode;
    }
    // a bit the capability record does not declare is refused, and the
    // mode taken last stays
    d->declareModes(0x5);
    d->setAcqMode(0x5);
    for (u32 mode : {0x2u, 0x10u, 0xFFFFFFFFu}) {
        EXPECT_EQ(d->setAcqMode(mode), rv::ERR_NOT_SUPPORTED) << mode;
        EXPECT_NE(std::string(d->lastError()).find(std::to_string(mode)), std::string::npos) << d->lastError();
        EXPECT_EQ(d->acqMode(), 0x5u);
    }
}

TYPED_TEST(DevBase, SoftwareTriggerPendingAndAbort)
{
    auto d = this->make();
    EventRecorder& ev = this->host.devEvents();
    d->setEventFunc(&EventRecorder::callback, &ev);

    // a trigger given before the wait releases it at once: it is taken
    // before the abort flag is looked at
    EXPECT_EQ(d->doSoftwareTrigger(0), 0);
    d->abortFlag() = true;
    EXPECT_EQ(d->waitForTrigger(), 0);
    d->abortFlag() = false;
    ASSERT_EQ(ev.count(9), 1u);
    EXPECT_EQ(ev.events()[0].arg, 0);

    // a trigger from another thread
    std::thread trigger([&] {
        ev.waitFor(9, 2000, 2);
        d->doSoftwareTrigger(1);
    });
    EXPECT_EQ(d->waitForTrigger(), 0);
    trigger.join();

    // an abort from another thread ends the wait (it has no time-out of its
    // own: without the abort it would wait for ever)
    std::thread stopper([&] {
        ev.waitFor(9, 2000, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        d->abortFlag() = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(d->waitForTrigger(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    stopper.join();
    EXPECT_EQ(ev.count(9), 3u);
}

TYPED_TEST(DevBase, LastDataFillsAFrameOfTheBasesType)
{
    using I = Info<TypeParam>;
    auto d = this->make();
    d->connect(2);
    rv::IData* data = d->lastData();
    ASSERT_NE(data, nullptr);
    auto* frame = dynamic_cast<TestFrame*>(data);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 512u);
    EXPECT_EQ(frame->height(), 256u);
    EXPECT_EQ(frame->frameType(), I::frameType);
    EXPECT_EQ(d->readCount, 512u * 256u);
    EXPECT_EQ(frame->pixel(0), 1u);
    EXPECT_EQ(frame->pixel(1000), 1001u);
    data->destroy();
    EXPECT_EQ(this->host.data().framesAlive(), 0u);

    // chip count 0 asks for a frame of width 0
    d->setChipCount(0);
    data = d->lastData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(dynamic_cast<TestFrame*>(data)->width(), 0u);
    data->destroy();
}

TYPED_TEST(DevBase, LastDataFailures)
{
    auto d = this->make();
    LogRecorder& rec = this->host.devLog();
    d->setLogMsgFunc(&LogRecorder::callback, &rec);
    d->connect(1);

    // the device's read fails: the frame is released, nothing returned
    d->readRc = -1000;
    EXPECT_EQ(d->lastData(), nullptr);
    EXPECT_EQ(this->host.data().framesCreated(), 1u);
    EXPECT_EQ(this->host.data().framesAlive(), 0u);
    d->readRc = 0;

    // no data manager (the stand-alone host): an error, not a crash
    this->host.setDataMgrEnabled(false);
    d->readCount = 0;
    EXPECT_EQ(d->lastData(), nullptr);
    EXPECT_EQ(d->readCount, 0u);
    EXPECT_NE(std::string(d->lastError()), "");
    EXPECT_TRUE(rec.count() >= 1 && rec.entries().back().type == 1);
    this->host.setDataMgrEnabled(true);

    // a data manager that gives no frame
    this->host.data().setFrameCreation(false);
    EXPECT_EQ(d->lastData(), nullptr);
    this->host.data().setFrameCreation(true);

    // no host at all
    auto orphan = std::make_unique<TypeParam>(nullptr, this->host.logsDir());
    orphan->connect(1);
    EXPECT_EQ(orphan->lastData(), nullptr);
    EXPECT_EQ(orphan->initDevice(), 0);
    EXPECT_EQ(orphan->parameters(), nullptr);
    orphan->closeDevice();
}

TEST(DevBaseHelpers, DoubleToInt48)
{
    struct Case {
        double value;
        u8 bytes[6];
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {0.0, {0, 0, 0, 0, 0, 0}},
        {255.0, {0xFF, 0, 0, 0, 0, 0}},
        {256.0, {0, 1, 0, 0, 0, 0}},
        {1.9, {1, 0, 0, 0, 0, 0}},                                     // floor
        {1099511627781.0, {5, 0, 0, 0, 0, 1}},                          // 2^40 + 5
        {281474976710655.0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},      // 2^48 - 1
        {281474976710661.7, {5, 0, 0, 0, 0, 0}},                        // 2^48 + 5.7: high bits dropped
        {1e20, {0x00, 0x00, 0x10, 0x63, 0x2D, 0x5E}},                   // low 48 bits
        {-3.0, {0, 0, 0, 0, 0, 0}},
        {nan, {0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        u8 out[7] = {9, 9, 9, 9, 9, 9, 0xEE};
        doubleToInt48(c.value, out);
        EXPECT_EQ(std::memcmp(out, c.bytes, 6), 0) << c.value;
        EXPECT_EQ(out[6], 0xEE); // six bytes only
    }
}

} // namespace
