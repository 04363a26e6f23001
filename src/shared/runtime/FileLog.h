// FileLog: the text log of the libraries and devices. The file is opened,
// appended to and closed again for every line, so it can be read while the
// host runs. Lines: "(time) [LEVEL]: text". The file is bounded in size: a
// write that leaves it at the limit or past it moves it to a numbered older
// file and a new file starts (setSizeLimit).
#ifndef RV_FILELOG_H
#define RV_FILELOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/ThreadSyncObject.h"

// Level of a message and threshold of a log: a message is written when its
// level is less than or equal to the log's level.
enum LogLevel : int { FATAL = 0, ERR = 1, MSG = 2, DBG = 3 };

// Level names written in the lines, indexed by LogLevel.
extern const char* const LOGPREFIX[4];

#if defined(__GNUC__)
#define RV_PRINTF_FMT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define RV_PRINTF_FMT(fmtIndex, firstArg)
#endif

namespace filelog_detail {
// True for a va_list (as it arrives, possibly decayed), false for anything
// else, a null pointer constant included.
int takesArgList(va_list args);
template <typename T, typename = void>
struct IsArgList : std::false_type {};
template <typename T>
struct IsArgList<T, decltype(void(takesArgList(std::declval<T>())))>
    : std::integral_constant<bool, !std::is_null_pointer<T>::value> {};
}  // namespace filelog_detail

class FileLog {
public:
    // Opens the log as openFile(startNewFile, keepPreviousFile) does, writes
    // the "LOG OPENED" header when the file opened and closes it again. A file
    // that cannot be opened is not reported. Level 1 (ERR), dump limit 250.
    FileLog(const std::string& path, bool writeToFile = true, bool echo = false, bool keepPreviousFile = false,
            bool startNewFile = true);
    virtual ~FileLog();

    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    // With both flags set, an existing file is first renamed to
    // path + "_" + file time + ".log" (or, when a file kept in the same second
    // holds that name, path + "_" + file time + "_2.log", "_3.log"...). Opens for writing from empty ("w")
    // when newFile is set, else for appending. True on failure.
    bool openFile(bool newFile, bool keepPrevious);
    void closeFile();
    static int renameFile(const std::string& oldPath, const std::string& newPath);

    // The size bound of the file, DEFAULT_MAX_BYTES and DEFAULT_KEPT_FILES
    // from construction. When a line, dump or text leaves the file at
    // maxBytes or more (whole: nothing is split), the file is moved to
    // path + ".1", an older path + ".1" to ".2" and so on up to keptFiles
    // (the oldest dropped), and a new file starts with the "LOG OPENED"
    // header. maxBytes 0: no bound; keptFiles 0: the full file is dropped.
    // A path that is no regular file (/dev/null) is never moved.
    void setSizeLimit(size_t maxBytes, unsigned keptFiles);
    static constexpr size_t DEFAULT_MAX_BYTES = size_t(10) << 20;
    static constexpr unsigned DEFAULT_KEPT_FILES = 3;

    void setLogLevel(int level) { mLevel.store(level, std::memory_order_relaxed); }
    int logLevel() const { return mLevel.load(std::memory_order_relaxed); }

    // Writes one line. Returns `code` when the level let the line through, 0 when filtered.
    int log(int code, LogLevel level, std::string text);
    // printf-style with an argument list; returns 0. A template only so that
    // the overload takes a real va_list and nothing else: log(MSG, "%d", 0)
    // must reach the variadic form below, not read a null pointer as a list.
    template <typename List, typename = typename std::enable_if<filelog_detail::IsArgList<List>::value>::type>
    int log(LogLevel level, const char* format, List args) {
        return logList(level, format, args);
    }
    // printf-style; returns `code` whether or not the line was written.
    int log(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    // printf-style; returns 0.
    int log(LogLevel level, const char* format, ...) RV_PRINTF_FMT(3, 4);

    // A header line ("(time) [LEVEL]: title", title "Buffer:" when null; with
    // sameLine the first row follows on the same text line) and a hex dump of
    // the buffer, bounded by `limit` bytes (0 = the log's dump limit).
    // Returns `code` when written, else 0.
    int logBuffer(int code, LogLevel level, const void* buffer, size_t size, const char* title, bool ascii,
                  size_t limit, bool sameLine);
    // logBuffer(0, level, buffer, size, title, ascii, 0, false); returns 0.
    int logBuffer(LogLevel level, const char* buffer, size_t size, const char* title = nullptr, bool ascii = true);
    int logBuffer(LogLevel level, const unsigned char* buffer, size_t size, const char* title = nullptr,
                  bool ascii = true);
    // Writes the dump rows (and the byte total for more than 32 bytes) of a
    // buffer to a stream; returns the characters written.
    static size_t logBuffer(FILE* stream, const unsigned char* buffer, size_t size, size_t limit, bool ascii);

    // Writes the text verbatim (no time, level or line end) when the level passes.
    void logNoTime(LogLevel level, const char* text);
    // A section line at DBG without time stamp: "\n", the name, "\n", 117 "-" and "\n".
    void logSection(const char* name);

    // While off, a dump writes its header and the "Bytes:" line in place of the rows. On by default.
    void setLogBufferContent(bool on) { mBufferContent.store(on, std::memory_order_relaxed); }
    bool logBufferContent() const { return mBufferContent.load(std::memory_order_relaxed); }

    void setDumpLimit(size_t limit) { mDumpLimit.store(limit, std::memory_order_relaxed); }
    size_t dumpLimit() const { return mDumpLimit.load(std::memory_order_relaxed); }

    // The path given to the constructor.
    std::string getLogFileName() const { return mPath; }
    // Text of the last line written by log().
    std::string lastMessage();
    bool writesToFile() const { return mWriteToFile; }
    bool echoes() const { return mEcho; }

    // Header time stamp (header true) or line time stamp, for now.
    std::string getLastTime(bool header);
    // Time used in the names of kept previous files, for now.
    std::string getFileTime();
    // Wall-clock seconds with microsecond resolution (or the injected clock).
    double getPrecTimeLog();

    // Replaces the clock of the time stamps (for tests); an empty function
    // restores the wall clock.
    void setClock(std::function<double()> clock);

    enum TimeFormat { TIME_LINE, TIME_HEADER, TIME_FILE };
    // Formats `seconds` since the epoch in local time:
    // line "%02d_%02d:%02d:%02d.%03d", header "%02d/%02d/%04d %02d:%02d:%02d.%03d",
    // file "%02d%02d%04d_%02d%02d%02d".
    static std::string formatTime(double seconds, TimeFormat format);

private:
    int logList(LogLevel level, const char* format, va_list args);
    // Both return the characters written.
    size_t writeLine(FILE* stream, const char* levelName, const std::string& text);
    size_t writeHeader(FILE* stream);
    // Opens the file for appending, lets write(FILE*) write to it and counts
    // what it wrote; nothing when the file cannot be opened.
    template <typename Write>
    void appendToFile(Write&& write);
    // After a whole line, dump or text: a file at its size limit moves to
    // the first older file and a new one starts.
    void rotateIfFull();

    FILE* mFile;
    std::string mPath;
    std::string mLastMessage;
    bool mWriteToFile;
    bool mEcho;
    std::atomic<int> mLevel;
    std::atomic<size_t> mDumpLimit;
    std::atomic<bool> mBufferContent;
    ThreadSyncObject mLock;
    std::function<double()> mClock;
    // Size of the file as this log wrote it (under mLock): counted per
    // write, the file itself asked only when the count reaches the limit.
    size_t mSize = 0;
    size_t mMaxBytes = DEFAULT_MAX_BYTES;
    unsigned mKeptFiles = DEFAULT_KEPT_FILES;
};

#endif
