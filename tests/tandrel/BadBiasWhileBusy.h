// A bias the supply cannot take is refused at once, also while another call
// holds the device: here a valid bias set that waits for a board CPU which
// does not answer within its time-out. Works on the rigs of the Timepix3 and
// Timepix2 cameras (an initialised device and its simulated camera).
#ifndef TESTS_TANDREL_BADBIASWHILEBUSY_H
#define TESTS_TANDREL_BADBIASWHILEBUSY_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

template <class Rig>
void expectBadBiasRefusedWhileDeviceBusy(Rig& rig)
{
    rig.board.setCpuSilent(true);
    const size_t before = rig.board.cpuCommands().size();
    std::atomic<bool> done{false};
    std::thread slow([&] {
        rig.dev->setBias(50);
        done = true;
    });
    // the valid set holds the device once its command reaches the CPU
    while (rig.board.cpuCommands().size() == before && !done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(-1005, rig.dev->setBias(101));
    EXPECT_FALSE(done) << "the refusal waited for the call that holds the device";
    slow.join();
}

#endif // TESTS_TANDREL_BADBIASWHILEBUSY_H
