// ctest-labels: threaded
// The Tandrel hit container while the acquisition thread decodes and the
// host reads at once: the stream is decoded outside the data lock and
// handed over in short locked steps, and a host that empties the buffer
// quickly or slowly (holding the lock a while, reading previews meanwhile)
// gets every record exactly once and in the stream's order.
#include "tpx3/Tpx3PixelsTdqx.h"

#include "TestTarvo.h"
#include "kyz/tpx3/SimTpx3Chip.h"
#include "runtime/TimeUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using HwTandrel::Tpx3PixelsTdqx;
using Bytes = std::vector<u8>;

// n hits 3 ticks apart over the whole matrix, a time stamp before the first
// hit of every 8192-tick period, board words now and then.
Bytes makeStream(size_t n)
{
    Bytes s;
    u64 period = ~u64(0);
    for (size_t i = 0; i < n; i++) {
        const u64 toa = 1000 + 3 * i;
        if ((toa >> 13) != period) {
            period = toa >> 13;
            const u8 stamp[6] = {0xAA, 0xBB, 0xCC, 0, u8((period >> 8) & 0x0F), u8(period)};
            s.insert(s.end(), stamp, stamp + 6);
        }
        if (i % 997 == 0) {
            const u8 word[6] = {0x44, 0, u8(i >> 16), u8(i >> 8), u8(i), 1};
            s.insert(s.end(), word, word + 6);
        }
        SimTpx3Hit h;
        h.x = u8(i * 7);
        h.y = u8(i / 256);
        h.toa = u32(toa & 0x3FFF);
        h.tot = u16(1 + i % 1000);
        h.ftoa = u8(i % 16);
        u8 p[8];
        SimTpx3Chip::encodeHit(h, p);
        s.insert(s.end(), p, p + 6);
    }
    return s;
}

// The records of the whole stream decoded in one go, on one thread.
std::vector<rv::_RawTpx3Pixel> decodeAtOnce(const Bytes& s)
{
    auto* px = new Tpx3PixelsTdqx(nullptr);
    EXPECT_EQ(0, px->reinit(s.size() / 6 + 10, s.size() + 16));
    std::memcpy(px->dataToWrite(), s.data(), s.size());
    px->dataWritten(s.size());
    bool finished = false, flag = false, overflow = false;
    EXPECT_EQ(0, px->processRawData(finished, flag, overflow));
    std::vector<rv::_RawTpx3Pixel> out(px->pixelCount());
    px->rawPixels(out.data(), out.size());
    px->destroy();
    return out;
}

struct HostSpeed {
    const char* name;
    double pause;    // s between reads
    double inLock;   // s the host holds the lock after reading
};

} // namespace

TEST(TandrelTdqxOverlap, EveryRecordReachesTheHostOnceAndInOrder)
{
    const Bytes stream = makeStream(150000);
    const std::vector<rv::_RawTpx3Pixel> want = decodeAtOnce(stream);
    ASSERT_GT(want.size(), 150000u);

    const HostSpeed speeds[] = {{"fast host", 0.0, 0.0}, {"slow host", 0.0005, 0.0002}};
    for (const HostSpeed& speed : speeds) {
        SCOPED_TRACE(speed.name);
        TestTarvo host("tdqxoverlap");
        auto* px = new Tpx3PixelsTdqx(&host);
        ASSERT_EQ(0, px->reinit(want.size() + 10, 100000));
        std::atomic<bool> decoderDone{false};
        std::atomic<int> decodeErrors{0};

        // The acquisition thread's part: blocks of varying sizes, decoded
        // as they come, handed over after some of them.
        std::thread decoder([&] {
            std::mt19937 rng(7);
            size_t at = 0;
            while (at < stream.size()) {
                const size_t n = std::min<size_t>({stream.size() - at, 1 + rng() % 9000, px->dataToWriteSize()});
                std::memcpy(px->dataToWrite(), stream.data() + at, n);
                px->dataWritten(n);
                at += n;
                bool finished = false, flag = false, overflow = false;
                if (px->decodeRawData(finished, flag, overflow) != 0)
                    decodeErrors++;
                if (rng() % 3 == 0)
                    px->handOverHits();
            }
            px->handOverHits();
            decoderDone = true;
        });

        // The host: takes whatever is held and empties the buffer, reading
        // a preview now and then.
        std::vector<rv::_RawTpx3Pixel> got;
        std::vector<rv::_RawTpx3Pixel> chunk;
        const double deadline = getPrecTime() + 30.0;
        for (unsigned round = 0; getPrecTime() < deadline; round++) {
            const bool last = decoderDone.load();
            if (px->lock(10000) != 0) {
                ADD_FAILURE() << "the data lock was not had";
                break;
            }
            const u64 n = px->pixelCount();
            chunk.resize(n);
            const int rc = n ? px->rawPixels(chunk.data(), n) : 0;
            px->onEvent(4); // read: emptied
            if (speed.inLock > 0)
                sleepThread(speed.inLock);
            px->unlock();
            EXPECT_EQ(0, rc);
            got.insert(got.end(), chunk.begin(), chunk.end());
            if (round % 50 == 0) {
                rv::IMpxFrame* preview = px->previewMpxFrame();
                EXPECT_NE(nullptr, preview);
                if (preview)
                    preview->destroy();
            }
            if (last)
                break;
            if (speed.pause > 0)
                sleepThread(speed.pause);
        }
        decoder.join();
        EXPECT_EQ(0, decodeErrors.load());
        EXPECT_EQ(0u, px->hitsWaiting());
        EXPECT_EQ(want.size(), px->totalPixelCount());
        ASSERT_EQ(want.size(), got.size());
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(rv::_RawTpx3Pixel)));
        px->destroy();
    }
}

// A host that does not empty the buffer finds every block behind the ones
// before it, and the hits waiting for a hand-over count against the room:
// the buffer fills at the same record as when every block is handed over.
TEST(TandrelTdqxOverlap, HeldAndWaitingHitsShareTheCapacity)
{
    const Bytes stream = makeStream(3000);
    const std::vector<rv::_RawTpx3Pixel> want = decodeAtOnce(stream);
    auto* px = new Tpx3PixelsTdqx(nullptr);
    ASSERT_EQ(0, px->reinit(want.size() + 1, 100000));
    bool finished = false, flag = false, overflow = false;
    const size_t half = stream.size() / 12 * 6;
    std::memcpy(px->dataToWrite(), stream.data(), half);
    px->dataWritten(half);
    ASSERT_EQ(0, px->processRawData(finished, flag, overflow)); // held
    std::memcpy(px->dataToWrite(), stream.data() + half, stream.size() - half);
    px->dataWritten(stream.size() - half);
    ASSERT_EQ(0, px->decodeRawData(finished, flag, overflow)); // waiting, one record of room left
    EXPECT_EQ(want.size(), px->pixelCount() + px->hitsWaiting());
    EXPECT_EQ(want.size(), px->handOverHits());
    ASSERT_EQ(0, std::memcmp(want.data(), px->hitData(), want.size() * sizeof(rv::_RawTpx3Pixel)));

    // one record more than the room: full, with every record that fitted held
    px->onEvent(1);
    ASSERT_EQ(0, px->reinit(want.size() - 1, 100000));
    std::memcpy(px->dataToWrite(), stream.data(), half);
    px->dataWritten(half);
    ASSERT_EQ(0, px->processRawData(finished, flag, overflow));
    std::memcpy(px->dataToWrite(), stream.data() + half, stream.size() - half);
    px->dataWritten(stream.size() - half);
    EXPECT_EQ(-1035, px->decodeRawData(finished, flag, overflow));
    EXPECT_EQ(want.size() - 1, px->pixelCount());
    EXPECT_EQ(0u, px->hitsWaiting());
    EXPECT_EQ(0, std::memcmp(want.data(), px->hitData(), (want.size() - 1) * sizeof(rv::_RawTpx3Pixel)));
    px->destroy();
}
