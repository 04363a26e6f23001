#include "RvhostHitCounter.h"

#include "runtime/FileUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <utility>

RvhostHitCounter::RvhostHitCounter(std::string path) : mPath(std::move(path))
{
    mText = getFileExt(mPath.c_str()) != std::string("t3p");
}

void RvhostHitCounter::line(const char* text, size_t size)
{
    if (mHeader) { // "Index\tMatrix Index\t..."
        mHeader = false;
        return;
    }
    while (size > 0 && (text[size - 1] == '\r' || text[size - 1] == '\n'))
        size--;
    if (size == 0)
        return;
    // the last column holds 10 or 20 on marker lines, never on hits
    size_t from = size;
    while (from > 0 && text[from - 1] != '\t')
        from--;
    const size_t n = size - from;
    const bool marker = n == 2 && (text[from] == '1' || text[from] == '2') && text[from + 1] == '0';
    if (!marker)
        mHits++;
}

bool RvhostHitCounter::update()
{
    if (!mText) {
        struct stat st;
        if (::stat(mPath.c_str(), &st) != 0)
            return errno == ENOENT;
        mHits = static_cast<long long>(st.st_size) / 16;
        return true;
    }
    File f(mPath.c_str(), "rb");
    if (!f)
        return errno == ENOENT;
    if (std::fseek(f, static_cast<long>(mRead), SEEK_SET) != 0)
        return false;
    static thread_local char buf[1 << 16];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        mRead += static_cast<long long>(got);
        const char* p = buf;
        const char* end = buf + got;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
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
    return !std::ferror(f);
}

long long RvhostHitCounter::hits() const
{
    if (!mText || mPartial.empty() || mHeader)
        return mHits;
    RvhostHitCounter last(*this);
    last.line(mPartial.data(), mPartial.size());
    return last.mHits;
}
