// The simulated multi-camera board through the FrontPanel transport: its
// identity and counts, trigger roles, batch faults and the transfer
// time-out shortened by the time scale.
#include "kyz/SimBoardRegistry.h"
#include "kyz/multicam/SimKv5Board.h"
#include "okFrontPanel.h"
#include "tpx/Mpx2CmdMgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace HwKyz;

// Opens the board and sets it up so that batch can run straight away. Declare it after the
// SimBoardSet: locals are destroyed in reverse order, so the device is closed while the board it
// refers to still exists. Within it, dev stands before cm because cm is built on its address.
struct Link {
    explicit Link(SimKv5Board& b) : board(b), cm(&dev, nullptr)
    {
        // ASSERT cannot be used in a constructor, so after a failed open the set-up below still
        // runs.
        EXPECT_EQ(0, dev.open(board.serial().c_str(), nullptr));
        cm.setFpTimeout(3000);
        cm.setTpxPower(true);
        cm.setTpxReset(false);
        cm.switchDataPerif(MPX2_PERIF_TPXPAR, true);
        cm.writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_STG, 3);
        cm.writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_CNTLO, 100800); // 1 ms
    }
    ~Link() { dev.close(); }
    // One batch of n frames with the trigger word; the read's result.
    int batch(u32 n, u32 word, std::vector<u8>* out = nullptr)
    {
        // The trigger word goes in from bit 8 up, above the set bit 0: SLAVE, 0x211, is written as
        // 0x21101.
        cm.writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STG, word << 8 | 1);
        cm.writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_ACQCNT, n);
        cm.setOutputDataSize(n * MPX2_RECORD_BYTES);
        cm.writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_START, 0);
        // Without out the frames land in scratch and are dropped; the caller sees only the result.
        std::vector<u8> scratch(n * MPX2_RECORD_BYTES);
        std::vector<u8>& data = out ? *out : scratch;
        data.resize(n * MPX2_RECORD_BYTES);
        return cm.receiveData(data.data(), data.size(), FPDev::BLOCK_SIZE);
    }
    u32 state() { return static_cast<u32>(cm.readRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STATE)); }

    SimKv5Board& board;
    FPDev dev;
    Mpx2CmdMgr cm;
};

// The values are 0x331, 0x211 and 0x231: the two masters differ only in 0x100, and SLAVE lacks the
// 0x20 both of them have.
constexpr u32 MASTER_ALWAYS = 0x11 | 0x200 | 0x100 | 0x20, SLAVE = 0x11 | 0x200, MASTER_WAITS = 0x11 | 0x200 | 0x20;

TEST(SimKv5Board, NumbersItsBoardsAndSendsItsGeneratorsCounts)
{
    SimBoardSet set;
    SimKv5Board& b = set.add<SimKv5Board>("K2", 2);
    b.setTimeScale(0.01);
    EXPECT_EQ("Quorlen KV5RJ: 0002", b.boardDeviceID());
    Link link(b);
    std::vector<u8> data;
    ASSERT_EQ(0, link.batch(2, SLAVE, &data));
    // A step of 4097 is 16 rows and one column of a 256-wide matrix, so the 16 samples of each
    // frame run along a diagonal.
    for (u32 k = 0; k < 2; k++)
        for (size_t p = 0; p < 65536; p += 4097) {
            // Pixels start 8 bytes into a record, two bytes each, low byte first.
            const u8* px = data.data() + k * MPX2_RECORD_BYTES + 8 + 2 * p;
            EXPECT_EQ(b.expectedCount(k, p), u16(px[0] | px[1] << 8));
        }
    EXPECT_EQ(0, link.batch(1, MASTER_ALWAYS));
    // Batches are counted, not frames: three frames came in two batches.
    EXPECT_EQ(2, b.batches());
}

TEST(SimKv5Board, BatchFaults)
{
    SimBoardSet set;
    SimKv5Board& b = set.add<SimKv5Board>("K1", 1);
    b.setTimeScale(0.01);
    Link link(b);
    b.failBatch(1);
    EXPECT_EQ(0, link.batch(1, SLAVE));
    EXPECT_NE(0, link.batch(1, SLAVE)); // batch 1, once
    EXPECT_EQ(0, link.batch(1, SLAVE));

    // The time-out shows only in state bit 30; the read of that batch still returns 0.
    b.triggerTimeoutAfter(3);
    EXPECT_EQ(0u, link.state() & (1u << 30));
    EXPECT_EQ(0, link.batch(1, SLAVE));
    EXPECT_NE(0u, link.state() & (1u << 30));
    b.triggerTimeoutAfter(SimKv5Board::NEVER);

    // Batches are numbered from 0, so the count so far is the number of the next one.
    b.unplugAt(b.batches());
    EXPECT_NE(0, link.batch(1, SLAVE));
    FPDev again;
    EXPECT_NE(0, again.open(b.serial().c_str(), nullptr));
}

TEST(SimKv5Board, AMasterWithoutAlwaysTriggerWaitsAndTheTimeOutIsScaled)
{
    SimBoardSet set;
    SimKv5Board& b = set.add<SimKv5Board>("K1", 1);
    b.setTimeScale(0.001);
    Link link(b);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(0, link.batch(1, MASTER_WAITS)); // no trigger comes
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Scaling alone would turn 3000 ms into 3 ms; the wait is held to the minimum instead, with a
    // tenth of slack.
    EXPECT_GE(waited, SimTpxBoard::MIN_SCALED_TIMEOUT * 0.9);
    EXPECT_LT(waited, 2.5); // well below the 3 s the host set
}

} // namespace

TEST(SimKv5Board, ItsChipRefusesAMatrixWriteOfAWrongLengthOrLead)
{
    SimBoardSet set;
    SimKv5Board& b = set.add<SimKv5Board>("K5", 1);
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    ASSERT_EQ(0, okFrontPanel_OpenBySerial(h, b.serial().c_str()));
    okFrontPanel_SetWireInValue(h, 0x00, 4 | 0x100, 0xFFFFFFFF); // TPXSER
    okFrontPanel_SetWireInValue(h, 0x01, 0x100A3 | 0x10, 0xFFFFFFFF); // powered, write matrix, Enable-In on
    okFrontPanel_UpdateWireIns(h);
    okFrontPanel_WriteRegister(h, 4u << 24, 0); // send only
    auto send = [&](std::vector<u8> data) {
        // The true length is announced first, as the pipe data is then padded to whole 1024-byte
        // blocks: 114721 bytes go out as 115712.
        okFrontPanel_WriteRegister(h, 1u << 24, static_cast<u32>(data.size()));
        data.resize((data.size() + 1023) / 1024 * 1024);
        okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, static_cast<long>(data.size()), data.data());
    };
    // Length and lead are each wrong alone and once together, so neither check can hide behind the
    // other.
    struct Case {
        size_t bytes;
        u8 lead;
    };
    // One chip: 0xFF and one 114720-byte block.
    for (Case c : {Case{119721, 0x12}, Case{119721, 0xFF}, Case{114720, 0xFF}, Case{114721, 0x12}}) {
        SCOPED_TRACE(c.bytes);
        std::vector<u8> data(c.bytes, 0);
        data[0] = c.lead;
        data[1] = 0x80;
        const unsigned refused = b.refusedTransfers();
        send(data);
        EXPECT_EQ(refused + 1, b.refusedTransfers());
        EXPECT_EQ(0u, b.matrixWrites());
    }
    // The same set-up takes a well-formed write, so the refusals above come from length or lead.
    std::vector<u8> good(114721, 0);
    good[0] = 0xFF;
    send(good);
    EXPECT_EQ(1u, b.matrixWrites());
    okFrontPanel_Destruct(h);
}
