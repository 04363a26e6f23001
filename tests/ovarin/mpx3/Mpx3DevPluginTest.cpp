// The ovarin plug-in, loaded with dlopen, creating the Medipix3 device for
// a simulated board: listed with its chip, listed without one, or left out
// when its interface is held elsewhere.
#include "TestTarvo.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "mpx3/Mpx3Dev.h"
#include "ovarin/mpx3/SimOvqMpx3Board.h"
#include "rv/IHwDevMpx3.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

// Each test gets a plug-in opened through its exported entry point and a set of simulated boards
// that starts empty. The device class is linked into the test as well, but the devices under test
// come from the loaded library and are reached through the rv interfaces. Boards have to be added
// and set up before lib->open, which the test calls itself.
class Mpx3Plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW makes an unresolved symbol fail here, with its text from dlerror, instead of at
        // some later call.
        handle = dlopen(OVARIN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
        ASSERT_NE(nullptr, entry);
        lib = entry();
        ASSERT_NE(nullptr, lib);
    }
    void TearDown() override
    {
        // gtest runs TearDown even after a fatal assertion in SetUp, so lib can still be null
        // here.
        if (lib)
            lib->close();
    }
    std::vector<rv::IHwDev*> devices()
    {
        rv::PtrList<rv::IHwDev*> list;
        lib->deviceList(&list);
        std::vector<rv::IHwDev*> out;
        for (size_t i = 0; i < list.size(); i++)
            out.push_back(list.get(i));
        return out;
    }
    void* handle = nullptr;
    rv::IHwLib* lib = nullptr;
    SimFtdiBoardSet boards;
    TestTarvo host{"ovqmpx3plugin"}; // outlives the library's close in TearDown
};

TEST_F(Mpx3Plugin, ListsTheBoardWithOrWithoutChip)
{
    const std::string withChip = "Brastel Ovarin KR6B 01 sn: 0042 A";
    const std::string noChip = "Brastel Ovarin KR6A 02 sn: 0043 A";
    SimOvqMpx3Board& a = boards.add<SimOvqMpx3Board>(withChip);
    a.setFuses({0x21, 0x34, 0x12, 0});
    SimOvqMpx3Board& b = boards.add<SimOvqMpx3Board>(noChip);
    b.setChipPresent(false);
    EXPECT_EQ((std::vector<std::string>{withChip, noChip}), HwOvarin::Mpx3Dev::listConnectedDevices());
    ASSERT_EQ(0, lib->open(&host));
    std::vector<rv::IHwDev*> devs = devices();
    ASSERT_EQ(2u, devs.size());
    for (rv::IHwDev* d : devs) {
        rv::IHwDevMpx3* m = dynamic_cast<rv::IHwDevMpx3*>(d);
        ASSERT_NE(nullptr, m);
        rv::StrList ids;
        m->chipIDList(&ids);
        // The name decides which expectations apply, so the test does not depend on the order of
        // the device list.
        if (std::string(d->deviceName()) == withChip) {
            ASSERT_EQ(1u, ids.size());
            // The digits 0564 are 0x234, the low twelve bits of 0x1234, which the fuse bytes 0x34
            // and 0x12 form with the low byte first.
            EXPECT_EQ("B01-W0564", std::string(ids.get(0)));
            EXPECT_EQ(0, m->setConfig(rv::_Mpx3Config{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}));
        } else {
            EXPECT_EQ(0u, ids.size());
            // The same configuration succeeds on the other board, so the 1 comes from the missing
            // chip.
            EXPECT_EQ(1, m->setConfig(rv::_Mpx3Config{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}));
        }
    }
}

} // namespace
