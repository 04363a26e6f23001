// Reading and writing parameters the way a host does. A host read first
// calls the parameter's change function with read = true (the device may
// refresh the value there), then takes the stored value; a host write goes
// through the typed setter, which calls the change function with read = false.
#ifndef RV_TESTHOST_HOSTPARAMS_H
#define RV_TESTHOST_HOSTPARAMS_H

#include "rv/IParam.h"
#include "rv/rvtypes.h"

#include <string>

// Calls the change function with read = true; its result (0 without one).
int hostRefresh(rv::IParam* param);
// The stored value as text, without calling anything: integers in decimal,
// reals with up to 17 digits, bools "1"/"0", strings as they are, a char as
// its character; several items separated by single spaces. "" for null.
std::string paramText(const rv::IParam* param);
// hostRefresh, then paramText.
std::string hostRead(rv::IParam* param);
// The same for the parameter of that name ("" when there is none).
std::string hostRead(rv::IParamMgr* params, const char* name);
// hostRefresh, then the stored value of a single numeric or bool item as a
// double (0 for anything else).
double hostReadNumber(rv::IParam* param);
// Sets a single item from text through the typed setter (strings through
// setString); the setter's result, or -1 for null or text that is no number.
int hostWrite(rv::IParam* param, const std::string& text);

#endif // RV_TESTHOST_HOSTPARAMS_H
