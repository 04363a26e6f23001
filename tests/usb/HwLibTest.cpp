// The usb library as a host loads it (dlopen), bound to the libftdi1
// stand-in: its exports, and the device list it builds from the simulated
// Medipix2 USB interfaces at open.
#include "usb/mpx2/SimUsbBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "PluginLoader.h"
#include "PluginSymbols.h"
#include "TestTarvo.h"
#include "rv/IHwDev.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

class UsbPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, ftdiSimRegistry()); // linked, so that the plug-in binds to it
        std::string error;
        lib = loadPlugin(USB_PLUGIN_PATH, &handle, &error);
        ASSERT_NE(nullptr, lib) << error;
    }
    void TearDown() override { unloadPlugin(handle, lib); }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (rv::IHwDev* d : lib->devices())
            out.push_back(d->deviceName());
        return out;
    }

    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
    SimFtdiBoardSet boards;
};

TEST_F(UsbPlugin, ExportsOnlyItsEntryAndBindsToTheStandIn)
{
    std::vector<std::string> defined = dynamicSymbols(USB_PLUGIN_PATH, true);
    if (defined.empty())
        GTEST_SKIP() << "nm is not available";
    EXPECT_EQ(std::vector<std::string>{"rvGetHwLib"}, defined);

    // the scope the plug-in's imports are bound in: the stand-in comes first
    std::vector<std::string> wrong;
    EXPECT_GE(importsBoundTo(USB_PLUGIN_PATH, "ftdi_", FTDIFAKE_PATH, &wrong), 5u);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong) << " not taken from the stand-in";
}

TEST_F(UsbPlugin, ListsEveryMedipix2InterfaceOnceAtOpen)
{
    TestTarvo host("usblib");
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_TRUE(lib->devices().empty());
    EXPECT_EQ(nullptr, lib->parameters());
    ASSERT_EQ(0, lib->close());

    boards.add<SimUsbBoard>("Medipix2 USB: 5");
    boards.add<SimFtdiBoard>("Other FTDI");
    boards.add<SimUsbBoard>("Medipix2 USB: 3");
    boards.add<SimUsbBoard>("Medipix2 USB: 9 B"); // second channel of a dual chip
    ASSERT_EQ(0, lib->open(&host));
    EXPECT_EQ((std::vector<std::string>{"Medipix2 USB: 5", "Medipix2 USB: 3"}), names());
    EXPECT_FALSE(TestTarvo::fileExists(host.logPath("usb.log"))); // no library log

    // nothing new is seen before the library is opened again
    boards.add<SimUsbBoard>("Medipix2 USB: 8");
    EXPECT_EQ(0, lib->refreshDevices());
    EXPECT_EQ(2u, lib->devices().size());
    ASSERT_EQ(0, lib->close());
    EXPECT_TRUE(lib->devices().empty());
}

TEST_F(UsbPlugin, InterfacesThatFailLeaveNoDevice)
{
    SimUsbBoard& noChip = boards.add<SimUsbBoard>("Medipix2 USB: 1");
    noChip.setChipCount(0);
    const std::string busy = "Medipix2 USB: 2";
    boards.add<SimUsbBoard>(busy);
    boards.add<SimUsbBoard>("Medipix2 USB: 3");
    TestTarvo host("usbfail");
    {
        // held through a context of the stand-in, as another process would
        auto ftdiNew = reinterpret_cast<void* (*)()>(dlsym(RTLD_DEFAULT, "ftdi_new"));
        auto ftdiOpen = reinterpret_cast<int (*)(void*, int, int, const char*, const char*)>(
            dlsym(RTLD_DEFAULT, "ftdi_usb_open_desc"));
        auto ftdiFree = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "ftdi_free"));
        ASSERT_TRUE(ftdiNew && ftdiOpen && ftdiFree);
        void* holder = ftdiNew();
        ASSERT_EQ(0, ftdiOpen(holder, 0x0403, 0x6010, busy.c_str(), nullptr));
        ASSERT_EQ(0, lib->open(&host));
        ftdiFree(holder);
    }
    EXPECT_EQ((std::vector<std::string>{"Medipix2 USB: 3"}), names());
    EXPECT_EQ(0, lib->refreshDevices());
    EXPECT_EQ(1u, lib->devices().size());
    EXPECT_FALSE(boards.isOpen(noChip));

    std::vector<std::string> log1 = TestTarvo::readLogTexts(host.logPath("usb_1.log"));
    ASSERT_FALSE(log1.empty());
    EXPECT_EQ("Invalid chip count received (0)", log1.back());
    std::vector<std::string> log2 = TestTarvo::readLogTexts(host.logPath("usb_2.log"));
    ASSERT_FALSE(log2.empty());
    EXPECT_EQ(0u, log2[0].find("Cannot open device " + busy + ", error=-1 (unable to claim usb device")) << log2[0];
    EXPECT_EQ(0, lib->close()); // while the host lives
}

} // namespace
