/*
 * Cuts the chip-ID word into its fields, applies the fix field and formats the text.
 */
#include "codecs/ChipIdWord.h"

#include <cstdio>

std::string chipIdWordText(u32 word, bool zeroXIs24)
{
    u32 x = word & 0xF;
    u32 y = (word >> 4) & 0xF;
    u32 wafer = (word >> 8) & 0xFFF;
    const u32 fixType = (word >> 20) & 3;
    const u32 fixValue = word >> 22;
    if (fixType == 1)
        x = fixValue;
    else if (fixType == 2)
        y = fixValue;
    else if (fixType == 3)
        wafer = fixValue;
    // Runs after the replacement, so an x fixed to 0 also becomes 24, printed as X.
    if (zeroXIs24 && x == 0)
        x = 24;
    char text[48];
    std::snprintf(text, sizeof text, "%c%02u-W%04u", static_cast<char>(x + 64), y, wafer);
    return text;
}
