// The multi-camera device on n simulated boards (time scale 0.01), with
// the test host, the firmware image in place and recorders installed.
#ifndef TESTS_KYZ_MULTICAM_MPX2MDEVRIG_H
#define TESTS_KYZ_MULTICAM_MPX2MDEVRIG_H

#include "kyz/SimBoardRegistry.h"
#include "kyz/multicam/SimKv5Board.h"
#include "multicam/Mpx2MDev.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using HwKyz::Mpx2MDev;

inline constexpr unsigned WAIT_MS = 20000;

inline uint32_t mdevAcqReg(uint32_t reg) { return SimFpBoard::regAddr(SimTpxBoard::PERIF_ACQ, reg); }

struct MDevRig {
    explicit MDevRig(unsigned n) : host("mpx2mdev")
    {
        TestTarvo::writeFile(host.appPath(SimTpxBoard::IMAGE), "bitstream");
        for (unsigned i = 1; i <= n; i++) {
            SimKv5Board& b = set.add<SimKv5Board>("KV5S" + std::to_string(i), i);
            b.setTimeScale(0.01);
            boards.push_back(&b);
        }
    }
    ~MDevRig()
    {
        if (dev)
            dev->closeDevice();
        dev.reset();
    }
    Mpx2MDev& make()
    {
        std::vector<std::string> serials, ids;
        for (SimKv5Board* b : boards) {
            serials.push_back(b->serial());
            ids.push_back(b->boardDeviceID());
        }
        dev = std::make_unique<Mpx2MDev>(serials, ids, host.logsDir(), host.appDataPath("kyz.ini"), &host);
        dev->setEventFunc(&EventRecorder::callback, &events);
        dev->setLogMsgFunc(&LogRecorder::callback, &log);
        EXPECT_EQ(0, dev->initDevice());
        return *dev;
    }
    rv::IParam* param(const char* name) const { return dev->parameters()->get(name); }
    std::string text(const char* name) const
    {
        rv::String s;
        param(name)->getIString(&s);
        return s.str();
    }
    // Waits for the end of the acquisition (event 2 or 6).
    bool finished()
    {
        bool ok = events.waitFor(2, WAIT_MS) || events.count(6) > 0;
        dev->waitForAcquisition();
        return ok;
    }
    // Keeps the frame of every event 1, taken with lastData inside the
    // event as hosts do; `after` runs next with the frame index. Every other
    // event goes to `others`.
    void keepFrames(std::function<void(long)> after = nullptr, std::function<void(u32, long)> others = nullptr)
    {
        events.setHook([this, after, others](u32 id, long arg) {
            if (id != 1) {
                if (others)
                    others(id, arg);
                return;
            }
            rv::IData* d = dev->lastData();
            auto* f = dynamic_cast<rv::IMpxFrame*>(d);
            {
                std::lock_guard<std::mutex> lock(framesLock);
                frames.emplace_back(f->dataU16(), f->dataU16() + f->pixelCount());
            }
            d->destroy();
            if (after)
                after(arg);
        });
    }
    std::vector<long> args(u32 id) const
    {
        std::vector<long> out;
        for (const RecordedEvent& e : events.events())
            if (e.id == id)
                out.push_back(e.arg);
        return out;
    }

    TestTarvo host;
    SimBoardSet set;
    std::vector<SimKv5Board*> boards;
    EventRecorder events;
    LogRecorder log;
    std::unique_ptr<Mpx2MDev> dev;
    std::mutex framesLock;
    std::vector<std::vector<u16>> frames; // written in the frame events, read after the end
};

inline std::vector<long> range(long n)
{
    std::vector<long> v;
    for (long i = 0; i < n; i++)
        v.push_back(i);
    return v;
}

#endif // TESTS_KYZ_MULTICAM_MPX2MDEVRIG_H
