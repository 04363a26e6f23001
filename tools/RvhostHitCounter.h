// The hits in a hit file written by a Timepix3 container, counted as the
// file grows: each update reads only what was added since the one before, so
// that the count at the end of a long run costs no second pass over the file.
#ifndef RVHOST_HIT_COUNTER_H
#define RVHOST_HIT_COUNTER_H

#include <string>

class RvhostHitCounter {
public:
    // path ends in .t3p (16-byte records) or .t3pa (text: a header line,
    // then a line a hit or marker).
    explicit RvhostHitCounter(std::string path);

    // Counts what the file gained since the last update; false when it
    // cannot be read (a file not made yet holds no hits).
    bool update();
    // The hits counted: t3p records, or t3pa lines other than the header and
    // the marker lines (10 or 20 in the last column); a last line still
    // without its end is counted too.
    long long hits() const;

private:
    void line(const char* text, size_t size);

    std::string mPath;
    bool mText;
    long long mRead = 0;   // bytes of the file counted
    long long mHits = 0;   // complete lines (or records) counted
    bool mHeader = true;   // the header line is still to come
    std::string mPartial;  // the last line's beginning, while it has no end
};

#endif // RVHOST_HIT_COUNTER_H
