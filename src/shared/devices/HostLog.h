// The host's log callback of a device and its user pointer.
//
// The host may replace or clear its callback from one thread while others
// log: the pair is set and read as one, under a lock of its own that is
// never held while the callback runs, so a message goes to the callback of
// the moment with that callback's own user pointer (or to none). Delivery
// follows devbase::deliverLog: no framework lock is held by the calling
// thread when the callback runs.
#ifndef RV_HOSTLOG_H
#define RV_HOSTLOG_H

#include "rv/rvtypes.h"

#include <mutex>
#include <string>

class HwAcqRun;

class HostLog {
public:
    void set(rv::HwLogMsgFunc func, void* user);
    // A callback is set.
    bool isSet() const;
    // Passes text to the callback as type 1 error, 2 warning, 3 message;
    // nothing when there is no callback or type is 0.
    // `run`: the logging device's run (see devbase::deliverLog).
    void deliver(unsigned int type, const std::string& text, const HwAcqRun* run = nullptr) const;
    // The same with the type of a logError code (devbase::logMsgType).
    void deliverCode(int code, const std::string& text, const HwAcqRun* run = nullptr) const;

private:
    mutable std::mutex mLock;
    rv::HwLogMsgFunc mFunc = nullptr;
    void* mUser = nullptr;
};

#endif // RV_HOSTLOG_H
