// What a host does from inside a device's event callback: close the device
// at a chosen event, or call other operations, and what the device raises
// afterwards. Shared by the kyz device tests that call back in.
#ifndef TESTS_KYZ_CALLBACKPROBE_H
#define TESTS_KYZ_CALLBACKPROBE_H

#include "kyz/SimFpBoard.h"
#include "runtime/TimeUtils.h"
#include "rv/rvtypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Polls until pred holds; false after ms (a guard against hangs only).
inline bool waitUntil(const std::function<bool()>& pred, unsigned ms = 30000)
{
    for (unsigned t = 0; t < ms; t += 2) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Closes the device (through `close`) from inside the callback of the
// first event `at`; records the events raised after it (busy changes left
// out). Install `onEvent` as the recorder's hook.
struct CloseProbe {
    u32 at = 1;
    std::function<int()> close;
    std::atomic<bool> closing{false};
    std::atomic<bool> returned{false};
    std::atomic<int> rc{1};

    void onEvent(u32 id, long)
    {
        if (closing) {
            if (id != 7) {
                std::lock_guard<std::mutex> lk(lock);
                after.push_back(id);
            }
            return;
        }
        if (id != at || closing.exchange(true))
            return;
        rc = close();
        returned = true;
    }
    std::vector<u32> eventsAfter() const
    {
        std::lock_guard<std::mutex> lk(lock);
        return after;
    }
    // Once the close returned: nothing but one end event follows it (and
    // a close at 1 or 4, with the run still going, is followed by one).
    void expectOnlyTheEndAfter() const
    {
        if (at == 1 || at == 4) {
            EXPECT_TRUE(waitUntil([this] { return !eventsAfter().empty(); }, 10000));
        }
        std::vector<u32> ids = eventsAfter();
        EXPECT_LE(ids.size(), 1u);
        for (u32 id : ids) {
            EXPECT_TRUE(id == 2 || id == 6) << id;
        }
    }

    mutable std::mutex lock;
    std::vector<u32> after;
};

// The answers of host calls made beside a run: 0 (or -1026, not supported),
// or -1019 with "Cannot <what>: an acquisition is running". Any other answer
// is kept as wrong, unless the run ended meanwhile.
struct BesideRunAnswers {
    std::function<std::string()> lastError;
    std::function<bool()> ended;
    unsigned calls = 0;
    std::vector<std::string> wrong;

    void note(const char* name, int rc)
    {
        calls++;
        if (rc == 0 || rc == -1026)
            return;
        const std::string text = lastError();
        if ((rc != -1019 || text.find(": an acquisition is running") == std::string::npos) && !ended())
            wrong.push_back(std::string(name) + " " + std::to_string(rc) + " " + text);
    }
    std::string firstWrong() const { return wrong.empty() ? std::string() : wrong.front(); }
};

// A board that stops taking writes, and one that stops answering.
struct StallCase {
    const char* what;
    std::function<void(SimFpBoard&)> stall;
};

inline std::vector<StallCase> stallCases()
{
    return {
        {"writes refused", [](SimFpBoard& b) { b.failCall(SimFpBoard::Call::WriteRegister, ok_Failed, 0); }},
        {"no answers",
         [](SimFpBoard& b) {
             b.failCall(SimFpBoard::Call::ReadRegister, ok_Timeout, 0);
             b.failCall(SimFpBoard::Call::PipeOut, ok_Timeout, 0);
         }},
    };
}

// Events of a run stopped on a stalled board, busy changes left out: a
// failure is event 4 followed by nothing but the end event; the run ends
// with 2 or 6, once. Empty when they are so, else what is wrong.
inline std::string stalledRunEnding(const std::vector<u32>& ids)
{
    std::vector<u32> own;
    for (u32 id : ids)
        if (id != 7)
            own.push_back(id);
    size_t ends = 0;
    for (size_t i = 0; i < own.size(); i++) {
        if (own[i] == 2 || own[i] == 6)
            ends++;
        if (own[i] == 4 && !(i + 2 == own.size() && (own[i + 1] == 2 || own[i + 1] == 6)))
            return "event 4 not followed by the end event alone";
    }
    if (ends != 1 || own.empty() || (own.back() != 2 && own.back() != 6))
        return "not one end event, last";
    return "";
}

// A running series on a board that then stalls as `c` does: a stop 0.5 s
// later returns 0, the end event follows within one link time-out and a
// margin, and a failure is event 4 with its text before it.
struct StalledRun {
    std::function<int()> stop;
    std::function<bool()> ended;
    std::function<std::vector<u32>()> ids;
    std::function<std::string()> lastError;

    void stallAndStop(const StallCase& c, SimFpBoard& board, unsigned waitMs) const
    {
        c.stall(board);
        sleepThread(0.5);
        const double stopped = getPrecTime();
        EXPECT_EQ(0, stop());
        ASSERT_TRUE(waitUntil(ended, waitMs));
        EXPECT_LT(getPrecTime() - stopped, 10.0);
        const std::vector<u32> all = ids();
        EXPECT_EQ("", stalledRunEnding(all));
        if (std::count(all.begin(), all.end(), 4u)) {
            EXPECT_NE("", lastError());
        }
    }
};

// Threads of this process now.
inline size_t processThreads()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

// Threads of this process before a device is made; a thread started and
// joined first lets a sanitizer's runtime start its own helper threads.
inline size_t threadBaseline()
{
    std::thread([] {}).join();
    return processThreads();
}

// Waits until the process is back to at most `threads` threads.
inline bool threadsBackTo(size_t threads, unsigned ms = 10000)
{
    return waitUntil([threads] { return processThreads() <= threads; }, ms);
}

#endif // TESTS_KYZ_CALLBACKPROBE_H
