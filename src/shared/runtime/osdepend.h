// Operating-system services of the common framework: recursive locks and
// their guards, waitable events, detached threads, thread names, sleeping
// and wall-clock time, and the file helpers.
#ifndef RV_OSDEPEND_H
#define RV_OSDEPEND_H

#include "runtime/Event.h"
#include "runtime/FileUtils.h"
#include "runtime/Thread.h"
#include "runtime/ThreadSyncObject.h"
#include "runtime/TimeUtils.h"

#endif
