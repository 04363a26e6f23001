// SimTpx3LinkReceiver: the FPGA side of the Timepix3 output links of a
// simulated board: link lock and packet alignment, and the link's rate.
//
// Each time the links come up (from none to some enabled) the receiver locks
// anew; the first time data then flows it is aligned, unless misalign() asked
// otherwise: a misaligned receiver delays the stream by DELAY_BYTES bytes,
// so that no packet arrives on its boundary. pace() holds a pipe read back
// to at most rate() bytes per second (0: no limit).
//
// Not thread-safe: the board serialises access.
#ifndef SIM_SIMTPX3LINKRECEIVER_H
#define SIM_SIMTPX3LINKRECEIVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class SimTpx3LinkReceiver {
public:
    static constexpr size_t DELAY_BYTES = 3;

    explicit SimTpx3LinkReceiver(double rate) : m_rate(rate) {}

    // ---- Lock and alignment -----------------------------------------------------
    void linksChanged(bool wasUp, bool up); // links enabled before and now
    void misalign(int times);               // the next `times` locks that carry data; < 0: all
    unsigned locks() const { return m_locks; }
    unsigned misalignedLocks() const { return m_misalignedLocks; }
    // Chip bytes on their way to the FIFO: push receives what arrives now.
    void pass(const std::vector<uint8_t>& bytes, const std::function<void(const uint8_t*, size_t)>& push);
    void fifoCleared(); // the FIFO was emptied: a misaligned receiver stays misaligned

    // ---- Rate ---------------------------------------------------------------------
    void setRate(double bytesPerSecond);
    double rate() const { return m_rate; }
    void pace(size_t bytes); // sleeps as the rate asks

private:
    enum class Lock { Down, Fresh, Aligned, Misaligned };
    Lock m_lock = Lock::Down;
    int m_misalign = 0;
    unsigned m_locks = 0;
    unsigned m_misalignedLocks = 0;
    std::vector<uint8_t> m_delay;
    double m_rate;
    double m_t0 = 0;
    double m_bytes = 0;
};

#endif // SIM_SIMTPX3LINKRECEIVER_H
