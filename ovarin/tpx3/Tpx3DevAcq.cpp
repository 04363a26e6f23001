// Acquisition of the Ovarin Timepix3 device: start and stop, the frame
// thread (one shutter per frame, the host reads each frame with lastData)
// and the data-driven thread (the board's stream received straight into the
// hit container and decoded block by block), and the optional stream dump.
#include "tpx3/Tpx3Dev.h"
#include "InputRanges.h"

#include "runtime/FileUtils.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace HwOvarin {

namespace {
constexpr double RECEIVE_TIMEOUT = 1.0;
// a board's last unit with its shutter open comes at most this long before
// the shutter closes (its time stamps come every 0.42 s)
constexpr double SHUTTER_MARGIN = 0.5;
const char* const DD_LOG_DIR = "tpx3logs";
} // namespace

int Tpx3Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    ThreadLock lock(&mDevLock); // a start reads it there
    ATpx3Dev::setAcqMode(mode);
    mAcqMode = (mode & 3) == 3 ? 3 : (mode & 1) ? 1 : (mode & 2) ? 2 : 0;
    return 0;
}

void Tpx3Dev::setTriggerSettings()
{
    rv::IParam* stg = param("TriggerStg");
    rv::IParam* reset = param("TriggerT0SyncReset");
    if (!stg || !reset)
        return;
    if (mAcqMode != 0)
        mMgr->setTriggerSettings(stg->getByte(), mDataDrivenMode ? reset->getBOOL() : false);
    else
        mMgr->setTriggerSettings(0, false);
}

int Tpx3Dev::startAcquisition(u32 count, double time)
{
    if (int refused = refuseStart(time))
        return refused;
    std::string why; // a refusal's text: logged once no lock is held
    int rc = 0;
    bool busy = false;
    {
        std::lock_guard<std::mutex> threadLock(mAcqThreadLock);
        // the previous acquisition's thread may still be in its last event's
        // callback, which may take the device lock: joined before taking it
        // (a start from that callback hands it on to the next join)
        if (!mAcquiring.load())
            mRun.join();
        busy = mAcquiring.load(); // another thread's start came first
        if (!busy) {
            ThreadLock lock(&mDevLock);
            rc = startRun(count, time, why);
        }
    }
    if (busy)
        return refuseBusy("start an acquisition");
    // the host's log callback may call the device, close it included
    return why.empty() ? rc : logErrorText(rc, why);
}

int Tpx3Dev::startRun(u32 count, double time, std::string& why)
{
    auto refuse = [&why](int code, std::string text) {
        why = std::move(text);
        return code;
    };
    if (!mMgr)
        return refuse(rv::ERR_NOT_CONNECTED, "Cannot start an acquisition: device not connected");
    mFrameCount = count;
    mAcqTime = time;
    mRunAcqMode = mAcqMode; // a mode set beside the run is the next run's
    const uint64_t stops = mRun.stopMark(); // a stop from now on is the run's
    setTriggerSettings();
    if (mDataDrivenMode) {
        if (mPixelsBuffSize <= 0)
            return refuse(rv::ERR_INVALID_ARG, str::format("Invalid Tpx3PixelsBuffSize %lld", mPixelsBuffSize));
        Tpx3PixelsOvq* pixels = new Tpx3PixelsOvq(mHost);
        pixels->setDevice(mHostDev);
        int rc = pixels->reinit(static_cast<u64>(mPixelsBuffSize), RAW_BYTES);
        if (rc != 0) {
            pixels->decRefCount();
            return refuse(rc, str::format("Cannot allocate memory for %lld Timepix3 pixels", mPixelsBuffSize));
        }
        // the fine ToA column correction follows the PLL phase setting
        pixels->setMeasParameters(mMgr->pllCfg().phShiftNum, false);
        if (mPixels)
            mPixels->decRefCount();
        mPixels = pixels;
    }
    {
        std::lock_guard<std::mutex> frameLock(mFrameLock);
        mFrame.clear();
    }
    mAcquiring = true;
    const bool started = mDataDrivenMode ? mRun.start([this] { dataDrivenAcqFunc(); }, stops)
                                         : mRun.start([this] { acqFunc(); }, stops);
    if (!started) {
        mAcquiring = false;
        return refuse(-1, mRun.startFailure());
    }
    return 0;
}

void Tpx3Dev::dummyAcq()
{
    // the run's first step: its shutter wait ends with the run's stop
    if (paramBool("DummyAcqNegativePolarity", false) && !mPolarity) {
        mMgr->openShutterForTime(1e-4, true, false, false);
        mMgr->readMatrix(nullptr, 0);
    }
}

int Tpx3Dev::stopAcquisition()
{
    mRun.requestStop();
    // while acquiring, the acquisition thread sends the stop: the board is
    // never talked to from two threads at once
    if (mAcquiring.load())
        return 0;
    ThreadLock lock(&mDevLock);
    return mMgr && !mAcquiring.load() ? mMgr->abortAcq() : 0;
}

double Tpx3Dev::lastAcqTime() const
{
    ThreadLock lock(&const_cast<Tpx3Dev*>(this)->mDevLock); // the manager goes with a close
    if (!mMgr)
        return 0;
    double t = mMgr->lastAcqTime();
    return t != 0 ? t : steadyTime() - mMgr->acqStartTime();
}

rv::IData* Tpx3Dev::lastData()
{
    if (mDataDrivenMode)
        return mPixels; // the device's reference: a host that keeps it takes its own

    bool seriesFrame;
    {
        std::lock_guard<std::mutex> frameLock(mFrameLock);
        seriesFrame = !mFrame.empty();
    }
    if (seriesFrame) // a frame of the series: read out already, and whole
        return lastDataFrame<u64>(7, [this](u64* data, size_t n) {
            std::fill(data, data + n, 0);
            std::lock_guard<std::mutex> frameLock(mFrameLock);
            std::copy(mFrame.begin(), mFrame.begin() + static_cast<long>(std::min(n, mFrame.size())), data);
            return 0;
        });
    ThreadLock lock(&mDevLock);
    if (!mMgr)
        return nullptr;
    if (mAcquiring.load()) { // no frame of the run yet: the board is the run's
        refuseBusy("read the matrix");
        return nullptr;
    }
    return lastDataFrame<u64>(7, [this](u64* data, size_t n) { return mMgr->readMatrix(data, n); });
}

void Tpx3Dev::acqFunc()
{
    FtdiStopScope stopScope(mMgr->device(), mRun.stopFlag());
    dummyAcq();
    const bool trgStart = mRunAcqMode == 1 || mRunAcqMode == 3;
    const bool trgStop = mRunAcqMode == 2 || mRunAcqMode == 3;
    const bool readTemp = paramBool("ReadTemperatureDuringAcq", false);
    std::string failure; // why the run failed (empty when it did not)
    int failureCode = 0;
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        double t = 0;
        if (readTemp && mMgr->readTemperature(&t) == 0)
            mTemperature = t;
        int rc = mMgr->openShutterForTime(mAcqTime, true, trgStart, trgStop);
        // the frame is read out before it is announced: a read-out that
        // does not end is a failure, not a frame
        std::vector<u64> frame;
        if (rc == 0) {
            frame.resize(size_t(mChipCount) * 65536);
            rc = mMgr->readMatrix(frame.data(), frame.size());
        }
        if (rc != 0) {
            if (!mRun.stopRequested()) { // stopped: no frame, no error
                failureCode = rc;
                failure = str::format("Acquisition failed (%s)", mMgr->getLastError());
            }
            break;
        }
        {
            std::lock_guard<std::mutex> frameLock(mFrameLock);
            mFrame.swap(frame);
        }
        raiseEvent(1, static_cast<long>(i));
    }
    // A stop between two frames (or after the last) goes to the board as
    // well, as the stop of an idle board does: the run's end learns from it
    // whether the board still takes writes. The board leaves an idle
    // shutter as it is.
    if (failure.empty() && mRun.stopRequested() && !mRun.closed())
        mMgr->abortAcq();
    mAcquiring = false;
    // the last step: the end event's callback may start the next run or close the device
    if (!failure.empty())
        failRun(failureCode, failure, -1);
    else
        endRun(mRun.stopRequested());
}

void Tpx3Dev::dataDrivenAcqFunc()
{
    FtdiStopScope stopScope(mMgr->device(), mRun.stopFlag());
    dummyAcq();
    const bool trgStart = mRunAcqMode == 1 || mRunAcqMode == 3;
    const bool trgStop = mRunAcqMode == 2 || mRunAcqMode == 3;
    const bool readTemp = paramBool("ReadTemperatureDuringAcq", false);
    double lastTempTime = steadyTime();
    prepareNewDDCommLogFile();
    Tpx3PixelsOvq* px = mPixels;
    px->removeAllMetaData();
    std::string failure; // why the run failed (empty when it did not)
    int failureCode = 0;
    auto fail = [&](int code, std::string text) {
        failureCode = code;
        failure = std::move(text);
    };
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        // each step of the start must have reached the board: a board that
        // takes none of them sends nothing, and that is a failure, not an
        // empty frame
        const char* step = "start the data-driven read-out";
        int startRc = mMgr->sendDataDriven();
        if (startRc == 0) {
            step = "enable the ToA time stamps";
            startRc = mMgr->enableToaTimestamp(true);
        }
        if (startRc == 0) {
            step = "open the shutter";
            startRc = mMgr->openShutterForTime(mAcqTime, false, trgStart, trgStop);
        }
        if (startRc != 0) {
            if (!mRun.stopRequested()) // a stop ends the writes too: then no error
                fail(startRc, str::format("Cannot %s (%s)", step, mMgr->getLastError()));
            mMgr->enableToaTimestamp(false);
            mMgr->abortAcq();
            break;
        }
        const double opened = steadyTime();
        const double deadline = opened + mAcqTime + 1.0;
        // With the ToA time stamps on, the board sends a unit at least every
        // half second while its shutter is open: a stream with no whole unit
        // for longer is a board that stopped (silent, or sending what never
        // frames as units). Its shutter closes at opened + mAcqTime at the
        // latest (a board's clock never runs slower than ours); with a
        // trigger it may open late or close early.
        const bool timedShutter = !trgStart && !trgStop;
        double lastUnitTime = opened, lastBytesTime = opened;
        u64 units = px->framedUnits();
        bool overflowReported = false, finished = false, overflow = false;
        bool stopSent = false;
        double stopSentAt = 0;
        for (;;) {
            // a stop, or the run's time up however busy the stream: the board
            // ends its stream, and the loop hands over every hit that came
            // until the next empty read
            if (!stopSent && (mRun.stopRequested() || steadyTime() > deadline)) {
                mMgr->abortAcq();
                stopSent = true;
                stopSentAt = steadyTime();
            }
            size_t room = px->dataToWriteSize();
            u8* dest = px->dataToWrite();
            room = px->dataToWriteSize();
            int rc = mMgr->receiveAllPackets(dest, &room, RECEIVE_TIMEOUT);
            if (rc != 0) {
                fail(rc, str::format("Failed to receive packet (%s)", mMgr->getLastError()));
                break;
            }
            if (room > 0) {
                lastBytesTime = steadyTime();
                logDataDrivenData(dest, room);
            }
            bool tempRead = false;
            if (readTemp && steadyTime() - lastTempTime > mTempReadInterval) {
                lastTempTime = steadyTime();
                logError(0, "Reading temperature");
                mMgr->readTemperatureDuringAcq();
                tempRead = true;
            }
            if (room > 0) {
                px->dataWritten(room);
                rc = px->decodeRawData(finished, overflow);
                // full: the hits held go to the host, which may save or
                // release them; the bytes not decoded wait in the container
                while (rc == -1035 && !mRun.stopRequested()) {
                    raiseEvent(3, -1);
                    if (mRun.closed() || !px->drained())
                        break;
                    bool more = false, lost = false;
                    px->dataToWrite(); // the decoder goes on behind the bytes decoded
                    rc = px->decodeRawData(more, lost);
                    finished = finished || more;
                    overflow = overflow || lost;
                }
                if (mRun.closed()) // closed from the event's callback
                    break;
                if (rc != 0) {
                    // the host neither saved nor released the hits held
                    fail(rc, str::format("Memory for Timepix3 data is full. (Tpx3PixelsBuffSize = %lld hits "
                                         "held, none saved or released)",
                                         mPixelsBuffSize));
                    mMgr->breakMeasurementAndReadRemainingData();
                    break;
                }
                if (px->framedUnits() != units) {
                    units = px->framedUnits();
                    lastUnitTime = steadyTime();
                }
                if (px->lastTemperature() != 0)
                    mTemperature = px->lastTemperature();
                if (px->pixelCount() > 0)
                    raiseEvent(3, -1);
                if (mRun.closed()) // closed from the event's callback
                    break;
                if (overflow && !overflowReported) {
                    overflowReported = true;
                    setDeviceStatus(100, "Data overflow");
                }
                if (finished) {
                    // a temperature read after the block that ended the read-out is
                    // answered after the stream: its answers must not become the
                    // answer to the next command
                    if (tempRead)
                        mMgr->discardRemainingData();
                    break;
                }
            } else if (stopSent) {
                logError(0, "######## TIMEOUT ########");
                mMgr->breakMeasurementAndReadRemainingData();
                break;
            }
            const double now = steadyTime();
            if (stopSent && room > 0 && now - stopSentAt > Tpx3Mgr::CMD_TIMEOUT) {
                fail(-1, str::format("The board kept sending data for %.1f s after the stop", now - stopSentAt));
                break;
            }
            const bool quiet = now - lastUnitTime > Tpx3Mgr::CMD_TIMEOUT ||
                               (timedShutter && now - lastUnitTime > RECEIVE_TIMEOUT &&
                                lastUnitTime < opened + mAcqTime - SHUTTER_MARGIN);
            if (!stopSent && quiet) {
                fail(-1, str::format(lastBytesTime > lastUnitTime ? "The board sent no valid data for %.1f s during the data-driven read-out"
                                              : "The board sent no data for %.1f s during the data-driven read-out",
                                     now - lastUnitTime));
                break; // no read-out to wait for: the board is stopped below
            }
            if (room == 0)
                sleepThread(0.001);
        }
        if (mRun.closed()) // the board is the closer's now
            break;
        mMgr->enableToaTimestamp(false);
        mMgr->abortAcq();
        if (!failure.empty()) // the error, then the end of the series as after the last frame
            break;
        raiseEvent(1, 0);
    }
    if (!mRun.closed())
        mMgr->resetMatrix();
    mAcquiring = false;
    // the last step: the end event's callback may start the next run or close the device
    if (!failure.empty())
        failRun(failureCode, failure, -1);
    else
        endRun(mRun.stopRequested());
}

void Tpx3Dev::prepareNewDDCommLogFile()
{
    mDdLogPath.clear();
    if (!mDdLogEnabled)
        return;
    mkdir(DD_LOG_DIR, 0755);
    // an unused number: a dump never appends to an older one
    for (unsigned n = 0; n < 100000; n++) {
        char path[64];
        std::snprintf(path, sizeof path, "%s%sdata%03u.dat", DD_LOG_DIR, "/", n);
        if (!fileExists(path)) {
            mDdLogPath = path;
            return;
        }
    }
}

void Tpx3Dev::logDataDrivenData(const u8* data, size_t n)
{
    if (mDdLogPath.empty())
        return;
    FILE* f = std::fopen(mDdLogPath.c_str(), "a+b");
    if (!f)
        return;
    std::fwrite(data, 1, n, f);
    std::fclose(f);
}

} // namespace HwOvarin
