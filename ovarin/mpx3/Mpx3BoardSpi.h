// The SPI sequences of the Medipix3 readout boards (ovarin and brastel) on
// their packet command manager (any with the send operations of the
// ovarin packet manager), and the text of a chip's e-fuse ID.
#ifndef OVARIN_MPX3BOARDSPI_H
#define OVARIN_MPX3BOARDSPI_H

#include "rv/rvtypes.h"
#include "runtime/StrUtils.h"

#include <string>

namespace HwOvarin {

// A chip's temperature (degrees C) from the voltages its sense DACs 28 and
// 27 put on the board ADC.
inline double mpx3ChipTemperature(double v28, double v27)
{
    return (88.75 - (v28 - v27) * 607.3 - 6) * 0.77;
}

// Names the board ADC's channel three times on chip select 1 and asks the
// chip port for the collected bytes; the 6-byte reply follows, the code in
// its bytes 4 and 5. Returns the result of the first command.
template <typename M>
int mpx3SendAdcRead(M& mgr, u8 channel, bool flag)
{
    int rc = mgr.send(4, 1, 0x20, 0, 0, 5, 0);
    if (rc != 0)
        return rc;
    for (int r = 0; r < 3; r++) {
        mgr.send(4, 2, 0, 0, 0, 1, 2);
        const u8 bytes[2] = {static_cast<u8>(((channel >> 1) & 7) | (r == 0 ? 0x18 : 0x10)),
                             static_cast<u8>((channel << 7) | (flag ? 0x40 : 0))};
        mgr.send(4, 0, bytes, sizeof bytes, 1);
        mgr.send(4, 3, 0, 0, 0, 0, 0);
        mgr.send(4, 2, 0, 0, 0, 0, 0);
    }
    mgr.send(1, 0, 0, 0, 0, 0, 2);
    return 0;
}

// The 12-bit code of an ADC reply.
inline u16 mpx3AdcCode(const u8 reply[6]) { return static_cast<u16>(((reply[4] << 8) & 0xFFF) | reply[5]); }

// Writes one code to the bias DAC on chip select 4. Returns the result of the
// first command when it failed, else that of the closing one.
template <typename M>
int mpx3SendBiasCode(M& mgr, u8 code)
{
    int rc = mgr.send(4, 1, 16, 0, 0, 5, 0);
    if (rc != 0)
        return rc;
    mgr.send(4, 0, &code, 1, 1);
    mgr.send(4, 2, 0, 0, 0, 4, 0);
    mgr.send(4, 3, 0, 0, 0, 0, 0);
    mgr.send(4, 2, 0, 0, 0, 0, 0);
    return mgr.send(1, 0, 0, 0, 0, 0, 2);
}

// "B01-W0564": the letter and row of fuse byte 0, the wafer of bytes 1 and 2.
inline std::string mpx3FuseText(const u8* f, int* wafer = nullptr, int* row = nullptr)
{
    int w = ((f[2] << 8) & 0xFFF) | f[1];
    int r = f[0] & 0x0F;
    char letter = static_cast<char>((f[0] >> 4) | 0x40);
    if (wafer)
        *wafer = w;
    if (row)
        *row = r;
    return str::format("%c%02d-W%04d", letter, r, w);
}

} // namespace HwOvarin

#endif // OVARIN_MPX3BOARDSPI_H
