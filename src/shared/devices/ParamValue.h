// A typed value of a host parameter by name, for devices that read their
// settings from their parameter list: bool, u8 or an i32-readable type.
#ifndef RV_PARAMVALUE_H
#define RV_PARAMVALUE_H

#include "rv/IParam.h"

#include <type_traits>

namespace devbase {

// The parameter's value, or fallback when the list or the parameter is missing.
template <typename T>
T paramValue(const rv::IParamMgr* params, const char* name, T fallback)
{
    rv::IParam* p = params ? params->get(name) : nullptr;
    if (!p)
        return fallback;
    if (std::is_same<T, bool>::value)
        return static_cast<T>(p->getBOOL());
    if (std::is_same<T, u8>::value)
        return static_cast<T>(p->getByte());
    return static_cast<T>(p->getI32());
}

} // namespace devbase

#endif // RV_PARAMVALUE_H
