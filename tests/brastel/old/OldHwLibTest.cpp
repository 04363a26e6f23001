// The brastel library in its older mode: the plug-in as the host loads it
// (dlopen) makes one ladder of the older interfaces named by "Device%d";
// the library object in this program leaves out a silent interface and
// makes no device when no chain has chips.
#include "HwLib.h"
#include "OldRig.h"

#include "rv/IHwDevMpx2.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Opens the library on simulated boards and judges the result by the devices it lists, their chip
// IDs and the library's log. These settings select interfaces by serial number, and each test
// appends the module section of its chains. The rig outlives every open library, because the
// library works on the rig's host until close().
const std::string SETTINGS = "[Settings]\nOldDevices=1\nDeviceCount=2\nDevice0=0012\nDevice1=0034\n";

TEST(OldBrastelPlugin, OldInterfacesMakeOneLadder)
{
    // RTLD_NOW resolves the plug-in's functions at load, so a missing one fails here with
    // dlerror(); RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    void* handle = dlopen(BRASTEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    ASSERT_NE(nullptr, entry);
    rv::IHwLib* lib = entry();
    {
        OldRig rig("oldplugin");
        SimOldChainBoard& a = rig.add("Brastel Ovarin 1: 0012 A", 2, 1);
        SimOldChainBoard& b = rig.add("MPX2 LINK 1: 0034", 1, 2);
        rig.add("MPX2 LINK 1: 0099", 1, 1); // named by no "Device%d"
        rig.settings(SETTINGS + OldRig::section("0012", 2) + OldRig::section("0034", 1));
        ASSERT_EQ(0, lib->open(&rig.host));
        ASSERT_EQ(1u, lib->devices().size());
        auto* dev = static_cast<rv::IHwDevMpx2*>(lib->devices()[0]);
        EXPECT_STREQ("Brastel", dev->deviceName());
        // Two modules of one chip from 0012, then one module of two chips from 0034. Each board
        // numbers its own chips from the start, so A11-W0200 comes up twice.
        EXPECT_EQ((std::vector<std::string>{"A11-W0200", "A10-W0210", "A11-W0200", "B11-W0201"}), dev->chipIDs());
        // The first module switch shows which command each interface got: 0x43 for the Ovarin
        // board, 0x68 for the MPX2 LINK one.
        EXPECT_EQ(0x43, a.switches().front().first);
        EXPECT_EQ(0x68, b.switches().front().first);
        const std::string log = rig.libLogText();
        EXPECT_NE(std::string::npos, log.find("Device #0 \"Brastel Ovarin 1: 0012 A\" is old Brastel device"));
        EXPECT_NE(std::string::npos, log.find("Device #1 \"MPX2 LINK 1: 0034\" is old Brastel device"));
        EXPECT_EQ(std::string::npos, log.find("0099\" is old"));
        EXPECT_NE(std::string::npos, log.find("Initialized Brastel device MPX2 LINK 1: 0034"));
        EXPECT_EQ(0, lib->close());
        EXPECT_TRUE(lib->devices().empty());
    }
    // Comes after the rig's block and lib->close(), since lib points into the plug-in and cannot
    // be used once it is unloaded.
    dlclose(handle);
}

TEST(OldBrastelLib, SilentInterfaceLeftOutAndNoChipsNoDevice)
{
    {
        OldRig rig("oldlib");
        rig.add("Brastel Ovarin 1: 0012 A", 1, 2).setSilent(true);
        rig.add("MPX2 LINK 1: 0034", 1, 2);
        rig.settings(SETTINGS + OldRig::section("0012", 1) + OldRig::section("0034", 1));
        HwBrastel::HwLib lib;
        // One failed chain does not fail open(): the ladder is made from 0034 alone, hence the two
        // chips below.
        ASSERT_EQ(0, lib.open(&rig.host));
        ASSERT_EQ(1u, lib.devices().size());
        EXPECT_EQ(2u, static_cast<rv::IHwDevMpx*>(lib.devices()[0])->chipIDs().size());
        EXPECT_NE(std::string::npos,
                  rig.libLogText().find("Initialization of Brastel device Brastel Ovarin 1: 0012 A failed: "
                                        "Device not responding"));
        lib.close();
    }
    {
        OldRig rig("oldlibnochip");
        rig.add("MPX2 LINK 1: 0034", 1, 2).setReportedChips(0);
        rig.settings(SETTINGS + OldRig::section("0034", 1));
        HwBrastel::HwLib lib;
        // Finding no usable chain still counts as success; just the device list stays empty.
        ASSERT_EQ(0, lib.open(&rig.host));
        EXPECT_TRUE(lib.devices().empty());
        lib.close();
    }
}

} // namespace
