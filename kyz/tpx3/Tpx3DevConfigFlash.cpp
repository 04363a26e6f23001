// Tpx3Dev: the host's device configuration kept in the board's configuration
// flash. The block at CONFIG_FLASH_START is "ZOZU", the length L of the
// settings data (32 bits, big-endian) and the L bytes as the host's settings
// object serialises them; it fills whole 64 KiB sectors from there on.
#include "tpx3/Tpx3Dev.h"

#include "rv/IParam.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace HwKyz {

namespace {

// Keeps one host settings object in the board's flash and reads it back. Saving builds the whole
// image in memory, erases the sectors it covers and then programs it page by page; loading reads
// the first KiB, checks its magic and length, and only then reads the full block. All flash access
// runs under mDevLock and after refusedDuringStream has been asked. Saving releases the lock
// around its progress events, so mCmdMgr has to be checked again after each one.
constexpr u32 CONFIG_FLASH_START = 0x300000;
constexpr u64 CONFIG_MAX_SIZE = 0xA00000; // 10 MiB of settings data
constexpr u64 TPX3_DEV_CONFIG_FLASH_HEADER_SIZE = 8;
constexpr u64 READ_UNIT = 1024;
constexpr u64 TPX3_DEV_CONFIG_FLASH_SECTOR_SIZE = 65536;
constexpr u64 TPX3_DEV_CONFIG_FLASH_PAGE_SIZE = 256;
constexpr u8 TPX3_DEV_CONFIG_FLASH_MAGIC[4] = {'Z', 'O', 'Z', 'U'};

// Adding unit - 1 before the integer division lifts a partial unit to the next whole one and
// leaves exact multiples alone: 1032 in units of 1024 gives 2055 / 1024 = 2, so 2048.
u64 tpx3DevConfigFlashRoundUp(u64 value, u64 unit) { return (value + unit - 1) / unit * unit; }

bool tpx3DevConfigFlashHasMagic(const u8* data) { return std::memcmp(data, TPX3_DEV_CONFIG_FLASH_MAGIC, sizeof(TPX3_DEV_CONFIG_FLASH_MAGIC)) == 0; }

// Bytes 4 to 7 hold the length, so 00 00 04 00 reads as 1024. Each byte is widened before its
// shift because a plain int shifted by 24 could run into the sign bit.
u64 storedLength(const u8* data)
{
    return static_cast<u64>(data[4]) << 24 | static_cast<u64>(data[5]) << 16 | static_cast<u64>(data[6]) << 8 |
           static_cast<u64>(data[7]);
}

} // namespace

bool Tpx3Dev::hasConfigurationInDevice() const
{
    logFunction("Has configuration in flash");
    ThreadLock lk(&mDevLock); // keeps the command manager while reading
    if (!mCmdMgr || const_cast<Tpx3Dev*>(this)->refusedDuringStream("read the board flash"))
        return false;
    std::vector<u8> data(READ_UNIT, 0);
    const int rc = mCmdMgr->kyzFlashReadData(CONFIG_FLASH_START, data.data(), data.size());
    if (mLog)
        mLog->logBuffer(DBG, data.data(), 51, "Flash data:");
    // Only the magic is compared, not the length, so true does not promise that a load will
    // succeed. After a failed read the result is false whatever the buffer holds.
    return rc == 0 && tpx3DevConfigFlashHasMagic(data.data());
}

int Tpx3Dev::loadConfigurationFromDevice(rv::ISettingsBin* settings)
{
    logFunction("Load configuration from flash");
    ThreadLock lk(&mDevLock);
    if (!settings)
        return log(rv::ERR_INVALID_ARG, ERR, "No settings object to load the configuration into");
    if (!mCmdMgr)
        return log(rv::ERR_FLASH, ERR, "Loading flash data failed: board not open");
    if (refusedDuringStream("load the configuration from the board flash"))
        return HwAcqRun::BUSY_CODE;

    std::vector<u8> data(READ_UNIT, 0);
    int rc = mCmdMgr->kyzFlashReadData(CONFIG_FLASH_START, data.data(), data.size());
    if (rc != 0)
        return log(rv::ERR_FLASH, ERR, "Loading flash data failed (rc=%d)", rc);
    if (!tpx3DevConfigFlashHasMagic(data.data()))
        return log(rv::ERR_FLASH, ERR, "Invalid data in flash.");

    // A length this writer never stores is not followed: the block would
    // reach beyond the region kept for it.
    const u64 length = storedLength(data.data());
    if (length > CONFIG_MAX_SIZE)
        return log(rv::ERR_FLASH, ERR, "Invalid data in flash.");

    const u64 total = length + TPX3_DEV_CONFIG_FLASH_HEADER_SIZE;
    const u64 readLength = tpx3DevConfigFlashRoundUp(total, READ_UNIT);
    // The spare READ_UNIT makes room for the rounded read: a length of 1020 gives a total of 1028,
    // a read of 2048 bytes and a buffer of 2052.
    data.assign(static_cast<size_t>(total + READ_UNIT), 0);
    rc = mCmdMgr->kyzFlashReadData(CONFIG_FLASH_START, data.data(), static_cast<size_t>(readLength));
    if (mLog)
        mLog->logBuffer(DBG, data.data(), static_cast<size_t>(total), "Read flash data:");
    if (rc != 0)
        return log(rv::ERR_FLASH, ERR, "Loading flash data failed (rc=%d)", rc);

    if (settings->deserializeFromBuffer(data.data() + TPX3_DEV_CONFIG_FLASH_HEADER_SIZE, length, 0) != 0)
        return log(rv::ERR_FLASH, ERR, "Loading flash data failed");
    return 0;
}

// Returns false when the board was closed while the lock was released; the caller must then leave
// mCmdMgr alone. An unchanged percentage returns true at once, with the lock kept and no event
// raised.
bool Tpx3Dev::raiseSaveProgress(u32 progress, u32* last, ThreadLockManual& lk)
{
    if (progress == *last)
        return true;
    *last = progress;
    // Raised without the device lock: the host's callback may call the device.
    lk.unlock();
    raiseEvent(10, static_cast<long>(progress), false);
    lk.lock();
    return mCmdMgr != nullptr;
}

int Tpx3Dev::saveConfigurationToDevice(rv::ISettingsBin* settings)
{
    logFunction("Save configuration in flash");
    ThreadLockManual lk(&mDevLock);
    if (!settings)
        return log(rv::ERR_INVALID_ARG, ERR, "No settings object to save");
    if (!mCmdMgr)
        return log(rv::ERR_FLASH, ERR, "Cannot save configuration to flash: board not open");
    if (refusedDuringStream("save the configuration to the board flash"))
        return HwAcqRun::BUSY_CODE;

    const u64 length = settings->serializeSize(nullptr);
    if (length > CONFIG_MAX_SIZE)
        return log(rv::ERR_FLASH, ERR, "Cannot save configuration to flash - it is too big.");

    // The zeroed READ_UNIT at the end pads the last partial KiB, so the rounded write below stays
    // inside the buffer.
    std::vector<u8> buffer(static_cast<size_t>(length + TPX3_DEV_CONFIG_FLASH_HEADER_SIZE + READ_UNIT), 0);
    std::memcpy(buffer.data(), TPX3_DEV_CONFIG_FLASH_MAGIC, sizeof(TPX3_DEV_CONFIG_FLASH_MAGIC));
    for (int i = 0; i < 4; i++)
        buffer[4 + i] = static_cast<u8>(length >> (24 - 8 * i));
    // Serialising comes before the first erase, so a failure here leaves the stored configuration
    // as it was.
    const int serialised = settings->serializeToBuffer(buffer.data() + TPX3_DEV_CONFIG_FLASH_HEADER_SIZE, length, 0);
    if (serialised != 0)
        return serialised;

    const u64 blockSize = TPX3_DEV_CONFIG_FLASH_HEADER_SIZE + length;
    const u64 sectors = tpx3DevConfigFlashRoundUp(blockSize, TPX3_DEV_CONFIG_FLASH_SECTOR_SIZE) / TPX3_DEV_CONFIG_FLASH_SECTOR_SIZE;
    u32 progress = 0;
    // Flash must be erased before it is programmed, and only whole sectors can be. A block of
    // 70000 bytes takes two, at 0x300000 and 0x310000.
    for (u64 i = 0; i < sectors; i++) {
        const u32 address = static_cast<u32>(CONFIG_FLASH_START + i * TPX3_DEV_CONFIG_FLASH_SECTOR_SIZE);
        const int rc = mCmdMgr->kyzFlashEraseSector(address);
        if (mLog)
            mLog->log(DBG, "Erasing sector at address %04X...", address);
        if (rc < 0)
            return log(rv::ERR_FLASH, ERR, "Error erasing flash (rc=%d)", rc);
        // Erasing is the first half of the progress: four sectors give 0, 12, 25 and 37, and the 0
        // raises no event because progress starts there.
        if (!raiseSaveProgress(static_cast<u32>(i * 50 / sectors), &progress, lk))
            return log(rv::ERR_FLASH, ERR, "Cannot save configuration to flash: board closed");
    }

    // Rounding to whole KiB cannot pass the erased area, since a 64 KiB sector is a multiple of
    // READ_UNIT.
    const u64 writeSize = tpx3DevConfigFlashRoundUp(blockSize, READ_UNIT);
    for (u64 offset = 0; offset < writeSize; offset += TPX3_DEV_CONFIG_FLASH_PAGE_SIZE) {
        const size_t n = static_cast<size_t>(std::min(TPX3_DEV_CONFIG_FLASH_PAGE_SIZE, writeSize - offset));
        const u8* page = buffer.data() + offset;
        if (mLog)
            mLog->logBuffer(DBG, page, n, "Write flash data:");
        const int rc = mCmdMgr->kyzFlashWritePage(static_cast<u32>(CONFIG_FLASH_START + offset), page, n);
        if (rc != 0)
            return log(rv::ERR_FLASH, ERR, "Error writting flash (rc=%d)", rc);
        // Programming covers the second half: with 2048 bytes to write, the first page reports 50
        // and the last, at offset 1792, reports 93.
        if (!raiseSaveProgress(static_cast<u32>(offset * 50 / writeSize + 50), &progress, lk))
            return log(rv::ERR_FLASH, ERR, "Cannot save configuration to flash: board closed");
    }
    lk.unlock();
    raiseSaveProgress(100, &progress, lk);
    return 0;
}

} // namespace HwKyz
