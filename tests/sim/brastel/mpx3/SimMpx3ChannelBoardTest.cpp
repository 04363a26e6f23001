// The simulated brastel Medipix3 board loads a chip transfer only in the
// exact length and layout the chips' register mode takes (OMR images, DACs,
// counter rows, the column test-pulse register): any other transfer loads
// nothing.
#include "brastel/mpx3/SimMpx3ChannelBoard.h"
#include "../SimPacketWire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An OMR image: 30 00, the six field bytes with the operation mode in bits
// 7-5 of the first (least significant bit first), four zeros.
Bytes omr(unsigned mode, unsigned images = 1)
{
    Bytes one = {0x30, 0x00, uint8_t((mode & 1) << 7 | (mode & 2) << 5 | (mode & 4) << 3), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes out;
    for (unsigned k = 0; k < images; k++)
        out.insert(out.end(), one.begin(), one.end());
    return out;
}

// `chips` blocks of `block` bytes, each led by 00 A0 00, the rest `fill`.
Bytes blocks(size_t block, unsigned chips, uint8_t fill = 0x5A)
{
    Bytes out;
    for (unsigned k = 0; k < chips; k++) {
        Bytes b(block, fill);
        b[0] = 0x00;
        b[1] = 0xA0;
        b[2] = 0x00;
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// A0 00, 32 register bytes, 00 00.
Bytes ctpr()
{
    Bytes out(36, 0x33);
    out[0] = 0xA0;
    out[1] = 0x00;
    out[34] = out[35] = 0x00;
    return out;
}

Bytes with(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

Bytes resized(Bytes b, size_t n)
{
    b.resize(n, 0);
    return b;
}

// What the chips hold, as far as the transfers of this test reach it.
struct Held {
    std::vector<unsigned> omr;
    std::vector<uint16_t> dacs;
    std::vector<uint8_t> ctpr;
    std::vector<uint16_t> counter0;
    bool operator==(const Held& o) const
    {
        return omr == o.omr && dacs == o.dacs && ctpr == o.ctpr && counter0 == o.counter0;
    }
};

Held held(const SimMpx3ChannelBoard& b, unsigned chips)
{
    Held h;
    for (unsigned k = 0; k < chips; k++) {
        auto o = b.omrFields(0, k);
        auto d = b.dacs(0, k);
        auto c = b.ctpr(0, k);
        auto n = b.counterCodes(0, k, 0);
        h.omr.insert(h.omr.end(), o.begin(), o.end());
        h.dacs.insert(h.dacs.end(), d.begin(), d.end());
        h.ctpr.insert(h.ctpr.end(), c.begin(), c.end());
        h.counter0.insert(h.counter0.end(), n.begin(), n.end());
    }
    return h;
}

} // namespace

TEST(SimMpx3ChannelBoardRefusal, TransfersOfAnotherLengthOrLayoutLoadNothing)
{
    constexpr size_t DAC = 37, MATRIX = 49207;
    struct Case {
        const char* what;
        unsigned chips;  // per channel
        unsigned mode;   // register mode set before the transfer
        Bytes transfer;
        bool loads;
    } cases[] = {
        {"OMR one byte short", 1, 0, resized(omr(3), 11), false},
        {"OMR one byte long", 1, 0, resized(omr(3), 13), false},
        {"OMR with a set trailing byte", 1, 0, with(omr(3), 10, 1), false},
        {"two OMR images for one chip", 1, 0, omr(3, 2), false},
        {"second OMR image without its lead", 2, 0, with(omr(3, 2), 12, 0x31), false},
        {"DACs one byte short", 1, 1, resized(blocks(DAC, 1), DAC - 1), false},
        {"DACs one byte long", 1, 1, resized(blocks(DAC, 1), DAC + 1), false},
        {"DACs led by 00 A0 01", 1, 1, with(blocks(DAC, 1), 2, 0x01), false},
        {"DACs of one chip for two", 2, 1, blocks(DAC, 1), false},
        {"DACs of the second chip led by 01 A0 00", 2, 1, with(blocks(DAC, 2), DAC, 0x01), false},
        {"counter rows one byte short", 1, 2, resized(blocks(MATRIX, 1), MATRIX - 1), false},
        {"counter rows one byte long", 1, 2, resized(blocks(MATRIX, 1), MATRIX + 1), false},
        {"counter rows of one chip for two", 2, 2, blocks(MATRIX, 1), false},
        {"counter rows led by 00 A1 00", 1, 2, with(blocks(MATRIX, 1), 1, 0xA1), false},
        {"test-pulse register one byte short", 1, 5, resized(ctpr(), 35), false},
        {"test-pulse register one byte long", 1, 5, resized(ctpr(), 37), false},
        {"test-pulse register closed by 00 01", 1, 5, with(ctpr(), 35, 0x01), false},
        {"test-pulse register closed by 01 00", 1, 5, with(ctpr(), 34, 0x01), false},
        {"test-pulse register led by A0 01", 1, 5, with(ctpr(), 1, 0x01), false},
        // the transfers that fit, as a check on the cases' building blocks
        {"OMR", 1, 0, omr(3), true},
        {"one OMR image for two chips", 2, 0, omr(3), true},
        {"DACs", 2, 1, blocks(DAC, 2), true},
        {"counter rows", 1, 2, blocks(MATRIX, 1), true},
        {"test-pulse register", 1, 5, ctpr(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimMpx3ChannelBoard board(1, c.chips);
        SimPacketWire wire(board);
        wire.send(1, 1, 0x03);        // power, out of reset
        wire.send(1, 3, 0x0101);      // channel 0 enabled and selected
        wire.sendData(1, 0xFF, omr(c.mode, c.chips), 4);
        const Held before = held(board, c.chips);
        const unsigned refusedBefore = board.transfersRefused();
        wire.sendData(1, 0xFF, c.transfer, 4);
        EXPECT_EQ(c.loads ? 0u : 1u, board.transfersRefused() - refusedBefore);
        EXPECT_EQ(c.loads, !(held(board, c.chips) == before));
        EXPECT_TRUE(wire.received().empty());
    }
}
