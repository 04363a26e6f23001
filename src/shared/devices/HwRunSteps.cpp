/*
 * Ends a run and turns down calls that cannot go ahead, using the steps the device handed in and
 * raising events on its HwAcqRun. The refusals log a text and return what the logger returns.
 * Endings keep one order: idle step, failure text and event 4 if the run failed, finish step, end
 * event.
 */
#include "devices/HwRunSteps.h"

#include "devices/HwAcqRun.h"
#include "devices/ValueRange.h"
#include "runtime/StrUtils.h"
#include "rv/IHwDev.h"

#include <utility>

const char* const HwRunSteps::WRITES_NOT_TAKEN = "The board takes no commands (a write was not taken until the stop)";

HwRunSteps::HwRunSteps(HwAcqRun& run, LogError logError, Step setIdle, Step finish)
    : mRun(run), mLogError(std::move(logError)), mSetIdle(std::move(setIdle)), mFinish(std::move(finish))
{
}

int HwRunSteps::refuseBusy(const char* what) const
{
    return mLogError(HwAcqRun::BUSY_CODE, str::format(HwAcqRun::BUSY_TEXT, what));
}

int HwRunSteps::refuseStart(double seconds, double minSeconds, double maxSeconds) const
{
    // Tested before the time, so a bad time given while a run acquires is reported as busy.
    if (mRun.startRefused())
        return refuseBusy("start an acquisition");
    if (valueInRange(seconds, minSeconds, maxSeconds))
        return 0;
    // Ten digits keep a time just past a limit distinct from it: 100.00001 would print as 100 with
    // plain %g.
    return mLogError(rv::ERR_INVALID_ARG, str::format("Acquisition time %.10g s out of range (%g to %g s)", seconds,
                                                      minSeconds, maxSeconds));
}

int HwRunSteps::refuseNull(const char* operation, const char* what) const
{
    return mLogError(rv::ERR_INVALID_ARG, str::format("%s: no %s given", operation, what));
}

void HwRunSteps::endRun(bool stopped) const
{
    // The first test matters because calling an empty std::function throws; the board is asked
    // only about a stopped run.
    if (mWritesRefused && (stopped || mRun.stopRequested()) && mWritesRefused()) {
        failRun(-1, WRITES_NOT_TAKEN, -1, stopped, {});
        return;
    }
    if (mSetIdle)
        mSetIdle();
    if (mFinish)
        mFinish();
    mRun.raiseEnd(stopped);
}

void HwRunSteps::endRunWith(unsigned int endEvent) const
{
    if (mSetIdle)
        mSetIdle();
    if (mFinish)
        mFinish();
    mRun.raise(endEvent, 0); // ends the run for the host as raiseEnd does
}

void HwRunSteps::failRun(int code, const std::string& text, long arg) const
{
    failRun(code, text, arg, false, {});
}

void HwRunSteps::failRun(int code, const std::string& text, long arg, bool stopped, const Step& beforeEnd) const
{
    // idle before event 4: its callback finds the device idle, as at the end event
    if (mSetIdle)
        mSetIdle();
    // Logged ahead of event 4, so its callback can already find the text in lastError.
    if (!text.empty())
        mLogError(code, text);
    mRun.raise(4, arg);
    if (beforeEnd)
        beforeEnd();
    if (mFinish)
        mFinish();
    mRun.raiseEnd(stopped);
}
