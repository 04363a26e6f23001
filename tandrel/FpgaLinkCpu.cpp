// Services of the board CPU: ADCs, supply readings, drain, external flash,
// bias and the calibration block.
#include "FpgaLink.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace HwTandrel {

namespace {

// The CPU's answers are little-endian, while the addresses and lengths sent to it by put24 are
// big-endian.
u32 le32(const u8* a) { return u32(a[0]) | u32(a[1]) << 8 | u32(a[2]) << 16 | u32(a[3]) << 24; }

// Writes the low 24 bits, high byte first; bits above them are dropped.
void put24(u8* p, u32 v)
{
    p[0] = u8(v >> 16);
    p[1] = u8(v >> 8);
    p[2] = u8(v);
}

const size_t FLASH_PAGE = 256;

} // namespace

// Keeps a null pointer when no quiet is asked or there is no log, and the destructor then restores
// nothing. The old level must be read before it is lowered.
FpgaLink::QuietLog::QuietLog(FileLog* l, bool quiet) : log(quiet ? l : nullptr)
{
    if (log) {
        level = log->logLevel();
        log->setLogLevel(MSG);
    }
}

FpgaLink::QuietLog::~QuietLog()
{
    if (log)
        log->setLogLevel(level);
}

int FpgaLink::getADC(u8 channel, u16* value, bool, int samples, bool debugLines)
{
    ThreadLock l(&mSync);
    // Declared after the lock and so destroyed before it: the log level is back before another
    // thread can enter. It also hides the ADC line at the end.
    QuietLog quiet(mLog, !debugLines);
    const u8 cmd[3] = {'*', 'a', channel};
    int rc = 0;
    u32 sum = 0;
    int good = 0;
    for (int i = 0; i < samples; i++) {
        u8 a[4] = {0};
        rc = sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT);
        if (rc != 0)
            break;
        // A sample has 12 bits, the upper four in the low half of the second byte.
        sum += u32(a[0]) | u32(a[1] & 0x0F) << 8;
        good++;
    }
    // Rounded mean of the samples that arrived: 100, 101 and 101 give (302 + 1) / 3 = 101. Without
    // any sample the value is 0.
    u16 v = good ? u16((sum + u32(good) / 2) / u32(good)) : 0;
    // This variant divides by the number asked for, so samples lost to an error count as zero: 100
    // and 101 out of three give 67, where the other variant gives 101.
    if (mVariant == TPX2 && samples > 0)
        v = u16((sum + u32(samples) / 2) / u32(samples));
    if (value)
        *value = v;
    log(0, DBG, "ADC[%d]: %u", channel, v);
    return rc;
}

// Reads and discards until a read brings nothing. It leaves the multiplexer alone, so it drains
// whichever source is routed at the time.
int FpgaLink::readAllToClear(size_t bufferSize, size_t maxBytes, double readTimeout, double totalTimeout)
{
    ThreadLock l(&mSync);
    std::vector<u8> buf(bufferSize ? bufferSize : 4000000);
    const double start = steadyTime();
    size_t total = 0;
    int rc = 0;
    for (;;) {
        size_t got = 0;
        rc = receiveData(buf.data(), buf.size(), &got, true, readTimeout);
        // A time-out is expected here, since the last data rarely fill the buffer; only other
        // errors end the drain early.
        if (rc < 0 && rc != CMD_ERROR_TIMEOUT)
            return rc;
        total += got;
        // A limit of zero means no limit. Going over it gives -1, which keeps a source that never
        // stops sending from holding the loop.
        if (maxBytes && total > maxBytes)
            return -1;
        if (got == 0)
            break;
        // The total time is checked between reads only, so the drain can overrun it by about one
        // read time-out.
        if (mVariant == TPX3 && totalTimeout > 0 && steadyTime() - start >= totalTimeout)
            return -300;
    }
    return rc == CMD_ERROR_TIMEOUT ? 0 : rc;
}

double FpgaLink::getCurrent(CurrentRead sel)
{
    logFunction("Read Current from CPU");
    const u8 cmd[3] = {'*', 'C', u8(sel == CURRENT_I ? 'i' : sel == CURRENT_C ? 'c' : ' ')};
    u8 a[4] = {0};
    int rc = sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT);
    // DC 05 is 1500 and returns 1.5. A failed exchange returns 0, which the caller cannot tell
    // from a true zero.
    unsigned count = rc == 0 ? unsigned(a[0] | a[1] << 8) : 0;
    return count / 1000.0;
}

double FpgaLink::getPowerSupplyVoltage(VoltageRead sel)
{
    logFunction("Read Power Supply Voltage from CPU");
    const u8 cmd[3] = {'*', 'V',
                       u8(sel == VOLTAGE_I ? 'i' : sel == VOLTAGE_C ? 'c' : sel == VOLTAGE_CC ? 'C' : ' ')};
    u8 a[4] = {0};
    int rc = sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT);
    unsigned count = rc == 0 ? unsigned(a[0] | a[1] << 8) : 0;
    // The first selector counts in hundredths and the others in thousandths: a count of 1200 is
    // 12.0 or 1.2.
    return sel == VOLTAGE_I ? count / 100.0 : count / 1000.0;
}

double FpgaLink::getCpuTemperature()
{
    logFunction("Read CPU Temperature");
    const u8 cmd[2] = {'*', 't'};
    u8 a[4] = {0};
    if (sendCpuDataAndReceive(cmd, 2, a, 4, CMD_DEFAULT_TIMEOUT) != 0)
        return mVariant == TPX3 ? -20.0 : 0.0;
    // The cast to a signed type is needed for readings below zero: FB FF FF FF is -5 and gives
    // -0.5.
    return i32(le32(a)) / 10.0;
}

int FpgaLink::readMotorHours()
{
    const u8 cmd[3] = {'*', 'm', 'r'};
    u8 a[4] = {0};
    if (sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT) != 0)
        return -1;
    return int(le32(a));
}

// ------------------------------------------------------------ external flash

bool FpgaLink::isExtFlashConnected()
{
    const u8 cmd[3] = {'*', 'x', 'i'};
    u8 a[4] = {0};
    sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT);
    // The exchange's result is not needed: when no answer came the buffer is still zero and does
    // not match.
    return a[0] == 0x9D && a[1] == 0x60 && a[2] == 0x18;
}

int FpgaLink::extFlashReadData(u8* data, size_t length)
{
    // The length sent is four more than asked and must still fit in 24 bits.
    if (length > 0xFFFFFF - 4)
        return log(CMD_ERROR_INVALID_ARGUMENT, ERR, "Flash read too long (%zu bytes).", length);
    u8 cmd[9] = {'*', 'x', 'r'};
    put24(cmd + 3, 0);
    put24(cmd + 6, u32(length + 4));
    // The answer comes in whole pages plus four bytes: for 1000 bytes, 1004 rounds up to 1024 and
    // the buffer takes 1028. The caller's data begin after the first four bytes.
    std::vector<u8> a((length + 4 + FLASH_PAGE - 1) / FLASH_PAGE * FLASH_PAGE + 4, 0);
    int rc = sendCpuDataAndReceive(cmd, 9, a.data(), a.size(), 5.0);
    // Copied before the result is checked, so after a failure the caller's buffer no longer holds
    // its old content.
    std::memcpy(data, a.data() + 4, length);
    if (rc != 0)
        return log(rc, ERR, "Failed sendCpuDataAndReceive (%s)", lastError().c_str());
    return 0;
}

int FpgaLink::extFlashWritePage(const u8* data, size_t length, size_t address)
{
    // One command carries at most one page; the caller may pass all that is left, and the rest is
    // ignored.
    const size_t n = std::min(length, FLASH_PAGE);
    std::vector<u8> cmd(9 + n);
    cmd[0] = '*';
    cmd[1] = 'x';
    cmd[2] = 'f';
    put24(&cmd[3], u32(address));
    put24(&cmd[6], u32(n));
    std::memcpy(&cmd[9], data, n);
    u8 a[4] = {0};
    int rc = sendCpuDataAndReceive(cmd.data(), cmd.size(), a, 4, CMD_DEFAULT_TIMEOUT);
    if (rc != 0)
        return log(rc, ERR, "Failed sendCpuDataAndReceive (%s)", lastError().c_str());
    return a[0] == 0 ? 0 : -1;
}

int FpgaLink::extFlashWriteData(const u8* data, size_t length)
{
    ThreadLock l(&mSync);
    // Writes from address 0 upwards: 600 bytes go out as 256, 256 and 88. The first failure ends
    // the loop, with the earlier pages already written.
    for (size_t at = 0; at < length; at += FLASH_PAGE) {
        int rc = extFlashWritePage(data + at, length - at, at);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int FpgaLink::unlockExtFlash()
{
    const u8 cmd[3] = {'*', 'x', 'u'};
    u8 a[4] = {0};
    int rc = sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT);
    // A negative result is a link error; 0 to 255 is the CPU's own answer byte. extFlashStatus and
    // eraseExtFlashBlock follow the same rule.
    return rc != 0 ? rc : a[0];
}

int FpgaLink::extFlashStatus()
{
    const u8 cmd[3] = {'*', 'x', 's'};
    u8 a[4] = {0};
    int rc = sendCpuDataAndReceive(cmd, 3, a, 4, CMD_DEFAULT_TIMEOUT);
    return rc != 0 ? rc : a[0];
}

int FpgaLink::eraseExtFlashBlock(u32 block)
{
    u8 cmd[6] = {'*', 'x', 'e'};
    // Blocks are 64 KiB, so block 2 starts at 0x020000. Only 0 to 255 fit the 24-bit address; 256
    // would come out as block 0.
    put24(cmd + 3, block << 16);
    u8 a[4] = {0};
    int rc = sendCpuDataAndReceive(cmd, 6, a, 4, CMD_DEFAULT_TIMEOUT);
    return rc != 0 ? rc : a[0];
}

// ---------------------------------------------------------------------- bias

int FpgaLink::setBiasDacVoltage(double volts)
{
    ThreadLock l(&mSync);
    logFunction(str::format("Set Bias DAC Voltage %f", volts).c_str());
    // Full scale is 4.08 V over 4096 steps, rounded to the nearest: 2.04 V gives code 2048, sent
    // as 08 00.
    double c = volts * 4096.0 / 4.08 + 0.5;
    // Negative and NaN inputs give code 0. The upper bound keeps the conversion to u32 defined, as
    // an out-of-range double would not be.
    u16 code = c > 0 ? u16(u32(std::min(c, 4294967295.0))) : 0;
    const u8 cmd[4] = {'*', 'd', u8(code >> 8), u8(code)};
    u8 a[4] = {0};
    return sendCpuDataAndReceive(cmd, 4, a, 4, CMD_DEFAULT_TIMEOUT);
}

int FpgaLink::setBiasVoltage(double volts)
{
    ThreadLock l(&mSync);
    // The supply is switched off before its DAC moves, and comes back on only once the new voltage
    // is set.
    int rc = writeRegister(PERF_BIAS, PERF_BIAS_STG, 0, false);
    if (rc != 0)
        return rc;
    // With the default calibration 100 V needs 0.4 + 2.04 + 0.012 = 2.452 V at the DAC, which is
    // code 2462.
    const double dac = mBiasSetA * volts + 2.04 + mBiasSetB;
    // The supply stays off when its DAC could not be set.
    rc = setBiasDacVoltage(dac);
    if (rc != 0)
        return rc;
    // Bit 0 is set for both polarities and bit 1 only for positive bias.
    rc = writeRegister(PERF_BIAS, PERF_BIAS_STG, mBiasPositive ? 3 : 1, false);
    log(0, DBG, "Bias = %f,  Dac Voltage= %f", volts, dac);
    return rc;
}

double FpgaLink::biasVoltageSense()
{
    // With both coefficients zero there is no calibration to apply, so the ADC is not read at all.
    if (mBiasVoltA == 0 && mBiasVoltB == 0)
        return 0.0;
    u16 v = 0;
    getADC(1, &v, false, 3, false);
    return mBiasVoltA * (v * 0.0005) + mBiasVoltB;
}

double FpgaLink::biasCurrentSense()
{
    if (mBiasCurrA == 0 && mBiasCurrB == 0 && mBiasCurrC == 0 && mBiasCurrD == 0)
        return 0.0;
    u16 v = 0;
    getADC(2, &v, false, 3, false);
    const double a = mBiasCurrA * (v * 0.0005) + mBiasCurrB;
    // The absolute value gives the exponent the same size for both signs, so the correction is
    // symmetric about zero; with mBiasCurrD at 0 the result is linear.
    return mBiasCurrC * a * std::exp(mBiasCurrD * std::fabs(a));
}

// ------------------------------------------------------- calibration block

int FpgaLink::readFlashParameters()
{
    ThreadLock l(&mSync);
    logFunction("Read Flash Parameters");
    const u8 cmd[10] = {'*', 'r', 0, 0, 0, 0, 0, 0, 0, 124};
    std::vector<u8> a(1000, 0);
    bool ok = false;
    for (int attempt = 0; attempt < 5 && !ok; attempt++) {
        // Cleared for every attempt, so that bytes of an earlier short answer cannot complete the
        // markers of this one.
        std::fill(a.begin(), a.end(), 0);
        sendCpuDataAndReceive(cmd, sizeof cmd, a.data(), PARAM_BLOCK, CMD_DEFAULT_TIMEOUT);
        // The block counts as valid only with its opening characters and its two closing bytes in
        // place; byte 3 is not compared.
        ok = a[0] == 'M' && a[1] == 'F' && a[2] == 'D' && a[4] == '1' && a[498] == 0xCD && a[499] == 0xAB;
        if (!ok)
            log(-1, MSG, "No parameters in flash.");
    }
    // An absent block is no error: the result is 0 and the members keep their values.
    if (!ok)
        return 0;
    // The text ends at the first zero byte. The buffer is twice the block's size, so there is
    // always one behind the block.
    const std::string text(reinterpret_cast<const char*>(a.data()));
    for (const std::string& line : str::split(text, "\n")) {
        std::vector<std::string> kv = str::split(line, "=");
        // Lines that do not split into exactly a key and a value are skipped. A repeated key takes
        // the later value, and keys from an earlier read stay in the map.
        if (kv.size() == 2)
            mParams[kv[0]] = kv[1];
    }
    auto num = [this](const char* key, double& member) {
        auto it = mParams.find(key);
        // The current value is the fallback, so a missing key or an unreadable number leaves the
        // member as it was.
        if (it != mParams.end())
            member = str::toDoubleDef(it->second, member);
    };
    num("BiasMin", mBiasMin);
    num("BiasMax", mBiasMax);
    num("BiasSetA", mBiasSetA);
    num("BiasSetB", mBiasSetB);
    num("BiasVoltA", mBiasVoltA);
    num("BiasVoltB", mBiasVoltB);
    num("BiasCurrA", mBiasCurrA);
    num("BiasCurrB", mBiasCurrB);
    num("BiasCurrC", mBiasCurrC);
    num("BiasCurrD", mBiasCurrD);
    auto it = mParams.find("BiasPositive");
    if (it != mParams.end())
        mBiasPositive = str::toIntDef(it->second, mBiasPositive ? 1 : 0) != 0;
    if (mVariant == TPX3 && (it = mParams.find("ResDiv")) != mParams.end())
        mResDiv = str::toIntDef(it->second, mResDiv);
    if (mVariant == TPX2 && (it = mParams.find("ToaVersion")) != mParams.end())
        mToaVersion = u16(str::toIntDef(it->second, mToaVersion));
    return 0;
}

void FpgaLink::printFlashParameters()
{
    // Keeps readFlashParameters on another thread from changing the map during the loop.
    ThreadLock l(&mSync);
    for (const auto& kv : mParams)
        log(0, MSG, "%s = %s", kv.first.c_str(), kv.second.c_str());
}

} // namespace HwTandrel
