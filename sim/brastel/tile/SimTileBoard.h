// A simulated Brastel Timepix tile ("KJ2"): an interface board of 9-byte
// packets (SimPacketBoard) with up to five modules, each a chain of Timepix
// chips (SimMpx2Chain), reached through a module multiplexer, and a board
// CPU (SimIbCpu) on SPI chip select 7.
//
//  - INF INFO: 29 bytes of firmware text.
//  - TPX PINS (1, 1): the 13-bit pin word d2 << 8 | d3 (bit 0 PWR, 1 RST,
//    2 ENIN, 3 M0, 4 M1, 6 PS, 8 OUTEN, 10 ACQOVER). The chips answer only
//    with PWR 1 and RST 1.
//  - TPX MUX (1, 2): the module mask in d3.
//  - TPX CLKTEST (1, 3): 15 bytes; byte k + 1 (k 0-13) is 0 for even k and
//    the mask of the present modules for odd k.
//  - TPX DATA (1, 0) blocks shift through the chain of the selected module;
//    bytes come back only with OUTEN 1. M0 1, M1 0: a pass of 33 x chips
//    bytes is a DAC pass (loading with ENIN 0), any other length answers
//    bytes 1..chips 0xFF. M0 0, M1 1: a matrix write of exactly chips x
//    114721 bytes, no reply; any other length loads nothing.
//  - TPX 5 keeps the expected length - 10; TPX READOUT (1, 4), flags 2,
//    with the bit count c x 917768 - 2 for c chips per selected module,
//    sends the read-out: one module: its chain's stream, chips x 114721 + 7
//    bytes, the last 9 an end packet 55 01 .. AA; several modules (all with
//    c chips): their streams interleaved byte by byte (byte j from module
//    j mod M), cut or zero-filled to chips x 114721 + 9 - k x M (k 2 for 2-4
//    chips per module, else 0), the last 9 an end packet. The expected
//    length must be one of these (one module: either). The read-out clears
//    the counters. Another bit count, length or flags starts no read-out:
//    nothing comes back (counted by readoutsRefused).
//  - ACQ: CNTLOW/CNTHIGH the 48-bit timer in 50 MHz ticks (time-scale
//    knob); other registers kept. START d0 bit 1: the shutter opens at a
//    test trigger; bit 2: it closes at one. The shutter's end sends a 9-byte
//    end packet; STOP sends it at once. Each exposure adds the test counts.
//  - SPI: ADC on CS 1 (three 2-byte passes; the third answers the channel's
//    12-bit code in bytes 4-5 of the 6), bias DAC on CS 4 (one byte), the
//    parameter flash on CS 3, the CPU on CS 7.
//
// Knobs: modules and chips, silent and firmware (base), probe answer of 11
// bytes, the CPU (cpu()), "BiasInCpu" in the flash, no end packet at frame k,
// short read-out, ADC codes, test counts, time scale, test trigger; unplug
// through SimFtdiBoardSet.
#ifndef SIM_BRASTEL_TILE_SIMTILEBOARD_H
#define SIM_BRASTEL_TILE_SIMTILEBOARD_H

#include "brastel/SimChainBoard.h"

#include <array>
#include <vector>

class SimTileBoard : public SimChainBoard {
public:
    static constexpr unsigned MODULES = 5;
    static constexpr double CLOCK_HZ = 5e7;

    explicit SimTileBoard(std::string firmware = "Firmware 1.7 KJA (18.10.2016)");

    // ---- knobs
    // Modules 0..modules-1 present with `chips` chips each, the others absent.
    void setModules(unsigned modules, unsigned chips);
    // One module: 0 chips makes it absent.
    void setModuleChips(unsigned module, unsigned chips);
    void setProbeEleven(bool on);
    void setBiasInCpuFlag(bool on);
    void setAdcCode(unsigned channel, uint16_t code);
    void setTestCounts(uint16_t value);

    // ---- what the device did
    SimMpx2Chain chain(unsigned module) const;
    uint32_t expectedLength() const;

protected:
    void onData(const SimPacket& p) override;
    void onReadout(const SimPacket& p) override;
    void onStart(const SimPacket& p) override;
    void onTpxOther(const SimPacket& p) override;
    void advance(double t) override;
    void endExposure() override;

private:
    int selectedModule() const;
    uint8_t presentMask() const;

    std::array<SimMpx2Chain, MODULES> mChains;
    std::array<bool, MODULES> mPresent{};
    bool mProbeEleven = false;
    uint16_t mTestValue = 1;
};

#endif // SIM_BRASTEL_TILE_SIMTILEBOARD_H
