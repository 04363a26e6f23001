// The kyz plug-in as a host loads it: it registers the qmf file type when
// it opens and makes one multi-camera device of all "Quorlen KV5" boards.
#include "kyz/SimBoardRegistry.h"
#include "kyz/multicam/SimKv5Board.h"
#include "TestTarvo.h"
#include "rv/IFileType.h"
#include "rv/IHwDevMpx2.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Loads the plug-in with dlopen for each test and gets the library object from its exported entry
// function. A test adds its simulated boards first and then calls open, since the device list it
// checks comes from the boards present by then.
class MultiCamPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves the plug-in's undefined functions here, so a missing one fails this
        // assertion with the dlerror text and not later in the middle of a test.
        handle = dlopen(KYZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
        ASSERT_NE(nullptr, entry);
        lib = entry();
        TestTarvo::writeFile(host.appPath(SimTpxBoard::IMAGE), "bitstream");
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, so either pointer may still be
        // null. The library must close before dlclose, which can unmap its code; host and boards
        // are members and outlive both steps.
        if (lib)
            lib->close();
        if (handle)
            dlclose(handle);
    }
    std::string text(rv::IHwDev* dev, const char* name)
    {
        rv::String s;
        dev->parameters()->get(name)->getIString(&s);
        return s.str();
    }

    TestTarvo host{"multicamplugin"};
    SimBoardSet boards;
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
};

TEST_F(MultiCamPlugin, OpenRegistersTheQmfFileType)
{
    ASSERT_EQ(0, lib->open(&host));
    rv::IFileType* type = host.data().fileType("qmf");
    ASSERT_NE(nullptr, type);
    EXPECT_STREQ("qmf", type->extension());
    EXPECT_STREQ("Quorlen Multi Frame", type->name());
    EXPECT_NE(0u, type->id());
    EXPECT_TRUE(type->isDataFormatSupported(0x58EACB00));
    EXPECT_TRUE(type->isDataFormatSupported(1));
    EXPECT_FALSE(type->isDataFormatSupported(3));
    // The test never creates none.qmf, so this expects a count of zero for a file that is absent.
    EXPECT_EQ(0u, type->frameCountInFile((host.rootDir() + "/none.qmf").c_str()));
}

TEST_F(MultiCamPlugin, AllKv5BoardsMakeOneDevice)
{
    boards.add<SimKv5Board>("KV5A", 1);
    // listed, but its firmware cannot be loaded
    boards.add<SimKv5Board>("KV5B", 2).failCall(SimFpBoard::Call::ConfigureFPGA, ok_Failed, 100);
    boards.add<SimKv5Board>("KV5C", 3);
    ASSERT_EQ(0, lib->open(&host));
    std::vector<rv::IHwDev*> devices = lib->devices();
    ASSERT_EQ(1u, devices.size());
    auto* dev = dynamic_cast<rv::IHwDevMpx2*>(devices.front());
    ASSERT_NE(nullptr, dev);
    rv::_DevMpxInfo info{};
    dev->devMpxInfo(&info);
    // Three boards are listed and KV5B fails to configure, which leaves one chip each from KV5A
    // and KV5C.
    EXPECT_EQ(2u, info.chipCount);
    EXPECT_EQ("KV5A KV5B KV5C", text(dev, "USB3Serial"));
    // Unlike USB3Serial, this leaves out the failed board 2; a space precedes each serial, hence
    // the leading one.
    EXPECT_EQ(" 0001 0003", text(dev, "DeviceSerial"));
    EXPECT_EQ(2u, dev->chipIDs().size());
}

TEST_F(MultiCamPlugin, WithoutOpeningBoardsTheDeviceIsListedWithoutChip)
{
    boards.add<SimKv5Board>("KV5A", 1).failCall(SimFpBoard::Call::ConfigureFPGA, ok_Failed, 100);
    boards.add<SimKv5Board>("KV5B", 2).failCall(SimFpBoard::Call::ConfigureFPGA, ok_Failed, 100);
    ASSERT_EQ(0, lib->open(&host));
    std::vector<rv::IHwDev*> devices = lib->devices();
    // Even with both boards failing the list holds one device, which then reports zero chips.
    ASSERT_EQ(1u, devices.size());
    rv::_DevMpxInfo info{};
    dynamic_cast<rv::IHwDevMpx*>(devices.front())->devMpxInfo(&info);
    EXPECT_EQ(0u, info.chipCount);
    EXPECT_NE(std::string::npos, TestTarvo::readFile(host.logPath("kyzmtpx.log")).find("No devices found."));
}

} // namespace
