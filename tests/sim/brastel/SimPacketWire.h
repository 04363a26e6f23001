// The host's side of a simulated board of 9-byte packets, driven directly:
// packets {0x55, flags, periphery, command, d0..d3, 0xAA} (a data block
// after them when flags bit 0 is set) and reads of what the board sends.
#ifndef TESTS_SIM_BRASTEL_SIMPACKETWIRE_H
#define TESTS_SIM_BRASTEL_SIMPACKETWIRE_H

#include "ovarin/SimPacketBoard.h"

#include <cstdint>
#include <vector>

struct SimPacketWire {
    explicit SimPacketWire(SimPacketBoard& b) : board(b) { board.setBitMode(0xFF, SimFtdiBoard::MODE_SYNC_FIFO); }

    void send(uint8_t perif, uint8_t cmd, uint32_t word, uint8_t flags = 0)
    {
        const uint8_t p[9] = {0x55, flags, perif, cmd, uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
                              uint8_t(word), 0xAA};
        board.hostWrite(p, 9);
    }
    // A data command: the packet announcing the bytes, then the bytes.
    void sendData(uint8_t perif, uint8_t cmd, const std::vector<uint8_t>& data, uint8_t flags)
    {
        send(perif, cmd, static_cast<uint32_t>(data.size()), static_cast<uint8_t>(flags | 1));
        board.hostWrite(data.data(), static_cast<int>(data.size()));
    }
    // Everything the board has sent so far.
    std::vector<uint8_t> received()
    {
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(65536);
        for (;;) {
            int n = board.hostRead(buf.data(), static_cast<int>(buf.size()));
            if (n <= 0)
                return out;
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
    }

    SimPacketBoard& board;
};

#endif // TESTS_SIM_BRASTEL_SIMPACKETWIRE_H
