// Timepix3 pixel-hit container: life, locking, metadata, hits and events.
// ctest-labels: threaded
#include "data/Tpx3Pixels.h"

#include "Tpx3StreamBuilder.h"

#include "TestDev.h"
#include "TestTarvo.h"
#include "rv/Values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

// Exposes the protected state the tests set up.
struct HitPixels : Tpx3Pixels {
    // deleted may be null; otherwise the flag must outlive the object, as the destructor writes to
    // it.
    explicit HitPixels(ITarvo* host, bool* deleted = nullptr) : Tpx3Pixels(host), mDeleted(deleted) {}
    // Reports through the outside flag, since the object itself cannot be asked once it is gone.
    ~HitPixels() override
    {
        if (mDeleted)
            *mDeleted = true;
    }
    bool* mDeleted;
};

struct Tpx3PixelsTest : ::testing::Test {
    TestTarvo host{"tpx3pixels"};
    HitPixels px{&host};
};

} // namespace

TEST_F(Tpx3PixelsTest, Identity)
{
    EXPECT_EQ(px.dataFormat(), 3u);
    EXPECT_EQ(px.dataFormatUID(), 3u);
    EXPECT_TRUE(px.canCastToDataFormat(3));
    EXPECT_FALSE(px.canCastToDataFormat(7));
    // Returns 0 although no such file was written, so this result does not show that hits were
    // loaded.
    EXPECT_EQ(px.load("whatever.t3pa", 0), 0);
    EXPECT_EQ(px.setDataID(42), 0);
    EXPECT_EQ(px.dataID(), 42u);
    EXPECT_EQ(px.frameType(), 1u);
    EXPECT_DOUBLE_EQ(px.fadeWindowSize(), 1.0);
    EXPECT_EQ(px.columnShiftIndex(), 4u);

    // The device is local and dies before the fixture's px, so the pointer has to be taken back
    // with setDevice(nullptr) before the test ends. Without a device the count falls back to one
    // chip, 256 * 256 = 65536.
    TestDev dev(512, 512);
    px.setDevice(&dev);
    EXPECT_EQ(px.device(), &dev);
    EXPECT_EQ(px.devicePixelCount(), 512u * 512u);
    px.setDevice(nullptr);
    EXPECT_EQ(px.devicePixelCount(), 65536u);
}

TEST_F(Tpx3PixelsTest, ReferenceCounting)
{
    bool deleted = false;
    // Must come from new, as the last release deletes it. The count starts at 1, so two increments
    // give 3.
    HitPixels* p = new HitPixels(&host, &deleted);
    p->incRefCount();
    p->incRefCount();
    EXPECT_EQ(p->refCount(), 3);
    // destroy() gives up just one reference. -1 means that others remain and the object lives on;
    // 0, as further down, means it was deleted.
    EXPECT_EQ(p->destroy(), -1);
    EXPECT_EQ(p->refCount(), 2);
    EXPECT_FALSE(deleted);
    p->decRefCount();
    p->decRefCount(); // from 1: destroys
    EXPECT_TRUE(deleted);

    deleted = false;
    p = new HitPixels(&host, &deleted);
    EXPECT_EQ(p->destroy(), 0);
    EXPECT_TRUE(deleted);
}

TEST_F(Tpx3PixelsTest, LockingAcrossThreads)
{
    EXPECT_EQ(px.unlock(), -1018);
    EXPECT_TRUE(host.hostLog().contains("Cannot unlock frame, it is not locked."));

    ASSERT_EQ(px.lock(RV_INFINITE), 0);
    EXPECT_TRUE(px.isLocked());
    EXPECT_EQ(px.lock(0), 0); // recursive for the holder
    // Plain ints are enough: the thread writes them and the test reads them only after join().
    int other = 0, otherUnlock = 0;
    std::thread t([&] {
        // A timeout of 0 fails at once instead of waiting. Waiting without limit would hang the
        // test, since the holder is blocked in join().
        other = px.lock(0);
        otherUnlock = px.unlock();
    });
    t.join();
    EXPECT_EQ(other, -1019);
    // The same code as for unlocking a free container; only the log message tells the two cases
    // apart.
    EXPECT_EQ(otherUnlock, -1018);
    EXPECT_TRUE(host.hostLog().contains("Cannot lock the data, it's allready locked."));
    EXPECT_TRUE(host.hostLog().contains("Cannot unlock, thread is not owner of the lock."));
    // Two locks by this thread need two unlocks; after the first one it is still locked.
    EXPECT_EQ(px.unlock(), 0);
    EXPECT_TRUE(px.isLocked());
    EXPECT_EQ(px.unlock(), 0);
    EXPECT_FALSE(px.isLocked());
}

TEST_F(Tpx3PixelsTest, Metadata)
{
    const u32 values[3] = {1, 2, 3};
    EXPECT_EQ(px.addMetaData("b", "second", DT_U32, values, sizeof values), 0);
    EXPECT_EQ(px.addMetaData("a", "first", DT_DOUBLE, values, 8), 0);
    EXPECT_EQ(px.addMetaData("c", "bad", static_cast<_DataType>(12), values, 4), -1005);
    // A duplicate name is refused and the old value kept: the reads below still find all 12 bytes,
    // not the 4 offered here.
    EXPECT_EQ(px.addMetaData("b", "again", DT_U32, values, 4), -1028);
    EXPECT_TRUE(host.hostLog().contains("Frame metaData with name b already exists."));
    EXPECT_EQ(px.metaDataCount(), 2u);
    EXPECT_TRUE(px.hasMetaData("a"));
    // Names come back sorted, although "b" was added first.
    EXPECT_EQ(px.metaDataNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(px.metaDataNamesList(nullptr), -1005);

    u32 out[3] = {};
    // A buffer one byte too small is refused outright rather than filled in part.
    EXPECT_EQ(px.metaDataRaw("b", out, sizeof out - 1), -1004);
    EXPECT_EQ(px.metaDataRaw("b", out, sizeof out), 0);
    EXPECT_EQ(out[2], 3u);
    EXPECT_EQ(px.metaDataRaw("b", nullptr, 12), -1005);
    EXPECT_EQ(px.metaDataRaw("zz", out, 12), -1016);

    const u32 longer[4] = {9, 8, 7, 6};
    // Replacing a value may change its size, here from 12 to 16 bytes, but keeps the type given
    // when it was added.
    EXPECT_EQ(px.setMetaDataRaw("b", longer, sizeof longer), 0);
    ASSERT_NE(px.metaData("b"), nullptr);
    EXPECT_EQ(px.metaData("b")->size(), sizeof longer);
    EXPECT_EQ(px.metaData("b")->type(), DT_U32);
    EXPECT_EQ(px.setMetaDataRaw("b", nullptr, 4), -1005);
    EXPECT_EQ(px.metaData("zz"), nullptr);
    EXPECT_TRUE(host.hostLog().contains("Frame metaData with name zz not found."));

    EXPECT_EQ(px.removeMetaData("a"), 0);
    EXPECT_EQ(px.removeMetaData("a"), -1016);
    EXPECT_EQ(px.removeAllMetaData(), 0);
    EXPECT_EQ(px.metaDataCount(), 0u);
}

TEST_F(Tpx3PixelsTest, RawAndConvertedHits)
{
    px.setPixDataSize(4);
    const rv::_RawTpx3Pixel in[3] = {makeRecord(7, 0, 5, 3), makeRecord(65535, 10, 1023, 16, 1), makeRecord(1, 1000, 20, 0)};
    ASSERT_EQ(px.addPixels(in, 3), 0);
    EXPECT_EQ(px.pixelCount(), 3u);

    rv::_RawTpx3Pixel out[4];
    EXPECT_EQ(px.rawPixels(nullptr, 1), -1004);
    // rawPixels() refuses a count above the number held, whereas pixels() further down accepts it
    // and converts just what is there.
    EXPECT_EQ(px.rawPixels(out, 4), -1004);
    EXPECT_TRUE(host.hostLog().contains("Pixel count too big (4 > 3)"));
    ASSERT_EQ(px.rawPixels(out, 3), 0);
    EXPECT_EQ(0, std::memcmp(out, in, sizeof in));

    rv::_Tpx3Pixel conv[13];
    EXPECT_EQ(px.pixels(nullptr, 1), -1004);
    // Fills the first three entries only. The return value does not tell how many, so a caller has
    // to compare with pixelCount().
    ASSERT_EQ(px.pixels(conv, 13), 0); // more than held: only the held ones
    // A fine ToA step is 25 / 16 = 1.5625 ns. Here 0 - 4.6875 would be negative and is raised to
    // 0.
    EXPECT_DOUBLE_EQ(conv[0].toa, 0.0);  // 0 - 3 * 1.5625 is never negative
    EXPECT_FLOAT_EQ(conv[0].tot, 5.0f);
    EXPECT_EQ(conv[0].index, 7u);
    EXPECT_DOUBLE_EQ(conv[1].toa, 225.0); // 10 * 25 - 16 * 1.5625
    EXPECT_FLOAT_EQ(conv[1].tot, 1023.0f);
    EXPECT_EQ(conv[1].index, 65535u);
    EXPECT_DOUBLE_EQ(conv[2].toa, 25000.0);

    // the buffer fills: the records added before stay
    EXPECT_EQ(px.addPixels(in, 3), -1035);
    // One of the three records still fitted, 3 + 1 = 4, and was kept despite the error code.
    // Repeating the whole call after emptying the buffer would add that record twice.
    EXPECT_EQ(px.pixelCount(), 4u);
    EXPECT_TRUE(host.hostLog().contains("Buffer for pixels full."));
}

TEST_F(Tpx3PixelsTest, ErrorEventEmptiesOnlySavedOrReadHits)
{
    px.setPixDataSize(8);
    const rv::_RawTpx3Pixel in[2] = {makeRecord(1, 1, 1, 1), makeRecord(2, 2, 2, 2)};
    px.addPixels(in, 2);
    px.onEvent(4);
    EXPECT_EQ(px.pixelCount(), 2u); // neither read nor saved
    rv::_RawTpx3Pixel out[2];
    // Reading a single hit sets the read state, which event 1 then clears; hence the next event 4
    // removes nothing.
    px.rawPixels(out, 1);
    px.onEvent(1); // end of the acquisition clears the read state
    px.onEvent(4);
    EXPECT_EQ(px.pixelCount(), 2u);
    // Read again with no event 1 in between, so event 4 may now empty the buffer, although nothing
    // was saved.
    px.rawPixels(out, 2);
    px.onEvent(4);
    EXPECT_EQ(px.pixelCount(), 0u);
}

TEST_F(Tpx3PixelsTest, ColumnShiftIndexFromSettingsIsChecked)
{
    EXPECT_EQ(px.setMeasParameters(2, true), 0);
    EXPECT_EQ(px.columnShiftIndex(), 2u);
    // Valid indices are 0 to 4. A refused one does not leave the earlier 2 in place but puts back
    // the default 4.
    EXPECT_EQ(px.setMeasParameters(5, false), -1005); // beyond the five tables
    EXPECT_EQ(px.columnShiftIndex(), 4u);
    // As a signed number this would be -1 and slip past a check for "at most 4" alone.
    EXPECT_EQ(px.setMeasParameters(0xFFFFFFFFu, false), -1005);
    EXPECT_EQ(px.columnShiftIndex(), 4u);
}
