// What the simulated Brastel Timepix tile and row boards share: an interface
// board of 9-byte packets (SimPacketBoard) whose Timepix chips hang on chains
// (SimMpx2Chain) behind a multiplexer, and a board CPU (SimIbCpu) on SPI chip
// select 7.
//
//  - TPX PINS (1, 1): the 13-bit pin word d2 << 8 | d3. The chips answer
//    only with PWR 1 and RST 1.
//  - TPX MUX (1, 2): the multiplexer mask in d3.
//  - TPX DATA (1, 0) blocks and TPX READOUT (1, 4): the board's own
//    (onData, onReadout); TPX 5 (1, 5) keeps its word; other TPX commands go
//    to onTpxOther.
//  - ACQ (5): START (1) to onStart, STOP (2) to onStop, other registers
//    kept; CNTLOW/CNTHIGH (3, 4) the 48-bit timer in board clock ticks
//    (time-scale knob). An exposure ends with a 9-byte end packet
//    55 01 t5..t0 AA (t the ticks the board measured, where it does).
//  - SPI: ADC on CS 1 (the channel its first pass chose, its code in bytes
//    4-5 of the 6), bias DAC on CS 4 (one byte), the CPU on CS 7, the
//    parameter flash on CS 3 (base).
//
// Knobs: no end packet at frame k, short read-out, time scale, test trigger,
// the CPU (cpu()); firmware, silence and flash through the base.
#ifndef SIM_BRASTEL_SIMCHAINBOARD_H
#define SIM_BRASTEL_SIMCHAINBOARD_H

#include "SimMpx2Chain.h"
#include "brastel/SimIbCpu.h"
#include "ovarin/SimPacketBoard.h"

#include <array>
#include <vector>

class SimChainBoard : public SimPacketBoard {
public:
    static constexpr uint8_t ADC_CS = 1, BIAS_CS = 4, CPU_CS = 7;
    enum : uint32_t {
        PIN_PWR = 1u << 0, PIN_RST = 1u << 1, PIN_ENIN = 1u << 2, PIN_M0 = 1u << 3, PIN_M1 = 1u << 4,
        PIN_OUTEN = 1u << 8, PIN_ACQOVER = 1u << 10
    };

    // ---- knobs
    void setNoEndPacketAt(long frame);
    void setShortReadout(size_t bytesMissing);
    void setTimeScale(double scale);
    void fireTrigger();
    // Lock mutex() around use while the host may be talking to the board.
    SimIbCpu& cpu() { return mCpu; }

    // ---- what the device did
    uint32_t pins() const;
    uint8_t muxMask() const;
    int biasCode() const;
    uint32_t reg(uint8_t cmd) const; // ACQ registers
    uint64_t timerTicks() const;
    unsigned exposures() const;
    // Read-outs not started: a bit count, length or flags that do not fit.
    unsigned readoutsRefused() const;
    bool exposing() const;

    int hostRead(unsigned char* buf, int len) override;

protected:
    SimChainBoard(std::string firmware, double clockHz);

    bool onPacket(const SimPacket& p) override;
    uint8_t spiTransfer(uint8_t cs, uint8_t mosi) override;
    virtual void onData(const SimPacket& p) = 0;
    // TPX READOUT with its bit count in the word.
    virtual void onReadout(const SimPacket& p) = 0;
    virtual void onStart(const SimPacket& p) = 0;
    virtual void onStop();
    // TPX commands other than data, pins, multiplexer, read-out and TPX 5.
    virtual void onTpxOther(const SimPacket&) {}
    // Moves the exposure on to time t (seconds of now()).
    virtual void advance(double t) = 0;
    virtual void endExposure() = 0;

    bool chipsAnswer() const;
    // The timer's exposure in (scaled) seconds.
    double exposureSeconds() const;
    // Counts the exposure and sends its end packet, unless it is the one
    // the knob leaves without.
    void sendEndPacket(uint64_t ticks);
    static std::vector<uint8_t> endPacket(uint64_t ticks);

    const double mClockHz;
    SimIbCpu mCpu;
    uint32_t mPins = 0;
    uint8_t mMux = 0;
    long mNoEndAt = -1;
    size_t mShortBy = 0;
    std::array<uint16_t, 16> mAdc{};
    uint16_t mAdcFixed = 0; // channels whose code a test fixed (else 14 follows the bias)
    std::vector<uint8_t> mAdcIn;
    int mBias = -1;
    double mScale = 1.0;
    std::array<uint32_t, 32> mAcq{};
    uint32_t mTpx5 = 0;
    unsigned mReadoutsRefused = 0;
    // exposure state
    bool mRunning = false, mWaitStart = false, mStopByTrigger = false;
    double mShutterStart = 0;
    unsigned mExposures = 0;
};

#endif // SIM_BRASTEL_SIMCHAINBOARD_H
