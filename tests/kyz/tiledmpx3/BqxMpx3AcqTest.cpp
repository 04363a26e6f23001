// Acquisition of the tiled Medipix3 device on simulated boards: single
// frames, bursts moved in batches into the multi-frame, TDI series, stops,
// failures and the multi-frame's lifetime beside the host.
// ctest-labels: threaded
#include "BqxMpx3Rig.h"
#include "../BadStartRows.h"
#include "../BadValueRows.h"

#include "Recorders.h"
#include "TestSettings.h"
#include "rv/ITarvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace HwKyz;

namespace {

// Base of the simulated counts. Rig gives it to the board and the expected-frame helpers pass it
// to exposureCounts, so both sides must use the same value or every pixel comparison fails.
constexpr uint16_t BASE = 40;
// An address has the periphery in its top byte and the register below. The start word read back in
// these tests is 0 for a plain single frame, has 0x01000000 set for a burst and holds the frame
// count less one in its low 24 bits.
constexpr uint32_t START_ADDR = (4u << 24) | 1u, TRG_ADDR = (4u << 24) | 5u, ABORT_ADDR = (4u << 24) | 2u;
// The size written here before a pipe read counts 32-bit words, not bytes, so frame sizes are
// divided by 4 before they are compared with it.
constexpr uint32_t PIPEOUT_SIZE = 2u << 24;

// Lists the set bits of the low 16 in ascending order, which is the channel order the frames use:
// 0x1F0B gives 0, 1, 3, 8, 9, 10, 11, 12.
std::vector<unsigned> bitsOf(uint32_t chips)
{
    std::vector<unsigned> bits;
    for (unsigned b = 0; b < 16; b++)
        if ((chips >> b) & 1u)
            bits.push_back(b);
    return bits;
}

// The values of written register `address` since the log began.
std::vector<uint32_t> writesTo(const SimFpBoard& b, uint32_t address)
{
    // Repeated writes stay in the list in their order, so its size tells how often a register was
    // written. The log is not reset between series of one rig, so a second series adds to the
    // first one's entries.
    std::vector<uint32_t> out;
    for (const auto& w : b.registerWrites())
        if (w.first == address)
            out.push_back(w.second);
    return out;
}

// What the device gives for exposure k: counter 0's counts, chips packed in channel order.
std::vector<u32> expectedPacked(uint32_t chips, unsigned k)
{
    // Chips that are not in the mask leave no gap here: for 0x0B the third block of 65536 values
    // is chip 3's. The burst layout below differs, as it pads to full rows.
    std::vector<u32> out;
    for (unsigned bit : bitsOf(chips))
        for (unsigned p = 0; p < 65536; p++)
            out.push_back(SimTiledMpx3Board::exposureCounts(BASE, k, bit, 0, p));
    return out;
}

// A burst frame as the host sees it: chips side by side, five places per
// row on two rows, chips packed to the left of their row; the chip rows
// present one below the other.
std::vector<u32> expectedLaidOut(uint32_t chips, unsigned k, unsigned width, unsigned height)
{
    // Starts at zero, so places with no chip stay zero. With 0x1F0B at width 1280, the upper row
    // has chips 0, 1 and 3 in columns 0 to 767 and zeros from 768 on.
    std::vector<u32> out(static_cast<size_t>(width) * height, 0);
    // Holds just the chip rows that have a chip, in ascending order since the bits ascend. For
    // 0x1A00 that is row 1 alone, which then becomes the top of the image rather than leaving 256
    // empty lines above it.
    std::vector<unsigned> chipRows;
    for (unsigned bit : bitsOf(chips))
        if (std::find(chipRows.begin(), chipRows.end(), bit / 8) == chipRows.end())
            chipRows.push_back(bit / 8);
    // The height check keeps the writes inside the buffer when the caller's height has fewer chip
    // rows than the mask. The width is not checked: it must hold 256 columns for each chip of the
    // fullest row.
    for (unsigned row = 0; row < chipRows.size() && row * 256 < height; row++) {
        // Counts the chips met in this row, not their bit numbers, which is what closes the gaps:
        // chip 3 of 0x0B lands at place 2.
        unsigned place = 0;
        for (unsigned bit : bitsOf(chips)) {
            if (bit / 8 != chipRows[row])
                continue;
            for (unsigned y = 0; y < 256; y++)
                for (unsigned x = 0; x < 256; x++)
                    out[(row * 256 + y) * width + place * 256 + x] =
                        SimTiledMpx3Board::exposureCounts(BASE, k, bit, 0, y * 256 + x);
            place++;
        }
    }
    return out;
}

// The host's reference of the last burst, given back as a host does.
void releaseBurst(HwKyz::BqxMpx3Dev& dev)
{
    // Without a burst lastData() is null and nothing is done. The destroy gives up the host's
    // reference only; the device keeps its own and may reuse the object for the next burst.
    if (rv::IData* mf = dev.lastData())
        mf->destroy();
}

struct Rig : BqxMpx3Rig {
    explicit Rig(uint32_t chips) : BqxMpx3Rig(chips), chips(chips)
    {
        board.setTimeScale(1e-3);
        board.setExposureCounts(BASE);
    }
    // A failing init returns its code before the recorder is attached, so tests assert on 0 here
    // first. Exposures made up to this point are not the tests' frames, which is why they read
    // exposures() after this call.
    int start()
    {
        if (int rc = init())
            return rc;
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        return setCounters(0);
    }
    // A guard against a hang only: a loaded, sanitised run may take long for
    // a burst of hundreds of frames.
    bool waitEnd(unsigned ms = 240000)
    {
        // Event 2 ends a series that ran out or failed, event 6 one that was stopped. The recorder
        // keeps old events, so a test that runs a second series has to clear it first, or this
        // returns at once on the first one's end. The limit counts sleeps, so the real wait can be
        // longer.
        for (unsigned t = 0; t < ms; t += 5) {
            if (host.devEvents().count(2) || host.devEvents().count(6))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    uint32_t chips;
};

} // namespace

TEST(BqxMpx3Acq, SingleFramesEqualTheSimulatedCountsOnEveryShape)
{
    // The masks cover one full chip row, two full rows, a row with a gap, and a gap in one row
    // above a full one.
    for (uint32_t chips : {0x1Fu, 0x1F1Fu, 0x0Bu, 0x1F0Bu}) {
        Rig rig(chips);
        KeptFrames kept;
        kept.install(rig);
        std::mutex& lock = kept.lock;
        std::vector<std::vector<u32>>& frames = kept.frames;
        ASSERT_EQ(0, rig.start());
        HwKyz::BqxMpx3Dev* dev = rig.dev.get();
        // Read after the setup and before the start, so that frame i of the series is the board's
        // exposure k0 + i.
        const unsigned k0 = rig.board.exposures();
        ASSERT_EQ(0, dev->startAcquisition(2, 0.5)) << dev->lastError();
        ASSERT_TRUE(rig.waitEnd()) << std::hex << chips;
        std::vector<u32> ids = rig.host.devEvents().ids();
        // Each of the two frames gives 7, 7, 1, and a single 2 closes the series.
        EXPECT_EQ(std::vector<u32>({7, 7, 1, 7, 7, 1, 2}), ids) << std::hex << chips;
        for (const auto& e : rig.host.devEvents().events()) {
            if (e.id == 1) {
                // Frames are announced from the acquisition thread and not from the caller's, so a
                // host callback must be ready for that.
                EXPECT_NE(std::this_thread::get_id(), e.thread);
            }
        }
        // The frames were stored from the acquisition thread, so they are read under the same
        // lock.
        std::lock_guard<std::mutex> l(lock);
        ASSERT_EQ(2u, frames.size());
        for (unsigned i = 0; i < 2; i++)
            EXPECT_TRUE(expectedPacked(chips, k0 + i) == frames[i]) << std::hex << chips << " frame " << i;
        // A series of single frames starts the board once for each frame, while the trigger word
        // is written once for the series.
        EXPECT_EQ(std::vector<uint32_t>({0, 0}), writesTo(rig.board, START_ADDR));
        EXPECT_EQ(std::vector<uint32_t>({0}), writesTo(rig.board, TRG_ADDR));
    }
}

TEST(BqxMpx3Acq, TriggeredSingleFrameStopsInTheTriggerWait)
{
    Rig rig(0x1F);
    ASSERT_EQ(0, rig.start());
    rig.param("TriggerStg")->setByte(2);
    rig.param("TriggerOutLevel")->setByte(1);
    EXPECT_EQ(0, rig.dev->setAcqMode(0x3));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.5));
    // State 2 is the wait for the trigger. A stop sent earlier could come before the start word
    // was written, and the checks of the registers below would then depend on timing.
    while (rig.board.acqState() != 2)
        std::this_thread::yield();
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.waitEnd());
    EXPECT_EQ(std::vector<uint32_t>({0x06000000}), writesTo(rig.board, START_ADDR));
    // The trigger word carries the two parameters set above; the untriggered series of the test
    // before sees 0 here.
    EXPECT_EQ(std::vector<uint32_t>({0x12}), writesTo(rig.board, TRG_ADDR));
    EXPECT_EQ(1u, writesTo(rig.board, ABORT_ADDR).size());
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_EQ(1u, rig.host.devEvents().count(6));
    // A stopped series ends with 6 in place of 2, never with both.
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
}

TEST(BqxMpx3Acq, ATriggerModeSetDuringASeriesIsTheNextStarts)
{
    Rig rig(0x1F);
    ASSERT_EQ(0, rig.start());
    HwKyz::BqxMpx3Dev* dev = rig.dev.get();
    // set as the series' thread begins: it must not take the mode, whenever it reads it
    ASSERT_EQ(0, dev->startAcquisition(3, 0.5));
    // The call succeeds during the series, but the mode is held for the next start.
    EXPECT_EQ(0, dev->setAcqMode(0x3));
    const bool ended = rig.waitEnd(30000);
    if (!ended) {
        // Had the running series taken the mode, it would wait for a trigger that never comes. The
        // stop frees its thread so that the test fails instead of hanging in the teardown.
        dev->stopAcquisition();
        rig.waitEnd();
    }
    ASSERT_TRUE(ended) << "the series waited for a trigger of a mode set after its start";
    EXPECT_EQ(3u, rig.host.devEvents().count(1));
    EXPECT_EQ(std::vector<uint32_t>({0, 0, 0}), writesTo(rig.board, START_ADDR));

    // the next start waits for the trigger
    rig.host.devEvents().clear();
    // The events were cleared just before, since the first series' event 2 would satisfy waitEnd
    // at once.
    ASSERT_EQ(0, dev->startAcquisition(1, 0.5));
    while (rig.board.acqState() != 2)
        std::this_thread::yield();
    EXPECT_EQ(0, dev->stopAcquisition());
    ASSERT_TRUE(rig.waitEnd());
    // The log still begins with the three zero words of the first series, so only the last write
    // belongs to this start.
    EXPECT_EQ(0x06000000u, writesTo(rig.board, START_ADDR).back());
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
}

TEST(BqxMpx3Acq, BadTimesAreRefusedAndTheNextStartRuns)
{
    Rig rig(0x1F);
    ASSERT_EQ(0, rig.start());
    // 2^48 - 1 ticks at 100.81 MHz are about 2,792,133 s, some 32 days.
    const double maxTime = 281474976710655.0 / 1.0081e8; // the 48-bit timer at 100.81 MHz
    badstart::expectBadTimesRefused(*rig.dev, rig.host.devEvents(), maxTime, 0.5, 30000);
    // TDI: the timer holds a row's time, a 256th of the frame's
    ASSERT_EQ(0, rig.dev->setAcqMode(0x20));
    // As each row gets a 256th of the time, a TDI frame may last 256 times longer before the timer
    // overflows. The good time here, 5e-6 s, is the shortest that TDI mode accepts.
    badstart::expectBadTimesRefused(*rig.dev, rig.host.devEvents(), maxTime * 256, 5e-6, 30000);
    releaseBurst(*rig.dev);
}

TEST(BqxMpx3Acq, ReadFailuresEndWithEventFourThenTwo)
{
    for (SimFpBoard::Call call : {SimFpBoard::Call::PipeOut, SimFpBoard::Call::ReadRegister}) {
        Rig rig(0x1F);
        ASSERT_EQ(0, rig.start());
        // Set after start(), so that the fault meets the acquisition and not the initialisation,
        // which needs the same calls.
        rig.board.failCall(call, ok_Failed, 0);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.2));
        ASSERT_TRUE(rig.waitEnd());
        rig.board.clearFaults();
        std::vector<u32> ids = rig.host.devEvents().ids();
        ASSERT_GE(ids.size(), 2u);
        // Just the last two events are compared, because what comes before the failure differs
        // with the call that fails. The error is event 4; the series still closes with 2, so a
        // host waiting for the end is not left hanging.
        EXPECT_EQ(4u, ids[ids.size() - 2]) << int(call);
        EXPECT_EQ(2u, ids.back());
        EXPECT_FALSE(rig.dev->acquiring());
    }
}

TEST(BqxMpx3Acq, BurstMovesBatchesStraightIntoTheMultiFrame)
{
    // A chip takes 131072 bytes, two for each pixel, and a frame has 8 bytes more: 5 x 131072 + 8
    // = 655368. The mask 0x1F0B has eight chips but its frame is 10 x 131072 + 8 = 1310728, since
    // a chip row is sent with all five places, present or not.
    struct Case {
        uint32_t chips;
        unsigned count;
        size_t frame;
        u32 height;
        uint16_t counts; // 0: empty frames, quick to make (the batches are what counts then)
    } cases[] = {{0x1F, 250, 655368, 256, 0}, {0x1F, 12, 655368, 256, BASE}, {0x1F0B, 12, 1310728, 512, BASE}};
    for (const Case& c : cases) {
        Rig rig(c.chips);
        rig.board.setExposureCounts(c.counts);
        ASSERT_EQ(0, rig.start());
        const unsigned k0 = rig.board.exposures();
        ASSERT_EQ(0, rig.dev->startAcquisition(c.count, 0.0001));
        ASSERT_TRUE(rig.waitEnd());
        std::vector<u32> ids = rig.host.devEvents().ids();
        // A burst gives one event 1 for each frame and the closing 2, without the 7s of the single
        // frames.
        ASSERT_EQ(c.count + 1, ids.size());
        std::vector<long> args;
        for (const auto& e : rig.host.devEvents().events())
            if (e.id == 1)
                args.push_back(e.arg);
        ASSERT_EQ(c.count, args.size());
        // The event's argument is the frame's index. Although frames arrive in batches, each is
        // announced separately and in order.
        for (long i = 0; i < long(c.count); i++)
            EXPECT_EQ(i, args[static_cast<size_t>(i)]);
        EXPECT_EQ(2u, ids.back());
        // One start serves the whole burst: 250 frames give 0x010000F9.
        EXPECT_EQ(std::vector<uint32_t>({0x01000000u | (c.count - 1)}), writesTo(rig.board, START_ADDR));
        std::vector<uint32_t> sizes = writesTo(rig.board, PIPEOUT_SIZE);
        if (c.count == 250) {
            ASSERT_GE(sizes.size(), 3u);
            // In words, 100 frames are 16,384,200 and 50 are 8,192,100, so 250 frames are moved as
            // 100, 100 and 50. Only the last three sizes are compared, as earlier reads may stand
            // before them in the log.
            const uint32_t hundred = uint32_t(100 * c.frame / 4), fifty = uint32_t(50 * c.frame / 4);
            EXPECT_EQ(std::vector<uint32_t>({hundred, hundred, fifty}),
                      std::vector<uint32_t>(sizes.end() - 3, sizes.end()));
        }

        auto* mf = dynamic_cast<rv::IMultiMpxFrame*>(rig.dev->lastData());
        ASSERT_NE(nullptr, mf);
        // Asking again gives the same object, not a copy.
        EXPECT_EQ(mf, rig.dev->lastData());
        EXPECT_EQ(c.count, mf->frameCount());
        EXPECT_EQ(c.frame, rig.dev->multiFrame()->frameSize());
        const u32 w = mf->width(), h = mf->height();
        EXPECT_EQ(1280u, w);
        EXPECT_EQ(c.height, h);
        // First, middle and last frame, enough to show a shift at a batch's edge or at the end.
        // Cases with counts of 0 leave the loop, as the expected frames are built from BASE.
        for (unsigned i : {0u, c.count / 2, c.count - 1}) {
            if (!c.counts)
                break;
            rv::IMpxFrame* f = mf->asIMpxFrame(i);
            ASSERT_NE(nullptr, f);
            EXPECT_TRUE(expectedLaidOut(c.chips, k0 + i, w, h) ==
                        std::vector<u32>(f->pixelsU32(), f->pixelsU32() + f->pixelCount()))
                << std::hex << c.chips << " frame " << std::dec << i;
            double acq = 0;
            ASSERT_EQ(0, f->metaDataRaw("Acq time", &acq, sizeof acq));
            EXPECT_DOUBLE_EQ(0.0001, acq);
            // Each frame got from asIMpxFrame is given back by the caller, apart from the
            // multi-frame itself.
            f->destroy();
        }
        // An index equal to the frame count is one past the end and gives null.
        EXPECT_EQ(nullptr, mf->asIMpxFrame(c.count));
        mf->destroy();
    }
}

TEST(BqxMpx3Acq, AOneFrameBurstIsAnnouncedAndHandedOver)
{
    for (u32 mode : {0x0u, 0x20u}) {
        SCOPED_TRACE(mode);
        Rig rig(0x1F);
        ASSERT_EQ(0, rig.start());
        rig.dev->setAcqMode(mode);
        const unsigned k0 = rig.board.exposures();
        // One frame of 0.01 s still runs as a burst: it gives no 7s and leaves a multi-frame. The
        // exposure time decides this, as one frame of 0.5 s or 0.2 s in the other tests takes the
        // single-frame way.
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
        ASSERT_TRUE(rig.waitEnd());
        EXPECT_EQ((std::vector<u32>{1, 2}), rig.host.devEvents().ids());
        auto* mf = dynamic_cast<rv::IMultiMpxFrame*>(rig.dev->lastData());
        ASSERT_NE(nullptr, mf);
        EXPECT_EQ(1u, mf->frameCount());
        rv::IMpxFrame* f = mf->asIMpxFrame(0);
        ASSERT_NE(nullptr, f);
        if (mode == 0) {
            EXPECT_TRUE(expectedLaidOut(0x1F, k0, mf->width(), mf->height()) ==
                        std::vector<u32>(f->pixelsU32(), f->pixelsU32() + f->pixelCount()));
        }
        f->destroy();
        mf->destroy();
    }
}

TEST(BqxMpx3Acq, ASeriesThatFailsBeforeItsFirstFrameGivesItsBufferBack)
{
    // the host never takes the series (no frame was announced): the device
    // gives the host's reference back and the buffer goes with the device
    for (u32 mode : {0x0u, 0x20u}) {
        SCOPED_TRACE(mode);
        Rig rig(0x1F);
        ASSERT_EQ(0, rig.start());
        rig.dev->setAcqMode(mode);
        // The very first read fails, so no event 1 precedes the 4 and the 2.
        rig.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.001));
        ASSERT_TRUE(rig.waitEnd());
        rig.board.clearFaults();
        EXPECT_EQ((std::vector<u32>{4, 2}), rig.host.devEvents().ids());
        EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Cannot read matrix"));
        // Kept for its address alone: after the reset below it is compared with the release
        // notices and must not be dereferenced.
        const rv::IData* mf = rig.dev->multiFrame();
        ASSERT_NE(nullptr, mf);
        rig.dev.reset();
        const std::vector<rv::IData*> released = rig.host.data().releaseNotices();
        EXPECT_NE(released.end(), std::find(released.begin(), released.end(), mf));
    }
}

TEST(BqxMpx3Acq, StopInTheTriggerWaitWritesNothingAndDrainsTheFifo)
{
    Rig rig(0x1F);
    ASSERT_EQ(0, rig.start());
    rig.dev->setAcqMode(0x1);
    // Twenty frames of 1 ms make a burst, so the trigger wait is tested with a multi-frame already
    // in place.
    ASSERT_EQ(0, rig.dev->startAcquisition(20, 0.001));
    while (rig.board.acqState() != 2)
        std::this_thread::yield();
    rig.board.pushOutput(std::vector<uint8_t>(5000, 0xAB)); // left over in the board's FIFO
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.waitEnd());
    // 0x03000013: burst, trigger start, and 20 - 1 frames.
    EXPECT_EQ(std::vector<uint32_t>({0x03000000u | 19u}), writesTo(rig.board, START_ADDR));
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_EQ(1u, rig.host.devEvents().count(6));
    // The 5000 stray bytes are gone from the board, and the zero bytesWritten below shows that
    // they were thrown away rather than stored as frame data.
    EXPECT_EQ(0u, rig.board.pendingOutputBytes());
    auto* mf = dynamic_cast<rv::IMultiMpxFrame*>(rig.dev->lastData());
    ASSERT_NE(nullptr, mf);
    EXPECT_EQ(0u, mf->frameCount());
    EXPECT_EQ(0u, rig.dev->multiFrame()->bytesWritten());
    mf->destroy();
}

TEST(BqxMpx3Acq, TdiSeries)
{
    Rig rig(0x1F);
    ASSERT_EQ(0, rig.start());
    rig.dev->setAcqMode(0x20);
    EXPECT_EQ(-1005, rig.dev->startAcquisition(3, 4e-6));
    EXPECT_STREQ("Acquisition time cannot be smaller than 5e-6 in TDI mode.", rig.dev->lastError());
    // TDI starts count rows, 256 for each frame. 65536 frames are 2^24 rows, whose count less one
    // just fits the 24 bits; 65537 frames do not.
    EXPECT_EQ(-1005, rig.dev->startAcquisition(65537, 1e-3));
    // At this shortest time a row lasts 504.05 / 256 = 1.97 ticks, which is cut down to 1 in the
    // timer register.
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 5e-6));
    ASSERT_TRUE(rig.waitEnd());
    // 3 x 256 - 1 = 767. A single write also shows that the two refused starts above never reached
    // the board.
    EXPECT_EQ(std::vector<uint32_t>({0x01000000u | 767u}), writesTo(rig.board, START_ADDR));
    // 5e-6 / 256 s of 100.81 MHz ticks
    EXPECT_EQ(uint32_t(5e-6 / 256 * 100.81e6), rig.board.reg((4u << 24) | 3u));
    releaseBurst(*rig.dev);
}

TEST(BqxMpx3Acq, TdiFramesHoldEveryChipRow)
{
    // 256 records of n x 512 + 8 bytes, n the chip places of the rows read
    struct Case {
        uint32_t chips;
        // 5 places give 256 x 2568 = 657,408 bytes and 10 places give 256 x 5128 = 1,312,768. The
        // size follows the places read, while the width follows the chips present in the fullest
        // row: 0x1A00 sends five places but shows three chips, 768 columns.
        size_t frame;
        u32 width, height;
    } cases[] = {{0x1F, 256 * (5 * 512 + 8), 1280, 256},
                 {0x1A00, 256 * (5 * 512 + 8), 768, 256}, // one row, on the second chip row
                 {0x1F0B, 256 * (10 * 512 + 8), 1280, 512}};
    for (const Case& c : cases) {
        Rig rig(c.chips);
        ASSERT_EQ(0, rig.start());
        rig.dev->setAcqMode(0x20);
        // Taken before the start, as the frames are matched to exposures k0, k0 + 1 and k0 + 2.
        const unsigned k0 = rig.board.exposures();
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 5e-6));
        ASSERT_TRUE(rig.waitEnd());
        EXPECT_EQ(2u, rig.host.devEvents().ids().back()) << std::hex << c.chips;
        auto* mf = dynamic_cast<rv::IMultiMpxFrame*>(rig.dev->lastData());
        ASSERT_NE(nullptr, mf);
        ASSERT_EQ(3u, mf->frameCount()) << std::hex << c.chips;
        EXPECT_EQ(c.frame, rig.dev->multiFrame()->frameSize()) << std::hex << c.chips;
        // the board sent exactly the frames: nothing left, nothing missing
        EXPECT_EQ(3 * c.frame, rig.dev->multiFrame()->bytesWritten()) << std::hex << c.chips;
        EXPECT_EQ(0u, rig.board.pendingOutputBytes()) << std::hex << c.chips;
        ASSERT_EQ(c.width, mf->width());
        ASSERT_EQ(c.height, mf->height());
        // the board's frames are its exposures one by one
        for (unsigned i = 0; i < 3; i++) {
            rv::IMpxFrame* f = mf->asIMpxFrame(i);
            ASSERT_NE(nullptr, f);
            EXPECT_TRUE(expectedLaidOut(c.chips, k0 + i, c.width, c.height) ==
                        std::vector<u32>(f->pixelsU32(), f->pixelsU32() + f->pixelCount()))
                << std::hex << c.chips << " frame " << std::dec << i;
            f->destroy();
        }
        mf->destroy();
    }
}

TEST(BqxMpx3Acq, FrameCountsBeyondTheStartWordAreRefused)
{
    Rig rig(0x1F);
    ASSERT_EQ(0, rig.start());
    // The start word holds the count less one in 24 bits, so 2^24 is the most it can express. Zero
    // is refused too, as less one it would wrap.
    EXPECT_EQ(-1005, rig.dev->startAcquisition((1u << 24) + 1, 0.001));
    EXPECT_EQ(-1005, rig.dev->startAcquisition(0, 0.001));
    EXPECT_TRUE(writesTo(rig.board, START_ADDR).empty());
}

// Values no board takes: a DAC to sense on a chip the board does not have
// or past the output selection's codes, DAC values past their bits, bias
// voltages no supply comes near, and a series whose frames the memory
// cannot hold (refused at its start, with the memory it needs).
TEST(BqxMpx3Acq, BadValuesReachNoBoard)
{
    Rig rig(0x1F);
    ASSERT_EQ(0, rig.start());
    auto& dev = *rig.dev;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<u16> dacs(5 * 27, 0);
    // The array holds 27 DACs for each chip, so index 27 + 8 is DAC 8 of chip 1. The other values
    // are 0 and valid, which leaves this one as the sole reason for the refusal.
    dacs[27 + 8] = 256; // chip 1's preamp: 8 bits
    // The burst stands last because the check after the rows reads lastError(), which must still
    // hold its message. A million frames fit the start word's 24 bits, so only the storage, about
    // 655 GB at 655368 bytes a frame, can refuse it.
    const std::vector<badvalues::Row> rows = {
        {"sense chip 99", [&] { return dev.senseDac(99, 0); }, "Invalid chip 99"},
        {"sense DAC 9999", [&] { return dev.senseDac(0, 9999); }, "Invalid sense DAC 9999 (0 to 30)"},
        {"DAC past its bits", [&] { return dev.setDacs(dacs.data(), dacs.size(), -1); },
         "Cannot set DACs: DAC 8 of chip 1 out of range (256, at most 255)"},
        {"bias 1e300", [&] { return dev.setBias(1e300); }, "Invalid bias voltage 1e+300 V (out of range"},
        {"bias inf", [&] { return dev.setBias(inf); }, "Invalid bias voltage inf V"},
        {"bias -inf", [&] { return dev.setBias(-inf); }, "Invalid bias voltage -inf V"},
        {"a million frames of 1 ms", [&] { return dev.startAcquisition(1000000, 0.001); },
         "A burst of 1000000 frames needs "},
    };
    badvalues::expectRefused(rows, dev, rig.board, rig.host.devEvents());
    EXPECT_NE(std::string::npos, std::string(dev.lastError()).find(" MB of storage, more than the "))
        << dev.lastError();
    EXPECT_TRUE(writesTo(rig.board, START_ADDR).empty());
    EXPECT_FALSE(dev.isBusy());
}

TEST(BqxMpx3Acq, HostDestroysNeverFreeTheMultiFrameUnderTheDevice)
{
    Rig rig(0x1F);
    ASSERT_EQ(0, rig.start());
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.001));
    ASSERT_TRUE(rig.waitEnd());
    rv::IData* mf = rig.dev->lastData();
    ASSERT_NE(nullptr, mf);
    // The host holds one reference, so four of these calls are surplus; they must not eat into the
    // device's own.
    for (int i = 0; i < 5; i++)
        mf->destroy();
    EXPECT_EQ(mf, rig.dev->lastData());
    EXPECT_EQ(5u, mf->frameCount());
    // the next burst reuses it
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.001));
    ASSERT_TRUE(rig.waitEnd());
    // The same object comes back with its count now 3, so a host that keeps the pointer past its
    // destroy would see the new burst's frames.
    EXPECT_EQ(mf, rig.dev->lastData());
    EXPECT_EQ(3u, mf->frameCount());
    mf->destroy(); // the host's reference of this burst
    // a single-frame start lets go of it once the host has
    rig.host.devEvents().clear();
    // 0.2 s makes this a single frame and not a burst. The host's destroy above has to come first,
    // since the device lets go of the multi-frame only when the host has no reference left.
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
    ASSERT_TRUE(rig.waitEnd());
    EXPECT_EQ(nullptr, rig.dev->multiFrame());
}

TEST(BqxMpx3Acq, CloseAndDestructionWhileAcquiring)
{
    {
        Rig rig(0x1F);
        // Slows the board so that the 1000 frames are still coming when the device is closed after
        // 30 ms.
        rig.board.setFramePace(0.005);
        ASSERT_EQ(0, rig.start());
        ASSERT_EQ(0, rig.dev->startAcquisition(1000, 0.001));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(0, rig.dev->closeDevice());
        EXPECT_FALSE(rig.dev->acquiring());
        // Closing stops the series but leaves its multi-frame, so the host's reference still has
        // to be given back.
        releaseBurst(*rig.dev);
    }
    {
        Rig rig(0x1F);
        ASSERT_EQ(0, rig.start());
        // The same for a series of single frames, where destruction takes the place of a close.
        ASSERT_EQ(0, rig.dev->startAcquisition(100, 0.5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rig.dev.reset(); // joins the thread before the board goes
    }
}

TEST(BqxMpx3Acq, HostReadsBesideABurst)
{
    Rig rig(0x1F);
    rig.board.setFramePace(0.002);
    ASSERT_EQ(0, rig.start());
    ASSERT_EQ(0, rig.dev->startAcquisition(30, 0.001)); // batches of 10
    rv::IMultiMpxFrame* mf = nullptr;
    // The multi-frame can be had before the burst ends, but lastData() is null until the device
    // has one.
    while (!(mf = dynamic_cast<rv::IMultiMpxFrame*>(rig.dev->lastData())))
        std::this_thread::yield();
    const std::string path = rig.host.logPath("beside.raw");
    while (!rig.host.devEvents().count(2)) {
        EXPECT_EQ(0, rig.dev->deviceStatus());
        double v = 0;
        rig.dev->biasVoltageCurrentSense(&v, nullptr);
        // The count is read once and the newest frame taken from it. A frame that is counted must
        // be readable even while the next batch is being written; with a count of 0 there is none
        // to ask for.
        if (u64 n = mf->frameCount()) {
            rv::IMpxFrame* f = mf->asIMpxFrame(n - 1);
            ASSERT_NE(nullptr, f);
            f->destroy();
        }
        EXPECT_EQ(0, mf->save(path.c_str(), 13, 0));
    }
    EXPECT_EQ(0, mf->save(path.c_str(), 13, 0));
    // The path was saved to again and again during the burst, yet the file holds 30 frames, so a
    // save replaces the file and does not append.
    EXPECT_EQ(30u, mf->getCountInFile(path.c_str()));
    rv::IMpxFrame* last = mf->asIMpxFrame(29);
    ASSERT_NE(nullptr, last);
    last->destroy();
    mf->destroy();
}

TEST(BqxMpx3Acq, BiasSenseIsCachedAndTheFlashUntouchedWhileAcquiring)
{
    Rig rig(0x1F);
    rig.board.biasModule().setSense(20.0, 1.0);
    ASSERT_EQ(0, rig.start());
    double v = 0;
    ASSERT_EQ(0, rig.dev->biasVoltageCurrentSense(&v, nullptr));
    EXPECT_DOUBLE_EQ(20.0, v);
    // A long exposure, so that the calls below meet a device that is still acquiring.
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 2.0));
    // Counted after the start, so bias traffic of the start itself is left out. An unchanged
    // number after the next reading shows that the 20 V came from the cache and not from the
    // module.
    const size_t frames = rig.board.biasModule().frames().size();
    ASSERT_EQ(0, rig.dev->biasVoltageCurrentSense(&v, nullptr));
    EXPECT_DOUBLE_EQ(20.0, v);
    EXPECT_EQ(frames, rig.board.biasModule().frames().size());
    // no flash traffic beside the acquisition either
    TestSettingsBin settings(std::vector<u8>(100, 1));
    EXPECT_EQ(-1030, rig.dev->saveConfigurationToDevice(&settings));
    EXPECT_EQ(-1030, rig.dev->loadConfigurationFromDevice(&settings));
    // A bool cannot carry the -1030 of the two calls above, so during an acquisition the answer is
    // plain false, whatever the flash holds.
    EXPECT_FALSE(rig.dev->hasConfigurationInDevice());
    rig.dev->stopAcquisition();
    ASSERT_TRUE(rig.waitEnd());
}
