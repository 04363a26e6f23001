// The pixel log of TpxPixels: a text file "*.plog" holding a metadata block
// and, per frame, a header line "[Frame n, start, acq s]" and one
// "index<TAB>value" line per pixel, with a binary index "*.plog.idx" that
// holds the byte position of every frame header (one u64 per frame).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/FileUtils.h"
#include "data/MetaData.h"
#include "data/MetaText.h"
#include "runtime/StrUtils.h"
#include "data/TpxPixels.h"

namespace {

const size_t LINE_LIMIT = 9997;         // longer lines are skipped
const long long COUNT_TAIL = 900000;    // getCountInFile reads only this much of an unindexed log
const size_t META_LIMIT = 1000;         // metadata items of this size or more are not written
const size_t PLOG_ENTRY_BYTES = 4;

std::string indexPath(const char* path) { return std::string(path) + ".idx"; }

// Reads the next line without its line feed. A line of more than LINE_LIMIT
// characters is read to its end and reported as too long. False at the end
// of the file.
bool tpxPixelsPlogReadLine(FILE* f, std::string& line, bool& tooLong)
{
    line.clear();
    tooLong = false;
    // getc_unlocked skips the lock stdio takes per character, so no other thread may use f
    // meanwhile. A last line without a line feed is still returned, and an empty line returns true
    // with line empty.
    int c = getc_unlocked(f);
    if (c == EOF)
        return false;
    while (c != EOF && c != '\n') {
        if (line.size() < LINE_LIMIT)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
        c = getc_unlocked(f);
    }
    return true;
}

// Writes v in decimal (at most 5 digits for a u16 value); returns the end.
inline char* putDecimal(char* out, unsigned v)
{
    // Digits come out lowest first and are copied back in reverse: 259 is collected as 9, 5, 2.
    // The do loop gives 0 its one digit, and no terminating zero is written.
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *out++ = digits[--n];
    return out;
}

// Reads two integers as "%d\t%d" does (white space before each, a sign,
// digits); false when either is missing.
inline bool parsePixelLine(const char* line, long* first, long* second)
{
    // strtol leaves end at its start when it finds no digits, which tells a missing number from 0.
    // An empty line, or "259" alone, gives false.
    char* end;
    *first = std::strtol(line, &end, 10);
    if (end == line)
        return false;
    const char* next = end;
    *second = std::strtol(next, &end, 10);
    return end != next;
}

// "[Frame %d" at the start of a header-like line (at least 7 characters,
// beginning with "["): the frame number, or false.
bool headerNumber(const std::string& line, int* number)
{
    if (line.size() < 7 || line[0] != '[')
        return false;
    return std::sscanf(line.c_str(), "[Frame %d", number) == 1;
}

// The value of a small integer element as printf expects it.
template <typename T>
auto printfArg(T v)
{
    // Types below int are widened to int or unsigned, to match %d and %u; wider ones, such as u64
    // for %lu, pass unchanged.
    if constexpr (std::is_integral<T>::value && sizeof(T) < sizeof(int))
        return static_cast<typename std::conditional<std::is_signed<T>::value, int, unsigned>::type>(v);
    else
        return v;
}

double metaDouble(const std::map<std::string, MetaData*>& metas, const char* name)
{
    auto it = metas.find(name);
    if (it == metas.end() || !it->second || it->second->size() < sizeof(double) || !it->second->data())
        return 0.0;
    double v;
    std::memcpy(&v, it->second->data(), sizeof(v));
    return v;
}

} // namespace

std::string TpxPixels::doubleToString(double* values, size_t count) { return doublesText(values, count); }

template <typename T>
void TpxPixels::saveFrameBufferAscii(FILE* file, T* data, size_t count, const char* format)
{
    for (size_t i = 0; i < count; ++i)
        if (data[i] != 0)
            std::fprintf(file, format, static_cast<unsigned>(i), printfArg(data[i]));
}

// items is a copy, so the size added below does not show in the caller's map. The caller keeps
// owning its items; only those in temporary are deleted here, after the loop that writes them.
int TpxPixels::saveMetas(FILE* file, std::map<std::string, MetaData*> items)
{
    std::vector<MetaData*> temporary;
    if (items.find("Width") == items.end()) {
        int w = static_cast<int>(mWidth), h = static_cast<int>(mHeight);
        temporary.push_back(new MetaData("Width", "Width", DT_I32, &w, sizeof(w)));
        items["Width"] = temporary.back();
        if (items.find("Height") == items.end()) {
            temporary.push_back(new MetaData("Height", "Height", DT_I32, &h, sizeof(h)));
            items["Height"] = temporary.back();
        }
    }
    std::fputs("[File Meta Data]\n", file);
    for (const auto& item : items) {
        const MetaData* m = item.second;
        if (!m || m->size() >= META_LIMIT)
            continue;
        std::fprintf(file, "%s:%s\n", item.first.c_str(), metaDataText(m).c_str());
    }
    std::fputs("\n", file);
    for (MetaData* m : temporary)
        delete m;
    return 0;
}

int TpxPixels::saveMetas(FILE* file)
{
    // Unlike the other overload, this adds the size to the object's own metadata, where it stays
    // and is copied onto later frames.
    if (!hasMetaData("Width")) {
        int w = static_cast<int>(mWidth), h = static_cast<int>(mHeight);
        addMetaData("Width", "Width", DT_I32, &w, sizeof(w));
        addMetaData("Height", "Height", DT_I32, &h, sizeof(h));
    }
    return saveMetas(file, mMetaData);
}

// Tells a new log from one to continue by its size and checks the index before opening either
// file, so a refused log is left untouched. number is the count of frames already indexed: an
// index of 24 bytes gives 3, and the callers write the next frame as 4.
template <typename WriteMetas>
int TpxPixels::openLogForAppend(const char* path, FILE** log, FILE** index, u64* number, WriteMetas writeMetas)
{
    const std::string idx = indexPath(path);
    long long logSize = fileExists(path) ? getFileSize(path) : 0;
    if (logSize < 0)
        logSize = 0;
    // A log with frames cannot go on without its index; an empty or new log
    // starts a new index (a leftover index of an older log is replaced).
    if (logSize > 0 && !fileExists(idx.c_str()))
        return logError(-1012, "Cannot continue writting in to file %s. Missing index file.", path);
    long long indexSize = 0;
    if (logSize > 0) {
        indexSize = getFileSize(idx.c_str());
        if (indexSize < 0 || indexSize % 8 != 0)
            return logError(-1012, "Cannot continue writting in to file %s. Invalid index file %s.", path,
                            idx.c_str());
    }
    if (!getFileDir(path).empty() && !fileExists(getFileDir(path)))
        createFilePath(path);

    FILE* l = std::fopen(path, logSize > 0 ? "a" : "w");
    if (!l)
        return logError(-1010, "Cannot open file: %s", path);
    // In append mode the position before the first write need not be the end of the file, and
    // writeFrameHeader stores that position in the index.
    fseek64(l, 0, SEEK_END);
    if (logSize == 0)
        writeMetas(l);
    FILE* i = std::fopen(idx.c_str(), logSize > 0 ? "ab" : "wb");
    if (!i) {
        std::fclose(l);
        return logError(-1010, "Cannot open file: %s", idx.c_str());
    }
    *log = l;
    *index = i;
    *number = static_cast<u64>(indexSize) / 8;
    return 0;
}

// The position is taken before the header is written, so the index entry points at its "[" and
// load can seek straight to it. The line holds start time, then acquisition time, as in "[Frame 3,
// 12.500000, 0.100000 s]"; load parses this order.
int TpxPixels::writeFrameHeader(FILE* log, FILE* index, u64 number, double startTime, double acqTime)
{
    u64 pos = static_cast<u64>(ftell64(log));
    if (std::fwrite(&pos, sizeof(pos), 1, index) != 1)
        return -1;
    std::fprintf(log, "[Frame %u, %f, %f s]\n", static_cast<unsigned>(number), startTime, acqTime);
    return 0;
}

namespace {

// Closes both files; -1 when a write did not reach them.
int closeLog(FILE* log, FILE* index)
{
    // The error flags have to be read before fclose ends the streams. fclose can fail too, as it
    // writes out what is still buffered, and it stands left of || so that an earlier error does
    // not skip it.
    bool bad = std::ferror(log) || std::ferror(index);
    bad = std::fclose(log) != 0 || bad;
    bad = std::fclose(index) != 0 || bad;
    return bad ? -1 : 0;
}

} // namespace

// Takes the records under the lock, formats them without it, and moves the saved count only once
// both files are closed without error. Both u32 arguments are ignored.
int TpxPixels::save(const char* path, u32, u32)
{
    if (!path || !str::endsWith(path, "plog"))
        return logError(-1012, "Invalid file type (*.%s). File type has to be pixel log (*.plog)",
                        getFileExt(path));

    // records to write, taken under the lock; the pixel bytes below them stay in place
    std::vector<TpxPixelFrameInfo> records;
    u64 snapshot;
    {
        ThreadLock lock(&mFrameLock);
        snapshot = mFrameCount;
        for (u64 k = mSavedCount; k < snapshot && k < mFrameCapacity; ++k)
            records.push_back(record(k));
    }

    FILE* log = nullptr;
    FILE* index = nullptr;
    u64 number = 0;
    int rc = openLogForAppend(path, &log, &index, &number, [this](FILE* f) { saveMetas(f); });
    if (rc)
        return rc;

    const u8* bytes = mPixels.data();
    const u64 limit = mPixels.size();
    for (const TpxPixelFrameInfo& rec : records) {
        // A frame without pixels gets no header and no number, so log numbers can fall behind the
        // frame indexes: of frames 0, 1 and 2 with 1 empty, frame 2 is logged as 2 in a new log.
        if (rec.first >= rec.end)
            continue;
        writeFrameHeader(log, index, ++number, rec.startTime, rec.acqTime);
        const u64 end = std::min(rec.end, limit);
        // "%u\t%u\n" per entry (pixel index, value), formatted by hand
        char text[8192];
        size_t used = 0;
        for (u64 p = rec.first; p + PLOG_ENTRY_BYTES <= end; p += PLOG_ENTRY_BYTES) {
            // An entry takes at most 12 characters (two numbers of 5 digits, a tab, a line feed),
            // so writing out above 8176 leaves room for it and for the line feed after the loop.
            if (used > sizeof(text) - 16) {
                std::fwrite(text, 1, used, log);
                used = 0;
            }
            char* out = text + used;
            out = putDecimal(out, bytes[p + 2] | (bytes[p + 3] << 8));
            *out++ = '\t';
            out = putDecimal(out, bytes[p] | (bytes[p + 1] << 8));
            *out++ = '\n';
            used = static_cast<size_t>(out - text);
        }
        text[used++] = '\n';
        std::fwrite(text, 1, used, log);
    }
    // The saved count stays as it was on this path, so the next save takes the same frames again.
    if (closeLog(log, index))
        return logError(-1010, "Cannot write file: %s", path);

    ThreadLock lock(&mFrameLock);
    // snapshot and not mFrameCount: frames added during the write are left for the next save.
    mSavedCount = snapshot;
    return 0;
}

// Logs one dense matrix without touching the frames held; zero elements get no line. The times
// come from metas, 0 where missing.
int TpxPixels::saveFrameToPixelLog(const char* path, void* data, _DataType type, u32 width, u32 height,
                                   std::map<std::string, MetaData*>& metas)
{
    if (!path)
        return logError(-1010, "Cannot open file: %s", "");
    FILE* log = nullptr;
    FILE* index = nullptr;
    u64 number = 0;
    int rc = openLogForAppend(path, &log, &index, &number, [this, &metas](FILE* f) { saveMetas(f, metas); });
    if (rc)
        return rc;
    writeFrameHeader(log, index, ++number, metaDouble(metas, "Start time"), metaDouble(metas, "Acq time"));

    const size_t count = data ? static_cast<size_t>(width) * height : 0;
    // Each format has to fit what printfArg returns for that type. %lg keeps six significant
    // digits.
    switch (type) {
    case DT_BYTE: saveFrameBufferAscii(log, static_cast<u8*>(data), count, "%u\t%u\n"); break;
    case DT_I16: saveFrameBufferAscii(log, static_cast<i16*>(data), count, "%u\t%d\n"); break;
    case DT_U16: saveFrameBufferAscii(log, static_cast<u16*>(data), count, "%u\t%u\n"); break;
    case DT_I32: saveFrameBufferAscii(log, static_cast<i32*>(data), count, "%u\t%d\n"); break;
    case DT_U32: saveFrameBufferAscii(log, static_cast<u32*>(data), count, "%u\t%u\n"); break;
    case DT_U64: saveFrameBufferAscii(log, static_cast<u64*>(data), count, "%u\t%lu\n"); break;
    case DT_DOUBLE: saveFrameBufferAscii(log, static_cast<double*>(data), count, "%u\t%lg\n"); break;
    default:
        closeLog(log, index);
        return -1;
    }
    std::fputs("\n", log);
    if (closeLog(log, index))
        return logError(-1010, "Cannot write file: %s", path);
    return 0;
}

// Reads name:value lines up to the first frame header, takes over the matrix size and adds three
// known items where the object lacks them. Returns -1 for a file that cannot be opened and -1012
// for a size out of range, which leaves width and height unchanged.
int TpxPixels::loadMetaData(const char* path)
{
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f)
        return -1;
    std::map<std::string, std::string> keys;
    std::string line;
    bool tooLong;
    while (tpxPixelsPlogReadLine(f, line, tooLong)) {
        if (tooLong || line.size() + 1 < 3)  // the line feed counts
            continue;
        // "[Frame" has r at this place; "[File Meta Data]" has i and falls through to the colon
        // test. For a line of two characters line[2] is the string's terminating zero.
        if (line[0] == '[' && line[2] == 'r')  // a frame header ends the block
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size())
            continue;
        size_t next = line.find(':', colon + 1);
        // The value ends at a second colon: "Note:a:b" gives a. A later line with the same name
        // replaces the earlier value.
        std::string value = line.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
        if (!value.empty() && value.back() == '\r')
            value.pop_back();
        if (value.empty())
            continue;
        keys[line.substr(0, colon)] = value;
    }
    std::fclose(f);

    int rc = 0;
    auto has = [&keys](const char* k) { return keys.find(k) != keys.end(); };
    if (has("Width") || has("Height")) {
        long long w = has("Width") ? str::toNumDef<long long>(keys["Width"], 256) : static_cast<long long>(mWidth);
        long long h = has("Height") ? str::toNumDef<long long>(keys["Height"], 256) : static_cast<long long>(mHeight);
        // Checking the sides first keeps the product within 2 to the power 32. 65536 x 256 is
        // exactly the limit of 16777216 and passes; 65536 x 257 does not.
        if (w < 1 || h < 1 || w > 65536 || h > 65536 || static_cast<u64>(w * h) > MAX_LOG_FRAME_PIXELS) {
            rc = logError(-1012, "Invalid frame size %lld x %lld in file %s", w, h, path);
        } else {
            mWidth = static_cast<u64>(w);
            mHeight = static_cast<u64>(h);
        }
    }
    if (has("ChipboardID") && !hasMetaData("ChipboardID")) {
        const std::string& v = keys["ChipboardID"];
        addMetaData("ChipboardID", "Chipboard ID", DT_CHAR, v.data(), v.size());
    }
    if (has("HV") && !hasMetaData("HV")) {
        double hv = str::toNumDef<double>(keys["HV"], 0.0);
        addMetaData("HV", "High voltage [V]", DT_DOUBLE, &hv, sizeof(hv));
    }
    if (has("Tarvo version") && !hasMetaData("Tarvo version")) {
        const std::string& v = keys["Tarvo version"];
        addMetaData("Tarvo version", "Tarvo version", DT_CHAR, v.data(), v.size());
    }
    return rc;
}

i64 TpxPixels::getCountInFile(const char* path)
{
    if (!path)
        return -1;
    const std::string idx = indexPath(path);
    if (fileExists(idx.c_str())) {
        long long size = getFileSize(idx.c_str());
        // 80 bytes mean 10 frames; a partial entry at the end is not counted.
        return size < 0 ? -1 : size / 8;
    }
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    long long size = getFileSize(path);
    if (size > COUNT_TAIL && fseek64(f, size - COUNT_TAIL, SEEK_SET) != 0) {
        std::fclose(f);
        return -2;
    }
    i64 last = -1;
    std::string line;
    bool tooLong;
    while (tpxPixelsPlogReadLine(f, line, tooLong)) {
        int n;
        // Frames are numbered from 1 upwards, so the last header's number is the count.
        if (!tooLong && headerNumber(line, &n))
            last = n;
    }
    std::fclose(f);
    return last;
}

i64 TpxPixels::findFramePosition(FILE* file, int number)
{
    std::string line;
    bool tooLong;
    for (;;) {
        i64 pos = ftell64(file);
        if (!tpxPixelsPlogReadLine(file, line, tooLong))
            return -1;
        int n;
        if (!tooLong && headerNumber(line, &n) && n == number)
            return pos;
    }
}

// Stops at the next header of whatever number. The caller may start inside a line: a cut header no
// longer starts with "[Frame", so the next whole one is found. -1 in number stands for the end of
// the file.
i64 TpxPixels::findNextFramePosition(FILE* file, int* number)
{
    std::string line;
    bool tooLong;
    for (;;) {
        i64 pos = ftell64(file);
        if (!tpxPixelsPlogReadLine(file, line, tooLong)) {
            *number = -1;
            return pos;
        }
        int n;
        if (!tooLong && headerNumber(line, &n) && n >= 0) {
            *number = n;
            return pos;
        }
    }
}

// Bisects on byte positions, which relies on header numbers rising through the file. Take headers
// 1, 2, 3 at bytes 100, 400, 700 of 1000 and number 2: from byte 500 the next header is 3, so high
// becomes 500; 3 is within one of 2, so a scan from low, still 0, returns 400.
i64 TpxPixels::findFrame(FILE* file, int number, i64 fileSize)
{
    i64 low = 0, high = fileSize, position = 0;
    int found = -1;
    while (high > low && found != number) {
        const i64 mid = low + (high - low) / 2;
        if (found != -1 && (found > number ? found - number : number - found) < 2) {
            // close by: scan forward from the last position known to lie before the frame
            if (fseek64(file, low, SEEK_SET) != 0)
                return -1;
            position = findFramePosition(file, number);
            return position < 0 ? -1 : position;
        }
        if (fseek64(file, mid, SEEK_SET) != 0)
            return -1;
        int next = -1;
        const i64 pos = findNextFramePosition(file, &next);
        const i64 oldLow = low, oldHigh = high;
        if (next < 0) {
            // no header after mid: the frame, if any, starts before it
            high = mid;
        } else {
            found = next;
            position = pos;
            if (number < found)
                high = mid;
            else if (number > found)
                low = pos;
        }
        // If neither bound moved, the next round would be the same again, without end.
        if (found != number && low == oldLow && high == oldHigh)
            return -1;
    }
    if (found == number)
        return position;
    // the window closed without a hit: one scan from its start settles it
    if (found != -1 && fseek64(file, low, SEEK_SET) == 0) {
        i64 pos = findFramePosition(file, number);
        return pos < 0 ? -1 : pos;
    }
    return -1;
}

// Finds the frame's byte position through the index or, without one, by findFrame, then makes room
// for one frame and parses its lines into record 0. The frames held before are given up once the
// buffer is sized anew, also if a later step fails.
int TpxPixels::load(const char* path, u64 index)
{
    if (!path)
        return logError(-1010, "Cannot open log file: %s", "");
    // Log numbers start at 1, so the index plus 1 has to fit an int: 0x7FFFFFFE is the last one
    // accepted.
    if (index >= 0x7FFFFFFF)
        return logError(-1011, "Frame %llu not found in file %s", static_cast<unsigned long long>(index), path);
    const int number = static_cast<int>(index) + 1;
    const std::string idx = indexPath(path);
    i64 position = 0;
    if (!fileExists(idx.c_str())) {
        long long size = getFileSize(path);
        {
            ThreadLock lock(&mFrameLock);
            if (mFrameCount == 0) {
                i64 n = getCountInFile(path);
                if (n > 0)
                    mFrameCount = static_cast<u64>(n);
            }
        }
        FILE* log = std::fopen(path, "r");
        if (!log)
            return logError(-1010, "Cannot open log file: %s", path);
        position = findFrame(log, number, size);
        std::fclose(log);
        if (position < 0)
            return logError(-1010, "Cannot find frame in file %s.", path);
    } else {
        FILE* f = std::fopen(idx.c_str(), "rb");
        if (!f)
            return logError(-1010, "Cannot open index file: %s", idx.c_str());
        // Frame 0 needs no entry: from byte 0 the header search below passes the metadata block
        // and meets it first. Index 3 reads the 8 bytes at 24.
        if (index > 0) {
            u64 pos = 0;
            bool ok = fseek64(f, static_cast<long long>(index * 8), SEEK_SET) == 0 &&
                      std::fread(&pos, sizeof(pos), 1, f) == 1;
            std::fclose(f);
            if (!ok)
                return logError(-1010, "Cannot read index file: %s", idx.c_str());
            position = static_cast<i64>(pos);
        } else {
            std::fclose(f);
        }
    }

    // This has to come before capacity is worked out, as it may change the matrix size. An object
    // that already has metadata keeps its size. Only -1012 stops here; a log that cannot be opened
    // is reported below.
    if (mMetaData.empty() && loadMetaData(path) == -1012)
        return -1012;

    FILE* log = std::fopen(path, "r");
    if (!log)
        return logError(-1010, "Cannot open log file: %s", path);
    const u64 capacity = mWidth * mHeight;  // entries the frame can hold
    {
        ThreadLock lock(&mFrameLock);
        mPixels.clear();
        mPixels.reinit(static_cast<size_t>(capacity * PLOG_ENTRY_BYTES));
        mFrames.assign(1, TpxPixelFrameInfo());
        mFrameCapacity = 1;
        mLoaded = false;
    }
    if (position != 0 && fseek64(log, position, SEEK_SET) != 0) {
        std::fclose(log);
        return logError(-1010, "Cannot read log file: %s", path);
    }

    std::string line;
    bool tooLong;
    bool found = false;
    TpxPixelFrameInfo rec;
    while (!found && tpxPixelsPlogReadLine(log, line, tooLong)) {
        if (tooLong || line.empty() || line[0] != '[')
            continue;
        int n;
        double start, acq;
        if (std::sscanf(line.c_str(), "[Frame %d, %lg, %lg s]", &n, &start, &acq) == 3) {
            rec.startTime = start;
            rec.acqTime = acq;
            found = n == number;
        }
    }
    if (!found) {
        std::fclose(log);
        return logError(-1011, "Frame %d not found in file %s", static_cast<int>(index), path);
    }

    ThreadLock lock(&mFrameLock);
    u8* bytes = mPixels.data();
    u64 entries = 0;
    while (tpxPixelsPlogReadLine(log, line, tooLong)) {
        if (tooLong)
            continue;
        if (!line.empty() && line[0] == '[')
            break;
        long pixel, value;
        // Entries beyond the capacity are ignored, so a log with repeated pixels cannot write past
        // the buffer.
        if (entries >= capacity || !parsePixelLine(line.c_str(), &pixel, &value))
            continue;
        u8* e = bytes + entries * PLOG_ENTRY_BYTES;
        // Back to the buffer's layout, low byte first: value 300 becomes 2C 01. Only the low 16
        // bits stay, so 70000 would become 4464; a stored index outside the matrix is dropped
        // later, in frame().
        e[0] = static_cast<u8>(value);
        e[1] = static_cast<u8>(value >> 8);
        e[2] = static_cast<u8>(pixel);
        e[3] = static_cast<u8>(pixel >> 8);
        ++entries;
    }
    std::fclose(log);
    rec.first = 0;
    rec.end = entries * PLOG_ENTRY_BYTES;
    mFrames[0] = rec;
    // Set last, when record 0 is complete; frame(0) accepts the record through this flag even with
    // a frame count of 0.
    mLoaded = true;
    return 0;
}

// The template body is in this source file, so other source files can link only the types
// instantiated here. They are the ones saveFrameToPixelLog switches on.
template void TpxPixels::saveFrameBufferAscii<u8>(FILE*, u8*, size_t, const char*);
template void TpxPixels::saveFrameBufferAscii<i16>(FILE*, i16*, size_t, const char*);
template void TpxPixels::saveFrameBufferAscii<u16>(FILE*, u16*, size_t, const char*);
template void TpxPixels::saveFrameBufferAscii<i32>(FILE*, i32*, size_t, const char*);
template void TpxPixels::saveFrameBufferAscii<u32>(FILE*, u32*, size_t, const char*);
template void TpxPixels::saveFrameBufferAscii<u64>(FILE*, u64*, size_t, const char*);
template void TpxPixels::saveFrameBufferAscii<double>(FILE*, double*, size_t, const char*);
