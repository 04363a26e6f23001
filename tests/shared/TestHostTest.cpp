// ctest-labels: threaded
#include "HostParams.h"
#include "runtime/ParamMgr.h"
#include "Recorders.h"
#include "TestDev.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(TestTarvo, MakesItsDirectoriesAndRemovesThem)
{
    // Declared outside the block because the path is checked after the host is gone.
    std::string root;
    {
        TestTarvo host("dirs");
        root = host.rootDir();
        for (const char* dir : {host.logsDir(), host.appDataDir(), host.appDir(), host.configsDir()})
            EXPECT_TRUE(TestTarvo::fileExists(dir)) << dir;
        // One side is made a string so that the texts are compared and not the pointers.
        EXPECT_NE(std::string(host.logsDir()), host.appDataDir());
        const char* base = std::getenv("RV_TEST_TMP");
        if (base && *base) {
            // Searching backwards from position 0 can match at the start alone, which makes this a
            // test for the prefix.
            EXPECT_EQ(root.rfind(base, 0), 0u);
        }
        ASSERT_TRUE(TestTarvo::writeFile(host.appDataPath("kyz.ini"), "[Settings]\nDebugLog=true\n"));
        EXPECT_EQ(TestTarvo::readFile(host.appDataPath("kyz.ini")), "[Settings]\nDebugLog=true\n");
        // The same label while the first host is alive must still give a directory of its own, so
        // that hosts do not share files.
        TestTarvo other("dirs");
        EXPECT_NE(other.rootDir(), root);
    }
    // The directory still held kyz.ini, so the removal has to take the contents along.
    EXPECT_FALSE(TestTarvo::fileExists(root));
}

TEST(TestTarvo, RecordsHostLogLinesAndRegistrations)
{
    TestTarvo host;
    // The calls go through the interface, as those of a device module would, and the test class is
    // asked for what it recorded.
    ITarvo* t = &host;
    t->logMsg("kyz", 0, "frame %d of %s", 3, "burst");
    ASSERT_EQ(host.hostLog().count(), 1u);
    EXPECT_EQ(host.hostLog().entries()[0].source, "kyz");
    EXPECT_EQ(host.hostLog().last(), "frame 3 of burst");

    t->registerEvent(4, &EventRecorder::callback, &host.devEvents());
    EXPECT_EQ(host.eventRegistrations().size(), 1u);
    // The same number, function and user pointer as in the registration have to be given to take
    // it back.
    EXPECT_EQ(t->unregisterEvent(4, &EventRecorder::callback, &host.devEvents()), 0);
    EXPECT_TRUE(host.eventRegistrations().empty());
    t->registerLogEvent(&LogRecorder::callback, &host.devLog());
    EXPECT_EQ(host.logRegistrationCount(), 1u);
}

TEST(TestTarvo, CountsParameterListsUntilDestroyed)
{
    TestTarvo host;
    rv::IParamMgr* a = host.createParamMgr();
    rv::IParamMgr* b = host.createParamMgr();
    EXPECT_NE(dynamic_cast<rv::ParamMgr*>(a), nullptr);
    EXPECT_EQ(host.paramMgrsCreated(), 2u);
    // For this count to fall to 0 the host has to learn of both destroy calls, although these go
    // to the lists and not to the host.
    EXPECT_EQ(host.paramMgrsAlive(), 2);
    a->destroy();
    b->destroy();
    EXPECT_EQ(host.paramMgrsAlive(), 0);
}

TEST(TestTarvo, HostObjectsCanBeSwitchedOff)
{
    TestTarvo host;
    EXPECT_EQ(host.dataMgr(), &host.data());
    EXPECT_EQ(host.gui(), &host.guiObject());
    // Lets a test run code against a host that returns null for these objects. Settings are still
    // handed out.
    host.setDataMgrEnabled(false);
    host.setGuiEnabled(false);
    EXPECT_EQ(host.dataMgr(), nullptr);
    EXPECT_EQ(host.gui(), nullptr);
    EXPECT_NE(host.createSettings("a"), nullptr);
}

TEST(TestDataMgr, MakesFramesOfTheKnownTypesWithTheirPixelBuffers)
{
    TestTarvo host;
    rv::IDataMgr* dm = host.dataMgr();
    struct Case {
        u8 type;
        // Bytes per pixel of the type: type 5 needs 512 * 256 * 4 = 524288 bytes.
        size_t pixelBytes;
    } cases[] = {{2, 2}, {5, 4}, {7, 8}};
    for (const Case& c : cases) {
        rv::IMpxFrame* f = dm->createMpxFrame(512, 256, c.type);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->frameType(), c.type);
        EXPECT_EQ(f->pixelCount(), 512u * 256u);
        // The element type need not fit the pixels here, since the size is compared in bytes.
        rv::RefDataBuff<u64> view;
        EXPECT_EQ(f->pixelBuffer(&view, 0.0), 0);
        EXPECT_EQ(view.byteSize(), 512u * 256u * c.pixelBytes);
        EXPECT_EQ(f->reset(), 0);
        EXPECT_EQ(f->destroy(), 0);
    }
    EXPECT_EQ(dm->createMpxFrame(4, 4, 3), nullptr);
    host.data().setFrameCreation(false);
    EXPECT_EQ(dm->createMpxFrame(4, 4, 2), nullptr);
    // The refused type 3 and the creation while switched off are not counted; the three come from
    // the loop.
    EXPECT_EQ(host.data().framesCreated(), 3u);
    EXPECT_EQ(host.data().framesAlive(), 0u);
    EXPECT_EQ(host.data().destroyCalls(), 3u);
}

TEST(TestDataMgr, FramesKeepMetadataSubFramesAndReferences)
{
    TestTarvo host;
    rv::IMpxFrame* f = host.data().createMpxFrame(256, 256, 2);
    // The cast holds because the frames of this data manager are TestFrame objects; it gives
    // access to the typed metadata reader.
    auto* tf = static_cast<TestFrame*>(f);
    rv::RefDataBuff<u16> view;
    f->pixelBuffer(&view, 0.0);
    // The view shares the memory of the frame, so the value shows up there without being copied
    // back.
    view.data()[5] = 77;
    EXPECT_EQ(f->dataU16()[5], 77);
    // The 32-bit accessor gives null on a frame of 16-bit pixels instead of reinterpreting them.
    EXPECT_EQ(f->pixelsU32(), nullptr);

    const double t = 0.25;
    EXPECT_EQ(f->addMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &t, sizeof(t)), 0);
    EXPECT_TRUE(f->hasMetaData("Acq time"));
    EXPECT_DOUBLE_EQ(tf->metaValue<double>("Acq time"), 0.25);
    EXPECT_EQ(f->metaDataNames(), std::vector<std::string>{"Acq time"});
    EXPECT_EQ(f->addMetaData(nullptr, "", DT_DOUBLE, &t, sizeof(t)), rv::ERR_INVALID_ARG);
    EXPECT_EQ(f->removeMetaData("none"), rv::ERR_METADATA_NOT_FOUND);

    rv::IMpxFrame* toa = f->subFrame("ToA");
    // The first request for a name makes the sub-frame and later ones return the same object.
    EXPECT_EQ(f->subFrame("ToA"), toa);
    EXPECT_EQ(toa->setSize(256, 256, 9), 0);
    f->subFrame("ToT");
    EXPECT_EQ(f->subFrameCount(), 2u);
    EXPECT_EQ(f->subFrames(), (std::vector<rv::IMpxFrame*>{toa, f->subFrame("ToT")}));
    toa->destroy(); // sub-frames belong to their frame
    EXPECT_EQ(f->subFrameCount(), 2u);

    // With two references the first destroy returns the 1 that is left and the frame lives on; the
    // second returns 0 and ends it.
    f->incRefCount();
    EXPECT_EQ(f->destroy(), 1);
    EXPECT_EQ(host.data().framesAlive(), 1u);
    EXPECT_EQ(f->destroy(), 0);
    EXPECT_EQ(host.data().framesAlive(), 0u);
}

TEST(TestDataMgr, MultiFramesHoldBurstsAndReportShortMemory)
{
    TestTarvo host;
    TestDev dev;
    rv::IHostMultiFrame* mf = host.data().createMultiFrame(&dev);
    EXPECT_EQ(mf->device(), &dev);
    // 131072 bytes of pixels and 16 more for the head and tail of the record.
    const u64 frameBytes = 256 * 256 * 2 + 16;
    // 8 bytes stand before the first record, so two records need 8 + 2 * 131088 = 262184 bytes.
    // The last argument repeats the 16 extra bytes per frame.
    EXPECT_EQ(mf->allocate(256, 256, 2, 8 + 2 * frameBytes, 16), 0);
    EXPECT_EQ(mf->capacity(), 8 + 2 * frameBytes);
    // frame 1's record: an 8-byte head, the pixels, an 8-byte tail
    u8* record = mf->rawData() + 8 + frameBytes;
    record[0] = 7;                // head
    record[8] = 9;                // first pixel
    // Index 65535 is the last of 256 * 256 pixels. Its low byte lies at 8 + 131070, just before
    // the tail.
    record[8 + 2 * 65535] = 4;    // last pixel
    record[8 + 2 * 65536] = 5;    // tail
    // Writing to the raw memory counts no frames. The count set here makes index 1 valid and
    // leaves index 2 out of range.
    mf->setFrameCount(2);
    rv::IMpxFrame* second = mf->asIMpxFrame(1);
    ASSERT_NE(second, nullptr);
    // Reading 9 and 4, not the 7 and 5 beside them, shows that head and tail are left out of the
    // frame.
    EXPECT_EQ(second->dataU16()[0], 9);
    EXPECT_EQ(second->dataU16()[65535], 4);
    second->destroy();
    EXPECT_EQ(mf->asIMpxFrame(2), nullptr);
    mf->clear();
    EXPECT_EQ(mf->frameCount(), 0u);
    EXPECT_EQ(mf->destroy(), 0);

    host.data().setMultiFrameAllocateLimit(1024);
    rv::IHostMultiFrame* small = host.data().createMultiFrame(nullptr);
    // 4096 bytes exceed the limit of 1024, so the call fails as if memory had run out. The object
    // outlives the failure and still has to be destroyed.
    EXPECT_THROW(small->allocate(256, 256, 2, 4096, 16), std::bad_alloc);
    small->destroy();
    EXPECT_EQ(host.data().multiFramesAlive(), 0u);
}

// Answers with fixed values except for the id, which registration sets and the test reads back.
class StubFileType : public rv::IFileType {
public:
    bool isDataSupported(rv::IData*) const override { return false; }
    bool isDataFormatSupported(u32) const override { return false; }
    bool isMultiDataInSingleFileSupported() const override { return false; }
    u64 dataCountInFile(const char*) override { return 0; }
    u64 frameCountInFile(const char*) override { return 0; }
    int saveData(rv::IData*, const char*, u32) override { return 0; }
    rv::IData* loadData(const char*, u64) override { return nullptr; }
    u32 id() const override { return mId; }
    void setID(u32 id) override { mId = id; }
    const char* name() const override { return "qmf"; }
    const char* extension() const override { return "qmf"; }
    rv::IParamMgr* parameters() override { return nullptr; }
    u32 mId = 0;
};

// Reports 7 as its own number but is registered under another one, which shows that the lookup
// goes by the number given at registration.
class StubFormat : public rv::IDataFormat {
public:
    u32 dataFormatID() const override { return 7; }
    const char* dataFormatName() const override { return "STUB"; }
    rv::IData* createData() override { return nullptr; }
    bool isSavableInFileType(rv::IFileType*) const override { return false; }
};

TEST(TestDataMgr, RecordsRegistrationsAndReleaseNotices)
{
    TestTarvo host;
    StubFileType qmf;
    StubFormat fmt;
    rv::IDataMgr* dm = host.dataMgr();
    EXPECT_EQ(dm->registerFileType("qmf", &qmf), 0);
    EXPECT_NE(qmf.id(), 0u);
    EXPECT_EQ(dm->registerDataFormat(1574352000u, &fmt), 0);
    EXPECT_EQ(dm->registerFileType(nullptr, &qmf), rv::ERR_INVALID_ARG);
    EXPECT_EQ(host.data().fileType("qmf"), &qmf);
    EXPECT_EQ(host.data().dataFormat(1574352000u), &fmt);
    EXPECT_EQ(host.data().fileTypes().size(), 1u);
    // The address is made up, so the data manager may note the pointer but must not follow it.
    dm->releaseData(reinterpret_cast<rv::IData*>(0x40));
    EXPECT_EQ(host.data().releaseNotices().size(), 1u);
}

TEST(TestDataMgr, RawDataFilesKeepBytesAndParameters)
{
    TestTarvo host;
    const std::string path = host.rootDir() + "/burst.raw";
    rv::ITarvoRawDataFile* out = host.dataMgr()->createRawDataFile(nullptr);
    // 1 opens the file for writing, 0 for reading.
    ASSERT_EQ(out->open(path.c_str(), 1), 0);
    EXPECT_EQ(out->write("abcdef", 6, -1), 6);
    // An offset of -1 appends at the current position, while 1 overwrites from the second byte:
    // "abcdef" becomes "aXYdef" and the size stays 6.
    EXPECT_EQ(out->write("XY", 2, 1), 2);
    // Added before close, since the second object below finds them again through the same path.
    out->parameters()->createU32("Frames", "frame count", 12);
    out->parameters()->createString("Model", "", "KR6");
    EXPECT_EQ(out->dataSize(), 6u);
    EXPECT_EQ(out->close(), 0);
    out->release();

    rv::ITarvoRawDataFile* in = host.dataMgr()->createRawDataFile(nullptr);
    // A failed open leaves the object usable, as the next line opens the right path with it.
    EXPECT_EQ(in->open((path + ".missing").c_str(), 0), -1);
    ASSERT_EQ(in->open(path.c_str(), 0), 0);
    char buf[8] = {};
    // Asking for more than the file holds returns the 6 bytes there are; the parameters are not
    // read as data.
    EXPECT_EQ(in->read(buf, 8, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "aXYdef");
    EXPECT_EQ(in->parameters()->get("Frames")->getU32(), 12u);
    EXPECT_EQ(in->parameters()->get("Model")->getString(), "KR6");
    in->release();
    EXPECT_EQ(host.data().stats().rawFilesReleased, 2u);
}

TEST(TestGui, RecordsMessageBoxes)
{
    TestTarvo host;
    host.gui()->messageBox("Warning", "Bias too high", 3);
    // Nobody is there to press a button, so the answer has to be set before the box is shown.
    host.guiObject().setAnswer(1);
    EXPECT_EQ(host.gui()->messageBox("Q", "?", 1), 1);
    ASSERT_EQ(host.guiObject().count(), 2u);
    EXPECT_EQ(host.guiObject().messages()[0].text, "Bias too high");
    EXPECT_EQ(host.guiObject().messages()[0].kind, 3u);
}

TEST(Recorders, WaitForEventsRaisedInAnotherThread)
{
    EventRecorder events;
    std::thread worker([&] {
        for (u32 i = 1; i <= 3; i++)
            EventRecorder::callback(1, static_cast<long>(i), &events);
        EventRecorder::callback(2, 0, &events);
    });
    // Waits up to 5000 ms until three events with id 1 have arrived. An event that came before the
    // call counts too, so the worker may be faster than this thread.
    EXPECT_TRUE(events.waitFor(1, 5000, 3));
    EXPECT_TRUE(events.waitFor(2, 60000));
    worker.join();
    EXPECT_EQ(events.ids(), (std::vector<u32>{1, 1, 1, 2}));
    // Nothing raises id 9, so the wait has to run out and return false.
    EXPECT_FALSE(events.waitFor(9, 20));
    // The recorder notes the thread that called it, here the worker.
    EXPECT_NE(events.events()[0].thread, std::this_thread::get_id());

    LogRecorder log;
    std::thread writer([&] { LogRecorder::callback(1, "Device not connected or no chip", &log); });
    // A part of the message is enough for a match.
    EXPECT_TRUE(log.waitFor("no chip", 60000));
    writer.join();
    EXPECT_EQ(log.entries()[0].type, 1u);
    EXPECT_FALSE(log.contains("frame"));
}

TEST(Recorders, HookRunsInsideTheCallback)
{
    EventRecorder events;
    std::vector<long> seen;
    events.setHook([&](u32 id, long arg) {
        if (id == 1)
            seen.push_back(arg);
    });
    // The hook has run by the time the callback returns, so the list can be checked without
    // waiting.
    EventRecorder::callback(1, 4, &events);
    EventRecorder::callback(2, 0, &events);
    EXPECT_EQ(seen, std::vector<long>{4});
}

TEST(HostParams, ReadCallsTheChangeFunctionFirst)
{
    struct Refresh {
        int calls = 0;
        static int func(rv::IParam* p, bool read, long user)
        {
            auto* self = reinterpret_cast<Refresh*>(user);
            if (read) {
                self->calls++;
                // 0x2a in the lowest byte is 42 on a little-endian machine. setRaw does not run
                // the change function, so the refresh cannot call itself.
                p->setRaw(reinterpret_cast<const u8*>("\x2a\0\0\0"), 4); // the device refreshes the value
            }
            // 0 lets the getter return the refreshed value; another result would replace it.
            return 0;
        }
    } refresh;
    rv::ParamMgr mgr;
    rv::IParam* temp = mgr.createI32("Temperature", "", 0, &Refresh::func, reinterpret_cast<long>(&refresh));
    // Shows the stored value without a refresh, hence the old 0 here and a call count of 1 after
    // the host's read.
    EXPECT_EQ(paramText(temp), "0");
    EXPECT_EQ(hostRead(temp), "42");
    EXPECT_EQ(refresh.calls, 1);
    EXPECT_DOUBLE_EQ(hostReadNumber(temp), 42.0);
    EXPECT_EQ(hostRead(&mgr, "Missing"), "");

    rv::IParam* bias = mgr.createDouble("Bias", "", 1.5);
    EXPECT_EQ(hostWrite(bias, "-20.25"), 0);
    EXPECT_EQ(hostRead(bias), "-20.25");
    // Text that is no number is refused with -1.
    EXPECT_EQ(hostWrite(bias, "x"), -1);
    rv::IParam* on = mgr.createBOOL("On", "", 0);
    EXPECT_EQ(hostWrite(on, "true"), 0);
    // A BOOL is written as a word but read back as a number.
    EXPECT_EQ(hostRead(on), "1");
    i16 pair[2] = {-1, 2};
    EXPECT_EQ(paramText(mgr.create("Pair", "", DT_I16, 2, pair)), "-1 2");
    EXPECT_EQ(hostWrite(mgr.createString("S", "", "a"), "text"), 0);
    EXPECT_EQ(hostRead(mgr.get("S")), "text");
}

TEST(TestSettings, KeepsTypedValuesAndDefaults)
{
    TestSettings s;
    s.setInt("A", "i", -5);
    s.setDouble("A", "d", 0.1);
    s.setBool("A", "b", true);
    s.setString("A", "hex", "0x1F");
    EXPECT_EQ(s.getInt("A", "i", 0), -5);
    // Text stored as a string can be read as a number, with the hex prefix understood: 0x1F is 31.
    EXPECT_EQ(s.getInt("A", "hex", 0), 31);
    EXPECT_DOUBLE_EQ(s.getDouble("A", "d", 0), 0.1);
    EXPECT_TRUE(s.getBool("A", "b", false));
    EXPECT_EQ(s.getInt("A", "missing", 7), 7);
    // A missing section gives the default just as a missing key does.
    EXPECT_EQ(s.getInt("B", "i", 8), 8);
    EXPECT_EQ(s.getString("A", "missing", "def"), "def");
    EXPECT_EQ(s.getIString("A", "i", "", nullptr), -1);

    TestSettingsBin bin({1, 2, 3});
    EXPECT_EQ(bin.serializeSize(nullptr), 3u);
    u8 buf[3];
    // Two bytes cannot hold the image of three, so the call fails instead of writing a part of it.
    EXPECT_EQ(bin.serializeToBuffer(buf, 2, 0), -1);
    EXPECT_EQ(bin.serializeToBuffer(buf, 3, 0), 0);
    EXPECT_EQ(buf[2], 3);
    // The new bytes replace the whole image, which shrinks from three to two.
    EXPECT_EQ(bin.deserializeFromBuffer(buf, 2, 0), 0);
    EXPECT_EQ(bin.image(), (std::vector<u8>{1, 2}));
}

} // namespace
