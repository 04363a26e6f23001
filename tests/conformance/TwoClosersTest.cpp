// ctest-labels: threaded
// Two closers: closeDevice from two threads at once during a run; a stop
// and a close at once; a close from the frame callback and one from another
// thread at once; at the end event, a close and then the library's close
// (which deletes the device) from another thread, while the callback is
// still on its way out; a close from the frame
// callback while another thread calls the getters again and again (before
// and after the close: a closed device may answer anything but a crash or a
// hang), and the same beside the setters and actions (a host that goes on
// configuring the device while its user closes it; all but the open); a
// start and a close at once on an idle device (the start is refused, or
// its run ends with the close).
// Every call returns; after the
// closes no event comes but the end event (once); the library closes, no
// thread of it is left and the plug-in unloads (the sanitizers find a
// transport released twice).
#include "OperationTable.h"
#include "SimClock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace conformance;

namespace {

class TwoClosers : public testing::TestWithParam<std::string> {
protected:
    enum class Case {
        TwoThreads,
        StopAndClose,
        CallbackAndThread,
        AtTheEnd,
        CallbackBesideGetters,
        CallbackBesideSetters,
        StartAndClose
    };
    void run(Case c);
    // StartAndClose: how long the close comes after the start (ms)
    int mCloseAfterMs = 0;
};

const char* caseName(int c)
{
    static const char* const names[] = {"close from two threads at once", "stop and close at once",
                                        "close from the callback and another thread at once",
                                        "close and library close from another thread at the end event",
                                        "close from the callback beside another thread's getters",
                                        "close from the callback beside another thread's setters",
                                        "start and close at once on an idle device"};
    return names[c];
}

// Runs the calls on threads of their own, released together; joins them.
void together(const std::vector<std::function<void()>>& calls, const std::string& what, double bound)
{
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& call : calls)
        threads.emplace_back([&, call] {
            ready++;
            while (!go)
                std::this_thread::yield();
            call();
        });
    while (ready < calls.size())
        std::this_thread::yield();
    Deadline d(what, bound);
    go = true;
    for (std::thread& t : threads)
        t.join();
}

void TwoClosers::run(Case c)
{
    const std::string& kind = GetParam();
    const std::string where = caseName(static_cast<int>(c));
    setCurrent(kind, where);
    boards(kind);
    const size_t threadsBefore = threadCount();
    const double bound = RUN_BOUND + linkTimeout(kind);
    {
        Session s(kind);
        const Mode m = c == Case::AtTheEnd ? Mode::Frame : Mode::Series;
        rv::IHwDevMpx* dev = openForMode(s, m);
        if (!dev)
            return;
        Recorder rec(dev, false);
        rec.takeData = false; // the frames are not the point; the device goes away under them
        std::atomic<bool> signal{false};
        std::atomic<bool> callbackClosed{false};
        std::thread helper;
        std::atomic<size_t> eventsAtClose{0};
        std::atomic<rv::IData*> series{nullptr}; // a burst's multi-frame the host took
        std::atomic<bool> started{false}; // the start has returned
        const bool setters = c == Case::CallbackBesideSetters; // read by the callback: lives as long as the run
        if (c == Case::CallbackBesideGetters || setters) {
            std::vector<HostCall> getters;
            // the open is left out: a device opened again beside its close is another row
            for (HostCall& call : tableCalls(dev, setters))
                if (call.name != "IHwDev::initDevice")
                    getters.push_back(std::move(call));
            // the parameter managers are the close's to destroy: a host asks
            // for them beside a close, but uses them only while the device is open
            for (HostCall& g : getters) {
                if (g.name == "IHwDev::parameters")
                    g.call = [](rv::IHwDevMpx* d) { return callValue(d->parameters() ? 1.0 : 0.0); };
                if (g.name == "IHwDev::inDeviceConfigParameters")
                    g.call = [](rv::IHwDevMpx* d) { return callValue(d->inDeviceConfigParameters() ? 1.0 : 0.0); };
                // the tiled detector hands the host one reference to each burst's
                // multi-frame, which the host gives back with destroy (below)
                if (g.name == "IHwDev::lastData" && (kind == "tiled" || kind == "tiled2"))
                    g.call = [&series](rv::IHwDevMpx* d) {
                        rv::IData* data = d->lastData();
                        const double v = data ? data->dataFormat() : 0;
                        if (data && data->dataFormat() == 1)
                            data->destroy();
                        else if (data)
                            series = data;
                        return callValue(v);
                    };
            }
            rec.hook = [&](u32 e, long) {
                if (e != EV_FRAME || callbackClosed.exchange(true))
                    return;
                Deadline d(setters ? "closeDevice from the callback beside another thread's setters"
                                   : "closeDevice from the callback beside another thread's getters",
                           bound);
                dev->closeDevice();
                signal = true;
            };
            helper = std::thread([&, getters] {
                // from the start on (a trigger mode set before it would be the
                // run's), rounds of the calls until a round after the close
                while (!started)
                    std::this_thread::yield();
                for (int after = 0; after < 2;) {
                    after += signal ? 1 : 0;
                    // a closed device may answer anything but a crash or a hang
                    for (const HostCall& g : getters) {
                        Deadline d(g.name + " beside a close from the callback", bound);
                        g.call(dev);
                    }
                }
            });
        } else if (c == Case::CallbackAndThread) {
            rec.hook = [&](u32 e, long) {
                if (e != EV_FRAME || signal.exchange(true))
                    return;
                Deadline d("closeDevice from the callback beside another thread's", bound);
                dev->closeDevice();
                callbackClosed = true;
            };
            helper = std::thread([&] {
                while (!signal)
                    std::this_thread::yield();
                Deadline d("closeDevice from another thread beside the callback's", bound);
                dev->closeDevice();
            });
        } else if (c == Case::AtTheEnd) {
            rec.hook = [&](u32 e, long) {
                if ((e != EV_DONE && e != EV_STOPPED) || signal.exchange(true))
                    return;
                // the closers run while this callback is still on its way out
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            };
            helper = std::thread([&] {
                while (!signal)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                // a host that drops the device: its close, then the library's (which deletes it)
                Deadline d("closeDevice and the library's close at the end event", bound);
                dev->closeDevice();
                s.closeLibrary();
            });
        }
        dev->setEventFunc(&Recorder::callback, &rec);
        if (c == Case::StartAndClose) {
            // the start is refused, or its run ends with the close (its end event, once)
            std::atomic<int> startRc{0};
            together({[&] { startRc = dev->startAcquisition(20, 0.05); },
                      [&] {
                          simSleep(std::chrono::milliseconds(mCloseAfterMs)); // into the run's board time
                          dev->closeDevice();
                      }},
                     where, bound);
            eventsAtClose = rec.entries().size();
            if (startRc == 0) {
                EXPECT_TRUE(rec.waitEnd(bound)) << current() << ": a run begun beside the close did not end (events "
                                                << rec.eventText() << ")";
            }
            std::printf("%s: %s, the close %d ms after the start: the start answered %d\n", kind.c_str(),
                        where.c_str(), mCloseAfterMs, startRc.load());
        }
        // a series of a second: the closes come while frames are taken
        int rc = 0;
        if (c != Case::StartAndClose) {
            Deadline d("startAcquisition", bound);
            rc = c == Case::AtTheEnd ? startRun(dev, m) : dev->startAcquisition(20, 0.05);
        }
        started = true;
        if (rc != 0) {
            signal = true;
            if (helper.joinable())
                helper.join();
            FAIL() << current() << ": the start is refused (" << rc << "): " << errorText(dev);
        }
        if (c == Case::StartAndClose) {
            // closed above
        } else if (c == Case::TwoThreads || c == Case::StopAndClose) {
            rec.waitFor(EV_FRAME, RUN_BOUND);
            together({[&] { c == Case::TwoThreads ? dev->closeDevice() : dev->stopAcquisition(); },
                      [&] { dev->closeDevice(); }},
                     where, bound);
            eventsAtClose = rec.entries().size();
        } else {
            Deadline d("waiting for the closers", 2 * bound);
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
            while (!signal && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!signal)
                signal = true; // the event never came: the helper is let go
            helper.join();
            eventsAtClose = rec.entries().size();
            if (c != Case::AtTheEnd) {
                EXPECT_TRUE(callbackClosed) << current() << ": no frame event came (events " << rec.eventText() << ")";
            } else {
                EXPECT_TRUE(rec.ended()) << current() << ": no end event came (events " << rec.eventText() << ")";
            }
        }
        // the end event may follow the close; nothing else (a callback
        // begun before the closes returned may be recorded after them)
        if (c != Case::AtTheEnd && c != Case::StartAndClose)
            rec.waitEnd(bound);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<u32> events = rec.entries();
        std::string after;
        size_t others = 0, ends = 0;
        for (size_t i = 0; i < events.size(); i++) {
            const bool end = events[i] == EV_DONE || events[i] == EV_STOPPED;
            ends += end;
            if (i >= eventsAtClose) {
                after += " " + std::to_string(events[i]);
                others += !end;
            }
        }
        EXPECT_EQ(others, 0u) << current() << ": events after the closes:" << after << " (all: " << rec.eventText()
                              << ")";
        EXPECT_LE(ends, 1u) << current() << ": end events: " << rec.eventText();
        if (c != Case::AtTheEnd)
            dev->setEventFunc(nullptr, nullptr);
        if (rv::IData* taken = series.exchange(nullptr))
            taken->destroy();
        EXPECT_EQ(s.close(), 0) << current() << ": the library's close after the closes";
        EXPECT_FALSE(s.stillLoaded()) << current() << ": the plug-in stays in the process after its close";
    }
    const size_t threadsAfter = waitThreadsAtMost(threadsBefore, 10.0);
    EXPECT_LE(threadsAfter, threadsBefore) << current() << ": threads of the closed library left: " << threadsAfter
                                           << " threads, " << threadsBefore << " before the open";
}

TEST_P(TwoClosers, FromTwoThreads) { run(Case::TwoThreads); }
TEST_P(TwoClosers, StopAndClose) { run(Case::StopAndClose); }
TEST_P(TwoClosers, FromTheCallbackAndAnotherThread) { run(Case::CallbackAndThread); }
TEST_P(TwoClosers, CloseAndLibraryCloseAtTheEnd) { run(Case::AtTheEnd); }
TEST_P(TwoClosers, FromTheCallbackBesideGetters) { run(Case::CallbackBesideGetters); }
TEST_P(TwoClosers, FromTheCallbackBesideSetters) { run(Case::CallbackBesideSetters); }
TEST_P(TwoClosers, StartAndCloseAtOnce)
{
    // the close before the start has looked, while it prepares the board, as its run begins
    for (int ms : {0, 1, 5, 20, 100}) {
        mCloseAfterMs = ms;
        run(Case::StartAndClose);
    }
}

CONFORMANCE_KINDS(TwoClosers);

} // namespace
