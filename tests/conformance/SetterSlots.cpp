/*
 * Turns numeric arguments into typed calls on the device interfaces, and reads from the headers
 * which parameters those interfaces declare. A call from the slot table takes its Args by
 * position, converts the numbers to the integer types the interface expects, builds buffers for
 * the pointers and returns the device's code. A read-back, where there is one, needs the same Args
 * after the call, since the call may have written a result into them. The parameter lists come
 * from a regex scan of the header text, independent of the table; interface and slot names are
 * what the two have in common.
 */
#include "SetterSlots.h"

#include "rv/IHwDevMpx2.h"
#include "rv/IHwDevMpx3.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IHwDevTpx3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <type_traits>

namespace conformance {

namespace {

using Dev = rv::IHwDevMpx;

// These downcasts are unchecked: an entry may only be called on a device whose chip interface is
// the one the entry names.
rv::IHwDevMpx2* m2(Dev* d) { return static_cast<rv::IHwDevMpx2*>(d); }
rv::IHwDevMpx3* m3(Dev* d) { return static_cast<rv::IHwDevMpx3*>(d); }
rv::IHwDevTpx2* t2(Dev* d) { return static_cast<rv::IHwDevTpx2*>(d); }
rv::IHwDevTpx3* t3(Dev* d) { return static_cast<rv::IHwDevTpx3*>(d); }

// Converting a double that is out of an integer type's range is undefined in C++, so the limits
// are tested before the final cast. For u16, 70000 gives 65535, -1 gives 65535 and NaN gives 0.
template <typename T>
T as(double v)
{
    if (std::is_floating_point<T>::value)
        return static_cast<T>(v);
    if (std::isnan(v))
        return 0;
    // Must be >=, not >: the largest 64-bit size_t rounds up to 2^64 as a double, which itself no
    // longer fits.
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    // The detour through long long makes the wrap well defined, and the clamp at -9.2e18 stays
    // just inside its range. For u8, -300 becomes 212, which is -300 + 2 * 256.
    if (v < 0 && std::is_unsigned<T>::value)
        return static_cast<T>(static_cast<long long>(std::max(v, -9.2e18))); // wraps as a caller's negative does
    if (v <= static_cast<double>(std::numeric_limits<T>::lowest()))
        return std::numeric_limits<T>::lowest();
    return static_cast<T>(v);
}

// The elements a pointer argument points at (none for a null one).
template <typename T>
std::vector<T> elements(const Arg& a)
{
    // A non-null pointer with room 0 still gets one element, so the call receives a real address
    // and not an empty vector's.
    return a.null ? std::vector<T>() : std::vector<T>(std::max<size_t>(a.room, 1), as<T>(a.value));
}

// The address is valid only while the vector lives, so each caller keeps the vector in a local
// until the device call has returned.
template <typename T>
T* at(std::vector<T>& v, const Arg& a)
{
    return a.null ? nullptr : v.data();
}

// A pointer to one number the call may change.
template <typename F>
int inOut(Arg& a, F call)
{
    // The call works on a copy, so `value` keeps what was asked for and `out` shows what the call
    // left. With a null argument the copy is untouched and `out` equals `value`.
    double v = a.value;
    const int rc = call(a.null ? nullptr : &v);
    a.out = v;
    return rc;
}

// Compares exactly and asks the device nothing: a clock that the call changed to another value
// counts as not read back. It relies on inOut having filled `out` in these same Args.
bool clockReadBack(Dev*, const Args& a) { return a[0].out == a[0].value; }

// The setters the chip interfaces share by name and parameters.
template <typename I>
int setPixelCfgOf(Dev* d, Args& a)
{
    std::vector<u8> v = elements<u8>(a[0]);
    // The count is an argument of its own, not the vector's size, so it can differ from the number
    // of elements really there.
    return static_cast<I*>(d)->setPixelCfg(at(v, a[0]), as<size_t>(a[1].value));
}

template <typename I>
int setDacOf(Dev* d, Args& a)
{
    return static_cast<I*>(d)->setDac(as<u32>(a[0].value), as<u32>(a[1].value), as<u16>(a[2].value));
}

template <typename I>
int senseDacOf(Dev* d, Args& a)
{
    return static_cast<I*>(d)->senseDac(as<u32>(a[0].value), as<u32>(a[1].value));
}

// The indexes into Args follow the header's parameter order and are not bounds-checked: the caller
// supplies at least as many arguments as the entry reads.
std::vector<SetterSlot> makeSlots()
{
    // An empty function, to be tested before use: calling it throws std::bad_function_call.
    auto none = std::function<bool(Dev*, const Args&)>();
    return {
        {"IHwDevMpx", "setAcqMode", [](Dev* d, Args& a) { return d->setAcqMode(as<u32>(a[0].value)); }, none},
        {"IHwDevMpx", "setDacs", [](Dev* d, Args& a) {
             std::vector<u16> v = elements<u16>(a[0]);
             return d->setDacs(at(v, a[0]), as<size_t>(a[1].value), as<int>(a[2].value));
         }, none},
        {"IHwDevMpx", "setBias", [](Dev* d, Args& a) { return d->setBias(a[0].value); },
         [](Dev* d, const Args& a) {
             // the supply's sense of the bias it set
             double v = 0, c = 0;
             // A failed sense counts as not read back. The fixed 0.1 leaves a margin when the bias
             // is near 0: at 100 the tolerance is 2.1, at 0 it is 0.1.
             return d->biasVoltageCurrentSense(&v, &c) == 0 && std::fabs(v - a[0].value) <= 0.02 * std::fabs(a[0].value) + 0.1;
         }},
        {"IHwDevMpx", "setPolarity",
         [](Dev* d, Args& a) { return d->setPolarity(as<int>(a[0].value), a[1].value != 0); }, none},

        {"IHwDevMpx2", "setMpx2Dacs", [](Dev* d, Args& a) {
             std::vector<u16> v = elements<u16>(a[0]);
             return m2(d)->setMpx2Dacs(at(v, a[0]), as<size_t>(a[1].value), as<int>(a[2].value), as<int>(a[3].value),
                                       as<int>(a[4].value), as<int>(a[5].value), as<u32>(a[6].value));
         }, none},
        {"IHwDevMpx2", "setExtDacValue", [](Dev* d, Args& a) { return m2(d)->setExtDacValue(a[0].value); }, none},
        {"IHwDevMpx2", "writeMatrix", [](Dev* d, Args& a) {
             std::vector<u16> v = elements<u16>(a[0]);
             return m2(d)->writeMatrix(at(v, a[0]), as<size_t>(a[1].value), a[2].value != 0);
         }, none},
        {"IHwDevMpx2", "setPixelCfg", setPixelCfgOf<rv::IHwDevMpx2>, none},
        {"IHwDevMpx2", "setTimepixClock",
         [](Dev* d, Args& a) { return inOut(a[0], [d](double* c) { return m2(d)->setTimepixClock(c); }); },
         clockReadBack},

        {"IHwDevMpx3", "writeMatrix", [](Dev* d, Args& a) {
             std::vector<u32> v = elements<u32>(a[0]);
             return m3(d)->writeMatrix(at(v, a[0]), as<size_t>(a[1].value), a[2].value != 0);
         }, none},
        {"IHwDevMpx3", "setPixelCfg", setPixelCfgOf<rv::IHwDevMpx3>, none},
        {"IHwDevMpx3", "senseDac", senseDacOf<rv::IHwDevMpx3>, none},
        {"IHwDevMpx3", "setExtDac", [](Dev* d, Args& a) {
             return m3(d)->setExtDac(as<u32>(a[0].value), as<int>(a[1].value), a[2].value);
         }, none},
        {"IHwDevMpx3", "setConfig", [](Dev* d, Args&) {
             // The arguments are ignored: every call passes the same zeroed structure.
             rv::_Mpx3Config c;
             std::memset(&c, 0, sizeof c);
             return m3(d)->setConfig(c);
         }, none},

        {"IHwDevTpx2", "setDac", setDacOf<rv::IHwDevTpx2>, none},
        {"IHwDevTpx2", "senseDac", senseDacOf<rv::IHwDevTpx2>, none},
        {"IHwDevTpx2", "writeMatrix", [](Dev* d, Args& a) {
             std::vector<u32> v = elements<u32>(a[0]);
             return t2(d)->writeMatrix(at(v, a[0]), as<size_t>(a[1].value));
         }, none},
        {"IHwDevTpx2", "setPixelCfg", setPixelCfgOf<rv::IHwDevTpx2>, none},
        {"IHwDevTpx2", "setTotClock",
         [](Dev* d, Args& a) { return inOut(a[0], [d](double* c) { return t2(d)->setTotClock(c); }); },
         clockReadBack},
        {"IHwDevTpx2", "setToaDivider", [](Dev* d, Args& a) { return t2(d)->setToaDivider(as<u32>(a[0].value)); },
         none},
        {"IHwDevTpx2", "setConfig", [](Dev* d, Args&) {
             rv::_Tpx2Config c;
             std::memset(&c, 0, sizeof c);
             return t2(d)->setConfig(c);
         }, none},
        {"IHwDevTpx2", "setDigProbeSel",
         [](Dev* d, Args& a) { return t2(d)->setDigProbeSel(as<u8>(a[0].value), as<u8>(a[1].value)); }, none},
        {"IHwDevTpx2", "setColHitThl", [](Dev* d, Args& a) { return t2(d)->setColHitThl(as<u32>(a[0].value)); },
         none},
        {"IHwDevTpx2", "setMaskZCS", [](Dev* d, Args& a) {
             std::vector<u8> v = elements<u8>(a[0]);
             // No length goes with the pointer, so `room` alone has to cover whatever the device
             // reads.
             return t2(d)->setMaskZCS(at(v, a[0]));
         }, none},
        {"IHwDevTpx2", "setPreampOutSel", [](Dev* d, Args& a) {
             std::vector<u8> v = elements<u8>(a[0]);
             return t2(d)->setPreampOutSel(at(v, a[0]));
         }, none},

        {"IHwDevTpx3", "setPixelCfg", setPixelCfgOf<rv::IHwDevTpx3>, none},
        {"IHwDevTpx3", "setDac", setDacOf<rv::IHwDevTpx3>, none},
        {"IHwDevTpx3", "senseDac", senseDacOf<rv::IHwDevTpx3>, none},
        {"IHwDevTpx3", "setTestPulseCfg", [](Dev* d, Args& a) {
             std::vector<u8> ctpr = elements<u8>(a[5]);
             return t3(d)->setTestPulseCfg(as<u32>(a[0].value), a[1].value, as<u8>(a[2].value), a[3].value != 0,
                                           a[4].value != 0, at(ctpr, a[5]));
         }, none},
    };
}

// The result is a double again, so large size_t values are rounded: -1 comes back as 2^64.
template <typename T>
double asNumber(double v)
{
    return static_cast<double>(as<T>(v));
}

} // namespace

// Types are matched by exact spelling, with single spaces as declaredParams stores them. A listed
// pointer type converts like its element, so 300 for "const u8*" gives 255; a type not listed,
// such as double, returns the number unchanged.
double asParamType(const std::string& type, double v)
{
    if (type == "u8")
        return asNumber<u8>(v);
    if (type == "u16" || type == "const u16*")
        return asNumber<u16>(v);
    if (type == "u32" || type == "const u32*" || type == "u32*")
        return asNumber<u32>(v);
    if (type == "int")
        return asNumber<int>(v);
    if (type == "size_t")
        return asNumber<size_t>(v);
    if (type == "const u8*" || type == "u8*")
        return asNumber<u8>(v);
    return v;
}

const std::vector<SetterSlot>& setterSlots()
{
    // Built on the first call and kept until the program ends, so references to the entries stay
    // valid.
    static const std::vector<SetterSlot> slots = makeSlots();
    return slots;
}

std::map<std::string, std::vector<DeclaredParam>> declaredParams(const std::string& includeDir)
{
    std::map<std::string, std::vector<DeclaredParam>> out;
    for (const char* header : {"IHwDev.h", "IHwDevMpx2.h", "IHwDevMpx3.h", "IHwDevTpx2.h", "IHwDevTpx3.h"}) {
        // A header that cannot be opened reads as empty text and adds no entries.
        std::ifstream in(includeDir + "/rv/" + header);
        std::stringstream text;
        text << in.rdbuf();
        // The regex iterators point into this string, so it has to be a named object that outlives
        // the loop; the same holds for `body`.
        const std::string all = text.str();
        // The opening brace is required, which keeps forward declarations out.
        static const std::regex cls(R"(class\s+(IHwDev\w*)\s*(:[^{]*)?\{)");
        // The name is the word right before the first parenthesis, and the list ends at the first
        // closing one.
        static const std::regex slot(R"(virtual[^;(]*?\b(\w+)\s*\(([^)]*)\))");
        static const std::regex param(R"(^\s*(.*?)\s*\b(\w+)\s*$)");
        for (auto c = std::sregex_iterator(all.begin(), all.end(), cls); c != std::sregex_iterator(); ++c) {
            const size_t from = c->position(0) + c->length(0);
            // Only a closing brace at the start of a line ends the class, so an indented nested
            // type does not cut it short.
            const size_t to = all.find("\n};", from);
            const std::string body = all.substr(from, to == std::string::npos ? std::string::npos : to - from);
            for (auto s = std::sregex_iterator(body.begin(), body.end(), slot); s != std::sregex_iterator(); ++s) {
                // Indexing creates the entry even when the list is empty, so a slot without
                // parameters is still found in the map. Overloads of one name would share a list.
                std::vector<DeclaredParam>& params = out[(*c)[1].str() + "::" + (*s)[1].str()];
                std::stringstream list((*s)[2].str());
                std::string one;
                while (std::getline(list, one, ',')) {
                    std::smatch m;
                    // "const u16* values" splits into "const u16*" and "values". A lone word such
                    // as "void" leaves the type empty and is skipped.
                    if (std::regex_match(one, m, param) && !m[1].str().empty())
                        params.push_back({std::regex_replace(m[1].str(), std::regex(R"(\s+)"), " "), m[2].str()});
                }
            }
        }
    }
    return out;
}

} // namespace conformance
