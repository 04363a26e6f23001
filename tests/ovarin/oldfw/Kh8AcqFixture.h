// The serial older-firmware device with three chips on its simulated board,
// ready for acquisitions: the host reads each frame in its event-1 callback
// (as it does through lastData) and keeps the results, pixels and times.
#ifndef TESTS_OVARIN_OLDFW_KH8ACQFIXTURE_H
#define TESTS_OVARIN_OLDFW_KH8ACQFIXTURE_H

#include "oldfw/UMpx2Dev.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

class Kh8AcqFixture : public ::testing::Test {
protected:
    static constexpr const char* NAME = "Brastel Ovarin KH8A: 0008";

    void SetUp() override
    {
        board = &boards.add<SimFrameBoard>(NAME, 3u, false);
        board->setTimeScale(0.01);
        board->setExposureCounts(5);
        dev.reset(new HwOvarin::UMpx2Dev(NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A"));
        dev->setEventFunc(&EventRecorder::callback, &events);
        dev->setLogMsgFunc(&LogRecorder::callback, &log);
        ASSERT_EQ(0, dev->initDevice());
        // the host reads each frame in its event-1 callback, as it does through lastData
        events.setHook([this](u32 id, long) {
            if (id != 1)
                return;
            std::vector<u16> m(3 * 65536);
            int rc = dev->readMatrix(m.data(), m.size(), true);
            std::lock_guard<std::mutex> l(mu);
            reads.push_back(rc);
            firstPixel.push_back(m[0]);
            lastPixel.push_back(m.back());
            times.push_back(dev->lastAcqTime());
        });
    }
    void TearDown() override
    {
        if (dev)
            dev->closeDevice();
        dev.reset();
    }

    SimFtdiBoardSet boards;
    SimFrameBoard* board = nullptr;
    TestTarvo host{"kh8acq"};
    EventRecorder events;
    LogRecorder log;
    std::unique_ptr<HwOvarin::UMpx2Dev> dev;
    std::mutex mu;
    std::vector<int> reads;
    std::vector<u16> firstPixel, lastPixel;
    std::vector<double> times;
};

#endif // TESTS_OVARIN_OLDFW_KH8ACQFIXTURE_H
