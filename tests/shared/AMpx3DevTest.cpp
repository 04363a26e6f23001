// The Medipix3 device base: pixel configuration words, the configuration
// record and its counter, and the recovery replay.
#include "DevBaseFakes.h"

#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class Mpx3Base : public ::testing::Test
{
protected:
    Mpx3Base() : host("mpx3"), dev(&host, host.logsDir()) {}

    // Packs 16-bit pixel settings into the byte array that setPixelCfg() takes, two bytes per
    // pixel in the machine's own byte order.
    static std::vector<u8> words(const std::vector<u16>& w)
    {
        std::vector<u8> bytes(w.size() * 2);
        std::memcpy(bytes.data(), w.data(), bytes.size());
        return bytes;
    }
    TestTarvo host;
    FakeMpx3 dev;
};

TEST_F(Mpx3Base, PixelConfigurationWords)
{
    dev.connect(1);
    std::vector<u8> cfg = words({0x0000, 0x0003, 0x00F8, 0x1F00, 0x1FFF, 0xFFFF, 0x0004});
    EXPECT_EQ(dev.setPixelCfg(cfg.data(), cfg.size()), 0);
    // Bits 0 and 1 are inverted: both clear give 0x801, both set give 0. Bits 3 to 7 land in 0x03E
    // and bits 8 to 12 in 0x7C0, so 0x00F8 gives 0x801 + 0x03E = 0x83F. Bit 2 and the top three
    // bits have no effect, which is why 0x0004 matches 0x0000 and 0xFFFF matches 0x1FFF.
    EXPECT_EQ(dev.written, (std::vector<u32>{0x801, 0x000, 0x83F, 0xFC1, 0x7FE, 0x7FE, 0x801}));
    EXPECT_EQ(dev.writeCounter, 1);
    EXPECT_FALSE(dev.writeConvert);
    EXPECT_EQ(dev.pixelCfgCopy(), cfg);

    struct Case {
        size_t bytes, pixels;
    };
    // A trailing odd byte makes no pixel but stays in the copy: 7 bytes write 3 pixels and store 7
    // bytes.
    for (const Case& c : {Case{6, 3}, Case{7, 3}, Case{1, 0}, Case{0, 0}}) {
        std::vector<u8> b(c.bytes, 0);
        EXPECT_EQ(dev.setPixelCfg(b.data(), b.size()), 0);
        EXPECT_EQ(dev.written.size(), c.pixels) << c.bytes;
        EXPECT_EQ(dev.pixelCfgCopy().size(), c.bytes);
    }
}

TEST_F(Mpx3Base, PixelConfigurationWithoutChipIsStoredAndRefused)
{
    LogRecorder& rec = host.devLog();
    dev.setLogMsgFunc(&LogRecorder::callback, &rec);
    std::vector<u8> cfg = words({1, 2});
    EXPECT_EQ(dev.setPixelCfg(cfg.data(), cfg.size()), -1);
    // The refused configuration is still stored, although no word reaches the matrix.
    EXPECT_EQ(dev.pixelCfgCopy(), cfg);
    EXPECT_TRUE(dev.written.empty());
    EXPECT_STREQ(dev.lastError(), "Device not connected or no chip");
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.entries()[0].type, 1u);
}

TEST_F(Mpx3Base, ConfigurationCounterSelectsWhatIsRead)
{
    dev.connect(1);
    EXPECT_EQ(dev.configCounter(), 0);
    rv::IData* f = dev.lastData();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dev.readCounter, 0);
    EXPECT_TRUE(dev.readConvert);
    f->destroy();

    // Zero-initialised, so counter is the one field that differs from zero.
    rv::_Mpx3Config cfg{};
    cfg.counter = 1;
    EXPECT_EQ(dev.setConfig(cfg), 0);
    f = dev.lastData();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dev.readCounter, 1);
    f->destroy();

    // the counter-less interface operations use the same counter
    u32 buf[4];
    // Going through the interface selects the overloads without a counter argument, which take the
    // counter from the stored configuration.
    rv::IHwDevMpx3& iface = dev;
    EXPECT_EQ(iface.readMatrix(buf, 4, false), 0);
    EXPECT_EQ(dev.readCounter, 1);
    EXPECT_FALSE(dev.readConvert);
    std::vector<u32> matrix(65536, 0); // a write hands the whole matrix
    EXPECT_EQ(iface.writeMatrix(matrix.data(), matrix.size(), true), 0);
    EXPECT_EQ(dev.writeCounter, 1);
}

TEST_F(Mpx3Base, NeutralMedipix3Operations)
{
    rv::_DevMpx3Info info;
    EXPECT_EQ(dev.devMpx3Info(&info), 0);
    EXPECT_EQ(info.value1, 1000u);
    EXPECT_EQ(info.value2, 10000.0);
    EXPECT_EQ(info.value3, 10000.0);
    EXPECT_EQ(info.value4, 0.000236);
    EXPECT_FALSE(dev.isFWReverted());
    EXPECT_EQ(dev.confirmFWReversion(true), 0);
    EXPECT_EQ(dev.senseDac(0, 1), 0);
    EXPECT_EQ(dev.setExtDac(0, 1, 0.5), 0);
    EXPECT_EQ(dev.sendTestPulses(1, 1e-3, nullptr), 0);
    u16 d[3] = {1, 2, 3};
    // The cast makes the compiler look up setDacs in AMpx3Dev instead of in the fake.
    EXPECT_EQ(static_cast<AMpx3Dev&>(dev).setDacs(d, 3, -1), 0);
}

TEST_F(Mpx3Base, AfterCloseErrorsReachOnlyTheLastError)
{
    LogRecorder& rec = host.devLog();
    dev.setLogMsgFunc(&LogRecorder::callback, &rec);
    ASSERT_EQ(dev.initDevice(), 0);
    dev.closeDevice();
    // The error code passed in comes back as the result, and the formatted text is kept for
    // lastError(). After closeDevice() the callback no longer receives it.
    EXPECT_EQ(dev.logError(-1, "after close %d", 1), -1);
    EXPECT_STREQ(dev.lastError(), "after close 1");
    EXPECT_EQ(rec.count(), 0u);
}

TEST_F(Mpx3Base, RecoveryReplaysInOrder)
{
    dev.connect(1);
    std::vector<u8> cfg = words({0x0003});
    dev.setPixelCfg(cfg.data(), cfg.size());
    dev.setBias(20.0);
    dev.calls.clear();
    EXPECT_TRUE(dev.reinitDeviceAfterError());
    // The order matches the Medipix2 base, but there is no clock step.
    EXPECT_EQ(dev.calls,
              (std::vector<std::string>{"resetDevice", "setPixelCfg", "writeMatrix", "setDacs", "setBias", "eraseMatrix"}));
    // No DACs were set in this test, yet the recovery still makes one call, for all chips.
    ASSERT_EQ(dev.dacCalls.size(), 1u);
    EXPECT_EQ(dev.dacCalls[0].first, -1);
    EXPECT_EQ(dev.biasField(), 20.0);

    // The last number is how many calls are recorded. A full recovery makes 6, so a repeated reset
    // gives 7. A failing setPixelCfg gives 3, because the reset and the inner writeMatrix count as
    // well.
    expectRecoveryCases(dev, {
                                 {"resetDevice", {-1}, true, 7},
                                 {"resetDevice", {-1, -1}, false, 2},
                                 {"setPixelCfg", {-3}, false, 3},
                                 {"setDacs", {-3}, false, 4},
                                 {"setBias", {-3}, false, 5},
                                 {"eraseMatrix", {-3}, false, 6},
                             });
}

} // namespace
