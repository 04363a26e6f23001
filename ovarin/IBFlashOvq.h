// Interface-board flash over the 9-byte packet command managers: the SPI
// transfer the parameter-block reader (IBFlash) needs, on chip select 3.
#ifndef OVARIN_IBFLASHOVQ_H
#define OVARIN_IBFLASHOVQ_H

#include "CmdMgr.h"
#include "mpx3/Mpx3CmdMgr.h"

#include "devices/IBFlash.h"

#include <type_traits>

template <typename T>
class IBFlashOvq : public IBFlash<T> {
public:
    // Time the board has to answer a transfer: the Medipix3 board gets longer.
    static constexpr double RECEIVE_TIMEOUT = std::is_same<T, HwOvarin::Mpx3CmdMgr>::value ? 2.0 : 1.0;

    explicit IBFlashOvq(T* manager) : IBFlash<T>(manager) {}
    ~IBFlashOvq() override {}

    // Follows the device's command manager (null while the board is closed,
    // so that a parameter read then does not reach it).
    void setCommandManager(T* manager) { this->mCmdMgr = manager; }

    // Shifts len bytes out to the flash and as many back into in; *received
    // (when given) = bytes that came back. The result of the closing command,
    // or -1 when fewer than len bytes came back (the caller must not parse
    // the rest of in).
    int flashReadWrite(const unsigned char* out, unsigned char* in, size_t len, size_t* received) override
    {
        T* mgr = this->mCmdMgr;
        if (!mgr || (len && (!out || !in))) {
            if (received)
                *received = 0;
            return -1;
        }
        mgr->send(4, 1, 4, 0, 0, 2, 0);                  // SPI SET
        mgr->send(4, 2, 0, 0, 0, 3, 2);                  // SPI CS: the flash, MISO back to us
        mgr->send(4, 0, out, len, 7);                    // SPI DATA, shifted at once
        size_t n = len;
        if (mgr->receiveRaw(in, &n, RECEIVE_TIMEOUT) != 0)
            n = 0;
        mgr->send(4, 2, 0, 0, 0, 0, 0);                  // SPI CS: none
        int rc = mgr->send(1, 0, 0, 0, 0, 0, 2);         // TPX DATA, no block
        if (received)
            *received = n;
        if (rc != 0)
            return rc;
        return n < len ? -1 : 0;
    }
};

#endif // OVARIN_IBFLASHOVQ_H
