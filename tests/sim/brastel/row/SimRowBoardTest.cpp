// The simulated Brastel Timepix row refuses a matrix read-out whose bit
// count or flags are not those of one whole chip per channel: nothing comes
// back.
#include "brastel/row/SimRowBoard.h"
#include "../SimPacketWire.h"

#include <gtest/gtest.h>

#include <vector>

TEST(SimRowBoardRefusal, ReadoutsOfAnotherBitCountSendNothing)
{
    constexpr uint32_t CHIP_BYTES = 114721;
    constexpr uint32_t BITS = CHIP_BYTES * 8 - 1; // every channel shifts one whole chip
    struct Case {
        const char* what;
        uint32_t bits;
        uint8_t flags;
        size_t bytes; // what comes back
    } cases[] = {
        {"bit count one short", BITS - 1, 2, 0},
        {"bit count one long", BITS + 1, 2, 0},
        {"bit count of the two chips", 2 * (BITS + 1) - 1, 2, 0},
        {"without the output flag", BITS, 0, 0},
        {"one chip per channel", BITS, 2, 2 * CHIP_BYTES + 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimRowBoard board;
        board.setChannels(0x03);
        SimPacketWire wire(board);
        wire.send(1, 1, 0x0103); // PWR, RST, OUTEN
        wire.send(1, 2, 0x03);
        wire.send(1, 4, c.bits, c.flags);
        EXPECT_EQ(c.bytes, wire.received().size());
        EXPECT_EQ(c.bytes ? 0u : 1u, board.readoutsRefused());
    }
}

// TDI takes its rows per block from the bit count of TPX 5, n x 3592 - 1:
// another count starts no TDI, and no block comes.
TEST(SimRowBoardRefusal, TdiOfAnotherBitCountSendsNoBlock)
{
    struct Case {
        const char* what;
        uint32_t bits;
        size_t bytes; // the one block that comes
    } cases[] = {
        {"one bit long", 4 * 3592, 0},
        {"one bit short", 4 * 3592 - 2, 0},
        {"no row", 0, 0},
        {"four rows", 4 * 3592 - 1, 2 * 449 * 4 + 18},
        {"one row", 3592 - 1, 2 * 449 + 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimRowBoard board;
        board.setChannels(0x03);
        board.setTimeScale(0);
        SimPacketWire wire(board);
        wire.send(1, 1, 0x0103); // PWR, RST, OUTEN
        wire.send(1, 2, 0x03);
        wire.send(1, 5, c.bits, 2);
        wire.send(5, 3, 1);             // one tick a row
        wire.send(5, 1, 0x01000001, 2); // TDI of one block
        size_t got = 0;
        for (int read = 0; read < 8; read++) // a row exposure at each read
            got += wire.received().size();
        EXPECT_EQ(c.bytes, got);
        EXPECT_EQ(c.bytes ? 0u : 1u, board.readoutsRefused());
    }
}
