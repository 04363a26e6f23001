/*
 * Stores events and log messages from whatever thread raises them and lets other threads inspect
 * or await them. The static callbacks turn the user pointer back into a recorder and call record,
 * which appends under the mutex and then wakes the waiters. The waits search the whole stored list
 * under that mutex, so entries from before the call count as well.
 */
#include "Recorders.h"

#include <chrono>

void EventRecorder::callback(u32 id, long arg, void* user)
{
    if (user)
        static_cast<EventRecorder*>(user)->record(id, arg);
}

void EventRecorder::record(u32 id, long arg)
{
    // Copied under the lock and run after its release, so the hook may call this recorder's
    // methods; with the non-recursive mutex held, that would deadlock.
    std::function<void(u32, long)> hook;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(RecordedEvent{id, arg, std::this_thread::get_id()});
        hook = mHook;
    }
    // Waiters are woken before the hook runs, so a wait that returns does not mean the hook has
    // finished.
    mCond.notify_all();
    if (hook)
        hook(id, arg);
}

// Returns a copy, which the caller can walk while further events arrive.
std::vector<RecordedEvent> EventRecorder::events() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
}

std::vector<u32> EventRecorder::ids() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<u32> out;
    for (const RecordedEvent& e : mEvents)
        out.push_back(e.id);
    return out;
}

size_t EventRecorder::count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents.size();
}

size_t EventRecorder::count(u32 id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const RecordedEvent& e : mEvents)
        n += e.id == id;
    return n;
}

// Counts from the last clear, not from this call: with one such event already stored, times = 2
// waits for only one more.
bool EventRecorder::waitFor(u32 id, unsigned timeoutMs, size_t times) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const RecordedEvent& e : mEvents)
            n += e.id == id;
        return n >= times;
    });
}

bool EventRecorder::waitForCount(size_t n, unsigned timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mEvents.size() >= n; });
}

// Keeps the hook; only the stored events go.
void EventRecorder::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.clear();
}

void EventRecorder::setHook(std::function<void(u32 id, long arg)> hook)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHook = std::move(hook);
}

// A null text is stored as an empty entry, so the message still counts.
void LogRecorder::callback(u32 type, const char* text, void* user)
{
    if (user)
        static_cast<LogRecorder*>(user)->record(type, text ? text : "");
}

void LogRecorder::record(u32 type, const std::string& text, const std::string& source)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(RecordedLog{type, source, text});
    }
    mCond.notify_all();
}

std::vector<RecordedLog> LogRecorder::entries() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
}

size_t LogRecorder::count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.size();
}

// An empty piece matches any entry, but the result is still false when nothing is recorded.
bool LogRecorder::contains(const std::string& piece) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const RecordedLog& e : mEntries)
        if (e.text.find(piece) != std::string::npos)
            return true;
    return false;
}

std::string LogRecorder::last() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.empty() ? std::string() : mEntries.back().text;
}

// A message logged before the call satisfies the wait at once; call clear first to wait for a new
// one.
bool LogRecorder::waitFor(const std::string& piece, unsigned timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const RecordedLog& e : mEntries)
            if (e.text.find(piece) != std::string::npos)
                return true;
        return false;
    });
}

void LogRecorder::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
}
