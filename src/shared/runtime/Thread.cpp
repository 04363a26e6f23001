/*
 * Starts POSIX threads, either detached or joinable, and hands out their pthread handles as 64-bit
 * ids, with 0 meaning that no thread was started. Start data travels in a heap block that passes
 * to the new thread once it is created. Joinable ids can be parked in a mutex-guarded list that
 * joinKeptThreads later drains.
 */
#include "runtime/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct ThreadStart {
    void (*entry)(void*);
    void* arg;
};

void* threadTrampoline(void* p) {
    ThreadStart* start = static_cast<ThreadStart*>(p);
    void (*entry)(void*) = start->entry;
    void* arg = start->arg;
    // Freed before entry runs, so the block is released even if entry ends the thread without
    // returning.
    delete start;
    entry(arg);
    return nullptr;
}

void functionTrampoline(void* p) {
    std::function<void()>* body = static_cast<std::function<void()>*>(p);
    (*body)();
    delete body;
}

uint64_t launchThread(void (*entry)(void*), void* arg, bool detached) {
    if (!entry)
        return 0;
    ThreadStart* start = new (std::nothrow) ThreadStart{entry, arg};
    if (!start)
        return 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return 0;
    }
    pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, threadTrampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The trampoline never ran, so ownership of the block is still here.
        delete start;
        return 0;
    }
    return static_cast<uint64_t>(thread);
}

std::mutex& keptLock() {
    // A function-local static is built on first use, so the lock is ready even for calls made
    // during static initialisation.
    static std::mutex lock;
    return lock;
}

std::vector<uint64_t>& keptThreads() {
    static std::vector<uint64_t> threads;
    return threads;
}

}  // namespace

uint64_t createThread(void (*entry)(void*), void* arg) { return launchThread(entry, arg, true); }

uint64_t createJoinableThread(void (*entry)(void*), void* arg) { return launchThread(entry, arg, false); }

bool joinThread(uint64_t id) {
    if (id == 0)
        return false;
    const pthread_t thread = static_cast<pthread_t>(id);
    // A thread cannot wait for its own end. Detaching lets its resources be released when it
    // finishes, and the id must not be joined afterwards.
    if (pthread_equal(thread, pthread_self())) {
        pthread_detach(thread);
        return false;
    }
    return pthread_join(thread, nullptr) == 0;
}

void keepForJoin(uint64_t id) {
    std::lock_guard<std::mutex> lk(keptLock());
    std::vector<uint64_t>& kept = keptThreads();
    // Joining a thread twice is undefined, so an id is kept only once.
    if (id != 0 && std::find(kept.begin(), kept.end(), id) == kept.end())
        kept.push_back(id);
}

void joinKeptThreads() {
    const uint64_t self = static_cast<uint64_t>(pthread_self());
    std::vector<uint64_t> join;
    {
        std::lock_guard<std::mutex> lk(keptLock());
        std::vector<uint64_t>& kept = keptThreads();
        for (uint64_t id : kept)
            if (id != self)
                join.push_back(id);
        // The caller's own id stays in the list, for a later call from another thread.
        kept.erase(std::remove_if(kept.begin(), kept.end(), [self](uint64_t id) { return id != self; }), kept.end());
    }
    // Joined outside the lock: a thread that calls keepForJoin before ending would otherwise block
    // on it while being waited for.
    for (uint64_t id : join)
        pthread_join(static_cast<pthread_t>(id), nullptr);
}

void createThread(std::function<void()> body) {
    if (!body)
        return;
    std::function<void()>* copy = new (std::nothrow) std::function<void()>(std::move(body));
    if (!copy)
        return;
    // On success functionTrampoline deletes the copy after running it; on 0 it never runs, so the
    // copy is freed here.
    if (createThread(functionTrampoline, copy) == 0)
        delete copy;
}

int setCurrentThreadName(const char* name) {
    if (!name)
        return -1;
    // Linux limits a thread name to 16 bytes with its zero, so longer names are cut to 15
    // characters instead of being rejected.
    char cut[16];
    std::strncpy(cut, name, sizeof(cut) - 1);
    // strncpy adds no zero when the name fills the space.
    cut[sizeof(cut) - 1] = '\0';
    return pthread_setname_np(pthread_self(), cut);
}

std::string getCurrentThreadName() {
    char name[64] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0)
        return std::string();
    return std::string(name);
}

uint64_t getCurThreadId() { return static_cast<uint64_t>(pthread_self()); }
