// Worker threads (detached, or joinable for owners that must outlive them),
// thread names and thread identity.
#ifndef RV_THREAD_H
#define RV_THREAD_H

#include <cstdint>
#include <functional>
#include <string>

// Starts a detached thread running entry(arg). Returns the new thread's
// identifier, 0 when the system refuses to create a thread.
uint64_t createThread(void (*entry)(void*), void* arg);
// Starts a detached thread running a copy of `body`; the copy is released
// when the call returns (or at once when no thread could be started).
void createThread(std::function<void()> body);

// Starts a joinable thread running entry(arg): its owner must pass the
// returned identifier to joinThread exactly once. Returns 0 when the system
// refuses to create a thread.
uint64_t createJoinableThread(void (*entry)(void*), void* arg);
// Waits until the joinable thread `id` has returned from its entry and
// releases it; true when it was joined. Called on that thread itself, it
// detaches it instead (a thread cannot wait for itself) and returns false;
// 0 returns false at once.
bool joinThread(uint64_t id);
// A joinable thread that ends by itself and that no owner is left to join
// (a run's thread that deletes its own device): the next joinKeptThreads on
// another thread joins it.
void keepForJoin(uint64_t id);
// Joins every thread given to keepForJoin except the calling one: once it
// returns none of them runs any code of this library (the library's close,
// before the host may unload it).
void joinKeptThreads();

// Names the calling thread (shown by system tools); names longer than 15
// characters are cut to 15. Returns the result of the system call (0 = done).
int setCurrentThreadName(const char* name);
// Name of the calling thread ("" when it cannot be read).
std::string getCurrentThreadName();

// Identifier of the calling thread (POSIX thread self), never 0.
uint64_t getCurThreadId();

#endif
