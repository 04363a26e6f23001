// SimMpx3Board: a simulated single-chip Medipix3 FrontPanel board ("QuorDAQ
// KR6") with its chip.
//
// FPGA endpoints (on top of the SimFpBoard conventions):
//   wire-in 0 data peripheral (bits 0-7, bit 8 output enabled): pipe-in bytes
//     go to that peripheral (4 the chip, 3 the SPI bus; others are dropped);
//     chip output reaches the output FIFO only with peripheral 4 selected
//     and its output enabled;
//   wire-out 0x20 firmware word (default 0x21131224, "v 2.1 (13.12.2024)"),
//     0x21 board status word (default 0).
//   Peripheral 3 SPI: the kyz boards' common bus (SimKyzSpiBus): 1 bias DAC,
//     2 board ADC (the reading of the channel named two transfers before is
//     in bits 16-27 of an STG read after a transfer), 8 parameter flash with
//     an "IBMD" block. ADC channel 3 measures the chip's DAC sense output.
//   Peripheral 4 MPX3: 1 PINS write = pin byte (bit 0 power, 1 reset (active
//     when 0), 2 EnableIn, 3 FCLR, 4 shutter, 5 SHRCRW, 6 clock sync); PINS
//     read = status (bit 0 shutter timer running, bit 1 test pulses running);
//     2 ENOUT (1: the chip drives its data output); 3 READDATA
//     ((size x 8 - 2) | 0xA0000000: the chip sends `size` bytes of its
//     counter read-out); 4 TMRLOW, 5 TMRHIGH (bits 32-39) shutter time in
//     1.0081e8 ticks per second; 6 SHTROPEN (opens the shutter for the
//     programmed time); 7 SHTRCLOSE (closes it); 8 TP (bit 1 of the status
//     stays set for (bits 16-31) x (bits 0-15) ticks).
//
// The chip answers only while powered and out of reset. It takes pipe-in
// bytes on peripheral 4 while EnableIn is 0:
//  - a transfer 0x00 0x30 ... is an operation-mode register image (register
//    bytes from the second byte on: 0x30, 0x00, six field bytes); the mode
//    gives the meaning of the transfers that follow it;
//  - mode 1: DACs (0xA0, then from bit 7 of byte 2 the 27 DACs from DAC 26
//    down, each in its width, most significant bit first);
//  - mode 5: test-pulse column register (byte 1 0xA0, 32 bytes from byte 3);
//  - modes 2 and 6: write counter 0 or 1: two transfers 0x00 0xA0 0x00 and
//    rows 0-127, then rows 128-255, per row 12 bit planes (bit 11 first) of
//    32 bytes, column 255 first, most significant bit first;
//  - mode 7: e-fuses: a transfer is answered with as many bytes (40 for the
//    read of the chip ID), bytes 24-27 the bit-reversed fuses;
//  - modes 0 and 4: READDATA queues the read-out of counter 0 or 1: four
//    zero bytes, then per row read (1 << rowBlock when selected, else 256)
//    the depth's planes (12 for 24 bits) from the most significant, each the
//    columns read (256 >> columnShift, from the column block) 8 per byte,
//    the highest column first, then zeros up to `size`.
//    A read clears that counter.
// Each transfer must have exactly its command's length (as it goes out, a
// multiple of four bytes: 12 for the register, 36 DACs, 52 test-pulse
// register, 49212 a counter half, 40 e-fuses), its lead bytes and zeros after
// its payload; the chip ignores any other transfer (nothing changes, nothing
// is answered) and the board counts it in refusedTransfers().
// Counters hold the chip's codes (pseudo-random counter states) of the
// depth in force; an exposure adds the test-set counts to them (saturating).
//
// Knobs: chip absent (never answers: its fuses read 0), status register
// reads that fail, status bits stuck set, a time scale for the shutter and
// the test pulses, and the SimFpBoard faults.
//
// Threads: every public setter and accessor takes the board's mutex.
#ifndef SIM_SIMMPX3BOARD_H
#define SIM_SIMMPX3BOARD_H

#include "kyz/SimFpBoard.h"
#include "kyz/SimKyzSpiBus.h"
#include "SimMpx3Chip.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class SimMpx3Board : public SimFpBoard {
public:
    static constexpr uint32_t PERIF_SPI = 3, PERIF_MPX3 = 4;
    static constexpr uint32_t MPX3_PINS = 1, MPX3_ENOUT = 2, MPX3_READDATA = 3, MPX3_TMRLOW = 4, MPX3_TMRHIGH = 5,
                              MPX3_SHTROPEN = 6, MPX3_SHTRCLOSE = 7, MPX3_TP = 8;
    static constexpr uint32_t PIN_PWR = 1u << 0, PIN_RST = 1u << 1, PIN_ENIN = 1u << 2, PIN_FCLR = 1u << 3,
                              PIN_SHTR = 1u << 4, PIN_SHRCRW = 1u << 5, PIN_SYNCLK = 1u << 6;
    static constexpr uint32_t DEFAULT_FIRMWARE_WORD = 0x21131224;
    static constexpr double TICKS_PER_SECOND = 1.0081e8;
    static constexpr size_t PIXELS = 65536;
    static const char* firmwareImage() { return "kyzmpx3.rbf"; }
    static std::string defaultDeviceId() { return "QuorDAQ KR6 WA sn: 0001"; }

    // The 21 fields of the operation-mode register, in register order.
    enum OmrField {
        OMR_MODE = SimMpx3Chip::OMR_MODE,
        OMR_COLUMN_SHIFT = SimMpx3Chip::OMR_COLUMN_SHIFT,
        OMR_TEST_PULSE = SimMpx3Chip::OMR_TEST_PULSE,
        OMR_DEPTH = SimMpx3Chip::OMR_DEPTH,
        OMR_COLUMN_BLOCK = SimMpx3Chip::OMR_COLUMN_BLOCK,
        OMR_COLUMN_BLOCK_ON = SimMpx3Chip::OMR_COLUMN_BLOCK_ON,
        OMR_ROW_BLOCK = SimMpx3Chip::OMR_ROW_BLOCK,
        OMR_ROW_BLOCK_ON = SimMpx3Chip::OMR_ROW_BLOCK_ON,
        OMR_SENSE_DAC = SimMpx3Chip::OMR_SENSE_DAC,
        OMR_FIELDS = SimMpx3Chip::OMR_FIELDS
    };

    explicit SimMpx3Board(std::string serial = "MPX3SIM", std::string deviceID = defaultDeviceId());
    ~SimMpx3Board() override;

    // ---- Knobs ------------------------------------------------------------------
    // Firmware word and board status: setWireOut(WIRE_FIRMWARE / WIRE_STATUS, word).
    void setRequiredImage(const std::string& fileName); // "" accepts any image
    void setChipPresent(bool present);                  // false: the chip never answers
    void setFuses(std::array<uint8_t, 4> fuses);         // default {0x35, 0x7B, 0, 0}: "C05-W0123"
    // Seconds of real time per second of board time (shutter, test pulses).
    void setTimeScale(double scale);
    // The next `times` status (PINS) reads fail with ok_Failed; < 0: all.
    void failStatusReads(int times);
    void setStuckStatus(uint32_t bits); // ORed into every status read
    // Counts each exposure adds to a counter (65536 values, pixel row x 256 + column).
    void setExposureCounts(unsigned counter, const std::vector<uint16_t>& counts);
    void setAdcRaw(unsigned channel, uint16_t raw);
    void setIbFlashBlock(const std::vector<uint8_t>& block); // flash erased, block at 0; empty: erased only

    // ---- What the device did ----------------------------------------------------
    // Every pipe-in transfer the chip took (bytes as counted), oldest first.
    std::vector<std::vector<uint8_t>> chipFrames() const;
    void clearChipFrames();
    std::array<unsigned, OMR_FIELDS> omrFields() const;
    std::array<uint16_t, 27> dacs() const;
    std::array<uint8_t, 32> ctpr() const; // bytes 3 to 34 of the last CTPR transfer
    std::vector<uint16_t> counterCodes(unsigned counter) const;
    void setCounterCodes(unsigned counter, const std::vector<uint16_t>& codes);
    uint32_t pins() const;
    uint32_t enout() const;
    uint64_t timerTicks() const;
    uint32_t lastTpWord() const;
    unsigned shutterCount() const;
    unsigned readouts() const;
    unsigned refusedTransfers() const; // chip transfers of a wrong length or layout
    int biasDacCode() const;
    unsigned adcConversions() const;

protected:
    int onConfigureFPGA(const std::string& path, const std::vector<uint8_t>& image) override;
    int onResetFPGA() override;
    int onRegisterWrite(uint32_t address, uint32_t value) override;
    int onRegisterRead(uint32_t address, uint32_t& value) override;
    int onPipeIn(int endpoint, const uint8_t* data, size_t bytes) override;

private:
    void resetLogic();
    void advance(double t);
    bool chipAnswers() const;
    bool outputPath() const;
    static constexpr size_t OMR_SEND = 12, DAC_SEND = 36, CTPR_SEND = 52, FUSE_SEND = 40,
                            MATRIX_SEND = 49212;
    bool chipTakes(const uint8_t* data, size_t bytes) const;
    void chipInput(const uint8_t* data, size_t bytes);
    void readout(size_t size);
    uint16_t boardAdcRaw(unsigned channel) const;

    SimKyzSpiBus m_spi;
    std::string m_requiredImage = firmwareImage();
    bool m_chipPresent = true;
    double m_timeScale = 1.0;
    int m_failStatus = 0;
    uint32_t m_stuck = 0;

    uint32_t m_pins = 0;
    uint32_t m_enout = 0;
    uint32_t m_tmrLow = 0, m_tmrHigh = 0;
    bool m_shutter = false;
    double m_shutterEnd = 0;
    unsigned m_shutters = 0;
    double m_tpEnd = 0;
    uint32_t m_tpWord = 0;
    unsigned m_readouts = 0;

    SimMpx3Chip m_chip;
    unsigned m_matrixSends = 0; // write transfers since the mode was set
    unsigned m_refused = 0;
    std::vector<std::vector<uint8_t>> m_frames;
};

#endif // SIM_SIMMPX3BOARD_H
