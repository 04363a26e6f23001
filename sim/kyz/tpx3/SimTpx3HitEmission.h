// SimTpx3HitEmission: one chip's hits on their way into a data-driven
// stream. While emission is on (the shutter open, the chip in data-driven
// mode) hits become due, all at once (rate 0) or at `rate` per second;
// switched off, what was emitted stays waiting. The cursor counts the hits
// started into the stream.
#ifndef SIM_SIMTPX3HITEMISSION_H
#define SIM_SIMTPX3HITEMISSION_H

#include <algorithm>
#include <cmath>
#include <cstdint>

class SimTpx3HitEmission {
public:
    uint64_t cursor = 0;

    // A new hit source: nothing emitted yet; an emission that is on starts now.
    void restart(double t)
    {
        cursor = m_emitted = 0;
        m_from = t;
    }
    bool on() const { return m_on; }
    void set(bool emit, double t, uint64_t total, double rate)
    {
        if (emit == m_on)
            return;
        if (emit)
            m_from = t;
        else
            m_emitted = due(t, total, rate); // what was emitted up to now stays waiting
        m_on = emit;
    }
    // The rate changes at t: it applies from now on.
    void rebase(double t, uint64_t total, double rate)
    {
        if (!m_on)
            return;
        m_emitted = due(t, total, rate);
        m_from = t;
    }
    // Hits emitted up to t (never fewer than the cursor, never more than total).
    uint64_t due(double t, uint64_t total, double rate) const
    {
        uint64_t n = m_emitted;
        if (m_on) {
            if (rate <= 0) {
                n = total;
            } else {
                double produced = std::floor(std::max(0.0, t - m_from) * rate);
                n = produced >= double(total) ? total : m_emitted + static_cast<uint64_t>(produced);
            }
        }
        return std::max(cursor, std::min(n, total));
    }

private:
    bool m_on = false;
    double m_from = 0;
    uint64_t m_emitted = 0;
};

#endif // SIM_SIMTPX3HITEMISSION_H
