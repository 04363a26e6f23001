/*
 * Holds a device's host log callback with its user pointer and passes messages on to it.
 */
#include "devices/HostLog.h"

#include "devices/LogDelivery.h"

void HostLog::set(rv::HwLogMsgFunc func, void* user)
{
    std::lock_guard<std::mutex> lk(mLock);
    mFunc = func;
    mUser = user;
}

bool HostLog::isSet() const
{
    std::lock_guard<std::mutex> lk(mLock);
    return mFunc != nullptr;
}

void HostLog::deliver(unsigned int type, const std::string& text, const HwAcqRun* run) const
{
    rv::HwLogMsgFunc func;
    void* user;
    {
        // Both are copied in one locked step; the call below uses the copies, so a callback may
        // itself call set without deadlock.
        std::lock_guard<std::mutex> lk(mLock);
        func = mFunc;
        user = mUser;
    }
    devbase::deliverLog(func, user, type, text, run);
}

void HostLog::deliverCode(int code, const std::string& text, const HwAcqRun* run) const
{
    deliver(devbase::logMsgType(code), text, run);
}
