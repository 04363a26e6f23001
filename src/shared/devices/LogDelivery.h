// Delivery of a log message to the host's log callback.
//
// The host's callback may call any operation of the device, take locks of
// its own or wait for another host thread that calls the device: it is
// therefore never called while the calling thread holds a framework lock
// (a device lock, a command manager's lock, the log lock). deliverLog calls
// it at once when the thread holds none, otherwise right after the thread
// has released its last one (unlockedcalls::callUnlocked), so the message
// still reaches the host before the device call that logged it returns.
// Store the text where the host reads it (lastError) before delivering.
#ifndef RV_LOGDELIVERY_H
#define RV_LOGDELIVERY_H

#include <string>

#include "rv/rvtypes.h"

class HwAcqRun;

namespace devbase {

// Message type of the host log callback for a logError code: 1 for 1 and
// negative codes, 2 and 3 for themselves, 0 (no callback) otherwise.
unsigned int logMsgType(int code);

// Passes text to func (type 1 error, 2 warning, 3 message) with no framework
// lock held by the calling thread; nothing when func is null or type is 0.
// When `run` is given (the run of the device that logs), a message delivered
// on a thread that is none of that run's is one the host gets inside its own
// call to the device: the callback runs marked so
// (HwAcqRun::inEventOfAHostCall), and the library's close refuses there.
void deliverLog(rv::HwLogMsgFunc func, void* user, unsigned int type, const std::string& text,
                const HwAcqRun* run = nullptr);

} // namespace devbase

#endif // RV_LOGDELIVERY_H
