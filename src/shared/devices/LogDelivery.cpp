/*
 * Turns log codes into callback types and hands the host its message through a closure owning a
 * copy of the text, since delivery may be postponed.
 */
#include "devices/LogDelivery.h"

#include "devices/HwAcqRun.h"
#include "devices/HwEventDispatcher.h"
#include "runtime/UnlockedCalls.h"

namespace devbase {

unsigned int logMsgType(int code)
{
    // Code -7 gives 1; code 5 falls through to 0, which deliverLog drops.
    if (code == 1 || code < 0)
        return 1;
    if (code == 2 || code == 3)
        return static_cast<unsigned int>(code);
    return 0;
}

void deliverLog(rv::HwLogMsgFunc func, void* user, unsigned int type, const std::string& text, const HwAcqRun* run)
{
    if (!func || type == 0)
        return;
    // the device is whole here: the call that logged has not returned
    unlockedcalls::callUnlocked([func, user, type, text, run] {
        // Evaluated at delivery, not at logging; a null run gives false.
        HwAcqRun::HostCallScope hostCall(run && !run->isOwnThread());
        HwEventDispatcher::CallbackScope scope;
        func(type, text.c_str(), user);
    });
}

} // namespace devbase
