// UMpx2Dev: start-up, settings, firmware and chips, DACs, bias, power,
// ADCs, clocks, timer, parameters and the private interface.
#include "oldfw/UMpx2Dev.h"
#include "InputRanges.h"

#include "newfw/Mpx2Dev.h"

#include "codecs/Mpx2DacStream.h"
#include "runtime/IniFile.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace HwOvarin {

namespace {
// Last argument of the create calls in createParameters: the first value goes to parameters the
// device reports, the second to those the host may set.
const u32 UMPX2_DEV_INFO = 1, UMPX2_DEV_SET = 2;
const double LITE_ADC_REF = 3.3;

// Turns an output voltage into the converter code of its divided-down level: r2 / (r1 + r2) is the
// divider, and range - 1 codes span 5 V. With range 4096, r1 6.6 and r2 0.056, 100 V becomes
// 0.8413 V and the result is 689.06, which the caller truncates to 689.
double voltage2AdcCode(double v, double range, double r1, double r2) { return v * r2 / (r1 + r2) / (5.0 / (range - 1)); }
} // namespace

ThreadSyncObject UMpx2Dev::mInterDevSyncObj;

UMpx2Dev::UMpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath, std::string biasType)
    : AMpx2Dev(name, host, std::move(logDir), std::move(iniPath)), mBiasType(std::move(biasType))
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mFtdi && mFtdi->lastWriteTookNothing(); });
    // The name was not moved into the base, so it can still be searched here. These two flags
    // later choose the ADC channel limit, the ADC scale and the channel analogValue reads.
    mOlderBoard = name.find("OVARIN 3.0") != std::string::npos || name.find("Brastel Ovarin") != std::string::npos;
    mRq40 = name.find("RQ-40") != std::string::npos;
    mSerial = getDevSerNum();
    mDevInfo.ifaceName = "OVARin";
    mDevInfo.devKind = 5;
    mDevInfo.hostValue1 = 1;
    // A serial that does not start with digits becomes 0.
    mDevInfo.serialNumber = static_cast<u32>(std::strtoul(mSerial.c_str(), nullptr, 10));
    mDevInfo.hostValue2 = 0;
    mMpxInfo.chipType = rv::CHIPTYPE_TPX;
    mMpxInfo.biasMin = 0.0;
    // Provisional: the firmware number is still its default of 1 here, so initBoard sets the limit
    // again once the board has told its version.
    mMpxInfo.biasMax = getMaxBias();
    mMpxInfo.acqTimeMin = 2e-8;
    mMpxInfo.acqTimeMax = 86400.0;
    mMpxInfo.hostValue1 = 1;
    mMpxInfo.acqModes = 3;
    mMpxInfo.hostValue2 = 0;
    mMpx2Info.value1 = 65536;
    mMpx2Info.value2 = 1.6;
    mMpx2Info.value3 = 0.000236;
}

UMpx2Dev::~UMpx2Dev()
{
    // the run ends and the board is released (once) before the members go
    UMpx2Dev::closeDevice();
}

std::string UMpx2Dev::getDevSerNum() const { return Mpx2Dev::getDevSerNum(mName); }

// A missing manager or a missing parameter reads as false, so isOvarinLite can be asked before
// createParameters has run.
bool UMpx2Dev::boolParam(const char* name) const
{
    // a host thread may close the device meanwhile, releasing the manager
    return withParams([name](rv::IParamMgr* pm) {
        rv::IParam* p = pm ? pm->get(name) : nullptr;
        return p ? p->getBOOL() : false;
    });
}

// Firmware above 5 counts as Lite by itself; for lower numbers the host's parameter decides. It is
// evaluated on each call, so changing the parameter redirects the next setBias.
bool UMpx2Dev::isOvarinLite() const { return mFirmwareNumber > 5 || boolParam("OvarinLite"); }

// The order of the tests matters: Lite wins over the bias type. Of the remaining types, firmware 1
// to 4 gives 100 V and firmware 5, which is not yet Lite by number, gives 300 V.
double UMpx2Dev::getMaxBias() const
{
    if (isOvarinLite())
        return 300.0;
    if (mBiasType == "C")
        return 0.0;
    if (mBiasType == "B")
        return 200.0;
    return mFirmwareNumber < 5 ? 100.0 : 300.0;
}

// An array larger than needed is accepted; four chips need 262144 values.
int UMpx2Dev::checkPixels(size_t count) const
{
    const size_t need = size_t(mChipCount) * 65536;
    if (count < need)
        return logError(rv::ERR_BUFFER, "Pixel array too small (%zu < %zu)", count, need);
    return 0;
}

// Each key falls back to the value already held, so a missing file or key changes nothing. Load
// the settings before initDevice: the chip count is used in readChipInfo and the log level is
// applied at the end of initBoard.
void UMpx2Dev::loadSettings(const char* path)
{
    IniFile ini(path ? path : "", "=");
    if (!path || ini.load() != 0)
        return;
    mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
    mChipCountSetting = ini.getInt("Settings", "ChipCount", mChipCountSetting);
    mInterDevSync = ini.getBool("Settings", "InterDevSync", mInterDevSync);
}

// The caller holds the device lock. The command manager goes first because it keeps a plain
// pointer to the transport and does not own it.
void UMpx2Dev::closeTransport()
{
    delete mCmdMgr;
    mCmdMgr = nullptr;
    releaseFtdiDev(mFtdi);
}

int UMpx2Dev::initDevice()
{
    // one start-up at a time, refused during a run; an open device (a host
    // reset) is closed first, so that it can be opened again
    return startUp(false, [this] { return mFtdi || mConnected; }, [this] { return initBoard(); });
}

// Brings the board up in a fixed order: link, presence probe, firmware version, clocks, chips,
// then the limits derived from them. A board without a readable chip still connects; only a dead
// link or unreadable clocks make the start fail.
int UMpx2Dev::initBoard()
{
    int rc = AMpx2Dev::initDevice();
    if (rc != 0)
        return rc;
    {
        // Start-up is logged in full whatever the DebugLog setting says; the level from the
        // settings is applied near the end.
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(DBG);
    }
    // Held to the end of the start-up. The setters called below take the same lock again on this
    // thread, so it has to stay recursive.
    ThreadLock lock(&mDevLock);
    mFtdi = new FtdiDev(mName, false);
    mCmdMgr = new UCmdMgr(mFtdi, mLog, MPX2CMDTABLE);
    rc = mFtdi->openDevice(true, 0);
    // The device never opened, so the two objects are undone here by hand; the later failures go
    // through closeDevice instead.
    if (rc != 0) {
        logError(rc, "Cannot open device %s, error=%d (%s)", mName.c_str(), rc, mFtdi->getLastError());
        delete mCmdMgr;
        mCmdMgr = nullptr;
        delete mFtdi;
        mFtdi = nullptr;
        closeDeviceBase(false);
        return rc;
    }
    mFtdi->setBitMode(FTDI_SYNC_FIFO);
    rc = testDevice();
    if (rc != 0) {
        closeDevice();
        return rc;
    }
    // A failure here is not fatal: the firmware number keeps its previous value. The clocks below
    // are required, because setTimer and setTimepixClock compute their counts from them.
    if (getFirmwareVersion(mFirmware, &mFirmwareNumber) == 0)
        logMsg("%s", mFirmware.c_str());
    rc = getFrequencies();
    if (rc != 0) {
        closeDevice();
        return rc;
    }
    // The reset comes before readChipInfo, which loads default DACs into the chips and reads their
    // IDs from the stream that comes back.
    resetMedipix();
    readChipInfo();
    if (!mChipIDs.empty()) {
        logMsg("ChipID is: %s", mChipIDs.front().c_str());
        // Passed by pointer because setTimepixClock replaces it with the frequency the divider
        // really gives, and stores that in mTimepixClock too.
        double clock = 10.0;
        mTimepixClock = clock;
        setTimepixClock(&clock);
    }
    mMpxInfo.chipType = mTimepix ? rv::CHIPTYPE_TPX : 1u;
    // the shutter counts ticks of the system clock: a shorter time than one
    // tick would open no shutter at all
    if (mSysFreq > 0)
        mMpxInfo.acqTimeMin = std::max(2e-8, 1.0 / (mSysFreq * 1e6));
    mMpxInfo.pixelCount = mChipCount * 65536;
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = getMaxBias();
    // Has to be set before the bias and power calls below: setBias sends nothing while this is
    // false, and setPower also needs mNoChip cleared.
    mConnected = true;
    if (mChipCount > 0)
        mNoChip = false;
    // The bias is brought to its minimum before the chip supply is switched off and on again.
    setBias(0.0);
    setPower(false);
    setPower(true);
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(mDebugLog ? DBG : ERR);
    }
    // Comes after the version was read, because the Firmware parameter is created with the text
    // held at that moment.
    createParameters();
    return 0;
}

// A manager that already holds parameters is left alone, so a repeated start adds no duplicates
// and keeps the values the host has set.
void UMpx2Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    if (!pm || pm->count() != 0)
        return;
    const long me = reinterpret_cast<long>(this);
    pm->createString("Firmware", "Firmware", mFirmware.c_str(), nullptr, 0, UMPX2_DEV_INFO);
    pm->createBOOL("EraseParallel", "Erase Matrix Parallel", 0, nullptr, 0, UMPX2_DEV_SET);
    pm->createBOOL("OvarinLite", "Is Ovarin Lite", 0, nullptr, 0, UMPX2_DEV_SET);
    pm->createDouble("BiasLite1", "Bias Lite 1", 30.0, &UMpx2Dev::paramBiasWrap, me, UMPX2_DEV_SET);
    pm->createDouble("BiasLite2", "Bias Lite 2", 30.0, &UMpx2Dev::paramBiasWrap, me, UMPX2_DEV_SET);
    pm->createDouble("BiasLiteSense1", "Bias Lite Sense 1", 0.0, &UMpx2Dev::paramBiasSenseWrap, me, UMPX2_DEV_INFO);
    pm->createDouble("BiasLiteSense2", "Bias Lite Sense 2", 0.0, &UMpx2Dev::paramBiasSenseWrap, me, UMPX2_DEV_INFO);
    pm->createDouble("Temperature", "Temperature", 0.0, &UMpx2Dev::paramTempSenseWrap, me, UMPX2_DEV_INFO);
}

int UMpx2Dev::closeDevice()
{
    // The run ends (from one of its own callbacks it is only told to); the
    // transport and the managers go once, after the run no longer uses them.
    return closeRun([this] { releaseDevice(); });
}

// The transport is deleted under the device lock, so a board access in progress finishes first. An
// operation that was waiting for the lock then finds mCmdMgr null, which is why the operations
// test it again after locking. The base is closed after the lock is released.
void UMpx2Dev::releaseDevice()
{
    mFrameEvents.drop();
    {
        ThreadLock lock(&mDevLock);
        closeTransport();
    }
    AMpx2Dev::closeDevice();
}

// Sends the Test frame up to ten times and takes any valid frame as a sign of life, without
// comparing its code. The buffers are cleared before the first try and after each one, so that a
// late answer is not taken for the acknowledge of the next command.
int UMpx2Dev::testDevice()
{
    if (!mCmdMgr)
        return logError(1, "Device not responding");
    mFtdi->clearBuffers();
    // a stop of the series ends the probing: the stop waits for the device
    // lock held here
    const double until = mProbeUntil.load();
    // Unless a stop was requested, the first try is made even past the deadline; an until of 0
    // means no deadline. With the default times an unanswered try takes about 1.1 s, so a 5 s
    // limit allows five tries, starting at 0, 1.1, 2.2, 3.3 and 4.4 s.
    for (int i = 0; i < 10 && !mFtdi->stopRequested() && (i == 0 || until <= 0 || steadyTime() < until); ++i) {
        mCmdMgr->sendFrame(0x00, 0, 0, 0);
        sleepThread(mProbeWait);
        u8 frame[UCmdMgr::FRAME_SIZE];
        const int rc = mCmdMgr->receiveFrame(frame, mProbeTimeout);
        mFtdi->clearBuffers();
        if (rc == 0)
            return 0;
    }
    return logError(1, "Device not responding");
}

// The limit is one absolute time shared by all probes the base makes during this recovery, not a
// fresh allowance for each. It is put back to 0 afterwards, so that a later start-up probes
// without a deadline.
bool UMpx2Dev::reinitDeviceAfterError()
{
    mProbeUntil = steadyTime() + RECOVERY_LIMIT;
    const bool ok = AMpx2Dev::reinitDeviceAfterError();
    mProbeUntil = 0.0;
    return ok;
}

// Switches the link to bit-bang mode and back, then probes the board. The settings are not sent
// again here.
int UMpx2Dev::resetDevice()
{
    if (!mFtdi)
        return logError(1, "Device not connected");
    mFtdi->setBitMode(FTDI_BITBANG);
    sleepThread(0.1);
    mFtdi->setBitMode(FTDI_SYNC_FIFO);
    return testDevice();
}

// The acknowledge packs the version and the build date: ack[2] is the number, the low five bits of
// ack[1] the day, the low nibble of ack[0] the month and its high nibble the years after 2010. So
// an ack[0] of 0x3B gives month 11 and year 13. On failure, text and number stay as they were.
int UMpx2Dev::getFirmwareVersion(std::string& text, int* number)
{
    if (!mCmdMgr)
        return -1;
    u8 ack[3];
    const int rc = mCmdMgr->sendCmd(0x00, ZEROPARS, ack, 1.0);
    if (rc != 0)
        return rc;
    if (number)
        *number = ack[2];
    text = str::format("Firmware %d (date: %d. %d. 20%02d)", ack[2], ack[1] & 0x1F, ack[0] & 0x0F, (ack[0] >> 4) + 10);
    return 0;
}

// Each clock is a whole number of MHz in the first acknowledge byte, so at most 255. Both are
// needed: the system clock times the shutter, the measurement clock feeds the Timepix clock
// divider.
int UMpx2Dev::getFrequencies()
{
    if (!mCmdMgr)
        return -1;
    u8 ack[3];
    int rc = mCmdMgr->sendCmd(0x35, ZEROPARS, ack, 1.0);
    if (rc != 0)
        return rc;
    mSysFreq = ack[0];
    rc = mCmdMgr->sendCmd(0x36, ZEROPARS, ack, 1.0);
    if (rc != 0)
        return rc;
    mMeasFreq = ack[0];
    return 0;
}

// Finds the chips, loads the default DACs into each one and decodes the chip IDs and type from the
// stream shifted back. Anything set in the DACs before is therefore overwritten. After a failed
// count the chip number stays 0 and the ID list empty.
int UMpx2Dev::readChipInfo()
{
    mChipCount = 0;
    mChipIDs.clear();
    if (!mCmdMgr)
        return -1;
    const u8 pars[3] = {0, 0, static_cast<u8>(mChipCountSetting > 0 ? mChipCountSetting : 0)};
    u8 ack[3];
    const int rc = mCmdMgr->sendCmd(0x13, pars, ack, 1.0);
    if (rc != 0)
        return logError(rc, "Cannot read chip count (%s)", mCmdMgr->getLastError());
    // Five bits can say 0 to 31, but only 1 to 16 is accepted.
    const unsigned n = ack[2] & 0x1F;
    if (n == 0 || n > MAX_CHIPS)
        return logError(0, "Invalid chip count received (%s)", str::format("%u", n).c_str());
    // Stored before setDACs is called, since that sizes its streams and checks its table by this
    // count.
    mChipCount = n;
    std::vector<u16> values(size_t(n) * MPX2_DAC_COUNT);
    for (unsigned c = 0; c < n; ++c)
        std::copy(DEF_DACS, DEF_DACS + MPX2_DAC_COUNT, values.begin() + long(c) * MPX2_DAC_COUNT);
    std::vector<char> stream(size_t(n) * DAC_BYTES, 0);
    if (setDACs(values.data(), values.size(), stream.data(), 0, 0, 0, 0) == 0) {
        bool timepix = false;
        getChipIDsFromDACStreamMpx2(reinterpret_cast<const u8*>(stream.data()), n, &timepix, mChipIDs);
        mTimepix = timepix;
        for (size_t c = 0; c < mChipIDs.size(); ++c)
            logMsg("ChipID[%d] = %s", static_cast<int>(c), mChipIDs[c].c_str());
    }
    return 0;
}

// Sends the DACs of the whole chain as one stream of 33 bytes per chip, 66 for two chips. A
// Timepix chain first gets a stream of all ones and then the real one; both answers land in the
// same buffer, so chipStreamOut ends up with the second.
int UMpx2Dev::setDACs(const u16* dacs, size_t count, char* chipStreamOut, int a, int b, int c, unsigned d)
{
    ThreadLock lock(&mDevLock);
    if (refuseWhileBusy(mStreaming, "set the DACs"))
        return HwAcqRun::BUSY_CODE;
    const size_t perChip = mTimepix ? TPX_DAC_COUNT : MPX2_DAC_COUNT;
    if (!dacs || !mCmdMgr || count < size_t(mChipCount) * perChip)
        return -1;
    if (mDacs.size() == 0)
        mDacs.reinit(size_t(mChipCount) * MPX2_DAC_COUNT, 0);
    const size_t n = size_t(mChipCount) * DAC_BYTES;
    const bool returned = dacStreamReturned();
    std::vector<u8> scratch(n);
    // A board that returns the stream does so whether or not the caller wants it; the scratch
    // buffer lets those bytes be read off the link instead of being left for the next command.
    u8* back = chipStreamOut ? reinterpret_cast<u8*>(chipStreamOut) : scratch.data();
    // Without a returned stream the caller gets zeros, not the old contents of its buffer.
    if (!returned)
        std::fill(back, back + n, 0);
    u8* in = returned ? back : nullptr;
    const size_t inLen = returned ? n : 0;
    std::vector<u8> stream(n, 0xFF);
    if (mTimepix) {
        const int rc = mCmdMgr->sendCmd(0x24, ZEROPARS, stream.data(), n, nullptr, in, inLen, nullptr, 1.0);
        if (rc != 0)
            return logError(rc, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
    }
    std::fill(stream.begin(), stream.end(), 0);
    dacsToStreamMPX2(dacs, stream.data(), static_cast<int>(mChipCount), mTimepix, a, b, c, d);
    const int rc = mCmdMgr->sendCmd(0x24, ZEROPARS, stream.data(), n, nullptr, in, inLen, nullptr, 1.0);
    if (rc != 0)
        return logError(returned ? rc : 1, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
    if (!returned)
        sleepThread(0.05); // the board takes its time to load a stream it does not return
    return 0;
}

int UMpx2Dev::setMpx2Dacs(const u16* dacs, size_t count, int chip, int a, int b, int c, u32 d)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    // the board loads the whole chain at once: the chip only names one of it
    if (int rc = refuseDacTable(dacs, count, chip, a, b, c)) // nothing stored, nothing sent
        return rc;
    // Stored before sending, with -1 for the whole chain, so a transfer that fails afterwards
    // still leaves the new table stored.
    AMpx2Dev::setMpx2Dacs(dacs, count, -1, 0, 0, 0, 0);
    std::vector<char> scratch(size_t(mChipCount) * DAC_BYTES, 0);
    return setDACs(dacs, count, scratch.data(), a, b, c, d);
}

// The voltage is stored before the connection is checked, so a value set on a closed device is
// kept although the call reports an error. Lite boards drive two outputs with the same voltage;
// the others take one 8-bit code.
int UMpx2Dev::setBias(double volts)
{
    if (int rc = refuseBias(*this, volts))
        return rc;
    {
        ThreadLock lock(&mDevLock); // the stored bias: two setters at once, or a recovery replaying it
        AMpx2Dev::setBias(volts);
    }
    if (!mConnected)
        return logError(1, "Device not connected");
    if (isOvarinLite()) {
        setBiasLite(volts, 0);
        setBiasLite(volts, 1);
        return 0;
    }
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected");
    if (refuseWhileBusy(mStreaming, "set the bias"))
        return HwAcqRun::BUSY_CODE;
    // Type B sends half the requested voltage. The result is held within 3 to 94 V, so 0 V is sent
    // as 3 V.
    double v = mBiasType == "B" ? volts / 2 : volts;
    v = std::min(94.0, std::max(3.0, v));
    // The code falls as the voltage rises: 3 V gives 250, 50 V gives 133 and 94 V gives 23.
    int code = static_cast<int>(258 - v * 2.244 / 0.9);
    code = std::max(1, std::min(255, code));
    mCmdMgr->sendCmd(0x07, 24, static_cast<u8>(code), static_cast<u8>(code), 1.0);
    return 0;
}

// The output number goes into the high nibble of the first parameter and the 12-bit code into the
// other two: 100 V is 689, or 0x2B1, sent as 0x02 and 0xB1. The stored bias is not touched, so the
// host parameters can set the two outputs apart.
int UMpx2Dev::setBiasLite(double volts, int output)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected");
    if (refuseWhileBusy(mStreaming, "set the bias"))
        return HwAcqRun::BUSY_CODE;
    const int code = static_cast<int>(voltage2AdcCode(volts, 4096, 6.6, 0.056));
    return mCmdMgr->sendCmd(0x07, static_cast<u8>(output * 16), static_cast<u8>(code >> 8),
                            static_cast<u8>(code & 0xFF), 1.0);
}

// ready() is asked without the lock as a quick refusal; a close may still come before the lock is
// taken, hence the second look at mCmdMgr. The other board calls follow the same pattern.
int UMpx2Dev::setPower(bool on)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    if (refuseWhileBusy(mStreaming, "switch the chip power"))
        return HwAcqRun::BUSY_CODE;
    return mCmdMgr->sendCmd(0x41, 0, 0, on ? 1 : 0, 1.0);
}

int UMpx2Dev::setInterfaceDac(char dac, double volts)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    // a negative voltage leaves the DAC as it is; NaN, infinities and
    // voltages past the 14-bit code are none (the code would wrap)
    if (!std::isfinite(volts) || volts > IF_DAC_MAX_V)
        return logError(rv::ERR_INVALID_ARG, EXT_DAC_REFUSED, volts, IF_DAC_MAX_V);
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    if (refuseWhileBusy(mStreaming, "set the interface DAC"))
        return HwAcqRun::BUSY_CODE;
    // Tested before the DAC number, so a negative voltage returns 0 even for a number outside 0 to
    // 3.
    if (volts < 0)
        return 0;
    if (dac < 0 || dac > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", dac);
    // The upper nibble of the first parameter selects the DAC by one bit, the other two carry the
    // 14-bit code. DAC 1 at 1.5 V gives code 3000, or 0x0BB8, and the bytes 0x20, 0x0B, 0xB8. The
    // largest voltage, 8.1915 V, gives 0x3FFF.
    const int code = static_cast<int>(volts * IF_DAC_CODES_PER_V);
    const u8 pars[3] = {static_cast<u8>(1 << (dac + 4)), static_cast<u8>((code >> 8) & 0x3F),
                        static_cast<u8>(code & 0xFF)};
    if (mCmdMgr->sendCmd(0x05, pars, nullptr, 1.0) != 0)
        return logError(-2, "Cannot set interface dac %d (%s)", dac, mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::resetMedipix()
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected");
    if (refuseWhileBusy(mStreaming, "reset the chip"))
        return HwAcqRun::BUSY_CODE;
    if (mCmdMgr->sendCmd(0x26, ZEROPARS, nullptr, 1.0) != 0)
        return logError(1, "Cannot reset chip (%s)", mCmdMgr->getLastError());
    return 0;
}

// The chip clock is the measurement clock divided by 2 * (d + 1), with d from 0 to 65535; the
// range check above the conversion matches those two ends, so d fits its two bytes. The caller's
// value is replaced by the clock really obtained.
int UMpx2Dev::setTimepixClock(double* mhz)
{
    if (mMeasFreq <= 0) // its clocks are read when it connects
        return logError(1, "Device not connected");
    // the board halves its measurement clock and divides it by a 16-bit count
    if (int rc = refuseTimepixClock(*this, mhz, mMeasFreq / 131072.0, mMeasFreq / 2.0))
        return rc;
    ThreadLock lock(&mDevLock); // also the stored clock: two setters at once, or a recovery replaying it
    AMpx2Dev::setTimepixClock(mhz);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected");
    if (refuseWhileBusy(mStreaming, "set the Timepix clock"))
        return HwAcqRun::BUSY_CODE;
    // Adding 0.5 rounds to the nearest divider. With an 80 MHz measurement clock, a request for 15
    // MHz gives d = 2 and a clock of 80 / 6 = 13.33 MHz; 10 MHz gives d = 3 and is met exactly.
    const int d = *mhz > 0 ? static_cast<int>(mMeasFreq / *mhz / 2 - 1 + 0.5) : 0;
    const double clock = mMeasFreq / ((static_cast<u16>(d) + 1) * 2.0);
    *mhz = clock;
    mTimepixClock = clock;
    const u8 pars[3] = {static_cast<u8>(d >> 8), static_cast<u8>(d & 0xFF), static_cast<u8>(clock == mMeasFreq)};
    return mCmdMgr->sendCmd(0x08, pars, nullptr, 1.0);
}

int UMpx2Dev::setTimer(double seconds)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    if (refuseWhileBusy(mStreaming, "set the timer"))
        return HwAcqRun::BUSY_CODE;
    // Counts system clock ticks and splits them into six bytes, lowest first. One second at 40 MHz
    // is 40000000 ticks, or 0x02625A00, so t holds 0x00, 0x5A, 0x62, 0x02, 0, 0. A double holds
    // whole numbers of 48 bits exactly, so no tick is lost in the division.
    double value = std::floor(mSysFreq * seconds * 1e6);
    u8 t[6];
    for (u8& b : t) {
        b = static_cast<u8>(std::fmod(value, 256.0));
        value = std::floor(value / 256.0);
    }
    // Command 0x04 carries the lower three bytes and 0x03 the upper three, each highest byte
    // first. If the first is refused the second is not sent.
    if (mCmdMgr->sendCmd(0x04, t[2], t[1], t[0], 1.0) != 0 || mCmdMgr->sendCmd(0x03, t[5], t[4], t[3], 1.0) != 0)
        return logError(1, "Cannot set time (%s)", mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::getADC(u8 channel, u16* value)
{
    if (!mConnected)
        return logError(1, "Device not connected");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected");
    if (refuseWhileBusy(mStreaming, "read the ADC"))
        return HwAcqRun::BUSY_CODE;
    // The limit is itself a valid channel: 16 on the older and RQ-40 boards, 7 on the others.
    const unsigned maxChannel = (mOlderBoard || mRq40) ? 16 : 7;
    if (channel > maxChannel)
        return logError(1, "Invalid adc index (%u > %u)", channel, maxChannel);
    const u8 pars[3] = {0, 0, channel};
    u8 ack[3] = {};
    const int rc = mCmdMgr->sendCmd(0x40, pars, ack, 1.0);
    // The high byte comes first. On failure the caller's value is left unchanged.
    if (rc == 0 && value)
        *value = static_cast<u16>(ack[0] << 8 | ack[1]);
    return rc;
}

// Keeps the low 12 bits of the reading, so 0x3ABC becomes 0xABC.
int UMpx2Dev::getADCOvarinLite(u8 channel, u16* value)
{
    u16 raw = 0;
    const int rc = getADC(channel, &raw);
    if (rc == 0 && value)
        *value = static_cast<u16>(raw & 0xFFF);
    return rc;
}

// The full scale of 4096 counts depends on the board: 2048 counts are 2.5 V on the older and RQ-40
// boards, 1.65 V on Lite and 1.5 V on the rest. The board name is tested before Lite.
double UMpx2Dev::adcScale(u16 count) const
{
    if (mOlderBoard || mRq40)
        return count * 5.0 / 4096;
    if (isOvarinLite())
        return count / 4096.0 * LITE_ADC_REF;
    return count * 3.0 / 4096;
}

// Any failure reads as 0.0, which the caller cannot tell from a true zero; use getADC where that
// matters. The range is checked before the cast, as channel 256 would otherwise wrap to 0.
double UMpx2Dev::getADCValue(int channel, bool scaled)
{
    u16 count = 0;
    if (channel < 0 || channel > 255 || getADC(static_cast<u8>(channel), &count) != 0)
        return 0.0;
    return scaled ? adcScale(count) : count;
}

// The cast is needed because a reading sends a command under the device lock, which a const method
// cannot do. The test against 255 comes before the conversion to int.
double UMpx2Dev::adcValue(u32 channel) const
{
    return channel > 255 ? 0.0 : const_cast<UMpx2Dev*>(this)->getADCValue(static_cast<int>(channel), true);
}

// The index is ignored: each board type has one fixed channel for this input. On RQ-40 boards the
// call pauses for 10 ms after the reading, failed or not, when getADC has already released the
// device lock.
int UMpx2Dev::analogValue(u32, double* value)
{
    if (!value)
        return refuseNull("analogValue", "value");
    const u8 channel = (mOlderBoard || mRq40) ? 0 : 2;
    u16 count = 0;
    const int rc = getADC(channel, &count);
    if (rc == 0 && value)
        *value = adcScale(count);
    if (mRq40)
        sleepThread(0.01);
    return rc;
}

// The device lock is held for the whole exchange, so no other board call can come between the
// command, its data block and the closing acknowledge.
int UMpx2Dev::sendOvarinCommand(u8 cmd, const u8 pars[3], const u8* dataOut, size_t outLen, u8* ack1, u8* dataIn,
                                size_t inLen, u8* ack2, double timeout)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected");
    if (refuseWhileBusy(mStreaming, "send a command"))
        return HwAcqRun::BUSY_CODE;
    return mCmdMgr->sendCmd(cmd, pars, dataOut, outLen, ack1, dataIn, inLen, ack2, timeout);
}

// Only the requested mode is stored during a run; the trigger flags the run works with change in
// applyAcqMode.
int UMpx2Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    mUAcqModeSet = mode & 3;
    if (!mRun.acquiring()) // a running acquisition keeps the mode it started with
        applyAcqMode();
    return 0;
}

// Bit 0 selects the triggered start and bit 1 the triggered stop, so mode 2 starts without a
// trigger and stops on one.
void UMpx2Dev::applyAcqMode()
{
    mUAcqMode = mUAcqModeSet.load();
    mTrgStart = (mUAcqMode & 1) != 0;
    mTrgStop = (mUAcqMode & 2) != 0;
}

// Each input is read five times and the last successful reading counts. The factor 0.00841 is the
// divider of setBiasLite, 0.056 / 6.656, so 689 counts come back as about 100 V. The return codes
// are OR-ed: a nonzero result says that some reading failed, not which error it was.
int UMpx2Dev::senseBiasOvarinLite(double* first, double* second)
{
    u16 a = 0, b = 0;
    int rc = 0;
    for (int i = 0; i < 5; ++i)
        rc |= getADCOvarinLite(2, &a);
    for (int i = 0; i < 5; ++i)
        rc |= getADCOvarinLite(11, &b);
    if (first)
        *first = a * 5.0 / 4096 / 0.00841;
    if (second)
        *second = b * 5.0 / 4096 / 0.00841;
    return rc;
}

double UMpx2Dev::getLiteTemperature()
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return 0.0;
    u8 ack[3] = {};
    mCmdMgr->sendCmd(0x37, ZEROPARS, ack, 1.0);
    // Here the low byte comes first, unlike in getADC. The value is signed, in steps of 1/16:
    // 0x0190 is 400 steps, or 25.0, and 0xFFF0 is -16 steps, or -1.0.
    return static_cast<i16>(ack[1] << 8 | ack[0]) * 0.0625;
}

// Acts on writes only, and sets just the output the parameter belongs to. It bypasses setBias, so
// the stored bias stays as it was.
int UMpx2Dev::paramBiasWrap(rv::IParam* param, bool isRead, long user)
{
    auto* dev = reinterpret_cast<UMpx2Dev*>(user);
    if (!dev || !param || isRead)
        return 0;
    const std::string name = param->name();
    if (name == "BiasLite1")
        dev->setBiasLite(param->getDouble(), 0);
    else if (name == "BiasLite2")
        dev->setBiasLite(param->getDouble(), 1);
    return 0;
}

// Reading either parameter measures both outputs and refreshes both values. Should setDouble call
// back as a write, the isRead test ends it here, so there is no recursion.
int UMpx2Dev::paramBiasSenseWrap(rv::IParam* param, bool isRead, long user)
{
    auto* dev = reinterpret_cast<UMpx2Dev*>(user);
    if (!dev || !param || !isRead || !dev->mParams)
        return 0;
    double first = 0, second = 0;
    dev->senseBiasOvarinLite(&first, &second);
    if (rv::IParam* p = dev->mParams->get("BiasLiteSense1"))
        p->setDouble(first);
    if (rv::IParam* p = dev->mParams->get("BiasLiteSense2"))
        p->setDouble(second);
    return 0;
}

// Measures at the moment the host reads the parameter, so the value is not a cached one; writes
// are ignored.
int UMpx2Dev::paramTempSenseWrap(rv::IParam* param, bool isRead, long user)
{
    auto* dev = reinterpret_cast<UMpx2Dev*>(user);
    if (dev && param && isRead)
        param->setDouble(dev->getLiteTemperature());
    return 0;
}

} // namespace HwOvarin
