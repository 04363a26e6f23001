// The simulated Timepix3 board driven through the FrontPanel C operations:
// identity and image, the chip behind the TPX3 peripheral, stream alignment,
// the SPI devices (flashes, ADC, bias DAC), the shutter and the read-outs.
#include "SimTpx3Link.h"
#include "codecs/Tpx3Luts.h"

#include <gtest/gtest.h>

#include <tuple>

#include <cstring>
#include <thread>

namespace {

// Used where a test has to let real time pass, because the simulated board's acquisition runs on
// while the test thread waits.
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Gives each test its own model 1 board and an opened, configured link to it. The member order
// matters: `board` is declared before `link` because the initializer of `link` uses it. A failed
// ASSERT in SetUp ends it before powerUp and the test body is not run.
struct PoweredBoard : ::testing::Test {
    std::shared_ptr<SimTpx3Board> board = std::make_shared<SimTpx3Board>(1);
    Tpx3Link link{board};
    void SetUp() override
    {
        ASSERT_EQ(link.openRc, 0);
        ASSERT_EQ(link.configureRc, 0);
        link.powerUp();
    }
    // One SPI register transfer of 1-4 bytes to `device`; the receive word.
    uint32_t spiRegister(unsigned device, const Bytes& tx, uint32_t clock = 2)
    {
        // The settings word holds the byte count from bit 20 up and the clock value in the low
        // bits; the device goes into the top byte. Two bytes at clock 25 give 0x200019, the
        // constant that `adc` writes out by hand.
        uint32_t settings = uint32_t(tx.size()) << 20 | clock;
        uint32_t word = 0;
        // The first byte to send lands in the top byte, so {0x05, 0x00} becomes 0x05000000. Only
        // four bytes fit: for a fifth the unsigned shift count would wrap around.
        for (size_t i = 0; i < tx.size(); i++)
            word |= uint32_t(tx[i]) << (24 - 8 * i);
        // The transfer is a fixed sequence: select the device, load the word, then write the same
        // settings with no device in the top byte. The answer is read after that last write.
        link.write(3, 0, device << 24 | settings);
        link.write(3, 1, word);
        link.write(3, 0, settings);
        return link.read(3, 0);
    }
    // One SPI transfer through the pipes; the bytes clocked in.
    Bytes spiPipe(unsigned device, const Bytes& tx, uint32_t clock = 2)
    {
        Bytes buf(tx);
        // The pipe path moves whole 32-bit words, so the buffer is rounded up: 10 bytes become 12,
        // while 1028 stay 1028. The padding really goes over the bus, and the flash counts it.
        buf.resize((tx.size() + 3) / 4 * 4);
        // Bit 18 is what distinguishes this from `spiRegister`: the data travels through the pipes
        // instead of the register word. It stays set in the closing write, which drops only the
        // device.
        link.write(3, 0, device << 24 | 1u << 18 | clock);
        link.wire(0, 0x103);
        // The expected output size is given in words and has to match the padded buffer, since
        // that is how many bytes are received back.
        link.write(2, 0, uint32_t(buf.size() / 4));
        link.send(buf);
        Bytes rx = link.receive(buf.size());
        link.write(3, 0, 1u << 18 | clock);
        // The pipes were routed to the SPI peripheral above; without handing them back, a later
        // `link.command` would not reach the chip.
        link.selectChip();
        // Cuts off what was clocked in during the padding, so the result lines up byte for byte
        // with `tx`.
        rx.resize(tx.size());
        return rx;
    }
    // The board ADC as the device reads it: five transfers, value in bits 16-27.
    unsigned adc(unsigned ch)
    {
        uint32_t v = 0;
        for (int i = 0; i < 5; i++) {
            // The channel is split over two bytes: its upper three bits go into the first, its
            // lowest bit into bit 7 of the second. Channel 9 gives 0x1C in the first round, 0x14
            // in the later ones, and 0xC0 as second byte.
            uint32_t b0 = (i == 0 ? 0x18u : 0x10u) | ((ch >> 1) & 7);
            uint32_t b1 = (ch << 7 | 0x40) & 0xFF;
            link.write(3, 0, 0x2200019);
            link.write(3, 1, b0 << 24 | b1 << 16);
            link.write(3, 0, 0x200019);
            // Overwritten in each round, so only the fifth conversion counts; the earlier ones
            // follow the channel change.
            v = link.read(3, 0);
        }
        return (v >> 16) & 0xFFF;
    }
};

TEST(SimTpx3BoardIdentity, ModelsImagesAndWireOuts)
{
    struct Case {
        unsigned model;
        const char* idText;
        double clock;
    };
    for (Case c : {Case{0, "QuorDAQ ", 1e8}, Case{1, "Quorlen KX7", 4e7}, Case{2, "QuorDAQ2", 4e7}}) {
        SCOPED_TRACE(c.model);
        auto board = std::make_shared<SimTpx3Board>(c.model);
        // With `false` the test makes the ConfigureFPGA calls itself, so that it can offer a wrong
        // image first.
        Tpx3Link link(board, false);
        ASSERT_EQ(link.openRc, 0);
        okTDeviceInfo info{};
        ASSERT_EQ(okFrontPanel_GetDeviceInfoWithSize(link.h, &info, sizeof info), 0);
        EXPECT_NE(std::string(info.deviceID).find(c.idText), std::string::npos) << info.deviceID;
        EXPECT_NE(std::string(info.deviceID).find(": "), std::string::npos);
        EXPECT_EQ(board->acqClockHz(), c.clock);
        // the other model's image does not bring the design up
        std::string other = SimTpx3Board::firmwareImage(c.model == 0 ? 1 : 0);
        // Model 0 is offered the image of model 1, the other models that of model 0. The refusal
        // comes before the right image on the same handle, so the test also shows that a failed
        // attempt does not block a later one.
        EXPECT_NE(okFrontPanel_ConfigureFPGA(link.h, simTpx3Image(other).c_str()), 0);
        EXPECT_EQ(okFrontPanel_ConfigureFPGA(link.h, simTpx3Image(SimTpx3Board::firmwareImage(c.model)).c_str()), 0);
        EXPECT_EQ(okFrontPanel_IsFrontPanelEnabled(link.h), 1);
        EXPECT_EQ(link.wireOut(0x20), 0x12150923u);
        EXPECT_EQ(link.wireOut(0x21) & 1u, 1u);
    }
    auto board = std::make_shared<SimTpx3Board>(0);
    board->setRequiredImage("");
    Tpx3Link link(board, false);
    EXPECT_EQ(okFrontPanel_ConfigureFPGA(link.h, simTpx3Image("custom.rbf").c_str()), 0);
}

TEST_F(PoweredBoard, ChipCommandAnswersThroughTheTpx3Peripheral)
{
    // A read command yields two packets of 8 bytes: the data, led by the command code, and then
    // the acknowledgement 0x71 with the same code.
    Bytes r = link.command(0x09, 0, 0, 16);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0x09, 0, 0x00, 0x04, 0x53, 0x65, 0, 0}));
    EXPECT_EQ(Bytes(r.begin() + 8, r.end()), (Bytes{0x71, 0x09, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(link.read(4, 0), 0x0902u); // finished, code 0x09
    EXPECT_EQ(link.read(4, 0), 0u);      // cleared by the read
    // DAC written through the board lands in the chip
    EXPECT_EQ(link.command(0x02, 0x25, 0x85, 8), (Bytes{0x71, 0x02, 0, 0, 0, 0, 0, 0}));
    // The two data bytes form the word 0x2585: the value sits above the low five bits and the DAC
    // number in them, so 0x2585 >> 5 = 300 and 0x2585 & 0x1F = 5.
    EXPECT_EQ(board->chipPeriphery().dac[5], 300);
}

TEST_F(PoweredBoard, ChipNeverSeesCommandsSentToAnotherPeripheral)
{
    link.wire(0, 0x103); // SPI peripheral carries the data
    link.send({0x00, 0xAA, 0, 0, 0, 0, 0x09, 0, 0, 0x00});
    EXPECT_TRUE(board->chipCommands().empty());
    // what came back is the idle SPI bus, not a chip answer
    link.write(2, 0, 0);
    // No SPI device was selected, so nothing drives the bus and the bytes clocked in read as ones.
    EXPECT_EQ(link.readRaw(8), Bytes(8, 0xFF));
    link.selectChip();
    // Shows that the chip was merely bypassed: with the pipes back on it, the same command gets
    // its full answer.
    EXPECT_EQ(link.command(0x09, 0, 0, 16).size(), 16u);
}

// Situations in which the chip does not answer: a command goes out and the
// FIFO stays empty.
TEST(SimTpx3BoardSilence, NoAnswerWithoutAWorkingChipPath)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // they get the board and link as arguments.
        void (*prepare)(SimTpx3Board&, Tpx3Link&);
    };
    // Each entry breaks one condition on a board that was just powered up. Read together, the
    // three values for the same register put power in bit 0, reset in bit 1 and EnableIn in bit 2.
    const Case cases[] = {
        {"no chip", [](SimTpx3Board& b, Tpx3Link&) { b.setChipPresent(false); }},
        {"unpowered", [](SimTpx3Board&, Tpx3Link& l) { l.write(4, 1, 0x04); }},
        {"held in reset", [](SimTpx3Board&, Tpx3Link& l) { l.write(4, 1, 0x07); }},
        {"EnableIn low", [](SimTpx3Board&, Tpx3Link& l) { l.write(4, 1, 0x01); }},
        {"links off", [](SimTpx3Board&, Tpx3Link& l) { l.write(4, 2, 0); }},
        {"output disabled", [](SimTpx3Board&, Tpx3Link& l) { l.wire(0, 0x004); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new board for each case keeps the broken condition of one entry from leaking into the
        // next.
        auto board = std::make_shared<SimTpx3Board>(0);
        Tpx3Link link(board);
        link.powerUp();
        c.prepare(*board, link);
        link.send({0x00, 0xAA, 0, 0, 0, 0, 0x09, 0, 0, 0x00});
        EXPECT_EQ(link.inFifo(), 0u);
        // Bit 1 is the finished flag, so a silent chip must leave it clear as well as leaving the
        // FIFO empty.
        EXPECT_EQ(link.read(4, 0) & 2u, 0u);
    }
}

TEST_F(PoweredBoard, StreamAlignmentKnob)
{
    EXPECT_TRUE(link.streamAligned());
    // Alignment is decided when the links lock, so the test switches them off and on again to make
    // a new setting of the knob count.
    auto relock = [&] {
        link.write(4, 2, 0);
        link.write(4, 2, 0x00010001);
    };
    // A positive value spoils that many locks and then runs out: the next two relocks come up
    // misaligned, the third one aligned, and the counter stays at 2.
    board->misalignLinks(2);
    relock();
    EXPECT_FALSE(link.streamAligned());
    relock();
    EXPECT_FALSE(link.streamAligned());
    relock();
    EXPECT_TRUE(link.streamAligned());
    EXPECT_EQ(board->misalignedLocks(), 2u);

    // A negative value does not run out, which the eight relocks in a row check.
    board->misalignLinks(-1);
    for (int i = 0; i < 8; i++) {
        relock();
        EXPECT_FALSE(link.streamAligned()) << i;
    }
    // a misaligned link still delivers every byte, off the packet boundary
    Bytes r = link.command(0x09, 0, 0, 16);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_NE(r[0], 0x09);
}

TEST_F(PoweredBoard, ExpectedOutputSizeKeepsLaterBytesInTheFifo)
{
    // Asking for 0 reply bytes leaves both 16-byte answers in the FIFO, hence the 32 below.
    link.command(0x09, 0, 0, 0);
    link.command(0x09, 0, 0, 0);
    ASSERT_EQ(link.inFifo(), 32u);
    link.write(2, 0, 4);            // 16 bytes expected
    Bytes first = link.readRaw(16); // a whole 1024-byte block on the wire
    EXPECT_EQ(first[0], 0x09);
    // The limit of 4 words holds back the second answer even though the block on the wire is far
    // larger; those 16 bytes are not lost.
    EXPECT_EQ(link.inFifo(), 16u);
    EXPECT_EQ(link.read(2, 0), 4u); // words sent
}

TEST_F(PoweredBoard, ParameterFlashReadThroughThePipes)
{
    // flash read command 03 and a 24-bit address, 1024 data bytes: 1028 bytes
    // on the SPI bus, padded to 1028 (a multiple of 4)
    Bytes tx(1028, 0);
    tx[0] = 0x03;
    Bytes rx = spiPipe(SimTpx3Board::SPI_IB_FLASH, tx, 20);
    ASSERT_EQ(rx.size(), 1028u);
    Bytes flash = board->ibFlash();
    // The first four received bytes were clocked in while the command and address went out, so
    // flash data starts at index 4.
    EXPECT_TRUE(std::equal(rx.begin() + 4, rx.end(), flash.begin()));
    EXPECT_EQ(std::string(rx.begin() + 4, rx.begin() + 8), "IBMD");
    // a block set by the test, read from an offset
    board->setIbFlashBlock(simTpx3IbmdBlock({SimTpx3IbmdEntry::f32("BiasMax", 200.0f)}));
    // Command 03 with address 0x000010, then six dummy bytes to clock out six data bytes. The
    // entry's name starts 16 bytes into the block.
    tx = {0x03, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
    rx = spiPipe(SimTpx3Board::SPI_IB_FLASH, tx, 20);
    EXPECT_EQ(std::string(rx.begin() + 4, rx.begin() + 10), "BiasMa");
}

TEST_F(PoweredBoard, ConfigurationFlashIdentifyEraseProgramRead)
{
    // The leading 0xFF was clocked in while the command byte went out; the three identification
    // bytes follow it.
    EXPECT_EQ(spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0x9F, 0, 0, 0}), 0xFF20BB18u);
    Bytes id = spiPipe(SimTpx3Board::SPI_CFG_FLASH, Bytes{0x9F, 0, 0, 0, 0});
    EXPECT_EQ(Bytes(id.begin() + 1, id.begin() + 4), (Bytes{0x20, 0xBB, 0x18}));

    // Polls the status until busy bit 0 clears and returns how often it was still busy. There is
    // no limit, so it would hang on a flash set to stay busy.
    auto waitReady = [&] {
        int polls = 0;
        while (spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0x05, 0x00}) & 1)
            polls++;
        return polls;
    };
    board->setConfigFlash(0x300000, Bytes(300, 0x00));
    // The write enable has to precede the erase, and it is sent again before the page program
    // further down.
    spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0x06});
    spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0xD8, 0x30, 0x00, 0x00});
    EXPECT_GT(waitReady(), 0);
    EXPECT_EQ(board->configFlash()[0x300000], 0xFF);

    Bytes page = {0x02, 0x30, 0x00, 0x00, 'Z', 'O', 'Z', 'U', 0, 0, 0, 3, 1, 2, 3};
    // Four command and address bytes plus a full page of 256 data bytes; what the text does not
    // cover is programmed as zero.
    page.resize(260, 0);
    spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0x06});
    spiPipe(SimTpx3Board::SPI_CFG_FLASH, page);
    EXPECT_GT(waitReady(), 0);
    Bytes rx = spiPipe(SimTpx3Board::SPI_CFG_FLASH, {0x03, 0x30, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Bytes(rx.begin() + 4, rx.end()), (Bytes{'Z', 'O', 'Z', 'U', 0, 0, 0, 3, 1, 2, 3}));
    EXPECT_EQ(board->configFlash()[0x300000 + 300], 0xFF); // rest of the sector erased
    // without write enable nothing is programmed
    spiPipe(SimTpx3Board::SPI_CFG_FLASH, {0x02, 0x30, 0x00, 0x00, 0x00});
    // The refused program carried 0x00, which would have cleared the bits of 'Z' had it been
    // carried out, so the surviving letter is real evidence.
    EXPECT_EQ(board->configFlash()[0x300000], 'Z');
}

TEST_F(PoweredBoard, ConfigurationFlashSectorsBusyKnobAndCounts)
{
    // The two bytes straddle a sector border: 0x30FFFF is the last of one 64 KiB sector, 0x310000
    // the first of the next.
    board->setConfigFlash(0x30FFFF, Bytes{0x00, 0x00});
    board->withConfigFlash([](SimTpx3SpiFlash& f) { f.setBusyReads(0); });
    // A flash that stays busy erases nothing and keeps bit 0 set.
    board->withConfigFlash([](SimTpx3SpiFlash& f) { f.setStaysBusy(true); });
    spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0x06});
    spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0xD8, 0x30, 0x12, 0x34});
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(1u, spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0x05, 0x00}) & 1);
    EXPECT_EQ(0x00, board->configFlash()[0x30FFFF]);
    board->withConfigFlash([](SimTpx3SpiFlash& f) { f.setStaysBusy(false); });

    // An address inside a sector erases that 64 KiB sector only.
    spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0x06});
    spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0xD8, 0x30, 0x12, 0x34});
    // With the busy reads set to 0 the flash is ready at the first poll, so no wait loop is
    // needed.
    EXPECT_EQ(0u, spiRegister(SimTpx3Board::SPI_CFG_FLASH, {0x05, 0x00}) & 1);
    const Bytes flash = board->configFlash();
    EXPECT_EQ(0xFF, flash[0x30FFFF]);
    EXPECT_EQ(0x00, flash[0x310000]);

    // Filling with 0x03 makes the first byte a read command and the next three the address
    // 0x030303. Padding turns 10 and 6 bytes into 12 and 8; less four header bytes each, that is 8
    // + 4 = 12 data bytes.
    spiPipe(SimTpx3Board::SPI_CFG_FLASH, Bytes(10, 0x03));
    spiPipe(SimTpx3Board::SPI_CFG_FLASH, Bytes(6, 0x03));
    auto counts = board->withConfigFlash([](SimTpx3SpiFlash& f) {
        return std::make_tuple(f.erases(), f.programs(), f.readSizes(), f.readDataBytes());
    });
    // Two erase commands were sent, but the one given while the flash stayed busy is not counted.
    EXPECT_EQ(1u, std::get<0>(counts));
    EXPECT_EQ(0u, std::get<1>(counts));
    EXPECT_EQ((std::vector<size_t>{12, 8}), std::get<2>(counts)); // whole words on the wire
    EXPECT_EQ(12u, std::get<3>(counts));
}

TEST_F(PoweredBoard, BoardAdcChannelsAndBiasDac)
{
    board->setAdcRaw(9, 1234);
    EXPECT_EQ(adc(9), 1234u);
    EXPECT_EQ(adc(12), 2048u); // +5 V at 10 V full scale
    EXPECT_EQ(adc(9), 1234u);
    // the chip's DAC output on channels 0 and 3: band gap, then its temperature output
    link.command(0x00, 0, 0x1C);
    EXPECT_EQ(adc(3), 532u);
    EXPECT_EQ(adc(0), 532u);
    board->setChipTemperature(45.0);
    link.command(0x00, 0, 0x1D);
    double vTemp = adc(3) * 5.0 / 4096;
    // At 45 degrees the output lies 17 / 533 = 0.032 V above the band gap, about 26 ADC codes. One
    // code is worth 0.65 degrees, so the tolerance allows for roughly two codes of rounding.
    EXPECT_NEAR(62 - 533 * (vTemp - 532 * 5.0 / 4096), 45.0, 1.5);

    // Same three steps as in `spiRegister`, written out: device 1, two bytes, clock 40, then the
    // data, then the deselect.
    link.write(3, 0, 0x1200028);
    link.write(3, 1, 0x5A5A0000);
    link.write(3, 0, 0x200028);
    EXPECT_EQ(board->biasDacCode(), 0x5A);
    EXPECT_EQ(board->biasDacWrites(), 1u);
}

TEST_F(PoweredBoard, ShutterFollowsTheAcquisitionCounter)
{
    link.write(5, 1, 8000000); // 0.2 s at 40 MHz
    link.write(5, 2, 0);
    link.write(5, 3, 0);
    EXPECT_EQ(link.read(5, 0), 1u);
    sleepMs(300);
    EXPECT_EQ(link.read(5, 0), 0u);
    // The length comes from the programmed tick count and not from the wall clock, so the
    // tolerance can be tiny although the sleep is coarse.
    EXPECT_NEAR(board->lastShutterLength(), 0.2, 1e-9);
    EXPECT_NEAR(double(board->shutterEndTicks() - board->shutterStartTicks()), 8e6, 2);
    // Reply bytes 2 to 5 hold a 32-bit value, highest byte first. The board's tick counts are cast
    // to 32 bits before comparing, since these commands return only the low part.
    auto word = [&](uint8_t code) {
        Bytes r = link.command(code, 0, 0, 16);
        return uint32_t(r[2]) << 24 | r[3] << 16 | r[4] << 8 | r[5];
    };
    EXPECT_EQ(word(0x46), uint32_t(board->shutterStartTicks()));
    EXPECT_EQ(word(0x48), uint32_t(board->shutterEndTicks()));

    // triggered start: armed until the trigger, closed by STOP
    link.write(5, 1, 0);
    link.write(5, 3, 0x5);
    sleepMs(10);
    EXPECT_EQ(link.read(5, 0), 1u);
    EXPECT_FALSE(board->shutterOpen());
    board->fireTrigger();
    // Bit 1 joins bit 0 once the trigger has arrived; while armed, only bit 0 is set and the
    // shutter is still closed.
    EXPECT_EQ(link.read(5, 0), 3u);
    link.write(5, 4, 0);
    EXPECT_EQ(link.read(5, 0), 0u);
    EXPECT_EQ(board->shutterCount(), 2u);
}

TEST_F(PoweredBoard, SequentialReadoutAndOverflow)
{
    board->setPixelCounts(10, 20, {100, 200, 3});
    // The knob covers one read-out, so round 0 must report overflow in bit 0 and round 1 must not.
    // The simulated overflow sets the flag without dropping packets.
    board->overflowReadouts(1);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        link.read(4, 0); // clears an old finished code
        Bytes cmd(32, 0);
        cmd[17] = 0x40;
        link.matrix(0xA0, cmd, 0x3FFFFFFF);
        ASSERT_EQ(link.inFifo(), 65536u * 8);
        uint32_t status = link.read(4, 0);
        EXPECT_EQ(status & 0xFF02, 0xA002u);
        EXPECT_EQ(status & 1u, round == 0 ? 1u : 0u);
        Bytes all = link.readRaw(65536 * 8);
        int found = 0;
        for (size_t at = 0; at < all.size(); at += 8) {
            const uint8_t* p = &all[at];
            // The 16-bit address spans three bytes, with the packet header masked off. For pixel
            // (10, 20) it is 0xA28: double column 5, super pixel 5, pixel 0, so x = 5 * 2 and y =
            // 5 * 4.
            unsigned addr = (p[0] << 12 | p[1] << 4 | p[2] >> 4) & 0xFFFF;
            unsigned x = (addr >> 9) * 2 + ((addr & 7) >> 2), y = ((addr >> 3) & 0x3F) * 4 + (addr & 3);
            if (x == 10 && y == 20) {
                found++;
                EXPECT_EQ(LUT_TOT[(p[4] & 0x3F) << 4 | p[5] >> 4], 200u);
                EXPECT_EQ(p[5] & 0xF, 3);
            }
        }
        EXPECT_EQ(found, 1);
    }
    link.write(4, 4, 0);
    EXPECT_EQ(link.read(4, 0) & 1u, 0u);
}

TEST_F(PoweredBoard, TestPulsesEndWithAFinishedPacket)
{
    link.command(0x30, 0, 0x21); // polarity, test pulses
    link.command(0x0C, 0, 10);   // period 10
    link.command(0x0D, 0, 4);    // 4 pulses: 65 us
    // Clears the finished code left by the commands above, so that the loop can only see one that
    // comes from the pulses.
    link.read(4, 0);
    link.write(2, 0, 2);
    // Much longer than the pulses take, so the finished packet has to arrive while the shutter is
    // still open.
    link.write(5, 1, 40000000); // 1 s
    link.write(5, 3, 0);
    uint32_t status = 0;
    // Reading the register clears it, so the loop keeps the value that matched and stops at once.
    // After 200 polls it gives up and the check below fails.
    for (int i = 0; i < 200 && (status & 0xFF02) != 0x0F02; i++) {
        status = link.read(4, 0);
        if ((status & 0xFF02) != 0x0F02)
            sleepMs(1);
    }
    EXPECT_EQ(status & 0xFF02, 0x0F02u);
    EXPECT_EQ(link.receive(8), (Bytes{0x0F, 0, 0, 0, 0, 0, 0, 0}));
    link.write(5, 4, 0);
    EXPECT_FALSE(board->shutterOpen());
}

} // namespace
