// A simulated board behind the libftdi1 stand-in (ftdiSim.h): a byte queue
// to the host, a record of every byte that arrived, and fault knobs. Only in
// the synchronous FIFO mode (bit mode 0x40) are incoming bytes handed to the
// board's protocol (fromHost); in any other mode they are recorded and
// dropped, unless the board's protocol runs in every bit mode (a UART, or a
// camera that sets no mode: constructed with AnyBitMode).
//
// A subclass implements the protocol in fromHost() and answers through
// toHost(). Every operation takes the board's recursive mutex, so a board
// sees one call at a time; a test may call the knobs from any thread.
#ifndef SIM_SIMFTDIBOARD_H
#define SIM_SIMFTDIBOARD_H

#include "SimClock.h"
#include "ftdiSim.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class SimFtdiBoard : public FtdiSimBoard {
public:
    static constexpr unsigned char MODE_SYNC_FIFO = 0x40;
    enum class BitModes { SyncFifoOnly, AnyBitMode };

    explicit SimFtdiBoard(BitModes modes = BitModes::SyncFifoOnly) : mAnyMode(modes == BitModes::AnyBitMode) {}
    ~SimFtdiBoard() override = default;
    SimFtdiBoard(const SimFtdiBoard&) = delete;
    SimFtdiBoard& operator=(const SimFtdiBoard&) = delete;

    // --- FtdiSimBoard (called by the stand-in) ---
    int hostWrite(const unsigned char* data, int len) override;
    int hostRead(unsigned char* buf, int len) override;
    void purge() override;
    void setBitMode(unsigned char mask, unsigned char mode) override;
    void setLatency(unsigned char ms) override;
    void opened() override;
    void closed() override;

    // --- knobs ---
    // At most n bytes per host read / write (0: no cap).
    void setReadCap(size_t n);
    void setWriteCap(size_t n);
    // While set, host writes are not accepted at all (a board that stops
    // taking writes), whatever the board's own protocol does.
    void setWriteStall(bool stall);
    // While set, the host reads nothing (a board that stops answering).
    void setReadStall(bool stall);
    bool writesStalled() const override;
    bool readsStalled() const override;

    // --- what the host did ---
    std::vector<uint8_t> received() const;     // every byte the host wrote, in order
    void clearReceived();
    unsigned char bitMode() const;
    unsigned char latency() const;
    unsigned purges() const;
    unsigned opens() const;
    size_t pendingToHost() const;

    // Queues bytes for the host (also for tests: a reply out of nowhere).
    void toHost(const uint8_t* data, size_t len);
    void toHost(const std::vector<uint8_t>& data) { toHost(data.data(), data.size()); }

    std::recursive_mutex& mutex() const { return mMutex; }

protected:
    // Seconds of the steady clock, the boards' time base.
    static double now() { return simNow(); }
    // Drops every byte queued for the host (a board's FIFO reset; mutex held).
    void clearToHost() { mToHost.clear(); }
    // The read cap knob (0: none), for boards that serve reads themselves.
    size_t readCap() const { return mReadCap; }
    // Bytes that arrived in synchronous FIFO mode, or in any mode for an
    // AnyBitMode board (mutex held).
    virtual void fromHost(const uint8_t* data, size_t len) { (void)data; (void)len; }
    // The host flushed the buffers (mutex held): drop partial input.
    virtual void purged() {}

private:
    mutable std::recursive_mutex mMutex;
    const bool mAnyMode;
    std::deque<uint8_t> mToHost;
    std::vector<uint8_t> mReceived;
    size_t mReadCap = 0;
    size_t mWriteCap = 0;
    bool mWriteStall = false;
    bool mReadStall = false;
    unsigned char mMode = 0;
    unsigned char mLatency = 16;
    unsigned mPurges = 0;
    unsigned mOpens = 0;
};

#endif // SIM_SIMFTDIBOARD_H
