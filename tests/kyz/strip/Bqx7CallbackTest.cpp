// ctest-labels: threaded
// A host that calls back into the strip: closing it from its own event
// callbacks, calling its operations from them and beside a running
// acquisition, and stopping it on a board that stalls.
#include "Bqx7Rig.h"
#include "../CallbackProbe.h"

#include "rv/IData.h"
#include "runtime/TimeUtils.h"

#include <cstring>
#include <string>

using HwKyz::Bqx7Dev;

namespace {
const unsigned CB_WAIT_MS = 30000;

bool ended(Bqx7DevRig& rig) { return rig.host.devEvents().count(2) + rig.host.devEvents().count(6) > 0; }

// The strip in the state a case starts from: initialised, `tdi` set.
void prepare(Bqx7DevRig& rig, bool tdi)
{
    ASSERT_EQ(rig.init(), 0);
    if (tdi)
        rig.dev->setAcqMode(0x20);
}

// Takes the frame of an event 1, as hosts do (the series waits for it).
void fetch(Bqx7Dev& dev)
{
    if (rv::IData* d = dev.lastData())
        d->destroy();
}

// A new device on the same board opens and takes a frame.
void reopens(Bqx7DevRig& rig, const char* what)
{
    rig.host.devEvents().setHook(nullptr);
    rig.host.devEvents().clear();
    rig.board.clearFaults();
    ASSERT_EQ(rig.init(), 0) << what;
    ASSERT_EQ(rig.dev->startAcquisition(1, 0.001), 0) << what << ": " << rig.dev->lastError();
    EXPECT_TRUE(rig.host.devEvents().waitFor(2, CB_WAIT_MS)) << what;
}
} // namespace

// closeDevice from the callback of each event the strip raises: it returns,
// nothing but the end event follows, the device's threads are gone once it
// is destroyed, and the board opens again.
TEST(Bqx7Callback, CloseFromTheEventCallback)
{
    struct Case {
        const char* what;
        u32 at;
        bool tdi;
        u32 frames;
        double seconds;
        std::function<void(Bqx7DevRig&)> during; // after the start
    };
    const Case cases[] = {
        {"event 1 (queued)", 1, false, 3, 0.001, nullptr},
        {"event 1 (last frame)", 1, false, 1, 0.001, nullptr},
        {"event 1 of TDI", 1, true, 3, 0.001, nullptr},
        {"event 2", 2, false, 2, 0.001, nullptr},
        // frames long enough to be running still when the fault is set,
        // however late the test's thread comes to it
        {"event 4", 4, false, 3, 1.0,
         [](Bqx7DevRig& r) { r.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0); }},
        {"event 6", 6, false, 2, 30.0,
         [](Bqx7DevRig& r) {
             waitUntil([&] { return lastWrite(r.board, reg(5, 1)) >= 0; });
             r.dev->stopAcquisition();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bqx7DevRig rig;
        const size_t threads = threadBaseline();
        prepare(rig, c.tdi);
        CloseProbe probe;
        probe.at = c.at;
        probe.close = [&] { return rig.dev->closeDevice(); };
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            probe.onEvent(id, arg);
            if (id == 1 && !probe.closing)
                fetch(*rig.dev);
        });
        ASSERT_EQ(rig.dev->startAcquisition(c.frames, c.seconds), 0);
        if (c.during)
            c.during(rig);
        ASSERT_TRUE(waitUntil([&] { return probe.returned.load(); }));
        EXPECT_EQ(0, probe.rc.load());
        probe.expectOnlyTheEndAfter();
        // as the library does when it closes
        EXPECT_EQ(0, rig.dev->closeDevice());
        rig.dev.reset();
        EXPECT_TRUE(threadsBackTo(threads));
        reopens(rig, c.what);
    }
}

namespace {
// The operations a host calls, each giving its result: 0 or a true value,
// or an error code with a text.
struct HostCall {
    const char* name;
    std::function<int(Bqx7Dev&)> call;
};

std::vector<HostCall> hostCalls()
{
    return {
        {"adcValue", [](Bqx7Dev& d) { return d.adcValue(0) == 0.0 ? 0 : -1; }},
        {"analogValue", [](Bqx7Dev& d) { double v = 0; return d.analogValue(0, &v); }},
        {"biasVoltageCurrentSense", [](Bqx7Dev& d) { double v = 0, a = 0; return d.biasVoltageCurrentSense(&v, &a); }},
        {"doSensorRefresh", [](Bqx7Dev& d) { return d.doSensorRefresh(); }},
        {"deviceStatus", [](Bqx7Dev& d) { return d.deviceStatus() >= 0 ? 0 : -1; }},
        {"deviceStatusText", [](Bqx7Dev& d) { return d.deviceStatusText() ? 0 : -1; }},
        {"lastError", [](Bqx7Dev& d) { return d.lastError() ? 0 : -1; }},
        {"parameters", [](Bqx7Dev& d) { return d.parameters()->get("EncoderPulseCount")->getDouble() > 0 ? 0 : -1; }},
        {"setDacs",
         [](Bqx7Dev& d) {
             std::vector<u16> dacs(7 * 14, 10);
             return d.setDacs(dacs.data(), dacs.size(), -1);
         }},
        {"stopAcquisition", [](Bqx7Dev& d) { return d.stopAcquisition(); }},
    };
}

// Runs every host call from the callback of the first event `at` of a run.
struct CallsInCallback {
    u32 at;
    Bqx7Dev* dev = nullptr;
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<std::pair<const char*, int>> results;
    std::vector<std::string> texts;

    void onEvent(u32 id, long)
    {
        if (id != at || done)
            return;
        for (const HostCall& c : hostCalls()) {
            if (std::strcmp(c.name, "stopAcquisition") == 0)
                continue; // last: the run still has frames to come
            int rc = c.call(*dev);
            std::lock_guard<std::mutex> lk(lock);
            results.emplace_back(c.name, rc);
            texts.emplace_back(rc != 0 ? dev->lastError() : "");
        }
        done = true;
    }
};
} // namespace

// Every host call from each event's callback returns, and the run still
// ends; before the frame of event 1 is fetched (the series waits for it)
// the sensor refresh too.
TEST(Bqx7Callback, CallsFromTheEventCallbacks)
{
    struct Case {
        u32 at;
        bool tdi;
        std::function<void(Bqx7DevRig&)> during;
    };
    const Case cases[] = {
        {1, false, nullptr},
        {1, true, nullptr},
        {2, false, nullptr},
        {4, false, [](Bqx7DevRig& r) { r.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0); }},
        {6, false,
         [](Bqx7DevRig& r) {
             waitUntil([&] { return lastWrite(r.board, reg(5, 1)) >= 0; });
             r.dev->stopAcquisition();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "event " << c.at << (c.tdi ? " TDI" : ""));
        Bqx7DevRig rig;
        prepare(rig, c.tdi);
        CallsInCallback calls;
        calls.at = c.at;
        calls.dev = rig.dev.get();
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            calls.onEvent(id, arg);
            if (id == 1)
                fetch(*rig.dev);
        });
        ASSERT_EQ(rig.dev->startAcquisition(3, c.at == 6 ? 30.0 : 0.001), 0);
        if (c.during)
            c.during(rig);
        ASSERT_TRUE(waitUntil([&] { return calls.done.load(); }, CB_WAIT_MS));
        ASSERT_TRUE(waitUntil([&] { return ended(rig); }, CB_WAIT_MS));
        for (size_t i = 0; i < calls.results.size(); i++)
            if (calls.results[i].second != 0 && calls.results[i].second != rv::ERR_NOT_SUPPORTED) {
                EXPECT_FALSE(calls.texts[i].empty()) << calls.results[i].first;
                if (calls.results[i].second == -1019) {
                    EXPECT_NE(std::string::npos, calls.texts[i].find(": an acquisition is running"))
                        << calls.results[i].first << ": " << calls.texts[i];
                }
            }
        // stop from the callback too
        rig.host.devEvents().clear();
        rig.board.clearFaults();
        std::atomic<int> stopRc{1};
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id == 1 && stopRc == 1)
                stopRc = rig.dev->stopAcquisition();
            if (id == 1)
                fetch(*rig.dev);
        });
        ASSERT_EQ(rig.dev->startAcquisition(3, 0.001), 0);
        ASSERT_TRUE(waitUntil([&] { return ended(rig); }, CB_WAIT_MS));
        EXPECT_EQ(0, stopRc.load());
    }
}

// The series waits for the host to fetch frame 0 before it swaps in frame
// 1; a sensor refresh asked in event 1 before the fetch answers at once.
TEST(Bqx7Callback, SensorRefreshBeforeTheFrameIsFetched)
{
    Bqx7DevRig rig;
    prepare(rig, false);
    std::atomic<int> rc{1};
    std::string text;
    rig.host.devEvents().setHook([&](u32 id, long arg) {
        if (id != 1)
            return;
        if (arg == 0) {
            rc = rig.dev->doSensorRefresh();
            text = rig.dev->lastError();
        }
        fetch(*rig.dev);
    });
    ASSERT_EQ(rig.dev->startAcquisition(3, 0.001), 0);
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, CB_WAIT_MS));
    EXPECT_EQ(3u, rig.host.devEvents().count(1));
    EXPECT_EQ(-1019, rc.load());
    EXPECT_EQ("Cannot refresh the sensor: an acquisition is running", text);
}

// Another thread calls the host operations while frames and TDI images
// come in: every frame is the one the board sent, and each call answers
// with a value or refuses with -1019 and its text.
TEST(Bqx7Callback, CallsBesideARun)
{
    for (bool tdi : {false, true}) {
        SCOPED_TRACE(tdi ? "TDI" : "frames");
        Bqx7DevRig rig;
        rig.board.setFrameCounts({stripCounts(1), stripCounts(2), stripCounts(3), stripCounts(4)});
        prepare(rig, tdi);
        // TDI swaps a complete image in whether the last was fetched or not:
        // the board sends each image's rows (and the two the device leaves in
        // the FIFO) only once the one before it was fetched
        const unsigned rowsTo = 256 + 2;
        if (tdi)
            rig.board.setTdiRowLimit(rowsTo);
        std::mutex lock;
        std::vector<std::vector<u16>> frames;
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            if (id != 1)
                return;
            if (tdi)
                sleepThread(0.1); // a host slower than the images
            rv::IData* d = rig.dev->lastData();
            auto* f = dynamic_cast<rv::IMpxFrame*>(d);
            if (!f)
                return;
            rv::RefDataBuff<u16> buf;
            f->pixelBuffer(&buf, 0);
            std::lock_guard<std::mutex> lk(lock);
            frames.emplace_back(buf.data(), buf.data() + buf.size());
            f->destroy();
            if (tdi)
                rig.board.setTdiRowLimit(rowsTo + 256 * unsigned(arg + 1));
        });
        const unsigned before = rig.board.exposures();
        ASSERT_EQ(rig.dev->startAcquisition(4, tdi ? 0.04 : 0.02), 0);
        BesideRunAnswers answers;
        answers.lastError = [&] { return std::string(rig.dev->lastError()); };
        answers.ended = [&] { return ended(rig); };
        while (!ended(rig))
            for (const HostCall& c : hostCalls())
                if (std::strcmp(c.name, "stopAcquisition") != 0)
                    answers.note(c.name, c.call(*rig.dev));
        EXPECT_GT(answers.calls, 0u);
        EXPECT_TRUE(answers.wrong.empty()) << answers.firstWrong();
        EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
        ASSERT_EQ(4u, frames.size());
        for (unsigned i = 0; i < 4; i++)
            EXPECT_TRUE(frames[i] == rig.board.frameCounts(before + i)) << "frame " << i;
    }
}

// The board stops taking writes, or stops answering, during a series; a
// stop 0.5 s later returns, and the end event follows within the link's
// time-out and a margin; a failure is event 4 with its text before it.
TEST(Bqx7Callback, StopOnAStalledBoard)
{
    for (bool tdi : {false, true})
        for (const StallCase& c : stallCases()) {
            SCOPED_TRACE(testing::Message() << c.what << (tdi ? " TDI" : ""));
            Bqx7DevRig rig;
            prepare(rig, tdi);
            rig.host.devEvents().setHook([&](u32 id, long) {
                if (id == 1)
                    fetch(*rig.dev);
            });
            ASSERT_EQ(rig.dev->startAcquisition(200, tdi ? 0.05 : 0.01), 0);
            ASSERT_TRUE(rig.host.devEvents().waitFor(1, CB_WAIT_MS));
            StalledRun run;
            run.stop = [&] { return rig.dev->stopAcquisition(); };
            run.ended = [&] { return ended(rig); };
            run.ids = [&] { return rig.host.devEvents().ids(); };
            run.lastError = [&] { return std::string(rig.dev->lastError()); };
            run.stallAndStop(c, rig.board, CB_WAIT_MS);
            rig.board.clearFaults();
        }
}
