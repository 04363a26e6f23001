/*
 * Emulates the bias module's command and reply exchange. command() decodes a frame, updates the
 * stored settings and has buildReply() compose the answer, which reply() hands out until the next
 * rebuild. The knobs that alter reply contents also end in buildReply(), so a changed range or
 * spark shows up without a new command.
 */
#include "kyz/SimBiasModule.h"

#include <cmath>
#include <cstdlib>

namespace {

// The module's side of its six-byte frames: commands {0xAA, command, d0..d3},
// replies {mode, status, d0..d3}, data words low byte first.
constexpr uint8_t kStartByte = 0xAA;

enum Command : uint8_t {
    NoCmd = 0, SetRaw = 1, SetVolts = 2, SetFlagRaw = 3, SetMode = 4,
    SetPulse = 5, WritePulse = 6, RunPulse = 7, LoadEnable = 8, CommandCount = 9
};

enum Mode : uint8_t { Default = 0, Range = 1, Firmware = 2, CalibDate = 3, WorkTime = 4, KnownSeq = 5, ModeCount = 6 };

// Status bits of reply byte 1.
constexpr uint8_t kBadCmd = 0x01;
constexpr uint8_t kPolarityNeg = 0x02;
constexpr uint8_t kSpark1 = 0x04;
constexpr uint8_t kRawData = 0x08;
constexpr uint8_t kLoadEnabled = 0x20;

// The fixed identification answer the module's firmware gives in mode
// KnownSeq, data byte 1 first.
constexpr uint8_t kIdentification[4] = {0x4B, 0xB4, 0x5A, 0xA5};

// Converts volts to signed tenths with clamping: 12.34 gives 123, and 5000.0 gives 32767 instead
// of 50000. NaN is tested apart because it passes both limit comparisons, and converting it to an
// integer is undefined.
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

// Negative values and NaN become 0, and large ones stop at 65535: 7000.0 would be 70000.
uint16_t unsignedTenths(double value)
{
    double t = std::round(value * 10.0);
    if (std::isnan(t) || t <= 0.0)
        return 0;
    return t > 65535.0 ? 65535 : static_cast<uint16_t>(t);
}

// Fills the four data bytes, low byte first: w1 0x1234 is stored as 34 12.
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
        m_ident[i] = kIdentification[i];
    // Makes a valid mode 0 answer available before the first command.
    buildReply(false);
}

// Reads exactly six bytes from the pointer. Refused frames are logged and restart the busy count
// too.
void SimBiasModule::command(const uint8_t* frame)
{
    Frame f{};
    for (size_t i = 0; i < f.size(); i++)
        f[i] = frame[i];
    m_frames.push_back(f);
    m_busyLeft = m_busyPolls;

    const uint8_t cmd = f[1];
    // For SetVolts the word is taken as signed tenths: d0 0x18 and d1 0xFC form 0xFC18, which is
    // -1000 or -100.0 V.
    const uint16_t w1 = static_cast<uint16_t>(f[3] << 8 | f[2]);
    const uint16_t w2 = static_cast<uint16_t>(f[5] << 8 | f[4]);
    bool bad = f[0] != kStartByte || cmd >= CommandCount;
    if (!bad) {
        switch (cmd) {
        case NoCmd: break;
        case SetRaw: m_raw = f[2]; break;
        case SetVolts: m_voltage = static_cast<int16_t>(w1); break;
        case SetFlagRaw: m_rawFlag = f[2]; break;
        case SetMode:
            // A mode outside the list is refused and the old mode stays, so buildReply() sees a
            // known mode.
            if (f[2] < ModeCount)
                m_mode = f[2];
            else
                bad = true;
            break;
        case SetPulse: m_setPulses.push_back({w1, w2}); break;
        case WritePulse: m_writtenPulses.push_back({w1, w2}); break;
        case RunPulse: m_runPulse = f[2]; break;
        case LoadEnable: m_loadEnable = f[2]; break;
        default: break;
        }
    }
    if (bad)
        m_badCommands++;
    // Built after the switch, so a SetMode frame is already answered in the new mode.
    buildReply(bad);
}

// Composes the reply from the current state. The bad-command bit is not stored: it lasts until the
// next rebuild, and a knob that passes false clears it.
void SimBiasModule::buildReply(bool bad)
{
    Frame r{};
    r[0] = m_mode;
    r[1] = static_cast<uint8_t>((bad ? kBadCmd : 0) | (m_voltage < 0 ? kPolarityNeg : 0) |
                                (m_spark ? kSpark1 : 0) | (m_rawFlag ? kRawData : 0) |
                                (m_loadEnable ? kLoadEnabled : 0));
    switch (m_mode) {
    case Default: {
        // Widening to int first keeps the magnitude of -32768, which does not fit int16_t but does
        // fit the unsigned word.
        const uint16_t volts = m_senseFixed ? m_senseVolt : static_cast<uint16_t>(std::abs(int(m_voltage)));
        putWords(r, volts, m_senseFixed ? m_senseCurrent : 0);
        break;
    }
    // Negative limits travel as two's complement: -5000 is sent as 0xEC78.
    case Range: putWords(r, static_cast<uint16_t>(m_min), static_cast<uint16_t>(m_max)); break;
    // With the default numbers 1, 2, 7 the words are 7 and 0x0102, so the data bytes are 07 00 02
    // 01.
    case Firmware: putWords(r, m_fw[2], static_cast<uint16_t>(m_fw[0] << 8 | (m_fw[1] & 0xFF))); break;
    case CalibDate:
        putWords(r, m_calib[2], static_cast<uint16_t>(m_calib[0] << 8 | (m_calib[1] & 0xFF)));
        break;
    case KnownSeq:
        for (size_t i = 0; i < m_ident.size(); i++)
            r[2 + i] = m_ident[i];
        break;
    // WorkTime ends here and keeps the zeros the frame started with.
    default: break;
    }
    m_reply = r;
}

// Absence only hides the answer; command() still records frames and changes settings.
SimBiasModule::Frame SimBiasModule::reply() const { return m_present ? m_reply : Frame{}; }

// Each call uses up one poll: after a frame with two busy polls the answers are true, true, false.
// A negative count is never decremented, so the flag stays up.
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
    // From here on mode 0 reports these numbers whatever voltage is set, until clearSense().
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
    // Also loads the running count, so the change acts at once rather than after the next frame.
    m_busyPolls = polls;
    m_busyLeft = polls;
}
