// The simulated Tandrel Timepix camera as a host sees it on the wire: frames
// split over writes, the exposure's background message and its place before
// the close answer, the multi-frame stream with its pacing, abort and stall,
// and the silence knob.
#include "tandrel/tpx/SimTandrelTpxBoard.h"

#include "../TandrelWire.h"
#include "codecs/Mpx2Stream.h"
#include "ftdi/SimFtdiBoardSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Wire : SimBoardOnWire<SimTandrelTpxBoard>, TandrelWire {
    explicit Wire(unsigned chips = 1)
        : SimBoardOnWire("Tandrel KH2A: 0001", chips), TandrelWire("Tandrel KH2A: 0001")
    {
        cam.setTimeScale(0.001);
    }
};

} // namespace

TEST(SimTandrelTpxBoard, AnswersFramesSplitOverWrites)
{
    Wire w(2);
    w.send({0x55});
    w.send({0x05});
    EXPECT_EQ((std::vector<uint8_t>{0x05, 0x02, 0x00, 0x0A}), w.read(4));
    w.send({0x55, 0x06, 0x00});
    w.send({66});
    std::vector<uint8_t> fsr = w.read(69);
    ASSERT_EQ(69u, fsr.size());
    EXPECT_EQ(0x06, fsr[0]);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x0A}), std::vector<uint8_t>(fsr.end() - 2, fsr.end()));
    // chip 1's ID byte at chips + 32 + 5, bit order reversed: y = 3, x = 2
    EXPECT_EQ(0x4C, fsr[1 + 2 + 32 + 5]);
}

TEST(SimTandrelTpxBoard, ExposureMessageComesBeforeTheCloseAnswer)
{
    Wire w;
    w.cam.setTimeScale(1.0);
    w.send({0x55, 11, 0x00, 0x98, 0x96, 0x80, 0x01}); // 10 s
    EXPECT_EQ((std::vector<uint8_t>{11, 0x00, 0x0A}), w.read(3));
    EXPECT_TRUE(w.read(1, 0.05).empty());
    w.send({0x55, 12});
    EXPECT_EQ((std::vector<uint8_t>{0x13, 0x00, 0x00, 0x0A, 0x0C, 0x00, 0x0A}), w.read(7));
}

TEST(SimTandrelTpxBoard, PurgeDropsAnExposureMessageDueWhileTheHostDidNotRead)
{
    Wire w;
    w.cam.setTimeScale(1.0);
    w.cam.setReadStall(true); // the host reads nothing while the exposure ends
    w.send({0x55, 11, 0x00, 0x00, 0x27, 0x10, 0x01}); // 10 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.cam.setReadStall(false);
    w.dev.clearBuffers();
    // the next command's answer comes first, no stale message before it
    w.send({0x55, 0x05});
    EXPECT_EQ((std::vector<uint8_t>{0x05, 0x01, 0x00, 0x0A}), w.read(4));
    EXPECT_TRUE(w.read(1, 0.05).empty());
}

TEST(SimTandrelTpxBoard, MultiFrameStreamStallAndAbort)
{
    Wire w;
    w.cam.setTimeScale(0);
    w.cam.setStall(true);
    // 1000 us, 114721 bytes, 5 frames
    w.send({0x55, 23, 0, 0, 0x03, 0xE8, 0, 0x01, 0xC0, 0x21, 0, 0, 0, 5});
    EXPECT_EQ(0u, w.read(10, 0.05).size()); // held back
    w.cam.setStall(false);
    std::vector<uint8_t> frame = w.read(114721 + 4);
    ASSERT_EQ(114725u, frame.size());
    EXPECT_EQ((std::vector<uint8_t>{0x13, 0x00, 0x00, 0x0A}), std::vector<uint8_t>(frame.end() - 4, frame.end()));
    w.send({0x00});
    EXPECT_EQ(1u, w.cam.multiAborts());
    EXPECT_FALSE(w.cam.multiRunning());
    w.read(2 * 114725, 0.1); // what was on its way
    w.send({0x55, 0x01});
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x00, 0x0A}), w.read(3));
}

// At the real time scale every multi-frame frame waits for the end of its
// exposure, also for a host that reads at once: frame k is not there before
// (k + 1) exposures have passed since the command, repeated frames included.
TEST(SimTandrelTpxBoard, MultiFrameFramesComeAtTheEndOfTheirExposures)
{
    Wire w;
    w.cam.setTimeScale(1.0);
    w.cam.setCounts(5);
    const unsigned frames = 8;
    const double exposure = 0.02;
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    // 20000 us, 114721 bytes, 8 frames
    w.send({0x55, 23, 0, 0, 0x4E, 0x20, 0, 0x01, 0xC0, 0x21, 0, 0, 0, frames});
    for (unsigned k = 0; k < frames; k++) {
        ASSERT_EQ(114725u, w.read(114725, 2.0).size()) << "frame " << k;
        double at = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(at, (k + 1) * exposure) << "frame " << k;
    }
    EXPECT_EQ((std::vector<uint8_t>{23, 0x00, 0x0A}), w.read(3));
}

// Multi-frame frames count what the exposures counted, also where the
// camera sends a frame it built before: a new count value, counters an
// exposure outside the series left filled, a matrix written, a cleared chain.
TEST(SimTandrelTpxBoard, MultiFrameFramesFollowTheCounters)
{
    const unsigned chips = 2;
    Wire w(chips);
    w.cam.setTimeScale(0);
    const size_t frameBytes = chips * 114721;
    auto series = [&](uint8_t frames) {
        w.send({0x55, 23, 0, 0, 0x03, 0xE8, 0, 0x03, 0x80, 0x42, 0, 0, 0, frames}); // 2 x 114721 bytes
        std::vector<std::vector<u16>> out;
        for (uint8_t f = 0; f < frames; f++) {
            std::vector<uint8_t> frame = w.read(frameBytes + 4);
            EXPECT_EQ(frameBytes + 4, frame.size());
            frame.resize(frameBytes);
            std::vector<u16> counts(chips * 65536);
            EXPECT_EQ(0, deserializeMpx2Counts(frame.data(), frame.size(), counts.data(), counts.size(), true));
            out.push_back(counts);
        }
        EXPECT_EQ((std::vector<uint8_t>{23, 0x00, 0x0A}), w.read(3));
        return out;
    };
    auto uniform = [&](u16 v) { return std::vector<u16>(chips * 65536, v); };

    w.cam.setCounts(5);
    auto frames = series(3);
    for (const auto& f : frames)
        EXPECT_EQ(uniform(5), f);
    w.cam.setCounts(9);
    EXPECT_EQ(uniform(9), series(1).at(0));
    // an exposure outside the series: its counts stay in the counters
    w.send({0x55, 11, 0, 0, 0, 1, 0x01});
    w.read(3 + 4);
    EXPECT_EQ(uniform(18), series(1).at(0));
    EXPECT_EQ(uniform(9), series(1).at(0));
    // a matrix loaded sets the counters; a clear empties them
    std::vector<u16> states(chips * 65536, 0x3FFF);
    states[70000] = 0x3FFE; // count 1 on the second chip
    // (0xFF, the chips' blocks, then the chips' spare bytes)
    std::vector<uint8_t> load = {0x55, 8, 0x03, 0x80, 0x42};
    std::vector<uint8_t> stream(chips * 114721);
    ASSERT_EQ(0, serializeMpx2(states.data(), states.size(), stream.data(), stream.size(), true));
    load.insert(load.end(), stream.begin(), stream.end());
    w.send(load);
    EXPECT_EQ((std::vector<uint8_t>{8, 0x00, 0x0A}), w.read(3));
    std::vector<u16> expected = uniform(9);
    expected[70000] = 10;
    EXPECT_EQ(expected, series(1).at(0));
    w.send({0x55, 11, 0, 0, 0, 1, 0x01});
    w.read(3 + 4);
    w.send({0x55, 10});
    EXPECT_EQ((std::vector<uint8_t>{10, 0x00, 0x0A}), w.read(3));
    EXPECT_EQ(uniform(9), series(1).at(0));
    // the exposures kept are those counted
    auto exposures = w.cam.exposures();
    ASSERT_GE(exposures.size(), 3u);
    EXPECT_EQ(uniform(9), exposures.back());
}

TEST(SimTandrelTpxBoard, SilentCameraAnswersNothing)
{
    Wire w;
    w.cam.setSilent(true);
    w.send({0x55, 0x01});
    EXPECT_TRUE(w.read(1, 0.05).empty());
    ASSERT_EQ(1u, w.cam.commands().size());
    EXPECT_EQ(1, w.cam.commands()[0].code);
}

// A matrix write in any other count or layout than 0xFF, the chips' blocks
// and the spare bytes is refused with an error status and loads nothing.
TEST(SimTandrelTpxBoard, MatrixWriteRefusesOtherLayouts)
{
    const unsigned chips = 2;
    const size_t n = chips * 114721;
    std::vector<u16> words(chips * 65536, 0x3FFF);
    std::vector<uint8_t> good(n, 0);
    ASSERT_EQ(0, serializeMpx2(words.data(), words.size(), good.data(), good.size(), true));
    std::vector<uint8_t> leadPerChip(n, 0); // 0xFF 0x00, then the blocks
    leadPerChip[0] = 0xFF;
    std::copy(good.begin() + 1, good.begin() + 1 + chips * 114720, leadPerChip.begin() + chips);
    std::vector<uint8_t> noLead(good);
    noLead[0] = 0x00;
    struct Case {
        const char* what;
        size_t count;
        std::vector<uint8_t> stream;
        uint8_t status;
    } cases[] = {
        {"the layout of the matrix read", n, leadPerChip, 1},
        {"no 0xFF first", n, noLead, 1},
        {"a count of one chip", 114721, std::vector<uint8_t>(good.begin(), good.begin() + 114721), 1},
        {"0xFF, the blocks and the spare bytes", n, good, 0},
    };
    for (const Case& c : cases) {
        Wire w(chips);
        std::vector<uint8_t> frame = {0x55, 8, uint8_t(c.count >> 16), uint8_t(c.count >> 8), uint8_t(c.count)};
        frame.insert(frame.end(), c.stream.begin(), c.stream.end());
        w.send(frame);
        EXPECT_EQ((std::vector<uint8_t>{8, c.status, 0x0A}), w.read(3)) << c.what;
        EXPECT_EQ(std::vector<uint16_t>(65536, c.status ? 0 : 0x3FFF), w.cam.matrixWords(1)) << c.what;
        EXPECT_EQ(c.status ? 1u : 0u, w.cam.matrixRefusals()) << c.what;
    }
}

// Commands whose counts do not fit the chips present, or whose layout is
// wrong, are refused: echo, status 1, 0x0A, and nothing done.
TEST(SimTandrelTpxBoard, CommandsThatDoNotFitTheChipsAreRefused)
{
    auto u16be = [](size_t v) { return std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)}; };
    auto u24be = [](size_t v) { return std::vector<uint8_t>{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
    auto with = [](std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const size_t matrix2 = 2 * 114721;
    std::vector<u16> words(2 * 65536, 0x3FFF);
    std::vector<uint8_t> stream(matrix2, 0);
    ASSERT_EQ(0, serializeMpx2(words.data(), words.size(), stream.data(), stream.size(), true));
    std::vector<uint8_t> spareSet(stream);
    spareSet.back() = 0x01; // the one spare byte of two chips
    struct Case {
        const char* what;
        unsigned chips;
        uint8_t code;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"read FSR of one chip's count", 2, 6, u16be(33)},
        {"read FSR one byte long", 2, 6, u16be(67)},
        {"write FSR of one chip's count", 2, 7, with(u16be(33), std::vector<uint8_t>(33, 0xFF))},
        {"write FSR one byte long", 2, 7, with(u16be(67), std::vector<uint8_t>(67, 0xFF))},
        {"write FSR without chips", 0, 7, with(u16be(33), std::vector<uint8_t>(33, 0xFF))},
        {"write matrix with a spare byte set", 2, 8, with(u24be(matrix2), spareSet)},
        {"read matrix of one chip's count", 2, 9, u24be(114721)},
        {"read matrix one byte long", 2, 9, u24be(matrix2 + 1)},
        {"read matrix without chips", 0, 9, u24be(114721)},
        {"open shutter closed by 0x00", 2, 11, {0, 0, 0x03, 0xE8, 0x00}},
        {"open shutter closed by 0x02", 2, 11, {0, 0, 0x03, 0xE8, 0x02}},
        {"multi-frame of one chip's frame size", 2, 23, {0, 0, 0x03, 0xE8, 0, 0x01, 0xC0, 0x21, 0, 0, 0, 2}},
        {"multi-frame frame size one byte long", 2, 23, {0, 0, 0x03, 0xE8, 0, 0x03, 0x80, 0x43, 0, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wire w(c.chips);
        w.cam.setTimeScale(0);
        w.send(with({0x55, c.code}, c.payload));
        EXPECT_EQ((std::vector<uint8_t>{c.code, 0x01, 0x0A}), w.read(3));
        EXPECT_TRUE(w.read(1, 0.05).empty());
        EXPECT_EQ(1u, w.cam.refusals());
        EXPECT_TRUE(w.cam.fsrWrites().empty());
        EXPECT_TRUE(w.cam.exposures().empty());
        EXPECT_FALSE(w.cam.multiRunning());
        EXPECT_EQ(0u, w.cam.framesStreamed());
        if (c.chips > 0) {
            EXPECT_EQ(std::vector<uint16_t>(65536, 0), w.cam.matrixWords(1));
        }
    }
}
