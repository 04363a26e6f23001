/*
 * Formats log lines and hex dumps and appends them to a text file, with an optional echo to
 * stdout. The printf-style forms test the level, build the text and hand it to the string form of
 * log, which tests again under mLock. Each write to the file goes through appendToFile, which
 * opens the path, adds the characters written to mSize and closes it; rotateIfFull then compares
 * mSize with the limit and moves a full file aside. Public methods call each other while holding
 * mLock, so the same thread must be able to take that lock again.
 */
#include "runtime/FileLog.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "runtime/FileUtils.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

const char* const LOGPREFIX[4] = {"FATAL", "ERR", "MSG", "DBG"};

namespace {

constexpr size_t DEFAULT_DUMP_LIMIT = 250;
// Previous files kept under one file time before the last name is reused.
constexpr int MAX_KEPT_PER_SECOND = 999;
constexpr size_t DUMP_ROW_BYTES = 16;
// Width of a row buffer: 16 hex pairs at three columns each end at column 46, the bar is at 51 and
// the text takes columns 52 to 67, so 70 holds it all.
constexpr size_t DUMP_FIELD = 70;
constexpr size_t DUMP_HEX_END = 51;  // rows without the text column end after column 50
constexpr size_t DUMP_BAR_COLUMN = 51;
constexpr size_t DUMP_TEXT_COLUMN = 52;

// A level cast from an int may lie outside the table, so the index is checked before use.
const char* levelName(LogLevel level) {
    const int i = static_cast<int>(level);
    return (i >= 0 && i < 4) ? LOGPREFIX[i] : "???";
}

// The characters a printf-style call wrote (none when it failed).
size_t written(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// The size of the file behind an open stream (0 when unknown).
size_t fileEnd(FILE* f) {
    // A stream opened with "a" need not start at the end of the file, so it is moved there before
    // ftell is asked.
    if (std::fseek(f, 0, SEEK_END) != 0)
        return 0;
    const long end = std::ftell(f);
    return end > 0 ? static_cast<size_t>(end) : 0;
}

}  // namespace

FileLog::FileLog(const std::string& path, bool writeToFile, bool echo, bool keepPreviousFile, bool startNewFile)
    : mFile(nullptr), mPath(path), mWriteToFile(writeToFile), mEcho(echo), mLevel(ERR),
      mDumpLimit(DEFAULT_DUMP_LIMIT), mBufferContent(true) {
    ThreadLock lock(&mLock);
    // openFile returns true on failure, so the header is written only to an open stream. Its
    // length is added to the size openFile found, which is above 0 when appending to an older log.
    if (!openFile(startNewFile, keepPreviousFile))
        mSize += writeHeader(mFile);
    closeFile();
}

FileLog::~FileLog() {
    ThreadLock lock(&mLock);
    closeFile();
}

bool FileLog::openFile(bool newFile, bool keepPrevious) {
    ThreadLock lock(&mLock);
    if (mFile) {
        std::fclose(mFile);
        mFile = nullptr;
    }
    if (newFile && keepPrevious && fileExists(mPath)) {
        // A log kept earlier in the same second has the same name: rename
        // would silently replace it, so the newer one gets a number.
        const std::string kept = mPath + "_" + getFileTime();
        // If kept.log exists, kept_2.log is tried, then kept_3.log and so on. The loop stops at
        // _999 even when that name is taken, and the rename then replaces that file.
        std::string target = kept + ".log";
        for (int n = 2; fileExists(target) && n <= MAX_KEPT_PER_SECOND; ++n)
            target = kept + "_" + std::to_string(n) + ".log";
        renameFile(mPath, target);  // a failure is ignored
    }
    mFile = std::fopen(mPath.c_str(), newFile ? "w" : "a");
    mSize = mFile && !newFile ? fileEnd(mFile) : 0;
    return mFile == nullptr;
}

void FileLog::closeFile() {
    ThreadLock lock(&mLock);
    if (mFile) {
        std::fclose(mFile);
        mFile = nullptr;
    }
}

int FileLog::renameFile(const std::string& oldPath, const std::string& newPath) {
    return std::rename(oldPath.c_str(), newPath.c_str());
}

// Nothing is moved here: a lower limit takes effect at the rotateIfFull that follows the next
// write.
void FileLog::setSizeLimit(size_t maxBytes, unsigned keptFiles) {
    ThreadLock lock(&mLock);
    mMaxBytes = maxBytes;
    mKeptFiles = keptFiles;
}

size_t FileLog::writeLine(FILE* stream, const char* name, const std::string& text) {
    const std::string stamp = getLastTime(false);
    const int n = std::fprintf(stream, "(%s) [%s]: %s\n", stamp.c_str(), name, text.c_str());
    std::fflush(stream);
    return written(n);
}

size_t FileLog::writeHeader(FILE* stream) {
    const std::string header =
        str::format("################# LOG OPENED (%s) ###################### \n", getLastTime(true).c_str());
    std::fputs(header.c_str(), stream);
    std::fflush(stream);
    return header.size();
}

// Callers hold mLock, as mSize changes here. The callback returns the characters it wrote and must
// not close the stream.
template <typename Write>
void FileLog::appendToFile(Write&& write) {
    if (FILE* f = std::fopen(mPath.c_str(), "a")) {
        mSize += write(f);
        std::fclose(f);
    }
}

void FileLog::rotateIfFull() {
    if (mMaxBytes == 0 || mSize < mMaxBytes)
        return;
    // The count runs ahead of a file removed or cut short meanwhile: the
    // file's own size decides.
    struct stat st;
    // A missing path, a device or a pipe gives size 0, which is below the limit, so the function
    // returns before any rename.
    const bool regular = ::stat(mPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    mSize = regular ? static_cast<size_t>(st.st_size) : 0;
    if (mSize < mMaxBytes)
        return;
    const auto kept = [this](unsigned n) { return mPath + "." + std::to_string(n); };
    // each older file one number up, up to the first number free (or the
    // oldest kept, which is replaced)
    unsigned last = 1;
    // With three kept files and only ".1" present, last stops at 2: ".1" becomes ".2", then the
    // log becomes ".1". With ".1" and ".2" present it stops at 3, and an existing ".3" is
    // replaced.
    while (last < mKeptFiles && fileExists(kept(last)))
        ++last;
    // Runs from the highest number down, so each name has been moved on before the next file takes
    // it. Counting upwards would overwrite files still to be moved.
    for (unsigned n = last; n > 1; --n)
        renameFile(kept(n - 1), kept(n));
    const bool moved = mKeptFiles > 0 ? renameFile(mPath, kept(1)) == 0 : std::remove(mPath.c_str()) == 0;
    if (!moved) {
        mSize = 0;  // the file stays whole; tried again a limit later
        return;
    }
    // appending: lines another log on the path wrote since the move stay
    mSize = 0;
    // The count restarts from the real end of the file plus the header, so lines another log has
    // already put there are included.
    appendToFile([this](FILE* f) {
        const size_t before = fileEnd(f);
        return before + writeHeader(f);
    });
}

// A filtered message returns 0 and leaves mLastMessage as it was; one that passes is remembered
// even when neither echo nor file is on.
int FileLog::log(int code, LogLevel level, std::string text) {
    ThreadLock lock(&mLock);
    if (static_cast<int>(level) > logLevel())
        return 0;
    const char* name = levelName(level);
    if (mEcho)
        writeLine(stdout, name, text);
    if (mWriteToFile) {
        appendToFile([&](FILE* f) { return writeLine(f, name, text); });
        rotateIfFull();
    }
    mLastMessage = std::move(text);
    return code;
}

int FileLog::logList(LogLevel level, const char* format, va_list args) {
    if (static_cast<int>(level) > logLevel() || !format)
        return 0;
    log(0, level, str::formatv(format, args));
    return 0;
}

int FileLog::log(int code, LogLevel level, const char* format, ...) {
    // Tested before formatting, so a filtered message costs no text building. Unlike the string
    // form, this one returns code even then.
    if (static_cast<int>(level) > logLevel() || !format)
        return code;
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    log(0, level, std::move(text));
    return code;
}

int FileLog::log(LogLevel level, const char* format, ...) {
    if (static_cast<int>(level) > logLevel() || !format)
        return 0;
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    log(0, level, std::move(text));
    return 0;
}

// The lock is held from the header to the last row, so another thread using this object cannot put
// a line between them.
int FileLog::logBuffer(int code, LogLevel level, const void* buffer, size_t size, const char* title, bool ascii,
                       size_t limit, bool sameLine) {
    ThreadLock lock(&mLock);
    if (static_cast<int>(level) > logLevel())
        return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    // A null buffer is logged as an empty one: the header appears, but no rows.
    if (!bytes)
        size = 0;
    const size_t dumpBytes = limit ? limit : dumpLimit();
    const bool content = logBufferContent();
    const char* name = levelName(level);
    const char* head = title ? title : "Buffer:";
    const char* end = sameLine ? "" : "\n";

    auto writeDumpHeader = [&](FILE* stream) {
        const int n = std::fprintf(stream, "(%s) [%s]: %s%s", getLastTime(false).c_str(), name, head, end);
        std::fflush(stream);
        return written(n);
    };
    auto writeDump = [&](FILE* stream) {
        const size_t n = content ? logBuffer(stream, bytes, size, dumpBytes, ascii)
                                 : written(std::fprintf(stream, "   Bytes: %u\n", static_cast<unsigned>(size)));
        std::fflush(stream);
        return n;
    };

    if (mEcho)
        writeDumpHeader(stdout);
    if (mWriteToFile)
        appendToFile(writeDumpHeader);
    if (mEcho)
        writeDump(stdout);
    if (mWriteToFile) {
        appendToFile(writeDump);
        rotateIfFull();  // after the whole dump: its header and rows stay in one file
    }
    return code;
}

int FileLog::logBuffer(LogLevel level, const char* buffer, size_t size, const char* title, bool ascii) {
    logBuffer(0, level, buffer, size, title, ascii, 0, false);
    return 0;
}

int FileLog::logBuffer(LogLevel level, const unsigned char* buffer, size_t size, const char* title, bool ascii) {
    logBuffer(0, level, buffer, size, title, ascii, 0, false);
    return 0;
}

// Data longer than limit is shown as a head and a tail of about half the limit each. For 400 bytes
// and a limit of 250, keep is 125: rows 0 to 112 are written, position 128 exceeds 125, the gap
// line follows, and the rows go on from 275 to the end.
size_t FileLog::logBuffer(FILE* stream, const unsigned char* buffer, size_t size, size_t limit, bool ascii) {
    if (!stream)
        return 0;
    static const char GAP[] = "          ----- SKIPPED DATA -----\n";
    size_t out = 0;
    if (!buffer)
        size = 0;
    size_t keep = limit;
    if (keep < size)
        keep /= 2;
    bool skipped = false;
    char row[DUMP_FIELD + 1];
    for (size_t pos = 0; pos < size; pos += DUMP_ROW_BYTES) {
        if (!skipped && pos > keep) {
            std::fputs(GAP, stream);
            out += sizeof(GAP) - 1;
            skipped = true;
            // Only a jump forward is made. With 251 bytes and a limit of 250 the tail would start
            // at 126, behind position 128, so pos stays and no byte is printed twice.
            if (pos < size - keep)
                pos = size - keep;
        }
        // Blanks fill the row first, so a short last row keeps its bar and text in the same
        // columns.
        std::memset(row, ' ', DUMP_FIELD);
        row[DUMP_FIELD] = '\0';
        for (size_t i = 0; i < DUMP_ROW_BYTES && pos + i < size; ++i) {
            static const char HEX[] = "0123456789abcdef";
            const unsigned char b = buffer[pos + i];
            row[3 * i] = HEX[b >> 4];
            row[3 * i + 1] = HEX[b & 0xF];
            // A space (32) also shows as a dot, which keeps it apart from the padding of a short
            // row.
            if (ascii)
                row[DUMP_TEXT_COLUMN + i] = (b >= 33 && b <= 127) ? static_cast<char>(b) : '.';
        }
        if (ascii)
            row[DUMP_BAR_COLUMN] = '|';
        else
            row[DUMP_HEX_END] = '\0';
        out += written(std::fprintf(stream, "   %s \n", row));
    }
    if (size > 32)
        out += written(std::fprintf(stream, "   Bytes: %u\n", static_cast<unsigned>(size)));
    return out;
}

// Leaves mLastMessage alone, unlike log, but counts towards the size limit in the same way.
void FileLog::logNoTime(LogLevel level, const char* text) {
    ThreadLock lock(&mLock);
    if (static_cast<int>(level) > logLevel() || !text)
        return;
    if (mEcho) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    if (mWriteToFile) {
        appendToFile([text](FILE* f) {
            std::fputs(text, f);
            return std::strlen(text);
        });
        rotateIfFull();
    }
}

void FileLog::logSection(const char* name) {
    if (logLevel() < static_cast<int>(DBG))
        return;
    std::string text = "\n";
    text += name ? name : "";
    text += "\n";
    text.append(117, '-');
    text += "\n";
    logNoTime(DBG, text.c_str());
}

// Returns a copy made under the lock, since log may replace the string from another thread.
std::string FileLog::lastMessage() {
    ThreadLock lock(&mLock);
    return mLastMessage;
}

std::string FileLog::getLastTime(bool header) { return formatTime(getPrecTimeLog(), header ? TIME_HEADER : TIME_LINE); }

std::string FileLog::getFileTime() { return formatTime(getPrecTimeLog(), TIME_FILE); }

// The injected clock runs with mLock held, so setClock cannot replace it during the call; a slow
// clock delays other threads that log.
double FileLog::getPrecTimeLog() {
    ThreadLock lock(&mLock);
    return mClock ? mClock() : getPrecTime();
}

void FileLog::setClock(std::function<double()> clock) {
    ThreadLock lock(&mLock);
    mClock = std::move(clock);
}

std::string FileLog::formatTime(double seconds, TimeFormat format) {
    // Infinity and NaN cannot be converted to time_t, so they are shown as the epoch.
    if (!std::isfinite(seconds))
        seconds = 0.0;
    // Rounding down keeps the milliseconds positive before the epoch: -0.25 gives second -1 and
    // 750 ms.
    const double whole = std::floor(seconds);
    const time_t t = static_cast<time_t>(whole);
    int ms = static_cast<int>((seconds - whole) * 1000.0);
    if (ms < 0)
        ms = 0;
    // For a tiny negative time such as -1e-20 the difference rounds to 1.0 and gives 1000, which
    // would need a fourth digit.
    if (ms > 999)
        ms = 999;
    struct tm local;
    // Gives the fields defined values should localtime_r fail.
    std::memset(&local, 0, sizeof(local));
    localtime_r(&t, &local);
    // tm_sec may be 60 in a leap second, which is written as 00.
    const int hour = local.tm_hour % 24, minute = local.tm_min % 60, second = local.tm_sec % 60;
    switch (format) {
    case TIME_HEADER:
        return str::format("%02d/%02d/%04d %02d:%02d:%02d.%03d", local.tm_mday, local.tm_mon + 1,
                           local.tm_year + 1900, hour, minute, second, ms);
    case TIME_FILE:
        return str::format("%02d%02d%04d_%02d%02d%02d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, hour,
                           minute, second);
    case TIME_LINE:
    default:
        return str::format("%02d_%02d:%02d:%02d.%03d", local.tm_mday, hour, minute, second, ms);
    }
}
