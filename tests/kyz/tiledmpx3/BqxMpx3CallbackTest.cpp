// ctest-labels: threaded
// A host that calls back into the tiled Medipix3 device: closing it from its
// own event callbacks (the acquisition thread's, the multi-frame's event
// thread's), calling its operations from them and beside a running series,
// and stopping it on a board that stalls.
#include "BqxMpx3Rig.h"
#include "Recorders.h"
#include "../CallbackProbe.h"

#include "rv/IData.h"
#include "runtime/TimeUtils.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace {

const unsigned CB_WAIT_MS = 60000;

struct CbRig : BqxMpx3Rig {
    CbRig() : BqxMpx3Rig(0x1F) { board.setTimeScale(1e-3); }
    int start()
    {
        if (int rc = init())
            return rc;
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        return setCounters(0);
    }
    bool ended() { return host.devEvents().count(2) + host.devEvents().count(6) > 0; }
};

struct Case {
    const char* what;
    u32 at;
    u32 mode; // 0x20: TDI
    u32 frames;
    double seconds;
    std::function<void(CbRig&)> during; // after the start
};

std::vector<Case> cases()
{
    auto stop = [](CbRig& r) {
        waitUntil([&] { return r.host.devEvents().count(1) > 0; });
        r.dev->stopAcquisition();
    };
    auto fail = [](CbRig& r) { r.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0); };
    return {
        {"frames, event 1", 1, 0, 3, 0.2, nullptr},
        {"frames, event 2", 2, 0, 2, 0.2, nullptr},
        {"frames, event 4", 4, 0, 3, 0.2, fail},
        {"frames, event 6", 6, 0, 200, 0.2, stop},
        {"burst, event 1", 1, 0, 40, 0.001, nullptr},
        {"burst, event 2", 2, 0, 20, 0.001, nullptr},
        // a burst long enough to be running still when the fault is set
        {"burst, event 4", 4, 0, 4000, 0.001, fail},
        {"burst, event 6", 6, 0, 4000, 0.001, stop},
        {"TDI, event 1", 1, 0x20, 3, 0.01, nullptr},
    };
}

// A new device on the same board opens and takes a frame.
void reopens(CbRig& rig)
{
    rig.host.devEvents().setHook(nullptr);
    rig.host.devEvents().clear();
    rig.board.clearFaults();
    ASSERT_EQ(0, rig.start());
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2)) << rig.dev->lastError();
    EXPECT_TRUE(waitUntil([&] { return rig.ended(); }, CB_WAIT_MS));
}

} // namespace

// closeDevice from the callback of each event the device raises, in every
// mode: it returns, nothing but the end event follows, no thread of the
// device is left once it is destroyed, and the board opens again.
TEST(BqxMpx3Callback, CloseFromTheEventCallback)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        CbRig rig;
        rig.board.setFramePace(0.002);
        const size_t threads = threadBaseline();
        ASSERT_EQ(0, rig.start());
        rig.dev->setAcqMode(c.mode);
        CloseProbe probe;
        probe.at = c.at;
        probe.close = [&] { return rig.dev->closeDevice(); };
        rig.host.devEvents().setHook([&](u32 id, long arg) { probe.onEvent(id, arg); });
        ASSERT_EQ(0, rig.dev->startAcquisition(c.frames, c.seconds));
        if (c.during)
            c.during(rig);
        ASSERT_TRUE(waitUntil([&] { return probe.returned.load(); }, CB_WAIT_MS));
        EXPECT_EQ(0, probe.rc.load());
        probe.expectOnlyTheEndAfter();
        // as the library does when it closes
        EXPECT_EQ(0, rig.dev->closeDevice());
        if (c.seconds < 0.1 || c.mode)
            if (rv::IData* mf = rig.dev->lastData()) // the host's reference of the series
                mf->destroy();
        rig.dev.reset();
        EXPECT_TRUE(threadsBackTo(threads));
        reopens(rig);
    }
}

// A host thread polling the getters while a close from the frame event's
// callback lets the run release the board: each poll answers, none touches
// the released board.
TEST(BqxMpx3Callback, GettersBesideTheReleaseAfterACloseFromTheCallback)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        CbRig rig;
        rig.board.setFramePace(0.002);
        ASSERT_EQ(0, rig.start());
        HwKyz::BqxMpx3Dev* dev = rig.dev.get();
        std::atomic<bool> closed{false};
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id == 1 && !closed.exchange(true))
                dev->closeDevice();
        });
        std::atomic<bool> polling{true};
        std::atomic<unsigned long> polls{0};
        std::thread poller([&] {
            while (polling) {
                dev->deviceStatus();
                dev->lastAcqTime();
                dev->isConnected();
                polls++;
            }
        });
        ASSERT_EQ(0, dev->startAcquisition(200, 0.2));
        EXPECT_TRUE(waitUntil([&] { return rig.ended(); }, CB_WAIT_MS));
        // a few more polls after the release
        const unsigned long after = polls.load();
        waitUntil([&] { return polls.load() > after + 100; }, CB_WAIT_MS);
        polling = false;
        poller.join();
        rig.host.devEvents().setHook(nullptr);
        EXPECT_EQ(0, dev->closeDevice());
        rig.dev.reset();
    }
}

// Every host call from each event's callback returns with a value or an
// error code and its text, and the run still ends.
TEST(BqxMpx3Callback, CallsFromTheEventCallbacks)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        CbRig rig;
        rig.board.setFramePace(0.002);
        ASSERT_EQ(0, rig.start());
        rig.dev->setAcqMode(c.mode);
        HwKyz::BqxMpx3Dev* dev = rig.dev.get();
        std::atomic<bool> done{false};
        std::vector<std::pair<std::string, int>> results;
        std::vector<std::string> texts;
        rig.host.devEvents().setHook([&](u32 id, long) {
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
            note("senseDac", dev->senseDac(0, 1));
            note("temperature", rig.param("TemperatureRow1")->getDouble() > -300.0 ? 0 : -1);
            std::vector<u16> dacs(5 * 27, 5);
            note("setDacs", dev->setDacs(dacs.data(), dacs.size(), -1));
            note("deviceStatus", dev->deviceStatus() >= 0 ? 0 : -1);
            note("lastError", dev->lastError() ? 0 : -1);
            note("stopAcquisition", c.at == 1 ? 0 : dev->stopAcquisition());
            done = true;
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(c.frames, c.seconds));
        if (c.during)
            c.during(rig);
        ASSERT_TRUE(waitUntil([&] { return done.load(); }, CB_WAIT_MS));
        ASSERT_TRUE(waitUntil([&] { return rig.ended(); }, CB_WAIT_MS));
        for (size_t i = 0; i < results.size(); i++)
            if (results[i].second != 0 && results[i].second != rv::ERR_NOT_SUPPORTED) {
                EXPECT_FALSE(texts[i].empty()) << results[i].first;
                if (results[i].second == -1019) {
                    EXPECT_NE(std::string::npos, texts[i].find(": an acquisition is running"))
                        << results[i].first << ": " << texts[i];
                }
            }
        if (c.seconds < 0.1 || c.mode)
            if (rv::IData* mf = rig.dev->lastData()) // the host's reference of the series
                mf->destroy();
    }
}

// Another thread calls the host operations while single frames and a burst
// come in: every frame holds the board's counts, and each call answers with
// a value or refuses with -1019 and its text.
TEST(BqxMpx3Callback, CallsBesideARun)
{
    const uint16_t base = 40;
    for (bool burst : {false, true}) {
        SCOPED_TRACE(burst ? "burst" : "frames");
        CbRig rig;
        rig.board.setExposureCounts(base);
        rig.board.setFramePace(0.003);
        ASSERT_EQ(0, rig.start());
        HwKyz::BqxMpx3Dev* dev = rig.dev.get();
        rig.param("BurstMeasEnabled")->setBOOL(burst);
        KeptFrames kept;
        if (!burst)
            kept.install(rig);
        const unsigned k0 = rig.board.exposures();
        const u32 n = burst ? 60 : 5;
        ASSERT_EQ(0, dev->startAcquisition(n, 0.01));
        BesideRunAnswers answers;
        answers.lastError = [&] { return std::string(dev->lastError()); };
        answers.ended = [&] { return rig.ended(); };
        auto note = [&](const char* name, int rc) { answers.note(name, rc); };
        std::vector<u16> dacs(5 * 27, 5);
        while (!rig.ended()) {
            double v = 0, a = 0;
            note("analogValue", dev->analogValue(0, &v));
            note("senseDac", dev->senseDac(0, 1));
            note("biasVoltageCurrentSense", dev->biasVoltageCurrentSense(&v, &a));
            note("setDacs", dev->setDacs(dacs.data(), dacs.size(), -1));
            note("temperature", rig.param("TemperatureRow1")->getDouble() > -300.0 ? 0 : -1);
            note("deviceStatus", dev->deviceStatus() >= 0 ? 0 : -1);
            note("lastAcqTime", dev->lastAcqTime() >= 0.0 ? 0 : -1);
        }
        EXPECT_GT(answers.calls, 0u);
        EXPECT_TRUE(answers.wrong.empty()) << answers.firstWrong();
        EXPECT_EQ(0u, rig.host.devEvents().count(4)) << dev->lastError();
        EXPECT_EQ(n, rig.host.devEvents().count(1));
        // chip c of frame k: pixel p at p + 65536 c (frames), or at row p / 256
        // of a 1280-wide image, 256 c columns in (burst)
        auto expect = [&](const u32* px, u32 k, bool laidOut) {
            for (unsigned c = 0; c < 5; c++)
                for (u32 p = 0; p < 65536; p += 1021) {
                    const size_t at = laidOut ? (p / 256) * 1280 + c * 256 + p % 256 : c * 65536 + p;
                    ASSERT_EQ(SimTiledMpx3Board::exposureCounts(base, k0 + k, c, 0, p), px[at]) << k;
                }
        };
        if (!burst) {
            std::lock_guard<std::mutex> l(kept.lock);
            ASSERT_EQ(n, kept.frames.size());
            for (u32 k = 0; k < n; k++)
                expect(kept.frames[k].data(), k, false);
            continue;
        }
        auto* mf = dynamic_cast<rv::IMultiMpxFrame*>(dev->lastData());
        ASSERT_NE(nullptr, mf);
        ASSERT_EQ(n, mf->frameCount());
        for (u32 k = 0; k < n; k += 7) {
            rv::IMpxFrame* f = mf->asIMpxFrame(k);
            ASSERT_NE(nullptr, f);
            expect(f->pixelsU32(), k, true);
            f->destroy();
        }
        mf->destroy();
    }
}

// The board stops taking writes, or stops answering, during single frames
// and a burst; a stop 0.5 s later returns, and the end event follows within
// the link's time-out and a margin; a failure is event 4 with its text
// before it.
TEST(BqxMpx3Callback, StopOnAStalledBoard)
{
    for (bool burst : {false, true})
        for (const StallCase& c : stallCases()) {
            SCOPED_TRACE(testing::Message() << c.what << (burst ? " burst" : " frames"));
            CbRig rig;
            rig.board.setFramePace(0.003);
            ASSERT_EQ(0, rig.start());
            rig.param("BurstMeasEnabled")->setBOOL(burst);
            ASSERT_EQ(0, rig.dev->startAcquisition(burst ? 4000 : 400, 0.01));
            ASSERT_TRUE(rig.host.devEvents().waitFor(1, CB_WAIT_MS));
            StalledRun run;
            run.stop = [&] { return rig.dev->stopAcquisition(); };
            run.ended = [&] { return rig.ended(); };
            run.ids = [&] { return rig.host.devEvents().ids(); };
            run.lastError = [&] { return std::string(rig.dev->lastError()); };
            run.stallAndStop(c, rig.board, CB_WAIT_MS);
            if (burst)
                if (rv::IData* mf = rig.dev->lastData())
                    mf->destroy();
        }
}

namespace {
struct CloseOnLog {
    HwKyz::BqxMpx3Dev* dev = nullptr;
    std::atomic<int> calls{0};
    static void callback(u32, const char*, void* user)
    {
        auto* self = static_cast<CloseOnLog*>(user);
        if (self->calls++ == 0)
            self->dev->closeDevice();
    }
};
} // namespace

// closeDevice from the host's log callback: at a start refused beside a
// run, at a start refused with no run, and at a run's failure. Every call
// returns, a run ends with its end event, and the board opens again.
TEST(BqxMpx3Callback, CloseFromTheLogCallback)
{
    struct LogCase {
        const char* what;
        std::function<void(CbRig&)> act;
        bool run;
    };
    const LogCase logCases[] = {
        {"start refused beside a run",
         [](CbRig& r) {
             ASSERT_EQ(0, r.dev->startAcquisition(200, 0.2));
             EXPECT_EQ(HwAcqRun::BUSY_CODE, r.dev->startAcquisition(1, 0.2));
         },
         true},
        {"start refused with no run", [](CbRig& r) { EXPECT_EQ(-1005, r.dev->startAcquisition(1, -1.0)); }, false},
        {"failed read in a run",
         [](CbRig& r) {
             ASSERT_EQ(0, r.dev->startAcquisition(3, 0.2));
             r.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0);
         },
         true},
    };
    for (const LogCase& c : logCases) {
        CbRig rig;
        ASSERT_EQ(0, rig.start()) << c.what;
        CloseOnLog col;
        col.dev = rig.dev.get();
        rig.dev->setLogMsgFunc(&CloseOnLog::callback, &col);
        // a device that deadlocks cannot even be destroyed: the program ends with the failure
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            c.act(rig);
            returned = true;
        });
        if (!waitUntil([&] { return returned.load(); }, CB_WAIT_MS)) {
            ADD_FAILURE() << c.what << ": the call never returned";
            std::_Exit(1);
        }
        caller.join();
        if (c.run) {
            EXPECT_TRUE(waitUntil([&] { return rig.ended(); }, CB_WAIT_MS)) << c.what;
        }
        EXPECT_GE(col.calls.load(), 1) << c.what;
        EXPECT_FALSE(rig.dev->isConnected()) << c.what;
        reopens(rig);
    }
}
