// Buffered writer of Timepix3 hit files:
//   text ("t3pa"): one line per hit, "%llu\t%u\t%llu\t%u\t%u\t%u\n" (line
//     number, matrix index, ToA in 25 ns ticks, ToT, fine ToA, last column),
//     plus marker lines of the 0x44 packets ("%llu\t0\t%u\t0\t%u\t10\n") and
//     of the 0x55 packets ("%llu\t0\t0\t0\t%u\t20\n");
//   records ("t3p"): 16 bytes per hit, little-endian: u32 matrix index,
//     u64 ToA, u8 last column (overflow flag or chip), u8 fine ToA, u16 ToT;
//     marker packets write nothing.
// The lines are formatted by hand into a block buffer (the same bytes as the
// printf patterns above) and written with fwrite when the buffer fills.
#ifndef RV_TPX3HITWRITER_H
#define RV_TPX3HITWRITER_H

#include "rv/rvtypes.h"

#include <cstdio>

// Header line of a new text hit file.
extern const char* const TPX3_T3PA_HEADER;
// Bytes per record of a binary hit file.
constexpr size_t TPX3_T3P_RECORD_BYTES = 16;

class Tpx3HitWriter {
public:
    Tpx3HitWriter(FILE* file, bool text);
    // Flushes what is buffered.
    ~Tpx3HitWriter();
    Tpx3HitWriter(const Tpx3HitWriter&) = delete;
    Tpx3HitWriter& operator=(const Tpx3HitWriter&) = delete;

    void hit(u64 line, u32 index, u64 toa, u32 tot, u32 ftoa, u32 last)
    {
        if (mPos + MAX_ENTRY > BUFFER_BYTES)
            flush();
        if (mText)
            textHit(line, index, toa, tot, ftoa, last);
        else
            recordHit(index, toa, tot, ftoa, last);
    }
    // 0x44 packet: its 32-bit and 16-bit values (text files only).
    void tag44(u64 line, u32 value32, u32 value16);
    // 0x55 packet: its 32-bit value (text files only).
    void tag55(u64 line, u32 value32);

    bool text() const { return mText; }
    // Writes out the buffer; false when a write failed (now or before).
    bool flush();
    // True once a write to the file has failed.
    bool failed() const { return mFailed; }

private:
    static constexpr size_t BUFFER_BYTES = 1 << 16;
    static constexpr size_t MAX_ENTRY = 128; // longest line: 20 + 10 + 20 + 3 * 10 digits + 6 separators

    void textHit(u64 line, u32 index, u64 toa, u32 tot, u32 ftoa, u32 last);
    void recordHit(u32 index, u64 toa, u32 tot, u32 ftoa, u32 last);
    void putNum(u64 v, char end);

    FILE* mFile;
    bool mText;
    bool mFailed = false;
    size_t mPos = 0;
    char mBuf[BUFFER_BYTES];
};

#endif // RV_TPX3HITWRITER_H
