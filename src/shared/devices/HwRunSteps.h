// The closing steps and refusals of a device's run, in one order for every
// device: a device owns one beside its HwAcqRun and forwards to it.
//
// The device hands in how it logs an error (lastError holds the text before
// the host's log callback runs; returns the code), how it turns idle (its
// busy state, off before event 4 and before the end event) and, where it
// keeps one, how its own run state ends (just before the end event, so that
// the end event's callback may start the next run).
// Every step is called with no device lock held: the run raises events.
#ifndef RV_HWRUNSTEPS_H
#define RV_HWRUNSTEPS_H

#include <functional>
#include <string>
#include <utility>

class HwAcqRun;

class HwRunSteps {
public:
    using LogError = std::function<int(int code, const std::string& text)>;
    using Step = std::function<void()>;
    // Whether the board took none of the link's last writes.
    using WritesRefused = std::function<bool()>;
    // The failure of a stopped run whose board took none of the last writes.
    static const char* const WRITES_NOT_TAKEN;

    HwRunSteps(HwAcqRun& run, LogError logError, Step setIdle, Step finish = {});
    HwRunSteps(const HwRunSteps&) = delete;
    HwRunSteps& operator=(const HwRunSteps&) = delete;

    // A refusal during a run: "Cannot <what>: an acquisition is running" as
    // a fresh lastError (logged as an error); returns HwAcqRun::BUSY_CODE.
    int refuseBusy(const char* what) const;
    // startAcquisition's first step: refused as above while a run acquires,
    // except a host thread's start after a stop, which waits for the stopped
    // run (HwAcqRun::startRefused); then a time outside minSeconds ..
    // maxSeconds (0, -0, a time shorter than the board's timer can hold, NaN,
    // infinite, or longer than its counter) with rv::ERR_INVALID_ARG and
    // "Acquisition time <t> s out of range (<min> to <max> s)", before the
    // board is touched. 0 when the start may go on.
    int refuseStart(double seconds, double minSeconds, double maxSeconds) const;
    // A null pointer where an operation needs the caller's values or a place
    // for its answer: rv::ERR_INVALID_ARG with "<operation>: no <what> given".
    int refuseNull(const char* operation, const char* what) const;
    // How the device tells that its board takes no writes (set once, before
    // the first run).
    void setWritesRefused(WritesRefused refused) { mWritesRefused = std::move(refused); }
    // The run ended: idle, finished, then the end event (6 when stopped or a
    // stop was requested, else 2). The end-event callback may start the next run or
    // close the device: the caller touches nothing after it. A stopped run
    // whose board took none of the last writes (the stop's) fails instead
    // with WRITES_NOT_TAKEN: event 4, then 6.
    void endRun(bool stopped) const;
    // The same for a run whose own rule names its end event (2 or 6), such
    // as a stopped run that counts as complete: idle, finished, endEvent.
    void endRunWith(unsigned int endEvent) const;
    // The run failed: idle, the text logged as an error (none when empty:
    // the failure was logged already), event 4 with arg, finished, then the
    // end event (6 when a stop was requested, else 2).
    void failRun(int code, const std::string& text, long arg) const;
    // The same for a run that tidies the board after event 4 (beforeEnd,
    // before the finished step) and ends with 6 also when stopped says so.
    void failRun(int code, const std::string& text, long arg, bool stopped, const Step& beforeEnd) const;

private:
    HwAcqRun& mRun;
    LogError mLogError;
    Step mSetIdle;
    Step mFinish;
    WritesRefused mWritesRefused;
};

#endif // RV_HWRUNSTEPS_H
