// The setter slots of the device interfaces as calls with arguments given
// one by one, and the parameter lists the headers declare for them, from
// which the bad values of each argument are made (BadValues.h).
#ifndef TESTS_CONFORMANCE_SETTERSLOTS_H
#define TESTS_CONFORMANCE_SETTERSLOTS_H

#include "Conformance.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace conformance {

// One parameter as its header declares it: "const u16*" "values".
struct DeclaredParam {
    std::string type;
    std::string name;
    bool isPointer() const { return type.find('*') != std::string::npos; }
};

// The parameter lists of the headers' slots: "IHwDevTpx2::setDac" -> its parameters.
std::map<std::string, std::vector<DeclaredParam>> declaredParams(const std::string& includeDir);

// One argument of a call. A number is converted to the parameter's type as
// a caller's value would be (a negative one wraps into an unsigned type, one
// beyond the type's range is its limit). A pointer is null, or points at
// `room` elements each holding `value` (at `value` itself for a pointer
// to one number, which the call may change: `out` is its value after it).
struct Arg {
    double value = 0;
    bool null = false;
    size_t room = 0;
    double out = 0;
};
using Args = std::vector<Arg>;

// The value a parameter of `type` receives for `v`, as a number again (for
// a name and for comparisons): the integer types' conversion above.
double asParamType(const std::string& type, double v);

struct SetterSlot {
    const char* iface; // as in the table of operations
    const char* slot;
    // The call with the arguments in the header's order.
    std::function<int(rv::IHwDevMpx*, Args&)> call;
    // After an accepted call: whether a getter reads back what the
    // arguments set (empty where the interface has no getter for it).
    std::function<bool(rv::IHwDevMpx*, const Args&)> readBack;
};

// Every setter of the table of operations (its entries that set a value),
// with the call made from arguments.
const std::vector<SetterSlot>& setterSlots();

} // namespace conformance

#endif // TESTS_CONFORMANCE_SETTERSLOTS_H
