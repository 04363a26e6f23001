// BqxMpx3Dev: the external bias module, and the host's configuration kept in
// the SPI flash of the active chip row. The image at address 0 is "QSTG",
// the blob size (32 bits, big-endian) and the blob as the host's settings
// object serialises it, padded to a multiple of 1024 bytes; it is written in
// 256-byte pages into erased 64 KiB sectors and read in chunks of 10236
// bytes.
#include "tiledmpx3/BqxMpx3Dev.h"
#include "BiasVoltage.h"

#include "rv/IParam.h"
#include "runtime/StrUtils.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace HwKyz {

namespace {

// The magic takes bytes 0 to 3 and the blob size bytes 4 to 7, so the blob starts at byte 8 of the
// image.
constexpr u64 HEADER_SIZE = 8;
constexpr u64 IMAGE_UNIT = 1024;
constexpr u64 SECTOR_SIZE = 65536;
constexpr u64 PAGE_SIZE = 256;
constexpr u64 READ_CHUNK = 10236;
constexpr u8 MAGIC[4] = {'Q', 'S', 'T', 'G'};

// The unit must not be zero. With a unit of 1024, 1 and 1024 both give 1024, 1025 gives 2048, and
// 0 stays 0.
u64 roundUp(u64 value, u64 unit) { return (value + unit - 1) / unit * unit; }

bool hasMagic(const u8* data) { return std::memcmp(data, MAGIC, sizeof MAGIC) == 0; }

// Needs at least eight readable bytes and does not look at the magic, so callers test hasMagic
// first. Bytes 00 00 28 00 at positions 4 to 7 give 10240. Each byte is widened before the shift,
// so a high top byte cannot run into a sign bit.
u64 storedSize(const u8* data)
{
    return static_cast<u64>(data[4]) << 24 | static_cast<u64>(data[5]) << 16 | static_cast<u64>(data[6]) << 8 |
           static_cast<u64>(data[7]);
}

} // namespace

// ---- bias module ---------------------------------------------------------------------------

void BqxMpx3Dev::initBiasModule()
{
    // A device without a bias module object is a normal case: the method leaves quietly and the
    // firmware and calibration texts stay as they were. The same holds when initialize returns a
    // negative value.
    if (!mBiasMod)
        return;
    logFunction("Init bias module");
    if (mBiasMod->initialize() < 0)
        return;
    if (!mBiasMod->biasModulePresent()) {
        logError(0, "Bias module not connected");
        return;
    }
    mBiasFirmware = mBiasMod->firmware();
    mBiasCalibDate = mBiasMod->calibDate();
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->logNoTime(DBG, "\n");
    }
    logDbg("BiasModule Connected: %d", 1);
    logDbg("BiasModule Firmware: %s", mBiasFirmware.c_str());
    logDbg("BiasModule Calib Date: %s", mBiasCalibDate.c_str());
    logDbg("BiasModule Min: %f, Max: %f", mBiasMod->biasMin(), mBiasMod->biasMax());
}

// The voltage is checked by refuseBiasVoltage before the device lock is taken, then clamped to the
// limits in mMpxInfo under the lock. With limits of -100 and 200, a request for 250 that passes
// the first check reaches the module as 200.
int BqxMpx3Dev::setBias(double volts)
{
    if (!mConnected)
        return logError(-1, "Device not connected");
    logFunction("Set Bias");
    if (int rc = refuseBiasVoltage(*this, volts))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mConnected || !mCmdMgr) // a close on another thread released the board meanwhile
        return logError(-1, "Device not connected");
    const double lo = mMpxInfo.biasMin, hi = mMpxInfo.biasMax;
    // Limits that are both zero within 0.0001 count as having no bias module, even if the module
    // object exists. Without this test the clamp below would turn every request into about 0
    // volts.
    if (!mBiasMod || (cmpf(lo, 0.0, 1e-4) && cmpf(hi, 0.0, 1e-4)))
        return logError(0, "Bias module not present.");
    volts = std::min(std::max(volts, lo), hi); // the module's range holds
    return mBiasMod->setVolts(volts);
}

// Either pointer may be null, and only that value is then left out; two null pointers are refused.
// Without a module the result is 0 and the caller's variables keep their old contents, so callers
// should set them beforehand.
int BqxMpx3Dev::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    ThreadLock lock(const_cast<ThreadSyncObject*>(&mDevLock)); // keeps the module while it is read
    if (!mBiasMod)
        return 0;
    if (!mRun.acquiring()) // during an acquisition the last sensed values stand
        mBiasMod->updateSense();
    if (volts)
        *volts = mBiasMod->senseVolt();
    if (amps)
        *amps = mBiasMod->senseCurrent();
    return 0;
}

// ---- configuration kept in the row flash ---------------------------------------------------

bool BqxMpx3Dev::hasConfigurationInDevice() const
{
    const_cast<BqxMpx3Dev*>(this)->logFunction("Has configuration in flash");
    ThreadLock lock(const_cast<ThreadSyncObject*>(&mDevLock)); // keeps the command manager while reading
    if (!mCmdMgr || mRun.acquiring())
        return false;
    std::vector<u8> data(IMAGE_UNIT, 0);
    const int rc = mCmdMgr->rowFlashReadData(static_cast<u8>(mCmdMgr->activeRow()), 0, data.data(), 1020);
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->logBuffer(DBG, data.data(), 51, "Flash data:");
    }
    return rc == 0 && hasMagic(data.data());
}

// Raises a progress event with the lock released and takes the lock again afterwards. The result
// is false when the command manager has gone or an acquisition has begun in that gap, and the
// caller must then stop using the flash. If the caller had already unlocked, the event is raised,
// nothing is locked again and the result is true.
bool BqxMpx3Dev::raiseFlashProgress(u32 event, long now, long* last, ThreadLockManual& lk)
{
    // Repeated percentages are swallowed, which keeps the lock held through most small steps. As
    // callers start with a last value of 0, no event is raised for 0 percent.
    if (now == *last)
        return true;
    *last = now;
    const bool held = lk.unlock();
    mRun.raise(event, now, false);
    if (!held)
        return true;
    lk.lock();
    return mCmdMgr != nullptr && !mRun.acquiring();
}

// Reads the header first to learn the size, then reads the whole image again from address 0 and
// hands the blob to the settings object. That object is not touched until every chunk has been
// read, so a failed read leaves it unchanged.
int BqxMpx3Dev::loadConfigurationFromDevice(rv::ISettingsBin* settings)
{
    logFunction("Load configuration from flash");
    // released for every event and failure text: the host's callbacks may call back in
    ThreadLockManual lk(&mDevLock);
    if (!settings) {
        lk.unlock();
        return logError(rv::ERR_INVALID_ARG, "No settings object to load the configuration into");
    }
    if (!mCmdMgr) {
        lk.unlock();
        return logError(-1, "Device not connected");
    }
    if (mRun.acquiring()) {
        lk.unlock();
        return logError(rv::ERR_FLASH, "Cannot read the flash while an acquisition is running.");
    }
    const u8 row = static_cast<u8>(mCmdMgr->activeRow());

    std::vector<u8> buffer(IMAGE_UNIT, 0);
    int rc = mCmdMgr->rowFlashReadData(row, 0, buffer.data(), 1020);
    if (rc != 0) {
        lk.unlock();
        return logError(rv::ERR_FLASH, "Loading flash data failed (rc=%d)", rc);
    }
    if (!hasMagic(buffer.data())) {
        lk.unlock();
        return logError(rv::ERR_FLASH, "Invalid data in flash.");
    }
    // a size this device never stores would reach past the image's place
    const u64 size = storedSize(buffer.data());
    if (size > CONFIG_MAX_SIZE) {
        lk.unlock();
        return logError(rv::ERR_FLASH, "Invalid data in flash.");
    }

    const u64 total = size + HEADER_SIZE;
    // the last chunk may end up to one chunk past the image
    buffer.assign(static_cast<size_t>(roundUp(total, IMAGE_UNIT) + READ_CHUNK), 0);
    u64 remaining = roundUp(total, IMAGE_UNIT);
    long progress = 0;
    // For a blob of 20000 bytes, total is 20008 and the padded length 20480. The loop reads 10236
    // bytes at offsets 0 and 10236, reaching 20472; the 8 bytes left are padding and are not read.
    for (u64 offset = 0; offset < total; offset += READ_CHUNK) {
        const u64 n = std::min(READ_CHUNK, remaining);
        rc = mCmdMgr->rowFlashReadData(row, static_cast<u32>(offset), buffer.data() + offset, static_cast<size_t>(n));
        {
            ThreadLock logLock(&mLogLock);
            if (mLog)
                mLog->logBuffer(DBG, buffer.data() + offset, static_cast<size_t>(n), "Read flash data:");
        }
        if (rc != 0) {
            lk.unlock();
            return logError(rv::ERR_FLASH, "Error reading flash (rc=%d)", rc);
        }
        // An empty blob still has a header to read, so the zero size must be kept out of the
        // division.
        const long now = size ? static_cast<long>(offset * 100 / size) : 0;
        if (!raiseFlashProgress(11, now, &progress, lk)) {
            lk.unlock();
            return logError(rv::ERR_FLASH, "Cannot read the flash: the board was closed or an acquisition started");
        }
        remaining -= std::min(remaining, READ_CHUNK);
    }
    lk.unlock();
    // The lock is already released here, so this call only raises the event and its result carries
    // no news.
    raiseFlashProgress(11, 100, &progress, lk);

    if (settings->deserializeFromBuffer(buffer.data() + HEADER_SIZE, size, 0) != 0)
        return logError(rv::ERR_FLASH, "Loading flash data failed");
    return 0;
}

// Builds the complete image in memory, erases the sectors it covers, then writes it page by page.
// Progress runs from 0 to 50 while erasing and from 50 to 100 while writing.
int BqxMpx3Dev::saveConfigurationToDevice(rv::ISettingsBin* settings)
{
    logFunction("Save configuration in flash");
    // released for every event and failure text: the host's callbacks may call back in
    ThreadLockManual lk(&mDevLock);
    if (!settings) {
        lk.unlock();
        return logError(rv::ERR_INVALID_ARG, "No settings object to save");
    }
    if (!mCmdMgr) {
        lk.unlock();
        return logError(-1, "Device not connected");
    }
    if (mRun.acquiring()) {
        lk.unlock();
        return logError(rv::ERR_FLASH, "Cannot write the flash while an acquisition is running.");
    }
    const u8 row = static_cast<u8>(mCmdMgr->activeRow());

    const u64 size = settings->serializeSize(nullptr);
    if (size > CONFIG_MAX_SIZE) {
        lk.unlock();
        return logError(rv::ERR_FLASH, "Cannot save configuration to flash - it is too big.");
    }
    // The extra 1024 bytes cover the padding, so the page loop can read up to the rounded length
    // without leaving the buffer, and the padding is written as zeros.
    std::vector<u8> buffer(static_cast<size_t>(size + HEADER_SIZE + IMAGE_UNIT), 0);
    std::memcpy(buffer.data(), MAGIC, sizeof MAGIC);
    for (int i = 0; i < 4; i++)
        buffer[static_cast<size_t>(4 + i)] = static_cast<u8>(size >> (24 - 8 * i));
    // Serialising comes before the first erase, so a settings object that fails here leaves the
    // stored configuration intact.
    const int serialised = settings->serializeToBuffer(buffer.data() + HEADER_SIZE, size, 0);
    if (serialised != 0)
        return serialised;

    // A blob of 70000 bytes makes an image of 70008: length becomes 70656, which is 276 pages, and
    // sectors becomes 2, at addresses 0 and 65536.
    const u64 length = roundUp(size + HEADER_SIZE, IMAGE_UNIT);
    const u64 sectors = roundUp(size + HEADER_SIZE, SECTOR_SIZE) / SECTOR_SIZE;
    long progress = 0;
    auto report = [&](long now) { return raiseFlashProgress(10, now, &progress, lk); };
    const char* const interrupted = "Cannot write the flash: the board was closed or an acquisition started";
    for (u64 k = 0; k < sectors; k++) {
        const u32 address = static_cast<u32>(k * SECTOR_SIZE);
        const int rc = mCmdMgr->rowFlashEraseSector(row, address);
        logDbg("Erasing sector at address %04X...", address);
        // Only a negative result stops the erase, whereas reads and page writes treat any non-zero
        // result as a failure.
        if (rc < 0) {
            lk.unlock();
            return logError(rv::ERR_FLASH, "Error erasing flash (rc=%d)", rc);
        }
        if (!report(static_cast<long>(k * 50 / sectors))) {
            lk.unlock();
            return logError(rv::ERR_FLASH, "%s", interrupted);
        }
    }
    for (u64 offset = 0; offset < length; offset += PAGE_SIZE) {
        const size_t n = static_cast<size_t>(std::min(PAGE_SIZE, length - offset));
        const u8* page = buffer.data() + offset;
        {
            ThreadLock logLock(&mLogLock);
            if (mLog)
                mLog->logBuffer(DBG, page, n, "Write flash data:");
        }
        const int rc = mCmdMgr->rowFlashWritePage(row, static_cast<u32>(offset), page, n);
        if (rc != 0) {
            lk.unlock();
            return logError(rv::ERR_FLASH, "Error writting flash (rc=%d)", rc);
        }
        if (!report(static_cast<long>(50 + offset * 50 / length))) {
            lk.unlock();
            return logError(rv::ERR_FLASH, "%s", interrupted);
        }
    }
    lk.unlock();
    report(100);
    return 0;
}

} // namespace HwKyz
