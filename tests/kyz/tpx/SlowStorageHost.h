// A host whose multi-frames size their storage slowly: allocate waits until
// the test opens the gate (as a host filling gigabytes takes its time), so
// that a stop can come while the burst's storage is being prepared. The
// first `passing` allocations go at once; every size asked is recorded.
#ifndef TESTS_KYZTPX_SLOWSTORAGEHOST_H
#define TESTS_KYZTPX_SLOWSTORAGEHOST_H

#include "TestTarvo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class SlowStorageHost : public TestTarvo {
public:
    explicit SlowStorageHost(const std::string& tag) : TestTarvo(tag) {}
    rv::IDataMgr* dataMgr() override { return &mMgr; }

    // True once an allocation waits at the gate.
    bool waitAllocating(unsigned ms)
    {
        std::unique_lock<std::mutex> l(gate.m);
        return gate.cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return gate.allocating > 0; });
    }
    void open()
    {
        std::lock_guard<std::mutex> l(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    }
    // Allocations that pass without waiting for the gate.
    void letPass(int count)
    {
        std::lock_guard<std::mutex> l(gate.m);
        gate.passing = count;
    }
    u64 sized() const { return gate.sized.load(); } // storage bytes the host has filled
    std::vector<u64> sizes() const                  // every size asked, in order
    {
        std::lock_guard<std::mutex> l(gate.m);
        return gate.sizes;
    }

    struct Gate {
        mutable std::mutex m;
        std::condition_variable cv;
        int allocating = 0;
        int passing = 0;
        bool open = false;
        std::vector<u64> sizes;
        std::atomic<u64> sized{0};
    } gate;

private:
    class SlowFrame : public TestMultiFrame {
    public:
        explicit SlowFrame(Gate& g) : TestMultiFrame(nullptr), mGate(g) {}
        int allocate(u32 w, u32 h, u8 type, u64 bytes, u32 extra) override
        {
            {
                std::unique_lock<std::mutex> l(mGate.m);
                mGate.sizes.push_back(bytes);
                if (mGate.passing > 0) {
                    mGate.passing--;
                } else {
                    mGate.allocating++;
                    mGate.cv.notify_all();
                    mGate.cv.wait_for(l, std::chrono::seconds(120), [this] { return mGate.open; });
                }
            }
            int rc = TestMultiFrame::allocate(w, h, type, bytes, extra);
            mGate.sized += bytes;
            return rc;
        }

    private:
        Gate& mGate;
    };
    class SlowMgr : public TestDataMgr {
    public:
        explicit SlowMgr(Gate& g) : mGate(g) {}
        rv::IHostMultiFrame* createMultiFrame(rv::IDev*) override { return new SlowFrame(mGate); }

    private:
        Gate& mGate;
    };
    SlowMgr mMgr{gate};
};

#endif // TESTS_KYZTPX_SLOWSTORAGEHOST_H
