/*
 * Brings up a tile and sets its DACs. initBoard opens the link, power-cycles the board, finds the
 * modules, counts the chips on each and reads the chip IDs out of the answer to a DAC write. The
 * later steps rely on mModuleState and mModuleChips from the earlier ones: a module with state 0
 * or without chips is passed over, and the data of the rest lie one after another in module order.
 * setDACs shifts each module's values through its chain and collects the answer, and setMpx2Dacs
 * is the checked way in for the host.
 */
#include "tile/Mpx2Dev.h"

#include "codecs/Mpx2DacStream.h"
#include "devices/ValueRange.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"
#include "rv/ITarvo.h"

#include <algorithm>
#include <cstring>

namespace HwBrastel {

const char* const LIB_VERSION = "Version 3.0 (Nov 28 2024)";
const char* const FIRMWARE_ADVISED = "Firmware 1.7 KJA (18.10.2016)";

Mpx2Dev::Mpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string settingsPath, std::string biasType,
                 bool ladderMember)
    : TpxDev(std::move(name), host, std::move(logDir), std::string(), std::move(biasType), TICKS_PER_S,
             {FIRMWARE_ADVISED, {"Firmware 1.7 KJA", "Firmware 1.5 KJA"}, 3}),
      mSettingsPathGiven(std::move(settingsPath)), mLadderMember(ladderMember)
{
    mMpxInfo.acqModes = 7;
    mTimepixClock = 10.0;
    createParamMgrs();
}

// Closed here, while this class's members and overrides still exist; in the base destructor
// virtual calls would no longer reach them.
Mpx2Dev::~Mpx2Dev() { closeDevice(); }

void Mpx2Dev::drain(size_t chunks, double timeout)
{
    std::vector<u8> scratch(DRAIN_CHUNK);
    // The chunk limit bounds the time spent even if data keep coming; an error or an empty read
    // ends the loop sooner. n is capacity on the way in and length on the way out, so it is
    // renewed each time.
    for (size_t i = 0; i < chunks; i++) {
        size_t n = scratch.size();
        if (receive(scratch.data(), &n, timeout) != 0 || n == 0)
            break;
    }
}

// ---- initialisation -------------------------------------------------------------------------

void Mpx2Dev::loadSettings(const char* path)
{
    // a ladder member reads the section named by its serial
    const std::string section = mLadderMember ? mSerial : std::string("Settings");
    IniFile ini(path, "=");
    if (!loadSettingsFile(ini, path, section.c_str()))
        return;
    mReadParallel = ini.getBool(section.c_str(), "ReadParallel", mReadParallel);
    // detectModules acts on these values: 0 leaves a module out, a positive one counts it as
    // active even if it does not answer, and the default -1 lets its answer decide.
    for (int m = 0; m < MODULES; m++)
        mModuleState[m] = ini.getInt(section.c_str(), str::format("Module%d", m).c_str(), -1);
}

int Mpx2Dev::initBoard()
{
    // Everything found by an earlier initialisation is cleared first, so that a repeated one
    // cannot mix old modules, chips or IDs with new ones.
    mChipCount = 0;
    mNoChip = true;
    mOverTemperature = false;
    for (int m = 0; m < MODULES; m++) {
        mModuleState[m] = -1;
        mModuleChips[m] = 0;
    }
    mModuleCount = 0;
    mChipIDs.clear();
    if (!mParams || !mInDevParams)
        createParamMgrs();

    if (int rc = openTransport())
        return rc;

    getFirmwareVersion(mFirmware, nullptr);
    logMsg("%s", mFirmware.c_str());
    checkFirmwareVersion();

    initParameters();
    readFlashParameters(true);
    initCpu();

    // The modules are probed after a full power cycle and a settling time, and the power is cycled
    // again afterwards, so chip counting starts from freshly powered chips and not from the state
    // the probe left.
    setPower(false);
    setPower(true);
    sleepThread(sPowerSettle.load());
    detectModules();
    setPower(false);
    setPower(true);
    sleepThread(sPowerSettle.load());
    resetMedipix();

    mMpxInfo.biasMin = mBiasParams.minBias();
    mMpxInfo.biasMax = mBiasParams.maxBias();

    // A board without modules or chips is logged but does not fail the initialisation: it ends up
    // connected with mNoChip still true, so ready() stays false and calls such as setMpx2Dacs are
    // refused.
    if (mModuleCount == 0) {
        logError(-1, "No modules detected.");
    } else {
        getChipCount();
        logMsg("ChipCount is: %d", static_cast<int>(mChipCount));
        if (mChipCount == 0) {
            resetDevice();
            logError(-1, "No chip connected");
        } else {
            mMpxInfo.chipCount = mChipCount;
            mMpxInfo.pixelCount = mChipCount * PIXELS;
            mMpxInfo.chipType = 2;
            initBackupStreams();
            resetMedipix();
            readChipInfo();
            // One ID per chip is required. On a mismatch both the count and the IDs are dropped,
            // which puts the tile in the same state as one with no chip.
            if (mChipIDs.size() != mChipCount) {
                resetDevice();
                logError(-1, "Invalid Chip IDs count (%u = %u)", static_cast<unsigned>(mChipIDs.size()),
                         static_cast<unsigned>(mChipCount));
                mChipCount = 0;
                mChipIDs.clear();
            } else {
                // id runs on across modules while c restarts: with 2 chips on module 0 and 3 on
                // module 1, chip 0 of module 1 has ID index 2.
                size_t id = 0;
                for (int m = 0; m < MODULES; m++) {
                    if (mModuleState[m] == 0)
                        continue;
                    for (int c = 0; c < mModuleChips[m] && id < mChipIDs.size(); c++, id++)
                        logMsg("Module %d, ChipID %d is: %s", m, c, mChipIDs[id].c_str());
                }
            }
        }
    }

    mConnected = true;
    if (mChipCount > 0) {
        mNoChip = false;
        double mhz = 10.0;
        setTimepixClock(&mhz);
    }
    finishInit();
    return 0;
}

void Mpx2Dev::initBackupStreams()
{
    mPixelBackup.reinit(size_t(mChipCount) * PIXELS);
    // Each chip has 14 entries, so four chips need 56. The size depends on mChipCount, which must
    // be known before this is called.
    mDacBackup.reinit(size_t(mChipCount) * 14);
}

void Mpx2Dev::initParameters()
{
    // Parameters that already exist are kept, so a second initialisation does not create them
    // twice.
    if (!mParams || mParams->count() > 0)
        return;
    mParams->createString("HwLibVer", "Library Version", LIB_VERSION, nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createString("Firmware", "Firmware", mFirmware.c_str(), nullptr, 0, rv::PARAM_FLAG_INFO);
    // The pointer is converted to TpxDev before it becomes an integer, because the callback
    // belongs to TpxDev and the base's address need not equal that of the derived object.
    mParams->createBOOL("DebugLog", "Debug log file", false, &TpxDev::debugLogParamFunc,
                        reinterpret_cast<long>(static_cast<TpxDev*>(this)), rv::PARAM_FLAG_SETTABLE);
    createClockAndTriggerParams();
}

// ---- pins, modules, chips -------------------------------------------------------------------

int Mpx2Dev::switchModule(int module)
{
    if (mLog)
        mLog->logNoTime(DBG, str::format("\nSwitch module (%d)\n", module).c_str());
    // One bit per module: module 3 gives 8, MUX_ALL gives 31, and MUX_ACTIVE with modules 0 and 2
    // active gives 5. Any other value, MUX_NONE included, keeps the mask 0 and selects nothing.
    u8 mask = 0;
    if (module >= 0 && module < MODULES)
        mask = static_cast<u8>(1u << module);
    else if (module == MUX_ACTIVE) {
        for (int m = 0; m < MODULES; m++)
            if (mModuleState[m] > 0)
                mask = static_cast<u8>(mask | (1u << m));
    } else if (module == MUX_ALL)
        mask = 31;
    int rc = mCmdMgr ? mCmdMgr->send(1, 2, 0, 0, 0, mask, 0) : -1;
    if (rc != 0)
        return logError(rc, "Cannot switch to module #%d (%s)", module, mCmdMgr ? mCmdMgr->getLastError() : "");
    return 0;
}

void Mpx2Dev::setChainPins(u8 m0, u8 m1, u8 enin, u8 outen)
{
    mPins[TpxPins::M0] = m0;
    mPins[TpxPins::M1] = m1;
    mPins[TpxPins::ENIN] = enin;
    mPins[TpxPins::OUTEN] = outen;
}

void Mpx2Dev::pulseReset(bool outenOffAfter)
{
    mPins[TpxPins::RST] = 0;
    setPins(mPins);
    mPins[TpxPins::RST] = 1;
    // OUTEN is changed before the second send, so it drops together with the rising reset and
    // needs no further pin command.
    if (outenOffAfter)
        mPins[TpxPins::OUTEN] = 0;
    setPins(mPins);
}

int Mpx2Dev::shiftThroughChain(const u8* data, size_t len, u8 outen)
{
    mPins[TpxPins::ENIN] = 0;
    mPins[TpxPins::OUTEN] = outen;
    setPins(mPins);
    int rc = mCmdMgr->send(1, 0, data, len, CmdMgr::FLAG_DATA | CmdMgr::FLAG_OUT | CmdMgr::FLAG_AT_ONCE);
    // The pins are put back even if the send failed, so the next command finds the chain in its
    // usual state; the send's own result is still what the caller gets.
    mPins[TpxPins::ENIN] = 1;
    mPins[TpxPins::OUTEN] = 0;
    setPins(mPins);
    return rc;
}

int Mpx2Dev::detectModules()
{
    logFunction("Detect modules");
    setChainPins(1, 0, 1, 0);
    u8 answer[16] = {};
    for (int pass = 0; pass < 2; pass++) {
        mPins[TpxPins::RST] = 0;
        setPins(mPins);
        sleepThread(0.001);
        mPins[TpxPins::RST] = 1;
        setPins(mPins);
        // Cleared in each pass, so only the second answer counts and bytes that never arrive read
        // as 0.
        std::memset(answer, 0, sizeof(answer));
        mCmdMgr->send(1, 3, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
        size_t n = 15;
        receive(answer, &n, 0.5);
    }
    mModuleCount = 0;
    std::string text = "Active modules: ";
    for (int j = 0; j < MODULES; j++) {
        // Bit j of bytes 1 to 14 must alternate 0, 1, 0, 1 and so on for module j to count as
        // answering. A silent module leaves zeros and fails at k = 1, where a 1 is expected. Byte
        // 0 takes no part.
        bool answers = true;
        for (int k = 0; k < 14; k++)
            if (((answer[k + 1] >> j) & 1) != (k & 1))
                answers = false;
        if (mModuleState[j] == 0)
            continue;
        if (answers || mModuleState[j] > 0) {
            mModuleState[j] = 1;
            mModuleCount++;
            text += std::to_string(j) + " ";
        } else {
            mModuleState[j] = 0;
        }
    }
    logMsg("%s", text.c_str());
    pulseReset(true);
    return 0;
}

int Mpx2Dev::getChipCount()
{
    logFunction("Get Chip Count");
    setChainPins(1, 0, 1, 0);
    pulseReset(false);
    mChipCount = 0;
    for (int j = 0; j < MODULES; j++) {
        mModuleChips[j] = 0;
        if (mModuleState[j] <= 0)
            continue;
        int rc = switchModule(j);
        if (rc != 0)
            return rc;
        u8 ones[14], zeros[14] = {};
        std::memset(ones, 0xFF, sizeof(ones));
        if (mLog)
            mLog->setLogBufferContent(false);
        mCmdMgr->send(1, 0, ones, sizeof(ones), 7);
        mPins[TpxPins::ENIN] = 1;
        mPins[TpxPins::OUTEN] = 1;
        setPins(mPins);
        mCmdMgr->send(1, 0, zeros, sizeof(zeros), 7);
        if (mLog)
            mLog->setLogBufferContent(true);
        u8 answer[14] = {};
        size_t n = sizeof(answer);
        rc = receive(answer, &n, 0.2);
        if (rc != 0)
            return logError(rc, "Cannot not set DAC stream (%s)", mCmdMgr->getLastError());
        int chips = 0;
        // Each 0xFF after the first byte counts as one chip, so three of them mean three chips.
        // More than 10 is taken as a bad answer and becomes 0.
        for (size_t i = 1; i < n; i++)
            if (answer[i] == 0xFF)
                chips++;
        if (chips > 10)
            chips = 0;
        logMsg("Module %d chip count: %d", j, chips);
        mModuleChips[j] = chips;
        mChipCount += static_cast<u32>(chips);
        // A module without chips is switched off here, so later loops skip it and no DAC stream is
        // sent to it.
        if (chips == 0)
            mModuleState[j] = 0;
        pulseReset(true);
    }
    return 0;
}

int Mpx2Dev::readChipInfo()
{
    mChipIDs.clear();
    std::vector<u16> dacs = defaultDacs();
    std::vector<char> answer(size_t(mChipCount) * DAC_RECORD + 1, 0);
    // The default DACs are written for the sake of the answer, which carries the chip IDs. The
    // 0xFF pass is skipped because the chip type in mTimepix is only settled from this answer.
    int rc = setDACs(dacs.data(), dacs.size(), answer.data(), 0, 0, 0, 0, 0, 1.0, true);
    if (rc != 0)
        return rc;
    size_t before = 0;
    for (int m = 0; m < MODULES; m++) {
        if (mModuleState[m] == 0 || mModuleChips[m] == 0)
            continue;
        bool timepix = mTimepix;
        // The offset counts chips and not modules: after a module of 2 chips the next record
        // starts at 2 * DAC_RECORD + 1. The loop must skip the same modules as setDACs, or the IDs
        // would be read from the wrong place.
        getChipIDsFromDACStreamMpx2(reinterpret_cast<const u8*>(answer.data()) + DAC_RECORD * before + 1,
                                    static_cast<u32>(mModuleChips[m]), &timepix, mChipIDs);
        mTimepix = timepix;
        before += static_cast<size_t>(mModuleChips[m]);
    }
    return 0;
}

int Mpx2Dev::setDACs(const u16* dacs, size_t count, char* answer, int, int i2, int i3, int i4, u32 u5,
                     double timeout, bool skipPrefill)
{
    // Device lock first, then command lock. Both are held over all modules, so no other command
    // can change the selected module between the switch and the shift.
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    logFunction("Set DACs");
    if (int rc = beginSetDacs(dacs, count, answer))
        return rc;
    const size_t n = dacCount();
    size_t c0 = 0;
    int k = 0;
    for (int m = 0; m < MODULES; m++) {
        if (mModuleState[m] == 0)
            continue;
        const size_t c = static_cast<size_t>(mModuleChips[m]);
        if (c == 0)
            continue;
        if (switchModule(m) != 0)
            return -2;
        logDbg("DACs: %s", toString(dacs + c0 * n, n).c_str());
        std::vector<u8> stream(c * DAC_RECORD, 0);
        // For Timepix chips a pass of 0xFF is shifted through first, and what comes back replaces
        // the stream's content before dacsToStreamMPX2 puts the new values in.
        if (mTimepix && !skipPrefill) {
            std::fill(stream.begin(), stream.end(), 0xFF);
            int rc = shiftThroughChain(stream.data(), stream.size(), 1);
            size_t got = stream.size();
            if (rc == 0)
                rc = receive(stream.data(), &got, timeout);
            if (rc != 0)
                return logError(rc, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
        }
        dacsToStreamMPX2(dacs + c0 * n, stream.data(), static_cast<int>(c), mTimepix, i2 - k, i2 == k ? i3 : 0,
                         i2 == k ? i4 : 0, u5);
        int rc = shiftThroughChain(stream.data(), stream.size(), 1);
        size_t got = c * DAC_RECORD;
        // answer needs room for DAC_RECORD bytes per chip; both callers here allocate one byte
        // more. An error returns at once, and modules handled before it keep their new values.
        if (rc == 0)
            rc = receive(reinterpret_cast<u8*>(answer) + c0 * DAC_RECORD, &got, timeout);
        if (rc != 0)
            return logError(rc, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
        c0 += c;
        k++;
    }
    return 0;
}

int Mpx2Dev::setMpx2Dacs(const u16* dacs, size_t count, int i1, int i2, int i3, int i4, u32 u5)
{
    if (int rc = refuseInRun("set the DACs"))
        return rc;
    // Readiness comes before the other checks because they compare against mChipCount, which means
    // nothing until chips have been found.
    if (!ready())
        return notReady();
    if (int rc = refuseDacCount(*this, dacs, count, mChipCount, dacCount(), -1))
        return rc;
    if (int rc = refuseDacChip(*this, i1, mChipCount))
        return rc;
    if (int rc = refuseDacSense(*this, i2, i3, i4, mChipCount))
        return rc;
    if (int rc = refuseDacValues(dacs, count))
        return rc;
    std::vector<char> answer(size_t(mChipCount) * DAC_RECORD + 1, 0);
    // Sends the values of all chips, module by module, with the 0xFF pass allowed and up to 1.5 s
    // for each answer. The answer goes to a local buffer and is dropped; only the result code
    // reaches the host.
    return setDACs(dacs, count, answer.data(), i1, i2, i3, i4, u5, 1.5, false);
}

// ---- raw access -----------------------------------------------------------------------------

} // namespace HwBrastel
