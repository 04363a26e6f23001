// ctest-labels: threaded
// The status board of a fast series: the counts over the modules, the
// report log line, and the wait that a report or an abort ends.
#include "multicam/ModuleAcqSync.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <thread>

using HwKyz::ModuleAcqSync;

TEST(ModuleAcqSync, CountsOverTheModules)
{
    ModuleAcqSync sync;
    EXPECT_EQ(0u, sync.framesCount()); // no module
    sync.init(3);
    EXPECT_EQ(3u, sync.acqRunningCount());
    EXPECT_EQ(3u, sync.acqStatusOkCount());
    EXPECT_EQ(0u, sync.framesCount());

    sync.setModuleAcqStatus(0, true, true, 3);
    sync.setModuleAcqStatus(1, true, true, 2);
    EXPECT_EQ(0u, sync.framesCount()); // module 2 has delivered nothing yet
    sync.setModuleAcqStatus(2, false, true, 5);
    EXPECT_EQ(2u, sync.framesCount()); // the smallest count
    EXPECT_EQ(2u, sync.acqRunningCount());
    sync.setModuleAcqStatus(1, false, false, 4);
    EXPECT_EQ(3u, sync.framesCount());
    EXPECT_EQ(1u, sync.acqRunningCount());
    EXPECT_EQ(2u, sync.acqStatusOkCount());
    sync.setModuleAcqStatus(3, false, false, 0); // no such module: ignored
    EXPECT_EQ(1u, sync.acqRunningCount());
    EXPECT_EQ(2u, sync.acqStatusOkCount());

    sync.clear(); // the next series, or a recovery
    EXPECT_EQ(3u, sync.acqRunningCount());
    EXPECT_EQ(3u, sync.acqStatusOkCount());
    EXPECT_EQ(0u, sync.framesCount());
}

TEST(ModuleAcqSync, ReportsAreLogged)
{
    TestTarvo host("modsync");
    const std::string path = host.logPath("modsync.log");
    FileLog log(path, true, false, false, true);
    log.setLogLevel(DBG);
    ModuleAcqSync sync;
    sync.setLog(&log);
    sync.init(2);
    sync.setModuleAcqStatus(1, false, true, 7);
    EXPECT_NE(std::string::npos,
              TestTarvo::readFile(path).find("Module Status Change: index=1, running=0, status=1, framesCount=7, "
                                             "runCount=1, statusOkCount=2"));
}

TEST(ModuleAcqSync, AReportOrAnAbortEndsTheWait)
{
    ModuleAcqSync sync;
    sync.init(2);
    // a report made before the wait is not lost
    sync.setModuleAcqStatus(0, true, true, 1);
    sync.waitForAcqChange();
    // one from another thread wakes the waiter, which then sees the new counts
    std::thread reporter([&sync] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sync.setModuleAcqStatus(1, true, true, 4);
    });
    sync.waitForAcqChange();
    reporter.join();
    EXPECT_EQ(1u, sync.framesCount());
    // an abort ends a wait that no report would end
    std::thread aborter([&sync] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sync.abort();
    });
    sync.waitForAcqChange();
    aborter.join();
    sync.waitForAcqChange(); // and every later one until the board is cleared
}

// The series' thread reads the counts while the last module ends its series:
// it never sees every module stopped short of the frames placed with the
// stop (it would end the series a frame early).
TEST(ModuleAcqSync, AStoppedModuleIsNeverSeenShortOfItsLastFrames)
{
    ModuleAcqSync sync;
    for (int round = 0; round < 200; round++) {
        sync.init(2);
        sync.setModuleAcqStatus(0, false, true, 10);
        sync.setModuleAcqStatus(1, true, true, 9);
        std::thread last([&sync] { sync.setModuleAcqStatus(1, false, true, 10); });
        for (;;) {
            const ModuleAcqSync::Counts c = sync.counts();
            EXPECT_EQ(2u, c.ok);
            if (c.running == 0) {
                EXPECT_EQ(10u, c.frames) << round;
                break;
            }
            EXPECT_EQ(9u, c.frames) << round;
        }
        last.join();
    }
}
