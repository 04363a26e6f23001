// The hits in a hit file written by a Timepix3 container, counted as the
// file grows: each update reads only what was added since the one before, so
// that the count at the end of a long run costs no second decoding pass over
// the file. What was counted is also what the file must still hold at the
// end: the counter reads through a descriptor of its own, keeps a checksum
// of the bytes it counted, and verify finds a file that was removed,
// replaced, cut shorter or changed since (one quick pass over its bytes).
#ifndef RVHOST_HIT_COUNTER_H
#define RVHOST_HIT_COUNTER_H

#include <cstdint>
#include <string>
#include <sys/types.h>

class RvhostHitCounter {
public:
    // path ends in .t3p (16-byte records) or .t3pa (text: a header line,
    // then a line a hit or marker); any other file (.t3r) is followed and
    // verified, its hits not counted (hits() 0).
    explicit RvhostHitCounter(std::string path);
    ~RvhostHitCounter();
    RvhostHitCounter(const RvhostHitCounter&) = delete;
    RvhostHitCounter& operator=(const RvhostHitCounter&) = delete;

    // Counts what the file gained since the last update; false when it
    // cannot be read or is no longer the file counted so far (problem()
    // says how). A file not made yet holds no hits.
    // madeNow: a save has just written the file, so it must be there (one
    // not there was removed under the save).
    bool update(bool madeNow = false);
    // The hits counted: t3p records, or t3pa lines other than the header and
    // the marker lines (10 or 20 in the last column); a last line still
    // without its end is counted too.
    long long hits() const;
    // Whether the file was seen (made by a save) yet.
    bool seen() const { return mFd >= 0; }
    // The last update, then whether the file under the path is still the
    // one counted, as long as what was counted and with the same bytes;
    // false with problem() set otherwise.
    bool verify();
    // What went wrong ("" while nothing did).
    const std::string& problem() const { return mProblem; }

private:
    // A checksum of a run of bytes that does not depend on how they are cut
    // into pieces.
    struct Sum {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        uint64_t word = 0; // the bytes of the next whole word so far
        unsigned bytes = 0;
        void add(const unsigned char* data, size_t size);
        uint64_t value() const;
    };

    // Counts and sums the bytes of the file from offset mRead on.
    bool readOn();
    void line(const char* text, size_t size);
    bool fail(const std::string& text);
    // Whether the path still names the file the descriptor reads (problem set otherwise).
    bool sameFile();

    std::string mPath;
    int mKind;             // 0 other (bytes only), 1 t3p, 2 t3pa
    int mFd = -1;          // the file counted, once seen
    dev_t mDev = 0;
    ino_t mIno = 0;
    long long mRead = 0;   // bytes of the file counted
    long long mHits = 0;   // complete lines counted (t3pa)
    bool mHeader = true;   // the header line is still to come
    std::string mPartial;  // the last line's beginning, while it has no end
    Sum mSum;              // of the bytes counted
    std::string mProblem;
};

#endif // RVHOST_HIT_COUNTER_H
