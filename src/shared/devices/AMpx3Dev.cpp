/*
 * Gives Medipix3 devices their common behaviour: opening and closing, keeping the last
 * configuration, and turning host settings into chip words and register fields. A pixel
 * configuration is stored first, then translated and passed to the four-argument writeMatrix,
 * which transfers nothing until a device class overrides it. The recovery resets the device and
 * replays the stored pixel configuration, DACs and bias. The pixel copy is guarded by mCopyLock,
 * which setPixelCfg and the recovery release before they go on to a transfer.
 */
#include "devices/AMpx3Dev.h"

#include "codecs/Mpx3Stream.h"

#include <cstring>
#include <vector>

AMpx3Dev::AMpx3Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath)
    : AHwDevBase(std::move(name), host, std::move(logDir), std::move(iniPath), rv::CHIPTYPE_MPX3)
{
    mLogRotate = false;
    mMpx3Info.value1 = 1000;
    mMpx3Info.value2 = 10000.0;
    mMpx3Info.value3 = 10000.0;
    mMpx3Info.value4 = 0.000236;
    // The bytes are laid over the struct as it sits in memory, so they depend on its field order
    // and packing, and sizeof mConfig must not exceed these 11 bytes.
    const u8 defaults[11] = {2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0};
    std::memcpy(&mConfig, defaults, sizeof mConfig);
}

int AMpx3Dev::refuseDacValues(const u16* values, size_t count) const
{
    // The helper gives the index of the first value that does not fit, or count when all fit. With
    // 27 DACs a chip, index 30 is reported as DAC 3 of chip 1.
    const size_t past = values ? mpx3DacPastItsBits(values, count) : count;
    if (past == count)
        return 0;
    return logError(rv::ERR_INVALID_ARG, "Set DACs: DAC %zu of chip %zu out of range (%u, 0 to %u)",
                    past % MPX3_DAC_COUNT, past / MPX3_DAC_COUNT, unsigned(values[past]), mpx3DacMaxValue(past));
}

int AMpx3Dev::refuseSenseDac(u32 chip, u32 dac, u32 chips) const
{
    // The upper limit is printed signed, so a device with no chips shows -1 instead of a wrapped
    // number.
    if (chip >= chips)
        return logError(rv::ERR_INVALID_ARG, "Sense DAC: chip %u out of range (0 to %d)", chip, int(chips) - 1);
    // DAC number d routes sense code d + 1 of the table: past its 27 DACs
    // the chip routes its own voltages, up to the table's last entry
    const u32 last = static_cast<u32>(sizeof MPX3RX_DACS_SENSE) - 2;
    // DAC 30 is the last one accepted: it routes code 31, the final entry of the table.
    if (dac > last)
        return logError(rv::ERR_INVALID_ARG, "Sense DAC: DAC %u out of range (0 to %u)", dac, last);
    return 0;
}

int AMpx3Dev::initDevice()
{
    openRun(); // a new open: the next closeRun releases again
    std::string fileName = deviceFileName(false);
    loadSettings(hostSettingsPath(fileName).c_str());
    openDeviceLog(fileName, true); // always at debug level
    createParamMgrs();
    return 0;
}

int AMpx3Dev::closeDevice()
{
    int rc = closeDeviceBase(true); // the chip IDs stay
    // Cleared after the base has closed, so a message logged during the close can still reach the
    // host.
    mHostLog.set(nullptr, nullptr);
    return rc;
}

rv::IData* AMpx3Dev::lastData()
{
    // Copied once, so the whole frame is read from one counter even if setConfig replaces mConfig
    // meanwhile.
    u8 counter = mConfig.counter;
    return lastDataFrame<u32>(5, [this, counter](u32* data, size_t count) {
        return readMatrix(data, count, counter, true);
    });
}

int AMpx3Dev::devMpx3Info(rv::_DevMpx3Info* info) const
{
    if (info)
        *info = mMpx3Info;
    return 0;
}

int AMpx3Dev::readMatrix(u32* data, size_t count, bool convert)
{
    return readMatrix(data, count, mConfig.counter, convert);
}

int AMpx3Dev::writeMatrix(const u32* data, size_t count, bool convert)
{
    // the host hands the whole matrix, no more and no less
    if (int rc = refuseMatrixSize(*this, data, count, mMpxInfo.pixelCount, rv::ERR_BUFFER))
        return rc;
    return writeMatrix(data, count, mConfig.counter, convert);
}

// The base transfers report success and leave the caller's buffer as it was.
int AMpx3Dev::readMatrix(u32*, size_t, u8, bool) { return 0; }

int AMpx3Dev::writeMatrix(const u32*, size_t, u8, bool) { return 0; }

// Host bits 0 and 1 are inverted into chip bits 0 and 11; host bits 3-7 move to 1-5 and bits 8-12
// to 6-10; the rest are dropped. For example 0x0A19 gives 0x006 + 0x280 + 0x800 = 0xA86, and 0
// gives 0x801.
u32 AMpx3Dev::pixelCfgWord(u16 v)
{
    u32 w = 0;
    if (!(v & 0x0001))
        w |= 0x001;
    w |= static_cast<u32>((v >> 3) & 0x1F) << 1;
    w |= static_cast<u32>((v >> 8) & 0x1F) << 6;
    if (!(v & 0x0002))
        w |= 0x800;
    return w;
}

int AMpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (!cfg && size > 0)
        return logError(rv::ERR_INVALID_ARG, "Invalid pixel configuration (null)");
    {
        std::lock_guard<std::mutex> lk(mCopyLock);
        mPixelCfg.assignData(cfg, size);
    }
    // The copy is already stored here, so a configuration given while no chip is present fails the
    // call but stays available to the recovery.
    if (!mConnected || mNoChip)
        return logError(-1, "Device not connected or no chip");
    size_t n = size / 2; // an odd last byte is ignored
    std::vector<u32> words(n);
    for (size_t i = 0; i < n; i++) {
        u16 v;
        // Copied bytewise because cfg need not be aligned for a u16; the word is taken in the
        // machine's own byte order.
        std::memcpy(&v, cfg + 2 * i, 2);
        words[i] = pixelCfgWord(v);
    }
    // Goes straight to the four-argument form with counter 1, past the whole-matrix size check of
    // the public form, and without conversion since the words are already in chip form.
    return writeMatrix(words.data(), n, static_cast<u8>(1), false);
}

void AMpx3Dev::configToOmr(const rv::_Mpx3Config& cfg, OMR& omr)
{
    omr.columnBlockSelect = cfg.colBlock != 0;
    // Host row blocks count from 1 and the register from 0, so 1 becomes 0 and 8 becomes 7; 0
    // means no row block and only clears the select flag.
    omr.rowBlock = cfg.rowBlock != 0 ? static_cast<u8>((cfg.rowBlock - 1) & 7) : 0;
    omr.rowBlockSelect = cfg.rowBlock != 0;
    omr.colourMode = cfg.colourMode;
    omr.chargeSumming = cfg.csmSpm;
    omr.continuousReadWrite = cfg.crwSrw;
    omr.counterDepth = cfg.counterDepth & 3;
    omr.discCsmSpm = cfg.discCsmSpm;
    omr.equalization = cfg.equalization;
    omr.gain = cfg.gainMode & 3;
    omr.polarity = cfg.polarity;
    // the column block code: 1-8 a 32-column block, 9-12 a 64-column one,
    // from 13 a 128-column one; 0 all 256 columns
    const unsigned b = cfg.colBlock;
    if (b == 0) {
        omr.columnWidth = 0;
        omr.columnBlock = 0;
    } else if (b <= 8) {
        omr.columnWidth = 3;
        omr.columnBlock = static_cast<u8>((b - 1) & 7);
    } else if (b <= 12) {
        omr.columnWidth = 2;
        // First columns are counted in 32-column steps, so 64-column blocks advance by two: codes
        // 9, 10, 11 and 12 give 0, 2, 4 and 6.
        omr.columnBlock = static_cast<u8>((2 * b - 18) & 7);
    } else {
        omr.columnWidth = 1;
        // 128-column blocks advance by four steps: code 13 gives 0 and 14 gives 4.
        omr.columnBlock = static_cast<u8>((4 * b - 52) & 7);
    }
}

int AMpx3Dev::setConfig(rv::_Mpx3Config config)
{
    // Only stored, but it takes effect at once for the matrix calls that name no counter.
    mConfig = config;
    return 0;
}

bool AMpx3Dev::reinitDeviceAfterError()
{
    // The second reset runs only when the first one fails.
    if (resetDevice() != 0 && resetDevice() != 0)
        return false;
    // A private copy is needed because setPixelCfg takes mCopyLock itself, and a std::mutex must
    // not be locked twice by one thread; it also keeps the source apart from the buffer being
    // reassigned.
    std::vector<u8> cfg;
    {
        std::lock_guard<std::mutex> lk(mCopyLock);
        cfg.assign(mPixelCfg.data(), mPixelCfg.data() + mPixelCfg.size());
    }
    // This fails unless mConnected is set and mNoChip is clear, so the reset must leave both that
    // way for the recovery to go on.
    if (setPixelCfg(cfg.data(), cfg.size()) != 0)
        return false;
    std::vector<u16> dacs(mDacs.data(), mDacs.data() + mDacs.size());
    if (setDacs(dacs.data(), dacs.size(), -1) != 0)
        return false;
    if (setBias(mBias) != 0)
        return false;
    return eraseMatrix() == 0;
}
