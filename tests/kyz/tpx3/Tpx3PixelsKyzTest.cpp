// The kyz Timepix3 hit container: raw blocks in, hit records, files and
// previews out.
// ctest-labels: threaded
#include "tpx3/Tpx3PixelsKyz.h"

#include "data/Tpx3HitFileReader.h"
#include "../../shared/Tpx3StreamBuilder.h"
#include "Tpx3RingBlocks.h"

#include "TestDev.h"
#include "TestFrame.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using HwKyz::Tpx3PixelsKyz;

namespace {

struct Kyz : Tpx3PixelsKyz {
    using Tpx3PixelsKyz::Tpx3PixelsKyz;
    u64 lines() const { return lineIndex; }
};

struct Tpx3PixelsKyzTest : ::testing::Test {
    TestTarvo host{"kyzpixels"};

    std::string path(const std::string& name) const { return host.rootDir() + "/" + name; }

    // Writes the stream into the ring block by block (the last one padded
    // with filler words); after each block `afterBlock` runs (event 3).
    template <class F>
    static void push(Tpx3PixelsRing& px, const std::vector<uint8_t>& s, F afterBlock)
    {
        for (size_t i = 0; i < ringBlocksOf(px, s); ++i) {
            unsigned char* b = px.blockToWrite();
            ASSERT_NE(b, nullptr) << "ring full at byte " << i * px.blockSize();
            writeRingBlock(px, s, i, b);
            afterBlock();
        }
    }
    static void push(Tpx3PixelsRing& px, const std::vector<uint8_t>& s)
    {
        push(px, s, [] {});
    }

    static std::vector<ExpectedHit> hitsOf(Tpx3PixelsRing& px)
    {
        std::vector<ExpectedHit> v;
        const rv::_RawTpx3Pixel* h = px.hitData();
        for (u64 i = 0; i < px.pixelCount(); ++i)
            v.push_back(fromRecord(h[i]));
        return v;
    }
};

} // namespace

TEST_F(Tpx3PixelsKyzTest, ReferenceStreamDecodesToItsHits)
{
    Kyz px(&host, false);
    px.reinit(8 * 1024, 1024);
    px.setMeasParameters(2, true);
    const StreamBuilder b = randomStream(false);
    push(px, b.bytes, [&] { px.onEvent(3); });
    std::vector<ExpectedHit> want;
    for (const TestHit& h : b.hits)
        want.push_back(expected(h, 2, nullptr, 1));
    EXPECT_EQ(hitsOf(px), want);
    EXPECT_TRUE(px.isDecoded());
    EXPECT_TRUE(host.hostLog().entries().empty() || host.hostLog().entries().back().source == "kyz");
}

TEST_F(Tpx3PixelsKyzTest, FourChipLayout)
{
    Kyz px(&host, true);
    px.setQuadChannelMask(0x01010001); // channels 0, 2, 3 enabled
    EXPECT_EQ(px.quadChannelMask(), 0xDu);
    EXPECT_EQ(px.quadChannelChip(0), 0u);
    EXPECT_EQ(px.quadChannelChip(2), 1u);
    EXPECT_EQ(px.quadChannelChip(3), 2u);
    px.setQuadChannelMask(0x01000100); // channels 1 and 3; channels 0 and 2 keep their positions
    EXPECT_EQ(px.quadChannelChip(0), 0u);
    EXPECT_EQ(px.quadChannelChip(1), 0u);
    EXPECT_EQ(px.quadChannelChip(2), 1u);
    EXPECT_EQ(px.quadChannelChip(3), 1u);
    px.setQuadChannelMask(0x01010101);

    px.reinit(16 * 1024, 1024);
    const StreamBuilder b = randomStream(true);
    push(px, b.bytes, [&] { px.onEvent(3); });
    const unsigned chips[4] = {0, 1, 2, 3};
    std::vector<ExpectedHit> want;
    for (const TestHit& h : b.hits)
        want.push_back(expected(h, 4, chips));
    EXPECT_EQ(hitsOf(px), want);

    // the hit file carries the chip position in its last column
    px.onEvent(1);
    ASSERT_EQ(px.save(path("quad.t3p").c_str(), 0, 0), 0);
    Tpx3HitFileReader rd;
    std::vector<Tpx3FileHit> hits;
    ASSERT_EQ(rd.loadT3p(path("quad.t3p").c_str(), hits), 0);
    ASSERT_EQ(hits.size(), b.hits.size());
    for (size_t i = 0; i < hits.size(); ++i)
        ASSERT_EQ(hits[i].last, b.hits[i].channel) << i;
}

TEST_F(Tpx3PixelsKyzTest, FullHitBufferDeliversEveryHitOnce)
{
    Kyz px(&host, false);
    px.reinit(4 * 1024, 1024); // room for 315 records
    const StreamBuilder b = randomStream(false, 700, 9);
    std::vector<ExpectedHit> got;
    int fullCount = 0;
    auto drain = [&] {
        // the host reads what is there; the error event then empties the buffer
        std::vector<rv::_RawTpx3Pixel> out(px.pixelCount() + 1);
        ASSERT_EQ(px.rawPixels(out.data(), px.pixelCount()), 0);
        for (u64 i = 0; i < px.pixelCount(); ++i)
            got.push_back(fromRecord(out[i]));
        px.onEvent(4);
        px.onEvent(1);
    };
    push(px, b.bytes, [&] {
        if (px.processRawData() == -1035) {
            ++fullCount;
            drain();
            EXPECT_EQ(px.processRawData(), 0);
        }
    });
    drain();
    EXPECT_GT(fullCount, 0);
    EXPECT_TRUE(host.hostLog().contains("Pixel buffer full"));
    std::vector<ExpectedHit> want;
    for (const TestHit& h : b.hits)
        want.push_back(expected(h));
    EXPECT_EQ(got, want);
}

// A hit buffer the host resizes with setPixDataSize takes as many hits as it
// holds: more than the ring's records in one event 3, or fewer (the
// full-buffer rule).
TEST_F(Tpx3PixelsKyzTest, HitBufferResizedByTheHostTakesWhatItHolds)
{
    const StreamBuilder b = randomStream(false, 11000, 12);
    std::vector<ExpectedHit> want;
    for (const TestHit& h : b.hits)
        want.push_back(expected(h));
    struct Case {
        u64 capacity;
        bool full;
    };
    for (const Case c : {Case{12000, false}, Case{4000, true}}) {
        SCOPED_TRACE(c.capacity);
        Kyz px(&host, false);
        px.reinit(128 * 1024, 1024); // 128 blocks, 10082 records
        ASSERT_EQ(px.setPixDataSize(c.capacity), 0);
        push(px, b.bytes);
        ASSERT_GT(want.size(), 10082u); // more than the ring's records
        EXPECT_EQ(px.processRawData(), c.full ? -1035 : 0);
        const std::vector<ExpectedHit> got = hitsOf(px);
        ASSERT_EQ(got.size(), c.full ? c.capacity : want.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    }
}

TEST_F(Tpx3PixelsKyzTest, RingSizesAreMadeWhole)
{
    Kyz px(&host, false);
    struct Case {
        u64 ring, block, wantRing, wantBlock;
    } const cases[] = {
        {8 << 20, 1 << 20, 8 << 20, 1 << 20},
        {1 << 20, 1, 1 << 20, 1024},    // a 1-byte block would lose most of each pipe transfer
        {10000, 1500, 8192, 2048},      // whole KiB, whole blocks
        {1000, 0, 2048, 1024},          // a block of 0 bytes
        {1000, 4096, 8192, 4096},       // a block larger than the ring: two blocks
    };
    for (const Case& c : cases) {
        EXPECT_EQ(px.reinit(c.ring, c.block), 0);
        EXPECT_EQ(px.ringSize(), c.wantRing) << c.ring << "/" << c.block;
        EXPECT_EQ(px.blockSize(), c.wantBlock) << c.ring << "/" << c.block;
        EXPECT_EQ(px.pixelCapacity(), c.wantRing / 13);
        size_t blocks = 0;
        while (unsigned char* blk = px.blockToWrite()) {
            std::memset(blk, 0xFF, px.blockSize()); // ASan checks the whole block is inside the ring
            px.blockWritten();
            ++blocks;
        }
        EXPECT_EQ(blocks * c.wantBlock, c.wantRing);
    }
}

TEST_F(Tpx3PixelsKyzTest, RawFilesRoundTrip)
{
    for (bool quad : {false, true}) {
        for (bool filter : {false, true}) {
            Kyz px(&host, quad);
            if (quad)
                px.setQuadChannelMask(0x01010100); // channels 1-3 on chips 0-2
            px.reinit(64 * 1024, 1024);
            const StreamBuilder b = randomStream(quad, 600, quad * 2 + filter);
            const std::string f = path(std::string("raw") + (quad ? "q" : "s") + (filter ? "f" : "") + ".t3r");
            // two saves while acquiring: the file grows, the header is written once
            const size_t half = b.bytes.size() / 2 / 1024 * 1024;
            push(px, std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + long(half)));
            ASSERT_EQ(px.save(f.c_str(), 0, filter ? 1 : 0), 0);
            px.onEvent(3); // saving: nothing is decoded
            EXPECT_EQ(px.pixelCount(), 0u);
            push(px, std::vector<uint8_t>(b.bytes.begin() + long(half), b.bytes.end()));
            ASSERT_EQ(px.save(f.c_str(), 0, filter ? 1 : 0), 0);

            const std::string content = TestTarvo::readFile(f);
            ASSERT_GE(content.size(), 16u);
            if (!filter) {
                EXPECT_EQ(content.size(), 16 + (b.bytes.size() + 1023) / 1024 * 1024);
            } else {
                EXPECT_LT(content.size(), 16 + b.bytes.size());
            }
            Tpx3HitFileReader rd;
            Tpx3RawFileHeader header;
            std::vector<rv::_RawTpx3Pixel> hits;
            ASSERT_EQ(rd.loadT3r(f.c_str(), header, hits), 0) << rd.lastError();
            EXPECT_EQ(header.kind, quad ? 2 : 1);
            EXPECT_EQ(header.tag, quad ? "QUAD" : "USB3");
            EXPECT_EQ(header.colShiftIndex, 4);
            EXPECT_EQ(header.channelMask, quad ? 0xEu : 0u);
            const unsigned chips[4] = {0, 0, 1, 2};
            ASSERT_EQ(hits.size(), b.hits.size());
            for (size_t i = 0; i < hits.size(); ++i)
                ASSERT_EQ(fromRecord(hits[i]), expected(b.hits[i], 4, quad ? chips : nullptr)) << i;
            EXPECT_TRUE(TestTarvo::fileExists(f + ".info"));
        }
    }
}

TEST_F(Tpx3PixelsKyzTest, RawHeaderBytes)
{
    Kyz single(&host, false);
    unsigned char h[16];
    single.rawHeader(h);
    const unsigned char want[16] = {0xDA, 0x01, 0x01, 'U', 'S', 'B', '3', 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(h, want, 16));

    Kyz quad(&host, true);
    quad.setQuadChannelMask(0x01010001);
    quad.setMeasParameters(3, false);
    quad.rawHeader(h);
    const unsigned char wantQ[16] = {0xDA, 0x02, 0x01, 'Q', 'U', 'A', 'D', 0x03, 0x0D, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(h, wantQ, 16));
}

TEST_F(Tpx3PixelsKyzTest, FilteredRawFileOfFillersOnly)
{
    Kyz px(&host, false);
    px.reinit(4 * 1024, 1024);
    push(px, std::vector<uint8_t>(1024, 0xFF));
    ASSERT_EQ(px.save(path("fill.t3r").c_str(), 0, 1), 0);
    EXPECT_EQ(TestTarvo::readFile(path("fill.t3r")).size(), 16u);
}

TEST_F(Tpx3PixelsKyzTest, HitFilesDecodedFromTheRing)
{
    Kyz px(&host, false);
    px.reinit(4 * 1024, 1024); // room for 315 records
    StreamBuilder b;
    b.tag44(1, 2).hit({3, 4, 1000, 20, 3, 0}).tag55(77).filler();
    const StreamBuilder more = randomStream(false, 500, 3);
    b.bytes.insert(b.bytes.end(), more.bytes.begin(), more.bytes.end());
    b.hits.insert(b.hits.end(), more.hits.begin(), more.hits.end());

    // saves while acquiring take the blocks out of the ring: four blocks
    // (more hits than the hit buffer holds) per save
    const std::string f = path("ring.t3pa");
    for (size_t pos = 0; pos < b.bytes.size(); pos += 4096) {
        push(px, std::vector<uint8_t>(b.bytes.begin() + long(pos),
                                      b.bytes.begin() + long(std::min(pos + 4096, b.bytes.size()))));
        ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
        if (pos == 0) {
            EXPECT_EQ(px.pixelCount(), px.pixelCapacity());
        }
    }
    const std::string text = TestTarvo::readFile(f);
    const std::string start = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n" // header
                              "0\t0\t1\t0\t2\t10\n"          // 0x44 packet 44 00 00 00 00 01 00 02
                              "1\t1027\t1000\t20\t18\t0\n"   // x 3, y 4: fine ToA 3 + column shift 15
                              "2\t0\t0\t0\t77\t20\n";        // 0x55 packet
    EXPECT_EQ(text.substr(0, start.size()), start);
    Tpx3HitFileReader rd;
    std::vector<Tpx3FileHit> lines;
    ASSERT_EQ(rd.loadT3pa(f.c_str(), lines), 0) << rd.lastError();
    std::vector<ExpectedHit> got;
    for (const Tpx3FileHit& l : lines)
        if (l.last < 10)
            got.push_back(ExpectedHit{l.index, l.toa, l.ftoa, l.tot, l.last});
    std::vector<ExpectedHit> want;
    for (const TestHit& h : b.hits)
        want.push_back(expected(h));
    EXPECT_EQ(got, want); // every hit, although the hit buffer filled up
    EXPECT_TRUE(host.hostLog().contains("Pixel buffer full"));
    EXPECT_EQ(px.lines(), lines.size());

    // binary records: no marker packets
    Kyz px2(&host, false);
    px2.reinit(64 * 1024, 1024);
    push(px2, b.bytes);
    ASSERT_EQ(px2.save(path("ring.t3p").c_str(), 0, 0), 0);
    EXPECT_EQ(TestTarvo::readFile(path("ring.t3p")).size(), 16 * b.hits.size());
    EXPECT_EQ(px2.pixelCount(), b.hits.size());

    // hits already decoded: the hit buffer is written and the ring left alone
    Kyz px3(&host, false);
    px3.reinit(64 * 1024, 1024);
    push(px3, b.bytes, [&] { px3.onEvent(3); });
    ASSERT_EQ(px3.save(path("dec.t3p").c_str(), 0, 0), 0);
    EXPECT_EQ(TestTarvo::readFile(path("dec.t3p")), TestTarvo::readFile(path("ring.t3p")));
    // later saves add each hit once: the decoded ones are not written again,
    // and the blocks that arrived meanwhile (not decoded while saving) follow
    const StreamBuilder later = randomStream(false, 300, 9);
    push(px3, later.bytes, [&] { px3.onEvent(3); });
    ASSERT_EQ(px3.save(path("dec.t3p").c_str(), 0, 0), 0);
    ASSERT_EQ(px3.save(path("dec.t3p").c_str(), 0, 0), 0); // nothing new
    EXPECT_EQ(px3.dataRing().unreadCount(), 0u);
    Tpx3HitFileReader rd3;
    std::vector<Tpx3FileHit> recs;
    ASSERT_EQ(rd3.loadT3p(path("dec.t3p").c_str(), recs), 0) << rd3.lastError();
    std::vector<ExpectedHit> gotAll, wantAll;
    for (const Tpx3FileHit& r : recs)
        gotAll.push_back(ExpectedHit{r.index, r.toa, r.ftoa, r.tot, r.last});
    const StreamBuilder* const parts[] = {&b, &later};
    for (const StreamBuilder* part : parts)
        for (const TestHit& h : part->hits)
            wantAll.push_back(expected(h));
    EXPECT_EQ(gotAll, wantAll);
    EXPECT_EQ(px3.pixelCount(), b.hits.size() + later.hits.size()); // the decoded hits stay
}

TEST_F(Tpx3PixelsKyzTest, PreviewFromRawBlocks)
{
    TestDev dev;
    Kyz px(&host, false);
    px.setDevice(&dev);
    px.reinit(8 * 1024, 1024);
    StreamBuilder b;
    b.hit({1, 0, 100, 5, 2, 0}).hit({1, 0, 200, 6, 0, 0}).hit({2, 0, 300, 0, 0, 0}); // ToT 0: not shown
    push(px, b.bytes);
    EXPECT_EQ(px.frameCount(), 0u);
    rv::IMpxFrame* f = px.previewMpxFrame(); // fading preview (frame type 1)
    ASSERT_NE(f, nullptr);
    const u64 v = static_cast<TestFrame*>(f)->pixelsU64()[1];
    EXPECT_EQ(v & 0xFFFFFFFF, 200u);
    EXPECT_EQ(v >> 48, 2u);
    EXPECT_EQ(static_cast<TestFrame*>(f)->pixel(2), 0u);
    f->destroy();
    EXPECT_EQ(px.totalPixelCount(), 2u);
    EXPECT_EQ(px.frameCount(), 1u);
    EXPECT_EQ(px.integralPreviewData()[1].toa, 300u);

    // a block without pixel hits leaves the fading preview as it was
    push(px, std::vector<uint8_t>(64, 0xFF));
    EXPECT_EQ(px.processPreviewData(), 0);
    EXPECT_EQ(px.fadePreviewData()[1].toa, 200u);
    EXPECT_EQ(px.processPreviewData(), 1); // nothing new
    // the decoder still gets every block
    px.processRawData();
    EXPECT_EQ(px.pixelCount(), 3u);
}

// The fading preview drops an entry once it is older than the window, block
// by block; blocks that can age nothing out are not scanned, so a hit older
// than the entries held must still bring the next scan on.
TEST_F(Tpx3PixelsKyzTest, FadingPreviewAgesEntriesOutBlockByBlock)
{
    TestDev dev;
    Kyz px(&host, false);
    px.setDevice(&dev);
    px.reinit(8 * 1024, 1024);
    px.setFadeWindowSize(1e-6); // 40 ticks
    auto block = [&](std::initializer_list<TestHit> hits) {
        StreamBuilder b;
        for (const TestHit& h : hits)
            b.hit(h);
        push(px, b.bytes);
        ASSERT_EQ(px.processPreviewData(), 0);
    };
    auto fadeToa = [&](unsigned pixel) { return px.fadePreviewData()[pixel].toa; };
    block({{1, 0, 100, 5, 0, 0}, {2, 0, 1000, 5, 0, 0}});
    EXPECT_EQ(fadeToa(1), 0u); // 100 < 1000 - 40
    EXPECT_EQ(fadeToa(2), 1000u);
    block({{3, 0, 1020, 5, 0, 0}});
    EXPECT_EQ(fadeToa(2), 1000u); // within the window of 1020
    EXPECT_EQ(fadeToa(3), 1020u);
    block({{4, 0, 1100, 5, 0, 0}});
    EXPECT_EQ(fadeToa(2), 0u);
    EXPECT_EQ(fadeToa(3), 0u);
    EXPECT_EQ(fadeToa(4), 1100u);
    block({{5, 0, 1050, 5, 0, 0}, {6, 0, 1120, 5, 0, 0}}); // 1050 is older than anything held
    EXPECT_EQ(fadeToa(4), 1100u);
    EXPECT_EQ(fadeToa(5), 0u);
    EXPECT_EQ(fadeToa(6), 1120u);
    EXPECT_EQ(px.integralPreviewData()[5].toa, 1050u); // the integral keeps every hit
    EXPECT_EQ(px.totalPixelCount(), 6u);
}

TEST_F(Tpx3PixelsKyzTest, EventsAndRelease)
{
    Kyz* px = new Kyz(&host, false);
    px->reinit(4 * 1024, 1024);
    StreamBuilder b;
    b.hit({1, 1, 1, 1, 1, 0});
    px->setProcessDataEnabled(false);
    push(*px, b.bytes, [&] { px->onEvent(3); });
    EXPECT_EQ(px->pixelCount(), 0u);
    px->setProcessDataEnabled(true);
    px->onEvent(3);
    EXPECT_EQ(px->pixelCount(), 1u);

    const u32 v = 1;
    px->addMetaData("x", "y", DT_U32, &v, 4);
    px->reinit(4 * 1024, 1024);
    EXPECT_EQ(px->pixelCount(), 0u);
    EXPECT_EQ(px->metaDataCount(), 0u);

    px->incRefCount();
    EXPECT_EQ(px->destroy(), -1);
    EXPECT_EQ(px->destroy(), 0); // handed to the host's data manager
    ASSERT_EQ(host.data().releaseNotices().size(), 1u);
    EXPECT_EQ(host.data().releaseNotices()[0], static_cast<rv::IData*>(px));
    delete px; // the test host only records the hand-over
}

TEST_F(Tpx3PixelsKyzTest, AcquisitionDecodeAndPreviewThreads)
{
    // The acquisition thread fills blocks, the event thread decodes them and
    // the host's thread takes previews, all at once.
    TestDev dev;
    Kyz px(&host, false);
    px.setDevice(&dev);
    px.reinit(16 * 1024, 1024);
    const StreamBuilder b = randomStream(false, 1200, 21);
    std::atomic<bool> written{false}, decodedAll{false};
    std::atomic<int> events{0};
    std::thread acq([&] {
        const size_t bs = px.blockSize();
        for (size_t pos = 0; pos < b.bytes.size();) {
            unsigned char* blk = px.blockToWrite();
            if (!blk) {
                std::this_thread::yield();
                continue;
            }
            const size_t n = std::min(bs, b.bytes.size() - pos);
            std::memcpy(blk, b.bytes.data() + pos, n);
            std::memset(blk + n, 0xFF, bs - n);
            px.blockWritten();
            ++events;
            pos += n;
        }
        written = true;
    });
    std::thread dispatch([&] {
        while (!written || events > 0) {
            if (events > 0) {
                --events;
                px.onEvent(3);
            } else {
                std::this_thread::yield();
            }
        }
        px.onEvent(3);
        decodedAll = true;
    });
    int frames = 0;
    do { // at least one preview, however fast the other two threads are done
        rv::IMpxFrame* f = px.previewMpxFrame();
        if (f) {
            ++frames;
            f->destroy();
        }
    } while (!decodedAll);
    acq.join();
    dispatch.join();
    std::vector<ExpectedHit> want;
    for (const TestHit& h : b.hits)
        want.push_back(expected(h));
    EXPECT_EQ(hitsOf(px), want);
    EXPECT_GT(frames, 0);
}

TEST_F(Tpx3PixelsKyzTest, SaveStartedWhileDecodingTakesTheRestOfTheStream)
{
    // The event thread decodes blocks as they come; the host starts saving
    // the raw stream in the middle. Every hit ends up either decoded or in
    // the file, once, with the packet cut at the hand-over joined.
    Kyz px(&host, false);
    px.reinit(64 * 1024, 1024);
    const StreamBuilder b = randomStream(false, 3000, 17);
    const std::string f = path("handover.t3r");
    std::atomic<int> pending{0};
    std::atomic<bool> written{false};
    std::thread dispatch([&] {
        while (!written || pending > 0) {
            if (pending > 0) {
                --pending;
                px.onEvent(3);
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::atomic<bool> startSave{false};
    std::atomic<int> saves{0};
    std::thread saver([&] {
        while (!startSave)
            std::this_thread::yield();
        while (!written) {
            EXPECT_EQ(px.save(f.c_str(), 0, 0), 0);
            ++saves;
        }
    });
    const size_t third = b.bytes.size() / 3 / 1024 * 1024; // whole blocks
    push(px, std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + long(third)), [&] { ++pending; });
    startSave = true; // while the event thread may still be decoding
    while (saves == 0)
        std::this_thread::yield();
    push(px, std::vector<uint8_t>(b.bytes.begin() + long(third), b.bytes.end()), [&] { ++pending; });
    written = true;
    saver.join();
    dispatch.join();
    ASSERT_EQ(px.save(f.c_str(), 0, 0), 0); // what is left

    std::vector<ExpectedHit> got = hitsOf(px);
    Tpx3HitFileReader rd;
    Tpx3RawFileHeader header;
    std::vector<rv::_RawTpx3Pixel> raw;
    ASSERT_EQ(rd.loadT3r(f.c_str(), header, raw), 0) << rd.lastError();
    for (const auto& r : raw)
        got.push_back(fromRecord(r));
    std::vector<ExpectedHit> want;
    for (const TestHit& h : b.hits)
        want.push_back(expected(h));
    EXPECT_EQ(got, want);
    EXPECT_GT(raw.size(), 0u);
}
