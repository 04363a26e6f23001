// Per-thread variables of the framework.
//
// A plug-in is loaded with dlopen, so its thread-locals would be reached
// through the loader's __tls_get_addr on every access, and their block
// allocated on each thread's first access. Every lock taken and every event
// delivered touches them, so they are placed in the threads' static block
// instead (a few words per plug-in, well within the room the loader keeps
// for libraries loaded later). The AddressSanitizer runtime of GCC 12 also
// misreads some dynamically allocated blocks as ranges that its leak check
// then scans, and crashes there.
#ifndef RV_THREADLOCAL_H
#define RV_THREADLOCAL_H

#define RV_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))

#endif
