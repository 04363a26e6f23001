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
const char* const DD_LOG_DIR = "tpx3logs";
} // namespace

int Tpx3Dev::setAcqMode(u32 mode)
{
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
    std::string why; // a refusal's text: logged once no lock is held
    int rc;
    {
        std::lock_guard<std::mutex> threadLock(mAcqThreadLock);
        // the previous acquisition's thread may still be in its last event's
        // callback, which may take the device lock: joined before taking it
        // (a start from that callback hands it on to the next join)
        if (!mAcquiring.load())
            mRun.join();
        ThreadLock lock(&mDevLock);
        rc = startRun(count, time, why);
    }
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
    if (mAcquiring.load())
        return refuse(rv::ERR_LOCK, str::format(HwAcqRun::BUSY_TEXT, "start an acquisition"));
    // the shutter counter takes no negative time (it would wrap to weeks)
    if (!acqTimeInRange(time, mMpxInfo.acqTimeMax))
        return refuse(rv::ERR_INVALID_ARG, str::format(ACQ_TIME_REFUSED, time, mMpxInfo.acqTimeMax));
    mFrameCount = count;
    mAcqTime = time;
    mAbort = false;
    setTriggerSettings();
    if (paramBool("DummyAcqNegativePolarity", false) && !mPolarity) {
        mMgr->openShutterForTime(1e-4, true, false, false);
        mMgr->readMatrix(nullptr, 0);
    }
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
    const bool started = mDataDrivenMode ? mRun.start([this] { dataDrivenAcqFunc(); })
                                         : mRun.start([this] { acqFunc(); });
    if (!started) {
        mAcquiring = false;
        return refuse(-1, "Cannot start the acquisition thread");
    }
    return 0;
}

int Tpx3Dev::stopAcquisition()
{
    mAbort = true;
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
    if (!mMgr)
        return 0;
    double t = mMgr->lastAcqTime();
    return t != 0 ? t : getPrecTime() - mMgr->acqStartTime();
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
    return lastDataFrame<u64>(7, [this](u64* data, size_t n) { return mMgr->readMatrix(data, n); });
}

void Tpx3Dev::acqFunc()
{
    FtdiStopScope stopScope(mMgr->device(), &mAbort);
    const bool trgStart = mAcqMode == 1 || mAcqMode == 3;
    const bool trgStop = mAcqMode == 2 || mAcqMode == 3;
    const bool readTemp = paramBool("ReadTemperatureDuringAcq", false);
    for (u32 i = 0; i < mFrameCount && !mAbort; i++) {
        double t = 0;
        if (readTemp && mMgr->readTemperature(&t) == 0)
            mTemperature = t;
        int rc = mMgr->openShutterForTime(mAcqTime, true, trgStart, trgStop);
        if (rc != 0) {
            if (mAbort)
                break; // stopped: no frame, no error
            logError(rc, "Acquisition failed (%s)", mMgr->getLastError());
            raiseEvent(4, -1);
            break;
        }
        // the frame is read out before it is announced: a read-out that
        // does not end is a failure, not a frame
        std::vector<u64> frame(size_t(mChipCount) * 65536);
        rc = mMgr->readMatrix(frame.data(), frame.size());
        if (rc != 0) {
            if (mAbort)
                break;
            logError(rc, "Acquisition failed (%s)", mMgr->getLastError());
            raiseEvent(4, -1);
            break;
        }
        {
            std::lock_guard<std::mutex> frameLock(mFrameLock);
            mFrame.swap(frame);
        }
        raiseEvent(1, static_cast<long>(i));
    }
    const bool aborted = mAbort;
    mAcquiring = false;
    raiseEvent(aborted ? 6 : 2, 0);
}

void Tpx3Dev::dataDrivenAcqFunc()
{
    FtdiStopScope stopScope(mMgr->device(), &mAbort);
    const bool trgStart = mAcqMode == 1 || mAcqMode == 3;
    const bool trgStop = mAcqMode == 2 || mAcqMode == 3;
    const bool readTemp = paramBool("ReadTemperatureDuringAcq", false);
    double lastTempTime = getPrecTime();
    prepareNewDDCommLogFile();
    Tpx3PixelsOvq* px = mPixels;
    px->removeAllMetaData();
    bool startFailed = false;
    for (u32 i = 0; i < mFrameCount && !mAbort; i++) {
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
            if (!mAbort) { // a stop ends the writes too: then no error
                logError(startRc, "Cannot %s (%s)", step, mMgr->getLastError());
                startFailed = true;
            }
            mMgr->enableToaTimestamp(false);
            mMgr->abortAcq();
            break;
        }
        const double deadline = getPrecTime() + mAcqTime + 1.0;
        bool overflowReported = false, finished = false, failed = false, overflow = false;
        bool stopSent = false;
        for (;;) {
            if (mAbort && !stopSent) { // the board ends the stream; the loop ends at the next empty read
                mMgr->abortAcq();
                stopSent = true;
            }
            size_t room = px->dataToWriteSize();
            u8* dest = px->dataToWrite();
            room = px->dataToWriteSize();
            int rc = mMgr->receiveAllPackets(dest, &room, RECEIVE_TIMEOUT);
            if (rc != 0) {
                logError(rc, "Failed to receive packet (%s)", mMgr->getLastError());
                failed = true;
                break;
            }
            if (room > 0)
                logDataDrivenData(dest, room);
            bool tempRead = false;
            if (readTemp && getPrecTime() - lastTempTime > mTempReadInterval) {
                lastTempTime = getPrecTime();
                logError(0, "Reading temperature");
                mMgr->readTemperatureDuringAcq();
                tempRead = true;
            }
            if (room > 0) {
                px->dataWritten(room);
                rc = px->decodeRawData(finished, overflow);
                // full: the hits held go to the host, which may save or
                // release them; the bytes not decoded wait in the container
                while (rc == -1035 && !mAbort) {
                    raiseEvent(3, -1);
                    if (!mMgr || !px->drained())
                        break;
                    bool more = false, lost = false;
                    px->dataToWrite(); // the decoder goes on behind the bytes decoded
                    rc = px->decodeRawData(more, lost);
                    finished = finished || more;
                    overflow = overflow || lost;
                }
                if (!mMgr) // closed from the event's callback
                    break;
                if (rc != 0) {
                    // the host neither saved nor released the hits held
                    logError(rc, "Memory for Timepix3 data is full. (Tpx3PixelsBuffSize = %lld hits held, "
                                 "none saved or released)",
                             mPixelsBuffSize);
                    mMgr->breakMeasurementAndReadRemainingData();
                    failed = true;
                    break;
                }
                if (px->lastTemperature() != 0)
                    mTemperature = px->lastTemperature();
                if (px->pixelCount() > 0)
                    raiseEvent(3, -1);
                if (!mMgr) // closed from the event's callback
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
            } else if (getPrecTime() > deadline || mAbort) {
                logError(0, "######## TIMEOUT ########");
                mMgr->breakMeasurementAndReadRemainingData();
                break;
            } else {
                sleepThread(0.001);
            }
        }
        if (!mMgr)
            break;
        mMgr->enableToaTimestamp(false);
        mMgr->abortAcq();
        if (failed) { // the error, then the end of the series as after the last frame
            raiseEvent(4, -1);
            break;
        }
        raiseEvent(1, 0);
        if (!mMgr) // closed from the event's callback: the board is gone
            break;
    }
    if (startFailed)
        raiseEvent(4, -1);
    if (mMgr)
        mMgr->resetMatrix();
    const bool aborted = mAbort;
    mAcquiring = false;
    raiseEvent(aborted ? 6 : 2, 0);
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
