// SimStripBoard: a simulated seven-chip Timepix strip (FrontPanel board,
// device ID "Brastel1x7 sn: 0123 A") with its seven chips and its board
// microcontroller (SimStripCpu).
//
// FPGA endpoints (on top of the SimFpBoard conventions):
//   wire-in 0 data periphery (bits 0-7; 3 SPI, 4 chips); wire-in 1 bit 31
//     test mode; wire-out 0x20 firmware word (default 0x21131224).
//   Periphery 3 SPI: 0 STG (bits 0-15 divider, 18 pipe mode, 19 receive
//     phase, 24-28 chip select), 2 send length - 1, 3 receive descriptor
//     (bits 24-31 reply delay in 10 us, 0-23 receive length - 1). Pipe-in
//     bytes in pipe mode go to the selected device (1 = microcontroller);
//     what comes back goes to the output FIFO (round4 of each phase).
//   Periphery 4 TPX: 0 PINS (bit 0 PWR, 1 RST, 2 ENIN, 3 M0, 4 M1, 5 SHTR,
//     6 PS; RST and ENIN active low), 2 CHANS (bit c = channel c),
//     3 RDCNT (917768 full matrix, 3591 a TDI row), 4 READ (0: read the
//     matrix out now), 5 DOUT (1: the chips' serial output to the FIFO).
//   Periphery 5 ACQ: 0 STATUS (5 exposing, 12 frame ready after a stop),
//     1 START (write: start; read: encoder pulses counted), 2 STOP,
//     3 STG, 4 CNTLO, 5 CNTHI (ticks of 100.8 MHz), 6 ACQCNT, 7 DECCNT,
//     8 direction, 9 TDI reset pulse, 16-19 pre-shutter clocks, TPXCLK.
//   Periphery 16 TEST: 1 PINS, 2 DATAIN, 3 CLKIN, 4 ENIN, 5 DATA (send the
//     test data), 19 CLOCK.
//
// Chips: pipe-in bytes on periphery 4 reach the chips selected by CHANS;
// with DOUT 1, n bytes in give n groups of 8 bytes out: byte 0 is 0, byte
// 1 + c is channel c's output (0 for an unselected channel).
//   ENIN inactive: a chip echoes its input one byte late (setEchoBroken:
//     it answers zeros instead).
//   ENIN active, mode SET DACS (M0 1, M1 0): the chip sends a lead byte (0)
//     and its old 32-byte DAC register while input bytes 1-32 become the new
//     register; register bytes 5-7 are fuses holding the chip ID and keep it.
//   ENIN active, mode WRITE MATRIX (M0 0, M1 1): the 114721-byte serial
//     stream becomes the chip's counters.
//   In these two modes a transfer must be one whole stream led by 0xFF (33
//   or 114721 bytes, the matrix block ending in 32 zeros): the chips ignore
//   any other transfer, nothing is echoed, refusedChipTransfers counts it.
// Readout: TPX.READ = 0, or the end of an exposure, queues 917772 bytes:
// 114721 groups interleaving the seven chips' serial matrix streams of their
// counter codes, then the exposure's ticks, 4 bytes big-endian.
// Normal acquisition (RDCNT not 3591): START exposes for CNTHI:CNTLO ticks
// (STATUS 5), then queues the frame. STOP while exposing queues the frame
// and STATUS reads 12 (setStopKeepsFrame(false): nothing, STATUS 0). Each
// exposure first loads the next test-set counts (setFrameCounts).
// TDI (RDCNT 3591): START streams ACQCNT rows of 3596 bytes (8-byte header,
// 448 groups with byte 1 + c = byte j of channel c's row, 4-byte
// big-endian row ticks) one every row period; each 256 rows load the next
// test-set counts. The output FIFO holds TDI_FIFO_BYTES: a row due while it
// is full waits in the board and follows as soon as the host has read room
// for it (none is lost), so a host slower than the rows gets every row, late.
// STOP ends the stream and drops the rows still waiting. ACQ register 1
// reads rows x DECCNT.
// Times are scaled by setTimeScale (0.01: a 1 s exposure lasts 10 ms).
// LVDS tests (test mode on): flag bit 0 is set while a bad data-in line c
// sees DATAIN bit c set or a bad clock-in line c sees CLKIN bit c clear;
// TEST.DATA latches bit 1 (a bad output P line c with DATAIN bit c clear) and
// bit 2 (a bad N line c with DATAIN bit c set). The microcontroller's
// command 14/4 reads them.
//
// Threads: every public setter and accessor takes the board's mutex.
#ifndef SIM_SIMSTRIPBOARD_H
#define SIM_SIMSTRIPBOARD_H

#include "kyz/SimFpBoard.h"
#include "kyz/strip/SimStripCpu.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class SimStripBoard : public SimFpBoard {
public:
    static constexpr uint32_t PERIF_SPI = 3, PERIF_TPX = 4, PERIF_ACQ = 5, PERIF_TEST = 16;
    static constexpr uint32_t TPX_PINS = 0, TPX_CHANS = 2, TPX_RDCNT = 3, TPX_READ = 4, TPX_DOUT = 5;
    static constexpr uint32_t ACQ_STATUS = 0, ACQ_START = 1, ACQ_STOP = 2, ACQ_STG = 3, ACQ_CNTLO = 4,
                              ACQ_CNTHI = 5, ACQ_ACQCNT = 6, ACQ_DECCNT = 7, ACQ_TPXCLK = 18;
    static constexpr uint32_t TEST_PINS = 1, TEST_DATAIN = 2, TEST_CLKIN = 3, TEST_ENIN = 4, TEST_DATA = 5;
    static constexpr int CHIPS = 7;
    static constexpr size_t CHIP_PIXELS = 65536;
    static constexpr size_t CHIP_STREAM = 114721;
    static constexpr size_t DAC_STREAM = 33;
    static constexpr size_t FRAME_BYTES = CHIP_STREAM * 8 + 4; // 917772
    static constexpr size_t TDI_ROW_BYTES = 3596;
    static constexpr uint32_t TDI_RDCNT = 3591;
    static constexpr size_t TDI_FIFO_BYTES = size_t(4) << 20;
    static constexpr double TICKS_PER_S = 1.008e8;
    static constexpr uint32_t DEFAULT_FIRMWARE_WORD = 0x21131224;
    static const char* defaultDeviceId() { return "Brastel1x7 sn: 0123 A"; }
    static const char* firmwareImage() { return "kyzbqx7.rbf"; }

    explicit SimStripBoard(std::string serial = "BQX7SIM", std::string deviceID = defaultDeviceId());
    ~SimStripBoard() override;

    // ---- Knobs ------------------------------------------------------------------------
    void setTimeScale(double scale);
    // Counts of the next exposures, one set of 7 x 65536 counts (chip k at
    // 65536 k) per exposure, used in turn; the last set repeats.
    void setFrameCounts(const std::vector<std::vector<uint16_t>>& sets);
    void setStopKeepsFrame(bool keep);
    // Seconds between two TDI rows (before scaling); 0: the programmed row time.
    void setTdiRowPeriod(double seconds);
    // At most this many TDI rows are sent until the limit is raised (0: no limit).
    void setTdiRowLimit(unsigned rows);
    void setEchoBroken(int channel, bool broken);
    void setChipId(int channel, int x, int y, int wafer);
    void setBadDataIn(int channel, bool bad);
    void setBadClockIn(int channel, bool bad);
    void setBadOutput(int channel, bool badP, bool badN);
    SimStripCpu& cpu() { return m_cpu; }

    // ---- State -------------------------------------------------------------------------
    std::string chipId(int channel) const; // the ID text the fuses encode
    std::vector<uint16_t> counterCodes(int channel) const;
    std::array<uint8_t, 32> dacRegister(int channel) const;
    // The last complete stream each chip took in (33-byte DAC stream,
    // 114721-byte matrix stream).
    std::vector<uint8_t> lastDacStream(int channel) const;
    std::vector<uint8_t> lastMatrixStream(int channel) const;
    unsigned refusedChipTransfers() const;
    uint32_t pins() const;
    bool testMode() const;
    unsigned exposures() const;
    unsigned tdiRowsSent() const; // rows put into the output FIFO
    uint32_t tdiRowTicks(unsigned row) const; // ticks the board sends with row `row`
    // The counts of test set i (as loaded by exposure i).
    std::vector<uint16_t> frameCounts(size_t exposure) const;

protected:
    int onRegisterWrite(uint32_t address, uint32_t value) override;
    int onRegisterRead(uint32_t address, uint32_t& value) override;
    int onPipeIn(int endpoint, const uint8_t* data, size_t bytes) override;
    long onPipeOut(int endpoint, uint8_t* data, size_t length) override;
    void onWireInUpdate(int endpoint, uint32_t value) override;
    int onConfigureFPGA(const std::string& path, const std::vector<uint8_t>& image) override;

private:
    struct Chip {
        uint8_t latch = 0;
        bool echoBroken = false;
        std::array<uint8_t, 32> reg{};
        std::array<uint8_t, 32> next{};
        size_t count = 0; // bytes taken since ENIN became active
        std::vector<uint8_t> stream;
        std::vector<uint16_t> counters;
        std::vector<uint8_t> lastDac;
        std::vector<uint8_t> lastMatrix;
        bool badDataIn = false, badClockIn = false, badP = false, badN = false;
    };
    enum class Acq { Idle, Exposing, Tdi };

    double now() const;
    void advance(double t);
    bool chipTransferFits(const uint8_t* data, size_t bytes) const;
    uint8_t clockChip(Chip& chip, uint8_t in);
    void writePins(uint32_t value);
    void loadCounts();
    void queueFrame(uint32_t ticks);
    void pushTdiRow();
    uint32_t lvdsFlags() const;
    void spiPipeIn(const uint8_t* data, size_t bytes);
    uint32_t r(uint32_t perif, uint32_t reg) const;

    SimStripCpu m_cpu;
    std::array<Chip, CHIPS> m_chips;
    uint32_t m_pins = 0x2D;
    double m_scale = 1.0;
    std::vector<std::vector<uint16_t>> m_sets;
    size_t m_exposure = 0;
    bool m_stopKeeps = true;
    double m_rowPeriod = 0.0;
    unsigned m_rowLimit = 0;
    Acq m_acq = Acq::Idle;
    uint32_t m_status = 0;
    double m_acqStart = 0.0;
    double m_acqLength = 0.0;
    uint64_t m_ticks = 0;
    uint32_t m_lastTicks = 0;
    unsigned m_rowsTotal = 0;
    unsigned m_rowsSent = 0;
    std::array<std::vector<uint8_t>, CHIPS> m_tdiStreams;
    std::vector<uint8_t> m_tdiRow;
    uint32_t m_lvdsLatched = 0;
    bool m_testMode = false;
    unsigned m_refusedChipTransfers = 0;
};

#endif // SIM_SIMSTRIPBOARD_H
