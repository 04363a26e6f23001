// A simulated interface board of the older firmware: 6-byte frames
// {0x55, cmd, p1, p2, p3, cmd ^ p1 ^ p2 ^ p3} over FTDI. Each command is
// acknowledged by a frame of its own code; a command that moves a data block
// is closed by a second frame of its code. A frame whose check byte is wrong
// is taken whole (6 bytes from its 0x55) and refused: the acknowledge
// FF FF FF of its code, nothing else done.
//
// What it answers:
//  - 0x00 Test: b0 = (year - 2010) << 4 | month, b1 day, b2 firmware;
//  - 0x35 / 0x36: system / measurement frequency in MHz (48, 96);
//  - 0x13 (serial boards only): b2 = chip count;
//  - 0x40: a 12-bit ADC code (b0 high, b1 low byte); 0x37: temperature in
//    1/16 deg C (b1:b0);
//  - 0x24: chips x 33 bytes in, then (serial boards) chips x 33 back: one
//    lead byte per chip, then each chip's previous record with its fuses;
//  - 0x21: chips x 114721 bytes in (one lead byte, then the chips' serial
//    blocks); a block whose lead byte is not 0xFF loads nothing and is
//    closed by the refusal FF FF FF;
//  - 0x20: chips x 114721 bytes out (a lead byte per chip, then the chips'
//    serial blocks of their counters), CounterH (0x16, counter bits 47-24),
//    CounterL (0x17, bits 23-0), a closing 0x20 frame; clears the counters;
//  - 0x27 clears the counters; the other codes of the firmware are
//    acknowledged with their parameters and recorded; a code the firmware
//    does not have (not named in its command table, nor 0x37) is refused
//    with FF FF FF;
//  - 0x04 / 0x03 set the shutter time (system-clock ticks, 48 MHz), 0x14 the
//    measurement settings (bit 0 of p3: trigger start);
//  - 0x22 (not fast): ack; the status frame 0x06 22 22 22 when the shutter
//    opens (in trigger-start mode only after trigger()), 0x06 44 44 44 when
//    it closes; the shutter adds the exposure counts to every pixel and sets
//    the counter to the shutter's ticks. 0x23 ends it, answered 55 23 00 00
//    00 23; fast (0xC0, serial board): ack, then when the shutter closes a
//    status frame and the 0x20 block (chip streams, CounterH, CounterL,
//    closing frame);
//  - parallel board (KM9): no 0x13 answer, no DAC stream back; the 0x20
//    block is the ack, the run-length records (u32 LE r, a 4-byte group,
//    r + 1 copies) of the chip's parallel stream, CounterH, CounterL and
//    55 20 FF FF FF DF; a fast start {0xC0, n - 1} sends n such blocks back
//    to back, one per shutter;
//  - 0x51 / 0x31 test-pulse count and period (ticks of half a period);
//    0x28 starts them and 0x32 follows after count x period; 0x29 stops them.
// Times pass at the time scale (setTimeScale) and are checked when the host
// reads.
// The chips are a SimMpx2Chain (at most 10); the count that 0x13 reports
// can be set apart from it (0 or 17 chips).
//
// Knobs: silent, refuse a code (FF FF FF), a foreign or an invalid frame
// before every acknowledge, blocks cut short, date and firmware, chip count,
// a stall (nothing sent for a while, then the rest) and an unplug (the board
// goes off the bus), both after the host has read a given number of bytes.
#ifndef SIM_OVARIN_OLDFW_SIMFRAMEBOARD_H
#define SIM_OVARIN_OLDFW_SIMFRAMEBOARD_H

#include "SimMpx2Chain.h"
#include "ftdi/SimFtdiBoard.h"

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

struct SimFrame {
    uint8_t cmd = 0;
    std::array<uint8_t, 3> p{};
};

class SimFrameBoard : public SimFtdiBoard {
public:
    static constexpr size_t CHIP_BLOCK = 114721;
    static constexpr size_t DAC_RECORD = 33;

    explicit SimFrameBoard(unsigned chips = 1, bool parallel = false);

    static std::vector<uint8_t> frame(uint8_t cmd, uint8_t p1, uint8_t p2, uint8_t p3);

    // --- knobs ---
    void setSilent(bool on);
    void setRefused(uint8_t cmd, bool on);
    void setForeignFrameBeforeAck(bool on);
    void setInvalidFrameBeforeAck(bool on);
    void setShortBlocks(bool on);
    void setFirmware(unsigned year, unsigned month, unsigned day, unsigned firmware);
    // chips in the chain (at most 10), Timepix or Medipix2
    void setChips(unsigned chips, bool timepix = true);
    // the count 0x13 reports, whatever the chain holds
    void setReportedChips(unsigned chips);
    void setAdcCode(uint16_t code);
    void setTemperature(int16_t sixteenths);
    void setCounter(uint64_t ticks);
    // Seconds of board time per second of real time are 1 / scale.
    void setTimeScale(double scale);
    // Counts every shutter adds to each pixel.
    void setExposureCounts(uint16_t counts);
    // An external trigger for a shutter waiting in trigger-start mode.
    void trigger();
    // The next shutter closes without its status frame (a lost frame).
    void dropNextCloseStatus();
    // A fast start of the parallel board sends this many blocks, then nothing (0: off).
    void setStallAfterFastFrames(unsigned frames);
    // Once the host has read `bytes` more bytes, nothing more comes for
    // `seconds` of board time (the time scale applies); then the rest follows.
    void setStallAfter(size_t bytes, double seconds);
    // Whether a stall set by setStallAfter is still to come or going on.
    bool stalling() const;
    // Once the host has read `bytes` more bytes, the board leaves the bus:
    // it calls `unplug` (outside its lock; the owner takes it off, e.g.
    // SimFtdiBoardSet::setPlugged(board, false)) at the host's next read or
    // write, and answers nothing from then on.
    void setUnplugAfter(size_t bytes, std::function<void()> unplug);
    int hostRead(unsigned char* buf, int len) override;
    int hostWrite(const unsigned char* data, int len) override;
    // A new open: a board that left the bus is back, with nothing queued.
    void opened() override;

    // --- what the host did ---
    std::vector<SimFrame> frames() const; // the valid frames
    unsigned badFrames() const;           // frames refused for their check byte
    std::vector<uint8_t> dacRecord(unsigned chip) const;
    // The chain (lock mutex() while using it from another thread).
    SimMpx2Chain& chain() { return mChain; }

protected:
    void fromHost(const uint8_t* data, size_t len) override;
    void purged() override;
    // Hooks of a board built on this one (mutex held): a frame or a data
    // block the subclass answers itself (true), else this board's answer.
    virtual bool onBoardFrame(const SimFrame&) { return false; }
    virtual bool onBoardData(uint8_t, const std::vector<uint8_t>&) { return false; }
    // The next len bytes from the host are the data block of cmd.
    void expectData(uint8_t cmd, size_t len);
    void ack(uint8_t cmd, uint8_t p1, uint8_t p2, uint8_t p3);
    // The rest of a 0x20 block after its ack: the data, CounterH (0x16,
    // counter bits 47-24), CounterL (0x17, bits 23-0) and the closing frame;
    // the counter starts again from 0.
    void sendBlock(const std::vector<uint8_t>& data, uint64_t& counter, const SimFrame& closing);
    // The shutter time after a TimerL (0x04, ticks bits 23-0) or TimerH
    // (0x03, bits 47-24) frame.
    static uint64_t withTimerFrame(uint64_t ticks, const SimFrame& timer);

private:
    void onFrame(const SimFrame& f);
    size_t expectedIn(uint8_t cmd) const;
    static bool knownCode(uint8_t cmd);
    void dataIn(uint8_t cmd, const std::vector<uint8_t>& data);
    void advance(); // emits what the passing time owes (mutex held)
    void openShutter();
    // The 0x20 block: chip streams, counter frames and the closing frame.
    void readOut(const SimFrame& f, bool withAck);
    // Parallel board: the chip's compressed stream (clears the counters), and a whole block.
    std::vector<uint8_t> compressedStream();
    void parallelBlock(const SimFrame& f);

    SimMpx2Chain mChain;
    unsigned mChips = 1;
    unsigned mReported = 1;
    bool mParallel;
    bool mSilent = false;
    std::set<uint8_t> mRefused;
    bool mForeign = false;
    bool mInvalid = false;
    bool mShort = false;
    unsigned mYear = 2015, mMonth = 3, mDay = 15, mFirmware = 4;
    uint16_t mAdc = 0x800;
    int16_t mTemp = 25 * 16;
    uint64_t mCounter = 0;
    std::vector<uint8_t> mIn;         // bytes of a frame or data block still incomplete
    uint8_t mDataCmd = 0;             // command whose data block is awaited (0: none)
    size_t mDataLen = 0;
    std::vector<SimFrame> mFrames;
    unsigned mBadFrames = 0;
    double mTimeScale = 1.0;
    uint16_t mExposure = 0;
    uint64_t mTimerTicks = 0;
    bool mTrgStart = false;
    bool mWaitTrigger = false;   // a shutter waits for its trigger
    double mCloseAt = -1;        // when the open shutter closes (-1: none)
    bool mFast = false;          // the open shutter is a fast one
    unsigned mFastLeft = 0;      // blocks a fast start still owes (parallel board)
    unsigned mFastSent = 0;
    unsigned mStallAfter = 0;
    bool mDropClose = false;
    double mPulsesEndAt = -1;    // when the running test pulses end (-1: none)
    unsigned mTpCount = 0;
    unsigned mTpTicks = 0;
    // bytes the host has read; the marks where a stall starts and the board unplugs (0: none)
    uint64_t mDelivered = 0;
    uint64_t mStallAt = 0;
    double mStallSeconds = 0;
    double mStallUntil = -1;
    uint64_t mUnplugAt = 0;
    bool mGone = false; // off the bus
    std::function<void()> mUnplug;
    // The unplug call when its mark is reached (mutex held); the caller runs it unlocked.
    std::function<void()> takeUnplug();
    // How many of len bytes the host may read now (mutex held).
    int readable(int len);
};

#endif // SIM_OVARIN_OLDFW_SIMFRAMEBOARD_H
