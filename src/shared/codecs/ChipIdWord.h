// The chip-ID word of Timepix2 and Timepix3 chips (their e-fuses) as text.
#ifndef RV_CHIPIDWORD_H
#define RV_CHIPIDWORD_H

#include "rv/rvtypes.h"

#include <string>

// x = bits 0-3, y = bits 4-7, wafer = bits 8-19; the fix type in bits 20-21
// replaces x (1), y (2) or the wafer (3) by the value above bit 21. The text
// is "%c%02d-W%04d" of the character 64 + x, y and the wafer; with
// zeroXIs24 (Timepix2) an x of 0 counts as 24.
std::string chipIdWordText(u32 word, bool zeroXIs24);

#endif // RV_CHIPIDWORD_H
