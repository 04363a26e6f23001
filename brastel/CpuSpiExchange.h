// One full-duplex transfer with the interface-board CPU over the SPI
// peripheral of a packet command manager: SPI mode 4 at divider 50, the
// CPU's chip select, the bytes out, as many back within the time-out, the
// chip select released and the chip port selected again. The result is that
// of the closing command; a lost reply shows only in *received.
#ifndef BRASTEL_CPUSPIEXCHANGE_H
#define BRASTEL_CPUSPIEXCHANGE_H

#include "rv/rvtypes.h"

#include <cstddef>

namespace HwBrastel {

constexpr u8 CPU_SPI_CS = 7;

template <typename M>
int spiCpuExchange(M& mgr, const u8* out, u8* in, size_t len, size_t* received, double timeout)
{
    mgr.send(4, 1, 0x04, 0x00, 0x00, 0x32, 0);                 // SPI SET: mode 4, divider 50
    mgr.send(4, 2, 0, 0, 0, CPU_SPI_CS, M::FLAG_OUT);           // SPI CS: the CPU
    mgr.send(4, 0, out, len, M::FLAG_DATA | M::FLAG_OUT | M::FLAG_AT_ONCE);
    size_t n = len;
    if (mgr.receiveRaw(in, &n, timeout) != 0)
        n = 0;
    mgr.send(4, 2, 0, 0, 0, 0, 0);                              // SPI CS: none
    int rc = mgr.send(1, 0, 0, 0, 0, 0, M::FLAG_OUT);
    if (received)
        *received = n;
    return rc;
}

} // namespace HwBrastel

#endif // BRASTEL_CPUSPIEXCHANGE_H
