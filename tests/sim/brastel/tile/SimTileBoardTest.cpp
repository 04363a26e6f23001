// The simulated Brastel Timepix tile refuses a matrix read-out whose bit
// count, announced length or flags do not fit the chips of the selected
// modules: nothing comes back.
#include "brastel/tile/SimTileBoard.h"
#include "../SimPacketWire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t CHIP_BYTES = 114721;
constexpr uint32_t PINS_ON = 0x0103; // PWR, RST, OUTEN

struct Readout {
    uint8_t mux;      // modules selected
    uint32_t length;  // the expected length announced with TPX 5 (plus 10)
    uint32_t bits;    // the bit count of TPX READOUT
    uint8_t flags;
};

// Modules 0 and 1 with two chips each (module 1 with one when `uneven`),
// then the read-out; what comes back.
std::vector<uint8_t> readOut(const Readout& r, bool uneven, unsigned* refused)
{
    SimTileBoard board;
    board.setModules(2, 2);
    if (uneven)
        board.setModuleChips(1, 1);
    SimPacketWire wire(board);
    wire.send(1, 1, PINS_ON);
    wire.send(1, 2, r.mux);
    wire.send(1, 5, r.length - 10, 2);
    wire.send(1, 4, r.bits, r.flags);
    *refused = board.readoutsRefused();
    return wire.received();
}

} // namespace

TEST(SimTileBoardRefusal, ReadoutsThatDoNotFitTheChipsSendNothing)
{
    const uint32_t alone = 2 * CHIP_BYTES + 7;                  // one module of two chips, read alone
    const uint32_t both = 4 * CHIP_BYTES + 9 - 2 * 2;           // two modules of two chips at once
    const uint32_t bits2 = 2 * CHIP_BYTES * 8 - 2;              // two chips per module
    struct Case {
        const char* what;
        Readout r;
        bool uneven;
    } refusedCases[] = {
        {"bit count one short", {0x01, alone, bits2 - 1, 2}, false},
        {"bit count one long", {0x01, alone, bits2 + 1, 2}, false},
        {"bit count of one chip", {0x01, alone, CHIP_BYTES * 8 - 2, 2}, false},
        {"bit count of both modules' chips", {0x03, both, 2 * bits2 + 2, 2}, false},
        {"without the output flag", {0x01, alone, bits2, 0}, false},
        {"length one long", {0x01, alone + 1, bits2, 2}, false},
        {"two modules with the length of one", {0x03, alone, bits2, 2}, false},
        {"modules with different chip counts", {0x03, both, bits2, 2}, true},
    };
    for (const Case& c : refusedCases) {
        SCOPED_TRACE(c.what);
        unsigned refused = 0;
        EXPECT_TRUE(readOut(c.r, c.uneven, &refused).empty());
        EXPECT_EQ(1u, refused);
    }
    // the read-outs that fit, as a check on the cases' building blocks
    struct Good {
        Readout r;
        size_t bytes;
    } good[] = {
        {{0x01, alone, bits2, 2}, alone},
        {{0x01, 2 * CHIP_BYTES + 9 - 2, bits2, 2}, alone},
        {{0x03, both, bits2, 2}, both},
    };
    for (const Good& g : good) {
        unsigned refused = 0;
        EXPECT_EQ(g.bytes, readOut(g.r, false, &refused).size());
        EXPECT_EQ(0u, refused);
    }
}
