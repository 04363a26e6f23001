// The hardware-library interface that every plug-in's library object
// implements and that rvGetHwLib returns.
#ifndef RV_IHWLIB_H
#define RV_IHWLIB_H

#include "rv/rvtypes.h"
#include "rv/Values.h"

#include <vector>

class ITarvo;

namespace rv {

class IHwDev;
class IParamMgr;

// Six slots, in this order. The host never deletes a library object.
class IHwLib
{
public:
    virtual int open(ITarvo* host) = 0;
    virtual int close() = 0;
    // Appends the library's devices, in list order, to list.
    virtual int deviceList(IPtrList<IHwDev*>* list) const = 0;
    virtual int refreshDevices() = 0;
    virtual void setLibEventFunc(HwLibEventFunc func, void* user) = 0;
    virtual IParamMgr* parameters() const = 0;

    // The library's devices.
    std::vector<IHwDev*> devices() const
    {
        PtrList<IHwDev*> list;
        deviceList(&list);
        return list.vect();
    }
};

} // namespace rv

#endif // RV_IHWLIB_H
