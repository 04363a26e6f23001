// ctest-labels: threaded
// The Ovarin hit container while the acquisition thread decodes and the
// host reads at once: the stream is decoded outside the data lock and
// handed over in a short locked step, so a host that holds the lock while
// it reads does not hold up decoding for longer than that, and a fast or a
// slow host gets every record exactly once and in the stream's order.
#include "tpx3/Tpx3PixelsOvq.h"

#include "TestTarvo.h"
#include "runtime/TimeUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using HwOvarin::Tpx3PixelsOvq;
using Bytes = std::vector<u8>;

// n hit units 3 ticks apart over the whole matrix, a board time message
// every 4096 hits (bytes as the board sends them: board time bits 23-0,
// then the chip's 48-bit packet, most significant byte first).
Bytes makeStream(size_t n)
{
    Bytes s;
    for (size_t i = 0; i < n; i++) {
        if (i % 4096 == 0) {
            const u8 stamp[9] = {0, u8(i >> 12), 0, 0x55, u8(i % 8192 == 0 ? 1 : 0), 0xAA, 0, 0, 0};
            s.insert(s.end(), stamp, stamp + 9);
        }
        const unsigned x = unsigned(i * 7) & 0xFF, y = unsigned(i / 256) & 0xFF;
        const u32 a = (x / 2) << 9 | (y / 4) << 3 | ((x & 1) * 4 + (y & 3));
        const u16 toa = u16((3 * i) & 0x3FFF);
        const u64 w = u64(0xB) << 44 | u64(a) << 28 | u64(toa ^ (toa >> 1)) << 14 | u64(1 + i % 1000) << 4 | (i % 16);
        const u32 board = u32(3 * i) & 0xFFFFFF;
        s.push_back(u8(board >> 16));
        s.push_back(u8(board >> 8));
        s.push_back(u8(board));
        for (int b = 5; b >= 0; b--)
            s.push_back(u8(w >> (8 * b)));
    }
    return s;
}

// Feeds [at, at + n) of the stream and decodes it.
int feed(Tpx3PixelsOvq& px, const Bytes& s, size_t at, size_t n)
{
    u8* dest = px.dataToWrite();
    std::memcpy(dest, s.data() + at, n);
    px.dataWritten(n);
    bool finished = false, overflow = false;
    return px.processRawData(finished, overflow);
}

struct HostSpeed {
    const char* name;
    double pause;  // s between reads
    double inLock; // s the host holds the lock after reading
};

} // namespace

TEST(OvarinOvqOverlap, EveryRecordReachesTheHostOnceAndInOrder)
{
    const Bytes stream = makeStream(120000);
    // the records of the whole stream decoded in one go, on one thread
    std::vector<rv::_RawTpx3Pixel> want;
    {
        Tpx3PixelsOvq once(nullptr);
        ASSERT_EQ(0, once.reinit(130000, stream.size() + 16));
        ASSERT_EQ(0, feed(once, stream, 0, stream.size()));
        want.assign(once.hitData(), once.hitData() + once.pixelCount());
    }
    ASSERT_EQ(120000u, want.size());

    const HostSpeed speeds[] = {{"fast host", 0.0, 0.0}, {"slow host", 0.0005, 0.0002}};
    for (const HostSpeed& speed : speeds) {
        SCOPED_TRACE(speed.name);
        TestTarvo host("ovqoverlap");
        Tpx3PixelsOvq px(&host);
        ASSERT_EQ(0, px.reinit(want.size() + 10, 100000));
        std::atomic<bool> decoderDone{false};
        std::atomic<int> decodeErrors{0};

        // The acquisition thread's part: blocks of varying sizes (units cut
        // by their ends), decoded as they come.
        std::thread decoder([&] {
            std::mt19937 rng(7);
            size_t at = 0;
            while (at < stream.size()) {
                px.dataToWrite(); // the undecoded tail moves to the start first
                const size_t n = std::min<size_t>({stream.size() - at, 1 + rng() % 9000, px.dataToWriteSize()});
                if (feed(px, stream, at, n) != 0)
                    decodeErrors++;
                at += n;
            }
            decoderDone = true;
        });

        // The host: under the data lock takes whatever is held and empties
        // the buffer, reading a preview now and then.
        std::vector<rv::_RawTpx3Pixel> got;
        std::vector<rv::_RawTpx3Pixel> chunk;
        const double deadline = getPrecTime() + 30.0;
        for (unsigned round = 0; getPrecTime() < deadline; round++) {
            const bool last = decoderDone.load();
            if (px.lock(10000) != 0) {
                ADD_FAILURE() << "the data lock was not had";
                break;
            }
            const u64 n = px.pixelCount();
            chunk.resize(n);
            const int rc = n ? px.rawPixels(chunk.data(), n) : 0;
            px.onEvent(4); // read: emptied
            if (speed.inLock > 0)
                sleepThread(speed.inLock);
            px.unlock();
            EXPECT_EQ(0, rc);
            got.insert(got.end(), chunk.begin(), chunk.end());
            if (round % 50 == 0) {
                rv::IMpxFrame* preview = px.previewMpxFrame();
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
        EXPECT_EQ(0u, px.hitsWaiting());
        EXPECT_EQ(want.size(), px.totalPixelCount());
        ASSERT_EQ(want.size(), got.size());
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(rv::_RawTpx3Pixel)));
    }
}
