// Mpx2Dev: start-up, settings, parameters, chip detection and identification,
// chip configuration, bias, clock, ADC, recovery and shutdown.
#include "tpx/Mpx2Dev.h"
#include "BiasVoltage.h"
#include "Mpx2DacSelection.h"
#include "TimepixClock.h"

#include "devices/ValueRange.h"
#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "runtime/IniFile.h"
#include "runtime/PathSafe.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace HwKyz {

const char* const MPX2DEV_LIB_VERSION = "Version 3.0 (Nov 28 2024)";

namespace {
// readChipInfo sends these to the chips to get their IDs back, so the chips hold them until the
// next setDACs. It copies TPX_DAC_COUNT entries per chip, so the table may not be shorter than
// that.
const u16 MPX2_DEV_DEF_DACS[15] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255, 255};
// Flag values for the last argument of the parameter calls in createParameters: the first marks
// values that are shown, the second those that are settings.
const u32 MPX2_DEV_INFO = 1, MPX2_DEV_SET = 2;
} // namespace

// The flash reader follows the device's current command manager (none while
// the board is closed).
class Mpx2Dev::Flash : public IBFlashKyz<Mpx2CmdMgr> {
public:
    explicit Flash(Mpx2CmdMgr* cm) : IBFlashKyz<Mpx2CmdMgr>(cm) {}
    // dropBoard passes null here before the board goes, so the reader does not keep a pointer to a
    // deleted manager; readFlashParameters passes the new one.
    void setCommandManager(Mpx2CmdMgr* cm) { this->mCmdMgr = cm; }
};

// No hardware is touched here. deviceID is not moved into the base because mBiasParams, built
// after the base, still needs it. The bias limits stay 0 until initBoard has read the calibration
// from flash.
Mpx2Dev::Mpx2Dev(std::string serial, std::string deviceID, std::string logDir, std::string iniPath, ITarvo* host)
    : AMpx2Dev(deviceID, host, std::move(logDir), std::move(iniPath)), mBiasParams(deviceID, true),
      mFpSerial(std::move(serial))
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mDev && mDev->lastWriteTookNothing(); });
    // Paired with removeDispatcher in the destructor, since the run would otherwise keep a pointer
    // to a member that is gone.
    mRun.addDispatcher(&mMultiDispatcher);
    mBiasParams.setDeviceType(2);
    mDevInfo.ifaceName = "Quorlen";
    mDevInfo.devKind = 15;
    mDevInfo.hostValue1 = 2;
    mDevInfo.hostValue2 = 1;
    mMpxInfo.chipType = rv::CHIPTYPE_TPX;
    mMpxInfo.acqTimeMin = 2e-8;
    mMpxInfo.acqTimeMax = 86400.0;
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = 0.0;
    mMpxInfo.hostValue1 = 0;
    // 0x17 sets bits 0, 1, 2 and 4. Bit 4 (0x10) is the one setAcqMode tests to turn the sparse
    // mode on.
    mMpxInfo.acqModes = 0x17;
    mMpxInfo.hostValue2 = 0;
    for (u32& f : mMpxInfo.dataFormats)
        f = 0;
    mMpxInfo.dataFormats[0] = 1;
    mMpxInfo.dataFormats[1] = 4;
    mMpxInfo.dataFormats[2] = 5;
    mMpx2Info = rv::_DevMpx2Info{};
    mTimepix = true;
}

Mpx2Dev::~Mpx2Dev()
{
    // the close's own sequence (a second close releases nothing)
    closeDevice();
    // The helper thread may still be sizing a host object, so it is joined, and the dispatcher's
    // thread stopped, before the objects they could be using are destroyed below.
    joinStorageHelper();
    mMultiDispatcher.stopThreadAndWait(true);
    mRun.removeDispatcher(&mMultiDispatcher);
    if (mPixels)
        mPixels->destroy();
    if (mMulti)
        mMulti->destroy();
    if (mStorageLeft)
        mStorageLeft->destroy();
    delete mFlash;
}

// Writes a heading to the debug log, and nothing while no log exists. Callers may hold the device
// lock, so the order is device lock first, log lock second; code holding the log lock must not
// take the device lock.
void Mpx2Dev::functionLine(const char* name) const
{
    ThreadLock lock(&mLogLock);
    if (!mLog)
        return;
    std::string text = "\n" + std::string(name) + "\n" + std::string(117, '-') + "\n";
    mLog->logNoTime(DBG, text.c_str());
}

void Mpx2Dev::loadSettings(const char* path)
{
    AMpx2Dev::loadSettings(path);
    IniFile ini(path, "=");
    if (!path || ini.load(path) != 0)
        return;
    // Each current value is passed as the fallback, so a missing key leaves it alone. initBoard
    // relies on this: it sets the default firmware path first and lets the settings file override
    // it.
    mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
    mFirmwarePath = ini.get("Settings", "FirmwareFileTpx", mFirmwarePath);
    mShowMessage = ini.getBool("Settings", "ShowMessage", mShowMessage);
}

void Mpx2Dev::setEventFunc(rv::HwEventFunc func, void* user)
{
    AMpx2Dev::setEventFunc(func, user);
    // The dispatcher gets multiEvent with this device as its user value instead of the host's own
    // function; a null func clears the callback.
    mMultiDispatcher.setFunc(func ? &Mpx2Dev::multiEvent : nullptr, this);
}

// ---- Start-up ----------------------------------------------------------------------------

int Mpx2Dev::initDevice()
{
    // a board still held from an earlier start-up is let go first
    return startUp(mWorker.load(), [this] { return mDev || mCmdMgr; }, [this] { return initBoard(); });
}

// The order of the steps matters. The settings give the firmware path that open() needs, the log
// must exist before a failed open can be written to it, the flash gives the bias range, and the
// chip count sizes the DAC transfer that reads the IDs. Returns open()'s code on failure; a board
// without chips still starts and returns 0.
int Mpx2Dev::initBoard()
{
    createParamMgrs();

    // A name ending in ": 042" gives the serial "042" and the number 42, base 10 keeping the
    // leading zero from meaning octal. Without the separator the serial is "001"; one that starts
    // with no digits gives the number 0.
    size_t sep = mName.find(": ");
    mSerial = sep == std::string::npos ? "001" : mName.substr(sep + 2);
    mDevInfo.serialNumber = static_cast<u32>(std::strtoul(mSerial.c_str(), nullptr, 10));

    mLogPath = mLogDir + "/" + "kyztpx_" + safeFileNamePart(mSerial) + ".log";
    const char* appDir = mHost ? mHost->appDir() : nullptr;
    mFirmwarePath = std::string(appDir ? appDir : ".") + "/" + "kyztpx.rbf";
    loadSettings(mIniPath.c_str());

    {
        ThreadLock lock(&mLogLock);
        // A repeated start-up replaces the earlier log. The level stays at DBG until the end of
        // this method, so the start-up lines are written even when debug logging is off.
        delete mLog;
        mLog = new FileLog(mLogPath, true, false, false, true);
        mLog->setLogLevel(DBG);
    }

    FPDev* dev = new FPDev();
    int rc = dev->open(mFpSerial.c_str(), mFirmwarePath.c_str());
    if (rc != 0) {
        {
            ThreadLock lock(&mLogLock);
            mLog->log(rc, ERR, str::format("Cannot open device %s, error=%d (%s)", mFpSerial.c_str(), rc,
                                           dev->lastError().c_str()));
        }
        logErrorText(rc, str::format("Cannot open device %s, error=%d (%s)", mFpSerial.c_str(), rc,
                                     dev->lastError().c_str()));
        delete dev;
        ThreadLock lock(&mLogLock);
        // Cleared as well as deleted, because functionLine and recoverDevice test mLog before they
        // use it. mDev and mCmdMgr have not been set at this point.
        delete mLog;
        mLog = nullptr;
        return rc;
    }
    {
        ThreadLock lock(&mDevLock);
        // Published after a successful open, under the device lock, with mConnected set last: a
        // call that finds it true can expect a manager, though it still has to test for one under
        // the lock because a close may come between.
        mDev = dev;
        mCmdMgr = new Mpx2CmdMgr(mDev, mLog);
        mFirmware = mCmdMgr->getFirmwareVersion();
        mConnected = true;
    }

    {
        ThreadLock lock(&mLogLock);
        mLog->logNoTime(DBG, "\n");
    }
    logDbg("Lib Version : %s", MPX2DEV_LIB_VERSION);
    logDbg("Serial      : %s", mSerial.c_str());
    logDbg("Device ID   : %s", mName.c_str());
    logDbg("USB3 Speed  : %s", mDev->isUSB3Speed() ? "yes" : "no");
    logDbg("FP Firmware : %s", mDev->fpFirmwareVersion().c_str());
    logDbg("Firmware    : %s", mFirmware.c_str());

    if (!mDev->isUSB3Speed() && mHost && mHost->gui() && mShowMessage)
        mHost->gui()->messageBox("Quorlen",
                                 "Quorlen has to be connected to USB 3.0 port. Otherwise it will not work properly.", 3);

    readFlashParameters();
    resetPower();
    // Needs mConnected, set above. The chips are powered and reset before the chain is probed for
    // their number.
    resetMedipix();
    getChipCount();
    mNoChip = mChipCount < 1;
    logMsg("ChipCount is: %d", static_cast<int>(mChipCount));

    if (mNoChip) {
        logError(1, "No chip connected");
    } else {
        readChipInfo();
        if (!mChipIDs.empty()) {
            logMsg("ChipID is: %s", mChipIDs.front().c_str());
            // A variable, since setTimepixClock writes the frequency really reached back through
            // the pointer.
            double mhz = 10.0;
            setTimepixClock(&mhz);
        }
    }

    mMpxInfo.chipType = rv::CHIPTYPE_TPX;
    // 65536 pixels per chip, so four chips give 262144.
    mMpxInfo.pixelCount = mChipCount << 16;
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.biasMin = mBiasParams.minBias();
    mMpxInfo.biasMax = mBiasParams.maxBias();
    // Starts at the calibrated voltage nearest to zero: a range of 5 to 100 gives 5, -100 to -5
    // gives -5, and a range that spans zero gives 0. With both limits 0 there is no calibration
    // and setBias would refuse, so it is not called.
    if (mBiasParams.minBias() != 0.0 || mBiasParams.maxBias() != 0.0)
        setBias(std::min(std::max(0.0, mBiasParams.minBias()), mBiasParams.maxBias()));

    {
        ThreadLock lock(&mLogLock);
        // From here the log takes debug lines only if the settings ask for them. The blank lines
        // below are logged as ERR so that they pass at either level.
        mLog->setLogLevel(mDebugLog ? DBG : ERR);
        mLog->logNoTime(ERR, "\n\n\n\n");
    }
    createParameters();
    return 0;
}

void Mpx2Dev::readFlashParameters()
{
    functionLine("Read Parameters in Flash");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return;
    // The reader is made once and kept over a close; a later start-up just points it at the new
    // command manager.
    if (!mFlash)
        mFlash = new Flash(mCmdMgr);
    else
        mFlash->setCommandManager(mCmdMgr);
    if (mInDevParams) {
        mFlash->loadParameters(mInDevParams, false);
        std::vector<std::string> lines = flashParameterLines(mInDevParams);
        for (const std::string& line : lines)
            logDbg("%s", line.c_str());
        // Must follow loadParameters, which fills mInDevParams; the bias limits used by initBoard
        // and setBias come from here.
        mBiasParams.readFlashParameters(mInDevParams);
        if (lines.empty())
            logDbg("No parameters in IB Flash.");
    }
    mCmdMgr->switchDataPerif(MPX2_PERIF_TPXSER, false);
}

void Mpx2Dev::resetPower()
{
    functionLine("Reset Power");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return;
    // Off, then on, with the device lock held across both so that no other command reaches
    // unpowered chips. recoverDevice sends the DACs and pixel configuration again after this.
    mCmdMgr->setTpxPower(false);
    mCmdMgr->setTpxPower(true);
}

int Mpx2Dev::resetMedipix()
{
    if (!mConnected)
        return logError(1, "Device not connected");
    functionLine("Reset Medipix");
    ThreadLock lock(&mDevLock);
    // Tested again under the lock: mConnected was read without it, and a close or a failed
    // recovery may have released the manager since.
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    mCmdMgr->setTpxReset(true);
    sleepThread(0.01);
    mCmdMgr->setTpxReset(false);
    return 0;
}

int Mpx2Dev::eraseMatrix()
{
    functionLine("Erase Matrix");
    // a read empties the counters; its values go nowhere
    std::vector<u16> scratch(MPX2_PIXELS);
    return readMatrix(scratch.data(), scratch.size(), false);
}

// Probes the chain and counts the bytes that come back non-zero. The result goes to mChipCount,
// not to the return value, which is 0 even when no chip was found.
int Mpx2Dev::getChipCount()
{
    if (!mConnected)
        return logError(1, "Device not connected");
    functionLine("Get Chip Count");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    Mpx2CmdMgr* cm = mCmdMgr;
    u8 back[12] = {};
    if (cm->probeChain(back, sizeof back) != 0) {
        mChipCount = 0;
        return logError(1, "Cannot get chip count (%s)", cm->lastError().c_str());
    }
    u32 count = 0;
    for (u8 b : back)
        if (b)
            count++;
    // Three non-zero bytes mean three chips, but 11 or 12 are taken as no chip at all. The reset
    // that follows ends the probe.
    mChipCount = count > 10 ? 0 : count;
    cm->setTpxReset(true);
    cm->setTpxReset(false);
    return 0;
}

// Gets the IDs as a by-product of a DAC transfer: default values are sent through setDACs and the
// bytes returned are parsed for the IDs and the chip kind. Needs mChipCount from getChipCount.
int Mpx2Dev::readChipInfo()
{
    if (!mConnected)
        return logError(1, "Device not connected");
    mChipIDs.clear();
    std::vector<u16> dacs(size_t(mChipCount) * TPX_DAC_COUNT);
    for (u32 c = 0; c < mChipCount; c++)
        std::copy(MPX2_DEV_DEF_DACS, MPX2_DEV_DEF_DACS + TPX_DAC_COUNT, dacs.begin() + long(c * TPX_DAC_COUNT));
    // 33 bytes per chip and one spare, because the parser below starts at byte 1. With two chips
    // the transfer fills bytes 0 to 65 and the parser's 66 bytes run from 1 to 66.
    std::vector<char> back(size_t(mChipCount) * 33 + 1, 0);
    // the IDs tell the chip kind, so the first transfer uses the Timepix count
    bool timepix = mTimepix;
    mTimepix = true;
    int rc = setDACs(dacs.data(), dacs.size(), back.data(), 0, 0, 0, 0);
    if (rc != 0) {
        // A failed transfer says nothing about the chip kind, so the earlier setting is put back.
        mTimepix = timepix;
        return rc;
    }
    bool isTimepix = false;
    getChipIDsFromDACStreamMpx2(reinterpret_cast<const u8*>(back.data()) + 1, mChipCount, &isTimepix, mChipIDs);
    // From now on this decides how many DAC values per chip setDACs and setMpx2Dacs expect.
    mTimepix = isTimepix;
    return 0;
}

// Sends the DACs of the whole chain in one stream. readBack, when given, must hold 33 bytes per
// chip. The last four arguments go into the stream unchecked; setMpx2Dacs checks them for host
// calls. Too few values return -1 without a log entry.
int Mpx2Dev::setDACs(const u16* dacs, size_t count, char* readBack, int chip, int code, int mode, u32 value)
{
    ThreadLock lock(&mDevLock);
    functionLine("Set DACs");
    size_t perChip = mTimepix ? TPX_DAC_COUNT : MPX2_DAC_COUNT;
    if (!dacs || count < size_t(mChipCount) * perChip)
        return -1;
    // Refused in burst and sparse series only. During a normal series the call is let through and
    // takes its turn at the device lock between the worker's steps.
    if (fastRunning())
        return logError(1, "Cannot not set DACs during fast acquisition.");
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    Mpx2CmdMgr* cm = mCmdMgr;
    size_t size = size_t(mChipCount) * 33;
    std::vector<u8> stream(size, 0xFF);
    std::vector<u8> scratch(size, 0);
    u8* back = readBack ? reinterpret_cast<u8*>(readBack) : scratch.data();

    cm->switchDataPerif(MPX2_PERIF_TPXSER, true);
    cm->setTpxModeSetDacs();
    // Two passes under one lock: the first sends the 0xFF filling, the second the real values.
    // Both use the same return buffer, and a failure in either ends the call.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1)
            dacsToStreamMPX2(dacs, stream.data(), static_cast<int>(mChipCount), mTimepix, chip, code, mode, value);
        int rc = cm->dacPass(stream.data(), back, size);
        if (rc < 0)
            return logError(1, "Cannot not set DACs (%s)", cm->lastError().c_str());
    }
    return 0;
}

// Checks everything before the base or the board sees it, so a refused call changes neither. The
// chip index is checked but then not used: values for every chip must be given, exactly chips
// times values per chip.
int Mpx2Dev::setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac,
                         u32 word)
{
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    if (!dacs)
        return logError(rv::ERR_BUFFER, "DAC values missing");
    // the chain takes the DACs of all its chips at once
    if (chip < -1 || chip >= static_cast<int>(mChipCount))
        return logError(rv::ERR_INVALID_ARG, "Invalid chip index (%d, the device has %u chips)", chip, mChipCount);
    if (int rc = refuseDacSelection(*this, senseChip, senseDac, extDac, mChipCount))
        return rc;
    const size_t perChip = mTimepix ? TPX_DAC_COUNT : MPX2_DAC_COUNT;
    const size_t needed = size_t(mChipCount) * perChip;
    if (count < needed)
        return logError(-1, "Too few DAC values (%zu of %zu)", count, needed);
    if (count > needed)
        return logError(rv::ERR_INVALID_ARG, "Too many DAC values (%zu, the chips take %zu)", count, needed);
    if (int rc = refuseMpx2DacValues(*this, dacs, needed, perChip, mTimepix))
        return rc;
    // The base gets the values without the sense selection, which goes to the board alone. A
    // recovery therefore restores the DAC values with no sense output selected.
    AMpx2Dev::setMpx2Dacs(dacs, count, -1, 0, 0, 0, 0);
    return setDACs(dacs, count, nullptr, senseChip, senseDac, extDac, word);
}

int Mpx2Dev::setPixelCfg(const u8* cfg, size_t size)
{
    // checked before the base keeps it for a recovery
    const size_t pixels = size_t(mChipCount) * MPX2_PIXELS;
    // The size is judged only while chips are present; otherwise the chip count means nothing and
    // the answer is left to the base.
    if (mConnected && !mNoChip && (!cfg || size != pixels))
        return logError(rv::ERR_BUFFER, "Pixel configuration of %zu values, the chips take %zu", cfg ? size : size_t(0),
                        pixels);
    return AMpx2Dev::setPixelCfg(cfg, size);
}

int Mpx2Dev::writeMatrix(const u16* values, size_t count, bool convert)
{
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    size_t pixels = size_t(mChipCount) * MPX2_PIXELS;
    if (int rc = refuseMatrixSize(*this, values, count, pixels, rv::ERR_BUFFER))
        return rc;
    ThreadLock lock(&mDevLock);
    functionLine("Write Matrix");
    if (!mCmdMgr)
        return logError(1, "Device not connected or no chip");
    size_t size = size_t(mChipCount) * MPX2_SERIAL_CHIP_BYTES;
    std::vector<u8> stream(size, 0);
    if (convert) {
        // convertCountsMpx2 works in place, so it gets a copy and the caller's values stay as they
        // were.
        std::vector<u16> copy(values, values + pixels);
        convertCountsMpx2(copy.data(), pixels, false);
        serializeMpx2(copy.data(), pixels, stream.data(), size, true);
    } else {
        serializeMpx2(values, pixels, stream.data(), size, true);
    }
    Mpx2CmdMgr* cm = mCmdMgr;
    int sent = cm->sendMatrixStream(stream.data(), size);
    if (sent < 0)
        return logError(1, "Cannot write matrix (%s)", cm->lastError().c_str());
    return 0;
}

// Has two sources. While a series runs it copies the pixels of the frame buffer and leaves the
// board alone; otherwise it reads the counters, which empties them. At most MPX2_PIXELS values are
// delivered either way.
int Mpx2Dev::readMatrix(u16* values, size_t count, bool flag)
{
    if (!values)
        return refuseNull("readMatrix", "matrix");
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    size_t copy = std::min(count, MPX2_PIXELS);
    if (mRun.acquiring()) {
        ThreadLock lock(&mDevLock);
        // Before a full record has been stored nothing is copied: the caller's array stays
        // unchanged and the result is still 0.
        if (values && mFrameBuffer.size() >= MPX2_RECORD_BYTES)
            std::memcpy(values, mFrameBuffer.data() + MPX2_RECORD_PIXELS_AT, copy * sizeof(u16));
        return 0;
    }
    functionLine("Read Matrix");
    // Clears the full count, not just the part that is copied, so entries past one chip's pixels,
    // and the whole array after a failed read, hold zeros.
    if (values)
        std::memset(values, 0, count * sizeof(u16));
    std::string failure;
    if (readCounters(values, copy, flag, &failure) != 0)
        return logError(1, "%s", failure.c_str());
    return 0;
}

int Mpx2Dev::readCounters(u16* values, size_t count, bool flag, std::string* failure)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) {
        *failure = "Device not connected or no chip";
        return 1;
    }
    Mpx2CmdMgr* cm = mCmdMgr;
    cm->setupMatrixReadout(flag);
    // The whole record is received even if the caller wants fewer values or none, since the
    // readout itself empties the counters. The pixels begin at MPX2_RECORD_PIXELS_AT, after the
    // record's leading bytes.
    std::vector<u8> record(MPX2_RECORD_BYTES);
    int rc = cm->receiveData(record.data(), record.size(), FPDev::BLOCK_SIZE);
    // Runs before the result is looked at, so that a failed transfer does not leave the board in
    // readout.
    cm->endMatrixReadout();
    if (rc != 0) {
        *failure = str::format("Reading matrix failed %d (%s)", rc, cm->lastError().c_str());
        return 1;
    }
    if (values)
        std::memcpy(values, record.data() + MPX2_RECORD_PIXELS_AT, std::min(count, MPX2_PIXELS) * sizeof(u16));
    return 0;
}

int Mpx2Dev::sendTestPulses(u32, double, double) { return logError(1, "Test pulses are not supported."); }

// ---- Bias, ADC, clock, polarity -----------------------------------------------------------------

int Mpx2Dev::setBias(double volts)
{
    if (!mConnected)
        return logError(1, "Device not connected");
    functionLine("Set Bias");
    if (fastRunning())
        return logError(1, "Cannot not set Bias during fast acquisition.");
    const double low = mBiasParams.minBias();
    const double high = mBiasParams.maxBias();
    if (low == 0.0 && high == 0.0)
        return logError(-1, "No bias calibration in the board's flash");
    // a value outside the calibrated range is taken as its nearest end
    if (int rc = refuseBiasVoltage(*this, volts))
        return rc;
    {
        std::lock_guard<std::mutex> lk(mCopyLock); // two host threads may set it at once
        // The base gets the voltage as asked, the board the limited one: with a range of 0 to 100,
        // a call with 120 hands 120 to the base and writes the code for 100.
        AMpx2Dev::setBias(volts);
    }
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    mCmdMgr->writeBiasCode(mBiasParams.getBiasCode(std::min(std::max(volts, low), high), true));
    return 0;
}

int Mpx2Dev::getADC(u8 channel, u16* value) const
{
    functionLine(str::format("Read ADC (index=%d)", channel).c_str());
    if (!mConnected)
        return logError(1, "Device not connected");
    // The cast is needed because this method is const while taking the lock changes it.
    ThreadLock lock(const_cast<ThreadSyncObject*>(&mDevLock));
    Mpx2CmdMgr* cm = mCmdMgr;
    if (!cm)
        return logError(1, "Device not connected");
    long long reply = cm->readAdcReply(channel);
    if (reply < 0)
        return logError(1, "Cannot read ADC (%s)", cm->lastError().c_str());
    // The reading is the 12 bits from bit 16 up: a reply of 0x0ABC0000 gives 0xABC, which is 2748.
    u16 v = static_cast<u16>((static_cast<u64>(reply) >> 16) & 0xFFF);
    if (value)
        *value = v;
    logDbg("ADC: index=%d, value=%u", channel, v);
    return 0;
}

int Mpx2Dev::analogValue(u32, double* value)
{
    if (!value)
        return refuseNull("analogValue", "value");
    u16 code = 0;
    int rc = getADC(0, &code);
    if (rc != 0)
        return rc;
    // The index is ignored and channel 0 is read. 4096 steps cover 5 V, so a code of 2048 gives
    // 2.5.
    if (value)
        *value = code * 5.0 / 4096;
    return 0;
}

int Mpx2Dev::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    // The ADC is left alone during a series, and the last sensed values are returned instead. When
    // idle, just the quantity asked for is read, and a failed read keeps its earlier value.
    if (!mRun.acquiring()) {
        u16 code = 0;
        if ((volts || !amps) && getADC(mBiasParams.voltSenseChannel(), &code) == 0)
            mSenseVolts = mBiasParams.adcToSenseVoltage(code);
        if ((amps || !volts) && getADC(mBiasParams.currentSenseChannel(), &code) == 0)
            mSenseAmps = mBiasParams.adcToSenseCurrent(code);
    }
    if (volts)
        *volts = mSenseVolts;
    if (amps)
        *amps = mSenseAmps;
    // Two zeros count as nothing sensed and give -1, though the outputs have been written by then.
    return mSenseVolts == 0.0 && mSenseAmps == 0.0 ? -1 : 0;
}

int Mpx2Dev::setTimepixClock(double* mhz)
{
    if (!mConnected)
        return logError(1, "Device not connected");
    if (int rc = refuseTimepixClock(*this, mhz))
        return rc;
    functionLine("Set Timepix Clock");
    ThreadLock lock(&mDevLock); // two host threads may set it at once
    AMpx2Dev::setTimepixClock(mhz);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    // The clock is the base frequency over a whole divider, so the request is replaced by what can
    // be reached. The register holds the divider less one: a divider of 5 is written as 4.
    const u32 divider = timepixClockDivider(*mhz);
    *mhz = TIMEPIX_CLOCK_BASE_MHZ / divider;
    mTimepixClock = *mhz; // the clock the chips run at
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_TPXCLK, divider - 1);
    return 0;
}

int Mpx2Dev::setPolarity(int, bool positive)
{
    if (!mConnected)
        return logError(1, "Device not connected");
    functionLine("Set Polarity");
    // The chip argument is ignored: the polarity is kept under index 0 and one setting is written
    // for the board.
    AMpx2Dev::setPolarity(0, positive);
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    return mCmdMgr->setTpxPolarityPositive(positive);
}

int Mpx2Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    AMpx2Dev::setAcqMode(mode);
    // Mode 0x11 turns the sparse mode on, 0x01 turns it off. No register is written here.
    mSparseMode = (mode & 0x10) != 0;
    return 0;
}

// ---- Recovery and shutdown -------------------------------------------------------------------------

void Mpx2Dev::dropBoard()
{
    delete mCmdMgr;
    mCmdMgr = nullptr;
    if (mFlash)
        mFlash->setCommandManager(nullptr);
    if (mDev) {
        mDev->close();
        delete mDev;
        mDev = nullptr;
    }
}

int Mpx2Dev::recoverDevice()
{
    // Held to the end, so no other thread meets a half-restored board. resetPower, resetMedipix
    // and setMpx2Dacs take it again on this thread, so the lock has to stay re-entrant.
    ThreadLock lock(&mDevLock);
    dropBoard();
    FPDev* dev = new FPDev();
    int rc = dev->open(mFpSerial.c_str(), mFirmwarePath.c_str());
    if (rc != 0) {
        {
            ThreadLock logLock(&mLogLock);
            if (mLog)
                mLog->log(rc, ERR, str::format("Cannot open device %s, error=%d (%s)", mFpSerial.c_str(), rc,
                                               dev->lastError().c_str()));
        }
        delete dev;
        // The old board is already dropped, so the device now counts as disconnected and host
        // calls are refused.
        mConnected = false;
        return rc;
    }
    mDev = dev;
    mCmdMgr = new Mpx2CmdMgr(mDev, mLog);
    resetPower();
    resetMedipix();
    // Copies, because setMpx2Dacs and setPixelCfg pass their input to the base, which may be
    // rewriting the very buffers these values come from.
    std::vector<u16> dacs(mDacs.data(), mDacs.data() + mDacs.size());
    std::vector<u8> cfg(mPixelCfg.data(), mPixelCfg.data() + mPixelCfg.size());
    int r = 0;
    if (!dacs.empty())
        r += setMpx2Dacs(dacs.data(), dacs.size(), 0, 0, 0, 0, 0);
    if (!cfg.empty())
        r += setPixelCfg(cfg.data(), cfg.size());
    if (r == 0)
        logError(2, "Device recovered.");
    else
        logError(2, "Cannot recover.");
    return r;
}

int Mpx2Dev::closeDevice()
{
    mConnected = false; // host calls from now on find no board
    // Any number of closers: the board goes once, after the run has let go
    // of it. The multi-dispatcher's thread (a frame callback) counts as one
    // of the run's own: a close there leaves the release to the run.
    return closeRun([this] {
        {
            ThreadLock lock(&mDevLock);
            dropBoard();
        }
        // Runs after the board is gone and outside the device lock, which ended with the block
        // above.
        AMpx2Dev::closeDevice();
    });
}

// ---- Parameters ---------------------------------------------------------------------------------------

void Mpx2Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    // Filled once: a later start-up finds the parameters present and leaves the values the host
    // has set.
    if (!pm || pm->count() != 0)
        return;
    // Handed to onParamChange as its user value, which casts it back to the device. DebugLog is
    // the one parameter with a callback; a change to another takes effect when its value is next
    // read.
    long me = reinterpret_cast<long>(this);
    pm->createString("HwLibVer", "Library Version", MPX2DEV_LIB_VERSION, nullptr, 0, MPX2_DEV_INFO);
    pm->createString("Firmware", "Fimware version", mFirmware.c_str(), nullptr, 0, MPX2_DEV_INFO);
    pm->createString("DeviceName", "Device Name", mName.c_str(), nullptr, 0, MPX2_DEV_INFO);
    pm->createString("DeviceSerial", "DeviceSerial", mSerial.c_str(), nullptr, 0, MPX2_DEV_INFO);
    pm->createString("USB3Serial", "USB3 Serial", mFpSerial.c_str(), nullptr, 0, MPX2_DEV_INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, &Mpx2Dev::onParamChange, me, MPX2_DEV_SET);
    pm->createByte("TriggerStg", "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)", 0,
                   nullptr, 0, MPX2_DEV_SET);
    pm->createBOOL("TriggerWaitForReady", "Wait for trigger ready", 0, nullptr, 0, MPX2_DEV_SET);
    pm->createBOOL("TriggerMaster", "Master device", 0, nullptr, 0, MPX2_DEV_SET);
    pm->createByte("TriggerOutLevel", "Trigger out active level (0=log 0, 1 = log 1)", 0, nullptr, 0, MPX2_DEV_SET);
    pm->createBOOL("TriggerSeries", "Trigger for series of frames for fast acquisition", 1, nullptr, 0, MPX2_DEV_SET);
    pm->createByte("FastAcq", "Fast Acquisition (0 auto, 1 enabled, 2 disabled)", 0, nullptr, 0, MPX2_DEV_SET);
    pm->createI32("BurstFrameCount", "Burst frame count", 100, nullptr, 0, MPX2_DEV_SET);
    pm->createI32("PreShutterClockCount", "Preshutter Clock Count", 100, nullptr, 0, MPX2_DEV_SET);
    pm->createI32("PreShutterClockDivider", "Preshutter Clock Divier", 5, nullptr, 0, MPX2_DEV_SET);
    pm->createI32("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, nullptr, 0, MPX2_DEV_SET);
    pm->createDouble("DAC0", "DAC1", 0.0, nullptr, 0, MPX2_DEV_INFO);
    pm->createU32("PixelBuffSize", "Pixel Buffer Size [MB]", 500, nullptr, 0, MPX2_DEV_SET);
}

int Mpx2Dev::onParamChange(rv::IParam* param, bool isRead, long user)
{
    auto* dev = reinterpret_cast<Mpx2Dev*>(user);
    if (isRead || !dev || !param)
        return 0;
    // Either source is enough: with DebugLog on in the settings file, clearing the parameter does
    // not turn debug logging off.
    dev->setDebugLogLevel(param->getBOOL() || dev->mDebugLog);
    return 0;
}

} // namespace HwKyz
