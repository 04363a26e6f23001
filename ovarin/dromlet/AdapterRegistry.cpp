// The Dromlet adapters by index and the calls and callbacks in them.
#include "dromlet/AdapterRegistry.h"
#include "runtime/ThreadLocal.h"

#include <utility>

namespace HwOvarin {

namespace {
// How many of the adapters' callbacks the calling thread is in (nested ones count).
RV_THREAD_LOCAL int tCallbackDepth = 0;

// The key travels as a pointer value through the device's event argument and is not an address:
// onEvent converts it back and looks it up, and nothing may dereference it.
void* keyPointer(uint64_t key)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(key));
}
} // namespace

// Counts nothing itself: enter has already raised inFlight, and this object owes the matching
// leave.
AdapterRegistry::Use::Use(AdapterRegistry* registry, Entry* entry, bool callback)
    : mRegistry(registry), mEntry(entry), mAdapter(entry->adapter.get()), mCallback(callback)
{
}

// Emptying the source makes sure that leave runs once per enter, however often a use is moved.
AdapterRegistry::Use::Use(Use&& other) noexcept
    : mRegistry(std::exchange(other.mRegistry, nullptr)), mEntry(std::exchange(other.mEntry, nullptr)),
      mAdapter(std::exchange(other.mAdapter, nullptr)), mCallback(other.mCallback)
{
}

AdapterRegistry::Use& AdapterRegistry::Use::operator=(Use&& other) noexcept
{
    if (this != &other) {
        // The use held so far ends first, which takes mLock. Assigning over a non-empty use with
        // mLock held would therefore deadlock.
        release();
        mRegistry = std::exchange(other.mRegistry, nullptr);
        mEntry = std::exchange(other.mEntry, nullptr);
        mAdapter = std::exchange(other.mAdapter, nullptr);
        mCallback = other.mCallback;
    }
    return *this;
}

AdapterRegistry::Use::~Use()
{
    release();
}

void AdapterRegistry::Use::release()
{
    if (mRegistry)
        mRegistry->leave(mEntry, mCallback);
    mRegistry = nullptr;
    mEntry = nullptr;
    mAdapter = nullptr;
}

AdapterRegistry& AdapterRegistry::instance()
{
    static AdapterRegistry registry;
    return registry;
}

bool AdapterRegistry::inCallback()
{
    return tCallbackDepth > 0;
}

// The pointer to the entry stays valid after the lock is dropped, because map nodes do not move
// and the raised inFlight keeps the sweep away. Key 0 finds nothing, as keys start at 1.
AdapterRegistry::Use AdapterRegistry::enter(uint64_t key, bool callback)
{
    // with mLock held
    auto it = mEntries.find(key);
    if (it == mEntries.end())
        return Use();
    it->second.inFlight++;
    if (callback)
        tCallbackDepth++;
    return Use(this, &it->second, callback);
}

void AdapterRegistry::leave(Entry* entry, bool callback)
{
    // The depth belongs to the thread, so it needs no lock, but a callback's use must end on the
    // thread that entered it.
    if (callback)
        tCallbackDepth--;
    std::lock_guard<std::mutex> lk(mLock);
    entry->inFlight--;
    if (!inCallback())
        sweepLocked();
}

// Erasing destroys the adapter with mLock held, so its destructor must not come back into the
// registry.
void AdapterRegistry::sweepLocked()
{
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        if (it->second.retired && it->second.inFlight == 0)
            it = mEntries.erase(it);
        else
            ++it;
    }
}

std::unique_lock<std::mutex> AdapterRegistry::lockForCall()
{
    std::unique_lock<std::mutex> lk(mLock);
    if (!inCallback())
        sweepLocked();
    return lk;
}

// The pointer leads into mIndex, so it is good just while mLock is held and the vector is
// unchanged. With two slots, index 2 gives null.
uint64_t* AdapterRegistry::slot(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= mIndex.size())
        return nullptr;
    return &mIndex[static_cast<size_t>(index)];
}

AdapterRegistry::Use AdapterRegistry::use(int index)
{
    const auto lk = lockForCall();
    const uint64_t* key = slot(index);
    return key ? enter(*key, false) : Use();
}

AdapterRegistry::Use AdapterRegistry::first()
{
    const auto lk = lockForCall();
    // Slots emptied by take hold 0 and are passed over: with keys 0, 5, 7 the use is for key 5.
    for (uint64_t key : mIndex)
        if (key != 0)
            return enter(key, false);
    return Use();
}

AdapterRegistry::Use AdapterRegistry::take(int index)
{
    const auto lk = lockForCall();
    uint64_t* key = slot(index);
    if (!key)
        return Use();
    // Zeroing the slot keeps the other indexes as they are and makes a second take of this one
    // come back empty. The returned use counts in inFlight, so the retired adapter outlives it.
    Use u = enter(std::exchange(*key, 0), false);
    if (u)
        u.mEntry->retired = true;
    return u;
}

std::vector<AdapterRegistry::Use> AdapterRegistry::takeAll()
{
    const auto lk = lockForCall();
    std::vector<Use> taken;
    for (uint64_t key : mIndex) {
        Use u = enter(key, false);
        if (u) {
            u.mEntry->retired = true;
            // The moved-from use is empty, so its destructor does not call leave, which would lock
            // mLock again here. Clearing the list afterwards makes the next add start at index 0.
            taken.push_back(std::move(u));
        }
    }
    mIndex.clear();
    return taken;
}

void AdapterRegistry::add(rv::IHwDevMpx2* device)
{
    auto adapter = std::make_unique<HwDevInfo>(device);
    uint64_t key;
    // Declared outside the locked block so that it ends after the lock is released; meanwhile it
    // keeps the adapter alive through attach, even if another thread takes it.
    Use u;
    {
        std::lock_guard<std::mutex> lk(mLock);
        key = mNextKey++;
        mEntries[key].adapter = std::move(adapter);
        mIndex.push_back(key);
        u = enter(key, false);
    }
    // Not under the lock: the device's events take it.
    u->attach(&AdapterRegistry::onEvent, keyPointer(key));
}

void AdapterRegistry::onEvent(u32 event, long arg, void* key)
{
    AdapterRegistry& self = instance();
    Use u;
    {
        std::lock_guard<std::mutex> lk(self.mLock);
        u = self.enter(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)), true);
    }
    // Delivery runs without mLock, so the program's callback may call the registry again. Keys are
    // not reused, so an event for a freed adapter gives an empty use and is dropped.
    if (u)
        u->deliver(event, arg);
}

size_t AdapterRegistry::liveCount() const
{
    std::lock_guard<std::mutex> lk(mLock);
    size_t n = 0;
    for (uint64_t key : mIndex)
        n += key != 0;
    return n;
}

// Counts retired adapters still in use as well as idle ones waiting for a sweep; it does not sweep
// itself.
size_t AdapterRegistry::retiredCount() const
{
    std::lock_guard<std::mutex> lk(mLock);
    size_t n = 0;
    for (const auto& e : mEntries)
        n += e.second.retired;
    return n;
}

} // namespace HwOvarin
