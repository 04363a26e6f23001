/*
 * Simulates SPI devices behind two registers: a REG_STG write picks a device and a byte count, and
 * a REG_SEND write shifts that many bytes through it, gathering the replies in m_rx. A selection
 * is one transaction, which may span several sends. The bias DAC and the ADC act on their bytes
 * only when the selection ends, so a host must select another device, or 0 for none, before a new
 * code or channel counts.
 */
#include "kyz/SimKyzSpiBus.h"

#include <algorithm>
#include <cmath>

SimKyzSpiBus::SimKyzSpiBus(std::function<uint16_t(unsigned)> channelRaw)
    : m_channelRaw(std::move(channelRaw)), m_ibFlash(64u << 10, {0x20, 0xBA, 0x16}), m_cfgFlash(16u << 20, {0x20, 0xBB, 0x18})
{
    m_adcOverride.fill(-1);
    m_ibFlash.setContents(0, simTpx3IbmdBlock(simTpx3DefaultIbmdEntries()));
}

uint16_t SimKyzSpiBus::rawOf(double value, double fullScale)
{
    double raw = std::floor(value / fullScale * 4096.0 + 0.5);
    // Written as a negation so that NaN becomes 0 too; full scale gives 4096 and is clamped to
    // 4095.
    if (!(raw >= 0))
        raw = 0;
    return static_cast<uint16_t>(std::min(raw, 4095.0));
}

void SimKyzSpiBus::writeRegister(uint32_t reg, uint32_t value)
{
    if (reg == REG_STG) {
        m_count = (value >> 20) & 0xF;
        select((value >> 24) & 0x1F);
    } else if (reg == REG_SEND && m_device) {
        // The highest byte goes first; a count above 4 is cut, as the value holds only four bytes.
        for (uint32_t i = 0; i < std::min<uint32_t>(m_count, 4); i++)
            transfer(static_cast<uint8_t>(value >> (24 - 8 * i)));
    }
}

void SimKyzSpiBus::reset()
{
    // Goes through select() so that an open transaction still ends and takes effect.
    select(0);
    m_rx = 0;
    m_count = 0;
}

void SimKyzSpiBus::setIbFlashBlock(const std::vector<uint8_t>& block)
{
    m_ibFlash.erase();
    m_ibFlash.setContents(0, block);
}

void SimKyzSpiBus::setAdcRaw(unsigned channel, uint16_t raw)
{
    if (channel < m_adcOverride.size())
        m_adcOverride[channel] = raw & 0xFFF;
}

void SimKyzSpiBus::clearAdcRaw(unsigned channel)
{
    if (channel < m_adcOverride.size())
        m_adcOverride[channel] = -1;
}

uint16_t SimKyzSpiBus::adcRaw(unsigned channel) const
{
    channel &= 0xF;
    if (m_adcOverride[channel] >= 0)
        return static_cast<uint16_t>(m_adcOverride[channel]);
    return m_channelRaw ? static_cast<uint16_t>(m_channelRaw(channel) & 0xFFF) : 0;
}

void SimKyzSpiBus::select(unsigned device)
{
    if (device == m_device)
        return;
    switch (m_device) { // the selection ends
    case DEV_BIAS_DAC:
        // A code is taken only when sent as exactly two equal bytes.
        if (m_biasBytes.size() == 2 && m_biasBytes[0] == m_biasBytes[1]) {
            m_biasCode = m_biasBytes[0];
            m_biasWrites++;
        } else if (!m_biasBytes.empty()) {
            m_refused++;
        }
        break;
    case DEV_ADC:
        if (m_adcIndex == 2) {
            m_adcChannel = m_adcNext;
            m_adcConversions++;
        } else if (m_adcIndex != 0) {
            m_refused++;
        }
        break;
    case DEV_IB_FLASH: m_ibFlash.deselect(); break;
    case DEV_CFG_FLASH: m_cfgFlash.deselect(); break;
    default: break;
    }
    m_device = device;
    switch (device) { // a new selection starts
    case DEV_BIAS_DAC: m_biasBytes.clear(); break;
    case DEV_ADC:
        m_adcIndex = 0;
        // Sampled once per selection, from the channel chosen by an earlier one: channel 5 with
        // raw 0x123 gives 0x5123.
        m_adcWord = static_cast<uint16_t>(m_adcChannel << 12 | adcRaw(m_adcChannel));
        break;
    case DEV_IB_FLASH: m_ibFlash.select(); break;
    case DEV_CFG_FLASH: m_cfgFlash.select(); break;
    default: break;
    }
}

uint8_t SimKyzSpiBus::transfer(uint8_t in)
{
    uint8_t out = 0xFF;
    switch (m_device) {
    case DEV_BIAS_DAC:
        m_biasBytes.push_back(in);
        out = 0;
        break;
    case DEV_ADC: {
        unsigned i = m_adcIndex++;
        if (i == 0) {
            m_adcB0 = in;
            out = static_cast<uint8_t>(m_adcWord >> 8);
        } else if (i == 1) {
            // The channel number straddles two bytes: 0x02 then 0x80 gives 4 | 1 = 5.
            m_adcNext = (m_adcB0 & 7u) << 1 | in >> 7;
            out = static_cast<uint8_t>(m_adcWord);
        } else {
            out = 0;
        }
        break;
    }
    case DEV_IB_FLASH: out = m_ibFlash.transfer(in); break;
    case DEV_CFG_FLASH: out = m_cfgFlash.transfer(in); break;
    default: break;
    }
    m_rx = m_rx << 8 | out;
    return out;
}
