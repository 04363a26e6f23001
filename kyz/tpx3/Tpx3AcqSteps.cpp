#include "tpx3/Tpx3AcqSteps.h"

#include "runtime/StrUtils.h"
#include "runtime/Deadline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace HwKyz {

namespace {
const double FREE_BLOCK_WAIT = 2.0; // s a drain waits for the decoder to free a block
const u32 PIPEOUT_REG_INFIFO = 1;    // write 1: end the stream
const u32 ACQ_REG_ARMED = 6;         // counter programmed

rv::IParam* param(rv::IParamMgr* params, const char* name)
{
    return params && params->hasParam(name) ? params->get(name) : nullptr;
}
} // namespace

u32 tpx3TriggerSettings(rv::IParamMgr* params)
{
    auto flag = [params](const char* name) {
        rv::IParam* p = param(params, name);
        return p ? (p->getBOOL() ? 1u : 0u) : 0u;
    };
    rv::IParam* stg = param(params, "TrgStg");
    u32 v = 1;
    v |= (stg ? (stg->getByte() & 3u) : 0u) << 1;
    v |= flag("TrgMulti") << 3;
    v |= flag("TrgT0SyncReset") << 4;
    v |= flag("TrgReady") << 5;
    return v;
}

double tpx3MaxAcqTime(double timerClock) { return 281474976710655.0 / timerClock; }

Tpx3StartPlan tpx3PlanStart(rv::IParamMgr* params, bool positivePolarity, u32 trgSettings)
{
    Tpx3StartPlan plan;
    if (rv::IParam* p = param(params, "TrgCmos"))
        plan.triggerSel = p->getBOOL() ? 1 : 0;
    rv::IParam* dummy = param(params, "DummyAcqNegativePolarity");
    plan.dummy = !positivePolarity && dummy && dummy->getBOOL() && trgSettings == 0;
    return plan;
}

void tpx3PrepareStart(Tpx3CmdMgr* cm, const Tpx3StartPlan& plan, const std::function<void()>& dummyAcquisition)
{
    if (plan.triggerSel >= 0)
        cm->setTriggerSel(static_cast<u8>(plan.triggerSel));
    if (plan.dummy)
        dummyAcquisition();
}

void tpx3ClearOutputFifo(Tpx3CmdMgr* cm)
{
    if (!cm)
        return;
    cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_CLRFIFO, 1, true);
    cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_CLRFIFO, 0, true);
}

int tpx3OpenShutterForTime(Tpx3CmdMgr* cm, const Tpx3ShutterHooks& hooks, double time, bool wait, u32 trigger)
{
    ThreadLockManual lk(hooks.lock);
    const bool testPulses = cm->genCfg().tpend != 0;
    if (testPulses)
        time = 1.0;

    u8 counter[6];
    doubleToInt48(time * hooks.timerClock, counter);
    const u32 lo = u32(counter[0]) | u32(counter[1]) << 8 | u32(counter[2]) << 16 | u32(counter[3]) << 24;
    const u32 hi = u32(counter[4]) | u32(counter[5]) << 8;
    cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_CNTLO, lo, true);
    cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_CNTHI, hi, true);
    cm->writeRegister(TPX3_PERIF_ACQ, ACQ_REG_ARMED, 1, true);
    Tpx3Pins pins = cm->pins();
    pins.t0Sync = 1;
    cm->setPins(pins);

    // a stop's STOP that came before this START found the board idle
    const auto stoppedBeforeStart = [&] {
        if (!hooks.noStartAfter || !*hooks.noStartAfter)
            return false;
        cm->writeRegister(TPX3_PERIF_ACQ, ACQ_REG_ARMED, 0, true);
        return true;
    };
    if (testPulses && wait) {
        if (stoppedBeforeStart())
            return 1;
        cm->setOutputDataSize(8);
        cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_START, 0, true);
        Deadline deadline(time + 1.0);
        lk.unlock();
        bool held = false;
        while (deadline.pending()) {
            lk.lock();
            if (cm->isCmdFinished(0xF00)) {
                cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STOP, 0, true);
                held = true;
                break;
            }
            lk.unlock();
            sleepThread(0.001);
        }
        if (!held)
            lk.lock();
        hooks.afterTestPulses();
        if (hooks.readShutterTimes() != 0)
            return -1;
        hooks.restoreConfig();
        cm->writeRegister(TPX3_PERIF_ACQ, ACQ_REG_ARMED, 0, true);
        return 0;
    }

    if (hooks.waitSwTrigger) {
        // Waited for without the lock, so that a stop gets in.
        lk.unlock();
        hooks.waitSwTrigger();
        lk.lock();
    }
    if (stoppedBeforeStart())
        return 1;
    hooks.opening();
    cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_START, trigger, true);
    cm->readRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STATUS, true);
    if (!wait) {
        cm->writeRegister(TPX3_PERIF_ACQ, ACQ_REG_ARMED, 0, true);
        return 0;
    }
    lk.unlock();
    Deadline deadline(time + 1.0 + (trigger != 0 ? 1e100 : 0.0));
    bool stopSeen = false;
    while (deadline.pending()) {
        lk.lock();
        const i64 status = cm->readRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STATUS, true);
        lk.unlock();
        if (status == 0)
            break;
        if (hooks.stop && *hooks.stop && !stopSeen) {
            stopSeen = true;
            deadline.restart(1.0);
        }
    }
    lk.lock();
    cm->readRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STATUS, true);
    if (hooks.readShutterTimes() != 0)
        return -1;
    cm->writeRegister(TPX3_PERIF_ACQ, ACQ_REG_ARMED, 0, true);
    return 0;
}

int tpx3WaitForTrigger(Tpx3CmdMgr* cm, const std::atomic<bool>& stop, const Tpx3StreamHooks& hooks)
{
    hooks.debug("Waiting for trigger...");
    for (;;) {
        if (stop) {
            cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STOP, 0, true);
            return 0;
        }
        const i64 s = cm->readRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STATUS, false);
        if (s < 0) {
            hooks.error(static_cast<int>(s), str::format("Cannot read acquisition status (%d)", static_cast<int>(s)));
            return static_cast<int>(s);
        }
        // bit 1: a trigger opened the shutter; bit 0 clear: the board is
        // neither armed nor open any more, so a short triggered shutter has
        // come and gone between two reads (waiting on would never end)
        if ((s & 2) || !(s & 1)) {
            hooks.debug("Trigger received.");
            return 0;
        }
    }
}

u32 tpx3StreamBlocks(Tpx3CmdMgr* cm, Tpx3PixelsRing* ring, double endTime, const std::atomic<bool>& stop,
                     u32 statusReg, u32 overflowMask, const Tpx3StreamHooks& hooks, bool* failed,
                     Tpx3OpenBlock* open)
{
    const size_t block = ring->blockSize();
    u32 blocks = 0;
    i64 lastRead = 0;
    *failed = false;
    *open = Tpx3OpenBlock();
    // a board that does not take the stop takes none of the stream's
    // closing commands either: each would wait out a time-out of its own,
    // so the run ends with the failure
    const auto stopBoard = [&] {
        const int rc = cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STOP, 0, true);
        if (rc < 0) {
            hooks.error(rc, str::format("Cannot stop the data stream (%d)", rc));
            *failed = true;
        }
    };
    for (;;) {
        if (steadyTime() >= endTime) {
            // as a stop the board does not take (below)
            const int rc = cm->writeRegister(TPX3_PERIF_PIPEOUT, PIPEOUT_REG_INFIFO, 1, false);
            if (rc < 0) {
                hooks.error(rc, str::format("Cannot end data stream (%d)", rc));
                *failed = true;
                break;
            }
        }
        unsigned char* dst = ring->blockToWrite();
        if (!dst && hooks.freeBlock)
            dst = hooks.freeBlock();
        if (!dst && stop) {
            // Stopped while the host works through a full ring: what the
            // ring holds came before the stop and is all the host gets.
            cm->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STOP, 0, true);
            break;
        }
        if (!dst) {
            hooks.error(static_cast<int>(lastRead), "Buffer full !!");
            *failed = true;
            break;
        }
        // A piece at a time, the stop looked at before each: a stop in the
        // middle of a block need not wait for the rest of it to arrive.
        i64 n = 0;
        size_t got = 0;
        while (got < block && !stop) {
            const size_t piece = std::min(TPX3_STREAM_PIECE, block - got);
            n = cm->receiveDataRaw(dst + got, piece, false);
            if (n < 0)
                break;
            got += piece;
        }
        lastRead = n;
        if (n < 0) {
            hooks.error(static_cast<int>(n),
                        str::format("Cannot read data (%d, %s)", static_cast<int>(n), cm->lastError().c_str()));
            *failed = true;
            break;
        }
        if (got < block) {
            // Stopped: the bytes read so far are the stream up to the stop.
            // The end of the stream goes on filling the block from the FIFO.
            if (got)
                *open = Tpx3OpenBlock{dst, got};
            stopBoard();
            if (*failed && open->data) {
                // no drain follows: the block goes as it is
                std::memset(dst + got, 0, block - got);
                *open = Tpx3OpenBlock();
                ring->blockWritten();
                blocks++;
                hooks.block();
            }
            break;
        }
        blocks++;
        if (hooks.log)
            hooks.log->log(0, DBG, str::format("Received: %d", static_cast<int>(got)));
        ring->blockWritten();
        const i64 status = cm->readRegister(TPX3_PERIF_TPX3, statusReg, true);
        if (status < 0) {
            // Whether the block overflowed is unknown: it is delivered, the measurement fails.
            hooks.error(static_cast<int>(status),
                        str::format("Cannot read overflow status (%d)", static_cast<int>(status)));
            *failed = true;
            break;
        }
        if (status & overflowMask)
            hooks.overflow();
        hooks.block();
        if (steadyTime() >= endTime)
            break;
        if (stop) {
            stopBoard();
            break;
        }
    }
    return blocks;
}

bool tpx3EndDataStream(Tpx3CmdMgr* cm, Tpx3PixelsRing* ring, u32* blocks, const Tpx3StreamHooks& hooks,
                       const std::atomic<bool>& stop, Tpx3OpenBlock* open)
{
    const size_t block = ring->blockSize();
    // A block whose first `filled` bytes are the stream goes to the host,
    // its rest zeroed.
    const auto writeBlock = [&](unsigned char* dst, size_t filled) {
        if (filled < block)
            std::memset(dst + filled, 0, block - filled);
        ring->blockWritten();
        (*blocks)++;
        hooks.block();
    };
    Tpx3OpenBlock cut = open ? *open : Tpx3OpenBlock();
    if (open)
        *open = Tpx3OpenBlock();
    // what was read before a failure reaches the host all the same
    const auto fail = [&] {
        if (cut.data)
            writeBlock(cut.data, cut.filled);
        return false;
    };

    int rc = cm->writeRegister(TPX3_PERIF_PIPEOUT, PIPEOUT_REG_INFIFO, 1, true);
    if (rc >= 0)
        rc = cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_TRGTS, 0, true);
    if (rc >= 0)
        rc = cm->resetOverflow();
    if (rc < 0) {
        hooks.error(rc, str::format("Cannot end data stream (%d)", rc));
        return fail();
    }
    const i64 words = cm->readRegister(TPX3_PERIF_PIPEOUT, PIPEOUT_REG_INFIFO, false);
    if (words < 0) {
        hooks.error(static_cast<int>(words), str::format("Cannot read output FIFO level (%d)", static_cast<int>(words)));
        return fail();
    }
    const size_t left = static_cast<size_t>(words) * 4;
    hooks.message(str::format("InFifo: %lu", static_cast<unsigned long>(left)));

    // What the FIFO still holds was measured during the shutter: it goes to
    // the host like the rest of the stream, first into the block a stop cut
    // short, then in whole blocks.
    if (left)
        cm->setOutputDataSize(0);
    size_t remaining = left;
    while (remaining || cut.data) {
        unsigned char* dst = cut.data;
        const size_t filled = cut.filled;
        if (!dst) {
            dst = ring->blockToWrite();
            if (!dst && !stop && hooks.freeBlock)
                dst = hooks.freeBlock();
            const double giveUp = steadyTime() + FREE_BLOCK_WAIT;
            while (!dst && !stop && steadyTime() < giveUp) {
                sleepThread(0.001);
                dst = ring->blockToWrite();
            }
            if (!dst && stop) {
                // After a stop the FIFO goes into the blocks free now: waiting
                // for the host to free more would hold the end for as long as
                // it takes to work through everything before them.
                hooks.message(str::format("Stopped: %lu bytes left in the output FIFO not read",
                                          static_cast<unsigned long>(remaining)));
                tpx3ClearOutputFifo(cm);
                return true;
            }
            if (!dst) {
                hooks.error(-1, "Buffer full !!");
                return false;
            }
        }
        // After a stop no more than the FIFO holds is read (in whole pipe
        // blocks): the rest of a block would only be the board's padding,
        // and its transfer would hold the end back.
        size_t want = block - filled;
        if (stop)
            want = std::min(want, (remaining + TPX3_RING_BLOCK_UNIT - 1) / TPX3_RING_BLOCK_UNIT * TPX3_RING_BLOCK_UNIT);
        if (want) {
            const i64 r = cm->receiveDataRaw(dst + filled, want, false);
            if (r < 0) {
                hooks.error(static_cast<int>(r),
                            str::format("Cannot read data (%d, %s)", static_cast<int>(r), cm->lastError().c_str()));
                return fail();
            }
        }
        cut = Tpx3OpenBlock();
        writeBlock(dst, filled + want);
        remaining -= std::min(remaining, want);
    }
    return true;
}

} // namespace HwKyz
