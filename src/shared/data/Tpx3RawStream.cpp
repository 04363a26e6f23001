#include "data/Tpx3RawStream.h"

#include <cstring>

void Tpx3RawStream::reinit(size_t bytes)
{
    mCapacity = 0;
    mRaw.reinit(bytes + PADDING);
    std::memset(mRaw.data(), 0, mRaw.size());
    mCapacity = bytes;
    mHead = mLen = mConsumed = mSaved = mLost = 0;
    mKeepUnsaved = false;
}

void Tpx3RawStream::release()
{
    mRaw.reinit(0);
    mCapacity = 0;
    mHead = mLen = mConsumed = mSaved = mLost = 0;
    mKeepUnsaved = false;
}

u8* Tpx3RawStream::writePos()
{
    const u64 decoded = mHead + mConsumed; // bytes at the start the decoder is done with
    u64 drop = decoded;
    if (mKeepUnsaved && mSaved < decoded) {
        // decoded bytes the raw file has not had yet stay for the next save,
        // as long as they leave half of the buffer for receiving
        if (mLen - mSaved <= mCapacity / 2)
            drop = mSaved;
        else
            mLost += decoded - mSaved;
    }
    if (drop) {
        std::memmove(mRaw.data(), mRaw.data() + drop, static_cast<size_t>(mLen - drop));
        mLen -= drop;
        mSaved = mSaved > drop ? mSaved - drop : 0;
    }
    mHead = decoded - drop;
    // what was consumed is accounted for: a second call without a decode moves nothing
    mConsumed = 0;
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
    mKeepUnsaved = true;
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
