// Tpx3DevQuad: identity, settings, initialisation, closing and parameters.
#include "tpx3/Tpx3DevQuad.h"
#include "tpx3/Tpx3Dev.h"
#include "tpx3/Tpx3BoardStart.h"

#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cstdio>

namespace HwKyz {

namespace {
const char* const QUAD_FIRMWARE = "kyztpx3quad.rbf";
const char* const EQUALS_124 =
    "============================================================================================================================";

// The five channel bits of chip p.
constexpr u32 chipChannelBits(unsigned p) { return 0x1Fu << (8 * p); }
} // namespace

// Building the object touches no hardware: mTransport and mCmdMgr get their objects in initBoard.
// Here only the description fields, the frame buffer, the parameter managers and the pixel object
// are set up.
Tpx3DevQuad::Tpx3DevQuad(const std::string& serial, const std::string& deviceID, const std::string& logDir,
                         const std::string& iniPath, ITarvo* host)
    : ATpx3Dev(deviceID, host, logDir, iniPath), mFirmwarePath(QUAD_FIRMWARE), mSerialText(serial)
{
    mDevInfo.ifaceName = "Quorlen";
    mDevInfo.devKind = 18;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = 1;
    setTpx3StartMpxInfo(mMpxInfo, TIMER_CLOCK);

    // Sized for MAX_CHIPS chips, because the number of chips present is not known until initBoard
    // has run.
    mFrameBuffer.reinit(MAX_CHIPS * MATRIX_PIXELS);
    mFrameBuffer.zero();
    // Without a host there are no parameter managers: param() then returns null and
    // createParameters() leaves at once.
    if (mHost) {
        mInDevParams = mHost->createParamMgr();
        mParams = mHost->createParamMgr();
    }
    mPixels = new Tpx3PixelsKyz(host, true);
    // a stopped run whose stop the board did not take fails at its end
    setRunWritesRefused([this] { return mTransport && mTransport->lastWriteTookNothing(); });
}

Tpx3DevQuad::~Tpx3DevQuad()
{
    // The order matters: the run is told to stop and waited for, then the event dispatcher ends,
    // and only then does the board go, so that neither of them meets a deleted object.
    mRun.requestStop();
    // Waits for the run and a release a close from a callback left to it
    // (destroyed from its own callback: the release runs here, and the run's
    // thread is let go).
    mRun.retire();
    mDispatcher.stopThreadAndWait();
    releaseBoard();
    delete mPixels;
    mPixels = nullptr;
    releaseParamMgrs();
    delete mBiasMod;
    mBiasMod = nullptr;
}

// Drops the command manager before the transport it was built on. Both pointers are nulled, so a
// repeated call does nothing. It does not switch the chips' power off; releaseConnection does that
// beforehand, while the command manager still exists.
void Tpx3DevQuad::releaseBoard()
{
    delete mCmdMgr;
    mCmdMgr = nullptr;
    if (mTransport) {
        mTransport->close();
        delete mTransport;
        mTransport = nullptr;
    }
}

// The serial is whatever follows the first ": " in mName: "Quad: 123" gives "123". A name without
// that separator gives "001". The result also names the serial's section in the settings file and
// goes into the log file's path.
std::string Tpx3DevQuad::getDevSerNum() const
{
    size_t p = mName.find(": ");
    return p == std::string::npos ? std::string("001") : mName.substr(p + 2);
}

void Tpx3DevQuad::logFunction(const char* title) const
{
    if (!mLog)
        return;
    mLog->logNoTime(DBG, "\n");
    mLog->logNoTime(DBG, title ? title : "");
    mLog->logNoTime(DBG, ("\n" + std::string(117, '-') + "\n").c_str());
}

// Needs all three: mConnected alone is not enough, since initBoard leaves it true when the board
// opened but no chip was usable. A refusal is logged as an error.
bool Tpx3DevQuad::ready() const
{
    if (mConnected && !mNoChip && mCmdMgr)
        return true;
    logError(-1, "Device not connected or no chip");
    return false;
}

// Code and text are stored before event 8 is raised, so a callback that reads them finds the new
// values. A null text becomes an empty one.
void Tpx3DevQuad::setDeviceStatus(int code, const char* text)
{
    mDevStatus = code;
    setStatusText(text ? text : "");
    mRun.raise(8, code, false);
}

// Returns null for an unknown name as well as for a missing manager, so callers have to check the
// result.
rv::IParam* Tpx3DevQuad::param(const char* name) const
{
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (!params || !params->hasParam(name))
        return nullptr;
    return params->get(name);
}

// ---- Settings ------------------------------------------------------------------------

void Tpx3DevQuad::loadSettings(const char* path)
{
    ATpx3Dev::loadSettings(path);
    if (!path || !fileExists(path))
        return;
    IniFile ini(path, "=");
    if (ini.load() != 0)
        return;
    // Kept signed until the range check below: as an unsigned value, -1 would turn into a huge
    // shift and could not be told from one that is too large.
    int shift = static_cast<int>(mClkPhaseShift);
    // Runs twice, first on the general section and then on the one named after the serial. Each
    // key falls back to the value held so far, so the serial's section overrides the general one
    // and a missing key changes nothing.
    auto readKeys = [&](const char* section, bool main) {
        mFirmwarePath = ini.get(section, "FirmwareFileTpx3", mFirmwarePath);
        mSpeed = static_cast<u32>(ini.getInt(section, "Speed", static_cast<int>(mSpeed)));
        if (ini.itemExists(section, "ChanMask")) {
            // Only the general section marks a mask as given. A ChanMask found in the serial's
            // section replaces the value but leaves mChanMaskGiven alone, and initBoard uses that
            // flag to choose whether to detect the channels.
            mChanMask = static_cast<u32>(ini.getInt(section, "ChanMask", main ? -1 : static_cast<int>(mChanMask)));
            if (main)
                mChanMaskGiven = true;
        }
        if (ini.itemExists(section, "ChipChanMask")) {
            mChipChanMask = static_cast<u32>(ini.getInt(section, "ChipChanMask", main ? 3 : static_cast<int>(mChipChanMask)));
            if (main)
                mChipChanMaskGiven = true;
        }
        shift = ini.getInt(section, "ClkPhaseShift", shift);
    };
    readKeys("Settings", true);
    const std::string serial = getDevSerNum();
    // DebugLog, LogRotate and ExtClock are not among the keys of readKeys: this method takes them
    // from the serial's section only.
    mDebugLog = ini.getBool(serial.c_str(), "DebugLog", mDebugLog);
    mLogRotate = ini.getBool(serial.c_str(), "LogRotate", mLogRotate);
    readKeys(serial.c_str(), false);
    mExtClock = ini.getBool(serial.c_str(), "ExtClock", mExtClock);
    // The fine-ToA column table has entries for phase shifts 0-4 only.
    if (shift < 0 || shift > static_cast<int>(TPX3_MAX_PHASE_SHIFT)) {
        // Clamps to the nearer end: -3 becomes 0, and anything above the limit becomes
        // TPX3_MAX_PHASE_SHIFT. The correction is logged and loading goes on.
        int fixed = shift < 0 ? 0 : static_cast<int>(TPX3_MAX_PHASE_SHIFT);
        logError(0, "ClkPhaseShift %d out of range, using %d", shift, fixed);
        shift = fixed;
    }
    mClkPhaseShift = static_cast<u32>(shift);
}

// ---- Initialisation ------------------------------------------------------------------

void Tpx3DevQuad::fillChipConvTables()
{
    // Both tables are cleared first, so entries of mIndexToChip past the last present chip read 0.
    for (u32 p = 0; p < MAX_CHIPS; p++)
        mChipToIndex[p] = mIndexToChip[p] = 0;
    u32 n = 0;
    for (u32 p = 0; p < MAX_CHIPS; p++) {
        // Written for absent chips too, where it is the number of present chips below. Mask
        // 0x1F001F (chips 0 and 2) gives mChipToIndex 0,1,1,2 and mIndexToChip 0,2,0,0. An entry
        // therefore does not tell whether its chip is present; the channel mask does.
        mChipToIndex[p] = n;
        if ((mChanMask >> (8 * p)) & 0xFF)
            mIndexToChip[n++] = p;
    }
}

// Builds a channel mask from the power-good bits, where a clear bit counts as a chip present. For
// 0xC, chips 0 and 1 are present, the count is 2, the pattern 15 and the mask 0x0F0F. With all
// four bits set the mask is 0.
unsigned int Tpx3DevQuad::chanMaskFromPowerGood(unsigned int powerGood)
{
    unsigned count = 4;
    for (unsigned p = 0; p < MAX_CHIPS; p++)
        count -= (powerGood >> p) & 1u;
    // The more chips, the fewer channels each one gets: five for a single chip, four each for two,
    // two each for three or four. The total stays at eight or below.
    const unsigned pattern = count == 1 ? 31 : (count == 2 ? 15 : 3);
    unsigned mask = 0;
    for (unsigned p = 0; p < MAX_CHIPS; p++)
        if (!((powerGood >> p) & 1u))
            mask |= pattern << (8 * p);
    logDbg("Detected chip count: %u", count);
    logDbg("Detected chip mask: 0x%08X", mask);
    return mask;
}

int Tpx3DevQuad::initDevice()
{
    // initBoard lets go of a board still held itself
    return startUp(false, [] { return false; }, [this] { return initBoard(); });
}

// Opens and configures the board, with a second attempt if the channels do not synchronise. Only a
// missing firmware file or a board that cannot be opened ends it early with logError's result.
// Failed synchronisation or no chip still returns 0: the device then counts as connected, but
// mNoChip makes ready() refuse.
int Tpx3DevQuad::initBoard()
{
    // The acquisition thread must be gone before the board it uses is replaced. mNoChip stays true
    // until the channels have been set up, so ready() refuses in the meantime even after
    // mConnected is set.
    joinAcqThread();
    mConnected = false;
    mNoChip = true;

    mSerial = getDevSerNum();
    mDevInfo.serialNumber = str::toNumDef<u32>(mSerial, 0);
    const std::string logPath = tpx3DebugLogPath(mLogDir, mSerial);
    // Set before loadSettings, which uses the current path as its fallback: FirmwareFileTpx3 in
    // the settings file wins over this default.
    mFirmwarePath = tpx3FirmwarePath(mHost, QUAD_FIRMWARE);
    loadSettings(mIniPath.c_str());

    {
        // The log is exchanged under its lock. It starts at DBG so that the whole initialisation
        // is recorded; the level the settings ask for is applied after the summary.
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = new FileLog(logPath, true, false, mLogRotate, true);
        mLog->setLogLevel(DBG);
    }
    logFunction("Init Device");

    if (!fileExists(mFirmwarePath))
        return logError(0, "Cannot find firmware file %s", mFirmwarePath.c_str());

    releaseBoard();
    delete mBiasMod;
    mBiasMod = nullptr;

    // workMask is what the current attempt uses; baseMask is what the next attempt starts from,
    // narrowed after a failed synchronisation.
    u32 workMask = mChanMask;
    u32 baseMask = mChanMask;
    mMpxInfo.biasMin = mMpxInfo.biasMax = 0.0;
    bool success = false;
    for (int attempt = 0; attempt < 2; attempt++) {
        int rc = 0;
        std::string err;
        mTransport = openTpx3Board(mSerialText, mFirmwarePath, &rc, &err);
        if (!mTransport)
            return logError(rc, "Cannot open device (%s)", err.c_str());
        mConnected = true;
        mCmdMgr = new Tpx3CmdMgrQuad(mTransport, mLog);
        mBiasMod = new BiasModTpx3(mCmdMgr, mLog);
        mFirmwareVersion = mCmdMgr->getFirmwareVersion();

        mCmdMgr->setPower(false);
        mMaster = mCmdMgr->isMasterDev();
        // Starts again from baseMask, so that the second attempt uses the mask narrowed by the
        // first.
        workMask = baseMask;

        mCmdMgr->switchChip(-1);
        mCmdMgr->setPins(mCmdMgr->pins());
        mCmdMgr->setClockSettings(mExtClock ? 1 : 0);
        mCmdMgr->setTriggerStg(mMaster ? 1 : 0);
        mCmdMgr->switchDataPerif(TPX3_PERIF_TPX3, true);
        mCmdMgr->switchChip(-1);
        mCmdMgr->resetTpx3Power();
        mCmdMgr->resetTpx3();
        mCmdMgr->resetTimer(false);
        mCmdMgr->setTimerT0Sync(false);
        mCmdMgr->resetMatrix(false);
        mCmdMgr->setPllCfgSetup(static_cast<u8>(mClkPhaseShift));

        // Detection is skipped in one case only: the settings gave ChanMask but not ChipChanMask.
        // Then the given mask is used as it stands.
        if (!(mChanMaskGiven && !mChipChanMaskGiven))
            mCmdMgr->detectAndGetChipCountAngGetMask(workMask, mChipChanMask, mChipChanMaskGiven);

        mCmdMgr->setupHighSpeedOutputQuad(workMask, static_cast<u8>(mSpeed));
        // The stream is synchronised only if the channels already are, as the second call is not
        // made when the first fails. Success needs both.
        if (mCmdMgr->isChansSynced(workMask, 0.5) && mCmdMgr->synchronizeStream(workMask) == 0) {
            success = true;
            break;
        }
        logDbg("Synchronization test of channels failed.");
        // A chip leaves baseMask only when all five of its status bits are set; one clear bit
        // keeps it. Status 0x1F00 removes 0xFF00, which is chip 1. A negative status removes
        // nothing.
        const i64 status = mCmdMgr->syncStatus();
        for (unsigned p = 0; p < MAX_CHIPS; p++)
            if (status >= 0 && (static_cast<u32>(status) & chipChannelBits(p)) == chipChannelBits(p))
                baseMask &= ~(0xFFu << (8 * p));
        logDbg("New mask based on synced channels: 0x%08X", baseMask);
        mCmdMgr->enableOutputChannels(0);
        // Only the first failure lets the board go, for the next attempt to open it afresh. After
        // the second it stays open, because the code below still uses mCmdMgr and mTransport.
        if (attempt == 0) {
            delete mBiasMod;
            mBiasMod = nullptr;
            releaseBoard();
            logFunction("Initialize device new attempt");
        }
    }

    // Chips without a channel in use leave the all-chip mask: with workMask 0x1F, a chip mask of
    // 0xF becomes 0x1. This has to come before startTemperatureMeasurement, which writes that mask
    // to the board.
    for (unsigned p = 0; p < MAX_CHIPS; p++)
        if ((workMask & chipChannelBits(p)) == 0)
            mCmdMgr->setAllChipMAsk(static_cast<int>(mCmdMgr->getAllChipMask() & ~(1u << p)));

    initBiasModule();
    if (mBiasMod) {
        mMpxInfo.biasMin = mBiasMod->biasMin();
        mMpxInfo.biasMax = mBiasMod->biasMax();
    }
    // The member takes the final mask only here, and before readChipsInfo and fillChipConvTables,
    // which both work from it.
    mChanMask = workMask;
    mPixels->setQuadChannelMask(mChanMask);

    // readChipsInfo adds to this count, so it must start from 0 or a repeated initialisation would
    // count the chips twice.
    mChipCount = 0;
    mNoChip = false;
    if (success) {
        readChipsInfo();
        fillChipConvTables();
    }

    if (mLog) {
        mLog->logNoTime(DBG, "\n\n\n");
        mLog->logNoTime(DBG, EQUALS_124);
    }
    logDbg("Lib Version : %s", TPX3DEV_LIB_VERSION);
    logDbg("Firmware    : %s", mFirmwarePath.c_str());
    logDbg("Serial      : %s", mTransport->serial().c_str());
    logDbg("Device ID   : %s", mTransport->deviceID().c_str());
    logDbg("USB3 Speed  : %s", mTransport->isUSB3Speed() ? "yes" : "no");
    logDbg("FP Firmware : %s", mTransport->fpFirmwareVersion().c_str());
    logDbg("Firmware    : %s", mFirmwareVersion.c_str());
    logDbg("Readout Freq: %d MHz", static_cast<int>(tpx3ReadoutMHz(mSpeed)));
    logDbg("Clock40     : %s", mExtClock ? "External" : "Internal PLL");
    logDbg("PowerGood   : %04X", 0u);
    logDbg("ChanMask    : %06X", mChanMask);
    logDbg("ClkPhaseShift: %d", static_cast<int>(mClkPhaseShift));
    logDbg("MasterDev   : %s", mMaster ? "yes" : "no");
    logDbg("TrgStg      : %02X", mMaster ? 1u : 0u);
    logDbg("WireOut     : %08X", static_cast<unsigned>(mCmdMgr->readWireOut()));
    std::vector<std::string> ids;
    {
        // Copied under the lock, so that it is not held while the log is written.
        std::lock_guard<std::mutex> lk(mChipIDsLock);
        ids = mChipIDs;
    }
    for (size_t i = 0; i < ids.size(); i++)
        logDbg("ChipID %d   : %s", static_cast<int>(i), ids[i].c_str());
    if (mLog) {
        mLog->logNoTime(DBG, EQUALS_124);
        mLog->setLogLevel(mDebugLog ? DBG : MSG);
        mLog->logNoTime(MSG, "\n\n\n");
    }

    if (!success) {
        mNoChip = true;
        logError(-1, "Cannot setup device.");
    } else {
        // A slower USB link only brings a message, and only if the host has a GUI; initialisation
        // goes on.
        if (!mTransport->isUSB3Speed() && mHost && mHost->gui())
            mHost->gui()->messageBox("QuorQuad",
                                     "QuorQuad has to be connected to USB 3.0 port. Otherwise it will not work "
                                     "properly.",
                                     3);
        startTemperatureMeasurement();
    }
    // Also reached after a successful synchronisation, when none of the chips returned an ID.
    if (mChipCount == 0) {
        mNoChip = true;
        logError(-1, "No chip connected.");
    }
    mMpxInfo.pixelCount = mChipCount * static_cast<u32>(MATRIX_PIXELS);
    mMpxInfo.chipCount = mChipCount;
    mConnected = true;

    // Comes last because the information parameters are filled with what was found above: firmware
    // version, bias module texts, masks and the master flag.
    createParameters();
    if (mLog)
        mLog->logNoTime(ERR, "\n\n\n\n");
    return 0;
}

void Tpx3DevQuad::startTemperatureMeasurement()
{
    mCmdMgr->writeRegister(TPX3_PERIF_I2C, TPX3Q_I2C_CHIPS, mCmdMgr->getAllChipMask(), false);
    // readChipsInfo leaves the last chip it read selected, so the selection is put back before
    // packets are sent.
    mCmdMgr->switchChip(-1);
    mCmdMgr->sendTpx3Packet(0, TPX3_ANALOG, 0, 0x00, 0x1C); // band gap to the DAC output
    sleepThread(0.1);
    mCmdMgr->writeRegister(TPX3_PERIF_I2C, TPX3Q_I2C_DACMUX, 2, false);
    sleepThread(1.0);
    mCmdMgr->writeRegister(TPX3_PERIF_I2C, TPX3Q_I2C_DACMUX, 4, false);
    mCmdMgr->sendTpx3Packet(0, TPX3_ANALOG, 0, 0x00, 0x1D);
    sleepThread(0.1);
    mCmdMgr->writeRegister(TPX3_PERIF_I2C, TPX3Q_I2C_DACMUX, 1, false);
    // The chips' acknowledges of the two commands are not awaited: they go
    // with the FIFO, so that none poses as the reply of a later command.
    mCmdMgr->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_CLRFIFO, 1, false);
    mCmdMgr->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_CLRFIFO, 0, false);
}

// Reads the ID of each chip that has a channel in mChanMask. A chip with an empty ID is skipped
// and not counted, so positions in the list are not chip numbers: if only chips 0 and 2 answer,
// their IDs are entries 0 and 1. The caller must have zeroed mChipCount.
int Tpx3DevQuad::readChipsInfo()
{
    if (!mConnected || !mCmdMgr)
        return logError(-1, "Device not connected");
    std::vector<std::string> ids;
    for (unsigned p = 0; p < MAX_CHIPS; p++) {
        if (!((mChanMask >> (8 * p)) & 0xFF))
            continue;
        mCmdMgr->switchChip(static_cast<int>(p));
        std::string id = mCmdMgr->readChipID();
        if (id.empty())
            continue;
        logMsg("ChipID[%d] : %s", static_cast<int>(mChipCount), id.c_str());
        ids.push_back(id);
        mLastChipID = id;
        mChipCount++;
    }
    // The list is built locally and the lock taken only for the assignment, so readers do not wait
    // for the chips to answer.
    std::lock_guard<std::mutex> lk(mChipIDsLock); // chipIDList reads them on other threads
    mChipIDs = ids;
    return 0;
}

// A missing or failing bias module does not stop the initialisation: the method returns nothing
// and mBiasMod stays allocated. On an early return the firmware and calibration texts keep their
// former values.
void Tpx3DevQuad::initBiasModule()
{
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
    logDbg("BiasModule Connected: %d", 1);
    logDbg("BiasModule Firmware: %s", mBiasFirmware.c_str());
    logDbg("BiasModule Calib Date: %s", mBiasCalibDate.c_str());
    logDbg("BiasModule Min: %f, Max: %f", mBiasMod->biasMin(), mBiasMod->biasMax());
}

int Tpx3DevQuad::closeDevice()
{
    // Any number of closers, from any thread or callback: the run ends
    // first (a close from one of its own threads, an event or log callback,
    // only asks it), and the board is released once, after the run no
    // longer uses it.
    mConnected = false; // host calls from now on find no board
    return closeRun([this] { releaseConnection(); });
}

// The dispatcher gets dispatchEvent with this object rather than the host's function, so that
// there is a step after each callback. The host's function and pointer are read from mEventFunc
// and mEventUser at delivery.
void Tpx3DevQuad::setEventFunc(rv::HwEventFunc func, void* user)
{
    ATpx3Dev::setEventFunc(func, user);
    mDispatcher.setFunc(&Tpx3DevQuad::dispatchEvent, this);
}

void Tpx3DevQuad::dispatchEvent(unsigned int event, long arg, void* user)
{
    auto* self = static_cast<Tpx3DevQuad*>(user);
    if (self->mEventFunc)
        self->mEventFunc(event, arg, self->mEventUser);
    // Runs even if no event function is set.
    self->mBlockEvents.afterCallback();
}

// Handed to closeRun by closeDevice, so it may run later than the close call and takes mDevLock
// itself. Power goes off first, while the command manager can still send. Run again, it finds null
// pointers and only sets the flags once more.
void Tpx3DevQuad::releaseConnection()
{
    ThreadLock lock(&mDevLock);
    if (mTransport && mCmdMgr)
        mCmdMgr->setPower(false);
    // The bias module keeps its texts and range, but must not reach the
    // command manager that goes now.
    delete mBiasMod;
    mBiasMod = nullptr;
    releaseBoard();
    mConnected = false;
    mNoChip = true;
}

// ---- Parameters --------------------------------------------------------------------------

void Tpx3DevQuad::createParameters()
{
    rv::IParamMgr* pm = mParams;
    // The parameters are created once. A later initialisation finds them there and leaves them
    // with the values they have.
    if (!pm || pm->count() != 0)
        return;
    const u32 INFO = rv::PARAM_FLAG_INFO;
    const u32 SET = rv::PARAM_FLAG_SETTABLE;
    rv::ParamChangeFunc cb = &ATpx3Dev::paramReadSetFunc;
    // Cast to ATpx3Dev* before becoming a number, because the callback belongs to that class and
    // the address of a base can differ from that of the whole object.
    long me = reinterpret_cast<long>(static_cast<ATpx3Dev*>(this));
    char text[32];

    pm->createString("HwLibVer", "Library Version", TPX3DEV_LIB_VERSION, nullptr, 0, INFO);
    pm->createString("Firmware", "Fimware version", mFirmwareVersion.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceName", "Device Name", mName.c_str(), nullptr, 0, INFO);
    pm->createString("BiasFirmware", "Bias Module Firmware", mBiasFirmware.c_str(), nullptr, 0, INFO);
    pm->createString("BiasCalibDate", "Bias Module Calibration Date", mBiasCalibDate.c_str(), nullptr, 0, INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, cb, me, SET);
    pm->createU32("DDBlockSize", "Data Driven Read Block Size", 50, cb, me, SET);
    pm->createU32("DDBuffSize", "Data Driven Buffer Size", 600, nullptr, 0, SET);
    pm->createU16("DDDummyDataSpeed", "Data Driven Dummy data speed", 24831, nullptr, 0, SET);
    pm->createU32("BlockCount", "Measured block count", 0, nullptr, 0, SET);
    pm->createBOOL("ProcessData", "Process Data", 1, nullptr, 0, SET);
    pm->createBOOL("DummyAcqNegativePolarity", "Dummy Acquisition For negative polarity sensors", 1, nullptr, 0,
                   SET);
    pm->createDouble("BiasSenseVoltage", "Bias Sense Voltage", 0.0, cb, me, INFO);
    pm->createDouble("BiasSenseCurrent", "Bias Sense Current", 0.0, cb, me, INFO);
    // The text is a copy made now, for example "0x1f1f" for chips 0 and 1; it does not follow
    // later changes of the mask.
    std::snprintf(text, sizeof text, "0x%x", mChanMask);
    pm->createString("ChanMask", "Active channels mask", text, nullptr, 0, INFO);
    std::snprintf(text, sizeof text, "0x%x", mChipChanMask);
    pm->createString("ChipChanMask", "Available chip channles", text, nullptr, 0, INFO);
    pm->createU32("ReadoutClock", "Readout clock in MHz", tpx3ReadoutMHz(mSpeed), nullptr, 0, INFO);
    pm->createByte("TrgStg",
                   "Settings of trigger (0=logical 0, 1 = logical 1, 2 = rising edge, 3 = falling edge)", 3,
                   nullptr, 0, SET);
    pm->createBOOL("TrgMulti", "Multiple Pulse Trigger", 0, nullptr, 0, SET);
    pm->createBOOL("TrgT0SyncReset", "Reset TOA counter and shutter during measurement on trigger", 0, nullptr, 0,
                   SET);
    pm->createBOOL("TrgTimestamp", "Sends TPX3 global TOA on trigger", 0, nullptr, 0, SET);
    pm->createBOOL("TrgReady", "Use trigger ready singnal for synchronization", 0, nullptr, 0, SET);
    pm->createBOOL("TrgCmos", "Use CMOS trigger input signal for synchronization instead of LVDS", 0, nullptr, 0,
                   SET);
    // onReadParam takes these names apart by position, with the chip digit at index 4, so a change
    // of the format has to be made there too.
    for (int p = 0; p < 4; p++) {
        char name[32], desc[64];
        std::snprintf(name, sizeof name, "Chip%dTemperature", p);
        std::snprintf(desc, sizeof desc, "Temperature Chip %d (deg. C) from TPX3", p);
        pm->createDouble(name, desc, 0.0, cb, me, INFO);
    }
    pm->createDouble("DacBandGap", "Dac Band Gap", 0.0, cb, me, INFO);
    pm->createDouble("DacTemp", "Dac Temp", 0.0, cb, me, INFO);
    pm->createString("IsMaster", "Master Device", mMaster ? "Yes" : "No", nullptr, 0, INFO);
}

// Brings a parameter up to date when it is read. Names not listed here are left with the value
// they hold.
void Tpx3DevQuad::onReadParam(rv::IParam* p)
{
    if (!p || !p->name())
        return;
    const std::string name = p->name();
    // "Chip", one character and "Temperature" make 4 + 1 + 11 = 16, which admits a single digit.
    if (name.size() == 16 && name.compare(0, 4, "Chip") == 0 && name.compare(5, 11, "Temperature") == 0) {
        // A character below '0' wraps to a very large unsigned number, so the one comparison with
        // MAX_CHIPS rejects both sides: 'A' gives 17 and is ignored.
        unsigned chip = static_cast<unsigned>(name[4] - '0');
        if (chip < MAX_CHIPS) {
            // Called for its effect, with the result dropped; the value is then taken from
            // mChipTemps. The two Dac parameters below return stored values without such a call.
            temperature();
            p->setDouble(mChipTemps[chip]);
        }
    } else if (name == "DacBandGap") {
        p->setDouble(mBandGap);
    } else if (name == "DacTemp") {
        p->setDouble(mTempDac);
    } else if (name == "BiasSenseVoltage") {
        // Starts at 0.0, which is what the parameter shows if the sense call writes nothing. The
        // value not wanted is passed as null.
        double v = 0.0;
        biasVoltageCurrentSense(&v, nullptr);
        p->setDouble(v);
    } else if (name == "BiasSenseCurrent") {
        double c = 0.0;
        biasVoltageCurrentSense(nullptr, &c);
        p->setDouble(c);
    }
}

// Acts on DebugLog alone; writes to other parameters pass without effect here.
void Tpx3DevQuad::onWriteParam(rv::IParam* p)
{
    if (!p || !p->name() || std::string(p->name()) != "DebugLog")
        return;
    bool enabled = p->getBOOL();
    if (mLog) {
        // Takes effect at once on the open log. The line after it is written at MSG, the higher of
        // the two levels chosen here, so switching debug off is recorded as well.
        mLog->setLogLevel(enabled ? DBG : MSG);
        mLog->log(0, MSG, str::format("Debug log enabled: %d\n", enabled ? 1 : 0));
    }
}

} // namespace HwKyz
