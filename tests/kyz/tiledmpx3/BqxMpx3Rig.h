// A tiled Medipix3 device on a simulated board, with the test host, the
// firmware image in place and the host's log recorder installed. The command
// layer's waits are shortened: the simulated board needs no settling time.
#ifndef TESTS_KYZ_TILEDMPX3_BQXMPX3RIG_H
#define TESTS_KYZ_TILEDMPX3_BQXMPX3RIG_H

#include "HostParams.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"
#include "TestTarvo.h"
#include "rv/IData.h"
#include "tiledmpx3/BqxMpx3Dev.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Board: the simulated board, or a test's variant of it.
template <class Board = SimTiledMpx3Board>
struct BqxMpx3RigOn {
    explicit BqxMpx3RigOn(uint32_t chips, const std::string& serial = "BQX01", bool image = true)
        : host("bqxmpx3"), board(boards.add<Board>(serial, chips))
    {
        HwKyz::BqxMpx3CmdMgr::setDelayScale(0.01);
        if (image)
            TestTarvo::writeFile(host.appPath(SimTiledMpx3Board::firmwareImage()), "bitstream");
    }
    ~BqxMpx3RigOn() { dev.reset(); }

    HwKyz::BqxMpx3Dev& make()
    {
        dev.reset();
        dev.reset(new HwKyz::BqxMpx3Dev(board.serial(), board.boardDeviceID(), host.logsDir(),
                                        host.appDataPath("kyz.ini"), &host));
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return *dev;
    }
    int init()
    {
        make();
        return dev->initDevice();
    }
    HwKyz::BqxMpx3CmdMgr& cmd() const { return *dev->commandManager(); }
    std::string debugLog() const { return TestTarvo::readFile(host.logPath("kyzbqxf_" + serialText() + ".log")); }
    std::string serialText() const { return dev->getDevSerNum(); }
    rv::IParam* param(const char* name) const
    {
        rv::IParamMgr* pm = dev->parameters();
        return pm && pm->hasParam(name) ? pm->get(name) : nullptr;
    }
    // Counter 0 / 1 / both (c3) at 12 bits, everything else default.
    int setCounters(u8 c3, u8 depth = 2)
    {
        rv::_Mpx3Config c = dev->currentConfig();
        c.counterDepth = depth;
        c.counter = c3;
        return dev->setConfig(c);
    }

    struct DelayScale {
        ~DelayScale() { HwKyz::BqxMpx3CmdMgr::setDelayScale(1.0); }
    } restoreDelays;
    TestTarvo host;
    SimBoardSet boards;
    Board& board;
    std::unique_ptr<HwKyz::BqxMpx3Dev> dev;
};
using BqxMpx3Rig = BqxMpx3RigOn<>;

// The frames of the event-1 callbacks, each taken with lastData inside its
// callback as hosts do.
struct KeptFrames {
    void install(BqxMpx3Rig& rig)
    {
        rig.host.devEvents().setHook([this, &rig](u32 id, long) {
            if (id != 1)
                return;
            auto* frame = dynamic_cast<rv::IMpxFrame*>(rig.dev->lastData());
            if (!frame)
                return;
            std::lock_guard<std::mutex> l(lock);
            frames.emplace_back(frame->pixelsU32(), frame->pixelsU32() + frame->pixelCount());
            frame->destroy();
        });
    }

    std::mutex lock;
    std::vector<std::vector<u32>> frames;
};

// The chip ID text the simulated board's default fuses give for a channel bit.
inline std::string simChipId(unsigned bit)
{
    char text[32];
    std::snprintf(text, sizeof text, "E%02u-W%04u", bit & 15, 1024 + 16 + bit);
    return text;
}

#endif // TESTS_KYZ_TILEDMPX3_BQXMPX3RIG_H
