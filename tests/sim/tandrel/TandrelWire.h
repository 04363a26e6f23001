// A host's end of the wire to a simulated Tandrel board: an FTDI device
// opened on it through the libftdi1 stand-in, with raw sends and reads.
#ifndef TESTS_SIM_TANDREL_TANDRELWIRE_H
#define TESTS_SIM_TANDREL_TANDRELWIRE_H

#include "FtdiDev.h"
#include "ftdi/SimFtdiBoardSet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The board set with one board of the kind, made before the wire opens it.
template <class Board>
struct SimBoardOnWire {
    template <class... Args>
    explicit SimBoardOnWire(const std::string& description, Args&&... args)
        : cam(boards.add<Board>(description, std::forward<Args>(args)...))
    {
    }
    SimFtdiBoardSet boards;
    Board& cam;
};

struct TandrelWire {
    explicit TandrelWire(const std::string& description) : dev(description, false)
    {
        EXPECT_EQ(0, dev.openDevice(false, 0));
    }
    ~TandrelWire() { dev.closeDevice(); }
    void send(const std::vector<uint8_t>& bytes)
    {
        dev.send(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 1.0);
    }
    // Up to n bytes, what arrives within the time-out.
    std::vector<uint8_t> read(size_t n, double timeout = 0.5)
    {
        std::vector<uint8_t> out(n);
        int got = dev.receive(reinterpret_cast<char*>(out.data()), n, n, timeout, true);
        out.resize(got > 0 ? size_t(got) : 0);
        return out;
    }

    FtdiDev dev;
};

#endif // TESTS_SIM_TANDREL_TANDRELWIRE_H
