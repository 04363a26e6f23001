// Mpx2Dev: construction, start-up, firmware check, settings, parameters,
// chip configuration, bias, clock, ADC, matrix transfer, recovery and
// shutdown.
#include "tpx/Mpx2Dev.h"

#include "FtdiDev.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "devices/ValueRange.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "runtime/TimeUtils.h"
#include "rv/IParam.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace HwTandrel {

const char* const MPX2DEV_LIB_VERSION = "Version 2.1 (Nov 28 2024)";
const char* const MPX2DEV_FIRMWARE = "Tandrel v2.0 (10.03.2017)";

ThreadSyncObject Mpx2Dev::mInterDevSyncObj;

namespace {
const u32 PARAM_INFO = 1, PARAM_SET = 2;
const double CMD_TIMEOUT = 2.0;
const double BIAS_STEP = 0.39872;
const char* const NOT_READY = "Device not connected or no chip";
const char* const MULTI_RUNNING = "Cannot perform operation - burst acquisiton is running";

void putBE(char* out, u32 value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out[i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
}

} // namespace

Mpx2Dev::Mpx2Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath,
                 std::string biasType)
    : AMpx2Dev(std::move(description), host, std::move(logDir), std::move(iniPath)),
      mBiasType(std::move(biasType))
{
    mRun.addDispatcher(&mMultiDispatcher);
    mSerial = getDevSerNum();
    char* end = nullptr;
    unsigned long serial = std::strtoul(mSerial.c_str(), &end, 10);
    mDevInfo.ifaceName = "Tandrel";
    mDevInfo.devKind = 4;
    mDevInfo.serialNumber = (!mSerial.empty() && end && *end == 0) ? static_cast<u32>(serial) : 0;
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = biasMax();
    mMpxInfo.acqTimeMin = 1e-6;
    mMpxInfo.acqTimeMax = 4200.0;
    mMpxInfo.chipType = rv::CHIPTYPE_TPX;
    mMpxInfo.chipCount = 0;
    mMpxInfo.acqModes = rv::ACQMODE_SOFTWARE_TRIGGER;
    mTimepixClock = mClock;
    // A stop of the run (a close, the destructor) ends the series' waits:
    // for a camera's message, for the host to take a frame.
    mRun.setStopHook([this] {
        std::lock_guard<std::mutex> pending(mPendingLock);
        mPendingTaken.notify_all();
    });
    setRunWritesRefused([this] { return writesRefused(); });
}

bool Mpx2Dev::writesRefused() const { return mDev && mDev->lastWriteTookNothing(); }

Mpx2Dev::~Mpx2Dev()
{
    // A series the host did not stop or close ends here: without the stop
    // its thread would wait for ever for the host to take frames.
    mRun.end();
    mMultiDispatcher.stopThreadAndWait(true);
    mRun.removeDispatcher(&mMultiDispatcher);
    delete mCmdMgr;
    mCmdMgr = nullptr;
    if (mDev) {
        mDev->closeDevice();
        delete mDev;
        mDev = nullptr;
    }
}

std::string Mpx2Dev::getDevSerNum() const
{
    size_t sep = mName.find(": ");
    return sep == std::string::npos ? std::string() : mName.substr(sep + 2);
}

std::string Mpx2Dev::debugLogPath() const
{
    ThreadLock lock(&mLogLock);
    return mLog ? mLog->getLogFileName() : std::string();
}

double Mpx2Dev::biasMax() const
{
    if (mBiasType == "C")
        return 0.0;
    if (mBiasType == "B")
        return 200.0;
    if (mBiasType == "E")
        return 50.0;
    return 100.0;
}

void Mpx2Dev::setClock(std::function<double()> clock)
{
    ThreadLock lock(&mDevLock);
    mClockFn = std::move(clock);
    if (mCmdMgr)
        mCmdMgr->setClock(mClockFn);
}

void Mpx2Dev::setEventFunc(rv::HwEventFunc func, void* user)
{
    AMpx2Dev::setEventFunc(func, user);
    mMultiDispatcher.setFunc(func ? &Mpx2Dev::deliverEvent : nullptr, this);
}

void Mpx2Dev::deliverEvent(unsigned event, long arg, void* device)
{
    auto* self = static_cast<Mpx2Dev*>(device);
    rv::HwEventFunc func = self->mEventFunc;
    if (func)
        func(event, arg, self->mEventUser);
}

void Mpx2Dev::logFunction(const char* title) const
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logSection(title);
}

void Mpx2Dev::loadSettings(const char* path)
{
    AMpx2Dev::loadSettings(path);
    IniFile ini(path ? path : "", "=");
    if (!path || ini.load(path) != 0)
        return;
    mInterDevSync = ini.getBool("Settings", "InterDevSync", mInterDevSync);
}

std::string Mpx2Dev::cmdError() const
{
    return mCmdMgr ? mCmdMgr->getLastError() : std::string("device closed");
}

int Mpx2Dev::cmd(char code, const char* data, unsigned len, char* out, unsigned outLen, double timeout)
{
    if (!mCmdMgr)
        return -1;
    return mCmdMgr->sendAndWaitForResp(code, data, len, out, outLen, timeout);
}

// ---- Start-up -----------------------------------------------------------------------------

int Mpx2Dev::initDevice()
{
    // refused beside a run, whose thread is not waited for; an earlier
    // initialisation leaves its transport and manager: both go (a series
    // closed from its own event has ended by now)
    return startUp(false, [this] { return mDev || mCmdMgr; }, [this] {
        joinAcqThread();
        return initBoard();
    });
}

int Mpx2Dev::initBoard()
{
    // the other host calls wait until the board is open
    ThreadLock lock(&mDevLock);
    AMpx2Dev::initDevice();
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(DBG);
    }
    logFunction("Init Device");

    mDev = new FtdiDev(mName, false);
    {
        ThreadLock logLock(&mLogLock);
        mCmdMgr = new Mpx2CmdMgr(mDev, mLog, MPX2CMDTABLE, 20);
    }
    if (mClockFn)
        mCmdMgr->setClock(mClockFn);
    logMsg("Lib version: %s", MPX2DEV_LIB_VERSION);
    logMsg("Device Name: %s", mName.c_str());
    if (mRawLog)
        mDev->enableLogFile((debugLogPath() + ".raw").c_str());

    int rc = mDev->openDevice(false, 0);
    if (rc == 0) {
        mDev->clearBuffers();
        test();
        test();
    } else {
        logError(rc, "Cannot open device %s, error=%d (%s)", mName.c_str(), rc, mDev->getLastError());
        delete mCmdMgr;
        mCmdMgr = nullptr;
        {
            ThreadLock logLock(&mLogLock);
            delete mLog;
            mLog = nullptr;
        }
        delete mDev;
        mDev = nullptr;
        return rc;
    }

    std::string fw;
    if ((rc = getFirmwareVersion(fw)) != 0)
        return rc;
    logMsg("\nFirmware is: %s\n", mFirmware.c_str());
    checkFirmwareVersion();
    mMultiFrameFw = mFirmwareNumber >= 2.0;

    if ((rc = getSysFrequency()) != 0)
        return rc;
    if ((rc = resetMedipix()) != 0)
        return rc;
    if ((rc = readChipCount()) != 0)
        return rc;

    mConnected = true;
    if (mChipCount > 0) {
        if ((rc = readFSR()) != 0)
            return rc;
        logMsg("ChipID is: %s", getChipID().c_str());
        mNoChip = false;
        double clock = 10.0;
        if ((rc = setTimepixClock(&clock)) != 0) {
            mNoChip = true;
            return rc;
        }
    }
    mMpxInfo.chipType = mTimepix ? rv::CHIPTYPE_TPX : 1u;
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.pixelCount = mChipCount * MPX2_PIXELS;
    mFrames.reinit(mChipCount * CHIP_STREAM_BYTES + FRAME_SPARE_BYTES, true);
    mSpare.clear();
    createParameters();
    return 0;
}

int Mpx2Dev::test()
{
    ThreadLock lock(&mDevLock);
    if (int refused = refuseWhileBusy(mStreaming, "test the camera"))
        return refused;
    int rc = cmd(CMD_TEST, nullptr, 0, nullptr, 0, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot test (%s)", cmdError().c_str());
    return 0;
}

int Mpx2Dev::getFirmwareVersion(std::string& out)
{
    ThreadLock lock(&mDevLock);
    char text[31] = {0};
    int rc = cmd(CMD_FWINFO, nullptr, 0, text, 30, 0.2);
    if (rc != 0)
        return logError(rc, "Cannot read firmware version (%s)", cmdError().c_str());
    out = text;
    mFirmware = out;
    if (out.size() > 9) {
        std::string number = out.substr(9);
        number = number.substr(0, number.find(' '));
        char* end = nullptr;
        double v = std::strtod(number.c_str(), &end);
        if (!number.empty() && end && *end == 0 && std::isfinite(v))
            mFirmwareNumber = v;
    }
    return 0;
}

int Mpx2Dev::checkFirmwareVersion()
{
    if (mFirmware.empty())
        return 0;
    if (mFirmware.rfind("Tandrel v1.2 (18.02.2016)", 0) == 0 || mFirmware.rfind("Tandrel v2.0", 0) == 0)
        return 0;
    logError(-1, "Incompatible firmware (%s). Correct firmware is: %s", mFirmware.c_str(), MPX2DEV_FIRMWARE);
    rv::ITarvoGui* gui = mHost ? mHost->gui() : nullptr;
    if (gui) {
        std::string text = str::format("The Tandrel has an incompatible firmware: %s.\nPlease use %s.",
                                       mFirmware.c_str(), MPX2DEV_FIRMWARE);
        gui->messageBox("Tandrel Firmware", text.c_str(), 3);
    }
    return -1;
}

int Mpx2Dev::getSysFrequency()
{
    ThreadLock lock(&mDevLock);
    char mhz = 0;
    int rc = cmd(CMD_GETSYSFREQ, nullptr, 0, &mhz, 1, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot read system frequency (%s)", cmdError().c_str());
    mSysFreq = static_cast<u8>(mhz);
    return 0;
}

int Mpx2Dev::resetMedipix()
{
    ThreadLock lock(&mDevLock);
    // beside a series only from its own callbacks, between frames
    if (refusedBesideRun("reset the chip", mStreaming))
        return HwAcqRun::BUSY_CODE;
    int rc = cmd(CMD_RESETTPX, nullptr, 0, nullptr, 0, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot reset chip (%s)", cmdError().c_str());
    return 0;
}

int Mpx2Dev::readChipCount()
{
    ThreadLock lock(&mDevLock);
    char count = 0;
    int rc = cmd(CMD_CHIPCOUNT, nullptr, 0, &count, 1, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot read chip count (%s)", cmdError().c_str());
    if (count == 0) {
        logMsg("Invalid chip count received (%d)", 0);
        return 0;
    }
    mChipCount = static_cast<u8>(count);
    return 0;
}

int Mpx2Dev::readFSR()
{
    ThreadLock lock(&mDevLock);
    unsigned n = mChipCount * 33;
    char len[2];
    putBE(len, n, 2);
    std::vector<char> answer(n + 1, 0);
    int rc = cmd(CMD_READFSR, len, 2, answer.data(), n, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot read FSR (%s)", cmdError().c_str());
    mChipIDs.clear();
    bool timepix = true;
    getChipIDsFromDACStreamMpx2(reinterpret_cast<const u8*>(answer.data()), mChipCount, &timepix, mChipIDs);
    mTimepix = timepix;
    return 0;
}

// ---- Configuration --------------------------------------------------------------------------

int Mpx2Dev::setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac, u32 word)
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    if (multiRunning())
        return logError(1, "%s", MULTI_RUNNING);
    // the camera takes the DACs of all its chips at once: a chip it lacks or
    // fewer values are refused before anything is kept or sent
    const size_t perChip = mTimepix ? TPX_DAC_COUNT : MPX2_DAC_COUNT;
    if (dacs && count != mChipCount * perChip)
        return logError(rv::ERR_INVALID_ARG, "Cannot set the DACs: %zu values, %zu needed (%u chip(s) x %zu)", count,
                        mChipCount * perChip, static_cast<unsigned>(mChipCount), perChip);
    if (int rc = refuseDacLoad(dacs, count, chip))
        return rc;
    if (int rc = refuseDacSense(*this, senseChip, senseDac, extDac, static_cast<unsigned>(mChipCount)))
        return rc;
    ThreadLock lock(&mDevLock);
    if (refusedBesideRun("set the DACs"))
        return HwAcqRun::BUSY_CODE;
    int rc = AMpx2Dev::setMpx2Dacs(dacs, count, chip, senseChip, senseDac, extDac, word);
    if (rc != 0)
        return rc;
    logDbg("DACS (Ikrum=%u,Disc=%u,Preamp=%u,Bufa=%u,Bufb=%u,Hist=%u,Thl=%u,Crs=%u,Cas=%u,Fbk=%u,Gnd=%u,Ths=%u,"
           "Bias=%u,Ref=%u",
           dacs[0], dacs[1], dacs[2], dacs[3], dacs[4], dacs[5], dacs[6], dacs[7], dacs[8], dacs[9], dacs[10],
           dacs[11], dacs[12], dacs[13]);
    unsigned n = mChipCount * 33;
    std::vector<char> payload(2 + n);
    putBE(payload.data(), n, 2);
    if (mTimepix) {
        std::fill(payload.begin() + 2, payload.end(), static_cast<char>(0xFF));
        rc = cmd(CMD_WRITEFSR, payload.data(), 2 + n, nullptr, 0, CMD_TIMEOUT);
        if (rc != 0)
            return logError(rc, "Cannot not set DACs (%s)", cmdError().c_str());
    }
    std::vector<u8> stream(mpx2DacStreamSize(mChipCount), 0);
    dacsToStreamMPX2(dacs, stream.data(), static_cast<int>(mChipCount), mTimepix, senseChip, senseDac, extDac, word);
    std::fill(payload.begin() + 2, payload.end(), 0);
    std::copy_n(stream.begin(), std::min<size_t>(stream.size(), n), payload.begin() + 2);
    rc = cmd(CMD_WRITEFSR, payload.data(), 2 + n, nullptr, 0, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot not set DACs (%s)", cmdError().c_str());
    return 0;
}

int Mpx2Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (cfg && size != mChipCount * MPX2_PIXELS)
        return logError(rv::ERR_BUFFER, "Pixel configuration of %zu bytes: the camera takes %zu", size,
                        static_cast<size_t>(mChipCount) * MPX2_PIXELS);
    return AMpx2Dev::setPixelCfg(cfg, size);
}

void Mpx2Dev::matrixStreamOut(const u16* words, size_t count, std::vector<char>& out) const
{
    // payload: u24 byte count n = chips x 114721, then the serial stream:
    // one 0xFF, the chips' serial blocks one after another, and the chips'
    // spare bytes (zero) at the end. Unlike the read-out, which brings one
    // lead byte per chip, the write has a single lead byte.
    size_t n = mChipCount * CHIP_STREAM_BYTES;
    out.assign(3 + n, 0);
    putBE(out.data(), static_cast<u32>(n), 3);
    size_t pixels = std::min<size_t>(count, static_cast<size_t>(mChipCount) * MPX2_PIXELS);
    serializeMpx2(words, pixels, reinterpret_cast<u8*>(out.data() + 3), n, true);
}

int Mpx2Dev::writeMatrix(const u16* matrix, size_t count, bool convert)
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    if (multiRunning())
        return logError(1, "%s", MULTI_RUNNING);
    size_t pixels = static_cast<size_t>(mChipCount) * MPX2_PIXELS;
    if (int rc = refuseMatrixCount(*this, matrix, count, pixels))
        return rc;
    ThreadLock lock(&mDevLock);
    if (refusedBesideRun("write the matrix"))
        return HwAcqRun::BUSY_CODE;
    InterDevLock sync(mInterDevSync);
    std::vector<u16> copy(matrix, matrix + pixels);
    if (convert)
        convertCountsMpx2(copy.data(), copy.size(), false);
    std::vector<char> payload;
    matrixStreamOut(copy.data(), copy.size(), payload);
    int rc = cmd(CMD_WRITEMATRIX, payload.data(), static_cast<unsigned>(payload.size()), nullptr, 0, CMD_TIMEOUT);
    if (rc != 0)
        return logError(-1, "Cannot write matrix (%s)", cmdError().c_str());
    return 0;
}

int Mpx2Dev::readMatrixStream(u8* buffer, double timeout)
{
    unsigned n = mChipCount * CHIP_STREAM_BYTES;
    char len[3];
    putBE(len, n, 3);
    int rc = cmd(CMD_READMATRIX, len, 3, reinterpret_cast<char*>(buffer), n, timeout);
    if (rc == MPX2CMD_NO_TERMINATION) {
        logDbg("Reading matrix problem (%s)", cmdError().c_str());
        return 0;
    }
    return rc;
}

int Mpx2Dev::readMatrix(u16* out, size_t count, bool convert)
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    size_t pixels = static_cast<size_t>(mChipCount) * MPX2_PIXELS;
    if (!out || count < pixels)
        return logError(rv::ERR_BUFFER, "Matrix buffer too small (%zu < %zu)", out ? count : 0, pixels);
    // the decoder sets the chips' pixels; values past them, and the pixels
    // when no frame comes, read as decoded zeros
    std::fill(out + pixels, out + count, 0);
    if (convert)
        convertCountsMpx2(out + pixels, count - pixels, true);
    auto noFrame = [&] {
        std::fill(out, out + pixels, 0);
        if (convert)
            convertCountsMpx2(out, pixels, true);
    };
    size_t n = mChipCount * CHIP_STREAM_BYTES;

    // A read beside a series, from another thread than the series' own
    // (its frame callbacks), would take a frame of the series: in fast mode
    // the frame of an event still to come, otherwise the chip's counts under
    // its exposure. Only a host that takes no events reads a fast series'
    // frames from a thread of its own, one after the other.
    const bool fast = mRun.acquiring() && mFastMode && !mRunSwTrigger;
    if (mRun.acquiring() && !(fast && !mEventFunc) && refusedBesideRun("read the matrix")) {
        noFrame();
        return HwAcqRun::BUSY_CODE;
    }
    if (fast) {
        // a frame the acquisition thread read (counted without the buffers'
        // lock, which the thread holds while it reads the next frame)
        if (mFramesReady.load() <= 0) {
            noFrame();
            return logError(rv::ERR_FRAME_NOT_FOUND, "No frame to read");
        }
        // the buffer goes back to the thread before the counts are converted
        deserializeMpx2Counts(mFrames.data(), n, out, pixels, false);
        mFramesReady--;
        mFrames.setDataRead();
        {
            // a multi-frame frame waiting for a buffer takes this one now
            std::lock_guard<std::mutex> pending(mPendingLock);
            passFreeFrames();
        }
        if (convert)
            convertCountsMpx2(out, pixels, true);
        return 0;
    }

    ThreadLock lock(&mDevLock);
    std::vector<u8> stream(n + 1, 0);
    int rc;
    {
        InterDevLock sync(mInterDevSync);
        rc = readMatrixStream(stream.data(), 0.5);
    }
    if (rc != 0) {
        noFrame();
        logError(-1, "Cannot read matrix (%s)", cmdError().c_str());
        if (!mRun.acquiring())
            return -1;
        if (recoverDevice() != 0 || doSingleNormalAcq() != 0) {
            mReadFailed = true; // the series ends with event 4 for it
            return logError(1, "Reading matrix failed. Could not recover the device either.");
        }
        InterDevLock sync(mInterDevSync);
        if (readMatrixStream(stream.data(), 2.0) != 0)
            return logError(-1, "Cannot read matrix (%s)", cmdError().c_str());
    }
    deserializeMpx2Counts(stream.data(), n, out, pixels, convert);
    return 0;
}

int Mpx2Dev::eraseMatrix()
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    ThreadLock lock(&mDevLock);
    // beside a series only from its own callbacks, between frames
    if (refusedBesideRun("erase the matrix", mStreaming))
        return HwAcqRun::BUSY_CODE;
    return clearMatrix();
}

int Mpx2Dev::clearMatrix()
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    ThreadLock lock(&mDevLock);
    int rc = cmd(CMD_CLEARMATRIX, nullptr, 0, nullptr, 0, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot erase matrix (%s)", cmdError().c_str());
    return 0;
}

int Mpx2Dev::setBias(double volts)
{
    if (!mConnected)
        return logError(1, "Device not connected");
    if (multiRunning())
        return logError(1, "%s", MULTI_RUNNING);
    // the code is one byte: a voltage outside the type's range is refused
    // rather than set to another
    if (!(volts >= 0.0 && volts <= biasMax())) // also not a number
        return logError(rv::ERR_INVALID_ARG, "Bias %g V out of range (0 to %g V)", volts, biasMax());
    ThreadLock lock(&mDevLock);
    double step = BIAS_STEP;
    if (mBiasType == "B" || mBiasType == "E")
        step *= 2.2;
    const double v = volts;
    mBias = v;
    char code = static_cast<char>(static_cast<u8>(v / step));
    int rc = cmd(CMD_SETBIAS, &code, 1, nullptr, 0, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot set bias (%s)", cmdError().c_str());
    return 0;
}

int Mpx2Dev::sendTestPulses(u32 count, double period, double charge)
{
    // the camera has no test pulses: the call does nothing, yet a value that
    // is no period or charge is refused as on every board
    const double any = std::numeric_limits<double>::max();
    const TestPulseLimits limits{any, -any, any, std::numeric_limits<u32>::max()};
    return refuseTestPulses(*this, count, period, charge, limits);
}

int Mpx2Dev::setTimepixClock(double* clock)
{
    if (!mConnected)
        return logError(1, "Device not connected");
    if (multiRunning())
        return logError(1, "%s", MULTI_RUNNING);
    // the board takes a 24-bit value: the older firmware the clock in Hz, the
    // newer a divider of its system clock
    const double u24 = 0xFFFFFF;
    const bool inHz = mFirmwareNumber < 2.0;
    if (int rc = refuseTimepixClock(*this, clock, inHz ? 1e-6 : mSysFreq / u24,
                                    inHz ? u24 * 1e-6 : std::min(TIMEPIX_CLOCK_MAX_MHZ, 2 * mSysFreq)))
        return rc;
    ThreadLock lock(&mDevLock);
    AMpx2Dev::setTimepixClock(clock);
    u32 value;
    double result;
    if (inHz) {
        u32 f = static_cast<u32>(*clock * 1e6);
        if (f == 0) // below 1 Hz once rounded
            return logError(rv::ERR_INVALID_ARG, "Invalid Timepix clock %g MHz (below 1 Hz)", *clock);
        u32 divider = std::max<u32>(1, static_cast<u32>(mSysFreq * 1e6) / f);
        value = f;
        result = mSysFreq / divider;
    } else {
        value = std::max<u32>(1, static_cast<u32>(mSysFreq / *clock + 0.5));
        result = mSysFreq / value;
    }
    char payload[3];
    putBE(payload, value, 3);
    int rc = cmd(CMD_SETTPXCLOCK, payload, 3, nullptr, 0, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot set TPX clock (%s)", cmdError().c_str());
    mClock = result;
    mTimepixClock = result;
    *clock = result;
    return 0;
}

// ---- Analog readings ---------------------------------------------------------------------------

int Mpx2Dev::getADC(u8 channel, double* value)
{
    ThreadLock lock(&mDevLock);
    if (!mConnected)
        return logError(1, "Device not connected");
    if (int refused = refuseWhileBusy(mStreaming, "read the ADC"))
        return refused;
    if (channel >= ADC_CHANNELS)
        return logError(-1, "Invalid ADC channel index (%d)", channel);
    char ch = static_cast<char>(channel);
    u8 answer[2] = {0, 0};
    int rc = cmd(CMD_GETADC, &ch, 1, reinterpret_cast<char*>(answer), 2, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot read adc (%s)", cmdError().c_str());
    unsigned d = answer[0] * 256u + answer[1];
    double v;
    if (channel == 1)
        v = 357.0 - d * 0.187;
    else if (channel == 4)
        v = ((d * 103u) >> 6) / 1000.0;
    else if (channel == 6)
        v = (mBiasType == "B" || mBiasType == "E") ? d * 0.0741 : d * 0.0741 / 2;
    else
        v = ((d * 103u) >> 7) / 1000.0;
    if (value)
        *value = v;
    return 0;
}

int Mpx2Dev::analogValue(u32 index, double* value)
{
    if (!value)
        return refuseNull("analogValue", "place for the value");
    ThreadLock lock(&mDevLock);
    u32 channel = index * 3 + 9;
    if (channel > 255)
        return logError(-1, "Invalid ADC channel index (%u)", channel);
    return getADC(static_cast<u8>(channel), value);
}

double Mpx2Dev::adcValue(u32 index) const
{
    double v = 0;
    if (index > 255)
        return 0.0;
    // a refusal (an acquisition streaming) is told by its code, its text set
    if (int rc = const_cast<Mpx2Dev*>(this)->getADC(static_cast<u8>(index), &v))
        return rc < 0 ? static_cast<double>(rc) : 0.0;
    return v / 4096.0 * 5.0;
}

int Mpx2Dev::readTemperature()
{
    double t = 0;
    int rc = getADC(1, &t);
    if (rc == 0)
        rc = getADC(1, &t);
    if (rc == 0)
        mTemperature = t;
    return rc;
}

int Mpx2Dev::biasVoltageCurrentSense(double* voltage, double* current) const
{
    if (!voltage && !current)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    auto* self = const_cast<Mpx2Dev*>(this);
    // while acquiring, the last value sensed
    const bool acquiring = mRun.acquiring();
    int rc = 0;
    if (!acquiring) {
        double v = 0;
        rc = self->getADC(6, &v);
        if (rc == 0) {
            if (mBiasType == "B" || mBiasType == "E")
                v *= 2;
            self->mBiasSense = v;
        }
    }
    const double sensed = mBiasSense;
    if (voltage)
        *voltage = sensed;
    if (current)
        *current = 0.0;
    if (sensed != 0.0)
        return 0;
    return logError(-1, "Cannot sense the bias: %s",
                    acquiring ? "an acquisition is running and nothing was sensed before it"
                    : rc != 0 ? "the bias ADC could not be read"
                              : "the board gave no voltage");
}

// ---- Raw access and the private interface ------------------------------------------------------

int Mpx2Dev::sendRawData(u8* data, size_t len, size_t, size_t, size_t)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    if (int refused = refuseWhileBusy(mStreaming, "send raw data"))
        return refused;
    if (!data && len > 0)
        return refuseNull("sendRawData", "data");
    const int rc = mCmdMgr->sendRaw(reinterpret_cast<const char*>(data), static_cast<unsigned>(len));
    if (rc != 0)
        return logError(rc, "Cannot send raw data (%s)", cmdError().c_str());
    return 0;
}

int Mpx2Dev::receiveRawData(u8* data, size_t len, size_t sel, size_t, size_t)
{
    if (sel != 0)
        return 0;
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    if (int refused = refuseWhileBusy(mStreaming, "receive raw data"))
        return refused;
    if (!data && len > 0)
        return refuseNull("receiveRawData", "buffer");
    int rc = mCmdMgr->receive(CMD_NOTHING, reinterpret_cast<char*>(data), static_cast<unsigned>(len), 1.0);
    if (rc != 0)
        return logError(rc, "Cannot receive raw data (%s)", cmdError().c_str());
    return static_cast<int>(len);
}

int Mpx2Dev::sendCmdAndWaitForResp(char code, char* data, unsigned len, char* out, unsigned outLen, double timeout)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return -1;
    if (int refused = refuseWhileBusy(mStreaming, "send a command"))
        return refused;
    return mCmdMgr->sendAndWaitForResp(code, data, len, out, outLen, timeout);
}

// ---- Recovery and shutdown -----------------------------------------------------------------------

int Mpx2Dev::recoverDevice()
{
    ThreadLock lock(&mDevLock);
    logMsg("\n\nRecovering");
    if (!mDev || !mCmdMgr)
        return logError(-2, "Could not recover device");
    if (closeShutter() != 0)
        mDev->closeDevice();
    int rc = 0;
    // A stop (or a close) asked meanwhile ends the recovery at its next
    // step: each step on a camera that no longer answers costs a command's
    // time-out, and the stopped series does not need the camera again.
    auto stopped = [this] { return mRun.stopRequested(); };
    if (stopped())
        rc = -1;
    else if (!mDev->isConnected()) {
        mDev->closeDevice();
        bool open = false;
        for (int i = 0; i < 8 && !open && !stopped(); i++) {
            int orc = mDev->openDevice(true, 0);
            open = orc == 0 && mDev->isConnected();
            if (!open) {
                logError(-1, "Cannot reconnect device %s (%d, %s)", mName.c_str(), orc, mDev->getLastError());
                sleepThread(0.5);
            }
        }
        if (!open) {
            rc = -1;
        } else {
            mDev->clearBuffers();
            test();
            rc = test();
        }
    }
    if (rc == 0 && !stopped()) {
        mDev->clearBuffers();
        std::string fw;
        rc += test();
        rc = rc != 0 || stopped() ? -1 : getFirmwareVersion(fw);
        logMsg("Firmware is: %s", mFirmware.c_str());
        rc = rc != 0 || stopped() ? -1 : resetMedipix();
        double clock = mClock;
        rc = rc != 0 || stopped() ? -1 : setTimepixClock(&clock);
        if (rc == 0 && !stopped() && mPixelCfg.size() > 0) {
            std::vector<u8> cfg(mPixelCfg.data(), mPixelCfg.data() + mPixelCfg.size());
            rc = setPixelCfg(cfg.data(), cfg.size());
        }
        if (rc == 0 && !stopped() && mDacs.size() > 0) {
            std::vector<u16> dacs(mDacs.data(), mDacs.data() + mDacs.size());
            rc = setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0);
        }
        rc = rc != 0 || stopped() ? -1 : eraseMatrix();
    }
    if (rc != 0) {
        // a multi-frame stream the camera still sends is ended before the
        // link closes: a new open would read its frames as the answers
        abortMultiStream();
        closeTransport();
        return logError(-2, "Could not recover device");
    }
    logError(-1, "Device recovered");
    return 0;
}

void Mpx2Dev::closeTransport()
{
    ThreadLock lock(&mDevLock);
    {
        ThreadLock logLock(&mLogLock);
        releaseFtdiTransport(mDev, mCmdMgr);
    }
    AMpx2Dev::closeDevice();
}

int Mpx2Dev::closeDevice()
{
    // Any number of closers, from any thread or callback: the series ends
    // first (from then on only its end goes to the host), and the camera
    // goes once, after the series no longer uses it. The frame events'
    // thread counts as one of the run's own: a close from a frame's
    // callback there leaves the release to the run's thread.
    return closeRun([this] {
        // a camera still streaming a multi-frame series is stopped first,
        // so that the next open finds it idle
        ThreadLock lock(&mDevLock);
        abortMultiStream();
        closeTransport();
    });
}

bool Mpx2Dev::isConnected() const
{
    ThreadLock lock(const_cast<ThreadSyncObject*>(&mDevLock));
    return mDev && mDev->isConnected();
}

// ---- Parameters ---------------------------------------------------------------------------------

void Mpx2Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    if (!pm || pm->count() != 0)
        return;
    long me = reinterpret_cast<long>(this);
    pm->createString("HwLibVer", "Library Version", MPX2DEV_LIB_VERSION, nullptr, 0, PARAM_INFO);
    pm->createString("Firmware", "Firmware", mFirmware.c_str(), nullptr, 0, PARAM_INFO);
    pm->createString("DeviceName", "Device Name", mName.c_str(), nullptr, 0, PARAM_INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, &Mpx2Dev::onParam, me, PARAM_SET);
    pm->createDouble("Temperature", "Temperature", 0.0, &Mpx2Dev::onParam, me, PARAM_INFO);
    pm->createDouble("BiasSense", "Sense of HV voltage", 0.0, &Mpx2Dev::onParam, me, PARAM_INFO);
}

int Mpx2Dev::onParam(rv::IParam* param, bool isRead, long user)
{
    auto* dev = reinterpret_cast<Mpx2Dev*>(user);
    if (!dev || !param)
        return 0;
    std::string name = param->name();
    if (isRead) {
        if (name == "Temperature") {
            if (!dev->mRun.acquiring() && dev->ready())
                dev->readTemperature();
            param->setDouble(dev->mTemperature);
        } else if (name == "BiasSense") {
            double v = 0;
            if (dev->getADC(6, &v) == 0) {
                if (dev->mBiasType == "B" || dev->mBiasType == "E")
                    v *= 2;
                param->setDouble(v);
            }
        }
        return 0;
    }
    if (name == "DebugLog")
        dev->setDebugLogLevel(param->getBOOL() || dev->mDebugLog);
    return 0;
}

} // namespace HwTandrel
