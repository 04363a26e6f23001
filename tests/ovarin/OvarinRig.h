// The four ovarin device kinds whose acquisition threads hold the
// transport's stop flag (KH2, KH8, KR6, KX7), each on its simulated board
// in real board time, for the tests of their frame series.
#ifndef TESTS_OVARIN_OVARINRIG_H
#define TESTS_OVARIN_OVARINRIG_H

#include "mpx3/Mpx3Dev.h"
#include "newfw/Mpx2Dev.h"
#include "newfw/Mpx2DevPar.h"
#include "oldfw/UMpx2Dev.h"
#include "oldfw/UMpx2DevPar.h"
#include "tpx3/Tpx3Dev.h"
#include "ovarin/mpx3/SimOvqMpx3Board.h"
#include "ovarin/newfw/SimKh2Board.h"
#include "ovarin/newfw/SimKl4Board.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "ovarin/tpx3/SimOvarinTpx3Board.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "TestTarvo.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One device on its board, in real board time, whose host reads every frame
// in its event-1 callback.
struct Rig {
    SimFtdiBoardSet boards;
    TestTarvo host{"ovqstall"};
    EventRecorder events;
    SimFtdiBoard* board = nullptr;
    std::shared_ptr<rv::IHwDevMpx> holder;
    rv::IHwDevMpx* dev = nullptr;

    template <class D> void attach(D* d)
    {
        holder.reset(d, [](D* p) {
            p->closeDevice();
            delete p;
        });
        dev = d;
        events.setHook([this](u32 id, long) {
            if (id != 1)
                return;
            if (rv::IData* frame = dev->lastData())
                frame->destroy();
        });
        d->setEventFunc(&EventRecorder::callback, &events);
    }
    std::string ini() const { return host.appDataPath("ovarin.ini"); }
};

void makeKh2(Rig& r)
{
    const char* name = "Brastel Ovarin KH2A: 0042";
    auto& b = r.boards.add<SimKh2Board>(name);
    b.setChips(1, true);
    b.setTimeScale(1.0);
    r.board = &b;
    r.attach(new HwOvarin::Mpx2Dev(name, &r.host, r.host.logsDir(), r.ini(), "A"));
}

void makeKh8(Rig& r)
{
    const char* name = "Brastel Ovarin KH8A: 0008";
    auto& b = r.boards.add<SimFrameBoard>(name, 1u, false);
    b.setTimeScale(1.0);
    r.board = &b;
    r.attach(new HwOvarin::UMpx2Dev(name, &r.host, r.host.logsDir(), r.ini(), "A"));
}

void makeKr6(Rig& r)
{
    const char* name = "Brastel Ovarin KR6B 01 sn: 0042 A";
    auto& b = r.boards.add<SimOvqMpx3Board>(name);
    b.setTimeScale(1.0);
    b.setFuses({0x21, 0x34, 0x12, 0x00});
    r.board = &b;
    r.attach(new HwOvarin::Mpx3Dev(name, &r.host, r.host.logsDir(), r.ini(), "B"));
}

void makeKx7(Rig& r)
{
    const char* name = "Brastel Ovarin KX7 01: 1234 A";
    auto& b = r.boards.add<SimOvarinTpx3Board>(name);
    b.setTimeScale(1.0);
    r.board = &b;
    r.attach(new HwOvarin::Tpx3Dev(name, &r.host, r.host.logsDir(), r.ini()));
}

// The parallel boards: newer firmware (frame by frame at 0.1 s and more)
// and older firmware.
void makeKl4(Rig& r)
{
    const char* name = "Brastel Kolvex KL4A: 0044";
    auto& b = r.boards.add<SimKl4Board>(name);
    b.setTimeScale(1.0);
    r.board = &b;
    r.attach(new HwOvarin::Mpx2DevPar(name, &r.host, r.host.logsDir(), r.ini(), "A"));
}

void makeKm9(Rig& r)
{
    const char* name = "Brastel Kolvex KM9A: 0009";
    auto& b = r.boards.add<SimFrameBoard>(name, 1u, true);
    b.setTimeScale(1.0);
    r.board = &b;
    r.attach(new HwOvarin::UMpx2DevPar(name, &r.host, r.host.logsDir(), r.ini(), "A"));
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool ended(const Rig& r) { return r.events.count(2) + r.events.count(6) > 0; }

bool waitEnd(const Rig& r, double seconds)
{
    const auto t0 = Clock::now();
    while (!ended(r) && since(t0) < seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ended(r);
}

// Runs call on a thread of its own; true when it returned within the time
// (one that hangs is left to finish, or not, and the test fails).
bool returnsWithin(std::function<void()> call, double seconds)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([call, done] {
        call();
        done->set_value();
    }).detach();
    return f.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

struct Case {
    const char* name;
    void (*make)(Rig&);
};

const Case DEVICES[] = {{"KH2", makeKh2}, {"KH8", makeKh8}, {"KR6", makeKr6}, {"KX7", makeKx7}};
// Every ovarin kind.
const Case ALL[] = {{"KH2", makeKh2}, {"KL4", makeKl4}, {"KH8", makeKh8},
                    {"KM9", makeKm9}, {"KR6", makeKr6}, {"KX7", makeKx7}};

} // namespace

#endif // TESTS_OVARIN_OVARINRIG_H
