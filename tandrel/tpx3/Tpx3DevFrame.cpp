// Tpx3Dev: the matrix read-out and its decoding into frame words, at full
// and at reduced resolution.
#include "tpx3/Tpx3Dev.h"

#include "codecs/Tpx3Luts.h"
#include "codecs/Tpx3PixCfgStream.h"

#include <algorithm>
#include <vector>

namespace HwTandrel {

namespace {
const size_t MATRIX_READ_BYTES = 600000;

bool isPixelPacket(const u8* p) { return (p[0] >> 4) == 0xA || (p[0] >> 4) == 0xB; }

// The three fields of a frame word from one pixel packet.
struct FrameFields {
    u32 value, tot, fine;
};

struct FrameDecoder {
    u8 opMode;
    bool totLut;
    const u8* colShift;
    u32 startLow16;

    FrameFields decode(const u8* p, unsigned x) const
    {
        const u32 rawToa = (p[2] & 0x0Fu) << 10 | u32(p[3]) << 2 | p[4] >> 6;
        const u32 rawTot = (p[4] & 0x3Fu) << 4 | p[5] >> 4;
        const u32 rawFine = p[5] & 0x0Fu;
        FrameFields f;
        if (opMode == 2) {
            f.value = rawToa >= 1 && rawToa <= 0x3FFF ? LUT_ITOT[rawToa] : 0x3FFF;
            f.fine = rawFine >= 1 && rawFine <= 15 ? LUT_EVENT[rawFine] : 15;
        } else {
            f.value = (LUT_TOA[rawToa] - startLow16) & 0x3FFF;
            f.fine = rawFine + colShift[x];
        }
        f.tot = totLut ? (rawTot >= 1 && rawTot <= 1023 ? LUT_TOT[rawTot] : 1023) : rawTot;
        return f;
    }
};

u64 frameWord(u32 value, u32 tot, u32 fine)
{
    return u64(value & 0x3FFF) | u64(tot & 0x3FF) << 14 | u64(fine & 0x1F) << 24;
}
} // namespace

int Tpx3Dev::readMatrix(u64* frame, size_t words) { return readMatrixFor(frame, words, false); }

int Tpx3Dev::readMatrixFor(u64* frame, size_t words, bool ownStart)
{
    // without a frame (and no size) the matrix is read to clear it
    if (!frame && words > 0)
        return logError(rv::ERR_BUFFER, "readMatrix: no frame buffer given");
    DevLock lock(*this);
    if (int g = chipGuard())
        return g;
    if (int refused = refuseDuringStream("read the matrix"))
        return refused;
    // the read-out empties the chip: during a series only the series' own
    // threads (the callback of its frame event) read it, else the series
    // would lose the frame to the other reader, or read it mid-exposure;
    // the start that claimed the series clears the chip before it begins
    if (!ownStart && mRun.acquiring() && !mRun.isOwnThread())
        return refuseBusy("read the matrix");
    // one word a pixel, or one a d x d square at a resolution decrease d
    const size_t side = mResolutionDecrease < 2 || !validResolutionDecrease(mResolutionDecrease)
                            ? 256
                            : 256 / mResolutionDecrease;
    const size_t needed = side * side;
    if (frame && words < needed)
        return logError(rv::ERR_BUFFER, "Frame buffer too small (%lu words, %lu needed)",
                        static_cast<unsigned long>(words), static_cast<unsigned long>(needed));
    logFunction("Read Matrix");
    u8 payload[32] = {0};
    payload[17] = 0x40;
    mMatrix.resize(MATRIX_READ_BYTES);
    size_t length = mMatrix.size();
    int rc = mCmdMgr->sendTpx3PixCmdRecvData(0, 0xA0, payload, sizeof payload, mMatrix.data(), &length, true, 2.0);
    if (rc < 0) {
        logError(rc, "Failed reading data (%s)", mCmdMgr->lastError().c_str());
        lock.unlock(); // a host callback may call back into the device from another thread
        if (rc == Tpx3CmdMgr::STREAM_ERROR)
            raiseEvent(12, -1);
        // a close may have let the board go meanwhile: the temperature check
        // looks at the manager again under the lock the close releases it under
        lock.lock();
        checkTemperatureAfterFailure();
        return rc;
    }
    if (frame) {
        std::fill(frame, frame + words, u64(0));
        length = std::min(length, mMatrix.size());
        if (mResolutionDecrease < 2)
            convDataToFrame(mMatrix.data(), length, frame);
        else
            convDataToFrameDecreasedResolution(mMatrix.data(), length, frame);
    }
    return rc;
}

void Tpx3Dev::convDataToFrame(const u8* data, size_t length, u64* frame) const
{
    const Tpx3PllCfg& pll = mCmdMgr->pllCfg();
    const FrameDecoder d{mCmdMgr->genCfg().opMode, pll.PhShiftDiv != 0, tpx3ColShiftTable(pll.PhShiftNum),
                         mShutterStartRaw & 0xFFFF};
    for (size_t i = 0; i + 6 <= length; i += 6) {
        const u8* p = data + i;
        if (!isPixelPacket(p))
            continue;
        const unsigned index = tpx3PacketPixelIndex(p);
        const FrameFields f = d.decode(p, index & 0xFF);
        frame[index] = frameWord(f.value, f.tot, f.fine);
    }
}

void Tpx3Dev::convDataToFrameDecreasedResolution(const u8* data, size_t length, u64* frame) const
{
    // a decrease that does not divide 256 would overrun the w x w cells
    const u32 div = validResolutionDecrease(mResolutionDecrease) ? mResolutionDecrease : 1;
    const u32 w = 256 / div;
    const Tpx3PllCfg& pll = mCmdMgr->pllCfg();
    const FrameDecoder d{mCmdMgr->genCfg().opMode, pll.PhShiftDiv != 0, tpx3ColShiftTable(pll.PhShiftNum),
                         mShutterStartRaw & 0xFFFF};
    std::vector<u32> toa(size_t(w) * w, 0), tot(size_t(w) * w, 0);
    std::vector<u16> fine(size_t(w) * w, 0);
    for (size_t i = 0; i + 6 <= length; i += 6) {
        const u8* p = data + i;
        if (!isPixelPacket(p))
            continue;
        const unsigned index = tpx3PacketPixelIndex(p);
        const unsigned x = index & 0xFF, y = index >> 8;
        const FrameFields f = d.decode(p, x);
        const size_t cell = x / div + size_t(w) * (y / div);
        if (toa[cell] == 0 || f.value < toa[cell])
            toa[cell] = f.value;
        tot[cell] += f.tot;
        fine[cell] = static_cast<u16>(std::min<u32>(0xFFFF, fine[cell] + f.fine));
    }
    for (size_t c = 0; c < toa.size(); c++)
        frame[c] = frameWord(std::min<u32>(toa[c], 0x3FFF), std::min<u32>(tot[c], 1023), std::min<u32>(fine[c], 31));
}

} // namespace HwTandrel
