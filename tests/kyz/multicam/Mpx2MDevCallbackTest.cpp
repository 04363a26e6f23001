// ctest-labels: threaded
// A host that calls back into the multi-camera device: closing it from its
// own event callbacks (the acquisition thread's, the dispatcher's), calling
// its operations from them and beside a running series, and stopping it on
// boards that stall.
#include "Mpx2MDevRig.h"
#include "../CallbackProbe.h"

#include "runtime/TimeUtils.h"

#include <atomic>
#include <string>

namespace {

// The device on two boards, normal frames (fast false) or a fast series.
void prepare(MDevRig& rig, bool fast)
{
    rig.make();
    rig.param("FastAcq")->setByte(fast ? 1 : 2);
    rig.param("FastAcqFrameCount")->setU32(400);
    rig.param("FastAcqBatchCount")->setU32(3);
}

bool ended(MDevRig& rig) { return rig.events.count(2) + rig.events.count(6) > 0; }

// A new device on the same boards opens and takes a series.
void reopens(MDevRig& rig, bool fast)
{
    rig.events.setHook(nullptr);
    rig.events.clear();
    for (SimKv5Board* b : rig.boards)
        b->clearFaults();
    prepare(rig, fast);
    ASSERT_EQ(0u, rig.dev->noChip() ? 1u : 0u);
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.001)) << rig.dev->lastError();
    EXPECT_TRUE(rig.events.waitFor(2, WAIT_MS));
}

struct Case {
    const char* what;
    u32 at;
    bool fast;
    u32 frames;
    std::function<void(MDevRig&)> during; // after the start
};

std::vector<Case> closeCases()
{
    auto stop = [](MDevRig& r) {
        waitUntil([&] { return r.events.count(1) > 0; });
        r.dev->stopAcquisition();
    };
    auto fail = [](MDevRig& r) { r.boards[1]->failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0); };
    return {
        {"frames, event 1", 1, false, 3, nullptr},
        {"frames, event 2", 2, false, 2, nullptr},
        // long enough to be running still when the fault is set, however
        // late the test's thread comes to it
        {"frames, event 4", 4, false, 400, fail},
        {"frames, event 6", 6, false, 400, stop},
        {"fast, event 1 (queued)", 1, true, 40, nullptr},
        {"fast, event 2", 2, true, 4, nullptr},
        {"fast, event 4", 4, true, 400, fail},
        {"fast, event 6", 6, true, 400, stop},
    };
}

} // namespace

// closeDevice from the callback of each event the device raises, in both
// modes: it returns, nothing but the end event follows, no thread of the
// device is left once it is destroyed, and the boards open again.
TEST(Mpx2MDevCallback, CloseFromTheEventCallback)
{
    for (const Case& c : closeCases()) {
        SCOPED_TRACE(c.what);
        MDevRig rig(2);
        const size_t threads = threadBaseline();
        prepare(rig, c.fast);
        CloseProbe probe;
        probe.at = c.at;
        probe.close = [&] { return rig.dev->closeDevice(); };
        rig.events.setHook([&](u32 id, long arg) { probe.onEvent(id, arg); });
        ASSERT_EQ(0, rig.dev->startAcquisition(c.frames, 0.001));
        if (c.during)
            c.during(rig);
        ASSERT_TRUE(waitUntil([&] { return probe.returned.load(); }));
        EXPECT_EQ(0, probe.rc.load());
        probe.expectOnlyTheEndAfter();
        // as the library does when it closes
        EXPECT_EQ(0, rig.dev->closeDevice());
        rig.dev.reset();
        EXPECT_TRUE(threadsBackTo(threads));
        reopens(rig, c.fast);
    }
}

// Every host call from each event's callback returns with a value or an
// error code and its text, and the run still ends.
TEST(Mpx2MDevCallback, CallsFromTheEventCallbacks)
{
    for (const Case& c : closeCases()) {
        SCOPED_TRACE(c.what);
        MDevRig rig(2);
        prepare(rig, c.fast);
        Mpx2MDev* dev = rig.dev.get();
        std::atomic<bool> done{false};
        std::vector<std::pair<std::string, int>> results;
        std::vector<std::string> texts;
        rig.events.setHook([&](u32 id, long) {
            if (id != c.at || done)
                return;
            auto note = [&](const char* name, int rc) {
                results.emplace_back(name, rc);
                texts.emplace_back(rc != 0 ? dev->lastError() : "");
            };
            double v = 0, a = 0;
            note("analogValue", dev->analogValue(0, &v));
            note("adcValue", dev->adcValue(0) >= 0.0 ? 0 : -1);
            note("biasVoltageCurrentSense", dev->biasVoltageCurrentSense(&v, &a));
            note("setBias", dev->setBias(10.0));
            std::vector<u16> dacs(2 * 14, 5);
            note("setDacs", dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0));
            std::vector<u16> matrix(2 * 65536);
            note("readMatrix", dev->readMatrix(matrix.data(), matrix.size(), true));
            note("parameters", dev->parameters()->get("FastAcqBatchCount")->getU32() == 3 ? 0 : -1);
            note("deviceStatus", dev->deviceStatus() >= 0 ? 0 : -1);
            note("lastError", dev->lastError() ? 0 : -1);
            note("stopAcquisition", c.at == 1 ? 0 : dev->stopAcquisition());
            done = true;
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(c.frames, 0.001));
        if (c.during)
            c.during(rig);
        ASSERT_TRUE(waitUntil([&] { return done.load(); }, WAIT_MS));
        ASSERT_TRUE(waitUntil([&] { return ended(rig); }, WAIT_MS));
        for (size_t i = 0; i < results.size(); i++)
            if (results[i].second != 0 && results[i].second != rv::ERR_NOT_SUPPORTED) {
                EXPECT_FALSE(texts[i].empty()) << results[i].first;
                if (results[i].second == -1019) {
                    EXPECT_NE(std::string::npos, texts[i].find(": an acquisition is running"))
                        << results[i].first << ": " << texts[i];
                }
            }
    }
}

// Another thread calls the host operations while normal frames and a fast
// series come in: every frame holds what each board sent, and each call
// answers with a value or refuses with -1019 and its text.
TEST(Mpx2MDevCallback, CallsBesideARun)
{
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "frames");
        MDevRig rig(2);
        prepare(rig, fast);
        Mpx2MDev* dev = rig.dev.get();
        if (!fast)
            rig.keepFrames();
        const unsigned first0 = rig.boards[0]->framesSent(), first1 = rig.boards[1]->framesSent();
        const u32 n = fast ? 60 : 6;
        ASSERT_EQ(0, dev->startAcquisition(n, 0.001));
        BesideRunAnswers answers;
        answers.lastError = [&] { return std::string(dev->lastError()); };
        answers.ended = [&] { return ended(rig); };
        auto note = [&](const char* name, int rc) { answers.note(name, rc); };
        std::vector<u16> dacs(2 * 14, 5), matrix(2 * 65536);
        while (!ended(rig)) {
            double v = 0;
            note("analogValue", dev->analogValue(0, &v));
            note("setBias", dev->setBias(10.0));
            note("setDacs", dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0));
            note("readMatrix", dev->readMatrix(matrix.data(), matrix.size(), true));
            note("parameters", dev->parameters()->get("FastAcqBatchCount")->getU32() == 3 ? 0 : -1);
            note("deviceStatus", dev->deviceStatus() >= 0 ? 0 : -1);
        }
        dev->waitForAcquisition();
        EXPECT_GT(answers.calls, 0u);
        EXPECT_TRUE(answers.wrong.empty()) << answers.firstWrong();
        EXPECT_EQ(0u, rig.events.count(4)) << dev->lastError();
        EXPECT_EQ(range(n), rig.args(1));
        if (!fast) {
            ASSERT_EQ(n, rig.frames.size());
            for (u32 k = 0; k < n; k++)
                for (u32 p = 0; p < 65536; p += 999) {
                    ASSERT_EQ(rig.boards[0]->expectedCount(first0 + k, p), rig.frames[k][p]) << k;
                    ASSERT_EQ(rig.boards[1]->expectedCount(first1 + k, p), rig.frames[k][65536 + p]) << k;
                }
            continue;
        }
        auto* mf = dynamic_cast<HwKyz::Mpx2MultiFrame*>(dev->lastData());
        ASSERT_NE(nullptr, mf);
        ASSERT_EQ(n, mf->frameCount());
        for (u32 k = 0; k < n; k += 7) {
            rv::IMpxFrame* f = mf->asIMpxFrame(k);
            ASSERT_NE(nullptr, f);
            const u16* px = f->dataU16();
            const u32 w = f->width();
            for (u32 p = 0; p < 65536; p += 4099) {
                const u32 r = p / 256, c = p % 256;
                ASSERT_EQ(rig.boards[0]->expectedCount(first0 + k, p), px[r * w + c]) << k;
                ASSERT_EQ(rig.boards[1]->expectedCount(first1 + k, p), px[r * w + 256 + c]) << k;
            }
            f->destroy();
        }
        mf->destroy();
    }
}

// A board stops taking writes, or stops answering, during normal frames and
// a fast series; a stop 0.5 s later returns, and the end event follows
// within the link's time-out and a margin; a failure is event 4 with its
// text before it.
TEST(Mpx2MDevCallback, StopOnAStalledBoard)
{
    for (bool fast : {false, true})
        for (const StallCase& c : stallCases()) {
            SCOPED_TRACE(testing::Message() << c.what << (fast ? " fast" : " frames"));
            MDevRig rig(2);
            prepare(rig, fast);
            ASSERT_EQ(0, rig.dev->startAcquisition(400, 0.001));
            ASSERT_TRUE(rig.events.waitFor(1, WAIT_MS));
            StalledRun run;
            run.stop = [&] { return rig.dev->stopAcquisition(); };
            run.ended = [&] { return ended(rig); };
            run.ids = [&] { return rig.events.ids(); };
            run.lastError = [&] { return std::string(rig.dev->lastError()); };
            run.stallAndStop(c, *rig.boards[1], WAIT_MS);
            rig.dev->waitForAcquisition();
        }
}

// The run counts as acquiring from the moment its start returns, before its
// thread is under way: a matrix read beside it then takes the run's frame and
// never reads the boards (which would disturb the modules the run sets up).
TEST(Mpx2MDevCallback, AcquiringFromTheStart)
{
    MDevRig rig(2);
    prepare(rig, false);
    rig.keepFrames();
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        rig.events.clear();
        // an exposure only the stop ends: the run cannot be over by the check
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 100.0));
        EXPECT_TRUE(rig.dev->acquiring());
        EXPECT_EQ(0, rig.dev->stopAcquisition());
        ASSERT_TRUE(waitUntil([&] { return ended(rig); }, WAIT_MS));
        rig.dev->waitForAcquisition();
        EXPECT_FALSE(rig.dev->acquiring());
    }
}
