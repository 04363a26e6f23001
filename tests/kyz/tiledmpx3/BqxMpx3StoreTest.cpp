// The tiled Medipix3 device's bias module (through the board's bridge) and
// the host configuration kept in the row flash.
#include "BqxMpx3Rig.h"

#include "Recorders.h"
#include "TestSettings.h"
#include "../CallbackProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace HwKyz;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes blobPattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

std::vector<long> eventArgs(const EventRecorder& rec, u32 id)
{
    std::vector<long> out;
    for (const auto& e : rec.events())
        if (e.id == id)
            out.push_back(e.arg);
    return out;
}

// The flashes end their erases and programs at once: the busy polls' short
// time-outs (delays are scaled down) then never depend on the machine's load.
void quickFlashes(BqxMpx3Rig& rig)
{
    for (unsigned row = 0; row < 2; row++)
        rig.board.withRowFlash(row, [](SimTpx3SpiFlash& f) {
            f.setBusyReads(0);
            return 0;
        });
}

rv::_DevMpxInfo infoOf(const BqxMpx3Dev& d)
{
    rv::_DevMpxInfo info{};
    d.devMpxInfo(&info);
    return info;
}

} // namespace

TEST(BqxMpx3Bias, ModuleTextsAndRangeReadAtStartUp)
{
    BqxMpx3Rig rig(0x1F);
    rig.board.biasModule().setRange(0.0, 100.0);
    rig.board.biasModule().setFirmware(2, 5, 11);
    ASSERT_EQ(0, rig.init());
    EXPECT_DOUBLE_EQ(0.0, infoOf(*rig.dev).biasMin);
    EXPECT_DOUBLE_EQ(100.0, infoOf(*rig.dev).biasMax);
    ASSERT_NE(nullptr, rig.param("BiasFirmware"));
    EXPECT_NE(std::string(""), rig.param("BiasFirmware")->getString());
    EXPECT_NE(std::string::npos, rig.debugLog().find("BiasModule Min: 0.000000, Max: 100.000000"));
}

TEST(BqxMpx3Bias, SetBiasIsClampedToTheRange)
{
    BqxMpx3Rig rig(0x1F);
    rig.board.biasModule().setRange(0.0, 100.0);
    ASSERT_EQ(0, rig.init());
    struct Case {
        double volts;
        int16_t tenths;
    } cases[] = {{-5.0, 0}, {150.0, 1000}, {42.5, 425}};
    for (const Case& c : cases) {
        EXPECT_EQ(0, rig.dev->setBias(c.volts)) << c.volts;
        EXPECT_EQ(c.tenths, rig.board.biasModule().voltageTenths()) << c.volts;
    }
}

TEST(BqxMpx3Bias, NoModuleLeavesTheDeviceUsable)
{
    BqxMpx3Rig rig(0x1F);
    rig.board.biasModule().setPresent(false);
    ASSERT_EQ(0, rig.init());
    EXPECT_DOUBLE_EQ(0.0, infoOf(*rig.dev).biasMin);
    EXPECT_DOUBLE_EQ(0.0, infoOf(*rig.dev).biasMax);
    rig.host.devLog().clear();
    EXPECT_EQ(0, rig.dev->setBias(50.0));
    EXPECT_STREQ("Bias module not present.", rig.dev->lastError());
    EXPECT_EQ(0u, rig.host.devLog().count()); // code 0: the device log only
    EXPECT_NE(std::string::npos, rig.debugLog().find("Bias module not connected"));
}

TEST(BqxMpx3Bias, SenseReadsTheModule)
{
    BqxMpx3Rig rig(0x1F);
    rig.board.biasModule().setSense(31.5, 12.0);
    ASSERT_EQ(0, rig.init());
    double v = 0, a = 0;
    EXPECT_EQ(0, rig.dev->biasVoltageCurrentSense(&v, &a));
    EXPECT_DOUBLE_EQ(31.5, v);
    EXPECT_GT(a, 0.0);
    // no place for either value: refused with a text
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->biasVoltageCurrentSense(nullptr, nullptr));
    EXPECT_STREQ("biasVoltageCurrentSense: no voltage or current given", rig.dev->lastError());
}

TEST(BqxMpx3Store, BlobsRoundTripThroughTheRowFlash)
{
    struct Case {
        size_t blob;
        unsigned erases, pages;
    } cases[] = {
        {1016, 1, 4},          // image 1024 bytes
        {1024, 1, 8},          // image 2048 bytes
        {65528, 1, 256},       // fills exactly one sector
        {65529, 2, 260},       // one byte more needs two
    };
    BqxMpx3Rig rig(0x1F1F);
    ASSERT_EQ(0, rig.init());
    quickFlashes(rig);
    rig.dev->setEventFunc(&EventRecorder::callback, &rig.host.devEvents());
    const unsigned row = rig.cmd().activeRow(); // the image lives in the active row's flash
    for (const Case& c : cases) {
        rig.board.withRowFlash(row, [](SimTpx3SpiFlash& f) {
            f.erase();
            f.clearCounts();
            return 0;
        });
        TestSettingsBin out(blobPattern(c.blob));
        ASSERT_EQ(0, rig.dev->saveConfigurationToDevice(&out)) << c.blob;
        auto counts = rig.board.withRowFlash(row, [](SimTpx3SpiFlash& f) {
            return std::make_pair(f.erases(), f.programs());
        });
        EXPECT_EQ(c.erases, counts.first) << c.blob;
        EXPECT_EQ(c.pages, counts.second) << c.blob;
        Bytes flash = rig.board.rowFlash(row);
        EXPECT_EQ(Bytes({'Q', 'S', 'T', 'G', 0, static_cast<uint8_t>(c.blob >> 16), static_cast<uint8_t>(c.blob >> 8),
                         static_cast<uint8_t>(c.blob)}),
                  Bytes(flash.begin(), flash.begin() + 8));
        EXPECT_TRUE(rig.dev->hasConfigurationInDevice());
        TestSettingsBin in;
        ASSERT_EQ(0, rig.dev->loadConfigurationFromDevice(&in)) << c.blob;
        EXPECT_EQ(blobPattern(c.blob), in.image()) << c.blob;
        std::vector<long> saved = eventArgs(rig.host.devEvents(), 10);
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(100, saved.back());
        EXPECT_TRUE(std::is_sorted(saved.begin(), saved.end()));
        rig.host.devEvents().clear();
    }
}

TEST(BqxMpx3Store, LoadReadsInChunksWithProgress)
{
    BqxMpx3Rig rig(0x1F);
    ASSERT_EQ(0, rig.init());
    quickFlashes(rig);
    TestSettingsBin out(blobPattern(30000));
    ASSERT_EQ(0, rig.dev->saveConfigurationToDevice(&out));
    rig.dev->setEventFunc(&EventRecorder::callback, &rig.host.devEvents());
    TestSettingsBin in;
    ASSERT_EQ(0, rig.dev->loadConfigurationFromDevice(&in));
    EXPECT_EQ(blobPattern(30000), in.image());
    EXPECT_EQ(std::vector<long>({34, 68, 100}), eventArgs(rig.host.devEvents(), 11));
}

// A host whose progress callback hands work to another thread and waits for
// it (as a user interface does): that thread's call into the device must not
// wait for the device lock of the flash operation that raised the event (a
// device that deadlocks cannot be destroyed: the program ends with the failure).
TEST(BqxMpx3Store, FlashProgressIsRaisedWithNoDeviceLockHeld)
{
    BqxMpx3Rig rig(0x1F);
    ASSERT_EQ(0, rig.init());
    quickFlashes(rig);
    rig.dev->setEventFunc(&EventRecorder::callback, &rig.host.devEvents());
    HwKyz::BqxMpx3Dev* dev = rig.dev.get();
    std::mutex lock;
    std::map<u32, bool> answered; // first event 10 and 11: the other thread's call returned
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 10 && id != 11)
            return;
        {
            std::lock_guard<std::mutex> l(lock);
            if (answered.count(id))
                return;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread other([dev, done] {
            if (rv::IData* frame = dev->lastData())
                frame->destroy();
            *done = true;
        });
        if (!waitUntil([&] { return done->load(); }, 20000)) {
            // the other thread waits for the lock this thread holds: neither can go on
            ADD_FAILURE() << "event " << id << " was raised with the device lock held";
            std::_Exit(1);
        }
        other.join();
        std::lock_guard<std::mutex> l(lock);
        answered[id] = true;
    });
    TestSettingsBin out(blobPattern(30000));
    ASSERT_EQ(0, rig.dev->saveConfigurationToDevice(&out));
    TestSettingsBin in;
    ASSERT_EQ(0, rig.dev->loadConfigurationFromDevice(&in));
    rig.host.devEvents().setHook(nullptr);
    EXPECT_EQ(blobPattern(30000), in.image());
    EXPECT_EQ((std::map<u32, bool>{{10, true}, {11, true}}), answered);
}

TEST(BqxMpx3Store, TenMebibytesAndNoMore)
{
    const size_t max = 10u << 20;
    BqxMpx3Rig rig(0x1F);
    ASSERT_EQ(0, rig.init());
    quickFlashes(rig);
    TestSettingsBin big(blobPattern(max + 1));
    EXPECT_EQ(-1030, rig.dev->saveConfigurationToDevice(&big));
    EXPECT_STREQ("Cannot save configuration to flash - it is too big.", rig.dev->lastError());
    EXPECT_EQ(0u, rig.board.withRowFlash(0, [](SimTpx3SpiFlash& f) { return f.erases(); }));

    TestSettingsBin out(blobPattern(max));
    ASSERT_EQ(0, rig.dev->saveConfigurationToDevice(&out)) << rig.dev->lastError();
    TestSettingsBin in;
    ASSERT_EQ(0, rig.dev->loadConfigurationFromDevice(&in));
    EXPECT_TRUE(blobPattern(max) == in.image());
}

TEST(BqxMpx3Store, BadImagesAndFlashFailures)
{
    BqxMpx3Rig rig(0x1F);
    ASSERT_EQ(0, rig.init());
    TestSettingsBin in;
    // an erased flash holds no image
    EXPECT_FALSE(rig.dev->hasConfigurationInDevice());
    EXPECT_EQ(-1030, rig.dev->loadConfigurationFromDevice(&in));
    EXPECT_STREQ("Invalid data in flash.", rig.dev->lastError());
    // a header claiming more than this device ever stores is not followed
    rig.board.setRowFlash(0, 0, {'Q', 'S', 'T', 'G', 0x00, 0xA0, 0x00, 0x01});
    EXPECT_EQ(-1030, rig.dev->loadConfigurationFromDevice(&in));
    EXPECT_STREQ("Invalid data in flash.", rig.dev->lastError());
    // an empty blob loads as empty
    rig.board.setRowFlash(0, 0, {'Q', 'S', 'T', 'G', 0, 0, 0, 0});
    in.setImage(blobPattern(5));
    EXPECT_EQ(0, rig.dev->loadConfigurationFromDevice(&in));
    EXPECT_TRUE(in.image().empty());
    // a settings object that cannot take the blob
    in.setFailing(true);
    EXPECT_EQ(-1030, rig.dev->loadConfigurationFromDevice(&in));
    EXPECT_STREQ("Loading flash data failed", rig.dev->lastError());
    // nor give one
    TestSettingsBin failing(blobPattern(10));
    failing.setFailing(true);
    EXPECT_EQ(-1, rig.dev->saveConfigurationToDevice(&failing));
    // a flash that never ends an erase
    rig.board.setFlashStuckBusy(true);
    TestSettingsBin out(blobPattern(100));
    EXPECT_EQ(-1030, rig.dev->saveConfigurationToDevice(&out));
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Error erasing flash"));
    rig.board.setFlashStuckBusy(false);
}
