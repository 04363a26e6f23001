// SimTpxBoard: a simulated Timepix chain board ("Quorlen KL4"): a chain of
// 0 to 10 Timepix or Medipix2 chips behind the FPGA.
//
// FPGA endpoints (on top of the SimFpBoard conventions):
//   wire-in 0x01 pin word: bit 0 power, 1 reset line (1 = out of reset),
//     2 Enable-In line (0 = enabled), 3 M0, 4 M1, 5 shutter, 6 parallel
//     select, 7 polarity, 8 test pulse, 16 serial enable, 17 parallel enable.
//     The chips answer only while powered and out of reset. Modes (M0 M1):
//     10 set DACs, 00 read matrix, 01 write matrix, 11 acquisition.
//   wire-out 0x20 firmware word (default 0x12150624).
//   Peripheral 2 PIPEOUT: a pipe-out read takes from the FIFO no more than
//     the expected output size (0 = no limit) less what was sent since it was
//     written, and pads the rest with zeros. While a series runs a read
//     waits (up to the time-out the host set, 2 s when none) for the bytes
//     it may take; the stall knob makes it time out instead.
//   Peripheral 3 SPI: the kyz boards' shared bus (SimKyzSpiBus).
//   Peripheral 4 TPXSER: register 0 STG (0 send only, 1 send and read back).
//     Pipe-in bytes with the periphery selected go through the chain:
//     - set-DACs mode, STG 1, 33 x n bytes (n chips): each chip c loads the
//       32 bytes at 1 + 32c; the answer (same length) holds, from byte 1 + n,
//       the records the chips held before (chip c at 1 + n + 32c), with the
//       chip's ID fuses in record bytes 5-7 (each byte bit-reversed: byte 5
//       y << 4 | x, byte 6 the wafer's low byte, byte 7 wafer bits 8-10 and
//       bit 3 the Timepix flag);
//     - set-DACs mode, STG 1, other lengths (the chain probe): one non-zero
//       byte per chip, then zeros (a broken chain: 11 non-zero bytes);
//     - write-matrix mode, STG 0: exactly n x 114721 bytes (0xFF, one
//       114720-byte serial block per chip ending in 32 zero bytes, zeros)
//       load the matrices;
//     a DAC pass of 33 x n bytes not led by 0xFF, and a matrix write of any
//     other length or layout, change no chip and are not answered
//     (refusedTransfers counts them).
//   Peripheral 5 TPXPAR: 0 STG (1 and 3 matrix readout, 7 sparse),
//     1 COUNTER, 2 READOUT: writing 0 with STG 1 or 3 and COUNTER 0x7018
//     queues one 131088-byte record (8 header bytes, chip 0's counts u16 LE,
//     8 trailer bytes) and clears the counts.
//   Peripheral 6 ACQ: 0 state (low byte 0 idle, 6 while a series runs, 12
//     when a record waits in the FIFO; bit 30 after a trigger time-out),
//     1 START (ACQCNT frames, each after its shutter of CNTLO/CNTHI ticks of
//     1.008e8 Hz), 2 STOP (ends the series; the frame in progress is sent
//     unless dropStopFrame), 3 STG (trigger byte << 8 | 1: bits 8-9 make the
//     series wait for fireTrigger()), 4 CNTLO, 5 CNTHI, 6 ACQCNT, 7 TRGTMT
//     (bit 31 enable, bits 0-29 ticks), 16-19 clocks (kept).
//     Each frame ends with the chip 0 counts of that frame: the next queued
//     count set, else the generator. With TPXPAR STG 7 a frame goes out as
//     55 01 02 xx xx xx xx AA, one 4-byte entry (u16 value, u16 pixel index,
//     LE) per pixel that counted, then 55 BB xx xx xx xx xx AA; otherwise
//     as one 131088-byte record.
//   FPGA configuration clears the registers, pins and FIFO.
//
// Threads: every public setter and accessor takes the board's mutex.
#ifndef SIM_SIMTPXBOARD_H
#define SIM_SIMTPXBOARD_H

#include "kyz/SimFpBoard.h"
#include "kyz/SimKyzSpiBus.h"
#include "SimMpx2Chain.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

using SimTpxChipId = SimMpx2ChipId;

class SimTpxBoard : public SimFpBoard {
public:
    static constexpr uint32_t PERIF_SPI = 3, PERIF_TPXSER = 4, PERIF_TPXPAR = 5, PERIF_ACQ = 6;
    static constexpr uint32_t ACQ_STATE = 0, ACQ_START = 1, ACQ_STOP = 2, ACQ_STG = 3, ACQ_CNTLO = 4, ACQ_CNTHI = 5,
                              ACQ_ACQCNT = 6, ACQ_TRGTMT = 7, ACQ_PSWAIT = 16, ACQ_PRECLK = 17, ACQ_TPXCLK = 18,
                              ACQ_POSTCLK = 19;
    static constexpr uint32_t PIN_POWER = 1u << 0, PIN_RESET = 1u << 1, PIN_ENABLE_IN = 1u << 2, PIN_M0 = 1u << 3,
                              PIN_M1 = 1u << 4, PIN_POL = 1u << 7, PIN_PS = 1u << 6, PIN_SEREN = 1u << 16,
                              PIN_PAREN = 1u << 17;
    static constexpr size_t RECORD_BYTES = 131088;
    static constexpr size_t MATRIX_STREAM_BYTES = 114721;
    static constexpr uint32_t DEFAULT_FIRMWARE_WORD = 0x12150624;
    static constexpr double CLOCK_HZ = 1.008e8;
    static constexpr unsigned MAX_CHIPS = 10;
    static constexpr const char* IMAGE = "kyztpx.rbf";

    explicit SimTpxBoard(std::string serial = "TPXSIM0001", std::string deviceID = "Quorlen KL4: 0001");
    ~SimTpxBoard() override;

    // ---- Knobs ----------------------------------------------------------------
    void setFirmwareWord(uint32_t word);
    // A chain of n chips (at most 10), each of the kind given, with IDs
    // x = chip + 1, y = 3, wafer = 100 + chip.
    void setChips(unsigned n, bool timepix = true);
    void setChipId(unsigned chip, SimTpxChipId id);
    void setBrokenChain(bool broken); // the probe answers 11 non-zero bytes
    // Counts of chip 0 for the next frames (one set per frame, before the generator).
    void queueCounts(const std::vector<uint16_t>& counts);
    // Generator of the frames' counts: every pixel `value`, or with `vary`
    // the value of generatedCount(value, frame, pixel).
    void setTestCounts(uint16_t value, bool vary = false);
    static uint16_t generatedCount(uint16_t value, uint64_t frame, size_t pixel);
    // Counts of chip 0 now (what the next readout sends).
    void setCounts(const std::vector<uint16_t>& counts);
    // Shutter times are multiplied by scale (0.001 makes 10 s last 10 ms).
    void setTimeScale(double scale);
    // The time scale also shortens the host's transfer time-out for reads
    // that wait for frames (not below MIN_SCALED_TIMEOUT seconds).
    void scaleTransferTimeout(bool on);
    static constexpr double MIN_SCALED_TIMEOUT = 0.25;
    void dropStopFrame(bool drop);  // a STOP discards the frame in progress
    void stallPipe(bool stall);     // pipe-out reads time out
    // Sparse stream knobs.
    void setSparseGap(bool gap);                 // frames after the first are held back
    void setSparseJunk(size_t bytes);            // bytes of junk after every frame
    void setSparseLooseStart(bool loose);        // start markers with byte 2 = 0x07
    void setInfifoExtra(uint32_t bytes);         // INFIFO reads this many bytes too many
    void setSparseRate(double bytesPerSecond);   // 0: unlimited
    void fireTrigger();

    // ---- What the device did --------------------------------------------------------
    unsigned chipCount() const;
    uint32_t pins() const;
    std::vector<uint8_t> dacRecord(unsigned chip) const; // 32 bytes as loaded
    std::vector<uint16_t> matrix(unsigned chip) const;   // raw pixel words as loaded
    unsigned matrixWrites() const;
    unsigned refusedTransfers() const; // chain transfers of a wrong length or layout
    int biasDacCode() const;
    uint16_t adcRaw(unsigned channel) const;
    void setAdcRaw(unsigned channel, uint16_t raw);
    uint32_t tpxClockReg() const;
    unsigned framesSent() const;   // frames put into the FIFO since construction
    unsigned startCount() const;
    unsigned stopCount() const;
    bool seriesRunning() const;
    SimKyzSpiBus& spi() { return m_spi; }
    void setIbFlashBlock(const std::vector<uint8_t>& block);

protected:
    int onConfigureFPGA(const std::string& path, const std::vector<uint8_t>& image) override;
    int onRegisterWrite(uint32_t address, uint32_t value) override;
    int onRegisterRead(uint32_t address, uint32_t& value) override;
    int onPipeIn(int endpoint, const uint8_t* data, size_t bytes) override;
    long onPipeOut(int endpoint, uint8_t* data, size_t length) override;

private:
    bool chipsAnswer() const;
    static bool matrixStreamFits(const uint8_t* data, size_t bytes, size_t chips);
    void advance(double t);
    void emitFrame();
    void endSeries();
    void nextCounts(std::vector<uint16_t>& out);
    void pushRecord();
    void pushSparse(const std::vector<uint16_t>& counts);
    double shutterSeconds() const;
    size_t availableBytes(double t) const;

    SimMpx2Chain m_chain; // the chips: IDs, DAC records, pixel words
    SimKyzSpiBus m_spi;
    uint32_t m_firmwareWord = DEFAULT_FIRMWARE_WORD;
    uint32_t m_serStg = 0, m_parStg = 0, m_parCounter = 0;
    uint32_t m_acqStg = 0, m_cntLo = 0, m_cntHi = 0, m_acqCnt = 0, m_trgTmt = 0, m_tpxClk = 0;
    std::vector<uint16_t> m_counts = std::vector<uint16_t>(65536, 0);
    std::deque<std::vector<uint16_t>> m_queued;
    std::vector<uint16_t> m_frameCounts;  // scratch of one frame
    std::vector<uint8_t> m_record;        // scratch of one record
    bool m_generator = false;
    uint16_t m_genValue = 0;
    bool m_genVary = false;
    uint64_t m_genFrame = 0;
    double m_scale = 1.0;
    bool m_dropStopFrame = false;
    bool m_scaleTimeout = false;
    bool m_stall = false;
    bool m_gap = false;
    size_t m_junk = 0;
    bool m_loose = false;
    uint32_t m_infifoExtra = 0;
    double m_sparseRate = 0;
    // series
    bool m_running = false;
    bool m_waitTrigger = false;
    bool m_triggered = false;
    bool m_sparse = false;
    double m_seriesStart = 0;
    double m_frameStart = 0;
    unsigned m_framesLeft = 0;
    unsigned m_seriesFrames = 0;
    bool m_trgTimeout = false;
    double m_sparseT0 = 0;
    uint64_t m_sparseTaken = 0;
    std::deque<std::vector<uint8_t>> m_heldSparse;
    unsigned m_framesSent = 0, m_starts = 0, m_stops = 0;
    unsigned m_refused = 0;
};

#endif // SIM_SIMTPXBOARD_H
