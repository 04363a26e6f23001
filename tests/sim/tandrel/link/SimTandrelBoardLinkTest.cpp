// The simulated Tandrel Timepix3 board's FPGA link as a host sees it on the
// wire: registers exist on peripherals 0-3 only, and the board CPU takes
// only commands that begin with '*'. The packets are written out from the
// link's description: 55, 80 | p << 4 | a (write) or p << 4 | a (read),
// two value bytes, AA; a data block is announced by 55 FF nH nL AA and
// carries n + 2 bytes.
#include "tandrel/tpx3/SimTandrelTpx3Board.h"

#include "../TandrelWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The board answers at once: reads wait 0.2 s at most.
struct Wire : SimBoardOnWire<SimTandrelTpx3Board>, TandrelWire {
    Wire() : SimBoardOnWire("Tandrel KX7: 0001"), TandrelWire("Tandrel KX7: 0001") { dev.setBitMode(FTDI_SYNC_FIFO); }
};

} // namespace

// A value written to a register and read back: peripherals 0-3 keep it,
// 4-7 do not exist (no answer, nothing recorded).
TEST(SimTandrelBoardLink, RegistersExistOnPeripheralsZeroToThreeOnly)
{
    struct Case {
        const char* name;
        uint8_t write, read; // the packets' second bytes
        std::vector<uint8_t> answer;
    } cases[] = {
        {"(2, 5)", 0xA5, 0x25, {0x12, 0x34}},
        {"(3, 2)", 0xB2, 0x32, {0x12, 0x34}},
        {"(4, 1)", 0xC1, 0x41, {}},
        {"(5, 3)", 0xD3, 0x53, {}},
        {"(6, 0)", 0xE0, 0x60, {}},
        {"(7, 14)", 0xFE, 0x7E, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire w;
        w.send({0x55, c.write, 0x12, 0x34, 0xAA});
        w.send({0x55, c.read, 0x00, 0x00, 0xAA});
        EXPECT_EQ(c.answer, w.read(2, 0.2));
        EXPECT_EQ(c.answer.empty() ? 0u : 1u, w.cam.regWrites().size());
    }
}

// Blocks to the board CPU (multiplexer (0, 0) = 1, CPU link (2, 1) = 2):
// a command is '*' and its letters; anything else gets no answer.
TEST(SimTandrelBoardLink, BoardCpuTakesOnlyCommandsWithTheirStar)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        std::vector<uint8_t> answer;
    } cases[] = {
        {"*hl", {'*', 'h', 'l'}, {3, 0, 0, 0}},
        {"hl without its star", {'h', 'l'}, {}},
        {"*k", {'*', 'k'}, {0xE1, 0x96, 0x3C, 0x5A}},
        {"k and a space", {'k', ' '}, {}},
        {"a star late", {'v', '*'}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire w;
        w.cam.setCmdList("abc");
        w.send({0x55, 0x80, 0x00, 0x01, 0xAA}); // multiplexer to the CPU
        w.send({0x55, 0xA1, 0x00, 0x02, 0xAA}); // CPU link selected and enabled
        const size_t n = c.block.size() - 2;
        w.send({0x55, 0xFF, uint8_t(n >> 8), uint8_t(n), 0xAA});
        w.send(c.block);
        EXPECT_EQ(c.answer, w.read(8, 0.2));
        EXPECT_EQ(1u, w.cam.cpuCommands().size());
    }
}
