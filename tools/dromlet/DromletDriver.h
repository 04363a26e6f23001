/* A small driver playing the Dromlet program: loads a plug-in by path, takes
 * its getMpx2Interface table and runs the frame-by-frame handshake. Plain C. */
#ifndef DROMLET_DRIVER_H
#define DROMLET_DRIVER_H

#include "dromlet/Mpx2Interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DromletPlugin {
    void* handle;      /* from dlopen */
    Mpx2Funcs* funcs;  /* from getMpx2Interface */
} DromletPlugin;

/* Loads the plug-in and its table; 0, or -1 with the reason in err (size errSize). */
int dromletLoad(const char* path, DromletPlugin* plugin, char* err, unsigned errSize);
void dromletUnload(DromletPlugin* plugin);

/* Called after each frame is read: frame number, the frame, its pixel count. */
typedef void (*DromletFrameFunc)(int frame, const short* data, unsigned size, void* user);

/* Takes frames of time seconds on a device: sets the acquisition parameters,
 * then per frame starts, waits for the frame callback (up to waitMs ms) and
 * reads the frame into data (size pixels). 0, or the first failing code; the
 * frames taken go to *taken. */
int dromletAcquire(Mpx2Funcs* funcs, int index, int frames, double time, short* data, unsigned size,
                   unsigned waitMs, DromletFrameFunc onFrame, void* user, int* taken);

/* Frame callbacks seen so far, the code and data of the last one. */
int dromletCallbacks(void);
int dromletLastCode(void);
long dromletLastData(void);

#ifdef __cplusplus
}
#endif

#endif /* DROMLET_DRIVER_H */
