// SimOvqMpx3Board: a simulated ovarin Medipix3 readout board ("Brastel
// Ovarin KR6...") with its chip (SimMpx3Chip), on the 9-byte packets of
// SimPacketBoard (INF INFO, SPI, the parameter flash on chip select 3).
//
// Chip port, periphery 1:
//  - PINS (1): the control lines (bit 0 PWR, 1 RST active low, 2 ENIN,
//    3 FCLR active low, 4 CRW, 5 SHTR, 6 TP, 8 OUTEN); the chip answers
//    only with PWR and RST set;
//  - transfers (0xFF): an image 0x30 0x00 + field bytes sets the register;
//    a transfer 0xA0 0x00 ... does what the register's mode says: 1 DACs,
//    5 test-pulse columns (32 bytes), 2 / 6 load counter 0 / 1 (two
//    transfers: rows 0-127, then 128-255, 36 trailing bytes ignored); with
//    flags 7, mode 7 and mode 3 answer 39 bytes: the bit-reversed e-fuses at
//    24-27, or the DAC bits from byte 4;
//  - START (2) with the bit count in d1-d3: bit count / 8 + 9 bytes: four
//    header bytes, the read-out of the counter of mode 0 or 4, five trailer
//    bytes; the read clears the counter;
//  - DATA (0): with flags 2 and no payload, sends the SPI bytes collected
//    (below); with a payload while FCLR is low, clears the counters.
// SPI, periphery 4: a DATA with flags 7 answers at once; the MISO bytes of
// other shifts under a chip select given with flags 2 wait for the next
// chip-port DATA. A frame is the bytes shifted under one chip select; the
// next SPI CS ends it, and a slave takes a frame only at its end and only
// at its exact length (a converter latches on the select's release after
// its word's bits: a shorter or longer frame is not taken, and the bytes
// clocked out past its word are 0). Slaves: 1 the board ADC (a 2-byte
// frame answers the 12-bit code of the channel the previous frame named,
// and names the next, (b0 & 7) << 1 | b1 >> 7: channel 0 the chip's sensed
// DAC, 14 / 15 bias sense), 2 the interface DACs (3-byte frames
// [0x10 | ch << 1, code >> 4, code << 4]), 3 the flash, 4 the bias DAC
// (1-byte code).
// Timer, periphery 5: CNTLOW / CNTHIGH the 48-bit shutter time in 50 MHz
// ticks, CNT1 the test-pulse half period; START with d0 = T: bit 1 the
// exposure starts on a trigger, bit 2 it ends on one, bit 3 test pulses
// (CNTLOW half periods of CNT1) instead of an exposure. An exposure adds
// the exposure counts to the counters. At the end, or at once on STOP, a
// 9-byte end packet: 0x55, 0, the measured ticks (48 bits, big-endian),
// 0xAA.
//
// Packets taken (accepts; anything else is refused: not done, no answer):
// flags bits 0-2 only; MPX DATA without block flags 2, or flags 5 with one
// zero byte, A0 00, or 80 zero bytes; PINS flags 0, a 13-bit word; START
// flags 2, d0 1 and a bit count above 32; chip transfers (0xFF) with the
// OMR image (10 bytes, 30 00 ... 00 00, flags 5), or A0 00 and, by the
// OMR mode, 36 bytes (DACs, CTPR, flags 5), 49190 (counter loads, flags 5)
// or 38 (DAC and e-fuse reads, flags 7); CLK 1-4 flags 0; ACQ START
// flags 2 with d0 of bits 1-3 and d1-d3 0, 0, 1, STOP flags 2, CNTLOW to
// DIV3 (3-11) flags 0 with CNTHIGH 16, TRGSTG 8, CNT1 24 bits; and the
// shared INF, SPI and RST commands (SimPacketBoard).
//
// Knobs: the firmware text, chip absent (transfers unanswered), replies cut
// short, no end packet, a time scale, the ADC codes, and those of
// SimPacketBoard and SimFtdiBoard (silence, read and write caps; busy and
// unplugged through SimFtdiBoardSet).
#ifndef SIM_SIMOVQMPX3BOARD_H
#define SIM_SIMOVQMPX3BOARD_H

#include "SimMpx3Chip.h"
#include "ovarin/SimPacketBoard.h"

#include <array>
#include <cstdint>
#include <vector>

class SimOvqMpx3Board : public SimPacketBoard {
public:
    static constexpr double TICKS_PER_SECOND = 5e7;
    static constexpr size_t END_PACKET = 9;
    enum : uint32_t { PIN_PWR = 1, PIN_RST = 2, PIN_ENIN = 4, PIN_FCLR = 8, PIN_OUTEN = 0x100 };

    explicit SimOvqMpx3Board(std::string firmware = "KR6 Firmware 1.4 (simulated)");

    int hostRead(unsigned char* buf, int len) override;

    // ---- knobs ----
    void setChipPresent(bool present);
    void setFuses(std::array<uint8_t, 4> fuses);
    // Chip, ADC and matrix replies lose their last `bytes` bytes.
    void setReplyCut(size_t bytes);
    void setNoEndPacket(bool none);
    // Seconds of real time per second of board time.
    void setTimeScale(double scale);
    void setAdcCode(unsigned channel, uint16_t code);
    // Counts an exposure adds (65536 values, pixel row x 256 + column).
    void setExposureCounts(unsigned counter, const std::vector<uint16_t>& counts);
    // A trigger edge: starts or ends an exposure that waits for one.
    void trigger();

    // ---- what the device did ----
    uint32_t pins() const;
    std::array<unsigned, SimMpx3Chip::OMR_FIELDS> omrFields() const;
    std::array<uint16_t, SimMpx3Chip::DACS> dacs() const;
    std::array<uint8_t, 32> ctpr() const;
    std::vector<uint16_t> counterCodes(unsigned counter) const;
    void setCounterCodes(unsigned counter, const std::vector<uint16_t>& codes);
    uint16_t interfaceDac(unsigned channel) const;
    int biasCode() const;
    uint64_t timerTicks() const;
    uint32_t testPulseHalfPeriod() const;
    unsigned exposures() const;
    bool running() const;

protected:
    bool accepts(const SimPacket& p) const override;
    bool onPacket(const SimPacket& p) override;
    uint8_t spiTransfer(uint8_t cs, uint8_t mosi) override;
    void endSpiFrame(uint8_t cs, const std::vector<uint8_t>& frame) override;
    void spiOut(const std::vector<uint8_t>& miso, bool atOnce) override;

private:
    enum class Run { Idle, WaitStart, Running, WaitStop };
    bool chipAnswers() const;
    bool acceptsChipTransfer(const SimPacket& p) const;
    void chipTransfer(const SimPacket& p);
    void readout(uint32_t bits);
    void acq(const SimPacket& p);
    void advance();
    void finish(uint64_t ticks);
    void cutReply(std::vector<uint8_t> bytes);
    uint16_t adcCode(unsigned channel) const;

    SimMpx3Chip mChip;
    bool mPresent = true;
    size_t mCut = 0;
    bool mNoEnd = false;
    double mScale = 1.0;
    uint32_t mPins = 0;
    unsigned mMatrixSends = 0;
    std::vector<uint8_t> mCollected; // SPI bytes waiting for the chip port's DATA
    unsigned mAdcChannel = 0;
    std::array<uint16_t, 16> mAdc{};
    uint16_t mAdcFixed = 0; // channels whose code setAdcCode fixed
    std::array<uint16_t, 4> mIfDac{};
    int mBias = -1;
    uint32_t mCntLow = 0, mCntHigh = 0, mCnt1 = 0;
    Run mRun = Run::Idle;
    bool mPulses = false;
    bool mStopOnTrigger = false;
    double mStart = 0, mEnd = 0;
    unsigned mExposures = 0;
};

#endif // SIM_SIMOVQMPX3BOARD_H
