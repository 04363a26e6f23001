// The vectorised decoding paths against the plain scan: the same records,
// byte for byte, on random streams cut at random block ends, with hit
// buffers that fill up on the way.
#include "data/Tpx3PixelsRing.h"
#include "data/Tpx3RawDecoderSimd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using SimdRecord = rv::_RawTpx3Pixel;

// Words of every kind, in random order: pixel packets with random payloads
// (whose second halves may look like heads or fillers), 0x44 and 0x55
// packets, filler words, words of random bytes, and runs of pixel packets
// long enough to fill whole windows.
std::vector<u8> randomStream(std::mt19937_64& rng, size_t bytes)
{
    std::vector<u8> s;
    s.reserve(bytes + 8);
    auto put64 = [&](u64 w) {
        for (int i = 7; i >= 0; --i)
            s.push_back(static_cast<u8>(w >> (8 * i)));
    };
    auto put32 = [&](u32 w) {
        for (int i = 3; i >= 0; --i)
            s.push_back(static_cast<u8>(w >> (8 * i)));
    };
    while (s.size() < bytes) {
        const unsigned kind = rng() % 100;
        if (kind < 55) {
            put64(u64(0xB) << 60 | (rng() & 0x0FFFFFFFFFFFFFFFull));
        } else if (kind < 60) {
            for (unsigned n = rng() % 40; n; --n)
                put64(u64(0xB) << 60 | (rng() & 0x0FFFFFFFFFFFFFFFull));
        } else if (kind < 66) {
            put64(u64(rng() & 1 ? 0x44 : 0x55) << 56 | (rng() & 0x00FFFFFFFFFFFFFFull));
        } else if (kind < 82) {
            put32(0xFFFF00FFu | u32(rng() & 0xFF) << 8);
        } else {
            put32(static_cast<u32>(rng()));
        }
    }
    return s;
}

// Decodes a stream cut into random blocks, emptying a hit buffer of cap
// records whenever it is full; returns the records as bytes, and the
// decoder's state after each block.
std::vector<u8> decodeAll(const std::vector<u8>& stream, const std::vector<size_t>& cuts, size_t cap,
                          const Tpx3DecodeSetup& setup, Tpx3RunDecoder fast, std::vector<size_t>& states)
{
    const Tpx3RunTables tables(setup);
    constexpr size_t GUARD = 16;
    std::vector<SimdRecord> buf(cap + GUARD);
    // the guard past the buffer must stay untouched
    std::memset(buf.data(), 0xA5, buf.size() * sizeof(SimdRecord));
    Tpx3RecordSink sink{buf.data(), 0, cap, setup, fast, &tables};
    std::vector<u8> out;
    auto empty = [&] {
        const u8* p = reinterpret_cast<const u8*>(buf.data());
        out.insert(out.end(), p, p + sink.n * sizeof(SimdRecord));
        sink.n = 0;
    };
    Tpx3RawDecoder dec;
    size_t start = 0;
    for (size_t end : cuts) {
        // each block in a buffer of its own size, so that reading past it shows under ASan
        std::vector<u8> block(stream.begin() + static_cast<std::ptrdiff_t>(start),
                              stream.begin() + static_cast<std::ptrdiff_t>(end));
        while (!dec.scan(block.data(), block.size(), sink)) {
            states.push_back(dec.resumePos());
            empty();
        }
        states.push_back(dec.pendingBytes() * 1000003u + dec.resumePos());
        start = end;
    }
    empty();
    const u8* guard = reinterpret_cast<const u8*>(buf.data() + cap);
    for (size_t i = 0; i < GUARD * sizeof(SimdRecord); ++i)
        if (guard[i] != 0xA5) {
            ADD_FAILURE() << "written past the hit buffer, byte " << i;
            break;
        }
    return out;
}

class Tpx3RawDecoderSimdTest : public ::testing::TestWithParam<Tpx3DecodePath> {
protected:
    void SetUp() override
    {
        if (!tpx3DecodePathSupported(GetParam()))
            GTEST_SKIP() << tpx3DecodePathName(GetParam()) << " not on this CPU";
        ASSERT_TRUE(tpx3SetDecodePath(GetParam()));
    }
    void TearDown() override { tpx3SetDecodePath(tpx3BestDecodePath()); }
};

TEST_P(Tpx3RawDecoderSimdTest, SameRecordsAsScanOnRandomStreamsAndCuts)
{
    const Tpx3RunDecoder fast = tpx3RunDecoder();
    if (GetParam() != TPX3_PATH_SCALAR) {
        ASSERT_NE(fast, nullptr);
    }
    std::mt19937_64 rng(11);
    for (unsigned round = 0; round < 60; ++round) {
        const std::vector<u8> stream = randomStream(rng, 2000 + rng() % 30000);
        // block ends anywhere (odd sizes too), now and then tiny blocks
        std::vector<size_t> cuts;
        for (size_t pos = 0; pos < stream.size();) {
            const size_t len = rng() % 4 == 0 ? 1 + rng() % 9 : 1 + rng() % 3000;
            pos = std::min(stream.size(), pos + len);
            cuts.push_back(pos);
        }
        Tpx3DecodeSetup setup;
        setup.colShift = tpx3ColShiftTable(static_cast<unsigned>(rng() % TPX3_COLSHIFT_COUNT));
        setup.quad = rng() % 2;
        for (u8& c : setup.channelChip)
            c = static_cast<u8>(rng() % 4);
        setup.overflow = static_cast<u8>(rng() % 2);
        // a buffer that fills now and then (down to one record), or holds all
        const size_t cap = round % 3 == 0 ? stream.size() / 8 + 1 : 1 + rng() % 200;

        std::vector<size_t> refStates, states;
        const std::vector<u8> ref = decodeAll(stream, cuts, cap, setup, nullptr, refStates);
        const std::vector<u8> got = decodeAll(stream, cuts, cap, setup, fast, states);
        ASSERT_EQ(got.size(), ref.size()) << "round " << round;
        for (size_t i = 0; i < ref.size(); ++i)
            ASSERT_EQ(got[i], ref[i]) << "round " << round << ", record " << i / sizeof(SimdRecord) << ", byte "
                                      << i % sizeof(SimdRecord);
        ASSERT_EQ(states, refStates) << "round " << round;
    }
}

struct RingPixels : Tpx3PixelsRing {
    explicit RingPixels(bool quad) : Tpx3PixelsRing(nullptr, quad) { overflowFlag = true; }
    void resetHits() { hitCount = 0; }
};

// The hit container on the path in use: ring blocks, a hit buffer that
// fills ("Pixel buffer full") and is emptied, four-chip channel positions.
std::vector<u8> decodeInRing(const std::vector<u8>& stream, bool quad)
{
    RingPixels px(quad);
    px.setQuadChannelMask(0x01000101); // channels 0, 1 and 3
    const size_t block = 4 * TPX3_RING_BLOCK_UNIT;
    px.reinit(3 * block, block); // room for 945 records
    std::vector<u8> out;
    auto take = [&] {
        const u8* p = reinterpret_cast<const u8*>(px.hitData());
        out.insert(out.end(), p, p + px.pixelCount() * sizeof(SimdRecord));
        px.resetHits();
    };
    for (size_t pos = 0; pos + block <= stream.size(); pos += block) {
        unsigned char* dst = px.blockToWrite();
        while (!dst) {
            if (px.processRawData() == -1035)
                take();
            dst = px.blockToWrite();
        }
        std::memcpy(dst, stream.data() + pos, block);
        px.blockWritten();
    }
    while (px.processRawData() == -1035)
        take();
    take();
    return out;
}

TEST_P(Tpx3RawDecoderSimdTest, HitContainerDecodesAsThePlainScan)
{
    std::mt19937_64 rng(12);
    const std::vector<u8> stream = randomStream(rng, 64 * TPX3_RING_BLOCK_UNIT);
    for (bool quad : {false, true}) {
        const std::vector<u8> got = decodeInRing(stream, quad);
        ASSERT_TRUE(tpx3SetDecodePath(TPX3_PATH_SCALAR));
        const std::vector<u8> ref = decodeInRing(stream, quad);
        ASSERT_TRUE(tpx3SetDecodePath(GetParam()));
        EXPECT_GT(ref.size(), 3000 * sizeof(SimdRecord));
        EXPECT_TRUE(got == ref) << (quad ? "four-chip" : "single chip");
    }
}

// The previews built from the same blocks: sums, latest hits, hit count.
std::vector<u8> previewOf(const std::vector<u8>& stream, bool quad)
{
    RingPixels px(quad);
    px.setQuadChannelMask(0x01010100); // channels 1, 2 and 3
    const size_t block = 4 * TPX3_RING_BLOCK_UNIT;
    px.reinit(stream.size() + block, block);
    for (size_t pos = 0; pos + block <= stream.size(); pos += block) {
        std::memcpy(px.blockToWrite(), stream.data() + pos, block);
        px.blockWritten();
        if (pos % (3 * block) == 0)
            px.processPreviewData();
    }
    px.processPreviewData();
    std::vector<u8> out;
    auto put = [&](const void* p, size_t n) {
        out.insert(out.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
    };
    put(px.integralPreviewData(), px.previewSize() * sizeof(PixFrame));
    put(px.fadePreviewData(), px.previewSize() * sizeof(PixFrame));
    const u64 counts[2] = {px.totalPixelCount(), px.lastToaTicks()};
    put(counts, sizeof counts);
    return out;
}

TEST_P(Tpx3RawDecoderSimdTest, PreviewsAsThePlainScan)
{
    std::mt19937_64 rng(13);
    const std::vector<u8> stream = randomStream(rng, 64 * TPX3_RING_BLOCK_UNIT);
    for (bool quad : {false, true}) {
        const std::vector<u8> got = previewOf(stream, quad);
        ASSERT_TRUE(tpx3SetDecodePath(TPX3_PATH_SCALAR));
        const std::vector<u8> ref = previewOf(stream, quad);
        ASSERT_TRUE(tpx3SetDecodePath(GetParam()));
        EXPECT_TRUE(got == ref) << (quad ? "four-chip" : "single chip");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Tpx3RawDecoderSimdTest,
                         ::testing::Values(TPX3_PATH_SCALAR, TPX3_PATH_AVX2, TPX3_PATH_AVX512),
                         [](const ::testing::TestParamInfo<Tpx3DecodePath>& info) {
                             return std::string(tpx3DecodePathName(info.param));
                         });

} // namespace
