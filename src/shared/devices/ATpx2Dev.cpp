/*
 * Keeps the host-side copies of DACs, pixel configuration and chip configuration for Timepix2
 * devices, and replays them after a reset. setDacs checks a block of values and hands them one by
 * one to the virtual setDac, whose base form only records them in a flat array, 20 places a chip.
 * mCopyLock guards the DAC and pixel copies; the setters take it themselves, so the recovery works
 * from snapshots and calls them with the lock free.
 */
#include "devices/ATpx2Dev.h"

#include "devices/ValueRange.h"

#include <algorithm>
#include <vector>

ATpx2Dev::ATpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath)
    : AHwDevBase(std::move(name), host, std::move(logDir), std::move(iniPath), rv::CHIPTYPE_TPX2)
{
    mTpx2Info.value1 = 1000;
    mTpx2Info.value2 = 1.5;
    mTpx2Info.value3 = 0.000236;
}

int ATpx2Dev::initDevice()
{
    openRun(); // a new open: the next closeRun releases again
    std::string fileName = deviceFileName(true);
    loadSettings(mIniPath.c_str());
    openDeviceLog(fileName, mDebugLog);
    createParamMgrs();
    return 0;
}

int ATpx2Dev::closeDevice() { return closeDeviceBase(false); }

rv::IData* ATpx2Dev::lastData()
{
    return lastDataFrame<u32>(5, [this](u32* data, size_t count) { return readMatrix(data, count, true); });
}

int ATpx2Dev::refuseDacsGiven(const u16* values, size_t count) const
{
    if (!values)
        return logError(rv::ERR_INVALID_ARG, "Set DACs: no DAC values given");
    // The block describes one chip at most; for several chips the same values are repeated, not
    // split.
    if (count == 0 || count > DACS_PER_CHIP)
        return logError(rv::ERR_INVALID_ARG, "Set DACs: %zu DAC values given, out of range (1 to %u)", count,
                        DACS_PER_CHIP);
    return 0;
}

int ATpx2Dev::setDacs(const u16* values, size_t count, int chip)
{
    if (int rc = refuseDacsGiven(values, count))
        return rc;
    // The cast keeps the comparison signed; compared as unsigned, the -1 that selects all chips
    // would look like a huge index and be refused.
    if (chip < -1 || chip >= static_cast<int>(mChipCount))
        return logError(rv::ERR_INVALID_ARG, "Invalid chip index (%d, the device has %u chips)", chip, mChipCount);
    // no values at all would be taken without a DAC set
    if (int rc = refuseDacValueCount(*this, values, count, DACS_PER_CHIP))
        return rc;
    int first = 0;
    for (u32 c = 0; c < mChipCount; c++) {
        if (chip != -1 && static_cast<int>(c) != chip)
            continue;
        for (size_t i = 0; i < count; i++) {
            int rc = setDac(c, static_cast<u32>(i), values[i]);
            // Later failures do not replace the first, and the loop goes on so that one refused
            // DAC does not keep the others from being set.
            if (rc != 0 && first == 0)
                first = rc;
        }
    }
    return first;
}

int ATpx2Dev::devTpx2Info(rv::_DevTpx2Info* info) const
{
    if (info)
        *info = mTpx2Info;
    return 0;
}

int ATpx2Dev::setDac(u32 chip, u32 index, u16 value)
{
    // an index of 20 or more would land on the next chip's values, and a
    // chip number from nowhere would grow the copy without bound
    if (index >= DACS_PER_CHIP || chip >= MAX_DAC_CHIPS)
        return logError(rv::ERR_INVALID_ARG, "Invalid DAC %u of chip %u", index, chip);
    size_t pos = static_cast<size_t>(chip) * DACS_PER_CHIP + index;
    // Held over the size check, the growth and the store together, so two threads cannot both grow
    // from the same old copy and lose one of the values.
    std::lock_guard<std::mutex> lk(mCopyLock);
    // Chip 2, index 5 lands at 45; a copy of 40 values then grows to 46, with 40 to 44 reading 0
    // until they are set.
    if (pos >= mDacs.size()) {
        // grow the copy, keeping what it holds; new places are 0
        std::vector<u16> grown(pos + 1, 0);
        std::copy(mDacs.data(), mDacs.data() + mDacs.size(), grown.begin());
        mDacs.assignData(grown.data(), grown.size());
    }
    mDacs.data()[pos] = value;
    return 0;
}

int ATpx2Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (!cfg && size > 0)
        return logError(rv::ERR_INVALID_ARG, "Invalid pixel configuration (null)");
    // The base only records the bytes and sends nothing; size 0 with a null pointer is accepted.
    std::lock_guard<std::mutex> lk(mCopyLock);
    mPixelCfg.assignData(cfg, size);
    return 0;
}

int ATpx2Dev::setConfig(rv::_Tpx2Config config)
{
    mConfig = config;
    return 0;
}

bool ATpx2Dev::reinitDeviceAfterError()
{
    if (resetDevice() != 0 && resetDevice() != 0)
        return false;
    // Copied out under the lock and replayed after its release, since setPixelCfg locks the same
    // mutex and rewrites the same buffer.
    std::vector<u8> cfg;
    {
        std::lock_guard<std::mutex> lk(mCopyLock);
        cfg.assign(mPixelCfg.data(), mPixelCfg.data() + mPixelCfg.size());
    }
    if (setPixelCfg(cfg.data(), cfg.size()) != 0)
        return false;
    // each chip gets its own 20 values back
    std::vector<u16> dacs;
    {
        std::lock_guard<std::mutex> lk(mCopyLock);
        dacs.assign(mDacs.data(), mDacs.data() + mDacs.size());
    }
    for (u32 c = 0; c < mChipCount; c++) {
        size_t start = static_cast<size_t>(c) * DACS_PER_CHIP;
        // Chips past the end of the copy were never given DACs and are skipped. With 50 stored
        // values, chips 0 and 1 get 20 each, chip 2 gets the last 10, and chip 3 would start at 60
        // and ends the loop.
        if (start >= dacs.size())
            break;
        // At least 1 because start is below the size, which matters as setDacs refuses an empty
        // block.
        size_t n = std::min<size_t>(DACS_PER_CHIP, dacs.size() - start);
        if (setDacs(dacs.data() + start, n, static_cast<int>(c)) != 0)
            return false;
    }
    if (setBias(mBias) != 0)
        return false;
    // The erase comes last, once the settings are back, and its result decides the recovery's.
    return eraseMatrix() == 0;
}
