// SimBiasModule: a simulated external high-voltage bias module, free of any
// transport. A board that carries it (the four-chip Timepix3 board on its
// periphery 3, the tiled Medipix3 detector on periphery 5) hands it each
// six-byte command frame and reads back the last reply, polling busy() first.
//
// Command frames {0xAA, command, d0, d1, d2, d3}; a frame without the start
// byte or with a command above 8, or a mode above 5, is refused (status bit 0,
// nothing changes). Every frame, refused or not, leaves the reply
// {mode, status, data} of the current mode, words low byte first:
//   mode 0  sensed voltage (the set voltage's magnitude unless fixed with
//           setSense) and current, in tenths;
//   mode 1  range minimum and maximum, signed tenths;
//   mode 2  firmware: word 1 the third number, word 2 first << 8 | second;
//   mode 3  calibration date, as the firmware;
//   mode 4  working time: zeros;
//   mode 5  the identification answer (4B B4 5A A5 unless set otherwise) in the four data bytes.
// Status: bit 0 bad command, bit 1 set voltage negative, bit 2 spark, bit 3
// raw flag set, bit 5 load enabled.
//
// Knobs: absent (the bridge reads zeros), a wrong identification answer,
// range, firmware and calibration numbers, fixed sense values, spark, and a
// busy flag that stays up for k polls after each frame, or for ever.
//
// Not thread-safe: the board carrying it serialises access.
#ifndef SIM_SIMBIASMODULE_H
#define SIM_SIMBIASMODULE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class SimBiasModule {
public:
    using Frame = std::array<uint8_t, 6>;
    struct Pulse {
        uint16_t word1 = 0; // sample (SetPulse) or value in tenths (WritePulse)
        uint16_t word2 = 0; // index (SetPulse) or delay in ms (WritePulse)
    };

    SimBiasModule();

    // ---- The bridge --------------------------------------------------------------
    void command(const uint8_t* frame); // six bytes
    Frame reply() const;                // all zeros while absent
    bool busy();                        // one poll of the busy flag

    // ---- Knobs -------------------------------------------------------------------
    void setPresent(bool present);
    void setIdentification(const std::array<uint8_t, 4>& answer);
    void setRange(double minVolts, double maxVolts);
    void setFirmware(unsigned first, unsigned second, unsigned third);
    void setCalibDate(unsigned first, unsigned second, unsigned third);
    // Fixed sense readings (volts, current as the module counts it).
    void setSense(double volts, double current);
    void clearSense(); // back to the set voltage's magnitude and current 0
    void setSpark(bool spark);
    // Busy for `polls` polls after each frame; < 0: busy for ever.
    void setBusyPolls(int polls);

    // ---- What the host did -------------------------------------------------------
    const std::vector<Frame>& frames() const { return m_frames; } // every frame handed over
    uint8_t mode() const { return m_mode; }
    int16_t voltageTenths() const { return m_voltage; }
    uint8_t rawValue() const { return m_raw; }
    uint8_t rawFlag() const { return m_rawFlag; }
    uint8_t loadEnable() const { return m_loadEnable; }
    uint8_t runPulse() const { return m_runPulse; }
    const std::vector<Pulse>& setPulses() const { return m_setPulses; }
    const std::vector<Pulse>& writtenPulses() const { return m_writtenPulses; }
    unsigned badCommands() const { return m_badCommands; }

private:
    void buildReply(bool bad);

    bool m_present = true;
    std::array<uint8_t, 4> m_ident;
    int16_t m_min = -5000, m_max = 5000; // tenths
    uint16_t m_fw[3] = {1, 2, 7};
    uint16_t m_calib[3] = {15, 9, 2023};
    bool m_senseFixed = false;
    uint16_t m_senseVolt = 0, m_senseCurrent = 0;
    bool m_spark = false;
    int m_busyPolls = 0;
    int m_busyLeft = 0;

    uint8_t m_mode = 0;
    int16_t m_voltage = 0;
    uint8_t m_raw = 0;
    uint8_t m_rawFlag = 0;
    uint8_t m_loadEnable = 0;
    uint8_t m_runPulse = 0;
    std::vector<Pulse> m_setPulses;
    std::vector<Pulse> m_writtenPulses;
    std::vector<Frame> m_frames;
    unsigned m_badCommands = 0;
    Frame m_reply{};
};

#endif // SIM_SIMBIASMODULE_H
