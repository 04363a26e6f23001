#include "kyz/SimBiasModule.h"

#include "BiasModFrames.h"

#include <cmath>
#include <cstdlib>

namespace {

int16_t tenths(double volts)
{
    double t = std::round(volts * 10.0);
    if (std::isnan(t))
        return 0;
    if (t > 32767.0)
        t = 32767.0;
    if (t < -32768.0)
        t = -32768.0;
    return static_cast<int16_t>(t);
}

uint16_t unsignedTenths(double value)
{
    double t = std::round(value * 10.0);
    if (std::isnan(t) || t <= 0.0)
        return 0;
    return t > 65535.0 ? 65535 : static_cast<uint16_t>(t);
}

void putWords(SimBiasModule::Frame& r, uint16_t w1, uint16_t w2)
{
    r[2] = static_cast<uint8_t>(w1);
    r[3] = static_cast<uint8_t>(w1 >> 8);
    r[4] = static_cast<uint8_t>(w2);
    r[5] = static_cast<uint8_t>(w2 >> 8);
}

} // namespace

SimBiasModule::SimBiasModule()
{
    for (size_t i = 0; i < m_ident.size(); i++)
        m_ident[i] = BM_KNOWN_SEQ[i];
    buildReply(false);
}

void SimBiasModule::command(const uint8_t* frame)
{
    Frame f{};
    for (size_t i = 0; i < f.size(); i++)
        f[i] = frame[i];
    m_frames.push_back(f);
    m_busyLeft = m_busyPolls;

    const uint8_t cmd = f[1];
    const uint16_t w1 = static_cast<uint16_t>(f[3] << 8 | f[2]);
    const uint16_t w2 = static_cast<uint16_t>(f[5] << 8 | f[4]);
    bool bad = f[0] != BM_START_BYTE || cmd >= BM_CMD_COUNT;
    if (!bad) {
        switch (cmd) {
        case BM_CMD_NOCMD: break;
        case BM_CMD_SET_RAW: m_raw = f[2]; break;
        case BM_CMD_SET_VOLTS: m_voltage = static_cast<int16_t>(w1); break;
        case BM_CMD_SET_FLAG_RAW: m_rawFlag = f[2]; break;
        case BM_CMD_SET_MODE:
            if (f[2] < BM_MOD_COUNT)
                m_mode = f[2];
            else
                bad = true;
            break;
        case BM_CMD_SET_PULSE: m_setPulses.push_back({w1, w2}); break;
        case BM_CMD_WRITE_PULSE: m_writtenPulses.push_back({w1, w2}); break;
        case BM_CMD_RUN_PULSE: m_runPulse = f[2]; break;
        case BM_CMD_LOAD_ENABLE: m_loadEnable = f[2]; break;
        default: break;
        }
    }
    if (bad)
        m_badCommands++;
    buildReply(bad);
}

void SimBiasModule::buildReply(bool bad)
{
    Frame r{};
    r[0] = m_mode;
    r[1] = static_cast<uint8_t>((bad ? BM_STATUS_BAD_CMD : 0) | (m_voltage < 0 ? BM_STATUS_POLARITY_NEG : 0) |
                                (m_spark ? BM_STATUS_SPARK1 : 0) | (m_rawFlag ? BM_STATUS_RAW_DATA : 0) |
                                (m_loadEnable ? BM_STATUS_LOAD_ENABLED : 0));
    switch (m_mode) {
    case BM_MOD_DEFAULT: {
        const uint16_t volts = m_senseFixed ? m_senseVolt : static_cast<uint16_t>(std::abs(int(m_voltage)));
        putWords(r, volts, m_senseFixed ? m_senseCurrent : 0);
        break;
    }
    case BM_MOD_RANGE: putWords(r, static_cast<uint16_t>(m_min), static_cast<uint16_t>(m_max)); break;
    case BM_MOD_FW_ID: putWords(r, m_fw[2], static_cast<uint16_t>(m_fw[0] << 8 | (m_fw[1] & 0xFF))); break;
    case BM_MOD_CALIB_DATE:
        putWords(r, m_calib[2], static_cast<uint16_t>(m_calib[0] << 8 | (m_calib[1] & 0xFF)));
        break;
    case BM_MOD_KNOWN_SEQ:
        for (size_t i = 0; i < m_ident.size(); i++)
            r[2 + i] = m_ident[i];
        break;
    default: break;
    }
    m_reply = r;
}

SimBiasModule::Frame SimBiasModule::reply() const { return m_present ? m_reply : Frame{}; }

bool SimBiasModule::busy()
{
    if (!m_present || m_busyLeft == 0)
        return false;
    if (m_busyLeft > 0)
        m_busyLeft--;
    return true;
}

void SimBiasModule::setPresent(bool present) { m_present = present; }

void SimBiasModule::setIdentification(const std::array<uint8_t, 4>& answer)
{
    m_ident = answer;
    buildReply(false);
}

void SimBiasModule::setRange(double minVolts, double maxVolts)
{
    m_min = tenths(minVolts);
    m_max = tenths(maxVolts);
    buildReply(false);
}

void SimBiasModule::setFirmware(unsigned first, unsigned second, unsigned third)
{
    m_fw[0] = static_cast<uint16_t>(first & 0xFF);
    m_fw[1] = static_cast<uint16_t>(second & 0xFF);
    m_fw[2] = static_cast<uint16_t>(third & 0xFFFF);
    buildReply(false);
}

void SimBiasModule::setCalibDate(unsigned first, unsigned second, unsigned third)
{
    m_calib[0] = static_cast<uint16_t>(first & 0xFF);
    m_calib[1] = static_cast<uint16_t>(second & 0xFF);
    m_calib[2] = static_cast<uint16_t>(third & 0xFFFF);
    buildReply(false);
}

void SimBiasModule::setSense(double volts, double current)
{
    m_senseFixed = true;
    m_senseVolt = unsignedTenths(volts);
    m_senseCurrent = unsignedTenths(current);
    buildReply(false);
}

void SimBiasModule::clearSense()
{
    m_senseFixed = false;
    buildReply(false);
}

void SimBiasModule::setSpark(bool spark)
{
    m_spark = spark;
    buildReply(false);
}

void SimBiasModule::setBusyPolls(int polls)
{
    m_busyPolls = polls;
    m_busyLeft = polls;
}
