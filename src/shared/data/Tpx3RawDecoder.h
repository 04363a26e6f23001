// Decoder of the raw data-driven Timepix3 stream of the FPGA boards: 8-byte
// packets, each a 64-bit word sent most significant byte first. The first
// byte of a packet tells its kind:
//   high nibble 0xB  pixel hit
//   0x44             32-bit value in bytes 2-5, 16-bit value in bytes 6-7
//   0x55             32-bit value in bytes 4-7
// Between packets the board inserts 4-byte filler words (bytes 0, 1 and 3
// are 0xFF); any other 4-byte word is skipped.
//
// The stream arrives in blocks whose ends need not fall between packets (a
// filler word shifts the packets by 4 bytes). Tpx3RawDecoder keeps the state
// of one reading cursor across blocks: the first bytes of a packet cut by a
// block end wait for the rest in the next block, and a scan stopped by its
// consumer (a full hit buffer) resumes where it stopped.
#ifndef RV_TPX3RAWDECODER_H
#define RV_TPX3RAWDECODER_H

#include "codecs/Tpx3Luts.h"
#include "rv/IPixels.h"
#include "rv/rvtypes.h"

#include <cstddef>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the hit records are written for a little-endian host");

constexpr size_t TPX3_PACKET_BYTES = 8;
constexpr size_t TPX3_WORD_BYTES = 4;

// One decoded pixel hit.
struct Tpx3Hit {
    u32 index; // x + 256 y (+ 65536 chip on the four-chip board)
    u32 toa;   // 25 ns ticks: 30 bits (single chip) or 28 bits (four-chip)
    u16 tot;   // decoded time over threshold, 10 bits
    u8 ftoa;   // fine ToA plus the column shift, 0-30
    u8 chip;   // chip position (four-chip board), else 0
};

// What decoding a pixel packet depends on.
struct Tpx3DecodeSetup {
    const u8* colShift = LUT_COLSHIFT16; // column-shift table (256 entries)
    bool quad = false;                   // four-chip board: channel bits in byte 6
    u8 channelChip[4] = {0, 0, 0, 0};    // four-chip: chip position of data channels 0-3 (0-3 each)
    u8 overflow = 0;                     // value of the overflow bit of the records
};

enum Tpx3PacketKind { TPX3_NONE = 0, TPX3_PIXEL = 1, TPX3_TAG44 = 2, TPX3_TAG55 = 3 };

inline Tpx3PacketKind tpx3PacketKind(u8 firstByte)
{
    if ((firstByte & 0xF0) == 0xB0)
        return TPX3_PIXEL;
    if (firstByte == 0x44)
        return TPX3_TAG44;
    if (firstByte == 0x55)
        return TPX3_TAG55;
    return TPX3_NONE;
}

inline bool tpx3IsFiller(const u8* w) { return w[0] == 0xFF && w[1] == 0xFF && w[3] == 0xFF; }

// The 8 bytes at p as one word, byte 0 most significant.
inline u64 tpx3LoadPacket(const u8* p)
{
    u64 v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

// Decodes one pixel packet (as a word from tpx3LoadPacket).
inline Tpx3Hit tpx3DecodePixel(u64 w, const Tpx3DecodeSetup& s)
{
    const u32 addr = static_cast<u32>(w >> 44) & 0xFFFF;
    const u32 dcol = addr >> 9;
    const u32 spix = (addr >> 3) & 63;
    const u32 pix = addr & 7;
    const u32 x = dcol * 2 + (pix >> 2);
    const u32 y = spix * 4 + (pix & 3);
    Tpx3Hit h;
    const u32 toa14 = LUT_TOA[(w >> 30) & 0x3FFF];
    h.tot = static_cast<u16>(LUT_TOT[(w >> 20) & 0x3FF]);
    h.ftoa = static_cast<u8>(s.colShift[x] + ((w >> 16) & 0x0F));
    if (s.quad) {
        h.chip = s.channelChip[(w >> 14) & 3];
        h.index = x + 256 * y + 65536 * h.chip;
        h.toa = ((static_cast<u32>(w) & 0x3FFF) << 14) + toa14;
    } else {
        h.chip = 0;
        h.index = x + 256 * y;
        h.toa = ((static_cast<u32>(w) & 0xFFFF) << 14) + toa14;
    }
    return h;
}

// Writes a hit into a 13-byte record.
inline void tpx3StoreRecord(rv::_RawTpx3Pixel* rec, const Tpx3Hit& h, u8 overflow)
{
    unsigned char* r = reinterpret_cast<unsigned char*>(rec);
    const u64 lo = (h.index & 0xFFFFFFu) | (static_cast<u64>(h.toa) << 24); // toa < 2^40: bytes 8-10 are 0
    const u32 hi = static_cast<u32>((overflow & 1u) | ((h.ftoa & 0x1Fu) << 1) | ((h.tot & 3u) << 6)) << 24;
    std::memcpy(r, &lo, 8);
    std::memcpy(r + 8, &hi, 4);
    r[12] = static_cast<unsigned char>((h.tot >> 2) & 0xFF);
}

// A sink may read whole runs of packets itself: size_t run(block, pos, size)
// reads on from pos (a packet or word boundary) as far as it can and returns
// where the scan goes on. A scan calls it once, before it reads the rest of
// the block packet by packet, so that no call the compiler cannot see sits
// in the packet loop (it would keep the loop's tables and the sink's fields
// from staying in registers).
template <class Sink>
inline auto tpx3SinkRun(Sink& sink, const u8* block, size_t pos, size_t size, int)
    -> decltype(sink.run(block, pos, size))
{
    return sink.run(block, pos, size);
}
template <class Sink>
inline size_t tpx3SinkRun(Sink&, const u8*, size_t pos, size_t, long)
{
    return pos;
}

class Tpx3RawDecoder {
public:
    Tpx3RawDecoder() { reset(); }

    // Forgets any pending bytes and resume position (new stream).
    void reset()
    {
        mCarryLen = 0;
        mPos = 0;
        mKeep = 0;
        mWordLen = 0;
    }

    // Bytes of a packet cut by the end of the last block, waiting for the rest.
    unsigned pendingBytes() const { return mCarryLen; }
    // Where the next scan starts in the block it is given.
    size_t resumePos() const { return mPos; }

    // Scans a block of the stream, calling the sink for every packet:
    //   bool pixel(u64 word)  - false stops the scan before this packet
    //   void tag44(u64 word)
    //   void tag55(u64 word)
    // and optionally size_t run(...) (see tpx3SinkRun).
    // Returns true when the whole block was consumed (pass the next block
    // next), false when the sink stopped it (pass the same block again to
    // resume at the packet that was refused).
    // Always inlined, so that the sink's fields stay in registers over the
    // packet loop: through a reference the compiler would reload them after
    // every record, since records are written as bytes that may alias them.
    template <class Sink>
    __attribute__((always_inline)) bool scan(const u8* block, size_t size, Sink& sink)
    {
        if (size == 0)
            return true; // nothing to add to a pending packet
        size_t pos = mPos;
        if (mCarryLen) {
            const size_t need = TPX3_PACKET_BYTES - mCarryLen;
            if (size < need) { // tiny block: gather more
                std::memcpy(mCarry + mCarryLen, block, size);
                mCarryLen += static_cast<unsigned>(size);
                return true;
            }
            u8 packet[TPX3_PACKET_BYTES];
            std::memcpy(packet, mCarry, mCarryLen);
            std::memcpy(packet + mCarryLen, block, need);
            if (!dispatch(packet, sink)) {
                mPos = 0;
                return false;
            }
            mCarryLen = 0;
            pos = need;
        }
        pos = tpx3SinkRun(sink, block, pos, size, 0);
        while (pos + TPX3_PACKET_BYTES <= size) {
            const u8* p = block + pos;
            const u8 b = p[0];
            if ((b & 0xF0) == 0xB0) {
                if (!sink.pixel(tpx3LoadPacket(p))) {
                    mPos = pos;
                    return false;
                }
                pos += TPX3_PACKET_BYTES;
            } else if (b == 0x44) {
                sink.tag44(tpx3LoadPacket(p));
                pos += TPX3_PACKET_BYTES;
            } else if (b == 0x55) {
                sink.tag55(tpx3LoadPacket(p));
                pos += TPX3_PACKET_BYTES;
            } else {
                pos += TPX3_WORD_BYTES;
            }
        }
        // Fewer than 8 bytes left: a packet starting here continues in the next block.
        while (pos < size) {
            if (tpx3PacketKind(block[pos]) != TPX3_NONE) {
                mCarryLen = static_cast<unsigned>(size - pos);
                std::memcpy(mCarry, block + pos, mCarryLen);
                pos = size;
                break;
            }
            pos += TPX3_WORD_BYTES;
        }
        mPos = pos - size; // > 0 only when a word crosses the end of an odd-sized block
        return true;
    }

    // Writes a block to out without its filler words, keeping whole packets
    // (the second half of a packet is kept even when it looks like a filler).
    // out(const u8* data, size_t bytes) receives the kept pieces in order. The
    // first bytes of a packet cut by the block end are written with the rest
    // of it in the next block.
    template <class Out>
    void filter(const u8* block, size_t size, Out& out)
    {
        if (size == 0)
            return;
        size_t pos = 0;
        if (mWordLen) { // a word cut by the last block end: kept unless a filler
            const size_t take = TPX3_WORD_BYTES - mWordLen < size ? TPX3_WORD_BYTES - mWordLen : size;
            std::memcpy(mWord + mWordLen, block, take);
            mWordLen += static_cast<unsigned>(take);
            if (mWordLen < TPX3_WORD_BYTES)
                return;
            if (!tpx3IsFiller(mWord))
                out(mWord, TPX3_WORD_BYTES);
            mWordLen = 0;
            pos = take;
        } else if (mCarryLen) {
            const size_t need = TPX3_PACKET_BYTES - mCarryLen;
            const size_t take = need < size ? need : size;
            out(mCarry, mCarryLen);
            out(block, take);
            if (take < need) { // tiny block: the rest follows later
                mPos = 0;
                mCarryLen = 0;
                mKeep = need - take;
                return;
            }
            mCarryLen = 0;
            pos = need;
        } else if (mKeep) { // rest of a packet whose head was already written
            pos = mKeep < size ? mKeep : size;
            out(block, pos);
            mKeep -= pos;
            if (mKeep)
                return;
        } else if (mPos) { // rest of a plain word of an odd-sized block
            pos = mPos < size ? mPos : size;
            out(block, pos);
            mPos -= pos;
            if (mPos)
                return;
        }
        size_t runStart = pos;
        while (pos + TPX3_WORD_BYTES <= size) {
            const u8* p = block + pos;
            if (tpx3PacketKind(p[0]) != TPX3_NONE) {
                if (pos + TPX3_PACKET_BYTES > size) { // cut by the block end
                    if (pos > runStart)
                        out(block + runStart, pos - runStart);
                    mCarryLen = static_cast<unsigned>(size - pos);
                    std::memcpy(mCarry, p, mCarryLen);
                    mPos = 0;
                    return;
                }
                pos += TPX3_PACKET_BYTES;
            } else if (tpx3IsFiller(p)) {
                if (pos > runStart)
                    out(block + runStart, pos - runStart);
                pos += TPX3_WORD_BYTES;
                runStart = pos;
            } else {
                pos += TPX3_WORD_BYTES;
            }
        }
        mPos = 0;
        if (pos < size) { // a word that ends in the next block
            if (pos > runStart)
                out(block + runStart, pos - runStart);
            if (tpx3PacketKind(block[pos]) != TPX3_NONE) {
                mCarryLen = static_cast<unsigned>(size - pos);
                std::memcpy(mCarry, block + pos, mCarryLen);
            } else { // whether it is a filler shows once it is whole
                mWordLen = static_cast<unsigned>(size - pos);
                std::memcpy(mWord, block + pos, mWordLen);
            }
            return;
        }
        if (size > runStart)
            out(block + runStart, size - runStart);
    }

    // The whole block goes to out unchanged (after the head of a packet cut
    // by the previous block, if a scan left one); the cursor then starts
    // afresh at the next block.
    template <class Out>
    void copy(const u8* block, size_t size, Out& out)
    {
        if (mCarryLen)
            out(mCarry, mCarryLen);
        out(block, size);
        reset();
    }

private:
    template <class Sink>
    static bool dispatch(const u8* packet, Sink& sink)
    {
        switch (tpx3PacketKind(packet[0])) {
        case TPX3_PIXEL:
            return sink.pixel(tpx3LoadPacket(packet));
        case TPX3_TAG44:
            sink.tag44(tpx3LoadPacket(packet));
            return true;
        case TPX3_TAG55:
            sink.tag55(tpx3LoadPacket(packet));
            return true;
        default:
            return true;
        }
    }

    u8 mCarry[TPX3_PACKET_BYTES];
    unsigned mCarryLen = 0;
    size_t mPos = 0;
    size_t mKeep = 0; // filter: bytes of a packet still to keep at the next block start
    u8 mWord[TPX3_WORD_BYTES];
    unsigned mWordLen = 0; // filter: head of a word (not a packet) cut by the block end
};

#endif // RV_TPX3RAWDECODER_H
