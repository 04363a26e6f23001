#include "data/Tpx3RawStream.h"

#include <cstring>

void Tpx3RawStream::reinit(size_t bytes)
{
    mRaw.reinit(bytes);
    mLen = mConsumed = mSaved = 0;
}

void Tpx3RawStream::release()
{
    mRaw.reinit(0);
    mLen = mConsumed = mSaved = 0;
}

u8* Tpx3RawStream::writePos()
{
    if (mConsumed < mLen) {
        if (mConsumed) {
            std::memmove(mRaw.data(), mRaw.data() + mConsumed, static_cast<size_t>(mLen - mConsumed));
            mLen -= mConsumed;
            mSaved = mSaved > mConsumed ? mSaved - mConsumed : 0;
        }
    } else {
        mLen = 0;
        mSaved = 0;
    }
    // what was consumed is gone: a second call without a decode moves nothing
    mConsumed = 0;
    return mRaw.data() + mLen;
}

void Tpx3RawStream::written(size_t n)
{
    mLen += n;
    if (mLen > mRaw.size())
        mLen = mRaw.size();
}

int Tpx3RawStream::writeUnsaved(FILE* file)
{
    if (mSaved >= mLen)
        return 0;
    const size_t n = static_cast<size_t>(mLen - mSaved);
    if (std::fwrite(mRaw.data() + mSaved, 1, n, file) != n)
        return -1010;
    mSaved = mLen;
    return 0;
}
