// Tpx3PixelsRing: Timepix3 hit container of the FPGA boards' data-driven
// readout. The device's acquisition thread writes the raw stream of 8-byte
// chip packets into a ring of blocks (blockToWrite / blockWritten); on
// event 3 the container decodes the new blocks into hit records; while the
// host saves, the blocks go straight into the file ("t3r" raw, with a
// 16-byte header, or decoded "t3pa" / "t3p"); previews are built from the
// newest blocks through the ring's preview cursor.
//
// One instance serves a single-chip board, or (quad) the four-chip board
// whose packets carry a data channel in the top bits of byte 6.
//
// During a data-driven acquisition a decoding thread (startDecoding /
// stopDecoding) may decode the written blocks ahead of the host, into the
// decoder's hit buffer (the base's waiting hits), while the host copies out
// the hits it got on its last event 3. Hits reach the held ones only on the
// host's own calls (event 3, saves), as when they were decoded there: a
// host that reads and empties the hits without the data lock never sees
// them change under it. The thread decodes only once the host has shown
// that it decodes (two events 3 passed on without saving; a host that saves
// the raw stream gets every block in its file), and only up to the room the
// held hits leave; it goes on once the host has taken them out.
#ifndef RV_TPX3PIXELSRING_H
#define RV_TPX3PIXELSRING_H

#include "data/DataDrivenBuff.h"
#include "data/Tpx3Pixels.h"
#include "data/Tpx3RawDecoder.h"
#include "runtime/Event.h"

// Bytes of the header of a raw "t3r" file.
constexpr size_t TPX3_T3R_HEADER_BYTES = 16;
// Blocks of the ring are whole multiples of this many bytes (the board's
// pipe transfers whole 1 KiB blocks).
constexpr size_t TPX3_RING_BLOCK_UNIT = 1024;

class Tpx3PixelsRing : public Tpx3Pixels {
public:
    Tpx3PixelsRing(ITarvo* host, bool quad);
    // Stops the decoding thread first.
    ~Tpx3PixelsRing() override;

    // Overridden operations of the base.
    void onEvent(int event) override;
    int destroy() override;
    // A host that takes out every hit held frees their room for the
    // decoding thread as it starts copying (event 4 then empties them), so
    // that the copy and the decoding of the next blocks overlap. rawPixels
    // takes them all with a count of exactly the hits held (it refuses more),
    // pixels with any count from there on (it stops at the hits held).
    int rawPixels(rv::_RawTpx3Pixel* out, u64 count) override;
    // Also while the decoding thread runs: it is let finish its block first.
    // With no hit decoded ahead, the decoder's buffer takes the new size too,
    // so that the hand-over exchanges the buffers.
    int setPixDataSize(u64 capacity) override;
    int pixels(rv::_Tpx3Pixel* out, u64 count) override;
    rv::IMpxFrame* previewMpxFrame() override;
    // Hit files: hits decoded before the save that are not in a file yet,
    // then the unread blocks decoded while writing; each hit goes to the
    // file once.
    int saveRawDataToPixelFile(FILE* file, bool text) override;
    int saveRawDataToFile(FILE* file, bool filter) override;
    int saveRawDataHeader(FILE* file) override;

    // Prepares a data-driven acquisition: a ring of ringSize bytes in blocks
    // of blockSize bytes, a hit buffer of ringSize / 13 records (and the
    // decoder's of as many), no hits, no metadata, zeroed previews. The block
    // size is rounded up to whole KiB (a block of 0 bytes becomes 1 KiB) and
    // the ring holds whole blocks, at least two; the sizes used are reported
    // by blockSize() and ringSize(). A decoding thread is stopped first.
    virtual int reinit(u64 ringSize, u64 blockSize);
    // The acquisition thread's side of the ring: a block of blockSize()
    // bytes to fill, or null when the ring is full.
    virtual unsigned char* blockToWrite();
    virtual void blockWritten();
    // Adds the blocks written since the last preview to the previews;
    // 1 when there were none.
    virtual int processPreviewData();
    // Decodes every unread block into hit records and hands over what the
    // decoding thread decoded before: every block written before the call is
    // decoded when it returns. 0, or -1035 "Pixel buffer full" (held and
    // waiting hits fill the capacity; the rest of the stream stays in the
    // ring and is decoded, from where decoding stopped, once the hits have
    // been emptied).
    virtual int processRawData();

    // The decoding thread of a data-driven acquisition, started before the
    // first block is written and stopped after the last (by the thread that
    // writes the blocks). Without it the host's event 3 decodes everything,
    // as it does whenever the thread could not be started.
    void startDecoding();
    void stopDecoding();
    bool isDecodingThreadRunning() const { return mDecoder.load() != 0; }
    // Time spent decoding blocks since reinit, on whichever thread decoded
    // them: wall-clock, and CPU time of the threads that decoded (ns).
    u64 decodingNs() const { return mDecodeNs.load(std::memory_order_relaxed); }
    u64 decodingCpuNs() const { return mDecodeCpuNs.load(std::memory_order_relaxed); }
    // Blocks the decoding thread decoded since reinit.
    u64 blocksDecodedAhead() const { return mBlocksAhead.load(std::memory_order_relaxed); }
    // Hits that reached the held ones on the host's calls since reinit:
    // handed over from the decoder's buffer, or decoded straight behind the
    // held hits (also from a block decoded only in part, when the hit buffer
    // takes fewer hits than a block holds). A host call that hands hits over
    // makes room for the decoding thread, which then frees ring blocks, also
    // when the call itself freed none.
    u64 handedOverCount() const { return mHandOvers.load(std::memory_order_relaxed); }

    // What the host has not had yet, for the block events that end a
    // measurement (the reader lock taken): the unread blocks, the hits
    // decoded ahead and not handed over, and the hits handed over so far.
    struct Undelivered {
        size_t blocks = 0;
        u64 waitingHits = 0;
        u64 handedOver = 0;
        bool any() const { return blocks != 0 || waitingHits != 0; }
        // Whether a block event since `before` took any of it.
        bool progressSince(const Undelivered& before) const
        {
            return blocks < before.blocks || waitingHits < before.waitingHits || handedOver != before.handedOver;
        }
    };
    Undelivered undelivered();

    // Four-chip board: one byte per data channel (byte n for channel n);
    // enabled channels get consecutive chip positions in channel order.
    void setQuadChannelMask(u32 mask);

    bool isQuad() const { return quad; }
    u32 quadChannelMask() const { return channelMask; }
    u32 quadChannelChip(unsigned channel) const { return channel < 4 ? channelChip[channel] : 0; }
    size_t blockSize() const { return ring.blockSize(); }
    size_t ringSize() const { return ring.blockCount() * ring.blockSize(); }
    bool isDecoded() const { return decoded; }
    DataDrivenBuff<unsigned char>& dataRing() { return ring; }

    // Decoding set-up for the current settings.
    Tpx3DecodeSetup decodeSetup() const;
    // The 16-byte raw file header for the current settings.
    void rawHeader(unsigned char out[TPX3_T3R_HEADER_BYTES]) const;

protected:
    DataDrivenBuff<unsigned char> ring;
    bool decoded = false;
    bool quad;
    u32 channelChip[4] = {0, 0, 0, 0};
    u32 channelMask = 0;
    Tpx3RawDecoder mReader;  // state of the reading cursor (decoder and file writers)
    // Serialises the reading cursor's users and the decoder's hit buffer:
    // the decoding thread, decoding on the event thread and a save started
    // meanwhile on the host's thread.
    ThreadSyncObject mReaderLock;
    Tpx3RawDecoder mPreview; // state of the preview cursor

private:
    class HostTurn;

    // Decodes unread blocks into out behind its n records, up to record
    // limit (all of them, or one with oneBlock), the reader lock held; the
    // count of records then.
    u64 decodeBlocks(rv::_RawTpx3Pixel* out, u64 n, u64 limit, bool oneBlock);
    // The same behind the waiting hits in the decoder's buffer.
    void decodeWaiting(u64 limit, bool oneBlock);
    // The hand-over on the host's calls (the reader lock held): the waiting
    // hits that fit go behind the held ones. How many hits are held then.
    u64 handOverOnCall();
    // The host takes out every hit held: the decoding thread may fill the
    // whole capacity behind them.
    void releaseRoomOfHeld();
    // The decoding thread's body and one round of its work.
    static void decoderEntry(void* self);
    void decodeAhead();

    std::atomic<u64> mDecoder{0}; // the decoding thread, 0 when none runs
    std::atomic<bool> mStopDecoding{false};
    // Blocks written, hits emptied, a host call done: the thread looks again.
    Event mWake;
    // Host calls waiting for the reader lock: the thread lets them in
    // between two blocks rather than decode on.
    std::atomic<int> mHostWaiting{0};
    // Events 3 decoded since reinit, counted up to 2 (reader lock held).
    unsigned mHostDecodes = 0;
    std::atomic<u64> mDecodeNs{0};
    std::atomic<u64> mDecodeCpuNs{0};
    std::atomic<u64> mBlocksAhead{0};
    std::atomic<u64> mHandOvers{0};
};

#endif // RV_TPX3PIXELSRING_H
