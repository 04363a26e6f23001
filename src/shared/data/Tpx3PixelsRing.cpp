#include "data/Tpx3PixelsRing.h"

#include "data/Tpx3HitWriter.h"
#include "data/Tpx3RawDecoderSimd.h"
#include "runtime/Thread.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace {

// CPU time of the calling thread (ns).
u64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<u64>(t.tv_sec) * 1000000000ull + static_cast<u64>(t.tv_nsec);
}

// Writes the kept pieces of a raw block to a file.
struct FileOut {
    FILE* file;
    bool failed = false;
    void operator()(const u8* data, size_t bytes)
    {
        if (!failed && bytes && std::fwrite(data, 1, bytes, file) != bytes)
            failed = true;
    }
};

} // namespace

// A host call that uses the reading cursor: it takes the reader lock ahead
// of the decoding thread, which stops between two blocks while one waits,
// and wakes the thread when it is done (it may have made room or shown that
// the host decodes).
class Tpx3PixelsRing::HostTurn {
public:
    explicit HostTurn(Tpx3PixelsRing& r) : mRing(r)
    {
        mRing.mHostWaiting.fetch_add(1);
        mRing.mReaderLock.lock(RV_INFINITE);
    }
    ~HostTurn()
    {
        mRing.mReaderLock.unlock();
        mRing.mHostWaiting.fetch_sub(1);
        mRing.mWake.set();
    }
    HostTurn(const HostTurn&) = delete;
    HostTurn& operator=(const HostTurn&) = delete;

private:
    Tpx3PixelsRing& mRing;
};

Tpx3PixelsRing::Tpx3PixelsRing(ITarvo* host, bool quadBoard) : Tpx3Pixels(host), ring(0, 0, false), quad(quadBoard)
{
    chipInLastColumn = quad;
}

Tpx3PixelsRing::~Tpx3PixelsRing() { stopDecoding(); }

Tpx3DecodeSetup Tpx3PixelsRing::decodeSetup() const
{
    Tpx3DecodeSetup s;
    s.colShift = tpx3ColShiftTable(colShiftIndex);
    s.quad = quad;
    for (int i = 0; i < 4; ++i)
        s.channelChip[i] = static_cast<u8>(channelChip[i] & 3);
    s.overflow = overflowFlag ? 1 : 0;
    return s;
}

void Tpx3PixelsRing::setQuadChannelMask(u32 mask)
{
    channelMask = 0;
    u32 chip = 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        if ((mask >> (8 * ch)) & 0xFF) {
            channelMask |= 1u << ch;
            channelChip[ch] = chip++;
        }
    }
}

int Tpx3PixelsRing::reinit(u64 ringSize, u64 blockSizeBytes)
{
    u64 block = (blockSizeBytes + TPX3_RING_BLOCK_UNIT - 1) / TPX3_RING_BLOCK_UNIT * TPX3_RING_BLOCK_UNIT;
    if (block == 0)
        block = TPX3_RING_BLOCK_UNIT;
    u64 blocks = ringSize / block;
    if (blocks < 2)
        blocks = 2;
    const u64 size = blocks * block;
    if (block != blockSizeBytes || size != ringSize)
        logError(0, "Data ring adjusted to whole blocks: %llu bytes in blocks of %llu bytes (asked %llu in %llu)",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(block),
                 static_cast<unsigned long long>(ringSize), static_cast<unsigned long long>(blockSizeBytes));

    stopDecoding(); // it would decode the old ring
    ring.reinit(static_cast<size_t>(size), false);
    ring.setBlockSize(static_cast<size_t>(block));
    {
        ThreadLock lk(&mReaderLock);
        hits.reinit(static_cast<size_t>(size / sizeof(rv::_RawTpx3Pixel)));
        hitCount = 0;
        reinitWaiting();
        mReader.reset();
        mHostDecodes = 0;
    }
    savedCount = 0;
    totalHitCount = 0;
    lineIndex = 0;
    decoded = false;
    mDecodeNs = 0;
    mDecodeCpuNs = 0;
    mBlocksAhead = 0;
    mHandOvers = 0;
    mPreview.reset();
    removeAllMetaData();
    resetPreviews();
    return 0;
}

unsigned char* Tpx3PixelsRing::blockToWrite() { return ring.blockToWrite(); }

void Tpx3PixelsRing::blockWritten()
{
    ring.blockWritten();
    if (mDecoder.load())
        mWake.set();
}

void Tpx3PixelsRing::onEvent(int event)
{
    Tpx3Pixels::onEvent(event);
    if (event == 3 && saveMode == 0 && processData)
        processRawData();
    else if (mDecoder.load())
        mWake.set(); // emptied hits (4) or the end of a save (1): the thread may go on
}

int Tpx3PixelsRing::rawPixels(rv::_RawTpx3Pixel* out, u64 count)
{
    if (out && count != 0 && count == hitCount)
        releaseRoomOfHeld();
    return Tpx3Pixels::rawPixels(out, count);
}

int Tpx3PixelsRing::pixels(rv::_Tpx3Pixel* out, u64 count)
{
    if (out && count != 0 && count >= hitCount)
        releaseRoomOfHeld();
    return Tpx3Pixels::pixels(out, count);
}

int Tpx3PixelsRing::setPixDataSize(u64 capacity)
{
    HostTurn turn(*this);
    const int rc = Tpx3Pixels::setPixDataSize(capacity);
    if (waitingCount == 0)
        reinitWaiting();
    return rc;
}

void Tpx3PixelsRing::releaseRoomOfHeld()
{
    heldBound = 0;
    if (mDecoder.load())
        mWake.set();
}

int Tpx3PixelsRing::destroy()
{
    if (mRefCount < 2) {
        if (mDataMgr)
            mDataMgr->releaseData(this); // the data manager disposes of the object
        else
            delete this;
        return 0;
    }
    decRefCount();
    return -1;
}

u64 Tpx3PixelsRing::decodeBlocks(rv::_RawTpx3Pixel* out, u64 n, u64 limit, bool oneBlock)
{
    if (!ring.blockAvailbleToRead())
        return n;
    using clock = std::chrono::steady_clock;
    const clock::time_point t0 = clock::now();
    const u64 cpu0 = threadCpuNs();
    const size_t bs = ring.blockSize();
    const Tpx3DecodeSetup setup = decodeSetup();
    const Tpx3RunTables tables(setup);
    Tpx3RecordSink sink{out, n, limit, setup, tpx3RunDecoder(), &tables};
    while (ring.blockAvailbleToRead()) {
        const u8* block = ring.blockToRead();
        if (!mReader.scan(block, bs, sink))
            break; // resumed at the refused packet once there is room
        ring.blockRead();
        if (oneBlock)
            break;
    }
    mDecodeCpuNs.fetch_add(threadCpuNs() - cpu0, std::memory_order_relaxed);
    mDecodeNs.fetch_add(
        static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count()),
        std::memory_order_relaxed);
    return sink.n;
}

void Tpx3PixelsRing::decodeWaiting(u64 limit, bool oneBlock)
{
    waitingCount = decodeBlocks(waiting.data(), waitingCount, limit, oneBlock);
}

u64 Tpx3PixelsRing::handOverOnCall()
{
    const u64 n = moveWaitingToHeld(true);
    mHandOvers.fetch_add(n, std::memory_order_relaxed);
    hitsHandedOver(n);
    heldBound = hitCount;
    return hitCount;
}

int Tpx3PixelsRing::processRawData()
{
    HostTurn turn(*this);
    decoded = true;
    if (mHostDecodes < 2)
        ++mHostDecodes;
    // The host is not copying now: the hits it holds count in full, also
    // those it took out and has not emptied.
    heldBound = hitCount;
    // The hits decoded ahead come first. Once none is left waiting, the rest
    // is decoded straight behind the held hits, as the decoding thread is
    // kept out meanwhile: no second pass over the hits, and without a
    // decoding thread the decoder's buffer is never touched (its pages
    // never faulted in).
    handOverOnCall();
    if (waitingCount == 0) {
        const u64 held = hitCount;
        hitCount = decodeBlocks(hits.data(), hitCount, hits.size(), false);
        heldBound = hitCount;
        // Hits that reach the held ones count as handed over however they
        // came: a block decoded only in part (the buffer took fewer hits
        // than it holds) is still progress for whoever waits on the host.
        if (hitCount != held)
            mHandOvers.fetch_add(hitCount - held, std::memory_order_relaxed);
        if (!ring.blockAvailbleToRead())
            return 0;
        return logError(-1035, "Pixel buffer full"); // a hit found no room
    }
    // Held and waiting hits fill the capacity. Blocks up to the first pixel
    // hit that finds no room are still read, as when there is room: the
    // call fails as a hit is left undecoded (decoded ahead and not handed
    // over).
    decodeWaiting(waitingCount, false);
    return logError(-1035, "Pixel buffer full");
}

Tpx3PixelsRing::Undelivered Tpx3PixelsRing::undelivered()
{
    HostTurn turn(*this);
    Undelivered u;
    u.blocks = ring.unreadCount();
    u.waitingHits = waitingCount;
    u.handedOver = mHandOvers.load(std::memory_order_relaxed);
    return u;
}

void Tpx3PixelsRing::startDecoding()
{
    if (mDecoder.load())
        return;
    mStopDecoding = false;
    mDecoder = createJoinableThread(&Tpx3PixelsRing::decoderEntry, this);
    if (!mDecoder.load())
        logError(0, "Cannot start the decoding thread: blocks are decoded on event 3");
}

void Tpx3PixelsRing::stopDecoding()
{
    const u64 thread = mDecoder.load();
    if (!thread)
        return;
    mStopDecoding = true;
    mWake.set();
    joinThread(thread);
    mDecoder = 0;
}

void Tpx3PixelsRing::decoderEntry(void* self)
{
    Tpx3PixelsRing* r = static_cast<Tpx3PixelsRing*>(self);
    setCurrentThreadName("tpx3_decode");
    while (!r->mStopDecoding) {
        r->mWake.wait(RV_INFINITE);
        r->decodeAhead();
    }
}

void Tpx3PixelsRing::decodeAhead()
{
    while (!mStopDecoding && mHostWaiting.load() == 0) {
        ThreadLock lk(&mReaderLock);
        // only as event 3 would, and once the host has shown that it decodes
        if (mHostDecodes < 2 || saveMode != 0 || !processData || !ring.blockAvailbleToRead())
            return;
        const u64 limit = waitingLimit();
        if (waitingCount >= limit)
            return; // held and waiting hits fill the capacity: until the host empties them
        decodeWaiting(limit, true);
        mBlocksAhead.fetch_add(1, std::memory_order_relaxed); // a block, or the part of one that had room
    }
}

namespace {

// Adds decoded hits to the previews.
struct PreviewSink {
    Tpx3DecodeSetup setup;
    PixFrame* integral;
    PixFrame* fade;
    size_t size;
    u64 latest;
    u64 seen = 0;
    u64 oldest = ~u64(0); // the oldest ToA added since the last fading pass
    Tpx3RunDecoder fast = nullptr; // null: packet by packet
    const Tpx3RunTables* tables = nullptr;
    rv::_RawTpx3Pixel* batch = nullptr; // STAGES * BATCH records
    static constexpr u64 BATCH = 128;
    static constexpr unsigned STAGES = 3;

    void add(u32 index, u64 toa, u32 tot, u32 ftoa)
    {
        if (tot == 0 || index >= size)
            return;
        PixFrame& in = integral[index];
        in.toa += toa;
        in.tot += tot;
        in.ftoa += ftoa;
        in.count += 1;
        PixFrame& fa = fade[index];
        fa.toa = toa;
        fa.tot = tot;
        fa.ftoa = ftoa;
        fa.count += 1;
        latest = toa;
        oldest = toa < oldest ? toa : oldest;
        ++seen;
    }
    bool pixel(u64 w)
    {
        const Tpx3Hit h = tpx3DecodePixel(w, setup);
        add(h.index, h.toa, h.tot, h.ftoa);
        return true;
    }
    void tag44(u64) {}
    void tag55(u64) {}
    // Decodes a batch of hits at a time; the preview entries of each batch
    // are fetched towards the core in two steps (into the second-level
    // cache, then, a batch later, into the first) while the batches before
    // are added to the previews: the entries lie anywhere in previews that
    // outgrow the nearer caches, and the far step lets many more of them be
    // on their way at once. batch holds STAGES batches.
    static void fetch(const void* p, bool near)
    {
        if (near)
            __builtin_prefetch(p, 1, 3);
        else
            __builtin_prefetch(p, 0, 2);
    }
    void fetchEntries(const rv::_RawTpx3Pixel* recs, u64 n, bool near) const
    {
        for (u64 i = 0; i < n; ++i) {
            const u32 index = tpx3LoadRecord(recs[i]).index;
            if (index < size) { // an entry may straddle two cache lines
                fetch(integral + index, near);
                fetch(reinterpret_cast<const char*>(integral + index + 1) - 1, near);
                fetch(fade + index, near);
                fetch(reinterpret_cast<const char*>(fade + index + 1) - 1, near);
            }
        }
    }
    void addRecords(const rv::_RawTpx3Pixel* recs, u64 n)
    {
        for (u64 i = 0; i < n; ++i) {
            const Tpx3RecordFields f = tpx3LoadRecord(recs[i]);
            add(f.index, f.toa, f.tot, f.ftoa);
        }
    }
    size_t run(const u8* block, size_t pos, size_t size_)
    {
        if (!fast)
            return pos;
        u64 n[STAGES] = {};
        unsigned cur = 0;
        for (;;) {
            rv::_RawTpx3Pixel* recs = batch + cur * BATCH;
            Tpx3RecordRun r{recs, 0, BATCH, tables};
            const size_t next = fast(block, pos, size_, r);
            n[cur] = r.n;
            fetchEntries(recs, r.n, false);
            const unsigned mid = (cur + STAGES - 1) % STAGES;
            fetchEntries(batch + mid * BATCH, n[mid], true);
            const unsigned old = (cur + 1) % STAGES;
            addRecords(batch + old * BATCH, n[old]);
            n[old] = 0;
            if (r.n == 0 && next == pos) {
                for (unsigned k = 1; k < STAGES; ++k) { // the batches still on their way, oldest first
                    const unsigned b = (cur + 1 + k) % STAGES;
                    addRecords(batch + b * BATCH, n[b]);
                }
                return pos;
            }
            pos = next;
            cur = (cur + 1) % STAGES;
        }
    }
};

} // namespace

int Tpx3PixelsRing::processPreviewData()
{
    if (!ring.writtenBlockAvailableToRead())
        return 1;
    if (integralPreview.empty())
        resetPreviews();
    const size_t bs = ring.blockSize();
    const Tpx3DecodeSetup setup = decodeSetup();
    const Tpx3RunTables tables(setup);
    rv::_RawTpx3Pixel batch[PreviewSink::STAGES * PreviewSink::BATCH];
    PreviewSink sink{setup, integralPreview.data(), fadePreview.data(), integralPreview.size(), lastToa};
    sink.fast = tpx3RunDecoder();
    sink.tables = &tables;
    sink.batch = batch;
    // The ring stays locked while a block is looked at (the writer must not
    // get it meanwhile), but not over the whole pass: with the default sizes
    // a pass covers hundreds of MiB, and the acquisition thread would be kept
    // from handing over its blocks for as long while the board's FIFO fills.
    for (;;) {
        ring.lock();
        if (!ring.writtenBlockAvailableToRead()) {
            ring.unlock();
            break;
        }
        bool continues = true;
        const u8* block = ring.writtenBlockToRead(&continues);
        if (!continues)
            mPreview.reset(); // blocks were dropped: a cut packet has no continuation here
        mPreview.scan(block, bs, sink);
        totalHitCount += sink.seen;
        sink.seen = 0;
        fadePreviewPassIfDue(sink.latest, sink.oldest);
        sink.oldest = ~u64(0);
        ring.writtenBlockRead();
        ring.unlock();
    }
    return 0;
}

rv::IMpxFrame* Tpx3PixelsRing::previewMpxFrame()
{
    ThreadLock lk(&mDataLock);
    processPreviewData();
    return createMpxFrame(mFrameType);
}

void Tpx3PixelsRing::rawHeader(unsigned char out[TPX3_T3R_HEADER_BYTES]) const
{
    std::memset(out, 0, TPX3_T3R_HEADER_BYTES);
    out[0] = 0xDA;
    out[1] = quad ? 2 : 1;
    out[2] = 1;
    std::memcpy(out + 3, quad ? "QUAD" : "USB3", 4);
    out[7] = static_cast<unsigned char>(colShiftIndex & 0xFF);
    const u32 mask = quad ? channelMask : 0;
    std::memcpy(out + 8, &mask, 4);
}

int Tpx3PixelsRing::saveRawDataHeader(FILE* file)
{
    unsigned char header[TPX3_T3R_HEADER_BYTES];
    rawHeader(header);
    return std::fwrite(header, 1, sizeof header, file) == sizeof header ? 0 : -1010;
}

int Tpx3PixelsRing::saveRawDataToFile(FILE* file, bool filter)
{
    HostTurn turn(*this);
    // Hits decoded ahead of the save came from blocks no longer in the
    // ring: they are the host's, as if decoded on event 3.
    handOverOnCall();
    const size_t bs = ring.blockSize();
    FileOut out{file};
    while (ring.blockAvailbleToRead()) {
        const u8* block = ring.blockToRead();
        if (filter)
            mReader.filter(block, bs, out);
        else
            mReader.copy(block, bs, out);
        if (out.failed)
            return -1010; // the block stays in the ring
        ring.blockRead();
    }
    return 0;
}

namespace {

// Decodes while writing a hit file; the hits also refill the hit buffer.
struct FileSink {
    Tpx3HitWriter& w;
    Tpx3DecodeSetup setup;
    bool quad;
    rv::_RawTpx3Pixel* out;
    u64 cap;
    u64 count;
    u64& line;

    bool pixel(u64 word)
    {
        const Tpx3Hit h = tpx3DecodePixel(word, setup);
        if (count < cap)
            tpx3StoreRecord(out + count++, h, setup.overflow);
        w.hit(line, h.index, h.toa, h.tot, h.ftoa, quad ? h.chip : setup.overflow);
        if (w.text())
            ++line;
        return true;
    }
    void tag44(u64 word)
    {
        if (w.text())
            w.tag44(line++, static_cast<u32>(word >> 16), static_cast<u32>(word & 0xFFFF));
    }
    void tag55(u64 word)
    {
        if (w.text())
            w.tag55(line++, static_cast<u32>(word));
    }
};

} // namespace

int Tpx3PixelsRing::saveRawDataToPixelFile(FILE* file, bool text)
{
    HostTurn turn(*this);
    // Hits decoded before the save (event 3 ran first, or the decoding
    // thread, whose hits are handed over here): those not in a file yet.
    // Writing the whole buffer on every save would repeat them in the file,
    // and the blocks that arrive while saving would never leave the ring, so
    // both go on below.
    handOverOnCall();
    int rc = 0;
    if (decoded) {
        rc = Tpx3Pixels::saveRawDataToPixelFile(file, text); // savedCount .. hitCount
        if (!ring.blockAvailbleToRead() && waitingCount == 0)
            return rc;
    }
    Tpx3HitWriter writer(file, text);
    if (waitingCount != 0) {
        // Hits decoded ahead that found no room behind the held ones (the
        // host took those out and has not emptied them): next in the
        // stream, so written now, like the hits decoded below once the
        // buffer is full.
        for (u64 i = 0; i < waitingCount; ++i) {
            const Tpx3RecordFields h = tpx3LoadRecord(waiting.data()[i]);
            writer.hit(lineIndex, h.index, h.toa, h.tot, h.ftoa, chipInLastColumn ? h.index >> 16 : h.overflow);
            if (text)
                ++lineIndex;
        }
        waitingCount = 0;
        logError(-1035, "Pixel buffer full");
    }
    // the decoded hits stay in the buffer; otherwise it is refilled from its start
    const u64 first = decoded ? hitCount : 0;
    FileSink sink{writer, decodeSetup(), quad, hits.data(), hits.size(), first, lineIndex};
    const size_t bs = ring.blockSize();
    while (ring.blockAvailbleToRead()) {
        const u8* block = ring.blockToRead();
        mReader.scan(block, bs, sink);
        ring.blockRead();
        hitCount = sink.count;
        if (sink.count == sink.cap)
            logError(-1035, "Pixel buffer full");
    }
    heldBound = hitCount;
    savedCount = hitCount; // every hit held is in the file now
    if (!writer.flush())
        rc = -1010;
    return rc;
}
