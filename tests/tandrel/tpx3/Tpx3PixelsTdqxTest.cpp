// The Tandrel hit container's stream decoding: time-stamp extension, the
// ToA of hits around a stamp, board words and overflow markers, reduced
// resolution, a stream cut at every offset with empty reads between, and the
// t3r, t3p and t3pa files of appending saves.
#include "tpx3/Tpx3PixelsTdqx.h"

#include "TestTarvo.h"
#include "kyz/tpx3/SimTpx3Chip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using HwTandrel::Tpx3PixelsTdqx;
using Bytes = std::vector<u8>;

// The chip's 6-byte packet of a hit (the simulated chip's encoding).
Bytes hitUnit(unsigned x, unsigned y, u32 toa14, u16 tot, u8 ftoa)
{
    SimTpx3Hit h;
    h.x = u8(x);
    h.y = u8(y);
    h.toa = toa14;
    h.tot = tot;
    h.ftoa = ftoa;
    u8 p[8];
    SimTpx3Chip::encodeHit(h, p);
    return Bytes(p, p + 6);
}

Bytes stampUnit(u16 v) { return {0xAA, 0xBB, 0xCC, 0x00, u8(v >> 8), u8(v)}; }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Container {
    explicit Container(u64 hits = 1000, u64 raw = 100000) : px(new Tpx3PixelsTdqx(nullptr))
    {
        EXPECT_EQ(0, px->reinit(hits, raw));
        px->setApplyColShift(false);
    }
    ~Container() { px->destroy(); }
    void write(const Bytes& b)
    {
        u8* dest = px->dataToWrite();
        ASSERT_LE(b.size(), px->dataToWriteSize());
        if (!b.empty())
            std::memcpy(dest, b.data(), b.size());
        px->dataWritten(b.size());
    }
    int feed(const Bytes& b)
    {
        write(b);
        return px->processRawData(finished, hitFlag, overflow);
    }
    Tpx3RecordFields rec(u64 i) const { return tpx3LoadRecord(px->hitData()[i]); }
    Tpx3PixelsTdqx* px;
    bool finished = false;
    bool hitFlag = true;
    bool overflow = false;
};

std::string readAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

TEST(TandrelTdqx, TimeStampsExtendTheToa)
{
    Container c;
    EXPECT_EQ(0u, c.px->stampedPeriods()); // none yet
    ASSERT_EQ(0, c.feed(stampUnit(0xFFE) + stampUnit(0xFFF) + stampUnit(0x000)));
    EXPECT_EQ(0x1000u, c.px->timeExtension());
    EXPECT_EQ(0u, c.px->pixelCount()); // stamps make no records unless asked
    // the camera's time since the first stamp goes on across the wrap and
    // the next call; a new run counts from its own first stamp, also a 0
    EXPECT_EQ(2u, c.px->stampedPeriods());
    ASSERT_EQ(0, c.feed(stampUnit(0x005)));
    EXPECT_EQ(7u, c.px->stampedPeriods());
    ASSERT_EQ(0, c.px->reinit(1000, 4096));
    EXPECT_EQ(0u, c.px->stampedPeriods());
    ASSERT_EQ(0, c.feed(stampUnit(0x000) + stampUnit(0x003)));
    EXPECT_EQ(3u, c.px->stampedPeriods());

    struct Case {
        u16 stamp; // timeExt after it (from 0)
        u64 toa;
    } cases[] = {{3, 0x6005}, {2, 0x2005}, {0, 0x2005}};
    for (const Case& k : cases) {
        Container h;
        ASSERT_EQ(0, h.feed(stampUnit(k.stamp) + hitUnit(10, 20, 0x2005, 7, 3)));
        ASSERT_EQ(1u, h.px->pixelCount());
        Tpx3RecordFields r = h.rec(0);
        EXPECT_EQ(k.toa, r.toa) << k.stamp;
        EXPECT_EQ(10u + 256u * 20u, r.index);
        EXPECT_EQ(7u, r.tot);
        EXPECT_EQ(3u, r.ftoa);
        EXPECT_EQ(0u, r.overflow);
        EXPECT_FALSE(h.hitFlag);
    }

    Container t;
    t.px->enableSendingToaPixels(true);
    ASSERT_EQ(0, t.feed(stampUnit(0x005)));
    ASSERT_EQ(1u, t.px->pixelCount());
    EXPECT_EQ(u64(5) << 13, t.rec(0).toa);
    EXPECT_EQ(1u, t.rec(0).overflow);
}

TEST(TandrelTdqx, BoardWordsAndOverflowMarkers)
{
    const Bytes w32 = {0x44, 0x00, 0x12, 0x34, 0x56, 0x78};
    const Bytes w16 = {0x61, 0x0A, 0x0B, 0x00, 0xBE, 0xEF};
    const Bytes over = {0x74, 0x74, 0, 0, 0, 0};
    const Bytes overWord = {0x75, 0x75, 0, 0x12, 0x34, 0};
    for (bool records : {false, true}) {
        Container c;
        c.px->setSendDataOverflowFlags(records);
        ASSERT_EQ(0, c.feed(w32 + w32 + w32 + w16 + overWord));
        EXPECT_FALSE(c.overflow);
        ASSERT_EQ(0, c.feed(over));
        EXPECT_TRUE(c.overflow);
        ASSERT_EQ(records ? 6u : 4u, c.px->pixelCount());
        for (u64 i = 0; i < 3; i++) {
            EXPECT_EQ(0u, c.rec(i).index);
            EXPECT_EQ(0x12345678u, c.rec(i).toa);
            EXPECT_EQ(1u, c.rec(i).overflow);
        }
        EXPECT_EQ(0xBEEFu, c.rec(3).toa);
        EXPECT_EQ(1u, c.rec(3).ftoa);
        if (records) {
            EXPECT_EQ(0x75u, c.rec(4).index);
            EXPECT_EQ(0x1234u, c.rec(4).toa);
            EXPECT_EQ(0x74u, c.rec(5).index);
            EXPECT_EQ(0u, c.rec(5).toa);
        }
    }
}

TEST(TandrelTdqx, ResolutionEndAndFullBuffer)
{
    struct Case {
        u32 r;
        unsigned x, y;
        u32 index;
    } cases[] = {{2, 255, 255, 127 + 128 * 127}, {4, 7, 9, 1 + 64 * 2}, {0, 200, 100, 0}, {1, 255, 255, 65535}};
    for (const Case& k : cases) {
        Container c;
        c.px->setResolutionDecrease(k.r);
        ASSERT_EQ(0, c.feed(hitUnit(k.x, k.y, 1, 1, 0)));
        EXPECT_EQ(k.index, c.rec(0).index) << k.r;
    }

    Container e;
    const Bytes end = {0x71, 0xB0, 0, 0, 0, 0};
    const Bytes notEnd = {0x71, 0xB0, 0, 1, 0, 0};
    ASSERT_EQ(0, e.feed(notEnd + hitUnit(1, 1, 1, 1, 0)));
    EXPECT_FALSE(e.finished);
    ASSERT_EQ(0, e.feed(end));
    EXPECT_TRUE(e.finished);
    EXPECT_EQ(1u, e.px->pixelCount());

    Container full(2);
    EXPECT_EQ(-1035, full.feed(hitUnit(1, 1, 1, 1, 0) + hitUnit(2, 2, 1, 1, 0) + hitUnit(3, 3, 1, 1, 0)));
    EXPECT_EQ(2u, full.px->pixelCount());
    EXPECT_EQ(6u, full.px->rawLength() - 12); // the third hit stays for later
}

namespace {

// A camera-like stream: stamps, hits between them, board words, an end unit.
Bytes sampleStream()
{
    Bytes s;
    for (unsigned k = 0; k < 12; k++) {
        s = s + stampUnit(u16((k * 0x500) & 0xFFF));
        for (unsigned j = 0; j < 5; j++)
            s = s + hitUnit((k * 31 + j * 7) % 256, (k * 13 + j) % 256, (k * 977 + j * 131) & 0x3FFF, u16(1 + j), u8(j));
        if (k == 6)
            s = s + Bytes{0x44, 0, 0, 0, 1, 2} + Bytes{0x74, 0x74, 0, 0, 0, 0};
    }
    return s + Bytes{0x71, 0x0F, 0, 0, 0, 0};
}

std::vector<Tpx3RecordFields> records(const Container& c)
{
    std::vector<Tpx3RecordFields> v;
    for (u64 i = 0; i < c.px->pixelCount(); i++)
        v.push_back(c.rec(i));
    return v;
}

bool same(const std::vector<Tpx3RecordFields>& a, const std::vector<Tpx3RecordFields>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].index != b[i].index || a[i].toa != b[i].toa || a[i].tot != b[i].tot || a[i].ftoa != b[i].ftoa ||
            a[i].overflow != b[i].overflow)
            return false;
    return true;
}

} // namespace

TEST(TandrelTdqx, StreamCutAtEveryOffsetDecodesAsOneBlock)
{
    const Bytes s = sampleStream();
    Container whole;
    whole.px->setSendDataOverflowFlags(true);
    ASSERT_EQ(0, whole.feed(s));
    ASSERT_TRUE(whole.finished);
    const auto want = records(whole);
    ASSERT_EQ(12u * 5u + 2u, want.size());

    TestTarvo host("tdqx");
    for (size_t cut = 0; cut <= s.size(); cut++) {
        Container c;
        c.px->setSendDataOverflowFlags(true);
        const std::string path = host.logPath("cut" + std::to_string(cut) + ".t3r");
        ASSERT_EQ(0, c.feed(Bytes(s.begin(), s.begin() + long(cut))));
        ASSERT_EQ(0, c.px->save(path.c_str(), 0, 0));
        // an empty read: the tail is moved once, not twice
        c.write(Bytes());
        ASSERT_EQ(0, c.px->save(path.c_str(), 0, 0));
        c.write(Bytes(s.begin() + long(cut), s.end()));
        ASSERT_EQ(0, c.px->processRawData(c.finished, c.hitFlag, c.overflow));
        ASSERT_EQ(0, c.px->save(path.c_str(), 0, 0));
        EXPECT_TRUE(c.finished || cut == s.size()) << cut;
        EXPECT_TRUE(same(want, records(c))) << "cut at " << cut;
        const std::string file = readAll(path);
        ASSERT_EQ(16u + s.size(), file.size()) << cut;
        EXPECT_EQ(0, std::memcmp(file.data() + 16, s.data(), s.size())) << cut;
        if (cut == 0) {
            const u8 head[8] = {0xDA, 0x02, 0x01, 'T', 'D', 'Q', 'X', 4};
            EXPECT_EQ(0, std::memcmp(file.data(), head, 8));
        }
    }
}

TEST(TandrelTdqx, HitFiles)
{
    TestTarvo host("tdqxfiles");
    Container c;
    ASSERT_EQ(0, c.feed(stampUnit(3) + hitUnit(10, 20, 0x2005, 7, 3)));
    const std::string t3pa = host.logPath("h.t3pa"), t3p = host.logPath("h.t3p");
    ASSERT_EQ(0, c.px->save(t3pa.c_str(), 0, 0));
    ASSERT_EQ(0, c.feed(hitUnit(1, 0, 5, 2, 1)));
    ASSERT_EQ(0, c.px->save(t3pa.c_str(), 0, 0));
    const std::string text = readAll(t3pa);
    EXPECT_NE(std::string::npos, text.find("0\t5130\t24581\t7\t3\t0\n"));
    EXPECT_NE(std::string::npos, text.find("\n1\t1\t")); // the second save appends the new hit only
    EXPECT_EQ(3, std::count(text.begin(), text.end(), '\n')); // header line and two hits
    Container r;
    ASSERT_EQ(0, r.feed(stampUnit(3) + hitUnit(10, 20, 0x2005, 7, 3)));
    ASSERT_EQ(0, r.px->save(t3p.c_str(), 0, 0));
    const std::string bin = readAll(t3p);
    ASSERT_EQ(16u, bin.size());
    u32 index;
    u64 toa;
    std::memcpy(&index, bin.data(), 4);
    std::memcpy(&toa, bin.data() + 4, 8);
    EXPECT_EQ(5130u, index);
    EXPECT_EQ(0x6005u, toa);
}

TEST(TandrelTdqx, FadingPreviewDropsEntriesOlderThanItsWindow)
{
    Container c;
    c.px->setFadeWindowSize(1e-6); // 40 ticks
    ASSERT_EQ(0, c.feed(hitUnit(1, 0, 5, 2, 0)));
    ASSERT_EQ(0, c.feed(hitUnit(2, 0, 30, 2, 0))); // threshold 0: nothing ages out
    EXPECT_EQ(5u, c.px->fadePreviewData()[1].toa);
    ASSERT_EQ(0, c.feed(hitUnit(3, 0, 60, 2, 0))); // threshold 20: pixel 1 goes
    EXPECT_EQ(0u, c.px->fadePreviewData()[1].toa);
    EXPECT_EQ(30u, c.px->fadePreviewData()[2].toa);
    ASSERT_EQ(0, c.feed(hitUnit(4, 0, 69, 2, 0))); // threshold 29: pixel 2 stays
    EXPECT_EQ(30u, c.px->fadePreviewData()[2].toa);
    ASSERT_EQ(0, c.feed(hitUnit(4, 0, 71, 2, 0))); // threshold 31: pixel 2 goes
    EXPECT_EQ(0u, c.px->fadePreviewData()[2].toa);
    EXPECT_EQ(1u, c.px->integralPreviewData()[1].count); // the integral keeps everything
    ASSERT_EQ(0, c.feed(hitUnit(5, 0, 3, 2, 0)));        // time went back: the fading preview starts again
    EXPECT_EQ(0u, c.px->fadePreviewData()[3].toa);
}

TEST(TandrelTdqx, OneReleasePathForHostAndDevice)
{
    TestTarvo host("tdqxrelease");
    auto* px = new Tpx3PixelsTdqx(&host);
    px->incRefCount(); // the host's reference beside the device's
    EXPECT_EQ(-1, px->destroy());
    EXPECT_TRUE(host.data().releaseNotices().empty());
    EXPECT_EQ(0, px->destroy()); // the last reference: notice, then gone (ASan checks there is no second delete)
    ASSERT_EQ(1u, host.data().releaseNotices().size());
    EXPECT_EQ(static_cast<rv::IData*>(px), host.data().releaseNotices()[0]);
}

// The host empties the hits (read, then event 4) after a block was handed
// over: the next call has the whole buffer again and decodes every unit
// that fits, not only the room the held hits left at the last hand-over.
TEST(TandrelTdqx, EachCallDecodesWhatFitsAfterTheHostEmptiedTheHits)
{
    struct Case {
        unsigned held; // hits held before the host empties them (capacity 4)
        unsigned next; // hits of the next block
        int rc;        // of the next call
        u64 decoded;   // hits held after it
    } cases[] = {{4, 3, 0, 3}, {3, 3, 0, 3}, {3, 4, -1035, 4}, {4, 5, -1035, 4}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.held * 10 + k.next);
        Container c(4);
        Bytes first, next;
        for (unsigned i = 0; i < k.held; i++)
            first = first + hitUnit(i, 1, 1, 1, 0);
        for (unsigned i = 0; i < k.next; i++)
            next = next + hitUnit(i, 2, 2, 2, 0);
        EXPECT_EQ(k.held == 4 ? -1035 : 0, c.feed(first));
        rv::_RawTpx3Pixel out[4];
        ASSERT_EQ(0, c.px->rawPixels(out, c.px->pixelCount()));
        c.px->onEvent(4); // read: emptied
        ASSERT_EQ(0u, c.px->pixelCount());
        EXPECT_EQ(k.rc, c.feed(next));
        ASSERT_EQ(k.decoded, c.px->pixelCount());
        for (u64 i = 0; i < k.decoded; i++)
            EXPECT_EQ(i + 256u * 2u, c.rec(i).index);
        // what did not fit stays for the call after the next emptying
        EXPECT_EQ(6 * (k.next - k.decoded), c.px->rawLength() - 6 * k.decoded);
    }
}

// Received bytes stay in the raw buffer for a host that saves the raw
// stream at its own pace (several blocks between saves), and until the
// host has shown whether it saves one; a host that does not save the raw
// stream never finds the buffer filled by kept bytes.
TEST(TandrelTdqx, RawBytesWaitForTheHostsRawFile)
{
    TestTarvo host("tdqxkeep");
    const Bytes s = sampleStream();
    const size_t third = s.size() / 18 * 6;
    const Bytes parts[3] = {Bytes(s.begin(), s.begin() + long(third)),
                            Bytes(s.begin() + long(third), s.begin() + long(2 * third)),
                            Bytes(s.begin() + long(2 * third), s.end())};
    for (bool saveFirst : {false, true}) {
        SCOPED_TRACE(saveFirst);
        Container c;
        const std::string path = host.logPath(saveFirst ? "early.t3r" : "late.t3r");
        if (saveFirst) {
            ASSERT_EQ(0, c.px->save(path.c_str(), 0, 0)); // header only: the host saves raw from here on
        }
        for (const Bytes& part : parts) // blocks decoded before the host's first (next) save
            ASSERT_EQ(0, c.feed(part));
        c.px->onEvent(3);
        ASSERT_EQ(0, c.px->save(path.c_str(), 0, 0));
        const std::string file = readAll(path);
        ASSERT_EQ(16u + s.size(), file.size());
        EXPECT_EQ(0, std::memcmp(file.data() + 16, s.data(), s.size()));
    }

    // saving hits only: the raw buffer keeps no decoded byte
    Container h(1000, 600);
    ASSERT_EQ(0, h.px->save(host.logPath("h.t3p").c_str(), 0, 0));
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(0, h.feed(Bytes(300, 0x71))); // control units: decoded, no hit
        h.px->onEvent(3);
    }
    h.px->dataToWrite();
    EXPECT_EQ(600u, h.px->dataToWriteSize());
    // a host that never answers: kept only up to half the buffer
    Container q(1000, 600);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(0, q.feed(Bytes(120, 0x71)));
    q.px->dataToWrite();
    EXPECT_GE(q.px->dataToWriteSize(), 300u);
}

namespace {

// A host that notes whether the container's data lock is held when its log
// is called.
struct LockWatchingHost : TestTarvo {
    LockWatchingHost() : TestTarvo("tdqxlog") {}
    void logMsg(const char*, u32, const char*, ...) override
    {
        messages++;
        if (px && px->isLocked())
            underLock++;
    }
    Tpx3PixelsTdqx* px = nullptr;
    int messages = 0;
    int underLock = 0;
};

} // namespace

// Refusals and write failures of the host's reads and saves reach its log
// after the data lock is released: a log callback may wait for a thread
// that waits for the lock.
TEST(TandrelTdqx, HostLogRunsOutsideTheDataLock)
{
    LockWatchingHost host;
    auto* px = new Tpx3PixelsTdqx(&host);
    host.px = px;
    ASSERT_EQ(0, px->reinit(100, 1000));
    rv::_RawTpx3Pixel raw[2];
    EXPECT_EQ(-1004, px->rawPixels(nullptr, 1));
    EXPECT_EQ(-1004, px->rawPixels(raw, 2)); // more than it holds
    EXPECT_EQ(-1004, px->pixels(nullptr, 1));
    // a folder that cannot be made: its parent is a file
    const std::string file = host.logPath("plain-file");
    std::ofstream(file) << "x";
    EXPECT_NE(0, px->save((file + "/hits.t3pa").c_str(), 0, 0));
    EXPECT_GE(host.messages, 4);
    EXPECT_EQ(0, host.underLock);
    host.px = nullptr;
    px->destroy();
}
