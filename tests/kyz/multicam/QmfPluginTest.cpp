// The kyz plug-in hands its qmf file type to the host when it is opened.
#include "TestTarvo.h"
#include "rv/IFileType.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

TEST(QmfPlugin, OpenRegistersTheQmfFileType)
{
    void* handle = dlopen(KYZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    ASSERT_NE(nullptr, entry);
    rv::IHwLib* lib = entry();
    {
        TestTarvo host("qmfplugin");
        ASSERT_EQ(0, lib->open(&host));
        rv::IFileType* type = host.data().fileType("qmf");
        ASSERT_NE(nullptr, type);
        EXPECT_STREQ("qmf", type->extension());
        EXPECT_STREQ("Quorlen Multi Frame", type->name());
        EXPECT_NE(0u, type->id());
        EXPECT_TRUE(type->isDataFormatSupported(0x58EACB00));
        EXPECT_TRUE(type->isDataFormatSupported(1));
        EXPECT_FALSE(type->isDataFormatSupported(3));
        // a host that saves into a missing directory gets an error, not a crash
        EXPECT_EQ(0u, type->frameCountInFile((host.rootDir() + "/none.qmf").c_str()));
        EXPECT_EQ(0, lib->close());
    }
    dlclose(handle);
}
