// Preview frames of the Timepix3 hit container.
#include "data/Tpx3Pixels.h"

#include "Tpx3StreamBuilder.h"

#include "TestDev.h"
#include "TestFrame.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the two previews that the container accumulates per pixel, the integral one and the
// fading one, and the frames made from them. Hits go through feed(), which refills the hit buffer
// and runs one preview pass; the tests then read the accumulators directly or ask for a frame and
// look at its packed pixels and named sub-frames. The accumulators live on between feeds, so the
// order of the feeds matters. The device supplies the matrix size, operation mode and ToA unit,
// and the frames come from the test host. The derived struct lets a test empty the hit buffer
// without touching the previews.
struct PreviewPixels : Tpx3Pixels {
    using Tpx3Pixels::Tpx3Pixels;
    void clearHits() { hitCount = 0; }
};

struct Tpx3PixelsPreviewTest : ::testing::Test {
    TestTarvo host{"tpx3preview"};
    TestDev dev;
    PreviewPixels px{&host};

    void SetUp() override
    {
        // The device comes first, because setPixDataSize() also sizes the previews, and does so by
        // the device's matrix.
        px.setDevice(&dev);
        px.setPixDataSize(64);
    }
    // Adds the hits to the previews, as a decoder would.
    void feed(std::initializer_list<rv::_RawTpx3Pixel> hits)
    {
        // Leaves only this call's hits in the buffer for the preview pass; what earlier calls
        // accumulated stays.
        px.clearHits();
        for (const auto& h : hits)
            ASSERT_EQ(px.addPixels(&h, 1), 0);
        px.updatePreviewFromHits();
    }
    // Kind 0 is the integral preview, 1 the fading one. The caller must destroy() the frame.
    TestFrame* frame(u32 kind)
    {
        rv::IMpxFrame* f = px.createMpxFrame(kind);
        EXPECT_NE(f, nullptr);
        return static_cast<TestFrame*>(f);
    }
    static std::vector<std::string> subNames(TestFrame* f)
    {
        std::vector<std::string> names;
        for (rv::IMpxFrame* s : f->subFrames())
            names.push_back(static_cast<TestFrame*>(s)->name());
        return names;
    }
};

} // namespace

TEST_F(Tpx3PixelsPreviewTest, IntegralAndFadingValues)
{
    feed({makeRecord(5, 10, 3, 2), makeRecord(5, 20, 4, 1)});
    TestFrame* integral = frame(0);
    EXPECT_EQ(integral->frameType(), 7);
    // One 64-bit word per pixel: ToA from bit 0, ToT from bit 32, fine ToA from bit 42, hit count
    // from bit 48. The two hits give 10 + 20 = 30, 3 + 4 = 7, 2 + 1 = 3 and 2.
    const u64 packed = integral->pixelsU64()[5];
    EXPECT_EQ(packed & 0xFFFFFFFF, 30u);         // ToA sum
    EXPECT_EQ((packed >> 32) & 0x3FF, 7u);       // ToT sum
    EXPECT_EQ((packed >> 42) & 0x1F, 3u);        // fine ToA sum
    EXPECT_EQ(packed >> 48, 2u);                 // hits
    EXPECT_EQ(integral->findSubFrame("Event")->pixel(5), 2u);
    integral->destroy();

    TestFrame* fading = frame(1); // the latest hit
    const u64 last = fading->pixelsU64()[5];
    EXPECT_EQ(last & 0xFFFFFFFF, 20u);
    EXPECT_EQ((last >> 32) & 0x3FF, 4u);
    // ToA and ToT are replaced by the newer hit, but the count still adds up.
    EXPECT_EQ(last >> 48, 2u);
    EXPECT_EQ(fading->resetCount(), 1);
    EXPECT_EQ(fading->arrangeCount(), 0); // 256 x 256: no large-frame step
    fading->destroy();
}

TEST_F(Tpx3PixelsPreviewTest, SubFramesByOperationMode)
{
    feed({makeRecord(1, 100, 2, 12)});
    struct Case {
        u8 mode;
        bool ns;
        std::vector<std::string> names;
        u8 toaType;
    };
    const Case cases[] = {
        {0, true, {"ToA", "ToT", "Event"}, 9},
        {0, false, {"ToA", "ToT", "FTOA", "Event"}, 7},
        {1, true, {"ToA", "Event"}, 9},
        {3, true, {"ToT", "Event"}, 0},
    };
    for (const Case& c : cases) {
        // The hit is fed only once: mode and unit take effect when a frame is made, not when hits
        // are accumulated.
        dev.setOperationMode(c.mode);
        dev.setToaInNs(c.ns);
        TestFrame* f = frame(0);
        EXPECT_EQ(subNames(f), c.names) << int(c.mode) << c.ns;
        if (TestFrame* toa = f->findSubFrame("ToA")) {
            EXPECT_EQ(toa->frameType(), c.toaType);
            if (c.ns) {
                // One tick is 25 ns and fine ToA counts sixteenths of it backwards: 2500 - 18.75 =
                // 2481.25 ns.
                EXPECT_DOUBLE_EQ(toa->pixelsDouble()[1], 100 * 25.0 - 12 * 25.0 / 16);
            } else {
                EXPECT_EQ(toa->pixel(1), 100u);
            }
        }
        if (TestFrame* ftoa = f->findSubFrame("FTOA")) {
            EXPECT_EQ(ftoa->pixel(1), 12u);
        }
        // In this mode ToT carries a fine part. Without the exception for pixels with no hits, an
        // untouched one would show (0 - 8) / 16 = -0.5.
        if (c.mode == 3) {
            TestFrame* tot = f->findSubFrame("ToT");
            EXPECT_EQ(tot->frameType(), 9);
            EXPECT_DOUBLE_EQ(tot->pixelsDouble()[1], 2.25);  // 2 + (12 - 8) / 16
            EXPECT_DOUBLE_EQ(tot->pixelsDouble()[0], 0.0);   // no hits: 0 whatever ftoa holds
        } else if (TestFrame* tot = f->findSubFrame("ToT")) {
            EXPECT_EQ(tot->frameType(), 2);
            EXPECT_EQ(tot->pixel(1), 2u);
        }
        f->destroy();
    }
}

TEST_F(Tpx3PixelsPreviewTest, LargeFramesArePassedOnWithTheirSubFrames)
{
    // SetUp() sized the previews for the former matrix, so setPixDataSize() must run again after
    // this change.
    dev.setMatrix(512, 512);
    px.setPixDataSize(8); // previews sized to the four chips
    // Index 131075 is pixel 3 of the third block of 65536 and lies outside a single-chip preview.
    feed({makeRecord(3 + 2 * 65536, 7, 1, 0)});
    TestFrame* f = frame(0);
    EXPECT_EQ(f->pixelCount(), 512u * 512u);
    EXPECT_EQ(f->arrangeCount(), 1);
    for (rv::IMpxFrame* s : f->subFrames())
        EXPECT_EQ(static_cast<TestFrame*>(s)->arrangeCount(), 1);
    EXPECT_EQ(f->findSubFrame("Event")->pixel(3 + 2 * 65536), 1u);
    f->destroy();
}

TEST_F(Tpx3PixelsPreviewTest, FadingWindowAndTimeGoingBack)
{
    // The default window of 1 s is 40000000 ticks of 25 ns. With the newest hit at 40000200 the
    // limit is 200, so ToA 100 drops out and 30000000 stays.
    feed({makeRecord(1, 100, 1, 0), makeRecord(2, 30000000, 1, 0)});
    feed({makeRecord(3, 40000200, 1, 0)}); // 1 s later than pixel 1: it fades out
    // The pointer is read again after later feeds, so the container must keep this buffer in
    // place.
    const PixFrame* fade = px.fadePreviewData();
    EXPECT_EQ(fade[1].count, 0u);
    EXPECT_EQ(fade[2].toa, 30000000u); // within the window
    EXPECT_EQ(fade[3].toa, 40000200u);
    EXPECT_EQ(px.integralPreviewData()[1].count, 1u); // the integral keeps everything

    feed({makeRecord(4, 50, 1, 0)}); // the stream restarted: the whole fading preview starts afresh
    EXPECT_EQ(fade[2].count, 0u);
    EXPECT_EQ(fade[3].count, 0u);
    // The hit that reveals the jump back is not entered either; it only sets the last ToA.
    EXPECT_EQ(fade[4].count, 0u);
    EXPECT_EQ(px.lastToaTicks(), 50u);

    px.setFadeWindowSize(1e-6); // 40 ticks
    // Newest hit 100 minus 40 gives a limit of 60, which itself still counts: 59 is dropped, 60
    // stays.
    feed({makeRecord(6, 59, 1, 0), makeRecord(7, 60, 1, 0), makeRecord(5, 100, 1, 0)});
    EXPECT_EQ(fade[6].count, 0u);
    EXPECT_EQ(fade[7].count, 1u);
    EXPECT_EQ(fade[5].count, 1u);
}

TEST_F(Tpx3PixelsPreviewTest, PreviewHandedToTheDeviceAndMissingFrames)
{
    feed({makeRecord(1, 1, 1, 1)});
    dev.setPreview(true, false);
    rv::IMpxFrame* f = px.previewMpxFrame();
    EXPECT_EQ(dev.previewFrameCount(), 0);
    f->destroy();
    dev.setPreview(true, true);
    // An unknown kind such as 99 still yields a frame. The device gets the same pointer, yet the
    // test still has to destroy it.
    f = px.asIMpxFrame(99);
    EXPECT_EQ(dev.previewFrameCount(), 1);
    EXPECT_EQ(dev.lastPreviewFrame(), f);
    f->destroy();

    // When the host creates no frame, the caller gets null and must check for it.
    host.data().setFrameCreation(false);
    EXPECT_EQ(px.previewMpxFrame(), nullptr);
    EXPECT_EQ(px.frameCount(), 0u); // nothing seen by a preview pass yet
}

TEST_F(Tpx3PixelsPreviewTest, FrameWithoutAccumulatorIsReturnedEmpty)
{
    // Neither a device nor a buffer size is set, so there is nothing to copy from; the frame falls
    // back to 256 x 256 with zero pixels.
    PreviewPixels empty(&host);
    rv::IMpxFrame* f = empty.createMpxFrame(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width(), 256u);
    EXPECT_EQ(static_cast<TestFrame*>(f)->pixel(0), 0u);
    f->destroy();
}
