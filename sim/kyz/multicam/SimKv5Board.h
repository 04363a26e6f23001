// SimKv5Board: one simulated board of the multi-camera Timepix device
// ("Quorlen KV5RJ: 0001", ...): a Timepix board (SimTpxBoard) with one chip,
// whose frame counts come from the generator of (board number, frame), plus
// the faults of a board in a multi-camera set-up. Its time scale also
// shortens the host's transfer time-out (scaleTransferTimeout). A batch is what one ACQ
// START asks for (ACQCNT frames); batches are counted from 0 since the
// board was made.
//   failBatch(k, always): the pipe-out read of batch k times out (once, or
//     of every batch from k on with `always`);
//   triggerTimeoutAfter(k): from batch k on the ACQ state carries bit 30;
//   unplugAt(k): the read of batch k fails and the board is gone (it cannot
//     be opened again);
// Triggers (ACQ STG = word << 8 | 1): a slave (word bit 0x20 clear) follows
// the master's trigger out, which the set-up always delivers; a master with
// always-trigger (0x100) runs at once; a master without it waits for
// fireTrigger().
//   refuseOpen (SimFpBoard), no chip (setChips(0)), stall, dropStopFrame
//   (SimTpxBoard) as for the single board.
#ifndef SIM_SIMKV5BOARD_H
#define SIM_SIMKV5BOARD_H

#include "kyz/tpx/SimTpxBoard.h"

#include <atomic>
#include <string>

class SimKv5Board : public SimTpxBoard {
public:
    static constexpr long NEVER = -1;

    // Board number n (from 1) gives the device ID "Quorlen KV5RJ: 000n".
    SimKv5Board(std::string serial, unsigned number);
    static std::string deviceIdOf(unsigned number);

    void failBatch(long k, bool always = false);
    void triggerTimeoutAfter(long k);
    void unplugAt(long k);
    // Batches started so far.
    long batches() const { return m_batches.load(); }
    unsigned number() const { return m_number; }
    // The count the board sends for pixel p of frame k of its series.
    uint16_t expectedCount(uint64_t frame, size_t pixel) const
    {
        return generatedCount(static_cast<uint16_t>(m_number), frame, pixel);
    }

protected:
    int onRegisterWrite(uint32_t address, uint32_t value) override;
    int onRegisterRead(uint32_t address, uint32_t& value) override;
    long onPipeOut(int endpoint, uint8_t* data, size_t length) override;

private:
    unsigned m_number;
    std::atomic<long> m_batches{0};
    std::atomic<long> m_failBatch{NEVER};
    std::atomic<bool> m_failAlways{false};
    std::atomic<long> m_trgTimeoutAfter{NEVER};
    std::atomic<long> m_unplugAt{NEVER};
};

#endif
