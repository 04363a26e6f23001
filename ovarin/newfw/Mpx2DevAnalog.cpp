// Mpx2Dev: bias, ADCs, interface DACs, trigger settings, clocks, timer and
// the host parameters.
#include "newfw/Mpx2Dev.h"
#include "InputRanges.h"

#include "runtime/TimeUtils.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace HwOvarin {

// Turns voltages, clock rates and times into board commands, and ADC codes back into readings for
// the host. The bias, interface DAC and ADC routines send short groups of commands under the
// device lock, so that two callers cannot interleave them, and refuse while the board streams on
// its own. Host parameters come in through two static callbacks: reads may start an ADC read or
// sweep, and trigger writes resend the trigger byte. The pre-shutter parameters have no callback
// and are picked up by setAcqClocks, which startAcquisition calls, with setTimer, before each run.
const char* const ADC_CHAN_NAMES[16] = {"TPX DAC_OUT", nullptr, nullptr, nullptr, nullptr, nullptr,
                                        "VDD",         "IDDA",  "VDDA",  "IDDD",  "VDD2.5", "IDD2.5",
                                        "5V",          "5VI",   nullptr, nullptr};
// Indexed like the names. Channels 14 and 15 have a description but a null name, so they get no
// host parameter and the sweep skips them.
const char* const ADC_CHAN_DESC[16] = {"TPX DAC Out",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "Digital Supply Voltage (2.2V approx) [V]",
                                       "Analog Supply Current [mA]",
                                       "Analog Supply Voltage [V]",
                                       "Digital Supply Current [mA]",
                                       "AnalogI+Digital Supply Voltage [V]",
                                       "AnalogI + Digital Supply Current [mA]",
                                       "+5V Voltage [V]",
                                       "+5V Current [mA]",
                                       "Bias Current",
                                       "Bias Voltage"};
// Reading at a code of 4096, in the unit the description gives: the value is code / 4096 x this
// constant. Code 2048 is 2.5 V on channel 6, but 757.5 mA on channel 7.
const double ADCS_CONV_CONST[16] = {5, 5, 5, 5, 5, 5, 5, 1515, 5, 1515, 5, 2780, 10, 2275, 5, 5};

namespace {
const u32 INFO = 1, SET = 2;

// The result of the first command of a sequence that failed, else 0. The
// commands are all sent (a braced list runs them in order): a later success
// must not hide an earlier failure.
int firstFailure(std::initializer_list<int> results)
{
    for (int rc : results)
        if (rc != 0)
            return rc;
    return 0;
}
} // namespace

// Fills the manager only while it is empty, so a repeated call adds no duplicates. The device
// pointer is handed over as the callbacks' user value and cast back there, so the parameters must
// not call back once the device is gone.
void Mpx2Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    if (!pm || pm->count() != 0)
        return;
    long me = reinterpret_cast<long>(this);
    pm->createString("HwLibVer", "Library Version", MPX2_LIB_VERSION, nullptr, 0, INFO);
    pm->createString("Firmware", "Fimware version", mFirmware.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceName", "Device Name", mDescription.c_str(), nullptr, 0, INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, &Mpx2Dev::paramReadSetFunc, me, SET);
    pm->createDouble("Temperature", "Temperature (deg. C)", 0.0, &Mpx2Dev::paramReadSetFunc, me, INFO);
    pm->createByte("TriggerStg", "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)", 0,
                   &Mpx2Dev::paramTrgStgFunc, me, SET);
    pm->createBOOL("TriggerWaitForReady", "Wait for trigger ready", 0, &Mpx2Dev::paramTrgStgFunc, me, SET);
    pm->createBOOL("TriggerMaster", "Master device", 0, &Mpx2Dev::paramTrgStgFunc, me, SET);
    pm->createByte("TriggerOutLevel", "Trigger out active level (0=log 0, 1 = log 1)", 0, &Mpx2Dev::paramTrgStgFunc,
                   me, SET);
    pm->createBOOL("TriggerAlternative", "Use alternative trigger pins", 0, &Mpx2Dev::paramTrgStgFunc, me, SET);
    pm->createBOOL("TriggerTwoDevs", "Two device trigger mode", 0, &Mpx2Dev::paramTrgStgFunc, me, SET);
    // These three and BurstDisable have no callback: a write changes nothing on the board until
    // the next start reads the value.
    pm->createI32("PreShutterClockCount", "Preshutter Clock Count", 100, nullptr, 0, SET);
    pm->createI32("PreShutterClockDivider", "Preshutter Clock Divier", 1, nullptr, 0, SET);
    pm->createI32("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, nullptr, 0, SET);
    pm->createDouble("DAC0", "DAC1", 0.0, nullptr, 0, INFO);
    pm->createBOOL("BurstDisable", "Disable Burst Measurement (caching of frames)", 0, nullptr, 0, SET);
    for (int ch = 0; ch < 16; ch++)
        if (ADC_CHAN_NAMES[ch])
            pm->createDouble(ADC_CHAN_NAMES[ch], ADC_CHAN_DESC[ch], 0.0, &Mpx2Dev::paramReadSetFunc, me, INFO);
}

// Passes a parameter's read or write on to the device named by the user value. It returns 0 in
// every case, so a failed ADC read does not reach the host as an error from here.
int Mpx2Dev::paramReadSetFunc(rv::IParam* param, bool isRead, long user)
{
    auto* dev = reinterpret_cast<Mpx2Dev*>(user);
    if (!dev || !param)
        return 0;
    if (isRead)
        dev->onReadParam(param);
    else
        dev->onWriteParam(param);
    return 0;
}

// Each of the six trigger parameters comes here, and a write to one resends the whole byte built
// from all of them. Reads need no board access.
int Mpx2Dev::paramTrgStgFunc(rv::IParam* param, bool isRead, long user)
{
    auto* dev = reinterpret_cast<Mpx2Dev*>(user);
    if (!dev || !param || isRead)
        return 0;
    dev->setTriggerSettings();
    return 0;
}

// Reading "TPX DAC_OUT" refreshes all the named ADC channels in one sweep. The other channels
// start no read of their own and show what the last sweep stored.
void Mpx2Dev::onReadParam(rv::IParam* param)
{
    std::string name = param->name();
    if (name == "Temperature") {
        int code = getADCValue(1, false);
        // The 12-bit code spans 500 degrees with an offset of -50: code 614 gives 74.95 - 50,
        // about 25 degrees.
        param->setDouble(code / 4096.0 * 500.0 - 50.0);
    } else if (name == "TPX DAC_OUT") {
        readADCs();
    }
}

void Mpx2Dev::onWriteParam(rv::IParam* param)
{
    if (std::string(param->name()) != "DebugLog")
        return;
    // mDebugLog wins over the parameter: while it is set, writing 0 here leaves the log at debug
    // level.
    bool on = param->getBOOL() || mDebugLog;
    {
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(on ? DBG : MSG);
    }
    logMsg("Debug log enabled: %d\n", on ? 1 : 0);
}

// Reads each named channel and stores the scaled value in its parameter. Sweeps are at least 0.8 s
// apart, so a host that polls quickly does not keep the link busy; the initial mLastAdcSweep of
// -1e9 lets the first one through.
void Mpx2Dev::readADCs()
{
    double t = steadyTime();
    if (t - mLastAdcSweep < 0.8 || !mParams)
        return;
    for (int ch = 0; ch < 16; ch++) {
        if (!ADC_CHAN_NAMES[ch])
            continue;
        // Set to 0 for each channel, because getADC leaves it untouched when it returns early; a
        // failed read must not repeat the previous channel's code.
        u16 code = 0;
        getADC(static_cast<u8>(ch), &code, false, false);
        rv::IParam* p = mParams->get(ADC_CHAN_NAMES[ch]);
        if (p) {
            // These parameters carry a callback themselves, so it is switched off around the
            // sweep's own write and on again afterwards.
            p->enableChangeFunction(false);
            p->setDouble(code / 4096.0 * ADCS_CONV_CONST[ch]);
            p->enableChangeFunction(true);
        }
    }
    mLastAdcSweep = t;
}

// ---- Bias, interface DACs, ADCs ----------------------------------------------------------------

int Mpx2Dev::setBias(double volts)
{
    logFunction("Set Bias");
    if (int rc = refuseBias(*this, volts))
        return rc;
    // Limits that are both zero mean there is no bias range to work with, so nothing is stored or
    // sent.
    if (mBiasParams.minBias() == 0 && mBiasParams.maxBias() == 0)
        return -1;
    if (!mConnected)
        return logError(1, "Device not connected");
    ThreadLock lock(&mDevLock); // also the stored bias: two setters at once, or a recovery replaying it
    // Comes before the checks below, so the requested bias is kept even when the board is closed,
    // streaming or fails a command.
    AMpx2Dev::setBias(volts);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected");
    if (refuseWhileBusy(streaming(), "set the bias"))
        return HwAcqRun::BUSY_CODE;
    u8 code = mBiasParams.getBiasCode(volts, true);
    int rc = mCmdMgr->send(4, 1, 0x10, 0, 0, 5, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    // In the 4/2 command the last data byte is 4 for the bias DAC, 2 for the interface DAC and 1
    // or 5 for the ADCs, and each sequence ends by sending it as 0. Because the whole list is sent
    // even after a failure, that closing 0 still goes out.
    int first = firstFailure({mCmdMgr->send(1, 0, 0, 0, 0, 0, 2), mCmdMgr->send(4, 0, &code, 1, 1),
                              mCmdMgr->send(4, 2, 0, 0, 0, 4, 0), mCmdMgr->send(4, 3, 0, 0, 0, 0, 0),
                              mCmdMgr->send(4, 2, 0, 0, 0, 0, 0)});
    if (first != 0)
        return logError(first, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

// Either pointer may be null, but not both. A failed read leaves the earlier value in place, and
// the return of 0 says that a nonzero reading is held, not that this call took one.
int Mpx2Dev::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    // During a run the link belongs to the acquisition, whose worker may hold the device lock for
    // a whole frame. The last stored readings are given then, without waiting.
    if (!mRun.acquiring()) {
        ThreadLock lock(&const_cast<Mpx2Dev*>(this)->mDevLock);
        bool both = !volts && !amps;
        u16 code = 0;
        if ((volts || both) && getADC(mBiasParams.voltSenseChannel(), &code, false, false) == 0)
            mSenseVolts = mBiasParams.adcToSenseVoltage(code);
        if ((amps || both) && getADC(mBiasParams.currentSenseChannel(), &code, false, false) == 0)
            mSenseAmps = mBiasParams.adcToSenseCurrent(code);
    }
    if (volts)
        *volts = mSenseVolts;
    if (amps)
        *amps = mSenseAmps;
    return (mSenseVolts != 0 || mSenseAmps != 0) ? 0 : -1;
}

int Mpx2Dev::setInterfaceDac(char channel, double volts)
{
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(1, "Device not connected or no chip");
    // a finite voltage is applied as the DAC takes it (a negative one leaves
    // the DAC as it is, one past full scale is clamped to it); NaN and
    // infinities are none
    if (!std::isfinite(volts))
        return logError(rv::ERR_INVALID_ARG, EXT_DAC_REFUSED, volts, IF_DAC_MAX_V);
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    if (refuseWhileBusy(streaming(), "set the interface DAC"))
        return HwAcqRun::BUSY_CODE;
    // A negative voltage counts as success and sends nothing. This is tested before the channel,
    // so the channel is not checked in that case.
    if (volts < 0)
        return 0;
    if (channel < 0 || channel > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", channel);
    logFunction("Set Interface Dac");
    int rc = mCmdMgr->send(4, 1, 0x31, 0, 0, 15, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    // 12-bit DAC: codes above full scale are clamped, never wrapped
    const double raw = volts * IF_DAC_CODES_PER_V;
    const u16 code = static_cast<u16>(raw > 4095.0 ? 4095.0 : raw);
    // The channel goes into bits 1 and 2 of the first byte, the code left-aligned into the other
    // two. For 1.5 V on channel 2 the code is 2457 (0x999) and the bytes are 0x14, 0x99, 0x90.
    const u8 bytes[3] = {static_cast<u8>((channel << 1) | 0x10), static_cast<u8>(code >> 4),
                         static_cast<u8>((code << 4) & 0xFF)};
    int first = firstFailure({mCmdMgr->send(4, 2, 0, 0, 0, 2, 0), mCmdMgr->send(4, 0, bytes, 3, 1),
                              mCmdMgr->send(4, 3, 0, 0, 0, 0, 0), mCmdMgr->send(4, 2, 0, 0, 0, 0, 0)});
    if (first != 0)
        return logError(first, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

// Unless the device kind is 5, sendTestPulses sets its pulse height on this same channel 2, so a
// value set here does not survive test pulses.
int Mpx2Dev::setExtDacValue(double volts) { return setInterfaceDac(2, volts); }

// Sends the same conversion request three times and takes the result from the last reply. The lock
// is held until the six bytes are in, so another command's reply cannot mix with them. On an early
// return *value is not written, which is why the callers start it at 0.
int Mpx2Dev::getADC(u8 channel, u16* value, bool mode, bool secondAdc) const
{
    logFunction("Read ADC");
    auto* self = const_cast<Mpx2Dev*>(this);
    if (!mConnected)
        return self->logError(1, "Device not connected");
    ThreadLock lock(&self->mDevLock); // the transport is looked at under it: a close may release it
    if (refuseWhileBusy(streaming(), "read the ADC"))
        return HwAcqRun::BUSY_CODE;
    CmdMgr* cm = mCmdMgr;
    if (!cm) // closed meanwhile
        return self->logError(1, "Device not connected");
    int rc = cm->send(4, 1, 0x20, 0, 0, 5, 0);
    if (rc != 0)
        return self->logError(rc, "Failed sending command (%s)", cm->getLastError());
    u8 cs = secondAdc ? 5 : 1;
    for (int r = 0; r < 3; r++) {
        // The channel's upper three bits go into the first byte and its lowest into bit 7 of the
        // second. Channel 7 gives 0x1B, 0x80 on the first pass and 0x13, 0x80 on the other two.
        const u8 bytes[2] = {static_cast<u8>((r == 0 ? 0x18 : 0x10) | ((channel >> 1) & 7)),
                             static_cast<u8>(((channel << 7) | (mode ? 0x40 : 0)) & 0xFF)};
        cm->send(4, 2, 0, 0, 0, cs, 2);
        cm->send(4, 0, bytes, 2, 1);
        cm->send(4, 3, 0, 0, 0, 0, 0);
        cm->send(4, 2, 0, 0, 0, 0, 0);
    }
    cm->send(1, 0, 0, 0, 0, 0, 2);
    u8 back[6] = {};
    rc = self->receiveExact(back, sizeof back, 1.0);
    // Only the last two bytes count, and the upper four bits of the first of them are masked off:
    // 0x18, 0x00 becomes 0x800, or 2048. A short read gives 0.
    if (value)
        *value = rc == 0 ? static_cast<u16>(((back[4] << 8) & 0xF00) | back[5]) : 0;
    return rc;
}

// Indexes 0 to 15 are the first ADC and 16 to 31 the second, read with the mode bit set; 22 is
// channel 6 of the second. The result is the plain 5 V scale, without the per-channel constants.
double Mpx2Dev::adcValue(u32 index) const
{
    if (index > 31)
        return 0.0;
    u16 code = 0;
    getADC(static_cast<u8>(index & 15), &code, index >= 16, index >= 16);
    return code / 4096.0 * 5.0;
}

// Reads channel 0 whatever the index is. A failed read shows as 0.0 in *out, not in the return
// code.
int Mpx2Dev::analogValue(u32, double* out)
{
    if (!out)
        return refuseNull("analogValue", "value");
    u16 code = 0;
    int rc = getADC(0, &code, false, false);
    if (out)
        *out = code * 5.0 / 4096.0;
    (void)rc;
    return 0;
}

int Mpx2Dev::getADCValue(int channel, bool volts) const
{
    u16 code = 0;
    getADC(static_cast<u8>(channel & 15), &code, false, false);
    // The volts come back as an integer with the fraction cut off: code 3000 is 3.66 V and returns
    // 3. The temperature therefore asks for the raw code.
    return volts ? static_cast<int>(code * 5.0 / 4096.0) : code;
}

// ---- Trigger, clocks, timer --------------------------------------------------------------------

int Mpx2Dev::setTriggerSettings()
{
    logFunction("Set Trigger");
    u8 b = 0;
    if (mParams) {
        // TriggerStg fills bits 0 and 1 unmasked, so it has to stay within 0 to 3 or it would set
        // the flags above it. Falling edge (3) with wait for ready (4) and an active-high output
        // (16) gives 23.
        b = static_cast<u8>(paramValue<u8>("TriggerStg", 0) | (paramValue<bool>("TriggerWaitForReady", false) << 2) |
                            (paramValue<bool>("TriggerMaster", false) << 3) |
                            ((paramValue<u8>("TriggerOutLevel", 0) != 0) << 4) |
                            (paramValue<bool>("TriggerAlternative", false) << 5) |
                            (paramValue<bool>("TriggerTwoDevs", false) << 6));
    }
    // also from a parameter's callback, beside a close or a host call
    ThreadLock lock(&mDevLock);
    return mCmdMgr ? mCmdMgr->send(5, 5, 0, 0, 0, b, 0) : -1;
}

int Mpx2Dev::setTimepixClock(double* mhz)
{
    logFunction("Set Timepix Clock");
    // the board divides its 50 MHz by a 32-bit count
    if (int rc = refuseTimepixClock(*this, mhz, 50.0 / 4294967295.0, TIMEPIX_CLOCK_MAX_MHZ))
        return rc;
    AMpx2Dev::setTimepixClock(mhz);
    ThreadLock lock(&mDevLock);
    if (refuseWhileBusy(streaming(), "set the Timepix clock"))
        return HwAcqRun::BUSY_CODE;
    // Rounded to the nearest whole divider, and the caller gets back the clock really set: 30 MHz
    // gives 2.17, so divider 2 and 25 MHz. The lower limit checked above keeps the quotient within
    // 32 bits.
    u32 divider = static_cast<u32>(50.0 / *mhz + 0.5);
    if (divider == 0)
        divider = 1;
    *mhz = 50.0 / divider;
    // Stored before the link is looked at, so a closed device keeps the new clock although the
    // call returns -1.
    mTimepixClock = *mhz;
    if (!mCmdMgr)
        return -1;
    return mCmdMgr->send(5, 19, u8(divider >> 24), u8(divider >> 16), u8(divider >> 8), u8(divider), 0);
}

int Mpx2Dev::setAcqClocks()
{
    ThreadLock lock(&mDevLock);
    if (refuseWhileBusy(streaming(), "set the acquisition clocks"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Set Acq Clocks");
    if (mParams) {
        mPreShutterClockCount = paramValue<i32>("PreShutterClockCount", mPreShutterClockCount);
        mPreShutterClockDivider = paramValue<i32>("PreShutterClockDivider", mPreShutterClockDivider);
        mPreShutterDelayClockCount = paramValue<i32>("PreShutterDelayClockCount", mPreShutterDelayClockCount);
    }
    if (!mCmdMgr)
        return -1;
    // The fields differ in width on the link: 24 bits for the count, 32 for the divider and 16 for
    // the delay. Higher bits are dropped, so a delay of 65636 is sent as 100.
    u32 cnt = static_cast<u32>(mPreShutterClockCount), div = static_cast<u32>(mPreShutterClockDivider),
        wait = static_cast<u32>(mPreShutterDelayClockCount);
    int r = mCmdMgr->send(5, 16, 0, u8(cnt >> 16), u8(cnt >> 8), u8(cnt), 0);
    r += mCmdMgr->send(5, 17, u8(div >> 24), u8(div >> 16), u8(div >> 8), u8(div), 0);
    r += mCmdMgr->send(5, 7, 0, 0, u8(wait >> 8), u8(wait), 0);
    r += mCmdMgr->send(5, 20, 0, 0, 0, 10, 0);
    r += mCmdMgr->send(5, 21, 0, 0, 0, 100, 0);
    return r;
}

// Sets the shutter time as a 48-bit count of 50 MHz ticks, the lower 32 bits first and the upper
// 16 in a second command. sendTestPulses puts its pulse count through the same two commands, so
// the time must be set again before a run, as startAcquisition does.
int Mpx2Dev::setTimer(double seconds)
{
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(1, "Device not connected or no chip");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    if (refuseWhileBusy(streaming(), "set the timer"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Set Timer");
    u8 b[6];
    // 0.1 s is 5,000,000 ticks, or 0x4C4B40. The lowest byte is in b[0], hence the reversed order
    // in the sends.
    doubleToInt48(seconds * TICKS_PER_S, b);
    mCmdMgr->send(5, 3, b[3], b[2], b[1], b[0], 0);
    mCmdMgr->send(5, 4, 0, 0, b[5], b[4], 0);
    return 0;
}

} // namespace HwOvarin
