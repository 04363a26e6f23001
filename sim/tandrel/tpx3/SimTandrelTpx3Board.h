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
#ifndef SIM_SIMTANDRELTPX3BOARD_H
#define SIM_SIMTANDRELTPX3BOARD_H

#include "kyz/tpx3/SimTpx3Chip.h"
#include "tandrel/SimTandrelBoard.h"

class SimTandrelTpx3Board : public SimTandrelBoard {
public:
    enum ReadoutEnd { END_MARK, END_FF, END_NONE };

    SimTandrelTpx3Board();

    // The chip; hold mutex() while using it from a test thread.
    SimTpx3Chip& chip() { return mChip; }

    void setSyncNever(bool on);
    void setSyncAfter(unsigned configurations); // synchronised from that configuration on (1: the first)
    void setSyncErrors(uint16_t bits8to10);
    void setReadoutEnd(ReadoutEnd end);
    // Bytes the chip produced while its output was off (lost).
    size_t lostBytes() const;

protected:
    void chipBlock(const std::vector<uint8_t>& block) override;
    uint16_t registerValue(uint8_t perif, uint8_t addr) override;
    void registerWritten(uint8_t perif, uint8_t addr, uint16_t value) override;

private:
    static double now();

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
