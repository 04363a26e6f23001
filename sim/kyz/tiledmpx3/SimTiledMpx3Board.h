// SimTiledMpx3Board: a simulated Brastel tiled Medipix3 detector board
// ("Brastel KR6"): one FPGA board reading one or two rows of up to five
// Medipix3 chips, every chip on its own data channel (row x 8 + channel).
//
// Registers (peripheral << 24 | register):
//   3.1 write row select, read readout status (bit 0 busy; readouts here end
//       at once); 3.2 power (1 on, 6 off); 3.3 pins; 3.4 active channels;
//   3.5 output enable; 3.6/3.7 and 3.8/3.9 the readout OMR images of counter
//   0 and 1 (high word = image bytes 0-3, low word = bytes 4-7);
//   3.10 start readout: clocks bits 0-23, counters bits 24-25 (0, 1, 2 both),
//   rows bits 26-27 (0, 1, 2 both), bit 28 turns counter codes into counts;
//   3.11 readout settings of the frames measured alone (the same fields, bit
//   29 row by row);
//
// Frame stream (every readout and every frame measured alone): an 8-byte
// header (bytes 2-6 the shutter ticks, big-endian), then per chip row read
// and counter read the pixel rows, each row five slots of 256 little-endian
// words (one slot per chip place, zeros for a place without a chip); with
// both counters another header precedes each row's counter 1. A TDI frame is
// 256 records, one per pixel row: a header and that pixel row's five slots of
// every chip row read (first row, then second), with both counters followed
// by a header and counter 1's slots of the same chip rows.
//   4.0 acquisition state (low byte), 4.1 START, 4.2 ABORT, 4.3/4.4 exposure
//   timer bits 0-31 / 32-47 (100.81 MHz ticks), 4.5 trigger settings (kept);
//   START runs the state register through 1 (started), 2 (waiting for the
//   trigger, when bit 25 is set, until the test fires it), 3 (measuring for
//   the timer's time, scaled by the time scale), then 0 (idle); the exposure
//   adds the test-set counts to every counter of the chips powered and
//   enabled, and its ticks become the next readout's shutter time. With bit
//   24 the board measures (bits 0-23) + 1 frames alone and appends each
//   frame stream to the output FIFO at the test-set pace, with the readout
//   settings of 3.11 (counters bits 24-25, rows 26-27, counts 28, TDI 29:
//   one frame of 256 row records per 256 measurements); ABORT ends it, what
//   is in the FIFO stays there.
//   5.0 SPI set-up (bits 24-28 chip select, 20-23 byte count, 18 pipe mode)
//   and, read, received bytes 1-4; 5.1 bytes 1-4 to send (clocks the
//   transfer), read received bytes 5-8; 5.2 bytes 5-8 to send;
//   bias-module bridge: a write of 5.(command << 8 | 0xBB) hands the module
//   the command with its four data bytes (d0 in bits 24-31); read 5.0xBB 0
//   when the module has taken it (1 while busy), 5.0x1BB the reply's data
//   bytes (d0 in bits 24-31), 5.0x2BB mode << 8 | status.
// Pipe-out: a transfer takes from the output FIFO at most the words the
// host last said to expect (2.0) and pads the rest of its blocks with zeros.
// Wire-out 0x21 bit 0: this board is the trigger master.
//
// Chip data path (data peripheral 3): pipe-in bytes reach the powered chips
// of the selected row whose channel bit is set. A 16-byte transfer whose
// byte 1 is 0x30 is an OMR frame (0x00, the 10-byte image, five zeros); the
// OMR's mode gives the meaning of the following data transfers (0x00 0xA0
// 0x00 first): mode 1 a 39-byte DAC stream, mode 2 / 6 a counter write of
// counter 0 / 1 (two 49312-byte commands, rows 0-127 then 128-255, 157 zeros
// at the end), mode 7 an e-fuse read (40 bytes in; with output enabled 200
// bytes out, channel c's byte i at c + 5 i, byte 1 0xA0, bytes 23-26 the
// bit-reversed fuses). A chip ignores a transfer of any other length or
// layout (nothing changes, nothing is answered; refusedTransfers counts it).
//
// SPI data path (data peripheral 5, pipe mode): pipe-in bytes are clocked
// through the selected SPI device and what it clocks out goes to the output
// FIFO. Devices: 2 and 4 the row flashes (9D 60 18), 32 the board flash
// (20 BB 18), 8 and 16 the row microcontrollers (6-byte frames: 0xAA, a
// command 0-4, two parameters; a frame of another length, lead byte or
// command runs nothing and its reply carries status bit 0, BadCmd; it is
// counted in refusedTransfers).
#ifndef SIM_SIMTILEDMPX3BOARD_H
#define SIM_SIMTILEDMPX3BOARD_H

#include "kyz/SimBiasModule.h"
#include "kyz/SimFpBoard.h"
#include "kyz/SimTpx3Flash.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

class SimTiledMpx3Board : public SimFpBoard {
public:
    static constexpr unsigned CHANNELS = 10;     // row x 5 + channel index (not the bit)
    static constexpr uint32_t ALL_CHIPS = 0x1F1F;
    static constexpr unsigned VALUE_COUNT = 12;  // row microcontroller readings
    // Answer of the row microcontrollers to the known-sequence mode.
    static constexpr uint16_t KNOWN_SEQ_1 = 0x5AA5, KNOWN_SEQ_2 = 0xC33C;

    // chipMask: bit row x 8 + channel for each channel carrying a chip.
    // The device ID is "Brastel KR6: " + serial.
    SimTiledMpx3Board(std::string serial, uint32_t chipMask);
    ~SimTiledMpx3Board() override;

    static const char* firmwareImage() { return "kyzbqxf.rbf"; }

    // ---- Set-up (test side) ----------------------------------------------------
    void setChipMask(uint32_t mask);
    uint32_t chipMask() const;
    // The four e-fuse bytes of a chip (bit row x 8 + channel); defaults differ per channel.
    void setFuses(unsigned bit, std::array<uint8_t, 4> fuses);
    void setTriggerMaster(bool master);
    void setRowCpuPresent(unsigned row, bool present);
    // Reading `index` (0-11) of a row microcontroller (signed, the raw value).
    void setRowValue(unsigned row, unsigned index, int16_t value);
    void setRowFirmware(unsigned row, uint8_t major, uint8_t minor, uint16_t build);
    void setRowWorkTime(unsigned row, uint16_t days, uint16_t minutes);
    // The thermal power-disable flag of a row (cleared by command 1).
    void setThermal(unsigned row, bool on);
    bool thermal(unsigned row) const;
    // Volts that the DacOut reading of a chip gives for a sense code.
    void setSenseVolts(unsigned senseCode, double volts);
    // Every flash stays busy (status bit 0) for ever.
    void setFlashStuckBusy(bool stuck);
    void setLastExposureTicks(uint64_t ticks);
    // Wall seconds per board second of exposure (default 1; tests make a 1 s
    // exposure take milliseconds).
    void setTimeScale(double scale);
    // Wall seconds between two frames measured alone (0: as fast as read).
    void setFramePace(double seconds);
    // Counts an exposure adds: base 0 adds nothing; otherwise exposure k
    // adds exposureCounts(base, k, bit, counter, pixel) (see below).
    void setExposureCounts(uint16_t base);
    static uint16_t exposureCounts(uint16_t base, unsigned exposure, unsigned bit, unsigned counter, unsigned pixel)
    {
        return base ? static_cast<uint16_t>(base + (exposure * 3 + bit * 5 + counter * 7 + pixel) % 97) : 0;
    }
    // Releases a measurement waiting for its trigger.
    void fireTrigger();
    // The acquisition state register now, and the exposures made since construction.
    uint8_t acqState();
    unsigned exposures() const;
    uint32_t lastStartWord() const;
    unsigned aborts() const;
    // Frames a measurement alone has appended to the output FIFO so far.
    unsigned framesMade() const;
    // Bytes waiting to be read: the output FIFO and the frames queued behind it.
    size_t pendingOutputBytes() const;
    // The bias module behind the bridge (its knobs and what it received);
    // not locked: use it while the host is not talking to the board.
    SimBiasModule& biasModule() { return m_bias; }

    // ---- State (test side) -----------------------------------------------------
    bool powered() const;
    uint8_t selectedRow() const;
    std::array<uint16_t, 27> chipDacs(unsigned bit) const;
    unsigned chipDacLoads(unsigned bit) const;
    uint8_t chipSenseCode(unsigned bit) const;
    uint8_t chipOmrMode(unsigned bit) const;
    // Counter code (12 bits) of a pixel.
    uint16_t counter(unsigned bit, unsigned counter, unsigned row, unsigned col) const;
    void setCounter(unsigned bit, unsigned counter, unsigned row, unsigned col, uint16_t code);
    std::vector<uint8_t> rowFlash(unsigned row) const;
    // Runs f on a row flash (its knobs and counts) under the board lock.
    template <class F>
    auto withRowFlash(unsigned row, F&& f)
    {
        std::lock_guard<std::recursive_mutex> g(mutex());
        return f(*m_rowFlash[row ? 1 : 0]);
    }
    void setRowFlash(unsigned row, size_t address, const std::vector<uint8_t>& data);
    uint32_t lastReadoutWord() const;
    unsigned readouts() const;
    // Chip transfers a chip ignored for their length or layout (one per chip)
    // and row-microcontroller frames refused.
    unsigned refusedTransfers() const;

protected:
    int onConfigureFPGA(const std::string& path, const std::vector<uint8_t>& image) override;
    int onResetFPGA() override;
    int onRegisterWrite(uint32_t address, uint32_t value) override;
    int onRegisterRead(uint32_t address, uint32_t& value) override;
    int onPipeIn(int endpoint, const uint8_t* data, size_t bytes) override;
    long onPipeOut(int endpoint, uint8_t* data, size_t length) override;

private:
    struct Chip {
        std::array<uint8_t, 4> fuses{};
        uint8_t mode = 0;
        uint8_t sense = 0;
        unsigned writeHalf = 0; // next counter-write command: rows 0-127 or 128-255
        std::array<uint16_t, 27> dacs{};
        unsigned dacLoads = 0;
        std::vector<uint16_t> counters[2];
        bool cleared[2] = {true, true}; // every pixel of the counter 0 (read needs no pass)
        Chip() : counters{std::vector<uint16_t>(65536, 0), std::vector<uint16_t>(65536, 0)} {}
    };
    struct RowCpu {
        bool present = true;
        bool thermal = false;
        bool badCmd = false; // the last frame was refused (status bit 0)
        uint8_t mode = 160;
        uint8_t argument = 0;
        unsigned cycle = 0;
        std::array<int16_t, VALUE_COUNT> values{};
        uint16_t fwBuild = 12, fwVersion = 0x0103;
        uint16_t days = 0, minutes = 0;
        std::array<uint8_t, 6> reply{};
        std::vector<uint8_t> frame;
        unsigned outIndex = 0;
    };

    void resetLogic();
    // Chips the data path reaches now.
    std::vector<unsigned> addressedChips() const;
    bool chipPresent(unsigned bit) const { return (m_chipMask >> bit) & 1u; }
    void chipData(const uint8_t* data, size_t bytes);
    // The 12-bit counter's states and counts (indexed by count, by state).
    struct CounterTables {
        std::vector<uint16_t> toState = std::vector<uint16_t>(4096), toCount = std::vector<uint16_t>(4096);
        CounterTables();
    };
    static const CounterTables& counterTables();
    void readout(uint32_t word);
    // A frame stream of the counters and chip rows selected: the pixel rows
    // the readout OMR images give (fromOmr), else all 256; reading clears.
    std::vector<uint8_t> frameStream(unsigned counterSel, unsigned rowSel, bool toCounts, bool fromOmr);
    // A TDI frame of the counters and chip rows selected.
    std::vector<uint8_t> tdiFrame(unsigned counterSel, unsigned rowSel, bool toCounts);
    // Acquisition periphery
    void startAcq(uint32_t word);
    void exposeChips();
    // Brings the measurement up to now: ends a single exposure, appends the
    // frames due (at least up to wantBytes in the FIFO when they are due).
    void advanceAcq(size_t wantBytes);
    uint16_t senseValue(unsigned row, unsigned chan) const;
    // SPI
    void spiSelect(unsigned cs);
    uint8_t spiTransfer(uint8_t in);
    void rowCpuFinish(RowCpu& cpu, unsigned row);
    void rowCpuReply(RowCpu& cpu, unsigned row);
    SimTpx3SpiFlash* flashOf(unsigned cs);

    uint32_t m_chipMask;
    std::array<Chip, 16> m_chips;
    uint32_t m_firmwareWord = 0x21141124;
    bool m_master = true;
    uint8_t m_row = 0;
    uint32_t m_power = 6;
    uint32_t m_pins = 0;
    uint32_t m_chans = 0;
    uint32_t m_outEn = 0;
    std::array<uint32_t, 4> m_readoutOmr{};
    uint32_t m_readoutWord = 0;
    unsigned m_readouts = 0;
    unsigned m_refused = 0;
    uint64_t m_timer = 0;
    uint64_t m_lastTicks = 0;
    uint32_t m_readoutStg = 0;
    // acquisition
    double m_timeScale = 1.0;
    double m_framePace = 0.0;
    uint16_t m_expBase = 0;
    unsigned m_exposures = 0;
    uint32_t m_startWord = 0;
    unsigned m_aborts = 0;
    bool m_acqRunning = false;
    bool m_waitTrigger = false;
    bool m_burst = false;
    double m_measureStart = 0.0; // wall time the (first) exposure began
    unsigned m_framesTotal = 0, m_framesMade = 0, m_tdiRecords = 0;
    // frames measured alone wait here behind the output FIFO (a block copy
    // each, where the FIFO moves byte by byte)
    std::deque<std::vector<uint8_t>> m_frameQueue;
    size_t m_frameQueueAt = 0;    // bytes of the first frame already sent
    size_t m_frameQueueBytes = 0; // bytes waiting in the queue
    size_t m_queueSent = 0;       // bytes sent from the queue since the expected size was set
    std::map<unsigned, double> m_senseVolts;
    // SPI
    unsigned m_cs = 0;
    uint32_t m_spiCount = 0;
    uint32_t m_sendMore = 0;
    uint64_t m_spiRx = 0;
    std::unique_ptr<SimTpx3SpiFlash> m_rowFlash[2];
    std::unique_ptr<SimTpx3SpiFlash> m_boardFlash;
    std::array<RowCpu, 2> m_cpu;
    SimBiasModule m_bias;
};

#endif // SIM_SIMTILEDMPX3BOARD_H
