#include "tpx3/Tpx3PixelsOvq.h"

#include "codecs/Tpx3Luts.h"
#include "runtime/StrUtils.h"

#include <cstdarg>
#include <cstring>
#include <new>

namespace HwOvarin {

namespace {
constexpr size_t UNIT = Tpx3PixelsOvq::UNIT;
constexpr unsigned CONTROL_RUN_LIMIT = 20;

inline bool isBoardMessage(const u8* u) { return u[3] == 0x55 && u[4] < 8 && u[5] == 0xAA; }
inline bool isEndOfReadout(const u8* u) { return (u[4] == 0xB0 || u[4] == 0x0F) && u[5] == 0 && u[6] == 0; }
} // namespace

Tpx3PixelsOvq::Tpx3PixelsOvq(ITarvo* host) : Tpx3Pixels(host) {}

int Tpx3PixelsOvq::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    int rc = logErrorV(code, "ovarin", format, args);
    va_end(args);
    return rc;
}

int Tpx3PixelsOvq::reinit(u64 hitCapacity, u64 rawBytes)
{
    ThreadLock lk(&mDataLock);
    if (hitCapacity == 0 || rawBytes == 0)
        return logError(-1005, "Invalid buffer size for Timepix3 data (%llu hits, %llu bytes)",
                        static_cast<unsigned long long>(hitCapacity), static_cast<unsigned long long>(rawBytes));
    try {
        raw.reinit(static_cast<size_t>(rawBytes));
        setPixDataSize(hitCapacity);
    } catch (const std::bad_alloc&) {
        raw.reinit(0);
        hits.reinit(0);
        return logError(-1004, "Cannot allocate memory for %llu Timepix3 pixels",
                        static_cast<unsigned long long>(hitCapacity));
    } catch (const std::length_error&) {
        raw.reinit(0);
        hits.reinit(0);
        return logError(-1004, "Cannot allocate memory for %llu Timepix3 pixels",
                        static_cast<unsigned long long>(hitCapacity));
    }
    hitCount = totalHitCount = lineIndex = savedCount = 0;
    timeExt = rawLen = consumed = rawSaved = 0;
    tempHistory[0] = tempHistory[1] = tempHistory[2] = 0;
    mLastTemperature = 0;
    lastToa = 0;
    removeAllMetaData();
    return 0;
}

u8* Tpx3PixelsOvq::dataToWrite()
{
    ThreadLock lk(&mDataLock);
    if (consumed < rawLen) {
        if (consumed) {
            std::memmove(raw.data(), raw.data() + consumed, static_cast<size_t>(rawLen - consumed));
            rawLen -= consumed;
            rawSaved = rawSaved > consumed ? rawSaved - consumed : 0;
        }
    } else {
        rawLen = 0;
        rawSaved = 0;
    }
    // what was consumed is gone: a second call without a decode moves nothing
    consumed = 0;
    return raw.data() + rawLen;
}

void Tpx3PixelsOvq::dataWritten(size_t n)
{
    ThreadLock lk(&mDataLock);
    rawLen += n;
    if (rawLen > raw.size())
        rawLen = raw.size();
}

void Tpx3PixelsOvq::parseTemperature(const u8* u)
{
    const double vBandGap = (u32(u[2]) << 8 | u[6]) / 4095.0 * 2.5;
    const double vTemp = (u32(u[7]) << 8 | u[8]) / 4095.0 * 2.5;
    const double t = 88.75 - (vTemp - vBandGap) * 607.3;
    tempHistory[0] = tempHistory[1];
    tempHistory[1] = tempHistory[2];
    tempHistory[2] = t;
    mLastTemperature = tempHistory[0] != 0 && tempHistory[1] != 0
                           ? (tempHistory[0] + tempHistory[1] + tempHistory[2]) / 3.0
                           : t;
}

inline void Tpx3PixelsOvq::decodeHit(const u8* u, const u8* colShift, u64 ext, rv::_RawTpx3Pixel* record, u64* toaOut)
{
    const u8* c = u + 3;
    const u32 a = (c[0] & 0x0Fu) << 12 | u32(c[1]) << 4 | c[2] >> 4;
    const u32 x = (a >> 9) * 2 + ((a & 7) >> 2);
    const u32 y = ((a >> 3) & 0x3F) * 4 + (a & 3);
    const u32 index = x + 256 * y;
    const u32 toa14 = LUT_TOA[(c[2] & 0x0Fu) << 10 | u32(c[3]) << 2 | c[4] >> 6];
    const u32 totRaw = (c[4] & 0x3Fu) << 4 | c[5] >> 4;
    const u32 tot = totRaw ? LUT_TOT[totRaw] : 1023;
    const u32 fine = (c[5] & 0x0Fu) + (applyColShift ? colShift[x] : 0);
    u64 coarse = (ext & ~u64(0xFFFFFF)) | u64(u[0]) << 16 | u64(u[1] & 0xC0) << 8;
    const u32 board14 = (u[1] & 0x3Fu) << 8 | u[2];
    if (board14 < toa14 && coarse != 0)
        coarse -= 0x4000;
    const u64 toa = coarse | toa14;
    u8* r = reinterpret_cast<u8*>(record);
    r[0] = static_cast<u8>(index);
    r[1] = static_cast<u8>(index >> 8);
    r[2] = static_cast<u8>(index >> 16);
    std::memcpy(r + 3, &toa, 8);
    r[11] = static_cast<u8>((overflowFlag ? 1 : 0) | (fine & 0x1F) << 1 | (tot & 3) << 6);
    r[12] = static_cast<u8>(tot >> 2);
    *toaOut = toa;
    addToPreviews(index, toa, tot, fine);
}

int Tpx3PixelsOvq::processRawData(bool& finished, bool& overflow)
{
    ThreadLock lk(&mDataLock);
    consumed = 0;
    if (integralPreview.empty())
        resetPreviews();
    const u8* colShift = tpx3ColShiftTable(colShiftIndex);
    const u8* data = raw.data();
    const u64 cap = hits.size();
    rv::_RawTpx3Pixel* out = hits.data();
    const u64 pixelsInPreview = integralPreview.size();
    int state = 0; // 0 normal, 1 end of read-out seen, 2 searching
    unsigned run = 0;
    u64 latest = lastToa;
    u64 i = 0;
    overflowFlag = overflow;
    while (rawLen - i >= UNIT) {
        if (hitCount >= cap)
            break;
        const u8* u = data + i;
        const bool forced = run > CONTROL_RUN_LIMIT;
        if (!forced) {
            if (isBoardMessage(u)) {
                if (u[4] & 1)
                    overflowFlag = true;
                if (u[4] & 4)
                    parseTemperature(u);
                else
                    timeExt = u64(u[0]) << 40 | u64(u[1]) << 32 | u64(u[2]) << 24;
                i += UNIT;
                if (state == 2)
                    state = 0;
                continue;
            }
            if (u[3] == 0x71) {
                if (isEndOfReadout(u))
                    state = 1;
                i += UNIT;
                run++;
                continue;
            }
        }
        run = 0;
        if ((!forced && (u[3] >> 4) == 0xB) || state == 1) {
            u64 toa;
            const u32 a = (u[3] & 0x0Fu) << 12 | u32(u[4]) << 4 | u[5] >> 4;
            const u32 index = ((a >> 9) * 2 + ((a & 7) >> 2)) + 256 * (((a >> 3) & 0x3F) * 4 + (a & 3));
            if (index < pixelsInPreview) {
                decodeHit(u, colShift, timeExt, out + hitCount, &toa);
                hitCount++;
                totalHitCount++;
                latest = toa;
            }
            i += UNIT;
            continue;
        }
        // lost framing: skip to the next board message
        overflowFlag = true;
        state = 2;
        while (rawLen - i >= UNIT && !isBoardMessage(data + i))
            i++;
        if (rawLen - i < UNIT)
            break;
        state = 0;
    }
    consumed = i;
    overflow = overflowFlag;
    fadePreviewPass(latest);
    finished = state == 1;
    if (hitCount >= cap)
        return logError(-1035, "Memmory for Timepix3 pixels is full.");
    return 0;
}

void Tpx3PixelsOvq::onEvent(int event)
{
    Tpx3Pixels::onEvent(event);
    if (hitCount == 0)
        savedCount = 0;
}

int Tpx3PixelsOvq::save(const char* path, u32 fileType, u32 flags)
{
    int rc = Tpx3Pixels::save(path, fileType, flags);
    saveTemperatureIntoInfoFile(path, lineIndex);
    return rc;
}

int Tpx3PixelsOvq::saveRawDataHeader(FILE* file)
{
    const u8 header[RAW_HEADER_BYTES] = {0xDA, 0x02, 0x01, 'O', 'V', 'Q', 'X', static_cast<u8>(colShiftIndex),
                                         0,    0,    0,    0,   0,   0,   0,   0};
    return std::fwrite(header, 1, sizeof header, file) == sizeof header ? 0 : -1010;
}

int Tpx3PixelsOvq::saveRawDataToFile(FILE* file, bool)
{
    ThreadLock lk(&mDataLock);
    // every received byte once: the tail kept for the next decode was written already
    if (rawSaved >= rawLen)
        return 0;
    const size_t n = static_cast<size_t>(rawLen - rawSaved);
    if (std::fwrite(raw.data() + rawSaved, 1, n, file) != n)
        return -1010;
    rawSaved = rawLen;
    return 0;
}

int Tpx3PixelsOvq::saveTemperatureIntoInfoFile(const char* path, u64 count)
{
    if (!mDevTpx3 || !path)
        return 0;
    const double t = mDevTpx3->temperature();
    if (t == mInfoTemperature)
        return 0;
    const std::string infoPath = std::string(path) + ".info";
    FILE* f = std::fopen(infoPath.c_str(), "a");
    if (!f)
        return logError(-1010, "Cannot save data to info file %s", infoPath.c_str());
    std::fprintf(f, "[PixelInfo %u]\n", static_cast<unsigned>(count));
    std::fprintf(f, "\"Temperature\" (\"Temperature\"):\ndouble[1]\n%f\n\n", t);
    std::fclose(f);
    mInfoTemperature = t;
    return 0;
}

} // namespace HwOvarin
