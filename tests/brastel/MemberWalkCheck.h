// Calls that walk a ladder's members, made again and again from another
// thread while the ladder starts up twice (each start-up closes, deletes
// and replaces the members): each call must find the list whole, never a
// member being deleted (a sanitizer build shows such a walk at once).
#ifndef TESTS_BRASTEL_MEMBERWALKCHECK_H
#define TESTS_BRASTEL_MEMBERWALKCHECK_H

#include "rv/IHwDev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

struct MemberWalk {
    const char* what;
    std::function<void()> call;
};

// extra: the walks of the ladder kind's own operations.
template <class Ladder>
void checkMemberWalksBesideStartUps(Ladder* lad, std::vector<MemberWalk> extra = {})
{
    rv::_DevMpxInfo info{};
    ASSERT_EQ(0, lad->devMpxInfo(&info));
    const double bias = (info.biasMin + info.biasMax) / 2;
    std::vector<MemberWalk> cases = {
        {"eraseMatrix", [&] { lad->eraseMatrix(); }},
        {"setBias", [&] { lad->setBias(bias); }},
        {"biasVoltageCurrentSense", [&] {
             double v = 0, a = 0;
             lad->biasVoltageCurrentSense(&v, &a);
         }},
        {"deviceStatus", [&] { lad->deviceStatus(); }},
        {"deviceStatusText", [&] { lad->deviceStatusText(); }},
        {"stopAcquisition", [&] { lad->stopAcquisition(); }},
    };
    cases.insert(cases.end(), extra.begin(), extra.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> done{false};
        std::atomic<unsigned> calls{0};
        std::thread walker([&] {
            while (!done || calls == 0) {
                c.call();
                calls++;
            }
        });
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(0, lad->initDevice()) << lad->lastError();
        done = true;
        walker.join();
        EXPECT_TRUE(lad->isConnected());
    }
}

#endif // TESTS_BRASTEL_MEMBERWALKCHECK_H
