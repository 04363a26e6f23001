/*
 * Holds the two byte streams between the host and a simulated board. hostWrite() logs the accepted
 * bytes and hands them to fromHost(); answers queued with toHost() wait until hostRead() takes
 * them. All of this happens under one mutex, which must be recursive because fromHost() runs with
 * it held and may call toHost(), which locks again.
 */
#include "ftdi/SimFtdiBoard.h"

#include <algorithm>

using Lock = std::lock_guard<std::recursive_mutex>;

int SimFtdiBoard::hostWrite(const unsigned char* data, int len)
{
    Lock lock(mMutex);
    if (mWriteStall || len <= 0 || !data)
        return 0;
    size_t n = static_cast<size_t>(len);
    // With a cap of 4 and 10 bytes offered, 4 are taken and 4 is returned, so the caller has to
    // send the rest again.
    if (mWriteCap)
        n = std::min(n, mWriteCap);
    mReceived.insert(mReceived.end(), data, data + n);
    // The log above is filled in any bit mode; only the protocol depends on the mode.
    if (mAnyMode || mMode == MODE_SYNC_FIFO)
        fromHost(data, n);
    return static_cast<int>(n);
}

int SimFtdiBoard::hostRead(unsigned char* buf, int len)
{
    Lock lock(mMutex);
    if (len <= 0 || !buf)
        return 0;
    // An empty queue gives 0 at once; the call never waits for data.
    size_t n = std::min(static_cast<size_t>(len), mToHost.size());
    if (mReadCap)
        n = std::min(n, mReadCap);
    std::copy(mToHost.begin(), mToHost.begin() + static_cast<std::ptrdiff_t>(n), buf);
    mToHost.erase(mToHost.begin(), mToHost.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

void SimFtdiBoard::purge()
{
    Lock lock(mMutex);
    // Only unread answers go; the log of received bytes stays. The hook then lets the board drop a
    // half-received packet.
    mToHost.clear();
    mPurges++;
    purged();
}

void SimFtdiBoard::setBitMode(unsigned char mask, unsigned char mode)
{
    (void)mask;
    Lock lock(mMutex);
    mMode = mode;
}

void SimFtdiBoard::setLatency(unsigned char ms)
{
    Lock lock(mMutex);
    mLatency = ms;
}

void SimFtdiBoard::opened()
{
    Lock lock(mMutex);
    mOpens++;
    // A board that needs synchronous FIFO mode ignores input after each open until setBitMode()
    // selects that mode again.
    mMode = 0;
}

void SimFtdiBoard::closed()
{
    Lock lock(mMutex);
    mMode = 0;
}

void SimFtdiBoard::setReadCap(size_t n)
{
    Lock lock(mMutex);
    mReadCap = n;
}

void SimFtdiBoard::setWriteCap(size_t n)
{
    Lock lock(mMutex);
    mWriteCap = n;
}

void SimFtdiBoard::setWriteStall(bool stall)
{
    Lock lock(mMutex);
    mWriteStall = stall;
}

void SimFtdiBoard::setReadStall(bool stall)
{
    Lock lock(mMutex);
    mReadStall = stall;
}

bool SimFtdiBoard::writesStalled() const
{
    Lock lock(mMutex);
    return mWriteStall;
}

bool SimFtdiBoard::readsStalled() const
{
    Lock lock(mMutex);
    return mReadStall;
}

std::vector<uint8_t> SimFtdiBoard::received() const
{
    Lock lock(mMutex);
    return mReceived;
}

void SimFtdiBoard::clearReceived()
{
    Lock lock(mMutex);
    mReceived.clear();
}

unsigned char SimFtdiBoard::bitMode() const
{
    Lock lock(mMutex);
    return mMode;
}

unsigned char SimFtdiBoard::latency() const
{
    Lock lock(mMutex);
    return mLatency;
}

unsigned SimFtdiBoard::purges() const
{
    Lock lock(mMutex);
    return mPurges;
}

unsigned SimFtdiBoard::opens() const
{
    Lock lock(mMutex);
    return mOpens;
}

size_t SimFtdiBoard::pendingToHost() const
{
    Lock lock(mMutex);
    return mToHost.size();
}

void SimFtdiBoard::toHost(const uint8_t* data, size_t len)
{
    Lock lock(mMutex);
    if (data && len)
        mToHost.insert(mToHost.end(), data, data + len);
}
