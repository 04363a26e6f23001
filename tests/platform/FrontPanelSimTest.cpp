// The FrontPanel stand-in and the base simulated board: registry, handles,
// argument checks, the pipe and register conventions, fault injection.
// ctest-labels: threaded
#include "kyz/SimBoardRegistry.h"
#include "kyz/SimFpBoard.h"
#include "okFrontPanel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Call = SimFpBoard::Call;

// Owns one FrontPanel handle for a scope. Tests declare it after the board set, so the handle is
// destructed while the boards still exist. Pass h and not the struct: a copy would destruct the
// same handle twice.
struct Handle {
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    ~Handle() { okFrontPanel_Destruct(h); }
};

TEST(FrontPanelSim, RegistryListsInOrderAndRefusesDuplicates)
{
    SimBoardSet set;
    set.add<SimFpBoard>("A1", "x");
    set.add<SimFpBoard>("", "empty serial is allowed");
    // The refused duplicate must leave the first A1 in place, hence the count of 2 below.
    EXPECT_FALSE(set.add(std::make_shared<SimFpBoard>("A1", "dup")));
    EXPECT_FALSE(okSim_registerBoard(nullptr));

    Handle h;
    ASSERT_EQ(2, okFrontPanel_GetDeviceCount(h.h));
    char buf[8];
    EXPECT_EQ(0, okFrontPanel_GetDeviceListSerial(h.h, 0, buf, sizeof(buf)));
    EXPECT_STREQ("A1", buf);
    EXPECT_EQ(0, okFrontPanel_GetDeviceListSerial(h.h, 1, buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
    // Valid indexes run from 0 to count - 1, so with two boards 2 is the first one past the end.
    EXPECT_EQ(ok_InvalidParameter, okFrontPanel_GetDeviceListSerial(h.h, 2, buf, sizeof(buf)));
    EXPECT_EQ(ok_InvalidParameter, okFrontPanel_GetDeviceListSerial(h.h, -1, buf, sizeof(buf)));

    // Clearing the set also empties the global registry, and a handle constructed earlier sees
    // that at once.
    set.clear();
    EXPECT_EQ(0, okFrontPanel_GetDeviceCount(h.h));
    EXPECT_TRUE(okSim_boards().empty());
}

TEST(FrontPanelSim, HandleWithoutBoardRefusesEverything)
{
    Handle h;
    uint32_t v = 0;
    unsigned char b[1024] = {0};
    EXPECT_EQ(0, okFrontPanel_IsOpen(h.h));
    EXPECT_EQ(ok_DeviceNotOpen, okFrontPanel_WriteRegister(h.h, 0, 0));
    EXPECT_EQ(ok_DeviceNotOpen, okFrontPanel_ReadRegister(h.h, 0, &v));
    EXPECT_EQ(ok_DeviceNotOpen, okFrontPanel_WriteToBlockPipeIn(h.h, 0x80, 1024, 1024, b));
    EXPECT_EQ(ok_DeviceNotOpen, okFrontPanel_SetWireInValue(h.h, 0, 1, 1));
    // This call has no error code to return, so a handle without a board reads as 0.
    EXPECT_EQ(0u, okFrontPanel_GetWireOutValue(h.h, 0x20));
    // An unknown serial and a null one are told apart: the first is a failed search, the second a
    // bad argument.
    EXPECT_EQ(ok_DeviceNotFound, okFrontPanel_OpenBySerial(h.h, "none"));
    EXPECT_EQ(ok_InvalidParameter, okFrontPanel_OpenBySerial(h.h, nullptr));
    okFrontPanel_Destruct(nullptr);
}

TEST(FrontPanelSim, EndpointAndBlockChecks)
{
    SimBoardSet set;
    SimFpBoard& board = set.add<SimFpBoard>("S", "x");
    Handle h;
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "S"));
    unsigned char b[2048] = {0};
    // Each kind of endpoint has its own address range: 0x20 is a wire-out, and the next two calls
    // swap the pipe-in address 0x80 and the pipe-out address 0xA0.
    EXPECT_EQ(ok_InvalidEndpoint, okFrontPanel_SetWireInValue(h.h, 0x20, 1, 1));
    EXPECT_EQ(ok_InvalidEndpoint, okFrontPanel_WriteToBlockPipeIn(h.h, 0xA0, 1024, 1024, b));
    EXPECT_EQ(ok_InvalidEndpoint, okFrontPanel_ReadFromBlockPipeOut(h.h, 0x80, 1024, 1024, b));
    // The length must be a multiple of the block size, which 1000 is not for blocks of 1024. A
    // block size of 0 is refused too, even with a length of 0.
    EXPECT_EQ(ok_InvalidBlockSize, okFrontPanel_WriteToBlockPipeIn(h.h, 0x80, 1024, 1000, b));
    EXPECT_EQ(ok_InvalidBlockSize, okFrontPanel_ReadFromBlockPipeOut(h.h, 0xA0, 0, 0, b));
    EXPECT_EQ(ok_InvalidParameter, okFrontPanel_WriteToBlockPipeIn(h.h, 0x80, 1024, 1024, nullptr));
    // A null buffer is accepted when the length is 0, and the call still counts as one that
    // reached the board.
    EXPECT_EQ(0, okFrontPanel_WriteToBlockPipeIn(h.h, 0x80, 1024, 0, nullptr));
    EXPECT_EQ(1u, board.callCount(Call::PipeIn)); // only the valid transfer reached the board
    okTDeviceInfo info;
    // One byte less than the structure is enough for a refusal, so info is never partly filled for
    // a caller with another layout.
    EXPECT_EQ(ok_InvalidParameter, okFrontPanel_GetDeviceInfoWithSize(h.h, &info, sizeof(info) - 1));
}

TEST(FrontPanelSim, ExclusiveOpenAndHandleDestructionReleaseTheBoard)
{
    SimBoardSet set;
    SimFpBoard& board = set.add<SimFpBoard>("S", "x");
    {
        // Neither handle is closed explicitly; leaving this scope destructs both, and that alone
        // must bring the open count from 2 back to 0.
        Handle a, b;
        ASSERT_EQ(0, okFrontPanel_OpenBySerial(a.h, "S"));
        EXPECT_EQ(ok_DeviceInUse, okFrontPanel_OpenBySerial(b.h, "S"));
        // Takes effect for the next open although a already holds the board.
        board.setExclusiveOpen(false);
        EXPECT_EQ(0, okFrontPanel_OpenBySerial(b.h, "S"));
        EXPECT_EQ(2, board.openCount());
    }
    EXPECT_EQ(0, board.openCount());
}

TEST(FrontPanelSim, UnplugLosesOpenHandlesUntilReopened)
{
    // The test keeps its own shared pointer, so the board outlives its registration and can be
    // inspected and plugged in again.
    auto board = std::make_shared<SimFpBoard>("P", "x");
    SimBoardRegistration reg(board);
    ASSERT_TRUE(reg.registered());
    Handle h;
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "P"));
    reg.release();
    EXPECT_FALSE(board->isAttached());
    EXPECT_EQ(0, okFrontPanel_IsOpen(h.h));
    // A lost board gives ok_Failed, unlike the ok_DeviceNotOpen of a handle that was never opened.
    EXPECT_EQ(ok_Failed, okFrontPanel_WriteRegister(h.h, 0, 1));
    SimBoardRegistration again(board);
    EXPECT_EQ(0, okFrontPanel_IsOpen(h.h)); // a new plug-in does not revive an old handle
    // The stale handle still occupies the board until it is closed, so another handle is refused.
    // The temporary Handle lives to the end of the full expression, long enough for the call.
    EXPECT_EQ(ok_DeviceInUse, okFrontPanel_OpenBySerial(Handle().h, "P"));
    okFrontPanel_Close(h.h);
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "P"));
    EXPECT_EQ(1, okFrontPanel_IsOpen(h.h));
}

TEST(FrontPanelSim, PipeInDeliversOnlyTheCountedBytes)
{
    SimBoardSet set;
    SimFpBoard& board = set.add<SimFpBoard>("S", "x");
    Handle h;
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "S"));
    std::vector<unsigned char> data(2048, 0xAB);
    // Marks the last byte inside the count of 10, so the check of got[9] shows that the data was
    // cut at the right place.
    data[9] = 0x01;
    ASSERT_EQ(0, okFrontPanel_WriteRegister(h.h, SimFpBoard::PIPEIN_DATASIZE, 10));
    // The return value is the full 2048 bytes transferred, though the board keeps only the first
    // 10: the padding to whole blocks is dropped on its side.
    EXPECT_EQ(2048, okFrontPanel_WriteToBlockPipeIn(h.h, 0x80, 1024, 2048, data.data()));
    std::vector<uint8_t> got = board.takePipeInData();
    ASSERT_EQ(10u, got.size());
    EXPECT_EQ(0x01, got[9]);
    // the count applies to one transfer only
    EXPECT_EQ(1024, okFrontPanel_WriteToBlockPipeIn(h.h, 0x80, 1024, 1024, data.data()));
    EXPECT_EQ(1024u, board.takePipeInData().size());
}

TEST(FrontPanelSim, OutputFifoRegistersAndUnderrun)
{
    SimBoardSet set;
    SimFpBoard& board = set.add<SimFpBoard>("S", "x");
    Handle h;
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "S"));
    std::vector<uint8_t> out(1500);
    // Byte i holds i modulo 256, so buf[255] must read 0xFF after the transfer.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(i);
    board.pushOutput(out);
    uint32_t v = 0;
    // The register counts 32-bit words: 1500 bytes / 4 = 375.
    ASSERT_EQ(0, okFrontPanel_WriteRegister(h.h, SimFpBoard::PIPEOUT_DATASIZE, 375));
    EXPECT_EQ(375u, board.expectedOutputWords());
    ASSERT_EQ(0, okFrontPanel_ReadRegister(h.h, SimFpBoard::PIPEOUT_INFIFO, &v));
    EXPECT_EQ(375u, v);

    // A non-zero fill, so that zeros found past the data must have been written by the read.
    std::vector<unsigned char> buf(2048, 0x55);
    // Only 1500 of the 2048 bytes are queued. By default the read still succeeds in full and zeros
    // fill the last 548, among them index 1600.
    EXPECT_EQ(2048, okFrontPanel_ReadFromBlockPipeOut(h.h, 0xA0, 1024, 2048, buf.data()));
    EXPECT_EQ(0xFF, buf[255]);
    EXPECT_EQ(0, buf[1600]); // padded with zeros
    // Written, this register sets the expected words; read after a transfer, it tells the words
    // sent, without the padding: 375 and not 512.
    ASSERT_EQ(0, okFrontPanel_ReadRegister(h.h, SimFpBoard::PIPEOUT_DATASIZE, &v));
    EXPECT_EQ(375u, v); // words sent
    ASSERT_EQ(0, okFrontPanel_ReadRegister(h.h, SimFpBoard::PIPEOUT_INFIFO, &v));
    EXPECT_EQ(0u, v);

    board.pushOutput(out.data(), 100);
    // The same shortage, 100 bytes for a read of 1024, under the other two settings. Timeout fails
    // and leaves the FIFO untouched, which is why Short can then still return those 100 bytes.
    board.setUnderrun(SimFpBoard::Underrun::Timeout);
    EXPECT_EQ(ok_Timeout, okFrontPanel_ReadFromBlockPipeOut(h.h, 0xA0, 1024, 1024, buf.data()));
    EXPECT_EQ(100u, board.outputFifoBytes());
    board.setUnderrun(SimFpBoard::Underrun::Short);
    EXPECT_EQ(100, okFrontPanel_ReadFromBlockPipeOut(h.h, 0xA0, 1024, 1024, buf.data()));
}

TEST(FrontPanelSim, FaultsOnceOrAlways)
{
    SimBoardSet set;
    SimFpBoard& board = set.add<SimFpBoard>("S", "x");
    Handle h;
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "S"));
    // The arguments are the call, the code it returns and how many times it fails: two writes get
    // -2 and the third goes through.
    board.failCall(Call::WriteRegister, -2, 2);
    EXPECT_EQ(-2, okFrontPanel_WriteRegister(h.h, 5, 1));
    EXPECT_EQ(-2, okFrontPanel_WriteRegister(h.h, 5, 1));
    EXPECT_EQ(0, okFrontPanel_WriteRegister(h.h, 5, 7));
    EXPECT_EQ(7u, board.reg(5));
    ASSERT_EQ(1u, board.registerWrites().size()); // failed writes change nothing

    // A count of 0 makes the fault permanent until clearFaults.
    board.failCall(Call::UpdateWireIns, -1, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(-1, okFrontPanel_UpdateWireIns(h.h));
    board.clearFaults();
    EXPECT_EQ(0, okFrontPanel_UpdateWireIns(h.h));

    okFrontPanel_Close(h.h);
    // Without a count the fault strikes once, so the second open succeeds. The handle is closed
    // first because the fault is on opening.
    board.failCall(Call::Open, -9);
    EXPECT_EQ(-9, okFrontPanel_OpenBySerial(h.h, "S"));
    EXPECT_EQ(0, okFrontPanel_OpenBySerial(h.h, "S"));
}

// A board that stops taking writes refuses the writing calls and still
// answers; one that stops answering the other way round; clearFaults leaves
// a stall, and lifting it restores the board.
TEST(FrontPanelSim, StallsOfWritesAndOfAnswers)
{
    SimBoardSet set;
    SimFpBoard& board = set.add<SimFpBoard>("S", "x");
    Handle h;
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "S"));
    unsigned char block[1024] = {};
    uint32_t value = 0;
    board.setWriteStall(true);
    // Called with the stall already set, so the timeouts below show that clearing faults does not
    // lift it.
    board.clearFaults();
    EXPECT_EQ(ok_Timeout, okFrontPanel_WriteRegister(h.h, 5, 1));
    EXPECT_EQ(ok_Timeout, okFrontPanel_UpdateWireIns(h.h));
    EXPECT_EQ(ok_Timeout, okFrontPanel_WriteToBlockPipeIn(h.h, 0x80, 1024, sizeof block, block));
    EXPECT_EQ(0, okFrontPanel_ReadRegister(h.h, 5, &value));
    // Still 0: the refused write of 1 left no trace in the register.
    EXPECT_EQ(0u, value);
    board.setWriteStall(false);
    board.setReadStall(true);
    // Accepted while answers are stalled; the value 7 can only be checked once the read stall is
    // lifted.
    EXPECT_EQ(0, okFrontPanel_WriteRegister(h.h, 5, 7));
    EXPECT_EQ(ok_Timeout, okFrontPanel_ReadRegister(h.h, 5, &value));
    EXPECT_EQ(ok_Timeout, okFrontPanel_UpdateWireOuts(h.h));
    EXPECT_EQ(ok_Timeout, okFrontPanel_ReadFromBlockPipeOut(h.h, 0xA0, 1024, sizeof block, block));
    board.setReadStall(false);
    EXPECT_EQ(0, okFrontPanel_ReadRegister(h.h, 5, &value));
    EXPECT_EQ(7u, value);
}

TEST(FrontPanelSim, CountsTheBytesTheHostSends)
{
    SimBoardSet set;
    SimFpBoard& board = set.add<SimFpBoard>("S", "x");
    Handle h;
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "S"));
    unsigned char block[2048] = {};
    uint32_t value = 0;
    // Each row is a call and the bytes it adds to the host's count. A wire-in costs its 4 bytes
    // when it is set and nothing at the update; reads of pipe and flash data add nothing, since
    // their data flows the other way, while a register read still sends 4.
    const struct {
        const char* call;
        std::function<void()> make;
        unsigned long long bytes;
    } cases[] = {
        {"wire-in", [&] { okFrontPanel_SetWireInValue(h.h, 1, 5, 0xFFFFFFFF); }, 4},
        {"wire-in update", [&] { okFrontPanel_UpdateWireIns(h.h); }, 0},
        {"register write", [&] { okFrontPanel_WriteRegister(h.h, 5, 1); }, 8},
        {"register read", [&] { okFrontPanel_ReadRegister(h.h, 5, &value); }, 4},
        {"pipe-in", [&] { okFrontPanel_WriteToBlockPipeIn(h.h, 0x80, 1024, sizeof block, block); }, 2048},
        {"pipe-out", [&] { okFrontPanel_ReadFromBlockPipeOut(h.h, 0xA0, 1024, 1024, block); }, 0},
        {"flash write", [&] { okFrontPanel_FlashWrite(h.h, 0, 256, block); }, 256},
        {"flash erase", [&] { okFrontPanel_FlashEraseSector(h.h, 0); }, 4},
        {"flash read", [&] { okFrontPanel_FlashRead(h.h, 0, 256, block); }, 0},
    };
    for (const auto& c : cases) {
        // The counter is cumulative, so each row is judged by the difference across its own call.
        const unsigned long long before = board.bytesFromHost();
        c.make();
        EXPECT_EQ(c.bytes, board.bytesFromHost() - before) << c.call;
    }
}

TEST(FrontPanelSim, WireInHookSeesEachSetWireOnce)
{
    // Records what the hook is told, in order. The inherited constructors let the set create it
    // like a plain board.
    struct Board : SimFpBoard {
        using SimFpBoard::SimFpBoard;
        std::vector<std::pair<int, uint32_t>> seen;
        void onWireInUpdate(int ep, uint32_t v) override { seen.emplace_back(ep, v); }
    };
    SimBoardSet set;
    Board& board = set.add<Board>("S", "x");
    Handle h;
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "S"));
    // 0xF0 & 0x0F is 0, so the value stays 0, yet endpoint 3 counts as set and is reported.
    okFrontPanel_SetWireInValue(h.h, 3, 0xF0, 0x0F); // masked: nothing of it lands
    okFrontPanel_SetWireInValue(h.h, 0, 0x104, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h.h);
    // The second update has nothing newly set and must not call the hook again. The expected list
    // is in endpoint order, 0 before 3, although 3 was set first.
    okFrontPanel_UpdateWireIns(h.h);
    EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{0, 0x104}, {3, 0}}), board.seen);
}

TEST(FrontPanelSim, FlashFollowsNorRules)
{
    SimBoardSet set;
    SimFpBoard& board = set.add<SimFpBoard>("S", "x");
    // Two sectors of 4096 bytes, so valid addresses run from 0 to 8191.
    board.setFlashGeometry(8192, 4096);
    Handle h;
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h.h, "S"));
    unsigned char a = 0x0F, b = 0xF1, r = 0;
    EXPECT_EQ(0, okFrontPanel_FlashWrite(h.h, 10, 1, &a));
    // Writing without an erase can only clear bits: 0x0F & 0xF1 = 0x01.
    EXPECT_EQ(0, okFrontPanel_FlashWrite(h.h, 10, 1, &b));
    EXPECT_EQ(0, okFrontPanel_FlashRead(h.h, 10, 1, &r));
    EXPECT_EQ(0x01, r);
    // Any address within a sector selects the whole of it: 4095 is the last byte of the first
    // sector, which also holds address 10.
    EXPECT_EQ(0, okFrontPanel_FlashEraseSector(h.h, 4095));
    EXPECT_EQ(0, okFrontPanel_FlashRead(h.h, 10, 1, &r));
    EXPECT_EQ(0xFF, r);
    // Starts inside the flash but would end at 8194, past 8192. The refusal has to come before any
    // copying, as r has room for one byte only.
    EXPECT_EQ(ok_InvalidParameter, okFrontPanel_FlashRead(h.h, 8190, 4, &r));
    EXPECT_EQ(ok_InvalidParameter, okFrontPanel_FlashEraseSector(h.h, 8192));
}

// Lists and opens boards, feeds output and runs register and pipe traffic from three threads at
// once, to exercise the locking of the registry and the board.
TEST(FrontPanelSim, ConcurrentListingAndTraffic)
{
    SimBoardSet set;
    SimFpBoard& board = set.add<SimFpBoard>("S", "x");
    set.add<SimFpBoard>("T", "y");
    std::atomic<bool> stop{false};
    std::thread lister([&] {
        while (!stop) {
            Handle h;
            int n = okFrontPanel_GetDeviceCount(h.h);
            char buf[OK_MAX_SERIAL_LEN];
            for (int i = 0; i < n; i++)
                if (okFrontPanel_GetDeviceListSerial(h.h, i, buf, sizeof(buf)) == 0 &&
                    okFrontPanel_OpenBySerial(h.h, buf) == 0)
                    okFrontPanel_Close(h.h);
        }
    });
    // Feeds 2000 * 64 = 128000 bytes in all, fewer than the 512000 the main loop reads, so many of
    // those reads meet an underrun and must still return 1024.
    std::thread feeder([&] {
        std::vector<uint8_t> d(64, 1);
        for (int i = 0; i < 2000; i++)
            board.pushOutput(d);
    });
    Handle h;
    // The lister may be holding S for a moment, and opens are exclusive, so the open is retried
    // until it succeeds.
    while (okFrontPanel_OpenBySerial(h.h, "S") != 0)
        std::this_thread::yield();
    std::vector<unsigned char> buf(1024);
    for (int i = 0; i < 500; i++) {
        // EXPECT and not ASSERT: an early return here would destroy threads that were not joined,
        // which ends the program.
        EXPECT_EQ(0, okFrontPanel_WriteRegister(h.h, 7, uint32_t(i)));
        EXPECT_EQ(1024, okFrontPanel_ReadFromBlockPipeOut(h.h, 0xA0, 1024, 1024, buf.data()));
    }
    feeder.join();
    // The lister loops until this is set, so it must come before its join. Both threads are joined
    // before the set and its boards go out of scope.
    stop = true;
    lister.join();
}

} // namespace

// The simulated boards' time scale: only a value from 1 to the limit is
// taken, and none once the scale was read, so that no clock of the process
// changes its pace under a wait. (This program never sets one: it stays 1.)
TEST(FrontPanelSim, TimeScaleIsFixedAtItsFirstRead)
{
    // Covers values below 1, one above the limit, and NaN and infinity. These attempts come before
    // this test's own read of the scale, which would make it refuse valid values as well.
    for (double bad : {0.0, 0.5, -2.0, OK_SIM_MAX_TIME_SCALE * 2, std::nan(""), HUGE_VAL})
        EXPECT_FALSE(okSim_setTimeScale(bad)) << bad;
    // This read fixes the scale, so the next attempt is refused for being late and the value stays
    // 1.
    EXPECT_EQ(1.0, okSim_timeScale());
    EXPECT_FALSE(okSim_setTimeScale(10.0)) << "a scale set after it was read";
    EXPECT_EQ(1.0, okSim_timeScale());
}
