// Vectorised decoding of the raw data-driven Timepix3 stream into hit
// records, chosen at run time for the CPU at hand.
//
// A run decoder takes over the main loop of Tpx3RawDecoder::scan for sinks
// that only store pixel hits as records: it reads the stream in windows of
// 64 bytes, finds the packets in each window as scan does (a packet head
// takes 8 bytes, any other 4-byte word is skipped), drops the 0x44/0x55
// packets and writes one record per pixel packet, exactly as
// tpx3StoreRecord writes it. It stops at a packet boundary when fewer than
// 64 bytes are left or when the records might not fit; scan goes on from
// there. The plain scan stays the reference and the path used where the CPU
// has neither AVX2 nor AVX-512.
#ifndef RV_TPX3RAWDECODERSIMD_H
#define RV_TPX3RAWDECODERSIMD_H

#include "data/Tpx3RawDecoder.h"

#include <cstddef>

enum Tpx3DecodePath { TPX3_PATH_SCALAR = 0, TPX3_PATH_AVX2 = 1, TPX3_PATH_AVX512 = 2 };

// The tables a run decoder reads, built once per decoding pass.
struct Tpx3RunTables {
    explicit Tpx3RunTables(const Tpx3DecodeSetup& s);

    u32 colShift[256]; // the column-shift table widened to 32 bits
    u64 chipIndex[4];  // four-chip: chip position << 16 of data channels 0-3
    bool quad;
    u8 overflow;
};

// Where a run decoder writes: records out[n] .. out[cap - 1].
struct Tpx3RecordRun {
    rv::_RawTpx3Pixel* out;
    u64 n;
    u64 cap;
    const Tpx3RunTables* tables;
};

// Decodes from block + pos (a packet or word boundary) on; returns the
// position where it stopped, a boundary of the same reading.
using Tpx3RunDecoder = size_t (*)(const u8* block, size_t pos, size_t size, Tpx3RecordRun& run);

// Stores pixel packets as records until the buffer holds cap (the scan stops
// at the packet that does not fit), handing whole runs of packets to the run
// decoder when there is one (null: packet by packet).
struct Tpx3RecordSink {
    rv::_RawTpx3Pixel* out;
    u64 n;
    u64 cap;
    Tpx3DecodeSetup setup;
    Tpx3RunDecoder fast;
    const Tpx3RunTables* tables;

    bool pixel(u64 w)
    {
        if (n >= cap)
            return false;
        tpx3StoreRecord(out + n, tpx3DecodePixel(w, setup), setup.overflow);
        ++n;
        return true;
    }
    void tag44(u64) {}
    void tag55(u64) {}
    size_t run(const u8* block, size_t pos, size_t size)
    {
        if (!fast)
            return pos;
        Tpx3RecordRun r{out, n, cap, tables};
        pos = fast(block, pos, size, r);
        n = r.n;
        return pos;
    }
};

bool tpx3DecodePathSupported(Tpx3DecodePath path);
// The fastest path of this CPU.
Tpx3DecodePath tpx3BestDecodePath();
// The path in use: the fastest, unless set otherwise (tests, benchmarks).
Tpx3DecodePath tpx3DecodePath();
// Selects a path; false (and no change) when the CPU lacks it.
bool tpx3SetDecodePath(Tpx3DecodePath path);
const char* tpx3DecodePathName(Tpx3DecodePath path);
// The run decoder of the path in use; null for the plain scan.
Tpx3RunDecoder tpx3RunDecoder();

#endif // RV_TPX3RAWDECODERSIMD_H
