// SimTpx3BoardBase: the board-side plumbing the simulated Timepix3
// FrontPanel boards share (single-chip SimTpx3Board, four-chip
// SimTpx3QuadBoard): the FPGA image the board accepts, the board status
// wire-out, the kyz SPI bus (SimKyzSpiBus) on its peripheral, the link
// receiver with its rate and alignment knobs, the overflowing read-outs a
// test asks for, and the expected-size limit of data-driven pipe-out reads
// while the shutter is closed.
//
// Threads: every public knob takes the board's mutex.
#ifndef SIM_SIMTPX3BOARDBASE_H
#define SIM_SIMTPX3BOARDBASE_H

#include "kyz/SimFpBoard.h"
#include "kyz/SimKyzSpiBus.h"
#include "kyz/tpx3/SimTpx3LinkReceiver.h"

#include <cstdint>
#include <string>
#include <vector>

class SimTpx3BoardBase : public SimFpBoard {
public:
    ~SimTpx3BoardBase() override;

    void setBoardStatus(uint32_t word);                 // wire-out 0x21
    void setRequiredImage(const std::string& fileName); // "" accepts any image
    void misalignLinks(int times);                      // next `times` link locks misaligned (< 0: all)
    void setLinkRate(double bytesPerSecond);            // 0: unlimited
    void overflowReadouts(unsigned count);              // the next `count` read-outs overflow
    // From the next sequential read-out on, every pipe-out read fails with
    // `code` (a non-negative code: short transfers of that many bytes) until
    // clearFaults(): a board lost in the middle of a frame read.
    void failFromNextReadout(int code);

protected:
    // Writes `words` filler words (FF FF count FF, the count going up by one
    // a word and wrapping at 256) from `count` on; returns the count after.
    static uint8_t writeFillerWords(uint8_t* out, size_t words, uint8_t count);

    SimTpx3BoardBase(std::string serial, std::string deviceID, std::string requiredImage, double linkRate);

    // True when the pipe-in bytes start (after zero padding) with a
    // sequential read-out command (0xAA .. 0xA0).
    static bool isReadoutCommand(const uint8_t* data, size_t bytes);
    // The pipe-in bytes carry the data-driven read-out command: the hit
    // source starts again, as a source in front of the sensor does.
    static bool isDataDrivenCommand(const uint8_t* data, size_t bytes);
    static bool isMatrixCommand(const uint8_t* data, size_t bytes, uint8_t code);

    // The board's logic back to its power-up state (FPGA configured or reset).
    virtual void resetLogic() = 0;
    // The board's own ADC readings (channel 0-15, 12 bits).
    virtual uint16_t boardAdcRaw(unsigned channel) const = 0;

    int onConfigureFPGA(const std::string& path, const std::vector<uint8_t>& image) override;
    int onResetFPGA() override;

    // A sequential read-out starts: arms the failing reads a test asked
    // for, and uses up one of the overflowing read-outs it asked for: true
    // when the read-out that starts now overflows.
    bool takeOverflowReadout();
    // Pipe-in bytes for the SPI peripheral: each goes through the bus, and
    // the bytes shifted in reach the output FIFO when output is enabled
    // (bit 8 of the data peripheral wire).
    void spiPipeIn(uint32_t dataPeripheral, const uint8_t* data, size_t bytes);
    // Of a data-driven pipe-out read of `length` bytes, how many the stream
    // fills: all while the shutter is open; while it is closed no more than
    // the expected output size (0: no limit) less the bytes read since the
    // size was written or the shutter closed (m_closedOut), so that a reply
    // is not followed by waiting hits.
    size_t streamAllowance(size_t length, bool shutterOpen);

    SimKyzSpiBus m_spi;
    SimTpx3LinkReceiver m_link;
    std::string m_requiredImage;
    uint32_t m_boardStatus = 1;
    unsigned m_overflowReadouts = 0;
    bool m_readoutFault = false;
    int m_readoutFaultCode = 0;
    uint64_t m_closedOut = 0; // bytes read since the output size was written or the shutter closed
};

#endif // SIM_SIMTPX3BOARDBASE_H
