/*
 * Counts the hits in a file that is still being written, then checks that the bytes counted are
 * still the ones the file holds. update opens the file once and on each call reads only what was
 * added past mRead, feeding it to a running checksum and, for t3pa, to a line splitter. verify
 * makes a last update, then reads the file again from the start and compares length and checksum.
 * The first problem is kept in mProblem and makes later updates and verify fail. hits can be asked
 * for between updates.
 */
#include "RvhostHitCounter.h"

#include "runtime/FileUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Whether a t3pa line (without its end) is a hit: the last column holds 10
// or 20 on marker lines, never on hits; an empty line is none.
bool hitLine(const char* text, size_t size)
{
    while (size > 0 && (text[size - 1] == '\r' || text[size - 1] == '\n'))
        size--;
    if (size == 0)
        return false;
    size_t from = size;
    // Finds the start of the last column; a line without a tab is a single column. A last column
    // of "10" marks a marker line, while "110" or "1" does not.
    while (from > 0 && text[from - 1] != '\t')
        from--;
    const size_t n = size - from;
    return !(n == 2 && (text[from] == '1' || text[from] == '2') && text[from + 1] == '0');
}

// Folds one 64-bit word into the running value. The rotation and the multiplication make the
// result depend on the order of the words, so swapped data is noticed too. It is a checksum, not a
// cryptographic hash.
uint64_t mix(uint64_t h, uint64_t w)
{
    h ^= w * 0xC2B2AE3D27D4EB4Full;
    h = (h << 31) | (h >> 33);
    return h * 0x9E3779B97F4A7C15ull;
}

constexpr size_t CHUNK = 1 << 16;

} // namespace

// The result does not depend on how the data is cut up: 13 bytes leave 5 in word, and a further 5
// bytes complete that word with 3 and leave 2, just as 18 bytes at once would. This needs a
// little-endian machine, where memcpy yields the same word as the byte shifts.
void RvhostHitCounter::Sum::add(const unsigned char* data, size_t size)
{
    size_t i = 0;
    while (bytes != 0 && i < size) { // the word begun by the last piece
        word |= uint64_t(data[i++]) << (8 * bytes);
        if (++bytes == 8) {
            h = mix(h, word);
            word = 0;
            bytes = 0;
        }
    }
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        h = mix(h, w);
    }
    for (; i < size; i++)
        word |= uint64_t(data[i]) << (8 * bytes++);
}

// Mixes in the unfinished word and its byte count without changing the sum, so adding can go on
// afterwards. The count tells a tail of one zero byte from a tail of two.
uint64_t RvhostHitCounter::Sum::value() const
{
    return mix(mix(h, word), bytes);
}

// Kind 1 is counted by size and kind 2 by lines. Any other extension gets kind 0: its bytes are
// still summed and verified, but hits stays 0.
RvhostHitCounter::RvhostHitCounter(std::string path) : mPath(std::move(path))
{
    const std::string ext = getFileExt(mPath.c_str());
    mKind = ext == "t3p" ? 1 : ext == "t3pa" ? 2 : 0;
}

RvhostHitCounter::~RvhostHitCounter()
{
    if (mFd >= 0)
        ::close(mFd);
}

// Keeps the first text only, since later failures may just follow from it. Returning false lets
// callers report and leave in one statement.
bool RvhostHitCounter::fail(const std::string& text)
{
    if (mProblem.empty())
        mProblem = text;
    return false;
}

void RvhostHitCounter::line(const char* text, size_t size)
{
    if (mHeader) { // "Index\tMatrix Index\t..."
        mHeader = false;
        return;
    }
    mHits += hitLine(text, size);
}

// Asks whether the path still leads to the file held open. The open descriptor keeps that inode
// from being used again, so an equal device and inode number means the same file.
bool RvhostHitCounter::sameFile()
{
    struct stat st;
    if (::stat(mPath.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return fail("the hit file being written was removed before rvhost finished it (" + std::to_string(mRead) +
                        " bytes counted)");
        return fail(std::string("the hit file being written cannot be looked at: ") + std::strerror(errno));
    }
    if (st.st_dev != mDev || st.st_ino != mIno)
        return fail("the hit file being written was removed or replaced (by another file of its name) before "
                    "rvhost finished it");
    return true;
}

bool RvhostHitCounter::readOn()
{
    struct stat st;
    if (::fstat(mFd, &st) != 0)
        return fail(std::string("the hit file being written cannot be looked at: ") + std::strerror(errno));
    // A size below mRead means counted bytes are gone; pread would only report end of file there
    // and the loss would pass as "nothing new".
    if (st.st_size < mRead)
        return fail("the hit file being written was cut short before rvhost finished it: it holds " +
                    std::to_string(static_cast<long long>(st.st_size)) + " bytes of the " + std::to_string(mRead) +
                    " written");
    static thread_local std::vector<char> buf(CHUNK);
    for (;;) {
        // Reading at mRead, not at a shared file position, lets each call go on exactly where the
        // last one stopped.
        const ssize_t got = ::pread(mFd, buf.data(), buf.size(), static_cast<off_t>(mRead));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(std::string("the hit file being written cannot be read back: ") + std::strerror(errno));
        }
        if (got == 0)
            return true;
        mRead += got;
        mSum.add(reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(got));
        if (mKind != 2)
            continue;
        const char* p = buf.data();
        const char* end = p + got;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
                // A line may be split between two chunks or two updates; its start waits here
                // until the newline arrives, so it is counted once and as a whole.
                mPartial.append(p, end);
                break;
            }
            if (mPartial.empty()) {
                line(p, static_cast<size_t>(nl - p));
            } else {
                mPartial.append(p, nl);
                line(mPartial.data(), mPartial.size());
                mPartial.clear();
            }
            p = nl + 1;
        }
    }
}

bool RvhostHitCounter::update(bool madeNow)
{
    if (!mProblem.empty())
        return false;
    if (mFd < 0) {
        mFd = ::open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (mFd < 0 && errno == ENOENT && madeNow)
            return fail("the hit file being written was removed before rvhost finished it (0 bytes counted)");
        // A file that is not there yet is no failure unless madeNow says it was made: the call
        // returns true with mFd still negative, and the next one tries again.
        if (mFd < 0)
            return errno == ENOENT || fail(std::string("the hit file being written cannot be read back: ") +
                                           std::strerror(errno));
        struct stat st;
        if (::fstat(mFd, &st) != 0)
            return fail(std::string("the hit file being written cannot be looked at: ") + std::strerror(errno));
        mDev = st.st_dev;
        mIno = st.st_ino;
    } else if (!sameFile()) {
        return false;
    }
    return readOn();
}

long long RvhostHitCounter::hits() const
{
    // Each t3p record takes 16 bytes, so 40 bytes read give 2 hits and the unfinished third is
    // left out.
    if (mKind == 1)
        return mRead / 16;
    if (mKind != 2)
        return 0;
    // A last line without its newline counts if it looks like a hit, but is not added to mHits;
    // when its end arrives, line counts it without doubling.
    return mHits + (!mHeader && !mPartial.empty() && hitLine(mPartial.data(), mPartial.size()) ? 1 : 0);
}

bool RvhostHitCounter::verify()
{
    if (!update())
        return false;
    if (mFd < 0) // never made: nothing was counted, nothing to hold
        return fail("the hit file being written was not made");
    struct stat st;
    if (::fstat(mFd, &st) != 0)
        return fail(std::string("the hit file being written cannot be looked at: ") + std::strerror(errno));
    // update has just read to the end, so any difference means the file changed since then.
    if (st.st_size != mRead)
        return fail("the hit file being written was changed before rvhost finished it: it holds " +
                    std::to_string(static_cast<long long>(st.st_size)) + " bytes, not the " + std::to_string(mRead) +
                    " written");
    if (mKind == 1 && mRead % 16 != 0)
        return fail("the hit file being written ends in a record cut short (" + std::to_string(mRead) + " bytes)");
    // the bytes counted, all of them still there and the same
    Sum again;
    long long at = 0;
    static thread_local std::vector<char> buf(CHUNK);
    while (at < mRead) {
        // Limited to the bytes counted, so anything appended during this pass stays out of the
        // comparison.
        const size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(buf.size()), mRead - at));
        const ssize_t got = ::pread(mFd, buf.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(std::string("the hit file being written cannot be read back: ") + std::strerror(errno));
        if (got == 0)
            return fail("the hit file being written was cut short before rvhost finished it: it holds " +
                        std::to_string(at) + " bytes of the " + std::to_string(mRead) + " written");
        again.add(reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(got));
        at += got;
    }
    if (again.value() != mSum.value())
        return fail("the hit file being written was changed before rvhost finished it: its bytes are not those "
                    "written");
    // Looked at once more because the path could have been replaced during the second reading,
    // which goes through the open descriptor and would not notice.
    return sameFile();
}
