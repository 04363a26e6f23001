/*
 * Carries simulated chip bytes towards the FIFO and throttles reads. Enabling links only marks the
 * lock Fresh; the first pass() after that settles whether it is aligned or misaligned, and later
 * calls forward the bytes directly or through m_delay. pace() works apart from this, on its own
 * byte count and start time.
 */
#include "kyz/tpx3/SimTpx3LinkReceiver.h"

#include "SimClock.h"

#include <algorithm>
#include <chrono>
#include <thread>

void SimTpx3LinkReceiver::linksChanged(bool wasUp, bool up)
{
    if (!up) {
        m_lock = Lock::Down;
        m_delay.clear();
    } else if (!wasUp) {
        m_lock = Lock::Fresh;
        m_delay.clear();
    }
}

void SimTpx3LinkReceiver::misalign(int times) { m_misalign = times; }

void SimTpx3LinkReceiver::pass(const std::vector<uint8_t>& bytes,
                               const std::function<void(const uint8_t*, size_t)>& push)
{
    if (m_lock == Lock::Fresh) {
        m_locks++;
        if (m_misalign != 0) {
            m_lock = Lock::Misaligned;
            m_misalignedLocks++;
            if (m_misalign > 0)
                m_misalign--;
            m_delay.assign(DELAY_BYTES, 0x00);
        } else {
            m_lock = Lock::Aligned;
        }
    }
    if (m_lock != Lock::Misaligned) {
        push(bytes.data(), bytes.size());
        return;
    }
    // the receiver is off the packet boundary: the stream arrives delayed
    std::vector<uint8_t> all(m_delay);
    all.insert(all.end(), bytes.begin(), bytes.end());
    // The last three bytes wait for the next call: with three zeros held, eight new bytes push the
    // zeros and the first five.
    size_t keep = std::min(DELAY_BYTES, all.size());
    push(all.data(), all.size() - keep);
    m_delay.assign(all.end() - static_cast<long>(keep), all.end());
}

void SimTpx3LinkReceiver::fifoCleared()
{
    if (m_lock == Lock::Misaligned)
        m_delay.assign(DELAY_BYTES, 0x00);
}

void SimTpx3LinkReceiver::setRate(double bytesPerSecond)
{
    m_rate = std::max(0.0, bytesPerSecond);
    // A zero start time makes the next pace() open a new window, so bytes counted at the old rate
    // do not weigh on the new one.
    m_t0 = 0;
    m_bytes = 0;
}

void SimTpx3LinkReceiver::pace(size_t bytes)
{
    if (m_rate <= 0)
        return;
    double t = simNow();
    // an idle link does not save up bandwidth
    if (m_t0 == 0 || t > m_t0 + m_bytes / m_rate + 0.05) {
        m_t0 = t;
        m_bytes = 0;
    }
    m_bytes += static_cast<double>(bytes);
    double due = m_t0 + m_bytes / m_rate;
    if (due > t)
        simSleep(std::chrono::duration<double>(due - t));
}
