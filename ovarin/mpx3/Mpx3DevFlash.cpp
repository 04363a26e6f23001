// Mpx3Dev: maintenance of the interface board's SPI flash (chip select 3,
// standard NOR commands, 256-byte pages).
#include "mpx3/Mpx3Dev.h"

#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace HwOvarin {

namespace {
// Reads, erases and programs the flash, with one chip-select cycle on the board link for one flash
// command. flashReadWrite does the talking to the board for the other methods: it clocks len bytes
// out and expects as many back, so a reply sits behind the command bytes that asked for it. An
// erase or a page program runs as write enable, command, busy poll and write disable, in separate
// transfers. The device lock is taken per transfer.
const u8 WRITE_ENABLE = 0x06, WRITE_DISABLE = 0x04, READ_STATUS = 0x05, READ = 0x03, PAGE_PROGRAM = 0x02,
         CHIP_ERASE = 0xC7, SECTOR_ERASE = 0xD8, READ_ID = 0x9F;
const size_t PAGE = 256;
const size_t READ_CHUNK = 1024;
// Longest a flash may stay busy before the wait gives up (chip erase).
const double BUSY_LIMIT = 300.0;

// High byte first: 0x012345 becomes 01 23 45. Bits above 23 are dropped, so addresses reach 16
// MiB.
void putAddress(u8* p, u32 address)
{
    p[0] = static_cast<u8>(address >> 16);
    p[1] = static_cast<u8>(address >> 8);
    p[2] = static_cast<u8>(address);
}
} // namespace

int Mpx3Dev::flashReadWrite(const u8* tx, u8* rx, size_t len, size_t* received)
{
    if (received)
        *received = 0;
    if (!tx || !rx)
        return logError(rv::ERR_BUFFER, "Flash transfer: no buffer");
    ThreadLock lock(&mDevLock);
    if (!connected())
        return notConnected();
    mCmdMgr->send(4, 1, 4, 0, 0, 1, 0);  // SPI SET
    mCmdMgr->send(4, 2, 0, 0, 0, 3, 2);  // SPI CS: the flash, its bytes back
    mCmdMgr->send(4, 0, tx, len, 7);     // SPI DATA, shifted at once
    size_t n = len;
    int rc = mCmdMgr->receiveRaw(rx, &n, 2.0);
    if (rc != 0)
        n = 0;
    // The flash is deselected even after a failed receive, which also ends its command. A failure
    // of this send is reported only when the receive went well.
    int last = mCmdMgr->send(4, 2, 0, 0, 0, 0, 0);
    if (received)
        *received = n;
    if (rc != 0)
        return rc;
    if (last != 0)
        return last;
    if (n < len) // the rest of rx is no flash data
        return logError(ERR_SHORT_REPLY, "Flash transfer: %u of %u bytes came back", static_cast<unsigned>(n),
                        static_cast<unsigned>(len));
    return 0;
}

int Mpx3Dev::flashSimple(u8 command)
{
    u8 rx = 0;
    return flashReadWrite(&command, &rx, 1, nullptr);
}

int Mpx3Dev::flashWait(double pollSeconds)
{
    const double until = steadyTime() + BUSY_LIMIT;
    for (;;) {
        u8 tx[2] = {READ_STATUS, 0}, rx[2] = {};
        int rc = flashReadWrite(tx, rx, 2, nullptr);
        if (rc != 0)
            return rc;
        // Bit 0 of the status is the busy flag. rx[0] came in while the command byte went out, so
        // the status itself is rx[1].
        if (!(rx[1] & 1))
            return 0;
        if (steadyTime() > until)
            return logError(-1, "Flash still busy after %g s", BUSY_LIMIT);
        sleepThread(pollSeconds);
    }
}

int Mpx3Dev::flashInfo(u8* out)
{
    if (!out)
        return logError(rv::ERR_BUFFER, "Flash info: no buffer");
    // One command byte and 20 ID bytes: out must hold 21 bytes, and the ID starts at out[1].
    u8 tx[21] = {READ_ID};
    return flashReadWrite(tx, out, sizeof tx, nullptr);
}

int Mpx3Dev::flashErase()
{
    int rc = flashSimple(WRITE_ENABLE);
    if (rc == 0)
        rc = flashSimple(CHIP_ERASE);
    if (rc == 0)
        rc = flashWait(0.5);
    // Write disable goes out after a failure too; the first error is the one returned.
    int off = flashSimple(WRITE_DISABLE);
    return rc != 0 ? rc : off;
}

int Mpx3Dev::flashEraseSector(u8 sector)
{
    int rc = flashSimple(WRITE_ENABLE);
    if (rc == 0) {
        u8 tx[4] = {SECTOR_ERASE}, rx[4];
        // The sector number is the top address byte, so sector 3 starts at 0x030000.
        putAddress(tx + 1, static_cast<u32>(sector) << 16);
        rc = flashReadWrite(tx, rx, sizeof tx, nullptr);
    }
    if (rc == 0)
        rc = flashWait(0.1);
    int off = flashSimple(WRITE_DISABLE);
    return rc != 0 ? rc : off;
}

int Mpx3Dev::flashReadData(u8* out, size_t len)
{
    if (!out && len)
        return logError(rv::ERR_BUFFER, "Flash read: no buffer");
    std::vector<u8> tx(4 + READ_CHUNK), rx(4 + READ_CHUNK);
    for (size_t pos = 0; pos < len; pos += READ_CHUNK) {
        // 2500 bytes are read as 1024, 1024 and 452.
        size_t n = std::min(READ_CHUNK, len - pos);
        std::fill(tx.begin(), tx.end(), 0);
        tx[0] = READ;
        putAddress(&tx[1], static_cast<u32>(pos));
        int rc = flashReadWrite(tx.data(), rx.data(), 4 + n, nullptr);
        if (rc != 0)
            return rc;
        std::memcpy(out + pos, rx.data() + 4, n);
    }
    return 0;
}

int Mpx3Dev::flashWriteData(const u8* in, size_t len)
{
    if (!in && len)
        return logError(rv::ERR_BUFFER, "Flash write: no data");
    if (len % PAGE != 0)
        return logError(rv::ERR_INVALID_ARG, "Flash write: %u bytes is no whole number of pages",
                        static_cast<unsigned>(len));
    std::vector<u8> tx(4 + PAGE), rx(4 + PAGE);
    for (size_t pos = 0; pos < len; pos += PAGE) {
        // The flash drops its write enable after a page program, so it is set again for each page.
        int rc = flashSimple(WRITE_ENABLE);
        if (rc != 0)
            return rc;
        tx[0] = PAGE_PROGRAM;
        putAddress(&tx[1], static_cast<u32>(pos));
        // pos moves in whole pages from 0, so a program never wraps inside a page. Programming can
        // only clear bits: the range must have been erased before.
        std::memcpy(&tx[4], in + pos, PAGE);
        if ((rc = flashReadWrite(tx.data(), rx.data(), tx.size(), nullptr)) == 0)
            rc = flashWait(0.001);
        int off = flashSimple(WRITE_DISABLE);
        if (rc != 0 || off != 0)
            return rc != 0 ? rc : off;
    }
    return 0;
}

} // namespace HwOvarin
