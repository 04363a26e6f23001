// Operating-system services of the common framework: recursive locks and
// their guards, waitable events, detached threads, thread names, sleeping
// and wall-clock time, and the file helpers.
#ifndef RV_OSDEPEND_H
#define RV_OSDEPEND_H

#include "Event.h"
#include "FileUtils.h"
#include "Thread.h"
#include "ThreadSyncObject.h"
#include "TimeUtils.h"

#endif
