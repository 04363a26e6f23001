#include "data/Tpx3RawStream.h"

#include <cstring>

void Tpx3RawStream::reinit(size_t bytes)
{
    mCapacity = 0;
    mRaw.reinit(bytes + PADDING);
    std::memset(mRaw.data(), 0, mRaw.size());
    mCapacity = bytes;
    mLen = mStart = mConsumed = mSaved = mLost = 0;
    mSaving = false;
}

void Tpx3RawStream::release()
{
    mRaw.reinit(0);
    mCapacity = 0;
    mLen = mStart = mConsumed = mSaved = mLost = 0;
    mSaving = false;
}

u8* Tpx3RawStream::writePos(Keep keep)
{
    // the bytes in front of `drop` go: decoded, and in the file unless kept
    u64 drop = mConsumed;
    if (mSaved < drop) {
        if (keep == KeepUnsaved) {
            drop = mSaved;
        } else if (keep == KeepUnsavedOnceSaving && mSaving) {
            // as long as they leave half of the buffer for receiving
            if (mLen - mSaved <= mCapacity / 2)
                drop = mSaved;
            else
                mLost += drop - mSaved;
        }
    }
    if (drop) {
        if (drop < mLen)
            std::memmove(mRaw.data(), mRaw.data() + drop, static_cast<size_t>(mLen - drop));
        mLen -= drop;
        mConsumed -= drop;
        mSaved = mSaved > drop ? mSaved - drop : 0;
    }
    // what was decoded is no longer the decoder's: a second call without a
    // decode moves nothing more (unless a raw-file write freed kept bytes)
    mStart = mConsumed;
    return mRaw.data() + mLen;
}

void Tpx3RawStream::written(size_t n)
{
    mLen += n;
    if (mLen > mCapacity)
        mLen = mCapacity;
}

int Tpx3RawStream::writeUnsaved(FILE* file)
{
    mSaving = true;
    if (mSaved < mLen) {
        const size_t n = static_cast<size_t>(mLen - mSaved);
        if (std::fwrite(mRaw.data() + mSaved, 1, n, file) != n)
            return -1010;
        mSaved = mLen;
    }
    if (mLost == 0)
        return 0;
    mLost = 0;
    return LOST;
}
