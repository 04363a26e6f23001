/*
 * Formats Timepix3 hits and marker packets into a block buffer and writes it to a FILE when the
 * next entry might not fit. Each public entry method makes room first, and the helpers then append
 * at mPos without a check. The writer does not close the FILE, which must stay open until the
 * writer is destroyed, since the destructor flushes.
 */
#include "data/Tpx3HitWriter.h"

#include <cstring>

const char* const TPX3_T3PA_HEADER = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

Tpx3HitWriter::Tpx3HitWriter(FILE* file, bool text) : mFile(file), mText(text) {}

Tpx3HitWriter::~Tpx3HitWriter() { flush(); }

// After a failure the flag stays set and later data is dropped. mPos returns to 0 even then, so
// callers can go on adding entries without running over the buffer.
bool Tpx3HitWriter::flush()
{
    if (mPos && !mFailed) {
        if (!mFile || std::fwrite(mBuf, 1, mPos, mFile) != mPos)
            mFailed = true;
    }
    mPos = 0;
    return !mFailed;
}

namespace {

// "00" to "99": two digits per division.
struct DigitPairs {
    char d[200];
    constexpr DigitPairs() : d()
    {
        for (int i = 0; i < 100; ++i) {
            d[2 * i] = static_cast<char>('0' + i / 10);
            d[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs PAIRS;

} // namespace

// Builds the digits from the right, two at a time. For 12345 it places 45, then 23, and the
// remaining 1 as a single digit. The largest u64 has 20 digits and fits tmp.
void Tpx3HitWriter::putNum(u64 v, char end)
{
    char tmp[24];
    char* p = tmp + sizeof tmp;
    while (v >= 100) {
        const unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        p -= 2;
        std::memcpy(p, PAIRS.d + 2 * r, 2);
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, PAIRS.d + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    const size_t n = static_cast<size_t>(tmp + sizeof tmp - p);
    std::memcpy(mBuf + mPos, p, n);
    mBuf[mPos + n] = end;
    mPos += n + 1;
}

void Tpx3HitWriter::textHit(u64 line, u32 index, u64 toa, u32 tot, u32 ftoa, u32 last)
{
    putNum(line, '\t');
    putNum(index, '\t');
    putNum(toa, '\t');
    putNum(tot, '\t');
    putNum(ftoa, '\t');
    putNum(last, '\n');
}

// Narrows the values to the record's fields: 16 bits for tot, 8 for last and ftoa; higher bits are
// lost.
void Tpx3HitWriter::recordHit(u32 index, u64 toa, u32 tot, u32 ftoa, u32 last)
{
    unsigned char* r = reinterpret_cast<unsigned char*>(mBuf + mPos);
    const u16 tot16 = static_cast<u16>(tot);
    std::memcpy(r, &index, 4);
    std::memcpy(r + 4, &toa, 8);
    r[12] = static_cast<unsigned char>(last);
    r[13] = static_cast<unsigned char>(ftoa);
    std::memcpy(r + 14, &tot16, 2);
    mPos += TPX3_T3P_RECORD_BYTES;
}

void Tpx3HitWriter::tag44(u64 line, u32 value32, u32 value16)
{
    if (!mText)
        return;
    if (mPos + MAX_ENTRY > BUFFER_BYTES)
        flush();
    putNum(line, '\t');
    putNum(0, '\t');
    putNum(value32, '\t');
    putNum(0, '\t');
    putNum(value16, '\t');
    // The 10 in the last column marks the line as a marker, as 20 does in tag55.
    putNum(10, '\n');
}

void Tpx3HitWriter::tag55(u64 line, u32 value32)
{
    if (!mText)
        return;
    if (mPos + MAX_ENTRY > BUFFER_BYTES)
        flush();
    putNum(line, '\t');
    putNum(0, '\t');
    putNum(0, '\t');
    putNum(0, '\t');
    putNum(value32, '\t');
    putNum(20, '\n');
}
