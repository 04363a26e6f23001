#include "tpx3/Tpx3PixelsOvq.h"

#include "codecs/Tpx3Luts.h"
#include "runtime/FileUtils.h"
#include "runtime/StrUtils.h"

#include <cstdarg>
#include <cstring>

namespace HwOvarin {

namespace {
constexpr size_t UNIT = Tpx3PixelsOvq::UNIT;
constexpr unsigned CONTROL_RUN_LIMIT = 20;

inline bool isBoardMessage(const u8* u) { return u[3] == 0x55 && u[4] < 8 && u[5] == 0xAA; }
inline bool isEndOfReadout(const u8* u) { return (u[4] == 0xB0 || u[4] == 0x0F) && u[5] == 0 && u[6] == 0; }

// What one decoding pass keeps in registers: the record writes go through
// byte pointers, which would otherwise make the compiler reload every field.
struct DecodeState {
    const u8* colShift;
    u64 ext;
    PixFrame* integral;
    PixFrame* fade;
    u64 previewPixels;
    bool overflow;
};

// One hit unit: board time bits 23-0, then the chip's 48-bit pixel packet.
inline __attribute__((always_inline)) u64 decodeHit(const u8* u, const DecodeState& d, rv::_RawTpx3Pixel* record)
{
    const u8* c = u + 3;
    const u32 a = (c[0] & 0x0Fu) << 12 | u32(c[1]) << 4 | c[2] >> 4;
    const u32 x = (a >> 9) * 2 + ((a & 7) >> 2);
    const u32 y = ((a >> 3) & 0x3F) * 4 + (a & 3);
    const u32 index = x + 256 * y;
    const u32 toa14 = LUT_TOA[(c[2] & 0x0Fu) << 10 | u32(c[3]) << 2 | c[4] >> 6];
    const u32 totRaw = (c[4] & 0x3Fu) << 4 | c[5] >> 4;
    const u32 tot = totRaw ? LUT_TOT[totRaw] : 1023;
    const u32 fine = (c[5] & 0x0Fu) + d.colShift[x];
    u64 coarse = (d.ext & ~u64(0xFFFFFF)) | u64(u[0]) << 16 | u64(u[1] & 0xC0) << 8;
    const u32 board14 = (u[1] & 0x3Fu) << 8 | u[2];
    if (board14 < toa14 && coarse != 0)
        coarse -= 0x4000;
    const u64 toa = coarse | toa14;
    // the 13 bytes composed in registers (little-endian): index in bytes 0-2,
    // ToA in bytes 3-10, flags and fine ToA in byte 11, ToT bits 2-9 in byte 12
    const u64 low = u64(index) | toa << 24;
    const u64 high = (toa >> 40) | u64((d.overflow ? 1u : 0u) | (fine & 0x1F) << 1 | (tot & 3) << 6) << 24 |
                     u64(tot >> 2) << 32;
    u8* r = reinterpret_cast<u8*>(record);
    std::memcpy(r, &low, 8);
    std::memcpy(r + 8, &high, 5);
    if (index < d.previewPixels)
        tpx3AddToPreviews(d.integral[index], d.fade[index], toa, tot, fine);
    return toa;
}

const u8 NO_COLUMN_SHIFT[256] = {};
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
    ThreadLock pv(&mPreviewLock);
    int rc = reinitWithRaw(raw, hitCapacity, rawBytes);
    if (rc != 0)
        return rc;
    timeExt = 0;
    savedThrough = 0;
    waitingOverflow = false;
    overflowFlag = false;
    tempHistory[0] = tempHistory[1] = tempHistory[2] = 0;
    mLastTemperature = 0;
    return 0;
}

u8* Tpx3PixelsOvq::dataToWrite()
{
    ThreadLock lk(&mDataLock);
    return raw.writePos(Tpx3RawStream::KeepUnsavedOnceSaving);
}

void Tpx3PixelsOvq::dataWritten(size_t n)
{
    ThreadLock lk(&mDataLock);
    raw.written(n);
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

bool Tpx3PixelsOvq::releaseSavedHits()
{
    ThreadLock lk(&mDataLock);
    if (hitCount == 0 || savedThrough < hitCount)
        return false;
    hitCount = 0;
    savedCount = 0;
    savedThrough = 0;
    heldBound = 0;
    return true;
}

bool Tpx3PixelsOvq::drained() const
{
    ThreadLock lk(&mDataLock);
    return hitCount < hits.size() || savedThrough >= hitCount;
}

int Tpx3PixelsOvq::processRawData(bool& finished, bool& overflow)
{
    const int rc = decodeRawData(finished, overflow);
    if (rc == -1035)
        return logError(rc, "Memmory for Timepix3 pixels is full.");
    return rc;
}

int Tpx3PixelsOvq::decodeRawData(bool& finished, bool& overflow)
{
    {
        ThreadLock lk(&mDataLock); // the host's raw writer reads the marks
        raw.setConsumed(0);
    }
    // The preview lock only while decoding: it comes after the data lock,
    // which the hand-over takes.
    DecodeState d{applyColShift ? tpx3ColShiftTable(colShiftIndex) : NO_COLUMN_SHIFT, timeExt, nullptr, nullptr, 0,
                  overflowFlag};
    const u8* data = raw.data(); // received and moved by this thread only
    const u64 len = raw.length();
    int state = 0; // 0 normal, 1 end of read-out seen, 2 searching
    unsigned run = 0;
    u64 latest = lastToa;
    bool raised = false; // a board message or lost framing of this call reported lost data
    u64 i = 0;
    u64 framed = 0; // whole units of this call (hits, board messages, controls)
    // Decodes behind the waiting hits up to record cap of the decoder's buffer.
    auto decode = [&](u64 cap) {
        ThreadLock pv(&mPreviewLock);
        if (integralPreview.empty())
            resetPreviews();
        d.integral = integralPreview.data();
        d.fade = fadePreview.data();
        d.previewPixels = integralPreview.size();
        rv::_RawTpx3Pixel* out = waiting.data();
        u64 count = waitingCount;
        while (len - i >= UNIT) {
            if (count >= cap)
                break;
            const u8* u = data + i;
            const bool forced = run > CONTROL_RUN_LIMIT;
            // the common case first: a hit unit (its header cannot be a board message or control)
            if ((!forced && (u[3] >> 4) == 0xB) || (forced && state == 1)) {
                run = 0;
                latest = decodeHit(u, d, out + count);
                count++;
                i += UNIT;
                framed++;
                continue;
            }
            if (!forced) {
                if (isBoardMessage(u)) {
                    // a hit takes the state of the last board message before it
                    d.overflow = (u[4] & 1) != 0;
                    raised |= d.overflow;
                    if (u[4] & 4)
                        parseTemperature(u);
                    else
                        d.ext = u64(u[0]) << 40 | u64(u[1]) << 32 | u64(u[2]) << 24;
                    i += UNIT;
                    framed++;
                    if (state == 2)
                        state = 0;
                    continue;
                }
                if (u[3] == 0x71) {
                    if (isEndOfReadout(u))
                        state = 1;
                    i += UNIT;
                    framed++;
                    run++;
                    continue;
                }
            }
            run = 0;
            if (state == 1) { // after the end of the read-out every other unit is a hit
                latest = decodeHit(u, d, out + count);
                count++;
                i += UNIT;
                framed++;
                continue;
            }
            // lost framing: skip to the next board message
            d.overflow = true;
            raised = true;
            state = 2;
            while (len - i >= UNIT && !isBoardMessage(data + i))
                i++;
            if (len - i < UNIT)
                break;
            state = 0;
        }
        waitingCount = count;
        waitingOverflow = d.overflow;
    };
    waitingOverflow = d.overflow;
    // hits the host has saved are held until their room is needed; one call
    // of the decoding loop, so that it is inlined here with the decoder's
    // state kept in registers
    bool room;
    do
        room = decodeBehindHeld(decode, [&] { return len - i >= UNIT; });
    while (!room && releaseSavedHits());
    mFramedUnits += framed;
    timeExt = d.ext;
    {
        ThreadLock pv(&mPreviewLock);
        fadePreviewPass(latest);
    }
    overflow = raised;
    finished = state == 1;
    ThreadLock lk(&mDataLock);
    raw.setConsumed(i);
    if (!room || handOverHits() >= hits.size())
        return -1035;
    return 0;
}

void Tpx3PixelsOvq::hitsHandedOver(u64 count)
{
    totalHitCount += count;
    overflowFlag = waitingOverflow;
}

void Tpx3PixelsOvq::onEvent(int event)
{
    ThreadLock lk(&mDataLock);
    Tpx3Pixels::onEvent(event);
    if (hitCount == 0) {
        savedCount = 0;
        savedThrough = 0;
    }
}

int Tpx3PixelsOvq::save(const char* path, u32 fileType, u32 flags)
{
    // the base names the file it opened: the entry goes only beside a hit
    // file this save wrote, not beside a path of another kind, a file that
    // could not be made or a folder of that name
    mSavePath.clear();
    int rc = Tpx3Pixels::save(path, fileType, flags);
    if (hitFileKind(path) != 0 && path && mSavePath == path)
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
    int rc = raw.writeUnsaved(file);
    if (rc == Tpx3RawStream::LOST)
        return logError(rc, "Raw data lost: the buffer filled up before the data were saved");
    if (rc == 0) // every hit held was decoded from bytes now in the file
        savedThrough = hitCount;
    return rc;
}

int Tpx3PixelsOvq::saveRawDataToPixelFile(FILE* file, bool text)
{
    ThreadLock lk(&mDataLock);
    const int rc = Tpx3Pixels::saveRawDataToPixelFile(file, text);
    if (rc == 0)
        savedThrough = hitCount;
    return rc;
}

int Tpx3PixelsOvq::saveTemperatureIntoInfoFile(const char* path, u64 count)
{
    if (!mDevTpx3 || !path)
        return 0;
    const double t = mDevTpx3->temperature();
    if (t == mLastTemperature)
        return 0;
    const std::string infoPath = std::string(path) + ".info";
    FILE* f = std::fopen(infoPath.c_str(), "a");
    if (!f)
        return logError(-1010, "Cannot save data to info file %s", infoPath.c_str());
    std::fprintf(f, "[PixelInfo %u]\n", static_cast<unsigned>(count));
    std::fprintf(f, "\"Temperature\" (\"Temperature\"):\ndouble[1]\n%f\n\n", t);
    std::fclose(f);
    mLastTemperature = t;
    return 0;
}

} // namespace HwOvarin
