/*
 * Sets the bias, reads the ADC and the board CPU, and keeps the last readings for callers that
 * must not wait. CPU values are mirrored in mParams: a host read may refresh them, a host write
 * goes to the CPU, and mCpuRefreshing keeps a refresh from being taken for a host write. The bias
 * goes through the CPU where that takes it, otherwise as a code sent through mCmdMgr. Where both
 * locks are needed, mDevLock comes before mCmdLock. During a run sensing answers from kept values,
 * and so does the status when a lock is not free in time.
 */
#include "tile/Mpx2Dev.h"
#include "devices/ValueRange.h"
#include "CpuBiasValues.h"

#include "runtime/TimeUtils.h"
#include "rv/IData.h"

#include <cmath>
#include <cstdlib>

namespace HwBrastel {

namespace {
constexpr double MPX2_DEV_BIAS_CPU_REFRESH_S = 0.5;
constexpr double SENSE_REFRESH_S = 1.0;
// The status calls give up on a lock after this time and answer with what was kept, because
// acqFunc() holds mDevLock for a whole exposure.
constexpr unsigned MPX2_DEV_BIAS_STATUS_LOCK_MS = 100;
} // namespace

// ---- board CPU ------------------------------------------------------------------------------

void Mpx2Dev::initCpu()
{
    logFunction("Initialize CPU");
    delete mCpu;
    mCpu = new IBCpuMgrTpx(mCmdMgr);
    mCmdMgr->enableLogging(false, true, true);
    ThreadLock lock(&mCmdLock);
    if (!mCpu->isSupported()) {
        logDbg("CPU is not present on IB or invalid version of CPU !");
        delete mCpu;
        mCpu = nullptr;
    } else {
        std::string version = mCpu->getVersion();
        logDbg("CPU is present on IB and supported.");
        logDbg("CPU Firmware version: %s", version.c_str());
        // Raised while the dump fills the parameters, whose change callback would otherwise send
        // each value straight back to the CPU.
        mCpuRefreshing = true;
        mCpu->dumpValuesAndCreateParams(mParams, &Mpx2Dev::cpuParamFunc, reinterpret_cast<long>(this));
        mCpuRefreshing = false;
        logDbg("CPU Values:\n %s", mCpu->dumpValuesToString().c_str());
        mBiasInCpu = cpuTakesBias(mInDevParams, version);
        // With an index below 0 setBias() passes the CPU by and sends the code itself.
        mBiasSetIndex = mCpu->parameterIndex("*BiasSet");
    }
    mCmdMgr->enableLogging(true, true, true);
}

int Mpx2Dev::cpuParamFunc(rv::IParam* param, bool isRead, long user)
{
    Mpx2Dev* dev = reinterpret_cast<Mpx2Dev*>(user);
    if (!dev)
        return 0;
    if (isRead)
        dev->onCpuParamRead();
    else
        dev->onCpuParamWrite(param);
    return 0;
}

// Runs when the host reads a CPU parameter and refreshes them all, but not within 0.5 s of the
// last refresh: after one at 10.0 s, a read at 10.4 s uses the values at hand and a read at 10.6 s
// asks the CPU. mCpu is tested again under the locks, since it may have gone during the wait for
// them.
void Mpx2Dev::onCpuParamRead()
{
    if (!mCpu || mCpuRefreshing || steadyTime() - mLastCpuRefresh <= MPX2_DEV_BIAS_CPU_REFRESH_S)
        return;
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    if (!mCpu)
        return;
    mCpuRefreshing = true;
    mCpu->dumpValuesToParams(mParams);
    mLastCpuRefresh = steadyTime();
    mCpuRefreshing = false;
}

void Mpx2Dev::onCpuParamWrite(rv::IParam* param)
{
    // a refresh writes the parameters itself: nothing goes back to the CPU
    if (mCpuRefreshing || !param)
        return;
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    if (!mCpu)
        return;
    const int index = mCpu->parameterIndex(param->name());
    // The callback is off while the text is fetched: that fetch could count as a host read and
    // start a refresh, which would replace the host's new value with the CPU's old one. It is on
    // again before any return below.
    param->enableChangeFunction(false);
    double value = 0.0;
    const std::string text = devbase::paramValueText(param);
    param->enableChangeFunction(true);
    // a value the CPU does not list has no index to write to
    if (index < 0) {
        logError(-1005, "Unknown CPU value %s", param->name());
        return;
    }
    if (parseCpuNumber(text, value)) {
        logFunction("Set Cpu Parameter");
        mCpu->setValue(index, static_cast<float>(value));
    }
}

// Takes no lock itself, as biasVoltageCurrentSense() already holds both. Within a second of the
// last refresh the parameters are left as they are, so frequent polling does not load the CPU.
void Mpx2Dev::readSenseValuesFromCpu()
{
    if (steadyTime() - mLastSense < SENSE_REFRESH_S)
        return;
    logFunction("Read cpu values");
    mLastSense = steadyTime();
    if (!mCpu)
        return;
    mCpuRefreshing = true;
    mCpu->dumpValuesToParams(mParams);
    mCpuRefreshing = false;
}

// ---- bias -----------------------------------------------------------------------------------

int Mpx2Dev::setBias(double volts)
{
    if (int rc = refuseInRun("set the bias"))
        return rc;
    if (mOverTemperature)
        return logError(1, "Device allowed temperature exceeded, chips turned off.");
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    if (int rc = refuseBias(*this, volts))
        return rc;
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    // a close may have let the board go meanwhile (it takes these locks)
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    // Kept before any command goes out, so recoverDevice() sets the requested bias again even if
    // sending it fails here.
    mBias = volts;
    logFunction("Set Bias");
    // The CPU gets the magnitude only: -150 V is sent as 150.
    if (mBiasInCpu && mCpu && mBiasSetIndex >= 0)
        return mCpu->setValue(mBiasSetIndex, static_cast<float>(std::fabs(volts)));
    if (mMpxInfo.biasMin == 0.0 && mMpxInfo.biasMax == 0.0)
        return -1;
    u8 code = mBiasParams.getBiasCode(volts, false);
    int rc = mCmdMgr->send(4, 1, 0x10, 0, 0, 5, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    // every step counts: the first that fails gives its code
    const int steps[5] = {
        mCmdMgr->send(1, 0, 0, 0, 0, 0, CmdMgr::FLAG_OUT),
        mCmdMgr->send(4, 0, &code, 1, 0),
        mCmdMgr->send(4, 2, 0, 0, 0, BIAS_CS, 0),
        mCmdMgr->send(4, 3, 0, 0, 0, 0, 0),
        mCmdMgr->send(4, 2, 0, 0, 0, 0, 0),
    };
    // All five sends have run by now, in the order listed, so the select is put back to 0 even
    // when an earlier step failed.
    for (int r : steps)
        if (r != 0)
            return logError(r, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

// Asks three times for the same channel and uses only the last pair of the six bytes that come
// back. Both locks are held from the first command to the answer, so no other call that takes them
// can get in between.
int Mpx2Dev::getADC(u8 channel, u16* code, bool flag)
{
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    // a close may have let the board go meanwhile (it takes these locks)
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    logFunction("Read ADC");
    mCmdMgr->enableLogging(false, true, true);
    int rc = mCmdMgr->send(4, 1, 0x20, 0, 0, 5, 0);
    mCmdMgr->enableLogging(true, true, true);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    for (int t = 0; t < 3; t++) {
        // The channel is split over two bytes: channel 5 with flag set gives 0x1A in the first
        // round, 0x12 in the other two, and 0xC0 as the second byte each time.
        u8 out[2] = {static_cast<u8>(((channel >> 1) & 7) | (t == 0 ? 0x18 : 0x10)),
                     static_cast<u8>(((channel & 1) << 7) | (flag ? 0x40 : 0))};
        mCmdMgr->send(4, 2, 0, 0, 0, ADC_CS, CmdMgr::FLAG_OUT);
        mCmdMgr->send(4, 0, out, 2, 0);
        mCmdMgr->send(4, 3, 0, 0, 0, 0, 0);
        mCmdMgr->send(4, 2, 0, 0, 0, 0, 0);
    }
    u8 answer[6] = {};
    size_t n = sizeof(answer);
    rc = receive(answer, &n, 1.0);
    mCmdMgr->send(4, 2, 0, 0, 0, 0, 0);
    if (rc != 0)
        return rc;
    // without the whole answer there is no code: no reading of 0 V
    if (n < sizeof(answer))
        return logError(-100, "Reading ADC failed - not enough data received (%u < 6)", static_cast<unsigned>(n));
    // The code has 12 bits, the low four of answer[4] above answer[5]: 0x5A and 0x3C give 0xA3C,
    // or 2620.
    if (code)
        *code = static_cast<u16>(((answer[4] << 8) & 0xF00) | answer[5]);
    return 0;
}

// Either pointer may be null, but not both. During a run the board is left alone and the values of
// the last sensing are returned.
int Mpx2Dev::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    Mpx2Dev* self = const_cast<Mpx2Dev*>(this);
    if (!mAcquiring) {
        ThreadLock devLock(&self->mDevLock);
        ThreadLock cmdLock(&self->mCmdLock);
        if (mBiasInCpu) {
            self->readSenseValuesFromCpu();
            mSenseVolts = cpuParamNumber(mParams, "BiasVolt");
            mSenseAmps = cpuParamNumber(mParams, "BiasCurr");
            mTempDet = cpuParamNumber(mParams, "TempDet");
        } else {
            senseBiasByAdc(volts, amps);
        }
    }
    return keptBiasSense(volts, amps);
}

int Mpx2Dev::setInterfaceDac(char channel, double value)
{
    if (!ready())
        return notReady();
    ThreadLock lock(&mCmdLock);
    if (value < 0)
        return 0;
    if (channel > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", channel);
    return 0;
}

// ---- status ---------------------------------------------------------------------------------

int Mpx2Dev::deviceStatus() const
{
    Mpx2Dev* self = const_cast<Mpx2Dev*>(this);
    ThreadLockTimeout devLock(&self->mDevLock, MPX2_DEV_BIAS_STATUS_LOCK_MS);
    if (!devLock.locked())
        return mDevStatusKept;
    ThreadLockTimeout cmdLock(&self->mCmdLock, MPX2_DEV_BIAS_STATUS_LOCK_MS);
    if (!cmdLock.locked() || !mCmdMgr)
        return mDevStatusKept;
    mCmdMgr->enableLogging(false, false, true);
    if (mCpu)
        readCpuStatus(*mCpu);
    mCmdMgr->enableLogging(true, true, true);
    return mDevStatusKept;
}

const char* Mpx2Dev::deviceStatusText() const
{
    Mpx2Dev* self = const_cast<Mpx2Dev*>(this);
    ThreadLockTimeout devLock(&self->mDevLock, MPX2_DEV_BIAS_STATUS_LOCK_MS);
    if (devLock.locked()) {
        ThreadLockTimeout cmdLock(&self->mCmdLock, MPX2_DEV_BIAS_STATUS_LOCK_MS);
        if (cmdLock.locked() && mCmdMgr && mCpu) {
            mCmdMgr->enableLogging(false, false, true);
            self->setStatusText(mCpu->getStatusText());
            mCmdMgr->enableLogging(true, true, true);
        }
    }
    return keptStatusText();
}

// Uses the values of the last sensing, so adding them to a frame sends no command to the board.
void Mpx2Dev::addMetaDataToFrame(rv::IData* frame) const
{
    if (!frame)
        return;
    double v = mSenseAmps;
    frame->addMetaData("BiasCurrentSense", "Bias Current Sense [V]", DT_DOUBLE, &v, sizeof(v));
    v = mSenseVolts;
    frame->addMetaData("BiasVoltageSense", "Bias Voltage Sense [V]", DT_DOUBLE, &v, sizeof(v));
    // 0.0 stands for no reading, and the frame then carries no temperature.
    if (mTempDet != 0.0) {
        v = mTempDet;
        frame->addMetaData("DetectorTemperature", "Detector Temperature [C]", DT_DOUBLE, &v, sizeof(v));
    }
}

} // namespace HwBrastel
