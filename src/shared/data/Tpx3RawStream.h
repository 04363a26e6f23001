// Tpx3RawStream: the linear receive buffer of the FTDI Timepix3 hit
// containers. The device receives a block behind the bytes not yet decoded
// (writePos / written); the decoder reports how far it got (setConsumed);
// the next writePos drops the decoded bytes and moves the rest to the start,
// once. Raw files get every received byte exactly once, also when a tail is
// carried over between saves.
//
// Decoded bytes a raw file has not had yet can stay in front of the
// undecoded ones until the next raw-file write, so that a host that saves at
// its own pace, or skips a save between blocks, loses nothing. Two ways:
// - KeepUnsaved: the container decides at every block (it bounds the room
//   itself);
// - KeepUnsavedOnceSaving: once a raw file is being written, the bytes stay
//   while they leave half of the buffer free; beyond that they are dropped
//   and the next save reports it (LOST).
//
// No lock of its own: the container serialises the calls.
#ifndef RV_TPX3RAWSTREAM_H
#define RV_TPX3RAWSTREAM_H

#include "runtime/Buffer.h"
#include "rv/rvtypes.h"

#include <cstddef>
#include <cstdio>

class Tpx3RawStream {
public:
    // A buffer of `bytes`, emptied; throws std::bad_alloc like Buffer.
    void reinit(size_t bytes);
    // Drops the memory (after a failed reinit).
    void release();

    // Bytes readable behind the received ones, so that a decoder may load a
    // whole word at the last unit.
    static constexpr size_t PADDING = 8;

    // writeUnsaved: decoded bytes were dropped before a save could have them.
    static constexpr int LOST = -1035;

    // What writePos does with decoded bytes not yet written to a raw file.
    enum Keep { DropDecoded, KeepUnsaved, KeepUnsavedOnceSaving };

    size_t capacity() const { return mCapacity; }
    // Received bytes not yet decoded (the decoder's range [0, length) from
    // data()).
    u64 length() const { return mLen - mStart; }
    // Free room behind the received bytes.
    size_t freeSize() const { return mCapacity - static_cast<size_t>(mLen); }
    // Where to receive to: the bytes decoded by the last decode are dropped
    // (the rest moved to the start) the first time after that decode, but
    // for those `keep` keeps for the raw file.
    u8* writePos(Keep keep = DropDecoded);
    // n bytes received at writePos (capped at the buffer's end).
    void written(size_t n);
    // The first byte not yet decoded.
    const u8* data() const { return mRaw.data() + mStart; }
    // Bytes [0, n) from data() were decoded.
    void setConsumed(u64 n) { mConsumed = mStart + (n < length() ? n : length()); }
    u64 consumed() const { return mConsumed - mStart; }
    // Received bytes not yet written to a raw file.
    u64 unsaved() const { return mLen - mSaved; }
    // Decoded bytes kept for the raw file only.
    u64 keptForFile() const { return mStart; }

    // Writes the received bytes not yet written to a raw file: 0, -1010, or
    // LOST after writing when bytes were dropped unsaved since the last call.
    int writeUnsaved(FILE* file);

private:
    Buffer<u8> mRaw; // mCapacity bytes and the padding
    size_t mCapacity = 0;
    u64 mLen = 0;      // bytes received, from the start of the buffer
    u64 mStart = 0;    // bytes at the start already decoded and kept for the raw file
    u64 mConsumed = 0; // bytes at the start decoded
    u64 mSaved = 0;    // bytes at the start already written to a raw file
    u64 mLost = 0;     // decoded bytes dropped before a save had them
    bool mSaving = false; // a raw file is being written
};

#endif // RV_TPX3RAWSTREAM_H
