// DataDrivenBuff<T>: a ring of fixed-size blocks between one writer (the
// acquisition thread that fills blocks straight from the board), one reader
// (the hit decoder or a file writer that consumes them in order) and a
// lossy preview cursor that looks at the newest written blocks.
//
// The writer never overwrites data the reader has not consumed: when the
// ring is full blockToWrite() answers null. The preview cursor keeps at most
// the ring less one block of backlog; when the writer catches up with it the
// oldest previewed block is dropped.
//
// Usage:
//   writer:  b = blockToWrite(); fill b (blockSize() elements); blockWritten();
//   reader:  while (blockAvailbleToRead()) { b = blockToRead(); ...; blockRead(); }
//   preview: lock(); while (writtenBlockAvailableToRead()) { b = writtenBlockToRead();
//            ...; writtenBlockRead(); } unlock();
//
// Only whole blocks are used: when the ring size is not a multiple of the
// block size, the tail beyond the last whole block stays unused, and a ring
// smaller than one block (or a block size of 0) hands out no block at all.
#ifndef RV_DATADRIVENBUFF_H
#define RV_DATADRIVENBUFF_H

#include "runtime/Buffer.h"
#include "runtime/ThreadSyncObject.h"

#include <cstddef>
#include <cstdint>

template <typename T>
class DataDrivenBuff {
public:
    DataDrivenBuff(size_t size, size_t blockSize, bool zeroFill)
        : mBlockSize(blockSize), mWriteRoom(size)
    {
        reinit(size, zeroFill);
    }
    virtual ~DataDrivenBuff() {}

    DataDrivenBuff(const DataDrivenBuff&) = delete;
    DataDrivenBuff& operator=(const DataDrivenBuff&) = delete;

    // Resizes the ring to size elements (zeroFill: every element set to 0;
    // otherwise the contents are unspecified and the storage is kept when the
    // size does not grow) and resets every cursor.
    void reinit(size_t size, bool zeroFill)
    {
        ThreadLock lk(&mLock);
        mRing.reinit(size);
        if (zeroFill)
            mRing.zero();
        clear();
    }

    // Resets every cursor: nothing written, read or pending for preview.
    void clear()
    {
        ThreadLock lk(&mLock);
        mEnd = mBlockSize ? (mRing.size() / mBlockSize) * mBlockSize : 0;
        mReadPos = mUnread = mWritePos = 0;
        mPreviewPos = mPreviewPending = 0;
        mPreviewDropped = false;
        mWriteRoom = mEnd;
    }

    // Sets the block size in elements. The cursors are reset, since blocks
    // of the old size no longer line up with the new ones.
    void setBlockSize(size_t n)
    {
        ThreadLock lk(&mLock);
        mBlockSize = n;
        clear();
    }
    size_t blockSize() const { return mBlockSize; }
    // Elements of the ring storage (including an unused tail, if any).
    size_t size() const { return mRing.size(); }
    // Number of whole blocks the ring holds.
    size_t blockCount() const
    {
        ThreadLock lk(&mLock);
        return mBlockSize ? mEnd / mBlockSize : 0;
    }

    // Writer: the block to fill next, or null when the ring is full (or has
    // no block at all).
    T* blockToWrite()
    {
        ThreadLock lk(&mLock);
        if (mBlockSize == 0 || mEnd < mBlockSize)
            return nullptr;
        if (mUnread == 0) {
            // Everything written has been read. Start again at block 0 so the
            // reader sees the stream in one piece - unless blocks still wait
            // for the preview in front of block 0: restarting would then put
            // new data where the preview expects the continuation of the
            // stream, so the writer simply goes on where it is.
            mReadPos = mWritePos;
            if (mPreviewPending == 0 || mWritePos >= mEnd) {
                if (mPreviewPending == 0)
                    mPreviewPos = 0;
                mReadPos = mWritePos = 0;
            }
            mWriteRoom = mEnd - mWritePos;
            return mRing.data() + mWritePos;
        }
        if (mWriteRoom >= mBlockSize)
            return mRing.data() + mWritePos;
        if (mReadPos < mWritePos && mReadPos >= mBlockSize) {
            // The reader is behind and the start of the ring is free: wrap.
            mWritePos = 0;
            mWriteRoom = mReadPos;
            return mRing.data();
        }
        return nullptr; // full
    }

    // Writer: the block handed out by blockToWrite() is filled.
    void blockWritten()
    {
        ThreadLock lk(&mLock);
        if (mBlockSize == 0 || mWriteRoom < mBlockSize)
            return; // no block was handed out
        mWritePos += mBlockSize;
        mWriteRoom -= mBlockSize;
        mUnread += mBlockSize;
        // The preview backlog is the blocks just before the write position,
        // at most the ring less one block (the one the writer fills next).
        if (mPreviewPending + mBlockSize < mEnd) {
            mPreviewPending += mBlockSize;
        } else if (mPreviewPending != 0) {
            advance(mPreviewPos); // the oldest pending block is dropped
            mPreviewDropped = true;
        }
    }

    // Reader.
    bool blockAvailbleToRead() const
    {
        ThreadLock lk(&mLock);
        return mUnread != 0;
    }
    // The oldest unread block, or null when nothing is unread.
    T* blockToRead()
    {
        ThreadLock lk(&mLock);
        return mUnread ? mRing.data() + mReadPos : nullptr;
    }
    // Releases the block returned by blockToRead().
    void blockRead()
    {
        ThreadLock lk(&mLock);
        if (mBlockSize == 0 || mUnread < mBlockSize)
            return;
        if (mWritePos <= mReadPos)
            mWriteRoom += mBlockSize; // the writer has wrapped and writes in front of the reader
        mUnread -= mBlockSize;
        advance(mReadPos);
    }

    // Preview cursor.
    bool writtenBlockAvailableToRead() const
    {
        ThreadLock lk(&mLock);
        return mPreviewPending != 0;
    }
    // The oldest block pending for preview, or null. When continues is given
    // it tells whether this block directly follows the previewed block last
    // released (false when blocks were dropped in between).
    T* writtenBlockToRead(bool* continues = nullptr)
    {
        ThreadLock lk(&mLock);
        if (continues)
            *continues = !mPreviewDropped;
        return mPreviewPending ? mRing.data() + mPreviewPos : nullptr;
    }
    // Releases the block returned by writtenBlockToRead().
    void writtenBlockRead()
    {
        ThreadLock lk(&mLock);
        if (mBlockSize == 0 || mPreviewPending < mBlockSize)
            return;
        mPreviewPending -= mBlockSize;
        advance(mPreviewPos);
        mPreviewDropped = false;
    }

    // Holds the ring's lock (recursive) over several operations, e.g. a whole
    // preview pass; the writer's and reader's operations wait meanwhile.
    bool lock() { return mLock.lock(RV_INFINITE); }
    bool unlock() { return mLock.unlock(); }

    // Cursor state, for tests and diagnostics.
    size_t unreadCount() const
    {
        ThreadLock lk(&mLock);
        return mUnread;
    }
    size_t previewPendingCount() const
    {
        ThreadLock lk(&mLock);
        return mPreviewPending;
    }

private:
    void advance(size_t& pos) const
    {
        pos += mBlockSize;
        if (pos >= mEnd)
            pos = 0;
    }

    mutable ThreadSyncObject mLock;
    Buffer<T> mRing;
    size_t mBlockSize = 0;
    size_t mReadPos = 0;
    size_t mUnread = 0;
    size_t mWritePos = 0;
    size_t mWriteRoom = 0;
    size_t mPreviewPos = 0;
    size_t mPreviewPending = 0;
    size_t mEnd = 0;             // end of the last whole block
    bool mPreviewDropped = false; // blocks were dropped since the last preview release
};

#endif // RV_DATADRIVENBUFF_H
