// ctest-labels: threaded
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestTmp.h"
#include "runtime/FileLog.h"

namespace {

constexpr int PER_THREAD = 300;

// Two threads writing lines and dumps into one log at once (with the given
// size bound; 0: none).
void writeFromTwoThreads(const std::string& path, size_t maxBytes) {
    FileLog log(path, true, false, false, true);
    log.setLogLevel(DBG);
    log.setSizeLimit(maxBytes, 1000);
    const std::string payload(200, 'p');
    auto writer = [&](int id) {
        unsigned char bytes[20];
        for (int i = 0; i < 20; ++i)
            bytes[i] = static_cast<unsigned char>(id);
        for (int i = 0; i < PER_THREAD; ++i) {
            log.log(DBG, "thread %d line %d %s", id, i, payload.c_str());
            if (i % 10 == 0)
                log.logBuffer(DBG, bytes, sizeof(bytes), "dump", false);
            if (i % 50 == 0)
                log.setLogLevel(DBG);
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
}

// Every line of the files, read from the first to the last, is whole, every
// dump stays in one piece within one file, and each thread's lines follow on.
void expectWholeLines(const std::vector<std::string>& files) {
    const std::string payload(200, 'p');
    const size_t stampLen = std::string("(99_99:99:99.999) [DBG]: ").size();
    std::vector<int> next(3, 0);
    int dumps = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::ifstream in(file);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));  // header
        ASSERT_EQ(line.substr(0, 30), "################# LOG OPENED (");
        while (std::getline(in, line)) {
            ASSERT_GT(line.size(), stampLen) << line;
            ASSERT_EQ(line[0], '(');
            ASSERT_EQ(line.substr(16, 9), ") [DBG]: ") << line;
            const std::string text = line.substr(stampLen);
            int id = 0, index = -1, used = 0;
            if (std::sscanf(text.c_str(), "thread %d line %d %n", &id, &index, &used) == 2 && (id == 1 || id == 2)) {
                EXPECT_EQ(text.substr(static_cast<size_t>(used)), payload) << line;
                EXPECT_EQ(index, next[id]++);
            } else if (text == "dump") {
                std::string r1, r2;
                ASSERT_TRUE(std::getline(in, r1) && std::getline(in, r2));
                const std::string hex = r1.substr(3, 2);
                ASSERT_TRUE(hex == "01" || hex == "02") << r1;
                std::string full, rest;
                for (int i = 0; i < 16; ++i)
                    full += hex + " ";
                for (int i = 0; i < 4; ++i)
                    rest += hex + " ";
                EXPECT_EQ(r1, "   " + full + std::string(51 - 48, ' ') + " ");
                EXPECT_EQ(r2, "   " + rest + std::string(51 - 12, ' ') + " ");
                ++dumps;
            } else {
                ADD_FAILURE() << "broken line: " << line;
            }
        }
    }
    EXPECT_EQ(next[1], PER_THREAD);
    EXPECT_EQ(next[2], PER_THREAD);
    EXPECT_EQ(dumps, 2 * PER_THREAD / 10);
}

}  // namespace

TEST(FileLogThreads, ConcurrentWritersLeaveWholeLines) {
    const TestScratchDir scratch("filelogmt");
    const std::string path = scratch.file("mt.log");
    writeFromTwoThreads(path, 0);
    expectWholeLines({path});
}

// The same with a size bound of 10,000 bytes (some 50 lines a file): the
// files moved aside by the writes of either thread hold every line, whole.
TEST(FileLogThreads, ConcurrentWritersAcrossSizeLimitedFiles) {
    const TestScratchDir scratch("filelogmtsize");
    const std::string path = scratch.file("mt.log");
    writeFromTwoThreads(path, 10000);
    std::vector<std::string> files;
    struct stat st;
    for (unsigned n = 1; ::stat((path + "." + std::to_string(n)).c_str(), &st) == 0; ++n)
        files.insert(files.begin(), path + "." + std::to_string(n));
    EXPECT_GT(files.size(), 5u);
    files.push_back(path);
    expectWholeLines(files);
}
