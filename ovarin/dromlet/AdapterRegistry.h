// AdapterRegistry: the Dromlet devices' adapters by index, and every call and
// event callback in flight in each of them. An adapter let go of (a closed
// device, a new discovery) is retired: it leaves its index at once but is
// freed only once no call or callback is in it any more, at the program's
// next call from outside a callback. The program may close a device from its
// own frame callback, with that callback still running in the adapter and its
// start still waiting in it on another thread.
#ifndef OVARIN_ADAPTERREGISTRY_H
#define OVARIN_ADAPTERREGISTRY_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dromlet/HwDevInfo.h"

namespace HwOvarin {

class AdapterRegistry {
    struct Entry {
        std::unique_ptr<HwDevInfo> adapter;
        unsigned inFlight = 0; // calls and callbacks in the adapter
        bool retired = false;  // no longer at an index: freed once inFlight is 0
    };

public:
    // One call or callback in an adapter: the adapter stays while it lives.
    // Empty when there was no adapter.
    class Use {
    public:
        Use() = default;
        Use(Use&& other) noexcept;
        Use& operator=(Use&& other) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        HwDevInfo* operator->() const { return mAdapter; }
        HwDevInfo* get() const { return mAdapter; }
        explicit operator bool() const { return mAdapter != nullptr; }

    private:
        friend class AdapterRegistry;
        Use(AdapterRegistry* registry, Entry* entry, bool callback);
        void release();

        AdapterRegistry* mRegistry = nullptr;
        Entry* mEntry = nullptr;
        HwDevInfo* mAdapter = nullptr;
        bool mCallback = false;
    };

    AdapterRegistry() = default;
    AdapterRegistry(const AdapterRegistry&) = delete;
    AdapterRegistry& operator=(const AdapterRegistry&) = delete;

    // The registry of the library's Dromlet table.
    static AdapterRegistry& instance();

    // The program's call on the adapter at index (empty when there is none:
    // never found, let go of, or outside the list).
    Use use(int index);
    // The adapter at the lowest index there is.
    Use first();
    // Takes the adapter off its index for the caller to let go of: retired
    // once the returned use ends. Empty when there is none.
    Use take(int index);
    // Takes every adapter off its index, as take does; the index list is empty after.
    std::vector<Use> takeAll();
    // Puts a new adapter of the device at the next index and lets the
    // device's events reach it.
    void add(rv::IHwDevMpx2* device);

    // The devices' event function: the key stands for the adapter and stays
    // unknown once it is freed, so that a late event from a device that was
    // let go of finds nothing.
    static void onEvent(u32 event, long arg, void* key);

    // Adapters at an index, and retired ones not freed yet.
    size_t liveCount() const;
    size_t retiredCount() const;

private:
    Use enter(uint64_t key, bool callback);
    void leave(Entry* entry, bool callback);
    // Frees the retired adapters nothing is in; with mLock held.
    void sweepLocked();
    // Takes mLock for a program's call, freeing what sweepLocked frees
    // unless the call comes from within a callback.
    std::unique_lock<std::mutex> lockForCall();
    // The key at the index, null outside the list; with mLock held.
    uint64_t* slot(int index);
    // True on a thread delivering one of the adapters' callbacks.
    static bool inCallback();

    mutable std::mutex mLock;
    std::map<uint64_t, Entry> mEntries; // by key; a node stays while a use holds it
    std::vector<uint64_t> mIndex;       // key by index, 0 where none
    uint64_t mNextKey = 1;
};

} // namespace HwOvarin

#endif // OVARIN_ADAPTERREGISTRY_H
