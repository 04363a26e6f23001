// Thread-safe recorders of what libraries and devices report to a host:
// library and device events (EventRecorder) and log messages (LogRecorder).
// Install them as callbacks with their static callback functions and the
// recorder as the user pointer, e.g.
//     lib->setLibEventFunc(&EventRecorder::callback, &libEvents);
//     dev->setEventFunc(&EventRecorder::callback, &devEvents);
//     dev->setLogMsgFunc(&LogRecorder::callback, &devLog);
#ifndef RV_TESTHOST_RECORDERS_H
#define RV_TESTHOST_RECORDERS_H

#include "rv/rvtypes.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedEvent {
    u32 id;
    long arg;
    std::thread::id thread; // the thread that raised it
};

class EventRecorder {
public:
    // Matches rv::HwEventFunc and rv::HwLibEventFunc; user is the recorder.
    static void callback(u32 id, long arg, void* user);

    void record(u32 id, long arg);
    std::vector<RecordedEvent> events() const;
    // The event ids in the order they arrived.
    std::vector<u32> ids() const;
    size_t count() const;
    size_t count(u32 id) const;
    // Waits until at least `times` events of that id have arrived; false on time-out.
    bool waitFor(u32 id, unsigned timeoutMs, size_t times = 1) const;
    // Waits until at least n events of any id have arrived; false on time-out.
    bool waitForCount(size_t n, unsigned timeoutMs) const;
    void clear();
    // Runs in the raising thread after each event is stored (for instance to
    // call lastData from inside an event-1 callback, as hosts do). Set it
    // before the recorder is installed; the recorder lock is not held.
    void setHook(std::function<void(u32 id, long arg)> hook);

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    std::vector<RecordedEvent> mEvents;
    std::function<void(u32, long)> mHook;
};

struct RecordedLog {
    u32 type;           // log-callback message type, or host log level
    std::string source; // host log source ("" for device log callbacks)
    std::string text;
};

class LogRecorder {
public:
    // Matches rv::HwLogMsgFunc; user is the recorder.
    static void callback(u32 type, const char* text, void* user);

    void record(u32 type, const std::string& text, const std::string& source = std::string());
    std::vector<RecordedLog> entries() const;
    size_t count() const;
    // True when some recorded text contains the piece.
    bool contains(const std::string& piece) const;
    // The last recorded text ("" when none).
    std::string last() const;
    bool waitFor(const std::string& piece, unsigned timeoutMs) const;
    void clear();

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    std::vector<RecordedLog> mEntries;
};

#endif // RV_TESTHOST_RECORDERS_H
