// ctest-labels: threaded
// The Dromlet table over stub devices whose thread raises the events itself:
// only Medipix2/Timepix devices are offered, an error event fails the start,
// a device closed during an acquisition never calls its freed adapter, and
// adapters let go of are freed rather than kept.
#include "DevBaseFakes.h"
#include "TestTarvo.h"
#include "devices/AHwLib.h"
#include "dromlet/AdapterRegistry.h"
#include "dromlet/Mpx2Interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

extern "C" Mpx2Funcs* getMpx2Interface();

namespace {

// A device whose acquisition thread raises the scripted events through the
// event function, as a device's dispatcher does (synchronously).
class StubMpx2 : public FakeMpx2
{
public:
    using FakeMpx2::FakeMpx2;
    std::vector<u32> script;   // events the thread raises in turn
    unsigned ignoreStopMs = 0; // the thread outlives a stop by this long
    std::atomic<int> reached{0}; // events that found an event function
    std::atomic<int> starts{0}, stops{0};

    void setEventFunc(rv::HwEventFunc func, void* user) override
    {
        std::lock_guard<std::recursive_mutex> l(mu); // also from within an event's callback
        fn = func;
        fnUser = user;
    }
    int startAcquisition(u32, double) override
    {
        stop = false;
        starts++;
        startAcqThread();
        return 0;
    }
    int stopAcquisition() override
    {
        stops++;
        stop = true;
        return 0;
    }
    int closeDevice() override
    {
        stop = true;
        joinAcqThread();
        return 0;
    }
    void acqFunc() override
    {
        for (u32 ev : script) {
            if (stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ignoreStopMs));
                raise(ev); // a late event from a thread that did not stop in time
                raise(6);
                return;
            }
            raise(ev);
        }
    }

private:
    void raise(u32 ev)
    {
        std::lock_guard<std::recursive_mutex> l(mu);
        if (fn) {
            reached++;
            fn(ev, 0, fnUser);
        }
    }
    std::recursive_mutex mu;
    rv::HwEventFunc fn = nullptr;
    void* fnUser = nullptr;
    std::atomic<bool> stop{false};
};

class StubLib : public AHwLib
{
public:
    void add(rv::IHwDev* d) { mDevices.push_back(d); }
    void clear() { mDevices.clear(); }
};

StubLib stubLib;

} // namespace

// The library entry the table opens, here the stub list.
extern "C" rv::IHwLib* rvGetHwLib()
{
    return &stubLib;
}

namespace {

class DromletStub : public ::testing::Test
{
protected:
    DromletStub()
        : host("dromletstub"), a(&host, host.logsDir()), tpx3(&host, host.logsDir()), b(&host, host.logsDir())
    {
        a.connect(1);
        b.connect(1);
        a.setChipIDs({"C5-W0012"});
        stubLib.add(&a);
        stubLib.add(&tpx3);
        stubLib.add(&b);
        f = getMpx2Interface();
        f->hwSetCallback(&DromletStub::callback);
    }
    ~DromletStub() override
    {
        int idx[4];
        int count = 4;
        for (int i = 0; i < 2; i++)
            f->hwCloseDevice(i);
        stubLib.clear();
        f->hwFindDevices(idx, &count); // no adapters left behind
    }
    static void callback(long, int code, void*)
    {
        if (code == 2)
            frames++;
    }
    int find()
    {
        int idx[4] = {-1, -1, -1, -1};
        int count = 4;
        EXPECT_EQ(0, f->hwFindDevices(idx, &count));
        EXPECT_EQ(0, idx[0]);
        EXPECT_EQ(1, idx[1]);
        return count;
    }
    // A start hands over one frame (its callback has run) and the read releases it.
    void expectOneFrame(StubMpx2& d, int index)
    {
        d.script = {1, 2};
        const int before = frames;
        EXPECT_EQ(0, f->hwStartAcquisition(index));
        EXPECT_EQ(before + 1, frames);
        std::vector<short> m(65536);
        EXPECT_EQ(0, f->hwReadMatrix(index, m.data(), 65536));
    }
    // Starts an acquisition of three frames and takes the first.
    void takeFirstOfThree(StubMpx2& d, int index)
    {
        d.script = {1, 1, 1, 2};
        setPars(index, 3, 0.1);
        ASSERT_EQ(0, f->hwStartAcquisition(index));
        std::vector<short> m(65536);
        ASSERT_EQ(0, f->hwReadMatrix(index, m.data(), 65536));
    }
    void setPars(int index, unsigned frames, double time)
    {
        _AcqParams pars{};
        pars.frameCount = frames;
        pars.time = time;
        ASSERT_EQ(0, f->hwSetAcqPars(index, &pars));
    }

    TestTarvo host;
    StubMpx2 a;
    FakeTpx3 tpx3;
    StubMpx2 b;
    Mpx2Funcs* f = nullptr;
    static std::atomic<int> frames;
};

std::atomic<int> DromletStub::frames{0};

TEST_F(DromletStub, OnlyMedipix2DevicesAreOfferedAndRediscoveryReplacesTheAdapters)
{
    EXPECT_EQ(2, find());
    EXPECT_EQ(2, find()); // the old adapters go (the leak check of the sanitizer build sees them)
    _DevInfoPix info{};
    ASSERT_EQ(0, f->hwGetDevInfo(1, &info));
    EXPECT_EQ(0, info.chipID[0]); // the second Medipix2 device, no chip ID
    ASSERT_EQ(0, f->hwGetDevInfo(0, &info));
    EXPECT_STREQ("C5-W0012", info.chipID);
    EXPECT_EQ(-1, f->hwGetDevInfo(2, &info));
    // the device's events reach the new adapter: a frame is handed over
    setPars(0, 1, 0.1);
    expectOneFrame(a, 0);
}

TEST_F(DromletStub, AnErrorEventFailsTheStartAndTheNextStartBeginsAnew)
{
    ASSERT_EQ(2, find());
    a.script = {4};
    setPars(0, 1, 0.1);
    EXPECT_EQ(-1, f->hwStartAcquisition(0));
    expectOneFrame(a, 0);
}

TEST_F(DromletStub, CloseDuringAnAcquisitionLeavesNoAdapterBehind)
{
    ASSERT_EQ(2, find());
    // the thread ignores the stop for longer than the abort waits, then raises more events
    b.script = {1, 1, 1, 2};
    b.ignoreStopMs = 2300;
    setPars(1, 3, 0.1);
    ASSERT_EQ(0, f->hwStartAcquisition(1));
    const int reachedBefore = b.reached;
    EXPECT_EQ(0, f->hwCloseDevice(1));
    EXPECT_EQ(reachedBefore, b.reached); // the late events found no event function
    std::vector<short> m(65536);
    EXPECT_EQ(-1, f->hwReadMatrix(1, m.data(), 65536));
    EXPECT_EQ(-1, f->hwStartAcquisition(1));
    EXPECT_EQ(-1, f->hwCloseDevice(1));
}

TEST_F(DromletStub, NoStartWithinTheWaitAbortsTheAcquisition)
{
    ASSERT_EQ(2, find());
    takeFirstOfThree(a, 0);
    // the second frame waits 1.2 s for a start that does not come: the
    // acquisition is broken off, and the next start begins anew
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(1, a.stops);
    expectOneFrame(a, 0);
    EXPECT_EQ(2, a.starts);
}

TEST_F(DromletStub, AStartWhileTheBrokenOffAcquisitionEndsBeginsANewOne)
{
    ASSERT_EQ(2, find());
    a.ignoreStopMs = 1000; // the device's thread takes a second to end after the break
    takeFirstOfThree(a, 0);
    // no start for 1.2 s: the second frame breaks the acquisition off; the
    // next start comes while the device's thread still ends it
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (a.stops == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(1, a.stops);
    expectOneFrame(a, 0);
    EXPECT_EQ(2, a.starts);
}

// Adapters let go of, by a close or by a new discovery, are freed once no
// call is in them: many find-and-close cycles leave none behind.
TEST_F(DromletStub, AdaptersLetGoOfAreFreedNotKept)
{
    HwOvarin::AdapterRegistry& registry = HwOvarin::AdapterRegistry::instance();
    for (int cycle = 0; cycle < 2000; cycle++) {
        ASSERT_EQ(2, find());
        if (cycle % 2) {
            ASSERT_EQ(2, find()); // the first two replaced
        }
        ASSERT_EQ(2u, registry.liveCount());
        ASSERT_EQ(0u, registry.retiredCount()) << "cycle " << cycle;
        ASSERT_EQ(0, f->hwCloseDevice(0));
        ASSERT_EQ(0, f->hwCloseDevice(1));
        ASSERT_EQ(0u, registry.liveCount());
        ASSERT_EQ(0u, registry.retiredCount()) << "cycle " << cycle;
    }
}

// The program closes the device from its frame callback: the adapter stays
// while the callback is in it and goes at the first call after.
std::atomic<int> closeInCallbackRc{1};
std::atomic<size_t> retiredInCallback{0};
void closeDevice0FromFrame(long, int code, void*)
{
    if (code != 2)
        return;
    closeInCallbackRc = getMpx2Interface()->hwCloseDevice(0);
    retiredInCallback = HwOvarin::AdapterRegistry::instance().retiredCount();
}

TEST_F(DromletStub, AnAdapterClosedFromItsCallbackGoesAfterIt)
{
    HwOvarin::AdapterRegistry& registry = HwOvarin::AdapterRegistry::instance();
    ASSERT_EQ(2, find());
    f->hwSetCallback(&closeDevice0FromFrame);
    a.script = {1, 2};
    setPars(0, 1, 0.1);
    EXPECT_EQ(0, f->hwStartAcquisition(0));
    a.joinAcqThread(); // the callback has returned
    EXPECT_EQ(0, closeInCallbackRc.load());
    EXPECT_EQ(1u, retiredInCallback.load());
    int busy = 0;
    EXPECT_EQ(-1, f->hwIsBusy(0, &busy));
    EXPECT_EQ(0u, registry.retiredCount());
    EXPECT_EQ(1u, registry.liveCount());
}

} // namespace
