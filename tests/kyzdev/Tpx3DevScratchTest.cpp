// scratch timing (temporary)
#include "HostParams.h"
#include "Tpx3DevRig.h"
#include <chrono>
#include <cstdio>
TEST(Scratch, ReadRate)
{
    Tpx3DevRig rig(1);
    ASSERT_EQ(0, rig.init());
    rig.setMode(true);
    hostWrite(rig.param("DDBlockSize"), "4");
    hostWrite(rig.param("DDBuffSize"), "256");
    hostWrite(rig.param("DummyAcqNegativePolarity"), "0");
    for (int decode = 0; decode < 2; decode++) {
        hostWrite(rig.param("ProcessData"), decode ? "1" : "0");
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id != 3) return;
            auto* px = rig.dev->pixels();
            if (decode) { px->onEvent(3); px->onEvent(4); return; }
            auto& r = px->dataRing();
            while (r.blockAvailbleToRead()) { r.blockToRead(); r.blockRead(); }
        });
        rig.board.setLinkRate(0);
        rig.dev->readMatrix(nullptr, 0);
        rig.board.setGeneratedHits(4000000000ull);
        rig.host.devEvents().clear();
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 1.0));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000)) << rig.dev->lastError();
        double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("decode=%d hits=%llu rate=%.2fM/s blocks=%u\n", decode, (unsigned long long)rig.board.hitsSent(),
                    rig.board.hitsSent() / dt / 1e6, rig.param("BlockCount")->getU32());
    }
}
