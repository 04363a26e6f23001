// The host's configuration kept in the board's configuration flash: through
// the plug-in as a host loads it (layout, progress, a later device reading
// it back), and on the device directly for the limits and failures.
// ctest-labels: threaded
#include "HostParams.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3Board.h"
#include "PluginLoader.h"
#include "TestSettings.h"
#include "TestTarvo.h"
#include "Tpx3DevRig.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t START = 0x300000;

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

Bytes header(uint32_t length)
{
    return {'Z', 'O', 'Z', 'U', static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

struct FlashCounts {
    unsigned erases, pages;
    std::vector<size_t> reads;
};

FlashCounts counts(SimTpx3Board& b)
{
    return b.withConfigFlash([](SimTpx3SpiFlash& f) { return FlashCounts{f.erases(), f.programs(), f.readSizes()}; });
}

void eraseFlash(SimTpx3Board& b)
{
    b.withConfigFlash([](SimTpx3SpiFlash& f) {
        f.erase();
        f.clearCounts();
        f.setBusyReads(0);
    });
}

// Event 10 values with the pages programmed when each was raised.
struct Progress {
    static void callback(u32 id, long arg, void* user)
    {
        auto* p = static_cast<Progress*>(user);
        if (id == 10)
            p->seen.push_back({arg, counts(*p->board).pages});
    }
    SimTpx3Board* board = nullptr;
    std::vector<std::pair<long, unsigned>> seen;
};

class ConfigFlashPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestTarvo::writeFile(host.appPath(SimTpx3Board::firmwareImage(0)), "bitstream");
        board = &boards.add<SimTpx3Board>(0);
        std::string error;
        lib = loadPlugin(KYZ_PLUGIN_PATH, &handle, &error);
        ASSERT_NE(nullptr, lib) << error;
    }
    void TearDown() override { unloadPlugin(handle, lib); }
    // Opens the library (again) and gives its device of the board.
    rv::IHwDevTpx3* device()
    {
        lib->close();
        EXPECT_EQ(0, lib->open(&host));
        for (rv::IHwDev* d : lib->devices())
            if (d && d->deviceType() == rv::DEVTYPE_TPX3) {
                auto* t = static_cast<rv::IHwDevTpx3*>(d);
                progress.board = board;
                t->setEventFunc(&Progress::callback, &progress);
                return t;
            }
        return nullptr;
    }

    TestTarvo host{"cfgflash"};
    SimBoardSet boards;
    SimTpx3Board* board = nullptr;
    Progress progress;
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
};

TEST_F(ConfigFlashPlugin, ErasedFlashHoldsNothing)
{
    rv::IHwDevTpx3* d = device();
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(d->isConfigurationInDeviceSupported());
    EXPECT_FALSE(d->hasConfigurationInDevice());
    TestSettingsBin settings(Bytes{1, 2, 3});
    EXPECT_EQ(-1030, d->loadConfigurationFromDevice(&settings));
    EXPECT_STREQ("Invalid data in flash.", d->lastError());
    EXPECT_EQ(Bytes({1, 2, 3}), settings.image());

    // A block with the magic of another format is not taken either.
    board->setConfigFlash(START, Bytes{'A', 'S', 'T', 'G', 0, 0, 0, 4, 1, 2, 3, 4});
    EXPECT_FALSE(d->hasConfigurationInDevice());
}

TEST_F(ConfigFlashPlugin, SavedBlockLayoutAndReadBack)
{
    struct Case {
        uint32_t length;
        unsigned erases, pages;
        size_t loadRead; // bytes of the second READ of a load
    } cases[] = {{1016, 1, 4, 1024}, {1024, 1, 8, 2048}, {65536, 2, 260, 66560}};
    for (const Case& c : cases) {
        eraseFlash(*board);
        rv::IHwDevTpx3* d = device();
        ASSERT_NE(nullptr, d);
        const Bytes image = pattern(c.length);
        TestSettingsBin saved(image);
        ASSERT_EQ(0, d->saveConfigurationToDevice(&saved)) << c.length << " " << d->lastError();
        FlashCounts n = counts(*board);
        EXPECT_EQ(c.erases, n.erases) << c.length;
        EXPECT_EQ(c.pages, n.pages) << c.length;
        const Bytes flash = board->configFlash();
        EXPECT_EQ(header(c.length), Bytes(flash.begin() + START, flash.begin() + START + 8)) << c.length;
        EXPECT_EQ(image, Bytes(flash.begin() + START + 8, flash.begin() + START + 8 + c.length)) << c.length;

        // A new device on the board finds the block and loads the same bytes.
        d = device();
        ASSERT_NE(nullptr, d);
        board->withConfigFlash([](SimTpx3SpiFlash& f) { f.clearCounts(); });
        EXPECT_TRUE(d->hasConfigurationInDevice()) << c.length;
        TestSettingsBin loaded;
        ASSERT_EQ(0, d->loadConfigurationFromDevice(&loaded)) << c.length << " " << d->lastError();
        EXPECT_EQ(image, loaded.image()) << c.length;
        size_t loadBytes = 0;
        const std::vector<size_t> reads = counts(*board).reads;
        for (size_t i = 2; i < reads.size(); i++) // has and the load's header read come first
            loadBytes += reads[i] - 4;
        EXPECT_EQ(c.loadRead, loadBytes) << c.length;
    }
}

TEST_F(ConfigFlashPlugin, SaveProgress)
{
    eraseFlash(*board);
    rv::IHwDevTpx3* d = device();
    ASSERT_NE(nullptr, d);
    TestSettingsBin one(pattern(1016));
    ASSERT_EQ(0, d->saveConfigurationToDevice(&one));
    std::vector<long> values;
    for (auto& p : progress.seen)
        values.push_back(p.first);
    EXPECT_EQ((std::vector<long>{50, 62, 75, 87, 100}), values);

    // Two sectors and 260 pages: below 50 while erasing, 50 to below 100
    // while writing, rising, then 100.
    eraseFlash(*board);
    progress.seen.clear();
    TestSettingsBin big(pattern(65536));
    ASSERT_EQ(0, d->saveConfigurationToDevice(&big));
    ASSERT_GE(progress.seen.size(), 3u);
    EXPECT_EQ(std::make_pair(25L, 0u), progress.seen.front());
    EXPECT_EQ(100, progress.seen.back().first);
    for (size_t i = 1; i < progress.seen.size(); i++) {
        EXPECT_GT(progress.seen[i].first, progress.seen[i - 1].first);
        if (progress.seen[i].first < 100) {
            EXPECT_EQ(progress.seen[i].first >= 50, progress.seen[i].second > 0) << progress.seen[i].first;
        }
    }
}

// ---- Limits and failures on the device ------------------------------------------------

class ConfigFlashDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, rig.init());
        eraseFlash(rig.board);
        rig.dev->commandManager()->setFlashBusyTimeout(0.2);
    }
    // The device lock is free (another thread takes it) and the chip answers.
    void expectUsable()
    {
        auto setDac = std::async(std::launch::async, [this] { return rig.dev->setDac(0, 7, 123); });
        ASSERT_EQ(std::future_status::ready, setDac.wait_for(std::chrono::seconds(20)));
        EXPECT_EQ(0, setDac.get());
        EXPECT_EQ(123, rig.board.chipPeriphery().dac[8]); // index 7 is DAC code 8
    }
    unsigned long boardCalls()
    {
        unsigned long n = 0;
        for (auto c : {SimFpBoard::Call::WriteRegister, SimFpBoard::Call::ReadRegister, SimFpBoard::Call::PipeIn,
                       SimFpBoard::Call::PipeOut})
            n += rig.board.callCount(c);
        return n;
    }

    Tpx3DevRig rig{0};
};

TEST_F(ConfigFlashDevice, StoredLengthLimits)
{
    HwKyz::Tpx3Dev& d = *rig.dev;
    // 10 MiB is the largest block; one byte more is refused before any access.
    TestSettingsBin tooBig(Bytes(0xA00001, 1));
    const unsigned long before = boardCalls();
    EXPECT_EQ(-1030, d.saveConfigurationToDevice(&tooBig));
    EXPECT_STREQ("Cannot save configuration to flash - it is too big.", d.lastError());
    EXPECT_EQ(before, boardCalls());

    // The largest image is 40,960 page programs: without the debug log's
    // lines (a file append each) it is written in a fraction of the time.
    ASSERT_EQ(0, hostWrite(rig.param("DebugLog"), "0"));
    const Bytes image = pattern(0xA00000);
    TestSettingsBin largest(image);
    ASSERT_EQ(0, d.saveConfigurationToDevice(&largest)) << d.lastError();
    EXPECT_EQ(161u, counts(rig.board).erases);
    TestSettingsBin loaded;
    ASSERT_EQ(0, d.loadConfigurationFromDevice(&loaded)) << d.lastError();
    EXPECT_TRUE(image == loaded.image());

    // A stored length this writer never produces is refused after the header read.
    for (uint32_t length : {0xA00001u, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
        rig.board.setConfigFlash(START, header(length));
        rig.board.withConfigFlash([](SimTpx3SpiFlash& f) { f.clearCounts(); });
        TestSettingsBin s(Bytes{9});
        EXPECT_EQ(-1030, d.loadConfigurationFromDevice(&s)) << length;
        EXPECT_STREQ("Invalid data in flash.", d.lastError());
        EXPECT_EQ(std::vector<size_t>{1028}, counts(rig.board).reads) << length;
        EXPECT_EQ(Bytes{9}, s.image());
    }
    expectUsable();
}

TEST_F(ConfigFlashDevice, FailuresAreReportedAndReleaseTheDevice)
{
    HwKyz::Tpx3Dev& d = *rig.dev;
    TestSettingsBin settings(pattern(3000));

    // The settings object refuses to serialise: its code, nothing erased.
    settings.setFailing(true);
    EXPECT_EQ(-1, d.saveConfigurationToDevice(&settings));
    EXPECT_EQ(0u, counts(rig.board).erases);
    settings.setFailing(false);

    // A flash that stays busy fails the erase.
    rig.board.withConfigFlash([](SimTpx3SpiFlash& f) { f.setStaysBusy(true); });
    EXPECT_EQ(-1030, d.saveConfigurationToDevice(&settings));
    EXPECT_STREQ("Error erasing flash (rc=-1030)", d.lastError());
    rig.board.withConfigFlash([](SimTpx3SpiFlash& f) { f.setStaysBusy(false); });

    // A host that refuses the stored data.
    ASSERT_EQ(0, d.saveConfigurationToDevice(&settings)) << d.lastError();
    settings.setFailing(true);
    EXPECT_EQ(-1030, d.loadConfigurationFromDevice(&settings));
    EXPECT_STREQ("Loading flash data failed", d.lastError());
    settings.setFailing(false);
    expectUsable();

    // A failed pipe transfer (which closes the board's transport): a page
    // that does not arrive fails the save, a read that does not come back
    // the load.
    rig.board.failCall(SimFpBoard::Call::PipeIn, -1, 1);
    EXPECT_EQ(-1030, d.saveConfigurationToDevice(&settings));
    EXPECT_STREQ("Error writting flash (rc=-1030)", d.lastError());
    ASSERT_EQ(0, d.initDevice());
    ASSERT_EQ(0, d.saveConfigurationToDevice(&settings)) << d.lastError();
    rig.board.failCall(SimFpBoard::Call::PipeOut, -1, 1);
    EXPECT_EQ(-1030, d.loadConfigurationFromDevice(&settings));
    EXPECT_EQ(0, std::string(d.lastError()).rfind("Loading flash data failed (rc=", 0)) << d.lastError();
    EXPECT_FALSE(d.hasConfigurationInDevice());
    ASSERT_EQ(0, d.initDevice());
    EXPECT_TRUE(d.hasConfigurationInDevice());
    expectUsable();

    // A closed board: nothing stored, -1030, no traffic.
    ASSERT_EQ(0, d.closeDevice());
    const unsigned long before = boardCalls();
    EXPECT_FALSE(d.hasConfigurationInDevice());
    EXPECT_EQ(-1030, d.loadConfigurationFromDevice(&settings));
    EXPECT_EQ(-1030, d.saveConfigurationToDevice(&settings));
    EXPECT_EQ(before, boardCalls());
}

} // namespace
