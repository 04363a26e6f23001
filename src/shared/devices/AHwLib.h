// AHwLib: base of every hardware-library object. Keeps the host pointer, the
// device list the host reads, the library event callback and the library log.
// A concrete library replaces open (as a rule also close and refreshDevices)
// and fills the device list.
#ifndef RV_AHWLIB_H
#define RV_AHWLIB_H

#include "rv/IHwDev.h"
#include "rv/IHwLib.h"
#include "rv/rvtypes.h"
#include "runtime/FileLog.h"

#include <string>
#include <vector>

class FileLog;
class ITarvo;

// Library events: the first argument of the library event callback; the
// second is the rv::IHwDev* concerned, cast to long.
enum LibEvent : u32 {
    LIBEVENT_DEVICE_ADDED = 1,   // a device was added to the device list
    LIBEVENT_DEVICE_REMOVED = 2, // a device is about to be removed (still valid during the callback)
};

class AHwLib : public rv::IHwLib {
public:
    AHwLib();

    // Stores the host pointer; 0.
    int open(ITarvo* host) override;
    // Closes (closeDevice) and then destroys every device, in list order,
    // and empties the list; 0.
    int close() override;
    // Appends every device, in list order, to list (not cleared first); 0.
    // A null list is refused with -1.
    int deviceList(rv::IPtrList<rv::IHwDev*>* list) const override;
    // Lists nothing; 0.
    int refreshDevices() override;
    // A null callback switches library events off.
    void setLibEventFunc(rv::HwLibEventFunc func, void* user) override;
    // The library's own parameter list (no library sets one: null).
    rv::IParamMgr* parameters() const override;

    // Frees the device list's storage only: devices are neither closed nor
    // destroyed and the library log is not deleted (the concrete library does).
    virtual ~AHwLib();

    AHwLib(const AHwLib&) = delete;
    AHwLib& operator=(const AHwLib&) = delete;

    // Raises a library event in the calling thread when a callback is set;
    // returns 0.
    int hwEvent(u32 event, long arg);

protected:
    // The host's log directory ("" before open or when the host names none).
    std::string logsDir() const;
    // A file in the host's app-data directory: that directory + "/" + name.
    std::string appDataPath(const char* name) const;
    // Starts the library log anew on logsDir() + "/" + name (truncated, with
    // its header) at level MSG; a log object of an earlier open is deleted.
    void openLibLog(const char* name);
    // One line at MSG with code 0 in the library log; nothing without a log.
    void logMsg(const char* format, ...) RV_PRINTF_FMT(2, 3);

    // A close from the callback of an event that a device raised inside a
    // call of the host's to it (busy or status during its start) would
    // delete the device under that call: refused with -1019 and a line in the
    // library log. 0 elsewhere. Every close begins with it.
    int refuseCloseInsideACall();

    // Initialises a newly made device: its initDevice result. On 0 *out is
    // the device; otherwise the device is deleted through its own destructor
    // (without closeDevice or destroy) and *out stays untouched.
    template <class D>
    static int initOrDelete(D* device, rv::IHwDev** out)
    {
        const int rc = device->initDevice();
        if (rc != 0) {
            delete device;
            return rc;
        }
        *out = device;
        return 0;
    }
    // The same, appending a device that initialised to the device list.
    template <class D>
    int addIfInitialised(D* device)
    {
        rv::IHwDev* dev = nullptr;
        const int rc = initOrDelete(device, &dev);
        if (rc == 0)
            mDevices.push_back(dev);
        return rc;
    }

    ITarvo* mHost;                      // host given to open; not owned
    std::vector<rv::IHwDev*> mDevices;  // owned; released with their destroy()
    rv::IParamMgr* mParams;             // stays null
    rv::HwLibEventFunc mLibEventFunc;   // library event callback or null
    void* mLibEventUser;                // its user pointer
    FileLog* mLog;                      // library log, made and deleted by the concrete library
};

#endif // RV_AHWLIB_H
