#include "tpx3/Tpx3PixelsTdqx.h"

#include "codecs/Tpx3Luts.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <stdexcept>

namespace HwTandrel {

namespace {

constexpr size_t UNIT = Tpx3PixelsTdqx::UNIT;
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

// One chip hit: the 48-bit pixel packet.
inline __attribute__((always_inline)) u64 decodeHit(const u8* c, u64 timeExt, bool flag, const DecodeState& d,
                                                    rv::_RawTpx3Pixel* record)
{
    const u32 a = (c[0] & 0x0Fu) << 12 | u32(c[1]) << 4 | c[2] >> 4;
    const u32 x = (a >> 9) * 2 + ((a & 7) >> 2);
    const u32 y = ((a >> 3) & 0x3F) * 4 + (a & 3);
    u32 index;
    if (d.r == 1)
        index = x + 256 * y;
    else
        index = d.r ? x / d.r + d.rowLen * (y / d.r) : 0;
    const u32 toa14 = LUT_TOA[(c[2] & 0x0Fu) << 10 | u32(c[3]) << 2 | c[4] >> 6];
    const u32 totRaw = (c[4] & 0x3Fu) << 4 | c[5] >> 4;
    const u32 tot = totRaw ? LUT_TOT[totRaw] : 1023;
    const u32 fine = (c[5] & 0x0Fu) + d.colShift[x];
    // the counter's lowest bit stands for ToA bit 13 at the time stamp: a hit
    // with bit 13 set after a stamp with it clear belongs to the period before
    u64 toa = ((timeExt & (MASK51 - 1)) << 13) | toa14;
    if ((timeExt & 1) < (toa14 >> 13) && timeExt != 0)
        toa -= 0x4000;
    putRecord(record, index, toa, flag, fine, tot);
    if (index < d.previewPixels) {
        PixFrame& in = d.integral[index];
        in.toa += toa;
        in.tot += tot;
        in.ftoa += fine;
        in.count += 1;
        PixFrame& fa = d.fade[index];
        fa.toa = toa;
        fa.tot = tot;
        fa.ftoa = fine;
        fa.count += 1;
    }
    return toa;
}

} // namespace

Tpx3PixelsTdqx::Tpx3PixelsTdqx(ITarvo* host) : Tpx3Pixels(host) {}

Tpx3PixelsTdqx::~Tpx3PixelsTdqx() = default;

int Tpx3PixelsTdqx::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    int rc = logErrorV(code, "tandrel", format, args);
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
    if (hitCapacity == 0 || rawBytes == 0)
        return logError(-1005, "Invalid buffer size for Timepix3 data (%llu hits, %llu bytes)",
                        static_cast<unsigned long long>(hitCapacity), static_cast<unsigned long long>(rawBytes));
    try {
        raw.reinit(static_cast<size_t>(rawBytes));
        setPixDataSize(hitCapacity);
    } catch (const std::exception&) {
        raw.release();
        hits.reinit(0);
        return logError(-1004, "Cannot allocate memory for %llu Timepix3 pixels",
                        static_cast<unsigned long long>(hitCapacity));
    }
    hitCount = totalHitCount = lineIndex = savedCount = 0;
    timeExt = 0;
    lastToa = 0;
    removeAllMetaData();
    return 0;
}

u8* Tpx3PixelsTdqx::dataToWrite()
{
    ThreadLock lk(&mDataLock);
    return raw.writePos();
}

void Tpx3PixelsTdqx::dataWritten(size_t n)
{
    ThreadLock lk(&mDataLock);
    raw.written(n);
}

int Tpx3PixelsTdqx::processRawData(bool& finished, bool& hitFlag, bool& overflow)
{
    ThreadLock lk(&mDataLock);
    raw.setConsumed(0);
    hitFlag = false;
    if (integralPreview.empty())
        resetPreviews();
    const u32 r = resolutionDecrease;
    const DecodeState d{applyColShift ? tpx3ColShiftTable(colShiftIndex) : NO_COLUMN_SHIFT,
                        integralPreview.data(),
                        fadePreview.data(),
                        integralPreview.size(),
                        r,
                        r ? 256 / r : 0};
    const u8* data = raw.data();
    const u64 len = raw.length();
    const u64 cap = hits.size();
    rv::_RawTpx3Pixel* out = hits.data();
    u64 count = hitCount;
    const u64 count0 = count;
    u64 ext = timeExt;
    bool over = overflow;
    const bool stamps = toaPixels;
    const bool overRecords = overflowRecords;
    int state = 0; // 1 after an end-of-readout unit
    u64 latest = lastToa;
    u64 i = 0;
    while (len - i >= UNIT && count < cap) {
        const u8* u = data + i;
        i += UNIT;
        switch (CLASSES.c[u[0]]) {
        case STAMP:
            if (u[1] == 0xBB && u[2] == 0xCC) {
                const u64 v = (u64(u[4]) << 8 | u[5]) & 0xFFF;
                if (v < (ext & 0xFFF))
                    ext += 0x1000;
                ext = ((ext & ~u64(0xFFF)) & MASK48) | v;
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
                over = true;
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
                state = 1;
            continue;
        default:
            break;
        }
        latest = decodeHit(u, ext, false, d, out + count++);
    }
    hitCount = count;
    totalHitCount += count - count0;
    timeExt = ext;
    overflowFlag = over;
    overflow = over;
    raw.setConsumed(i);
    fadePreviewPass(latest);
    finished = state == 1;
    if (hitCount >= cap)
        return logError(-1035, "Memmory for Timepix3 pixels is full.");
    return 0;
}

void Tpx3PixelsTdqx::onEvent(int event)
{
    Tpx3Pixels::onEvent(event);
    if (hitCount == 0)
        savedCount = 0;
}

int Tpx3PixelsTdqx::save(const char* path, u32 fileType, u32 flags) { return Tpx3Pixels::save(path, fileType, flags); }

int Tpx3PixelsTdqx::saveRawDataHeader(FILE* file)
{
    const u8 header[RAW_HEADER_BYTES] = {0xDA, 0x02, 0x01, 'T', 'D', 'Q', 'X', static_cast<u8>(colShiftIndex),
                                         0,    0,    0,    0,   0,   0,   0,   0};
    return std::fwrite(header, 1, sizeof header, file) == sizeof header ? 0 : -1010;
}

int Tpx3PixelsTdqx::saveRawDataToFile(FILE* file, bool)
{
    ThreadLock lk(&mDataLock);
    return raw.writeUnsaved(file);
}

} // namespace HwTandrel
