// A pointer that one thread may replace while others read it: a device's
// parameter managers, which a host may ask for while another thread closes
// the device. Reads and writes look like those of a plain pointer.
#ifndef RV_ATOMICPTR_H
#define RV_ATOMICPTR_H

#include <atomic>

template <class T>
class AtomicPtr {
public:
    AtomicPtr(T* p = nullptr) : mPtr(p) {}
    AtomicPtr(const AtomicPtr&) = delete;
    AtomicPtr& operator=(const AtomicPtr&) = delete;

    AtomicPtr& operator=(T* p)
    {
        mPtr.store(p, std::memory_order_release);
        return *this;
    }
    operator T*() const { return mPtr.load(std::memory_order_acquire); }
    T* operator->() const { return *this; }
    // The pointer held until now (once: two threads exchanging get it once).
    T* exchange(T* p) { return mPtr.exchange(p, std::memory_order_acq_rel); }

private:
    std::atomic<T*> mPtr;
};

#endif // RV_ATOMICPTR_H
