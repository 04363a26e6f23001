#include "devices/LogDelivery.h"

#include "devices/HwEventDispatcher.h"
#include "runtime/UnlockedCalls.h"

namespace devbase {

unsigned int logMsgType(int code)
{
    if (code == 1 || code < 0)
        return 1;
    if (code == 2 || code == 3)
        return static_cast<unsigned int>(code);
    return 0;
}

void deliverLog(rv::HwLogMsgFunc func, void* user, unsigned int type, const std::string& text)
{
    if (!func || type == 0)
        return;
    unlockedcalls::callUnlocked([func, user, type, text] {
        HwEventDispatcher::CallbackScope scope;
        func(type, text.c_str(), user);
    });
}

} // namespace devbase
