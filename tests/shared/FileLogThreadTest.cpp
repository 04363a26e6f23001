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

// Two threads writing lines and dumps into one log at once: every line of the
// file is whole and every dump stays in one piece.
TEST(FileLogThreads, ConcurrentWritersLeaveWholeLines) {
    const TestScratchDir scratch("filelogmt");
    const std::string path = scratch.file("mt.log");

    constexpr int PER_THREAD = 300;
    {
        FileLog log(path, true, false, false, true);
        log.setLogLevel(DBG);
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

    std::ifstream in(path);
    std::string line;
    const std::string payload(200, 'p');
    const size_t stampLen = std::string("(99_99:99:99.999) [DBG]: ").size();
    std::vector<int> next(3, 0);
    int dumps = 0;
    ASSERT_TRUE(std::getline(in, line));  // header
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
    EXPECT_EQ(next[1], PER_THREAD);
    EXPECT_EQ(next[2], PER_THREAD);
    EXPECT_EQ(dumps, 2 * PER_THREAD / 10);
}
