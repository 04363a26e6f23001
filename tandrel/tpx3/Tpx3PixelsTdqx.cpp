#include "tpx3/Tpx3PixelsTdqx.h"

#include "codecs/Tpx3Luts.h"
#include "runtime/StrUtils.h"
#include "runtime/ThreadLocal.h"
#include "runtime/TimeUtils.h"

#include <cstdarg>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace HwTandrel {

namespace {

constexpr size_t UNIT = Tpx3PixelsTdqx::UNIT;
constexpr u64 NO_STAMP = Tpx3PixelsTdqx::NO_STAMP;
constexpr u64 MASK48 = (u64(1) << 48) - 1;
constexpr u64 MASK51 = (u64(1) << 51) - 1;

// First-byte classes of the units that are not chip hits (each still needs
// its other bytes checked).
enum UnitClass : u8 { HIT = 0, STAMP, WORD16, WORD32, OVERFLOW, OVERFLOW_WORD, CONTROL };

struct ClassTable {
    u8 c[256] = {};
    constexpr ClassTable() : c()
    {
        c[0xAA] = STAMP;
        c[0x61] = WORD16;
        c[0x44] = WORD32;
        c[0x74] = OVERFLOW;
        c[0x75] = OVERFLOW_WORD;
        c[0x71] = CONTROL;
    }
};
constexpr ClassTable CLASSES;

const u8 NO_COLUMN_SHIFT[256] = {};

// The 13 bytes of a record composed in registers (little-endian): index in
// bytes 0-2, ToA in bytes 3-10, flag and fine ToA and ToT bits 0-1 in byte
// 11, ToT bits 2-9 in byte 12.
inline void putRecord(rv::_RawTpx3Pixel* record, u32 index, u64 toa, bool flag, u32 fine, u32 tot)
{
    const u64 low = u64(index & 0xFFFFFF) | toa << 24;
    const u64 high = (toa >> 40) | u64((flag ? 1u : 0u) | (fine & 0x1F) << 1 | (tot & 3) << 6) << 24 |
                     u64(tot >> 2) << 32;
    u8* r = reinterpret_cast<u8*>(record);
    std::memcpy(r, &low, 8);
    std::memcpy(r + 8, &high, 5);
}

struct DecodeState {
    const u8* colShift;
    PixFrame* integral;
    PixFrame* fade;
    u64 previewPixels;
    u32 r;      // resolution divisor
    u32 rowLen; // 256 / r
};

// The 6 bytes at u as the chip's 48-bit packet (an 8-byte load: the raw
// buffer is padded behind its end).
inline u64 loadPacket(const u8* u)
{
    u64 v;
    std::memcpy(&v, u, 8);
    return __builtin_bswap64(v) >> 16;
}

// One chip hit. FULL: the resolution divisor is 1.
template <bool FULL>
inline __attribute__((always_inline)) u64 decodeHit(u64 w, u64 timeExt, bool flag, const DecodeState& d,
                                                    rv::_RawTpx3Pixel* record)
{
    const u32 a = static_cast<u32>(w >> 28) & 0xFFFF;
    const u32 x = (a >> 9) * 2 + ((a & 7) >> 2);
    const u32 y = ((a >> 3) & 0x3F) * 4 + (a & 3);
    u32 index;
    if (FULL)
        index = x + 256 * y;
    else
        index = d.r ? x / d.r + d.rowLen * (y / d.r) : 0;
    const u32 toa14 = LUT_TOA[(w >> 14) & 0x3FFF];
    const u32 totRaw = static_cast<u32>(w >> 4) & 0x3FF;
    const u32 tot = totRaw ? LUT_TOT[totRaw] : 1023;
    const u32 fine = (static_cast<u32>(w) & 0x0F) + d.colShift[x];
    // the counter's lowest bit stands for ToA bit 13 at the time stamp: a hit
    // with bit 13 set after a stamp with it clear belongs to the period before
    u64 toa = ((timeExt & (MASK51 - 1)) << 13) | toa14;
    if ((timeExt & 1) < (toa14 >> 13) && timeExt != 0)
        toa -= 0x4000;
    putRecord(record, index, toa, flag, fine, tot);
    if (index < d.previewPixels)
        tpx3AddToPreviews(d.integral[index], d.fade[index], toa, tot, fine);
    return toa;
}

// Decoding state carried across the units of one call.
struct Pass {
    u64 i;
    u64 count;
    u64 ext;
    u64 latest;
    u64 oldest; // smallest hit ToA of the call
    bool over;
    int state;
    u64 firstStamp; // the counter at the stream's first time stamp (NO_STAMP: none yet)
};

// Decodes units until fewer than 6 bytes are left or the hit buffer is full.
template <bool FULL>
void decodeUnits(const u8* data, u64 len, rv::_RawTpx3Pixel* out, u64 cap, const DecodeState& d, bool stamps,
                 bool overRecords, Pass& p)
{
    u64 i = p.i, count = p.count, ext = p.ext, latest = p.latest, oldest = p.oldest;
    for (;;) {
        // every unit makes at most one record: n units need no test of the room
        u64 n = (len - i) / UNIT;
        if (cap - count < n)
            n = cap - count;
        if (n == 0)
            break;
        for (const u64 stop = i + n * UNIT; i < stop;) {
            const u8* u = data + i;
            i += UNIT;
            const u8 kind = CLASSES.c[u[0]];
            if (__builtin_expect(kind == HIT, 1)) {
                latest = decodeHit<FULL>(loadPacket(u), ext, false, d, out + count++);
                oldest = latest < oldest ? latest : oldest;
                continue;
            }
            switch (kind) {
            case STAMP:
                if (u[1] == 0xBB && u[2] == 0xCC) {
                    const u64 v = (u64(u[4]) << 8 | u[5]) & 0xFFF;
                    if (v < (ext & 0xFFF))
                        ext += 0x1000;
                    ext = ((ext & ~u64(0xFFF)) & MASK48) | v;
                    if (p.firstStamp == NO_STAMP)
                        p.firstStamp = ext;
                    if (stamps)
                        putRecord(out + count++, 0, (ext & MASK51) << 13, true, 0, 0);
                    continue;
                }
                break;
            case WORD16:
                if (u[1] == 0x0A && u[2] == 0x0B) {
                    putRecord(out + count++, 0, u64(u[4]) << 8 | u[5], true, 1, 0);
                    continue;
                }
                break;
            case WORD32:
                putRecord(out + count++, 0, u64(u[2]) << 24 | u64(u[3]) << 16 | u64(u[4]) << 8 | u[5], true, 0, 0);
                continue;
            case OVERFLOW:
                if (u[1] == 0x74) {
                    p.over = true;
                    if (overRecords)
                        putRecord(out + count++, 0x74, 0, true, 0, 0);
                    continue;
                }
                break;
            case OVERFLOW_WORD:
                if (u[1] == 0x75) {
                    if (overRecords)
                        putRecord(out + count++, 0x75, u64(u[3]) << 8 | u[4], true, 0, 0);
                    continue;
                }
                break;
            case CONTROL:
                if ((u[1] == 0xB0 || u[1] == 0x0F) && u[2] == 0 && u[3] == 0)
                    p.state = 1;
                continue;
            default:
                break;
            }
            latest = decodeHit<FULL>(loadPacket(u), ext, false, d, out + count++);
            oldest = latest < oldest ? latest : oldest;
        }
    }
    p.i = i;
    p.count = count;
    p.ext = ext;
    p.latest = latest;
    p.oldest = oldest;
}

} // namespace

Tpx3PixelsTdqx::Tpx3PixelsTdqx(ITarvo* host) : Tpx3Pixels(host) {}

Tpx3PixelsTdqx::~Tpx3PixelsTdqx() = default;

namespace {

// Messages of the calling thread kept while it holds the data lock: the
// host's log callback must not run under it (the host may wait there for
// a thread that waits for the lock).
RV_THREAD_LOCAL std::vector<std::string>* tHeldMessages = nullptr;

// Keeps the messages of its scope and hands them to the host's log once
// the scope's lock, taken after it, has been released.
class HeldMessages {
public:
    explicit HeldMessages(const Tpx3PixelsTdqx* owner) : mOwner(owner), mOuter(tHeldMessages)
    {
        tHeldMessages = &mMessages;
    }
    ~HeldMessages()
    {
        tHeldMessages = mOuter;
        for (const std::string& m : mMessages)
            mOwner->logError(0, "%s", m.c_str());
    }
    HeldMessages(const HeldMessages&) = delete;
    HeldMessages& operator=(const HeldMessages&) = delete;

private:
    const Tpx3PixelsTdqx* mOwner;
    std::vector<std::string>* mOuter;
    std::vector<std::string> mMessages;
};

} // namespace

int Tpx3PixelsTdqx::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    int rc = code;
    if (tHeldMessages)
        tHeldMessages->push_back(str::formatv(format ? format : "", args));
    else
        rc = logErrorV(code, "tandrel", format, args);
    va_end(args);
    return rc;
}

int Tpx3PixelsTdqx::destroy()
{
    if (mRefCount >= 2) {
        decRefCount();
        return -1;
    }
    if (mDataMgr)
        mDataMgr->releaseData(this);
    delete this;
    return 0;
}

int Tpx3PixelsTdqx::reinit(u64 hitCapacity, u64 rawBytes)
{
    ThreadLock lk(&mDataLock);
    ThreadLock pv(&mPreviewLock);
    ThreadLock rw(&mRawLock);
    waitingOverflow = false;
    int rc = reinitWithRaw(raw, hitCapacity, rawBytes);
    if (rc != 0)
        return rc;
    timeExt = 0;
    firstStamp = NO_STAMP;
    fadeBound = ~u64(0);
    hostAnswered = false;
    return 0;
}

u8* Tpx3PixelsTdqx::dataToWrite()
{
    ThreadLock lk(&mRawLock);
    // Bytes not in the raw file yet stay while the host saves one; before
    // it has shown whether it does, as long as they take at most half the
    // buffer.
    const bool saving = saveMode == 1;
    u8* at = raw.writePos(saving || !hostAnswered ? Tpx3RawStream::KeepUnsaved : Tpx3RawStream::DropDecoded);
    if (!saving && raw.freeSize() < raw.capacity() / 2)
        at = raw.writePos(Tpx3RawStream::DropDecoded);
    return at;
}

bool Tpx3PixelsTdqx::rawAwaitingSave() const
{
    if (saveMode != 1)
        return false;
    ThreadLock lk(&mRawLock);
    return saveMode == 1 && raw.unsaved() != 0;
}

void Tpx3PixelsTdqx::dataWritten(size_t n)
{
    ThreadLock lk(&mRawLock);
    raw.written(n);
}

int Tpx3PixelsTdqx::processRawData(bool& finished, bool& hitFlag, bool& overflow)
{
    int rc = decodeRawData(finished, hitFlag, overflow);
    if (rc == 0 && handOverHits() >= hits.size())
        rc = logError(-1035, "Memmory for Timepix3 pixels is full.");
    return rc;
}

int Tpx3PixelsTdqx::decodeRawData(bool& finished, bool& hitFlag, bool& overflow)
{
    hitFlag = false;
    // Decoded behind the waiting hits, with the previews, outside the data
    // lock: the host reads and empties the held hits meanwhile.
    Pass p{0, waitingCount, 0, 0, ~u64(0), overflow, 0, firstStamp};
    waitingOverflow = p.over;
    const u8* data = raw.data();
    const u64 len = raw.length();
    auto decode = [&](u64 limit) {
        ThreadLock pv(&mPreviewLock);
        if (integralPreview.empty())
            resetPreviews();
        const u32 r = resolutionDecrease;
        const DecodeState d{applyColShift ? tpx3ColShiftTable(colShiftIndex) : NO_COLUMN_SHIFT,
                            integralPreview.data(),
                            fadePreview.data(),
                            integralPreview.size(),
                            r,
                            r ? 256 / r : 0};
        p.count = waitingCount;
        p.ext = timeExt;
        p.latest = lastToa;
        if (r == 1)
            decodeUnits<true>(data, len, waiting.data(), limit, d, toaPixels, overflowRecords, p);
        else
            decodeUnits<false>(data, len, waiting.data(), limit, d, toaPixels, overflowRecords, p);
        timeExt = p.ext;
        firstStamp = p.firstStamp;
        fadePreviewPassIfDue(p.latest, p.oldest);
        p.oldest = ~u64(0);
        waitingCount = p.count;
        waitingOverflow = p.over;
    };
    if (!decodeBehindHeld(decode, [&] { return len - p.i >= UNIT; })) {
        raw.setConsumed(p.i); // the rest stays for a call after the host emptied the hits
        overflow = p.over;
        finished = p.state == 1;
        return logError(-1035, "Memmory for Timepix3 pixels is full.");
    }
    overflow = p.over;
    raw.setConsumed(p.i); // the decoder's own mark: the host's raw writer does not read it
    finished = p.state == 1;
    return 0;
}

void Tpx3PixelsTdqx::hitsHandedOver(u64 count)
{
    totalHitCount += count;
    overflowFlag = waitingOverflow;
}

int Tpx3PixelsTdqx::lock(u32 timeoutMs)
{
    if (timeoutMs == RV_INFINITE)
        return Tpx3Pixels::lock(timeoutMs);
    const double deadline = steadyTime() + timeoutMs / 1000.0;
    while (!mDataLock.lock(0)) {
        if (steadyTime() >= deadline)
            return logError(-1019, "Cannot lock the data, it's allready locked.");
        sleepThread(2e-5);
    }
    return 0;
}

void Tpx3PixelsTdqx::onEvent(int event)
{
    ThreadLock lk(&mDataLock);
    Tpx3Pixels::onEvent(event);
    if (event == 3)
        releaseSavedHits();
    if (hitCount == 0)
        savedCount = 0;
    if (event == 3 || event == 4)
        hostAnswered = true;
}

void Tpx3PixelsTdqx::releaseSavedHits()
{
    // A host that saves is done with the hits in its file once it passes
    // the event on: they make room for the stream's next hits, so that a
    // run lasts as long as the host saves. Those handed over after its save
    // stay for the next one.
    const u32 mode = saveMode;
    if (mode == 0 || (mode == 2 && savedCount == 0))
        return;
    const u64 saved = mode == 1 ? hitCount : savedCount < hitCount ? savedCount : hitCount;
    const u64 left = hitCount - saved;
    if (left != 0)
        std::memmove(static_cast<void*>(hits.data()), hits.data() + saved,
                     static_cast<size_t>(left) * sizeof(rv::_RawTpx3Pixel));
    hitCount = left;
    savedCount = 0;
    heldBound = hitCount;
}

int Tpx3PixelsTdqx::save(const char* path, u32 fileType, u32 flags)
{
    HeldMessages messages(this); // logged after the lock is released
    ThreadLock lk(&mDataLock);
    const int rc = Tpx3Pixels::save(path, fileType, flags);
    hostAnswered = true; // after the save mode is set: no unsaved byte goes meanwhile
    return rc;
}

u64 Tpx3PixelsTdqx::pixelCount() const
{
    ThreadLock lk(&mDataLock);
    return hitCount;
}

u64 Tpx3PixelsTdqx::totalPixelCount() const
{
    ThreadLock lk(&mDataLock);
    return totalHitCount;
}

int Tpx3PixelsTdqx::rawPixels(rv::_RawTpx3Pixel* out, u64 count)
{
    HeldMessages messages(this); // logged after the lock is released
    ThreadLock lk(&mDataLock);
    return Tpx3Pixels::rawPixels(out, count);
}

int Tpx3PixelsTdqx::pixels(rv::_Tpx3Pixel* out, u64 count)
{
    HeldMessages messages(this); // logged after the lock is released
    ThreadLock lk(&mDataLock);
    return Tpx3Pixels::pixels(out, count);
}

int Tpx3PixelsTdqx::saveRawDataHeader(FILE* file)
{
    const u8 header[RAW_HEADER_BYTES] = {0xDA, 0x02, 0x01, 'T', 'D', 'Q', 'X', static_cast<u8>(colShiftIndex),
                                         0,    0,    0,    0,   0,   0,   0,   0};
    return std::fwrite(header, 1, sizeof header, file) == sizeof header ? 0 : -1010;
}

int Tpx3PixelsTdqx::saveRawDataToFile(FILE* file, bool)
{
    ThreadLock lk(&mRawLock);
    return raw.writeUnsaved(file);
}

} // namespace HwTandrel
