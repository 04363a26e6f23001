/*
 * Makes host calls on an open device and judges the answers, to show that calls made during a run
 * neither break the run nor get wrong answers themselves. answeredCalls() builds the list and
 * records what each call gives with no run going, and checkCall() later holds a new answer against
 * that record. The calls run beside an acquisition in a second thread (deliver(), compared run
 * against run by checkBesideRun()) or inside the event callback (checkFromCallback()). Refusals
 * are accepted as long as they carry a text, and checkRefused() also shows that the text belongs
 * to the refusal. Checks return an empty string for success and a sentence for a failure.
 */
#include "HostCalls.h"

#include "rv/IHwDevMpx3.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IParam.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <cmath>
#include <cstring>
#include <thread>
#include <tuple>

namespace conformance {

namespace {

// Folds the bytes in order into 64 bits, so the same bytes in another order give another sum. The
// multiplication wraps modulo 2^64, which is defined for unsigned types. An empty vector gives the
// start value.
uint64_t bytesSum(const std::vector<u8>& b)
{
    uint64_t h = 1469598103934665603ull;
    for (u8 c : b)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// The tolerance is 2% of the larger magnitude plus 0.001, which keeps readings around zero
// comparable. 100 and 102 are near (difference 2, limit 2.041), 100 and 103 are not (3 against
// 2.061). NaN matches only NaN.
bool near(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= 0.02 * std::max(std::fabs(a), std::fabs(b)) + 1e-3;
}

} // namespace

// Reads the error text straight after the call, before another call can replace it, and only for a
// negative code. Zero and positive codes count as answers and carry no text.
CallResult callCode(rv::IHwDevMpx* dev, int rc)
{
    CallResult r;
    r.rc = rc;
    if (rc < 0)
        r.text = errorText(dev);
    return r;
}

CallResult callValue(double v)
{
    CallResult r;
    r.hasValue = true;
    r.value = v;
    return r;
}

// For calls that return a reading or an error code through the same double. A whole number from
// -9999 to -1 is taken as a code only if the device also has an error text: -5.0 with a text
// becomes rc -5, while -5.5, or -5.0 without a text, stays a value.
CallResult callValueOrCode(rv::IHwDevMpx* dev, double v)
{
    CallResult r = callValue(v);
    if (v <= -1 && v > -10000 && v == std::floor(v)) {
        const std::string text = errorText(dev);
        if (!text.empty()) {
            r.rc = static_cast<int>(v);
            r.hasValue = false;
            r.text = text;
        }
    }
    return r;
}

// A device without a parameter manager gives 0, the same as an empty list.
CallResult callParameters(rv::IHwDevMpx* dev)
{
    rv::IParamMgr* pm = dev->parameters();
    double sum = 0;
    // the list and each parameter's size: the values themselves are the
    // host's objects, which the device's thread may be writing
    if (pm)
        for (rv::IParam* p : pm->params())
            sum += static_cast<double>(p->byteSize());
    return callValue(sum);
}

// The value counts only when the call was not refused; after a negative code hasValue is false, so
// checkCall() does not compare what the output variable held.
CallResult callCodeAndValue(rv::IHwDevMpx* dev, int rc, double v)
{
    CallResult r = callCode(dev, rc);
    r.hasValue = rc >= 0;
    r.value = v;
    return r;
}


// Calls with arguments meant to be refused, used to make the device write a new error text or log
// message. The names are more than labels: provokeLoggedRefusal() and checkRefused() pick entries
// out by comparing them, so a renamed entry needs the same change there.
const std::vector<Provocation>& provocations()
{
    static const std::vector<Provocation> list = {
        {"setBias(1e6)", [](rv::IHwDevMpx* d) { return d->setBias(1e6); }},
        {"startAcquisition(1, -1)", [](rv::IHwDevMpx* d) { return d->startAcquisition(1, -1.0); }},
        {"setDacs for chip 1000", [](rv::IHwDevMpx* d) {
             const u16 dacs[1] = {0};
             return d->setDacs(dacs, 1, 1000);
         }},
        {"setAcqMode(0xFFFF)", [](rv::IHwDevMpx* d) { return d->setAcqMode(0xFFFF); }},
    };
    return list;
}

// Tries the calls in turn until one is refused and a new log message follows within 0.1 s, and
// returns that call's name. An empty string means that no call did both.
std::string provokeLoggedRefusal(rv::IHwDevMpx* dev, const LogTap& log, bool inRun)
{
    std::vector<Provocation> calls;
    if (inRun)
        calls.push_back({"a second startAcquisition", [](rv::IHwDevMpx* d) { return d->startAcquisition(1, 0.01); }});
    // The start and the mode change are left out because a device that takes them would begin a
    // run or change its mode. The second start added above does not pass through this filter.
    for (const Provocation& p : provocations())
        if (std::string(p.name).compare(0, 17, "startAcquisition(") != 0 && p.name != std::string("setAcqMode(0xFFFF)"))
            calls.push_back(p);
    for (const Provocation& p : calls) {
        // Counted before the call, so that a message logged while the call is still running is
        // seen as new.
        const size_t before = log.count();
        Deadline d(std::string(p.name) + (inRun ? " during a run" : " outside a run"), RUN_BOUND);
        if (p.call(dev) != 0 && log.waitMore(before, 0.1))
            return p.name;
    }
    return std::string();
}

// Any nonzero answer counts as a refusal. The result is empty when the refusal has a text of its
// own, otherwise a sentence saying what was wrong. The call may be made twice, and rcOut, if
// given, holds the answer of the last one.
std::string checkRefused(rv::IHwDevMpx* dev, const std::string& name, const std::function<int()>& call, int* rcOut)
{
    const std::string before = errorText(dev);
    int rc;
    {
        Deadline d(name, RUN_BOUND);
        rc = call();
    }
    if (rcOut)
        *rcOut = rc;
    if (rc == 0)
        return name + ": taken (answered " + std::to_string(rc) + ")";
    std::string text = errorText(dev);
    if (text.empty())
        return name + ": refused with " + std::to_string(rc) + " and no text";
    // A text that changed across the call must have come with it. An unchanged one proves nothing
    // yet: the same refusal may have happened earlier, or the text may be left over.
    if (text != before)
        return std::string();
    // the same text as before the call: a refusal of another text, then the call again
    for (const Provocation& p : provocations()) {
        if (std::string(p.name).compare(0, 17, "startAcquisition(") == 0 || p.name == std::string("setAcqMode(0xFFFF)"))
            continue; // these may start a run or change the mode where they are taken
        int prc;
        {
            Deadline d(p.name, RUN_BOUND);
            prc = p.call(dev);
        }
        const std::string sentinel = errorText(dev);
        // This provocation helps only if it was refused and left a different text. With text X
        // from the call and Y from the provocation, a repeated call that leaves Y wrote nothing,
        // and one that replaces Y wrote its own text.
        if (prc == 0 || sentinel == text)
            continue;
        {
            Deadline d(name, RUN_BOUND);
            rc = call();
        }
        if (rcOut)
            *rcOut = rc;
        text = errorText(dev);
        if (rc == 0)
            return name + ": taken (answered " + std::to_string(rc) + ") after " + p.name;
        if (text == sentinel)
            return name + ": refused with " + std::to_string(rc) + " and a stale text (\"" + text +
                   "\", left by " + p.name + ")";
        return std::string();
    }
    return std::string(); // no other refusal to tell the texts apart: the text is there
}

// Returns the calls this device supports, each with its answer from outside a run. The second
// field of an entry tells checkCall() whether later values must match that answer. The calls
// really act on the device, for example setDac writes a DAC, so this belongs before the start of a
// run.
std::vector<HostCall> answeredCalls(rv::IHwDevMpx* dev)
{
    std::vector<HostCall> calls;
    const u32 type = dev->deviceType();
    rv::_DevMpxInfo info;
    // Zeroed first, so that a device that leaves the structure unfilled gives a pixel count of 0
    // and the fallback of 65536 applies.
    std::memset(&info, 0, sizeof info);
    dev->devMpxInfo(&info);
    const size_t pixels = info.pixelCount ? info.pixelCount : 65536;

    // the sensors first: what the reads after it give is the device's true value
    calls.push_back({"doSensorRefresh", false, [](rv::IHwDevMpx* d) { return callCode(d, d->doSensorRefresh()); }, {}});
    const u32 adcs = dev->adcCount();
    for (u32 i = 0; i < adcs; i++)
        calls.push_back({"adcValue(" + std::to_string(i) + ")", true,
                         [i](rv::IHwDevMpx* d) { return callValueOrCode(d, d->adcValue(i)); }, {}});
    for (u32 i = 0; i < 2; i++)
        calls.push_back({"analogValue(" + std::to_string(i) + ")", true, [i](rv::IHwDevMpx* d) {
                             double v = 0;
                             const int rc = d->analogValue(i, &v);
                             return callCodeAndValue(d, rc, v);
                         }, {}});
    calls.push_back({"biasVoltageCurrentSense", true, [](rv::IHwDevMpx* d) {
                         double v = 0, c = 0;
                         const int rc = d->biasVoltageCurrentSense(&v, &c);
                         return callCodeAndValue(d, rc, v);
                     }, {}});
    calls.push_back({"lastAcqStartTime", false, [](rv::IHwDevMpx* d) { return callValue(d->lastAcqStartTime()); }, {}});
    calls.push_back({"parameters", false, callParameters, {}});
    calls.push_back({"deviceStatus", false, [](rv::IHwDevMpx* d) {
                         CallResult r = callValue(d->deviceStatus());
                         const char* t = d->deviceStatusText();
                         // Adding the length makes the call read the whole status text, not just
                         // fetch its pointer.
                         r.value += t ? std::strlen(t) : 0;
                         return r;
                     }, {}});
    calls.push_back({"lastError", false, [](rv::IHwDevMpx* d) { return callValue(errorText(d).size()); }, {}});
    // The device type decides which interface the casts below may use. The cast helpers and the
    // pixel count are captured by value because the calls outlive this function.
    if (type == rv::DEVTYPE_TPX3) {
        auto t3 = [](rv::IHwDevMpx* d) { return static_cast<rv::IHwDevTpx3*>(d); };
        calls.push_back({"temperature", true, [t3](rv::IHwDevMpx* d) { return callValueOrCode(d, t3(d)->temperature()); }, {}});
        calls.push_back({"getShutterStartTime", false,
                         [t3](rv::IHwDevMpx* d) { return callValueOrCode(d, t3(d)->getShutterStartTime()); }, {}});
        calls.push_back({"getShutterEndTime", false,
                         [t3](rv::IHwDevMpx* d) { return callValueOrCode(d, t3(d)->getShutterEndTime()); }, {}});
        calls.push_back({"senseDac", false, [t3](rv::IHwDevMpx* d) { return callCode(d, t3(d)->senseDac(0, 1)); }, {}});
        calls.push_back({"setDac", false, [t3](rv::IHwDevMpx* d) { return callCode(d, t3(d)->setDac(0, 1, 100)); }, {}});
        calls.push_back({"readPixelCfg", true, [t3, pixels](rv::IHwDevMpx* d) {
                             // The buffer has one byte per pixel. Shifting the sum right by 12
                             // leaves 52 bits, which a double holds exactly.
                             std::vector<u8> cfg(pixels);
                             const int rc = t3(d)->readPixelCfg(cfg.data(), cfg.size());
                             return callCodeAndValue(d, rc, static_cast<double>(bytesSum(cfg) >> 12));
                         }, {}});
    } else if (type == rv::DEVTYPE_TPX2) {
        auto t2 = [](rv::IHwDevMpx* d) { return static_cast<rv::IHwDevTpx2*>(d); };
        calls.push_back({"senseDac", false, [t2](rv::IHwDevMpx* d) { return callCode(d, t2(d)->senseDac(0, 1)); }, {}});
        calls.push_back({"setDac", false, [t2](rv::IHwDevMpx* d) { return callCode(d, t2(d)->setDac(0, 1, 100)); }, {}});
        calls.push_back({"readPixelCfg", true, [t2, pixels](rv::IHwDevMpx* d) {
                             std::vector<u8> cfg(pixels);
                             const int rc = t2(d)->readPixelCfg(cfg.data(), cfg.size());
                             return callCodeAndValue(d, rc, static_cast<double>(bytesSum(cfg) >> 12));
                         }, {}});
    } else if (type == rv::DEVTYPE_MPX3) {
        calls.push_back({"senseDac", false, [](rv::IHwDevMpx* d) {
                             return callCode(d, static_cast<rv::IHwDevMpx3*>(d)->senseDac(0, 1));
                         }, {}});
    }

    // twice: each call leaves the device as the next round finds it (a
    // sense DAC chosen, a DAC set), so the second answer is the one a call
    // gives during the run
    std::vector<HostCall> answered;
    for (int round = 0; round < 2; round++)
        for (HostCall& c : calls) {
            Deadline d(c.name + " before the run", RUN_BOUND);
            c.before = c.call(dev);
        }
    for (HostCall& c : calls) {
        c.atStart = c.before;
        // Judged by the second round's answer. Only unsupported calls are dropped; a call refused
        // for another reason stays, and since its recorded code is negative its later values are
        // not compared.
        if (c.before.rc != rv::ERR_NOT_SUPPORTED)
            answered.push_back(c);
    }
    return answered;
}

// Makes the call once and judges the answer: a refusal needs a text, a value must be finite unless
// NaN was recorded before the run, and a compared value must be near one of the two recorded ones.
// The bound, in seconds, is that of a Deadline, so a call that exceeds it ends the process.
std::string checkCall(rv::IHwDevMpx* dev, const HostCall& c, const std::string& where, double bound)
{
    CallResult r;
    {
        Deadline d(c.name + " " + where, bound);
        r = c.call(dev);
    }
    char buf[512];
    if (r.rc < 0) {
        if (r.text.empty()) {
            std::snprintf(buf, sizeof buf, "%s %s: refused with %d and no text", c.name.c_str(), where.c_str(), r.rc);
            return buf;
        }
        return std::string();
    }
    if (r.hasValue && !std::isfinite(r.value) && !std::isnan(c.before.value)) {
        std::snprintf(buf, sizeof buf, "%s %s: %g", c.name.c_str(), where.c_str(), r.value);
        return buf;
    }
    // Either recorded value will do. With 50 before the run and 60 at the start, a reading of 60.5
    // passes (limit 1.211 around 60) and 55 fails against both. answeredCalls() sets the two
    // equal.
    const bool asAtStart = c.atStart.hasValue && c.atStart.rc >= 0 && near(r.value, c.atStart.value);
    if (c.compare && r.hasValue && c.before.hasValue && c.before.rc >= 0 && !near(r.value, c.before.value) &&
        !asAtStart) {
        std::snprintf(buf, sizeof buf, "%s %s: %g where %g was read before the run (%g once every call was made)",
                      c.name.c_str(), where.c_str(), r.value, c.before.value, c.atStart.value);
        return buf;
    }
    return std::string();
}

// checkCall() with a test for leftover texts in front. The call is made two to four times in all,
// so it must bear repeating.
std::string checkCallFresh(rv::IHwDevMpx* dev, const HostCall& c, const std::string& where)
{
    const std::string before = errorText(dev);
    CallResult r;
    {
        Deadline d(c.name + " " + where, RUN_BOUND);
        r = c.call(dev);
    }
    if (r.rc < 0 && !r.text.empty() && r.text == before) {
        const std::string f = checkRefused(dev, c.name + " " + where, [&] { return c.call(dev).rc; });
        // A call that is taken when repeated is no failure here, unlike in checkRefused(): only a
        // missing or stale text is reported.
        if (!f.empty() && f.find(": taken") == std::string::npos)
            return f;
    }
    return checkCall(dev, c, where, RUN_BOUND);
}

// Orders by pixel index, then toa, then tot. Hits equal in all three are equivalent, and sorting
// and the set differences in checkBesideRun() must use this same order.
bool hitLess(const rv::_Tpx3Pixel& a, const rv::_Tpx3Pixel& b)
{
    return std::make_tuple(a.index, a.toa, a.tot) < std::make_tuple(b.index, b.toa, b.tot);
}

// Does one complete run in a session of its own and returns what reached the host. Without calls,
// failures and callsMade are not touched and may be null; with calls, both must be valid.
Delivered deliver(const std::string& kind, Mode m, u32 count, double time, const CallList& callsOf, bool withCalls,
                  std::vector<std::string>* failures, size_t* callsMade)
{
    Delivered out;
    Session s(kind);
    rv::IHwDevMpx* dev = s.dev();
    if (!dev || prepareMode(dev, m) != 0) {
        out.failed = true;
        out.error = "cannot set the device up";
        return out;
    }
    // the values before the run are read in both runs: they differ only in the calls during the run
    const std::vector<HostCall> calls = callsOf(dev);
    Recorder rec(dev, m == Mode::DataDriven);
    dev->setEventFunc(&Recorder::callback, &rec);
    // With a link time-out of 10 s and a SLOWDOWN of 1 this is 70 s. The wait below then gives up
    // after 130 s and reports a run that did not end, before its Deadline of 190 s would end the
    // process.
    const double bound = linkTimeout(kind) + RUN_BOUND;
    int rc;
    {
        Deadline d("startAcquisition", bound);
        rc = dev->startAcquisition(count, time);
    }
    if (rc != 0) {
        out.startRc = rc;
        out.failed = true;
        out.error = "the start is refused: " + errorText(dev);
        dev->setEventFunc(nullptr, nullptr);
        return out;
    }
    std::thread caller;
    if (withCalls)
        caller = std::thread([&] {
            // rounds of every call until the run ends
            while (!rec.ended())
                for (const HostCall& c : calls) {
                    // Checked before each call as well as each round, so that few calls fall after
                    // the end of the run.
                    if (rec.ended())
                        break;
                    std::string f = checkCall(dev, c, "beside the run", bound);
                    ++*callsMade;
                    if (!f.empty())
                        failures->push_back(f);
                }
        });
    {
        Deadline d("waiting for the end of the run", 2 * RUN_BOUND + bound);
        if (!rec.waitEnd(RUN_BOUND + bound)) {
            out.failed = true;
            out.error = "the run did not end";
        }
    }
    // The caller writes failures and callsMade without a lock, so they may be read only after this
    // join. If the run never ends, the caller keeps looping and the Deadline ends the process.
    if (caller.joinable()) {
        Deadline d("the last call beside the run", bound + 5);
        caller.join();
    }
    out.frames = rec.frameSums();
    out.framesWithoutData = rec.framesWithoutData();
    out.hits = rec.takeHits();
    // The order of arrival may differ between runs; sorting makes the hits comparable as sets.
    std::sort(out.hits.begin(), out.hits.end(), hitLess);
    out.events = rec.eventText();
    if (rec.count(EV_ERROR)) {
        out.failed = true;
        out.error = errorText(dev);
    }
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
    return out;
}

// The failures of the calls, one line per call (its first failure and how often it failed).
void reportCalls(const std::vector<std::string>& failures, const std::string& prefix)
{
    std::vector<std::pair<std::string, size_t>> byCall;
    for (const std::string& f : failures) {
        // The key is the text up to the first space or bracket. The comparison below includes that
        // next character, so "setDac " does not match "setDacs ". Failures of adcValue(0) and
        // adcValue(1) share the key "adcValue(" and are reported as one line, with the first text
        // and the joint number.
        const std::string call = f.substr(0, f.find_first_of(" ("));
        auto it = std::find_if(byCall.begin(), byCall.end(),
                               [&](const std::pair<std::string, size_t>& b) { return b.first.compare(0, call.size() + 1, f, 0, call.size() + 1) == 0; });
        if (it == byCall.end())
            byCall.emplace_back(f, 1);
        else
            it->second++;
    }
    for (const auto& b : byCall)
        ADD_FAILURE() << prefix << b.first << (b.second > 1 ? " (" + std::to_string(b.second) + " times)" : "");
}

// Ignores empty strings, so a check's result can be passed in directly. The lock allows adding
// from the device's callback thread while the test's thread uses the list.
void CallFailures::add(const std::string& failure)
{
    if (failure.empty())
        return;
    std::lock_guard<std::mutex> lk(mMutex);
    mFailures.push_back(failure);
}

void CallFailures::report(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lk(mMutex);
    reportCalls(mFailures, prefix);
}

bool CallFailures::empty() const
{
    std::lock_guard<std::mutex> lk(mMutex);
    return mFailures.empty();
}

// Runs the acquisition once without calls and once with them, and expects the same data. Each run
// opens the board anew, so the session that first checks the mode is closed before they begin.
void checkBesideRun(const std::string& kind, Mode m, u32 count, double time, const CallList& callsOf)
{
    {
        Session s(kind);
        rv::IHwDevMpx* dev = openForMode(s, m);
        if (!dev)
            return;
    }
    std::vector<std::string> failures;
    size_t callsMade = 0;
    const Delivered plain = deliver(kind, m, count, time, callsOf, false, nullptr, nullptr);
    if (plain.startRc == rv::ERR_NOT_SUPPORTED)
        GTEST_SKIP() << "no " << modeName(m) << " (the start answers " << plain.startRc << ")";
    ASSERT_FALSE(plain.failed) << current() << ": the run without calls: " << plain.error << " (events " << plain.events << ")";
    const Delivered busy = deliver(kind, m, count, time, callsOf, true, &failures, &callsMade);
    EXPECT_FALSE(busy.failed) << current() << ": the run with calls: " << busy.error << " (events " << busy.events << ")";
    reportCalls(failures, current() + ": ");
    if (m == Mode::DataDriven) {
        // Two empty lists would compare equal, so a run without hits must fail here.
        EXPECT_FALSE(plain.hits.empty()) << current() << ": the run without calls (after the reads before it) delivered no hit";
        // Compared in both directions, because equal counts can hide a change: hits a, b without
        // calls and b, c with them give one lost and one added. Repeated hits are matched one for
        // one.
        std::vector<rv::_Tpx3Pixel> lost, added;
        std::set_difference(plain.hits.begin(), plain.hits.end(), busy.hits.begin(), busy.hits.end(),
                            std::back_inserter(lost), hitLess);
        std::set_difference(busy.hits.begin(), busy.hits.end(), plain.hits.begin(), plain.hits.end(),
                            std::back_inserter(added), hitLess);
        EXPECT_TRUE(lost.empty() && added.empty())
            << current() << ": hits: " << plain.hits.size() << " without calls, " << busy.hits.size() << " with " << callsMade
            << " calls: " << lost.size() << " lost, " << added.size() << " added";
    } else if (plain.frames != busy.frames) {
        // a board whose frames differ from run to run is compared by count
        const Delivered again = deliver(kind, m, count, time, callsOf, false, nullptr, nullptr);
        const std::string seen = " (events " + plain.events + " without calls, " + busy.events + " with them; " +
                                 std::to_string(busy.framesWithoutData) + " frame events with no frame to read)";
        // The third run, without calls, shows whether the board repeats itself. If it gives the
        // first run's frames again, the difference is put down to the calls; if not, only the
        // number of frames can be compared.
        if (again.frames == plain.frames)
            ADD_FAILURE() << current() << ": frames: " << plain.frames.size() << " without calls, " << busy.frames.size() << " with "
                          << callsMade << " calls, and not the same frames" << seen;
        else
            EXPECT_EQ(busy.frames.size(), plain.frames.size()) << current() << ": frames with " << callsMade << " calls" << seen;
    }
    std::printf("%s, %s: %zu calls beside the run\n", kind.c_str(), modeName(m), callsMade);
}

// Makes every call inside the callback, at the first occurrence of each event: after events 1 1 2
// the list has run twice, once for event 1 and once for event 2. The run must still end, and
// without event 4.
void checkFromCallback(const std::string& kind, Mode m, const CallList& callsOf)
{
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, m);
    if (!dev)
        return;
    const std::vector<HostCall> calls = callsOf(dev);
    Recorder rec(dev, m == Mode::DataDriven);
    std::mutex calledMutex;
    CallFailures failures;
    std::set<u32> called;
    const double bound = linkTimeout(kind) + RUN_BOUND;
    rec.hook = [&](u32 e, long) {
        {
            // The lock covers only the lookup, not the device calls that follow, which may take
            // long.
            std::lock_guard<std::mutex> lk(calledMutex);
            if (!called.insert(e).second) // the first of each event
                return;
        }
        for (const HostCall& c : calls)
            failures.add(checkCall(dev, c, "from the callback of event " + std::to_string(e), bound));
    };
    dev->setEventFunc(&Recorder::callback, &rec);
    const int rc = startRun(dev, m);
    if (rc == rv::ERR_NOT_SUPPORTED)
        GTEST_SKIP() << "no " << modeName(m) << " (the start answers " << rc << ")";
    ASSERT_EQ(rc, 0) << current() << ": the start is refused: " << errorText(dev);
    {
        Deadline d("waiting for the end of the run", 2 * RUN_BOUND + bound);
        EXPECT_TRUE(rec.waitEnd(RUN_BOUND + bound)) << current() << ": the run did not end (events " << rec.eventText() << ")";
    }
    EXPECT_EQ(rec.count(EV_ERROR), 0u) << current() << ": the run failed: " << errorText(dev) << " (events " << rec.eventText() << ")";
    failures.report(current() + ": ");
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
}

} // namespace conformance
