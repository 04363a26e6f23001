// The simulated Timepix chain board driven through the FrontPanel stand-in
// the way the protocol describes: the pin word, the chain probe and DAC
// pass with the ID fuses, the parallel readout record, shutter series with
// their states, triggers, stop and the sparse stream.
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx/SimTpxBoard.h"
#include "okFrontPanel.h"
#include "TestTmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Bit 2 is also set, which keeps Enable-In off. The DAC and matrix tests clear it with & ~4u and
// add 0x08 to set DACs or 0x10 to write the matrix.
constexpr uint32_t PINS_ON = 0x100A7; // power, out of reset, shutter, polarity, serial

// Holds a registered board, an open handle and the design file it was configured with. The board
// is handed in so that a test can set its chips, counts and time scale before the link opens it,
// and can look inside it afterwards. The pins and registers are set through wire and write; send
// and receive then move the data in whole blocks.
class TpxLink {
public:
    // The registration is built from the member board, which is declared before it; the parameter
    // b is already empty by then.
    explicit TpxLink(std::shared_ptr<SimTpxBoard> b) : board(std::move(b)), reg(board)
    {
        h = okFrontPanel_Construct();
        okFrontPanel_OpenBySerial(h, board->serial().c_str());
        const std::string image = scratch.file("design.rbf");
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before the configuration opens it.
        std::ofstream(image, std::ios::binary) << "design";
        // The result is kept rather than checked here, since a constructor cannot use the ASSERT
        // macros; a test can assert it.
        configureRc = okFrontPanel_ConfigureFPGA(h, image.c_str());
    }
    ~TpxLink() { okFrontPanel_Destruct(h); }

    void wire(int ep, uint32_t v)
    {
        okFrontPanel_SetWireInValue(h, ep, v, 0xFFFFFFFF);
        okFrontPanel_UpdateWireIns(h);
    }
    void write(uint32_t perif, uint32_t r, uint32_t v) { okFrontPanel_WriteRegister(h, perif << 24 | r, v); }
    uint32_t read(uint32_t perif, uint32_t r)
    {
        // A start value that is no plausible status, so that a read which leaves v alone is not
        // taken for the idle state 0.
        uint32_t v = 0xDEADBEEF;
        okFrontPanel_ReadRegister(h, perif << 24 | r, &v);
        return v;
    }
    // Reads the status register until (status & mask) == want, for at most
    // the given time; the last value read.
    uint32_t awaitStatus(uint32_t mask, uint32_t want, double seconds = 30.0)
    {
        // The last value is returned after a time-out too, so the caller's comparison fails and
        // shows the state the board was stuck in. The polling is part of the work: the board's
        // time moves on with the register reads.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        uint32_t v = read(6, 0);
        while ((v & mask) != want && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            v = read(6, 0);
        }
        return v;
    }
    void send(const Bytes& data)
    {
        write(1, 0, static_cast<uint32_t>(data.size()));
        Bytes padded(data);
        padded.resize((data.size() + 1023) / 1024 * 1024);
        okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, long(padded.size()), padded.data());
    }
    // Reads n bytes (as whole blocks); the result of the read.
    long receive(Bytes& out, size_t n)
    {
        Bytes buf((n + 1023) / 1024 * 1024);
        long rc = okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, long(buf.size()), buf.data());
        // Just the n bytes asked for are handed on, but the pipe was read in whole blocks, so
        // whatever followed them in the last block is gone from the FIFO.
        out.assign(buf.begin(), buf.begin() + long(n));
        return rc;
    }

    std::shared_ptr<SimTpxBoard> board;
    SimBoardRegistration reg;
    TestScratchDir scratch{"simtpx"};
    okFrontPanel_HANDLE h;
    int configureRc = -1;
};

// Reverses the order of the bits, as the fuse bytes come out of the chain: 0x43 becomes 0xC2.
uint8_t rev(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (v & (1 << i))
            r |= uint8_t(0x80 >> i);
    return r;
}

TEST(SimTpxBoard, ChainAnswersOnlyPoweredAndOutOfReset)
{
    auto b = std::make_shared<SimTpxBoard>();
    b->setChips(3);
    TpxLink link(b);
    ASSERT_EQ(ok_NoError, link.configureRc);
    link.wire(0, 4 | 0x100);
    link.write(4, 0, 1);
    struct Case {
        uint32_t pins;
        bool broken;
        size_t nonZero;
    };
    // Three chips answer the probe with three non-zero bytes. Without power (bit 0) or held in
    // reset (bit 1) there are none, and a broken chain gives 11 of the 12.
    const Case cases[] = {{PINS_ON | 0x08, false, 3}, {(PINS_ON | 0x08) & ~1u, false, 0},
                          {(PINS_ON | 0x08) & ~2u, false, 0}, {PINS_ON | 0x08, true, 11}};
    for (const Case& c : cases) {
        b->setBrokenChain(c.broken);
        link.wire(1, c.pins);
        link.write(2, 0, 3);
        link.send(Bytes(12, 0));
        Bytes back;
        link.receive(back, 12);
        size_t n = size_t(std::count_if(back.begin(), back.end(), [](uint8_t v) { return v != 0; }));
        EXPECT_EQ(c.nonZero, n) << std::hex << c.pins;
        if (c.nonZero) {
            // The count above gives just the total; this one makes sure that the non-zero bytes
            // stand together at the front.
            EXPECT_EQ(0, std::count(back.begin(), back.begin() + long(c.nonZero), 0));
        }
    }
}

TEST(SimTpxBoard, DacPassLoadsRecordsAndReturnsTheHeldOnesWithFuses)
{
    auto b = std::make_shared<SimTpxBoard>();
    b->setChips(2);
    b->setChipId(1, {3, 4, 0x5A5, false});
    TpxLink link(b);
    link.wire(0, 4 | 0x100);
    link.wire(1, (PINS_ON | 0x08) & ~4u); // set DACs, Enable-In on
    link.write(4, 0, 1);
    Bytes first(66, 0);
    first[0] = 0xFF;
    // The bytes 1 to 64 all differ, so each chip's part can be told from the other's: chip 0 takes
    // 1 to 32 and chip 1 takes 33 to 64.
    for (size_t i = 0; i < 64; i++)
        first[1 + i] = uint8_t(i + 1);
    // The expected length is in 32-bit words, rounded up: 66 / 4 + 1 = 17 words, which are the 68
    // bytes read back.
    link.write(2, 0, 66 / 4 + 1);
    link.send(first);
    Bytes back;
    link.receive(back, 68);
    EXPECT_EQ(Bytes(first.begin() + 1, first.begin() + 33), b->dacRecord(0));
    link.write(2, 0, 66 / 4 + 1);
    // A load pushes out what the chips held, so it takes this second pass to see the first one's
    // records.
    link.send(Bytes(66, 0xFF));
    link.receive(back, 68);
    // chip c's held record at 1 + n + 32c, fuses in bytes 5-7
    EXPECT_EQ(33u, back[3 + 32 + 0]);                 // chip 1 loaded first[33..64] before
    EXPECT_EQ(rev(0x43), back[3 + 32 + 5]);           // y << 4 | x
    EXPECT_EQ(rev(0xA5), back[3 + 32 + 6]);           // wafer low byte
    EXPECT_EQ(rev(0x05), back[3 + 32 + 7]);           // wafer bits 8-10, Medipix2
    // The mask leaves only the type bit, because the other bits of this byte belong to the ID of
    // chip 0, which the test did not set.
    EXPECT_EQ(rev(0x08 | 0), back[3 + 7] & rev(0x08)); // chip 0 is a Timepix
    EXPECT_EQ(Bytes(32, 0xFF), b->dacRecord(1));
}

TEST(SimTpxBoard, ChainRefusesTransfersOfAWrongLengthOrLayout)
{
    auto b = std::make_shared<SimTpxBoard>();
    b->setChips(2);
    TpxLink link(b);
    link.wire(0, 4 | 0x100);
    const uint32_t setDacs = (PINS_ON | 0x08) & ~4u, writeMatrix = (PINS_ON | 0x10) & ~4u; // Enable-In on
    // Two chips: 0xFF, two 114720-byte blocks (256 rows of 448 bytes, 32 zeros), nothing after.
    const size_t stream = 2 * 114721, block = 114720;
    // Fills a stream with zeros apart from the lead byte, one pixel bit and, unless setAt is 0,
    // one byte that breaks the layout.
    auto matrix = [](size_t n, uint8_t lead, size_t setAt) {
        Bytes m(n, 0);
        m[0] = lead;
        m[1] = 0x80; // pixel (0, 255) of chip 0, if it were taken
        if (setAt)
            m[setAt] = 0x01;
        return m;
    };
    Bytes dacs(66, 0x11);
    dacs[0] = 0x00;
    struct Case {
        const char* what;
        uint32_t pins, stg;
        Bytes data;
    };
    // The positions follow from the layout: chip 0's closing zeros are bytes 114689 to 114720, so
    // block - 5 = 114715 is among them. Chip 1's end at 2 * block = 229440, and stream - 1 =
    // 229441 is the single byte after the blocks.
    const Case cases[] = {
        {"matrix of 239442 bytes led by 0x12", writeMatrix, 0, matrix(stream + 10000, 0x12, 0)},
        {"matrix of 229443 bytes", writeMatrix, 0, matrix(stream + 1, 0xFF, 0)},
        {"matrix of one chip for a chain of two", writeMatrix, 0, matrix(114721, 0xFF, 0)},
        {"matrix led by 0x00", writeMatrix, 0, matrix(stream, 0x00, 0)},
        {"matrix with a bit in chip 0's closing zeros", writeMatrix, 0, matrix(stream, 0xFF, block - 5)},
        {"matrix with a bit in chip 1's closing zeros", writeMatrix, 0, matrix(stream, 0xFF, 2 * block)},
        {"matrix with a set byte after the blocks", writeMatrix, 0, matrix(stream, 0xFF, stream - 1)},
        {"DAC pass not led by 0xFF", setDacs, 1, dacs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        link.wire(1, c.pins);
        link.write(4, 0, c.stg);
        const unsigned refused = b->refusedTransfers(), writes = b->matrixWrites();
        const auto record = b->dacRecord(0);
        link.send(c.data);
        EXPECT_EQ(refused + 1, b->refusedTransfers());
        EXPECT_EQ(writes, b->matrixWrites());
        EXPECT_EQ(0, b->matrix(0)[255]);
        EXPECT_EQ(record, b->dacRecord(0));
        EXPECT_EQ(0u, link.read(2, 1)); // nothing answered
    }

    // The exact shapes are taken.
    const unsigned refused = b->refusedTransfers();
    link.wire(1, writeMatrix);
    link.write(4, 0, 0);
    link.send(matrix(stream, 0xFF, 0));
    EXPECT_EQ(1u, b->matrixWrites());
    // Shows that the pixel bit does arrive when the stream is good, without which the zero
    // expected in the loop would prove nothing.
    EXPECT_NE(0, b->matrix(0)[255]);
    link.wire(1, setDacs);
    link.write(4, 0, 1);
    // Just the lead byte changes, so the refusal above was due to that byte alone. The case in the
    // table has its own copy.
    dacs[0] = 0xFF;
    link.send(dacs);
    EXPECT_EQ(Bytes(32, 0x11), b->dacRecord(0));
    EXPECT_EQ(refused, b->refusedTransfers());
}

TEST(SimTpxBoard, ParallelReadoutAndShutterSeries)
{
    auto b = std::make_shared<SimTpxBoard>();
    b->setTimeScale(0.001);
    std::vector<uint16_t> counts(65536);
    // The product wraps at 16 bits: pixel 21846 gets 65538 - 65536 = 2.
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = uint16_t(i * 3);
    b->setCounts(counts);
    TpxLink link(b);
    link.wire(1, PINS_ON | 0x40 | 0x20000);
    link.wire(0, 5 | 0x100);
    link.write(5, 0, 3);
    link.write(5, 1, 0x7018);
    // One record is 65536 counts of two bytes with 8 bytes before and 8 after them, 131088 in all,
    // given in 32-bit words.
    link.write(2, 0, 131088 / 4);
    link.write(5, 2, 0);
    EXPECT_EQ(131088u, b->outputFifoBytes());
    Bytes rec;
    link.receive(rec, 131088);
    // Pixel 1000 starts at 8 + 2 * 1000, low byte first; its count is 3000.
    EXPECT_EQ(counts[1000], rec[8 + 2000] | rec[8 + 2001] << 8);
    link.write(5, 2, 0); // the readout cleared the counts
    link.write(2, 0, 131088 / 4);
    link.receive(rec, 131088);
    EXPECT_EQ(Bytes(131072, 0), Bytes(rec.begin() + 8, rec.end() - 8));

    // ACQCNT frames, each after its shutter: 1 s scaled to 0.25 s (long
    // enough to find the series running right after its start on a loaded
    // machine)
    b->setTimeScale(0.25);
    b->setTestCounts(7);
    link.write(6, 6, 3);
    link.write(6, 4, 100800000);
    link.write(6, 5, 0);
    EXPECT_EQ(0u, link.read(6, 0));
    link.write(6, 1, 0);
    EXPECT_EQ(6u, link.read(6, 0) & 0xFF);
    // the board's time moves on with each register read
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint32_t state = link.read(6, 0);
    // The reads in this loop carry the series forward, so waiting on the FIFO level alone would
    // not do. The deadline ends the loop if the frames do not come.
    while (b->outputFifoBytes() < 3u * 131088 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state = link.read(6, 0);
    }
    // State 12 is seen once the series has ended with its frames still in the FIFO; after they are
    // read the status is 0 again.
    EXPECT_EQ(12u, state & 0xFF);
    EXPECT_EQ(3u * 131088, b->outputFifoBytes());
    link.write(2, 0, 0);
    for (int f = 0; f < 3; f++) {
        link.receive(rec, 131088);
        EXPECT_EQ(7, rec[8 + 500] | rec[8 + 501] << 8);
    }
    EXPECT_EQ(0u, link.read(6, 0));

    // stop: the frame in progress is sent, or dropped
    b->setTimeScale(1.0);
    // At full time scale the 1 s shutter is still open when the stop follows the start, so it
    // meets the first frame. Kept, that frame is one whole record; dropped, it leaves nothing.
    for (bool drop : {false, true}) {
        b->dropStopFrame(drop);
        link.write(6, 1, 0);
        link.write(6, 2, 0);
        EXPECT_EQ(drop ? 0u : 131088u, b->outputFifoBytes());
        EXPECT_FALSE(b->seriesRunning());
        // Without this the first round's record would still be counted in the second, which
        // expects an empty FIFO.
        b->clearOutput();
    }
}

TEST(SimTpxBoard, TriggersWaitAndTimeOut)
{
    auto b = std::make_shared<SimTpxBoard>();
    b->setTimeScale(0.001);
    TpxLink link(b);
    link.wire(1, PINS_ON);
    link.write(6, 3, 0x01 << 8 | 1);
    link.write(6, 6, 1);
    link.write(6, 4, 1000);
    link.write(6, 1, 0);
    EXPECT_EQ(2u, link.read(6, 0));
    b->fireTrigger();
    EXPECT_EQ(12u, link.read(6, 0) & 0xFF);
    b->clearOutput();
    // trigger time-out: bit 30, the series ends
    link.write(6, 7, 0x80000000u | 1000);
    // No trigger is fired this time, so the wait can end only by the time-out.
    link.write(6, 1, 0);
    // The mask covers the whole word, so the state in the low byte has to be back at 0 as well.
    EXPECT_EQ(1u << 30, link.awaitStatus(~0u, 1u << 30));
    EXPECT_FALSE(b->seriesRunning());
}

TEST(SimTpxBoard, SparseStreamAndKnobs)
{
    auto b = std::make_shared<SimTpxBoard>();
    // With no time to pass, both frames are finished at the first status read.
    b->setTimeScale(0);
    std::vector<uint16_t> c(65536, 0);
    c[5] = 9;
    c[0x1234] = 300;
    b->queueCounts(c);
    b->queueCounts(c);
    b->setSparseJunk(3);
    TpxLink link(b);
    link.wire(1, PINS_ON);
    link.write(5, 0, 7);
    link.write(6, 6, 2);
    link.write(6, 1, 0);
    EXPECT_EQ(0u, link.read(6, 0)); // finished
    // An opening group of eight bytes from 0x55 to 0xAA, four bytes for each non-zero pixel
    // (count, then index, low byte first), a closing group of eight and the three junk bytes.
    // Count 300 at index 0x1234 becomes 2C 01 34 12.
    const Bytes one = {0x55, 0x01, 0x02, 0, 0, 0, 0, 0xAA, 9, 0, 5, 0, 0x2C, 0x01, 0x34, 0x12,
                       0x55, 0xBB, 0, 0, 0, 0, 0, 0xAA, 0x11, 0x11, 0x11};
    // Two frames of 27 bytes are 54, which the register reports as 13 words or 52 bytes; the 2
    // makes up the rest.
    EXPECT_EQ(2 * one.size(), size_t(link.read(2, 1)) * 4 + 2); // the FIFO counts whole words
    Bytes got;
    link.receive(got, one.size());
    EXPECT_EQ(one, got);

    // Raises the level the register reports by 1 MiB although no such bytes were queued.
    b->setInfifoExtra(1u << 20);
    EXPECT_GE(size_t(link.read(2, 1)) * 4, size_t(1u << 20));
    b->stallPipe(true);
    EXPECT_EQ(ok_Timeout, link.receive(got, 16));
}

TEST(SimTpxBoard, ConfigurationClearsTheFifoAndSeries)
{
    auto b = std::make_shared<SimTpxBoard>();
    TpxLink link(b);
    link.wire(1, PINS_ON);
    link.write(6, 6, 5);
    // A long shutter, so that the series is still running when the board is configured again.
    link.write(6, 4, 1000000000);
    link.write(6, 1, 0);
    b->pushOutput(Bytes(100, 1));
    // The checks after the configuration mean something only if there was a series to end, so the
    // test stops here without one.
    ASSERT_TRUE(b->seriesRunning());
    const std::string image = link.scratch.file("again.rbf");
    std::ofstream(image, std::ios::binary) << "design";
    ASSERT_EQ(ok_NoError, okFrontPanel_ConfigureFPGA(link.h, image.c_str()));
    EXPECT_FALSE(b->seriesRunning());
    EXPECT_EQ(0u, b->outputFifoBytes());
    // The pin word is cleared too, so a host has to set power and reset again after configuring.
    EXPECT_EQ(0u, b->pins());
}

} // namespace
