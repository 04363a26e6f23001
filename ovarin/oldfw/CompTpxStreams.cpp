/*
 * Gathers compressed chip frames in one buffer as they arrive, marks off the complete ones, and
 * decodes, saves or loads them singly. The writer puts bytes at dataToWrite and announces them
 * through processNewData, which looks for the closing pattern and records where each block starts.
 * Readers turn an index into a byte range, then use the block raw or pass its records through
 * decompress, deserializeMpx2 and convertCountsMpx2. mSync guards the list and the counters, but
 * block bytes are read after it is released, so a listed block must not change.
 */
#include "oldfw/CompTpxStreams.h"

#include "codecs/Mpx2Stream.h"
#include "runtime/FileUtils.h"
#include "runtime/StrUtils.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace HwOvarin {

namespace {

constexpr size_t IO_PIECE = 4096;

void putU32(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

// The top byte is widened before its shift, because 0x80 or more shifted by 24 as an int would
// reach the sign bit.
u32 getU32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

bool writeAll(FILE* f, const u8* data, size_t len)
{
    for (size_t done = 0; done < len;) {
        const size_t n = std::min(IO_PIECE, len - done);
        if (std::fwrite(data + done, 1, n, f) != n)
            return false;
        done += n;
    }
    return true;
}

bool readAll(FILE* f, u8* data, size_t len)
{
    for (size_t done = 0; done < len;) {
        const size_t n = std::min(IO_PIECE, len - done);
        if (std::fread(data + done, 1, n, f) != n)
            return false;
        done += n;
    }
    return true;
}

} // namespace

CompTpxStreams::CompTpxStreams(rv::IDataMgr* dataMgr, unsigned chipCount)
    : mDataMgr(dataMgr), mNewFrame(false, false), mChips(chipCount)
{
}

CompTpxStreams::~CompTpxStreams() = default;

int CompTpxStreams::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    mLastError = str::formatv(format, args);
    va_end(args);
    return code;
}

int CompTpxStreams::lastErrorString(rv::IString* out) const
{
    if (out)
        out->set(mLastError.c_str());
    return 0;
}

// Leaves the frame list and the write position alone, so a new run needs clear as well. At an
// unchanged size only the first mDirtyEnd bytes are filled again: after 5000 written bytes, 5000
// are refilled.
bool CompTpxStreams::reinit(size_t bytes)
{
    ThreadLock lock(&mSync);
    // kept at its size, the buffer still holds the byte 1 past the furthest
    // byte written since the last fill
    const bool kept = mData.data() && mData.size() == bytes;
    mData.reinit(bytes);
    if (mData.data())
        std::fill(mData.data(), mData.data() + (kept ? mDirtyEnd : bytes), u8(1));
    mDirtyEnd = 0;
    return mData.data() == nullptr;
}

// mDirtyEnd is kept, because the old bytes are still in the buffer and the next reinit must
// overwrite them.
void CompTpxStreams::clear()
{
    ThreadLock lock(&mSync);
    mWritten = 0;
    mSaved = 0;
    mParsedEnd = 0;
    mFrames.clear();
}

// Takes no lock, so it belongs to the writer thread. With a full buffer the pointer is one past
// the end and *free is 0.
u8* CompTpxStreams::dataToWrite(size_t* free)
{
    const u64 written = mWritten;
    if (free)
        *free = mData.size() > written ? static_cast<size_t>(mData.size() - written) : 0;
    return mData.data() ? mData.data() + written : nullptr;
}

bool CompTpxStreams::processNewData(size_t n)
{
    ThreadLock lock(&mSync);
    mWritten = std::min<u64>(mWritten + n, mData.size());
    mDirtyEnd = std::max(mDirtyEnd, mWritten);
    const bool found = findFrames();
    if (found)
        mNewFrame.set();
    return found;
}

// The caller holds mSync. A block ends where a 55 17 frame has the code 20 in the frame after it.
// Each call scans again from mParsedEnd, so a pattern split between two writes is found once its
// rest has arrived.
bool CompTpxStreams::findFrames()
{
    u8* data = mData.data();
    if (!data || mWritten < 12)
        return false;
    bool found = false;
    const u64 last = mWritten - 12; // the last offset where a "CounterL" and closing frame fit
    u64 i = mParsedEnd;
    while (i <= last) {
        const void* hit = std::memchr(data + i, 0x55, static_cast<size_t>(last - i + 1));
        if (!hit)
            break;
        i = static_cast<u64>(static_cast<const u8*>(hit) - data);
        if (data[i + 1] == 0x17 && data[i + 7] == 0x20) {
            const u64 start = mParsedEnd;
            mFrames.push_back(start);
            // The block runs to 12 bytes past i, and its length field does not count its own 4
            // bytes. With start 0 and i 100, len is 108 and the next block starts at 112.
            const u64 len = i - start + 8;
            putU32(data + start, static_cast<u32>(len));
            data[start + 4] = 0x55;
            data[start + 5] = 0x54;
            mParsedEnd = start + len + 4;
            found = true;
            i = mParsedEnd;
            continue;
        }
        ++i;
    }
    return found;
}

// Negative times become 0. wakeWaiter sets the same event, so a wake alone does not prove that
// count() has grown.
bool CompTpxStreams::waitForNewFrame(double seconds)
{
    return mNewFrame.wait(static_cast<unsigned>(std::max(0.0, seconds) * 1000.0));
}

u64 CompTpxStreams::count() const
{
    ThreadLock lock(&mSync);
    return mFrames.size();
}

// Blocks lie back to back, so one ends where the next starts. The newest ends at mParsedEnd, not
// mWritten, because bytes of an unfinished frame may follow it.
bool CompTpxStreams::frameRange(u64 index, u64* begin, u64* end) const
{
    ThreadLock lock(&mSync);
    if (index >= mFrames.size())
        return false;
    *begin = mFrames[index];
    *end = index + 1 < mFrames.size() ? mFrames[index + 1] : mParsedEnd;
    return true;
}

int CompTpxStreams::stream(u64 index, rv::IRefByteBuff* out)
{
    u64 begin = 0, end = 0;
    if (!out || !frameRange(index, &begin, &end))
        return logError(-1, "Frame %llu out of range (%llu frames)", static_cast<unsigned long long>(index),
                        static_cast<unsigned long long>(count()));
    out->setByte(mData.data() + begin, static_cast<size_t>(end - begin));
    return 0;
}

rv::IMpxFrame* CompTpxStreams::streamAsMpxFrame(u64 index)
{
    u64 begin = 0, end = 0;
    // The size test keeps the subtraction below from wrapping: a closing pattern at the very start
    // of a block gives just 12 bytes. A 112-byte block leaves 88 bytes, or 11 records.
    if (!frameRange(index, &begin, &end) || end - begin < FRAME_OVERHEAD)
        return nullptr;
    return bufferAsMpxFrame(mData.data() + begin + 6, static_cast<size_t>(end - begin - FRAME_OVERHEAD));
}

// Output that does not fit is dropped and the result is still 0; decodedBytes gives the full size.
// With r = 2 a group is written 3 times, 12 bytes. Fewer than 8 trailing source bytes are ignored.
int CompTpxStreams::decompress(const u8* src, size_t srcLen, char* dst, size_t dstLen)
{
    size_t out = 0;
    for (size_t p = 0; p + 8 <= srcLen; p += 8) {
        // r = 0xFFFFFFFF wraps to n = 0, which passes the limit test and writes nothing.
        const u32 n = getU32(src + p) + 1u;
        if (n > MAX_RUN)
            break;
        const size_t fit = std::min<size_t>(n, (dstLen - out) / 4);
        const u8* g = src + p + 4;
        char* d = dst + out;
        if (fit == 0)
            continue; // no whole group fits (also: no output at all)
        if (g[0] == g[1] && g[0] == g[2] && g[0] == g[3]) {
            std::memset(d, g[0], fit * 4);
        } else {
            u32 group;
            std::memcpy(&group, g, 4);
            for (size_t k = 0; k < fit; ++k)
                std::memcpy(d + 4 * k, &group, 4);
        }
        out += fit * 4;
    }
    return 0;
}

u64 CompTpxStreams::decodedBytes(const u8* src, size_t srcLen)
{
    u64 total = 0;
    for (size_t p = 0; p + 8 <= srcLen; p += 8) {
        const u32 n = getU32(src + p) + 1u;
        if (n > MAX_RUN)
            break;
        total += u64(n) * 4;
    }
    return total;
}

rv::IMpxFrame* CompTpxStreams::bufferAsMpxFrame(const u8* compressed, size_t length)
{
    if (!mDataMgr || mChips == 0)
        return nullptr;
    // Zero-filled, so a stream that ends early leaves zeros for the rest. For 4 chips this is
    // 458894 bytes, decoded into a 1024 x 256 frame.
    std::vector<char> scratch(mChips * CHIP_STREAM + 10, 0);
    decompress(compressed, length, scratch.data(), scratch.size());
    rv::IMpxFrame* frame = mDataMgr->createMpxFrame(mChips * 256, 256, 2);
    if (!frame)
        return nullptr;
    frame->reset();
    rv::RefDataBuff<u16> pixels;
    frame->pixelBuffer(&pixels, 0.0);
    if (pixels.data()) {
        deserializeMpx2(reinterpret_cast<const u8*>(scratch.data()), scratch.size(), pixels.data(), pixels.size(),
                        false);
        convertCountsMpx2(pixels.data(), pixels.size(), true);
    }
    return frame;
}

// Appends the frames not saved so far. The offsets are copied under the lock and the files written
// without it, so the writer thread can go on adding frames meanwhile.
int CompTpxStreams::save(const char* path, u32, u32)
{
    if (!path)
        return -1010;
    u64 n = 0, first = 0, end = 0;
    std::vector<u64> offsets;
    {
        ThreadLock lock(&mSync);
        n = mFrames.size();
        if (mSaved >= n)
            return 0;
        offsets.assign(mFrames.begin() + static_cast<long>(mSaved), mFrames.end());
        first = offsets.front();
        end = mParsedEnd;
    }
    // Both files are opened before anything is written, so that a failure
    // leaves neither changed and the next call writes the same frames.
    // The index follows the data file: a new (or empty) data file gets a new
    // index, whatever a stale ".idx" beside it holds.
    const std::string idxPath = std::string(path) + ".idx";
    const bool dataExists = fileExists(path);
    const bool freshData = !dataExists || getFileSize(path) == 0;
    File data(path, dataExists ? "ab" : "wb");
    if (!data)
        return -1010;
    File index(idxPath.c_str(), freshData ? "wb" : "ab");
    if (!index)
        return -1010;
    // The C standard leaves the initial position in append mode open, and ftello must give the
    // real end for the index entries.
    if (fseek64(data, 0, SEEK_END) != 0)
        return -1010;
    long long p = ftello(data);
    if (p < 0)
        return -1010;
    if (p == 0) {
        const u8 version = FILE_VERSION;
        if (std::fwrite(&version, 1, 1, data) != 1)
            return -1010;
        p = 1;
    }
    if (!writeAll(data, mData.data() + first, static_cast<size_t>(end - first)))
        return -1010;
    std::vector<u8> entries(offsets.size() * 8);
    for (size_t k = 0; k < offsets.size(); ++k) {
        // Turns a buffer offset into a file offset. Blocks at 0 and 112 in a new file get 1 and
        // 113; a later save starting at block 224 finds p = 225 and stores 225.
        const u64 e = offsets[k] - first + static_cast<u64>(p);
        for (int b = 0; b < 8; ++b)
            entries[k * 8 + b] = static_cast<u8>(e >> (8 * b));
    }
    // Buffered bytes may fail to be written only at close, so both closes must succeed before
    // mSaved moves.
    if (!writeAll(index, entries.data(), entries.size()) || data.close() != 0 || index.close() != 0)
        return -1010;
    ThreadLock lock(&mSync);
    // Frames completed during the writing are not in n and stay for the next call.
    mSaved = n;
    return 0;
}

// A missing file returns -1010 cast to u64, a number just below 2^64, which the caller must tell
// apart from a count.
u64 CompTpxStreams::getCountInFile(const char* path)
{
    if (!path || !fileExists(path))
        return static_cast<u64>(logError(-1010, "File %s does not exist", path ? path : ""));
    const std::string idxPath = std::string(path) + ".idx";
    if (!fileExists(idxPath))
        return static_cast<u64>(logError(-1010, "Index file %s does not exist", idxPath.c_str()));
    const long long size = getFileSize(idxPath.c_str());
    if (size < 0)
        return 0;
    return static_cast<u64>(size) / 8;
}

int CompTpxStreams::load(const char* path, u64 index)
{
    if (!path || !fileExists(path))
        return logError(-1010, "File %s does not exist", path ? path : "");
    const std::string idxPath = std::string(path) + ".idx";
    if (!fileExists(idxPath))
        return logError(-1010, "Index file %s does not exist", idxPath.c_str());
    const long long idxSize = getFileSize(idxPath.c_str());
    if (idxSize < 0)
        return logError(-1010, "Could not get size of file %s", idxPath.c_str());
    const long long dataSize = getFileSize(path);
    if (dataSize < 0)
        return logError(-1010, "Could not get size of file %s", path);
    const u64 entries = static_cast<u64>(idxSize) / 8;
    if (index >= entries)
        return logError(-1013, "Corrupted index file.");

    File idx(idxPath.c_str(), "rb");
    if (!idx)
        return logError(-1010, "Could not open file %s", idxPath.c_str());
    u8 raw[16] = {};
    // A frame ends where the next entry starts; the last one has no next entry and ends with the
    // data file.
    const size_t want = index + 1 < entries ? 16 : 8;
    if (fseek64(idx, static_cast<long long>(index * 8), SEEK_SET) != 0 || std::fread(raw, 1, want, idx) != want)
        return logError(-1013, "Corrupted index file.");
    u64 start = 0, end = static_cast<u64>(dataSize);
    for (int b = 0; b < 8; ++b)
        start |= static_cast<u64>(raw[b]) << (8 * b);
    if (want == 16) {
        end = 0;
        for (int b = 0; b < 8; ++b)
            end |= static_cast<u64>(raw[8 + b]) << (8 * b);
    }
    // Offset 0 holds the version byte, so no block starts there. Checked before block is sized
    // from these numbers.
    if (start < 1 || start >= end || end > static_cast<u64>(dataSize) || end - start < FRAME_OVERHEAD)
        return logError(-1013, "Corrupted index file.");

    File data(path, "rb");
    if (!data)
        return logError(-1010, "Could not open file %s", path);
    u8 version = 0;
    if (std::fread(&version, 1, 1, data) != 1 || version != FILE_VERSION)
        return logError(-1013, "Unknown file (%s) version (%d)", path, version);
    std::vector<u8> block(static_cast<size_t>(end - start));
    if (fseek64(data, static_cast<long long>(start), SEEK_SET) != 0 || !readAll(data, block.data(), block.size()))
        return logError(-1013, "Could not read frame %llu from file %s", static_cast<unsigned long long>(index), path);
    rv::IMpxFrame* frame = bufferAsMpxFrame(block.data() + 6, block.size() - FRAME_OVERHEAD);
    if (!frame)
        return logError(-1013, "Could not read frame %llu from file %s", static_cast<unsigned long long>(index), path);
    // A failed load never gets here and leaves the earlier mLoadedFrame in place.
    mLoadedFrame = frame;
    return 0;
}

} // namespace HwOvarin
