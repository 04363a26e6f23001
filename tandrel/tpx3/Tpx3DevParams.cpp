// Tpx3Dev: the host parameters - identity, readings answered on demand and
// the settings the acquisition reads.
#include "tpx3/Tpx3Dev.h"

#include "CpuValues.h"

#include "runtime/IniFile.h"
#include "rv/IParam.h"

#include <cstdio>
#include <string>

namespace HwTandrel {

namespace {
// Last argument of the create calls below: the first goes with identity and readings, the second
// with settings the host may change.
const u32 TPX3_DEV_PARAMS_INFO = 1, TPX3_DEV_PARAMS_SET = 2;
const char* const TPX3_DEV_PARAMS_LIB_VERSION = "Version 2.1 (Nov 28 2024)";

// Fills one or two parameter names into a description. A format with a single %s leaves b unused,
// and text beyond 255 characters is cut. Callers take c_str() of the returned temporary, which
// lives until the create call around it has ended.
std::string describe(const char* format, const char* a, const char* b = "")
{
    char text[256];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}
} // namespace

void Tpx3Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    // Parameters are created once: a manager that already holds some is left as it is, so a
    // repeated call neither duplicates entries nor resets values the host has set.
    if (!pm || pm->count() != 0)
        return;
    // The pointer is converted to the ATpx3Dev base before it becomes a number, because the
    // address of a base part can differ from that of the whole object. The number travels as user
    // data beside cb, a member of that same base.
    const long me = reinterpret_cast<long>(static_cast<ATpx3Dev*>(this));
    auto cb = &ATpx3Dev::paramReadSetFunc;
    pm->createString("HwLibVer", "Library Version", TPX3_DEV_PARAMS_LIB_VERSION, nullptr, 0, TPX3_DEV_PARAMS_INFO);
    // These strings have no callback and onReadParam has no branch for them, so the versions and
    // the name must be known before this method runs.
    pm->createString("Firmware", "FPGA Fimware version", mFpgaFw.c_str(), nullptr, 0, TPX3_DEV_PARAMS_INFO);
    pm->createString("FirmwareCpu", "CPU Fimware version", mCpuFw.c_str(), nullptr, 0, TPX3_DEV_PARAMS_INFO);
    pm->createString("DeviceName", "Device Name", mName.c_str(), nullptr, 0, TPX3_DEV_PARAMS_INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, cb, me, TPX3_DEV_PARAMS_SET);
    pm->createBOOL("DummyAcqNegativePolarity", "Dummy Acquisition For negative polarity sensors", 1, nullptr, 0,
                   TPX3_DEV_PARAMS_SET);
    pm->createDouble("BiasSenseVoltage", "Bias Sense Voltage", 0.0, cb, me, TPX3_DEV_PARAMS_INFO);
    pm->createDouble("BiasSenseCurrent", "Bias Sense Current", 0.0, cb, me, TPX3_DEV_PARAMS_INFO);
    CpuValues::createParams(pm, mCmdMgr, cb, me, "Chip LDO input voltage (1V8)");
    pm->createDouble("TemperatureChip", "Chip Temperature (deg. C) measured by TPX3 chip", 0.0, cb, me, TPX3_DEV_PARAMS_INFO);
    pm->createDouble("TemperatureCpu", "CPU Temperature (deg. C) measured by CPU", 0.0, cb, me, TPX3_DEV_PARAMS_INFO);
    pm->createU32("DDBuffSize", "Data Driven Buffer Size", 100, nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createU32("DDBlockSize", "Data Driven Block Size", 66000, nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createBOOL("DataOverflowCheck", "Check data overflow during measurement", 0, cb, me, TPX3_DEV_PARAMS_SET);
    // Just the low eight bits of the channel mask fit the byte parameter.
    pm->createByte("ChanMask", "Active channels mask", static_cast<u8>(mChannelMask & 0xFF), nullptr, 0, TPX3_DEV_PARAMS_INFO);
    pm->createU32("ReadoutClock", "Readout clock in MHz", 80, nullptr, 0, TPX3_DEV_PARAMS_INFO);
    pm->createBOOL("TrgT0SyncReset", "Reset TOA counter and shutter during measurement on trigger", 0, nullptr, 0,
                   TPX3_DEV_PARAMS_SET);
    pm->createByte("TrgStg",
                   "Settings of trigger (0=logical 0, 1 = logical 1, 2 = rising edge, 3 = falling edge)", 3,
                   nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createBOOL("TrgTimestamp", "Sends TPX3 global TOA on trigger", 0, nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createByte("TrgOutLevel", "Trigger Out level", 0, nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createBOOL("TrgReady", "If master should wait for ready", 0, nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createBOOL("TrgOutEnable", "If master changes trigger signal", 0, nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createString("IsMaster", "Master Device", mIsMaster ? "Yes" : "No", nullptr, 0, TPX3_DEV_PARAMS_INFO);
    pm->createBOOL("TemperatureReadBeforeAcqSerie",
                   describe("Read Chip temperature (%s) by Tarvo before each acquisition series", "TemperatureChip")
                       .c_str(),
                   1, nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createBOOL("TemperatureReadBeforeEachAcq",
                   describe("Read Chip temperature (%s) by Tarvo before each acquisition", "TemperatureChip").c_str(),
                   0, nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createBOOL(
        "CheckMaxTempInSW",
        describe("Checks the maximum allowed Chip Temperature (%s) by Tarvo and turns it off when exceeded.",
                 "TemperatureChip")
            .c_str(),
        1, cb, me, TPX3_DEV_PARAMS_SET);
    pm->createBOOL("CheckMaxChipTempInCPU",
                   "Enable HW checking of maximal Chip and CPU Temperature, only CPU Temperature is checked if "
                   "switched off.",
                   1, nullptr, 0, TPX3_DEV_PARAMS_SET);
    pm->createBOOL("SendDummyToaPixels",
                   "Send dummy pixels containig current toa value (for faster processing when low flux)", 0, nullptr,
                   0, TPX3_DEV_PARAMS_SET);
    // The version is a floating-point number, so it is matched to 9.9 within 1e-9 instead of by
    // ==, which a rounding difference in the last digit would defeat.
    if (mFpgaFwVersion > 9.9 - 1e-9 && mFpgaFwVersion < 9.9 + 1e-9)
        pm->createBOOL("CommaCounter", "Comma counter", 0, nullptr, 0, TPX3_DEV_PARAMS_SET);
    // Created under the same version condition that onWriteParam tests before it passes the limit
    // on to the board.
    if (isCpuCallSupported(1.5))
        pm->createDouble("MaxAllowedChipTemp",
                         describe("Maxium allowed Chip temperature (deg. C) (%s), maximum allowed CPU temperature "
                                  "(%s) is fixed to 55 deg.C",
                                  "TemperatureChip", "TemperatureCpu")
                             .c_str(),
                         mMaxCpuChipTemp, cb, me, TPX3_DEV_PARAMS_SET);
    pm->createU32("Motohours", "Motohours in minutes", 0, cb, me, TPX3_DEV_PARAMS_INFO);
    // A decrease of 0 counts as 1, which avoids a division by zero: 0 and 1 both give 256, 2 gives
    // 128.
    if (isVesmar())
        pm->createU32("Vesmar", "Vesmar", 256 / (mResolutionDecrease ? mResolutionDecrease : 1), nullptr, 0, TPX3_DEV_PARAMS_INFO);
}

// Refreshes a parameter's value by matching its name. A name without a branch, or a reading the
// board's CPU does not support, keeps the value already stored in the parameter. The test of
// mCmdMgr at the top runs without the device lock and is just an early exit, so each branch that
// uses the manager directly tests it again under the lock.
void Tpx3Dev::onReadParam(rv::IParam* param)
{
    if (!param || !mCmdMgr)
        return;
    const std::string name = param->name();
    // while an acquisition streams, the board CPU is not asked: stored values
    const bool live = !mRun.acquiring();
    if (name == "TemperatureChip") {
        param->setDouble(temperature());
    } else if (name == "TemperatureCpu") {
        // During an acquisition, or with CPU firmware lacking this call, the last temperature read
        // is reported instead.
        if (live && isCpuCallSupported(1.2)) {
            DevLock lock(*this);
            if (mCmdMgr) // a close may have let the board go meanwhile (under this lock)
                mCpuTemperature = mCmdMgr->getCpuTemperature();
        }
        param->setDouble(mCpuTemperature);
    } else if (name == "BiasSenseVoltage" || name == "BiasSenseCurrent") {
        // Both values come from one call whichever is asked for. They start at 0, which is what
        // the host sees if the call fills in nothing.
        double v = 0, a = 0;
        biasVoltageCurrentSense(&v, &a);
        param->setDouble(name == "BiasSenseVoltage" ? v : a);
    } else if (live) {
        DevLock lock(*this);
        if (!mCmdMgr) // a close may have let the board go meanwhile (under this lock)
            return;
        // The support codes differ by letter case alone: "VC" belongs to the CPU supply and "Vc"
        // to the chip LDO, so their case must be kept.
        if (name == "PowerSupplyVoltage" && mCmdMgr->isCpuCallSupported("Vi"))
            param->setDouble(mCmdMgr->getPowerSupplyVoltage(VOLTAGE_I));
        else if (name == "CPUSupplyVoltage" && mCmdMgr->isCpuCallSupported("VC"))
            param->setDouble(mCmdMgr->getPowerSupplyVoltage(VOLTAGE_CC));
        else if (name == "ChipLDOVoltage" && mCmdMgr->isCpuCallSupported("Vc"))
            param->setDouble(mCmdMgr->getPowerSupplyVoltage(VOLTAGE_C));
        else if (name == "DeviceInputCurrent" && mCmdMgr->isCpuCallSupported("Ci"))
            param->setDouble(mCmdMgr->getCurrent(CURRENT_I));
        else if (name == "ChipCurrent" && mCmdMgr->isCpuCallSupported("Cc"))
            param->setDouble(mCmdMgr->getCurrent(CURRENT_C));
        else if (name == "Motohours" && isCpuCallSupported(1.2)) {
            int h = mCmdMgr->readMotorHours();
            // A negative result is a failure and leaves the stored value. Otherwise the counter is
            // doubled to get the minutes the parameter promises: a reading of 30 is shown as 60.
            if (h >= 0)
                param->setU32(static_cast<u32>(h) * 2);
        }
    }
}

// Applies a value the host has just set. Names without a branch need no action here; their value
// simply stays in the parameter.
void Tpx3Dev::onWriteParam(rv::IParam* param)
{
    if (!param)
        return;
    const std::string name = param->name();
    if (name == "DebugLog") {
        // mDebugLog overrides the host: while it is set, writing 0 to the parameter leaves debug
        // logging on.
        const bool on = param->getBOOL() || mDebugLog;
        {
            // The inner block ends the hold on mLogLock before logMsg is called below.
            ThreadLock lock(&mLogLock);
            if (mLog)
                mLog->setLogLevel(on ? DBG : MSG);
        }
        logMsg("Debug log enabled: %d\n", on ? 1 : 0);
    } else if (name == "CheckMaxTempInSW") {
        mSwTempCheck = param->getBOOL();
    } else if (name == "MaxAllowedChipTemp" && isCpuCallSupported(1.5) && mCmdMgr) {
        // The host's value is kept unclamped, while the board gets the limited one computed below.
        mMaxCpuChipTemp = param->getDouble();
        char title[96];
        // %f writes a very large number with hundreds of digits; snprintf cuts the title to 95
        // characters.
        std::snprintf(title, sizeof title, "Set Maximal Allowed Temperature (%f)", mMaxCpuChipTemp);
        logFunction(title);
        // Limited before the cast, since converting a double outside the range of u16 is undefined
        // in C++. So -5 becomes 0 and 70000 becomes 65535; the cast then drops the fraction, and
        // 61.7 is sent as 61.
        const double t = mMaxCpuChipTemp < 0 ? 0 : mMaxCpuChipTemp > 65535 ? 65535 : mMaxCpuChipTemp;
        DevLock lock(*this); // a close releases the manager under it
        // The test in the branch condition was made without the lock, so a close may have released
        // the manager since then.
        if (mCmdMgr)
            mCmdMgr->setMaxAllowedCpuChipTemp(static_cast<u16>(t));
    }
}

} // namespace HwTandrel
