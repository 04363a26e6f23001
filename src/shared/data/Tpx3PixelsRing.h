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
#ifndef RV_TPX3PIXELSRING_H
#define RV_TPX3PIXELSRING_H

#include "data/DataDrivenBuff.h"
#include "data/Tpx3Pixels.h"
#include "data/Tpx3RawDecoder.h"

// Bytes of the header of a raw "t3r" file.
constexpr size_t TPX3_T3R_HEADER_BYTES = 16;
// Blocks of the ring are whole multiples of this many bytes (the board's
// pipe transfers whole 1 KiB blocks).
constexpr size_t TPX3_RING_BLOCK_UNIT = 1024;

class Tpx3PixelsRing : public Tpx3Pixels {
public:
    Tpx3PixelsRing(ITarvo* host, bool quad);

    // Overridden operations of the base.
    void onEvent(int event) override;
    int destroy() override;
    rv::IMpxFrame* previewMpxFrame() override;
    // Hit files: hits decoded before the save that are not in a file yet,
    // then the unread blocks decoded while writing; each hit goes to the
    // file once.
    int saveRawDataToPixelFile(FILE* file, bool text) override;
    int saveRawDataToFile(FILE* file, bool filter) override;
    int saveRawDataHeader(FILE* file) override;

    // Prepares a data-driven acquisition: a ring of ringSize bytes in blocks
    // of blockSize bytes, a hit buffer of ringSize / 13 records, no hits, no
    // metadata, zeroed previews. The block size is rounded up to whole KiB
    // (a block of 0 bytes becomes 1 KiB) and the ring holds whole blocks, at
    // least two; the sizes used are reported by blockSize() and ringSize().
    virtual int reinit(u64 ringSize, u64 blockSize);
    // The acquisition thread's side of the ring: a block of blockSize()
    // bytes to fill, or null when the ring is full.
    virtual unsigned char* blockToWrite();
    virtual void blockWritten();
    // Adds the blocks written since the last preview to the previews;
    // 1 when there were none.
    virtual int processPreviewData();
    // Decodes every unread block into hit records; 0, or -1035 "Pixel buffer
    // full" (the rest of the stream stays in the ring and is decoded, from
    // where decoding stopped, once the hits have been emptied).
    virtual int processRawData();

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
    // Serialises the reading cursor's users: decoding on the event thread
    // and a save started meanwhile on the host's thread.
    ThreadSyncObject mReaderLock;
    Tpx3RawDecoder mPreview; // state of the preview cursor
};

#endif // RV_TPX3PIXELSRING_H
