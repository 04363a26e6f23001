// SimTpx3QuadBoard: a simulated four-chip Timepix3 FrontPanel board ("QuorQuad
// KX7") with four SimTpx3Chip behind a chip multiplexer and the external bias
// module (SimBiasModule) behind a bridge.
//
// FPGA endpoints (on top of the SimFpBoard conventions):
//   wire-in 0 data peripheral (bits 0-7, bit 8 output enabled); wire-ins 1-3
//     kept; wire-out 0x20 firmware word, 0x21 board status (bit 0 master).
//   Peripheral 2 PIPEOUT: as on the single-chip board, a pipe-out read gives
//     out no more than the expected output size (register 0, words; 0 = no
//     limit) and pads with zeros; register 1 read = words waiting.
//   Peripheral 3 SPI: registers 0/1 the kyz boards' common SPI bus (board ADC
//     on select 2); the bias bridge: write (cmd << 8) | 0xBB with frame bytes
//     2-5 (byte 2 in bits 31-24) hands the frame to the module; read 0xBB
//     busy, 0x1BB reply bytes 2-5, 0x2BB mode << 8 | status.
//   Peripheral 4 TPX3, writes: 1 PINS (bit 0 power, 1 reset, 2 EnableIn,
//     3 shutter, 4 T0 sync, 5 power pulse), 2 CHANS (byte p = links of chip
//     p; a chip's output reaches the FIFO only while its byte has a link the
//     chip drives), 4 OVRFLW (clears), 5 CLRFIFO, 6 TOATMR, 7 (kept),
//     8 CHIPMUX (bit p: chip p takes the chip commands).
//     Reads: 0 STATOLD (bit 0 overflow, bit 1 finished with code in bits
//     8-15, 0x0F once a shutter's test pulses are done; reading clears them
//     and CMDVAL), 1 STATUS (bit 8 + p: chip p's output overflowed),
//     2 SYNC (CHANS layout, a set bit = link not synchronised; an absent chip
//     reads all set), 3 CMDVAL (byte p = 0xA0 once chip p's read-out is out),
//     4 PGOOD (bit p = chip p absent).
//   Peripheral 5 ACQ: 0 status (bit 0 armed or open, bit 1 opened by a
//     trigger and still open), 1 CNTLO, 2 CNTHI (shutter length in ticks of
//     the ACQ clock, 40 MHz unless setAcqClock; 0 = until STOP), 3 START
//     (bit 0: wait for fireTrigger), 4 STOP, 5, 6 (kept).
//   Peripheral 6 I2C: 1 write = command word, read = the ADC of the chip in
//     register 2 in bits 8-19 (0 = no answer: absent chip); 3, 4 kept;
//     10 + p = chip p temperature (m°C in bits 0-23, bit 30 valid, bit 31
//     over-temperature; 0 for an absent chip).
//
// Every selected, present, powered chip answers a chip command, in chip
// order. Pixel packets of the sequential read-out carry the chip in bits 7-6
// of byte 6. Data-driven read-out: the hits of every selected chip in
// data-driven mode are merged one by one in chip order, byte 6 = chip << 6 |
// ToA bits 22-27, then filler words FF FF nn FF; hits come while the shutter
// is open, all at once or at hitRate per second per chip; the link gives at
// most linkRate bytes per second (0 lifts it).
//
// Threads: every public call takes the board's mutex.
#ifndef SIM_SIMTPX3QUADBOARD_H
#define SIM_SIMTPX3QUADBOARD_H

#include "kyz/SimBiasModule.h"
#include "kyz/tpx3/SimTpx3BoardBase.h"
#include "kyz/tpx3/SimTpx3Chip.h"
#include "kyz/tpx3/SimTpx3HitEmission.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class SimTpx3QuadBoard : public SimTpx3BoardBase {
public:
    static constexpr unsigned CHIPS = 4;
    static constexpr uint32_t PERIF_SPI = 3, PERIF_TPX3 = 4, PERIF_ACQ = 5, PERIF_I2C = 6;
    static constexpr uint32_t DEFAULT_FIRMWARE_WORD = 0x13100524;
    static constexpr size_t INFIFO_MAX = 16u << 20;
    static constexpr double DEFAULT_LINK_RATE = 400e6;
    static const char* firmwareImage() { return "kyztpx3quad.rbf"; }

    // present: bit p = a chip sits in position p.
    explicit SimTpx3QuadBoard(unsigned present = 0xF, std::string serial = "QUADSIM1",
                              std::string deviceID = "QuorQuad KX7 WA sn: 0042");
    ~SimTpx3QuadBoard() override;

    // ---- Knobs ------------------------------------------------------------------
    void setChipsPresent(unsigned mask);
    unsigned chipsPresent() const;
    void setChipId(unsigned chip, uint32_t id);
    void setChipTemperature(unsigned chip, double celsius);
    void setOverTemperature(unsigned chip, bool over);
    void setI2cFailure(bool fail);               // I2C reads fail
    void setLinksNeverSync(unsigned chipMask);   // these chips' links never synchronise
    void setAcqClock(double hz);                 // ACQ counter clock (default 40 MHz)
    void setCounts(unsigned chip, const std::vector<SimTpx3Counts>& counts);
    void setPixelCounts(unsigned chip, unsigned x, unsigned y, SimTpx3Counts counts);
    void loadHits(unsigned chip, const std::vector<SimTpx3Hit>& hits);
    void setGeneratedHits(unsigned chip, uint64_t count);
    void setHitRate(double hitsPerSecond);
    void raiseStreamOverflow(unsigned chipMask); // STATUS bits 8 + p until OVRFLW is written
    void fireTrigger();
    SimBiasModule& biasModule() { return m_bias; } // use under lock-free test phases only
    void setBiasModulePresent(bool present);

    // ---- What the device did ----------------------------------------------------
    SimTpx3Periphery chipPeriphery(unsigned chip) const;
    std::vector<uint8_t> pixelConfig(unsigned chip) const; // host layout
    std::vector<SimTpx3Command> chipCommands(unsigned chip) const;
    uint32_t chipMux() const;
    uint32_t channels() const;
    uint32_t pins() const;
    // Hits whose 8 bytes have left through pipe-out (loading a chip's hits restarts its count).
    uint64_t hitsSent() const;
    unsigned shutterCount() const;
    unsigned readouts(unsigned chip) const;
    std::vector<SimBiasModule::Frame> biasFrames() const;
    std::vector<std::pair<uint32_t, uint32_t>> i2cWrites() const;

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
    bool present(unsigned p) const { return (m_present >> p) & 1u; }
    bool chipWorks(unsigned p) const { return present(p) && m_chips[p].answers(); }
    bool chipLinkUp(unsigned p) const;
    bool chipPathOpen() const;
    uint32_t syncWord() const;
    bool output(const std::vector<uint8_t>& bytes);
    bool streaming() const;
    void updateEmission(double t);
    uint64_t dueHits(unsigned p, double t) const;
    uint64_t pendingStreamBytes(double t) const;
    bool nextHit(double t, uint8_t* out, unsigned* chip);
    size_t fillTurns(double t, uint8_t* out, size_t room);
    static constexpr uint64_t TURN_RUN = 512;
    size_t streamFill(uint8_t* data, size_t length, double t);
    uint16_t boardAdcRaw(unsigned channel) const override;

    std::array<SimTpx3Chip, CHIPS> m_chips;
    unsigned m_present;

    uint32_t m_pins = 0;
    uint32_t m_chans = 0;
    uint32_t m_mux = 0xF;
    bool m_overflow = false;
    uint32_t m_streamOverflow = 0;
    bool m_finished = false;
    uint8_t m_finishedCode = 0;
    uint32_t m_cmdVal = 0;
    unsigned m_neverSync = 0;

    double m_acqClock = 4e7;
    uint32_t m_cntLo = 0, m_cntHi = 0;
    bool m_armed = false, m_open = false, m_triggered = false;
    double m_openAt = 0, m_closeAt = 0;
    unsigned m_shutters = 0;
    bool m_tpPending = false;
    double m_tpDoneAt = 0;

    SimBiasModule m_bias;

    std::array<double, CHIPS> m_temps{{40.0, 41.0, 42.0, 43.0}};
    unsigned m_overTemp = 0;
    bool m_i2cFail = false;
    std::vector<std::pair<uint32_t, uint32_t>> m_i2cWrites;

    // data-driven stream
    std::array<SimTpx3HitEmission, CHIPS> m_emission{};
    unsigned m_nextChip = 0;
    std::array<uint64_t, CHIPS> m_hitsSent{};
    double m_hitRate = 0;
    std::vector<uint8_t> m_carry;
    size_t m_carryPos = 0;
    bool m_carryIsHit = false;
    unsigned m_carryChip = 0;
    uint8_t m_fillerCount = 0;
};

#endif // SIM_SIMTPX3QUADBOARD_H
