// ctest-labels: threaded
// Data-driven read-out of the simulated Timepix3 board: a reader thread
// drains the pipe in blocks while the test thread turns knobs; the hits
// decoded from the stream (with the host's tables) are exactly those loaded,
// and everything else is filler words.
#include "SimTpx3Link.h"
#include "codecs/Tpx3Luts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace {

void streamSleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Host-style scan: 4-byte steps, runs of 8-byte pixel packets.
struct Scan {
    std::vector<SimTpx3Hit> hits;
    size_t fillers = 0;
    size_t strays = 0; // words that are neither
};
Scan scanStream(const Bytes& s)
{
    Scan out;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        const uint8_t* p = &s[pos];
        if ((p[0] & 0xF0) == 0xB0 && pos + 8 <= s.size()) {
            unsigned addr = (p[0] << 12 | p[1] << 4 | p[2] >> 4) & 0xFFFF;
            unsigned dcol = addr >> 9, spix = (addr >> 3) & 0x3F, pix = addr & 7;
            SimTpx3Hit h;
            h.x = uint8_t(dcol * 2 + pix / 4);
            h.y = uint8_t(spix * 4 + (pix & 3));
            h.toa = uint32_t(p[6]) << 22 | uint32_t(p[7]) << 14 | LUT_TOA[(p[2] & 0x0F) << 10 | p[3] << 2 | p[4] >> 6];
            h.tot = uint16_t(LUT_TOT[(p[4] & 0x3F) << 4 | p[5] >> 4]);
            h.ftoa = p[5] & 0x0F;
            out.hits.push_back(h);
            pos += 8;
        } else if (p[0] == 0xFF && p[1] == 0xFF && p[3] == 0xFF) {
            out.fillers++;
            pos += 4;
        } else {
            out.strays++;
            pos += 4;
        }
    }
    return out;
}

bool hitLess(const SimTpx3Hit& a, const SimTpx3Hit& b)
{
    return std::tie(a.toa, a.x, a.y, a.tot, a.ftoa) < std::tie(b.toa, b.x, b.y, b.tot, b.ftoa);
}

// Data-driven set-up as the device makes it; the shutter opens for `seconds`.
void startDataDriven(Tpx3Link& link, double seconds)
{
    link.matrix(0xB0, Bytes(32, 0));
    ASSERT_EQ(link.receive(8), (Bytes{0x71, 0xB0, 0, 0, 0, 0, 0, 0}));
    link.enableIn(true);
    link.write(4, 4, 0);          // overflow cleared
    link.write(2, 0, 0x3FFFFFFF); // practically unlimited output
    link.write(2, 1, 24831);      // dummy data speed
    uint64_t ticks = uint64_t(seconds * 4e7);
    link.write(5, 1, uint32_t(ticks));
    link.write(5, 2, uint32_t(ticks >> 32));
    link.write(5, 3, 0);
}

TEST(SimTpx3Stream, DeliversExactlyTheLoadedHitsBetweenFillers)
{
    std::mt19937 rng(7);
    std::vector<SimTpx3Hit> sent(20000);
    for (SimTpx3Hit& h : sent)
        h = {uint8_t(rng()), uint8_t(rng()), uint32_t(rng() & 0x3FFFFFFF), uint16_t(rng() % 1023), uint8_t(rng() % 16)};

    auto board = std::make_shared<SimTpx3Board>(2);
    Tpx3Link link(board);
    link.powerUp(0xFF);
    board->loadHits(sent);
    board->setHitRate(100000); // 0.2 s of hits: later reads start mid-stream
    board->setLinkRate(50e6);
    startDataDriven(link, 0.5);
    EXPECT_EQ(board->dummyDataSpeed(), 24831u);

    Bytes stream;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // blocks of 5 KiB + 1 KiB: packets get split between reads
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int i = 0; !done.load() && std::chrono::steady_clock::now() < end; i++) {
            Bytes b = link.readRaw(i % 2 ? 5120 : 1024);
            stream.insert(stream.end(), b.begin(), b.end());
            if (board->hitsSent() == sent.size())
                done = true;
        }
    });
    // the test side pokes knobs and reads state while the pipe runs
    for (unsigned i = 0; !done.load(); i++) {
        board->setAdcRaw(7, uint16_t(i));
        board->raiseOverflow();
        (void)board->streamBytesSent();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();

    ASSERT_EQ(board->hitsSent(), sent.size());
    // nothing but fillers afterwards
    Bytes tail = link.readRaw(8192);
    EXPECT_EQ(scanStream(tail).hits.size(), 0u);
    EXPECT_EQ(board->hitsSent(), sent.size());
    Scan got = scanStream(stream);
    EXPECT_EQ(got.strays, 0u);
    EXPECT_GT(got.fillers, 0u);
    std::vector<SimTpx3Hit> a = sent, b = got.hits;
    std::sort(a.begin(), a.end(), hitLess);
    std::sort(b.begin(), b.end(), hitLess);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(link.read(4, 0) & 1u, 1u); // the overflow the test raised
}

TEST(SimTpx3Stream, GeneratedHitsUnlimitedAndInOrder)
{
    auto board = std::make_shared<SimTpx3Board>(1);
    Tpx3Link link(board);
    link.powerUp();
    board->setGeneratedHits(300000);
    board->setLinkRate(0);
    startDataDriven(link, 1.0);
    EXPECT_EQ(link.inFifo(), 300000u * 8); // all due: waiting in the FIFO
    Bytes stream;
    std::thread reader([&] {
        while (board->hitsSent() < 300000) {
            Bytes b = link.readRaw(1 << 20);
            stream.insert(stream.end(), b.begin(), b.end());
        }
    });
    reader.join();
    Scan got = scanStream(stream);
    ASSERT_EQ(got.hits.size(), 300000u);
    for (size_t i = 0; i < got.hits.size(); i += 997)
        ASSERT_EQ(got.hits[i], SimTpx3Chip::generatedHit(i)) << i;
    EXPECT_EQ(got.hits[SimTpx3Chip::GENERATED_PERIOD + 5], got.hits[5]); // the pattern repeats
    // after the hits only fillers come
    Bytes tail = link.readRaw(4096);
    EXPECT_EQ(scanStream(tail).fillers, 1024u);
    link.write(5, 4, 0);
}

TEST(SimTpx3Stream, EachDataDrivenReadoutGetsTheWholeSourceAgain)
{
    // a run taking every hit leaves the next run on the same board the same hits
    auto board = std::make_shared<SimTpx3Board>(1);
    Tpx3Link link(board);
    link.powerUp();
    board->setGeneratedHits(1000);
    board->setLinkRate(0);
    for (int run = 0; run < 2; run++) {
        startDataDriven(link, 1.0);
        ASSERT_EQ(link.inFifo(), 1000u * 8) << "run " << run;
        Scan got = scanStream(link.readRaw(8192));
        ASSERT_EQ(got.hits.size(), 1000u) << "run " << run;
        EXPECT_EQ(got.hits[0], SimTpx3Chip::generatedHit(0)) << "run " << run;
        link.write(5, 4, 0);
    }
}

TEST(SimTpx3Stream, LinkRateBoundsTheReadTime)
{
    auto board = std::make_shared<SimTpx3Board>(0);
    Tpx3Link link(board);
    link.powerUp();
    board->setLinkRate(10e6);
    link.matrix(0xB0, Bytes(32, 0));
    link.receive(8);
    // The link idles first: it then has no bandwidth saved up from before t0
    // (it keeps up to 50 ms of it for reads that come late).
    streamSleepMs(60);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(link.readRaw(256 * 1024).size(), 256u * 1024);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 0.09); // 1 MiB at 10 MB/s
    EXPECT_EQ(board->hitsSent(), 0u); // no shutter yet: no hits
}

// Hits first .. first + n - 1 of a list, in stream order.
std::vector<SimTpx3Hit> slice(const std::vector<SimTpx3Hit>& hits, size_t first, size_t n)
{
    return {hits.begin() + long(first), hits.begin() + long(first + n)};
}

std::vector<SimTpx3Hit> someHits(size_t n, unsigned salt)
{
    std::vector<SimTpx3Hit> hits(n);
    for (size_t i = 0; i < n; i++)
        hits[i] = {uint8_t(i * 5 + salt), uint8_t(i / 256), uint32_t(i * 40 + salt), uint16_t(1 + (i + salt) % 1000),
                   uint8_t(i % 16)};
    return hits;
}

// Reads everything waiting (no output-size limit, as the final drain after a
// measurement) and returns the hits found.
std::vector<SimTpx3Hit> drain(Tpx3Link& link)
{
    link.write(2, 0, 0);
    Scan s = scanStream(link.readRaw(link.inFifo() + 1024));
    EXPECT_EQ(s.strays, 0u);
    return s.hits;
}

// The chip emits hits only while its shutter is open: none while it is
// closed or armed, whatever was loaded meanwhile; emission ends when the
// counter closes the shutter, and a list loaded afterwards waits for the
// next opening.
TEST(SimTpx3Stream, HitsComeOnlyWhileTheShutterIsOpen)
{
    struct Case {
        double rate;      // hits per second (0: all when the shutter opens)
        size_t loaded;
        size_t inShutter; // emitted during the 50 ms shutter
    };
    for (const Case& c : {Case{0, 3000, 3000}, Case{50000, 10000, 2500}}) {
        SCOPED_TRACE(c.rate);
        auto board = std::make_shared<SimTpx3Board>(1);
        Tpx3Link link(board);
        link.powerUp();
        board->setLinkRate(0);
        board->setHitRate(c.rate);
        link.matrix(0xB0, Bytes(32, 0));
        ASSERT_EQ(link.receive(8), (Bytes{0x71, 0xB0, 0, 0, 0, 0, 0, 0}));

        auto first = someHits(c.loaded, 1);
        board->loadHits(first);
        link.write(5, 1, 2000000); // 50 ms at 40 MHz
        link.write(5, 2, 0);
        link.write(5, 3, 1); // armed: waits for the trigger
        streamSleepMs(30);
        EXPECT_EQ(link.inFifo(), 0u);
        EXPECT_TRUE(drain(link).empty());

        board->fireTrigger();
        streamSleepMs(100); // the counter has closed the shutter
        EXPECT_EQ(link.read(5, 0), 0u);
        size_t waiting = link.inFifo() / 8;
        EXPECT_NEAR(double(waiting), double(c.inShutter), 1.0);
        streamSleepMs(30);
        EXPECT_EQ(link.inFifo() / 8, waiting); // nothing more after the close
        EXPECT_TRUE(drain(link) == slice(first, 0, waiting));
        EXPECT_EQ(board->hitsSent(), waiting);

        auto second = someHits(c.loaded, 2);
        board->loadHits(second);
        streamSleepMs(30);
        EXPECT_EQ(link.inFifo(), 0u);
        EXPECT_TRUE(drain(link).empty());
        EXPECT_EQ(board->hitsSent(), 0u);

        link.write(5, 3, 0); // opens now
        streamSleepMs(100);
        std::vector<SimTpx3Hit> got = drain(link);
        EXPECT_NEAR(double(got.size()), double(c.inShutter), 1.0);
        EXPECT_TRUE(got == slice(second, 0, got.size()));
    }
}

// Hits emitted during a shutter and not read before it closed wait in the
// stream: a command exchange afterwards gets its reply followed by padding,
// never by those hits, and the unlimited read that drains the FIFO after the
// measurement gets them all. A stop closes the shutter at once.
TEST(SimTpx3Stream, RepliesAfterTheShutterAreNotMixedWithWaitingHits)
{
    auto board = std::make_shared<SimTpx3Board>(2);
    Tpx3Link link(board);
    link.powerUp();
    board->setLinkRate(0);
    link.matrix(0xB0, Bytes(32, 0));
    link.receive(8);
    auto hits = someHits(500, 3);
    board->loadHits(hits);
    link.write(5, 1, 0); // no counter: open until STOP
    link.write(5, 2, 0);
    link.write(5, 3, 0);
    EXPECT_EQ(link.inFifo(), 500u * 8);
    link.write(5, 4, 0);
    EXPECT_FALSE(board->shutterOpen());

    // a general-configuration read as the device makes it: 16 bytes expected
    link.write(2, 0, 4);
    link.enableIn(true);
    link.send({0x00, 0xAA, 0, 0, 0, 0, 0x31, 0, 0, 0x00});
    link.enableIn(false);
    Bytes block = link.readRaw(1024);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 16),
              (Bytes{0x31, 0, 0, 0, 0, 0x01, 0, 0, 0x71, 0x31, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::count(block.begin() + 16, block.end(), 0), 1024 - 16);
    EXPECT_EQ(board->hitsSent(), 0u);
    EXPECT_EQ(link.inFifo(), 500u * 8); // still waiting

    EXPECT_TRUE(drain(link) == hits);
    EXPECT_EQ(board->hitsSent(), 500u);
    EXPECT_EQ(link.inFifo(), 0u);
}

} // namespace
