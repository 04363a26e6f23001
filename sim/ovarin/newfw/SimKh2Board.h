// A simulated serial Timepix interface board of the newer firmware
// ("Brastel Ovarin KH2"): a SimPacketBoard with a chip chain (SimMpx2Chain).
//
//  - TPX PINS (1, 1): the pin word d2 << 8 | d3 (bit 0 PWR, 1 RST, 2 ENIN,
//    3 M0, 4 M1, 6 PS, 7 POL, 8 OUTEN, 9 COMPRS, 10 ACQOVER, 11 DESER,
//    12 DERAN, 13 test pulses). The chips answer only with PWR 1 and RST 1.
//    M0/M1: DACs (1, 0), matrix write (0, 1), read-out (0, 0), test pulses (1, 1).
//  - TPX DATA (1, 0) blocks shift through the chain (loading with ENIN 0);
//    bytes come back only with OUTEN 1.
//  - CLK START (3, 3) in read-out mode with OUTEN 1: the chain's read-out
//    stream and 8 bytes (chips x 114721 + 9); the read-out clears the counters.
//  - SPI: a slave takes a frame (the bytes shifted under one chip select)
//    when the next CS ends it, and only at its word's exact length: bias DAC
//    (CS 4, one byte), interface DACs (CS 2, three bytes: channel << 1 |
//    0x10, then the 12-bit code << 4), ADCs (CS 1 and 5, 2-byte passes
//    [(start ? 0x18 : 0x10) | channel >> 1, channel << 7 | mode << 6]; each
//    ADC clocks out its 2-byte word, 0 until two passes of a sequence were
//    taken, then (the third pass) the 12-bit code of the channel the last
//    pass named; bytes past the word are 0). A shorter or longer frame
//    changes nothing and counts no pass. The DACs answer 0xFF.
//  - ACQ: CNTLOW/CNTHIGH the 48-bit shutter in 50 MHz ticks (time scale
//    knob), CNT1 (5, 6) the test-pulse half period; other registers kept.
//    START d0: bit 0 burst, 1 start on trigger, 2 stop on trigger, 3 test
//    pulses (CNTLOW = 2n + 1 half periods). A shutter end or STOP sends the
//    end packet (ticks in bytes 2-7, big-endian); in a burst the end packet
//    and the read-out come at once. Each shutter adds the test counts.
//
// Packets taken (accepts; anything else is refused: not done, no answer):
//  - flags bits 0-2 only; per command the flags and data the firmware takes:
//    TPX DATA (1, 0): no block with flags 2 and d0-d3 0; a block with flags 7
//    of 14 bytes (chip-count probe) or 33 per chip (DAC pass) with M0 1,
//    M1 0, or of 114721 per chip (matrix) with M0 0, M1 1; a block of one
//    zero byte with flags 1. TPX PINS (1, 1): flags 0, a 14-bit word.
//    INF INFO (2, 1): flags 2. CLK (3) COUNT (chips x 917768 bits), DIVIDER,
//    START, STOP: flags 0. SPI (4) DATA: a block with flags 1 or 7; SET and
//    SEND flags 0; CS flags 0 or 2, d3 0-5. ACQ (5) START and STOP: flags 2,
//    START d0 bits 0-3 and d1-d3 0, 0, 1, STOP d0-d3 0; CNTLOW, CNTHIGH (16 bits), TRGSTG
//    (a byte), CNT1 (5, 6) and (5, 16) (24 bits), PSWAIT (16 bits), DIV1,
//    CNT2, DIV2, CNT3, DIV3: flags 0. RST (6) RESET_ALL, RESET_FIFO: flags 0.
//    Every packet without data but TPX DATA and SPI DATA has no block.
//
// Knobs: chips, probe answer, time scale, test counts, trigger, a stall after
// frame k (the rest of that run is never sent), silence, ADC codes, a
// refused packet.
#ifndef SIM_SIMKH2BOARD_H
#define SIM_SIMKH2BOARD_H

#include "SimMpx2Chain.h"
#include "ovarin/SimPacketBoard.h"

#include <array>
#include <vector>

class SimKh2Board : public SimPacketBoard {
public:
    static constexpr double CLOCK_HZ = 5e7;
    enum : uint32_t {
        PIN_PWR = 1u << 0, PIN_RST = 1u << 1, PIN_ENIN = 1u << 2, PIN_M0 = 1u << 3, PIN_M1 = 1u << 4,
        PIN_PS = 1u << 6, PIN_POL = 1u << 7, PIN_OUTEN = 1u << 8, PIN_COMPRS = 1u << 9, PIN_ACQOVER = 1u << 10,
        PIN_DESER = 1u << 11, PIN_DERAN = 1u << 12, PIN_TEST = 1u << 13
    };

    explicit SimKh2Board(std::string firmware = "Firmware 1.5 KHA (01.06.2016)");

    // ---- knobs
    void setChips(unsigned n, bool timepix = true);
    void setProbeAnswer(unsigned nonZero);
    void setTimeScale(double scale);
    // Each shutter adds to chip c, pixel i: shutterCount(value, frame, c, i)
    // with vary, else value.
    void setTestCounts(uint16_t value, bool vary);
    static uint16_t shutterCount(uint16_t value, uint64_t frame, unsigned chip, size_t pixel);
    void fireTrigger();
    // After frame k (counted from 0 over the board's life) the rest of the
    // run is dropped; one-shot. -1: off.
    void setStallAfter(long frame);
    void setAdcCode(bool second, unsigned channel, uint16_t code);
    // The next packet (perif, cmd) is not taken: its write stalls until the
    // host gives up and sends something else.
    void refuseNextPacket(uint8_t perif, uint8_t cmd);

    // ---- what the device did
    uint32_t pins() const;
    SimMpx2Chain chain() const;
    int biasCode() const;
    int interfaceDac(unsigned channel) const;
    uint32_t reg(uint8_t perif, uint8_t cmd) const;
    uint64_t shutterTicks() const;
    unsigned starts() const;
    unsigned framesSent() const;
    unsigned pulsesSent() const;
    bool running() const;

    int hostRead(unsigned char* buf, int len) override;
    int hostWrite(const unsigned char* data, int len) override;

    static constexpr size_t PROBE_BYTES = 14;
    static constexpr size_t DAC_PASS_BYTES = 33;
    static constexpr uint32_t READOUT_BITS = 917768; // CLK COUNT per chip

protected:
    bool accepts(const SimPacket& p) const override;
    // The TPX periphery's part of accepts (the parallel board's differs).
    virtual bool acceptsTpx(const SimPacket& p) const;
    // ACQ START's d1-d3 (the parallel board's carry a frame count).
    virtual bool acceptsStartCount(const SimPacket& p) const;
    bool onPacket(const SimPacket& p) override;
    void purged() override;
    bool chipsAnswer() const;
    virtual void advance(double t);
    // One shutter ended with the given ticks: counts added, packets sent.
    virtual void endShutter(uint64_t ticks);
    virtual void sendEndPacket(uint64_t ticks);
    virtual void onTpxCommand(const SimPacket& p);
    virtual void onStart(const SimPacket& p);
    // The matrix read-out (CLK START, and each burst frame after its end packet).
    virtual void sendReadout();
    uint8_t spiTransfer(uint8_t cs, uint8_t mosi) override;
    void endSpiFrame(uint8_t cs, const std::vector<uint8_t>& frame) override;
    double shutterSeconds() const;
    bool dropping() const { return mDropRun; }

    SimMpx2Chain mChain;
    uint32_t mPins = 0;
    std::array<uint32_t, 32> mAcqRegs{};
    std::array<uint32_t, 8> mClkRegs{};
    double mScale = 1.0;
    uint16_t mTestValue = 0;
    bool mTestVary = false;
    uint64_t mFrames = 0;
    long mStallAfter = -1;
    bool mDropRun = false;
    // run state
    bool mRunning = false, mBurst = false, mTrgStart = false, mTrgStop = false, mPulses = false;
    bool mWaiting = false;
    double mShutterStart = 0;
    unsigned mStarts = 0, mPulsesSent = 0;
    // SPI slaves; the ADCs' state by ADC (CS 1, CS 5)
    std::array<unsigned, 2> mAdcPasses{};  // passes taken since a sequence started
    std::array<unsigned, 2> mAdcChannel{}; // the channel the last pass named
    int mBias = -1;
    bool mBiasSenseFixed = false; // setAdcCode fixed the bias voltage sense
    std::array<int, 4> mIfDac{{-1, -1, -1, -1}};
    std::array<std::array<uint16_t, 16>, 2> mAdc{};
    bool mRefuse = false, mRefusing = false;
    uint8_t mRefusePerif = 0, mRefuseCmd = 0;
};

#endif // SIM_SIMKH2BOARD_H
