// ctest-labels: threaded
// Timepix sparse-frame container: storage, frame records, host frames,
// metadata, reference counting, and adding while saving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestTarvo.h"
#include "data/TpxPixels.h"
#include "TpxPixelsTestUtil.h"
#include "ProcessMemory.h"

namespace {

// A Medipix device of a given matrix size.
class FakeMpxDev : public rv::IDevMpx {
public:
    // The size is free to choose, so a test can use a matrix other than the usual 256 x 256.
    FakeMpxDev(u32 w, u32 h) : mW(w), mH(h) {}
    int chipsLayout(u32*, u32*, u32*, u32*) const override { return 0; }
    u32 matrixWidth() const override { return mW; }
    u32 matrixHeight() const override { return mH; }
    // Widening before the multiplication keeps the product from wrapping in 32 bits.
    u64 pixelCount() const override { return static_cast<u64>(mW) * mH; }

private:
    u32 mW, mH;
};

// An rv::IDev that is not an rv::IDevMpx, so it has no matrix size to offer to the container.
class PlainDev : public rv::IDev {
public:
    int chipsLayout(u32*, u32*, u32*, u32*) const override { return 0; }
};


// The start value of -1 is not expected by any test, so a failed read also shows up in the
// comparison that follows.
double metaDouble(rv::IData* d, const char* name)
{
    double v = -1;
    EXPECT_EQ(d->metaDataRaw(name, &v, sizeof(v)), 0) << name;
    return v;
}

// Leaves the call of init() to the tests, since they need different sizes and one needs a
// container without storage.
struct Fixture : testing::Test {
    TestTarvo host{"tpxpixels"};
    TpxPixels* px = nullptr;
    void SetUp() override { px = new TpxPixels(0, &host); }
    void TearDown() override
    {
        // A test that has already given up the last reference sets the pointer to null, so the
        // object is not destroyed twice.
        if (px)
            px->destroy();
    }
};

using TpxPixelsTest = Fixture;

} // namespace

TEST_F(TpxPixelsTest, InitSizes)
{
    // Zero selects the default of 40,000,000 bytes. The record table gets one record per 10 bytes,
    // so 3,999,999 is the last valid index.
    EXPECT_EQ(px->init(0), 0);
    EXPECT_EQ(px->pixelsSize(), 40000000u);
    // With a null pointer frameInfo() only tells whether the index lies within the table; it does
    // not require that a frame was added there.
    EXPECT_TRUE(px->frameInfo(3999999, nullptr));
    EXPECT_FALSE(px->frameInfo(4000000, nullptr));
    px->init(1000);
    EXPECT_EQ(px->pixelsSize(), 1000u);
    EXPECT_TRUE(px->frameInfo(99, nullptr));
    EXPECT_FALSE(px->frameInfo(100, nullptr));
    EXPECT_EQ(px->matrixIndexSize(), 2u);
    EXPECT_EQ(px->setMatrixIndexSize(4), -1005);
    EXPECT_TRUE(host.hostLog().contains("Matrix index size must be 2"));
    EXPECT_EQ(px->matrixIndexSize(), 2u);
    EXPECT_EQ(px->setMatrixIndexSize(2), 0);
    EXPECT_EQ(px->dataFormat(), 4u);
    EXPECT_TRUE(px->canCastToDataFormat(4));
    EXPECT_FALSE(px->canCastToDataFormat(2));
    // lock() reports success but leaves the object unlocked, so callers cannot use it to keep
    // others out.
    EXPECT_EQ(px->lock(10), 0);
    EXPECT_FALSE(px->isLocked());
    EXPECT_EQ(px->unlock(), 0);
}

TEST_F(TpxPixelsTest, LargeTableTakesMemoryOnlyForWhatArrives)
{
    // the device's default of 500 MiB: 52,428,800 records of 32 bytes that
    // the set-up must neither build nor zero
    const size_t bytes = size_t(500) << 20;
    // The table alone would take 52,428,800 x 32 bytes = 1600 MiB if it were touched, and the
    // pixel buffer another 500 MiB. The limit of 64 MiB below therefore fails if either is filled
    // during set-up.
    const double before = residentMiB();
    ASSERT_EQ(px->init(bytes), 0);
    std::vector<u8> a = pixelEntries({{1, 10}, {2, 20}});
    TpxPixelFrameInfo fa[] = {TpxPixelFrameInfo(0, 4, 0.5, 1.0), TpxPixelFrameInfo(4, 8, 0.5, 2.0)};
    ASSERT_EQ(px->addPixels(a.data(), a.size(), fa, 2), 0);
    EXPECT_LT(residentMiB() - before, 64.0);
    EXPECT_EQ(px->pixelsSize(), bytes);

    // records never written read as zero, up to the capacity of bytes / 10
    TpxPixelFrameInfo r(1, 2, 3, 4);
    // The record is preset to nonzero values, so the zeros checked next must have been copied from
    // the table.
    ASSERT_TRUE(px->frameInfo(bytes / 10 - 1, &r));
    EXPECT_EQ(r.first, 0u);
    EXPECT_EQ(r.end, 0u);
    EXPECT_EQ(r.acqTime, 0.0);
    EXPECT_FALSE(px->frameInfo(bytes / 10, nullptr));
    ASSERT_TRUE(px->frameInfo(1, &r));
    EXPECT_EQ(r.startTime, 2.0);

    // a new size zeroes the table; the frame count stays
    px->init(1000);
    // 1000 bytes give 100 records, so index 1 is still in range and can be read although its
    // content is gone.
    ASSERT_TRUE(px->frameInfo(1, &r));
    EXPECT_EQ(r.startTime, 0.0);
    EXPECT_EQ(r.end, 0u);
    EXPECT_EQ(px->frameCount(), 2u);
}

TEST_F(TpxPixelsTest, AddPixelsShiftsAndGrows)
{
    px->init(100);  // 100 bytes, 10 records
    std::vector<u8> a = pixelEntries({{1, 10}, {2, 20}, {3, 30}});
    TpxPixelFrameInfo fa[] = {TpxPixelFrameInfo(0, 8, 0.5, 1.0), TpxPixelFrameInfo(8, 12, 0.5, 2.0)};
    ASSERT_EQ(px->addPixels(a.data(), a.size(), fa, 2), 0);
    // Ten records share the same 4 bytes, which is allowed. With the two already held they make
    // 12, more than the 10 the table has room for, and so force it to grow.
    std::vector<TpxPixelFrameInfo> many(10, TpxPixelFrameInfo(0, 4, 0.1, 3.0));
    std::vector<u8> b = pixelEntries({{4, 40}});
    ASSERT_EQ(px->addPixels(b.data(), b.size(), many.data(), many.size()), 0);
    EXPECT_EQ(px->frameCount(), 12u);
    EXPECT_EQ(px->usedPixelBytes(), 16u);
    TpxPixelFrameInfo r;
    ASSERT_TRUE(px->frameInfo(1, &r));  // kept through the growth
    EXPECT_EQ(r.first, 8u);
    EXPECT_EQ(r.end, 12u);
    EXPECT_EQ(r.startTime, 2.0);
    ASSERT_TRUE(px->frameInfo(11, &r));  // shifted by the 12 bytes held before
    EXPECT_EQ(r.first, 12u);
    EXPECT_EQ(r.end, 16u);
    EXPECT_TRUE(px->frameInfo(19, nullptr));  // twice the capacity of 10
    EXPECT_FALSE(px->frameInfo(20, nullptr));

    // bytes that would exactly fill the buffer are refused; nothing changes
    std::vector<u8> fill(84, 0);
    // 16 bytes are in use, so 84 more would make exactly 100. The used size has to stay below the
    // buffer size: 83 more, making 99, are accepted further down.
    TpxPixelFrameInfo one(0, 84, 1, 1);
    EXPECT_EQ(px->addPixels(fill.data(), fill.size(), &one, 1), -1035);
    EXPECT_TRUE(host.hostLog().contains("Memory for data from Timepix full."));
    EXPECT_EQ(px->frameCount(), 12u);
    EXPECT_EQ(px->usedPixelBytes(), 16u);
    fill.resize(83);
    one.end = 83;
    EXPECT_EQ(px->addPixels(fill.data(), fill.size(), &one, 1), 0);

    // a record outside its block is refused
    px->clear();
    // The block has 4 bytes but the record ends at 12. The check has to come before anything is
    // stored, since both counters must still be 0 afterwards.
    TpxPixelFrameInfo bad(0, 12, 1, 1);
    EXPECT_EQ(px->addPixels(b.data(), b.size(), &bad, 1), -1005);
    EXPECT_EQ(px->frameCount(), 0u);
    EXPECT_EQ(px->usedPixelBytes(), 0u);
}

TEST_F(TpxPixelsTest, FrameFromRecord)
{
    px->init(1000);
    // 100 x 100 gives 10000 pixels, so 9999 is the last index that belongs to the frame.
    FakeMpxDev dev(100, 100);
    px->setDevice(&dev);
    EXPECT_EQ(px->device(), &dev);
    EXPECT_EQ(px->width(), 100u);
    PlainDev plain;
    px->setDevice(&plain);  // not a Medipix device: the size stays
    EXPECT_EQ(px->width(), 100u);

    // The object has an "Acq time" of its own, different from the one in the record, to show which
    // of the two reaches the frame.
    double objAcq = 99.0;
    int gain = 3;
    ASSERT_EQ(px->addMetaData("Acq time", "object", DT_DOUBLE, &objAcq, sizeof(objAcq)), 0);
    ASSERT_EQ(px->addMetaData("Gain", "gain", DT_I32, &gain, sizeof(gain)), 0);

    // pixel 10000 lies outside a 100 x 100 frame and is skipped
    std::vector<u8> a = pixelEntries({{0, 7}, {9999, 8}, {10000, 9}});
    // The second record starts and ends at 12. It still yields a frame, with all its pixels zero
    // and its times set.
    TpxPixelFrameInfo f[] = {TpxPixelFrameInfo(0, 12, 0.25, 5.5), TpxPixelFrameInfo(12, 12, 0.5, 6.5)};
    ASSERT_EQ(px->addPixels(a.data(), a.size(), f, 2), 0);

    rv::IMpxFrame* fr = px->frame(0);
    ASSERT_NE(fr, nullptr);
    EXPECT_EQ(fr->width(), 100u);
    EXPECT_EQ(fr->frameType(), 2);
    const u16* p = fr->pixelsU16();
    EXPECT_EQ(p[0], 7);
    EXPECT_EQ(p[9999], 8);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(metaDouble(fr, "Acq time"), 0.25);  // from the record, not the object's item
    EXPECT_EQ(metaDouble(fr, "Start time"), 5.5);
    EXPECT_TRUE(fr->hasMetaData("Gain"));
    // Frames made from records are separate objects that the caller has to destroy.
    fr->destroy();

    rv::IMpxFrame* empty = px->asIMpxFrame(1);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->metaDataCount(), 3u);  // the two times and Gain
    EXPECT_EQ(empty->pixelsU16()[0], 0);
    empty->destroy();

    // an index that names no frame held: no frame, no read past the records
    EXPECT_EQ(px->frame(2), nullptr);
    EXPECT_EQ(px->asIMpxFrame(1u << 30), nullptr);
    EXPECT_TRUE(host.hostLog().contains("Frame 2 not found"));
}

TEST_F(TpxPixelsTest, NoStorageOrNoHost)
{
    // init() has not been called yet, so this must fail with a message and not reach for storage.
    EXPECT_EQ(px->asIMpxFrame(0), nullptr);
    EXPECT_TRUE(host.hostLog().contains("No pixels to convert to frame"));
    // Without a host there is nowhere to log, so the error paths below must cope with that and
    // still return their codes.
    TpxPixels lone(7, nullptr);
    lone.init(100);
    EXPECT_EQ(lone.dataID(), 7u);
    EXPECT_EQ(lone.asIMpxFrame(0), nullptr);
    EXPECT_EQ(lone.frame(0), nullptr);
    EXPECT_EQ(lone.setMatrixIndexSize(3), -1005);
    // a host without data manager
    host.setDataMgrEnabled(false);
    TpxPixels noMgr(0, &host);
    host.setDataMgrEnabled(true);
    noMgr.init(100);
    EXPECT_EQ(noMgr.asIMpxFrame(0), nullptr);
}

// A new object has one reference. destroy() gives up a single one and returns -1 while others
// remain; decRefCount() returns what is left, and at 0 the object is gone.
TEST_F(TpxPixelsTest, ReferenceCounting)
{
    px->incRefCount();
    px->incRefCount();
    EXPECT_EQ(px->refCount(), 3);
    EXPECT_EQ(px->destroy(), -1);
    EXPECT_EQ(px->refCount(), 2);
    EXPECT_EQ(px->decRefCount(), 1);
    EXPECT_EQ(px->decRefCount(), 0);  // destroyed
    // Keeps TearDown() from touching the deleted object.
    px = nullptr;
    auto notices = host.data().releaseNotices();
    // The host is told once, at the end of the object, not at each release of a reference.
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(TpxPixelsTest, MetaData)
{
    u32 v = 5;
    EXPECT_EQ(px->addMetaData("b", "bee", DT_U32, &v, sizeof(v)), 0);
    EXPECT_EQ(px->addMetaData("a", "ay", DT_U32, &v, sizeof(v)), 0);
    EXPECT_EQ(px->addMetaData("a", "ay", DT_U32, &v, sizeof(v)), -1028);
    EXPECT_TRUE(host.hostLog().contains("Frame metaData with name a already exists."));
    EXPECT_EQ(px->addMetaData("c", "", static_cast<_DataType>(12), &v, sizeof(v)), -1005);
    EXPECT_TRUE(host.hostLog().contains("Invalid data type (12)"));
    EXPECT_EQ(px->metaDataCount(), 2u);
    // Names come back sorted, although "b" was added first.
    EXPECT_EQ(px->metaDataNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(px->metaDataNamesList(nullptr), -1005);

    u32 out = 0;
    // The buffer of 2 bytes is smaller than the 4-byte value. This is refused, not cut short.
    EXPECT_EQ(px->metaDataRaw("a", &out, 2), -1004);
    EXPECT_TRUE(host.hostLog().contains("Buffer size is small 2 < 4"));
    EXPECT_EQ(px->metaDataRaw("a", nullptr, 4), -1005);
    EXPECT_EQ(px->metaDataRaw("zz", &out, 4), -1016);
    EXPECT_TRUE(host.hostLog().contains("Frame metaData with name zz not found."));
    u64 big = 0x1122334455667788ull;
    // Setting a value replaces its size as well: the item grows from 4 to 8 bytes.
    EXPECT_EQ(px->setMetaDataRaw("a", &big, sizeof(big)), 0);
    EXPECT_EQ(px->metaData("a")->size(), 8u);
    EXPECT_EQ(px->setMetaDataRaw("zz", &big, 8), -1016);
    EXPECT_EQ(px->metaData("zz"), nullptr);
    EXPECT_EQ(px->removeMetaData("a"), 0);
    EXPECT_EQ(px->removeMetaData("a"), -1016);
    EXPECT_EQ(px->removeAllMetaData(), 0);
    EXPECT_EQ(px->metaDataCount(), 0u);
}

// One thread adds frames while the other keeps saving to the same log. Each save appends what has
// arrived since the one before, so in the end every frame must be in the log once and in order.
TEST_F(TpxPixelsTest, AddWhileSaving)
{
    const int frames = 300;
    // The 300 frames take 2400 bytes, and the extra 16 keep the buffer from being filled exactly,
    // which would be refused. The table starts with 2416 / 10 = 241 records, so it also has to
    // grow while saves are running.
    px->init(frames * 8 + 16);
    const std::string path = host.rootDir() + "/concurrent.plog";
    std::atomic<bool> done{false};
    std::thread adder([&] {
        for (int i = 0; i < frames; ++i) {
            // Frame i holds pixels i and i + 1 and has the start time i, so its place in the log
            // can be checked from its content.
            std::vector<u8> e = pixelEntries({{static_cast<u16>(i), 1}, {static_cast<u16>(i + 1), 2}});
            TpxPixelFrameInfo f(0, 8, 0.001, i);
            ASSERT_EQ(px->addPixels(e.data(), e.size(), &f, 1), 0);
        }
        done = true;
    });
    while (!done)
        ASSERT_EQ(px->save(path.c_str(), 0, 0), 0);
    adder.join();
    // Frames may have arrived after the last save in the loop had begun; with the adder finished,
    // this one writes the rest.
    ASSERT_EQ(px->save(path.c_str(), 0, 0), 0);
    EXPECT_EQ(px->getCountInFile(path.c_str()), frames);
    EXPECT_EQ(px->savedFrameCount(), static_cast<u64>(frames));
    std::string text = TestTarvo::readFile(path);
    // The last frame, i = 299, must carry number 300 together with its own start time and pixels.
    // A lost or repeated frame would shift the number against the content.
    EXPECT_NE(text.find("[Frame 300, 299.000000, 0.001000 s]\n299\t1\n300\t2\n\n"), std::string::npos);
}
