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
const char* const LINE_STAMP = "14_22:13:20.123";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // A log whose lines carry FIXED_TIME; the header of the file is dropped.
    std::unique_ptr<FileLog> fixedLog(int level = DBG) {
        auto log = std::make_unique<FileLog>(path, true, false, false, true);
        log->setLogLevel(level);
        log->setClock([] { return FIXED_TIME; });
        std::ofstream(path, std::ios::trunc);
        return log;
    }
    const TestScratchDir scratch{"filelog"};
    const std::string dir = scratch.path(), path = scratch.file("test.log");
};

// True when `text` matches `pattern`, in which '9' stands for any digit.
bool like(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i])
            return false;
    }
    return true;
}

bool isHeader(const std::string& line) {
    return like(line, "################# LOG OPENED (99/99/9999 99:99:99.999) ###################### ");
}

}  // namespace

TEST_F(FileLogTest, ConstructionWritesTheHeader) {
    FileLog log(path, true, false, false, true);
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
    EXPECT_EQ(FileLog::formatTime(1700000000.9999, FileLog::TIME_LINE), "14_22:13:20.999");  // truncated
    EXPECT_EQ(FileLog::formatTime(86400.0 * 31 + 5.004, FileLog::TIME_HEADER), "01/02/1970 00:00:05.004");
}

TEST_F(FileLogTest, NewFileReplacesAndAppendKeepsOldContent) {
    { FileLog first(path); }
    { FileLog second(path, true, false, false, false); }  // appended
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
    std::string kept = names[0] == "test.log" ? names[1] : names[0];
    EXPECT_TRUE(like(kept, "test.log_99999999_999999.log")) << kept;
    EXPECT_EQ(readFile(dir + "/" + kept), "old content\n");
    EXPECT_TRUE(isHeader(lines(readFile(path)).at(0)));
}

TEST_F(FileLogTest, FilesKeptInOneSecondDoNotReplaceEachOther) {
    FileLog log(path, true, false, false, true);
    log.setClock([] { return FIXED_TIME; });
    const std::string kept = path + "_" + log.getFileTime();
    { std::ofstream(path) << "first\n"; }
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
    EXPECT_EQ(log->lastMessage(), "plain text");
    log->setLogLevel(DBG);
    EXPECT_EQ(log->log(1, DBG, std::string("debug")), 1);
    EXPECT_EQ(readFile(path), std::string("(14_22:13:20.123) [ERR]: failed\n"
                                          "(14_22:13:20.123) [FATAL]: code 3\n"
                                          "(14_22:13:20.123) [ERR]: plain text\n"
                                          "(14_22:13:20.123) [DBG]: debug\n"));
}

int forwardList(FileLog& log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = log.log(MSG, format, args);
    va_end(args);
    return rc;
}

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
    const std::string big(2000, 'q');
    log->log(MSG, "%s|", big.c_str());
    EXPECT_EQ(readFile(path), "(" + std::string(LINE_STAMP) + ") [MSG]: " + big + "|\n");
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(log->log(-2, MSG, "%ls", bad), -2);  // returns, does not grow without bound
}

TEST_F(FileLogTest, EchoAndNoTime) {
    FileLog log(path, false, true, false, true);  // standard output only
    log.setClock([] { return FIXED_TIME; });
    testing::internal::CaptureStdout();
    log.log(0, ERR, std::string("to stdout"));
    log.logNoTime(ERR, "raw\ntext");
    log.logNoTime(DBG, "filtered");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(14_22:13:20.123) [ERR]: to stdout\nraw\ntext");
    auto l = lines(readFile(path));  // the file holds the header only
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(isHeader(l[0]));
}

TEST_F(FileLogTest, UnopenableFileIsDroppedSilently) {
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
    EXPECT_EQ(l[1].size(), 3u + 51 + 1);
    EXPECT_EQ(l[2], "   10 11 12 13" + std::string(51 - 11 + 1, ' '));

    std::ofstream(path, std::ios::trunc);
    EXPECT_EQ(log->logBuffer(7, DBG, data, 33, nullptr, false, 0, false), 7);
    l = lines(readFile(path));
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], "(14_22:13:20.123) [DBG]: Buffer:");
    EXPECT_EQ(l[4], "   Bytes: 33");

    // same line: the first row follows the title
    std::ofstream(path, std::ios::trunc);
    log->logBuffer(0, DBG, data, 2, "OUT", false, 0, true);
    EXPECT_EQ(readFile(path), "(14_22:13:20.123) [DBG]: OUT   00 01" + std::string(51 - 5 + 1, ' ') + "\n");

    // filtered dump
    log->setLogLevel(ERR);
    EXPECT_EQ(log->logBuffer(5, DBG, data, 2, "x", false, 0, false), 0);
}

TEST_F(FileLogTest, DumpTextColumn) {
    auto log = fixedLog();
    const unsigned char data[] = {32, 0, 200, 33, 127, 'A'};
    log->logBuffer(DBG, data, sizeof(data), "t", true);
    auto l = lines(readFile(path));
    ASSERT_EQ(l.size(), 2u);
    std::string row(70, ' ');
    row.replace(0, 18, "20 00 c8 21 7f 41 ");
    row[51] = '|';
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
        FileLog::logBuffer(f, data.data(), data.size(), 250, false);
        rewind(f);
        char buf[256];
        while (fgets(buf, sizeof(buf), f))
            out += buf;
        fclose(f);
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
    EXPECT_EQ(l[16].substr(0, 14), "   1f 20 21 22");  // 287..299 (bytes wrap at 256)
    EXPECT_EQ(l[17], "   Bytes: 300");
}

TEST_F(FileLogTest, BufferContentSwitch) {
    auto log = fixedLog();
    log->setLogBufferContent(false);
    const char data[] = "abcdef";
    log->logBuffer(DBG, data, 6, "Received data:", true);
    EXPECT_EQ(readFile(path), "(14_22:13:20.123) [DBG]: Received data:\n   Bytes: 6\n");
    log->setLogBufferContent(true);
    std::ofstream(path, std::ios::trunc);
    log->logBuffer(DBG, data, 6, "Received data:", true);
    EXPECT_EQ(lines(readFile(path)).size(), 2u);
    EXPECT_NE(readFile(path).find("61 62 63"), std::string::npos);
}
