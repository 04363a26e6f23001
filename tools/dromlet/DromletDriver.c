/* The Dromlet driver: plug-in loading and the frame handshake. */
#include "DromletDriver.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* The records as the program lays them out. */
_Static_assert(sizeof(ItemInfo) == 40, "ItemInfo is 40 bytes");
/* A size check alone would pass two swapped fields of equal width, so the offsets are pinned too;
   a layout that drifts stops the build instead of exchanging wrong bytes with the plug-in. */
_Static_assert(offsetof(ItemInfo, flags) == 8, "ItemInfo flags at 8");
_Static_assert(offsetof(ItemInfo, name) == 16, "ItemInfo name at 16");
_Static_assert(offsetof(ItemInfo, description) == 24, "ItemInfo description at 24");
_Static_assert(offsetof(ItemInfo, data) == 32, "ItemInfo data at 32");
_Static_assert(sizeof(_DevInfoPix) == 208, "_DevInfoPix is 208 bytes");
_Static_assert(offsetof(_DevInfoPix, chipID) == 20, "chip ID at 20");
_Static_assert(offsetof(_DevInfoPix, ifaceName) == 88, "interface name at 88");
_Static_assert(offsetof(_DevInfoPix, value96) == 96, "value at 96");
_Static_assert(offsetof(_DevInfoPix, value116) == 116, "value at 116");
_Static_assert(offsetof(_DevInfoPix, value120) == 120, "value at 120");
_Static_assert(offsetof(_DevInfoPix, value152) == 152, "value at 152");
_Static_assert(offsetof(_DevInfoPix, value160) == 160, "value at 160");
_Static_assert(offsetof(_DevInfoPix, value168) == 168, "value at 168");
_Static_assert(offsetof(_DevInfoPix, value176) == 176, "value at 176");
_Static_assert(sizeof(_AcqParams) == 32, "_AcqParams is 32 bytes");
_Static_assert(offsetof(_AcqParams, frameCount) == 16, "frame count at 16");
_Static_assert(offsetof(_AcqParams, time) == 24, "time at 24");
/* Catches an entry added to or dropped from the table, but not two entries that changed places. */
_Static_assert(sizeof(Mpx2Funcs) == 29 * sizeof(void*), "29 functions");

/* cbLock guards the three values below. They are shared by the whole process and never reset, so a
   waiter compares cbCount with a value it took earlier instead of expecting a fixed number. */
static pthread_mutex_t cbLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cbCond = PTHREAD_COND_INITIALIZER;
static int cbCount;
static int cbLastCode;
static long cbLastData;

/* Count, code and data change under one lock, so whoever sees the new count finds the code and
   data of that callback or a later one. The broadcast wakes all waiters, and each checks the count
   against its own start. */
static void frameCallback(long data, int code, void* param)
{
    (void)param;
    pthread_mutex_lock(&cbLock);
    cbCount++;
    cbLastCode = code;
    cbLastData = data;
    pthread_cond_broadcast(&cbCond);
    pthread_mutex_unlock(&cbLock);
}

int dromletCallbacks(void)
{
    pthread_mutex_lock(&cbLock);
    int n = cbCount;
    pthread_mutex_unlock(&cbLock);
    return n;
}

int dromletLastCode(void)
{
    pthread_mutex_lock(&cbLock);
    int c = cbLastCode;
    pthread_mutex_unlock(&cbLock);
    return c;
}

/* Each getter locks on its own, so a code and a data value read by two calls can belong to
   different callbacks if one arrives in between. */
long dromletLastData(void)
{
    pthread_mutex_lock(&cbLock);
    long d = cbLastData;
    pthread_mutex_unlock(&cbLock);
    return d;
}

int dromletLoad(const char* path, DromletPlugin* plugin, char* err, unsigned errSize)
{
    if (!path || !plugin)
        return -1;
    /* Cleared before anything can fail, so that after a failed load dromletUnload finds a null
       handle and closes nothing. */
    plugin->handle = NULL;
    plugin->funcs = NULL;
    /* RTLD_NOW makes unresolved functions fail here and not at their first call; RTLD_LOCAL keeps
       the plug-in's symbols from resolving references in libraries loaded later. */
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        if (err && errSize)
            snprintf(err, errSize, "%s", dlerror());
        return -1;
    }
    GetMpx2InterfaceFunc get = NULL;
    void* sym = dlsym(h, "getMpx2Interface");
    /* Copied as bytes because ISO C defines no conversion from an object pointer to a function
       pointer. */
    memcpy(&get, &sym, sizeof get);
    Mpx2Funcs* funcs = get ? get() : NULL;
    /* Reached both when the symbol is missing and when the function returns null; the message is
       the same for both. */
    if (!funcs) {
        if (err && errSize)
            snprintf(err, errSize, "no getMpx2Interface in %s", path);
        dlclose(h);
        return -1;
    }
    plugin->handle = h;
    plugin->funcs = funcs;
    return 0;
}

/* Accepts null and a plug-in already unloaded, since the cleared handle makes a second call do
   nothing. */
void dromletUnload(DromletPlugin* plugin)
{
    if (plugin && plugin->handle)
        dlclose(plugin->handle);
    if (plugin) {
        plugin->handle = NULL;
        plugin->funcs = NULL;
    }
}

/* Waits until more than seen callbacks came, up to waitMs; 1 when they did. */
static int waitCallback(int seen, unsigned waitMs)
{
    /* A condition variable with default attributes measures its deadline on CLOCK_REALTIME, so the
       deadline must be absolute time on that clock. */
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += waitMs / 1000;
    until.tv_nsec += (long)(waitMs % 1000) * 1000000L;
    /* pthread_cond_timedwait rejects nanoseconds of a full second or more. For example, 2500 ms
       from 10.7 s gives 12 s and 1200000000 ns, carried over to 13 s and 200000000 ns. */
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&cbLock);
    int rc = 0;
    /* Wakeups may be spurious, hence the loop; a callback that came before the lock was taken ends
       it without sleeping. */
    while (cbCount <= seen && rc == 0)
        rc = pthread_cond_timedwait(&cbCond, &cbLock, &until);
    /* Judged by the count and not by rc, so a callback that arrives just as the time runs out
       still counts. */
    int ok = cbCount > seen;
    pthread_mutex_unlock(&cbLock);
    return ok;
}

int dromletAcquire(Mpx2Funcs* funcs, int index, int frames, double time, short* data, unsigned size,
                   unsigned waitMs, DromletFrameFunc onFrame, void* user, int* taken)
{
    if (taken)
        *taken = 0;
    if (!funcs || !data || frames < 0)
        return -1;
    _AcqParams pars;
    memset(&pars, 0, sizeof pars);
    pars.frameCount = (unsigned)frames;
    pars.time = time;
    int rc = funcs->hwSetCallback(frameCallback);
    if (rc == 0)
        rc = funcs->hwSetAcqPars(index, &pars);
    for (int f = 0; rc == 0 && f < frames; f++) {
        /* Taken before the start because the callback may come before hwStartAcquisition returns.
           Taken afterwards, it could already include this frame, and the wait would run to its
           time-out. */
        int seen = dromletCallbacks();
        rc = funcs->hwStartAcquisition(index);
        if (rc != 0)
            break;
        /* A time-out gives -1 like bad arguments do; *taken still tells how many frames were read
           before it. */
        if (!waitCallback(seen, waitMs))
            return -1;
        rc = funcs->hwReadMatrix(index, data, size);
        if (rc != 0)
            break;
        if (taken)
            *taken = f + 1;
        /* The same buffer receives the next frame, so onFrame must copy whatever it wants to keep. */
        if (onFrame)
            onFrame(f, data, size, user);
    }
    return rc;
}
