#include "BadValues.h"

#include "HostCalls.h"
#include "OperationTable.h"

#include "rv/IHwDevMpx2.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace conformance {

namespace {

using Dev = rv::IHwDevMpx;

constexpr double INF = std::numeric_limits<double>::infinity();

// The DACs of a chip by its kind, fewest and most: the interfaces give a
// chip type but no DAC count, and the boards of a chip kind may number its
// DACs differently (Timepix3 boards by the chip's 18 DACs or by its 5-bit
// DAC codes 0 to 30, Timepix2 boards by 20 or 25). A valid call takes the
// fewest; an index or count past the most is past every board's.
struct DacCounts {
    u32 fewest;
    u32 most;
    u32 senseMost = 0; // lines senseDac routes to the chip's output, when more than its DACs
};
DacCounts chipDacCounts(Dev* dev, u32 chipType)
{
    if (dev->deviceType() == rv::DEVTYPE_MPX2) {
        const u32 n = static_cast<rv::IHwDevMpx2*>(dev)->isTimepix() ? 14 : 15;
        return {n, n};
    }
    switch (chipType) {
    case rv::CHIPTYPE_TPX: return {14, 14};
    case rv::CHIPTYPE_MPX3: return {27, 27};
    case rv::CHIPTYPE_TPX3: return {18, 31};
    // the Timepix2 output also takes its supplies and band gap: 26 lines
    case rv::CHIPTYPE_TPX2: return {20, 25, 26};
    default: return {0, 0};
    }
}

// No chip of these interfaces has a DAC 16 bits wide: a DAC value of
// 0x8000 or more is beyond every DAC.
constexpr double DAC_VALUE_MAX = 0x7FFF;
// The largest DAC code of a Medipix2/Timepix DAC stream (4 bits).
constexpr double MPX2_SENSE_CODE_MAX = 15;
// No clock (MHz) or pulse period (s) of a board comes near this.
constexpr double QUANTITY_MAX = 1e9;
// Room for the chip interfaces' masks and selections whose size the
// interface does not give.
constexpr size_t SCRATCH = 4096;
// A pointer argument with a count beyond this gets this many elements.
constexpr size_t ROOM_MAX = size_t(1) << 22;

// What a parameter takes: a closed range [lo, hi] (lo excluded where
// `loOpen`), or the bits of `mask`. `none`: the interface gives no range
// and no value of the parameter's type is bad (see paramRange).
struct Range {
    bool none = false;
    double lo = -INF;
    double hi = INF;
    bool loOpen = false;
    bool isMask = false;
    u32 mask = 0;
    double baseline = 0;

    bool takes(double v) const
    {
        if (none)
            return true;
        if (std::isnan(v))
            return false;
        if (isMask)
            return (static_cast<u32>(v) & ~mask) == 0;
        return (loOpen ? v > lo : v >= lo) && v <= hi;
    }
};

Range closed(double lo, double hi, double baseline)
{
    Range r;
    r.lo = lo;
    r.hi = hi;
    r.baseline = baseline;
    return r;
}

Range noRange(double baseline)
{
    Range r;
    r.none = true;
    r.baseline = baseline;
    return r;
}

// A number: any finite value (a voltage whose range the interface does not give).
// No bias supply of these boards comes near it.
constexpr double BIAS_VOLTS_MOST = 10000;

Range finite(double baseline)
{
    return closed(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), baseline);
}

// A clock or a period: positive.
Range positive(double baseline)
{
    Range r = closed(0, QUANTITY_MAX, baseline);
    r.loOpen = true;
    return r;
}

bool isCountOf(const std::vector<DeclaredParam>& params, size_t i)
{
    return i > 0 && params[i - 1].isPointer() && (params[i].name == "count" || params[i].name == "size");
}

// The range of parameter i of a setter (of its elements for a pointer).
// The few the interface gives no range for are left out by name: the DAC
// stream's pass-through fields (extDac, word), the probe selections,
// column-hit threshold and test-pulse count and phase (any value of their
// types is the chip's), the matrix contents and masks, and the
// configuration records (their bytes are the device classes').
Range paramRange(const std::string& slot, const std::vector<DeclaredParam>& params, size_t i,
                 const DeclaredLimits& lim)
{
    const DeclaredParam& p = params[i];
    const std::string& n = p.name;
    const double chipsLast = static_cast<double>(lim.chips) - 1;
    const double dacLast = static_cast<double>(lim.dacCountMost) - 1;
    if (isCountOf(params, i)) {
        const std::string& of = params[i - 1].name;
        if (of == "values") {
            // the DACs of every chip (or of the one addressed, where the
            // device takes only those): at least one, at most every chip's
            const double chips = std::max<double>(lim.chips, 1);
            return closed(1, lim.dacCountMost * chips, lim.dacCount * (lim.dacsOfOneChip ? 1 : chips));
        }
        if (of == "data")
            return closed(static_cast<double>(lim.pixels), static_cast<double>(lim.pixels), static_cast<double>(lim.pixels));
        if (of == "cfg") {
            const double bytes = static_cast<double>(lim.pixels * lim.pixelCfgBytes);
            return closed(bytes, bytes, bytes);
        }
    }
    if (p.type == "bool")
        return noRange(0);
    if (n == "mode") {
        Range r;
        r.isMask = true;
        r.mask = lim.acqModes;
        return r;
    }
    // the polarity is the sensor's: its chip argument is not used
    if (n == "chip" && slot == "setPolarity")
        return noRange(0);
    if (n == "chip")
        return closed(p.type == "int" ? -1 : 0, chipsLast, 0);
    // the Medipix2/Timepix DAC stream selects the sensing chip by its
    // number, none for -1, and carries a 4-bit DAC code to route
    if (n == "senseChip")
        return closed(-1, chipsLast, 0);
    if (n == "senseDac")
        return closed(0, MPX2_SENSE_CODE_MAX, 1);
    if (n == "index" && slot == "senseDac")
        return closed(0, static_cast<double>(std::max(lim.senseCountMost, lim.dacCountMost)) - 1, std::min(1.0, dacLast));
    if (n == "index" || n == "dac")
        return closed(0, dacLast, std::min(1.0, dacLast));
    if (n == "values")
        return closed(0, DAC_VALUE_MAX, 0);
    if (n == "value" && p.type == "u16")
        return closed(0, DAC_VALUE_MAX, 0);
    // a bias past the supply's range is set to the end of it, as the
    // devices do; one past any supply is a wrong number
    if (n == "volts")
        return closed(-BIAS_VOLTS_MOST, BIAS_VOLTS_MOST, (lim.biasMin + lim.biasMax) / 2);
    if (n == "value" && p.type == "double")
        return finite(0);
    if (n == "clock")
        return positive(slot == "setTotClock" ? 40.0 : 10.0);
    // a test-pulse period is counted in a board counter: 0 is set to the
    // shortest period the counter takes, one beyond its longest to that
    if (n == "period" && slot == "setTestPulseCfg")
        return closed(0, std::numeric_limits<double>::max(), 0.001);
    if (n == "period")
        return positive(0.001);
    // the ToA divider is a code, 0 included (the devices start with it)
    if (n == "divider")
        return closed(0, std::numeric_limits<u32>::max(), 1);
    if (n == "count" && slot == "setTestPulseCfg")
        return noRange(1);
    return noRange(0);
}

// The number of elements a pointer argument points at, with `count` its
// count argument's value (0 when it has none).
size_t roomOf(const std::string& name, double count, const DeclaredLimits& lim)
{
    if (name == "clock")
        return 1;
    if (count <= 0)
        return name == "values" ? lim.dacCount : SCRATCH;
    return static_cast<size_t>(std::min(count, static_cast<double>(ROOM_MAX)));
}

std::string number(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e19)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else
        std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The candidates: negative, zero, not a number, the infinities, 1e300 and
// one past each bound.
std::vector<double> candidates(const Range& r)
{
    std::vector<double> v = {-1, 0, std::nan(""), INF, -INF, 1e300};
    if (r.isMask) {
        u32 next = 1;
        while (next && next <= r.mask)
            next <<= 1;
        v.push_back(next);
    } else {
        if (std::isfinite(r.lo) && std::fabs(r.lo) < 1e300)
            v.push_back(r.loOpen ? r.lo : r.lo - 1);
        if (std::isfinite(r.hi) && std::fabs(r.hi) < 1e300)
            v.push_back(r.hi + 1);
    }
    return v;
}

bool isInteger(const std::string& type)
{
    return type.find("double") == std::string::npos;
}

std::string callName(const SetterSlot& s, const std::vector<DeclaredParam>& params, const Args& a)
{
    std::string out = std::string(s.slot) + "(";
    for (size_t i = 0; i < params.size(); i++) {
        out += (i ? ", " : "") + params[i].name + "=";
        if (a[i].null)
            out += "null";
        else if (params[i].isPointer() && params[i].name != "clock")
            out += std::to_string(a[i].room) + " x " + number(a[i].value);
        else if (params[i].type.rfind("_", 0) == 0)
            out += "{0}";
        else
            out += number(a[i].value);
    }
    return out + ")";
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Whether the text names the value or its range.
bool namesValue(const std::string& text, const BadValueCall& c)
{
    const std::string t = lower(text);
    if (t.find(lower(c.value)) != std::string::npos || t.find("range") != std::string::npos)
        return true;
    if (c.value == "null") // a missing value is named by saying so
        for (const char* word : {"no ", "missing", "not given", "nothing"})
            if (t.find(word) != std::string::npos)
                return true;
    for (const std::string& b : c.bounds)
        if (!b.empty() && t.find(b) != std::string::npos)
            return true;
    return false;
}

} // namespace

DeclaredLimits declaredLimits(rv::IHwDevMpx* dev)
{
    const rv::_DevMpxInfo info = mpxInfo(dev);
    DeclaredLimits l;
    l.chips = info.chipCount;
    l.pixels = info.pixelCount;
    l.biasMin = info.biasMin;
    l.biasMax = info.biasMax;
    l.acqModes = info.acqModes;
    const DacCounts dacs = chipDacCounts(dev, info.chipType);
    l.dacCount = dacs.fewest;
    l.dacCountMost = dacs.most;
    l.senseCountMost = dacs.senseMost;
    l.pixelCfgBytes = dev->deviceType() == rv::DEVTYPE_MPX3 ? 2 : 1;
    return l;
}

std::vector<BadValueCall> badValueCalls(rv::IHwDevMpx* dev, const DeclaredLimits& lim,
                                        std::vector<BadValueCall>* baselines, std::vector<std::string>* unknown)
{
    static const std::map<std::string, std::vector<DeclaredParam>> declared = declaredParams(CONFORMANCE_INCLUDE_DIR);
    const std::string chip = chipInterface(dev->deviceType());
    std::vector<BadValueCall> calls;
    for (const Operation& op : operationTable()) {
        if (op.use != Operation::Set)
            continue;
        const std::string iface = op.iface;
        if (iface != "IHwDev" && iface != "IHwDevMpx" && iface != chip)
            continue;
        const std::string key = iface + "::" + op.slot;
        auto slot = std::find_if(setterSlots().begin(), setterSlots().end(), [&](const SetterSlot& s) {
            return iface == s.iface && std::string(op.slot) == s.slot;
        });
        auto d = declared.find(key);
        if (slot == setterSlots().end() || d == declared.end()) {
            unknown->push_back(key);
            continue;
        }
        const std::vector<DeclaredParam>& params = d->second;
        std::vector<Range> ranges;
        Args base(params.size());
        for (size_t i = 0; i < params.size(); i++) {
            ranges.push_back(paramRange(op.slot, params, i, lim));
            base[i].value = ranges.back().baseline;
        }
        for (size_t i = 0; i < params.size(); i++)
            if (params[i].isPointer())
                base[i].room = roomOf(params[i].name, i + 1 < params.size() && isCountOf(params, i + 1) ? base[i + 1].value : 0, lim);
        baselines->push_back({&*slot, base, callName(*slot, params, base), "", {}});

        for (size_t i = 0; i < params.size(); i++) {
            const DeclaredParam& p = params[i];
            if (p.isPointer()) {
                Args a = base;
                a[i].null = true;
                calls.push_back({&*slot, a, callName(*slot, params, a), "null", {p.name, std::to_string(a[i].room)}});
            }
            const Range& r = ranges[i];
            if (r.none)
                continue;
            std::set<std::string> seen;
            for (double v : candidates(r)) {
                const bool integer = isInteger(p.type);
                if (integer && !std::isfinite(v))
                    continue; // an integer parameter cannot carry it
                const double given = integer ? asParamType(p.type, v) : v;
                if (r.takes(given) || !seen.insert(number(given)).second)
                    continue;
                Args a = base;
                a[i].value = given;
                if (isCountOf(params, i))
                    a[i - 1].room = std::max(base[i - 1].room, roomOf(params[i - 1].name, given, lim));
                std::vector<std::string> bounds;
                if (!r.isMask)
                    bounds = {number(r.lo), number(r.hi)};
                calls.push_back({&*slot, a, callName(*slot, params, a), number(given), bounds});
            }
        }
    }
    return calls;
}

void checkBadValues(const std::string& kind)
{
    setCurrent(kind, "setter values out of range");
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Frame);
    if (!dev)
        return;
    DeclaredLimits lim = declaredLimits(dev);
    std::vector<BadValueCall> baselines;
    std::vector<std::string> unknown;
    std::vector<BadValueCall> calls = badValueCalls(dev, lim, &baselines, &unknown);
    for (const std::string& u : unknown)
        ADD_FAILURE() << current() << ": " << u << " has no call made from arguments, or its parameters differ";
    // the valid calls first: a setter the kind does not have is left out,
    // and one whose valid call is refused cannot tell its bad values apart
    // (a device taking the DACs of the chip addressed only is given those)
    std::set<const SetterSlot*> skipped;
    std::vector<std::string> refused;
    for (bool retry = true; retry;) {
        retry = false;
        skipped.clear();
        refused.clear();
        for (const BadValueCall& b : baselines) {
            Args args = b.args;
            const int rc = b.slot->call(dev, args);
            if (rc < 0)
                skipped.insert(b.slot);
            if (rc < 0 && rc != rv::ERR_NOT_SUPPORTED)
                refused.push_back(b.name + " is refused with " + std::to_string(rc) + " \"" + errorText(dev) + "\"");
            if (rc < 0 && b.name.find("(values=") != std::string::npos && !lim.dacsOfOneChip)
                retry = true;
        }
        if (retry) {
            lim.dacsOfOneChip = true;
            baselines.clear();
            unknown.clear();
            calls = badValueCalls(dev, lim, &baselines, &unknown);
        }
    }
    for (const std::string& r : refused)
        ADD_FAILURE() << current() << ": the valid call " << r;
    RvhostSimBoards& board = boards(kind);
    {
        Recorder rec(dev, false);
        for (const BadValueCall& c : calls) {
            if (skipped.count(c.slot))
                continue;
            Args args = c.args;
            unsigned long long sent = 0;
            size_t busy = 0;
            int rc = 0;
            const std::string wrong = checkRefused(dev, c.name, [&] {
                const unsigned long long bytesBefore = board.bytesFromHost();
                const size_t busyBefore = rec.count(7);
                const int r = c.slot->call(dev, args);
                sent = std::max(sent, board.bytesFromHost() - bytesBefore);
                busy = std::max(busy, rec.count(7) - busyBefore);
                return r;
            }, &rc);
            std::string fault;
            if (rc > 0) {
                fault = "a positive code, neither a refusal nor the value applied";
            } else if (rc == 0) {
                if (!c.slot->readBack || !c.slot->readBack(dev, args))
                    fault = "taken and not read back";
            }
            if (rc >= 0) {
                // what it took is undone by the valid call
                for (const BadValueCall& b : baselines)
                    if (b.slot == c.slot) {
                        Args undo = b.args;
                        b.slot->call(dev, undo);
                    }
            } else {
                std::vector<std::string> faults;
                if (!wrong.empty())
                    faults.push_back(wrong);
                else if (!namesValue(errorText(dev), c))
                    faults.push_back("a text naming neither the value nor its range");
                if (sent)
                    faults.push_back("refused after sending the board bytes");
                if (busy)
                    faults.push_back("refused after raising busy");
                for (const std::string& f : faults)
                    fault += (fault.empty() ? "" : "; ") + f;
            }
            if (!fault.empty())
                ADD_FAILURE() << current() << ": " << c.name << " (value " << c.value << "): answered " << rc
                              << (rc < 0 ? " \"" + errorText(dev) + "\"" : std::string()) << ", " << sent
                              << " bytes sent, " << busy << " busy events: " << fault;
        }
    }
    expectFrame(dev, "the bad setter values");
}

} // namespace conformance
