/*
 * Tests FileLog by writing through it and reading the files back: line format and level filter,
 * buffer dumps, opening, keeping and replacing files, and the size limit with its numbered older
 * files. Most tests set a fixed clock and compare exact text, while headers written with the real
 * time are matched by digit pattern. The fixture sets the time zone and a scratch directory. The
 * constructor's four flags are, in order: write to the file, echo to standard output, keep the
 * previous file, start a new one.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TestTmp.h"
#include "runtime/FileLog.h"

namespace {

// 14 Nov 2023 22:13:20.123456 UTC.
constexpr double FIXED_TIME = 1700000000.123456;
// FIXED_TIME as a log line shows it: day of the month, then the time, with the microseconds cut to
// .123.
const char* const LINE_STAMP = "14_22:13:20.123";

// Read in binary, so the bytes come back unchanged. A file that cannot be opened gives an empty
// string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newline at the end of a file adds no empty entry: "a\nb\n" gives two lines. Empty lines in
// between are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}

class FileLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this the expected 22:13:20 would depend on the machine's time zone; tzset()
        // makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // A log whose lines carry FIXED_TIME; the header of the file is dropped.
    std::unique_ptr<FileLog> fixedLog(int level = DBG) {
        auto log = std::make_unique<FileLog>(path, true, false, false, true);
        log->setLogLevel(level);
        log->setClock([] { return FIXED_TIME; });
        // The constructor wrote the header before setClock(), hence with the real time. Emptying
        // the file from outside works because the log goes on at the current end of the file; at a
        // remembered position it would leave a gap of zero bytes.
        std::ofstream(path, std::ios::trunc);
        return log;
    }
    // Declared before dir and path, which are initialised from it.
    const TestScratchDir scratch{"filelog"};
    const std::string dir = scratch.path(), path = scratch.file("test.log");
};

// True when `text` matches `pattern`, in which '9' stands for any digit.
bool like(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A '9' in the pattern accepts any digit, so a pattern cannot demand a literal 9.
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

bool isHeader(const std::string& line) {
    // The space at the end belongs to the header.
    return like(line, "################# LOG OPENED (99/99/9999 99:99:99.999) ###################### ");
}

}  // namespace

TEST_F(FileLogTest, ConstructionWritesTheHeader) {
    FileLog log(path, true, false, false, true);
    // The state of a new log: errors and worse pass the filter, and dumps show their content up to
    // a limit of 250 bytes.
    EXPECT_EQ(log.logLevel(), ERR);
    EXPECT_EQ(log.dumpLimit(), 250u);
    EXPECT_TRUE(log.logBufferContent());
    EXPECT_EQ(log.getLogFileName(), path);
    const std::string text = readFile(path);
    ASSERT_EQ(text.back(), '\n');
    EXPECT_TRUE(isHeader(text.substr(0, text.size() - 1))) << text;
}

TEST_F(FileLogTest, TimeStampFormats) {
    EXPECT_EQ(FileLog::formatTime(FIXED_TIME, FileLog::TIME_LINE), LINE_STAMP);
    EXPECT_EQ(FileLog::formatTime(FIXED_TIME, FileLog::TIME_HEADER), "14/11/2023 22:13:20.123");
    EXPECT_EQ(FileLog::formatTime(FIXED_TIME, FileLog::TIME_FILE), "14112023_221320");
    // Rounding .9999 would give 1.000 and carry into the next second.
    EXPECT_EQ(FileLog::formatTime(1700000000.9999, FileLog::TIME_LINE), "14_22:13:20.999");  // truncated
    // 31 whole days after 1 January 1970 is 1 February; day, month and milliseconds keep their
    // leading zeros.
    EXPECT_EQ(FileLog::formatTime(86400.0 * 31 + 5.004, FileLog::TIME_HEADER), "01/02/1970 00:00:05.004");
}

TEST_F(FileLogTest, NewFileReplacesAndAppendKeepsOldContent) {
    { FileLog first(path); }
    { FileLog second(path, true, false, false, false); }  // appended
    // One header from each of the two logs; the blocks above close each log before the next one
    // opens the file.
    auto two = lines(readFile(path));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(isHeader(two[1]));
    { FileLog third(path, true, false, false, true); }  // started anew
    EXPECT_EQ(lines(readFile(path)).size(), 1u);
}

TEST_F(FileLogTest, KeepPreviousFileRenamesIt) {
    { std::ofstream(path) << "old content\n"; }
    FileLog log(path, true, false, true, true);
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    ASSERT_EQ(names.size(), 2u);
    // readdir() returns names in no set order, so the kept file is the one that is not test.log.
    std::string kept = names[0] == "test.log" ? names[1] : names[0];
    EXPECT_TRUE(like(kept, "test.log_99999999_999999.log")) << kept;
    EXPECT_EQ(readFile(dir + "/" + kept), "old content\n");
    EXPECT_TRUE(isHeader(lines(readFile(path)).at(0)));
}

TEST_F(FileLogTest, FilesKeptInOneSecondDoNotReplaceEachOther) {
    FileLog log(path, true, false, false, true);
    log.setClock([] { return FIXED_TIME; });
    // Both openings below see the same second and would pick this same name, so the second kept
    // file has to get "_2".
    const std::string kept = path + "_" + log.getFileTime();
    { std::ofstream(path) << "first\n"; }
    // The false result belongs to an opening that worked, as the kept files checked below show.
    // Truncating the file beforehand removed the header, so "first\n" is its whole content.
    EXPECT_FALSE(log.openFile(true, true));
    { std::ofstream(path) << "second\n"; }
    EXPECT_FALSE(log.openFile(true, true));
    log.closeFile();
    EXPECT_EQ(readFile(kept + ".log"), "first\n");
    EXPECT_EQ(readFile(kept + "_2.log"), "second\n");
}

TEST_F(FileLogTest, LinesAndLevelFiltering) {
    auto log = fixedLog(ERR);
    EXPECT_EQ(log->log(-5, ERR, std::string("failed")), -5);
    EXPECT_EQ(log->log(-5, DBG, std::string("hidden")), 0);      // filtered: 0
    EXPECT_EQ(log->log(-7, DBG, "hidden %d", 1), -7);             // the format form keeps the code
    EXPECT_EQ(log->log(MSG, "hidden %s", "too"), 0);
    EXPECT_EQ(log->log(-3, FATAL, "code %d", 3), -3);
    EXPECT_EQ(log->log(ERR, "plain %s", "text"), 0);
    // The bare text, without time stamp and level.
    EXPECT_EQ(log->lastMessage(), "plain text");
    log->setLogLevel(DBG);
    EXPECT_EQ(log->log(1, DBG, std::string("debug")), 1);
    // Four lines from seven calls: the three "hidden" ones were below the level in force and left
    // no trace.
    EXPECT_EQ(readFile(path), std::string("(14_22:13:20.123) [ERR]: failed\n"
                                          "(14_22:13:20.123) [FATAL]: code 3\n"
                                          "(14_22:13:20.123) [ERR]: plain text\n"
                                          "(14_22:13:20.123) [DBG]: debug\n"));
}

// Takes the values as a va_list, the way a wrapper around the log would pass them on.
int forwardList(FileLog& log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = log.log(MSG, format, args);
    va_end(args);
    return rc;
}

// A literal 0 also converts to a null pointer, so where va_list is a pointer type such a call
// could pick the argument-list overload instead of the variadic one.
TEST_F(FileLogTest, ZeroValuesAndArgumentLists) {
    auto log = fixedLog(MSG);
    // A literal zero is a value of the format, never an argument list.
    EXPECT_EQ(log->log(MSG, "int %d", 0), 0);
    EXPECT_EQ(log->log(MSG, "long %ld", 0L), 0);
    EXPECT_EQ(forwardList(*log, "list %d %s", 0, "x"), 0);
    EXPECT_EQ(readFile(path), std::string("(14_22:13:20.123) [MSG]: int 0\n"
                                          "(14_22:13:20.123) [MSG]: long 0\n"
                                          "(14_22:13:20.123) [MSG]: list 0 x\n"));
}

TEST_F(FileLogTest, LongAndBadMessages) {
    auto log = fixedLog();
    // The bar after the 2000 characters shows that the end of the text was not cut.
    const std::string big(2000, 'q');
    log->log(MSG, "%s|", big.c_str());
    EXPECT_EQ(readFile(path), "(" + std::string(LINE_STAMP) + ") [MSG]: " + big + "|\n");
    // A lone surrogate has no multibyte form, so formatting %ls fails with a negative result. Code
    // that took this for a short buffer would enlarge it and retry forever.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(log->log(-2, MSG, "%ls", bad), -2);  // returns, does not grow without bound
}

TEST_F(FileLogTest, EchoAndNoTime) {
    FileLog log(path, false, true, false, true);  // standard output only
    log.setClock([] { return FIXED_TIME; });
    // Capturing starts after construction, so just the three calls below can appear in the output.
    testing::internal::CaptureStdout();
    log.log(0, ERR, std::string("to stdout"));
    log.logNoTime(ERR, "raw\ntext");
    log.logNoTime(DBG, "filtered");
    // logNoTime() adds neither a stamp nor a newline, and the DBG text falls to the default level
    // ERR.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(14_22:13:20.123) [ERR]: to stdout\nraw\ntext");
    auto l = lines(readFile(path));  // the file holds the header only
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(isHeader(l[0]));
}

TEST_F(FileLogTest, UnopenableFileIsDroppedSilently) {
    // The directories do not exist, so the file cannot be opened; the calls still have to hand
    // back their codes.
    FileLog log(dir + "/missing/dir/x.log");
    EXPECT_EQ(log.log(-1, ERR, std::string("lost")), -1);
    EXPECT_EQ(log.logBuffer(-1, ERR, "ab", 2, nullptr, true, 0, false), -1);
    log.logNoTime(ERR, "x");
}

TEST_F(FileLogTest, DumpOfShortBuffers) {
    auto log = fixedLog();
    unsigned char data[33];
    for (int i = 0; i < 33; ++i)
        data[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(log->logBuffer(DBG, data, 20, "Send data:", false), 0);
    auto l = lines(readFile(path));
    ASSERT_EQ(l.size(), 3u);  // header, 16 and 4 bytes, no total
    EXPECT_EQ(l[0], "(14_22:13:20.123) [DBG]: Send data:");
    EXPECT_EQ(l[1], "   00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f     ");
    // Indent of 3, a hex column of 51 (16 bytes at 3 characters each, plus 3), and one space: 55
    // characters.
    EXPECT_EQ(l[1].size(), 3u + 51 + 1);
    // A short row is padded to the same width: four bytes take 11 characters, which leaves 40 of
    // the column and the final space.
    EXPECT_EQ(l[2], "   10 11 12 13" + std::string(51 - 11 + 1, ' '));

    std::ofstream(path, std::ios::trunc);
    EXPECT_EQ(log->logBuffer(7, DBG, data, 33, nullptr, false, 0, false), 7);
    l = lines(readFile(path));
    // Title, rows of 16, 16 and 1 bytes, and the total. With a null title the dump is headed
    // "Buffer:".
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], "(14_22:13:20.123) [DBG]: Buffer:");
    EXPECT_EQ(l[4], "   Bytes: 33");

    // same line: the first row follows the title
    std::ofstream(path, std::ios::trunc);
    log->logBuffer(0, DBG, data, 2, "OUT", false, 0, true);
    EXPECT_EQ(readFile(path), "(14_22:13:20.123) [DBG]: OUT   00 01" + std::string(51 - 5 + 1, ' ') + "\n");

    // filtered dump
    log->setLogLevel(ERR);
    // A filtered dump returns 0, not the code 5 it was given; the dump at an open level above
    // returned its 7.
    EXPECT_EQ(log->logBuffer(5, DBG, data, 2, "x", false, 0, false), 0);
}

TEST_F(FileLogTest, DumpTextColumn) {
    auto log = fixedLog();
    // Values around the limits of the text column: 32, 0 and 200 appear as dots, while 33, 127 and
    // 'A' appear as themselves.
    const unsigned char data[] = {32, 0, 200, 33, 127, 'A'};
    log->logBuffer(DBG, data, sizeof(data), "t", true);
    auto l = lines(readFile(path));
    ASSERT_EQ(l.size(), 2u);
    std::string row(70, ' ');
    row.replace(0, 18, "20 00 c8 21 7f 41 ");
    row[51] = '|';
    // The literal is split because "\x7fA" would be read as one longer hex escape.
    row.replace(52, 6, "...!\x7f" "A");
    EXPECT_EQ(l[1], "   " + row + " ");
}

TEST_F(FileLogTest, DumpSkipsTheMiddleOfLargeBuffers) {
    std::vector<unsigned char> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    std::string out;
    {
        FILE* f = tmpfile();
        // The limit of 250 leaves 125 bytes for each end. Rows start at 0 and go on while the
        // offset is below 125, so the last one starts at 112 and ends at 127; the tail starts at
        // 300 - 125 = 175. Bytes 128 to 174 are skipped.
        const size_t n = FileLog::logBuffer(f, data.data(), data.size(), 250, false);
        rewind(f);
        char buf[256];
        while (fgets(buf, sizeof(buf), f))
            out += buf;
        fclose(f);
        EXPECT_EQ(n, out.size());  // the characters written
    }
    auto l = lines(out);
    std::vector<std::string> firstBytes;
    for (auto& s : l)
        firstBytes.push_back(s.substr(0, 5));
    // rows at 0..112, the gap, then rows at 175, 191, ..., 287 and the total
    ASSERT_EQ(l.size(), 8u + 1 + 8 + 1);
    EXPECT_EQ(l[7].substr(0, 5), "   70");  // 112
    EXPECT_EQ(l[8], "          ----- SKIPPED DATA -----");
    EXPECT_EQ(l[9].substr(0, 5), "   af");  // 175
    // Offset 287 is 0x11f, stored as 0x1f; this last row holds 13 bytes.
    EXPECT_EQ(l[16].substr(0, 14), "   1f 20 21 22");  // 287..299 (bytes wrap at 256)
    EXPECT_EQ(l[17], "   Bytes: 300");
}

TEST_F(FileLogTest, BufferContentSwitch) {
    auto log = fixedLog();
    log->setLogBufferContent(false);
    const char data[] = "abcdef";
    log->logBuffer(DBG, data, 6, "Received data:", true);
    // With the content off the dump shrinks to its title and the total.
    EXPECT_EQ(readFile(path), "(14_22:13:20.123) [DBG]: Received data:\n   Bytes: 6\n");
    log->setLogBufferContent(true);
    std::ofstream(path, std::ios::trunc);
    log->logBuffer(DBG, data, 6, "Received data:", true);
    // With the content on again: the title and one row, no total for so short a buffer.
    EXPECT_EQ(lines(readFile(path)).size(), 2u);
    EXPECT_NE(readFile(path).find("61 62 63"), std::string::npos);
}

namespace {

bool fileOnDisk(const std::string& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0;
}

// The files of a size-bound log from the oldest kept to the current one.
std::vector<std::string> logFiles(const std::string& path) {
    std::vector<std::string> files;
    // Counts up from .1 and stops at the first number not found. Inserting at the front puts the
    // highest number, the oldest file, first: path.2, path.1, path.
    for (unsigned n = 1; fileOnDisk(path + "." + std::to_string(n)); ++n)
        files.insert(files.begin(), path + "." + std::to_string(n));
    files.push_back(path);
    return files;
}

}  // namespace

// A log past its size limit moves to path.1 (path.1 to path.2, ...), keeping
// the newest `kept` older files, and starts anew with its header; every file
// but the current one ends with the write that took it to the limit, and
// the lines read from the oldest file to the newest follow on, none lost or
// cut, the oldest ones only where a file was dropped.
TEST_F(FileLogTest, SizeLimitMovesTheFileToNumberedOlderFiles) {
    constexpr size_t LIMIT = 1000;
    // 34 bytes. With the 79 byte header a file reaches 1000 after 28 lines (79 + 28 x 34 = 1031),
    // so 150 lines fill five files and leave 10 lines in a sixth.
    const size_t lineSize = std::string("(14_22:13:20.123) [MSG]: line 000\n").size();
    struct Case {
        unsigned kept;
        // Keeping 20 drops nothing and leaves all 6 files; keeping 2 leaves 3, and keeping 0 just
        // the current one.
        size_t files;      // files there at the end, the current one included
    } cases[] = {{20, 6}, {2, 3}, {0, 1}};
    constexpr int LINES = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        const std::string file = scratch.file("size" + std::to_string(c.kept) + ".log");
        {
            FileLog log(file, true, false, false, true);
            log.setLogLevel(DBG);
            log.setClock([] { return FIXED_TIME; });
            log.setSizeLimit(LIMIT, c.kept);
            for (int i = 0; i < LINES; ++i) {
                char text[16];
                std::snprintf(text, sizeof(text), "line %03d", i);
                log.log(0, MSG, std::string(text));
            }
        }
        const std::vector<std::string> files = logFiles(file);
        EXPECT_EQ(files.size(), c.files);
        // The number after the last one allowed must not exist, for instance .3 when 2 are kept.
        EXPECT_FALSE(fileOnDisk(file + "." + std::to_string(c.kept + 1)));
        std::vector<std::string> all;
        for (size_t f = 0; f < files.size(); ++f) {
            SCOPED_TRACE(files[f]);
            const std::string text = readFile(files[f]);
            if (f + 1 < files.size()) {
                // The write that reaches the limit is completed in the same file, so a file
                // exceeds the limit by less than one line.
                EXPECT_GE(text.size(), LIMIT);
                EXPECT_LT(text.size(), LIMIT + lineSize);
            } else {
                EXPECT_LT(text.size(), LIMIT);
            }
            const std::vector<std::string> l = lines(text);
            ASSERT_FALSE(l.empty());
            EXPECT_TRUE(isHeader(l[0])) << l[0];
            all.insert(all.end(), l.begin() + 1, l.end());
        }
        ASSERT_FALSE(all.empty());
        // Reads the number of the oldest line left: 0 with 20 files kept, 84 with 2, and 140 with
        // none.
        const int first = std::atoi(all.front().c_str() + std::string("(14_22:13:20.123) [MSG]: line ").size());
        if (c.kept == 20) {
            EXPECT_EQ(first, 0);
        } else {
            EXPECT_GT(first, 0);
        }
        for (size_t i = 0; i < all.size(); ++i) {
            char want[48];
            std::snprintf(want, sizeof(want), "(14_22:13:20.123) [MSG]: line %03d", first + static_cast<int>(i));
            ASSERT_EQ(all[i], want);
        }
        // Together with the unbroken numbering above, this shows that the newest line, 149, is
        // there too.
        EXPECT_EQ(first + static_cast<int>(all.size()), LINES);
    }
}

// A dump and the text written without time stamp are not split: a file ends
// after the whole dump that reached the limit.
TEST_F(FileLogTest, SizeLimitKeepsEachDumpInOneFile) {
    {
        FileLog log(path, true, false, false, true);
        log.setLogLevel(DBG);
        log.setClock([] { return FIXED_TIME; });
        // 50 older files are more than the test fills, so no dump is dropped and all 30 can be
        // counted.
        log.setSizeLimit(500, 50);
        unsigned char data[40] = {};
        for (int i = 0; i < 30; ++i) {
            // A dump takes 211 bytes (title 30, three rows of 56, total 13) and a section 127. The
            // first file thus ends after its second dump, at 79 + 211 + 127 + 211 = 628 bytes.
            log.logBuffer(DBG, data, sizeof(data), "dump", false);
            log.logSection("section");
        }
    }
    const std::vector<std::string> files = logFiles(path);
    ASSERT_GT(files.size(), 5u);
    int dumps = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::vector<std::string> l = lines(readFile(file));
        ASSERT_FALSE(l.empty());
        EXPECT_TRUE(isHeader(l[0]));
        // each dump: its title, 3 rows, the total; each section: "", the name, the dashes
        for (size_t i = 1; i < l.size();) {
            // i stands at the start of a dump or a section. Stepping over it whole keeps it there,
            // so one split between two files would fail a check.
            if (l[i] == "(14_22:13:20.123) [DBG]: dump") {
                ASSERT_LT(i + 4, l.size());
                EXPECT_EQ(l[i + 4], "   Bytes: 40");
                ++dumps;
                i += 5;
            } else {
                ASSERT_LT(i + 2, l.size());
                EXPECT_EQ(l[i], "");
                EXPECT_EQ(l[i + 1], "section");
                EXPECT_EQ(l[i + 2], std::string(117, '-'));
                i += 3;
            }
        }
    }
    EXPECT_EQ(dumps, 30);
}

// The size is counted as written, and the file itself decides: a log whose
// file was removed meanwhile starts no new file before the new one is full;
// with no bound the file grows.
TEST_F(FileLogTest, SizeLimitGoesByTheFile) {
    FileLog log(path, true, false, false, true);
    log.setLogLevel(DBG);
    log.setSizeLimit(1000, 3);
    const std::string text(50, 'x');
    for (int i = 0; i < 10; ++i)
        log.log(0, MSG, text);  // 79 + 10 x 76 bytes
    // 839 bytes were written so far. Going by that count alone, the third line after the removal
    // would pass 1000 and move the file, although the new one holds just 228 bytes by then.
    std::remove(path.c_str());
    for (int i = 0; i < 10; ++i)
        log.log(0, MSG, text);
    EXPECT_FALSE(fileOnDisk(path + ".1"));
    // The file made after the removal has no header, just the ten lines.
    EXPECT_EQ(lines(readFile(path)).size(), 10u);

    // A limit of 0 means no bound, whatever the number of kept files.
    log.setSizeLimit(0, 3);
    for (int i = 0; i < 40; ++i)
        log.log(0, MSG, text);
    EXPECT_FALSE(fileOnDisk(path + ".1"));
    EXPECT_EQ(lines(readFile(path)).size(), 50u);  // 3,800 bytes
}
