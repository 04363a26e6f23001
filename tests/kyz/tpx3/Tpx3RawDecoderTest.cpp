// Decoding of the raw data-driven Timepix3 stream across blocks.
#include "data/Tpx3RawDecoder.h"
#include "../../shared/Tpx3StreamBuilder.h"

#include <gtest/gtest.h>


namespace {

// Collects decoded hits through the 13-byte record, optionally refusing
// once `limit` hits are held.
struct CollectSink {
    Tpx3DecodeSetup setup;
    std::vector<ExpectedHit> hits;
    std::vector<std::pair<uint32_t, uint32_t>> tags;
    // The default is never reached, so such a sink accepts each hit offered.
    size_t limit = SIZE_MAX;

    bool pixel(uint64_t w)
    {
        // The refusal comes before anything is stored, so a refused hit must be offered again by a
        // later scan of the same block.
        if (hits.size() >= limit)
            return false;
        rv::_RawTpx3Pixel rec;
        // A byte that tpx3StoreRecord leaves unwritten stays 0xEE and spoils the comparison, where
        // a zeroed record could hide it.
        std::memset(&rec, 0xEE, sizeof rec);
        tpx3StoreRecord(&rec, tpx3DecodePixel(w, setup), setup.overflow);
        hits.push_back(fromRecord(rec));
        return true;
    }
    // The cast to 32 bits drops the 0x44 header, leaving the 32-bit value above the low 16 bits.
    // For 0x44000000B1234567 the pair is 0x0000B123 and 0x4567.
    void tag44(uint64_t w) { tags.emplace_back(uint32_t(w >> 16), uint32_t(w & 0xFFFF)); }
    void tag55(uint64_t w) { tags.emplace_back(uint32_t(w), 0x55u); }
};

// Scans the stream cut into blocks of the given sizes (cycled).
std::vector<ExpectedHit> scanInBlocks(const std::vector<uint8_t>& s, const std::vector<size_t>& sizes,
                                      CollectSink sink = CollectSink{})
{
    // One decoder serves the whole stream, since it carries the bytes of a cut packet from one
    // block to the next. Sizes must not be zero, or pos would stop advancing.
    Tpx3RawDecoder dec;
    size_t pos = 0, k = 0;
    while (pos < s.size()) {
        const size_t n = std::min(sizes[k++ % sizes.size()], s.size() - pos);
        std::vector<uint8_t> block(s.begin() + long(pos), s.begin() + long(pos + n)); // exact size: ASan sees overruns
        // A false return means that the sink refused a hit. Nothing here repeats the block, so the
        // sink needs a limit that the stream cannot reach.
        EXPECT_TRUE(dec.scan(block.data(), block.size(), sink));
        pos += n;
    }
    return sink.hits;
}

std::vector<ExpectedHit> expectedOf(const StreamBuilder& b, unsigned colShift = 4)
{
    std::vector<ExpectedHit> v;
    for (const TestHit& h : b.hits)
        v.push_back(expected(h, colShift));
    return v;
}

} // namespace

TEST(Tpx3RawDecoder, PacketExamples)
{
    Tpx3DecodeSetup s; // 16-phase column shift
    const uint8_t p0[8] = {0xB0, 0, 0, 0, 0, 0, 0, 0};
    Tpx3Hit h = tpx3DecodePixel(tpx3LoadPacket(p0), s);
    EXPECT_EQ(h.index, 0u);
    EXPECT_EQ(h.toa, 0u);
    EXPECT_EQ(h.tot, 0u);
    EXPECT_EQ(h.ftoa, 0u);

    // The last two bytes extend the 14-bit ToA upwards: 0x0102 << 14 is the sum expected below.
    const uint8_t p1[8] = {0xB0, 0, 0, 0, 0, 0, 0x01, 0x02};
    EXPECT_EQ(tpx3DecodePixel(tpx3LoadPacket(p1), s).toa, (1u << 22) + 2u * (1u << 14));

    const uint8_t p2[8] = {0xB0, 0x20, 0x40, 0, 0, 0x05, 0, 0}; // dcol 1, pix 4, FToA 5
    h = tpx3DecodePixel(tpx3LoadPacket(p2), s);
    // The address puts the hit in column 2 * 1 + 4 / 4 = 3 of row 0. Double column 1 adds 15 to
    // the fine time under this shift, while column 0 in the first packet added nothing.
    EXPECT_EQ(h.index, 3u);
    EXPECT_EQ(h.ftoa, 15u + 5u);

    // four-chip: channel 3 on chip position 2; ToA extension is 6 bits of byte 6
    Tpx3DecodeSetup q;
    q.quad = true;
    q.channelChip[3] = 2;
    // 0xC1 is binary 11 000001: the upper two bits give channel 3, which channelChip maps to 2,
    // and the lower six give the 1 that lands at bit 22 of the ToA. Each chip position moves the
    // index by 65536.
    const uint8_t p3[8] = {0xB0, 0x20, 0x40, 0, 0, 0, 0xC1, 0x02};
    h = tpx3DecodePixel(tpx3LoadPacket(p3), q);
    EXPECT_EQ(h.index, 3u + 2u * 65536u);
    EXPECT_EQ(h.chip, 2u);
    EXPECT_EQ(h.toa, (1u << 22) + 2u * (1u << 14));
}

TEST(Tpx3RawDecoder, RecordLayout)
{
    const Tpx3Hit h{0xABCDEF, 0x3FFFFFFF, 0x3FF, 30, 0};
    unsigned char rec[13];
    tpx3StoreRecord(reinterpret_cast<rv::_RawTpx3Pixel*>(rec), h, 1);
    // Three bytes of index and eight of ToA come first, low byte first. Byte 11 packs overflow in
    // bit 0, FToA in bits 1 to 5 and the low two bits of ToT in bits 6 and 7: 1 + 60 + 192 = 0xFD.
    // The last byte holds the upper eight bits of ToT.
    const unsigned char want[13] = {0xEF, 0xCD, 0xAB, 0xFF, 0xFF, 0xFF, 0x3F, 0, 0, 0, 0, 1 | (30 << 1) | (3 << 6), 0xFF};
    EXPECT_EQ(0, std::memcmp(rec, want, 13));
    const rv::_RawTpx3Pixel& r = *reinterpret_cast<rv::_RawTpx3Pixel*>(rec);
    EXPECT_EQ(fromRecord(r), (ExpectedHit{0xABCDEF, 0x3FFFFFFF, 30, 0x3FF, 1}));
}

TEST(Tpx3RawDecoder, ReferenceStreamInAnyBlockSplit)
{
    const StreamBuilder b = randomStream(false, 300, 7);
    const std::vector<ExpectedHit> want = expectedOf(b);
    // Block sizes that cut packets in every possible place, odd ones included.
    const std::vector<std::vector<size_t>> splits = {
        {1024}, {8}, {12}, {4}, {20, 12}, {1, 2, 3, 5, 7}, {13}, {1028, 36}, {b.bytes.size()}};
    // The unsplit stream is among the sizes, so a failure there points to decoding itself and a
    // failure elsewhere to the carry between blocks.
    for (const auto& sizes : splits)
        EXPECT_EQ(scanInBlocks(b.bytes, sizes), want) << "first block size " << sizes[0];
}

TEST(Tpx3RawDecoder, StoppedScanResumesWithoutRepeatingHits)
{
    const StreamBuilder b = randomStream(false, 300, 7);
    const std::vector<ExpectedHit> want = expectedOf(b);
    Tpx3RawDecoder dec;
    CollectSink sink;
    std::vector<ExpectedHit> got;
    const size_t bs = 256;
    for (size_t pos = 0; pos < b.bytes.size(); pos += bs) {
        std::vector<uint8_t> block(b.bytes.begin() + long(pos),
                                   b.bytes.begin() + long(std::min(pos + bs, b.bytes.size())));
        for (;;) {
            // The same block is offered until scan returns true. With 20 hits in a block the
            // attempts deliver 7, 7 and 6; a decoder that restarted the block would repeat the
            // first seven, and one that dropped the refused hit would lose the eighth.
            sink.limit = sink.hits.size() + 7; // room for 7 hits per attempt
            const bool done = dec.scan(block.data(), block.size(), sink);
            got.insert(got.end(), sink.hits.begin(), sink.hits.end());
            sink.hits.clear();
            if (done)
                break;
        }
    }
    EXPECT_EQ(got, want);
}

TEST(Tpx3RawDecoder, MarkerPacketsAreSkippedWhole)
{
    // The second half of the 0x44 packet starts with 0xB: it must not be
    // taken for a pixel hit.
    StreamBuilder b;
    // The second half of the 0x55 packet starts with 0xB as well, so stepping by four bytes after
    // either marker would produce a false hit.
    b.tag44(0x0000B123, 0x4567).tag55(0xB0000001).hit({5, 6, 100, 10, 1, 0});
    CollectSink sink;
    Tpx3RawDecoder dec;
    dec.scan(b.bytes.data(), b.bytes.size(), sink);
    ASSERT_EQ(sink.hits.size(), 1u);
    EXPECT_EQ(sink.hits[0], expected(b.hits[0]));
    ASSERT_EQ(sink.tags.size(), 2u);
    EXPECT_EQ(sink.tags[0], std::make_pair(0x0000B123u, 0x4567u));
    EXPECT_EQ(sink.tags[1], std::make_pair(0xB0000001u, 0x55u));
}

TEST(Tpx3RawDecoder, FilterDropsFillersButKeepsWholePackets)
{
    // A pixel packet whose second half looks like a filler word (FF FF xx FF).
    StreamBuilder b;
    b.filler().filler();
    // The packet's bytes are B0 00 00 00 FF FF 00 FF.
    const uint64_t w = uint64_t(0xB0) << 56 | 0xFFFF00FFull;
    putWord(b.bytes, w);
    b.filler().tag55(7).filler();
    std::vector<uint8_t> out;
    auto sinkOut = [&](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); };
    // cut so that the packet crosses the block end
    Tpx3RawDecoder dec;
    // Two four-byte fillers put the packet at bytes 8 to 15, so the cut at 12 separates its
    // halves. The next block then opens with FF FF 00 FF, which only the carried first half shows
    // to be data.
    for (size_t pos = 0; pos < b.bytes.size(); pos += 12) {
        std::vector<uint8_t> block(b.bytes.begin() + long(pos),
                                   b.bytes.begin() + long(std::min(pos + 12, b.bytes.size())));
        dec.filter(block.data(), block.size(), sinkOut);
    }
    std::vector<uint8_t> want;
    putWord(want, w);
    putWord(want, uint64_t(0x55) << 56 | 7);
    EXPECT_EQ(out, want);

    // a block of filler words only writes nothing
    StreamBuilder f;
    // A fresh decoder has no half packet waiting, so these same words count as fillers here.
    f.filler().filler().filler().filler();
    out.clear();
    Tpx3RawDecoder dec2;
    dec2.filter(f.bytes.data(), f.bytes.size(), sinkOut);
    EXPECT_TRUE(out.empty());
}

TEST(Tpx3RawDecoder, FilterDropsAFillerCutByABlockEnd)
{
    // Fillers and a plain word at every offset against block ends of 1 to 9 bytes.
    StreamBuilder b;
    // The third byte of a filler may vary, hence the second filler with 0x34.
    b.filler().tag55(7).filler(0x34);
    const uint8_t plain[4] = {0x12, 0x34, 0x56, 0x78}; // not a filler: kept
    b.bytes.insert(b.bytes.end(), plain, plain + 4);
    b.filler().tag44(0xB0000001u, 2).filler().filler();
    std::vector<uint8_t> want;
    putWord(want, uint64_t(0x55) << 56 | 7);
    want.insert(want.end(), plain, plain + 4);
    putWord(want, uint64_t(0x44) << 56 | uint64_t(0xB0000001u) << 16 | 2);
    // Sizes that are not multiples of four move the cut through the words: blocks of 9 end at
    // bytes 9, 18, 27 and 36, which is 1, 2, 3 and 0 bytes into a word.
    for (size_t size = 1; size <= 9; size++) {
        std::vector<uint8_t> out;
        auto sinkOut = [&](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); };
        Tpx3RawDecoder dec;
        for (size_t pos = 0; pos < b.bytes.size(); pos += size) {
            std::vector<uint8_t> block(b.bytes.begin() + long(pos),
                                       b.bytes.begin() + long(std::min(pos + size, b.bytes.size())));
            dec.filter(block.data(), block.size(), sinkOut);
        }
        EXPECT_EQ(out, want) << "blocks of " << size;
    }
}

TEST(Tpx3RawDecoder, EmptyBlockKeepsAPendingPacket)
{
    StreamBuilder b;
    b.tag55(9).tag55(10);
    CollectSink sink;
    Tpx3RawDecoder dec;
    ASSERT_TRUE(dec.scan(b.bytes.data(), 11, sink)); // the second packet is cut after 3 bytes
    EXPECT_EQ(3u, dec.pendingBytes());
    // An empty block must neither drop the three held bytes nor read through the null pointer. The
    // last five bytes then complete the packet, 3 + 5 = 8.
    EXPECT_TRUE(dec.scan(nullptr, 0, sink));
    EXPECT_EQ(3u, dec.pendingBytes());
    EXPECT_TRUE(dec.scan(b.bytes.data() + 11, 5, sink));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{9u, 0x55u}, {10u, 0x55u}}), sink.tags);

    std::vector<uint8_t> out;
    auto sinkOut = [&](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); };
    Tpx3RawDecoder filter;
    filter.filter(b.bytes.data(), 11, sinkOut);
    filter.filter(nullptr, 0, sinkOut);
    filter.filter(b.bytes.data() + 11, 5, sinkOut);
    // Neither packet is a filler, so the filter has to return the input byte for byte.
    EXPECT_EQ(b.bytes, out);
}

TEST(Tpx3RawDecoder, FilteredStreamDecodesToTheSameHits)
{
    const StreamBuilder b = randomStream(false, 300, 7);
    std::vector<uint8_t> filtered;
    auto sinkOut = [&](const uint8_t* d, size_t n) { filtered.insert(filtered.end(), d, d + n); };
    Tpx3RawDecoder dec;
    for (size_t pos = 0; pos < b.bytes.size(); pos += 1024) {
        std::vector<uint8_t> block(b.bytes.begin() + long(pos),
                                   b.bytes.begin() + long(std::min(pos + 1024, b.bytes.size())));
        dec.filter(block.data(), block.size(), sinkOut);
    }
    // Proves that something was removed; a filter that copied its input would pass the next check
    // as well.
    EXPECT_LT(filtered.size(), b.bytes.size());
    // Scanning uses blocks of 1000 where filtering used 1024, so the two passes cut the data at
    // different places.
    EXPECT_EQ(scanInBlocks(filtered, {1000}), expectedOf(b));
}

TEST(Tpx3RawDecoder, RandomBytesStayInsideTheBlocks)
{
    // The fixed seed and the plain use of rng() without a distribution give the same bytes in each
    // run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> s(rng() % 3000);
        // About a quarter of the bytes are forced to 0xB0 to 0xBF, so that many positions look
        // like the start of a pixel packet.
        for (auto& c : s)
            c = uint8_t(rng() % 4 == 0 ? 0xB0 | (rng() & 0xF) : rng());
        const std::vector<size_t> sizes = {1 + rng() % 64, 1 + rng() % 2048};
        const auto hits = scanInBlocks(s, sizes);
        // A hit uses up eight bytes, so more hits than this would mean that bytes were decoded
        // twice.
        EXPECT_LE(hits.size(), s.size() / 8);
        for (const auto& h : hits) {
            // The setup is single-chip, which bounds the index, and the fine time peaks at a shift
            // of 15 plus an FToA of 15.
            EXPECT_LT(h.index, 65536u);
            EXPECT_LE(h.ftoa, 30u);
        }
        std::vector<uint8_t> out;
        auto sinkOut = [&](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); };
        Tpx3RawDecoder dec;
        for (size_t pos = 0; pos < s.size(); pos += sizes[1]) {
            std::vector<uint8_t> block(s.begin() + long(pos), s.begin() + long(std::min(pos + sizes[1], s.size())));
            dec.filter(block.data(), block.size(), sinkOut);
        }
        // The filter may drop bytes or still hold a cut packet at the end, but it must not add
        // any.
        EXPECT_LE(out.size(), s.size());
    }
}
