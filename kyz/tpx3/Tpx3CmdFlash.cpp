// Tpx3CmdMgr: the board's serial NOR configuration flash on the SPI
// peripheral (read identification, erase, read, page program).
#include "tpx3/Tpx3CmdMgr.h"

#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace HwKyz {

namespace {

// STG takes the transfer settings on a write and gives back the received bytes on a read, as
// flashReadWrite uses it in both directions.
constexpr u32 SPI_STG = 0;
constexpr u32 SPI_SEND = 1;
constexpr u32 TPX3_CMD_FLASH_FLASH_DIVIDER = 2;
constexpr u32 FLASH_PIPE = 1u << 18;
// Select field for the flash. Writing STG again without it ends the transaction, and a flash
// command ends with its transaction.
constexpr u32 FLASH_SELECT = 16u << 24;

// Serial-flash commands.
constexpr u8 CMD_READ_ID = 0x9F;
constexpr u8 CMD_WRITE_ENABLE = 0x06;
constexpr u8 CMD_SECTOR_ERASE = 0xD8;
constexpr u8 CMD_READ_STATUS = 0x05;
constexpr u8 CMD_READ = 0x03;
constexpr u8 CMD_PAGE_PROGRAM = 0x02;

constexpr size_t TPX3_CMD_FLASH_PAGE_SIZE = 256;
constexpr size_t TPX3_CMD_FLASH_READ_CHUNK = 10240;

} // namespace

// Runs one full-duplex SPI transaction by one of two routes: up to 4 bytes go through the SPI
// registers, more go through the block pipes. As many bytes come back as go out, so a caller must
// pad tx for the answer it wants.
int Tpx3CmdMgr::flashReadWrite(const u8* tx, u8* rx, size_t length, size_t* transferred)
{
    if (length == 0) {
        if (transferred)
            *transferred = 0;
        return 0;
    }
    if (!tx || !rx)
        return log(TPX3_ERR_BUFFER, ERR, "Flash transfer without buffer");
    // One SPI transaction is not interleaved with other traffic of this manager.
    ThreadLock lock(&mLock);

    if (length <= 4) {
        const u32 settings = static_cast<u32>(length) << 20 | TPX3_CMD_FLASH_FLASH_DIVIDER;
        u32 word = 0;
        // Packs the bytes from the top of the word down: {0x05, 0x00} becomes 0x05000000.
        for (size_t i = 0; i < length; i++)
            word |= static_cast<u32>(tx[i]) << (24 - 8 * i);
        // Every step runs; the first failed register access is reported.
        int rc = writeRegister(TPX3_PERIF_SPI, SPI_STG, FLASH_SELECT | settings, false);
        const int rcSend = writeRegister(TPX3_PERIF_SPI, SPI_SEND, word, false);
        const int rcEnd = writeRegister(TPX3_PERIF_SPI, SPI_STG, settings, false);
        const i64 read = readRegister(TPX3_PERIF_SPI, SPI_STG, false);
        const u64 value = static_cast<u64>(read);
        // The answer sits at the low end of the word, last byte lowest: with length 2, rx[0] is
        // bits 8-15 and rx[1] bits 0-7.
        for (size_t i = 0; i < length; i++)
            rx[i] = static_cast<u8>(value >> ((length - 1 - i) * 8));
        for (int r : {rcSend, rcEnd, read < 0 ? static_cast<int>(read) : 0})
            if (rc >= 0)
                rc = r;
        if (rc < 0)
            return rc;
        if (transferred)
            *transferred = length;
        return 0;
    }

    // Pipe transfers are rounded up to whole 32-bit words: 21 bytes become 24. The extra bytes go
    // out as zeros, and their answers are not copied to rx.
    const size_t padded = (length + 3) / 4 * 4;
    std::vector<u8> buffer(padded, 0);
    std::memcpy(buffer.data(), tx, length);

    const int previous = dataPerif();
    const bool previousOut = dataPerifOutputEnabled();

    writeRegister(TPX3_PERIF_SPI, SPI_STG, FLASH_SELECT | FLASH_PIPE | TPX3_CMD_FLASH_FLASH_DIVIDER, false);
    switchDataPerif(TPX3_PERIF_SPI, true);
    setOutputDataSize(padded);
    // Bytes that did not go out bring nothing back: no wait for them.
    int rc = sendData(buffer.data(), padded, true);
    // Clears the sent bytes, so that after a failed send rx gets zeros and not an echo of tx.
    std::fill(buffer.begin(), buffer.end(), 0);
    if (rc >= 0)
        rc = receiveData(buffer.data(), padded, true);
    std::memcpy(rx, buffer.data(), length);
    writeRegister(TPX3_PERIF_SPI, SPI_STG, FLASH_PIPE | TPX3_CMD_FLASH_FLASH_DIVIDER, false);

    // Give the data path back: chip traffic that follows must not reach the SPI bus.
    if (previous < 0)
        switchDataPerif(TPX3_PERIF_TPX3, true);
    else if (previous != TPX3_PERIF_SPI)
        switchDataPerif(static_cast<u8>(previous), previousOut);

    if (rc < 0)
        return rc;
    if (transferred)
        *transferred = length;
    return 0;
}

int Tpx3CmdMgr::kyzFlashInfo(u8* out)
{
    if (!out)
        return log(TPX3_ERR_BUFFER, ERR, "Flash identification without buffer");
    // The 20 zeros after the command only keep the transfer running while the flash answers.
    u8 tx[21] = {CMD_READ_ID};
    return flashReadWrite(tx, out, sizeof(tx), nullptr);
}

bool Tpx3CmdMgr::isKyzFlashConnected()
{
    u8 info[30] = {0};
    if (kyzFlashInfo(info) != 0)
        return false;
    // The identification starts at index 1, because info[0] was received while the command byte
    // was still going out.
    return info[1] == 0x20 && info[2] == 0xBB && info[3] == 0x18;
}

int Tpx3CmdMgr::kyzFlashWaitReady()
{
    const double deadline = steadyTime() + mFlashBusyTimeout;
    // The status is read before the clock is checked, so at least one read happens whatever the
    // timeout, and a flash found ready counts as success even past the deadline.
    for (;;) {
        u8 tx[2] = {CMD_READ_STATUS, 0x00};
        u8 rx[2] = {0, 0};
        const int rc = flashReadWrite(tx, rx, sizeof(tx), nullptr);
        if (rc < 0)
            return log(TPX3_ERR_FLASH, ERR, "Flash status could not be read (rc=%d)", rc);
        if (!(rx[1] & 1))
            return 0;
        if (steadyTime() > deadline)
            return log(TPX3_ERR_FLASH, ERR, "Flash stays busy (status %02X)", unsigned(rx[1]));
    }
}

int Tpx3CmdMgr::kyzFlashEraseSector(u32 address)
{
    u8 rx[4] = {0};
    const u8 we[1] = {CMD_WRITE_ENABLE};
    // The flash accepts an erase only after a write enable sent as a transaction of its own, hence
    // two calls. If the first fails, the erase is not sent.
    int rc = flashReadWrite(we, rx, 1, nullptr);
    // The address goes out as 24 bits, high byte first: 0x123456 gives D8 12 34 56. Bits 24-31 are
    // dropped.
    const u8 erase[4] = {CMD_SECTOR_ERASE, static_cast<u8>(address >> 16), static_cast<u8>(address >> 8),
                         static_cast<u8>(address)};
    if (rc >= 0)
        rc = flashReadWrite(erase, rx, 4, nullptr);
    if (rc < 0)
        return log(TPX3_ERR_FLASH, ERR, "Flash sector erase at %06X not sent (rc=%d)", address, rc);
    return kyzFlashWaitReady();
}

int Tpx3CmdMgr::kyzFlashReadData(u32 address, u8* data, size_t length)
{
    if (length > 0 && !data)
        return log(TPX3_ERR_BUFFER, ERR, "Flash read without buffer");
    const size_t chunkMax = std::min(length, TPX3_CMD_FLASH_READ_CHUNK);
    std::vector<u8> tx(chunkMax + 4, 0), rx(chunkMax + 4, 0);

    // With SPI already selected, flashReadWrite finds it as the previous peripheral and does not
    // switch back after each chunk.
    switchDataPerif(TPX3_PERIF_SPI, true);
    flashReadWrite(tx.data(), rx.data(), 1, nullptr);

    int rc = 0;
    // Each chunk is a new read command with its own address: 25000 bytes are read as 10240, 10240
    // and 4520. Chunks copied before a failure stay in data.
    for (size_t pos = 0; pos < length;) {
        const size_t chunk = std::min(TPX3_CMD_FLASH_READ_CHUNK, length - pos);
        tx[0] = CMD_READ;
        tx[1] = static_cast<u8>(address >> 16);
        tx[2] = static_cast<u8>(address >> 8);
        tx[3] = static_cast<u8>(address);
        const int r = flashReadWrite(tx.data(), rx.data(), chunk + 4, nullptr);
        if (r < 0) {
            // A chunk that did not arrive makes the whole read fail.
            rc = r;
            break;
        }
        // The first 4 received bytes overlap the command and address, so the data starts at offset
        // 4.
        std::memcpy(data + pos, rx.data() + 4, chunk);
        address += static_cast<u32>(chunk);
        pos += chunk;
    }

    // Also reached after a failed chunk, so chip traffic gets the data path back either way.
    switchDataPerif(TPX3_PERIF_TPX3, true);
    return rc;
}

int Tpx3CmdMgr::kyzFlashWritePage(u32 address, const u8* data, size_t length)
{
    if (length > TPX3_CMD_FLASH_PAGE_SIZE)
        return log(TPX3_ERR_ARG, ERR, "Flash page write of %zu bytes (at most %zu)", length, TPX3_CMD_FLASH_PAGE_SIZE);
    if (length > 0 && !data)
        return log(TPX3_ERR_BUFFER, ERR, "Flash page write without data");
    // The transfer is 260 bytes whatever the length: command, address and 256 data bytes, those
    // past length being zero.
    std::vector<u8> tx(TPX3_CMD_FLASH_PAGE_SIZE + 4, 0), rx(TPX3_CMD_FLASH_PAGE_SIZE + 4, 0);

    const u8 we[1] = {CMD_WRITE_ENABLE};
    int rc = flashReadWrite(we, rx.data(), 1, nullptr);

    tx[0] = CMD_PAGE_PROGRAM;
    tx[1] = static_cast<u8>(address >> 16);
    tx[2] = static_cast<u8>(address >> 8);
    tx[3] = static_cast<u8>(address);
    if (length)
        std::memcpy(tx.data() + 4, data, length);
    if (rc >= 0)
        rc = flashReadWrite(tx.data(), rx.data(), tx.size(), nullptr);
    // Wait for the end of a program that may have started before reporting.
    const int ready = kyzFlashWaitReady();
    // A failed transfer takes precedence over the result of the wait.
    if (rc < 0)
        return log(TPX3_ERR_FLASH, ERR, "Flash page program at %06X failed (rc=%d)", address, rc);
    return ready;
}

} // namespace HwKyz
