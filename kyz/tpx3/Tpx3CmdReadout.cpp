// Tpx3CmdMgr: matrix commands answered by a data stream (matrix and pixel
// configuration read-outs, test-pulse register read), the raw FIFO read and
// the alignment of the chip's output stream to packet boundaries.
#include "tpx3/Tpx3CmdMgr.h"

#include "runtime/TimeUtils.h"

#include <algorithm>
#include <vector>

namespace HwKyz {

namespace {

// FIFO levels of the read-out loop.
constexpr size_t FIFO_CHUNK_LEVEL = 5120; // above this, whole KiB are drained
constexpr size_t FIFO_KEEP = 4096;        // left in the FIFO by a chunk read
constexpr size_t FIFO_TAIL = 16;          // at or below this the stream is taken as ended

// Stream alignment check: the timer reads of one probe and the bytes they
// bring back (two packets each).
constexpr int SYNC_REQUESTS = 20;
constexpr size_t SYNC_EXPECTED = SYNC_REQUESTS * 16;

bool alignedPacket(const u8* p)
{
    if (p[0] == TPX3_PKT_TIME_LOW)
        return p[1] == 0;
    if (p[0] == TPX3_PKT_ACK)
        return p[1] == TPX3_PKT_TIME_LOW || p[2] == 0;
    return false;
}

} // namespace

void Tpx3CmdMgr::logBufferSmallAtEnd(int rc, size_t, size_t) { log(rc, ERR, "Buffer small !!"); }

int Tpx3CmdMgr::sendTpx3PixCmdRecvData(u32 header, u8 periphery, const u8* data, size_t length, u8* out,
                                       size_t* outSize, double timeout)
{
    ThreadLock lock(&mLock);
    if (out && !outSize)
        return log(TPX3_ERR_BUFFER, ERR, "Cannot read data (no buffer size)");

    setOutputDataSize(out ? 0xFFFFFFFE : 8);
    readoutStart();

    int rc = sendTpx3DataEnabled(header, periphery, data, length);
    if (rc != 0)
        return rc;

    if (!out) {
        u8 ack[8] = {0};
        rc = receiveData(ack, sizeof(ack), true);
        if (rc < 0)
            return log(rc, ERR, "Failed to receive packet (%s)", transportError().c_str());
        rc = setEnableIn(1);
        if (rc != 0)
            return rc;
        Tpx3Packet packet(ack);
        return checkAckPacket(packet, periphery);
    }

    const size_t capacity = *outSize;
    size_t received = 0;
    const double deadline = steadyTime() + timeout;
    bool overflow = false;
    rc = 0;
    for (;;) {
        if (received >= capacity) {
            log(rc, ERR, "Buffer small !!");
            break;
        }
        size_t avail = inOutputFifo();
        if (avail > FIFO_CHUNK_LEVEL) {
            const size_t chunk = (avail - FIFO_KEEP) / 1024 * 1024;
            if (capacity <= received + chunk) {
                log(rc, ERR, "Buffer small !!");
                break;
            }
            rc = receiveData(out + received, chunk, true);
            if (rc < 0) {
                log(rc, ERR, "Cannot read data (%d, %s)", rc, lastError().c_str());
                break;
            }
            received += static_cast<size_t>(rc);
            if (steadyTime() > deadline) {
                log(rc, ERR, "Timeout");
                break;
            }
            continue;
        }
        bool ended = false;
        const int polled = readoutStatus(&overflow, &ended);
        if (polled < 0) { // a board that does not answer: not an overflow
            rc = polled;
            break;
        }
        if (avail > FIFO_TAIL && steadyTime() <= deadline && !ended)
            continue;

        // The stream has ended (or the time is up): take the rest.
        setOutputDataSize(0);
        avail = inOutputFifo();
        if (capacity <= received + avail) {
            logBufferSmallAtEnd(rc, capacity, received + avail);
        } else {
            rc = receiveData(out + received, avail, true);
            if (rc < 0)
                log(rc, ERR, "Cannot read data (%d, %s)", rc, lastError().c_str());
            else
                received += static_cast<size_t>(rc);
        }
        break;
    }
    *outSize = received;
    if (rc < 0)
        return rc;
    return overflow ? TPX3_ERR_OVERFLOW : 0;
}

void Tpx3CmdMgr::readoutStart() { isCmdFinished(0xAF00); }

int Tpx3CmdMgr::readoutStatus(bool* overflow, bool* ended)
{
    const i64 status = readRegister(TPX3_PERIF_TPX3, TPX3_REG_STATUS, false);
    if (status < 0)
        return static_cast<int>(status);
    if (status & 1)
        *overflow = true;
    *ended = (status & 2) && (status & 0xFF00) != 0xAF00; // another command finished
    return 0;
}

int Tpx3CmdMgr::receiveTpx3RawData(u8* buffer, size_t* size, size_t bufferSize)
{
    ThreadLock lock(&mLock);
    size_t n = inOutputFifo();
    if (buffer && bufferSize > 0 && n > bufferSize)
        n = bufferSize; // the rest stays in the FIFO for the next read
    if (size)
        *size = n;
    if (buffer)
        return receiveData(buffer, n, true);
    std::vector<u8> scratch(n + 10, 0);
    return receiveData(scratch.data(), n, true);
}

int Tpx3CmdMgr::synchronizeStream(u32 channelMask)
{
    ThreadLock lock(&mLock);
    logFunction("Synchronization to stream");
    if (mLog)
        mLog->setLogLevel(MSG);

    std::vector<u8> buffer(SYNC_BUFFER);
    bool aligned = false;
    for (int attempt = 0; attempt < SYNC_TRIES && !aligned; attempt++) {
        aligned = streamAligned(buffer, SYNC_REQUESTS, SYNC_EXPECTED);
        if (!aligned) {
            enableOutputChannels(0);
            sleepThread(0.01);
            enableOutputChannels((channelMask << 16) | channelMask);
        }
    }

    if (mLog)
        mLog->setLogLevel(DBG);
    readTpx3Status(0);
    return aligned ? 0 : -1;
}

bool Tpx3CmdMgr::streamAligned(std::vector<u8>& buffer, int requests, size_t expected)
{
    for (int i = 0; i < requests; i++) {
        sendTpx3Packet(0, TPX3_TIMER, 4, 0, 0);
        sleepThread(0.001);
    }
    std::fill(buffer.begin(), buffer.end(), 0xFF);
    const size_t m = std::min(inOutputFifo(), buffer.size());
    setOutputDataSize(0);
    receiveData(buffer.data(), m, true);
    if (mLog) {
        mLog->log(MSG, "InFifo: %u", static_cast<unsigned>(m));
        mLog->logBuffer(0, MSG, buffer.data(), std::min(expected, buffer.size()), "", false, 1000, false);
    }
    bool aligned = expected > 0 && m == expected;
    for (size_t p = 0; aligned && p < expected; p += 8)
        aligned = alignedPacket(buffer.data() + p);
    return aligned;
}

} // namespace HwKyz
