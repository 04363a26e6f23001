/*
 * Drives one detector board through a command manager: it opens and configures the board, takes
 * single frames, and runs fast series on a thread of its own. The board pointers are guarded by
 * mLock, the log and last error text by mLogLock; where both are held, mLock is taken first. A
 * frame or series goes init, start, then finalize, with readMatrix fetching the single frame and
 * fastAcqFunc filling the caller's buffer and reporting progress through mSync. The DACs, matrix
 * and clock last set are kept so that recoverDevice can send them to a reopened board.
 */
#include "multicam/Module.h"
#include "TimepixClock.h"

#include "multicam/ModuleAcqSync.h"
#include "multicam/Mpx2MDev.h"

#include "IBFlashKyz.h"
#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "runtime/IniFile.h"
#include "runtime/PathSafe.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "runtime/TimeUtils.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace HwKyz {

namespace {
// Start values that readChipInfo sends to get a reply from the chip. They pass through setDACs, so
// they also become the cached DACs until a caller sets others.
const u16 DEF_DACS[15] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255, 255};
const size_t DAC_STREAM_BYTES = 33;
const size_t MATRIX_STREAM_BYTES = 114721;
const size_t DRAIN_BYTES = 500000;
const u32 ACQ_TRIGGER_TIMEOUT_BIT = 1u << 30;

// Fractions of a tick are cut off, not rounded. setupShutters sends the low 48 bits of the result.
u64 shutterTicks(double seconds) { return static_cast<u64>(static_cast<i64>(seconds * MPX2_ACQ_CLOCK_HZ)); }
} // namespace

// Members are initialised in the order of their declaration, so mBiasParams must stay declared
// ahead of mDeviceID, whose initialiser moves deviceID away.
Module::Module(Mpx2MDev* parent, std::string serial, std::string deviceID, unsigned index, std::string logDir,
               std::string iniPath, ITarvo* host, FileLog* /*parentLog: the module keeps a log of its own*/,
               ModuleAcqSync* sync)
    : mParent(parent), mHost(host), mSync(sync), mBiasParams(deviceID, true),
      mDeviceID(std::move(deviceID)), mFpSerial(std::move(serial)), mLogDir(std::move(logDir)),
      mIniPath(std::move(iniPath)), mIndex(index)
{
    mBiasParams.setDeviceType(2);
}

Module::~Module()
{
    // The order matters: the series thread uses the command manager, the transport and the log, so
    // it is told to stop and joined before they go. The manager was also given the log pointer, so
    // the board is dropped before the log is deleted.
    abortFastAcquisition();
    joinFastAcquisition();
    dropBoard();
    ThreadLock lock(&mLogLock);
    delete mLog;
    mLog = nullptr;
    if (mParams)
        mParams->destroy();
}

// ---- Logging ----------------------------------------------------------------------------

void Module::functionLine(const char* name)
{
    // Without a log, before initDevice or after a failed one, the line is dropped silently.
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + std::string(name) + "\n" + std::string(117, '-') + "\n").c_str());
}

void Module::logDbg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The text is formatted before the lock is taken, so other threads wait for the write alone.
    std::string text = str::formatv(format, args);
    va_end(args);
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->log(0, DBG, text);
}

// Returns the code it was given, so callers can log and return in one statement. Code 1 and
// negative codes also mark the module as failed at the parent; others, such as the 2 used by
// recoverDevice or the 0 of a plain notice, reach just the log, the last error text and the host
// callback.
int Module::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    {
        // Held for this block alone, so a host callback run below can ask for lastError() without
        // waiting on this thread.
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->log(code, ERR, text);
        mLastError = text;
    }
    if (mParent) {
        // the device's log callback of the moment: the host may replace it at any time
        mParent->hostLog().deliverCode(code, text);
        if (code == 1 || code < 0)
            mParent->moduleError(mIndex, mSerialText, text);
    }
    return code;
}

// Returns a copy made under mLogLock, since the series thread may replace the text at the same
// time.
std::string Module::lastError() const
{
    ThreadLock lock(&mLogLock);
    return mLastError;
}

// ---- Start-up and recovery -------------------------------------------------------------------

void Module::loadSettings()
{
    // Current member values serve as the defaults, so a missing path, file or key leaves them as
    // they are. The caller must therefore set mFirmwarePath first.
    IniFile ini(mIniPath.c_str(), "=");
    if (mIniPath.empty() || ini.load(mIniPath.c_str()) != 0)
        return;
    mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
    mFirmwarePath = ini.get("Settings", "FirmwareFileTpx", mFirmwarePath);
    mShowMessage = ini.getBool("Settings", "ShowMessage", mShowMessage);
}

// Builds the transport and, once it is open, the command manager on top of it. It overwrites both
// pointers without freeing old ones, so dropBoard has to come first when a board is already held.
// A failure goes to the log and mLastError but not to the parent: the caller decides what the
// returned code means.
int Module::openBoard()
{
    FPDev* dev = new FPDev();
    int rc = dev->open(mFpSerial.c_str(), mFirmwarePath.c_str());
    if (rc != 0) {
        std::string text =
            str::format("Cannot open device %s, error=%d (%s)", mFpSerial.c_str(), rc, dev->lastError().c_str());
        {
            ThreadLock lock(&mLogLock);
            if (mLog)
                mLog->log(rc, ERR, text);
            mLastError = text;
        }
        // The members were not touched yet, so a failed open leaves nothing to undo but this
        // object.
        delete dev;
        return rc;
    }
    ThreadLock lock(&mLock);
    mDev = dev;
    mCmdMgr = new Mpx2CmdMgr(mDev, mLog);
    mCmdMgr->setFpTimeout(TRANSFER_TIMEOUT_MS);
    mFirmware = mCmdMgr->getFirmwareVersion();
    return 0;
}

// The manager works through the transport, so it is deleted first. The pointers are cleared, which
// makes a second call harmless and lets other methods test mCmdMgr for a missing board.
void Module::dropBoard()
{
    ThreadLock lock(&mLock);
    delete mCmdMgr;
    mCmdMgr = nullptr;
    if (mDev) {
        mDev->close();
        delete mDev;
        mDev = nullptr;
    }
}

// Brings the module up in a fixed order: settings, log, board, power and reset, chip ID, clock,
// then flash parameters. Just a failed open ends it with an error; the later steps log their own
// failures.
int Module::initDevice()
{
    if (mHost)
        mParams = mHost->createParamMgr();
    // The serial is what follows the first ": ", so an ID ending in ": 0042" gives the text "0042"
    // and the number 42. Without that separator the serial is "001".
    size_t sep = mDeviceID.find(": ");
    mSerialText = sep == std::string::npos ? "001" : mDeviceID.substr(sep + 2);
    mSerialNumber = static_cast<u32>(std::strtoul(mSerialText.c_str(), nullptr, 10));
    const char* appDir = mHost ? mHost->appDir() : nullptr;
    // Set before loadSettings, which may replace it with the path from the settings file.
    mFirmwarePath = std::string(appDir ? appDir : ".") + "/" + "kyztpx.rbf";
    loadSettings();
    // the device ID comes from the board: it names one file in the log directory
    mLogPath = str::format("%s/kyzmtpx_%d_%s.log", mLogDir.c_str(), static_cast<int>(mIndex),
                           safeFileNamePart(mSerialText).c_str());
    {
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = new FileLog(mLogPath, true, false, false, true);
        // Start-up is logged in full whatever the settings say; the level they ask for is applied
        // at the end.
        mLog->setLogLevel(DBG);
    }
    int rc = openBoard();
    if (rc != 0) {
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = nullptr;
        return rc;
    }
    logDbg("Serial      : %s", mFpSerial.c_str());
    logDbg("Device ID   : %s", mDeviceID.c_str());
    logDbg("USB3 Speed  : %s", mDev->isUSB3Speed() ? "yes" : "no");
    logDbg("FP Firmware : %s", mDev->fpFirmwareVersion().c_str());
    logDbg("Firmware    : %s", mFirmware.c_str());
    mOpened = true;
    if (!mDev->isUSB3Speed() && mHost && mHost->gui() && mShowMessage)
        mHost->gui()->messageBox("Quorlen",
                                 "Quorlen has to be connected to USB 3.0 port. Otherwise it will not work properly.", 3);
    {
        ThreadLock lock(&mLock);
        if (mCmdMgr)
            mCmdMgr->writeRegister(MPX2_PERIF_TPXSER, MPX2_SER_STG, 0);
    }
    resetPower();
    resetMedipix();
    readChipInfo();
    {
        ThreadLock lock(&mLogLock);
        mLog->log(MSG, "ChipID is: %s", mChipID.c_str());
    }
    setTimepixClock(mClock);
    readFlashParameters();
    // Read after the flash parameters, which may change them. setBias refuses to work while both
    // limits are 0.
    mBiasMin = mBiasParams.minBias();
    mBiasMax = mBiasParams.maxBias();
    ThreadLock lock(&mLogLock);
    mLog->setLogLevel(mDebugLog ? DBG : ERR);
    mLog->logNoTime(ERR, "\n\n\n\n");
    return 0;
}

void Module::readFlashParameters()
{
    functionLine("Read Parameters in Flash");
    ThreadLock lock(&mLock);
    // The parameter manager comes from the host, so without a host the flash is not read and
    // mBiasParams keeps what it had.
    if (!mCmdMgr || !mParams)
        return;
    IBFlashKyz<Mpx2CmdMgr> flash(mCmdMgr);
    flash.loadParameters(mParams, false);
    for (const std::string& line : flashParameterLines(mParams))
        logDbg("%s", line.c_str());
    mBiasParams.readFlashParameters(mParams);
    mCmdMgr->switchDataPerif(MPX2_PERIF_TPXSER, false);
}

// Finds out whether a chip answers and reads its ID from the reply to a DAC write. A missing chip
// is not an error here: mNoChip is set, and readMatrix and writeMatrix then refuse to run.
int Module::readChipInfo()
{
    functionLine("Get Chip Count and Chip ID");
    {
        ThreadLock lock(&mLock);
        if (!ready())
            return logError(1, "Device not connected");
        Mpx2CmdMgr* cm = mCmdMgr;
        u8 back[12] = {};
        if (cm->probeChain(back, sizeof back) != 0)
            return logError(1, "Cannot get chip count (%s)", cm->lastError().c_str());
        mNoChip = back[0] == 0;
        cm->setTpxReset(true);
        sleepThread(0.01);
        cm->setTpxReset(false);
        sleepThread(0.01);
    }
    // setDACs fills 33 bytes; the ID is decoded from the second byte on, and the spare byte keeps
    // 33 bytes readable from there.
    std::vector<char> back(34, 0);
    // Each call overwrites the buffer, so the ID is taken from the reply to the fifth one.
    for (int i = 0; i < 5; i++) {
        int rc = setDACs(DEF_DACS, DAC_COUNT, back.data(), 0, 0, 0, 0);
        if (rc != 0)
            return rc;
    }
    std::vector<std::string> ids;
    bool timepix = true;
    getChipIDsFromDACStreamMpx2(reinterpret_cast<const u8*>(back.data()) + 1, 1, &timepix, ids);
    // If no ID is decoded, mChipID keeps its earlier value.
    if (!ids.empty())
        mChipID = ids.front();
    return 0;
}

int Module::closeDevice()
{
    dropBoard();
    return 0;
}

// Closes and reopens the board, then sends the clock and the cached DACs and matrix again. mLock
// is held throughout, so other threads do not meet a half-restored board; the methods called here
// lock it again, which is why it has to be a recursive lock.
int Module::recoverDevice()
{
    ThreadLock lock(&mLock);
    functionLine("Recover device");
    closeDevice();
    int rc = openBoard();
    if (rc != 0) {
        // openBoard left no transport and no command manager behind
        mOpened = false;
        return rc;
    }
    mOpened = true;
    resetPower();
    resetMedipix();
    setTimepixClock(mClock);
    // Copies, because setDACs and writeMatrix reinitialise the cache when handed another buffer,
    // and the source must outlive that.
    std::vector<u16> dacs(mDacs.data(), mDacs.data() + mDacs.size());
    std::vector<u16> matrix(mMatrix.data(), mMatrix.data() + mMatrix.size());
    std::vector<char> scratch(100, 0);
    int r = 0;
    if (!dacs.empty())
        r += setDACs(dacs.data(), dacs.size(), scratch.data(), 0, 0, 0, 0);
    if (!matrix.empty())
        r += writeMatrix(matrix.data(), matrix.size(), false);
    if (r == 0) {
        logError(2, "Device recovered.");
    } else {
        logError(2, "Cannot recover.");
        closeDevice();
        mOpened = false;
    }
    return r;
}

// ---- Configuration --------------------------------------------------------------------------

void Module::resetPower()
{
    functionLine("Reset Power");
    ThreadLock lock(&mLock);
    if (!mCmdMgr)
        return;
    // The supply stays off for 50 ms. The lock is kept meanwhile, so no command reaches the chip
    // while it has no power.
    mCmdMgr->setTpxPower(false);
    sleepThread(0.05);
    mCmdMgr->setTpxPower(true);
}

void Module::resetMedipix()
{
    functionLine("Reset Medipix");
    ThreadLock lock(&mLock);
    if (!mCmdMgr)
        return;
    mCmdMgr->setTpxReset(true);
    sleepThread(0.01);
    mCmdMgr->setTpxReset(false);
}

int Module::eraseMatrix()
{
    functionLine("Erase Matrix");
    // Clears by reading: a full readout is run and, with no destination, its data is dropped. The
    // count has no effect when the destination is null.
    return readMatrix(nullptr, 65536, false, true);
}

// Caches the values, then sends them in two passes. readBack may be null; otherwise it must hold
// at least 33 bytes and ends up with the reply to the second pass. Returns 1 for a board error and
// -1 for a null or too short array.
int Module::setDACs(const u16* dacs, size_t count, char* readBack, int chip, int code, int mode, unsigned value)
{
    ThreadLock lock(&mLock);
    if (!ready())
        return logError(1, "Device not connected");
    if (!dacs || count < DAC_COUNT)
        return -1;
    functionLine("Set DACs");
    // When the caller passes the cache itself, the copy is skipped, since reinit could release the
    // values being read. The cache is filled before sending, so the values are kept for a recovery
    // even if the transfer fails.
    if (dacs != mDacs.data()) {
        mDacs.reinit(count);
        std::memcpy(mDacs.data(), dacs, count * sizeof(u16));
    }
    Mpx2CmdMgr* cm = mCmdMgr;
    u8 stream[DAC_STREAM_BYTES];
    std::memset(stream, 0xFF, sizeof stream);
    u8 scratch[DAC_STREAM_BYTES] = {};
    u8* back = readBack ? reinterpret_cast<u8*>(readBack) : scratch;
    cm->switchDataPerif(MPX2_PERIF_TPXSER, true);
    // The first pass shifts in nothing but 0xFF bytes; the encoded DACs follow in the second.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1)
            dacsToStreamMPX2(dacs, stream, 1, true, chip, code, mode, value);
        cm->setTpxModeSetDacs();
        if (cm->dacPass(stream, back, DAC_STREAM_BYTES) < 0)
            return logError(1, "Cannot not set DACs (%s)", cm->lastError().c_str());
    }
    return 0;
}

int Module::setBias(double volts)
{
    functionLine("Set Bias");
    ThreadLock lock(&mLock);
    if (!ready())
        return logError(1, "Device not connected");
    // Both limits at 0 mean that no bias range has been obtained, so no code can be worked out.
    if (mBiasMin == 0.0 && mBiasMax == 0.0)
        return -1;
    mCmdMgr->writeBiasCode(mBiasParams.getBiasCode(volts, true));
    return 0;
}

int Module::setTimepixClock(double mhz)
{
    // Checked before anything is stored, so a refused value does not reach mClock, which
    // recoverDevice sends again.
    if (!valueInRange(mhz, TIMEPIX_CLOCK_MIN_MHZ, TIMEPIX_CLOCK_MAX_MHZ))
        return logError(rv::ERR_INVALID_ARG, TIMEPIX_CLOCK_REFUSED, mhz, TIMEPIX_CLOCK_MIN_MHZ, TIMEPIX_CLOCK_MAX_MHZ);
    functionLine("Set Timepix Clock");
    ThreadLock lock(&mLock);
    if (!ready())
        return logError(1, "Device not connected");
    mClock = mhz;
    // The register takes the divider less one: a divider of 4 is written as 3.
    return mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_TPXCLK, timepixClockDivider(mhz) - 1);
}

void Module::setPolarity(int, bool positive)
{
    functionLine("Set Polarity");
    ThreadLock lock(&mLock);
    if (mCmdMgr)
        mCmdMgr->setTpxPolarityPositive(positive);
}

void Module::setAcqClocks(int delay, int count, int divider)
{
    ThreadLock lock(&mLock);
    if (!mCmdMgr)
        return;
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_PSWAIT, static_cast<u32>(delay));
    // The count goes in the upper 16 bits and the divider in the lower: count 3 and divider 5 give
    // 0x30005. A divider above 0xFFFF would spill into the count.
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_PRECLK, static_cast<u32>(count) << 16 | static_cast<u32>(divider));
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_POSTCLK, 0x100005);
}

int Module::getADC(u8 channel, u16* value)
{
    functionLine("Read ADC");
    ThreadLock lock(&mLock);
    if (!ready())
        return logError(1, "Device not connected");
    Mpx2CmdMgr* cm = mCmdMgr;
    long long reply = cm->readAdcReply(channel);
    if (reply < 0)
        return logError(1, "Cannot read ADC (%s)", cm->lastError().c_str());
    // The sample is bits 16 to 27 of the reply: 0x0ABC0000 gives 0xABC, or 2748. Negative replies
    // are failures and were dealt with above.
    if (value)
        *value = static_cast<u16>((static_cast<u64>(reply) >> 16) & 0xFFF);
    return 0;
}

// Reads the voltage first. If the current read then fails, volts has already been written while
// amps is unchanged.
int Module::biasVoltageCurrentSense(double* volts, double* amps)
{
    if (!volts || !amps)
        return -1005;
    u16 code = 0;
    int rc = getADC(mBiasParams.voltSenseChannel(), &code);
    if (rc)
        return rc;
    *volts = mBiasParams.adcToSenseVoltage(code);
    rc = getADC(mBiasParams.currentSenseChannel(), &code);
    if (rc)
        return rc;
    *amps = mBiasParams.adcToSenseCurrent(code);
    return 0;
}

int Module::writeMatrix(const u16* values, size_t count, bool convert)
{
    ThreadLock lock(&mLock);
    if (!ready() || mNoChip)
        return logError(1, "Device not connected or no chip");
    // A null pointer is reported as 0 values. Of a longer array the first 65536 values are used.
    if (!values || count < 65536)
        return logError(-1004, "Matrix too small (%zu of 65536 values)", values ? count : size_t(0));
    functionLine("Write Matrix");
    if (values != mMatrix.data()) {
        mMatrix.reinit(65536);
        std::memcpy(mMatrix.data(), values, 65536 * sizeof(u16));
    }
    // Conversion works in place, so it is done on a copy and the caller's array stays as it was.
    std::vector<u16> copy(values, values + 65536);
    if (convert)
        convertCountsMpx2(copy.data(), copy.size(), false);
    std::vector<u8> stream(MATRIX_STREAM_BYTES, 0);
    serializeMpx2(copy.data(), copy.size(), stream.data(), stream.size(), true);
    Mpx2CmdMgr* cm = mCmdMgr;
    if (cm->sendMatrixStream(stream.data(), stream.size()) < 0)
        return logError(1, "Cannot write matrix (%s)", cm->lastError().c_str());
    return 0;
}

// Receives one whole record and copies the pixels out of it. Without setup the board must already
// be delivering a record, as after startNormalAcquisition. With count 100 just the first 100
// pixels are copied; a count above 65536 is cut to that.
int Module::readMatrix(u16* values, size_t count, bool flag, bool setup)
{
    ThreadLock lock(&mLock);
    if (!ready() || mNoChip)
        return logError(1, "Device not connected or no chip");
    functionLine("Read Matrix");
    const size_t copy = std::min<size_t>(count, 65536);
    // Zeroed in advance, so a failed transfer leaves zeros and not old pixels.
    if (values)
        std::memset(values, 0, copy * sizeof(u16));
    Mpx2CmdMgr* cm = mCmdMgr;
    if (setup)
        cm->setupMatrixReadout(flag);
    std::vector<u8> record(MPX2_RECORD_BYTES);
    int rc = cm->receiveData(record.data(), record.size(), FPDev::BLOCK_SIZE);
    // Runs before the result is checked, so the readout mode is left after a failed transfer too.
    if (setup)
        cm->endMatrixReadout();
    if (rc != 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, cm->lastError().c_str());
    if (values)
        std::memcpy(values, record.data() + MPX2_RECORD_PIXELS_AT, copy * sizeof(u16));
    return 0;
}

void Module::setTriggerStg(u16 stg, bool alwaysTrigger, bool master, bool timeoutEnable, double timeout)
{
    functionLine("Set Trigger Stg");
    logDbg("Stg=%u, AlwaysTrg=%d, Master=%d, trgTimeoutEn=%d, trgTimeout=%f", stg, alwaysTrigger ? 1 : 0,
           master ? 1 : 0, timeoutEnable ? 1 : 0, timeout);
    ThreadLock lock(&mLock);
    if (!ready())
        return;
    // Flags are merged into the caller's bits, then moved up by 8 with bit 0 set: stg 0 with
    // alwaysTrigger and master gives 0x320, written as 0x32001.
    u16 word = static_cast<u16>(stg | 0x200 | (alwaysTrigger ? 0x100 : 0) | (master ? 0x20 : 0));
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STG, static_cast<u32>(word) << 8 | 1);
    // Bits 0 to 29 carry the timeout in clock ticks; bit 31 is set when the timeout is not 0.
    u32 ticks = (static_cast<u32>(timeout * MPX2_ACQ_CLOCK_HZ) & 0x3FFFFFFF) | (timeout != 0.0 ? 0x80000000u : 0);
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_TRGTMT, ticks);
}

// ---- Normal frames --------------------------------------------------------------------------

void Module::setupShutters(double seconds)
{
    Mpx2CmdMgr* cm = mCmdMgr;
    const u64 ticks = shutterTicks(seconds);
    cm->switchDataPerif(MPX2_PERIF_TPXPAR, true);
    cm->writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_STG, 3);
    cm->writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_COUNTER, MPX2_PAR_COUNTER_VALUE);
    // The tick count is split over two registers, 32 low bits and 16 high bits: 0x100000005 is
    // written as 5 and 1.
    cm->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_CNTLO, static_cast<u32>(ticks));
    cm->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_CNTHI, static_cast<u32>(ticks >> 32) & 0xFFFF);
    cm->setTpxModeMeasurement();
}

int Module::initNormalAcquisition(double seconds)
{
    ThreadLock lock(&mLock);
    if (!ready())
        return logError(1, "Device not connected");
    // A fast series leaves its batch size in this register, so a single frame has to set it back
    // to 1.
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_ACQCNT, 1);
    setupShutters(seconds);
    mCmdMgr->setTpxParallelMode(true);
    return 0;
}

int Module::startNormalAcquisition()
{
    ThreadLock lock(&mLock);
    if (!ready())
        return logError(1, "Device not connected");
    // The board is told how many bytes to deliver before the start command, as in the fast series.
    mCmdMgr->setOutputDataSize(MPX2_RECORD_BYTES);
    return mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_START, 0);
}

// Negative when there is no board or the read fails. The lock is held for a single register read,
// so a polling loop lets other threads in between.
long long Module::acqState()
{
    ThreadLock lock(&mLock);
    return mCmdMgr ? mCmdMgr->readRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STATE) : -1;
}

// Finished is 12 in the low byte of the state. A missing board counts as finished, so a polling
// loop ends; a failed read counts as not finished. normalAcqStatus reports that failure instead.
bool Module::isNormalAcqFinished()
{
    ThreadLock lock(&mLock);
    if (!mCmdMgr)
        return true;
    long long state = acqState();
    return state >= 0 && (state & 0xFF) == 12;
}

// Gives 1 when finished, 0 while running and -1 when the state cannot be read.
int Module::normalAcqStatus()
{
    ThreadLock lock(&mLock);
    if (!mCmdMgr)
        return 1; // the read that follows reports the missing board
    long long state = acqState();
    if (state < 0)
        return logError(-1, "Cannot read the acquisition state (%s)", mCmdMgr->lastError().c_str());
    return (state & 0xFF) == 12 ? 1 : 0;
}

int Module::finalizeNormalAcquisition()
{
    ThreadLock lock(&mLock);
    if (ready()) {
        mCmdMgr->setTpxModeReadMatrix();
        mCmdMgr->setTpxParallelMode(false);
    }
    return 0;
}

int Module::abortNormalAcquisitionAndReadRemainingData()
{
    ThreadLock lock(&mLock);
    if (!ready())
        return logError(1, "Device not connected");
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STOP, 0);
    sleepThread(0.01);
    std::vector<u8> scratch(DRAIN_BYTES);
    // The amount waiting is asked for again after each read, as more may arrive. With 1200000
    // bytes waiting and none added, the reads are 500000, 500000 and 200000. A failed read ends
    // the draining without an error.
    for (size_t waiting = mCmdMgr->inOutputFifo(); waiting > 0; waiting = mCmdMgr->inOutputFifo())
        if (mCmdMgr->receiveData(scratch.data(), std::min(DRAIN_BYTES, waiting), FPDev::BLOCK_SIZE) != 0)
            break;
    return 0;
}

// ---- Fast series ------------------------------------------------------------------------------

int Module::initFastAcquisition(double seconds, unsigned batch)
{
    ThreadLock lock(&mLock);
    if (!ready())
        return logError(1, "Device not connected");
    // Cleared here and not in startFastAcquisition, so after an abort this method must run before
    // the next start, or the new series would stop at once.
    mEndReading = false;
    functionLine("Init Fast Acqusition");
    mBatch = batch ? batch : 1;
    mCmdMgr->setTpxParallelMode(true);
    setupShutters(seconds);
    return 0;
}

int Module::startFastAcquisition(unsigned start, unsigned end, u8* data, size_t size,
                                 const std::atomic<bool>* stop)
{
    // Joined before mLock is taken, because the old thread needs that lock to finish. Assigning to
    // a std::thread that is still joinable would also end the program.
    joinFastAcquisition();
    ThreadLock lock(&mLock);
    // Records are placed by absolute frame number, so a run from 10 to 20 needs room for 20
    // records, not 10. The buffer and the stop flag must stay valid until the thread is joined.
    if (!data || static_cast<u64>(end) * MPX2_RECORD_BYTES > size)
        return logError(-1004, "Frame buffer missing or too small");
    mStart = start;
    mEnd = end;
    mData = data;
    mRunStop = stop;
    mThread = std::thread(&Module::fastAcqFuncStatic, this);
    return 0;
}

void Module::joinFastAcquisition()
{
    // A thread cannot join itself, so a call made from the series thread does nothing.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
        mThread.join();
}

void Module::fastAcqFuncStatic(void* module) { static_cast<Module*>(module)->fastAcqFunc(); }

// Takes frames mStart up to mEnd in batches: start, poll, receive, report. Each return is paired
// with a setModuleAcqStatus call giving whether the module goes on, whether it is in order, and
// the frame number reached; a new way out must report as well.
void Module::fastAcqFunc()
{
    setCurrentThreadName("modacq");
    // one of the device's run threads while it reads
    struct RunThread {
        Mpx2MDev* parent;
        explicit RunThread(Mpx2MDev* p) : parent(p)
        {
            if (parent)
                parent->moduleThread(true);
        }
        ~RunThread()
        {
            if (parent)
                parent->moduleThread(false);
        }
    } runThread(mParent);
    functionLine("Fast Acquisition");
    {
        ThreadLock lock(&mLock);
        if (!ready()) {
            mSync->setModuleAcqStatus(mIndex, false, false, mStart);
            return;
        }
        mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_ACQCNT, mBatch);
    }
    const std::atomic<bool>* runStop = mRunStop;
    auto stopping = [&] { return mEndReading.load() || (runStop && runStop->load()); };
    unsigned i = mStart;
    for (;;) {
        if (i >= mEnd) {
            mSync->setModuleAcqStatus(mIndex, false, true, mEnd);
            return;
        }
        // The last batch may be shorter: 10 frames in batches of 4 run as 4, 4 and 2, and just the
        // last one rewrites the frame count register.
        const unsigned n = std::min(mBatch, mEnd - i);
        const size_t bytes = static_cast<size_t>(n) * MPX2_RECORD_BYTES;
        std::string notStarted; // a board that takes no writes never starts the batch
        {
            ThreadLock lock(&mLock);
            if (!ready()) {
                mSync->setModuleAcqStatus(mIndex, false, false, i);
                return;
            }
            mCmdMgr->setOutputDataSize(bytes);
            if (n != mBatch)
                mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_ACQCNT, n);
            // The text is copied while the lock is held, since another thread could change it or
            // drop the manager afterwards.
            if (mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_START, 0) < 0)
                notStarted = mCmdMgr->lastError();
        }
        if (!notStarted.empty()) {
            // the failure is the device's to report, should the recovery not mend it
            logError(1, "Cannot start the shutter (%s)", notStarted.c_str());
            mSync->setModuleAcqStatus(mIndex, false, false, i);
            return;
        }
        long long state = 0;
        bool stopSent = false;
        double stopTime = 0;
        // Polls until the low byte of the state passes 4 or the read fails; a failed read is left
        // for the transfer below to settle. A stop request is sent to the board once, and polling
        // goes on because a frame already taken may still have to be received.
        for (;;) {
            state = acqState();
            if (state < 0 || (state & 0xFF) > 4)
                break;
            if (!stopSent && stopping()) {
                ThreadLock lock(&mLock);
                if (mCmdMgr)
                    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STOP, 0);
                stopSent = true;
                stopTime = steadyTime();
            } else if (stopSent && ((state & 0xFF) == 0 || steadyTime() - stopTime > TRANSFER_TIMEOUT_MS / 1000.0)) {
                // stopped before a frame was taken (a trigger that never
                // came): nothing is pending
                mSync->setModuleAcqStatus(mIndex, false, true, i);
                return;
            }
        }
        // These values stand if the board was dropped by another thread since the batch was
        // started.
        int rc = -1;
        std::string why = "no transport";
        {
            ThreadLock lock(&mLock);
            logDbg("Sizeout: %u, BatchCount: %u, Acq: %u", static_cast<unsigned>(bytes), n, i);
            if (mCmdMgr)
                rc = mCmdMgr->receiveData(mData + static_cast<size_t>(i) * MPX2_RECORD_BYTES, bytes, FPDev::BLOCK_SIZE);
            if (rc != 0 && mCmdMgr) {
                why = mCmdMgr->lastError();
                // Read before the recovery, which deletes this manager and resets the board.
                long long st = mCmdMgr->readRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STATE);
                long long size = mCmdMgr->readRegister(MPX2_PERIF_PIPEOUT, MPX2_PIPE_SIZE);
                long long fifo = mCmdMgr->readRegister(MPX2_PERIF_PIPEOUT, MPX2_PIPE_INFIFO);
                logDbg("State: %lld, Size: %lld, InFifo: %lld", st, size, fifo);
            }
        }
        if (rc != 0) {
            // the failure is the device's to report, should the recovery not mend it
            logError(1, "Reading matrix failed %d (%s)", rc, why.c_str());
            logError(0, "Device time out! Recovering...");
            {
                // The status is reported after the recovery has ended, so whoever acts on it does
                // not find the board half open. The frame number leaves out the failed batch.
                ThreadLock lock(&mLock);
                recoverDevice();
            }
            mSync->setModuleAcqStatus(mIndex, false, false, i);
            return;
        }
        // A batch received after a stop request is not counted: if it began at frame 8, the report
        // says 8.
        if (stopping()) {
            mSync->setModuleAcqStatus(mIndex, false, true, i);
            return;
        }
        i += n;
        // The sign is tested first because a failed state read is negative, and -1 has bit 30 set
        // as well. The frame number has already moved past the batch just received.
        if (state >= 0 && (static_cast<u64>(state) & ACQ_TRIGGER_TIMEOUT_BIT)) {
            mSync->setModuleAcqStatus(mIndex, false, false, i);
            logError(-1, "Trigger timeout.");
            return;
        }
        mSync->setModuleAcqStatus(mIndex, true, true, i);
    }
}

int Module::finalizeFastAcquisition()
{
    ThreadLock lock(&mLock);
    // Without a board, as after a failed recovery, there is nothing to undo and this is not an
    // error.
    if (!ready())
        return 0;
    functionLine("Finalize Fast Acquisition");
    mCmdMgr->setTpxModeReadMatrix();
    mCmdMgr->setTpxParallelMode(false);
    // setupShutters moved the data path to the parallel peripheral; DAC transfers use the serial
    // one.
    mCmdMgr->switchDataPerif(MPX2_PERIF_TPXSER, true);
    return 0;
}

// Sets the flag and returns at once, without a lock, so it works while the series thread holds
// mLock. That thread sends the stop command itself; use joinFastAcquisition to wait for its end.
int Module::abortFastAcquisition()
{
    mEndReading = true;
    return 0;
}

} // namespace HwKyz
