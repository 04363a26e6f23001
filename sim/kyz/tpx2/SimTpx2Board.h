// SimTpx2Board: a simulated QuorDAQ Timepix2 FrontPanel board (KQ2 or KB8)
// with its chip (SimTpx2Chip).
//
// Variants and what the board is by default:
//   0 KQ2  "QuorDAQ KQ2 WA sn: 0042"  serial "TPX2SIM0"
//   1 KB8  "QuorDAQ KB8 WA sn: 0043"  serial "TPX2SIM1"
//   image "kyztpx2.rbf"; wire-out 0x20 firmware word 0x12150324
//   ("Firmware v 1.2 (15.03.2024)"); chip eFuses 0x12345 ("E04-W0291");
//   wire-in 1 the variant the host wrote.
//
// FPGA endpoints (on top of the SimFpBoard conventions):
//   wire-in 0 data peripheral (bits 0-7, bit 8 output enabled): pipe-in
//     bytes go to that peripheral (4 the chip, 3 the SPI bus); only the
//     selected peripheral's output, when enabled, reaches the output FIFO.
//   Peripheral 3 SPI: the kyz boards' common bus (SimKyzSpiBus).
//   Peripheral 4 TPX2: 1 PINS write (bit 0 power, 1 reset line, low =
//     reset, 2 enable-in, 3 shutter), read = status (bit 3 shutter
//     running); 2 ENOUT (chip output on); 3 MCLK; 4 READDATA (command << 24
//     | bits - 2: the chip streams 0xD8/0xD9/0xE0-0xE3); 5 clock-out; 6, 7
//     shutter ticks (bits 0-31, 32-39) at 1.0081e8 Hz; 8 start (bit 16; the
//     trigger byte in bits 8-15: with bit 0 or 1 of it the shutter waits for
//     fireTrigger); 9 abort; 10 counter read-out (mask | 0x100: counters A,
//     B, C, D selected by the mask, each 9 head bytes, its image and 3 tail
//     bytes); 11 test pulses (0xF0 digital, 0xF1 analog).
//   Chip packets: pipe-in bytes to peripheral 4 while enable-in is 0; with
//     ENOUT 1 and the output enabled the answer goes to the output FIFO. A
//     pipe-out read delivers what the FIFO holds, zero-padded.
//   The chip answers only when present, powered and out of reset.
//
// Use (tests, example host, benchmarks):
//     SimBoardSet boards;
//     auto& b = boards.add<SimTpx2Board>(0);
//     b.setTimeScale(1e-3);              // a 1 s shutter takes 1 ms
//     b.setShutterCounts({5, 7, 3, 2});   // every pixel, per shutter
//     ... run the device ...
//     b.inspectChip([](const SimTpx2Chip& c) { return c.dacs.at(0x88); });
//
// Threads: every public setter and accessor takes the board's mutex.
#ifndef SIM_SIMTPX2BOARD_H
#define SIM_SIMTPX2BOARD_H

#include "kyz/SimFpBoard.h"
#include "kyz/SimKyzSpiBus.h"
#include "kyz/tpx2/SimTpx2KyzChip.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class SimTpx2Board : public SimFpBoard {
public:
    static constexpr uint32_t PERIF_SPI = 3, PERIF_TPX2 = 4;
    static constexpr uint32_t TPX2_PINS = 1, TPX2_ENOUT = 2, TPX2_MCLK = 3, TPX2_READDATA = 4, TPX2_CLOCKOUT = 5,
                              TPX2_TICKS_LO = 6, TPX2_TICKS_HI = 7, TPX2_START = 8, TPX2_ABORT = 9,
                              TPX2_COUNTERS = 10, TPX2_TESTPULSES = 11;
    static constexpr uint32_t DEFAULT_FIRMWARE_WORD = 0x12150324;
    static constexpr uint32_t DEFAULT_CHIP_ID_WORD = 0x12345; // "E04-W0291"
    static constexpr double TIMER_HZ = 1.0081e8;

    static std::string defaultDeviceId(unsigned variant);
    static std::string defaultSerial(unsigned variant);
    static const char* firmwareImage() { return "kyztpx2.rbf"; }

    explicit SimTpx2Board(unsigned variant = 0, std::string serial = std::string(),
                          std::string deviceID = std::string());
    ~SimTpx2Board() override;

    // ---- Knobs ------------------------------------------------------------------
    void setFirmwareWord(uint32_t word);
    void setRequiredImage(const std::string& fileName); // "" accepts any image
    void setChipPresent(bool present);                  // false: the chip never answers
    void setChipIdWord(uint32_t fuses);                 // the eFuses as burnt
    void setWrongFuseAddress(bool wrong);               // the eFuse address reads back wrong
    void setFailingBurn(bool failing);                  // a burn leaves the fuse intact
    // Wall-clock seconds per shutter second (default 1).
    void setTimeScale(double scale);
    // Counts every pixel's counters A, B, C, D gain per shutter.
    void setShutterCounts(const std::array<uint16_t, 4>& counts);
    // Per-pixel counts of one counter per shutter (65536 values).
    void setShutterCounts(unsigned counter, const std::vector<uint16_t>& counts);
    void setCounters(unsigned counter, const std::vector<uint16_t>& counts); // counts held now
    void fireTrigger();                                 // the test trigger input
    void setAdcRaw(unsigned channel, uint16_t raw);
    void setIbFlashBlock(const std::vector<uint8_t>& block);

    // ---- What the device did ------------------------------------------------------
    uint32_t pins() const;
    bool chipPowered() const;
    bool chipAnswers() const;
    bool enout() const;
    uint32_t tpx2Reg(uint32_t reg) const; // last value written to a TPX2 register
    bool shutterRunning() const;
    unsigned shutterCount() const;      // shutters started
    unsigned abortCount() const;
    unsigned testPulseRuns() const;
    uint64_t lastShutterTicks() const;  // 40-bit tick count of the last start
    int biasDacCode() const;
    unsigned biasDacWrites() const;
    std::vector<uint16_t> counters(unsigned counter) const; // counts held now

    template <typename F>
    auto inspectChip(F&& f) const
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        return f(static_cast<const SimTpx2Chip&>(m_chip));
    }
    template <typename F>
    auto modifyChip(F&& f)
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        return f(m_chip);
    }

protected:
    int onConfigureFPGA(const std::string& path, const std::vector<uint8_t>& image) override;
    int onResetFPGA() override;
    int onRegisterWrite(uint32_t address, uint32_t value) override;
    int onRegisterRead(uint32_t address, uint32_t& value) override;
    void onWireOutUpdate() override;
    int onPipeIn(int endpoint, const uint8_t* data, size_t bytes) override;

private:
    void resetLogic();
    void writePins(uint32_t value);
    void updateShutter(); // ends a shutter whose time has passed
    void startShutter();
    void endShutter();
    bool outputTo(uint32_t perif) const; // the peripheral is selected with output enabled
    void chipOutput(const std::vector<uint8_t>& bytes);

    const unsigned m_variant;
    SimTpx2KyzChip m_chip;
    SimKyzSpiBus m_spi;
    bool m_chipPresent = true;
    std::string m_requiredImage = "kyztpx2.rbf";
    uint32_t m_firmwareWord = DEFAULT_FIRMWARE_WORD;
    uint32_t m_pins = 0x0E;
    bool m_enout = false;
    double m_timeScale = 1.0;
    // shutter
    bool m_waiting = false;   // started, waiting for the trigger
    bool m_running = false;
    double m_endAt = 0;
    unsigned m_shutters = 0;
    unsigned m_aborts = 0;
    unsigned m_testPulses = 0;
    uint64_t m_lastTicks = 0;
};

#endif // SIM_SIMTPX2BOARD_H
