// A simulated Ovarin Timepix3 board: the 9-byte packets of SimPacketBoard
// with this board's peripherals (TPX 1, ACQ 2, SPI 3, RST 4, INFO 5) and one
// Timepix3 chip (SimTpx3Chip in its 6-byte packet form).
//
// What it answers:
//  - INFO 1: the firmware text as 25 bytes, zero-padded;
//  - RST 1 resets the board (acquisition stopped, output FIFO emptied);
//    RST 2 and TPX 2 empty the output FIFO;
//  - TPX 1 SETPINS: PWRON and RESET drive the chip's power and reset pins;
//    ENIN lets chip packets (TPX 0 data blocks) reach the chip; the chip's
//    answers reach the FIFO only while DSER_EN and link 0 are set. A
//    sequential read-out (0xA0) is followed by the board's 71 A0 packet;
//  - ACQ 1/2 shutter counter (48 bits of 80 MHz ticks), ACQ 3 START
//    (d3 bit 0 frame mode, bit 1 start on the trigger, bit 2 stop on the
//    trigger), ACQ 4 STOP, ACQ 5 trigger settings (kept). Shutter edges are
//    stamped by the chip timer. Frame mode sends 6 bytes when the shutter
//    closes (after the count, on the stop trigger or on STOP);
//  - data-driven mode (START with d3 bit 0 clear): 9-byte units until STOP:
//    hits [board time bits 23-0, the chip's 6-byte packet], the board time
//    being 0 to 0x3FFF ticks after the hit's ToA; with pin 11 a time-stamp
//    unit [time bits 47-24, 55 00 AA, 0 0 0] first and whenever bits 47-24
//    change (every hit the chip saw while the shutter was open goes out:
//    all listed hits, and generated ones up to the hit rate; with every hit out, the units go on as the board time runs
//    while the shutter is open); after the shutter closed and the hits went
//    out, the end unit [time bits 23-0, 71 B0 00 00 00 00]. TPX 4 with d3 = 1 adds a
//    temperature unit [0, 0, band gap hi, 55 04 AA, band gap lo, temp hi,
//    temp lo] from the last two kept ADC codes;
//  - SPI: PARAMS (1) kept; DATA (0) keeps the bytes to shift (they stay for
//    later SENDs); CS (2) selects a slave, flags bit 1 routes its answer to
//    the host; SEND (3) shifts the kept bytes as one frame, which a slave
//    takes only at its word's exact length. Slave 1 is the ADC (a 2-byte
//    frame [0x18 | channel >> 1, channel << 7], channel 3 the chip's DAC
//    output, 12-bit code of 2.5 V): its 2 answer bytes go to the host when
//    CS had flags 2, else the code is kept. Slave 4 is the bias DAC (a
//    1-byte frame, the code). A frame of another length is not taken: no
//    code kept, nothing answered.
//
// Packets taken (anything else is refused: not done, no answer): flags bits
// 0-2 only; TPX 0 a chip packet or chip data block (00 AA, the header, ...,
// 00; at least 8 bytes) with flags 3, SETPINS flags 0 or 4 with bits 0-11
// and 16-19 only, CLEARFIFO and SENDSPI flags 0, TPX 4 flags 0 with d3 0 or
// 1, TPX 0xFF flags 2; ACQ CNTLOW, CNTHIGH (16 bits), STOP (no data word)
// and trigger settings (a byte) flags 0, START flags 0 or 6 with d3 0-7;
// SPI DATA a block with flags 1, PARAMS and SEND flags 0, CS flags 0 or 2
// with d3 0-5; RST 1 and 2 flags 0; INFO 1 flags 2.
//
// Time runs timeScale times faster than the steady clock (a 10 s shutter
// takes 10 ms at a scale of 1000). The board acts when the host reads.
//
// A generated stream (benchmarks) goes from one pre-built period of units
// straight into the host's read buffer, one copy per byte.
//
// Knobs: firmware text and silence (SimPacketBoard), no chip, no shutter
// bytes, no read-out end, no end unit, an overflow unit after hit k, stray
// bytes (then a time-stamp unit) after hit k, the hit rate (0: unlimited),
// a generated stream cut where the host has read to when the shutter closes,
// a stream that outlasts its shutter (the hits go on until STOP), and a fault
// after hit k of a stream (the board goes silent, sends garbage in place of
// every unit, or the host's reads get nothing).
#ifndef SIM_OVARIN_TPX3_SIMOVARINTPX3BOARD_H
#define SIM_OVARIN_TPX3_SIMOVARINTPX3BOARD_H

#include "kyz/tpx3/SimTpx3Chip.h"
#include "ovarin/SimPacketBoard.h"

#include "SimClock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class SimOvarinTpx3Board : public SimPacketBoard {
public:
    static constexpr size_t INFO_SIZE = 25;
    static constexpr double SHUTTER_HZ = 80e6;
    static constexpr double TIMER_HZ = 40e6;
    static constexpr size_t STREAM_QUEUE_LIMIT = 1 << 20; // bytes queued before the stream waits
    static constexpr uint8_t FRAME_END[6] = {0x71, 0x3F, 0, 0, 0, 0};

    explicit SimOvarinTpx3Board(std::string firmware = "Firmware 3.2 Tpx3 (sim)");

    int hostRead(unsigned char* buf, int len) override;

    // --- knobs (any thread) ---
    void setTimeScale(double scale);
    void setNoChip(bool on);
    void setNoShutterBytes(bool on);
    void setNoReadoutEnd(bool on);
    void setNoEndUnit(bool on);
    void setOverflowAfterHit(int64_t k);           // -1: none
    void setStrayBytesAfterHit(int64_t k, size_t n); // -1: none
    void setHitRate(double hitsPerSecond);         // 0: unlimited
    // A generated stream stops where the host's reads have got to when the
    // shutter closes (an endless stream measured for the shutter's length);
    // otherwise every hit the chip has seen by then goes out.
    void setGeneratedEndsWithShutter(bool on);
    // The hits go on after the shutter closed, until STOP: a board that
    // never goes quiet (generated hits: as many as the chip was given).
    void setStreamOutlastsShutter(bool on);
    enum class StreamFault { None, Silent, Garbage, Unread };
    // After hit k of each data-driven stream (k >= 0), the fault.
    void setStreamFault(StreamFault fault, int64_t k);
    void setAdcVoltage(unsigned channel, double volts);
    // The next chip answer ends in these 6 bytes instead of its command end.
    void setNextCommandEnd(const std::array<uint8_t, 6>& bytes);
    // A trigger edge (start or stop of a shutter waiting for one).
    void trigger();
    // The chip (lock mutex() around use while the host may be talking).
    SimTpx3Chip& chip() { return mChip; }

    // --- what the host did ---
    uint32_t pins() const;
    uint8_t biasCode() const;
    uint64_t shutterCount() const;       // 80 MHz ticks of the last CNTLOW/CNTHIGH
    uint8_t lastStartFlags() const;
    uint32_t triggerSettings() const;
    uint64_t hitsSent() const;
    bool acquiring() const;
    unsigned frameShutters() const;      // shutters closed in frame mode

protected:
    bool accepts(const SimPacket& p) const override;
    bool onPacket(const SimPacket& p) override;

private:
    enum class Acq { Idle, WaitStart, Open };

    double simNow() const;
    void advance();
    void tpxPacket(const SimPacket& p);
    void acqPacket(const SimPacket& p);
    void spiPacket(const SimPacket& p);
    void setPins(uint32_t word);
    void startShutter(double now);
    void closeShutter(double now);
    void streamHits();
    // Hit mFaultAfter went out: the fault strikes.
    void streamFault();
    // The time-stamp units of an open shutter with no hit left to send.
    void idleStamp(double now);
    uint64_t allowedHits(std::chrono::steady_clock::time_point at) const;
    bool servesGenerated() const;
    void buildGenUnits();
    // Whole units of the generated stream into buf (up to len, read cap
    // applied); 0 when none fit (one then goes to the FIFO) or none is due.
    size_t serveGenerated(unsigned char* buf, size_t len);
    // Shutter closed and the hits out: the end unit.
    void endStreamIfDone();
    void resetAcq();
    void unit(uint64_t time, const uint8_t* six);
    // The garbage fault: 9 bytes that frame as no unit, in place of a unit.
    void garbageUnit();
    void boardMessage(uint64_t time, uint8_t flags);
    uint64_t hitTime(uint64_t i, const uint8_t* packet8) const;

    SimTpx3Chip mChip;
    std::chrono::steady_clock::time_point mEpoch;
    double mScale = 1.0;
    bool mNoChip = false;
    bool mNoShutterBytes = false;
    bool mNoReadoutEnd = false;
    bool mNoEndUnit = false;
    int64_t mOverflowAfter = -1;
    int64_t mStrayAfter = -1;
    size_t mStrayCount = 0;
    double mHitRate = 1e6;
    bool mGeneratedEndsWithShutter = false;
    bool mOutlastsShutter = false;
    StreamFault mFault = StreamFault::None;
    int64_t mFaultAfter = -1;
    bool mGarbage = false; // the garbage fault struck: units go out as garbage
    std::array<double, 16> mAdcVolts{};

    uint32_t mPins = 0;
    uint8_t mBias = 0;
    uint32_t mCntLow = 0;
    uint32_t mCntHigh = 0;
    uint8_t mStartFlags = 0;
    uint32_t mTrigger = 0;
    uint32_t mSpiParams = 0;
    uint8_t mCs = 0;
    bool mMiso = false;
    std::vector<uint8_t> mSpiData;
    std::array<uint16_t, 2> mKeptAdc{}; // oldest first
    bool mWrongEnd = false;
    std::array<uint8_t, 6> mWrongEndBytes{};

    Acq mAcq = Acq::Idle;
    bool mFrameMode = false;
    bool mTrgStop = false;
    double mOpenAt = 0;
    double mLength = 0;
    unsigned mFrames = 0;

    bool mStreaming = false;
    bool mShutterDone = false;
    uint64_t mHitNext = 0;
    uint64_t mHitTotal = 0;
    int64_t mLastExt = -1;
    uint64_t mLastTime = 0;
    std::chrono::steady_clock::time_point mStreamStart;
    std::vector<uint8_t> mGenUnits; // one period of the generated stream's units
};

#endif // SIM_OVARIN_TPX3_SIMOVARINTPX3BOARD_H
