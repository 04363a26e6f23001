// A simulated Tandrel Timepix2 camera: the FPGA and board CPU of
// SimTandrelBoard with a Timepix2 chip (SimTpx2Chip) behind the multiplexer.
//
// Pins (1,1): bit 0 power, bit 1 reset (0 holds the chip in reset), bit 2
// enable-in. The chip listens and answers only while powered and out of
// reset; it takes a command frame only while enable-in is 0.
//
// Chip frames, data blocks with the multiplexer (0,0) at 0:
//   00 00 cmd cmd 00 payload + 7 zeros    with reply: the reply has the
//                                         frame's length, bytes 0-4 echo the
//                                         head, the payload from byte 5
//   00 00 cmd cmd 00 payload + 37 zeros   without reply; such a frame may
//                                         come in several blocks
// Payload lengths: 0x80 OMR 2, 0x81 1, 0x82 1, 0x83-0x85 2, DACs 0x88-0x8A,
// 0x90-0x9F, 0xFF 1 or 2 (0xFF, 0x97, 0x9F), 0xA0 5 (the OMR comes back in
// reply payload bytes 3-4), 0xC2 32, 0xC3 7 (the chip ID in payload bytes
// 3-6), 0xD0 32768 (4-bit planes), 0xD1 81920 (10-bit planes), 0xF6/0xF7
// 81920, 0xF8/0xF9 32768, 0xFA-0xFD 40 (counter resets, with reply).
// A data block of two bytes outside a frame is answered by two zero bytes
// (the link probe).
//
// Read-out: writing (1,3) = mask << 1 | 1 while the output configuration
// (1,2) is 3 sends 7 head bytes, the stream of the lowest selected item
// (counters 0-3 as their shift-register codes, 10 or 4 bits; 4 the
// configuration with trim bit 4 as bit 3; 5 the trim's low four bits) and 4
// tail bytes.
//
// Shutter: ticks of 50 MHz in (1,5), (1,6), (1,14), (1,15) (bits 0-15 up to
// 48-63); (1,7) opens it, (1,9) reads non-zero until the time (ticks / 50 MHz
// x time scale) has passed, then 0, and the counters advance by the shutter
// counts once; (1,8) closes it early without counting.
#ifndef SIM_SIMTANDRELTPX2BOARD_H
#define SIM_SIMTANDRELTPX2BOARD_H

#include "SimCommandHold.h"
#include "SimTpx2Chip.h"
#include "tandrel/SimTandrelBoard.h"

class SimTandrelTpx2Board : public SimTandrelBoard {
public:
    static constexpr uint32_t DEFAULT_CHIP_ID = 0x00012345; // "E04-W0291"

    SimTandrelTpx2Board();

    // The chip; hold mutex() while using it from a test thread.
    SimTpx2Chip& chip() { return mChip; }

    // --- knobs ---
    void setChipId(uint32_t word);
    void setChipIdMissing(bool on);        // 0xC3 gets no reply
    void setProbeSilent(bool on);          // the two-byte probe gets no answer
    void setTimeScale(double scale);       // shutter time x scale
    void setFailStart(bool on);            // the write of (1,7) fails on the link
    void setStatusSilent(bool on);         // (1,9) reads get no answer
    // Counts every pixel's counter c advances by per shutter.
    void setShutterCounts(uint16_t a, uint16_t b, uint16_t c, uint16_t d);
    // The next chip command (with reply) of a code is executed and answered
    // only once hold().release() is called.
    SimCommandHold& hold() { return mHold; }

    // --- what the host did ---
    unsigned shutters() const;             // shutters opened
    unsigned aborts() const;               // shutters closed early
    uint64_t shutterTicks() const;         // ticks of the last opened shutter
    bool chipPowered() const;

    int hostWrite(const unsigned char* data, int len) override;

protected:
    void chipBlock(const std::vector<uint8_t>& block) override;
    uint16_t registerValue(uint8_t perif, uint8_t addr) override;
    void registerWritten(uint8_t perif, uint8_t addr, uint16_t value) override;

private:
    bool chipAnswers() const;
    void frameDone();
    void readout(unsigned item);

    SimTpx2Chip mChip;
    SimCommandHold mHold;
    std::vector<uint8_t> mFrame; // frame in progress (without reply)
    size_t mFrameLength = 0;
    bool mIdMissing = false;
    bool mProbeSilent = false;
    double mScale = 1.0;
    bool mFailStart = false;
    bool mStatusSilent = false;
    bool mShutterOpen = false;
    double mShutterEnd = 0.0;
    uint64_t mTicks = 0;
    unsigned mShutters = 0;
    unsigned mAborts = 0;
};

#endif // SIM_SIMTANDRELTPX2BOARD_H
