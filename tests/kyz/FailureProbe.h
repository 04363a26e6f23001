// What a host sees of a run that ends on a failure, from inside the callback
// of event 4: the last error then (it names the cause), and what a start of
// the next series answers there (the run is not over before its end event,
// so it is refused). Shared by the kyz device tests of failed series.
#ifndef TESTS_KYZ_FAILUREPROBE_H
#define TESTS_KYZ_FAILUREPROBE_H

#include "Recorders.h"
#include "rv/rvtypes.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct FailureProbe {
    std::function<std::string()> lastError;
    std::function<int()> start; // optional: a start tried from event 4

    // Install as (part of) the event recorder's hook.
    void onEvent(u32 id, long)
    {
        if (id != 4)
            return;
        std::string text = lastError();
        const int rc = start ? start() : 0;
        std::lock_guard<std::mutex> lk(lock);
        texts.push_back(text);
        starts.push_back(rc);
    }
    // The last error at each event 4, and the starts' answers there.
    std::vector<std::string> seen() const
    {
        std::lock_guard<std::mutex> lk(lock);
        return texts;
    }
    std::vector<int> startAnswers() const
    {
        std::lock_guard<std::mutex> lk(lock);
        return starts;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lk(lock);
        texts.clear();
        starts.clear();
    }

    mutable std::mutex lock;
    std::vector<std::string> texts;
    std::vector<int> starts;
};

// Installs a probe as the recorder's hook for the guard's lifetime.
struct FailureProbeHook {
    FailureProbeHook(EventRecorder& recorder, FailureProbe& probe) : events(recorder)
    {
        events.setHook([&probe](u32 id, long arg) { probe.onEvent(id, arg); });
    }
    ~FailureProbeHook() { events.setHook(nullptr); }
    FailureProbeHook(const FailureProbeHook&) = delete;
    FailureProbeHook& operator=(const FailureProbeHook&) = delete;
    EventRecorder& events;
};

// How often the device log callback received exactly this text.
inline size_t timesLogged(const LogRecorder& log, const std::string& text)
{
    size_t n = 0;
    for (const RecordedLog& e : log.entries())
        if (e.text == text)
            n++;
    return n;
}

#endif // TESTS_KYZ_FAILUREPROBE_H
