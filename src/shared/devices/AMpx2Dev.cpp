/*
 * Keeps the last pixel configuration, DACs and Timepix clock given to a Medipix2/Timepix device so
 * that they can be replayed after an error. The setters store copies under mCopyLock (the clock is
 * atomic), and reinitDeviceAfterError feeds them back through the same virtual setters, so a
 * device class's overrides send them. The DAC checks only judge values against the chain's chip
 * count and type; they store nothing.
 */
#include "devices/AMpx2Dev.h"

#include "codecs/Mpx2DacStream.h"

#include "devices/ValueRange.h"

#include <algorithm>
#include <cmath>

AMpx2Dev::AMpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath)
    : AHwDevBase(std::move(name), host, std::move(logDir), std::move(iniPath), rv::CHIPTYPE_TPX)
{
    mMpx2Info.value1 = 1000;
    mMpx2Info.value2 = 1.5;
    mMpx2Info.value3 = 0.000236;
}

int AMpx2Dev::initDevice()
{
    openRun(); // a new open: the next closeRun releases again
    std::string fileName = deviceFileName(false);
    loadSettings(hostSettingsPath(fileName).c_str());
    openDeviceLog(fileName, mDebugLog);
    createParamMgrs();
    return 0;
}

int AMpx2Dev::closeDevice() { return closeDeviceBase(false); }

rv::IData* AMpx2Dev::lastData()
{
    // Frames are fetched through the virtual readMatrix, so a device class that overrides it
    // supplies the data here too.
    return lastDataFrame<u16>(2, [this](u16* data, size_t count) { return readMatrix(data, count, true); });
}

int AMpx2Dev::setDacs(const u16* values, size_t count, int chip)
{
    return setMpx2Dacs(values, count, chip, 0, 0, 0, 0);
}

int AMpx2Dev::devMpx2Info(rv::_DevMpx2Info* info) const
{
    if (info)
        *info = mMpx2Info;
    return 0;
}

int AMpx2Dev::setMpx2Dacs(const u16* values, size_t count, int chip, int, int, int, u32)
{
    // Null with a count of 0 passes and stores an empty copy; the recovery makes such a call when
    // no DACs were ever stored.
    if (!values && count > 0)
        return logError(rv::ERR_INVALID_ARG, "Invalid DAC values (null)");
    std::lock_guard<std::mutex> lk(mCopyLock);
    if (chip < 0) {
        mDacs.assignData(values, count);
        // A load for all chips supersedes earlier single-chip ones; if they stayed, the recovery
        // would replay them over the newer values.
        mChipDacs.clear();
    } else {
        mChipDacs[chip].assign(values, values + count);
    }
    return 0;
}

size_t AMpx2Dev::dacsPerChip() const { return size_t(mTimepix ? TPX_DAC_COUNT : MPX2_DAC_COUNT); }

int AMpx2Dev::refuseDacTable(const u16* values, size_t count, int chip, int senseChip, int senseDac,
                             int extDac) const
{
    // Must come first: the checks below read the values.
    if (!values)
        return logError(rv::ERR_BUFFER, "Set DACs: no DAC values given");
    if (int rc = refuseDacCount(*this, values, count, mChipCount, dacsPerChip(), rv::ERR_INVALID_ARG))
        return rc;
    if (int rc = refuseDacLoad(values, count, chip))
        return rc;
    return refuseDacSense(*this, senseChip, senseDac, extDac, mChipCount);
}

int AMpx2Dev::refuseDacValues(const u16* values, size_t count) const
{
    return refuseMpx2DacValues(*this, values, count, dacsPerChip(), mTimepix);
}

int AMpx2Dev::refuseDacLoad(const u16* values, size_t count, int chip) const
{
    if (int rc = refuseDacChip(*this, chip, mChipCount))
        return rc;
    // no more than the chain's values are read
    return refuseMpx2DacValues(*this, values, std::min(count, size_t(mChipCount) * dacsPerChip()), dacsPerChip(),
                               mTimepix);
}

u16 AMpx2Dev::pixelCfgWord(u8 cfg, bool timepix)
{
    // chip bit for host bits 0..7; host bit 1 is the inverted one
    static const u16 TPX[8] = {0x0080, 0x2000, 0x0100, 0x1000, 0x0400, 0x0800, 0x0200, 0x0040};
    static const u16 MPX[8] = {0x0001, 0x0200, 0x0080, 0x0040, 0x0100, 0x1000, 0x0400, 0x0800};
    const u16* map = timepix ? TPX : MPX;
    u16 word = 0;
    for (int bit = 0; bit < 8; bit++) {
        bool set = (cfg >> bit) & 1;
        // Bit 1 contributes its chip bit when clear. For Timepix, cfg 0x00 gives 0x2000, 0x01
        // gives 0x2080 and 0x03 gives 0x0080.
        if (bit == 1 ? !set : set)
            word |= map[bit];
    }
    return word;
}

int AMpx2Dev::setExtDacValue(double volts)
{
    return refuseExtDacVoltage(*this, volts);
}

int AMpx2Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (!cfg && size > 0)
        return logError(rv::ERR_INVALID_ARG, "Invalid pixel configuration (null)");
    {
        // Stored before the connection check, so a configuration refused with -1 below is still
        // the one a later recovery replays. The lock ends with this block and is not held during
        // writeMatrix.
        std::lock_guard<std::mutex> lk(mCopyLock);
        mPixelCfg.assignData(cfg, size);
    }
    if (!mConnected || mNoChip)
        return logError(-1, "Device not connected or no chip");
    std::vector<u16> words(size);
    for (size_t i = 0; i < size; i++)
        words[i] = pixelCfgWord(cfg[i], mTimepix);
    return writeMatrix(words.data(), size, false);
}

int AMpx2Dev::setTimepixClock(double* clock)
{
    // A null clock leaves the stored one as it is and still returns 0.
    if (clock)
        mTimepixClock = *clock;
    return 0;
}

bool AMpx2Dev::reinitDeviceAfterError()
{
    // The second call runs only when the first fails, so a reset gets two tries.
    if (resetDevice() != 0 && resetDevice() != 0)
        return false;
    // replay from copies: the device classes' overrides update the stored ones
    std::vector<u8> cfg;
    {
        std::lock_guard<std::mutex> lk(mCopyLock);
        cfg.assign(mPixelCfg.data(), mPixelCfg.data() + mPixelCfg.size());
    }
    if (setPixelCfg(cfg.data(), cfg.size()) != 0)
        return false;
    std::vector<u16> all;
    std::map<int, std::vector<u16>> perChip;
    {
        // Copied under the lock but replayed after its release: setMpx2Dacs takes the same
        // non-recursive mutex and would deadlock. It also clears mChipDacs on a load for all
        // chips, so the single-chip values must be saved first.
        std::lock_guard<std::mutex> lk(mCopyLock);
        all.assign(mDacs.data(), mDacs.data() + mDacs.size());
        perChip = mChipDacs;
    }
    // a copy a device sized for Medipix2 chips before it knew its chain
    // holds more values than a chain of Timepix chips takes
    if (!all.empty() && all.size() > mChipCount * dacsPerChip())
        all.resize(mChipCount * dacsPerChip());
    // Goes before the single-chip loads, which then override their own chips. It is skipped only
    // when nothing but single-chip values is stored.
    if ((!all.empty() || perChip.empty()) && setMpx2Dacs(all.data(), all.size(), -1, 0, 0, 0, 0) != 0)
        return false;
    for (const auto& chip : perChip)
        if (setMpx2Dacs(chip.second.data(), chip.second.size(), chip.first, 0, 0, 0, 0) != 0)
            return false;
    if (setBias(mBias) != 0)
        return false;
    // setTimepixClock takes a plain double pointer, which the atomic member cannot provide.
    double clock = mTimepixClock;
    if (setTimepixClock(&clock) != 0)
        return false;
    return eraseMatrix() == 0;
}
