// ctest-labels: threaded
// One board of the multi-camera device driven as a module on its own, with
// its status board: a fast series read in batches into its channel buffer,
// a stop while the board waits for its trigger, read failures and trigger
// time-outs reported as not ok, the trigger word, and start-up without a
// chip or a serial in the device ID.
#include "kyz/SimBoardRegistry.h"
#include "kyz/multicam/SimKv5Board.h"
#include "multicam/Module.h"
#include "multicam/ModuleAcqSync.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using HwKyz::Module;
using HwKyz::ModuleAcqSync;

namespace {

constexpr size_t RECORD = 8 + 131072 + 8;

uint32_t acqReg(uint32_t reg) { return SimFpBoard::regAddr(SimTpxBoard::PERIF_ACQ, reg); }

std::vector<uint32_t> writesTo(const SimFpBoard& b, uint32_t address)
{
    std::vector<uint32_t> out;
    for (const auto& w : b.registerWrites())
        if (w.first == address)
            out.push_back(w.second);
    return out;
}

struct Rig {
    explicit Rig(unsigned index = 0, std::string deviceID = SimKv5Board::deviceIdOf(1))
        : host("module"), board(set.add<SimKv5Board>("KV5M1", 1u)), id(std::move(deviceID)), index(index)
    {
        TestTarvo::writeFile(host.appPath(SimTpxBoard::IMAGE), "bitstream");
        board.setTimeScale(0.01);
        statusLog.setLogLevel(DBG);
        sync.setLog(&statusLog);
        sync.init(1);
    }
    Module& make()
    {
        module = std::make_unique<Module>(nullptr, board.serial(), id, index, host.logsDir(),
                                          host.appDataPath("kyz.ini"), &host, nullptr, &sync);
        return *module;
    }
    // The status reports of the series, in order: "running, status, frames".
    std::vector<std::string> reports() const
    {
        std::vector<std::string> out;
        const std::string text = TestTarvo::readFile(statusPath);
        const std::string key = "Module Status Change: index=" + std::to_string(index) + ", running=";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const size_t from = at + key.size();
            const size_t end = text.find(", runCount", from);
            std::string r = text.substr(from, end - from);
            out.push_back(r.replace(r.find(", status="), 9, ",").replace(r.find(", framesCount="), 14, ","));
        }
        return out;
    }

    TestTarvo host;
    SimBoardSet set;
    SimKv5Board& board;
    std::string id;
    unsigned index;
    std::string statusPath = host.logPath("status.log");
    FileLog statusLog{statusPath, true, false, false, true};
    ModuleAcqSync sync;
    std::unique_ptr<Module> module;
};

} // namespace

TEST(Module, FastSeriesReadsBatchesIntoItsChannel)
{
    Rig rig;
    Module& m = rig.make();
    ASSERT_EQ(0, m.initDevice());
    m.setTriggerStg(0, true, true, false, 0); // a master that runs at once
    ASSERT_EQ(0, m.initFastAcquisition(0.001, 100));
    std::vector<u8> data(250 * RECORD, 0);
    EXPECT_EQ(-1004, m.startFastAcquisition(0, 251, data.data(), data.size())); // does not fit
    const long batch0 = rig.board.batches();
    ASSERT_EQ(0, m.startFastAcquisition(0, 250, data.data(), data.size()));
    m.joinFastAcquisition();
    EXPECT_EQ(std::vector<std::string>({"1,1,100", "1,1,200", "1,1,250", "0,1,250"}), rig.reports());
    EXPECT_EQ(0u, rig.sync.acqRunningCount());
    EXPECT_EQ(250u, rig.sync.framesCount());
    EXPECT_EQ(std::vector<uint32_t>({100, 50}), writesTo(rig.board, acqReg(SimTpxBoard::ACQ_ACQCNT)));
    EXPECT_EQ(batch0 + 3, rig.board.batches());
    // frame k of the series at k records from the start, its counts after the 8-byte header
    for (size_t k : {size_t(0), size_t(99), size_t(100), size_t(249)})
        for (size_t p : {size_t(0), size_t(4097), size_t(65535)}) {
            const u8* w = data.data() + k * RECORD + 8 + 2 * p;
            EXPECT_EQ(rig.board.expectedCount(k, p), static_cast<uint16_t>(w[0] | w[1] << 8)) << k << " " << p;
        }
    EXPECT_EQ(0, m.finalizeFastAcquisition());
}

// Either way of ending the reading early: the module's own abort (a
// recovery, the series' end) or the device run's stop flag handed to it.
TEST(Module, StopWhileTheBoardWaitsForItsTrigger)
{
    for (bool byRunStop : {false, true}) {
        SCOPED_TRACE(byRunStop ? "the run's stop" : "abort");
        Rig rig;
        Module& m = rig.make();
        ASSERT_EQ(0, m.initDevice());
        m.setTriggerStg(0, false, true, false, 0); // a master that waits for its trigger
        ASSERT_EQ(0, m.initFastAcquisition(0.001, 5));
        std::vector<u8> data(10 * RECORD, 0);
        const long batch0 = rig.board.batches();
        std::atomic<bool> runStop{false};
        ASSERT_EQ(0, m.startFastAcquisition(0, 10, data.data(), data.size(), &runStop));
        while (rig.board.batches() == batch0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (byRunStop)
            runStop = true;
        else
            EXPECT_EQ(0, m.abortFastAcquisition());
        m.joinFastAcquisition();
        EXPECT_EQ(std::vector<std::string>({"0,1,0"}), rig.reports());
        EXPECT_EQ(1u, writesTo(rig.board, acqReg(SimTpxBoard::ACQ_STOP)).size());
    }
}

TEST(Module, FailuresInASeriesAreReportedNotOk)
{
    struct Case {
        const char* name;
        void (*fault)(SimKv5Board&, long batch0);
        std::vector<std::string> reports;
        const char* lastError;
    } cases[] = {
        {"read time-out", [](SimKv5Board& b, long b0) { b.failBatch(b0 + 1); }, {"1,1,5", "0,0,5"},
         "Device recovered."},
        {"trigger time-out", [](SimKv5Board& b, long b0) { b.triggerTimeoutAfter(b0 + 1); }, {"1,1,5", "0,0,10"},
         "Trigger timeout."},
    };
    for (const Case& c : cases) {
        Rig rig;
        Module& m = rig.make();
        ASSERT_EQ(0, m.initDevice());
        rig.board.scaleTransferTimeout(true);
        m.setTriggerStg(0, true, true, false, 0);
        ASSERT_EQ(0, m.initFastAcquisition(0.001, 5));
        std::vector<u8> data(20 * RECORD, 0);
        c.fault(rig.board, rig.board.batches());
        ASSERT_EQ(0, m.startFastAcquisition(0, 20, data.data(), data.size()));
        m.joinFastAcquisition();
        EXPECT_EQ(c.reports, rig.reports()) << c.name;
        EXPECT_EQ(0u, rig.sync.acqStatusOkCount()) << c.name;
        EXPECT_EQ(c.lastError, m.lastError()) << c.name;
        EXPECT_TRUE(m.isOpened()) << c.name; // a recovered board is usable again
    }
}

TEST(Module, TriggerWord)
{
    Rig rig;
    Module& m = rig.make();
    ASSERT_EQ(0, m.initDevice());
    m.setTriggerStg(0x11, false, true, true, 1.0);
    EXPECT_EQ(0x23101u, rig.board.reg(acqReg(SimTpxBoard::ACQ_STG)));
    EXPECT_EQ(uint32_t(1.008e8) | 0x80000000u, rig.board.reg(acqReg(SimTpxBoard::ACQ_TRGTMT)));
}

TEST(Module, StartUpWithoutChipOrSerialText)
{
    Rig rig(2, "Quorlen KV5RJ");
    rig.board.setChips(0);
    Module& m = rig.make();
    ASSERT_EQ(0, m.initDevice());
    EXPECT_TRUE(m.isOpened());
    EXPECT_TRUE(m.noChip());
    EXPECT_EQ("001", m.devDescSerial());
    EXPECT_TRUE(TestTarvo::fileExists(rig.host.logPath("kyzmtpx_2_001.log")));
    std::vector<u16> values(65536, 0);
    EXPECT_EQ(1, m.readMatrix(values.data(), values.size(), false, true));
    EXPECT_EQ("Device not connected or no chip", m.lastError());
    EXPECT_EQ(1, m.writeMatrix(values.data(), values.size(), false));
}

TEST(Module, ABoardNotOpenedRefusesTheSeries)
{
    Rig rig;
    Module& m = rig.make(); // never started
    EXPECT_EQ(1, m.initFastAcquisition(0.001, 5));
    EXPECT_EQ("Device not connected", m.lastError());
    std::vector<u8> data(4 * RECORD, 0);
    ASSERT_EQ(0, m.startFastAcquisition(0, 4, data.data(), data.size()));
    m.joinFastAcquisition();
    EXPECT_EQ(std::vector<std::string>({"0,0,0"}), rig.reports());
}
