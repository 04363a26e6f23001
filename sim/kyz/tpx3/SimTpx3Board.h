// SimTpx3Board: a simulated single-chip Timepix3 FrontPanel board (DAQ
// board, camera, newer DAQ board) with its chip (SimTpx3Chip).
//
// Model numbers and what the board is by default:
//   0 DAQ board        "QuorDAQ KX7A WA sn: 0001"    image "kyztpx3.rbf"     ACQ clock 100 MHz
//   1 camera           "Quorlen KX7-06 WA sn: 0002"  image "kyztpx3pix.rbf"  ACQ clock 40 MHz
//   2 newer DAQ board  "QuorDAQ2 KX7A WA sn: 0003"   image "kyztpx3pix.rbf"  ACQ clock 40 MHz
//
// FPGA endpoints (on top of the SimFpBoard conventions):
//   wire-in 0 data peripheral (bits 0-7, bit 8 output enabled): pipe-in bytes
//     go to that peripheral (4 the chip, 3 the SPI bus; others are dropped),
//     and only that peripheral's output reaches the output FIFO;
//   wire-in 1 clock settings, 2 trigger stage, 3 trigger selection (kept);
//   wire-out 0x20 firmware word (default 0x12150923), 0x21 board status
//     (default 1: bit 0 master / external clock).
//   Peripheral 2 PIPEOUT: a pipe-out read takes from the FIFO no more than
//     the expected output size (register 0, in words; 0 = no limit) less what
//     was sent since it was written, and pads the rest with zeros, so that a
//     read padded to whole blocks leaves later data in the FIFO;
//     register 1 read = words waiting (replies, and in
//     data-driven mode the hits not yet sent, at most 16 MiB); register 1
//     write = the dummy-data speed (kept: dummyDataSpeed()).
//   Peripheral 3 SPI: the kyz boards' common bus (SimKyzSpiBus: bias DAC,
//     board ADC, parameter and configuration flashes). ADC channels 0 and 3
//     measure the chip's DAC output.
//   Peripheral 4 TPX3: 0 STATUS (bit 0 overflow; bit 1 a chip command has
//     finished, bits 8-15 its code; bit 1 and the code clear when read),
//     1 PINS (bit 0 power, 1 reset, 2 EnableIn, 3 shutter, 4 T0 sync, 5 power
//     pulse, 6 test pulse), 2 CHANS (output links, bits 0-7), 3 KO, 4 OVRFLW
//     (write clears the overflow), 5 CLRFIFO (non-zero write empties the
//     output FIFO), 6 TOATMR, 7 (kept).
//   Peripheral 5 ACQ: 0 status (bit 0 armed or shutter open, bit 1 opened by
//     a trigger and still open), 1 CNTLO, 2 CNTHI (shutter length in ACQ
//     clock ticks; 0 = until STOP), 3 START (bit 0 set: wait for a trigger,
//     else open now), 4 STOP (closes at once), 5, 6 (kept).
//
// Board-side choices where the protocol leaves the board open:
//  - The chip takes commands only while EnableIn is 1, and its answers reach
//    the output FIFO only while output links are enabled on both sides (CHANS
//    & the chip's output link mask) and the chip peripheral is selected.
//  - The finished flag of STATUS is set when a command's answer reached the
//    FIFO (code = the command byte; 0xA0 after a whole read-out; 0x0F when the
//    test pulses of a shutter are done).
//  - The overflow bit is set by the test (raiseOverflow, overflowReadouts);
//    a sequential read-out starts with it cleared.
//  - Link alignment: each time the links come up (CHANS from 0 to non-zero)
//    the receiver locks anew; the first time data then flows it is aligned,
//    unless misalignLinks() asked otherwise: a misaligned receiver delays
//    the stream by 3 bytes, so no packet arrives on its boundary.
//  - With test pulses enabled in the general configuration, the chip sends
//    one packet 0F 00 .. 00 when count x period x 1.625 us have passed after
//    the shutter opened (the pulses do not change the counts).
//  - Data-driven read-out (after 0xB0): the chip emits pixel hits only
//    while its shutter is open (and it is powered and in data-driven mode):
//    all at once when the shutter opens, or hitRate per second while it
//    stays open. A closed or merely armed shutter emits nothing; hits loaded
//    meanwhile wait for the next opening. Hits emitted but not yet read stay
//    waiting (counted in register 1) until read, also after the shutter
//    closed; they are never dropped.
//    A pipe-out read then returns the full length: first replies waiting in
//    the FIFO, then waiting hits, then filler words FF FF nn FF (nn a
//    running count). The stream is continuous across reads (a packet may be
//    split between two). While the shutter is open the expected output size
//    does not limit this stream; while it is closed a read gives out no more
//    than the expected size (0: no limit) less the bytes read since the size
//    was written or the shutter closed, and pads the rest with zeros, so
//    that a command's reply is never followed by hits in its read. The link
//    delivers at most linkRate bytes per second (a read sleeps as needed; 0
//    lifts the limit). The words-sent count covers FIFO bytes only.
//  - The FPGA accepts only its model's image file name (setRequiredImage("")
//    accepts any).
//
// Use (tests, example host, benchmarks):
//     SimBoardSet boards;
//     auto& b = boards.add<SimTpx3Board>(1);          // camera, default serial and ID
//     b.misalignLinks(2);                             // the first two stream checks fail
//     b.setPixelCounts(10, 20, {100, 200, 3});         // counts of the next read-outs
//     b.loadHits(hits);                               // or setGeneratedHits(n)
//     ... run the device ...
//     b.chipPeriphery().dac[1]; b.pixelConfig(); b.biasDacCode(); b.hitsSent();
//
// Threads: every public setter and accessor takes the board's mutex, so a
// test may poke knobs while the device reads pipes in another thread. A
// rate-limited pipe read holds the mutex while it waits.
#ifndef SIM_SIMTPX3BOARD_H
#define SIM_SIMTPX3BOARD_H

#include "kyz/tpx3/SimTpx3BoardBase.h"
#include "kyz/tpx3/SimTpx3Chip.h"
#include "kyz/tpx3/SimTpx3HitEmission.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SimTpx3Board : public SimTpx3BoardBase {
public:
    // Peripherals and registers.
    static constexpr uint32_t PERIF_PIPEIN = 1, PERIF_PIPEOUT = 2, PERIF_SPI = 3, PERIF_TPX3 = 4, PERIF_ACQ = 5;
    static constexpr uint32_t SPI_STG = 0, SPI_SEND = 1;
    static constexpr uint32_t TPX3_STATUS = 0, TPX3_PINS = 1, TPX3_CHANS = 2, TPX3_KO = 3, TPX3_OVRFLW = 4,
                              TPX3_CLRFIFO = 5, TPX3_TOATMR = 6, TPX3_TRGTS = 7;
    static constexpr uint32_t ACQ_STATUS = 0, ACQ_CNTLO = 1, ACQ_CNTHI = 2, ACQ_START = 3, ACQ_STOP = 4;
    static constexpr unsigned SPI_BIAS_DAC = 1, SPI_ADC = 2, SPI_IB_FLASH = 8, SPI_CFG_FLASH = 16;
    static constexpr uint32_t DEFAULT_FIRMWARE_WORD = 0x12150923; // "Firmware v 1.2 (15.09.2023)"
    static constexpr size_t INFIFO_MAX = 16u << 20;
    static constexpr double DEFAULT_LINK_RATE = 200e6;

    static std::string defaultDeviceId(unsigned model);
    static std::string defaultSerial(unsigned model);
    static const char* firmwareImage(unsigned model);

    // model 0, 1 or 2; empty texts take the defaults above (serial "TPX3SIM<model>":
    // give boards of the same model distinct serials).
    explicit SimTpx3Board(unsigned model, std::string serial = std::string(), std::string deviceID = std::string());
    ~SimTpx3Board() override;

    unsigned model() const { return m_model; }
    double acqClockHz() const { return m_model == 0 ? 1e8 : 4e7; }

    // ---- Knobs ------------------------------------------------------------------
    void setFirmwareWord(uint32_t word);
    void setChipPresent(bool present);                  // false: the chip never answers
    void setChipId(uint32_t id);
    void setChipTemperature(double celsius);
    unsigned linkLocks() const;       // locks that carried data
    unsigned misalignedLocks() const; // of which misaligned

    void setAdcRaw(unsigned channel, uint16_t raw); // fixed 12-bit reading
    void clearAdcRaw(unsigned channel);             // back to the board's own value
    uint16_t adcRaw(unsigned channel) const;        // what the ADC converts now
    void setBoardTemperature(double celsius);       // ADC channel 1

    void setIbFlashBlock(const std::vector<uint8_t>& block); // flash erased, block at address 0
    std::vector<uint8_t> ibFlash() const;
    std::vector<uint8_t> configFlash() const;
    void setConfigFlash(size_t address, const std::vector<uint8_t>& data);
    // Runs f(SimTpx3SpiFlash&) on the configuration flash under the board's
    // mutex (stays-busy knob; counts of erases, pages and READ bytes).
    template <typename F>
    auto withConfigFlash(F&& f)
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        return f(m_spi.cfgFlash());
    }

    // Counts and hits (see SimTpx3Chip).
    void setCounts(const std::vector<SimTpx3Counts>& counts);
    void setPixelCounts(unsigned x, unsigned y, SimTpx3Counts counts);
    void queueCounts(const std::vector<SimTpx3Counts>& counts);
    void loadHits(const std::vector<SimTpx3Hit>& hits);
    void setGeneratedHits(uint64_t count);
    // Loading restarts the source; hits come only while the shutter is open.
    void setHitRate(double hitsPerSecond);  // 0: every hit is due when the shutter opens
    uint64_t hitsSent() const;               // hits whose 8 bytes have left through pipe-out
    uint64_t fillerWordsSent() const;
    uint64_t streamBytesSent() const;        // data-driven bytes (hits and fillers)

    void raiseOverflow();                   // STATUS bit 0 until OVRFLW is written
    void fireTrigger();                     // external trigger input
    void setAutoTrigger(double delay);      // an armed start triggers itself after `delay` s; < 0 off

    // Stream faults. The first data-driven pipe-out read that starts once
    // `hits` hits have left is cut: code >= 0 moves at most `code` bytes and
    // returns that count (a short read), code < 0 fails it with that code.
    void cutStreamAfterHits(uint64_t hits, long code = 0);
    // After `reads` more data-driven pipe-out reads once a shutter has opened
    // (command replies before it do not count) the board is lost: every later
    // register, wire and pipe call fails (ok_Failed); 0 loses it at once.
    void loseAfterStreamReads(unsigned reads);

    // ---- What the device did ----------------------------------------------------
    SimTpx3Periphery chipPeriphery() const;
    std::vector<uint8_t> pixelConfig() const;      // host layout (SimTpx3Chip::pixelConfigHostLayout)
    std::vector<uint8_t> pixelConfigWords() const; // 6-bit words as loaded
    std::vector<SimTpx3Command> chipCommands() const;
    std::vector<SimTpx3MatrixFrame> matrixFrames() const;
    bool chipPowered() const;
    uint32_t pins() const;
    uint32_t channels() const;
    uint32_t dataPeripheral() const; // wire-in 0 as the board sees it
    int biasDacCode() const;         // -1 until written
    unsigned biasDacWrites() const;
    unsigned adcConversions() const;
    uint32_t dummyDataSpeed() const;
    bool shutterOpen() const;
    unsigned shutterCount() const;       // shutters opened
    double lastShutterLength() const;    // seconds, of the last closed shutter
    uint64_t shutterStartTicks() const;  // chip timer at the last rising edge
    uint64_t shutterEndTicks() const;

    // Runs f(const SimTpx3Chip&) under the board's mutex.
    template <typename F>
    auto inspectChip(F&& f) const
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        return f(static_cast<const SimTpx3Chip&>(m_chip));
    }
    // Runs f(SimTpx3Chip&) under the board's mutex (for knobs not offered here).
    template <typename F>
    auto modifyChip(F&& f)
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        return f(m_chip);
    }

protected:
    int onRegisterWrite(uint32_t address, uint32_t value) override;
    int onRegisterRead(uint32_t address, uint32_t& value) override;
    int onPipeIn(int endpoint, const uint8_t* data, size_t bytes) override;
    long onPipeOut(int endpoint, uint8_t* data, size_t length) override;

private:
    void resetLogic() override;
    void advance(double t);
    void openShutter(double t, bool triggered);
    void closeShutter(double t);
    void writePins(uint32_t value, double t);
    void writeChans(uint32_t value);
    bool chipPathOpen() const;
    bool linksUp() const;
    bool streaming() const; // data-driven read-out on a working chip path
    // Starts or stops hit emission to match the shutter and the chip's mode.
    void updateEmission(double t);
    void restartHits(); // after a new hit source was loaded
    // Chip answers on their way to the FIFO; false when they were dropped.
    bool chipOutput(const std::vector<uint8_t>& bytes);
    void finished(int code);
    uint16_t boardAdcRaw(unsigned channel) const override;
    // data-driven stream
    uint64_t dueHits(double t) const;
    uint64_t pendingStreamBytes(double t) const;
    size_t streamFill(uint8_t* data, size_t length, double t);
    void loseBoard(); // every register, wire and pipe call fails from now on

    const unsigned m_model;
    SimTpx3Chip m_chip;
    bool m_chipPresent = true;
    uint32_t m_firmwareWord = DEFAULT_FIRMWARE_WORD;

    // TPX3 peripheral
    uint32_t m_pins = 0;
    uint32_t m_chans = 0;
    bool m_overflow = false;
    bool m_finished = false;
    uint8_t m_finishedCode = 0;

    // ACQ peripheral and shutter
    uint32_t m_cntLo = 0;
    uint32_t m_cntHi = 0;
    bool m_armed = false;
    double m_armedAt = 0;
    bool m_open = false;
    bool m_triggered = false;
    double m_openAt = 0;
    double m_closeAt = 0;
    double m_autoTrigger = -1;
    unsigned m_shutters = 0;
    double m_lastShutter = 0;
    bool m_tpPending = false;
    double m_tpDoneAt = 0;

    double m_boardTemperature = 30.0;

    // data-driven stream
    SimTpx3HitEmission m_emission; // emission on: shutter open with the chip in data-driven mode
    uint64_t m_hitsSent = 0;
    double m_hitRate = 0;
    std::vector<uint8_t> m_carry;  // rest of a packet or filler split by a read
    size_t m_carryPos = 0;
    bool m_carryIsHit = false;
    uint8_t m_fillerCount = 0;
    uint64_t m_fillerWords = 0;
    uint64_t m_streamBytes = 0;
    bool m_cutArmed = false;
    uint64_t m_cutAfterHits = 0;
    long m_cutCode = 0;
    int m_readsBeforeLoss = -1; // < 0: not armed
    unsigned m_shuttersAtLossArm = 0;
};

#endif // SIM_SIMTPX3BOARD_H
