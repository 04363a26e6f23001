// The Timepix3 device base: device status and event 8, the parameter
// callback, stored pixel configuration, log naming and frames.
#include "DevBaseFakes.h"

#include "runtime/ParamMgr.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// As dev keeps working with host, host is declared first and destroyed last.
class Tpx3Base : public ::testing::Test
{
protected:
    Tpx3Base() : host("tpx3"), dev(&host, host.logsDir(), host.appDataPath("kyz.ini")) {}
    TestTarvo host;
    FakeTpx3 dev;
};

TEST_F(Tpx3Base, DeviceStatusRaisesEvent8BeforeReturning)
{
    dev.setDeviceStatus(5, "quiet"); // no callback: only the fields change
    EXPECT_EQ(dev.deviceStatus(), 5);
    EXPECT_STREQ(dev.deviceStatusText(), "quiet");

    EventRecorder& ev = host.devEvents();
    dev.setEventFunc(&EventRecorder::callback, &ev);
    dev.setDeviceStatus(2, "Overflow");
    EXPECT_EQ(dev.deviceStatus(), 2);
    EXPECT_STREQ(dev.deviceStatusText(), "Overflow");
    // Just one event: the earlier change to 5, made without a callback, is not delivered
    // afterwards.
    ASSERT_EQ(ev.count(), 1u);
    EXPECT_EQ(ev.events()[0].id, 8u);
    EXPECT_EQ(ev.events()[0].arg, 2);
    // The event arrives on the calling thread, which is why the count can be checked without
    // waiting.
    EXPECT_EQ(ev.events()[0].thread, std::this_thread::get_id());
    // A null text is stored as an empty string, so readers of the status text get a valid pointer.
    dev.setDeviceStatus(0, nullptr);
    EXPECT_STREQ(dev.deviceStatusText(), "");
}

TEST_F(Tpx3Base, ParameterCallbackRoutesReadsAndWrites)
{
    rv::ParamMgr list;
    // The device address travels as an integer in the parameter's user data, which is how the
    // static callback finds its object.
    rv::IParam* p = list.createU32("Threshold", "", 5, &ATpx3Dev::paramReadSetFunc, reinterpret_cast<long>(&dev), 2);
    ASSERT_NE(p, nullptr);
    // The flag selects the direction: true goes to the read handler, false to the write handler.
    EXPECT_EQ(ATpx3Dev::paramReadSetFunc(p, true, reinterpret_cast<long>(&dev)), 0);
    EXPECT_EQ(dev.reads, (std::vector<rv::IParam*>{p}));
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_EQ(ATpx3Dev::paramReadSetFunc(p, false, reinterpret_cast<long>(&dev)), 0);
    EXPECT_EQ(dev.writes, (std::vector<rv::IParam*>{p}));
    EXPECT_EQ(dev.reads.size(), 1u);

    // through the parameter: a host read, then a write
    EXPECT_EQ(p->getU32(), 5u);
    // The getter runs the callback as well, adding a second read to the one made directly above.
    EXPECT_EQ(dev.reads.size(), 2u);
    EXPECT_EQ(p->setU32(9), 0);
    EXPECT_EQ(dev.writes.size(), 2u);
    EXPECT_EQ(ATpx3Dev::paramReadSetFunc(p, true, 0), 0); // no device: nothing to call
}

TEST_F(Tpx3Base, PixelConfigurationIsOnlyStored)
{
    const std::vector<u8> cfg = {1, 2, 3};
    EXPECT_EQ(dev.setPixelCfg(cfg.data(), cfg.size()), 0); // no chip needed
    EXPECT_EQ(dev.pixelCfgCopy(), cfg);
    // A size of 0 empties the stored copy even though the pointer is valid.
    EXPECT_EQ(dev.setPixelCfg(cfg.data(), 0), 0);
    EXPECT_TRUE(dev.pixelCfgCopy().empty());

    // The marker values show that readPixelCfg reports success without writing to the caller's
    // buffer.
    u8 buf[3] = {7, 8, 9};
    EXPECT_EQ(dev.readPixelCfg(buf, 3), 0);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[2], 9);
}

// No chip is connected here, yet the setters still return 0 and the readings are 0.0.
TEST_F(Tpx3Base, NeutralTimepix3Operations)
{
    rv::_DevTpx3Info info;
    EXPECT_EQ(dev.devTpx3Info(&info), 0);
    EXPECT_EQ(info.value1, 65535u);
    EXPECT_EQ(info.value2, 0.000408);
    EXPECT_EQ(info.value3, 15);
    EXPECT_EQ(info.value4, 900000u);
    EXPECT_EQ(dev.setDac(0, 1, 2), 0);
    EXPECT_EQ(dev.senseDac(0, 1), 0);
    EXPECT_EQ(dev.setGeneralConfig(rv::_Tpx3GeneralConfig{}), 0);
    EXPECT_EQ(dev.setTestPulseCfg(1, 1e-3, 0, true, false, nullptr), 0);
    EXPECT_EQ(dev.temperature(), 0.0);
    EXPECT_EQ(dev.getShutterStartTime(), 0.0);
    EXPECT_EQ(dev.getShutterEndTime(), 0.0);
    u16 d[2] = {1, 2};
    EXPECT_EQ(dev.setDacs(d, 2, -1), 0);
}

TEST_F(Tpx3Base, InitialisationNamesTheLogAndResetsTheState)
{
    // Connecting first gives initDevice a state to reset; otherwise the two checks after it could
    // pass without any reset.
    dev.connect(1);
    dev.setSerial("S-9");
    ASSERT_EQ(dev.initDevice(), 0);
    EXPECT_FALSE(dev.isConnected());
    EXPECT_TRUE(dev.noChip());
    // With neither prefix nor interface name set by the test, the name falls back to "device".
    EXPECT_EQ(dev.logPath(), host.logPath("device_S-9.log"));
    dev.closeDevice();

    dev.setFileNamePrefix("kyzquad");
    ASSERT_EQ(dev.initDevice(), 0);
    EXPECT_EQ(dev.logPath(), host.logPath("kyzquad_S-9.log"));
    dev.closeDevice();
}

TEST_F(Tpx3Base, LastDataOfFourChips)
{
    dev.connect(4);
    rv::IData* data = dev.lastData();
    ASSERT_NE(data, nullptr);
    auto* frame = dynamic_cast<TestFrame*>(data);
    ASSERT_NE(frame, nullptr);
    // Four chips of 256 x 256 sit in one row: 4 * 256 = 1024 wide, 256 high.
    EXPECT_EQ(frame->width(), 1024u);
    EXPECT_EQ(frame->height(), 256u);
    EXPECT_EQ(frame->frameType(), 7);
    // The last of the 1024 * 256 = 262144 pixels holds its index plus one, so the frame is filled
    // to its end.
    EXPECT_EQ(frame->pixel(262143), 262144u);
    // frame and data are the same object, which the caller must release, and just once.
    data->destroy();
}

} // namespace
