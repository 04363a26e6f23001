// Tpx3RawStream: the linear receive buffer of the FTDI Timepix3 hit
// containers. The device receives a block behind the bytes not yet decoded
// (writePos / written); the decoder reports how far it got (setConsumed);
// the next writePos moves the undecoded tail to the start, once. Raw files
// get every received byte exactly once, also when a tail is carried over
// between saves.
//
// No lock of its own: the container serialises the calls under its data
// lock.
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

    size_t capacity() const { return mRaw.size(); }
    // Received bytes not yet consumed (the decoder's range [0, length)).
    u64 length() const { return mLen; }
    // Free room behind the received bytes.
    size_t freeSize() const { return mRaw.size() - static_cast<size_t>(mLen); }
    // Where to receive to: the bytes consumed by the last decode are dropped
    // (the rest moved to the start) the first time after that decode.
    u8* writePos();
    // n bytes received at writePos (capped at the buffer's end).
    void written(size_t n);
    const u8* data() const { return mRaw.data(); }
    // Bytes [0, n) were decoded.
    void setConsumed(u64 n) { mConsumed = n < mLen ? n : mLen; }
    u64 consumed() const { return mConsumed; }

    // Writes the received bytes not yet written to a raw file: 0 or -1010.
    int writeUnsaved(FILE* file);

private:
    Buffer<u8> mRaw;
    u64 mLen = 0;
    u64 mConsumed = 0;
    u64 mSaved = 0; // bytes at the start already written to a raw file
};

#endif // RV_TPX3RAWSTREAM_H
