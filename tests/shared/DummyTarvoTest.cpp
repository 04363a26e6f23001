/*
 * Pins down what DummyTarvo gives device code that runs without a real host: fixed strings and
 * numbers, null for host objects, 0 for registrations, and lists left as they were passed in.
 * Parameter lists are the exception, as createParamMgr() makes real ones that the caller has to
 * release.
 */
#include "devices/DummyTarvo.h"
#include "runtime/ParamMgr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DummyTarvo, AnswersWithFixedValues)
{
    DummyTarvo host;
    // Calls go through the interface, as device code makes them.
    ITarvo* t = &host;
    EXPECT_EQ(t->tarvoAPIVersion(), 1830u);
    EXPECT_STREQ(t->tarvoVersion(), "");
    EXPECT_EQ(t->tarvoType(), 0u);
    EXPECT_EQ(t->deviceCount(), 0u);
    EXPECT_EQ(t->device(0), nullptr);
    EXPECT_EQ(t->plugin("x"), nullptr);
    EXPECT_STREQ(t->configsDir(), "./configs");
    EXPECT_STREQ(t->logsDir(), "./logs");
    EXPECT_STREQ(t->appDir(), "./");
    EXPECT_STREQ(t->appDataDir(), "./");
    EXPECT_STREQ(t->factoryDataDir(), "./factory");
    EXPECT_EQ(t->exitTarvo(3), 0);
    EXPECT_FALSE(t->isEduDeviceConnected());
    EXPECT_EQ(t->getFileTypeFromFileName("a.qmf"), nullptr);
    // These two return nothing to compare; the test shows that they can be called and come back.
    t->logMsg("kyz", 0, "nothing %d", 1);
    t->refreshDevices();
}

TEST(DummyTarvo, OffersNoHostObjects)
{
    DummyTarvo host;
    EXPECT_EQ(host.createSettings("s"), nullptr);
    EXPECT_EQ(host.createPluginSettings("p"), nullptr);
    EXPECT_EQ(host.tarvoSettings(), nullptr);
    EXPECT_EQ(host.tarvoMenu(), nullptr);
    EXPECT_EQ(host.dataMgr(), nullptr);
    EXPECT_EQ(host.filterMgr(), nullptr);
    EXPECT_EQ(host.gui(), nullptr);
}

// Empty callbacks that supply a valid address of the right signature.
void onEvent(u32, long, void*) {}
void onLog(u32, const char*, void*) {}

TEST(DummyTarvo, RegistersNothingAndLeavesListsUnchanged)
{
    DummyTarvo host;
    EXPECT_EQ(host.addMenuItem("m", nullptr, nullptr), 0);
    EXPECT_EQ(host.removeMenuItem("m"), 0);
    EXPECT_EQ(host.registerEvent(1, &onEvent, nullptr), 0);
    EXPECT_EQ(host.unregisterEvent(1, &onEvent, nullptr), 0);
    EXPECT_EQ(host.registerLogEvent(&onLog, nullptr), 0);
    EXPECT_EQ(host.unregisterLogEvent(&onLog, nullptr), 0);
    EXPECT_EQ(host.registerExtSettings("x", nullptr), 0);
    EXPECT_EQ(host.unregisterExtSettings("x"), 0);

    rv::PtrList<rv::IDev*> devs;
    // Not a real object: the address is just compared, and following it would crash the test.
    rv::IDev* marker = reinterpret_cast<rv::IDev*>(0x8);
    devs.add(marker);
    host.deviceList(&devs);
    host.deviceListByType(1, &devs);
    host.deviceListMpx2(&devs);
    host.deviceListMpx3(&devs);
    host.deviceListTpx3(&devs);
    host.deviceListTpx2(&devs);
    EXPECT_EQ(devs.vect(), std::vector<rv::IDev*>{marker});
    rv::PtrList<rv::IPlugin*> plugins;
    host.pluginList(&plugins);
    EXPECT_EQ(plugins.size(), 0u);
    rv::StrList args;
    // Put in beforehand, so that both clearing the list and adding to it would show.
    args.add("keep");
    host.getCommandLineArgumentsList(&args);
    EXPECT_EQ(args.vect(), std::vector<std::string>{"keep"});
}

TEST(DummyTarvo, MakesIndependentParameterLists)
{
    DummyTarvo host;
    rv::IParamMgr* a = host.createParamMgr();
    rv::IParamMgr* b = host.createParamMgr();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, b);
    // The interface pointer has to lead to the full rv::ParamMgr, not to a dummy.
    EXPECT_NE(dynamic_cast<rv::ParamMgr*>(a), nullptr);
    EXPECT_EQ(a->count(), 0u);
    a->createI32("Gain", "", 3);
    EXPECT_EQ(a->count(), 1u);
    EXPECT_EQ(b->count(), 0u);
    // Each list is released through its own destroy(), not with delete.
    a->destroy();
    b->destroy();
}

} // namespace
