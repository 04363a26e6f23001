// The bias supply of the kyz and ovarin boards, as their sense inputs see
// it: an 8-bit DAC lowers the high voltage from its top code, 2.244 codes a
// volt at a supply gain of 1 (code = 258 - volts x 2.244 / gain).
#ifndef SIM_SIMBIASSUPPLY_H
#define SIM_SIMBIASSUPPLY_H

#include <algorithm>
#include <cmath>
#include <cstdint>

// The volts put out for the DAC code written; 0 before any (code < 0).
inline double simBiasSupplyVolts(int code, double gain)
{
    return code < 0 ? 0.0 : std::max(0.0, (258.0 - code) * gain / 2.244);
}

// The brastel boards' supply: its DAC takes 255 / 112 codes a volt from
// code 255 (code = 255 - volts x 255 / 112 / gain).
inline double simBrastelBiasSupplyVolts(int code, double gain)
{
    return code < 0 ? 0.0 : std::max(0.0, (255.0 - code) * gain * 112.0 / 255.0);
}

// The 12-bit reading of a sense input of 5 V full scale that sits at mid
// scale at 0 V and moves 1.3 V per 100 V of bias.
inline uint16_t simBiasSenseCodeMid(double volts)
{
    const double raw = std::floor((2.5 + volts * 1.3 / 100.0) / 5.0 * 4096.0 + 0.5);
    return static_cast<uint16_t>(std::max(0.0, std::min(4095.0, raw)));
}

// The 12-bit reading of a sense input of 5 V full scale that sees the
// bias volts divided by 34 (the Medipix2, Timepix and Medipix3 boards).
inline uint16_t simBiasSenseCode34Volts(double volts)
{
    const double raw = std::floor(volts / 34.0 / 5.0 * 4096.0 + 0.5);
    return static_cast<uint16_t>(std::max(0.0, std::min(4095.0, raw)));
}

// The same for the kyz and ovarin supply at the DAC code written.
inline uint16_t simBiasSenseCode34(int code, double gain)
{
    return simBiasSenseCode34Volts(simBiasSupplyVolts(code, gain));
}

#endif // SIM_SIMBIASSUPPLY_H
