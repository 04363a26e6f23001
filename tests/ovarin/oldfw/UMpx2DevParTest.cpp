// ctest-labels: threaded
// The parallel older-firmware device on its simulated board: compressed
// blocks decoded into frames, erasing, and the fast mode whose frames come
// as one compressed stream (events, memory full, a stalled board, the data
// handed to the host and saved).
#include "oldfw/UMpx2DevPar.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

using HwOvarin::UMpx2DevPar;

namespace {

const char* const NAME = "Brastel Kolvex KM9A: 0009";
// Bytes the board sends from a start of a fast series to the middle of its
// third frame: the start's acknowledges and erase block (56 bytes), then
// blocks of about 16400 bytes (frames of 7 counts).
const size_t STREAM_BYTES_AT_FRAME_2 = 40000;

std::vector<u16> framePixels(rv::IMpxFrame* f)
{
    if (!f)
        return {};
    const u16* p = f->dataU16();
    std::vector<u16> v(p, p + 65536);
    f->destroy();
    return v;
}

class Km9 : public ::testing::Test {
protected:
    void init(size_t streamsBytes = 8 << 20)
    {
        board = &boards.add<SimFrameBoard>(NAME, 1u, true);
        board->setTimeScale(0.01);
        board->setExposureCounts(7);
        dev.reset(new UMpx2DevPar(NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A"));
        dev->setStreamsBytes(streamsBytes);
        dev->setEventFunc(&EventRecorder::callback, &events);
        dev->setLogMsgFunc(&LogRecorder::callback, &log);
        ASSERT_EQ(0, dev->initDevice());
    }
    void TearDown() override
    {
        if (dev)
            dev->closeDevice();
        dev.reset();
    }
    // The events from the first event 4 on (busy events left out): a
    // failure is followed by the end event alone.
    std::vector<u32> fromFailure() const
    {
        std::vector<u32> out;
        for (u32 id : events.ids())
            if (id != 7 && (id == 4 || !out.empty()))
                out.push_back(id);
        return out;
    }
    std::vector<long> args(u32 id) const
    {
        std::vector<long> out;
        for (const RecordedEvent& e : events.events())
            if (e.id == id)
                out.push_back(e.arg);
        return out;
    }

    SimFtdiBoardSet boards;
    SimFrameBoard* board = nullptr;
    TestTarvo host{"km9"};
    EventRecorder events;
    LogRecorder log;
    std::unique_ptr<UMpx2DevPar> dev;
};

TEST_F(Km9, StartUpAndCompressedMatrices)
{
    init();
    EXPECT_EQ(1u, dev->chipCount());
    ASSERT_EQ(1u, dev->chipIDs().size());
    EXPECT_EQ("P00-W0009", dev->chipIDs()[0]);
    for (const SimFrame& f : board->frames())
        EXPECT_NE(0x13, f.cmd);
    // a written matrix comes back through the board's compressed block
    std::vector<u16> in(65536), out(65536, 1);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<u16>(i % 3 ? 0 : (i * 7) % 11000);
    ASSERT_EQ(0, dev->writeMatrix(in.data(), in.size(), true));
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(in, out);
    // erasing reads and drops a block
    ASSERT_EQ(0, dev->writeMatrix(in.data(), in.size(), true));
    ASSERT_EQ(0, dev->eraseMatrix());
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(std::vector<u16>(65536, 0), out);
    EXPECT_EQ(1, dev->readMatrix(nullptr, 0, true));
    // a block cut short is no matrix
    board->setShortBlocks(true);
    EXPECT_EQ(1, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_NE(std::string::npos, std::string(dev->lastError()).find("Cannot read matrix ("));
}

TEST_F(Km9, FramesEqualTheBoardsCounts)
{
    init();
    std::mutex mu;
    std::vector<std::vector<u16>> frames;
    events.setHook([&](u32 id, long) {
        if (id != 1)
            return;
        std::vector<u16> m(65536);
        dev->readMatrix(m.data(), m.size(), true);
        std::lock_guard<std::mutex> l(mu);
        frames.push_back(m);
    });
    ASSERT_EQ(0, dev->startAcquisition(2, 0.2));
    ASSERT_TRUE(events.waitFor(2, 60000));
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(2u, frames.size());
    for (const auto& f : frames)
        EXPECT_EQ(std::vector<u16>(65536, 7), f);
}

// The read-out refused after the first frame: the frame and the recovery's
// erase read fail, and the series ends 1, 4, 2 with a text that names the
// read.
TEST_F(Km9, RefusedReadOutFailsTheSeriesWithItsCause)
{
    init();
    events.setHook([&](u32 id, long) {
        if (id == 1)
            board->setRefused(0x20, true);
    });
    ASSERT_EQ(0, dev->startAcquisition(3, 0.2));
    ASSERT_TRUE(events.waitFor(2, 60000));
    std::vector<u32> ends;
    for (u32 id : events.ids())
        if (id != 7)
            ends.push_back(id);
    EXPECT_EQ((std::vector<u32>{1, 4, 2}), ends);
    EXPECT_EQ(0u, std::string(dev->lastError()).find("Acquisition failed, device not recovered (Reading the frame failed ("))
        << dev->lastError();
}

TEST_F(Km9, FastFramesAsOneStream)
{
    init();
    dev->enableDataCompression(true);
    ASSERT_EQ(0, dev->startAcquisition(10, 0.01));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_EQ((std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), args(1));
    EXPECT_EQ(0u, events.count(4) + events.count(6));
    rv::IData* data = dev->lastData();
    ASSERT_EQ(static_cast<rv::IData*>(dev->streams()), data);
    EXPECT_EQ(2u, data->dataFormat());
    ASSERT_EQ(10u, dev->streams()->count());
    EXPECT_EQ(std::vector<u16>(65536, 7), framePixels(dev->streams()->streamAsMpxFrame(9)));

    const std::string file = host.appDataPath("fast.bin");
    ASSERT_EQ(0, dev->streams()->save(file.c_str(), 0, 0));
    EXPECT_EQ(10u, dev->streams()->getCountInFile(file.c_str()));
    ASSERT_EQ(0, dev->streams()->load(file.c_str(), 9));
    EXPECT_EQ(std::vector<u16>(65536, 7), framePixels(dev->streams()->loadedMpxFrame()));
}

TEST_F(Km9, RefusedFastStartEndsWithEvent2)
{
    init();
    board->setRefused(0x22, true);
    dev->enableDataCompression(true);
    ASSERT_EQ(0, dev->startAcquisition(4, 0.01));
    ASSERT_TRUE(events.waitFor(2, 60000));
    std::vector<u32> ids;
    for (u32 id : events.ids())
        if (id != 7)
            ids.push_back(id);
    EXPECT_EQ((std::vector<u32>{4, 2}), ids);
    EXPECT_TRUE(log.contains("Starting acq. failed"));
}

TEST_F(Km9, MemoryFullEndsTheSeries)
{
    init(20000); // room for a few blocks only
    dev->enableDataCompression(true);
    ASSERT_EQ(0, dev->startAcquisition(50, 0.01));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_TRUE(log.contains("Cannot read more frames, memory full."));
    EXPECT_EQ((std::vector<u32>{4, 2}), fromFailure());
    EXPECT_EQ(0u, events.count(6));
    EXPECT_LT(dev->streams()->count(), 50u);
}

TEST_F(Km9, StalledBoardTimesOut)
{
    init();
    board->setStallAfterFastFrames(3);
    dev->setStallLimit(0.3);
    dev->enableDataCompression(true);
    ASSERT_EQ(0, dev->startAcquisition(10, 0.01));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_TRUE(log.contains("Reading matrix failed, timeout."));
    EXPECT_EQ((std::vector<u32>{4, 2}), fromFailure());
    EXPECT_EQ(0u, events.count(6));
    EXPECT_EQ((std::vector<long>{0, 1, 2}), args(1));
}

TEST_F(Km9, StallInTheFastStream)
{
    // a pause of the board shorter than the device's limit is ridden out; a
    // longer one ends the series after the frames that came before it
    struct Case {
        double boardSeconds; // at the time scale 0.01
        double limit;
        bool completes;
    };
    // (the long pause far outlasts the limit: on a loaded machine the
    // device's reads come seldom, and a pause of 1 s could pass unseen)
    for (const Case& c : {Case{2.0, 1.0, true}, Case{1000.0, 0.2, false}}) {
        SCOPED_TRACE(c.boardSeconds);
        TearDown();
        boards.clear();
        events.clear();
        log.clear();
        init();
        dev->setStallLimit(c.limit);
        dev->enableDataCompression(true);
        board->setStallAfter(STREAM_BYTES_AT_FRAME_2, c.boardSeconds);
        ASSERT_EQ(0, dev->startAcquisition(10, 0.01));
        ASSERT_TRUE(events.waitFor(2, 60000));
        const std::vector<long> frames = args(1);
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(static_cast<long>(i), frames[i]);
        if (c.completes) {
            EXPECT_EQ(10u, frames.size());
            EXPECT_EQ(0u, events.count(4) + events.count(6));
        } else {
            EXPECT_TRUE(log.contains("Reading matrix failed, timeout."));
            EXPECT_GT(frames.size(), 0u);
            EXPECT_LT(frames.size(), 10u);
            EXPECT_EQ((std::vector<u32>{4, 2}), fromFailure());
            EXPECT_EQ(0u, events.count(6));
        }
    }
}

TEST_F(Km9, UnpluggedInTheFastStream)
{
    init();
    dev->enableDataCompression(true);
    board->setUnplugAfter(STREAM_BYTES_AT_FRAME_2, [this] { boards.setPlugged(*board, false); });
    ASSERT_EQ(0, dev->startAcquisition(10, 0.01));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_TRUE(log.contains("Reading matrix failed."));
    // the frames the stream completed before the unplug (how many of the
    // first two the reader had taken by then depends on the threads), in
    // order, then 4, then the end alone
    const std::vector<long> got = args(1);
    EXPECT_LE(got.size(), 2u) << testing::PrintToString(events.ids());
    for (size_t k = 0; k < got.size(); k++)
        EXPECT_EQ(static_cast<long>(k), got[k]);
    EXPECT_EQ((std::vector<u32>{4, 2}), fromFailure());
    EXPECT_LT(dev->streams()->count(), 10u);
    // the board is gone: reads fail at once, with their message
    std::vector<u16> m(65536);
    EXPECT_EQ(1, dev->readMatrix(m.data(), m.size(), true));
    EXPECT_NE(std::string::npos, std::string(dev->lastError()).find("Cannot read matrix ("));
}

} // namespace
