// Tpx2Dev: frame series, matrix read and write, pixel configuration, the
// operation-mode register, DACs and the two clocks.
#include "tpx2/Tpx2Dev.h"
#include "devices/ValueRange.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cmath>
#include <vector>

namespace HwTandrel {

namespace {
const double READ_TIMEOUT = 1.0;
const double POLL_PAUSE_ABOVE = 0.4; // s: longer shutters are polled with a pause
} // namespace

// ---- frame series ----------------------------------------------------------------------------

int Tpx2Dev::startAcquisition(u32 count, double time)
{
    if (int refused = refuseStart(time))
        return refused;
    logFunction("Start Acquisition");
    if (!ready())
        return logError(-1, "Device not connected or no chip");
    // checked and started under the lock: of two starts the second finds the run
    ThreadLock lock(&mDevLock);
    if (!ready() || !mCmdMgr) // a close may have let the board go meanwhile (under this lock)
        return logError(-1, "Device not connected or no chip");
    if (mRun.acquiring())
        return refuseBusy("start an acquisition");
    // a stop from now on (while the counters are reset below) is this run's:
    // its start does not clear it
    const uint64_t stops = mRun.stopMark();
    mLastAcqTime = time;
    mFrameCount = count;
    mAcqTime = time;
    latchRunMode(); // the series keeps the mode it starts with
    eraseMatrix();
    if (!startAcqThread(stops))
        return logError(-1, "%s", mRun.startFailure());
    return 0;
}

int Tpx2Dev::stopAcquisition()
{
    // a start still preparing the camera takes the stop along (its stop mark)
    mRun.requestStop();
    return 0;
}

void Tpx2Dev::acqFunc()
{
    // a camera that stops taking commands costs the series one send
    // time-out, not one per command still to come
    if (mCmdMgr)
        mCmdMgr->beginRun();
    // the failure that ended the series, with the frame it failed in
    int failCode = 0;
    std::string failText;
    long failFrame = 0;
    bool failed = false;
    bool stopSent = false; // the running shutter was aborted at the stop
    u32 frames = 0;
    auto fail = [&](int code, std::string text, u32 frame) {
        failCode = code;
        failText = std::move(text);
        failFrame = static_cast<long>(frame);
        failed = true;
    };
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested() && !failed; i++) {
        setBusy(true);
        logFunction("Perform Acquisition");
        if (mRunSwTrigger && waitForSoftwareTrigger(mRun.stopFlag()) != 0)
            break;
        Tpx2CmdMgr* mgr = mCmdMgr;
        const int started = mgr ? mgr->startAcquisition(mAcqTime, 0) : -1;
        if (started < 0) {
            fail(started, str::format("Cannot start the acquisition (%s)", mgr ? mgr->lastError().c_str() : "device closed"), i);
            break;
        }
        int last = -1;
        for (;;) {
            const int status = mgr->readAcqStatus();
            if (status < 0) {
                // no status: the frame's end is unknown, so it is not taken
                fail(status, str::format("Reading the acquisition status failed (%s)", mgr->lastError().c_str()), i);
                mgr->abortAcquisition();
                break;
            }
            if (status != last) {
                logDbg("AcqStatus: %04X", status);
                last = status;
            }
            if (status == 0)
                break;
            if (mRun.stopRequested()) {
                stopSent = true;
                const int aborted = mgr->abortAcquisition();
                if (aborted < 0) {
                    // the shutter may still be open: the frame is not taken
                    fail(aborted, str::format("Cannot abort the acquisition (%s)", mgr->lastError().c_str()), i);
                }
                break;
            }
            if (mAcqTime > POLL_PAUSE_ABOVE)
                sleepThread(0.001);
        }
        if (failed)
            break;
        setBusy(false);
        raiseRunEvent(1, static_cast<long>(i));
        frames++;
    }
    // A stop between two frames (or during the wait for a trigger) still
    // goes to the camera, so that the run's end learns whether the camera
    // takes commands: the abort leaves an idle camera as it is.
    if (mRun.stopRequested() && !failed && !stopSent && mCmdMgr && mCmdMgr->abortAcquisition() < 0 &&
        !writesRefused())
        fail(-1, str::format("Cannot abort the acquisition (%s)", mCmdMgr->lastError().c_str()), frames);
    if (mCmdMgr)
        mCmdMgr->endRun();
    // also a failed series ends with its end event, after event 4
    if (failed)
        failRun(failCode, failText, failFrame);
    else
        endRun(false);
}

// ---- matrix ----------------------------------------------------------------------------------

unsigned Tpx2Dev::countersOf(u8 opm)
{
    switch (opm) {
    case Tpx2CmdMgr::OPM_TOT10_TOA18: case Tpx2CmdMgr::OPM_ITOT10_TOA18:
    case Tpx2CmdMgr::OPM_TOT14_TOA14: case Tpx2CmdMgr::OPM_ITOT14_TOA14:
        return 0xF;
    case Tpx2CmdMgr::OPM_CONT_TOT10_CNT4: case Tpx2CmdMgr::OPM_CONT_TOT14: case Tpx2CmdMgr::OPM_CONT_TOA14:
    case Tpx2CmdMgr::OPM_CONT_CNT14: case Tpx2CmdMgr::OPM_CONT_ITOT10_CNT4: case Tpx2CmdMgr::OPM_CONT_ITOT14:
        return 0x9;
    case Tpx2CmdMgr::OPM_CONT_TOA10: case Tpx2CmdMgr::OPM_CONT_CNT10:
        return 0x1;
    default:
        return 0;
    }
}

u32 Tpx2Dev::packWord(u8 opm, u16 c0, u16 c1, u16 c2, u16 c3)
{
    switch (opm) {
    case Tpx2CmdMgr::OPM_TOT10_TOA18: case Tpx2CmdMgr::OPM_ITOT10_TOA18:
        return u32(c3) << 24 | u32(c2) << 20 | u32(c1) << 10 | c0;
    case Tpx2CmdMgr::OPM_TOT14_TOA14: case Tpx2CmdMgr::OPM_ITOT14_TOA14:
        return u32(c2) << 24 | u32(c1) << 14 | u32(c3) << 10 | c0;
    default:
        break;
    }
    const unsigned used = countersOf(opm);
    if (used == 0x9)
        return u32(c3) << 10 | c0;
    return used == 0x1 ? c0 : 0;
}

int Tpx2Dev::readMatrix(u32* frame, size_t words, bool decode)
{
    if (!ready())
        return logError(-1, "Device not connected or no chip");
    if (words > PIXELS || (!frame && words > 0))
        return logError(rv::ERR_BUFFER, "Invalid frame buffer (%zu words, at most %zu)", words, PIXELS);
    logFunction("Read Matrix");
    if (frame)
        std::fill(frame, frame + words, 0u);
    ThreadLock lock(&mDevLock); // a close releases the manager under it
    Tpx2CmdMgr* mgr = mCmdMgr;
    if (!mgr)
        return logError(-1, "Device not connected or no chip");
    const u8 opm = mgr->omr().opm;
    const unsigned used = countersOf(opm);
    int sum = 0;
    for (u8 c = 0; c < 4; c++)
        if (used >> c & 1)
            sum += mgr->readCounter(c, mCounters[c].data(), PIXELS,
                                    decode ? Tpx2CmdMgr::DERANDOMIZE : Tpx2CmdMgr::RAW, READ_TIMEOUT);
    if (sum < 0)
        return logError(1, "Reading matrix failed %d (%s)", sum, mgr->lastError().c_str());
    const u16 *c0 = mCounters[0].data(), *c1 = mCounters[1].data(), *c2 = mCounters[2].data(),
              *c3 = mCounters[3].data();
    for (size_t i = 0; i < words; i++)
        frame[i] = packWord(opm, c0[i], c1[i], c2[i], c3[i]);
    return 0;
}

int Tpx2Dev::writeMatrix(const u32* frame, size_t words)
{
    if (!ready())
        return logError(-1, "Device not connected or no chip");
    // every pixel's counters are written: a shorter frame would clear the rest
    if (int rc = refuseMatrixCount(*this, frame, words, PIXELS))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected or no chip");
    logFunction("Write Matrix");
    for (auto& c : mCounters)
        std::fill(c.data(), c.data() + PIXELS, u16(0));
    for (size_t i = 0; i < words; i++) {
        const u32 w = frame[i];
        mCounters[0].data()[i] = u16(w & 0x3FF);
        mCounters[1].data()[i] = u16((w >> 10) & 0x3FF);
        mCounters[2].data()[i] = u16((w >> 20) & 0xF);
        mCounters[3].data()[i] = u16((w >> 24) & 0xF);
    }
    int sum = 0;
    for (int c = 0; c < 4; c++)
        sum += mCmdMgr->writeCounter(c, mCounters[c].data(), PIXELS);
    if (sum < 0)
        return logError(1, "Cannot write matrix counters (rc=%d, %s)", sum, mCmdMgr->lastError().c_str());
    return 0;
}

// ---- pixel configuration ---------------------------------------------------------------------

int Tpx2Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (!ready())
        return logError(-1, "Device not connected or no chip");
    if (!cfg)
        return logError(rv::ERR_BUFFER, "setPixelCfg: no pixel configuration given");
    // one byte a pixel: another size is another chip's configuration
    if (size != PIXELS)
        return logError(rv::ERR_BUFFER, "Pixel configuration of %zu bytes: the chip takes %zu", size, PIXELS);
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected or no chip");
    ATpx2Dev::setPixelCfg(cfg, size); // kept for the recovery
    std::vector<u8> buffer(cfg, cfg + size);
    for (u8& b : buffer)
        b &= 0x7F;
    return mCmdMgr->setPixCfg(buffer.data(), size);
}

int Tpx2Dev::readPixelCfg(u8* cfg, size_t size)
{
    if (!ready())
        return logError(-1, "Device not connected or no chip");
    if (!cfg || size < PIXELS)
        return logError(rv::ERR_BUFFER, "Invalid pixel configuration (%zu bytes, %zu needed)", size, PIXELS);
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected or no chip");
    std::vector<u8> buffer(size, 0);
    int rc = mCmdMgr->readPixCfg(buffer.data(), size, READ_TIMEOUT);
    if (rc < 0)
        return logError(1, "Cannot read pixel configuration (rc=%d, %s)", rc, mCmdMgr->lastError().c_str());
    for (size_t i = 0; i < size; i++)
        cfg[i] = u8((cfg[i] & 0x80) | (buffer[i] & 0x7F));
    return 0;
}

// ---- chip settings ---------------------------------------------------------------------------

int Tpx2Dev::setConfig(rv::_Tpx2Config config)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    ATpx2Dev::setConfig(config);
    const u8* b = reinterpret_cast<const u8*>(&config);
    auto inv = [](u8 v) { return u8(v == 0 ? 1 : 0); };
    OMR& o = mCmdMgr->omr();
    o.polar = inv(b[0]);
    o.opm = b[1];
    o.pixClkGate = inv(b[2]);
    o.aMask = inv(b[3]);
    o.aGain = inv(b[4]);
    o.pixProbe = inv(b[5]);
    o.matrixOcc = inv(b[6]);
    o.digPix = inv(b[7]);
    o.sShut = inv(b[8]);
    o.shutTime = inv(b[9]);
    o.colParClkGate = inv(b[10]);
    o.toaOvrflw = inv(b[11]);
    return mCmdMgr->setOMR();
}

int Tpx2Dev::setPolarity(int, bool positive)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    mPolarity = positive;
    mCmdMgr->omr().polar = positive ? OMR::OMR_POL_POSITIVE : OMR::OMR_POL_NEGATIVE;
    return mCmdMgr->setOMR();
}

int Tpx2Dev::setDacs(const u16* values, size_t count, int chip)
{
    if (chip < -1 || (chip >= 0 && static_cast<u32>(chip) >= mChipCount))
        return logError(rv::ERR_INVALID_ARG, "Cannot set the DACs of chip %d: the camera has %u chip(s)", chip,
                        mChipCount);
    // the values are sent one DAC at a time: all of them are looked at first,
    // so that a bad one leaves every DAC as it was
    if (values && count > Tpx2CmdMgr::DAC_SETTABLE)
        return logError(rv::ERR_INVALID_ARG, "Set DACs: %zu DAC values given, the chip has %zu", count,
                        Tpx2CmdMgr::DAC_SETTABLE);
    for (size_t i = 0; values && i < count; i++)
        if (int rc = refuseDacValue(static_cast<u32>(i), values[i]))
            return rc;
    return ATpx2Dev::setDacs(values, count, chip);
}

int Tpx2Dev::refuseDacValue(u32 index, u16 value)
{
    if (index >= Tpx2CmdMgr::DAC_SETTABLE)
        return logError(rv::ERR_INVALID_ARG, "Cannot set DAC %u: no such DAC (out of range 0 to %zu)", index,
                        Tpx2CmdMgr::DAC_SETTABLE - 1);
    // the value goes out in the DAC's bits (a DAC of no given width in one byte)
    const unsigned bits = Tpx2CmdMgr::DAC_BITS_SIZE[index] ? Tpx2CmdMgr::DAC_BITS_SIZE[index] : 8;
    const unsigned most = (1u << bits) - 1;
    if (value > most)
        return logError(rv::ERR_INVALID_ARG, "Cannot set DAC %u (%s) to %u: out of range (0 to %u)", index,
                        Tpx2CmdMgr::DAC_NAMES[index], value, most);
    return 0;
}

int Tpx2Dev::setDac(u32 chip, u32 index, u16 value)
{
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (chip >= mChipCount)
        return logError(rv::ERR_INVALID_ARG, "Cannot set DAC %u of chip %u: the camera has %u chip(s)", index, chip,
                        mChipCount);
    if (int rc = refuseDacValue(index, value))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // a close may have let the board go meanwhile (under this lock)
        return logError(-1, "Device not connected");
    const int rc = mCmdMgr->setDac(static_cast<u8>(index), value);
    if (rc < 0)
        return logError(rc, "Cannot set DAC %u (%s)", index, mCmdMgr->lastError().c_str());
    return rc;
}

int Tpx2Dev::senseDac(u32 chip, u32 index)
{
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (chip >= mChipCount)
        return logError(rv::ERR_INVALID_ARG, "Cannot sense DAC %u of chip %u: the camera has %u chip(s)", index, chip,
                        mChipCount);
    if (index >= Tpx2CmdMgr::DACOUT_COUNT)
        return logError(rv::ERR_INVALID_ARG, "Cannot sense DAC %u: out of range (0 to %zu)", index,
                        Tpx2CmdMgr::DACOUT_COUNT - 1);
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    const int rc = mCmdMgr->setDacOut(static_cast<u8>(index));
    if (rc < 0)
        return logError(rc, "Cannot sense DAC %u (%s)", index, mCmdMgr->lastError().c_str());
    return rc;
}

int Tpx2Dev::setTotClock(double* megahertz)
{
    logFunction("Set ToT Clock");
    // a request of 37.5 MHz or more is the fast 50 MHz clock; one that is no
    // clock a chip runs at is a wrong number
    if (int rc = refuseTimepixClock(*this, megahertz, 0.0, TIMEPIX_CLOCK_MAX_MHZ, "ToT clock"))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    double value = *megahertz;
    u8 divider = 0;
    bool fast = false;
    if (value >= 37.5) {
        value = 50.0;
        fast = true;
    } else {
        double d = 25.0 / value + 0.5;
        long div = d >= 17.0 ? 16 : static_cast<long>(d);
        div -= 1;
        divider = static_cast<u8>(div < 0 ? 0 : div > 15 ? 15 : div);
        value = 25.0 / (divider + 1);
    }
    *megahertz = value;
    int rc = mCmdMgr->setMeasClock(true, divider, fast);
    if (rc < 0)
        return logError(1, "Cannot set ToT clock (rc=%d, %s).", rc, mCmdMgr->lastError().c_str());
    mTotClock = value;
    return 0;
}

int Tpx2Dev::setToaDivider(u32 divider)
{
    // the chip takes the divider code in one byte
    if (divider > 0xFF)
        return logError(rv::ERR_INVALID_ARG, "Invalid ToA divider %u (out of range 0 to 255)", divider);
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    int rc = mCmdMgr->setToaDivider(static_cast<u8>(divider));
    if (rc < 0)
        return logError(1, "Cannot set ToA clock (rc=%d, %s).", rc, mCmdMgr->lastError().c_str());
    mToaDivider = divider;
    return 0;
}

int Tpx2Dev::setColHitThl(u32 value)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (mCmdMgr->setColHitThreshold(static_cast<u16>(value)) < 0)
        return logError(1, "Cannot set col hit threshold.");
    return 0;
}

int Tpx2Dev::setPreampOutSel(u8* sel)
{
    if (!sel)
        return refuseNull("setPreampOutSel", "preamplifier output selection");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (mCmdMgr->setPreampOut(sel) < 0)
        return logError(1, "Cannot set preamp out sel.");
    return 0;
}

int Tpx2Dev::sendTestPulses(u32, double, bool) { return logError(-1026, "Test pulses are not supported."); }
int Tpx2Dev::setDigProbeSel(u8, u8) { return logError(-1026, "Set DigProbeSel is not supported."); }
int Tpx2Dev::setMaskZCS(u8*) { return logError(-1026, "Set mask ZCS not yet supported."); }
int Tpx2Dev::burnChipID(const char*) { return logError(-1026, "Burn ChipID is not supported."); }

} // namespace HwTandrel
