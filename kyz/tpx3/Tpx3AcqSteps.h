// Acquisition steps the Timepix3 board devices share: the trigger settings
// word from the host parameters, and the drain of the output FIFO's rest
// into the hit container's ring at the end of a data-driven measurement.
#ifndef KYZ_TPX3ACQSTEPS_H
#define KYZ_TPX3ACQSTEPS_H

#include "tpx3/Tpx3CmdMgr.h"
#include "data/Tpx3PixelsRing.h"
#include "runtime/ThreadSyncObject.h"

#include "rv/IParam.h"

#include <atomic>
#include <functional>
#include <string>

namespace HwKyz {

// ACQ START word of a triggered start: bit 0 set, "TrgStg" in bits 1-2,
// "TrgMulti" bit 3, "TrgT0SyncReset" bit 4, "TrgReady" bit 5.
u32 tpx3TriggerSettings(rv::IParamMgr* params);

// The longest shutter the 48-bit ACQ counter holds at timerClock Hz, in s.
double tpx3MaxAcqTime(double timerClock);

// The board-side start of an acquisition as the start finds its settings:
// the trigger input ("TrgCmos"; -1 none set), and whether one short dummy
// shutter goes ahead of the measurement ("DummyAcqNegativePolarity" with a
// negative bias and no triggered start). Taken by the start, so that a
// setting made after it is the next start's.
struct Tpx3StartPlan {
    int triggerSel = -1;
    bool dummy = false;
};
Tpx3StartPlan tpx3PlanStart(rv::IParamMgr* params, bool positivePolarity, u32 trgSettings);
// Carries the plan out on the board, under the device lock (the run's first
// step): the trigger input, then the dummy shutter (dummyAcquisition).
void tpx3PrepareStart(Tpx3CmdMgr* cm, const Tpx3StartPlan& plan, const std::function<void()>& dummyAcquisition);


// Empties the board's output FIFO (CLRFIFO 1, then 0), as after a frame
// read that failed half-way: what is left of that frame must not be taken
// for the answer to the next command.
void tpx3ClearOutputFifo(Tpx3CmdMgr* cm);

// What the shutter sequence below needs of its device.
struct Tpx3ShutterHooks {
    ThreadSyncObject* lock = nullptr;     // the device lock: held while programming, released while waiting
    double timerClock = 4e7;              // Hz of the ACQ counter
    const std::atomic<bool>* stop = nullptr;
    // Set under the lock by a stop that sends the board's STOP under it (null:
    // the stop sends none). Looked at under the lock right before START: a
    // STOP that came first went to an idle board, so no START may follow it.
    const std::atomic<bool>* noStartAfter = nullptr;
    std::function<void()> waitSwTrigger;  // the software trigger (null: none awaited)
    std::function<void()> opening;        // just before the shutter opens
    std::function<int()> readShutterTimes; // non-zero when the chip does not answer
    std::function<void()> afterTestPulses; // the chips' end-of-pulses packets leave the FIFO
    std::function<void()> restoreConfig;   // after a test-pulse shutter's times were read
};

// Opens the shutter for `time` s (1 s with test pulses enabled in genCfg)
// through the ACQ counter; trigger is the ACQ START word. With wait it waits
// for the shutter to close (the test-pulse shutter for the chips to report
// their pulses done) and reads the shutter times: 0, or -1 when they cannot
// be read. Without wait it returns once the shutter is armed. 1 when
// noStartAfter was set before START: the shutter was not opened.
int tpx3OpenShutterForTime(Tpx3CmdMgr* cm, const Tpx3ShutterHooks& hooks, double time, bool wait, u32 trigger);

// What the data-driven steps below report to their device.
struct Tpx3StreamHooks {
    std::function<void(int code, const std::string& text)> error; // a failure, for the device's error log
    std::function<void(const std::string& text)> debug;           // a debug line
    std::function<void(const std::string& text)> message;         // a message line
    std::function<void()> overflow;                               // the board reported an output overflow
    std::function<void()> block;                                  // a block was written into the ring
    // The ring is full: waits for the host to free a block; the block, or
    // null when none will be freed or a stop was asked (null hook: the ring
    // is full for good).
    std::function<unsigned char*()> freeBlock;
    FileLog* log = nullptr;                                       // gets "Received: n" per block (DBG)
};

// Polls (without pause) until the trigger of an armed start opened the
// shutter or a stop was asked (the start is then stopped): 0; or the failed
// status read's negative code (a board that does not answer sends no trigger).
int tpx3WaitForTrigger(Tpx3CmdMgr* cm, const std::atomic<bool>& stop, const Tpx3StreamHooks& hooks);

// A block is read from the board in pieces of this many bytes (whole
// 1 KiB pipe blocks), so that a stop is seen within a piece's transfer
// rather than a whole block's.
constexpr size_t TPX3_STREAM_PIECE = 1u << 20;

// The ring block a stop cut short: its first `filled` bytes are the stream
// read before the stop; the end of the stream (tpx3EndDataStream) goes on
// filling it with what the board's FIFO still holds, so that the stream runs
// on unbroken (no packet cut in two) and the block reaches the host.
struct Tpx3OpenBlock {
    unsigned char* data = nullptr;
    size_t filled = 0;
};

// Reads the stream into blocks of the ring until endTime (then asking the
// board to end the stream) or a stop (then stopping the shutter). A block
// is read in pieces of TPX3_STREAM_PIECE: a stop seen between two pieces
// ends the stream there and leaves the block in *open. After each block
// the TPX3 register statusReg is read: any bit of overflowMask set is an
// output overflow. A stop that comes while the ring is full ends the
// stream there (freeBlock is to give up once stop is set). The number of
// blocks written; *failed when the ring was full or the board failed (a
// stop it did not take included: a block it cut short is then written as
// it is, its rest zeroed).
u32 tpx3StreamBlocks(Tpx3CmdMgr* cm, Tpx3PixelsRing* ring, double endTime, const std::atomic<bool>& stop,
                     u32 statusReg, u32 overflowMask, const Tpx3StreamHooks& hooks, bool* failed,
                     Tpx3OpenBlock* open);

// The end of a data-driven stream: asks the board to end it, clears the
// overflow and reads what its FIFO still holds into the ring: first into
// the rest of the block a stop cut short (open, may be null), then into
// whole blocks, counted in *blocks (the open block too). Once a stop was
// asked it reads no more than the FIFO holds (the rest of the last block is
// zeroed), and only into the blocks free at the time (also a stop that
// comes while it waits for a free block), emptying the FIFO of the rest.
// False when the board does not answer, the ring stays full or a read fails
// (an overflow in the last moments would go unseen); the open block is
// written all the same.
bool tpx3EndDataStream(Tpx3CmdMgr* cm, Tpx3PixelsRing* ring, u32* blocks, const Tpx3StreamHooks& hooks,
                       const std::atomic<bool>& stop, Tpx3OpenBlock* open);

} // namespace HwKyz

#endif // KYZ_TPX3ACQSTEPS_H
