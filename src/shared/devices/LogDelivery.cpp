#include "devices/LogDelivery.h"

#include "runtime/UnlockedCalls.h"

namespace devbase {

void deliverLog(rv::HwLogMsgFunc func, void* user, unsigned int type, const std::string& text)
{
    if (!func || type == 0)
        return;
    unlockedcalls::callUnlocked([func, user, type, text] { func(type, text.c_str(), user); });
}

} // namespace devbase
