#include "tpx3/Tpx3AcqSteps.h"

#include "runtime/TimeUtils.h"

namespace HwKyz {

namespace {
const double FREE_BLOCK_WAIT = 2.0; // s a drain waits for the decoder to free a block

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

int tpx3DrainIntoRing(Tpx3CmdMgr* cm, Tpx3PixelsRing* ring, size_t bytesLeft, u32* blocks,
                      const std::function<void()>& blockDone)
{
    // What the FIFO still holds was measured during the shutter: it goes to
    // the host in whole blocks like the rest of the stream.
    const size_t block = ring->blockSize();
    const size_t reads = block ? (bytesLeft + block - 1) / block : 0;
    cm->setOutputDataSize(0);
    for (size_t n = 0; n < reads; n++) {
        unsigned char* dst = ring->blockToWrite();
        const double giveUp = getPrecTime() + FREE_BLOCK_WAIT;
        while (!dst && getPrecTime() < giveUp) {
            sleepThread(0.001);
            dst = ring->blockToWrite();
        }
        if (!dst)
            return 1;
        const i64 r = cm->receiveDataRaw(dst, block, false);
        if (r < 0)
            return static_cast<int>(r);
        ring->blockWritten();
        (*blocks)++;
        blockDone();
    }
    return 0;
}

} // namespace HwKyz
