// SimKyzSpiBus: the SPI bus that every simulated kyz FrontPanel board
// carries on its peripheral 3 (the Timepix3 boards, the Timepix, Timepix2
// and Medipix3 boards alike).
//
// Register protocol (what the board hooks pass in):
//   register 0 write = settings (bits 24-28 device select, 20-23 byte count
//     of a register transfer), read = the receive shift register (each byte
//     clocked in enters at bits 0-7, older bytes move up);
//   register 1 write = word to send (its top `count` bytes, most significant
//     first).
//   With the peripheral selected for data, pipe-in bytes are clocked through
//     the selected device one by one (transfer()).
// Devices:
//   1 bias DAC: a selection of exactly two bytes, both the same code (the
//     code twice), sets the code when the selection ends; a selection of
//     any other length, or with two different bytes, changes nothing and is
//     counted as refused;
//   2 board ADC: 16 channels, 12 bits. Each 16-bit transfer carries a
//     control word (channel = (byte 0 & 7) << 1 | byte 1 >> 7) and returns
//     the conversion of the channel named by the previous transfer, as
//     channel << 12 | value. Only a selection of exactly two bytes converts
//     and names the next channel; a shorter or longer one is refused (the
//     channel stays, nothing is converted). A board gives the readings
//     through the channel function; a test can fix a channel's reading
//     (setAdcRaw);
//   8 interface-board parameter flash (IBMD block, identification 20 BA 16,
//     64 KiB);
//   16 configuration flash (identification 20 BB 18, 16 MiB).
// Not thread-safe: the board owning it serialises access (its mutex).
#ifndef SIM_SIMKYZSPIBUS_H
#define SIM_SIMKYZSPIBUS_H

#include "kyz/SimTpx3Flash.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class SimKyzSpiBus {
public:
    static constexpr uint32_t REG_STG = 0, REG_SEND = 1;
    static constexpr unsigned DEV_BIAS_DAC = 1, DEV_ADC = 2, DEV_IB_FLASH = 8, DEV_CFG_FLASH = 16;

    // channelRaw(channel) gives the board's own 12-bit reading of a channel.
    explicit SimKyzSpiBus(std::function<uint16_t(unsigned)> channelRaw);

    // register access (peripheral 3)
    void writeRegister(uint32_t reg, uint32_t value);
    uint32_t rx() const { return m_rx; }
    // data path: one byte in, one byte out through the selected device
    uint8_t transfer(uint8_t in);
    void reset(); // FPGA (re)configuration: nothing selected, registers cleared

    // ADC
    void setAdcRaw(unsigned channel, uint16_t raw); // fixed 12-bit reading
    void clearAdcRaw(unsigned channel);             // back to the board's own value
    uint16_t adcRaw(unsigned channel) const;        // what the ADC converts now
    unsigned adcConversions() const { return m_adcConversions; }
    // bias DAC
    int biasDacCode() const { return m_biasCode; } // -1 until written
    unsigned biasDacWrites() const { return m_biasWrites; }
    // bias-DAC and ADC selections of a wrong length or layout, refused
    unsigned refusedTransfers() const { return m_refused; }
    // flashes
    SimTpx3SpiFlash& ibFlash() { return m_ibFlash; }
    SimTpx3SpiFlash& cfgFlash() { return m_cfgFlash; }
    const SimTpx3SpiFlash& ibFlash() const { return m_ibFlash; }
    const SimTpx3SpiFlash& cfgFlash() const { return m_cfgFlash; }
    // The parameter flash erased, then block at address 0 (none when empty).
    void setIbFlashBlock(const std::vector<uint8_t>& block);

    // 12-bit reading of `value` on a channel of full scale `fullScale`.
    static uint16_t rawOf(double value, double fullScale);

private:
    void select(unsigned device);

    std::function<uint16_t(unsigned)> m_channelRaw;
    unsigned m_device = 0;
    uint32_t m_rx = 0;
    uint32_t m_count = 0;
    SimTpx3SpiFlash m_ibFlash;
    SimTpx3SpiFlash m_cfgFlash;
    std::vector<uint8_t> m_biasBytes;
    int m_biasCode = -1;
    unsigned m_biasWrites = 0;
    std::array<int, 16> m_adcOverride;
    unsigned m_adcChannel = 0; // named by the previous transfer
    unsigned m_adcNext = 0;
    uint16_t m_adcWord = 0;    // conversion clocked out in this transfer
    unsigned m_adcIndex = 0;
    uint8_t m_adcB0 = 0;
    unsigned m_adcConversions = 0;
    unsigned m_refused = 0;
};

#endif // SIM_SIMKYZSPIBUS_H
