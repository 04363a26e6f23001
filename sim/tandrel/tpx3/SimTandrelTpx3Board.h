// A simulated Tandrel Timepix3 camera: the FPGA and board CPU of
// SimTandrelBoard with a Timepix3 chip (SimTpx3Chip in its 6-byte packet
// form) behind the multiplexer.
//
// Chip path: a data block sent with the multiplexer on the chip reaches the
// chip only while the enable-in pin is 0, the power pin 1 and the reset pin
// 0 (pin word (1,1): bit 0 power, bit 1 reset, bit 2 enable-in). Command
// frames are 00 AA h h h h cmd d1 d2 00; data frames 00 AA h h h h cmd
// data... 00. The chip's replies and acknowledgements (71 cmd 00 00 00 00)
// leave only while the output enable (1,3) is 1 and the channel mask (1,2)
// bits 0-2 are not 0; otherwise they are lost.
//
// Synchronisation status (1,4): bits 0-2 are set for the enabled channels
// until the PLL (0x20) and output (0x10) configurations have both reached
// the chip since power-on; knobs: never synchronise, synchronise only from
// the k-th configuration on, error bits 8-10.
// 0xE0 (matrix reset): acknowledgement and one more unit. 0xA0 (read-out):
// the chip's stream and the end unit 71 A0 00 00 00 00 (knobs: six 0xFF
// bytes in place of the end, or no end at all).
// Sense codes 0x1C and 0x1D put the band gap or the temperature voltage on
// ADC channel 0 (code = V x 4096 / 2.048).
//
// Acquisition registers of peripheral 1: TMRL (5) and TMRH (6) the shutter
// time in 25 ns ticks; ASTART (7) opens the shutter for that time, or until
// ASTOP (8) when bit 0 is set; a non-zero trigger byte in bits 8-15 first
// waits for trigger(). ASTAT (9) is 1 while the shutter is open or waits.
// The chip stamps both shutter edges (0x46-0x49 read them).
//
// Data-driven read-out (0xB0 reached the chip, then ASTART): the test's hits
// leave as 6-byte chip packets (header 0xB, address, Gray-coded ToA bits
// 0-13, ToT code, fine ToA) in time order. With bit 3 of CHANS (1,2) a
// time-stamp unit AA BB CC 00 v v (v = ToA bits 13-24) goes before the first
// hit of every 8192-tick period, and, once the hits are out and while the
// shutter is open, whenever the chip timer enters a new period. Units the
// test injects follow the hit they are placed after. When the shutter has
// closed (its time, or ASTOP) the remaining hits go out, then the end unit
// 71 B0 00 00 00 00. The stream leaves at most `rate` bytes a second and
// only while the output (1,3) is enabled; the board works when the host
// reads.
//
// Time runs `scale` times faster than the steady clock (a 10 s shutter
// takes 10 ms at 1000). Knobs: ASTAT bits 8-15, an ASTAT read without
// answer, no end unit, a timer that never closes the shutter (it stays open,
// its stream going on, until ASTOP), the stream rate (0: unlimited), the
// chip temperature (SimTpx3Chip::setTemperature; the band gap and the
// temperature voltage follow T = 62 - (V - Vbg) x 533).
#ifndef SIM_SIMTANDRELTPX3BOARD_H
#define SIM_SIMTANDRELTPX3BOARD_H

#include "kyz/tpx3/SimTpx3Chip.h"
#include "tandrel/SimTandrelBoard.h"

#include "SimClock.h"

#include <array>
#include <chrono>
#include <map>

// One hit of the camera's data-driven stream; toa is the 48-bit chip time
// (25 ns ticks).
struct SimTandrelHit {
    uint8_t x = 0;
    uint8_t y = 0;
    uint64_t toa = 0;
    uint16_t tot = 0; // 0-1022
    uint8_t ftoa = 0; // 0-15
};

class SimTandrelTpx3Board : public SimTandrelBoard {
public:
    enum ReadoutEnd { END_MARK, END_FF, END_NONE };

    static constexpr double TICK_HZ = 40e6;
    static constexpr double DEFAULT_RATE = 40e6;            // bytes a second
    static constexpr size_t STREAM_QUEUE_LIMIT = 1u << 20;  // bytes queued before the stream waits
    static constexpr uint64_t GENERATED_PERIOD = 65536;

    SimTandrelTpx3Board();

    int hostRead(unsigned char* buf, int len) override;

    // The chip; hold mutex() while using it from a test thread.
    SimTpx3Chip& chip() { return mChip; }

    void setSyncNever(bool on);
    void setSyncAfter(unsigned configurations); // synchronised from that configuration on (1: the first)
    void setSyncErrors(uint16_t bits8to10);
    void setReadoutEnd(ReadoutEnd end);
    // Bytes the chip produced while its output was off (lost).
    size_t lostBytes() const;

    // --- acquisition knobs (any thread) ---
    void setTimeScale(double scale);
    void setHits(std::vector<SimTandrelHit> hits); // sorted by ToA here
    // n generated hits (generatedHit(i)): a fast stream for benchmarks.
    void setGeneratedHits(uint64_t n);
    static SimTandrelHit generatedHit(uint64_t i);
    // A 6-byte unit sent after the first `afterHits` hits.
    void injectUnit(uint64_t afterHits, const std::array<uint8_t, 6>& unit);
    void setStreamRate(double bytesPerSecond);
    void setNoEndUnit(bool on);
    // The shutter timer never runs out: a timed shutter stays open until ASTOP.
    void setNeverEnds(bool on);
    void setAstatBits(uint8_t bits8to15);
    void setSilentAstat(bool on);
    // The trigger edge a shutter with a trigger byte waits for.
    void trigger();
    // Counts for the next sequential read-outs, one matrix per shutter.
    void queueFrameCounts(const std::vector<SimTpx3Counts>& counts);
    // State of the acquisition (for tests).
    bool shutterOpen() const;
    bool waitingForTrigger() const;
    uint64_t hitsSent() const;
    // Bytes of the data-driven stream the host has read.
    uint64_t streamBytesRead() const;
    unsigned shutters() const;
    // The chip packet of a hit.
    static void encodeHit(const SimTandrelHit& hit, uint8_t* out);

protected:
    void chipBlock(const std::vector<uint8_t>& block) override;
    uint16_t registerValue(uint8_t perif, uint8_t addr) override;
    bool registerAnswers(uint8_t perif, uint8_t addr) override;
    void registerWritten(uint8_t perif, uint8_t addr, uint16_t value) override;

private:
    enum class Acq { Idle, WaitTrigger, Open };

    double now() const;
    void advance();
    int streamRead(unsigned char* buf, int len);
    void openShutter(double at);
    void closeShutter(double at);
    void stream(double at);
    void stampUnit(uint64_t period);
    // Units of the generated stream written straight to out (whole units,
    // at most len bytes); the byte count.
    size_t fillGenerated(uint8_t* out, size_t len);
    bool outputOn();
    // Generated hits without a rate limit: hostRead copies them itself.
    bool directStream() const { return mGenerated && mInjected.empty() && mRate <= 0; }

    std::chrono::steady_clock::time_point mEpoch = simSteadyNow();
    double mScale = 1.0;
    Acq mAcq = Acq::Idle;
    bool mUntilStop = false;
    double mOpenAt = 0;
    double mLength = 0;
    unsigned mShutters = 0;
    uint8_t mAstatBits = 0;
    bool mSilentAstat = false;
    // data-driven stream
    std::vector<SimTandrelHit> mHits;
    uint64_t mGenerated = 0;      // generated hits (mHits unused)
    std::vector<uint8_t> mGenUnits; // packets of one generated period
    std::multimap<uint64_t, std::array<uint8_t, 6>> mInjected;
    bool mStreaming = false;
    bool mShutterDone = false;
    uint64_t mNext = 0;           // hits sent
    int64_t mLastPeriod = -1;     // period of the last time-stamp unit
    double mRate = DEFAULT_RATE;
    double mSent = 0;             // bytes sent by the stream
    uint64_t mStreamRead = 0;     // bytes the host read since the last stream began
    std::chrono::steady_clock::time_point mStreamStart;
    bool mNoEndUnit = false;
    bool mNeverEnds = false;

    SimTpx3Chip mChip;
    bool mSyncNever = false;
    unsigned mSyncAfter = 1;
    uint16_t mSyncErrors = 0;
    unsigned mConfigurations = 0; // output configurations after a PLL configuration
    bool mPllSeen = false;
    ReadoutEnd mEnd = END_MARK;
    size_t mLost = 0;
};

#endif // SIM_SIMTANDRELTPX3BOARD_H
