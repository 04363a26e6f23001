// The end of an acquisition's event thread: a frame event still pending is
// delivered before the thread stops (stopping alone would drop it, and with
// it the last frame of a stopped run).
#ifndef BRASTEL_DISPATCHEND_H
#define BRASTEL_DISPATCHEND_H

#include "devices/HwEventDispatcher.h"

namespace HwBrastel {

inline void endDispatch(HwEventDispatcher& dispatcher)
{
    while (!dispatcher.waitUntilDelivered(300)) {
    }
    dispatcher.stopThreadAndWait();
}

} // namespace HwBrastel

#endif // BRASTEL_DISPATCHEND_H
