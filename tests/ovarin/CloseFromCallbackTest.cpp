// ctest-labels: threaded
// A host may close an ovarin device from the event callback of its own
// series: the close releases the transport at once, and the ending thread
// touches it no more (the AddressSanitizer build sees any such touch). The
// device then ends the series with its end event and can be opened again.
#include "OvarinRig.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

TEST(OvarinCloseFromCallback, TheEndingThreadLeavesTheTransportAlone)
{
    for (const Case& c : DEVICES) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        std::atomic<int> closeResult{1};
        r.events.setHook([&](u32 id, long) {
            if (id == 1 && closeResult == 1)
                closeResult = r.dev->closeDevice();
        });
        ASSERT_EQ(0, r.dev->startAcquisition(3, 0.2));
        ASSERT_TRUE(waitEnd(r, 30.0));
        EXPECT_EQ(0, closeResult.load());
        EXPECT_EQ(1u, r.events.count(1));
        EXPECT_FALSE(r.dev->isConnected());
        // the thread has let go: the device opens and runs again
        r.events.setHook(nullptr);
        r.events.clear();
        ASSERT_EQ(0, r.dev->initDevice()) << r.dev->lastError();
        ASSERT_EQ(0, r.dev->startAcquisition(1, 0.2));
        EXPECT_TRUE(waitEnd(r, 30.0));
        EXPECT_EQ(1u, r.events.count(1));
    }
}

} // namespace
