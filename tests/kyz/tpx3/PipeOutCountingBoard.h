// A simulated Timepix3 board (Base: SimTpx3Board or SimTpx3QuadBoard) that
// counts the bytes its pipe-out reads hand out, readable without the board's
// mutex: a test can follow a paced stream read by read while the reading
// thread holds that mutex for each read's whole transfer (a test thread
// waiting for the mutex may be passed over read after read). On request
// the board stops taking writes by itself once a count of bytes has gone
// out, as a board that fails in the middle of a stream.
#ifndef TESTS_KYZTPX3_PIPEOUTCOUNTINGBOARD_H
#define TESTS_KYZTPX3_PIPEOUTCOUNTINGBOARD_H

#include <atomic>
#include <cstddef>
#include <cstdint>

template <class Base>
class PipeOutCountingBoard : public Base {
public:
    using Base::Base;

    uint64_t pipeOutBytes() const { return m_pipeOutBytes.load(); }
    // From the read that brings the count to `bytes` or more on, writes
    // stall (SimFpBoard::setWriteStall); 0 disarms.
    void stallWritesFrom(uint64_t bytes) { m_stallFrom = bytes; }

protected:
    long onPipeOut(int endpoint, uint8_t* data, size_t length) override
    {
        const long n = Base::onPipeOut(endpoint, data, length);
        if (n > 0)
            m_pipeOutBytes += static_cast<uint64_t>(n);
        const uint64_t from = m_stallFrom.load();
        if (from != 0 && m_pipeOutBytes.load() >= from) {
            m_stallFrom = 0;
            this->setWriteStall(true);
        }
        return n;
    }

private:
    std::atomic<uint64_t> m_pipeOutBytes{0};
    std::atomic<uint64_t> m_stallFrom{0};
};

#endif // TESTS_KYZTPX3_PIPEOUTCOUNTINGBOARD_H
