// Test content of the simulated Timepix3 chips: per-pixel counts of frame
// read-outs with the frame values they decode to, and lists of hits.
#ifndef TESTS_KYZTPX3_TPX3TESTDATA_H
#define TESTS_KYZTPX3_TPX3TESTDATA_H

#include "data/Tpx3PixelsRing.h"
#include "kyz/tpx3/SimTpx3Chip.h"
#include "rv/rvtypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// A whole matrix of counts, different for each seed.
inline std::vector<SimTpx3Counts> countSet(unsigned seed)
{
    std::vector<SimTpx3Counts> m(65536);
    for (unsigned i = 0; i < m.size(); i++) {
        unsigned v = i * 2654435761u + seed * 40503u;
        m[i].a = static_cast<uint16_t>(v % 3000);
        m[i].b = static_cast<uint16_t>((v >> 12) % 1000);
        m[i].c = static_cast<uint8_t>((v >> 22) % 14);
    }
    return m;
}

// The frame value of a pixel's counts (fields A, B, C).
inline u64 frameValue(const SimTpx3Counts& c) { return u64(c.a) | u64(c.b) << 14 | u64(c.c) << 24; }

using HitKey = std::tuple<u32, u64, u32, u32>; // index, toa, tot, ftoa

// n hits spread over the matrix; ToA below 2^toaBits.
inline std::vector<SimTpx3Hit> makeHits(size_t n, unsigned seed = 0, unsigned toaBits = 30)
{
    std::vector<SimTpx3Hit> hits(n);
    for (size_t i = 0; i < n; i++) {
        hits[i].x = static_cast<uint8_t>(i * 7 + seed);
        hits[i].y = static_cast<uint8_t>(i / 37 + seed);
        hits[i].toa = static_cast<uint32_t>((i * 97 + seed) % (1u << toaBits));
        hits[i].tot = static_cast<uint16_t>(1 + (i + seed) % 1000);
        hits[i].ftoa = static_cast<uint8_t>(i % 16);
    }
    return hits;
}

// The event hook of a host that passes block events on to the hit container
// and takes its time over the first: it waits (at most waitMs) until two
// more blocks have arrived in the ring; readOn tells whether they did.
inline std::function<void(u32, long)> slowFirstBlockHost(Tpx3PixelsRing* px, std::atomic<bool>& readOn,
                                                         unsigned waitMs)
{
    auto first = std::make_shared<bool>(true); // dispatch thread only
    return [px, &readOn, waitMs, first](u32 id, long) {
        if (id != 3)
            return;
        if (*first) {
            *first = false;
            DataDrivenBuff<unsigned char>& ring = px->dataRing();
            const size_t wanted = ring.unreadCount() + 2 * ring.blockSize();
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
            while (ring.unreadCount() < wanted && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            readOn = ring.unreadCount() >= wanted;
        }
        px->onEvent(3);
    };
}

// How many of the container's hit records differ from the expected ones in
// the same place (-1 when the counts differ).
inline long misplacedHits(Tpx3PixelsRing* px, const std::vector<HitKey>& expected)
{
    std::vector<rv::_RawTpx3Pixel> raw(px->pixelCount());
    if (raw.size() != expected.size())
        return -1;
    px->rawPixels(raw.data(), raw.size());
    long misplaced = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        const rv::_RawTpx3Pixel& r = raw[i];
        misplaced += HitKey(r.index, r.toa, r.tot, r.ftoa) != expected[i];
    }
    return misplaced;
}

// A host call made from another thread while a data-driven stream runs:
// either refused with -1019 and the text "Cannot <refused>: an acquisition
// is running" (the chip would answer through the stream), or answered with
// the value it gave before the run.
template <class Dev>
struct CallBesideStream {
    const char* name;
    const char* refused; // what the refusal names; null: answered during the run
    std::function<double(Dev&)> call;
    double refusedValue = -1019.0;
};

// What one call beside the stream gave.
struct CallResult {
    double value;
    std::string error;
    bool duringRun; // the run went on from before the call to after it
};

// Calls c.call every 10 ms from another thread while dev.isAcquiring(), at
// most `calls` times.
template <class Dev>
std::vector<CallResult> callBesideStream(Dev& dev, const CallBesideStream<Dev>& c, unsigned calls)
{
    std::vector<CallResult> out;
    std::thread caller([&] {
        for (unsigned i = 0; i < calls && dev.isAcquiring(); i++) {
            const bool before = dev.isAcquiring();
            const double v = c.call(dev);
            const std::string error = dev.lastError();
            out.push_back(CallResult{v, error, before && dev.isAcquiring()});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    caller.join();
    return out;
}

// Checks the results of the calls that ran during the run: the first did,
// and each was refused as c says or gave `before`.
template <class Dev>
void expectCallsBesideStream(const CallBesideStream<Dev>& c, const std::vector<CallResult>& results, double before)
{
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(results.front().duringRun);
    for (const CallResult& r : results) {
        if (!r.duringRun)
            continue;
        if (c.refused) {
            EXPECT_EQ(c.refusedValue, r.value);
            EXPECT_EQ(std::string("Cannot ") + c.refused + ": an acquisition is running", r.error);
        } else {
            EXPECT_EQ(before, r.value);
        }
    }
}

#endif // TESTS_KYZTPX3_TPX3TESTDATA_H
